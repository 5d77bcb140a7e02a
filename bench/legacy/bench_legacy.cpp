// Legacy data packets (100-byte records) handed to MoxChannels::OnReceive as
// the binary data messages that ciserver sends, then through QUOR_PacketSink
// to the subscribers' callbacks; no link, no server.
//   BM_OneSubjectTenSubscribers: one subject, ten subscribers of type 6.
//   BM_ThousandSubjectsOneEach: 1000 subjects with one subscriber each, the
//     packets taking the subjects in turn.
// items/s counts records delivered (callbacks); packets/s the packets. The
// counters bytes_per_subject and bytes_per_subscriber are the engine's node
// sizes (pooled blocks), bytes_per_channel_entry the channel layer's table
// entry and handle of a subject's data channel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/session/MoxSession.h"

namespace {

typedef std::vector<char> Bytes;

long delivered = 0;

void Count(const char*, const char* data, uint16_t length, signed char, void*, uint8_t) {
  benchmark::DoNotOptimize(data[length - 1]);
  ++delivered;
}

void Sink(void* data, unsigned len, void* closure) { QUOR_PacketSink(data, len, closure); }

void Put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

// A legacy data packet (indicator 1) for subject with a 100-byte record.
Bytes DataPacket(const char* subject) {
  unsigned char packed[80];
  uint16_t n = 0;
  QUOR_PackSubject(nullptr, subject, packed, &n);
  const unsigned area = (n + 3u) & ~3u;
  Bytes p(8 + area + 12 + 100, 0);
  p[0] = 1;
  p[1] = 1;
  p[4] = char(0x5A);
  p[5] = char(0x87);
  p[6] = char(area >> 8);
  p[7] = char(area);
  std::memcpy(&p[8], packed, n);
  char* body = &p[8 + area];
  body[0] = 1;
  body[1] = 1;
  body[6] = 10;  // tte
  body[7] = 2;   // record form
  body[8] = 1;   // indicator
  for (int i = 0; i < 100; ++i) body[12 + i] = char(i);
  return p;
}

// The channel layer's binary data message (0x1104) carrying packet on the
// channel value cv: four descriptors, then the fragments.
Bytes ChannelMessage(const ChannelValue* cv, const Bytes& packet) {
  const unsigned cvSize = cv_Size(const_cast<ChannelValue*>(cv));
  const unsigned head = 36, offCv = head, offCmd = offCv + ((cvSize + 3) & ~3u),
                 offData = offCmd + 4;
  Bytes m(offData + packet.size(), 0);
  Put32(&m[0], 1);
  const unsigned lens[4] = {0, cvSize, 4, static_cast<unsigned>(packet.size())};
  const unsigned offs[4] = {head, offCv, offCmd, offData};
  for (int i = 0; i < 4; ++i) {
    Put32(&m[4 + 8 * i], lens[i]);
    Put32(&m[8 + 8 * i], offs[i]);
  }
  std::memcpy(&m[offCv], cv, cvSize);
  Put32(&m[offCmd], 0x1104);
  std::memcpy(&m[offData], packet.data(), packet.size());
  return m;
}

// Four capital letters, the n-th in order.
std::string Symbol(int n) {
  std::string s(4, 'A');
  for (int i = 3; i >= 0; --i, n /= 26) s[i] = char('A' + n % 26);
  return s;
}

struct Fixture {
  std::unique_ptr<MoxSession> session = std::make_unique<MoxSession>();
  std::unique_ptr<MoxChannels> channels = std::make_unique<MoxChannels>(session.get());
  std::vector<std::unique_ptr<char[]>> values;  // the channel values the entries keep
  std::vector<Bytes> messages;

  // subjects subjects with perSubject subscribers each.
  Fixture(int subjects, int perSubject) {
    quorHostId = 0x0100007Fu;
    quor_ResetEngineForTest();
    // Subjects on data channels of their own (the hash folds subjects onto
    // channels; a packet on a shared channel reaches every subject node
    // there, which checks the packet's subject).
    std::vector<bool> used(1u << 22);
    // The third part carries most of the hash's bits (14 of 22).
    for (int s = 0, candidate = 0; s < subjects && candidate < 26 * 26 * 26 * 26; ++candidate) {
      std::string subject = "EQ.N." + Symbol(candidate);
      const uint32_t hash = quor_hash_subject(subject.c_str(), '.', 0, nullptr);
      if (subjects > 1 && used[hash & 0x3FFFFF]) continue;
      used[hash & 0x3FFFFF] = true;
      ++s;
      Subsc_node* sub = nullptr;
      for (int k = 0; k < perSubject; ++k)
        subsc_node_create(&sub, subject.c_str(), Count, nullptr, 6);
      Subj_node* node = sub->subject;
      values.emplace_back(new char[128]());
      ChannelValue* cv = reinterpret_cast<ChannelValue*>(values.back().get());
      quor_chan_from_address(cv, 0x14800000u | node->hash);
      channels->AddClient(cv, Sink, node);
      messages.push_back(ChannelMessage(cv, DataPacket(subject.c_str())));
    }
  }
  ~Fixture() {
    quor_ResetEngineForTest();
    channels.reset();
    session.reset();
  }
};

void Run(benchmark::State& state, int subjects, int perSubject) {
  Fixture f(subjects, perSubject);
  delivered = 0;
  size_t next = 0;
  long packets = 0;
  for (auto _ : state) {
    Bytes& m = f.messages[next];
    f.channels->OnReceive(m.data(), static_cast<unsigned>(m.size()), nullptr);
    if (++next == f.messages.size()) next = 0;
    ++packets;
  }
  if (delivered != packets * perSubject) state.SkipWithError("records went missing");
  state.SetItemsProcessed(delivered);
  state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  state.counters["bytes_per_subject"] = double(sizeof(Subj_node));
  state.counters["bytes_per_subscriber"] = double(sizeof(Subsc_node));
  state.counters["bytes_per_channel_entry"] = double(sizeof(ChanTable) + sizeof(ChanHandle));
}

void BM_OneSubjectTenSubscribers(benchmark::State& state) { Run(state, 1, 10); }
void BM_ThousandSubjectsOneEach(benchmark::State& state) { Run(state, 1000, 1); }

BENCHMARK(BM_OneSubjectTenSubscribers);
BENCHMARK(BM_ThousandSubjectsOneEach);

}  // namespace

BENCHMARK_MAIN();
