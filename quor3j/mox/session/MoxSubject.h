// Dotted subjects of the messaging API (A.B.C). Empty parts (a leading dot,
// two dots in a row, a trailing dot) are the wildcards: each stands for any
// one part. A MoxSubject holds one subject split into its parts, with a
// compact binary form for messages:
//   count (1 byte) | one length byte per part | each part followed by a NUL
// padded with zero bytes to a multiple of 4.
#ifndef QUOR3J_MOX_SESSION_MOXSUBJECT_H
#define QUOR3J_MOX_SESSION_MOXSUBJECT_H

#include <cstdint>

enum {
  MOX_SUBJECT_MAX_PARTS = 30,   // text after the 30th dot is dropped
  MOX_SUBJECT_MAX_CHARS = 239,  // longer subjects are refused (no parts)
};

class MoxSubject {
 public:
  uint8_t numParts;  // 0 for a subject without text or refused input
  uint8_t capacity;  // size of buffer, a multiple of 16
  uint8_t partLength[MOX_SUBJECT_MAX_PARTS];
  char* buffer;  // owned: the parts back to back, each followed by a NUL

  MoxSubject();
  explicit MoxSubject(const char* text);
  ~MoxSubject();
  MoxSubject(const MoxSubject&) = delete;
  MoxSubject& operator=(const MoxSubject&) = delete;

  // Splits text at every dot into at most 30 parts (the 30th part ends at
  // the 30th dot). A kept text of more than 239 characters gives a subject
  // with no parts; so does a null text. The empty text has one empty part.
  void CopyFromString(const char* text);
  // The text of part i; null when i is out of range.
  const char* GetPart(int i) const;
  // Writes the parts joined by dots into out, whole parts only, always
  // NUL-terminated inside size bytes (nothing is written when size < 1).
  void CopyToString(char* out, int size) const;

  // Binary form: writes GetMessageSize() bytes.
  void CopyToMessage(unsigned char* out) const;
  // Reads the binary form from in, of which *size bytes are available; on
  // success *size receives the bytes used (the padding counts when present).
  // A count above 30, a part running past the end or lacking its NUL, or
  // more than 239 characters is refused: false, the subject is left empty.
  bool CopyFromMessage(const unsigned char* in, int* size);
  // 1 + n + sum(length + 1), rounded up to a multiple of 4 (4 for no parts).
  int GetMessageSize() const;

  // True when any part is empty.
  bool ContainsWildCards() const;
  // Both false when the part counts differ. Match: every pair of parts is
  // equal or has an empty member; ExactMatch: every pair is equal.
  bool Match(const MoxSubject& other) const;
  bool ExactMatch(const MoxSubject& other) const;

  // True when text begins with a dot, holds two dots in a row or ends with a
  // dot. text must not be null.
  static bool IsWildcardSubject(const char* text);
  // 0 when the texts have the same number of parts and every pair of parts
  // is equal or has an empty member, 1 otherwise. The empty text matches only
  // the empty text; a null text matches nothing.
  static int WildcardMatch2(const char* subject, const char* pattern);
  // The one-sided form: only the pattern's empty parts are wildcards.
  static int WildcardMatch(const char* subject, const char* pattern);

 private:
  void Clear();
  bool Reserve(int bytes);
};

#endif
