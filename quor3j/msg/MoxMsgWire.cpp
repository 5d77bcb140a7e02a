// Native field writer and reader: one field in the big-endian wire form,
// alone (with the lone header) or as part of a message.
//
// The reader never touches a byte outside [position, limit): the owner's end
// for a field of a message, position + length for a lone field given with a
// length.  Every descriptor, size, hint and id is checked against the limit
// before it is read, and every size read from the input is checked against
// the bytes present before anything is allocated or copied.
#include <cstdlib>
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using namespace moxmsg;
using moxmsg_internal::Left;
using moxmsg_internal::LoadU32;
using moxmsg_internal::StoreU32;

namespace {

inline bool ScalarSize(uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// Whether an element type and size may appear in an ARRAY.
bool ElementOk(MoxMsg_type t, uint32_t hs) {
  switch (t) {
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
      return hs > 0;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      return ScalarSize(hs);
    case MOXMSG_REAL:
      return hs == 4 || hs == 8;
    case MOXMSG_IPDATA:
      return hs == 2 || hs == 4;
    default:
      return false;
  }
}

// Big-endian number of n bytes (1, 2, 4, 8) at p.
inline unsigned long long LoadBE(const unsigned char* p, uint32_t n) { return mox_be::Load(p, n); }
inline void StoreBE(unsigned char* p, uint32_t n, unsigned long long v) { mox_be::Store(p, n, v); }

// One element (or scalar value) in host representation at host, wire form at
// wire.  INT and UINT share the bit pattern; REAL goes through its bits.
void HostToWire(MoxMsg_type t, uint32_t n, const unsigned char* host, unsigned char* wire) {
  switch (t) {
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT: {
      unsigned long long v = 0;
      Ordered_GetUInt(reinterpret_cast<const char*>(host), n, v);
      StoreBE(wire, n, v);
      return;
    }
    case MOXMSG_REAL: {
      if (n == 4) {
        uint32_t bits;
        std::memcpy(&bits, host, 4);
        StoreBE(wire, 4, bits);
      } else {
        unsigned long long bits;
        std::memcpy(&bits, host, 8);
        StoreBE(wire, 8, bits);
      }
      return;
    }
    default:  // STRING, OPAQUE, IPDATA: as they are held
      std::memcpy(wire, host, n);
      return;
  }
}

void WireToHost(MoxMsg_type t, uint32_t n, const unsigned char* wire, unsigned char* host) {
  switch (t) {
    case MOXMSG_BOOLEAN:
    case MOXMSG_UINT:
      Ordered_SetUInt(reinterpret_cast<char*>(host), n, LoadBE(wire, n));
      return;
    case MOXMSG_INT:
      Ordered_SetInt(reinterpret_cast<char*>(host), n, static_cast<long long>(LoadBE(wire, n)));
      return;
    case MOXMSG_REAL:
      if (n == 4) {
        uint32_t bits = static_cast<uint32_t>(LoadBE(wire, 4));
        std::memcpy(host, &bits, 4);
      } else {
        unsigned long long bits = LoadBE(wire, 8);
        std::memcpy(host, &bits, 8);
      }
      return;
    default:
      std::memcpy(host, wire, n);
      return;
  }
}

int PackArray(unsigned char* at, MoxMsg_oneval& value, MoxMsg_oneval& hint) {
  const uint32_t hs = hint.size;
  if (hs == 0 || !ElementOk(hint.type, hs)) return 1;
  const uint32_t count = value.size / hs;
  const unsigned char* host = static_cast<const unsigned char*>(value.store.ptr);
  if (count && !host) return 1;
  for (uint32_t i = 0; i < count; ++i) HostToWire(hint.type, hs, host + size_t(i) * hs, at + size_t(i) * hs);
  // Bytes after the last whole element carry no data; never leave old
  // memory there.
  std::memset(at + size_t(count) * hs, 0, value.size - count * hs);
  return 0;
}

// The host copy goes into local (localSize bytes, the cursor's own storage)
// when it fits, else on the heap.
int UnPackArray(const unsigned char* bytes, MoxMsg_oneval& value, MoxMsg_oneval& hint,
                unsigned char* local, uint32_t localSize) {
  const uint32_t hs = hint.size;
  if (hs == 0 || !ElementOk(hint.type, hs)) return 1;
  const uint32_t count = value.size / hs;
  // value.size was checked against the bytes present when the value was read.
  unsigned char* host =
      value.size <= localSize ? local
                              : static_cast<unsigned char*>(std::malloc(value.size ? value.size : 1));
  if (!host) return 1;
  for (uint32_t i = 0; i < count; ++i)
    WireToHost(hint.type, hs, bytes + size_t(i) * hs, host + size_t(i) * hs);
  std::memset(host + size_t(count) * hs, 0, value.size - count * hs);
  value.store.ptr = host;
  value.owned = 1;
  return 0;
}

// Whether the slot can be written (checked before any byte goes out).
bool Writable(const MoxMsg_oneval& slot, bool hintOfArrayOrPartial, const MoxMsg_oneval* hint) {
  if (hintOfArrayOrPartial) return true;
  switch (slot.type) {
    case MOXMSG_MESSAGE: {
      const MoxMsg* m = static_cast<const MoxMsg*>(slot.store.ptr);
      return m && m->Kind() == MOXMSG_KIND_NATIVE;
    }
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
    case MOXMSG_PARTIAL:
      return slot.size == 0 || slot.store.ptr != nullptr;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      return ScalarSize(slot.size);
    case MOXMSG_REAL:
      return slot.size == 4 || slot.size == 8;
    case MOXMSG_IPDATA:
      return slot.size == 2 || slot.size == 4;
    case MOXMSG_ARRAY:
      return hint && hint->size != 0 && ElementOk(hint->type, hint->size) &&
             (slot.size / hint->size == 0 || slot.store.ptr != nullptr);
    default:
      return false;
  }
}

}  // namespace

uint32_t MoxField::OneSize(uint32_t nameLength, MoxMsg_type type, uint32_t size,
                           MoxMsg_type hintType, uint32_t hintSize) {
  uint64_t n = uint64_t(size) + nameLength + ((size >= 256 || type == MOXMSG_MESSAGE) ? 6 : 3);
  if (hintType != MOXMSG_NODATA) {
    n += hintSize < 256 ? 2 : 5;
    if (type != MOXMSG_ARRAY && type != MOXMSG_PARTIAL) n += hintSize;
  }
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t MoxField::PackSize(MoxMsg* msg) {
  const uint32_t s = value_.size;
  uint64_t n = uint64_t(nameLength_) + 1 + ((s > 255 || value_.type == MOXMSG_MESSAGE) ? 5 : 2) + s;
  if (hint_.type != MOXMSG_NODATA) {
    n += hint_.size < 256 ? 2 : 5;
    if (value_.type != MOXMSG_ARRAY && value_.type != MOXMSG_PARTIAL) n += hint_.size;
  }
  if (!msg) n += 5;
  if (CarriesId()) n += 4;
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

int MoxField::PackOneVal(unsigned char*& at, MoxMsg_oneval& slot) {
  const bool isHint = &slot == &hint_;
  const bool bare = isHint && (value_.type == MOXMSG_ARRAY || value_.type == MOXMSG_PARTIAL);
  if (!Writable(slot, bare, &hint_)) return 1;
  // The hint of an ARRAY or PARTIAL is only a type and a size: it holds no
  // message, whatever type a received field gave it, and its size word is as
  // wide as its size needs (as PackSize counts it).
  if (!bare && slot.type == MOXMSG_MESSAGE) {
    MoxMsg* m = static_cast<MoxMsg*>(slot.store.ptr);
    if (m->PackSize(this) != slot.size) return 1;  // changed since the field was made
  }
  unsigned char d = static_cast<unsigned char>(slot.type & 0x1F);
  const bool wide = slot.size > 255 || (!bare && slot.type == MOXMSG_MESSAGE);
  if (wide) d |= 0x80;
  if (!isHint && hint_.type != MOXMSG_NODATA) d |= 0x40;
  if (CarriesId()) d |= 0x20;
  *at++ = d;
  if (wide) {
    StoreU32(at, slot.size);
    at += 4;
  } else {
    *at++ = static_cast<unsigned char>(slot.size);
  }
  if (bare) return 0;
  switch (slot.type) {
    case MOXMSG_MESSAGE: {
      MoxMsg* m = static_cast<MoxMsg*>(slot.store.ptr);
      if (m->Pack(this, at).code != 0) return 1;
      break;
    }
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
    case MOXMSG_PARTIAL:
      if (slot.size) std::memcpy(at, slot.store.ptr, slot.size);
      break;
    case MOXMSG_ARRAY:
      if (PackArray(at, slot, hint_)) return 1;
      break;
    default:
      HostToWire(slot.type, slot.size, slot.store.bytes, at);
      break;
  }
  at += slot.size;
  return 0;
}

MoxErr MoxField::Pack(MoxMsg* msg, unsigned char* buffer) {
  if (!buffer) return Done(kBadArg);
  position_ = buffer;
  owner_ = msg;
  unsigned char* at = buffer;
  if (!msg) {
    StoreU32(at, MOXMSG_LONE_MAGIC);
    at[4] = CarriesId() ? 2 : 1;
    at += 5;
  }
  *at++ = static_cast<unsigned char>(nameLength_);
  if (nameLength_) {
    // nameLength_ never exceeds the name's length plus one (a longer name is
    // cut to its first 254 characters), so these bytes are all there.
    if (name_) std::memcpy(at, name_, nameLength_ - 1);
    else std::memset(at, 0, nameLength_ - 1);
    at[nameLength_ - 1] = 0;
    at += nameLength_;
  }
  if (PackOneVal(at, value_) || (hint_.type != MOXMSG_NODATA && PackOneVal(at, hint_))) {
    position_ = next_ = nullptr;
    return Done(kBadArg);
  }
  if (CarriesId()) {
    StoreU32(at, signedFieldId_ ? static_cast<uint32_t>(signedFieldId_) : fieldId_);
    at += 4;
  }
  next_ = at;
  return Done(kOk);
}

// --- reader

int MoxField::UnPackOneVal(unsigned char*& at, MoxMsg_oneval& slot) {
  const bool isHint = &slot == &hint_;
  const bool bare = isHint && (value_.type == MOXMSG_ARRAY || value_.type == MOXMSG_PARTIAL);
  // Remembered by the value step of an ARRAY: its element bytes.
  const unsigned char* elements = bare ? static_cast<const unsigned char*>(hint_.store.ptr) : nullptr;
  auto has = [this](const unsigned char* p, uint64_t n) { return !limit_ || Left(p, limit_) >= n; };

  if (!has(at, 1)) return 1;
  const unsigned char d = *at++;
  uint32_t size;
  if (d & 0x80) {
    if (!has(at, 4)) return 1;
    size = LoadU32(at);
    at += 4;
  } else {
    if (!has(at, 1)) return 1;
    size = *at++;
  }
  const MoxMsg_type type = static_cast<MoxMsg_type>(d & 0x1F);
  slot.type = type;
  slot.size = size;
  slot.scratch = 0;
  slot.owned = 0;
  slot.store.ptr = nullptr;
  if (!bare && !has(at, size)) return 1;
  slot.raw = at;

  if (bare) {
    slot.raw = nullptr;
    if (value_.type == MOXMSG_ARRAY && !namesOnly_) {
      if (!elements || UnPackArray(elements, value_, hint_, arrayStore_, sizeof arrayStore_))
        return 1;
    }
    slot.store.ptr = nullptr;
    return 0;
  }
  if (isHint) {
    // Hints of these types are never written; a nested message or an array
    // in a hint would have no owner.
    if (type == MOXMSG_MESSAGE || type == MOXMSG_ARRAY || type == MOXMSG_PARTIAL ||
        static_cast<uint32_t>(type) > MOXMSG_IPDATA)
      return 1;
  } else if (d & 0x40) {
    hint_.type = MOXMSG_HINT_PENDING;
  }
  if (namesOnly_ && type != MOXMSG_MESSAGE) {
    at += size;
    return 0;
  }
  switch (type) {
    case MOXMSG_MESSAGE: {
      MoxMsg* nested = TakeSpareMsg(link_ && owner_);
      if (!nested) return 1;
      slot.store.ptr = nested;
      slot.owned = 1;
      nested->UnPack(this, &slot, at);
      if (link_ && owner_) {
        slot.owned = 0;
        nested->outer_ = owner_;
        owner_->inner_ = nested;
      }
      break;
    }
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
    case MOXMSG_PARTIAL:
      slot.store.ptr = at;
      break;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      if (!ScalarSize(size)) return 1;
      WireToHost(type, size, at, slot.store.bytes);
      break;
    case MOXMSG_REAL:
      if (size != 4 && size != 8) return 1;
      WireToHost(type, size, at, slot.store.bytes);
      break;
    case MOXMSG_ARRAY:
      // The host copy is made when the hint (element type and size) is read.
      if (!(d & 0x40)) return 1;
      hint_.store.ptr = at;
      break;
    case MOXMSG_IPDATA:
      if (size != 2 && size != 4) return 1;
      std::memcpy(slot.store.bytes, at, size);
      break;
    default:
      return 1;
  }
  at += size;
  return 0;
}

// One-pass read of the common native field: a name that ends with its NUL, a
// descriptor with a 1-byte size and neither hint nor id, and a scalar or text
// value, all before limit. It leaves the cursor exactly as the general steps
// would. Anything else, every error, and a cursor that holds something the
// full reset must free, goes the general way (false).
bool MoxField::ReadCommon(MoxMsg* msg, unsigned char* p, unsigned char* limit) {
  if (namesOnly_ || value_.owned || hint_.owned || work_ != inline_) return false;
  const uint64_t left = Left(p, limit);
  if (left < 3) return false;
  const uint32_t n = p[0];
  if (left < uint64_t(n) + 3 || (n && p[n] != 0)) return false;
  const unsigned char d = p[n + 1];
  const uint32_t size = p[n + 2];
  unsigned char* value = p + n + 3;
  if (d & 0xE0 || left - (n + 3) < size) return false;
  const MoxMsg_type type = static_cast<MoxMsg_type>(d);
  switch (type) {
    case MOXMSG_STRING:
    case MOXMSG_OPAQUE:
      break;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
      if (!ScalarSize(size)) return false;
      break;
    case MOXMSG_REAL:
      if (size != 4 && size != 8) return false;
      break;
    default:
      return false;
  }
  loneMagic_ = MOXMSG_LONE_MAGIC;
  version_ = 1;
  fieldId_ = 0;
  signedFieldId_ = 0;
  nameLength_ = n;
  name_ = n ? reinterpret_cast<const char*>(p + 1) : nullptr;
  value_.type = type;
  value_.size = size;
  value_.raw = value;
  value_.scratch = 0;
  value_.owned = 0;
  if (type == MOXMSG_STRING || type == MOXMSG_OPAQUE) {
    value_.store.ptr = value;
  } else {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A scalar of 1, 2, 4 or 8 bytes: its value in host order fills the low
    // bytes and the rest stay zero, as WireToHost leaves them; one store.
    const uint64_t host = LoadBE(value, size);
    std::memcpy(value_.store.bytes, &host, 8);
#else
    value_.store.ptr = nullptr;
    WireToHost(type, size, value, value_.store.bytes);
#endif
  }
  // Every member of a cleared slot is zero (NODATA, no bytes): two stores.
  std::memset(static_cast<void*>(&hint_), 0, sizeof hint_);
  owner_ = msg;
  position_ = p;
  next_ = value + size;
  workSize_ = 255;
  enumValue_ = 0;
  jformSize_ = 0;
  limit_ = nullptr;
  result_ = Result(kOk);
  return true;
}

namespace moxmsg_internal {
bool g_fastRead = true;
}

MoxErr MoxField::UnPackAt(MoxMsg* msg, unsigned char* position, unsigned char* limit) {
  if (!position) return Done(kBadArg);
  if (msg && limit && moxmsg_internal::g_fastRead &&
      (msg->kind_ == MOXMSG_KIND_NATIVE || msg->kind_ == MOXMSG_KIND_RYX_NATIVE) &&
      ReadCommon(msg, position, limit))
    return result_;
  const uint8_t keepNames = namesOnly_;
  const uint8_t keepLink = link_;
  const uint8_t keepRaw = rawText_;
  ReUse();
  namesOnly_ = keepNames;
  link_ = keepLink;
  rawText_ = keepRaw;
  position_ = next_ = position;
  owner_ = msg;

  if (msg) {
    const uint32_t kind = msg->kind_;
    if (kind != MOXMSG_KIND_NATIVE && kind != MOXMSG_KIND_RYX_NATIVE &&
        kind != MOXMSG_KIND_ANSIPAGE) {
      const MoxMsgKindSteps* steps = MoxMsgP::KindSteps(kind);
      if (steps && steps->decode) {
        unsigned char* next = position;
        int32_t code = steps->decode(msg, this, position, next);
        next_ = next;
        return Done(code);
      }
    }
  }
  limit_ = limit;
  auto fail = [&](int32_t code) {
    ReUse();
    namesOnly_ = keepNames;
    link_ = keepLink;
    rawText_ = keepRaw;
    return Done(code);
  };
  auto has = [&](const unsigned char* p, uint64_t n) { return !limit || Left(p, limit) >= n; };

  unsigned char* at = position;
  if (!msg) {
    if (!has(at, 5)) return fail(kBadArg);
    loneMagic_ = LoadU32(at);
    if (loneMagic_ != MOXMSG_LONE_MAGIC) return fail(kNotMox);
    version_ = at[4];
    if (version_ > 2) return fail(kVersion);
    at += 5;
  }
  if (!has(at, 1)) return fail(kBadArg);
  const uint32_t n = *at++;
  if (n) {
    // The name must lie inside and end with its NUL, so that it can be used
    // as a C string.
    if (!has(at, n) || at[n - 1] != 0) return fail(kBadArg);
    name_ = reinterpret_cast<const char*>(at);
    nameLength_ = n;
    at += n;
  }
  if (!has(at, 1)) return fail(kBadArg);
  const unsigned char d = *at;
  if (UnPackOneVal(at, value_)) return fail(kBadArg);
  if (static_cast<uint32_t>(value_.type) > 12) return fail(kBadArg);
  if (hint_.type != MOXMSG_NODATA && UnPackOneVal(at, hint_)) return fail(kBadArg);
  if (d & 0x20) {
    if (!has(at, 4)) return fail(kBadArg);
    fieldId_ = LoadU32(at);
    signedFieldId_ = static_cast<int32_t>(fieldId_);
    at += 4;
  }
  next_ = at;
  limit_ = nullptr;
  return Done(kOk);
}

MoxErr MoxField::UnPack(MoxMsg* msg, unsigned char* position) {
  if (msg && !msg->end_) return Done(kBadArg);
  return UnPackAt(msg, position, msg ? msg->end_ : nullptr);
}

MoxErr MoxField::UnPack(MoxMsg* msg, unsigned char* position, uint32_t length) {
  if (!position || (msg && !msg->end_)) return Done(kBadArg);
  unsigned char* limit = msg ? msg->end_ : position + length;
  if (msg && Left(position, msg->end_) > length) limit = position + length;
  return UnPackAt(msg, position, limit);
}
