// A 20-field quote-like message (strings, prices as REAL, sizes as UINT, one
// nested message): build and pack; unpack and walk every field; find the last
// field by name.  The same data goes through msgpack-c as a map with string
// keys in the same run, so that the ratio is visible.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstring>
#include <vector>

#include "msg/MoxMsg.h"

#include "../common/alloc_counter.h"
#include "../common/quote.h"

namespace {

// Encodes one Quote with two libraries and times encoding, a full walk and a search by name.
// BuildMox and PackMsgpack write the same fields in the same order, taking names from these tables
// and values from local arrays that must match them position by position. PackedMox and
// PackedMsgpack encode once, outside the timing, and the reading benchmarks work on those bytes.
// Both walkers add up the values by the same rule, so every field is really read and the work is
// comparable.
const char* const kStrings[] = {"SYMBOL", "EXCHANGE", "CURRENCY", "NAME", "STATUS"};
const char* const kPrices[] = {"BID", "ASK", "LAST", "OPEN", "HIGH", "LOW", "CLOSE", "VWAP"};
const char* const kSizes[] = {"BIDSIZE", "ASKSIZE", "LASTSIZE", "TRADES"};

// Writes 5 strings, 8 prices, 4 sizes and 3 single fields, 20 in all. The trade is filled first
// because it must be complete when it is appended, and SEQ comes last because the search
// benchmarks look for the final field.
void BuildMox(MoxMsg& msg, MoxMsg& trade, const Quote& q) {
  trade.ReUse();
  trade.Append("PRICE", q.tradePrice);
  trade.Append("SIZE", q.tradeSize);
  trade.Append("TIME", q.tradeTime);
  msg.ReUse();
  const char* strings[] = {q.symbol, q.exchange, q.currency, q.name, q.status};
  for (int i = 0; i < 5; ++i) msg.Append(kStrings[i], strings[i]);
  const double prices[] = {q.bid, q.ask, q.last, q.open, q.high, q.low, q.close, q.vwap};
  for (int i = 0; i < 8; ++i) msg.Append(kPrices[i], prices[i]);
  const uint32_t sizes[] = {q.bidSize, q.askSize, q.lastSize, q.trades};
  for (int i = 0; i < 4; ++i) msg.Append(kSizes[i], sizes[i]);
  msg.Append("VOLUME", q.volume);
  msg.Append("TRADE", &trade);
  msg.Append("SEQ", q.seq);
}

void PackMsgpack(msgpack_packer& pk, const Quote& q) {
  // A msgpack string is a length header followed by exactly that many bytes without a terminator:
  // SYMBOL is a header for 6 and six letters. The helper also writes string values, not only keys.
  auto key = [&pk](const char* k) {
    const size_t n = std::strlen(k);
    msgpack_pack_str(&pk, n);
    msgpack_pack_str_body(&pk, k, n);
  };
  // The header promises 20 pairs and the packer does not check it, so a field added or removed
  // below needs this number changed too. The nested map's 3 works the same way and counts as one
  // value here.
  msgpack_pack_map(&pk, 20);
  const char* strings[] = {q.symbol, q.exchange, q.currency, q.name, q.status};
  for (int i = 0; i < 5; ++i) {
    key(kStrings[i]);
    key(strings[i]);
  }
  const double prices[] = {q.bid, q.ask, q.last, q.open, q.high, q.low, q.close, q.vwap};
  for (int i = 0; i < 8; ++i) {
    key(kPrices[i]);
    msgpack_pack_double(&pk, prices[i]);
  }
  const uint32_t sizes[] = {q.bidSize, q.askSize, q.lastSize, q.trades};
  for (int i = 0; i < 4; ++i) {
    key(kSizes[i]);
    msgpack_pack_uint32(&pk, sizes[i]);
  }
  key("VOLUME");
  msgpack_pack_uint64(&pk, q.volume);
  key("TRADE");
  msgpack_pack_map(&pk, 3);
  key("PRICE");
  msgpack_pack_double(&pk, q.tradePrice);
  key("SIZE");
  msgpack_pack_uint32(&pk, q.tradeSize);
  key("TIME");
  key(q.tradeTime);
  key("SEQ");
  msgpack_pack_uint64(&pk, q.seq);
}

// --- MoxMsg

void BM_Mox_BuildPack(benchmark::State& state) {
  Quote q;
  // Declared before the messages that use them, so the buffers are destroyed after them.
  char buf[1024], tradeBuf[256];
  MoxMsg msg(buf, sizeof buf, MOXMSG_GROWABLE);
  MoxMsg trade(tradeBuf, sizeof tradeBuf, MOXMSG_GROWABLE);
  AllocCounter allocs(state);
  for (auto _ : state) {
    BuildMox(msg, trade, q);
    char* packed = msg.Packed();
    benchmark::DoNotOptimize(packed);
    benchmark::DoNotOptimize(msg.PackSize());
  }
  state.counters["bytes"] = msg.PackSize();
}

std::vector<unsigned char> PackedMox() {
  Quote q;
  MoxMsg msg, trade;
  BuildMox(msg, trade, q);
  // The bytes are copied out because msg is local. The range is formed from two Packed() calls, so
  // both must return the same address.
  return std::vector<unsigned char>(msg.Packed(), msg.Packed() + msg.PackSize());
}

// Sums numbers as they are and strings by their first character: 1.5, 200 and a string starting
// with A (65) give 266.5. A nonzero code ends the walk, whether it means the end or an error.
double WalkMox(MoxField& f, MoxMsg* msg) {
  double sum = 0;
  for (MoxErr r = f.First(msg); r.code == 0; r = f.Next()) {
    switch (f.Type()) {
      case MOXMSG_REAL: {
        double d;
        f.Convert(d);
        sum += d;
        break;
      }
      case MOXMSG_UINT: {
        unsigned long long u;
        f.Convert(u);
        sum += static_cast<double>(u);
        break;
      }
      case MOXMSG_STRING:
        sum += static_cast<const char*>(f.Value())[0];
        break;
      case MOXMSG_MESSAGE: {
        // The nested message gets its own cursor, since reusing f would lose the place in the
        // outer message.
        MoxField g;
        sum += WalkMox(g, f.Message());
        break;
      }
      default:
        break;
    }
  }
  return sum;
}

void BM_Mox_UnpackWalk(benchmark::State& state) {
  std::vector<unsigned char> wire = PackedMox();
  MoxMsg msg;
  MoxField f;
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Unpacking is inside the timed loop, as it is in the msgpack walks, so the figures cover
    // decoding plus reading.
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    benchmark::DoNotOptimize(WalkMox(f, &msg));
  }
}

void BM_Mox_FindLast(benchmark::State& state) {
  std::vector<unsigned char> wire = PackedMox();
  MoxMsg msg;
  AllocCounter allocs(state);
  for (auto _ : state) {
    msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
    unsigned char* found = msg.Find("SEQ");
    benchmark::DoNotOptimize(found);
  }
}

// A dotted path through the nested message, and a fresh cursor on the nested
// field: both walk without the heap.
void BM_Mox_GetDottedPath(benchmark::State& state) {
  std::vector<unsigned char> wire = PackedMox();
  MoxMsg msg;
  // Unpacked once before the loop, so only the path lookup is timed, unlike in BM_Mox_FindLast.
  msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
  AllocCounter allocs(state);
  for (auto _ : state) {
    double price = 0;
    msg.Get("TRADE.PRICE", price);
    benchmark::DoNotOptimize(price);
  }
}

void BM_Mox_CursorOnNested(benchmark::State& state) {
  std::vector<unsigned char> wire = PackedMox();
  MoxMsg msg;
  msg.UnPack(wire.data(), static_cast<uint32_t>(wire.size()));
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Built anew in each iteration, so the cursor's construction and destruction are part of the
    // measured cost.
    MoxField f;
    msg.Get("TRADE", f);
    benchmark::DoNotOptimize(f.Message());
  }
}

// --- msgpack-c

void BM_Msgpack_BuildPack(benchmark::State& state) {
  Quote q;
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // Clearing resets the size but keeps the memory, so once the buffer has grown to fit the
    // message, later iterations reuse it. The packer holds a pointer to sbuf and needs no new
    // setup.
    msgpack_sbuffer_clear(&sbuf);
    PackMsgpack(pk, q);
    benchmark::DoNotOptimize(sbuf.data);
  }
  state.counters["bytes"] = static_cast<double>(sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
}

std::vector<char> PackedMsgpack() {
  Quote q;
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  PackMsgpack(pk, q);
  // Copied before the destroy call below, which frees the buffer.
  std::vector<char> out(sbuf.data, sbuf.data + sbuf.size);
  msgpack_sbuffer_destroy(&sbuf);
  return out;
}

// The object must be a map, since via.map is read without looking at the type. The sum follows the
// rule of WalkMox, and nested maps recurse.
double WalkMsgpack(const msgpack_object& o) {
  double sum = 0;
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const msgpack_object& v = o.via.map.ptr[i].val;
    switch (v.type) {
      case MSGPACK_OBJECT_FLOAT64:
        sum += v.via.f64;
        break;
      case MSGPACK_OBJECT_POSITIVE_INTEGER:
        sum += static_cast<double>(v.via.u64);
        break;
      case MSGPACK_OBJECT_STR:
        // The string must hold at least one byte, because msgpack strings carry no terminator to
        // read instead.
        sum += v.via.str.ptr[0];
        break;
      case MSGPACK_OBJECT_MAP:
        sum += WalkMsgpack(v);
        break;
      default:
        break;
    }
  }
  return sum;
}

void BM_Msgpack_UnpackWalk(benchmark::State& state) {
  std::vector<char> wire = PackedMsgpack();
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The call advances off past the message, so without this reset the second iteration would
    // start at the end of the data and decode nothing.
    size_t off = 0;
    // Each call releases the previous result's zone before decoding, so objects from one iteration
    // must not be used in the next.
    msgpack_unpack_next(&result, wire.data(), wire.size(), &off);
    benchmark::DoNotOptimize(WalkMsgpack(result.data));
  }
  msgpack_unpacked_destroy(&result);
}

// The same with one zone reused for every message: no allocation per message.
void BM_MsgpackZone_UnpackWalk(benchmark::State& state) {
  std::vector<char> wire = PackedMsgpack();
  msgpack_zone zone;
  msgpack_zone_init(&zone, 4096);
  AllocCounter allocs(state);
  for (auto _ : state) {
    // The decoded objects live in the zone, so it may be cleared only when the previous walk is
    // finished. On a 64-bit build the 23 pairs take 48 bytes each, 1,104 in all, and fit one
    // 4096-byte chunk.
    msgpack_zone_clear(&zone);
    msgpack_object obj;
    size_t off = 0;
    msgpack_unpack(wire.data(), wire.size(), &off, &zone, &obj);
    benchmark::DoNotOptimize(WalkMsgpack(obj));
  }
  msgpack_zone_destroy(&zone);
}

void BM_Msgpack_FindLast(benchmark::State& state) {
  std::vector<char> wire = PackedMsgpack();
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  AllocCounter allocs(state);
  for (auto _ : state) {
    size_t off = 0;
    msgpack_unpack_next(&result, wire.data(), wire.size(), &off);
    const msgpack_object& o = result.data;
    const msgpack_object* found = nullptr;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const msgpack_object& k = o.via.map.ptr[i].key;
      // The length is tested before the bytes, which keeps memcmp inside the key and stops a
      // longer key that begins with SEQ from matching.
      if (k.type == MSGPACK_OBJECT_STR && k.via.str.size == 3 && std::memcmp(k.via.str.ptr, "SEQ", 3) == 0) {
        found = &o.via.map.ptr[i].val;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  msgpack_unpacked_destroy(&result);
}

}  // namespace

// Registration order is run order, so the two libraries' results for the same task mostly print
// next to each other.
BENCHMARK(BM_Mox_BuildPack);
BENCHMARK(BM_Msgpack_BuildPack);
BENCHMARK(BM_Mox_UnpackWalk);
BENCHMARK(BM_Msgpack_UnpackWalk);
BENCHMARK(BM_MsgpackZone_UnpackWalk);
BENCHMARK(BM_Mox_FindLast);
BENCHMARK(BM_Mox_GetDottedPath);
BENCHMARK(BM_Mox_CursorOnNested);
BENCHMARK(BM_Msgpack_FindLast);

BENCHMARK_MAIN();
