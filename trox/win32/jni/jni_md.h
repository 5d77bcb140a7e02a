/* The machine-dependent part of the JNI header for Windows x86-64, for the
 * Windows tree (the system's JDK brings only its own platform's). */
#ifndef TROX_WIN32_JNI_MD_H
#define TROX_WIN32_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

/* On Windows long is 32 bits wide. */
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
