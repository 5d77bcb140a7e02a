// The self-pipe's loopback socket pair and the bus sessions' start-up of the
// socket library.
#include <cstring>

#include "win32/WinPort.h"

namespace q3win {
int (*startSocketLibrary)(WORD version, WSADATA* data) = [](WORD version, WSADATA* data) {
  return WSAStartup(version, data);
};
void (*pairListening)(int port) = nullptr;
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

bool setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Waits until the listener has its connection from `own` (the write end's
// local address) and the write end's connect has completed; every other
// connection is accepted and closed meanwhile, so strangers never fill the
// listener's queue. Gives up after the wait. Both sockets are non-blocking.
SOCKET acceptOwn(SOCKET listener, SOCKET writer, const sockaddr_in& own) {
  const ULONGLONG deadline = GetTickCount64() + q3win::kPairAcceptWaitMs;
  SOCKET reader = INVALID_SOCKET;
  bool connected = false;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    ULONGLONG left = deadline - now;
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (reader == INVALID_SOCKET) FD_SET(listener, &readable);
    if (!connected) {
      FD_SET(writer, &writable);
      FD_SET(writer, &failed);
    }
    timeval wait{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    int ready = select(0, &readable, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) break;
    if (FD_ISSET(writer, &failed)) break;  // the connect was refused
    if (FD_ISSET(writer, &writable)) connected = true;
    if (FD_ISSET(listener, &readable)) {
      sockaddr_in peer;
      int peerLength = sizeof peer;
      SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (accepted == INVALID_SOCKET) {
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) continue;
        break;
      }
      if (peerLength == sizeof peer && sameAddress(peer, own))
        reader = accepted;
      else
        closesocket(accepted);  // a stranger
    }
    if (reader != INVALID_SOCKET && connected) {
      int error = 0;
      int errorLength = sizeof error;
      if (getsockopt(writer, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &errorLength) != 0 ||
          error != 0)
        break;
      return reader;
    }
  }
  closeIfOpen(reader);
  return INVALID_SOCKET;
}

}  // namespace

bool ULV_createSocketPair(int* readEnd, int* writeEnd, int* port, int lowPort, int highPort) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) return false;
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  bool ok = q3win::searchPort(port, lowPort, highPort, bindLoopback, &listener) &&
            listen(listener, q3win::kPairBacklog) == 0 && setBlocking(listener, false);
  if (ok && q3win::pairListening) q3win::pairListening(*port);
  sockaddr_in own;
  if (ok) {
    // The write end is bound to loopback first, so that its address is
    // known before its connect completes; the connect never blocks.
    writer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    int ownLength = sizeof own;
    ok = writer != INVALID_SOCKET && setBlocking(writer, false) &&
         bind(writer, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
         getsockname(writer, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0;
  }
  if (ok) {
    sockaddr_in address = loopback(*port);
    ok = connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
         WSAGetLastError() == WSAEWOULDBLOCK;
  }
  if (ok) reader = acceptOwn(listener, writer, own);
  // Both ends block, as they always have; their users choose.
  ok = ok && reader != INVALID_SOCKET && setBlocking(reader, true) && setBlocking(writer, true);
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
