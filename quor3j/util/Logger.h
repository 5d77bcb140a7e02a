// Log facade of the JNI module: lines (component, severity, text) go to the
// installed LoggerImpl, one call at a time; until one is installed they are
// dropped.
#ifndef QUOR3J_UTIL_LOGGER_H
#define QUOR3J_UTIL_LOGGER_H

#include <atomic>
#include <functional>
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

  // For a thread that must wait for other threads of the module to end
  // (shutdown): the sink calls Java, where a line of those threads may wait
  // for a lock that the waiting thread holds. From the call of started()
  // (run once the relay is on; may be empty) until done() holds, lines that
  // other threads log are handed to the calling thread, which passes them
  // to the sink itself, in order. Gives up (false) when another thread has
  // been inside the sink for a quarter of a second: that call may be
  // waiting for a lock of the caller, so waiting on could hang; lines relayed
  // but not yet passed on go to the sink with the next line logged. True
  // once done() holds. One thread relays at a time: a second caller runs
  // started() and gets done() at once.
  static bool relayUntil(const std::function<bool()>& done,
                         const std::function<void()>& started = {});
  // Makes relayUntil() look at done() again; call after changing what it reads.
  static void wakeRelay();

  // The installed sink: set once when Java becomes known and never deleted.
  static std::atomic<LoggerImpl*> _loggerImpl;
  // Serialises the calls into the sink; recursive, so a sink may log again.
  static ulv::support::Mutex& _mutex;  // never destroyed
};

class LoggerImpl {
 public:
  virtual ~LoggerImpl();
  virtual void log(const std::string& component, Logger::severity level, const std::string& message) = 0;
};

}  // namespace util
}  // namespace quor3jni

#endif
