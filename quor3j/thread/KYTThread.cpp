/*
 * Runs a thread object on top of pthreads and tracks it by its kernel thread id. start() registers
 * the object, creates the thread and meets it through a handshake; threadFuncWrapper then holds
 * while suspended, runs the body and unregisters through exitInstance(). A nonzero id means a
 * thread is running, so the calls that act on a thread read it first and report ESRCH at 0.
 * stateLock_ guards the handle, the right to join and the suspend flag. The self-disposing variant
 * holds a reference to itself from initInstance() to exitInstance(), so no code may touch such an
 * object after exitInstance().
 */
#include "thread/KYTThread.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/KYTThreadId.h"
#include "thread/KYTThread_int.h"
#include "thread/KYTThreadMgr_int.h"

KYTThreadMgr KYTThread::dfltThreadMgr("");

// The starter and the new thread meet here: the starter has stored the
// handle, the new thread has stored its id. It lives on the starter's stack.
struct KYTThread::StartHandshake {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool handleStored = false;
  bool idStored = false;
  ~StartHandshake() {
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
  }
};

namespace {

// Monotonic, so setting the system clock neither stretches nor shortens a sleep.
int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// -1 is also a valid nice value, so errno is cleared first and only a nonzero errno marks a
// failure. *err is written only then; callers preset it to 0.
int niceOf(unsigned tid, int* err) {
  errno = 0;
  int p = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (p == -1 && errno != 0) {
    *err = errno;
    return -1;
  }
  return p;
}

// Sets the nice value of a kernel thread; a value below what RLIMIT_NICE
// lets this process reach is raised to the best one it may have.
int setNiceOf(unsigned tid, int priority) {
  if (priority < -20) priority = -20;
  if (priority > 19) priority = 19;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) == 0) return 0;
  int err = errno;
  struct rlimit rl;
  if ((err == EACCES || err == EPERM) && getrlimit(RLIMIT_NICE, &rl) == 0) {
    // RLIMIT_NICE counts upwards from 1 for nice 19 to 40 for nice -20. With a limit of 25 the
    // best value is 20 - 25 = -5: a refused -10 is retried as -5. A limit of 0 gives 20, which is
    // out of range, so the first error stands.
    long best = 20 - static_cast<long>(rl.rlim_cur == RLIM_INFINITY ? 40 : rl.rlim_cur);
    if (best < -20) best = -20;
    if (best > priority && best <= 19) {
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), static_cast<int>(best)) == 0) return 0;
      err = errno;
    }
  }
  return err;
}

}  // namespace

// Splits a wait into seconds and microseconds: 1 s and 2500 ms become 3 s and 500000 us.
KYTSleepWait kytSleepWait(long seconds, long milliseconds) {
  if (milliseconds >= 1000) {
    seconds += milliseconds / 1000;
    milliseconds %= 1000;
  }
  return KYTSleepWait{seconds, milliseconds * 1000};
}

KYTThread::KYTThread(KYTThreadMgr& m, const char* n)
    : manager(&m),
      name(n),
      id(0),
      lastError(0),
      stackSize(0),
      suspended(0),
      status(0),
      detached(0),
      daemon(0),
      bound(0),
      newLwp(0) {
  pthread_mutex_init(&stateLock_, nullptr);
  pthread_cond_init(&resumed_, nullptr);
}

KYTThread::KYTThread(const char* n) : KYTThread(dfltThreadMgr, n) {}

KYTThread::~KYTThread() {
  // An ended thread that nobody joined releases its resources.
  if (joinable_) pthread_detach(handle_);
  pthread_cond_destroy(&resumed_);
  pthread_mutex_destroy(&stateLock_);
}

unsigned KYTThread::notify(int) { return 0; }

void KYTThread::initInstance() { kytJoinManager(*this); }

void KYTThread::exitInstance() { kytLeaveManager(*this); }

void KYTThread::sleep(long seconds, long milliseconds) {
  const KYTSleepWait w = kytSleepWait(seconds, milliseconds);
  // Back to whole milliseconds, since poll() takes an int of them. Waits longer than INT_MAX ms
  // are done in several rounds, and a round cut short by a signal is followed by one for the time
  // left until the deadline.
  const int64_t total = static_cast<int64_t>(w.sec) * 1000 + w.usec / 1000;
  if (total <= 0) return;
  // A signal does not cut the wait short.
  const int64_t deadline = monotonicMs() + total;
  for (int64_t left = total; left > 0; left = deadline - monotonicMs())
    (void)poll(nullptr, 0, left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

void KYTThread::yield() { sched_yield(); }

unsigned KYTThread::currentThreadId() { return kytCurrentThreadId(); }

int KYTThread::getCurrentPriority() {
  int err = 0;
  return niceOf(kytCurrentThreadId(), &err);
}

unsigned KYTThread::setCurrentPriority(int priority) {
  return setNiceOf(kytCurrentThreadId(), priority) == 0;
}

// Stored as 0 or 1 and read by the next start(); a thread already running keeps the mode it was
// created with.
void KYTThread::setFlags(unsigned det, unsigned bnd, unsigned lwp, unsigned dmn) {
  detached = det ? 1 : 0;
  bound = bnd ? 1 : 0;
  newLwp = lwp ? 1 : 0;
  daemon = dmn ? 1 : 0;
}

int KYTThread::start() {
  pthread_mutex_lock(&stateLock_);
  if (aliveId() != 0) {
    pthread_mutex_unlock(&stateLock_);
    return EBUSY;  // one object runs one thread at a time
  }
  if (joinable_) {
    // An earlier run that ended without a join.
    pthread_detach(handle_);
    joinable_ = false;
  }
  if (suspended) suspended = 1;
  pthread_mutex_unlock(&stateLock_);

  // Registration comes before creation, so each failure below has to undo it with exitInstance().
  initInstance();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A stackSize of 0 or less keeps the library's default. A size the library refuses skips
  // creation and takes the same failure path as a failed pthread_create().
  int rc = stackSize > 0 ? pthread_attr_setstacksize(&attr, static_cast<size_t>(stackSize)) : 0;
  StartHandshake hs;
  pthread_t handle;
  if (rc == 0) {
    // Must be set before creation, because the new thread reads it as its first step.
    handshake_ = &hs;
    rc = pthread_create(&handle, &attr, threadFuncWrapper, this);
  }
  pthread_attr_destroy(&attr);
  setLastError(rc);
  if (rc != 0) {
    handshake_ = nullptr;
    status = -1;
    // A thread that disposes of itself may be gone after this.
    exitInstance();
    return rc;
  }

  // The new thread is still held in threadFuncWrapper until handleStored, so the object exists
  // here and the body cannot run before the handle is in place.
  pthread_mutex_lock(&stateLock_);
  handle_ = handle;
  joinable_ = !detached;
  // Remembered apart from detached, which setFlags() may change later; join() uses it to tell
  // EINVAL from ESRCH.
  createdDetached_ = detached != 0;
  pthread_mutex_unlock(&stateLock_);

  // From here on the new thread may end and (a KYTGCThread) dispose of the
  // object: only the handshake is touched.
  pthread_mutex_lock(&hs.m);
  hs.handleStored = true;
  pthread_cond_broadcast(&hs.c);
  while (!hs.idStored) pthread_cond_wait(&hs.c, &hs.m);
  pthread_mutex_unlock(&hs.m);
  return 0;
}

void* KYTThread::threadFuncWrapper(void* arg) {
  KYTThread* t = static_cast<KYTThread*>(arg);
  StartHandshake* hs = t->handshake_;
  pthread_mutex_lock(&hs->m);
  while (!hs->handleStored) pthread_cond_wait(&hs->c, &hs->m);
  t->handshake_ = nullptr;
  // The id is stored before idStored is set, so it is visible by the time start() returns. The
  // unlock below is this thread's last use of the handshake, which disappears with the starter's
  // stack frame.
  t->setId(kytCurrentThreadId());
  hs->idStored = true;
  pthread_cond_broadcast(&hs->c);
  pthread_mutex_unlock(&hs->m);

  t->waitWhileSuspended();
  t->runInstance();
  // Worked out before exitInstance(), after which a self-disposing object may no longer exist.
  void* result = t->selfDisposing_ ? nullptr : &t->status;
  t->exitInstance();
  return result;
}

void KYTThread::waitWhileSuspended() {
  pthread_mutex_lock(&stateLock_);
  while (suspended) pthread_cond_wait(&resumed_, &stateLock_);
  pthread_mutex_unlock(&stateLock_);
}

bool KYTThread::markedSuspended() {
  pthread_mutex_lock(&stateLock_);
  const bool s = suspended != 0;
  pthread_mutex_unlock(&stateLock_);
  return s;
}

// Clearing joinable_ under the lock lets one caller at most win the handle. The winner joins after
// the lock is released, so a long wait does not block resume() or other callers.
bool KYTThread::claimJoin(pthread_t* handle) {
  pthread_mutex_lock(&stateLock_);
  const bool ok = joinable_ && !pthread_equal(handle_, pthread_self());
  if (ok) {
    joinable_ = false;
    *handle = handle_;
  }
  pthread_mutex_unlock(&stateLock_);
  return ok;
}

void KYTThread::exit() {
  if (aliveId() != kytCurrentThreadId()) return;
  status = 1;
  void* result = selfDisposing_ ? nullptr : &status;
  exitInstance();
  // Does not return to threadFuncWrapper, so exitInstance() is not run a second time there.
  pthread_exit(result);
}

unsigned KYTThread::stop() {
  std::fputs("WARNING, no appropriate system call to stop a thread in Solaris\n", stderr);
  std::fputs("\t,kill the process! Try POSIX library instead \n", stderr);
  std::fputs("\t Recommend using notify() to terminate thread gracefully \n", stderr);
  // Flushed before the kill, since SIGKILL leaves the process no chance to write anything more.
  std::fflush(stderr);
  const unsigned tid = aliveId();
  if (tid == 0) {
    setLastError(ESRCH);
    return 0;
  }
  const int rc = syscall(SYS_tgkill, getpid(), tid, SIGKILL) == 0 ? 0 : errno;
  setLastError(rc);
  status = 2;
  exitInstance();
  return rc == 0;
}

unsigned KYTThread::suspend() {
  const unsigned tid = aliveId();
  if (tid == 0) {
    setLastError(ESRCH);
    return 0;
  }
  if (tid != kytCurrentThreadId()) {
    // Stopping another thread would need a signal handler, which a library
    // inside a host process must not install.
    setLastError(ENOTSUP);
    return 0;
  }
  pthread_mutex_lock(&stateLock_);
  // Setting the flag and waiting happen under one lock, so a resume() cannot slip in between. The
  // loop goes back to waiting after a spurious wakeup.
  suspended = 1;
  while (suspended) pthread_cond_wait(&resumed_, &stateLock_);
  pthread_mutex_unlock(&stateLock_);
  return 1;
}

unsigned KYTThread::resume() {
  // Alive when resumed: once woken, the thread may end at any moment.
  pthread_mutex_lock(&stateLock_);
  const bool alive = aliveId() != 0;
  // The flag, not the broadcast, carries the request: a thread created suspended that has not
  // reached its wait yet finds 0 and goes straight on.
  suspended = 0;
  pthread_cond_broadcast(&resumed_);
  pthread_mutex_unlock(&stateLock_);
  if (!alive) setLastError(ESRCH);
  return alive;
}

// The right to join is given up before the blocking pthread_join(), so a second caller gets ESRCH
// instead of joining the same handle twice. A thread that tries to join itself leaves the right
// untouched for others.
int KYTThread::join() {
  pthread_mutex_lock(&stateLock_);
  int rc = 0;
  pthread_t h = handle_;
  if (!joinable_)
    rc = createdDetached_ ? EINVAL : ESRCH;
  else if (pthread_equal(h, pthread_self()))
    rc = EDEADLK;
  else
    joinable_ = false;
  pthread_mutex_unlock(&stateLock_);
  return rc != 0 ? rc : pthread_join(h, nullptr);
}

unsigned KYTThread::isAlive() { return aliveId() != 0; }

int KYTThread::getPriority() {
  const unsigned tid = aliveId();
  if (tid == 0) {
    setLastError(ESRCH);
    return -1;
  }
  int err = 0;
  int p = niceOf(tid, &err);
  if (p == -1 && err) setLastError(err);
  return p;
}

unsigned KYTThread::setPriority(int priority) {
  const unsigned tid = aliveId();
  // Id 0 must not get through: setpriority() would take it as the caller and change the wrong
  // thread.
  const int err = tid ? setNiceOf(tid, priority) : ESRCH;
  if (err) setLastError(err);
  return err == 0;
}

KYTGCThread::KYTGCThread(KYTThreadMgr& m, const char* n) : KYTThread(m, n), selfRef(nullptr) {
  selfDisposing_ = true;
}

KYTGCThread::KYTGCThread(const char* n) : KYTGCThread(dfltThreadMgr, n) {}

KYTGCThread::~KYTGCThread() = default;

void KYTGCThread::initInstance() {
  // Taken before registering and before the thread exists, so the object outlives its creator's
  // references while it runs. If start() fails, exitInstance() releases it again.
  selfRef = new KYTMTGCRef<KYTGCThread>(this);
  KYTThread::initInstance();
}

void KYTGCThread::exitInstance() {
  KYTThread::exitInstance();
  // Moved to a local and cleared first, because the delete may destroy this object and selfRef
  // with it.
  KYTMTGCRef<KYTGCThread>* cell = selfRef;
  selfRef = nullptr;
  delete cell;  // may dispose of this object: the last step
}
