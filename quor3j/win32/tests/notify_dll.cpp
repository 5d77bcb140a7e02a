// The test DLL of the thread-exit notification: the module's entry and
// notifier with a counting client, driven from notify_test.cpp.
#include <windows.h>
#include <intrin.h>

#include <map>

#include "jni_layer/ThreadTerminationNotifier.h"
#include "support/Thread.h"

#define Q3T_EXPORT extern "C" __declspec(dllexport)

namespace {

// Whether the calling thread holds the process's loader lock (the lock
// DllMain runs under). On x86-64 the thread block at gs:0 points to the
// process block at 0x60, which holds the lock's address at 0x110.
bool holdsLoaderLock() {
  auto* peb = reinterpret_cast<unsigned char*>(__readgsqword(0x60));
  auto* lock = *reinterpret_cast<CRITICAL_SECTION**>(peb + 0x110);
  return lock != nullptr && reinterpret_cast<ULONG_PTR>(lock->OwningThread) ==
                                static_cast<ULONG_PTR>(GetCurrentThreadId());
}

struct Record {
  unsigned calls = 0;
  unsigned wrongThread = 0;
  unsigned underLoaderLock = 0;
};

class CountingClient : public quor3jni::ThreadTerminationNotifierClient {
 public:
  void processThreadTermination(unsigned threadId) override {
    AcquireSRWLockExclusive(&lock_);
    Record& r = records_[threadId];
    ++r.calls;
    if (threadId != GetCurrentThreadId()) ++r.wrongThread;
    if (holdsLoaderLock()) ++r.underLoaderLock;
    ReleaseSRWLockExclusive(&lock_);
  }
  Record record(unsigned threadId) {
    AcquireSRWLockExclusive(&lock_);
    Record r = records_[threadId];
    ReleaseSRWLockExclusive(&lock_);
    return r;
  }
  unsigned total() {
    AcquireSRWLockExclusive(&lock_);
    unsigned n = 0;
    for (const auto& entry : records_) n += entry.second.calls;
    ReleaseSRWLockExclusive(&lock_);
    return n;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::map<unsigned, Record> records_;
};

CountingClient& client() {
  static CountingClient* const c = new CountingClient;
  return *c;
}

class AdapterThread : public ulv::support::Thread {
 public:
  AdapterThread(bool withClient, bool viaExit)
      : Thread("adapter"), withClient_(withClient), viaExit_(viaExit) {}

 protected:
  void runThread() override {
    if (withClient_) quor3jni::ThreadTerminationNotifier::addClient(currentThreadId(), &client());
    if (viaExit_) Exit();
  }

 private:
  bool withClient_;
  bool viaExit_;
};

}  // namespace

// Registers the counting client for the calling thread.
Q3T_EXPORT void q3tCountThisThread() {
  quor3jni::ThreadTerminationNotifier::addClient(GetCurrentThreadId(), &client());
}

// Runs a support-library thread to its end (through Exit() when asked) and
// gives its id; it registers the counting client when asked.
Q3T_EXPORT unsigned q3tRunAdapterThread(int withClient, int viaExit) {
  AdapterThread thread(withClient != 0, viaExit != 0);
  if (!thread.start()) return 0;
  unsigned id = thread.threadId();
  thread.join();
  return id;
}

// The client's calls for a thread: all, on another thread than the ending
// one, and under the loader lock.
Q3T_EXPORT void q3tRecord(unsigned threadId, unsigned* calls, unsigned* wrongThread,
                          unsigned* underLoaderLock) {
  Record r = client().record(threadId);
  *calls = r.calls;
  *wrongThread = r.wrongThread;
  *underLoaderLock = r.underLoaderLock;
}

Q3T_EXPORT unsigned q3tAllCalls() { return client().total(); }

Q3T_EXPORT unsigned q3tRegistrations(unsigned threadId) {
  return quor3jni::ThreadTerminationNotifier::clientCount(threadId);
}
