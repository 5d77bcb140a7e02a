// Field lookup: name separators, Find by name and by position, Apply, Get by
// name, dotted path or positions (into a cursor or straight into a value).
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"
#include "msg/MoxMsgNest_int.h"

using namespace moxmsg;

namespace {

char g_separator = '.';

// Longest component of a path that is compared (longer ones are cut).
constexpr size_t kMaxComponent = 255;

}  // namespace

char MoxMsg::SetNameSeparator(char separator) {
  char old = g_separator;
  g_separator = separator;
  return old;
}

char MoxMsg::GetNameSeparator() { return g_separator; }

char MoxMsg::SetInstanceNameSeparator(char separator) {
  char old = separator_;
  separator_ = separator;
  separatorSet_ = 1;
  return old;
}

int MoxStrCmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (a == nullptr || b == nullptr) return 1;
  return std::strcmp(a, b) == 0 ? 0 : 1;
}

unsigned char* MoxMsg::Find(const char* name) {
  if (name == nullptr) return nullptr;
  if (!moxmsg_internal::ViewAdmits(view_, name)) return nullptr;
  size_t length = std::strlen(name) + 1;
  if (length > UINT32_MAX) return nullptr;
  for (unsigned char* p = First(); p != nullptr; p = Next(p))
    if (NameCmp(p, name, static_cast<uint32_t>(length)) == 0) return p;
  return nullptr;
}

unsigned char* MoxMsg::Find(uint32_t index) {
  unsigned char* p = First();
  for (uint32_t i = 0; p != nullptr && i < index; ++i) p = Next(p);
  if (p == nullptr || view_ == nullptr) return p;
  MoxField f;
  f.SetNamesOnly(true);
  if (f.UnPack(this, p).code != 0) return nullptr;
  return moxmsg_internal::ViewAdmits(view_, f.Name()) ? p : nullptr;
}

MoxErr MoxMsg::Apply(const char* name, int32_t (*fn)(MoxMsg*, MoxField*, void*),
                     const void* closure) {
  if (fn == nullptr) return Done(kBadArg);
  if (name != nullptr && !moxmsg_internal::ViewAdmits(view_, name)) return Done(kOk);
  uint32_t length = name ? static_cast<uint32_t>(std::strlen(name) + 1) : 0;
  MoxField f;
  f.SetNamesOnly(namesOnly_ != 0);
  for (unsigned char* p = First(); p != nullptr;) {
    // The callback may move the buffer (by appending, for example): go on
    // from the same offset in the buffer as it is afterwards.
    size_t offset = static_cast<size_t>(p - start_);
    if (name == nullptr || NameCmp(p, name, length) == 0) {
      MoxErr r = f.UnPack(this, p);
      if (r.code != 0) return Done(r);
      if (moxmsg_internal::ViewAdmits(view_, f.Name()) &&
          fn(this, &f, const_cast<void*>(closure)) != 0)
        return Done(kApplyStopped);
    }
    if (start_ == nullptr) break;
    p = Next(start_ + offset);
  }
  return Done(kOk);
}

MoxErr MoxMsg::Get(const char* name, MoxField& field) {
  if (name == nullptr) return Done(kBadArg);
  field.ReUse();
  return GetChild(name, field, 0);
}

MoxErr MoxMsg::Get(uint32_t* indexes, uint32_t count, MoxField& field) {
  if (indexes == nullptr || count == 0) return Done(kBadArg);
  field.ReUse();
  return GetChild(indexes, count, 0, field, 0);
}

// The field at p of the last level goes to the caller's cursor. A field read
// below this message without linking is detached from its level, which does
// not outlive the lookup.
MoxErr MoxMsg::ReadLastStep(MoxMsg* level, unsigned char* p, MoxField& field, uint32_t link) {
  MoxErr r = field.UnPack(level, p);
  if (level != this && !link) {
    field.owner_ = nullptr;
    field.next_ = nullptr;
  }
  return Done(r);
}

// Opens the nested message held by the field at p through the given cursor;
// null with the reason in result when the field cannot be read or holds none.
MoxMsg* MoxMsg::StepInto(MoxMsg* level, unsigned char* p, MoxField& step, uint32_t link,
                         MoxErr& result) {
  step.SetLink(link != 0);
  result = step.UnPack(level, p);
  if (result.code != 0) return nullptr;
  MoxMsg* nested = step.Message();
  if (nested == nullptr) {
    result = moxmsg::Result(kNotFound);
    return nullptr;
  }
  // A nested list that a reader built in a buffer of its own (not inside the
  // level's bytes) dies with the temporary cursor: a path through it would
  // hand out freed bytes, so it is no level of a path.
  if (nested->Start() != nullptr &&
      (nested->Start() < level->Start() || nested->End() > level->End())) {
    result = moxmsg::Result(kNotFound);
    return nullptr;
  }
  return nested;
}

// Path resolution walks down level by level without recursion. Without
// linking, each intermediate level is a nested message object owned by a
// temporary cursor: two cursors take turns, so the level being searched
// stays alive while the next one is opened. The caller's cursor then
// describes a field of an object that is gone when the lookup returns, so
// it is detached from it (a following Next() answers 11).
MoxErr MoxMsg::GetChild(const char* name, MoxField& field, uint32_t link) {
  field.SetLink(link != 0);
  if (name == nullptr) return Done(kBadArg);
  MoxField hold[2];
  int turn = 0;
  MoxMsg* level = this;
  const char* rest = name;
  char component[kMaxComponent + 1];
  for (uint32_t depth = 0;; ++depth) {
    if (depth >= moxmsg_nest::kMaxDepth) return Done(kBadArg);
    char sep = level->separatorSet_ ? level->separator_ : g_separator;
    const char* cut = sep != '\0' ? std::strchr(rest, sep) : nullptr;
    const char* lookFor = rest;
    if (cut != nullptr) {
      size_t n = static_cast<size_t>(cut - rest);
      if (n > kMaxComponent) n = kMaxComponent;
      std::memcpy(component, rest, n);
      component[n] = '\0';
      lookFor = component;
    }
    unsigned char* p = level->Find(lookFor);
    if (p == nullptr) return Done(kNotFound);
    if (cut == nullptr) {
      return ReadLastStep(level, p, field, link);
    }
    MoxErr r;
    MoxMsg* nested = StepInto(level, p, hold[turn], link, r);
    turn ^= 1;
    if (nested == nullptr) return Done(r);
    // The rest of the path is split the way this message splits it.
    nested->separator_ = level->separator_;
    nested->separatorSet_ = level->separatorSet_;
    level = nested;
    rest = cut + 1;
  }
}

MoxErr MoxMsg::GetChild(uint32_t* indexes, uint32_t count, uint32_t depth, MoxField& field,
                        uint32_t link) {
  field.SetLink(link != 0);
  if (indexes == nullptr || count == 0 || depth >= count) return Done(kBadArg);
  if (count - depth > moxmsg_nest::kMaxDepth) return Done(kBadArg);
  MoxField hold[2];
  int turn = 0;
  MoxMsg* level = this;
  for (;; ++depth) {
    unsigned char* p = level->Find(indexes[depth]);
    if (p == nullptr) return Done(kNotFound);
    if (depth >= count - 1) {
      return ReadLastStep(level, p, field, link);
    }
    MoxErr r;
    MoxMsg* nested = StepInto(level, p, hold[turn], link, r);
    turn ^= 1;
    if (nested == nullptr) return Done(r);
    level = nested;
  }
}

// ---------------------------------------------------------------------------
// Lookup straight into a value

#define MOXMSG_GET_VALUE(T)                                              \
  MoxErr MoxMsg::Get(const char* name, T& v) {                           \
    MoxField f;                                                          \
    MoxErr r = Get(name, f);                                             \
    if (r.code != 0) return r;                                           \
    return Done(f.Convert(v));                                           \
  }
MOXMSG_GET_VALUE(signed char)
MOXMSG_GET_VALUE(unsigned char)
MOXMSG_GET_VALUE(short)
MOXMSG_GET_VALUE(unsigned short)
MOXMSG_GET_VALUE(int32_t)
MOXMSG_GET_VALUE(uint32_t)
MOXMSG_GET_VALUE(long long)
MOXMSG_GET_VALUE(unsigned long long)
MOXMSG_GET_VALUE(float)
MOXMSG_GET_VALUE(double)
#undef MOXMSG_GET_VALUE

MoxErr MoxMsg::Get(const char* name, char* buffer, uint32_t size) {
  MoxField f;
  MoxErr r = Get(name, f);
  if (r.code != 0) return r;
  return Done(f.Convert(buffer, size));
}

MoxErr MoxMsg::Get(const char* name, MoxMsg_type, unsigned char& v) {
  MoxField f;
  MoxErr r = Get(name, f);
  if (r.code != 0) return r;
  return Done(f.Convert(MOXMSG_BOOLEAN, 1, &v));
}

MoxErr MoxMsg::Get(const char* name, MoxMsg_type type, uint32_t size, void* out) {
  MoxField f;
  MoxErr r = Get(name, f);
  if (r.code != 0) return r;
  return Done(f.Convert(type, size, out));
}

// The text of a STRING field. A value that ends with a NUL inside its size
// is handed out where it lies in the buffer. One without (a string made with
// an explicit size, or received so) is copied, NUL-terminated, into the
// message's work buffer, so the text never runs past the value; that copy
// lasts until the message's work buffer is next used (Packed(), a format
// reader or another such Get).
MoxErr MoxMsg::Get(const char* name, char*& text) {
  MoxField f;
  MoxErr r = Get(name, f);
  if (r.code != 0) return r;
  if (f.Type() != MOXMSG_STRING) return Done(kNotFound);
  const unsigned char* value = static_cast<const unsigned char*>(f.Value());
  uint32_t size = f.Size();
  if (value == nullptr || size == UINT32_MAX) return Done(kBadArg);
  bool inBuffer = start_ != nullptr && value >= start_ && value < end_;
  bool inWork = work_ != nullptr && value >= work_ && value < work_ + workSize_;
  if ((inBuffer || inWork) && size > 0 && std::memchr(value, 0, size) != nullptr) {
    text = const_cast<char*>(reinterpret_cast<const char*>(value));
    return Done(r);
  }
  size_t workOffset = inWork ? static_cast<size_t>(value - work_) : 0;
  MoxMsgP::WorkBuffMemory(this, size + 1);
  if (work_ == nullptr || workSize_ < size + 1) return Done(kNoMemory);
  if (inWork) value = work_ + workOffset;
  std::memmove(work_, value, size);
  work_[size] = '\0';
  text = reinterpret_cast<char*>(work_);
  return Done(r);
}
