// Adapters created, fed and shut down through the registry, without a JVM:
// the tests install their own configuration and log sink and take the
// serializer's place, draining the response queue themselves.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "adapter/Quor3Adapter.h"
#include "adapter/Quor3AdapterRegistry.h"
#include "adapter/tests/playback_helpers.h"
#include "jni_layer/Message.h"
#include "jni_layer/RecyclablePool.h"
#include "jni_layer/tests/message_bytes.h"
#include "jni_layer/tests/watchdog.h"
#include "support/Thread.h"

namespace {

using quor3jni::Message;
using quor3jni::Quor3Adapter;
using quor3jni::Quor3AdapterRegistry;
using quor3jni::RequestNakMessage;
using playbacktest::CaptureLog;
using playbacktest::TestConfig;
using Result = Quor3AdapterRegistry::CreateResult;
using msgtest::Bytes;
using msgtest::ByteWriter;

const char kNoEntry[] = "JQuor3Adapter_shutdownC(): No SerializerThread for specified Quor3Adapter";

// What the bus thread's dispatch observer saw: requests handled per call.
std::mutex passMutex;
std::vector<int> passes;

void NotePass(int handled) {
  std::lock_guard<std::mutex> guard(passMutex);
  passes.push_back(handled);
}

std::vector<int> Passes() {
  std::lock_guard<std::mutex> guard(passMutex);
  return passes;
}

int Sum(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0); }

// The passes once they add up to `total` requests, or after 20 seconds.
std::vector<int> PassesAddingUpTo(int total) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> seen = Passes();
  while (Sum(seen) < total && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = Passes();
  }
  return seen;
}

// Threads of this process.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// Leaves `n` free messages of class T in its pool at least, so that the
// next `n` taken come from the pool and its count is exact.
template <class T>
int FillPool(int n) {
  std::vector<T*> taken;
  for (int i = 0; i < n; ++i) taken.push_back(quor3jni::create<T>());
  for (T* m : taken) Message::destroy(m);
  return quor3jni::RecyclablePool<T>::count();
}

Bytes Subscription(int32_t connection, int32_t closure, const std::string& subject) {
  ByteWriter w;
  w.head(2, connection, 0, closure).s(subject).b(0).i(30);
  return w.bytes;
}

// A playback connection request: no sessions, the adapter's own name.
Bytes PlaybackConnection() {
  ByteWriter w;
  w.head(0, 0, 0, 0).s("").s("").s("").b(0).s("").s("").s("").b(0).s("").s("").s("");
  return w.bytes;
}

Bytes CloseItem(int32_t connection, int32_t item) {
  ByteWriter w;
  w.head(3, connection, 0, 0).i(item);
  return w.bytes;
}

// An item file that plays in one go: an image after 5 ms, `updates`
// updates and then one response of `lastType` (record status
// `lastStatus`), each with a delay of 0; then nothing for ten minutes (the
// file would go on with an update, and loop).
Bytes ImageUpdatesThen(const std::string& subject, int updates, int32_t lastType, int32_t lastStatus = 0) {
  using playbacktest::ItemRecord;
  using playbacktest::ItemResponse;
  std::vector<Bytes> records{ItemRecord(5, ItemResponse(8, subject, Bytes{1}, subject))};
  for (int i = 0; i < updates; ++i) records.push_back(ItemRecord(0, ItemResponse(1, subject, Bytes(40, 2), subject)));
  ByteWriter last;
  last.head(104, 77, 78, 79).i(lastType).i(lastStatus).s(subject).s(subject).s("OK").i(1).raw(Bytes{3}).i(0);
  records.push_back(ItemRecord(0, last.bytes));
  records.push_back(ItemRecord(600000, ItemResponse(1, subject, Bytes(40, 2), subject)));
  return playbacktest::Concat(records);
}

// An item file whose first record comes after 5 ms and the `more` after it
// each with a delay of 0, as the recorder writes records that arrive within
// one millisecond.
Bytes RecordsDueTogether(int more) {
  using playbacktest::ItemRecord;
  using playbacktest::ItemResponse;
  std::vector<Bytes> records{ItemRecord(5, ItemResponse(8, "S.N.X", Bytes{1}))};
  for (int i = 0; i < more; ++i) records.push_back(ItemRecord(0, ItemResponse(1, "S.N.X", Bytes(40, 2))));
  return playbacktest::Concat(records);
}

// Takes an adapter's responses in the serializer's place, on a thread of its
// own: like the serializer, it looks at its shutdown request only when it
// finds the queue empty, and each batch of up to ten takes `perBatch` more,
// as a slow consumer's onBatch would. Counts the item responses per request
// handle.
class SlowConsumer : public ulv::support::Thread {
 public:
  SlowConsumer(Quor3Adapter::MessageQueue& queue, std::chrono::microseconds perBatch)
      : Thread("test consumer"), _queue(queue), _perBatch(perBatch) {
    start();
  }
  ~SlowConsumer() override {
    notifyShutdownRequest();
    join();
  }
  // While stalled, takes nothing, as an onBatch that does not return.
  void stall(bool on) { _stalled = on; }
  int items(int32_t requestHandle) {
    std::lock_guard<std::mutex> guard(_mutex);
    auto found = _items.find(requestHandle);
    return found != _items.end() ? found->second : 0;
  }
  struct Seen {
    int32_t msgType;
    int32_t msgStatus;
    std::string itemSubject;
  };
  // The item's responses in the order taken.
  std::vector<Seen> sequence(int32_t requestHandle) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _sequences[requestHandle];
  }
  // True once the item has had `count` responses, false after `ms`.
  bool waitForItems(int32_t requestHandle, int count, int ms = 5000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (items(requestHandle) < count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // True once the item's responses have stopped for `quietMs`, false when
  // they still come after `ms`.
  bool waitForQuiet(int32_t requestHandle, int quietMs, int ms = 5000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int seen = items(requestHandle);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int now = items(requestHandle);
      if (now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quietMs)) {
        return true;
      }
    }
    return false;
  }

 protected:
  void runThread() override {
    setInitialized();
    while (!isShutdownRequested()) {
      while (_stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      _queue.wait(20);
      while (!_stalled && _queue.hasMessages()) {
        int count = 0;
        for (; count < 10; ++count) {
          Message* m = _queue.dequeue();
          if (m == nullptr) break;
          if (m->type == quor3jni::ItemSubscriptionResponseMessage::messageType) {
            auto* item = static_cast<quor3jni::ItemSubscriptionResponseMessage*>(m);
            std::lock_guard<std::mutex> guard(_mutex);
            ++_items[m->requestHandle];
            _sequences[m->requestHandle].push_back({item->msgType, item->msgStatus, item->itemSubject});
          }
          Message::destroy(m);
        }
        if (count == 0) break;
        if (_perBatch.count() > 0) std::this_thread::sleep_for(_perBatch);
      }
    }
  }

 private:
  Quor3Adapter::MessageQueue& _queue;
  const std::chrono::microseconds _perBatch;
  std::atomic<bool> _stalled{false};
  std::mutex _mutex;
  std::map<int32_t, int> _items;
  std::map<int32_t, std::vector<Seen>> _sequences;
};

class AdapterRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = &TestConfig::installed();
    config->clear();
    logs = &CaptureLog::installed();
    logs->clear();
    Quor3Adapter::holdBusThreadForTest = false;
    {
      std::lock_guard<std::mutex> guard(passMutex);
      passes.clear();
    }
    Quor3Adapter::dispatchedForTest = &NotePass;
  }
  void TearDown() override {
    Quor3Adapter::holdBusThreadForTest = false;
    Quor3Adapter::dispatchedForTest = nullptr;
    if (handle != 0) Shutdown(handle);
  }

  int32_t Create(const std::string& name = "adapterA", long timeoutMs = 5000, Result expect = Result::created) {
    int32_t h = 0;
    std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
    const Result r = Quor3AdapterRegistry::create(
        name, timeoutMs, [](Quor3Adapter&) -> ulv::support::Thread* { return nullptr; }, h);
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(expect));
    return h;
  }
  // Creates the live adapter into `handle`; the serializer factory notes
  // it in `adapter`, so that the test can drain its response queue.
  void CreateNoted(const std::string& name) {
    std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
    const Result r = Quor3AdapterRegistry::create(
        name, 5000,
        [this](Quor3Adapter& a) -> ulv::support::Thread* {
          adapter = &a;
          return nullptr;
        },
        handle);
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(Result::created));
  }
  // A playback adapter over `dir` whose responses a SlowConsumer takes
  // (noted in `consumer`); returns the connection's handle.
  uint32_t CreatePlayback(const playbacktest::ScratchDir& dir, std::chrono::microseconds perBatch) {
    config->set("connectionMode", "playback");
    config->set("dataDirectory", dir.path());
    config->set("srcTableRefreshInterval", "0");
    std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
    const Result r = Quor3AdapterRegistry::create(
        "playing", 5000,
        [this, perBatch](Quor3Adapter& a) -> ulv::support::Thread* {
          adapter = &a;
          consumer = new SlowConsumer(a.responseQueue(), perBatch);
          return consumer;
        },
        handle);
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(Result::created));
    return handle != 0 ? Put(handle, PlaybackConnection()) : 0;
  }
  // Shuts the adapter down from another thread; false when that has not
  // returned within `seconds` (the process then ends: the adapter's threads
  // cannot be stopped).
  bool ShutdownWithin(int seconds) {
    const int32_t h = handle;
    if (q3test::finishesWithin(seconds, [this, h] { Shutdown(h); })) return true;
    std::fprintf(stderr, "shutdown has not returned after %d s\n", seconds);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  bool Shutdown(int32_t h) {
    std::lock_guard<std::mutex> lifecycle(Quor3AdapterRegistry::lifecycleMutex());
    if (h == handle) handle = 0;
    return Quor3AdapterRegistry::shutdown(h);
  }
  uint32_t Put(int32_t h, const Bytes& bytes) {
    return Quor3AdapterRegistry::put(h, bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  // Responses until `count` have come or 20 seconds have passed.
  std::vector<Message*> Drain(Quor3Adapter& adapter, size_t count) {
    std::vector<Message*> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < count && std::chrono::steady_clock::now() < limit) {
      while (Message* m = adapter.responseQueue().dequeue()) out.push_back(m);
      if (out.size() < count) adapter.responseQueue().wait(20);
    }
    return out;
  }

  TestConfig* config = nullptr;
  CaptureLog* logs = nullptr;
  int32_t handle = 0;
  Quor3Adapter* adapter = nullptr;
  SlowConsumer* consumer = nullptr;  // the adapter's, when it has one
};

// A live adapter; the serializer factory notes it, so that the test can
// drain its response queue.
class AdapterFixture : public AdapterRegistryTest {
 protected:
  void SetUp() override {
    AdapterRegistryTest::SetUp();
    CreateNoted("adapterA");
    ASSERT_NE(handle, 0);
  }
};

TEST_F(AdapterFixture, StartUpLogsUnderTheAdapterName) {
  bool found = false;
  for (const auto& l : logs->lines())
    if (l.component == "adapterA" && l.severity == 0 && l.text == "Quor3Adapter initialized") found = true;
  EXPECT_TRUE(found);
}

TEST_F(AdapterFixture, UnknownConnectionGivesOneNakPerRequestWithItsHandles) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < 25; ++i) handles.push_back(Put(handle, Subscription(777, 1000 + i, "IBM.N")));
  for (int i = 1; i < 25; ++i) EXPECT_EQ(handles[i], handles[i - 1] + 1);
  EXPECT_NE(handles[0], 0u);
  std::vector<Message*> got = Drain(*adapter, 25);
  ASSERT_EQ(got.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(got[i]->type, 100);
    auto* nak = static_cast<RequestNakMessage*>(got[i]);
    EXPECT_EQ(nak->connectionHandle, 777);
    EXPECT_EQ(static_cast<uint32_t>(nak->requestHandle), handles[i]);
    EXPECT_EQ(nak->closureHandle, 1000 + i);
    EXPECT_EQ(nak->requestType, 2);
    EXPECT_EQ(nak->text, "Invalid connection specified on request");
    Message::destroy(got[i]);
  }
}

// Requests that pile up while the bus thread is held are handled at most
// "maxRequestsPerIteration" (20 by default) per wake-up.
TEST_F(AdapterFixture, TwentyFiveQueuedRequestsAreHandledTwentyThenFive) {
  Quor3Adapter::holdBusThreadForTest = true;
  for (int i = 0; i < 25; ++i) ASSERT_NE(Put(handle, Subscription(777, i, "IBM.N")), 0u);
  Quor3Adapter::holdBusThreadForTest = false;
  EXPECT_THAT(PassesAddingUpTo(25), ::testing::ElementsAre(20, 5));
  std::vector<Message*> got = Drain(*adapter, 25);
  EXPECT_EQ(got.size(), 25u);
  for (Message* m : got) Message::destroy(m);
}

struct Refusal {
  const char* name;
  Bytes bytes;
  int32_t lengthDelta;  // added to the byte count
};

TEST_F(AdapterFixture, MalformedRequestsAndBadHandlesAreRefusedAndLaterRequestsWork) {
  const Bytes good = Subscription(5, 6, "X");
  const std::vector<Refusal> refusals = {
      {"empty", {}, 0},
      {"header cut", ByteWriter().i(2).i(5).bytes, 0},
      {"subject past end", Bytes(good.begin(), good.end() - 6), 0},
      {"unknown type", ByteWriter().head(99, 0, 0, 0).bytes, 0},
      {"response type", ByteWriter().head(100, 0, 0, 0).i(2).s("x").bytes, 0},
      {"negative text length", ByteWriter().head(2, 0, 0, 0).i(-1).bytes, 0},
      {"negative length", good, -static_cast<int32_t>(good.size()) - 1},
  };
  for (const Refusal& r : refusals) {
    logs->clear();
    const int32_t length = static_cast<int32_t>(r.bytes.size()) + r.lengthDelta;
    EXPECT_EQ(Quor3AdapterRegistry::put(handle, r.bytes.data(), length), 0u) << r.name;
    EXPECT_TRUE(logs->has(3, "JQuor3Adapter_putC()")) << r.name;
  }
  EXPECT_EQ(Quor3AdapterRegistry::put(handle, nullptr, 0), 0u);
  for (int32_t bad : {0, -1, handle + 16, handle ^ 0x7ff0, handle + 1, 0x7fffffff}) {
    logs->clear();
    EXPECT_EQ(Put(bad, good), 0u) << bad;
    EXPECT_TRUE(logs->has(3, "JQuor3Adapter_putC(): No Quor3Adapter for specified handle")) << bad;
  }
  EXPECT_NE(Put(handle, good), 0u);
  std::vector<Message*> got = Drain(*adapter, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, 100);
  Message::destroy(got[0]);
}

TEST_F(AdapterFixture, OneAdapterAtATimeAndTheHandleDiesWithIt) {
  Create("adapterB", 5000, Result::alreadyActive);
  const int32_t old = handle;
  ASSERT_TRUE(Shutdown(old));
  logs->clear();
  EXPECT_FALSE(Shutdown(old));
  EXPECT_TRUE(logs->has(3, kNoEntry));
  EXPECT_EQ(Put(old, Subscription(1, 1, "X")), 0u);
  handle = Create("adapterB");
  EXPECT_NE(handle, 0);
  EXPECT_NE(handle, old);  // same slot, next generation
}

TEST_F(AdapterRegistryTest, RequestHandlesContinueAcrossAdapters) {
  handle = Create();
  const uint32_t first = Put(handle, Subscription(1, 1, "X"));
  ASSERT_TRUE(Shutdown(handle));
  handle = Create();
  EXPECT_EQ(Put(handle, Subscription(1, 1, "X")), first + 1);
}

TEST_F(AdapterRegistryTest, BusThreadNotUpInTimeFailsAndLeavesNothingRegistered) {
  Quor3Adapter::holdBusThreadForTest = true;
  EXPECT_EQ(Create("slow", 30, Result::timedOut), 0);
  EXPECT_FALSE(Quor3AdapterRegistry::hasLiveAdapter());
  logs->clear();
  EXPECT_FALSE(Shutdown(0));
  EXPECT_TRUE(logs->has(3, kNoEntry));
  Quor3Adapter::holdBusThreadForTest = false;
  handle = Create("fast");
  EXPECT_NE(handle, 0);
}

TEST_F(AdapterRegistryTest, TimeOutOfMinusOneWaitsForTheBusThread) {
  Quor3Adapter::holdBusThreadForTest = true;
  auto created = std::async(std::launch::async, [this] { return Create("patient", -1); });
  EXPECT_EQ(created.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  Quor3Adapter::holdBusThreadForTest = false;
  handle = created.get();
  EXPECT_NE(handle, 0);
}

// Shutdown asked for on the adapter's own bus thread (as Java's callbacks
// do): the bus thread neither joins itself nor runs on freed memory. The
// handle is dead at once; the teardown runs once the call has returned and
// ends the threads; the next adapter comes up as ever.
std::atomic<int32_t> shutDownOnBusThread{0};
std::atomic<int> busThreadShutdownResult{-1};
std::atomic<uint32_t> putAfterShutdown{1};

void ShutDownFromTheBusThread(int) {
  const int32_t h = shutDownOnBusThread.exchange(0);
  if (h == 0) return;
  busThreadShutdownResult = Quor3AdapterRegistry::shutdown(h) ? 1 : 0;
  const Bytes request = Subscription(1, 1, "Y");
  putAfterShutdown = Quor3AdapterRegistry::put(h, request.data(), static_cast<int32_t>(request.size()));
}

TEST_F(AdapterRegistryTest, ShutdownOnTheBusThreadRunsOnceItsCallReturns) {
  const int threadsBefore = ThreadCount();
  handle = Create("own");
  ASSERT_NE(handle, 0);
  Quor3Adapter::dispatchedForTest = &ShutDownFromTheBusThread;
  shutDownOnBusThread = handle;
  const int32_t h = handle;
  handle = 0;
  ASSERT_NE(Put(h, Subscription(9, 1, "X")), 0u);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logs->has(0, "Quor3Adapter destroyed") && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(logs->has(0, "Quor3Adapter destroyed"));
  EXPECT_EQ(busThreadShutdownResult.load(), 1);
  EXPECT_EQ(putAfterShutdown.load(), 0u) << "the handle outlived its shutdown";
  EXPECT_FALSE(Quor3AdapterRegistry::hasLiveAdapter());
  // The next adapter waits for the teardown's thread, so none is left.
  handle = Create("next");
  EXPECT_NE(handle, 0);
  ASSERT_TRUE(Shutdown(handle));
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

struct ModeCase {
  const char* text;
  int mode;
  bool logsError;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ConnectionModeTest : public AdapterRegistryTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ConnectionModeTest, IsReadWithoutRegardToCase) {
  config->set("connectionMode", GetParam().text);
  Quor3Adapter a("m");
  EXPECT_EQ(a.connectionMode(), GetParam().mode);
  EXPECT_EQ(logs->has(3, "Quor3Adapter(): invalid connectionMode."), GetParam().logsError);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionModeTest,
                         ::testing::Values(ModeCase{"normal", 1, false}, ModeCase{"NORMAL", 1, false},
                                           ModeCase{"record", 2, false}, ModeCase{"RECORDER", 2, false},
                                           ModeCase{"Playback", 3, false}, ModeCase{"live", 0, true},
                                           ModeCase{"", 0, true}));

TEST_F(AdapterRegistryTest, RequestsPerIterationBelowOneCountsAsOne) {
  for (auto [text, expect] : std::vector<std::pair<const char*, int>>{{"0", 1}, {"-3", 1}, {"7", 7}}) {
    config->set("maxRequestsPerIteration", text);
    EXPECT_EQ(Quor3Adapter("m").maxRequestsPerIteration(), expect) << text;
  }
}

TEST_F(AdapterRegistryTest, OneRequestPerWakeUpStillAnswersEveryRequest) {
  config->set("maxRequestsPerIteration", "0");
  CreateNoted("one");
  ASSERT_NE(handle, 0);
  for (int i = 0; i < 25; ++i) ASSERT_NE(Put(handle, Subscription(9, i, "X")), 0u);
  std::vector<Message*> got = Drain(*adapter, 25);
  EXPECT_EQ(got.size(), 25u);
  for (Message* m : got) Message::destroy(m);
}

// Requests the bus thread never took and answers nobody drained go back
// to their pools, as does the shutdown's own wake-up request; shutdown
// returns once the bus thread has ended.
TEST_F(AdapterRegistryTest, ShutdownReturnsQueuedRequestsAndAnswersToTheirPools) {
  using Request = quor3jni::ItemSubscriptionRequestMessage;
  using Nak = quor3jni::RequestNakMessage;
  using WakeUp = quor3jni::ConnectionTerminationRequestMessage;
  using quor3jni::RecyclablePool;
  const int requests = FillPool<Request>(20);
  const int naks = FillPool<Nak>(20);
  const int wakeUps = FillPool<WakeUp>(1);
  const int threads = ThreadCount();

  CreateNoted("pools");
  ASSERT_NE(handle, 0);
  for (int i = 0; i < 5; ++i) ASSERT_NE(Put(handle, Subscription(3, i, "X")), 0u);
  ASSERT_EQ(Sum(PassesAddingUpTo(5)), 5);
  Quor3Adapter::holdBusThreadForTest = true;
  for (int i = 0; i < 12; ++i) ASSERT_NE(Put(handle, Subscription(3, i, "X")), 0u);
  EXPECT_EQ(RecyclablePool<Request>::count(), requests - 12);  // 5 handled, 12 queued
  EXPECT_EQ(RecyclablePool<Nak>::count(), naks - 5);          // 5 answers not taken

  ASSERT_TRUE(Shutdown(handle));
  EXPECT_EQ(RecyclablePool<Request>::count(), requests);
  EXPECT_EQ(RecyclablePool<Nak>::count(), naks);
  EXPECT_EQ(RecyclablePool<WakeUp>::count(), wakeUps);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(Sum(Passes()), 5) << "a held request was handled";
}

// A message that a shutdown fails to return to its pool is unreachable
// afterwards: LeakSanitizer reports it when the binary ends.
TEST_F(AdapterRegistryTest, QueuedRequestsGoBackToTheirPoolsAndAdaptersComeAndGo) {
  for (int round = 0; round < 5; ++round) {
    handle = Create("round" + std::to_string(round));
    ASSERT_NE(handle, 0);
    for (int i = 0; i < 40; ++i) ASSERT_NE(Put(handle, Subscription(3, i, "X")), 0u);
    // Neither requests nor answers are taken: shutdown returns them all.
    ASSERT_TRUE(Shutdown(handle));
    EXPECT_FALSE(Quor3AdapterRegistry::hasLiveAdapter());
    EXPECT_GT(quor3jni::RecyclablePool<quor3jni::ItemSubscriptionRequestMessage>::count(), 0);
  }
}

// ---- under load

// Records due together go out in bounded timer calls: the loop still reads
// the item's close between them, and the shutdown returns.
TEST_F(AdapterRegistryTest, RecordsDueTogetherLeaveTheLoopFreeForACloseAndTheShutdown) {
  playbacktest::ScratchDir dir;
  dir.write("X", RecordsDueTogether(3000));
  const uint32_t connection = CreatePlayback(dir, std::chrono::microseconds(0));
  ASSERT_NE(connection, 0u);
  const uint32_t item = Put(handle, Subscription(static_cast<int32_t>(connection), 1, "S.N.X"));
  ASSERT_TRUE(consumer->waitForItems(static_cast<int32_t>(item), 200));
  ASSERT_NE(Put(handle, CloseItem(static_cast<int32_t>(connection), static_cast<int32_t>(item))), 0u);
  EXPECT_TRUE(consumer->waitForQuiet(static_cast<int32_t>(item), 200)) << "the close was not served";
  EXPECT_TRUE(ShutdownWithin(10));
}

// A feed several times faster than the consumer: the shutdown stops the
// feed first and returns once what was queued then has been delivered.
TEST_F(AdapterRegistryTest, ShutdownReturnsUnderAFeedFasterThanTheConsumer) {
  Quor3Adapter::responseQueueBoundForTest = 256 * 1024;
  playbacktest::ScratchDir dir;
  dir.write("X", RecordsDueTogether(500));
  const uint32_t connection = CreatePlayback(dir, std::chrono::microseconds(2000));
  ASSERT_NE(connection, 0u);
  std::vector<int32_t> items;
  for (int i = 0; i < 4; ++i)
    items.push_back(static_cast<int32_t>(Put(handle, Subscription(static_cast<int32_t>(connection), i, "S.N.X"))));
  for (int32_t item : items) ASSERT_TRUE(consumer->waitForItems(item, 100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ShutdownWithin(20));
  const auto took = std::chrono::steady_clock::now() - start;
  Quor3Adapter::responseQueueBoundForTest = 0;
  // What the bound lets wait, at two milliseconds a batch of ten, is far
  // below half the limit of the shutdown.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A stalled consumer under a steady feed: the queue stays within its bound,
// the dropping and each item that lost a response are told once with a
// warning, and delivery resumes when the consumer goes on.
TEST_F(AdapterRegistryTest, AStalledConsumerKeepsTheQueueWithinItsBoundAndIsTold) {
  const size_t bound = 64 * 1024;
  Quor3Adapter::responseQueueBoundForTest = bound;
  playbacktest::ScratchDir dir;
  dir.write("X", RecordsDueTogether(200));
  const uint32_t connection = CreatePlayback(dir, std::chrono::microseconds(0));
  ASSERT_NE(connection, 0u);
  consumer->stall(true);
  std::vector<int32_t> items;
  for (int i = 0; i < 3; ++i)
    items.push_back(static_cast<int32_t>(Put(handle, Subscription(static_cast<int32_t>(connection), i, "S.N.X"))));
  size_t most = 0;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    most = std::max(most, adapter->responseQueue().bytesHeld());
  }
  // The bound, one response past it and the few answers that always go.
  EXPECT_GT(most, bound / 2);
  EXPECT_LE(most, bound + 4096);
  EXPECT_TRUE(logs->has(2, "Quor3Adapter: the response queue holds more than 65536 bytes: item responses are "
                           "dropped until Java has taken half of it"));
  int staleLines = 0;
  for (const playbacktest::LogLine& l : logs->lines())
    staleLines += l.severity == 2 && l.text.find("was dropped: the item is stale until its next image") !=
                                         std::string::npos;
  EXPECT_EQ(staleLines, 3) << "one line per item";

  const int before = consumer->items(items[0]);
  consumer->stall(false);
  for (int32_t item : items) EXPECT_TRUE(consumer->waitForItems(item, before + 400));
  bool resumed = false;
  for (const playbacktest::LogLine& l : logs->lines())
    resumed |= l.severity == 2 && l.text.rfind("Quor3Adapter: the response queue takes item responses again; ", 0) == 0 &&
               l.text.find(", 3 items are stale until their next image") != std::string::npos;
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(ShutdownWithin(10));
  Quor3Adapter::responseQueueBoundForTest = 0;
}

}  // namespace

// A source table of a million rows is refused unread (the log says so
// before anything of it is read): the item asked for right after the
// connection plays, its close is served and the shutdown returns, each
// within its limit, as beside a table of one row.
TEST_F(AdapterRegistryTest, AMillionRowSourceTableHoldsNeitherItemsNorCloseNorShutdown) {
  std::string million;
  million.reserve(24u << 20);
  for (int i = 0; i < 1000000; ++i) million += "SERVICE" + std::to_string(i) + " 7 T I Up\n";
  for (int big = 0; big < 2; ++big) {
    playbacktest::ScratchDir dir;
    dir.write("X", RecordsDueTogether(50));
    dir.write("sourcetable", big ? million : std::string("SERVICE 7 T I Up\n"));
    const uint32_t connection = CreatePlayback(dir, std::chrono::microseconds(0));
    ASSERT_NE(connection, 0u);
    const uint32_t item = Put(handle, Subscription(static_cast<int32_t>(connection), 1, "S.N.X"));
    EXPECT_TRUE(consumer->waitForItems(static_cast<int32_t>(item), 20, 30000)) << big;
    ASSERT_NE(Put(handle, CloseItem(static_cast<int32_t>(connection), static_cast<int32_t>(item))), 0u);
    EXPECT_TRUE(consumer->waitForQuiet(static_cast<int32_t>(item), 50, 30000)) << big;
    EXPECT_TRUE(ShutdownWithin(60));
    if (big) {
      EXPECT_TRUE(logs->has(3, "processSrcTable(): source table file for playback is larger than 1048576 bytes"));
    }
  }
}

namespace {

using Seen = SlowConsumer::Seen;

struct KindCase {
  const char* what;
  int32_t msgType;
  int32_t msgStatus;
  // What Java has last of the item: the response, and a stale notice after it.
  bool staleNoticeLast;
};


class DroppingKinds : public AdapterRegistryTest {
 protected:
  // A playback adapter with a small bound whose consumer stalls before any
  // item is asked for; item F, asked for first, fills the queue at once.
  uint32_t StartStalled(playbacktest::ScratchDir& dir) {
    Quor3Adapter::responseQueueBoundForTest = 16 * 1024;
    std::vector<Bytes> records;
    for (int i = 0; i < 100; ++i)
      records.push_back(playbacktest::ItemRecord(0, playbacktest::ItemResponse(8, "S.N.F", Bytes(400, 1))));
    records.push_back(playbacktest::ItemRecord(600000, playbacktest::ItemResponse(8, "S.N.F", Bytes{1})));
    dir.write("F", playbacktest::Concat(records));
    const uint32_t connection = CreatePlayback(dir, std::chrono::microseconds(0));
    if (connection == 0) return 0;
    consumer->stall(true);
    Put(handle, Subscription(static_cast<int32_t>(connection), 0, "S.N.F"));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logs->has(2, "Quor3Adapter: the response queue holds more than 16384 bytes: item responses are dropped "
                         "until Java has taken half of it") &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return connection;
  }
  // Asks for each subject on the connection: the items' request handles.
  std::vector<int32_t> Subscribe(uint32_t connection, const std::vector<std::string>& subjects) {
    std::vector<int32_t> items;
    for (const std::string& subject : subjects)
      items.push_back(static_cast<int32_t>(Put(handle, Subscription(static_cast<int32_t>(connection), 0, subject))));
    return items;
  }
  // Asks for each subject through a stalled consumer, waits until every
  // item's file has played to its closing bytes that do not parse, then lets
  // the consumer take again.
  void PlayToTheirEnds(playbacktest::ScratchDir& dir, const std::vector<std::string>& subjects,
                       std::vector<int32_t>& items) {
    const uint32_t connection = StartStalled(dir);
    ASSERT_NE(connection, 0u);
    items = Subscribe(connection, subjects);
    auto ended = [&] {
      size_t n = 0;
      for (const playbacktest::LogLine& l : logs->lines())
        n += l.text == "processTimerEvent(): Unable to parse data from data file.";
      return n;
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ended() < subjects.size() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(ended(), subjects.size());
    consumer->stall(false);
  }
  // Lines that tell of a lost response of the item.
  int StaleLines(const std::string& subject) {
    int n = 0;
    for (const playbacktest::LogLine& l : logs->lines())
      n += l.severity == 2 && l.text.rfind("Quor3Adapter: a response of " + subject + " (", 0) == 0;
    return n;
  }
  // Waits until each subject has a line, then until the bus thread has
  // handled one more request: each item's file plays in one timer call,
  // which has then ended.
  void WaitUntilEachLostOne(uint32_t connection, const std::vector<std::string>& subjects) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const std::string& subject : subjects)
      while (StaleLines(subject) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int before = Sum(Passes());
    Put(handle, CloseItem(static_cast<int32_t>(connection), 999999));
    PassesAddingUpTo(before + 1);
  }
  void TearDown() override {
    AdapterRegistryTest::TearDown();
    Quor3Adapter::responseQueueBoundForTest = 0;
  }
};

bool IsStaleNotice(const Seen& s) { return s.msgType == 6 && s.msgStatus == 18; }

// Every item's file plays while item responses are dropped. Only updates
// are lost: every other kind reaches Java after the item's earlier
// responses, and an item whose last word was a lost update is told stale
// (message type 6, record status 18) once the queue has drained, with no
// further response to notice that.
TEST_F(DroppingKinds, OnlyUpdatesAreLostAndJavaIsToldOfTheRest) {
  const std::vector<KindCase> kinds = {
      {"closing", 3, 0, false},       {"drop", 4, 0, false},
      {"delete", 11, 0, false},       {"stale status", 6, 18, true},
      {"snapshot", 13, 0, false},     {"image", 8, 0, false},
      {"image pass-through", 24, 0, false}, {"re-initialise", 12, 0, true},
      {"rename", 18, 0, true},        {"update", 1, 0, true},
  };
  playbacktest::ScratchDir dir;
  std::vector<std::string> subjects;
  for (size_t k = 0; k < kinds.size(); ++k) {
    subjects.push_back("S.N.K" + std::to_string(k));
    dir.write("K" + std::to_string(k), ImageUpdatesThen(subjects.back(), 98, kinds[k].msgType, kinds[k].msgStatus));
  }
  const uint32_t connection = StartStalled(dir);
  ASSERT_NE(connection, 0u);
  const std::vector<int32_t> items = Subscribe(connection, subjects);
  WaitUntilEachLostOne(connection, subjects);
  consumer->stall(false);
  for (size_t k = 0; k < kinds.size(); ++k) {
    const KindCase& c = kinds[k];
    // What must come last has come (the kind, then the stale notice where one
    // follows it), within a long limit; then nothing more for a while. A
    // quiet spell alone passed before the consumer thread had run at all.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto arrived = [&] {
      const std::vector<Seen> now = consumer->sequence(items[k]);
      bool kind = c.msgType == 1, notice = !c.staleNoticeLast;
      for (const Seen& s : now) {
        if (!kind && s.msgType == c.msgType && s.msgStatus == c.msgStatus) {
          kind = true;
          continue;
        }
        if (kind && IsStaleNotice(s)) notice = true;
      }
      return kind && notice;
    };
    while (!arrived() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    consumer->waitForQuiet(items[k], 100);
    const std::vector<Seen> seen = consumer->sequence(items[k]);
    EXPECT_EQ(StaleLines(subjects[k]), 1) << c.what;
    int updates = 0;
    for (const Seen& s : seen) updates += s.msgType == 1;
    EXPECT_LT(updates, 98) << c.what << ": nothing was dropped";
    ASSERT_GE(seen.size(), c.staleNoticeLast && c.msgType != 1 ? 2u : 1u) << c.what;
    const Seen& kind = c.staleNoticeLast && c.msgType != 1 ? seen[seen.size() - 2] : seen.back();
    if (c.msgType != 1) {
      EXPECT_EQ(kind.msgType, c.msgType) << c.what << " did not reach Java last";
      EXPECT_EQ(kind.msgStatus, c.msgStatus) << c.what;
    }
    EXPECT_EQ(IsStaleNotice(seen.back()) && (c.msgType != 6 || seen.size() >= 2),
              c.staleNoticeLast) << c.what;
    if (c.staleNoticeLast) {
      EXPECT_TRUE(IsStaleNotice(seen.back())) << c.what;
      EXPECT_EQ(seen.back().itemSubject, subjects[k]) << c.what;
    }
  }
  EXPECT_TRUE(ShutdownWithin(10));
}

// 250 items lose updates in one dropping: Java is told of each by name; the
// log names the first 100 once each and tells of the others in one line.
TEST_F(DroppingKinds, JavaLearnsEveryItemMadeStaleByName) {
  const int count = 250;
  playbacktest::ScratchDir dir;
  std::vector<std::string> subjects;
  for (int i = 0; i < count; ++i) {
    subjects.push_back("S.N.I" + std::to_string(i));
    // An image, updates, then bytes that do not parse: a line in the log
    // once the item's file has played.
    std::vector<Bytes> records{
        playbacktest::ItemRecord(5, playbacktest::ItemResponse(8, subjects.back(), Bytes{1}, subjects.back()))};
    for (int u = 0; u < 20; ++u)
      records.push_back(
          playbacktest::ItemRecord(0, playbacktest::ItemResponse(1, subjects.back(), Bytes(40, 2), subjects.back())));
    records.push_back(Bytes{0xff, 0xff, 0xff});
    dir.write("I" + std::to_string(i), playbacktest::Concat(records));
  }
  std::vector<int32_t> handles;
  ASSERT_NO_FATAL_FAILURE(PlayToTheirEnds(dir, subjects, handles));
  std::map<int32_t, std::string> items;
  for (int i = 0; i < count; ++i) items[handles[static_cast<size_t>(i)]] = subjects[static_cast<size_t>(i)];
  auto isTold = [&](const std::pair<const int32_t, std::string>& item) {
    const std::vector<Seen> seen = consumer->sequence(item.first);
    return !seen.empty() && IsStaleNotice(seen.back()) && seen.back().itemSubject == item.second;
  };
  auto toldCount = [&] {
    int told = 0;
    for (const auto& item : items) told += isTold(item);
    return told;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (toldCount() < count && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int named = 0;
  for (const auto& item : items) {
    EXPECT_TRUE(isTold(item)) << item.second << " was not told stale";
    EXPECT_LE(StaleLines(item.second), 1) << item.second;
    named += StaleLines(item.second);
  }
  EXPECT_EQ(named, 100);
  int more = 0;
  for (const playbacktest::LogLine& l : logs->lines())
    more += l.text == "Quor3Adapter: responses of more items were dropped; they are counted when the dropping ends";
  EXPECT_EQ(more, 1);
  EXPECT_EQ(toldCount(), count);
  EXPECT_TRUE(ShutdownWithin(10));
}

}  // namespace

namespace {

// A publisher repeats, during a dropping, responses that no later one
// replaces (renames, re-initialisations, unknown types, statuses between
// them): what is held back for its item stays bounded, and the item is told
// stale once the queue has drained, after what was kept of it.
TEST_F(DroppingKinds, WhatIsHeldForOneItemStaysBoundedWhateverItsPublisherRepeats) {
  struct Repeat {
    const char* what;
    std::vector<int32_t> types;  // repeated in turn
    int32_t first;               // after the image, before the repeats (0: none); always reaches Java
  };
  const std::vector<Repeat> repeats = {
      {"renames", {18}, 0},
      {"re-initialisations", {12}, 0},
      {"unknown types", {26}, 0},
      {"statuses between renames", {6, 18}, 0},
      {"images between edits", {8, 16}, 0},
      {"renames after a closing", {18}, 3},
      {"renames after a snapshot", {18}, 13},
      {"deletes", {11}, 0},
  };
  const int count = 3000;
  playbacktest::ScratchDir dir;
  std::vector<std::string> subjects;
  for (size_t r = 0; r < repeats.size(); ++r) {
    const std::string subject = "S.N.R" + std::to_string(r);
    subjects.push_back(subject);
    std::vector<Bytes> records{
        playbacktest::ItemRecord(5, playbacktest::ItemResponse(8, subject, Bytes{1}, subject))};
    if (repeats[r].first != 0)
      records.push_back(playbacktest::ItemRecord(0, playbacktest::ItemResponse(repeats[r].first, subject, Bytes{5}, subject)));
    for (int i = 0; i < count; ++i)
      records.push_back(playbacktest::ItemRecord(
          0, playbacktest::ItemResponse(repeats[r].types[i % repeats[r].types.size()], subject, Bytes(200, 4),
                                        subject)));
    // An update at the end: its loss marks the point where all came.
    records.push_back(playbacktest::ItemRecord(0, playbacktest::ItemResponse(1, subject, Bytes(40, 2), subject)));
    // Then bytes that do not parse: a line in the log when all have come.
    records.push_back(Bytes{0xff, 0xff, 0xff});
    dir.write("R" + std::to_string(r), playbacktest::Concat(records));
  }
  std::vector<int32_t> items;
  ASSERT_NO_FATAL_FAILURE(PlayToTheirEnds(dir, subjects, items));
  for (size_t r = 0; r < repeats.size(); ++r) {
    // Told stale comes last: wait for it (a quiet moment alone may be a busy
    // host's pause before the first delivery), then for nothing after it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto told = [&] {
      const std::vector<Seen> s = consumer->sequence(items[r]);
      return !s.empty() && IsStaleNotice(s.back());
    };
    while (!told() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    consumer->waitForQuiet(items[r], 100);
    const std::vector<Seen> seen = consumer->sequence(items[r]);
    EXPECT_LE(seen.size(), 100u) << repeats[r].what << ": all that the publisher repeated was held";
    ASSERT_FALSE(seen.empty()) << repeats[r].what;
    const int32_t kept = repeats[r].first != 0 ? repeats[r].first : 8;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [kept](const Seen& s) { return s.msgType == kept; }))
        << repeats[r].what << ": message type " << kept << " was lost";
    EXPECT_TRUE(IsStaleNotice(seen.back())) << repeats[r].what << ": not told stale";
  }
  EXPECT_TRUE(ShutdownWithin(10));
}

}  // namespace

namespace {

// Java closes an item while a dropping holds its responses back: nothing of
// it (held image, rename, stale notice) reaches Java afterwards, and the
// item beside it gets all of its own.
TEST_F(DroppingKinds, AnItemClosedDuringTheDroppingGetsNothingHeldForIt) {
  playbacktest::ScratchDir dir;
  const std::vector<std::string> subjects = {"S.N.A", "S.N.B"};
  dir.write("A", ImageUpdatesThen("S.N.A", 5, 18));
  dir.write("B", ImageUpdatesThen("S.N.B", 5, 18));
  const uint32_t connection = StartStalled(dir);
  ASSERT_NE(connection, 0u);
  const std::vector<int32_t> items = Subscribe(connection, subjects);
  WaitUntilEachLostOne(connection, subjects);
  ASSERT_NE(Put(handle, CloseItem(static_cast<int32_t>(connection), items[0])), 0u);
  WaitUntilEachLostOne(connection, {});
  consumer->stall(false);
  ASSERT_TRUE(consumer->waitForItems(items[1], 3));
  consumer->waitForQuiet(items[1], 100);
  const std::vector<Seen> b = consumer->sequence(items[1]);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].msgType, 8);
  EXPECT_EQ(b[1].msgType, 18);
  EXPECT_TRUE(IsStaleNotice(b[2]));
  EXPECT_TRUE(consumer->sequence(items[0]).empty()) << "a response of the closed item reached Java";
  EXPECT_TRUE(ShutdownWithin(10));
}

}  // namespace

namespace {

// An item response of `msgType` with record status `msgStatus`.
Bytes ResponseWithStatus(int32_t msgType, int32_t msgStatus, const std::string& subject, const Bytes& data) {
  ByteWriter w;
  w.head(104, 77, 78, 79).i(msgType).i(msgStatus).s(subject).s(subject).s("OK");
  w.i(static_cast<int32_t>(data.size())).raw(data).i(0);
  return w.bytes;
}

// Updates that carry a record status are held as statuses during a
// dropping; when a later one replaces an earlier one, the earlier one's
// data is lost, so Java is told the item is stale, after what it gets.
TEST_F(DroppingKinds, AnUpdateWithAStatusReplacedByALaterOneLeavesTheItemToldStale) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> after;  // (type, status) after the image
    bool stale;
  };
  const std::vector<Case> cases = {
      {"two updates marked DQA active", {{1, 68}, {1, 68}}, true},
      {"an update marked, then a status", {{1, 64}, {6, 7}}, true},
      {"two statuses", {{6, 16}, {6, 7}}, false},
      {"a marked update, then an image", {{1, 68}, {8, 0}}, false},
  };
  playbacktest::ScratchDir dir;
  std::vector<std::string> subjects;
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string subject = "S.N.U" + std::to_string(k);
    subjects.push_back(subject);
    std::vector<Bytes> records{playbacktest::ItemRecord(5, playbacktest::ItemResponse(8, subject, Bytes{1}, subject))};
    for (const auto& r : cases[k].after)
      records.push_back(playbacktest::ItemRecord(0, ResponseWithStatus(r.first, r.second, subject, Bytes(30, 7))));
    records.push_back(Bytes{0xff, 0xff, 0xff});
    dir.write("U" + std::to_string(k), playbacktest::Concat(records));
  }
  std::vector<int32_t> items;
  ASSERT_NO_FATAL_FAILURE(PlayToTheirEnds(dir, subjects, items));
  for (size_t k = 0; k < cases.size(); ++k) {
    ASSERT_TRUE(consumer->waitForItems(items[k], 1)) << cases[k].what;
    consumer->waitForQuiet(items[k], 100);
    const std::vector<Seen> seen = consumer->sequence(items[k]);
    ASSERT_FALSE(seen.empty()) << cases[k].what;
    EXPECT_EQ(IsStaleNotice(seen.back()), cases[k].stale) << cases[k].what << ": " << seen.size() << " responses";
    // What Java has before any notice is the item's last response.
    const Seen& last = seen[seen.size() - (IsStaleNotice(seen.back()) ? 2 : 1)];
    EXPECT_EQ(last.msgType, cases[k].after.back().first) << cases[k].what;
    EXPECT_EQ(last.msgStatus, cases[k].after.back().second) << cases[k].what;
  }
  EXPECT_TRUE(ShutdownWithin(10));
}

}  // namespace
