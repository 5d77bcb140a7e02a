// Requests of the HTTP client library (libcurl) for the client tunnel,
// driven by one worker thread that runs the library's multi interface. The
// calls look like those of an asynchronous HTTP client: each either completes
// at once or returns "pending", and its completion is later reported to the
// owner's completion function on the worker thread.
//
// Streaming requests are POSTs whose body is given whole; their decoded
// response bytes are kept until read. Control requests are POSTs with a
// declared body of 2147483647 bytes, fed from a bounded queue; the library
// pauses the upload while the queue is empty. Proxies come from the
// library's standard variables (http_proxy, https_proxy, no_proxy); trusted
// certificates are the system bundle, or the file named by SSL_CERT_FILE.
// Peer certificates are checked for their chain and for the host name.
#ifndef TROX_LANX_IMPL_LANXHTTPCLIENT_INT_H
#define TROX_LANX_IMPL_LANXHTTPCLIENT_INT_H

#include <stddef.h>
#include <stdint.h>

// Results of the calls.
#define LANX_HC_DONE 0      // completed at once
#define LANX_HC_PENDING 1   // its completion follows through the owner's function
#define LANX_HC_FAILED (-1) // failed; the error record says why

// Error classes of failed requests (numbers of the asynchronous client the
// tunnel was written for).
#define LANX_HC_ERR_CANCELLED 12017    // the transfer was stopped
#define LANX_HC_ERR_CLIENT_CERT 12044  // the peer asks for a client certificate
#define LANX_HC_ERR_INVALID_CA 12045   // untrusted or invalid peer certificate, or host name mismatch
#define LANX_HC_ERR_OTHER 12002        // any other failure

typedef struct LanxHcError {
  int32_t kind;     // LANX_HC_ERR_*, 0 for none
  int32_t code;     // the library's result code
  char text[256];   // the library's error text
} LanxHcError;

typedef struct LanxHcOwner LanxHcOwner;
typedef struct LanxHcRequest LanxHcRequest;

// A completion: the request whose operation finished, success non-zero when
// it succeeded (error filled otherwise), and for a query the bytes available
// (0 with success: the response has ended). Runs on the worker thread.
typedef void (*LanxHcCompletion)(void *context, LanxHcRequest *request, int32_t success,
                                 const LanxHcError *error, uint32_t available);

// An owner groups the requests of one tunnel. Attaching starts the worker
// when it is not running; null when the library cannot be started.
LanxHcOwner *lanxHcAttach(void *context, LanxHcCompletion completion);
// Stops completions to the owner, waits until none of its completions is
// running, ends and frees its requests, and frees the owner; the worker stops
// with its last owner. Must not be called from a completion. 1, or 0 when a
// completion did not come back within the limit (the owner and the caller's
// context must then stay allocated).
int32_t lanxHcDetach(LanxHcOwner *owner);

// A POST request to scheme://host:port/path (null when refused, error
// filled); acceptTypes non-zero: it accepts "application/octet-stream",
// otherwise it names no type.
LanxHcRequest *lanxHcOpenRequest(LanxHcOwner *owner, const char *scheme, const char *host, int32_t port,
                                 const char *path, int32_t acceptTypes, LanxHcError *error);
// Streaming request: sends the POST with body as its whole body. Pending; the
// completion tells whether a successful response header arrived.
int32_t lanxHcSendRequest(LanxHcRequest *request, const void *body, uint32_t length, LanxHcError *error);
// Control request: starts the POST with a declared body of declared bytes.
// Pending; the completion comes when the library asks for the first body
// bytes.
int32_t lanxHcSendRequestEx(LanxHcRequest *request, uint32_t declared, LanxHcError *error);
// Bytes of the response ready to read: DONE with *available (0 when the
// response has ended), PENDING (a completion follows when bytes arrive or the
// response ends), FAILED when the transfer failed.
int32_t lanxHcQueryDataAvailable(LanxHcRequest *request, uint32_t *available, LanxHcError *error);
// Takes up to size bytes of what the response holds. DONE.
int32_t lanxHcReadFile(LanxHcRequest *request, void *buffer, uint32_t size, uint32_t *got);
// Queues up to length bytes for a control request's body. DONE with *taken
// (0 when the queue is full), FAILED when the transfer has ended.
int32_t lanxHcWriteFile(LanxHcRequest *request, const void *data, uint32_t length, uint32_t *taken,
                        LanxHcError *error);
// Ends a control request: the transfer is closed once its queue has gone out.
int32_t lanxHcEndRequest(LanxHcRequest *request);
// Closes a request; no completion for it follows. Null is allowed.
void lanxHcCloseHandle(LanxHcRequest *request);
// Ended control requests of the owner whose transfer is still open.
int32_t lanxHcEndingCount(LanxHcOwner *owner);

// The status code of a response's status line ("HTTP/x.y code ..."), 0 when
// it has none, -1 for any other header line.
int32_t lanxHcStatusCode(const char *line, size_t length);

// Test hooks: the queue size of control requests and of received bytes
// (default 256 KiB each), and how long an ended control request stays open
// after its queue went out, so that an HTTP server relaying it forwards the
// last bytes before it sees the end (default 200 ms).
void lanxHcSetQueueLimit(uint32_t bytes);
void lanxHcSetEndDelayMs(int32_t ms);
// Owners attached now (tests check that closing leaves none).
int32_t lanxHcOwnerCount(void);

#endif
