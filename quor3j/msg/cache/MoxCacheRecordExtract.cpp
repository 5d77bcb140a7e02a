// Record images extracted as KForm and JForm buffers. Both write within a
// capacity: the bounded MsgData's, else 16000 bytes; an extraction that
// would pass it writes no header and answers code 18.
#include <cstring>

#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

using namespace moxcache;

namespace {

constexpr uint32_t kDefaultLimit = 16000;

// A big-endian integer of 1, 2 or 4 bytes (other sizes: 0).
int64_t Signed(const char* v, uint32_t n) {
  switch (n) {
    case 1: return static_cast<int8_t>(v[0]);
    case 2: return MoxMsg::GetI16(v);
    case 4: return MoxMsg::GetI32(v);
    default: return 0;
  }
}
uint64_t Unsigned(const char* v, uint32_t n) {
  switch (n) {
    case 1: return static_cast<uint8_t>(v[0]);
    case 2: return MoxMsg::GetU16(v);
    case 4: return MoxMsg::GetU32(v);
    default: return 0;
  }
}
double Real(const char* v, uint32_t n) {
  if (n == 4) return MoxMsg::GetF32(v);
  if (n == 8) return MoxMsg::GetF64(v);
  return 0;
}

// Bytes of a record field in KForm output and JForm output, or 0 when the
// field cannot be extracted (a price entry below its 9 bytes, or an entry
// larger than the slot).
uint32_t OutputBytes(const MoxMsg_dict* e, const MoxCacheFid* fid) {
  uint32_t n = e->size;
  if (!e->partial && e->type == 15) {
    if (n < 9) return 0;
    n = 9;
  }
  if (n == 0 || uint64_t(n) > uint64_t(fid->size) + fid->hintSize) return 0;
  return n;
}

}  // namespace

bool MoxCacheMsg::RecordOutputStart(char* p) {
  lastKind_ = 0;
  if (cache_ == nullptr || item_ == nullptr || p == nullptr) return Done(kBadArg), false;
  if (imageLength_ == 0) return Done(kNoData), false;
  if (rid_ == nullptr || (item_->kindRecord >> 30) != kKindRecord) return Done(kBadArg), false;
  cache_->RefreshDataTable();
  return true;
}

// The KForm dictionary entry of a record field that the output takes, or
// null; a field the view rejects is counted.
const MoxMsg_dict* MoxCacheMsg::OutputEntry(MoxCacheField& f, MoxCacheView* view,
                                            uint32_t& rejected) {
  const MoxMsg_dict* entry = cache_->DataEntry(f.Fid()->kformId);
  if (entry == nullptr) return nullptr;
  if (f.SkipField(view)) {
    ++rejected;
    return nullptr;
  }
  return entry;
}

uint32_t MoxCacheMsg::ExtractLimit() const { return outBuf_ ? outSize_ : kDefaultLimit; }

// Nothing was written: 14 when a limiting view rejected every field it
// saw, the previous code in the other case with such a view, else 6.
MoxErr MoxCacheMsg::RecordOutputEnd(char*& p, char* start, uint32_t written, uint32_t visited,
                                    uint32_t rejected, MoxCacheView* view) {
  if (written) return result_;
  p = start;
  const bool limiting = view && (view->deltas || (view->count > 0 && !view->allValues));
  if (limiting) {
    if (visited == rejected) return Done(kNoDeltas);
    return result_;
  }
  return Done(kNoFields);
}

MoxErr MoxCacheMsg::MsgDataKForm(char*& p, MoxCacheView* view) {
  if (!RecordOutputStart(p)) return result_;
  MoxCache* c = cache_;
  char* const s = p;
  const uint64_t limit = ExtractLimit();
  char* w = s + 8;
  uint32_t written = 0, visited = 0, rejected = 0;
  MoxCacheField f(this);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    ++visited;
    const MoxMsg_dict* entry = OutputEntry(f, view, rejected);
    if (entry == nullptr) continue;
    const uint32_t id = f.Fid()->kformId;
    const uint32_t n = OutputBytes(entry, f.Fid());
    if (n == 0) {
      c->log_->Trace("BAD_MSG_DATA",
                     "\nUnable to add KForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                     subject_, int(id), int(entry->type), int(entry->size));
      continue;
    }
    // The field, its pad byte and the end mark must all fit.
    const uint64_t need = 2 + (entry->partial ? 4 : 0) + uint64_t(n) + (n & 1) + 2;
    if (uint64_t(w - s) + need > limit) {
      c->log_->PrintErr(2, 0,
                        "\nUnable to extract %s to buffer since the data\nwould exceed buffer "
                        "limit(%u).\n",
                        subject_, static_cast<unsigned>(limit));
      return Done(kOutputLimit);
    }
    MoxMsg::SetU16(w, static_cast<uint16_t>(0xC000u | id));
    w += 2;
    if (entry->partial) {
      MoxMsg::SetU16(w, 0);
      MoxMsg::SetU16(w + 2, static_cast<uint16_t>(n));
      w += 4;
    }
    std::memcpy(w, f.Value(), n);
    w += n;
    if ((w - s) & 1) *w++ = 0;  // the pad byte, at an even offset from the start
    ++written;
  }
  if (written == 0) return RecordOutputEnd(p, s, written, visited, rejected, view);
  MoxMsg::SetU16(w, 0);
  w += 2;
  MoxMsg::SetU32(s, MOXMSG_KIND_KFORM);
  MoxMsg::SetU32(s + 4, static_cast<uint32_t>(w - s - 8));
  p = w;
  lastKind_ = MOXMSG_KIND_KFORM;
  return Done(kOk);
}

MoxErr MoxCacheMsg::MsgDataJForm(char*& p, MoxCacheView* view) {
  if (!RecordOutputStart(p)) return result_;
  MoxCache* c = cache_;
  const MoxDataDict* dict = c->DataDictionary();
  char* const s = p;
  const uint64_t limit = ExtractLimit();
  char* w = s;
  // What the magic overwrites, put back when the output does not fit.
  const char before[2] = {s[0], s[1]};
  uint32_t written = 0, visited = 0, rejected = 0;
  MoxCacheField f(this);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    ++visited;
    const MoxMsg_dict* entry = OutputEntry(f, view, rejected);
    if (entry == nullptr) continue;
    const uint32_t id = f.Fid()->kformId;
    const uint32_t n = OutputBytes(entry, f.Fid());
    const int32_t fid = static_cast<int32_t>(id);
    // The most a builder writes for the field, and the magic before the first.
    uint64_t need = entry->partial ? uint64_t(n) + 8 : (n + 4 > 12 ? uint64_t(n) + 4 : 12);
    if (w == s) need += 2;
    if (n != 0 && uint64_t(w - s) + need > limit) {
      c->log_->PrintErr(2, 0,
                        "\nUnable to extract %s to buffer since the data\nwould exceed buffer "
                        "limit(%u).\n",
                        subject_, static_cast<unsigned>(limit));
      if (w != s) std::memcpy(s, before, 2);
      p = s;
      return Done(kOutputLimit);
    }
    int32_t r = -1;
    if (n != 0) {
      if (w == s) w += dict->JFormAddMagic(w);
      const char* v = f.Value();
      if (entry->partial) {
        r = dict->JFormAddPartial(w, fid, 0, static_cast<int32_t>(n), v);
      } else {
        switch (entry->type) {
          case 1: case 7: case 9: case 18:
            r = dict->JFormAddI32(w, fid, static_cast<int32_t>(Signed(v, n)));
            break;
          case 3: case 19: case 20: case 21:
            r = dict->JFormAddU32(w, fid, static_cast<uint32_t>(Unsigned(v, n)));
            break;
          case 8: case 10: case 14:
            r = dict->JFormAddF64(w, fid, Real(v, n));
            break;
          case 15:
            r = dict->JFormAddGrocery(w, fid, MoxMsg::GetF64(v), static_cast<unsigned char>(v[8]));
            break;
          case 2:
            r = dict->JFormAddString(w, fid, static_cast<int32_t>(strnlen(v, n)), v);
            break;
          case 16: case 17:
            r = dict->JFormAddString(w, fid, static_cast<int32_t>(n), v);
            break;
          default:
            r = dict->JFormAddOpaque(w, fid, static_cast<int32_t>(n), v);
            break;
        }
      }
    }
    if (r < 0) {
      c->log_->Trace("BAD_MSG_DATA", "\nUnable to add JForm field to %s:\n  Fid=%d, type=%d, size=%d\n",
                     subject_, fid, int(entry->type), int(entry->size));
      continue;
    }
    w += r;
    ++written;
  }
  if (written == 0) return RecordOutputEnd(p, s, written, visited, rejected, view);
  p = w;
  lastKind_ = MOXMSG_KIND_JFORM;
  return Done(kOk);
}
