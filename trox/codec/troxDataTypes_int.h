// The data type table that dispatches per-type work, the fixed-length item
// tables, encode level states and the level helpers every container shares.
#ifndef TROX_CODEC_TROXDATATYPES_INT_H
#define TROX_CODEC_TROXDATATYPES_INT_H

#include <array>

#include "codec/troxCodecBase.h"
#include "codec/troxWire_int.h"

namespace trox_codec {

using EncodeFn = int (*)(TroxEncodeIterator*, const void* value);
// Reads the length of the value at the level's next entry position (bounded
// by the set data end while set-defined entries remain, else the level end),
// reports the value's bytes and moves the next entry position past them.
using SkipFn = int (*)(TroxDecodeIterator*, TroxBufferPair* span);
using DecodeToTextFn = int (*)(TroxDecodeIterator*, TroxBufferPair* text);
using ValueToTextFn = int (*)(const void* value, TroxBufferPair* text);
using DecodeFn = int (*)(TroxDecodeIterator*, void* value);

struct TroxDataTypeInfo {
  uint8_t dataType;
  uint8_t baseType;
  uint8_t maxSize;  // including the length prefix; 255 variable
  uint32_t bits;    // non-zero for every defined type
  EncodeFn encode;  // with length prefix (set form for 64..80)
  SkipFn skip;
  DecodeToTextFn decodeToText;
  ValueToTextFn valueToText;
  EncodeFn encodeRaw;
  DecodeFn decode;
  const char* name;
};

// The table, indexed by data type code; looked up inline, as every entry
// encoded or decoded consults it.
extern const std::array<TroxDataTypeInfo, 256> kTypeTable;
inline const TroxDataTypeInfo& typeInfo(uint8_t dataType) { return kTypeTable[dataType]; }
// The base types alone (64 to a cache line, where the table holds one row),
// for the entry decoders.
extern const std::array<uint8_t, 256> kBaseTypes;
inline uint8_t baseTypeOf(uint8_t dataType) { return kBaseTypes[dataType]; }

// The entry form of a value of a primitive type (below 64) whose table row
// has an encoder; the same as calling that encoder.
int encodeEntryValue(TroxEncodeIterator* iter, uint8_t dataType, const void* value);

// Fixed-length array items: the set-defined type for (primitive, item length)
// (0 when none) and its encoder (none when none). Types up to 19, lengths 0..9.
uint8_t fixedItemType(uint8_t primitiveType, unsigned itemLength);
EncodeFn fixedItemEncoder(uint8_t primitiveType, unsigned itemLength);

// Text of a value, and of the encoded value at the cursor (a blank gives the
// empty text and 15; a decoder's failure is returned).
int primitiveValueToText(const void* value, uint8_t type, TroxBufferPair* text);
int encodedPrimitiveToText(TroxDecodeIterator* iter, uint8_t type, TroxBufferPair* text);

// Encoders of the entry and set forms, used by the table and the containers.
int encodeBlankSetForm(TroxEncodeIterator* iter, uint8_t dataType);

// States of an encode level.
enum : uint8_t {
  kStOpened = 0,
  kStMapSetDefs = 1,
  kStMapSummary = 2,
  kStSetEntries = 3,
  kStSetEntryInit = 4,
  kStEntryValue = 5,
  kStMapKey = 6,
  kStWait = 7,
  kStEntryInit = 8,
  kStEntryFailed = 9,
  kStSetEntryFailed = 10,
  kStExtHeader = 11,
  kStKeyAttribBody = 12,
  kStKeyAttribExtHeader = 13,
  kStFailed = 14
};

// ---- encode levels ----------------------------------------------------------

// Opens a level: -33 beyond the deepest level (the level stays incremented;
// the caller abandons the iterator).
inline int openEncodeLevel(TroxEncodeIterator* iter, uint8_t type, void* container, TroxEncodeLevel** out) {
  if (++iter->level >= TROX_ITER_MAX_LEVELS) return TROX_RET_TOO_DEEP;
  TroxEncodeLevel* lv = &iter->levels[iter->level];
  *lv = TroxEncodeLevel{};
  lv->containerType = type;
  lv->container = container;
  lv->containerStart = iter->curPos;
  *out = lv;
  return TROX_RET_SUCCESS;
}
// The open level of the given container type, or none when the iterator is
// not inside such a container.
inline TroxEncodeLevel* currentEncodeLevel(TroxEncodeIterator* iter, uint8_t type) {
  if (iter->level < 0 || iter->level >= TROX_ITER_MAX_LEVELS) return nullptr;
  TroxEncodeLevel* lv = &iter->levels[iter->level];
  return lv->containerType == type ? lv : nullptr;
}

// Reserves a length slot of the given width at the current position.
inline void reserveSlot(TroxEncodeIterator* iter, char*& pos, uint8_t& width, uint8_t w) {
  pos = iter->curPos;
  width = w;
  iter->curPos += w;
}
// Writes the number of bytes after a len16 slot into it: -29 when they do
// not fit its width.
inline int patchLen16Slot(const TroxEncodeIterator* iter, char* pos, uint8_t width) {
  if (width == 0) return TROX_RET_SUCCESS;
  std::ptrdiff_t n = iter->curPos - (pos + width);
  if (width == 1) {
    if (n > 253) return TROX_RET_BAD_DATA;
    *U(pos) = uint8_t(n);
  } else {
    if (n > 0xFFFF) return TROX_RET_BAD_DATA;
    U(pos)[0] = 0xFE;
    put16(U(pos) + 1, uint16_t(n));
  }
  return TROX_RET_SUCCESS;
}
// The same for a len15 slot of one or two bytes.
inline int patchLen15Slot(const TroxEncodeIterator* iter, char* pos, uint8_t width) {
  std::ptrdiff_t n = iter->curPos - (pos + width);
  if (width == 1) {
    if (n >= 0x80) return TROX_RET_BAD_DATA;
    *U(pos) = uint8_t(n);
  } else {
    if (n > 0x7FFF) return TROX_RET_BAD_DATA;
    U(pos)[0] = uint8_t(0x80 | (n >> 8));
    U(pos)[1] = uint8_t(n);
  }
  return TROX_RET_SUCCESS;
}
// Width of an in-place len16 slot chosen from the caller's size estimate.
inline uint8_t len16SlotWidth(uint32_t maxSize) { return (maxSize == 0 || maxSize > 253) ? 3 : 1; }
inline uint8_t len15SlotWidth(uint32_t maxSize) { return (maxSize == 0 || maxSize >= 128) ? 2 : 1; }

// ---- decode levels ----------------------------------------------------------

// Opens a level whose end the entry decoder (or the buffer set-up for level
// 0) has recorded: -33 beyond the deepest level, -22 when the current
// position is not within it. An empty buffer without data has no bytes.
inline int openDecodeLevel(TroxDecodeIterator* iter, uint8_t type, void* container, TroxDecodeLevel** out) {
  if (iter->level + 1 >= TROX_ITER_MAX_LEVELS) return TROX_RET_TOO_DEEP;
  TroxDecodeLevel* lv = &iter->levels[iter->level + 1];
  if (!lv->endPos != !iter->curPos || iter->curPos > lv->endPos) return TROX_RET_BAD_ARGUMENT;
  ++iter->level;
  const char* end = lv->endPos;
  *lv = TroxDecodeLevel{};
  lv->endPos = end;
  lv->containerType = type;
  lv->container = container;
  *out = lv;
  return TROX_RET_SUCCESS;
}
// Leaves the exhausted level and any message levels that end with it.
void leaveDecodeLevels(TroxDecodeIterator* iter);

// The bytes a primitive decoder reads: from the current position to the end
// recorded for the next deeper level.
inline bool primitiveBytes(const TroxDecodeIterator* iter, cu8p& p, uint32_t& n) {
  const char* end = iter->levels[iter->level + 1].endPos;
  if (!iter->curPos != !end || iter->curPos > end) return false;
  p = U(iter->curPos);
  n = uint32_t(end - iter->curPos);
  return true;
}
// Bounds of the next value for a skip operation.
inline void skipBounds(const TroxDecodeIterator* iter, cu8p& p, cu8p& end) {
  const TroxDecodeLevel& lv = iter->levels[iter->level];
  p = U(lv.nextEntryPos);
  end = U(lv.setDataEnd ? lv.setDataEnd : lv.endPos);
}

}  // namespace trox_codec

#endif
