/*
 * Carries out the one-time set-up of the JNI layer and gives Java the version texts. The set-up
 * runs under a mutex and raises an atomic flag at its end, which jniLayerInitialized reads without
 * the lock.
 */
#include "jni_layer/quor3jni_natives.h"

#include <atomic>
#include <mutex>

#include "jni_layer/JniConfigDb.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniLogger.h"
#include "support/ProblemReport.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace {

// Kept in the library file even where nothing calls getWhatVersion.
__attribute__((used)) const char What[] = "@(#)version\tQUOR3 JNI library 1.1.0.36   12/22/2010";

std::mutex setUpMutex;
std::atomic<bool> _jniLayerInitialized{false};

}  // namespace

const char* getWhatVersion() { return What; }

namespace quor3jni {

// The extern declarations in the header give these constants external linkage; a const array at
// namespace scope would otherwise be local to this file.
const char MajorVersion[] = "1";
const char MinorVersion[] = "1";
const char FrozenNode[] = "1.0.F36";

void initializeJniLayerCommon(JNIEnv* env) {
  JavaVM* jvm = nullptr;
  QUOR3JNI_VERIFY(env->GetJavaVM(&jvm) >= 0);
  QUOR3JNI_VERIFY(jvm != 0);
  JniEnvManager::initialize(jvm);
}

void initializeJniLayer(JNIEnv* env) {
  std::lock_guard<std::mutex> guard(setUpMutex);
  // Tested under the lock: a thread arriving during the set-up waits and then finds the flag
  // raised.
  if (_jniLayerInitialized.load(std::memory_order_acquire)) return;
  initializeJniLayerCommon(env);
  util::Logger::_loggerImpl.store(new JniLogger, std::memory_order_release);
  util::Config::_configDb.store(new JniConfigDb, std::memory_order_release);
  // Raised last, with release order, so a thread that reads true with acquire order also sees the
  // stored JVM, log sink and configuration store.
  _jniLayerInitialized.store(true, std::memory_order_release);
}

bool jniLayerInitialized() { return _jniLayerInitialized.load(std::memory_order_acquire); }

}  // namespace quor3jni

extern "C" {

JNIEXPORT jstring JNICALL
Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_getQuor3jMajorVersion(JNIEnv* env, jobject) {
  return env->NewStringUTF(quor3jni::MajorVersion);
}

JNIEXPORT jstring JNICALL
Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_getQuor3jMinorVersion(JNIEnv* env, jobject) {
  return env->NewStringUTF(quor3jni::MinorVersion);
}

JNIEXPORT jstring JNICALL
Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_getQuor3jFrozenNode(JNIEnv* env, jobject) {
  return env->NewStringUTF(quor3jni::FrozenNode);
}

}  // extern "C"
