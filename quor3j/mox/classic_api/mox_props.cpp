// Handle properties of the classic interface (subscriptions here,
// notification requests through the legacy protocol), the image query and
// subscription batches with properties.
#include <cstdarg>
#include <cstdint>

#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_msa.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_qrm_int.h"

namespace {

// What every record of the interface starts with.
struct RecordHead {
  void* next;
  void* previous;
  // A live record holds its own address here; Live compares the two.
  void* self;
  // Selects the record type the handle is cast to: 0 a notification request, 1 a subscription, 2 a
  // publication.
  int kind;
};

// Reads through the handle to compare self with it, so a non-null handle must point at readable
// memory. Null gives null.
RecordHead* Live(void* handle) {
  RecordHead* h = static_cast<RecordHead*>(handle);
  return h != nullptr && h->self == h ? h : nullptr;
}

// known separates two null results: true with null means the discipline is handled but has no
// image, false means the discipline is neither RTI nor NRTI.
Form* ImageOf(Sub_mox_node* r, bool* known) {
  *known = true;
  if (r->discipline == MOX_SVC_RTI) return mox_rtstat(r->underlying);
  if (r->discipline == MOX_SVC_NRTI)
    return r->underlying != nullptr ? nrti_getform(static_cast<Rti_node*>(r->underlying)) : nullptr;
  *known = false;
  MoxOutput.Out("Unknown service discipline %d encountered in Mox\n", r->discipline);
  return nullptr;
}

// Properties that subscription and publication records share, read and set
// alike; false for a property the record kind does not share.
template <typename Record>
bool GetShared(Record* r, int property, intptr_t* value) {
  switch (property) {
    case 1:
      *value = r->discipline;
      return true;
    // For a publication this is the address of the array inside the record, not a copy, so the
    // caller must not use it once the record is released. The subject under 7 behaves alike.
    case 2:
      *value = reinterpret_cast<intptr_t>(r->accessDomain);
      return true;
    case 3:
      *value = r->dataFormat;
      return true;
    case 4:
      *value = reinterpret_cast<intptr_t>(r->formClass);
      return true;
    case 6:
      *value = reinterpret_cast<intptr_t>(r->errorCallback);
      return true;
    case 7:
      *value = reinterpret_cast<intptr_t>(r->subject);
      return true;
    case 38:
      *value = r->failureMode;
      return true;
    case 39:
      *value = r->failureCancel;
      return true;
    case 43:
      *value = r->distribDomain;
      return true;
    case 48:
      *value = r->entlBypass;
      return true;
    default:
      return false;
  }
}

// Accepts fewer numbers than GetShared: 1, 2, 3, 4, 7 and 43 can be read but not set, and their
// false becomes MOX_ERR_UNSUPPORTED_PROPERTY in the callers.
template <typename Record>
bool SetShared(Record* r, int property, intptr_t value) {
  switch (property) {
    case 6:
      // decltype picks the callback type of whichever record the template is built for, so one
      // body serves both kinds.
      r->errorCallback = reinterpret_cast<decltype(r->errorCallback)>(value);
      return true;
    case 38:
      // Only the low byte is kept: 257 is stored as 1 and 256 as 0.
      r->failureMode = static_cast<uint8_t>(value & 0xff);
      return true;
    case 39:
      r->failureCancel = static_cast<uint8_t>(value & 0xff);
      return true;
    case 48:
      // The publication code skips its checks only for exactly 1, so a 2 stored here reads back as
      // 2 but bypasses nothing there.
      r->entlBypass = static_cast<uint8_t>(value & 0xff);
      MoxOutput.Out("Mox_SetProp(%s) forcing entitlement checking to %s\n", r->subject,
                    r->entlBypass != 0 ? "active" : "inactive");
      return true;
    default:
      return false;
  }
}

Mox_Errors GetSubscription(Sub_mox_node* r, int property, intptr_t* value) {
  switch (property) {
    case 5:
      *value = reinterpret_cast<intptr_t>(r->dataCallback);
      return MOX_OK;
    case 11: {
      bool known = false;
      Form* image = ImageOf(r, &known);
      // With a known discipline and no image, *value becomes null and the answer is still
      // MOX_ERR_BAD_ARGUMENT. With an unknown discipline *value is left as it was.
      if (known) *value = reinterpret_cast<intptr_t>(image);
      return image != nullptr ? MOX_OK : MOX_ERR_BAD_ARGUMENT;
    }
    case 31:
      *value = reinterpret_cast<intptr_t>(r->closure);
      return MOX_OK;
    // Gives the address of the field inside the record, so the caller reads and writes the record
    // itself and the address lasts only as long as the record.
    case 49:
      *value = reinterpret_cast<intptr_t>(&r->entlClient);
      return MOX_OK;
    default:
      return GetShared(r, property, value) ? MOX_OK : MOX_ERR_UNSUPPORTED_PROPERTY;
  }
}

Mox_Errors SetSubscription(Sub_mox_node* r, int property, intptr_t value) {
  switch (property) {
    case 5:
      r->dataCallback = reinterpret_cast<Mox_DataCallback>(value);
      return MOX_OK;
    case 31:
      // The closure is stored as a bare pointer; the caller keeps ownership of what it points to.
      r->closure = reinterpret_cast<void*>(value);
      return MOX_OK;
    default:
      return SetShared(r, property, value) ? MOX_OK : MOX_ERR_UNSUPPORTED_PROPERTY;
  }
}

Mox_Errors GetPublication(Pub_mox_node* r, int property, intptr_t* value) {
  if (property == 37) {
    *value = r->checkMode;
    return MOX_OK;
  }
  return GetShared(r, property, value) ? MOX_OK : MOX_ERR_UNSUPPORTED_PROPERTY;
}

Mox_Errors SetPublication(Pub_mox_node* r, int property, intptr_t value) {
  if (property == 37) {
    // Changes only the mode. The checked mark and lastResult stay, so the next
    // mox_cbe_check_source applies the new mode to the old state.
    r->checkMode = static_cast<uint8_t>(value & 0xff);
    return MOX_OK;
  }
  return SetShared(r, property, value) ? MOX_OK : MOX_ERR_UNSUPPORTED_PROPERTY;
}

}  // namespace

extern "C" {

// The handle is tested before value, so a dead handle with a null value answers
// MOX_ERR_BAD_HANDLE. For kind 0 the legacy layer's code is passed through unchanged as a
// Mox_Errors.
Mox_Errors Mox_GetProp(void* handle, int property, intptr_t* value) {
  RecordHead* h = Live(handle);
  if (h == nullptr) return MOX_ERR_BAD_HANDLE;
  if (value == nullptr) return MOX_ERR_BAD_ARGUMENT;
  switch (h->kind) {
    case 0:
      return static_cast<Mox_Errors>(
          quor_getprop(static_cast<Notify_node*>(handle), property, value));
    case 1:
      return GetSubscription(static_cast<Sub_mox_node*>(handle), property, value);
    case 2:
      return GetPublication(static_cast<Pub_mox_node*>(handle), property, value);
    default:
      return MOX_ERR_BAD_ARGUMENT;
  }
}

Mox_Errors Mox_SetProp(void* handle, int property, intptr_t value) {
  RecordHead* h = Live(handle);
  if (h == nullptr) return MOX_ERR_BAD_HANDLE;
  switch (h->kind) {
    case 0:
      return static_cast<Mox_Errors>(
          quor_setprop(static_cast<Notify_node*>(handle), property, value));
    case 1:
      return SetSubscription(static_cast<Sub_mox_node*>(handle), property, value);
    case 2:
      return SetPublication(static_cast<Pub_mox_node*>(handle), property, value);
    default:
      return MOX_ERR_BAD_ARGUMENT;
  }
}

// Takes subscriptions only and answers MOX_OK even without an image, unlike property 11 of
// Mox_GetProp. An unknown discipline leaves *out untouched, so set it beforehand; out itself may
// be null.
Mox_Errors Mox_Query(Form** out, void* handle) {
  Sub_mox_node* r = static_cast<Sub_mox_node*>(handle);
  if (!mox_sub_live(r)) return MOX_ERR_BAD_HANDLE;
  bool known = false;
  Form* image = ImageOf(r, &known);
  if (known && out != nullptr) *out = image;
  return MOX_OK;
}

Mox_Errors Mox_BatchWithProp(int property, ...) {
  const Mox_Errors rc = Mox_Initialize(0);
  if (rc != MOX_OK) return rc;
  int size = 0;
  QuorBatchProc start = nullptr;
  QuorBatchProc end = nullptr;
  void* closure = nullptr;
  va_list args;
  va_start(args, property);
  // The first number is the named parameter and the later ones come from the list, so a call with
  // just 0 reads nothing and starts a batch of size 0 with null procedures.
  for (int p = property; p != 0; p = va_arg(args, int)) {
    switch (p) {
      case 45:
        // Must be read as a pointer: taking an int here could put the rest of the list out of step
        // where the two differ in size.
        start = reinterpret_cast<QuorBatchProc>(va_arg(args, void*));
        break;
      case 46:
        end = reinterpret_cast<QuorBatchProc>(va_arg(args, void*));
        break;
      case 47:
        closure = va_arg(args, void*);
        break;
      case 44:
        size = va_arg(args, int);
        break;
      default:
        (void)va_arg(args, int);
        break;
    }
  }
  va_end(args);
  quor_batch(size, start, end, closure);
  return MOX_OK;
}

}  // extern "C"
