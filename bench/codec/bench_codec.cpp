// A refresh message with a key (service id and name), a state and an
// element-list body of 20 entries (strings, reals, unsigned integers, a
// date-time): encoded, and decoded walking every entry and decoding every
// primitive, by the Jeb codec; the same data through protobuf (a schema of
// 28 fields), FlatBuffers (a table of the same fields, verified before it is
// read) and msgpack-c (a map with string keys). Each run reports the encoded
// size as the counter "bytes". The Jeb codec allocates nothing: encoding
// writes into a caller buffer and decoding points into the bytes.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/troxCodec.h"

#ifdef Q3_BENCH_PROTOBUF
#include "refresh.pb.h"
#endif
#ifdef Q3_BENCH_FLATBUFFERS
#include "refresh_generated.h"
#endif

namespace {

// ---- the data ------------------------------------------------------------------------

struct Text {
  const char* name;
  const char* value;
};
struct Real {
  const char* name;
  int64_t value;  // hint 12: value / 100
};
struct Count {
  const char* name;
  uint64_t value;
};

// Protobuf and FlatBuffers pick these rows by index, kTexts[3] going to isin for instance, while
// the Jeb and msgpack encoders walk the table and send the names too. Reordering rows therefore
// means changing ProtoFill and FlatEncode, and a new row also changes the array sizes in
// JebEntries and the entry counts.
const Text kTexts[] = {{"DSPLY_NAME", "NORTHWIND TRADERS"},
                       {"CURRENCY", "GBp"},
                       {"EXCHANGE", "LSE"},
                       {"ISIN", "GB00BH4HKS39"},
                       {"STATUS", "ACTIVE"}};
// Values are integers in hundredths: 7162 stands for 71.62 and 63 for 0.63. The order is tied to
// the indexes in ProtoFill and FlatEncode.
const Real kReals[] = {{"BID", 7162}, {"ASK", 7166},  {"LAST", 7164},  {"OPEN", 7090},
                       {"HIGH", 7188}, {"LOW", 7052}, {"CLOSE", 7101}, {"NETCHNG", 63}};
const Count kCounts[] = {{"VOLUME", 48211345}, {"BIDSIZE", 12000}, {"ASKSIZE", 8500},
                         {"TRADES", 10427},    {"SEQ", 991827},    {"BLKCOUNT", 12}};
const TroxDateTime kStamp = {{15, 12, 2026}, {14, 30, 5, 250}};
// The same moment as kStamp, read as UTC, in milliseconds since the Unix epoch: 15 December 2026
// 14:30:05 is second 1797345005, and the 250 ms follow. Change both together, or the codecs no
// longer carry the same data.
const uint64_t kStampMs = 1797345005250ull;
const char kItem[] = "NWT.L";
const char kStateText[] = "All is well";
// Has to agree with the divisor in RealValue, since Jeb sends the integer with this hint and the
// other codecs send the divided double.
constexpr uint8_t kRealHint = 12;

double RealValue(int64_t v) { return double(v) / 100.0; }

// The pair borrows the characters and its length leaves out the terminating null, so "NWT.L" gives
// 5. The cast only satisfies the field's type; the strings passed here are constants and must not
// be written through the pair.
TroxBufferPair Pair(const char* s) { return TroxBufferPair{uint32_t(std::strlen(s)), const_cast<char*>(s)}; }

// ---- Jeb codec -------------------------------------------------------------------------

// The entries' names and values, set up once as the caller's records.
struct JebEntries {
  TroxElementEntry texts[5];
  // textValues[i] is the value of texts[i]; realValues pairs with reals in the same way. Values
  // stay outside the entries because the encode call takes them through a separate pointer.
  TroxBufferPair textValues[5];
  TroxElementEntry reals[8];
  TroxReal realValues[8];
  TroxElementEntry counts[6];
  TroxElementEntry stamp;
  // Measures the names and text values once, so that the strlen calls for them stay out of the
  // timed encode loop. The loop bounds 5, 8 and 6 are the row counts of the three tables.
  JebEntries() {
    for (int i = 0; i < 5; ++i) {
      texts[i] = TroxElementEntry{Pair(kTexts[i].name), TROX_DT_ASCII_STRING, {}};
      textValues[i] = Pair(kTexts[i].value);
    }
    for (int i = 0; i < 8; ++i) {
      reals[i] = TroxElementEntry{Pair(kReals[i].name), TROX_DT_REAL, {}};
      realValues[i] = TroxReal{0, kRealHint, kReals[i].value};
    }
    // No value array is needed here: JebEncode passes the address of kCounts[i].value directly.
    for (int i = 0; i < 6; ++i) counts[i] = TroxElementEntry{Pair(kCounts[i].name), TROX_DT_UINT, {}};
    stamp = TroxElementEntry{Pair("TIMESTAMP"), TROX_DT_DATETIME, {}};
  }
};

// Encodes the whole message into the buffer out describes and returns its length, or 0 when the
// message header cannot be started. The iterator is set up afresh on each call, so a caller can
// reuse one buffer.
size_t JebEncode(TroxBufferPair* out, JebEntries& e) {
  TroxEncodeIterator it;
  troxClearEncodeIterator(&it);
  troxSetEncodeIteratorBuffer(&it, out);
  TroxMsg msg;
  troxClearMsg(&msg);
  msg.msgBase.msgClass = TROX_MC_REFRESH;
  msg.msgBase.domainType = 6;
  msg.msgBase.streamId = 5;
  msg.msgBase.containerType = TROX_DT_ELEMENT_LIST;
  msg.refreshMsg.flags = TROX_RFMF_HAS_MSG_KEY;
  msg.refreshMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_OK, 0, Pair(kStateText)};
  msg.msgBase.msgKey.flags = TROX_MKF_HAS_SERVICE_ID | TROX_MKF_HAS_NAME;
  msg.msgBase.msgKey.serviceId = 257;
  msg.msgBase.msgKey.name = Pair(kItem);
  // With an element list as the container type, a good start is reported as
  // TROX_RET_ENCODE_CONTAINER rather than as plain success: the message stays open and its body
  // has to follow.
  if (troxEncodeMsgInit(&it, &msg, 0) != TROX_RET_ENCODE_CONTAINER) return 0;
  TroxElementList list{};
  list.flags = TROX_ELF_HAS_STANDARD_DATA;
  troxEncodeElementListInit(&it, &list, nullptr, 0);
  // The four groups make 5 + 8 + 6 + 1 = 20 entries, in the order the msgpack map also uses.
  for (int i = 0; i < 5; ++i) troxEncodeElementEntry(&it, &e.texts[i], &e.textValues[i]);
  for (int i = 0; i < 8; ++i) troxEncodeElementEntry(&it, &e.reals[i], &e.realValues[i]);
  for (int i = 0; i < 6; ++i) troxEncodeElementEntry(&it, &e.counts[i], &kCounts[i].value);
  troxEncodeElementEntry(&it, &e.stamp, &kStamp);
  // Containers close in the reverse order of their opening, the list before the message that holds
  // it. The length is taken only after both are complete.
  troxEncodeElementListComplete(&it, TROX_TRUE);
  troxEncodeMsgComplete(&it, TROX_TRUE);
  return troxEncodedLength(&it);
}

// Decodes the header and every entry with its primitive; returns a sum of
// what was read so that nothing can be left out.
uint64_t JebDecode(const char* data, size_t size) {
  TroxBufferPair pair = {uint32_t(size), const_cast<char*>(data)};
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  TroxMsg msg;
  if (troxDecodeMsg(&it, &msg) != TROX_RET_SUCCESS) return 0;
  // For the message JebEncode builds, the header contributes 5 + 257 + 5 + 11 = 278: stream id,
  // service id, the length of "NWT.L" and the length of "All is well".
  uint64_t sum = uint64_t(msg.msgBase.streamId) + msg.msgBase.msgKey.serviceId + msg.msgBase.msgKey.name.length +
                 msg.refreshMsg.state.text.length;
  TroxElementList list;
  if (troxDecodeElementList(&it, &list, nullptr) != TROX_RET_SUCCESS) return 0;
  TroxElementEntry entry;
  // Each successful call moves to the next entry and leaves the iterator at its value, which the
  // matching primitive decoder then reads. Any other return code ends the walk, the end of the
  // list included.
  while (troxDecodeElementEntry(&it, &entry) == TROX_RET_SUCCESS) {
    sum += entry.name.length;
    switch (entry.dataType) {
      case TROX_DT_ASCII_STRING: {
        TroxBufferPair b;
        troxDecodeBuffer(&it, &b);
        sum += b.length;
        break;
      }
      case TROX_DT_REAL: {
        TroxReal r;
        double d = 0;
        troxDecodeReal(&it, &r);
        troxRealToDouble(&d, &r);
        // The cast drops the fraction: 7162 with hint 12 becomes 71.62 and adds 71.
        sum += uint64_t(d);
        break;
      }
      case TROX_DT_UINT: {
        uint64_t u = 0;
        troxDecodeUInt(&it, &u);
        sum += u;
        break;
      }
      case TROX_DT_DATETIME: {
        TroxDateTime dt{};
        troxDecodeDateTime(&it, &dt);
        // Only the 250 ms go into the sum, whereas the msgpack and schema sums add the full epoch
        // value. The sums of different codecs are therefore not comparable; they just keep the
        // reads alive.
        sum += dt.time.millisecond;
        break;
      }
      default:
        break;
    }
  }
  return sum;
}

void BM_Jeb_Encode(benchmark::State& state) {
  std::vector<char> buffer(1024);
  TroxBufferPair out = {uint32_t(buffer.size()), buffer.data()};
  // Built before the loop, so the timing covers encoding and not the preparation of the entries.
  JebEntries entries;
  size_t n = 0;
  for (auto _ : state) {
    n = JebEncode(&out, entries);
    // Lets the buffer's address escape, so the compiler has to treat the encoded bytes as used.
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Jeb_Encode);

void BM_Jeb_Decode(benchmark::State& state) {
  std::vector<char> buffer(1024);
  TroxBufferPair out = {uint32_t(buffer.size()), buffer.data()};
  JebEntries entries;
  // One encode outside the timed loop supplies the bytes that every pass decodes.
  const size_t n = JebEncode(&out, entries);
  for (auto _ : state) benchmark::DoNotOptimize(JebDecode(buffer.data(), n));
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Jeb_Decode);

// ---- msgpack-c: a map with string keys ------------------------------------------------------

// Packs into a fixed buffer, as the Jeb encoder does.
struct FixedBuffer {
  char* data;
  size_t size;
  // Offset of the next write, from 0 up to size; MsgpackEncode sets it back to 0 for each record.
  size_t used;
};
// Write callback for msgpack_packer: 0 means written, nonzero makes the pack call fail.
int WriteFixed(void* data, const char* buf, size_t len) {
  FixedBuffer* b = static_cast<FixedBuffer*>(data);
  // Checked before copying, so a refused write leaves both the buffer and used as they were. With
  // size 1024 and used 1020, a piece of 10 bytes is refused.
  if (b->used + len > b->size) return -1;
  std::memcpy(b->data + b->used, buf, len);
  b->used += len;
  return 0;
}

void PackString(msgpack_packer* pk, const char* s) {
  const size_t n = std::strlen(s);
  // The header announces exactly n bytes, so the body must be given the same n; the terminating
  // null is not sent.
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, s, n);
}

size_t MsgpackEncode(FixedBuffer* out) {
  out->used = 0;
  msgpack_packer pk;
  msgpack_packer_init(&pk, out, WriteFixed);
  // A msgpack map states its pair count up front. The 9 must match the keys packed below, "class"
  // to "fields", or a reader misjudges where the map ends.
  msgpack_pack_map(&pk, 9);
  PackString(&pk, "class");
  msgpack_pack_uint8(&pk, TROX_MC_REFRESH);
  PackString(&pk, "domain");
  msgpack_pack_uint8(&pk, 6);
  PackString(&pk, "stream");
  msgpack_pack_int32(&pk, 5);
  PackString(&pk, "service");
  msgpack_pack_uint16(&pk, 257);
  PackString(&pk, "name");
  PackString(&pk, kItem);
  PackString(&pk, "streamState");
  msgpack_pack_uint8(&pk, TROX_STREAM_OPEN);
  PackString(&pk, "dataState");
  msgpack_pack_uint8(&pk, TROX_DATA_OK);
  PackString(&pk, "text");
  PackString(&pk, kStateText);
  PackString(&pk, "fields");
  // 5 texts, 8 reals, 6 counts and the timestamp; a row added to a table has to raise this number.
  msgpack_pack_map(&pk, 20);
  for (const Text& t : kTexts) {
    PackString(&pk, t.name);
    PackString(&pk, t.value);
  }
  for (const Real& r : kReals) {
    PackString(&pk, r.name);
    msgpack_pack_double(&pk, RealValue(r.value));
  }
  for (const Count& c : kCounts) {
    PackString(&pk, c.name);
    // msgpack-c picks the shortest form for the value, not for the argument type: 12 takes one
    // byte and 48211345 takes five. The doubles above take nine bytes each whatever their value.
    msgpack_pack_uint64(&pk, c.value);
  }
  PackString(&pk, "TIMESTAMP");
  msgpack_pack_uint64(&pk, kStampMs);
  return out->used;
}

// Adds up a decoded object recursively: numbers by value, with fractions dropped, strings by
// length and maps by key lengths plus their values. The inner "fields" map is reached through the
// outer one. Types not listed count as 0.
uint64_t MsgpackSum(const msgpack_object& o) {
  switch (o.type) {
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      return o.via.u64;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      return uint64_t(o.via.i64);
    case MSGPACK_OBJECT_FLOAT64:
      return uint64_t(o.via.f64);
    case MSGPACK_OBJECT_STR:
      return o.via.str.size;
    case MSGPACK_OBJECT_MAP: {
      uint64_t sum = 0;
      // Keys are read as strings without looking at their type, so this suits only maps with
      // string keys, such as MsgpackEncode writes.
      for (uint32_t i = 0; i < o.via.map.size; ++i)
        sum += o.via.map.ptr[i].key.via.str.size + MsgpackSum(o.via.map.ptr[i].val);
      return sum;
    }
    default:
      return 0;
  }
}

void BM_Msgpack_Encode(benchmark::State& state) {
  std::vector<char> buffer(1024);
  FixedBuffer out{buffer.data(), buffer.size(), 0};
  size_t n = 0;
  for (auto _ : state) {
    n = MsgpackEncode(&out);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Msgpack_Encode);

void BM_Msgpack_Decode(benchmark::State& state) {
  std::vector<char> buffer(1024);
  FixedBuffer out{buffer.data(), buffer.size(), 0};
  const size_t n = MsgpackEncode(&out);
  // Owns the zone that holds the decoded objects. Each msgpack_unpack_next call releases the
  // previous zone, so a single destroy after the loop is enough.
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  for (auto _ : state) {
    // The unpack call advances off past the record; without the reset the second pass would find
    // no bytes left.
    size_t off = 0;
    if (msgpack_unpack_next(&result, buffer.data(), n, &off) != MSGPACK_UNPACK_SUCCESS) {
      state.SkipWithError("msgpack decode failed");
      break;
    }
    benchmark::DoNotOptimize(MsgpackSum(result.data));
  }
  msgpack_unpacked_destroy(&result);
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Msgpack_Decode);

// ---- schema peers ---------------------------------------------------------------------------

// Reads every field of a decoded protobuf message or FlatBuffers table.
inline uint64_t Len(const std::string& s) { return s.size(); }
#ifdef Q3_BENCH_FLATBUFFERS
// A FlatBuffers accessor returns null for a string absent from the table, which counts as length
// 0.
inline uint64_t Len(const flatbuffers::String* s) { return s ? s->size() : 0; }
#endif
// Works for both schema types because their generated accessors share names; the Len overloads
// absorb the difference between std::string and a flatbuffers::String pointer. Each price is
// truncated separately, so 71.62 adds 71.
template <typename T>
uint64_t SumFields(const T* in) {
  return uint64_t(in->stream_id()) + in->service_id() + Len(in->name()) + Len(in->text()) +
         Len(in->display_name()) + Len(in->currency()) + Len(in->exchange()) + Len(in->isin()) +
         Len(in->status()) + uint64_t(in->bid()) + uint64_t(in->ask()) + uint64_t(in->last()) +
         uint64_t(in->open()) + uint64_t(in->high()) + uint64_t(in->low()) + uint64_t(in->close()) +
         uint64_t(in->net_change()) + in->volume() + in->bid_size() + in->ask_size() + in->trades() +
         in->sequence() + in->block_count() + in->timestamp_ms();
}

// ---- protobuf ----------------------------------------------------------------------------

#ifdef Q3_BENCH_PROTOBUF
void ProtoFill(codecbench::Refresh& m) {
  // Sets the same fields on every call, so a reused message needs no clearing in between.
  m.set_domain(6);
  m.set_stream_id(5);
  m.set_service_id(257);
  m.set_name(kItem);
  m.set_stream_state(TROX_STREAM_OPEN);
  m.set_data_state(TROX_DATA_OK);
  m.set_code(0);
  m.set_text(kStateText);
  m.set_display_name(kTexts[0].value);
  m.set_currency(kTexts[1].value);
  m.set_exchange(kTexts[2].value);
  m.set_isin(kTexts[3].value);
  m.set_status(kTexts[4].value);
  m.set_bid(RealValue(kReals[0].value));
  m.set_ask(RealValue(kReals[1].value));
  m.set_last(RealValue(kReals[2].value));
  m.set_open(RealValue(kReals[3].value));
  m.set_high(RealValue(kReals[4].value));
  m.set_low(RealValue(kReals[5].value));
  m.set_close(RealValue(kReals[6].value));
  m.set_net_change(RealValue(kReals[7].value));
  m.set_volume(kCounts[0].value);
  m.set_bid_size(kCounts[1].value);
  m.set_ask_size(kCounts[2].value);
  m.set_trades(kCounts[3].value);
  m.set_sequence(kCounts[4].value);
  m.set_block_count(kCounts[5].value);
  m.set_timestamp_ms(kStampMs);
}

void BM_Protobuf_Encode(benchmark::State& state) {
  std::vector<char> buffer(1024);
  // Lives outside the loop so that its strings can keep their storage between passes. Filling it
  // is still timed, as the other encoders also start from the constant tables.
  codecbench::Refresh m;
  size_t n = 0;
  for (auto _ : state) {
    ProtoFill(m);
    n = m.ByteSizeLong();
    m.SerializeToArray(buffer.data(), int(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Protobuf_Encode);

void BM_Protobuf_Decode(benchmark::State& state) {
  std::vector<char> buffer(1024);
  codecbench::Refresh m;
  ProtoFill(m);
  const size_t n = m.ByteSizeLong();
  m.SerializeToArray(buffer.data(), int(buffer.size()));
  codecbench::Refresh in;
  for (auto _ : state) {
    // Parsing clears the message first, so reusing it does not mix passes. The length is n and not
    // the buffer size, because the bytes after the message are not part of it.
    if (!in.ParseFromArray(buffer.data(), int(n))) {
      state.SkipWithError("protobuf decode failed");
      break;
    }
    benchmark::DoNotOptimize(SumFields(&in));
  }
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Protobuf_Decode);
#endif

// ---- FlatBuffers ---------------------------------------------------------------------------

#ifdef Q3_BENCH_FLATBUFFERS
size_t FlatEncode(flatbuffers::FlatBufferBuilder& b) {
  // Drops the previous table but keeps the builder's memory for the next one.
  b.Clear();
  // Strings have to be finished before RefreshBuilder starts the table, since FlatBuffers does not
  // allow one object to be built inside another. The table then stores only their offsets.
  auto name = b.CreateString(kItem);
  auto text = b.CreateString(kStateText);
  auto display = b.CreateString(kTexts[0].value);
  auto currency = b.CreateString(kTexts[1].value);
  auto exchange = b.CreateString(kTexts[2].value);
  auto isin = b.CreateString(kTexts[3].value);
  auto status = b.CreateString(kTexts[4].value);
  codecflat::RefreshBuilder r(b);
  r.add_domain(6);
  r.add_stream_id(5);
  r.add_service_id(257);
  r.add_name(name);
  r.add_stream_state(TROX_STREAM_OPEN);
  r.add_data_state(TROX_DATA_OK);
  r.add_text(text);
  r.add_display_name(display);
  r.add_currency(currency);
  r.add_exchange(exchange);
  r.add_isin(isin);
  r.add_status(status);
  r.add_bid(RealValue(kReals[0].value));
  r.add_ask(RealValue(kReals[1].value));
  r.add_last(RealValue(kReals[2].value));
  r.add_open(RealValue(kReals[3].value));
  r.add_high(RealValue(kReals[4].value));
  r.add_low(RealValue(kReals[5].value));
  r.add_close(RealValue(kReals[6].value));
  r.add_net_change(RealValue(kReals[7].value));
  r.add_volume(kCounts[0].value);
  r.add_bid_size(kCounts[1].value);
  r.add_ask_size(kCounts[2].value);
  r.add_trades(kCounts[3].value);
  r.add_sequence(kCounts[4].value);
  r.add_block_count(kCounts[5].value);
  r.add_timestamp_ms(kStampMs);
  // The inner Finish closes the table and gives its offset; the outer one makes that the root.
  // Size and buffer pointer are valid only after this.
  b.Finish(r.Finish());
  return b.GetSize();
}

void BM_FlatBuffers_Encode(benchmark::State& state) {
  flatbuffers::FlatBufferBuilder b(1024);
  size_t n = 0;
  for (auto _ : state) {
    n = FlatEncode(b);
    // The builder fills its memory from the end downwards, so the start of the message has to be
    // asked for after each encode.
    benchmark::DoNotOptimize(b.GetBufferPointer());
  }
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_FlatBuffers_Encode);

void BM_FlatBuffers_Decode(benchmark::State& state) {
  flatbuffers::FlatBufferBuilder b(1024);
  const size_t n = FlatEncode(b);
  // Copies exactly the n finished bytes, so that decoding reads a separate buffer, as a receiver
  // would.
  std::vector<uint8_t> buffer(b.GetBufferPointer(), b.GetBufferPointer() + n);
  for (auto _ : state) {
    // A verifier keeps running counts of what it has checked, so each pass needs a new one.
    flatbuffers::Verifier v(buffer.data(), buffer.size());
    if (!codecflat::VerifyRefreshBuffer(v)) {
      state.SkipWithError("FlatBuffers verify failed");
      break;
    }
    // Nothing is unpacked here: the call only locates the root table, and SumFields then reads the
    // fields in place from the buffer.
    const codecflat::Refresh* in = codecflat::GetRefresh(buffer.data());
    benchmark::DoNotOptimize(SumFields(in));
  }
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_FlatBuffers_Decode);
#endif

}  // namespace

BENCHMARK_MAIN();
