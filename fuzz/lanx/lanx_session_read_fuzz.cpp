// An active session's reader fed arbitrary frames by a raw peer; the first
// byte chooses a plain (even) or a compressing (odd) session.
#include <cstdint>
#include <cstddef>
#include <memory>

#include "lanx_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace lanx_test;
  static Layer layer;
  static Server srv([](LanxSbindOpts &o) {
    o.maxMsgSize = 200;
    o.numInputBuffers = 2;
    o.compressionType = 1;
  });
  if (!srv.server || size < 1 || size > lanx_fuzz::kMaxInput) return 0;
  bool compressing = data[0] & 1;
  RawClient raw(srv, request(21, compressing, 60, 0, 0, 14, 1));
  if (raw.serverRc != 3) return 0;
  sendAll(raw.fd, Bytes(data + 1, data + size));
  shutdown(raw.fd, SHUT_WR);
  LanxError err{};
  for (int i = 0; i < 10000; ++i) {
    int readRet = 0, more = 0;
    lanxReadSess(raw.session, &readRet, &more, nullptr, nullptr, nullptr, &err);
    if (readRet < 0) break;
    if (readRet == 0 && more <= 0 && !trox_test::waitFor(raw.session->socketId, POLLIN, 5)) break;
  }
  return 0;
}
