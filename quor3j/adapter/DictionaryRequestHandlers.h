// The two ways a connection fetches a data dictionary for Java: a
// request-reply exchange on the bus (RpcDictionaryRequestHandler) and the
// service table's own dictionary retrieval (Quor3DictionaryRequestHandler).
// Each handler answers its DictionaryClient once and ends.
//
// Late bus replies, timers and service-table callbacks name their handler by
// a 32-bit id that is never handed out twice while the process runs, not by
// its address: each handler class keeps a process-wide registry of the
// handlers alive, under a lock of its own, so that a callback for an ended
// handler is recognised and ignored even when a new handler sits at the old
// address. Everything else runs on the adapter's bus event-loop thread.
#ifndef QUOR3J_ADAPTER_DICTIONARYREQUESTHANDLERS_H
#define QUOR3J_ADAPTER_DICTIONARYREQUESTHANDLERS_H

#include <cstdint>
#include <string>

#include "adapter/DictionaryClient.h"
#include "busclient/ryx.h"
#include "support/Buffer.h"

class MoxDummyEx;
class MoxServiceTable;
class MoxQuor3SubUpdate;

namespace quor3jni {
namespace util {

// Milliseconds a dictionary time-out of `seconds` lasts: seconds times the
// unit (1000, settable for tests), at least 0 and at most INT32_MAX.
int dictionaryTimeoutMilliseconds(int seconds);
void setDictionaryTimeoutUnit(int millisecondsPerSecond);

// Request subjects of the configuration and their defaults.
extern const char* const kKformDictionarySubjectKey;    // "kformDictionaryRpcSubject"
extern const char* const kPelkDictionarySubjectKey;     // "pelkDictionaryRpcSubject"
extern const char* const kKformDictionarySubject;       // "_ZUB.REPLY.QUOR.DATA.DICTIONARY"
extern const char* const kPelkFullDictionarySubject;    // "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY"

class RpcDictionaryRequestHandler {
 public:
  // Keeps the fields (the bus session is the table's first subscriber
  // session) and registers the handler; the request goes with makeRequest.
  RpcDictionaryRequestHandler(std::string& name, MoxDummyEx* serviceTable, int type, DictionaryClient* client,
                              int timeoutSeconds);
  // Unregisters; a pending timer and an open reply listen end with it.
  ~RpcDictionaryRequestHandler();
  RpcDictionaryRequestHandler(const RpcDictionaryRequestHandler&) = delete;
  RpcDictionaryRequestHandler& operator=(const RpcDictionaryRequestHandler&) = delete;

  // Sends "dummy_arg" to the type's configured subject with an inbox for
  // the reply and starts the time-out. When it cannot be sent the client is
  // answered "RPC failed." at once (and ends) and the result is false: the
  // caller then deletes the handler.
  bool makeRequest();
  // The reply: the listen and the timer end, the client gets the data.
  void processDictionary(ulv::common::Buffer& data);

  uint32_t id() const { return _id; }
  int type() const { return _type; }

  static uint32_t addToInstanceList(RpcDictionaryRequestHandler* handler);
  static void removeFromInstanceList(uint32_t id);
  // The live handler of an id, or null.
  static RpcDictionaryRequestHandler* isValidInstance(uint32_t id);
  static size_t instanceCount();

  // Bus callbacks; the closure is the handler's id.
  static void requestHandler_dictionary_callback(ryx_Session session, const void* subject, const void* reply,
                                                 ryxmsg_Type type, uint32_t size, const void* data, void* closure);
  static void dictionaryTimeout(ryx_Session session, void* closure, int kind, void* timerId);

 private:
  void closeReplyListen();

  std::string _name;
  ryx_Session _session;
  int _type;
  DictionaryClient* _client;  // not owned
  int _timeout;               // seconds
  void* _timerId = nullptr;
  ryx_ListenId _replyListenId = nullptr;
  uint32_t _id;
};

class Quor3DictionaryRequestHandler {
 public:
  // Keeps the fields and registers the handler; the request goes with
  // makeRequest.
  Quor3DictionaryRequestHandler(std::string& name, MoxDummyEx* serviceTable, int type, DictionaryClient* client,
                                int timeoutSeconds);
  ~Quor3DictionaryRequestHandler();
  Quor3DictionaryRequestHandler(const Quor3DictionaryRequestHandler&) = delete;
  Quor3DictionaryRequestHandler& operator=(const Quor3DictionaryRequestHandler&) = delete;

  // Points the table's dictionary mask, time-out and callback at this
  // handler and asks for the dictionaries. The callback may run (and end
  // the handler) before this returns.
  void makeRequest(MoxServiceTable* table);
  // outcome 0 data, 1 error (text), -1 time-out: the client is answered.
  void processDictionary(const unsigned char* data, int size, const char* text, int outcome);

  uint32_t id() const { return _id; }
  int type() const { return _type; }
  const std::string& subject() const { return _subject; }

  static uint32_t addToInstanceList(Quor3DictionaryRequestHandler* handler);
  static void removeFromInstanceList(uint32_t id);
  static Quor3DictionaryRequestHandler* isValidInstance(uint32_t id);
  static size_t instanceCount();

 private:
  friend int MOX_QUOR3_DictCallback(MoxQuor3SubUpdate* update, uint32_t type, void* closure);

  std::string _name;
  ryx_Session _session;  // kept, not used
  std::string _subject;  // for the log
  int _type;
  DictionaryClient* _client;  // not owned
  int _timeout;               // seconds
  int _retryCount = 0;
  uint32_t _id;
};

// The service table's dictionary callback; the closure is a handler id.
// 1 asks the table to send the request again, 0 ends it.
int MOX_QUOR3_DictCallback(MoxQuor3SubUpdate* update, uint32_t type, void* closure);

}  // namespace util
}  // namespace quor3jni

#endif
