// A server's first data from a new connection (HTTP headers, GET decoding,
// the HTTP/1.0 tunnel block, chunked-tunnel messages) while a live tunnel
// and a first streaming channel waiting for its control channel are in the
// table. The first byte picks a plain server or one bound for HTTP
// tunnelling; in the rest "zzzz" stands for the live tunnel's id and "yyyy"
// for the waiting channel's, so that inputs can name them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Lanx/Impl/tests/tunnel_test_util.h"
#include "lanx_fuzz_util.h"

namespace {

using namespace lanx_test;

void putId(Bytes &b, const char *magic, uint32_t id) {
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (memcmp(b.data() + i, magic, 4) != 0) continue;
    b[i] = static_cast<uint8_t>(id >> 24);
    b[i + 1] = static_cast<uint8_t>(id >> 16);
    b[i + 2] = static_cast<uint8_t>(id >> 8);
    b[i + 3] = static_cast<uint8_t>(id);
  }
}

// Reads whatever waits on a client socket so that no buffer fills up.
void drain(int fd) {
  uint8_t tmp[4096];
  while (fd >= 0 && recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Layer layer;
  static Server plain([](LanxSbindOpts &o) {
    o.maxMsgSize = 100;
    o.numInputBuffers = 2;
  });
  static Server http([](LanxSbindOpts &o) {
    o.maxMsgSize = 100;
    o.numInputBuffers = 2;
    o.flags |= LANX_SBIND_HTTP_TUNNEL;
  });
  static std::unique_ptr<Tunnel> live;
  static std::unique_ptr<Channel> waiting;
  static uint32_t waitingId = 0;
  if (!plain.server || !http.server || size == 0 || size > lanx_fuzz::kMaxInput) return 0;
  if (!live || !live->ok || !live->session()) live.reset(new Tunnel(plain));
  if (!waiting || !waiting->session || waiting->session->connection->tunnelKind != LANX_TUNNEL_FIRST) {
    waiting.reset(new Channel);
    waitingId = 0;
    if (waiting->open(plain)) {
      waiting->send(tunnelMsg(LANX_TUNNEL_OPEN_STREAM, 0), LANX_HTTP_CHUNKED_HEADER_LENGTH + 12);
      waitingId = readConnMsg(*waiting);
    }
  }
  Bytes input(data + 1, data + size);
  putId(input, "zzzz", live->id);
  putId(input, "yyyy", waitingId);
  Server &srv = (data[0] & 1) ? http : plain;
  {
    Channel ch;
    if (ch.open(srv)) {
      sendAll(ch.fd, input);
      shutdown(ch.fd, SHUT_WR);
      int rc = lanx_fuzz::stepWhileReadable(ch.session, &ch.err);
      // A first streaming channel whose peer has shut down its side waits
      // for nothing: its next step fails and its pipe goes with it.
      if (rc == 1 && ch.session->connection->tunnelKind == LANX_TUNNEL_FIRST &&
          lanxSessionInit(ch.session, nullptr, &ch.err) != -1)
        abort();
    }
  }
  // The live tunnel goes on: a flush ends a replaced stream, a read takes a
  // pending control channel.
  if (live->session()) {
    LanxError e{};
    lanxFlushSess(live->session(), &e);
    int readRet = 0, more = 0;
    lanxReadSess(live->session(), &readRet, &more, nullptr, nullptr, nullptr, &e);
    if (readRet < 0 && readRet != -2) live.reset();
  }
  if (live) drain(live->stream.fd);
  if (waiting && waiting->session && waiting->session->connection->tunnelKind != LANX_TUNNEL_FIRST) waiting.reset();
  return 0;
}
