// Arbitrary bytes as a service list from the bus, handed to a live
// connection's processSourceTable twice: first as they come, then after
// another publisher lists every service it named as up, so that each service
// it lists as down is rewritten. Whatever goes to Java is the list as
// received or a copy that reads back within its own size; nothing is read
// past the bytes given.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "adapter/Quor3LiveConnection.h"
#include "jni_layer/Message.h"
#include "msg/MoxMsg.h"
#include "util/QueueClientNotifier.h"
#include "util/Quor3Timer.h"

using namespace quor3jni;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// Reaches the connection's record of service states.
class Connection : public Quor3LiveConnection {
 public:
  Connection(std::string& name, Quor3Adapter& adapter) : Quor3LiveConnection(name, adapter) {}
  std::map<uint32_t, std::deque<FeedStatus>*>& feed() { return _feedStatus; }
};

Quor3Adapter& adapter() {
  // Batches of one: every response is handed over at once, without a timer.
  static Quor3Adapter* a = new Quor3Adapter(
      "fuzz", new Quor3Adapter::MessageQueue(1, 10, 50, new util::CondVarQueueClientNotifier, new util::Quor3Timer));
  return *a;
}

// The one table the connection sent.
std::vector<unsigned char> sent() {
  Message* m = adapter().responseQueue().dequeue();
  check(m != nullptr && m->type == SourceTableMessage::messageType);
  auto* t = static_cast<SourceTableMessage*>(m);
  std::vector<unsigned char> bytes(t->data.c_buf(), t->data.c_buf() + t->data.size());
  Message::destroy(m);
  check(adapter().responseQueue().dequeue() == nullptr);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  // Exactly the bytes given, so that a read past them shows.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size == 0 ? 1 : size]);
  std::copy(data, data + size, exact.get());
  const std::vector<unsigned char> given(data, data + size);

  std::string name = "fuzz";
  Connection c(name, adapter());
  c.processSourceTable(7, exact.get(), static_cast<int>(size));
  check(sent() == given);

  auto found = c.feed().find(7);
  if (found == c.feed().end()) return 0;
  auto* others = new std::deque<Quor3Connection::FeedStatus>;
  for (const Quor3Connection::FeedStatus& s : *found->second) others->push_back({s.serviceName, Quor3Connection::up});
  c.feed()[3] = others;
  c.processSourceTable(7, exact.get(), static_cast<int>(size));
  std::vector<unsigned char> out = sent();
  if (out != given) {
    MoxMsg back;
    check(!out.empty() && back.UnPack(out.data(), static_cast<uint32_t>(out.size())).code == 0);
  }
  return 0;
}
