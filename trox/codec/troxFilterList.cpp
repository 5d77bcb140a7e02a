// Filter lists: entries addressed by a one-byte id, encoded from pre-encoded
// data or in place, and decoded in place.
#include "codec/troxContainer_int.h"
#include "codec/troxFilterList.h"

namespace trox_codec {
namespace {

constexpr uint8_t kListPerm = TROX_FTF_HAS_PERM_DATA;
constexpr uint8_t kListHint = TROX_FTF_HAS_TOTAL_COUNT_HINT;
constexpr uint8_t kEntryPerm = TROX_FTEF_HAS_PERM_DATA;
constexpr uint8_t kEntryType = TROX_FTEF_HAS_CONTAINER_TYPE;
// The count on the wire is one byte.
constexpr uint32_t kMaxEntries = 0xFF;

const TroxFilterList& listOf(const TroxEncodeLevel* lv) { return *static_cast<const TroxFilterList*>(lv->container); }

// Whether an entry carries data: not for a clear, nor for the no-data type.
bool entryHasData(const TroxEncodeLevel* lv, const TroxFilterEntry& e) {
  // An entry's own type overrides the list's; without kEntryType the field in e is ignored and the
  // type given at list init decides.
  const uint8_t type = (e.flags & kEntryType) ? e.containerType : listOf(lv).containerType;
  return e.action != TROX_FTEA_CLEAR_ENTRY && type != TROX_DT_NO_DATA;
}

// The entry's flags and action, id, own container type and permission data.
int encodeEntryHeader(TroxEncodeIterator* iter, const TroxFilterEntry& e) {
  // Three bytes cover the longest fixed header, so one check serves whether or not the entry has
  // its own type.
  if (!roomFor(iter, 3)) return TROX_RET_NO_ROOM;
  u8p p = U(iter->curPos);
  *p++ = uint8_t((e.flags << 4) | (e.action & 0x0F));
  *p++ = e.id;
  if (e.flags & kEntryType) *p++ = uint8_t(e.containerType - TROX_DT_NO_DATA);
  iter->curPos = C(p);
  // A failure here leaves the header bytes behind curPos, so callers must keep the entry's start
  // for rolling back.
  return (e.flags & kEntryPerm) ? encodePermData(iter, e.permData) : TROX_RET_SUCCESS;
}

// Null unless a filter list is the current level and waits for its next entry, which stops an
// entry from starting inside another one still open.
TroxEncodeLevel* entryLevel(TroxEncodeIterator* iter) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_FILTER_LIST);
  return lv && lv->state == kStWait ? lv : nullptr;
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

int troxEncodeFilterListInit(TroxEncodeIterator* iter, TroxFilterList* list) {
  // Checked before the level is opened, so a refused type leaves the iterator as it was.
  if (!troxIsContainerType(list->containerType)) return TROX_RET_UNSUPPORTED_TYPE;
  TroxEncodeLevel* lv;
  if (const int ret = openEncodeLevel(iter, TROX_DT_FILTER_LIST, list, &lv)) return ret;
  if (!roomFor(iter, 4)) {
    lv->state = kStFailed;
    return TROX_RET_NO_ROOM;
  }
  // The permission bit is held back even if the caller set it; troxEncodeFilterListComplete adds
  // it once an entry has really carried such data.
  u8p p = U(iter->curPos);
  *p++ = uint8_t(list->flags & ~kListPerm);
  *p++ = uint8_t(list->containerType - TROX_DT_NO_DATA);
  if (list->flags & kListHint) *p++ = list->totalCountHint;
  // The count is known only at the end, so its byte is skipped and its position kept. With a hint
  // it is the fourth byte, without one the third.
  lv->countPos = C(p);
  iter->curPos = C(p + 1);
  lv->state = kStWait;
  return TROX_RET_SUCCESS;
}

int troxEncodeFilterEntry(TroxEncodeIterator* iter, TroxFilterEntry* entry) {
  TroxEncodeLevel* lv = entryLevel(iter);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->count >= kMaxEntries) return TROX_RET_DATA_TOO_LONG;
  char* const start = iter->curPos;
  int ret = encodeEntryHeader(iter, *entry);
  if (ret == TROX_RET_SUCCESS && entryHasData(lv, *entry)) ret = encodeLen16Data(iter, entry->encodedData);
  // Roll back to the entry's first byte, so a failed entry leaves neither partial output nor a
  // changed count, and the caller may go on with another.
  if (ret < 0) {
    iter->curPos = start;
    return ret;
  }
  if (entry->flags & kEntryPerm) lv->flags |= kLevelPerm;
  ++lv->count;
  return TROX_RET_SUCCESS;
}

int troxEncodeFilterEntryInit(TroxEncodeIterator* iter, TroxFilterEntry* entry, uint16_t maxSize) {
  TroxEncodeLevel* lv = entryLevel(iter);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->count >= kMaxEntries) return TROX_RET_DATA_TOO_LONG;
  lv->entryStart = iter->curPos;
  if (const int ret = encodeEntryHeader(iter, *entry)) {
    lv->state = kStEntryFailed;
    return ret;
  }
  // Only pending, because the entry can still be dropped on completion and must not mark the list
  // by itself.
  if (entry->flags & kEntryPerm) lv->flags |= kLevelPendingPerm;
  return openEntryData(iter, lv, entryHasData(lv, *entry), maxSize);
}

int troxEncodeFilterEntryComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_FILTER_LIST);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  return completeEntryData(iter, lv, success);
}

int troxEncodeFilterListComplete(TroxEncodeIterator* iter, TroxBool success) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_FILTER_LIST);
  // The flags byte tells readers whether entries carry permission data.
  if (success && lv && (lv->flags & kLevelPerm) && !levelLeftOpen(lv)) *U(lv->containerStart) |= kListPerm;
  return completeContainer<1>(iter, TROX_DT_FILTER_LIST, success);
}

int troxDecodeFilterList(TroxDecodeIterator* iter, TroxFilterList* list) {
  TroxDecodeLevel* lv;
  bool empty;
  if (const int ret = openDecodeContainer(iter, TROX_DT_FILTER_LIST, list, &lv, &empty)) return ret;
  if (empty) return TROX_RET_EMPTY_CONTAINER;
  cu8p p = U(iter->curPos);
  const cu8p end = U(lv->endPos);
  // Flags, type and count, plus the hint when flagged. An empty remainder takes 3 without reading
  // p[0], and the next check then fails: three bytes with the hint flag set are truncated, since 3
  // < 4.
  const std::ptrdiff_t head = end - p < 1 ? 3 : ((p[0] & kListHint) ? 4 : 3);
  if (end - p < head) {
    --iter->level;
    return TROX_RET_TRUNCATED;
  }
  *list = TroxFilterList{};
  list->flags = *p++;
  list->containerType = uint8_t(*p++ + TROX_DT_NO_DATA);
  if (list->flags & kListHint) list->totalCountHint = *p++;
  lv->totalCount = *p++;
  setPair(&list->encodedEntries, p, uint32_t(end - p));
  // Entries depend on the list's permission flag and default type, so both are kept in the level
  // for troxDecodeFilterEntry.
  lv->headerFlags = list->flags;
  lv->entryType = list->containerType;
  lv->nextEntryPos = C(p);
  return TROX_RET_SUCCESS;
}

int troxDecodeFilterEntry(TroxDecodeIterator* iter, TroxFilterEntry* entry) {
  TroxDecodeLevel* lv = currentDecodeLevel(iter, TROX_DT_FILTER_LIST);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->decodedCount >= lv->totalCount) {
    leaveDecodeLevels(iter);
    return TROX_RET_CONTAINER_END;
  }
  cu8p p = U(lv->nextEntryPos);
  const cu8p end = U(lv->endPos);
  if (end - p < 2) return TROX_RET_TRUNCATED;
  // Filled locally and stored only at the end: on truncation the caller's entry and nextEntryPos
  // stay unchanged.
  TroxFilterEntry e{};
  // Action in the low four bits, flags in the high four: 0x12 gives action 2 and flags 1.
  e.action = *p & 0x0F;
  e.flags = *p++ >> 4;
  e.id = *p++;
  e.containerType = lv->entryType;
  if (e.flags & kEntryType) {
    if (end - p < 1) return TROX_RET_TRUNCATED;
    e.containerType = uint8_t(*p++ + TROX_DT_NO_DATA);
  }
  cu8p bytes;
  uint32_t length;
  // Both flags are needed. With the list's bit clear, an entry's own bit is ignored and the next
  // bytes are read as its data.
  if ((lv->headerFlags & kListPerm) && (e.flags & kEntryPerm)) {
    if (!getSized<getLen15>(p, end, bytes, length)) return TROX_RET_TRUNCATED;
    setPair(&e.permData, bytes, length);
  }
  // Same condition as entryHasData on the encoding side: such entries have no length on the wire,
  // so none may be read.
  if (e.containerType == TROX_DT_NO_DATA || e.action == TROX_FTEA_CLEAR_ENTRY) {
    bytes = p;
    length = 0;
  } else if (!getSized<getLen16>(p, end, bytes, length)) {
    return TROX_RET_TRUNCATED;
  }
  setPair(&e.encodedData, bytes, length);
  *entry = e;
  // Already past this entry's data, so the next call finds the following entry however much of the
  // data the caller decodes.
  lv->nextEntryPos = C(p);
  positionOnData(iter, bytes, length);
  ++lv->decodedCount;
  return TROX_RET_SUCCESS;
}

}  // extern "C"
