// Named threads of the JNI module, with a start-up handshake and a shutdown
// request flag.
#ifndef QUOR3J_SUPPORT_THREAD_H
#define QUOR3J_SUPPORT_THREAD_H

#include <atomic>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <string>

#include "support/ConditionVariable.h"

namespace ulv {
namespace support {

// A derived class gives the body in runThread(); the body announces that it
// is ready with setInitialized(), and tests isShutdownRequested() in its
// loop. The destructor neither stops nor joins the thread: owners request
// shutdown and join first.
class Thread {
 public:
  explicit Thread(const std::string& name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a joinable thread that runs privateThreadInit(), runThread() and
  // privateThreadStop(). True on success; the thread id is then set.
  bool start();
  // Waits for the thread to end; true when it has, false when there is no
  // started thread left to join. Joining from the thread itself, or a join
  // the system refuses, is a fatal problem report.
  bool join();

  bool isInitialized();
  // Waits until the body has called setInitialized(): without limit for -1,
  // otherwise for at most ms milliseconds (0 means 20). True when it has.
  bool waitOnInitialized(long ms);
  void setInitialized();

  virtual void notifyShutdownRequest();
  bool isShutdownRequested() const;
  void internalShutdownRequest();
  bool internalShutdownRequested() const;

  static void Sleep(unsigned long ms);
  static void yield();
  // Kernel id of the calling thread.
  static unsigned currentThreadId();

  // Runs privateThreadStop() and ends the calling thread, which must be this
  // thread.
  void Exit();

#ifdef _WIN32
  // The thread-exit notification that each thread made by start() delivers
  // itself, with its own id, at the end of its start routine or in Exit():
  // outside the loader lock that the module's thread-detach call runs under.
  // Null for none.
  static void setExitNotification(void (*notify)(unsigned threadId));
#endif

  // Kernel id of the started thread; 0 before a successful start().
  unsigned threadId() const { return _threadId.load(std::memory_order_acquire); }
  const std::string& name() const { return _name; }

 protected:
  virtual void runThread() = 0;
  virtual void privateThreadInit();
  virtual void privateThreadStop();

 public:
  virtual ~Thread();

 protected:
  // Guards the initialized bit and signals it.
  ConditionVariable _condition;

 private:
#ifdef _WIN32
  static unsigned __stdcall startWrapper(void* self);
  static void runGuardedBody(void* self);
#else
  static void* startWrapper(void* self);
#endif
  void runBody();

  enum : unsigned { kRunning = 1, kBodyBegun = 2, kInitialized = 4, kShutdownRequested = 8 };

  std::atomic<unsigned> _threadId{0};
  std::string _name;
  std::atomic<unsigned> _flags{0};
  std::atomic<bool> _internalShutdownRequest{false};
#ifdef _WIN32
  void* _handle = nullptr;
#else
  pthread_t _handle{};
#endif
  bool _joinable = false;
};

}  // namespace support
}  // namespace ulv

#endif
