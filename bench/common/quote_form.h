// The quote's first 20 fields as fields of a classic form (five strings,
// eight prices, four sizes, the volume, the trade price and size): their
// names and primitive types, and the values of a Quote in the same order.
#ifndef Q3_BENCH_COMMON_QUOTE_FORM_H
#define Q3_BENCH_COMMON_QUOTE_FORM_H

#include <cstdint>
#include <cstring>

#include "mox/forms/mox_forms.h"
#include "quote.h"

namespace quoteform {

struct FieldDef {
  const char* name;
  int dtype;
  int size;
};
constexpr int kQuoteFieldCount = 20;
constexpr FieldDef kQuoteFields[kQuoteFieldCount] = {
    {"SYMBOL", FDT_STRING, 12}, {"EXCHANGE", FDT_STRING, 4}, {"CURRENCY", FDT_STRING, 4},
    {"NAME", FDT_STRING, 32},   {"STATUS", FDT_STRING, 8},   {"BID", FDT_DOUBLE, 8},
    {"ASK", FDT_DOUBLE, 8},     {"LAST", FDT_DOUBLE, 8},     {"OPEN", FDT_DOUBLE, 8},
    {"HIGH", FDT_DOUBLE, 8},    {"LOW", FDT_DOUBLE, 8},      {"CLOSE", FDT_DOUBLE, 8},
    {"VWAP", FDT_DOUBLE, 8},    {"BIDSIZE", FDT_U_INT, 4},   {"ASKSIZE", FDT_U_INT, 4},
    {"LASTSIZE", FDT_U_INT, 4}, {"TRADES", FDT_U_INT, 4},    {"VOLUME", FDT_DOUBLE_INT, 8},
    {"TRDPRC", FDT_DOUBLE, 8},  {"TRDSIZE", FDT_U_INT, 4},
};

// Calls set(data, size) once for each of the 20 values of q, in the order
// of kQuoteFields (the volume as a double).
template <class Set>
void ForEachQuoteValue(const Quote& q, Set&& set) {
  const char* strings[] = {q.symbol, q.exchange, q.currency, q.name, q.status};
  const double prices[] = {q.bid, q.ask, q.last, q.open, q.high, q.low, q.close, q.vwap};
  const uint32_t sizes[] = {q.bidSize, q.askSize, q.lastSize, q.trades};
  for (const char* s : strings) set(s, static_cast<int>(std::strlen(s)));
  for (double p : prices) set(&p, 8);
  for (uint32_t s : sizes) set(&s, 4);
  double volume = static_cast<double>(q.volume);
  set(&volume, 8);
  set(&q.tradePrice, 8);
  set(&q.tradeSize, 4);
}

}  // namespace quoteform

#endif
