// Thread-exit notification: objects ask to be called on a thread when that
// thread ends. A thread-specific key whose destructor runs on the ending
// thread drives it; a platform without such keys calls
// quor3jni::notifyThreadTermination itself.
#ifndef QUOR3J_JNI_LAYER_THREADTERMINATIONNOTIFIER_H
#define QUOR3J_JNI_LAYER_THREADTERMINATIONNOTIFIER_H

namespace quor3jni {

class ThreadTerminationNotifierClient {
 public:
  virtual ~ThreadTerminationNotifierClient();
  // Called on the ending thread itself, with no lock of the notifier held.
  virtual void processThreadTermination(unsigned threadId) = 0;
};

// Class-wide state only. Clients must outlive their registrations.
class ThreadTerminationNotifier {
 public:
  // Registers the client for the thread (at most once per thread id) and
  // makes sure that the calling thread's end is noticed.
  static void addClient(unsigned threadId, ThreadTerminationNotifierClient* client);
  static void dropClient(unsigned threadId, ThreadTerminationNotifierClient* client);
  // Forgets every registration of the thread, then calls each client in
  // the order of registration, after releasing the notifier's lock: a
  // client may take locks that are held elsewhere while registering.
  static void notifyThreadTermination(unsigned threadId);
  // The system's id of the calling thread.
  static unsigned getCurrentThreadId();
  // Gives the calling thread a value for the exit key, creating the key the
  // first time, so that the thread library calls back when it ends.
  static void addCurrentThreadInterest();
  // Number of registrations of a thread (for tests and diagnostics).
  static unsigned clientCount(unsigned threadId);

 private:
  static void solarisThreadCleanup(void* value);
};

// Entry for the operating system's thread-exit notification.
void notifyThreadTermination(unsigned threadId);

}  // namespace quor3jni

#endif
