// Configuration and log facades: the default store, installed stores and
// sinks, and log calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Thread.h"
#include "util/Config.h"
#include "util/Logger.h"

using quor3jni::util::Config;
using quor3jni::util::ConfigDb;
using quor3jni::util::ConfigVariable;
using quor3jni::util::DefaultConfigDb;
using quor3jni::util::Logger;
using quor3jni::util::LoggerImpl;

namespace {

struct DefaultCase {
  const char* defaultValue;
  bool boolValue;
  int intValue;
  float floatValue;
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << '"' << c.defaultValue << '"'; }

class DefaultConfigDbTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultConfigDbTest, AnswersFromTheDefaultAlone) {
  const DefaultCase& c = GetParam();
  ConfigDb& db = Config::configDb();
  ASSERT_EQ(&db, &Config::_defaultConfigDb) << "no store installed";
  EXPECT_EQ(c.boolValue, db.boolVal("adapter", "key", c.defaultValue));
  EXPECT_EQ(c.intValue, db.intVal("adapter", "key", c.defaultValue));
  EXPECT_EQ(c.defaultValue, db.stringVal("adapter", "key", c.defaultValue));
  EXPECT_FLOAT_EQ(c.floatValue, db.floatVal("adapter", "key", c.defaultValue));
  EXPECT_FALSE(db.error());
  EXPECT_EQ("", db.errorText());
}

INSTANTIATE_TEST_SUITE_P(Defaults, DefaultConfigDbTest,
                         ::testing::Values(DefaultCase{"true", true, 0, 0},
                                           DefaultCase{"TRUE", true, 0, 0},
                                           DefaultCase{"tomato", true, 0, 0},
                                           DefaultCase{"T", true, 0, 0},
                                           DefaultCase{"false", false, 0, 0},
                                           DefaultCase{"1", false, 1, 1},
                                           DefaultCase{" true", false, 0, 0},
                                           DefaultCase{"10000", false, 10000, 10000},
                                           DefaultCase{"normal", false, 0, 0},
                                           DefaultCase{"  -42abc", false, -42, -42},
                                           DefaultCase{"+7.5", false, 7, 7.5f},
                                           DefaultCase{"", false, 0, 0},
                                           DefaultCase{"99999999999", false, INT_MAX, 99999999999.0f},
                                           DefaultCase{"-99999999999", false, INT_MIN, -99999999999.0f}));

class FixedStore : public ConfigDb {
 public:
  bool boolVal(const char*, const char*, const char*) override { return false; }
  int intVal(const char* instance, const char*, const char*) override { return std::string(instance) == "a" ? 7 : 8; }
  std::string stringVal(const char*, const char* key, const char*) override { return key; }
  float floatVal(const char*, const char*, const char*) override { return 1.5f; }
};

TEST(ConfigTest, LookupsGoToTheInstalledStoreOnceThereIsOne) {
  FixedStore store;
  EXPECT_TRUE(Config::configDb().boolVal("a", "k", "true"));
  Config::_configDb = &store;
  EXPECT_FALSE(Config::configDb().boolVal("a", "k", "true"));
  EXPECT_EQ(7, Config::configDb().intVal("a", "k", "20"));
  EXPECT_EQ("k", Config::configDb().stringVal("a", "k", "x"));
  EXPECT_FALSE(Config::configDb().error());
  Config::_configDb = nullptr;
  EXPECT_EQ(20, Config::configDb().intVal("a", "k", "20"));
}

TEST(ConfigTest, VariableHoldsItsText) { EXPECT_EQ("5000", ConfigVariable("5000").toString()); }

// A sink that records complete calls and notices calls that overlap.
class SlowSink : public LoggerImpl {
 public:
  void log(const std::string& component, Logger::severity level, const std::string& message) override {
    if (inside.fetch_add(1) != 0) overlapped = true;
    ulv::support::Thread::Sleep(20);
    lines.push_back(component + "|" + std::to_string(level) + "|" + message);
    inside.fetch_sub(1);
    if (message == "again") Logger::log(component, Logger::detail, "nested");
    if (message == "throw") throw std::runtime_error("sink failed");
  }
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::_loggerImpl = nullptr; }
  SlowSink sink;
};

TEST_F(LoggerTest, LinesAreDroppedUntilASinkIsInstalled) {
  Logger::log("quor3jni", Logger::information, "lost");
  Logger::_loggerImpl = &sink;
  Logger::log("quor3jni", Logger::warning, "kept");
  EXPECT_EQ(std::vector<std::string>{"quor3jni|2|kept"}, sink.lines);
}

TEST_F(LoggerTest, TwoThreadsMakeTwoCompleteSeparateCalls) {
  Logger::_loggerImpl = &sink;
  std::atomic<int> ready{0};
  auto logger = [&](const char* component) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    Logger::log(component, Logger::error, std::string(component) + " line");
  };
  std::thread first(logger, "one"), second(logger, "two");
  first.join();
  second.join();
  EXPECT_FALSE(sink.overlapped);
  ASSERT_EQ(2u, sink.lines.size());
  EXPECT_NE(sink.lines[0], sink.lines[1]);
  for (const std::string& line : sink.lines)
    EXPECT_TRUE(line == "one|3|one line" || line == "two|3|two line") << line;
}

TEST_F(LoggerTest, ASinkMayLogAgainAndMayThrow) {
  Logger::_loggerImpl = &sink;
  Logger::log("c", Logger::information, "again");
  EXPECT_EQ((std::vector<std::string>{"c|0|again", "c|1|nested"}), sink.lines);
  EXPECT_THROW(Logger::log("c", Logger::information, "throw"), std::runtime_error);
  // The lock was let go: another thread can log.
  std::thread([] { Logger::log("d", Logger::information, "after"); }).join();
  EXPECT_EQ("d|0|after", sink.lines.back());
}

// A lock of the Java side: reentrant like a Java monitor, and, like one,
// outside what ThreadSanitizer's lock-order check sees (the order between
// it and the facade's lock is what the relay makes safe).
class JavaMonitor {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (_owner.load() == self) {
      ++_count;
      return;
    }
    std::thread::id none;
    while (!_owner.compare_exchange_weak(none, self)) {
      none = std::thread::id();
      std::this_thread::yield();
    }
    _count = 1;
  }
  void unlock() {
    if (--_count == 0) _owner.store(std::thread::id());
  }

 private:
  std::atomic<std::thread::id> _owner{std::thread::id()};
  int _count = 0;
};

// A sink standing for Java: takes `javaLock` for every line and records
// which thread passed each line.
class JavaSink : public LoggerImpl {
 public:
  void log(const std::string& component, Logger::severity level, const std::string& message) override {
    std::lock_guard<JavaMonitor> java(javaLock);
    std::lock_guard<std::mutex> guard(mutex);
    lines.push_back(component + "|" + std::to_string(level) + "|" + message);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
  }
  JavaMonitor javaLock;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

// A shutdown whose caller holds the Java side's lock waits for a thread
// whose last lines would wait for that lock: while it waits, the lines are
// passed on by the waiting thread itself, in order, and the wait ends once
// the other thread is done (without the relay this test hangs).
TEST(LoggerRelayTest, LinesOfOtherThreadsArePassedOnByTheWaitingThread) {
  JavaSink sink;
  Logger::_loggerImpl = &sink;
  std::atomic<bool> done{false};
  std::thread worker;
  {
    std::lock_guard<JavaMonitor> java(sink.javaLock);
    auto start = [&] {
      worker = std::thread([&] {
        for (int i = 0; i < 3; ++i) Logger::log("worker", Logger::information, "line " + std::to_string(i));
        done = true;
        Logger::wakeRelay();
      });
    };
    EXPECT_TRUE(Logger::relayUntil([&] { return done.load(); }, start));
  }
  worker.join();
  EXPECT_EQ((std::vector<std::string>{"worker|0|line 0", "worker|0|line 1", "worker|0|line 2"}), sink.taken());
  for (std::thread::id t : sink.threads) EXPECT_EQ(t, std::this_thread::get_id());
  // After the wait, lines go to the sink on their own threads again.
  std::thread([] { Logger::log("later", Logger::warning, "own"); }).join();
  EXPECT_EQ("later|2|own", sink.taken().back());
  EXPECT_NE(sink.threads.back(), std::this_thread::get_id());
  Logger::_loggerImpl = nullptr;
}

// A thread already inside the sink, waiting there for a lock that the
// would-be waiter holds: the wait is given up at once instead of hanging.
TEST(LoggerRelayTest, AThreadInsideTheSinkEndsTheWaitAtOnce) {
  JavaSink sink;
  Logger::_loggerImpl = &sink;
  std::atomic<bool> entered{false};
  std::thread inside;
  {
    std::lock_guard<JavaMonitor> java(sink.javaLock);
    inside = std::thread([&] {
      entered = true;
      Logger::log("inside", Logger::information, "waits for Java's lock");
    });
    while (!entered) std::this_thread::yield();
    ulv::support::Thread::Sleep(50);  // now inside the sink, waiting for the lock
    EXPECT_FALSE(Logger::relayUntil([] { return false; }));
  }
  inside.join();
  Logger::log("main", Logger::information, "after");
  EXPECT_EQ((std::vector<std::string>{"inside|0|waits for Java's lock", "main|0|after"}), sink.taken());
  Logger::_loggerImpl = nullptr;
}

}  // namespace
