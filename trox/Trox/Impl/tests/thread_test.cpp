// Locking mode 1: a reading thread and a writing thread on one channel
// while the peer echoes every message back; the channel's lock is the
// session's lock and guards its buffer lists and read state.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "Lanx/Impl/lanxsrvr_int.h"
#include "Trox/Impl/tests/thread_wait_util.h"
#include "Trox/Impl/tests/trox_test_util.h"

using namespace trox_api_test;

namespace {

constexpr int kMessages = 300;

Bytes messageOf(int i) {
  // Every fifth message is fragmented.
  return pattern(i % 5 == 0 ? 9000 : 40 + i % 100, static_cast<uint8_t>(i));
}

TEST(TroxLockingMode1, ReaderAndWriterThreadsOnOneChannel) {
  Library lib(1);
  ASSERT_EQ(lib.rc, 0);
  Pair p(nullptr, [](TroxConnectOptions &o) { o.guaranteedOutputBuffers = 32; });
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  std::atomic<bool> failed{false};
  std::atomic<int> echoed{0};
  std::thread writer([&] {
    TroxError err{};
    for (int i = 0; i < kMessages && !failed; ++i) {
      Bytes m = messageOf(i);
      TroxBuffer *b = nullptr;
      for (int t = 0; t < 2000 && !b; ++t) {
        b = troxGetBuffer(p.client, static_cast<uint32_t>(m.size()), 0, &err);
        if (!b) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!b) {
        failed = true;
        break;
      }
      memcpy(b->data, m.data(), m.size());
      b->length = static_cast<uint32_t>(m.size());
      int32_t w = 0, u = 0;
      int32_t rc = troxWrite(p.client, b, i % 3, 2, &w, &u, &err);
      for (int t = 0; t < 5000 && (rc == -10 || rc == -9); ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = troxWrite(p.client, b, i % 3, 2, &w, &u, &err);
      }
      for (int t = 0; t < 5000 && rc > 0; ++t) {
        trox_test::waitFor(p.client->socketId, POLLOUT, 5);
        rc = troxFlush(p.client, &err);
      }
      if (rc < 0) failed = true;
    }
  });
  std::vector<Bytes> received;
  std::thread reader([&] {
    TroxError err{};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(received.size()) < kMessages && !failed &&
           std::chrono::steady_clock::now() < until) {
      int32_t rr = 0;
      TroxBuffer *b = troxRead(p.client, &rr, &err);
      if (b) received.emplace_back(b->data, b->data + b->length);
      if (rr == TROX_RET_FAILURE) failed = true;
      if (!b && rr <= 0) trox_test::waitFor(p.client->socketId, POLLIN, 5);
    }
  });
  // This thread echoes on the accepted channel.
  TroxError err{};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (echoed < kMessages && !failed && std::chrono::steady_clock::now() < until) {
    int32_t rr = 0;
    TroxBuffer *b = troxRead(p.accepted, &rr, &err);
    if (b) {
      Bytes m(b->data, b->data + b->length);
      int32_t rc = -10;
      for (int t = 0; t < 5000 && rc != 0; ++t) {
        rc = writeOne(p.accepted, m, &err);
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (rc != 0) failed = true;
      ++echoed;
    } else if (rr == TROX_RET_FAILURE) {
      failed = true;
    } else if (rr <= 0) {
      trox_test::waitFor(p.accepted->socketId, POLLIN, 5);
    }
  }
  writer.join();
  reader.join();
  ASSERT_FALSE(failed) << err.text;
  ASSERT_EQ(received.size(), static_cast<size_t>(kMessages));
  // Priorities may reorder messages: compare as multisets.
  std::vector<Bytes> want;
  for (int i = 0; i < kMessages; ++i) want.push_back(messageOf(i));
  std::sort(want.begin(), want.end());
  std::sort(received.begin(), received.end());
  EXPECT_TRUE(want == received);
}

// A read blocked on a quiet connection, and an accept blocked on a quiet
// server, return once another thread wakes their record; the record stays
// whole for the close that follows.
TEST(TroxWake, BlockedReadReturnsWhenTheChannelIsWoken) {
  for (uint8_t mode : {uint8_t{1}, uint8_t{0}}) {
    Library lib(mode);
    ASSERT_EQ(lib.rc, 0);
    Pair p;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    const int flags = fcntl(p.client->socketId, F_GETFL);
    ASSERT_EQ(fcntl(p.client->socketId, F_SETFL, flags & ~O_NONBLOCK), 0);  // reads block
    auto read = std::async(std::launch::async, [&] {
      TroxError err{};
      int32_t rr = 0;
      TroxBuffer *b = troxRead(p.client, &rr, &err);
      return b ? 1 : rr;
    });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the read did not block";
    troxWakeChannel(p.client);
    const bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) shutdown(p.client->socketId, SHUT_RDWR);  // lets the thread go
    ASSERT_TRUE(returned) << "the woken read did not return";
    EXPECT_EQ(read.get(), TROX_RET_FAILURE) << int(mode);
  }
}

TEST(TroxWake, BlockedAcceptReturnsWhenTheServerIsWoken) {
  Library lib(1);
  ASSERT_EQ(lib.rc, 0);
  std::string service;
  TroxServer *server = bindServer(&service, [](TroxBindOptions &o) { o.serverBlocking = 1; });
  ASSERT_NE(server, nullptr);
  auto accept = std::async(std::launch::async, [&] {
    TroxError err{};
    TroxAcceptOptions a{};
    return troxAccept(server, &a, &err);
  });
  EXPECT_EQ(accept.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the accept did not block";
  troxWakeServer(server);
  const bool returned = accept.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) shutdown(server->socketId, SHUT_RDWR);  // lets the thread go
  ASSERT_TRUE(returned) << "the woken accept did not return";
  EXPECT_EQ(accept.get(), nullptr);
  TroxError err{};
  EXPECT_EQ(troxCloseServer(server, &err), 0) << err.text;
}

}  // namespace

extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

// Allocations of the calling thread that the leak checker leaves alone
// while it lives (a no-op without the checker).
struct Untracked {
  bool on;
  explicit Untracked(bool yes) : on(yes && __lsan_disable) {
    if (on) __lsan_disable();
  }
  ~Untracked() {
    if (on) __lsan_enable();
  }
};

// Blocking channels on both ends of a pair, plain or compressed: the
// client connects on a thread of its own while the server accepts. With
// socketBuffer, the accepted socket's buffers have that size from the start
// (set on the listening socket, before the window is offered).
struct BlockingPair : Pair {
  explicit BlockingPair(bool compressed, bool untracked = false, int socketBuffer = 0) : Pair(Pair::Unopened{}) {
    Untracked quiet(untracked);
    server = bindServer(&service, [compressed](TroxBindOptions &o) {
      o.channelsBlocking = 1;
      if (compressed) o.compressionType = 1;
    }, &serr);
    if (!server) return;
    if (socketBuffer > 0) {
      setsockopt(server->socketId, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
      setsockopt(server->socketId, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    }
    auto connect = std::async(std::launch::async, [&] {
      Untracked quietToo(untracked);
      return connectTo(service, [compressed](TroxConnectOptions &o) {
        o.blocking = 1;
        o.guaranteedOutputBuffers = 32;
        if (compressed) o.compressionType = 1;
      }, &cerr);
    });
    accepted = acceptOne(server, 0, &serr);
    int unused = 0;
    stepBoth(nullptr, accepted, &unused, &serverRc, &cerr, &serr);
    client = connect.get();
    if (client && client->state == TROX_CH_STATE_ACTIVE) clientRc = 0;
  }
};

// The limit a call that should return is waited for: long, so that a busy
// machine never fails a sound build; only a broken one waits it out.
constexpr auto kLimit = std::chrono::seconds(30);

using thread_wait::threadId;

bool asleep(pid_t tid) { return thread_wait::asleep(tid, kLimit); }

// A read on a blocking channel, started on a thread of its own: the thread's
// id once it is about to read, and the read's readRet (1 for a message).
struct BlockedRead {
  std::promise<pid_t> started;
  std::future<int32_t> result;
  explicit BlockedRead(TroxChannel *c) {
    result = std::async(std::launch::async, [this, c] {
      started.set_value(threadId());
      TroxError err{};
      int32_t rr = 99;
      TroxBuffer *b = troxRead(c, &rr, &err);
      return b ? 1 : rr;
    });
  }
  bool asleepInside() {
    bool a = asleep(started.get_future().get());
    if (!a && result.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      ADD_FAILURE() << "the read returned " << result.get();
    return a;
  }
};

// In locking mode 1 a read waiting for a quiet peer holds nothing a writer
// needs: 200 messages go out meanwhile, and the read returns the answer.
TEST(TroxLockingMode1, WritesGoOnWhileAReadWaits) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Library lib(1);
    ASSERT_EQ(lib.rc, 0);
    BlockingPair p(compressed);
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    BlockedRead read(p.client);
    ASSERT_TRUE(read.asleepInside());
    auto writes = std::async(std::launch::async, [&] {
      TroxError err{};
      for (int i = 0; i < 200; ++i)
        if (writeOne(p.client, messageOf(i), &err) != 0) return i;
      return 200;
    });
    const bool wrote = writes.wait_for(kLimit) == std::future_status::ready;
    if (!wrote) shutdown(p.client->socketId, SHUT_RDWR);  // lets the threads go
    ASSERT_TRUE(wrote) << "the writes waited for the read";
    ASSERT_EQ(writes.get(), 200);
    TroxError err{};
    for (int i = 0; i < 200; ++i) {
      Bytes got;
      ASSERT_GE(readOne(p.accepted, &got, &err), 0) << i << err.text;
      ASSERT_EQ(got, messageOf(i)) << i;
    }
    ASSERT_EQ(writeOne(p.accepted, Bytes{'o', 'k'}, &err), 0) << err.text;
    ASSERT_EQ(read.result.wait_for(kLimit), std::future_status::ready);
    EXPECT_GE(read.result.get(), 0);
  }
}

// The ordinary client: a reader thread and a writer thread on one blocking
// channel whose peer echoes every message. The reader starts only once the
// writer waits for room and the peer, its echoes unread, waits to send them:
// neither can go on until the reader reads. In every locking mode, plain or
// compressed (the bytes do not compress), every echo comes back once and in
// order. A stalled run is ended by waking both ends at the limit, and fails.
TEST(TroxReaderAndWriter, EveryEchoComesBackWhileTheWriterWaitsForRoom) {
  constexpr int kEchoes = 3000;
  auto echoOf = [](int i) {
    std::mt19937 bits(static_cast<uint32_t>(i));
    Bytes m(i % 7 == 0 ? 2000 : 30 + i % 200);
    for (uint8_t &b : m) b = static_cast<uint8_t>(bits());
    return m;
  };
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + (compressed ? " compressed" : " plain"));
      Library lib(mode, true);
      ASSERT_EQ(lib.rc, 0);
      BlockingPair p(compressed, false, 4096);
      ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
      int size = 4096;
      setsockopt(p.client->socketId, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      std::atomic<bool> stop{false};
      std::atomic<int> moves{0};  // messages written by either
      std::promise<pid_t> peerId, writerId;
      auto peer = std::async(std::launch::async, [&] {
        peerId.set_value(threadId());
        TroxError err{};
        for (int n = 0; n < kEchoes && !stop;) {
          Bytes m;
          if (readOne(p.accepted, &m, &err, 1000) < 0 && m.empty()) return std::string("peer read: ") + err.text;
          if (m.empty()) continue;
          if (writeOne(p.accepted, m, &err) != 0) return std::string("peer write: ") + err.text;
          ++n;
          ++moves;
        }
        return std::string();
      });
      auto writer = std::async(std::launch::async, [&] {
        writerId.set_value(threadId());
        TroxError err{};
        for (int i = 0; i < kEchoes; ++i) {
          if (writeOne(p.client, echoOf(i), &err) != 0) return i;
          ++moves;
        }
        return kEchoes;
      });
      // Far more is written than the sockets hold: both come to wait, and
      // stay waiting.
      const pid_t writerTid = writerId.get_future().get(), peerTid = peerId.get_future().get();
      bool stuck = false;
      for (auto until = std::chrono::steady_clock::now() + kLimit; !stuck && std::chrono::steady_clock::now() < until;) {
        const int before = moves;
        if (!asleep(writerTid) || !asleep(peerTid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stuck = moves == before && asleep(writerTid) && asleep(peerTid);
      }
      EXPECT_TRUE(stuck);
      auto reader = std::async(std::launch::async, [&] {
        std::vector<Bytes> got;
        TroxError err{};
        while (static_cast<int>(got.size()) < kEchoes) {
          int32_t rr = TROX_RET_FAILURE;  // left as it is on a channel no longer active
          TroxBuffer *b = troxRead(p.client, &rr, &err);
          if (b) got.emplace_back(b->data, b->data + b->length);
          else if (rr == TROX_RET_FAILURE) break;
        }
        return got;
      });
      const bool done = reader.wait_for(kLimit) == std::future_status::ready;
      if (!done) {  // lets every thread go
        stop = true;
        shutdown(p.client->socketId, SHUT_RDWR);
        shutdown(p.accepted->socketId, SHUT_RDWR);
      }
      std::vector<Bytes> got = reader.get();
      EXPECT_TRUE(done) << "stalled after " << got.size() << " echoes";
      EXPECT_EQ(writer.get(), kEchoes);
      stop = true;
      EXPECT_EQ(peer.get(), "");
      ASSERT_EQ(got.size(), static_cast<size_t>(kEchoes));
      for (int i = 0; i < kEchoes; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], echoOf(i)) << i;
    }
  }
}

// Two reads of one blocking channel queue behind each other: neither
// returns "no message yet"; each gets one of the two messages.
TEST(TroxLockingMode1, TwoReadersOfOneBlockingChannelQueue) {
  Library lib(1);
  ASSERT_EQ(lib.rc, 0);
  BlockingPair p(false);
  ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
  BlockedRead first(p.client), second(p.client);
  ASSERT_TRUE(first.asleepInside());
  ASSERT_TRUE(second.asleepInside());
  TroxError err{};
  ASSERT_EQ(writeOne(p.accepted, pattern(10), &err), 0) << err.text;
  ASSERT_EQ(writeOne(p.accepted, pattern(20), &err), 0) << err.text;
  for (BlockedRead *r : {&first, &second}) {
    const bool returned = r->result.wait_for(kLimit) == std::future_status::ready;
    if (!returned) shutdown(p.client->socketId, SHUT_RDWR);
    ASSERT_TRUE(returned);
    EXPECT_GE(r->result.get(), 0);
  }
}

// A close from another thread ends a blocked read or a write blocked on a
// full socket, in both locking modes: the call returns its error, the close
// returns once it has left (nothing it uses is freed before: ASan), and the
// peer sees the channel end.
TEST(TroxClose, CloseEndsABlockedReadOrWrite) {
  struct Case {
    uint8_t mode;
    bool write;
  };
  for (const Case &k : {Case{0, false}, Case{1, false}, Case{0, true}, Case{1, true}}) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(k.mode) + (k.write ? " write" : " read"));
    Library lib(k.mode, true);  // the pair's ends are opened on two threads
    ASSERT_EQ(lib.rc, 0);
    BlockingPair p(false);
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    std::promise<pid_t> started;
    std::future<int32_t> call;
    if (k.write) {
      int small = 4096;
      setsockopt(p.client->socketId, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(p.accepted->socketId, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      call = std::async(std::launch::async, [&] {
        started.set_value(threadId());
        TroxError err{};
        for (int i = 0;; ++i) {  // the peer reads nothing: the socket fills
          int32_t rc = writeOne(p.client, pattern(5000, static_cast<uint8_t>(i)), &err);
          if (rc < 0 && rc != -100) return rc;
          if (rc == -100) return TROX_RET_FAILURE;  // no buffer from a closed channel
        }
      });
    } else {
      call = std::async(std::launch::async, [&] {
        started.set_value(threadId());
        TroxError err{};
        int32_t rr = 99;
        TroxBuffer *b = troxRead(p.client, &rr, &err);
        return b ? 1 : rr;
      });
    }
    ASSERT_TRUE(asleep(started.get_future().get()));
    const int socket = p.client->socketId;
    auto close = std::async(std::launch::async, [&] {
      TroxError err{};
      return troxCloseChannel(p.client, &err);
    });
    const bool closed = close.wait_for(kLimit) == std::future_status::ready;
    const bool returned = call.wait_for(kLimit) == std::future_status::ready;
    if (!closed || !returned) shutdown(socket, SHUT_RDWR);  // lets the threads go
    ASSERT_TRUE(closed) << "the close did not return";
    ASSERT_TRUE(returned) << "the blocked call did not return";
    EXPECT_EQ(close.get(), 0);
    EXPECT_LT(call.get(), 0);
    p.client = nullptr;
    // The peer drains what came and then sees the end.
    TroxError err{};
    int32_t rr = 0;
    for (int n = 0; n < 100000; ++n) {
      rr = 0;
      if (!troxRead(p.accepted, &rr, &err) && rr == TROX_RET_FAILURE) break;
    }
    EXPECT_EQ(rr, TROX_RET_FAILURE);
  }
}

// Closing a server while a blocking accept waits on it: the accept returns
// none and the close returns once it has left.
TEST(TroxClose, CloseServerEndsABlockedAccept) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    Library lib(mode);
    ASSERT_EQ(lib.rc, 0);
    std::string service;
    TroxServer *server = bindServer(&service, [](TroxBindOptions &o) { o.serverBlocking = 1; });
    ASSERT_NE(server, nullptr);
    std::promise<pid_t> started;
    auto accept = std::async(std::launch::async, [&] {
      started.set_value(threadId());
      TroxError err{};
      TroxAcceptOptions a{};
      return troxAccept(server, &a, &err);
    });
    ASSERT_TRUE(asleep(started.get_future().get()));
    const int socket = server->socketId;
    auto close = std::async(std::launch::async, [&] {
      TroxError err{};
      return troxCloseServer(server, &err);
    });
    const bool closed = close.wait_for(kLimit) == std::future_status::ready;
    const bool returned = accept.wait_for(kLimit) == std::future_status::ready;
    if (!closed || !returned) shutdown(socket, SHUT_RDWR);  // lets the threads go
    ASSERT_TRUE(closed && returned);
    EXPECT_EQ(close.get(), 0);
    EXPECT_EQ(accept.get(), nullptr);
  }
}

// The last uninitialise while a read waits: the read is woken, the
// uninitialise returns, and the records go only once it has left (ASan).
TEST(TroxClose, UninitialiseEndsABlockedRead) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    // Channels still open at the last uninitialise are let go without a
    // close through their transport: their sessions (and the pools they
    // hold) are not the leak checker's business here.
    std::unique_ptr<Library> lib;
    {
      Untracked quiet(true);
      lib.reset(new Library(mode, true));
    }
    ASSERT_EQ(lib->rc, 0);
    BlockingPair p(false, true);
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    const int socket = p.client->socketId;
    BlockedRead read(p.client);
    ASSERT_TRUE(read.asleepInside());
    auto uninit = std::async(std::launch::async, [] { return troxUninitialize(); });
    const bool done = uninit.wait_for(kLimit) == std::future_status::ready;
    const bool returned = read.result.wait_for(kLimit) == std::future_status::ready;
    if (!done || !returned) shutdown(socket, SHUT_RDWR);
    ASSERT_TRUE(done && returned);
    EXPECT_EQ(uninit.get(), 0);
    EXPECT_EQ(read.result.get(), TROX_RET_FAILURE);
    p.client = p.accepted = nullptr;  // freed with the library
    p.server = nullptr;
  }
}

// The last uninitialise while other threads' connects are just starting,
// to a peer that accepts and never answers: every connect it let in is
// woken, however early in its steps it was, and none waits out the
// handshake limit (whose error would say so); each round's uninitialise
// returns.
TEST(TroxClose, UninitialiseWakesConnectsJustStarting) {
  struct Limit {  // shorter than the test's, so a connect left unwoken says so
    Limit() { lanxSetHandshakeLimitMs(5000); }
    ~Limit() { lanxSetHandshakeLimitMs(30000); }
  } limit;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = trox_test::loopbackAddr(0);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len), 0);
  const std::string service = std::to_string(ntohs(at.sin_port));
  std::mt19937 random(159);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    TroxError err{};
    ASSERT_EQ(troxInitializeGuarded(static_cast<uint8_t>(round % 2), &err), 0) << err.text;
    std::atomic<bool> go{false};
    std::vector<std::future<std::string>> connects;
    for (int i = 0; i < 4; ++i)
      connects.push_back(std::async(std::launch::async, [&] {
        while (!go.load()) {
        }
        TroxError e{};
        TroxChannel *c = connectTo(service, [](TroxConnectOptions &o) { o.blocking = 1; }, &e);
        if (c) return std::string("connected to a silent peer");
        return textOf(e);
      }));
    go.store(true);
    for (volatile uint32_t spin = random() % 4000; spin > 0; spin = spin - 1) {
    }
    auto uninit = std::async(std::launch::async, [] { return troxUninitialize(); });
    ASSERT_EQ(uninit.wait_for(kLimit), std::future_status::ready) << "the uninitialise did not return";
    EXPECT_EQ(uninit.get(), 0);
    for (auto &c : connects) {
      ASSERT_EQ(c.wait_for(kLimit), std::future_status::ready);
      const std::string text = c.get();
      EXPECT_EQ(text.find("(110)"), std::string::npos) << text;
      EXPECT_EQ(text.find("connected"), std::string::npos) << text;
    }
    for (;;) {  // the connections the listener's queue holds
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      close(accept(listener, nullptr, nullptr));
    }
  }
  close(listener);
}

// A close of the channel, or the last uninitialise, from inside a dump hook
// that a read or write of that channel runs: refused and nothing changed
// (the call's own thread is inside it; waiting for it would wait forever),
// the call returns its message, and the channel closes once it returned.
TroxChannel *hookTarget = nullptr;
bool hookUninitialises = false;
int32_t hookResult = 99;
void closingHook(const char *, uint32_t, int32_t) {
  if (!hookTarget) return;
  TroxError err{};
  hookResult = hookUninitialises ? troxUninitialize() : troxCloseChannel(hookTarget, &err);
  hookTarget = nullptr;
}

TEST(TroxClose, CloseOrUninitialiseFromADumpHookIsRefused) {
  for (int k = 0; k < 8; ++k) {
    const uint8_t mode = k & 1;
    const bool input = k & 2;
    hookUninitialises = k & 4;
    SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + (input ? " input" : " output") +
                 (hookUninitialises ? " uninitialise" : " close"));
    Library lib(mode);
    ASSERT_EQ(lib.rc, 0);
    TroxError err{};
    ASSERT_EQ(troxSetDebugFunctions(nullptr, nullptr, input ? closingHook : nullptr, input ? nullptr : closingHook,
                                    &err),
              0)
        << err.text;
    Pair p;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    int32_t flags = input ? 0x10 : 0x20;
    ASSERT_EQ(troxIoctl(p.client, 6, &flags, &err), 0) << err.text;
    if (input) ASSERT_EQ(writeOne(p.accepted, pattern(30), &err), 0) << err.text;
    hookResult = 99;
    hookTarget = p.client;
    auto call = std::async(std::launch::async, [&] {
      TroxError e{};
      return input ? readOne(p.client, nullptr, &e) : writeOne(p.client, pattern(40), &e);
    });
    if (call.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the call whose hook closed its channel never returned";
      std::fflush(nullptr);
      _exit(1);  // its thread waits for itself: nothing lets it go
    }
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(hookResult, TROX_RET_FAILURE);
    if (!input) {
      Bytes got;
      ASSERT_EQ(readOne(p.accepted, &got, &err), 0) << err.text;
      EXPECT_EQ(got, pattern(40));
    }
    EXPECT_EQ(troxCloseChannel(p.client, &err), 0) << err.text;
    p.client = nullptr;
  }
}

// Reads of other threads while a channel closes, in locking mode 1: each is
// either waited for or refused; none goes on into the released record (its
// transport gone: a crash) because it saw the state before the release and
// the close's mark after it.
TEST(TroxClose, ReadsDuringACloseAreRefusedOrAwaited) {
  Library lib(1, true);
  ASSERT_EQ(lib.rc, 0);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Pair p;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
      readers.emplace_back([&] {
        started.fetch_add(1);
        TroxError err{};
        for (;;) {
          int32_t rr = 99;  // left as it is by a refusal
          if (!troxRead(p.client, &rr, &err) && (rr == TROX_RET_FAILURE || rr == 99)) break;
        }
      });
    while (started.load() < 3) {
    }
    TroxError err{};
    EXPECT_EQ(troxCloseChannel(p.client, &err), 0) << err.text;
    for (std::thread &t : readers) t.join();
    p.client = nullptr;
  }
}

}  // namespace

// Closes of channels and servers, buffer releases and the last uninitialise
// from C, all let go at once on threads of their own, many rounds in every
// locking mode (outside mode 1, one thread per channel's releases): each returns (0 or an error), nothing is used after it is
// freed (ASan), and a buffer released while its channel closes goes back
// once: after the race the channel's free buffer records hold each record
// once, every buffer taken among them.
TEST(TroxClose, ClosesReleasesAndTheLastUninitialiseRace) {
  std::mt19937 rnd(168);
  for (int round = 0; round < 60; ++round) {
    const uint8_t mode = static_cast<uint8_t>(round % 3);
    const bool uninitialise = round % 2 == 0;
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + " mode " + std::to_string(mode) +
                 (uninitialise ? " with the last uninitialise" : ""));
    TroxError err{};
    std::vector<TroxBuffer *> clientBuffers, acceptedBuffers;
    Pair *p;
    {
      // Channels still open at the last uninitialise are not closed through
      // their transport: what their sessions hold is not counted as a leak.
      Untracked quiet(uninitialise);
      ASSERT_EQ(troxInitializeGuarded(mode, &err), 0) << err.text;
      p = new Pair;
      ASSERT_TRUE(p->active()) << p->cerr.text << p->serr.text;
      for (int i = 0; i < 4; ++i) {
        clientBuffers.push_back(troxGetBuffer(p->client, 100 + 4000 * (i % 2), 0, &err));
        acceptedBuffers.push_back(troxGetBuffer(p->accepted, 100, 0, &err));
        ASSERT_NE(clientBuffers.back(), nullptr) << err.text;
        ASSERT_NE(acceptedBuffers.back(), nullptr) << err.text;
      }
    }
    TroxChannel *client = p->client, *accepted = p->accepted;
    TroxServer *server = p->server;
    p->client = p->accepted = nullptr;
    p->server = nullptr;
    delete p;  // closes nothing now
    std::vector<std::function<int32_t()>> moves = {
        [&] { TroxError e{}; return troxCloseChannel(client, &e); },
        [&] { TroxError e{}; return troxCloseChannel(accepted, &e); },
        [&] { TroxError e{}; return troxCloseServer(server, &e); },
        [&] { TroxError e{}; return troxCloseChannel(client, &e); },
    };
    // The buffer lists of one channel have a lock in mode 1 only: in the
    // other modes one thread releases a channel's buffers.
    for (const auto *buffers : {&clientBuffers, &acceptedBuffers}) {
      if (mode == 1) {
        for (TroxBuffer *b : *buffers) moves.push_back([b] { TroxError e{}; return troxReleaseBuffer(b, &e); });
      } else {
        moves.push_back([buffers] {
          int32_t rc = 0;
          for (TroxBuffer *b : *buffers) {
            TroxError e{};
            const int32_t r = troxReleaseBuffer(b, &e);
            if (r != 0) rc = r;
          }
          return rc;
        });
      }
    }
    if (uninitialise) moves.push_back([] { return troxUninitialize(); });
    std::shuffle(moves.begin(), moves.end(), rnd);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::future<int32_t>> results;
    for (auto &move : moves)
      results.push_back(std::async(std::launch::async, [&, move] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        return move();
      }));
    while (ready.load() < static_cast<int>(moves.size())) {
    }
    go.store(true);
    for (auto &r : results) {
      if (r.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "a call never returned";
        std::fflush(nullptr);
        _exit(1);
      }
      const int32_t rc = r.get();
      EXPECT_TRUE(rc == 0 || rc == TROX_RET_FAILURE || rc == TROX_RET_INIT_NOT_INITIALIZED) << rc;
    }
    if (!uninitialise) {
      // Both channels are closed; their records wait on the free list.
      for (TroxChannel *c : {client, accepted}) {
        std::set<void *> seen;
        auto *head = reinterpret_cast<kyt_dlink *>(&c->freeBuffers);
        int n = 0;
        for (kyt_dlink *l = c->freeBuffers.next; l != head && n < 1000; l = l->next, ++n)
          EXPECT_TRUE(seen.insert(reinterpret_cast<char *>(l) - c->freeBuffers.linkOffset).second)
              << "a buffer record went back twice";
        for (TroxBuffer *b : c == client ? clientBuffers : acceptedBuffers) EXPECT_EQ(seen.count(b), 1u);
      }
    }
    while (troxUninitialize() == 0) {
    }
  }
}

// Seeded random schedules of Trox calls on one blocking channel, in every
// locking mode, plain or compressed: a writer thread (numbered messages), a
// reader thread, and a thread that flushes, takes and gives back buffers and
// asks for information, and then ends the run at a random moment by closing
// the channel, by the peer vanishing, or by the last uninitialise. The peer
// echoes, or stays silent. The judge, from the promise: the echoes read are
// the messages written, each once and in order (a prefix of them when the
// run was ended); every thread returns within the limit once the run ended;
// nothing is used after it is freed (ASan). More seeds: TROX_SCHEDULE_SEEDS.
TEST(TroxRandomSchedules, CallsFromSeveralThreadsEndedAtAnyMoment) {
  std::vector<uint32_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  if (const char *more = getenv("TROX_SCHEDULE_SEEDS"))
    for (uint32_t s = 100, n = static_cast<uint32_t>(atoi(more)); s < 100 + n; ++s) seeds.push_back(s);
  for (uint32_t seed : seeds) {
    std::mt19937 rnd(seed);
    const uint8_t mode = static_cast<uint8_t>(seed % 3);
    const bool compressed = rnd() % 2;
    const bool silentPeer = rnd() % 4 == 0;
    const int ending = static_cast<int>(rnd() % 3);  // 0 close, 1 peer vanishes, 2 uninitialise
    const int endAfterMs = static_cast<int>(rnd() % 40);
    SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + std::to_string(mode) + (compressed ? " compressed" : "") +
                 (silentPeer ? " silent peer" : "") + " ending " + std::to_string(ending));
    TroxError err{};
    BlockingPair *p;
    {
      Untracked quiet(ending == 2);  // open channels are not closed by the last uninitialise
      ASSERT_EQ(troxInitializeGuarded(mode, &err), 0) << err.text;
      p = new BlockingPair(compressed, ending == 2, 4096);
    }
    ASSERT_TRUE(p->active()) << p->cerr.text << p->serr.text;
    TroxChannel *client = p->client, *accepted = p->accepted;
    std::atomic<bool> ended{false};
    // A buffer read stays valid until the channel's close: it is copied
    // under this lock, and not at all once a close or uninitialise began.
    std::mutex copying;
    bool closing = false;
    auto copyOf = [&](const TroxBuffer *b, Bytes *out) {
      std::lock_guard<std::mutex> hold(copying);
      if (closing) return false;
      out->assign(b->data, b->data + b->length);
      return true;
    };
    // A buffer taken goes back with its channel's close: it is filled under
    // the same lock, and the write that follows is refused once it is gone.
    auto writeGuarded = [&](TroxChannel *c, const Bytes &m) -> int32_t {
      TroxError e{};
      TroxBuffer *b = troxGetBuffer(c, static_cast<uint32_t>(m.size()), 0, &e);
      if (!b) return TROX_RET_FAILURE;
      {
        std::lock_guard<std::mutex> hold(copying);
        if (closing) return TROX_RET_FAILURE;
        memcpy(b->data, m.data(), m.size());
        b->length = static_cast<uint32_t>(m.size());
      }
      int32_t w = 0, u = 0;
      int32_t rc = troxWrite(c, b, 0, 2, &w, &u, &e);
      for (int k = 0; rc > 0 && k < 1000; ++k) rc = troxFlush(c, &e);
      return rc;
    };
    auto numbered = [](uint32_t i) {
      Bytes m(8 + i % 300, static_cast<uint8_t>(i));
      memcpy(m.data(), &i, sizeof i);
      return m;
    };
    auto peer = std::async(std::launch::async, [&] {
      TroxError e{};
      if (silentPeer) {
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        for (;;) {
          int32_t rr = TROX_RET_FAILURE;
          TroxBuffer *b = troxRead(accepted, &rr, &e);
          if (!b) {
            if (rr == TROX_RET_FAILURE || rr == TROX_RET_INIT_NOT_INITIALIZED) break;
            continue;
          }
          Bytes m;
          if (!copyOf(b, &m) || writeGuarded(accepted, m) != 0) break;
        }
      }
    });
    auto writer = std::async(std::launch::async, [&] {
      uint32_t i = 0;
      while (!ended && writeGuarded(client, numbered(i)) == 0) ++i;
      return i;
    });
    auto reader = std::async(std::launch::async, [&] {
      std::vector<Bytes> got;
      TroxError e{};
      for (;;) {
        int32_t rr = TROX_RET_FAILURE;
        TroxBuffer *b = troxRead(client, &rr, &e);
        if (b) {
          Bytes m;
          if (!copyOf(b, &m)) break;
          got.push_back(std::move(m));
        } else if (rr == TROX_RET_FAILURE || rr == TROX_RET_INIT_NOT_INITIALIZED) {
          break;
        }
      }
      return got;
    });
    // The third thread: other calls, then the end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(endAfterMs);
    while (std::chrono::steady_clock::now() < until) {
      TroxError e{};
      switch (rnd() % 4) {
        case 0: troxFlush(client, &e); break;
        case 1:
          if (TroxBuffer *b = troxGetBuffer(client, 1 + rnd() % 9000, 0, &e)) troxReleaseBuffer(b, &e);
          break;
        case 2: {
          TroxChannelInfo info;
          troxGetChannelInfo(client, &info, &e);
          break;
        }
        default: troxBufferUsage(client, &e); break;
      }
    }
    ended = true;
    {
      std::lock_guard<std::mutex> hold(copying);
      closing = true;
    }
    if (ending == 0) {
      EXPECT_EQ(troxCloseChannel(client, &err), 0) << err.text;
    } else if (ending == 1) {
      EXPECT_EQ(troxCloseChannel(accepted, &err), 0) << err.text;
      // The peer is gone: our writer and reader learn it; the channel closes.
      EXPECT_EQ(reader.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(writer.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(troxCloseChannel(client, &err), 0) << err.text;
    } else {
      EXPECT_EQ(troxUninitialize(), 0);
    }
    for (std::future_status s : {writer.wait_for(kLimit), reader.wait_for(kLimit), peer.wait_for(kLimit)})
      if (s != std::future_status::ready) {
        ADD_FAILURE() << "a call did not return after the end";
        std::fflush(nullptr);
        _exit(1);
      }
    const uint32_t written = writer.get();
    const std::vector<Bytes> got = reader.get();
    peer.get();
    EXPECT_LE(got.size(), static_cast<size_t>(written) + 1);  // the write cut by the end may have gone out
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], numbered(static_cast<uint32_t>(i))) << i;
    if (silentPeer) EXPECT_TRUE(got.empty());
    p->client = nullptr;
    if (ending != 0) p->accepted = nullptr;
    if (ending == 2) p->server = nullptr;
    delete p;
    while (troxUninitialize() == 0) {
    }
  }
}

namespace {

// Two writers on one blocking channel whose peer reads nothing (the first
// waits in the kernel, the second behind it for the output side) and a
// reader waiting on the quiet peer, ended by a close of the channel or by
// the last uninitialise, in every locking mode, plain and compressed: the
// ending call and all three threads return.
TEST(TroxClose, BlockedWritersAndAReaderEndedByCloseOrUninitialise) {
  for (bool byUninit : {false, true}) {
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
      for (bool compressed : {false, true}) {
        SCOPED_TRACE(std::string(byUninit ? "uninitialise" : "close") + " mode " + std::to_string(mode) +
                     (compressed ? " compressed" : " plain"));
        std::unique_ptr<Library> lib;
        {
          Untracked quiet(byUninit);
          lib.reset(new Library(mode, true));
        }
        ASSERT_EQ(lib->rc, 0);
        BlockingPair p(compressed, byUninit, 4096);
        ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
        int small = 4096;
        setsockopt(p.client->socketId, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const int socket = p.client->socketId, peerSocket = p.accepted->socketId;
        std::promise<pid_t> firstId, secondId;
        // A buffer taken goes back with the close: it is filled under this
        // lock, and not at all once the end began.
        std::mutex filling;
        bool ended = false;
        auto writer = [&](std::promise<pid_t> *id, uint8_t seed) {
          return std::async(std::launch::async, [&p, &filling, &ended, id, seed, byUninit] {
            Untracked quiet(byUninit);
            id->set_value(threadId());
            TroxError err{};
            for (int i = 0; i < 1000000; ++i) {
              std::mt19937 bits(seed * 1000003u + static_cast<uint32_t>(i));
              TroxBuffer *b = troxGetBuffer(p.client, 6000, 0, &err);
              if (!b) return TROX_RET_FAILURE;
              {
                std::lock_guard<std::mutex> hold(filling);
                if (ended) return TROX_RET_FAILURE;
                for (uint32_t k = 0; k < 6000; ++k) b->data[k] = static_cast<char>(bits());
                b->length = 6000;
              }
              int32_t w = 0, u = 0;
              int32_t rc = troxWrite(p.client, b, 0, 2, &w, &u, &err);
              for (int k = 0; rc > 0 && k < 1000; ++k) rc = troxFlush(p.client, &err);
              if (rc != 0) return rc;
            }
            return 0;
          });
        };
        auto first = writer(&firstId, 1);
        ASSERT_TRUE(asleep(firstId.get_future().get()));
        auto second = writer(&secondId, 2);
        ASSERT_TRUE(asleep(secondId.get_future().get()));
        BlockedRead read(p.client);
        ASSERT_TRUE(read.asleepInside());
        {
          std::lock_guard<std::mutex> hold(filling);
          ended = true;
        }
        auto ending = std::async(std::launch::async, [&] {
          TroxError err{};
          return byUninit ? troxUninitialize() : troxCloseChannel(p.client, &err);
        });
        bool all = ending.wait_for(kLimit) == std::future_status::ready;
        all = first.wait_for(kLimit) == std::future_status::ready && all;
        all = second.wait_for(kLimit) == std::future_status::ready && all;
        all = read.result.wait_for(kLimit) == std::future_status::ready && all;
        if (!all) {
          shutdown(socket, SHUT_RDWR);
          shutdown(peerSocket, SHUT_RDWR);
        }
        ASSERT_TRUE(all) << "a call did not return";
        EXPECT_EQ(ending.get(), 0);
        EXPECT_NE(first.get(), 0);
        EXPECT_NE(second.get(), 0);
        EXPECT_LT(read.result.get(), 0);
        p.client = nullptr;
        if (byUninit) p.accepted = nullptr, p.server = nullptr;
      }
    }
  }
}

}  // namespace

namespace {

// Two threads taking and giving back buffers of one channel at once, a
// third asking for its buffer usage, in every locking mode: no corrupt list
// (ASan), every buffer taken goes back, the channel's usage is back to
// where it started.
TEST(TroxBuffers, TwoThreadsTakeAndReleaseBuffersOfOneChannel) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(mode));
    Library lib(mode, true);
    ASSERT_EQ(lib.rc, 0);
    BlockingPair p(false);
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    TroxError e0{};
    for (uint32_t size : {100u, 3099u}) {  // the pool's spare blocks made first
      TroxBuffer *warm = troxGetBuffer(p.client, size, 0, &e0);
      ASSERT_NE(warm, nullptr) << e0.text;
      ASSERT_EQ(troxReleaseBuffer(warm, &e0), 0);
    }
    const int32_t before = troxBufferUsage(p.client, &e0);
    std::atomic<bool> stop{false};
    auto taker = [&] {
      return std::async(std::launch::async, [&] {
        int failures = 0;
        for (int i = 0; i < 20000; ++i) {
          TroxError err{};
          TroxBuffer *b = troxGetBuffer(p.client, 100 + static_cast<uint32_t>(i % 3000), 0, &err);
          if (!b) {
            ++failures;
            continue;
          }
          if (troxReleaseBuffer(b, &err) != 0) ++failures;
        }
        return failures;
      });
    };
    auto a = taker(), b = taker();
    auto info = std::async(std::launch::async, [&] {
      while (!stop) {
        TroxError err{};
        troxBufferUsage(p.client, &err);
      }
    });
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    stop = true;
    info.get();
    TroxError e1{};
    EXPECT_EQ(troxBufferUsage(p.client, &e1), before);
  }
}

}  // namespace

namespace {

// A session-layer output dump hook that writes once on the channel it
// reports (from the writing thread, under the session's lock): the outer
// write returns, and the peer reads both messages whole (in either order).
TroxChannel *lanxHookTarget = nullptr;
int32_t lanxHookResult = 99;
void writingLanxHook(const char *, int32_t, int32_t) {
  TroxChannel *c = lanxHookTarget;
  if (!c) return;
  lanxHookTarget = nullptr;
  TroxError err{};
  lanxHookResult = writeOne(c, pattern(50, 9), &err);
}

TEST(TroxDumpHooks, SessionOutputHookWritingOnItsOwnChannel) {
  for (int k = 0; k < 6; ++k) {
    const uint8_t mode = static_cast<uint8_t>(k % 3);
    const bool blockingChannels = k >= 3;
    SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + (blockingChannels ? " blocking" : ""));
    Library lib(mode, true);
    ASSERT_EQ(lib.rc, 0);
    TroxError err{};
    ASSERT_EQ(troxSetDebugFunctions(nullptr, writingLanxHook, nullptr, nullptr, &err), 0) << err.text;
    std::unique_ptr<Pair> pp(blockingChannels ? new BlockingPair(false) : new Pair);
    Pair &p = *pp;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    int32_t flags = 0x2;
    ASSERT_EQ(troxIoctl(p.client, 6, &flags, &err), 0) << err.text;
    lanxHookResult = 99;
    lanxHookTarget = p.client;
    auto call = std::async(std::launch::async, [&] {
      TroxError e{};
      return writeOne(p.client, pattern(40, 3), &e);
    });
    if (call.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the write whose hook wrote on its channel never returned";
      std::fflush(nullptr);
      _exit(1);
    }
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(lanxHookResult, 0);
    std::multiset<Bytes> got;
    for (int i = 0; i < 2; ++i) {
      Bytes m;
      ASSERT_GE(readOne(p.accepted, &m, &err), 0) << err.text;
      got.insert(m);
    }
    EXPECT_EQ(got, (std::multiset<Bytes>{pattern(40, 3), pattern(50, 9)}));
    troxSetDebugFunctions(nullptr, nullptr, nullptr, nullptr, &err);
  }
}

}  // namespace

namespace {

// Locking mode 1, the ordinary server-facing client with two writer threads
// and a reader thread on one blocking channel against an echoing peer, with
// small socket buffers (writes wait for room) and messages of one to several
// fragments: every echo comes back once, each writer's in its own order.
TEST(TroxReaderAndWriter, TwoWritersAndAReaderGetEveryEchoInOrder) {
  constexpr uint32_t kEach = 1500;
  auto message = [](uint32_t writer, uint32_t i) {
    std::mt19937 bits(writer * 7919u + i);
    Bytes m(i % 11 == 0 ? 9000 + bits() % 20000 : 8 + bits() % 600);
    for (uint8_t &b : m) b = static_cast<uint8_t>(bits());
    memcpy(m.data(), &writer, 4);
    memcpy(m.data() + 4, &i, 4);
    return m;
  };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Library lib(1, true);
    ASSERT_EQ(lib.rc, 0);
    BlockingPair p(compressed, false, 4096);
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    int size = 4096;
    setsockopt(p.client->socketId, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::atomic<bool> stop{false};
    auto peer = std::async(std::launch::async, [&] {
      TroxError err{};
      for (uint32_t n = 0; n < 2 * kEach && !stop;) {
        Bytes m;
        if (readOne(p.accepted, &m, &err, 1000) < 0 && m.empty()) return std::string("peer read: ") + err.text;
        if (m.empty()) continue;
        if (writeOne(p.accepted, m, &err) != 0) return std::string("peer write: ") + err.text;
        ++n;
      }
      return std::string();
    });
    auto writer = [&](uint32_t w) {
      return std::async(std::launch::async, [&, w] {
        TroxError err{};
        for (uint32_t i = 0; i < kEach; ++i)
          if (writeOne(p.client, message(w, i), &err) != 0) return i;
        return kEach;
      });
    };
    auto w0 = writer(0), w1 = writer(1);
    auto reader = std::async(std::launch::async, [&] {
      std::vector<Bytes> got;
      TroxError err{};
      while (got.size() < 2 * kEach && !stop) {
        int32_t rr = TROX_RET_FAILURE;
        TroxBuffer *b = troxRead(p.client, &rr, &err);
        if (b) got.emplace_back(b->data, b->data + b->length);
        else if (rr == TROX_RET_FAILURE) break;
      }
      return got;
    });
    const bool done = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!done) {
      stop = true;
      shutdown(p.client->socketId, SHUT_RDWR);
      shutdown(p.accepted->socketId, SHUT_RDWR);
    }
    std::vector<Bytes> got = reader.get();
    EXPECT_TRUE(done) << "stalled after " << got.size() << " echoes";
    EXPECT_EQ(w0.get(), kEach);
    EXPECT_EQ(w1.get(), kEach);
    stop = true;
    EXPECT_EQ(peer.get(), "");
    uint32_t next[2] = {0, 0};
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_GE(got[k].size(), 8u) << k;
      uint32_t w, i;
      memcpy(&w, got[k].data(), 4);
      memcpy(&i, got[k].data() + 4, 4);
      ASSERT_LT(w, 2u) << k;
      ASSERT_EQ(i, next[w]) << "writer " << w << " at echo " << k;
      ASSERT_EQ(got[k], message(w, i)) << k;
      ++next[w];
    }
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
  }
}

}  // namespace

namespace {

// A close of the channel, or the last uninitialise, from inside a dump hook
// of a read or write of that channel, in locking mode 2 and on blocking
// channels in every mode: refused, the call returns, the channel closes
// afterwards.
TEST(TroxClose, CloseFromADumpHookInEveryModeAndOnBlockingChannels) {
  for (int k = 0; k < 24; ++k) {
    const uint8_t mode = static_cast<uint8_t>(k % 3);
    const bool input = (k / 3) & 1;
    const bool uninit = (k / 6) & 1;
    const bool blockingChannels = k >= 12;
    if (!blockingChannels && mode != 2) continue;  // the plain cases of modes 0 and 1 run above
    SCOPED_TRACE(std::string("mode ") + std::to_string(mode) + (input ? " input" : " output") +
                 (uninit ? " uninitialise" : " close") + (blockingChannels ? " blocking" : ""));
    hookUninitialises = uninit;
    Library lib(mode, true);
    ASSERT_EQ(lib.rc, 0);
    TroxError err{};
    ASSERT_EQ(troxSetDebugFunctions(nullptr, nullptr, input ? closingHook : nullptr, input ? nullptr : closingHook,
                                    &err),
              0)
        << err.text;
    std::unique_ptr<Pair> pp(blockingChannels ? new BlockingPair(false) : new Pair);
    Pair &p = *pp;
    ASSERT_TRUE(p.active()) << p.cerr.text << p.serr.text;
    int32_t flags = input ? 0x10 : 0x20;
    ASSERT_EQ(troxIoctl(p.client, 6, &flags, &err), 0) << err.text;
    if (input) ASSERT_EQ(writeOne(p.accepted, pattern(30), &err), 0) << err.text;
    hookResult = 99;
    hookTarget = p.client;
    auto call = std::async(std::launch::async, [&] {
      TroxError e{};
      return input ? readOne(p.client, nullptr, &e) : writeOne(p.client, pattern(40), &e);
    });
    if (call.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the call whose hook closed its channel never returned";
      std::fflush(nullptr);
      _exit(1);
    }
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(hookResult, TROX_RET_FAILURE);
    if (!input) {
      Bytes got;
      ASSERT_EQ(readOne(p.accepted, &got, &err), 0) << err.text;
      EXPECT_EQ(got, pattern(40));
    }
    EXPECT_EQ(troxCloseChannel(p.client, &err), 0) << err.text;
    p.client = nullptr;
    troxSetDebugFunctions(nullptr, nullptr, nullptr, nullptr, &err);
  }
}

}  // namespace
