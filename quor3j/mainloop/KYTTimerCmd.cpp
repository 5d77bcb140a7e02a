#include "mainloop/KYTTimerCmd.h"

#include <mutex>
#include <ostream>

#include "select/KYTEventNotifierImp.h"

KYTTimeInterval KYTTimerCmd::systemTime(0, 0);

namespace {
std::mutex systemTimeMutex;
}

KYTTimerCmd::KYTTimerCmd(KYTEventNotifier* n)
    : expiry(0, 0),
      intervalSeconds(0),
      intervalMilliSeconds(0),
      notifier(n ? n : KYTEventNotifierInit::notifier) {}

KYTTimerCmd::~KYTTimerCmd() {
  if (queued()) deactivate();
}

KYTTimeInterval KYTTimerCmd::lastSystemTime() {
  std::lock_guard<std::mutex> guard(systemTimeMutex);
  return systemTime;
}

void KYTTimerCmd::activate() {
  // The reading used for the expiry is this call's own; the class-wide value
  // only keeps the last one.
  KYTTimeInterval now;
  now.setToMonotonicTime();
  {
    std::lock_guard<std::mutex> guard(systemTimeMutex);
    systemTime = now;
  }
  // The notifiers of this library set the expiry under their lock, so that
  // their loop never reads it while it changes.
  if (KYTEventNotifierImp* imp = dynamic_cast<KYTEventNotifierImp*>(notifier)) {
    imp->activateEvent(*this, now);
    return;
  }
  expiry.setToSum(KYTTimeInterval(intervalSeconds, intervalMilliSeconds), now);
  notifier->addEvent(*this);
}

void KYTTimerCmd::deactivate() { notifier->cancelEvent(*this); }

std::ostream& operator<<(std::ostream& out, KYTTimerCmd& command) {
  return out << "Seconds:" << command.expiry.sec << "; Milliseconds" << command.expiry.msec;
}
