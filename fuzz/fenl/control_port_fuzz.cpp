// The control port's server fed arbitrary bytes on a connection: one record
// is served only when all 672 bytes arrived; the answer is one whole record
// of the same layout, and a short input is closed unanswered. The context is
// opened once (one network manager on a port of the system's choice, no
// control thread) and serves every input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Wrapper/Userlevel/C/fenlCW_Context.h"

namespace {

FenlContext *context() {
  static FenlContext *c = [] {
    FenlContext *x = fenl_newContext();
    if (!x) abort();
    x->cfg.recvPort = 0;
    x->cfg.ppPort = 0;
    x->cfg.sendBindPort = 0;
    x->cfg.netFlags = 0;
    x->cfg2.ctlPort = 0;
    x->cfg2.logLevel = -1;
    x->ctlRecordLimitMs = 50;
    fenl_Error err{};
    if (fenl_open(x, nullptr, nullptr, nullptr, &err) != 0) abort();
    return x;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4 * sizeof(fenlCW_CtlMsg)) return 0;
  FenlContext *c = context();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) abort();
  if (size && send(sv[0], data, size, MSG_NOSIGNAL) != ssize_t(size)) abort();
  shutdown(sv[0], SHUT_WR);
  fenlCW_UserCtrlThr t;
  memset(&t, 0, sizeof t);
  t.context = c;
  t.listenFd = -1;
  const int served = fenlCW_UserCtrlThr_serveConnection(&t, sv[1]);
  if (served != (size >= sizeof(fenlCW_CtlMsg) ? 1 : 0)) abort();
  close(sv[1]);
  uint8_t back[2 * sizeof(fenlCW_CtlMsg)];
  const ssize_t n = recv(sv[0], back, sizeof back, 0);
  if (served ? n != ssize_t(sizeof(fenlCW_CtlMsg)) : n > 0) abort();
  if (served) {
    fenlCW_CtlMsg m;
    memcpy(&m, back, sizeof m);
    uint32_t cmd;
    memcpy(&cmd, data, 4);
    if (m.command != cmd) abort();  // answered in the request's own record
  }
  close(sv[0]);
  return 0;
}
