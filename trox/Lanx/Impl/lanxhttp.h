// HTTP texts of the session layer: finding the end of a header, line
// terminators, the check of a proxy's answer to CONNECT, the URL decoder, the
// POST header and tunnel block of the HTTP/1.0 tunnel and its answers, and the
// tunnel messages and chunk texts of the chunked tunnel.
#ifndef TROX_LANX_LANXHTTP_H
#define TROX_LANX_LANXHTTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length of the line terminator at position: 2 for CR LF, 1 for a lone CR
// (a CR in the last position too) or LF, 0 otherwise.
int32_t lanxHttpLineEndLength(const char *buffer, int32_t position, int32_t length);
// Offset just past the empty line that ends the header, scanning from start
// (a blank line split across two reads is found), or 0 when not complete.
int32_t lanxHttpFindHeaderEnd(const char *buffer, int32_t length, int32_t start);
// The end of a client's request header as a server reads it: as
// lanxHttpFindHeaderEnd, except that a header whose lines end in CR LF and
// whose buffered bytes end in the CR of the empty line is not complete yet
// (its LF is still to come and must not be taken for the first body byte).
int32_t lanxHttpFindRequestEnd(const char *buffer, int32_t length, int32_t start);
// 0 unless the text starts with "HTTP/1.0 200 OK\r\n" or
// "HTTP/1.0 200 Connection established\r\n"; otherwise the end of the header.
int32_t lanxHttpCheckOkResponse(const char *response, int32_t length);

// Decodes length bytes of text into output (room for length bytes is always
// enough): '+' becomes a space, '%' and two hexadecimal digits the byte they
// spell. Returns the number of output bytes, or -1 when a '%' is not followed
// by two hexadecimal digits within the text.
int32_t lanxHttpUrlDecode(const char *text, int32_t length, char *output);

// A tunnelling client's request header at the start of the input, read by a
// server: a POST's tunnel block follows the header; a GET carries it
// URL-encoded in its path, between the first '/' of the header and the next
// space. scanStart is where the header-end scan may resume (see
// lanxHttpFindHeaderEnd).
typedef struct LanxHttpRequest {
  int32_t headerEnd;     // offset just past the empty line
  int32_t pathStart;     // GET: offset of the first byte after '/'
  int32_t pathLength;    // GET: bytes up to the space
} LanxHttpRequest;
#define LANX_HTTP_REQ_INCOMPLETE 0
#define LANX_HTTP_REQ_POST 1
#define LANX_HTTP_REQ_GET 2
#define LANX_HTTP_REQ_NOT_HTTP (-1)   // neither "GET" nor "POS" at the start
#define LANX_HTTP_REQ_NO_SLASH (-2)   // GET without '/' in its header
#define LANX_HTTP_REQ_NO_SPACE (-3)   // GET without ' ' after the '/'
int32_t lanxHttpParseRequest(const char *buffer, int32_t length, int32_t scanStart, LanxHttpRequest *request);

// The HTTP/1.0 tunnel's tunnel block: id1, id2 (their four bytes each in
// memory order, exactly as the server sent them) and the payload length.
#define LANX_HTTP_TUNNEL_BLOCK 10
// Writes the POST header lines and the tunnel block for a payload of
// payloadLength bytes (low 16 bits used) into buffer; objectName may be null
// ("/" is used). Returns the bytes written, or 0 when bufferSize cannot hold
// them all (nor, with an object name, name + payload + 150 bytes).
int32_t lanxHttpBuildPostHeader(char *buffer, int32_t bufferSize, uint32_t payloadLength, const char *objectName,
                                uint32_t id1, uint32_t id2);

typedef struct LanxHttpTunnelBlock {
  uint32_t id1;  // the four bytes as received, in memory order
  uint32_t id2;
  uint16_t payloadLength;
} LanxHttpTunnelBlock;
// Reads a tunnel block: 10 when complete, 0 when fewer bytes are there.
int32_t lanxHttpParseTunnelBlock(const uint8_t *data, int32_t length, LanxHttpTunnelBlock *block);

// The HTTP/1.0 tunnel's answers. A further connection of a known session:
// the status and length header and the two identifiers, 46 bytes.
#define LANX_HTTP_KNOWN_ANSWER 46
int32_t lanxHttpPutKnownAnswer(char *out, uint32_t id1, uint32_t id2);
// A new session: the status and content-type header and the session's two
// identifiers; the acknowledgement follows separately.
#define LANX_HTTP_NEW_ANSWER 67
int32_t lanxHttpPutNewAnswer(char *out, uint32_t id1, uint32_t id2);

// Chunked tunnel: the 13-byte tunnel message a client sends on each channel.
#define LANX_TUNNEL_MSG_LENGTH 13
#define LANX_TUNNEL_OPEN_STREAM 0x40
#define LANX_TUNNEL_OPEN_CONTROL 0x41
#define LANX_TUNNEL_REPLACE_STREAM 0x42
#define LANX_TUNNEL_REPLACE_CONTROL 0x43
// Bits of the opcode as the server reads them.
#define LANX_TUNNEL_BIT_INPUT 0x01
#define LANX_TUNNEL_BIT_REPLACE 0x02
#define LANX_TUNNEL_BIT_DIRECT_OUTPUT 0x04
#define LANX_TUNNEL_BIT_PENDING_INPUT 0x20
#define LANX_TUNNEL_BIT_OUTPUT 0x40
#define LANX_TUNNEL_BIT_COMPLETE 0x80

typedef struct LanxTunnelMsg {
  uint8_t opcode;
  uint32_t connectionId;
  uint16_t clientId16;  // low 16 bits of the client's process id
  uint32_t clientId32;  // the client's IPv4 address, octets reversed on the wire
} LanxTunnelMsg;
// 13 when a whole message is there, 0 when fewer bytes are, -1 when its
// length field is not 13.
int32_t lanxHttpParseTunnelMsg(const uint8_t *data, int32_t length, LanxTunnelMsg *msg);
// Writes the 13 bytes of a message; clientId32 goes out most significant
// byte first (give it as the reversed address, 0x0100007F for 127.0.0.1).
int32_t lanxHttpPutTunnelMsg(uint8_t *out, const LanxTunnelMsg *msg);

// The streaming channel's response header.
extern const char lanxHttpChunkedHeader[];
#define LANX_HTTP_CHUNKED_HEADER_LENGTH 87
// The 7-byte connection message {00 07 00, id}; chunked, inside "7\r\n" and
// CR LF (12 bytes). Returns the bytes written.
int32_t lanxHttpPutConnMsg(uint8_t *out, uint32_t connectionId, int chunked);
// A chunk size line: with pad, lower-case hex padded with ';' to 4 characters
// then CR LF (6 bytes for a frame of at most 0xFFFF); otherwise "%x\r\n".
int32_t lanxHttpPutChunkSize(char *out, uint32_t size, int pad);
// The chunk "1\r\n" 0x01 "\r\n" that acknowledges a replacement message.
#define LANX_HTTP_REPLACE_ACK_LENGTH 6
int32_t lanxHttpPutReplaceAck(uint8_t *out);
// The last chunk ending a stream, "0\r\n\r\n".
#define LANX_HTTP_LAST_CHUNK_LENGTH 5
int32_t lanxHttpPutLastChunk(char *out);

#ifdef __cplusplus
}
#endif

#endif
