// DIdo records read in place: fields named by a 32-bit hash of their name.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

using moxmsg_internal::Left;
using moxmsg_internal::LoadU32;

namespace {

constexpr uint32_t kRecordHeader = 24;
constexpr uint32_t kFieldHead = 16;
constexpr uint32_t kNameHead = kFieldHead + 4;  // version 1: the name length word

enum DIdoCode : uint32_t { kInt = 1, kReal = 3, kString = 4, kOpaque = 5, kStrings = 10 };

std::atomic<MoxMsg_dido_hash> g_hashFn{&MoxMsg::DIdoNameHash_V3};
// The hash of the name being looked up, computed once per walk by each
// thread (0: not yet), and the name it was computed for.
thread_local uint32_t t_hashed = 0;
thread_local const char* t_hashedName = nullptr;

// One field's head, name and data area; false when they do not lie inside
// the field or the field not inside the record.
struct DIdoField {
  uint32_t hash;
  uint32_t code;
  uint32_t length;
  const char* name;  // version 1 only
  uint32_t nameLength;
  unsigned char* data;
  unsigned char* dataEnd;
};

bool ParseDIdo(MoxMsg* msg, unsigned char* p, DIdoField& f) {
  if (!msg || !p || Left(p, msg->End()) < kFieldHead) return false;
  f.hash = LoadU32(p);
  f.code = LoadU32(p + 4);
  f.length = LoadU32(p + 8);
  if (f.length < kFieldHead || f.length > Left(p, msg->End())) return false;
  f.dataEnd = p + f.length;
  f.name = nullptr;
  f.nameLength = 0;
  f.data = p + kFieldHead;
  if (msg->Version() == 1) {
    if (f.length < kNameHead) return false;
    f.nameLength = p[kFieldHead + 3];
    if (f.nameLength > f.length - kNameHead) return false;
    if (f.nameLength) {
      f.name = reinterpret_cast<const char*>(p + kNameHead);
      if (!std::memchr(f.name, 0, f.nameLength)) return false;
    }
    f.data = p + kNameHead + f.nameLength;
  }
  return true;
}

// Bytes of the NUL-terminated text at p inside [p, end), with the NUL; 0 when
// there is no NUL.
uint32_t TextBytes(const unsigned char* p, const unsigned char* end) {
  const void* nul = p < end ? std::memchr(p, 0, static_cast<size_t>(end - p)) : nullptr;
  return nul ? static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - p) + 1 : 0;
}

bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DIdoNameCmpStep(MoxMsg* msg, unsigned char* p, const char* name, uint32_t length) {
  if (!p || Left(p, msg->End()) < kFieldHead) return 1;
  return MoxMsgP::DIdoNameCmp(p, name, length);
}

int32_t DIdoDecodeStep(MoxMsg* msg, MoxField* f, unsigned char* p, unsigned char*& next) {
  return MoxMsgP::DIdoFieldDecode(msg, f, p, next);
}

const MoxMsgKindSteps kDIdoSteps = {MoxMsgP::FirstDIdoField, MoxMsgP::NextDIdoField,
                                    DIdoNameCmpStep, DIdoDecodeStep, nullptr};

}  // namespace

MoxMsg_error MoxMsg::SetDIdoHashFunc(MoxMsg_dido_hash hash) {
  if (!hash) return MoxMsg_error(moxmsg::kBadArg);
  g_hashFn.store(hash);
  return MoxMsg_error(0);
}

uint32_t MoxMsg::DIdoNameHash_V3(const char* name) {
  uint32_t h = 0;
  unsigned s = 0;
  for (const char* c = name; c && *c; ++c) {
    int b = static_cast<signed char>(*c);
    if (!IsSpace(b)) {
      if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
      h ^= static_cast<uint32_t>(b) << s;
    }
    s = (s + 7) % 24;
  }
  return h;
}

uint32_t MoxMsg::DIdoNameHash_V4(const char* name) {
  uint32_t h = 0;
  unsigned s = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); c && *c; ++c) {
    h ^= static_cast<uint32_t>(*c) << s;
    s += 5;
    if (s > 23) s -= 23;
  }
  return h % 999961u;
}

unsigned char* MoxMsgP::FirstDIdoField(MoxMsg*, unsigned char* start) {
  t_hashed = 0;
  t_hashedName = nullptr;
  return start ? start + kRecordHeader : nullptr;
}

unsigned char* MoxMsgP::NextDIdoField(MoxMsg* msg, unsigned char* position) {
  DIdoField f;
  return ParseDIdo(msg, position, f) ? position + f.length : nullptr;
}

int MoxMsgP::DIdoNameCmp(unsigned char* position, const char* name, uint32_t) {
  if (!position || !name) return 1;
  if (t_hashed == 0 || t_hashedName != name) {
    t_hashed = g_hashFn.load()(name);
    t_hashedName = name;
  }
  return LoadU32(position) == t_hashed ? 0 : 1;
}

MoxMsg_error MoxMsgP::DIdoFieldDecode(MoxMsg* msg, MoxField* field, unsigned char* position,
                                      unsigned char*& next) {
  next = nullptr;
  DIdoField f;
  if (!ParseDIdo(msg, position, f)) return MoxMsg_error(moxmsg::kNoField);
  const uint64_t have = Left(f.data, f.dataEnd);
  MoxMsg_type type = MOXMSG_NODATA;
  uint32_t size = 0;
  unsigned char* raw = nullptr;
  uint32_t count = 0;
  switch (f.code) {
    case kInt:
      if (have < 4) return MoxMsg_error(moxmsg::kNoField);
      type = MOXMSG_INT, size = 4, raw = f.data;
      break;
    case kReal:
      if (have < 8) return MoxMsg_error(moxmsg::kNoField);
      type = MOXMSG_REAL, size = 8, raw = f.data;
      break;
    case kString:
      size = TextBytes(f.data, f.dataEnd);
      if (!size) return MoxMsg_error(moxmsg::kNoField);
      type = MOXMSG_STRING, raw = f.data;
      break;
    case kOpaque:
      if (have < 4 || LoadU32(f.data) > have - 4) return MoxMsg_error(moxmsg::kNoField);
      type = MOXMSG_OPAQUE, size = LoadU32(f.data), raw = f.data + 4;
      break;
    case kStrings: {
      if (have < 4) return MoxMsg_error(moxmsg::kNoField);
      count = LoadU32(f.data);
      // Every string must end inside the field (each takes a byte at least,
      // so the check ends after the field's bytes whatever the count says).
      const unsigned char* at = f.data + 4;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = TextBytes(at, f.dataEnd);
        if (!n) return MoxMsg_error(moxmsg::kNoField);
        at += n;
      }
      type = MOXMSG_MESSAGE;
      break;
    }
    default:
      break;
  }
  if (field) {
    if (f.name) {
      field->name_ = f.name;
      field->nameLength_ = f.nameLength;
    } else if (msg->Version() != 1) {
      // The hash as decimal text, kept in the cursor.
      char* text = reinterpret_cast<char*>(field->work_);
      const int n = std::snprintf(text, field->workSize_, "%u", f.hash);
      field->name_ = text;
      field->nameLength_ = static_cast<uint32_t>(n) + 1;
    }
    MoxMsg_oneval& v = field->value_;
    v.type = type;
    v.size = size;
    v.raw = raw;
    field->hint_.Clear();
    switch (type) {
      case MOXMSG_INT:
        Ordered_SetInt(reinterpret_cast<char*>(v.store.bytes), 4,
                       static_cast<int32_t>(LoadU32(raw)));
        break;
      case MOXMSG_REAL: {
        const uint64_t bits = mox_be::LoadU64(raw);
        std::memcpy(v.store.bytes, &bits, 8);
        break;
      }
      case MOXMSG_STRING:
      case MOXMSG_OPAQUE:
        v.store.ptr = raw;
        break;
      case MOXMSG_MESSAGE: {
        // The list is built in a buffer of its own, so it never becomes a
        // linked level (Activate) of the record: the cursor always owns it.
        MoxMsg* nested = field->TakeSpareMsg(false);
        if (!nested) return MoxMsg_error(moxmsg::kNoMemory);
        v.store.ptr = nested;
        v.owned = 1;
        const char* text = reinterpret_cast<const char*>(f.data + 4);
        for (uint32_t i = 0; i < count; ++i) {
          char name[16];
          std::snprintf(name, sizeof name, "%u", i);
          if (nested->Append(name, text).code != 0) return MoxMsg_error(moxmsg::kNoMemory);
          text += std::strlen(text) + 1;
        }
        v.size = nested->PackSize(field);
        break;
      }
      default:
        break;
    }
  }
  next = position + f.length;
  return MoxMsg_error(0);
}

namespace moxmsg_internal {
void RegisterDIdoReader() { MoxMsgP::SetKindSteps(MOXMSG_KIND_DIDO, &kDIdoSteps); }
}  // namespace moxmsg_internal
