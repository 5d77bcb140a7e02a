#include "select/KYTSelectNotifier.h"

#include <algorithm>
#include <cstdio>

#include "base/KYTThreadId.h"
#include "select/KYTSelectNotifier_int.h"
#include "time/KYTClock.h"

namespace {

std::atomic<KYTPollProc> installedPoll{nullptr};

int waitFor(pollfd* fds, nfds_t count, int timeoutMs) {
  KYTPollProc proc = installedPoll.load(std::memory_order_acquire);
  return proc ? proc(fds, count, timeoutMs) : ::poll(fds, count, timeoutMs);
}

const short kReadable = POLLIN | POLLHUP | POLLERR;
const short kWritable = POLLOUT | POLLERR;
const short kExceptional = POLLPRI;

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

KYTEventNotifierInit::~KYTEventNotifierInit() {
  if (--count == 0) {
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
      interestVersion_(1),
      pollSetVersion_(0),
      loopOwner_(0),
      loopDepth_(0) {
  expireBeforeNotify = 0;
}

KYTSelectNotifier::~KYTSelectNotifier() {
  if (instance == this) instance = nullptr;
}

void KYTSelectNotifier::run() { instance->enable(); }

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

void KYTSelectNotifier::setInterest(int descriptor, short event) {
  if (descriptor < 0) return;
  KYTLock guard(lock);
  auto it = std::lower_bound(interest_.begin(), interest_.end(), descriptor,
                             [](const Interest& i, int d) { return i.descriptor < d; });
  if (it == interest_.end() || it->descriptor != descriptor)
    it = interest_.insert(it, Interest{descriptor, 0, false});
  if ((it->events & event) && !it->closed) return;
  it->events |= event;
  it->closed = false;
  ++interestVersion_;
}

void KYTSelectNotifier::clearInterest(int descriptor, short event) {
  if (descriptor < 0) return;
  KYTLock guard(lock);
  auto it = std::lower_bound(interest_.begin(), interest_.end(), descriptor,
                             [](const Interest& i, int d) { return i.descriptor < d; });
  if (it == interest_.end() || it->descriptor != descriptor || !(it->events & event)) return;
  it->events &= ~event;
  if (it->events == 0) interest_.erase(it);
  ++interestVersion_;
}

void KYTSelectNotifier::enableReadNotification(int descriptor) { setInterest(descriptor, POLLIN); }
void KYTSelectNotifier::disableReadNotification(int descriptor) { clearInterest(descriptor, POLLIN); }
void KYTSelectNotifier::enableWriteNotification(int descriptor) { setInterest(descriptor, POLLOUT); }
void KYTSelectNotifier::disableWriteNotification(int descriptor) { clearInterest(descriptor, POLLOUT); }
void KYTSelectNotifier::enableExceptNotification(int descriptor) { setInterest(descriptor, POLLPRI); }
void KYTSelectNotifier::disableExceptNotification(int descriptor) { clearInterest(descriptor, POLLPRI); }

void KYTSelectNotifier::buildPollSet(std::vector<pollfd>& set) const {
  set.clear();
  for (const Interest& i : interest_)
    if (!i.closed) set.push_back(pollfd{i.descriptor, i.events, 0});
}

short KYTSelectNotifier::reported(const std::vector<pollfd>& set, int descriptor) const {
  if (&set == &pollSet_) {
    const size_t d = static_cast<size_t>(descriptor);
    if (descriptor < 0 || d >= pollIndex_.size() || pollIndex_[d] < 0) return 0;
    return pollSet_[static_cast<size_t>(pollIndex_[d])].revents;
  }
  auto it = std::lower_bound(set.begin(), set.end(), descriptor,
                             [](const pollfd& p, int d) { return p.fd < d; });
  return it != set.end() && it->fd == descriptor ? it->revents : 0;
}

void KYTSelectNotifier::leaveOutClosed(const std::vector<pollfd>& set) {
  for (const pollfd& p : set) {
    if (!(p.revents & POLLNVAL)) continue;
    auto it = std::lower_bound(interest_.begin(), interest_.end(), p.fd,
                               [](const Interest& i, int d) { return i.descriptor < d; });
    if (it == interest_.end() || it->descriptor != p.fd || it->closed) continue;
    it->closed = true;
    ++interestVersion_;
    std::fprintf(stderr,
                 "KYTSelectNotifier: descriptor %d is not open; its clients are not called until it is "
                 "registered again\n",
                 p.fd);
  }
}

void KYTSelectNotifier::dispatch(const std::vector<pollfd>& set, KYTIOEventMgr* table, short mask,
                                 void (KYTSelectNotifier::*pending)(int)) {
  // upper() is read again after every slot: a table that grows during the
  // pass is followed to its new end; a slot emptied by an earlier callback
  // is skipped.
  for (int i = table->lower(); i <= table->upper(); ++i) {
    const KYTIOClientRegistration* r = table->clientRegistration(i);
    if (!r) continue;
    const int descriptor = r->descriptor;
    if (reported(set, descriptor) & mask) (this->*pending)(descriptor);
  }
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
    loopFree_.wait(guard, [this] { return loopOwner_ == 0; });
    loopOwner_ = self;
  }
  return ++loopDepth_;
}

void KYTSelectNotifier::leaveLoop() {
  std::lock_guard<std::mutex> guard(loopMutex_);
  if (--loopDepth_ == 0) {
    loopOwner_ = 0;
    loopFree_.notify_all();
  }
}

void KYTSelectNotifier::enable() {
  // A loop started from a callback of this thread's loop waits on a set of
  // its own, so the outer pass still reads its own results.
  const bool nested = enterLoop() > 1;
  std::vector<pollfd> ownSet;
  std::vector<pollfd>& set = nested ? ownSet : pollSet_;
  // The outermost set is kept between loops: it is rebuilt only when the
  // interest changed.
  uint64_t builtVersion = nested ? 0 : pollSetVersion_;

  running.store(1);
  for (;;) {
    lock.lock();
    const int timeoutMs = passWait();
    if (timeoutMs < 0) {
      lock.unlock();
      break;
    }
    if (builtVersion != interestVersion_) {
      if (!nested)
        for (const pollfd& p : pollSet_) pollIndex_[static_cast<size_t>(p.fd)] = -1;
      buildPollSet(set);
      builtVersion = interestVersion_;
      if (!nested) {
        pollSetVersion_ = builtVersion;
        if (!pollSet_.empty() && static_cast<size_t>(pollSet_.back().fd) >= pollIndex_.size())
          pollIndex_.resize(static_cast<size_t>(pollSet_.back().fd) + 1, -1);
        for (size_t i = 0; i < pollSet_.size(); ++i) pollIndex_[static_cast<size_t>(pollSet_[i].fd)] = static_cast<int>(i);
      }
    }
    lock.unlock();

    const int ready = waitFor(set.data(), static_cast<nfds_t>(set.size()), timeoutMs);
    if (ready > 0) {
      lock.lock();
      leaveOutClosed(set);
      dispatch(set, readClients, kReadable, &KYTSelectNotifier::readPending);
      dispatch(set, writeClients, kWritable, &KYTSelectNotifier::writePending);
      dispatch(set, exceptionClients, kExceptional, &KYTSelectNotifier::exceptPending);
      lock.unlock();
    }
    if (running.load() != 1) break;
  }
  leaveLoop();
}
