// KYTEventNotifierImp: what every event notifier shares: the client tables,
// the timer queue and its dispatch rules, and the lock. A concrete notifier
// adds the loop (enable, disable), the timer source (enableTimer,
// disableTimer) and the descriptor interest (the enable/disable
// notification operations).
//
// Timer expiries use the clock of KYTClock.h. A queued command is due when
// its expiry is at most resolution - 1 ms away; commands with an interval of
// at most one resolution step are due at once and run at the next expiry,
// about one resolution step later. Commands with a zero interval queued
// while a dispatch runs run right after the callback that queued them.
#ifndef QUOR3J_SELECT_KYTEVENTNOTIFIERIMP_H
#define QUOR3J_SELECT_KYTEVENTNOTIFIERIMP_H

#include "base/KYTLockableObj.h"
#include "mainloop/KYTTimerCmd.h"
#include "select/KYTEventNotifier.h"
#include "select/KYTIOClient.h"
#include "struct/KYTDList.h"
#include "time/KYTTimeInterval.h"

#include <cstdint>
#include <vector>

// The queued timer commands: a binary heap on (expiry, insertion number),
// each command keeping its place in heapIndex, so that the head is found at
// once and adding or taking out a command costs O(log n); equal expiries
// keep the order in which they were queued.
class KYTTimerHeap {
 public:
  KYTTimerHeap() = default;
  KYTTimerHeap(const KYTTimerHeap&) = delete;
  KYTTimerHeap& operator=(const KYTTimerHeap&) = delete;

  bool empty() const { return heap_.empty(); }
  int count() const { return static_cast<int>(heap_.size()); }
  // The command due first, or null.
  KYTTimerCmd* first() const { return heap_.empty() ? nullptr : heap_[0]; }
  void insert(KYTTimerCmd* command);
  // Takes a command of this heap out.
  void remove(KYTTimerCmd* command);
  KYTTimerCmd* removeFirst();
  // Takes every command out.
  void wipeOut();

 private:
  static bool before(const KYTTimerCmd* a, const KYTTimerCmd* b);
  void place(size_t i, KYTTimerCmd* command);
  void siftUp(size_t i);
  void siftDown(size_t i);

  std::vector<KYTTimerCmd*> heap_;
  uint64_t sequence_ = 0;
};

class KYTEventNotifierImp : public virtual KYTEventNotifier {
 public:
  // slots: the first size of each client table.
  explicit KYTEventNotifierImp(int slots);
  // Deletes the client tables; queued commands are unlinked, not deleted.
  ~KYTEventNotifierImp() override;

  KYTIOClient* registeredReadClient(int descriptor) const override;
  KYTIOClient* registeredWriteClient(int descriptor) const override;
  KYTIOClient* registeredExceptionClient(int descriptor) const override;
  void addReadClient(KYTIOClient& client, int descriptor) override;
  void addWriteClient(KYTIOClient& client, int descriptor) override;
  void addExceptionClient(KYTIOClient& client, int descriptor) override;
  void dropReadClient(int descriptor) override;
  void dropWriteClient(int descriptor) override;
  void dropExceptionClient(int descriptor) override;
  void addEvent(KYTTimerCmd& command) override;
  // The expiry is set under the lock (the loop reads it only under the
  // lock), and the command is queued at the activation's reading.
  void activateEvent(KYTTimerCmd& command, const KYTTimeInterval& now) override;
  void cancelEvent(KYTTimerCmd& command) override;
  int resolution() override { return resolutionMs; }

  // Asks the timer source for a call in seconds + milliseconds.
  virtual void enableTimer(int32_t seconds, int milliseconds) = 0;
  virtual void disableTimer() = 0;
  virtual void enableReadNotification(int descriptor) = 0;
  virtual void disableReadNotification(int descriptor) = 0;
  virtual void enableWriteNotification(int descriptor) = 0;
  virtual void disableWriteNotification(int descriptor) = 0;
  virtual void enableExceptNotification(int descriptor) = 0;
  virtual void disableExceptNotification(int descriptor) = 0;

  // Runs the zero-interval commands queued during a dispatch.
  void flushNullTimers();

  // Resolution of new notifiers, in milliseconds.
  static int defaultResolution;

  // Set: every descriptor dispatch first expires the due commands.
  int expireBeforeNotify;
  KYTIOEventMgr* readClients;
  KYTIOEventMgr* writeClients;
  KYTIOEventMgr* exceptionClients;
  // {0 s, resolution - 1 ms}: the largest distance of a due command.
  KYTTimeInterval resolutionThreshold;
  // The expiry for which a callback was last asked of the timer source;
  // {0, 0}: none.
  KYTTimeInterval requestedCallBack;
  // Zero-interval commands queued while a dispatch runs.
  KYTDLinkList<KYTTimerCmd, KYTDLinkTC> nullTimers;
  // Queued commands in ascending expiry; equal expiries in order of adding.
  KYTTimerHeap timerQueue;
  int resolutionMs;
  // The clock read by the last timer operation.
  KYTTimeInterval currentTime;
  // Guards everything above; held by the loop except around waits and
  // callbacks. Recursive, so callbacks may call every operation.
  mutable KYTLockableObj lock;
  int expiring;   // set while due commands run
  int notifying;  // set while a descriptor dispatch runs

 protected:
  // Calls the client of a ready descriptor (the lock held on entry), then
  // the zero-interval commands it queued.
  void notifyReadPending(int descriptor);
  void notifyWritePending(int descriptor);
  void notifyExceptPending(int descriptor);
  // Runs the commands that are due, then the zero-interval ones they queued.
  void expireEvents();
  // The head of the (non-empty) queue is not due.
  bool allExpired() const { return !due(*timerQueue.first()); }
  // Asks the timer source for a call when the head of the (non-empty)
  // queue is due, unless an early enough call is already asked.
  void requestNextCallBack();
  // A call at or before the expiry of head is already asked for.
  bool callBackCovers(const KYTTimerCmd& head) const;

 private:
  bool due(const KYTTimerCmd& command) const;
  void runNullTimers();
  void notifyPending(int descriptor, KYTIOEventMgr* table, void (KYTIOClient::*call)(int),
                     void (KYTEventNotifierImp::*disableNotification)(int));
  // Takes a queued command out of whichever list holds it.
  void unlinkCommand(KYTTimerCmd& command);
  // addEvent with the lock held.
  // now: the clock reading to queue at, or null to read the clock.
  void queueCommand(KYTTimerCmd& command, const KYTTimeInterval* now = nullptr);
};

#endif
