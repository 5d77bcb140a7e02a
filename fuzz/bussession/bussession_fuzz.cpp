// Bytes received from the daemon by a session: the answer to the
// identification message and every message delivered to listeners (text and
// wire-form listens, with and without wildcards).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "busclient/ryx_client_int.h"

namespace {

void onMessage(ryx_Session s, const void* subject, const void* reply, ryxmsg_Type type,
               uint32_t size, const void* data, void* closure) {
  // Touch everything a listener may read.
  size_t sum = 0;
  if (closure != nullptr) {
    sum += strlen(static_cast<const char*>(subject));
    if (reply != nullptr) sum += strlen(static_cast<const char*>(reply));
  } else {
    sum += static_cast<size_t>(_ryx_subjLength(static_cast<const unsigned char*>(subject)));
    if (reply != nullptr)
      sum += static_cast<size_t>(_ryx_subjLength(static_cast<const unsigned char*>(reply)));
  }
  if (data != nullptr && type != RYXMSG_TYPE_NONE) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (type == RYXMSG_TYPE_MSG || type == RYXMSG_TYPE_OPAQUE || type == RYXMSG_TYPE_STRING ||
        type == RYXMSG_TYPE_SUBJECT || type == RYXMSG_TYPE_ENCRYPTED)
      for (uint32_t i = 0; i < size; ++i) sum += p[i];
    if (type == RYXMSG_TYPE_MSG) {
      int result = 0;
      ryxmsg_Apply(s, data, nullptr,
                   [](ryx_Session, const char*, ryxmsg_Type, uint32_t, const void*, void*) {
                     return 0;
                   },
                   nullptr, &result);
    }
  }
  volatile size_t sink = sum;
  (void)sink;
}

ryx_Session session() {
  static ryx_Session s = [] {
    ryx_Session r = nullptr;
    if (ryx_InitSync(&r, "svc", "net", "-") != 0) return r;
    static char text = 1;
    ryx_ListenId id;
    // Without a daemon only listens that need no private inbox can be made.
    ryx_ListenSubject(r, &id, "_RYX.>", onMessage, &text);
    ryx_ListenSubject(r, &id, "_RYX.a.*", onMessage, &text);
    ryx_ListenSubject(r, &id, "_RYX.a.b", onMessage, &text);
    unsigned char wire[64];
    _ryx_subjFromString(wire, sizeof wire, "_RYX.a.>");
    ryxs_ListenSubject(r, &id, wire, onMessage, nullptr, 0);
    return r;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ryx_Session s = session();
  if (s == nullptr || size > (1u << 20)) return 0;
  ryxmb* b = _ryxmb_Alloc(s, static_cast<uint32_t>(size));
  if (b == nullptr) return 0;
  if (size > 0) memcpy(b->data, data, size);
  b->length = static_cast<uint32_t>(size);
  _ryx_HandleMessageFromDaemon(s, b);
  _ryx_HandleInitResponse(s, b->data, b->length);
  _ryxmb_Release(b);
  return 0;
}
