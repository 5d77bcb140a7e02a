/* Jeb wire-format codec: arrays of one primitive type. */
#ifndef TROX_CODEC_TROXARRAY_H
#define TROX_CODEC_TROXARRAY_H

#include "codec/troxCodecBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TroxArray {
  uint8_t primitiveType; /* below 64, not TROX_DT_ARRAY */
  uint16_t itemLength;   /* 0: every item carries its own length */
  TroxBufferPair encodedData;
} TroxArray;

/* Encoding: ArrayInit; items, each a value (pointer to the primitive's
 * record), a pre-encoded item or, with neither, a blank; ArrayComplete. At
 * most 65535 items. */
int troxEncodeArrayInit(TroxEncodeIterator* iter, TroxArray* array);
int troxEncodeArrayEntry(TroxEncodeIterator* iter, const TroxBufferPair* encodedItem, const void* value);
int troxEncodeArrayComplete(TroxEncodeIterator* iter, TroxBool success);

/* Decoding: 0, or TROX_RET_BLANK for an array of no bytes; then items until
 * TROX_RET_CONTAINER_END, each leaving the iterator on the item for the
 * primitive decoder of the array's type. */
int troxDecodeArray(TroxDecodeIterator* iter, TroxArray* array);
int troxDecodeArrayEntry(TroxDecodeIterator* iter, TroxBufferPair* item);

#ifdef __cplusplus
}
#endif

#endif
