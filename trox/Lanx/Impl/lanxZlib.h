// Compression type 1 of the session layer: one zlib deflate stream per
// sending direction and one inflate stream per receiving direction, each kept
// for the whole session and flushed after every buffer, so every message is
// decodable on arrival while the dictionary carries over.
#ifndef TROX_LANX_IMPL_LANXZLIB_H
#define TROX_LANX_IMPL_LANXZLIB_H

#include <stdint.h>

#include "Lanx/Impl/lanxError.h"
#include "Lanx/Impl/lanxTransport_int.h"

#ifdef __cplusplus
extern "C" {
#endif

// A context, or none (with a text when zlib refused to start).
void *lanxZlibNewCompressor(int32_t level, LanxError *err);
void *lanxZlibNewDecompressor(LanxError *err);
// End the stream and free the context; nothing for none.
void lanxZlibFreeCompressor(void *ctx);
void lanxZlibFreeDecompressor(void *ctx);
// 1, or -1 with a text and buf unchanged.
int32_t zlibcompress(void *ctx, LanxCompressBuffer *buf, LanxError *err);
int32_t zlibdecompress(void *ctx, LanxCompressBuffer *buf, LanxError *err);

#ifdef __cplusplus
}
#endif

#endif
