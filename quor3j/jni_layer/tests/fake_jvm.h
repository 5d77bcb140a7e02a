// A JVM and JNI of the tests' own for the JNI layer, without Java: threads
// attach and detach, the adapter class's upcalls answer as a test sets
// them, and every call is checked the way the JVM's JNI checks do it (a
// JNI call while an exception is pending or unchecked, local references
// left behind on a thread).
#ifndef QUOR3J_JNI_LAYER_TESTS_FAKE_JVM_H
#define QUOR3J_JNI_LAYER_TESTS_FAKE_JVM_H

#include <jni.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace q3test {

class FakeJvm {
 public:
  static JavaVM* vm();

  // What the upcalls answer; reset() restores the defaults: Java's
  // answers are the default texts converted, nothing throws, the current
  // adapter exists.
  struct Script {
    std::set<std::string> throwing;           // Java methods that throw
    bool nullCurrentAdapter = false;          // getCurrentAdapter answers null
    bool nullString = false;                  // stringVal answers null
    std::optional<jboolean> booleanAnswer;    // boolVal's answer, when set
    std::optional<jint> intAnswer;            // intVal's answer, when set
    std::optional<std::string> stringAnswer;  // stringVal's answer, when set
    bool refuseAttach = false;                // AttachCurrentThread fails
  };
  static void setScript(const Script& script);
  static void reset();

  // Calls into Java, one "method|argument|..." each, since the last take.
  static std::vector<std::string> takeCalls();

  // One processRawMessages call: which array (numbered as made), its
  // length, the count, and a copy of its bytes at the time of the call.
  struct Batch {
    int array = 0;
    int length = 0;
    int count = 0;
    std::vector<unsigned char> bytes;
  };
  static std::vector<Batch> takeBatches();
  // Check failures seen since the last take (none when all is well).
  static std::vector<std::string> takeWarnings();

  // Per process: attachments, detachments, global references made.
  static int attaches();
  static int detaches();
  static int globalRefs();
  // Per calling thread: local references alive.
  static int liveLocalRefs();
  // Marks the calling thread attached without the layer: a thread that
  // Java started.
  static void markJavaThread();
  static bool attached();
};

// The layer as the fake JVM's tests find it: set up once before any test,
// with the main thread standing for the Java thread of the first
// initializeC. Records whether the environment manager gave null before.
struct FakeLayerStart {
  bool envWasNull = false;
  JNIEnv* mainEnv = nullptr;
};
const FakeLayerStart& fakeLayerStart();

// Whether the tests run under ThreadSanitizer (no death tests there).
constexpr bool underTsan() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace q3test

#endif
