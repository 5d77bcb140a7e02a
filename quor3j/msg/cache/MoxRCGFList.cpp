// The generator's view of the cache's field lists. The field lists
// themselves (entries read from the field-list file, templates made from
// KForm records) are not built yet: there are no entries, so every KForm
// record is converted without template. The blank image without template
// and its size are laid out here from the cache's field maps.
#include <cstring>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG_int.h"

using namespace moxcache;

namespace moxrcg_int {

uint32_t EntryCount(MoxCache*) { return 0; }
bool EntryAt(MoxCache*, uint32_t, FlistEntry&) { return false; }
bool EntryOfRecord(MoxCache*, uint16_t, FlistEntry&) { return false; }
void SetTemplate(MoxCache*, uint32_t, uint32_t) {}
MoxCacheRid* BuildPelkTemplate(MoxCache*, const FlistEntry&, uint32_t, uint8_t, uint8_t) {
  return nullptr;
}
void FlistInfo(MoxCache*) {}

namespace {

bool IsControlId(MoxCache* cache, uint16_t kformId) {
  MoxFList* f = cache->FieldLists();
  for (int i = 0; f && i < 4; ++i)
    if (kformId != 0 && kformId == f->ControlKFormId(i)) return true;
  return false;
}

// Calls each(pelkField) for every mapped Pelkline field of the KForm record,
// once per Pelkline field, with the reports of unmapped and repeated ones.
template <typename Each>
bool ForEachMapped(MoxCache* cache, uint16_t classId, uint8_t skipControls, Each each) {
  MoxLog* log = cache->Log();
  MoxCacheRid* record = cache->RidAt(cache->KFormRecord(classId));
  if (record == nullptr || cache->KFormRecord(classId) == 0) {
    log->Print("REC_TYPE %d is not in QUOR data dictionary\n", int(classId));
    return false;
  }
  std::vector<uint32_t> seen;
  for (uint32_t i = 0; i < record->count; ++i) {
    const MoxCacheFlist* entry = cache->FlistAt(record->first + i);
    const MoxCacheFid* k = entry ? cache->FidAt(entry->fid) : nullptr;
    if (k == nullptr) continue;
    if (skipControls && IsControlId(cache, k->kformId)) continue;
    const MoxCacheFid* p = k->mappedPelkField ? cache->FidAt(k->mappedPelkField) : nullptr;
    if (p == nullptr || p->pelkId == 0) {
      log->Trace("REPORT_FLIST_MAP",
                 "Warning: QUOR FIELD %s (%d) does not map into PK data dictionary\n",
                 cache->Name(k->name), int(k->kformId));
      continue;
    }
    bool repeated = false;
    for (uint32_t s : seen) repeated = repeated || s == k->mappedPelkField;
    if (repeated) {
      log->Trace("REPORT_FLIST_WARNING",
                 "WARNING: Multiple mapping conflict on PK FIELD %s (%d)\nin record %s (with "
                 "non-template)\n",
                 cache->Name(p->name), int(p->pelkId), cache->Name(record->kindName & 0x3FFFFFFFu));
      continue;
    }
    seen.push_back(k->mappedPelkField);
    each(k->mappedPelkField, *p);
  }
  return true;
}

bool Numeric(const MoxCacheFid& f) { return f.type == MOXMSG_INT || f.type == MOXMSG_REAL; }

}  // namespace

uint64_t PackSizePelk(MoxCache* cache, uint16_t classId, uint8_t text, uint8_t skipControls) {
  uint64_t total = 0;
  if (!ForEachMapped(cache, classId, skipControls, [&](uint32_t, const MoxCacheFid& p) {
        total += uint64_t(p.size) + 4 + (!text && Numeric(p) ? p.hintSize : 0);
      }))
    return 0;
  return total;
}

MoxErr BuildPelkCacheMsg(MoxCache* cache, char*& pos, char* end, uint16_t classId, uint8_t text,
                         uint8_t skipControls) {
  const MoxCache::Settings& set = cache->GetSettings();
  const uint32_t mark = set.keepDeltaFids && set.setDeltaFids ? kDeltaBit : 0;
  bool fits = true;
  const bool known =
      ForEachMapped(cache, classId, skipControls, [&](uint32_t index, const MoxCacheFid& p) {
        const uint32_t hint = !text && Numeric(p) ? p.hintSize : 0;
        if (!fits || uint64_t(end - pos) < 4 + uint64_t(p.size) + hint) {
          fits = false;
          return;
        }
        moxcache_int::PutWord(pos, index | mark);
        std::memset(pos, 0, p.size + hint);
        if (!text && p.type == MOXMSG_REAL) {
          const double zero = 0.0;
          uint64_t bits;
          std::memcpy(&bits, &zero, sizeof bits);
          moxcache_int::StoreBE(pos, p.size < 8 ? p.size : 8, bits);
        }
        if (hint) pos[p.size] = 127;
        pos += p.size + hint;
      });
  return Result(known && fits ? kOk : kBadArg);
}

}  // namespace moxrcg_int
