// What a client reads from its server (or, with bit 0 of the first byte, from
// a proxy before the server): the acknowledgement or refusal, the proxy's
// answer to CONNECT, and with bit 1 the HTTP/1.0 tunnel's answer in front of
// the acknowledgement.
#include <cstdint>
#include <cstddef>

#include "lanx_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace lanx_test;
  static Layer layer;
  static int lsn = trox_test::listenOn(0);
  if (lsn < 0 || size < 1 || size > lanx_fuzz::kMaxInput) return 0;
  bool viaProxy = data[0] & 1;
  bool http = data[0] & 2;
  uint16_t port = trox_test::localPort(lsn);
  std::string service = portText(port);
  LanxError err{};
  LanxSession *c = connectClient(
      port,
      [&](LanxCbindOpts &o) {
        o.flags |= LANX_CBIND_COMPRESSION;
        if (viaProxy) {
          o.proxyHost = "127.0.0.1";
          o.proxyPort = service.c_str();
        }
      },
      &err);
  if (!c) return 0;
  if (http) c->connection->flags |= LANX_CONN_HTTP;
  int peer = accept(lsn, nullptr, nullptr);
  // The request (or CONNECT) first, so that the answer comes after it.
  for (int i = 0; i < 50 && lanxSessionInit(c, nullptr, &err) == 1 &&
                  c->connection->state != LANX_HS_READ_ACK && c->connection->state != LANX_HS_PROXY_REPLY &&
                  c->connection->state != LANX_HS_HTTP_ACK;
       ++i)
    trox_test::waitFor(c->socketId, POLLOUT, 5);
  if (peer >= 0) {
    if (trox_test::waitFor(peer, POLLIN, 100)) {
      char request[4096];
      (void)!recv(peer, request, sizeof request, MSG_DONTWAIT);
    }
    sendAll(peer, Bytes(data + 1, data + size));
    lanx_fuzz::stepWhileReadable(c, &err);
    close(peer);
  }
  closeSession(c);
  return 0;
}
