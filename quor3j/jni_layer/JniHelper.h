// Small JNI helpers of the module: text of a Java object, Java strings made
// from native texts and back, local references released by scope, and the
// exception check that follows every call into Java.
#ifndef QUOR3J_JNI_LAYER_JNIHELPER_H
#define QUOR3J_JNI_LAYER_JNIHELPER_H

#include <jni.h>

#include <string>
#include <string_view>

namespace quor3jni {

class JniHelper {
 public:
  // The text of object.toString() as (modified) UTF-8. A null object, a
  // null answer, or a toString() that throws (the exception is cleared)
  // gives the empty text with isNull set.
  static std::string javaObjectToString(JNIEnv* env, jobject object, bool& isNull);

  // Native texts carry raw bytes (subjects from Java, names from the bus),
  // but Java strings are made from modified UTF-8. Keeps every well-formed
  // sequence, writes a character beyond U+FFFF as its two surrogates, a NUL
  // as C0 80, and each byte that starts no well-formed sequence as '?'.
  static std::string toModifiedUtf8(std::string_view bytes);

  // A new local Java string of the text after toModifiedUtf8; null (with
  // the exception cleared) when the JVM cannot make it.
  static jstring newString(JNIEnv* env, const std::string& text);

  // The characters of a Java string; the empty text for null.
  static std::string toStdString(JNIEnv* env, jstring string);

  // True when the last call into Java left an exception; the exception is
  // cleared, so the thread may go on calling JNI.
  static bool clearException(JNIEnv* env);
  // The same, and `description` becomes the exception's toString() (asked
  // once it is cleared), or "an exception without a description" when that
  // fails; untouched when nothing is pending.
  static bool clearException(JNIEnv* env, std::string& description);
};

// Deletes a local reference when it goes out of scope: native threads never
// return to Java, so their local references would otherwise pile up.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) : _env(env), _ref(ref) {}
  ~LocalRef() {
    if (_ref != nullptr) _env->DeleteLocalRef(_ref);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  T get() const { return _ref; }
  explicit operator bool() const { return _ref != nullptr; }

 private:
  JNIEnv* _env;
  T _ref;
};

}  // namespace quor3jni

#endif
