// The notifier thread and its state. Java threads change the watch sets and
// the server list through the native methods; the notifier keeps its poll
// list between passes and builds it anew only when the sets' membership has
// changed, and changes the channel list alone. A readable socket wakes its
// channel once and is then parked until the channel's next read re-arms it;
// re-arms and new watches reach the notifier at once through an eventfd in
// its poll list. It never blocks on Java: wake-up bytes are sent without
// waiting, and a connection whose buffer is full already holds a wake-up.
#include "jni/troxJniWakeup_int.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace troxjni {

bool parseWakeText(const char *text, size_t length, WakeText *out) {
  int64_t parts[2] = {0, 0};
  bool negative = false;
  int part = 0;
  size_t digits = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == ':') {
      if (part == 1 || digits == 0) return false;
      part = 1;
      digits = 0;
    } else if (c == '-') {
      // Only the connection type may be negative.
      if (part != 1 || digits != 0 || negative) return false;
      negative = true;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + (c - '0');
      if (parts[part] > (part == 1 && negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX)) return false;
      ++digits;
    } else {
      return false;
    }
  }
  if (part != 1 || digits == 0) return false;
  out->fd = static_cast<int32_t>(parts[0]);
  out->connType = static_cast<int32_t>(negative ? -parts[1] : parts[1]);
  return true;
}

void WatchSets::add(std::vector<int32_t> &set, int32_t fd) {
  if (!has(set, fd)) set.push_back(fd);
  if (&set == &read) unpark(fd);  // named again: readable wakes at once
  stamps[fd] = ++clock;
  ++version;
}

uint64_t WatchSets::stamp(int32_t fd) const {
  auto it = stamps.find(fd);
  return it == stamps.end() ? 0 : it->second;
}

void WatchSets::remove(std::vector<int32_t> &set, int32_t fd) {
  auto it = std::find(set.begin(), set.end(), fd);
  if (it != set.end()) set.erase(it);
  if (&set == &read) unpark(fd);
  if (!has(read, fd) && !has(write, fd)) stamps.erase(fd);
  ++version;
}

void WatchSets::park(int32_t fd) {
  if (!has(parked, fd)) parked.push_back(fd);
}

bool WatchSets::unpark(int32_t fd) {
  auto it = std::find(parked.begin(), parked.end(), fd);
  if (it == parked.end()) return false;
  parked.erase(it);
  return true;
}

bool WatchSets::has(const std::vector<int32_t> &set, int32_t fd) const {
  return std::find(set.begin(), set.end(), fd) != set.end();
}

bool applyWakeText(WatchSets &sets, int32_t *native, const WakeText &text) {
  // The first text names the socket, even 0; later a 0 closes.
  if (*native != -1 && text.fd == 0) return true;
  *native = text.fd;
  sets.add(sets.read, text.fd);
  if (text.connType < 4) sets.add(sets.write, text.fd);
  return false;
}

bool takeWakeText(WatchSets &sets, int32_t *native, const char *received, size_t length) {
  WakeText parsed;
  if (length > kWakeTextMax || !parseWakeText(received, length, &parsed)) return false;
  return applyWakeText(sets, native, parsed);
}

namespace {

constexpr int kPollMillis = 20;
constexpr int kBacklog = 11;
constexpr int kConnectMillis = 100;
constexpr int32_t kLastPort = 65535;
constexpr int kListenerRestPasses = 5;  // 100 ms of poll time-outs

struct ServerEntry {
  int32_t socket;
  int32_t port;
};

struct ChannelEntry {
  int32_t native;      // -1 until Java has named it
  int32_t connection;  // the Java side's wake-up connection
  uint64_t stamp;      // the native socket's stamp when this entry's text added it
};

struct Machinery {
  std::mutex lock;  // the sets, the server list, the channel list, the counters
  WatchSets sets;
  std::vector<ServerEntry> servers;
  std::vector<ChannelEntry> channels;
  int32_t listenerPort = 43210;
  int32_t serverPort = 43310;
  int listener = -1;
  int wakeFd = -1;               // eventfd: the notifier's own wake-up
  std::vector<int32_t> rearmed;  // unparked since the notifier's last pass
  int starts = 0;
  std::atomic<bool> running{false};
  std::thread notifier;
  std::mutex startStop;  // orders starts and stops
};

Machinery &machinery() {
  static Machinery *m = new Machinery;  // outlives the threads that call in
  return *m;
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

sockaddr_in loopback(int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Wakes the notifier from its poll. Called under the lock.
void signalNotifier(Machinery &m) {
  if (m.wakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t n = write(m.wakeFd, &one, sizeof one);
  (void)n;  // EAGAIN: the counter is already far from zero
}

void sendWakeup(int connection) {
  const char one = 0x01;
  if (send(connection, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
      errno != EWOULDBLOCK && errno != EINTR) {
    printf("notifyJavaChannel() failed\n");
    fflush(stdout);
  }
}

// Opens and closes a connection to a Java server's wake-up port; loopback
// connects complete at once, a slow one is given a short limit.
void connectServerPort(int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (s >= 0) {
    sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&p, 1, kConnectMillis) == 1 &&
           getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!ok) {
    printf("Connect() failed!\n");
    fflush(stdout);
  }
  if (s >= 0) close(s);
}

// Drops a channel entry: its connection is closed and leaves the sets, and
// its native socket leaves them too while nothing has added that number
// since (it may be a new descriptor of another channel by now).
void dropChannel(Machinery &m, size_t index) {
  ChannelEntry e = m.channels[index];
  m.channels.erase(m.channels.begin() + static_cast<std::ptrdiff_t>(index));
  m.sets.remove(m.sets.read, e.connection);
  if (e.native >= 0 && e.native != e.connection && m.sets.stamp(e.native) == e.stamp) {
    m.sets.remove(m.sets.read, e.native);
    m.sets.remove(m.sets.write, e.native);
  }
  shutdown(e.connection, SHUT_RDWR);
  close(e.connection);
}

size_t findChannel(Machinery &m, int32_t connection) {
  for (size_t i = 0; i < m.channels.size(); ++i)
    if (m.channels[i].connection == connection) return i;
  return m.channels.size();
}

// Reads one wake-up text from a connection and applies it. The buffer keeps
// room for the terminator; a closed or failed connection is dropped.
void readJavaChannel(Machinery &m, int32_t connection) {
  char text[kWakeTextMax + 1];
  ssize_t n = recv(connection, text, kWakeTextMax, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  std::lock_guard<std::mutex> guard(m.lock);
  size_t index = findChannel(m, connection);
  if (n <= 0) {
    printf("readJavaChannel() failed\n");
    fflush(stdout);
    if (index < m.channels.size()) dropChannel(m, index);
    return;
  }
  text[n] = '\0';
  if (index == m.channels.size()) return;
  ChannelEntry &e = m.channels[index];
  if (takeWakeText(m.sets, &e.native, text, static_cast<size_t>(n))) {
    dropChannel(m, index);
  } else {
    e.stamp = m.sets.stamp(e.native);
  }
}

// The inodes of the TCP sockets (IPv4 and IPv6) whose local port is `local`
// and whose peer's port is `remote`, from the kernel's socket tables.
std::vector<unsigned long> socketInodes(unsigned local, unsigned remote) {
  std::vector<unsigned long> out;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE *f = fopen(table, "re");
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f)) {  // the heading
      fclose(f);
      continue;
    }
    while (fgets(line, sizeof line, f)) {
      unsigned lport = 0, rport = 0;
      unsigned long inode = 0;
      if (sscanf(line, " %*s %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %*x %*s %*s %*s %*u %*d %lu", &lport, &rport,
                 &inode) == 3 &&
          lport == local && rport == remote && inode != 0)
        out.push_back(inode);
    }
    fclose(f);
  }
  return out;
}

// True when one of the sockets is a descriptor of this process.
bool ownsSocket(const std::vector<unsigned long> &inodes) {
  if (inodes.empty()) return false;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[sizeof "/proc/self/fd/" + sizeof e->d_name], link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(link, "socket:[%lu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// A wake-up connection is served only when its other end is a socket of
// this process (the Java side of this module): another local process could
// otherwise watch any descriptor of ours, or take one out of the sets.
bool fromThisProcess(int connection) {
  sockaddr_storage peer{}, self{};
  socklen_t peerLength = sizeof peer, selfLength = sizeof self;
  if (getpeername(connection, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
      getsockname(connection, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0 ||
      peer.ss_family != AF_INET || self.ss_family != AF_INET)
    return false;
  const unsigned peerPort = ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
  const unsigned selfPort = ntohs(reinterpret_cast<sockaddr_in *>(&self)->sin_port);
  return ownsSocket(socketInodes(peerPort, selfPort));
}

// Takes the waiting connections. False when accept() failed for want of
// descriptors or memory: the connection stays queued and the listener rests.
bool acceptJavaConnections(Machinery &m) {
  for (;;) {
    int c = accept4(m.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    if (!fromThisProcess(c)) {
      close(c);  // unread
      continue;
    }
    std::lock_guard<std::mutex> guard(m.lock);
    m.channels.push_back(ChannelEntry{-1, c, 0});
    m.sets.add(m.sets.read, c);
  }
}

// The notifier's poll list: the listener, the eventfd, then one entry per
// watched socket. Kept between passes; built anew when the sets' membership
// changes. A socket with nothing to poll for is left out by a negative
// descriptor, so a parked socket that has hung up does not wake every pass.
struct PollList {
  std::vector<pollfd> fds;
  std::vector<int32_t> sockets;                  // the socket of each entry
  std::unordered_map<int32_t, size_t> slot;      // socket -> entry
  std::unordered_map<int32_t, uint64_t> polled;  // socket -> its stamp when listed
  uint64_t version = ~uint64_t{0};

  void set(size_t i, short events) {
    fds[i].events = events;
    fds[i].fd = events ? sockets[i] : -1;
  }
  void build(const WatchSets &sets, int listener, int wakeFd) {
    fds.clear();
    sockets.clear();
    slot.clear();
    polled.clear();
    fds.push_back(pollfd{listener, POLLIN, 0});
    sockets.push_back(listener);
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    sockets.push_back(wakeFd);
    auto entry = [&](int32_t fd) -> size_t {
      auto it = slot.find(fd);
      if (it != slot.end()) return it->second;
      slot[fd] = fds.size();
      fds.push_back(pollfd{fd, 0, 0});
      sockets.push_back(fd);
      polled[fd] = sets.stamp(fd);
      return fds.size() - 1;
    };
    for (int32_t fd : sets.read) {
      size_t i = entry(fd);
      if (!sets.isParked(fd)) fds[i].events |= POLLIN;
    }
    for (int32_t fd : sets.write) fds[entry(fd)].events |= POLLOUT;
    for (size_t i = 2; i < fds.size(); ++i) set(i, fds[i].events);
    version = sets.version;
  }
  short revents(int32_t fd) const {
    auto it = slot.find(fd);
    if (it == slot.end() || fds[it->second].fd < 0 || (fds[it->second].revents & POLLNVAL))
      return 0;
    return fds[it->second].revents;
  }
  void stopReading(int32_t fd) {
    auto it = slot.find(fd);
    if (it != slot.end()) set(it->second, static_cast<short>(fds[it->second].events & ~POLLIN));
  }
  void startReading(int32_t fd) {
    auto it = slot.find(fd);
    if (it != slot.end()) set(it->second, static_cast<short>(fds[it->second].events | POLLIN));
  }
};

void notifyJavaChannel(Machinery *mp) {
  Machinery &m = *mp;
  PollList list;
  std::vector<ServerEntry> servers;
  std::vector<ChannelEntry> channels;
  int listenerRest = 0;  // passes left without polling the listener
  while (m.running.load()) {
    {
      std::lock_guard<std::mutex> guard(m.lock);
      if (list.version != m.sets.version) {
        list.build(m.sets, m.listener, m.wakeFd);
        servers = m.servers;
        channels = m.channels;
      } else {
        for (int32_t fd : m.rearmed)
          if (m.sets.has(m.sets.read, fd) && !m.sets.isParked(fd)) list.startReading(fd);
      }
      m.rearmed.clear();
      list.fds[0].events = static_cast<short>(listenerRest > 0 ? 0 : POLLIN);
      if (listenerRest > 0) --listenerRest;
    }
    int n = poll(list.fds.data(), list.fds.size(), kPollMillis);
    if (n <= 0) continue;
    if (list.fds[1].revents & POLLIN) {
      uint64_t count;
      ssize_t got = read(m.wakeFd, &count, sizeof count);
      (void)got;
    }
    // Readiness counts only for a socket still watched as it was polled: a
    // number closed and reused since then is another descriptor. Called
    // under the lock.
    auto current = [&](int32_t fd) {
      auto it = list.polled.find(fd);
      return it != list.polled.end() && it->second != 0 && m.sets.stamp(fd) == it->second;
    };
    const short kReadable = POLLIN | POLLHUP | POLLERR;
    {
      // A named socket that is not open leaves the sets instead of waking
      // every pass.
      std::lock_guard<std::mutex> guard(m.lock);
      for (size_t i = 2; i < list.fds.size(); ++i) {
        const int32_t fd = list.sockets[i];
        if (list.fds[i].fd >= 0 && (list.fds[i].revents & POLLNVAL) && current(fd)) {
          m.sets.remove(m.sets.read, fd);
          m.sets.remove(m.sets.write, fd);
        }
      }
    }
    if ((list.fds[0].revents & POLLIN) && !acceptJavaConnections(m))
      listenerRest = kListenerRestPasses;
    for (const ServerEntry &s : servers) {
      if (!(list.revents(s.socket) & kReadable)) continue;
      {
        std::lock_guard<std::mutex> guard(m.lock);
        if (!current(s.socket) || !m.sets.has(m.sets.read, s.socket)) continue;
        m.sets.remove(m.sets.read, s.socket);  // watched again by the next accept
      }
      connectServerPort(s.port);
    }
    for (const ChannelEntry &e : channels) {
      if (list.revents(e.connection) & kReadable) {
        readJavaChannel(m, e.connection);
        std::lock_guard<std::mutex> guard(m.lock);
        if (findChannel(m, e.connection) == m.channels.size()) continue;
      }
      short ev = e.native < 0 ? 0 : list.revents(e.native);
      if (!ev) continue;
      bool wake = false;
      {
        std::lock_guard<std::mutex> guard(m.lock);
        if (!current(e.native)) continue;
        if ((ev & kReadable) && m.sets.has(m.sets.read, e.native) && !m.sets.isParked(e.native)) {
          // One wake-up per readable episode: the channel's next read
          // re-arms the socket.
          m.sets.park(e.native);
          list.stopReading(e.native);
          wake = true;
        }
        if ((ev & POLLOUT) && m.sets.has(m.sets.write, e.native)) {
          m.sets.remove(m.sets.write, e.native);
          wake = true;
        }
      }
      if (wake) sendWakeup(e.connection);
    }
  }
}

void closeEntries(Machinery &m) {
  std::lock_guard<std::mutex> guard(m.lock);
  while (!m.channels.empty()) dropChannel(m, m.channels.size() - 1);
  m.servers.clear();
  m.sets = WatchSets{};
  m.rearmed.clear();
}

}  // namespace

int wakeStart() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> order(m.startStop);
  if (m.starts > 0) {
    ++m.starts;
    return 0;
  }
  closeEntries(m);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int32_t port;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    port = m.listenerPort;
  }
  for (;;) {
    if (port > kLastPort) {
      close(s);
      return -1;
    }
    sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
    ++port;
  }
  if (listen(s, kBacklog) != 0) {
    close(s);
    return -1;
  }
  setNonBlocking(s);
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.listenerPort = port;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(s);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.wakeFd = wake;
  }
  m.listener = s;
  m.running.store(true);
  try {
    m.notifier = std::thread(notifyJavaChannel, &m);
    pthread_setname_np(m.notifier.native_handle(), "troxNotifier");
  } catch (...) {
    m.running.store(false);
    close(s);
    m.listener = -1;
    {
      std::lock_guard<std::mutex> guard(m.lock);
      m.wakeFd = -1;
    }
    close(wake);
    return -1;
  }
  m.starts = 1;
  return 0;
}

void wakeStop() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> order(m.startStop);
  if (m.starts == 0 || --m.starts > 0) return;
  m.running.store(false);
  {
    std::lock_guard<std::mutex> guard(m.lock);
    signalNotifier(m);
  }
  if (m.notifier.joinable()) m.notifier.join();
  close(m.listener);
  m.listener = -1;
  int wake;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    wake = m.wakeFd;
    m.wakeFd = -1;
  }
  close(wake);
  closeEntries(m);
}

bool wakeRunning() { return machinery().running.load(); }

int32_t wakeListenerPort() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.listenerPort;
}

void wakeWatchRead(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.sets.add(m.sets.read, fd);
  signalNotifier(m);
}

void wakeRearmRead(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  if (!m.sets.unpark(fd)) return;
  m.rearmed.push_back(fd);
  signalNotifier(m);
}

void wakeUnwatch(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.sets.remove(m.sets.read, fd);
  m.sets.remove(m.sets.write, fd);
}

void wakeUnwatchRead(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.sets.remove(m.sets.read, fd);
}

int32_t wakeServerPort() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.serverPort;
}

void wakeAddServer(int32_t serverSocket, int32_t port) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.serverPort = port;
  m.servers.push_back(ServerEntry{serverSocket, port});
  m.sets.add(m.sets.read, serverSocket);
  signalNotifier(m);
}

int32_t wakeFindServer(int32_t serverSocket) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  for (const ServerEntry &s : m.servers)
    if (s.socket == serverSocket) return s.port;
  return -1;
}

void wakeRemoveServer(int32_t serverSocket) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.sets.remove(m.sets.read, serverSocket);
  for (size_t i = 0; i < m.servers.size(); ++i) {
    if (m.servers[i].socket == serverSocket) {
      m.servers.erase(m.servers.begin() + static_cast<std::ptrdiff_t>(i));
      ++m.sets.version;
      return;
    }
  }
}

void wakeSetPorts(int32_t listenerPort, int32_t serverPort) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  m.listenerPort = listenerPort;
  m.serverPort = serverPort;
}

WatchSets wakeSetsCopy() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.sets;
}

std::vector<int32_t> wakeChannelSockets() {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  std::vector<int32_t> out;
  for (const ChannelEntry &e : m.channels) out.push_back(e.native);
  return out;
}

}  // namespace troxjni
