// The framed link over a stream socket: a local socket ("/tmp/mox<port>")
// or TCP. It owns the link protocol on the wire: the version exchange, the
// handshake of each minor version and the two frame header forms. Both the
// listening (accepting) side and the connecting side are here.
#ifndef QUOR3J_MOX_DIRECT_MOXCOMSOCKET_H
#define QUOR3J_MOX_DIRECT_MOXCOMSOCKET_H

#include <cstdint>
#include <string>

#include "mox/direct/MoxCom.h"

class MoxSocket;

class MoxComSocket : public MoxCom {
 public:
  uint8_t tcp;        // 1 TCP, 0 local socket
  MoxSocket* socket;  // owned
  int32_t step = 0;   // handshake step of an accepting link
  _MoxEventId* writeIo = nullptr;
  // A TCP link that refuses a peer on this host run by another user (not
  // root), as a local link does; set by the owner before connecting.
  bool sameHostUserOnly = false;
  // The user whose server the owner reached on this host before, -1 when
  // none: a TCP peer on this host run by anyone else (but root or this
  // process's user) is refused. Set by the owner before connecting.
  long serverUid = -1;
  // The user of the TCP peer just connected to when it is on this host and
  // known; -1 otherwise (another host, not found, a local link).
  long tcpPeerUid = -1;

  // Minor versions offered and accepted, bit k for minor version k + 1
  // (13: versions 1, 3 and 4). CIPROTOCOL "1", "2" or "3" makes it 1, 8 or
  // 16 when a link is built.
  static int32_t minorVersions;
  // Longest time a handshake may take, in milliseconds (5000): the
  // connecting side's blocking exchange and an accepted peer's steps.
  static int handshakeWaitMs;
  // Pause of a listener after an accept failed, in milliseconds (100), so
  // that a lasting failure (no descriptors left) does not spin the loop.
  static int acceptPauseMs;
  // The text of a refused peer: "Peer not trusted".
  static const char kPeerNotTrusted[];

  MoxComSocket(MoxSession* session, bool tcp);
  ~MoxComSocket() override;

  const char* GetDescription() override;
  bool IsConnected() override;
  bool DepRegister(int port) override;
  bool DepConnect(const char* host, int port) override;
  // The connect and the connecting side's handshake in steps on the
  // session: a connect under way (limit MoxSocket::connectWaitMs), then each
  // handshake read at read readiness (limit handshakeWaitMs); the same
  // failures and texts as DepConnect, raised when they happen.
  bool DepConnectAsync(const char* host, int port) override;
  bool DepProcessBlock() override;
  void DepClose() override;
  int DepRead(char* buf, unsigned size, MoxComIOError* err) override;
  int DepWrite(const char* buf, unsigned len, MoxComIOError* err) override;
  void DepSetWriteWakeup(bool on) override;
  int DepGetHeader(const char* buf, int avail, unsigned* len, MoxComMsgType* type) override;
  int DepPutHeader(char* buf, int space, unsigned len, MoxComMsgType type) override;
  virtual int DepPeek(char* buf, unsigned size, MoxComIOError* err);
  // A local peer by its user (SO_PEERCRED); a TCP peer on this host by its
  // user, on another host by its address; named by address and port.
  void DepPeerIdentity(std::string* key, std::string* name) override;
  int DepWakeFd() override;

  bool Accept(MoxComSocket* listener, MoxSocket* socket);
  // The connecting side's handshake on a socket that has just connected
  // (the second half of DepConnect).
  bool ConnectHandshake();
  static void AcceptCallback(void* listener, MoxSocket* accepted, MoxSocket* listening);
  static void ReadCallback(void* link, int fd, _MoxEventId* id);
  static void WriteCallback(void* link, int fd, _MoxEventId* id);

 private:
  // Accepted from a listener of this process: its peer is then known only
  // by its own socket.
  bool accepted_ = false;
  // Blocking exchange of exactly n bytes before deadlineMs (monotonic).
  bool ReadExact(char* buf, int n, int64_t deadlineMs);
  bool WriteExact(const char* buf, int n, int64_t deadlineMs);
  // The version message {0, major, mask}.
  bool WriteVersion(uint32_t major, uint32_t mask, int64_t deadlineMs);
  // Minor version chosen from a received mask.
  static uint32_t ChooseMinor(uint32_t mask);
  // The 64-byte handshake of minor version 1, or this process's application
  // description as a packed message.
  bool WriteHandshake(int64_t deadlineMs);
  bool ReadHandshake(int64_t deadlineMs);
  // The 64-byte handshake or this process's application message.
  bool HandshakeBytes(std::string* out);
  // The peer's application message (header and body) into peerApp.
  bool TakePeerApp(const char* buf, size_t n);
  // Handshakes in steps: reads toward hsWant_ bytes in hsIn_ what the
  // socket has; writes what it takes of hsOut_ (write readiness for the
  // rest). False when the socket failed.
  bool TakeIn();
  bool PutOut();
  // Accepting side, at each read readiness: false when the peer failed.
  bool AcceptProgress();
  bool FinishAccept();
  void PauseReading();
  // Connecting side in steps.
  bool ConnectedNow();
  void ConnectStep();
  void FinishConnect();
  bool ConnectFailed(const char* text);
  void StopConnectWaits();
  static void ConnectIoCallback(void* link, int fd, _MoxEventId* id);
  static void ConnectRetry(void* link, _MoxEventId* id);
  static void ConnectDeadline(void* link, _MoxEventId* id);
  static void HandshakeWriteCallback(void* link, int fd, _MoxEventId* id);
  bool FormA() const { return major == 1 && minor < 2; }
  // Whether the peer just connected to may be talked to: a local peer of
  // this user or root; a TCP peer on another host; a TCP peer on this host
  // whose user is found and is root, ours, serverUid's, or (without
  // serverUid and sameHostUserOnly) anyone's.
  bool PeerAllowed();
  static void HandshakeTimer(void* link, _MoxEventId* id);
  static void ResumeListen(void* listening, _MoxEventId* id);

  _MoxEventId* handshakeTimer_ = nullptr;
  _MoxEventId* readIo_ = nullptr;
  _MoxEventId* pauseTimer_ = nullptr;  // a listener's pause after a failed accept
  std::string hsIn_;    // handshake bytes read so far
  size_t hsWant_ = 0;   // how many hsIn_ is to hold
  std::string hsOut_;   // handshake bytes still to write
  bool hsDone_ = false;  // the peer's handshake is in
  _MoxEventId* hsWriteIo_ = nullptr;
  // Connecting in steps: 0 not, 1 connect under way, 2 version awaited,
  // 3 the peer's handshake awaited.
  int connecting_ = 0;
  _MoxEventId* connectTimer_ = nullptr;  // limit of the connect, then of the handshake
  _MoxEventId* retryTimer_ = nullptr;    // a local connect asked again
  _MoxEventId* connectIo_ = nullptr;     // write readiness of a TCP connect under way
};

#endif
