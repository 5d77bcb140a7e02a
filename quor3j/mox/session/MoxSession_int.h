// Private state of MoxSession: registrations, the readiness set (epoll),
// the timer heap, the pending queues and the signal plumbing shared by every
// session of the process.
#ifndef QUOR3J_MOX_SESSION_MOXSESSION_INT_H
#define QUOR3J_MOX_SESSION_MOXSESSION_INT_H

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mox/MoxList.h"
#include "mox/MoxPtrList.h"
#include "mox/session/MoxSession.h"

// One registration. Records come from a process-wide free list (blocks of
// 256, never released) and go back to it when deleted, through a small
// cache of each thread's own.
struct _MoxEventId : public MoxListItem {
  enum { kIo = 0, kTimer = 1, kSignal = 2, kFree = -1 };
  // Where a timer is: in no heap, in the session's timer heap, or taken out
  // while its callback runs.
  enum { kTimerIdle = 0, kTimerListed = 1, kTimerRunning = 2 };

  int kind = kFree;
  void* closure = nullptr;
  // I/O
  unsigned condition = 0;
  int fd = -1;
  MoxIoCallback ioCallback = nullptr;
  // The next registration of the same descriptor, in registration order.
  _MoxEventId* fdNext = nullptr;
  // I/O: registration number (ready registrations run in its order);
  // timer: insertion number (equal expiries run in its order).
  uint64_t seq = 0;
  // timer: place in the session's heap, -1 when not in it
  int heapIndex = -1;
  // timer: monotonic expiry
  int64_t expirySec = 0;
  int32_t expiryUsec = 0;
  int timerState = kTimerIdle;
  MoxTimerCallback timerCallback = nullptr;
  // signal
  int signal = 0;
  MoxSignalCallback signalCallback = nullptr;

  ~_MoxEventId() override { kind = kFree; }
  // The time from now to the expiry, {0, 0} when due.
  void TimerRemaining(const timespec& now, timespec* remaining) const;

  static void* operator new(size_t size);
  static void operator delete(void* p);
  // Records waiting on the free list and in this thread's cache (for tests).
  static int FreeCount();
  enum { kBlockRecords = 256 };
};

namespace moxsession {

// Clock of the timers; tests may replace it (null restores the monotonic
// clock). The time of day (clockSeconds) is always the system's.
typedef void (*MonoClock)(timespec* now);
void SetMonoClock(MonoClock clock);
void MonoNow(timespec* now);

// Process-wide signal plumbing (MoxSessionSignal.cpp). The handler only
// counts the arrival and writes to the wake-up descriptor of every session
// that watches the signal; the loops turn counts into callbacks.
struct WakeNode;
inline bool ValidSignal(int s) { return s > 0 && s < NSIG; }
// Arrivals of s since the process started (wraps).
uint32_t Arrivals(int s);
// A node for a session's wake-up descriptor; the node is reused after
// ReleaseWake. Both under the session-list lock.
WakeNode* AcquireWake(int fd);
void ReleaseWake(WakeNode* node);
void Watch(WakeNode* node, int s, bool on);
// One more / one less registration of s in the process, under the
// session-list lock. The first installs the handler (saving the disposition
// it replaces; true when installed), the last restores that disposition.
bool RegisterSignal(int s);
void UnregisterSignal(int s);

}  // namespace moxsession

class _MoxSession : public MoxApplication {
 public:
  // A timer whose callback runs; frames nest when a callback runs a loop.
  struct TimerFrame {
    _MoxEventId* timer;
    bool keep;  // reset or moved in a callback: not freed after it
    TimerFrame* outer;
  };

  // What the readiness set knows of one descriptor: its registrations (in
  // registration order) and the events the kernel was last asked for.
  struct FdEntry {
    _MoxEventId* first = nullptr;
    _MoxEventId* last = nullptr;
    uint32_t events = 0;  // EPOLLIN / EPOLLOUT / EPOLLPRI asked for
    bool inEpoll = false;
    bool dirty = false;  // registrations changed since the set was updated
    int pollSlot = -1;   // place in pollFds when epoll refuses it
  };

  MoxPtrList objects;
  int numFds = 0;
  TimerFrame* currentTimer = nullptr;  // innermost running timer
  // Binary heap of the pending timers on (expiry, seq); each timer keeps its
  // place in heapIndex.
  std::vector<_MoxEventId*> timers;
  uint64_t timerSeq = 0;
  MoxList signals;  // in order of registration
  MoxList ios;      // in order of registration
  uint64_t ioSeq = 0;
  std::vector<_MoxEventId*> pendingSignals;
  size_t pendingSignalsHead = 0;
  std::vector<_MoxEventId*> pendingIo;
  size_t pendingIoHead = 0;

  // Readiness: an epoll set of the registered descriptors (and the wake-up
  // descriptor), changed only for the descriptors marked dirty since the
  // last wait. Descriptors epoll refuses (regular files, descriptors not
  // open) are polled instead, in pollFds, beside the epoll descriptor.
  int epollFd = -1;
  bool epollTried = false;
  std::vector<FdEntry> fdTable;  // by descriptor
  std::vector<int> dirtyFds;
  std::vector<pollfd> pollFds;
  std::vector<epoll_event> events;  // results of one wait
  int inEpoll = 0;                  // descriptors in the epoll set
  bool wakeInEpoll = false;
  bool wakeDirty = false;
  int wakeSlot = -1;                // place of the wake-up descriptor in pollFds
  // Results of the last wait.
  int eventCount = 0;
  bool wakeReported = false;
  uint64_t waitSeq = 0;             // registrations up to this number were waited for
  bool staleEpoll = false;          // the epoll set holds an entry the session dropped
  std::vector<_MoxEventId*> foundIo;

  // Signals: wake-up descriptor (eventfd), registrations and arrivals seen,
  // per signal number.
  int wakeFd = -1;
  moxsession::WakeNode* wakeNode = nullptr;
  uint64_t watched = 0;  // bit s-1 for every signal s with a registration
  int sigRegs[NSIG] = {};
  uint32_t seen[NSIG] = {};

  // Whether the session's start of the socket library succeeded (its release
  // is owed at the end).
  bool socketLibrary = false;

  // Loops and cycles running on this session: it is deleted only when none is.
  int runningLoops = 0;
  int runningCycles = 0;

  static MoxPtrList* sessionList;

  _MoxSession() = default;
  ~_MoxSession() override;

  void AppendVidToApp(_BRENWICK_VID* vid);
  void AddTimer(_MoxEventId* timer);
  // Takes a timer out of the heap.
  void UnlinkTimer(_MoxEventId* timer);
  _MoxEventId* FirstTimer() const { return timers.empty() ? nullptr : timers[0]; }
  // Brings the readiness set up to date with the registrations.
  void SetSelectMasks();
  void MarkDirty(int fd);
  // One wait for readiness; fills events (and the revents of pollFds).
  // Returns the number of ready entries, 0 on time-out or failure.
  int Wait(const timespec* timeout);
  // Queues the registrations the last wait found ready, in registration
  // order.
  void CollectIo();
  // A new epoll set from the registrations.
  void RebuildEpoll();
  bool EnsureWake();
  void ForgetSignal(_MoxEventId* id);
  // Turns arrived signals into pending callbacks.
  void CollectSignals();
  void DrainWake();
  bool Busy() const { return runningLoops > 0 || runningCycles > 0; }
};

#endif
