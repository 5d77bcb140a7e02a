// Update delivery: a subject's update handed to its subscribers in one pass,
// the filter that decides for each subscriber, the header a subscriber may
// apply to its node, and the cached image a handle can read or set.
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "msg/cache/MoxCache.h"

using moxquor3::Result;

namespace {

// The alive flag is tested first because the table may not be read once it is gone. Token and
// pointer must both match, so a token now mapped to another node does not pass, and token 0 never
// counts as live.
bool NodeLive(const MoxQuor3Alive& alive, _MoxServiceTable* t, MoxSubjectNode* n,
              uint32_t token) {
  if (!*alive) return false;
  auto it = t->liveNodes.find(token);
  return token != 0 && it != t->liveNodes.end() && it->second == n;
}

bool DropOrTransient(const _MoxQuor3SubUpdate* u) {
  return u->msgType == MOX_MSG_DROP || u->msgType == MOX_MSG_TRANSIENT;
}

const char kUnexpectedDrop[] = "Unexpected DROP received...automatically resubscribing.";
const char kWildcardDrop[] = "DROP/NOSUBSCRIBERS received.";
const char kDqaFailure[] =
    "DQA detected a failure in the update data stream - initial image may contain stale values.";

}  // namespace

void MoxSubjectNode::DataUpdate(const char* text, uint8_t indicator, _ticker_msg_t type,
                                _status_code status, uint32_t cacheFlags, void* data,
                                uint32_t size, const char* statusText, uint32_t dataType,
                                void* entitlementData, uint32_t entitlementSize, void* wire,
                                uint32_t wireSize, IntMoxCacheMsg* ref, uint8_t routeLength,
                                void* route) {
  // The table pointer, its alive flag and the token are copied to locals because a callback below
  // may destroy this node or the table, after which members can no longer be read.
  _MoxServiceTable* t = GetServiceTable();
  MoxQuor3Alive alive = t->alive;
  const uint32_t myToken = token;
  cacheRef = ref;
  // Passes can nest when a callback triggers another update, so the earlier flag value is kept and
  // put back at the end.
  const bool wasInUpdate = Has(kInUpdate);
  Set(kInUpdate, true);
  // With 0x10 set, the type and status arguments are ignored and the values the node recorded last
  // are used in their place.
  if (indicator & 0x10) {
    type = static_cast<_ticker_msg_t>(msgType);
    status = static_cast<_status_code>(recStatus);
    Set(kSnapshot, false);
  } else if (indicator & 0x02) {
    Set(kInitReceived, true);
    Set(kSnapshot, false);
    Set(kQuery, false);
  }
  // An image makes the subject whole again after an outage; a drop tells
  // its subscribers that it cannot be (a drop for want of subscribers asks
  // again by itself).
  if ((indicator & 0x02) || (type == MOX_MSG_DROP && status != STATUS_NOSUBSCRIBERS))
    Set(kResyncWanted, false);
  // Records the incoming type and status, even when subscribers were shown a rewritten drop. Only
  // the outermost pass cleans the list, since an outer loop may still hold pointers to entries in
  // it.
  auto finish = [&] {
    msgType = static_cast<uint8_t>(type);
    recStatus = static_cast<uint8_t>(status);
    cacheRef = nullptr;
    Set(kInUpdate, wasInUpdate);
    if (!wasInUpdate) CleanSubscList();
  };

  _MoxQuor3SubUpdate u;
  u.node = this;
  u.subject = text;
  u.msgType = type;
  u.status = status;
  u.indicator = indicator;
  u.dataStatus = statusText;
  u.data = data;
  u.dataSize = size;
  u.entitlementData = entitlementData;
  u.entitlementDataSize = entitlementSize;
  u.cacheFlags = cacheFlags;
  u.zubId = zubId;
  u.newGroupId = groupId;
  u.wireData = wire;
  u.wireDataSize = wireSize;
  u.dataType = dataType;
  u.routeList = route;
  u.routeListLength = routeLength;
  if (type == MOX_MSG_DROP && status == STATUS_NOSUBSCRIBERS) {
    // With no active subscriber the drop needs no answer, so the pass ends here without a callback
    // and leaves msgType and recStatus as they were.
    if (!IsActiveSubscriber()) {
      Set(kInUpdate, wasInUpdate);
      cacheRef = nullptr;
      return;
    }
    if (Has(kIsWildcard)) {
      u.dataStatus = kWildcardDrop;
    } else {
      // An ordinary subject still has subscribers, so it is requested again and they see a
      // temporary outage without data in place of the drop. A wildcard node passes the drop on as
      // it is.
      Set(kInitReceived, false);
      RequestAgain();
      u.msgType = MOX_MSG_TRANSIENT;
      u.status = STATUS_TEMP_UNAVAIL;
      u.data = nullptr;
      u.dataSize = 0;
      u.dataStatus = kUnexpectedDrop;
    }
  }
  // Callbacks that look at the node during the pass must see what they are being given. The copies
  // below restore these values after a denial has overwritten them.
  msgType = static_cast<uint8_t>(u.msgType);
  recStatus = static_cast<uint8_t>(u.status);
  const _ticker_msg_t passType = u.msgType;
  const _status_code passStatus = u.status;

  _status_code dqaStatus = static_cast<_status_code>(0);
  const char* dqaText = "OK";
  // The stream check is made once per pass and only for 0x02 or 0x20; other updates go out with
  // status 0 and "OK".
  if (indicator & (0x02 | 0x20)) {
    dqaStatus = t->GetUpdateStatus(text);
    if (dqaStatus != 0) dqaText = kDqaFailure;
  }

  // Prepared once and shown to the callout for each subscriber it is asked about. It is also what
  // a refused subscriber receives, so it carries entitlement data but is given no update data
  // here.
  _MoxQuor3SubUpdate denial;
  denial.node = this;
  denial.subject = text;
  denial.msgType = MOX_MSG_DROP;
  denial.status = STATUS_ENTITLEMENT_DENIED;
  denial.indicator = indicator;
  denial.entitlementData = entitlementData;
  denial.entitlementDataSize = entitlementSize;
  denial.dataStatus = statusText;
  denial.zubId = zubId;
  denial.newGroupId = groupId;
  denial.dataType = dataType;

  MoxSubscNode* next = nullptr;
  for (MoxSubscNode* s = subscribers; s; s = next) {
    // The successor is read before any callback and again after each one, because a callback may
    // add or remove subscribers.
    next = s->next;
    // This ends the walk instead of skipping one entry, so it relies on inactive subscribers
    // standing behind all the active ones in the list.
    if (s->Has(MoxSubscNode::kInactive)) break;
    if (s->Has(MoxSubscNode::kIsDead) || s->RequestType() == MoxSubscNode::kCancelled ||
        !s->Has(MoxSubscNode::kEntitlementChecked))
      continue;
    if (t->updateCallout) {
      // A verdict of 0 denies and removes the subscriber, 1 delivers the update, and anything else
      // skips it for this pass but keeps it subscribed.
      const char verdict = t->updateCallout(s, &denial, t->updateCalloutData);
      if (!NodeLive(alive, t, this, myToken)) return;
      next = s->next;
      if (verdict == 0) {
        // The node shows the denial only while this one subscriber is told; the pass values come
        // back before the next one.
        msgType = MOX_MSG_DROP;
        recStatus = STATUS_ENTITLEMENT_DENIED;
        s->flags &= ~MoxSubscNode::kEntitlementChecked;
        s->DataUpdate(indicator, &denial, static_cast<_status_code>(0), nullptr);
        if (!NodeLive(alive, t, this, myToken)) return;
        next = s->next;
        // One that unsubscribed in its denial callback stays in the list,
        // where the end of the pass deletes it.
        if (!s->Has(MoxSubscNode::kIsDead)) {
          RemoveSubscriber(s, 12, nullptr);
          // The handle outlives its removal, and a null node makes its later calls, such as
          // CacheData and ApplyMessage, fail or do nothing.
          s->node = nullptr;
        }
        msgType = static_cast<uint8_t>(passType);
        recStatus = static_cast<uint8_t>(passStatus);
        continue;
      }
      if (verdict != 1) continue;
    }
    s->flags |= MoxSubscNode::kEntitlementChecked;
    s->DataUpdate(indicator, &u, dqaStatus, dqaText);
    if (!NodeLive(alive, t, this, myToken)) {
      if (*alive && t->liveNodes.count(myToken)) Set(kInUpdate, wasInUpdate);
      return;
    }
    next = s->next;
    // With singleCallback set, an ordinary update stops at the first subscriber it is handed to.
    // Drops and updates with 0x02 still go on to the others.
    if (u.msgType != MOX_MSG_DROP && !(indicator & 0x02) && t->singleCallback) break;
  }
  finish();
}

// Decides whether this subscriber's callback runs. Odd request types take one image and then
// nothing more; even types take an image followed by updates. An update with 0x02 or 0x20 counts
// as an image and goes through the image step below.
void MoxSubscNode::DataUpdate(uint16_t indicator, _MoxQuor3SubUpdate* u, _status_code dqaStatus,
                              const char* dqaText) {
  const uint16_t request = RequestType();
  if (request == kCancelled) return;
  if (u->dataSize > 0 || (indicator & 0x20)) flags |= kDataSeen;
  const bool wildcard = node && node->Has(MoxSubjectNode::kIsWildcard);
  const bool image = (indicator & (0x02 | 0x20)) != 0;
  bool imageStep = false;
  if (request & 1) {
    if (Has(kInitReceived)) return;
    // For odd request types 0x10 completes the request without the image step, so neither
    // kWantsImage nor the stream check applies. Even types ignore such an update.
    if (indicator & 0x10) {
      flags |= kInitReceived;
    } else if (image) {
      imageStep = true;
    } else {
      // An indicator with 0x40 gets past kIgnoreUpdates. Before its image, an odd request is told
      // only of drops and transients, unless the node is a wildcard.
      if (!(indicator & 0x40) && Has(kIgnoreUpdates)) return;
      if (!(wildcard || DropOrTransient(u))) return;
      if (callback) callback(this, u);
      return;
    }
  } else {
    if (indicator & 0x10) return;
    if (image) {
      // A repeated image is dropped unless the node is a wildcard, or the subscriber has
      // kEveryImage and is not kActive.
      if (Has(kInitReceived) && !(wildcard || (Has(kEveryImage) && !Has(kActive)))) return;
      imageStep = true;
    } else if (!(indicator & 0x40) && Has(kIgnoreUpdates)) {
      return;
    }
  }
  if (imageStep) {
    if (!Has(kWantsImage)) return;
    flags |= kInitReceived;
    // The stream check's failure is used only if the update has no error status of its own. A drop
    // stays a drop; any other type becomes transient.
    if (u->status == 0 && dqaStatus != 0) {
      u->status = dqaStatus;
      u->dataStatus = dqaText;
      if (u->msgType != MOX_MSG_DROP) u->msgType = MOX_MSG_TRANSIENT;
    }
    // With 0x20, a size of 1 stands for no data. For example, size 1 with status 0 makes no
    // callback, yet kInitReceived is already set, so the request counts as answered.
    if (u->dataSize == 1 && (indicator & 0x20)) {
      u->dataSize = 0;
      if (u->status != 0 && callback) callback(this, u);
      return;
    }
    if (u->status == 0 && (indicator & 0x20) && u->dataSize == 0) return;
  }
  // Request types with bit 1 or 4 wait for their image. Type 4 without kInitReceived gets no plain
  // update, while type 2 gets it at once; drops and transients pass either way.
  const bool deliver =
      wildcard || Has(kInitReceived) || !(request & (1 | 4)) || DropOrTransient(u);
  if (deliver && callback) callback(this, u);
}

// --- the header a subscriber applies

void MoxSubscNode::ApplyMessage(MoxMsg* msg) {
  if (node && msg) node->ApplyMessage(msg);
}

// Fields are told apart by the first letter of their name alone, and a field with an unexpected
// type or size is skipped in most cases. Type and status are gathered during the loop and judged
// together after it, so their order in the header does not matter.
void MoxSubjectNode::ApplyMessage(MoxMsg* header) {
  uint8_t type = MOX_MSG_UPDATE, status = 0;
  MoxField f;
  for (MoxErr e = f.First(header); e.code == 0; e = f.Next()) {
    const char* name = f.Name();
    if (name == nullptr) continue;
    const bool uint = f.Type() == MOXMSG_UINT;
    unsigned char b = 0;
    switch (name[0]) {
      case 'E':
        // Zero is ignored, so a header cannot clear the expiry time; 1 to 255 sets it and also
        // marks the image as received.
        if (uint && f.Size() == 1 && f.Convert(b).code == 0 && b > 0) {
          SetExpireTime(b);
          Set(kInitReceived, true);
        }
        break;
      case 'G': {
        uint16_t g = 0;
        if (uint && f.Size() == 2 && f.Convert(g).code == 0 && g > 0) groupId = g;
        break;
      }
      case 'I':
        if (uint && f.Size() == 1 && f.Convert(b).code == 0 && (b & 0x02) && !Has(kIsWildcard))
          ResyncSubject();
        break;
      case 'S':
        // A status that cannot be converted resets recStatus to 0 but leaves the local status, and
        // so the drop test after the loop, unaffected.
        if (f.Convert(b).code == 0) {
          status = b;
          recStatus = b;
        } else {
          recStatus = 0;
        }
        break;
      case 'T':
        if (f.Convert(b).code == 0) {
          type = b;
          msgType = b;
        } else {
          msgType = MOX_MSG_UPDATE;
        }
        break;
      case 'U': {
        uint32_t z = 0;
        if (uint && f.Size() == 4 && f.Convert(z).code == 0 && z > 0) zubId = z;
        break;
      }
      default: break;
    }
  }
  // The local type starts as an update, so a header without a readable type field never triggers
  // this request, whatever msgType the node held before.
  if (type == MOX_MSG_DROP && status == STATUS_NOSUBSCRIBERS && !Has(kIsWildcard) &&
      IsActiveSubscriber()) {
    MoxOutput.Err("QUOR3: Unexpected DROP message received for %s\n", subject.c_str());
    Set(kInitReceived, false);
    RequestAgain();
  }
}

// --- cached images

MoxErr MoxSubjectNode::GetCachedData(MoxMsg* out) {
  _MoxServiceTable* t = GetServiceTable();
  if (t->cache == nullptr || cacheSlot == nullptr || out == nullptr)
    return moxcache::Result(moxcache::kBadArg);
  MoxCacheMsg item;
  const MoxErr found = t->cache->Find(subject.c_str(), &item);
  if (found.code != moxcache::kOk) return found;
  return item.MsgDataMoxMsg(out, nullptr);
}

// Appends the image's fields to whatever the caller's message already holds. If an append fails
// midway, the fields added before it stay in the message.
MoxErr MoxSubscNode::CacheData(MoxMsg* out) {
  if (out == nullptr || node == nullptr) return Result(moxquor3::kBadArg);
  MoxMsg image;
  if (node->GetCachedData(&image).code != 0) return Result(moxquor3::kBadArg);
  MoxField f;
  for (MoxErr e = f.First(&image); e.code == 0; e = f.Next())
    if (out->Append(&f).code != 0) return Result(moxquor3::kBadArg);
  return Result(moxquor3::kOk);
}

MoxErr MoxSubscNode::SetCachedImage(MoxMsg* msg) {
  if (msg == nullptr || node == nullptr || !node->Has(MoxSubjectNode::kCacheEnabled))
    return Result(moxquor3::kCacheFailed);
  MoxCache* cache = node->GetServiceTable()->cache;
  if (cache == nullptr) return Result(moxquor3::kCacheFailed);
  MoxCacheMsg item;
  const MoxErr found = cache->Find(node->subject.c_str(), &item);
  MoxErr done = moxcache::Result(moxcache::kNotFound);
  // No data for the subject means a first insert, and an existing entry is updated. Any other
  // lookup result leaves done at kNotFound, which ends as kCacheFailed.
  if (found.code == moxcache::kNoData)
    done = cache->Insert(node->subject.c_str(), msg, &item);
  else if (found.code == moxcache::kOk)
    done = item.Update(msg, nullptr);
  if (done.code == moxcache::kOk || done.code == moxcache::kOverwritten ||
      done.code == moxcache::kNoData)
    return Result(moxquor3::kOk);
  return Result(moxquor3::kCacheFailed);
}
