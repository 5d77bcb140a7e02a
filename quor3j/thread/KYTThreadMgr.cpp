#include "thread/KYTThreadMgr.h"

#include <cerrno>
#include <cstring>

#include "base/KYTThreadId.h"
#include "thread/KYTThread.h"
#include "thread/KYTThreadMgr_int.h"

namespace {

// Guard the tie between threads and managers (KYTThread::manager and
// KYTThreadMgr::tieUsers_). Never destroyed, so threads still running when
// the process unloads its managers can use them.
pthread_mutex_t gTieLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gTieFree = PTHREAD_COND_INITIALIZER;

}  // namespace

KYTThreadMgr* KYTThreadMgr::holdTie(KYTThread& thread) {
  pthread_mutex_lock(&gTieLock);
  KYTThreadMgr* m = thread.manager;
  if (m) ++m->tieUsers_;
  pthread_mutex_unlock(&gTieLock);
  return m;
}

void KYTThreadMgr::dropTie() {
  pthread_mutex_lock(&gTieLock);
  if (--tieUsers_ == 0) pthread_cond_broadcast(&gTieFree);
  pthread_mutex_unlock(&gTieLock);
}

// The tie lock is not held while the manager's lock is awaited: a thread
// holding one manager's registry may start a thread on another while a
// third leaves the first.
void kytJoinManager(KYTThread& thread) {
  if (KYTThreadMgr* m = KYTThreadMgr::holdTie(thread)) {
    m->registerThread(thread);
    m->dropTie();
  }
}

void kytLeaveManager(KYTThread& thread) {
  thread.setId(0);
  if (KYTThreadMgr* m = KYTThreadMgr::holdTie(thread)) {
    m->unRegisterThread(thread);
    m->dropTie();
  }
}

KYTThreadMgr::KYTThreadMgr(const char* n) : name(n), tieUsers_(0) { pthread_cond_init(&departed_, nullptr); }

KYTThreadMgr::~KYTThreadMgr() {
  // Stopping a thread would end the process (see KYTThread::stop): the
  // threads are let go instead. Once no join or leave is under way (they
  // all hold a tie), nobody else may touch the registry: it is emptied under
  // the tie lock alone.
  pthread_mutex_lock(&gTieLock);
  while (tieUsers_ > 0) pthread_cond_wait(&gTieFree, &gTieLock);
  for (threads.start(); !threads.off(); threads.forth()) threads.item()->manager = nullptr;
  threads.wipeOut();
  pthread_mutex_unlock(&gTieLock);
  pthread_cond_destroy(&departed_);
}

void KYTThreadMgr::registerThread(KYTThread& thread) {
  KYTGuard g(lock);
  threads.extend(&thread);
}

void KYTThreadMgr::unRegisterThread(KYTThread& thread) {
  KYTGuard g(lock);
  threads.search(&thread);
  if (!threads.off()) threads.remove();
  pthread_cond_broadcast(&departed_);
}

KYTThread* KYTThreadMgr::threadByName(const char* text) {
  if (!text) return nullptr;
  KYTGuard g(lock);
  for (threads.start(); !threads.off(); threads.forth())
    if (std::strcmp(threads.item()->name, text) == 0) return threads.item();
  return nullptr;
}

KYTThread* KYTThreadMgr::threadById(unsigned tid) {
  if (tid == 0) return nullptr;
  KYTGuard g(lock);
  for (threads.start(); !threads.off(); threads.forth())
    if (threads.item()->aliveId() == tid) return threads.item();
  return nullptr;
}

KYTThread* KYTThreadMgr::findAlive(unsigned tid) {
  if (tid == 0) return nullptr;
  for (threads.start(); !threads.off(); threads.forth())
    if (threads.item()->aliveId() == tid) return threads.item();
  return nullptr;
}

int KYTThreadMgr::activeThreadCount() {
  KYTGuard g(lock);
  int n = 0;
  for (threads.start(); !threads.off(); threads.forth())
    if (threads.item()->isAlive()) ++n;
  return n;
}

unsigned KYTThreadMgr::notifyAll(int value) {
  KYTGuard g(lock);
  unsigned all = 1;
  for (threads.start(); !threads.off(); threads.forth())
    if (threads.item()->isAlive() && !threads.item()->notify(value)) all = 0;
  return all;
}

unsigned KYTThreadMgr::stopAll() {
  KYTGuard g(lock);
  unsigned all = 1;
  for (threads.start(); !threads.off(); threads.forth())
    if (threads.item()->isAlive() && !threads.item()->stop()) all = 0;
  return all;
}

unsigned KYTThreadMgr::suspendAll() {
  const unsigned me = kytCurrentThreadId();
  KYTThread* self = nullptr;
  unsigned all = 1;
  {
    KYTGuard g(lock);
    for (threads.start(); !threads.off(); threads.forth()) {
      KYTThread* t = threads.item();
      if (!t->isAlive() || t->markedSuspended()) continue;
      if (t->aliveId() == me)
        self = t;  // suspended last, once the registry is free again
      else if (!t->suspend())
        all = 0;
    }
  }
  if (self && !self->suspend()) all = 0;
  return all;
}

unsigned KYTThreadMgr::resumeAll() {
  KYTGuard g(lock);
  unsigned all = 1;
  for (threads.start(); !threads.off(); threads.forth()) {
    KYTThread* t = threads.item();
    if (t->isAlive() && t->markedSuspended() && !t->resume()) all = 0;
  }
  return all;
}

void KYTThreadMgr::waitDeparture() {
  // The wait releases the system mutex: keep count in step with it.
  __atomic_sub_fetch(&lock.count, 1, __ATOMIC_RELAXED);
  pthread_cond_wait(&departed_, &lock.mutex);
  __atomic_add_fetch(&lock.count, 1, __ATOMIC_RELAXED);
}

unsigned KYTThreadMgr::joinAll() {
  const unsigned me = kytCurrentThreadId();
  lock.lock();
  for (;;) {
    bool anyAlive = false;
    pthread_t handle;
    bool claimed = false;
    for (threads.start(); !threads.off() && !claimed; threads.forth()) {
      KYTThread* t = threads.item();
      const unsigned tid = t->aliveId();
      if (tid == 0 || tid == me) continue;  // never waits for itself
      anyAlive = true;
      claimed = t->claimJoin(&handle);
    }
    if (!anyAlive) break;
    if (claimed) {
      lock.unlock();
      if (pthread_join(handle, nullptr) != 0) return 0;
      lock.lock();
    } else {
      waitDeparture();  // detached threads, or joined by someone else
    }
  }
  lock.unlock();
  return 1;
}

unsigned KYTThreadMgr::waitFor(unsigned tid) {
  if (tid == kytCurrentThreadId()) return tid;
  lock.lock();
  for (;;) {
    KYTThread* t = findAlive(tid);
    if (!t) break;
    pthread_t handle;
    if (t->claimJoin(&handle)) {
      lock.unlock();
      (void)pthread_join(handle, nullptr);
      return tid;
    }
    waitDeparture();
  }
  lock.unlock();
  return tid;
}

unsigned KYTThreadMgr::joinMultiple(int count, unsigned* ids, unsigned waitAll) {
  if (count < 1 || !ids) return 0;
  if (waitAll) {
    for (int i = 0; i < count; ++i) waitFor(ids[i]);
    return ids[count - 1];
  }
  lock.lock();
  for (;;) {
    for (int i = 0; i < count; ++i)
      if (!findAlive(ids[i])) {
        lock.unlock();
        return ids[i];
      }
    waitDeparture();
  }
}

void KYTThreadMgr::setConcurrency(int level) { (void)pthread_setconcurrency(level); }

int KYTThreadMgr::getConcurrency() { return pthread_getconcurrency(); }

KYTThreadMgrIterator KYTThreadMgr::threadIterator() { return KYTThreadMgrIterator(this); }
