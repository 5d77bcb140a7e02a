/* Jeb wire-format codec: the buffer pair, return codes, data type codes and
 * the encode and decode iterators with their nesting levels.
 *
 * The codec is a set of plain functions over caller-owned records. Encoders
 * write straight into the caller's buffer; decoders hand back pairs that
 * point into the decoded bytes. Every multi-byte number on the wire is
 * big-endian. */
#ifndef TROX_CODEC_TROXCODECBASE_H
#define TROX_CODEC_TROXCODECBASE_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t TroxBool;
#define TROX_TRUE 1
#define TROX_FALSE 0

/* A length and the bytes it counts: the two fields with which a transport
 * buffer begins. A pair of length 0 is empty whatever its pointer. */
typedef struct TroxBufferPair {
  uint32_t length;
  char* data;
} TroxBufferPair;

/* Sets length 0 and pointer none. */
void troxClearBuffer(TroxBufferPair* buffer);
/* True when both pairs hold the same number of bytes and the same bytes. */
TroxBool troxBufferEqual(const TroxBufferPair* a, const TroxBufferPair* b);

/* Return codes: negative codes are failures, positive codes are successes
 * that tell the caller something. The transport's header (Trox/Impl/trox.h)
 * defines SUCCESS, FAILURE, NO_ROOM and BAD_ARGUMENT as macros of the same
 * values when it comes first: the members below take their place. */
#undef TROX_RET_SUCCESS
#undef TROX_RET_FAILURE
#undef TROX_RET_NO_ROOM
#undef TROX_RET_BAD_ARGUMENT
typedef enum TroxRet {
  TROX_RET_SUCCESS = 0,
  TROX_RET_KEY_ATTRIB_NEXT = 11,
  TROX_RET_EXT_HEADER_NEXT = 12,
  TROX_RET_ENCODE_CONTAINER = 13,
  TROX_RET_CONTAINER_END = 14,
  TROX_RET_BLANK = 15,
  TROX_RET_EMPTY_CONTAINER = 16,
  TROX_RET_SET_DONE = 17,
  TROX_RET_SET_UNDEFINED = 18,
  TROX_RET_NO_SET_DEFS = 19,
  TROX_RET_FAILURE = -1,
  TROX_RET_NO_ROOM = -21,
  TROX_RET_BAD_ARGUMENT = -22,
  TROX_RET_DATA_TOO_LONG = -23,
  TROX_RET_UNSUPPORTED_TYPE = -24,
  TROX_RET_BAD_CONTAINER = -25,
  TROX_RET_TRUNCATED = -26,
  TROX_RET_MISSING_SET_DEF = -27,
  TROX_RET_BAD_DATA = -29,
  TROX_RET_BAD_SET_ID = -30,
  TROX_RET_TOO_MANY_SETS = -31,
  TROX_RET_DUPLICATE_SET = -32,
  TROX_RET_TOO_DEEP = -33,
  TROX_RET_OUT_OF_RANGE = -34
} TroxRet;

/* Data type codes. 0..63 primitives, 64..80 the fixed-size forms used inside
 * set data and fixed-length arrays, 128 and above containers (written on the
 * wire as code - 128). */
enum {
  TROX_DT_UNKNOWN = 0,
  TROX_DT_INT = 3,
  TROX_DT_UINT = 4,
  TROX_DT_FLOAT = 5,
  TROX_DT_DOUBLE = 6,
  TROX_DT_REAL = 8,
  TROX_DT_DATE = 9,
  TROX_DT_TIME = 10,
  TROX_DT_DATETIME = 11,
  TROX_DT_QOS = 12,
  TROX_DT_STATE = 13,
  TROX_DT_ENUM = 14,
  TROX_DT_ARRAY = 15,
  TROX_DT_BUFFER = 16,
  TROX_DT_ASCII_STRING = 17,
  TROX_DT_UTF8_STRING = 18,
  TROX_DT_VARNEX_STRING = 19,
  TROX_DT_INT_1 = 64,
  TROX_DT_UINT_1 = 65,
  TROX_DT_INT_2 = 66,
  TROX_DT_UINT_2 = 67,
  TROX_DT_INT_4 = 68,
  TROX_DT_UINT_4 = 69,
  TROX_DT_INT_8 = 70,
  TROX_DT_UINT_8 = 71,
  TROX_DT_FLOAT_4 = 72,
  TROX_DT_DOUBLE_8 = 73,
  TROX_DT_REAL_4RB = 74,
  TROX_DT_REAL_8RB = 75,
  TROX_DT_DATE_4 = 76,
  TROX_DT_TIME_3 = 77,
  TROX_DT_TIME_5 = 78,
  TROX_DT_DATETIME_7 = 79,
  TROX_DT_DATETIME_9 = 80,
  TROX_DT_NO_DATA = 128,
  TROX_DT_OPAQUE = 130,
  TROX_DT_XML = 131,
  TROX_DT_FIELD_LIST = 132,
  TROX_DT_ELEMENT_LIST = 133,
  TROX_DT_ANSI_PAGE = 134,
  TROX_DT_FILTER_LIST = 135,
  TROX_DT_VECTOR = 136,
  TROX_DT_MAP = 137,
  TROX_DT_SERIES = 138,
  TROX_DT_MSG = 141
};

/* Nesting levels of both iterators. */
#define TROX_ITER_MAX_LEVELS 16

struct TroxElementSetDef;

/* One open container of an encode iterator. Saved positions point into the
 * target buffer; a position that is not in use is none. */
typedef struct TroxEncodeLevel {
  char* countPos;       /* reserved count field */
  char* entryStart;     /* roll-back point of the entry being encoded */
  char* containerStart; /* roll-back point of the container */
  uint16_t count;       /* entries encoded */
  uint8_t state;
  uint8_t containerType;
  uint8_t flags; /* 2: some entry carried permission data */
  void* container; /* the caller's record being encoded */
  const struct TroxElementSetDef* setDef; /* local set definition in force */
  char* slot1Pos; /* first length slot */
  uint8_t slot1Width;
  char* slot2Pos; /* second length slot */
  uint8_t slot2Width;
} TroxEncodeLevel;

typedef struct TroxEncodeIterator {
  TroxBufferPair* buffer; /* target; the encoder writes into its data */
  char* curPos;
  char* endPos; /* data + length */
  uint8_t majorVersion; /* carried for the caller, consulted by no encoder */
  uint8_t minorVersion;
  int8_t level; /* -1 when no container is open */
  TroxEncodeLevel levels[TROX_ITER_MAX_LEVELS];
} TroxEncodeIterator;

/* One open container of a decode iterator. */
typedef struct TroxDecodeLevel {
  const char* endPos; /* end of this level's data */
  void* container;    /* the caller's record being decoded */
  const char* nextEntryPos;
  const struct TroxElementSetDef* setDef;
  uint32_t totalCount; /* standard and set-defined entries together */
  uint32_t decodedCount;
  uint16_t setCount;
  uint16_t setDecodedCount;
  uint8_t containerType;
  const char* setDataEnd; /* end of the set data while set-defined entries remain */
  /* Read off the container's header, so that its entries do not depend on the
   * caller's record: */
  uint8_t headerFlags;   /* filter lists and maps: the container's flags */
  uint8_t entryType;     /* filter lists and maps: the entries' container type;
                            arrays: the item type as written; maps: the key type */
  uint8_t keyType;       /* maps: the key primitive type as written */
  uint16_t itemLength;   /* arrays: the fixed item length, 0 when items carry their own */
} TroxDecodeLevel;

/* The record after the deepest level holds the end of the data of the entry
 * that the deepest level decoded last, where a primitive decoder reads up to. */
typedef struct TroxDecodeIterator {
  uint8_t majorVersion;
  uint8_t minorVersion;
  int8_t level; /* -1 when no container is open */
  const char* curPos;
  TroxDecodeLevel levels[TROX_ITER_MAX_LEVELS + 1];
} TroxDecodeIterator;

/* Iterator set-up: clear, then attach a buffer. A level's record is set up
 * whole as its container opens, so only the head is cleared (the levels
 * take 1.3 KB, more than a short message takes to encode). */
static inline void troxClearEncodeIterator(TroxEncodeIterator* iter) {
  iter->buffer = NULL;
  iter->curPos = NULL;
  iter->endPos = NULL;
  iter->majorVersion = 14;
  iter->minorVersion = 0;
  iter->level = -1;
}
static inline void troxSetEncodeIteratorBuffer(TroxEncodeIterator* iter, TroxBufferPair* buffer) {
  iter->buffer = buffer;
  iter->curPos = buffer->data;
  iter->endPos = buffer->data + buffer->length;
}
/* A decode level's record is likewise set up as its container opens, all but
 * its end, which whoever places the iterator on the level's bytes records
 * first: the ends are cleared, so that a level no one placed the iterator on
 * has no bytes. */
static inline void troxClearDecodeIterator(TroxDecodeIterator* iter) {
  int i;
  iter->majorVersion = 14;
  iter->minorVersion = 0;
  iter->level = -1;
  iter->curPos = NULL;
  for (i = 0; i <= TROX_ITER_MAX_LEVELS; ++i) iter->levels[i].endPos = NULL;
}
static inline void troxSetDecodeIteratorBuffer(TroxDecodeIterator* iter, const TroxBufferPair* buffer) {
  iter->curPos = buffer->data;
  iter->levels[0].endPos = buffer->data + buffer->length;
}
/* Bytes written so far by an encode iterator. */
static inline uint32_t troxEncodedLength(const TroxEncodeIterator* iter) {
  return (uint32_t)(iter->curPos - iter->buffer->data);
}

/* Moves an encode in progress into a new buffer at least as long as the
 * current one: copies what was written and shifts every saved position.
 * -21 when the new buffer is shorter. */
int troxRealignEncodeIterator(TroxEncodeIterator* iter, TroxBufferPair* newBuffer);
/* Copies pre-encoded bytes to the current position; -21 when they do not fit. */
int troxEncodeRawBytes(TroxEncodeIterator* iter, const TroxBufferPair* bytes);

TroxBool troxIsPrimitiveType(uint8_t dataType);
TroxBool troxIsContainerType(uint8_t dataType);
/* Largest encoded size including the length prefix, 255 for variable
 * length, 0 for containers. */
uint8_t troxPrimitiveTypeMaxSize(uint8_t dataType);
/* "TROX_DT_..." or none for codes without a name. */
const char* troxDataTypeName(uint8_t dataType);

/* The value of a primitive in its raw form (no length prefix); -1 when the
 * type has none or the value cannot be written. */
int troxEncodePrimitiveNoLength(TroxEncodeIterator* iter, uint8_t dataType, const void* value);
/* Decodes the primitive the decode iterator is positioned on through the data
 * type table: only a zero-length value is blank there. -1 for codes of 64 and
 * above, types without a decoder and failures. */
int troxDecodePrimitive(TroxDecodeIterator* iter, uint8_t dataType, void* value);
/* Text forms through the data type table; -1 for types without one. */
int troxEncodedPrimitiveToText(TroxDecodeIterator* iter, uint8_t dataType, TroxBufferPair* text);
int troxPrimitiveToText(const void* value, uint8_t dataType, TroxBufferPair* text);

#ifdef __cplusplus
}
#endif

#endif
