// Publishing and contribution: publications batched per service under one
// header (or sent at once), contributions batched per service as requests
// whose replies hand each item's closure back to the contribution callback.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "mox/MoxBytes.h"
#include "mox/MoxOutput.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/transport/MoxTransport.h"

using moxquor3::Result;

namespace {

// Goes out as the first field, "M", of both publications and contributions, and Quor3_ContribSink
// drops a reply that does not start with the same number.
constexpr uint16_t kPubMagic = 0x5A89;
// These three are compared with the type of a received field when a reply is read.
constexpr uint8_t kMessage = 1;
constexpr uint8_t kString = 2;
constexpr uint8_t kUint = 6;
// The two values accepted for MOX_PROPERTY_REQUEST_TYPE; a publication without that property is
// batched.
constexpr int kBatched = 10;
constexpr int kImmediate = 11;
constexpr size_t kMaxName = 255;
// Bits of the dqaChannel setting, not numbers of channels: a setting of 6 starts the listening for
// both publishing and contributing.
constexpr uint8_t kPubChannel = 2;
constexpr uint8_t kContribChannel = 4;

using PubHeader = MoxQuor3PubHeader;

// A value sent in as few bytes as it needs: 1 up to 254, 4 above 0xFFFE.
void AppendSized(MoxMsg& m, const char* name, uint32_t v) {
  // The cast selects the width that is written: 254 takes one byte, 255 and 65534 take two, 65535
  // takes four.
  if (v <= 254)
    m.Append(name, static_cast<unsigned char>(v));
  else if (v > 0xFFFE)
    m.Append(name, v);
  else
    m.Append(name, static_cast<unsigned short>(v));
}

// The identity is a nested message, so its "U" and "A" do not clash with the header's "U" and the
// outer "A". A batch passes the table's own user and host, an immediate publication those given
// with the call.
void AppendIdentity(MoxMsg& m, const char* user, const char* host, const char* app, uint32_t pid) {
  MoxMsg identity;
  identity.Append("U", user);
  identity.Append("H", host);
  identity.Append("A", app);
  identity.Append("P", pid);
  m.Append("A", &identity);
}

// "M" and the header fields that differ from their empty values, up to "L".
void AppendHeader(MoxMsg& m, const PubHeader& h, bool wideControl) {
  m.Append("M", static_cast<unsigned short>(kPubMagic));
  if (h.control != 0) {
    if (wideControl)
      m.Append("C", static_cast<unsigned short>(h.control));
    else
      m.Append("C", static_cast<unsigned char>(h.control));
  }
  // The value left out is MOX_MSG_UPDATE, which is 1, so a type of 0 (MOX_MSG_VERIFY) is written.
  // The fields after it are left out at 0 or when empty.
  if (h.type != MOX_MSG_UPDATE) m.Append("T", static_cast<unsigned char>(h.type));
  if (h.status != 0) m.Append("S", static_cast<unsigned char>(h.status));
  if (h.group != 0) m.Append("G", static_cast<unsigned short>(h.group));
  if (h.zub != 0) m.Append("U", h.zub);
  if (h.cacheFlags != 0) AppendSized(m, "f", h.cacheFlags);
  if (h.dataType != 0) AppendSized(m, "t", h.dataType);
  if (!h.statusText.empty()) m.Append("F", h.statusText.c_str());
  // Sent as counted bytes rather than as a text, since a route may contain zero bytes.
  if (!h.route.empty())
    m.Append("L", MOXMSG_OPAQUE, static_cast<uint32_t>(h.route.size()), h.route.data());
}

// One subject's data appended to the current level of msg: OPAQUE (named by
// the subject when named, with the entitlement data as its hint), or,
// without data, an empty message named by the subject (nothing unnamed).
void AddSubjectDataToMsg(MoxMsg& msg, const char* subject, void* data, uint32_t size,
                         void* entitlementData, uint32_t entitlementSize, bool named) {
  // A null pointer and a size of 0 both count as no data, whatever the other one says.
  if (data != nullptr && size != 0) {
    const char* name = named ? subject : nullptr;
    if (entitlementData != nullptr && entitlementSize != 0)
      msg.Append(name, MOXMSG_OPAQUE, size, data, MOXMSG_OPAQUE, entitlementSize, entitlementData);
    else
      msg.Append(name, MOXMSG_OPAQUE, size, data);
  } else if (named) {
    MoxMsg empty;
    msg.Append(subject, &empty);
  }
}

// The service of a subject: up to its first '.', at most 255 characters.
std::string ServiceOf(const char* subject) {
  // "ABC.DEF.G" gives "ABC"; a subject without a dot is its own service.
  const char* dot = std::strchr(subject, '.');
  size_t n = dot ? static_cast<size_t>(dot - subject) : std::strlen(subject);
  return std::string(subject, n < kMaxName ? n : kMaxName);
}

// Null gives an empty text, which AppendHeader leaves out. strnlen stops at the limit, so a longer
// text is not read to its end.
std::string Cut(const char* text) {
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, kMaxName));
}

// The value of a UINT of 1, 2, 4 or 8 bytes.
bool UintValue(const IntMoxField& f, uint64_t& v) {
  // On false v is left untouched, so callers set it beforehand. Eight bytes are joined from two
  // halves, the high one first: halves of 1 and 2 give 0x100000002.
  if (f.type != kUint || f.data == nullptr) return false;
  switch (f.size) {
    case 1: v = f.data[0]; return true;
    case 2: v = mox_be::LoadU16(f.data); return true;
    case 4: v = mox_be::LoadU32(f.data); return true;
    case 8: v = (uint64_t(mox_be::LoadU32(f.data)) << 32) | mox_be::LoadU32(f.data + 4); return true;
    default: return false;
  }
}

// A text of the packet that ends with its NUL inside the field.
const char* TextOf(const IntMoxField& f) {
  // The result points into the packet and lives no longer than it does. A text without its NUL
  // gives null, so whoever reads the result cannot run past the field.
  if (f.type != kString) return nullptr;
  if (f.size == 0) return "";
  if (f.data == nullptr || f.data[f.size - 1] != 0) return nullptr;
  return reinterpret_cast<const char*>(f.data);
}

// Steps to the next field and reads its hint when the descriptor says there is one; otherwise hint
// stays cleared, which callers see as a descriptor of 0. False means the end or an unreadable
// field or hint alike, so a loop over the fields just stops.
bool NextField(IntMoxMsg& m, IntMoxField& f, IntMoxField& hint) {
  hint = IntMoxField();
  if (!f.getNextField(m)) return false;
  if (f.descriptor & 0x40) {
    // The hint is read through a copy, so f still describes the field itself.
    IntMoxField h = f;
    if (!h.getHint(m)) return false;
    hint = h;
  }
  return true;
}

// The second character must be the NUL, so "S" matches but a longer name starting with S does not.
bool SingleLetter(const IntMoxField& f, char c) {
  return f.name != nullptr && f.name[0] == static_cast<unsigned char>(c) && f.name[1] == 0;
}

// The type that the untyped contribCallback is cast back to; a function of any other signature set
// there would be called wrongly.
typedef void (*ContribCallback)(MoxQuor3SubUpdate* update, void* closure);

}  // namespace

// Reads the whole option list before it touches the batch, so a bad option leaves what is queued
// as it was. A batched publication returns kOk once it is queued, ahead of any sending; only an
// immediate one can report a failed send.
MoxErr MoxServiceTable::Publish(const char* subject, _ticker_msg_t type, _status_code status,
                                void* data, uint32_t size, void* entitlementData,
                                uint32_t entitlementSize, void* closure, int property, ...) {
  _MoxServiceTable* t = impl;
  if (t == nullptr || t->self != t) return Done(moxquor3::kBadArg);
  PubHeader h;
  h.type = static_cast<uint8_t>(type);
  h.status = static_cast<uint8_t>(status);
  int requestType = kBatched;
  const char* host = nullptr;
  const char* user = nullptr;
  const void* route = nullptr;
  uint8_t routeLength = 0;
  va_list args;
  va_start(args, property);
  for (int p = property; p != MOX_PROPERTY_END; p = va_arg(args, int)) {
    switch (p) {
      case MOX_PROPERTY_REQUEST_TYPE:
        requestType = va_arg(args, int);
        if (requestType != kBatched && requestType != kImmediate) {
          // Each return from inside the loop needs its own va_end, as the one after the loop is
          // not reached.
          va_end(args);
          MoxOutput.Err("QUOR3: Unsupported request type %d passed to Publish\n", requestType);
          return Done(moxquor3::kBadArg);
        }
        break;
      case MOX_PROPERTY_CONTROL_TYPE: {
        const int control = va_arg(args, int);
        if (control < 0 || control > 2) {
          va_end(args);
          MoxOutput.Err("QUOR3: Unsupported control type %d passed to Publish\n", control);
          return Done(moxquor3::kBadArg);
        }
        h.control = static_cast<uint8_t>(control);
        break;
      }
      case MOX_PROPERTY_SEND_IDENTITY: h.identity = static_cast<uint8_t>(va_arg(args, int)); break;
      case MOX_PROPERTY_GROUP_ID: h.group = static_cast<uint16_t>(va_arg(args, int)); break;
      case MOX_PROPERTY_HOSTNAME: host = va_arg(args, const char*); break;
      case MOX_PROPERTY_USERNAME: user = va_arg(args, const char*); break;
      case MOX_PROPERTY_ZUB_ID: h.zub = va_arg(args, uint32_t); break;
      case MOX_PROPERTY_STATUS_TEXT: h.statusText = Cut(va_arg(args, const char*)); break;
      // Sets or clears only the lowest flag, so when the property is given twice the last one
      // counts.
      case MOX_PROPERTY_NOT_CACHEABLE:
        if (static_cast<uint8_t>(va_arg(args, int)) != 0)
          h.cacheFlags |= 1u;
        else
          h.cacheFlags &= ~1u;
        break;
      case MOX_PROPERTY_DATA_TYPE: h.dataType = va_arg(args, uint32_t); break;
      case MOX_PROPERTY_ROUTE_LIST: route = va_arg(args, const void*); break;
      case MOX_PROPERTY_ROUTE_LENGTH: routeLength = static_cast<uint8_t>(va_arg(args, int)); break;
      default:
        va_end(args);
        MoxOutput.Err("QUOR3: Unsupported property %d passed to Publish\n", p);
        return Done(moxquor3::kBadArg);
    }
  }
  va_end(args);
  // The route and its length are separate options that may come in either order, so they can only
  // be matched after the loop. With a length of 0 the pointer is ignored.
  if (routeLength > 0 && route == nullptr) {
    MoxOutput.Err("QUOR3: Incorrect messge route list passed to Publish\n");
    return Done(moxquor3::kBadArg);
  }
  if (routeLength > 0) h.route.assign(static_cast<const char*>(route), routeLength);

  _MoxTransportHdl& pub = t->handles[_MoxServiceTable::kPub];
  if (pub.transport == nullptr) return Done(moxquor3::kNoTransport);
  // A subject without a service cannot be batched or sent.
  if (subject == nullptr || subject[0] == '.') return Done(moxquor3::kBadArg);
  // Listening starts with the first publication that needs it, and a failure there ends the call
  // before anything is queued.
  if (!pub.dqaListening && (t->dqaChannel & kPubChannel)) {
    const MoxQuor3_error e = pub.StartListenDQAs();
    if (e != 0) return Done(e);
  }
  const char* calloutUser = user ? user : t->userName;
  const char* calloutHost = host ? host : t->hostName;
  // The callout sees the user and host in effect for this call and must return 1 to let the
  // publication through. It runs before the batch is touched, so a refusal leaves the batch alone.
  if (t->publishCallout) {
    SBECalloutNode node(subject, calloutUser, calloutHost, closure);
    if (t->publishCallout(&node, nullptr, t->publishCalloutData) != 1)
      return Done(moxquor3::kRefused);
  }

  if (requestType == kBatched) {
    const std::string service = ServiceOf(subject);
    // One message has one service and one header, so a difference in either sends the current
    // batch first. "ABC.X" and "ABC.Y" with equal options share a message; "DEF.X" starts a new
    // one. The new values are stored after the flush because the flush clears them.
    if (!t->pubPending || service != t->pubService || !(h == t->pubHeader)) {
      t->FlushPublish();
      t->pubService = service;
      t->pubHeader = h;
    }
    if (!t->pubData) t->pubData = std::make_unique<MoxMsg>();
    AddSubjectDataToMsg(*t->pubData, subject, data, size, entitlementData, entitlementSize, true);
    t->pubPending = 1;
    // One timer with no delay serves the whole batch, and Contribute uses the same one, so it is
    // armed only when none is waiting.
    if (t->batchFlushTimer == nullptr)
      t->AddTimer(&t->batchFlushTimer, 0, _MoxServiceTable::BatchFlush, t);
    return Done(moxquor3::kOk);
  }

  // Immediate: what is batched leaves first, so publications keep their order.
  t->FlushPublish();
  MoxMsg msg;
  AppendHeader(msg, h, true);
  if (h.identity == 1) AppendIdentity(msg, calloutUser, calloutHost, t->appName, t->pid);
  MoxMsg items;
  // When the transport does not need the subject in the data, the item goes unnamed and the
  // subject travels only as the address of the message.
  AddSubjectDataToMsg(items, subject, data, size, entitlementData, entitlementSize,
                      pub.transport->RequiresSubjectInData() != 0);
  msg.Append("D", &items);
  // "ABC.X" is sent under its own name, while "ABC" goes to "_QUOR.ABC.PUB", the address a batch
  // for that service uses.
  const std::string sendSubject =
      std::strchr(subject, '.') ? std::string(subject) : "_QUOR." + std::string(subject) + ".PUB";
  _MoxServiceTable::TraceSent("Publish data message", "Publish", sendSubject.c_str(), &msg);
  if (pub.transport->SendData(sendSubject.c_str(), &msg) != 0) return Done(moxquor3::kTransport);
  return Done(moxquor3::kOk);
}

// Sends the batch as one message and resets it. The reset happens even without a transport, in
// which case the batch is dropped. With nothing pending it does nothing, so it can be called at
// any time.
void _MoxServiceTable::FlushPublish() {
  if (pubService.empty() || !pubPending) return;
  MoxTransport* transport = handles[kPub].transport;
  if (transport && pubData) {
    MoxMsg msg;
    AppendHeader(msg, pubHeader, false);
    if (pubHeader.identity == 1) AppendIdentity(msg, userName, hostName, appName, pid);
    msg.Append("D", pubData.get());
    const std::string subject = "_QUOR." + pubService + ".PUB";
    TraceSent("Publish data message", "Publish", subject.c_str(), &msg);
    transport->SendData(subject.c_str(), &msg);
  }
  pubData.reset();
  pubPending = 0;
  pubService.clear();
  // The identity flag stays for the contribution requests.
  const uint8_t identity = pubHeader.identity;
  // The flag kept here cannot affect how the next publication is batched: Publish looks at
  // pubPending before it compares headers and then replaces the header whole.
  pubHeader = PubHeader();
  pubHeader.identity = identity;
}

// Queues one item for the service's next request. Unlike a publication it has no immediate form.
// The closure is kept in contribClosures, and only a four-byte hint naming it travels with the
// item; Quor3_ContribSink turns the returned hint back into the closure.
MoxErr MoxServiceTable::Contribute(const char* subject, void* data, uint32_t size, void* closure) {
  _MoxServiceTable* t = impl;
  if (t == nullptr || t->self != t) return Done(moxquor3::kBadArg);
  if (subject == nullptr || subject[0] == '.') return Done(moxquor3::kBadArg);
  // Without a transport the batch would be dropped and its closures never
  // come back.
  _MoxTransportHdl& contrib = t->handles[_MoxServiceTable::kContrib];
  if (contrib.transport == nullptr) return Done(moxquor3::kNoTransport);
  // A closure whose handle the hint could not name is refused before
  // anything is queued or listened to, and before the list makes a block
  // for it: the list keeps its blocks, and one made past the hint's reach
  // would stay first in its chain and take every later closure.
  if (closure && !t->ContribRoom()) return Done(moxquor3::kBadMemory);
  if (!contrib.dqaListening && (t->dqaChannel & kContribChannel)) {
    const MoxQuor3_error e = contrib.StartListenDQAs();
    if (e != 0) return Done(e);
  }
  if (t->contributeCallout) {
    SBECalloutNode node(subject, t->userName, t->hostName, closure);
    if (t->contributeCallout(&node, nullptr, t->contributeCalloutData) != 1)
      return Done(moxquor3::kRefused);
    // The callout may have contributed with closures itself.
    if (closure && !t->ContribRoom()) return Done(moxquor3::kBadMemory);
  }
  const std::string service = ServiceOf(subject);
  // Contributions carry no header options, so only a change of service sends the batch early.
  if (service != t->contribService) {
    t->FlushContribution();
    t->contribService = service;
  }
  if (!t->contribData) t->contribData = std::make_unique<MoxMsg>();
  // Without data an item of size 0 is still appended, with a pointer that is not null.
  const void* bytes = data ? data : "";
  const uint32_t n = data ? size : 0;
  if (closure) {
    if (!t->contribClosures) t->contribClosures = std::make_unique<MoxMemList>();
    const uint32_t inserted = t->contribClosures->InsertItem(closure);
    const uint32_t hint = t->ContribHint(inserted);
    // The closure was already inserted, so it is taken out again when no hint can name it.
    if (hint == 0) {
      t->contribClosures->RemoveItem(inserted);
      return Done(moxquor3::kBadMemory);
    }
    unsigned char handle[4];
    // Stored in a fixed byte order that LoadU32 reverses when the reply returns it.
    mox_be::StoreU32(handle, hint);
    t->contribData->Append(subject, MOXMSG_OPAQUE, n, bytes, MOXMSG_OPAQUE, 4, handle);
  } else {
    t->contribData->Append(subject, MOXMSG_OPAQUE, n, bytes);
  }
  t->contribPending = 1;
  if (t->batchFlushTimer == nullptr)
    t->AddTimer(&t->batchFlushTimer, 0, _MoxServiceTable::BatchFlush, t);
  return Done(moxquor3::kOk);
}

// Sends the queued items as one request, then clears the batch whether or not it could be sent.
// The closures are not cleared with it, since they wait in the list for the replies.
void _MoxServiceTable::FlushContribution() {
  if (contribService.empty() || !contribPending) return;
  MoxTransport* transport = handles[kContrib].transport;
  if (transport && contribData) {
    MoxMsg msg;
    msg.Append("M", static_cast<unsigned short>(kPubMagic));
    // The flag comes from the last publish header, so SEND_IDENTITY given to Publish also decides
    // whether contributions carry the identity.
    if (pubHeader.identity == 1) AppendIdentity(msg, userName, hostName, appName, pid);
    // Here "C" holds the items; in a publication header the same letter is the control type.
    msg.Append("C", contribData.get());
    // Service "ABC" gives "_QUOR.CONTRIB.ABC.ABC".
    const std::string subject = "_QUOR.CONTRIB." + contribService + "." + contribService;
    TraceSent("Contrib data message", "Contrib", subject.c_str(), &msg);
    transport->SendRequest(&contribReplyHandle, subject.c_str(), &msg, ContribCBHandler, this,
                           QUOR3_REQUEST_CONTRIBUTION);
  }
  contribData.reset();
  contribPending = 0;
  contribService.clear();
}

namespace {
// A closure's hint: the list's handle in the low bits, the generation of
// its slot above it. The list's handles stay below 2^20 up to 63 blocks.
constexpr uint32_t kHandleBits = 20;
constexpr uint32_t kHandleMask = (1u << kHandleBits) - 1;
// Twelve bits are left for the generation, so it runs from 0 to 4095 and then starts again at 0.
constexpr uint16_t kGenerationMask = (1u << (32 - kHandleBits)) - 1;
constexpr uint32_t kClosureBlocks = 63;
}  // namespace

bool _MoxServiceTable::ContribRoom() const {
  // The list numbers its blocks 1, 2, ... as it makes them and never frees
  // one, so it makes a 64th only when 63 full blocks hold this many.
  return !contribClosures ||
         uint32_t(contribClosures->NumItems()) < kClosureBlocks * MOXMEMLIST_BLOCK_SLOTS;
}

// Handle 5 in generation 2 gives 0x200005. Handle 0 is refused, so a valid hint is never 0 and 0
// can stand for failure. The generations grow with the highest handle seen, and new slots start at
// 0.
uint32_t _MoxServiceTable::ContribHint(uint32_t handle) {
  if (handle == 0 || handle > kHandleMask) return 0;
  if (contribGenerations.size() <= handle) contribGenerations.resize(size_t(handle) + 1, 0);
  return uint32_t(contribGenerations[handle]) << kHandleBits | handle;
}

// Gives each closure out once. Hint 0x200005 is split into handle 5 and generation 2; taking it
// moves the slot to generation 3, so a second reply with that hint gets null even if the slot has
// been filled again. The size test must come before the generation is looked up.
void* _MoxServiceTable::TakeContribClosure(uint32_t hint) {
  const uint32_t handle = hint & kHandleMask;
  if (!contribClosures || handle >= contribGenerations.size() ||
      contribGenerations[handle] != hint >> kHandleBits || !contribClosures->GetItem(handle))
    return nullptr;
  contribGenerations[handle] =
      static_cast<uint16_t>((contribGenerations[handle] + 1) & kGenerationMask);
  return contribClosures->RemoveItem(handle);
}

// The table given to SendRequest comes back as closure. It must still point to itself and have an
// owner before the reply is passed on.
void _MoxServiceTable::ContribCBHandler(char*, void* data, unsigned long size, void* closure) {
  _MoxServiceTable* t = static_cast<_MoxServiceTable*>(closure);
  if (t == nullptr || t->self != t || t->owner == nullptr) return;
  const uint32_t n = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  t->owner->Quor3_ContribSink(data, n);
}

// Returns -1 for a packet that is refused and 0 otherwise, also when no callback is set. The
// callback runs once per item, or once without a subject or closure when the reply has no items.
int MoxServiceTable::Quor3_ContribSink(void* data, uint32_t size) {
  _MoxServiceTable* t = impl;
  if (t == nullptr || t->self != t) return -1;
  if (failSafe && validator && data) {
    const MoxErr checked = validator->ValidateContribReplyMsg(static_cast<char*>(data), size);
    // The replies' status line is normal output; the sink's and the service
    // list's go to the error output.
    MoxOutput.Out("QUOR3 Fail-Safe status: %s\n", checked.Print(nullptr, 0));
    if (checked.family == moxquor3::kFamily && checked.code == moxquor3::kValidation) return -1;
  }
  if (data == nullptr) {
    MoxOutput.Err("QUOR3: Error on incoming packet: %s\n", "no data");
    return -1;
  }
  {
    // Unpacked only to find out whether the packet is well formed; the fields are then read from
    // the original bytes.
    MoxMsg unpacked;
    const MoxErr e = unpacked.UnPack(static_cast<char*>(data), size);
    if (e.code != 0) {
      MoxOutput.Err("QUOR3: Error on incoming packet: %s\n", e.Print(nullptr, 0));
      return -1;
    }
  }
  IntMoxMsg m;
  IntMoxField f, hint;
  uint64_t magic = 0;
  if (!m.Init(static_cast<unsigned char*>(data), size) || !NextField(m, f, hint) ||
      !UintValue(f, magic) || magic != kPubMagic) {
    if (traceListens) MoxOutput.Err("QUOR3: received non-QUOR3 packet\n");
    return -1;
  }
  ContribCallback callback = reinterpret_cast<ContribCallback>(t->contribCallback);
  if (callback == nullptr) return 0;

  _MoxQuor3SubUpdate update;
  update.msgType = MOX_MSG_CONTRIB_REPLY;
  update.groupMsgType = MOX_MSG_UNKNOWN;
  update.status = STATUS_OK;
  update.wireData = data;
  update.wireDataSize = size;
  IntMoxField items;
  bool hasItems = false;
  // The outer fields are read to the end before any item is delivered, so the status and its text
  // reach the callback wherever they stand in the packet.
  while (NextField(m, f, hint)) {
    uint64_t v = 0;
    if (SingleLetter(f, 'S') && UintValue(f, v)) {
      update.status = static_cast<_status_code>(static_cast<uint8_t>(v));
    } else if (SingleLetter(f, 'F')) {
      update.dataStatus = TextOf(f);
    } else if (SingleLetter(f, 'D') && f.type == kMessage) {
      items = f;
      hasItems = true;
    }
  }

  // Kept as a local copy because the callback may destroy the table, after which t must not be
  // read.
  MoxQuor3Alive alive = t->alive;
  bool delivered = false;
  if (hasItems) {
    // Set up by hand over the bytes of "D", which lie inside the packet; missing data gives an
    // empty range and so no items.
    IntMoxMsg d;
    d.start = d.cur = items.data;
    d.end = items.data ? items.data + items.size : nullptr;
    d.length = items.size;
    while (NextField(d, f, hint)) {
      uint64_t v = 0;
      // A text item is delivered as data; an unsigned number is taken as the item's status and
      // delivered without data.
      if (f.type == kString) {
        update.data = f.data;
        update.dataSize = f.size;
      } else {
        if (UintValue(f, v)) update.status = static_cast<_status_code>(static_cast<uint8_t>(v));
        update.data = nullptr;
        update.dataSize = 0;
      }
      void* closure = nullptr;
      if (hint.descriptor != 0) {
        void* found = nullptr;
        // A hint of another size, or one whose closure was already taken, is reported, and the
        // item is still delivered with a null closure.
        if (hint.size == 4 && hint.data != nullptr)
          found = t->TakeContribClosure(mox_be::LoadU32(hint.data));
        if (found == nullptr) MoxOutput.Err("QUOR3: Error on contribute closure.\n");
        closure = found;
      }
      update.subject = reinterpret_cast<const char*>(f.name);
      callback(&update, closure);
      delivered = true;
      // The alive flag is tested first, as t->self may only be read while the table exists.
      if (!*alive || t->self != t) return 0;
    }
  }
  if (!delivered) {
    update.subject = nullptr;
    update.data = nullptr;
    update.dataSize = 0;
    callback(&update, nullptr);
  }
  return 0;
}
