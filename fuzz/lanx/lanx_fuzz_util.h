// What the session-layer fuzz targets share: the layer and a server set up
// once, and a step loop that ends when the session stops progressing.
#ifndef FUZZ_LANX_LANX_FUZZ_UTIL_H
#define FUZZ_LANX_LANX_FUZZ_UTIL_H

#include "Lanx/Impl/tests/lanx_test_util.h"

namespace lanx_fuzz {

inline constexpr size_t kMaxInput = 8192;

// Steps a handshake while it is in progress and its socket still has bytes
// (or the peer's close) to give.
inline int stepWhileReadable(LanxSession *s, LanxError *err) {
  int rc = 1;
  for (int i = 0; i < 200 && rc == 1; ++i) {
    rc = lanxSessionInit(s, nullptr, err);
    if (rc == 1 && !trox_test::waitFor(s->socketId, POLLIN, 5)) break;
  }
  return rc;
}

}  // namespace lanx_fuzz

#endif
