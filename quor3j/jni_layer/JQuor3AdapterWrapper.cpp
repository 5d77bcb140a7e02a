/*
 * Carries calls from the module into a Java adapter class over JNI. init has to run first: it
 * resolves the class and its method identifiers, and the published class pointer then tells the
 * other calls that the identifiers can be used. An instance upcall normally gets its target from
 * getCurrentAdapter and passes it to onAdapter, which makes the call, clears a pending exception
 * and releases the target. processRawMessages instead calls the object it is given. A thread-local
 * depth counter tells whether the current thread is inside such a call.
 */
#include "jni_layer/JQuor3AdapterWrapper.h"

#include <type_traits>

#include "jni_layer/JniHelper.h"
#include "support/ProblemReport.h"

namespace quor3jni {

namespace {

constexpr const char* kLookupSignature = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)";

// Appends a JNI return type to the shared parameter list of three strings, so "I" gives
// (Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I.
std::string lookupSignature(const char* result) { return std::string(kLookupSignature) + result; }

// Upcalls in progress on this thread (Java may call into the module and
// out again, so they nest).
thread_local int upcallDepth = 0;

// Scope guard that keeps the depth balanced however the block is left. Copying is deleted because
// a copy would decrement a second time for one increment.
class InUpcall {
 public:
  InUpcall() { ++upcallDepth; }
  ~InUpcall() { --upcallDepth; }
  InUpcall(const InUpcall&) = delete;
  InUpcall& operator=(const InUpcall&) = delete;
};

}  // namespace

// With an upcall that leads back into the module and out again, the depth goes 1, 2, 1, 0, so this
// stays true until the outermost call has returned. A plain flag would be reset by the inner one.
bool JQuor3AdapterWrapper::inUpcall() { return upcallDepth > 0; }

jmethodID JQuor3AdapterWrapper::loadMethod(JNIEnv* env, jclass cls, const char* name,
                                           const char* signature) {
  jmethodID method = env->GetMethodID(cls, name, signature);
  QUOR3JNI_VERIFY(method);
  return method;
}

jmethodID JQuor3AdapterWrapper::loadStaticMethod(JNIEnv* env, jclass cls, const char* name,
                                                 const char* signature) {
  jmethodID method = env->GetStaticMethodID(cls, name, signature);
  QUOR3JNI_VERIFY(method);
  return method;
}

void JQuor3AdapterWrapper::init(JNIEnv* env) {
  // Serialises concurrent callers, so the second one finds the class loaded and no second global
  // reference is taken.
  std::lock_guard<std::mutex> guard(_initMutex);
  if (isLoaded()) return;
  jclass cls = nullptr;
  {
    // FindClass gives a local reference, which is valid only on this thread and until the native
    // call returns; the global one made from it can be kept and used from other threads.
    LocalRef<jclass> local(env, env->FindClass(kClassName));
    if (local) cls = static_cast<jclass>(env->NewGlobalRef(local.get()));
  }
  if (cls == nullptr) QUOR3JNI_CHECK_FAILED(nullptr, "QUOR3JNI_VERIFY( _class ) failed");
  _log = loadMethod(env, cls, "log", "(Ljava/lang/String;ILjava/lang/String;)V");
  _error = loadMethod(env, cls, "error", "()Z");
  _errorText = loadMethod(env, cls, "errorText", "()Ljava/lang/String;");
  // The temporary string behind c_str() lives until the end of the full statement, so the pointer
  // stays valid throughout loadMethod.
  _intVal = loadMethod(env, cls, "intVal", lookupSignature("I").c_str());
  _boolVal = loadMethod(env, cls, "boolVal", lookupSignature("Z").c_str());
  _stringVal = loadMethod(env, cls, "stringVal", lookupSignature("Ljava/lang/String;").c_str());
  _getCurrentAdapter = loadStaticMethod(env, cls, "getCurrentAdapter",
                                        "()Lcom/halvane/quor3j/jni/adapter/JQuor3Adapter;");
  _processRawMessages = loadMethod(env, cls, "processRawMessages", "([BI)V");
  // Must stay the last step: the release store makes the identifiers written above visible to a
  // thread whose acquire load sees the class, without that thread taking the mutex.
  _class.store(cls, std::memory_order_release);
}

jobject JQuor3AdapterWrapper::getCurrentAdapter(JNIEnv* env) {
  jclass cls = _class.load(std::memory_order_acquire);
  if (cls == nullptr) return nullptr;
  jobject adapter;
  {
    InUpcall inUpcall;
    adapter = env->CallStaticObjectMethod(cls, _getCurrentAdapter);
  }
  // Has to come before further ordinary JNI calls, which are not allowed while an exception is
  // pending. It also separates a throw, answered with null, from a plain null answer, which
  // reaches the check below.
  if (JniHelper::clearException(env)) {
    if (adapter != nullptr) env->DeleteLocalRef(adapter);
    return nullptr;
  }
  QUOR3JNI_VERIFY(adapter);
  return adapter;
}

namespace {

// One call on the current adapter object (released afterwards): none when
// there is no such object or Java threw (a reference it answered with is
// then released too).
template <typename T, typename Call>
std::optional<T> onAdapter(JNIEnv* env, jobject current, Call call) {
  // Takes over the local reference from getCurrentAdapter, so it is deleted on each return path.
  LocalRef<jobject> adapter(env, current);
  if (!adapter) return std::nullopt;
  T answer;
  {
    InUpcall inUpcall;
    answer = call(adapter.get());
  }
  if (JniHelper::clearException(env)) {
    // Only reference results need deleting; for jint, jboolean or bool this branch is not
    // compiled.
    if constexpr (std::is_pointer_v<T>) {
      if (answer != nullptr) env->DeleteLocalRef(answer);
    }
    return std::nullopt;
  }
  return answer;
}

}  // namespace

bool JQuor3AdapterWrapper::log(JNIEnv* env, jstring component, int severity, jstring text) {
  return onAdapter<bool>(env, getCurrentAdapter(env),
                         [&](jobject adapter) {
                           // A void call has no result, so true stands for completion; if Java
                           // threw, onAdapter drops it and value_or turns the empty result into
                           // false.
                           env->CallVoidMethod(adapter, _log, component,
                                               static_cast<jint>(severity), text);
                           return true;
                         })
      .value_or(false);
}

std::optional<jboolean> JQuor3AdapterWrapper::error(JNIEnv* env) {
  return onAdapter<jboolean>(env, getCurrentAdapter(env), [&](jobject adapter) {
    return env->CallBooleanMethod(adapter, _error);
  });
}

jstring JQuor3AdapterWrapper::errorText(JNIEnv* env) {
  // An empty optional and one that holds a null reference both end up as null here.
  return static_cast<jstring>(onAdapter<jobject>(env, getCurrentAdapter(env), [&](jobject adapter) {
                                return env->CallObjectMethod(adapter, _errorText);
                              }).value_or(nullptr));
}

jstring JQuor3AdapterWrapper::stringVal(JNIEnv* env, jstring instance, jstring key,
                                        jstring defaultValue) {
  return static_cast<jstring>(onAdapter<jobject>(env, getCurrentAdapter(env), [&](jobject adapter) {
                                return env->CallObjectMethod(adapter, _stringVal, instance, key,
                                                             defaultValue);
                              }).value_or(nullptr));
}

std::optional<jint> JQuor3AdapterWrapper::intVal(JNIEnv* env, jstring instance, jstring key,
                                                 jstring defaultValue) {
  return onAdapter<jint>(env, getCurrentAdapter(env), [&](jobject adapter) {
    return env->CallIntMethod(adapter, _intVal, instance, key, defaultValue);
  });
}

std::optional<jboolean> JQuor3AdapterWrapper::boolVal(JNIEnv* env, jstring instance, jstring key,
                                                      jstring defaultValue) {
  return onAdapter<jboolean>(env, getCurrentAdapter(env), [&](jobject adapter) {
    return env->CallBooleanMethod(adapter, _boolVal, instance, key, defaultValue);
  });
}

bool JQuor3AdapterWrapper::processRawMessages(JNIEnv* env, jobject adapter, jbyteArray data,
                                              int count, std::string& exception) {
  // Besides guarding against an unset method identifier, this acquire load makes the identifier
  // stored by init visible to this thread.
  if (!isLoaded()) {
    exception = "the adapter class is not loaded";
    return false;
  }
  {
    InUpcall inUpcall;
    env->CallVoidMethod(adapter, _processRawMessages, data, static_cast<jint>(count));
  }
  // The adapter and data references are still the caller's; nothing here deletes them.
  return !JniHelper::clearException(env, exception);
}

}  // namespace quor3jni
