// Receiver of the outcome of one data dictionary request: the dictionary, a
// failure text or the time-out. Exactly one of the three is called, once.
#ifndef QUOR3J_ADAPTER_DICTIONARYCLIENT_H
#define QUOR3J_ADAPTER_DICTIONARYCLIENT_H

#include <string>

#include "support/Buffer.h"

namespace quor3jni {
namespace util {

class DictionaryClient {
 public:
  virtual void processDictionary(int type, ulv::common::Buffer& data) = 0;
  virtual void processDictionaryError(int type, const std::string& text) = 0;
  virtual void processDictionaryTimeout(int type, int timeoutSeconds) = 0;
  virtual ~DictionaryClient() = default;
};

}  // namespace util
}  // namespace quor3jni

#endif
