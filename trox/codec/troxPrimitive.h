/* Jeb wire-format codec: primitive values, their decoders, the conversions
 * between reals and doubles and the comparisons of qualities of service,
 * dates and times. Encoders are reached through the container encoders. */
#ifndef TROX_CODEC_TROXPRIMITIVE_H
#define TROX_CODEC_TROXPRIMITIVE_H

#include "codec/troxCodecBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* value x 10^(hint - 14) for hints 0..21, value / 2^(hint - 22) for 22..30. */
typedef struct TroxReal {
  uint8_t isBlank;
  uint8_t hint;
  int64_t value;
} TroxReal;

/* 0 in a field means unspecified. */
typedef struct TroxDate {
  uint8_t day;
  uint8_t month;
  uint16_t year;
} TroxDate;

/* 255, 255, 255, 0xFFFF is blank. */
typedef struct TroxTime {
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint16_t millisecond;
} TroxTime;

typedef struct TroxDateTime {
  TroxDate date;
  TroxTime time;
} TroxDateTime;

/* timeliness: 0 unspecified, 1 realtime, 2 delayed by an unknown time,
 * 3 delayed by timeInfo; rate: 0 unspecified, 1 tick by tick, 2 just-in-time
 * conflated, 3 conflated by rateInfo; dynamic: bit 0. */
typedef struct TroxQos {
  uint8_t timeliness;
  uint8_t rate;
  uint8_t dynamic;
  uint16_t timeInfo;
  uint16_t rateInfo;
} TroxQos;

enum {
  TROX_STREAM_UNSPECIFIED = 0,
  TROX_STREAM_OPEN = 1,
  TROX_STREAM_NON_STREAMING = 2,
  TROX_STREAM_CLOSED_RECOVER = 3,
  TROX_STREAM_CLOSED = 4,
  TROX_STREAM_REDIRECTED = 5
};
enum { TROX_DATA_NO_CHANGE = 0, TROX_DATA_OK = 1, TROX_DATA_SUSPECT = 2 };

typedef struct TroxState {
  uint8_t streamState;
  uint8_t dataState;
  uint8_t code;
  TroxBufferPair text;
} TroxState;

/* Decoders of the value the decode iterator is positioned on (right after
 * the entry that holds it was decoded): 0, TROX_RET_BLANK or a failure. */
int troxDecodeInt(TroxDecodeIterator* iter, int64_t* value);
int troxDecodeUInt(TroxDecodeIterator* iter, uint64_t* value);
int troxDecodeFloat(TroxDecodeIterator* iter, float* value);
int troxDecodeDouble(TroxDecodeIterator* iter, double* value);
int troxDecodeReal(TroxDecodeIterator* iter, TroxReal* value);
int troxDecodeDate(TroxDecodeIterator* iter, TroxDate* value);
int troxDecodeTime(TroxDecodeIterator* iter, TroxTime* value);
int troxDecodeDateTime(TroxDecodeIterator* iter, TroxDateTime* value);
int troxDecodeQos(TroxDecodeIterator* iter, TroxQos* value);
int troxDecodeState(TroxDecodeIterator* iter, TroxState* value);
int troxDecodeEnum(TroxDecodeIterator* iter, uint16_t* value);
int troxDecodeBuffer(TroxDecodeIterator* iter, TroxBufferPair* value);

/* -1 for a hint above 30 or a value out of the 64-bit range; no value
 * pointer gives a blank. */
int troxDoubleToReal(TroxReal* real, const double* value, uint8_t hint);
int troxFloatToReal(TroxReal* real, const float* value, uint8_t hint);
/* -1 for a blank real or a hint above 30. */
int troxRealToDouble(double* value, const TroxReal* real);

TroxBool troxQosEqual(const TroxQos* a, const TroxQos* b);
/* True when a is the better quality of service. */
TroxBool troxQosRanksHigher(const TroxQos* a, const TroxQos* b);
TroxBool troxQosWithinRange(const TroxQos* best, const TroxQos* worst, const TroxQos* qos);

TroxBool troxDateEqual(const TroxDate* a, const TroxDate* b);
TroxBool troxTimeEqual(const TroxTime* a, const TroxTime* b);
TroxBool troxIsLeapYear(uint16_t year);
TroxBool troxDateIsValid(const TroxDate* date);
TroxBool troxTimeIsValid(const TroxTime* time);
TroxBool troxDateTimeIsValid(const TroxDateTime* dateTime);

/* The system clock now, month 1..12, full year, millisecond 0: 0 or -1. */
int troxDateTimeNowUtc(TroxDateTime* dateTime);
int troxDateTimeNowLocal(TroxDateTime* dateTime);
void troxClearDateTime(TroxDateTime* dateTime);

#ifdef __cplusplus
}
#endif

#endif
