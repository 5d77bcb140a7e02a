// The receivers of a connection's data dictionary requests: each answers
// Java once, with a DataDictionaryResponseMessage (106) or a
// RequestNakMessage (100), and then deletes itself. Quor3DictionaryClient
// serves requests by bus request-reply, Quor3DictClient requests through the
// service table; they differ only in the pair of the connection's lists they
// belong to. A derived client may replace processDictionary; it must end by
// deleting itself as these do.
#ifndef QUOR3J_ADAPTER_QUOR3DICTIONARYCLIENT_H
#define QUOR3J_ADAPTER_QUOR3DICTIONARYCLIENT_H

#include <cstdint>
#include <string>

#include "adapter/DictionaryClient.h"
#include "adapter/DictionaryRequestHandlers.h"

namespace quor3jni {

class Quor3Connection;
class Message;
class DataDictionaryResponseMessage;

class ConnectionDictionaryClient : public util::DictionaryClient {
 public:
  void processDictionary(int type, ulv::common::Buffer& data) override;
  void processDictionaryError(int type, const std::string& text) override;
  void processDictionaryTimeout(int type, int timeoutSeconds) override;

  uint32_t requestHandle() const { return _requestHandle; }
  int32_t closureHandle() const { return _closureHandle; }

 protected:
  // The closure is the request's 32-bit closure handle.
  ConnectionDictionaryClient(std::string& name, Quor3Connection* connection, unsigned requestHandle, void* closure);

  // The answer with the dictionary: the connection's handle, the request's
  // request and closure handles, a copy of the data.
  DataDictionaryResponseMessage* buildDictionaryResponse(const ulv::common::Buffer& data) const;
  // Puts an answer on the adapter's response queue, which then owns it.
  void queueResponse(Message* message) const;
  void log(const std::string& text) const;

  std::string _name;
  Quor3Connection* _connection;
  uint32_t _requestHandle;
  int32_t _closureHandle;
};

// Serves a request by bus request-reply.
class Quor3DictionaryClient : public ConnectionDictionaryClient {
 public:
  Quor3DictionaryClient(std::string& name, Quor3Connection* connection, unsigned requestHandle, void* closure);
  // Takes its handler (without deleting it) and itself off the connection's
  // bus lists.
  ~Quor3DictionaryClient() override;

  void setHandler(util::RpcDictionaryRequestHandler* handler) { _handler = handler; }
  util::RpcDictionaryRequestHandler* handler() const { return _handler; }

  // Lists the client on its connection with a new handler of the request,
  // then sends the request. An immediate failure ("RPC failed.") has
  // answered Java and ended client and handler when this returns.
  static void start(Quor3DictionaryClient* client, MoxDummyEx* serviceTable, int type, int timeoutSeconds);

 private:
  util::RpcDictionaryRequestHandler* _handler = nullptr;  // not owned
};

// Serves a request through the service table.
class Quor3DictClient : public ConnectionDictionaryClient {
 public:
  Quor3DictClient(std::string& name, Quor3Connection* connection, unsigned requestHandle, void* closure);
  ~Quor3DictClient() override;

  void setHandler(util::Quor3DictionaryRequestHandler* handler) { _handler = handler; }
  util::Quor3DictionaryRequestHandler* handler() const { return _handler; }

  // As Quor3DictionaryClient::start; the table may answer at once.
  static void start(Quor3DictClient* client, MoxDummyEx* serviceTable, int type, int timeoutSeconds);

 private:
  util::Quor3DictionaryRequestHandler* _handler = nullptr;  // not owned
};

}  // namespace quor3jni

#endif
