// Pelkline images extracted as Pelkline text, and Pelkline and record images
// extracted as GForm records. Both write within a capacity: the bounded
// MsgData's buffer (which Pelkline text may grow), else 16000 bytes.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxGForm.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxCache_int.h"

using namespace moxcache;
using moxcache_int::GetWord;
using moxcache_int::SetWord;

namespace {

constexpr char FS = 0x1C, GS = 0x1D, RS = 0x1E, US = 0x1F;
constexpr uint32_t kDefaultLimit = 16000;

// A big-endian signed integer of 1, 2, 4 or 8 bytes (other sizes: 0).
long long SignedBE(const char* v, uint32_t n) {
  switch (n) {
    case 1: return static_cast<int8_t>(v[0]);
    case 2: return MoxMsg::GetI16(v);
    case 4: return MoxMsg::GetI32(v);
    case 8: return static_cast<long long>(MoxMsg::GetI64(v));
    default: return 0;
  }
}

double RealBE(const char* v, uint32_t n) {
  if (n == 4) return MoxMsg::GetF32(v);
  if (n == 8) return MoxMsg::GetF64(v);
  return 0;
}

// The bytes of a text slot kept as a GForm string: up to the first NUL
// when the slot ends with one, else the whole slot.
uint32_t SlotBytes(const char* v, uint32_t size) {
  if (size == 0) return 0;
  return v[size - 1] == 0 ? static_cast<uint32_t>(strnlen(v, size)) : size;
}

// The bytes of a text slot written as Pelkline text: as SlotBytes, but none
// when its first byte is NUL (the rule of the record cache generator too).
uint32_t SlotText(const char* v, uint32_t size) {
  return size == 0 || v[0] == 0 ? 0 : SlotBytes(v, size);
}

}  // namespace

// --- Pelkline text

// Room for need more bytes at p: the work buffer grows; without one the
// output stays within 16000 bytes from start.
MoxErr MoxCacheMsg::PelkOutputRoom(char*& p, char*& start, uint64_t need) {
  MoxCache* c = cache_;
  if (outBuf_ == nullptr) {
    if (uint64_t(p - start) + need <= kDefaultLimit) return result_;
    c->log_->PrintErr(2, 0,
                      "\nUnable to extract %s to buffer since the data\nwould exceed buffer "
                      "limit(%u).\n",
                      subject_, static_cast<unsigned>(kDefaultLimit));
    return Done(kOutputLimit);
  }
  const uint64_t used = uint64_t(p - outBuf_);
  if (used + need <= outSize_) return result_;
  const uint64_t padding = uint64_t(c->set_.pkbufPaddingSize > 0 ? c->set_.pkbufPaddingSize : 0);
  const uint64_t size = used + need + padding;
  if (size > UINT32_MAX) {
    c->log_->PrintErr(2, 0,
                      "\nUnable to extract %s to buffer since the data\nwould exceed buffer "
                      "limit(%u).\n",
                      subject_, static_cast<unsigned>(outSize_));
    return Done(kOutputLimit);
  }
  const uint64_t startOffset = uint64_t(start - outBuf_);
  char* grown = static_cast<char*>(std::realloc(outBuf_, size));
  if (grown == nullptr) {
    c->log_->PrintErr(2, 0, "\nUnable to reallocate memory and extract %s to buffer.\n",
                      subject_);
    // The caller keeps its own block.
    outBuf_ = nullptr;
    outSize_ = 0;
    return Done(kNoMemory);
  }
  outBuf_ = grown;
  outSize_ = static_cast<uint32_t>(size);
  p = grown + used;
  start = grown + startOffset;
  return result_;
}

MoxErr MoxCacheMsg::MsgDataPelk(char*& p, MoxCacheView* view, int32_t pelkType) {
  lastKind_ = 0;
  if (cache_ == nullptr || item_ == nullptr || p == nullptr) return Done(kBadArg);
  if (imageLength_ == 0) return Done(kNoData);
  if ((item_->kindRecord >> 30) != kKindPelk) return Done(kBadArg);
  Done(kOk);
  char* start = p;
  const int t = pelkType == 0 ? 318 : pelkType == 8 ? 340 : pelkType == 1 ? 316 : view ? 316 : 340;
  // FS, type, US, XX, GS, a symbol of at most 254 characters, US and one or
  // two numbers: well within 300 bytes.
  if (PelkOutputRoom(p, start, 300).code != kOk) return result_;
  p += std::sprintf(p, "%c%d%cXX%c", FS, t, US, GS);
  p += MoxCache::ConvertSymbol(subject_, p, 255);
  if (t == 316)
    p += std::sprintf(p, "%c%d", US, 0);
  else
    p += std::sprintf(p, "%c%d%c%d", US, int(item_->flistNumber), US, 0);
  const MoxErr r = MsgDataPelkFields(p, view, cache_->set_.pelkAsString != 0, start);
  if (r.code == kNoFields || r.code == kNoDeltas) {
    p = outBuf_ ? outBuf_ : start;
    return result_;
  }
  if (r.code != kOk) return result_;
  // The closing FS needs its own byte: the fields may end at the capacity.
  if (PelkOutputRoom(p, start, 1).code != kOk) return result_;
  *p++ = FS;
  lastKind_ = MOXMSG_KIND_PELK;
  return Done(kOk);
}

MoxErr MoxCacheMsg::MsgDataPelkStr(char*& p, MoxCacheView* view) {
  return MsgDataPelkFields(p, view, true, p);
}

MoxErr MoxCacheMsg::MsgDataPelkBin(char*& p, MoxCacheView* view) {
  return MsgDataPelkFields(p, view, false, p);
}

// outputStart is where the whole output began (its header included): the
// output stays within 16000 bytes from there when no work buffer is given.
MoxErr MoxCacheMsg::MsgDataPelkFields(char*& p, MoxCacheView* view, bool text,
                                      char* outputStart) {
  if (cache_ == nullptr || item_ == nullptr || p == nullptr) return Done(kBadArg);
  Done(kOk);
  char* start = outputStart;
  char* const fieldsStart = p;
  uint32_t written = 0, visited = 0, rejected = 0;
  char number[64];
  MoxCacheField f(this);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    ++visited;
    MoxCacheFid* fid = f.Fid();
    if (fid->pelkId == 0) continue;
    if (f.SkipField(view)) {
      ++rejected;
      continue;
    }
    const char* v = f.Value();
    const char* out = v;
    uint32_t length = 0;
    uint64_t room = fid->size;
    if (text || fid->type == MOXMSG_STRING) {
      length = SlotText(v, fid->size);
    } else if (fid->type == MOXMSG_INT || fid->type == MOXMSG_UINT) {
      const bool blank = fid->hintSize && static_cast<uint8_t>(v[fid->size]) == 127;
      length = static_cast<uint32_t>(
          blank ? std::snprintf(number, sizeof number, "+0")
                : std::snprintf(number, sizeof number, "%lld", SignedBE(v, fid->size)));
      out = number;
    } else if (fid->type == MOXMSG_REAL) {
      const unsigned char hint = fid->hintSize ? static_cast<unsigned char>(v[fid->size]) : 0;
      if (!MoxMsg::FormatPelkPrice(RealBE(v, fid->size), hint,
                                   reinterpret_cast<unsigned char*>(number), sizeof number))
        number[0] = 0;
      length = static_cast<uint32_t>(std::strlen(number));
      out = number;
    } else {
      length = fid->size;
    }
    if (!text) {
      const int bytes = MoxMsg::StrBytes(static_cast<MoxMsg_type>(fid->type), fid->size);
      if (bytes > 0) room = uint64_t(bytes);
    }
    if (room < length) room = length;
    // RS, an id of at most six characters and US: eight bytes, no NUL
    // written after them.
    char head[16];
    const int headLength = std::snprintf(head, sizeof head, "%c%d%c", RS, int(fid->pelkId), US);
    if (PelkOutputRoom(p, start, room + 8).code != kOk) return result_;
    std::memcpy(p, head, size_t(headLength));
    p += headLength;
    if (length) std::memcpy(p, out, length);
    p += length;
    ++written;
  }
  if (written) return Done(kOk);
  return RecordOutputEnd(p, fieldsStart, written, visited, rejected, view);
}

// --- GForm

MoxErr MoxCacheMsg::MsgDataGForm(char*& p, MoxCacheView* view) {
  if (cache_ == nullptr || item_ == nullptr) {
    lastKind_ = 0;
    return Done(kBadArg);
  }
  const uint32_t kind = item_->kindRecord >> 30;
  if (kind == kKindPelk) return MsgDataGFormFromPelk(p, view);
  if (kind == kKindRecord && rid_ != nullptr) return MsgDataGFormFromKForm(p, view);
  return result_;  // self-describing and page images have no GForm form
}

// Puts back the marks that a changes-only view cleared on the fields
// passed so far, and the output pointer to where the type word was: the
// caller extracts in another layout and sees the same changes.
void MoxCacheMsg::GFormUndo(char*& p, char* start, std::vector<char*>& marks) {
  MoxCache* c = cache_;
  if (c->set_.keepDeltaFids) {
    for (char* value : marks) {
      if (rid_ != nullptr && flistFirst_ != nullptr)
        value[-1] = static_cast<char>(value[-1] | 0x80);
      else
        SetWord(value - 4, GetWord(value - 4) | kDeltaBit);
    }
  }
  p = start;
  Done(kGFormFailed);
}

namespace {

// The room a GForm encoder gets after the type word at p.
int32_t GFormRoom(char* p, char* workBuffer, uint32_t workSize) {
  const uint64_t limit = workBuffer ? workSize : kDefaultLimit;
  const uint64_t used = workBuffer ? uint64_t(p - workBuffer) : 0;
  if (used + 4 >= limit) return 0;
  const uint64_t room = limit - used - 4;
  return room > INT32_MAX ? INT32_MAX : static_cast<int32_t>(room);
}

}  // namespace

// The type word at p and the room its encoder gets; false (code 18) when
// not even the record header would fit.
bool MoxCacheMsg::GFormStart(char* p, int32_t& room) {
  room = GFormRoom(p, outBuf_, outSize_);
  if (room < 3) {
    cache_->log_->PrintErr(2, 0,
                           "\nUnable to extract %s to buffer since the data\nwould exceed buffer "
                           "limit(%u).\n",
                           subject_, static_cast<unsigned>(outBuf_ ? outSize_ : kDefaultLimit));
    Done(kOutputLimit);
    return false;
  }
  MoxMsg::SetU32(p, MOXMSG_KIND_GFORM);
  return true;
}

// The record header completed; p after the last field written at w.
MoxErr MoxCacheMsg::GFormEnd(char*& p, char* w, GFormEncoder& encoder) {
  int32_t length = 0;
  unsigned char count = 0;
  encoder.GetRawForm(length, count);
  p = w;
  lastKind_ = MOXMSG_KIND_GFORM;
  return Done(kOk);
}

MoxErr MoxCacheMsg::MsgDataGFormFromPelk(char*& p, MoxCacheView* view) {
  lastKind_ = 0;
  if (cache_ == nullptr || item_ == nullptr || p == nullptr) return Done(kBadArg);
  if (imageLength_ == 0) return Done(kNoData);
  if ((item_->kindRecord >> 30) != kKindPelk) return Done(kBadArg);
  MoxCache* c = cache_;
  char* const start = p;
  int32_t room = 0;
  if (!GFormStart(p, room)) return result_;
  char* w = p + 4;
  GFormEncoder encoder(w, room);
  std::vector<char*> marks;
  MoxCacheField f(this);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    MoxCacheFid* fid = f.Fid();
    if (fid->pelkId == 0) continue;
    const bool marked = f.Changed() != 0;
    if (f.SkipField(view)) continue;
    const char* v = f.Value();
    const int32_t id = fid->pelkId;
    if (marked) marks.push_back(f.Value());
    int32_t added = -1;
    switch (fid->type) {
      case MOXMSG_STRING:
        added =
            encoder.Append(id, reinterpret_cast<const unsigned char*>(v), SlotBytes(v, fid->size));
        break;
      case MOXMSG_INT:
      case MOXMSG_UINT:
        if (fid->size == 8)
          added = encoder.Append(id, SignedBE(v, 8));
        else
          added = encoder.Append(id, static_cast<int32_t>(fid->size <= 4 ? SignedBE(v, fid->size) : 0));
        break;
      case MOXMSG_REAL:
        added = encoder.Append(id, RealBE(v, fid->size));
        break;
      default:
        added = encoder.Append(id, reinterpret_cast<const unsigned char*>(v), fid->size);
        break;
    }
    if (added < 0) {
      c->log_->Trace("BAD_MSG_DATA", "\nUnable to add GForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                     subject_, int(id), int(fid->type), int(fid->size));
      c->errorSeen_ = 1;
      GFormUndo(p, start, marks);
      return result_;
    }
    w += added;
  }
  return GFormEnd(p, w, encoder);
}

MoxErr MoxCacheMsg::MsgDataGFormFromKForm(char*& p, MoxCacheView* view) {
  if (!RecordOutputStart(p)) return result_;
  MoxCache* c = cache_;
  char* const start = p;
  int32_t room = 0;
  if (!GFormStart(p, room)) return result_;
  char* w = p + 4;
  GFormEncoder encoder(w, room);
  std::vector<char*> marks;
  uint32_t rejected = 0;
  MoxCacheField f(this);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    const bool marked = f.Changed() != 0;
    const MoxMsg_dict* entry = OutputEntry(f, view, rejected);
    if (entry == nullptr) continue;
    MoxCacheFid* fid = f.Fid();
    const int32_t id = fid->kformId;
    const char* v = f.Value();
    if (marked) marks.push_back(f.Value());
    uint32_t n = entry->size;
    if (uint64_t(n) > uint64_t(fid->size) + fid->hintSize) n = fid->size + fid->hintSize;
    int32_t added = -1;
    if (!entry->partial) {
      switch (entry->type) {
        case 1: case 7: case 9: case 18:
          added = encoder.Append(id, static_cast<int32_t>(n <= 4 ? SignedBE(v, n) : 0));
          break;
        case 3: {
          const uint32_t u = n == 1 ? uint8_t(v[0]) : n == 2 ? MoxMsg::GetU16(v) : n == 4 ? MoxMsg::GetU32(v) : 0;
          added = encoder.AppendBoolean(id, static_cast<char>(u != 0));
          break;
        }
        case 19: case 20: case 21: {
          const uint32_t u = n == 1 ? uint8_t(v[0]) : n == 2 ? MoxMsg::GetU16(v) : n == 4 ? MoxMsg::GetU32(v) : 0;
          added = u > INT32_MAX ? encoder.Append(id, static_cast<long long>(u))
                                : encoder.Append(id, static_cast<int32_t>(u));
          break;
        }
        case 8: case 10:
          added = encoder.Append(id, RealBE(v, n));
          break;
        case 14:
          added = encoder.AppendDoubleInteger(id, n >= 8 ? MoxMsg::GetF64(v) : 0.0);
          break;
        case 15:
          added = encoder.Append(id, n >= 8 ? MoxMsg::GetF64(v) : 0.0);
          break;
        case 2:
          added = encoder.Append(id, reinterpret_cast<const unsigned char*>(v),
                                 static_cast<uint32_t>(strnlen(v, n)));
          break;
        default:
          added = encoder.Append(id, reinterpret_cast<const unsigned char*>(v), n);
          break;
      }
    } else {
      c->log_->Trace("BAD_MSG_DATA:PARTIAL",
                     "\nPartial field %s (fid %d) can't be added to GForm of %s.\n",
                     entry->name ? entry->name : "", int(id), subject_);
    }
    if (added < 0) {
      c->log_->Trace("BAD_MSG_DATA", "\nUnable to add GForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                     subject_, int(id), int(entry->type), int(entry->size));
      c->errorSeen_ = 1;
      GFormUndo(p, start, marks);
      return result_;
    }
    if (added < 2)
      c->log_->Trace("BAD_MSG_DATA",
                     "\nThe actual byte size is %d\nfield %s:\n  Fname = %s Fid=%d, type=%d, "
                     "size=%d\n",
                     int(added), subject_, entry->name ? entry->name : "", int(id),
                     int(entry->type), int(entry->size));
    w += added;
  }
  return GFormEnd(p, w, encoder);
}
