// What a peer sends to the command and message reader: the first byte picks
// the reader, the rest arrives as one read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "mox/session/MoxSocket.h"
#include "msg/MoxMsg.h"

namespace {

void OnText(void*, char* text) {
  if (text && std::strlen(text) > 4095) __builtin_trap();
}

void OnMessage(void*, MoxMsg* msg) {
  if (!msg) return;
  int32_t value = 0;
  msg->Get("N", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8193) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int sendSize = 16384;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
  if (size > 1 && write(pair[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  close(pair[1]);

  // No log: the lines it would write are checked by the unit tests.
  MoxCmdsSocket reader(nullptr, nullptr);
  reader.socket = new MoxSocket(nullptr);
  reader.socket->fd = pair[0];
  reader.closure = nullptr;
  if (data[0] & 1) {
    reader.msgCallback = OnMessage;
    reader.MsgsRead();
    reader.MsgsRead();  // the peer has gone by now
  } else {
    reader.cmdCallback = OnText;
    reader.CmdsRead();
    reader.CmdsRead();
  }
  return 0;
}
