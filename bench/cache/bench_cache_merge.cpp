// A 20-field update with 5 fields changed merged into a cached 20-field
// image (the quote of quote.h), with delta processing off and on, then the
// changed fields extracted as a message; next to what a user would write
// instead: decode the same update with msgpack-c and assign it into a
// per-subject absl::flat_hash_map of fields, collecting the changed names.
// Two updates alternate, so that every one changes 5 fields.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "../common/alloc_counter.h"
#include "../common/flat_walk.h"
#include "quote.h"

namespace {

using benchquote::Quote;

const char* const kSubject = "SVC.VOD.L";

// The image, and two updates that each change BID, ASK, LAST, LASTSIZE and
// SEQ against the other.
Quote Update(int which) {
  Quote q;
  const double step = which ? 0.02 : 0.01;
  q.prices[0] += step;
  q.prices[1] += step;
  q.prices[2] += step;
  q.sizes[2] += which ? 200 : 100;
  q.seq += which ? 2 : 1;
  return q;
}

// --- the cache

struct CacheSide {
  explicit CacheSide(bool delta) : cache(4, &log) {
    log.SetLogFname("/dev/null");
    cache.SetMsgsHashSize(1009);
    cache.SetKeepDeltaFids(1);
    cache.SetDeltaProcessing(delta);
    cache.Activate(0, nullptr);
    std::vector<unsigned char> image = benchquote::Packed(Quote());
    MoxMsg m;
    m.UnPack(image.data(), uint32_t(image.size()));
    MoxCacheMsg h;
    cache.Insert(kSubject, &m, &h);
    for (int i = 0; i < 2; ++i) updates[i] = benchquote::Packed(Update(i));
    deltas.deltas = 1;
  }
  MoxLog log;
  MoxCache cache;
  std::vector<unsigned char> updates[2];
  MoxCacheView deltas;
};

void CacheMerge(benchmark::State& state, bool extract) {
  CacheSide side(state.range(0) != 0);
  MoxMsg update, changes, out;
  MoxCacheMsg h;
  uint32_t i = 0, fields = 0;
  // One round outside the timing: the cursors and the messages' buffers.
  for (int warm = 0; warm < 2; ++warm) {
    update.UnPack(side.updates[warm].data(), uint32_t(side.updates[warm].size()));
    side.cache.Find(kSubject, &h);
    h.Update(&update, &changes);
    h.MsgDataMoxMsg(&out, &side.deltas);
  }
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::vector<unsigned char>& wire = side.updates[i++ & 1];
    update.UnPack(wire.data(), uint32_t(wire.size()));
    side.cache.Find(kSubject, &h);
    changes.ReUse();
    MoxErr r = h.Update(&update, &changes);
    benchmark::DoNotOptimize(r);
    if (extract) {
      h.MsgDataMoxMsg(&out, &side.deltas);
      benchmark::DoNotOptimize(out.End());
    }
  }
  // Fields written (the changes message also lists the unchanged ones),
  // or the fields extracted.
  MoxField f;
  for (MoxErr e = f.First(extract ? &out : &changes); e.code == 0; e = f.Next()) {
    unsigned char written = 1;
    if (!extract) f.Convert(written);
    fields += written;
  }
  state.counters["fields out"] = fields;
}

void BM_Cache_Merge(benchmark::State& state) { CacheMerge(state, false); }
void BM_Cache_MergeExtractChanges(benchmark::State& state) { CacheMerge(state, true); }

// --- msgpack-c and absl::flat_hash_map

struct FieldMap;
struct Field {
  int type = -1;
  double d = 0;
  unsigned long long u = 0;
  std::string s;
  std::unique_ptr<FieldMap> sub;
  bool changed = false;
};
struct FieldMap {
  absl::flat_hash_map<std::string, Field> fields;
};

void PackStr(msgpack_packer& pk, const char* s) {
  const size_t n = std::strlen(s);
  msgpack_pack_str(&pk, n);
  msgpack_pack_str_body(&pk, s, n);
}

std::vector<char> PackMsgpack(const Quote& q) {
  return MsgpackBytes([&q](msgpack_packer& pk) {
    msgpack_pack_map(&pk, 20);
    for (int i = 0; i < 5; ++i) {
      PackStr(pk, benchquote::kStrings[i]);
      PackStr(pk, q.strings[i]);
    }
    for (int i = 0; i < 8; ++i) {
      PackStr(pk, benchquote::kPrices[i]);
      msgpack_pack_double(&pk, q.prices[i]);
    }
    for (int i = 0; i < 4; ++i) {
      PackStr(pk, benchquote::kSizes[i]);
      msgpack_pack_uint32(&pk, q.sizes[i]);
    }
    PackStr(pk, "VOLUME");
    msgpack_pack_uint64(&pk, q.volume);
    PackStr(pk, "TRADE");
    msgpack_pack_map(&pk, 3);
    PackStr(pk, "PRICE");
    msgpack_pack_double(&pk, q.tradePrice);
    PackStr(pk, "SIZE");
    msgpack_pack_uint32(&pk, q.tradeSize);
    PackStr(pk, "TIME");
    PackStr(pk, q.tradeTime);
    PackStr(pk, "SEQ");
    msgpack_pack_uint64(&pk, q.seq);
  });
}

// Assigns a decoded map into the fields, comparing first when delta is on;
// the names written go to changed, and their fields are marked.
void Assign(FieldMap& m, const msgpack_object& o, bool delta,
            std::vector<absl::string_view>& changed) {
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const msgpack_object& k = o.via.map.ptr[i].key;
    const msgpack_object& v = o.via.map.ptr[i].val;
    if (k.type != MSGPACK_OBJECT_STR) continue;
    const absl::string_view name(k.via.str.ptr, k.via.str.size);
    auto it = m.fields.find(name);
    if (it == m.fields.end()) it = m.fields.emplace(std::string(name), Field()).first;
    Field& f = it->second;
    bool wrote = false;
    switch (v.type) {
      case MSGPACK_OBJECT_FLOAT64:
        wrote = !delta || f.type != v.type || f.d != v.via.f64;
        f.d = v.via.f64;
        break;
      case MSGPACK_OBJECT_POSITIVE_INTEGER:
        wrote = !delta || f.type != v.type || f.u != v.via.u64;
        f.u = v.via.u64;
        break;
      case MSGPACK_OBJECT_STR: {
        const absl::string_view s(v.via.str.ptr, v.via.str.size);
        wrote = !delta || f.type != v.type || absl::string_view(f.s) != s;
        if (wrote) f.s.assign(s.data(), s.size());
        break;
      }
      case MSGPACK_OBJECT_MAP: {
        if (!f.sub) f.sub = std::make_unique<FieldMap>();
        const size_t before = changed.size();
        Assign(*f.sub, v, delta, changed);
        wrote = changed.size() > before;
        break;
      }
      default:
        break;
    }
    f.type = v.type;
    if (wrote) {
      f.changed = true;
      changed.push_back(name);
    }
  }
}

// The changed fields with their values; their marks cleared.
void CollectChanges(FieldMap& m, std::vector<const Field*>& out) {
  for (auto& [name, f] : m.fields) {
    if (!f.changed) continue;
    f.changed = false;
    out.push_back(&f);
    if (f.sub) CollectChanges(*f.sub, out);
  }
}

void MapMerge(benchmark::State& state, bool extract) {
  const bool delta = state.range(0) != 0;
  std::vector<char> updates[2] = {PackMsgpack(Update(0)), PackMsgpack(Update(1))};
  absl::flat_hash_map<std::string, FieldMap> items;
  std::vector<absl::string_view> changed;
  std::vector<const Field*> out;
  changed.reserve(64);
  out.reserve(64);
  msgpack_zone zone;
  msgpack_zone_init(&zone, 4096);
  // The image first, then one round outside the timing.
  const std::string subject = kSubject;
  for (const std::vector<char>& wire : {PackMsgpack(Quote()), updates[0], updates[1]}) {
    msgpack_zone_clear(&zone);
    msgpack_object obj;
    size_t off = 0;
    msgpack_unpack(wire.data(), wire.size(), &off, &zone, &obj);
    changed.clear();
    Assign(items[subject], obj, delta, changed);
    out.clear();
    CollectChanges(items[subject], out);
  }
  uint32_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    const std::vector<char>& wire = updates[i++ & 1];
    msgpack_zone_clear(&zone);
    msgpack_object obj;
    size_t off = 0;
    msgpack_unpack(wire.data(), wire.size(), &off, &zone, &obj);
    auto it = items.find(absl::string_view(kSubject));
    changed.clear();
    Assign(it->second, obj, delta, changed);
    benchmark::DoNotOptimize(changed.data());
    if (extract) {
      out.clear();
      CollectChanges(it->second, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["fields out"] = double(extract ? out.size() : changed.size());
  msgpack_zone_destroy(&zone);
}

void BM_Map_Merge(benchmark::State& state) { MapMerge(state, false); }
void BM_Map_MergeExtractChanges(benchmark::State& state) { MapMerge(state, true); }

}  // namespace

// Argument: delta processing off (0) or on (1).
BENCHMARK(BM_Cache_Merge)->Arg(0)->Arg(1);
BENCHMARK(BM_Map_Merge)->Arg(0)->Arg(1);
BENCHMARK(BM_Cache_MergeExtractChanges)->Arg(0)->Arg(1);
BENCHMARK(BM_Map_MergeExtractChanges)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
