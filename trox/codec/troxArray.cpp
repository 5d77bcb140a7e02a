// Arrays of one primitive type: items that carry their own length, or items
// of one fixed length in the set forms; the in-place decoder.
#include "codec/troxArray.h"
#include "codec/troxContainer_int.h"

namespace trox_codec {
namespace {

// The count on the wire is 16 bits wide.
constexpr uint32_t kMaxItems = 0xFFFF;

// The level keeps a pointer to the caller's array and no copy, so the array must stay alive and
// keep its type and item length until the last entry is written.
const TroxArray& arrayOf(const TroxEncodeLevel* lv) { return *static_cast<const TroxArray*>(lv->container); }

bool isBufferType(uint8_t type) {
  return type == TROX_DT_BUFFER || type == TROX_DT_ASCII_STRING || type == TROX_DT_UTF8_STRING ||
         type == TROX_DT_VARNEX_STRING;
}

// A value as an item: buffers and strings cut or zero-padded to a fixed
// length, everything else through the encoder for (type, item length).
int encodeValue(TroxEncodeIterator* iter, TroxEncodeLevel* lv, uint8_t type, uint16_t itemLength, const void* value) {
  if (itemLength && isBufferType(type)) {
    const TroxBufferPair& b = *static_cast<const TroxBufferPair*>(value);
    if (!roomFor(iter, itemLength)) return TROX_RET_NO_ROOM;
    // With an item length of 4, "xy" is written as 78 79 00 00 and "abcdef" as "abcd". The cut is
    // silent.
    const uint32_t n = b.length < itemLength ? b.length : itemLength;
    // The guard keeps an empty buffer with a null pointer away from memcpy, which does not allow
    // null even for zero bytes.
    if (n) std::memcpy(iter->curPos, b.data, n);
    std::memset(iter->curPos + n, 0, itemLength - n);
    iter->curPos += itemLength;
    return TROX_RET_SUCCESS;
  }
  const EncodeFn encode = itemLength ? fixedItemEncoder(type, itemLength) : typeInfo(type).encode;
  if (!encode) return TROX_RET_BAD_ARGUMENT;
  // The state marks a value in progress while the encoder runs. It goes back to waiting after a
  // failure too, because troxEncodeArrayEntry accepts entries in no other state.
  lv->state = itemLength ? kStSetEntries : kStEntryValue;
  const int ret = encode(iter, value);
  lv->state = kStWait;
  return ret < 0 ? ret : TROX_RET_SUCCESS;
}

// A pre-encoded item: exactly the item length, or with its len16 length.
int encodeItem(TroxEncodeIterator* iter, uint16_t itemLength, const TroxBufferPair& item) {
  if (itemLength == 0) return encodeLen16Data(iter, item);
  // Never read beyond a short item's end.
  if (item.length < itemLength) return TROX_RET_BAD_ARGUMENT;
  if (!roomFor(iter, itemLength)) return TROX_RET_NO_ROOM;
  // Bytes of the item beyond the fixed length are ignored.
  std::memcpy(iter->curPos, item.data, itemLength);
  iter->curPos += itemLength;
  return TROX_RET_SUCCESS;
}

// A blank item: a zero length, or the blank set form of the fixed type.
int encodeBlank(TroxEncodeIterator* iter, uint8_t type, uint16_t itemLength) {
  if (itemLength == 0) return encodeBlankSetForm(iter, TROX_DT_UNKNOWN);
  const uint8_t fixed = fixedItemType(type, itemLength);
  // Types from 64 up are the fixed-length set forms. A lower result means this type has no such
  // form at this length, so there is no blank to write.
  if (fixed < 64) return TROX_RET_BAD_ARGUMENT;
  return encodeBlankSetForm(iter, fixed);
}

}  // namespace
}  // namespace trox_codec

using namespace trox_codec;

extern "C" {

int troxEncodeArrayInit(TroxEncodeIterator* iter, TroxArray* array) {
  // The array names its items by base type and gives their length separately, so set forms are
  // refused here, as are arrays of arrays.
  if (array->primitiveType >= 64 || array->primitiveType == TROX_DT_ARRAY) return TROX_RET_UNSUPPORTED_TYPE;
  TroxEncodeLevel* lv;
  if (const int ret = openEncodeLevel(iter, TROX_DT_ARRAY, array, &lv)) return ret;
  // Six bytes cover the longest header: one for the type, up to three for the item length and two
  // for the count.
  if (!roomFor(iter, 6)) {
    // The level is already open at this point, so it is marked as failed and takes no entries.
    lv->state = kStFailed;
    return TROX_RET_NO_ROOM;
  }
  u8p p = U(iter->curPos);
  *p++ = array->primitiveType;
  p = putLen16(p, array->itemLength);
  // The count is not known yet. Its two bytes are skipped here, and their position is kept so that
  // it can be filled in on completion.
  lv->countPos = C(p);
  iter->curPos = C(p + 2);
  lv->state = kStWait;
  return TROX_RET_SUCCESS;
}

// A value takes precedence over a pre-encoded item. With neither, or with an item of length 0, a
// blank is written.
int troxEncodeArrayEntry(TroxEncodeIterator* iter, const TroxBufferPair* encodedItem, const void* value) {
  TroxEncodeLevel* lv = currentEncodeLevel(iter, TROX_DT_ARRAY);
  if (!lv || lv->state != kStWait) return TROX_RET_BAD_ARGUMENT;
  if (lv->count >= kMaxItems) return TROX_RET_DATA_TOO_LONG;
  const TroxArray& array = arrayOf(lv);
  char* const start = iter->curPos;
  lv->entryStart = start;
  int ret;
  if (value)
    ret = encodeValue(iter, lv, array.primitiveType, array.itemLength, value);
  else if (encodedItem && encodedItem->length)
    ret = encodeItem(iter, array.itemLength, *encodedItem);
  else
    ret = encodeBlank(iter, array.primitiveType, array.itemLength);
  // Going back to the start drops what a failed item has written, and the count stays as it was,
  // so the array remains consistent.
  if (ret < 0) {
    iter->curPos = start;
    return ret;
  }
  ++lv->count;
  return TROX_RET_SUCCESS;
}

int troxEncodeArrayComplete(TroxEncodeIterator* iter, TroxBool success) {
  return completeContainer<2>(iter, TROX_DT_ARRAY, success);
}

int troxDecodeArray(TroxDecodeIterator* iter, TroxArray* array) {
  TroxDecodeLevel* lv;
  bool empty;
  if (const int ret = openDecodeContainer(iter, TROX_DT_ARRAY, array, &lv, &empty)) return ret;
  if (empty) return TROX_RET_BLANK;
  cu8p p = U(iter->curPos);
  const cu8p end = U(lv->endPos);
  // The level was entered when the container was opened, so a bad header has to step back out of
  // it.
  auto truncated = [iter]() {
    --iter->level;
    return TROX_RET_TRUNCATED;
  };
  if (end - p < 3) return truncated();
  const uint8_t type = *p++;
  uint32_t itemLength;
  // The length takes a varying number of bytes, so the two count bytes are checked again after it
  // has been read.
  if (!getLen16(p, end, itemLength) || end - p < 2) return truncated();
  TroxArray a{};
  // The caller sees the base type, while the level keeps the type byte from the wire, which is
  // what selects how items are skipped.
  a.primitiveType = typeInfo(type).baseType;
  a.itemLength = uint16_t(itemLength);
  lv->totalCount = get16(p);
  p += 2;
  // The encoded data starts after the count and runs to the end of the container, so it holds the
  // items without the header.
  setPair(&a.encodedData, p, uint32_t(end - p));
  *array = a;
  lv->entryType = type;
  lv->itemLength = uint16_t(itemLength);
  lv->nextEntryPos = C(p);
  return TROX_RET_SUCCESS;
}

int troxDecodeArrayEntry(TroxDecodeIterator* iter, TroxBufferPair* item) {
  TroxDecodeLevel* lv = currentDecodeLevel(iter, TROX_DT_ARRAY);
  if (!lv) return TROX_RET_BAD_ARGUMENT;
  if (lv->decodedCount >= lv->totalCount) {
    // Running out of items closes the array's level, so the iterator is back in the enclosing
    // container when the end is reported.
    leaveDecodeLevels(iter);
    return TROX_RET_CONTAINER_END;
  }
  TroxBufferPair span;
  if (lv->itemLength) {
    cu8p p = U(lv->nextEntryPos);
    // The count comes from the data and may promise more than is there, so the bytes left are
    // checked for every item. Three items of length 2 need 6 bytes; with 5 the third is truncated.
    if (U(lv->endPos) - p < lv->itemLength) return TROX_RET_TRUNCATED;
    setPair(&span, p, lv->itemLength);
    lv->nextEntryPos = C(p + lv->itemLength);
  } else {
    // Items with their own length are measured by the skip function of the wire type, which also
    // has to move the next entry position, as that is not done here.
    const SkipFn skip = typeInfo(lv->entryType).skip;
    if (!skip) return TROX_RET_UNSUPPORTED_TYPE;
    if (const int ret = skip(iter, &span)) return ret;
  }
  *item = span;
  // The iterator is placed on the item's bytes, so that a primitive decoder called next reads just
  // this item.
  positionOnData(iter, U(span.data), span.length);
  ++lv->decodedCount;
  return TROX_RET_SUCCESS;
}

}  // extern "C"
