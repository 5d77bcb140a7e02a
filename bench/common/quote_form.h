// The quote's first 20 fields as fields of a classic form (five strings,
// eight prices, four sizes, the volume, the trade price and size): their
// names and primitive types, and the values of a Quote in the same order.
#ifndef Q3_BENCH_COMMON_QUOTE_FORM_H
#define Q3_BENCH_COMMON_QUOTE_FORM_H

#include <cstdint>
#include <cstdio>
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

// Creates a primitive class named prefix + the field's name for each of
// fields (FieldDef-like: name, dtype, size), then the composite class
// className with those fields in order; the composite class.
template <class Fields>
FC_STRUCT* MakeClasses(const Fields& fields, const char* prefix, const char* className) {
  for (const auto& f : fields) {
    char name[40];
    std::snprintf(name, sizeof name, "%s%s", prefix, f.name);
    formclass_create(FC_ATTR_NAME, name, FC_ATTR_DTYPE, f.dtype, FC_ATTR_DSIZE, f.size, 0);
  }
  // A composite class from arguments: named, then its fields added.
  FC_STRUCT* q = formclass_create(FC_ATTR_NAME, className, FC_ATTR_IS_PRIMITIVE, 0, 0);
  for (const auto& f : fields) {
    char cls[40];
    std::snprintf(cls, sizeof cls, "%s%s", prefix, f.name);
    formclass_add_field(q, f.name, -1, cls);
  }
  return q;
}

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
