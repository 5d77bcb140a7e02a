// The tables through which the session layer reaches its transports and its
// compressors. The session layer owns the tables and registers the entries;
// the socket entry (lanxUtil.h) and the zlib entry (lanxZlib.h) are built
// apart so that each can be used and tested on its own.
#ifndef TROX_LANX_IMPL_LANXTRANSPORT_INT_H
#define TROX_LANX_IMPL_LANXTRANSPORT_INT_H

#include <stdint.h>

#include "Lanx/Impl/lanxError.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a transport entry returns for one connection. For the socket entry it
// is the descriptor itself; other entries may hold a pointer here.
typedef intptr_t LanxTransportObj;
#define LANX_NO_TRANSPORT ((LanxTransportObj)-1)

// Read and write flags of the transport operations.
#define LANX_IO_WAIT 0x1  // keep trying while the socket would block
#define LANX_IO_ALL 0x2   // with LANX_IO_WAIT: go on until every byte is done

// Connect flags (slot 1).
#define LANX_CONNECT_BLOCKING 0x1
#define LANX_CONNECT_NODELAY 0x2
#define LANX_CONNECT_TYPE2 0x4

// One entry of a gather write: length, then the bytes.
typedef struct LanxIoBuf {
  uint32_t len;
  char *buf;
} LanxIoBuf;

// One transport entry: nine operations in slot order.
typedef struct LanxTransportFuncs {
  // 0: accept side; ready 0 means the handshake must finish the transport.
  LanxTransportObj (*acceptInit)(void *tunnelCtx, int sock, int32_t *ready, LanxError *err);
  // 1: connect; returns the socket, -1 on failure (0 is a valid descriptor).
  int (*connect)(int32_t *outPort, const char *host, const char *service, const char *iface,
                 const char *extra, int32_t connectFlags, void **userData, LanxError *err);
  // 2: the connect completed.
  LanxTransportObj (*connected)(int sock, int32_t *ready, void *userData, LanxError *err);
  // 3: one step of the transport's own start: < 0 failure, 0 not yet, > 0 done.
  int32_t (*initStep)(LanxTransportObj obj, LanxError *err);
  // 4: close.
  int32_t (*close)(LanxTransportObj obj);
  // 5: read: bytes read (0 nothing yet), < 0 failure or closed.
  int32_t (*read)(LanxTransportObj obj, char *buf, int32_t size, int32_t flags, LanxError *err);
  // 6: write: bytes written, < 0 failure.
  int32_t (*write)(LanxTransportObj obj, const char *data, int32_t len, int32_t flags,
                   LanxError *err);
  // 7: gather write of count entries holding total bytes.
  int32_t (*gatherWrite)(LanxTransportObj obj, LanxIoBuf *bufs, int32_t count, int32_t total,
                         int32_t flags, LanxError *err);
  // 8: reconnect.
  int32_t (*reconnect)(LanxTransportObj obj, LanxError *err);
} LanxTransportFuncs;

// The argument of compress and decompress; the call advances the four
// in/out fields and sets consumed and produced.
typedef struct LanxCompressBuffer {
  char *inData;
  uint32_t inLength;
  char *outData;
  uint32_t outLength;
  uint32_t consumed;
  uint32_t produced;
} LanxCompressBuffer;

// One compression entry: six operations in slot order.
typedef struct LanxCompressFuncs {
  void *(*newCompressor)(int32_t level, LanxError *err);
  void *(*newDecompressor)(LanxError *err);
  void (*freeCompressor)(void *ctx);
  void (*freeDecompressor)(void *ctx);
  int32_t (*compress)(void *ctx, LanxCompressBuffer *buf, LanxError *err);
  int32_t (*decompress)(void *ctx, LanxCompressBuffer *buf, LanxError *err);
} LanxCompressFuncs;

#ifdef __cplusplus
}
#endif

#endif
