// Binary subjects read from arbitrary bytes with an arbitrary claimed size;
// what is accepted is written back out, matched and printed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/session/MoxSubject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte trims the size the reader is told about.
  int trim = data[0] % 8;
  std::vector<unsigned char> bytes(data + 1, data + size);
  // Fewer bytes than the trim would give a negative size: 3 bytes with a trim of 5 gives -2, which
  // becomes 0.
  int available = static_cast<int>(bytes.size()) - trim;
  if (available < 0) available = 0;
  MoxSubject subject;
  // Goes in as the size on offer and comes back as the bytes consumed. A refused subject must
  // leave it unchanged and hold no parts.
  int used = available;
  bool ok = subject.CopyFromMessage(bytes.empty() ? nullptr : bytes.data(), &used);
  if (!ok) {
    if (subject.numParts != 0 || used != available) __builtin_trap();
    return 0;
  }
  if (used < 1 || used > available || subject.numParts > MOX_SUBJECT_MAX_PARTS) __builtin_trap();

  char text[256];
  // Filled with a non-zero byte, so that a terminator found afterwards can only have been written
  // by CopyToString.
  std::memset(text, 0x7f, sizeof text);
  subject.CopyToString(text, sizeof text);
  if (std::memchr(text, 0, sizeof text) == nullptr) __builtin_trap();
  // Room for four characters and the terminator, so longer subjects must be cut and still end in a
  // NUL.
  char small[5];
  subject.CopyToString(small, sizeof small);
  if (std::memchr(small, 0, sizeof small) == nullptr) __builtin_trap();

  // CopyToMessage is given no size, so GetMessageSize alone decides whether the write fits.
  std::vector<unsigned char> wire(static_cast<size_t>(subject.GetMessageSize()));
  subject.CopyToMessage(wire.data());
  MoxSubject copy;
  int wireSize = static_cast<int>(wire.size());
  if (!copy.CopyFromMessage(wire.data(), &wireSize) || !copy.ExactMatch(subject)) __builtin_trap();

  MoxSubject parsed(text);
  subject.Match(parsed);
  subject.ExactMatch(parsed);
  subject.ContainsWildCards();
  for (int i = 0; i < subject.numParts; ++i)
    if (!subject.GetPart(i)) __builtin_trap();
  MoxSubject::IsWildcardSubject(text);
  MoxSubject::WildcardMatch2(text, "A..C");
  MoxSubject::WildcardMatch2("A.B.", text);
  MoxSubject::WildcardMatch(text, ".B.");
  MoxSubject::WildcardMatch(text, text);
  return 0;
}
