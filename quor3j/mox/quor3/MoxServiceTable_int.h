// Private state of the Quor3 client: the private table, its services,
// subject nodes, subscribers, entitlement data and transport handles.
#ifndef QUOR3J_MOX_QUOR3_MOXSERVICETABLE_INT_H
#define QUOR3J_MOX_QUOR3_MOXSERVICETABLE_INT_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mox/MoxHashTable.h"
#include "mox/MoxMemList.h"
#include "mox/MoxPtrList.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/IntMoxMsg.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

struct _MoxEventId;
class MoxCache;
class MoxLog;
class MoxService;
class MoxSubjectNode;
class MoxSubscNode;

// A flag that outlives the object it describes: code that calls out keeps a
// reference and looks at the flag, never at the object, after the call.
typedef std::shared_ptr<bool> MoxQuor3Alive;

// Request kinds of BatchSend and their pending flags.
namespace moxquor3 {
enum Pending : uint16_t {
  kPendContentCancel = 0x0020,
  kPendEntitleCancel = 0x0040,
  kPendResyncCancel = 0x0080,
  kPendQuery = 0x0100,
  kPendResubscribe = 0x0200,
  kPendResync = 0x0400,
  kPendRefresh = 0x0800,
  kPendSnapshot = 0x1000,
  kPendSubscribe = 0x2000,
  kPendSubQuery = 0x4000,
  kWalking = 0x8000,
};
// The ten batches of a service.
enum Batch { kSnapshot, kSubscribe, kQuery, kSubQuery, kResyncCancel, kEntitleCancel,
             kContentCancel, kResync, kRefresh, kResubscribe, kBatchCount };
// Wire magic of a request.
constexpr uint16_t kSubMagic = 0x5A88;
// Size of a service's request buffer and the default batch limit.
constexpr uint32_t kRequestBuffer = 16000;
// The broadcast listen subject of a Quor3 subject: an asterisk in every
// empty part between two dots and after a trailing dot.
std::string ListenSubject(const char* subject);
}  // namespace moxquor3

// Shared entitlement identity of subscribers.
struct EntitleData {
  char* name;
  char* host;
  int users;
};

class EntitleHashTable : public MoxHashTable {
 public:
  explicit EntitleHashTable(int buckets);
  ~EntitleHashTable();
  // The entry of (name, host), inserted with count 0 when new.
  EntitleData* RetrieveItem(const char* name, const char* host);
  // Takes the entry out of the table and frees it.
  void RemoveItem(EntitleData* data);
  static int HashOf(const char* name, const char* host, int size);
};

// Temporary handle given to the subscribe callout before a subscriber exists.
class SBECalloutNode : public MoxQuor3SubHandle {
 public:
  SBECalloutNode(const char* subject, const char* user, const char* host, void* closure)
      : subject_(subject), user_(user), host_(host), closure_(closure) {}
  const char* Subject() override { return subject_; }
  const char* UserName() override { return user_; }
  const char* HostName() override { return host_; }
  void* ClosureData() override { return closure_; }
  char IsWildcardSubject() override;
  _ticker_msg_t MsgType() override { return MOX_MSG_DROP; }
  _status_code MsgStatus() override { return STATUS_PERMISSION_DENIED; }

 private:
  const char* subject_;
  const char* user_;
  const char* host_;
  void* closure_;
};

// The update this client hands to subscriber callbacks; each accessor
// answers its field.
class _MoxQuor3SubUpdate : public MoxQuor3SubUpdate {
 public:
  MoxSubjectNode* node = nullptr;
  const char* subject = nullptr;
  _ticker_msg_t msgType = MOX_MSG_DROP;
  _status_code status = STATUS_BAD_ACCESS;
  _ticker_msg_t groupMsgType = MOX_MSG_UNKNOWN;
  uint16_t indicator = 0;
  const char* dataStatus = nullptr;
  void* data = nullptr;
  void* entitlementData = nullptr;
  uint32_t cacheFlags = 0;  // bit 0: not cacheable
  uint32_t entitlementDataSize = 0;
  uint32_t dataSize = 0;
  uint32_t zubId = 0;
  uint16_t newGroupId = 0;
  uint16_t oldGroupId = 0;
  void* wireData = nullptr;
  uint32_t wireDataSize = 0;
  uint32_t dataType = 0;
  void* routeList = nullptr;
  uint8_t routeListLength = 0;
  uint8_t dictChannel = 0;

  const char* Subject() override { return subject; }
  _ticker_msg_t MsgType() override { return msgType; }
  _status_code MsgStatus() override { return status; }
  char IsCacheable() override;
  uint8_t IndicatorFlag() override { return static_cast<uint8_t>(indicator); }
  void* UpdateData() override { return data; }
  uint32_t DataSize() override { return dataSize; }
  uint32_t DataType() override { return dataType; }
  const char* DataStatusStr() override { return dataStatus ? dataStatus : ""; }
  void* EntitlementData() override { return entitlementData; }
  uint32_t EntitlementDataSize() override { return entitlementDataSize; }
  uint32_t ZubId() override { return zubId; }
  _ticker_msg_t GroupMsgType() override { return groupMsgType; }
  uint16_t NewGroupId() override { return newGroupId; }
  uint16_t OldGroupId() override { return oldGroupId; }
  void* WireData() override { return wireData; }
  uint32_t WireDataSize() override { return wireDataSize; }
  uint8_t getMsgRouteListLength() override { return routeListLength; }
  void* getMsgRouteList() override { return routeList; }
  uint8_t GetDictChannel() override { return dictChannel; }
  uint8_t GetDQAChannel() override { return 0; }
  // Only while the update is being delivered (its node holds the cache
  // reference); afterwards {9, 0} and nothing written. Each call reads the
  // item as it stands, found again by the subject: a callback may have moved
  // it or removed it (then {9, 0} and nothing written).
  MoxErr ViewData(MoxQuor3View* view, char* out, uint32_t& size, char changesOnly) override;
  MoxErr DeltaProcessedData(char* out, uint32_t& size) override;
};

// A field view of a table.
class _MoxQuor3View : public MoxQuor3View {
 public:
  int index = -1;            // position in the table's view list; -1 once destroyed
  uint32_t fieldCount = 0;   // fields in the definition's current scope
  bool cacheViewBuilt = false;
  MoxMsg definition;
  MoxCacheView cacheView;

  char MatchingView(MoxQuor3View* other) override;
};

// One subscriber; its address is the handle given to the user.
class MoxSubscNode : public MoxQuor3SubHandle {
 public:
  enum : uint32_t {
    kInitReceived = 1u << 31,
    kWantsImage = 1u << 30,
    kIgnoreUpdates = 1u << 29,
    kIsDead = 1u << 28,
    kEntitlementChecked = 1u << 27,
    kActive = 1u << 26,
    kRaw = 1u << 25,
    kDataSeen = 1u << 24,
    kInactive = 1u << 22,
    kEveryImage = 1u << 21,
  };
  static constexpr uint32_t kRequestShift = 5;
  static constexpr uint32_t kRequestMask = 0xFFFFu << kRequestShift;
  static constexpr uint16_t kCancelled = 8;

  MoxSubscNode* self;
  MoxQuor3SubCallback callback;
  void* closure;
  MoxSubscNode* next;
  MoxSubjectNode* node;
  EntitleData* entitleData;
  uint32_t flags;
  _MoxEventId* timeoutTimer;
  _MoxServiceTable* table;  // the table that keeps this subscriber

  MoxSubscNode(_MoxServiceTable* table, MoxQuor3SubCallback callback, void* closure,
               MoxSubjectNode* node, EntitleData* data, uint16_t requestBits, uint32_t flags);
  ~MoxSubscNode() override;

  uint16_t RequestType() const { return static_cast<uint16_t>((flags & kRequestMask) >> kRequestShift); }
  void SetRequestType(uint16_t bits) { flags = (flags & ~kRequestMask) | (uint32_t(bits) << kRequestShift); }
  bool Has(uint32_t flag) const { return (flags & flag) != 0; }

  const char* Subject() override;
  char IsWildcardSubject() override;
  uint8_t SubscriptionType() override;
  _ticker_msg_t MsgType() override;
  const char* MsgTypeStr() override;
  _status_code MsgStatus() override;
  const char* MsgStatusStr() override;
  void* ClosureData() override { return closure; }
  const char* UserName() override;
  const char* HostName() override;
  void SetClosureData(void* c) override { closure = c; }
  MoxErr CacheData(MoxMsg* out) override;
  void ApplyMessage(MoxMsg* msg) override;
  MoxErr SetCachedImage(MoxMsg* msg) override;

  // Decides whether this subscriber gets the update, and calls it.
  void DataUpdate(uint16_t indicator, _MoxQuor3SubUpdate* update, _status_code dqaStatus,
                  const char* dqaText);
  void Print(const char* prefix);
  // The first-data time-out (property 90): a subscriber that has seen no
  // data by then is told so, once.
  static void TimeoutCBack(void* subscriber, _MoxEventId* id);
};

class MoxSubjectNode {
 public:
  enum : uint32_t {
    kGroup = 1u << 31,
    kInitReceived = 1u << 30,
    kIsCached = 1u << 29,
    kCacheEnabled = 1u << 28,
    kSubscribed = 1u << 27,
    kSnapshot = 1u << 26,
    kQuery = 1u << 25,
    kIsWildcard = 1u << 24,
    kInUpdate = 1u << 23,
    kRaw = 1u << 22,
    kFollowRename = 1u << 21,
    // Asked for a new image after the bus came back from an outage, and
    // asked again until one comes (or the service drops the subject).
    kResyncWanted = 1u << 20,
  };
  static constexpr uint32_t kRequestedShift = 4;
  static constexpr uint32_t kRequestedMask = 0xFFFFu << kRequestedShift;

  MoxSubjectNode* self;
  MoxService* service;
  MoxSubjectNode* newer;
  MoxSubjectNode* older;
  char* cacheSlot;  // the item's user data; null for the service node
  void* cacheRef;
  MoxSubscNode* subscribers;
  void** listenIds;  // {first transport, second transport}; null when not listening
  uint8_t timeoutCount;
  int8_t timeoutsLeft;  // the countdown to the next refresh, in review passes
  uint16_t groupId;
  uint8_t msgType;
  uint8_t recStatus;
  uint32_t zubId;
  uint32_t flags;
  uint32_t token;        // the table's key of this node, kept in the item's user data
  std::string subject;   // a copy of the subject (empty for the service node)

  MoxSubjectNode(MoxService* service, char followRename);
  ~MoxSubjectNode();

  bool Has(uint32_t flag) const { return (flags & flag) != 0; }
  void Set(uint32_t flag, bool on) { flags = on ? (flags | flag) : (flags & ~flag); }
  uint16_t Requested() const { return static_cast<uint16_t>((flags & kRequestedMask) >> kRequestedShift); }
  void AddRequested(uint16_t bits) { flags |= uint32_t(bits) << kRequestedShift; }
  void ClearRequested(uint16_t bits) { flags &= ~(uint32_t(bits) << kRequestedShift); }
  const char* Subject() const { return cacheSlot ? subject.c_str() : nullptr; }

  _MoxServiceTable* GetServiceTable() const;
  void SetCacheObject(char* slot);
  MoxSubscNode* AddSubscriber(MoxQuor3SubCallback callback, void* closure, uint16_t requestBits,
                              char useCached, char imageWanted, char ignoreUpdates, char active,
                              char raw, char everyImage, int timeout, EntitleData* data);
  void AddSubscNodeList(MoxSubscNode* list, char useCached, char raw);
  void CancelSubscriber(MoxSubscNode* s, uint16_t kind, const char* subject);
  void RemoveSubscriber(MoxSubscNode* s, uint16_t kind, const char* subject);
  void GroupSubscribe(const char* serviceName);
  bool IsActiveSubscriber() const;
  void CleanSubscList();
  // Starts the broadcast listen of a subject on the subscriber transports.
  void Listen(const char* subject);
  void StopListen();

  // One subject's update handed to its subscribers (a delivery pass).
  void DataUpdate(const char* subject, uint8_t indicator, _ticker_msg_t type, _status_code status,
                  uint32_t cacheFlags, void* data, uint32_t size, const char* statusText,
                  uint32_t dataType, void* entitlementData, uint32_t entitlementSize, void* wire,
                  uint32_t wireSize, IntMoxCacheMsg* ref, uint8_t routeLength, void* route);
  void ApplyMessage(MoxMsg* header);
  // Moves the node and its subscribers to another subject.
  MoxErr Rename(const char* target, _status_code status, void* wire, uint32_t wireSize);
  void SetExpireTime(uint8_t expiry);
  void ResyncSubject();
  // Whether a resync would reach anyone: an exact subject with an active
  // subscriber that follows its updates (not a snapshot, not cancelled).
  bool FollowsUpdates() const;
  // Requests the subject again after an unexpected drop.
  void RequestAgain();
  // The cached image as a native message, or an error.
  MoxErr GetCachedData(MoxMsg* out);
  void Print(const char* prefix);
  static uint8_t intervalSpreadCount;
};

class MoxService {
 public:
  char* name;
  _MoxServiceTable* table;
  MoxSubjectNode* newestNode;
  MoxSubjectNode* serviceNode;
  _MoxEventId* resyncTimer;
  uint16_t pending;
  char requestBuffer[moxquor3::kRequestBuffer];
  MoxMsg* request;
  MoxMsg* batches[moxquor3::kBatchCount];
  // What the template's identity "A" holds right now.
  std::string idUser, idHost, idApp;
  uint32_t idPid;

  MoxService(_MoxServiceTable* table, const char* name, size_t length);
  ~MoxService();
  MoxService(const MoxService&) = delete;
  MoxService& operator=(const MoxService&) = delete;

  void RemoveSubject(MoxSubjectNode* node);
  void CleanSubjList();
  void BatchSend(uint16_t kind, MoxSubjectNode* node, const char* subject = nullptr,
                 const char* user = nullptr, const char* host = nullptr);
  void FlushBatch();
  void FlushOne(MoxMsg* batch, uint16_t kind);
  // Sends, in their order, the requests whose sending failed (the bus was
  // away); stops at the first that fails again.
  void SendUnsent();
  // Requests (packed, identity and kind included) that could not be sent:
  // their subjects are not yet requested.
  std::vector<std::string> unsent;
  // One review pass over the subjects, from the newest to the oldest.
  void RefreshSubjects(char resubscribePass);
  // After an outage of the bus: resyncs the subjects still waiting for their
  // new image (every subject that follows updates when `outage` is set, and
  // marks them waiting); true when any still waits.
  bool ResyncAfterOutage(bool outage);
  void Print(const char* prefix);
  void MarkResyncSubCancelled(const char* subject);
  static void FlushResync(void* service, _MoxEventId* id);
  // A message of the service's group listen.
  void GroupCallback(IntMoxMsg* fields, char* busSubject, void* data, uint32_t size,
                     MoxSubjectNode* node);

 private:
  // Adds one subject to a batch and sends the batch at once when it
  // outgrows the table's limit.
  void AddTo(int batch, uint16_t flag, uint16_t sentAs, const char* subject, unsigned char wild,
             bool sendNow);
  // Rewrites the template's identity "A" from the id fields.
  void WriteIdentity();
  // For a cancel on behalf of another identity: when user or host differ
  // from the template's, sends what is pending and puts them in; true then.
  bool SwapIdentity(const char* user, const char* host);
};

class _MoxTransportHdl;

// The header of a published message: what a batch of publications shares.
struct MoxQuor3PubHeader {
  uint8_t type = MOX_MSG_UPDATE;
  uint8_t status = 0;
  uint8_t control = 0;
  uint8_t identity = 1;
  uint16_t group = 0;
  uint32_t zub = 0;
  uint32_t cacheFlags = 0;
  uint32_t dataType = 0;
  std::string statusText;  // "F", at most 255 characters
  std::string route;       // "L", at most 255 bytes
  bool operator==(const MoxQuor3PubHeader& o) const {
    return type == o.type && status == o.status && control == o.control &&
           identity == o.identity && group == o.group && zub == o.zub &&
           cacheFlags == o.cacheFlags && dataType == o.dataType && statusText == o.statusText &&
           route == o.route;
  }
};

// One known infrastructure server that sends heartbeats.
struct ZubHbData {
  MoxMsg patterns;  // a copy of the last heartbeat's "D": one field per subject pattern
  uint32_t id = 0;
  ZubHbData* next = nullptr;
  int16_t countdown = 0;
  uint8_t reportedStatus = 0;  // the down status already reported, 0 when none
  char noPatterns = 1;
  uint8_t lastStatus = 0;
  uint64_t heard = 0;  // when last heard, in heartbeats of the transport
};

// Data-quality bookkeeping of a transport (shared by the two subscriber
// transports once both listen).
struct DQAInfo {
  _MoxEventId* monitorTimer = nullptr;
  _MoxEventId* zubTimer = nullptr;
  ZubHbData* zubSources = nullptr;  // newest first, owned
  uint32_t zubSourceCount = 0;
  uint64_t zubBeats = 0;  // heartbeats taken, numbering ZubHbData::heard
  uint32_t missedBeats = 0;
  uint8_t beatsSeen = 0;
  uint32_t beatInterval = 0;  // seconds
  char heartbeatsAlive = 1;
};

// One data-quality event, built on the stack.
class _DQASubUpdate : public MoxQuor3SubUpdate {
 public:
  const char* subject = nullptr;
  _ticker_msg_t msgType = MOX_MSG_UNKNOWN;
  _status_code msgStatus = STATUS_NO_REPLY;
  void* updateData = nullptr;
  void* entitlementData = nullptr;  // the pattern message (MoxMsg*) when there is one
  void* wireData = nullptr;
  uint32_t dataSize = 0;
  uint32_t zubId = 0;
  uint32_t wireDataSize = 0;
  void* routeList = nullptr;
  uint8_t routeListLength = 0;
  uint8_t dqaChannel = 0;

  const char* Subject() override { return subject; }
  _ticker_msg_t MsgType() override { return msgType; }
  _status_code MsgStatus() override { return msgStatus; }
  void* UpdateData() override { return updateData; }
  uint32_t DataSize() override { return dataSize; }
  void* EntitlementData() override { return entitlementData; }
  uint32_t ZubId() override { return zubId; }
  void* WireData() override { return wireData; }
  uint32_t WireDataSize() override { return wireDataSize; }
  uint8_t getMsgRouteListLength() override { return routeListLength; }
  void* getMsgRouteList() override { return routeList; }
  uint8_t GetDictChannel() override { return 0; }
  uint8_t GetDQAChannel() override { return dqaChannel; }
  char MatchesDQAAlert(const char* subject, uint32_t zubId) override;
};

// One running dictionary request of a transport handle. It is released by
// its handle once the request has its final outcome (a reply, or a time-out
// that the callback does not renew), never while its callback runs.
class FetchDictionary {
 public:
  _MoxTransportHdl* handle;
  char* subject;  // owned copy of the reply subject
  _MoxServiceTable* table;
  uint32_t type;
  void* request;
  _MoxEventId* retryTimer;
  int (*callback)(MoxQuor3SubUpdate* update, uint32_t type, void* closure);
  void* closure;

  FetchDictionary(_MoxTransportHdl* handle, const char* subject, _MoxServiceTable* table,
                  uint32_t type);
  ~FetchDictionary();
  FetchDictionary(const FetchDictionary&) = delete;
  FetchDictionary& operator=(const FetchDictionary&) = delete;

  MoxQuor3_error SendRequest();
  static void FetchCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void TimerCB(void* closure, _MoxEventId* id);

 private:
  // Stops a running request and sends it again; true when sent.
  bool Resend();
  // The reply time-out in milliseconds.
  int Timeout() const;
};

// What the table keeps per transport.
class _MoxTransportHdl {
 public:
  _MoxServiceTable* owner = nullptr;
  MoxTransport* transport = nullptr;
  uint8_t kind = 0;
  void* servicesUpdateListen = nullptr;
  void* servicesRequest = nullptr;
  _MoxEventId* servicesRetryTimer = nullptr;
  char servicesReceived = 0;
  void* dqaHbListen = nullptr;
  void* dqaAlertListen = nullptr;
  void* zubHbListen = nullptr;
  char dqaListening = 0;
  MoxPtrList fetches;  // FetchDictionary*, owned
  DQAInfo ownDqaInfo;
  DQAInfo* dqaInfo = &ownDqaInfo;

  _MoxTransportHdl() = default;
  ~_MoxTransportHdl() { Release(); }
  _MoxTransportHdl(const _MoxTransportHdl&) = delete;
  _MoxTransportHdl& operator=(const _MoxTransportHdl&) = delete;

  // Stops what the handle listens to and its timers, and forgets its
  // transport; the transport must still be alive.
  void Release();

  // The service list, the dictionaries and the data-quality listens of this
  // transport. The data-quality start goes through a hook that tests may
  // replace to make an activation fail.
  MoxQuor3_error RegisterServicesCallback();
  MoxQuor3_error RequestDictionaries();
  void RequestDictionary(const char* subject, uint32_t type, const char* name);
  // Takes a request that has its final outcome out of `fetches` and frees it.
  void Finished(FetchDictionary* fetch);
  MoxQuor3_error StartListenDQAs() { return startListenDQAs(this); }
  static MoxQuor3_error (*startListenDQAs)(_MoxTransportHdl* handle);
  // The data-quality listens themselves (the hook's default).
  MoxQuor3_error ListenDQAs();
  void StartDQATimer();
  void StartZubHbTimer();
  // Removes the data-quality timers and server records of dqaInfo.
  void ReleaseDqa();
};

class _MoxServiceTable {
 public:
  enum { kSub1, kSub2, kPub, kContrib, kHandles };
  enum : uint8_t { kIdPid = 1, kIdUser = 2, kIdHost = 4, kIdApp = 8 };

  _MoxServiceTable* self;
  // Set when the table starts to go: advisories are no longer taken.
  bool closing = false;
  MoxServiceTable* owner;
  MoxCache* cache;
  MoxPtrList services;
  MoxPtrList cachedImageQueue;
  _MoxEventId* batchFlushTimer;
  _MoxEventId* reviewTimer;
  _MoxEventId* cachedImageTimer;
  uint32_t reviewCount;
  uint32_t maxBatchSize;
  char caching;
  char singleCallback;
  MoxLog* log;
  _MoxTransportHdl handles[kHandles];
  uint8_t identityChanged;
  char userName[513];
  char hostName[257];
  char appName[129];
  uint32_t pid;
  EntitleHashTable* entitlements;
  void* subReplyHandle;
  void* contribReplyHandle;

  // Settings (properties).
  void* dqaCallback;
  void* dqaCallbackData;
  uint8_t dqaCallbackMode;
  uint8_t dqaActiveSupport;
  MoxQuor3Callout subscribeCallout;
  void* subscribeCalloutData;
  MoxQuor3Callout updateCallout;
  void* updateCalloutData;
  MoxQuor3Callout publishCallout;
  void* publishCalloutData;
  MoxQuor3Callout contributeCallout;
  void* contributeCalloutData;
  int entitlementHashSize;
  void* contribCallback;
  void* serviceCallback;
  void* serviceCallbackData;
  uint32_t dictionaryTypes;
  void* dictionaryCallback;
  void* dictionaryCallbackData;
  uint32_t dqaHbInterval;  // milliseconds
  uint16_t dqaMissedBeats;
  // Most infrastructure servers whose heartbeats are followed at once (a
  // record for each); a new one beyond it replaces the one heard least
  // recently. Settable for tests.
  uint32_t dqaMaxZubSources;
  uint8_t deltaProcessing;
  uint8_t recTypeAsCached;
  uint8_t jformExtraction;
  uint8_t jformGroceries;
  uint8_t pelkAsString;
  int dictionaryTimeout;
  int serviceTimeout;
  uint8_t pelkWithFlist;
  uint8_t serviceChannel;
  uint8_t dictChannel;
  uint8_t dqaChannel;
  uint8_t dqaEarlyRequest;

  // What is alive: stale handles and user-data tokens are recognised here
  // without reading freed memory.
  MoxQuor3Alive alive;
  std::unordered_set<const MoxQuor3SubHandle*> liveSubscribers;  // as handed out
  std::unordered_map<uint32_t, MoxSubjectNode*> liveNodes;
  uint32_t nextToken;
  // Views by index; an empty entry is reused.
  std::vector<_MoxQuor3View*> views;

  // Merges one subject's data into the cache (the sink's cache step); false
  // when the sink must end.
  bool CacheStep(MoxSubjectNode* node, const char* subject, uint8_t indicator, void* data,
                 uint32_t size, IntMoxCacheMsg* ref);

  _MoxServiceTable(MoxServiceTable* owner, char caching);
  ~_MoxServiceTable();
  _MoxServiceTable(const _MoxServiceTable&) = delete;
  _MoxServiceTable& operator=(const _MoxServiceTable&) = delete;

  MoxSession* Session() const;
  bool AddTimer(_MoxEventId** id, int ms, void (*callback)(void*, _MoxEventId*), void* closure);
  void RemoveTimer(_MoxEventId*& id);
  MoxTransport* Sub1() const { return handles[kSub1].transport; }
  MoxTransport* Sub2() const { return handles[kSub2].transport; }

  void setSubTransports(MoxTransport* first, MoxTransport* second);
  void setPubTransport(MoxTransport* t);
  void setContribTransport(MoxTransport* t);
  // Undoes an activation of one slot: the transport's event registration
  // and what its handle registered go, and the slot is empty again.
  void Deactivate(int slot);
  MoxService* FindService(const char* subject);
  MoxQuor3_error InitForSubscribe();
  // The live node of a token read from an item's user data, or null.
  MoxSubjectNode* NodeOf(const char* userData) const;
  uint32_t Register(MoxSubjectNode* node);
  void Unregister(MoxSubjectNode* node);

  static void BatchFlush(void* table, _MoxEventId* id);
  // The review timer's callback: refreshes and resubscribes subjects and
  // arms itself again for the next review period.
  static void ReviewSubjects(void* table, _MoxEventId* id);
  // A subscriber that asked for the cached image is queued for it; the
  // queue is delivered by a 0 ms timer.
  void NeedsCachedData(MoxSubscNode* subscriber);
  static void ApplyCachedData(void* table, _MoxEventId* id);
  static constexpr int kReviewPeriodMs = 120000;
  // The subscriber transport `kind` (kSub1 or kSub2) is back after an
  // outage: every subject that follows updates is resynced (its subscribers
  // get a whole image again), and the subjects whose image has not come are
  // asked again, after pauses that double from resyncFirstPauseMs up to
  // resyncLongestPauseMs, until it comes. The second's return while the
  // first is away is left to the first's.
  void ResyncAfterOutage(int kind);
  static void ResyncRetry(void* table, _MoxEventId* id);
  // The subscriber transport `kind` is away again: the tries its return
  // started wait for its next return. Those of the other transport go on,
  // unless the one away is the first: every request travels on it, and its
  // return resyncs every subject again.
  void StopResyncRetry(int kind);
  _MoxEventId* resyncRetryTimer = nullptr;
  // The subscriber transports whose return keeps the tries going (bit
  // 1 << kind); the timer runs while any is set.
  uint8_t resyncTransports = 0;
  // The first transport is away: nothing is resynced or tried (the requests
  // would only queue) until its return.
  bool firstAway = false;
  uint32_t resyncPauseMs = 0;  // the pause before the next try
  // Settable for tests.
  uint32_t resyncFirstPauseMs = 1000;
  uint32_t resyncLongestPauseMs = 8000;

  // The process-wide request trace: made by a table's construction when the
  // configuration asks for it, deleted by the destruction of any table.
  static MoxLog* _moxTrace;
  static void MoxLogRequestTrace();
  static void DeleteRequestTrace();
  // True when the trace exists and the trace name is enabled on it.
  static bool Tracing(const char* name);
  // Hexadecimal dump of bytes, 16 per line; *out is malloc'ed (free it).
  static void MoxLogMsgToHex(const char* data, uint32_t size, char** out);
  // Traces a message sent under MESSAGE_SENT: its title, the subject it
  // went on (after `word`), its size and the dump of its bytes.
  static void TraceSent(const char* title, const char* word, const char* subject, MoxMsg* msg);
  // With a subject: its node; without: the table's state.
  void Print(const char* subject);
  // Receive paths and the transport alert handler.
  static void PtpPacketHandler(char* subject, void* data, unsigned long size, void* closure);
  // closure: the subject node.
  static void BCPacketHandler(char* subject, void* data, unsigned long size, void* closure);
  static void AdvisoryHandler(char* subject, void* data, unsigned long size, void* closure);
  // The service list, by request and by broadcast; closure: the handle.
  static void ServicesCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void ServiceTimerCB(void* handle, _MoxEventId* id);
  // Data quality; closure: the handle.
  static void DQACBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void DQAAlertCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void ZubHbCBHandler(char* subject, void* data, unsigned long size, void* closure);
  static void DQAListenTimerCB(void* handle, _MoxEventId* id);
  static void ZubHbTimerCB(void* handle, _MoxEventId* id);
  static void DQASink(MoxQuor3SubUpdate* update, void* handle);
  static void SendDQAHeartbeat(void* table, _MoxEventId* id);
  void ApplyQuor3DQAStatus(MoxQuor3SubUpdate* update, MoxMsg* patterns, uint32_t zubId,
                           MoxService* service);
  _status_code GetUpdateStatus(const char* subject);
  MoxMsg* dqaHeartbeat = nullptr;
  _MoxEventId* dqaHeartbeatTimer = nullptr;

  // The open publish batch: the publications of one service under one
  // header. The header's identity flag also decides "A" of contribution
  // requests; a flush keeps it.
  MoxQuor3PubHeader pubHeader;
  std::string pubService;  // empty: no batch open
  std::unique_ptr<MoxMsg> pubData;
  char pubPending = 0;
  // The open contribution batch and the closures of pending contributions
  // by the 4-byte handle their requests carry.
  std::string contribService;
  std::unique_ptr<MoxMsg> contribData;
  char contribPending = 0;
  std::unique_ptr<MoxMemList> contribClosures;
  // The 4-byte handle a request carries is the list's handle with the
  // slot's generation in its top bits; the generation moves on each time a
  // slot's closure is taken, so a repeated or stale reply finds nothing even
  // after the list has handed the slot out again.
  std::vector<uint16_t> contribGenerations;  // by the list's handle
  // The hint of a closure just inserted under handle; 0 when the handle does
  // not fit beside a generation.
  uint32_t ContribHint(uint32_t handle);
  // Whether one more closure can be kept under a handle its hint can name.
  bool ContribRoom() const;
  // Takes the closure a reply's hint names; null when the hint names no
  // pending contribution.
  void* TakeContribClosure(uint32_t hint);

  // Send the open batch, when one is pending, and empty it.
  void FlushPublish();
  void FlushContribution();
  // The reply inbox of contribution requests; closure: the private table.
  static void ContribCBHandler(char* subject, void* data, unsigned long size, void* closure);
};

// The up status that ends a down status.
uint8_t GetUpStatus(uint8_t status);

#endif  // QUOR3J_MOX_QUOR3_MOXSERVICETABLE_INT_H
