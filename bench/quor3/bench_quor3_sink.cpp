// 20-field native updates (the quote of the cache benchmarks, 5 fields
// changed each time) for 10k subjects fed in process to the packet sink of
// a table with one subscriber per subject, updates per second to the
// callback: caching off, merged into the cache, merged with the changed
// fields asked in the callback, and with delta processing on. Next to what
// a user would write instead: decode the same update with msgpack-c, assign
// it into a per-subject absl::flat_hash_map of fields and call a plain
// callback.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/session/MoxSession.h"

#include "../cache/quote.h"
#include "../common/alloc_counter.h"

namespace {

using benchquote::Quote;
constexpr int kSubjects = 10000;

std::string Subject(int i) { return "SVC.S" + std::to_string(i); }

// Both variants start from the default quote and move the same five fields: three prices, one size
// and seq. Alternating them therefore changes exactly these five each time, for example seq by +1
// and then +2 from its default.
Quote Variant(int which) {
  Quote q;
  const double step = which ? 0.02 : 0.01;
  q.prices[0] += step;
  q.prices[1] += step;
  q.prices[2] += step;
  q.sizes[2] += which ? 200 : 100;
  q.seq += which ? 2 : 1;
  return q;
}

// "M" and "D" with the subject's data.
std::vector<char> Packet(const std::string& subject, const Quote& q) {
  std::vector<unsigned char> data = benchquote::Packed(q);
  MoxMsg d, m;
  // The subject is the name of the field inside "D", and the packed quote is its opaque value.
  d.Append(subject.c_str(), MOXMSG_OPAQUE, uint32_t(data.size()), data.data());
  m.Append("M", uint16_t(0x5A89));
  m.Append("D", &d);
  return std::vector<char>(m.Packed(), m.Packed() + m.PackSize());
}

// One instance is the closure of all subscriptions, so updates is a total over all subjects. out
// is a scratch buffer that is overwritten by later callbacks.
struct Count {
  uint64_t updates = 0;
  bool deltas = false;
  char out[2048];
};

void OnUpdate(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Count* c = static_cast<Count*>(h->ClosureData());
  ++c->updates;
  if (c->deltas) {
    // Set anew on each call, so the full 2048 bytes are offered every time.
    uint32_t size = sizeof c->out;
    u->DeltaProcessedData(c->out, size);
  }
}

// Builds the table, activates it on the fake transport, then subscribes each subject and feeds it
// one full image before any update. The updates are packed here as well, with updates[v][i]
// holding variant v for subject i, so that the timed loop does no packing.
struct SinkSide {
  SinkSide(char caching, bool delta, bool deltas) {
    std::fflush(stderr);
    table = new MoxServiceTable(caching, &session);
    table->ActivateSubscriber(&transport, nullptr);
    table->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, delta ? 1 : 0, 0);
    // Set before the first packet, since the callback reads it.
    count.deltas = deltas;
    for (int i = 0; i < kSubjects; ++i) {
      const std::string s = Subject(i);
      MoxQuor3SubHandle* h = nullptr;
      table->Subscribe(&h, s.c_str(), OnUpdate, &count, MOX_PROPERTY_REQUEST_TYPE, 0, 0);
      std::vector<char> image = Packet(s, Quote());
      table->Quor3_PacketSink(image.data(), uint32_t(image.size()), 0, nullptr, nullptr);
      for (int v = 0; v < 2; ++v) updates[v].push_back(Packet(s, Variant(v)));
    }
    // Empties what the transport has gathered during the 10000 subscriptions.
    transport.requests.clear();
  }
  // The table was given pointers to session, transport and count. Deleting it in the destructor
  // body ends it before those members are destroyed.
  ~SinkSide() { delete table; }
  MoxSession session;
  quor3test::FakeTransport transport;
  MoxServiceTable* table = nullptr;
  Count count;
  std::vector<std::vector<char>> updates[2];
};

void Sink(benchmark::State& state, char caching, bool delta, bool deltas) {
  SinkSide side(caching, delta, deltas);
  uint64_t i = 0;
  char bus[32];
  auto feed = [&] {
    const int subject = int(i % kSubjects);
    // The variant flips after each full pass over the subjects: i = 3 feeds subject 3 with variant
    // 0, i = 10003 the same subject with variant 1, i = 20003 variant 0 again. Two updates in a
    // row for one subject thus always differ.
    std::vector<char>& p = side.updates[(i / kSubjects) & 1][subject];
    ++i;
    side.table->Quor3_PacketSink(p.data(), uint32_t(p.size()), 1, bus, nullptr);
  };
  // Every packet goes in with this same text, whatever subject it carries; it must be filled
  // before the first feed.
  std::snprintf(bus, sizeof bus, "SVC.S0");
  // Two passes give every subject both variants. They end on variant 1, so the first timed update,
  // variant 0, is again a change.
  for (int warm = 0; warm < 2 * kSubjects; ++warm) feed();
  AllocCounter allocs(state);
  // Leaves out callbacks from the images and the warm-up. The rate counts callbacks made, not
  // packets fed.
  const uint64_t before = side.count.updates;
  for (auto _ : state) feed();
  state.counters["updates/s"] =
      benchmark::Counter(double(side.count.updates - before), benchmark::Counter::kIsRate);
}

// The three flags are caching, the delta processing property, and whether the callback asks for
// the changed fields. The last two cases differ only in the property.
void BM_Sink_NoCache(benchmark::State& s) { Sink(s, 0, false, false); }
void BM_Sink_Merged(benchmark::State& s) { Sink(s, 1, false, false); }
void BM_Sink_MergedDeltaProcessedData(benchmark::State& s) { Sink(s, 1, false, true); }
void BM_Sink_MergedDeltaMode(benchmark::State& s) { Sink(s, 1, true, true); }

// --- msgpack-c, absl::flat_hash_map and a plain callback

struct Field {
  // The msgpack type of the last value, which tells whether d, u or s is current; the other
  // members may hold older values.
  int type = 0;
  double d = 0;
  uint64_t u = 0;
  std::string s;
};
using FieldMap = absl::flat_hash_map<std::string, Field>;

std::vector<char> Msgpack(const std::string& subject, const Quote& q) {
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  auto str = [&](const char* s) {
    const size_t n = std::strlen(s);
    msgpack_pack_str(&pk, n);
    msgpack_pack_str_body(&pk, s, n);
  };
  // The subject must stay first and the data second, because the reader takes them by position,
  // not by key.
  msgpack_pack_map(&pk, 2);
  str("subject");
  str(subject.c_str());
  str("data");
  // A msgpack map states its count up front, so it must match what follows: 5 strings, 8 prices, 4
  // sizes, VOLUME, TRADE and SEQ make 20. TRADE counts once here and has its own map of 3.
  msgpack_pack_map(&pk, 20);
  for (int i = 0; i < 5; ++i) {
    str(benchquote::kStrings[i]);
    str(q.strings[i]);
  }
  for (int i = 0; i < 8; ++i) {
    str(benchquote::kPrices[i]);
    msgpack_pack_double(&pk, q.prices[i]);
  }
  for (int i = 0; i < 4; ++i) {
    str(benchquote::kSizes[i]);
    msgpack_pack_uint32(&pk, q.sizes[i]);
  }
  str("VOLUME");
  msgpack_pack_uint64(&pk, q.volume);
  str("TRADE");
  msgpack_pack_map(&pk, 3);
  str("PRICE");
  msgpack_pack_double(&pk, q.tradePrice);
  str("SIZE");
  msgpack_pack_uint32(&pk, q.tradeSize);
  str("TIME");
  str(q.tradeTime);
  str("SEQ");
  msgpack_pack_uint64(&pk, q.seq);
  // Copied out before the buffer is destroyed.
  std::vector<char> out(sb.data, sb.data + sb.size);
  msgpack_sbuffer_destroy(&sb);
  return out;
}

// Flattens nested maps by recursion: TRADE yields TRADE.PRICE, TRADE.SIZE and TRADE.TIME and no
// entry of its own, so a quote fills 22 entries. It expects o to be a map with string keys and
// does not check this.
void Assign(FieldMap& m, const std::string& prefix, const msgpack_object& o) {
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const msgpack_object& k = o.via.map.ptr[i].key;
    const msgpack_object& v = o.via.map.ptr[i].val;
    std::string name = prefix + std::string(k.via.str.ptr, k.via.str.size);
    if (v.type == MSGPACK_OBJECT_MAP) {
      Assign(m, name + ".", v);
      continue;
    }
    // Creates the field on the first update and overwrites it later. The reference is used only
    // until the next insertion, which may move the entries.
    Field& f = m[name];
    f.type = v.type;
    if (v.type == MSGPACK_OBJECT_FLOAT64) f.d = v.via.f64;
    if (v.type == MSGPACK_OBJECT_POSITIVE_INTEGER) f.u = v.via.u64;
    // Copies the text, as the decoded object does not outlive the next update.
    if (v.type == MSGPACK_OBJECT_STR) f.s.assign(v.via.str.ptr, v.via.str.size);
  }
}

void Plain(const std::string&, FieldMap&, uint64_t* count) { ++*count; }

void BM_Peer_MsgpackMapCallback(benchmark::State& state) {
  absl::flat_hash_map<std::string, FieldMap> items;
  std::vector<std::vector<char>> updates[2];
  for (int i = 0; i < kSubjects; ++i) {
    // Creates an empty field map per subject, so the lookup in feed finds each one.
    items[Subject(i)];
    for (int v = 0; v < 2; ++v) updates[v].push_back(Msgpack(Subject(i), Variant(v)));
  }
  void (*callback)(const std::string&, FieldMap&, uint64_t*) = Plain;
  msgpack_zone zone;
  msgpack_zone_init(&zone, 4096);
  uint64_t i = 0, delivered = 0;
  std::string subject;
  auto feed = [&] {
    std::vector<char>& wire = updates[(i / kSubjects) & 1][i % kSubjects];
    ++i;
    // Drops the objects of the previous update, so the zone does not grow with the number of
    // iterations.
    msgpack_zone_clear(&zone);
    msgpack_object obj;
    size_t off = 0;
    msgpack_unpack(wire.data(), wire.size(), &off, &zone, &obj);
    const msgpack_object& s = obj.via.map.ptr[0].val;
    subject.assign(s.via.str.ptr, s.via.str.size);
    auto it = items.find(subject);
    // An unknown subject is neither stored nor counted as delivered.
    if (it == items.end()) return;
    Assign(it->second, "", obj.via.map.ptr[1].val);
    callback(subject, it->second, &delivered);
  };
  // The first pass creates all the fields and the second overwrites them, so the timed loop only
  // assigns to existing entries.
  for (int warm = 0; warm < 2 * kSubjects; ++warm) feed();
  AllocCounter allocs(state);
  const uint64_t before = delivered;
  for (auto _ : state) feed();
  state.counters["updates/s"] = benchmark::Counter(double(delivered - before), benchmark::Counter::kIsRate);
  msgpack_zone_destroy(&zone);
}

}  // namespace

BENCHMARK(BM_Sink_NoCache);
BENCHMARK(BM_Sink_Merged);
BENCHMARK(BM_Sink_MergedDeltaProcessedData);
BENCHMARK(BM_Sink_MergedDeltaMode);
BENCHMARK(BM_Peer_MsgpackMapCallback);
BENCHMARK_MAIN();
