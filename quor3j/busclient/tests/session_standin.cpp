// Weak stand-ins for the session calls that the event layer, the link and
// ryx_NextMessage use, so that their tests run before the session layer is
// linked in. The session layer's own definitions replace every one of them.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"

// At link time an ordinary definition wins over a weak one without a duplicate-symbol error,
// provided the names agree; extern "C" keeps C++ mangling out of them.
#define STANDIN extern "C" __attribute__((weak))

namespace {

struct Listen {
  std::string pattern;
  q3test::ListenCallback callback;
  void* closure;
};

struct Extra {
  std::vector<Listen> listens;
  std::map<std::string, void*> data;
};

// Keyed by the record's address. ryx_TermComplete has to erase the entry, since calloc may hand
// out the same address again and a new session would then inherit old listens and data.
std::map<ryx_Session, Extra>& extras() {
  static std::map<ryx_Session, Extra> m;
  return m;
}

// Only a trailing '>' acts as a wildcard: "_RYX.WARN.>" takes any subject that begins with
// "_RYX.WARN.". A '*' is compared as a plain character.
bool matches(const std::string& pattern, const std::string& subject) {
  if (!pattern.empty() && pattern.back() == '>')
    return subject.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == subject;
}

void deliver(ryx_Session s, const std::string& subject, int type, uint32_t size, const void* data) {
  // A callback may add a listen, which can reallocate the stored vector, so the loop runs over a
  // copy; the added listen gets its first message with the next delivery.
  std::vector<Listen> copy = extras()[s].listens;
  for (const Listen& l : copy)
    if (matches(l.pattern, subject)) l.callback(s, subject.c_str(), nullptr, type, size, data, l.closure);
}

ryx_Session newRecord() {
  ryx_Session s = static_cast<ryx_Session>(calloc(1, sizeof(struct ryx_SessionRec)));
  _ryx_DSInit(&s->idleBuffers, 10);
  extras()[s];
  return s;
}

}  // namespace

STANDIN int ryx_InitSession(ryx_Session* out, void* context, const char*, const char*,
                            const char*) {
  ryx_Session s = newRecord();
  s->evmContext = context;
  s->evm = _ryx_EvmTable();
  int rc = _ryx_SetupRyxEvm(s);
  *out = s;
  return rc;
}

STANDIN int ryx_InitSync(ryx_Session* out, const char*, const char*, const char*) {
  ryx_Session s = newRecord();
  s->synchronous = 1;
  *out = s;
  return 0;
}

STANDIN int ryx_ListenSubject(ryx_Session s, ryx_ListenId*, const char* subject,
                              q3test::ListenCallback cb, void* closure) {
  extras()[s].listens.push_back({subject, cb, closure});
  return 0;
}

STANDIN int ryx_SetSessionData(ryx_Session s, const char* name, void* value) {
  void*& slot = extras()[s].data[name];
  // The session owns the value under "ipqProperties" and frees it here and in ryx_TermComplete, so
  // it must come from malloc or calloc. Other values stay the caller's.
  if (slot != nullptr && strcmp(name, "ipqProperties") == 0) free(slot);
  slot = value;
  return 0;
}

STANDIN int ryx_GetSessionData(ryx_Session s, const char* name, void** value) {
  auto& d = extras()[s].data;
  auto it = d.find(name);
  *value = it == d.end() ? nullptr : it->second;
  return 0;
}

STANDIN int ryx_TermSession(ryx_Session s) {
  if (s == nullptr || s->terminated) return RYX_INVALID_SESSION;
  if (s->link != nullptr) {
    _ryx_Link* link = s->link;
    // Cleared before the link is torn down, so that code running during the teardown does not find
    // the link through the session.
    s->link = nullptr;
    _ryx_ipqTerminate(link, 1);
  }
  _ryx_CleanupRyxEvm(s);
  s->terminated = 1;
  return 0;
}

STANDIN int ryx_TermComplete(ryx_Session s) {
  if (s->timers != nullptr) _ryx_timLst_Destroy(s->timers);
  _ryxmb_FreeIdle(s);
  // Tells a caller that left a flag address in the record that the record is gone; it has to be
  // written while the record can still be read.
  if (s->destroyed != nullptr) *s->destroyed = 1;
  auto it = extras().find(s);
  if (it != extras().end()) {
    auto p = it->second.data.find("ipqProperties");
    if (p != it->second.data.end()) free(p->second);
    extras().erase(it);
  }
  free(s);
  return 0;
}

STANDIN int ryx_Term(ryx_Session s) {
  if (s == nullptr) return RYX_INVALID_SESSION;
  int rc = s->terminated ? RYX_INVALID_SESSION : ryx_TermSession(s);
  // Calls further up the stack still use the record while either marker is set, so it is only
  // terminated here and not freed.
  if (s->busyNextMessage || s->busyDispatch > 0) return rc;
  return ryx_TermComplete(s);
}

STANDIN int _ryx_HandleMessageFromDaemon(ryx_Session s, ryxmb* buffer) {
  _ryxmsg_convArea area;
  ryxmsg_Type type;
  uint32_t size;
  const void* sub;
  if (ryxmsg_GetField(&area, buffer->data, "sub", &type, &size, &sub) != 0 || type != 2) return 0;
  char text[500];
  if (_ryx_subjToString(text, sizeof text, static_cast<const unsigned char*>(sub)) == nullptr)
    return 0;
  const void* data = nullptr;
  // A message without "data" is still delivered, with no type, size 0 and a null pointer.
  if (ryxmsg_Get(s, buffer->data, "data", &type, &size, &data) != 0) {
    type = RYXMSG_TYPE_NONE;
    size = 0;
    data = nullptr;
  }
  deliver(s, text, type, size, data);
  return 0;
}

STANDIN int _ryx_GenerateAdvisoryMessage(ryx_Session s, const char*, const char* subject, int type,
                                         uint32_t size, const void* data) {
  // Size 0 on a nested message means "not given"; listeners get the length measured from the
  // message itself.
  if (type == RYXMSG_TYPE_MSG && size == 0) ryxmsg_Length(s, data, &size);
  deliver(s, subject, type, size, data);
  return 0;
}

STANDIN void _ryx_GenerateOutOfMemoryAdvisory(ryx_Session s) {
  deliver(s, "_RYX.ERROR.SYSTEM.CLIENT.NOMEMORY", RYXMSG_TYPE_NONE, 0, nullptr);
}

STANDIN void _ryx_DaemonEofCallback(_ryx_Link* link, void* session) {
  ryx_Session s = static_cast<ryx_Session>(session);
  if (s->link == link) s->link = nullptr;
  _ryx_ipqTerminate(link, 0);
  deliver(s, "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED", RYXMSG_TYPE_NONE, 0, nullptr);
}
