// Entry 2 of the session layer's transport table: the client side of the
// chunked HTTP tunnel run through an HTTP client library, which owns proxy
// settings and TLS. A streaming request's endless chunked response carries
// the server's data; a control request's long POST body carries the client's.
// Every completion of the library becomes one byte on a loopback wake-up
// pipe, whose read socket is the descriptor the session hands to the
// application.
#ifndef TROX_LANX_IMPL_LANXWININET_H
#define TROX_LANX_IMPL_LANXWININET_H

#include <stddef.h>
#include <stdint.h>

#include "Lanx/Impl/lanxError.h"
#include "Lanx/Impl/lanxTransport_int.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lanxWinInetSession lanxWinInetSession;

// Connect flag: plain HTTP instead of HTTPS.
#define LANX_WININET_PLAIN_HTTP 0x4

// Fills entry 2 of the transport table; 1.
int32_t lanxSetWinInetFunctions(void);

// Slot 1: makes the tunnel record and its wake-up pipe; returns the pipe's
// read socket and the record through userData, or -1.
int lanx11WinInetCreatePipe(int32_t *outPort, const char *hostName, const char *portText,
                            const char *interfaceName, const char *objectName, int32_t connectFlags,
                            void **userData, LanxError *error);
// Slot 2: opens the streaming request. The record, or LANX_NO_TRANSPORT (the
// record is then freed, its pipe included). ready is 0: init steps follow.
LanxTransportObj lanx11WinInetConnect(int sock, int32_t *ready, void *userData, LanxError *error);
// Slot 3: 0 in progress, a positive count once the tunnel is open, -1.
int32_t lanx11WinInetInitConnection(LanxTransportObj obj, LanxError *error);
// Slot 4: detaches from the library, waits until no completion runs for the
// tunnel, frees everything; 1. Also frees a record slot 2 never saw.
int32_t lanx11WinInetClose(LanxTransportObj obj);
// Slot 5: bytes read (0 when nothing is ready), or -1.
int32_t lanx11WinInetRead(LanxTransportObj obj, char *buffer, int32_t size, int32_t flags, LanxError *error);
// Slot 6: bytes accepted (0 when none can be taken now), or -1.
int32_t lanx11WinInetWrite(LanxTransportObj obj, const char *data, int32_t length, int32_t flags,
                           LanxError *error);
// Slot 8: 1 when a replacement streaming channel is on its way, 0 on failure.
int32_t lanx11WinInetReconnect(LanxTransportObj obj, LanxError *error);
// Wakes a connect in progress on the tunnel (the record slot 2 gave) from
// any thread, taking no lock: its next step or read fails with "Session
// Shutdown (0)" and its wait for a wake-up returns at once.
void lanx11WinInetWake(void *tunnel);

// The checks of what the streaming channel delivers. The connection message:
// the length bytes available (all of them read into bytes; none when length
// is out of range) must hold {00 07, 0, id}; the id is taken. Results below.
#define LANX_WININET_MSG_OK 0
#define LANX_WININET_MSG_INVALID (-1)     // fewer than 7 bytes, or a length field other than 7
#define LANX_WININET_MSG_UNREADABLE (-2)  // more than 6144 bytes
int32_t lanxWinInetConnMsg(const uint8_t *bytes, uint32_t length, uint32_t *connectionId);
// The acknowledgement of a replacement message is one byte: 1 when the
// available bytes hold it (later bytes are the session's), 0 when not.
int32_t lanxWinInetAckSize(uint32_t available);

// The dotted IPv4 address the tunnel reports for the local host (what a
// connection request carries); 0, or -1 for a null record.
int32_t lanxWinInetAddressText(LanxTransportObj obj, char *text, size_t size);

// Test hooks: where the tunnel stands (channel state, replacement state) and
// the bytes written into the current control request; the byte count at
// which plain HTTP replaces the control request (2147483047 by default) and
// its declared body (2147483647).
int32_t lanxWinInetState(LanxTransportObj obj, int32_t *reconnectState, uint32_t *controlTotal);
void lanxWinInetSetControlLimits(uint32_t replaceAt, uint32_t declared);

#ifdef __cplusplus
}
#endif

#endif
