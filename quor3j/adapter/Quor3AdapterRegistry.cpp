#include "adapter/Quor3AdapterRegistry.h"

#include <shared_mutex>

#include "adapter/Quor3Adapter.h"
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

struct Registry {
  std::shared_mutex lock;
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

}  // namespace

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
  delete serializer;
  delete adapter;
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
  delete serializer;
  delete adapter;
  return true;
}

}  // namespace quor3jni
