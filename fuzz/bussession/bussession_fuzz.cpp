// Bytes received from the daemon by a session: the answer to the
// identification message and every message delivered to listeners (text and
// wire-form listens, with and without wildcards, and the session's inboxes:
// the private reply inboxes of listens, and inboxes with and without a
// callback). The session is named as by a daemon, with the fixed name
// "7F000001.1", so its inboxes are "_INBOX.7F000001.1.N" with N from 5 to 11
// (see session() below; the seeds use them).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

const char kSessionName[] = "7F000001.1";

// Gives the session a name the way the daemon's answer does, then fixes the
// name so that the inbox subjects do not depend on the process.
bool nameSession(ryx_Session r) {
  unsigned char nested[64], answer[128];
  const unsigned char ip[4] = {127, 0, 0, 1}, port[2] = {0x12, 0x34};
  if (ryxmsg_Init(r, nested, sizeof nested) != 0 ||
      ryxmsg_Append(r, nested, sizeof nested, "ipaddr", RYXMSG_TYPE_IPDATA, 4, ip) != 0 ||
      ryxmsg_Append(r, nested, sizeof nested, "ipport", RYXMSG_TYPE_IPDATA, 2, port) != 0 ||
      ryxmsg_Init(r, answer, sizeof answer) != 0 ||
      ryxmsg_Append(r, answer, sizeof answer, "mtype", RYXMSG_TYPE_STRING, 0, "R") != 0 ||
      ryxmsg_Append(r, answer, sizeof answer, "data", RYXMSG_TYPE_MSG, 0, nested) != 0 ||
      _ryx_HandleInitResponse(r, answer, ryx_get_u32(answer)) != 0)
    return false;
  snprintf(r->sessionName, 128, "%s", kSessionName);
  return true;
}

ryx_Session session() {
  static ryx_Session s = [] {
    ryx_Session r = nullptr;
    if (ryx_InitSync(&r, "svc", "net", "-") != 0) return r;
    if (!nameSession(r)) abort();
    static char text = 1;
    ryx_ListenId id;
    unsigned char wire[64];
    // The listen counter starts at 1; each listen and each inbox adds one.
    ryx_ListenSubject(r, &id, "_RYX.>", onMessage, &text);
    ryx_ListenSubject(r, &id, "_RYX.a.*", onMessage, &text);
    ryx_ListenSubject(r, &id, "_RYX.a.b", onMessage, &text);
    _ryx_subjFromString(wire, sizeof wire, "_RYX.a.>");
    ryxs_ListenSubject(r, &id, wire, onMessage, nullptr, 0);
    ryx_ListenSubject(r, &id, "a.b", onMessage, &text);               // inbox 5, listen 6
    _ryx_subjFromString(wire, sizeof wire, "a.*");
    ryxs_ListenSubject(r, &id, wire, onMessage, nullptr, 0);          // inbox 7, listen 8
    ryx_ListenInbox(r, &id, nullptr, 0, onMessage, &text);            // inbox 9
    ryxs_ListenInbox(r, &id, nullptr, 0, nullptr, nullptr, 0);        // inbox 10, no callback
    ryxs_ListenInbox(r, &id, nullptr, 0, onMessage, nullptr, 0);      // inbox 11
    if (r->listenCounter != 12) abort();  // the seeds name inboxes 5 to 11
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
  snprintf(s->sessionName, 128, "%s", kSessionName);  // an answer may rename it
  _ryxmb_Release(b);
  return 0;
}
