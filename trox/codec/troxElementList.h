/* Jeb wire-format codec: element lists (named, typed entries) and local
 * element set definitions. */
#ifndef TROX_CODEC_TROXELEMENTLIST_H
#define TROX_CODEC_TROXELEMENTLIST_H

#include "codec/troxCodecBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of an element list. */
enum {
  TROX_ELF_HAS_ELEMENT_LIST_INFO = 0x01,
  TROX_ELF_HAS_SET_DATA = 0x02,
  TROX_ELF_HAS_SET_ID = 0x04,
  TROX_ELF_HAS_STANDARD_DATA = 0x08
};

typedef struct TroxElementList {
  uint8_t flags;
  uint16_t listNumber;
  uint16_t setId; /* 0 when absent */
  TroxBufferPair encodedSetData;
  TroxBufferPair encodedEntries; /* the standard entries */
} TroxElementList;

typedef struct TroxElementEntry {
  TroxBufferPair name;
  uint8_t dataType; /* a TROX_DT_ code */
  TroxBufferPair encodedData;
} TroxElementEntry;

typedef struct TroxElementSetDefEntry {
  TroxBufferPair name;
  uint8_t dataType; /* primitive, set-defined 64..80 or container; 255 none */
} TroxElementSetDefEntry;

#define TROX_SET_ID_FREE 255

typedef struct TroxElementSetDef {
  uint16_t setId; /* TROX_SET_ID_FREE marks a free slot */
  uint8_t count;
  TroxElementSetDefEntry* entries;
} TroxElementSetDef;

/* Set ids 0..15. Decoding stores the entries of all sets in entryStorage
 * (its length in bytes); without caller storage the decoder uses an area of
 * the calling thread for the current nesting level, valid until that thread
 * decodes set definitions again at the same level or ends. */
#define TROX_MAX_LOCAL_SET_DEFS 16
typedef struct TroxLocalElementSetDefDb {
  TroxElementSetDef definitions[TROX_MAX_LOCAL_SET_DEFS];
  TroxBufferPair entryStorage;
} TroxLocalElementSetDefDb;

/* Set-up: every slot free, no entry storage. */
static inline void troxClearLocalElementSetDefDb(TroxLocalElementSetDefDb* db) {
  memset(db, 0, sizeof *db);
  for (int i = 0; i < TROX_MAX_LOCAL_SET_DEFS; ++i) db->definitions[i].setId = TROX_SET_ID_FREE;
}

/* Encoding: ListInit; the set-defined entries in definition order (Entry, or
 * EntryInit ... EntryComplete), then the standard entries; ListComplete. */
int troxEncodeElementListInit(TroxEncodeIterator* iter, TroxElementList* list,
                              const TroxLocalElementSetDefDb* setDefs, uint16_t maxSetDataSize);
int troxEncodeElementEntry(TroxEncodeIterator* iter, TroxElementEntry* entry, const void* value);
int troxEncodeElementEntryInit(TroxEncodeIterator* iter, TroxElementEntry* entry, uint16_t maxEncodedSize);
int troxEncodeElementEntryComplete(TroxEncodeIterator* iter, TroxBool success);
int troxEncodeElementListComplete(TroxEncodeIterator* iter, TroxBool success);

/* Decoding: 0, TROX_RET_SET_UNDEFINED (set data skipped), or
 * TROX_RET_EMPTY_CONTAINER; then entries until TROX_RET_CONTAINER_END. */
int troxDecodeElementList(TroxDecodeIterator* iter, TroxElementList* list,
                          const TroxLocalElementSetDefDb* setDefs);
int troxDecodeElementEntry(TroxDecodeIterator* iter, TroxElementEntry* entry);

/* The local set definition block. */
int troxEncodeLocalElementSetDefDb(TroxEncodeIterator* iter, const TroxLocalElementSetDefDb* setDefs);
int troxDecodeLocalElementSetDefDb(TroxDecodeIterator* iter, TroxLocalElementSetDefDb* setDefs);

#ifdef __cplusplus
}
#endif

#endif
