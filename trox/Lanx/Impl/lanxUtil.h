// Plain-socket work of the session layer: service names to ports, name
// checks, socket options, binding, zero-wait readiness tests, the socket
// entry of the transport table, and the allocation wrappers.
#ifndef TROX_LANX_IMPL_LANXUTIL_H
#define TROX_LANX_IMPL_LANXUTIL_H

#include <stddef.h>
#include <stdint.h>

#include "Lanx/Impl/lanxError.h"
#include "Lanx/Impl/lanxTransport_int.h"

#ifdef __cplusplus
extern "C" {
#endif

// Argument of lanxSockOpts: an option code (below) and its value.
typedef struct LanxSockOptReq {
  int32_t code;
  int32_t value;
} LanxSockOptReq;

#define LANX_SOCKOPT_BLOCKING 1   // value non-zero: blocking, 0: non-blocking
#define LANX_SOCKOPT_LINGER 2     // on = value != 0, time = low 16 bits of value
#define LANX_SOCKOPT_REUSEADDR 3  // value != 0
#define LANX_SOCKOPT_RCVBUF 4     // value
#define LANX_SOCKOPT_SNDBUF 5     // value
#define LANX_SOCKOPT_KEEPALIVE 6  // sets nothing; 1
#define LANX_SOCKOPT_NODELAY 7    // value != 0
#define LANX_SOCKOPT_EXCLUSIVE 8  // Windows: exclusive address use; elsewhere nothing (a live port fails to bind); 1

// The TCP port of a service name in network byte order, or -1 when unknown:
// a decimal number from 1 to 65535 (leading digits), then the services
// database ("tcp"), then the transport's fixed names. -1 for a null name.
int32_t lanxGetServByName(const char *name);

// 1 when str has 1 to max characters and every one is printable; -1 otherwise
// (a null string or a negative max included).
int32_t lanxIsPrintableString(const char *str, int32_t max);

// Sets one option; 1 on success, -1 when the call fails, req is null or the
// code is unknown.
int32_t lanxSockOpts(int sock, const LanxSockOptReq *req);

struct LanxSession;

// Reads the receive (code 5) or send (code 6) buffer size of the session's
// socket into value, under the session's lock: 1, or -1 (a null session, a
// code above 11 and a shut-down session with a text; other codes without).
int32_t lanxGetSockOpts(struct LanxSession *session, int32_t code, int32_t *value,
                        LanxError *error);

// Binds sock to an IPv4 address and a port, both in network byte order;
// 1, or -1 when bind fails.
int32_t lanxBindSocket(uint32_t addr, int32_t port, int sock);

// 6 (TCP) for any name.
int32_t lanxGetProtocolNumber(const char *name);

// Zero-wait readiness of one socket: 1 ready, 0 not ready (also when the
// poll was interrupted), -1 on failure (errno tells why).
int32_t lanxSelectReadable(int sock);
int32_t lanxSelectWritable(int sock);
int32_t lanxSelectException(int sock);

// A non-blocking connect: 1 connected, 0 still in progress, -1 failed.
int32_t lanxCheckConnected(int sock);

// How long the wait flag of the socket entry's read and write waits for the
// socket in all, in milliseconds (-1: no limit). A wait that runs out fails
// with -1 and errno ETIMEDOUT. Process-wide; the default is 60 s.
void lanxSetSocketWaitLimit(int32_t ms);
int32_t lanxGetSocketWaitLimit(void);

// Socket entry of the transport table (slot 1, the connect, is the session
// layer's lanxConnectSocket). The transport object is the socket itself.
LanxTransportObj lanxSockAcceptInit(void *server, int sock, int32_t *ready, LanxError *err);
LanxTransportObj lanxSockConnected(int sock, int32_t *ready, void *userData, LanxError *err);
int32_t lanxSockInitStep(LanxTransportObj obj, LanxError *err);
int32_t lanxSockClose(LanxTransportObj obj);
// Read and write return the bytes done, -2 when the peer has closed and -1 on
// a socket error (errno tells which); on failure only err->text is cleared.
int32_t lanxSockRead(LanxTransportObj obj, char *buf, int32_t len, int32_t flags,
                     LanxError *err);
int32_t lanxSockWrite(LanxTransportObj obj, const char *data, int32_t len, int32_t flags,
                      LanxError *err);
// One gathered send of every entry; a partial send is not continued. 0 when
// nothing could be sent without the wait flag.
int32_t lanxSockGatherWrite(LanxTransportObj obj, LanxIoBuf *bufs, int32_t count, int32_t total,
                            int32_t flags, LanxError *err);
int32_t lanxSockReconnect(LanxTransportObj obj, LanxError *err);

// Allocation through the transport library's one pair (kytMalloc / kytFree).
void *lanxAlloc(uint32_t size);
void lanxFree(void *ptr);
// A new block of newSize with the old contents (as much as fits) copied in,
// the old block freed. Null, with the old block kept, when no block can be had.
void *lanxRealloc(void *old, uint32_t oldSize, uint32_t newSize);
void *lanxMemcpy(void *dst, const void *src, size_t count);
int32_t lanxConst1024(void);

#ifdef __cplusplus
}
#endif

#endif
