#include "support/Pipe.h"

#ifdef _WIN32
#include "win32/WinPort.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <string>

#include "support/ProblemReport.h"
#include "util/Logger.h"

namespace ulv {
namespace support {

Pipe::~Pipe() { close(); }

#ifdef _WIN32

namespace {
SOCKET socketOf(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
}  // namespace

// The two ends are a connected loopback socket pair, both non-blocking. The
// socket library is started once per pipe and released by close().
bool Pipe::create() {
  close();
  WSADATA wsaData;
  _socketLibraryStarted = q3win::startSocketLibrary(MAKEWORD(2, 2), &wsaData) == 0;
  int port = 9000;
  bool retVal = ULV_createSocketPair(&_fds[0], &_fds[1], &port, 8500, 10000);
  QUOR3JNI_VERIFY_DESCRIBED( retVal == true , "Cannot create the communication socket pair");
  if (retVal) {
    u_long nonBlocking = 1;
    int ioctlRetVal1 = ioctlsocket(socketOf(_fds[0]), FIONBIO, &nonBlocking);
    QUOR3JNI_VERIFY( ioctlRetVal1 == 0 );
    nonBlocking = 1;
    int ioctlRetVal2 = ioctlsocket(socketOf(_fds[1]), FIONBIO, &nonBlocking);
    QUOR3JNI_VERIFY( ioctlRetVal2 == 0 );
  }
  _created = true;
  return true;
}

// Up to six receives, a zero-length sleep after each, until size bytes have
// come. The count of bytes received is returned whenever there are any (a
// later empty receive does not hide them); otherwise the last receive's
// result: 0 for a closed peer, -1 when nothing is there.
int Pipe::read(void* buffer, unsigned size) {
  char* into = static_cast<char*>(buffer);
  const int wanted = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
  int received = 0;
  int result = 0;
  for (int attempt = 0; attempt < 6 && received < wanted; ++attempt) {
    result = recv(socketOf(_fds[0]), into + received, wanted - received, 0);
    if (result > 0) {
      received += result;
    } else if (result == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
      break;
    }
    ::Sleep(0);
  }
  return received > 0 ? received : result;
}

int Pipe::write(const void* data, unsigned size) {
  const int length = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
  int result = send(socketOf(_fds[1]), static_cast<const char*>(data), length, 0);
  if (result != length) {
    const int error = WSAGetLastError();
    if (!(result == SOCKET_ERROR && error == WSAEWOULDBLOCK)) {
      quor3jni::util::Logger::log("quor3jni", quor3jni::util::Logger::warning,
                                  "Pipe::write() failed : retval = " + std::to_string(result) +
                                      ", WSAGetLastError = " + std::to_string(error));
    }
  }
  return result;
}

void Pipe::close() {
  if (_created) {
    closeFD(0);
    closeFD(1);
    if (_socketLibraryStarted) WSACleanup();
    _socketLibraryStarted = false;
  }
  _created = false;
}

void Pipe::closeFD(int index) {
  if (index < 0 || index > 1 || _fds[index] == -1) return;
  closesocket(socketOf(_fds[index]));
  _fds[index] = -1;
}

#else

bool Pipe::create() {
  close();
  int pipeRetVal = ::pipe2(_fds, O_NONBLOCK | O_CLOEXEC);
  QUOR3JNI_VERIFY_DESCRIBED( pipeRetVal != -1 , "Cannot create the communication pipe");
  _created = true;
  return true;
}

int Pipe::read(void* buffer, unsigned size) { return static_cast<int>(::read(_fds[0], buffer, size)); }

int Pipe::write(const void* data, unsigned size) {
  int result = static_cast<int>(::write(_fds[1], data, size));
  if (result != -1 && static_cast<unsigned>(result) != size) {
    quor3jni::util::Logger::log("quor3jni", quor3jni::util::Logger::warning,
                                "Pipe::write() failed : expected " + std::to_string(size) + ", got " +
                                    std::to_string(result));
  }
  return result;
}

void Pipe::close() {
  if (_created) {
    closeFD(0);
    closeFD(1);
  }
  _created = false;
}

void Pipe::closeFD(int index) {
  if (index < 0 || index > 1 || _fds[index] == -1) return;
  ::close(_fds[index]);
  _fds[index] = -1;
}

#endif

int Pipe::fd(int index) const { return (index == 0 || index == 1) ? _fds[index] : -1; }

}  // namespace support
}  // namespace ulv
