// One end of a point-to-point connection to the local channel server. As a
// client it finds the server from the configuration ("mox_api.cf" LINK_PORT
// and LINK_TYPE, "-p", MOX_CONNECT, CICHANPORT), tries the link types in
// order, starts the server named by MOX_SERVER and reconnects on a timer
// when the link is lost. As a server it listens on several link types and
// makes one MoxDirect per accepted peer (OnNewClient). Subclasses override
// OnNewClient, OnConnect, OnReceive and OnError.
#ifndef QUOR3J_MOX_DIRECT_MOXDIRECT_H
#define QUOR3J_MOX_DIRECT_MOXDIRECT_H

#include <sys/types.h>

#include <cstdint>

#include "mox/MoxPtrList.h"
#include "mox/direct/MoxCom.h"

class MoxSession;
class MoxCfileToken;
struct _MoxEventId;

enum MoxDirectType : int32_t {
  MOXDIRECT_DEFAULT = 1,  // local socket
  MOXDIRECT_LOCAL = 2,    // local socket
  MOXDIRECT_TCP = 3,
  MOXDIRECT_SHMEM = 4,
};

struct _MoxDirect {
  MoxPtrList servers;  // listening links (MoxCom*), owned
  MoxCom* com = nullptr;
  uint8_t connected = 0;
  char* host = nullptr;
  int32_t port = 0;
  int32_t typeCount = 0;
  MoxDirectType* types = nullptr;
  char* serverCommand = nullptr;
  double retryInterval = 0;
  _MoxEventId* reconnectTimer = nullptr;
  pid_t serverPid = -1;        // the started server while it has not been reaped
  uint8_t restartPending = 0;  // a loss found it running: start it once it ends
  uint32_t outLimit = MoxCom::defaultOutLimit;  // given to every link made (LimitOutQueue)
  uint32_t outByteLimit = MoxCom::defaultOutByteLimit;  // the same in bytes (LimitOutBytes)
  int32_t trying = 0;            // the type being tried, 0 when none
  uint8_t refusedLocal = 0;      // this try refused a local peer as not trusted
  // The user of the server a link reached on this host (ours for a local
  // link), -1 before any: later links on this host reach only a server of
  // that user, root or ours. Forgotten when ConnectToServer names a server.
  long serverUid = -1;
  // A reconnect in steps: the round is under way, the index of the next
  // type, whether a link is being started (its failure is then answered at
  // once), and the timer that takes up the next type after a failure.
  uint8_t attempting = 0;
  int32_t nextType = 0;
  uint8_t starting = 0;
  _MoxEventId* stepTimer = nullptr;
};

class MoxDirect : public MoxComOwner {
 public:
  MoxSession* session;  // not owned
  _MoxDirect* priv;     // owned

  // Most link types a configuration lists; further ones are skipped.
  static constexpr int kMaxTypes = 10;
  // Longest address text ("-p", MOX_CONNECT, CICHANPORT).
  static constexpr int kMaxAddress = 1999;
  // Retry interval, in seconds, when MOX_SERVER names a server command
  // (1.0); tests make it shorter.
  static double serverRetryInterval;

  explicit MoxDirect(MoxSession* session);
  ~MoxDirect() override;
  MoxDirect(const MoxDirect&) = delete;
  MoxDirect& operator=(const MoxDirect&) = delete;

  virtual MoxDirect* OnNewClient();
  virtual void OnConnect();
  void OnReceive(char* data, unsigned len, void* handle) override;
  virtual void OnError(MoxDirectError err, const char* text);

  bool ConnectToCiServer(int argc, char** argv);
  bool ConnectToServer(const char* host, int port, int typeCount, const MoxDirectType* types,
                       const char* serverCommand, double retryInterval);
  bool Connect();
  bool RegisterServer(int port, int typeCount, const MoxDirectType* types);
  void StartServer(const char* command);
  bool IsConnected();
  void CloseConnection();
  bool Send(const char* data, unsigned len);
  bool SyncSend(const char* data, unsigned len, char* reply, unsigned* replyLen);
  bool SyncReturn(void* handle, const char* data, unsigned len);
  // A synchronous request whose reply goes to fn later (MoxCom::QueueRequest).
  bool SendRequest(const char* data, unsigned len, MoxCom::ReplyFn fn, void* closure);
  void LimitOutQueue(unsigned n);
  // The outbound queue's limit in bytes (MoxCom::outByteLimit), kept for
  // every link made; 0: none.
  void LimitOutBytes(unsigned n);
  // Whether the link's outbound queue is at its limit (MoxCom::OutQueueFull).
  bool OutQueueFull();
  // MoxCom::WatchDrain on the link; false without one.
  bool WatchDrain(MoxCom::DrainFn fn, void* closure);
  int GetNumInQueued();
  int GetNumOutQueued();
  void FlushOutQueue(bool wait);
  const char* GetDescription();
  unsigned GetMajorVersion();
  unsigned GetMinorVersion();
  MoxApplication* GetPeerApp();

  // Called by links.
  MoxDirect* NewClientFromCom(MoxCom* link) override;
  void ConnectFromCom() override;
  void CloseFromCom() override;
  void ErrorFromCom(MoxDirectError err, const char* text) override;

  static void Reconnect(void* self, _MoxEventId* timer);

  // Pieces of the configuration, also used on their own.
  // LINK_PORT and LINK_TYPE of a read "mox_api.cf": port set when given,
  // types appended (at most kMaxTypes in all).
  static void ReadLinkConfig(MoxCfileToken* root, int* port, int* typeCount, MoxDirectType* types);
  // An address "host:port", ":port" or "port" from source (its
  // description): host gets a new copy or null, *tcpOnly is set for a
  // non-empty host. False, after the "Invalid" text, when it cannot be read.
  static bool ParseAddress(const char* text, const char* source, char** host, int* port,
                           bool* tcpOnly);

 private:
  // Tries the stored types once; true at the first link that connects.
  bool TryTypes();
  // A new link of the type with this object's queue limit; null for a
  // type not made here.
  MoxCom* MakeLink(MoxDirectType type);
  MoxCom* NewLinkOfType(MoxDirectType type);
  // Settings a new link of the given type takes before it connects.
  void PrepareLink(MoxDirectType type, MoxCom* link);
  void DeleteLink();
  // Starts the server command unless the one started before still runs.
  void StartServerOnce();
  void ArmReconnect();
  int ReconnectPeriodMs() const;
  // The reconnect round: starts the next type without waiting; when none
  // is left, arms the reconnect timer again.
  void TryNextType();
  void EndAttempt();
  static void NextTypeTimer(void* self, _MoxEventId* timer);
};

#endif
