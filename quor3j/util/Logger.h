// Log facade of the JNI module: lines (component, severity, text) go to the
// installed LoggerImpl, one call at a time; until one is installed they are
// dropped.
#ifndef QUOR3J_UTIL_LOGGER_H
#define QUOR3J_UTIL_LOGGER_H

#include <atomic>
#include <string>

#include "support/Mutex.h"

namespace quor3jni {
namespace util {

class LoggerImpl;

class Logger {
 public:
  // Fixed to int, so that a value outside the four (refused by the sinks)
  // is still a value of the type.
  enum severity : int { information = 0, detail = 1, warning = 2, error = 3 };

  // Hands the line to the installed sink under _mutex (released also when
  // the sink throws); does nothing while no sink is installed.
  static void log(const std::string& component, severity level, const std::string& message);

  // The installed sink: set once when Java becomes known and never deleted.
  static std::atomic<LoggerImpl*> _loggerImpl;
  // Serialises the calls into the sink; recursive, so a sink may log again.
  static ulv::support::Mutex _mutex;
};

class LoggerImpl {
 public:
  virtual ~LoggerImpl();
  virtual void log(const std::string& component, Logger::severity level, const std::string& message) = 0;
};

}  // namespace util
}  // namespace quor3jni

#endif
