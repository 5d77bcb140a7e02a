// Sends a playback connection's source table again whenever the file
// changes: every refresh interval it compares the file's modification time
// (with nanoseconds) and size with those it stored.
#ifndef QUOR3J_ADAPTER_SRCTABLETIMER_H
#define QUOR3J_ADAPTER_SRCTABLETIMER_H

#include <sys/stat.h>

#include <string>

#include "util/Timer.h"

namespace quor3jni {

class Quor3PlaybackConnection;

class SrcTableTimer : public util::TimerClient {
 public:
  // Reads "srcTableRefreshInterval"; with 0 (or less) the timer does nothing.
  // Otherwise it stores the file's status and schedules its first check;
  // when the status cannot be read it logs and makes no event.
  SrcTableTimer(std::string& name, Quor3PlaybackConnection& connection);
  ~SrcTableTimer() override;
  SrcTableTimer(const SrcTableTimer&) = delete;
  SrcTableTimer& operator=(const SrcTableTimer&) = delete;

  // A check: a changed file is sent; a status that cannot be read skips the
  // check. The next check is scheduled in every case.
  void processTimerEvent(util::TimerEvent* event) override;

  bool isScheduled() const;

 private:
  bool readStatus(struct stat& status) const;

  std::string _name;
  long _refreshInterval;
  util::TimerEvent* _timerEvent = nullptr;  // owned
  struct stat _status;
  Quor3PlaybackConnection& _connection;
};

}  // namespace quor3jni

#endif
