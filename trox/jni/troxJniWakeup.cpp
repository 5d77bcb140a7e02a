// The notifier thread and its state. Java threads change the watch sets and
// the server list through the native methods; the notifier waits on an
// epoll set that it brings in line with the sets only when their membership
// has changed, and changes the channel list alone. A readable socket wakes
// its channel once and is then parked until the channel's next read re-arms
// it; the re-arm arms the socket's one-shot registration from the reading
// thread (the notifier is not woken for it), and new watches reach the
// notifier at once through an eventfd in its set. It never blocks on Java: wake-up bytes are sent without
// waiting, and a connection whose buffer is full already holds a wake-up.
// A socket whose other end is a channel of this process answering it one
// message at a time is "covered": that channel's writes wake it, and the
// notifier neither watches it for reading nor is re-armed by its reads
// (see rearm and wakeCovered); it only looks at it now and then.
#include "jni/troxJniWakeup_int.h"

#include <algorithm>

#ifndef _WIN32  // the Windows machinery: trox/win32/jni/troxJniWakeupWin.cpp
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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "peer/TcpPeer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#endif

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

#ifndef _WIN32
namespace {

constexpr int kPollMillis = 20;
// A burst of new channels never overflows the listener's queue.
constexpr int kBacklog = SOMAXCONN;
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

// A native socket a wake-up text has named: the stamp the text gave it, the
// channel's wake-up connection, its two addresses (empty unless it is an
// internet socket) and, when the other end of its connection is a named
// socket of this process too, that socket with its stamp. Valid while the
// socket keeps that stamp.
struct NamedSocket {
  uint64_t stamp = 0;
  int32_t connection = -1;
  std::string local, remote;
  bool nonBlocking = false;
  bool claimed = false;  // parked by a writer's claim, not yet finished
  // The channel has read since it last woke its peer from its own writing
  // thread. A writer that only writes (a stream, read by the other side
  // between its sends) leaves the wake-ups to the notifier, whose delay lets
  // one wake-up serve several messages; a request answered by a reply wakes
  // at once.
  bool answered = true;
  bool queued = false;  // its channel's last write or flush left bytes queued
  uint32_t queuedMessages = 0;  // messages its channel wrote since its queue was last empty
  // Read interest left to the peer's writes (see wakeRearmReadWhole): the
  // registration is not armed for reading while this is set.
  bool covered = false;
  bool byPeer = false;   // parked by the peer's writing thread, not by the notifier
  uint32_t episode = 0;  // messages the peer sent since the park (kUnknownSends: unknown)
  int32_t other = -1;
  uint64_t otherStamp = 0;
};

// What a call counts as sent when it cannot tell how many messages it sent.
constexpr uint32_t kUnknownSends = 2;

// A watched socket's registration in the notifier's epoll set: the stamp it
// was registered with and what it is armed for (0: off, after it reported).
struct Registration {
  uint64_t stamp;
  uint32_t armed;
};

// The notifier's connect to a Java server's wake-up port that is still in
// progress, and when it is given up.
struct ServerConnect {
  int socket;
  std::chrono::steady_clock::time_point until;
};
// The most such connects at once; past it a connect that cannot complete at
// once is given up.
constexpr size_t kMaxServerConnects = 256;

struct Machinery {
  std::mutex lock;  // the sets, the server list, the channel list, the counters
  WatchSets sets;
  std::vector<ServerEntry> servers;
  std::vector<ChannelEntry> channels;
  int32_t listenerPort = 43210;
  int32_t serverPort = 43310;
  int listener = -1;
  int wakeFd = -1;   // eventfd: the notifier's own wake-up
  int epollFd = -1;  // what the notifier waits on
  std::unordered_map<int32_t, Registration> registered;  // watched sockets in the epoll set
  std::unordered_map<int32_t, NamedSocket> named;         // sockets named by a channel's text
  size_t coveredCount = 0;  // covered sockets the notifier's sweep looks at (an upper bound)
  std::vector<ServerConnect> connecting;  // the notifier's own
  std::atomic<int> connectMillis{kConnectMillis};  // the limit of each of them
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

bool readableNow(int32_t fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void sendWakeup(int connection) {
  const char one = 0x01;
  if (send(connection, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
      errno != EWOULDBLOCK && errno != EINTR) {
    printf("notifyJavaChannel() failed\n");
    fflush(stdout);
  }
}

// An internet address as bytes (an IPv4-mapped IPv6 address as its IPv4
// form, so both ends of a connection between the families compare); empty
// for other families.
std::string addressKey(const sockaddr_storage &a) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const char *bytes = nullptr;
  const void *port = nullptr;
  size_t length = 0;
  if (a.ss_family == AF_INET) {
    const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(&a);
    bytes = reinterpret_cast<const char *>(&v4->sin_addr);
    length = 4;
    port = &v4->sin_port;
  } else if (a.ss_family == AF_INET6) {
    const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    bytes = reinterpret_cast<const char *>(&v6->sin6_addr);
    length = 16;
    if (memcmp(bytes, kMapped, sizeof kMapped) == 0) {
      bytes += 12;
      length = 4;
    }
    port = &v6->sin6_port;
  } else {
    return std::string();
  }
  std::string key(bytes, length);
  key.append(static_cast<const char *>(port), 2);
  return key;
}

bool isNamed(const Machinery &m, int32_t fd, const NamedSocket &n) {
  return n.stamp != 0 && m.sets.stamp(fd) == n.stamp;
}

// The entry of a socket while it is named with the stamp its text gave it.
NamedSocket *namedEntry(Machinery &m, int32_t fd) {
  auto it = m.named.find(fd);
  return it == m.named.end() || !isNamed(m, fd, it->second) ? nullptr : &it->second;
}

bool isCoveredNow(Machinery &m, int32_t fd) {
  const NamedSocket *n = namedEntry(m, fd);
  return n && n->covered;
}

void uncover(Machinery &m, int32_t fd, NamedSocket &n);

// Records the socket a text has just named, with its addresses, and links it
// with the named socket of this process at the other end of its connection
// if there is one. Entries whose socket has lost its stamp go on the way.
// Called under the lock.
void nameSocket(Machinery &m, int32_t fd, int32_t connection) {
  NamedSocket n;
  n.stamp = m.sets.stamp(fd);
  n.connection = connection;
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
      getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remoteLength) == 0) {
    n.local = addressKey(local);
    n.remote = addressKey(remote);
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  n.nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  for (auto it = m.named.begin(); it != m.named.end();) {
    if (it->first == fd || !isNamed(m, it->first, it->second)) {
      it = m.named.erase(it);
      continue;
    }
    NamedSocket &o = it->second;
    if (!n.local.empty() && o.local == n.remote && o.remote == n.local) {
      // Covered by the socket this number named before: watched again.
      if (o.covered) uncover(m, it->first, o);
      n.other = it->first;
      n.otherStamp = o.stamp;
      o.other = fd;
      o.otherStamp = n.stamp;
    }
    ++it;
  }
  if (n.stamp != 0) m.named[fd] = std::move(n);
}

void connectFailed() {
  printf("Connect() failed!\n");
  fflush(stdout);
}

// Opens and closes a connection to a Java server's wake-up port. Loopback
// connects complete at once; one the port's full queue holds up is left to
// complete (or fail) while the notifier goes on, and is closed when it has,
// or after a short limit (see settleServerConnects). Notifier thread only.
void connectServerPort(Machinery &m, int32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return connectFailed();
  sockaddr_in a = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    close(s);
    return;
  }
  if (errno == EINPROGRESS && m.connecting.size() < kMaxServerConnects) {
    m.connecting.push_back(
        ServerConnect{s, std::chrono::steady_clock::now() + std::chrono::milliseconds(m.connectMillis.load())});
    return;
  }
  connectFailed();
  close(s);
}

// Closes the server connects that have completed, failed or run out of time.
void settleServerConnects(Machinery &m) {
  if (m.connecting.empty()) return;
  std::vector<pollfd> polled;
  for (const ServerConnect &c : m.connecting) polled.push_back(pollfd{c.socket, POLLOUT, 0});
  if (poll(polled.data(), polled.size(), 0) < 0) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<ServerConnect> left;
  for (size_t i = 0; i < polled.size(); ++i) {
    const ServerConnect &c = m.connecting[i];
    if (polled[i].revents == 0 && now < c.until) {
      left.push_back(c);
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (polled[i].revents == 0 || getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      connectFailed();
    close(c.socket);
  }
  m.connecting.swap(left);
}

// Drops a channel entry: its connection is closed and leaves the sets, and
// its native socket leaves them too while nothing has added that number
// since (it may be a new descriptor of another channel by now).
void settleRegistration(Machinery &m, int32_t fd);

void dropChannel(Machinery &m, size_t index) {
  ChannelEntry e = m.channels[index];
  m.channels.erase(m.channels.begin() + static_cast<std::ptrdiff_t>(index));
  m.sets.remove(m.sets.read, e.connection);
  settleRegistration(m, e.connection);
  if (e.native >= 0 && e.native != e.connection && m.sets.stamp(e.native) == e.stamp) {
    m.sets.remove(m.sets.read, e.native);
    m.sets.remove(m.sets.write, e.native);
    settleRegistration(m, e.native);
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
    nameSocket(m, e.native, e.connection);
  }
}

// Of the socket inodes, those that are descriptors of this process (each
// found is set to 0). One walk of this process's descriptors, ended once
// every one is found.
void findOwnSockets(std::vector<unsigned long> &inodes) {
  size_t left = 0;
  for (unsigned long inode : inodes) left += inode != 0;
  if (left == 0) return;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return;
  while (left > 0) {
    dirent *e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    char path[sizeof "/proc/self/fd/" + sizeof e->d_name], link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(link, "socket:[%lu]", &inode) != 1 || inode == 0) continue;
    for (unsigned long &wanted : inodes) {
      if (wanted == inode) {
        wanted = 0;
        --left;
      }
    }
  }
  closedir(d);
}

// The socket inode of the other end of an accepted wake-up connection, when
// that end is a socket of this user on this host; 0 otherwise.
unsigned long peerInode(q3peer::TcpTables &tables, int connection) {
  q3peer::TcpSocket end;
  if (!tables.PeerSocket(connection, &end) || end.uid < 0 || static_cast<uid_t>(end.uid) != geteuid())
    return 0;
  return end.inode;
}

// The most connections one pass takes from the listener and checks (the
// rest wait in the queue for the next pass).
constexpr size_t kAcceptBatch = 64;

// Takes the waiting connections. A wake-up connection is served only when
// its other end is a socket of this process (the Java side of this module):
// another local process could otherwise watch any descriptor of ours, or
// take one out of the sets. Each connection's own entry is asked of the
// kernel, and one walk of this process's descriptors checks a whole batch;
// the others are closed unread. False when accept() failed for want of
// descriptors or memory: the connection stays queued and the listener rests.
bool acceptJavaConnections(Machinery &m) {
  std::vector<int> taken;
  std::vector<unsigned long> inodes;
  bool ok = true;
  q3peer::TcpTables tables;
  while (taken.size() < kAcceptBatch) {
    int c = accept4(m.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      ok = !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
      break;
    }
    taken.push_back(c);
    inodes.push_back(peerInode(tables, c));
  }
  std::vector<unsigned long> unfound = inodes;
  findOwnSockets(unfound);
  for (size_t i = 0; i < taken.size(); ++i) {
    if (inodes[i] == 0 || unfound[i] != 0) {
      close(taken[i]);  // unread
      continue;
    }
    std::lock_guard<std::mutex> guard(m.lock);
    m.channels.push_back(ChannelEntry{-1, taken[i], 0});
    m.sets.add(m.sets.read, taken[i]);
  }
  return ok;
}

// The notifier waits on one epoll set: the listener and the eventfd
// level-triggered, every watched socket one-shot with what it is watched
// for (readable unless parked, writable while in the write set). A
// registration that has reported is off until it is armed again: by the
// notifier for what is still wanted, or by the channel's next read, which
// arms it from the reading thread (no wake-up of the notifier). Each
// socket's registration carries its stamp, so an event of a number that was
// closed and reused since is not taken for the new descriptor's. Called
// under the lock.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

uint64_t registrationTag(int32_t fd, uint64_t stamp) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(stamp)) << 32) | static_cast<uint32_t>(fd);
}

uint32_t wantedEvents(const WatchSets &sets, int32_t fd) {
  uint32_t events = 0;
  if (sets.has(sets.read, fd) && !sets.isParked(fd)) events |= EPOLLIN;
  if (sets.has(sets.write, fd)) events |= EPOLLOUT;
  return events;
}

// The same for the registration: a socket covered by its peer's writes is
// not watched for reading.
uint32_t wantedEvents(Machinery &m, int32_t fd) {
  uint32_t events = wantedEvents(m.sets, fd);
  if ((events & EPOLLIN) && isCoveredNow(m, fd)) events &= ~static_cast<uint32_t>(EPOLLIN);
  return events;
}

// Arms a registered socket for what it is wanted for now (nothing while
// parked with no write interest: it stays off). A socket not registered yet
// is armed by the notifier's next reconciliation.
void armSocket(Machinery &m, int32_t fd) {
  auto it = m.registered.find(fd);
  if (it == m.registered.end() || it->second.stamp != m.sets.stamp(fd)) return;
  const uint32_t wanted = wantedEvents(m, fd);
  if (wanted == it->second.armed || wanted == 0) return;
  epoll_event ev{};
  ev.events = wanted | EPOLLONESHOT;
  ev.data.u64 = registrationTag(fd, it->second.stamp);
  if (epoll_ctl(m.epollFd, EPOLL_CTL_MOD, fd, &ev) == 0) it->second.armed = wanted;
}

// A socket covered by its peer's writes goes back to the notifier's watch:
// armed for reading unless parked (then its channel's next read arms it).
void uncover(Machinery &m, int32_t fd, NamedSocket &n) {
  if (!n.covered) return;
  n.covered = false;
  armSocket(m, fd);
}

// The named socket at the other end of `fd`'s connection, while the link
// holds both ways; found also for a socket that has just left the sets (its
// entry goes only when another text comes). Called under the lock.
NamedSocket *linkedPeer(Machinery &m, int32_t fd, int32_t *peer) {
  auto self = m.named.find(fd);
  if (self == m.named.end() || self->second.other < 0) return nullptr;
  auto other = m.named.find(self->second.other);
  if (other == m.named.end() || other->second.stamp != self->second.otherStamp ||
      !isNamed(m, other->first, other->second) || other->second.other != fd ||
      other->second.otherStamp != self->second.stamp)
    return nullptr;
  *peer = other->first;
  return &other->second;
}

// The socket `fd`'s writes cover, when there is one.
NamedSocket *coveredPeer(Machinery &m, int32_t fd, int32_t *peer) {
  NamedSocket *o = linkedPeer(m, fd, peer);
  return o && o->covered ? o : nullptr;
}

// A socket that stops writing the way its covered peer relies on (closed,
// unwatched, another call) hands the peer back to the notifier.
void leavePeer(Machinery &m, int32_t fd) {
  int32_t peer = -1;
  if (NamedSocket *o = coveredPeer(m, fd, &peer)) uncover(m, peer, *o);
}

// Takes a socket that has left both sets out of the epoll set at once, on
// the thread that took it out (before its owner closes it); one still
// watched for the other direction is armed for what is left.
void settleRegistration(Machinery &m, int32_t fd) {
  leavePeer(m, fd);
  if (m.sets.has(m.sets.read, fd) || m.sets.has(m.sets.write, fd)) {
    armSocket(m, fd);
    return;
  }
  auto it = m.registered.find(fd);
  if (it == m.registered.end()) return;
  epoll_event ev{};
  (void)epoll_ctl(m.epollFd, EPOLL_CTL_DEL, fd, &ev);
  m.registered.erase(it);
}

// The notifier's view of the channels and servers, and the lookups from a
// socket to them; built anew with the epoll set's reconciliation.
struct Routing {
  std::vector<ServerEntry> servers;
  std::vector<ChannelEntry> channels;
  std::unordered_map<int32_t, size_t> connectionAt;  // connection -> channel
  std::unordered_map<int32_t, size_t> nativeAt;      // native socket -> its first channel
  std::unordered_map<int32_t, size_t> serverAt;      // server socket -> server
  uint64_t version = ~uint64_t{0};
};

// Brings the epoll set in line with the sets after their membership has
// changed: registrations of sockets that left (or were stamped anew) go, new
// members come in, changed interest is armed. A named socket that epoll
// refuses (not open, or not a socket) leaves the sets instead of being
// watched in vain. Called under the lock.
void reconcile(Machinery &m, Routing &r) {
  std::unordered_set<int32_t> members(m.sets.read.begin(), m.sets.read.end());
  members.insert(m.sets.write.begin(), m.sets.write.end());
  for (auto it = m.registered.begin(); it != m.registered.end();) {
    const int32_t fd = it->first;
    const bool member = members.count(fd) != 0;
    if (member && m.sets.stamp(fd) == it->second.stamp) {
      ++it;
      continue;
    }
    epoll_event ev{};
    (void)epoll_ctl(m.epollFd, EPOLL_CTL_DEL, fd, &ev);  // gone already if it was closed
    it = m.registered.erase(it);
  }
  std::vector<int32_t> refused;
  auto enter = [&](int32_t fd) {
    auto it = m.registered.find(fd);
    if (it != m.registered.end()) {
      armSocket(m, fd);
      return;
    }
    const uint64_t stamp = m.sets.stamp(fd);
    const uint32_t wanted = wantedEvents(m, fd);
    epoll_event ev{};
    ev.events = wanted | EPOLLONESHOT;
    ev.data.u64 = registrationTag(fd, stamp);
    // With nothing wanted (parked, no write interest) it reports at most
    // a hang-up, once.
    int rc = epoll_ctl(m.epollFd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(m.epollFd, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0) {
      refused.push_back(fd);
      return;
    }
    m.registered[fd] = Registration{stamp, wanted};
  };
  for (int32_t fd : m.sets.read) enter(fd);
  for (int32_t fd : m.sets.write) enter(fd);
  for (int32_t fd : refused) {
    m.sets.remove(m.sets.read, fd);
    m.sets.remove(m.sets.write, fd);
  }
  r.servers = m.servers;
  r.channels = m.channels;
  r.connectionAt.clear();
  r.nativeAt.clear();
  r.serverAt.clear();
  for (size_t i = 0; i < r.servers.size(); ++i) r.serverAt.emplace(r.servers[i].socket, i);
  for (size_t i = 0; i < r.channels.size(); ++i) {
    r.connectionAt.emplace(r.channels[i].connection, i);
    if (r.channels[i].native >= 0) r.nativeAt.emplace(r.channels[i].native, i);
  }
  r.version = m.sets.version;
}

void setListenerInterest(Machinery &m, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = kListenerTag;
  (void)epoll_ctl(m.epollFd, EPOLL_CTL_MOD, m.listener, &ev);
}

// One reported socket: a server's (connect to its wake-up port once), a
// wake-up connection's (read its text), a channel's native socket (wake the
// channel once per readable episode, once for writable). Whatever is still
// wanted afterwards is armed again.
void serveSocket(Machinery &m, const Routing &r, int32_t fd, uint32_t stampBits, uint32_t events) {
  const uint32_t kReadable = EPOLLIN | EPOLLHUP | EPOLLERR;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.registered.find(fd);
    if (it == m.registered.end() || static_cast<uint32_t>(it->second.stamp) != stampBits ||
        m.sets.stamp(fd) != it->second.stamp)
      return;  // an earlier registration of this number
    it->second.armed = 0;  // one-shot: off until armed again
  }
  auto server = r.serverAt.find(fd);
  if (server != r.serverAt.end() && (events & kReadable)) {
    bool connect = false;
    {
      std::lock_guard<std::mutex> guard(m.lock);
      if (m.sets.has(m.sets.read, fd)) {
        m.sets.remove(m.sets.read, fd);  // watched again by the next accept
        connect = true;
      }
    }
    if (connect) connectServerPort(m, r.servers[server->second].port);
  }
  auto connection = r.connectionAt.find(fd);
  if (connection != r.connectionAt.end() && (events & kReadable)) readJavaChannel(m, fd);
  int wakeConnection = -1;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    auto native = r.nativeAt.find(fd);
    if (native != r.nativeAt.end() && m.sets.stamp(fd) != 0) {
      bool wake = false;
      // One wake-up per readable episode: the channel's next read re-arms
      // the socket. A report that a read has answered since (it took
      // everything before this pass came to it) wakes nobody: the socket
      // is armed again below.
      if ((events & kReadable) && m.sets.has(m.sets.read, fd) && !m.sets.isParked(fd) &&
          readableNow(fd)) {
        m.sets.park(fd);
        if (NamedSocket *n = namedEntry(m, fd)) {
          n->byPeer = false;
          n->episode = 0;
        }
        wake = true;
      }
      // An error or a hang-up answers a wait for writable too (the write
      // reports it), instead of being reported again and again.
      if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && m.sets.has(m.sets.write, fd)) {
        m.sets.remove(m.sets.write, fd);
        wake = true;
      }
      if (wake) wakeConnection = r.channels[native->second].connection;
    }
    armSocket(m, fd);
  }
  if (wakeConnection >= 0) sendWakeup(wakeConnection);
}

void sweepCovered(Machinery &m);

void notifyJavaChannel(Machinery *mp) {
  Machinery &m = *mp;
  Routing routing;
  epoll_event ready[64];
  int listenerRest = 0;  // passes left without watching the listener
  auto nextSweep = std::chrono::steady_clock::now();
  while (m.running.load()) {
    const auto now = std::chrono::steady_clock::now();
    const bool sweep = now >= nextSweep;
    if (sweep) nextSweep = now + std::chrono::milliseconds(kPollMillis);
    {
      std::lock_guard<std::mutex> guard(m.lock);
      // A refused socket leaving the sets changes them again: once more.
      for (int i = 0; i < 2 && routing.version != m.sets.version; ++i) reconcile(m, routing);
      if (sweep && m.coveredCount > 0) sweepCovered(m);
    }
    if (listenerRest > 0 && --listenerRest == 0) setListenerInterest(m, EPOLLIN);
    settleServerConnects(m);
    int n = epoll_wait(m.epollFd, ready, 64, kPollMillis);
    if (n <= 0) continue;
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = ready[i].data.u64;
      if (tag == kListenerTag) {
        accept = true;
      } else if (tag == kWakeTag) {
        uint64_t count;
        ssize_t got = read(m.wakeFd, &count, sizeof count);
        (void)got;
      }
    }
    if (accept && !acceptJavaConnections(m)) {
      setListenerInterest(m, 0);
      listenerRest = kListenerRestPasses;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = ready[i].data.u64;
      if (tag == kListenerTag || tag == kWakeTag) continue;
      serveSocket(m, routing, static_cast<int32_t>(static_cast<uint32_t>(tag)),
                  static_cast<uint32_t>(tag >> 32), ready[i].events);
    }
  }
}

void closeEntries(Machinery &m) {
  for (const ServerConnect &c : m.connecting) close(c.socket);
  m.connecting.clear();
  std::lock_guard<std::mutex> guard(m.lock);
  while (!m.channels.empty()) dropChannel(m, m.channels.size() - 1);
  m.servers.clear();
  m.sets = WatchSets{};
  m.registered.clear();
  m.named.clear();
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
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event listenerEvent{}, wakeEvent{};
  listenerEvent.events = EPOLLIN;
  listenerEvent.data.u64 = kListenerTag;
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeTag;
  if (wake < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, s, &listenerEvent) != 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wakeEvent) != 0) {
    close(s);
    if (wake >= 0) close(wake);
    if (ep >= 0) close(ep);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(m.lock);
    m.wakeFd = wake;
    m.epollFd = ep;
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
      m.epollFd = -1;
    }
    close(wake);
    close(ep);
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
  int wake, ep;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    wake = m.wakeFd;
    m.wakeFd = -1;
    ep = m.epollFd;
    m.epollFd = -1;
  }
  close(wake);
  close(ep);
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

namespace {

// The end of a read on `fd`'s channel. `whole`: the read returned a whole
// message and left nothing buffered. Called under the lock.
void rearm(Machinery &m, int32_t fd, bool whole) {
  auto named = m.named.find(fd);
  if (named != m.named.end()) named->second.answered = true;
  if (!m.sets.unpark(fd)) return;  // no wake-up answered: a covered socket stays so
  NamedSocket *n = namedEntry(m, fd);
  if (!n) {
    armSocket(m, fd);
    return;
  }
  n->claimed = false;  // a writer's claim ends here
  const bool byPeer = n->byPeer;
  const uint32_t episode = n->episode;
  n->byPeer = false;
  n->episode = 0;
  // The peer's writing thread woke this channel for exactly one message,
  // and this read took that message whole with nothing behind it: the
  // socket holds no more than what the peer's later writes bring, and each
  // of those wakes this channel itself. A blocking peer could stall in its
  // write before waking anyone, so only a non-blocking one covers.
  int32_t peer = -1;
  const NamedSocket *p = whole && byPeer && episode == 1 ? linkedPeer(m, fd, &peer) : nullptr;
  if (p && p->nonBlocking) {
    if (n->covered) return;  // nothing to arm
    // Taking the socket from the notifier: nothing may be waiting in it
    // already, and the registration must not be armed for reading (the
    // claim before the peer's write took that off).
    auto reg = m.registered.find(fd);
    if (reg != m.registered.end() && reg->second.stamp == n->stamp &&
        (reg->second.armed & EPOLLIN) == 0 && !readableNow(fd)) {
      n->covered = true;
      ++m.coveredCount;
      return;
    }
  }
  n->covered = false;
  armSocket(m, fd);  // the notifier's wait sees it at once
}

// Bytes a writer's call has sent, or may have sent (kUnknownSends), to a
// socket its writes cover: the peer's channel is woken unless a wake-up is
// still unanswered. False when `fd` covers no socket. Called under the lock.
bool wakeCovered(Machinery &m, int32_t fd, uint32_t messages) {
  int32_t peer = -1;
  NamedSocket *o = namedEntry(m, fd) ? coveredPeer(m, fd, &peer) : nullptr;
  if (!o) return false;
  if (messages == 0) return true;
  if (m.sets.isParked(peer)) {
    o->episode += messages;
    return true;
  }
  if (!m.sets.has(m.sets.read, peer)) return true;  // not watched for reading
  NamedSocket &self = m.named[fd];  // named: checked above
  if (!self.answered) {
    // A second message before this channel has read: a stream. Its
    // wake-ups go back to the notifier (armed now, it sees these bytes),
    // whose delay lets one wake-up serve several messages.
    uncover(m, peer, *o);
    return true;
  }
  self.answered = false;
  m.sets.park(peer);
  o->byPeer = true;
  o->episode = messages;
  sendWakeup(o->connection);
  return true;
}

// The notifier's check of the covered sockets, a few times a second: one
// that is readable with no wake-up pending (bytes that came another way
// than the calls that account for them) wakes its channel and goes back to
// the notifier at that read. Called under the lock.
void sweepCovered(Machinery &m) {
  std::vector<pollfd> polls;
  size_t covered = 0;
  for (auto &entry : m.named) {
    if (!entry.second.covered || !isNamed(m, entry.first, entry.second)) continue;
    ++covered;
    if (!m.sets.isParked(entry.first) && m.sets.has(m.sets.read, entry.first))
      polls.push_back(pollfd{entry.first, POLLIN, 0});
  }
  m.coveredCount = covered;
  if (polls.empty() || poll(polls.data(), polls.size(), 0) <= 0) return;
  for (const pollfd &p : polls) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    NamedSocket &n = m.named[p.fd];
    m.sets.park(p.fd);
    n.byPeer = false;
    n.episode = 0;
    sendWakeup(n.connection);
  }
}

}  // namespace

void wakeRearmRead(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  rearm(m, fd, false);
}

void wakeRearmReadWhole(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  rearm(m, fd, true);
}

void wakeLeavePeer(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  leavePeer(m, fd);
}

bool wakeIsCovered(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  return isCoveredNow(m, fd);
}

namespace {

// The named socket of this process at the other end of `fd`'s connection,
// while it is watched for reading, not parked and in the notifier's epoll
// set with the stamp its name gave it; nullptr otherwise. Called under the
// lock.
NamedSocket *wakeablePeer(Machinery &m, int32_t fd, int32_t *peer, bool *writerNonBlocking) {
  auto self = m.named.find(fd);
  if (self == m.named.end() || !isNamed(m, fd, self->second) || self->second.other < 0 ||
      !self->second.answered)
    return nullptr;
  *peer = self->second.other;
  *writerNonBlocking = self->second.nonBlocking;
  auto other = m.named.find(*peer);
  if (other == m.named.end() || other->second.stamp != self->second.otherStamp ||
      !isNamed(m, *peer, other->second) || !m.sets.has(m.sets.read, *peer) ||
      m.sets.isParked(*peer))
    return nullptr;
  auto reg = m.registered.find(*peer);
  if (reg == m.registered.end() || reg->second.stamp != other->second.stamp) return nullptr;
  return &other->second;
}

}  // namespace

void wakePeerAfterWrite(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  int32_t peer = -1;
  bool nonBlocking = false;
  uint32_t messages = 1;  // this write's, and what it sent of the queue
  if (NamedSocket *self = namedEntry(m, fd)) {
    messages += self->queuedMessages;
    self->queued = false;
    self->queuedMessages = 0;
  }
  if (wakeCovered(m, fd, messages)) return;
  NamedSocket *p = wakeablePeer(m, fd, &peer, &nonBlocking);
  if (!p || !readableNow(peer)) return;
  // The notifier, woken by the same bytes, finds it parked.
  m.named[fd].answered = false;
  m.sets.park(peer);
  p->byPeer = true;
  p->episode = messages;
  sendWakeup(p->connection);
}

PeerWake wakeClaimPeer(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  PeerWake out;
  auto self = m.named.find(fd);
  if (self == m.named.end() || !isNamed(m, fd, self->second)) return out;
  out.writer = fd;
  out.writerStamp = self->second.stamp;
  out.queued = self->second.queued;
  int32_t peer = -1;
  bool nonBlocking = false;
  if (coveredPeer(m, fd, &peer)) {
    out.covered = true;  // not watched by the notifier: nothing to take
    return out;
  }
  NamedSocket *p = wakeablePeer(m, fd, &peer, &nonBlocking);
  // A blocking write may wait for the peer's reader, which must be woken
  // meanwhile: only non-blocking writers claim.
  if (!p || !nonBlocking) return out;
  Registration &reg = m.registered[peer];
  m.sets.park(peer);
  const uint32_t wanted = wantedEvents(m, peer);  // without readable now
  epoll_event ev{};
  ev.events = wanted | EPOLLONESHOT;
  ev.data.u64 = registrationTag(peer, reg.stamp);
  if (epoll_ctl(m.epollFd, EPOLL_CTL_MOD, peer, &ev) != 0) {
    m.sets.unpark(peer);
    return PeerWake{};
  }
  reg.armed = wanted;
  p->claimed = true;
  m.named[fd].answered = false;
  out.socket = peer;
  out.stamp = p->stamp;
  out.connection = p->connection;
  return out;
}

namespace {

// The end of a claim, under the lock. `sent`: the call is known to have
// put bytes on the writer's socket, so the peer is readable (loopback
// delivers before the send returns) without asking; `messages`: how many
// (kUnknownSends: not known).
void finishClaim(Machinery &m, const PeerWake &claim, bool sent, uint32_t messages) {
  if (claim.covered) {
    // Covered since the claim unless a read or another call changed that:
    // then the notifier watches the socket again.
    wakeCovered(m, claim.writer, messages);
    return;
  }
  if (claim.socket < 0) return;
  // Closed, named again or re-armed by a read since the claim (and maybe
  // parked by the notifier since): nothing left to do here.
  auto named = m.named.find(claim.socket);
  if (m.sets.stamp(claim.socket) != claim.stamp || named == m.named.end() ||
      named->second.stamp != claim.stamp || !named->second.claimed)
    return;
  named->second.claimed = false;
  if (!m.sets.has(m.sets.read, claim.socket) || !m.sets.isParked(claim.socket)) return;
  if (sent || readableNow(claim.socket)) {
    named->second.byPeer = true;
    named->second.episode = messages;
    sendWakeup(claim.connection);  // parked until the channel's next read
    return;
  }
  m.sets.unpark(claim.socket);
  armSocket(m, claim.socket);  // readiness from now on reaches the notifier
  auto writer = m.named.find(claim.writer);
  if (writer != m.named.end() && writer->second.stamp == claim.writerStamp)
    writer->second.answered = true;  // it woke nobody
}

}  // namespace

void wakeFinishPeer(const PeerWake &claim) {
  if (claim.socket < 0 && !claim.covered) return;
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  finishClaim(m, claim, false, kUnknownSends);
}

void wakeFinishFlush(const PeerWake &claim, int32_t rc) {
  if (claim.writer < 0) return;
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  auto writer = m.named.find(claim.writer);
  // What the flush sent: the messages queued when it emptied the queue,
  // nothing when there was none; a part or a failure is not counted.
  uint32_t messages = rc == 0 ? 0 : kUnknownSends;
  if (writer != m.named.end() && writer->second.stamp == claim.writerStamp) {
    writer->second.queued = rc > 0;
    if (rc == 0) {
      messages = claim.queued ? writer->second.queuedMessages : 0;
      if (claim.queued && messages == 0) messages = kUnknownSends;
      writer->second.queuedMessages = 0;
    }
  } else if (rc == 0 && claim.queued) {
    messages = kUnknownSends;
  }
  // A flush that emptied a queue has sent it.
  finishClaim(m, claim, claim.queued && rc == 0, messages);
}

void wakeNoteQueued(int32_t fd) {
  Machinery &m = machinery();
  std::lock_guard<std::mutex> guard(m.lock);
  NamedSocket *self = namedEntry(m, fd);
  if (!self) return;
  self->queued = true;
  ++self->queuedMessages;
  // It may have sent part of the queue already: a covered peer woken for
  // this episode is not to count on one message.
  int32_t peer = -1;
  NamedSocket *o = coveredPeer(m, fd, &peer);
  if (o && m.sets.isParked(peer)) o->episode += kUnknownSends;
}

#include "troxJniWakeupCalls.inc"

#endif  // !_WIN32

}  // namespace troxjni
