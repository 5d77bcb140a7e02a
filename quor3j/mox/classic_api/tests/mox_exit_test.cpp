// A process that exits while a thread of its own still works with the
// messaging API ends with status 0: the interface table, the daemons the bus
// client started and the classic interface's destination outlive the static
// destruction of the library, and the exit action of the classic interface
// leaves the channel layer alone while another thread runs its loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "busclient/ryx_int.h"
#include "classic_test_util.h"
#include "mox/MoxInetIf.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_msa_int.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/direct/MoxChannels.h"
#include "mox/session/MoxSession.h"
#include "select/tests/exit_while_running.h"

EXIT_WHILE_RUNNING_PAUSE;

namespace {

using exit_while_running::exitWhileRunning;

// Addresses looked up in the table of the host's interfaces.
[[noreturn]] void exitWhileLookingUpInterfaces() {
  if (inetif_addr_byaddr(htonl(INADDR_LOOPBACK)) != htonl(INADDR_LOOPBACK)) std::exit(3);
  exitWhileRunning([] { inetif_addr_byaddr(htonl(INADDR_LOOPBACK)); });
}

// A daemon started (one that ends at once) and reaped, again and again.
[[noreturn]] void exitWhileStartingDaemons() {
  exitWhileRunning([] {
    _ryx_spawnDaemon("false", "tcp:1");
    _ryx_reapDaemons();
  });
}

// The destination a publication was created with, read as a send reads it.
[[noreturn]] void exitWhileReadingTheDestination() {
  static auto* dir = new classic_test::TempPath();
  dir->Write("mox_api.cf", "ENTITLEMENTS_VERSION 3;\nDISABLE_DQA 1;\n");
  if (Mox_Initialize(MOX_PROP_ENTL_BYPASS, 1, 0) != MOX_OK) std::exit(3);
  msa_unpiped_channels_for_test(1);
  Pub_mox_node* r = nullptr;
  const std::string host(40, 'd');  // too long to be held inside the string object
  if (Mox_PublishCreate(&r, "EQ.IBM", MOX_DATA_FORMAT_FORM, nullptr, 8, host.c_str(), 0) != MOX_OK) std::exit(3);
  exitWhileRunning([] {
    if (std::strlen(destination) != 40) std::abort();
  });
}

TEST(ExitWhileRunningDeathTest, TheMessagingApisProcessWideObjectsOutliveTheLibrarysStaticObjects) {
  exit_while_running::expectCleanExits({{"interface table", exitWhileLookingUpInterfaces},
                                        {"started daemons", exitWhileStartingDaemons},
                                        {"destination", exitWhileReadingTheDestination}},
                                       5);
}

// A plain session whose loop a timer of 1 ms keeps busy; the timer notes
// whether its own thread is told that the loop runs elsewhere.
struct BusySession {
  MoxSession* session = new MoxSession();
  std::atomic<long> ticks{0};
  std::atomic<int> insideSaid{-1};
  _MoxEventId* timer = nullptr;

  BusySession() {
    session->AddTimer(
        &timer, 1,
        [](void* closure, _MoxEventId* id) {
          auto* self = static_cast<BusySession*>(closure);
          self->insideSaid.store(MoxSession::LoopRunsElsewhere() ? 1 : 0);
          ++self->ticks;
          self->session->ResetTimer(id, 1);
        },
        this);
  }
};

void noPipeError(void*, ChanReturns) {}

// The channel layer on a session whose loop runs on another thread: the
// exit action must leave its handlers (and its queue) alone.
[[noreturn]] void exitWhileTheChannelLoopRuns() {
  static auto* busy = new BusySession;
  static auto* channels = new MoxChannels(busy->session);
  channels->AddPipeErrProc(noPipeError);
  exit_while_running::lastCheck = [] {
    if (moxChannels == nullptr || moxChannels->pipeErrorHandlers.empty()) _exit(7);
  };
  exitWhileRunning([] { busy->session->MainLoop(); }, [] { return busy->ticks.load() > 0; });
}

TEST(ExitWhileRunningDeathTest, TheExitActionLeavesAChannelLayerWhoseLoopRunsElsewhere) {
  exit_while_running::expectCleanExits({{"channel layer", exitWhileTheChannelLoopRuns}}, 5);
}

// Whether another thread runs a session's loop, as the exit action asks it:
// not before, not on the loop's own thread, not after.
TEST(LoopRunsElsewhere, OnlyWhileAnotherThreadRunsTheLoop) {
  BusySession busy;
  auto* channels = new MoxChannels(busy.session);
  MoxChannels* previous = chan_ToggleMoxChannels(channels);
  EXPECT_FALSE(MoxSession::LoopRunsElsewhere());
  EXPECT_FALSE(chan_LoopRunsElsewhere());

  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) busy.session->MainLoopCycle();
  });
  bool seen = false;
  for (int i = 0; i < 5000 && !seen; ++i) {
    seen = chan_LoopRunsElsewhere() && MoxSession::LoopRunsElsewhere();
    if (!seen) usleep(1000);
  }
  EXPECT_TRUE(seen);
  stop.store(true);
  loop.join();
  EXPECT_EQ(0, busy.insideSaid.load()) << "the loop's own thread";
  EXPECT_FALSE(MoxSession::LoopRunsElsewhere());
  EXPECT_FALSE(chan_LoopRunsElsewhere());
  chan_ToggleMoxChannels(previous);
  delete channels;
  busy.session->RemoveTimer(busy.timer);
  delete busy.session;
}

}  // namespace
