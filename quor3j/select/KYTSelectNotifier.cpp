#include "select/KYTSelectNotifier.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/KYTThreadId.h"
#include "select/KYTSelectNotifier_int.h"
#include "time/KYTClock.h"

#ifdef _WIN32
// The socket library's start (version 1.1, fatal when refused) and release.
#include "win32/WinPort.h"
#endif

namespace {

std::atomic<KYTPollProc> installedPoll{nullptr};

int waitFor(pollfd* fds, nfds_t count, int timeoutMs) {
  KYTPollProc proc = installedPoll.load(std::memory_order_acquire);
  return proc ? proc(fds, count, timeoutMs) : ::poll(fds, count, timeoutMs);
}

const uint32_t kReadable = POLLIN | POLLHUP | POLLERR;
const uint32_t kWritable = POLLOUT | POLLERR;
const uint32_t kExceptional = POLLPRI;

// A new epoll descriptor whose number no registration names: a descriptor
// closed while registered would otherwise name the set itself. Numbers
// that are taken are held open until a free one is found.
template <class Registered>
int newEpoll(Registered registered) {
  int held[8];
  int n = 0;
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  while (fd >= 0 && registered(fd) && n < 8) {
    held[n++] = fd;
    fd = ::epoll_create1(EPOLL_CLOEXEC);
  }
  if (fd >= 0 && registered(fd)) {
    ::close(fd);
    fd = -1;
  }
  while (n > 0) ::close(held[--n]);
  return fd;
}

uint32_t epollEvents(short events) {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  if (events & POLLPRI) e |= EPOLLPRI;
  return e;
}

struct Instant {
  int64_t sec;
  int64_t usec;
};

Instant clockNow() {
  const int64_t us = kytClockMicroSeconds();
  return Instant{us / 1000000, us % 1000000};
}

bool notBefore(const Instant& a, const timeval& d) {
  return a.sec > d.tv_sec || (a.sec == d.tv_sec && a.usec >= d.tv_usec);
}

}  // namespace

void kytSetPollProc(KYTPollProc proc) { installedPoll.store(proc, std::memory_order_release); }

KYTSelectNotifier* KYTSelectNotifier::instance = nullptr;
int KYTSelectNotifier::maxWaitIntervalSec = 1;
int KYTSelectNotifier::maxWaitIntervalMicroSec = 0;

uint16_t KYTEventNotifierInit::count = 0;
KYTEventNotifier* KYTEventNotifierInit::notifier = nullptr;

KYTEventNotifierInit::KYTEventNotifierInit() {
  if (count++ == 0) notifier = newNotifier();
}

// A notifier still in use when the last initialiser goes (a thread in or
// waiting for its loop, a client or timer still registered: the process is
// exiting while its loops run) is left as it is, for the process to free.
KYTEventNotifierInit::~KYTEventNotifierInit() {
  if (--count == 0) {
    if (notifier != nullptr && notifier == KYTSelectNotifier::instance && KYTSelectNotifier::instance->inUse())
      return;
    delete notifier;
    notifier = nullptr;
  }
}

KYTEventNotifier* KYTEventNotifierInit::newNotifier() {
  KYTSelectNotifier::instance = new KYTSelectNotifier;
  return KYTSelectNotifier::instance;
}

KYTSelectNotifier::KYTSelectNotifier()
    : KYTEventNotifierImp(10),
      deadline{0, 0},
      running(0),
      epollFd_(-1),
      epollTried_(false),
      staleEpoll_(false),
      inEpoll_(0),
      loopOwner_(0),
      loopDepth_(0) {
#ifdef _WIN32
  q3win::startNotifierSocketLibrary();
#endif
  expireBeforeNotify = 0;
  epollTried_ = true;
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
}

KYTSelectNotifier::~KYTSelectNotifier() {
  if (instance == this) instance = nullptr;
  if (epollFd_ >= 0) ::close(epollFd_);
#ifdef _WIN32
  WSACleanup();
#endif
}

void KYTSelectNotifier::run() { instance->enable(); }

bool KYTSelectNotifier::loopRunsElsewhere() {
  std::lock_guard<std::mutex> guard(loopMutex_);
  return loopOwner_ != 0 && loopOwner_ != kytCurrentThreadId();
}

bool KYTSelectNotifier::inUse() {
  {
    std::lock_guard<std::mutex> guard(loopMutex_);
    if (loopOwner_ != 0 || loopWaiters_ > 0) return true;
  }
  KYTLock guard(lock);
  return readClients->count() + writeClients->count() + exceptionClients->count() != 0 || !timerQueue.empty() ||
         nullTimers.count() != 0;
}

void KYTSelectNotifier::disable() { running.store(0); }

void KYTSelectNotifier::enableTimer(int32_t seconds, int milliseconds) {
  KYTLock guard(lock);
  const Instant now = clockNow();
  deadline.tv_sec = static_cast<time_t>(now.sec + seconds);
  deadline.tv_usec = static_cast<suseconds_t>(now.usec + static_cast<int64_t>(milliseconds) * 1000);
  while (deadline.tv_usec > 1000000) {
    deadline.tv_usec -= 1000000;
    ++deadline.tv_sec;
  }
}

void KYTSelectNotifier::disableTimer() {}

void KYTSelectNotifier::markDirty(int descriptor) {
  Interest& it = interest_[static_cast<size_t>(descriptor)];
  if (it.dirty) return;
  it.dirty = true;
  dirty_.push_back(descriptor);
}

void KYTSelectNotifier::setInterest(int descriptor, short event) {
  if (descriptor < 0) return;
  KYTLock guard(lock);
  const size_t d = static_cast<size_t>(descriptor);
  if (d >= interest_.size()) interest_.resize(d + 1);
  Interest& it = interest_[d];
  it.events |= event;
  it.closed = false;
  // Applied again even when nothing changed: the number may name a new file
  // since the last registration.
  markDirty(descriptor);
}

void KYTSelectNotifier::clearInterest(int descriptor, short event) {
  if (descriptor < 0) return;
  KYTLock guard(lock);
  const size_t d = static_cast<size_t>(descriptor);
  if (d >= interest_.size() || !(interest_[d].events & event)) return;
  interest_[d].events &= ~event;
  // Taken out of the set at once, on the caller's thread: a client may
  // close the descriptor as soon as it is dropped, and the loop then never
  // names it again.
  if (epollTried_) applyDescriptor(descriptor);
}

void KYTSelectNotifier::enableReadNotification(int descriptor) { setInterest(descriptor, POLLIN); }
void KYTSelectNotifier::disableReadNotification(int descriptor) { clearInterest(descriptor, POLLIN); }
void KYTSelectNotifier::enableWriteNotification(int descriptor) { setInterest(descriptor, POLLOUT); }
void KYTSelectNotifier::disableWriteNotification(int descriptor) { clearInterest(descriptor, POLLOUT); }
void KYTSelectNotifier::enableExceptNotification(int descriptor) { setInterest(descriptor, POLLPRI); }
void KYTSelectNotifier::disableExceptNotification(int descriptor) { clearInterest(descriptor, POLLPRI); }

void KYTSelectNotifier::dropPollSlot(int slot) {
  const size_t i = static_cast<size_t>(slot);
  const size_t last = polled_.size() - 1;
  if (i != last) {
    polled_[i] = polled_[last];
    interest_[static_cast<size_t>(polled_[i].fd)].pollSlot = slot;
  }
  polled_.pop_back();
}

void KYTSelectNotifier::applyInterest() {
  if (!epollTried_) {
    // Without an epoll descriptor (none left) every descriptor is polled.
    epollTried_ = true;
    epollFd_ = newEpoll([this](int fd) {
      return static_cast<size_t>(fd) < interest_.size() && interest_[static_cast<size_t>(fd)].events != 0;
    });
  }
  for (int descriptor : dirty_) {
    interest_[static_cast<size_t>(descriptor)].dirty = false;
    applyDescriptor(descriptor);
  }
  dirty_.clear();
}

void KYTSelectNotifier::applyDescriptor(int descriptor) {
  {
    Interest& it = interest_[static_cast<size_t>(descriptor)];
    const uint32_t want = it.closed ? 0 : epollEvents(it.events);
    bool ok = false;
    if (want != 0 && epollFd_ >= 0) {
      epoll_event ev{};
      ev.events = want;
      ev.data.u64 = static_cast<uint64_t>(descriptor);
      if (it.inEpoll)
        ok = ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, descriptor, &ev) == 0 ||
             (errno == ENOENT && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, descriptor, &ev) == 0);
      else
        ok = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, descriptor, &ev) == 0 ||
             (errno == EEXIST && ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, descriptor, &ev) == 0);
    }
    if (!ok && it.inEpoll) {
      ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, descriptor, nullptr);  // gone already when closed
      it.inEpoll = false;
      it.leftAt = waits_;
      --inEpoll_;
    }
    if (ok && !it.inEpoll) {
      it.inEpoll = true;
      ++inEpoll_;
    }
    if ((ok || want == 0) && it.pollSlot >= 0) {
      dropPollSlot(it.pollSlot);
      it.pollSlot = -1;
    }
    if (!ok && want != 0) {
      // Refused (a regular file, a descriptor not open): polled instead,
      // where it is always ready, or reported not open.
      if (it.pollSlot < 0) {
        it.pollSlot = static_cast<int>(polled_.size());
        polled_.push_back(pollfd{descriptor, 0, 0});
      }
      polled_[static_cast<size_t>(it.pollSlot)].events = it.events;
    }
  }
}

void KYTSelectNotifier::rebuildEpoll() {
  staleEpoll_ = false;
  inEpoll_ = 0;
  for (size_t d = 0; d < interest_.size(); ++d) {
    Interest& it = interest_[d];
    it.inEpoll = false;
    if (it.events) markDirty(static_cast<int>(d));
  }
  // The new set is made while the old one still holds its number.
  const int old = epollFd_;
  epollFd_ = -1;
  epollTried_ = false;
  applyInterest();
  if (old >= 0) ::close(old);
}

uint32_t KYTSelectNotifier::reported(const PassState& p, int descriptor) const {
  return descriptor >= 0 && static_cast<size_t>(descriptor) < p.byFd.size() ? p.byFd[static_cast<size_t>(descriptor)]
                                                                           : 0;
}

void KYTSelectNotifier::leaveOutClosed(const PassState& p) {
  for (const Ready& r : p.ready) {
    if (!(r.events & POLLNVAL)) continue;
    Interest& it = interest_[static_cast<size_t>(r.descriptor)];
    if (it.closed) continue;
    it.closed = true;
    markDirty(r.descriptor);
    std::fprintf(stderr,
                 "KYTSelectNotifier: descriptor %d is not open; its clients are not called until it is "
                 "registered again\n",
                 r.descriptor);
  }
}

uint32_t KYTSelectNotifier::readiness(const PassState& p, const KYTIOEventMgr* table,
                                      uint64_t putsBefore, int descriptor) const {
  const uint32_t events = reported(p, descriptor);
  if (events == 0) return 0;
  const int first = table->firstSlotOf(descriptor);
  if (first < 0 || table->putOf(first) <= putsBefore) return events;
  // A callback of this pass may have dropped the descriptor's registration,
  // closed it and registered a new file at the same number: what the wait
  // reported belongs to the old one.
  pollfd one{descriptor, POLLIN | POLLOUT | POLLPRI, 0};
  return waitFor(&one, 1, 0) > 0 ? static_cast<uint16_t>(one.revents) : 0u;
}

void KYTSelectNotifier::dispatch(PassState& p, KYTIOEventMgr* table, uint64_t putsBefore,
                                 uint32_t mask, void (KYTSelectNotifier::*pending)(int)) {
  // The slots of the ready descriptors, ascending: slot order as a walk of
  // the whole table would give. Each slot is read afresh, so a slot emptied
  // by an earlier callback is skipped; a registration added during the pass
  // (the table grows or a freed slot is taken) is followed when its slot
  // lies ahead, and is called only when its descriptor is ready now.
  size_t candidates = 0;
  for (const Ready& r : p.ready)
    if (r.events & mask)
      for (int i = table->firstSlotOf(r.descriptor); i >= 0; i = table->nextSlotOf(i)) ++candidates;
  if (candidates == 0) return;
  if (candidates * 4 > static_cast<size_t>(table->upper() + 1)) {
    // Most slots are ready: the walk over the table, upper() read again
    // after every slot so that a table that grows is followed to its end.
    for (int i = table->lower(); i <= table->upper(); ++i) {
      const KYTIOClientRegistration* r = table->clientRegistration(i);
      if (!r) continue;
      const int descriptor = r->descriptor;
      if (readiness(p, table, putsBefore, descriptor) & mask) (this->*pending)(descriptor);
    }
    return;
  }
  std::vector<int>& slots = p.slots;
  const auto collect = [&](int after) {
    slots.clear();
    for (const Ready& r : p.ready)
      if (r.events & mask)
        for (int i = table->firstSlotOf(r.descriptor); i >= 0; i = table->nextSlotOf(i))
          if (i > after) slots.push_back(i);
    std::sort(slots.begin(), slots.end());
  };
  collect(-1);
  uint64_t puts = table->puts();
  int done = -1;
  for (size_t k = 0; k < slots.size();) {
    const int i = slots[k++];
    if (i <= done) continue;
    done = i;
    const KYTIOClientRegistration* r = table->clientRegistration(i);
    if (!r) continue;
    const int descriptor = r->descriptor;
    if (readiness(p, table, putsBefore, descriptor) & mask) (this->*pending)(descriptor);
    if (table->puts() != puts) {
      puts = table->puts();
      collect(done);
      k = 0;
    }
  }
}

int KYTSelectNotifier::waitPass(PassState& p, int timeoutMs, bool usePoll, int epfd) {
  int nevents = 0;
  int ready;
  if (!usePoll) {
    nevents = ::epoll_wait(epfd, p.events.data(), static_cast<int>(p.events.size()), timeoutMs);
    ready = nevents;
  } else {
    ready = waitFor(p.set.data(), static_cast<nfds_t>(p.set.size()), timeoutMs);
    if (ready > 0 && epfd >= 0 && p.set.back().revents)
      nevents = ::epoll_wait(epfd, p.events.data(), static_cast<int>(p.events.size()), 0);
  }
  if (ready <= 0) return ready;
  lock.lock();
  for (const Ready& r : p.ready) p.byFd[static_cast<size_t>(r.descriptor)] = 0;
  p.ready.clear();
  for (int i = 0; i < nevents; ++i) {
    const epoll_event& ev = p.events[static_cast<size_t>(i)];
    const int descriptor = static_cast<int>(ev.data.u64);
    if (static_cast<size_t>(descriptor) >= p.byFd.size()) continue;
    const Interest& it = interest_[static_cast<size_t>(descriptor)];
    if (!it.inEpoll) {
      // Left the set before this wait began and still reported: an entry
      // the kernel kept (a descriptor closed while registered and open
      // elsewhere), which only a new set drops. One that left during the
      // wait is just not dispatched.
      if (it.leftAt < p.wait) staleEpoll_ = true;
      continue;
    }
    p.ready.push_back(Ready{descriptor, ev.events});
    p.byFd[static_cast<size_t>(descriptor)] = ev.events;
  }
  const size_t polledCount = p.set.size() - (epfd >= 0 ? 1 : 0);
  for (size_t i = 0; usePoll && i < polledCount; ++i) {
    const int descriptor = p.set[i].fd;
    if (!p.set[i].revents || static_cast<size_t>(descriptor) >= p.byFd.size()) continue;
    p.ready.push_back(Ready{descriptor, static_cast<uint16_t>(p.set[i].revents)});
    p.byFd[static_cast<size_t>(descriptor)] = static_cast<uint16_t>(p.set[i].revents);
  }
  return ready;
}

int KYTSelectNotifier::passWait() {
  int64_t waitSec = maxWaitIntervalSec;
  int64_t waitUsec = maxWaitIntervalMicroSec;
  const auto hasDeadline = [this] { return deadline.tv_sec != 0 || deadline.tv_usec != 0; };
  if (hasDeadline()) {
    Instant now = clockNow();
    bool compute = true;
    if (notBefore(now, deadline)) {
      deadline = timeval{0, 0};
      expireEvents();
      if (running.load() == 0) return -1;
      now = clockNow();
      if (!hasDeadline()) {
        compute = false;
      } else if (notBefore(now, deadline)) {
        waitSec = waitUsec = 0;
        compute = false;
      }
    }
    if (compute) {
      int64_t sec = deadline.tv_sec - now.sec;
      int64_t usec = deadline.tv_usec - now.usec;
      if (usec < 0) {
        --sec;
        usec += 1000000;
      }
      if (sec == maxWaitIntervalSec) {
        waitUsec = std::min<int64_t>(usec, maxWaitIntervalMicroSec);
      } else if (sec < maxWaitIntervalSec) {
        waitSec = sec;
        waitUsec = usec;
      }
    }
  }
  if (readClients->count() + writeClients->count() + exceptionClients->count() == 0 && !hasDeadline())
    return -1;
  // poll counts milliseconds: round up, so that the loop does not wake
  // before the deadline and spin.
  const int64_t ms = waitSec * 1000 + (waitUsec + 999) / 1000;
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, 1 << 30)));
}

int KYTSelectNotifier::enterLoop() {
  const unsigned self = kytCurrentThreadId();
  std::unique_lock<std::mutex> guard(loopMutex_);
  if (loopOwner_ != self) {
    ++loopWaiters_;
    loopFree_.wait(guard, [this] { return loopOwner_ == 0; });
    --loopWaiters_;
    loopOwner_ = self;
  }
  return ++loopDepth_;
}

void KYTSelectNotifier::leaveLoop() {
  std::lock_guard<std::mutex> guard(loopMutex_);
  if (--loopDepth_ == 0) {
    loopOwner_ = 0;
    if (loopWaiters_ > 0) loopFree_.notify_all();
  }
}

void KYTSelectNotifier::enable() {
  // A loop started from a callback of this thread's loop waits with buffers
  // of its own, so the outer pass still reads its own results.
  const bool nested = enterLoop() > 1;
  PassState own;
  PassState& p = nested ? own : outer_;

  running.store(1);
  for (;;) {
    lock.lock();
    const int timeoutMs = passWait();
    if (timeoutMs < 0) {
      lock.unlock();
      break;
    }
    if (staleEpoll_) rebuildEpoll();
    if (!epollTried_ || !dirty_.empty()) applyInterest();
    const int epfd = epollFd_;
    p.wait = ++waits_;
    const bool usePoll = installedPoll.load(std::memory_order_acquire) || !polled_.empty() || epfd < 0;
    if (usePoll) {
      p.set.assign(polled_.begin(), polled_.end());
      if (epfd >= 0) p.set.push_back(pollfd{epfd, POLLIN, 0});
    }
    // Room for every descriptor of the set: one wait returns all that are
    // ready.
    const size_t room = static_cast<size_t>(std::max(inEpoll_, 1));
    if (p.events.size() < room) p.events.resize(std::max<size_t>(room, 16));
    if (p.byFd.size() < interest_.size()) p.byFd.resize(interest_.size(), 0);
    p.putsBefore[0] = readClients->puts();
    p.putsBefore[1] = writeClients->puts();
    p.putsBefore[2] = exceptionClients->puts();
    lock.unlock();

    if (waitPass(p, timeoutMs, usePoll, epfd) > 0) {
      // waitPass took the lock.
      leaveOutClosed(p);
      dispatch(p, readClients, p.putsBefore[0], kReadable, &KYTSelectNotifier::readPending);
      dispatch(p, writeClients, p.putsBefore[1], kWritable, &KYTSelectNotifier::writePending);
      dispatch(p, exceptionClients, p.putsBefore[2], kExceptional, &KYTSelectNotifier::exceptPending);
      lock.unlock();
    }
    if (running.load() != 1) break;
  }
  leaveLoop();
}
