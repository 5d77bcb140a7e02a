// The packed permission list, record subjects and bounded record texts.
#include "ea/ea_perm.h"

#include <cstring>

namespace {

uint32_t Get16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Reads a length at `at` and the text after it, all inside `limit`; answers
// the text's offset, its length in `*length` and the offset after it in
// `*next`, or false when any of it runs past the limit.
bool Field(const uint8_t* list, uint32_t limit, uint32_t at, uint32_t* length, uint32_t* text,
           uint32_t* next) {
  if (at > limit || limit - at < 2) return false;
  const uint32_t n = Get16(list + at);
  if (limit - (at + 2) < n) return false;
  *length = n;
  *text = at + 2;
  *next = at + 2 + n;
  return true;
}

// Copies a text into an area of `area` bytes (NUL included); false when it
// does not fit.
bool ToArea(char* out, size_t area, const uint8_t* text, uint32_t length) {
  if (length >= area) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

}  // namespace

extern "C" Ea_StateChangeCode _Ea_PermList_Decode(const uint8_t* list, uint32_t field_len,
                                                  uint32_t perm_len, _Ea_PermWork_struct* work,
                                                  _Ea_PermEntry_Callback callback, void* closure,
                                                  _Ea_PermDecode_struct* counts) {
  _Ea_PermDecode_struct local{};
  _Ea_PermDecode_struct* c = counts != nullptr ? counts : &local;
  c->entries = 0;
  c->skipped = 0;
  if (perm_len > field_len || perm_len > EA_PERM_LIST_CAPACITY) return EA_STATECHANGE_DAMAGED;
  // A list whose bytes run past the stated length disagrees with itself.
  if (perm_len == 0) return field_len == 0 ? EA_STATECHANGE_UPDATE : EA_STATECHANGE_DAMAGED;
  if (list == nullptr || work == nullptr) return EA_STATECHANGE_DAMAGED;
  uint32_t at = 0;
  while (at < perm_len) {
    // operation, padding, then the four length-prefixed texts on even offsets
    if (perm_len - at < 4) return EA_STATECHANGE_DAMAGED;
    const int operation = list[at];
    uint32_t len[4];
    uint32_t text[4];
    uint32_t next = at + 2;
    for (int i = 0; i < 4; ++i) {
      if (!Field(list, perm_len, i == 0 ? next : (next & ~1U), &len[i], &text[i], &next)) {
        return EA_STATECHANGE_DAMAGED;
      }
      next += 1;  // rounded down to even at the next field: one padding byte when odd
    }
    // The entry ends at the even offset after its CBE text; its padding lies
    // inside the list too.
    const uint32_t end = next & ~1U;
    if (end > perm_len) return EA_STATECHANGE_DAMAGED;
    at = end;
    if (!ToArea(work->method, sizeof work->method, list + text[0], len[0]) ||
        !ToArea(work->service, sizeof work->service, list + text[1], len[1]) ||
        !ToArea(work->scope, sizeof work->scope, list + text[2], len[2]) ||
        !ToArea(work->cbe, sizeof work->cbe, list + text[3], len[3])) {
      ++c->skipped;
      continue;
    }
    const Ea_Errorcode_enum rc = callback == nullptr
                                     ? EA_OK
                                     : callback(closure, operation, work->method, work->service,
                                                work->scope, work->cbe);
    if (rc == EA_ERR_NOMEM) return EA_STATECHANGE_DAMAGED;
    if (rc == EA_OK) {
      ++c->entries;
    } else {
      ++c->skipped;
    }
  }
  return perm_len == field_len ? EA_STATECHANGE_UPDATE : EA_STATECHANGE_DAMAGED;
}

extern "C" int _Ea_PermList_Pack(uint8_t* out, uint32_t capacity, uint32_t* length, int operation,
                                 const char* method, const char* service, const char* scope,
                                 const char* cbe) {
  if (out == nullptr || length == nullptr || (*length & 1U) != 0 || *length > capacity) return -1;
  const char* texts[4] = {method != nullptr ? method : "", service != nullptr ? service : "",
                          scope != nullptr ? scope : "", cbe != nullptr ? cbe : ""};
  size_t size = 2;
  for (const char* t : texts) {
    const size_t n = std::strlen(t);
    if (n > 0xFFFF) return -1;
    size = ((size + 1) & ~static_cast<size_t>(1)) + 2 + n;
  }
  size = (size + 1) & ~static_cast<size_t>(1);
  if (size > capacity - *length) return -1;
  uint8_t* p = out + *length;
  std::memset(p, 0, size);
  p[0] = static_cast<uint8_t>(operation);
  size_t at = 2;
  for (const char* t : texts) {
    const size_t n = std::strlen(t);
    at = (at + 1) & ~static_cast<size_t>(1);
    Put16(p + at, static_cast<uint32_t>(n));
    std::memcpy(p + at + 2, t, n);
    at += 2 + n;
  }
  *length += static_cast<uint32_t>(size);
  return 0;
}

extern "C" Ea_Errorcode_enum make_user_subj(char* buffer, int /*unused*/, const char* name) {
  static const char kPrefix[] = "USER.PERM.";
  static const char kSuffix[] = ".SYS";
  if (buffer == nullptr || name == nullptr) return EA_ERR_BAD_PARAM;
  const size_t n = std::strlen(name);
  if (n > EA_SUBJECT_AREA - 1 - (sizeof kPrefix - 1) - (sizeof kSuffix - 1)) {
    return EA_ERR_BAD_PARAM;
  }
  char* p = buffer;
  std::memcpy(p, kPrefix, sizeof kPrefix - 1);
  p += sizeof kPrefix - 1;
  std::memcpy(p, name, n);
  p += n;
  std::memcpy(p, kSuffix, sizeof kSuffix);
  return EA_OK;
}

extern "C" size_t _Ea_CopyCut(char* out, size_t max, const char* text, size_t length) {
  if (out == nullptr) return 0;
  size_t n = 0;
  if (text != nullptr) {
    const void* nul = std::memchr(text, '\0', length);
    n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
    if (n > max) n = max;
    std::memcpy(out, text, n);
  }
  out[n] = '\0';
  return n;
}

extern "C" int32_t _Ea_AdminCount(uint32_t count) {
  return count > EA_ADMIN_CAPACITY ? EA_ADMIN_CAPACITY : static_cast<int32_t>(count);
}

extern "C" int32_t _Ea_SplitAdmins(char* work, char** ids, int32_t max) {
  if (work == nullptr || ids == nullptr) return 0;
  int32_t n = 0;
  char* p = work;
  while (n < max && *p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    ids[n++] = p;
    while (*p != '\0' && *p != ' ') ++p;
    if (*p == ' ') *p++ = '\0';
  }
  return n;
}
