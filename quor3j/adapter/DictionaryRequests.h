// The data dictionary requests of one connection that are still in flight:
// by bus request-reply and through the service table, each handler listed
// with the client it answers. A client unlinks itself and its handler when
// it is deleted.
#ifndef QUOR3J_ADAPTER_DICTIONARYREQUESTS_H
#define QUOR3J_ADAPTER_DICTIONARYREQUESTS_H

#include <list>

namespace quor3jni {

class Quor3DictionaryClient;
class Quor3DictClient;
namespace util {
class RpcDictionaryRequestHandler;
class Quor3DictionaryRequestHandler;
}  // namespace util

struct DictionaryRequests {
  std::list<util::RpcDictionaryRequestHandler*> busRequests;
  std::list<Quor3DictionaryClient*> busClients;
  std::list<util::Quor3DictionaryRequestHandler*> protocolRequests;
  std::list<Quor3DictClient*> protocolClients;

  // Ends every request without an answer: the bus handlers (their timers
  // and reply listens go with them), the bus clients, the protocol handlers
  // and the protocol clients, in that order.
  void endAll();
};

}  // namespace quor3jni

#endif
