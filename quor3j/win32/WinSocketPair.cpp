// The self-pipe's loopback socket pair and the bus sessions' start-up of the
// socket library.
#include <cstring>

#include "win32/WinPort.h"

namespace q3win {
int (*startSocketLibrary)(WORD version, WSADATA* data) = [](WORD version, WSADATA* data) {
  return WSAStartup(version, data);
};
}  // namespace q3win

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

bool bindLoopback(void* context, int port) {
  sockaddr_in address = loopback(port);
  // No other socket may bind the listener's port over it (and hear the
  // write end's connect in its place).
  BOOL exclusive = TRUE;
  setsockopt(*static_cast<SOCKET*>(context), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  return bind(*static_cast<SOCKET*>(context), reinterpret_cast<sockaddr*>(&address),
              sizeof address) == 0;
}

void closeIfOpen(SOCKET s) {
  if (s != INVALID_SOCKET) closesocket(s);
}

// Accepts the connection whose peer is `own` (the write end's local
// address); any other connection is closed. Gives up after the wait.
SOCKET acceptOwn(SOCKET listener, const sockaddr_in& own) {
  const ULONGLONG deadline = GetTickCount64() + q3win::kPairAcceptWaitMs;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return INVALID_SOCKET;
    ULONGLONG left = deadline - now;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) return INVALID_SOCKET;
    if (ready == 0) continue;
    sockaddr_in peer;
    int peerLength = sizeof peer;
    SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted == INVALID_SOCKET) return INVALID_SOCKET;
    if (peerLength == sizeof peer && peer.sin_family == AF_INET && peer.sin_port == own.sin_port &&
        peer.sin_addr.s_addr == own.sin_addr.s_addr)
      return accepted;
    closesocket(accepted);
  }
}

}  // namespace

bool ULV_createSocketPair(int* readEnd, int* writeEnd, int* port, int lowPort, int highPort) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) return false;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  bool ok = q3win::searchPort(port, lowPort, highPort, bindLoopback, &listener) &&
            listen(listener, 1) == 0;
  if (ok) {
    writer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(*port);
    ok = writer != INVALID_SOCKET &&
         connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (ok) {
    sockaddr_in own;
    int ownLength = sizeof own;
    ok = getsockname(writer, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0;
    if (ok) reader = acceptOwn(listener, own);
    ok = ok && reader != INVALID_SOCKET;
  }
  closesocket(listener);
  if (!ok) {
    closeIfOpen(writer);
    closeIfOpen(reader);
    return false;
  }
  // Socket handles are small kernel handle values: they fit the int ends.
  *readEnd = static_cast<int>(reader);
  *writeEnd = static_cast<int>(writer);
  return true;
}

int ryx_WinsockStartup() {
  WSADATA data;
  return q3win::startSocketLibrary(MAKEWORD(1, 1), &data);
}

int ryx_WinsockCleanup() { return WSACleanup(); }
