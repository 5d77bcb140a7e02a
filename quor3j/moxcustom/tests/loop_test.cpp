// The custom event manager inside the real notifier loop, on real pipes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox/session/MoxSession.h"
#include "mox/session/tests/session_helpers.h"
#include "moxcustom/MoxCustom.h"

namespace {

using sessiontest::Pipe;

void Put(const Pipe& p, const char* s) { (void)!write(p.w, s, strlen(s)); }

// Ends a loop that would otherwise hang; only a failing test waits for it.
struct Guard : KYTTimerCmd {
  bool fired = false;
  Guard() {
    intervalSeconds = 2;
    intervalMilliSeconds = 0;
    activate();
  }
  ~Guard() override { deactivate(); }
  void processTimerEvent() override {
    fired = true;
    notifier->disable();
  }
};

class CustomLoop : public testing::Test {
 public:
  std::vector<std::string> trace;

 protected:
  kytMoxContext* ctx = nullptr;
  void SetUp() override {
    ASSERT_EQ(0, kytMoxContext::numContexts);
    ctx = new kytMoxContext;
  }
  void TearDown() override { delete ctx; }
  void Run() {
    Guard guard;
    ctx->notifier->enable();
    EXPECT_FALSE(guard.fired) << "the loop did not end by itself";
  }
};

struct Reader {
  CustomLoop* test;
  kytMoxContext* ctx;
  std::string name;
  moxIoEventId* id = nullptr;
  bool addZeroTimer = false;
  bool clearSelf = false;
  bool exit = false;
};

void TraceTimer(void* closure, _MoxEventId*) {
  static_cast<Reader*>(closure)->test->trace.push_back("timer");
}

void OnRead(void* closure, int fd, _MoxEventId*) {
  auto* r = static_cast<Reader*>(closure);
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  r->test->trace.push_back(r->name + ":" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  if (r->addZeroTimer) MoxCstAddTimer(r->ctx, 0, TraceTimer, r);
  if (r->clearSelf) MoxCstRemoveIo(r->ctx, r->id);
  if (r->exit) MoxCstExitLoop(r->ctx);
}

TEST_F(CustomLoop, ZeroDelayTimerRunsOnTheNextPass) {
  struct S {
    kytMoxContext* ctx;
    int runs = 0;
  } s{ctx};
  ASSERT_NE(nullptr, MoxCstAddTimer(
                         ctx, 0,
                         [](void* c, _MoxEventId*) {
                           auto* st = static_cast<S*>(c);
                           ++st->runs;
                           MoxCstExitLoop(st->ctx);
                         },
                         &s));
  Run();
  EXPECT_EQ(1, s.runs);
}

TEST_F(CustomLoop, ZeroDelayTimerFromACallbackRunsBeforeTheNextDescriptor) {
  Pipe a, b;
  Reader ra{this, ctx, "a"}, rb{this, ctx, "b"};
  ra.addZeroTimer = true;
  ra.clearSelf = true;
  rb.clearSelf = true;
  rb.exit = true;
  ra.id = MoxCstAddIo(ctx, a.r, MOX_IO_READ, OnRead, &ra);
  rb.id = MoxCstAddIo(ctx, b.r, MOX_IO_READ, OnRead, &rb);
  Put(a, "1");
  Put(b, "2");
  Run();
  EXPECT_EQ((std::vector<std::string>{"a:1", "timer", "b:2"}), trace);
  // Both descriptors left the notifier with their last registration.
  EXPECT_EQ(nullptr, ctx->notifier->registeredReadClient(a.r));
  EXPECT_EQ(nullptr, ctx->notifier->registeredReadClient(b.r));
  EXPECT_EQ(nullptr, ctx->fdTable.get(a.r));
}

// A read callback replaces its own descriptor: it clears the descriptor's
// read and write registrations, closes it, and registers a new pipe's read
// end, which takes the same number, for reading and for writing. The new
// write registration is not called with what the wait said of the old
// descriptor (a pipe's read end is never writable), and the new read
// registration is served once its pipe has data.
struct Replacer {
  CustomLoop* test;
  kytMoxContext* ctx;
  int fd;
  moxIoEventId* read = nullptr;
  moxIoEventId* write = nullptr;
  int pipeWrite = -1;
};

void OnReplacedWrite(void* closure, int, _MoxEventId*) {
  static_cast<Replacer*>(closure)->test->trace.push_back("new:writable");
}

void OnNewRead(void* closure, int fd, _MoxEventId*) {
  auto* r = static_cast<Replacer*>(closure);
  char buf[16];
  const ssize_t n = read(fd, buf, sizeof buf);
  r->test->trace.push_back("new:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  MoxCstExitLoop(r->ctx);
}

void OnOldRead(void* closure, int fd, _MoxEventId*) {
  auto* r = static_cast<Replacer*>(closure);
  r->test->trace.push_back("old");
  EXPECT_EQ(0, MoxCstRemoveIo(r->ctx, r->read));
  EXPECT_EQ(0, MoxCstRemoveIo(r->ctx, r->write));
  close(fd);
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(fd, fds[0]) << "the new pipe takes the closed number";
  r->pipeWrite = fds[1];
  r->read = MoxCstAddIo(r->ctx, fd, MOX_IO_READ, OnNewRead, r);
  r->write = MoxCstAddIo(r->ctx, fd, MOX_IO_WRITE, OnReplacedWrite, r);
  (void)!::write(r->pipeWrite, "n", 1);
}

TEST_F(CustomLoop, ARegistrationReplacedInItsOwnDispatchWaitsForItsNewDescriptor) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  Replacer r{this, ctx, sv[0]};
  r.read = MoxCstAddIo(ctx, sv[0], MOX_IO_READ, OnOldRead, &r);
  r.write = MoxCstAddIo(ctx, sv[0], MOX_IO_WRITE, OnReplacedWrite, &r);
  ASSERT_TRUE(r.read && r.write);
  (void)!write(sv[1], "o", 1);  // readable; writable all along
  Run();
  EXPECT_EQ((std::vector<std::string>{"old", "new:n"}), trace);
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, r.read));
  EXPECT_EQ(0, MoxCstRemoveIo(ctx, r.write));
  close(r.fd);
  close(r.pipeWrite);
  close(sv[1]);
}

TEST_F(CustomLoop, HighDescriptorIsServed) {
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  const int high = 2000;
  if (lim.rlim_cur <= static_cast<rlim_t>(high)) {
    if (lim.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    raised.rlim_cur = high + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  }
  Pipe p;
  ASSERT_EQ(high, dup2(p.r, high));
  Reader r{this, ctx, "high"};
  r.clearSelf = true;
  r.exit = true;
  r.id = MoxCstAddIo(ctx, high, MOX_IO_READ, OnRead, &r);
  ASSERT_NE(nullptr, r.id);
  Put(p, "z");
  Run();
  close(high);
  setrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_EQ((std::vector<std::string>{"high:z"}), trace);
}

}  // namespace
