// KYTSelectNotifier: the event notifier of the process, a loop over poll.
//
// Each pass of enable() expires the due timer commands, waits for the
// registered descriptors at most until the next deadline and at most
// maxWaitIntervalSec + maxWaitIntervalMicroSec (1 s), then calls the read
// clients of the ready descriptors in slot order, then the write clients,
// then the exception clients. A descriptor is readable on POLLIN, POLLHUP or
// POLLERR, writable on POLLOUT or POLLERR, exceptional on POLLPRI. Any
// descriptor number works; a negative one is never waited for. A descriptor
// that is no longer open is reported once on standard error, called back to
// nobody and left out of the wait until a client registers it again.
//
// A change made by another thread while the loop waits takes effect at the
// next pass. One thread runs the loop at a time: enable() on a second thread
// waits until the first one returns. enable() returns at once, with running
// still 1, when no client is registered and no deadline is set.
#ifndef QUOR3J_SELECT_KYTSELECTNOTIFIER_H
#define QUOR3J_SELECT_KYTSELECTNOTIFIER_H

#include <poll.h>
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

  static KYTSelectNotifier* instance;
  static int maxWaitIntervalSec;       // 1
  static int maxWaitIntervalMicroSec;  // 0

  // When the timer source calls back, in seconds and microseconds of the
  // clock of KYTClock.h; {0, 0}: no deadline. tv_usec may hold 1000000.
  timeval deadline;
  // 1 while the loop runs; 0 asks it to end after its pass.
  std::atomic<int> running;

 private:
  struct Interest {
    int descriptor;
    short events;  // POLLIN, POLLOUT, POLLPRI
    bool closed;   // reported not open; left out until registered again
  };

  void setInterest(int descriptor, short event);
  void clearInterest(int descriptor, short event);
  // Fills set with the descriptors to wait for, in ascending order.
  void buildPollSet(std::vector<pollfd>& set) const;
  // The events poll reported for a descriptor in this pass.
  short reported(const std::vector<pollfd>& set, int descriptor) const;
  void dispatch(const std::vector<pollfd>& set, KYTIOEventMgr* table, short mask,
                void (KYTSelectNotifier::*pending)(int));
  void leaveOutClosed(const std::vector<pollfd>& set);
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

  std::vector<Interest> interest_;  // ascending descriptors
  uint64_t interestVersion_;
  std::vector<pollfd> pollSet_;     // the outermost loop's set
  uint64_t pollSetVersion_;         // the interest it was built from
  std::vector<int> pollIndex_;      // descriptor -> its place in pollSet_, or -1
  // Loop ownership: one thread at a time, nested calls on that thread.
  std::mutex loopMutex_;
  std::condition_variable loopFree_;
  unsigned loopOwner_;
  int loopDepth_;
};

#endif
