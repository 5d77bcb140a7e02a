#include "mox/session/MoxSession.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void* _MoxEventId::operator new(size_t size) {
  if (size != sizeof(_MoxEventId)) return ::operator new(size);
  std::lock_guard<std::mutex> hold(freeListMutex);
  if (!freeList) freeList = new MoxFreeList;
  void* p = freeList->RemoveItem();
  if (!p) {
    // A block of records: one is used, the others wait on the free list.
    auto* block = static_cast<unsigned char*>(::operator new(kBlockRecords * sizeof(_MoxEventId)));
    for (int i = kBlockRecords - 1; i > 0; --i) {
      unsigned char* r = block + static_cast<size_t>(i) * sizeof(_MoxEventId);
      Q3_POISON(r, sizeof(_MoxEventId));
      freeList->InsertItem(r);
    }
    p = block;
  }
  Q3_UNPOISON(p, sizeof(_MoxEventId));
  return p;
}

void _MoxEventId::operator delete(void* p) {
  if (!p) return;
  std::lock_guard<std::mutex> hold(freeListMutex);
  // A freed record is poisoned under AddressSanitizer, so that a use after
  // free or a second free of a registration is reported.
  Q3_POISON(p, sizeof(_MoxEventId));
  freeList->InsertItem(p);
}

int _MoxEventId::FreeCount() {
  std::lock_guard<std::mutex> hold(freeListMutex);
  return freeList ? freeList->NumItems() : 0;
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
  timers.DeleteAll();
  signals.DeleteAll();
  ios.DeleteAll();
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
  // Sorted insertion behind every timer that is not later, so equal expiries
  // keep the order of insertion. A timer due before all others goes to the
  // front at once; otherwise the place is searched from the end.
  auto* first = static_cast<_MoxEventId*>(timers.first);
  if (!first || Later(first, t->expirySec, t->expiryUsec)) {
    timers.InsertFront(t);
    t->timerState = _MoxEventId::kTimerListed;
    return;
  }
  MoxListItem* after = timers.last;
  while (after && Later(static_cast<_MoxEventId*>(after), t->expirySec, t->expiryUsec))
    after = after->prev;
  if (after)
    timers.AppendItem(after, t);
  else
    timers.InsertFront(t);
  t->timerState = _MoxEventId::kTimerListed;
}

void _MoxSession::SetSelectMasks() {
  pollFds.clear();
  pollIds.clear();
  numFds = 0;
  for (MoxListItem* i = ios.first; i; i = i->next) {
    auto* r = static_cast<_MoxEventId*>(i);
    short events = 0;
    if (r->condition & MOX_IO_READ) events |= POLLIN;
    if (r->condition & MOX_IO_WRITE) events |= POLLOUT;
    if (r->condition & MOX_IO_EXCEPT) events |= POLLPRI;
    pollFds.push_back(pollfd{r->fd, events, 0});
    pollIds.push_back(r);
    if (r->fd + 1 > numFds) numFds = r->fd + 1;
  }
  if (wakeFd >= 0) pollFds.push_back(pollfd{wakeFd, POLLIN, 0});
  pollDirty = false;
}

bool _MoxSession::EnsureWake() {
  if (wakeNode) return true;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  MoxSessionListLock();
  wakeNode = moxsession::AcquireWake(fd);
  MoxSessionListUnlock();
  wakeFd = fd;
  pollDirty = true;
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
  MoxSocket::Startup();
  loopDepth = 0;
  terminated = false;
  clockSeconds = RealSeconds();
  impl = new _MoxSession;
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
  delete impl;
  impl = nullptr;
  MoxSocket::Cleanup();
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

void MoxSession::MainLoop() {
  _MoxSession* s = impl;
  ++s->runningLoops;
  const int d = ++loopDepth;
  if (!terminated) {
    for (;;) {
      MainLoopCycle();
      if (loopDepth < d || terminated) break;
    }
  }
  --s->runningLoops;
  // The last loop or cycle to return deletes a terminated session.
  if (terminated && !s->Busy()) delete this;
}

void MoxSession::MainLoopCycle() {
  _MoxSession* s = impl;
  ++s->runningCycles;
  struct Leave {
    MoxSession* session;
    ~Leave() {
      _MoxSession* st = session->impl;
      --st->runningCycles;
      if (session->terminated && !st->Busy()) delete session;
    }
  } leave{this};

  // 1. Signals that arrived already: run them and make no wait.
  s->CollectSignals();
  bool ready = false;
  if (s->pendingSignalsHead < s->pendingSignals.size()) {
    if (terminated) return;
  } else {
    // 2. Time-out to the first timer, none without timers.
    timespec timeout;
    timespec* wait = nullptr;
    if (s->timers.first) {
      timespec now;
      moxsession::MonoNow(&now);
      clockSeconds = RealSeconds();
      static_cast<_MoxEventId*>(s->timers.first)->TimerRemaining(now, &timeout);
      wait = &timeout;
    }
    // 3. One wait over the poll set; a failure counts as nothing ready.
    if (s->pollDirty) s->SetSelectMasks();
    int n = ppoll(s->pollFds.data(), static_cast<nfds_t>(s->pollFds.size()), wait, nullptr);
    if (terminated) return;
    ready = n > 0;
    if (ready && s->wakeFd >= 0 && s->pollFds.back().revents) s->DrainWake();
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
  if (ready) {
    const size_t ioCount = s->pollIds.size();
    for (size_t i = 0; i < ioCount; ++i) {
      short re = s->pollFds[i].revents;
      if (!re) continue;
      _MoxEventId* r = s->pollIds[i];
      // The readiness select reports; a descriptor closed behind the
      // session's back (POLLNVAL) is reported ready so its owner sees it.
      bool hit = ((r->condition & MOX_IO_READ) && (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) ||
                 ((r->condition & MOX_IO_WRITE) && (re & (POLLOUT | POLLERR | POLLNVAL))) ||
                 ((r->condition & MOX_IO_EXCEPT) && (re & (POLLPRI | POLLNVAL)));
      if (hit) s->pendingIo.push_back(r);
    }
    if (terminated) return;
    while (TakeFront(s->pendingIo, s->pendingIoHead, &id)) {
      if (!id) continue;
      if (id->ioCallback) id->ioCallback(id->closure, id->fd, id);
      if (terminated) return;
    }
  }

  // 6. Timers due at one clock reading, at most as many as are listed now.
  int count = s->timers.count;
  if (count <= 0) return;
  timespec now;
  moxsession::MonoNow(&now);
  clockSeconds = RealSeconds();
  const int64_t nowSec = static_cast<int64_t>(now.tv_sec);
  const int32_t nowUsec = static_cast<int32_t>(now.tv_nsec / 1000);
  for (int k = 0; k < count; ++k) {
    auto* t = static_cast<_MoxEventId*>(s->timers.first);
    if (!t || Later(t, nowSec, nowUsec)) break;
    s->timers.RemoveItem(t);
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
  impl->ios.AppendEnd(r);
  impl->pollDirty = true;
  if (id) *id = r;
  return true;
}

void MoxSession::RemoveIo(_MoxEventId* id) {
  if (!IsKind(id, _MoxEventId::kIo)) return;
  DropPending(impl->pendingIo, impl->pendingIoHead, id);
  impl->ios.DeleteItem(id);
  impl->pollDirty = true;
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
  impl->timers.DeleteItem(id);
}

namespace {

// Takes a timer out of the list, or marks every running frame of it so that
// it survives its callback; the caller re-inserts it.
void Unschedule(_MoxSession* s, _MoxEventId* t) {
  if (t->timerState == _MoxEventId::kTimerListed) {
    s->timers.RemoveItem(t);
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
