/* Jeb wire-format codec: maps, whose entries are addressed by a primitive
 * key, with optional set definitions and summary data. */
#ifndef TROX_CODEC_TROXMAP_H
#define TROX_CODEC_TROXMAP_H

#include "codec/troxCodecBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of a map. The encoder sets HAS_PERM_DATA itself when an entry
 * carried permission data. */
enum {
  TROX_MPF_HAS_SET_DEFS = 0x01,
  TROX_MPF_HAS_SUMMARY_DATA = 0x02,
  TROX_MPF_HAS_PERM_DATA = 0x04,
  TROX_MPF_HAS_TOTAL_COUNT_HINT = 0x08,
  TROX_MPF_HAS_KEY_FIELD_ID = 0x10
};
/* Flags of a map entry. */
enum { TROX_MPEF_HAS_PERM_DATA = 0x01 };
/* Action 3 deletes the entry and carries no data. */
enum { TROX_MPEA_DELETE_ENTRY = 3 };

typedef struct TroxMap {
  uint8_t flags;
  uint8_t keyPrimitiveType;
  int16_t keyFieldId;
  uint8_t containerType; /* type of the entries' data and the summary data */
  TroxBufferPair encodedSetDefs;
  TroxBufferPair encodedSummaryData;
  uint32_t totalCountHint; /* below 2^30 */
  TroxBufferPair encodedEntries;
} TroxMap;

typedef struct TroxMapEntry {
  uint8_t flags;
  uint8_t action; /* 0..15 */
  TroxBufferPair permData;
  TroxBufferPair encodedKey;
  TroxBufferPair encodedData;
} TroxMapEntry;

/* Encoding: MapInit. When it leaves set definitions or summary data to be
 * encoded in place, encode them (a set definition block; a container of the
 * map's type) and call SetDefsComplete or SummaryDataComplete. Then entries
 * (Entry with pre-encoded data, or EntryInit, the data in place,
 * EntryComplete), each keyed by a value of the key type or by an encoded
 * key; MapComplete. At most 65535 entries. */
int troxEncodeMapInit(TroxEncodeIterator* iter, TroxMap* map, uint16_t maxSummarySize, uint16_t maxSetDefsSize);
int troxEncodeMapSetDefsComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeMapSummaryDataComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeMapEntry(TroxEncodeIterator* iter, TroxMapEntry* entry, const void* keyValue);
int troxEncodeMapEntryInit(TroxEncodeIterator* iter, TroxMapEntry* entry, const void* keyValue, uint16_t maxSize);
int troxEncodeMapEntryComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeMapComplete(TroxEncodeIterator* iter, TroxBool success);
/* While a map is being encoded: changes its container type in the header
 * written and in the map record. */
int troxSetMapContainerType(TroxEncodeIterator* iter, uint8_t containerType);

/* Decoding: 0 or TROX_RET_EMPTY_CONTAINER; the iterator is then on the
 * summary data when there are some. Entries until TROX_RET_CONTAINER_END,
 * each leaving the iterator on its data; with keyValue the key is decoded
 * into it through the data type table (a record of the key type). */
int troxDecodeMap(TroxDecodeIterator* iter, TroxMap* map);
int troxDecodeMapEntry(TroxDecodeIterator* iter, TroxMapEntry* entry, void* keyValue);

#ifdef __cplusplus
}
#endif

#endif
