// The messaging API's host-address helpers and the descriptor flag in the
// Windows tree (the session layer's sockets): host look-ups through the
// socket library, sockets made not inheritable. The interface table
// (mox/MoxInetIf.cpp) has no Windows form: only its error words live here.
#include <cstring>

#include "mox/MoxSystem.h"

int inetif_error = 0;
int inetif_errno = 0;

uint32_t zok_gethostaddr(const char* host) {
  char name[256];
  if (!host) {
    if (gethostname(name, sizeof name) != 0) {
      inetif_errno = q3ws_errnoOf(WSAGetLastError());
      inetif_error = 30;
      return 0xffffffffu;
    }
    name[sizeof name - 1] = '\0';
    host = name;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    inetif_error = rc == WSANO_DATA ? 41 : 40;
    return 0xffffffffu;
  }
  uint32_t addr = 0xffffffffu;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      addr = reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  inetif_error = addr == 0xffffffffu ? 41 : 0;
  return addr;
}

uint32_t mox_inet_addr(const char* text) { return inet_addr(text); }

// The session layer's descriptors are sockets: made not inheritable.
void _moxSetCloseOnExec(int fd) {
  if (fd >= 0) SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd)),
                                    HANDLE_FLAG_INHERIT, 0);
}
