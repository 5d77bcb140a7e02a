// The Quor3 client: a service table (MoxServiceTable) that subscribes to
// items of Quor3 services by subject over up to four bus transports, batches
// the requests per service, and hands images and updates to the subscribers'
// callbacks; the interfaces those callbacks see (MoxQuor3SubHandle,
// MoxQuor3SubUpdate, MoxQuor3View, MoxQuor3ServiceList); the numbered
// properties; and MoxDummyEx, the table that owns its bus transports.
//
// Everything runs on the thread of the table's event manager; nothing here
// takes a lock. Results are MoxErr {9, code} and also the table's last
// result.
#ifndef QUOR3J_MOX_QUOR3_MOXQUOR3_H
#define QUOR3J_MOX_QUOR3_MOXQUOR3_H

#include <cstdint>

#include "mox/MoxErr.h"
#include "mox/quor3/MoxQuor3Names.h"
#include "mox/quor3valid/Quor3Validator.h"

class MoxMsg;
class MoxSession;
class MoxTransport;
class MoxRyx5Transport;
class MoxServiceTable;
class MoxSubjectNode;
class _MoxServiceTable;
class MoxQuor3SubHandle;
class MoxQuor3SubUpdate;
class MoxQuor3View;

// Codes of the Quor3 family (MoxErr family 9).
namespace moxquor3 {
enum Code : int32_t {
  kOk = 0,
  kBadArg = 1,
  kDecode = 3,
  kBadMemory = 4,
  kCacheFailed = 5,
  kNoTransport = 6,
  kTransport = 7,
  kRefused = 8,
  kNoCaching = 9,
  kTooSmall = 10,
  kNoDeltas = 11,
  kNotDelta = 12,
  kServiceList = 13,
  kValidation = 15,
};
constexpr int32_t kFamily = 9;
inline MoxErr Result(int32_t code) { return MoxErr{kFamily, code}; }
}  // namespace moxquor3

typedef void (*MoxQuor3SubCallback)(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);
// Entitlement callout: 1 allows.
typedef char (*MoxQuor3Callout)(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update,
                                void* closure);

// The numbered settings of a table and the per-call settings of Subscribe
// and Publish. A list of (property, value) pairs ends with 0.
enum MOX_PROPERTY : int {
  MOX_PROPERTY_END = 0,
  MOX_PROPERTY_REQUEST_TYPE = 29,
  MOX_PROPERTY_APPLICATION_NAME = 36,
  MOX_PROPERTY_WANT_IMAGE = 42,
  MOX_PROPERTY_MAX_BATCH_SIZE = 44,
  MOX_PROPERTY_USE_CACHED_IMAGE = 61,
  MOX_PROPERTY_CONTROL_TYPE = 62,
  MOX_PROPERTY_SEND_IDENTITY = 63,
  MOX_PROPERTY_GROUP_ID = 64,
  MOX_PROPERTY_HOSTNAME = 65,
  MOX_PROPERTY_USERNAME = 66,
  MOX_PROPERTY_PID = 67,
  MOX_PROPERTY_DQA_CALLBACK = 68,
  MOX_PROPERTY_DQA_CALLBACK_DATA = 69,
  MOX_PROPERTY_DQA_CALLBACK_MODE = 70,
  MOX_PROPERTY_DQA_ACTIVE_SUPPORT = 71,
  MOX_PROPERTY_SUBSCRIBE_CALLOUT = 72,
  MOX_PROPERTY_SUBSCRIBE_CALLOUT_DATA = 73,
  MOX_PROPERTY_UPDATE_CALLOUT = 74,
  MOX_PROPERTY_UPDATE_CALLOUT_DATA = 75,
  MOX_PROPERTY_PUBLISH_CALLOUT = 76,
  MOX_PROPERTY_PUBLISH_CALLOUT_DATA = 77,
  MOX_PROPERTY_CONTRIBUTE_CALLOUT = 78,
  MOX_PROPERTY_CONTRIBUTE_CALLOUT_DATA = 79,
  MOX_PROPERTY_ENTL_DATA_HASH_SIZE = 80,
  MOX_PROPERTY_CONTRIB_CALLBACK = 81,
  MOX_PROPERTY_SINGLE_CALLBACK_MODE = 82,
  MOX_PROPERTY_SERVICE_CALLBACK = 83,
  MOX_PROPERTY_SERVICE_CALLBACK_DATA = 84,
  MOX_PROPERTY_ZUB_ID = 85,
  MOX_PROPERTY_STATUS_TEXT = 86,
  MOX_PROPERTY_DICTIONARY_TYPES = 87,
  MOX_PROPERTY_DICTIONARY_CALLBACK = 88,
  MOX_PROPERTY_DICTIONARY_CALLBACK_DATA = 89,
  MOX_PROPERTY_FIRST_DATA_TIMEOUT = 90,
  MOX_PROPERTY_IGNORE_UPDATES = 91,
  MOX_PROPERTY_NOT_CACHEABLE = 92,
  MOX_PROPERTY_FOLLOW_RENAME = 93,
  MOX_PROPERTY_DATA_TYPE = 94,
  MOX_PROPERTY_DQA_HB_INTERVAL = 95,
  MOX_PROPERTY_DQA_MISSED_BEATS = 96,
  MOX_PROPERTY_DELTA_PROCESSING_MODE = 97,
  MOX_PROPERTY_REC_TYPE_AS_CACHED = 98,
  MOX_PROPERTY_JFORM_EXTRACTION = 99,
  MOX_PROPERTY_JFORM_GROCERIES = 100,
  MOX_PROPERTY_PELK_AS_STRING = 101,
  MOX_PROPERTY_SUBSCRIBER_MARK = 102,
  MOX_PROPERTY_DICTIONARY_TIMEOUT = 103,
  MOX_PROPERTY_SERVICE_TIMEOUT = 104,
  MOX_PROPERTY_ROUTE_LIST = 105,
  MOX_PROPERTY_ROUTE_LENGTH = 106,
  MOX_PROPERTY_PELK_WITH_FLIST = 107,
  MOX_PROPERTY_SERVICE_CHANNEL = 108,
  MOX_PROPERTY_DICT_CHANNEL = 109,
  MOX_PROPERTY_DQA_CHANNEL = 110,
  MOX_PROPERTY_DQA_EARLY_REQUEST = 111,
  MOX_PROPERTY_EVERY_IMAGE = 112,
};

// The handle that Subscribe returns and every subscriber callback receives.
// The base answers are those of a handle that knows nothing.
class MoxQuor3SubHandle {
 public:
  virtual const char* Subject();
  virtual char IsWildcardSubject();
  virtual uint8_t SubscriptionType();
  virtual _ticker_msg_t MsgType();
  virtual const char* MsgTypeStr();
  virtual _status_code MsgStatus();
  virtual const char* MsgStatusStr();
  virtual MoxErr CacheData(MoxMsg* out);
  virtual void* ClosureData();
  virtual const char* UserName();
  virtual const char* HostName();
  virtual void SetClosureData(void* closure);
  virtual void ApplyMessage(MoxMsg* msg);
  virtual MoxErr SetCachedImage(MoxMsg* msg);
  virtual ~MoxQuor3SubHandle();
};

// The update passed to a subscriber callback; it lives for the call only.
class MoxQuor3SubUpdate {
 public:
  virtual const char* Subject();
  virtual _ticker_msg_t MsgType();
  virtual const char* MsgTypeStr();
  virtual _status_code MsgStatus();
  virtual const char* MsgStatusStr();
  virtual char IsCacheable();
  virtual uint8_t IndicatorFlag();
  virtual void* UpdateData();
  virtual MoxErr ViewData(MoxQuor3View* view, char* out, uint32_t& size, char changesOnly);
  virtual MoxErr DeltaProcessedData(char* out, uint32_t& size);
  virtual uint32_t DataSize();
  virtual uint32_t DataType();
  virtual const char* DataStatusStr();
  virtual void* EntitlementData();
  virtual uint32_t EntitlementDataSize();
  virtual uint32_t ZubId();
  virtual _ticker_msg_t GroupMsgType();
  virtual const char* GroupMsgTypeStr();
  virtual uint16_t NewGroupId();
  virtual uint16_t OldGroupId();
  virtual void* WireData();
  virtual uint32_t WireDataSize();
  virtual char MatchesDQAAlert(const char* subject, uint32_t zubId);
  virtual uint8_t getMsgRouteListLength();
  virtual void* getMsgRouteList();
  virtual uint8_t GetDictChannel();
  virtual uint8_t GetDQAChannel();
  virtual ~MoxQuor3SubUpdate();
};

// A field view by which a subscriber extracts part of a cached image.
class MoxQuor3View {
 public:
  virtual char MatchingView(MoxQuor3View* other);
  virtual ~MoxQuor3View();
};

// A received service list.
class MoxQuor3ServiceList {
 public:
  uint32_t publisherId = 0;
  void* data = nullptr;
  uint32_t dataSize = 0;
  void* wireData = nullptr;
  uint32_t wireDataSize = 0;
  uint8_t channel = 0;

  uint32_t PublisherId() const { return publisherId; }
  void* Data() const { return data; }
  uint32_t DataSize() const { return dataSize; }
  void* WireData() const { return wireData; }
  uint32_t WireDataSize() const { return wireDataSize; }
  uint8_t GetServiceListChannel() const { return channel; }
};

class MoxServiceTable {
 public:
  MoxErr lastError;      // family 9, code of the last operation
  char traceListens;     // given to the bus transports MoxDummyEx makes
  _MoxServiceTable* impl;
  char failSafe;
  Quor3Validator* validator;
  // Not owned; null: the process session (moxSession). The table's timers
  // and the bus sessions it opens itself run on that session's loop, and
  // nothing is delivered while no thread runs it: a program that runs a
  // session of its own makes a bus session on it first (ryx_InitCst) and
  // hands it to MoxDummyEx::StartDummyExS(bus, nullptr), or runs the process
  // session's loop instead.
  MoxSession* session;

  explicit MoxServiceTable(char caching);
  MoxServiceTable(char caching, MoxSession* session);
  virtual ~MoxServiceTable();
  MoxServiceTable(const MoxServiceTable&) = delete;
  MoxServiceTable& operator=(const MoxServiceTable&) = delete;

  // Takes the transports' event registrations off the session and destroys
  // the private table (with its listens, timers, services, nodes and
  // subscribers).
  void CleanUp();

  // Pairs (property, value) after closure, ended by 0. Values are read as
  // int (char, u8, u16, int, u32 values), as pointers (texts, functions,
  // closures) and as double (property 95).
  MoxErr Subscribe(MoxQuor3SubHandle** handle, const char* subject, MoxQuor3SubCallback callback,
                   void* closure, int property, ...);
  MoxErr Unsubscribe(MoxQuor3SubHandle** handle);
  MoxErr SetProperty(int property, ...);
  // Pairs (property, pointer to where the value goes), ended by 0.
  MoxErr GetProperty(int property, ...);

  // Requests the dictionaries of property 87 on the first subscriber, the
  // publisher and the contributor transport (as property 109 selects).
  void RequestDictionaries();
  // Requests the service list on the transports property 108 selects.
  void RequestServiceTable();
  // Handles one dictionary reply (data, size) or time-out (no data); closure
  // is the request. Non-zero asks for the request to be made again.
  int Quor3_DictionarySink(_status_code status, uint32_t type, void* data, uint32_t size,
                           void* closure);

  // Publishes heartbeats of server `id` (with status unless 0, and the
  // patterns of `data` when given) on the publisher transport, every
  // heartbeat interval; Stop ends them.
  MoxErr StartDQAHeartbeat(uint32_t id, MoxMsg* data, _status_code status);
  void StopDQAHeartbeat();

  // Publishes the data of a subject on the publisher transport, batched per
  // service (request type 10, the default) or at once (11). Pairs
  // (property, value) after closure, ended by 0.
  MoxErr Publish(const char* subject, _ticker_msg_t type, _status_code status, void* data,
                 uint32_t size, void* entitlementData, uint32_t entitlementSize, void* closure,
                 int property, ...);
  // Queues the data of a subject for its service's contribution request;
  // the reply hands closure back to the contribution callback.
  virtual MoxErr Contribute(const char* subject, void* data, uint32_t size, void* closure);
  // Handles one contribution reply: 0 when handled, -1 when dropped.
  int Quor3_ContribSink(void* data, uint32_t size);

  // Fail-safe: from now on every received publication, group message,
  // contribution reply and service list is checked by the table's validator
  // (made on the first call, level 0, reporting to a default reporter that
  // prints) at this level, one "QUOR3 Fail-Safe status: %s\n" line is
  // printed for each, and an invalid one is dropped. A level outside 0..2
  // gives code 1 and leaves the validator's level as it was (fail-safe is on
  // all the same).
  MoxErr EnableFailSafe(MoxQuor3_validate_level level);

  MoxQuor3_error ActivateSubscriber(MoxTransport* first, MoxTransport* second);
  MoxQuor3_error ActivatePublisher(MoxTransport* transport);
  MoxQuor3_error ActivateContribution(MoxTransport* transport);
  MoxTransport* GetSubTransport1();
  MoxTransport* GetSubTransport2();
  MoxTransport* GetPubTransport();
  MoxTransport* GetContribTransport();

  // Handles one received packet: 0 when processed (or ignored after its
  // header), -1 when rejected. broadcast 0: a reply on the shared inbox.
  int Quor3_PacketSink(void* data, uint32_t size, char broadcast, char* busSubject,
                       MoxSubjectNode* node);

  // Prints the node of a subject, or without one the table's state.
  void Print(const char* subject);

  // Field views: a definition lists field names under "CREATE_VIEW".
  MoxErr AddViewField(MoxMsg* definition, const char* name);
  MoxErr CreateView(MoxMsg* definition, MoxQuor3View** out);
  MoxErr DestroyView(MoxQuor3View* view);

 protected:
  MoxErr Done(int32_t code) {
    lastError = moxquor3::Result(code);
    return lastError;
  }
};

class MoxDummy {
 public:
  virtual ~MoxDummy();
  virtual void Init(int value) = 0;
};

// The service table that creates and owns its bus transports.
class MoxDummyEx : public MoxDummy, public MoxServiceTable {
 public:
  int initValue;
  MoxRyx5Transport* subTransport;
  MoxRyx5Transport* subTransport2;
  MoxRyx5Transport* pubTransport;
  MoxRyx5Transport* contribTransport;

  explicit MoxDummyEx(char caching);
  ~MoxDummyEx() override;

  // Adopt existing bus sessions (the second may be null); the table is
  // destroyed before they are ended (ryx_Term).
  MoxErr StartDummyExS(void* busSession, void* busSession2);
  MoxErr StartDummyExP(void* busSession);
  MoxErr StartDummyExC(void* busSession);
  // Create own bus sessions on the process session (moxSession, made now
  // when there is none): only a loop of that session delivers their data,
  // not a loop of another MoxSession the program made.
  MoxErr StartDummyExS(const char* service, const char* network, const char* daemon,
                       const char* service2, const char* network2, const char* daemon2);
  MoxErr StartDummyExP(const char* service, const char* network, const char* daemon);
  MoxErr StartDummyExC(const char* service, const char* network, const char* daemon);

  void* GetDummyExSConn();
  void* GetDummyExLConn();
  void* GetDummyExPConn();
  void* GetDummyExCConn();
  void Init(int value) override;

 private:
  // The one-transport start operations share their steps; which selects the
  // slot (2 publisher, 4 contributor).
  MoxErr StartOne(int which, bool adopt, void* busSession, const char* service, const char* network,
                  const char* daemon);
  MoxErr Start(MoxRyx5Transport** first, MoxRyx5Transport** second, int which);
};

#endif  // QUOR3J_MOX_QUOR3_MOXQUOR3_H
