#include "adapter/UpdateTimer.h"

#include "adapter/Quor3Connection.h"
#include "jni_layer/RecyclablePool.h"
#include "util/Config.h"
#include "util/Logger.h"
#include "util/Quor3Timer.h"

namespace quor3jni {

using util::Logger;

UpdateTimer::UpdateTimer(std::string& name, Quor3Item* item, const std::string& path)
    : _name(name),
      _item(item),
      _path(path),
      _updateInterval(static_cast<uint32_t>(util::Config::configDb().intVal(name.c_str(), "updateInterval", "0"))) {
  if (!_file.open(path)) {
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
  if (result != ItemFileReader::loaded || !readItemRecordMessage(_file.message(), *_loaded)) {
    Message::destroy(_loaded);
    _loaded = nullptr;
    return false;
  }
  _delay = _file.delay();
  return true;
}

void UpdateTimer::processTimerEvent(util::TimerEvent*) {
  if (_loaded == nullptr) {
    Logger::log(_name, Logger::error, "processTimerEvent(): message buffer is empty.");
  } else {
    ItemSubscriptionResponseMessage* response = _loaded;
    _loaded = nullptr;
    response->connectionHandle = static_cast<int32_t>(_item->connection->connectionHandle());
    response->requestHandle = static_cast<int32_t>(_item->requestHandle);
    response->closureHandle = _item->closureHandle;
    _item->connection->adapter().responseQueue().enqueue(response);
  }
  if (parseMessage()) {
    _timerEvent->reschedule(static_cast<long>(_updateInterval != 0 ? _updateInterval : _delay));
  } else if (!_ended) {
    Logger::log(_name, Logger::error, "processTimerEvent(): Unable to parse data from data file.");
  }
}

}  // namespace quor3jni
