// A connection that answers Java from a recording directory, with no bus:
// it acknowledges at once, sends the recorded service list (again whenever
// the source-table file changes), plays each subscribed item's file on a
// timer, answers dictionary requests from the dictionary files and ignores
// publications and contributions. Everything runs on the adapter's bus
// event-loop thread, whose event manager drives the timers.
#ifndef QUOR3J_ADAPTER_QUOR3PLAYBACKCONNECTION_H
#define QUOR3J_ADAPTER_QUOR3PLAYBACKCONNECTION_H

#include <map>
#include <string>

#include "adapter/Quor3Connection.h"
#include "adapter/SrcTableTimer.h"
#include "adapter/UpdateTimer.h"

namespace quor3jni {

class Quor3PlaybackConnection : public Quor3Connection {
 public:
  // Reads the file settings and opens the data directory; one that is not
  // configured, is not a directory or is within reach of other users (see
  // isTrustedPlaybackDirectory) is logged and left empty.
  Quor3PlaybackConnection(std::string& name, Quor3Adapter& adapter);
  ~Quor3PlaybackConnection() override;

  void connect(ConnectionRequestMessage* request) override;
  void processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) override;
  void processItemCloseRequest(ItemCloseRequestMessage* request) override;
  void processItemPublicationRequest(ItemPublicationRequestMessage* request) override;
  void processItemContributionRequest(ItemContributionRequestMessage* request) override;
  void processDataDictionaryRequest(DataDictionaryRequestMessage* request) override;
  // Never called in playback: nothing comes from a bus.
  void processSourceTable(int publisherId, const unsigned char* data, int size) override;
  void processItemCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) override;

  // Makes the source-table timer when there is none, then sends the table.
  void processSrcTableRequest(ConnectionRequestMessage* request);
  // Reads the source-table file and queues it to Java.
  void sendSourceTable();
  // Stops playing the item with that request handle; nothing when none.
  void closeItem(unsigned requestHandle);
  void closeAllUpdateTimer();

  const std::string& dataDirectory() const { return _dataDirectory; }
  const std::string& sourceTableFileName() const { return _srcTableFilename; }
  std::string sourceTablePath() const;
  const RecordingDirectory& directory() const { return _directory; }
  // Observers for tests: items playing, and the timer of one.
  size_t playingCount() const { return _playing.size(); }
  const UpdateTimer* timerOf(unsigned requestHandle) const;
  const SrcTableTimer* sourceTableTimer() const { return _srcTableTimer; }

 private:
  // False, after a log line, when the response alone would hold more than
  // the response queue's bound; it is then destroyed.
  bool withinResponseBound(Message& response, const char* what, const std::string& path);
  std::string _dataDirectory;
  std::string _defaultItemDataFile;
  std::string _srcTableFilename;
  std::string _pelkDataDictFilename;
  std::string _kformDataDictFilename;
  std::map<Quor3Item*, UpdateTimer*> _playing;  // both owned
  SrcTableTimer* _srcTableTimer = nullptr;      // owned
  // The data directory, open while it is set: every file is read through
  // it, whatever is put at its path or the path's elements meanwhile.
  RecordingDirectory _directory;
};

}  // namespace quor3jni

#endif
