// The quote of bench/msg, reduced to 20 fields (five strings, eight prices,
// four sizes, the volume, the trade price and size), as a classic form of a
// fixed composite class: packed with XDR (encoding 1) and crunched XDR
// (encoding 2) into a reused buffer and unpacked into a new form, next to
// msgpack-c carrying the same values in a map with integer keys and a
// hand-written libtirpc xdr_ routine for the same struct (xdrmem on a reused
// buffer, decoding into a struct with its own string arrays).
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms.h"

#include "../common/alloc_counter.h"
#include "../common/quote.h"
#include "../common/quote_form.h"
#include "../common/quote_msgpack.h"

namespace {

// Times packing and unpacking one default quote three ways: as a form, through an XDR routine and
// through msgpack. Each benchmark builds its input before the timed loop, reuses its buffer or
// packed bytes inside it, and reports the message length as the "bytes" counter. The form runs
// share two helpers that take the encoding as an argument, and the class behind the forms is built
// once. The field table fixes both the form's layout and the number of map entries msgpack
// announces.
const auto& kFields = quoteform::kQuoteFields;
constexpr int kFieldCount = quoteform::kQuoteFieldCount;
static_assert(kFieldCount == 20, "a 20-field quote");

// The static local runs the lambda on the first call only, so later calls return the same class
// pointer. The null stream stays open because MoxOutput.err goes on pointing to it; if it cannot
// be opened, err keeps its old value.
FC_STRUCT* QuoteClass() {
  static FC_STRUCT* cls = [] {
    FILE* null = std::fopen("/dev/null", "w");
    if (null) MoxOutput.err = null;  // no mox_api.cf here: its notice is not measured
    return quoteform::MakeClasses(kFields, "q_", "Quote");
  }();
  return cls;
}

// The caller owns the returned form and must pass it to form_destroy.
Form* QuoteForm(const Quote& q) {
  Form* f = form_create(QuoteClass());
  Form_field_id path;
  int i = 0;
  // Values carry no names here: the n-th value goes to the field named by kFields[n], so the
  // visiting order and the table's order must agree, and there must be no more than 20 values.
  quoteform::ForEachQuoteValue(q, [&](const void* data, int size) {
    formclass_get_field_id(QuoteClass(), kFields[i].name, &path);
    form_field_set_data(f, &path, data, size);
    ++i;
  });
  return f;
}

void Pack(benchmark::State& state, int encoding) {
  Form* f = QuoteForm(Quote());
  std::vector<char> buffer(FORM_PACK_CAPACITY_CRUNCHED);
  char* out = buffer.data();
  int n = 0;
  {
    // The inner block ends the counter's lifetime before form_destroy runs, so the teardown stays
    // outside it.
    AllocCounter allocs(state);
    for (auto _ : state) {
      n = form_pack_cap(f, &out, encoding, static_cast<int>(buffer.size()));
      benchmark::DoNotOptimize(n);
    }
  }
  // Only the last iteration's result is looked at, after the loop, which keeps the test out of the
  // timed path.
  if (n < 0) state.SkipWithError("pack failed");
  state.counters["bytes"] = n;
  form_destroy(f);
}

void Unpack(benchmark::State& state, int encoding) {
  Form* f = QuoteForm(Quote());
  char* packed = nullptr;
  int n = form_pack(f, &packed, encoding);
  // The source form can go before the loop: from here on only the packed bytes are read.
  form_destroy(f);
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      Form* g = form_unpack_len(packed, n);
      benchmark::DoNotOptimize(g);
      // Destroying the form belongs to the measured work, as each iteration creates a new one.
      form_destroy(g);
    }
  }
  state.counters["bytes"] = n;
  std::free(packed);
}

void BM_Form_PackXdr(benchmark::State& state) { Pack(state, FORM_PACK_XDR); }
void BM_Form_PackCrunched(benchmark::State& state) { Pack(state, FORM_PACK_CRUNCHED); }
void BM_Form_PackRaw(benchmark::State& state) { Pack(state, FORM_PACK_RAW); }
void BM_Form_UnpackXdr(benchmark::State& state) { Unpack(state, FORM_PACK_XDR); }
void BM_Form_UnpackCrunched(benchmark::State& state) { Unpack(state, FORM_PACK_CRUNCHED); }
void BM_Form_UnpackRaw(benchmark::State& state) { Unpack(state, FORM_PACK_RAW); }

// --- the same struct through a hand-written xdr_ routine

struct QuoteX {
  // Each array is one byte longer than the limit xdr_quote gives for it, for the closing NUL: 13
  // for 12 characters, 33 for 32.
  char symbol[13], exchange[5], currency[5], name[33], status[9];
  double prices[8];
  u_int sizes[4];
  double volume, tradePrice;
  u_int tradeSize;
};

// The stream's own mode decides whether this encodes or decodes, so one field order serves both.
// The ten doubles and five integers take 100 bytes; each string adds a 4-byte length and its
// characters padded to a multiple of four.
bool_t xdr_quote(XDR* x, QuoteX* q) {
  // With non-null pointers, decoding writes into the struct's arrays; a null one would make
  // xdr_string allocate.
  char* s[] = {q->symbol, q->exchange, q->currency, q->name, q->status};
  const u_int max[] = {12, 4, 4, 32, 8};
  for (int i = 0; i < 5; ++i)
    if (!xdr_string(x, &s[i], max[i])) return FALSE;
  for (double& p : q->prices)
    if (!xdr_double(x, &p)) return FALSE;
  for (u_int& n : q->sizes)
    if (!xdr_u_int(x, &n)) return FALSE;
  return xdr_double(x, &q->volume) && xdr_double(x, &q->tradePrice) && xdr_u_int(x, &q->tradeSize);
}

QuoteX MakeQuoteX(const Quote& q) {
  QuoteX x{};
  // snprintf cuts a longer value to the array's size less one, which keeps it within the limit
  // xdr_string enforces when encoding.
  std::snprintf(x.symbol, sizeof x.symbol, "%s", q.symbol);
  std::snprintf(x.exchange, sizeof x.exchange, "%s", q.exchange);
  std::snprintf(x.currency, sizeof x.currency, "%s", q.currency);
  std::snprintf(x.name, sizeof x.name, "%s", q.name);
  std::snprintf(x.status, sizeof x.status, "%s", q.status);
  const double prices[] = {q.bid, q.ask, q.last, q.open, q.high, q.low, q.close, q.vwap};
  std::memcpy(x.prices, prices, sizeof prices);
  const u_int sizes[] = {q.bidSize, q.askSize, q.lastSize, q.trades};
  std::memcpy(x.sizes, sizes, sizeof sizes);
  x.volume = static_cast<double>(q.volume);
  x.tradePrice = q.tradePrice;
  x.tradeSize = q.tradeSize;
  return x;
}

void BM_XdrStruct_Pack(benchmark::State& state) {
  QuoteX q = MakeQuoteX(Quote());
  std::vector<char> buffer(FORM_XDR_MAX);
  u_int n = 0;
  // Declared after the buffer, the counter is destroyed before it, so the vector's release is not
  // in its lifetime.
  AllocCounter allocs(state);
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    xdr_quote(&x, &q);
    n = xdr_getpos(&x);
    benchmark::DoNotOptimize(n);
  }
  state.counters["bytes"] = n;
}

void BM_XdrStruct_Unpack(benchmark::State& state) {
  QuoteX q = MakeQuoteX(Quote());
  std::vector<char> buffer(FORM_XDR_MAX);
  XDR x;
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  xdr_quote(&x, &q);
  u_int n = xdr_getpos(&x);
  AllocCounter allocs(state);
  for (auto _ : state) {
    QuoteX out;
    XDR d;
    // The stream ends at the n encoded bytes rather than at the buffer's capacity, so decoding
    // cannot run on into unused space.
    xdrmem_create(&d, buffer.data(), n, XDR_DECODE);
    benchmark::DoNotOptimize(xdr_quote(&d, &out));
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = n;
}

// --- msgpack-c

void PackMsgpack(msgpack_packer& pk, const Quote& q) {
  // The header promises 20 pairs, and exactly that many must follow or a reader loses its place.
  // Since 20 exceeds the 15 a one-byte map header can hold, it takes three bytes.
  msgpack_pack_map(&pk, kFieldCount);
  quotepack::PackQuoteFields(pk, q);
}

void BM_Msgpack_Pack(benchmark::State& state) {
  Quote q;
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  PackMsgpack(pk, q);  // the buffer's first growth
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      // Clearing resets the length but keeps the memory; without it each message would be appended
      // to the last, and the final size would not be that of one message.
      msgpack_sbuffer_clear(&sbuf);
      PackMsgpack(pk, q);
      benchmark::DoNotOptimize(sbuf.data);
    }
  }
  state.counters["bytes"] = static_cast<double>(sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
}

// Unpacked into one zone reused for every message (no allocation per
// message), and the values read out of the map.
void BM_Msgpack_Unpack(benchmark::State& state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  PackMsgpack(pk, Quote());
  msgpack_zone zone;
  msgpack_zone_init(&zone, 4096);
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      // Drops the previous message's objects, which would otherwise pile up in the zone; obj is
      // therefore valid only until the next clear.
      msgpack_zone_clear(&zone);
      msgpack_object obj;
      // Unpacking starts at this offset and moves it past the message, so it must return to zero
      // each time.
      size_t off = 0;
      msgpack_unpack(sbuf.data, sbuf.size, &off, &zone, &obj);
      double sum = 0;
      for (uint32_t i = 0; i < obj.via.map.size; ++i) {
        const msgpack_object& v = obj.via.map.ptr[i].val;
        // Only doubles enter the sum; for other values just the type is examined.
        if (v.type == MSGPACK_OBJECT_FLOAT64) sum += v.via.f64;
      }
      benchmark::DoNotOptimize(sum);
    }
  }
  state.counters["bytes"] = static_cast<double>(sbuf.size);
  msgpack_zone_destroy(&zone);
  msgpack_sbuffer_destroy(&sbuf);
}

}  // namespace

BENCHMARK(BM_Form_PackXdr);
BENCHMARK(BM_Form_PackCrunched);
BENCHMARK(BM_Form_PackRaw);
BENCHMARK(BM_XdrStruct_Pack);
BENCHMARK(BM_Msgpack_Pack);
BENCHMARK(BM_Form_UnpackXdr);
BENCHMARK(BM_Form_UnpackCrunched);
BENCHMARK(BM_Form_UnpackRaw);
BENCHMARK(BM_XdrStruct_Unpack);
BENCHMARK(BM_Msgpack_Unpack);

BENCHMARK_MAIN();
