// Helpers of the Quor3 client benchmarks that run servers: ryxd and quor3d
// of the same build first on PATH, and nats-server on a free port with a
// patient connect for the NATS columns.
#ifndef BENCH_QUOR3_BENCH_PEERS_H
#define BENCH_QUOR3_BENCH_PEERS_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef Q3_BENCH_NATS
#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>

extern char** environ;
#endif

namespace q3bench {

// The folder of this program first on PATH, so the ryxd and quor3d of the
// same build are the ones started.
inline void OwnFolderFirstOnPath() {
  static bool done = false;
  if (done) return;
  done = true;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string dir(self, size_t(n));
  dir.resize(dir.rfind('/'));
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir + ":" + (path ? path : "")).c_str(), 1);
}

#ifdef Q3_BENCH_NATS
// A port on 127.0.0.1 where nothing listens right now.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// /usr/sbin/nats-server on 127.0.0.1:port, its output discarded.
inline pid_t StartNats(int port) {
  const std::string p = std::to_string(port);
  char* argv[] = {const_cast<char*>("nats-server"), const_cast<char*>("-a"),
                  const_cast<char*>("127.0.0.1"), const_cast<char*>("-p"),
                  const_cast<char*>(p.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/usr/sbin/nats-server", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Connects, trying for up to 2 s while the server starts.
inline natsConnection* Connect(natsOptions* opts) {
  natsConnection* c = nullptr;
  for (int i = 0; i < 200; ++i) {
    if (natsConnection_Connect(&c, opts) == NATS_OK) return c;
    usleep(10000);
  }
  return nullptr;
}
#endif

}  // namespace q3bench

#endif  // BENCH_QUOR3_BENCH_PEERS_H
