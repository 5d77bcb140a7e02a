// Maps: entries addressed by a primitive key, with set definitions and
// summary data given or encoded in place, and the in-place decoder.
#include "codec/troxContainer_int.h"
#include "codec/troxMap.h"

namespace trox_codec {
namespace {

// Writes and reads maps in the wire format, keeping progress in the iterator's current level so
// that a map can be built over several calls. The writer emits a fixed header, then optional set
// definitions and summary data, then a reserved entry count; a section with no given bytes halts
// the header until its complete call resumes it. Entries are accepted only in state kStWait, which
// finishHeader sets once the header is whole. The reader fills the map record in one pass, then
// hands out one entry per call, remembering in the level where the next one begins.
constexpr uint8_t kSetDefs = TROX_MPF_HAS_SET_DEFS;
constexpr uint8_t kSummary = TROX_MPF_HAS_SUMMARY_DATA;
constexpr uint8_t kMapPerm = TROX_MPF_HAS_PERM_DATA;
constexpr uint8_t kHint = TROX_MPF_HAS_TOTAL_COUNT_HINT;
constexpr uint8_t kKeyFieldId = TROX_MPF_HAS_KEY_FIELD_ID;
constexpr uint8_t kEntryPerm = TROX_MPEF_HAS_PERM_DATA;
// The count on the wire is 16 bits wide.
constexpr uint32_t kMaxEntries = 0xFFFF;

// The level holds a pointer to the caller's record, which is read again for the header and each
// entry, so the record must stay alive until the map is complete.
TroxMap& mapOf(const TroxEncodeLevel* lv) { return *static_cast<TroxMap*>(lv->container); }

// Leaves the level open in kStFailed. entryLevel and both section complete calls ask for other
// states, so no entry can follow a broken header.
int fail(TroxEncodeLevel* lv, int ret) {
  lv->state = kStFailed;
  return ret;
}

// Set definitions or summary data: given bytes with their len15 length, or
// a len15 slot for bytes encoded in place (true in inPlace).
int encodeSection(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxBufferPair& given, uint8_t width,
                  char*& slotPos, uint8_t& slotWidth, bool* inPlace) {
  *inPlace = given.length == 0;
  // The length alone decides, not the data pointer. When inPlace comes back true, the caller must
  // set the state that the matching complete call looks for.
  if (*inPlace) {
    if (!roomFor(iter, width)) return fail(lv, TROX_RET_NO_ROOM);
    reserveSlot(iter, slotPos, slotWidth, width);
    return TROX_RET_SUCCESS;
  }
  if (given.length > kLen15Max) return fail(lv, TROX_RET_DATA_TOO_LONG);
  if (!roomFor(iter, std::ptrdiff_t(len15Size(given.length)) + given.length)) return fail(lv, TROX_RET_NO_ROOM);
  iter->curPos = putLen15Bytes(iter->curPos, given);
  return TROX_RET_SUCCESS;
}

// The hint and the reserved entry count: the end of the map's header.
int finishHeader(TroxEncodeIterator* iter, TroxEncodeLevel* lv) {
  const TroxMap& map = mapOf(lv);
  // Asks for the largest case, a four-byte hint and the two count bytes, even when the map has no
  // hint and just two bytes are written.
  if (!roomFor(iter, 6)) return fail(lv, TROX_RET_NO_ROOM);
  u8p p = U(iter->curPos);
  if (map.flags & kHint) p = putCount30(p, map.totalCountHint);
  // The number of entries is unknown until the last one is written, so only its place is noted
  // here.
  lv->countPos = C(p);
  iter->curPos = C(p + 2);
  lv->state = kStWait;
  return TROX_RET_SUCCESS;
}

// The summary data (when the map has them) and the rest of the header. The
// width of an in-place summary slot was noted in slot2Width.
int encodeSummaryOnward(TroxEncodeIterator* iter, TroxEncodeLevel* lv) {
  const TroxMap& map = mapOf(lv);
  if (map.flags & kSummary) {
    bool inPlace;
    // The noted width is taken out and the field cleared first, because encodeSection sets
    // slot2Width again only when it really reserves a slot.
    const uint8_t width = lv->slot2Width;
    lv->slot2Width = 0;
    if (const int ret = encodeSection(iter, lv, map.encodedSummaryData, width, lv->slot2Pos, lv->slot2Width, &inPlace))
      return ret;
    // The count is not reserved yet: it has to follow the summary's last byte, so
    // troxEncodeMapSummaryDataComplete goes on to finishHeader.
    if (inPlace) {
      lv->state = kStMapSummary;
      return TROX_RET_SUCCESS;
    }
  }
  return finishHeader(iter, lv);
}

// The entry's flags and action, permission data and key.
int encodeEntryHeader(TroxEncodeIterator* iter, TroxEncodeLevel* lv, const TroxMapEntry& e, const void* keyValue) {
  // Flags go in the high four bits and the action in the low four: flags 1 with action 3 gives
  // 0x13. Flag bits above the low four would be lost.
  if (!roomFor(iter, 1)) return TROX_RET_NO_ROOM;
  *U(iter->curPos++) = uint8_t((e.flags << 4) | (e.action & 0x0F));
  if (e.flags & kEntryPerm) {
    if (const int ret = encodePermData(iter, e.permData)) return ret;
  }
  // A key value takes precedence over encodedKey, which is then not looked at.
  if (keyValue) {
    const uint8_t keyType = mapOf(lv).keyPrimitiveType;
    const EncodeFn encode = keyType < 64 ? typeInfo(keyType).encode : nullptr;
    if (!encode) return TROX_RET_UNSUPPORTED_TYPE;
    // Buffers and strings take a len15 length as keys.
    const uint8_t state = lv->state;
    // The state changes just for the encoder call and is put back even when the call fails, since
    // the caller's handling relies on the level's own state.
    lv->state = kStMapKey;
    const int ret = encode(iter, keyValue);
    lv->state = state;
    // Positive codes of the key encoder count as success; the callers take a nonzero result here
    // as a failed entry.
    return ret < 0 ? ret : TROX_RET_SUCCESS;
  }
  const TroxBufferPair& key = e.encodedKey;
  // An entry must have a key, so an empty encoded key is refused rather than written with length
  // 0.
  if (key.length == 0) return TROX_RET_FAILURE;
  if (key.length > kLen15Max) return TROX_RET_DATA_TOO_LONG;
  if (!roomFor(iter, std::ptrdiff_t(len15Size(key.length)) + key.length)) return TROX_RET_NO_ROOM;
  iter->curPos = putLen15Bytes(iter->curPos, key);
  return TROX_RET_SUCCESS;
}

// Must agree with troxDecodeMapEntry, which reads no data length for a deleted entry or a map of
// the no-data type; writing one would shift every later entry.
bool entryHasData(const TroxEncodeLevel* lv, const TroxMapEntry& e) {
  return e.action != TROX_MPEA_DELETE_ENTRY && mapOf(lv).containerType != TROX_DT_NO_DATA;
}

TroxEncodeLevel* entryLevel(TroxEncodeIterator* iter) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MAP);
  return lv && lv->state == kStWait ? lv : nullptr;
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

// The key type and container type are checked before a level is opened, so those two errors leave
// the iterator as it was. Later errors leave a failed level behind.
int troxEncodeMapInit(TroxEncodeIterator* iter, TroxMap* map, uint16_t maxSummarySize, uint16_t maxSetDefsSize) {
  const uint8_t keyType = map->keyPrimitiveType;
  if (keyType >= 64 || typeInfo(keyType).bits == 0) return TROX_RET_UNSUPPORTED_TYPE;
  if (!troxIsContainerType(map->containerType)) return TROX_RET_UNSUPPORTED_TYPE;
  TroxEncodeLevel* lv;
  if (const int ret = openEncodeLevel(iter, TROX_DT_MAP, map, &lv)) return ret;
  // A hint of 2^30 or more has no count30 form.
  if ((map->flags & kHint) && map->totalCountHint > kCount30Max) return fail(lv, TROX_RET_OUT_OF_RANGE);
  if (!roomFor(iter, 5)) return fail(lv, TROX_RET_NO_ROOM);
  // The permission bit is cleared because no entry has been seen yet; troxEncodeMapComplete sets
  // it in this byte. The container type is stored as its distance from TROX_DT_NO_DATA, so that
  // type itself is written as 0.
  u8p p = U(iter->curPos);
  *p++ = uint8_t(map->flags & ~kMapPerm);
  *p++ = keyType;
  *p++ = uint8_t(map->containerType - TROX_DT_NO_DATA);
  iter->curPos = C(p);
  if (map->flags & kKeyFieldId) {
    if (!roomFor(iter, 2)) return fail(lv, TROX_RET_NO_ROOM);
    put16(U(iter->curPos), uint16_t(map->keyFieldId));
    iter->curPos += 2;
  }
  // Parked here because the summary may be reached only in troxEncodeMapSetDefsComplete, which is
  // not given maxSummarySize.
  lv->slot2Width = len15SlotWidth(maxSummarySize);
  if (map->flags & kSetDefs) {
    bool inPlace;
    if (const int ret = encodeSection(iter, lv, map->encodedSetDefs, len15SlotWidth(maxSetDefsSize), lv->slot1Pos,
                                      lv->slot1Width, &inPlace))
      return ret;
    if (inPlace) {
      lv->state = kStMapSetDefs;
      return TROX_RET_SUCCESS;
    }
  }
  return encodeSummaryOnward(iter, lv);
}

int troxEncodeMapSetDefsComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MAP);
  if (!lv || lv->state != kStMapSetDefs) return TROX_RET_BAD_ARGUMENT;
  if (!success) {
    // The caller abandons the map.
    iter->curPos = lv->slot1Pos + lv->slot1Width;
    lv->state = kStFailed;
    return TROX_RET_SUCCESS;
  }
  // The slot's length can be filled in only now, and before encodeSummaryOnward appends more bytes
  // that would be counted with the definitions.
  if (const int ret = patchLen15Slot(iter, lv->slot1Pos, lv->slot1Width)) return fail(lv, ret);
  lv->slot1Pos = nullptr;
  lv->slot1Width = 0;
  return encodeSummaryOnward(iter, lv);
}

int troxEncodeMapSummaryDataComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MAP);
  if (!lv || lv->state != kStMapSummary) return TROX_RET_BAD_ARGUMENT;
  if (!success) {
    iter->curPos = lv->slot2Pos;
    lv->state = kStFailed;
    return TROX_RET_SUCCESS;
  }
  if (!roomFor(iter, 6)) return fail(lv, TROX_RET_NO_ROOM);
  if (const int ret = patchLen15Slot(iter, lv->slot2Pos, lv->slot2Width)) return fail(lv, ret);
  lv->slot2Pos = nullptr;
  lv->slot2Width = 0;
  return finishHeader(iter, lv);
}

int troxEncodeMapEntry(TroxEncodeIterator* iter, TroxMapEntry* entry, const void* keyValue) {
  TroxEncodeLevel* lv = entryLevel(iter);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->count >= kMaxEntries) return TROX_RET_DATA_TOO_LONG;
  // Remembered so that a failure at any step takes back the whole entry. The count is raised only
  // on success, so the map stays in kStWait and can take another entry.
  char* const start = iter->curPos;
  int ret = encodeEntryHeader(iter, lv, *entry, keyValue);
  if (ret == TROX_RET_SUCCESS && entryHasData(lv, *entry)) ret = encodeLen16Data(iter, entry->encodedData);
  if (ret < 0) {
    iter->curPos = start;
    return ret;
  }
  if (entry->flags & kEntryPerm) lv->flags |= kLevelPerm;
  ++lv->count;
  return TROX_RET_SUCCESS;
}

int troxEncodeMapEntryInit(TroxEncodeIterator* iter, TroxMapEntry* entry, const void* keyValue, uint16_t maxSize) {
  TroxEncodeLevel* lv = entryLevel(iter);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->count >= kMaxEntries) return TROX_RET_DATA_TOO_LONG;
  // Noted before the entry's first byte, since curPos moves on with the header and the data.
  lv->entryStart = iter->curPos;
  if (const int ret = encodeEntryHeader(iter, lv, *entry, keyValue)) {
    lv->state = kStEntryFailed;
    return ret;
  }
  // Only marked as pending: the entry may still be given up, and troxEncodeMapComplete looks at
  // kLevelPerm alone. troxEncodeMapEntry can set that one at once because its entry is already
  // whole.
  if (entry->flags & kEntryPerm) lv->flags |= kLevelPendingPerm;
  return openEntryData(iter, lv, entryHasData(lv, *entry), maxSize);
}

int troxEncodeMapEntryComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MAP);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  return completeEntryData(iter, lv, success);
}

int troxEncodeMapComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MAP);
  // Byte 0 of the map holds its flags. The bit must reach it before the level is closed, or the
  // decoder would not look for the entries' permission data.
  if (success && lv && (lv->flags & kLevelPerm) && !levelLeftOpen(lv)) *U(lv->containerStart) |= kMapPerm;
  return completeContainer<2>(iter, TROX_DT_MAP, success);
}

int troxSetMapContainerType(TroxEncodeIterator* iter, uint8_t containerType) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_MAP);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (!troxIsContainerType(containerType)) return TROX_RET_UNSUPPORTED_TYPE;
  // The header was written when the level holds at least its first 3 bytes.
  if (iter->curPos - lv->containerStart < 3) return TROX_RET_FAILURE;
  // Byte 2 follows the flags and the key type. The record changes too, because entryHasData
  // consults it for the entries that follow.
  U(lv->containerStart)[2] = uint8_t(containerType - TROX_DT_NO_DATA);
  mapOf(lv).containerType = containerType;
  return TROX_RET_SUCCESS;
}

int troxDecodeMap(TroxDecodeIterator* iter, TroxMap* map) {
  TroxDecodeLevel* lv;
  bool empty;
  if (const int ret = openDecodeContainer(iter, TROX_DT_MAP, map, &lv, &empty)) return ret;
  if (empty) return TROX_RET_EMPTY_CONTAINER;
  cu8p p = U(iter->curPos);
  const cu8p end = U(lv->endPos);
  auto truncated = [iter]() {
    --iter->level;
    return TROX_RET_TRUNCATED;
  };
  // Five bytes are the least a map can have: flags, key type, container type and the two-byte
  // count.
  if (end - p <= 4) return truncated();
  // Decoded into a local record, so a truncated header leaves the caller's map without half-read
  // fields.
  TroxMap m{};
  m.flags = *p++;
  const uint8_t keyType = *p++;
  // The record receives the base type, while the level keeps the type from the wire, whose decoder
  // troxDecodeMapEntry needs for the keys.
  m.keyPrimitiveType = typeInfo(keyType).baseType;
  m.containerType = uint8_t(*p++ + TROX_DT_NO_DATA);
  cu8p bytes;
  uint32_t length;
  if (m.flags & kKeyFieldId) {
    if (end - p < 2) return truncated();
    m.keyFieldId = int16_t(get16(p));
    p += 2;
  }
  if (m.flags & kSetDefs) {
    if (!getSized<getLen15>(p, end, bytes, length)) return truncated();
    setPair(&m.encodedSetDefs, bytes, length);
  }
  if (m.flags & kSummary) {
    if (!getSized<getLen15>(p, end, bytes, length)) return truncated();
    setPair(&m.encodedSummaryData, bytes, length);
  }
  if ((m.flags & kHint) && !getCount30(p, end, m.totalCountHint)) return truncated();
  if (end - p < 2) return truncated();
  lv->totalCount = get16(p);
  p += 2;
  setPair(&m.encodedEntries, p, uint32_t(end - p));
  *map = m;
  lv->headerFlags = m.flags;
  lv->entryType = m.containerType;
  lv->keyType = keyType;
  lv->nextEntryPos = C(p);
  // Summary data have to be decoded before the first entry call, which moves the iterator away.
  // Entries do not depend on that, as nextEntryPos already points past the header.
  if (m.flags & kSummary)
    positionOnData(iter, U(m.encodedSummaryData.data), m.encodedSummaryData.length);
  else
    positionOnData(iter, p, uint32_t(end - p));
  return TROX_RET_SUCCESS;
}

int troxDecodeMapEntry(TroxDecodeIterator* iter, TroxMapEntry* entry, void* keyValue) {
  TroxDecodeLevel* lv = currentDecodeLevel(iter, TROX_DT_MAP);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  // The count ends the map, not the end of the bytes; a map with count 0 ends on the first call.
  if (lv->decodedCount >= lv->totalCount) {
    leaveDecodeLevels(iter);
    return TROX_RET_CONTAINER_END;
  }
  cu8p p = U(lv->nextEntryPos);
  const cu8p end = U(lv->endPos);
  if (end - p < 2) return TROX_RET_TRUNCATED;
  TroxMapEntry e{};
  e.action = *p & 0x0F;
  e.flags = *p++ >> 4;
  cu8p bytes;
  uint32_t length;
  // Both bits are needed: without the map's own bit, an entry's permission bit is kept in its
  // flags but no bytes are read for it.
  if ((lv->headerFlags & kMapPerm) && (e.flags & kEntryPerm)) {
    if (!getSized<getLen15>(p, end, bytes, length)) return TROX_RET_TRUNCATED;
    setPair(&e.permData, bytes, length);
  }
  if (!getSized<getLen15>(p, end, bytes, length)) return TROX_RET_TRUNCATED;
  setPair(&e.encodedKey, bytes, length);
  // No length was written in these cases, so p stays where the next entry begins.
  if (lv->entryType == TROX_DT_NO_DATA || e.action == TROX_MPEA_DELETE_ENTRY) {
    bytes = p;
    length = 0;
  } else if (!getSized<getLen16>(p, end, bytes, length)) {
    return TROX_RET_TRUNCATED;
  }
  if (keyValue) {
    // The key is read within its own bytes only.
    const DecodeFn decode = typeInfo(lv->keyType).decode;
    if (!decode) return TROX_RET_UNSUPPORTED_TYPE;
    // This moves the iterator onto the key; positionOnData below brings it back to the entry's
    // data. A key that fails returns before nextEntryPos and decodedCount change, so the next call
    // meets the same entry.
    positionOnData(iter, U(e.encodedKey.data), e.encodedKey.length);
    const int ret = decode(iter, keyValue);
    if (ret < 0) return ret;
  }
  setPair(&e.encodedData, bytes, length);
  *entry = e;
  lv->nextEntryPos = C(p);
  positionOnData(iter, bytes, length);
  ++lv->decodedCount;
  return TROX_RET_SUCCESS;
}

}  // extern "C"
