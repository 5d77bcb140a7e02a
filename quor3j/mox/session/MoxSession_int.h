// Private state of MoxSession: registrations, the poll set, the pending
// queues and the signal plumbing shared by every session of the process.
#ifndef QUOR3J_MOX_SESSION_MOXSESSION_INT_H
#define QUOR3J_MOX_SESSION_MOXSESSION_INT_H

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mox/MoxList.h"
#include "mox/MoxPtrList.h"
#include "mox/session/MoxSession.h"

// One registration. Records come from a process-wide free list (blocks of
// 256, never released) and go back to it when deleted.
struct _MoxEventId : public MoxListItem {
  enum { kIo = 0, kTimer = 1, kSignal = 2, kFree = -1 };
  // Where a timer is: in no list, in the session's timer list, or unlinked
  // while its callback runs.
  enum { kTimerIdle = 0, kTimerListed = 1, kTimerRunning = 2 };

  int kind = kFree;
  void* closure = nullptr;
  // I/O
  unsigned condition = 0;
  int fd = -1;
  MoxIoCallback ioCallback = nullptr;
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
  // Records waiting on the free list (for tests).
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

  MoxPtrList objects;
  int numFds = 0;
  TimerFrame* currentTimer = nullptr;  // innermost running timer
  MoxList timers;   // ascending by expiry
  MoxList signals;  // in order of registration
  MoxList ios;      // in order of registration
  std::vector<_MoxEventId*> pendingSignals;
  size_t pendingSignalsHead = 0;
  std::vector<_MoxEventId*> pendingIo;
  size_t pendingIoHead = 0;

  // Poll set: the I/O registrations in order, then the wake-up descriptor.
  std::vector<pollfd> pollFds;
  std::vector<_MoxEventId*> pollIds;
  bool pollDirty = true;

  // Signals: wake-up descriptor (eventfd), registrations and arrivals seen,
  // per signal number.
  int wakeFd = -1;
  moxsession::WakeNode* wakeNode = nullptr;
  uint64_t watched = 0;  // bit s-1 for every signal s with a registration
  int sigRegs[NSIG] = {};
  uint32_t seen[NSIG] = {};

  // Loops and cycles running on this session: it is deleted only when none is.
  int runningLoops = 0;
  int runningCycles = 0;

  static MoxPtrList* sessionList;

  _MoxSession() = default;
  ~_MoxSession() override;

  void AppendVidToApp(_BRENWICK_VID* vid);
  void AddTimer(_MoxEventId* timer);
  void SetSelectMasks();
  bool EnsureWake();
  void ForgetSignal(_MoxEventId* id);
  // Turns arrived signals into pending callbacks.
  void CollectSignals();
  void DrainWake();
  bool Busy() const { return runningLoops > 0 || runningCycles > 0; }
};

#endif
