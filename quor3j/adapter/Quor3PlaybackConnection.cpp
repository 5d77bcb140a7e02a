/*
 * Answers a connection's requests from recorded files instead of the bus. connect acknowledges at
 * once, reports the connection up and sends the recorded source table; each subscription then gets
 * an UpdateTimer for its data file, and dictionaries are read on request. Files are read through
 * the directory opened in the constructor, and an empty _dataDirectory marks that this failed, so
 * requests that need files test it first. _playing owns the items and their timers until they are
 * closed.
 */
#include "adapter/Quor3PlaybackConnection.h"

#include <new>
#include <vector>

#include "adapter/Quor3Adapter.h"
#include "adapter/RecordingFiles.h"
#include "jni_layer/RecyclablePool.h"
#include "support/ProblemReport.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Config;
using util::Logger;

// Failure to get the directory does not throw: the object stays usable for connecting, and
// _dataDirectory is left empty as the sign that there is nothing to play.
Quor3PlaybackConnection::Quor3PlaybackConnection(std::string& name, Quor3Adapter& adapter)
    : Quor3Connection(name, adapter) {
  util::ConfigDb& config = Config::configDb();
  const char* instance = _name.c_str();
  _dataDirectory = config.stringVal(instance, "dataDirectory", "data_files");
  _defaultItemDataFile = config.stringVal(instance, "defaultItemDataFile", "default_item");
  _srcTableFilename = config.stringVal(instance, "srcTableFilename", "sourcetable");
  _pelkDataDictFilename = config.stringVal(instance, "pelkDataDictFilename", "datadict_pelk");
  _kformDataDictFilename = config.stringVal(instance, "kformDataDictFilename", "datadict_kform");
  if (_dataDirectory.empty()) {
    log(Logger::error, "Quor3PlaybackConnection(): unable to get data directory info for playback.");
    return;
  }
  // Another user who may write into it could plant what the bus thread reads.
  if (!_directory.openForPlayback(_dataDirectory)) {
    _dataDirectory.clear();
    log(Logger::error, "Quor3PlaybackConnection(): unable to find data directory for playback.");
  }
}

Quor3PlaybackConnection::~Quor3PlaybackConnection() {
  // The timers were handed items and _directory, so they end first; _directory, a member, is
  // destroyed only after this body.
  closeAllUpdateTimer();
  delete _srcTableTimer;
  _srcTableTimer = nullptr;
}

std::string Quor3PlaybackConnection::sourceTablePath() const {
  return recordingFilePath(_dataDirectory, _srcTableFilename);
}

// ---- connection and source table

bool Quor3PlaybackConnection::withinResponseBound(Message& response, const char* what, const std::string& path) {
  // Alone it would hold the response queue above its bound, and every item
  // response would be dropped until Java had taken it.
  const size_t footprint = Quor3Adapter::responseFootprint(response);
  const size_t bound = Quor3Adapter::responseQueueBound();
  // A response exactly at the bound still passes: with a bound of 1000 bytes, 1000 is sent and
  // 1001 is not.
  if (footprint <= bound) return true;
  // A refused response is destroyed here, so after a false result the caller must not touch it.
  // After true the caller still owns it.
  Message::destroy(&response);
  log(Logger::error, std::string("Quor3PlaybackConnection: the ") + what + " read from " + path + " takes " +
                         std::to_string(footprint) + " bytes, more than the response queue's bound of " +
                         std::to_string(bound) + "; it is not sent.");
  return false;
}

void Quor3PlaybackConnection::connect(ConnectionRequestMessage* request) {
  _connectionHandle = static_cast<uint32_t>(request->requestHandle);
  _closureHandle = request->closureHandle;
  auto* ack = create<ConnectionAckMessage>();
  ack->connectionHandle = static_cast<int32_t>(_connectionHandle);
  ack->requestHandle = request->requestHandle;
  ack->closureHandle = request->closureHandle;
  // Queued first, so that Java sees the acknowledgement ahead of the source table.
  queueResponse(ack);
  processConnectionUp("Quor3PlaybackConnection connected.");
  processSrcTableRequest(request);
}

void Quor3PlaybackConnection::processSrcTableRequest(ConnectionRequestMessage*) {
  // The timer is made once and kept for later calls. The first table does not wait for it but is
  // sent right away.
  if (_srcTableTimer == nullptr) _srcTableTimer = new SrcTableTimer(_name, *this);
  sendSourceTable();
}

void Quor3PlaybackConnection::sendSourceTable() {
  if (_dataDirectory.empty()) {
    log(Logger::error, "processSrcTable(): data directory does not exist for playback.");
    return;
  }
  // The path serves the log messages; the file itself is read by name through the opened
  // _directory.
  const std::string path = sourceTablePath();
  std::vector<ServiceInfo> services;
  auto* table = createConnectionMessage<SourceTableMessage>();
  SourceTableReadResult read = readSourceTableFile(_directory, _srcTableFilename, services);
  if (read == SourceTableReadResult::tooLarge) {
    // Reading and packing it would hold the bus thread for seconds: Java
    // gets an empty table, as for a file that cannot be read.
    services.clear();
    log(Logger::error, "processSrcTable(): source table file for playback is larger than " +
                           std::to_string(kMaxSourceTableFileBytes) + " bytes; it is not sent. srcTableDir = " + path +
                           ".");
  }
  // Also runs with an empty list, so Java still gets a table, though an empty one, when the file
  // was too large.
  try {
    packSourceTable(services, table->data);
  } catch (const std::bad_alloc&) {
    // Too many services for the memory: as a file that cannot be read.
    read = SourceTableReadResult::readFailed;
    services.clear();
    table->data.clear();
  }
  switch (read) {
    case SourceTableReadResult::ok:
    // Already logged above, where the list was cleared.
    case SourceTableReadResult::tooLarge:
      break;
    case SourceTableReadResult::openFailed:
      log(Logger::error,
          "processSrcTable(): unable to open source table file for playback. srcTableDir = " + path + ".");
      break;
    case SourceTableReadResult::readFailed:
      log(Logger::error,
          "processSrcTable(): unable to read source table file for playback. srcTableDir = " + path + ".");
      break;
    case SourceTableReadResult::badId:
      log(Logger::error,
          "processSrcTable(): invalid publisher id in source table file for playback. srcTableDir = " + path + ".");
      break;
  }
  // The message has room for one publisher id, and the last service read supplies it: services of
  // publishers 5 and 7 give 7, an empty list gives 0.
  table->publisherId = services.empty() ? 0 : static_cast<int32_t>(services.back().publisherId);
  // Taken now because the message is given up by the next two calls, either destroyed or passed to
  // the queue.
  const int32_t size = table->data.size();
  if (!withinResponseBound(*table, "source table", path)) return;
  queueResponse(table);
  log(Logger::information, "ServiceCallback, size = " + std::to_string(size));
}

// ---- items

void Quor3PlaybackConnection::processItemSubscriptionRequest(ItemSubscriptionRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNakConnectionDown(request));
    return;
  }
  if (_dataDirectory.empty()) {
    log(Logger::error, "processItemSubscriptionRequest(): data directory does not exist for playback.");
    return;
  }
  std::string itemName;
  // An empty name leads to the default file below. A subscription to item ABC plays the file ABC
  // if it opens, and otherwise the configured default item file.
  if (!getXolFromSubject(request->subject, itemName)) itemName.clear();
  std::string fileName = itemName;
  // Opened only to find out which file can be played; the timer is given the name, not this
  // reader.
  ItemFileReader probe;
  if (itemName.empty() || !probe.open(_directory, fileName)) {
    fileName = _defaultItemDataFile;
    if (!probe.open(_directory, fileName)) {
      log(Logger::error, "processItemSubscriptionRequest(): unable to open data file for playback.");
      queueResponse(
          buildRequestNak(request, "Subscribe for " + request->subject + " failed: unable to open data file for playback"));
      return;
    }
  }
  probe.close();

  // There is no service table in playback, so the subscription handle stays null.
  auto* item = new Quor3Item(static_cast<uint32_t>(request->requestHandle), request->closureHandle, request->subject,
                             nullptr, this);
  if (_traceItemMessages)
    log(Logger::detail, "processItemSubscriptionRequest(): subscribed to " + request->subject +
                            ", subHandle = " + pointerText(item->subscriptionHandle));
  auto* timer = new UpdateTimer(_name, item, _directory, fileName);
  // The key is the address of an item just made, so it cannot match an entry already there.
  auto c = _playing.insert(std::make_pair(item, timer));
  QUOR3JNI_VERIFY( c.second );
}

void Quor3PlaybackConnection::processItemCloseRequest(ItemCloseRequestMessage* request) {
  closeItem(static_cast<unsigned>(request->itemRequestHandle));
}

void Quor3PlaybackConnection::closeItem(unsigned requestHandle) {
  // The map is ordered by item address, so a request handle has to be searched for. A handle that
  // is not playing changes nothing.
  for (auto entry = _playing.begin(); entry != _playing.end(); ++entry) {
    Quor3Item* item = entry->first;
    if (item->requestHandle != requestHandle) continue;
    UpdateTimer* timer = entry->second;
    // Item and timer were copied out beforehand, because erase invalidates the entry.
    _playing.erase(entry);
    if (_traceItemMessages)
      log(Logger::detail, "Unsubscribing from " + item->subject + ", subHandle = " + pointerText(item->subscriptionHandle));
    // The timer goes before the item it was given.
    delete timer;
    delete item;
    return;
  }
}

void Quor3PlaybackConnection::closeAllUpdateTimer() {
  for (auto& entry : _playing) {
    delete entry.second;
    delete entry.first;
  }
  _playing.clear();
}

// Gives null if no item with this handle is playing. The timer still belongs to _playing and is
// gone once the item is closed.
const UpdateTimer* Quor3PlaybackConnection::timerOf(unsigned requestHandle) const {
  for (const auto& entry : _playing)
    if (entry.first->requestHandle == requestHandle) return entry.second;
  return nullptr;
}

void Quor3PlaybackConnection::processItemPublicationRequest(ItemPublicationRequestMessage*) {
  if (_traceItemMessages)
    log(Logger::detail, "processItemPublicationRequest(): Unable to handle publication request in playback.");
}

void Quor3PlaybackConnection::processItemContributionRequest(ItemContributionRequestMessage*) {
  if (_traceItemMessages)
    log(Logger::detail, "processItemContributionRequest(): Unable to handle contribution request in playback.");
}

// Service lists and item updates from the bus have no part in playback; sendSourceTable and the
// timers take their place.
void Quor3PlaybackConnection::processSourceTable(int, const unsigned char*, int) {}

void Quor3PlaybackConnection::processItemCallback(MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {}

// ---- dictionaries

void Quor3PlaybackConnection::processDataDictionaryRequest(DataDictionaryRequestMessage* request) {
  if (!_connected) {
    queueResponse(buildRequestNak(request, "Connection Down"));
    return;
  }
  log(Logger::information, "processDataDictionaryRequest()");
  if (_dataDirectory.empty()) {
    log(Logger::error, "processDataDictionary(): data directory not exist for playback.");
    return;
  }
  // Type 2 selects the pelk file; every other value selects the kform file.
  const std::string& fileName = request->dictType == 2 ? _pelkDataDictFilename : _kformDataDictFilename;
  const std::string path = recordingFilePath(_dataDirectory, fileName);
  // The reader fills the message directly, so it is made before the outcome is known and must be
  // destroyed here if the read fails.
  auto* response = create<DataDictionaryResponseMessage>();
  std::string why;
  const DictionaryReadResult read = readDictionaryFile(_directory, fileName, *response, why);
  if (read != DictionaryReadResult::ok) {
    Message::destroy(response);
    if (read == DictionaryReadResult::openFailed)
      log(Logger::error, "processDataDictionary(): unable to open dictionary file for playback. dictDir = " + path + ".");
    else
      log(Logger::error, "processDataDictionary(): invalid dictionary file for playback. dictDir = " + path + " (" +
                             why + ").");
    return;
  }
  response->connectionHandle = static_cast<int32_t>(_connectionHandle);
  response->requestHandle = request->requestHandle;
  response->closureHandle = request->closureHandle;
  // Read before the message is handed over, since the log line below may no longer look into it.
  const int32_t size = response->data.size();
  if (!withinResponseBound(*response, "dictionary", path)) return;
  queueResponse(response);
  log(Logger::information, "processDataDictionary, size = " + std::to_string(size));
}

}  // namespace quor3jni
