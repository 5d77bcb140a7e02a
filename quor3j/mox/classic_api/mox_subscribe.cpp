// Subscription records of the classic interface: subscribe, unsubscribe,
// release (deferred while a traversal runs), the traversal itself and the
// accessors of a message record.
#include "mox/classic_api/mox_subscribe.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_subject_int.h"

// Turns a subscribe call with its property pairs into a record on mox_state.subscriptions and ties
// that record to one of two delivery layers. Mox_Subscribe reads the pairs into SubscribeArgs,
// takes a block from the free list, runs the entitlement check and then calls mox_msa_subscribe or
// nrti_subscribe with the record as closure. Records go away through sub_mox_node_delete, which
// only marks them while _Mox_traversing_lists is set; _mox_Traverse carries out those releases
// before it returns. A record counts as live while its self field points at itself and its kind is
// 1.
static_assert(sizeof(Sub_mox_node) <= static_cast<size_t>(kMoxRecordBlock),
              "a subscription record must fit a free-list block");

extern "C" {
int _Mox_traversing_lists = 0;
}

namespace {

// Releases asked for while a traversal ran, not yet done.
int g_deferred = 0;

enum {
  kPropDiscipline = 1,
  kPropAccessDomain = 2,
  kPropDataFormat = 3,
  kPropErrorCallback = 6,
  kPropSubscVersion = 19,
  kPropSnapshot = 29,
  kPropMapstatus = 30,
  kPropSkipped37 = 37,
  kPropFailureMode = 38,
  kPropFailureCancel = 39,
  kPropStatusOnly = 41,
  kPropWildcardItems = 42,
  kPropDistribDomain = 43,
  kPropBypass = 48,
  kPropLegacyByte = 91
};

// Cuts the text to area - 1 characters and ends it with a zero, so a 64-byte area keeps at most
// 63. The area must be at least 1, or area - 1 wraps around.
void CopyBounded(char* out, size_t area, const char* text) {
  size_t n = strnlen(text, area - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// The defaults come from process-wide settings at the moment the object is made, so it has to be
// constructed after Mox_Initialize, which may change those settings from mox_api.cf.
struct SubscribeArgs {
  int discipline = MOX_SVC_NRTI;
  const char* accessDomain = "GROUP_LAN";
  int format = MOX_DATA_FORMAT_FORM;
  Mox_ErrorCallback errorCallback = nullptr;
  int version = Subsc_version;
  int snapshot = 0;
  uint8_t failureMode = static_cast<uint8_t>(mox_entl_failure_callback_mode);
  uint8_t failureCancel = mox_entl_failure_cancel_flag;
  bool statusOnly = false;
  int wildcardItems = -1;  // -1: the discipline's default
  int distrib = mox_state.subscribeDomain;
  uint8_t bypass = mox_entl_bypass_flag;
  uint8_t legacyByte = 0;
};

Mox_Errors ReadProperties(SubscribeArgs* a, va_list args) {
  for (int p = va_arg(args, int); p != 0; p = va_arg(args, int)) {
    switch (p) {
      case kPropAccessDomain: {
        const char* d = va_arg(args, const char*);
        if (d != nullptr) a->accessDomain = d;
        break;
      }
      case kPropErrorCallback:
        a->errorCallback = reinterpret_cast<Mox_ErrorCallback>(va_arg(args, void*));
        break;
      // Numbers not listed above are read as an int, unknown ones included. A new property with a
      // pointer value needs its own case beside 2 and 6; read as an int it would put the rest of
      // the argument list out of step.
      default: {
        const int v = va_arg(args, int);
        switch (p) {
          case kPropDiscipline:
            a->discipline = v;
            break;
          case kPropDataFormat:
            a->format = v;
            break;
          case kPropSubscVersion:
            a->version = v;
            break;
          case kPropSnapshot:
            a->snapshot = v;
            break;
          case kPropMapstatus:
            // Process-wide and set at once: it stays set even when a later pair makes the whole
            // call fail.
            Mapstatus = v;
            break;
          case kPropSkipped37:
            break;
          case kPropFailureMode:
            a->failureMode = static_cast<uint8_t>(v & 0xff);
            break;
          case kPropFailureCancel:
            a->failureCancel = static_cast<uint8_t>(v & 0xff);
            break;
          case kPropStatusOnly:
            a->statusOnly = (v & 1) != 0;
            break;
          case kPropWildcardItems:
            // The sense is inverted: a value of 0 stores 1, and any other value stores 0.
            a->wildcardItems = v == 0 ? 1 : 0;
            break;
          case kPropDistribDomain:
            // Unsigned: a negative domain is as unknown as one of 3.
            if (static_cast<unsigned>(v) >= 3u) return MOX_ERR_BAD_DISTRIB_DOMAIN;
            a->distrib = v;
            break;
          case kPropBypass:
            a->bypass = static_cast<uint8_t>(v & 0xff);
            break;
          case kPropLegacyByte:
            a->legacyByte = static_cast<uint8_t>(v & 0xff);
            break;
          default:
            return MOX_ERR_UNSUPPORTED_PROPERTY;
        }
      }
    }
  }
  return MOX_OK;
}

// Arguments are checked before a block is taken. On success the record is already on the list, so
// a later failure has to undo it with sub_mox_node_delete.
Mox_Errors sub_mox_node_create(Sub_mox_node** out, const SubscribeArgs& a, const char* subject,
                               FC_STRUCT* cls, Mox_DataCallback callback, void* closure) {
  *out = nullptr;
  if ((a.format != MOX_DATA_FORMAT_BUFFER && a.format != MOX_DATA_FORMAT_FORM) ||
      subject == nullptr || (a.discipline != MOX_SVC_RTI && a.discipline != MOX_SVC_NRTI) ||
      callback == nullptr)
    return MOX_ERR_BAD_ARGUMENT;
  Sub_mox_node* r = static_cast<Sub_mox_node*>(freeList_Alloc(&mox_state.subFree));
  if (r == nullptr) return MOX_ERR_OUT_OF_RESOURCES;
  memset(r, 0, sizeof *r);
  r->self = r;
  r->kind = 1;
  r->discipline = a.discipline;
  r->dataCallback = callback;
  r->closure = closure;
  r->dataFormat = a.format;
  r->formClass = cls;
  CopyBounded(r->subject, sizeof r->subject, subject);
  CopyBounded(r->accessDomain, sizeof r->accessDomain, a.accessDomain);
  r->distribDomain = a.distrib;
  r->wildcard = subject_has_wildcards(subject, '.') ? 1 : 0;
  r->state = MOX_SUB_NEW;
  // sub_mox_node_delete tests the same two flags to decide whether the client is destroyed. If
  // either changed during a record's life, the two calls would no longer pair up.
  if (mox_entl_bypass_flag != 1) {
    if (UseNewEntitlements)
      memset(&r->entlClient, 0, sizeof(void*));
    else
      Ea_CBECache_ClientInitialize(&r->entlClient);
  }
  MOX_listOp_Append(&mox_state.subscriptions, reinterpret_cast<void*>(mox_state.subscriptions.last),
                    r);
  *out = r;
  return MOX_OK;
}

Sub_mox_node* FirstSub() { return reinterpret_cast<Sub_mox_node*>(mox_state.subscriptions.first); }

}  // namespace

extern "C" {

int mox_sub_live(const Sub_mox_node* handle) {
  return handle != nullptr && handle->self == handle && handle->kind == 1 ? 1 : 0;
}

Mox_Errors sub_mox_node_delete(Sub_mox_node* record) {
  if (!mox_sub_live(record)) return MOX_ERR_BAD_HANDLE;
  if (_Mox_traversing_lists) {
    // A repeated request for the same record is not counted again, which keeps g_deferred equal to
    // the number of marked subscription records.
    if (!record->pendingRelease) {
      record->pendingRelease = 1;
      ++g_deferred;
    }
    return MOX_OK;
  }
  if (record->pendingRelease) --g_deferred;
  if (mox_entl_bypass_flag != 1 && !UseNewEntitlements)
    Ea_CBECache_ClientDestroy(&record->entlClient, EA_PROPERTY_EOA);
  // The list links live inside the record, so it leaves the list before it is zeroed. Zeroing also
  // clears self, which makes mox_sub_live refuse the old handle.
  MOX_listOp_Remove(&mox_state.subscriptions, record);
  memset(record, 0, sizeof *record);
  freeList_Return(&mox_state.subFree, record);
  return MOX_OK;
}

Mox_Errors Mox_Subscribe(Sub_mox_node** out, const char* subject, FC_STRUCT* formClass,
                         Mox_DataCallback callback, void* closure, ...) {
  Mox_Errors rc = Mox_Initialize(0);
  if (rc != MOX_OK) return rc;
  if (out == nullptr) return MOX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  SubscribeArgs a;
  va_list args;
  va_start(args, closure);
  rc = ReadProperties(&a, args);
  va_end(args);
  if (rc != MOX_OK) return rc;

  // A discipline that is neither RTI nor NRTI is measured as NRTI here and refused afterwards by
  // sub_mox_node_create.
  rc = checkSubjectLength(static_cast<Svc_disc_type>(a.discipline == MOX_SVC_RTI ? 0 : 1), subject);
  if (rc != MOX_OK) return rc;

  Sub_mox_node* r = nullptr;
  rc = sub_mox_node_create(&r, a, subject, formClass, callback, closure);
  if (rc != MOX_OK) return rc;

  r->entlBypass = a.bypass;
  // Only the value 1 skips the check. A nonzero answer, pending included, deletes the record. The
  // failure settings and the error callback are stored afterwards, so the check finds them still
  // zero.
  if (r->entlBypass != 1) {
    rc = mox_check_subscribe(r);
    if (rc != MOX_OK) {
      sub_mox_node_delete(r);
      return rc;
    }
  }
  r->failureMode = a.failureMode;
  r->failureCancel = a.failureCancel;
  r->errorCallback = a.errorCallback;

  if (r->discipline == MOX_SVC_RTI) {
    if (a.snapshot) {
      sub_mox_node_delete(r);
      return MOX_ERR_SNAPSHOT_NOT_AVAILABLE;
    }
    if (a.statusOnly) r->flags |= 1;
    void* item = nullptr;
    mox_msa_subscribe(&item, r->subject, formClass, r->dataFormat, mox_rti_sink, r,
                      r->distribDomain, mox_error_sink, r,
                      a.wildcardItems < 0 ? 0 : a.wildcardItems);
    r->underlying = item;
    *out = r;
    return item == nullptr ? MOX_ERR_BAD_ARGUMENT : MOX_OK;
  }

  r->requestKind = a.snapshot ? 1 : 6;
  int format = r->dataFormat;
  FC_STRUCT* cls = formClass;
  // The request goes out as a form of class BUFFER, while the record keeps the caller's own format
  // and class.
  if (format == MOX_DATA_FORMAT_BUFFER) {
    format = MOX_DATA_FORMAT_FORM;
    cls = formclass_get_handle_by_name("BUFFER");
  }
  Rti_node* node = nullptr;
  // Without property 42 the wildcard argument is 1 here, while the RTI branch passes 0.
  const int result =
      nrti_subscribe(&node, r->subject, format, cls, mox_nrti_sink, r, r->requestKind, a.version,
                     a.wildcardItems < 0 ? 1 : a.wildcardItems, a.legacyByte);
  r->underlying = node;
  *out = r;
  return static_cast<Mox_Errors>(result);
}

Mox_Errors Mox_UnSubscribe(Sub_mox_node* handle) {
  if (!mox_sub_live(handle)) return MOX_ERR_BAD_HANDLE;
  if (handle->discipline == MOX_SVC_RTI) {
    if (handle->underlying != nullptr) mox_rtdestroy(handle->underlying);
    handle->underlying = nullptr;
  } else if (handle->underlying != nullptr) {
    Rti_node* node = static_cast<Rti_node*>(handle->underlying);
    // Cleared and marked before the request, so whatever looks at the record during
    // nrti_unsubscribe finds it cancelled. If a traversal defers the delete, a second unsubscribe
    // meets this state and prints no message.
    handle->underlying = nullptr;
    handle->state = MOX_SUB_CANCELLED;
    const int r = nrti_unsubscribe(node);
    if (r != 0) {
      sub_mox_node_delete(handle);
      return static_cast<Mox_Errors>(r);
    }
  } else if (handle->state != MOX_SUB_CANCELLED) {
    MoxOutput.Out("MOX_UnSubscribe: Unexpected handle value");
    MoxOutput.Out(": NULL\n");
  }
  sub_mox_node_delete(handle);
  return MOX_OK;
}

int Mox_msg_action_unsubscribe(const Mox_msg* message) {
  return message != nullptr && message->action == 1 ? 1 : 0;
}

int Mox_msg_action_ignore_data(const Mox_msg* message) {
  if (message == nullptr || message->discipline == 0) return 0;
  if (message->discipline != 1) return 1;
  // The unsigned cast puts negative counts above the limit: 4 changed fields give 1, while 5 and
  // -1 give 0.
  return static_cast<unsigned>(message->numChanged) < 5u ? 1 : 0;
}

int _mox_Traverse(Mox_TraverseProc visit, void* user, unsigned flags) {
  if (visit == nullptr) return 0;
  const int outer = _Mox_traversing_lists;
  _Mox_traversing_lists = 1;
  int result = 0;
  auto releaseNow = [](Sub_mox_node* r) {
    // With the flag set, sub_mox_node_delete would only mark the record again, so the flag is
    // dropped for this one call.
    _Mox_traversing_lists = 0;
    sub_mox_node_delete(r);
    _Mox_traversing_lists = 1;
  };
  if (flags & 1u) {
    for (Sub_mox_node* r = FirstSub(); r != nullptr;) {
      // Read before any release, because deleting the record zeroes its links.
      Sub_mox_node* next = r->next;
      if (r->pendingRelease) {
        releaseNow(r);
      } else {
        result = visit(user, reinterpret_cast<void**>(&r->self), 1, 0);
        // The visit may have released the record that followed; the walk
        // then meets it pending and releases it.
        next = r->next;
        if (r->pendingRelease) releaseNow(r);
        if (result != 0) break;
      }
      r = next;
    }
  }
  bool stopped = result != 0;
  if (!stopped && (flags & 2u)) {
    result = mox_pub_traverse(visit, user);
    stopped = result != 0;
  }
  // Skipped after a stop; otherwise the result of this closing call is what the caller gets, even
  // with flags 0.
  if (!stopped) result = visit(user, nullptr, 0, 0);
  // Catches records marked after the walk had passed them, or during the publication visits and
  // the closing call. It runs after an early stop too.
  if (g_deferred > 0) {
    for (Sub_mox_node* r = FirstSub(); r != nullptr;) {
      Sub_mox_node* next = r->next;
      if (r->pendingRelease) releaseNow(r);
      r = next;
    }
  }
  mox_pub_release_deferred();
  // A nested traversal puts back 1 here, so the outer one goes on deferring.
  _Mox_traversing_lists = outer;
  return result;
}

void mox_error_sink(void* closure, int code) {
  Sub_mox_node* r = static_cast<Sub_mox_node*>(closure);
  // The closure may be a subscription or a publication. Both structs begin with next, previous,
  // self and kind in that order, which is what allows these fields to be read before the kind is
  // known.
  if (r == nullptr || r->self != r) return;
  const int mapped = code == 13   ? MOX_ERR_SLOW_CONSUMER
                     : code == 14 ? MOX_ERR_DAEMON_PROTOCOL_ERROR
                                  : MOX_ERR_COMM_DAEMON;
  if (r->kind == 1) {
    if (r->errorCallback != nullptr) r->errorCallback(r, mapped);
  } else if (r->kind == 2) {
    mox_pub_error(reinterpret_cast<Pub_mox_node*>(r), mapped);
  }
}

}  // extern "C"
