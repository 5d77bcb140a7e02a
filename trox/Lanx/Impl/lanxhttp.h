// HTTP header helpers of the session layer: finding the end of a header,
// line terminators, and the check of a proxy's answer to CONNECT.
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
// 0 unless the text starts with "HTTP/1.0 200 OK\r\n" or
// "HTTP/1.0 200 Connection established\r\n"; otherwise the end of the header.
int32_t lanxHttpCheckOkResponse(const char *response, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
