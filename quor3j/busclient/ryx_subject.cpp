// Subjects in wire form, the subscription tree and inbox subjects.
//
// Wire form: u16 total length (these 3 header bytes included), u8 token
// count, then per token: u8 record length (characters + 2, so the length
// byte and the NUL included), the characters, a NUL.
#include "busclient/ryx_int.h"
#include "busclient/ryx_session_int.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int wireLength(const unsigned char *s) { return (s[0] << 8) | s[1]; }

// Only the low 16 bits are stored, so the length must not exceed 0xFFFF; _ryx_subjAddToken checks
// that itself before it calls this.
void setWireLength(unsigned char *s, int length) {
  s[0] = static_cast<unsigned char>((length >> 8) & 0xFF);
  s[1] = static_cast<unsigned char>(length & 0xFF);
}

}  // namespace

extern "C" {

// Starts an empty subject for _ryx_subjAddToken to extend. Returns its length of 3, or -1 when the
// header does not fit.
int _ryx_subjCreate(unsigned char *subject, int capacity) {
  if (!subject || capacity < 3) return -1;
  setWireLength(subject, 3);
  subject[2] = 0;
  return 3;
}

int _ryx_subjLength(const unsigned char *subject) { return wireLength(subject); }

int _ryx_subjNumTokens(const unsigned char *subject) { return subject[2]; }

// Walks the records without reading past the stated length, which may not exceed the available
// bytes. An empty token (a record of 2) passes here, although _ryx_subjFromString refuses one.
int _ryx_subjValid(const unsigned char *subject, size_t available) {
  if (!subject || available < 3) return 0;
  size_t length = static_cast<size_t>(wireLength(subject));
  if (length < 3 || length > available) return 0;
  size_t pos = 3;
  for (int i = 0; i < subject[2]; ++i) {
    if (pos >= length) return 0;
    size_t record = subject[pos];
    // A record below 2 lacks room for its own length byte and NUL, and a 0 would keep pos from
    // moving on.
    if (record < 2 || pos + record > length) return 0;
    if (subject[pos + record - 1] != '\0') return 0;
    pos += record;
  }
  return 1;
}

// Cuts the text at each dot and writes the records directly into the buffer: "FOO.*" takes 3 + 5 +
// 3 = 11 bytes with a count of 2. Wildcards are stored like other tokens, wherever they stand.
int _ryx_subjFromString(unsigned char *subject, int capacity, const char *text) {
  if (!subject || !text || capacity < 0) return -1;
  int limit = capacity < RYX_SUBJ_MAX_LENGTH ? capacity : RYX_SUBJ_MAX_LENGTH;
  if (limit < 3) return -1;
  int pos = 3;
  int count = 0;
  const char *start = text;
  for (;;) {
    const char *dot = std::strchr(start, '.');
    size_t len = dot ? static_cast<size_t>(dot - start) : std::strlen(start);
    // Refuses "", "A..B" and "A.", each of which contains an empty token.
    if (len < 1 || len > RYX_SUBJ_MAX_TOKEN) return -1;
    int record = static_cast<int>(len) + 2;
    if (pos + record > limit) return -1;
    subject[pos] = static_cast<unsigned char>(record);
    std::memcpy(subject + pos + 1, start, len);
    subject[pos + 1 + len] = '\0';
    pos += record;
    count++;
    if (!dot) break;
    // Checked only when another token follows, so exactly RYX_SUBJ_MAX_TOKENS tokens are still
    // accepted.
    if (count > RYX_SUBJ_MAX_TOKENS - 1) return -1;
    start = dot + 1;
  }
  // The header comes last: after a failure it is unchanged, but record bytes behind it may already
  // be overwritten.
  subject[2] = static_cast<unsigned char>(count);
  setWireLength(subject, pos);
  return pos;
}

int _ryxsess_subjFromString(unsigned char *subject, int capacity, const char *text) {
  return _ryx_subjFromString(subject, capacity, text);
}

// Appends at the end that the header states, so the subject must already be well formed. A failure
// leaves it unchanged.
int _ryx_subjAddToken(unsigned char *subject, int capacity, const char *token) {
  if (!subject || !token) return -1;
  int length = wireLength(subject);
  size_t len = std::strlen(token);
  // 253 characters plus 2 make 255, the largest value the record's length byte can hold; the token
  // count is one byte too.
  if (len > 253 || subject[2] == 255) return -1;
  int newLength = length + static_cast<int>(len) + 2;
  if (newLength >= capacity || newLength > 0xFFFF) return -1;
  subject[length] = static_cast<unsigned char>(len + 2);
  std::memcpy(subject + length + 1, token, len + 1);
  subject[2]++;
  setWireLength(subject, newLength);
  return newLength;
}

// Counts tokens from 1 and hops from record to record. The result points into the subject, at
// characters that end in their own NUL.
const char *_ryx_subjFindToken(const unsigned char *subject, int n) {
  if (!subject || n < 1 || n > subject[2]) return nullptr;
  const unsigned char *p = subject + 3;
  for (int i = 1; i < n; ++i) p += p[0];
  return reinterpret_cast<const char *>(p + 1);
}

char *_ryx_subjToString(char *text, int capacity, const unsigned char *subject) {
  if (!text || !subject || capacity < 0) return nullptr;
  int length = wireLength(subject);
  // Room for the wire length is always enough, as the text is shorter: "A.BC" takes 10 bytes on
  // the wire and 5 as text with its NUL.
  if (capacity < length || !_ryx_subjValid(subject, static_cast<size_t>(length))) return nullptr;
  char *out = text;
  const unsigned char *p = subject + 3;
  for (int i = 0; i < subject[2]; ++i) {
    if (i) *out++ = '.';
    size_t chars = static_cast<size_t>(p[0] - 2);
    std::memcpy(out, p + 1, chars);
    out += chars;
    p += p[0];
  }
  *out = '\0';
  return text;
}

char *_ryxsess_subjToString(char *text, int capacity, const unsigned char *subject) {
  return _ryx_subjToString(text, capacity, subject);
}

int subjRemoveLastToken(unsigned char *subject) {
  int n = subject[2];
  if (n < 1) return wireLength(subject);
  // _ryx_subjFindToken points at the characters; one byte back is the record's start, which
  // becomes the new end. For "FOO.*" that is offset 8.
  const unsigned char *last = reinterpret_cast<const unsigned char *>(_ryx_subjFindToken(subject, n)) - 1;
  int newLength = static_cast<int>(last - subject);
  subject[2] = static_cast<unsigned char>(n - 1);
  setWireLength(subject, newLength);
  return newLength;
}

int _ryx_subjHasWildCards(const unsigned char *subject) {
  const unsigned char *p = subject + 3;
  for (int i = 0; i < subject[2]; ++i) {
    // A record of 3 holds a single character, so "*A" is not a wildcard.
    if (p[0] == 3 && (p[1] == '*' || p[1] == '>')) return 1;
    p += p[0];
  }
  return 0;
}

// Appends tokens first to last of source, both counted from 1 and included. An empty range gives
// 0, not the subject's length; after a -1, tokens already appended stay.
int _ryx_subjCopyTokens(unsigned char *subject, int capacity, const unsigned char *source,
                        int first, int last) {
  if (last < first) return 0;
  int length = wireLength(subject);
  for (int i = first; i <= last; ++i) {
    const char *token = _ryx_subjFindToken(source, i);
    if (!token) return -1;
    length = _ryx_subjAddToken(subject, capacity, token);
    if (length < 0) return -1;
  }
  return length;
}

}  // extern "C"
