// The connection of an adapter in "record" mode: a live connection that also
// writes what it passes to Java into a recording directory, which a playback
// connection replays later: one item file per item (each response with the
// time since the item's previous event), the source-table file (the services
// seen in the service lists) and one file per kind of data dictionary. A
// recording failure is logged and never touches the live side. Every
// operation runs on the adapter's bus event-loop thread.
#ifndef QUOR3J_ADAPTER_QUOR3RECORDERCONNECTION_H
#define QUOR3J_ADAPTER_QUOR3RECORDERCONNECTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapter/Quor3LiveConnection.h"
#include "adapter/RecordingFiles.h"
#include "adapter/ServiceInfo.h"

namespace quor3jni {

class Quor3RecorderConnection : public Quor3LiveConnection {
 public:
  // Reads "dataDirectory" and "srcTableFilename" and prepares the directory;
  // without one the connection records nothing and works as a live one.
  Quor3RecorderConnection(std::string& name, Quor3Adapter& adapter);
  ~Quor3RecorderConnection() override;

  void processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) override;
  void processItemCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) override;
  // The service list goes to Java as received; the source-table file is
  // rewritten when the list brought a new service or a changed state.
  void processSourceTable(int publisherId, const unsigned char* data, int size) override;
  // Fetches the dictionary by bus request-reply whatever the request says of
  // the protocol; the answer also replaces the dictionary file of its kind.
  void processDataDictionaryRequest(DataDictionaryRequestMessage* request) override;

  // Merges a packed service list of `size` bytes into the service list,
  // printing it on standard output; true when the list changed.
  bool addService(const char* data, int size, int publisherId);

  // The recording directory's path; empty when none is open.
  const std::string& dataDirectory() const { return _directory.path(); }
  // The open recording directory (closed when none could be opened).
  const RecordingDirectory& recordingDirectory() const { return _directory; }
  const std::vector<ServiceInfo>& services() const { return _services; }

 private:
  // The item file name of a subject; empty when the subject names no file
  // of the directory (`refusal` is logged for a name refused as a file name).
  std::string itemFileName(const std::string& itemSubject, const std::string& refusal) const;
  void recordResponse(const Quor3Item* item, const ItemSubscriptionResponseMessage* response);

  RecordingDirectory _directory;  // closed: nothing can be recorded
  std::string _srcTableFilename;
  // Item file name -> time of the item's last event (myGetTickCount).
  std::map<std::string, uint32_t> _itemTimes;
  // In the order in which the services were first seen.
  std::vector<ServiceInfo> _services;
};

}  // namespace quor3jni

#endif
