// Java selector wake-up: a notifier thread ("troxNotifier") watches the
// native channel and server sockets with epoll and makes a Java-side loopback
// socket ready when one is: one byte 0x01 on a channel's wake-up connection,
// a connection to a server's wake-up port. Java opens a wake-up connection
// per channel to the listener and names the native socket on it with the
// text "fd:connType".
#ifndef TROX_JNI_TROXJNIWAKEUP_INT_H
#define TROX_JNI_TROXJNIWAKEUP_INT_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

namespace troxjni {

// The most bytes one receive takes as a wake-up text: room for any
// descriptor with a connection type of -1 ("2147483647:-1").
constexpr size_t kWakeTextMax = 16;

// A wake-up text: the native socket (0 asks for the connection to be closed)
// and the channel's connection type.
struct WakeText {
  int32_t fd = 0;
  int32_t connType = 0;
};

// Reads "fd:connType" (two decimal numbers joined by one colon, nothing
// else; the connection type may be negative, -1 before a channel's handshake
// has set it); false for anything else, a negative fd or a number beyond
// int32.
bool parseWakeText(const char *text, size_t length, WakeText *out);

// The read and write watch sets. Write interest is one-shot. Read interest
// is one-shot per readable episode: a socket that has caused a wake-up is
// parked (it stays in the read set but is not polled for reading) until the
// next read or handshake step on its channel re-arms it, or a text names it
// again. Every add stamps the socket anew, so readiness polled before a
// descriptor number was closed and reused is not taken for the new
// descriptor's. `version` counts the changes of the sets' membership.
struct WatchSets {
  std::vector<int32_t> read;
  std::vector<int32_t> write;
  std::vector<int32_t> parked;
  std::unordered_map<int32_t, uint64_t> stamps;
  uint64_t clock = 0;
  uint64_t version = 0;
  uint64_t stamp(int32_t fd) const;
  void add(std::vector<int32_t> &set, int32_t fd);
  void remove(std::vector<int32_t> &set, int32_t fd);
  bool has(const std::vector<int32_t> &set, int32_t fd) const;
  void park(int32_t fd);
  bool unpark(int32_t fd);  // true when the socket was parked
  bool isParked(int32_t fd) const { return has(parked, fd); }
};

// What a wake-up text does to its connection's entry and the sets. *native
// is the socket the entry names (-1 before its first text). Returns true
// when the entry is to be closed and dropped.
bool applyWakeText(WatchSets &sets, int32_t *native, const WakeText &text);

// One receive of a wake-up connection (at most kWakeTextMax bytes): a text
// that parses is applied to the entry's socket, anything else is ignored.
// True when the entry is to be closed and dropped.
bool takeWakeText(WatchSets &sets, int32_t *native, const char *received, size_t length);

// Process-wide machinery. Start opens the listener on 127.0.0.1 (searching
// upwards from the listener port) and starts the notifier; later starts only
// count. Stop undoes the first start once every start has been matched,
// joining the notifier. Start gives 0 or -1.
int wakeStart();
void wakeStop();
bool wakeRunning();
int32_t wakeListenerPort();

// Watch-set changes from the native methods.
void wakeWatchRead(int32_t fd);
void wakeUnwatch(int32_t fd);  // leaves the read and the write set
void wakeUnwatchRead(int32_t fd);
// After a read or a handshake step on the channel of this socket: a socket
// parked by its last wake-up is polled for reading again, from the
// notifier's next pass (it is woken for it at once); the channel may wake
// its peer from its writing thread again.
void wakeRearmRead(int32_t fd);
// The same after a read that returned a whole message and left nothing
// buffered. When the wake-up it answers came from the writing thread of the
// channel of this process at the other end of the connection, after exactly
// one message, the socket needs no watching by the notifier: what arrives
// next can only come from that channel's writes, which wake this channel
// themselves (the socket is "covered" by its peer). It goes back to the
// notifier as soon as the peer does anything else (see wakeLeavePeer), or
// after a wake-up that answered more than one message.
void wakeRearmReadWhole(int32_t fd);
// Before a call on this socket's channel that may send what a covered peer
// cannot account for (a handshake step, a reconnect, an ioctl, a close) and
// after a failed read: the socket at the other end goes back to the
// notifier's watch.
void wakeLeavePeer(int32_t fd);
// After a write on this socket: when the other end of its connection is a
// socket of this process that a channel has named, is watched for reading
// and has become readable, its channel is woken from here, on the writing
// thread, instead of after the notifier's turn; the socket is parked as the
// notifier parks it.
void wakePeerAfterWrite(int32_t fd);

// The same for a call that is about to send on a non-blocking socket: the
// claim takes the peer's readable wake-up from the notifier before the
// bytes leave (the notifier is not woken for them), the finish after the
// call wakes the peer's channel if it has become readable, or gives the
// wake-up back to the notifier. A claim of nothing (socket -1) is a no-op;
// every claim is finished. Only a writer whose channel has read since it
// last woke its peer this way claims or wakes (a writer that only streams
// leaves the wake-ups to the notifier).
struct PeerWake {
  int32_t socket = -1;  // the peer
  uint64_t stamp = 0;
  int32_t connection = -1;
  int32_t writer = -1;  // the writing socket, when a channel has named it
  uint64_t writerStamp = 0;
  bool queued = false;  // the writer's channel had bytes queued
  bool covered = false;  // the peer is covered by this writer: no claim was needed
};
PeerWake wakeClaimPeer(int32_t fd);
void wakeFinishPeer(const PeerWake &claim);
// The finish of a claim taken for a flush with result rc: a flush that
// emptied a queue has sent bytes, so the peer is woken without asking the
// socket; what the flush left queued is noted for the next one. Used for
// every flush, claimed or not.
void wakeFinishFlush(const PeerWake &claim, int32_t rc);
// After a write that left bytes queued (for the flush that follows).
void wakeNoteQueued(int32_t fd);

// Server wake-up: the first candidate port for bind's search, an entry for
// the server (the port is remembered as the next start), the port of a
// server's entry (-1: none) and the entry's removal with its socket.
int32_t wakeServerPort();
void wakeAddServer(int32_t serverSocket, int32_t port);
int32_t wakeFindServer(int32_t serverSocket);
void wakeRemoveServer(int32_t serverSocket);

// Tests: the first listener and server ports, the poll time-out, the limit
// of a connect to a server's wake-up port (100 ms), and a copy of the sets
// and of the channel entries' native sockets; whether a socket is covered
// by its peer's writes.
void wakeSetPorts(int32_t listenerPort, int32_t serverPort);
void wakeSetConnectMillis(int32_t ms);
bool wakeIsCovered(int32_t fd);
WatchSets wakeSetsCopy();
std::vector<int32_t> wakeChannelSockets();

}  // namespace troxjni

#endif
