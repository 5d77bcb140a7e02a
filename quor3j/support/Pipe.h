// The self-pipe that wakes a thread waiting on a descriptor. Both ends are
// non-blocking and closed on exec, so programs started by the process do not
// inherit them. On Windows the ends are a connected pair of loopback
// sockets.
#ifndef QUOR3J_SUPPORT_PIPE_H
#define QUOR3J_SUPPORT_PIPE_H

namespace ulv {
namespace support {

class Pipe {
 public:
  Pipe() = default;
  virtual ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Makes the pipe; a failure is a fatal internal failure. Always true.
  bool create();
  // One read of at most size bytes: the count, 0, or -1 when nothing is there.
  int read(void* buffer, unsigned size);
  // One write; a full pipe gives -1, a short write is logged as a warning.
  int write(const void* data, unsigned size);
  // Closes each open end once.
  void close();
  // Closes one end: 0 the read end, 1 the write end.
  void closeFD(int index);
  // The descriptor of one end (0 read, 1 write); -1 when closed.
  int fd(int index) const;

 private:
  int _fds[2] = {-1, -1};
  bool _created = false;
#ifdef _WIN32
  bool _socketLibraryStarted = false;  // this pipe's start of the socket library
#endif
};

}  // namespace support
}  // namespace ulv

#endif
