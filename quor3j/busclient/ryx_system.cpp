// Thin system layer of the bus client: socket mode, starting a local daemon,
// signal actions, user and process identity, sleeping, name lookups and the
// time of day.
#include "busclient/ryx_int.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

char g_userName[1024];
std::once_flag g_userNameOnce;

// A local daemon is only ever started for the text "tcp:PORT".
bool isLocalDaemonText(const char *text) {
  if (std::strncmp(text, "tcp:", 4) != 0) return false;
  const char *port = text + 4;
  size_t n = std::strlen(port);
  if (n == 0 || n > 5) return false;
  for (size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
  long value = std::atol(port);
  return value >= 1 && value <= 65535;
}

// Daemons this process started; reaped once they end so that none lingers as
// a zombie (the library installs no SIGCHLD handler in its host process).
// Never destroyed: a bus thread may start or reap one while the process exits.
std::mutex g_childLock;
std::vector<pid_t> &g_children = *new std::vector<pid_t>;

void readUserName() {
  char buffer[1024];
  if (getlogin_r(buffer, sizeof buffer) == 0 && buffer[0]) {
    std::snprintf(g_userName, sizeof g_userName, "%s", buffer);
    return;
  }
  struct passwd entry;
  struct passwd *found = nullptr;
  char work[8192];
  if (getpwuid_r(getuid(), &entry, work, sizeof work, &found) == 0 && found && found->pw_name) {
    std::snprintf(g_userName, sizeof g_userName, "%s", found->pw_name);
    return;
  }
  std::snprintf(g_userName, sizeof g_userName, "%s", "Unknown user");
}

}  // namespace

extern "C" {

int _ryx_set_socket_blocking_mode(int socket, int blocking) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(socket, F_SETFL, flags);
}

// Starts "<program> -listen <daemonText>" with standard input and output on
// /dev/null, without a shell, and does not wait for it; _ryx_reapDaemons
// collects it once it has ended. The daemon outlives its starter: it runs in
// a session of its own and keeps nothing of the starter but its standard
// error (listening sockets, files and pipes of a host process stay behind,
// so a restarted host can bind its ports again). 1 when started.
int _ryx_spawnDaemon(const char *program, const char *daemonText) {
  if (!program || !*program || !daemonText || std::strlen(daemonText) > 511 ||
      !isLocalDaemonText(daemonText))
    return 0;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  char *argv[] = {const_cast<char *>(program), const_cast<char *>("-listen"),
                  const_cast<char *>(daemonText), nullptr};
  pid_t pid;
  int rc = ready ? posix_spawnp(&pid, program, &actions, &attributes, argv, environ) : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  std::lock_guard<std::mutex> g(g_childLock);
  g_children.push_back(pid);
  return 1;
}

void _ryx_reapDaemons(void) {
  std::lock_guard<std::mutex> g(g_childLock);
  for (size_t i = 0; i < g_children.size();) {
    int status = 0;
    pid_t r = waitpid(g_children[i], &status, WNOHANG);
    if (r == g_children[i] || (r < 0 && errno == ECHILD)) {
      g_children[i] = g_children.back();
      g_children.pop_back();
    } else {
      ++i;
    }
  }
}

int _ryx_setSigHandler(int signal, _ryx_sigHandler handler, struct sigaction *previous) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(signal, &action, previous);
}

int _ryx_restoreSigHandler(int signal, const struct sigaction *previous) {
  return sigaction(signal, previous, nullptr);
}

int _ryx_compareSigHandler(_ryx_sigHandler handler, const struct sigaction *action) {
  return action && !(action->sa_flags & SA_SIGINFO) && action->sa_handler == handler ? 1 : 0;
}

const char *_ryx_getUserName(void) {
  std::call_once(g_userNameOnce, readUserName);
  return g_userName;
}

long _ryx_getProcessId(void) { return static_cast<long>(getpid()); }

void _ryx_sleep(long milliseconds) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long remaining = milliseconds;
  while (remaining > 0) {
    int rc = poll(nullptr, 0, remaining > 0x7fffffffL ? 0x7fffffff : static_cast<int>(remaining));
    if (rc < 0) return;  // interrupted: the sleep ends early
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = static_cast<long>((now.tv_sec - start.tv_sec) * 1000 +
                                     (now.tv_nsec - start.tv_nsec) / 1000000);
    remaining = milliseconds - elapsed;
  }
}

int _ryx_getHostName(char *buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  if (gethostname(buffer, size) != 0) return 0;
  buffer[size - 1] = '\0';
  return 1;
}

int _ryx_getHostByName(const char *name, uint32_t *address) {
  if (!name || !address) return 0;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return 0;
  int ok = 0;
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
      *address = sin->sin_addr.s_addr;
      ok = 1;
      break;
    }
  }
  freeaddrinfo(list);
  return ok;
}

int _ryx_getNetByName(const char *name, uint32_t *network) {
  if (!name || !network) return 0;
  struct netent entry;
  struct netent *found = nullptr;
  char work[8192];
  int herr = 0;
  if (getnetbyname_r(name, &entry, work, sizeof work, &found, &herr) != 0 || !found) return 0;
  if (found->n_net == 0) return 0;
  *network = static_cast<uint32_t>(found->n_net);
  return 1;
}

int _ryx_getServByName(const char *name, const char *protocol, uint16_t *port) {
  if (!name || !port) return 0;
  struct servent entry;
  struct servent *found = nullptr;
  char work[8192];
  if (getservbyname_r(name, protocol, &entry, work, sizeof work, &found) != 0 || !found) return 0;
  *port = ntohs(static_cast<uint16_t>(found->s_port));  // host order
  return 1;
}

void _ryx_getCurrentTime(_ryx_time *time) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time->seconds = static_cast<int64_t>(tv.tv_sec);
  time->milliseconds = static_cast<int32_t>(tv.tv_usec / 1000);
}

}  // extern "C"
