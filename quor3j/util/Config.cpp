#include "util/Config.h"

#include <climits>
#include <cstdlib>

namespace quor3jni {
namespace util {

ConfigDb::~ConfigDb() = default;

bool ConfigDb::error() const { return false; }

std::string ConfigDb::errorText() const { return std::string(); }

bool DefaultConfigDb::boolVal(const char*, const char*, const char* defaultValue) {
  return defaultValue != nullptr && (defaultValue[0] == 'T' || defaultValue[0] == 't');
}

// Read as atoi reads, but a number beyond the range of int gives its
// nearest end instead of an undefined value.
int DefaultConfigDb::intVal(const char*, const char*, const char* defaultValue) {
  if (defaultValue == nullptr) return 0;
  long value = strtol(defaultValue, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string DefaultConfigDb::stringVal(const char*, const char*, const char* defaultValue) {
  return defaultValue != nullptr ? std::string(defaultValue) : std::string();
}

float DefaultConfigDb::floatVal(const char*, const char*, const char* defaultValue) {
  return defaultValue != nullptr ? strtof(defaultValue, nullptr) : 0.0f;
}

std::atomic<ConfigDb*> Config::_configDb{nullptr};
// Never destroyed: the module's threads may still look a key up while the
// process exits.
DefaultConfigDb& Config::_defaultConfigDb = *new DefaultConfigDb;

ConfigDb& Config::configDb() {
  ConfigDb* installed = _configDb.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : _defaultConfigDb;
}

}  // namespace util
}  // namespace quor3jni
