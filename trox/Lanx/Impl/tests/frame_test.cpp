// Framed messages: exact frames on the wire, exchanges between sessions with
// and without compression, the flush order, pings and the reader fed in
// pieces or with broken frames.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "Lanx/Impl/tests/lanx_test_util.h"

namespace {

using namespace lanx_test;

// A server session made active by a raw client, which then reads and writes
// frames by hand.
struct RawPeer {
  Server srv;
  std::unique_ptr<RawClient> raw;
  LanxError err{};
  RawPeer(const ServerTweak &tweak = nullptr, bool offer = false) : srv(tweak) {
    raw.reset(new RawClient(srv, request(21, offer, 60, 0, 0, 14, 1)));
  }
  LanxSession *session() { return raw->session; }
  int fd() { return raw->fd; }
  bool active() { return raw->serverRc == 3; }
};

Bytes frame(const std::string &payload, uint8_t flags = 0x02) {
  Bytes b = {static_cast<uint8_t>((payload.size() + 3) >> 8), static_cast<uint8_t>(payload.size() + 3), flags};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(LanxFrames, PingHelloAndPackedOnTheWire) {
  Layer layer;
  RawPeer peer;
  ASSERT_TRUE(peer.active());
  LanxError err{};
  EXPECT_EQ(lanxWrtHeader(peer.session(), &err), 0) << err.text;
  EXPECT_EQ(hex(recvBytes(peer.fd(), 3)), hex({0x00, 0x03, 0x02}));
  EXPECT_EQ(writeMessage(peer.session(), toBytes("hello"), 0, &err, 0, 0, 1), 0) << err.text;  // written at once
  EXPECT_EQ(hex(recvBytes(peer.fd(), 8)), hex({0x00, 0x08, 0x02, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
  EXPECT_EQ(writeMessage(peer.session(), {0x00, 0x02, 0x61, 0x62, 0x00, 0x01, 0x63}, 0, &err, -1), 0);
  EXPECT_EQ(hex(recvBytes(peer.fd(), 10)), hex({0x00, 0x0A, 0x12, 0x00, 0x02, 0x61, 0x62, 0x00, 0x01, 0x63}));

  // A header-only frame reads as a message of length 0.
  ASSERT_TRUE(sendAll(peer.fd(), {0x00, 0x03, 0x02}));
  Bytes got = {1};
  EXPECT_EQ(readMessage(peer.session(), &got, &err), 1);
  EXPECT_TRUE(got.empty());
}

Bytes pattern(size_t n, uint32_t seed, bool compressible) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) b[i] = compressible ? static_cast<uint8_t>("abcabcabd"[i % 9]) : static_cast<uint8_t>(rng());
  return b;
}

struct Exchange {
  const char *name;
  bool compress;
  size_t size;
  bool compressible;
  int32_t total;  // -1 packed; > 0 a fragment chain with fragmentId 9
};
void PrintTo(const Exchange &e, std::ostream *os) { *os << e.name; }
class LanxExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(LanxExchange, BothWays) {
  const Exchange &x = GetParam();
  Layer layer;
  Pair pair(
      [&x](LanxSbindOpts &o) {
        if (x.compress) o.compressionType = 1;
      },
      [&x](LanxCbindOpts &o) {
        if (x.compress) o.flags |= LANX_CBIND_COMPRESSION;
      });
  ASSERT_TRUE(pair.active()) << pair.cerr.text << pair.serr.text;
  LanxSessionInfo info;
  LanxError err{};
  ASSERT_EQ(lanxSessInfo(pair.client, &info, &err), 1);
  EXPECT_EQ(info.compression, x.compress ? 1 : 0);
  for (int round = 0; round < 3; ++round) {
    for (LanxSession *from : {pair.client, pair.session}) {
      LanxSession *to = from == pair.client ? pair.session : pair.client;
      Bytes msg = pattern(x.size, static_cast<uint32_t>(round * 7 + (from == pair.client)), x.compressible);
      int32_t total = x.total > 0 ? static_cast<int32_t>(msg.size()) : x.total;
      ASSERT_GE(writeMessage(from, msg, round % 3, &err, total, x.total > 0 ? 9 : 0), 0) << err.text;
      if (x.total > 0) {
        // Every piece of the chain is its own frame: the first announces the
        // total, the others carry the id alone.
        Bytes whole;
        int pieces = 0;
        while (whole.size() < msg.size()) {
          Bytes piece;
          uint32_t fragTotal = 0;
          int id = 0;
          ASSERT_EQ(readMessage(to, &piece, &err, 2000, nullptr, &fragTotal, &id), 1) << err.text;
          EXPECT_EQ(fragTotal, pieces == 0 ? msg.size() : 0u);
          EXPECT_EQ(id, 9);
          whole.insert(whole.end(), piece.begin(), piece.end());
          ++pieces;
        }
        EXPECT_EQ(whole, msg);
        EXPECT_GE(pieces, 2);
      } else {
        Bytes got;
        int packed = 0;
        ASSERT_EQ(readMessage(to, &got, &err, 2000, &packed), 1) << err.text;
        EXPECT_EQ(got, msg);
        EXPECT_EQ(packed, x.total == -1 ? 1 : 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanxExchange,
    ::testing::Values(Exchange{"plain_small", false, 64, true, 0}, Exchange{"plain_largest", false, 6144, false, 0},
                      Exchange{"packed", false, 300, true, -1}, Exchange{"chain", false, 15000, false, 15000},
                      Exchange{"compressed_small", true, 64, true, 0},
                      Exchange{"compressed_largest_incompressible", true, 6144, false, 0},
                      Exchange{"compressed_packed", true, 300, true, -1},
                      Exchange{"compressed_chain", true, 15000, true, 15000}),
    [](const ::testing::TestParamInfo<Exchange> &i) { return std::string(i.param.name); });

// A message of many fragment frames leaves in gather writes of up to 16
// frames, whether it is to be written at once (hint 1) or flushed (hint 2);
// a single frame still goes out in one write. The frames come back whole.
TEST(LanxWrites, FragmentChainLeavesInGatherWrites) {
  Layer layer;
  CountedWrites counted;
  Pair pair([](LanxSbindOpts &) {},
            [](LanxCbindOpts &o) {
              o.guaranteedOutputBuffers = 16;
              o.maxOutputBuffers = 16;
            });
  ASSERT_TRUE(pair.active()) << pair.cerr.text << pair.serr.text;
  LanxError err{};
  for (int32_t hint : {1, 2}) {
    for (size_t size : {size_t{16384}, size_t{65536}}) {
      Bytes msg = pattern(size, static_cast<uint32_t>(size + hint), false);
      CountedWrites::reset();
      ASSERT_GE(writeMessage(pair.client, msg, 0, &err, static_cast<int32_t>(size), 7, hint), 0) << err.text;
      // 6144-byte frames: 11 for 64 KiB, one gather write of at most 16.
      EXPECT_EQ(CountedWrites::calls(), 1) << size << " hint " << hint;
      EXPECT_EQ(CountedWrites::writes.load(), 0) << size << " hint " << hint;
      Bytes whole;
      int pieces = 0;
      while (whole.size() < msg.size()) {
        Bytes piece;
        uint32_t fragTotal = 0;
        int id = 0;
        ASSERT_EQ(readMessage(pair.session, &piece, &err, 2000, nullptr, &fragTotal, &id), 1) << err.text;
        EXPECT_EQ(fragTotal, pieces == 0 ? msg.size() : 0u);
        EXPECT_EQ(id, 7);
        whole.insert(whole.end(), piece.begin(), piece.end());
        ++pieces;
      }
      EXPECT_EQ(whole, msg);
      EXPECT_GE(pieces, size == 65536 ? 11 : 3);
    }
  }
  CountedWrites::reset();
  ASSERT_GE(writeMessage(pair.client, pattern(1000, 1, false), 0, &err, 0, 0, 1), 0) << err.text;
  EXPECT_EQ(CountedWrites::writes.load(), 1);
  EXPECT_EQ(CountedWrites::gathers.load(), 0);
  Bytes got;
  ASSERT_EQ(readMessage(pair.session, &got, &err, 2000), 1) << err.text;
  EXPECT_EQ(got, pattern(1000, 1, false));
}

// The flags byte of every frame the peer receives, until n frames came.
std::vector<uint8_t> frameFlags(int fd, int n, std::vector<Bytes> *payloads = nullptr) {
  std::vector<uint8_t> flags;
  for (int i = 0; i < n; ++i) {
    Bytes h = recvBytes(fd, 3, 1000);
    if (h.size() < 3) break;
    flags.push_back(h[2]);
    Bytes rest = recvBytes(fd, lanxGet16(reinterpret_cast<const char *>(h.data())) - 3u, 1000);
    if (payloads) payloads->push_back(rest);
  }
  return flags;
}

TEST(LanxFrames, CompressionThresholdAndPriority) {
  Layer layer;
  RawPeer peer([](LanxSbindOpts &o) { o.compressionType = 1; }, true);
  ASSERT_TRUE(peer.active());
  LanxError err{};
  LanxSession *s = peer.session();
  EXPECT_EQ(writeMessage(s, pattern(25, 1, true), 1, &err), 0);
  EXPECT_EQ(writeMessage(s, pattern(40, 1, true), 1, &err), 0);
  EXPECT_EQ(writeMessage(s, pattern(3000, 1, true), 0, &err), 0);  // another priority: plain
  EXPECT_EQ(lanxSessIoctl(s, 10, 100, nullptr, &err), 0);
  EXPECT_EQ(writeMessage(s, pattern(90, 1, true), 1, &err), 0);
  EXPECT_EQ(writeMessage(s, pattern(120, 1, true), 1, &err), 0);
  EXPECT_EQ(writeMessage(s, pattern(120, 1, true), 1, &err, 0, 0, 2, 1), 0);  // told not to compress
  std::vector<Bytes> payloads;
  EXPECT_EQ(frameFlags(peer.fd(), 6, &payloads), (std::vector<uint8_t>{0x02, 0x04, 0x02, 0x02, 0x04, 0x02}));

  // The compressed frames inflate with one stream, flushed per message.
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  for (int i : {1, 4}) {
    Bytes out(4096);
    z.next_in = payloads[i].data();
    z.avail_in = static_cast<uInt>(payloads[i].size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_GE(inflate(&z, Z_SYNC_FLUSH), 0);
    out.resize(out.size() - z.avail_out);
    EXPECT_EQ(out, pattern(i == 1 ? 40 : 120, 1, true));
  }
  inflateEnd(&z);
}

TEST(LanxFrames, IncompressibleLargestMessageTakesTwoCompressedFrames) {
  Layer layer;
  RawPeer peer([](LanxSbindOpts &o) { o.compressionType = 1; }, true);
  ASSERT_TRUE(peer.active());
  LanxError err{};
  EXPECT_EQ(writeMessage(peer.session(), pattern(6144, 3, false), 0, &err), 0) << err.text;
  EXPECT_EQ(frameFlags(peer.fd(), 2), (std::vector<uint8_t>{0x0C, 0x04}));
}

// Queues ten one-byte messages at each priority, interleaved so that no two
// frames of one queue touch, and returns the payload order of the flushes.
TEST(LanxFrames, FlushFollowsTheStrategy) {
  Layer layer;
  RawPeer peer;
  ASSERT_TRUE(peer.active());
  LanxError err{};
  LanxSession *s = peer.session();
  for (int i = 0; i < 10; ++i)
    for (int p = 0; p < 3; ++p)
      ASSERT_GT(writeMessage(s, {static_cast<uint8_t>("HML"[p])}, p, &err, 0, 0, 0), 0) << err.text;
  auto order = [&](int n) {
    std::vector<Bytes> payloads;
    frameFlags(peer.fd(), n, &payloads);
    std::string o;
    for (const Bytes &b : payloads) o += static_cast<char>(b[0]);
    return o;
  };
  EXPECT_EQ(lanxFlushSess(s, &err), 14 * 4);
  EXPECT_EQ(order(16), "HMHLHMHMHLHMHMHL");
  EXPECT_EQ(lanxFlushSess(s, &err), 0);
  EXPECT_EQ(order(14), "HMHMLMMLMLLLLL");

  // Without L in the strategy low-priority frames still go.
  EXPECT_EQ(lanxSessIoctl(s, 9, 0, "HM", &err), 0);
  for (int i = 0; i < 2; ++i) writeMessage(s, {'L'}, 2, &err, 0, 0, 0);
  EXPECT_EQ(lanxFlushSess(s, &err), 0);
  EXPECT_EQ(order(2), "LL");

  // A ping with data queued sends the data and no ping frame.
  writeMessage(s, {'x'}, 0, &err, 0, 0, 0);
  EXPECT_EQ(lanxWrtHeader(s, &err), 0);
  EXPECT_EQ(hex(recvBytes(peer.fd(), 8, 300)), hex({0x00, 0x04, 0x02, 'x'}));
}

// A flush with nothing queued returns 0, writes nothing and leaves the place
// in the strategy where it was: two sessions fed the same frames, one of
// them flushed empty before and after every round of writes, put the same
// order on the wire.
TEST(LanxFrames, EmptyFlushWritesNothingAndKeepsTheStrategyPlace) {
  Layer layer;
  RawPeer plain, flushed;
  ASSERT_TRUE(plain.active());
  ASSERT_TRUE(flushed.active());
  LanxError err{};
  auto emptyFlushes = [&](LanxSession *s) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(lanxFlushSess(s, &err), 0) << err.text;
  };
  emptyFlushes(flushed.session());
  EXPECT_TRUE(recvBytes(flushed.fd(), 1, 50).empty());
  // Rounds of unequal numbers per priority, so that each round ends at
  // another place in the strategy.
  const int perPriority[][3] = {{10, 10, 10}, {1, 0, 2}, {3, 4, 0}, {0, 2, 5}};
  for (const auto &round : perPriority) {
    std::string sent[2];
    int frames = 0;
    emptyFlushes(flushed.session());
    for (int i = 0; i < 10; ++i)
      for (int p = 0; p < 3; ++p)
        if (i < round[p]) {
          for (RawPeer *peer : {&plain, &flushed})
            ASSERT_GT(writeMessage(peer->session(), {static_cast<uint8_t>("HML"[p])}, p, &err, 0, 0, 0), 0)
                << err.text;
          ++frames;
        }
    for (int k = 0; k < 2; ++k) {
      RawPeer &peer = k == 0 ? plain : flushed;
      while (lanxFlushSess(peer.session(), &err) > 0) {
      }
      if (k == 1) emptyFlushes(peer.session());
      std::vector<Bytes> payloads;
      frameFlags(peer.fd(), frames, &payloads);
      for (const Bytes &b : payloads) sent[k] += static_cast<char>(b[0]);
    }
    EXPECT_EQ(sent[0].size(), static_cast<size_t>(frames));
    EXPECT_EQ(sent[1], sent[0]);
  }
  EXPECT_TRUE(recvBytes(flushed.fd(), 1, 50).empty());
}

TEST(LanxFrames, HighWaterMarkIsSharedBySessions) {
  Layer layer;
  RawPeer a, b;
  ASSERT_TRUE(a.active() && b.active());
  LanxError err{};
  Bytes msg(200, 'w');
  EXPECT_EQ(writeMessage(a.session(), msg, 0, &err, 0, 0, 0), 203);  // below 6000: queued
  EXPECT_EQ(lanxSessIoctl(b.session(), 4, 100, nullptr, &err), 0);
  EXPECT_EQ(writeMessage(a.session(), msg, 0, &err, 0, 0, 0), 0);  // above 100: flushed
  EXPECT_EQ(recvBytes(a.fd(), 406).size(), 406u);
}

TEST(LanxReader, FedOneByteAtATime) {
  Layer layer;
  // A small input buffer (2 x 111 bytes) so that frames straddle its end.
  RawPeer peer([](LanxSbindOpts &o) {
    o.maxMsgSize = 100;
    o.numInputBuffers = 2;
  });
  ASSERT_TRUE(peer.active());
  std::vector<Bytes> sent;
  Bytes stream;
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    std::string p(rng() % 101, 'a');
    for (char &ch : p) ch = static_cast<char>('a' + rng() % 26);
    sent.push_back(toBytes(p));
    Bytes f = frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  LanxError err{};
  std::vector<Bytes> got;
  for (uint8_t byte : stream) {
    ASSERT_TRUE(sendAll(peer.fd(), {byte}));
    trox_test::waitFor(peer.session()->socketId, POLLIN, 200);
    int readRet = 0, more = 0;
    do {
      KytPoolBuffer *b = lanxReadSess(peer.session(), &readRet, &more, nullptr, nullptr, nullptr, &err);
      ASSERT_GE(readRet, 0) << err.text;
      if (readRet == 1) got.emplace_back(b->data, b->data + b->length);
    } while (more > 0);
  }
  EXPECT_EQ(got, sent);
}

struct BadFrame {
  const char *name;
  Bytes bytes;
  const char *text;
};
void PrintTo(const BadFrame &b, std::ostream *os) { *os << b.name; }
class LanxBadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(LanxBadFrames, FailTheRead) {
  const BadFrame &b = GetParam();
  Layer layer;
  RawPeer peer([](LanxSbindOpts &o) { o.maxMsgSize = 100; });
  ASSERT_TRUE(peer.active());
  ASSERT_TRUE(sendAll(peer.fd(), b.bytes));
  LanxError err{};
  EXPECT_EQ(readMessage(peer.session(), nullptr, &err, 500), -1);
  EXPECT_NE(std::string(err.text).find(b.text), std::string::npos) << err.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanxBadFrames,
    ::testing::Values(
        BadFrame{"below_minimum_header", {0x00, 0x02, 0x02}, "Invalid Message Size: (2,"},
                      BadFrame{"above_buffer_size", {0x00, 0x70, 0x02}, "Invalid Message Size: (112,"},
                      BadFrame{"neither_data_nor_compressed", {0x00, 0x04, 0x10, 0x00}, "Invalid Message Opcode: (16)"},
                      BadFrame{"extension_flag_without_room", {0x00, 0x03, 0x03}, "Invalid Message Size: (3,"},
                      BadFrame{"first_fragment_longer_than_frame", {0x00, 0x06, 0x03, 0x08, 0x00, 0x00},
                               "Invalid Message Size: (6,"},
                      BadFrame{"further_fragment_longer_than_frame", {0x00, 0x04, 0x03, 0x04},
                               "Invalid Message Size: (4,"},
                      BadFrame{"compressed_without_compression", {0x00, 0x04, 0x04, 0x00},
                               "Attempting to decompress when compression not enabled."}),
    [](const ::testing::TestParamInfo<BadFrame> &i) { return std::string(i.param.name); });

TEST(LanxFrames, PriorityOutsideTheQueuesIsRefused) {
  Layer layer;
  RawPeer peer;
  ASSERT_TRUE(peer.active());
  LanxError err{};
  KytPoolBuffer *b = lanxDataBuffer(peer.session(), 10, 0, &err);
  ASSERT_NE(b, nullptr);
  b->length = 10;
  b->callerC = 3;
  int32_t written = 0, plain = 0;
  EXPECT_EQ(lanxWrtSess(peer.session(), &b, 0, 0, 0, &written, &plain, 2, &err), -1);
  EXPECT_EQ(err.code, 5);
  ASSERT_NE(b, nullptr);  // still the caller's
  EXPECT_EQ(lanxReleaseDataBuffer(peer.session(), b, &err), 0);
}

}  // namespace
