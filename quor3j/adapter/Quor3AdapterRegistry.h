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
  enum class CreateResult { created, alreadyActive, timedOut, shuttingDown };

  static constexpr int kSlots = 16;

  // Serialises creation and shutdown of adapters (initializeC, shutdownC).
  static std::mutex& lifecycleMutex();

  // With lifecycleMutex held: refuses while an adapter lives; waits for
  // the teardown of earlier adapters to end (refuses with shuttingDown when
  // the calling thread may not wait, see callerMayWait, or a wait had to be
  // given up); otherwise creates and initialises the adapter (timeoutMs: -1
  // waits without limit), makes its serializer with `makeSerializer` (may
  // give null) and registers both. `handle` is the new handle, or 0.
  static CreateResult create(const std::string& name, long timeoutMs,
                             const std::function<ulv::support::Thread*(Quor3Adapter&)>& makeSerializer,
                             int32_t& handle);

  // Decodes one request from `length` bytes and puts it to the adapter of
  // `handle`; returns its request handle. 0 with an error log line for an
  // unknown handle, null bytes, a negative length or undecodable bytes.
  static uint32_t put(int32_t handle, const unsigned char* bytes, int32_t length);

  // Removes the entry (the handle is dead at once: later calls with it are
  // refused), then tears the adapter down on a thread of its own: deletes
  // the serializer (which delivers what is queued) and then the adapter
  // (which stops its bus thread). When the caller may wait (callerMayWait;
  // it then holds lifecycleMutex), returns once that is done, with the log
  // lines of the adapter's threads passed to the sink on the calling thread
  // meanwhile; it returns early, leaving the teardown to end on its own,
  // when another thread is already inside the log sink (that call may be
  // waiting for a lock the caller holds). Otherwise it returns at once and
  // the teardown goes on after the caller's call into Java returns. False,
  // with the error log line, when the handle names no live adapter.
  static bool shutdown(int32_t handle);

  // False on the threads of a live adapter or of a teardown, and on a
  // thread inside a call into Java: such a thread must not wait for an
  // adapter's threads to end.
  static bool callerMayWait();

  static bool hasLiveAdapter();
};

}  // namespace quor3jni

#endif
