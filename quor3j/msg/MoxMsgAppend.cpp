// The room-making step and appending fields.
#include <cstdlib>
#include <cstring>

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
template <typename T>
MoxErr AppendScalar(MoxMsg* msg, const char* name, MoxMsg_type type, T v) {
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
  MoxField f(name, MOXMSG_STRING, 0, text);
  return Append(&f);
}

MoxErr MoxMsg::Append(const char* name, MoxMsg* msg) {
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
