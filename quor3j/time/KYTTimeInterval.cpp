#include "time/KYTTimeInterval.h"

#include <sys/time.h>

#include <ostream>

namespace {

// Sums wrap around on overflow of the 32-bit fields, undetected.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

void normalise(int64_t& sec, int64_t& msec) {
  if (msec > 1000) {
    sec += (msec - 1) / 1000;
    msec = (msec - 1) % 1000 + 1;
  }
}

// Total milliseconds as a double; just msec when sec is 0.
double total(const KYTTimeInterval& t) {
  return t.sec == 0 ? static_cast<double>(t.msec) : t.asMilliSeconds();
}

// (total / unit) mod modulus when total >= unit, else 0; the quotient is
// truncated toward zero before the remainder is taken. modulus 0: none.
int32_t part(const KYTTimeInterval& t, double unit, int64_t modulus) {
  const double tot = total(t);
  if (tot < unit) return 0;
  const int64_t q = static_cast<int64_t>(tot / unit);
  return static_cast<int32_t>(modulus ? q % modulus : q);
}

}  // namespace

KYTTimeInterval& KYTTimeInterval::operator+=(const KYTTimeInterval& other) {
  setToSum(*this, other);
  return *this;
}

void KYTTimeInterval::setToSum(const KYTTimeInterval& a, const KYTTimeInterval& b) {
  int64_t s = static_cast<int64_t>(a.sec) + b.sec;
  int64_t ms = static_cast<int64_t>(a.msec) + b.msec;
  normalise(s, ms);
  sec = wrap(s);
  msec = wrap(ms);
}

void KYTTimeInterval::setToDifference(const KYTTimeInterval& a, const KYTTimeInterval& b) {
  const int64_t borrow = b.msec > a.msec ? 1 : 0;
  const int64_t s = static_cast<int64_t>(a.sec) - borrow - b.sec;
  const int64_t ms = static_cast<int64_t>(a.msec) + borrow * 1000 - b.msec;
  sec = wrap(s);
  msec = wrap(ms);
}

void KYTTimeInterval::setToSystemTime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  sec = static_cast<int32_t>(tv.tv_sec);
  msec = static_cast<int32_t>(tv.tv_usec / 1000);
}

// setToMonotonicTime is defined beside the clock it reads (KYTClock.cpp).

int32_t KYTTimeInterval::weeks(const KYTTimeInterval& t) { return part(t, MSPERWEEK, 0); }
int32_t KYTTimeInterval::days(const KYTTimeInterval& t) { return part(t, MSPERDAY, DAYSPERWEEK); }
int32_t KYTTimeInterval::hours(const KYTTimeInterval& t) { return part(t, MSPERHOUR, HOURSPERDAY); }
int32_t KYTTimeInterval::minutes(const KYTTimeInterval& t) { return part(t, MSPERMIN, MINSPERHOUR); }
int32_t KYTTimeInterval::seconds(const KYTTimeInterval& t) { return part(t, MSPERSEC, SECSPERMIN); }

int32_t KYTTimeInterval::milliSeconds(const KYTTimeInterval& t) {
  return t.msec < MSPERSEC ? t.msec : t.msec % MSPERSEC;
}

std::ostream& operator<<(std::ostream& out, const KYTTimeInterval& t) {
  return out << "Seconds: " << t.sec << " Milliseconds: " << t.msec;
}
