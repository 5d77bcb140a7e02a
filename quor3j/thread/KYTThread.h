// KYTThread: a named thread object over the threads library; a derived class
// supplies the body (runInstance) and may set stackSize before start().
// KYTGCThread: a thread that is also a reference-counted object and keeps
// itself alive while it runs.
//
// Thread ids are kernel thread ids (see base/KYTThreadId.h): id holds the
// running thread's id, 0 while no thread runs. start() returns once the new
// thread has stored it, so the manager finds the thread by id at once.
#ifndef QUOR3J_THREAD_KYTTHREAD_H
#define QUOR3J_THREAD_KYTTHREAD_H

#include <pthread.h>

#include "base/KYTMTGCObj.h"
#include "cxxutils/KYTString.h"
#include "thread/KYTThreadMgr.h"

class KYTThread {
 public:
  KYTThread(KYTThreadMgr& manager, const char* name);
  explicit KYTThread(const char* name);  // on dfltThreadMgr
  // Neither stops nor joins the thread.
  virtual ~KYTThread();
  KYTThread(const KYTThread&) = delete;
  KYTThread& operator=(const KYTThread&) = delete;

  // Asks the thread something (for example to end); 0 here.
  virtual unsigned notify(int value);
  // The thread's body.
  virtual void runInstance() = 0;
  // Leaves the manager and clears id (the thread's last step).
  virtual void exitInstance();
  // Joins the manager (the first step of start()).
  virtual void initInstance();

  // Waits that long, milliseconds of 1000 or more carried into seconds.
  static void sleep(long seconds, long milliseconds);
  static void yield();
  static unsigned currentThreadId();
  // The caller's nice value, -1 on failure.
  static int getCurrentPriority();
  static unsigned setCurrentPriority(int priority);

  // Bound, new lightweight process and daemon change nothing on this
  // platform; detached creates a thread that cannot be joined.
  void setFlags(unsigned detached, unsigned bound, unsigned newLwp, unsigned daemon);
  // Registers and creates the thread (waiting at its start until resume()
  // when suspended is set); 0, or the threads library's error code, with
  // the thread unregistered and status -1.
  int start();
  // Called by the thread itself: status 1, exitInstance(), then the thread
  // ends. Calls from other threads do nothing.
  void exit();
  // Writes a warning and ends the process: there is no way to stop one
  // thread alone. A thread that must end gracefully is asked via notify().
  unsigned stop();
  // The thread may suspend itself (1 once resumed); suspending another
  // running thread is not possible here: 0 with lastError ENOTSUP.
  unsigned suspend();
  // Lets a suspended thread (or one created suspended) go on; 1 when the
  // thread is alive.
  unsigned resume();
  // Waits for the thread to end: 0, or ESRCH (nothing left to join), EINVAL
  // (detached), EDEADLK (the thread itself).
  int join();
  // Whether the thread runs: started and not yet through exitInstance().
  unsigned isAlive();
  // The thread's nice value (-1 on failure, with lastError) and setting it,
  // within what RLIMIT_NICE allows.
  int getPriority();
  unsigned setPriority(int priority);

  // Entry function given to thread creation.
  static void* threadFuncWrapper(void* thread);

  KYTThreadMgr* manager;
  KYTString name;
  unsigned id;
  int lastError;
  int stackSize;
  int suspended;
  // 0 after construction, 1 after exit(), 2 after stop(), -1 after a failed
  // start(); its address is the thread's exit value.
  int status;
  int detached;
  int daemon;
  int bound;
  int newLwp;

  static KYTThreadMgr dfltThreadMgr;

 protected:
  // Set by threads that dispose of themselves in exitInstance(): their exit
  // value is null, nothing reads the object afterwards.
  bool selfDisposing_ = false;

 private:
  friend class KYTThreadMgr;
  friend void kytLeaveManager(KYTThread& thread);
  struct StartHandshake;

  unsigned aliveId() const { return __atomic_load_n(&id, __ATOMIC_ACQUIRE); }
  void setId(unsigned v) { __atomic_store_n(&id, v, __ATOMIC_RELEASE); }
  void setLastError(int e) { __atomic_store_n(&lastError, e, __ATOMIC_RELAXED); }
  bool markedSuspended();
  // Takes over the right to join the thread; false when it is not joinable
  // or somebody else took it.
  bool claimJoin(pthread_t* handle);
  void waitWhileSuspended();

  pthread_mutex_t stateLock_;  // guards the fields below and suspended
  pthread_cond_t resumed_;
  pthread_t handle_;
  bool joinable_ = false;
  bool createdDetached_ = false;
  StartHandshake* handshake_ = nullptr;
};

class KYTGCThread : public KYTThread, public KYTMTGCObj {
 public:
  KYTGCThread(KYTThreadMgr& manager, const char* name);
  explicit KYTGCThread(const char* name);
  ~KYTGCThread() override;

  // Takes a reference to itself in selfRef, then registers.
  void initInstance() override;
  // Unregisters, clears id and releases selfRef: at the last reference the
  // object disposes of itself.
  void exitInstance() override;

  KYTMTGCRef<KYTGCThread>* selfRef;
};

#endif
