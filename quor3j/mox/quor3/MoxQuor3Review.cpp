// Keeping subscriptions fresh: the periodic review of a table's subjects
// (refresh as their expiry asks, images that never came asked for again),
// the first-data time-out of a subscriber and the cached image handed to a
// subscriber that asked for it.
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"

namespace {

// The countdown steps as a signed 8-bit value that wraps.
int8_t Minus1(int8_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v) - 1u); }
int8_t Period(uint8_t count) { return static_cast<int8_t>(static_cast<uint8_t>(count - 1u)); }

// A timer period in milliseconds as the session takes it.
int PauseMs(uint32_t ms) { return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms); }

// Enough for most images; the message grows past it.
constexpr uint32_t kImageBuffer = 33000;

}  // namespace

void _MoxServiceTable::ReviewSubjects(void* table, _MoxEventId* id) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(table);
  if (t == nullptr || t->self != t) return;
  const uint32_t pass = t->reviewCount++;
  // Every fifth pass also asks again for images that never came.
  const char resubscribe = pass % 5 == 0 ? 1 : 0;
  for (int i = t->services.NumItems() - 1; i >= 0; --i)
    static_cast<MoxService*>(t->services.GetItem(i))->RefreshSubjects(resubscribe);

  if (id != nullptr && id == t->reviewTimer) {
    MoxSession* s = t->Session();
    if (s == nullptr || !s->ResetTimer(id, kReviewPeriodMs)) t->reviewTimer = nullptr;
  }
  if (t->reviewTimer == nullptr) {
    if (t->Session() == nullptr) {
      MoxOutput.Err("QUOR3: The MoxServiceTable requires a MoxSession instance\n");
      MoxOutput.Err("       to publish or subscribe.\n");
    } else {
      t->AddTimer(&t->reviewTimer, kReviewPeriodMs, ReviewSubjects, t);
    }
  }
  if (t->batchFlushTimer == nullptr) t->AddTimer(&t->batchFlushTimer, 0, BatchFlush, t);
}

void MoxService::RefreshSubjects(char resubscribePass) {
  for (MoxSubjectNode* n = newestNode; n; n = n->older) {
    if (resubscribePass && !n->Has(MoxSubjectNode::kInitReceived) &&
        (n->Has(MoxSubjectNode::kQuery) || n->Has(MoxSubjectNode::kSnapshot))) {
      if (n->Has(MoxSubjectNode::kQuery)) BatchSend(0x80, n);
      if (n->Has(MoxSubjectNode::kSnapshot)) BatchSend(1, n);
      n->timeoutsLeft = Period(n->timeoutCount);
      continue;
    }
    if (!n->Has(MoxSubjectNode::kSubscribed) || n->timeoutsLeft > 0) {
      n->timeoutsLeft = Minus1(n->timeoutsLeft);
      continue;
    }
    bool active = false;
    for (MoxSubscNode* s = n->subscribers; s && !active; s = s->next)
      active = s->Has(MoxSubscNode::kActive) && !s->Has(MoxSubscNode::kIsDead);
    if (!active) {
      n->timeoutsLeft = Minus1(n->timeoutsLeft);
      continue;
    }
    if (n->Has(MoxSubjectNode::kSnapshot) && !n->Has(MoxSubjectNode::kInitReceived))
      BatchSend(1, n);
    if (n->Requested() & 4) BatchSend(32, n);
    n->timeoutsLeft = Period(n->timeoutCount);
  }
}

bool MoxService::ResyncAfterOutage(bool outage) {
  bool waiting = false;
  for (MoxSubjectNode* n = newestNode; n; n = n->older) {
    if (!outage && !n->Has(MoxSubjectNode::kResyncWanted)) continue;
    const bool follows = n->FollowsUpdates();
    n->Set(MoxSubjectNode::kResyncWanted, follows);
    if (!follows) continue;
    waiting = true;
    // A subject that never had its image is still on its way (its request
    // was sent again just now, or is answered): asked again only when the
    // image has not come by the next try.
    if (outage && !n->Has(MoxSubjectNode::kInitReceived)) continue;
    // Its subscribers take the next image as their image, whole.
    n->ResyncSubject();
  }
  return waiting;
}

void _MoxServiceTable::ResyncAfterOutage(int kind) {
  if (kind == kSub1)
    firstAway = false;
  else if (firstAway)
    return;
  RemoveTimer(resyncRetryTimer);
  bool waiting = false;
  for (int i = services.NumItems() - 1; i >= 0; --i)
    waiting |= static_cast<MoxService*>(services.GetItem(i))->ResyncAfterOutage(true);
  resyncPauseMs = resyncFirstPauseMs > 0 ? resyncFirstPauseMs : 1;
  resyncTransports = waiting ? static_cast<uint8_t>(resyncTransports | (1u << kind)) : 0;
  if (waiting) AddTimer(&resyncRetryTimer, PauseMs(resyncPauseMs), ResyncRetry, this);
}

void _MoxServiceTable::StopResyncRetry(int kind) {
  if (kind == kSub1) firstAway = true;
  resyncTransports = kind == kSub1 ? 0 : static_cast<uint8_t>(resyncTransports & ~(1u << kind));
  if (resyncTransports == 0) RemoveTimer(resyncRetryTimer);
}

void _MoxServiceTable::ResyncRetry(void* table, _MoxEventId*) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(table);
  if (t == nullptr || t->self != t) return;
  // Fired, or called while still armed: the next try is armed below.
  t->RemoveTimer(t->resyncRetryTimer);
  if (t->resyncTransports == 0 || t->firstAway) return;
  bool waiting = false;
  for (int i = t->services.NumItems() - 1; i >= 0; --i)
    waiting |= static_cast<MoxService*>(t->services.GetItem(i))->ResyncAfterOutage(false);
  if (!waiting) {
    t->resyncTransports = 0;
    return;
  }
  const uint32_t longest = t->resyncLongestPauseMs > 0 ? t->resyncLongestPauseMs : 1;
  t->resyncPauseMs = t->resyncPauseMs > longest / 2 ? longest : t->resyncPauseMs * 2;
  t->AddTimer(&t->resyncRetryTimer, PauseMs(t->resyncPauseMs), ResyncRetry, t);
}

void MoxSubscNode::TimeoutCBack(void* subscriber, _MoxEventId*) {
  MoxSubscNode* s = static_cast<MoxSubscNode*>(subscriber);
  if (s == nullptr || s->self != s) return;
  // Fired, or called while still armed: either way it fires no more.
  s->table->RemoveTimer(s->timeoutTimer);
  if (s->callback == nullptr || s->Has(MoxSubscNode::kDataSeen) || s->Has(MoxSubscNode::kIsDead))
    return;
  _MoxQuor3SubUpdate notice;
  notice.node = s->node;
  notice.subject = "";
  notice.msgType = MOX_MSG_TRANSIENT;
  notice.status = STATUS_TIMEOUT;
  notice.dataStatus = "";
  s->callback(s, &notice);
}

void _MoxServiceTable::NeedsCachedData(MoxSubscNode* subscriber) {
  cachedImageQueue.AppendItem(subscriber);
  if (cachedImageTimer == nullptr) AddTimer(&cachedImageTimer, 0, ApplyCachedData, this);
}

void _MoxServiceTable::ApplyCachedData(void* table, _MoxEventId*) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(table);
  if (t == nullptr || t->self != t) return;
  // Fired, or called while still armed: the queue is emptied here.
  t->RemoveTimer(t->cachedImageTimer);
  MoxQuor3Alive alive = t->alive;
  std::vector<char> buffer(kImageBuffer);
  while (t->cachedImageQueue.NumItems() > 0) {
    const int last = t->cachedImageQueue.NumItems() - 1;
    MoxSubscNode* s = static_cast<MoxSubscNode*>(t->cachedImageQueue.DeleteItem(last));
    if (s == nullptr || s->self != s || s->callback == nullptr || s->node == nullptr) continue;
    MoxMsg image(buffer.data(), kImageBuffer, MOXMSG_GROWABLE);
    if (s->node->GetCachedData(&image).code != 0) continue;
    MoxSubjectNode* n = s->node;
    _MoxQuor3SubUpdate u;
    u.node = n;
    u.subject = n->subject.c_str();
    u.msgType = static_cast<_ticker_msg_t>(n->msgType);
    u.status = static_cast<_status_code>(n->recStatus);
    u.indicator = 0;
    u.data = image.Packed();
    u.dataSize = image.PackSize();
    s->callback(s, &u);
    // The callback may have destroyed the table.
    if (!*alive) return;
  }
}
