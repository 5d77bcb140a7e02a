// KYTThreadMgr: a registry of running threads by name and id, with bulk
// operations; KYTThreadMgrIterator walks it with the registry's own cursor.
//
// lock serialises registration, lookups and the bulk operations. It is not
// recursive: a notify() override called by notifyAll must not call the
// manager. An outside iteration is enclosed in lockThreadPool() /
// unlockThreadPool(), since every iteration moves the one cursor.
#ifndef QUOR3J_THREAD_KYTTHREADMGR_H
#define QUOR3J_THREAD_KYTTHREADMGR_H

#include <pthread.h>

#include "base/KYTMutex.h"
#include "cxxutils/KYTString.h"
#include "struct/KYTLinkedList.h"

class KYTThread;
class KYTThreadMgrIterator;

class KYTThreadMgr {
 public:
  explicit KYTThreadMgr(const char* name);
  // Unregisters every thread and cuts its tie to this manager (its later
  // exitInstance leaves no registry); the threads go on running.
  virtual ~KYTThreadMgr();
  KYTThreadMgr(const KYTThreadMgr&) = delete;
  KYTThreadMgr& operator=(const KYTThreadMgr&) = delete;

  void registerThread(KYTThread& thread);
  // Removes the first entry that is this thread.
  void unRegisterThread(KYTThread& thread);
  // First registered thread with that name (byte comparison), or null.
  KYTThread* threadByName(const char* name);
  // First registered thread with that id, or null.
  KYTThread* threadById(unsigned id);
  // Registered threads that are alive.
  int activeThreadCount();
  // notify(value) on every alive registered thread: 1 when every call
  // returned non-zero or no thread is alive.
  unsigned notifyAll(int value);
  // stop(), suspend() on those not marked suspended, resume() on those
  // marked suspended, of every alive registered thread: 1 when every call
  // succeeded.
  unsigned stopAll();
  unsigned suspendAll();
  unsigned resumeAll();
  // Waits until no registered thread other than the caller is alive, joining
  // the joinable ones on the way; 1, or 0 when a join failed.
  unsigned joinAll();
  // With waitAll non-zero: waits for each listed thread in list order
  // (joining the joinable ones) and returns the last id. With waitAll 0:
  // returns the first listed id that is not a registered alive thread,
  // waiting for one to leave when all are. A count below 1 gives 0.
  unsigned joinMultiple(int count, unsigned* ids, unsigned waitAll);

  static void setConcurrency(int level);
  static int getConcurrency();

  void lockThreadPool() { lock.lock(); }
  void unlockThreadPool() { lock.unlock(); }
  KYTThreadMgrIterator threadIterator();

  KYTLinkedList<KYTThread> threads;
  KYTMutex lock;
  KYTString name;

 private:
  friend class KYTThread;
  friend void kytJoinManager(KYTThread& thread);
  friend void kytLeaveManager(KYTThread& thread);
  // The thread's manager, kept from destruction until dropTie(); null when
  // the thread has none (any more).
  static KYTThreadMgr* holdTie(KYTThread& thread);
  void dropTie();
  // With lock held: the registered thread with that id that is alive.
  KYTThread* findAlive(unsigned id);
  // With lock held: waits until some thread leaves the registry.
  void waitDeparture();
  // Waits until the thread with that id has left (joining it when it can).
  unsigned waitFor(unsigned id);

  pthread_cond_t departed_;
  int tieUsers_;
};

class KYTThreadMgrIterator {
 public:
  explicit KYTThreadMgrIterator(KYTThreadMgr* m) : manager(m) {}
  int count() const { return manager->threads.count(); }
  unsigned empty() const { return manager->threads.empty(); }
  unsigned off() const { return manager->threads.off(); }
  KYTThread& item() const { return *manager->threads.item(); }
  void start() { manager->threads.start(); }
  void finish() { manager->threads.finish(); }
  void forth() { manager->threads.forth(); }
  void back() { manager->threads.back(); }

  KYTThreadMgr* manager;
};

#endif
