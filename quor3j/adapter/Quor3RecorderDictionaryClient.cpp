/*
 * Turns one dictionary answer into both a response for Java and a dictionary file. The response is
 * serialised into a local buffer, then queued, and the file is written from that buffer alone. The
 * file goes through the recording connection's open directory if there is one, otherwise through a
 * directory opened just for this answer. The object serves a single answer and destroys itself
 * afterwards.
 */
#include "adapter/Quor3RecorderDictionaryClient.h"

#include "adapter/Quor3RecorderConnection.h"
#include "adapter/RecordingFiles.h"
#include "jni_layer/Message.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/MessageCursors.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Config;
using util::Logger;

namespace {

// Initial capacity of the buffer a dictionary answer is serialised into.
constexpr int32_t kDictionaryRecordCapacity = 300000;

}  // namespace

// The base class is initialised before the members, so _name is already set when the two file
// names are looked up under it.
Quor3RecorderDictionaryClient::Quor3RecorderDictionaryClient(std::string& name, Quor3Connection* connection,
                                                             unsigned requestHandle, void* closure)
    : Quor3DictionaryClient(name, connection, requestHandle, closure),
      _pelkDataDictFilename(Config::configDb().stringVal(_name.c_str(), "pelkDataDictFilename", "datadict_pelk")),
      _kformDataDictFilename(Config::configDb().stringVal(_name.c_str(), "kformDataDictFilename", "datadict_kform")) {}

Quor3RecorderDictionaryClient::~Quor3RecorderDictionaryClient() {
  _pelkDataDictFilename.clear();
  _kformDataDictFilename.clear();
}

// Nothing may use the client after this call, the caller included, since it ends in deletion.
void Quor3RecorderDictionaryClient::processDictionary(int type, ulv::common::Buffer& data) {
  log("processDictionary(), type = " + std::to_string(type) + ", size = " + std::to_string(data.size()));
  DataDictionaryResponseMessage* response = buildDictionaryResponse(data);
  // Serialised before it is queued: the serializer thread may recycle it.
  ulv::common::Buffer bytes(kDictionaryRecordCapacity);
  BufferSerializer out(bytes);
  MessageConverter::serialize(response, out);
  queueResponse(response);

  // The recording connection's open directory, where its other files are,
  // even when the directory has been moved since; the configured path only
  // when the connection has none open.
  const auto* recorder = dynamic_cast<const Quor3RecorderConnection*>(_connection);
  // The cast gives null when the connection is of another kind, so the null test has to come
  // before the directory is asked for.
  const bool recording = recorder != nullptr && recorder->recordingDirectory().isOpen();
  const std::string directoryPath = recording ? recorder->recordingDirectory().path()
                                              : Config::configDb().stringVal(_name.c_str(), "dataDirectory", "data_files");
  // Stays closed when the recorder's directory is used. It is declared at this level so that it
  // outlives the reference taken to it below.
  RecordingDirectory opened;
  if (directoryPath.empty()) {
    // The open is attempted only when the recorder has no directory; in the recording case the
    // path serves just for the log messages.
    Logger::log(_name, Logger::error, "processDictionary(): unable to get data directory info for recording.");
  } else if (!recording && !opened.open(directoryPath)) {
    Logger::log(_name, Logger::error, "processDictionary(): unable to create data directory for recording.");
  } else {
    const RecordingDirectory& directory = recording ? recorder->recordingDirectory() : opened;
    // With the default settings, type 2 goes to datadict_pelk and type 1, like other values, to
    // datadict_kform.
    const std::string& name = type == 2 ? _pelkDataDictFilename : _kformDataDictFilename;
    const FileWriteResult written = writeDictionaryFile(directory, name, bytes);
    const std::string path = recordingFilePath(directoryPath, name);
    if (written == FileWriteResult::openFailed)
      Logger::log(_name, Logger::error,
                  "processDictionary(): unable to open file for recording data dictionary. dictDir = " + path + ".");
    else if (written == FileWriteResult::writeFailed)
      Logger::log(_name, Logger::error,
                  "processDictionary(): unable to write file for recording data dictionary. dictDir = " + path + ".");
  }
  // Reached on the failure branches too: a failed recording is only logged, and the client must
  // still be freed.
  delete this;
}

}  // namespace quor3jni
