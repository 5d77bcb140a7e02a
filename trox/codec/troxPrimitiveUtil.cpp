// Conversions between reals and doubles, and the comparisons and checks of
// qualities of service, dates and times.
#include <cmath>
#include <ctime>

#include "codec/troxPrimitive.h"

namespace {

// Exact powers of ten as doubles (10^0 .. 10^22 are all representable).
double powerOfTen(unsigned n) {
  // There is no bounds check, so n must stay at or below 22. The callers pass at most 14 (hint 0)
  // when scaling one way and 7 (hint 21) the other way.
  static const double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  return kPow[n];
}

// Converts to the real's value; -1 when the result is not a number or
// outside the 64-bit range.
int toReal(TroxReal* real, const double* value, uint8_t hint) {
  if (hint > 30) return TROX_RET_FAILURE;
  // A null value makes a blank that still carries its hint. The hint is checked first, so even a
  // blank needs one no higher than 30.
  if (!value) {
    real->isBlank = 1;
    real->hint = hint;
    real->value = 0;
    return TROX_RET_SUCCESS;
  }
  double v;
  if (hint >= 22) {
    // Hints from 22 up count in halves, quarters and so on: at hint 25, 2.125 * 8 gives 17. Any
    // remainder is cut toward zero.
    v = std::trunc(*value * std::ldexp(1.0, hint - 22));
  } else {
    // value / 10^(hint - 14), with the exact power on whichever side it is whole.
    const double scaled = hint < 14 ? *value * powerOfTen(14 - hint) : *value / powerOfTen(hint - 14);
    // Halves round upward, also below zero: at hint 13, 1.25 becomes 13 but -1.25 becomes -12.
    v = std::floor(scaled + 0.5);
  }
  // 2^63 is the first double outside the range; -2^63 is inside.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return TROX_RET_FAILURE;
  real->isBlank = 0;
  real->hint = hint;
  real->value = int64_t(v);
  return TROX_RET_SUCCESS;
}

// Lies above the highest rate rank, 0x1FFFF, so an unspecified part can rank as worse than all
// rates.
enum : int32_t { kUnspecifiedRank = 0x20001 };

// Rank of a timeliness (lower is better); unspecified parts rank as given.
int32_t timelinessRank(const TroxQos& q, int32_t unspecified) {
  switch (q.timeliness) {
    case 1:
      return 0;
    case 2:
      return 0x10000;
    case 3:
      return q.timeInfo;
    default:
      return unspecified;
  }
}

int32_t rateRank(const TroxQos& q, int32_t unspecified) {
  switch (q.rate) {
    case 1:
      return 0;
    case 2:
      return 0x1FFFE;
    case 3:
      // A rateInfo of 1000 ranks 1999. The largest ordinary one, 0xFFFE, ranks 0x1FFFB, still
      // ahead of rate 2, while 0xFFFF falls just behind it.
      return q.rateInfo == 0xFFFF ? 0x1FFFF : int32_t(q.rateInfo) * 2 - 1;
    default:
      return unspecified;
  }
}

void tmToDateTime(const struct tm& tm, TroxDateTime* dt) {
  dt->date.day = uint8_t(tm.tm_mday);
  // struct tm counts months from 0 and years from 1900.
  dt->date.month = uint8_t(tm.tm_mon + 1);
  dt->date.year = uint16_t(tm.tm_year + 1900);
  dt->time.hour = uint8_t(tm.tm_hour);
  dt->time.minute = uint8_t(tm.tm_min);
  dt->time.second = uint8_t(tm.tm_sec);
  dt->time.millisecond = 0;
}

// The system clock now, broken down by gmtime_r or localtime_r.
int now(struct tm* (*breakDown)(const time_t*, struct tm*), TroxDateTime* dt) {
  const time_t t = time(nullptr);
  struct tm tm;
  // On failure dt keeps its old contents.
  if (!breakDown(&t, &tm)) return TROX_RET_FAILURE;
  tmToDateTime(tm, dt);
  return TROX_RET_SUCCESS;
}

}  // namespace

extern "C" {

int troxDoubleToReal(TroxReal* real, const double* value, uint8_t hint) { return toReal(real, value, hint); }

int troxFloatToReal(TroxReal* real, const float* value, uint8_t hint) {
  if (!value) return toReal(real, nullptr, hint);
  const double v = *value;
  return toReal(real, &v, hint);
}

int troxRealToDouble(double* value, const TroxReal* real) {
  if (real->isBlank || real->hint > 30) return TROX_RET_FAILURE;
  const double v = double(real->value);
  // Undoes the scaling of toReal: 12345 at hint 12 gives 123.45. Dividing by an exact power avoids
  // multiplying by an inexact 0.01.
  if (real->hint >= 22)
    *value = std::ldexp(v, -(real->hint - 22));
  else if (real->hint < 14)
    *value = v / powerOfTen(14 - real->hint);
  else
    *value = v * powerOfTen(real->hint - 14);
  return TROX_RET_SUCCESS;
}

TroxBool troxQosEqual(const TroxQos* a, const TroxQos* b) {
  return a->timeliness == b->timeliness && a->rate == b->rate && a->timeInfo == b->timeInfo &&
         a->rateInfo == b->rateInfo;
}

TroxBool troxQosRanksHigher(const TroxQos* a, const TroxQos* b) {
  const int32_t ta = timelinessRank(*a, kUnspecifiedRank), tb = timelinessRank(*b, kUnspecifiedRank);
  // Timeliness decides alone; rate only breaks ties. Equal qualities give false both ways round.
  if (ta != tb) return ta < tb;
  return rateRank(*a, kUnspecifiedRank) < rateRank(*b, kUnspecifiedRank);
}

TroxBool troxQosWithinRange(const TroxQos* best, const TroxQos* worst, const TroxQos* qos) {
  if (best->timeliness == 0 && best->rate == 0 && worst->timeliness == 0 && worst->rate == 0) return TROX_TRUE;
  // With identical ends only an exact match passes, including timeInfo and rateInfo.
  if (troxQosEqual(best, worst)) return troxQosEqual(qos, best);
  if (qos->rate == 0 && (best->rate != 0 || worst->rate != 0)) return TROX_FALSE;
  if (qos->timeliness == 0 && (best->timeliness != 0 || worst->timeliness != 0)) return TROX_FALSE;
  // An unspecified part of best ranks -1 and one of worst ranks 0x20001, so each leaves its side
  // open. With best at rate 1 and worst at rateInfo 1000, the limits are 0 and 1999: rateInfo 500
  // (999) passes, rate 2 fails.
  const int32_t rq = rateRank(*qos, -1);
  if (rq < rateRank(*best, -1) || rq > rateRank(*worst, kUnspecifiedRank)) return TROX_FALSE;
  const int32_t tq = timelinessRank(*qos, -1);
  if (tq < timelinessRank(*best, -1) || tq > timelinessRank(*worst, kUnspecifiedRank)) return TROX_FALSE;
  return TROX_TRUE;
}

TroxBool troxDateEqual(const TroxDate* a, const TroxDate* b) {
  return a->day == b->day && a->month == b->month && a->year == b->year;
}

TroxBool troxTimeEqual(const TroxTime* a, const TroxTime* b) {
  return a->hour == b->hour && a->minute == b->minute && a->second == b->second &&
         a->millisecond == b->millisecond;
}

TroxBool troxIsLeapYear(uint16_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

TroxBool troxDateIsValid(const TroxDate* date) {
  if (date->day == 0 && date->month == 0 && date->year == 0) return TROX_TRUE;
  if (date->month > 12) return TROX_FALSE;
  unsigned last = 31;
  switch (date->month) {
    case 2:
      // Year 0 counts as a leap year, so 29 February passes without a year.
      last = troxIsLeapYear(date->year) ? 29 : 28;
      break;
    case 4:
    case 6:
    case 9:
    case 11:
      last = 30;
      break;
    default:
      break;
  }
  // Only the upper limit is tested, so day 0 passes with any month up to 12.
  return date->day <= last;
}

TroxBool troxTimeIsValid(const TroxTime* time) {
  // These values are accepted only all together; a lone hour of 255 fails below.
  if (time->hour == 255 && time->minute == 255 && time->second == 255 && time->millisecond == 0xFFFF)
    return TROX_TRUE;
  return time->hour < 24 && time->minute < 60 && time->second < 60 && time->millisecond < 1000;
}

TroxBool troxDateTimeIsValid(const TroxDateTime* dateTime) {
  return troxDateIsValid(&dateTime->date) && troxTimeIsValid(&dateTime->time);
}

int troxDateTimeNowUtc(TroxDateTime* dateTime) { return now(gmtime_r, dateTime); }

int troxDateTimeNowLocal(TroxDateTime* dateTime) { return now(localtime_r, dateTime); }

void troxClearDateTime(TroxDateTime* dateTime) {
  dateTime->date = TroxDate{};
  dateTime->time = TroxTime{};
}

}  // extern "C"
