// The generator's view of the cache's field lists (MoxFList): the entries
// with the templates made for them, the blank image without template and
// its size.
#include "mox/MoxLog.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/MoxRCG_int.h"

namespace moxrcg_int {

namespace {

// Translates between the generator's FlistEntry and the entries of the cache's MoxFList, so that
// the generator need not know the latter's layout. Fill copies number, class, record name and
// template id out of an entry, and SetTemplate writes the template id back for later lookups.
// Template building, blank images and size queries are passed straight on to the field lists.
bool Fill(MoxFList* lists, const MoxFListEntry* e, FlistEntry& out) {
  if (e == nullptr) return false;
  out.number = e->flistNumber;
  out.classId = e->classId;
  out.recordName = lists->Name(e->record);
  out.templateRid = e->pelkRid;
  return true;
}

}  // namespace

uint32_t EntryCount(MoxCache* cache) { return cache->FieldLists()->EntryCount(); }

// Callers count from 0 while the lists are asked with index + 1. If no entry is found the result
// is false and out keeps its old contents.
bool EntryAt(MoxCache* cache, uint32_t index, FlistEntry& out) {
  MoxFList* lists = cache->FieldLists();
  return Fill(lists, lists->EntryAt(index + 1), out);
}

bool EntryOfRecord(MoxCache* cache, uint16_t classId, FlistEntry& out) {
  MoxFList* lists = cache->FieldLists();
  return Fill(lists, lists->EntryByClassId(classId), out);
}

// Uses the same index as EntryAt and does nothing if there is no entry; a later EntryAt then
// returns the id as templateRid.
void SetTemplate(MoxCache* cache, uint32_t index, uint32_t templateRid) {
  if (MoxFListEntry* e = cache->FieldLists()->EntryAt(index + 1)) e->pelkRid = templateRid;
}

MoxCacheRid* BuildPelkTemplate(MoxCache* cache, const FlistEntry& entry, uint32_t bufferSize,
                               uint8_t skipControls, uint8_t keepPadding) {
  return cache->FieldLists()->BuildPelkTemplate(cache, entry.recordName, entry.classId,
                                                static_cast<int16_t>(entry.number), bufferSize,
                                                skipControls, keepPadding);
}

void FlistInfo(MoxCache* cache) { cache->FieldLists()->Info(cache, 1, 1); }

uint64_t PackSizePelk(MoxCache* cache, uint16_t classId, uint8_t text, uint8_t skipControls) {
  return cache->FieldLists()->GetPackSizePelk(cache, classId, text, skipControls);
}

MoxErr BuildPelkCacheMsg(MoxCache* cache, MoxCacheMsg* handle, uint16_t classId, uint8_t text,
                         uint8_t skipControls) {
  return cache->FieldLists()->BuildPelkCacheMsg(cache, handle, classId, text, skipControls);
}

}  // namespace moxrcg_int
