// The room-making step and appending fields.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "mox/MoxBytes.h"
#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using namespace moxmsg;
using moxmsg_internal::LoadU32;
using moxmsg_internal::StoreU32;

MoxErr MoxMsg::Adjust(unsigned char* at, int64_t delta) {
  if (mode_ == MOXMSG_STATIC) return Done(kStatic);

  // An activated nested level: the top level does the moving and growing,
  // then every enclosing level's size word follows (MoxMsgNest.cpp).
  if (outer_) return MoxMsgP::AdjustLevels(this, at, delta);

  const int64_t used = end_ - start_;
  if (start_ && (!at || at < start_ || at > end_)) return Done(kBadArg);
  if (!start_ && delta < 0) return Done(kBadArg);
  if (delta == 0) return Done(kOk);
  if (delta < 0) {
    if (at - start_ < -delta) return Done(kBadArg);
    std::memmove(at + delta, at, static_cast<size_t>(end_ - at));
    end_ += delta;
  } else if (start_ && MoxMsgP::RoomLeft(this) >= delta) {
    // The room is computed signed: a received message uses 9 bytes more
    // than its capacity and must never be written past its buffer.
    if (at != end_) std::memmove(at + delta, at, static_cast<size_t>(end_ - at));
    end_ += delta;
  } else {
    if (mode_ == MOXMSG_FIXED) return Done(kFixed);
    if (!start_) {
      const uint64_t cap = delta < 2048 ? 2048 : static_cast<uint64_t>(delta);
      if (cap > 0xFFFFFFFFu) return Done(kNoMemory);
      unsigned char* b = static_cast<unsigned char*>(std::malloc(cap));
      if (!b) return Done(kNoMemory);
      start_ = b;
      capacity_ = static_cast<uint32_t>(cap);
      header_ = 0;
      end_ = start_ + delta;
    } else {
      // The new buffer holds at least what is used now plus the growth.
      const uint64_t base = static_cast<uint64_t>(used) > capacity_ ? used : capacity_;
      const uint64_t cap = base + (delta < 1024 ? 1024 : static_cast<uint64_t>(delta));
      if (cap > 0xFFFFFFFFu) return Done(kNoMemory);
      const size_t before = static_cast<size_t>(at - start_);
      const size_t after = static_cast<size_t>(end_ - at);
      if (start_ == callerBuf_) {
        unsigned char* b = static_cast<unsigned char*>(std::malloc(cap));
        if (!b) return Done(kNoMemory);
        std::memcpy(b, start_, before);
        std::memcpy(b + before + delta, at, after);
        start_ = b;
      } else {
        unsigned char* b = static_cast<unsigned char*>(std::realloc(start_, cap));
        if (!b) return Done(kNoMemory);
        std::memmove(b + before + delta, b + before, after);
        start_ = b;
      }
      capacity_ = static_cast<uint32_t>(cap);
      end_ = start_ + used + delta;
    }
  }
  if (header_) StoreU32(start_ + 5, static_cast<uint32_t>(end_ - start_ - MOXMSG_HEADER_SIZE));
  return Done(kOk);
}

MoxErr MoxMsg::Append(MoxField* field) {
  if (!field) return Done(kBadArg);
  if (field->result_.code != 0) return Done(field->result_);
  if (capture_) {
    if (MoxMsgCaptureFn fn = MoxMsgP::Capture()) return Done(fn(this, "APPEND", field));
  }
  MoxMsg* keptOwner = field->owner_;
  unsigned char* keptPos = field->position_;
  unsigned char* keptNext = field->next_;

  const uint32_t n = field->PackSize(this);
  const int64_t offset = end_ - start_;
  // When the buffer may move (growth, or an activated level, where the top
  // level shifts the bytes behind the level), the field's value may point
  // into this very buffer (a field read from this message): pack it aside
  // first, then make the room and copy it in.
  if (outer_ || MoxMsgP::RoomLeft(this) < static_cast<int64_t>(n)) {
    unsigned char small[512];
    unsigned char* staged = n <= sizeof small ? small : static_cast<unsigned char*>(std::malloc(n));
    if (!staged) return Done(kNoMemory);
    MoxErr w = field->Pack(this, staged);
    MoxErr r = w.code == 0 ? Adjust(end_, n) : w;
    if (r.code == 0) std::memcpy(start_ + offset, staged, n);
    if (staged != small) std::free(staged);
    if (r.code == 0) {
      if (field->version_ > version_)
        version_ = field->version_;
      else if (field->CarriesId())
        version_ = 2;
      if (header_) start_[4] = version_;
    }
    if (keptOwner || r.code != 0) {
      field->owner_ = keptOwner;
      field->position_ = keptPos;
      field->next_ = keptNext;
    } else {
      field->position_ = start_ + offset;
      field->next_ = start_ + offset + n;
    }
    return Done(r);
  }
  MoxErr r = Adjust(end_, n);
  if (r.code != 0) return r;

  const uint8_t oldVersion = version_;
  if (field->version_ > version_)
    version_ = field->version_;
  else if (field->CarriesId())
    version_ = 2;
  if (header_) start_[4] = version_;

  MoxErr w = field->Pack(this, start_ + offset);
  if (w.code != 0) {
    // Give the room back: a refused field leaves the message as it was.
    Adjust(start_ + offset + n, -static_cast<int64_t>(n));
    version_ = oldVersion;
    if (header_) start_[4] = version_;
    if (keptOwner) {
      field->owner_ = keptOwner;
      field->position_ = keptPos;
      field->next_ = keptNext;
    }
    return Done(w);
  }
  if (keptOwner) {
    field->owner_ = keptOwner;
    field->position_ = keptPos;
    field->next_ = keptNext;
  }
  return Done(kOk);
}

namespace {

// Length byte of a name as a field stores it: the name and its NUL, a longer
// name cut to its first 254 characters; 0 without a name.
inline uint32_t NameBytes(const char* name) {
  if (!name) return 0;
  const size_t n = std::strlen(name) + 1;
  return n > 255 ? 255 : static_cast<uint32_t>(n);
}

// Writes the name length, the name and its NUL; returns where the descriptor goes.
inline unsigned char* PutName(unsigned char* at, const char* name, uint32_t nameBytes) {
  *at++ = static_cast<unsigned char>(nameBytes);
  if (nameBytes) {
    std::memcpy(at, name, nameBytes - 1);
    at[nameBytes - 1] = 0;
    at += nameBytes;
  }
  return at;
}

// Name, descriptor and 1-byte size of a plain field (no hint, no id);
// returns where the value goes.
inline unsigned char* PutHead(unsigned char* at, const char* name, uint32_t nameBytes,
                              MoxMsg_type type, uint32_t size) {
  at = PutName(at, name, nameBytes);
  *at++ = static_cast<unsigned char>(type);
  *at++ = static_cast<unsigned char>(size);
  return at;
}

template <typename T>
inline uint64_t Bits(T v) {
  if constexpr (sizeof(T) == 4 && std::is_floating_point<T>::value) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  } else if constexpr (std::is_floating_point<T>::value) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  } else {
    return static_cast<uint64_t>(v);
  }
}

// A scalar goes straight into the buffer when the room is there; the same
// bytes as the cursor path would write.
template <typename T>
MoxErr AppendScalar(MoxMsg* msg, const char* name, MoxMsg_type type, T v) {
  const uint32_t nameBytes = NameBytes(name);
  if (unsigned char* at = MoxMsgP::DirectRoom(msg, 1 + nameBytes + 2 + sizeof(T))) {
    at = PutHead(at, name, nameBytes, type, sizeof(T));
    mox_be::Store(at, sizeof(T), Bits(v));
    return moxmsg::Result(kOk);
  }
  MoxField f(name, type, sizeof(T), &v);
  return msg->Append(&f);
}

}  // namespace

MoxErr MoxMsg::Append(const char* name, signed char v) { return AppendScalar(this, name, MOXMSG_INT, v); }
MoxErr MoxMsg::Append(const char* name, unsigned char v) { return AppendScalar(this, name, MOXMSG_UINT, v); }
MoxErr MoxMsg::Append(const char* name, short v) { return AppendScalar(this, name, MOXMSG_INT, v); }
MoxErr MoxMsg::Append(const char* name, unsigned short v) { return AppendScalar(this, name, MOXMSG_UINT, v); }
MoxErr MoxMsg::Append(const char* name, int32_t v) { return AppendScalar(this, name, MOXMSG_INT, v); }
MoxErr MoxMsg::Append(const char* name, uint32_t v) { return AppendScalar(this, name, MOXMSG_UINT, v); }
MoxErr MoxMsg::Append(const char* name, long long v) { return AppendScalar(this, name, MOXMSG_INT, v); }
MoxErr MoxMsg::Append(const char* name, unsigned long long v) { return AppendScalar(this, name, MOXMSG_UINT, v); }
MoxErr MoxMsg::Append(const char* name, float v) { return AppendScalar(this, name, MOXMSG_REAL, v); }
MoxErr MoxMsg::Append(const char* name, double v) { return AppendScalar(this, name, MOXMSG_REAL, v); }

MoxErr MoxMsg::Append(const char* name, const char* text) {
  if (text) {
    const size_t size = std::strlen(text) + 1;
    const uint32_t nameBytes = NameBytes(name);
    if (size <= 255) {
      if (unsigned char* at = MoxMsgP::DirectRoom(this, uint32_t(1 + nameBytes + 2 + size))) {
        at = PutHead(at, name, nameBytes, MOXMSG_STRING, uint32_t(size));
        std::memcpy(at, text, size);
        return result_;
      }
    }
  }
  MoxField f(name, MOXMSG_STRING, 0, text);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, MoxMsg* msg) {
  if (msg && msg != this && msg->kind_ == MOXMSG_KIND_NATIVE) {
    // The nested message's fields follow a 4-byte size, as Pack writes them.
    const uint32_t used = static_cast<uint32_t>(msg->end_ - msg->start_);
    const unsigned char* fields = msg->header_ ? msg->start_ + MOXMSG_HEADER_SIZE : msg->start_;
    const uint32_t size = msg->header_ ? (used > MOXMSG_HEADER_SIZE ? used - MOXMSG_HEADER_SIZE : 0) : used;
    const uint32_t nameBytes = NameBytes(name);
    const uint64_t n = uint64_t(1) + nameBytes + 5 + size;
    unsigned char* at = n <= 0xFFFFFFFFu ? MoxMsgP::DirectRoom(this, static_cast<uint32_t>(n)) : nullptr;
    if (at) {
      at = PutName(at, name, nameBytes);
      *at++ = 0x80 | MOXMSG_MESSAGE;
      mox_be::StoreU32(at, size);
      if (size) std::memcpy(at + 4, fields, size);
      if (msg->version_ > version_) {
        version_ = msg->version_;
        if (header_) start_[4] = version_;
      }
      return result_;
    }
  }
  if (!msg) {
    MoxMsg empty(nullptr, 0, MOXMSG_GROWABLE);
    MoxField f(name, MOXMSG_MESSAGE, 0, &empty);
    return Append(&f);
  }
  MoxField f(name, MOXMSG_MESSAGE, 0, msg);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, MoxMsg_type, unsigned char v) {
  MoxField f(name, MOXMSG_BOOLEAN, 1, &v);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, const void* data, uint32_t size, uint32_t offset) {
  MoxField f(name, MOXMSG_PARTIAL, size, data, MOXMSG_UINT, offset, nullptr);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, const void* data, uint32_t count, MoxMsg_type elementType,
                      uint32_t elementSize) {
  uint32_t size;
  if (!moxmsg_internal::ArrayBytes(count, elementSize, &size)) return Done(kBadArg);
  MoxField f(name, MOXMSG_ARRAY, size, data, elementType, elementSize, nullptr);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, MoxMsg_type type, uint32_t size, const void* value) {
  MoxField f(name, type, size, value);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, MoxMsg_type type, uint32_t size, const void* value,
                      MoxMsg_type hintType, uint32_t hintSize, const void* hintValue) {
  MoxField f(name, type, size, value, hintType, hintSize, hintValue);
  return Append(&f);
}
