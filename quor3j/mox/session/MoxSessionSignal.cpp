// Signal plumbing shared by every session of the process. The handler does
// only async-signal-safe work: it counts the arrival in a lock-free counter
// and writes to the wake-up descriptor (an eventfd) of every session that
// watches the signal. It takes no lock and allocates nothing, so it cannot
// deadlock with a thread it interrupts; each loop turns the counts into
// callbacks on its own thread.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mox/MoxSystem.h"
#include "mox/session/MoxSession_int.h"

namespace moxsession {

struct WakeNode {
  std::atomic<int> fd{-1};
  std::atomic<uint64_t> mask{0};  // bit s-1 for each watched signal s
  WakeNode* next = nullptr;       // fixed once the node is published
  bool used = false;              // under the session-list lock
};

}  // namespace moxsession

namespace {

using moxsession::WakeNode;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "signal counters must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "signal state must be lock-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "signal masks must be lock-free");
static_assert(NSIG <= 65, "a 64-bit mask per session holds every signal");

std::atomic<uint32_t> arrivals[NSIG];
// Nodes are never freed, only reused, so the handler may walk the chain at
// any time.
std::atomic<WakeNode*> wakeHead{nullptr};
std::atomic<int> inHandler{0};

// Per signal, under the session-list lock: registrations in the process,
// whether our handler is installed, and the disposition it replaced.
int registrations[NSIG];
bool installed[NSIG];
struct sigaction saved[NSIG];

void SignalHandler(int s) {
  const int savedErrno = errno;
  _moxBlockSignal(s);
  if (moxsession::ValidSignal(s)) {
    arrivals[s].fetch_add(1);
    inHandler.fetch_add(1);
    const uint64_t bit = uint64_t{1} << (s - 1);
    for (WakeNode* n = wakeHead.load(); n; n = n->next) {
      if (!(n->mask.load() & bit)) continue;
      int fd = n->fd.load();
      if (fd < 0) continue;
      uint64_t one = 1;
      // A full counter already wakes the loop; nothing to do on failure.
      ssize_t w = write(fd, &one, sizeof one);
      (void)w;
    }
    inHandler.fetch_sub(1);
  }
  _moxRestoreHandler(s, SignalHandler);
  errno = savedErrno;
}

}  // namespace

uint32_t moxsession::Arrivals(int s) { return ValidSignal(s) ? arrivals[s].load() : 0; }

moxsession::WakeNode* moxsession::AcquireWake(int fd) {
  WakeNode* n = wakeHead.load();
  while (n && n->used) n = n->next;
  if (!n) {
    n = new WakeNode;
    n->next = wakeHead.load();
    wakeHead.store(n);
  }
  n->used = true;
  n->mask.store(0);
  n->fd.store(fd);
  return n;
}

void moxsession::ReleaseWake(WakeNode* node) {
  node->mask.store(0);
  node->fd.store(-1);
  // A handler that read the descriptor before it was cleared is still
  // inside; the caller closes the descriptor only after it has left.
  while (inHandler.load() != 0) sched_yield();
  node->used = false;
}

void moxsession::Watch(WakeNode* node, int s, bool on) {
  const uint64_t bit = uint64_t{1} << (s - 1);
  if (on)
    node->mask.fetch_or(bit);
  else
    node->mask.fetch_and(~bit);
}

bool moxsession::RegisterSignal(int s) {
  ++registrations[s];
  if (!installed[s]) {
    struct sigaction old;
    std::memset(&old, 0, sizeof old);
    if (sigaction(s, nullptr, &old) == 0 && _moxSetSignal(s, SignalHandler)) {
      saved[s] = old;
      installed[s] = true;
    }
  }
  return installed[s];
}

void moxsession::UnregisterSignal(int s) {
  if (registrations[s] > 0) --registrations[s];
  if (registrations[s] == 0 && installed[s]) {
    // Back to what the process had before the first registration.
    sigaction(s, &saved[s], nullptr);
    installed[s] = false;
  }
}
