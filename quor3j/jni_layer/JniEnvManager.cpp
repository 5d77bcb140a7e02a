#include "jni_layer/JniEnvManager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "jni_layer/JQuor3AdapterWrapper.h"
#include "support/Mutex.h"
#include "support/ProblemReport.h"

namespace quor3jni {

namespace {

struct ManagerState {
  std::atomic<JavaVM*> jvm{nullptr};
  std::atomic<bool> initialized{false};
  std::vector<unsigned> attachedThreadList;
  // Guards attachedThreadList. It is never held while the thread-exit
  // notifier's lock is taken (registration happens after releasing it) and
  // the notifier calls back without its own lock, so the two never nest.
  ulv::support::Mutex mutex;
  JQuor3AdapterWrapper quor3Adapter;
};

// Never destroyed: threads may end, and log, while the process exits.
ManagerState& state() {
  static ManagerState* const s = new ManagerState;
  return *s;
}

// Removes the thread from the list; true when it was listed.
bool unlist(ManagerState& s, unsigned threadId) {
  std::lock_guard<ulv::support::Mutex> guard(s.mutex);
  auto it = std::find(s.attachedThreadList.begin(), s.attachedThreadList.end(), threadId);
  if (it == s.attachedThreadList.end()) return false;
  s.attachedThreadList.erase(it);
  return true;
}

void detachListed(unsigned threadId) {
  ManagerState& s = state();
  JavaVM* jvm = s.jvm.load(std::memory_order_acquire);
  if (jvm == nullptr || !unlist(s, threadId)) return;
  jvm->DetachCurrentThread();
}

}  // namespace

void JniEnvManager::initialize(JavaVM* jvm) {
  ManagerState& s = state();
  JavaVM* none = nullptr;
  s.jvm.compare_exchange_strong(none, jvm, std::memory_order_acq_rel);
  s.initialized.store(true, std::memory_order_release);
}

bool JniEnvManager::isInitialized() { return state().initialized.load(std::memory_order_acquire); }

JNIEnv* JniEnvManager::getJNIEnv() {
  ManagerState& s = state();
  JavaVM* jvm = s.jvm.load(std::memory_order_acquire);
  if (jvm == nullptr) return nullptr;
  void* env = nullptr;
  jint result = jvm->GetEnv(&env, JNI_VERSION_1_2);
  if (result != JNI_EDETACHED) return result == JNI_OK ? static_cast<JNIEnv*>(env) : nullptr;

  // Only this thread attaches or detaches itself, so the check above and
  // the attachment need no lock.
  env = nullptr;
  result = jvm->AttachCurrentThread(&env, nullptr);
  const unsigned threadId = ThreadTerminationNotifier::getCurrentThreadId();
  if (result == JNI_OK) {
    std::lock_guard<ulv::support::Mutex> guard(s.mutex);
    if (std::find(s.attachedThreadList.begin(), s.attachedThreadList.end(), threadId) ==
        s.attachedThreadList.end()) {
      s.attachedThreadList.push_back(threadId);
    }
  }
  ThreadTerminationNotifier::addClient(threadId, &theJniEnvManager());
  return result == JNI_OK ? static_cast<JNIEnv*>(env) : nullptr;
}

void JniEnvManager::detachCurrentThread() {
  detachListed(ThreadTerminationNotifier::getCurrentThreadId());
}

void JniEnvManager::processThreadTermination(unsigned threadId) {
  QUOR3JNI_VERIFY(threadId == ThreadTerminationNotifier::getCurrentThreadId());
  detachListed(threadId);
}

JniEnvManager& JniEnvManager::theJniEnvManager() {
  static JniEnvManager* const manager = new JniEnvManager;
  return *manager;
}

JQuor3AdapterWrapper& JniEnvManager::getQuor3Adapter() { return state().quor3Adapter; }

void JniEnvManager::initAdapterWrapper(JNIEnv* env) { getQuor3Adapter().init(env); }

std::vector<unsigned> JniEnvManager::attachedThreads() {
  ManagerState& s = state();
  std::lock_guard<ulv::support::Mutex> guard(s.mutex);
  return s.attachedThreadList;
}

}  // namespace quor3jni
