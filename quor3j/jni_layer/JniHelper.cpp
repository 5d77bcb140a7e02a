/*
 * Carries text and exceptions across the border between C++ and Java. Native bytes pass through
 * sequenceLength and toModifiedUtf8 before newString hands them to the JVM; toStdString brings
 * Java text back, and javaObjectToString uses it for the answer of toString(). Exceptions are
 * removed by clearException, because JNI allows few other calls while one is pending.
 */
#include "jni_layer/JniHelper.h"

#include "support/ProblemReport.h"

namespace quor3jni {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Writes the three-byte form, which fits values from 0x800 to 0xFFFF: 0xD83D becomes ED A0 BD.
void appendThreeBytes(std::string& out, unsigned value) {
  out += static_cast<char>(0xE0 | (value >> 12));
  out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (value & 0x3F));
}

// Length of the well-formed sequence at bytes[at] (0 when none starts
// there); the second byte's range rules out overlong forms and values
// beyond U+10FFFF.
size_t sequenceLength(std::string_view bytes, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead == 0xC0) {
    // Only the two-byte NUL of modified UTF-8.
    return at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) == 0x80 ? 2 : 0;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // ED keeps the full range of second bytes, so surrogates already written as three bytes each
    // pass through unchanged.
    length = 3;
    // E0 80 80 would spell NUL in three bytes; with A0 as the lowest second byte, the smallest
    // value accepted is 0x800.
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() - at < length) return 0;
  const unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
  if (second < low || second > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(bytes[at + i]))) return 0;
  }
  return length;
}

}  // namespace

std::string JniHelper::toModifiedUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = sequenceLength(bytes, at);
    if (length == 0) {
      // Skipping just one byte keeps a good character that follows a bad byte: C3 41 becomes "?A".
      out += '?';
      ++at;
      continue;
    }
    // A plain zero byte would end the text early, since newString passes the result on as c_str().
    if (length == 1 && bytes[at] == '\0') {
      out += "\xC0\x80";
    } else if (length == 4) {
      unsigned value = static_cast<unsigned char>(bytes[at]) & 0x07;
      for (size_t i = 1; i < 4; ++i)
        value = (value << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
      // For F0 9F 98 80 the value is 0x1F600; less 0x10000 it is 0xF600, whose upper ten bits give
      // D83D and lower ten DE00.
      value -= 0x10000;
      appendThreeBytes(out, 0xD800 | (value >> 10));
      appendThreeBytes(out, 0xDC00 | (value & 0x3FF));
    } else {
      out.append(bytes.data() + at, length);
    }
    at += length;
  }
  return out;
}

bool JniHelper::clearException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

bool JniHelper::clearException(JNIEnv* env, std::string& description) {
  if (!env->ExceptionCheck()) return false;
  // The reference must be taken before ExceptionClear, and toString() may be called only after it.
  LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
  env->ExceptionClear();
  bool isNull = true;
  std::string text = thrown ? javaObjectToString(env, thrown.get(), isNull) : std::string();
  description = isNull || text.empty() ? "an exception without a description" : text;
  return true;
}

jstring JniHelper::newString(JNIEnv* env, const std::string& text) {
  jstring string = env->NewStringUTF(toModifiedUtf8(text).c_str());
  if (clearException(env)) {
    if (string != nullptr) env->DeleteLocalRef(string);
    return nullptr;
  }
  return string;
}

std::string JniHelper::toStdString(JNIEnv* env, jstring string) {
  if (string == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) {
    clearException(env);
    return std::string();
  }
  // GetStringUTFChars writes NUL as C0 80, so the first zero byte is the true end. The copy must
  // be made before the characters are released.
  std::string text(chars);
  env->ReleaseStringUTFChars(string, chars);
  return text;
}

std::string JniHelper::javaObjectToString(JNIEnv* env, jobject object, bool& isNull) {
  isNull = true;
  if (object == nullptr) return std::string();
  jclass class_jobj = env->GetObjectClass(object);
  QUOR3JNI_VERIFY(class_jobj != 0);
  LocalRef<jclass> classRef(env, class_jobj);
  jmethodID mid_toString = env->GetMethodID(class_jobj, "toString", "()Ljava/lang/String;");
  QUOR3JNI_VERIFY(mid_toString != 0);
  LocalRef<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(object, mid_toString)));
  // clearException stands first so that it runs even when the answer is null.
  if (clearException(env) || !text) return std::string();
  isNull = false;
  return toStdString(env, text.get());
}

}  // namespace quor3jni
