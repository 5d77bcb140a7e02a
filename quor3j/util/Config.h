// Configuration facade of the JNI module. Lookups name the asking instance,
// the key and the default as texts; until a store is installed they are
// answered from the default alone.
#ifndef QUOR3J_UTIL_CONFIG_H
#define QUOR3J_UTIL_CONFIG_H

#include <atomic>
#include <string>

namespace quor3jni {
namespace util {

class ConfigDb {
 public:
  constexpr ConfigDb() = default;
  virtual ~ConfigDb() = 0;
  // The stores never report errors: false and the empty text.
  virtual bool error() const;
  virtual std::string errorText() const;
  virtual bool boolVal(const char* instance, const char* key, const char* defaultValue) = 0;
  virtual int intVal(const char* instance, const char* key, const char* defaultValue) = 0;
  virtual std::string stringVal(const char* instance, const char* key, const char* defaultValue) = 0;
  virtual float floatVal(const char* instance, const char* key, const char* defaultValue) = 0;
};

// Answers from the default only: booleans are true when it starts with 'T'
// or 't'; numbers are read the C library's way (leading blanks, a sign,
// digits up to the first other character; 0 when there are none).
class DefaultConfigDb : public ConfigDb {
 public:
  constexpr DefaultConfigDb() = default;
  bool boolVal(const char* instance, const char* key, const char* defaultValue) override;
  int intVal(const char* instance, const char* key, const char* defaultValue) override;
  std::string stringVal(const char* instance, const char* key, const char* defaultValue) override;
  float floatVal(const char* instance, const char* key, const char* defaultValue) override;
};

class Config {
 public:
  // The store every lookup uses: the installed one, else the default store;
  // decided afresh at each lookup.
  static ConfigDb& configDb();

  // The installed store: set once when Java becomes known and never deleted.
  static std::atomic<ConfigDb*> _configDb;
  static DefaultConfigDb& _defaultConfigDb;  // never destroyed
};

// One configuration value held as text.
class ConfigVariable {
 public:
  explicit ConfigVariable(const std::string& value) : _value(value) {}
  const std::string& toString() const { return _value; }

 private:
  std::string _value;
};

}  // namespace util
}  // namespace quor3jni

#endif
