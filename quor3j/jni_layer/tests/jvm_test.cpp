// The JNI layer in a real JVM, created in this process with -Xcheck:jni:
// log lines and lookups of native threads reach the Java adapter class,
// threads attach once and are detached when they end, Java that throws or
// answers null leaves JNI usable, and nothing makes the JVM's checks warn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jni_layer/JQuor3AdapterWrapper.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniHelper.h"
#include "jni_layer/JniLogger.h"
#include "jni_layer/ThreadTerminationNotifier.h"
#include "jni_layer/quor3jni_natives.h"
#include "jni_layer/tests/watchdog.h"
#include "support/tests/scratch_dir.h"
#include "util/Config.h"
#include "util/Logger.h"

// A JVM handles SIGSEGV itself and keeps memory that leak checks would
// report; the process's tests set the same in their environment.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:detect_leaks=0:allow_user_segv_handler=1";
}

using quor3jni::JniEnvManager;
using quor3jni::JniHelper;
using quor3jni::ThreadTerminationNotifier;
using quor3jni::util::Config;
using quor3jni::util::Logger;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What the JVM prints (its JNI check warnings among it).
std::mutex outputMutex;
// Guarded by outputMutex. Text is only ever appended, so an offset from outputMark() stays valid
// for a later outputSince().
std::string jvmOutput;

// Installed through the JVM's "vfprintf" option, so it may be called on whichever thread the JVM
// prints from. It keeps a copy of the text for the tests and still prints it to the stream the JVM
// chose.
jint JNICALL captureOutput(FILE* stream, const char* format, va_list args) {
  va_list copy;
  // A va_list can be walked only once, but the text is formatted twice: into the buffer here and
  // by vfprintf below. The first pass therefore needs its own copy.
  va_copy(copy, args);
  char buffer[4096];
  int length = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  {
    std::lock_guard<std::mutex> guard(outputMutex);
    // vsnprintf returns the length the whole text would have had, or a negative number on failure.
    // A text of 5000 characters returns 5000 but leaves 4095 in the buffer, so the length is
    // capped there; a failure appends nothing. Long texts are cut only in the copy, not in what is
    // printed.
    jvmOutput.append(buffer, std::min<size_t>(length < 0 ? 0 : length, sizeof buffer - 1));
  }
  return vfprintf(stream, format, args);
}

// The mark is capped at the current size because substr throws when it starts beyond the end.
std::string outputSince(size_t mark) {
  std::lock_guard<std::mutex> guard(outputMutex);
  return jvmOutput.substr(std::min(mark, jvmOutput.size()));
}

size_t outputMark() {
  std::lock_guard<std::mutex> guard(outputMutex);
  return jvmOutput.size();
}

unsigned me() { return ThreadTerminationNotifier::getCurrentThreadId(); }

// Counts entries instead of just looking for one: 1 means the layer attached the thread, 0 that it
// holds no entry, and 2 would reveal a thread entered twice.
long listed(unsigned threadId) {
  std::vector<unsigned> threads = JniEnvManager::attachedThreads();
  return std::count(threads.begin(), threads.end(), threadId);
}

// -1 means that logFromJava has not run, which keeps that case apart from a real count of 0.
std::atomic<long> listedOnJavaThread{-1};

// Native side of a Java method of the hooks class. It runs on a thread that Java itself owns, logs
// through the layer there, and then notes whether the layer has listed that thread as one of its
// own.
void JNICALL logFromJava(JNIEnv* env, jclass, jstring text) {
  Logger::log("java", Logger::information, JniHelper::toStdString(env, text));
  listedOnJavaThread = listed(me());
}

// The JVM of the process and the Java adapter object that is current.
struct Jvm {
  JavaVM* vm = nullptr;
  // A JNIEnv is valid only on its own thread, so every helper that goes through jvm.env must be
  // called from the main thread, not from inside onNativeThread().
  JNIEnv* env = nullptr;  // of the main thread
  // This class, the hooks class and the adapter object are held as global references, which stay
  // valid on all threads and after SetUp() has returned.
  jclass adapterClass = nullptr;
  jclass hooks = nullptr;
  jobject adapter = nullptr;
};
Jvm jvm;

// The JVM is created once for the whole process, before the first test, and all tests share it.
// State that a test changes in Java therefore lasts until something resets it, which is the
// fixture's job.
class JvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The option array points into this string, so it has to live until JNI_CreateJavaVM has
    // returned.
    std::string classPath = std::string("-Djava.class.path=") + Q3_JNI_TEST_JAR;
    JavaVMOption options[] = {
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>(classPath.c_str()), nullptr},
        {const_cast<char*>("-Xmx256m"), nullptr},
        {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&captureOutput)},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    // With JNI_FALSE an option the JVM doesn't know makes its creation fail, instead of the tests
    // running without the checks or the output hook.
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    ASSERT_EQ(JNI_OK, JNI_CreateJavaVM(&jvm.vm, &env, &args));
    jvm.env = static_cast<JNIEnv*>(env);
    jvm.adapterClass = globalClass("com/halvane/quor3j/jni/adapter/JQuor3Adapter");
    jvm.hooks = globalClass("com/halvane/quor3j/jni/adapter/JvmTestHooks");
    // The signature says one String argument and no result. It has to be registered before Java
    // first calls the method, or that call ends in an UnsatisfiedLinkError.
    JNINativeMethod natives[] = {{const_cast<char*>("logFromJava"),
                                  const_cast<char*>("(Ljava/lang/String;)V"),
                                  reinterpret_cast<void*>(&logFromJava)}};
    ASSERT_EQ(JNI_OK, jvm.env->RegisterNatives(jvm.hooks, natives, 1));

    quor3jni::initializeJniLayer(jvm.env);
    JniEnvManager::initAdapterWrapper(jvm.env);
    jmethodID make = jvm.env->GetMethodID(jvm.adapterClass, "<init>", "()V");
    jobject adapter = jvm.env->NewObject(jvm.adapterClass, make);
    ASSERT_FALSE(jvm.env->ExceptionCheck());
    // The local reference is replaced by a global one and deleted by hand: the main thread never
    // returns to a Java caller, which is what would otherwise release it.
    jvm.adapter = jvm.env->NewGlobalRef(adapter);
    jvm.env->DeleteLocalRef(adapter);
    jmethodID setCurrent = jvm.env->GetStaticMethodID(
        jvm.adapterClass, "setCurrentAdapter", "(Lcom/halvane/quor3j/jni/adapter/JQuor3Adapter;)V");
    // The layer's upcalls go to the current adapter, so this makes them land in the same object
    // that takeLogLines() and takeLookups() read from.
    jvm.env->CallStaticVoidMethod(jvm.adapterClass, setCurrent, jvm.adapter);
    ASSERT_FALSE(jvm.env->ExceptionCheck());
  }

 private:
  // Uses EXPECT and a null result because gtest's ASSERT macros work only in functions returning
  // void. ExceptionDescribe prints the reason for a failed lookup and also clears the pending
  // exception.
  static jclass globalClass(const char* name) {
    jclass local = jvm.env->FindClass(name);
    EXPECT_NE(nullptr, local) << name;
    if (local == nullptr) {
      jvm.env->ExceptionDescribe();
      return nullptr;
    }
    jclass global = static_cast<jclass>(jvm.env->NewGlobalRef(local));
    jvm.env->DeleteLocalRef(local);
    return global;
  }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

// Calls a Java method on the main thread; the result as text.
std::string callString(jobject object, const char* name) {
  JNIEnv* env = jvm.env;
  jclass cls = env->GetObjectClass(object);
  jmethodID method = env->GetMethodID(cls, name, "()Ljava/lang/String;");
  // The method ID does not depend on this reference; it stays valid as long as the class is
  // loaded.
  env->DeleteLocalRef(cls);
  jstring answer = static_cast<jstring>(env->CallObjectMethod(object, method));
  EXPECT_FALSE(env->ExceptionCheck()) << name;
  std::string text = JniHelper::toStdString(env, answer);
  env->DeleteLocalRef(answer);
  return text;
}

std::string takeLogLines() { return callString(jvm.adapter, "takeLogLines"); }
std::string takeLookups() { return callString(jvm.adapter, "takeLookups"); }

// The variadic arguments reach Java unchecked by the compiler, so their number and types must
// match the signature string exactly.
void adapterCall(const char* name, const char* signature, ...) {
  JNIEnv* env = jvm.env;
  jmethodID method = env->GetMethodID(jvm.adapterClass, name, signature);
  va_list args;
  va_start(args, signature);
  env->CallVoidMethodV(jvm.adapter, method, args);
  va_end(args);
  EXPECT_FALSE(env->ExceptionCheck()) << name;
}

// Java strings made on the main thread, released with the object.
class JavaStrings {
 public:
  // A null text becomes a null jstring, which is how the callers below pass Java's null.
  jstring operator()(const char* text) {
    jstring string = text != nullptr ? jvm.env->NewStringUTF(text) : nullptr;
    _made.push_back(string);
    return string;
  }
  ~JavaStrings() {
    for (jstring string : _made) {
      if (string != nullptr) jvm.env->DeleteLocalRef(string);
    }
  }

 private:
  std::vector<jstring> _made;
};

// The JavaStrings object outlives the call, so the references are released only after Java has
// returned.
void answer(const char* instance, const char* key, const char* value) {
  JavaStrings s;
  adapterCall("answer", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", s(instance),
              s(key), s(value));
}

// A null for how reaches Java as null and ends the misbehaviour set earlier for that method; the
// tests use "throw" and "null" to start it.
void misbehave(const char* method, const char* how) {
  JavaStrings s;
  adapterCall("misbehave", "(Ljava/lang/String;Ljava/lang/String;)V", s(method), s(how));
}

int adapterInt(const char* name) {
  jmethodID method = jvm.env->GetMethodID(jvm.adapterClass, name, "()I");
  jint value = jvm.env->CallIntMethod(jvm.adapter, method);
  EXPECT_FALSE(jvm.env->ExceptionCheck()) << name;
  return value;
}

// Live Java threads, asked on the calling thread, which must be attached.
int threadCount() {
  // Asks for the calling thread's own JNIEnv instead of using jvm.env, since this runs on native
  // threads as well as on the main one.
  void* env = nullptr;
  EXPECT_EQ(JNI_OK, jvm.vm->GetEnv(&env, JNI_VERSION_1_2));
  JNIEnv* current = static_cast<JNIEnv*>(env);
  jmethodID method = current->GetStaticMethodID(jvm.hooks, "threadCount", "()I");
  jint count = current->CallStaticIntMethod(jvm.hooks, method);
  EXPECT_FALSE(current->ExceptionCheck());
  return count;
}

template <typename Fn>
void onNativeThread(Fn fn) {
  // Once join() returns, the thread's exit handlers have run too, so a caller can check right away
  // that the thread was detached.
  std::thread(fn).join();
}

class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, jvm.adapter) << "no JVM";
    adapterCall("forget", "()V");
    // Taken after forget(), so output of earlier tests isn't blamed on this one.
    _mark = outputMark();
  }
  void TearDown() override {
    // Undoes whatever the test set through misbehave(), even if the test stopped at a failed
    // ASSERT. It runs before the output is read, so warnings from these calls count as well.
    for (const char* method : {"log", "intVal", "boolVal", "stringVal"}) misbehave(method, nullptr);
    const std::string output = outputSince(_mark);
    EXPECT_THAT(output, Not(HasSubstr("WARNING"))) << "the JVM's JNI checks complained";
    EXPECT_THAT(output, Not(HasSubstr("FATAL ERROR")));
  }

 private:
  size_t _mark = 0;
};

// The number in each expected line is the severity as Java receives it: information 0, detail 1,
// warning 2 and error 3.
TEST_F(JvmTest, NativeThreadLogLineReachesJavaWithComponentSeverityAndText) {
  onNativeThread([] {
    Logger::log("adapter1", Logger::information, "Quor3Adapter initialized");
    Logger::log("conn1", Logger::detail, "detail");
    Logger::log("conn1", Logger::warning, "warning");
    Logger::log("quor3jni", Logger::error, "error");
  });
  EXPECT_EQ(
      "adapter1|0|Quor3Adapter initialized\nconn1|1|detail\nconn1|2|warning\nquor3jni|3|error\n",
      takeLogLines());
}

TEST_F(JvmTest, LookupsReachJavaWithInstanceKeyAndDefault) {
  answer("adapter1", "maxRequestsPerIteration", "35");
  answer("adapter1", "traceItems", "true");
  answer("conn1", "connectionMode", "RECORDER");
  answer("conn1", "ratio", "0.75");
  onNativeThread([] {
    quor3jni::util::ConfigDb& db = Config::configDb();
    EXPECT_EQ(35, db.intVal("adapter1", "maxRequestsPerIteration", "20"));
    EXPECT_EQ(20, db.intVal("adapter1", "unknown", "20"));
    EXPECT_TRUE(db.boolVal("adapter1", "traceItems", "false"));
    EXPECT_FALSE(db.boolVal("adapter1", "other", "false"));
    EXPECT_EQ("RECORDER", db.stringVal("conn1", "connectionMode", "live"));
    EXPECT_EQ("live", db.stringVal("conn1", "unknownMode", "live"));
    EXPECT_FLOAT_EQ(0.75f, db.floatVal("conn1", "ratio", "1.5"));
  });
  // The default travels to Java as text with each lookup. A float has no upcall of its own:
  // floatVal() fetches the text through stringVal, here "0.75", and the conversion to 0.75 happens
  // on the native side.
  EXPECT_EQ(
      "intVal|adapter1|maxRequestsPerIteration|20\n"
      "intVal|adapter1|unknown|20\n"
      "boolVal|adapter1|traceItems|false\n"
      "boolVal|adapter1|other|false\n"
      "stringVal|conn1|connectionMode|live\n"
      "stringVal|conn1|unknownMode|live\n"
      "stringVal|conn1|ratio|1.5\n",
      takeLookups());
}

TEST_F(JvmTest, SeverityFourIsFatal) {
  q3test::ScratchDir scratch;
  // The statement runs in a child process, so the fatal end leaves the JVM of this process
  // untouched. 4 is the first value after error, which is 3.
  EXPECT_DEATH(onNativeThread([] {
                 quor3jni::JniLogger().log("quor3jni", static_cast<Logger::severity>(4), "x");
               }),
               "JniLogger::log\\(\\): unexpected severityLevel");
}

TEST_F(JvmTest, InvalidBytesArriveAsQuestionMarks) {
  onNativeThread([] { Logger::log("conn\xFF", Logger::warning, "RIC \xFF\xC3 \xC3\xA9 end\xC3"); });
  EXPECT_EQ("conn?|2|RIC ?? \xC3\xA9 end?\n", takeLogLines());
}

TEST_F(JvmTest, ThreadLoggingTwiceIsAttachedOnceAndDetachedOnce) {
  const int before = threadCount();
  onNativeThread([before] {
    Logger::log("adapter", Logger::information, "one");
    // Can only be asked after the first log line, because that line is what attaches this thread.
    const int attached = threadCount();
    Logger::log("adapter", Logger::information, "two");
    EXPECT_EQ(before + 1, attached);
    EXPECT_EQ(attached, threadCount()) << "the second line attaches nothing";
    EXPECT_EQ(1, listed(me()));
    JniEnvManager::detachCurrentThread();
    // A second detach on a thread that is already detached must do nothing.
    JniEnvManager::detachCurrentThread();
    EXPECT_EQ(0, listed(me()));
  });
  EXPECT_EQ(before, threadCount());
  EXPECT_EQ("adapter|0|one\nadapter|0|two\n", takeLogLines());
}

// Unlike the test before, nothing detaches explicitly here; the thread simply ends. Afterwards
// neither the JVM, the manager's list nor the notifier may still know it.
TEST_F(JvmTest, ThreadEndingAttachedIsDetachedByItsKey) {
  const int before = threadCount();
  unsigned threadId = 0;
  onNativeThread([&threadId, before] {
    threadId = me();
    Logger::log("adapter", Logger::information, "attached");
    EXPECT_EQ(before + 1, threadCount());
  });
  EXPECT_EQ(before, threadCount());
  EXPECT_EQ(0, listed(threadId));
  EXPECT_EQ(0u, ThreadTerminationNotifier::clientCount(threadId));
}

TEST_F(JvmTest, JavaThreadIsNeverListed) {
  const size_t attachedBefore = JniEnvManager::attachedThreads().size();
  listedOnJavaThread = -1;
  JavaStrings s;
  jmethodID method =
      jvm.env->GetStaticMethodID(jvm.hooks, "logTwiceOnJavaThread", "(Ljava/lang/String;)V");
  jvm.env->CallStaticVoidMethod(jvm.hooks, method, s("from Java"));
  ASSERT_FALSE(jvm.env->ExceptionCheck());
  // 0 shows both that the native method ran and that the thread was not listed; had it not run,
  // the value would still be -1.
  EXPECT_EQ(0, listedOnJavaThread.load());
  EXPECT_EQ(attachedBefore, JniEnvManager::attachedThreads().size());
  EXPECT_EQ("java|0|from Java\njava|0|from Java\n", takeLogLines());
}

TEST_F(JvmTest, ObjectTextsWithNullAndThrowingToString) {
  struct Case {
    const char* factory;
    const char* text;  // for "named"
    std::string expected;
    bool isNull;
  };
  // An empty name is a real answer and not null, while a null answer and a throwing toString()
  // both give an empty text with the null flag set.
  const Case cases[] = {{"named", "adapter \xC3\xA9", "adapter \xC3\xA9", false},
                        {"named", "", "", false},
                        {"named", nullptr, "", true},
                        {"throwingName", nullptr, "", true}};
  for (const Case& c : cases) {
    JavaStrings s;
    jobject object;
    if (std::string(c.factory) == "named") {
      jmethodID method =
          jvm.env->GetStaticMethodID(jvm.hooks, "named", "(Ljava/lang/String;)Ljava/lang/Object;");
      object = jvm.env->CallStaticObjectMethod(jvm.hooks, method, s(c.text));
    } else {
      jmethodID method =
          jvm.env->GetStaticMethodID(jvm.hooks, "throwingName", "()Ljava/lang/Object;");
      object = jvm.env->CallStaticObjectMethod(jvm.hooks, method);
    }
    ASSERT_FALSE(jvm.env->ExceptionCheck());
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the test.
    bool isNull = !c.isNull;
    EXPECT_EQ(c.expected, JniHelper::javaObjectToString(jvm.env, object, isNull)) << c.factory;
    EXPECT_EQ(c.isNull, isNull) << c.factory << " " << (c.text ? c.text : "null");
    EXPECT_FALSE(jvm.env->ExceptionCheck());
    jvm.env->DeleteLocalRef(object);
  }
  bool isNull = false;
  EXPECT_EQ("", JniHelper::javaObjectToString(jvm.env, nullptr, isNull));
  EXPECT_TRUE(isNull);
}

TEST_F(JvmTest, JavaThatThrowsOrAnswersNullGivesDefaults) {
  misbehave("log", "throw");
  misbehave("intVal", "throw");
  misbehave("boolVal", "throw");
  misbehave("stringVal", "throw");
  // Real answers exist for these keys, so getting the defaults 7 and "default" proves that the
  // exception decided the result and not a missing entry.
  answer("a", "n", "5");
  answer("a", "s", "set");
  onNativeThread([] {
    Logger::log("adapter", Logger::error, "dropped");
    quor3jni::util::ConfigDb& db = Config::configDb();
    EXPECT_EQ(7, db.intVal("a", "n", "7"));
    EXPECT_TRUE(db.boolVal("a", "b", "true"));
    EXPECT_EQ("default", db.stringVal("a", "s", "default"));
    EXPECT_FLOAT_EQ(2.5f, db.floatVal("a", "s", "2.5"));
  });
  // Only log works again; stringVal now answers null instead of throwing. Both cases must lead to
  // the caller's default, and floatVal() follows because it reads through stringVal.
  misbehave("log", nullptr);
  misbehave("stringVal", "null");
  onNativeThread([] {
    Logger::log("adapter", Logger::error, "kept");
    EXPECT_EQ("default", Config::configDb().stringVal("a", "s", "default"));
    EXPECT_FLOAT_EQ(2.5f, Config::configDb().floatVal("a", "s", "2.5"));
  });
  // The line logged while log threw is lost, but the next one arrives, so the exception left
  // nothing pending that would block later calls.
  EXPECT_EQ("adapter|3|kept\n", takeLogLines());
}

TEST_F(JvmTest, ThreadsAttachingWhileAttachedThreadsEndFinishInTime) {
  constexpr int kEach = 64;
  const int threadsBefore = threadCount();
  // The counter is compared by its growth: 64 ending and 64 attaching threads log one line each,
  // which makes 128.
  const int linesBefore = adapterInt("logCount");
  bool finished = q3test::attachWhileOthersEnd(
      kEach, q3test::kDeadlockSeconds, [] { Logger::log("ending", Logger::detail, "attached"); },
      [] { Logger::log("attaching", Logger::detail, "attached"); });
  ASSERT_TRUE(finished) << "attaching and ending threads did not finish within "
                        << q3test::kDeadlockSeconds << " s";
  EXPECT_EQ(threadsBefore, threadCount());
  EXPECT_EQ(linesBefore + 2 * kEach, adapterInt("logCount"));
  // The main thread does not appear either, since the layer didn't attach it.
  EXPECT_TRUE(JniEnvManager::attachedThreads().empty());
}

TEST_F(JvmTest, HundredThousandUpcallsFromOneNativeThread) {
  const int linesBefore = adapterInt("logCount");
  answer("adapter", "text", "value");
  onNativeThread([] {
    quor3jni::util::ConfigDb& db = Config::configDb();
    // 25000 rounds of four upcalls make the hundred thousand. They all run on one thread that
    // stays attached and never returns to Java, so a local reference left behind by any of them
    // would pile up until the JVM warns.
    for (int i = 0; i < 25000; ++i) {
      Logger::log("adapter", Logger::detail, "line");
      db.intVal("adapter", "count", "1");
      db.boolVal("adapter", "flag", "true");
      db.stringVal("adapter", "text", "none");
    }
  });
  EXPECT_EQ(linesBefore + 25000, adapterInt("logCount"));
  // The fixture finds no "WARNING: JNI local refs" in the JVM's output.
}

}  // namespace
