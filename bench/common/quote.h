// The quote the message benchmarks carry: five strings, eight prices, four
// sizes, the volume, a trade (price, size, time) and a sequence number.
#ifndef Q3_BENCH_COMMON_QUOTE_H
#define Q3_BENCH_COMMON_QUOTE_H

#include <cstdint>

struct Quote {
  const char* symbol = "ZRK.Q";
  const char* exchange = "QXE";
  const char* currency = "GBP";
  const char* name = "Zerkon Holdings AB";
  const char* status = "OPEN";
  double bid = 71.52, ask = 71.56, last = 71.54, open = 70.98, high = 71.90, low = 70.80,
         close = 71.02, vwap = 71.37;
  uint32_t bidSize = 12000, askSize = 8500, lastSize = 300, trades = 15234;
  unsigned long long volume = 98765432ull;
  double tradePrice = 71.54;
  uint32_t tradeSize = 300;
  const char* tradeTime = "12:34:56.789";
  unsigned long long seq = 1234567ull;
};

#endif
