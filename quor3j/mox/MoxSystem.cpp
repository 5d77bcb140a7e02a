/*
 * Wraps the system calls for host names and addresses, signal handling, scheduling priority, the
 * login name and descriptor flags. On Windows only the login name look-up is built here,
 * forwarding to the port layer; elsewhere the work is done with POSIX calls. The address look-up
 * reports through the shared inetif_error besides its result, while the other functions return a
 * status or a pointer, or ignore failures.
 */
#include "mox/MoxSystem.h"

#ifdef _WIN32

#include "win32/WinPort.h"

// The logged-on user's name from the port layer, cut to size - 1
// characters; a failed look-up gives the empty name.
char* _moxGetUserName(char* buffer, int size) { return q3win::userName(buffer, size); }

// The other helpers of this file have no Windows form in this tree yet.

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

uint32_t zok_gethostaddr(const char* host) {
  char name[256];
  if (!host) {
    if (gethostname(name, sizeof name) != 0) {
      // inetif_errno is set on this path only; the getaddrinfo failures below set inetif_error
      // alone.
      inetif_errno = errno;
      inetif_error = 30;
      return 0xffffffffu;
    }
    // A name that was cut to fit may come back without a NUL.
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
    inetif_error = (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) ? 41 : 40;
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
  // 41 also covers a successful look-up whose list held no IPv4 entry.
  inetif_error = (addr == 0xffffffffu) ? 41 : 0;
  return addr;
}

uint32_t mox_inet_addr(const char* text) { return inet_addr(text); }

uint32_t mox_inet_network(const char* text) { return inet_network(text); }

char* mox_subject_adjhostname(char* host) {
  if (host) {
    char* dot = std::strchr(host, '.');
    if (dot) *dot = '\0';
  }
  return host;
}

int mox_subject_gethostname(char* buffer, int size) {
  if (!buffer || size <= 0) return EINVAL;
  if (gethostname(buffer, static_cast<size_t>(size)) != 0) return errno;
  buffer[size - 1] = '\0';
  mox_subject_adjhostname(buffer);
  return 0;
}

int _moxSetSignal(int sig, MoxSignalHandler handler) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler ? handler : SIG_IGN;
  // With sa_flags 0 there is no SA_RESTART, so a blocking call that the handler interrupts can
  // fail with EINTR.
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(sig, &sa, nullptr) == 0 ? 1 : 0;
}

int _moxSetDefaultSignal(int sig) { return _moxSetSignal(sig, nullptr); }

int _moxBlockSignal(int) { return 1; }

int _moxRestoreHandler(int, MoxSignalHandler) { return 1; }

void _moxRaisePriority() {
  // Time-sharing only: move to the best nice value that RLIMIT_NICE allows
  // (20 - limit); a real-time class is never asked for.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NICE, &rl) != 0) return;
  // A limit of 30 gives nice -10; a limit of 0 gives 20, which is never below the current value,
  // so nothing changes.
  long best = 20 - static_cast<long>(rl.rlim_cur == RLIM_INFINITY ? 40 : rl.rlim_cur);
  if (best < -20) best = -20;
  // getpriority can rightly return -1, so only errno tells a failure from a value.
  errno = 0;
  int now = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  if (best < now) (void)setpriority(PRIO_PROCESS, 0, static_cast<int>(best));
}

char* _moxGetUserName(char* buffer, int size) {
  if (!buffer || size <= 0) return nullptr;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw, *res = nullptr;
  int rc;
  // Doubles the buffer while the entry does not fit, from 16384 bytes up to 1 MiB. The strings of
  // pw lie inside buf, so the name is copied out before buf goes.
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !res || !res->pw_name) return nullptr;
  std::strncpy(buffer, res->pw_name, static_cast<size_t>(size));
  buffer[size - 1] = '\0';
  return buffer;
}

void _moxSetCloseOnExec(int fd) {
  // The old flags are read first so that setting FD_CLOEXEC keeps the others; a bad descriptor is
  // ignored.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

#endif
