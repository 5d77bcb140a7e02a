#include "util/Logger.h"

namespace quor3jni {
namespace util {

std::atomic<LoggerImpl*> Logger::_loggerImpl{nullptr};
ulv::support::Mutex Logger::_mutex;

LoggerImpl::~LoggerImpl() = default;

namespace {

class Locked {
 public:
  explicit Locked(ulv::support::Mutex& mutex) : _mutex(mutex) { _mutex.lock(); }
  ~Locked() { _mutex.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  ulv::support::Mutex& _mutex;
};

}  // namespace

void Logger::log(const std::string& component, severity level, const std::string& message) {
  LoggerImpl* sink = _loggerImpl.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  Locked locked(_mutex);
  sink->log(component, level, message);
}

}  // namespace util
}  // namespace quor3jni
