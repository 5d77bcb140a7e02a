// The table settings: SetProperty and GetProperty.
#include <cstdarg>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"

namespace {

// Copies an identity text cut to its field; the flag is added when it changed.
void SetText(_MoxServiceTable* t, char* field, size_t capacity, const char* value, uint8_t flag) {
  // Setting a text that the field already holds returns here, so identityChanged stays as it was.
  if (std::strcmp(field, value) == 0) return;
  std::strncpy(field, value, capacity - 1);
  // strncpy writes no terminator when the value has capacity - 1 characters or more, so the last
  // byte is set by hand.
  field[capacity - 1] = 0;
  t->identityChanged |= flag;
}

// Doubles as the list of what GetProperty can read: a property without a label is refused there.
// The callouts and their data (72 to 79) and the service and dictionary callbacks (83, 84, 88, 89)
// can therefore be set but not read back.
const char* GetLabel(int property) {
  switch (property) {
    case 66: return "username";
    case 65: return "hostname";
    case 36: return "application name";
    case 67: return "PID";
    case 68: return "DQA Callback Function";
    case 69: return "DQA Callback data";
    case 70: return "DQA callback mode";
    case 71: return "DQA Active Support";
    case 108: return "Service Channel";
    case 109: return "Dict Channel";
    case 110: return "DQA Channel";
    case 111: return "DQA Early Request";
    case 104: return "Service TimeOut";
    case 103: return "Dictionary TimeOut";
    case 81: return "Contrib Callback Function";
    case 82: return "Single Callback Mode";
    case 97: return "Delta Processing Mode";
    case 98: return "Rec Type As Cached";
    case 99: return "JForm Extraction";
    case 100: return "JForm Groceries";
    case 101: return "PELK As String";
    case 107: return "PELK With FList";
    default: return nullptr;
  }
}

// The one-byte settings, by property.
uint8_t* ByteSetting(_MoxServiceTable* t, int property) {
  // SetProperty and GetProperty both find the field through this table, so a new one-byte setting
  // needs a case here, and also a label in GetLabel if it is to be read. A null result means the
  // property is of another kind, not that it is invalid.
  switch (property) {
    case 70: return &t->dqaCallbackMode;
    case 71: return &t->dqaActiveSupport;
    case 82: return reinterpret_cast<uint8_t*>(&t->singleCallback);
    case 97: return &t->deltaProcessing;
    case 98: return &t->recTypeAsCached;
    case 99: return &t->jformExtraction;
    case 100: return &t->jformGroceries;
    case 101: return &t->pelkAsString;
    case 107: return &t->pelkWithFlist;
    case 108: return &t->serviceChannel;
    case 109: return &t->dictChannel;
    case 110: return &t->dqaChannel;
    case 111: return &t->dqaEarlyRequest;
    default: return nullptr;
  }
}

// The pointer settings, by property.
void** PointerSetting(_MoxServiceTable* t, int property) {
  // Callbacks are held as untyped pointers and cast back to their function type where they are
  // called, as Quor3_ContribSink does with contribCallback. The data pointer that goes with a
  // callout is here, under the number after the callout's own: 72 is the subscribe callout, 73 its
  // data.
  switch (property) {
    case 68: return &t->dqaCallback;
    case 69: return &t->dqaCallbackData;
    case 73: return &t->subscribeCalloutData;
    case 75: return &t->updateCalloutData;
    case 77: return &t->publishCalloutData;
    case 79: return &t->contributeCalloutData;
    case 81: return &t->contribCallback;
    case 83: return &t->serviceCallback;
    case 84: return &t->serviceCallbackData;
    case 88: return &t->dictionaryCallback;
    case 89: return &t->dictionaryCallbackData;
    default: return nullptr;
  }
}

// Callouts have a table of their own because their fields have a function pointer type, which
// cannot be handed out as a void**.
MoxQuor3Callout* CalloutSetting(_MoxServiceTable* t, int property) {
  switch (property) {
    case 72: return &t->subscribeCallout;
    case 74: return &t->updateCallout;
    case 76: return &t->publishCallout;
    case 78: return &t->contributeCallout;
    default: return nullptr;
  }
}

}  // namespace

// Takes pairs of a property and its value, ended by a property of 0, and applies them from left to
// right, so the pairs ahead of a refused one stay applied. The type of a value cannot be checked:
// the caller must pass exactly what the branch reads, an int for a byte setting, a double for the
// heartbeat interval and a real pointer for a pointer, since a plain 0 may be narrower than one.
MoxErr MoxServiceTable::SetProperty(int property, ...) {
  if (impl == nullptr) return Done(moxquor3::kBadMemory);
  _MoxServiceTable* t = impl;
  va_list args;
  va_start(args, property);
  int code = moxquor3::kOk;
  for (int p = property; p != 0 && code == moxquor3::kOk; p = va_arg(args, int)) {
    // The three tables are tried before the switch, so a property listed in one of them never
    // reaches a case below. A byte setting is read as an int, because variadic arguments are
    // promoted, and keeps its low eight bits.
    if (uint8_t* b = ByteSetting(t, p)) {
      *b = static_cast<uint8_t>(va_arg(args, int));
    } else if (void** ptr = PointerSetting(t, p)) {
      *ptr = va_arg(args, void*);
    } else if (MoxQuor3Callout* callout = CalloutSetting(t, p)) {
      *callout = reinterpret_cast<MoxQuor3Callout>(va_arg(args, void*));
    } else {
      switch (p) {
        case MOX_PROPERTY_APPLICATION_NAME:
        case MOX_PROPERTY_HOSTNAME:
        case MOX_PROPERTY_USERNAME: {
          const char* v = va_arg(args, const char*);
          if (v == nullptr) {
            MoxOutput.Err(p == MOX_PROPERTY_APPLICATION_NAME
                              ? "MoxServiceTable::SetProperty called with NULL application name\n"
                          : p == MOX_PROPERTY_HOSTNAME
                              ? "MoxServiceTable::SetProperty called with NULL hostname"
                              : "MoxServiceTable::SetProperty called with NULL username\n");
            code = moxquor3::kBadArg;
          } else if (p == MOX_PROPERTY_APPLICATION_NAME) {
            SetText(t, t->appName, sizeof t->appName, v, _MoxServiceTable::kIdApp);
          } else if (p == MOX_PROPERTY_HOSTNAME) {
            SetText(t, t->hostName, sizeof t->hostName, v, _MoxServiceTable::kIdHost);
          } else {
            SetText(t, t->userName, sizeof t->userName, v, _MoxServiceTable::kIdUser);
          }
          break;
        }
        case MOX_PROPERTY_PID: {
          const uint32_t v = static_cast<uint32_t>(va_arg(args, int));
          // Compared first so that setting the same process number again does not mark the
          // identity as changed.
          if (v != t->pid) {
            t->pid = v;
            t->identityChanged |= _MoxServiceTable::kIdPid;
          }
          break;
        }
        case MOX_PROPERTY_MAX_BATCH_SIZE:
          t->maxBatchSize = static_cast<uint32_t>(va_arg(args, int));
          break;
        case MOX_PROPERTY_ENTL_DATA_HASH_SIZE: {
          const int v = va_arg(args, int);
          // A value below 1 is only reported: the old size stays, code remains kOk and the pairs
          // that follow are still applied. The heartbeat interval and the missed beats treat a bad
          // value the same way.
          if (v < 1)
            MoxOutput.Err(
                "SetProperty called with invalid value (%d) for MOX_PROPERTY_ENTL_DATA_HASH_SIZE\n",
                v);
          else
            t->entitlementHashSize = v;
          break;
        }
        case MOX_PROPERTY_DICTIONARY_TYPES:
          t->dictionaryTypes = static_cast<uint32_t>(va_arg(args, int));
          break;
        case MOX_PROPERTY_DQA_HB_INTERVAL: {
          const double v = va_arg(args, double);
          // Written as a negated test so that a NaN is refused too. The value is stored times
          // 1000, so 2.5 becomes 2500, and it is held at 4294967295 because converting a larger
          // double to uint32_t is undefined.
          if (!(v >= 0.1))
            MoxOutput.Err(
                "SetProperty called with invalid value (%lf) for MOX_PROPERTY_DQA_HB_INTERVAL. "
                "Value must be a >= 0.1\n",
                v);
          else
            t->dqaHbInterval = v * 1000.0 >= 4294967295.0
                                   ? 4294967295u
                                   : static_cast<uint32_t>(v * 1000.0);
          break;
        }
        case MOX_PROPERTY_DQA_MISSED_BEATS: {
          const int v = va_arg(args, int);
          if (v < 1)
            MoxOutput.Err(
                "SetProperty for MOX_PROPERTY_DQA_MISSED_BEATS value must be >= 1 missed "
                "heartbeat\n");
          else
            t->dqaMissedBeats = static_cast<uint16_t>(v);
          break;
        }
        case MOX_PROPERTY_DICTIONARY_TIMEOUT: t->dictionaryTimeout = va_arg(args, int); break;
        case MOX_PROPERTY_SERVICE_TIMEOUT: t->serviceTimeout = va_arg(args, int); break;
        default:
          MoxOutput.Err("MoxServiceTable::SetProperty called with invalid property (%d)\n", p);
          code = moxquor3::kBadArg;
          break;
      }
    }
    // Leaves before the loop's step runs. After an unknown property the type of its value is
    // unknown as well, so the rest of the list cannot be read.
    if (code != moxquor3::kOk) break;
  }
  va_end(args);
  return Done(code);
}

// Takes pairs of a property and the address for its value, ended by 0. Addresses ahead of a
// refused pair have already been filled. The three texts are handed out as pointers into the
// table's own fields, not as copies, so a later SetProperty changes what the caller sees.
MoxErr MoxServiceTable::GetProperty(int property, ...) {
  if (impl == nullptr) return Done(moxquor3::kBadMemory);
  _MoxServiceTable* t = impl;
  va_list args;
  va_start(args, property);
  int code = moxquor3::kOk;
  for (int p = property; p != 0; p = va_arg(args, int)) {
    const char* label = GetLabel(p);
    if (label == nullptr) {
      MoxOutput.Err("MoxServiceTable::GetProperty called with invalid property (%d)\n", p);
      code = moxquor3::kBadArg;
      break;
    }
    // Each address is read as void* and cast to the type of its field below, so the caller's
    // variable must have exactly that type: one byte for a byte setting, an int for a time-out.
    void* out = va_arg(args, void*);
    if (out == nullptr) {
      MoxOutput.Err("GetProperty called with NULL %s parameter\n", label);
      code = moxquor3::kBadArg;
      break;
    }
    switch (p) {
      case MOX_PROPERTY_APPLICATION_NAME: *static_cast<char**>(out) = t->appName; break;
      case MOX_PROPERTY_HOSTNAME: *static_cast<char**>(out) = t->hostName; break;
      case MOX_PROPERTY_USERNAME: *static_cast<char**>(out) = t->userName; break;
      case MOX_PROPERTY_PID: *static_cast<uint32_t*>(out) = t->pid; break;
      case MOX_PROPERTY_DICTIONARY_TIMEOUT: *static_cast<int*>(out) = t->dictionaryTimeout; break;
      case MOX_PROPERTY_SERVICE_TIMEOUT: *static_cast<int*>(out) = t->serviceTimeout; break;
      default:
        // ByteSetting is dereferenced without a test. This holds because each property that has a
        // label has a case above or an entry in one of the two tables; a label added without
        // either would dereference null.
        if (void** ptr = PointerSetting(t, p))
          *static_cast<void**>(out) = *ptr;
        else
          *static_cast<uint8_t*>(out) = *ByteSetting(t, p);
        break;
    }
  }
  va_end(args);
  return Done(code);
}
