// Buffer pairs, iterator realignment, raw bytes, type queries and the
// primitive calls that dispatch through the data type table.
#include <cstring>

#include "codec/troxDataTypes_int.h"

namespace trox_codec {

// Pops one level, then every message level that ends with it: with a message at level 0 and its
// field list at level 1, the list's end takes level to 0 and then to -1, which closes the decode.
void leaveDecodeLevels(TroxDecodeIterator* iter) {
  if (iter->level < 0) return;
  --iter->level;
  while (iter->level >= 0) {
    TroxDecodeLevel& lv = iter->levels[iter->level];
    if (lv.containerType == TROX_DT_NO_DATA) {
      // The end of a message key's attribute container returns the cursor to
      // the message header, saved in the marker level.
      iter->curPos = lv.nextEntryPos;
      // Returns instead of looping on, so that a message below the marker stays open.
      --iter->level;
      return;
    }
    // Any other parent stays open, as it may hold further entries.
    if (lv.containerType != TROX_DT_MSG) return;
    // The end of a message body also ends its message.
    --iter->level;
  }
}

}  // namespace trox_codec

using namespace trox_codec;

namespace {

// A position not in use stays none; one 12 bytes into the old data lands 12 bytes into the new.
char* shifted(char* p, const char* oldData, char* newData) { return p ? newData + (p - oldData) : nullptr; }

// The row of a primitive (codes below 64) for the table's decode and text
// operations.
const TroxDataTypeInfo* primitiveRow(uint8_t dataType) { return dataType < 64 ? &typeInfo(dataType) : nullptr; }

// Folds every negative code into -1, so -21 reaches the caller as -1, while positive codes such as
// 15 for a blank pass through.
int failureOr(int ret) { return ret < 0 ? TROX_RET_FAILURE : ret; }

}  // namespace

extern "C" {

void troxClearBuffer(TroxBufferPair* buffer) {
  buffer->length = 0;
  buffer->data = nullptr;
}

TroxBool troxBufferEqual(const TroxBufferPair* a, const TroxBufferPair* b) {
  if (a->length != b->length) return TROX_FALSE;
  return a->length == 0 || std::memcmp(a->data, b->data, a->length) == 0;
}

// The iterator keeps the pointer to the new pair, which must therefore outlive the encode. The old
// bytes must still be readable during the call, and a refusal changes nothing.
int troxRealignEncodeIterator(TroxEncodeIterator* iter, TroxBufferPair* newBuffer) {
  if (!iter->buffer || !newBuffer) return TROX_RET_BAD_ARGUMENT;
  if (newBuffer->length < iter->buffer->length) return TROX_RET_NO_ROOM;
  char* oldData = iter->buffer->data;
  char* newData = newBuffer->data;
  const size_t written = size_t(iter->curPos - oldData);
  // The two buffers may overlap, hence memmove.
  if (written) std::memmove(newData, oldData, written);
  iter->curPos = newData + written;
  iter->endPos = newData + newBuffer->length;
  // After a container was refused as too deep, level stands at 16, one past the last record, so
  // the walk stops at 15.
  const int top = iter->level < TROX_ITER_MAX_LEVELS ? iter->level : TROX_ITER_MAX_LEVELS - 1;
  for (int i = 0; i <= top; ++i) {
    TroxEncodeLevel& lv = iter->levels[i];
    lv.countPos = shifted(lv.countPos, oldData, newData);
    lv.entryStart = shifted(lv.entryStart, oldData, newData);
    lv.containerStart = shifted(lv.containerStart, oldData, newData);
    lv.slot1Pos = shifted(lv.slot1Pos, oldData, newData);
    lv.slot2Pos = shifted(lv.slot2Pos, oldData, newData);
  }
  iter->buffer = newBuffer;
  return TROX_RET_SUCCESS;
}

int troxEncodeRawBytes(TroxEncodeIterator* iter, const TroxBufferPair* bytes) {
  if (room(iter->curPos, iter->endPos) < std::ptrdiff_t(bytes->length)) return TROX_RET_NO_ROOM;
  if (bytes->length) std::memcpy(iter->curPos, bytes->data, bytes->length);
  iter->curPos += bytes->length;
  return TROX_RET_SUCCESS;
}

TroxBool troxIsPrimitiveType(uint8_t dataType) {
  return dataType < TROX_DT_NO_DATA && typeInfo(dataType).bits != 0;
}

TroxBool troxIsContainerType(uint8_t dataType) {
  if (dataType >= TROX_DT_NO_DATA && dataType <= TROX_DT_MSG) return typeInfo(dataType).bits != 0;
  // Beyond the named range the table is not consulted: 223 and 225 to 255 count as containers, 142
  // to 222 and 224 do not.
  return dataType == 223 || dataType >= 225;
}

uint8_t troxPrimitiveTypeMaxSize(uint8_t dataType) {
  return dataType >= TROX_DT_NO_DATA ? 0 : typeInfo(dataType).maxSize;
}

const char* troxDataTypeName(uint8_t dataType) { return typeInfo(dataType).name; }

int troxEncodePrimitiveNoLength(TroxEncodeIterator* iter, uint8_t dataType, const void* value) {
  if (dataType > TROX_DT_NO_DATA || !value) return TROX_RET_FAILURE;
  const TroxDataTypeInfo& row = typeInfo(dataType);
  return row.encodeRaw ? failureOr(row.encodeRaw(iter, value)) : TROX_RET_FAILURE;
}

int troxDecodePrimitive(TroxDecodeIterator* iter, uint8_t dataType, void* value) {
  const TroxDataTypeInfo* row = primitiveRow(dataType);
  return row && row->decode ? failureOr(row->decode(iter, value)) : TROX_RET_FAILURE;
}

int troxEncodedPrimitiveToText(TroxDecodeIterator* iter, uint8_t dataType, TroxBufferPair* text) {
  // Failure codes are returned unfolded here, unlike in troxDecodePrimitive.
  return primitiveRow(dataType) ? encodedPrimitiveToText(iter, dataType, text) : TROX_RET_FAILURE;
}

int troxPrimitiveToText(const void* value, uint8_t dataType, TroxBufferPair* text) {
  return primitiveRow(dataType) ? primitiveValueToText(value, dataType, text) : TROX_RET_FAILURE;
}

}  // extern "C"
