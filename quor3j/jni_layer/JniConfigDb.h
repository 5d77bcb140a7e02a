// The configuration store that asks Java: every lookup names the instance,
// the key and the default as Java strings. A lookup that Java cannot answer
// (class not loaded yet, Java threw, a null text) takes its default.
#ifndef QUOR3J_JNI_LAYER_JNICONFIGDB_H
#define QUOR3J_JNI_LAYER_JNICONFIGDB_H

#include <string>

#include "util/Config.h"

namespace quor3jni {

class JniConfigDb : public util::ConfigDb {
 public:
  JniConfigDb() = default;
  // True for any non-zero boolean of Java.
  bool boolVal(const char* instance, const char* key, const char* defaultValue) override;
  int intVal(const char* instance, const char* key, const char* defaultValue) override;
  std::string stringVal(const char* instance, const char* key, const char* defaultValue) override;
  // Java's stringVal answer read as a number; a text that is not a finite
  // number gives the default.
  float floatVal(const char* instance, const char* key, const char* defaultValue) override;
};

}  // namespace quor3jni

#endif
