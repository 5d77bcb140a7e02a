// KYTSelectNotifier: the event notifier of the process, a loop over epoll.
//
// Each pass of enable() expires the due timer commands, waits for the
// registered descriptors at most until the next deadline and at most
// maxWaitIntervalSec + maxWaitIntervalMicroSec (1 s), then calls the read
// clients of the ready descriptors in slot order, then the write clients,
// then the exception clients. A descriptor is readable on POLLIN, POLLHUP or
// POLLERR, writable on POLLOUT or POLLERR, exceptional on POLLPRI. Any
// descriptor number works; a negative one is never waited for. The wait
// returns only the ready descriptors, and the epoll set changes only for the
// descriptors whose interest changed since the last pass; descriptors that
// epoll refuses (regular files) are polled beside it. A descriptor that is
// not open when its interest is applied is reported once on standard error,
// called back to nobody and left out of the wait until a client registers it
// again.
//
// A change made by another thread while the loop waits takes effect at the
// next pass. One thread runs the loop at a time: enable() on a second thread
// waits until the first one returns. enable() returns at once, with running
// still 1, when no client is registered and no deadline is set.
#ifndef QUOR3J_SELECT_KYTSELECTNOTIFIER_H
#define QUOR3J_SELECT_KYTSELECTNOTIFIER_H

#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "select/KYTEventNotifierImp.h"

class KYTSelectNotifier : public KYTEventNotifierImp {
 public:
  KYTSelectNotifier();
  ~KYTSelectNotifier() override;

  void disable() override;
  void enable() override;
  void enableTimer(int32_t seconds, int milliseconds) override;
  void disableTimer() override;
  void enableReadNotification(int descriptor) override;
  void disableReadNotification(int descriptor) override;
  void enableWriteNotification(int descriptor) override;
  void disableWriteNotification(int descriptor) override;
  void enableExceptNotification(int descriptor) override;
  void disableExceptNotification(int descriptor) override;

  // Runs enable() of the instance.
  static void run();
  // A thread runs or waits for the loop, or a client or a timer command is
  // registered.
  bool inUse();
  // A thread other than the caller runs the loop.
  bool loopRunsElsewhere();

  static KYTSelectNotifier* instance;
  static int maxWaitIntervalSec;       // 1
  static int maxWaitIntervalMicroSec;  // 0

  // When the timer source calls back, in seconds and microseconds of the
  // clock of KYTClock.h; {0, 0}: no deadline. tv_usec may hold 1000000.
  timeval deadline;
  // 1 while the loop runs; 0 asks it to end after its pass.
  std::atomic<int> running;

 private:
  // What the loop knows of one descriptor.
  struct Interest {
    short events = 0;      // POLLIN, POLLOUT, POLLPRI wanted
    bool closed = false;   // reported not open; left out until registered again
    bool dirty = false;    // changed since the epoll set was updated
    bool inEpoll = false;  // in the epoll set
    int pollSlot = -1;     // place in polled_ when epoll refuses it
    uint64_t leftAt = 0;   // the wait during which it last left the set
  };
  struct Ready {
    int descriptor;
    uint32_t events;  // POLL* bits
  };
  // What one loop (the outermost, or one started from a callback) waits with
  // and what its pass found.
  struct PassState {
    std::vector<pollfd> set;          // polled_, then the epoll descriptor
    std::vector<epoll_event> events;  // the epoll results
    std::vector<Ready> ready;         // the ready descriptors
    std::vector<uint32_t> byFd;       // their events by descriptor (0: not ready)
    std::vector<int> slots;           // slots to dispatch, ascending
    uint64_t wait = 0;                // number of this pass's wait
    // puts() of the read, write and exception tables when the wait began.
    uint64_t putsBefore[3] = {0, 0, 0};
  };

  void setInterest(int descriptor, short event);
  void clearInterest(int descriptor, short event);
  void markDirty(int descriptor);
  // Brings the epoll set up to date with the interest (lock held). Added
  // interest is applied by the loop before its next wait, dropped interest
  // at once by the thread that drops it.
  void applyInterest();
  void applyDescriptor(int descriptor);
  void dropPollSlot(int slot);
  // A new epoll set from the interest (lock held).
  void rebuildEpoll();
  // Waits (lock not held) and fills p.ready (taking the lock); the number of
  // ready descriptors.
  int waitPass(PassState& p, int timeoutMs, bool usePoll, int epfd);
  // The events reported for a descriptor in this pass.
  uint32_t reported(const PassState& p, int descriptor) const;
  // The events of a descriptor for the registration of the table that a
  // call for it reaches: those reported, or, when that registration was
  // made after the wait began (the number may name another file by now),
  // the descriptor looked at again without waiting.
  uint32_t readiness(const PassState& p, const KYTIOEventMgr* table, uint64_t putsBefore,
                     int descriptor) const;
  void dispatch(PassState& p, KYTIOEventMgr* table, uint64_t putsBefore, uint32_t mask,
                void (KYTSelectNotifier::*pending)(int));
  void leaveOutClosed(const PassState& p);
  void readPending(int descriptor) { notifyReadPending(descriptor); }
  void writePending(int descriptor) { notifyWritePending(descriptor); }
  void exceptPending(int descriptor) { notifyExceptPending(descriptor); }
  // The wait of this pass in milliseconds, from the deadline (lock held);
  // -1: the loop ends.
  int passWait();
  // Waits until no other thread runs the loop; returns the loop depth of
  // this thread.
  int enterLoop();
  void leaveLoop();

  std::vector<Interest> interest_;  // by descriptor
  std::vector<int> dirty_;          // descriptors whose interest changed
  std::vector<pollfd> polled_;      // descriptors epoll refuses
  int epollFd_;
  bool epollTried_;
  bool staleEpoll_;  // the epoll set holds an entry the notifier dropped
  int inEpoll_;      // descriptors in the epoll set
  uint64_t waits_ = 0;  // waits begun
  PassState outer_;  // the outermost loop's buffers, kept between loops
  // Loop ownership: one thread at a time, nested calls on that thread.
  std::mutex loopMutex_;
  std::condition_variable loopFree_;
  int loopWaiters_ = 0;  // threads waiting in enterLoop
  unsigned loopOwner_;
  int loopDepth_;
};

#endif
