// Native methods of TroxTimeUtils: the raw monotonic counter and the
// counter in nanoseconds.
#include <jni.h>

#include "Quillet/Impl/gettime.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_com_orlekhalvane_trox_transport_TroxTimeUtils_getTicks(JNIEnv *,
                                                                                    jobject) {
  return troxGetTicks();
}

JNIEXPORT jlong JNICALL Java_com_orlekhalvane_trox_transport_TroxTimeUtils_getTimeNano(JNIEnv *,
                                                                                       jobject) {
  return troxGetTimeNano();
}

}  // extern "C"
