// The process-wide registry of live adapters, each with its serializer
// thread. Java holds a 32-bit handle made of the entry's slot and
// generation (never 0), never an address: a dead, stale or made-up handle
// finds nothing. One adapter lives at a time, since every adapter's bus
// thread runs the one process-wide event notifier.
#ifndef QUOR3J_ADAPTER_QUOR3ADAPTERREGISTRY_H
#define QUOR3J_ADAPTER_QUOR3ADAPTERREGISTRY_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "support/Thread.h"

namespace quor3jni {

class Quor3Adapter;

class Quor3AdapterRegistry {
 public:
  enum class CreateResult { created, alreadyActive, timedOut };

  static constexpr int kSlots = 16;

  // Serialises creation and shutdown of adapters (initializeC, shutdownC).
  static std::mutex& lifecycleMutex();

  // With lifecycleMutex held: refuses while an adapter lives; otherwise
  // creates and initialises the adapter (timeoutMs: -1 waits without
  // limit), makes its serializer with `makeSerializer` (may give null) and
  // registers both. `handle` is the new handle, or 0.
  static CreateResult create(const std::string& name, long timeoutMs,
                             const std::function<ulv::support::Thread*(Quor3Adapter&)>& makeSerializer,
                             int32_t& handle);

  // Decodes one request from `length` bytes and puts it to the adapter of
  // `handle`; returns its request handle. 0 with an error log line for an
  // unknown handle, null bytes, a negative length or undecodable bytes.
  static uint32_t put(int32_t handle, const unsigned char* bytes, int32_t length);

  // With lifecycleMutex held: removes the entry, then deletes the
  // serializer (which delivers what is queued) and the adapter (which
  // stops its bus thread). False, with the error log line, when the
  // handle names no live adapter.
  static bool shutdown(int32_t handle);

  static bool hasLiveAdapter();
};

}  // namespace quor3jni

#endif
