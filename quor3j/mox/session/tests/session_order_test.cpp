// Order and counts of one cycle when many registrations are ready at once,
// and the order of timers that share an expiry, whatever the readiness set
// and the timer queue are made of.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mox/session/MoxSession.h"
#include "mox/session/MoxSession_int.h"
#include "mox/session/tests/session_helpers.h"

namespace {

using sessiontest::FakeClock;
using sessiontest::Pipe;

// A pipe whose read end sits at a chosen descriptor number.
struct PipeAt {
  int r = -1, w = -1;
  explicit PipeAt(int at) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    w = fds[1];
    if (fds[0] == at) {
      r = at;
      return;
    }
    r = dup3(fds[0], at, O_CLOEXEC) == at ? at : -1;
    close(fds[0]);
  }
  ~PipeAt() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void Put() const { (void)!write(w, "x", 1); }
};

struct Fired {
  std::vector<int>* order;
  int name;
};

struct Calls {
  MoxSession* session = nullptr;
  std::vector<std::string> seen;
};

// One registration's closure: its name, and what it does when called.
struct Reg {
  Reg(Calls* c, std::string n) : calls(c), name(std::move(n)) {}
  Calls* calls;
  std::string name;
  std::function<void()> action;
  _MoxEventId* id = nullptr;
};

void RegCb(void* closure, int, _MoxEventId*) {
  auto* r = static_cast<Reg*>(closure);
  r->calls->seen.push_back(r->name);
  if (r->action) r->action();
}

TEST(SessionOrder, ReadyRegistrationsRunInRegistrationOrderNotDescriptorOrder) {
  // Descriptors registered high to low, two registrations on one of them
  // (read, then write on the other end of a socket pair), all ready at once.
  PipeAt p7(207), p5(205), p9(209);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  ASSERT_EQ(207, p7.r);
  ASSERT_EQ(205, p5.r);
  ASSERT_EQ(209, p9.r);
  MoxSession s;
  Calls calls;
  std::vector<std::unique_ptr<Reg>> regs;
  auto add = [&](const char* name, int fd, unsigned cond) {
    regs.emplace_back(new Reg(&calls, name));
    ASSERT_TRUE(s.AddIo(&regs.back()->id, fd, cond, RegCb, regs.back().get()));
  };
  add("p9", p9.r, MOX_IO_READ);
  add("sock-read", sv[0], MOX_IO_READ);
  add("p5", p5.r, MOX_IO_READ);
  add("sock-write", sv[0], MOX_IO_WRITE);
  add("p7", p7.r, MOX_IO_READ);
  add("sock-except", sv[0], MOX_IO_EXCEPT);  // never ready
  add("p9-again", p9.r, MOX_IO_READ);
  p5.Put(), p7.Put(), p9.Put();
  (void)!write(sv[1], "y", 1);
  s.MainLoopCycle();
  const std::vector<std::string> all{"p9", "sock-read", "p5", "sock-write", "p7", "p9-again"};
  EXPECT_EQ(all, calls.seen);

  // The same again (level-triggered: nothing was drained), once each.
  calls.seen.clear();
  s.MainLoopCycle();
  EXPECT_EQ(all, calls.seen);

  // A registration removed and added again goes to the end.
  s.RemoveIo(regs[0]->id);
  ASSERT_TRUE(s.AddIo(&regs[0]->id, p9.r, MOX_IO_READ, RegCb, regs[0].get()));
  calls.seen.clear();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"sock-read", "p5", "sock-write", "p7", "p9-again", "p9"}),
            calls.seen);
  for (auto& r : regs) s.RemoveIo(r->id);
  close(sv[0]);
  close(sv[1]);
}

TEST(SessionOrder, CallbacksThatAddAndRemoveRegistrationsDuringACycle) {
  Pipe a, b, c, d;
  MoxSession s;
  Calls calls;
  Reg ra{&calls, "a"}, rb{&calls, "b"}, rc{&calls, "c"}, rd{&calls, "d"}, late{&calls, "late"},
      again{&calls, "b-again"};
  // a removes c (ready, later in this cycle: not called) and adds a new
  // registration on the ready d (not called before the next cycle); b
  // removes itself and registers its descriptor again (the new one waits for
  // the next cycle too).
  ra.action = [&] {
    s.RemoveIo(rc.id);
    rc.id = nullptr;
    s.AddIo(&late.id, d.r, MOX_IO_READ, RegCb, &late);
  };
  rb.action = [&] {
    s.RemoveIo(rb.id);
    rb.id = nullptr;
    s.AddIo(&again.id, b.r, MOX_IO_READ, RegCb, &again);
  };
  s.AddIo(&ra.id, a.r, MOX_IO_READ, RegCb, &ra);
  s.AddIo(&rb.id, b.r, MOX_IO_READ, RegCb, &rb);
  s.AddIo(&rc.id, c.r, MOX_IO_READ, RegCb, &rc);
  s.AddIo(&rd.id, d.r, MOX_IO_READ, RegCb, &rd);
  a.Put(), b.Put(), c.Put(), d.Put();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"a", "b", "d"}), calls.seen);
  ra.action = nullptr;
  calls.seen.clear();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"a", "d", "late", "b-again"}), calls.seen);
  s.RemoveIo(ra.id);
  s.RemoveIo(rd.id);
  s.RemoveIo(late.id);
  s.RemoveIo(again.id);
}

TEST(SessionOrder, ManyDescriptorsWithAFewReadyRunOnlyThoseInOrder) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  MoxSession s;
  Calls calls;
  std::vector<std::unique_ptr<Reg>> regs;
  for (int i = 0; i < 300; ++i) {
    pipes.emplace_back(new Pipe);
    ASSERT_GE(pipes.back()->r, 0);
    regs.emplace_back(new Reg(&calls, std::to_string(i)));
    s.AddIo(&regs.back()->id, pipes.back()->r, MOX_IO_READ, RegCb, regs.back().get());
  }
  // Made ready out of order; called in registration order.
  for (int i : {250, 3, 177, 42, 299, 0}) pipes[static_cast<size_t>(i)]->Put();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"0", "3", "42", "177", "250", "299"}), calls.seen);
  for (auto& r : regs) s.RemoveIo(r->id);
}

TEST(SessionOrder, DescriptorsTheReadinessSetRefusesAreStillServed) {
  // A regular file is always ready for reading and writing; a descriptor
  // closed before the wait is reported ready so that its owner sees it.
  char path[] = "/tmp/q3_session_order_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  Pipe p, gone;
  const int goneFd = gone.r;
  MoxSession s;
  Calls calls;
  Reg rf{&calls, "file"}, rp{&calls, "pipe"}, rg{&calls, "gone"};
  s.AddIo(&rf.id, file, MOX_IO_READ, RegCb, &rf);
  s.AddIo(&rp.id, p.r, MOX_IO_READ, RegCb, &rp);
  close(gone.r);
  gone.r = -1;
  s.AddIo(&rg.id, goneFd, MOX_IO_READ, RegCb, &rg);
  p.Put();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"file", "pipe", "gone"}), calls.seen);
  s.RemoveIo(rg.id);
  s.RemoveIo(rp.id);
  calls.seen.clear();
  s.MainLoopCycle();  // the file alone: no wait
  EXPECT_EQ((std::vector<std::string>{"file"}), calls.seen);
  s.RemoveIo(rf.id);
  close(file);
}

TEST(SessionOrder, ANumberReusedByANewDescriptorIsServed) {
  MoxSession s;
  Calls calls;
  Reg r1{&calls, "first"}, r2{&calls, "second"};
  auto first = std::make_unique<Pipe>();
  const int fd = first->r;
  s.AddIo(&r1.id, fd, MOX_IO_READ, RegCb, &r1);
  first->Put();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"first"}), calls.seen);
  // Closed while registered, the number taken by a new pipe and registered
  // once more: the new pipe is waited for, for both registrations.
  first.reset();
  PipeAt second(fd);
  ASSERT_EQ(fd, second.r);
  s.AddIo(&r2.id, fd, MOX_IO_READ, RegCb, &r2);
  calls.seen.clear();
  second.Put();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), calls.seen);
  s.RemoveIo(r1.id);
  calls.seen.clear();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"second"}), calls.seen);
  s.RemoveIo(r2.id);
}

TEST(SessionOrder, AnEntryLeftBehindByADescriptorClosedWhileRegisteredDoesNotSpinTheLoop) {
  // The descriptor is closed while registered but its pipe stays open
  // through a duplicate, so the kernel keeps the entry after the
  // registration goes; the loop must drop it instead of waking for ever.
  Pipe p;
  const int keep = dup(p.r);
  ASSERT_GE(keep, 0);
  MoxSession s;
  Calls calls;
  Reg r{&calls, "io"};
  s.AddIo(&r.id, p.r, MOX_IO_READ, RegCb, &r);
  p.Put();
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<std::string>{"io"}), calls.seen);
  close(p.r);
  p.r = -1;
  s.RemoveIo(r.id);
  std::vector<int> fired;
  Fired f{&fired, 1};
  _MoxEventId* t;
  s.AddTimer(
      &t, 30, [](void* c, _MoxEventId*) { static_cast<Fired*>(c)->order->push_back(1); }, &f);
  int cycles = 0;
  while (fired.empty() && cycles < 10000) {
    s.MainLoopCycle();
    ++cycles;
  }
  EXPECT_EQ(std::vector<int>{1}, fired);
  EXPECT_LE(cycles, 4) << "the loop woke for the dropped entry";
  EXPECT_EQ((std::vector<std::string>{"io"}), calls.seen);
  close(keep);
}

// --- timers -------------------------------------------------------------------

void FiredCb(void* closure, _MoxEventId*) {
  auto* f = static_cast<Fired*>(closure);
  f->order->push_back(f->name);
}

TEST(SessionOrder, TimersFireByExpiryThenByTheirLastInsertion) {
  // Many timers on a few distinct expiries, added in a shuffled order, some
  // removed, reset and moved: they fire in the order of (expiry, the last
  // insertion), as a sorted list with insertion behind equal expiries would
  // give.
  FakeClock clock;
  MoxSession s;
  std::mt19937 rng(73);
  const int n = 400;
  std::vector<int> order;
  std::vector<Fired> closures(n);
  std::vector<_MoxEventId*> ids(n, nullptr);
  // Model: (expiry ms, insertion number, name) of every pending timer.
  std::vector<std::tuple<int, int, int>> model;
  int insertion = 0;
  auto setModel = [&](int name, int expiry) {
    model.erase(
        std::remove_if(model.begin(), model.end(), [&](auto& t) { return std::get<2>(t) == name; }),
        model.end());
    if (expiry >= 0) model.emplace_back(expiry, insertion++, name);
  };
  std::vector<int> expiry(n);
  for (int i = 0; i < n; ++i) {
    closures[i] = Fired{&order, i};
    expiry[i] = static_cast<int>(rng() % 5) * 10;
    ASSERT_TRUE(s.AddTimer(&ids[i], expiry[i], FiredCb, &closures[i]));
    setModel(i, expiry[i]);
  }
  for (int k = 0; k < 200; ++k) {
    const int i = static_cast<int>(rng() % n);
    if (!ids[i]) continue;
    switch (rng() % 3) {
      case 0:
        s.RemoveTimer(ids[i]);
        ids[i] = nullptr;
        setModel(i, -1);
        break;
      case 1:
        expiry[i] = static_cast<int>(rng() % 5) * 10;
        s.ResetTimer(ids[i], expiry[i]);
        setModel(i, expiry[i]);
        break;
      default:
        expiry[i] += 10;
        s.MoveTimer(ids[i], 10);
        setModel(i, expiry[i]);
        break;
    }
  }
  std::sort(model.begin(), model.end());
  FakeClock::AdvanceMs(100);
  s.MainLoopCycle();
  std::vector<int> want;
  for (auto& t : model) want.push_back(std::get<2>(t));
  EXPECT_EQ(want, order);
  EXPECT_EQ(0u, s.impl->timers.size());
}

TEST(SessionOrder, DueTimersOfOnePassStopAtTheFirstNotDue) {
  FakeClock clock;
  MoxSession s;
  std::vector<int> order;
  std::vector<Fired> f(6);
  _MoxEventId* id;
  const int delays[] = {30, 10, 20, 10, 40, 20};
  for (int i = 0; i < 6; ++i) {
    f[i] = Fired{&order, i};
    s.AddTimer(&id, delays[i], FiredCb, &f[i]);
  }
  FakeClock::AdvanceMs(20);
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<int>{1, 3, 2, 5}), order);
  FakeClock::AdvanceMs(20);
  s.MainLoopCycle();
  EXPECT_EQ((std::vector<int>{1, 3, 2, 5, 0, 4}), order);
}

}  // namespace
