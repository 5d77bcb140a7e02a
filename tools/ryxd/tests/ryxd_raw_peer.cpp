// A raw client of ryxd for tests that run it as another user:
//   ryxd_raw_peer PORT
// Connects to 127.0.0.1:PORT and prints one line: "closed" when the daemon
// closes the connection before its version record, else "open", then takes
// part in the bus: listens on everything, sends one message into a session
// inbox ("_INBOX.rootsess.1") and prints "read" for every message it gets
// within a second.
//   ryxd_raw_peer PORT FROM
// Connects from 127.0.0.1:FROM, sends its version record and that message
// at once, without waiting for the daemon, and closes: prints "sent", or
// "no bind" when FROM cannot be had.
//   ryxd_raw_peer PORT flood LISTENERS CONNECTS
// Opens LISTENERS listening sockets, connects to the daemon and closes at
// once, CONNECTS times or until the daemon's backlog is full, prints
// "ready", the listeners and the connects, and holds its listeners until
// its standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ryxd/tests/raw_client.h"

using namespace ryxd_test;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int send_and_close(uint16_t port, uint16_t from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in self = loopback(from), daemon = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::printf("no bind\n");
    return 0;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) != 0) {
    std::printf("no connection\n");
    return 1;
  }
  Bytes all = cat({be32(0), be32(4), be32(1), data_msg("_INBOX.rootsess.1", "from another user")});
  bool sent = send(fd, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
  close(fd);
  std::printf(sent ? "sent\n" : "not sent\n");
  return sent ? 0 : 1;
}

int flood(uint16_t port, int listeners, int connects) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> held;
  for (int i = 0; i < listeners; ++i) {
    int fd = socket(i % 2 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    held.push_back(fd);
    if (listen(fd, 1) != 0) break;  // an unbound socket listens on a free port
  }
  sockaddr_in daemon = loopback(port);
  int made = 0;
  for (; made < connects; ++made) {
    // A connect the backlog has no room for ends the loop.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    bool done = connect(fd, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) == 0;
    if (!done && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      done = poll(&p, 1, 100) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    close(fd);
    if (!done) break;
  }
  std::printf("ready %zu %d\n", held.size(), made);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[2], "flood") == 0)
    return flood(static_cast<uint16_t>(std::atoi(argv[1])), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 3) return send_and_close(static_cast<uint16_t>(std::atoi(argv[1])), static_cast<uint16_t>(std::atoi(argv[2])));
  if (argc != 2) {
    std::fprintf(stderr, "usage: ryxd_raw_peer PORT [FROM | flood LISTENERS CONNECTS]\n");
    return 2;
  }
  Raw raw;
  if (!raw.connect(static_cast<uint16_t>(std::atoi(argv[1])))) {
    std::printf("no connection\n");
    return 1;
  }
  if (!handshake_v4(raw)) {
    std::printf("closed\n");
    return 0;
  }
  std::printf("open\n");
  std::fflush(stdout);
  raw.write(listen_msg(">"));
  raw.write(data_msg("_INBOX.rootsess.1", "from another user"));
  while (!raw.read_msg(1000).empty()) std::printf("read\n");
  return 0;
}
