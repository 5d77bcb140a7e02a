/*
 * Finds, checks, decodes and writes the HTTP texts and small binary messages of the tunnels, in
 * byte buffers that the caller owns. Nothing is kept between calls, so a caller told that its
 * input is incomplete keeps its bytes, reads more and calls again. The line terminator test is the
 * base: the header-end search walks the lines with it, and the parsers of requests and proxy
 * answers build on that search. The writers add no terminating zero and return the bytes written;
 * apart from the POST header builder they take no output size, so the caller must provide the
 * room.
 */
#include "Lanx/Impl/lanxhttp.h"

#include <stdio.h>
#include <string.h>

namespace {

bool isLineEndByte(char c) { return c == '\r' || c == '\n'; }

// Returns -1 for a byte that is no hexadecimal digit, the same value the URL decoder uses for a
// digit missing at the end of its text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The casts come before the shifts because a byte is promoted to signed int, where 0x80 or more
// shifted by 24 would not fit. Bytes 01 02 03 04 give 0x01020304 whatever the machine's byte
// order.
uint32_t getBig32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void putBig32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

const char kPostAccept[] =
    "Pragma: no-cache\r\n"
    "Accept: image/gif, image/x-xbitmao, image/jpeg, image/pjpeg, image/png, */*\r\n"
    "Accept-Encoding: gzip\r\n"
    "Accept-Language: en\r\n"
    "Accept-Charset: iso-8859-1,*,utf-8\r\n";
const char kPostEnd[] = "Proxy-Connecion: Keep-Alive\r\n\r\n";
const char kStatusOk[] = "HTTP/1.0 200 OK\r\n";
const char kKnownRest[] = "Content-Length: 8\r\n\r\n";
const char kNewRest[] = "Content-Type: application/octet-stream\r\n\r\n";

// Copies the identifiers as they lie in memory, without a byte swap, to match the memcpy in
// lanxHttpParseTunnelBlock. putBig32 here would reverse them on a little-endian machine.
int32_t putIds(char *out, uint32_t id1, uint32_t id2) {
  memcpy(out, &id1, 4);
  memcpy(out + 4, &id2, 4);
  return 8;
}

// rest must end with the empty line, since the identifiers follow it directly as the body. The
// Content-Length of 8 in kKnownRest counts just those identifiers.
int32_t putAnswer(char *out, const char *rest, size_t restLength, uint32_t id1, uint32_t id2) {
  memcpy(out, kStatusOk, sizeof kStatusOk - 1);
  memcpy(out + sizeof kStatusOk - 1, rest, restLength);
  int32_t n = static_cast<int32_t>(sizeof kStatusOk - 1 + restLength);
  return n + putIds(out + n, id1, id2);
}

}  // namespace

extern "C" {

int32_t lanxHttpLineEndLength(const char *buffer, int32_t position, int32_t length) {
  if (position < 0 || position >= length) return 0;
  if (buffer[position] == '\r') return position + 1 < length && buffer[position + 1] == '\n' ? 2 : 1;
  return buffer[position] == '\n' ? 1 : 0;
}

// Looks for the first line without bytes. For "A\r\n\r\n" with start 3 the scan steps back to 0,
// counts 'A', passes the first CR LF to 3, finds the empty line there and returns 5. A buffer that
// begins with a terminator counts as an empty line at once.
int32_t lanxHttpFindHeaderEnd(const char *buffer, int32_t length, int32_t start) {
  if (length <= 0) return 0;
  int32_t pos = start > length ? length : (start < 0 ? 0 : start);
  // Step back over the terminators before start and onto the last byte of
  // the line they end, so that an empty line split across reads is seen.
  while (pos > 0 && isLineEndByte(buffer[pos - 1])) --pos;
  // Starting on a byte of the previous line makes lineBytes nonzero before that line's terminator
  // is met; starting on the terminator itself would report it as the empty line.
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

// The scanner takes a CR in the last position as a whole terminator, so "A\r\n\r" gives 4, the
// buffer's length. That becomes 0 here, and once the LF has arrived the result is 5.
int32_t lanxHttpFindRequestEnd(const char *buffer, int32_t length, int32_t start) {
  const int32_t end = lanxHttpFindHeaderEnd(buffer, length, start);
  // "...\r\n\r" so far: the CR is the first half of the empty line's CR LF.
  if (end == length && length >= 3 && buffer[length - 1] == '\r' && buffer[length - 2] == '\n' &&
      buffer[length - 3] == '\r')
    return 0;
  return end;
}

int32_t lanxHttpCheckOkResponse(const char *response, int32_t length) {
  static const char *const kAccepted[] = {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 Connection established\r\n"};
  for (const char *line : kAccepted) {
    int32_t n = static_cast<int32_t>(strlen(line));
    // The search can start at n because it steps back into the status line: for "HTTP/1.0 200
    // OK\r\n\r\n" n is 17, the scan begins at the 'K' in position 14 and returns 19.
    if (length >= n && memcmp(response, line, static_cast<size_t>(n)) == 0)
      return lanxHttpFindHeaderEnd(response, length, n);
  }
  return 0;
}

// The method is tested as soon as three bytes are there, so other input is turned away without
// waiting for a header end. request is written only once the header is complete; headerEnd then
// holds for the NO_SLASH and NO_SPACE results too, with an empty path.
int32_t lanxHttpParseRequest(const char *buffer, int32_t length, int32_t scanStart, LanxHttpRequest *request) {
  if (length < 3) return LANX_HTTP_REQ_INCOMPLETE;
  const bool get = memcmp(buffer, "GET", 3) == 0;
  if (!get && memcmp(buffer, "POS", 3) != 0) return LANX_HTTP_REQ_NOT_HTTP;
  const int32_t end = lanxHttpFindRequestEnd(buffer, length, scanStart);
  if (end == 0) return LANX_HTTP_REQ_INCOMPLETE;
  request->headerEnd = end;
  request->pathStart = end;
  request->pathLength = 0;
  if (!get) return LANX_HTTP_REQ_POST;
  // Both searches stop at the header's end, so body bytes are never taken for the path. In "GET
  // /abc HTTP/1.0" the slash is at 4, pathStart is 5, the space is at 8 and pathLength is 3.
  const void *slash = memchr(buffer, '/', static_cast<size_t>(end));
  if (!slash) return LANX_HTTP_REQ_NO_SLASH;
  const int32_t from = static_cast<int32_t>(static_cast<const char *>(slash) - buffer) + 1;
  const void *space = memchr(buffer + from, ' ', static_cast<size_t>(end - from));
  if (!space) return LANX_HTTP_REQ_NO_SPACE;
  request->pathStart = from;
  request->pathLength = static_cast<int32_t>(static_cast<const char *>(space) - (buffer + from));
  return LANX_HTTP_REQ_GET;
}

// "a%2Fb+" gives the four bytes "a/b ". The write position never passes the read position. On -1
// the bytes decoded before the bad '%' are already in output.
int32_t lanxHttpUrlDecode(const char *text, int32_t length, char *output) {
  int32_t n = 0;
  for (int32_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '+') {
      output[n++] = ' ';
    } else if (c == '%') {
      int hi = i + 1 < length ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < length ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return -1;
      output[n++] = static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      output[n++] = c;
    }
  }
  return n;
}

int32_t lanxHttpBuildPostHeader(char *buffer, int32_t bufferSize, uint32_t payloadLength, const char *objectName,
                                uint32_t id1, uint32_t id2) {
  // Masked first so that the length line and the two-byte field in the block agree: 0x10005 counts
  // as 5 and gives "Content-Length: 15" with the 10 block bytes. The payload itself is not written
  // here, although the length line counts it.
  const uint32_t payload = payloadLength & 0xFFFF;
  if (!buffer || bufferSize <= 0) return 0;
  const size_t nameLength = objectName ? strlen(objectName) : 1;
  if (objectName && static_cast<uint64_t>(bufferSize) < nameLength + payload + 150) return 0;
  char contentLength[32];
  int cl = snprintf(contentLength, sizeof contentLength, "Content-Length: %u\r\n", payload + LANX_HTTP_TUNNEL_BLOCK);
  // "POST " name " HTTP/1.0\r\n", the fixed lines, the length line, the end
  // line and the tunnel block.
  const uint64_t need = 5 + static_cast<uint64_t>(nameLength) + 11 + (sizeof kPostAccept - 1) +
                        static_cast<uint64_t>(cl) + (sizeof kPostEnd - 1) + LANX_HTTP_TUNNEL_BLOCK;
  if (static_cast<uint64_t>(bufferSize) < need) return 0;
  char *p = buffer;
  memcpy(p, "POST ", 5);
  p += 5;
  memcpy(p, objectName ? objectName : "/", nameLength);
  p += nameLength;
  memcpy(p, " HTTP/1.0\r\n", 11);
  p += 11;
  memcpy(p, kPostAccept, sizeof kPostAccept - 1);
  p += sizeof kPostAccept - 1;
  memcpy(p, contentLength, static_cast<size_t>(cl));
  p += cl;
  memcpy(p, kPostEnd, sizeof kPostEnd - 1);
  p += sizeof kPostEnd - 1;
  // The identifiers keep their memory order, but the payload length goes out high byte first,
  // 0x1234 as 12 34, which is how lanxHttpParseTunnelBlock reads it.
  p += putIds(p, id1, id2);
  *p++ = static_cast<char>(payload >> 8);
  *p++ = static_cast<char>(payload);
  return static_cast<int32_t>(p - buffer);
}

int32_t lanxHttpParseTunnelBlock(const uint8_t *data, int32_t length, LanxHttpTunnelBlock *block) {
  if (length < LANX_HTTP_TUNNEL_BLOCK) return 0;
  memcpy(&block->id1, data, 4);
  memcpy(&block->id2, data + 4, 4);
  block->payloadLength = static_cast<uint16_t>(data[8] << 8 | data[9]);
  return LANX_HTTP_TUNNEL_BLOCK;
}

int32_t lanxHttpPutKnownAnswer(char *out, uint32_t id1, uint32_t id2) {
  return putAnswer(out, kKnownRest, sizeof kKnownRest - 1, id1, id2);
}

int32_t lanxHttpPutNewAnswer(char *out, uint32_t id1, uint32_t id2) {
  return putAnswer(out, kNewRest, sizeof kNewRest - 1, id1, id2);
}

// The length field is checked as soon as its two bytes are there, so a wrong one is refused
// without waiting for 13 bytes. msg is untouched unless 13 is returned, and the opcode is passed
// on unchecked.
int32_t lanxHttpParseTunnelMsg(const uint8_t *data, int32_t length, LanxTunnelMsg *msg) {
  if (length < 2) return 0;
  if ((data[0] << 8 | data[1]) != LANX_TUNNEL_MSG_LENGTH) return -1;
  if (length < LANX_TUNNEL_MSG_LENGTH) return 0;
  msg->opcode = data[2];
  msg->connectionId = getBig32(data + 3);
  msg->clientId16 = static_cast<uint16_t>(data[7] << 8 | data[8]);
  msg->clientId32 = getBig32(data + 9);
  return LANX_TUNNEL_MSG_LENGTH;
}

int32_t lanxHttpPutTunnelMsg(uint8_t *out, const LanxTunnelMsg *msg) {
  out[0] = 0;
  out[1] = LANX_TUNNEL_MSG_LENGTH;
  out[2] = msg->opcode;
  putBig32(out + 3, msg->connectionId);
  out[7] = static_cast<uint8_t>(msg->clientId16 >> 8);
  out[8] = static_cast<uint8_t>(msg->clientId16);
  putBig32(out + 9, msg->clientId32);
  return LANX_TUNNEL_MSG_LENGTH;
}

const char lanxHttpChunkedHeader[] =
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n";

// The 7 in the message counts its own two length bytes, and the chunk size in front gives the same
// 7. Chunked, the sum is 3 + 7 + 2 = 12 bytes.
int32_t lanxHttpPutConnMsg(uint8_t *out, uint32_t connectionId, int chunked) {
  uint8_t *p = out;
  if (chunked) {
    memcpy(p, "7\r\n", 3);
    p += 3;
  }
  p[0] = 0;
  p[1] = 7;
  p[2] = 0;
  putBig32(p + 3, connectionId);
  p += 7;
  if (chunked) {
    memcpy(p, "\r\n", 2);
    p += 2;
  }
  return static_cast<int32_t>(p - out);
}

// A ';' starts a chunk extension, so a chunked decoder still reads the plain size. Padded, 0x1a
// becomes "1a;;" and CR LF; a size above 0xFFFF has more than four digits and gets no padding, so
// its line is longer than 6 bytes.
int32_t lanxHttpPutChunkSize(char *out, uint32_t size, int pad) {
  char text[16];
  int n = snprintf(text, sizeof text, "%x", size);
  while (pad && n < 4) text[n++] = ';';
  memcpy(out, text, static_cast<size_t>(n));
  memcpy(out + n, "\r\n", 2);
  return n + 2;
}

// The hexadecimal escape ends at the backslash after it; a hexadecimal digit placed there would
// become part of it.
int32_t lanxHttpPutReplaceAck(uint8_t *out) {
  memcpy(out, "1\r\n\x01\r\n", LANX_HTTP_REPLACE_ACK_LENGTH);
  return LANX_HTTP_REPLACE_ACK_LENGTH;
}

int32_t lanxHttpPutLastChunk(char *out) {
  char text[16];
  int n = snprintf(text, sizeof text, "%x\r\n\r\n", 0u);
  memcpy(out, text, static_cast<size_t>(n));
  return n;
}

}  // extern "C"

// Ties the lengths published in the header to the texts above, so editing one without the other
// stops the build. For the known answer 17 + 21 + 8 = 46, for the new one 17 + 42 + 8 = 67.
static_assert(sizeof lanxHttpChunkedHeader - 1 == LANX_HTTP_CHUNKED_HEADER_LENGTH, "chunked header length");
static_assert(sizeof kStatusOk - 1 + sizeof kKnownRest - 1 + 8 == LANX_HTTP_KNOWN_ANSWER, "known answer length");
static_assert(sizeof kStatusOk - 1 + sizeof kNewRest - 1 + 8 == LANX_HTTP_NEW_ANSWER, "new answer length");
