// The socket transport's message path: plain, packed and fragmented
// messages between two channels and against a raw peer that checks and
// sends frames byte by byte; the refusals of getBuffer, write and read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Trox/Impl/tests/trox_test_util.h"
#include "transport_utils/kytAlloc.h"

using namespace trox_api_test;

namespace {

// Reads whole frames off a raw socket: the 2-byte length tells the rest.
Bytes readFrame(int fd) {
  Bytes head = lanx_test::recvBytes(fd, 2);
  if (head.size() < 2) return head;
  size_t n = (static_cast<size_t>(head[0]) << 8) | head[1];
  Bytes rest = lanx_test::recvBytes(fd, n - 2);
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// A Trox server channel with a raw client that sends and checks frames.
class TroxRawPeer : public ::testing::Test {
 protected:
  Library lib;
  std::string service;
  TroxServer *srv = nullptr;
  std::unique_ptr<RawPeer> raw;
  TroxError err{};
  void SetUp() override {
    srv = bindServer(&service);
    ASSERT_NE(srv, nullptr);
    raw.reset(new RawPeer(srv));
    ASSERT_EQ(raw->rc, 0) << raw->err.text;
  }
  void TearDown() override {
    raw.reset();
    troxCloseServer(srv, &err);
  }
  int32_t read(Bytes *got) { return readOne(raw->channel, got, &err); }
};

class TroxMessages : public ::testing::Test {
 protected:
  Library lib;
  Pair pair;
  TroxError err{};
  void SetUp() override { ASSERT_TRUE(pair.active()) << pair.cerr.text << pair.serr.text; }
};

// Writes a message of any size while the reader takes in what arrives: a
// write that runs out of session buffers (-10) or cannot send now (-9) is
// called again once the reader has read. Returns the reader's last readRet.
int32_t transfer(TroxChannel *w, TroxChannel *r, const Bytes &payload, Bytes *got, TroxError *err) {
  TroxBuffer *b = troxGetBuffer(w, static_cast<uint32_t>(payload.size()), 0, err);
  if (!b) return -100;
  memcpy(b->data, payload.data(), payload.size());
  b->length = static_cast<uint32_t>(payload.size());
  int32_t wrc = -10, bw = 0, ub = 0;
  TroxError rerr{};
  for (int round = 0; round < 20000; ++round) {
    if (wrc == -10 || wrc == -9) wrc = troxWrite(w, b, 0, 2, &bw, &ub, err);
    else if (wrc > 0) wrc = troxFlush(w, err);
    if (wrc < 0 && wrc != -10 && wrc != -9) return wrc;
    int32_t rr = 0;
    TroxBuffer *m = troxRead(r, &rr, &rerr);
    if (m) {
      got->assign(m->data, m->data + m->length);
      return rr;
    }
    if (rr == TROX_RET_FAILURE) return rr;
    if (rr <= 0) trox_test::waitFor(r->socketId, POLLIN, 5);
  }
  return -200;
}

TEST_F(TroxMessages, FragmentedMessagesComeBackWhole) {
  for (size_t size : {size_t{6145}, size_t{10000}, size_t{1u << 20}}) {
    Bytes sent = pattern(size, static_cast<uint8_t>(size));
    Bytes got;
    ASSERT_EQ(transfer(pair.client, pair.accepted, sent, &got, &err), 0) << size << err.text;
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == sent) << size;
  }
  // Both ways, and a plain message behind a fragmented one.
  ASSERT_EQ(writeOne(pair.accepted, pattern(20000), &err), 0) << err.text;
  ASSERT_EQ(writeOne(pair.accepted, {'x'}, &err), 0) << err.text;
  Bytes got;
  ASSERT_GE(readOne(pair.client, &got, &err), 0) << err.text;  // more data may follow
  EXPECT_TRUE(got == pattern(20000));
  ASSERT_EQ(readOne(pair.client, &got, &err), 0) << err.text;
  EXPECT_EQ(got, Bytes{'x'});
  EXPECT_TRUE(pair.client->reassembly.next == reinterpret_cast<kyt_dlink *>(&pair.client->reassembly));
}

// Large messages of changing sizes both ways: a channel serves each from the
// blocks its earlier messages left when they are large enough, never holds
// more than the limit for that, and every message comes back whole.
TEST_F(TroxMessages, KeptBlocksServeLaterMessagesOfEverySize) {
  constexpr uint32_t kLimit = TROX_SPARE_BLOCK_LIMIT;
  const size_t sizes[] = {65536, 16384, 100, 6145, 65536, 65537, 30000, 1, 65536, 1u << 20, 6144, 40000, 65536};
  uint8_t seed = 1;
  for (size_t size : sizes) {
    for (bool back : {false, true}) {
      TroxChannel *w = back ? pair.accepted : pair.client;
      TroxChannel *r = back ? pair.client : pair.accepted;
      Bytes sent = pattern(size, seed++);
      Bytes got;
      ASSERT_EQ(transfer(w, r, sent, &got, &err), 0) << size << err.text;
      EXPECT_TRUE(got == sent) << size << (back ? " back" : "");
      for (TroxChannel *c : {w, r}) {
        EXPECT_LE(c->spareWriteCapacity, kLimit) << size;
        EXPECT_LE(c->spareReadCapacity, kLimit) << size;
        EXPECT_EQ(c->spareWriteBlock == nullptr, c->spareWriteCapacity == 0) << size;
        EXPECT_EQ(c->spareReadBlock == nullptr, c->spareReadCapacity == 0) << size;
      }
    }
  }
  // The last messages were 64 KiB: their writers kept the blocks, and the
  // readers keep an earlier one while the last is still out with them.
  EXPECT_EQ(pair.client->spareWriteCapacity, 65536u);
  EXPECT_EQ(pair.accepted->spareWriteCapacity, 65536u);
  EXPECT_NE(pair.accepted->spareReadBlock, nullptr);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

std::atomic<int64_t> allocations{0};
void *countedMalloc(uint32_t size) {
  allocations++;
  return kytDefaultMalloc(size);
}

// Once a channel pair has carried one, further 64 KiB messages make no
// allocation on either side (a write used to take a data block, a read an
// entry and a block, per message).
TEST(TroxLargeMessages, NoAllocationPerMessageOnceWarm) {
  kytSetAllocFuncs(countedMalloc, kytDefaultFree);
  {
    Library lib;
    Pair pair;
    ASSERT_TRUE(pair.active()) << pair.cerr.text << pair.serr.text;
    TroxError err{};
    const Bytes msg = pattern(65536, 9);
    Bytes got;
    for (bool back : {false, true})
      ASSERT_EQ(transfer(back ? pair.accepted : pair.client, back ? pair.client : pair.accepted, msg, &got, &err), 0)
          << err.text;
    const int64_t before = allocations.load();
    for (int i = 0; i < 8; ++i) {
      for (bool back : {false, true}) {
        ASSERT_EQ(
            transfer(back ? pair.accepted : pair.client, back ? pair.client : pair.accepted, msg, &got, &err), 0)
            << err.text;
        ASSERT_TRUE(got == msg) << i;
      }
    }
    EXPECT_EQ(allocations.load() - before, 0);
  }
  kytResetAllocFuncs();
}

TEST_F(TroxMessages, ThreePackedMessagesReadOneByOne) {
  TroxBuffer *b = troxGetBuffer(pair.client, 100, 1, &err);
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(b->packOffset, 2u);
  EXPECT_EQ(b->length, 100u);
  const Bytes msgs[3] = {{'a', 'b', 'c'}, {'d'}, {'e', 'f'}};
  for (int i = 0; i < 2; ++i) {
    memcpy(b->data, msgs[i].data(), msgs[i].size());
    b->length = static_cast<uint32_t>(msgs[i].size());
    ASSERT_EQ(troxPackBuffer(pair.client, b, &err), b) << err.text;
  }
  memcpy(b->data, msgs[2].data(), 2);
  b->length = 2;
  int32_t w = 0, u = 0;
  ASSERT_EQ(troxWrite(pair.client, b, 1, 2, &w, &u, &err), 0) << err.text;
  EXPECT_EQ(w, 3 + 5 + 3 + 4);
  ASSERT_EQ(writeOne(pair.client, {'z'}, &err), 0);
  for (int i = 0; i < 3; ++i) {
    Bytes got;
    ASSERT_EQ(readOne(pair.accepted, &got, &err), 1) << i << err.text;
    EXPECT_EQ(got, msgs[i]) << i;
  }
  Bytes got;
  ASSERT_EQ(readOne(pair.accepted, &got, &err), 0) << err.text;
  EXPECT_EQ(got, Bytes{'z'});
}

TEST_F(TroxRawPeer, EmptyLastEntryIsDroppedDirtySlotIsRefused) {
  TroxChannel *c = raw->channel;
  TroxBuffer *b = troxGetBuffer(c, 50, 1, &err);
  ASSERT_NE(b, nullptr);
  b->data[0] = 'q';
  b->length = 1;
  ASSERT_EQ(troxPackBuffer(c, b, &err), b);
  b->length = 0;
  int32_t w = 0, u = 0;
  ASSERT_EQ(troxWrite(c, b, 0, 2, &w, &u, &err), 0) << err.text;
  EXPECT_EQ(lanx_test::hex(readFrame(raw->fd)), "00 06 12 00 01 71 ");
  // A dirty empty slot: refused, the buffer stays with its caller.
  b = troxGetBuffer(c, 50, 1, &err);
  ASSERT_NE(b, nullptr);
  b->data[0] = 'q';
  b->length = 1;
  ASSERT_EQ(troxPackBuffer(c, b, &err), b);
  b->data[-1] = 7;
  b->length = 0;
  EXPECT_EQ(troxWrite(c, b, 0, 2, &w, &u, &err), -1);
  EXPECT_EQ(textOf(err), "troxWrite() Invalid packed buffer.\n");
  EXPECT_EQ(troxReleaseBuffer(b, &err), 0);
  // Packing more than the buffer holds is refused without writing past it.
  b = troxGetBuffer(c, 10, 1, &err);
  ASSERT_NE(b, nullptr);
  b->length = 11;
  EXPECT_EQ(troxPackBuffer(c, b, &err), nullptr);
  EXPECT_EQ(textOf(err), "troxPackBuffer() Packed message of length 11 does not fit the buffer.\n");
  TroxBuffer plain{};
  plain.owner = c;
  EXPECT_EQ(troxPackBuffer(c, &plain, &err), nullptr);
  EXPECT_EQ(textOf(err), "troxPackBuffer() Not a packable buffer.\n");
  plain.owner = nullptr;
  plain.packOffset = 2;
  EXPECT_EQ(troxPackBuffer(c, &plain, &err), nullptr);
  EXPECT_EQ(textOf(err), "troxPackBuffer() Channel is not owner of buffer.\n");
  EXPECT_EQ(troxReleaseBuffer(b, &err), 0);

}

TEST_F(TroxRawPeer, FrameBytesOnASession6144) {
  TroxChannel *c = raw->channel;
  Bytes msg = pattern(10000);
  ASSERT_EQ(writeOne(c, msg, &err), 0) << err.text;
  Bytes first = readFrame(raw->fd);
  ASSERT_EQ(first.size(), 9u + 6129u);
  EXPECT_EQ(lanx_test::hex(slice(first, 0, 9)), "17 FA 03 08 00 00 27 10 01 ");
  EXPECT_TRUE(slice(first, 9, 6129) == slice(msg, 0, 6129));
  Bytes second = readFrame(raw->fd);
  ASSERT_EQ(second.size(), 5u + 3871u);
  EXPECT_EQ(lanx_test::hex(slice(second, 0, 5)), "0F 24 03 04 01 ");
  EXPECT_TRUE(slice(second, 5, 3871) == slice(msg, 6129, 3871));
  // A buffer got for 10000 bytes filled with exactly 6144 - 15 goes out as a
  // single first fragment.
  TroxBuffer *b = troxGetBuffer(c, 10000, 0, &err);
  ASSERT_NE(b, nullptr);
  memcpy(b->data, msg.data(), 6129);
  b->length = 6129;
  int32_t w = 0, u = 0;
  ASSERT_EQ(troxWrite(c, b, 0, 2, &w, &u, &err), 0) << err.text;
  Bytes single = readFrame(raw->fd);
  ASSERT_EQ(single.size(), 9u + 6129u);
  EXPECT_EQ(lanx_test::hex(slice(single, 0, 9)), "17 FA 03 08 00 00 17 F1 02 ");
  EXPECT_TRUE(lanx_test::recvBytes(raw->fd, 1, 100).empty());
  // A long message: further fragments beyond the chain carry 6144 - 11.
  ASSERT_EQ(writeOne(c, pattern(30000), &err), 0) << err.text;
  size_t total = 0;
  std::vector<size_t> sizes;
  while (total < 30000) {
    Bytes f = readFrame(raw->fd);
    ASSERT_GE(f.size(), 5u);
    size_t header = f[3] == 0x08 ? 9 : 5;
    EXPECT_EQ(f[header - 1], 3) << "fragment id";
    sizes.push_back(f.size() - header);
    total += f.size() - header;
  }
  EXPECT_EQ(total, 30000u);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 6129u);
  EXPECT_EQ(sizes[1], 6131u);
  EXPECT_EQ(sizes[2], 6133u);

}

// A 64 KiB message written with a flush leaves in a few gather writes, not
// a write per fragment; its frames are those of any fragmented message.
TEST_F(TroxRawPeer, LargeMessageLeavesInGatherWrites) {
  lanx_test::CountedWrites counted;
  TroxChannel *c = raw->channel;
  const Bytes msg = pattern(65536, 5);
  ASSERT_EQ(writeOne(c, msg, &err), 0) << err.text;
  std::vector<size_t> sizes;
  Bytes whole;
  while (whole.size() < msg.size()) {
    Bytes f = readFrame(raw->fd);
    ASSERT_GE(f.size(), 5u);
    size_t header = f[3] == 0x08 ? 9 : 5;
    sizes.push_back(f.size() - header);
    whole.insert(whole.end(), f.begin() + static_cast<std::ptrdiff_t>(header), f.end());
  }
  EXPECT_TRUE(whole == msg);
  ASSERT_EQ(sizes.size(), 11u);
  EXPECT_EQ(sizes[0], 6129u);
  EXPECT_EQ(sizes[1], 6131u);
  for (size_t i = 2; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 6133u) << i;
  // The pool's buffers bound how many frames one write can gather.
  EXPECT_LE(lanx_test::CountedWrites::calls(), 3) << "writes " << lanx_test::CountedWrites::writes.load()
                                                   << " gathers " << lanx_test::CountedWrites::gathers.load();
  EXPECT_TRUE(lanx_test::recvBytes(raw->fd, 1, 100).empty());
}

// The socket transport with a byte allowance: while it is set (not -1),
// writes take at most that many bytes in all and then would block, so a
// test can cut a message's frames at any byte.
struct ShortWrites {
  static inline std::atomic<int64_t> allowance{-1};
  static int32_t write(LanxTransportObj obj, const char *data, int32_t len, int32_t flags, LanxError *err) {
    LanxIoBuf one{static_cast<uint32_t>(len), const_cast<char *>(data)};
    return gather(obj, &one, 1, len, flags, err);
  }
  static int32_t gather(LanxTransportObj obj, LanxIoBuf *bufs, int32_t count, int32_t total, int32_t flags,
                        LanxError *err) {
    const int64_t left = allowance.load();
    if (left < 0) return lanxSockGatherWrite(obj, bufs, count, total, flags, err);
    std::vector<LanxIoBuf> cut;
    int64_t room = left;
    for (int32_t i = 0; i < count && room > 0; ++i) {
      LanxIoBuf b = bufs[i];
      if (b.len > room) b.len = static_cast<uint32_t>(room);
      room -= b.len;
      cut.push_back(b);
    }
    if (cut.empty()) return 0;
    int32_t n = lanxSockGatherWrite(obj, cut.data(), static_cast<int32_t>(cut.size()),
                                    static_cast<int32_t>(left - room), flags & ~LANX_IO_WAIT, err);
    if (n > 0) allowance -= n;
    return n;
  }
  ShortWrites() {
    LanxTransportFuncs f = lanxGlobals.transports[0];
    f.write = write;
    f.gatherWrite = gather;
    lanxSetTransportFunctions(0, &f);
  }
  ~ShortWrites() {
    allowance = -1;
    lanxRegisterSocketTransport();
  }
};

// A 64 KiB message whose first write stops at every kind of place (inside
// the first frame's header, at a frame's end, inside a later header or
// payload, in the 16th frame's range): what was cut goes out first once the
// socket takes more, and the frames carry the message whole, in order, each
// a well-formed fragment of it.
TEST_F(TroxRawPeer, LargeMessageCutByShortWrites) {
  ShortWrites shortWrites;
  TroxChannel *c = raw->channel;
  const size_t cuts[] = {1, 4, 9, 10, 6138, 6139, 6141, 6143, 6144, 12275, 20000, 40000, 65000, 65585};
  uint8_t seed = 1;
  for (size_t cut : cuts) {
    const Bytes msg = pattern(65536, seed++);
    ShortWrites::allowance = static_cast<int64_t>(cut);
    TroxBuffer *b = troxGetBuffer(c, static_cast<uint32_t>(msg.size()), 0, &err);
    ASSERT_NE(b, nullptr) << err.text;
    memcpy(b->data, msg.data(), msg.size());
    b->length = static_cast<uint32_t>(msg.size());
    int32_t w = 0, u = 0;
    int32_t rc = troxWrite(c, b, 0, 2, &w, &u, &err);
    ASSERT_GE(rc, 0) << cut << " " << err.text;
    ShortWrites::allowance = -1;
    for (int i = 0; i < 200 && rc > 0; ++i) rc = troxFlush(c, &err);
    ASSERT_EQ(rc, 0) << cut << " " << err.text;
    Bytes whole;
    size_t frames = 0;
    uint8_t id = 0;
    while (whole.size() < msg.size()) {
      Bytes f = readFrame(raw->fd);
      ASSERT_GE(f.size(), 5u) << cut;
      ASSERT_EQ(f[2], 0x03) << cut << " frame " << frames;
      if (frames == 0) {
        ASSERT_EQ(f[3], 0x08) << cut;
        ASSERT_GE(f.size(), 9u) << cut;
        EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00})) << cut;
        id = f[8];
        whole.insert(whole.end(), f.begin() + 9, f.end());
      } else {
        ASSERT_EQ(f[3], 0x04) << cut << " frame " << frames;
        EXPECT_EQ(f[4], id) << cut << " frame " << frames;
        whole.insert(whole.end(), f.begin() + 5, f.end());
      }
      EXPECT_LE(f.size(), 6144u + 9u) << cut;
      ++frames;
    }
    EXPECT_TRUE(whole == msg) << cut;
    EXPECT_EQ(frames, 11u) << cut;
  }
  EXPECT_TRUE(lanx_test::recvBytes(raw->fd, 1, 100).empty());
}

// A 64 KiB message in 11 fragment frames whose bytes reach the channel in
// two pieces, cut at and around every frame boundary (inside a header, right
// after it, inside the payload): the reader takes in the first piece, waits
// for the rest and hands out the whole message once.
TEST_F(TroxRawPeer, LargeMessageCutAtEveryFragmentBoundaryByShortReads) {
  TroxChannel *c = raw->channel;
  const size_t kTotal = 65536, kPiece = 6000;
  uint8_t id = 1;
  for (size_t frame = 1; frame <= 11; ++frame) {
    for (int delta : {-1, 0, 1, 3, 5, 700}) {
      const Bytes msg = pattern(kTotal, id);
      Bytes wire, head;
      std::vector<size_t> ends;
      for (size_t at = 0; at < kTotal; at += kPiece) {
        Bytes part(msg.begin() + long(at), msg.begin() + long(std::min(kTotal, at + kPiece)));
        Bytes f = at == 0 ? firstFragment(kTotal, id, part) : furtherFragment(id, part);
        wire.insert(wire.end(), f.begin(), f.end());
        ends.push_back(wire.size());
      }
      ASSERT_EQ(ends.size(), 11u);
      const size_t cut = static_cast<size_t>(static_cast<long>(ends[frame - 1]) + delta);
      if (cut == 0 || cut >= wire.size()) continue;
      ASSERT_TRUE(raw->send(slice(wire, 0, cut)));
      trox_test::waitFor(c->socketId, POLLIN, trox_test::kDueMs);
      int32_t rr = 1;
      for (int i = 0; i < 40 && rr > 0; ++i) {
        ASSERT_EQ(troxRead(c, &rr, &err), nullptr) << frame << " " << delta;
        ASSERT_NE(rr, TROX_RET_FAILURE) << frame << " " << delta << " " << err.text;
      }
      ASSERT_TRUE(raw->send(slice(wire, cut, wire.size() - cut)));
      Bytes got;
      int32_t r;
      do r = read(&got);
      while (r > 0 && got.empty());
      ASSERT_EQ(r, 0) << frame << " " << delta << " " << err.text;
      EXPECT_TRUE(got == msg) << frame << " " << delta;
      ++id;
    }
  }
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

// A first fragment that announces more than ever comes: plain messages
// behind it are still read, the unfinished message holds no more than the
// bytes that came, and a new message under its id replaces it.
TEST_F(TroxRawPeer, LyingTotalHoldsOnlyWhatArrived) {
  Bytes wire = firstFragment(1000000, 7, pattern(6000));
  for (const Bytes &f : {furtherFragment(7, pattern(6000, 2)), frame({'z'})}) wire.insert(wire.end(), f.begin(), f.end());
  ASSERT_TRUE(raw->send(wire));
  Bytes got;
  int32_t r;
  do r = read(&got);
  while (r > 0 && got.empty());
  ASSERT_EQ(r, 0) << err.text;
  EXPECT_EQ(got, Bytes{'z'});
  EXPECT_LE(troxReassemblyBytesHeld(), 64u * 1024u);
  EXPECT_GE(troxReassemblyBytesHeld(), 12000u);
  wire = firstFragment(12, 7, pattern(6, 3));
  Bytes rest = furtherFragment(7, pattern(6, 9));
  wire.insert(wire.end(), rest.begin(), rest.end());
  ASSERT_TRUE(raw->send(wire));
  do r = read(&got);
  while (r > 0 && got.empty());
  ASSERT_EQ(r, 0) << err.text;
  Bytes want = pattern(6, 3);
  Bytes tail = pattern(6, 9);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

// Large messages to a peer that has gone: a write fails and ends the
// channel, the buffer it refused can still be released.
TEST_F(TroxRawPeer, LargeMessageToAGonePeerFails) {
  TroxChannel *c = raw->channel;
  close(raw->fd);
  raw->fd = -1;
  const Bytes msg = pattern(65536, 3);
  int32_t rc = 0;
  for (int i = 0; i < 50 && rc >= 0; ++i) {
    TroxBuffer *b = troxGetBuffer(c, static_cast<uint32_t>(msg.size()), 0, &err);
    if (!b) {
      rc = -100;
      break;
    }
    memcpy(b->data, msg.data(), msg.size());
    int32_t w = 0, u = 0;
    rc = troxWrite(c, b, 0, 2, &w, &u, &err);
    if (rc < 0) {
      TroxError ignored{};
      EXPECT_EQ(troxReleaseBuffer(b, &ignored), 0);
    }
    if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(rc, 0);
  EXPECT_EQ(c->state, TROX_CH_STATE_CLOSED) << rc;
}

TEST_F(TroxRawPeer, The256thFragmentedMessageHasIdOne) {
  Bytes msg = pattern(6200);
  for (int i = 1; i <= 256; ++i) {
    ASSERT_EQ(writeOne(raw->channel, msg, &err), 0) << i << err.text;
    Bytes first = readFrame(raw->fd);
    Bytes second = readFrame(raw->fd);
    ASSERT_EQ(first.size(), 9u + 6129u);
    uint8_t want = static_cast<uint8_t>(i == 256 ? 1 : i);
    ASSERT_EQ(first[8], want) << i;
    ASSERT_EQ(second[4], want) << i;
  }
}

TEST_F(TroxRawPeer, PingsPackedAndReassembly) {
  Bytes got;
  ASSERT_TRUE(raw->send(frame({})));
  EXPECT_EQ(read(&got), TROX_RET_READ_PING);
  // A ping with more input waiting: the more-data count and no buffer.
  Bytes two = frame({});
  Bytes msg = frame({'m'});
  two.insert(two.end(), msg.begin(), msg.end());
  ASSERT_TRUE(raw->send(two));
  int32_t rr = 0;
  TroxBuffer *b = nullptr;
  for (int i = 0; i < 100 && !b && rr <= 0; ++i) {
    trox_test::waitFor(raw->channel->socketId, POLLIN, 20);
    b = troxRead(raw->channel, &rr, &err);
  }
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(rr, 4);
  EXPECT_EQ(read(&got), 0);
  EXPECT_EQ(got, Bytes{'m'});
  // Packed: an empty entry in the middle is a message of length 0.
  ASSERT_TRUE(raw->send(packedFrame({{'a'}, {}, {'b', 'c'}})));
  const Bytes want[3] = {{'a'}, {}, {'b', 'c'}};
  for (const Bytes &w : want) {
    ASSERT_EQ(read(&got), 1) << err.text;
    EXPECT_EQ(got, w);
  }
  // A first fragment that repeats an id discards the older message.
  ASSERT_TRUE(raw->send(firstFragment(6, 9, {'o', 'l'})));
  ASSERT_TRUE(raw->send(firstFragment(5, 9, {'n', 'e'})));
  ASSERT_TRUE(raw->send(furtherFragment(9, {'w', '!', '!'})));
  int32_t r;
  do r = read(&got);
  while (r == 1 && got.empty());
  ASSERT_EQ(r, 0) << err.text;
  EXPECT_EQ(got, (Bytes{'n', 'e', 'w', '!', '!'}));
  // A first fragment holding the whole message.
  ASSERT_TRUE(raw->send(firstFragment(3, 4, {'a', 'l', 'l'})));
  ASSERT_EQ(read(&got), 0) << err.text;
  EXPECT_EQ(got, (Bytes{'a', 'l', 'l'}));
}

// Frames a peer may send that must fail the read without touching memory
// outside the blocks.
struct BadFrames {
  const char *name;
  std::vector<Bytes> frames;
  int32_t errorId;
  const char *text;
  int32_t state;  // the channel's state afterwards
};
void PrintTo(const BadFrames &c, std::ostream *os) { *os << c.name; }

class TroxBadFrames : public TroxRawPeer, public ::testing::WithParamInterface<BadFrames> {};

TEST_P(TroxBadFrames, FailTheRead) {
  const BadFrames &c = GetParam();
  troxSetReassemblyLimits(8000, 12000);
  for (const Bytes &f : c.frames) ASSERT_TRUE(raw->send(f));
  Bytes got;
  int32_t r = 1;
  for (int i = 0; i < 10 && r == 1; ++i) r = read(&got);  // packed entries before the bad one
  EXPECT_EQ(r, TROX_RET_FAILURE);
  EXPECT_EQ(err.errorId, c.errorId);
  EXPECT_EQ(textOf(err), c.text);
  EXPECT_EQ(raw->channel->state, c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TroxBadFrames,
    ::testing::Values(
        BadFrames{"unknownId", {furtherFragment(7, {'x'})}, -4,
                  "troxRead() Attempting to reassemble a message of size 0 without seeing first fragment.\n", 2},
        BadFrames{"firstLongerThanTotal", {firstFragment(2, 1, {'a', 'b', 'c'})}, -4,
                  "troxRead() Fragment of 3 bytes runs past the end of a message of size 2.\n", 2},
        BadFrames{"furtherPastTotal", {firstFragment(4, 1, {'a', 'b'}), furtherFragment(1, {'c', 'd', 'e'})}, -4,
                  "troxRead() Fragment of 3 bytes runs past the end of a message of size 4.\n", 2},
        BadFrames{"overMessageLimit", {firstFragment(8001, 1, {'a'})}, -4,
                  "troxRead() Fragmented message of size 8001 is over the reassembly limit.\n", 2},
        BadFrames{"overChannelLimit", {firstFragment(7000, 1, {'a'}), firstFragment(7000, 2, {'a'})}, -4,
                  "troxRead() Fragmented message of size 7000 is over the reassembly limit.\n", 2},
        BadFrames{"packedLengthPastEnd", {frame({0x00, 0x01, 'a', 0x00, 0x05, 'b'}, 0x12)}, -1,
                  "troxRead() Invalid packed message: entry of length 5 at offset 3 runs past its end (6).\n", -1},
        BadFrames{"packedHalfSlot", {frame({0x00, 0x01, 'a', 0x00}, 0x12)}, -1,
                  "troxRead() Invalid packed message: entry of length 0 at offset 3 runs past its end (4).\n", -1},
        BadFrames{"packedFirstPastEnd", {frame({0x10, 0x00, 'a'}, 0x12)}, -1,
                  "troxRead() Invalid packed message: entry of length 4096 at offset 0 runs past its end (3).\n",
                  -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TroxRawPeer, ReplacedIdKeepsTheChannelLimitAndOtherIds) {
  troxSetReassemblyLimits(8000, 12000);
  Bytes got;
  // 7000 under id 1, then id 1 again: the old one does not count.
  ASSERT_TRUE(raw->send(firstFragment(7000, 1, {'a'})));
  ASSERT_TRUE(raw->send(firstFragment(7000, 1, {'b'})));
  ASSERT_TRUE(raw->send(firstFragment(3, 2, {'c'})));
  ASSERT_TRUE(raw->send(furtherFragment(5, {'?'})));  // unknown: fails, the others stay
  ASSERT_TRUE(raw->send(furtherFragment(2, {'d', 'e'})));
  int32_t r;
  do r = read(&got);
  while (r == 1 && got.empty());
  EXPECT_EQ(r, TROX_RET_FAILURE) << err.text;
  ASSERT_EQ(read(&got), 0) << err.text;
  EXPECT_EQ(got, (Bytes{'c', 'd', 'e'}));
}

// One fragment sent by a raw peer, read by its channel: 1 while the message
// is unfinished, 0 once complete, -1 when the read failed.
int32_t readFragment(RawPeer &p, const Bytes &frame, TroxError *err) {
  if (!p.send(frame)) return -100;
  for (int i = 0; i < 100; ++i) {
    trox_test::waitFor(p.channel->socketId, POLLIN, 20);
    int32_t rr = 0;
    TroxBuffer *b = troxRead(p.channel, &rr, err);
    if (b) return 0;
    if (rr == TROX_RET_FAILURE) return -1;
    if (rr == 1) return 1;
  }
  return -101;
}

// Many channels announce the largest message each in a first fragment of a
// few bytes: each takes one small block, not the total. As the fragments
// come in, all unfinished messages together stay within the process-wide
// budget; the channels whose fragments would pass it fail and end, and
// everything is given back with the channels.
TEST_F(TroxRawPeer, ReassemblyStaysWithinTheProcessBudget) {
  constexpr uint64_t kBudget = 2 * 1024 * 1024;
  constexpr uint32_t kAnnounced = TROX_REASSEMBLY_MESSAGE_LIMIT - 1;
  troxSetReassemblyBudget(kBudget);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.emplace_back(new RawPeer(srv));
    ASSERT_EQ(peers.back()->rc, 0) << peers.back()->err.text;
    ASSERT_EQ(readFragment(*peers.back(), firstFragment(kAnnounced, 1, pattern(10)), &err), 1) << err.text;
  }
  EXPECT_LE(troxReassemblyBytesHeld(), 20u * 64u * 1024u);
  int failed = 0;
  for (int round = 0; round < 24; ++round) {
    for (auto &p : peers) {
      if (p->channel->state == TROX_CH_STATE_CLOSED) continue;
      TroxError e{};
      int32_t r = readFragment(*p, furtherFragment(1, pattern(6000)), &e);
      EXPECT_LE(troxReassemblyBytesHeld(), kBudget);
      if (r == -1) {
        ++failed;
        EXPECT_EQ(textOf(e), "troxRead() Fragmented message of size 67108863 is over the reassembly limit.\n");
        EXPECT_EQ(e.errorId, TROX_RET_NO_BUFFERS);
        EXPECT_EQ(p->channel->state, TROX_CH_STATE_CLOSED);
      } else {
        EXPECT_EQ(r, 1) << textOf(e);
      }
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 20);
  peers.clear();
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
  // A message that fits still reassembles, in pieces of every size.
  const size_t kWhole = 300000;  // grows past its first block twice
  Bytes whole = pattern(kWhole);
  ASSERT_EQ(readFragment(*raw, firstFragment(kWhole, 2, Bytes(whole.begin(), whole.begin() + 1)), &err), 1)
      << err.text;
  for (size_t at = 1; at < kWhole;) {
    const size_t n = std::min<size_t>(at < 200 ? 99 : 6000, kWhole - at);
    ASSERT_EQ(readFragment(*raw, furtherFragment(2, Bytes(whole.begin() + long(at), whole.begin() + long(at + n))), &err),
              at + n == kWhole ? 0 : 1)
        << err.text << " at " << at;
    at += n;
  }
  EXPECT_EQ(Bytes(raw->channel->readBuffer.data, raw->channel->readBuffer.data + raw->channel->readBuffer.length),
            whole);
  EXPECT_EQ(troxReassemblyBytesHeld(), 0u);
}

TEST_F(TroxMessages, GetBufferAndWriteRefusals) {
  TroxChannel *c = pair.client;
  EXPECT_EQ(troxGetBuffer(c, 0, 0, &err), nullptr);
  EXPECT_EQ(textOf(err), "troxGetBuffer() Cannot request buffer of size 0.\n");
  EXPECT_EQ(troxGetBuffer(c, 6143, 1, &err), nullptr);
  EXPECT_EQ(textOf(err), "troxGetBuffer() Cannot get fragmented buffer and do message packing.\n");
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
    EXPECT_EQ(troxGetBuffer(c, size, 1, &err), nullptr);
    EXPECT_EQ(textOf(err), "troxGetBuffer() Cannot request buffer of size " + std::to_string(size) + ".\n");
  }
  TroxBuffer *packable = troxGetBuffer(c, 6142, 1, &err);  // exactly one session message
  ASSERT_NE(packable, nullptr) << err.text;
  EXPECT_EQ(troxReleaseBuffer(packable, &err), 0);
  // A priority outside 0..2 is refused before the session layer sees it.
  TroxBuffer *b = troxGetBuffer(c, 4, 0, &err);
  ASSERT_NE(b, nullptr);
  memcpy(b->data, "abcd", 4);
  int32_t w = 0, u = 0;
  for (int32_t prio : {-1, 3, 100}) {
    EXPECT_EQ(troxWrite(c, b, prio, 2, &w, &u, &err), -1);
    EXPECT_EQ(textOf(err), "troxWrite() Invalid priority (" + std::to_string(prio) + "), must be 0, 1 or 2.\n");
    EXPECT_EQ(c->state, TROX_CH_STATE_ACTIVE);
  }
  b->length = 0;
  EXPECT_EQ(troxWrite(c, b, 0, 2, &w, &u, &err), -1);
  EXPECT_EQ(textOf(err), "troxWrite() attempting to write buffer of length 0\n");
  b->length = 4;
  b->integrityMark = 0;
  EXPECT_EQ(troxWrite(c, b, 0, 2, &w, &u, &err), TROX_RET_NO_ROOM);
  EXPECT_EQ(textOf(err), "troxWrite() data portion of buffer is longer than buffer or TROX is not owner.\n");
  b->integrityMark = TROX_BUFFER_INTEGRITY;
  b->length = 5;  // longer than the 4 bytes given out
  EXPECT_EQ(troxWrite(c, b, 0, 2, &w, &u, &err), TROX_RET_NO_ROOM);
  EXPECT_EQ(textOf(err), "troxWrite() data portion of buffer is longer than buffer or TROX is not owner.\n");
  EXPECT_EQ(c->state, TROX_CH_STATE_ACTIVE);
  b->length = 4;
  ASSERT_EQ(troxWrite(c, b, 2, 2, &w, &u, &err), 0) << err.text;
  EXPECT_EQ(w, 7);
  EXPECT_EQ(troxReleaseBuffer(b, &err), -1);  // back on the free list already
  Bytes got;
  ASSERT_EQ(readOne(pair.accepted, &got, &err), 0);
  EXPECT_EQ(got, (Bytes{'a', 'b', 'c', 'd'}));
}

// A buffer of one channel written on another: refused, left with the first
// channel (its release works), and the second channel goes on sending its
// own messages once the first is closed. Plain, packed and fragmented
// buffers (a fragmented one has its own block and session buffers).
TEST(TroxWrite, BufferOfAnotherChannelIsRefused) {
  Library lib;
  Pair a, b;
  ASSERT_TRUE(a.active() && b.active()) << a.cerr.text << b.cerr.text;
  TroxError err{};
  struct Kind {
    uint32_t size;
    uint8_t packable;
  };
  for (const Kind &k : {Kind{20, 0}, Kind{20, 1}, Kind{10000, 0}}) {
    SCOPED_TRACE(k.size + k.packable);
    TroxBuffer *foreign = troxGetBuffer(a.client, k.size, k.packable, &err);
    ASSERT_NE(foreign, nullptr) << err.text;
    memset(foreign->data, 'x', 10);
    foreign->length = 10;
    if (k.packable) ASSERT_EQ(troxPackBuffer(a.client, foreign, &err), foreign) << err.text;
    int32_t w = 0, u = 0;
    EXPECT_EQ(troxWrite(b.client, foreign, 0, 2, &w, &u, &err), TROX_RET_NO_ROOM);
    EXPECT_EQ(err.errorId, TROX_RET_NO_ROOM);
    EXPECT_EQ(textOf(err), "troxWrite() data portion of buffer is longer than buffer or TROX is not owner.\n");
    EXPECT_EQ(troxBufferUsage(b.client, &err), 0);
    EXPECT_EQ(troxReleaseBuffer(foreign, &err), 0) << err.text;
  }
  // One more left unreleased: closing its channel takes it back.
  TroxBuffer *foreign = troxGetBuffer(a.client, 20, 0, &err);
  ASSERT_NE(foreign, nullptr);
  foreign->length = 5;
  int32_t w = 0, u = 0;
  EXPECT_EQ(troxWrite(b.client, foreign, 0, 0, &w, &u, &err), TROX_RET_NO_ROOM);
  ASSERT_EQ(troxCloseChannel(a.client, &err), 0);
  a.client = nullptr;
  for (int i = 0; i < 3; ++i) {
    Bytes msg = pattern(100 + i, static_cast<uint8_t>(i));
    ASSERT_EQ(writeOne(b.client, msg, &err), 0) << err.text;
    EXPECT_EQ(troxFlush(b.client, &err), 0) << err.text;
    Bytes got;
    ASSERT_GE(readOne(b.accepted, &got, &err), 0) << err.text;
    EXPECT_EQ(got, msg);
  }
}

TEST(TroxGetBuffer, TooFewFreeOutputBuffersForFragmentation) {
  Library lib;
  Pair p(nullptr, [](TroxConnectOptions &o) { o.guaranteedOutputBuffers = 5; });
  ASSERT_TRUE(p.active()) << p.cerr.text;
  TroxError err{};
  std::vector<TroxBuffer *> held;
  for (int i = 0; i < 4; ++i) {
    TroxBuffer *b = troxGetBuffer(p.client, 6144, 0, &err);
    ASSERT_NE(b, nullptr) << i << err.text;
    held.push_back(b);
  }
  EXPECT_EQ(troxBufferUsage(p.client, &err), 4);
  EXPECT_EQ(troxGetBuffer(p.client, 10000, 0, &err), nullptr);
  EXPECT_EQ(err.errorId, TROX_RET_NO_BUFFERS);
  EXPECT_EQ(textOf(err), "troxGetBuffer() Cannot obtain enough buffers for fragmentation to occur.\n");
  for (TroxBuffer *b : held) EXPECT_EQ(troxReleaseBuffer(b, &err), 0);
  TroxBuffer *big = troxGetBuffer(p.client, 10000, 0, &err);
  ASSERT_NE(big, nullptr) << err.text;
  EXPECT_EQ(big->ownsData, 1u);
  EXPECT_EQ(big->length, 10000u);
  EXPECT_EQ(troxReleaseBuffer(big, &err), 0);
}

// A channel allowed fewer output buffers than a message needs can never send
// it: getBuffer fails (-1, with the need and the limit) instead of giving -4,
// whose advice (flush, ask again) could then never end. A message of one
// frame needs one buffer; a longer one two, four when compressed. What fits
// goes through whole.
TEST(TroxGetBuffer, AMessageTheChannelCanNeverHoldFailsRatherThanAskingForAFlush) {
  Library lib;
  struct Case {
    uint32_t buffers;
    uint8_t compression;
    uint32_t size;
    const char *failure;  // nullptr: a buffer, sent and read back
  };
  const Case cases[] = {
      {1, 0, 6144, nullptr},
      {1, 0, 6145,
       "troxGetBuffer() A message of 6145 bytes is longer than one frame (6144 bytes) and needs 2 output buffers, "
       "but the channel has only 1: it cannot be sent on this channel.\n"},
      {2, 0, 100000, nullptr},
      {3, 1, 6144, nullptr},
      {3, 1, 20000,
       "troxGetBuffer() A message of 20000 bytes is longer than one frame (6144 bytes) and needs 4 output buffers "
       "when compressed, but the channel has only 3: it cannot be sent on this channel.\n"},
      {5, 1, 20000, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.buffers << " buffers, compression " << int(k.compression) << ", "
                                    << k.size << " bytes");
    Pair p(
        [&](TroxBindOptions &o) {
          o.guaranteedOutputBuffers = k.buffers;
          o.maxOutputBuffers = k.buffers;
          o.compressionType = k.compression;
          o.compressionLevel = 6;
          o.forceCompression = k.compression;
        },
        [&](TroxConnectOptions &o) { o.compressionType = k.compression; });
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    TroxError err{};
    if (k.failure) {
      for (int attempt = 0; attempt < 2; ++attempt) {  // a flush changes nothing
        EXPECT_EQ(troxGetBuffer(p.accepted, k.size, 0, &err), nullptr);
        EXPECT_EQ(err.errorId, TROX_RET_FAILURE);
        EXPECT_EQ(textOf(err), k.failure);
        EXPECT_EQ(troxFlush(p.accepted, &err), 0) << err.text;
      }
      EXPECT_EQ(troxBufferUsage(p.accepted, &err), 0);
      continue;
    }
    const Bytes msg = pattern(k.size);
    ASSERT_EQ(writeOne(p.accepted, msg, &err), 0) << err.text;
    Bytes got;
    ASSERT_GE(readOne(p.client, &got, &err), 0) << err.text;
    EXPECT_EQ(got, msg);
  }
}

}  // namespace

namespace {

TEST(TroxCompressed, PlainPackedAndFragmentedMessages) {
  Library lib;
  Pair p([](TroxBindOptions &o) { o.compressionType = 1; }, [](TroxConnectOptions &o) { o.compressionType = 1; });
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  TroxChannelInfo info{};
  TroxError err{};
  ASSERT_EQ(troxGetChannelInfo(p.client, &info, &err), 0);
  EXPECT_NE(info.compressionType, 0u);
  for (size_t size : {size_t{100}, size_t{6000}, size_t{30000}}) {
    Bytes sent(size, 'a');
    for (size_t i = 0; i < size; i += 7) sent[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(writeOne(p.client, sent, &err), 0) << size << err.text;
    Bytes got;
    ASSERT_GE(readOne(p.accepted, &got, &err), 0) << size << err.text;
    EXPECT_TRUE(got == sent) << size;
  }
  TroxBuffer *b = troxGetBuffer(p.accepted, 200, 1, &err);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 2; ++i) {
    memset(b->data, 'p' + i, 40);
    b->length = 40;
    ASSERT_EQ(troxPackBuffer(p.accepted, b, &err), b);
  }
  b->length = 0;
  int32_t w = 0, u = 0;
  ASSERT_GE(troxWrite(p.accepted, b, 0, 2, &w, &u, &err), 0) << err.text;
  for (int i = 0; i < 2; ++i) {
    Bytes got;
    ASSERT_EQ(readOne(p.client, &got, &err), 1) << err.text;
    EXPECT_EQ(got, Bytes(40, static_cast<uint8_t>('p' + i)));
  }
}

}  // namespace
