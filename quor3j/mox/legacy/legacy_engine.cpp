// The legacy subscription engine: subject and subscriber nodes, packet
// dispatch and single requests. Runs on the channel layer's event-loop thread.
#include "mox/legacy/legacy_engine_int.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "mox/MoxMemList.h"
#include "mox/MoxOutput.h"
#include "mox/MoxSystem.h"
#include "mox/classic/mox_freelist.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_qrm_int.h"
#include "mox/session/MoxEvm.h"

MoxChannels* sub_side = nullptr;
MoxChannels* pub_side = nullptr;
int Timer_debug_level = 0;
int Print_review_timers = 0;
// Two minutes between reviews. SetExpiry halves a life given in minutes to get a number of
// reviews, so the two must be changed together.
int quorReviewPeriodMs = 120000;
// A cancelled subscriber whose request is unanswered is kept for at most this long, 30 minutes,
// before DeferredRelease frees it.
int quorDeferredDeleteMs = 1800000;
int quorReviewCounter = 0;
char quorUser[QUOR_USER_MAX + 1] = "Unknown";
char quorHost[QUOR_HOST_MAX + 1] = "Unknown";
char quorAppName[QUOR_APPNAME_MAX + 1] = "Unknown";
// These lengths include the terminator: "Unknown" has 7 characters and counts 8. The
// resubscription limit subtracts them.
int quorUserLen = 8, quorHostLen = 8, quorAppNameLen = 8;
uint32_t quorPid = 0;
// Stays 1 until an identity is set, so subsc_init looks up user and host only when
// quor_SetUserIdentity has not been called.
int quorNeedIdInit = 1;

namespace {

const unsigned kBuckets = 2557;

// One hash chain of subject nodes. The last pointer lets a new node be appended without walking
// the chain; a node's prev and next link it in both directions for removal.
struct Bucket {
  Subj_node* first;
  Subj_node* last;
};

Bucket buckets[kBuckets];
Svc_subj_node* services = nullptr;  // in order of creation
MoxMemList* handles = nullptr;      // subscriber handles of basket items
ChannelValue* replyHandle = nullptr;
MoxChannels* replyOn = nullptr;  // the channels the reply handle was subscribed on
// Position in the spread of refreshes. It starts at -1 so that the first SetExpiry lands on phase
// 0.
int16_t ttePhase = -1;
uint64_t nextSerial = 0;
// Shared by every delivery. The record is copied in again before each callback, so what one
// callback changes in the buffer does not reach the next.
char recordBuffer[QUOR_RECORD_BUFFER];
bool initialised = false;             // subsc_init ran
Subsc_node* deferredFirst = nullptr;  // cancelled subscribers awaiting release

// Nodes come from pools, made on first use (the fuzz targets and the
// in-process tests make nodes without subsc_init).
struct Pools {
  freeList subscribers, subjects, services, items;
  Pools() {
    freeList_Create(&subscribers, 200, sizeof(Subsc_node));
    freeList_Create(&subjects, 200, sizeof(Subj_node));
    freeList_Create(&services, 64, sizeof(Svc_subj_node));
    freeList_Create(&items, 200, sizeof(Svc_item));
  }
};

// The pools are allocated once and not deleted, so they remain usable by code that runs while
// static objects are being destroyed.
Pools& P() {
  static Pools* pools = new Pools();
  return *pools;
}

template <class T>
T* Take(freeList& pool) {
  void* block = freeList_Alloc(&pool);
  // Blocks are reused, so they are zeroed here. The callers rely on it: links, flags and self
  // start as null or 0, and self is set only once the block is taken.
  if (block) std::memset(block, 0, sizeof(T));
  return static_cast<T*>(block);
}

MoxMemList& Handles() {
  if (!handles) handles = new MoxMemList();
  return *handles;
}

// Copies at most max characters of text; the length with the terminator.
int CopyCut(char* out, const char* text, size_t max) {
  // out must have room for max + 1 bytes. A null text gives an empty string and the length 1.
  size_t n = text ? strnlen(text, max) : 0;
  std::memcpy(out, text ? text : "", n);
  out[n] = '\0';
  return static_cast<int>(n) + 1;
}

void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void PutU32(unsigned char* p, uint32_t v) {
  PutU16(p, v >> 16);
  PutU16(p + 2, v & 0xFFFF);
}

unsigned GetU16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

uint32_t GetU32(const unsigned char* p) { return (GetU16(p) << 16) | GetU16(p + 2); }

void ServiceSubject(const Subj_node* node, char* out) {
  // The stored length counts the terminator, hence the 1 taken off. A first part "ABC" has length
  // 4 and gives "ABC...QUERY"; the 9 bytes copied next include the terminator.
  unsigned n = node->subject.len[0] ? node->subject.len[0] - 1u : 0;
  std::memcpy(out, node->subject.data, n);
  std::memcpy(out + n, "...QUERY", 9);
}

// Turns the life of a subject in minutes into a number of reviews and spreads the refreshes over
// them. With tte 10, half is 5: the first node gets countdown 4, the next 3, and the fifth 0,
// after which the phase wraps. Nodes that arrive together are thus not all refreshed in one
// review. A tte of 0 or 1 means a refresh at each review.
void SetExpiry(Subj_node* node, unsigned tte) {
  int half = static_cast<int>(tte / 2);
  if (half == 0) {
    node->ttl = 1;
    node->countdown = 0;
  } else {
    node->ttl = half;
    ttePhase = static_cast<int16_t>((ttePhase + 1) % half);
    node->countdown = half - ttePhase - 1;
  }
  if (Timer_debug_level == 2) {
    MoxOutput.Err("Mox API: tte for for %s reset to %d cycles, ", node->name, node->countdown);
    MoxOutput.Err("tte from ZUB: %d min  (initial value)\n", static_cast<int>(tte));
  }
}

// Releases the record for good. A subscriber not marked deleted must already be unlinked from its
// subject, since only the deferred list is repaired here. The handle leaves the table before the
// block returns to the pool, so a later lookup cannot reach a reused block through it.
void FreeSubscriber(Subsc_node* sub) {
  if (sub->timer) evm_RemoveTimer(sub->timer);
  sub->timer = nullptr;
  if (sub->deleted) {
    // Awaiting deferred release: unlink it from that list.
    (sub->prev ? sub->prev->next : deferredFirst) = sub->next;
    if (sub->next) sub->next->prev = sub->prev;
  }
  if (sub->handle) Handles().RemoveItem(sub->handle);
  // Cleared so that the self checks elsewhere reject a pointer that is still held to this record.
  sub->self = nullptr;
  freeList_Return(&P().subscribers, sub);
}

void FreeNode(Subj_node* node) {
  node->self = nullptr;
  freeList_Return(&P().subjects, node);
}

// The deferred release of a cancelled subscriber; the closure is its handle,
// so that only a record still awaiting release is freed.
void DeferredRelease(void* closure, _MoxEventId*) {
  // The closure carries a number and not a pointer: if the basket item released the subscriber
  // first, the lookup fails and nothing is freed twice.
  auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(closure));
  Subsc_node* sub = static_cast<Subsc_node*>(Handles().GetItem(handle));
  if (!sub || sub->self != sub || !sub->deleted) return;
  sub->timer = nullptr;  // a fired timer is gone
  FreeSubscriber(sub);
}

void ReviewTimer(void* closure, _MoxEventId*) { review_all_subscs(closure); }

_MoxEventId* reviewTimer = nullptr;

void PrintNow(const char* what) {
  char when[64] = "";
  time_t now = time(nullptr);
  // ctime_r ends its text with a newline, so the fallback is a newline too and the printed line
  // still ends.
  if (!ctime_r(&now, when)) std::strcpy(when, "\n");
  MoxOutput.Err("Mox API: %s:  %s", what, when);
}

// The channel callback of the reply channel and of data channels.
void ChannelSink(void* data, unsigned len, void* closure) { QUOR_PacketSink(data, len, closure); }

// The reply channel is opened before the request goes out, so that there is somewhere for the
// answer to arrive. A failed publish is printed and still gives 0; only a missing reply channel
// reaches the callers as a code.
int DefaultTransmit(ChannelValue* subscChannel, const unsigned char* bytes, unsigned length) {
  if (!quor_open_reply_channel()) return QUOR_ERROR_NO_REPLY_CHANNEL;
  int r = sub_side->Publish(subscChannel, const_cast<unsigned char*>(bytes), length, nullptr);
  if (r != 0) MoxOutput.Err("Mox API (QUOR): Unable to send subscription message %d\n", r);
  return 0;
}

// All requests leave through this pointer, which quor_SetRequestTransmit can replace.
QuorRequestTransmit transmit = DefaultTransmit;

// The channel layer tells us of a new default instance and of an instance
// being deleted; neither sub_side nor pub_side may outlive theirs.
void FollowDefaultChannels(MoxChannels* now, MoxChannels* gone) {
  if (gone) {
    // The reply subscription goes with the instance it was made on (whose
    // table is being freed): only the handle is ours to free.
    if (replyHandle && replyOn == gone) {
      std::free(replyHandle);
      replyHandle = nullptr;
      replyOn = nullptr;
    }
    // The reply handle was dropped just above, so QUOR_SetDefaultChannel does not try to
    // unsubscribe it on the instance that is going away.
    if (sub_side == gone || pub_side == gone) QUOR_SetDefaultChannel(nullptr);
    qrm_ChannelsGone(gone);
    return;
  }
  QUOR_SetDefaultChannel(now);
}

struct FollowingDefault {
  // Registers the hook during static initialisation, so the engine follows the default instance
  // even when subsc_init has not run.
  FollowingDefault() { chan_SetDefaultHook(FollowDefaultChannels); }
} followingDefault;

void check_is_time_to_send_batch();
void BatchCheck() { check_is_time_to_send_batch(); }

// The packet header with the service subject: version 1, 1, magic 0x5A87,
// the packed subject padded to a multiple of 4. The body's offset.
unsigned WriteServiceHeader(unsigned char* out, const char* service) {
  std::memset(out, 0, 8);
  out[0] = 1;
  out[1] = 1;
  PutU16(out + 4, 0x5A87);
  uint16_t packedLen = 0;
  QUOR_PackSubject(nullptr, service, out + 8, &packedLen);
  // Rounds up to a multiple of 4: 13 packed bytes take 16. The padding is zeroed because the
  // callers reuse static packets, which still hold an earlier request.
  const unsigned area = (packedLen + 3u) & ~3u;
  std::memset(out + 8 + packedLen, 0, area - packedLen);
  PutU16(out + 6, area);
  return 8 + area;
}

// The identity block at body + pos; the position after it.
unsigned WriteIdentity(unsigned char* body, unsigned pos) {
  const char* texts[3] = {quorUser, quorAppName, quorHost};
  // Each text is a 16-bit length with the terminator, then the text, padded to an even position,
  // or to a multiple of 4 after the last. From position 72 with three texts "Unknown" the
  // positions are 82, 92 and 102, padded to 104; the process id goes there and 108 is returned.
  for (int k = 0; k < 3; ++k) {
    unsigned n = static_cast<unsigned>(std::strlen(texts[k])) + 1;
    PutU16(body + pos, n);
    std::memcpy(body + pos + 2, texts[k], n);
    pos += 2 + n;
    const unsigned padded = k < 2 ? (pos + 1) & ~1u : (pos + 3) & ~3u;
    std::memset(body + pos, 0, padded - pos);
    pos = padded;
  }
  // quorPid is 0 until subsc_init has run, so the id is then asked for directly.
  PutU32(body + pos, quorPid ? quorPid : static_cast<uint32_t>(getpid()));
  return pos + 4;
}

// The reply channel value of this process (its address; the channel itself
// is opened by the transmitter).
void ReplyChannel(ChannelValue* reply) {
  // The address has 0x12 in its top byte, the low byte of the token of "quor" next and 0xFFFF
  // below. quor_open_reply_channel builds the same address, and the two must stay alike or answers
  // go to a channel nobody listens on.
  uint32_t token = static_cast<uint32_t>(chan_ServiceToken(const_cast<char*>("quor")) & 0xFF);
  quor_host_id();
  quor_chan_from_address(reply, 0x12000000u | (token << 16) | 0xFFFFu);
}

// A batched item: u32 handle, i16 view index, u16 rounded area, the packed
// subject padded to it. Its length.
unsigned WriteBatchItem(unsigned char* out, const Subsc_node* sub, int16_t viewIndex) {
  uint16_t packedLen = 0;
  // The item is written from its end to its start, because the packed length must be known before
  // the area. The handle lets QUOR_BasketUpdateSink find the subscriber again from the answer.
  QUOR_PackSubject(&sub->subject->subject, nullptr, out + 8, &packedLen);
  const unsigned area = (packedLen + 3u) & ~3u;
  std::memset(out + 8 + packedLen, 0, area - packedLen);
  PutU32(out, sub->handle);
  PutU16(out + 4, static_cast<uint16_t>(viewIndex));
  PutU16(out + 6, area);
  return 8 + area;
}

constexpr unsigned kPacketRoom = 16000;  // LINK_MAX_BUF

// Sends one resubscription (request type 1 or 0x86, layout 2, no views) of
// count items to the service subject's subscription channel.
void SendResubscribe(const char* service, uint8_t type, const unsigned char* items, unsigned length,
                     unsigned count) {
  // A static buffer, so the function must not be entered again while it builds a packet.
  static unsigned char packet[kPacketRoom + 1024];
  char cvbuf[128], subbuf[128];
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(cvbuf);
  ChannelValue* subsc = reinterpret_cast<ChannelValue*>(subbuf);
  if (subsc_chan_from_subj(subsc, service, '.', 0x14) != 0) return;
  ReplyChannel(reply);
  const unsigned at = WriteServiceHeader(packet, service);
  unsigned char* body = packet + at;
  std::memset(body, 0, 72);
  body[0] = 2;
  body[1] = 4;
  body[2] = type;
  body[3] = 2;
  unsigned size = cv_Size(reply);
  // The channel value has 64 bytes of room, from 4 to 67, just before the item count at 68. A
  // shorter value leaves zeros behind it.
  std::memcpy(body + 4, reply, size > 64 ? 64 : size);
  PutU16(body + 68, count);
  PutU16(body + 70, 0);
  unsigned pos = WriteIdentity(body, 72);
  if (at + pos + length > sizeof packet) return;  // the callers keep well inside
  std::memcpy(body + pos, items, length);
  const int r = transmit(subsc, packet, at + pos + length);
  if (r == QUOR_ERROR_NO_REPLY_CHANNEL) return;
  if (r != 0)
    MoxOutput.Err("Mox API (QUOR): Unable to send resubscribe message %d\n", r);
  else if (Timer_debug_level)
    MoxOutput.Err("Mox API (QUOR): Resubscribe message with %d subjects sent\n", count);
}

// Resubscribes the subscribers of a service subject that have no image yet:
// snapshot types (bit 0) with request type 1, the others with 0x86.
void send_svc_subj_resubscribe(Svc_subj_node* svc) {
  // Goes through the subjects of the service and collects items in two lists, because one request
  // carries a single type. Either list is sent as soon as it is nearly full, and what remains is
  // sent at the end.
  if (!svc || svc->self != svc) return;
  static unsigned char lists[2][kPacketRoom];
  unsigned length[2] = {0, 0}, count[2] = {0, 0};
  const uint8_t types[2] = {1, 0x86};
  const unsigned limit = 15756u - static_cast<unsigned>(quorUserLen + quorHostLen + quorAppNameLen);
  for (Svc_item* item = svc->items; item; item = item->next) {
    if (item->self != item) {
      MoxOutput.Err("Invalid subject node encountered in svc_subj_resubscribe\n");
      continue;
    }
    Subj_node* node = item->node;
    if (!node || node->self != node) {
      MoxOutput.Err("Invalid subj node encountered in svc_subj_resubscribe\n");
      continue;
    }
    for (Subsc_node* sub = node->first; sub; sub = sub->next) {
      // The mask keeps types with bit 0, 1 or 7 set, so a type 4 subscriber is not asked for
      // again. Those that already have an image are left to the refresh.
      if (sub->self != sub || sub->deleted || !(sub->type & 0x83) || sub->imageReceived) continue;
      if (Timer_debug_level) MoxOutput.Err("   resubscribe:  %s\n", node->name);
      // pending makes a cancellation wait for the answer. resubscribePending makes
      // send_svc_subj_refresh pass over one refresh that falls due for this subject.
      sub->pending = 1;
      node->resubscribePending = 1;
      const int k = (sub->type & 1) ? 0 : 1;
      length[k] += WriteBatchItem(lists[k] + length[k], sub, 0);
      count[k]++;
      // Sent when fewer than 104 bytes remain below the limit, the room kept for one more item.
      if (length[k] + 104 > limit) {
        SendResubscribe(svc->name, types[k], lists[k], length[k], count[k]);
        length[k] = count[k] = 0;
      }
    }
  }
  for (int k = 0; k < 2; ++k)
    if (count[k]) SendResubscribe(svc->name, types[k], lists[k], length[k], count[k]);
}

// The packed account subject "_ZUBACCT_.host.app.pid_user" of this process.
unsigned PackAccount(unsigned char* out) {
  char text[128];
  // Host, application and user are cut to 15, 12 and 12 characters, which bounds the text well
  // inside the buffer. Host "h1", application "app", process 42 and user "u" give
  // "_ZUBACCT_.h1.app.42_u".
  std::snprintf(text, sizeof text, "_ZUBACCT_.%.*s.%.*s.%d_%.*s", 15, quorHost, 12, quorAppName,
                static_cast<int>(quorPid ? quorPid : static_cast<uint32_t>(getpid())), 12,
                quorUser);
  uint16_t len = 0;
  QUOR_PackSubject(nullptr, text, out, &len);
  return len;
}

// Sends one refresh: the service header, four bytes of body, then the account and the packed
// subjects as gathered by the caller. Unlike a resubscription it carries no reply channel and no
// handles.
void SendRefresh(const char* service, const unsigned char* items, unsigned length, unsigned count) {
  static unsigned char packet[kPacketRoom + 256];
  char subbuf[128];
  ChannelValue* subsc = reinterpret_cast<ChannelValue*>(subbuf);
  if (subsc_chan_from_subj(subsc, service, '.', 0x14) != 0) return;
  const unsigned at = WriteServiceHeader(packet, service);
  unsigned char* body = packet + at;
  body[0] = 1;
  body[1] = 3;
  body[2] = body[3] = 0;
  if (at + 4 + length > sizeof packet) return;
  std::memcpy(body + 4, items, length);
  const int r = transmit(subsc, packet, at + 4 + length);
  if (r == QUOR_ERROR_NO_REPLY_CHANNEL) return;
  if (r != 0)
    MoxOutput.Err("Mox API (QUOR): Unable to send refresh message %d\n", r);
  else if (Timer_debug_level)
    MoxOutput.Err("Mox API (QUOR): Refresh message with %d subjects sent\n", count);
}

// Refreshes the subjects of a service subject whose countdown came round.
void send_svc_subj_refresh(Svc_subj_node* svc) {
  if (!svc || svc->self != svc) return;
  static unsigned char items[kPacketRoom];
  // The packed account stands first in each refresh. It is written once, and after a send the
  // length goes back to its end instead of to 0.
  const unsigned account = PackAccount(items);
  unsigned length = account, count = 0;
  for (Svc_item* item = svc->items; item; item = item->next) {
    if (item->self != item) {
      MoxOutput.Err("Invalid subject node encountered in svc_subj_refresh\n");
      continue;
    }
    Subj_node* node = item->node;
    if (!node || node->self != node) {
      MoxOutput.Err("Invalid subj node encountered in svc_subj_refresh\n");
      continue;
    }
    // Counts the subscribers whose type is not 1. A subject with none of them has nothing to keep
    // alive.
    if (node->refreshable <= 0) continue;
    if (Timer_debug_level == 2)
      MoxOutput.Err("Mox API: Number of review cycles for %s to expire: %d\n", node->name,
                    node->countdown);
    // With ttl 5 and countdown 4, four reviews only count down and the fifth refreshes, then sets
    // 4 again. With ttl 1 each review refreshes.
    if (node->countdown > 0) {
      node->countdown--;
      continue;
    }
    node->countdown = node->ttl - 1;
    // A resubscription already went out for this subject, so it takes the place of this refresh.
    // The countdown has been restarted before the mark is cleared.
    if (node->resubscribePending) {
      node->resubscribePending = 0;
      continue;
    }
    uint16_t len = 0;
    QUOR_PackSubject(&node->subject, nullptr, items + length, &len);
    // Subjects follow one another without padding or count, unlike the items of a batched request.
    length += len;
    count++;
    if (Timer_debug_level) MoxOutput.Err("   refresh:  %s\n", node->name);
    if (length + 96 > 15892) {
      SendRefresh(svc->name, items, length, count);
      length = account;
      count = 0;
    }
  }
  if (count) SendRefresh(svc->name, items, length, count);
}

// Refresh and resubscription of one service subject's subjects at a review.
void ReviewService(Svc_subj_node* svc, bool resubscribeToo) {
  // Resubscription comes first because it sets the marks that let the refresh leave out the same
  // subjects.
  if (resubscribeToo) send_svc_subj_resubscribe(svc);
  send_svc_subj_refresh(svc);
}

// --- batching

constexpr int kBatchTypes = 10;
constexpr int kBatchSubscribers = 4000;
constexpr int kBatchChannels = 4000;
constexpr int kBatchViews = 100;
constexpr unsigned kRequestOverhead = 189;  // header and body before the items
constexpr unsigned kItemReserve = 104;      // room kept for one more item
// Views may take what leaves room for at least one item in a request.
constexpr unsigned kViewRoom = kPacketRoom - kRequestOverhead - kItemReserve;

// The pointer alone would not do: a subscriber may be cancelled while it waits and its block given
// to another. EntrySubscriber accepts the entry only when the handle still leads to this pointer.
struct BatchEntry {
  Subsc_node* sub;
  uint32_t handle;
};

// The queue of one request type. queued and sent are running totals, and their difference is the
// number of slots in use, filled from index 0 after each send. viewKeys holds the callers' own
// pointers, which are read when the batch is sent, so the view data must stay valid until then.
struct BatchRecord {
  BatchEntry subscribers[kBatchSubscribers];
  uint8_t type = 0;
  uint32_t queued = 0;
  uint32_t sent = 0;
  const void* viewKeys[kBatchViews];
  int viewLengths[kBatchViews];
  uint16_t viewCount = 0;
  uint32_t viewBytes = 0;
  std::vector<unsigned char> viewData;
};

BatchRecord* batchRecords[kBatchTypes];
// This array and the next go together: the same index holds a channel address and the node it was
// computed from.
uint32_t batchChanSels[kBatchChannels];
Subj_node* batchSubjNodes[kBatchChannels];

// Finds the record of a type or makes it at first use. Records stay until ResetBatching, so the
// table fills up with distinct types, not with batches.
BatchRecord* RecordOf(uint8_t type, int* code) {
  for (int i = 0; i < numBatchTypes; ++i)
    if (batchRecords[i]->type == type) return batchRecords[i];
  if (numBatchTypes == kBatchTypes) {
    MoxOutput.Err("Mox API (QUOR): no room for batched subscriptions of an eleventh type (%d)\n",
                  type);
    *code = QUOR_ERROR_OUT_OF_MEMORY;
    return nullptr;
  }
  BatchRecord* r = new (std::nothrow) BatchRecord();
  if (!r) {
    MoxOutput.Err("createNewBatchRecord: out of memory\n");
    *code = QUOR_ERROR_OUT_OF_MEMORY;
    return nullptr;
  }
  r->type = type;
  batchRecords[numBatchTypes++] = r;
  return r;
}

// The live subscriber of a queue entry, or null.
Subsc_node* EntrySubscriber(const BatchEntry& e) {
  if (!e.sub || !e.handle) return nullptr;
  Subsc_node* sub = static_cast<Subsc_node*>(Handles().GetItem(e.handle));
  // Rejects an entry whose subscriber was freed, replaced, cancelled or cut off from its subject
  // since it was queued.
  if (sub != e.sub || sub->self != sub || sub->deleted || !sub->subject) return nullptr;
  return sub;
}

// One batched request of the record's type with its views, the identity and
// the items, to the service subject's subscription channel.
int send_batch_subscribe(BatchRecord* rec, const unsigned char* items, unsigned length,
                         const char* service, unsigned count) {
  static unsigned char packet[kPacketRoom + 2048];
  char cvbuf[128], subbuf[128];
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(cvbuf);
  ChannelValue* subsc = reinterpret_cast<ChannelValue*>(subbuf);
  if (subsc_chan_from_subj(subsc, service, '.', 0x14) != 0) return QUOR_ERROR_SUBJECT_TOO_LONG;
  ReplyChannel(reply);
  const unsigned at = WriteServiceHeader(packet, service);
  unsigned char* body = packet + at;
  std::memset(body, 0, 72);
  body[0] = 2;
  body[1] = 4;
  body[2] = rec->type;
  body[3] = 2;
  unsigned size = cv_Size(reply);
  std::memcpy(body + 4, reply, size > 64 ? 64 : size);
  PutU16(body + 68, count);
  // A joined block whose size differs from the expected total, as after a memory failure in
  // coagulate_views, is left out entirely.
  const unsigned viewBytes = rec->viewData.size() == rec->viewBytes ? rec->viewBytes : 0;
  // The views are counted in 16-bit words: 7 bytes make 4 words, the eighth byte is zeroed below,
  // and the identity starts at 72 + 8 = 80.
  const unsigned words = (viewBytes + 1) / 2;
  PutU16(body + 70, words);
  if (viewBytes) std::memcpy(body + 72, rec->viewData.data(), viewBytes);
  if (viewBytes & 1) body[72 + viewBytes] = 0;
  unsigned pos = WriteIdentity(body, 72 + 2 * words);
  if (at + pos + length > sizeof packet) return QUOR_ERROR_DATA_TOO_LONG;  // kept out by the limits
  std::memcpy(body + pos, items, length);
  const unsigned total = at + pos + length;
  if (total > kPacketRoom) {
    MoxOutput.Err("send_batch_subscribe: Channel message length ");
    MoxOutput.Err("%d exceeds LINK_MAX_BUF\n", total);
  }
  const int r = transmit(subsc, packet, total);
  if (r == QUOR_ERROR_NO_REPLY_CHANNEL) return r;
  if (r != 0) MoxOutput.Err("Mox API (QUOR): Unable to send batch request message %d\n", r);
  return QUOR_OK;
}

// Joins the record's views in index order.
void coagulate_views(BatchRecord* rec) {
  // The order matters: an item refers to its view by the 1-based index that view_add gave it.
  rec->viewData.clear();
  try {
    rec->viewData.reserve(rec->viewBytes);
    for (int i = 0; i < rec->viewCount; ++i) {
      const unsigned char* v = static_cast<const unsigned char*>(rec->viewKeys[i]);
      rec->viewData.insert(rec->viewData.end(), v, v + rec->viewLengths[i]);
    }
  } catch (...) {
    MoxOutput.Err("coagulate_views: memory alloc failed\n");
    rec->viewData.clear();
  }
}

// Groups the waiting subscribers by service subject, since a request goes to one service. The
// outer loop takes the first entry left, the inner one collects those of the same service and
// empties their slots. A queue of A1, B1, A2 sends A1 with A2, then B1.
int batch_subsc_send(BatchRecord* rec) {
  coagulate_views(rec);
  const unsigned viewBytes = rec->viewData.size() == rec->viewBytes ? rec->viewBytes : 0;
  const unsigned limit = kPacketRoom - kRequestOverhead - viewBytes;
  static unsigned char items[kPacketRoom];
  const uint32_t pending = rec->queued - rec->sent;
  for (uint32_t i = 0; i < pending; ++i) {
    Subsc_node* first = EntrySubscriber(rec->subscribers[i]);
    if (!first) {
      rec->subscribers[i] = {nullptr, 0};
      continue;
    }
    char service[QUOR_SUBJECT_DATA + 16];
    ServiceSubject(first->subject, service);
    unsigned length = 0, count = 0;
    for (uint32_t j = i; j < pending; ++j) {
      Subsc_node* sub = EntrySubscriber(rec->subscribers[j]);
      if (!sub) continue;
      char other[QUOR_SUBJECT_DATA + 16];
      ServiceSubject(sub->subject, other);
      if (std::strcmp(service, other) != 0) continue;
      // A request is sent before an item that might not fit, and the same service goes on in a
      // fresh one. The views count against the limit because each request repeats them.
      if (length + kItemReserve > limit) {
        send_batch_subscribe(rec, items, length, service, count);
        length = count = 0;
      }
      length += WriteBatchItem(items + length, sub, sub->viewIndex);
      count++;
      rec->subscribers[j] = {nullptr, 0};
    }
    if (count) send_batch_subscribe(rec, items, length, service, count);
  }
  // Marks the whole queue as sent, including entries whose subscriber was gone, so the next one
  // added starts at slot 0.
  rec->sent = rec->queued;
  return 0;
}

// 1-based index of a view in the record (the data pointer is the key).
int view_add(BatchRecord* rec, const void* view, int length) {
  for (int i = 0; i < rec->viewCount; ++i)
    if (rec->viewKeys[i] == view) return i + 1;
  rec->viewKeys[rec->viewCount] = view;
  rec->viewLengths[rec->viewCount] = length;
  rec->viewBytes += static_cast<uint32_t>(length);
  // Index 0 is left to mean that a subscriber has no view.
  return ++rec->viewCount;
}

}  // namespace

extern "C" {

int Batching = 0;
int quor_batch_size = 400;
QuorBatchProc batchStartProc = nullptr;
QuorBatchProc batchEndProc = nullptr;
void* batchClosure = nullptr;
int numBatchTypes = 0;
int num_chans_batched = 0;
int num_sub_batches = 0;

// Starts batching; a second call before quor_unbatch changes nothing. The size is capped at the
// 4000 slots of a record, and 0 or less keeps the present size.
void quor_batch(int size, QuorBatchProc start, QuorBatchProc end, void* closure) {
  if (Batching) return;
  Batching = 1;
  batchStartProc = start;
  batchEndProc = end;
  batchClosure = closure;
  if (size > kBatchSubscribers)
    quor_batch_size = kBatchSubscribers;
  else if (size > 0)
    quor_batch_size = size;
}

void quor_process_batch(void) {
  if (!Batching) return;
  // The data channels are opened before the requests are sent, so the engine is already listening
  // when records begin to come.
  if (num_chans_batched > 0) {
    for (int i = 0; i < num_chans_batched; ++i) {
      Subj_node* node = batchSubjNodes[i];
      // The node may have been released or reused while it waited. It is opened only if it is
      // alive, still marked as queued and its hash still gives the stored address.
      const uint32_t address = batchChanSels[i];
      if (!node || node->self != node || !node->listenQueued ||
          (0x14800000u | node->hash) != address)
        continue;
      // Cleared before the attempt, so after a failure a later quor_subscribe to this subject
      // tries to open the channel again.
      node->listenQueued = 0;
      char buf[128];
      ChannelValue* cv = reinterpret_cast<ChannelValue*>(buf);
      quor_chan_from_address(cv, address);
      ChannelValue* handle = nullptr;
      if (!sub_side || sub_side->Subscribe(cv, ChannelSink, node, &handle) != 0 || !handle) {
        MoxOutput.Err("Error (quor_process_batch): ");
        MoxOutput.Err("Unable to open channel for listening %s\n",
                      quor_errstr(QUOR_ERROR_CHAN_INIT_FAILED));
        continue;
      }
      node->channel = handle;
      node->listening = 1;
    }
    num_chans_batched = 0;
  }
  for (int i = 0; i < numBatchTypes; ++i) {
    batch_subsc_send(batchRecords[i]);
    // The views left with their subscribers, and view indexes begin at 1 again for the next batch.
    batchRecords[i]->viewCount = 0;
    batchRecords[i]->viewBytes = 0;
  }
  num_sub_batches++;
}

// Sends what still waits while Batching is set, because quor_process_batch does nothing without
// it. The totals are then zeroed. The start and end procedures and the closure stay, since answers
// to the last batch come in later and still call them.
void quor_unbatch(void) {
  if (!Batching) return;
  bool waiting = num_chans_batched > 0;
  for (int i = 0; i < numBatchTypes; ++i)
    waiting = waiting || batchRecords[i]->queued != batchRecords[i]->sent;
  if (waiting) quor_process_batch();
  Batching = 0;
  for (int i = 0; i < numBatchTypes; ++i) batchRecords[i]->queued = batchRecords[i]->sent = 0;
  num_sub_batches = 0;
}

// Queues a subscriber with its optional view. The view is checked before the subscriber takes a
// slot, so an error leaves the queue without it and the caller can destroy it. Adding may itself
// send the batch, when the views or the slots run out.
int subsc_batch_add(Subsc_node* sub, const void* view, int viewLength) {
  int code = QUOR_OK;
  BatchRecord* rec = RecordOf(sub->type, &code);
  if (!rec) return code;
  if (rec->queued == rec->sent) {
    const int clear = quor_batch_size < kBatchSubscribers ? quor_batch_size : kBatchSubscribers;
    for (int i = 0; i < clear; ++i) rec->subscribers[i] = {nullptr, 0};
  }
  int16_t viewIndex = 0;
  if (view && viewLength > 0) {
    bool known = false;
    // A view is recognised by its data pointer, so subscribers that share one cost its bytes only
    // once.
    for (int i = 0; i < rec->viewCount; ++i) known = known || rec->viewKeys[i] == view;
    if (!known) {
      if (rec->viewCount == kBatchViews) {
        MoxOutput.Err("Mox API (QUOR): no room for a view beyond %d in a batched request\n",
                      kBatchViews);
        return QUOR_ERROR_OUT_OF_MEMORY;
      }
      // kViewRoom is 16000 - 189 - 104 = 15707 bytes. With 12000 in use, a view of 5000 exceeds
      // the 3707 left, so the waiting batch is sent and the view fits the empty record. viewBytes
      // stays within kViewRoom, so the unsigned subtraction does not wrap.
      if (static_cast<unsigned>(viewLength) > kViewRoom - rec->viewBytes &&
          rec->queued != rec->sent) {
        quor_process_batch();  // the views gathered so far leave with their subscribers
        rec->viewCount = 0;
        rec->viewBytes = 0;
      }
      // Still too large for a record that was just emptied, or that had nothing waiting: sending
      // could not make room.
      if (static_cast<unsigned>(viewLength) > kViewRoom - rec->viewBytes) {
        MoxOutput.Err("Mox API (QUOR): view of %d bytes does not fit a request\n", viewLength);
        return QUOR_ERROR_DATA_TOO_LONG;
      }
    }
  }
  // This also clears the views, so view_add below runs after it and gives an index that belongs to
  // the new batch.
  if (rec->queued - rec->sent >= static_cast<uint32_t>(kBatchSubscribers)) {
    quor_process_batch();  // the table is full: send it before it overflows
    for (int i = 0; i < kBatchSubscribers; ++i) rec->subscribers[i] = {nullptr, 0};
  }
  if (view && viewLength > 0) {
    if (rec->viewCount == 0) {
      std::memset(rec->viewKeys, 0, sizeof rec->viewKeys);
      std::memset(rec->viewLengths, 0, sizeof rec->viewLengths);
    }
    viewIndex = static_cast<int16_t>(view_add(rec, view, viewLength));
  }
  // The difference is the next free slot, not the running total: with 400 queued and 400 sent, the
  // entry goes to slot 0.
  rec->subscribers[rec->queued - rec->sent] = {sub, sub->handle};
  // From here a cancellation is deferred until the answer comes or the timer fires. The closure is
  // kept in the subscriber because the answer may arrive after batchClosure has changed.
  sub->pending = 1;
  sub->batchClosure = batchClosure;
  sub->viewIndex = viewIndex;
  rec->queued++;
  return QUOR_OK;
}

}  // extern "C"

namespace {

// Queues the opening of a node's data channel; a full table is sent first.
void QueueChannel(Subj_node* node) {
  if (num_chans_batched == kBatchChannels) quor_process_batch();
  // The data channel of a subject is found from its hash, in the same way as when quor_subscribe
  // opens it directly.
  batchChanSels[num_chans_batched] = 0x14800000u | node->hash;
  batchSubjNodes[num_chans_batched] = node;
  num_chans_batched++;
  node->listenQueued = 1;
}

// Decides from the running totals. With the default 400 and one type, the first two batches go at
// 200 and 400 subscribers, so early images come sooner; later ones go at 800, 1200 and so on.
void check_is_time_to_send_batch() {
  if (!Batching) return;
  if (quor_batch_size == 1) {
    quor_process_batch();
    return;
  }
  const uint32_t half = static_cast<uint32_t>(quor_batch_size / 2);
  for (int i = 0; i < numBatchTypes; ++i) {
    const BatchRecord* rec = batchRecords[i];
    // Without this check a total that stays on a multiple, or is still 0, would start a send on
    // each call.
    if (rec->queued == rec->sent) continue;  // nothing of this type waits
    const uint32_t q = rec->queued;
    if ((num_sub_batches < 2 && half > 0 && q % half == 0) ||
        q % static_cast<uint32_t>(quor_batch_size) == 0) {
      quor_process_batch();
      return;
    }
  }
}

void ResetBatching() {
  Batching = 0;
  quor_batch_size = 400;
  batchStartProc = batchEndProc = nullptr;
  batchClosure = nullptr;
  for (int i = 0; i < numBatchTypes; ++i) delete batchRecords[i];
  numBatchTypes = 0;
  num_chans_batched = 0;
  num_sub_batches = 0;
}

}  // namespace

extern "C" {

// Returns 1 when the channel is open, opening it if need be, so it can be called before each
// request. The null closure tells QUOR_PacketSink to find the node by the subject in the packet.
int quor_open_reply_channel(void) {
  if (!replyHandle && sub_side) {
    char buf[128];
    ChannelValue* reply = reinterpret_cast<ChannelValue*>(buf);
    uint32_t token = static_cast<uint32_t>(chan_ServiceToken(const_cast<char*>("quor")) & 0xFF);
    quor_chan_from_address(reply, 0x12000000u | (token << 16) | 0xFFFFu);
    if (sub_side->Subscribe(reply, ChannelSink, nullptr, &replyHandle) != 0 || !replyHandle) {
      replyHandle = nullptr;
      MoxOutput.Err("Err: Unable to open initial val channel in quor\n");
    } else {
      // Remembers the instance, because the handle can be unsubscribed only where it was made.
      replyOn = sub_side;
    }
  }
  return replyHandle ? 1 : 0;
}

void QUOR_SetDefaultChannel(MoxChannels* channels) {
  // The reply channel's subscription belongs to the instance it was opened
  // on: a change of instance cancels it there (it is opened again on the new
  // one when needed).
  if (replyHandle && replyOn != channels) {
    if (replyOn) replyOn->Unsubscribe(replyHandle);
    replyHandle = nullptr;
    replyOn = nullptr;
  }
  sub_side = channels;
  pub_side = channels;
}

// Clears the need for a lookup, so subsc_init keeps these names when it runs later, though it
// still adjusts the host name.
void quor_SetUserIdentity(const char* user, const char* host) {
  quorUserLen = CopyCut(quorUser, user, QUOR_USER_MAX);
  quorHostLen = CopyCut(quorHost, host, QUOR_HOST_MAX);
  quorNeedIdInit = 0;
}

void quor_set_appname(const char* name) {
  quorAppNameLen = CopyCut(quorAppName, name, QUOR_APPNAME_MAX);
}

const char* quor_get_appname(void) { return quorAppName; }

// Returns the transmitter in use until now, so that it can be put back; null restores the default
// one.
QuorRequestTransmit quor_SetRequestTransmit(QuorRequestTransmit t) {
  QuorRequestTransmit old = transmit;
  transmit = t ? t : DefaultTransmit;
  return old;
}

Subj_node* quor_find_subject(const char* text) {
  uint32_t hash = quor_hash_subject(text, Delimiter, 0, nullptr);
  // This value marks a text that cannot be hashed, which therefore has no node.
  if (hash == 0xFFFFFFFFu) return nullptr;
  for (Subj_node* n = buckets[hash % kBuckets].first; n; n = n->next)
    if (std::strcmp(n->name, text) == 0) return n;
  return nullptr;
}

// Links a new subscriber to the node of its subject, making the node if it is the first. Nothing
// is sent and no channel is opened; quor_subscribe does that. The subject is parsed before
// anything is allocated, so a bad one leaves no trace.
int subsc_node_create(Subsc_node** out, const char* subject, QuorDataCallback callback,
                      void* closure, uint8_t type) {
  SubjectParts parts;
  if (!subject || subject_parse(&parts, subject, Delimiter) != 0) return QUOR_ERROR_BAD_ARGUMENT;
  Subj_node* node = quor_find_subject(subject);
  if (!node) {
    node = Take<Subj_node>(P().subjects);
    if (!node) return QUOR_ERROR_OUT_OF_MEMORY;
    node->self = node;
    subject_from_parts(&parts, &node->subject);
    node->ttl = 1;
    node->hash = quor_hash_subject(nullptr, Delimiter, 0, &node->subject);
    // At most this many characters are copied, and the zeroed block supplies the terminator.
    std::strncpy(node->name, subject, QUOR_MAX_SUBJECT_TEXT);
    Bucket& b = buckets[node->hash % kBuckets];
    node->prev = b.last;
    (b.last ? b.last->next : b.first) = node;
    b.last = node;
  }
  Subsc_node* sub = Take<Subsc_node>(P().subscribers);
  if (!sub) {
    // Only a node made in this call has no subscribers. It is then the last of its chain, so
    // removing it means moving the tail back by one.
    if (node->subscribers == 0) {
      // The node was made for this subscriber only.
      Bucket& b = buckets[node->hash % kBuckets];
      (node->prev ? node->prev->next : b.first) = nullptr;
      b.last = node->prev;
      FreeNode(node);
    }
    return QUOR_ERROR_OUT_OF_MEMORY;
  }
  sub->self = sub;
  sub->subject = node;
  sub->callback = callback;
  sub->closure = closure;
  sub->type = type;
  sub->handle = Handles().InsertItem(sub);
  // Serial numbers are not reused as handles and blocks may be, so handle and serial together tell
  // whether a subscriber is still the same one after a callback.
  sub->serial = ++nextSerial;
  sub->prev = node->last;
  (node->last ? node->last->next : node->first) = sub;
  node->last = sub;
  node->subscribers++;
  if (type != 1) node->refreshable++;
  *out = sub;
  return QUOR_OK;
}

// Unlinks and releases one subscriber, but leaves the counts of its node alone: subsc_node_destroy
// adjusts those and ends the node when they reach 0.
int subsc_node_delete(Subsc_node* sub) {
  if (!sub || sub->self != sub) return QUOR_ERROR_BAD_SUBSC_NODE;
  Subj_node* node = sub->subject;
  if (node) {
    (sub->prev ? sub->prev->next : node->first) = sub->next;
    (sub->next ? sub->next->prev : node->last) = sub->prev;
    sub->prev = sub->next = nullptr;
    sub->subject = nullptr;
  }
  // An unanswered request still names this handle. Keeping the record and its handle lets the
  // answer be recognised and dropped.
  if (sub->pending && sub->handle) {
    // Its request is still out: the basket item that answers it, or the
    // timer, releases it.
    sub->deleted = 1;
    sub->prev = nullptr;
    // The prev and next links were freed above by unlinking from the subject, so they now serve
    // the deferred list.
    sub->next = deferredFirst;
    if (deferredFirst) deferredFirst->prev = sub;
    deferredFirst = sub;
    void* closure = reinterpret_cast<void*>(static_cast<uintptr_t>(sub->handle));
    void* timer = nullptr;
    if (evm_AddTimer(&timer, quorDeferredDeleteMs, DeferredRelease, closure) != EVM_OK)
      return QUOR_ERROR_BAD_SUBSC_NODE;
    sub->timer = static_cast<_MoxEventId*>(timer);
    return QUOR_OK;
  }
  FreeSubscriber(sub);
  return QUOR_OK;
}

Svc_subj_node* quor_find_service(const char* service) {
  for (Svc_subj_node* s = services; s; s = s->next)
    if (std::strcmp(s->name, service) == 0) return s;
  return nullptr;
}

// Lists the subscriber's subject under a service, making the service node if needed. It does not
// look for duplicates; the node's registered mark keeps quor_subscribe from listing it twice.
int svc_subj_node_add(const char* service, Subsc_node* sub) {
  if (!sub || sub->self != sub || !sub->subject) return QUOR_ERROR_BAD_SUBSC_NODE;
  Svc_subj_node* svc = service ? quor_find_service(service) : nullptr;
  if (!svc) {
    SubjectParts parts;
    if (!service || subject_parse(&parts, service, Delimiter) != 0) return QUOR_ERROR_BAD_ARGUMENT;
    svc = Take<Svc_subj_node>(P().services);
    if (!svc) return QUOR_ERROR_OUT_OF_MEMORY;
    svc->self = svc;
    subject_from_parts(&parts, &svc->subject);
    std::strncpy(svc->name, service, sizeof svc->name - 1);
    // Appended at the end, so reviews go through the services in order of creation.
    Svc_subj_node** end = &services;
    while (*end) end = &(*end)->next;
    *end = svc;
  }
  Svc_item* item = Take<Svc_item>(P().items);
  if (!item) return QUOR_ERROR_OUT_OF_MEMORY;
  item->self = item;
  item->node = sub->subject;
  Svc_item** end = &svc->items;
  while (*end) end = &(*end)->next;
  *end = item;
  return QUOR_OK;
}

// The full cancellation: releases the subscriber and, when it was the last, takes its subject node
// out of the service list and the hash chain and closes the data channel.
int subsc_node_destroy(Subsc_node* sub) {
  if (!sub || sub->self != sub) return QUOR_ERROR_BAD_SUBSC_NODE;
  // Read now, because subsc_node_delete clears the link and may return the record to its pool. The
  // type is read before that call for the same reason.
  Subj_node* node = sub->subject;
  if (sub->type != 1 && node) node->refreshable--;
  subsc_node_delete(sub);
  if (!node) return QUOR_OK;
  if (--node->subscribers > 0) return QUOR_OK;
  if (node->registered) {
    // A node is listed under its service subject once it was registered.
    char service[QUOR_SUBJECT_DATA + 16];
    ServiceSubject(node, service);
    Svc_subj_node* svc = quor_find_service(service);
    Svc_item** at = svc ? &svc->items : nullptr;
    while (at && *at && std::memcmp(&(*at)->node->subject, &node->subject, sizeof node->subject))
      at = &(*at)->next;
    if (at && *at) {
      Svc_item* item = *at;
      *at = item->next;
      item->self = nullptr;
      freeList_Return(&P().items, item);
    } else {
      MoxOutput.Err("Subject_node_delete: bad service subject\n");
    }
    // From here a review can no longer reach the node through its service.
    node->registered = 0;
  }
  if (node->self != node) {
    MoxOutput.Err("Internal Error in quor_unsubscribe(subj_node_destroy)\n");
    return QUOR_ERROR_BAD_SUBJECT_NODE;
  }
  while (node->first) subsc_node_delete(node->first);
  Bucket& b = buckets[node->hash % kBuckets];
  (node->prev ? node->prev->next : b.first) = node->next;
  (node->next ? node->next->prev : b.last) = node->prev;
  node->prev = node->next = nullptr;
  if (node->channel) {
    if (sub_side)
      sub_side->Unsubscribe(node->channel);
    else
      chan_Destroy(node->channel);
  }
  node->channel = nullptr;
  // QUOR_PacketSink is still working on this node further up the stack. Clearing self tells it
  // that the node is dead, and it frees the block once the last nested dispatch has ended.
  if (node->busy) {
    node->self = nullptr;  // released when its dispatch ends
  } else {
    FreeNode(node);
  }
  return QUOR_OK;
}

// Subscribes in this order: make the subscriber, open or queue its data channel, send or queue the
// request, then list the subject for reviews. A failure after the first step destroys the
// subscriber again, and out is set only on success.
int quor_subscribe(Subsc_node** out, const char* subject, QuorDataCallback callback, void* closure,
                   uint8_t type, const void* view, int viewLength) {
  Subsc_node* sub = nullptr;
  int r = subsc_node_create(&sub, subject, callback, closure, type);
  if (r != 0) return r;
  if (!sub || sub->self != sub) return QUOR_ERROR_BAD_SUBSC_NODE;
  Subj_node* node = sub->subject;
  if (!node || node->self != node) return QUOR_ERROR_BAD_SUBJECT_NODE;
  // QueueChannel sets listenQueued, so the direct opening below is passed over and
  // quor_process_batch does it later.
  if (Batching && !node->listening && !node->listenQueued) QueueChannel(node);
  if (!node->listening && !node->listenQueued) {
    char buf[128];
    ChannelValue* cv = reinterpret_cast<ChannelValue*>(buf);
    const uint32_t address = 0x14800000u | node->hash;
    quor_host_id();
    quor_chan_from_address(cv, address);
    ChannelValue* handle = nullptr;
    int code = QUOR_OK;
    if (!sub_side || sub_side->Subscribe(cv, ChannelSink, node, &handle) != 0 || !handle)
      code = QUOR_ERROR_CHAN_INIT_FAILED;
    else if (cv_Selector(handle) != address)
      code = QUOR_ERROR_BAD_CHANNEL;
    if (code != QUOR_OK) {
      MoxOutput.Err("Error (quor_subscribe): ");
      MoxOutput.Err("Unable to open channel for listening %s\n", quor_errstr(code));
      if (handle && sub_side) sub_side->Unsubscribe(handle);
      while (node->first) subsc_node_destroy(node->first);
      return code;
    }
    node->channel = handle;
    node->listening = 1;
  }
  // Types with none of the three low bits set only listen: no request is sent and the subject is
  // not listed for reviews on their account.
  if (type & 7) {
    if (Batching) {
      r = subsc_batch_add(sub, view, viewLength);
      if (r != 0) {
        subsc_node_destroy(sub);
        return r;
      }
    } else {
      r = send_subsc_request(node, type);
      if (r != 0) {
        MoxOutput.Err("quor: send_subsc_request() returns %s\n", quor_errstr(r));
        subsc_node_destroy(sub);
        return r;
      }
    }
    // Done once per subject, however many subscribers it has.
    if (!node->registered) {
      char service[QUOR_SUBJECT_DATA + 16];
      ServiceSubject(node, service);
      r = svc_subj_node_add(service, sub);
      if (r != 0) {
        MoxOutput.Err("quor: svc_subj_node_add(%s,%p) returns %s\n", service,
                      static_cast<void*>(sub), quor_errstr(r));
        subsc_node_destroy(sub);
        return r;
      }
      node->registered = 1;
    }
  }
  *out = sub;
  // Called after out is set, because it may send the batch that holds this subscriber.
  BatchCheck();
  return QUOR_OK;
}

// Writes one request for a single subject in out, which must hold 1024 bytes, and puts the channel
// to send it on in subscChannel. Returns the length, or 0 when the service subject cannot be
// hashed. Unlike a batched item the subject carries no handle.
unsigned quor_build_single_request(Subj_node* node, uint8_t type, const ChannelValue* reply,
                                   unsigned char* out, ChannelValue* subscChannel) {
  char service[QUOR_SUBJECT_DATA + 16];
  ServiceSubject(node, service);
  quor_host_id();
  if (subsc_chan_from_subj(subscChannel, service, '.', 0x14) != 0) return 0;
  // Zeroing everything once provides the padding and the reserved bytes, so the positions below
  // can simply skip over them.
  std::memset(out, 0, 1024);
  uint16_t packedLen = 0;
  out[0] = 1;
  out[1] = 1;
  PutU16(out + 4, 0x5A87);
  QUOR_PackSubject(nullptr, service, out + 8, &packedLen);
  unsigned area = (packedLen + 3u) & ~3u;
  PutU16(out + 6, area);
  unsigned char* body = out + 8 + area;
  body[0] = 2;
  body[1] = 4;
  body[2] = type;
  // Layout 1 is the single form; the batched requests write 2 here.
  body[3] = 1;
  if (reply) {
    unsigned size = cv_Size(reply);
    if (size > 64) size = 64;
    std::memcpy(body + 4, reply, size);
  }
  PutU16(body + 68, 1);
  PutU16(body + 70, 0);
  unsigned pos = 72;
  const char* texts[3] = {quorUser, quorAppName, quorHost};
  for (int k = 0; k < 3; ++k) {
    unsigned n = static_cast<unsigned>(std::strlen(texts[k])) + 1;
    PutU16(body + pos, n);
    std::memcpy(body + pos + 2, texts[k], n);
    pos += 2 + n;
    pos = k < 2 ? (pos + 1) & ~1u : (pos + 3) & ~3u;
  }
  PutU32(body + pos, quorPid ? quorPid : static_cast<uint32_t>(getpid()));
  pos += 4;
  pos += 6;  // reserved
  uint16_t itemLen = 0;
  QUOR_PackSubject(&node->subject, nullptr, body + pos + 2, &itemLen);
  PutU16(body + pos, itemLen);
  pos += 2 + itemLen;
  // An odd item is followed by one zero byte: 72 becomes 72, 73 becomes 74.
  pos = (pos + 1) & ~1u;
  return 8 + area + pos;
}

// Sends the request for one subject at once, without batching. Length 0 from the builder is
// reported as a subject that is too long, and other codes come from the transmitter.
int send_subsc_request(Subj_node* node, uint8_t type) {
  if (!node) return QUOR_ERROR_BAD_SUBJECT_NODE;
  char cvbuf[128];
  ChannelValue* reply = reinterpret_cast<ChannelValue*>(cvbuf);
  uint32_t token = static_cast<uint32_t>(chan_ServiceToken(const_cast<char*>("quor")) & 0xFF);
  quor_host_id();
  quor_chan_from_address(reply, 0x12000000u | (token << 16) | 0xFFFFu);
  unsigned char bytes[1024];
  char subbuf[128];
  ChannelValue* subsc = reinterpret_cast<ChannelValue*>(subbuf);
  unsigned length = quor_build_single_request(node, type, reply, bytes, subsc);
  if (length == 0) return QUOR_ERROR_SUBJECT_TOO_LONG;
  int r = transmit(subsc, bytes, length);
  if (r != 0) return r;
  if (Timer_debug_level)
    MoxOutput.Err("    subscribe:  %s\n", make_printable_subject(&node->subject, '.'));
  return QUOR_OK;
}

// Asks again for the subject of a node. With type given, that type is sent; with null, each
// subscriber's own.
void resubscribe(Subj_node* node, const uint8_t* type) {
  if (!node || node->self != node) {
    MoxOutput.Err("Invalid subject node encountered ");
    MoxOutput.Err("in\t resubscribe\n");
    return;
  }
  for (Subsc_node* sub = node->first; sub; sub = sub->next) {
    if (sub->self != sub) {
      MoxOutput.Err("Invalid subject node encountered ");
      MoxOutput.Err("in\tresubscribe\n");
      continue;
    }
    // Cleared for the snapshot subscribers as well, although no request is sent for those whose
    // type has bit 0 set.
    sub->imageReceived = 0;
    if (sub->type != 0 && (sub->type & 1) == 0) {
      int r = send_subsc_request(node, type ? *type : sub->type);
      if (r != 0) {
        MoxOutput.Err("Error in resubscribe: ");
        MoxOutput.Err("unable to send subscription request %s\n", quor_errstr(r));
      }
    }
  }
}

// Takes a basket of images, the answer to batched requests. A 10-byte head is followed by items of
// a 32-bit handle, a life in minutes, an unused byte, a 16-bit length and the record. Each item is
// matched by handle alone, so unknown and cancelled subscribers are passed over without ending the
// basket.
int QUOR_BasketUpdateSink(const void* bodyData, unsigned length) {
  const unsigned char* body = static_cast<const unsigned char*>(bodyData);
  if (length < 10 || body[7] != 2) return -1;
  int count = static_cast<int16_t>(GetU16(body + 8));
  if (count > 0 && length == 10) {
    MoxOutput.Err("Possible errors in basket update packet\n");
    return -1;
  }
  // pos does not pass length, because it moves on only after the item was checked to fit; the
  // unsigned subtractions below therefore do not wrap.
  unsigned pos = 10;
  bool started = false;  // batchStartProc called
  for (int i = 0; i < count; ++i) {
    // The whole item lies inside the body before anything of it is used.
    if (length - pos < 8 || length - pos - 8 < GetU16(body + pos + 6)) {
      MoxOutput.Err("Possible errors in basket update packet\n");
      if (started && batchEndProc) batchEndProc(batchClosure);  // closes what was opened
      return -1;
    }
    const uint32_t handle = GetU32(body + pos);
    const unsigned tte = body[pos + 4];
    const unsigned dataLen = GetU16(body + pos + 6);
    const unsigned char* data = body + pos + 8;
    // Moved on before the item is used, so each continue below goes to the next item.
    pos += 8 + dataLen;
    Subsc_node* sub = handle ? static_cast<Subsc_node*>(Handles().GetItem(handle)) : nullptr;
    if (!sub || sub->self != sub) continue;
    // This is the answer the cancelled subscriber was waiting for, so it is released now and its
    // timer removed.
    if (sub->deleted) {
      FreeSubscriber(sub);
      continue;
    }
    sub->pending = 0;
    // The mark stands until the image is delivered. A callback can clear it, and the image then
    // does not count as received.
    sub->deliver = 1;
    if (!started) {
      started = true;
      if (batchStartProc && sub->batchClosure) {
        const uint64_t serial = sub->serial;
        batchStartProc(sub->batchClosure);
        // The procedure may have cleared the mark, or cancelled the subscriber.
        if (static_cast<Subsc_node*>(Handles().GetItem(handle)) != sub || sub->serial != serial ||
            !sub->deliver)
          continue;
      }
    }
    Subj_node* node = sub->subject;
    if (!node) continue;
    SetExpiry(node, tte);
    if (dataLen > QUOR_RECORD_BUFFER) {
      MoxOutput.Err("Record of %u bytes for %s exceeds the record buffer, dropped\n", dataLen,
                    node->name);
      sub->deliver = 0;
      continue;
    }
    std::memcpy(recordBuffer, data, dataLen);
    char name[QUOR_MAX_SUBJECT_TEXT + 1];
    // A copy, because the callback may destroy the subscriber and with it the node that holds the
    // name.
    std::memcpy(name, node->name, sizeof name);
    const uint64_t serial = sub->serial;
    if (sub->callback)
      sub->callback(name, recordBuffer, static_cast<uint16_t>(dataLen), 2, sub->closure, 2);
    // The callback may have destroyed the subscriber: find it again.
    if (static_cast<Subsc_node*>(Handles().GetItem(handle)) != sub || sub->serial != serial)
      continue;
    if (sub->deliver) {
      sub->imageReceived = 1;
      sub->deliver = 0;
      // A type 4 subscriber ends with its first image. The closing request of type 8 goes out
      // first, since it needs the subject node that the destruction may release.
      if (sub->type == 4 && sub->subject) {
        send_subsc_request(sub->subject, 8);
        subsc_node_destroy(sub);
      }
    }
  }
  if (batchEndProc) batchEndProc(batchClosure);
  return 0;
}

// Checks a packet in layers: the 8-byte header, the subject area, then a body of at least 12
// bytes. Baskets go on to QUOR_BasketUpdateSink; records go to the subscribers of one subject.
// closure is the node on a data channel and null on the reply channel.
int QUOR_PacketSink(const void* packetData, unsigned length, void* closure) {
  const unsigned char* p = static_cast<const unsigned char*>(packetData);
  if (length < 8) {
    MoxOutput.Err("Error on incoming packet:  %s\n", "QUOR_ERROR_MALFORMED_PACKET");
    return -1;
  }
  if (p[0] != 1) {
    MoxOutput.Err("Error on incoming packet:  %s\n", "QUOR_ERROR_INCOMPATIBLE_VERSION");
    return -1;
  }
  const unsigned magic = GetU16(p + 4);
  // Packets with these two magic numbers are dropped without a message.
  if (magic == 0x5A88 || magic == 0x5A89) return -1;
  if (magic != 0x5A87) {
    MoxOutput.Err("Error on incoming packet:  %s\n", "QUOR_ERROR_BAD_MAGIC_NUMBER");
    return -1;
  }
  const unsigned area = GetU16(p + 6);
  quor_subject subject;
  char text[QUOR_SUBJECT_DATA];
  if (8 + area > length ||
      QUOR_UnpackSubject(&subject, text, p + 8, static_cast<int>(area), nullptr) != 0) {
    MoxOutput.Err("Error on incoming packet:  %s\n", "QUOR_ERROR_MALFORMED_PACKET");
    return -1;
  }
  const unsigned char* body = p + 8 + area;
  const unsigned bodyLen = length - 8 - area;
  if (bodyLen < 12 || body[0] != 1) {
    MoxOutput.Err("Error on incoming packet:  %s\n", "QUOR_ERROR_INCOMPATIBLE_VERSION");
    return -1;
  }
  if (body[1] == 5) return QUOR_BasketUpdateSink(body, bodyLen);
  if (body[1] != 1) return 0;
  Subj_node* node = static_cast<Subj_node*>(closure);
  // On the reply channel no node is known, so it is looked up by the subject text.
  if (!node) node = quor_find_subject(text);
  if (!node || node->self != node) return 0;
  // A data channel is chosen by hash, so packets of another subject with the same hash can arrive
  // on it; they are dropped here.
  if (!subject_match(&subject, &node->subject)) return 0;
  const unsigned indicator = body[8];
  switch (indicator) {
    case 1:
    case 4:
    case 16:
      break;
    case 2:
      // On a data channel this also sends requests of type 16 and clears the image marks, so the
      // record then goes to all subscribers. On the reply channel the marks stay, and only those
      // without an image get it.
      if (closure) {
        uint8_t rerequest = 16;
        resubscribe(node, &rerequest);
      }
      SetExpiry(node, body[6]);
      break;
    case 32:
      return 0;
    default:
      MoxOutput.Err("Invalid indicator val in pkt in QUOR_PacketSink\n");
      return 0;
  }
  const unsigned recordLen = bodyLen - 12;
  if (recordLen > QUOR_RECORD_BUFFER) {
    MoxOutput.Err("Record of %u bytes for %s exceeds the record buffer, dropped\n", recordLen,
                  text);
    return -1;
  }
  for (Subsc_node* sub = node->first; sub; sub = sub->next) {
    // The receivers are marked before the first callback. Indicator 2 goes to those without an
    // image, 16 to types with bit 0 set, the others to all. A subscriber added by a callback has
    // no mark and does not get this record.
    sub->deliver = indicator == 2 ? !sub->imageReceived : indicator == 16 ? (sub->type & 1) : 1;
  }
  const signed char form = static_cast<signed char>(body[7]);
  // Keeps the node's block from being freed if a callback cancels its last subscriber.
  node->busy++;
  for (;;) {
    // The search starts at the head each time, because a callback may have unlinked the subscriber
    // that would have been next. Clearing the mark before the call guarantees that the loop ends.
    Subsc_node* sub = node->first;
    while (sub && !sub->deliver) sub = sub->next;
    if (!sub) break;
    sub->deliver = 0;
    if (indicator == 2) sub->imageReceived = 1;
    std::memcpy(recordBuffer, body + 12, recordLen);
    if (sub->callback)
      sub->callback(text, recordBuffer, static_cast<uint16_t>(recordLen), form, sub->closure,
                    static_cast<uint8_t>(indicator));
  }
  node->busy--;
  // A callback destroyed the node. Dispatches may be nested, so the outermost one frees it.
  if (node->self != node) {
    if (node->busy == 0) FreeNode(node);
    return 0;
  }
  for (Subsc_node* sub = node->first; sub; sub = sub->next)
    if (sub->type == 4) MoxOutput.Err("QUOR_QUERY:  Unsubscribe:  %s\n", node->name);
  BatchCheck();
  return 0;
}

int subsc_init(void) {
  if (initialised) return QUOR_OK;
  // The marker also opens generate_dqa_transients, which does nothing before this point.
  initialised = true;
  quorPid = static_cast<uint32_t>(getpid());
  if (quorNeedIdInit) {
    char user[QUOR_USER_MAX + 1];
    quorUserLen =
        CopyCut(quorUser, _moxGetUserName(user, sizeof user) ? user : "Unknown", QUOR_USER_MAX);
    char host[QUOR_HOST_MAX + 1] = "Unknown";
    if (gethostname(host, QUOR_HOST_MAX) != 0) std::strcpy(host, "Unknown");
    // gethostname may leave a cut name without a terminator, so the last byte is set here.
    host[QUOR_HOST_MAX] = '\0';
    quorHostLen = CopyCut(quorHost, host, QUOR_HOST_MAX);
    quorNeedIdInit = 0;
  }
  quor_host_id();
  mox_subject_adjhostname(quorHost);
  // The name may have changed in place, so its length is taken again.
  quorHostLen = static_cast<int>(std::strlen(quorHost)) + 1;
  P();
  void* timer = nullptr;
  // The timer starts before the connection is tried, so reviews run even when the connection
  // fails.
  if (evm_AddTimer(&timer, quorReviewPeriodMs, ReviewTimer, nullptr) != EVM_OK)
    return QUOR_ERROR_EVM_FAILURE;
  reviewTimer = static_cast<_MoxEventId*>(timer);
  const ChanReturns connected = chan_Init();
  // The engine subscribes and publishes through the default instance unless
  // another one was set.
  if (!sub_side && chan_DefaultMoxChannels()) QUOR_SetDefaultChannel(chan_DefaultMoxChannels());
  if (connected != CHAN_OK) {
    MoxOutput.Err("Warning:  unable to connect to ciServer\n");
    return QUOR_ERROR_CHAN_INIT_FAILED;
  }
  chan_AddStatusHandler(QUOR_StatusHandler, nullptr);
  // Setting the variable at all turns on the review messages; a number in it also sets the debug
  // level, and other text gives level 0.
  if (const char* debug = std::getenv("QUOR_PROTOCOL_DEBUG")) {
    Print_review_timers = 1;
    if (std::sscanf(debug, "%d", &Timer_debug_level) != 1) Timer_debug_level = 0;
  }
  if (Timer_debug_level) PrintNow("SUBSCRIPTION REVIEW TIMER STARTED");
  return QUOR_OK;
}

void review_all_subscs(void* closure) {
  reviewTimer = nullptr;  // it fired
  // The first review and each fifth one after it resubscribe, which is every ten minutes at the
  // default period. The others only refresh.
  const bool resubscribeToo = quorReviewCounter % 5 == 0;
  if (Print_review_timers) {
    PrintNow(resubscribeToo ? "RESUBSCRIBE/REFRESH REVIEW" : "REFRESH REVIEW");
    MoxOutput.Err("Review number %d for process %d on host %s\n", quorReviewCounter,
                  static_cast<int>(quorPid), quorHost);
  }
  for (Svc_subj_node* svc = services; svc; svc = svc->next) ReviewService(svc, resubscribeToo);
  void* timer = nullptr;
  // The timer fires once, so each review schedules the next, with the same closure.
  const int r = evm_AddTimer(&timer, quorReviewPeriodMs, ReviewTimer, closure);
  if (r != EVM_OK)
    MoxOutput.Err("Mox API (QUOR): failed to schedule next subscription review. Error = %d\n", r);
  else
    reviewTimer = static_cast<_MoxEventId*>(timer);
  quorReviewCounter++;
}

void QUOR_StatusHandler(void*, int status, _status_code code) {
  if (status == 0 || status == 18 || status == 20)
    generate_dqa_transients("...", static_cast<int16_t>(code));
}

// Gives a made-up status record to each live subscriber whose subject matches the pattern; nothing
// goes over the network. A null pattern means "...".
void generate_dqa_transients(const char* pattern, int16_t status) {
  if (!initialised) return;
  SubjectParts parts;
  quor_subject match;
  if (subject_parse(&parts, pattern ? pattern : "...", '.') != 0) {
    MoxOutput.Err(
        "Errors generating DQA alert transients.\nUnable to make QUOR subject from string,\n"
        "  Subject str = \"%s\"\n",
        pattern);
    return;
  }
  subject_from_parts(&parts, &match);
  static unsigned char header[QUOR_CONTROL_HEADER];
  static bool built = false;
  if (!built) {
    mox_get_default_control(header);
    built = true;
  }
  // The last two header bytes are the value of REC_STATUS; the rest of the cached header is the
  // same for each call.
  PutU16(header + 14, static_cast<uint16_t>(status));
  unsigned char record[26];
  // The record has 26 bytes: two 32-bit numbers, the 16-byte header and a 16-bit zero. The 18 in
  // the second number equals the header and that zero together.
  PutU32(record, 4);
  PutU32(record + 4, 18);
  std::memcpy(record + 8, header, sizeof header);
  PutU16(record + 24, 0);
  // Callbacks may cancel or add subscribers: the live ones are noted first
  // and each is found again by its handle before its call.
  std::vector<std::pair<uint32_t, uint64_t>> targets;
  for (const Bucket& b : buckets)
    for (Subj_node* n = b.first; n; n = n->next) {
      if (!subject_match(&match, &n->subject)) continue;
      for (Subsc_node* sub = n->first; sub; sub = sub->next) {
        if (sub->self != sub) break;
        targets.emplace_back(sub->handle, sub->serial);
      }
    }
  for (const auto& t : targets) {
    Subsc_node* sub = static_cast<Subsc_node*>(Handles().GetItem(t.first));
    // The serial catches a handle that was given to another subscriber by an earlier callback in
    // this loop.
    if (!sub || sub->self != sub || sub->serial != t.second || sub->deleted || !sub->subject)
      continue;
    if (!sub->callback) continue;
    char name[QUOR_MAX_SUBJECT_TEXT + 1];
    std::memcpy(name, sub->subject->name, sizeof name);
    std::memcpy(recordBuffer, record, sizeof record);
    sub->callback(name, recordBuffer, sizeof record, 1, sub->closure, 4);
  }
}

// Empties the lists directly, without deferring subscribers whose requests are out and without
// sending anything. The identity, the channels in use and the transmitter are left as they are.
void quor_ResetEngineForTest(void) {
  for (Bucket& b : buckets) {
    while (Subj_node* n = b.first) {
      b.first = n->next;
      if (n->channel && sub_side) sub_side->Unsubscribe(n->channel);
      while (Subsc_node* s = n->first) {
        n->first = s->next;
        // The subscriber was taken off the node's list one line earlier, as FreeSubscriber
        // requires.
        FreeSubscriber(s);
      }
      FreeNode(n);
    }
    b.last = nullptr;
  }
  while (Svc_subj_node* svc = services) {
    services = svc->next;
    while (Svc_item* item = svc->items) {
      svc->items = item->next;
      item->self = nullptr;
      freeList_Return(&P().items, item);
    }
    svc->self = nullptr;
    freeList_Return(&P().services, svc);
  }
  while (deferredFirst) FreeSubscriber(deferredFirst);
  ttePhase = -1;
  ResetBatching();
  // Unsubscribed on the instance it was made on, which need not be the present sub_side.
  if (replyHandle && replyOn) replyOn->Unsubscribe(replyHandle);
  replyHandle = nullptr;
  replyOn = nullptr;
}

}  // extern "C"
