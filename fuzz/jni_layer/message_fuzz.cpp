// Arbitrary bytes as Java's request and as a recorded item or dictionary
// response: each gives a message or a refusal with its reason, never a read
// past the end. A response that is read is written again, and its body must
// come out as the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jni_layer/MessageConverter.h"
#include "jni_layer/RecyclablePool.h"

using namespace quor3jni;
using ulv::common::Buffer;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void checkRequestText(const std::string& text) { check(text.find('\0') == std::string::npos); }

// The body written again equals the bytes it was read from (the header's
// handles are the caller's, so they are left out).
void checkRewritten(Message* m, const Buffer& input, int32_t consumed) {
  Buffer out(16);
  out.c_buf();
  BufferSerializer writer(out);
  MessageConverter::serialize(m, writer);
  check(out.size() == consumed);
  check(consumed >= 16);
  check(memcmp(out.c_buf() + 16, input.c_buf() + 16, static_cast<size_t>(consumed - 16)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Buffer input(data, static_cast<int32_t>(size), static_cast<int32_t>(size));

  {
    BufferDeserializer in(input);
    Message* m = MessageConverter::deserialize(in);
    check((m == nullptr) == in.failed());
    check(in.offset() <= static_cast<int32_t>(size));
    if (m != nullptr) {
      check(m->type >= 0 && m->type <= 6);
      if (m->type == ItemSubscriptionRequestMessage::messageType)
        checkRequestText(static_cast<ItemSubscriptionRequestMessage*>(m)->subject);
      if (m->type == ConnectionRequestMessage::messageType)
        checkRequestText(static_cast<ConnectionRequestMessage*>(m)->instance());
      Message::destroy(m);
    }
  }
  {
    auto* item = create<ItemSubscriptionResponseMessage>();
    BufferDeserializer in(input);
    if (MessageConverter::readRecordedItemResponse(in, *item)) {
      check(!in.failed());
      checkRewritten(item, input, in.offset());
    } else {
      check(!in.failure().empty());
    }
    Message::destroy(item);
  }
  {
    auto* dict = create<DataDictionaryResponseMessage>();
    BufferDeserializer in(input);
    if (MessageConverter::readRecordedDictionaryResponse(in, *dict)) {
      checkRewritten(dict, input, in.offset());
    } else {
      check(!in.failure().empty());
    }
    Message::destroy(dict);
  }
  return 0;
}
