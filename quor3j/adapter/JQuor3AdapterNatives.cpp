// initializeC, putC and shutdownC of the Java adapter class.
#include <jni.h>

#include <mutex>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "adapter/Quor3AdapterRegistry.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniHelper.h"
#include "jni_layer/SerializerThread.h"
#include "jni_layer/quor3jni_natives.h"
#include "util/Logger.h"

namespace quor3jni {

namespace {

// ThrowNew only leaves the exception pending and the C++ code runs on, so callers return right
// after this.
void throwInstantiation(JNIEnv* env, const char* text) {
  jclass cls = env->FindClass("java/lang/InstantiationException");
  if (cls == nullptr) return;  // NoClassDefFoundError is pending instead
  env->ThrowNew(cls, text);
  env->DeleteLocalRef(cls);
}

}  // namespace

// Returns the new adapter's handle, or 0 with an InstantiationException pending. The lock, once
// taken, is held until return, so the check for a live adapter and the creation form one step
// against other holders of the lock.
jint common_initializeC(JNIEnv* env, jobject, jobject name, jint timeout) {
  // A thread that may not wait (inside a call into Java, or one of an
  // adapter's threads) must not wait for the lock either: its holder may be
  // shutting down and waiting for this very thread.
  std::unique_lock<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex(), std::defer_lock);
  if (Quor3AdapterRegistry::callerMayWait()) {
    lifecycle.lock();
  } else if (!lifecycle.try_lock()) {
    throwInstantiation(env, "Quor3Adapter still shutting down: create the next one once shutdownC has finished");
    return 0;
  }
  // Refuses before any wrapper setup is done. The creation below can still report an active
  // adapter, which gets the same text.
  if (Quor3AdapterRegistry::hasLiveAdapter()) {
    throwInstantiation(env, "Quor3Adapter already active: shut it down first");
    return 0;
  }
  JniEnvManager::initAdapterWrapper(env);
  bool isNull = false;
  const std::string adapterName = JniHelper::javaObjectToString(env, name, isNull);
  int32_t handle = 0;
  // The function passed in builds the thread from the response queue of the adapter it is given.
  // It captures adapterName by reference, so it may be called only while this call is running.
  const Quor3AdapterRegistry::CreateResult result = Quor3AdapterRegistry::create(
      adapterName, timeout,
      [&adapterName](Quor3Adapter& adapter) -> ulv::support::Thread* {
        return new SerializerThread(adapterName, adapter.responseQueue());
      },
      handle);
  switch (result) {
    case Quor3AdapterRegistry::CreateResult::created:
      return handle;
    case Quor3AdapterRegistry::CreateResult::alreadyActive:
      throwInstantiation(env, "Quor3Adapter already active: shut it down first");
      return 0;
    case Quor3AdapterRegistry::CreateResult::shuttingDown:
      throwInstantiation(env, "Quor3Adapter still shutting down: create the next one once shutdownC has finished");
      return 0;
    // Leaves the switch for the shared throw below it.
    case Quor3AdapterRegistry::CreateResult::timedOut:
      break;
  }
  throwInstantiation(env, "Timeout. Quor3Adapter failed to initialize");
  return 0;
}

// Refusals here are logged and return 0 without a Java exception. Quor3Adapter::put skips 0 when
// it numbers requests, so 0 cannot be mistaken for a request handle.
jint common_putC(JNIEnv* env, jobject, jint adapter, jbyteArray data, jint length) {
  if (data == nullptr) {
    util::Logger::log("quor3jni", util::Logger::error, "JQuor3Adapter_putC(): no request bytes");
    return 0;
  }
  const jsize available = env->GetArrayLength(data);
  // For an array of 10 bytes, lengths 0 to 10 pass, while 11 and -1 are refused. This keeps the
  // region copy below from raising an exception and the vector size from wrapping.
  if (length < 0 || length > available) {
    util::Logger::log("quor3jni", util::Logger::error,
                      "JQuor3Adapter_putC(): request length " + std::to_string(length) +
                          " outside the array of " + std::to_string(available) + " bytes");
    return 0;
  }
  // The extra byte gives a valid pointer even for length 0 and leaves a zero after the request. It
  // is not counted in the length passed on.
  std::vector<unsigned char> bytes(static_cast<size_t>(length) + 1);
  env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
  return static_cast<jint>(Quor3AdapterRegistry::put(adapter, bytes.data(), length));
}

// Where the caller may not wait, the lock is skipped, since locking a std::mutex again on the
// thread that holds it could hang.
void common_shutdownC(JNIEnv*, jobject, jint adapter) {
  // From the adapter's own threads or inside a call into Java (which may
  // come from initializeC, holding the lock), the teardown is only started.
  if (!Quor3AdapterRegistry::callerMayWait()) {
    Quor3AdapterRegistry::shutdown(adapter);
    return;
  }
  // Held across the whole shutdown call, so an initializeC that may wait starts only after it
  // returns, and one that may not wait is refused meanwhile.
  std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
  Quor3AdapterRegistry::shutdown(adapter);
}

}  // namespace quor3jni

extern "C" {

JNIEXPORT jint JNICALL Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_initializeC(JNIEnv* env, jobject self,
                                                                                    jobject name, jint timeout) {
  // Runs before anything else touches the JNI layer. The other two entry points do not call it, so
  // they count on initializeC having come first.
  quor3jni::initializeJniLayer(env);
  return quor3jni::common_initializeC(env, self, name, timeout);
}

JNIEXPORT jint JNICALL Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_putC(JNIEnv* env, jobject self,
                                                                             jint adapter, jbyteArray data,
                                                                             jint length) {
  return quor3jni::common_putC(env, self, adapter, data, length);
}

JNIEXPORT void JNICALL Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_shutdownC(JNIEnv* env, jobject self,
                                                                                  jint adapter) {
  quor3jni::common_shutdownC(env, self, adapter);
}

}  // extern "C"
