// ryxmsg buffers read in place, and the native field list or KForm fields
// that a ryxmsg carries in its first field.
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using moxmsg_internal::Left;
using moxmsg_internal::LoadU16;
using moxmsg_internal::LoadU32;

namespace {

constexpr uint32_t kRyxHeader = 8;
// Type codes as they stand in the buffer, so the numbers must not change. TypeOf maps them to
// message types, and ParseRyx also looks at some of them to place the data.
enum RyxType : uint8_t {
  kMsg = 1, kSubject = 2, kDateTime = 3, kOpaque = 7, kString = 8, kBool = 9, kIp = 10,
  kInt = 11, kUInt = 12, kReal = 13, kEncrypted = 32,
};

// One field as it lies in the buffer; every part checked against the end.
struct RyxField {
  // Counts the name's terminating NUL; 0 means the field has no name, and name is then null.
  uint32_t nameLength;
  const char* name;
  uint8_t type;
  // Points into the message buffer, nothing is copied. For some types it starts at the size word
  // itself, see ParseRyx.
  unsigned char* data;
  uint32_t size;
  // One past the data; equals the end of the message after the last field.
  unsigned char* next;
};

// Splits one field: name length, name, type byte, size byte, an optional longer size, data. The
// bytes 3 'a' 'b' 0 11 2 followed by two data bytes give name "ab", type kInt, data at offset 6
// and next at offset 8. On false, f may be partly filled and must not be used.
bool ParseRyx(unsigned char* p, unsigned char* end, RyxField& f) {
  if (!p || !end || p >= end) return false;
  f.nameLength = p[0];
  unsigned char* at = p + 1;
  if (Left(at, end) < uint64_t(f.nameLength) + 2) return false;  // name, type, size
  f.name = nullptr;
  if (f.nameLength) {
    if (at[f.nameLength - 1] != 0) return false;  // the name ends inside with its NUL
    f.name = reinterpret_cast<const char*>(at);
    at += f.nameLength;
  }
  f.type = *at++;
  const uint8_t sizeByte = *at++;
  // 121 announces a 16-bit size that counts its own 2 bytes: a word of 200 means 198 data bytes
  // after it. A word below 2 would wrap the subtraction. A subject keeps the word as part of its
  // data, all 200 bytes.
  if (sizeByte == 121) {
    if (Left(at, end) < 2) return false;
    const uint32_t word = LoadU16(at);
    if (word < 2) return false;
    f.data = f.type == kSubject ? at : at + 2;
    f.size = f.type == kSubject ? word : word - 2;
  } else if (sizeByte == 122) {
    if (Left(at, end) < 4) return false;
    const uint32_t word = LoadU32(at);
    if (word < 4) return false;
    const bool whole = f.type == kMsg || f.type == kEncrypted;
    f.data = whole ? at : at + 4;
    f.size = whole ? word : word - 4;
  } else {
    // Any other size byte is the data size itself.
    f.data = at;
    f.size = sizeByte;
  }
  // The size comes from the message, so it is checked before next is formed; next can then never
  // pass the end.
  if (Left(f.data, end) < f.size) return false;
  f.next = f.data + f.size;
  return true;
}

// An unknown code becomes MOXMSG_NODATA instead of failing, so the walk can step over it: ParseRyx
// finds the next field without knowing the type.
MoxMsg_type TypeOf(uint8_t ryxType) {
  switch (ryxType) {
    case kMsg: return MOXMSG_MESSAGE;
    case kSubject:
    case kDateTime:
    case kOpaque:
    case kEncrypted: return MOXMSG_OPAQUE;
    case kString: return MOXMSG_STRING;
    case kBool: return MOXMSG_BOOLEAN;
    case kIp: return MOXMSG_IPDATA;
    case kInt: return MOXMSG_INT;
    case kUInt: return MOXMSG_UINT;
    case kReal: return MOXMSG_REAL;
    default: return MOXMSG_NODATA;
  }
}

// Must pass before ScalarToHost runs: a size of 0 would make its sign shift 64 bits, and one above
// 8 would overrun the 64-bit value.
bool ScalarSizeOk(MoxMsg_type t, uint32_t size) {
  switch (t) {
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT: return size == 1 || size == 2 || size == 4 || size == 8;
    case MOXMSG_REAL: return size == 4 || size == 8;
    case MOXMSG_IPDATA: return size == 2 || size == 4;
    default: return true;
  }
}

// A big-endian scalar into the inline storage in host order (IP data stays
// in network order).
void ScalarToHost(MoxMsg_type t, uint32_t size, const unsigned char* wire, unsigned char* host) {
  char* out = reinterpret_cast<char*>(host);
  const uint64_t bits = mox_be::Load(wire, size);
  switch (t) {
    case MOXMSG_INT: {
      // Sign-extend from the field's width.
      const unsigned shift = 64 - 8 * size;
      Ordered_SetInt(out, size, static_cast<long long>(bits << shift) >> shift);
      return;
    }
    // The bit pattern is already in host order and is copied at its own width, with no numeric
    // conversion.
    case MOXMSG_REAL:
      if (size == 4) {
        const uint32_t b32 = static_cast<uint32_t>(bits);
        std::memcpy(host, &b32, 4);
      } else {
        std::memcpy(host, &bits, 8);
      }
      return;
    case MOXMSG_IPDATA:
      std::memcpy(host, wire, size);
      return;
    default:
      Ordered_SetUInt(out, size, bits);
      return;
  }
}

int RyxNameCmpStep(MoxMsg* msg, unsigned char* p, const char* name, uint32_t length) {
  // The name bytes the compare reads must lie inside the message.
  if (!p || !name || Left(p, msg->End()) < uint64_t(p[0]) + 1) return -1;
  return MoxMsgP::RyxNameCmp(p, name, length);
}

int32_t RyxDecodeStep(MoxMsg* msg, MoxField* f, unsigned char* p, unsigned char*& next) {
  return MoxMsgP::RyxFieldDecode(msg, f, p, next);
}

const MoxMsgKindSteps kRyxSteps = {MoxMsgP::FirstRyxField, MoxMsgP::NextRyxField,
                                   RyxNameCmpStep, RyxDecodeStep, nullptr};
// The carried native list walks with the native steps after the first field.
const MoxMsgKindSteps kRyxNativeSteps = {MoxMsgP::FirstRyxField, nullptr, nullptr, nullptr,
                                         nullptr};
// Filled by RegisterRyxReaders from the KForm steps, hence not const like the other two tables.
MoxMsgKindSteps g_ryxKFormSteps;

}  // namespace

// Finds where the field walk begins for the three ryxmsg kinds: the first field itself, or the
// list carried in that field's data. Null means there is nothing to walk.
unsigned char* MoxMsgP::FirstRyxField(MoxMsg* msg, unsigned char* start) {
  if (!msg || !start) return nullptr;
  unsigned char* const end = msg->end_;
  unsigned char* const first = start + kRyxHeader;
  if (msg->kind_ == MOXMSG_KIND_RYX) {
    // A single byte before the end is never read as a field.
    return Left(first, end) >= 2 ? first : nullptr;
  }
  if (msg->kind_ != MOXMSG_KIND_RYX_NATIVE && msg->kind_ != MOXMSG_KIND_RYX_KFORM) return nullptr;
  // The carried list lies in the data of the first field, which must be
  // OPAQUE and lie wholly inside the message.
  RyxField f;
  if (!ParseRyx(first, end, f) || TypeOf(f.type) != MOXMSG_OPAQUE) return nullptr;
  if (msg->kind_ == MOXMSG_KIND_RYX_KFORM) return f.data;
  // A native list has its own header to skip; data no longer than that header holds no fields.
  return f.size > MOXMSG_HEADER_SIZE ? f.data + MOXMSG_HEADER_SIZE : nullptr;
}

// Parses the current field again just to find its end. A malformed field and the end of the
// message both give null, so either one ends the walk.
unsigned char* MoxMsgP::NextRyxField(MoxMsg* msg, unsigned char* position) {
  RyxField f;
  if (!msg || !ParseRyx(position, msg->end_, f)) return nullptr;
  return Left(f.next, msg->end_) >= 2 ? f.next : nullptr;
}

// length includes the NUL, as the stored count does: "ab" is looked up with 3. Only a result of 0
// carries meaning. The bytes are not checked against the message end here; RyxNameCmpStep does
// that first.
int MoxMsgP::RyxNameCmp(unsigned char* position, const char* name, uint32_t length) {
  if (!position || !name || position[0] != length) return -1;
  // Both hold length bytes: the name and its NUL.
  return std::memcmp(position + 1, name, length);
}

// Decodes the field at position and sets next to the one after it. With a null field it only
// checks and steps on. A parse failure sets next to null, while a bad scalar size returns with
// next untouched.
MoxMsg_error MoxMsgP::RyxFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                     unsigned char*& next) {
  RyxField f;
  if (!msg || !ParseRyx(position, msg->end_, f)) {
    next = nullptr;
    return MoxMsg_error(moxmsg::kNoField);
  }
  const MoxMsg_type type = TypeOf(f.type);
  if (!ScalarSizeOk(type, f.size)) return MoxMsg_error(moxmsg::kBadArg);
  if (field) {
    field->nameLength_ = f.nameLength;
    field->name_ = f.name;
    MoxMsg_oneval& v = field->value_;
    v.type = type;
    v.size = f.size;
    // Stays on the bytes in the buffer even for scalars, whose host-order value goes to the inline
    // storage.
    v.raw = f.data;
    field->hint_.Clear();
    switch (type) {
      case MOXMSG_MESSAGE: {
        MoxMsg* nested = field->TakeSpareMsg(field->link_ && field->owner_);
        if (!nested) return MoxMsg_error(moxmsg::kNoMemory);
        v.store.ptr = nested;
        v.owned = 1;
        nested->UnPack(field, &v, f.data);
        // In a linked field the nested message is tied to the owner through inner_ and outer_, and
        // the value gives up its owned mark.
        if (field->link_ && field->owner_) {
          v.owned = 0;
          nested->outer_ = field->owner_;
          field->owner_->inner_ = nested;
        }
        break;
      }
      case MOXMSG_BOOLEAN:
      case MOXMSG_INT:
      case MOXMSG_UINT:
      case MOXMSG_REAL:
      case MOXMSG_IPDATA:
        ScalarToHost(type, f.size, f.data, v.store.bytes);
        break;
      default:
        // Strings and opaque data are not copied, so they are valid only as long as the message
        // buffer.
        v.store.ptr = f.data;
        break;
    }
  }
  next = f.next;
  return MoxMsg_error(0);
}

namespace moxmsg_internal {
void RegisterDIdoReader();
}

void moxmsg_internal::RegisterRyxReaders() {
  MoxMsgP::SetKindSteps(MOXMSG_KIND_RYX, &kRyxSteps);
  MoxMsgP::SetKindSteps(MOXMSG_KIND_RYX_NATIVE, &kRyxNativeSteps);
  if (const MoxMsgKindSteps* kform = MoxMsgP::KindSteps(MOXMSG_KIND_KFORM)) {
    // A copy, so that the changes below leave the KForm reader's own steps alone. Only the start
    // of the walk differs: it begins inside the first ryxmsg field.
    g_ryxKFormSteps = *kform;
    g_ryxKFormSteps.first = MoxMsgP::FirstRyxField;
    g_ryxKFormSteps.detect = nullptr;
    MoxMsgP::SetKindSteps(MOXMSG_KIND_RYX_KFORM, &g_ryxKFormSteps);
  }
  RegisterDIdoReader();
}
