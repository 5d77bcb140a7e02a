// Field readers on packed messages and the value finders of CBE evaluation.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "ea/ea_cbe.h"
#include "ea/ea_ryx_int.h"
#include "msg/MoxMsg.h"

namespace {

// The message and cursor that the exported readers use for callers' buffers.
MoxMsg* GoMoxMsg() {
  // Built at the first call and never deleted. One message serves the whole process, so a value
  // handed out from it must be used before the next exported read unpacks into it again.
  static MoxMsg* msg = new MoxMsg();
  return msg;
}
// The cursor keeps its position between calls; Ea_MoxMsgGetConv depends on that to convert the
// field that Ea_MoxMsgGet has just found.
MoxField* GoMoxField() {
  static MoxField* field = new MoxField();
  return field;
}

// Maps a message field type to the numeric codes that the finders switch on. An ANSI page clears
// known, which makes Ea_MoxMsgFieldGet leave the caller's type untouched; any other unlisted type
// is reported as 0 with known still true.
int RyxType(MoxMsg_type t, bool* known) {
  *known = true;
  switch (t) {
    case MOXMSG_MESSAGE:
      return 1;
    case MOXMSG_STRING:
      return 8;
    case MOXMSG_OPAQUE:
      return 7;
    case MOXMSG_BOOLEAN:
      return 9;
    case MOXMSG_INT:
      return 11;
    case MOXMSG_UINT:
      return 12;
    case MOXMSG_REAL:
      return 13;
    case MOXMSG_IPDATA:
      return 10;
    case MOXMSG_ANSIPAGE:
      *known = false;
      return 0;
    default:
      return 0;
  }
}

// Clamps to the 32-bit range instead of letting the cast drop the high bits: 4294967297 becomes
// 2147483647, where a plain cast would give 1.
int32_t Saturate(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The comparison is done in unsigned arithmetic, so 4294967295 becomes 2147483647 and not -1.
int32_t SaturateU(unsigned long long v) {
  return v > static_cast<unsigned long long>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

// Each thread's message, cursor and string values for packed-message evaluations, reused
// from one evaluation to the next (an evaluation that finds them taken makes
// its own).
struct ReusablePair {
  MoxMsg msg;
  MoxField field;
  // A deque, because appending at the end does not move the strings already in it, and pointers
  // from their c_str() are held by operands.
  std::deque<std::string> strings;
  // Set once an evaluation has unpacked into msg, and cleared by Ea_EvalCBE_Release. A second
  // evaluation that starts on the thread in between allocates its own message.
  bool taken = false;
};

// Being per thread, the pair needs no lock, but a state that borrowed it must be released on the
// same thread, since the release looks up the current thread's pair.
ReusablePair& ThreadPair() {
  static thread_local ReusablePair pair;
  return pair;
}

// Picks the string store at first use: the thread's store when the state borrowed the pair,
// otherwise a new one that belongs to the state and is deleted at its release.
std::deque<std::string>& Strings(Ea_EvalCBE_struct* state) {
  if (state->_strings == nullptr)
    state->_strings = state->_reused ? &ThreadPair().strings : new std::deque<std::string>();
  return *static_cast<std::deque<std::string>*>(state->_strings);
}

}  // namespace

// A size of 0 is refused with 11. PackedLength gives 0 for a message whose length it cannot read,
// so such a message ends here without being unpacked.
int Ea_MoxMsgUnpackBounded(MoxMsg* msg, const char* data, uint32_t size) {
  if (msg == nullptr || data == nullptr || size == 0) return 11;
  RyxMoxMsgInit();
  if (msg->UnPack(const_cast<char*>(data), size).code != 0) return 11;
  return 0;
}

// Type, length and value are each optional and are written only after the field was found. The
// value is the field's own data pointer with const removed, not a copy, so callers must only read
// through it.
int Ea_MoxMsgFieldGet(MoxMsg* msg, MoxField* field, const char* name, int* type, int* length,
                      void** value) {
  if (msg == nullptr || field == nullptr || name == nullptr) return 11;
  field->ReUse();
  if (msg->Get(name, *field).code != 0) return 11;
  bool known = true;
  const int t = RyxType(field->Type(), &known);
  if (known && type != nullptr) *type = t;
  if (length != nullptr) *length = static_cast<int>(field->Size());
  if (value != nullptr) *value = const_cast<void*>(field->Value());
  return 0;
}

extern "C" {

// There is no length argument, so the unpacking has to rely on the size held in the data itself.
// The value points into shared state and lasts until the next call.
int Ea_MoxMsgGet(const char* data, const char* name, int* type, int* length, void** value) {
  if (data == nullptr || name == nullptr) return 11;
  RyxMoxMsgInit();
  MoxMsg* msg = GoMoxMsg();
  // The cursor is reset before the unpacking because it may still refer to the contents that are
  // about to be replaced.
  GoMoxField()->ReUse();
  if (msg->UnPack(const_cast<char*>(data)).code != 0) return 11;
  return Ea_MoxMsgFieldGet(msg, GoMoxField(), name, type, length, value);
}

// Finds the field through Ea_MoxMsgGet, then converts it into the caller's buffer. It returns 11
// for bad arguments, a failed lookup or an unsupported target type, and 3 for a bad size or a
// failed conversion: type 12 with size 2 is tried, with size 8 it gives 3.
int Ea_MoxMsgGetConv(const char* data, const char* name, int type, int size, void* out) {
  if (data == nullptr || name == nullptr || out == nullptr) return 11;
  int have = 0;
  if (Ea_MoxMsgGet(data, name, &have, nullptr, nullptr) != 0) return 11;
  MoxMsg_type to;
  switch (type) {
    case 11:
      to = MOXMSG_INT;
      if (size != 1 && size != 2 && size != 4) return 3;
      break;
    case 9:
    case 12:
      to = MOXMSG_UINT;
      if (size != 1 && size != 2 && size != 4) return 3;
      break;
    case 13:
      to = MOXMSG_REAL;
      if (size != 4 && size != 8) return 3;
      break;
    default:
      return 11;
  }
  if (GoMoxField()->Convert(to, static_cast<uint32_t>(size), out).code != 0) return 3;
  return 0;
}

// Ends an evaluation and invalidates every string operand taken from it. The pointers are nulled
// at the end, so a second call on the same state finds nothing to delete.
void Ea_EvalCBE_Release(Ea_EvalCBE_struct* state) {
  if (state == nullptr) return;
  if (state->_reused) {
    ReusablePair& pair = ThreadPair();
    // The thread's store is emptied but not deleted. Nulling the pointer keeps the delete further
    // down from being applied to a member of the pair.
    if (state->_strings == &pair.strings) {
      pair.strings.clear();
      state->_strings = nullptr;
    }
    pair.taken = false;
    state->_reused = 0;
  } else {
    delete static_cast<MoxField*>(state->_cursor);
    delete static_cast<MoxMsg*>(state->_unpacked);
  }
  delete static_cast<std::deque<std::string>*>(state->_strings);
  state->_cursor = nullptr;
  state->_unpacked = nullptr;
  state->_strings = nullptr;
}

// Unpacks at the first lookup and reuses the result for later names. Bad arguments, a failed
// unpacking and a missing field all return 1; _msg_length must be set beforehand.
int _Ea_GetValueFrom_ryxmsg(Ea_EvalCBE_struct* state, const char* name, int* type, int* length,
                            void** value) {
  if (state == nullptr || state->_msg == nullptr || name == nullptr || type == nullptr ||
      length == nullptr || value == nullptr) {
    return 1;
  }
  // One message per evaluation state: unpacked once from the received
  // bytes, so values handed out earlier stay valid.
  if (state->_unpacked == nullptr) {
    ReusablePair& pair = ThreadPair();
    if (!pair.taken) {
      if (Ea_MoxMsgUnpackBounded(&pair.msg, static_cast<const char*>(state->_msg),
                                 state->_msg_length) != 0)
        return 1;
      // The pair is claimed only after a successful unpacking, so a failure leaves it free for
      // others and this state without a message.
      pair.taken = true;
      pair.field.ReUse();
      state->_unpacked = &pair.msg;
      state->_cursor = &pair.field;
      state->_reused = 1;
    } else {
      MoxMsg* msg = new MoxMsg();
      if (Ea_MoxMsgUnpackBounded(msg, static_cast<const char*>(state->_msg), state->_msg_length) !=
          0) {
        delete msg;
        return 1;
      }
      state->_unpacked = msg;
      state->_cursor = new MoxField();
    }
  }
  // Starts at 0 so that a field whose type is left unset, an ANSI page, is reported as 0 and not
  // as a leftover value.
  int t = 0;
  if (Ea_MoxMsgFieldGet(static_cast<MoxMsg*>(state->_unpacked),
                        static_cast<MoxField*>(state->_cursor), name, &t, length, value) != 0) {
    return 1;
  }
  *type = t;
  return 0;
}

// Turns a field into a long, double or string operand. A result of 0 does not promise an operand:
// for other types, such as opaque or boolean, and for unexpected widths, the caller's type and
// value stay as they were.
int _Ea_FindCBEValue_Ryxmsg(Ea_EvalCBE_struct* state, const char* name, EACBE_TYPE_enum* type,
                            EaCBE_Value_union* value) {
  if (state == nullptr || type == nullptr || value == nullptr) return 1;
  Ea_CBEValueGetter getter = state->_getter != nullptr ? state->_getter : _Ea_GetValueFrom_ryxmsg;
  int t = 0, len = 0;
  void* data = nullptr;
  const int r = getter(state, name, &t, &len, &data);
  if (r != 0) return r;
  // The length was narrowed to int on its way here, so a negative one is possible and must not
  // become a huge size_t.
  if (data == nullptr || len < 0) return 0;
  const size_t n = static_cast<size_t>(len);
  switch (t) {
    // Wider integers are copied out with memcpy because the data may not be aligned for a direct
    // read.
    case 11: {
      long long v = 0;
      if (n == 1)
        v = *static_cast<const int8_t*>(data);
      else if (n == 2) {
        int16_t x;
        std::memcpy(&x, data, 2);
        v = x;
      } else if (n == 4) {
        int32_t x;
        std::memcpy(&x, data, 4);
        v = x;
      } else if (n == 8) {
        int64_t x;
        std::memcpy(&x, data, 8);
        v = x;
      } else
        return 0;
      *type = EACBE_TYPE_LONG;
      value->l = Saturate(v);
      return 0;
    }
    case 12: {
      unsigned long long v = 0;
      if (n == 1)
        v = *static_cast<const uint8_t*>(data);
      else if (n == 2) {
        uint16_t x;
        std::memcpy(&x, data, 2);
        v = x;
      } else if (n == 4) {
        uint32_t x;
        std::memcpy(&x, data, 4);
        v = x;
      } else if (n == 8) {
        uint64_t x;
        std::memcpy(&x, data, 8);
        v = x;
      } else
        return 0;
      *type = EACBE_TYPE_LONG;
      value->l = SaturateU(v);
      return 0;
    }
    case 13:
      if (n == 4) {
        float f;
        std::memcpy(&f, data, 4);
        value->d = f;
      } else if (n == 8) {
        std::memcpy(&value->d, data, 8);
      } else {
        return 0;
      }
      *type = EACBE_TYPE_DOUBLE;
      return 0;
    case 8: {
      // The text up to its NUL, within the field's length.
      const char* s = static_cast<const char*>(data);
      // The copy supplies the terminator that the field may lack: five bytes holding "abc" and two
      // NULs become "abc", and five bytes without a NUL are all kept.
      Strings(state).emplace_back(s, strnlen(s, n));
      *type = EACBE_TYPE_STRING;
      value->s = const_cast<char*>(Strings(state).back().c_str());
      return 0;
    }
    default:
      return 0;
  }
}

// Here _msg is already a MoxMsg object, not packed bytes, so nothing is unpacked and _msg_length
// plays no part. A missing field gives EACBE_ERR_NOT_FOUND, a code that Step treats specially.
int _Ea_FindCBEValue_Quor3MoxMsg(Ea_EvalCBE_struct* state, const char* name, EACBE_TYPE_enum* type,
                                 EaCBE_Value_union* value) {
  if (state == nullptr || state->_msg == nullptr || name == nullptr || type == nullptr ||
      value == nullptr) {
    return EACBE_ERR_NOT_FOUND;
  }
  MoxMsg* msg = static_cast<MoxMsg*>(state->_msg);
  MoxField f;
  if (msg->Get(name, f).code != 0) return EACBE_ERR_NOT_FOUND;
  switch (f.Type()) {
    case MOXMSG_STRING: {
      const char* s = static_cast<const char*>(f.Value());
      if (s == nullptr) return 0;
      // Copied because the cursor is local and is gone when the function returns.
      Strings(state).emplace_back(s, strnlen(s, f.Size()));
      *type = EACBE_TYPE_STRING;
      value->s = const_cast<char*>(Strings(state).back().c_str());
      return 0;
    }
    case MOXMSG_INT: {
      long long v = 0;
      // A failed conversion returns 0 with no operand set, just as an unsupported type does.
      if (f.Convert(v).code != 0) return 0;
      *type = EACBE_TYPE_LONG;
      value->l = Saturate(v);
      return 0;
    }
    case MOXMSG_UINT: {
      unsigned long long v = 0;
      if (f.Convert(v).code != 0) return 0;
      *type = EACBE_TYPE_LONG;
      value->l = SaturateU(v);
      return 0;
    }
    case MOXMSG_REAL: {
      double d = 0;
      if (f.Convert(d).code != 0) return 0;
      *type = EACBE_TYPE_DOUBLE;
      value->d = d;
      return 0;
    }
    default:
      return 0;
  }
}

// Treats the message as one name followed by an expression. With the text "PRICE=10" and the name
// "PRICE", n is 5, one separator is skipped and "10" is evaluated.
int _Ea_GetValueFrom_Ascii(Ea_EvalCBE_struct* state, const char* name, EACBE_TYPE_enum* type,
                           EaCBE_Value_union* value) {
  if (state == nullptr || state->_msg == nullptr || name == nullptr || type == nullptr ||
      value == nullptr) {
    return EACBE_ERR_NOT_FOUND;
  }
  const char* text = static_cast<const char*>(state->_msg);
  const size_t n = std::strlen(name);
  // The text must be longer than the name, so that text + n + 1 points at worst to the terminating
  // NUL.
  if (n >= std::strlen(text) || std::strncmp(text, name, n) != 0) return EACBE_ERR_NOT_FOUND;
  // The evaluation works on locals, which leaves the caller's operand unchanged when it fails.
  EaCBE_Value_union v{};
  EACBE_TYPE_enum t = *type;
  const int r = _EaCBE_EvaluateString(text + n + 1, &v, &t);
  if (r != EACBE_OK) return r;
  if (t == EACBE_TYPE_STRING) {
    // Kept with the evaluation state rather than with the operand.
    Strings(state).emplace_back(v.s);
    std::free(v.s);
    v.s = const_cast<char*>(Strings(state).back().c_str());
  }
  *type = t;
  *value = v;
  return 0;
}

}  // extern "C"

// The caller owns the returned message and has to delete it.
MoxMsg* Ea_MoxMsgCreate(const char* data) {
  if (data == nullptr) return nullptr;
  RyxMoxMsgInit();
  MoxMsg* msg = new MoxMsg();
  msg->UnPack(const_cast<char*>(data));
  return msg;
}
