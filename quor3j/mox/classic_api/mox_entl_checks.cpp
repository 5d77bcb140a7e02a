// Entitlement checks of subscriptions: at subscribe time (access lists up
// to version 2, the entitlement library from version 4) and on every legacy
// delivery, where a refusal is hidden from the application and reported
// through the subscription's failure callback mode.
#include <cstdint>
#include <cstring>

#include "ea/ea_lib.h"
#include "ea/ea_scope.h"
#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/quor3/MoxQuor3Names.h"

namespace {

// The index into this table is shared by path and size in ControlForm and by the first values
// array in DeliverDenied, so a reordering must reach all of them. The packed record has an order
// of its own.
const char* const kControlFields[4] = {"MSG_TYPE", "REC_TYPE", "REC_STATUS", "SEQ_NO"};

// The CONTROL form handed to a data callback in place of refused data,
// made once a process; null when the forms dictionary has no CONTROL class.
struct ControlForm {
  Form* form = nullptr;
  const char* className = nullptr;
  Form_field_id path[4];
  // A size of 0 marks a field whose class was not found; SetField then leaves that field alone.
  int size[4] = {0, 0, 0, 0};
  bool tried = false;
};
// One form serves every refusal in the process, so its values hold only until the next refusal
// overwrites them.
ControlForm g_control;

ControlForm* Control() {
  if (g_control.tried) return g_control.form != nullptr ? &g_control : nullptr;
  // Set before the lookups, so a failure at any step is remembered: form stays null and later
  // calls return null without searching again.
  g_control.tried = true;
  FC_STRUCT* cls = formclass_get_handle_by_name("CONTROL");
  if (cls == nullptr) return nullptr;
  for (int i = 0; i < 4; ++i) {
    if (formclass_get_field_id(cls, kControlFields[i], &g_control.path[i]) != 0) return nullptr;
    FC_STRUCT* fieldClass = formclass_get_handle_by_name(kControlFields[i]);
    g_control.size[i] =
        fieldClass != nullptr ? static_cast<int>(formclass_get(fieldClass, FC_ATTR_DSIZE)) : 0;
  }
  g_control.form = form_create(cls);
  g_control.className = reinterpret_cast<const char*>(formclass_get(cls, FC_ATTR_NAME));
  return g_control.form != nullptr ? &g_control : nullptr;
}

// Narrows the value to the field's width and copies it in the machine's own byte order, unlike the
// packed record, which is big-endian. Widths other than 1, 2 and 4 are skipped.
void SetField(ControlForm* c, int i, int value) {
  unsigned char bytes[4];
  int n = c->size[i];
  if (n == 1) {
    const int8_t v = static_cast<int8_t>(value);
    memcpy(bytes, &v, 1);
  } else if (n == 2) {
    const int16_t v = static_cast<int16_t>(value);
    memcpy(bytes, &v, 2);
  } else if (n == 4) {
    memcpy(bytes, &value, 4);
  } else {
    return;
  }
  form_field_set_data(c->form, &c->path[i], bytes, n);
}

void PutBE16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Writes the high half first: 0x11111112 becomes the bytes 11 11 11 12.
void PutBE32(unsigned char* p, uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v & 0xFFFFu);
}

// Hands the refused message to the data callback as a status message.
void DeliverDenied(Sub_mox_node* r, Mox_msg* m, int deniedStatus) {
  const int savedType = m->msgType;
  // Cleared first, so that a BUFFER subscription, or a process without the CONTROL form, gets null
  // data with length 0 instead of the refused content.
  m->data = nullptr;
  m->classNameOrLength = 0;
  m->numChanged = 4;
  m->msgType = 9;
  m->recType = 0;
  m->recStatus = deniedStatus;
  // The callback learns here whether failureCancel is set; the cancellation itself comes later, in
  // _mox_common_cbe_sink_filter.
  m->action = r->failureCancel ? 1 : 2;
  m->statusText = Mox_RecStatusString(static_cast<uint32_t>(deniedStatus));
  if (ControlForm* c = Control()) {
    const int values[4] = {m->msgType, m->recType, m->recStatus, m->seqNo};
    for (int i = 0; i < 4; ++i) SetField(c, i, values[i]);
    // A BUFFER subscription reads the word as a length of the data: it
    // gets no data rather than a form with a class name as its length.
    if (m->dataFormat != MOX_DATA_FORMAT_BUFFER) {
      m->data = c->form;
      m->classNameOrLength = reinterpret_cast<intptr_t>(c->className);
    }
    // Outside the format test, so BUFFER subscriptions also get the four control fields as changed
    // fields.
    if (m->changedFields != nullptr)
      for (int i = 0; i < 4; ++i) m->changedFields[i] = form_field_get(c->form, &c->path[i]);
  }
  // A control record in the layout of the legacy records (big-endian), so
  // that a message reader sees the same status.
  unsigned char record[8 + QUOR_CONTROL_HEADER];
  PutBE32(record, 0x11111112u);
  PutBE32(record + 4, QUOR_CONTROL_HEADER);
  mox_get_default_control(record + 8);
  // Sequence number comes before status here, the reverse of the form's order. Sequence numbers
  // wrap at 16 bits: 70000 is stored as 4464.
  const unsigned values[4] = {static_cast<unsigned>(m->msgType), m->recType,
                              static_cast<uint16_t>(m->seqNo), static_cast<unsigned>(m->recStatus)};
  // Each value fills the last two bytes of a four-byte slot after the 8-byte prefix, so the type
  // lands at offset 10 and the status at 22. The other bytes keep their defaults.
  for (int i = 0; i < 4; ++i) PutBE16(record + 8 + 4 * i + 2, values[i]);
  m->kformBuffer = reinterpret_cast<char*>(record);
  uint8_t zeros[NRTI_MAX_FIELDS];
  if (m->partialFlags == nullptr) {
    memset(zeros, 0, sizeof zeros);
    m->partialFlags = zeros;
  }
  r->dataCallback(r, m);
  m->msgType = savedType;
  // The flags and the record live on this stack frame, so the message must not keep pointers to
  // them after the callback. Only m is touched here, because the callback may have released r.
  if (m->partialFlags == zeros) m->partialFlags = nullptr;
  m->kformBuffer = nullptr;
}

}  // namespace

extern "C" {

Mox_Errors mox_check_subscribe(Sub_mox_node* r) {
  if (UseNewEntitlements) {
    Mox_CheckSubscribeEntls(r, nullptr, r->subject);
    return MOX_ERR_PERMISSION_DENIED;
  }
  // Domain and subject must both be granted, and a failed call counts as a refusal.
  if (_Ea_Entitlements_version <= 2) {
    char allowed = 0;
    if (domain_Entitle(&allowed, entitle_id, r->accessDomain, 7) != 0 || !allowed) {
      MoxOutput.Out("Mox_Subscribe: Read permission on domain %s denied\n", r->accessDomain);
      return MOX_ERR_PERMISSION_DENIED;
    }
    allowed = 0;
    if (moxSubj_Entitle(&allowed, entitle_id, "MOX", r->subject, 5) != 0 || !allowed)
      return MOX_ERR_PERMISSION_DENIED;
    return MOX_OK;
  }
  // Version 3 does not enter this branch and subscribes with MOX_OK; its checks happen on
  // delivery.
  if (_Ea_Entitlements_version == 4) {
    MOX_within_publish_subscribe = 1;
    // With a null message the cached answer is not consulted, so the library is asked unless the
    // bypass applies.
    const int rc = mox_cbe_check_sink(r, nullptr, nullptr, r->subject);
    MOX_within_publish_subscribe = 0;
    if (rc == 1 || rc == 9) return MOX_ERR_PENDING;
    return rc == 0 ? MOX_OK : MOX_ERR_PERMISSION_DENIED;
  }
  return MOX_OK;
}

// Returns 0 when entitled, otherwise the library's code, and keeps the outcome in lastResult so
// that later deliveries can reuse it.
int mox_cbe_check_sink(Sub_mox_node* r, FC_STRUCT* cls, Mox_msg* m, const char* subject) {
  if (r->entlBypass == 1 || _Ea_Entitlements_version < 3) {
    r->lastResult = 0;
    return 0;
  }
  Ea_CBECache_Client* client = &r->entlClient;
  const bool haveClient = client->_magic == EA_CBECLIENT_MAGIC;
  if (m != nullptr) {
    // Status messages on NRTI pass without a check.
    if (r->discipline == MOX_SVC_NRTI && (m->recStatus != 0 || m->numChanged == 4)) {
      r->lastResult = 0;
      return 0;
    }
    // Without an initialised cache client there is no state to trust, so the library is asked on
    // each such delivery.
    const bool stale = !haveClient || Ea_CBECache_ClientState(client, EA_PROPERTY_EOA) != EA_OK;
    if (!stale) {
      if (r->wildcard || _Ea_Entitlements_version == 3 ||
          Ea_CBECache_ClientSticky(client, EA_PROPERTY_EOA) != EA_OK)
        return r->lastResult;
      // Here the old answer stands unless the update changes the one field whose id is wanted;
      // finding it forces a new check.
      if (Ea_CBECache_ClientReusable(client, EA_PROPERTY_EOA) != EA_OK) {
        const int wanted = Ea_CBECache_FormclassId();
        bool found = false;
        for (int i = 0; i < m->numChanged && m->changedFields != nullptr; ++i) {
          const int header = form_get(m->changedFields[i], FORM_ATTR_HEADER);
          // The error value must be skipped before masking, since -1 has every bit set and would
          // yield the whole mask as an id.
          if (header == -1) {
            MoxOutput.Out("form_get(delta[%d], FORM_ID) failed: %d\n", i, f_error);
            continue;
          }
          if ((header & static_cast<int>(FORM_ID_MASK)) == wanted) {
            found = true;
            break;
          }
        }
        if (!found) return r->lastResult;
      }
    }
  }
  // The library reads a message of type 2 or 3 as a packed record: hand it
  // the legacy record (marked 0x11111112), never the Mox_msg itself.
  void* packed = nullptr;
  if (m != nullptr && !r->wildcard) packed = m->kformBuffer;
  const intptr_t msgType = cls != nullptr ? 3 : 2;
  Ea_Errorcode_enum rc;
  if (haveClient)
    rc = Ea_IsEntitled(nullptr, "subscribe", "MOX", subject, EA_PROPERTY_MSG_TYPE, msgType,
                       EA_PROPERTY_MSG_PTR, packed, EA_PROPERTY_MSG_FCLASS,
                       r->wildcard ? nullptr : cls, EA_PROPERTY_CBE_CACHE_CLIENT_PTR, client,
                       EA_PROPERTY_BYPASS_FLAG, static_cast<intptr_t>(r->entlBypass),
                       EA_PROPERTY_EOA);
  else
    rc = Ea_IsEntitled(nullptr, "subscribe", "MOX", subject, EA_PROPERTY_MSG_TYPE, msgType,
                       EA_PROPERTY_MSG_PTR, packed, EA_PROPERTY_MSG_FCLASS,
                       r->wildcard ? nullptr : cls, EA_PROPERTY_BYPASS_FLAG,
                       static_cast<intptr_t>(r->entlBypass), EA_PROPERTY_EOA);
  r->lastResult = static_cast<uint8_t>(rc);
  return static_cast<int>(rc);
}

// noDelivery suppresses only the entitled message; a refusal is still reported. Failure modes
// other than 1 and 2 drop the message silently.
void _mox_common_cbe_sink_filter(Sub_mox_node* r, FC_STRUCT* cls, Mox_msg* m,
                                 signed char noDelivery, int deniedStatus) {
  int result;
  if (UseNewEntitlements) {
    Mox_CheckSubscribeEntls(r, m, r->subject);
    result = 25;
  } else {
    result = mox_cbe_check_sink(r, cls, m, r->subject);
  }
  if (result == 0) {
    if (!noDelivery && r->dataCallback != nullptr) r->dataCallback(r, m);
    return;
  }
  // Wildcard subscriptions lose the refused message without a report and are not cancelled, even
  // with failureCancel set.
  if (r->wildcard) return;
  if (r->failureMode == 1) {
    if (r->errorCallback != nullptr) r->errorCallback(r, result);
  } else if (r->failureMode == 2 && r->dataCallback != nullptr) {
    DeliverDenied(r, m, deniedStatus);
  }
  // The callback may have released the record.
  if (!mox_sub_live(r)) return;
  if (r->failureCancel == 1 && r->state != MOX_SUB_NEW) {
    void* underlying = r->underlying;
    // Detached and marked cancelled before the release, so code reached from the destroy call
    // finds no handle to release twice.
    r->underlying = nullptr;
    r->state = MOX_SUB_CANCELLED;
    if (underlying != nullptr) {
      if (r->discipline == MOX_SVC_RTI)
        mox_rtdestroy(underlying);
      else
        nrti_unsubscribe(static_cast<Rti_node*>(underlying));
    }
  }
}

}  // extern "C"
