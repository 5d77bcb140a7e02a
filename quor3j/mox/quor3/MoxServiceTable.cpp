// The service table: construction and destruction, the one-time set-up of
// the first subscription, Subscribe, Unsubscribe and the activation of
// transports.
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/MoxSystem.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxTransport.h"
#include "msg/cache/MoxCache.h"

using moxquor3::Result;

namespace {

// Copies at most capacity - 1 characters and ends the text itself, because strncpy writes no
// terminator when the source fills the space. With the 129-byte appName, 128 characters survive.
// The capacity must be at least 1, since 0 would wrap around in the subtraction.
void CopyText(char* out, size_t capacity, const char* text) {
  std::strncpy(out, text, capacity - 1);
  out[capacity - 1] = 0;
}

// Null stays null instead of becoming an empty string, since the entitlement table treats the two
// as different keys. The copy comes from malloc and must be released with free.
char* Dup(const char* text) { return text ? strdup(text) : nullptr; }

// An item moved to a new block: its node follows the user data there.
void ItemMoved(char*, void*, void* newData, MoxCacheMsg*, void* closure) {
  if (newData == nullptr) return;
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(closure);
  // The node is found by the token in the first bytes of the new block, so the user data must
  // already have been copied there when this runs.
  if (MoxSubjectNode* n = t->NodeOf(static_cast<char*>(newData)))
    n->cacheSlot = static_cast<char*>(newData);
}

// Request kinds of Subscribe: request bits, active, raw.
struct KindRow {
  uint16_t bits;
  char active;
  char raw;
};
// Indexed directly by the request type, so Subscribe checks for 0 to 4 first. Bit 4 is the part
// Subscribe takes away when no image is wanted: type 0 then asks with 2 instead of 6, while type 1
// keeps its 1.
const KindRow kKinds[] = {{6, 1, 0}, {1, 1, 0}, {2, 0, 0}, {6, 1, 1}, {1, 1, 1}};

}  // namespace

// --- entitlement data

EntitleHashTable::EntitleHashTable(int buckets)
    : MoxHashTable(
          buckets < 1 ? 1 : buckets,
          [](int size, void* key) {
            EntitleData* k = static_cast<EntitleData*>(key);
            return HashOf(k->name, k->host, size);
          },
          [](void* item, void* key) -> char {
            EntitleData* a = static_cast<EntitleData*>(item);
            EntitleData* b = static_cast<EntitleData*>(key);
            // Two nulls match, but a null never matches a string, not even an empty one.
            auto same = [](const char* x, const char* y) {
              return (x == nullptr && y == nullptr) || (x && y && std::strcmp(x, y) == 0);
            };
            return same(a->name, b->name) && same(a->host, b->host) ? 1 : 0;
          },
          [](int bucket, void* item, FILE* stream) {
            EntitleData* d = static_cast<EntitleData*>(item);
            // A null must be replaced before printing, as passing one to %s is undefined.
            std::fprintf(stream, "Hash index %d, NAME: %s, HOST: %s\n", bucket,
                         d->name ? d->name : "???", d->host ? d->host : "???");
          },
          nullptr,
          [](void* item) {
            EntitleData* d = static_cast<EntitleData*>(item);
            // The strings come from strdup and the struct from new, hence the two ways of
            // releasing them.
            std::free(d->name);
            std::free(d->host);
            delete d;
          }) {}

EntitleHashTable::~EntitleHashTable() = default;

// XORs the characters of both texts into one number, each shifted by a moving amount, and reduces
// it to a bucket. For "ab" with a null host and 10 buckets: 97 ^ (98 << 5) = 3105, which gives
// bucket 5. The shift starts again at 0 for the host, so swapping name and host gives the same
// bucket; the compare callback tells such entries apart.
int EntitleHashTable::HashOf(const char* name, const char* host, int size) {
  uint32_t hash = 0;
  for (const char* text : {name, host}) {
    if (text == nullptr) continue;
    unsigned shift = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      hash ^= uint32_t(*p) << shift;
      shift += 5;
      // Keeps the shift at 23 or less, so a byte always fits in the 32 bits: the shifts run 0, 5,
      // 10, 15, 20, then 25 becomes 2, then 7.
      if (shift > 23) shift -= 23;
    }
  }
  return static_cast<int>(hash % static_cast<uint32_t>(size));
}

// Looks the pair up with a key on the stack that only borrows the caller's texts; a new entry gets
// its own copies. The user count is not touched for an entry that already exists, so counting is
// up to the caller.
EntitleData* EntitleHashTable::RetrieveItem(const char* name, const char* host) {
  EntitleData key{const_cast<char*>(name), const_cast<char*>(host), 0};
  if (void* found = RetrieveDelItem(&key, 0)) return static_cast<EntitleData*>(found);
  EntitleData* d = new EntitleData{Dup(name), Dup(host), 0};
  // The entry serves as its own key, which works because the callbacks read keys and items alike
  // as EntitleData.
  AddItem(d, d);
  return d;
}

// The second argument of RetrieveDelItem makes the lookup take the entry out as well. When no
// equal entry is in the table nothing is freed. After a successful call the pointer passed in is
// dead.
void EntitleHashTable::RemoveItem(EntitleData* data) {
  if (RetrieveDelItem(data, 1) == nullptr) return;
  this->free(data);  // the table's free callback
}

// --- the private table

_MoxServiceTable::_MoxServiceTable(MoxServiceTable* o, char cachingOn)
    : self(this),
      owner(o),
      cache(nullptr),
      batchFlushTimer(nullptr),
      reviewTimer(nullptr),
      cachedImageTimer(nullptr),
      reviewCount(1),
      maxBatchSize(moxquor3::kRequestBuffer),
      caching(cachingOn),
      singleCallback(0),
      log(nullptr),
      identityChanged(kIdPid | kIdUser | kIdHost | kIdApp),
      pid(static_cast<uint32_t>(getpid())),
      entitlements(nullptr),
      subReplyHandle(nullptr),
      contribReplyHandle(nullptr),
      dqaCallback(nullptr),
      dqaCallbackData(nullptr),
      dqaCallbackMode(3),
      dqaActiveSupport(0),
      subscribeCallout(nullptr),
      subscribeCalloutData(nullptr),
      updateCallout(nullptr),
      updateCalloutData(nullptr),
      publishCallout(nullptr),
      publishCalloutData(nullptr),
      contributeCallout(nullptr),
      contributeCalloutData(nullptr),
      entitlementHashSize(1),
      contribCallback(nullptr),
      serviceCallback(nullptr),
      serviceCallbackData(nullptr),
      dictionaryTypes(0),
      dictionaryCallback(nullptr),
      dictionaryCallbackData(nullptr),
      dqaHbInterval(10000),
      dqaMissedBeats(3),
      dqaMaxZubSources(1024),
      deltaProcessing(0),
      recTypeAsCached(0),
      jformExtraction(0),
      jformGroceries(1),
      pelkAsString(0),
      dictionaryTimeout(0),
      serviceTimeout(0),
      pelkWithFlist(0),
      serviceChannel(1),
      dictChannel(1),
      dqaChannel(1),
      dqaEarlyRequest(0),
      alive(std::make_shared<bool>(true)),
      nextToken(1) {
  // One channel bit per slot: both subscriber transports share 1, the publisher has 2 and the
  // contributor 4. ActivateOne is called with the same 2 and 4 to test the channel settings, so
  // the values must stay in step.
  const uint8_t kinds[kHandles] = {1, 1, 2, 4};
  for (int i = 0; i < kHandles; ++i) {
    handles[i].owner = this;
    handles[i].kind = kinds[i];
  }
  if (_moxGetUserName(userName, sizeof userName) == nullptr || userName[0] == 0)
    CopyText(userName, sizeof userName, "Unknown");
  // gethostname need not terminate a name it cuts short. It is told of one byte less than the
  // array holds, and the next line puts a terminator in that last byte.
  if (gethostname(hostName, sizeof hostName - 1) != 0) CopyText(hostName, sizeof hostName, "Unknown");
  hostName[sizeof hostName - 1] = 0;
  CopyText(appName, sizeof appName, "Unknown");
  MoxLogRequestTrace();
}

_MoxServiceTable::~_MoxServiceTable() {
  // Ending a listen may find the daemon gone, and the bus transport then
  // raises its disconnected advisory at once: from here on the table takes
  // no advisory.
  closing = true;
  // The timers go before anything is torn down, since their callbacks would otherwise run on a
  // table that is half gone.
  RemoveTimer(batchFlushTimer);
  RemoveTimer(reviewTimer);
  RemoveTimer(resyncRetryTimer);
  RemoveTimer(cachedImageTimer);
  RemoveTimer(dqaHeartbeatTimer);
  delete dqaHeartbeat;
  dqaHeartbeat = nullptr;
  // Open batches are sent while the transports are still in their handles; Release below forgets
  // them.
  FlushPublish();
  FlushContribution();
  // The services go first: their last flush still sends on the shared reply
  // inbox, which is stopped after them.
  for (int i = services.NumItems() - 1; i >= 0; --i)
    delete static_cast<MoxService*>(services.GetItem(i));
  services.RemoveAll();
  // Subscribers detached from every node (refused, or left behind by a
  // rename) are still the table's.
  const std::vector<const MoxQuor3SubHandle*> detached(liveSubscribers.begin(),
                                                       liveSubscribers.end());
  // Walks a copy of the set, so the loop does not depend on the set staying unchanged while the
  // subscribers are deleted. The set holds handle pointers as given to users, hence the casts back
  // to the node type.
  for (const MoxQuor3SubHandle* h : detached)
    delete static_cast<MoxSubscNode*>(const_cast<MoxQuor3SubHandle*>(h));
  liveSubscribers.clear();
  if (subReplyHandle && Sub1()) Sub1()->StopListenSubject(subReplyHandle);
  subReplyHandle = nullptr;
  if (contribReplyHandle && handles[kContrib].transport)
    handles[kContrib].transport->StopListenSubject(contribReplyHandle);
  contribReplyHandle = nullptr;
  // The cache was built with a pointer to the log, so it has to go before the log does.
  delete cache;
  cache = nullptr;
  delete log;
  log = nullptr;
  // Subscribers point to entries of this table, so it is deleted only after the services and the
  // detached subscribers are gone.
  delete entitlements;
  entitlements = nullptr;
  for (_MoxQuor3View* v : views) delete v;
  views.clear();
  DeleteRequestTrace();
  // The transports' own listens end while the table is still whole; their
  // alerts, which outlive the table, no longer reach its handles.
  for (_MoxTransportHdl& h : handles)
    if (h.transport) h.transport->ForgetAlerts(&h);
  // The handles are members whose destructors call Release again. That second call finds no
  // transport, so the real work happens here, while the owner can still remove timers.
  for (_MoxTransportHdl& h : handles) h.Release();
  *alive = false;
  self = nullptr;
}

// The session given to the public table wins over the process-wide moxSession. The result is null
// when neither exists, and callers have to allow for that.
MoxSession* _MoxServiceTable::Session() const {
  MoxSession* s = owner ? owner->session : nullptr;
  return s ? s : moxSession;
}

// False means that no timer runs. A refusal by the session also clears *id, but without a session
// *id is left as it was, so callers should pass an id that is already null.
bool _MoxServiceTable::AddTimer(_MoxEventId** id, int ms, void (*callback)(void*, _MoxEventId*),
                                void* closure) {
  MoxSession* s = Session();
  if (s == nullptr) return false;
  if (!s->AddTimer(id, ms, callback, closure)) {
    *id = nullptr;
    return false;
  }
  return true;
}

// Takes the id by reference and clears it, so a second call for the same timer does nothing.
// Without a session the id is merely forgotten.
void _MoxServiceTable::RemoveTimer(_MoxEventId*& id) {
  if (id == nullptr) return;
  if (MoxSession* s = Session()) s->RemoveTimer(id);
  id = nullptr;
}

// Each transport reports its alerts with the address of its handle as the closure, which is how
// AdvisoryHandler learns the slot. The handles are an array inside a table that cannot be copied,
// so the addresses hold for the table's whole life. A null second transport empties its slot.
void _MoxServiceTable::setSubTransports(MoxTransport* first, MoxTransport* second) {
  handles[kSub1].transport = first;
  handles[kSub2].transport = second;
  if (first) first->RegisterAlerts(AdvisoryHandler, &handles[kSub1]);
  if (second) second->RegisterAlerts(AdvisoryHandler, &handles[kSub2]);
}

void _MoxServiceTable::setPubTransport(MoxTransport* t) {
  handles[kPub].transport = t;
  if (t) t->RegisterAlerts(AdvisoryHandler, &handles[kPub]);
}

void _MoxServiceTable::setContribTransport(MoxTransport* t) {
  handles[kContrib].transport = t;
  if (t) t->RegisterAlerts(AdvisoryHandler, &handles[kContrib]);
}

// The service name is the subject up to its first dot, cut at 255 characters: "EQ.IBM" belongs to
// "EQ". An unknown name creates the service on the spot, so null comes back only for a null
// subject. The list owns the service until the table is destroyed.
MoxService* _MoxServiceTable::FindService(const char* subject) {
  if (subject == nullptr) return nullptr;
  size_t length = 0;
  while (subject[length] && subject[length] != '.' && length < 255) ++length;
  for (int i = services.NumItems() - 1; i >= 0; --i) {
    MoxService* s = static_cast<MoxService*>(services.GetItem(i));
    // Comparing the lengths first keeps a service "EQX" from matching the subject "EQ.IBM", whose
    // first two characters are the same.
    if (std::strlen(s->name) == length && std::strncmp(s->name, subject, length) == 0) return s;
  }
  MoxService* s = new MoxService(this, subject, length);
  services.AppendItem(s);
  return s;
}

uint32_t _MoxServiceTable::Register(MoxSubjectNode* node) {
  // Tokens are never 0 and never reused while their node lives.
  do {
    // The counter starts at 1. After 4294967295 it wraps to 0, which the loop skips, as it skips a
    // number still held by a long-lived node.
    node->token = nextToken++;
  } while (node->token == 0 || liveNodes.count(node->token));
  liveNodes[node->token] = node;
  return node->token;
}

// Once this has run, NodeOf no longer finds the node, even if the token is still in an item's user
// data. The token is cleared, so a repeated call does nothing.
void _MoxServiceTable::Unregister(MoxSubjectNode* node) {
  if (node->token) liveNodes.erase(node->token);
  node->token = 0;
}

// The cache item holds a token rather than a node pointer, so a stale one leads to null and not to
// freed memory. The bytes are copied out because user data need not be aligned for a 32-bit read;
// at least four of them must be there.
MoxSubjectNode* _MoxServiceTable::NodeOf(const char* userData) const {
  if (userData == nullptr) return nullptr;
  uint32_t token;
  std::memcpy(&token, userData, sizeof token);
  auto it = liveNodes.find(token);
  return it == liveNodes.end() ? nullptr : it->second;
}

// Runs on every Subscribe, but a non-null cache marks the main block as done. The review timer
// stands outside that block, so it is tried again on each call until it runs. A missing session is
// reported on the output but does not make the call fail.
MoxQuor3_error _MoxServiceTable::InitForSubscribe() {
  if (self != this) return MoxQuor3_error(moxquor3::kBadArg);
  int result = 0;
  if (cache == nullptr) {
    log = new MoxLog();
    log->SetId("MoxQuor3");
    log->SetUseLeader(1);
    log->SetTimeStamp(1);
    log->SetCheckTraces(0);
    // The cache traces what the request trace enables.
    if (_moxTrace != nullptr) {
      char* enabled = _moxTrace->GetEnabledTraces(nullptr);
      if (enabled != nullptr && enabled[0] != 0) {
        log->SetCheckTraces(1);
        log->TraceEnable(enabled);
      }
      // The list of trace names is the caller's to free; a null one is harmless here.
      std::free(enabled);
    }
    cache = new MoxCache(4, log, nullptr, nullptr);
    cache->SetUnlinkCallback(ItemMoved, this);

    MoxCfile* records = nullptr;
    MoxMsg_dict* dict = nullptr;
    uint16_t count = 0;
    // The record definitions are optional: without caching, without a dictionary or without a
    // readable file, the cache is activated with null records.
    if (caching && MoxMsg::GetDataDictionary(dict, count) == 0) {
      records = new MoxCfile();
      if (!records->ReadCfile("zok_records.cf")) {
        delete records;
        records = nullptr;
      }
    }
    // The table's settings reach the cache here, before it is activated, and only when it is
    // created. Changing the fields afterwards has no effect through this method.
    cache->SetKeepDeltaFids(1);
    cache->SetDeltaProcessing(deltaProcessing);
    cache->SetRecTypeAsCached(recTypeAsCached);
    cache->AllowJFormExtraction(jformExtraction);
    cache->SetPelkAsString(pelkAsString);
    cache->SetPelkWithFlist(pelkWithFlist);
    MoxMsg::JFormPackGrocery(jformGroceries);
    const MoxErr activated = cache->Activate(0, records);
    // The records are needed only during activation and are freed whether it worked or not.
    delete records;
    if (activated.code != 0) {
      // Taken down again, so that the next Subscribe retries the whole
      // set-up and no subscription goes on without it.
      MoxOutput.Err("%s\n", activated.Print(nullptr, 0));
      delete cache;
      // The null cache is what lets the next call enter this block again.
      cache = nullptr;
      delete log;
      log = nullptr;
      return MoxQuor3_error(moxquor3::kCacheFailed);
    }
    _MoxTransportHdl& first = handles[kSub1];
    _MoxTransportHdl& second = handles[kSub2];
    if (!first.dqaListening && (dqaChannel & 1)) {
      result = first.StartListenDQAs();
      if (result == 0 && !second.dqaListening && second.transport) {
        // Both subscriber transports feed one set of heartbeat records, so the second has to share
        // the first's before its own listens start.
        second.dqaInfo = first.dqaInfo;
        result = second.StartListenDQAs();
      }
    }
    // The bucket count is read once, at this point; with the default of 1, all entries share
    // bucket 0.
    if (entitlements == nullptr) entitlements = new EntitleHashTable(entitlementHashSize);
  }
  if (reviewTimer == nullptr) {
    if (Session() == nullptr) {
      MoxOutput.Err("QUOR3: The MoxServiceTable requires a MoxSession instance\n");
      MoxOutput.Err("       to publish or subscribe.\n");
    } else {
      AddTimer(&reviewTimer, kReviewPeriodMs, ReviewSubjects, this);
    }
  }
  return MoxQuor3_error(result);
}

MoxQuor3_error (*_MoxTransportHdl::startListenDQAs)(_MoxTransportHdl*) =
    [](_MoxTransportHdl* h) { return h->ListenDQAs(); };

// Listens are stopped through the transport, so the pointer is cleared last. Everything released
// is also nulled or taken off its list, which lets the method run again on an empty handle.
void _MoxTransportHdl::Release() {
  if (transport) {
    for (void** listen : {&servicesUpdateListen, &servicesRequest, &dqaHbListen,
                          &dqaAlertListen, &zubHbListen}) {
      if (*listen) transport->StopListenSubject(*listen);
      *listen = nullptr;
    }
  }
  if (servicesRetryTimer && owner) owner->RemoveTimer(servicesRetryTimer);
  ReleaseDqa();
  // Goes from the end, so that taking an entry out does not shift those still to be visited.
  for (int i = fetches.NumItems() - 1; i >= 0; --i)
    delete static_cast<FetchDictionary*>(fetches.DeleteItem(i));
  dqaListening = 0;
  transport = nullptr;
}

void _MoxServiceTable::Deactivate(int slot) {
  _MoxTransportHdl& h = handles[slot];
  if (h.transport == nullptr) return;
  // Has to come before Release, which forgets the transport. The reply inboxes below belong to the
  // table and not to the handle, so Release would leave them running.
  h.transport->RemoveIo(Session());
  if (slot == kSub1 && subReplyHandle) {
    h.transport->StopListenSubject(subReplyHandle);
    subReplyHandle = nullptr;
  }
  if (slot == kContrib && contribReplyHandle) {
    h.transport->StopListenSubject(contribReplyHandle);
    contribReplyHandle = nullptr;
  }
  h.Release();
}

// --- the public table

MoxServiceTable::MoxServiceTable(char caching) : MoxServiceTable(caching, nullptr) {}

MoxServiceTable::MoxServiceTable(char caching, MoxSession* s)
    : lastError(Result(0)),
      traceListens(0),
      impl(nullptr),
      failSafe(0),
      validator(nullptr),
      session(s) {
  // Created in the body, once the other members are set, because the private table keeps a pointer
  // to this object and reads its session through it.
  impl = new _MoxServiceTable(this, caching);
}

MoxServiceTable::~MoxServiceTable() { CleanUp(); }

// A null impl afterwards is how the other methods see that the table is closed: Subscribe answers
// kBadMemory and the transport getters return null. A second call, such as the destructor's after
// an explicit one, does nothing.
void MoxServiceTable::CleanUp() {
  if (impl != nullptr) {
    // Fetched first, as the session is looked up through the private table that is about to be
    // deleted.
    MoxSession* s = impl->Session();
    _MoxTransportHdl* h = impl->handles;
    if (MoxTransport* first = h[_MoxServiceTable::kSub1].transport) {
      first->RemoveIo(s);
      if (MoxTransport* second = h[_MoxServiceTable::kSub2].transport) second->RemoveIo(s);
    } else if (MoxTransport* pub = h[_MoxServiceTable::kPub].transport) {
      pub->RemoveIo(s);
    } else if (MoxTransport* contrib = h[_MoxServiceTable::kContrib].transport) {
      contrib->RemoveIo(s);
    }
    delete impl;
    impl = nullptr;
  }
  delete validator;
  validator = nullptr;
}

MoxErr MoxServiceTable::EnableFailSafe(MoxQuor3_validate_level level) {
  failSafe = 1;
  // Repeated calls keep the one validator and only change its level.
  if (validator == nullptr) validator = new Quor3Validator(0, nullptr);
  return Done(validator->SetLevel(level) != 0 ? moxquor3::kBadArg : moxquor3::kOk);
}

MoxTransport* MoxServiceTable::GetSubTransport1() {
  return impl ? impl->handles[_MoxServiceTable::kSub1].transport : nullptr;
}
MoxTransport* MoxServiceTable::GetSubTransport2() {
  return impl ? impl->handles[_MoxServiceTable::kSub2].transport : nullptr;
}
MoxTransport* MoxServiceTable::GetPubTransport() {
  return impl ? impl->handles[_MoxServiceTable::kPub].transport : nullptr;
}
MoxTransport* MoxServiceTable::GetContribTransport() {
  return impl ? impl->handles[_MoxServiceTable::kContrib].transport : nullptr;
}

// Reads the properties, makes sure the cache is set up, asks the callout, then finds or creates
// the subject's node and adds a subscriber to it. The properties are pairs of an id and a value,
// closed by a 0 id; leaving out that 0 makes the loop read past the arguments.
MoxErr MoxServiceTable::Subscribe(MoxQuor3SubHandle** handle, const char* subject,
                                  MoxQuor3SubCallback callback, void* closure, int property, ...) {
  if (impl == nullptr) return Done(moxquor3::kBadMemory);
  _MoxServiceTable* t = impl;
  int kind = 0;
  char imageWanted = 1, imageGiven = 0, useCached = 0, ignoreUpdates = 0, followRename = 1,
       everyImage = 0;
  const char* host = t->hostName;
  const char* user = t->userName;
  int timeout = 0;

  va_list args;
  va_start(args, property);
  for (int p = property; p != 0; p = va_arg(args, int)) {
    switch (p) {
      case MOX_PROPERTY_REQUEST_TYPE:
        kind = va_arg(args, int);
        if (kind < 0 || kind > 4) {
          va_end(args);
          MoxOutput.Err("QUOR3: Unsupported request type %d passed to Subscribe\n", kind);
          return Done(moxquor3::kBadArg);
        }
        break;
      case MOX_PROPERTY_WANT_IMAGE:
        imageWanted = static_cast<char>(va_arg(args, int));
        // Remembers that the caller chose, so that the wildcard default further down does not
        // override an explicit wish.
        imageGiven = 1;
        break;
      case MOX_PROPERTY_USE_CACHED_IMAGE: useCached = static_cast<char>(va_arg(args, int)); break;
      case MOX_PROPERTY_HOSTNAME:
        // A null value keeps the table's own host name; the user name below works the same way.
        if (const char* v = va_arg(args, const char*)) host = v;
        break;
      case MOX_PROPERTY_USERNAME:
        if (const char* v = va_arg(args, const char*)) user = v;
        break;
      case MOX_PROPERTY_FIRST_DATA_TIMEOUT: timeout = va_arg(args, int); break;
      case MOX_PROPERTY_IGNORE_UPDATES: ignoreUpdates = static_cast<char>(va_arg(args, int)); break;
      case MOX_PROPERTY_FOLLOW_RENAME: followRename = static_cast<char>(va_arg(args, int)); break;
      // The value is unused but must still be read, or the next id would be taken from the wrong
      // argument.
      case MOX_PROPERTY_SUBSCRIBER_MARK: (void)va_arg(args, int); break;
      case MOX_PROPERTY_EVERY_IMAGE: everyImage = static_cast<char>(va_arg(args, int)); break;
      // An unknown id has to end the call: the type of its value is not known, so the rest of the
      // list cannot be read.
      default:
        va_end(args);
        MoxOutput.Err("QUOR3: Unsupported property %d passed to Subscribe\n", p);
        return Done(moxquor3::kBadArg);
    }
  }
  va_end(args);

  const int init = t->InitForSubscribe();
  if (init != 0) return Done(init);
  uint16_t bits = kKinds[kind].bits;
  // From here on a failing call leaves the caller with a null handle. The failures above return
  // without touching *handle.
  if (handle == nullptr) return Done(moxquor3::kBadArg);
  *handle = nullptr;
  MoxService* service = t->FindService(subject);
  if (service == nullptr) return Done(moxquor3::kBadArg);

  if (t->subscribeCallout) {
    // Lives on the stack, so the callout may use this handle only until it returns.
    SBECalloutNode probe(subject, user, host, closure);
    // A shared copy taken before the call, since the flag must be readable even if the table is
    // gone afterwards.
    MoxQuor3Alive alive = t->alive;
    const char allowed = t->subscribeCallout(&probe, nullptr, t->subscribeCalloutData);
    // The callout may have destroyed the table.
    if (!*alive) return Result(moxquor3::kBadMemory);
    // Only exactly 1 lets the subscription through; any other answer refuses it.
    if (allowed != 1) {
      service->BatchSend(10, nullptr, subject, user, host);
      return Done(moxquor3::kRefused);
    }
  }

  MoxCacheMsg item;
  MoxSubjectNode* node = nullptr;
  const MoxErr found = t->cache->Find(subject, &item);
  // Both results mean that the subject is already in the cache, with or without data, so its node
  // exists and is found through the token in the item.
  if (found.code == moxcache::kOk || found.code == moxcache::kNoData) {
    node = t->NodeOf(item.UserData());
    if (node == nullptr || node->self != node) return Done(moxquor3::kBadMemory);
  } else {
    const MoxErr inserted = t->cache->Insert(subject, nullptr, &item);
    if (inserted.code != moxcache::kOk && inserted.code != moxcache::kOverwritten &&
        inserted.code != moxcache::kNoData) {
      MoxOutput.Err("QUOR3: %s\n", inserted.Print(nullptr, 0));
      return Done(moxquor3::kCacheFailed);
    }
    // The rename setting is passed only here: a later subscription to the same subject joins the
    // existing node and does not change it.
    node = new MoxSubjectNode(service, followRename);
    node->subject = subject;
    const uint32_t token = t->Register(node);
    // The token has to be in the item before anything looks the node up by its user data, as
    // ItemMoved does when the cache moves the item.
    std::memcpy(item.UserData(), &token, sizeof token);
    node->SetCacheObject(item.UserData());
    // Puts the node at the new end of the service's chain. If A was the newest and B is added,
    // then B.older is A, A.newer is B, and newestNode is B.
    node->older = service->newestNode;
    if (service->newestNode) service->newestNode->newer = node;
    service->newestNode = node;
  }

  // A wildcard gets no image unless the caller asked for one with the property.
  if (node->Has(MoxSubjectNode::kIsWildcard) && !imageGiven) imageWanted = 0;
  if (!imageWanted) bits &= static_cast<uint16_t>(~4u);
  // The identity is that of this subscription, so subscribers with the same user and host share
  // one entry.
  EntitleData* data = t->entitlements->RetrieveItem(user, host);
  *handle = node->AddSubscriber(callback, closure, bits, useCached, imageWanted, ignoreUpdates,
                                kKinds[kind].active, kKinds[kind].raw, everyImage, timeout, data);
  return Done(moxquor3::kOk);
}

// The handle is looked up by address in liveSubscribers before any of its fields are read. On
// success the caller's pointer is cleared, but copies of it elsewhere are stale from then on.
MoxErr MoxServiceTable::Unsubscribe(MoxQuor3SubHandle** handle) {
  if (impl == nullptr || handle == nullptr || *handle == nullptr) return Done(moxquor3::kBadArg);
  _MoxServiceTable* t = impl;
  // Only handles the table knows are followed: a stale one is never read.
  if (t->liveSubscribers.count(*handle) == 0) return Done(moxquor3::kBadArg);
  MoxSubscNode* s = static_cast<MoxSubscNode*>(*handle);
  if (s->self != s) return Done(moxquor3::kBadArg);
  // The queue keeps plain pointers, so each entry for this subscriber has to leave before the
  // subscriber can go.
  for (int i = t->cachedImageQueue.NumItems() - 1; i >= 0; --i)
    if (t->cachedImageQueue.GetItem(i) == s) t->cachedImageQueue.DeleteItem(i);
  // During a delivery the node may be going through its subscribers, even with this call coming
  // from one of their callbacks. The subscriber is then only cancelled and marked dead, because
  // deleting it would pull it out from under that walk.
  if (s->node && s->node->Has(MoxSubjectNode::kInUpdate)) {
    s->node->CancelSubscriber(s, MoxSubscNode::kCancelled, nullptr);
    s->flags |= MoxSubscNode::kIsDead;
  } else {
    delete s;
  }
  *handle = nullptr;
  return Done(moxquor3::kOk);
}

// The transports are stored in their handles before the requests below, which work through those
// handles. An error from a later step is returned with the transports still in place; Deactivate
// is what empties a slot.
MoxQuor3_error MoxServiceTable::ActivateSubscriber(MoxTransport* first, MoxTransport* second) {
  if (impl == nullptr || first == nullptr) return MoxQuor3_error(moxquor3::kBadArg);
  _MoxServiceTable* t = impl;
  MoxSession* s = t->Session();
  first->AddIo(s);
  if (second) second->AddIo(s);
  t->setSubTransports(first, second);
  // Own heartbeats that were stopped (or never started) go out again.
  if (t->dqaHeartbeat && t->dqaHeartbeatTimer == nullptr)
    t->AddTimer(&t->dqaHeartbeatTimer, 0, _MoxServiceTable::SendDQAHeartbeat, t);
  _MoxTransportHdl& h1 = t->handles[_MoxServiceTable::kSub1];
  _MoxTransportHdl& h2 = t->handles[_MoxServiceTable::kSub2];
  // The service list is requested only if a callback is set to receive it and the subscriber bit
  // is on.
  if ((t->serviceChannel & 1) && t->serviceCallback) {
    if (MoxQuor3_error e = h1.RegisterServicesCallback()) return e;
  }
  if (t->dictChannel & 1) h1.RequestDictionaries();
  // Without the early request, the data-quality listens wait for the first Subscribe, which starts
  // them in InitForSubscribe.
  if (t->dqaEarlyRequest && !h1.dqaListening && (t->dqaChannel & 1)) {
    if (MoxQuor3_error e = h1.StartListenDQAs()) return e;
    if (h2.transport && !h2.dqaListening) {
      h2.dqaInfo = h1.dqaInfo;
      return h2.StartListenDQAs();
    }
  }
  return MoxQuor3_error(0);
}

namespace {
// Shared by the publisher and contribution activations, which differ in slot and channel bit. The
// channel settings default to 1, so with bit 2 or 4 the tests give 0 and only the transport is
// registered until a setting includes that bit. A null table, as after CleanUp, yields kBadArg.
MoxQuor3_error ActivateOne(_MoxServiceTable* t, int slot, MoxTransport* transport, uint8_t bit) {
  if (t == nullptr || transport == nullptr) return MoxQuor3_error(moxquor3::kBadArg);
  transport->AddIo(t->Session());
  if (slot == _MoxServiceTable::kPub)
    t->setPubTransport(transport);
  else
    t->setContribTransport(transport);
  _MoxTransportHdl& h = t->handles[slot];
  if ((t->serviceChannel & bit) && t->serviceCallback) {
    if (MoxQuor3_error e = h.RegisterServicesCallback()) return e;
  }
  if (t->dictChannel & bit) h.RequestDictionaries();
  if (t->dqaEarlyRequest && !h.dqaListening && (t->dqaChannel & bit)) return h.StartListenDQAs();
  return MoxQuor3_error(0);
}
}  // namespace

MoxQuor3_error MoxServiceTable::ActivatePublisher(MoxTransport* transport) {
  return ActivateOne(impl, _MoxServiceTable::kPub, transport, 2);
}

MoxQuor3_error MoxServiceTable::ActivateContribution(MoxTransport* transport) {
  return ActivateOne(impl, _MoxServiceTable::kContrib, transport, 4);
}
