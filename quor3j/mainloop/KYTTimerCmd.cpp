/*
 * Ties a timed command to its notifier: activation reads the monotonic clock, publishes the
 * reading for all commands and hands it over with the command; deactivation and destruction of a
 * queued command cancel it there.
 */
#include "mainloop/KYTTimerCmd.h"

#include <ostream>

#include "select/KYTEventNotifier.h"

std::atomic<int64_t> KYTTimerCmd::systemTime{0};

KYTTimerCmd::KYTTimerCmd(KYTEventNotifier* n)
    : expiry(0, 0),
      intervalSeconds(0),
      intervalMilliSeconds(0),
      notifier(n ? n : KYTEventNotifierInit::notifier) {}

KYTTimerCmd::~KYTTimerCmd() {
  if (queued()) deactivate();
}

KYTTimeInterval KYTTimerCmd::lastSystemTime() {
  // One atomic holds both parts, so seconds and milliseconds come from the same reading: 12 s and
  // 345 ms are stored as 12345.
  const int64_t ms = systemTime.load(std::memory_order_relaxed);
  return KYTTimeInterval(static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000));
}

void KYTTimerCmd::activate() {
  // The reading used for the expiry is this call's own; the class-wide value
  // only keeps the last one.
  KYTTimeInterval now;
  now.setToMonotonicTime();
  systemTime.store(static_cast<int64_t>(now.sec) * 1000 + now.msec, std::memory_order_relaxed);
  notifier->activateEvent(*this, now);
}

void KYTTimerCmd::deactivate() { notifier->cancelEvent(*this); }

std::ostream& operator<<(std::ostream& out, KYTTimerCmd& command) {
  return out << "Seconds:" << command.expiry.sec << "; Milliseconds" << command.expiry.msec;
}
