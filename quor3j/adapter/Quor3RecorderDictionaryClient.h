// The receiver of a recording connection's data dictionary request: answers
// Java as the live client does, and replaces the dictionary file of the
// type (the Pelkline field dictionary's for type 2, the KForm data
// dictionary's for every other type) with the answer as Java receives it,
// in the recording connection's open directory.
#ifndef QUOR3J_ADAPTER_QUOR3RECORDERDICTIONARYCLIENT_H
#define QUOR3J_ADAPTER_QUOR3RECORDERDICTIONARYCLIENT_H

#include <string>

#include "adapter/Quor3DictionaryClient.h"

namespace quor3jni {

class Quor3RecorderDictionaryClient : public Quor3DictionaryClient {
 public:
  // Reads "pelkDataDictFilename" and "kformDataDictFilename".
  Quor3RecorderDictionaryClient(std::string& name, Quor3Connection* connection, unsigned requestHandle, void* closure);
  ~Quor3RecorderDictionaryClient() override;

  // Answers Java, records the answer, then deletes the client.
  void processDictionary(int type, ulv::common::Buffer& data) override;

 private:
  std::string _pelkDataDictFilename;
  std::string _kformDataDictFilename;
};

}  // namespace quor3jni

#endif
