#include "Lanx/Impl/lanxhttp.h"

#include <string.h>

namespace {

bool isLineEndByte(char c) { return c == '\r' || c == '\n'; }

}  // namespace

extern "C" {

int32_t lanxHttpLineEndLength(const char *buffer, int32_t position, int32_t length) {
  if (position < 0 || position >= length) return 0;
  if (buffer[position] == '\r') return position + 1 < length && buffer[position + 1] == '\n' ? 2 : 1;
  return buffer[position] == '\n' ? 1 : 0;
}

int32_t lanxHttpFindHeaderEnd(const char *buffer, int32_t length, int32_t start) {
  if (length <= 0) return 0;
  int32_t pos = start > length ? length : (start < 0 ? 0 : start);
  // Step back over the terminators before start and onto the last byte of
  // the line they end, so that an empty line split across reads is seen.
  while (pos > 0 && isLineEndByte(buffer[pos - 1])) --pos;
  if (pos > 0) --pos;
  int32_t lineBytes = 0;
  while (pos < length) {
    int32_t end = lanxHttpLineEndLength(buffer, pos, length);
    if (end == 0) {
      ++lineBytes;
      ++pos;
      continue;
    }
    if (lineBytes == 0) return pos + end;
    pos += end;
    lineBytes = 0;
  }
  return 0;
}

int32_t lanxHttpCheckOkResponse(const char *response, int32_t length) {
  static const char *const kAccepted[] = {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 Connection established\r\n"};
  for (const char *line : kAccepted) {
    int32_t n = static_cast<int32_t>(strlen(line));
    if (length >= n && memcmp(response, line, static_cast<size_t>(n)) == 0)
      return lanxHttpFindHeaderEnd(response, length, n);
  }
  return 0;
}

}  // extern "C"
