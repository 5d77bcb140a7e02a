// The calling thread's JNI environment: native threads are attached to the
// JVM on first use and detached on request or, at the latest, when they end
// (through the thread-exit notifier).
#ifndef QUOR3J_JNI_LAYER_JNIENVMANAGER_H
#define QUOR3J_JNI_LAYER_JNIENVMANAGER_H

#include <jni.h>

#include <vector>

#include "jni_layer/ThreadTerminationNotifier.h"

namespace quor3jni {

class JQuor3AdapterWrapper;

class JniEnvManager : public ThreadTerminationNotifierClient {
 public:
  // Stores the JVM (once; later calls keep the first) and marks the
  // manager initialised.
  static void initialize(JavaVM* jvm);
  static bool isInitialized();

  // The calling thread's environment, attaching the thread when it is not
  // attached yet; null when no JVM is known or the JVM refused.
  static JNIEnv* getJNIEnv();
  // Detaches the calling thread if getJNIEnv attached it.
  static void detachCurrentThread();

  // Exit callback; runs on the ending thread itself.
  void processThreadTermination(unsigned threadId) override;

  static JniEnvManager& theJniEnvManager();
  static JQuor3AdapterWrapper& getQuor3Adapter();
  static void initAdapterWrapper(JNIEnv* env);

  // Threads that getJNIEnv attached and that have not been detached since.
  static std::vector<unsigned> attachedThreads();

 private:
  JniEnvManager() = default;
};

}  // namespace quor3jni

#endif
