// KYTTimeInterval: a time value of whole seconds and milliseconds, with the
// sums, differences and calendar breakdowns of the event utility library.
//
// A sum whose milliseconds exceed 1000 carries (ms - 1) / 1000 seconds and
// keeps (ms - 1) % 1000 + 1 milliseconds, so a carried sum holds 1 to 1000
// milliseconds: 400 + 600 ms stays {s, 1000}. Comparisons go seconds first,
// then milliseconds, so {s, 1000} is earlier than {s + 1, 0}.
#ifndef QUOR3J_TIME_KYTTIMEINTERVAL_H
#define QUOR3J_TIME_KYTTIMEINTERVAL_H

#include <cstdint>
#include <iosfwd>

class KYTTimeInterval {
 public:
  static constexpr int MSPERSEC = 1000;
  static constexpr int MSPERMIN = 60000;
  static constexpr int MSPERHOUR = 3600000;
  static constexpr int MSPERDAY = 86400000;
  static constexpr int MSPERWEEK = 604800000;
  static constexpr int SECSPERMIN = 60;
  static constexpr int SECSPERHOUR = 3600;
  static constexpr int SECSPERDAY = 86400;
  static constexpr int SECSPERWEEK = 604800;
  static constexpr int MINSPERHOUR = 60;
  static constexpr int MINSPERDAY = 1440;
  static constexpr int MINSPERWEEK = 10080;
  static constexpr int HOURSPERDAY = 24;
  static constexpr int HOURSPERWEEK = 168;
  static constexpr int DAYSPERWEEK = 7;

  KYTTimeInterval(int32_t seconds = 0, int32_t milliseconds = 0) : sec(seconds), msec(milliseconds) {}
  KYTTimeInterval(const KYTTimeInterval& other) = default;
  KYTTimeInterval& operator=(const KYTTimeInterval& other) = default;

  // this += other, carried as above.
  KYTTimeInterval& operator+=(const KYTTimeInterval& other);
  void addTo(const KYTTimeInterval& other) { *this += other; }
  // this = a + b, carried as above.
  void setToSum(const KYTTimeInterval& a, const KYTTimeInterval& b);
  // this = a - b, field by field; one second is borrowed when b has more
  // milliseconds than a.
  void setToDifference(const KYTTimeInterval& a, const KYTTimeInterval& b);
  // The time of day: seconds and milliseconds (truncated) of the system clock.
  void setToSystemTime();
  // The clock of timer expiries (KYTClock.h): monotonic, replaceable by tests.
  void setToMonotonicTime();
  double asMilliSeconds() const { return static_cast<double>(sec) * MSPERSEC + msec; }

  // Breakdown of sec * 1000 + msec milliseconds; each is 0 below its unit.
  static int32_t weeks(const KYTTimeInterval& t);
  static int32_t days(const KYTTimeInterval& t);          // 0 to 6
  static int32_t hours(const KYTTimeInterval& t);         // 0 to 23
  static int32_t minutes(const KYTTimeInterval& t);       // 0 to 59
  static int32_t seconds(const KYTTimeInterval& t);       // 0 to 59
  static int32_t milliSeconds(const KYTTimeInterval& t);  // msec mod 1000

  bool operator==(const KYTTimeInterval& o) const { return sec == o.sec && msec == o.msec; }
  bool operator!=(const KYTTimeInterval& o) const { return !(*this == o); }
  bool operator<(const KYTTimeInterval& o) const { return sec < o.sec || (sec == o.sec && msec < o.msec); }
  bool operator>(const KYTTimeInterval& o) const { return o < *this; }
  bool operator<=(const KYTTimeInterval& o) const { return !(o < *this); }
  bool operator>=(const KYTTimeInterval& o) const { return !(*this < o); }

  int32_t sec;   // whole seconds
  int32_t msec;  // milliseconds
};

// "Seconds: <sec> Milliseconds: <msec>"
std::ostream& operator<<(std::ostream& out, const KYTTimeInterval& t);

#endif
