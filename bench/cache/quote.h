// The 20-field quote the cache benchmarks store: 5 strings, 8 prices, 4
// sizes, a volume, a nested 3-field trade and a sequence number.
#ifndef Q3_BENCH_CACHE_QUOTE_H
#define Q3_BENCH_CACHE_QUOTE_H

#include <vector>

#include "msg/MoxMsg.h"

namespace benchquote {

// Turns one fixed quote into a MoxMsg or its packed bytes. The name tables run parallel to the
// arrays in Quote: Build pairs entry i with entry i, so kPrices[3], OPEN, goes out as 71.11.
// Packed goes through Build, so both forms carry the same fields in the same order.
const char* const kStrings[] = {"SYMBOL", "EXCHANGE", "CURRENCY", "NAME", "STATUS"};
const char* const kPrices[] = {"BID", "ASK", "LAST", "OPEN", "HIGH", "LOW", "CLOSE", "VWAP"};
const char* const kSizes[] = {"BIDSIZE", "ASKSIZE", "LASTSIZE", "TRADES"};

struct Quote {
  const char* strings[5] = {"VOD.L", "LSE", "GBP", "Vodafone Group PLC", "OPEN"};
  double prices[8] = {70.0, 70.37, 70.74, 71.11, 71.48, 71.85, 72.22, 72.59};
  uint32_t sizes[4] = {1000, 2000, 3000, 4000};
  unsigned long long volume = 98765432ull;
  double tradePrice = 71.54;
  uint32_t tradeSize = 300;
  const char* tradeTime = "12:34:56.789";
  unsigned long long seq = 1234567ull;
};

inline void Build(MoxMsg& msg, const Quote& q) {
  MoxMsg trade;
  trade.Append("PRICE", q.tradePrice);
  trade.Append("SIZE", q.tradeSize);
  trade.Append("TIME", q.tradeTime);
  // The bounds are literals, so a table, its array in Quote and its bound here must change
  // together.
  for (int i = 0; i < 5; ++i) msg.Append(kStrings[i], q.strings[i]);
  for (int i = 0; i < 8; ++i) msg.Append(kPrices[i], q.prices[i]);
  for (int i = 0; i < 4; ++i) msg.Append(kSizes[i], q.sizes[i]);
  msg.Append("VOLUME", q.volume);
  msg.Append("TRADE", &trade);
  msg.Append("SEQ", q.seq);
}

inline std::vector<unsigned char> Packed(const Quote& q) {
  MoxMsg msg;
  Build(msg, q);
  // Copied out, since msg is destroyed on return.
  return std::vector<unsigned char>(msg.Packed(), msg.Packed() + msg.PackSize());
}

}  // namespace benchquote

#endif
