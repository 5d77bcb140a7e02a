// The record both sides of the point-to-point benchmark carry: the 20-field
// quote of bench/forms (five strings, eight prices, four sizes, the volume,
// the trade price and size) and a 21st field STAMP, the publisher's
// CLOCK_MONOTONIC time in nanoseconds just before the record is packed. As a
// classic form of a fixed composite class, and as a msgpack-c map with
// integer keys (1..20 the quote, 21 the stamp).
#ifndef Q3_BENCH_CLASSIC_MSA_QUOTE_RECORD_H
#define Q3_BENCH_CLASSIC_MSA_QUOTE_RECORD_H

#include <msgpack.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/quote.h"
#include "../common/quote_form.h"
#include "../common/quote_msgpack.h"
#include "mox/forms/mox_forms.h"

namespace quote_record {

inline int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

using quoteform::FieldDef;
// The quote's 20 fields and the stamp. The stamp is a double: monotonic
// nanoseconds stay below 2^53 for over a hundred days of uptime, so it
// travels exactly.
constexpr std::array<FieldDef, quoteform::kQuoteFieldCount + 1> kFields = [] {
  std::array<FieldDef, quoteform::kQuoteFieldCount + 1> all{};
  for (int i = 0; i < quoteform::kQuoteFieldCount; ++i) all[i] = quoteform::kQuoteFields[i];
  all[quoteform::kQuoteFieldCount] = {"STAMP", FDT_DOUBLE, 8};
  return all;
}();
constexpr int kFieldCount = static_cast<int>(kFields.size());
static_assert(kFieldCount == 21, "the 20-field quote and its stamp");

inline FC_STRUCT* QuoteClass() {
  static FC_STRUCT* cls = quoteform::MakeClasses(kFields, "mq_", "MsaQuote");
  return cls;
}

inline const Form_field_id& StampPath() {
  static Form_field_id path = [] {
    Form_field_id p;
    std::memset(&p, 0xff, sizeof p);
    formclass_get_field_id(QuoteClass(), "STAMP", &p);
    return p;
  }();
  return path;
}

inline Form* QuoteForm(const Quote& q) {
  Form* f = form_create(QuoteClass());
  Form_field_id path;
  int i = 0;
  auto set = [&](const void* data, int size) {
    std::memset(&path, 0xff, sizeof path);
    formclass_get_field_id(QuoteClass(), kFields[i].name, &path);
    form_field_set_data(f, &path, data, size);
    ++i;
  };
  quoteform::ForEachQuoteValue(q, set);
  double stamp = 0;
  set(&stamp, 8);
  return f;
}

inline void SetStamp(Form* f, int64_t ns) {
  double stamp = static_cast<double>(ns);
  form_field_set_data(f, &StampPath(), &stamp, 8);
}

// The stamp of a received form; -1 when it has none.
inline int64_t StampOf(Form* f) {
  const void* data = f ? form_field_get_data(f, &StampPath()) : nullptr;
  if (data == nullptr) return -1;
  double stamp;
  std::memcpy(&stamp, data, 8);
  return static_cast<int64_t>(stamp);
}

inline void PackMsgpack(msgpack_packer& pk, const Quote& q, int64_t stamp) {
  msgpack_pack_map(&pk, kFieldCount);
  quotepack::PackQuoteFields(pk, q);
  msgpack_pack_uint16(&pk, 21);
  msgpack_pack_int64(&pk, stamp);
}

// Unpacks a msgpack record into zone (cleared first) and returns its stamp,
// -1 when the bytes are not a record with one. Every value is read, as a
// receiver taking the record apart would.
inline int64_t UnpackMsgpack(const char* data, size_t len, msgpack_zone* zone, double* sum) {
  msgpack_zone_clear(zone);
  msgpack_object obj;
  size_t off = 0;
  if (msgpack_unpack(data, len, &off, zone, &obj) != MSGPACK_UNPACK_SUCCESS ||
      obj.type != MSGPACK_OBJECT_MAP)
    return -1;
  int64_t stamp = -1;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    const msgpack_object& k = obj.via.map.ptr[i].key;
    const msgpack_object& v = obj.via.map.ptr[i].val;
    if (v.type == MSGPACK_OBJECT_FLOAT64) *sum += v.via.f64;
    if (k.type == MSGPACK_OBJECT_POSITIVE_INTEGER && k.via.u64 == 21 &&
        v.type == MSGPACK_OBJECT_POSITIVE_INTEGER)
      stamp = static_cast<int64_t>(v.via.u64);
  }
  return stamp;
}

}  // namespace quote_record

#endif
