#include "jni_layer/ThreadTerminationNotifier.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <map>
#include <mutex>
#include <vector>

#include "support/Mutex.h"
#include "support/ProblemReport.h"
#include "support/Thread.h"

namespace quor3jni {

namespace {

struct NotifierState {
  std::multimap<unsigned, ThreadTerminationNotifierClient*> threadMap;
  ulv::support::Mutex mutex;
#ifndef _WIN32
  bool keyCreated = false;
  pthread_key_t key{};
#endif
};

// Never destroyed: threads may end while the process exits.
NotifierState& state() {
  static NotifierState* const s = new NotifierState;
  return *s;
}

// Erases every entry (threadId, client); the caller holds the lock.
void eraseEntries(NotifierState& s, unsigned threadId, ThreadTerminationNotifierClient* client) {
  auto range = s.threadMap.equal_range(threadId);
  for (auto it = range.first; it != range.second;) {
    it = it->second == client ? s.threadMap.erase(it) : std::next(it);
  }
}

#ifndef _WIN32
// The key's value: any non-null marker.
void* const kInterestMarker = reinterpret_cast<void*>(1);
#endif

}  // namespace

ThreadTerminationNotifierClient::~ThreadTerminationNotifierClient() = default;

void ThreadTerminationNotifier::addClient(unsigned threadId,
                                          ThreadTerminationNotifierClient* client) {
  NotifierState& s = state();
  std::lock_guard<ulv::support::Mutex> guard(s.mutex);
  addCurrentThreadInterest();
  eraseEntries(s, threadId, client);
  s.threadMap.emplace(threadId, client);
}

void ThreadTerminationNotifier::dropClient(unsigned threadId,
                                           ThreadTerminationNotifierClient* client) {
  NotifierState& s = state();
  std::lock_guard<ulv::support::Mutex> guard(s.mutex);
  eraseEntries(s, threadId, client);
}

void ThreadTerminationNotifier::notifyThreadTermination(unsigned threadId) {
  NotifierState& s = state();
  std::vector<ThreadTerminationNotifierClient*> clients;
  {
    std::lock_guard<ulv::support::Mutex> guard(s.mutex);
    auto range = s.threadMap.equal_range(threadId);
    for (auto it = range.first; it != range.second; ++it) clients.push_back(it->second);
    // The thread is gone: a new thread given the same id starts afresh.
    s.threadMap.erase(range.first, range.second);
  }
  for (ThreadTerminationNotifierClient* client : clients)
    client->processThreadTermination(threadId);
}

unsigned ThreadTerminationNotifier::getCurrentThreadId() {
  return ulv::support::Thread::currentThreadId();
}

#ifdef _WIN32
// The module's thread-detach call notifies every ending thread; a thread of
// the support library notifies itself first, outside the loader lock, and
// the later call then finds nothing left for it.
void ThreadTerminationNotifier::addCurrentThreadInterest() {
  ulv::support::Thread::setExitNotification(&quor3jni::notifyThreadTermination);
}
#else
void ThreadTerminationNotifier::addCurrentThreadInterest() {
  NotifierState& s = state();
  std::lock_guard<ulv::support::Mutex> guard(s.mutex);
  if (!s.keyCreated) {
    QUOR3JNI_VERIFY(pthread_key_create(&s.key, &ThreadTerminationNotifier::solarisThreadCleanup) ==
                    0);
    s.keyCreated = true;
  }
  if (pthread_getspecific(s.key) == nullptr) pthread_setspecific(s.key, kInterestMarker);
}
#endif

unsigned ThreadTerminationNotifier::clientCount(unsigned threadId) {
  NotifierState& s = state();
  std::lock_guard<ulv::support::Mutex> guard(s.mutex);
  return static_cast<unsigned>(s.threadMap.count(threadId));
}

// Run by the thread library on the ending thread, whose value for the key
// has just been cleared.
void ThreadTerminationNotifier::solarisThreadCleanup(void*) {
  notifyThreadTermination(getCurrentThreadId());
}

void notifyThreadTermination(unsigned threadId) {
  ThreadTerminationNotifier::notifyThreadTermination(threadId);
}

}  // namespace quor3jni
