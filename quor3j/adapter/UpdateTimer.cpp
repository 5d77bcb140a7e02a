#include "adapter/UpdateTimer.h"

#include <new>

#include "adapter/Quor3Connection.h"
#include "jni_layer/RecyclablePool.h"
#include "util/Config.h"
#include "util/Logger.h"
#include "util/Quor3Timer.h"

namespace quor3jni {

using util::Logger;

UpdateTimer::UpdateTimer(std::string& name, Quor3Item* item, const std::string& path)
    : UpdateTimer(name, item, path, nullptr, std::string()) {}

UpdateTimer::UpdateTimer(std::string& name, Quor3Item* item, const RecordingDirectory& directory,
                         const std::string& fileName)
    : UpdateTimer(name, item, recordingFilePath(directory.path(), fileName), &directory, fileName) {}

UpdateTimer::UpdateTimer(std::string& name, Quor3Item* item, const std::string& path,
                         const RecordingDirectory* directory, const std::string& fileName)
    : _name(name),
      _item(item),
      _path(path),
      _updateInterval(static_cast<uint32_t>(util::Config::configDb().intVal(name.c_str(), "updateInterval", "0"))) {
  if (!(directory != nullptr ? _file.open(*directory, fileName) : _file.open(path))) {
    Logger::log(_name, Logger::error, "UpdateTimer(): Unable to open data file for playback. datafilepath = " + path);
    return;
  }
  if (!parseMessage()) {
    Logger::log(_name, Logger::error, "UpdateTimer(): Unable to parse data from data file.");
    return;
  }
  _timerEvent = new util::Quor3TimerEvent(*this);
  _timerEvent->schedule(static_cast<long>(_delay));
}

UpdateTimer::~UpdateTimer() {
  if (_timerEvent != nullptr) {
    _timerEvent->cancel();
    delete _timerEvent;
  }
  if (_loaded != nullptr) Message::destroy(_loaded);
  _file.close();
}

bool UpdateTimer::isScheduled() const { return _timerEvent != nullptr && _timerEvent->isPending(); }

bool UpdateTimer::parseMessage() {
  if (_loaded == nullptr) _loaded = create<ItemSubscriptionResponseMessage>();
  const ItemFileReader::Result result = _file.load();
  if (result == ItemFileReader::ended) _ended = true;
  // A record whose message part is no whole item response is as bad as a
  // cut one: the item's playing ends with the parse error.
  bool read = false;
  try {
    read = result == ItemFileReader::loaded && readItemRecordMessage(_file.message(), *_loaded);
  } catch (const std::bad_alloc&) {
    // A record the memory cannot hold: as bad as a cut one.
  }
  if (!read) {
    Message::destroy(_loaded);
    _loaded = nullptr;
    return false;
  }
  _delay = _file.delay();
  return true;
}

void UpdateTimer::processTimerEvent(util::TimerEvent*) {
  // Records due together (each after a delay of 0 since the one before)
  // go out in this one call, up to kMaxRecordsPerCall of them; the next
  // call comes at least 1 ms later, so that the loop goes back to its wait
  // and serves requests (an item's close) and exit between calls.
  for (int sent = 0;;) {
    if (_loaded == nullptr) {
      Logger::log(_name, Logger::error, "processTimerEvent(): message buffer is empty.");
    } else {
      ItemSubscriptionResponseMessage* response = _loaded;
      _loaded = nullptr;
      response->connectionHandle = static_cast<int32_t>(_item->connection->connectionHandle());
      response->requestHandle = static_cast<int32_t>(_item->requestHandle);
      response->closureHandle = _item->closureHandle;
      _item->connection->adapter().queueResponse(response);
    }
    if (!parseMessage()) {
      if (!_ended) Logger::log(_name, Logger::error, "processTimerEvent(): Unable to parse data from data file.");
      return;
    }
    const uint32_t next = _updateInterval != 0 ? _updateInterval : _delay;
    if (next != 0 || ++sent >= kMaxRecordsPerCall) {
      _timerEvent->reschedule(next != 0 ? static_cast<long>(next) : 1L);
      return;
    }
  }
}

}  // namespace quor3jni
