// The server's first data: whatever a new connection sends before its
// session is active, then the close.
#include <cstdint>
#include <cstddef>

#include "lanx_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace lanx_test;
  static Layer layer;
  static Server srv([](LanxSbindOpts &o) {
    o.maxMsgSize = 100;
    o.numInputBuffers = 2;
    o.compressionType = 1;
  });
  if (!srv.server || size > lanx_fuzz::kMaxInput) return 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = trox_test::loopbackAddr(srv.port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    LanxSession *s = srv.accept();
    if (s) {
      sendAll(fd, Bytes(data, data + size));
      shutdown(fd, SHUT_WR);
      LanxError err{};
      lanx_fuzz::stepWhileReadable(s, &err);
      closeSession(s);
    }
  }
  close(fd);
  return 0;
}
