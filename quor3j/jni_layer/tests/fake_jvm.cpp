/*
 * Stands in for a JVM in tests of the JNI layer: it fills JavaVM and JNIEnv function tables with
 * functions that record Java calls, answer from a script and note broken JNI rules as warnings.
 * Code under test enters through those tables, while tests set the script beforehand and take the
 * calls, batches and warnings afterwards. Script and records are shared between threads under one
 * mutex; attachment, local reference count and pending exception belong to each thread. A global
 * test environment sets the layer up once before the first test.
 */
#include "jni_layer/tests/fake_jvm.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "jni_layer/JniEnvManager.h"
#include "jni_layer/quor3jni_natives.h"

namespace q3test {

namespace {

struct FakeString {
  std::string text;
};

struct FakeArray {
  int number;
  std::vector<jbyte> bytes;
};

// A jmethodID is the address of an entry in kMethods, so called() gets the name back with a cast.
struct FakeMethod {
  const char* name;
};

const FakeMethod kMethods[] = {
    {"log"},     {"error"},     {"errorText"},         {"intVal"},
    {"boolVal"}, {"stringVal"}, {"getCurrentAdapter"}, {"processRawMessages"},
    {"toString"}};

// Only the addresses matter, as the identity of the adapter and of its class. Being static, they
// are not freed by DeleteLocalRef().
int adapterObject, classObject;

// Guards the script, the records and the array bookkeeping below. It is not recursive and warn()
// takes it, so code that holds it must not call warn() or enter().
std::mutex mutex;
FakeJvm::Script script;
std::vector<std::string> calls, warnings;
std::vector<FakeJvm::Batch> batches;
std::set<void*> arrays;  // byte arrays with a live local reference
int arraysMade = 0;
std::atomic<int> attachCount{0}, detachCount{0}, globalRefCount{0};

thread_local bool threadAttached = false;
thread_local int threadLocalRefs = 0;
thread_local bool exceptionPending = false;
// What the pending exception's toString() answers.
thread_local std::string exceptionText;
// Raised by each call into Java, lowered by ExceptionCheck() or ExceptionClear(). A function that
// passes through enter() while it is up warns and lowers it, so one forgotten check is reported
// once.
thread_local bool checkRequired = false;
thread_local const char* lastCall = "";

void warn(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex);
  warnings.push_back(text);
}

// Every JNI function but the exception functions and DeleteLocalRef.
void enter(const char* function) {
  // Broken rules are noted and the call goes on, so a test learns of them only by taking the
  // warnings.
  if (!threadAttached) warn(std::string(function) + " on a thread that is not attached");
  if (exceptionPending) warn(std::string(function) + " with an exception pending");
  if (checkRequired)
    warn(std::string(function) + " without checking for an exception after " + lastCall);
  checkRequired = false;
}

// After a call into Java.
void leaveJava(const char* method) {
  checkRequired = true;
  lastCall = method;
}

// Counts one more local reference for this thread and returns the object itself as the handle.
// DeleteLocalRef() counts down, and a count other than 0 at detach gives a warning.
jobject local(void* object) {
  ++threadLocalRefs;
  return static_cast<jobject>(object);
}

std::string text(jstring string) {
  return string ? reinterpret_cast<FakeString*>(string)->text : "(null)";
}

// Runs one Java method: records it (and the batch it was handed, if any,
// in the same hold, so that a test that sees the batch sees the script the
// call ran under), throws when scripted to.
bool javaMethod(const FakeMethod* method, const std::string& arguments, FakeJvm::Script& now,
                FakeJvm::Batch* batch = nullptr) {
  std::lock_guard<std::mutex> guard(mutex);
  if (batch) batches.push_back(std::move(*batch));
  // A copy made under the lock, so the caller can read its answer later even if a test sets
  // another script meanwhile. It is filled, and the call recorded, before the throw is decided.
  now = script;
  calls.push_back(std::string(method->name) + arguments);
  if (script.throwing.count(method->name) != 0) {
    exceptionPending = true;
    exceptionText = std::string("java.lang.IllegalStateException: ") + method->name + " told to throw";
    return false;
  }
  return true;
}

// Uses up args in the order instance, key, default: "a", "b" and null give "|a|b|(null)".
std::string lookupArguments(va_list args) {
  jstring instance = va_arg(args, jstring);
  jstring key = va_arg(args, jstring);
  jstring defaultValue = va_arg(args, jstring);
  return "|" + text(instance) + "|" + text(key) + "|" + text(defaultValue);
}

// --- JavaVM ---

jint JNICALL GetEnv(JavaVM*, void** env, jint);
jint JNICALL AttachCurrentThread(JavaVM*, void** env, void*);
jint JNICALL DetachCurrentThread(JavaVM*);

JNIInvokeInterface_ invokeInterface = [] {
  JNIInvokeInterface_ table{};
  table.AttachCurrentThread = &AttachCurrentThread;
  table.DetachCurrentThread = &DetachCurrentThread;
  table.GetEnv = &GetEnv;
  return table;
}();
JavaVM vmObject{&invokeInterface};

// Starts with null entries; tableFilled sets the supported ones further down. A JNI function that
// the layer begins to use has to be added there.
JNINativeInterface_ nativeInterface{};
JNIEnv envObject{&nativeInterface};

jint JNICALL GetEnv(JavaVM*, void** env, jint) {
  *env = threadAttached ? &envObject : nullptr;
  return threadAttached ? JNI_OK : JNI_EDETACHED;
}

jint JNICALL AttachCurrentThread(JavaVM*, void** env, void*) {
  // Copied out under the lock, which must be free again before warn() takes it.
  bool refuse;
  {
    std::lock_guard<std::mutex> guard(mutex);
    refuse = script.refuseAttach;
  }
  if (refuse) return JNI_ERR;
  if (threadAttached) warn("AttachCurrentThread of an attached thread");
  threadAttached = true;
  ++attachCount;
  *env = &envObject;
  return JNI_OK;
}

jint JNICALL DetachCurrentThread(JavaVM*) {
  if (!threadAttached) warn("DetachCurrentThread of a thread that is not attached");
  if (threadLocalRefs != 0)
    warn("local references left at detach: " + std::to_string(threadLocalRefs));
  threadAttached = false;
  threadLocalRefs = 0;
  ++detachCount;
  return JNI_OK;
}

// --- JNIEnv ---

jclass JNICALL FindClass(JNIEnv*, const char* name) {
  enter("FindClass");
  if (strcmp(name, "com/halvane/quor3j/jni/adapter/JQuor3Adapter") != 0) return nullptr;
  return static_cast<jclass>(local(&classObject));
}

jclass JNICALL GetObjectClass(JNIEnv*, jobject) {
  enter("GetObjectClass");
  return static_cast<jclass>(local(&classObject));
}

jobject JNICALL NewGlobalRef(JNIEnv*, jobject object) {
  enter("NewGlobalRef");
  // The same pointer serves as the global reference: the class and adapter objects are static and
  // stay valid after their local references are deleted.
  ++globalRefCount;
  return object;
}

void JNICALL DeleteLocalRef(JNIEnv*, jobject object) {
  if (object == nullptr) return;
  if (--threadLocalRefs < 0) warn("DeleteLocalRef of a reference never made");
  if (object == static_cast<void*>(&classObject) || object == static_cast<void*>(&adapterObject)) return;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // A jobject does not tell what it points to, so the set decides: an address found in it is
    // deleted as a FakeArray, another one as a FakeString.
    if (arrays.erase(object) != 0) {
      delete static_cast<FakeArray*>(static_cast<void*>(object));
      return;
    }
  }
  delete reinterpret_cast<FakeString*>(object);
}

jboolean JNICALL ExceptionCheck(JNIEnv*) {
  checkRequired = false;
  return exceptionPending ? JNI_TRUE : JNI_FALSE;
}

// The pending exception as a local reference: an object whose toString()
// answers exceptionText.
jthrowable JNICALL ExceptionOccurred(JNIEnv*) {
  if (!exceptionPending) return nullptr;
  return static_cast<jthrowable>(local(new FakeString{exceptionText}));
}

void JNICALL ExceptionClear(JNIEnv*) {
  checkRequired = false;
  exceptionPending = false;
}

jmethodID method(const char* name) {
  for (const FakeMethod& m : kMethods) {
    if (strcmp(m.name, name) == 0) return reinterpret_cast<jmethodID>(const_cast<FakeMethod*>(&m));
  }
  return nullptr;
}

jmethodID JNICALL GetMethodID(JNIEnv*, jclass, const char* name, const char*) {
  enter("GetMethodID");
  // getCurrentAdapter is the one static method in kMethods. Each lookup function answers null for
  // the other kind, so a lookup of the wrong kind fails.
  return strcmp(name, "getCurrentAdapter") == 0 ? nullptr : method(name);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv*, jclass, const char* name, const char*) {
  enter("GetStaticMethodID");
  return strcmp(name, "getCurrentAdapter") == 0 ? method(name) : nullptr;
}

const FakeMethod* called(jmethodID id) { return reinterpret_cast<const FakeMethod*>(id); }

jobject JNICALL CallStaticObjectMethodV(JNIEnv*, jclass, jmethodID, va_list) {
  // enter() has to come before leaveJava(): the other way round it would warn about this very call
  // and lower the flag that demands a check after it.
  enter("CallStaticObjectMethod");
  leaveJava("CallStaticObjectMethod");
  std::lock_guard<std::mutex> guard(mutex);
  if (script.throwing.count("getCurrentAdapter") != 0) {
    exceptionPending = true;
    return nullptr;
  }
  return script.nullCurrentAdapter ? nullptr : local(&adapterObject);
}

void JNICALL CallVoidMethodV(JNIEnv*, jobject, jmethodID id, va_list args) {
  enter("CallVoidMethod");
  leaveJava("CallVoidMethod");
  std::string arguments;
  if (strcmp(called(id)->name, "log") == 0) {
    jstring component = va_arg(args, jstring);
    jint severity = va_arg(args, jint);
    jstring message = va_arg(args, jstring);
    // For "adapter", 0 and "one" this is "|adapter|0|one", which javaMethod() records as
    // "log|adapter|0|one".
    arguments = "|" + text(component) + "|" + std::to_string(severity) + "|" + text(message);
  }
  FakeJvm::Batch batch;
  bool handed = false;
  if (strcmp(called(id)->name, "processRawMessages") == 0) {
    auto* array = static_cast<FakeArray*>(static_cast<void*>(va_arg(args, jbyteArray)));
    const jint count = va_arg(args, jint);
    arguments = "|" + std::to_string(count);
    // The bytes are copied now, so the batch stays as it was handed over whatever becomes of the
    // array. The lock ends with this block because javaMethod() takes it again.
    std::lock_guard<std::mutex> guard(mutex);
    batch = {array->number, static_cast<int>(array->bytes.size()), count,
             std::vector<unsigned char>(array->bytes.begin(), array->bytes.end())};
    handed = true;
  }
  FakeJvm::Script now;
  javaMethod(called(id), arguments, now, handed ? &batch : nullptr);
}

jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
  enter("NewByteArray");
  auto* array = new FakeArray{0, std::vector<jbyte>(static_cast<size_t>(length))};
  std::lock_guard<std::mutex> guard(mutex);
  // Numbers start at 1 and are not reused, so batches with the same number came in the same array.
  array->number = ++arraysMade;
  arrays.insert(array);
  return static_cast<jbyteArray>(local(array));
}

void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray target, jsize start, jsize length, const jbyte* bytes) {
  enter("SetByteArrayRegion");
  auto* array = static_cast<FakeArray*>(static_cast<void*>(target));
  // Negative values are refused before the casts, which would make them huge. For an array of 8
  // bytes, start 6 and length 4 give 10 > 8: a warning, and nothing is copied.
  if (start < 0 || length < 0 || static_cast<size_t>(start) + static_cast<size_t>(length) > array->bytes.size()) {
    warn("SetByteArrayRegion outside the array");
    return;
  }
  std::copy(bytes, bytes + length, array->bytes.begin() + start);
}

jboolean JNICALL CallBooleanMethodV(JNIEnv*, jobject, jmethodID id, va_list args) {
  enter("CallBooleanMethod");
  leaveJava("CallBooleanMethod");
  const bool lookup = strcmp(called(id)->name, "boolVal") == 0;
  std::string arguments = lookup ? lookupArguments(args) : "";
  FakeJvm::Script now;
  if (!javaMethod(called(id), arguments, now)) return JNI_FALSE;
  // Without a scripted answer this is false whatever default was passed; the default shows only in
  // the record.
  return now.booleanAnswer.value_or(JNI_FALSE);
}

jint JNICALL CallIntMethodV(JNIEnv*, jobject, jmethodID id, va_list args) {
  enter("CallIntMethod");
  leaveJava("CallIntMethod");
  FakeJvm::Script now;
  if (!javaMethod(called(id), lookupArguments(args), now)) return 0;
  return now.intAnswer.value_or(0);
}

jobject JNICALL CallObjectMethodV(JNIEnv*, jobject object, jmethodID id, va_list args) {
  enter("CallObjectMethod");
  leaveJava("CallObjectMethod");
  const bool lookup = strcmp(called(id)->name, "stringVal") == 0;
  std::string arguments;
  jstring defaultValue = nullptr;
  if (lookup) {
    // The default is read through a copy because lookupArguments() uses up args, which cannot be
    // read again from the start. The first two reads skip instance and key.
    va_list copy;
    va_copy(copy, args);
    va_arg(copy, jstring);
    va_arg(copy, jstring);
    defaultValue = va_arg(copy, jstring);
    va_end(copy);
    arguments = lookupArguments(args);
  }
  // Bypasses javaMethod(), so toString can be scripted neither to throw nor to answer; the text is
  // the one ExceptionOccurred() put into the object.
  if (strcmp(called(id)->name, "toString") == 0) {
    // Only thrown exceptions are asked for their text.
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back("toString");
    return local(new FakeString{text(static_cast<jstring>(object))});
  }
  FakeJvm::Script now;
  if (!javaMethod(called(id), arguments, now) || now.nullString) return nullptr;
  // A scripted answer wins; without one stringVal gives back the caller's default, and another
  // method an empty string.
  std::string answer = now.stringAnswer.value_or(lookup ? text(defaultValue) : "");
  return local(new FakeString{answer});
}

jstring JNICALL NewStringUTF(JNIEnv*, const char* chars) {
  enter("NewStringUTF");
  return static_cast<jstring>(local(new FakeString{chars}));
}

const char* JNICALL GetStringUTFChars(JNIEnv*, jstring string, jboolean* isCopy) {
  enter("GetStringUTFChars");
  if (isCopy) *isCopy = JNI_TRUE;
  // The copy comes from malloc, to match the free() in ReleaseStringUTFChars().
  return strdup(text(string).c_str());
}

void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
  enter("ReleaseStringUTFChars");
  free(const_cast<char*>(chars));
}

jint JNICALL GetJavaVM(JNIEnv*, JavaVM** vm) {
  enter("GetJavaVM");
  *vm = &vmObject;
  return JNI_OK;
}

const bool tableFilled = [] {
  nativeInterface.FindClass = &FindClass;
  nativeInterface.GetObjectClass = &GetObjectClass;
  nativeInterface.NewGlobalRef = &NewGlobalRef;
  nativeInterface.DeleteLocalRef = &DeleteLocalRef;
  nativeInterface.ExceptionCheck = &ExceptionCheck;
  nativeInterface.ExceptionClear = &ExceptionClear;
  nativeInterface.ExceptionOccurred = &ExceptionOccurred;
  nativeInterface.GetMethodID = &GetMethodID;
  nativeInterface.GetStaticMethodID = &GetStaticMethodID;
  nativeInterface.CallStaticObjectMethodV = &CallStaticObjectMethodV;
  nativeInterface.CallVoidMethodV = &CallVoidMethodV;
  nativeInterface.CallBooleanMethodV = &CallBooleanMethodV;
  nativeInterface.CallIntMethodV = &CallIntMethodV;
  nativeInterface.CallObjectMethodV = &CallObjectMethodV;
  nativeInterface.NewStringUTF = &NewStringUTF;
  nativeInterface.GetStringUTFChars = &GetStringUTFChars;
  nativeInterface.ReleaseStringUTFChars = &ReleaseStringUTFChars;
  nativeInterface.GetJavaVM = &GetJavaVM;
  nativeInterface.NewByteArray = &NewByteArray;
  nativeInterface.SetByteArrayRegion = &SetByteArrayRegion;
  return true;
}();

}  // namespace

JavaVM* FakeJvm::vm() { return &vmObject; }

void FakeJvm::setScript(const Script& next) {
  std::lock_guard<std::mutex> guard(mutex);
  script = next;
}

// Puts back the default script alone; records, counters and the state of threads stay.
void FakeJvm::reset() { setScript(Script()); }

std::vector<std::string> FakeJvm::takeCalls() {
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> guard(mutex);
  // Taking and emptying happen in one hold, so a call recorded meanwhile by another thread is not
  // lost.
  taken.swap(calls);
  return taken;
}

std::vector<FakeJvm::Batch> FakeJvm::takeBatches() {
  std::vector<Batch> taken;
  std::lock_guard<std::mutex> guard(mutex);
  taken.swap(batches);
  return taken;
}

std::vector<std::string> FakeJvm::takeWarnings() {
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> guard(mutex);
  taken.swap(warnings);
  return taken;
}

int FakeJvm::attaches() { return attachCount.load(); }
int FakeJvm::detaches() { return detachCount.load(); }
int FakeJvm::globalRefs() { return globalRefCount.load(); }
int FakeJvm::liveLocalRefs() { return threadLocalRefs; }
void FakeJvm::markJavaThread() { threadAttached = true; }
bool FakeJvm::attached() { return threadAttached; }

namespace {

// Filled by the environment's SetUp(), so fakeLayerStart() is of use only once the tests run.
FakeLayerStart layerStart;

class FakeLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Has to be asked before initializeJniLayer() makes the JVM known; the answer is kept for a
    // test to check.
    layerStart.envWasNull = quor3jni::JniEnvManager::getJNIEnv() == nullptr;
    quor3jni::JniEnvManager::detachCurrentThread();
    // Makes the main thread attached without raising attaches(); otherwise GetEnv() below would
    // give null.
    FakeJvm::markJavaThread();
    void* env = nullptr;
    FakeJvm::vm()->GetEnv(&env, JNI_VERSION_1_2);
    layerStart.mainEnv = static_cast<JNIEnv*>(env);
    quor3jni::initializeJniLayer(layerStart.mainEnv);
    quor3jni::JniEnvManager::initAdapterWrapper(layerStart.mainEnv);
  }
};

::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new FakeLayerEnvironment);

}  // namespace

const FakeLayerStart& fakeLayerStart() { return layerStart; }

}  // namespace q3test
