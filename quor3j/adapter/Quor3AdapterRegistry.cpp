#include "adapter/Quor3AdapterRegistry.h"

#include <atomic>
#include <list>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "adapter/RyxMainLoop.h"
#include "jni_layer/JQuor3AdapterWrapper.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/MessageCursors.h"
#include "support/Buffer.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Logger;

namespace {

struct Entry {
  Quor3Adapter* adapter = nullptr;
  ulv::support::Thread* serializer = nullptr;
  // Bumped whenever the slot is filled; a handle of an earlier fill no
  // longer matches. Kept below 2^27 so that handles stay positive ints.
  uint32_t generation = 0;
};

constexpr uint32_t kGenerationLimit = 1u << 27;

// Stops an adapter in this order: its bus thread (it deletes every
// connection, so nothing more reaches the response queue, and ends), the
// serializer (it delivers what is queued then and ends), then the rest of
// the adapter (both queues). Stopping the intake first bounds what is left
// to deliver, however fast the feed runs and however slow Java takes it.
void tearDown(Quor3Adapter* adapter, ulv::support::Thread* serializer) {
  adapter->stopBusThread();
  delete serializer;
  delete adapter;
}

// Tears one adapter down (tearDown) on a thread of its own. A thread of
// its own, so that a shutdown asked for from the adapter's own threads or
// from inside a call into Java neither joins the thread it runs on nor frees
// what that thread is using: the teardown then runs once the call returns.
// It is attached to the JVM while it works, so that the JVM does not end
// under it.
class Teardown : public ulv::support::Thread {
 public:
  Teardown(Quor3Adapter* adapter, ulv::support::Thread* serializer)
      : Thread("Quor3Jni Shutdown"), _adapter(adapter), _serializer(serializer) {}
  ~Teardown() override { join(); }

  bool finished() const { return _finished.load(std::memory_order_acquire); }

 protected:
  void runThread() override {
    JniEnvManager::getJNIEnv();
    setInitialized();
    tearDown(_adapter, _serializer);
    _finished.store(true, std::memory_order_release);
    Logger::wakeRelay();
    JniEnvManager::detachCurrentThread();
  }

 private:
  Quor3Adapter* _adapter;
  ulv::support::Thread* _serializer;
  std::atomic<bool> _finished{false};
};

struct Registry {
  std::shared_mutex lock;
  // Teardowns started and not yet joined.
  std::mutex teardownLock;
  std::list<std::shared_ptr<Teardown>> teardowns;
  // Serialises the producers of the adapters' request queues.
  std::mutex putLock;
  Entry slots[Quor3AdapterRegistry::kSlots];
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

int32_t handleOf(int slot, uint32_t generation) {
  return static_cast<int32_t>(generation << 4 | static_cast<uint32_t>(slot));
}

// The entry that `handle` names, or null; with the registry's lock held.
Entry* find(int32_t handle) {
  if (handle <= 0) return nullptr;
  const uint32_t h = static_cast<uint32_t>(handle);
  Entry& e = registry().slots[h & 15u];
  if (e.adapter == nullptr || e.generation != (h >> 4)) return nullptr;
  return &e;
}

void logError(const std::string& text) { Logger::log("quor3jni", Logger::error, text); }

// Joins and deletes the finished teardowns; when `wait`, first waits for
// the others (relaying log lines meanwhile, without the list's lock, so
// that no other caller waits for it meanwhile). True when none is left.
bool reapTeardowns(bool wait) {
  Registry& r = registry();
  std::vector<std::shared_ptr<Teardown>> pending;
  {
    std::lock_guard<std::mutex> guard(r.teardownLock);
    pending.assign(r.teardowns.begin(), r.teardowns.end());
  }
  if (wait) {
    for (const std::shared_ptr<Teardown>& t : pending) {
      if (!t->finished() && !Logger::relayUntil([&t] { return t->finished(); })) break;
    }
  }
  pending.clear();
  std::vector<std::shared_ptr<Teardown>> finished;
  bool none;
  {
    std::lock_guard<std::mutex> guard(r.teardownLock);
    for (auto it = r.teardowns.begin(); it != r.teardowns.end();) {
      if ((*it)->finished()) {
        finished.push_back(*it);
        it = r.teardowns.erase(it);
      } else {
        ++it;
      }
    }
    none = r.teardowns.empty();
  }
  finished.clear();  // joins their threads, which have done their work
  return none;
}

}  // namespace

bool Quor3AdapterRegistry::callerMayWait() {
  if (JQuor3AdapterWrapper::inUpcall()) return false;
  const unsigned self = ulv::support::Thread::currentThreadId();
  Registry& r = registry();
  {
    std::shared_lock<std::shared_mutex> guard(r.lock);
    for (const Entry& e : r.slots) {
      if (e.adapter == nullptr) continue;
      if (e.serializer != nullptr && e.serializer->threadId() == self) return false;
      if (e.adapter->mainLoop() != nullptr && e.adapter->mainLoop()->threadId() == self)
        return false;
    }
  }
  std::lock_guard<std::mutex> guard(r.teardownLock);
  for (const std::shared_ptr<Teardown>& t : r.teardowns)
    if (t->threadId() == self) return false;
  return true;
}

std::mutex& Quor3AdapterRegistry::lifecycleMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}

bool Quor3AdapterRegistry::hasLiveAdapter() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  for (const Entry& e : r.slots)
    if (e.adapter != nullptr) return true;
  return false;
}

Quor3AdapterRegistry::CreateResult Quor3AdapterRegistry::create(
    const std::string& name, long timeoutMs,
    const std::function<ulv::support::Thread*(Quor3Adapter&)>& makeSerializer, int32_t& handle) {
  handle = 0;
  if (hasLiveAdapter()) return CreateResult::alreadyActive;
  // The threads of an adapter being torn down still run the one event
  // notifier: wait for them, unless this thread cannot.
  if (!reapTeardowns(callerMayWait())) return CreateResult::shuttingDown;
  Quor3Adapter* adapter = new Quor3Adapter(name);
  try {
    adapter->initialize(timeoutMs);
  } catch (const quor3jni_error&) {
    delete adapter;
    return CreateResult::timedOut;
  }
  ulv::support::Thread* serializer = makeSerializer(*adapter);
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  for (int slot = 0; slot < kSlots; ++slot) {
    Entry& e = r.slots[slot];
    if (e.adapter != nullptr) continue;
    e.generation = e.generation + 1 >= kGenerationLimit ? 1 : e.generation + 1;
    e.adapter = adapter;
    e.serializer = serializer;
    handle = handleOf(slot, e.generation);
    return CreateResult::created;
  }
  // Not reached: one adapter at a time leaves every other slot free.
  guard.unlock();
  tearDown(adapter, serializer);
  return CreateResult::alreadyActive;
}

uint32_t Quor3AdapterRegistry::put(int32_t handle, const unsigned char* bytes, int32_t length) {
  if (bytes == nullptr) {
    logError("JQuor3Adapter_putC(): no request bytes");
    return 0;
  }
  if (length < 0) {
    logError("JQuor3Adapter_putC(): invalid request length " + std::to_string(length));
    return 0;
  }
  ulv::common::Buffer buffer(bytes, length, length);
  BufferDeserializer in(buffer);
  Message* request = MessageConverter::deserialize(in);
  if (request == nullptr) {
    logError("JQuor3Adapter_putC(): undecodable request: " + in.failure());
    return 0;
  }
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  Entry* e = find(handle);
  if (e == nullptr) {
    guard.unlock();
    Message::destroy(request);
    logError("JQuor3Adapter_putC(): No Quor3Adapter for specified handle");
    return 0;
  }
  std::lock_guard<std::mutex> producer(r.putLock);
  return e->adapter->put(request);
}

bool Quor3AdapterRegistry::shutdown(int32_t handle) {
  // Asked before the entry goes, while the caller's threads can be found.
  const bool mayWait = callerMayWait();
  Quor3Adapter* adapter;
  ulv::support::Thread* serializer;
  {
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    Entry* e = find(handle);
    if (e == nullptr) {
      guard.unlock();
      logError("JQuor3Adapter_shutdownC(): No SerializerThread for specified Quor3Adapter");
      return false;
    }
    adapter = e->adapter;
    serializer = e->serializer;
    e->adapter = nullptr;
    e->serializer = nullptr;
  }
  auto teardown = std::make_shared<Teardown>(adapter, serializer);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.teardownLock);
    r.teardowns.push_back(teardown);
  }
  // Started with the relay on (when the caller waits), so that none of the
  // teardown's lines goes to Java on another thread while this one waits;
  // attached to the JVM before this returns, so that the JVM waits for it.
  bool threadStarted = false;
  auto start = [teardown, &threadStarted] {
    threadStarted = teardown->start();
    if (threadStarted) teardown->waitOnInitialized(-1);
  };
  if (mayWait) {
    if (Logger::relayUntil(
            [teardown, &threadStarted] { return !threadStarted || teardown->finished(); }, start) &&
        threadStarted)
      reapTeardowns(false);
  } else {
    start();
  }
  if (threadStarted) return true;
  // No thread to spare: tear down here if this thread may wait, else leave
  // the adapter (its threads run on) rather than join them from one of
  // their own calls.
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.teardownLock);
    r.teardowns.remove(teardown);
  }
  teardown.reset();
  if (!mayWait) {
    logError("JQuor3Adapter_shutdownC(): no thread for the shutdown; the adapter is left running");
    return true;
  }
  tearDown(adapter, serializer);
  return true;
}

}  // namespace quor3jni
