// A 20-field update with 5 fields changed merged into a cached 20-field
// image (the quote of quote.h), with delta processing off and on, then the
// changed fields extracted as a message; next to what a user would write
// instead: decode the same update with msgpack-c and assign it into a
// per-subject absl::flat_hash_map of fields, collecting the changed names.
// Two updates alternate, so that every one changes 5 fields. The same
// update as Pelkline text is applied through a shared field-list record and
// through a template of the item's own.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "../common/alloc_counter.h"
#include "../common/quiet_log.h"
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
    QuietLog(log);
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

// An item refreshed with its text field at range(0) different lengths
// (9 .. range(0) + 8 bytes) and last at 8 bytes, then updates of that text
// and a number merged into it: the image is the same whatever range(0), and
// the merge's cost does not follow how many lengths were seen.
void BM_Cache_MergeAfterLengths(benchmark::State& state) {
  MoxLog log;
  QuietLog(log);
  MoxCache cache(4, &log);
  cache.SetKeepDeltaFids(1);
  cache.Activate(0, nullptr);
  const uint32_t lengths = uint32_t(state.range(0));
  const std::string text(lengths + 8, 'x');
  MoxCacheMsg h;
  for (uint32_t seen = lengths + 1; seen-- > 0;) {
    const uint32_t length = seen ? 8 + seen : 8;
    MoxMsg image;
    image.Append("TEXT", MOXMSG_STRING, length, text.data());
    image.Append("SIZE", length);
    if (cache.Insert(kSubject, &image, &h).code > 5) {
      state.SkipWithError("refresh refused");
      return;
    }
  }
  MoxMsg updates[2];
  for (uint32_t i = 0; i < 2; ++i) {
    updates[i].Append("TEXT", i ? "up" : "down");
    updates[i].Append("SIZE", i);
  }
  uint32_t i = 0;
  for (auto _ : state) {
    cache.Find(kSubject, &h);
    MoxErr r = h.Update(&updates[i++ & 1], nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.counters["fields"] = cache.FidCount();
}

// The fields a changes message reports as written.
uint32_t Written(MoxMsg& changes) {
  uint32_t fields = 0;
  MoxField f;
  for (MoxErr e = f.First(&changes); e.code == 0; e = f.Next()) {
    unsigned char written = 1;
    f.Convert(written);
    fields += written;
  }
  return fields;
}

// --- the same quote as a KForm record: MSG_TYPE, REC_TYPE and 18 fields,
// merged by the pure KForm walk (next to the native merge above)

struct KFormSide {
  // {name, KForm id, size, data type}
  struct Def {
    const char* name;
    uint16_t id;
    uint16_t size;
    uint8_t type;
  };
  static constexpr Def kDefs[20] = {
      {"MSG_TYPE", 1, 2, 9},   {"REC_TYPE", 2, 2, 9},  {"SYMBOL", 3, 8, 2},
      {"EXCHANGE", 4, 4, 2},   {"CURRENCY", 5, 4, 2},  {"NAME", 6, 20, 2},
      {"STATUS", 7, 6, 2},     {"BID", 8, 8, 10},      {"ASK", 9, 8, 10},
      {"LAST", 10, 8, 10},     {"OPEN", 11, 8, 10},    {"HIGH", 12, 8, 10},
      {"LOW", 13, 8, 10},      {"CLOSE", 14, 8, 10},   {"VWAP", 15, 8, 10},
      {"BIDSIZE", 16, 4, 20},  {"ASKSIZE", 17, 4, 20}, {"LASTSIZE", 18, 4, 20},
      {"TRADES", 19, 4, 20},   {"SEQ", 20, 4, 20},
  };

  explicit KFormSide(bool delta) : cache(4, &log) {
    QuietLog(log);
    std::memset(table, 0, sizeof table);
    MoxCfileToken* rec = records.AddChild("QUOTE", nullptr);
    rec->AddChild("CLASS_ID", "5");
    MoxCfileToken* fields = rec->AddChild("FIELDS", nullptr);
    for (const Def& d : kDefs) {
      table[d.id].name = d.name;
      table[d.id].size = d.size;
      table[d.id].type = d.type;
      table[d.id].nameLength = static_cast<uint8_t>(std::strlen(d.name) + 1);
      fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", d.name);
    }
    dict.SetDataDictionary(table, 20);
    cache.SetMsgsHashSize(1009);
    cache.SetKeepDeltaFids(1);
    cache.SetDeltaProcessing(delta);
    cache.SetDataDictionary(&dict);
    cache.Activate(0, &records);
    for (int i = 0; i < 3; ++i) wires[i] = Wire(i == 2 ? Quote() : Update(i));
    MoxMsg m;
    m.AttachDataDictionary(&dict);
    m.UnPack(wires[2].data(), uint32_t(wires[2].size()));
    MoxCacheMsg h;
    cache.Insert(kSubject, &m, &h);
  }

  // The quote's values in KForm order; strings padded to their sizes.
  static std::vector<unsigned char> Wire(const Quote& q) {
    std::vector<unsigned char> b = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
    auto field = [&b](uint16_t id, const void* v, uint32_t n) {
      b.push_back(static_cast<unsigned char>(0xC0 | (id >> 8)));
      b.push_back(static_cast<unsigned char>(id));
      const unsigned char* c = static_cast<const unsigned char*>(v);
      b.insert(b.end(), c, c + n);
      if (n & 1) b.push_back(0);
    };
    char v[20];
    for (const Def& d : kDefs) {
      std::memset(v, 0, sizeof v);
      const int index = d.id;
      if (index == 1) MoxMsg::SetU16(v, 1);
      if (index == 2) MoxMsg::SetU16(v, 5);
      if (index >= 3 && index <= 7) std::strncpy(v, q.strings[index - 3], d.size);
      if (index >= 8 && index <= 15) MoxMsg::SetF64(v, q.prices[index - 8]);
      if (index >= 16 && index <= 19) MoxMsg::SetU32(v, q.sizes[index - 16]);
      if (index == 20) MoxMsg::SetU32(v, static_cast<uint32_t>(q.seq));
      field(d.id, v, d.size);
    }
    b.push_back(0);
    b.push_back(0);
    MoxMsg::SetU32(reinterpret_cast<char*>(b.data()) + 4, static_cast<uint32_t>(b.size() - 8));
    return b;
  }

  MoxLog log;
  MoxMsg_dict table[21];
  MoxDataDict dict;
  MoxCfile records;
  MoxCache cache;
  std::vector<unsigned char> wires[3];
};
constexpr KFormSide::Def KFormSide::kDefs[20];

void BM_Cache_KFormMerge(benchmark::State& state) {
  KFormSide side(state.range(0) != 0);
  MoxMsg update, changes;
  update.AttachDataDictionary(&side.dict);
  MoxCacheMsg h;
  for (int warm = 0; warm < 2; ++warm) {
    update.UnPack(side.wires[warm].data(), uint32_t(side.wires[warm].size()));
    side.cache.Find(kSubject, &h);
    changes.ReUse();
    h.Update(&update, &changes);
  }
  uint32_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::vector<unsigned char>& wire = side.wires[i++ & 1];
    update.UnPack(wire.data(), uint32_t(wire.size()));
    side.cache.Find(kSubject, &h);
    changes.ReUse();
    MoxErr r = h.Update(&update, &changes);
    benchmark::DoNotOptimize(r);
  }
  state.counters["fields out"] = Written(changes);
}

// --- the same quote as Pelkline text: 20 text fields, applied straight from
// the wire text through a shared field-list record and through a template of
// the item's own

struct PelkSide {
  static constexpr int kFields = 20;

  PelkSide(bool delta, bool shared) : cache(4, &log) {
    QuietLog(log);
    static const char* const kNames[kFields] = {
        "SYMBOL", "EXCHANGE", "CURRENCY", "NAME",  "STATUS",  "BID",      "ASK",
        "LAST",   "OPEN",     "HIGH",     "LOW",   "CLOSE",   "VWAP",     "BIDSIZE",
        "ASKSIZE", "LASTSIZE", "TRADES",  "VOLUME", "TRDTIM", "SEQ"};
    for (int id = 1; id <= kFields; ++id) {
      const char* name = kNames[id - 1];
      table[id] = MoxMsg_pelk{name, 0, 0, 24, 0, MOXMSG_STRING,
                              static_cast<uint8_t>(std::strlen(name) + 1)};
    }
    dict.SetPelkDictionary(table, kFields, kFields);
    cache.SetMsgsHashSize(1009);
    cache.SetKeepDeltaFids(1);
    cache.SetDeltaProcessing(delta);
    // Without field lists a text item keeps a template of its own.
    cache.SetPelkAsString(1);
    cache.SetPelkWithFlist(shared ? 1 : 0);
    cache.SetPelkDictionary(&dict);
    cache.Activate(0, nullptr);
    for (int i = 0; i < 3; ++i) texts[i] = Text(i == 2 ? Quote() : Update(i), shared ? 7 : 0);
    MoxMsg m;
    m.AttachPelkDictionary(&dict);
    m.UnPack(reinterpret_cast<unsigned char*>(&texts[2][0]), uint32_t(texts[2].size()));
    MoxCacheMsg h;
    cache.Insert(kSubject, &m, &h);
    m.AttachPelkDictionary(nullptr);
  }

  // The quote's values as Pelkline text fields 1 to 20.
  static std::string Text(const Quote& q, int flist) {
    std::string t = "\x1C" "340\x1FXX\x1DVOD\x1F" + std::to_string(flist) + "\x1F" "0";
    char v[32];
    for (int id = 1; id <= kFields; ++id) {
      if (id <= 5) std::snprintf(v, sizeof v, "%s", q.strings[id - 1]);
      else if (id <= 13) std::snprintf(v, sizeof v, "%.4f", q.prices[id - 6]);
      else if (id <= 17) std::snprintf(v, sizeof v, "%u", unsigned(q.sizes[id - 14]));
      else if (id == 18) std::snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(q.volume));
      else if (id == 19) std::snprintf(v, sizeof v, "%s", q.tradeTime);
      else std::snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(q.seq));
      t += "\x1E" + std::to_string(id) + "\x1F" + v;
    }
    return t + "\x1C";
  }

  MoxLog log;
  MoxMsg_pelk table[kFields + 1] = {};
  MoxPelkDict dict;
  MoxCache cache;
  std::string texts[3];
};

void PelkMerge(benchmark::State& state, bool shared) {
  PelkSide side(state.range(0) != 0, shared);
  MoxMsg update, changes;
  update.AttachPelkDictionary(&side.dict);
  MoxCacheMsg h;
  auto apply = [&](std::string& text) {
    update.UnPack(reinterpret_cast<unsigned char*>(&text[0]), uint32_t(text.size()));
    side.cache.Find(kSubject, &h);
    changes.ReUse();
    return h.Update(&update, &changes);
  };
  for (int warm = 0; warm < 2; ++warm) apply(side.texts[warm]);
  uint32_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    MoxErr r = apply(side.texts[i++ & 1]);
    benchmark::DoNotOptimize(r);
  }
  state.counters["fields out"] = Written(changes);
  update.AttachPelkDictionary(nullptr);
}

void BM_Cache_PelkSharedTemplate(benchmark::State& state) { PelkMerge(state, true); }
void BM_Cache_PelkItemTemplate(benchmark::State& state) { PelkMerge(state, false); }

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
BENCHMARK(BM_Cache_KFormMerge)->Arg(0)->Arg(1);
BENCHMARK(BM_Cache_PelkSharedTemplate)->Arg(0)->Arg(1);
BENCHMARK(BM_Cache_PelkItemTemplate)->Arg(0)->Arg(1);
BENCHMARK(BM_Cache_MergeExtractChanges)->Arg(0)->Arg(1);
BENCHMARK(BM_Map_MergeExtractChanges)->Arg(0)->Arg(1);
BENCHMARK(BM_Cache_MergeAfterLengths)->Arg(1)->Arg(30000);

BENCHMARK_MAIN();
