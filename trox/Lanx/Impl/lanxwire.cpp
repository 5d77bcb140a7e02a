/*
 * Turns the handshake between two peers into bytes and back, and writes the header in front of
 * each later frame. One side builds a connection request; the other parses it and answers with an
 * acknowledgement or a refusal, and one parser tells those two answers apart. The functions do no
 * I/O and keep no state between calls, so a caller that is told a request is incomplete can gather
 * more bytes and parse again from the start of the buffer. Multi-byte numbers go most significant
 * byte first, and the build functions return the number of bytes written.
 */
#include "Lanx/Impl/lanxwire_int.h"

#include <string.h>

#include "Lanx/Impl/lanxsrvr_int.h"

int32_t lanxBuildRequest(char *out, uint32_t version, int wantCompression, uint8_t offerBitmap,
                         uint8_t pingTimeout, uint8_t sessionFlags, uint8_t protocolType,
                         uint8_t majorVersion, uint8_t minorVersion, const char *host,
                         const char *address) {
  size_t c = wantCompression ? 1 : 0;
  size_t extra = version == 21 ? 1 : 0;
  size_t a = address ? strlen(address) : 0;
  size_t h = host ? strlen(host) : 0;
  // Sixteen bytes are present in every request: ten up to the offer size, then ping, flags, major,
  // minor and the two string lengths.
  size_t fixed = 16 + c + extra;
  // The address is cut first and the host gets what remains, so the unsigned subtraction on the
  // next line cannot wrap. With version 21, an offer and an 8-byte address, fixed is 18 and the
  // host keeps at most 127 - 18 - 8 = 101 bytes.
  if (fixed + a > LANX_REQUEST_MAX) a = LANX_REQUEST_MAX - fixed;
  if (fixed + a + h > LANX_REQUEST_MAX) h = LANX_REQUEST_MAX - fixed - a;
  int32_t total = static_cast<int32_t>(fixed + a + h);
  lanxPut16(out, static_cast<uint32_t>(total));
  out[2] = 0;
  lanxPut32(out + 3, version);
  out[7] = 0;
  // The total is stored a second time in one byte; the cap of 127 keeps it positive when read as
  // signed.
  out[8] = static_cast<char>(total);
  out[9] = static_cast<char>(c);
  char *p = out + 10;
  if (c) *p++ = static_cast<char>(offerBitmap);
  *p++ = static_cast<char>(pingTimeout);
  *p++ = static_cast<char>(sessionFlags);
  if (extra) *p++ = static_cast<char>(protocolType);
  *p++ = static_cast<char>(majorVersion);
  *p++ = static_cast<char>(minorVersion);
  *p++ = static_cast<char>(h);
  if (h) memcpy(p, host, h);
  p += h;
  *p++ = static_cast<char>(a);
  if (a) memcpy(p, address, a);
  return total;
}

// Checks run from cheap to strict: enough bytes for the version, a known version, the announced
// length, then each count. The fields of req are meaningful only when 1 is returned, since a late
// failure leaves it partly filled.
int lanxParseRequest(const char *data, int32_t n, int full, LanxRequest *req, LanxError *error,
                     void *owner) {
  if (n <= 0) return 0;
  // The version occupies bytes 3 to 6, so nothing can be decided with fewer than seven.
  if (n < 7) {
    if (!full) return 0;
    LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid mount request size <%d>", n);
    return -1;
  }
  uint32_t version = lanxGet32(data + 3);
  if (version < 19 || version > 21) return 2;
  // A request in pieces: wait for the length it announces, as long as that
  // is a length a request can have (its header-length byte is signed).
  int32_t announced = lanxGet16(data);
  if (!full && n < announced && announced <= LANX_REQUEST_MAX + 2) return 0;
  // From here on bytes 8 and 9 can be read; the exact minimum depends on the counts checked below.
  if (n < 14) {
    if (version == 19)
      LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid Lanx connection request size %d", n);
    else
      LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid Lanx connection request size (%d)", n);
    return -1;
  }
  // A byte of 0x80 or more becomes negative and matches no n, which refuses lengths above 127.
  int32_t headerSize = static_cast<int8_t>(data[8]);
  int32_t len = n;
  if (headerSize != n) {
    // A line end may follow the record without being counted in it: a header size of 40 with n =
    // 42 gives len 40, while req->length stays 42.
    if (n == headerSize + 2 && data[n - 2] == '\r' && data[n - 1] == '\n') {
      len = n - 2;
    } else {
      LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid 10 header size %d", headerSize);
      return -1;
    }
  }
  // Every count is checked against the request's length before it is used.
  const uint8_t *u = reinterpret_cast<const uint8_t *>(data);
  int32_t c = u[9];
  int32_t p = 10 + c;
  int32_t fixedTail = version == 21 ? 5 : 4;  // ping, flags, [type], major, minor
  // The extra 1 is the host's length byte. For version 21 with c = 1, p is 11 and len must be at
  // least 17.
  if (p + fixedTail + 1 > len) goto bad;
  {
    // The enclosing block keeps h and a out of scope at the label, because C++ forbids jumping
    // forward past their initializations.
    memset(req, 0, sizeof(*req));
    req->version = version;
    req->offerSize = static_cast<uint8_t>(c);
    req->offer = c ? u[10] : 0;
    req->pingTimeout = u[p++];
    req->sessionFlags = u[p++];
    if (version == 21) req->protocolType = u[p++];
    req->majorVersion = u[p++];
    req->minorVersion = u[p++];
    int32_t h = u[p++];
    if (p + h + 1 > len) goto bad;
    // Host and address point into data and have no terminating zero, so they last only as long as
    // that buffer and need their lengths.
    req->host = data + p;
    req->hostLength = static_cast<uint8_t>(h);
    p += h;
    int32_t a = u[p++];
    if (p + a > len) goto bad;
    req->address = data + p;
    req->addressLength = static_cast<uint8_t>(a);
    req->length = n;
    return 1;
  }
bad:
  LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid 10 header size %d", headerSize);
  return -1;
}

int32_t lanxBuildAck(char *out, uint32_t sessionVersion, uint32_t maxMsgSize, uint8_t sessionFlags,
                     uint8_t pingTimeout, uint8_t majorVersion, uint8_t minorVersion,
                     uint16_t compressionType, int8_t compressionLevel) {
  int32_t length = sessionVersion == 5 ? LANX_ACK_V19_LENGTH : LANX_ACK_LENGTH;
  lanxPut16(out, static_cast<uint32_t>(length));
  // Bit 0 here tells lanxParseAck that the next byte is an opcode: 1 accepts, 2 refuses.
  out[2] = 0x01;
  out[3] = 0x01;
  out[4] = 10;
  out[5] = 0;
  lanxPut32(out + 6, sessionVersion);
  lanxPut16(out + 10, maxMsgSize);
  out[12] = static_cast<char>(sessionFlags);
  out[13] = static_cast<char>(pingTimeout);
  out[14] = static_cast<char>(majorVersion);
  out[15] = static_cast<char>(minorVersion);
  lanxPut16(out + 16, compressionType);
  if (length == LANX_ACK_LENGTH) out[18] = static_cast<char>(compressionLevel);
  return length;
}

int32_t lanxBuildRefusal(char *out) {
  lanxPut16(out, LANX_REFUSAL_LENGTH);
  out[2] = 0x01;
  out[3] = 0x02;
  out[4] = 8;
  out[5] = 0;
  // The size includes the terminating zero: 20 bytes of text behind 8 of header make the 28
  // announced.
  lanxPut16(out + 6, sizeof(LANX_REFUSAL_TEXT));
  memcpy(out + 8, LANX_REFUSAL_TEXT, sizeof(LANX_REFUSAL_TEXT));
  return LANX_REFUSAL_LENGTH;
}

int lanxParseAck(const char *data, int32_t n, int32_t sysError, LanxAck *ack, LanxError *error,
                 void *owner) {
  if (n < 10) {
    LANX_ERR(error, owner, 1, sysError, "<%s:%d> Invalid IPC Mount Ack (%d)", sysError);
    return -1;
  }
  const uint8_t *u = reinterpret_cast<const uint8_t *>(data);
  int32_t opcode = (u[2] & 0x01) ? u[3] : 0;
  // Refusal is tested first, so an opcode with both bits set counts as a refusal. If its text does
  // not fit, the result is still 2, with an empty text.
  if (opcode & 0x02) {
    error->owner = owner;
    error->code = 0;
    error->sysError = 0;
    error->text[0] = 0;
    int32_t textLength = u[7];
    // The text must lie inside the refusal itself.
    if (n > 8 && textLength >= 1 && textLength <= 127 && 8 + textLength <= n) {
      memcpy(error->text, data + 8, static_cast<size_t>(textLength));
      error->text[textLength] = 0;
    }
    return 2;
  }
  if (!(opcode & 0x01)) {
    LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid IPC Mount Opcode (%d)", opcode);
    return -1;
  }
  memset(ack, 0, sizeof(*ack));
  ack->flags = u[2];
  ack->sessionVersion = lanxGet32(data + 6);
  ack->maxMsgSize = lanxGet16(data + 10);
  if (ack->sessionVersion < 5 || ack->sessionVersion > 7) {
    LANX_ERR(error, owner, 1, 0, "<%s:%d> Invalid IPC Version (%d)",
             static_cast<int>(ack->sessionVersion));
    return -1;
  }
  // Session version 5 has no compression level byte, so byte 18 is read only for the longer form
  // and the level is otherwise 0.
  int32_t need = ack->sessionVersion == 5 ? LANX_ACK_V19_LENGTH : LANX_ACK_LENGTH;
  // A largest message below 12 bytes leaves no room for a frame.
  if (n < need || ack->maxMsgSize < 12) {
    LANX_ERR(error, owner, 1, sysError, "<%s:%d> Invalid IPC Mount Ack (%d)", sysError);
    return -1;
  }
  // A server may announce up to 65535, but a frame's 16-bit length holds
  // no more than LANX_MAX_FRAME_MSG behind its header: what the client takes.
  if (ack->maxMsgSize > LANX_MAX_FRAME_MSG) ack->maxMsgSize = LANX_MAX_FRAME_MSG;
  ack->sessionFlags = u[12];
  ack->pingTimeout = u[13];
  ack->majorVersion = u[14];
  ack->minorVersion = u[15];
  ack->compressionType = lanxGet16(data + 16);
  ack->compressionLevel = need == LANX_ACK_LENGTH ? static_cast<int8_t>(u[18]) : 0;
  return 1;
}

void lanxPutFrameHeader(char *out, int32_t headerSize, int32_t frameLength, uint8_t flags,
                        uint32_t fragmentTotal, uint8_t fragmentId) {
  lanxPut16(out, static_cast<uint32_t>(frameLength));
  // Nine bytes are length, flags, extension type, a 4-byte total and the id; the 5-byte form drops
  // the total. Any other size gets the plain 3-byte header.
  if (headerSize == 9) {
    out[2] = static_cast<char>(flags | LANX_FRAME_EXT);
    out[3] = LANX_EXT_FIRST;
    lanxPut32(out + 4, fragmentTotal);
    out[8] = static_cast<char>(fragmentId);
  } else if (headerSize == 5) {
    out[2] = static_cast<char>(flags | LANX_FRAME_EXT);
    out[3] = LANX_EXT_FURTHER;
    out[4] = static_cast<char>(fragmentId);
  } else {
    out[2] = static_cast<char>(flags);
  }
}
