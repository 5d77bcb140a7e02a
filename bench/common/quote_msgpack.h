// The quote's first 20 fields as msgpack-c map entries with integer keys:
// strings 1-5, prices 6-13, sizes 14-17, the volume 18, the trade price 19
// and the trade size 20. The caller packs the map header (with its own field
// count) before them and any fields of its own after them.
#ifndef Q3_BENCH_COMMON_QUOTE_MSGPACK_H
#define Q3_BENCH_COMMON_QUOTE_MSGPACK_H

#include <msgpack.h>

#include <cstdint>
#include <cstring>

#include "quote.h"

namespace quotepack {

inline void PackString(msgpack_packer& pk, const char* s) {
  const size_t n = std::strlen(s);
  msgpack_pack_str(&pk, n);
  msgpack_pack_str_body(&pk, s, n);
}

inline void PackQuoteFields(msgpack_packer& pk, const Quote& q) {
  const char* strings[] = {q.symbol, q.exchange, q.currency, q.name, q.status};
  for (int i = 0; i < 5; ++i) {
    msgpack_pack_uint16(&pk, uint16_t(1 + i));
    PackString(pk, strings[i]);
  }
  const double prices[] = {q.bid, q.ask, q.last, q.open, q.high, q.low, q.close, q.vwap};
  for (int i = 0; i < 8; ++i) {
    msgpack_pack_uint16(&pk, uint16_t(6 + i));
    msgpack_pack_double(&pk, prices[i]);
  }
  const uint32_t sizes[] = {q.bidSize, q.askSize, q.lastSize, q.trades};
  for (int i = 0; i < 4; ++i) {
    msgpack_pack_uint16(&pk, uint16_t(14 + i));
    msgpack_pack_uint32(&pk, sizes[i]);
  }
  msgpack_pack_uint16(&pk, 18);
  msgpack_pack_uint64(&pk, q.volume);
  msgpack_pack_uint16(&pk, 19);
  msgpack_pack_double(&pk, q.tradePrice);
  msgpack_pack_uint16(&pk, 20);
  msgpack_pack_uint32(&pk, q.tradeSize);
}

}  // namespace quotepack

#endif
