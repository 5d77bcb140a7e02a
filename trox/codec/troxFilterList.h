/* Jeb wire-format codec: filter lists, whose entries are addressed by a
 * one-byte id. */
#ifndef TROX_CODEC_TROXFILTERLIST_H
#define TROX_CODEC_TROXFILTERLIST_H

#include "codec/troxCodecBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of a filter list. The encoder sets HAS_PERM_DATA itself when an
 * entry carried permission data. */
enum { TROX_FTF_HAS_PERM_DATA = 0x01, TROX_FTF_HAS_TOTAL_COUNT_HINT = 0x02 };
/* Flags of a filter entry. */
enum { TROX_FTEF_HAS_PERM_DATA = 0x01, TROX_FTEF_HAS_CONTAINER_TYPE = 0x02 };
/* Action 3 clears the entry and carries no data. */
enum { TROX_FTEA_CLEAR_ENTRY = 3 };

typedef struct TroxFilterList {
  uint8_t flags;
  uint8_t containerType; /* default type of the entries' data */
  uint8_t totalCountHint;
  TroxBufferPair encodedEntries;
} TroxFilterList;

typedef struct TroxFilterEntry {
  uint8_t flags;
  uint8_t action; /* 0..15 */
  uint8_t id;
  uint8_t containerType; /* the entry's own type with TROX_FTEF_HAS_CONTAINER_TYPE */
  TroxBufferPair permData;
  TroxBufferPair encodedData;
} TroxFilterEntry;

/* Encoding: ListInit; entries (Entry with pre-encoded data, or EntryInit,
 * the data in place, EntryComplete); ListComplete. At most 255 entries. */
int troxEncodeFilterListInit(TroxEncodeIterator* iter, TroxFilterList* list);
int troxEncodeFilterEntry(TroxEncodeIterator* iter, TroxFilterEntry* entry);
int troxEncodeFilterEntryInit(TroxEncodeIterator* iter, TroxFilterEntry* entry, uint16_t maxSize);
int troxEncodeFilterEntryComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeFilterListComplete(TroxEncodeIterator* iter, TroxBool success);

/* Decoding: 0 or TROX_RET_EMPTY_CONTAINER; then entries until
 * TROX_RET_CONTAINER_END, each leaving the iterator on its data. An entry's
 * containerType is the type its data have (its own or the list's). */
int troxDecodeFilterList(TroxDecodeIterator* iter, TroxFilterList* list);
int troxDecodeFilterEntry(TroxDecodeIterator* iter, TroxFilterEntry* entry);

#ifdef __cplusplus
}
#endif

#endif
