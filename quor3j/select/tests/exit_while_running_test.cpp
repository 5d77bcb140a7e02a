// A process that exits while a thread of its own runs the notifier's loop
// (with a descriptor that is always ready, or with nothing but a timer)
// ends with status 0: the notifier is not deleted under the loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "mainloop/KYTTimerCmd.h"
#include "select/KYTEventNotifier.h"
#include "select/KYTIOClient.h"
#include "select/tests/exit_while_running.h"

EXIT_WHILE_RUNNING_PAUSE;

namespace {

using exit_while_running::exitWhileRunning;

// Reads nothing: its descriptor stays readable and the loop calls it on
// every pass.
struct Spinner : KYTIOClient {
  std::atomic<long> calls{0};
  void processIORead(int) override { ++calls; }
  void processIOWrite(int) override {}
  void processIOException(int) override {}
};

[[noreturn]] void exitWhileTheLoopReads() {
  int fds[2];
  if (::pipe(fds) != 0 || ::write(fds[1], "x", 1) != 1) std::exit(3);
  auto* client = new Spinner;
  KYTEventNotifierInit::notifier->addReadClient(*client, fds[0]);
  exitWhileRunning([] { KYTEventNotifierInit::notifier->enable(); }, [client] { return client->calls > 0; });
}

// A timer of 10 ms that queues itself again: the loop waits on the
// deadline alone.
struct Ticker : KYTTimerCmd {
  Ticker() {
    intervalSeconds = 0;
    intervalMilliSeconds = 10;
  }
  std::atomic<long> ticks{0};
  void processTimerEvent() override {
    ++ticks;
    activate();
  }
};

[[noreturn]] void exitWhileTheLoopTicks() {
  auto* ticker = new Ticker;
  ticker->activate();
  exitWhileRunning([] { KYTEventNotifierInit::notifier->enable(); }, [ticker] { return ticker->ticks > 0; });
}

TEST(ExitWhileRunningDeathTest, TheNotifiersLoopOutlivesTheLibrarysStaticObjects) {
  exit_while_running::expectCleanExits(
      {{"a descriptor always ready", exitWhileTheLoopReads}, {"a timer", exitWhileTheLoopTicks}}, 10);
}

}  // namespace
