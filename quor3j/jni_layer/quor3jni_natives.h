// The native methods of the Java adapter class and the one-time set-up of
// the JNI layer that the first initializeC carries out.
#ifndef QUOR3J_JNI_LAYER_QUOR3JNI_NATIVES_H
#define QUOR3J_JNI_LAYER_QUOR3JNI_NATIVES_H

#include <jni.h>

// The identification text that what-style tools find in the library file.
const char* getWhatVersion();

namespace quor3jni {

extern const char MajorVersion[];
extern const char MinorVersion[];
extern const char FrozenNode[];

// Stores the JVM of env in the environment manager.
void initializeJniLayerCommon(JNIEnv* env);
// The whole set-up, once per process: the JVM, then the Java-backed log
// sink and configuration store. Later calls do nothing.
void initializeJniLayer(JNIEnv* env);
bool jniLayerInitialized();

}  // namespace quor3jni

extern "C" {
JNIEXPORT jstring JNICALL
Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_getQuor3jMajorVersion(JNIEnv* env, jobject self);
JNIEXPORT jstring JNICALL
Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_getQuor3jMinorVersion(JNIEnv* env, jobject self);
JNIEXPORT jstring JNICALL
Java_com_halvane_quor3j_jni_adapter_JQuor3Adapter_getQuor3jFrozenNode(JNIEnv* env, jobject self);
}

#endif
