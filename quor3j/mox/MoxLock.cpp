/*
 * Turns each named lock and unlock function into a one-line call on a shared helper, with one body
 * for Windows and one for pthreads. A macro stamps out the pairs, binding each to its own critical
 * section or mutex, so holding one pair does not block another. Both unlock helpers read the
 * shared delay and sleep before releasing, which stretches the time the lock is held. Callers must
 * pair each lock call with the matching unlock on the same thread.
 */
#include "mox/MoxLock.h"

#ifdef _WIN32

#include "win32/WinPort.h"

int MoxMsg_thread_unlock_delay = 0;

namespace {

// The sections are made on the first Lock call of any pair.
inline void lock(int index) {
  // Runs before each enter, because no other code here prepares the array and entering an
  // uninitialised section is undefined.
  _moxInitGlobalLocks();
  EnterCriticalSection(&_moxGlobalLocks[index]);
}

inline void unlock(int index) {
  // Copied once, so the test and the sleep use the same value even if the global changes in
  // between.
  int delay = MoxMsg_thread_unlock_delay;
  if (delay > 0) Sleep(static_cast<DWORD>(delay));
  LeaveCriticalSection(&_moxGlobalLocks[index]);
}

}  // namespace

#define Q3_LOCK_PAIR(lockfn, unlockfn, index) \
  void lockfn() { lock(index); }              \
  void unlockfn() { unlock(index); }

// The index is the pair's identity: two pairs given the same number would share one section and
// block each other.
Q3_LOCK_PAIR(MoxMsg_KformLock, MoxMsg_KformUnlock, 0)
Q3_LOCK_PAIR(MoxMsg_PelkLock, MoxMsg_PelkUnlock, 1)
Q3_LOCK_PAIR(MoxMsg_GformLock, MoxMsg_GformUnlock, 2)
Q3_LOCK_PAIR(MoxSessionListLock, MoxSessionListUnlock, 3)
Q3_LOCK_PAIR(MoxMsg_PrintLock, MoxMsg_PrintUnlock, 4)
Q3_LOCK_PAIR(MoxOutputLock, MoxOutputUnlock, 5)
Q3_LOCK_PAIR(MoxTransportLock, MoxTransportUnlock, 6)
Q3_LOCK_PAIR(MoxDataDict_RefLock, MoxDataDict_RefUnlock, 7)
Q3_LOCK_PAIR(MoxPelkDict_RefLock, MoxPelkDict_RefUnlock, 8)
Q3_LOCK_PAIR(MoxMsg_GlobalKFDictLock, MoxMsg_GlobalKFDictUnlock, 9)
Q3_LOCK_PAIR(MoxMsg_GlobalPKDictLock, MoxMsg_GlobalPKDictUnlock, 10)

#undef Q3_LOCK_PAIR

#else

#include <unistd.h>

pthread_mutex_t MoxMsg_kform_mutex = PTHREAD_MUTEX_INITIALIZER;
// Static initialisation makes the mutexes usable without a setup call, even from constructors of
// other global objects.
pthread_mutex_t MoxMsg_pelk_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxMsg_gform_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxSessionList_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxMsg_Print_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxOutput_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxTransport_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxDataDict_ref_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxPelkDict_ref_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxMsg_GlobalKFDict_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MoxMsg_GlobalPKDict_mutex = PTHREAD_MUTEX_INITIALIZER;

int MoxMsg_thread_unlock_delay = 0;

namespace {

inline void lock(pthread_mutex_t* m) { pthread_mutex_lock(m); }

inline void unlock(pthread_mutex_t* m) {
  int delay = MoxMsg_thread_unlock_delay;
  // Sleeps while the mutex is still held, so waiting threads are delayed too.
  if (delay > 0) sleep(static_cast<unsigned>(delay));
  pthread_mutex_unlock(m);
}

}  // namespace

// Takes the mutex by name and adds the address operator itself, so pass the object and not a
// pointer.
#define Q3_LOCK_PAIR(lockfn, unlockfn, mutex) \
  void lockfn() { lock(&mutex); }             \
  void unlockfn() { unlock(&mutex); }

Q3_LOCK_PAIR(MoxMsg_KformLock, MoxMsg_KformUnlock, MoxMsg_kform_mutex)
Q3_LOCK_PAIR(MoxMsg_PelkLock, MoxMsg_PelkUnlock, MoxMsg_pelk_mutex)
Q3_LOCK_PAIR(MoxMsg_GformLock, MoxMsg_GformUnlock, MoxMsg_gform_mutex)
Q3_LOCK_PAIR(MoxSessionListLock, MoxSessionListUnlock, MoxSessionList_mutex)
Q3_LOCK_PAIR(MoxMsg_PrintLock, MoxMsg_PrintUnlock, MoxMsg_Print_mutex)
Q3_LOCK_PAIR(MoxOutputLock, MoxOutputUnlock, MoxOutput_mutex)
Q3_LOCK_PAIR(MoxTransportLock, MoxTransportUnlock, MoxTransport_mutex)
Q3_LOCK_PAIR(MoxDataDict_RefLock, MoxDataDict_RefUnlock, MoxDataDict_ref_mutex)
Q3_LOCK_PAIR(MoxPelkDict_RefLock, MoxPelkDict_RefUnlock, MoxPelkDict_ref_mutex)
Q3_LOCK_PAIR(MoxMsg_GlobalKFDictLock, MoxMsg_GlobalKFDictUnlock, MoxMsg_GlobalKFDict_mutex)
Q3_LOCK_PAIR(MoxMsg_GlobalPKDictLock, MoxMsg_GlobalPKDictUnlock, MoxMsg_GlobalPKDict_mutex)

#undef Q3_LOCK_PAIR

#endif
