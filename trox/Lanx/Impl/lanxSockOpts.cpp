// Reading a session socket's buffer sizes.
#include <sys/socket.h>

#include "Lanx/Impl/lanxUtil.h"
#include "Lanx/Impl/lanxsrvr_int.h"

namespace {
// Codes of lanxGetSockOpts (not those of lanxSockOpts).
constexpr int32_t kReceiveBuffer = 5;
constexpr int32_t kSendBuffer = 6;
}  // namespace

extern "C" int32_t lanxGetSockOpts(LanxSession *session, int32_t code, int32_t *value,
                                   LanxError *error) {
  if (!session) {
    LANX_NULL_ARG(error, "lanxGetSockOpts", "socket");
    return -1;
  }
  if (code > 11) {
    LANX_ERR(error, nullptr, 5, 0, "<%s:%d> lanxGetSockOpts() failed for code %d\n", code);
    return -1;
  }
  // Codes up to 11 other than these two, negative ones included, fail without touching error.
  if (code != kReceiveBuffer && code != kSendBuffer) return -1;
  // Held across both the shutdown test and the getsockopt call; the paths below meet again at the
  // single lanxLeave.
  lanxEnter(session->lock);
  int32_t rc = -1;
  if (!session->connection || lanxShutDown(session->connection)) {
    LANX_ERR(error, session, 1, lanxLastError(),
             "<%s:%d> lanxGetSockOpts() failed due to session shutdown.");
  } else {
    int size = 0;
    socklen_t len = sizeof size;
    // Linux reports twice the size that was set, so 65536 granted reads back as 131072. On failure
    // value stays unwritten and rc stays -1.
    if (getsockopt(session->socketId, SOL_SOCKET,
                   code == kReceiveBuffer ? SO_RCVBUF : SO_SNDBUF, &size, &len) == 0) {
      *value = size;
      rc = 1;
    }
  }
  lanxLeave(session->lock);
  return rc;
}
