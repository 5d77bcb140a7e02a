#include "support/Pipe.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/ProblemReport.h"
#include "util/Logger.h"

namespace ulv {
namespace support {

Pipe::~Pipe() { close(); }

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

int Pipe::fd(int index) const { return (index == 0 || index == 1) ? _fds[index] : -1; }

}  // namespace support
}  // namespace ulv
