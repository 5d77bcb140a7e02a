/*
 * Backs sleeping threads, shared error records and intrusive lists with pthreads, an eventfd and
 * the system clocks. A wait drops the caller's cs, sleeps in waitEvent under the separate evMutex
 * and takes cs again. A signal needs just evMutex and leaves a flag set, so one sent after cs is
 * dropped but before the sleep begins is not lost. With a second handle the sleep moves from the
 * condition variable to poll. The list calls take no lock, so callers must serialise them.
 */
#include "Wrapper/Userlevel/C/fenlCW_Shims.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "transport_utils/kytAlloc.h"

namespace {

struct Held {
  explicit Held(kyt_lock *l) : lock(l) { kyt_lock_enter(lock); }
  ~Held() { kyt_lock_leave(lock); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  kyt_lock *lock;
};


// Reading an eventfd sets its counter back to zero. The descriptor is non-blocking, so a read at
// zero fails instead of stalling a caller that holds evMutex.
void drainFd(int fd) {
  uint64_t v;
  if (fd >= 0) {
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
  }
}

// Takes the event when it is set; evMutex held.
int takeEvent(fenlCW_CondVar *cv) {
  // Flag and counter are cleared under one hold of evMutex, so a single waiter gets the signal and
  // others that woke go back to sleep.
  if (!cv->evSet) return 0;
  cv->evSet = 0;
  drainFd(cv->evFd);
  return 1;
}

// The wait itself, outside cs. limitMs < 0: no limit.
int waitEvent(fenlCW_CondVar *cv, int64_t limitMs) {
  const uint64_t deadline = limitMs < 0 ? 0 : fenlCW_monotonicMs() + uint64_t(limitMs);
  pthread_mutex_lock(&cv->evMutex);
  for (;;) {
    // Checked before the time limit, so a limit of 0 still collects an event already set.
    if (takeEvent(cv)) {
      pthread_mutex_unlock(&cv->evMutex);
      return FENLCW_WAIT_EVENT;
    }
    int64_t left = -1;
    if (limitMs >= 0) {
      uint64_t now = fenlCW_monotonicMs();
      if (now >= deadline) break;
      left = int64_t(deadline - now);
    }
    // Read again on each round, because fenlCW_CondVar_setSecondHandle may change the handles
    // during a sleep. poll runs without evMutex so that signals can get in.
    if (cv->nHandles == 2 && cv->secondFd >= 0 && cv->evFd >= 0) {
      struct pollfd fds[2] = {{cv->evFd, POLLIN, 0}, {cv->secondFd, POLLIN, 0}};
      pthread_mutex_unlock(&cv->evMutex);
      // Polls for at most a second, so that a handle replaced or removed meanwhile is noticed on
      // the next round. With left = 2500 the slices are about 1000, 1000 and 500.
      int slice = left < 0 || left > 1000 ? 1000 : int(left);
      int n = poll(fds, 2, slice);
      pthread_mutex_lock(&cv->evMutex);
      // The event wins when both are ready: with evSet at 1 the loop goes round and takes it.
      if (n > 0 && !cv->evSet && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
        pthread_mutex_unlock(&cv->evMutex);
        return FENLCW_WAIT_SECOND;
      }
      continue;
    }
    if (left < 0) {
      pthread_cond_wait(&cv->evCond, &cv->evMutex);
    } else {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      // The deadline is absolute and tv_nsec must stay below one second, so the excess carries
      // over. With left = 2500 and tv_nsec = 700000000, ns is 1200000000: tv_sec grows by 2 + 1
      // and tv_nsec becomes 200000000.
      uint64_t ns = uint64_t(ts.tv_nsec) + uint64_t(left % 1000) * 1000000u;
      ts.tv_sec += time_t(left / 1000) + time_t(ns / 1000000000u);
      ts.tv_nsec = long(ns % 1000000000u);
      pthread_cond_timedwait(&cv->evCond, &cv->evMutex, &ts);
    }
  }
  pthread_mutex_unlock(&cv->evMutex);
  return FENLCW_WAIT_TIMEOUT;
}

int waitWithCs(fenlCW_CondVar *cv, int64_t limitMs) {
  // The caller must hold cs exactly once; a deeper recursive hold would keep other threads out for
  // the whole wait. What cs protects may have changed on return.
  kyt_lock_leave(&cv->cs);
  int rc = waitEvent(cv, limitMs);
  kyt_lock_enter(&cv->cs);
  return rc;
}

pthread_mutex_t g_pktRefLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> g_pktRefUsers{0};
std::atomic<fenlCW_LogHook> g_logHook{nullptr};
std::atomic<uint32_t> g_testSeconds{0};

fenlCW_Link *linkOf(const fenlCW_List *list, const void *element) {
  return reinterpret_cast<fenlCW_Link *>(const_cast<char *>(static_cast<const char *>(element)) +
                                         list->linkOffset);
}
void *elementOf(const fenlCW_List *list, fenlCW_Link *link) {
  return reinterpret_cast<char *>(link) - list->linkOffset;
}
// The list itself serves as a link: first and last lie where next and prev do in fenlCW_Link, so
// the ends need no special case. The field order must stay so.
fenlCW_Link *headOf(const fenlCW_List *list) {
  return reinterpret_cast<fenlCW_Link *>(const_cast<fenlCW_List *>(list));
}
void linkBetween(fenlCW_Link *prev, fenlCW_Link *next, fenlCW_Link *link) {
  link->prev = prev;
  link->next = next;
  prev->next = link;
  next->prev = link;
}

}  // namespace

extern "C" {

int ErrorInfo_init(ErrorInfo *ei) {
  ei->text[0] = '\0';
  ei->code = 0;
  ei->sysError = 0;
  return kyt_lock_init(&ei->lock) == 0 ? 1 : 0;
}

int ErrorInfo_destroy(ErrorInfo *ei) {
  kyt_lock_destroy(&ei->lock);
  return 1;
}

void ErrorInfo_set(ErrorInfo *ei, const char *file, int line, const char *text, uint32_t code) {
  // Saved first, since taking the lock could change errno.
  const int err = errno;
  Held h(&ei->lock);
  ei->code = code;
  ei->sysError = uint32_t(err);
  if (!file) file = "";
  if (!text) text = "";
  if (err != 0)
    snprintf(ei->text, sizeof ei->text, "%s:%d, %s (errno=%d). ", file, line, text, err);
  else
    snprintf(ei->text, sizeof ei->text, "%s:%d, %s", file, line, text);
}

int ErrorInfo_append(ErrorInfo *ei, const char *text) {
  if (!text) return 0;
  Held h(&ei->lock);
  size_t have = strnlen(ei->text, sizeof ei->text - 1);
  size_t add = strlen(text);
  // The text goes in whole or not at all: after 1000 characters, 22 more fit and 23 are refused.
  if (have + add >= 1023) return 0;
  memcpy(ei->text + have, text, add + 1);
  return 1;
}

void ErrorInfo_copyText(ErrorInfo *ei, char *buf, uint32_t size) {
  if (!buf || size == 0) return;
  Held h(&ei->lock);
  snprintf(buf, size, "%s", ei->text);
}

void ErrorInfo_copyOut(ErrorInfo *ei, fenl_Error *out) {
  if (!out) return;
  Held h(&ei->lock);
  snprintf(out->text, sizeof out->text, "%s", ei->text);
  out->code = ei->code;
  out->sysError = ei->sysError;
}

void ErrorInfo_setCode(ErrorInfo *ei, uint32_t code) {
  Held h(&ei->lock);
  ei->code = code;
}

uint32_t ErrorInfo_getCode(ErrorInfo *ei) {
  Held h(&ei->lock);
  return ei->code;
}

int fenlCW_CondVar_init(fenlCW_CondVar *cv) {
  // Each failing step undoes the ones before it, so after a 0 there is nothing to destroy.
  if (kyt_lock_init(&cv->cs) != 0) return 0;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // Must be the clock that waitEvent builds its deadlines from, or timed waits would end at the
    // wrong moment.
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&cv->evCond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    kyt_lock_destroy(&cv->cs);
    return 0;
  }
  if (pthread_mutex_init(&cv->evMutex, nullptr) != 0) {
    pthread_cond_destroy(&cv->evCond);
    kyt_lock_destroy(&cv->cs);
    return 0;
  }
  cv->evSet = 0;
  cv->evFd = -1;
  cv->secondFd = -1;
  cv->nHandles = 1;
  return 1;
}

// No thread may still be waiting or signalling. secondFd stays open, as it belongs to its owner.
void fenlCW_CondVar_destroy(fenlCW_CondVar *cv) {
  kyt_lock_destroy(&cv->cs);
  pthread_cond_destroy(&cv->evCond);
  pthread_mutex_destroy(&cv->evMutex);
  if (cv->evFd >= 0) close(cv->evFd);
  cv->evFd = -1;
}

int fenlCW_CondVar_wait(fenlCW_CondVar *cv) { return waitWithCs(cv, -1); }

int fenlCW_CondVar_timedWait(fenlCW_CondVar *cv, uint32_t seconds, uint32_t milliseconds) {
  return waitWithCs(cv, int64_t(seconds) * 1000 + milliseconds);
}

int fenlCW_CondVar_waitUntil(fenlCW_CondVar *cv, uint64_t seconds, uint32_t milliseconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t target = seconds * 1000u + milliseconds;
  const uint64_t current = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
  // Returns without leaving cs and without taking a set event, which stays for the next wait.
  if (target <= current) return FENLCW_WAIT_EVENT;
  uint64_t left = target - current;
  // Keeps the deadline sum in waitEvent from overflowing. The distance is measured once, so later
  // changes of the wall clock do not move the end of the wait.
  if (left > INT64_MAX / 2) left = INT64_MAX / 2;
  return waitWithCs(cv, int64_t(left));
}

void fenlCW_CondVar_signal(fenlCW_CondVar *cv) {
  pthread_mutex_lock(&cv->evMutex);
  // The eventfd is written just on the change from 0 to 1, which keeps its counter in step with
  // the flag however often signals repeat.
  if (!cv->evSet) {
    cv->evSet = 1;
    if (cv->evFd >= 0) {
      uint64_t one = 1;
      ssize_t w = write(cv->evFd, &one, sizeof one);
      (void)w;
    }
  }
  pthread_cond_signal(&cv->evCond);
  pthread_mutex_unlock(&cv->evMutex);
}

int fenlCW_CondVar_setSecondHandle(fenlCW_CondVar *cv, int fd) {
  pthread_mutex_lock(&cv->evMutex);
  int ok = 1;
  if (fd < 0) {
    cv->secondFd = -1;
    cv->nHandles = 1;
  } else {
    if (cv->evFd < 0) {
      // Starts with the flag's value, so counter and evSet agree from the beginning.
      cv->evFd = eventfd(cv->evSet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    if (cv->evFd < 0) {
      ok = 0;
    } else {
      cv->secondFd = fd;
      cv->nHandles = 2;
    }
  }
  // A waiter on the condition variable alone moves over to the descriptors.
  pthread_cond_broadcast(&cv->evCond);
  pthread_mutex_unlock(&cv->evMutex);
  return ok;
}

void fenlCW_CondVar_enter(fenlCW_CondVar *cv) { kyt_lock_enter(&cv->cs); }
void fenlCW_CondVar_leave(fenlCW_CondVar *cv) { kyt_lock_leave(&cv->cs); }

kyt_lock *fenlCW_Lock_create(void) {
  kyt_lock *lock = static_cast<kyt_lock *>(kytMalloc(sizeof(kyt_lock)));
  if (!lock) return nullptr;
  if (kyt_lock_init(lock) != 0) {
    kytFree(lock);
    return nullptr;
  }
  return lock;
}

void fenlCW_Lock_destroy(kyt_lock *lock) {
  if (!lock) return;
  kyt_lock_destroy(lock);
  kytFree(lock);
}

void fenlCW_Lock_lock(kyt_lock *lock) { kyt_lock_enter(lock); }

int fenlCW_Lock_tryLock(kyt_lock *lock, int *result) {
  if (pthread_mutex_trylock(&lock->mutex) == 0) return 1;
  if (result) *result = 0;
  return 0;
}

void fenlCW_Lock_unlock(kyt_lock *lock) { kyt_lock_leave(lock); }

void fenlCW_Lock_enterBusy(kyt_lock *lock, volatile uint32_t *busy) {
  kyt_lock_enter(lock);
  if (busy) *busy = 1;
}

void fenlCW_Lock_leaveBusy(kyt_lock *lock, volatile uint32_t *busy) {
  // Cleared while the lock is still held; after the release this store could wipe the mark of the
  // next owner.
  if (busy) *busy = 0;
  kyt_lock_leave(lock);
}

void fenlCW_PktRefLock_init(void) { g_pktRefUsers++; }
void fenlCW_PktRefLock_destroy(void) {
  // Stops at zero, so a surplus destroy cannot make the count negative. A failed exchange reloads
  // users for the next test.
  int users = g_pktRefUsers.load();
  while (users > 0 && !g_pktRefUsers.compare_exchange_weak(users, users - 1)) {
  }
}
void fenlCW_PktRefLock_enter(void) { pthread_mutex_lock(&g_pktRefLock); }
void fenlCW_PktRefLock_leave(void) { pthread_mutex_unlock(&g_pktRefLock); }

void *fenlCW_alloc(void *, uint64_t size) {
  // Tested before the cast, which would turn 4294967297 into a request for 1 byte.
  if (size > UINT32_MAX) return nullptr;
  return kytMalloc(uint32_t(size));
}

void fenlCW_free(void *memory) {
  if (memory) kytFree(memory);
}

// Must come before the other list calls. The list may not be copied or moved afterwards, since its
// links hold its own address.
void fenlCW_List_init(fenlCW_List *list, int32_t linkOffset) {
  list->first = headOf(list);
  list->last = headOf(list);
  list->linkOffset = linkOffset;
  list->count = 0;
}

void fenlCW_List_insertTail(fenlCW_List *list, void *element) {
  linkBetween(list->last, headOf(list), linkOf(list, element));
  list->count++;
}

void fenlCW_List_insertHead(fenlCW_List *list, void *element) {
  linkBetween(headOf(list), list->first, linkOf(list, element));
  list->count++;
}

void fenlCW_List_insertBefore(fenlCW_List *list, void *at, void *element) {
  fenlCW_Link *atLink = linkOf(list, at);
  linkBetween(atLink->prev, atLink, linkOf(list, element));
  list->count++;
}

void fenlCW_List_insertAfter(fenlCW_List *list, void *at, void *element) {
  fenlCW_Link *atLink = linkOf(list, at);
  linkBetween(atLink, atLink->next, linkOf(list, element));
  list->count++;
}

void fenlCW_List_remove(fenlCW_List *list, void *element) {
  fenlCW_Link *link = linkOf(list, element);
  // An element that was never inserted needs a zeroed link for this test to work. Whether the
  // element is on this list is not checked.
  if (!link->next || !link->prev) return;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = nullptr;
  link->prev = nullptr;
  if (list->count > 0) list->count--;
}

void *fenlCW_List_popHead(fenlCW_List *list) {
  if (list->first == headOf(list)) return nullptr;
  void *element = elementOf(list, list->first);
  fenlCW_List_remove(list, element);
  return element;
}

void *fenlCW_List_popTail(fenlCW_List *list) {
  if (list->last == headOf(list)) return nullptr;
  void *element = elementOf(list, list->last);
  fenlCW_List_remove(list, element);
  return element;
}

int fenlCW_List_isEmpty(const fenlCW_List *list) { return list->first == headOf(list); }

void *fenlCW_List_first(const fenlCW_List *list) {
  return fenlCW_List_isEmpty(list) ? nullptr : elementOf(list, list->first);
}

void *fenlCW_List_next(const fenlCW_List *list, const void *element) {
  // Removal clears the link, so a loop that removes as it goes must fetch the next element first.
  fenlCW_Link *next = linkOf(list, element)->next;
  return next == headOf(list) || !next ? nullptr : elementOf(list, next);
}

int fenlCW_stat(const char *path, struct stat *st) { return stat(path, st); }

struct tm *fenlCW_localtime(time_t t, struct tm *out) { return localtime_r(&t, out); }

uint64_t fenlCW_monotonicMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t fenlCW_timeSeconds(void) {
  const uint32_t set = g_testSeconds.load(std::memory_order_relaxed);
  return set ? set : uint32_t(time(nullptr));
}

void fenlCW_setTestSeconds(uint32_t seconds) {
  g_testSeconds.store(seconds, std::memory_order_relaxed);
}

void fenlCW_sleepMs(uint32_t ms) {
  // 2500 ms become 2 s and 500000000 ns. When a signal interrupts the sleep, nanosleep leaves the
  // remaining time in ts, so the loop sleeps just the rest.
  struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void fenlCW_emptyHandler(int) {}

// The hook may change while other threads fetch it, and one that fetched the old hook may still
// call it after this returns.
void fenlCW_setLogHook(fenlCW_LogHook hook) { g_logHook.store(hook); }
void fenlCW_clearLogHook(void) { g_logHook.store(nullptr); }
fenlCW_LogHook fenlCW_getLogHook(void) { return g_logHook.load(); }

}  // extern "C"
