// Plays one item file: the first record after its recorded delay, then each
// further record after its own delay (or after the update interval when that
// is set), looping over the file without its first record until the item is
// closed.
#ifndef QUOR3J_ADAPTER_UPDATETIMER_H
#define QUOR3J_ADAPTER_UPDATETIMER_H

#include <cstdint>
#include <string>

#include "adapter/Quor3Item.h"
#include "adapter/RecordingFiles.h"
#include "util/Timer.h"

namespace quor3jni {

class UpdateTimer : public util::TimerClient {
 public:
  // Most records one timer call sends when they are due together.
  static constexpr int kMaxRecordsPerCall = 100;

  // Reads "updateInterval", opens the file and loads its first record; when
  // either fails the error is logged and the timer stays idle.
  UpdateTimer(std::string& name, Quor3Item* item, const std::string& path);
  // The same for the file `fileName` of an open recording directory.
  UpdateTimer(std::string& name, Quor3Item* item, const RecordingDirectory& directory, const std::string& fileName);
  // Cancels the pending event and closes the file.
  ~UpdateTimer() override;
  UpdateTimer(const UpdateTimer&) = delete;
  UpdateTimer& operator=(const UpdateTimer&) = delete;

  // Loads the next record into the message buffer. False when none could
  // be loaded; then the end flag tells a file of one record, played out.
  bool parseMessage();
  // Sends the loaded record to Java with the item's handles and loads the
  // next; records due at once (a delay of 0 with no update interval) are
  // sent in the same call, up to kMaxRecordsPerCall. The next event is then
  // scheduled after the loaded record's delay, 1 ms at least.
  void processTimerEvent(util::TimerEvent* event) override;

  bool isScheduled() const;
  bool hasEnded() const { return _ended; }

 private:
  UpdateTimer(std::string& name, Quor3Item* item, const std::string& path, const RecordingDirectory* directory,
              const std::string& fileName);
  std::string _name;
  Quor3Item* _item;  // the connection's
  std::string _path;
  ItemFileReader _file;
  uint32_t _delay = 0;
  uint32_t _updateInterval;
  util::TimerEvent* _timerEvent = nullptr;  // owned
  // The loaded record's response, read from its message part.
  ItemSubscriptionResponseMessage* _loaded = nullptr;
  bool _ended = false;
};

}  // namespace quor3jni

#endif
