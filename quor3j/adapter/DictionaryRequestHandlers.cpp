/*
 * Asks for a data dictionary by a bus RPC or by setting properties on a service table, and turns
 * the callback that follows into a call on the request's DictionaryClient. A constructor registers
 * the handler, and makeRequest hands out only its id as the closure. A callback looks the id up,
 * does nothing if it is gone, and otherwise answers the client and deletes the handler, so
 * handlers must be made with new. On the bus the reply and the timer compete, and the first to
 * arrive cancels the other; through the table, silence is retried before it counts as a time-out.
 */
#include "adapter/DictionaryRequestHandlers.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>

#include "busclient/ryx_client.h"
#include "mox/quor3/MoxQuor3.h"
#include "support/Mutex.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {
namespace util {

const char* const kKformDictionarySubjectKey = "kformDictionaryRpcSubject";
const char* const kPelkDictionarySubjectKey = "pelkDictionaryRpcSubject";
// The service-table handler uses this text as it stands, while the bus handler takes it as the
// default of a configurable subject.
const char* const kKformDictionarySubject = "_ZUB.REPLY.QUOR.DATA.DICTIONARY";
// Also a marker: a type 2 service-table request whose subject equals this text is sent as type 4.
const char* const kPelkFullDictionarySubject = "_ZUB.REPLY.PELK.DATA.FULLDICTIONARY";

namespace {

// Read each time a time-out is worked out, so a new unit affects later requests and not timers
// already started.
std::atomic<int> g_millisecondsPerSecond{1000};

// Live handlers of one class by id. Ids count up from 1 and are never handed
// out twice: after 2^32 - 1 requests the count would wrap, and ids still in
// use are then passed over.
template <class Handler>
class Registry {
 public:
  // Choosing the id and storing the handler happen under one lock, so two threads adding at once
  // cannot get the same id. Id 0 is skipped because closureId gives 0 for a closure that cannot be
  // an id.
  uint32_t add(Handler* handler) {
    Lock lock(_mutex);
    uint32_t id = _next++;
    while (id == 0 || _live.count(id) != 0) id = _next++;
    _live[id] = handler;
    return id;
  }
  void remove(uint32_t id) {
    Lock lock(_mutex);
    _live.erase(id);
  }
  // The lock covers the lookup, not the later use of the pointer. The caller must be on the thread
  // that deletes handlers, or the result could dangle.
  Handler* find(uint32_t id) {
    Lock lock(_mutex);
    auto found = _live.find(id);
    return found == _live.end() ? nullptr : found->second;
  }
  size_t size() {
    Lock lock(_mutex);
    return _live.size();
  }

 private:
  // Releases the mutex on every way out, including an exception from the map's insertion.
  class Lock {
   public:
    explicit Lock(ulv::support::Mutex& m) : _m(m) { _m.lock(); }
    ~Lock() { _m.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    ulv::support::Mutex& _m;
  };
  ulv::support::Mutex _mutex;
  std::map<uint32_t, Handler*> _live;
  uint32_t _next = 1;
};

// Never destroyed: a bus thread may still add, find or remove a handler
// while the process exits.
Registry<RpcDictionaryRequestHandler>& g_rpcHandlers = *new Registry<RpcDictionaryRequestHandler>;
// Each registry counts for itself, so both may hold a handler with id 1. An id means something
// only to the class that gave it out.
Registry<Quor3DictionaryRequestHandler>& g_quor3Handlers = *new Registry<Quor3DictionaryRequestHandler>;

// The pointer carries the number itself and must never be dereferenced.
void* idClosure(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t closureId(void* closure) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(closure);
  // A value wider than 32 bits cannot have come from idClosure; it becomes 0, which finds no
  // handler.
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// The session of the table's first subscriber transport, if any.
ryx_Session subscriberSession(MoxDummyEx* serviceTable) {
  return serviceTable != nullptr ? static_cast<ryx_Session>(serviceTable->GetDummyExSConn()) : nullptr;
}

std::string configText(const std::string& name, const char* key, const char* defaultValue) {
  return Config::configDb().stringVal(name.c_str(), key, defaultValue);
}

}  // namespace

int dictionaryTimeoutMilliseconds(int seconds) {
  // Multiplied in 64 bits so the product cannot overflow before it is clamped: 30 seconds give
  // 30000, 3000000 seconds give 3000000000 and are cut to 2147483647, and -5 gives 0.
  const long long ms = static_cast<long long>(seconds) * g_millisecondsPerSecond.load();
  if (ms < 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void setDictionaryTimeoutUnit(int millisecondsPerSecond) { g_millisecondsPerSecond = millisecondsPerSecond; }

// ---- by bus request-reply

RpcDictionaryRequestHandler::RpcDictionaryRequestHandler(std::string& name, MoxDummyEx* serviceTable, int type,
                                                         DictionaryClient* client, int timeoutSeconds)
    : _name(name),
      _session(subscriberSession(serviceTable)),
      _type(type),
      _client(client),
      _timeout(timeoutSeconds),
      _id(addToInstanceList(this)) {}

// Does not call the client, so deleting a handler early ends its request silently. The session
// must still be usable here if a timer or listen is open; after a reply or a time-out both ids are
// already null and only the registry entry goes.
RpcDictionaryRequestHandler::~RpcDictionaryRequestHandler() {
  removeFromInstanceList(_id);
  if (_timerId != nullptr) ryxevm_RemoveTimer(_session, _timerId);
  _timerId = nullptr;
  closeReplyListen();
}

// Clearing the id makes a second call harmless: the reply and time-out paths close the listen, and
// the destructor calls this again.
void RpcDictionaryRequestHandler::closeReplyListen() {
  if (_replyListenId != nullptr) ryx_Close(_session, _replyListenId);
  _replyListenId = nullptr;
}

bool RpcDictionaryRequestHandler::makeRequest() {
  // Any type other than 1 takes the Pelk subject.
  const std::string subject = _type == 1 ? configText(_name, kKformDictionarySubjectKey, kKformDictionarySubject)
                                         : configText(_name, kPelkDictionarySubjectKey, kPelkFullDictionarySubject);
  static const char kArgument[] = "dummy_arg";
  const ryx_Error e = ryx_Rpc(_session, &_replyListenId, subject.c_str(), 8, 0, kArgument,
                              &requestHandler_dictionary_callback, idClosure(_id));
  // The listen id is cleared so that the destructor does not close a listen for a request that was
  // never sent. No timer has been started yet at this point.
  if (e != 0) {
    _replyListenId = nullptr;
    _client->processDictionaryError(_type, "RPC failed.");
    return false;
  }
  ryxevm_AddTimer(_session, &_timerId, static_cast<uint32_t>(dictionaryTimeoutMilliseconds(_timeout)),
                  &dictionaryTimeout, idClosure(_id));
  return true;
}

// The listen and the timer end before the client is called, so neither can produce a second
// answer. The handler itself stays alive until the bus callback deletes it.
void RpcDictionaryRequestHandler::processDictionary(ulv::common::Buffer& data) {
  closeReplyListen();
  if (_timerId != nullptr) ryxevm_RemoveTimer(_session, _timerId);
  _timerId = nullptr;
  _client->processDictionary(_type, data);
}

void RpcDictionaryRequestHandler::requestHandler_dictionary_callback(ryx_Session, const void*, const void*,
                                                                     ryxmsg_Type, uint32_t size, const void* data,
                                                                     void* closure) {
  RpcDictionaryRequestHandler* handler = isValidInstance(closureId(closure));
  if (handler == nullptr) return;
  // A missing block or a size above INT32_MAX reaches the client as an empty dictionary, not as an
  // error.
  const int32_t length = size > INT32_MAX || data == nullptr ? 0 : static_cast<int32_t>(size);
  ulv::common::Buffer reply(static_cast<const unsigned char*>(data), length, length);
  handler->processDictionary(reply);
  delete handler;
}

void RpcDictionaryRequestHandler::dictionaryTimeout(ryx_Session, void* closure, int, void*) {
  RpcDictionaryRequestHandler* handler = isValidInstance(closureId(closure));
  if (handler == nullptr) return;
  // The timer has fired and goes by itself.
  handler->_timerId = nullptr;
  // Closed before the client hears of the time-out, so a late reply cannot follow it. The client
  // is given the time-out in seconds, as it was requested.
  handler->closeReplyListen();
  handler->_client->processDictionaryTimeout(handler->_type, handler->_timeout);
  delete handler;
}

uint32_t RpcDictionaryRequestHandler::addToInstanceList(RpcDictionaryRequestHandler* handler) {
  return g_rpcHandlers.add(handler);
}
void RpcDictionaryRequestHandler::removeFromInstanceList(uint32_t id) { g_rpcHandlers.remove(id); }
RpcDictionaryRequestHandler* RpcDictionaryRequestHandler::isValidInstance(uint32_t id) {
  return g_rpcHandlers.find(id);
}
size_t RpcDictionaryRequestHandler::instanceCount() { return g_rpcHandlers.size(); }

// ---- through the service table

Quor3DictionaryRequestHandler::Quor3DictionaryRequestHandler(std::string& name, MoxDummyEx* serviceTable, int type,
                                                             DictionaryClient* client, int timeoutSeconds)
    : _name(name),
      _session(subscriberSession(serviceTable)),
      _type(type),
      _client(client),
      _timeout(timeoutSeconds),
      _id(addToInstanceList(this)) {}

// The table may still hold this id as callback data; a later callback then finds no handler and
// returns 0.
Quor3DictionaryRequestHandler::~Quor3DictionaryRequestHandler() { removeFromInstanceList(_id); }

void Quor3DictionaryRequestHandler::makeRequest(MoxServiceTable* table) {
  if (_type == 1) {
    _subject = kKformDictionarySubject;
  } else if (_type == 2) {
    _subject = configText(_name, kPelkDictionarySubjectKey, kPelkFullDictionarySubject);
    // Changes the handler's own type, so the client's answer also carries 4. With a differently
    // configured subject the type stays 2.
    if (_subject == kPelkFullDictionarySubject) _type = 4;
  } else {
    _subject.clear();
  }
  Logger::log(_name, Logger::information,
              " Quor3DictionaryRequesthandler makeRequest : subject = " + _subject +
                  ", dictType = " + std::to_string(_type) + ", timeout = " + std::to_string(_timeout) +
                  " seconds.");
  // The typed pointer fixes the callback's exact signature before it goes into the property list,
  // which ends with 0.
  int (*callback)(MoxQuor3SubUpdate*, uint32_t, void*) = &MOX_QUOR3_DictCallback;
  table->SetProperty(MOX_PROPERTY_DICTIONARY_TYPES, _type, MOX_PROPERTY_DICTIONARY_TIMEOUT,
                     dictionaryTimeoutMilliseconds(_timeout), MOX_PROPERTY_DICTIONARY_CALLBACK, callback,
                     MOX_PROPERTY_DICTIONARY_CALLBACK_DATA, idClosure(_id), 0);
  // Must stay the last statement: the callback may already have deleted this handler when the call
  // returns.
  table->RequestDictionaries();
}

// Any outcome other than 0 or 1 counts as a time-out. A null text becomes an empty one, since a
// std::string cannot be built from null. The caller deletes the handler afterwards.
void Quor3DictionaryRequestHandler::processDictionary(const unsigned char* data, int size, const char* text,
                                                      int outcome) {
  if (outcome == 0) {
    const int32_t length = data == nullptr || size < 0 ? 0 : size;
    ulv::common::Buffer dictionary(data, length, length);
    _client->processDictionary(_type, dictionary);
  } else if (outcome == 1) {
    _client->processDictionaryError(_type, text != nullptr ? text : "");
  } else {
    _client->processDictionaryTimeout(_type, _timeout);
  }
}

uint32_t Quor3DictionaryRequestHandler::addToInstanceList(Quor3DictionaryRequestHandler* handler) {
  return g_quor3Handlers.add(handler);
}
void Quor3DictionaryRequestHandler::removeFromInstanceList(uint32_t id) { g_quor3Handlers.remove(id); }
Quor3DictionaryRequestHandler* Quor3DictionaryRequestHandler::isValidInstance(uint32_t id) {
  return g_quor3Handlers.find(id);
}
size_t Quor3DictionaryRequestHandler::instanceCount() { return g_quor3Handlers.size(); }

int MOX_QUOR3_DictCallback(MoxQuor3SubUpdate* update, uint32_t, void* closure) {
  static const char kComponent[] = "Quor3DictionaryRequestHandler";
  Quor3DictionaryRequestHandler* handler = Quor3DictionaryRequestHandler::isValidInstance(closureId(closure));
  if (handler == nullptr) {
    Logger::log(kComponent, Logger::detail, " Invalid Quor3DictionaryRequesthandler handler ");
    return 0;
  }
  const uint32_t size = update->DataSize();
  // Data decides first: a non-empty update is a success whatever its status says.
  if (size != 0) {
    const int length = size > INT32_MAX ? 0 : static_cast<int>(size);
    handler->processDictionary(static_cast<const unsigned char*>(update->UpdateData()), length,
                               "Data Dictionary is OK", 0);
    // The handler is still used after the client's answer, so the client must not delete it during
    // that call.
    handler->_retryCount = 0;
  } else if (update->MsgStatus() == STATUS_NO_REPLY) {
    // The first and second silence return 1 and keep the handler registered for the next callback;
    // the third makes the count 3 and is answered as a time-out.
    if (++handler->_retryCount < 3) return 1;
    Logger::log(kComponent, Logger::information,
                " Quor3DictionaryRequesthandler handler count: " + std::to_string(handler->_retryCount));
    handler->processDictionary(nullptr, 0, nullptr, -1);
    handler->_retryCount = 0;
  } else {
    // An empty update with any other status fails at once, without a retry.
    handler->processDictionary(nullptr, 0, "Data Dictionary is invalid or corrupt", 1);
  }
  delete handler;
  return 0;
}

}  // namespace util
}  // namespace quor3jni
