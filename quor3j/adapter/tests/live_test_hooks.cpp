// A JNI library for the Java live-connection tests only: sets the bus
// client's pauses between tries to reach a lost daemon, in the libquor3j
// the JVM has loaded, so that a test that restarts ryxd waits milliseconds
// instead of the production pauses; and the adapter's response queue bound,
// so that a test fills it within a second.
#include <jni.h>

#include "adapter/Quor3Adapter.h"
#include "busclient/ryx_limits_int.h"

extern "C" JNIEXPORT void JNICALL Java_com_halvane_quor3j_jni_adapter_LiveTestKit_setBusRetryMs(JNIEnv*, jclass,
                                                                                               jint ms) {
  if (ms <= 0) {
    _ryx_SetLimits(nullptr);
    return;
  }
  _ryx_Limits limits = *_ryx_GetLimits();
  limits.retryPauseMs = limits.reconnectMs = static_cast<int32_t>(ms);
  _ryx_SetLimits(&limits);
}

extern "C" JNIEXPORT void JNICALL Java_com_halvane_quor3j_jni_adapter_LiveTestKit_setResponseQueueBound(JNIEnv*, jclass,
                                                                                                       jlong bytes) {
  quor3jni::Quor3Adapter::responseQueueBoundForTest.store(bytes > 0 ? static_cast<size_t>(bytes) : 0,
                                                          std::memory_order_relaxed);
}
