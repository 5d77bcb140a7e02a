// The socket entry of the transport table on a real loopback TCP pair.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Lanx/Impl/lanxUtil.h"
#include "transport_utils/tests/tcp_test_util.h"

namespace {

using trox_test::TcpPair;

// Runs the plain-socket setup, read, write and gather-write entries over a connected loopback
// pair, with the tests sending on one end and reading or draining on the other. SetUp checks the
// pair and plants a marker in the error text, so a test can tell a call that cleared the text from
// one that left it alone. The results pinned here are a byte count, 0 when nothing could move
// without waiting, -1 for a failure or an expired wait, and -2 for a peer that closed. The wait
// limit is not tied to a socket, so it outlives a test unless it is put back.
class SockTransport : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pair.a, 0);
    ASSERT_GE(pair.b, 0);
    std::strcpy(err.text, "stale text");
  }
  // Runs even after a failed assertion, so the short limit of one test cannot leak into the next.
  void TearDown() override { lanxSetSocketWaitLimit(60000); }

  // The reading end sees bytes already sent by the writing end.
  void sendAndSettle(const std::string &bytes) {
    ASSERT_EQ(send(pair.a, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // send returns once the bytes are queued, so without this poll a following read with no flags
    // could still find the socket idle.
    ASSERT_TRUE(trox_test::waitFor(pair.b, POLLIN, trox_test::kDueMs));
  }

  // Fills the send path of pair.a until a non-blocking write would block;
  // small buffers make that quick but slow the drain down.
  void fillSendPath(bool smallBuffers) {
    if (smallBuffers) {
      int small = 4096;
      setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::vector<char> chunk(65536, 'f');
    // Ends only when send stops accepting bytes. Nobody reads meanwhile, so the socket must be
    // non-blocking or this would hang once the buffers are full.
    while (send(pair.a, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  }

  TcpPair pair;
  LanxError err{};
  char buf[64] = {0};
};

TEST_F(SockTransport, EntryOperationsAroundThePlainSocket) {
  int32_t ready = 0;
  EXPECT_EQ(lanxSockAcceptInit(nullptr, pair.b, &ready, &err), pair.b);
  EXPECT_EQ(ready, 1);
  ready = 0;
  EXPECT_EQ(lanxSockConnected(pair.a, &ready, nullptr, &err), pair.a);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(lanxSockInitStep(pair.a, &err), 1);
  EXPECT_EQ(lanxSockReconnect(pair.a, &err), 1);
  EXPECT_EQ(lanxSockClose(pair.a), 1);
  EXPECT_EQ(fcntl(pair.a, F_GETFD), -1);
  // The number is closed and the process may reuse it, so the pair must not keep it.
  pair.a = -1;
}

TEST_F(SockTransport, ReadWithoutFlagsTakesWhatIsThere) {
  EXPECT_EQ(lanxSockRead(pair.b, buf, 10, 0, &err), 0);  // idle
  EXPECT_EQ(errno, EAGAIN);
  sendAndSettle("abc");
  EXPECT_EQ(lanxSockRead(pair.b, buf, 10, 0, &err), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // A zero-length request gives 0 as well, so 0 never means that the peer closed; that is -2.
  EXPECT_EQ(lanxSockRead(pair.b, buf, 0, 0, &err), 0);
}

TEST_F(SockTransport, ReadOfAClosedPeerIsMinusTwoWithTheTextCleared) {
  sendAndSettle("ab");
  pair.closeA();
  // Bytes before the close are still returned.
  EXPECT_EQ(lanxSockRead(pair.b, buf, 10, 0, &err), 2);
  // A successful read leaves the error record alone; the marker goes only with the -2 below.
  EXPECT_STREQ(err.text, "stale text");
  EXPECT_EQ(lanxSockRead(pair.b, buf, 10, 0, &err), -2);
  EXPECT_STREQ(err.text, "");
}

TEST_F(SockTransport, ReadFailureIsMinusOne) {
  // Opening and closing a socket yields a descriptor number that is no longer valid, which makes
  // the read fail with EBADF.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  close(closed);
  EXPECT_EQ(lanxSockRead(closed, buf, 10, 0, &err), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_STREQ(err.text, "");
}

// CPU time of the calling thread.
double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Converts to milliseconds: 0 s and 25,000,000 ns give 25.0.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST_F(SockTransport, WaitFlagSleepsUntilTheFirstBytesCome) {
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    send(pair.a, "xy", 2, MSG_NOSIGNAL);
  });
  const double cpuBefore = threadCpuMs();
  const int32_t got = lanxSockRead(pair.b, buf, 10, LANX_IO_WAIT, &err);
  const double cpuUsed = threadCpuMs() - cpuBefore;
  writer.join();
  // TCP keeps no message boundaries, so a wait without the all flag may return after one byte or
  // both.
  EXPECT_GE(got, 1);
  EXPECT_LE(got, 2);
  // The writer sleeps 80 ms, so a spinning wait would burn about that much CPU on this thread; a
  // sleeping one stays far below 40.
  EXPECT_LT(cpuUsed, 40.0) << "the wait spun instead of sleeping";
}

TEST_F(SockTransport, WaitAndAllFlagsReadEveryByte) {
  std::thread writer([this] {
    for (const char *part : {"one", "two", "six"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      send(pair.a, part, 3, MSG_NOSIGNAL);
    }
  });
  // The parts come about 10 ms apart, so the call has to go on waiting after the first three bytes
  // to reach 3 + 3 + 3 = 9.
  EXPECT_EQ(lanxSockRead(pair.b, buf, 9, LANX_IO_WAIT | LANX_IO_ALL, &err), 9);
  writer.join();
  EXPECT_EQ(std::string(buf, 9), "onetwosix");
}

TEST_F(SockTransport, AllFlagAloneDoesNotWait) {
  sendAndSettle("ab");
  EXPECT_EQ(lanxSockRead(pair.b, buf, 9, LANX_IO_ALL, &err), 2);
}

TEST_F(SockTransport, WaitEndsAtTheLimit) {
  lanxSetSocketWaitLimit(30);
  EXPECT_EQ(lanxSockRead(pair.b, buf, 4, LANX_IO_WAIT, &err), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  sendAndSettle("ab");
  // Two of the four bytes do arrive, yet the expired wait is reported as -1 and not as a short
  // count of 2.
  EXPECT_EQ(lanxSockRead(pair.b, buf, 4, LANX_IO_WAIT | LANX_IO_ALL, &err), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(SockTransport, WriteWithoutFlagsStopsWhenTheSocketIsFull) {
  EXPECT_EQ(lanxSockWrite(pair.a, "hello", 5, 0, &err), 5);
  ASSERT_TRUE(trox_test::waitFor(pair.b, POLLIN, trox_test::kDueMs));
  ASSERT_EQ(recv(pair.b, buf, sizeof buf, 0), 5);
  fillSendPath(true);
  // A full socket is no failure: 0 tells the caller to try again later, for the gather form below
  // too.
  EXPECT_EQ(lanxSockWrite(pair.a, "more", 4, 0, &err), 0);
  LanxIoBuf parts[] = {{4, const_cast<char *>("more")}};
  EXPECT_EQ(lanxSockGatherWrite(pair.a, parts, 1, 4, 0, &err), 0);
}

TEST_F(SockTransport, WriteWithWaitAndAllFlagsSendsEverythingAsTheReaderDrains) {
  // Starting from a full send path forces the write to wait for the reader.
  fillSendPath(false);
  std::vector<char> data(200000, 'w');
  std::thread reader([this] {
    std::vector<char> sink(65536);
    for (;;) {
      if (!trox_test::waitFor(pair.b, POLLIN, 2000)) return;
      if (recv(pair.b, sink.data(), sink.size(), 0) <= 0) return;
    }
  });
  EXPECT_EQ(lanxSockWrite(pair.a, data.data(), static_cast<int32_t>(data.size()),
                          LANX_IO_WAIT | LANX_IO_ALL, &err),
            static_cast<int32_t>(data.size()));
  LanxIoBuf parts[] = {{3, const_cast<char *>("abc")}, {2, const_cast<char *>("de")}};
  EXPECT_EQ(lanxSockGatherWrite(pair.a, parts, 2, 5, LANX_IO_WAIT, &err), 5);
  // Closing the writing end lets the reader drain the rest and see the end of the stream, so the
  // join need not sit out its 2000 ms poll.
  pair.closeA();
  reader.join();
}

TEST_F(SockTransport, GatherWriteSendsTheEntriesInOrder) {
  // The empty entry with a null pointer must add nothing and not end the list: 3 + 0 + 4 = 7.
  LanxIoBuf parts[] = {
      {3, const_cast<char *>("abc")}, {0, nullptr}, {4, const_cast<char *>("defg")}};
  EXPECT_EQ(lanxSockGatherWrite(pair.a, parts, 3, 7, 0, &err), 7);
  ASSERT_TRUE(trox_test::waitFor(pair.b, POLLIN, trox_test::kDueMs));
  EXPECT_EQ(lanxSockRead(pair.b, buf, 7, LANX_IO_WAIT | LANX_IO_ALL, &err), 7);
  EXPECT_EQ(std::string(buf, 7), "abcdefg");
  // Nothing to send is not a closed peer.
  EXPECT_EQ(lanxSockGatherWrite(pair.a, parts + 1, 1, 0, 0, &err), 0);
  EXPECT_EQ(lanxSockGatherWrite(pair.a, nullptr, 0, 0, 0, &err), 0);
  // More entries than fit on the stack.
  std::vector<LanxIoBuf> many(100, LanxIoBuf{1, const_cast<char *>("z")});
  EXPECT_EQ(lanxSockGatherWrite(pair.a, many.data(), 100, 100, 0, &err), 100);
}

// Writes to a peer that has gone fail instead of raising SIGPIPE, which is
// left at its default here: a signal would end the test process.
TEST_F(SockTransport, WritesToAGonePeerFailWithoutASignal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  pair.closeB();
  LanxIoBuf parts[] = {{3, const_cast<char *>("abc")}, {3, const_cast<char *>("def")}};
  int32_t writeRc = 1, gatherRc = 1;
  // A write just after the peer closes may still succeed, because the reset comes back later. Each
  // form is therefore repeated until it fails, for at most 200 rounds; both results start at 1 to
  // enter the loop.
  for (int i = 0; i < 200 && (writeRc > 0 || gatherRc > 0); ++i) {
    if (writeRc > 0) writeRc = lanxSockWrite(pair.a, "abc", 3, LANX_IO_WAIT, &err);
    if (gatherRc > 0) gatherRc = lanxSockGatherWrite(pair.a, parts, 2, 6, LANX_IO_WAIT, &err);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(writeRc == -1 || writeRc == -2) << writeRc;
  EXPECT_TRUE(gatherRc == -1 || gatherRc == -2) << gatherRc;
  EXPECT_STREQ(err.text, "");
  struct sigaction now {};
  // A null new action only queries, so this must come before the old disposition is restored.
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the library changed no disposition
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
