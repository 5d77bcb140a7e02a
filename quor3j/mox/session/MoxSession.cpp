#include "mox/session/MoxSession.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include "mox/MoxFreeList.h"
#include "mox/MoxLock.h"
#include "mox/session/MoxSession_int.h"
#include "mox/session/MoxSocket.h"

#if defined(__SANITIZE_ADDRESS__)
#define Q3_SESSION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Q3_SESSION_ASAN 1
#endif
#endif
#ifdef Q3_SESSION_ASAN
#include <sanitizer/asan_interface.h>
#define Q3_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define Q3_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define Q3_POISON(p, n) ((void)(p), (void)(n))
#define Q3_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

MoxSession* moxSession = nullptr;
MoxPtrList* _MoxSession::sessionList = nullptr;

namespace {

// --- registration records ----------------------------------------------------

// Sessions of different threads share the records; the free list has its
// own small lock (never taken in a signal handler).
std::mutex freeListMutex;
MoxFreeList* freeList = nullptr;

// --- clocks ---------------------------------------------------------------------

std::atomic<moxsession::MonoClock> monoClock{nullptr};

int64_t RealSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

bool Later(const _MoxEventId* a, int64_t sec, int32_t usec) {
  return a->expirySec > sec || (a->expirySec == sec && a->expiryUsec > usec);
}

// Heap order of timers: expiry, then insertion number.
bool Before(const _MoxEventId* a, const _MoxEventId* b) {
  if (a->expirySec != b->expirySec) return a->expirySec < b->expirySec;
  if (a->expiryUsec != b->expiryUsec) return a->expiryUsec < b->expiryUsec;
  return a->seq < b->seq;
}

void HeapPlace(std::vector<_MoxEventId*>& h, size_t i, _MoxEventId* t) {
  h[i] = t;
  t->heapIndex = static_cast<int>(i);
}

void SiftUp(std::vector<_MoxEventId*>& h, size_t i) {
  _MoxEventId* t = h[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Before(t, h[parent])) break;
    HeapPlace(h, i, h[parent]);
    i = parent;
  }
  HeapPlace(h, i, t);
}

void SiftDown(std::vector<_MoxEventId*>& h, size_t i) {
  _MoxEventId* t = h[i];
  const size_t n = h.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && Before(h[child + 1], h[child])) ++child;
    if (!Before(h[child], t)) break;
    HeapPlace(h, i, h[child]);
    i = child;
  }
  HeapPlace(h, i, t);
}

// A new epoll descriptor whose number no registration names: a descriptor
// closed while registered would otherwise name the set itself. Numbers
// that are taken are held open until a free one is found.
template <class Registered>
int NewEpoll(Registered registered) {
  int held[8];
  int n = 0;
  int fd = epoll_create1(EPOLL_CLOEXEC);
  while (fd >= 0 && registered(fd) && n < 8) {
    held[n++] = fd;
    fd = epoll_create1(EPOLL_CLOEXEC);
  }
  if (fd >= 0 && registered(fd)) {
    close(fd);
    fd = -1;
  }
  while (n > 0) close(held[--n]);
  return fd;
}

// The wake-up descriptor's tag in the epoll set (registered descriptors are
// tagged with their number).
const uint64_t kWakeTag = ~uint64_t{0};

uint32_t EpollEvents(unsigned condition) {
  uint32_t e = 0;
  if (condition & MOX_IO_READ) e |= EPOLLIN;
  if (condition & MOX_IO_WRITE) e |= EPOLLOUT;
  if (condition & MOX_IO_EXCEPT) e |= EPOLLPRI;
  return e;
}

short PollEvents(uint32_t events) {
  short e = 0;
  if (events & EPOLLIN) e |= POLLIN;
  if (events & EPOLLOUT) e |= POLLOUT;
  if (events & EPOLLPRI) e |= POLLPRI;
  return e;
}

// The readiness select reports for a registration's conditions; a
// descriptor closed behind the session's back (POLLNVAL, from the poll of
// descriptors epoll refuses) is reported ready so its owner sees it.
bool Hit(unsigned condition, uint32_t re) {
  return ((condition & MOX_IO_READ) && (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) ||
         ((condition & MOX_IO_WRITE) && (re & (POLLOUT | POLLERR | POLLNVAL))) ||
         ((condition & MOX_IO_EXCEPT) && (re & (POLLPRI | POLLNVAL)));
}

// epoll_wait with a time-out in nanoseconds where the kernel has it, else
// in milliseconds rounded up (a wait that ends early would spin).
std::atomic<bool> noPwait2{false};

int EpollWait(int epfd, epoll_event* ev, int cap, const timespec* timeout) {
  if (!noPwait2.load(std::memory_order_relaxed)) {
    int n = epoll_pwait2(epfd, ev, cap, timeout, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    noPwait2.store(true, std::memory_order_relaxed);
  }
  int ms = -1;
  if (timeout) {
    const int64_t total =
        static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000;
    ms = static_cast<int>(std::min<int64_t>(total, INT_MAX));
  }
  return epoll_wait(epfd, ev, cap, ms);
}

void SetExpiry(_MoxEventId* t, int64_t sec, int32_t usec, int ms) {
  if (ms < 0) ms = 0;
  sec += ms / 1000;
  usec += (ms % 1000) * 1000;
  if (usec >= 1000000) {
    ++sec;
    usec -= 1000000;
  }
  t->expirySec = sec;
  t->expiryUsec = usec;
}

void NowExpiry(_MoxEventId* t, int ms) {
  timespec now;
  moxsession::MonoNow(&now);
  SetExpiry(t, static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000), ms);
}

void DropPending(std::vector<_MoxEventId*>& queue, size_t head, _MoxEventId* id) {
  for (size_t i = head; i < queue.size(); ++i)
    if (queue[i] == id) queue[i] = nullptr;
}

// Takes the next entry of a queue shared by nested loops; null when empty or
// for an entry removed since it was queued (skip it).
bool TakeFront(std::vector<_MoxEventId*>& queue, size_t& head, _MoxEventId** out) {
  if (head >= queue.size()) return false;
  *out = queue[head++];
  if (head == queue.size()) {
    queue.clear();
    head = 0;
  }
  return true;
}

bool IsKind(const _MoxEventId* id, int kind) { return id && id->kind == kind; }

}  // namespace

namespace {

// Records freed on this thread, reused first without the free list's lock;
// they go back to the shared list in batches, and all of them when the
// thread ends.
struct LocalRecords {
  enum { kMax = 64, kBatch = 32 };
  void* items[kMax];
  int count = 0;
  ~LocalRecords() {
    if (count == 0) return;
    std::lock_guard<std::mutex> hold(freeListMutex);
    while (count > 0) freeList->InsertItem(items[--count]);
  }
};
thread_local LocalRecords localRecords;

// Takes a batch of records from the shared list, making a block of records
// when it is empty.
void Refill(LocalRecords& local) {
  std::lock_guard<std::mutex> hold(freeListMutex);
  if (!freeList) freeList = new MoxFreeList;
  while (local.count < LocalRecords::kBatch) {
    void* p = freeList->RemoveItem();
    if (!p) {
      if (local.count > 0) break;
      auto* block = static_cast<unsigned char*>(
          ::operator new(_MoxEventId::kBlockRecords * sizeof(_MoxEventId)));
      for (int i = _MoxEventId::kBlockRecords - 1; i >= 0; --i) {
        unsigned char* r = block + static_cast<size_t>(i) * sizeof(_MoxEventId);
        Q3_POISON(r, sizeof(_MoxEventId));
        freeList->InsertItem(r);
      }
      continue;
    }
    local.items[local.count++] = p;
  }
}

}  // namespace

void* _MoxEventId::operator new(size_t size) {
  if (size != sizeof(_MoxEventId)) return ::operator new(size);
  LocalRecords& local = localRecords;
  if (local.count == 0) Refill(local);
  void* p = local.items[--local.count];
  Q3_UNPOISON(p, sizeof(_MoxEventId));
  return p;
}

void _MoxEventId::operator delete(void* p) {
  if (!p) return;
  // A freed record is poisoned under AddressSanitizer, so that a use after
  // free or a second free of a registration is reported.
  Q3_POISON(p, sizeof(_MoxEventId));
  LocalRecords& local = localRecords;
  if (local.count == LocalRecords::kMax) {
    std::lock_guard<std::mutex> hold(freeListMutex);
    for (int k = 0; k < LocalRecords::kBatch; ++k) freeList->InsertItem(local.items[--local.count]);
  }
  local.items[local.count++] = p;
}

int _MoxEventId::FreeCount() {
  std::lock_guard<std::mutex> hold(freeListMutex);
  return (freeList ? freeList->NumItems() : 0) + localRecords.count;
}

void _MoxEventId::TimerRemaining(const timespec& now, timespec* remaining) const {
  int64_t nowUsec = static_cast<int64_t>(now.tv_nsec / 1000);
  int64_t sec = expirySec - static_cast<int64_t>(now.tv_sec);
  int64_t usec = expiryUsec - nowUsec;
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  if (sec < 0) {
    remaining->tv_sec = 0;
    remaining->tv_nsec = 0;
    return;
  }
  remaining->tv_sec = static_cast<time_t>(sec);
  remaining->tv_nsec = static_cast<long>(usec * 1000);
}

void moxsession::SetMonoClock(MonoClock clock) { monoClock.store(clock); }

void moxsession::MonoNow(timespec* now) {
  MonoClock c = monoClock.load(std::memory_order_relaxed);
  if (c)
    c(now);
  else
    clock_gettime(CLOCK_MONOTONIC, now);
}

// --- session objects ---------------------------------------------------------

bool MoxSessionObject::Match(void*) { return false; }
bool MoxSessionObject::DependsOn(void*) { return false; }
void* MoxSessionObject::Key() { return nullptr; }

// --- private state -----------------------------------------------------------

_MoxSession::~_MoxSession() {
  currentTimer = nullptr;
  for (MoxListItem* i = signals.first; i; i = i->next) ForgetSignal(static_cast<_MoxEventId*>(i));
  for (_MoxEventId* t : timers) delete t;
  timers.clear();
  signals.DeleteAll();
  ios.DeleteAll();
  if (epollFd >= 0) close(epollFd);
  if (wakeNode) {
    MoxSessionListLock();
    moxsession::ReleaseWake(wakeNode);
    MoxSessionListUnlock();
    wakeNode = nullptr;
  }
  if (wakeFd >= 0) close(wakeFd);
}

void _MoxSession::AppendVidToApp(_BRENWICK_VID* v) {
  if (!v) return;
  SetProperty("name", v->name);
  SetProperty("version", v->version);
  SetProperty("versionDate", v->versionDate);
  SetProperty("release", v->release);
  for (_BRENWICK_VID** c = v->components; c && *c; ++c) SetProperty((*c)->name, (*c)->version);
}

void _MoxSession::AddTimer(_MoxEventId* t) {
  // Every insertion gets a new number, so equal expiries keep the order of
  // insertion.
  t->seq = ++timerSeq;
  timers.push_back(t);
  SiftUp(timers, timers.size() - 1);
  t->timerState = _MoxEventId::kTimerListed;
}

void _MoxSession::UnlinkTimer(_MoxEventId* t) {
  const size_t i = static_cast<size_t>(t->heapIndex);
  _MoxEventId* last = timers.back();
  timers.pop_back();
  if (i < timers.size()) {
    HeapPlace(timers, i, last);
    if (i > 0 && Before(last, timers[(i - 1) / 2]))
      SiftUp(timers, i);
    else
      SiftDown(timers, i);
  }
  t->heapIndex = -1;
  t->timerState = _MoxEventId::kTimerIdle;
}

void _MoxSession::MarkDirty(int fd) {
  FdEntry& e = fdTable[static_cast<size_t>(fd)];
  if (e.dirty) return;
  e.dirty = true;
  dirtyFds.push_back(fd);
}

namespace {

// Takes a descriptor out of the poll list (the last entry fills its place).
void DropPollSlot(_MoxSession* s, int slot) {
  const size_t i = static_cast<size_t>(slot);
  const size_t last = s->pollFds.size() - 1;
  if (i != last) {
    s->pollFds[i] = s->pollFds[last];
    const int moved = s->pollFds[i].fd;
    if (moved == s->wakeFd && s->wakeSlot == static_cast<int>(last))
      s->wakeSlot = slot;
    else
      s->fdTable[static_cast<size_t>(moved)].pollSlot = slot;
  }
  s->pollFds.pop_back();
}

}  // namespace

void _MoxSession::SetSelectMasks() {
  if (!epollTried) {
    // Without an epoll descriptor (none left) every descriptor is polled.
    epollTried = true;
    epollFd = NewEpoll([this](int fd) {
      return (static_cast<size_t>(fd) < fdTable.size() && fdTable[static_cast<size_t>(fd)].first) ||
             fd == wakeFd;
    });
  }
  if (wakeDirty) {
    wakeDirty = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epollFd >= 0 && epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) == 0) {
      wakeInEpoll = true;
    } else {
      wakeSlot = static_cast<int>(pollFds.size());
      pollFds.push_back(pollfd{wakeFd, POLLIN, 0});
    }
  }
  for (int fd : dirtyFds) {
    FdEntry& e = fdTable[static_cast<size_t>(fd)];
    e.dirty = false;
    uint32_t want = 0;
    for (_MoxEventId* r = e.first; r; r = r->fdNext) want |= EpollEvents(r->condition);
    if (!e.first) {
      if (e.inEpoll) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);  // gone already when closed
        e.inEpoll = false;
        --inEpoll;
      }
      if (e.pollSlot >= 0) DropPollSlot(this, e.pollSlot);
      e.pollSlot = -1;
      e.events = 0;
      continue;
    }
    // Asked again even when nothing changed: the number may name a new file
    // since (the old one closed while registered).
    bool ok = false;
    if (epollFd >= 0) {
      epoll_event ev{};
      ev.events = want;
      ev.data.u64 = static_cast<uint64_t>(fd);
      if (e.inEpoll)
        ok = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0 ||
             (errno == ENOENT && epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0);
      else
        ok = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0 ||
             (errno == EEXIST && epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0);
    }
    if (ok) {
      if (!e.inEpoll) ++inEpoll;
      e.inEpoll = true;
      if (e.pollSlot >= 0) DropPollSlot(this, e.pollSlot);
      e.pollSlot = -1;
    } else {
      // Refused (a regular file, a descriptor not open): polled instead,
      // where it is always ready, or reported not open (POLLNVAL).
      if (e.inEpoll) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        e.inEpoll = false;
        --inEpoll;
      }
      if (e.pollSlot < 0) {
        e.pollSlot = static_cast<int>(pollFds.size());
        pollFds.push_back(pollfd{fd, 0, 0});
      }
      pollFds[static_cast<size_t>(e.pollSlot)].events = PollEvents(want);
    }
    e.events = want;
    if (fd + 1 == numFds && !e.first)
      while (numFds > 0 && !fdTable[static_cast<size_t>(numFds - 1)].first) --numFds;
  }
  dirtyFds.clear();
  const size_t want = static_cast<size_t>(inEpoll) + 1;
  if (events.size() < want) events.resize(std::max<size_t>(want, 16));
}

int _MoxSession::Wait(const timespec* timeout) {
  eventCount = 0;
  wakeReported = false;
  int ready = 0;
  if (pollFds.empty() && epollFd >= 0) {
    // The usual case: one call that returns only what is ready.
    eventCount =
        std::max(0, EpollWait(epollFd, events.data(), static_cast<int>(events.size()), timeout));
    ready = eventCount;
  } else {
    // Descriptors epoll refuses are polled beside the epoll descriptor.
    if (epollFd >= 0) pollFds.push_back(pollfd{epollFd, POLLIN, 0});
    int n = ppoll(pollFds.data(), static_cast<nfds_t>(pollFds.size()), timeout, nullptr);
    bool epollReady = false;
    if (epollFd >= 0) {
      epollReady = n > 0 && pollFds.back().revents != 0;
      pollFds.pop_back();
    }
    if (n <= 0) {
      for (pollfd& p : pollFds) p.revents = 0;
    } else {
      ready = n - (epollReady ? 1 : 0);
      if (wakeSlot >= 0 && pollFds[static_cast<size_t>(wakeSlot)].revents) wakeReported = true;
    }
    if (epollReady) {
      eventCount =
          std::max(0, epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), 0));
      ready += eventCount;
    }
  }
  for (int i = 0; i < eventCount; ++i)
    if (events[static_cast<size_t>(i)].data.u64 == kWakeTag) wakeReported = true;
  return ready;
}

void _MoxSession::CollectIo() {
  // Ready registrations that existed when the wait began, in registration
  // order.
  std::vector<_MoxEventId*>& found = foundIo;
  found.clear();
  auto collect = [&](int fd, uint32_t re) {
    if (fd < 0 || static_cast<size_t>(fd) >= fdTable.size()) return;
    for (_MoxEventId* r = fdTable[static_cast<size_t>(fd)].first; r; r = r->fdNext)
      if (r->seq <= waitSeq && Hit(r->condition, re)) found.push_back(r);
  };
  for (int i = 0; i < eventCount; ++i) {
    const epoll_event& ev = events[static_cast<size_t>(i)];
    if (ev.data.u64 == kWakeTag) continue;
    const int fd = static_cast<int>(ev.data.u64);
    if (static_cast<size_t>(fd) >= fdTable.size() || !fdTable[static_cast<size_t>(fd)].inEpoll) {
      // An entry the session no longer has (a descriptor closed while
      // registered and kept open elsewhere): only a new set drops it.
      staleEpoll = true;
      continue;
    }
    collect(fd, ev.events);
  }
  for (size_t i = 0; i < pollFds.size(); ++i)
    if (pollFds[i].revents && static_cast<int>(i) != wakeSlot)
      collect(pollFds[i].fd, static_cast<uint16_t>(pollFds[i].revents));
  if (found.size() > 1)
    std::sort(found.begin(), found.end(),
              [](const _MoxEventId* a, const _MoxEventId* b) { return a->seq < b->seq; });
  pendingIo.insert(pendingIo.end(), found.begin(), found.end());
}

void _MoxSession::RebuildEpoll() {
  staleEpoll = false;
  inEpoll = 0;
  for (size_t fd = 0; fd < fdTable.size(); ++fd) {
    FdEntry& e = fdTable[fd];
    e.inEpoll = false;
    if (e.first) MarkDirty(static_cast<int>(fd));
  }
  if (wakeInEpoll) {
    wakeInEpoll = false;
    wakeDirty = true;
  }
  // The new set is made while the old one still holds its number.
  const int old = epollFd;
  epollFd = -1;
  epollTried = false;
  SetSelectMasks();
  if (old >= 0) close(old);
}

bool _MoxSession::EnsureWake() {
  if (wakeNode) return true;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  MoxSessionListLock();
  wakeNode = moxsession::AcquireWake(fd);
  MoxSessionListUnlock();
  wakeFd = fd;
  wakeDirty = true;
  return true;
}

void _MoxSession::ForgetSignal(_MoxEventId* id) {
  int s = id->signal;
  if (!moxsession::ValidSignal(s)) return;
  if (--sigRegs[s] == 0) {
    watched &= ~(uint64_t{1} << (s - 1));
    if (wakeNode) moxsession::Watch(wakeNode, s, false);
  }
  MoxSessionListLock();
  moxsession::UnregisterSignal(s);
  MoxSessionListUnlock();
}

void _MoxSession::DrainWake() {
  uint64_t value;
  while (read(wakeFd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
}

void _MoxSession::CollectSignals() {
  // At most this many arrivals of one signal become callbacks per
  // collection; the rest stay counted for the next cycle.
  const uint32_t kBatch = 1024;
  for (uint64_t w = watched; w; w &= w - 1) {
    int s = __builtin_ctzll(w) + 1;
    uint32_t n = moxsession::Arrivals(s) - seen[s];
    if (n == 0) continue;
    if (n > kBatch) n = kBatch;
    seen[s] += n;
    for (uint32_t k = 0; k < n; ++k)
      for (MoxListItem* i = signals.first; i; i = i->next) {
        auto* r = static_cast<_MoxEventId*>(i);
        if (r->signal == s && r->signalCallback) pendingSignals.push_back(r);
      }
  }
}

// --- session -------------------------------------------------------------------

MoxSession::MoxSession() {
  const bool started = MoxSocket::Startup() != 0;
  loopDepth = 0;
  terminated = false;
  clockSeconds = RealSeconds();
  impl = new _MoxSession;
  impl->socketLibrary = started;
  MoxSessionListLock();
  if (!_MoxSession::sessionList) _MoxSession::sessionList = new MoxPtrList;
  _MoxSession::sessionList->AppendItem(impl);
  MoxSessionListUnlock();
  vid = MoxBannerGetVID();
  if (vid) impl->AppendVidToApp(vid);
}

MoxSession::~MoxSession() {
  // Objects go in passes: an object is deleted once no other remaining
  // object depends on its key.
  MoxPtrList& objects = impl->objects;
  for (bool deleted = true; deleted;) {
    deleted = false;
    for (int j = objects.NumItems() - 1; j >= 0; --j) {
      auto* o = static_cast<MoxSessionObject*>(objects.GetItem(j));
      void* key = o->Key();
      bool needed = false;
      for (int k = 0; k < objects.NumItems() && !needed; ++k)
        if (k != j && static_cast<MoxSessionObject*>(objects.GetItem(k))->DependsOn(key))
          needed = true;
      if (needed) continue;
      objects.DeleteItem(j);
      delete o;
      deleted = true;
    }
  }
  MoxSessionListLock();
  MoxPtrList* list = _MoxSession::sessionList;
  for (int i = 0; list && i < list->NumItems(); ++i)
    if (list->GetItem(i) == impl) {
      list->DeleteItem(i);
      break;
    }
  if (list && list->NumItems() == 0) {
    delete list;
    _MoxSession::sessionList = nullptr;
  }
  MoxSessionListUnlock();
  const bool started = impl->socketLibrary;
  delete impl;
  impl = nullptr;
  if (started) MoxSocket::Cleanup();  // only the start-up this session holds
  if (moxSession == this) moxSession = nullptr;
}

void MoxSession::Banner(_BRENWICK_VID* v) {
  vid = v;
  impl->AppendVidToApp(v);
  MoxBanner(v);
}

void MoxSession::BannerToString(_BRENWICK_VID* v, char* buffer) {
  vid = v;
  impl->AppendVidToApp(v);
  MoxBannerToString(v, buffer);
}

namespace {

// Sessions whose loops or cycles run now (each counted once, at its
// outermost loop or cycle): in the process, and on this thread.
std::atomic<int> gSessionsRunning{0};
thread_local int tSessionsRunning = 0;
std::atomic<bool (*)()> gOtherLoopProbe{nullptr};

void SessionStarts() {
  gSessionsRunning.fetch_add(1, std::memory_order_relaxed);
  ++tSessionsRunning;
}

void SessionStops() {
  --tSessionsRunning;
  gSessionsRunning.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

bool MoxSession::LoopRunsElsewhere() {
  if (gSessionsRunning.load(std::memory_order_relaxed) > tSessionsRunning) return true;
  bool (*probe)() = gOtherLoopProbe.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

void MoxSession::SetOtherLoopProbe(bool (*probe)()) { gOtherLoopProbe.store(probe, std::memory_order_release); }

void MoxSession::MainLoop() {
  _MoxSession* s = impl;
  const bool outermost = !s->Busy();
  if (outermost) SessionStarts();
  ++s->runningLoops;
  const int d = ++loopDepth;
  if (!terminated) {
    for (;;) {
      MainLoopCycle();
      if (loopDepth < d || terminated) break;
    }
  }
  --s->runningLoops;
  if (outermost) SessionStops();
  // The last loop or cycle to return deletes a terminated session.
  if (terminated && !s->Busy()) delete this;
}

void MoxSession::MainLoopCycle() {
  _MoxSession* s = impl;
  const bool outermost = !s->Busy();
  if (outermost) SessionStarts();
  ++s->runningCycles;
  struct Leave {
    MoxSession* session;
    bool outermost;
    ~Leave() {
      _MoxSession* st = session->impl;
      --st->runningCycles;
      if (outermost) SessionStops();
      if (session->terminated && !st->Busy()) delete session;
    }
  } leave{this, outermost};

  // 1. Signals that arrived already: run them and make no wait.
  s->CollectSignals();
  if (s->pendingSignalsHead < s->pendingSignals.size()) {
    if (terminated) return;
  } else {
    // 2. Time-out to the first timer, none without timers.
    timespec timeout;
    timespec* wait = nullptr;
    if (_MoxEventId* first = s->FirstTimer()) {
      timespec now;
      moxsession::MonoNow(&now);
      clockSeconds = RealSeconds();
      first->TimerRemaining(now, &timeout);
      wait = &timeout;
    }
    // 3. One wait; a failure counts as nothing ready. The set changes only
    // for the descriptors whose registrations changed.
    if (s->staleEpoll) s->RebuildEpoll();
    if (!s->epollTried || s->wakeDirty || !s->dirtyFds.empty()) s->SetSelectMasks();
    s->waitSeq = s->ioSeq;
    int n = s->Wait(wait);
    if (terminated) return;
    if (n > 0) {
      if (s->wakeReported) s->DrainWake();
      // The ready registrations are queued at once (a registration removed
      // by a signal callback below leaves the queue again).
      s->CollectIo();
    }
    // 4. Signals that arrived during the wait.
    s->CollectSignals();
  }
  _MoxEventId* id;
  while (TakeFront(s->pendingSignals, s->pendingSignalsHead, &id)) {
    if (!id) continue;
    id->signalCallback(id->closure, id->signal, id);
    if (terminated) return;
  }

  // 5. Ready descriptors, collected first, then called.
  if (terminated) return;
  while (TakeFront(s->pendingIo, s->pendingIoHead, &id)) {
    if (!id) continue;
    if (id->ioCallback) id->ioCallback(id->closure, id->fd, id);
    if (terminated) return;
  }

  // 6. Timers due at one clock reading, at most as many as are pending now.
  const size_t count = s->timers.size();
  if (count == 0) return;
  timespec now;
  moxsession::MonoNow(&now);
  clockSeconds = RealSeconds();
  const int64_t nowSec = static_cast<int64_t>(now.tv_sec);
  const int32_t nowUsec = static_cast<int32_t>(now.tv_nsec / 1000);
  for (size_t k = 0; k < count; ++k) {
    _MoxEventId* t = s->FirstTimer();
    if (!t || Later(t, nowSec, nowUsec)) break;
    s->UnlinkTimer(t);
    t->timerState = _MoxEventId::kTimerRunning;
    _MoxSession::TimerFrame frame{t, false, s->currentTimer};
    s->currentTimer = &frame;
    if (t->timerCallback) t->timerCallback(t->closure, t);
    s->currentTimer = frame.outer;
    // Freed after its own callback unless reset or moved in it.
    if (!frame.keep) delete t;
    if (terminated) return;
  }
}

void MoxSession::ExitLoop() {
  if (loopDepth > 0) --loopDepth;
}

int MoxSession::GetLoopDepth() { return loopDepth; }

bool MoxSession::AddIo(_MoxEventId** id, int fd, unsigned condition, MoxIoCallback callback,
                       void* closure) {
  if (fd < 0 || fd >= MOX_SESSION_MAX_FD) return false;
  auto* r = new _MoxEventId;
  r->kind = _MoxEventId::kIo;
  r->closure = closure;
  r->condition = condition;
  r->fd = fd;
  r->ioCallback = callback;
  _MoxSession* s = impl;
  r->seq = ++s->ioSeq;
  s->ios.AppendEnd(r);
  if (static_cast<size_t>(fd) >= s->fdTable.size()) s->fdTable.resize(static_cast<size_t>(fd) + 1);
  _MoxSession::FdEntry& e = s->fdTable[static_cast<size_t>(fd)];
  if (e.last)
    e.last->fdNext = r;
  else
    e.first = r;
  e.last = r;
  s->MarkDirty(fd);
  if (fd + 1 > s->numFds) s->numFds = fd + 1;
  if (id) *id = r;
  return true;
}

void MoxSession::RemoveIo(_MoxEventId* id) {
  if (!IsKind(id, _MoxEventId::kIo)) return;
  _MoxSession* s = impl;
  DropPending(s->pendingIo, s->pendingIoHead, id);
  _MoxSession::FdEntry& e = s->fdTable[static_cast<size_t>(id->fd)];
  _MoxEventId* prev = nullptr;
  for (_MoxEventId* r = e.first; r && r != id; r = r->fdNext) prev = r;
  if (prev)
    prev->fdNext = id->fdNext;
  else
    e.first = id->fdNext;
  if (e.last == id) e.last = prev;
  id->fdNext = nullptr;
  s->MarkDirty(id->fd);
  s->ios.DeleteItem(id);
}

bool MoxSession::AddTimer(_MoxEventId** id, int ms, MoxTimerCallback callback, void* closure) {
  auto* t = new _MoxEventId;
  t->kind = _MoxEventId::kTimer;
  t->closure = closure;
  t->timerCallback = callback;
  NowExpiry(t, ms);
  impl->AddTimer(t);
  if (id) *id = t;
  return true;
}

void MoxSession::RemoveTimer(_MoxEventId* id) {
  if (!IsKind(id, _MoxEventId::kTimer)) return;
  // A timer whose callback runs is freed when the callback returns.
  if (id->timerState != _MoxEventId::kTimerListed) return;
  impl->UnlinkTimer(id);
  delete id;
}

namespace {

// Takes a timer out of the list, or marks every running frame of it so that
// it survives its callback; the caller re-inserts it.
void Unschedule(_MoxSession* s, _MoxEventId* t) {
  if (t->timerState == _MoxEventId::kTimerListed) {
    s->UnlinkTimer(t);
  } else if (t->timerState == _MoxEventId::kTimerRunning) {
    for (_MoxSession::TimerFrame* f = s->currentTimer; f; f = f->outer)
      if (f->timer == t) f->keep = true;
  }
}

}  // namespace

bool MoxSession::ResetTimer(_MoxEventId* id, int ms) {
  if (!IsKind(id, _MoxEventId::kTimer)) return false;
  Unschedule(impl, id);
  NowExpiry(id, ms);
  impl->AddTimer(id);
  return true;
}

bool MoxSession::MoveTimer(_MoxEventId* id, int ms) {
  if (!IsKind(id, _MoxEventId::kTimer)) return false;
  Unschedule(impl, id);
  SetExpiry(id, id->expirySec, id->expiryUsec, ms);
  impl->AddTimer(id);
  return true;
}

bool MoxSession::AddSignal(_MoxEventId** id, int signal, MoxSignalCallback callback,
                           void* closure) {
  auto* r = new _MoxEventId;
  r->kind = _MoxEventId::kSignal;
  r->closure = closure;
  r->signal = signal;
  r->signalCallback = callback;
  impl->signals.AppendEnd(r);
  if (id) *id = r;
  if (!moxsession::ValidSignal(signal)) return false;
  _MoxSession* s = impl;
  bool woken = s->EnsureWake();
  if (s->sigRegs[signal]++ == 0) {
    // Only arrivals from now on count for this session.
    s->seen[signal] = moxsession::Arrivals(signal);
    s->watched |= uint64_t{1} << (signal - 1);
    if (s->wakeNode) moxsession::Watch(s->wakeNode, signal, true);
  }
  MoxSessionListLock();
  bool installed = moxsession::RegisterSignal(signal);
  MoxSessionListUnlock();
  return installed && woken;
}

void MoxSession::RemoveSignal(_MoxEventId* id) {
  if (!IsKind(id, _MoxEventId::kSignal)) return;
  DropPending(impl->pendingSignals, impl->pendingSignalsHead, id);
  impl->signals.RemoveItem(id);
  impl->ForgetSignal(id);
  delete id;
}

void MoxSession::Terminate() {
  terminated = true;
  if (!impl->Busy()) delete this;
}

void MoxSession::AddObject(MoxSessionObject* object) {
  if (object) impl->objects.AppendItem(object);
}

MoxSessionObject* MoxSession::GetObject(void* key) {
  for (int i = 0; i < impl->objects.NumItems(); ++i) {
    auto* o = static_cast<MoxSessionObject*>(impl->objects.GetItem(i));
    if (o->Match(key)) return o;
  }
  return nullptr;
}

MoxApplication* MoxSession::GetApp() { return impl; }

const char* MoxSession::GetHostName() { return impl->hostName; }

const char* MoxSession::GetAppProperty(const char* name) { return impl->GetProperty(name); }

void MoxSession::SetAppProperty(const char* name, const char* value) {
  impl->SetProperty(name, value);
}
