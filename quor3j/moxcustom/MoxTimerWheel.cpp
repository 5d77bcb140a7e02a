#include "moxcustom/MoxTimerWheel.h"

#include "moxcustom/MoxCustom.h"
#include "time/KYTClock.h"

namespace {

// Seconds first, then milliseconds; {s, 1000} is earlier than {s + 1, 0}.
bool Later(const KYTTimeInterval& a, const KYTTimeInterval& b) {
  return a.sec > b.sec || (a.sec == b.sec && a.msec > b.msec);
}

int64_t Ms(const KYTTimeInterval& t) { return static_cast<int64_t>(t.sec) * 1000 + t.msec; }

}  // namespace

// --- MOXTimerCmd ----------------------------------------------------------------

MOXTimerCmd::~MOXTimerCmd() { deactivate(); }

void MOXTimerCmd::activate() {
  group = manager->getTimerGroup(offsetSec, offsetMsec);
  if (manager->spanMs != 0) {
    // The slot counts ticks from the wheel's current slot, which lags the
    // clock while the loop is held; the due time does not.
    int64_t delay = static_cast<int64_t>(offsetSec) * 1000 + offsetMsec;
    if (delay < 0) delay = 0;
    if (delay > manager->spanMs) delay = manager->spanMs;
    dueMs = kytClockMicroSeconds() / 1000 + delay;  // the clock of WheelNow, in ms
  }
  if (manager->spanMs == 0 && !manager->processing) {
    // The immediate wheel waits on the notifier only while it has work. It
    // is queued (or moved) with a zero interval, so that inside a dispatch
    // it runs right after the current callback even when it was queued
    // earlier for a later pass.
    manager->intervalSeconds = 0;
    manager->intervalMilliSeconds = 0;
    manager->activate();
  }
  group->extend(this);
}

void MOXTimerCmd::deactivate() {
  if (active()) KYTDList::unlink(&link);
}

void MOXTimerCmd::execute() {
  deactivate();
  processTimerEvent();
}

// --- MOXTimerGroup --------------------------------------------------------------

void MOXTimerGroup::process() {
  while (MOXTimerCmd* c = first()) c->execute();
}

void MOXTimerGroup::process(int n) {
  do {
    MOXTimerCmd* c = first();
    if (!c) return;
    c->execute();
  } while (--n > 0);
}

void MOXTimerGroup::append(MOXTimerGroup& other) {
  for (MOXTimerCmd* c = other.first(); c; c = other.next(c)) c->group = this;
  KYTDList::append(&other);
}

// --- MOXTimerGroupMgr -----------------------------------------------------------

MOXTimerGroupMgr::MOXTimerGroupMgr(int32_t spanSeconds, int32_t tick)
    : KYTTimerCmd(nullptr),
      currentSlot(0),
      numSlots(0),
      spanMs(spanSeconds * 1000),
      tickMs(tick),
      slots(nullptr),
      tickInterval(tick / 1000, tick % 1000) {
  int n = computeSlots(spanMs / 1000, static_cast<int16_t>(spanMs % 1000));
  numSlots = n == 0 ? 1u : static_cast<unsigned>(n) + 2u;
  slots = new MOXTimerGroup[numSlots];
  moxcustom::WheelNow(&lastTime);
  nextTick.setToSum(lastTime, tickInterval);
  intervalSeconds = tickInterval.sec;
  intervalMilliSeconds = static_cast<int16_t>(tickInterval.msec);
  activate();
}

MOXTimerGroupMgr::~MOXTimerGroupMgr() {
  if (queued()) deactivate();
  for (unsigned i = 0; i < numSlots; ++i)
    while (MOXTimerCmd* c = slots[i].first()) {
      c->deactivate();
      delete c;
    }
  delete[] slots;
}

int MOXTimerGroupMgr::computeSlots(int32_t sec, int16_t msec) const {
  if (sec == 0 && msec == 0) return 0;
  int64_t total = static_cast<int64_t>(sec) * 1000 + msec;
  if (total < 0) total = 0;
  if (total > spanMs) total = spanMs;
  if (tickMs <= 0) return 0;
  return static_cast<int>((total + tickMs - 1) / tickMs);
}

MOXTimerGroup* MOXTimerGroupMgr::getTimerGroup(int32_t sec, int16_t msec) {
  unsigned ahead = static_cast<unsigned>(computeSlots(sec, msec));
  return &slots[(static_cast<unsigned>(currentSlot) + ahead) % numSlots];
}

void MOXTimerGroupMgr::processTimerEvent() {
  if (spanMs == 0) {
    // Queued again only by the next zero-delay timer; those added meanwhile
    // run in this call.
    processing = true;
    slots[0].process();
    processing = false;
    return;
  }
  KYTTimeInterval now;
  moxcustom::WheelNow(&now);
  do {
    if (!slots[currentSlot].empty()) processCurrentSlot();
    currentSlot = static_cast<int>((static_cast<unsigned>(currentSlot) + 1u) % numSlots);
    nextTick += tickInterval;
  } while (Later(now, nextTick));
  moxcustom::WheelNow(&lastTime);
  KYTTimeInterval wait(0, 0);
  if (Later(nextTick, lastTime)) wait.setToDifference(nextTick, lastTime);
  intervalSeconds = wait.sec;
  intervalMilliSeconds = static_cast<int16_t>(wait.msec);
  if (!queued()) activate();
}

void MOXTimerGroupMgr::processCurrentSlot() {
  // The slot's own tick, not the clock: a late call runs the slots it passed
  // with the times they stand for, so a command placed while the wheel was
  // behind waits for its due time (a repeating one armed again during the
  // catch-up fires once, not once per missed tick).
  const int64_t tick = Ms(nextTick);
  MOXTimerGroup& slot = slots[currentSlot];
  while (MOXTimerCmd* c = slot.first()) {
    if (c->dueMs <= tick) {
      c->execute();
      continue;
    }
    // At least one slot ahead, and never the current one again.
    int64_t ahead = (c->dueMs - tick + tickMs - 1) / tickMs;
    const int64_t most = static_cast<int64_t>(numSlots) - 2;
    if (ahead > most) ahead = most;
    c->deactivate();
    c->group = &slots[(static_cast<unsigned>(currentSlot) + static_cast<unsigned>(ahead)) % numSlots];
    c->group->extend(c);
  }
}

// --- moxTimer -------------------------------------------------------------------

void moxTimer::setTimer(kytMoxContext* ctx, uint32_t ms, MoxTimerCallback cb, void* cl,
                        unsigned repeating) {
  context = ctx;
  callback = cb;
  closure = cl;
  if (repeating)
    flags |= kRepeating;
  else
    flags &= static_cast<unsigned char>(~kRepeating);
  arm(ms);
}

void moxTimer::resetTimer(uint32_t ms) { arm(ms); }

void moxTimer::arm(uint32_t ms) {
  deactivate();
  if (ms < 1000)
    setTimerOffset(0, static_cast<int16_t>(ms));
  else
    setTimerOffset(static_cast<int32_t>(ms / 1000), static_cast<int16_t>(ms % 1000));
  int wheel = ms == 0 ? 0 : ms <= 9999 ? 1 : ms < 200000 ? 2 : 3;
  manager = context->wheels[wheel];
  if (flags & kInCallback)
    flags |= kRearm;
  else
    activate();
}

void moxTimer::cancelTimer() {
  if (flags & kInCallback) {
    flags = static_cast<unsigned char>((flags | kCancelled) & ~(kRepeating | kRearm));
    return;
  }
  delete this;  // leaves its slot
}

void moxTimer::processTimerEvent() {
  flags |= kInCallback;
  if (callback) callback(closure, reinterpret_cast<_MoxEventId*>(this));
  flags &= static_cast<unsigned char>(~kInCallback);
  if (flags & (kRepeating | kRearm)) {
    flags &= static_cast<unsigned char>(~(kRearm | kCancelled));
    activate();
    return;
  }
  delete this;
}

void moxcustom::WheelNow(KYTTimeInterval* now) { now->setToMonotonicTime(); }
