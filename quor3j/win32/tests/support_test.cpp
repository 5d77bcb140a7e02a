// Under wine: the support library's Windows form, locks as critical
// sections, the condition as an event, threads of the C run time and the
// self-pipe as a loopback socket pair.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ConditionVariable.h"
#include "support/Mutex.h"
#include "support/Pipe.h"
#include "support/Thread.h"
#include "util/Logger.h"
#include "win32/WinPort.h"
#include "win32/tests/loopback_strangers.h"

using quor3jni::util::Logger;
using quor3jni::util::LoggerImpl;
using ulv::support::ConditionVariable;
using ulv::support::Mutex;
using ulv::support::NonReentrantMutex;
using ulv::support::Pipe;
using ulv::support::Thread;

namespace {

using Clock = std::chrono::steady_clock;

// Drops the fraction of a millisecond, so a wait of just under 30 ms reads as 29; the lower limits
// in the tests stand a little below the waits they time.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether another thread can take the mutex right now (it lets go at once).
bool otherThreadGets(Mutex& mutex) {
  bool got = false;
  // The question needs a second thread: Mutex lets its owner lock it again, so tryLock on the
  // calling thread would succeed even while held. The join comes before got is read, so the two
  // threads never touch it at once.
  std::thread other([&] {
    got = mutex.tryLock();
    if (got) mutex.unlock();
  });
  other.join();
  return got;
}

TEST(WinMutexTest, NestedLocksNeedAsManyUnlocks) {
  Mutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.tryLock());
  mutex.lock();
  // Three holds are open here: lock, the successful tryLock and lock again. The other thread must
  // be refused at 3, 2 and 1 holds, and gets the mutex only after the third unlock.
  for (int held = 3; held > 0; --held) {
    EXPECT_FALSE(otherThreadGets(mutex)) << held << " locks held";
    mutex.unlock();
  }
  EXPECT_TRUE(otherThreadGets(mutex));
}

TEST(WinMutexTest, PlainMutexKeepsOtherThreadsOut) {
  NonReentrantMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        mutex.lock();
        // If two threads were ever inside together, the second increment would give 2 and most
        // would keep it. The count goes down before the unlock, or the next holder could read 2
        // although the mutex had worked.
        int now = ++inside;
        if (now > most) most = now;
        --inside;
        mutex.unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, most.load());
}

TEST(WinConditionTest, TimedWaitsEndAtTheirLimit) {
  ConditionVariable condition;
  // The lock is taken once and kept around all four waits, and each wait must hand it back held
  // for the unlock at the end to match.
  condition.lock();
  // No 20-millisecond stand-in for a zero wait on Windows.
  auto start = Clock::now();
  EXPECT_FALSE(condition.wait(0, 0));
  EXPECT_LT(msSince(start), 10000);  // not for ever
  start = Clock::now();
  EXPECT_FALSE(condition.wait(0, 30));
  EXPECT_GE(msSince(start), 25);
  // An absolute time already past, and one 30 ms ahead on the time of day.
  start = Clock::now();
  // The first argument is in seconds since 1970, so 1000 lies far in the past and the wait has to
  // end with false, as a timeout does.
  EXPECT_FALSE(condition.waitAbs(1000, 0));
  EXPECT_LT(msSince(start), 10000);  // not for ever
  const long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  start = Clock::now();
  // The limit is 60 ms ahead, and the milliseconds are not carried into the seconds: at 980 ms
  // past the second the call gets 1040. Only 30 ms are demanded, which leaves room for coarse
  // clock steps and for the time spent before the wait begins.
  EXPECT_FALSE(
      condition.waitAbs(static_cast<long>(nowMs / 1000), static_cast<long>(nowMs % 1000) + 60));
  EXPECT_GE(msSince(start), 30);
  condition.unlock();
}

TEST(WinConditionTest, SignalEndsAWait) {
  ConditionVariable condition;
  bool ready = false;
  // Held before the signaller starts, so the signaller cannot set ready and signal until the wait
  // below lets the lock go. The signal therefore cannot come too early and be lost.
  condition.lock();
  std::thread signaller([&] {
    condition.lock();
    ready = true;
    condition.signal();
    condition.unlock();
  });
  // The loop looks at ready again after each wake, so a wake without the signal only waits again;
  // a wait that runs out gives false and ends the loop.
  bool woken = true;
  while (!ready && woken) woken = condition.wait(10, 0);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(ready);
  // Let go before the join: after a timeout the signaller may still be waiting for this lock, and
  // the join would then never return.
  condition.unlock();
  signaller.join();
}

// A thread body that either idles until shutdown is requested or leaves through Exit. Its fields
// are atomic because the test reads and sets them from its own thread.
class Body : public Thread {
 public:
  Body() : Thread("body") {}
  std::atomic<unsigned> seenId{0};
  std::atomic<bool> exitEarly{false};
  std::atomic<bool> afterExit{false};

 protected:
  void runThread() override {
    // Stored before setInitialized, so a test that has waited for the initialized state finds the
    // id already there.
    seenId = currentThreadId();
    setInitialized();
    if (exitEarly) {
      Exit();
      afterExit = true;
    }
    while (!isShutdownRequested()) Sleep(1);
  }
};

TEST(WinThreadTest, StartHandshakeShutdownAndJoin) {
  Body body;
  ASSERT_TRUE(body.start());
  EXPECT_NE(0u, body.threadId());
  EXPECT_TRUE(body.waitOnInitialized(-1));
  EXPECT_EQ(body.threadId(), body.seenId.load());
  EXPECT_NE(Thread::currentThreadId(), body.threadId());
  // The body polls for this request and has no other way out here, so a join without it would not
  // return.
  body.notifyShutdownRequest();
  EXPECT_TRUE(body.join());
  EXPECT_FALSE(body.join()) << "nothing left to join";
}

TEST(WinThreadTest, ExitEndsTheThread) {
  Body body;
  // Set before start, since the body reads the flag once and would otherwise idle until a shutdown
  // request.
  body.exitEarly = true;
  ASSERT_TRUE(body.start());
  EXPECT_TRUE(body.join());
  EXPECT_FALSE(body.afterExit.load());
}

TEST(WinThreadTest, WaitOnInitializedGivesUpAtItsLimit) {
  // Its body never calls setInitialized, so the wait below can end only by its limit.
  class Silent : public Thread {
   public:
    Silent() : Thread("silent") {}
    std::atomic<bool> stop{false};

   protected:
    void runThread() override {
      while (!stop) Sleep(1);
    }
  } silent;
  ASSERT_TRUE(silent.start());
  auto start = Clock::now();
  EXPECT_FALSE(silent.waitOnInitialized(40));
  EXPECT_GE(msSince(start), 35);
  EXPECT_FALSE(silent.isInitialized());
  // The body loops on this flag, so it is set before the join; the join in turn keeps the thread
  // from outliving the local object it runs on.
  silent.stop = true;
  silent.join();
}

TEST(WinThreadTest, SleepWaitsItsMilliseconds) {
  auto start = Clock::now();
  Thread::Sleep(20);
  EXPECT_GE(msSince(start), 15);
}

// The report's message box answers Ignore and keeps what it showed.
class ReportedThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedBox_ = q3win::showMessageBox;
    savedDebugger_ = q3win::isDebuggerAttached;
    // The text and the count are function statics that outlive each test, so both are reset here.
    shown().clear();
    boxes() = 0;
    // The hook is a plain function pointer and its lambda can capture nothing; it reaches the text
    // and the count through static members. It runs on the reporting thread, and the tests read
    // the results after joining that thread.
    q3win::showMessageBox = [](const char* text, const char*, q3win::Buttons) {
      shown() = text;
      ++boxes();
      return q3win::Answer::Ignore;
    };
    q3win::isDebuggerAttached = [] { return false; };
  }
  void TearDown() override {
    q3win::showMessageBox = savedBox_;
    q3win::isDebuggerAttached = savedDebugger_;
    // The report file is read-only: clear that before deleting it.
    size_t at = shown().find("File saved at: ");
    if (at != std::string::npos) {
      // 15 is the length of "File saved at: ". The path then ends at the next line feed, or at the
      // end of the text if there is none.
      std::string path = shown().substr(at + 15);
      path = path.substr(0, path.find('\n'));
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(path.c_str());
    }
  }
  static std::string& shown() {
    static std::string text;
    return text;
  }
  static int& boxes() {
    static int count = 0;
    return count;
  }

 private:
  q3win::Answer (*savedBox_)(const char*, const char*, q3win::Buttons) = nullptr;
  bool (*savedDebugger_)() = nullptr;
};

// The pointer itself is volatile, so it is loaded at run time and the compiler cannot take it for
// null and drop the faulting read.
int* volatile nowhere = nullptr;

class FaultingBody : public Thread {
 public:
  explicit FaultingBody(bool throwInstead) : Thread("faulting"), throwInstead_(throwInstead) {}
  std::atomic<bool> stopHookRan{false};
  std::atomic<bool> bodyFinished{false};

 protected:
  void runThread() override {
    // An int is thrown, so a handler for std::exception alone would not catch it.
    if (throwInstead_) throw 42;
    volatile int value = *nowhere;
    bodyFinished = value != 0 || true;
  }
  void privateThreadStop() override {
    // Records that the hook ran, then passes on to the base class so that an ordinary stop still
    // does its work.
    stopHookRan = true;
    Thread::privateThreadStop();
  }

 private:
  bool throwInstead_;
};

TEST_F(ReportedThreadTest, FaultInABodyIsReportedAndEndsOnlyThatThread) {
  FaultingBody body(false);
  ASSERT_TRUE(body.start());
  EXPECT_TRUE(body.join());
  EXPECT_FALSE(body.bodyFinished.load());
  EXPECT_FALSE(body.stopHookRan.load()) << "the thread ends at once";
  EXPECT_EQ(1, boxes());
  EXPECT_NE(std::string::npos, shown().find("Exception \"Access Violation\" (0xC0000005)"))
      << shown();
  EXPECT_NE(std::string::npos, shown().find("File: quor3j/support/Thread.cpp")) << shown();
}

TEST_F(ReportedThreadTest, ExceptionEscapingABodyIsReported) {
  FaultingBody body(true);
  ASSERT_TRUE(body.start());
  EXPECT_TRUE(body.join());
  EXPECT_EQ(1, boxes());
  EXPECT_NE(std::string::npos, shown().find("Unhandled exception caught")) << shown();
}

class RecordingSink : public LoggerImpl {
 public:
  void log(const std::string& component, Logger::severity level,
           const std::string& message) override {
    // Joins the three parts with bars and writes the severity as a number, giving lines such as
    // "quor3jni|2|message".
    lines.push_back(component + "|" + std::to_string(level) + "|" + message);
  }
  std::vector<std::string> lines;
};

class WinPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::_loggerImpl = &sink; }
  // The logger holds a bare pointer to this fixture's sink, so it is cleared before the sink is
  // destroyed.
  void TearDown() override { Logger::_loggerImpl = nullptr; }
  RecordingSink sink;
};

TEST_F(WinPipeTest, CarriesBytesAndNeverBlocks) {
  Pipe pipe;
  EXPECT_EQ(-1, pipe.fd(0));
  ASSERT_TRUE(pipe.create());
  ASSERT_NE(-1, pipe.fd(0));
  ASSERT_NE(-1, pipe.fd(1));
  char buffer[16];
  EXPECT_EQ(-1, pipe.read(buffer, sizeof buffer)) << "an empty pipe does not block";
  EXPECT_EQ(3, pipe.write("abc", 3));
  // A read asking for more than is there gives what came, not the size
  // asked for and not -1 once its later receives find nothing.
  int got = -1;
  // Bytes sent over loopback may take a moment to arrive, so -1 is retried up to 200 times with a
  // 1 ms sleep between tries.
  for (int i = 0; i < 200 && got == -1; ++i) {
    got = pipe.read(buffer, sizeof buffer);
    if (got == -1) Thread::Sleep(1);
  }
  ASSERT_EQ(3, got);
  EXPECT_EQ("abc", std::string(buffer, 3));
  // The ends are ordinary sockets: the read end can answer the write end.
  ASSERT_EQ(2, send(static_cast<SOCKET>(pipe.fd(0)), "ok", 2, 0));
  char back[2] = {};
  u_long blocking = 0;
  // A zero argument puts the write end into blocking mode, so the receive below waits for both
  // bytes instead of failing when they are not there yet.
  ioctlsocket(static_cast<SOCKET>(pipe.fd(1)), FIONBIO, &blocking);
  EXPECT_EQ(2, recv(static_cast<SOCKET>(pipe.fd(1)), back, 2, MSG_WAITALL));
  EXPECT_EQ("ok", std::string(back, 2));
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(WinPipeTest, FullPipeGivesMinusOneWithoutALogLine) {
  Pipe pipe;
  ASSERT_TRUE(pipe.create());
  std::vector<char> page(4096, 'p');
  int result = 0;
  long long written = 0;
  // Nobody reads, so the socket buffers fill until a write gives -1. The bound of 100000 writes,
  // about 410 MB, only keeps the loop finite.
  for (int i = 0; i < 100000 && (result = pipe.write(page.data(), 4096)) > 0; ++i)
    written += result;
  EXPECT_EQ(-1, result);
  EXPECT_GT(written, 0);
  for (const std::string& line : sink.lines)
    EXPECT_EQ(std::string::npos, line.find("retval = -1")) << line;
}

TEST_F(WinPipeTest, ClosedWriteEndReadsAsEndAndCloseForgetsBoth) {
  Pipe pipe;
  ASSERT_TRUE(pipe.create());
  pipe.closeFD(1);
  EXPECT_EQ(-1, pipe.fd(1));
  char buffer[4];
  int result = -1;
  // A read gives -1 while the close has not yet arrived and 0 once the stream has ended, so the
  // loop waits for the 0.
  for (int i = 0; i < 200 && result != 0; ++i) {
    result = pipe.read(buffer, sizeof buffer);
    if (result != 0) Thread::Sleep(1);
  }
  EXPECT_EQ(0, result);
  pipe.close();
  EXPECT_EQ(-1, pipe.fd(0));
  pipe.close();  // a second close does nothing
}

// A send that fails for another reason than a full pipe is logged.
TEST_F(WinPipeTest, FailedSendIsLoggedWithItsError) {
  Pipe pipe;
  ASSERT_TRUE(pipe.create());
  SOCKET writeEnd = static_cast<SOCKET>(pipe.fd(1));
  // Shutting down the sending side leaves the socket open but makes the next send fail with
  // WSAESHUTDOWN, an error that a full buffer does not give.
  shutdown(writeEnd, SD_SEND);
  EXPECT_EQ(-1, pipe.write("x", 1));
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_EQ("quor3jni|2|Pipe::write() failed : retval = -1, WSAGetLastError = " +
                std::to_string(WSAESHUTDOWN),
            sink.lines[0]);
}

// Pairs made while strangers keep connecting to their ports: each is made
// well within the accept wait, and its read end is the write end's own
// connection.
TEST(WinSocketPairTest, StrangersConnectingToItsPortsNeitherStallNorJoinThePair) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  LoopbackStrangers strangers;
  q3win::pairListening = [](int port) { LoopbackStrangers::current->arrive(port); };
  int port = 9000;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int readEnd = -1, writeEnd = -1;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(ULV_createSocketPair(&readEnd, &writeEnd, &port, 8500, 10000));
    strangers.leave();
    EXPECT_LT(msSince(start), 5000);  // half its limit
    SOCKET reader = static_cast<SOCKET>(readEnd), writer = static_cast<SOCKET>(writeEnd);
    sockaddr_in peer{}, own{};
    int peerLength = sizeof peer, ownLength = sizeof own;
    ASSERT_EQ(getpeername(reader, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
    ASSERT_EQ(getsockname(writer, reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
    // The reader's peer must be the writer's own address and port; a stranger's connection would
    // show another port. Both values are in network byte order, so they compare without
    // conversion.
    EXPECT_EQ(peer.sin_port, own.sin_port);
    EXPECT_EQ(peer.sin_addr.s_addr, own.sin_addr.s_addr);
    EXPECT_EQ(send(writer, "k", 1, 0), 1);
    char got = 0;
    EXPECT_EQ(recv(reader, &got, 1, 0), 1);  // both ends block, as before
    EXPECT_EQ(got, 'k');
    closesocket(reader);
    closesocket(writer);
    // The call takes the port by address and may change it, so the next round starts one past the
    // port left here.
    ++port;
  }
  // Unhooked before strangers goes out of scope, because the hook reaches that object through the
  // static current.
  q3win::pairListening = nullptr;
  WSACleanup();
}

}  // namespace
