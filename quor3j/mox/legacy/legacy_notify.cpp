// Notification requests and the notification packet sink.
#include "mox/legacy/legacy_notify_int.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_qrm_int.h"

// Head of the doubly linked request list, in order of creation; lastRequest is its tail. Both are
// null when the list is empty.
Notify_node* notify_hash_list = nullptr;
int qrm_in_use = 0;

namespace {

constexpr int kBlock = 200;
constexpr int kTextMax = 64;  // subject texts of up to 63 characters

Notify_node* lastRequest = nullptr;
Notify_node* freeList = nullptr;
// Never released: a stale request stays readable, also while the process
// exits.
std::vector<Notify_node*>& blocks = *new std::vector<Notify_node*>;
bool started = false;
// Subscribed notification channels. A channel's callback is handed its entry,
// so it keeps serving the other requests after the one that opened it is
// cancelled.
struct NotifyChannel {
  // Only the first channelCount entries are in use. Entries must not move while subscribed, since
  // their addresses were handed out as callback closures.
  char text[64];
  quor_subject parsed;
  MoxChannels* channels;  // set when the channel layer's own handle is held
  ChannelValue* handle;
};
NotifyChannel channelTable[QUOR_NOTIFY_MAX_CHANNELS];
int channelCount = 0;
QuorQrmLinkStart linkStart = qrm_comm_init;
QuorQrmLinkStop linkStop = qrm_comm_term;

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Hands out a zeroed node, allocating 200 at a time when the free list is empty. The clearing also
// drops the free-list link left in next.
Notify_node* Take() {
  if (!freeList) {
    Notify_node* block = static_cast<Notify_node*>(std::calloc(kBlock, sizeof(Notify_node)));
    if (!block) return nullptr;
    blocks.push_back(block);
    // Runs backwards so that the nodes are later taken in ascending address order.
    for (int i = kBlock - 1; i >= 0; --i) {
      block[i].next = freeList;
      freeList = &block[i];
    }
  }
  Notify_node* n = freeList;
  freeList = n->next;
  std::memset(n, 0, sizeof *n);
  return n;
}

// Clearing the node resets self, which is what makes Live false for pointers still held elsewhere.
// A listed node must go through Unlink first, because its neighbours are wiped here too.
void Give(Notify_node* n) {
  std::free(n->subject);
  std::free(n->channelSubject);
  std::memset(n, 0, sizeof *n);
  n->next = freeList;
  freeList = n;
}

// The address is matched against the known blocks before self is read, so a pointer from elsewhere
// is rejected without being dereferenced.
bool Live(const Notify_node* n) {
  if (!n) return false;
  for (Notify_node* b : blocks)
    if (n >= b && n < b + kBlock)
      return n->self == n && (reinterpret_cast<uintptr_t>(n) - reinterpret_cast<uintptr_t>(b)) %
                                     sizeof(Notify_node) ==
                                 0;
  return false;
}

// Where a neighbour is missing the node is at that end of the list, so the head or the tail
// pointer is moved instead.
void Unlink(Notify_node* n) {
  (n->prev ? n->prev->next : notify_hash_list) = n->next;
  (n->next ? n->next->prev : lastRequest) = n->prev;
}

char* Dup(const char* s, size_t n) {
  char* d = static_cast<char*>(std::malloc(n + 1));
  if (!d) return nullptr;
  std::memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

int Sink(const void* packet, unsigned length, const quor_subject* channel);

int DefaultSubscribe(MoxChannels* channels, ChannelValue* cv, void* closure,
                     ChannelValue** handle) {
  return channels ? channels->Subscribe(cv, quor_notify_channel_sink, closure, handle) : 5;
}
QuorNotifySubscribe subscribeProc = DefaultSubscribe;

// The sink's buffers: one chunk of at most QUOR_NOTIFY_MAX_RESULTS subjects.
struct Results {
  // subjects[i] points at subjectText[i]; the three text arrays point repeatedly at the packet's
  // single copies in text.
  char subjectText[QUOR_NOTIFY_MAX_RESULTS][kTextMax];
  char* subjects[QUOR_NOTIFY_MAX_RESULTS];
  uint8_t events[QUOR_NOTIFY_MAX_RESULTS];
  int16_t counts[QUOR_NOTIFY_MAX_RESULTS];
  char* first[QUOR_NOTIFY_MAX_RESULTS];
  char* second[QUOR_NOTIFY_MAX_RESULTS];
  char* third[QUOR_NOTIFY_MAX_RESULTS];
  uint32_t values[QUOR_NOTIFY_MAX_RESULTS];
  uint32_t combined[QUOR_NOTIFY_MAX_RESULTS];
  char text[3][MAX_NOTIFY_PKT_SIZE + 1];
};

Results& Buffers() {
  static Results* r = new Results();
  return *r;
}

// A text of the body at *off: u16 length and the bytes. False when it does
// not fit the packet.
bool ReadText(const unsigned char* p, unsigned length, unsigned* off, char* out) {
  // This test comes first so that the subtraction in the next one cannot wrap. With length 20 and
  // *off 10, a text of up to 8 bytes is accepted, and one of 8 moves *off to 20.
  if (*off + 2 > length) return false;
  unsigned n = GetU16(p + *off);
  if (n > length - *off - 2) return false;
  std::memcpy(out, p + *off + 2, n);
  out[n] = '\0';
  *off += 2 + n;
  return true;
}

}  // namespace

void quor_notify_channel_sink(void* data, unsigned length, void* closure) {
  if (closure) Sink(data, length, &static_cast<NotifyChannel*>(closure)->parsed);
}

QuorNotifySubscribe quor_SetNotifySubscribe(QuorNotifySubscribe subscribe) {
  QuorNotifySubscribe old = subscribeProc;
  subscribeProc = subscribe ? subscribe : DefaultSubscribe;
  return old;
}

void quor_SetQrmLink(QuorQrmLinkStart start, QuorQrmLinkStop stop) {
  // A null start restores both defaults, whatever stop is. With a start given, a null stop means
  // that cancelling makes no stop call.
  linkStart = start ? start : qrm_comm_init;
  linkStop = start ? stop : qrm_comm_term;
}

// The request is put in the list before its channel is subscribed. Error paths after that must
// therefore Unlink and then Give it, except those returning 22, which leave it live for the caller
// to cancel.
int quor_notify(Notify_node** out, const char* subject, uint8_t classMask,
                QuorNotifyCallback callback, void* closure, uint8_t qrmMode, int attributeMask,
                MoxChannels* channels) {
  // Tested before *out is cleared, so a refused second Qrm-mode request leaves the caller's
  // pointer as it was.
  if (qrmMode && qrm_in_use) return 1;
  if (out) *out = nullptr;
  if (!out || !subject) return QUOR_ERROR_BAD_ARGUMENT;
  // The channel layer is started once for requests on the default channels;
  // a Qrm-mode request hands its channels to the link, which starts its own.
  if (!started && !channels && !qrmMode) {
    if (chan_Init() != 0) return 5;
    started = true;
  }
  SubjectParts parts;
  if (subject_parse(&parts, subject, '.') != 0) return QUOR_ERROR_SUBJECT_TOO_LONG;
  // The channel is named after the subject's first part: "ABC.X.Y" gives firstLen 3 and the
  // channel "ABC.NOTIFY". A subject without a dot is used whole.
  const char* dot = std::strchr(subject, '.');
  const size_t firstLen = dot ? static_cast<size_t>(dot - subject) : std::strlen(subject);
  char chanText[64];
  if (qrmMode)
    std::strcpy(chanText, "QRM...FH");
  else
    std::snprintf(chanText, sizeof chanText, "%.*s.NOTIFY", static_cast<int>(firstLen), subject);
  SubjectParts chanParts;
  if (subject_parse(&chanParts, chanText, '.') != 0) return QUOR_ERROR_SUBJECT_TOO_LONG;

  Notify_node* n = Take();
  if (!n) return 2;
  n->subject = Dup(subject, std::strlen(subject));
  n->channelSubject = Dup(chanText, std::strlen(chanText));
  if (!n->subject || !n->channelSubject) {
    // Give copes with either copy having failed, since freeing null does nothing. The node is not
    // in the list yet, so no Unlink is needed.
    Give(n);
    return 2;
  }
  n->self = n;
  subject_from_parts(&parts, &n->pattern);
  subject_from_parts(&chanParts, &n->channelParsed);
  n->classMask = classMask;
  n->qrmMode = qrmMode ? 1 : 0;
  n->attributeMask = attributeMask;
  n->callback = callback;
  n->closure = closure;
  // Appending at the tail makes requests receive a packet in the order they were made.
  n->prev = lastRequest;
  (lastRequest ? lastRequest->next : notify_hash_list) = n;
  lastRequest = n;

  if (!channels) channels = sub_side ? sub_side : moxChannels;
  if (qrmMode) {
    char source[64];
    std::snprintf(source, sizeof source, "%.*s", static_cast<int>(firstLen), subject);
    // On failure the request stays listed and is returned, but qrm_in_use stays 0, so a further
    // Qrm-mode request is not refused.
    int r = linkStart(source, notify_pkt_sink, status_sink, n, channels);
    *out = n;
    if (r == 0) {
      qrm_in_use = 1;
      return 0;
    }
    MoxOutput.Err("qrm_comm_init returns %s\n", quor_errstr(r));
    return 22;
  }
  // One subscription serves every request with the same channel text; Sink finds the requests
  // through the list, so there is nothing to add to the entry.
  for (int i = 0; i < channelCount; ++i)
    if (std::strcmp(channelTable[i].text, chanText) == 0) {
      *out = n;
      return 0;
    }
  // Tested after the search, so a full table still accepts requests for channels that are already
  // open.
  if (channelCount >= QUOR_NOTIFY_MAX_CHANNELS) {
    MoxOutput.Err("Err: Max sources for notification exceeded\n");
    Unlink(n);
    Give(n);
    return 2;
  }
  char buf[128];
  ChannelValue* cv = reinterpret_cast<ChannelValue*>(buf);
  if (subsc_chan_from_subj(cv, chanText, '.', 0x15) != 0) {
    Unlink(n);
    Give(n);
    return QUOR_ERROR_SUBJECT_TOO_LONG;
  }
  ChannelValue* handle = nullptr;
  // The entry is filled before subscribing because it is the callback's closure. channelCount
  // grows only on full success, so a failed attempt leaves the slot to be reused.
  NotifyChannel* entry = &channelTable[channelCount];
  std::snprintf(entry->text, sizeof entry->text, "%s", chanText);
  entry->parsed = n->channelParsed;
  int r = subscribeProc(channels, cv, entry, &handle);
  if (r != 0 || !handle) {
    MoxOutput.Err("quor_notify: channels subscribe returns %d\n", r);
    Unlink(n);
    Give(n);
    return 5;
  }
  *out = n;
  const bool own = subscribeProc == DefaultSubscribe;
  if (!cv_EquivCvs(handle, cv)) {  // not kept: a later request tries again
    if (own) channels->Unsubscribe(handle);
    return 22;
  }
  // Null for a replaced subscribe procedure, which tells the reset that this handle is not the
  // channel layer's to unsubscribe.
  entry->channels = own ? channels : nullptr;
  entry->handle = handle;
  ++channelCount;
  return 0;
}

int quor_notify_valid(const Notify_node* request) { return Live(request) ? 1 : 0; }

// May be called from inside a notification callback: Sink and status_sink test Live again before
// they use a request. A second cancel of a released request returns 1.
int quor_notify_cancel(Notify_node* request) {
  if (!Live(request)) return 1;
  if (request->qrmMode) {
    if (linkStop) linkStop();
    qrm_in_use = 0;
  }
  Unlink(request);
  Give(request);
  return 0;
}

int notify_pkt_sink(const void* packet, unsigned length, void* closure) {
  Notify_node* owner = static_cast<Notify_node*>(closure);
  if (!Live(owner)) return 0;
  // Copied because a callback run by Sink may cancel the owner, which wipes the node.
  const quor_subject channel = owner->channelParsed;
  return Sink(packet, length, &channel);
}

namespace {

// Checks the packet and reads its fixed part and attributes once, then walks the subjects again
// for each request. A malformed or foreign packet is dropped and still returns 0.
int Sink(const void* packet, unsigned length, const quor_subject* channel) {
  const unsigned char* p = static_cast<const unsigned char*>(packet);
  if (!p || length < 8) return 0;
  if (GetU16(p) != 0x2E03 || p[2] != 2 || p[4] != 1) return 0;
  const unsigned subjLen = GetU16(p + 6);
  if (subjLen > length - 8) return 0;
  quor_subject header;
  uint16_t used = 0;
  if (QUOR_UnpackSubject(&header, nullptr, p + 8, static_cast<int>(subjLen), &used) != 0) return 0;
  if (!subject_match(&header, channel)) return 0;
  // The body starts at 8 + subjLen rounded up to a multiple of 4: a subject of 5 bytes ends at 13
  // and the body is at 16; one of 8 ends at 16 and the body is there.
  const unsigned body = (subjLen + 11) & ~3u;
  if (body + 6 > length || p[body] != 2) return 0;
  const unsigned format = p[body + 1];
  const uint8_t mode = p[body + 2];
  const uint8_t events = p[body + 3];
  Results& R = Buffers();
  unsigned off = body + 4;
  if (!ReadText(p, length, &off, R.text[0])) return 0;
  // Texts are padded to even offsets, so one ending at 21 is followed by the next at 22. The value
  // after the third text is aligned to 4.
  off = (off + 1) & ~1u;
  if (!ReadText(p, length, &off, R.text[1])) return 0;
  off = (off + 1) & ~1u;
  if (!ReadText(p, length, &off, R.text[2])) return 0;
  off = (off + 3) & ~3u;
  if (off + 6 > length) return 0;
  const uint32_t value = GetU32(p + off);
  const unsigned count = GetU16(p + off + 4);
  const unsigned subjects = off + 6;
  off = subjects;
  const unsigned char* countsAttr = nullptr;
  uint32_t attr2 = 0, attr3 = 0;
  uint8_t attr4 = 0;
  // Attributes follow the subjects, whose sizes are known only by unpacking them. In this format
  // one bad subject therefore drops the packet, while in others delivery just stops at it.
  if (format == 2) {
    for (unsigned i = 0; i < count; ++i) {
      if (QUOR_UnpackSubject(nullptr, nullptr, p + off, static_cast<int>(length - off), &used) != 0)
        return 0;
      off += used;
    }
    off = (off + 1) & ~1u;
    while (off + 2 <= length) {
      const unsigned type = GetU16(p + off);
      if (type == 0 || off + 4 > length) break;
      const unsigned len = GetU16(p + off + 2);
      // off + 4 is known to be within length here, so the subtraction cannot wrap.
      if (len > length - off - 4) break;  // a record past the packet's end ends the walk
      const unsigned char* data = p + off + 4;
      switch (type) {
        case 1:
          // The counts are matched to subjects by index, so the array must hold exactly one u16
          // each: 3 subjects need 6 bytes.
          if (len != 2 * count) {
            MoxOutput.Err("\nnotify_pkt_sink: Error. subsc_count array != num_of_subjects\n");
            return 0;
          }
          countsAttr = data;
          break;
        case 2:
          // A value that is too short is ignored and the attribute stays 0; the same holds for
          // types 3 and 4.
          if (len >= 4) attr2 = GetU32(data);
          break;
        case 3:
          if (len >= 4) attr3 = GetU32(data);
          break;
        case 4:
          if (len >= 1) attr4 = data[0];
          break;
        default:
          MoxOutput.Err("\nnotify_pkt_sink(): Unknown opt_attr_type - %d\n",
                        static_cast<int>(type));
          break;
      }
      // Skips the data and its padding, for unknown types too: a record at 40 with 1 byte of data
      // is followed by one at 46.
      off = (off + 4 + len + 1) & ~1u;
    }
  }

  // Requests of the packet's mode, in order (one of the other mode does not
  // hide those after it); one that a callback cancels is skipped from then on.
  std::vector<Notify_node*> order;
  for (Notify_node* n = notify_hash_list; n; n = n->next) {
    if (n->self != n) {
      MoxOutput.Err("Bad notify node in notify list\n");
      continue;
    }
    if (n->qrmMode == mode) order.push_back(n);
  }
  for (Notify_node* n : order) {
    // An earlier callback may have cancelled this request. The pointer can still be tested because
    // node blocks are not freed.
    if (!Live(n)) continue;
    unsigned pos = subjects;
    int taken = 0;
    for (unsigned i = 0; i < count && pos < length; ++i) {
      quor_subject s;
      char text[QUOR_SUBJECT_DATA + 4];
      if (QUOR_UnpackSubject(&s, text, p + pos, static_cast<int>(length - pos), &used) != 0) break;
      pos += used;
      // Skipped subjects still advance i, which keeps it in step with the counts array.
      if (!subject_match(&n->pattern, &s)) continue;
      // Either mask is enough. With events 0x02 and classMask 0x05 nothing overlaps, but attr3
      // 0x10 with attributeMask 0x30 still delivers. Without a type 3 attribute attr3 is 0 and the
      // event bits decide alone.
      if (!(events & n->classMask) && !(attr3 & static_cast<uint32_t>(n->attributeMask))) continue;
      const size_t textLen = strnlen(text, kTextMax - 1);
      std::memcpy(R.subjectText[taken], text, textLen);
      R.subjectText[taken][textLen] = '\0';
      R.subjects[taken] = R.subjectText[taken];
      R.events[taken] = events;
      R.counts[taken] = countsAttr ? static_cast<int16_t>(GetU16(countsAttr + 2 * i)) : 0;
      R.first[taken] = R.text[0];
      R.second[taken] = R.text[1];
      R.third[taken] = R.text[2];
      R.values[taken] = value;
      R.combined[taken] = attr3 | events;
      ++taken;
      // A full chunk is delivered at once and the arrays are reused: 2500 matching subjects arrive
      // as 1000, 1000 and 500.
      if (taken == QUOR_NOTIFY_MAX_RESULTS) {
        QuorNotifyResult result = {0,        n->closure, mode,       taken,    R.subjects,
                                   R.events, R.counts,   R.first,    R.second, R.third,
                                   R.values, attr2,      R.combined, attr4};
        if (n->callback) n->callback(n, &result);
        taken = 0;
        // The callback may have cancelled the request, which clears its pattern and masks. taken
        // is already 0, so the delivery after the loop is skipped as well.
        if (!Live(n)) break;
      }
    }
    if (taken > 0 && Live(n) && n->callback) {
      QuorNotifyResult result = {0,        n->closure, mode,       taken,    R.subjects,
                                 R.events, R.counts,   R.first,    R.second, R.third,
                                 R.values, attr2,      R.combined, attr4};
      n->callback(n, &result);
    }
  }
  return 0;
}

}  // namespace

void status_sink(int status, void* closure) {
  (void)closure;
  uint8_t kind;
  // Only these three statuses are passed on; any other returns without a callback.
  if (status == 1)
    kind = 2;
  else if (status == 3)
    kind = 1;
  else if (status == 5)
    kind = 3;
  else
    return;
  // Collected before any callback runs, because cancelling a request clears its next pointer and
  // would cut a walk of the live list short.
  std::vector<Notify_node*> order;
  for (Notify_node* n = notify_hash_list; n; n = n->next) {
    if (n->self != n) {
      MoxOutput.Err("Bad notify node in notify list\n");
      continue;
    }
    if (n->qrmMode == 1) order.push_back(n);
  }
  for (Notify_node* n : order) {
    if (!Live(n) || !n->callback) continue;
    // Everything but kind, closure and mode stays zero, so count is 0 and the arrays are null. A
    // callback has to look at kind before using them.
    QuorNotifyResult result = {};
    result.kind = kind;
    result.closure = n->closure;
    result.mode = n->qrmMode;
    n->callback(n, &result);
  }
}

void quor_ResetNotifyForTest(void) {
  // Requests go before the channels. The Qrm link is not stopped here; only its in-use mark is
  // cleared.
  while (notify_hash_list) {
    Notify_node* n = notify_hash_list;
    Unlink(n);
    Give(n);
  }
  qrm_in_use = 0;
  // Only handles from the default subscribe procedure are given back. started is left set, so the
  // channel layer is not initialised a second time.
  for (int i = 0; i < channelCount; ++i)
    if (channelTable[i].channels) channelTable[i].channels->Unsubscribe(channelTable[i].handle);
  std::memset(channelTable, 0, sizeof channelTable);
  channelCount = 0;
}
