// Byte layouts of the handshake records and of the frame header, kept apart
// from the sockets so that they can be checked byte for byte.
#ifndef TROX_LANX_LANXWIRE_INT_H
#define TROX_LANX_LANXWIRE_INT_H

#include <stdint.h>

#include "Lanx/Impl/lanxError.h"

// Servers read the request's header-length byte as a signed byte.
#define LANX_REQUEST_MAX 127
#define LANX_ACK_V19_LENGTH 18
#define LANX_ACK_LENGTH 19
#define LANX_REFUSAL_LENGTH 28
#define LANX_REFUSAL_TEXT "Connection refused."

inline uint16_t lanxGet16(const char *p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
inline uint32_t lanxGet32(const char *p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) | static_cast<uint8_t>(p[3]);
}
inline void lanxPut16(char *p, uint32_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
inline void lanxPut32(char *p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

typedef struct LanxRequest {
  uint32_t version;   // connection version 19, 20 or 21
  int32_t length;     // bytes the request took, a trailing CR LF included
  uint8_t offerSize;  // c: 0 or the size of the offer bitmap
  uint8_t offer;      // first byte of the bitmap
  uint8_t pingTimeout;
  uint8_t sessionFlags;
  uint8_t protocolType;  // version 21 only
  uint8_t majorVersion;
  uint8_t minorVersion;
  const char *host;
  uint8_t hostLength;
  const char *address;
  uint8_t addressLength;
} LanxRequest;

// Builds a connection request into out (at least LANX_REQUEST_MAX bytes). A
// host name that would take the request past LANX_REQUEST_MAX bytes is cut to
// fit. Returns the request's length.
int32_t lanxBuildRequest(char *out, uint32_t version, int wantCompression, uint8_t offerBitmap,
                         uint8_t pingTimeout, uint8_t sessionFlags, uint8_t protocolType,
                         uint8_t majorVersion, uint8_t minorVersion, const char *host,
                         const char *address);

// Reads a connection request from the n bytes at data. full: no more bytes
// can arrive into the buffer. Returns 0 while the request is not complete, 1
// for a request, 2 when the data is no request of a known version, -1 on a
// request that is wrong (error filled, code 1).
int lanxParseRequest(const char *data, int32_t n, int full, LanxRequest *request, LanxError *error,
                     void *owner);

// The 18-byte (session version 5) or 19-byte acknowledgement.
int32_t lanxBuildAck(char *out, uint32_t sessionVersion, uint32_t maxMsgSize, uint8_t sessionFlags,
                     uint8_t pingTimeout, uint8_t majorVersion, uint8_t minorVersion,
                     uint16_t compressionType, int8_t compressionLevel);
int32_t lanxBuildRefusal(char *out);

typedef struct LanxAck {
  uint32_t sessionVersion;
  uint16_t maxMsgSize;
  uint8_t flags;  // byte 2
  uint8_t sessionFlags;
  uint8_t pingTimeout;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint16_t compressionType;
  int8_t compressionLevel;
} LanxAck;

// Length the acknowledgement (or refusal) announces in its first two bytes.
inline int32_t lanxAckLength(const char *data) { return lanxGet16(data); }
// Reads a complete acknowledgement or refusal of n bytes. Returns 1 for an
// acknowledgement, 2 for a refusal (code 0, the peer's text), -1 when it is
// wrong (error filled).
int lanxParseAck(const char *data, int32_t n, int32_t sysError, LanxAck *ack, LanxError *error,
                 void *owner);

// Frame header: 3 bytes, 5 for a further fragment, 9 for a first fragment.
// Writes the header at out; frameLength counts the header.
void lanxPutFrameHeader(char *out, int32_t headerSize, int32_t frameLength, uint8_t flags,
                        uint32_t fragmentTotal, uint8_t fragmentId);

#endif
