// The client tunnel over the HTTP client library. The caller's thread runs
// the slots below under the tunnel lock; the library's worker thread reports
// completions to winInetCallback, which records what changed under the same
// lock and wakes the caller through the pipe. The pipe never holds more than
// one byte: byteOutstanding goes 0 -> 1 (by compare-and-swap) before a byte
// is sent and 1 -> 0 before it is taken.
#include "Lanx/Impl/lanxwininet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Lanx/Impl/lanxhttp.h"
#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxsrvr_int.h"
#include "transport_utils/kytPipe.h"

namespace {

// Channel states.
enum {
  // Set-up climbs these values in order. winInetCallback makes the moves 1 to 2, 2 to 3 and 4 to
  // 5; lanx11WinInetConnect and lanx11WinInetInitConnection make the others, and also 2 to 3 when
  // the library answers at once. kFailed is final: no code leaves it.
  kCreated = 0,
  kStreamSent = 1,
  kStreamAccepted = 2,
  kConnMsgReady = 3,
  kControlStarting = 4,
  kControlOpen = 5,
  kActive = 6,
  kFailed = -1,
};

// Replacement states.
enum {
  // A replacement starts in reconnectLocked, which sets kBSent. The callback moves 1 to 2, 3 to 4,
  // 6 to 7 and 8 to 9; replaceSteps makes the other moves during reads, skipping 3 or 8 when the
  // library already has data. switchStream brings the state back to kNoReplace.
  kNoReplace = 0,
  kBSent = 1,
  kBAccepted = 2,
  kAckAwaited = 3,
  kAckReady = 4,
  kNextControlStarting = 6,
  kNextControlOpen = 7,
  kAck2Awaited = 8,
  kAck2Ready = 9,
  kControlReplaced = 10,
  kStreamEnded = 11,
};

// The two flag words differ in just one bit: 0x84A0D300 - 0x8420D300 = 0x00800000, which is
// kFlagSecure. plainHttp relies on that difference.
constexpr uint32_t kFlagsHttps = 0x84A0D300u;
constexpr uint32_t kFlagsHttp = 0x8420D300u;
constexpr uint32_t kFlagSecure = 0x00800000u;
constexpr int32_t kMessageSize = 1200;
// This bounds both the stack buffer that receives the connection message and the length
// lanxWinInetConnMsg accepts, so the two must stay equal.
constexpr uint32_t kMaxConnMsg = 6144;

// By default a replacement starts 600 bytes before the declared body is full: 2147483647 - 600 =
// 2147483047. Those bytes can still go out on the old control request while the new one is set up.
std::atomic<uint32_t> g_replaceAt{2147483047u};
std::atomic<uint32_t> g_declared{2147483647u};

}  // namespace

struct lanxWinInetSession {
  LanxHcOwner *internet;      // the library session: every request of this tunnel
  LanxHcRequest *stream;
  LanxHcRequest *nextStream;
  LanxHcRequest *control;
  LanxHcRequest *nextControl;
  // Bytes the library has reported for stream and plainRead has not yet taken. A new query is made
  // only when this is 0.
  uint32_t streamAvailable;
  uint32_t nextStreamAvailable;
  // Bytes written to the current control request, tunnel message included. It is measured against
  // the declared body length and starts again when the request is replaced.
  uint32_t controlTotal;
  uint32_t lastCount;
  uint8_t *message;  // tunnel messages are built here
  std::mutex lock;
  kyt_pipe pipe;
  std::atomic<int32_t> byteOutstanding;
  // Set without the lock by lanx11WinInetWake and not cleared again, so the wish to stop survives
  // even if the wake-up byte is taken by another step.
  std::atomic<int32_t> woken;  // a connect in progress was told to end
  // Counts completions awaited for the current stream and, during set-up, for the control request.
  // It may only be 0 or 1. Requests of a replacement are tracked by reconnectState instead and
  // must not be counted here.
  int8_t pendingCallbacks;
  uint8_t writePending;
  uint32_t writeCarry;
  int32_t state;
  int32_t reconnectState;
  // Stays 1 from the start of a replacement until switchStream has moved to the new stream, so it
  // outlasts the control request's own switch and holds back a second replacement.
  uint8_t reconnecting;
  uint8_t inCallback;
  uint8_t streamEnded;  // the old stream ended before the control request was replaced
  char *hostName;
  char *objectName;
  int32_t port;
  uint32_t localAddress;  // network byte order
  // Taken from the first message on the stream by lanxWinInetConnMsg; buildMessage then puts it
  // into the later tunnel messages, which is why the control request cannot be opened earlier.
  uint32_t connectionId;
  uint32_t requestFlags;
  uint16_t processId;
  int32_t errorSys;
  char errorText[LANX_ERROR_TEXT_SIZE];
};

namespace {

using Session = lanxWinInetSession;

Session *sessionOf(LanxTransportObj obj) {
  return obj == LANX_NO_TRANSPORT ? nullptr : reinterpret_cast<Session *>(obj);
}

bool plainHttp(const Session *s) { return !(s->requestFlags & kFlagSecure); }

// Appends the library's text (the "system text") behind what out holds.
void appendLibrary(char *out, size_t size, const LanxHcError *lib) {
  if (!lib || !lib->text[0]) return;
  // Text is added only while at least one character fits before the terminator; longer library
  // text is cut off by snprintf.
  size_t used = strlen(out);
  if (used + 1 < size) snprintf(out + used, size - used, "%s", lib->text);
}

// A failure of a step: the text (its "<%s:%d> " filled with this file and
// line) into the error record, followed by the library's text when given;
// state -1.
void failStep(Session *s, LanxError *error, int32_t code, const LanxHcError *lib, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void failStep(Session *s, LanxError *error, int32_t code, const LanxHcError *lib, const char *format, ...) {
  char text[LANX_ERROR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  appendLibrary(text, sizeof(text), lib);
  // With a session, the text is kept there too, so that reportRecorded can repeat it. The caller
  // must hold the tunnel lock once completions can arrive, because the callback writes the same
  // fields.
  if (s) {
    // Every later call reports the same failure.
    s->state = kFailed;
    snprintf(s->errorText, sizeof(s->errorText), "%s", text);
    s->errorSys = lib ? lib->code : 0;
  }
  if (!error) return;
  snprintf(error->text, sizeof(error->text), "%s", text);
  error->code = code;
  error->sysError = lib ? lib->code : 0;
  error->owner = nullptr;
}
#define FAIL(s, error, code, lib, format, ...) \
  failStep(s, error, code, lib, format, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

// A failure seen by the callback: recorded for the next step or read.
void record(Session *s, const LanxHcError *lib, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The callback has no caller's error record to fill, so the failure waits in the session until
// reportRecorded hands it out. The caller already holds the lock. Arguments are evaluated before
// state changes, so a message can still print the state that led to it.
void record(Session *s, const LanxHcError *lib, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(s->errorText, sizeof(s->errorText), format, args);
  va_end(args);
  appendLibrary(s->errorText, sizeof(s->errorText), lib);
  s->errorSys = lib ? lib->code : 0;
  s->state = kFailed;
}
#define RECORD(s, lib, format, ...) record(s, lib, format, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

// The recorded failure handed to the caller.
int32_t reportRecorded(Session *s, LanxError *error) {
  if (error) {
    snprintf(error->text, sizeof(error->text), "%s", s->errorText);
    // The code is 2 whatever the first report carried; only the text and the system error are kept
    // in the session. The state stays kFailed, so repeated calls give the same answer.
    error->code = 2;
    error->sysError = s->errorSys;
  }
  return -1;
}

// Wakes the application: 1, or 0 when the byte could not be sent.
int wakeApp(Session *s) {
  int32_t expected = 0;
  // A byte already outstanding is enough: the reader looks at the session's state, not at the
  // number of bytes, so several wake-ups merge into one and this still counts as success.
  if (!s->byteOutstanding.compare_exchange_strong(expected, 1)) return 1;
  if (kyt_pipe_write(&s->pipe, "1", 1) == 1) return 1;
  // Lowering the flag again lets a later wake-up try to send; left at 1, it would make each later
  // call believe a byte was waiting.
  s->byteOutstanding.store(0);
  return 0;
}

// A woken connect fails at its next step under the tunnel lock. true when
// it did (the failure is then recorded and handed out).
bool failIfWoken(Session *s, LanxError *error) {
  // A failure recorded earlier keeps its own text, so the shutdown message is made only for a
  // session that has not failed yet.
  if (!s->woken.load() || s->state == kFailed) return false;
  FAIL(s, error, 1, nullptr, "<%s:%d> Session Shutdown (%d)", 0);
  return true;
}

// Takes the wake-up byte when one is outstanding: 1, or 0 when the pipe
// read failed other than by finding nothing.
int takeByte(Session *s) {
  int32_t expected = 1;
  if (!s->byteOutstanding.compare_exchange_strong(expected, 0)) return 1;
  char byte;
  int32_t n = kyt_pipe_read(&s->pipe, &byte, 1);
  // The flag is raised before the byte is written, so a taker can run in between and find the pipe
  // empty. EAGAIN and EWOULDBLOCK therefore count as success.
  return n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 1 : 0;
}

int32_t buildMessage(Session *s, uint8_t opcode) {
  LanxTunnelMsg m;
  m.opcode = opcode;
  m.connectionId = s->connectionId;
  m.clientId16 = s->processId;
  // The address goes out last octet first.
  uint32_t a = ntohl(s->localAddress);
  // Traced for a = 0x01020304: the four terms are 0x04000000, 0x00030000, 0x00000200 and
  // 0x00000001, together 0x04030201. ntohl first makes the result the same on either byte order of
  // the host.
  m.clientId32 = ((a & 0xFF) << 24) | ((a & 0xFF00) << 8) | ((a >> 8) & 0xFF00) | (a >> 24);
  // The message lands in the session's single buffer and replaces the previous one; the returned
  // length is what the caller must send. Call it under the lock, since all tunnel messages share
  // that buffer.
  return lanxHttpPutTunnelMsg(s->message, &m);
}

LanxHcRequest *openRequest(Session *s, bool acceptTypes, LanxHcError *lib) {
  return lanxHcOpenRequest(s->internet, plainHttp(s) ? "http" : "https", s->hostName, s->port, s->objectName,
                           acceptTypes ? 1 : 0, lib);
}

char *copyText(const char *text) {
  // An empty text gives null just as a failed allocation does. A caller that must tell them apart
  // has to look at the source text, as lanx11WinInetCreatePipe does.
  if (!text || !*text) return nullptr;
  size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(lanxAlloc(static_cast<uint32_t>(n)));
  if (copy) memcpy(copy, text, n);
  return copy;
}

Session *createSession(LanxError *error) {
  void *room = lanxAlloc(sizeof(Session));
  auto *message = static_cast<uint8_t *>(lanxAlloc(kMessageSize));
  if (!room || !message) {
    lanxFree(room);
    lanxFree(message);
    LANX_ERR(error, nullptr, 3, 0, "<%s:%d> Could not allocate space for lanxWinInetSession.");
    return nullptr;
  }
  memset(room, 0, sizeof(Session));
  Session *s = new (room) Session;
  s->message = message;
  s->byteOutstanding.store(0);
  s->woken.store(0);
  s->port = 0;
  // The pipe is initialised before it is created, because freeSession destroys it even on the path
  // where kyt_create_pipe has failed.
  kyt_pipe_init(&s->pipe);
  return s;
}

// Frees the record and all it holds; the library must be detached already.
void freeSession(Session *s) {
  if (!s) return;
  kyt_destroy_pipe(&s->pipe);
  lanxFree(s->message);
  lanxFree(s->hostName);
  lanxFree(s->objectName);
  // The record was built by placement new in memory from lanxAlloc, so the destructor is run by
  // hand and the memory goes back through lanxFree, not delete. The buffers go first because their
  // pointers live in the record.
  s->~Session();
  lanxFree(s);
}

// Stops every completion to the record, waits for a running one, then frees
// the record (left allocated when a completion never returned).
void closeSession(Session *s) {
  {
    std::lock_guard<std::mutex> g(s->lock);
    // A completion that gets the lock after this finds kFailed and changes nothing. The lock must
    // be released before lanxHcDetach: that call waits for a running completion, and the
    // completion needs this same lock to finish.
    s->state = kFailed;
  }
  if (s->internet && lanxHcDetach(s->internet) == 0) return;
  s->internet = nullptr;
  freeSession(s);
}

bool portValue(const char *text, int32_t *port) {
  // At most five digits means at most 99999, so the sum below cannot overflow. "65535" and "00080"
  // (80) pass, "65536" and "-1" do not, and the output is written only on success.
  if (!text || !*text || strlen(text) > 5) return false;
  int32_t v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

// The current stream has ended. Before the replacement control request has
// taken over, the switch waits for it: the second acknowledgement and the
// end of the old control request come first.
void streamEnd(Session *s) {
  // With no replacement running, or with the control request already switched, the end can be
  // acted on at once. In between, for example in state 6, only the streamEnded mark is set; the
  // kAck2Ready step turns it into kStreamEnded later.
  if (s->reconnectState == kNoReplace || s->reconnectState == kControlReplaced)
    s->reconnectState = kStreamEnded;
  else
    s->streamEnded = 1;
}

// The pending-callbacks count after a completion: it must come back to 0.
void completionDone(Session *s) {
  // One query raises the count to 1 and its completion brings it back to 0. Another result means
  // that a completion was counted twice or not at all, and the session fails.
  if (--s->pendingCallbacks != 0) RECORD(s, nullptr, "<%s:%d> winInetCallback error - unexpected number of pending callbacks ");
}

void wakeFromCallback(Session *s) {
  if (!wakeApp(s)) RECORD(s, nullptr, "<%s:%d> winInetCallback error - unable to write byte to pipe ");
}

void winInetCallback(void *context, LanxHcRequest *h, int32_t success, const LanxHcError *lib,
                     uint32_t available) {
  auto *s = static_cast<Session *>(context);
  // The steps start a request and set the matching state while holding this lock, so a completion
  // that arrives early waits here and then finds the state it belongs to.
  std::lock_guard<std::mutex> g(s->lock);
  s->inCallback = 1;
  switch (s->state) {
    case kFailed:
      // The first failure stands: a late completion must not overwrite its text.
      break;
    case kActive:
      if (h == s->control && s->writePending) {
        s->writePending = 0;
        break;
      }
      if (h == s->stream && s->reconnectState != kStreamEnded) {
        // A cancelled query is no failure. The count still goes down and the application is woken,
        // so the next read simply asks again.
        if (!success && lib->kind != LANX_HC_ERR_CANCELLED) {
          RECORD(s, lib, "<%s:%d> winInetCallback error - InternetQueryDataAvailable returned error %d ", lib->code);
        } else if (success) {
          s->streamAvailable = available;
          // A successful completion with 0 bytes marks the end of the stream; what happens next
          // depends on how far a replacement has come.
          if (available == 0) streamEnd(s);
        }
        // Skipped after a failure, so that a wrong count cannot replace the text just recorded.
        if (s->state != kFailed) completionDone(s);
        wakeFromCallback(s);
        break;
      }
      // Completions of the replacement requests leave pendingCallbacks alone, because the current
      // stream may have its own query pending at the same time. A failure here still fails the
      // whole tunnel, not just the replacement.
      if (h == s->nextControl && s->reconnectState == kNextControlStarting) {
        if (success)
          s->reconnectState = kNextControlOpen;
        else
          RECORD(s, lib, "<%s:%d> winInetCallback error - HTTPSendRequestEx unable to complete successfully ");
        wakeFromCallback(s);
      } else if (h == s->nextStream && s->reconnectState == kBSent) {
        if (success)
          s->reconnectState = kBAccepted;
        else
          RECORD(s, lib, "<%s:%d> winInetCallback error - HTTPSendRequest unable to complete successfully ");
        wakeFromCallback(s);
      } else if (h == s->nextStream && (s->reconnectState == kAckAwaited || s->reconnectState == kAck2Awaited)) {
        if (!success) {
          RECORD(s, lib, "<%s:%d> winInetCallback error - InternetQueryDataAvailable returned error %d ", lib->code);
        } else if (available == 0) {
          RECORD(s, nullptr, "<%s:%d> winInetCallback error - connection closed ");
        } else {
          s->nextStreamAvailable = available;
          // Both acknowledgements arrive on the replacement stream, so the state before the
          // completion is the one thing that tells them apart.
          s->reconnectState = s->reconnectState == kAckAwaited ? kAckReady : kAck2Ready;
        }
        wakeFromCallback(s);
      }
      break;
    case kStreamSent:
      // Until the first message has arrived, the stream is the one request whose completion is
      // expected; another handle is treated as a broken sequence.
      if (h != s->stream) goto unexpected;
      if (!success) {
        if (lib->kind == LANX_HC_ERR_CLIENT_CERT)
          RECORD(s, lib, "<%s:%d> winInetCallback error - unable to use default client certificate and proxy requires it ");
        else if (lib->kind == LANX_HC_ERR_INVALID_CA)
          RECORD(s, lib, "<%s:%d> winInetCallback error - server is using invalid or untrusted certificate. ");
        else
          RECORD(s, lib, "<%s:%d> winInetCallback error - HTTPSendRequest unable to complete successfully ");
      } else {
        s->state = kStreamAccepted;
      }
      completionDone(s);
      wakeFromCallback(s);
      break;
    case kStreamAccepted:
      if (h != s->stream) goto unexpected;
      if (!success) {
        RECORD(s, lib, "<%s:%d> winInetCallback error - InternetQueryDataAvailable returned error %d ", lib->code);
      } else if (available == 0) {
        // The streaming response ended before it said anything.
        RECORD(s, nullptr, "<%s:%d> lanx11WinInetRead: Received final chunk, connection closed by upstream device. ");
      } else {
        s->streamAvailable = available;
        // The bytes are only announced here. lanx11WinInetInitConnection reads and checks them on
        // the caller's thread after the wake-up.
        s->state = kConnMsgReady;
      }
      completionDone(s);
      wakeFromCallback(s);
      break;
    case kControlStarting:
      if (h != s->control) goto unexpected;
      if (!success)
        RECORD(s, lib, "<%s:%d> winInetCallback error - HTTPSendRequestEx unable to complete successfully ");
      else
        s->state = kControlOpen;
      completionDone(s);
      wakeFromCallback(s);
      break;
    default:
    unexpected:
      RECORD(s, nullptr, "<%s:%d> winInetCallback error - unexpected channel state (%d) from inside callback ",
             s->state);
      wakeFromCallback(s);
      break;
  }
  s->inCallback = 0;
}

// One pending completion more on the streaming side; false when that makes
// more than one.
bool addPending(Session *s) { return ++s->pendingCallbacks <= 1; }

// The old stream has ended (replacement state 11): moves to the replacement
// streaming channel. 1 go on reading, 0 return what was read (a completion
// is awaited), -1 failed (error filled).
int switchStream(Session *s, LanxError *error) {
  if (!s->nextStream) {
    if (s->reconnecting)
      FAIL(s, error, 1, nullptr,
           "<%s:%d> lanx11WinInetRead: Received final chunk but no new streaming channel to complete reconnection process. ");
    else
      FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetRead: Received final chunk, connection closed by upstream device. ");
    return -1;
  }
  // The fields are switched before the query, so that its completion is matched against s->stream
  // and counted as an ordinary one. Bytes behind the acknowledgements are found by this fresh
  // query; nextStreamAvailable is not carried over.
  LanxHcRequest *old = s->stream;
  s->stream = s->nextStream;
  s->nextStream = nullptr;
  s->reconnectState = kNoReplace;
  uint32_t avail = 0;
  LanxHcError lib = {0, 0, {0}};
  int32_t rc = lanxHcQueryDataAvailable(s->stream, &avail, &lib);
  if (rc == LANX_HC_DONE && avail > 0) {
    lanxHcCloseHandle(old);
    s->streamAvailable = avail;
    // Only now may another replacement begin. The pending branch below clears the mark as well,
    // since the new stream is already the current one there.
    s->reconnecting = 0;
    return 1;
  }
  if (rc == LANX_HC_DONE) {
    lanxHcCloseHandle(old);
    FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetRead: Received final chunk on new streaming channel (%d). ", 0);
    return -1;
  }
  if (rc == LANX_HC_PENDING) {
    lanxHcCloseHandle(old);
    s->streamAvailable = 0;
    if (!addPending(s)) {
      FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetRead - unexpected number of pending callbacks ");
      return -1;
    }
    s->reconnecting = 0;
    return 0;
  }
  lanxHcCloseHandle(old);
  FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetRead IQDA returns error (%d). ", lib.code);
  return -1;
}

// Takes the one-byte acknowledgement off the replacement stream; what
// follows it stays for the reader. false when it is not there.
bool takeAck(Session *s) {
  uint8_t ack[1];
  uint32_t got = 0;
  // lanxWinInetAckSize gives 1 for any non-zero count. With 5 bytes available one is read and 4
  // remain; with 0 nothing is read and the replacement fails.
  if (lanxWinInetAckSize(s->nextStreamAvailable) != 1) return false;
  lanxHcReadFile(s->nextStream, ack, 1, &got);
  if (got != 1) return false;
  s->nextStreamAvailable -= 1;
  return true;
}

// Replacement steps of a read. 1 go on with the plain read, 0 return 0, -1.
int replaceSteps(Session *s, LanxError *error) {
  LanxHcError lib = {0, 0, {0}};
  for (;;) {
    // Each waiting state falls to the default and returns 1, so the old stream goes on delivering
    // data while the replacement is under way. Steps whose answer is already there continue in the
    // loop without waiting for another read.
    switch (s->reconnectState) {
      case kBAccepted: {
        uint32_t avail = 0;
        int32_t rc = lanxHcQueryDataAvailable(s->nextStream, &avail, &lib);
        if (rc == LANX_HC_PENDING) {
          // Setting the state after the query is sound because the lock is held: the completion
          // cannot look at it before this assignment.
          s->reconnectState = kAckAwaited;
          return 1;
        }
        if (rc != LANX_HC_DONE || avail == 0) {
          FAIL(s, error, 2, rc == LANX_HC_DONE ? nullptr : &lib, "<%s:%d> lanx11WinInetRead error with reconnection ");
          return -1;
        }
        s->nextStreamAvailable = avail;
        s->reconnectState = kAckReady;
        continue;
      }
      case kAckReady: {
        // The acknowledgement is one byte; what follows it stays for later.
        if (!takeAck(s)) {
          FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetRead invalid size for new streaming connection ack (%d) ",
               static_cast<int>(s->nextStreamAvailable));
          return -1;
        }
        // The new control request is opened only after the first acknowledgement. The old one
        // stays in use for writes until the second acknowledgement has been taken.
        s->nextControl = openRequest(s, false, &lib);
        if (!s->nextControl) {
          FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetRead unable to open new control channel ");
          return -1;
        }
        if (lanxHcSendRequestEx(s->nextControl, g_declared.load(), &lib) == LANX_HC_FAILED) {
          FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetRead error sending new control channel HTTP header ");
          return -1;
        }
        s->reconnectState = kNextControlStarting;
        return 1;
      }
      case kNextControlOpen: {
        int32_t n = buildMessage(s, LANX_TUNNEL_REPLACE_CONTROL);
        uint32_t taken = 0;
        if (lanxHcWriteFile(s->nextControl, s->message, static_cast<uint32_t>(n), &taken, &lib) != LANX_HC_DONE) {
          FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetRead: unable to send new control channel request ");
          return -1;
        }
        // The message must be taken whole. A partial write is not resumed but fails the tunnel.
        if (taken != static_cast<uint32_t>(n)) {
          FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetRead: Unable to write entire control channel reconnect message (%d). ",
               static_cast<int>(taken));
          return -1;
        }
        uint32_t avail = 0;
        int32_t rc = lanxHcQueryDataAvailable(s->nextStream, &avail, &lib);
        if (rc == LANX_HC_PENDING) {
          s->reconnectState = kAck2Awaited;
          return 1;
        }
        if (rc != LANX_HC_DONE || avail == 0) {
          FAIL(s, error, 2, rc == LANX_HC_DONE ? nullptr : &lib, "<%s:%d> lanx11WinInetRead: Error on IQDA. ");
          return -1;
        }
        s->nextStreamAvailable = avail;
        s->reconnectState = kAck2Ready;
        continue;
      }
      case kAck2Ready: {
        if (!takeAck(s)) {
          FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetRead invalid size for new control connection ack (%d) ",
               static_cast<int>(s->nextStreamAvailable));
          return -1;
        }
        // The old control request goes once what it holds has gone out.
        lanxHcEndRequest(s->control);
        lanxHcCloseHandle(s->control);
        s->control = s->nextControl;
        s->nextControl = nullptr;
        // The replacement message was already written to this request and uses up part of its
        // declared body, so the count starts at its length rather than 0.
        s->controlTotal = static_cast<uint32_t>(LANX_TUNNEL_MSG_LENGTH);
        s->writePending = 0;
        s->writeCarry = 0;
        s->reconnectState = kControlReplaced;
        // The old stream ended while this step was still awaited. The end is acted on now, in the
        // same read, since no further completion of the old stream will come.
        if (s->streamEnded) {
          s->streamEnded = 0;
          s->reconnectState = kStreamEnded;
          continue;
        }
        return 1;
      }
      case kStreamEnded: {
        int rc = switchStream(s, error);
        return rc;
      }
      default:
        return 1;
    }
  }
}

// Starts a replacement: a new streaming request opened with 'B'. 1 when it
// is on its way, 0 on failure.
int32_t reconnectLocked(Session *s, LanxError *error) {
  // A failed session repeats its recorded error. In other states, such as an unfinished set-up,
  // the call itself makes the session fail, so a replacement may be asked for only once the tunnel
  // is active.
  if (s->state != kActive) {
    if (s->state == kFailed)
      reportRecorded(s, error);
    else
      FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetReconnect error on HttpOpenRequest ");
    return 0;
  }
  // One replacement at a time, and none while the control request replaced
  // last is still going out: the server takes one pending control channel,
  // which it only switches to at the end of the old one.
  if (s->reconnecting || lanxHcEndingCount(s->internet) > 0) return 1;
  s->reconnecting = 1;
  LanxHcError lib = {0, 0, {0}};
  s->nextStream = openRequest(s, false, &lib);
  if (!s->nextStream) {
    FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetReconnect error on HttpOpenRequest ");
    return 0;
  }
  int32_t n = buildMessage(s, LANX_TUNNEL_REPLACE_STREAM);
  // Only a pending answer is accepted, because the step to kBAccepted is made by the completion
  // alone.
  if (lanxHcSendRequest(s->nextStream, s->message, static_cast<uint32_t>(n), &lib) != LANX_HC_PENDING) {
    FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetReconnect error on HttpSendRequest ");
    return 0;
  }
  s->nextStreamAvailable = 0;
  s->reconnectState = kBSent;
  return 1;
}

// The plain read from the stream: bytes read, or -1.
int32_t plainRead(Session *s, char *buffer, int32_t size, LanxError *error) {
  int32_t count = 0;
  LanxHcError lib = {0, 0, {0}};
  // Traced for size 100 with 30 bytes available: 30 are copied, a query answers 50 at once and
  // they are copied too, the next query is pending, and the read returns 80. A call made while
  // that query is pending skips the loop and returns 0.
  while (s->pendingCallbacks == 0 && count < size) {
    if (s->streamAvailable == 0) {
      if (s->streamEnded) return count;  // the replacement's completions wake us
      // The count is raised before the query and taken back when the answer comes at once, so it
      // stays at 1 only for a query that will complete through the callback.
      ++s->pendingCallbacks;
      uint32_t avail = 0;
      int32_t rc = lanxHcQueryDataAvailable(s->stream, &avail, &lib);
      if (rc == LANX_HC_PENDING) return count;
      if (rc == LANX_HC_FAILED) {
        --s->pendingCallbacks;
        if (lib.kind == LANX_HC_ERR_CANCELLED) return count;
        FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetRead IQDA returns error (%d). ", lib.code);
        return -1;
      }
      --s->pendingCallbacks;
      if (avail > 0) {
        s->streamAvailable = avail;
        continue;
      }
      // The final chunk.
      streamEnd(s);
      // A replacement has not got its second acknowledgement yet. The bytes read so far are
      // returned, and replaceSteps carries the switch out in a later read.
      if (s->streamEnded) return count;
      if (s->nextStream) {
        int rc2 = switchStream(s, error);
        if (rc2 < 0) return -1;
        if (rc2 == 0) return count;
        continue;
      }
      // With nothing read, the failure can be returned directly. If bytes were read, for example
      // 40, this call returns the 40 and the failure is recorded; the next read then returns -1.
      if (count == 0) {
        switchStream(s, error);
        return -1;
      }
      LanxError later;
      switchStream(s, &later);
      snprintf(s->errorText, sizeof(s->errorText), "%s", later.text);
      s->errorSys = 0;
      s->state = kFailed;
      // No completion will follow on an ended stream, so the wake-up that brings the application
      // back for the error has to be sent here.
      wakeApp(s);
      return count;
    }
    uint32_t want = static_cast<uint32_t>(size - count);
    // Never ask for more than the library has announced, nor for more than still fits in the
    // caller's buffer.
    if (want > s->streamAvailable) want = s->streamAvailable;
    uint32_t got = 0;
    lanxHcReadFile(s->stream, buffer + count, want, &got);
    s->lastCount = got;
    // Bytes were announced, so getting none is an error. Going on would also repeat this loop
    // without progress.
    if (got == 0) {
      FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetRead: Error reading from stream. ");
      return -1;
    }
    s->streamAvailable -= got;
    count += static_cast<int32_t>(got);
  }
  // readOnce has taken the wake-up byte. If no query is pending, no completion will send another,
  // so it is sent here; this also covers a buffer filled exactly to the last available byte, after
  // which the next read must start the query.
  if (!(s->streamAvailable == 0 && s->pendingCallbacks > 0) && !wakeApp(s)) {
    FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetRead: Unable to write byte to pipe. ");
    return -1;
  }
  return count;
}

// One read under the tunnel lock: bytes read, 0 when nothing is ready, -1.
int32_t readOnce(Session *s, char *buffer, int32_t size, LanxError *error) {
  std::lock_guard<std::mutex> g(s->lock);
  if (failIfWoken(s, error)) return -1;
  if (s->state == kFailed) return reportRecorded(s, error);
  // This test comes before takeByte, so a read during set-up leaves the wake-up for
  // lanx11WinInetInitConnection.
  if (s->state != kActive) return 0;
  if (!takeByte(s)) {
    FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetRead: Unable to read byte from pipe. ");
    return -1;
  }
  // Replacement steps go first because they may exchange the stream that plainRead is about to
  // use.
  int rc = replaceSteps(s, error);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  return plainRead(s, buffer, size, error);
}

}  // namespace

extern "C" {

int lanx11WinInetCreatePipe(int32_t *outPort, const char *hostName, const char *portText,
                            const char * /*interfaceName*/, const char *objectName, int32_t connectFlags,
                            void **userData, LanxError *error) {
  // The output is cleared first, so a caller sees null after any failure below. Until
  // lanx11WinInetConnect attaches the library, freeSession alone is enough to undo the work.
  if (userData) *userData = nullptr;
  Session *s = createSession(error);
  if (!s) return -1;
  if (kyt_create_pipe(&s->pipe) != 1) {
    LANX_ERR(error, nullptr, 2, lanxLastError(), "<%s:%d> lanx11WinInetCreatePipe error on kyt_create_pipe ");
    freeSession(s);
    return -1;
  }
  if (!portValue(portText, &s->port)) {
    LANX_ERR(error, nullptr, 2, 0, "<%s:%d> lanx11WinInetCreatePipe: Invalid serverName/portNumber value");
    freeSession(s);
    return -1;
  }
  s->requestFlags = (connectFlags & LANX_WININET_PLAIN_HTTP) ? kFlagsHttp : kFlagsHttps;
  s->hostName = copyText(hostName);
  s->objectName = copyText(objectName);
  // copyText also returns null for empty text, so only a non-empty name without a copy means that
  // memory ran out.
  if ((hostName && *hostName && !s->hostName) || (objectName && *objectName && !s->objectName)) {
    LANX_ERR(error, nullptr, 3, 0, "<%s:%d> Could not allocate space for lanxWinInetSession.");
    freeSession(s);
    return -1;
  }
  char local[256];
  if (gethostname(local, sizeof(local)) != 0) snprintf(local, sizeof(local), "localhost");
  // A name that was cut to fit need not be terminated by gethostname, hence the explicit
  // terminator.
  local[sizeof(local) - 1] = 0;
  if (lanxHostByName(local, &s->localAddress) < 0) {
    LANX_ERR(error, nullptr, 2, lanxLastError(), "<%s:%d> lanx11WinInetCreatePipe lanxHostByName() failed");
    freeSession(s);
    return -1;
  }
  // Only the low 16 bits fit the message field: process 70000 is sent as 70000 - 65536 = 4464.
  s->processId = static_cast<uint16_t>(getpid() & 0xFFFF);
  if (outPort) *outPort = s->port;
  if (userData) *userData = s;
  // The result is the descriptor to poll: it becomes readable when the tunnel has something to do.
  return kyt_pipe_read_fd(&s->pipe);
}

LanxTransportObj lanx11WinInetConnect(int /*sock*/, int32_t *ready, void *userData, LanxError *error) {
  // The connection is never ready on return. Success here means only that the first request is on
  // its way, and lanx11WinInetInitConnection has to finish the set-up.
  if (ready) *ready = 0;
  auto *s = static_cast<Session *>(userData);
  if (!s) {
    LANX_ERR(error, nullptr, 1, 0, "<%s:%d> lanx11WinInetConnect trying to create tunneling connection with no session ");
    return LANX_NO_TRANSPORT;
  }
  LanxHcError lib = {0, 0, {0}};
  s->internet = lanxHcAttach(s, winInetCallback);
  if (!s->internet) {
    FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetConnect error on InternetOpen ");
    // From here on a failure gives up the session itself, so the caller must not use userData
    // again after LANX_NO_TRANSPORT.
    closeSession(s);
    return LANX_NO_TRANSPORT;
  }
  s->stream = openRequest(s, true, &lib);
  if (!s->stream) {
    FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetConnect error on HttpOpenRequest ");
    closeSession(s);
    return LANX_NO_TRANSPORT;
  }
  {
    // The lock covers both the send and the state change, so the completion sees kStreamSent and a
    // count of 1. The block ends before closeSession, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(s->lock);
    int32_t n = buildMessage(s, LANX_TUNNEL_OPEN_STREAM);
    int32_t rc = lanxHcSendRequest(s->stream, s->message, static_cast<uint32_t>(n), &lib);
    if (rc == LANX_HC_PENDING) {
      s->state = kStreamSent;
      if (addPending(s)) return reinterpret_cast<LanxTransportObj>(s);
      FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetConnect error - unexpected number of pending callbacks ");
    } else {
      FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetConnect error on HttpSendRequest ");
    }
  }
  closeSession(s);
  return LANX_NO_TRANSPORT;
}

int32_t lanx11WinInetInitConnection(LanxTransportObj obj, LanxError *error) {
  Session *s = sessionOf(obj);
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  if (failIfWoken(s, error)) return -1;
  LanxHcError lib = {0, 0, {0}};
  // Call this again after each wake-up. It returns 0 while a completion is awaited, -1 on failure
  // and the length of the control message once the tunnel is active. A further call after that
  // reaches the default case and fails the session.
  for (;;) {
    switch (s->state) {
      case kStreamSent:
      case kControlStarting:
        return 0;
      case kStreamAccepted: {
        // The streaming response's first bytes are already asked for: their
        // completion moves the set-up on, and a step before it changes nothing.
        if (s->pendingCallbacks > 0) return 0;
        if (s->streamAvailable == 0) {
          uint32_t avail = 0;
          int32_t rc = lanxHcQueryDataAvailable(s->stream, &avail, &lib);
          if (rc == LANX_HC_PENDING) {
            if (!addPending(s)) {
              FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetInitConnection - unexpected number of pending callbacks ");
              return -1;
            }
            // The byte belongs to the completion just handled. The one for the new query cannot be
            // lost here, since the callback must first get the lock.
            if (!takeByte(s)) {
              FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetInitConnection error reading from pipe ");
              return -1;
            }
            return 0;
          }
          if (rc == LANX_HC_FAILED) {
            FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetInitConnection - error calling IQDA ");
            return -1;
          }
          if (avail == 0) {
            // The streaming response ended before it said anything.
            FAIL(s, error, 1, nullptr,
                 "<%s:%d> lanx11WinInetRead: Received final chunk, connection closed by upstream device. ");
            return -1;
          }
          s->streamAvailable = avail;
        }
        s->state = kConnMsgReady;
        continue;
      }
      case kConnMsgReady: {
        uint8_t msg[kMaxConnMsg];
        uint32_t got = 0;
        // Lengths outside the range are not read, and lanxWinInetConnMsg then judges the length
        // alone: 3 bytes give the invalid error, 7000 the unreadable one. A read that yields
        // nothing passes null and is unreadable too.
        if (s->streamAvailable >= 7 && s->streamAvailable <= kMaxConnMsg) {
          lanxHcReadFile(s->stream, msg, s->streamAvailable, &got);
          s->streamAvailable -= got;
        }
        int32_t check = lanxWinInetConnMsg(got ? msg : nullptr, got ? got : s->streamAvailable, &s->connectionId);
        if (check == LANX_WININET_MSG_INVALID) {
          FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetInitConnection invalid HTTP ack ");
          return -1;
        }
        if (check == LANX_WININET_MSG_UNREADABLE) {
          FAIL(s, error, 1, nullptr, "<%s:%d> lanx11WinInetInitConnection unable to read HTTP ack ");
          return -1;
        }
        s->control = openRequest(s, true, &lib);
        if (!s->control) {
          FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetInitConnection error on HttpOpenRequest ");
          return -1;
        }
        int32_t rc = lanxHcSendRequestEx(s->control, g_declared.load(), &lib);
        if (rc != LANX_HC_PENDING) {
          FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetInitConnection error %d on HttpSendRequestEx ", lib.code);
          return -1;
        }
        if (!addPending(s)) {
          FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetInitConnection - unexpected number of pending callbacks ");
          return -1;
        }
        takeByte(s);
        s->state = kControlStarting;
        return 0;
      }
      case kControlOpen: {
        takeByte(s);
        int32_t n = buildMessage(s, LANX_TUNNEL_OPEN_CONTROL);
        uint32_t taken = 0;
        if (lanxHcWriteFile(s->control, s->message, static_cast<uint32_t>(n), &taken, &lib) != LANX_HC_DONE) {
          FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetInitConnection unable to send control channel request ");
          return -1;
        }
        if (taken != static_cast<uint32_t>(n)) {
          FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetInitConnection unable to send entire control channel request ");
          return -1;
        }
        // The opening message counts against the declared body length, so later writes find that
        // much less room.
        s->controlTotal = taken;
        s->state = kActive;
        uint32_t avail = 0;
        // The first query is started here rather than by a read, because a completion is what
        // wakes the application when the server's first data arrives.
        int32_t rc = lanxHcQueryDataAvailable(s->stream, &avail, &lib);
        if (rc == LANX_HC_DONE) {
          s->streamAvailable = avail;
          if (!wakeApp(s)) {
            FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetInitConnection error writing the pipe ");
            return -1;
          }
          return n;
        }
        if (rc == LANX_HC_PENDING) {
          if (!addPending(s)) {
            FAIL(s, error, 2, nullptr, "<%s:%d> lanx11WinInetInitConnection - unexpected number of pending callbacks ");
            return -1;
          }
          takeByte(s);
          return n;
        }
        FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetInitConnection - error calling IQDA ");
        return -1;
      }
      case kFailed:
        return reportRecorded(s, error);
      default:
        if (error) error->text[0] = 0;
        s->state = kFailed;
        return -1;
    }
  }
}

int32_t lanx11WinInetClose(LanxTransportObj obj) {
  Session *s = sessionOf(obj);
  // The record is normally freed here, so the handle must not be used afterwards, by another
  // thread either.
  if (s) closeSession(s);
  return 1;
}

int32_t lanx11WinInetRead(LanxTransportObj obj, char *buffer, int32_t size, int32_t flags, LanxError *error) {
  Session *s = sessionOf(obj);
  if (!s) return -1;
  // A blocking session's read waits for the next wake-up instead of coming
  // straight back, within the socket entry's wait limit.
  const int32_t limit = lanxGetSocketWaitLimit();
  const int64_t deadline = limit < 0 ? -1 : lanxNowMs() + limit;
  for (;;) {
    int32_t rc = readOnce(s, buffer, size, error);
    // A non-blocking caller gets 0 for "nothing yet". Bytes and failures end the loop for both
    // kinds of caller.
    if (rc != 0 || !(flags & LANX_IO_WAIT)) return rc;
    // With a limit of 2500 ms and no data, the waits are about 1000, 1000 and 500 ms, then
    // ETIMEDOUT. A negative limit keeps waiting in one-second slices. The timeout leaves the
    // tunnel's state alone, so a later read can still succeed.
    int64_t left = deadline < 0 ? 1000 : deadline - lanxNowMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      if (error) error->sysError = ETIMEDOUT;
      return -1;
    }
    pollfd p = {kyt_pipe_read_fd(&s->pipe), POLLIN, 0};
    // The lock is free during the wait; otherwise the callback could not record the completion
    // being waited for. The result of poll is not needed, because readOnce checks the state again
    // in either case.
    poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
  }
}

int32_t lanx11WinInetWrite(LanxTransportObj obj, const char *data, int32_t length, int32_t /*flags*/,
                           LanxError *error) {
  Session *s = sessionOf(obj);
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  if (s->state == kFailed) return reportRecorded(s, error);
  if (s->state != kActive || length <= 0) return 0;
  const uint32_t declared = g_declared.load();
  // Only plain HTTP starts a replacement on its own. The sum is made in 64 bits so that it cannot
  // wrap: at 2147483000 bytes, a write of 100 gives 2147483100, which is above the default limit.
  // The write itself then goes on with the old control request.
  if (plainHttp(s) && !s->reconnecting &&
      static_cast<uint64_t>(s->controlTotal) + static_cast<uint32_t>(length) > g_replaceAt.load()) {
    LanxError ignored;
    if (reconnectLocked(s, &ignored) == 0) {
      if (error) *error = ignored;
      s->state = kFailed;
      return -1;
    }
  }
  if (s->writePending) return 0;
  // The control request takes no byte beyond its declared body: the rest
  // waits for the replacement control request.
  uint32_t room = s->controlTotal < declared ? declared - s->controlTotal : 0;
  // With 1000 bytes declared, 990 sent and 30 offered, 10 are written. After that the result is 0
  // until the control request is replaced, so the caller must keep the rest and offer it again.
  uint32_t want = static_cast<uint32_t>(length) < room ? static_cast<uint32_t>(length) : room;
  if (want == 0) return 0;
  uint32_t taken = 0;
  LanxHcError lib = {0, 0, {0}};
  if (lanxHcWriteFile(s->control, data, want, &taken, &lib) != LANX_HC_DONE) {
    FAIL(s, error, 2, &lib, "<%s:%d> lanx11WinInetWrite InternetWriteFile failure (%d). ", lib.code);
    return -1;
  }
  s->lastCount = taken;
  s->controlTotal += taken;
  return static_cast<int32_t>(taken);
}

int32_t lanx11WinInetReconnect(LanxTransportObj obj, LanxError *error) {
  Session *s = sessionOf(obj);
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  return reconnectLocked(s, error);
}

void lanx11WinInetWake(void *tunnel) {
  auto *s = static_cast<Session *>(tunnel);
  if (!s) return;
  // The tunnel lock is deliberately not needed: the flag and the pipe byte are handled by atomics,
  // so this works while another thread holds the lock. The flag is set first, so a woken reader
  // finds it. The record must still exist during the call.
  s->woken.store(1);
  wakeApp(s);
}

int32_t lanxSetWinInetFunctions(void) {
  // The slots are filled by position, so their order must follow the members of
  // LanxTransportFuncs; the null entries keep the later functions in their places.
  LanxTransportFuncs f = {nullptr,
                          lanx11WinInetCreatePipe,
                          lanx11WinInetConnect,
                          lanx11WinInetInitConnection,
                          lanx11WinInetClose,
                          lanx11WinInetRead,
                          lanx11WinInetWrite,
                          nullptr,
                          lanx11WinInetReconnect};
  lanxSetTransportFunctions(2, &f);
  return 1;
}

int32_t lanxWinInetConnMsg(const uint8_t *bytes, uint32_t length, uint32_t *connectionId) {
  // The length is judged before the pointer, so a short message is invalid even with null bytes.
  // The identifier is written only when the result is LANX_WININET_MSG_OK.
  if (length < 7) return LANX_WININET_MSG_INVALID;
  if (length > kMaxConnMsg || !bytes) return LANX_WININET_MSG_UNREADABLE;
  // The first two bytes, high byte first, must be 7; the third is not examined. The next four form
  // the identifier: 00 00 01 02 gives 258.
  if (((bytes[0] << 8) | bytes[1]) != 7) return LANX_WININET_MSG_INVALID;
  *connectionId = (static_cast<uint32_t>(bytes[3]) << 24) | (static_cast<uint32_t>(bytes[4]) << 16) |
                  (static_cast<uint32_t>(bytes[5]) << 8) | bytes[6];
  return LANX_WININET_MSG_OK;
}

int32_t lanxWinInetAckSize(uint32_t available) { return available >= 1 ? 1 : 0; }

int32_t lanxWinInetAddressText(LanxTransportObj obj, char *text, size_t size) {
  Session *s = sessionOf(obj);
  if (!s || !text || size == 0) return -1;
  in_addr a;
  // The address is set once, before the record is handed out, so it is read without the lock. It
  // is already in network byte order, as inet_ntop expects, unlike the reversed form buildMessage
  // sends. A buffer that is too small gives empty text and still returns 0.
  a.s_addr = s->localAddress;
  if (!inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(size))) text[0] = 0;
  return 0;
}

int32_t lanxWinInetState(LanxTransportObj obj, int32_t *reconnectState, uint32_t *controlTotal) {
  Session *s = sessionOf(obj);
  if (!s) return kFailed;
  // One lock covers the three values, so they describe the same moment.
  std::lock_guard<std::mutex> g(s->lock);
  if (reconnectState) *reconnectState = s->reconnectState;
  if (controlTotal) *controlTotal = s->controlTotal;
  return s->state;
}

void lanxWinInetSetControlLimits(uint32_t replaceAt, uint32_t declared) {
  // These limits apply to all tunnels of the process. A write loads the declared length afresh, so
  // set it before control requests are opened: a later change would measure the room against a
  // length other than the one announced for the open request.
  g_replaceAt = replaceAt;
  g_declared = declared;
}

}  // extern "C"
