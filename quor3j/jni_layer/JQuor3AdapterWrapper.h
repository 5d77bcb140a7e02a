// The upcalls of the module into the Java adapter class. Every instance
// upcall but processRawMessages goes to the object that the class's static
// getCurrentAdapter names at that moment. After each call into Java a
// pending exception is cleared and the call counts as failed.
#ifndef QUOR3J_JNI_LAYER_JQUOR3ADAPTERWRAPPER_H
#define QUOR3J_JNI_LAYER_JQUOR3ADAPTERWRAPPER_H

#include <jni.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace quor3jni {

class JQuor3AdapterWrapper {
 public:
  static constexpr const char* kClassName = "com/halvane/quor3j/jni/adapter/JQuor3Adapter";

  // Finds the class, takes a global reference to it and looks its eight
  // methods up; a missing class or method is fatal. The reference is kept
  // while the library is loaded: later calls find it taken and do nothing.
  void init(JNIEnv* env);
  bool isLoaded() const { return _class.load(std::memory_order_acquire) != nullptr; }

  // A local reference of the current Java adapter object (the caller
  // deletes it); null when the class is not loaded yet or the Java method
  // threw. A plain null answer is fatal.
  jobject getCurrentAdapter(JNIEnv* env);

  // Each is false, empty or null when the class is not loaded yet or Java
  // threw; the caller then drops the line or takes its default.
  bool log(JNIEnv* env, jstring component, int severity, jstring text);
  std::optional<jboolean> error(JNIEnv* env);
  // A local reference (the caller deletes it); null also when Java answers null.
  jstring errorText(JNIEnv* env);
  jstring stringVal(JNIEnv* env, jstring instance, jstring key, jstring defaultValue);
  std::optional<jint> intVal(JNIEnv* env, jstring instance, jstring key, jstring defaultValue);
  std::optional<jboolean> boolVal(JNIEnv* env, jstring instance, jstring key, jstring defaultValue);
  // Calls the given object itself; false when the class is not loaded or
  // Java threw, with `exception` then the thrown exception's toString().
  bool processRawMessages(JNIEnv* env, jobject adapter, jbyteArray data, int count,
                          std::string& exception);

  // True on a thread that is inside one of these upcalls (Java called back
  // into the module from it): such a thread must not wait for the adapter's
  // threads, which may be waiting for it to return.
  static bool inUpcall();

 private:
  static jmethodID loadMethod(JNIEnv* env, jclass cls, const char* name, const char* signature);
  static jmethodID loadStaticMethod(JNIEnv* env, jclass cls, const char* name,
                                    const char* signature);

  std::mutex _initMutex;
  // Published after the method identifiers, which never change afterwards.
  std::atomic<jclass> _class{nullptr};
  jmethodID _log = nullptr;
  jmethodID _error = nullptr;
  jmethodID _errorText = nullptr;
  jmethodID _stringVal = nullptr;
  jmethodID _intVal = nullptr;
  jmethodID _boolVal = nullptr;
  jmethodID _getCurrentAdapter = nullptr;
  jmethodID _processRawMessages = nullptr;
};

}  // namespace quor3jni

#endif
