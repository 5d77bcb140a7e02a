// Timer wheels of the custom event manager. A wheel is a ring of slots that
// one notifier timer command advances at a fixed tick; a timer goes into the
// slot the wheel reaches after its delay and runs when that slot is
// processed. Adding, resetting and cancelling a timer never searches, and
// the notifier holds only the wheels' own commands.
//
//   wheel  span       tick       slots  delays
//   0      0          0          1      0 ms (runs on the next notifier pass)
//   1      10 s       25 ms      402    1 to 9,999 ms
//   2      200 s      1,000 ms   202    10,000 to 199,999 ms
//   3      10,000 s   10,000 ms  1,002  200,000 ms and more (cut to the span)
//
// A timer fires at one of its wheel's ticks, up to about two ticks after its
// delay, and never before its delay from when it was added, reset or armed
// again: each timer keeps its due time, and a tick that reaches a timer not
// yet due (one placed while the loop held the wheel back) puts it back in the
// slot of its due time. Everything here runs on the thread of the notifier
// loop.
#ifndef QUOR3J_MOXCUSTOM_MOXTIMERWHEEL_H
#define QUOR3J_MOXCUSTOM_MOXTIMERWHEEL_H

#include <cstdint>

#include "mox/session/MoxEvm.h"
#include "struct/KYTDList.h"
#include "mainloop/KYTTimerCmd.h"

class MOXTimerGroup;
class MOXTimerGroupMgr;
struct kytMoxContext;

// Base of everything kept on a wheel.
class MOXTimerCmd {
 public:
  KYTDLink0 link;                      // in a slot list, or both null
  MOXTimerGroupMgr* manager = nullptr;  // the wheel
  MOXTimerGroup* group = nullptr;       // the slot it was last put in
  int32_t offsetSec = 0;                // the delay
  int16_t offsetMsec = 0;
  int64_t dueMs = 0;  // wheel clock reading when it falls due (ticking wheels)

  MOXTimerCmd() = default;
  MOXTimerCmd(const MOXTimerCmd&) = delete;
  MOXTimerCmd& operator=(const MOXTimerCmd&) = delete;
  // Leaves its slot.
  virtual ~MOXTimerCmd();
  virtual void processTimerEvent() = 0;

  void setTimerOffset(int32_t sec, int16_t msec) {
    offsetSec = sec;
    offsetMsec = msec;
  }
  int32_t offsetSeconds() const { return offsetSec; }
  int16_t offsetMilliseconds() const { return offsetMsec; }
  // Appends the command to the slot its wheel reaches after the offset; the
  // offset counts from now.
  void activate();
  // Leaves its slot (nothing when in none).
  void deactivate();
  unsigned active() const { return link.next != nullptr || link.prev != nullptr; }
  // Leaves its slot, then processTimerEvent().
  void execute();
};

// One slot of a wheel.
class MOXTimerGroup : public KYTLiteDLinkList<MOXTimerCmd, KYTDLink0> {
 public:
  // Executes the first command until the slot is empty: commands appended
  // meanwhile run in the same call.
  void process();
  // The same, at most n times (at least once).
  void process(int n);
  // Moves every command of other to the end of this slot.
  void append(MOXTimerGroup& other);
};

// A wheel, advanced by its own notifier timer command.
class MOXTimerGroupMgr : public KYTTimerCmd {
 public:
  int currentSlot;  // processed at the next tick
  unsigned numSlots;
  int32_t spanMs;
  int32_t tickMs;
  MOXTimerGroup* slots;
  KYTTimeInterval tickInterval;
  KYTTimeInterval lastTime;  // end of the last tick processing
  KYTTimeInterval nextTick;
  bool processing = false;  // the immediate wheel runs its slot

  // Queues the wheel's command on the process-wide notifier.
  MOXTimerGroupMgr(int32_t spanSeconds, int32_t tickMs);
  // Leaves the notifier and frees every timer still in a slot.
  ~MOXTimerGroupMgr() override;
  MOXTimerGroupMgr(const MOXTimerGroupMgr&) = delete;
  MOXTimerGroupMgr& operator=(const MOXTimerGroupMgr&) = delete;

  // Ticks ahead for a delay: 0 for none, else rounded up, cut to the span.
  int computeSlots(int32_t sec, int16_t msec) const;
  // The slot for a delay.
  MOXTimerGroup* getTimerGroup(int32_t sec, int16_t msec);
  // One tick (the immediate wheel: its slot until empty); a late call
  // processes every slot passed, in order.
  void processTimerEvent() override;

 private:
  // Runs the commands of the current slot that are due by its tick; puts the
  // others back in the slot of their due time.
  void processCurrentSlot();
};

// A timer of the custom event manager, handed out by MoxCstAddTimer.
class moxTimer : public MOXTimerCmd {
 public:
  enum : unsigned char {
    kRepeating = 0x80,
    kInCallback = 0x40,
    kRearm = 0x20,      // reset during its callback: armed again after it
    kCancelled = 0x10,  // cancelled during its callback: freed after it
  };

  kytMoxContext* context = nullptr;
  MoxTimerCallback callback = nullptr;
  void* closure = nullptr;
  unsigned char flags = 0;

  void setTimer(kytMoxContext* ctx, uint32_t ms, MoxTimerCallback callback, void* closure,
                unsigned repeating);
  void resetTimer(uint32_t ms);
  // Frees the timer (after its callback when called from it).
  void cancelTimer();
  void processTimerEvent() override;

 private:
  void arm(uint32_t ms);
};

namespace moxcustom {
// The clock of the wheels: the notifier's.
void WheelNow(KYTTimeInterval* now);
}  // namespace moxcustom

#endif
