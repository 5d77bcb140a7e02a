// KYTTimerCmd: the base class of everything that the event notifier calls
// back at a time. Set the interval fields, call activate(); the notifier
// calls processTimerEvent() on its loop thread once the interval has passed,
// after taking the command out of its queue, so the callback may activate
// it again.
#ifndef QUOR3J_MAINLOOP_KYTTIMERCMD_H
#define QUOR3J_MAINLOOP_KYTTIMERCMD_H

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "select/KYTEventNotifier.h"
#include "struct/KYTDList.h"
#include "time/KYTTimeInterval.h"

class KYTTimerCmd {
 public:
  // Queued on the given notifier, or on the process-wide one when null.
  explicit KYTTimerCmd(KYTEventNotifier* notifier = nullptr);
  // Takes a queued command out of the queue.
  virtual ~KYTTimerCmd();
  KYTTimerCmd(const KYTTimerCmd&) = delete;
  KYTTimerCmd& operator=(const KYTTimerCmd&) = delete;

  virtual void processTimerEvent() = 0;

  // Expiry = the clock now + the interval; queues the command, or moves it
  // when it is queued already.
  void activate();
  // Takes the command out of the queue; nothing when it is not queued.
  void deactivate();
  // In the notifier's timer queue or its list of zero-interval commands.
  bool queued() const { return link.next != nullptr || link.prev != nullptr || heapIndex >= 0; }

  // The reading of the clock taken by the last activate() of any command.
  static KYTTimeInterval lastSystemTime();

  KYTDLinkTC link;          // null while not queued
  KYTTimeInterval expiry;   // when the command is due, on the clock of KYTClock.h
  int32_t intervalSeconds;
  int16_t intervalMilliSeconds;
  KYTEventNotifier* notifier;
  // Place in the notifier's timer queue (a heap), -1 while not in it, and
  // the number of the insertion that put it there (equal expiries run in
  // that order).
  int32_t heapIndex = -1;
  uint64_t sequence = 0;

  // Written by every activate() (in milliseconds, sec * 1000 + msec); read it
  // through lastSystemTime().
  static std::atomic<int64_t> systemTime;
};

// "Seconds:<expiry sec>; Milliseconds<expiry msec>"
std::ostream& operator<<(std::ostream& out, KYTTimerCmd& command);

#endif
