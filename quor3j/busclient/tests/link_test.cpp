// The link over a socket pair: writing, coalescing, waiting, reading,
// pings, zero records and the pending limit.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "busclient/ryx_client_int.h"
#include "busclient/tests/bus_fixture.h"

using q3test::Buffer;
using q3test::FakeClock;
using q3test::Message;
using q3test::SessionFixture;
using q3test::ScopedLimits;
using q3test::WriteLimits;
using q3test::TransportRecord;

namespace {

using Bytes = std::vector<unsigned char>;

// A link on one end of a socket pair; the test plays the daemon on the other.
struct LinkFixture {
  explicit LinkFixture(bool withLoop, const Bytes& record = TransportRecord(),
                       int32_t* properties = nullptr)
      : f(withLoop) {
    if (properties != nullptr) {
      int32_t* owned = static_cast<int32_t*>(malloc(3 * sizeof(int32_t)));
      memcpy(owned, properties, 3 * sizeof(int32_t));
      ryx_SetSessionData(f.session, "ipqProperties", owned);
    }
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    peer = sv[1];
    EXPECT_EQ(0, _ryx_ipqInit(&link, f.session, record.data(), sv[0]));
    if (link != nullptr) {
      f.session->link = link;
      _ryx_ipqSetDataAvailCB(link, &LinkFixture::OnData, this);
      _ryx_ipqSetNoPeerCB(link, &LinkFixture::OnNoPeer, this);
      _ryx_ipqSetErrorCB(link, &LinkFixture::OnError, this);
    }
  }
  ~LinkFixture() {
    if (peer >= 0) close(peer);
    if (f.session != nullptr && f.session->link != nullptr) {
      _ryx_ipqTerminate(f.session->link, 0);
      f.session->link = nullptr;
    }
  }
  static void OnData(_ryx_Link*, ryxmb* b, void* c) {
    static_cast<LinkFixture*>(c)->received.push_back(Bytes(b->data, b->data + b->length));
  }
  static void OnNoPeer(_ryx_Link* l, void* c) {
    LinkFixture* x = static_cast<LinkFixture*>(c);
    ++x->noPeer;
    x->f.session->link = nullptr;
    _ryx_ipqTerminate(l, 0);
  }
  static void OnError(_ryx_Link*, int status, void* c) {
    static_cast<LinkFixture*>(c)->errors.push_back(status);
  }
  // Fills the socket so that the link's writes would block; returns the
  // bytes written.
  size_t Jam() {
    int fd = link->socket;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<char> junk(4096, 'j');
    size_t total = 0;
    for (;;) {
      ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      total += size_t(n);
    }
    return total;
  }
  // Reads and drops exactly n bytes from the peer end.
  void Skip(size_t n) {
    std::vector<char> sink(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = recv(peer, sink.data() + got, n - got, 0);
      ASSERT_GT(k, 0);
      got += size_t(k);
    }
  }
  Bytes ReadPeer(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = recv(peer, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += size_t(k);
    }
    out.resize(got);
    return out;
  }
  // Reads n bytes from the peer end while the loop runs the link.
  Bytes Collect(size_t n) {
    Bytes got;
    f.loop.RunUntil([&] {
      Bytes part(16384);
      ssize_t k = recv(peer, part.data(), part.size(), MSG_DONTWAIT);
      if (k > 0) got.insert(got.end(), part.begin(), part.begin() + k);
      return got.size() >= n;
    });
    return got;
  }
  void WritePeer(const Bytes& b) { ASSERT_EQ(ssize_t(b.size()), write(peer, b.data(), b.size())); }
  bool Enqueue(const Bytes& m, int urgent = 0) {
    ryxmb* b = Buffer(f.session, m);
    int ok = _ryx_ipqEnqueue(link, b, urgent);
    _ryxmb_Release(b);
    return ok == 1;
  }

  SessionFixture f;
  _ryx_Link* link = nullptr;
  int peer = -1;
  std::vector<Bytes> received;
  std::vector<int> errors;
  int noPeer = 0;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Link, SetUpChecksTheTransportRecord) {
  SessionFixture f(true);
  _ryx_Link* link = nullptr;
  Bytes r = TransportRecord();
  r[3] = 3;  // type 3
  EXPECT_EQ(RYX_IPQ_BAD_TYPE, _ryx_ipqInit(&link, f.session, r.data(), -1));
  r = TransportRecord(0, RYX_IPQ_MAX_MESSAGE + 1);
  EXPECT_EQ(RYX_IPQ_BAD_SEGMENT_SIZE, _ryx_ipqInit(&link, f.session, r.data(), -1));
  r = TransportRecord();
  r[16] = 0x02;  // size at 16 must be exactly 64 MiB (or 0)
  EXPECT_EQ(RYX_IPQ_BAD_SEGMENT_SIZE, _ryx_ipqInit(&link, f.session, r.data(), -1));
  EXPECT_EQ(nullptr, link);
  Bytes ext(64, 0);
  EXPECT_EQ(RYX_IPQ_BAD_TYPE, _ryx_ipqExtendedInit(&link, f.session, ext.data(), -1));
  EXPECT_STREQ("Pre-set buffering limit exceeded.", _ryx_ipqErrorText(3));
  EXPECT_STREQ("An unknown error has occurred.", _ryx_ipqErrorText(9));
}

TEST(Link, ExtendedProposalIsAnsweredWithSwappedLimits) {
  Bytes r(64, 0);
  r[3] = 2;                     // proposal
  r[7] = 2;                     // type 2
  r[15] = 1;                    // i16 at 14
  r[20] = 0x08;                 // 128 MiB at 20: lowered
  r[24] = 0x00, r[25] = 0x10;   // 1 MiB at 24
  EXPECT_EQ(1, _ryx_ipqExtendedCheckTransport(r.data()));
  EXPECT_EQ(3u, (unsigned)r[3]);
  EXPECT_EQ(0x00100000u, (uint32_t(r[20]) << 24) | (uint32_t(r[21]) << 16));
  EXPECT_EQ(0x04000000u, uint32_t(r[24]) << 24);
  r[15] = 0;
  EXPECT_EQ(0, _ryx_ipqExtendedCheckTransport(r.data()));
  EXPECT_EQ(0u, (unsigned)r[3]);
}

TEST(Link, SmallMessagesCoalesceAndALargeOneGetsItsOwnSegment) {
  LinkFixture t(true);
  size_t jammed = t.Jam();
  Bytes a = Message(100, true, 'a'), b = Message(100, true, 'b'), c = Message(9000, true, 'c');
  EXPECT_TRUE(t.Enqueue(a));
  EXPECT_TRUE(t.Enqueue(b));
  EXPECT_TRUE(t.Enqueue(c));
  ASSERT_NE(nullptr, t.link->active);
  EXPECT_EQ(200u, t.link->active->length);
  EXPECT_EQ(2, t.link->active->count);
  ASSERT_NE(nullptr, t.link->pendingFirst);
  EXPECT_EQ(t.link->pendingFirst, t.link->pendingLast);
  EXPECT_EQ(9000u, t.link->pendingFirst->length);
  EXPECT_EQ(3, t.link->pendingCount);
  EXPECT_NE(nullptr, t.link->waitId);
  EXPECT_EQ(2, t.f.loop.LiveIo());  // read and write wait
  // The daemon starts reading: the wait resumes the writes by itself.
  t.Skip(jammed);
  EXPECT_EQ(Concat({a, b, c}), t.Collect(9200));
  EXPECT_EQ(nullptr, t.link->active);
  EXPECT_EQ(0, t.link->pendingCount);
  EXPECT_EQ(0u, t.link->pendingBytes);
  EXPECT_EQ(nullptr, t.link->waitId);
  EXPECT_EQ(1, t.f.loop.LiveIo());
}

// Written segments leave their records with the link for the next ones
// (at most RYX_IPQ_IDLE_SEGMENTS); the bytes that go out are unchanged.
TEST(Link, WrittenSegmentsAreKeptForTheNextMessages) {
  LinkFixture t(true);
  size_t jammed = t.Jam();
  Bytes a = Message(100, true, 'a'), c = Message(9000, true, 'c');
  EXPECT_TRUE(t.Enqueue(a));
  EXPECT_TRUE(t.Enqueue(c));
  t.Skip(jammed);
  EXPECT_EQ(Concat({a, c}), t.Collect(9100));
  EXPECT_EQ(2, t.link->idleSegmentCount);
  jammed = t.Jam();
  Bytes d = Message(9000, true, 'd');
  EXPECT_TRUE(t.Enqueue(d));
  EXPECT_TRUE(t.Enqueue(a));
  EXPECT_EQ(0, t.link->idleSegmentCount);  // both taken again
  t.Skip(jammed);
  EXPECT_EQ(Concat({d, a}), t.Collect(9100));
  EXPECT_EQ(2, t.link->idleSegmentCount);
  std::vector<Bytes> many;
  jammed = t.Jam();
  for (int i = 0; i < RYX_IPQ_IDLE_SEGMENTS + 4; ++i) {
    many.push_back(Message(9000, true, char('e' + i % 20)));
    EXPECT_TRUE(t.Enqueue(many.back()));
  }
  t.Skip(jammed);
  Bytes all;
  for (const Bytes& m : many) all.insert(all.end(), m.begin(), m.end());
  EXPECT_EQ(all, t.Collect(all.size()));
  EXPECT_EQ(RYX_IPQ_IDLE_SEGMENTS, t.link->idleSegmentCount);
}

TEST(Link, DeferredStartSendsABurstInOneWrite) {
  int32_t props[3] = {1, 0, 0};  // deferred start, default budget and segment size
  LinkFixture t(true, TransportRecord(), props);
  EXPECT_EQ(1, t.link->deferredStart);
  uint32_t writes = t.link->counters.writeCalls;
  EXPECT_TRUE(t.Enqueue(Message(100)));
  EXPECT_TRUE(t.Enqueue(Message(300)));
  EXPECT_EQ(writes, t.link->counters.writeCalls);
  EXPECT_EQ(Concat({Message(100), Message(300)}), t.Collect(400));
  EXPECT_EQ(writes + 1, t.link->counters.writeCalls);
}

TEST(Link, TimerWaitBacksOffWithoutProgressAndResetsOnProgress) {
  FakeClock clock;
  LinkFixture t(true);
  t.f.loop.refuseWritable = true;  // the host cannot watch writability
  size_t jammed = t.Jam();
  EXPECT_TRUE(t.Enqueue(Message(100)));
  ASSERT_NE(nullptr, t.link->waitId);
  EXPECT_EQ(0, t.link->waitMode);
  std::vector<uint32_t> intervals;
  for (int i = 0; i < 9; ++i) {
    clock.Advance(t.link->waitInterval + 1);
    t.f.loop.FireAllTimers();
    intervals.push_back(t.link->waitInterval);
  }
  EXPECT_EQ((std::vector<uint32_t>{8, 16, 32, 64, 128, 256, 512, 1000, 1000}), intervals);
  t.Skip(jammed);
  clock.Advance(1001);
  t.f.loop.FireAllTimers();
  EXPECT_EQ(nullptr, t.link->active);
  EXPECT_EQ(nullptr, t.link->waitId);
  EXPECT_EQ(4u, t.link->waitInterval);
  EXPECT_EQ(Message(100), t.ReadPeer(100));
}

// Every split of the stream into two writes yields the same messages.
TEST(Link, ReaderAssemblesMessagesSplitAtEveryByte) {
  Bytes m1 = Message(40, true, 1), ping = Message(8), m2 = Message(300, false, 2),
        m3 = Message(9, true, 3);
  Bytes stream = Concat({m1, ping, m2, m3});
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    LinkFixture t(false);
    std::vector<Bytes> got;
    auto drain = [&] {
      while (ryxmb* b = _ryx_ipqDequeue(t.link)) {
        got.push_back(Bytes(b->data, b->data + b->length));
        _ryxmb_Release(b);
      }
      EXPECT_EQ(RYX_IPQ_EMPTY, t.link->status) << cut;
    };
    if (cut > 0) t.WritePeer(Bytes(stream.begin(), stream.begin() + cut));
    drain();
    drain();  // a ping read on its own leaves more to read
    if (cut < stream.size()) t.WritePeer(Bytes(stream.begin() + cut, stream.end()));
    for (int i = 0; i < 4; ++i) drain();
    ASSERT_EQ((std::vector<Bytes>{m1, m2, m3}), got) << "cut at " << cut;
  }
  // And byte by byte.
  LinkFixture t(false);
  std::vector<Bytes> got;
  for (unsigned char c : stream) {
    t.WritePeer(Bytes{c});
    while (ryxmb* b = _ryx_ipqDequeue(t.link)) {
      got.push_back(Bytes(b->data, b->data + b->length));
      _ryxmb_Release(b);
    }
  }
  EXPECT_EQ((std::vector<Bytes>{m1, m2, m3}), got);
}

TEST(Link, BadHeadersEndTheLinkBeforeAnythingIsRead) {
  struct Case {
    uint32_t length;
    uint32_t magic;
    uint32_t agreedMax;  // 0: 64 MiB
    int status;
  } cases[] = {
      {1, 0x9955EEAA, 0, RYX_IPQ_TOO_LARGE},
      {7, 0x9955EEAA, 0, RYX_IPQ_TOO_LARGE},
      {0, 0x9955EEAA, 0, RYX_IPQ_TOO_LARGE},
      {RYX_IPQ_MAX_MESSAGE + 1, 0x9955EEAA, 0, RYX_IPQ_TOO_LARGE},
      {0xFFFFFFFF, 0x9955EEAA, 0, RYX_IPQ_TOO_LARGE},
      {1001, 0x9955EEAA, 1000, RYX_IPQ_TOO_LARGE},
      {20, 0x12345678, 0, RYX_IPQ_NO_PEER},
  };
  for (const Case& c : cases) {
    LinkFixture t(true, TransportRecord(0, c.agreedMax));
    Bytes h(8);
    for (int i = 0; i < 4; ++i) {
      h[i] = uint8_t(c.length >> (24 - 8 * i));
      h[4 + i] = uint8_t(c.magic >> (24 - 8 * i));
    }
    t.WritePeer(h);
    t.WritePeer(Message(20));  // never read as a message
    ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.noPeer == 1; })) << c.length;
    EXPECT_TRUE(t.received.empty());
    if (c.status == RYX_IPQ_NO_PEER)
      EXPECT_TRUE(t.errors.empty());
    else
      EXPECT_EQ(std::vector<int>{c.status}, t.errors) << c.length;
  }
  // The agreed maximum itself is accepted.
  LinkFixture t(true, TransportRecord(0, 1000));
  t.WritePeer(Message(1000));
  ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.received.size() == 1; }));
}

TEST(Link, ZeroRecordIsAnsweredAndThePeerIsGone) {
  LinkFixture t(true);
  t.WritePeer(Bytes(8, 0));
  ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.noPeer == 1; }));
  EXPECT_EQ(Bytes(8, 0), t.ReadPeer(8));
  EXPECT_TRUE(t.errors.empty());
}

TEST(Link, IdleLinkPingsAndReceivedPingsAreIgnored) {
  LinkFixture t(true);
  // The ping timer repeats every minute.
  ASSERT_EQ(1, t.f.session->timers->count);
  EXPECT_EQ(60000u, t.f.session->timers->timers[0]->repeat);
  EXPECT_TRUE(t.Enqueue(Message(30)));
  t.ReadPeer(30);
  _ryx_ipqPingTick(t.link);  // traffic since the last tick: no ping
  _ryx_ipqPingTick(t.link);  // idle for a whole interval: one ping
  EXPECT_EQ(Message(8), t.ReadPeer(8));
  EXPECT_EQ(-1, recv(t.peer, nullptr, 0, MSG_DONTWAIT | MSG_PEEK) > 0 ? 0 : -1);
  t.WritePeer(Concat({Message(8), Message(25), Message(8)}));
  ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.received.size() == 1; }));
  t.f.loop.RunOnce(50);
  EXPECT_EQ(std::vector<Bytes>{Message(25)}, t.received);
  EXPECT_EQ(0, t.noPeer);
}

TEST(Link, ReadBudgetLimitsOneReadableEvent) {
  LinkFixture t(true);
  t.WritePeer(Concat({Message(3000), Message(3000), Message(3000)}));
  _ryx_ipqDrain(t.link);
  EXPECT_EQ(2u, t.received.size());
  _ryx_ipqDrain(t.link);
  EXPECT_EQ(3u, t.received.size());
}

// The fast paths of an event-loop session: writes start deferred (one write
// for a burst), reads go ahead (one recv for many small messages), and a
// drain uses the bytes it read ahead before its budget ends it, though the
// socket is not readable for them. A synchronous session is
// left as it is; links made later for the session (reconnection) take them.
Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Link, EventLoopFastPaths) {
  int32_t props[3] = {0, 1000, 0};  // a read budget of 1000 bytes
  LinkFixture t(true, TransportRecord(), props);
  _ryx_UseEventLoopFastPaths(t.f.session);
  EXPECT_EQ(1, t.link->deferredStart);
  EXPECT_EQ(1, t.link->readAhead);
  uint32_t writes = t.link->counters.writeCalls;
  EXPECT_TRUE(t.Enqueue(Message(100, true, 1)));
  EXPECT_TRUE(t.Enqueue(Message(300, true, 2)));
  EXPECT_EQ(writes, t.link->counters.writeCalls);
  EXPECT_EQ(Concat({Message(100, true, 1), Message(300, true, 2)}), t.Collect(400));
  EXPECT_EQ(writes + 1, t.link->counters.writeCalls);

  // A burst in one pass is written every half of the fast-producer mark:
  // the count of waiting messages stays below it.
  std::vector<Bytes> burst;
  for (int i = 0; i < RYX_FAST_PRODUCER_PENDING + 200; ++i) {
    burst.push_back(Message(60, true, uint8_t(i)));
    EXPECT_TRUE(t.Enqueue(burst.back()));
    ASSERT_LT(t.link->pendingCount, RYX_FAST_PRODUCER_PENDING / 2) << i;
  }
  EXPECT_NE(nullptr, t.link->active);  // the rest waits for the pass's end
  EXPECT_EQ(Join(burst), t.Collect(Join(burst).size()));

  std::vector<Bytes> sent;
  for (int i = 0; i < 100; ++i) sent.push_back(Message(100 + uint32_t(i % 7), true, uint8_t(i)));
  t.WritePeer(Join(sent));
  // One receive takes all 10 KB; the drain goes on past its budget of 1000
  // bytes while read bytes wait (the socket is not readable for them), and
  // a ping among them does not end it.
  t.WritePeer(Message(8));
  t.WritePeer(Message(100, true, 0xEE));
  sent.push_back(Message(100, true, 0xEE));
  _ryx_ipqDrain(t.link);
  EXPECT_EQ(sent, t.received);
  EXPECT_FALSE(_ryx_ipqBuffered(t.link));
  // A drain that has used up what it read ahead stops at its budget.
  t.received.clear();
  sent.clear();
  for (int i = 0; i < 20; ++i) sent.push_back(Message(2000, true, uint8_t(i)));  // read one by one
  t.WritePeer(Join(sent));
  _ryx_ipqDrain(t.link);
  EXPECT_LT(t.received.size(), sent.size());
  ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.received.size() == sent.size(); }));
  EXPECT_EQ(sent, t.received);

  // A message larger than the read-ahead room after small ones: read in
  // pieces, delivered whole and in order.
  t.received.clear();
  sent = {Message(50, true, 1), Message(20000, true, 2), Message(60, true, 3)};
  t.WritePeer(Join(sent));
  ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.received.size() == sent.size(); }));
  EXPECT_EQ(sent, t.received);

  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  _ryx_Link* later = nullptr;
  ASSERT_EQ(0, _ryx_ipqInit(&later, t.f.session, TransportRecord().data(), sv[0]));
  EXPECT_EQ(1, later->deferredStart);
  EXPECT_EQ(1, later->readAhead);
  _ryx_ipqTerminate(later, 0);
  close(sv[1]);

  LinkFixture sync(false);
  _ryx_UseEventLoopFastPaths(sync.f.session);
  EXPECT_EQ(0, sync.link->deferredStart);
  EXPECT_EQ(0, sync.link->readAhead);
}

TEST(Link, CallbackThatEndsTheLinkStopsTheReadLoop) {
  LinkFixture t(true);
  _ryx_ipqSetDataAvailCB(
      t.link,
      [](_ryx_Link* l, ryxmb*, void* c) {
        LinkFixture* x = static_cast<LinkFixture*>(c);
        x->received.push_back({});
        x->f.session->link = nullptr;
        _ryx_ipqTerminate(l, 0);
      },
      &t);
  t.WritePeer(Concat({Message(20), Message(20)}));
  _ryx_ipqDrain(t.link);
  EXPECT_EQ(1u, t.received.size());
}

TEST(Link, PendingLimitDiscardsDataButKeepsControlMessages) {
  LinkFixture t(true, TransportRecord(3));
  EXPECT_EQ(3, t.link->pendingLimit);
  size_t jammed = t.Jam();
  Bytes d1 = Message(5000, true, 1), l1 = Message(5000, false, 2), d2 = Message(5000, true, 3),
        d3 = Message(5000, true, 4);
  EXPECT_TRUE(t.Enqueue(d1));   // active, being written
  EXPECT_TRUE(t.Enqueue(l1));   // waiting segment: a listen
  EXPECT_FALSE(t.Enqueue(d2));  // limit reached: the oldest data segment goes
  EXPECT_EQ(RYX_IPQ_LIMIT, t.link->status);
  EXPECT_EQ(1, t.link->limitHit);
  EXPECT_EQ(2, t.link->pendingCount);
  EXPECT_EQ(10000u, t.link->pendingBytes);
  // Mixed segment: the data messages leave, the listen stays.
  _ryx_ipqSetPendingLimit(t.link, 5);
  Bytes small1 = Message(100, true, 5), smallL = Message(100, false, 6);
  EXPECT_TRUE(t.Enqueue(small1));  // packed behind the listen
  EXPECT_TRUE(t.Enqueue(smallL));
  EXPECT_FALSE(t.Enqueue(d3));     // fifth: discards the data of the oldest waiting segment
  EXPECT_EQ(4, t.link->pendingCount);
  t.Skip(jammed);
  Bytes got = t.Collect(5000 + 5000 + 100 + 5000);
  EXPECT_EQ(Concat({d1, l1, smallL, d3}), got);
  EXPECT_EQ(0, t.link->limitHit);
}

TEST(Link, PendingMemoryLimitRefusesDataOnly) {
  LinkFixture t(true);
  t.Jam();
  _ryx_ipqSetPendingMemoryLimit(t.link, 1000);
  EXPECT_TRUE(t.Enqueue(Message(900)));
  EXPECT_FALSE(t.Enqueue(Message(200)));
  EXPECT_EQ(RYX_IPQ_LIMIT, t.link->status);
  EXPECT_TRUE(t.Enqueue(Message(200, false)));
  EXPECT_EQ(2, t.link->pendingCount);
}

TEST(Link, WritingToAClosedPeerRaisesNoSignal) {
  LinkFixture t(false);
  _ryx_ipqSetBlockingMode(t.link, 1);
  close(t.peer);
  t.peer = -1;
  EXPECT_FALSE(t.Enqueue(Message(100)));  // SIGPIPE would end the test here
  EXPECT_EQ(RYX_IPQ_NO_PEER, t.link->status);
  EXPECT_EQ(0, t.link->pendingCount);
}

TEST(Link, GracefulEndFlushesThenSendsTheZeroRecord) {
  LinkFixture t(true);
  size_t jammed = t.Jam();
  EXPECT_TRUE(t.Enqueue(Message(50)));
  EXPECT_TRUE(t.Enqueue(Message(9000)));
  t.Skip(jammed);
  Bytes got;
  // The daemon reads everything, then closes once it sees the zero record.
  std::thread daemon([&] {
    Bytes part(4096);
    for (;;) {
      ssize_t n = recv(t.peer, part.data(), part.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), part.begin(), part.begin() + n);
      if (got.size() >= 9058) break;
    }
    shutdown(t.peer, SHUT_RDWR);
  });
  _ryx_Link* l = t.link;
  t.f.session->link = nullptr;
  _ryx_ipqTerminate(l, 1);
  daemon.join();
  EXPECT_EQ(Concat({Message(50), Message(9000), Bytes(8, 0)}), got);
  EXPECT_EQ(0, t.f.loop.LiveIo());
  EXPECT_EQ(0, t.f.loop.LiveTimers());
}

// A daemon that never closes and keeps sending (a ping every 20 ms, well
// within the limit of each wait) holds the graceful end no longer than its
// one deadline (not until the daemon stops, 30 s on); the end is still
// polite.
TEST(Link, GracefulEndHasOneDeadlineAgainstADaemonThatKeepsSending) {
  ScopedLimits limits(WriteLimits(100, 300));
  LinkFixture t(true);
  std::atomic<bool> stop{false};
  Bytes got;
  std::thread daemon([&] {
    Bytes ping = Message(8);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < until) {
      send(t.peer, ping.data(), ping.size(), MSG_NOSIGNAL);
      Bytes part(64);
      ssize_t n = recv(t.peer, part.data(), part.size(), MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), part.begin(), part.begin() + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  _ryx_Link* l = t.link;
  t.f.session->link = nullptr;
  auto start = std::chrono::steady_clock::now();
  _ryx_ipqTerminate(l, 1);
  auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  stop = true;
  daemon.join();
  EXPECT_LT(tookMs, 15000);
  EXPECT_EQ(Bytes(8, 0), got);
}

// A write that stops part-way through a message while the link ends leaves
// the daemon a message cut short: the link then closes without a zero
// record, which would be read as bytes of that message. Whatever the daemon
// receives is a prefix of the message, or all of it followed by the zero
// record.
TEST(Link, GracefulEndAfterAWriteStoppedInsideAMessageSendsNoZeroRecord) {
  ScopedLimits limits(WriteLimits(100, 2000));
  LinkFixture t(true);
  Bytes m = Message(2 * 1024 * 1024);
  EXPECT_TRUE(t.Enqueue(m));  // written in part; the rest waits
  ASSERT_NE(nullptr, t.link->active);
  Bytes got;
  // The daemon reads nothing until the blocking write has run into its limit
  // (100 ms), then everything until the link closes.
  std::thread daemon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Bytes part(65536);
    for (;;) {
      ssize_t n = recv(t.peer, part.data(), part.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), part.begin(), part.begin() + n);
    }
  });
  _ryx_Link* l = t.link;
  t.f.session->link = nullptr;
  _ryx_ipqTerminate(l, 1);
  daemon.join();
  Bytes whole = Concat({m, Bytes(8, 0)});
  if (got.size() <= m.size()) {
    EXPECT_TRUE(std::equal(got.begin(), got.end(), m.begin())) << got.size() << " bytes";
  } else {
    EXPECT_EQ(whole, got);
  }
}

}  // namespace

namespace {

// Through a session: the first buffering-limit discard raises the
// fast-producer error advisory; a listen announced meanwhile still reaches
// the daemon.
TEST(Link, SessionReportsDiscardsAndKeepsItsListens) {
  LinkFixture t(true, TransportRecord(3));
  size_t jammed = t.Jam();
  std::vector<char> payload(5000, 'p');
  payload.back() = 0;
  auto send = [&] {
    return ryx_Send(t.f.session, "_RYX.TEST.DATA", RYXMSG_TYPE_STRING, 0, payload.data());
  };
  EXPECT_EQ(0, send());  // written in part, then active
  ryx_ListenId id;
  ASSERT_EQ(0, ryx_ListenSubject(t.f.session, &id, "_RYX.TEST.LISTEN",
                                 &SessionFixture::OnMessage, &t.f));  // "L" waits
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, send());
  int advisories = 0;
  for (const auto& d : t.f.delivered)
    if (d.subject == "_RYX.ERROR.SYSTEM.CLIENT.FASTPRODUCER") ++advisories;
  EXPECT_EQ(1, advisories);
  // The daemon catches up: the listen message is among what arrives.
  t.Skip(jammed);
  size_t expected = size_t(t.link->pendingBytes) - t.link->active->sent;
  Bytes got = t.Collect(expected);
  ASSERT_EQ(expected, got.size());
  size_t listens = 0;
  for (size_t off = 0; off + 8 <= got.size();) {
    uint32_t n = (uint32_t(got[off]) << 24) | (uint32_t(got[off + 1]) << 16) |
                 (uint32_t(got[off + 2]) << 8) | got[off + 3];
    ASSERT_GE(n, 8u);
    if (!std::memcmp(got.data() + off + 8, "\x06mtype\0\x08\x02L", 11)) ++listens;
    off += n;
  }
  EXPECT_EQ(1u, listens);
}

}  // namespace

namespace {

TEST(Link, BlockingWriteToAStuckDaemonIsBounded) {
  ScopedLimits limits(WriteLimits(100, 300));
  LinkFixture t(false);
  _ryx_ipqSetBlockingMode(t.link, 1);
  t.Jam();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.Enqueue(Message(100)));  // kept, not written
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not for ever
  EXPECT_EQ(1, t.link->pendingCount);
}

}  // namespace

namespace {

TEST(Link, MovingToAnotherSessionMovesItsRegistrations) {
  LinkFixture t(true);
  SessionFixture other(true);
  size_t jammed = t.Jam();
  EXPECT_TRUE(t.Enqueue(Message(100)));  // a write wait too
  EXPECT_EQ(2, t.f.loop.LiveIo());
  ASSERT_EQ(0, _ryx_ipqSetSession(t.link, other.session));
  EXPECT_EQ(0, t.f.loop.LiveIo());
  EXPECT_EQ(0, t.f.session->timers->count);
  EXPECT_EQ(2, other.loop.LiveIo());
  EXPECT_EQ(1, other.session->timers->count);  // the ping
  t.Skip(jammed);
  t.WritePeer(Message(30));
  ASSERT_TRUE(other.loop.RunUntil([&] { return t.received.size() == 1 && !t.link->active; }));
  EXPECT_EQ(Message(100), t.ReadPeer(100));
  ASSERT_EQ(0, _ryx_ipqSetSession(t.link, t.f.session));  // back, before the other ends
}

}  // namespace

namespace {

// A daemon's header too long to read raises the no-memory advisory. Its
// listener adds one before-delivery hook and removes another: both changes
// stand once the advisory is over (the added hook filters the next message,
// the removed one never runs again), and neither hook ran on the advisory.
struct HookChanges {
  ryx_Session session = nullptr;
  ryx_Hook added = nullptr;
  ryx_Hook removed = nullptr;
  std::vector<std::string> ran;
  std::vector<int> answers;
  static int Added(ryx_Session, ryxmb*, void* c, ryx_Hook) {
    static_cast<HookChanges*>(c)->ran.push_back("added");
    return 1;  // drops the message
  }
  static int Removed(ryx_Session, ryxmb*, void* c, ryx_Hook) {
    static_cast<HookChanges*>(c)->ran.push_back("removed");
    return 0;
  }
  static void OnAdvisory(ryx_Session s, const void*, const void*, ryxmsg_Type, uint32_t,
                         const void*, void* c) {
    HookChanges* h = static_cast<HookChanges*>(c);
    if (h->added != nullptr) return;
    h->answers.push_back(ryx_AddBeforeDeliveryHook(s, &h->added, Added, h));
    h->answers.push_back(ryx_RemoveHook(s, h->removed));
  }
};

TEST(Link, HooksChangedByANoMemoryAdvisorysListenerStayChanged) {
  LinkFixture t(true);
  _ryx_ipqSetErrorCB(t.link, _ryx_DaemonErrorCallback, t.f.session);
  HookChanges h;
  ASSERT_EQ(0, ryx_AddBeforeDeliveryHook(t.f.session, &h.removed, HookChanges::Removed, &h));
  ryx_ListenId id;
  ASSERT_EQ(0, ryx_ListenSubject(t.f.session, &id, "_RYX.ERROR.SYSTEM.CLIENT.NOMEMORY",
                                 HookChanges::OnAdvisory, &h));
  Bytes header = Message(8);
  header[0] = header[1] = header[2] = header[3] = 0xFF;
  t.WritePeer(header);
  ASSERT_TRUE(t.f.loop.RunUntil([&] { return t.noPeer == 1; }));
  EXPECT_EQ((std::vector<int>{RYX_OK, RYX_OK}), h.answers);
  EXPECT_TRUE(h.ran.empty());
  const size_t before = t.f.delivered.size();
  ASSERT_EQ(0, ryx_SendWithinSession(t.f.session, "_RYX.AFTER", nullptr, RYXMSG_TYPE_STRING, 0, "x"));
  EXPECT_EQ(std::vector<std::string>{"added"}, h.ran);
  EXPECT_EQ(before, t.f.delivered.size());  // filtered
  EXPECT_EQ(RYX_OK, ryx_RemoveHook(t.f.session, h.added));
  ASSERT_EQ(0, ryx_SendWithinSession(t.f.session, "_RYX.AFTER", nullptr, RYXMSG_TYPE_STRING, 0, "y"));
  EXPECT_EQ(before + 1, t.f.delivered.size());
}

}  // namespace
