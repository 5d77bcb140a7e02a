/*
 * Runs a single-threaded event loop over poll() and exposes it as a table of static functions
 * whose ctx is the loop object. The add functions append a record and hand its address back as the
 * id; the remove functions only clear its live flag. Each pass waits, then calls back for ready
 * descriptors, due timers and noted signals, in that order. Callbacks may add or remove records,
 * so a pass works from pointer snapshots and rechecks live before each call.
 */
#include "busclient/tests/poll_loop.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>

namespace q3test {

namespace {

// Indexed by signal number, 1 to 64, and shared by every loop in the process. The handler only
// sets a flag here; callbacks run later from RunOnce, outside signal context.
volatile sig_atomic_t g_pending[65];

void onSignal(int sig) {
  if (sig > 0 && sig < 65) g_pending[sig] = 1;
}

}  // namespace

// Entries are positional, so their order must match the fields of ryxevm_Table.
const ryxevm_Table PollLoop::kTable = {
    &PollLoop::MainLoop,  &PollLoop::ExitLoop, &PollLoop::AddTimer,
    &PollLoop::ResetTimer, &PollLoop::RemoveTimer, &PollLoop::AddIo,
    &PollLoop::RemoveIo,  &PollLoop::AddSignal, &PollLoop::RemoveSignal};

PollLoop::PollLoop() = default;
PollLoop::~PollLoop() = default;

// Each record has its own heap allocation, so ids stay valid when recs_ grows.
PollLoop::Rec* PollLoop::Make(int kind) {
  recs_.push_back(std::make_unique<Rec>());
  Rec* r = recs_.back().get();
  *r = Rec{};
  r->kind = kind;
  r->live = true;
  return r;
}

// The record is kept, so its address can't be reused for a new id while the loop exists, and a
// stale id simply finds no live match.
bool PollLoop::Remove(void* id, int kind) {
  for (auto& r : recs_) {
    if (r.get() == id && r->kind == kind && r->live) {
      r->live = false;
      return true;
    }
  }
  return false;
}

int PollLoop::MainLoop(void* ctx) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  // Index of this call's own flag. A nested MainLoop pushes another above it, and ExitLoop sets
  // only the innermost one, which is noticed once the current pass ends.
  size_t depth = self->exit_.size();
  self->exit_.push_back(false);
  while (!self->exit_[depth]) self->RunOnce(50);
  self->exit_.pop_back();
  return 0;
}

int PollLoop::ExitLoop(void* ctx) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  if (!self->exit_.empty()) self->exit_.back() = true;
  return 0;
}

int PollLoop::AddTimer(void* ctx, void** id, int32_t ms, ryxevm_TableProc cb, void* closure) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  ++self->addTimerCalls;
  // The call is already counted, but no record is made and *id is left untouched.
  if (self->failAddTimer != 0) return self->failAddTimer;
  Rec* r = self->Make(2);
  r->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  r->callback = cb;
  r->closure = closure;
  self->lastTimerMs = ms;
  *id = r;
  return 0;
}

// Moves the deadline in place, so the id stays the same. A timer that has fired or been removed is
// no longer live and gives 1.
int PollLoop::ResetTimer(void* ctx, void* id, int32_t ms) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  ++self->resetTimerCalls;
  for (auto& r : self->recs_) {
    if (r.get() == id && r->kind == 2 && r->live) {
      r->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      self->lastTimerMs = ms;
      return 0;
    }
  }
  return 1;
}

int PollLoop::RemoveTimer(void* ctx, void* id) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  ++self->removeTimerCalls;
  self->Remove(id, 2);
  return 0;
}

int PollLoop::AddIo(void* ctx, void** id, int fd, int cond, ryxevm_TableProc cb, void* closure) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  // Refuses before Make, so a rejected request leaves no record behind.
  if ((cond & 2) && self->refuseWritable) return 9;
  Rec* r = self->Make(1);
  r->fd = fd;
  r->condition = cond & 7;
  r->callback = cb;
  r->closure = closure;
  *id = r;
  return 0;
}

int PollLoop::RemoveIo(void* ctx, void* id) {
  static_cast<PollLoop*>(ctx)->Remove(id, 1);
  return 0;
}

int PollLoop::AddSignal(void* ctx, void** id, int sig, ryxevm_TableProc cb, void* closure) {
  PollLoop* self = static_cast<PollLoop*>(ctx);
  if (sig <= 0 || sig >= 65) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) return 1;
  Rec* r = self->Make(3);
  r->signal = sig;
  r->callback = cb;
  r->closure = closure;
  *id = r;
  return 0;
}

// Retires the record only; the handler installed by AddSignal stays in place.
int PollLoop::RemoveSignal(void* ctx, void* id) {
  static_cast<PollLoop*>(ctx)->Remove(id, 3);
  return 0;
}

void PollLoop::RunOnce(int timeoutMs) {
  auto now = std::chrono::steady_clock::now();
  std::vector<Rec*> io;
  for (auto& r : recs_) {
    if (!r->live) continue;
    if (r->kind == 1) io.push_back(r.get());
    if (r->kind == 2) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->deadline - now).count();
      if (left < 0) left = 0;
      // Shortens the wait to the nearest timer: with timeoutMs 50 and 12.7 ms left, the cast gives
      // 12. An overdue timer gives 0.
      if (left < timeoutMs) timeoutMs = int(left);
    }
    if (r->kind == 3 && g_pending[r->signal]) timeoutMs = 0;
  }
  std::vector<pollfd> fds;
  for (Rec* r : io) {
    short ev = 0;
    if (r->condition & 1) ev |= POLLIN;
    if (r->condition & 2) ev |= POLLOUT;
    if (r->condition & 4) ev |= POLLPRI;
    fds.push_back(pollfd{r->fd, ev, 0});
  }
  // A signal arriving during the wait makes this return -1, which skips the descriptors but still
  // reaches the timer and signal steps below.
  int rc = poll(fds.data(), fds.size(), timeoutMs);
  if (rc > 0) {
    for (size_t i = 0; i < io.size(); ++i) {
      // Any revents bit counts, including POLLERR and POLLHUP, which poll reports unasked. An
      // earlier callback may have removed this record.
      if (fds[i].revents == 0 || !io[i]->live) continue;
      io[i]->callback(this, io[i]->closure, 1, io[i]);
    }
  }
  now = std::chrono::steady_clock::now();
  std::vector<Rec*> due;
  for (auto& r : recs_)
    if (r->live && r->kind == 2 && r->deadline <= now) due.push_back(r.get());
  // Earliest deadline first; equal deadlines keep the order in which they were added.
  std::stable_sort(due.begin(), due.end(),
                   [](Rec* a, Rec* b) { return a->deadline < b->deadline; });
  for (Rec* r : due) {
    if (!r->live) continue;
    // Timers are one-shot. Clearing live before the call keeps a nested pass from firing it again.
    r->live = false;
    r->callback(this, r->closure, 2, r);
  }
  std::vector<Rec*> sigs;
  for (auto& r : recs_)
    if (r->live && r->kind == 3 && g_pending[r->signal]) sigs.push_back(r.get());
  // Cleared before any callback runs, so a signal arriving during one is kept for the next pass.
  // Collecting first lets several records share a signal.
  for (Rec* r : sigs) g_pending[r->signal] = 0;
  for (Rec* r : sigs)
    if (r->live) r->callback(this, r->closure, 3, r);
}

bool PollLoop::RunUntil(const std::function<bool()>& pred, int limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    // Tests pred once more at the limit, since the last pass may have made it true.
    if (std::chrono::steady_clock::now() >= end) return pred();
    RunOnce(20);
  }
  return true;
}

void PollLoop::FireAllTimers() {
  std::vector<Rec*> due;
  for (auto& r : recs_)
    if (r->live && r->kind == 2) due.push_back(r.get());
  // Runs in order of adding, not by deadline. Timers added by these callbacks aren't in the
  // snapshot and stay pending.
  for (Rec* r : due) {
    if (!r->live) continue;
    r->live = false;
    r->callback(this, r->closure, 2, r);
  }
}

int PollLoop::LiveTimers() const {
  return int(std::count_if(recs_.begin(), recs_.end(),
                           [](const std::unique_ptr<Rec>& r) { return r->live && r->kind == 2; }));
}
int PollLoop::LiveIo() const {
  return int(std::count_if(recs_.begin(), recs_.end(),
                           [](const std::unique_ptr<Rec>& r) { return r->live && r->kind == 1; }));
}
int PollLoop::LiveSignals() const {
  return int(std::count_if(recs_.begin(), recs_.end(),
                           [](const std::unique_ptr<Rec>& r) { return r->live && r->kind == 3; }));
}

}  // namespace q3test
