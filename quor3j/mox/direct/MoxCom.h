// One framed point-to-point link between this process and a peer process.
// MoxCom owns what does not depend on the transport: reassembly of inbound
// frames into whole messages and their delivery to the owner, the outbound
// queue coalesced into a block buffer and written lazily, the synchronous
// request and reply, the optional queue limit and the routing of errors.
// Subclasses supply the transport (MoxComSocket over a local socket or TCP).
// Everything runs on the thread that runs the owning session's loop.
#ifndef QUOR3J_MOX_DIRECT_MOXCOM_H
#define QUOR3J_MOX_DIRECT_MOXCOM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "mox/MoxList.h"
#include "mox/session/MoxApplication.h"

class MoxSession;
class MoxSocket;
class MoxCom;
struct _MoxEventId;

enum MoxComMsgType : int32_t {
  MOXCOM_MSG = 0,           // plain message
  MOXCOM_SYNC_REQUEST = 1,  // its reply carries type 2
  MOXCOM_SYNC_REPLY = 2,
  MOXCOM_CONTROL = 5,  // control frame of the socket link's 44-byte form; never delivered
};

// Out-parameter of the transport reads and writes.
enum MoxComIOError : int32_t { MOXCOM_IO_OK = 0, MOXCOM_IO_LOST = 1 };

// Errors a link raises to its owner.
enum MoxDirectError : int32_t {
  MOXDIRECT_NO_ERROR = 0,
  MOXDIRECT_CONNECTION_LOST = 2,  // "Connection lost"
  MOXDIRECT_QUEUE_FULL = 5,       // "Link queue full"
  MOXDIRECT_LISTEN_FAILED = 7,
  MOXDIRECT_CONNECT_FAILED = 8,
  MOXDIRECT_ACCEPT_FAILED = 9,
  MOXDIRECT_IO_ERROR = 10,
};

// What a link needs of its owner. The channel-server link implements it;
// a listening link asks its owner for a new owner for every accepted peer.
class MoxComOwner {
 public:
  virtual ~MoxComOwner() = default;
  // A new owner for a link just accepted on a link of this owner, or null
  // to refuse the peer.
  virtual MoxComOwner* NewClientFromCom(MoxCom* link) = 0;
  // The link has completed its handshake.
  virtual void ConnectFromCom() = 0;
  // The link is being deleted: forget it.
  virtual void CloseFromCom() = 0;
  virtual void ErrorFromCom(MoxDirectError err, const char* text) = 0;
  // One whole message; handle 2 marks a synchronous request (answer it with
  // type 2), 0 anything else. data lives until the call returns.
  virtual void OnReceive(char* data, unsigned len, void* handle) = 0;
};

// One message in the inbound or outbound list; the body follows the item in
// the same allocation.
struct _MoxComMsg : public MoxListItem {
  uint8_t flag = 0;  // inbound: body incomplete; outbound: header written
  MoxComMsgType type = MOXCOM_MSG;
  uint32_t length = 0;
  uint32_t done = 0;
  // Body bytes allocated: length, except for an inbound body still coming,
  // which grows with the bytes received.
  uint32_t room = 0;
  char* Body() { return reinterpret_cast<char*>(this + 1); }

  // null when the memory cannot be had.
  static _MoxComMsg* Create(uint32_t length, MoxComMsgType type);
  // An item of length bytes with room for the first `room` of them.
  static _MoxComMsg* Create(uint32_t length, MoxComMsgType type, uint32_t room);
  static void operator delete(void* p);

 private:
  _MoxComMsg() = default;
  static void* operator new(size_t size, uint32_t body) noexcept;
  static void operator delete(void* p, uint32_t body);
};

struct _MoxComSyncData {
  int32_t expectedType = MOXCOM_SYNC_REPLY;
  _MoxComMsg* reply = nullptr;  // owned
  MoxDirectError error = MOXDIRECT_NO_ERROR;
  char text[200] = {0};
  ~_MoxComSyncData() { delete reply; }
};

class MoxCom {
 public:
  MoxSession* session;  // not owned
  MoxApplication peerApp;
  uint32_t major = 1;
  uint32_t minor = 0;
  _MoxEventId* readTimer = nullptr;
  _MoxEventId* writeTimer = nullptr;
  MoxComOwner* owner = nullptr;  // not owned
  _MoxComSyncData* sync = nullptr;
  uint8_t deliver = 1;
  MoxList inbound;
  int32_t readChunk = 32768;
  int32_t inCount = 0;
  char* inBuf = nullptr;
  char* inPos = nullptr;
  MoxList outbound;
  uint32_t outLimit = defaultOutLimit;  // 0: no limit
  // The most bytes the items of outbound may hold (each item's body and
  // its record); 0: no limit. A message is refused once they are reached,
  // so the queue holds less than this plus one message; a message larger
  // than the limit still goes through an empty queue.
  uint32_t outByteLimit = defaultOutByteLimit;
  uint32_t blockSize = 32768;
  uint32_t pending = 0;
  uint32_t outUsed = 0;
  uint32_t outSize = 0;
  char* outBuf = nullptr;
  // The largest message body this link can ever frame; 0 for no limit.
  // Larger messages are refused when queued.
  uint32_t maxMsgLen = 0;
  // Printed when a message above maxMsgLen is refused; null for nothing.
  const char* tooLongText = nullptr;

  // Largest inbound frame body accepted from a peer (16 MiB); a larger one
  // is a broken peer: error 10 "Frame too long", the link is closed and
  // the connection reported lost.
  static uint32_t maxFrameLen;
  // Most bytes the bodies of incomplete inbound frames may hold, all links
  // of the process together (64 MiB; 0: no limit). A body's memory grows
  // with the bytes received, never to the length a header announces. What
  // they hold is charged to the peer that sent it: a peer of this host by
  // its user, one of another host by its address, one that cannot be told
  // by itself. A growth past the limit closes links of the peer holding
  // most in all, its largest first, never one of a peer holding less than
  // the link that grows (a tie goes against that link's peer): error 10
  // "Frame memory limit", then the connection lost. A link of another
  // thread is closed on its own thread, its loop woken for it.
  static size_t maxPartialBytes;
  // Most bytes the whole frames a link takes in during a synchronous wait
  // (InternalSend, FlushOutQueue(true)) may hold, besides the reply: they
  // are delivered, in order, once the wait has ended. Past it the link
  // reads nothing more until then, which holds the peer back; a reply behind
  // them is not seen, and the wait ends at its time limit (16 MiB; 0: no
  // limit).
  static size_t maxWaitHeldBytes;
  // What the whole frames waiting for delivery hold now.
  uint64_t InboundHeldBytes() const { return inHeld_; }
  // Links closed that way so far.
  static uint64_t PartialsClosed();
  // Bytes held by incomplete inbound frames now, all links together.
  static size_t PartialBytes();
  // What this link's incomplete frame holds.
  uint32_t PartialHeld() const;
  // The outbound queue limit of a new link, in messages (100000): far
  // above what a reading peer lets queue up, it stops a publisher whose peer
  // has stopped reading from growing without end. 0 is no limit.
  static uint32_t defaultOutLimit;
  // The outbound byte limit of a new link (16 MiB): a publisher whose peer
  // has stopped reading is refused before its queue holds more than this,
  // whatever the size of its messages. 0 is no limit.
  static uint32_t defaultOutByteLimit;
  // A test may make the n-th next message allocation fail (counts down to
  // it; 0: never).
  static int failAllocation;
  // Longest wait of a synchronous exchange for its reply and of
  // FlushOutQueue(true) for the queue to drain, in milliseconds (30000).
  static int syncWaitMs;

  explicit MoxCom(MoxSession* session);
  virtual ~MoxCom();
  MoxCom(const MoxCom&) = delete;
  MoxCom& operator=(const MoxCom&) = delete;

  virtual const char* GetDescription() = 0;
  virtual bool IsConnected() = 0;
  virtual bool DepRegister(int port) = 0;
  virtual bool DepConnect(const char* host, int port) = 0;
  virtual bool DepProcessBlock() = 0;
  virtual void DepClose() = 0;
  virtual int DepRead(char* buf, unsigned size, MoxComIOError* err) = 0;
  virtual int DepWrite(const char* buf, unsigned len, MoxComIOError* err) = 0;
  virtual void DepSetWriteWakeup(bool on);
  // The base header: body length (u32 big-endian) and the type in one byte.
  virtual int DepGetHeader(const char* buf, int avail, unsigned* len, MoxComMsgType* type);
  virtual int DepPutHeader(char* buf, int space, unsigned len, MoxComMsgType type);
  // Who the peer is: *key tells peers apart for the frame memory limit
  // ("uid N" for a peer of this host whose user is known, "host ADDRESS"
  // for one of another host), *name is how a trace names it. Base: nothing
  // (the peer is charged as one of its own).
  virtual void DepPeerIdentity(std::string* key, std::string* name);
  // The descriptor whose reading side another thread may shut down to wake
  // this link's loop; -1 for none (base).
  virtual int DepWakeFd();
  // Connects without holding the loop: false when it failed at once (error 8
  // raised); true when it is up (OnConnect done) or under way, in which case
  // the link later calls OnConnect or raises error 8. Base: DepConnect.
  virtual bool DepConnectAsync(const char* host, int port);

  bool RegisterServer(MoxComOwner* owner, int port);
  bool ConnectToServer(MoxComOwner* owner, const char* host, int port);
  bool ConnectToServerAsync(MoxComOwner* owner, const char* host, int port);
  bool OnAccept(MoxCom* listener);
  void OnConnect(unsigned recvSize, unsigned sendSize);
  void OnError(MoxDirectError err, const char* text);

  bool InternalSend(const char* data, unsigned len, MoxComMsgType type, char* reply,
                    unsigned* replyLen);
  bool QueueOutbound(const char* data, unsigned len, MoxComMsgType type, bool force);
  // A synchronous request (type 1) whose reply is not waited for: fn gets
  // the reply (type 2) from the loop when it comes, or a null reply once
  // syncWaitMs have passed (its reply is then dropped when it comes). The
  // peer answers in order, so replies go to these requests first, in the
  // order sent; a synchronous exchange started meanwhile waits past them.
  // Nothing is called once the connection is lost or the link deleted.
  typedef void (*ReplyFn)(void* closure, const char* reply, unsigned len);
  bool QueueRequest(const char* data, unsigned len, ReplyFn fn, void* closure);
  // fn is called from the loop once the transport has taken every byte
  // queued before this call. When syncWaitMs pass first, the peer counts as
  // gone: the link is closed and reports error 2 "Connection lost". True,
  // and fn is not called, when every byte is taken already. One watch at a
  // time (a new one replaces the last); it ends with the connection.
  typedef void (*DrainFn)(void* closure);
  bool WatchDrain(DrainFn fn, void* closure);
  bool FlushInbound();
  bool FlushOutbound();
  void FlushOutQueue(bool wait);
  bool ReadHeader(unsigned* len, MoxComMsgType* type);
  bool WriteHeader(unsigned len, MoxComMsgType type);
  static void ReadTimer(void* link, _MoxEventId* id);
  static void WriteTimer(void* link, _MoxEventId* id);
  void CloseConnection();

  int GetNumInQueued() const { return inbound.count; }
  int GetNumOutQueued() const { return outbound.count; }
  // Bytes the queued outbound items hold (their bodies and records).
  uint64_t GetOutQueuedBytes() const { return outBytes_; }
  // Whether the outbound queue is at its message or byte limit: a plain
  // message is refused until the peer takes some of it.
  bool OutQueueFull() const;
  uint32_t GetMajorVersion() const { return major; }
  uint32_t GetMinorVersion() const { return minor; }
  MoxApplication* GetPeerApp() { return &peerApp; }

  // Whether the peer of a connected local socket may be talked to: its user
  // is this process's (effective) user or root.
  static bool PeerTrusted(MoxSocket* socket);

 protected:
  // Lives on the stack while a link calls out; the destructor of the link
  // marks every running guard so that the caller returns without touching it.
  struct Guard {
    MoxCom* link;
    Guard* outer;
    bool dead = false;
    explicit Guard(MoxCom* l) : link(l), outer(l->guards_) { l->guards_ = this; }
    ~Guard() {
      if (!dead) link->guards_ = outer;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  };
  // Milliseconds left of the wait DepProcessBlock serves now (at least 0),
  // or -1 when no bounded wait is running.
  int BlockWaitMs() const;
  // Whether a wait holds as much as it may (maxWaitHeldBytes): nothing is
  // read until it has ended, and the transport's wait does not watch for
  // input meanwhile.
  bool ReadingHeld() const { return !deliver && maxWaitHeldBytes != 0 && inHeld_ >= maxWaitHeldBytes; }
  // Set by DepRead when it stopped with whole messages still waiting for
  // room in the buffer: no wake-up will come for them, so the inbound flush
  // reads again from its timer.
  bool moreToRead_ = false;

 private:
  // The outbound flush loop.
  bool RunFlush();
  // Error 2 "Connection lost", once per link: into a pending exchange or to
  // the owner.
  void ConnectionLost();
  void ArmReadTimer();
  static int64_t NowMs();
  // Appends a message to outbound; error 5 "Link queue full" when it fills
  // the queue. False when the link was deleted meanwhile.
  bool AppendOutbound(_MoxComMsg* m);
  static uint64_t ItemBytes(const _MoxComMsg* m) { return sizeof(_MoxComMsg) + m->length; }
  // The drain watch (WatchDrain).
  bool Drained() const { return drainItems_ == 0 && written_ >= drainTarget_; }
  void EndDrainWatch();
  void ArmDrainTimer(int64_t ms);
  static void DrainTimer(void* link, _MoxEventId* id);

  // Room for n more bytes of this link's incomplete frame within
  // maxPartialBytes, closing the links of this session that hold more
  // first; false when this link is the one to close (nothing taken).
  bool ReservePartial(uint32_t n);
  // Gives back what this link's incomplete frame holds.
  void ReleasePartial();
  // Deletes the incomplete last inbound item, with what it holds.
  void DropPartial();
  // The last inbound item grown to hold need body bytes (within the
  // limit); null when the limit or the memory refused it (*limited tells).
  _MoxComMsg* GrowPartial(_MoxComMsg* m, uint32_t need, bool* limited);
  // Closed to make room for another link's frame (which held `held`): the
  // frame is dropped now; the loss is reported from the loop.
  void CloseForRoom(uint32_t held);
  // The peer's key and name, looked up once.
  void IdentifyPeer();
  // Leaves the table of incomplete frames (a Partials, locked), giving back
  // what this link held.
  void Unlist(void* table);
  // A frame that cannot be taken (too long, or refused by the limit):
  // error 10, the link closed; false when the owner deleted the link.
  bool FrameRefused(bool limited, const Guard* guard);
  // Counts and traces a link closed for the memory limit.
  static void NotePartialClose(MoxCom* link, uint32_t held);

  uint64_t inHeld_ = 0;        // held by the whole frames of inbound (items and bodies)
  // The fields below up to wakeFd_ are guarded by the table of incomplete
  // frames' lock once the link holds part of a frame.
  uint32_t partialHeld_ = 0;   // bytes of the incomplete inbound frame
  int wakeFd_ = -1;            // DepWakeFd's duplicate while the link holds part of a frame
  std::string peerKey_;        // IdentifyPeer
  std::string peerName_;
  std::string description_;    // GetDescription() when the peer was identified
  // Closed for room by another thread: the frame is dropped and the loss
  // reported on this link's own thread.
  std::atomic<bool> doomed_{false};
  bool closedForRoom_ = false;  // CloseForRoom ran; the loss is not reported yet

  int64_t blockUntilMs_ = 0;  // deadline of the running bounded wait, 0 none
  bool lost_ = false;         // the connection was reported lost
  uint32_t staleReplies_ = 0; // replies still due to timed-out exchanges
  uint64_t outBytes_ = 0;     // held by the items of outbound
  uint64_t written_ = 0;      // bytes the transport has taken since the connect
  DrainFn drainFn_ = nullptr;
  void* drainClosure_ = nullptr;
  int drainItems_ = 0;        // items queued before the watch, not yet in the out buffer
  uint64_t drainTarget_ = 0;  // once they are: written_ reaching this ends the watch
  int64_t drainUntilMs_ = 0;
  bool drainDue_ = false;     // drained: the timer is armed to call fn now
  _MoxEventId* drainTimer_ = nullptr;
  Guard* guards_ = nullptr;   // innermost running callback guard
  // Requests of QueueRequest still waiting for their replies, oldest first.
  struct PendingReply {
    ReplyFn fn;
    void* closure;
    int64_t untilMs;
  };
  std::deque<PendingReply> pendingReplies_;
  _MoxEventId* replyTimer_ = nullptr;
  void ArmReplyTimer();
  static void ReplyTimer(void* link, _MoxEventId* id);
};

#endif
