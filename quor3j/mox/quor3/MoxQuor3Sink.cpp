// The packet sink: every image, update, rename and group message of a
// service arrives here as one packed native message, is checked field by
// field with the bounded reader, merged into the cache and handed to the
// subscribers of each subject it carries.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxBytes.h"
#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/session/MoxSubject.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

using moxquor3::Result;

namespace {

constexpr uint16_t kPubMagic = 0x5A89;
constexpr uint8_t kUint = 6;
constexpr uint8_t kMessage = 1;

// The last byte of a UINT of 1 or 2 bytes.
bool SmallUint(const IntMoxField& f, uint8_t& v) {
  // Leaves v untouched when it answers false, so the caller picks the default. Of two bytes the
  // low one is kept: 0x01 0x2C gives 0x2C, that is 44.
  if (f.type != kUint || (f.size != 1 && f.size != 2)) return false;
  v = f.data[f.size - 1];
  return true;
}

// A text of the packet: usable as a C string only when it ends with its NUL
// inside the field. An empty field is the empty text.
bool Text(const IntMoxField& f, const char*& text) {
  if (f.size == 0) {
    text = "";
    return true;
  }
  if (f.data[f.size - 1] != 0) return false;
  text = reinterpret_cast<const char*>(f.data);
  return true;
}

// A field without a name matches nothing.
bool Named(const IntMoxField& f, const char* name) {
  return f.name && std::strcmp(reinterpret_cast<const char*>(f.name), name) == 0;
}

// Reads the next field and, when it has one, its hint (into hint).
// Answers false at the end of the list or when the list is cut short (then
// m.failed is set).
bool NextField(IntMoxMsg& m, IntMoxField& f, IntMoxField* hint) {
  if (!f.getNextField(m)) return false;
  // Cleared for each field, so that a field without a hint does not show the hint of the field
  // before it.
  if (hint) *hint = IntMoxField();
  // This descriptor bit says that a hint follows the field. The hint is read even when the caller
  // passes no place for it, because the cursor must move past it to reach the next field. It is
  // read through a copy, which leaves f on the field itself.
  if (f.descriptor & 0x40) {
    IntMoxField h = f;
    if (!h.getHint(m)) return false;
    if (hint) *hint = h;
  }
  return true;
}

// Prints and answers -1, so that a check can report and leave in one statement. The format must
// take exactly one long.
int Reject(const char* format, long value) {
  MoxOutput.Err(format, value);
  return -1;
}

// How far the reader has come from the message start, for the error texts.
uint32_t Offset(const IntMoxMsg& m) { return static_cast<uint32_t>(m.cur - m.start); }

// Compares the pointer without following it, so it can be asked about a node that may already be
// freed. Token 0 names no node.
bool NodeLive(_MoxServiceTable* t, MoxSubjectNode* n, uint32_t token) {
  auto it = t->liveNodes.find(token);
  return token != 0 && it != t->liveNodes.end() && it->second == n;
}

// Uses the trace log without a test of its own: the caller must have checked
// Tracing("MESSAGE_RECEIVED") first. The hex text is allocated for each dump and freed here;
// without data it stays null, which free accepts.
void TraceReceived(const char* subject, uint8_t type, uint8_t status, const void* data,
                   uint32_t size, const void* entitlement, uint32_t entitlementSize) {
  MoxLog* log = _MoxServiceTable::_moxTrace;
  const char* typeText = Mox_MsgTypeString(type);
  const char* statusText = Mox_RecStatusString(status);
  char* hex = nullptr;
  if (data != nullptr && size > 0) {
    _MoxServiceTable::MoxLogMsgToHex(static_cast<const char*>(data), size, &hex);
    log->Trace("MESSAGE_RECEIVED",
               "Message received\nSubject: %s, Msg Status: %s, Msg Type: %s, Data Size: %d\n"
               "Data In Hex:\n%s\n",
               subject, statusText, typeText, static_cast<int>(size), hex ? hex : "");
  } else {
    log->Trace("MESSAGE_RECEIVED", "Message received\nSubject: %s, Msg Status: %s, Msg Type: %s\n",
               subject, statusText, typeText);
  }
  std::free(hex);
  if (entitlement != nullptr && entitlementSize > 0) {
    hex = nullptr;
    _MoxServiceTable::MoxLogMsgToHex(static_cast<const char*>(entitlement), entitlementSize, &hex);
    log->Trace("MESSAGE_RECEIVED", "Entitlement message received\nData Size: %d\nData In Hex:\n%s\n",
               static_cast<int>(entitlementSize), hex ? hex : "");
    std::free(hex);
  }
}

}  // namespace

// The closure is the table itself. There is no bus subject to fall back on, so the subject must
// come from "W" or from a field name in "D".
void _MoxServiceTable::PtpPacketHandler(char*, void* data, unsigned long size, void* closure) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(closure);
  if (t == nullptr || t->self != t || t->owner == nullptr) return;
  // A size beyond 32 bits is held at the largest 32-bit value instead of wrapping to a small one.
  const uint32_t n = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  t->owner->Quor3_PacketSink(data, n, 0, nullptr, nullptr);
}

// The closure is the listening node, and the table is reached through its service. Subject and
// node go along: the subject names data that carry no name, and the node tells whether this is a
// group or a wildcard listen.
void _MoxServiceTable::BCPacketHandler(char* subject, void* data, unsigned long size,
                                       void* closure) {
  MoxSubjectNode* node = static_cast<MoxSubjectNode*>(closure);
  if (node == nullptr || node->self != node || node->service == nullptr) return;
  _MoxServiceTable* t = node->service->table;
  if (t == nullptr || t->owner == nullptr) return;
  const uint32_t n = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  t->owner->Quor3_PacketSink(data, n, 1, subject, node);
}

int MoxServiceTable::Quor3_PacketSink(void* data, uint32_t size, char broadcast,
                                      char* busSubject, MoxSubjectNode* node) {
  // Runs in three stages: the header and the magic field are checked, then the outer fields are
  // collected, then each subject in "D" is cached and delivered. Answers -1 for a packet it
  // rejects. An answer of 0 may also mean that it stopped early, for instance because a callback
  // ended the table.
  _MoxServiceTable* t = impl;
  if (t == nullptr || t->self != t) return -1;
  if (failSafe && validator && data) {
    // Group messages have other fields than publications, so the listening node decides which
    // validator check applies.
    const bool group = node && node->Has(MoxSubjectNode::kGroup);
    char* bytes = static_cast<char*>(data);
    const MoxErr checked =
        group ? validator->ValidateGroupMsg(bytes, size) : validator->ValidatePubMsg(bytes, size);
    MoxOutput.Err("QUOR3 Fail-Safe status: %s\n", checked.Print(nullptr, 0));
    if (checked.family == moxquor3::kFamily && checked.code == moxquor3::kValidation) return -1;
  }
  if (data == nullptr) {
    MoxOutput.Err("Null MoxMsg msg data\n");
    return -1;
  }
  unsigned char* packet = static_cast<unsigned char*>(data);
  IntMoxMsg m;
  if (!m.Init(packet, size)) {
    // A packet shorter than four bytes has no magic to show and is reported as 0.
    const uint32_t magic = size >= 4 ? mox_be::LoadU32(packet) : 0;
    return Reject("Invalid MoxMsg message magic 0x%lx\n", magic);
  }
  const uint32_t magic = mox_be::LoadU32(packet);
  // Init may accept a magic of another kind; the field reader below is used for the native kind
  // alone.
  if (magic != MOXMSG_KIND_NATIVE) return Reject("Invalid MoxMsg message magic 0x%lx\n", magic);
  if (packet[4] > 2) return Reject("Invalid MoxMsg message version %ld\n", packet[4]);
  // A length word that passes the bytes received cannot be read.
  if (m.length > size - MOXMSG_HEADER_SIZE)
    return Reject("Could not get next field %ld\n", 0);

  IntMoxField f, hint;
  // The first field must be the magic, an unsigned integer of exactly two bytes. An empty list and
  // a list cut short get different messages.
  if (!NextField(m, f, nullptr)) {
    if (m.failed) return Reject("Could not get next field %ld\n", Offset(m));
    return Reject("Could not get MoxMsg magic value %ld\n", 0);
  }
  if (f.type != kUint) return Reject("Could not get MoxMsg magic value %ld\n", f.type);
  if (f.size != 2) return Reject("Wrong size MoxMsg magic value %ld\n", f.size);
  const uint16_t pubMagic = mox_be::LoadU16(f.data);
  if (pubMagic != kPubMagic) {
    // Other packets may share the bus, so this is reported only when listens are traced.
    if (traceListens) MoxOutput.Err("QUOR3: received non-QUOR3 packet 0x%x\n", pubMagic);
    return -1;
  }

  // The reader already stands behind the magic field, and GroupCallback goes on from there. It
  // reports its own errors, so the answer here is 0 either way.
  if (node && node->Has(MoxSubjectNode::kGroup)) {
    node->service->GroupCallback(&m, busSubject, data, size, node);
    return 0;
  }

  // Values for fields that are absent. A malformed "I" differs from a missing one: it gives 0
  // instead of 1.
  uint8_t type = MOX_MSG_UPDATE, status = 0, expiry = 0, indicator = 1, cacheFlags = 0;
  uint16_t group = 0;
  bool hasGroup = false;
  uint32_t zub = 0, dataType = 0;
  const char* statusText = nullptr;
  const char* named = nullptr;  // "W"
  unsigned char* route = nullptr;
  uint8_t routeLength = 0;
  IntMoxField dataField;
  bool hasData = false;
  while (NextField(m, f, nullptr)) {
    // Only names of exactly one character count here; others are passed over, as are letters that
    // the switch does not know.
    if (f.name == nullptr || f.name[0] == 0 || f.name[1] != 0) continue;
    switch (f.name[0]) {
      case 'T':
        if (!SmallUint(f, type)) type = MOX_MSG_UPDATE;
        break;
      case 'S':
        if (!SmallUint(f, status)) status = 0;
        break;
      case 'E':
        if (!SmallUint(f, expiry)) expiry = 0;
        break;
      case 'I':
        if (!SmallUint(f, indicator)) {
          MoxOutput.Err("Bad indicator\n");
          indicator = 0;
        }
        break;
      case 'G':
        // Most malformed numbers fall back to a default, but a bad group id rejects the whole
        // packet, before any node has been changed.
        if (f.type != kUint || f.size != 2) {
          MoxOutput.Err("Bad group id\n");
          return -1;
        }
        group = mox_be::LoadU16(f.data);
        hasGroup = true;
        break;
      case 'U':
        // 0 stands for no value: the node then keeps the zubId it has.
        zub = f.type == kUint && f.size == 4 ? mox_be::LoadU32(f.data) : 0;
        break;
      case 'f':
        cacheFlags = f.type == kUint && f.size == 1 ? f.data[0] : 0;
        break;
      case 't':
        if (f.type == kUint && f.size == 1)
          dataType = f.data[0];
        else if (f.type == kUint && f.size == 2)
          dataType = mox_be::LoadU16(f.data);
        else if (f.type == kUint && f.size == 4)
          dataType = mox_be::LoadU32(f.data);
        else
          dataType = 0;
        break;
      case 'F':
        if (!Text(f, statusText)) return Reject("Could not get next field %ld\n", Offset(m));
        break;
      case 'L':
        // At most the 255 bytes its length byte can tell.
        route = f.data;
        routeLength = f.size > 255 ? 255 : static_cast<uint8_t>(f.size);
        break;
      case 'W':
        if (!Text(f, named)) return Reject("Could not get next field %ld\n", Offset(m));
        break;
      case 'D':
        // "D" must itself be a message, since its fields are the subjects. It is only remembered
        // here, because fields behind it, such as "W" or "S", still apply to its subjects.
        if (f.type != kMessage) return Reject("Data section type is not MOXMESSAGE %ld\n", f.type);
        dataField = f;
        hasData = true;
        break;
      default: break;
    }
  }
  // NextField answers false both at the end and on a cut list; failed tells them apart.
  if (m.failed) return Reject("Could not get next field %ld\n", Offset(m));
  // Bit 0x02 marks an image for CacheStep. A point-to-point packet without "I" thus gets 1 | 2 = 3
  // and is cached as an image, while the same packet by broadcast stays 1 and is an update.
  if (!broadcast) indicator |= 0x02;

  // The subjects of "D", one at a time; without any, once without data.
  IntMoxMsg d;
  d.start = d.cur = hasData ? dataField.data : nullptr;
  d.end = hasData ? dataField.data + dataField.size : nullptr;
  d.length = hasData ? dataField.size : 0;
  bool more = hasData && NextField(d, f, &hint);
  if (d.failed) return Reject("Could not get hint %ld\n", Offset(d));
  // Lets the loop body run once for a packet without subjects, such as a pure status message,
  // which is then delivered with a null value.
  const bool none = !more;
  // Held by this call so that it can still be asked once a callback has ended the table. It must
  // be tested before t or a member is touched again.
  MoxQuor3Alive alive = t->alive;
  // A callback may unsubscribe the listen's own node and with it free the
  // node: what the later subjects need of it is taken now, and the node is
  // read again only while its token still names it.
  const bool wildcardListen = node && node->Has(MoxSubjectNode::kIsWildcard);
  const uint32_t listenToken = node ? node->token : 0;
  while (more || none) {
    const char* fieldName = more ? reinterpret_cast<const char*>(f.name) : nullptr;
    // "W" goes before the field's own name, and that before the bus subject. With "W" set, all
    // fields of "D" are delivered under that one name.
    const char* subject = named ? named : fieldName ? fieldName : busSubject;
    if (subject == nullptr) return 0;
    // An empty field gives a null value, which skips the cache step but is still delivered.
    void* value = more && f.size ? f.data : nullptr;
    const uint32_t valueSize = more ? f.size : 0;
    void* entitlement = more && hint.data ? hint.data : nullptr;
    const uint32_t entitlementSize = entitlement ? hint.size : 0;

    MoxSubjectNode* n = nullptr;
    IntMoxCacheMsg ref;
    // A wildcard listen hands each matching subject to its one node. Otherwise the cache leads
    // from the subject to its node, through the item's user data.
    if (wildcardListen) {
      // The wildcard's node is gone: nothing of this listen is left to serve.
      if (!NodeLive(t, node, listenToken) || node->self != node) return 0;
      if (MoxSubject::WildcardMatch2(subject, node->subject.c_str()) == 0) n = node;
      if (t->cache) t->cache->Find(subject, &ref);
    } else if (t->cache && t->cache->Find(subject, &ref)) {
      n = t->NodeOf(ref.item->UserData());
    }
    // A subject without a node is skipped, and the next field of "D" is still served.
    if (n && n->self == n) {
      const uint32_t token = n->token;
      if (zub > 0) n->zubId = zub;
      if (hasGroup) n->groupId = group;
      // A raw node does not act on a rename; it receives it through DataUpdate like other
      // messages.
      if (type == MOX_MSG_RENAME && !n->Has(MoxSubjectNode::kRaw)) {
        const char* target = nullptr;
        // The field's value is the new subject. A missing, empty or unterminated one rejects the
        // packet, though subjects before it have been served.
        if (value == nullptr || !Text(f, target))
          return Reject("Could not get next field %ld\n", Offset(d));
        const std::string to = target;
        const MoxErr renamed = n->Rename(to.c_str(), static_cast<_status_code>(status), data, size);
        if (!*alive) return 0;
        lastError = renamed;
        // A rename can leave the node without subscribers. It is deleted here only if it is still
        // live and its service is not being walked, because a walk still has to read the node's
        // link.
        if (renamed.code == 0 && NodeLive(t, n, token) && n->subscribers == nullptr &&
            !(n->service->pending & moxquor3::kWalking))
          delete n;
      } else {
        // A broadcast image replaces what the subscribers hold, so their initial-image marks are
        // cleared before it is cached and delivered.
        if (broadcast && (indicator & 0x02) && !n->Has(MoxSubjectNode::kIsWildcard))
          n->ResyncSubject();
        if (n->Has(MoxSubjectNode::kCacheEnabled) && value) {
          // A false answer means the data were altered in place and cannot be read any more, so
          // neither this subject nor the later ones are delivered.
          if (!t->CacheStep(n, subject, indicator, value, valueSize, &ref)) return 0;
        }
        if (expiry > 0) n->SetExpireTime(expiry);
        if (_MoxServiceTable::Tracing("MESSAGE_RECEIVED"))
          TraceReceived(subject, type, status, value, valueSize, entitlement, entitlementSize);
        n->DataUpdate(subject, indicator, static_cast<_ticker_msg_t>(type),
                      static_cast<_status_code>(status), cacheFlags, value, valueSize, statusText,
                      dataType, entitlement, entitlementSize, data, size, &ref, routeLength, route);
        // The callbacks in DataUpdate may have ended the table; nothing of t may be read before
        // this test.
        if (!*alive || t->self != t) return 0;
      }
    }
    if (none) break;
    more = NextField(d, f, &hint);
    // The subjects read before the cut have already been delivered; the error covers just the
    // rest.
    if (d.failed) return Reject("Could not get next field %ld\n", Offset(d));
  }
  return 0;
}

bool _MoxServiceTable::CacheStep(MoxSubjectNode* node, const char* subject, uint8_t indicator,
                                 void* data, uint32_t size, IntMoxCacheMsg* ref) {
  // The message reads the data where they lie.
  MoxMsg msg;
  // Data that cannot be unpacked are not cached, but the answer is true, so the subscribers still
  // get them. A failed cache call is treated the same way.
  if (msg.UnPack(static_cast<char*>(data), size).code != 0) return true;
  const uint32_t kind = msg.Kind();
  const bool jform = kind == MOXMSG_KIND_JFORM;
  // The cache is shared by all nodes and keeps its modes between messages, so both are set again
  // for each one: 1 for JFORM, the table's own settings otherwise.
  const uint8_t recordAsCached = jform ? 1 : recTypeAsCached;
  cache->AllowJFormExtraction(jform ? 1 : jformExtraction);
  cache->SetRecTypeAsCached(recordAsCached);
  MoxCacheMsg h;
  // Bit 0x02 clear means an update. For example, indicator 1 is merged into a cached item, while
  // indicator 3 goes to the insert branch.
  const bool update = !(indicator & 0x02);
  if (update && node->Has(MoxSubjectNode::kIsCached)) {
    if ((jform || kind == MOXMSG_KIND_KFORM) && recordAsCached == 1) {
      // Shortens the message in its own buffer and answers the new length. As msg reads from that
      // same buffer, it must be reset and unpacked again with the new length. A result of 0 or
      // above the old size stops the packet.
      const uint32_t left = MoxMsg::RemoveQuorControls(static_cast<char*>(data), size);
      if (left == 0 || left > size) return false;
      msg.CleanUp(1);
      if (msg.UnPack(static_cast<char*>(data), left).code != 0) return false;
    }
    const MoxErr found = cache->Find(subject, &h);
    // kNoData counts as found: the item exists and merely holds no data yet.
    if (found.code == moxcache::kOk || found.code == moxcache::kNoData) {
      // The change marks tell this update's changes only.
      MoxCacheView all;
      h.ClearDeltas(&all);
      // The update may move the item to a larger block, so the node is handed the item's address
      // again afterwards.
      const MoxErr merged = h.Update(&msg, nullptr);
      if (merged.code == moxcache::kOk || merged.code == moxcache::kOverwritten ||
          merged.code == moxcache::kNoData || merged.code == 17)
        node->SetCacheObject(h.UserData());
    }
  } else if (update && node->Has(MoxSubjectNode::kQuery)) {
    // Nothing is cached before the image of a query.
  } else {
    const MoxErr found = cache->Find(subject, &h);
    // For a query, an item that already holds data is left as it is; the image is inserted only
    // where there is no item or an empty one.
    if (!(node->Has(MoxSubjectNode::kQuery) && found.code == moxcache::kOk)) {
      const MoxErr inserted = cache->Insert(subject, &msg, &h);
      if (inserted.code == moxcache::kOk || inserted.code == moxcache::kOverwritten ||
          inserted.code == moxcache::kNoData) {
        // Only an image marks the node as cached. An update that arrives first is inserted but
        // leaves the mark clear, so the next update is inserted as well instead of being merged.
        if (!update) node->Set(MoxSubjectNode::kIsCached, true);
        node->SetCacheObject(h.UserData());
      }
    }
  }
  // A step that moved the item to a larger block and then failed leaves no
  // handle, and the reference taken before the step (a wildcard listen's)
  // naming the freed block: it is taken again.
  if (h.Item())
    h.SetIntMoxCacheMsg(ref);
  else
    cache->Find(subject, ref);
  return true;
}

// --- expiry and resynchronisation

uint8_t MoxSubjectNode::intervalSpreadCount = 0;

// Turns the expiry into a count of half its value, at least 1, and starts timeoutsLeft at a spread
// position from 0 to count - 1. The counter is shared by all nodes, so nodes with the same expiry
// start at different positions. With expiry 10 the count is 5, and a counter of 7 gives 7 % 5 = 2.
void MoxSubjectNode::SetExpireTime(uint8_t expiry) {
  timeoutCount = static_cast<uint8_t>(expiry / 2);
  if (timeoutCount == 0) timeoutCount = 1;
  ++intervalSpreadCount;
  // For a power of two the mask equals the remainder: expiry 16 gives count 8, and a counter of 13
  // gives 13 & 7 = 5.
  if ((timeoutCount & (timeoutCount - 1)) == 0)
    timeoutsLeft = static_cast<uint8_t>(intervalSpreadCount & (timeoutCount - 1));
  else
    timeoutsLeft = static_cast<uint8_t>(intervalSpreadCount % timeoutCount);
}

// Makes the active subscribers wait for an initial image again. Those whose request type has its
// low bit clear also cause a BatchSend for this node; cancelled and inactive ones are passed over.
void MoxSubjectNode::ResyncSubject() {
  for (MoxSubscNode* s = subscribers; s; s = s->next) {
    if (!s->Has(MoxSubscNode::kActive) || s->RequestType() == MoxSubscNode::kCancelled) continue;
    s->flags &= ~MoxSubscNode::kInitReceived;
    if (service && IsActiveSubscriber() && !(s->RequestType() & 1)) service->BatchSend(16, this);
  }
}

// One active, uncancelled subscriber whose request type has its low bit clear is enough. A
// wildcard node or one without a subject answers false at once.
bool MoxSubjectNode::FollowsUpdates() const {
  if (Subject() == nullptr || Has(kIsWildcard)) return false;
  for (MoxSubscNode* s = subscribers; s; s = s->next)
    if (s->Has(MoxSubscNode::kActive) && s->RequestType() != MoxSubscNode::kCancelled &&
        !(s->RequestType() & 1))
      return true;
  return false;
}

void MoxSubjectNode::RequestAgain() {
  // The two conditions are independent, so a node may put both requests in the batch.
  if (Requested() & 4) service->BatchSend(0x80, this);
  if (Has(kSnapshot)) service->BatchSend(1, this);
}

// --- renames

MoxErr MoxSubjectNode::Rename(const char* target, _status_code status, void* wire,
                              uint32_t wireSize) {
  // First tells each subscriber and sorts out those that cannot go along, then moves the node and
  // its cache item to the new subject. The callbacks may free the node or end the table, and the
  // method may delete the node itself, so the caller must check the token before using the node
  // again.
  _MoxServiceTable* t = GetServiceTable();
  MoxQuor3Alive alive = t->alive;
  const uint32_t myToken = token;
  // Must be asked after each callback before a member is touched. The alive flag comes first,
  // since the token lookup needs the table.
  auto live = [&] { return *alive && NodeLive(t, this, myToken); };
  // The notices below point into this copy, so it has to last through all the callbacks.
  const std::string to = target;
  const std::string from = subject;
  msgType = MOX_MSG_RENAME;
  recStatus = static_cast<uint8_t>(status);
  // The old subject is given up in any case; the new one is listened to only by a node that
  // follows renames.
  StopListen();
  if (Has(kFollowRename)) Listen(to.c_str());

  _MoxQuor3SubUpdate notice;
  notice.node = this;
  notice.subject = to.c_str();
  notice.msgType = MOX_MSG_RENAME;
  notice.status = status;
  notice.zubId = zubId;
  notice.newGroupId = groupId;
  notice.wireData = wire;
  notice.wireDataSize = wireSize;
  // The mark may already be set by a caller further up. Then that caller keeps the duty to tidy
  // the list or delete the node, and the mark is put back as it was.
  const bool wasInUpdate = Has(kInUpdate);
  Set(kInUpdate, true);
  MoxSubscNode* next = nullptr;
  for (MoxSubscNode* s = subscribers; s; s = next) {
    // Read again after each callback, because the callback may have changed the list behind s.
    next = s->next;
    if (!s->Has(MoxSubscNode::kInactive) && s->callback) {
      s->callback(s, &notice);
      if (!live()) return Result(moxquor3::kOk);
      next = s->next;
    }
    if (s->Has(MoxSubscNode::kIsDead) || s->RequestType() == MoxSubscNode::kCancelled) continue;
    // Without kFollowRename the subscription ends under the old name, after the subscriber has
    // been told of the rename.
    if (!Has(kFollowRename)) {
      CancelSubscriber(s, 8, from.c_str());
      continue;
    }
    if (s->Has(MoxSubscNode::kActive) && !(s->RequestType() & 1)) service->BatchSend(8, this);
    char allowed = 1;
    if (t->subscribeCallout) {
      // The subscriber was admitted to the old subject, so the callout is asked again for the new
      // one. Only an answer of 1 admits; without a callout all are admitted.
      SBECalloutNode probe(to.c_str(), s->UserName(), s->HostName(), s->closure);
      allowed = t->subscribeCallout(&probe, nullptr, t->subscribeCalloutData);
      if (!live()) return Result(moxquor3::kOk);
      next = s->next;
    }
    if (allowed == 1) {
      // Data received under the old name do not count as the initial image of the new one.
      s->flags &= ~MoxSubscNode::kInitReceived;
      continue;
    }
    // A refused subscriber is detached before its callback, so the callback finds it no longer
    // tied to this node. Its last notice is a drop with the denied status.
    RemoveSubscriber(s, 10, to.c_str());
    s->node = nullptr;
    if (!s->Has(MoxSubscNode::kInactive) && s->callback) {
      _MoxQuor3SubUpdate denied;
      denied.subject = to.c_str();
      denied.msgType = MOX_MSG_DROP;
      denied.status = STATUS_ENTITLEMENT_DENIED;
      denied.zubId = zubId;
      denied.newGroupId = groupId;
      s->callback(s, &denied);
      if (!live()) return Result(moxquor3::kOk);
    }
  }
  Set(kInUpdate, wasInUpdate);
  // No subscription is left. The node deletes itself unless an outer update still runs on it.
  if (!Has(kSubscribed)) {
    if (!wasInUpdate) delete this;
    return Result(moxquor3::kOk);
  }
  if (!wasInUpdate) CleanSubscList();
  // A node that does not follow is finished here: its cache item and subject stay as they are.
  if (!live() || !Has(kFollowRename)) return Result(moxquor3::kOk);

  MoxCacheMsg item;
  if (t->cache) {
    const MoxErr old = t->cache->Find(from.c_str(), &item);
    // The item of the old name goes, so that later packets for that name no longer lead to this
    // node.
    if (old.code == moxcache::kOk || old.code == moxcache::kNoData) item.Delete();
  }
  // The subscribers are lifted off and added again below, either to this node or to the one that
  // already serves the new subject.
  MoxSubscNode* list = subscribers;
  subscribers = nullptr;
  // Pointed into the item just deleted.
  cacheSlot = nullptr;
  Set(kIsCached, false);
  Set(kInitReceived, false);
  const MoxErr found = t->cache ? t->cache->Find(to.c_str(), &item) : moxcache::Result(1);
  if (found.code == moxcache::kOk || found.code == moxcache::kNoData) {
    // Two nodes for one subject are not kept. If the new name already has a node, the subscribers
    // join it and this one is left empty.
    MoxSubjectNode* other = t->NodeOf(item.UserData());
    if (other && other != this) {
      // This node leaves its service: the sink deletes it once it is empty.
      service->RemoveSubject(this);
      if (list) other->AddSubscNodeList(list, 0, 0);
      return Result(moxquor3::kOk);
    }
  }
  // Inserted without a message: the item is there to tie the new subject to this node and gets its
  // data with the first image.
  const MoxErr inserted =
      t->cache ? t->cache->Insert(to.c_str(), nullptr, &item) : moxcache::Result(1);
  if (inserted.code != moxcache::kOk && inserted.code != moxcache::kOverwritten &&
      inserted.code != moxcache::kNoData) {
    MoxOutput.Err("%s\n", inserted.Print(nullptr, 0));
    // The subscribers cannot follow: each is told once before it is
    // detached.
    _MoxQuor3SubUpdate full;
    full.subject = to.c_str();
    full.msgType = MOX_MSG_DROP;
    full.status = STATUS_CACHE_FULL;
    full.zubId = zubId;
    full.newGroupId = groupId;
    while (MoxSubscNode* s = list) {
      // The subscriber is taken off the list and unlinked before its callback and is not touched
      // after it, so the callback may dispose of it.
      list = s->next;
      s->next = nullptr;
      s->node = nullptr;
      if (s->callback && !s->Has(MoxSubscNode::kIsDead)) {
        s->callback(s, &full);
        if (!*alive) return Result(moxquor3::kCacheFailed);
      }
    }
    return Result(moxquor3::kCacheFailed);
  }
  subject = to;
  // The item stores the node's token, not its address. PacketSink passes this user data to NodeOf
  // to get from a subject to its node.
  std::memcpy(item.UserData(), &token, sizeof token);
  SetCacheObject(item.UserData());
  // A node that became a wildcard node caches nothing: the images of the
  // subjects it matches belong to no node.
  if (Has(kIsWildcard)) Set(kCacheEnabled, false);
  // Comes last, as the subscribers must be added to a node that already has its new subject and
  // cache item.
  if (list) AddSubscNodeList(list, 0, 0);
  return Result(moxquor3::kOk);
}

// --- group messages

void MoxService::GroupCallback(IntMoxMsg* fields, char* busSubject, void* data, uint32_t size,
                               MoxSubjectNode*) {
  // Collects the fields, then acts by group type. A missing or malformed GRP_MSG_TYPE stays
  // unknown and changes nothing.
  uint8_t groupType = MOX_MSG_UNKNOWN, msgType = MOX_MSG_TRANSIENT, recStatus = 0;
  uint16_t oldGroup = 0, newGroup = 0;
  bool hasOld = false, hasNew = false, hasStatus = false, hasZub = false;
  uint32_t zub = 0;
  const char* subjectText = nullptr;
  const char* statusText = nullptr;
  unsigned char* route = nullptr;
  uint8_t routeLength = 0;
  IntMoxField f;
  while (NextField(*fields, f, nullptr)) {
    if (Named(f, "GRP_MSG_TYPE")) {
      if (!SmallUint(f, groupType)) groupType = MOX_MSG_UNKNOWN;
    } else if (Named(f, "MSG_TYPE")) {
      if (!SmallUint(f, msgType)) msgType = MOX_MSG_TRANSIENT;
    } else if (Named(f, "OLD_GROUP") || Named(f, "NEW_GROUP")) {
      // A group id of the wrong type or size is ignored; its has-flag stays false, and the actions
      // that need it are skipped.
      if (f.type == kUint && f.size == 2) {
        (f.name[0] == 'O' ? oldGroup : newGroup) = mox_be::LoadU16(f.data);
        (f.name[0] == 'O' ? hasOld : hasNew) = true;
      }
    } else if (Named(f, "REC_STATUS")) {
      if (f.type == kUint && f.size > 0) {
        // Takes the last byte of an integer of any size, unlike SmallUint, which stops at two.
        recStatus = f.data[f.size - 1];
        hasStatus = true;
      }
    } else if (Named(f, "SUBJECT")) {
      // An unterminated text drops the message before a node has been changed or a callback
      // called.
      if (!Text(f, subjectText)) {
        MoxOutput.Err("Could not get next field %ld\n", static_cast<long>(Offset(*fields)));
        return;
      }
    } else if (Named(f, "U")) {
      if (f.type == kUint && f.size == 4) {
        zub = mox_be::LoadU32(f.data);
        hasZub = true;
      }
    } else if (Named(f, "F")) {
      if (!Text(f, statusText)) {
        MoxOutput.Err("Could not get next field %ld\n", static_cast<long>(Offset(*fields)));
        return;
      }
    } else if (Named(f, "L")) {
      route = f.data;
      routeLength = f.size > 255 ? 255 : static_cast<uint8_t>(f.size);
    }
  }
  // Tested before acting, so a list cut short has no partial effect.
  if (fields->failed) {
    MoxOutput.Err("Could not get next field %ld\n", static_cast<long>(Offset(*fields)));
    return;
  }
  _MoxQuor3SubUpdate notice;
  notice.subject = subjectText ? subjectText : busSubject;
  notice.msgType = static_cast<_ticker_msg_t>(msgType);
  notice.status = static_cast<_status_code>(recStatus);
  notice.groupMsgType = static_cast<_ticker_msg_t>(groupType);
  notice.oldGroupId = oldGroup;
  notice.newGroupId = newGroup;
  notice.zubId = zub;
  notice.routeList = route;
  notice.routeListLength = routeLength;
  notice.indicator = 0x40;
  notice.dataStatus = statusText;

  _MoxServiceTable* t = table;
  MoxQuor3Alive alive = t->alive;
  typedef void (*DqaCallback)(MoxQuor3SubUpdate*, void*);
  // Hands the notice to the table-wide callback when mode bit 4 is set, with a fixed text in place
  // of the packet's status text, which is put back afterwards. Answers false only when the
  // callback ended the table; without a callback the work goes on.
  auto tell = [&](const char* text) {
    if (t->dqaCallback == nullptr || !(t->dqaCallbackMode & 4)) return true;
    notice.dataStatus = text;
    reinterpret_cast<DqaCallback>(t->dqaCallback)(&notice, t->dqaCallbackData);
    notice.dataStatus = statusText;
    return *alive;
  };
  // A message without "U" concerns nodes of any zubId; with "U" = 5 it touches only nodes whose
  // zubId is 5.
  auto sameZub = [&](MoxSubjectNode* n) { return !hasZub || n->zubId == zub; };
  switch (groupType) {
    case MOX_MSG_GROUP_STATUS: {
      if (!tell("Group Status Received")) return;
      // Passing the status on to the nodes needs an old group, a status and mode bit 2. Merge and
      // change do not depend on that bit.
      if (!hasOld || !hasStatus || !(t->dqaCallbackMode & 2)) return;
      // While this mark is set, the sink does not delete emptied nodes, so the link to the older
      // node can still be read after DataUpdate. A walk inside another leaves the mark and the
      // final CleanSubjList to the outer one.
      const bool wasWalking = pending & moxquor3::kWalking;
      pending |= moxquor3::kWalking;
      for (MoxSubjectNode* n = newestNode; n; n = n->older) {
        if (n->Has(MoxSubjectNode::kIsWildcard) || n->groupId != oldGroup || !sameZub(n)) continue;
        // Raw nodes receive the whole packet; the others get just the status, without wire data.
        const bool raw = n->Has(MoxSubjectNode::kRaw);
        n->DataUpdate(n->subject.c_str(), 0x41, static_cast<_ticker_msg_t>(msgType),
                      static_cast<_status_code>(recStatus), 0, nullptr, 0, statusText, 0, nullptr,
                      0, raw ? data : nullptr, raw ? size : 0, nullptr, routeLength, route);
        // Once the table has ended, neither n nor this service's members may be read.
        if (!*alive) return;
      }
      if (!wasWalking) {
        pending &= static_cast<uint16_t>(~moxquor3::kWalking);
        CleanSubjList();
      }
      break;
    }
    case MOX_MSG_GROUP_MERGE:
      // Each matching node is renumbered, wildcard nodes included: with old group 3 and new group
      // 7, a node in group 3 moves to 7 and one in group 4 stays.
      if (!tell("Group Merge Received")) return;
      if (hasOld && hasNew)
        for (MoxSubjectNode* n = newestNode; n; n = n->older)
          if (n->groupId == oldGroup && sameZub(n)) n->groupId = newGroup;
      break;
    case MOX_MSG_GROUP_CHANGE:
      if (!tell("Group Change Received")) return;
      // Moves a single node, found through its cache item. The name must come from the SUBJECT
      // field; the bus subject is not used in its place.
      if (subjectText && hasNew && t->cache) {
        IntMoxCacheMsg ref;
        if (t->cache->Find(subjectText, &ref))
          if (MoxSubjectNode* n = t->NodeOf(ref.item->UserData()))
            if (sameZub(n)) n->groupId = newGroup;
      }
      break;
    default: break;
  }
}
