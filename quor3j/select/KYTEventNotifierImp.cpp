/*
 * Keeps timer commands and descriptor clients, and calls both back around a wait that is armed
 * through enableTimer and disableTimer. A timer command sits either in a binary heap ordered by
 * expiry or, when its interval is zero and a dispatch is under way, in a list run before that
 * dispatch ends. notifyPending and expireEvents are the two dispatch paths; both expect the caller
 * to hold the lock, and release it only around callbacks. The flags notifying and expiring hold
 * back re-arming until the dispatch ends, when requestNextCallBack arms one wait for the heap's
 * head.
 */
#include "select/KYTEventNotifierImp.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "base/KYTThreadId.h"

// Milliseconds; the constructor copies it, so a later change affects only notifiers created
// afterwards.
int KYTEventNotifierImp::defaultResolution = 10;

namespace {

// Holds the notifier's recursive lock for a scope on the timer paths. It
// keeps the owner and depth protocol of KYTReentMutex::lock and unlock (only
// the owner writes owner and count; a thread that reads its own id in owner
// holds the lock), with one look-up of the caller's id for both ends and the
// system mutex called directly.
class TimerGuard {
 public:
  // An object without a mutex makes the guard do nothing at either end.
  explicit TimerGuard(KYTLockableObj& object) : mutex_(object.mutex) {
    if (!mutex_) return;
    const unsigned me = kytCurrentThreadId();
    // A relaxed read is enough: owner can equal this thread's id only if this thread stored it,
    // and it clears it before unlocking.
    if (__atomic_load_n(&mutex_->owner, __ATOMIC_RELAXED) == me) {
      addCount(1);
      return;
    }
    if (pthread_mutex_lock(&mutex_->mutex) != 0) {
      mutex_ = nullptr;  // not held: nothing to release
      return;
    }
    addCount(1);
    __atomic_store_n(&mutex_->owner, me, __ATOMIC_RELAXED);
    outermost_ = true;
  }
  ~TimerGuard() {
    if (!mutex_) return;
    // A nested guard takes the count from 1 to 2 and back to 1, leaving the mutex to the outermost
    // guard.
    addCount(-1);
    if (!outermost_) return;
    // Must come before the unlock; afterwards it could wipe out the id stored by the next holder.
    __atomic_store_n(&mutex_->owner, 0u, __ATOMIC_RELAXED);
    (void)pthread_mutex_unlock(&mutex_->mutex);
  }
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;

 private:
  // The separate load and store lose no update because only the thread holding the mutex gets
  // here.
  void addCount(int d) {
    __atomic_store_n(&mutex_->count, __atomic_load_n(&mutex_->count, __ATOMIC_RELAXED) + d,
                     __ATOMIC_RELAXED);
  }

  KYTReentMutex* mutex_;
  bool outermost_ = false;
};

}  // namespace

KYTEventNotifier::~KYTEventNotifier() = default;

void KYTEventNotifier::activateEvent(KYTTimerCmd& command, const KYTTimeInterval& now) {
  command.expiry.setToSum(KYTTimeInterval(command.intervalSeconds, command.intervalMilliSeconds),
                          now);
  addEvent(command);
}

// The heap and the queueing steps are used in this file only: inline, so
// that a library built position-independent still inlines them into the
// timer calls.
inline bool KYTTimerHeap::before(const KYTTimerCmd* a, const KYTTimerCmd* b) {
  // Equal expiries fall back to the insertion number, so such commands run in the order they were
  // queued.
  if (a->expiry != b->expiry) return a->expiry < b->expiry;
  return a->sequence < b->sequence;
}

// Every move within the heap goes through here, which keeps heapIndex equal to the command's real
// position; remove relies on it.
inline void KYTTimerHeap::place(size_t i, KYTTimerCmd* command) {
  heap_[i] = command;
  command->heapIndex = static_cast<int32_t>(i);
}

// Parents slide down into the gap and the command is written once at the end. The parent of slot 5
// is slot 2, whose children are 5 and 6.
inline void KYTTimerHeap::siftUp(size_t i) {
  KYTTimerCmd* c = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!before(c, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, c);
}

inline void KYTTimerHeap::siftDown(size_t i) {
  KYTTimerCmd* c = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], c)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, c);
}

inline void KYTTimerHeap::insert(KYTTimerCmd* command) {
  command->sequence = ++sequence_;
  heap_.push_back(command);
  siftUp(heap_.size() - 1);
}

// Finds the command by heapIndex and never reads its expiry, so activateEvent may change the
// expiry of a command that is still queued. The command must be in the heap.
inline void KYTTimerHeap::remove(KYTTimerCmd* command) {
  const size_t i = static_cast<size_t>(command->heapIndex);
  KYTTimerCmd* last = heap_.back();
  heap_.pop_back();
  command->heapIndex = -1;
  // The command was itself the last element, so the pop already removed it and no gap is left.
  if (i >= heap_.size()) return;
  place(i, last);
  // The last element may come from another subtree, so it can be earlier than its new parent as
  // well as later than its new children.
  if (i > 0 && before(last, heap_[(i - 1) / 2]))
    siftUp(i);
  else
    siftDown(i);
}

inline KYTTimerCmd* KYTTimerHeap::removeFirst() {
  KYTTimerCmd* c = first();
  if (c) remove(c);
  return c;
}

void KYTTimerHeap::wipeOut() {
  for (KYTTimerCmd* c : heap_) c->heapIndex = -1;
  heap_.clear();
}

// The threshold is one millisecond below the resolution: 9 ms for the default of 10.
KYTEventNotifierImp::KYTEventNotifierImp(int slots)
    : expireBeforeNotify(1),
      readClients(new KYTIOEventMgr(slots)),
      writeClients(new KYTIOEventMgr(slots)),
      exceptionClients(new KYTIOEventMgr(slots)),
      resolutionThreshold(0, defaultResolution - 1),
      requestedCallBack(0, 0),
      resolutionMs(defaultResolution),
      lock(1),
      expiring(0),
      notifying(0) {
  currentTime.setToMonotonicTime();
}

KYTEventNotifierImp::~KYTEventNotifierImp() {
  nullTimers.removeAll();
  timerQueue.wipeOut();
  delete readClients;
  delete writeClients;
  delete exceptionClients;
}

KYTIOClient* KYTEventNotifierImp::registeredReadClient(int descriptor) const {
  KYTLock guard(lock);
  return readClients->client(descriptor);
}

KYTIOClient* KYTEventNotifierImp::registeredWriteClient(int descriptor) const {
  KYTLock guard(lock);
  return writeClients->client(descriptor);
}

KYTIOClient* KYTEventNotifierImp::registeredExceptionClient(int descriptor) const {
  KYTLock guard(lock);
  return exceptionClients->client(descriptor);
}

// The client is entered before notification is enabled, both under one lock, so a readiness report
// handled under the lock finds it in the table.
void KYTEventNotifierImp::addReadClient(KYTIOClient& client, int descriptor) {
  KYTLock guard(lock);
  readClients->put(client, descriptor);
  enableReadNotification(descriptor);
}

void KYTEventNotifierImp::addWriteClient(KYTIOClient& client, int descriptor) {
  KYTLock guard(lock);
  writeClients->put(client, descriptor);
  enableWriteNotification(descriptor);
}

void KYTEventNotifierImp::addExceptionClient(KYTIOClient& client, int descriptor) {
  KYTLock guard(lock);
  exceptionClients->put(client, descriptor);
  enableExceptNotification(descriptor);
}

void KYTEventNotifierImp::dropReadClient(int descriptor) {
  KYTLock guard(lock);
  readClients->remove(descriptor);
  disableReadNotification(descriptor);
}

void KYTEventNotifierImp::dropWriteClient(int descriptor) {
  KYTLock guard(lock);
  writeClients->remove(descriptor);
  disableWriteNotification(descriptor);
}

void KYTEventNotifierImp::dropExceptionClient(int descriptor) {
  KYTLock guard(lock);
  exceptionClients->remove(descriptor);
  disableExceptNotification(descriptor);
}

// Compares with the stored currentTime, so callers refresh that first. With a threshold of 9 ms, a
// command 9 ms ahead counts as due and one 10 ms ahead does not.
bool KYTEventNotifierImp::due(const KYTTimerCmd& command) const {
  if (currentTime >= command.expiry) return true;
  KYTTimeInterval left;
  left.setToDifference(command.expiry, currentTime);
  return left <= resolutionThreshold;
}

// The command must be queued: a negative heapIndex is taken to mean that it is in nullTimers.
inline void KYTEventNotifierImp::unlinkCommand(KYTTimerCmd& command) {
  if (command.heapIndex >= 0)
    timerQueue.remove(&command);
  else
    nullTimers.remove(&command);
}

void KYTEventNotifierImp::addEvent(KYTTimerCmd& command) {
  KYTLock guard(lock);
  queueCommand(command);
}

void KYTEventNotifierImp::activateEvent(KYTTimerCmd& command, const KYTTimeInterval& now) {
  TimerGuard guard(lock);
  // The loop reads the expiry of a queued command only under the lock.
  command.expiry.setToSum(KYTTimeInterval(command.intervalSeconds, command.intervalMilliSeconds), now);
  // The activation's own reading is the time of the queueing.
  queueCommand(command, &now);
}

inline void KYTEventNotifierImp::queueCommand(KYTTimerCmd& command, const KYTTimeInterval* now) {
  if (command.queued()) unlinkCommand(command);
  if (now)
    currentTime = *now;
  else
    currentTime.setToMonotonicTime();
  // The flags belong to the notifier, not to a thread, so an activation from another thread during
  // a callback also counts as dispatching.
  const bool dispatching = notifying || expiring;
  if (command.intervalSeconds == 0 && command.intervalMilliSeconds == 0 && dispatching) {
    nullTimers.extend(&command);
    return;
  }
  // Short intervals are set to the threshold. At 1.000 s a 3 ms command gets expiry 1.009 s, which
  // is already due, so a newly armed wait is the full 10 ms.
  if (command.intervalSeconds == 0 && command.intervalMilliSeconds <= resolutionMs)
    command.expiry.setToSum(currentTime, resolutionThreshold);
  timerQueue.insert(&command);
  // A call at or before the head's expiry already asked for (the usual
  // case for a command queued behind others): nothing more to do.
  if (dispatching || callBackCovers(*timerQueue.first())) return;
  requestNextCallBack();
}

inline bool KYTEventNotifierImp::callBackCovers(const KYTTimerCmd& head) const {
  // The wait computed by requestNextCallBack is zero only with a resolution
  // of 0, which it reports.
  return requestedCallBack > KYTTimeInterval(0, 0) && !(requestedCallBack > head.expiry) &&
         resolutionMs != 0;
}

// Has no effect on a command already taken out for its callback; that call still goes ahead.
void KYTEventNotifierImp::cancelEvent(KYTTimerCmd& command) {
  TimerGuard guard(lock);
  if (command.queued()) unlinkCommand(command);
}

// Needs the lock held. Commands that callbacks append are run too, so the loop ends only once the
// list is found empty.
void KYTEventNotifierImp::runNullTimers() {
  while (KYTTimerCmd* command = nullTimers.removeFirst()) {
    lock.unlock();
    command->processTimerEvent();
    lock.lock();
  }
}

void KYTEventNotifierImp::flushNullTimers() {
  KYTLock guard(lock);
  runNullTimers();
}

void KYTEventNotifierImp::notifyPending(int descriptor, KYTIOEventMgr* table,
                                        void (KYTIOClient::*call)(int),
                                        void (KYTEventNotifierImp::*disableNotification)(int)) {
  notifying = 1;
  if (expireBeforeNotify) expireEvents();
  // Looked up after the timers have run, since their callbacks may have dropped or replaced the
  // client. With no client left, notification is switched off for the descriptor.
  if (KYTIOClient* client = table->client(descriptor)) {
    lock.unlock();
    (client->*call)(descriptor);
    lock.lock();
  } else {
    (this->*disableNotification)(descriptor);
  }
  runNullTimers();
  // Cleared only after the null timers, so that zero intervals activated by them still join the
  // list instead of the heap.
  notifying = 0;
  if (!timerQueue.empty()) {
    currentTime.setToMonotonicTime();
    requestNextCallBack();
  }
}

void KYTEventNotifierImp::notifyReadPending(int descriptor) {
  notifyPending(descriptor, readClients, &KYTIOClient::processIORead,
                &KYTEventNotifierImp::disableReadNotification);
}

void KYTEventNotifierImp::notifyWritePending(int descriptor) {
  notifyPending(descriptor, writeClients, &KYTIOClient::processIOWrite,
                &KYTEventNotifierImp::disableWriteNotification);
}

void KYTEventNotifierImp::notifyExceptPending(int descriptor) {
  notifyPending(descriptor, exceptionClients, &KYTIOClient::processIOException,
                &KYTEventNotifierImp::disableExceptNotification);
}

void KYTEventNotifierImp::expireEvents() {
  expiring = 1;
  // Zero means no wait is outstanding, which lets requestNextCallBack arm a new one. Inside a
  // notification the earlier request still stands.
  if (!notifying) requestedCallBack = KYTTimeInterval(0, 0);
  if (!timerQueue.empty()) currentTime.setToMonotonicTime();
  if (!timerQueue.empty() && due(*timerQueue.first())) {
    do {
      // Taken out before the call, so the callback can activate the same command again; the
      // pointer is not used after it returns.
      KYTTimerCmd* command = timerQueue.removeFirst();
      lock.unlock();
      command->processTimerEvent();
      lock.lock();
    } while (!timerQueue.empty() && !allExpired());
  }
  runNullTimers();
  expiring = 0;
  if (!notifying && !timerQueue.empty()) requestNextCallBack();
}

// Needs a non-empty heap and a fresh currentTime.
void KYTEventNotifierImp::requestNextCallBack() {
  const KYTTimerCmd& head = *timerQueue.first();
  if (callBackCovers(head)) return;
  KYTTimeInterval wanted(0, resolutionMs);
  if (!due(head)) wanted.setToDifference(head.expiry, currentTime);
  if (wanted.sec == 0 && wanted.msec == 0) {
    std::fputs("KYTEventNotifierImp: BAD TIMER VALUES!\n", stdout);
    std::fflush(stdout);
    std::abort();
  }
  if (requestedCallBack <= KYTTimeInterval(0, 0)) {
    enableTimer(wanted.sec, wanted.msec);
    requestedCallBack = head.expiry;
  } else if (requestedCallBack > head.expiry) {
    // The new head is earlier than the pending request. With a wait set for 5.000 s and a head at
    // 4.980 s, at 4.950 s the wait is replaced by one of 30 ms.
    disableTimer();
    enableTimer(wanted.sec, wanted.msec);
    requestedCallBack = head.expiry;
  }
}
