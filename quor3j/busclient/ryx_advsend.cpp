// Publishing advisories: a data message whose "data" field is the advisory
// as a nested message.
#include "busclient/ryx_int.h"
#include "busclient/ryx_client.h"

#include <cstdio>
#include <cstring>

namespace {

// _RYX.<INFO|WARN|ERROR>.SYSTEM...: only the bus client and the daemon raise these.
bool isSystemAdvisorySubject(const unsigned char *subject) {
  // Tokens count from 1, and this test ensures that the three looked up below exist.
  // "_RYX.WARN.SYSTEM.X" matches, "_RYX.WARN.APP.X" does not.
  if (_ryx_subjNumTokens(subject) < 3) return false;
  const char *cls = _ryx_subjFindToken(subject, 2);
  return std::strcmp(_ryx_subjFindToken(subject, 1), "_RYX") == 0 &&
         (std::strcmp(cls, "INFO") == 0 || std::strcmp(cls, "WARN") == 0 ||
          std::strcmp(cls, "ERROR") == 0) &&
         std::strcmp(_ryx_subjFindToken(subject, 3), "SYSTEM") == 0;
}

// Both public functions end here and differ only in checkSystem, which bars the reserved source
// and the reserved subjects. Reading the advisory first proves it well formed and yields the parts
// for the default subject.
int sendAdvisory(ryx_Session session, const char *subject, const void *message, bool checkSystem) {
  const char *advClass, *source, *name;
  if (!message || ryxadv_Get(session, message, &advClass, &source, &name, nullptr) != RYXMSG_OK)
    return RYX_INVALID_ARG;
  if (checkSystem && std::strcmp(source, "SYSTEM") == 0) return RYXMSG_INVALID_NAME;
  // Declared outside the branch because subject may point into it until ryx_Send returns.
  char text[512];
  if (subject) {
    // The wire form serves only to validate and check the caller's subject; the text form is what
    // gets sent.
    unsigned char wire[256];
    if (_ryx_subjFromString(wire, sizeof wire, subject) < 0) return RYXMSG_INVALID_NAME;
    if (checkSystem && isSystemAdvisorySubject(wire)) return RYXMSG_INVALID_NAME;
  } else {
    // At most 489 characters pass, which fit the 512-byte text with prefix, dots and NUL.
    if (std::strlen(advClass) + std::strlen(source) + std::strlen(name) + 11 > 500)
      return RYX_INVALID_ARG;
    std::snprintf(text, sizeof text, "%s.%s.%s.%s", "_RYX", advClass, source, name);
    subject = text;
  }
  return ryx_Send(session, subject, RYXMSG_TYPE_MSG, 0, message);
}

}  // namespace

extern "C" {

int ryxadv_Send(ryx_Session session, const char *subject, const void *message) {
  return sendAdvisory(session, subject, message, true);
}

int ryxadv_SendPrivate(ryx_Session session, const char *subject, const void *message) {
  return sendAdvisory(session, subject, message, false);
}

}  // extern "C"
