// Delivery of the classic interface: legacy records and point-to-point
// items turned into one Mox_msg for the subscription's data callback, with
// the status mapping, BUFFER unwrapping and the cancellation rules.
#include <cstdint>
#include <cstring>

#include "ea/ea_scope.h"
#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/forms/mox_forms_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/quor3/MoxQuor3Names.h"

namespace {

// Finds the class name through the form's header id, masked to the bits of FORM_ID_MASK. Null
// means the form has no id or its class is not registered.
const char* ClassName(Form* form) {
  const int id = form_get(form, FORM_ATTR_HEADER);
  if (id == -1) return nullptr;
  FC_STRUCT* cls = formclass_get_handle_by_id(id & static_cast<int>(FORM_ID_MASK));
  return cls != nullptr ? reinterpret_cast<const char*>(formclass_get(cls, FC_ATTR_NAME)) : nullptr;
}

// The BUFFER form's two fields: the bytes (fifth changed field) and their
// length, an i16 at the start of the sixth. false when the record cannot
// be a BUFFER record: another count, a length field under 2 bytes, or a
// length that is negative or beyond the bytes.
bool UnwrapBuffer(Form** fields, int count, void** data, int* length) {
  // The count is tested first, since fields[4] and fields[5] may be read only when six entries
  // exist.
  if (count != 6 || fields == nullptr || fields[4] == nullptr || fields[5] == nullptr) return false;
  const unsigned char* f4 = reinterpret_cast<const unsigned char*>(fields[4]);
  const unsigned char* f5 = reinterpret_cast<const unsigned char*>(fields[5]);
  void* bytes = form_get_data(fields[4]);
  const void* len = form_get_data(fields[5]);
  if (bytes == nullptr || len == nullptr || forms::DataSize(f5) < 2) return false;
  int16_t n;
  // Copied rather than read through a cast pointer, so the length field need not be aligned for an
  // int16_t.
  memcpy(&n, len, sizeof n);
  if (n < 0 || static_cast<uint32_t>(n) > forms::DataSize(f4)) return false;
  *data = bytes;
  *length = n;
  return true;
}

// Ends the subscription below but keeps the record, which still belongs to the subscriber.
void Cancel(Sub_mox_node* r) {
  if (r->underlying != nullptr) {
    Rti_node* node = static_cast<Rti_node*>(r->underlying);
    // Cleared before the call, so code that looks at the record during nrti_unsubscribe finds
    // nothing left to unsubscribe a second time.
    r->underlying = nullptr;
    nrti_unsubscribe(node);
  }
  r->state = MOX_SUB_CANCELLED;
}

}  // namespace

extern "C" {

// Receives legacy records: fills one Mox_msg from the arguments and the engine's nrti_ globals,
// runs the data callback, then decides whether the subscription ends. The message lives on this
// stack, so the callback must not keep its address.
void mox_nrti_sink(void* closure, Form* form, Form** fields, const uint8_t* partial,
                   const int16_t* offsets, const int16_t* lengths, int count, int msgType,
                   int indicator) {
  Sub_mox_node* r = static_cast<Sub_mox_node*>(closure);
  if (!mox_sub_live(r)) return;
  r->state = MOX_SUB_DATA;
  // A wildcard covers many subjects, so no single image form is handed on; in FORM format m.data
  // stays null and changedFields carries the data.
  if (r->wildcard) form = nullptr;

  if (r->dataCallback != nullptr) {
    Mox_msg m;
    memset(&m, 0, sizeof m);
    m.subject = nrti_last_subject;
    m.dataFormat = r->dataFormat;
    m.changedFields = fields;
    m.numChanged = count;
    m.closure = r->closure;
    m.partialFlags = const_cast<uint8_t*>(partial);
    m.offsets = const_cast<int16_t*>(offsets);
    m.lengths = const_cast<int16_t*>(lengths);
    m.msgType = nrti_msg_type;
    m.recType = static_cast<uint16_t>(nrti_rec_type);
    m.seqNo = static_cast<int16_t>(nrti_seqno);
    m.discipline = 1;
    m.kformBuffer = nrti_kform_buffer;
    m.indicator = static_cast<uint8_t>(indicator);

    const int s = nrti_status;
    // Action 1 reports a drop that ends a plain subscription; a wildcard gets 2 because its other
    // subjects go on.
    const int dropAction = r->wildcard ? 2 : 1;
    // With Mapstatus on, status 66 is delivered as 0 with action 0, and the engine's global is
    // cleared too. With it off, 66 is delivered as it is with action 2.
    if (Mapstatus != 0 && s >= 64) {
      nrti_status = 0;
      m.recStatus = 0;
      m.action = msgType == 4 ? dropAction : 0;
    } else {
      m.recStatus = s;
      if (msgType == 4)
        m.action = dropAction;
      else if ((s >= 1 && s <= 63) || s == 66 || s == 67 || s == 74)
        m.action = 2;
      else
        m.action = 0;
    }
    m.statusText = Mox_RecStatusString(static_cast<uint32_t>(m.recStatus));

    if (r->dataFormat == MOX_DATA_FORMAT_FORM && form != nullptr) {
      m.data = form;
      m.classNameOrLength = reinterpret_cast<intptr_t>(ClassName(form));
    } else if (r->dataFormat == MOX_DATA_FORMAT_BUFFER) {
      void* data = nullptr;
      int length = 0;
      if (!UnwrapBuffer(fields, count, &data, &length)) {
        MoxOutput.Out("Error:# of elements in BUFFER Form\n");
        return;
      }
      m.data = data;
      m.classNameOrLength = length;
    }

    // Raised for the duration of the callback, so that calls made from inside it can be recognised
    // as nested.
    MOX_within_publish_subscribe = 1;
    _mox_common_cbe_sink_filter(r, r->formClass, &m, 0, 20);
    MOX_within_publish_subscribe = 0;
    // Released by the callback: the record reads zeros (or is a new one).
    if (r->self != r || r->state == MOX_SUB_NEW) return;
  }

  // Bit 2 of requestKind asks for continued updates. Without it the first message ends the
  // subscription, except for msgType 9, after which more is awaited. With requestKind 3, a drop
  // cancels a plain subscription while cancelOnDrop is 1, but a wildcard stays.
  bool cancel;
  if (msgType == 4)
    cancel = (!r->wildcard && cancelOnDrop == 1) || (r->requestKind & 2) == 0;
  else
    cancel = (r->requestKind & 2) == 0 && msgType != 9;
  // The callback may have cancelled the subscription itself, in which case nothing is left to do.
  if (cancel && r->state != MOX_SUB_CANCELLED) Cancel(r);
}

// Receives point-to-point items and calls the data callback directly. Returns 1 for a message it
// accepted and 0 for one it ignored.
int mox_rti_sink(void* closure, Form* image, Form* update, const char* subject, int length,
                 Form** changed, int count) {
  Sub_mox_node* r = static_cast<Sub_mox_node*>(closure);
  if (!mox_sub_live(r)) return 0;
  Mox_msg m;
  memset(&m, 0, sizeof m);
  m.subject = subject;
  m.dataFormat = r->dataFormat;
  m.closure = r->closure;
  m.statusText = "OK";
  // Neither image nor update means a bare notice: it goes out with null data, and only for records
  // with flag bit 1 set.
  if (image == nullptr && update == nullptr) {
    if (!(r->flags & 1)) return 0;
    if (r->dataCallback == nullptr) return 1;
    r->dataCallback(r, &m);
    return 1;
  }
  if (update == nullptr) return 0;
  if (r->dataCallback == nullptr) return 0;
  m.data = image;
  m.changedFields = changed;
  m.numChanged = count;
  // The field has two meanings: a class name pointer in FORM format, otherwise the byte length of
  // data, which the data-quality receivers rely on.
  if (r->dataFormat == MOX_DATA_FORMAT_FORM)
    m.classNameOrLength = image != nullptr ? reinterpret_cast<intptr_t>(ClassName(image)) : 0;
  else
    m.classNameOrLength = length;
  r->dataCallback(r, &m);
  return 1;
}

}  // extern "C"
