// Advisory messages: ryxmsg buffers with the string fields "ADV_CLASS",
// "ADV_SOURCE", "ADV_NAME" and the optional "ADV_DESC", addressed to
// _RYX.<class>.<source>.<name>.
#include "busclient/ryx_int.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>

namespace {

int appendString(void *buffer, uint32_t capacity, const char *name, const char *value) {
  return ryxmsg_Append(nullptr, buffer, capacity, name, RYXMSG_TYPE_STRING, 0, value);
}

// A field that is a non-empty string terminated within its bytes.
bool readString(const void *message, const char *name, const char **out) {
  _ryxmsg_convArea area;
  ryxmsg_Type type;
  uint32_t size;
  const void *data;
  if (_ryxmsgl_Get(area.u.bytes, sizeof area.u.bytes, message, name, &type, &size, &data) !=
      RYXMSG_OK)
    return false;
  const char *s = static_cast<const char *>(data);
  // The size is tested before the first byte is read, and memchr stays within the field: three
  // bytes "abc" without a NUL are refused, not read past.
  if (type != RYXMSG_TYPE_STRING || size == 0 || s[0] == '\0' || !std::memchr(s, '\0', size))
    return false;
  *out = s;
  return true;
}

}  // namespace

extern "C" {

int ryxadv_InitPrivate(ryx_Session session, void *buffer, uint32_t capacity, const char *advClass,
                       const char *source, const char *name, const char *description) {
  if (!advClass || !source || !name) return RYX_INVALID_ARG;
  // The class is one element of the subject; a dot in it would push the source out of third place.
  // Dots in source and name are let through.
  if (std::strchr(advClass, '.')) return RYXMSG_INVALID_NAME;
  int rc = ryxmsg_Init(session, buffer, capacity);
  // Each append runs only if the one before succeeded, so the first failure is what the caller
  // gets, and the buffer may then hold only some of the fields.
  if (rc == RYXMSG_OK) rc = appendString(buffer, capacity, "ADV_CLASS", advClass);
  if (rc == RYXMSG_OK) rc = appendString(buffer, capacity, "ADV_SOURCE", source);
  if (rc == RYXMSG_OK) rc = appendString(buffer, capacity, "ADV_NAME", name);
  if (rc == RYXMSG_OK && description) rc = appendString(buffer, capacity, "ADV_DESC", description);
  return rc;
}

int ryxadv_Init(ryx_Session session, void *buffer, uint32_t capacity, const char *advClass,
                const char *source, const char *name, const char *description) {
  if (!advClass || !source || !name) return RYX_INVALID_ARG;
  // This source is reserved: it can be set only through ryxadv_InitPrivate and
  // ryxadv_InitPrivateSubj, which do not make this check.
  if (std::strcmp(source, "SYSTEM") == 0) return RYX_INVALID_ARG;
  return ryxadv_InitPrivate(session, buffer, capacity, advClass, source, name, description);
}

int ryxadv_InitPrivateSubj(ryx_Session session, void *buffer, uint32_t capacity,
                           const char *advClass, const char *source, const char *name,
                           const char *description, unsigned char *subject,
                           int subjectCapacity) {
  if (!advClass || !source || !name || !subject) return RYX_INVALID_ARG;
  // Limits the three parts to 489 characters together. With "_RYX", three dots and the NUL the
  // text then takes at most 497 bytes, so snprintf below cannot cut it. Checked first, so an
  // oversized request leaves the buffer untouched.
  if (std::strlen(advClass) + std::strlen(source) + std::strlen(name) + 11 > 500)
    return RYX_INVALID_ARG;
  int rc = ryxadv_InitPrivate(session, buffer, capacity, advClass, source, name, description);
  if (rc != RYXMSG_OK) return rc;
  char text[512];
  std::snprintf(text, sizeof text, "%s.%s.%s.%s", "_RYX", advClass, source, name);
  // When this conversion fails the message has already been built, so the buffer is changed
  // although an error is returned.
  if (_ryx_subjFromString(subject, subjectCapacity, text) < 0) return RYX_INVALID_ARG;
  return RYXMSG_OK;
}

int ryxadv_Get(ryx_Session, const void *message, const char **advClass, const char **source,
               const char **name, const char **description) {
  if (!message || !advClass || !source || !name) return RYX_INVALID_ARG;
  // Cleared before the message is looked at, so later error returns also leave it null rather than
  // unset.
  if (description) *description = nullptr;
  ryxmsg_Type type;
  // A first pass for presence only: a missing field returns the lookup's own code, while one that
  // is there but is empty, unterminated or no string gives RYXMSG_INVALID_DATA below.
  for (const char *field : {"ADV_CLASS", "ADV_SOURCE", "ADV_NAME"}) {
    int rc = ryxmsg_GetField(nullptr, message, field, &type, nullptr, nullptr);
    if (rc != RYXMSG_OK) return rc;
  }
  if (!readString(message, "ADV_CLASS", advClass) || !readString(message, "ADV_SOURCE", source) ||
      !readString(message, "ADV_NAME", name))
    return RYXMSG_INVALID_DATA;
  if (description) {
    const char *d;
    // An unusable description is not an error; it is reported as null, just like an absent one.
    if (readString(message, "ADV_DESC", &d)) *description = d;
  }
  return RYXMSG_OK;
}

}  // extern "C"
