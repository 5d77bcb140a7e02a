/*
 * Moves session buffers through zlib streams that outlive the single call. Each call loads the
 * caller's record into the stream, runs one deflate or inflate step and, on success, writes the
 * advanced pointers and remaining lengths back, so a caller can supply new output space and
 * continue with the unread input. A context must be freed by the function of its own direction.
 */
#include "Lanx/Impl/lanxZlib.h"

#include <zlib.h>

#include <cstring>

#include "Lanx/Impl/lanxUtil.h"

namespace {

z_stream *newStream() {
  z_stream *s = static_cast<z_stream *>(lanxAlloc(sizeof(z_stream)));
  if (s) std::memset(s, 0, sizeof *s);  // zlib's own allocator, no opaque value
  return s;
}

// Runs one step of the stream over buf with a synchronous flush. On success
// the record's fields advance and consumed and produced are set; on failure
// the record stays as it was. Returns zlib's code.
template <class Step>
int run(z_stream *s, LanxCompressBuffer *buf, Step step) {
  s->next_in = reinterpret_cast<Bytef *>(buf->inData);
  s->avail_in = buf->inLength;
  s->next_out = reinterpret_cast<Bytef *>(buf->outData);
  s->avail_out = buf->outLength;
  int rc = step(s, Z_SYNC_FLUSH);
  return rc;
}

// Turns zlib's remaining counts into progress: with inLength 1000 and avail_in 200, consumed is
// 800 and inLength becomes 200. The differences must be taken before the lengths are overwritten.
void takeResult(const z_stream *s, LanxCompressBuffer *buf) {
  buf->consumed = buf->inLength - s->avail_in;
  buf->produced = buf->outLength - s->avail_out;
  buf->inData = reinterpret_cast<char *>(s->next_in);
  buf->inLength = s->avail_in;
  buf->outData = reinterpret_cast<char *>(s->next_out);
  buf->outLength = s->avail_out;
}

}  // namespace

extern "C" {

void *lanxZlibNewCompressor(int32_t level, LanxError *err) {
  z_stream *s = newStream();
  if (!s) return nullptr;
  int rc = deflateInit(s, level);
  if (rc != Z_OK) {
    LANX_ERROR_TEXT(err, "deflateInit failed %d", rc);
    lanxFree(s);
    return nullptr;
  }
  return s;
}

void *lanxZlibNewDecompressor(LanxError *err) {
  z_stream *s = newStream();
  if (!s) return nullptr;
  int rc = inflateInit(s);
  if (rc != Z_OK) {
    LANX_ERROR_TEXT(err, "inflateInit failed %d", rc);
    lanxFree(s);
    return nullptr;
  }
  return s;
}

void lanxZlibFreeCompressor(void *ctx) {
  if (!ctx) return;
  // The stream ends first, since zlib's internal state is reachable only through the struct freed
  // next.
  deflateEnd(static_cast<z_stream *>(ctx));
  lanxFree(ctx);
}

void lanxZlibFreeDecompressor(void *ctx) {
  if (!ctx) return;
  inflateEnd(static_cast<z_stream *>(ctx));
  lanxFree(ctx);
}

int32_t zlibcompress(void *ctx, LanxCompressBuffer *buf, LanxError *err) {
  z_stream *s = static_cast<z_stream *>(ctx);
  int rc = run(s, buf, deflate);
  if (rc != Z_OK) {
    LANX_ERROR_TEXT(err, "zlibcompress() deflate() Failed %d", rc);
    return -1;
  }
  takeResult(s, buf);
  return 1;
}

int32_t zlibdecompress(void *ctx, LanxCompressBuffer *buf, LanxError *err) {
  z_stream *s = static_cast<z_stream *>(ctx);
  int rc = run(s, buf, inflate);
  // Positive codes such as Z_STREAM_END pass here, while zlibcompress accepts Z_OK alone.
  if (rc < 0) {
    LANX_ERROR_TEXT(err, "zlibdecompress() inflate() Failed %d", rc);
    return -1;
  }
  takeResult(s, buf);
  return 1;
}

}  // extern "C"
