/* Jeb wire-format codec: text forms of values, states, qualities of service,
 * dates and times; the names of message classes, domain types, stream and
 * data states and state codes; parsers of reals, dates, times, date-times
 * and dotted IPv4 addresses.
 *
 * A text buffer is a buffer pair whose length is the capacity on entry
 * (room for the terminating zero included) and the number of characters
 * written on return. Writers fail with -1 when the text and its terminator
 * do not fit. Parsers read a text bounded by its length. */
#ifndef TROX_CODEC_TROXTEXT_H
#define TROX_CODEC_TROXTEXT_H

#include "codec/troxCodecBase.h"
#include "codec/troxPrimitive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Domain types. */
enum {
  TROX_DMT_LOGIN = 1,
  TROX_DMT_SOURCE = 4,
  TROX_DMT_DICTIONARY = 5,
  TROX_DMT_MARKET_PRICE = 6,
  TROX_DMT_MARKET_BY_ORDER = 7,
  TROX_DMT_MARKET_BY_PRICE = 8,
  TROX_DMT_MARKET_MAKER = 9,
  TROX_DMT_SYMBOL_LIST = 10,
  TROX_DMT_HISTORY = 12,
  TROX_DMT_HEADLINE = 13,
  TROX_DMT_STORY = 14,
  TROX_DMT_REPLAYHEADLINE = 15,
  TROX_DMT_REPLAYSTORY = 16,
  TROX_DMT_TRANSACTION = 17,
  TROX_DMT_YIELD_CURVE = 22,
  TROX_DMT_MAX_VALUE = 255
};

/* State codes (17 and 18 are not defined). */
enum {
  TROX_SC_NONE = 0,
  TROX_SC_NOT_FOUND = 1,
  TROX_SC_TIMEOUT = 2,
  TROX_SC_NOT_ENTITLED = 3,
  TROX_SC_INVALID_ARGUMENT = 4,
  TROX_SC_USAGE_ERROR = 5,
  TROX_SC_PREEMPTED = 6,
  TROX_SC_JIT_CONFLATION_STARTED = 7,
  TROX_SC_REALTIME_RESUMED = 8,
  TROX_SC_FAILOVER_STARTED = 9,
  TROX_SC_FAILOVER_COMPLETED = 10,
  TROX_SC_GAP_DETECTED = 11,
  TROX_SC_NO_RESOURCES = 12,
  TROX_SC_TOO_MANY_ITEMS = 13,
  TROX_SC_ALREADY_OPEN = 14,
  TROX_SC_SOURCE_UNKNOWN = 15,
  TROX_SC_NOT_OPEN = 16,
  TROX_SC_NON_UPDATING_ITEM = 19,
  TROX_SC_UNSUPPORTED_VIEW_TYPE = 20,
  TROX_SC_INVALID_VIEW = 21,
  TROX_SC_FULL_VIEW_PROVIDED = 22,
  TROX_SC_UNABLE_TO_REQUEST_AS_BATCH = 23
};

/* Names and texts. Message class names are none outside 1..8; the others
 * give their "Unknown ..." text for values without a name. */
const char* troxMsgClassName(uint8_t msgClass);
const char* troxDomainTypeName(uint8_t domainType);
/* The domain type whose name equals the text exactly, 0 when none does. */
uint8_t troxDomainTypeFromName(const char* name);
const char* troxStreamStateName(uint8_t streamState);
const char* troxStreamStateText(uint8_t streamState);
const char* troxDataStateName(uint8_t dataState);
const char* troxDataStateText(uint8_t dataState);
const char* troxStateCodeName(uint8_t code);
const char* troxStateCodeText(uint8_t code);
const char* troxQosTimelinessText(uint8_t timeliness);
const char* troxQosRateText(uint8_t rate);

/* Writers of value texts. */
int troxQosToText(TroxBufferPair* text, const TroxQos* qos);
int troxStateToText(TroxBufferPair* text, const TroxState* state);
/* type: TROX_DT_DATE, TROX_DT_TIME or TROX_DT_DATETIME (-24 otherwise). */
int troxDateTimeToText(TroxBufferPair* text, uint8_t type, const TroxDateTime* dateTime);
int troxRealToText(TroxBufferPair* text, const TroxReal* real);

/* Parsers: 0, or -29 for text they cannot read. */
int troxTextToReal(TroxReal* real, const TroxBufferPair* text);
int troxTextToDouble(double* value, const TroxBufferPair* text);
int troxTextToDate(TroxDate* date, const TroxBufferPair* text);
int troxTextToTime(TroxTime* time, const TroxBufferPair* text);
int troxTextToDateTime(TroxDateTime* dateTime, const TroxBufferPair* text);
/* "JAN".."DEC" (exactly) give 1..12, anything else 0. */
uint8_t troxMonthFromName(const char* name);

/* Dotted IPv4: exactly four parts below 256; 0 or -1. The text form needs
 * at most 16 bytes with its terminator; the characters written are returned. */
int troxIPv4FromText(const char* text, uint32_t* address);
int troxIPv4ToText(uint32_t address, char* text);

/* The package, internal version and build date texts, the same that the
 * transport API reports. */
typedef struct TroxCodecVersionInfo {
  const char* productVersion;
  const char* internalVersion;
  const char* productDate;
} TroxCodecVersionInfo;
void troxQueryCodecLibraryVersion(TroxCodecVersionInfo* info);

#ifdef __cplusplus
}
#endif

#endif
