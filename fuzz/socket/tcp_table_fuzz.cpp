// One line of /proc/net/tcp or tcp6 as MoxSocket::TcpPeerUid reads it: the
// first byte picks the table (odd: tcp6), the rest is the line (cut at 511
// bytes, as the reader's buffer holds). The connection looked for is
// 127.0.0.1:41394 to 127.0.0.1:4500.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mox/session/MoxSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool six = (data[0] & 1) != 0;
  std::string line(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 511));
  sockaddr_in self, peer;
  std::memset(&self, 0, sizeof self);
  std::memset(&peer, 0, sizeof peer);
  self.sin_family = peer.sin_family = AF_INET;
  self.sin_addr.s_addr = peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(41394);
  peer.sin_port = htons(4500);
  long uid = -1;
  bool exact = false;
  if (MoxSocket::TcpTableUid(line.c_str(), six, self, peer, &uid, &exact)) {
    if (uid < 0) __builtin_trap();
  } else if (uid != -1 || exact) {
    __builtin_trap();
  }
  return 0;
}
