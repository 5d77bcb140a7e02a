// Natives of the Java tests' JvmTestHooks class: a small library that only
// tests build and load (System.load), never part of libquor3j. It sets
// libquor3j's own test hooks, so it is linked against that library and
// shares its one copy of them.
#include <jni.h>

#include "adapter/Quor3Adapter.h"

extern "C" JNIEXPORT void JNICALL Java_com_halvane_quor3j_jni_adapter_JvmTestHooks_holdBusThread(JNIEnv*, jclass,
                                                                                                jboolean hold) {
  quor3jni::Quor3Adapter::holdBusThreadForTest.store(hold != JNI_FALSE, std::memory_order_release);
}
