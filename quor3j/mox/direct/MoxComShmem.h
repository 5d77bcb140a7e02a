// The framed link over two System V shared-memory segments on one host, each
// a one-way ring queue. A local socket ("/tmp/ci<port>") carries only the
// exchange of the segment ids and one-byte wake-ups: a side that finds its
// peer asleep on a queue writes one byte to wake it. The accepting side
// creates the segments (mode 0600).
//
// The segment is memory the peer can write: nothing in it is trusted. The
// capacity is the constant 20480; a put or take position outside it, a bad
// marker or a message length beyond the bytes in use marks the queue broken
// (connection lost), and nothing is ever read or written outside the
// segment.
#ifndef QUOR3J_MOX_DIRECT_MOXCOMSHMEM_H
#define QUOR3J_MOX_DIRECT_MOXCOMSHMEM_H

#include <cstdint>

#include "mox/direct/MoxCom.h"

class MoxSocket;

// One queue segment; all words in the host's order (both ends on one host).
struct _Queue {
  int32_t magic;     // 0x0295317A while alive, 0 once closed
  int32_t capacity;  // 20480 (written, never read back)
  int32_t count;     // messages queued (informational)
  int32_t put;       // put position, 0 .. capacity - 1
  int32_t take;      // take position
  int32_t reader;    // RD_BL 0, RD_RN 1
  int32_t writer;    // WR_BL 0, WR_RN 1
  int32_t shmId;     // the segment's own id
  int32_t broken;    // non-zero once corrupt or closed
  char data[20480];
  // The segment is 20518 bytes: two unused bytes follow the data area.
};

static_assert(sizeof(_Queue) == 20516, "the queue's words and data area take 20516 bytes");
static_assert(
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "the queue segment is read in place in the host's order; this build assumes little-endian");

enum {
  QUEUE_MAGIC = 0x0295317A,
  QUEUE_CAPACITY = 20480,
  QUEUE_MARKER = 0xBAAD,
  QUEUE_SEGMENT_SIZE = 20518,
  RD_BL = 0,
  RD_RN = 1,
  WR_BL = 0,
  WR_RN = 1,
};

// -1 no queue or a wrong magic, -2 full, -3 empty, -4 broken.
int queue_put(_Queue* q, const char* data, int len);
int queue_take(_Queue* q, char* buf, int size);
int queue_get_next_message_length(_Queue* q, int mode);
// Fills a queue's header for a segment of id shmId (an empty, live queue).
void queue_init(_Queue* q, int shmId);

class MoxComShmem : public MoxCom {
 public:
  MoxSocket* wakeSocket;  // owned
  uint8_t accepted = 0;
  uint8_t wakeIn = 0;
  uint8_t wakeOut = 0;
  _Queue* inQueue = nullptr;
  _Queue* outQueue = nullptr;
  char* description;
  int32_t connLost = 0;
  int inId = -1;  // ids this side attached, as it attached them
  int outId = -1;

  // Longest wait of the connecting side for the segment ids, in
  // milliseconds (5000).
  static int handshakeWaitMs;
  // The largest frame body: a frame (40-byte header and body) must fit an
  // empty queue.
  static constexpr unsigned kMaxBody = 20431;

  explicit MoxComShmem(MoxSession* session);
  ~MoxComShmem() override;

  const char* GetDescription() override;
  bool IsConnected() override;
  bool DepRegister(int port) override;
  bool DepConnect(const char* host, int port) override;
  // The wake socket's connect and the segment ids taken in steps on the
  // session (limits MoxSocket::connectWaitMs, then handshakeWaitMs); the
  // same failures and texts as DepConnect.
  bool DepConnectAsync(const char* host, int port) override;
  bool DepProcessBlock() override;
  void DepClose() override;
  int DepRead(char* buf, unsigned size, MoxComIOError* err) override;
  int DepWrite(const char* buf, unsigned len, MoxComIOError* err) override;
  // A write that stopped short of a whole frame (the base writes at most a
  // block, which may end inside a frame) while the queue still has room is
  // taken up again from a 0-ms timer; a writer blocked on a full queue waits
  // for the reader's wake-up instead.
  void DepSetWriteWakeup(bool on) override;
  int DepGetHeader(const char* buf, int avail, unsigned* len, MoxComMsgType* type) override;
  int DepPutHeader(char* buf, int space, unsigned len, MoxComMsgType type) override;
  virtual int DepPeek(char* buf, unsigned size, MoxComIOError* err);

  bool Accept(MoxComShmem* listener, MoxSocket* socket);
  static void AcceptCallback(void* listener, MoxSocket* accepted, MoxSocket* listening);
  static void WakeupCallback(void* link, int fd, _MoxEventId* id);
  void ProcessWakeup();
  // Increments wakeOut and sends it as one byte.
  void SendWakeup();

 private:
  void SetDescription(const char* text);
  bool Attach(int id, _Queue** q);
  void Watch();
  void StopWatching();
  static void ResumeListen(void* listening, _MoxEventId* id);
  static void RetryWrite(void* link, _MoxEventId* id);
  // The segment ids received: attaches both queues and connects.
  bool TakeIds(const char* ids);
  bool ConnectedNow();
  bool ConnectFailed(const char* text);
  static void ConnectRetry(void* link, _MoxEventId* id);
  static void ConnectDeadline(void* link, _MoxEventId* id);
  static void IdsCallback(void* link, int fd, _MoxEventId* id);
  int connecting_ = 0;  // 1 connect under way, 2 ids awaited
  char ids_[8] = {};
  int idsGot_ = 0;
  _MoxEventId* connectTimer_ = nullptr;
  _MoxEventId* connectRetry_ = nullptr;
  _MoxEventId* idsIo_ = nullptr;
  _MoxEventId* retryTimer_ = nullptr;
  _MoxEventId* wakeIo_ = nullptr;
  _MoxEventId* pauseTimer_ = nullptr;  // a listener's pause after a failed accept
};

#endif
