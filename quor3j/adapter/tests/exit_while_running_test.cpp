// A process that exits while a bus thread of the adapter still works ends
// with status 0: the process-wide objects that thread uses (contributions
// awaiting their acknowledgement, dictionary request handlers, message
// pools, the default configuration, the logger) outlive the static
// destruction of the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "adapter/DictionaryRequestHandlers.h"
#include "adapter/Quor3LiveConnection.h"
#include "jni_layer/Message.h"
#include "jni_layer/RecyclablePool.h"
#include "select/tests/exit_while_running.h"
#include "util/Config.h"
#include "util/Logger.h"

EXIT_WHILE_RUNNING_PAUSE;

namespace {

using namespace quor3jni;
using exit_while_running::exitWhileRunning;

constexpr uint32_t kInFlight = 1000;

// What the bus thread does for each contribution and its acknowledgement,
// with a thousand others in flight.
[[noreturn]] void exitWhileContributing() {
  for (uint32_t h = 1; h <= kInFlight; ++h) _contribResponseMap[h] = new ContribCallbackStruct{nullptr, h, 0};
  exitWhileRunning([] {
    static uint32_t next = kInFlight;
    const uint32_t handle = ++next;
    _contribMutex.lock();
    _contribResponseMap.insert({handle, new ContribCallbackStruct{nullptr, handle, 0}});
    _contribMutex.unlock();
    _contribMutex.lock();
    auto found = _contribResponseMap.find(handle);
    if (found != _contribResponseMap.end()) {
      delete found->second;
      _contribResponseMap.erase(found);
    }
    _contribMutex.unlock();
  });
}

// Dictionary requests come and go while others wait for their replies.
template <class Handler>
[[noreturn]] void exitWhileRequestingDictionaries() {
  auto* fake = reinterpret_cast<Handler*>(uintptr_t{0x1000});
  for (uint32_t i = 0; i < kInFlight; ++i) Handler::addToInstanceList(fake);
  exitWhileRunning([fake] {
    const uint32_t id = Handler::addToInstanceList(fake);
    if (Handler::isValidInstance(id) == fake) Handler::removeFromInstanceList(id);
  });
}

// Messages taken from their pool and given back, many held by the pool.
[[noreturn]] void exitWhileRecycling() {
  Message* held[64];
  for (Message*& m : held) m = create<ItemCloseRequestMessage>();
  for (Message* m : held) Message::destroy(m);
  exitWhileRunning([] {
    Message* m = create<ItemCloseRequestMessage>();
    Message::destroy(m);
  });
}

// Settings looked up while no Java store is installed, and log lines.
[[noreturn]] void exitWhileLookingUp() {
  exitWhileRunning([] {
    const std::string subject = util::Config::configDb().stringVal("a", "k", "a default value longer than short");
    if (subject.empty()) std::abort();
    util::Logger::log("quor3jni", util::Logger::detail, subject);
  });
}

TEST(ExitWhileRunningDeathTest, TheAdaptersProcessWideObjectsOutliveTheLibrarysStaticObjects) {
  exit_while_running::expectCleanExits(
      {
          {"contributions", exitWhileContributing},
          {"rpc dictionary handlers", exitWhileRequestingDictionaries<util::RpcDictionaryRequestHandler>},
          {"quor3 dictionary handlers", exitWhileRequestingDictionaries<util::Quor3DictionaryRequestHandler>},
          {"message pools", exitWhileRecycling},
          {"default configuration and logger", exitWhileLookingUp},
      },
      5);
}

}  // namespace
