// What the record cache generator needs of the cache's field lists: the
// entries (field-list number, KForm record, generated template), the blank
// Pelkline image of a KForm record and its size, and template building.
#ifndef QUOR3J_MSG_CACHE_MOXRCG_INT_H
#define QUOR3J_MSG_CACHE_MOXRCG_INT_H

#include <cstdint>

#include "mox/MoxErr.h"

class MoxCache;
class MoxCacheMsg;
struct MoxCacheRid;

namespace moxrcg_int {

struct FlistEntry {
  int32_t number = 0;    // field-list number
  uint16_t classId = 0;  // CLASS_ID of the KForm record
  const char* recordName = "";
  uint32_t templateRid = 0;  // Pelkline template generated for the entry, 0 none
};

uint32_t EntryCount(MoxCache* cache);
bool EntryAt(MoxCache* cache, uint32_t index, FlistEntry& out);
bool EntryOfRecord(MoxCache* cache, uint16_t classId, FlistEntry& out);
void SetTemplate(MoxCache* cache, uint32_t index, uint32_t templateRid);
MoxCacheRid* BuildPelkTemplate(MoxCache* cache, const FlistEntry& entry, uint32_t bufferSize,
                               uint8_t skipControls, uint8_t keepPadding);
void FlistInfo(MoxCache* cache);

// Slot bytes of a Pelkline image without template for the KForm record, and
// its blank slots written at the handle's write position.
uint64_t PackSizePelk(MoxCache* cache, uint16_t classId, uint8_t text, uint8_t skipControls);
MoxErr BuildPelkCacheMsg(MoxCache* cache, MoxCacheMsg* handle, uint16_t classId, uint8_t text,
                         uint8_t skipControls);

}  // namespace moxrcg_int

#endif  // QUOR3J_MSG_CACHE_MOXRCG_INT_H
