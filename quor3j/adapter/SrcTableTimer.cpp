/*
 * Polls the source-table file of a playback connection and has the connection send the table again
 * when the file's status changes. The constructor takes the first status as the baseline and sends
 * nothing itself; each timer event compares against it and schedules the next one.
 */
#include "adapter/SrcTableTimer.h"

#include <cstring>

#include "adapter/Quor3PlaybackConnection.h"
#include "util/Config.h"
#include "util/Logger.h"
#include "util/Quor3Timer.h"

namespace quor3jni {

using util::Logger;

namespace {

// Tests for equality, not for a newer time: a file replaced by an older copy counts as changed
// too.
bool sameFile(const struct stat& a, const struct stat& b) {
#ifdef _WIN32
  return a.st_mtime == b.st_mtime && a.st_size == b.st_size;  // whole seconds there
#else
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size;
#endif
}

}  // namespace

SrcTableTimer::SrcTableTimer(std::string& name, Quor3PlaybackConnection& connection)
    : _name(name),
      _refreshInterval(util::Config::configDb().intVal(name.c_str(), "srcTableRefreshInterval", "5000")),
      _connection(connection) {
  std::memset(&_status, 0, sizeof _status);
  if (_refreshInterval <= 0) return;
  // Without a baseline no timer is made, so a file that appears later is not picked up by this
  // object.
  if (!readStatus(_status)) {
    Logger::log(_name, Logger::error,
                "Unable to get timestamp information for srcTable file " + _connection.sourceTableFileName());
    return;
  }
  Logger::log(_name, Logger::information, "Starting SrcTable Timer, timerInterval");
  _timerEvent = new util::Quor3TimerEvent(*this);
  _timerEvent->schedule(_refreshInterval);
}

SrcTableTimer::~SrcTableTimer() {
  if (_timerEvent == nullptr) return;
  _timerEvent->cancel();
  delete _timerEvent;
}

bool SrcTableTimer::isScheduled() const { return _timerEvent != nullptr && _timerEvent->isPending(); }

bool SrcTableTimer::readStatus(struct stat& status) const {
  // Without a data directory there is no file to watch.
  if (_connection.dataDirectory().empty()) return false;
  return statRecordingFile(_connection.directory(), _connection.sourceTableFileName(), status);
}

void SrcTableTimer::processTimerEvent(util::TimerEvent*) {
  struct stat now;
  // A file missing at one tick keeps the old baseline, and is compared with it once it is back.
  if (readStatus(now) && !sameFile(now, _status)) {
    _status = now;
    _connection.sendSourceTable();
  }
  _timerEvent->reschedule(_refreshInterval);
}

}  // namespace quor3jni
