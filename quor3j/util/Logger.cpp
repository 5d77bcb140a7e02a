#include "util/Logger.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace quor3jni {
namespace util {

std::atomic<LoggerImpl*> Logger::_loggerImpl{nullptr};
// Never destroyed: the module's threads may still log while the process
// exits.
ulv::support::Mutex& Logger::_mutex = *new ulv::support::Mutex;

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

struct Line {
  std::string component;
  Logger::severity level;
  std::string message;
};

// Most lines a relay holds; later ones are counted and reported as lost.
constexpr size_t kRelayLimit = 10000;
// How long a relay waits for another thread to come out of the sink before
// it takes that thread for one waiting on a lock of the relaying thread.
constexpr int kInSinkGraceMs = 250;

struct Relay {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;
  std::thread::id owner;
  // Calls into the sink in progress on threads other than the relaying one.
  int inSink = 0;
  std::deque<Line> lines;  // relayed, not yet passed on
  size_t lost = 0;
};

Relay& relay() {
  static Relay* const r = new Relay;
  return *r;
}

// Takes what a relay left over; with relay().mutex held.
std::deque<Line> takeLeftOver(Relay& r, size_t& lost) {
  std::deque<Line> lines;
  lost = 0;
  if (r.active) return lines;
  lines.swap(r.lines);
  std::swap(lost, r.lost);
  return lines;
}

// Passes lines to the sink; with Logger::_mutex held.
void pass(LoggerImpl* sink, const std::deque<Line>& lines, size_t lost) {
  for (const Line& line : lines) sink->log(line.component, line.level, line.message);
  if (lost != 0)
    sink->log("quor3jni", Logger::warning,
              std::to_string(lost) + " log lines were lost while a shutdown waited");
}

// Counts a call into the sink on a thread other than the relaying one; the
// last to leave passes on what a relay that gave up left over.
class InSink {
 public:
  explicit InSink(LoggerImpl* sink) : _sink(sink) {}
  ~InSink() {
    Relay& r = relay();
    size_t lost = 0;
    std::deque<Line> leftOver;
    {
      std::lock_guard<std::mutex> guard(r.mutex);
      --r.inSink;
      r.changed.notify_all();
      if (r.inSink == 0) leftOver = takeLeftOver(r, lost);
    }
    if (leftOver.empty() && lost == 0) return;
    Locked locked(Logger::_mutex);
    pass(_sink, leftOver, lost);
  }
  InSink(const InSink&) = delete;
  InSink& operator=(const InSink&) = delete;

 private:
  LoggerImpl* _sink;
};

}  // namespace

void Logger::log(const std::string& component, severity level, const std::string& message) {
  LoggerImpl* sink = _loggerImpl.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  Relay& r = relay();
  std::deque<Line> leftOver;
  size_t lost = 0;
  bool counted = false;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    const bool relaying = r.active && r.owner == std::this_thread::get_id();
    if (r.active && !relaying) {
      if (r.lines.size() < kRelayLimit)
        r.lines.push_back(Line{component, level, message});
      else
        ++r.lost;
      r.changed.notify_all();
      return;
    }
    if (!relaying) {
      ++r.inSink;
      counted = true;
      leftOver = takeLeftOver(r, lost);
    }
  }
  if (!counted) {
    Locked locked(_mutex);
    sink->log(component, level, message);
    return;
  }
  InSink inSink(sink);
  Locked locked(_mutex);
  pass(sink, leftOver, lost);
  sink->log(component, level, message);
}

bool Logger::relayUntil(const std::function<bool()>& done, const std::function<void()>& started) {
  Relay& r = relay();
  std::unique_lock<std::mutex> guard(r.mutex);
  if (r.active) {
    guard.unlock();
    if (started) started();
    guard.lock();
    return done();
  }
  r.active = true;
  r.owner = std::this_thread::get_id();
  if (started) {
    guard.unlock();
    started();
    guard.lock();
  }
  // Since when another thread has been inside the sink.
  std::optional<std::chrono::steady_clock::time_point> inSinkSince;
  for (;;) {
    if (r.inSink > 0) {
      // That thread holds _mutex: no line can be passed on until it is
      // through, which it may never be when it waits in Java for a lock of
      // ours. A call that takes longer than a log line ever should is
      // taken for such a wait.
      const auto now = std::chrono::steady_clock::now();
      if (!inSinkSince) inSinkSince = now;
      if (now - *inSinkSince >= std::chrono::milliseconds(kInSinkGraceMs)) break;
      r.changed.wait_until(guard, *inSinkSince + std::chrono::milliseconds(kInSinkGraceMs));
      continue;
    }
    inSinkSince.reset();
    if (!r.lines.empty() || r.lost != 0) {
      std::deque<Line> lines;
      lines.swap(r.lines);
      size_t lost = 0;
      std::swap(lost, r.lost);
      guard.unlock();
      if (LoggerImpl* sink = _loggerImpl.load(std::memory_order_acquire)) {
        Locked locked(_mutex);
        pass(sink, lines, lost);
      }
      guard.lock();
      continue;
    }
    if (done()) break;
    r.changed.wait(guard);
  }
  r.active = false;
  return done();
}

void Logger::wakeRelay() {
  Relay& r = relay();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.changed.notify_all();
}

}  // namespace util
}  // namespace quor3jni
