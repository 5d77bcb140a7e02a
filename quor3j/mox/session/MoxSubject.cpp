/*
 * Splits dotted text into parts kept back to back in one heap buffer, and joins, packs and
 * compares them. Code that walks the buffer steps from part to part by partLength + 1, so lengths
 * and buffer contents must change together. Both loaders clear the subject first and set numParts
 * last, which is why a refused load reads as a subject without parts. The static matchers work on
 * plain text and need no MoxSubject.
 */
#include "mox/session/MoxSubject.h"

#include <cstdlib>
#include <cstring>

namespace {

// End of the part that starts at text: its dot or its NUL.
const char* PartEnd(const char* text) {
  while (*text && *text != '.') ++text;
  return text;
}

// Walks both texts in step, one part a round, and returns 0 for a match, 1 for none. Subject "a.b"
// matches pattern "a."; swapped, "a." against "a.b" matches only with subjectWildcards.
int MatchParts(const char* subject, const char* pattern, bool subjectWildcards) {
  if (!subject || !pattern) return 1;
  // Settled before the loop, where an empty pattern would look like one empty part and match any
  // single-part subject.
  if (!*subject || !*pattern) return (*subject || *pattern) ? 1 : 0;
  for (;;) {
    const char* subjectEnd = PartEnd(subject);
    const char* patternEnd = PartEnd(pattern);
    size_t subjectLength = static_cast<size_t>(subjectEnd - subject);
    size_t patternLength = static_cast<size_t>(patternEnd - pattern);
    bool same = subjectLength == patternLength && std::memcmp(subject, pattern, subjectLength) == 0;
    if (!same && patternLength != 0 && !(subjectWildcards && subjectLength == 0)) return 1;
    if (!*subjectEnd || !*patternEnd) return (*subjectEnd || *patternEnd) ? 1 : 0;
    subject = subjectEnd + 1;
    pattern = patternEnd + 1;
  }
}

}  // namespace

MoxSubject::MoxSubject() : numParts(0), capacity(0), partLength(), buffer(nullptr) {}

MoxSubject::MoxSubject(const char* text) : MoxSubject() { CopyFromString(text); }

MoxSubject::~MoxSubject() { std::free(buffer); }

void MoxSubject::Clear() {
  numParts = 0;
  std::memset(partLength, 0, sizeof partLength);
}

// Makes buffer hold at least bytes (at most 240); false when it cannot.
bool MoxSubject::Reserve(int bytes) {
  if (capacity >= bytes) return true;
  // Rounds up to 16: 17 gives 32. The limit of 240 is the largest multiple of 16 that capacity, a
  // uint8_t, can hold.
  int size = (bytes + 15) / 16 * 16;
  // The old bytes are not carried over, since both callers refill the buffer. Freeing only after
  // malloc succeeds keeps buffer and capacity in agreement on failure.
  char* grown = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (!grown) return false;
  std::free(buffer);
  buffer = grown;
  capacity = static_cast<uint8_t>(size);
  return true;
}

void MoxSubject::CopyFromString(const char* text) {
  Clear();
  if (!text) return;
  // Walk to the 30th dot or the end, noting where each part ends.
  int ends[MOX_SUBJECT_MAX_PARTS];
  int dots = 0;
  int walked = 0;
  for (;; ++walked) {
    if (walked > MOX_SUBJECT_MAX_CHARS) return;  // too long: no parts
    char c = text[walked];
    if (c == '\0') break;
    if (c != '.') continue;
    // 30 parts need 29 dots, so the next dot ends both the last part and the walk.
    if (dots == MOX_SUBJECT_MAX_PARTS - 1) break;
    ends[dots++] = walked;
  }
  ends[dots] = walked;
  // Each dot gives its place to a NUL and one more ends the last part: "a..bc" has ends 1, 2, 5,
  // lengths 1, 0, 2 and takes 6 bytes.
  if (!Reserve(walked + 1)) return;
  int start = 0;
  char* out = buffer;
  for (int i = 0; i <= dots; ++i) {
    int length = ends[i] - start;
    partLength[i] = static_cast<uint8_t>(length);
    std::memcpy(out, text + start, static_cast<size_t>(length));
    out[length] = '\0';
    out += length + 1;
    start = ends[i] + 1;
  }
  numParts = static_cast<uint8_t>(dots + 1);
}

const char* MoxSubject::GetPart(int i) const {
  if (i < 0 || i >= numParts) return nullptr;
  const char* part = buffer;
  for (int j = 0; j < i; ++j) part += partLength[j] + 1;
  return part;
}

void MoxSubject::CopyToString(char* out, int size) const {
  if (!out || size < 1) return;
  int used = 0;
  const char* part = buffer;
  for (int i = 0; i < numParts; ++i) {
    int length = partLength[i];
    int needed = length + (i > 0 ? 1 : 0);
    // Counts the joining dot and the final NUL: "ab.cd" needs size 6, and with 5 only "ab" is
    // written.
    if (used + needed + 1 > size) break;
    if (i > 0) out[used++] = '.';
    std::memcpy(out + used, part, static_cast<size_t>(length));
    used += length;
    part += length + 1;
  }
  out[used] = '\0';
}

int MoxSubject::GetMessageSize() const {
  int size = 1 + numParts;
  for (int i = 0; i < numParts; ++i) size += partLength[i] + 1;
  return (size + 3) / 4 * 4;
}

void MoxSubject::CopyToMessage(unsigned char* out) const {
  int size = GetMessageSize();
  int at = 0;
  out[at++] = numParts;
  for (int i = 0; i < numParts; ++i) out[at++] = partLength[i];
  const char* part = buffer;
  for (int i = 0; i < numParts; ++i) {
    std::memcpy(out + at, part, partLength[i] + 1u);
    at += partLength[i] + 1;
    part += partLength[i] + 1;
  }
  while (at < size) out[at++] = 0;
}

bool MoxSubject::CopyFromMessage(const unsigned char* in, int* size) {
  Clear();
  if (!in || !size || *size < 1) return false;
  const int available = *size;
  const int count = in[0];
  if (count > MOX_SUBJECT_MAX_PARTS || 1 + count > available) return false;
  // Check every part before anything is copied.
  int at = 1 + count;
  int chars = count > 0 ? count - 1 : 0;  // the dots between parts
  for (int i = 0; i < count; ++i) {
    int length = in[1 + i];
    if (at + length >= available || in[at + length] != 0) return false;
    chars += length;
    at += length + 1;
  }
  // With parts present, stored is chars + 1, so this limit also keeps the Reserve call within 240
  // bytes.
  if (chars > MOX_SUBJECT_MAX_CHARS) return false;
  int stored = at - 1 - count;
  if (stored > 0 && !Reserve(stored)) return false;
  if (stored > 0) std::memcpy(buffer, in + 1 + count, static_cast<size_t>(stored));
  for (int i = 0; i < count; ++i) partLength[i] = in[1 + i];
  numParts = static_cast<uint8_t>(count);
  // A message may lack the padding: with at = 10, *size becomes 12 if 12 or more bytes are
  // available, but 10 if only 10 are.
  int padded = (at + 3) / 4 * 4;
  *size = padded < available ? padded : available;
  return true;
}

bool MoxSubject::ContainsWildCards() const {
  for (int i = 0; i < numParts; ++i)
    if (partLength[i] == 0) return true;
  return false;
}

bool MoxSubject::Match(const MoxSubject& other) const {
  if (numParts != other.numParts) return false;
  const char* mine = buffer;
  const char* theirs = other.buffer;
  for (int i = 0; i < numParts; ++i) {
    if (partLength[i] != 0 && other.partLength[i] != 0 && std::strcmp(mine, theirs) != 0) return false;
    mine += partLength[i] + 1;
    theirs += other.partLength[i] + 1;
  }
  return true;
}

bool MoxSubject::ExactMatch(const MoxSubject& other) const {
  if (numParts != other.numParts) return false;
  const char* mine = buffer;
  const char* theirs = other.buffer;
  for (int i = 0; i < numParts; ++i) {
    if (partLength[i] != other.partLength[i] || std::memcmp(mine, theirs, partLength[i]) != 0) return false;
    mine += partLength[i] + 1;
    theirs += other.partLength[i] + 1;
  }
  return true;
}

bool MoxSubject::IsWildcardSubject(const char* text) {
  // The empty text is turned away first, since the last-character test would read before its
  // start. ContainsWildCards differs here: a subject loaded from the empty text has one empty part
  // and gives true.
  if (!*text) return false;
  if (text[0] == '.' || text[std::strlen(text) - 1] == '.') return true;
  return std::strstr(text, "..") != nullptr;
}

int MoxSubject::WildcardMatch2(const char* subject, const char* pattern) {
  return MatchParts(subject, pattern, true);
}

int MoxSubject::WildcardMatch(const char* subject, const char* pattern) {
  return MatchParts(subject, pattern, false);
}
