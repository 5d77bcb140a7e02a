// Data quality: monitor heartbeats and alerts, server heartbeats, the two
// watchdogs that turn silence into events, the transport's advisories, the
// fan-out of events to the data-quality callback and the subscribers, and
// the table's own heartbeats.
#include <cstring>
#include <string>

#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "mox/session/MoxSubject.h"
#include "mox/transport/MoxTransport.h"
#include "msg/MoxMsg.h"

namespace {

// These subjects serve both as listen subjects and as the subject an event carries when it has
// none of its own: a monitor event and an alert without a subject go out under the listen subject
// itself.
const char* const kMonitorHb = "DQA.HB.TARN.*";
const char* const kMonitorAlert = "DQA.ALERT.TARN.*";
const char* const kZubHb = "_QUOR.DQA.ZUB.HB";
constexpr uint16_t kPubMagic = 0x5A89;
constexpr uint32_t kMaxAlertSubject = 2000;
constexpr uint8_t kMaxRouteList = 255;

// Logs and returns false on a null buffer, on a size over 32 bits or on a failed UnPack. The size
// is tested first because UnPack takes a uint32_t and the cast would silently cut a larger one.
// Handlers return on false, before they touch any watchdog state, so a broken packet does not
// count as a heartbeat.
bool Unpack(MoxMsg& msg, void* data, unsigned long size, const char* what) {
  MoxErr e = data == nullptr || size > 0xFFFFFFFFul
                 ? MoxErr(MOXERR_FAMILY_MSG, 1)
                 : msg.UnPack(static_cast<char*>(data), static_cast<uint32_t>(size));
  if (e.code == 0) return true;
  MoxOutput.Err("QUOR3: Error on incoming %s packet: %s\n", what, e.Print(nullptr, 0));
  return false;
}

// Leaves out untouched when the field is absent or does not convert, so a caller must use it only
// after true. The handlers join the call to their test with && or choose a default themselves.
bool GetU32(MoxMsg& msg, const char* name, uint32_t& out) {
  MoxField f;
  if (msg.Get(name, f).code != 0) return false;
  uint32_t v = 0;
  if (f.Convert(v).code != 0) return false;
  out = v;
  return true;
}

// A timer period in milliseconds as the session takes it.
int Ms(uint32_t ms) { return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms); }

// The value of a field: its own storage for the value types, else its data.
void* ValueOf(MoxField& f) { return const_cast<void*>(f.Value()); }

// These four statuses speak of the whole bus rather than of one subject. For them DQASink skips
// both the service name test and the subject match, so the nodes of all the services are offered
// the event.
bool IsTableWide(int status) {
  return status == STATUS_DQA_SUSPECT || status == STATUS_DQA_ACTIVE ||
         status == STATUS_TRANSPORT_DISCONNECTED || status == STATUS_TRANSPORT_CONNECTED;
}

// Offers one event to the subscribers of one node. False when the table
// went away during a callback.
bool DeliverToNode(_MoxServiceTable* t, MoxSubjectNode* node, MoxQuor3SubUpdate* event) {
  // A copy of the table's liveness flag, taken before any callback runs. A callback may destroy
  // the table, after which t must not be read, but this copy still can be.
  MoxQuor3Alive alive = t->alive;
  // Remembers whether an outer pass is already running over this node. Only the outermost pass
  // calls CleanSubscList at the end, so a nested pass cannot delete subscribers that the outer one
  // still has to step over.
  const bool wasInUpdate = node->Has(MoxSubjectNode::kInUpdate);
  node->Set(MoxSubjectNode::kInUpdate, true);
  const _ticker_msg_t type = event->MsgType();
  const _status_code status = event->MsgStatus();
  // A subscriber's MsgType and MsgStatus answer from these two node fields, so they must hold the
  // event before the first callout or callback runs.
  node->msgType = static_cast<uint8_t>(type);
  node->recStatus = static_cast<uint8_t>(status);
  const bool wildcard = node->Has(MoxSubjectNode::kIsWildcard);
  for (MoxSubscNode* s = node->subscribers; s;) {
    MoxSubscNode* next = s->next;
    // The first inactive subscriber ends the walk; those behind it are not offered the event.
    if (s->Has(MoxSubscNode::kInactive)) break;
    if (s->Has(MoxSubscNode::kIsDead) || s->RequestType() == MoxSubscNode::kCancelled ||
        !s->Has(MoxSubscNode::kEntitlementChecked)) {
      s = next;
      continue;
    }
    // Without a callout everyone is allowed. With one, 0 refuses the subscriber for good, 1
    // delivers, and other values pass it over for this event without changing it.
    char allowed = 1;
    if (t->updateCallout) allowed = t->updateCallout(s, event, t->updateCalloutData);
    if (!*alive) return false;
    if (allowed == 0) {
      _MoxQuor3SubUpdate denial;
      denial.node = node;
      denial.subject = node->Subject();
      denial.msgType = MOX_MSG_DROP;
      denial.status = STATUS_ENTITLEMENT_DENIED;
      denial.zubId = node->zubId;
      denial.newGroupId = node->groupId;
      // The node takes on the denial for the length of the callback, so that the subscriber's own
      // MsgType and MsgStatus agree with the denial event it is handed. Both are set back to the
      // event below, before the next subscriber is offered it.
      node->msgType = MOX_MSG_DROP;
      node->recStatus = STATUS_ENTITLEMENT_DENIED;
      s->flags &= ~MoxSubscNode::kEntitlementChecked;
      if (s->callback) s->callback(s, &denial);
      // The node can go away while the table lives on, so both are tested. False then tells the
      // caller to end its whole pass, not just this node.
      if (!*alive || node->self != node) return false;
      // Read again because the denial callback may have changed the list since next was first
      // taken.
      next = s->next;
      // Removed as the update delivery removes a refused subscriber: it no
      // longer names the node, which the walk may delete once it is empty.
      // One that unsubscribed in its denial callback stays in the list,
      // where the end of the pass deletes it.
      if (!s->Has(MoxSubscNode::kIsDead)) {
        node->RemoveSubscriber(s, 12, nullptr);
        s->node = nullptr;
      }
      node->msgType = static_cast<uint8_t>(type);
      node->recStatus = static_cast<uint8_t>(status);
    } else if (allowed == 1) {
      s->flags |= MoxSubscNode::kEntitlementChecked;
      const bool snapshot = (s->RequestType() & 1) != 0;
      // Data-quality events are transient notices: a snapshot subscriber
      // that has its image hears nothing more.
      const bool deliver = !(snapshot && s->Has(MoxSubscNode::kInitReceived)) || wildcard;
      if (deliver && s->callback) s->callback(s, event);
      if (!*alive || node->self != node) return false;
    }
    s = next;
  }
  node->msgType = static_cast<uint8_t>(type);
  node->recStatus = static_cast<uint8_t>(status);
  node->Set(MoxSubjectNode::kInUpdate, wasInUpdate);
  if (!wasInUpdate) node->CleanSubscList();
  return true;
}

// A status event of the monitor heartbeat channel, as the heartbeat listen,
// its watchdog and the transport's advisories report it.
void MonitorEvent(_DQASubUpdate& u, const _MoxTransportHdl* h, _status_code status) {
  // The subject is a constant, so the event may point at it without owning it. The caller keeps
  // the event on its stack and it lasts only as long as the DQASink call.
  u.subject = kMonitorHb;
  u.msgType = MOX_MSG_TRANSIENT;
  u.msgStatus = status;
  u.dqaChannel = h->kind;
}

// Marks a service walking for a pass; Done restores it and, when this pass
// set it, deletes the nodes left without subscribers.
struct Walk {
  MoxService* service;
  bool was;
  // Remembers whether the service was already being walked. If a callback starts a second pass
  // over the same service, the inner Walk finds the bit set and its Done does nothing; the outer
  // Done clears the bit and cleans up.
  explicit Walk(MoxService* s) : service(s), was((s->pending & moxquor3::kWalking) != 0) {
    s->pending |= moxquor3::kWalking;
  }
  void Done() {
    if (was) return;
    service->pending &= static_cast<uint16_t>(~moxquor3::kWalking);
    service->CleanSubjList();
  }
};

}  // namespace

// --- the event's own answer

char _DQASubUpdate::MatchesDQAAlert(const char* s, uint32_t id) {
  // With a pattern list the alert matches when the id does not contradict zubId and one field name
  // of the list matches the subject; a zubId of 0 accepts any id. Without a list only the id
  // counts and the subject is not looked at, so even a null subject can match.
  MoxMsg* patterns = static_cast<MoxMsg*>(entitlementData);
  if (patterns == nullptr) return id == zubId ? 1 : 0;
  if (s == nullptr) return 0;
  if (zubId != 0 && zubId != id) return 0;
  MoxField f;
  for (MoxErr e = f.First(patterns); e.code == 0; e = f.Next())
    if (f.Name() && MoxSubject::WildcardMatch2(f.Name(), s) == 0) return 1;
  return 0;
}

// --- listens and watchdogs

MoxQuor3_error _MoxTransportHdl::ListenDQAs() {
  // Can be called again: listens that are already open are kept and just the missing ones are
  // started. The handle itself is passed as the closure, so it must outlive its listens.
  if (transport == nullptr) {
    MoxOutput.Err("QUOR3: Transport has not been activated.\n");
    return MoxQuor3_error(moxquor3::kTransport);
  }
  struct Step {
    void** handle;
    const char* subject;
    MoxTransportCallback callback;
  };
  const Step steps[] = {{&dqaHbListen, kMonitorHb, _MoxServiceTable::DQACBHandler},
                        {&dqaAlertListen, kMonitorAlert, _MoxServiceTable::DQAAlertCBHandler},
                        {&zubHbListen, kZubHb, _MoxServiceTable::ZubHbCBHandler}};
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    if (*steps[i].handle) continue;
    const MoxQuor3_error e =
        transport->StartListenSubject(steps[i].handle, steps[i].subject, steps[i].callback, this);
    if (e == 0) continue;
    *steps[i].handle = nullptr;
    MoxOutput.Err("QUOR3: Error on ListenDQA(%s)\n", steps[i].subject);
    // All or nothing: if the third listen fails, the first two are stopped and their handles
    // cleared, even if an earlier call had opened them. dqaListening is not set on this path.
    for (size_t j = 0; j < i; ++j) {
      if (*steps[j].handle) transport->StopListenSubject(*steps[j].handle);
      *steps[j].handle = nullptr;
    }
    return e;
  }
  dqaListening = 1;
  return MoxQuor3_error(0);
}

void _MoxTransportHdl::StartDQATimer() {
  DQAInfo* d = dqaInfo;
  // The monitor announces its interval in seconds and the number of beats that may be missed. With
  // 3 missed beats and an interval of 10 the watchdog runs for 3 * 10 * 1000 = 30000 ms. If either
  // value is 0 there is no watchdog.
  const uint32_t period = d->missedBeats * d->beatInterval * 1000u;
  if (period == 0) {
    if (d->monitorTimer && owner) owner->RemoveTimer(d->monitorTimer);
  } else if (d->monitorTimer) {
    if (MoxSession* s = owner->Session()) s->ResetTimer(d->monitorTimer, Ms(period));
  } else if (owner) {
    owner->AddTimer(&d->monitorTimer, Ms(period), _MoxServiceTable::DQAListenTimerCB,
                    this);
  }
  // Counting starts afresh with the new period, so the heartbeat that caused the restart does not
  // count towards it; another one must arrive before the timer fires.
  d->beatsSeen = 0;
}

void _MoxTransportHdl::StartZubHbTimer() {
  // Does nothing while a timer is pending, so each server heartbeat may call it without pushing
  // the next tick back. Unlike the monitor watchdog, this timer ticks at the table's own
  // dqaHbInterval.
  if (dqaInfo->zubTimer == nullptr && owner)
    owner->AddTimer(&dqaInfo->zubTimer, Ms(owner->dqaHbInterval),
                    _MoxServiceTable::ZubHbTimerCB, this);
}

void _MoxTransportHdl::ReleaseDqa() {
  DQAInfo* d = dqaInfo;
  if (d == nullptr) return;
  // The timers go first, since their callbacks read the records deleted below. Afterwards the
  // handle points at its own DQAInfo again, so dqaInfo is not left null and a second call is
  // harmless.
  if (owner) {
    owner->RemoveTimer(d->monitorTimer);
    owner->RemoveTimer(d->zubTimer);
  }
  d->monitorTimer = d->zubTimer = nullptr;
  for (ZubHbData* z = d->zubSources; z;) {
    ZubHbData* next = z->next;
    delete z;
    z = next;
  }
  d->zubSources = nullptr;
  d->zubSourceCount = 0;
  dqaInfo = &ownDqaInfo;
}

// --- handlers

void _MoxServiceTable::DQACBHandler(char*, void* data, unsigned long size, void* closure) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(closure);
  if (h == nullptr || h->owner == nullptr) return;
  MoxMsg msg;
  if (!Unpack(msg, data, size, "DQA HB")) return;
  DQAInfo* d = h->dqaInfo;
  // The watchdog only asks whether this is zero when it fires. It is counted before StartDQATimer
  // may reset it, so a beat that changes the period belongs to the old one.
  ++d->beatsSeen;
  bool changed = false;
  uint32_t v = 0;
  if (GetU32(msg, "BEAT_INTERVAL", v) && v != d->beatInterval) {
    d->beatInterval = v;
    changed = true;
  }
  if (GetU32(msg, "MISSED_BEATS", v) && v != d->missedBeats) {
    d->missedBeats = v;
    changed = true;
  }
  // The timer is null before the first heartbeat and again after the watchdog has reported
  // silence, so the first beat in either case starts it. A plain repeat with unchanged values
  // leaves the running timer alone.
  if (changed || d->monitorTimer == nullptr) h->StartDQATimer();
  if (d->heartbeatsAlive == 0) {
    // Set before the event goes out, so that code run from the callback already sees the channel
    // as alive. The event marks the change from silent to alive; further heartbeats raise none.
    d->heartbeatsAlive = 1;
    _DQASubUpdate u;
    MonitorEvent(u, h, STATUS_DQA_ACTIVE);
    DQASink(&u, h);
    return;
  }
  d->heartbeatsAlive = 1;
}

void _MoxServiceTable::DQAListenTimerCB(void* handle, _MoxEventId* id) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(handle);
  // Ignores a timer that is no longer the current one, as well as a handle whose heartbeat listen
  // is closed.
  if (h == nullptr || h->dqaInfo == nullptr || id != h->dqaInfo->monitorTimer ||
      h->dqaHbListen == nullptr)
    return;
  DQAInfo* d = h->dqaInfo;
  d->monitorTimer = nullptr;
  // A whole period without a heartbeat: the channel becomes suspect and the timer is not set
  // again. Silence is therefore reported once, and the next heartbeat both restarts the watchdog
  // and raises the active event.
  if (d->beatsSeen == 0) {
    d->heartbeatsAlive = 0;
    _DQASubUpdate u;
    MonitorEvent(u, h, STATUS_DQA_SUSPECT);
    DQASink(&u, h);
    return;
  }
  const uint32_t period = d->missedBeats * d->beatInterval * 1000u;
  // At least one beat came, so another period starts. The period is worked out again from the
  // current values, and one that has become 0 ends the watchdog.
  if (period != 0 && h->owner)
    h->owner->AddTimer(&d->monitorTimer, Ms(period), DQAListenTimerCB, h);
  d->beatsSeen = 0;
}

void _MoxServiceTable::DQAAlertCBHandler(char*, void* data, unsigned long size, void* closure) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(closure);
  if (h == nullptr || h->owner == nullptr) return;
  MoxMsg msg;
  if (!Unpack(msg, data, size, "DQA Alert")) return;
  _DQASubUpdate u;
  // The event borrows the packet, the unpacked message and the local subject string. All of them
  // end with this handler, so a callback must copy what it wants to keep.
  u.wireData = data;
  u.wireDataSize = static_cast<uint32_t>(size);
  u.msgType = MOX_MSG_TRANSIENT;
  uint32_t v = 0;
  // An alert without a usable status is still passed on, as suspect data.
  u.msgStatus = GetU32(msg, "STATUS", v) ? static_cast<_status_code>(v) : STATUS_DATA_SUSPECT;
  // Declared outside the branch because u.subject points into it until DQASink returns. A text
  // such as "ABC.X.*" is passed on as "ABC.X.".
  std::string subject;
  MoxField f;
  if (msg.Get("SUBJECT", f).code == 0 && f.Type() == MOXMSG_STRING && f.Value() && f.Size() > 0) {
    // The text within the field's own size and the cap, wildcards removed.
    const char* text = static_cast<const char*>(f.Value());
    const uint32_t limit = f.Size() < kMaxAlertSubject ? f.Size() : kMaxAlertSubject;
    for (uint32_t i = 0; i < limit && text[i]; ++i)
      if (text[i] != '*') subject += text[i];
    u.subject = subject.c_str();
  } else {
    u.subject = kMonitorAlert;
  }
  u.zubId = GetU32(msg, "ZUBID", v) ? v : 0;
  MoxField route;
  if (msg.Get("MSGROUTELIST", route).code == 0) {
    u.routeList = ValueOf(route);
    // A longer list is handed out as its first 255 bytes.
    u.routeListLength = route.Size() > kMaxRouteList ? kMaxRouteList : uint8_t(route.Size());
  }
  u.dqaChannel = h->kind;
  DQASink(&u, h);
}

void _MoxServiceTable::ZubHbCBHandler(char*, void* data, unsigned long size, void* closure) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(closure);
  if (h == nullptr || h->owner == nullptr) return;
  MoxMsg msg;
  if (!Unpack(msg, data, size, "Zub HB")) return;
  uint32_t id = 0;
  MoxField f;
  // The server id is taken from U or, when that is absent, from ID. A heartbeat without a
  // convertible id is dropped, because the records are kept by id.
  const bool hasId = msg.Get("U", f).code == 0 || msg.Get("ID", f).code == 0;
  if (!hasId || f.Convert(id).code != 0) return;
  // The status assumed when the heartbeat carries none, or one that does not convert. This value
  // makes the up event below depend on the patterns alone; another status is turned into its up
  // counterpart by GetUpStatus.
  uint8_t s = 87;
  MoxField sf;
  if (msg.Get("S", sf).code == 0) {
    uint8_t v = 0;
    if (sf.Convert(v).code == 0) s = v;
  }
  MoxField patterns;
  const bool hasPatterns = msg.Get("D", patterns).code == 0 && patterns.Message() != nullptr;

  DQAInfo* d = h->dqaInfo;
  ZubHbData* record = d->zubSources;
  while (record && record->id != id) record = record->next;

  MoxQuor3Alive alive = h->owner->alive;
  _DQASubUpdate u;
  u.subject = kZubHb;
  u.msgType = MOX_MSG_TRANSIENT;
  // Points at the local id, and the patterns at the message unpacked here, so both are good only
  // while the callbacks run.
  u.updateData = &id;
  u.dataSize = 4;
  u.zubId = id;
  u.dqaChannel = h->kind;
  if (hasPatterns) u.entitlementData = patterns.Message();
  // A server heartbeat also proves the bus alive, so after a silence the active event goes out
  // first and the server's own up event follows.
  if (d->heartbeatsAlive == 0) {
    u.msgStatus = STATUS_DQA_ACTIVE;
    DQASink(&u, h);
    if (!*alive) return;
  }
  // An up event is sent only for a server that was reported down. One heard for the first time has
  // no record yet and is taken up without an event.
  if (record && record->reportedStatus != 0) {
    if (s == 87)
      u.msgStatus = hasPatterns ? STATUS_VGM_UP : STATUS_ZUB_UP;
    else
      u.msgStatus = static_cast<_status_code>(GetUpStatus(s));
    DQASink(&u, h);
    if (!*alive) return;
    // The callback may have changed what the handle knows.
    record = d->zubSources;
    while (record && record->id != id) record = record->next;
  }
  d->heartbeatsAlive = 1;
  if (record == nullptr) {
    // The bus may name any number of servers: the records are bounded, and
    // the one heard least recently makes room.
    const uint32_t most = h->owner->dqaMaxZubSources > 0 ? h->owner->dqaMaxZubSources : 1;
    while (d->zubSourceCount >= most && d->zubSources) {
      ZubHbData** oldest = &d->zubSources;
      for (ZubHbData** at = &d->zubSources; *at; at = &(*at)->next)
        if ((*at)->heard < (*oldest)->heard) oldest = at;
      ZubHbData* gone = *oldest;
      *oldest = gone->next;
      --d->zubSourceCount;
      MoxOutput.Err("QUOR3: Zub heartbeat servers at their limit of %u: server %u, heard least "
                    "recently, is no longer followed\n",
                    most, gone->id);
      delete gone;
    }
    record = new ZubHbData;
    record->next = d->zubSources;
    d->zubSources = record;
    ++d->zubSourceCount;
  }
  // A running count of server heartbeats, not a time. It gives the records their order of hearing,
  // and the smallest value is the one evicted above.
  record->heard = ++d->zubBeats;
  record->lastStatus = s;
  // Each heartbeat refills the countdown that ZubHbTimerCB runs down. Clearing reportedStatus arms
  // the down report again, and has to wait until the up event above has been decided on it.
  record->countdown = static_cast<int16_t>(h->owner->dqaMissedBeats);
  record->id = id;
  record->reportedStatus = 0;
  // The patterns are copied because the message ends with this handler. The old ones are dropped
  // first, so the record holds what the latest heartbeat said and no more.
  record->patterns.ReUse();
  if (hasPatterns) {
    MoxField p;
    for (MoxErr e = p.First(patterns.Message()); e.code == 0; e = p.Next())
      record->patterns.Append(&p);
    record->noPatterns = 0;
  } else {
    record->noPatterns = 1;
  }
  h->StartZubHbTimer();
}

void _MoxServiceTable::ZubHbTimerCB(void* handle, _MoxEventId* id) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(handle);
  if (h == nullptr || h->owner == nullptr || h->dqaInfo == nullptr) return;
  DQAInfo* d = h->dqaInfo;
  if (id != d->zubTimer) return;
  // The timer has fired, so its id is spent; StartZubHbTimer would otherwise take it for a pending
  // one and refuse to start another.
  d->zubTimer = nullptr;
  MoxQuor3Alive alive = h->owner->alive;
  bool allSilent = true;
  for (ZubHbData* z = d->zubSources; z; z = z->next) {
    // The old value is tested, so a server is down one tick after its count reaches 0. With
    // dqaMissedBeats at 3 the ticks find 3, 2, 1 and then 0, and the fourth reports it.
    const int16_t c = z->countdown;
    z->countdown = static_cast<int16_t>(c - 1);
    if (c > 0) {
      allSilent = false;
      continue;
    }
    if (z->reportedStatus == 0) {
      _DQASubUpdate u;
      u.subject = kZubHb;
      u.msgType = MOX_MSG_TRANSIENT;
      u.msgStatus = z->noPatterns ? STATUS_ZUB_DOWN : STATUS_VGM_DOWN;
      u.updateData = &z->id;
      u.dataSize = 4;
      u.zubId = z->id;
      if (!z->noPatterns) u.entitlementData = &z->patterns;
      u.dqaChannel = h->kind;
      // Recorded before the event goes out. GetUpdateStatus called from the callback already gives
      // the down status, and later ticks do not report the same silence again.
      z->reportedStatus = static_cast<uint8_t>(u.msgStatus);
      DQASink(&u, h);
      if (!*alive) return;
    }
    // Held at 0 so that the count of a server that stays silent does not run on downwards with
    // each tick.
    z->countdown = 0;
  }
  // With no server left in time, the channel itself turns suspect, once, and the timer is not
  // started again. The next server heartbeat starts it. An empty list counts as silent too.
  if (allSilent) {
    if (d->heartbeatsAlive == 1) {
      d->heartbeatsAlive = 0;
      _DQASubUpdate u;
      u.subject = kZubHb;
      u.msgType = MOX_MSG_TRANSIENT;
      u.msgStatus = STATUS_DQA_SUSPECT;
      u.dqaChannel = h->kind;
      DQASink(&u, h);
    }
  } else if (d->heartbeatsAlive == 1 && d->zubTimer == nullptr) {
    h->StartZubHbTimer();
  }
}

void _MoxServiceTable::AdvisoryHandler(char*, void* data, unsigned long, void* closure) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(closure);
  if (h == nullptr || h->owner == nullptr || h->owner->closing) return;
  // The transport passes the advisory code in the data pointer itself; it is a number and must not
  // be followed.
  const int code = static_cast<int>(reinterpret_cast<intptr_t>(data));
  const bool subscriber = h == &h->owner->handles[kSub1] || h == &h->owner->handles[kSub2];
  // Back on the bus: requests that found it away are sent now, in their
  // order, and then every subject that follows updates is asked for a whole
  // image (updates sent while the bus was away are lost), all before the
  // subscribers hear of the reconnection.
  if (code == STATUS_TRANSPORT_CONNECTED && subscriber) {
    _MoxServiceTable* t = h->owner;
    MoxQuor3Alive alive = t->alive;
    // Unsent requests belong to the table rather than to one bus, so they are sent just once, on
    // the return of the first subscriber handle. The resync that follows is done for either
    // handle.
    if (h == &t->handles[kSub1])
      for (int i = 0; i < t->services.NumItems() && *alive; ++i)
        static_cast<MoxService*>(t->services.GetItem(i))->SendUnsent();
    if (!*alive) return;
    t->ResyncAfterOutage(h == &t->handles[kSub1] ? kSub1 : kSub2);
  } else if (code == STATUS_TRANSPORT_DISCONNECTED && subscriber) {
    // While the bus is away there is no use in repeating requests for images; the reconnection
    // above begins a new round.
    h->owner->StopResyncRetry(h == &h->owner->handles[kSub1] ? kSub1 : kSub2);
  }
  switch (code) {
    case STATUS_TRANSPORT_CONNECTED:
    case STATUS_TRANSPORT_DISCONNECTED:
    case STATUS_TRANSPORT_SLOWCONSUMER:
    case STATUS_TRANSPORT_FASTPRODUCER: {
      _DQASubUpdate u;
      MonitorEvent(u, h, static_cast<_status_code>(code));
      DQASink(&u, h);
      return;
    }
    default:
      MoxOutput.Err("_MoxServiceTable : Unknown advisory message type from the transport.\n");
  }
}

// --- fan-out

void _MoxServiceTable::DQASink(MoxQuor3SubUpdate* update, void* handle) {
  _MoxTransportHdl* h = static_cast<_MoxTransportHdl*>(handle);
  if (update == nullptr || h == nullptr || h->owner == nullptr || h->owner->closing) return;
  _MoxServiceTable* t = h->owner;
  // One status decides the whole route: whether the event is dropped, whether patterns or a server
  // id narrow it, and whether it reaches the table as a whole.
  const int status = update->MsgStatus();
  if (Tracing("DQA"))
    _moxTrace->Trace("DQA", "DQA message received\nSubject: %s, Msg Status: %s, Msg Type: %s\n",
                  update->Subject() ? update->Subject() : "", Mox_RecStatusString(status),
                  Mox_MsgTypeString(update->MsgType()));
  bool filtered = false;
  switch (status) {
    case STATUS_QRM_DOWN:
    case STATUS_QRM_UP: return;
    case STATUS_DQA_ACTIVE:
    case STATUS_TRANSPORT_CONNECTED:
      // Good news is passed on only if the table asked for it. Events that report trouble, such as
      // suspect or down, do not depend on this setting.
      if (!t->dqaActiveSupport) return;
      break;
    case STATUS_ZUB_UP:
    case STATUS_VGM_UP:
      if (!t->dqaActiveSupport) return;
      filtered = true;
      break;
    case STATUS_ZUB_DOWN:
    case STATUS_VGM_DOWN: filtered = true; break;
    default: break;
  }
  MoxQuor3Alive alive = t->alive;
  // Bit 1 of the mode hands events to the callback and bit 2 to the subscribers, so 3 does both,
  // the callback first.
  if (t->dqaCallback && (t->dqaCallbackMode & 1)) {
    reinterpret_cast<void (*)(MoxQuor3SubUpdate*, void*)>(t->dqaCallback)(update,
                                                                            t->dqaCallbackData);
    if (!*alive) return;
  }
  if (!(t->dqaCallbackMode & 2)) return;
  // Events from other handles, such as the publishing one, end at the callback; subscribers hear
  // only of the two buses they can receive from.
  if (h != &t->handles[kSub1] && h != &t->handles[kSub2]) return;

  MoxMsg* patterns = filtered ? static_cast<MoxMsg*>(update->EntitlementData()) : nullptr;
  const uint32_t zubId = filtered ? update->ZubId() : 0;
  const bool tableWide = IsTableWide(status);
  const char* subject = update->Subject() ? update->Subject() : "";
  size_t first = 0;
  while (subject[first] && subject[first] != '.' && first < 511) ++first;
  // The text before the first dot, at most 511 characters, is the service: "_QUOR.DQA.ZUB.HB"
  // gives "_QUOR". It spares a match against the nodes of services that cannot hold the subject.
  const std::string serviceName(subject, first);

  for (int i = t->services.NumItems() - 1; i >= 0; --i) {
    MoxService* service = static_cast<MoxService*>(t->services.GetItem(i));
    if (service == nullptr) continue;
    // A server event is narrowed by its patterns or its id, not by its subject, which is just the
    // heartbeat subject. With neither of them it falls through to the service and subject match
    // below.
    if (patterns || zubId) {
      t->ApplyQuor3DQAStatus(update, patterns, zubId, service);
      if (!*alive || t->self != t) return;
      continue;
    }
    if (!tableWide && serviceName != service->name) continue;
    Walk walk(service);
    for (MoxSubjectNode* node = service->newestNode; node;) {
      // Taken before delivery, since the callbacks may empty the node. The Walk keeps emptied
      // nodes in the service until Done.
      MoxSubjectNode* older = node->older;
      const char* nodeSubject = node->Subject();
      if (nodeSubject &&
          (tableWide || MoxSubject::WildcardMatch2(nodeSubject, subject) == 0)) {
        if (!DeliverToNode(t, node, update) || !*alive || t->self != t) return;
      }
      node = older;
    }
    walk.Done();
  }
}

void _MoxServiceTable::ApplyQuor3DQAStatus(MoxQuor3SubUpdate* update, MoxMsg* patterns,
                                           uint32_t zubId, MoxService* service) {
  MoxQuor3Alive alive = this->alive;
  Walk walk(service);
  if (patterns) {
    // A sample subject for the whole service: "ABC" gives "ABC...". A pattern that does not match
    // it is passed over without looking at the nodes.
    const std::string formatted = std::string(service->name) + "...";
    MoxField p;
    for (MoxErr e = p.First(patterns); e.code == 0; e = p.Next()) {
      const char* pattern = p.Name();
      if (pattern == nullptr || MoxSubject::WildcardMatch2(formatted.c_str(), pattern) != 0)
        continue;
      const std::string copy = pattern;  // the field goes on to the next one
      for (MoxSubjectNode* node = service->newestNode; node;) {
        MoxSubjectNode* older = node->older;
        const char* nodeSubject = node->Subject();
        if (nodeSubject && MoxSubject::WildcardMatch2(nodeSubject, copy.c_str()) == 0) {
          const std::string subject = nodeSubject;  // the pass may delete the node
          node->DataUpdate(subject.c_str(), 0x40, update->MsgType(), update->MsgStatus(), 0,
                           nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
          if (!*alive || self != this) return;
        }
        node = older;
      }
    }
  } else if (zubId) {
    for (MoxSubjectNode* node = service->newestNode; node;) {
      MoxSubjectNode* older = node->older;
      // Without patterns, the nodes affected are those whose recorded server id equals the
      // event's.
      if (node->Subject() && node->zubId == zubId) {
        if (!DeliverToNode(this, node, update) || !*alive || self != this) return;
      }
      node = older;
    }
  }
  walk.Done();
}

// Gives the status of the first server reported down on the first subscriber handle with a pattern
// that matches the subject, else STATUS_OK. A server that sent no patterns has an empty list and
// never matches, even when it is down.
_status_code _MoxServiceTable::GetUpdateStatus(const char* subject) {
  if (subject == nullptr) return STATUS_OK;
  DQAInfo* d = handles[kSub1].dqaInfo;
  for (ZubHbData* z = d ? d->zubSources : nullptr; z; z = z->next) {
    if (z->reportedStatus == 0) continue;
    MoxField p;
    for (MoxErr e = p.First(&z->patterns); e.code == 0; e = p.Next())
      if (p.Name() && MoxSubject::WildcardMatch2(subject, p.Name()) == 0)
        return static_cast<_status_code>(z->reportedStatus);
  }
  return STATUS_OK;
}

// --- own heartbeats

namespace {
void SendHeartbeat(_MoxServiceTable* t) {
  MoxTransport* pub = t->handles[_MoxServiceTable::kPub].transport;
  if (pub == nullptr) {
    MoxOutput.Err("QUOR3: Publishing has not been activated.\n");
    return;
  }
  // A failed send is only logged. The timer runs on regardless, so the next tick tries again.
  if (pub->SendData(kZubHb, t->dqaHeartbeat) != 0)
    MoxOutput.Err("QUOR3: Error on Publish. Failed to send DQA heartbeat.");
}
}  // namespace

MoxErr MoxServiceTable::StartDQAHeartbeat(uint32_t id, MoxMsg* data, _status_code status) {
  if (impl == nullptr) return Done(moxquor3::kBadMemory);
  _MoxServiceTable* t = impl;
  const uint8_t s = static_cast<uint8_t>(status);
  // The message is built once and then kept and edited, so each tick can send it as it stands. The
  // magic in M is written only here, as later calls do not change it.
  if (t->dqaHeartbeat == nullptr) {
    MoxMsg* m = new MoxMsg();
    m->Append("M", MOXMSG_UINT, 2, &kPubMagic);
    m->Append("U", MOXMSG_UINT, 4, &id);
    if (status != 0) m->Append("S", MOXMSG_UINT, 1, &s);
    if (data) m->Append("D", data);
    t->dqaHeartbeat = m;
  } else {
    MoxMsg* m = t->dqaHeartbeat;
    m->Update("U", MOXMSG_UINT, 4, &id);
    if (status != 0) {
      // Update fails when the previous call left the field out, and Append then adds it. Removing
      // it in the other case keeps an old status from going out with a new call that gives none.
      if (m->Update("S", MOXMSG_UINT, 1, &s).code != 0) m->Append("S", MOXMSG_UINT, 1, &s);
    } else {
      m->Remove("S");
    }
    if (data) {
      if (m->Update("D", data).code != 0) m->Append("D", data);
    } else {
      m->Remove("D");
    }
  }
  // The first call sets a timer of 0 ms, and its callback sends the message and settles into the
  // regular interval. When a timer is already running, the changed message is sent at once and the
  // rhythm is left as it is.
  if (t->dqaHeartbeatTimer == nullptr)
    t->AddTimer(&t->dqaHeartbeatTimer, 0, _MoxServiceTable::SendDQAHeartbeat, t);
  else
    SendHeartbeat(t);
  return Done(moxquor3::kOk);
}

void MoxServiceTable::StopDQAHeartbeat() {
  if (impl) impl->RemoveTimer(impl->dqaHeartbeatTimer);
}

void _MoxServiceTable::SendDQAHeartbeat(void* table, _MoxEventId* id) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(table);
  if (t == nullptr || t->self != t) return;
  if (t->handles[kPub].transport == nullptr || t->dqaHeartbeat == nullptr) {
    MoxOutput.Err("QUOR3: Publishing has not been activated.\n");
    // The heartbeat stops here. Clearing the id lets a later StartDQAHeartbeat set a new timer
    // instead of taking this one for a running one.
    t->dqaHeartbeatTimer = nullptr;
    return;
  }
  SendHeartbeat(t);
  if (MoxSession* s = t->Session()) {
    // Only the table's current timer is set again, so a call without an id, or with an outdated
    // one, sends once and schedules nothing. If the timer cannot be reset, a new one takes its
    // place.
    if (id && t->dqaHeartbeatTimer == id) {
      if (!s->ResetTimer(id, Ms(t->dqaHbInterval)))
        t->AddTimer(&t->dqaHeartbeatTimer, Ms(t->dqaHbInterval), SendDQAHeartbeat, t);
    }
  }
}
