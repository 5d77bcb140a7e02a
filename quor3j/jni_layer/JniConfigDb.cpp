/*
 * Answers configuration lookups by asking the Java adapter first and falling back to
 * util::Config::_defaultConfigDb when Java gives no usable answer. The typed methods go through
 * askJava, which turns the C strings into Java strings and passes them with the thread's JNI
 * environment to a JQuor3AdapterWrapper upcall. Text and float lookups share javaString, and the
 * float is then parsed on this side.
 */
#include "jni_layer/JniConfigDb.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "jni_layer/JQuor3AdapterWrapper.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniHelper.h"
#include "support/ProblemReport.h"

namespace quor3jni {

namespace {

// The three Java strings of one lookup, released when it ends.
class LookupArguments {
 public:
  LookupArguments(JNIEnv* env, const char* instance, const char* key, const char* defaultValue)
      : _instance(env, JniHelper::newString(env, text(instance))),
        _key(env, JniHelper::newString(env, text(key))),
        _defaultValue(env, JniHelper::newString(env, text(defaultValue))) {}

  // False if at least one of the three strings could not be created; askJava then makes no upcall
  // at all.
  bool made() const { return _instance && _key && _defaultValue; }
  jstring instance() const { return _instance.get(); }
  jstring key() const { return _key.get(); }
  jstring defaultValue() const { return _defaultValue.get(); }

 private:
  // Turns a null pointer into an empty string for the Java call only; the fallback database still
  // receives the original pointer.
  static std::string text(const char* value) { return value != nullptr ? value : ""; }

  LocalRef<jstring> _instance;
  LocalRef<jstring> _key;
  LocalRef<jstring> _defaultValue;
};

// Asks Java with the three strings of the lookup; none when they cannot be
// made or Java gives no answer.
template <typename T, typename Ask>
std::optional<T> askJava(const char* instance, const char* key, const char* defaultValue, Ask ask) {
  JNIEnv* jniEnv = JniEnvManager::getJNIEnv();
  QUOR3JNI_VERIFY(jniEnv != 0);
  LookupArguments arguments(jniEnv, instance, key, defaultValue);
  if (!arguments.made()) return std::nullopt;
  // The arguments object outlives the call, so its three references stay valid until ask has
  // returned.
  return ask(jniEnv, JniEnvManager::getQuor3Adapter(), arguments);
}

// Java's text answer.
std::optional<std::string> javaString(const char* instance, const char* key,
                                      const char* defaultValue) {
  return askJava<std::string>(
      instance, key, defaultValue,
      [](JNIEnv* env, JQuor3AdapterWrapper& java,
         const LookupArguments& a) -> std::optional<std::string> {
        // Owns the returned reference, so it is released once the text has been converted.
        LocalRef<jstring> answer(env, java.stringVal(env, a.instance(), a.key(), a.defaultValue()));
        if (!answer) return std::nullopt;
        return JniHelper::toStdString(env, answer.get());
      });
}

// A whole text (blanks around it allowed) that reads as a finite float.
std::optional<float> parseFloat(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && blank(end[-1])) --end;
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (begin < end && *begin == '+') ++begin;
  float value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  // The number must reach the end of the trimmed text: " +1.5 " gives 1.5, while "1.5x" stops at
  // the x and gives none. Blank text and values out of float range such as "1e99" come back as
  // errors, and "inf" or "nan" parse but fail the finite test.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

bool JniConfigDb::boolVal(const char* instance, const char* key, const char* defaultValue) {
  std::optional<jboolean> answer =
      askJava<jboolean>(instance, key, defaultValue,
                        [](JNIEnv* env, JQuor3AdapterWrapper& java, const LookupArguments& a) {
                          return java.boolVal(env, a.instance(), a.key(), a.defaultValue());
                        });
  // Tests whether there was an answer, not its value: a false from Java is a real answer and does
  // not reach the fallback.
  if (!answer) return util::Config::_defaultConfigDb.boolVal(instance, key, defaultValue);
  return *answer != JNI_FALSE;
}

int JniConfigDb::intVal(const char* instance, const char* key, const char* defaultValue) {
  std::optional<jint> answer =
      askJava<jint>(instance, key, defaultValue,
                    [](JNIEnv* env, JQuor3AdapterWrapper& java, const LookupArguments& a) {
                      return java.intVal(env, a.instance(), a.key(), a.defaultValue());
                    });
  // A 0 from Java likewise counts as an answer and is returned as it is.
  if (!answer) return util::Config::_defaultConfigDb.intVal(instance, key, defaultValue);
  return *answer;
}

std::string JniConfigDb::stringVal(const char* instance, const char* key,
                                   const char* defaultValue) {
  std::optional<std::string> answer = javaString(instance, key, defaultValue);
  if (!answer) return util::Config::_defaultConfigDb.stringVal(instance, key, defaultValue);
  return *answer;
}

float JniConfigDb::floatVal(const char* instance, const char* key, const char* defaultValue) {
  std::optional<std::string> answer = javaString(instance, key, defaultValue);
  // The wrapper has no float upcall, so the value is fetched as text. No answer and text that does
  // not parse both leave value empty, and both lead to the fallback.
  std::optional<float> value = answer ? parseFloat(*answer) : std::nullopt;
  if (!value) return util::Config::_defaultConfigDb.floatVal(instance, key, defaultValue);
  return *value;
}

}  // namespace quor3jni
