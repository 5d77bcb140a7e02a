// Steps shared by the filter list, map, array and message codecs: room
// checks, sized byte runs, the entries opened in place and the completion of
// a container level.
#ifndef TROX_CODEC_TROXCONTAINER_INT_H
#define TROX_CODEC_TROXCONTAINER_INT_H

#include <cstring>

#include "codec/troxDataTypes_int.h"

namespace trox_codec {

inline bool roomFor(const TroxEncodeIterator* iter, std::ptrdiff_t n) { return room(iter->curPos, iter->endPos) >= n; }

inline char* C(u8p p) { return reinterpret_cast<char*>(p); }
inline char* C(cu8p p) { return const_cast<char*>(reinterpret_cast<const char*>(p)); }

inline char* putBytes(char* to, const TroxBufferPair& b) {
  copyBytesTo(to, b.data, b.length);
  return to + b.length;
}
// A length in the given form followed by the bytes; room checked by the caller.
inline char* putLen15Bytes(char* to, const TroxBufferPair& b) { return putBytes(C(putLen15(U(to), b.length)), b); }
inline char* putLen16Bytes(char* to, const TroxBufferPair& b) { return putBytes(C(putLen16(U(to), b.length)), b); }
inline char* putLen8Bytes(char* to, const TroxBufferPair& b) {
  *U(to) = uint8_t(b.length);
  return putBytes(to + 1, b);
}

// Writes permission data (len15 and bytes, a single 0 when none is given):
// -23 when it is too long for its length, -21 without room.
inline int encodePermData(TroxEncodeIterator* iter, const TroxBufferPair& perm) {
  if (perm.length > kLen15Max) return TROX_RET_DATA_TOO_LONG;
  if (!roomFor(iter, std::ptrdiff_t(len15Size(perm.length)) + perm.length)) return TROX_RET_NO_ROOM;
  iter->curPos = putLen15Bytes(iter->curPos, perm);
  return TROX_RET_SUCCESS;
}

// Writes entry data with its len16 length: -23 beyond 0xFFFF, -21 without room.
inline int encodeLen16Data(TroxEncodeIterator* iter, const TroxBufferPair& data) {
  if (data.length > kLen16Max) return TROX_RET_DATA_TOO_LONG;
  if (!roomFor(iter, std::ptrdiff_t(len16Size(data.length)) + data.length)) return TROX_RET_NO_ROOM;
  iter->curPos = putLen16Bytes(iter->curPos, data);
  return TROX_RET_SUCCESS;
}

// ---- entries opened in place (filter lists and maps) ----------------------------
// The level's flags: 2 once an entry carried permission data; 4 while the
// entry opened in place carries some, until it completes.
constexpr uint8_t kLevelPerm = 2;
constexpr uint8_t kLevelPendingPerm = 4;

// After the entry's header: the data length slot (none when the entry has no
// data; slot1Pos then marks where data would begin, so that data written
// anyway is noticed), state 8.
inline int openEntryData(TroxEncodeIterator* iter, TroxEncodeLevel* lv, bool hasData, uint16_t maxSize) {
  if (!hasData) {
    lv->slot1Pos = iter->curPos;
    lv->slot1Width = 0;
    lv->state = kStEntryInit;
    return TROX_RET_SUCCESS;
  }
  const uint8_t width = len16SlotWidth(maxSize);
  if (!roomFor(iter, width)) {
    lv->state = kStEntryFailed;
    return TROX_RET_NO_ROOM;
  }
  reserveSlot(iter, lv->slot1Pos, lv->slot1Width, width);
  lv->state = kStEntryInit;
  return TROX_RET_SUCCESS;
}
// Completes an entry opened in place: patches its data length and counts it,
// or drops it. An entry that could not be opened cannot complete with success.
inline int completeEntryData(TroxEncodeIterator* iter, TroxEncodeLevel* lv, bool success) {
  const bool perm = lv->flags & kLevelPendingPerm;
  lv->flags &= uint8_t(~kLevelPendingPerm);
  if (lv->state == kStEntryFailed) {
    iter->curPos = lv->entryStart;
    lv->state = kStWait;
    return success ? TROX_RET_FAILURE : TROX_RET_SUCCESS;
  }
  if (lv->state != kStEntryInit) return TROX_RET_BAD_ARGUMENT;
  if (!success) {
    iter->curPos = lv->entryStart;
    lv->state = kStWait;
    return TROX_RET_SUCCESS;
  }
  if (lv->slot1Width == 0) {
    // An entry without data: anything written for it cannot be carried.
    if (iter->curPos != lv->slot1Pos) {
      lv->state = kStFailed;
      return TROX_RET_BAD_DATA;
    }
  } else if (const int ret = patchLen16Slot(iter, lv->slot1Pos, lv->slot1Width)) {
    lv->state = kStFailed;
    return ret;
  }
  lv->slot1Pos = nullptr;
  lv->slot1Width = 0;
  if (perm) lv->flags |= kLevelPerm;
  ++lv->count;
  lv->state = kStWait;
  return TROX_RET_SUCCESS;
}

// ---- completing a container ------------------------------------------------------

// The level a Complete call works on: none when the iterator is not inside a
// container of the type. A level refused as too deep was never opened; its
// Complete only steps back out of it (Refused set).
inline TroxEncodeLevel* completingLevel(TroxEncodeIterator* iter, uint8_t type, bool* refused) {
  *refused = false;
  if (iter->level >= TROX_ITER_MAX_LEVELS) {
    --iter->level;
    *refused = true;
    return nullptr;
  }
  return currentEncodeLevel(iter, type);
}
// True while a Complete with success would leave lengths unpatched or a
// header half written.
inline bool levelLeftOpen(const TroxEncodeLevel* lv) {
  return lv->state == kStEntryInit || lv->state == kStEntryFailed || lv->state == kStFailed ||
         lv->state == kStMapSetDefs || lv->state == kStMapSummary;
}
// Finishes a filter list, map or array: writes the count with success (the
// count field holds CountBytes bytes), else drops the container; leaves the
// level. A container with parts left open is dropped and reported with -26.
template <unsigned CountBytes>
inline int completeContainer(TroxEncodeIterator* iter, uint8_t type, bool success) {
  bool refused;
  TroxEncodeLevel* lv = completingLevel(iter, type, &refused);
  if (refused) return TROX_RET_SUCCESS;
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  int ret = TROX_RET_SUCCESS;
  if (success && levelLeftOpen(lv)) {
    ret = TROX_RET_TRUNCATED;
    success = false;
  }
  if (success) {
    if (CountBytes == 1)
      *U(lv->countPos) = uint8_t(lv->count);
    else
      put16(U(lv->countPos), lv->count);
  } else {
    iter->curPos = lv->containerStart;
  }
  --iter->level;
  return ret;
}

// ---- decoding ----------------------------------------------------------------------

// Opens a container level for decoding; an empty level is left at once and
// reported (true) so that the caller returns its "no bytes" code.
inline int openDecodeContainer(TroxDecodeIterator* iter, uint8_t type, void* container, TroxDecodeLevel** lv,
                               bool* empty) {
  const int ret = openDecodeLevel(iter, type, container, lv);
  if (ret < 0) return ret;
  *empty = iter->curPos == (*lv)->endPos;
  if (*empty) leaveDecodeLevels(iter);
  return TROX_RET_SUCCESS;
}
// The level of the given type the iterator is on, or none.
inline TroxDecodeLevel* currentDecodeLevel(TroxDecodeIterator* iter, uint8_t type) {
  if (iter->level < 0 || iter->level >= TROX_ITER_MAX_LEVELS) return nullptr;
  TroxDecodeLevel* lv = &iter->levels[iter->level];
  return lv->containerType == type ? lv : nullptr;
}
// Puts the iterator on an entry's data: the next level ends where the data do.
inline void positionOnData(TroxDecodeIterator* iter, cu8p data, uint32_t length) {
  iter->levels[iter->level + 1].endPos = C(data) + length;
  iter->curPos = C(data);
}
inline void setPair(TroxBufferPair* pair, cu8p data, uint32_t length) {
  pair->length = length;
  pair->data = C(data);
}

}  // namespace trox_codec

#endif
