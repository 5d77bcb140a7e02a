// The client tunnel (connection types 1 and 2) driven through its states by
// the input: the target's copy of the tunnel runs on a stand-in of the HTTP
// client library whose every answer (open, send, bytes available, bytes
// taken, failures of each kind) and every completion comes from the input,
// as do the streaming channels' bytes (connection message, acknowledgements
// of replacement messages, the session's data) and the calls of the session
// layer (set-up steps, reads, writes, replacements). Completions are given
// only for operations left pending, as the library does. Besides, the input
// as a whole is checked as a connection message, acknowledgement and response
// status line.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tunnel_seams.h"
#include "Lanx/Impl/lanxhttpclient_int.h"
#include "Lanx/Impl/lanxsrvr.h"
#include "Lanx/Impl/lanxwininet.h"
#include "transport_utils/kytPipe.h"

namespace {

// The input, read a byte or a run at a time; zeros once it is used up.
struct Input {
  const uint8_t *at;
  const uint8_t *end;
  bool empty() const { return at == end; }
  uint8_t byte() { return at < end ? *at++ : 0; }
  uint32_t below(uint32_t n) { return n ? byte() % n : 0; }
  std::string bytes(size_t n) {
    if (n > static_cast<size_t>(end - at)) n = static_cast<size_t>(end - at);
    std::string out(reinterpret_cast<const char *>(at), n);
    at += n;
    return out;
  }
};

Input g_in;

enum Awaiting { kNothing, kSend, kSendEx, kQuery };

}  // namespace

struct FuzzHcRequest {
  explicit FuzzHcRequest(FuzzHcOwner *o) : owner(o) {}
  FuzzHcOwner *owner;
  Awaiting awaiting = kNothing;
  std::string received;  // response bytes not read yet
  bool ended = false;    // the response has ended (after what is received)
  bool ending = false;   // a control request ended, still going out
};

struct FuzzHcOwner {
  void *context;
  LanxHcCompletion completion;
  std::vector<std::unique_ptr<FuzzHcRequest>> requests;
};

namespace {

FuzzHcOwner *g_owner = nullptr;

void failWith(LanxHcError *error, int32_t kind) {
  if (!error) return;
  error->kind = kind;
  error->code = 7;
  snprintf(error->text, sizeof error->text, "failure %d", static_cast<int>(kind));
}

int32_t failureKind(uint8_t b) {
  static const int32_t kinds[] = {LANX_HC_ERR_OTHER, LANX_HC_ERR_CANCELLED, LANX_HC_ERR_CLIENT_CERT,
                                  LANX_HC_ERR_INVALID_CA};
  return kinds[b % 4];
}

}  // namespace

// The library's calls (lanxHcStatusCode stays the library's own).
LanxHcOwner *lanxHcAttach(void *context, LanxHcCompletion completion) {
  if (g_in.below(16) == 15) return nullptr;
  g_owner = new FuzzHcOwner{context, completion, {}};
  return g_owner;
}

int32_t lanxHcDetach(LanxHcOwner *owner) {
  if (owner == g_owner) g_owner = nullptr;
  delete owner;
  return 1;
}

LanxHcRequest *lanxHcOpenRequest(LanxHcOwner *owner, const char *, const char *, int32_t, const char *, int32_t,
                                 LanxHcError *error) {
  if (g_in.below(16) == 15) {
    failWith(error, LANX_HC_ERR_OTHER);
    return nullptr;
  }
  owner->requests.push_back(std::unique_ptr<FuzzHcRequest>(new FuzzHcRequest(owner)));
  return owner->requests.back().get();
}

int32_t lanxHcSendRequest(LanxHcRequest *request, const void *, uint32_t, LanxHcError *error) {
  switch (g_in.below(8)) {
    case 6: return LANX_HC_DONE;
    case 7: failWith(error, failureKind(g_in.byte())); return LANX_HC_FAILED;
    default: request->awaiting = kSend; return LANX_HC_PENDING;
  }
}

int32_t lanxHcSendRequestEx(LanxHcRequest *request, uint32_t, LanxHcError *error) {
  switch (g_in.below(8)) {
    case 6: return LANX_HC_DONE;
    case 7: failWith(error, failureKind(g_in.byte())); return LANX_HC_FAILED;
    default: request->awaiting = kSendEx; return LANX_HC_PENDING;
  }
}

int32_t lanxHcQueryDataAvailable(LanxHcRequest *request, uint32_t *available, LanxHcError *error) {
  *available = 0;
  if (!request->received.empty() || request->ended) {
    if (g_in.below(8) == 7) {
      failWith(error, failureKind(g_in.byte()));
      return LANX_HC_FAILED;
    }
    *available = static_cast<uint32_t>(request->received.size());
    return LANX_HC_DONE;
  }
  switch (g_in.below(8)) {
    case 6: request->ended = true; return LANX_HC_DONE;
    case 7: failWith(error, failureKind(g_in.byte())); return LANX_HC_FAILED;
    default: request->awaiting = kQuery; return LANX_HC_PENDING;
  }
}

int32_t lanxHcReadFile(LanxHcRequest *request, void *buffer, uint32_t size, uint32_t *got) {
  size_t n = size < request->received.size() ? size : request->received.size();
  memcpy(buffer, request->received.data(), n);
  request->received.erase(0, n);
  *got = static_cast<uint32_t>(n);
  return LANX_HC_DONE;
}

int32_t lanxHcWriteFile(LanxHcRequest *, const void *, uint32_t length, uint32_t *taken, LanxHcError *error) {
  switch (g_in.below(8)) {
    case 5: *taken = 0; return LANX_HC_DONE;  // the queue is full
    case 6: *taken = length ? g_in.below(length) : 0; return LANX_HC_DONE;
    case 7: failWith(error, LANX_HC_ERR_OTHER); return LANX_HC_FAILED;
    default: *taken = length; return LANX_HC_DONE;
  }
}

int32_t lanxHcEndRequest(LanxHcRequest *request) {
  request->ending = true;
  return LANX_HC_DONE;
}

void lanxHcCloseHandle(LanxHcRequest *request) {
  if (!request) return;
  // An ended control request stays until its queue has gone out.
  if (request->ending) {
    request->awaiting = kNothing;
    return;
  }
  auto &all = request->owner->requests;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].get() == request) {
      all.erase(all.begin() + static_cast<long>(i));
      return;
    }
}

int32_t lanxHcEndingCount(LanxHcOwner *owner) {
  int32_t n = 0;
  for (auto &r : owner->requests) n += r->ending;
  return n;
}

extern "C" {

void kyt_pipe_init(kyt_pipe *pipe) {
  pipe->readSock = -1;
  pipe->writeSock = -1;
  pipe->active = 0;
}

int32_t kyt_create_pipe(kyt_pipe *pipe) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
  pipe->readSock = fds[0];
  pipe->writeSock = fds[1];
  pipe->active = 1;
  return 1;
}

int32_t kyt_pipe_read_fd(const kyt_pipe *pipe) { return pipe->readSock; }

int32_t kyt_pipe_write(kyt_pipe *pipe, const void *data, int32_t len) {
  return static_cast<int32_t>(write(pipe->writeSock, data, static_cast<size_t>(len)));
}

int32_t kyt_pipe_read(kyt_pipe *pipe, void *buf, int32_t size) {
  return static_cast<int32_t>(read(pipe->readSock, buf, static_cast<size_t>(size)));
}

void kyt_destroy_pipe(kyt_pipe *pipe) {
  if (pipe->readSock >= 0) close(pipe->readSock);
  if (pipe->writeSock >= 0) close(pipe->writeSock);
  kyt_pipe_init(pipe);
}

int32_t lanxHostByName(const char *, uint32_t *address) {
  *address = 0x0100007Fu;  // 127.0.0.1 in network order
  return 0;
}

}  // extern "C"

namespace {

// A completion for one pending operation of a request the tunnel still
// holds; for a query, with the bytes that arrived (none: the response ended).
void complete(FuzzHcOwner *owner) {
  std::vector<FuzzHcRequest *> waiting;
  for (auto &r : owner->requests)
    if (r->awaiting != kNothing) waiting.push_back(r.get());
  if (waiting.empty()) return;
  FuzzHcRequest *r = waiting[g_in.below(static_cast<uint32_t>(waiting.size()))];
  Awaiting what = r->awaiting;
  r->awaiting = kNothing;
  LanxHcError error = {0, 0, {0}};
  uint8_t how = g_in.byte();
  int32_t success = how % 8 != 7;
  if (!success) failWith(&error, failureKind(how >> 3));
  uint32_t available = 0;
  if (success && what == kQuery) {
    r->received += g_in.bytes(g_in.below(64));
    if (r->received.empty()) r->ended = true;
    available = static_cast<uint32_t>(r->received.size());
  }
  owner->completion(owner->context, r, success, &error, available);
}

// Bytes that arrive on a request while nothing asks for them.
void arrive(FuzzHcOwner *owner) {
  if (owner->requests.empty()) return;
  FuzzHcRequest *r = owner->requests[g_in.below(static_cast<uint32_t>(owner->requests.size()))].get();
  if (r->ended || r->awaiting == kQuery) return;
  r->received += g_in.bytes(g_in.below(64));
}

// An ended control request whose queue went out.
void drain(FuzzHcOwner *owner) {
  auto &all = owner->requests;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i]->ending) {
      all.erase(all.begin() + static_cast<long>(i));
      return;
    }
}

void runTunnel() {
  // Small limits, so that writes reach the replacement of the control request.
  lanxWinInetSetControlLimits(64 + g_in.below(256), 256 + g_in.below(256));
  void *user = nullptr;
  LanxError error;
  int32_t port = 0;
  const int32_t flags = g_in.below(2) ? LANX_WININET_PLAIN_HTTP : 0;
  if (lanx11WinInetCreatePipe(&port, "proxy.example", "8080", nullptr, "/lanx", flags, &user, &error) < 0) abort();
  int32_t ready = 0;
  LanxTransportObj obj = lanx11WinInetConnect(-1, &ready, user, &error);
  if (obj == LANX_NO_TRANSPORT) return;  // the record is freed
  char buffer[4096];
  for (int step = 0; step < 512 && !g_in.empty(); ++step) {
    FuzzHcOwner *owner = g_owner;
    switch (g_in.below(8)) {
      case 0:
      case 1:
        if (owner) complete(owner);
        break;
      case 2:
        lanx11WinInetInitConnection(obj, &error);
        break;
      case 3: {
        int32_t size = 1 + static_cast<int32_t>(g_in.below(255)) * 16;
        int32_t n = lanx11WinInetRead(obj, buffer, size, 0, &error);
        if (n > size) abort();
        break;
      }
      case 4: {
        int32_t length = 1 + static_cast<int32_t>(g_in.below(200));
        memset(buffer, 'w', static_cast<size_t>(length));
        int32_t n = lanx11WinInetWrite(obj, buffer, length, 0, &error);
        if (n > length) abort();
        break;
      }
      case 5:
        lanx11WinInetReconnect(obj, &error);
        break;
      case 6:
        if (owner) arrive(owner);
        break;
      case 7:
        if (owner) drain(owner);
        break;
    }
    int32_t replace = 0;
    uint32_t total = 0;
    int32_t state = lanxWinInetState(obj, &replace, &total);
    if (state < -1 || state > 6 || replace < 0 || replace > 11) abort();
  }
  lanx11WinInetClose(obj);
  if (g_owner) abort();  // closing detaches from the library
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t length = static_cast<uint32_t>(size);
  uint32_t id = 0xFFFFFFFF;
  int32_t rc = lanxWinInetConnMsg(size ? data : nullptr, length, &id);
  if (rc == LANX_WININET_MSG_OK) {
    // Accepted only as {00 07, any, id} within 7..6144 bytes.
    if (size < 7 || size > 6144 || data[0] != 0 || data[1] != 7) abort();
    uint32_t expected = (uint32_t(data[3]) << 24) | (uint32_t(data[4]) << 16) | (uint32_t(data[5]) << 8) | data[6];
    if (id != expected) abort();
  } else if (rc != LANX_WININET_MSG_INVALID && rc != LANX_WININET_MSG_UNREADABLE) {
    abort();
  }
  if (size > 6144 && rc != LANX_WININET_MSG_UNREADABLE) abort();
  // An acknowledgement is taken whenever a byte is there.
  if (lanxWinInetAckSize(length) != (size >= 1 ? 1 : 0)) abort();
  int32_t status = lanxHcStatusCode(reinterpret_cast<const char *>(data), size);
  if (status < -1 || status > 9999) abort();

  g_in = Input{data, data + size};
  runTunnel();
  return 0;
}
