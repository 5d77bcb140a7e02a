// The kind dispatch of the field walk (first field, next field, name compare)
// and the native steps.
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using moxmsg_internal::Left;
using moxmsg_internal::LoadU32;

namespace {

bool NativeLike(uint32_t kind) {
  return kind == MOXMSG_KIND_NATIVE || kind == MOXMSG_KIND_RYX_NATIVE;
}

}  // namespace

unsigned char* MoxMsg::First() {
  if (!start_) return nullptr;
  unsigned char* p = nullptr;
  if (kind_ == MOXMSG_KIND_NATIVE || kind_ == MOXMSG_KIND_ANSIPAGE) {
    p = MoxMsgP::FieldsStart(this);
  } else if (const MoxMsgKindSteps* steps = MoxMsgP::KindSteps(kind_)) {
    p = steps->first ? steps->first(this, start_) : MoxMsgP::FieldsStart(this);
  }
  return (p && p >= start_ && p < end_) ? p : nullptr;
}

unsigned char* MoxMsg::Next(unsigned char* position) {
  if (!position || !start_ || position < start_ || position >= end_) return nullptr;
  unsigned char* q = nullptr;
  if (NativeLike(kind_)) {
    q = MoxMsgP::NextMoxField(this, position);
  } else if (kind_ == MOXMSG_KIND_ANSIPAGE) {
    q = nullptr;  // page text has no further fields
  } else if (const MoxMsgKindSteps* steps = MoxMsgP::KindSteps(kind_)) {
    q = steps->next ? steps->next(this, position) : MoxMsgP::NextMoxField(this, position);
  }
  // A step that does not move forward ends the walk instead of looping.
  return (q && q > position && q < end_) ? q : nullptr;
}

int MoxMsg::NameCmp(unsigned char* position, const char* name, uint32_t length) {
  if (NativeLike(kind_)) return MoxMsgP::NativeNameCmp(this, position, name, length);
  if (kind_ == MOXMSG_KIND_ANSIPAGE) return -1;
  if (const MoxMsgKindSteps* steps = MoxMsgP::KindSteps(kind_))
    return steps->nameCmp ? steps->nameCmp(this, position, name, length)
                          : MoxMsgP::NativeNameCmp(this, position, name, length);
  return -1;
}

// The field's name length byte must equal length (the name's length plus
// one); then the names must match up to the field name's NUL.  Nothing past
// the message's end is read.
int MoxMsgP::NativeNameCmp(MoxMsg* msg, unsigned char* p, const char* name, uint32_t length) {
  if (!p || p < msg->start_ || p >= msg->end_) return -1;
  const uint32_t n = p[0];
  if (n != length) return -1;
  if (n == 0) return name == nullptr || name[0] == 0 ? 0 : 1;
  if (!name || Left(p + 1, msg->end_) < n) return -1;
  return std::memcmp(p + 1, name, n) == 0 ? 0 : 1;
}

// Position of the field after the native field at p, or null when the field
// does not lie wholly inside the message.  Every part is checked against the
// end before it is read.
unsigned char* MoxMsgP::NextMoxField(MoxMsg* msg, unsigned char* p) {
  unsigned char* const end = msg->end_;
  if (!p || p >= end) return nullptr;
  const uint32_t n = p[0];
  unsigned char* at = p + 1;
  if (Left(at, end) < uint64_t(n) + 1) return nullptr;  // name and descriptor
  at += n;
  const unsigned char d = *at++;
  uint32_t size;
  if (d & 0x80) {
    if (Left(at, end) < 4) return nullptr;
    size = LoadU32(at);
    at += 4;
  } else {
    if (Left(at, end) < 1) return nullptr;
    size = *at++;
  }
  if (Left(at, end) < size) return nullptr;
  at += size;
  if (d & 0x40) {
    if (Left(at, end) < 1) return nullptr;
    const unsigned char h = *at++;
    uint32_t hs;
    if (h & 0x80) {
      if (Left(at, end) < 4) return nullptr;
      hs = LoadU32(at);
      at += 4;
    } else {
      if (Left(at, end) < 1) return nullptr;
      hs = *at++;
    }
    const uint32_t type = d & 0x1F;
    if (type != MOXMSG_ARRAY && type != MOXMSG_PARTIAL) {
      if (Left(at, end) < hs) return nullptr;
      at += hs;
    }
  }
  if (d & 0x20) {
    if (Left(at, end) < 4) return nullptr;
    at += 4;
  }
  return at;
}
