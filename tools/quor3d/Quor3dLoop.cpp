/*
 * Runs a poll() loop that serves the bus client's descriptors and timers, registered through a
 * table of callbacks, next to descriptors the program watches itself. All of them are heap records
 * in one list, and their addresses serve as the bus client's handles. Removing one only clears its
 * live flag; the record is erased when the outermost pass ends, so callbacks may remove records or
 * run nested passes. No lock is taken, so calls belong on one thread.
 */
#include "Quor3dLoop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>

namespace quor3d {

// kind 1: bus descriptor, 2: bus timer, 3: own descriptor.
struct Loop::Rec {
  int kind = 0;
  bool live = true;
  int fd = -1;
  short events = 0;
  int watchId = 0;
  int64_t deadline = 0;
  ryxevm_TableProc callback = nullptr;
  void* closure = nullptr;
  std::function<void(short)> fn;
};

// The initializer is positional: the order must match the members of ryxevm_Table.
const ryxevm_Table Loop::kTable = {&Loop::MainLoop,   &Loop::ExitLoop,    &Loop::AddTimer,
                                   &Loop::ResetTimer, &Loop::RemoveTimer, &Loop::AddIo,
                                   &Loop::RemoveIo,   &Loop::AddSignal,   &Loop::RemoveSignal};

Loop::Loop() = default;
Loop::~Loop() = default;

// Monotonic time, so setting the wall clock moves no deadline.
int64_t Loop::NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The id is only compared, not dereferenced, and the kind must match, so a timer handle finds no
// descriptor record.
Loop::Rec* Loop::Find(void* id, int kind) {
  for (auto& r : recs_)
    if (r.get() == id && r->kind == kind && r->live) return r.get();
  return nullptr;
}

int Loop::Watch(int fd, short events, std::function<void(short)> fn) {
  auto r = std::make_unique<Rec>();
  r->kind = 3;
  r->fd = fd;
  r->events = events;
  r->watchId = nextWatchId_++;
  r->fn = std::move(fn);
  recs_.push_back(std::move(r));
  return recs_.back()->watchId;
}

void Loop::Rewatch(int id, short events) {
  for (auto& r : recs_)
    if (r->kind == 3 && r->live && r->watchId == id) r->events = events;
}

// The record and its fn outlive this call, so a watch may unwatch itself from inside its own fn.
void Loop::Unwatch(int id) {
  for (auto& r : recs_)
    if (r->kind == 3 && r->watchId == id) r->live = false;
}

// Each nested call pushes its own exit flag, and ExitLoop sets the innermost one, so ending an
// inner loop leaves the outer one running.
int Loop::MainLoop(void* ctx) {
  Loop* self = static_cast<Loop*>(ctx);
  size_t depth = self->exit_.size();
  self->exit_.push_back(false);
  while (!self->exit_[depth]) self->RunOnce(50000);
  self->exit_.pop_back();
  return 0;
}

int Loop::ExitLoop(void* ctx) {
  Loop* self = static_cast<Loop*>(ctx);
  if (!self->exit_.empty()) self->exit_.back() = true;
  return 0;
}

int Loop::AddTimer(void* ctx, void** id, int32_t ms, ryxevm_TableProc cb, void* closure) {
  Loop* self = static_cast<Loop*>(ctx);
  if (id == nullptr || cb == nullptr || ms < 0) return RYXEVM_INVALID_INTERVAL;
  auto r = std::make_unique<Rec>();
  r->kind = 2;
  r->deadline = NowUs() + int64_t{ms} * 1000;
  r->callback = cb;
  r->closure = closure;
  *id = r.get();
  self->recs_.push_back(std::move(r));
  return 0;
}

int Loop::ResetTimer(void* ctx, void* id, int32_t ms) {
  Rec* r = static_cast<Loop*>(ctx)->Find(id, 2);
  if (r == nullptr) return RYXEVM_INVALID_ID;
  r->deadline = NowUs() + int64_t{ms} * 1000;
  return 0;
}

int Loop::RemoveTimer(void* ctx, void* id) {
  Rec* r = static_cast<Loop*>(ctx)->Find(id, 2);
  if (r != nullptr) r->live = false;
  return 0;
}

int Loop::AddIo(void* ctx, void** id, int fd, int cond, ryxevm_TableProc cb, void* closure) {
  Loop* self = static_cast<Loop*>(ctx);
  if (id == nullptr || cb == nullptr || fd < 0) return RYXEVM_INVALID_SOURCE;
  auto r = std::make_unique<Rec>();
  r->kind = 1;
  r->fd = fd;
  if (cond & RYXEVM_READ) r->events |= POLLIN;
  if (cond & RYXEVM_WRITE) r->events |= POLLOUT;
  if (cond & RYXEVM_EXCEPT) r->events |= POLLPRI;
  r->callback = cb;
  r->closure = closure;
  *id = r.get();
  self->recs_.push_back(std::move(r));
  return 0;
}

int Loop::RemoveIo(void* ctx, void* id) {
  Rec* r = static_cast<Loop*>(ctx)->Find(id, 1);
  if (r != nullptr) r->live = false;
  return 0;
}

// The program changes no signal disposition for the bus session.
int Loop::AddSignal(void*, void**, int, ryxevm_TableProc, void*) { return RYXEVM_NOT_SUPPORTED; }
int Loop::RemoveSignal(void*, void*) { return 0; }

void Loop::Sweep() {
  // An outer pass still holds raw pointers in io and due; erasing during a nested pass would leave
  // them dangling.
  if (depth_ != 0) return;
  recs_.erase(std::remove_if(recs_.begin(), recs_.end(),
                             [](const std::unique_ptr<Rec>& r) { return !r->live; }),
              recs_.end());
}

void Loop::RunOnce(int64_t maxWaitUs) {
  ++depth_;
  int64_t now = NowUs();
  int64_t wait = std::max<int64_t>(0, maxWaitUs);
  std::vector<Rec*> io;
  for (auto& r : recs_) {
    if (!r->live) continue;
    if (r->kind == 2) wait = std::min(wait, std::max<int64_t>(0, r->deadline - now));
    if (r->kind == 1 || r->kind == 3) io.push_back(r.get());
  }
  std::vector<pollfd> fds;
  fds.reserve(io.size());
  for (Rec* r : io) fds.push_back(pollfd{r->fd, r->events, 0});
  // Rounds up to whole milliseconds: 1500 us waits 2 ms. Rounding down would turn the last 999 us
  // before a deadline into a busy spin.
  int timeoutMs = static_cast<int>(std::min<int64_t>((wait + 999) / 1000, 60000));
  int rc = poll(fds.data(), fds.size(), timeoutMs);
  if (rc > 0) {
    for (size_t i = 0; i < io.size(); ++i) {
      // A callback earlier in this pass may have removed this record.
      if (fds[i].revents == 0 || !io[i]->live) continue;
      if (io[i]->kind == 1)
        io[i]->callback(this, io[i]->closure, RYXEVM_KIND_IO, io[i]);
      else
        io[i]->fn(fds[i].revents);
    }
  }
  // Read again because the wait and the callbacks took time; timers that expired meanwhile run in
  // this pass.
  now = NowUs();
  std::vector<Rec*> due;
  for (auto& r : recs_)
    if (r->live && r->kind == 2 && r->deadline <= now) due.push_back(r.get());
  std::stable_sort(due.begin(), due.end(),
                   [](Rec* a, Rec* b) { return a->deadline < b->deadline; });
  for (Rec* r : due) {
    if (!r->live) continue;
    // Timers fire once: cleared before the callback, the handle is already unknown to ResetTimer
    // there, and repeating takes a new AddTimer.
    r->live = false;
    r->callback(this, r->closure, RYXEVM_KIND_TIMER, r);
  }
  --depth_;
  Sweep();
}

}  // namespace quor3d
