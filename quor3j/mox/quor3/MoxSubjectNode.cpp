// Subject nodes and subscribers: adding and cancelling subscribers, the
// broadcast listens of a subject and the life cycle of both.
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSubject.h"
#include "mox/transport/MoxTransport.h"
#include "msg/cache/MoxCache.h"

// Keeps a subject's subscribers in a linked list on its node and turns their request bits into bus
// listens and requests handed to the service's BatchSend. AddSubscriber builds one subscriber and
// passes it to AddSubscNodeList, which appends it, starts the listen if needed and sends the
// request. Cancelling tells the service first, then works out from the list which node flags and
// listens can go. Either side may be deleted first: a subscriber unlinks itself and may delete its
// emptied node, while a node clears each subscriber's back pointer before deleting it. Both use
// the service table for transports and timers.
std::string moxquor3::ListenSubject(const char* subject) {
  // Sized from the subject: every character may gain an asterisk.
  std::string out;
  out.reserve(2 * std::strlen(subject) + 1);
  char previous = 0;
  for (const char* p = subject; *p; ++p) {
    // An empty element between two dots, or after a final dot, becomes an asterisk: "A..B." turns
    // into "A.*.B.*".
    if (*p == '.' && previous == '.') out.push_back('*');
    out.push_back(*p);
    previous = *p;
  }
  if (previous == '.') out.push_back('*');
  return out;
}

// --- subscribers

MoxSubscNode::MoxSubscNode(_MoxServiceTable* t, MoxQuor3SubCallback cb, void* cl,
                           MoxSubjectNode* n, EntitleData* data, uint16_t requestBits,
                           uint32_t f)
    : self(this),
      callback(cb),
      closure(cl),
      next(nullptr),
      node(n),
      entitleData(data),
      flags(f | kEntitlementChecked),
      timeoutTimer(nullptr),
      table(t) {
  SetRequestType(requestBits);
  // Counts this subscriber as a user of the entitlement data; the destructor gives the count back
  // and removes the item from the table's entitlements when no user remains.
  if (entitleData) ++entitleData->users;
  table->liveSubscribers.insert(static_cast<MoxQuor3SubHandle*>(this));
}

MoxSubscNode::~MoxSubscNode() {
  if (self != this) return;
  table->RemoveTimer(timeoutTimer);
  // A subscriber waiting for its cached image leaves the queue.
  MoxPtrList& queue = table->cachedImageQueue;
  // Runs from the end so that deleting an entry does not shift one that is still to be checked.
  for (int i = queue.NumItems() - 1; i >= 0; --i)
    if (queue.GetItem(i) == this) queue.DeleteItem(i);
  if (entitleData && --entitleData->users <= 0 && table->entitlements)
    table->entitlements->RemoveItem(entitleData);
  entitleData = nullptr;
  if (MoxSubjectNode* n = node) {
    n->RemoveSubscriber(this, kCancelled, nullptr);
    // The last subscriber takes its node with it, unless the service is marked as walking; in that
    // case the node stays, even with an empty list.
    if (n->subscribers == nullptr && !(n->service->pending & moxquor3::kWalking)) delete n;
  }
  table->liveSubscribers.erase(static_cast<MoxQuor3SubHandle*>(this));
  self = nullptr;
  node = nullptr;
  next = nullptr;
}

// --- subject nodes

MoxSubjectNode::MoxSubjectNode(MoxService* s, char followRename)
    : self(this),
      service(s),
      newer(nullptr),
      older(nullptr),
      cacheSlot(nullptr),
      cacheRef(nullptr),
      subscribers(nullptr),
      listenIds(nullptr),
      timeoutCount(0),
      timeoutsLeft(0),
      groupId(0),
      msgType(MOX_MSG_TRANSIENT),
      recStatus(STATUS_NO_REPLY),
      zubId(0),
      flags(followRename ? uint32_t(kFollowRename) : 0u),
      token(0) {}

MoxSubjectNode::~MoxSubjectNode() {
  if (self != this) return;
  _MoxServiceTable* t = GetServiceTable();
  // Needs listenIds and the table's transports, so it runs while the node is still intact.
  StopListen();
  // A renamed node may have lost its slot but is still in the list.
  if (this != service->serviceNode) service->RemoveSubject(this);
  if (cacheSlot && this != service->serviceNode) {
    MoxCacheMsg item;
    if (t->cache) {
      // The cached item is looked up by subject and deleted even when it holds no data. The
      // service's own node is left out of this and of the list removal above.
      const MoxErr found = t->cache->Find(subject.c_str(), &item);
      if (found.code == moxcache::kOk || found.code == moxcache::kNoData) item.Delete();
    }
  }
  while (MoxSubscNode* s = subscribers) {
    subscribers = s->next;
    t->RemoveTimer(s->timeoutTimer);
    // With node cleared, the subscriber's destructor does not call back into this half-destroyed
    // node or try to delete it again.
    s->node = nullptr;
    delete s;
  }
  t->Unregister(this);
  self = nullptr;
}

_MoxServiceTable* MoxSubjectNode::GetServiceTable() const { return service->table; }

void MoxSubjectNode::SetCacheObject(char* slot) {
  // The wildcard flag is worked out only when the slot goes from null to set; replacing or
  // clearing the slot later leaves the flag as it was.
  if (cacheSlot == nullptr && slot) Set(kIsWildcard, MoxSubject::IsWildcardSubject(subject.c_str()));
  cacheSlot = slot;
}

// Overwrites listenIds, so it must be called only while that is null; both callers here check
// first.
void MoxSubjectNode::Listen(const char* text) {
  _MoxServiceTable* t = GetServiceTable();
  if (t->Sub1() == nullptr) {
    MoxOutput.Err("QUOR3: Subscription has not been activated.\n");
    return;
  }
  const std::string bus = moxquor3::ListenSubject(text);
  void** ids = new void*[2]{nullptr, nullptr};
  // The second transport is tried only if the first listen returned 0. An entry left null marks a
  // transport without a listen, which StopListen skips.
  if (t->Sub1()->StartListenSubject(&ids[0], bus.c_str(), _MoxServiceTable::BCPacketHandler,
                                    this) == 0 &&
      t->Sub2())
    t->Sub2()->StartListenSubject(&ids[1], bus.c_str(), _MoxServiceTable::BCPacketHandler, this);
  listenIds = ids;
}

void MoxSubjectNode::StopListen() {
  if (listenIds == nullptr) return;
  _MoxServiceTable* t = GetServiceTable();
  MoxTransport* transports[2] = {t->Sub1(), t->Sub2()};
  for (int i = 0; i < 2; ++i)
    if (listenIds[i] && transports[i]) transports[i]->StopListenSubject(listenIds[i]);
  delete[] listenIds;
  listenIds = nullptr;
}

void MoxSubjectNode::GroupSubscribe(const char* serviceName) {
  _MoxServiceTable* t = GetServiceTable();
  if (t && listenIds == nullptr) {
    if (t->Sub1() == nullptr) {
      MoxOutput.Err("QUOR3: Subscription has not been activated.\n");
    } else {
      // For service "SVC" this gives "_QUOR.GROUP.SVC.", which Listen extends to
      // "_QUOR.GROUP.SVC.*".
      const std::string group = std::string("_QUOR.GROUP.") + serviceName + ".";
      Listen(group.c_str());
    }
  }
  Set(kGroup, true);
}

MoxSubscNode* MoxSubjectNode::AddSubscriber(MoxQuor3SubCallback callback, void* closure,
                                            uint16_t requestBits, char useCached,
                                            char imageWanted, char ignoreUpdates, char active,
                                            char raw, char everyImage, int timeout,
                                            EntitleData* data) {
  _MoxServiceTable* t = GetServiceTable();
  uint32_t f = 0;
  // Must come before imageWanted is forced on below: on a plain subject, a caller passing 0 with
  // caching on gets both kInitReceived and kWantsImage.
  if (!imageWanted && t->caching) f |= MoxSubscNode::kInitReceived;
  if (!Has(kIsWildcard)) imageWanted = 1;
  // The flag stays on the node, so subscribers added later are also treated as raw and start no
  // listen of their own.
  if (raw) Set(kRaw, true);
  if (active) f |= MoxSubscNode::kActive;
  if (imageWanted) f |= MoxSubscNode::kWantsImage;
  if (ignoreUpdates) f |= MoxSubscNode::kIgnoreUpdates;
  if (raw) f |= MoxSubscNode::kRaw;
  if (everyImage) f |= MoxSubscNode::kEveryImage;
  MoxSubscNode* s = new MoxSubscNode(t, callback, closure, this, data, requestBits, f);
  if (timeout > 0)
    t->AddTimer(&s->timeoutTimer, timeout * 1000, MoxSubscNode::TimeoutCBack, s);
  AddSubscNodeList(s, useCached, Has(kRaw));
  return s;
}

void MoxSubjectNode::AddSubscNodeList(MoxSubscNode* list, char useCached, char raw) {
  _MoxServiceTable* t = GetServiceTable();
  MoxSubscNode** tail = &subscribers;
  while (*tail) tail = &(*tail)->next;
  *tail = list;
  // Visits only the nodes just appended, as list is now the tail of the chain.
  for (MoxSubscNode* s = list; s; s = s->next) {
    s->node = this;
    // Added during an update, the subscriber stays inactive until CleanSubscList clears the flag.
    if (Has(kInUpdate)) s->flags |= MoxSubscNode::kInactive;
    const uint16_t request = s->RequestType();
    const bool fromCache = useCached && t->caching;
    uint16_t bits = 0;
    if (request & (1 | 4)) {
      if (fromCache && Has(kIsCached)) {
        t->NeedsCachedData(s);
      } else {
        // Bits for the request go out together. With request 3 and useCached 0, bit 1 is added
        // here and bit 2 below, so BatchSend gets 3.
        for (uint16_t bit : {uint16_t(4), uint16_t(1)}) {
          if (!(request & bit)) continue;
          AddRequested(bit);
          Set(bit == 4 ? kQuery : kSnapshot, true);
          Set(kInitReceived, false);
          bits |= bit;
        }
      }
    } else if (!Has(kIsCached) && t->caching) {
      // A pure subscription to a subject not yet cached also asks for 4, so request 2 on a caching
      // table is sent as 6.
      bits |= 4;
    }
    if (!(fromCache && Has(kSubscribed))) {
      if (!raw && listenIds == nullptr) Listen(subject.c_str());
      AddRequested(2);
      Set(kSubscribed, true);
      if (request & 2) bits |= 2;
    }
    if (t->caching && !Has(kIsWildcard) && (request & (1 | 2 | 4))) Set(kCacheEnabled, true);
    if (s->Has(MoxSubscNode::kActive)) service->BatchSend(bits, this);
  }
}

void MoxSubjectNode::CancelSubscriber(MoxSubscNode* s, uint16_t kind, const char* text) {
  // Makes a repeated cancel harmless, including the one from RemoveSubscriber after an explicit
  // cancel.
  if (s->RequestType() == MoxSubscNode::kCancelled) return;
  const uint16_t request = s->RequestType();
  if (kind == 10 || kind == 12) {
    if (!(request & 1))
      service->BatchSend(kind, nullptr, text ? text : subject.c_str(), s->UserName(),
                         s->HostName());
  } else if (s->Has(MoxSubscNode::kActive) && !(request & 1)) {
    service->BatchSend(8, this);
  }
  // Set before the bits are gathered, so the subscriber's old request no longer counts. If another
  // one still has bit 2, the listen stays.
  s->SetRequestType(MoxSubscNode::kCancelled);
  uint16_t all = 0;
  for (MoxSubscNode* x = subscribers; x; x = x->next) all |= x->RequestType();
  if ((Has(kQuery) || Has(kSnapshot)) && !(all & (1 | 4))) {
    Set(kQuery, false);
    Set(kSnapshot, false);
    ClearRequested(1 | 4);
  }
  if (listenIds && Has(kSubscribed) && !(all & (1 | 2))) {
    Set(kSubscribed, false);
    ClearRequested(2);
    StopListen();
  }
}

void MoxSubjectNode::RemoveSubscriber(MoxSubscNode* s, uint16_t kind, const char* text) {
  CancelSubscriber(s, kind, text);
  for (MoxSubscNode** link = &subscribers; *link; link = &(*link)->next) {
    if (*link == s) {
      *link = s->next;
      break;
    }
  }
  s->next = nullptr;
}

bool MoxSubjectNode::IsActiveSubscriber() const {
  for (MoxSubscNode* s = subscribers; s; s = s->next)
    if (s->Has(MoxSubscNode::kActive)) return true;
  return false;
}

void MoxSubjectNode::CleanSubscList() {
  MoxSubscNode* s = subscribers;
  while (s) {
    // Read before the delete, which unlinks s. Deleting the last subscriber may also delete this
    // node; next is then null, so the loop ends without touching a member again.
    MoxSubscNode* next = s->next;
    if (s->Has(MoxSubscNode::kIsDead))
      delete s;
    else
      s->flags &= ~MoxSubscNode::kInactive;
    s = next;
  }
}
