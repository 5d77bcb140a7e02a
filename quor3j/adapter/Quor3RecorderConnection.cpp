/*
 * Runs a live connection and writes what Java gets into a recording directory beside it. A
 * subscription empties the item's file and starts its clock in _itemTimes; a later callback finds
 * that entry by the file name and appends the serialised response with the ticks passed since.
 * Service lists are merged into _services, from which the source-table file is written, and
 * dictionary requests go to a client object that records the answer itself. A closed directory
 * ends the recording step with a log line, while the live step still takes place.
 */
#include "adapter/Quor3RecorderConnection.h"

#include <cstdint>
#include <cstdio>

#include "adapter/Quor3RecorderDictionaryClient.h"
#include "adapter/RecordedServices.h"
#include "adapter/RecordingFiles.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/MessageCursors.h"
#include "jni_layer/RecyclablePool.h"
#include "mox/quor3/MoxQuor3.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Config;
using util::Logger;

namespace {

// Initial capacity of the buffer a response is serialised into.
constexpr int32_t kItemRecordCapacity = 20000;

}  // namespace

Quor3RecorderConnection::Quor3RecorderConnection(std::string& name, Quor3Adapter& adapter)
    : Quor3LiveConnection(name, adapter) {
  util::ConfigDb& config = Config::configDb();
  const std::string dataDirectory = config.stringVal(_name.c_str(), "dataDirectory", "data_files");
  _srcTableFilename = config.stringVal(_name.c_str(), "srcTableFilename", "sourcetable");
  // An empty path or a failed open leaves _directory closed. Construction still succeeds, and the
  // isOpen() tests in the other methods then stop before anything is written.
  if (dataDirectory.empty()) {
    log(Logger::error, "Quor3RecorderConnection(): unable to get data directory info for recorder/playback.");
  } else if (!_directory.open(dataDirectory)) {
    log(Logger::error, "Quor3RecorderConnection(): unable to create data directory for recording.");
  }
}

Quor3RecorderConnection::~Quor3RecorderConnection() {
  _services.clear();
  _itemTimes.clear();
}

// Any outcome other than derived gives an empty string, which callers must treat as "no file".
// Subscription and callback both take their _itemTimes key from here, so the two must keep
// deriving it the same way.
std::string Quor3RecorderConnection::itemFileName(const std::string& itemSubject, const std::string& refusal) const {
  std::string name;
  const ItemName derived = deriveItemName(itemSubject, name);
  if (derived == ItemName::refused) log(Logger::error, refusal);
  return derived == ItemName::derived ? name : std::string();
}

// ---- items

void Quor3RecorderConnection::processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  // The live subscription comes first: without an item there is nothing to record, and once it has
  // succeeded the recording errors below no longer affect it.
  if (subscribe(request, false) == nullptr) return;
  if (!_directory.isOpen()) {
    log(Logger::error, "processItemSubscriptionRequest(): data directory not exist for recording.");
    return;
  }
  const std::string name = itemFileName(request->subject, "processItemSubscriptionRequest(): invalid item name.");
  // A name that names no file of the directory is never opened.
  const FileWriteResult emptied =
      name.empty() ? FileWriteResult::openFailed : truncateItemFile(_directory, name);
  // An empty name is reported as a failed open, yet it still gets an entry under the empty key
  // below. A callback for such an item therefore passes the lookup in recordResponse and stops at
  // the empty-name test there.
  if (emptied == FileWriteResult::openFailed)
    log(Logger::error, "processItemSubscriptionRequest(): unable to open or create the data file for recording.");
  else if (emptied == FileWriteResult::writeFailed)
    log(Logger::error, "processItemSubscriptionRequest(): unable to empty the data file for recording.");
  // A name recorded before keeps the time of its last event.
  _itemTimes.insert({name, myGetTickCount()});
}

void Quor3RecorderConnection::processItemCallback(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  ItemSubscriptionResponseMessage* response = buildItemResponse(handle, update);
  recordResponse(static_cast<const Quor3Item*>(handle->ClosureData()), response);
  // Queued last: the serializer thread may recycle it at once.
  queueResponse(response);
}

void Quor3RecorderConnection::recordResponse(const Quor3Item* item, const ItemSubscriptionResponseMessage* response) {
  if (!_directory.isOpen()) {
    log(Logger::error, "processItemCallback(): data directory not exist for recording.");
    return;
  }
  const std::string name =
      itemFileName(item->subject, "processItemCallback(): invalid subject =  " + response->subject + ".");
  auto entry = _itemTimes.find(name);
  if (entry == _itemTimes.end()) {
    log(Logger::error, "processItemCallback(): unable to record elapsed time for item = " + name + ".");
    return;
  }
  const uint32_t now = myGetTickCount();
  // Unsigned 32-bit subtraction keeps the delay right when the tick count wraps once: from
  // 4294967290 to 5 gives 11. Without a wrap, a first subscription at 1000 and responses at 1250
  // and 1300 give delays of 250 and 50.
  const uint32_t delay = now - entry->second;
  entry->second = now;
  if (name.empty()) {
    log(Logger::error, "processItemCallback(): unable to open data file for recording.");
    return;
  }
  ulv::common::Buffer bytes(kItemRecordCapacity);
  BufferSerializer out(bytes);
  // The cast is needed because the response is const here. It is still to be queued by
  // processItemCallback, so it must come out of this call unchanged.
  MessageConverter::serialize(const_cast<ItemSubscriptionResponseMessage*>(response), out);
  const FileWriteResult written = appendItemRecord(_directory, name, delay, bytes);
  if (written == FileWriteResult::openFailed)
    log(Logger::error, "processItemCallback(): unable to open data file for recording.");
  else if (written == FileWriteResult::writeFailed)
    log(Logger::error, "processItemCallback(): unable to write data file for recording.");
}

// ---- service list

void Quor3RecorderConnection::processSourceTable(int publisherId, const unsigned char* data, int size) {
  log(Logger::information, "ServiceCallback, size = " + std::to_string(size));
  auto* table = createConnectionMessage<SourceTableMessage>();
  table->publisherId = publisherId;
  // Null data or a size of zero or less still sends Java a message with the publisher id, only
  // without list bytes.
  if (data != nullptr && size > 0) table->data.setFrom(data, size, size);
  queueResponse(table);

  // Merges from the caller's bytes, not from the message, which must not be touched once it is
  // queued.
  if (!addService(reinterpret_cast<const char*>(data), size, publisherId)) return;
  if (!_directory.isOpen()) {
    log(Logger::error, "processSourceTable(): data directory not exist for recording.");
    return;
  }
  const std::string path = recordingFilePath(_directory.path(), _srcTableFilename);
  // Written from the whole of _services, not from this list alone, so services learned from other
  // publishers stay in the file.
  const FileWriteResult written = writeSourceTableFile(_directory, _srcTableFilename, _services);
  if (written == FileWriteResult::openFailed)
    log(Logger::error, "processSourceTable(): unable to open source table file for recording. srcTableDir = " + path + ".");
  else if (written == FileWriteResult::writeFailed)
    log(Logger::error, "processSourceTable(): unable to write source table file for recording. srcTableDir = " + path + ".");
}

bool Quor3RecorderConnection::addService(const char* data, int size, int publisherId) {
  // Must come before the cast: a negative int turned into size_t would become a huge length.
  if (size <= 0) return false;
  return mergeServiceList(_services, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(size),
                          static_cast<uint32_t>(publisherId), stdout);
}

// ---- dictionaries

// Always by bus request-reply, whatever the request says of the protocol.
void Quor3RecorderConnection::processDataDictionaryRequest(DataDictionaryRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  log(Logger::information, "processDataDictionaryRequest()");
  void* closure = reinterpret_cast<void*>(static_cast<intptr_t>(request->closureHandle));
  // No pointer to the client is kept here: it deletes itself at the end of processDictionary, so
  // it has to be created with new.
  Quor3DictionaryClient::start(
      new Quor3RecorderDictionaryClient(_name, this, static_cast<unsigned>(request->requestHandle), closure),
      _serviceTable, request->dictType, request->timeout);
}

}  // namespace quor3jni
