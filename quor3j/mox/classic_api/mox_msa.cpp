// Point-to-point channels and real-time items (see mox_msa.h).
#include "mox/classic_api/mox_msa_int.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_subject_int.h"

namespace {

// Builds and tears down message channels, routes incoming packets to them, and layers real-time
// items on top. Directed packets find their channel through the low 16 bits of the destination
// selector. Packets for any destination travel on a channel whose selector is hashed from the
// subject, reach a shared node, and are matched there against its subscriptions. Real-time items
// own one channel each and turn raw messages into form updates or buffers for a callback.
// Everything shares one process-wide state, including its last-error value, and several functions
// return static buffers that a later call overwrites.
const uint32_t kNodeMagic = 0x89abcdefu;
const uint32_t kSubMagic = 0x812fa567u;
// One slot for each value of a selector's low 16 bits, so a masked selector always indexes the
// table in range.
const int kSlots = 65536;
const int kBuckets = 1024;
// Bounds the packed form a publish accepts, in bytes.
const int kMaxFormPacked = 16384;
// Limits how many image fields are examined and how many entries form_update_set_deltas writes, so
// a caller's array of changed fields needs this much room.
const int kMaxImageFields = 2000;

struct Node;
struct Record;

// One subscription, listed in three places: its owner's list, its node's list and the state's live
// set. DeleteSubscription removes it from the last two; the owner's list is left to the caller.
struct Sub {
  uint32_t magic = kSubMagic;
  // Unique per subscription within the process. It tells a new subscription from a deleted one
  // when the allocator hands out the same address again.
  uint64_t serial = 0;
  void* closure = nullptr;
  Record* owner = nullptr;
  msa_subject subject{};
  Node* node = nullptr;
};

// The subscriptions that share one hashed channel. The key is hash, stack and channel set
// together, so different subjects with colliding hashes can sit in the same node and must be told
// apart by subscription_match.
struct Node {
  uint32_t magic = kNodeMagic;
  std::vector<Sub*> subs;
  int count = 0;
  uint32_t hash = 0;
  uint32_t stack = 0;
  ChannelValue* pipe = nullptr;
  // The channel set that was the default when the node was made. The pipe is destroyed only while
  // this is still the default set.
  MoxChannels* channels = nullptr;
};

// One live channel. The handle given to callers is a separate heap copy of the value, and its
// address, not just its contents, identifies the channel.
struct Record {
  unsigned char value[MSA_CV_SIZE] = {};
  std::vector<Sub*> subs;
  msa_msg_proc msgProc = nullptr;
  void* msgClosure = nullptr;
  msa_err_proc errProc = nullptr;
  void* errClosure = nullptr;
  // High selector bits OR-ed with a subject hash when subscribing or sending to any destination.
  // Changing it affects later calls only, because existing nodes keep the stack they were made
  // with.
  uint32_t stack = MSA_DEFAULT_STACK;
  ChannelValue* pipe = nullptr;
  unsigned char* handle = nullptr;  // the value copy handed out
};

// The shared state behind the calls here. A pointer received from outside is looked up in the live
// sets before it is dereferenced, which is why nodes and subs exist beside the buckets and the
// lists.
struct State {
  bool initialised = false;
  int error = 0;
  std::list<Record*> records;
  uint32_t host = 0;  // network order
  // Indexed by the low 16 bits of a selector; null marks a free slot.
  std::vector<Record*> table;
  std::vector<Node*> buckets[kBuckets];
  std::unordered_set<Node*> nodes;
  std::unordered_set<Sub*> subs;
  uint64_t serial = 0;
  bool errorSinkSet = false;
};

State& S() {
  // Allocated once and never deleted, so it remains usable during static destruction at exit.
  static State* s = new State();
  return *s;
}

uint32_t LocalStack() {
  // The configured number becomes the top byte and bit 23 is set: 127 gives 0x7F800000. The low 23
  // bits stay clear for the subject hash. Zero means no local stack is configured.
  return mox_msa_local_stack != 0 ? (static_cast<uint32_t>(mox_msa_local_stack) << 24) | 0x800000u
                                  : 0u;
}

uint32_t Selector(const void* cv) { return cv_Selector(static_cast<const ChannelValue*>(cv)); }

// A type-2 value with the given selector and this host's address.
void MakeValue(uint32_t sel, unsigned char out[MSA_CV_SIZE]) {
  std::memset(out, 0, MSA_CV_SIZE);
  uint32_t host = S().host;
  ChanSel s = sel;
  cv_CreateInet(2, &s, 0, reinterpret_cast<char*>(&host), reinterpret_cast<ChannelValue*>(out));
}

// The part texts of a subject whose lengths were checked: pointer and
// character count, null for an absent part.
struct Parts {
  const char* text[4];
  int chars[4];
};

// Turns the four length bytes into pointers into s->parts. A length counts the terminating NUL and
// zero means absent: for "a" and "bc" the lengths are 2, 3, 0, 0, giving offsets 0 and 2 and
// character counts 1 and 2. The sum is checked before any pointer is formed, and the pointers live
// only as long as the subject.
bool SplitSubject(const msa_subject* s, Parts* p) {
  unsigned total = 0;
  for (int i = 0; i < 4; ++i) total += s->len[i];
  if (total > MSA_SUBJECT_MAX_PARTS) return false;
  unsigned off = 0;
  for (int i = 0; i < 4; ++i) {
    if (s->len[i] == 0) {
      p->text[i] = nullptr;
      p->chars[i] = 0;
      continue;
    }
    p->text[i] = s->parts + off;
    p->chars[i] = s->len[i] - 1;
    off += s->len[i];
  }
  return true;
}

// Maps a handle to its record, or null. The selector only finds the slot; the pointer comparison
// then rejects a mere copy of the value. The handle's bytes are read before that comparison, so it
// must point to readable memory.
Record* RecordOf(const void* handle) {
  if (handle == nullptr || !S().initialised) return nullptr;
  Record* r = S().table[Selector(handle) & 0xFFFF];
  return r != nullptr && r->handle == handle ? r : nullptr;
}

// Unlinks and frees a subscription, and frees its node too when it was the last one there. The
// owner's list is not touched, so msa_destroy empties that list first.
void DeleteSubscription(Sub* sub) {
  Node* n = sub->node;
  State& st = S();
  st.subs.erase(sub);
  sub->magic = 0;
  if (n != nullptr) {
    for (auto it = n->subs.begin(); it != n->subs.end(); ++it)
      if (*it == sub) {
        n->subs.erase(it);
        break;
      }
    // An empty node goes completely: first its pipe, then its bucket entry and its place in the
    // live set, so that neither a later subscribe nor a late packet can find the freed pointer.
    if (--n->count <= 0 && n->subs.empty()) {
      if (n->pipe != nullptr && n->channels == chan_DefaultMoxChannels()) {
        chan_Destroy(n->pipe);  // frees the handle
      }
      auto& b = st.buckets[n->hash % kBuckets];
      for (auto it = b.begin(); it != b.end(); ++it)
        if (*it == n) {
          b.erase(it);
          break;
        }
      st.nodes.erase(n);
      n->magic = 0;
      delete n;
    }
  }
  delete sub;
}

bool g_noPipes = false;  // tests: subject nodes without a pipe
bool g_unpiped = false;  // tests: channels without a channel server
// Static results: the subject makers return g_subject, msa_printable_subject returns g_printable
// and msa_subscribe returns g_subscribeResult. Callers copy what they need to keep past the next
// such call.
msa_subject g_subject;
char g_printable[4 * 28 + 8];
void* g_subscribeResult[2];

// Appends dots until there are at least three, so "a.b" becomes "a.b..". Text that already has
// three or more is unchanged. Null fails.
bool PadToFour(const char* subject, std::string* out) {
  if (subject == nullptr) return false;
  std::string s(subject);
  int dots = 0;
  for (char c : s)
    if (c == '.') ++dots;
  while (dots < 3) {
    s += '.';
    ++dots;
  }
  *out = s;
  return true;
}

// The text after the third '.'.
std::string LastPart(const std::string& s, std::string* base) {
  size_t pos = 0;
  // The input must hold at least three dots, which PadToFour ensures. For "a.b.c.{X,Y}" the
  // position ends at 6, leaving "a.b.c." as the base and "{X,Y}" as the last part.
  for (int i = 0; i < 3; ++i) pos = s.find('.', pos) + 1;
  *base = s.substr(0, pos);
  return s.substr(pos);
}

// Runs `call` (an msa call on the channel) with the stacks the domain names:
// 0 the channel's own, 1 the local stack, 2 both in turn; the MSA error of
// the first that fails, 0 when none did.
template <typename Call>
int InDomain(Record* r, int domain, Call call) {
  // With domain 2 a failure on the channel's own stack returns here, and the local stack is not
  // tried. A domain other than 0, 1 or 2 makes no call and returns 0.
  if (domain == 0 || domain == 2) {
    call();
    if (msa_iserror()) return msa_last_error();
  }
  if (domain == 1 || domain == 2) {
    const uint32_t local = LocalStack();
    if (local == 0) {
      S().error = MSA_ERR_NO_LOCAL_STACK;
      return MSA_ERR_NO_LOCAL_STACK;
    }
    const uint32_t saved = r->stack;
    // The msa calls read the stack from the record, so the local one is swapped in for this call
    // only and restored before the error check can return.
    r->stack = local;
    call();
    r->stack = saved;
    if (msa_iserror()) return msa_last_error();
  }
  return 0;
}

// Subscribes the item's channel to a subject with the stacks its domain
// names; the MSA error after it.
int SubscribeDomain(msa_channel channel, const msa_subject* subject, int domain) {
  Record* r = RecordOf(channel);
  if (r == nullptr) return MSA_ERR_CHANNEL;
  return InDomain(r, domain, [&] { msa_subscribe(channel, subject, nullptr); });
}

// Sends on the stacks the domain names. The stack matters only for a message to any destination,
// since a directed one goes to the address it carries.
int SendDomain(msa_channel channel, msa_message* m, int domain) {
  Record* r = RecordOf(channel);
  if (r == nullptr) return MSA_ERR_CHANNEL;
  return InDomain(r, domain, [&] { msa_send(m); });
}

// The fields of a form (top level) in order.
std::vector<Form*> FieldsOf(Form* form, size_t limit) {
  std::vector<Form*> out;
  const int n = form_get(form, FORM_ATTR_NUM_FIELDS);
  const int header = form_get(form, FORM_ATTR_HEADER);
  for (int i = 0; i < n && out.size() < limit; ++i) {
    Form_field_id path;
    // Every index entry becomes -1 and only the first is then filled in, so the path names a field
    // at the top level.
    std::memset(&path, 0xFF, sizeof path);
    path.class_id = static_cast<uint16_t>(header);  // the whole flags word
    path.reserved = 0;
    path.index[0] = static_cast<int16_t>(i);
    Form* f = form_field_get(form, &path);
    // Fields that cannot be fetched are skipped, so a position in the result need not equal the
    // field's index in the form.
    if (f != nullptr) out.push_back(f);
  }
  return out;
}

// The header word holds more than the class id, so it is masked before two forms are compared.
int ClassIdOf(Form* f) { return form_get(f, FORM_ATTR_HEADER) & FORM_ID_MASK; }
bool Inline(Form* f) { return form_get(f, FORM_ATTR_INLINE) > 0; }

}  // namespace

extern "C" {

// Marks a message for any destination. Senders and the receiver compare all MSA_CV_SIZE bytes,
// including the zeros after the first four.
unsigned char msa_any_dest[MSA_CV_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF};
char msa_loopback_id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', '\0'};
// Taken from the latest accepted packet, whereas msa_loopback_id is what outgoing packets carry.
char msa_currloop_id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', '\0'};

int msalib_init(void) {
  State& st = S();
  // Repeated calls are cheap and keep existing channels. A failed attempt leaves the flag false,
  // so the next call tries again.
  if (st.initialised) return 0;
  if (chan_Init() != CHAN_OK) {
    st.error = MSA_ERR_INIT;
    return -1;
  }
  st.records.clear();
  for (auto& b : st.buckets) b.clear();
  st.host = chan_OwnHost();
  if (st.host == 0) {
    st.error = MSA_ERR_INIT;
    return -1;
  }
  st.table.assign(kSlots, nullptr);
  st.initialised = true;
  st.error = 0;
  return 0;
}

int msa_iserror(void) { return S().error != 0; }
// Holds the outcome of the latest call that sets it. Successful calls clear it, so read it
// straight after the call of interest.
int msa_last_error(void) { return S().error; }

// Finds a free slot, asks the channel layer for a pipe on the matching selector and records what
// was granted. Returns a handle that msa_destroy frees, or null with the error set.
msa_channel msa_create(void) {
  if (g_unpiped) {
    for (unsigned slot = 0; slot < static_cast<unsigned>(kSlots); ++slot)
      if (S().table.empty() || S().table[slot] == nullptr) return msa_create_unpiped_for_test(slot);
    return nullptr;
  }
  if (msalib_init() != 0) return nullptr;
  State& st = S();
  int slot = 0;
  while (slot < kSlots && st.table[slot] != nullptr) ++slot;
  if (slot >= kSlots) {
    st.error = MSA_ERR_NO_SLOT;
    return nullptr;
  }
  int token = chan_ServiceToken(const_cast<char*>("msa"));
  // A missing token is reported but not fatal: creation goes on with token 0 in the selector.
  if (token == 0) {
    MoxOutput.Out("Can't find 'msa' token in 'service.tokens'\n");
    MoxOutput.Out("You will not receive point-to-point messages\n");
  }
  for (; slot < kSlots; ++slot) {
    if (st.table[slot] != nullptr) continue;
    unsigned char value[MSA_CV_SIZE];
    // The token's low byte goes above the slot number: token 5 and slot 3 give 0x12050003.
    MakeValue(
        0x12000000u | ((static_cast<uint32_t>(token) & 0xFF) << 16) | static_cast<uint32_t>(slot),
        value);
    ChannelValue* pipe = nullptr;
    // Point-to-point pipes pass no closure to the sink; subject pipes pass their node. The sink
    // depends on that difference only for packets to any destination.
    if (chanL_MakePipe(reinterpret_cast<ChannelValue*>(value), msa_packet_sink, nullptr, &pipe) !=
            CHAN_OK ||
        pipe == nullptr) {
      st.error = MSA_ERR_CHANNEL;
      return nullptr;
    }
    // The pipe may carry another selector than the one requested, so the table is indexed by what
    // was granted. If that slot is taken, the pipe is dropped and the next slot tried; a value too
    // large to store ends the search.
    const unsigned named = Selector(pipe) & 0xFFFF;
    if (st.table[named] != nullptr || cv_Size(pipe) > MSA_CV_SIZE) {
      const bool tooLarge = cv_Size(pipe) > MSA_CV_SIZE;
      chan_Destroy(pipe);
      if (tooLarge) break;
      continue;
    }
    Record* r = new Record();
    std::memcpy(r->value, pipe, cv_Size(pipe));
    r->pipe = pipe;
    // Copied from the zero-padded value, so all MSA_CV_SIZE bytes of the handle are defined even
    // when the pipe's own value is shorter.
    r->handle = static_cast<unsigned char*>(std::malloc(MSA_CV_SIZE));
    std::memcpy(r->handle, r->value, MSA_CV_SIZE);
    st.records.push_back(r);
    st.table[named] = r;
    st.error = 0;
    return reinterpret_cast<msa_channel>(r->handle);
  }
  st.error = MSA_ERR_CHANNEL;
  return nullptr;
}

// Builds a channel without the channel layer. If nothing is initialised yet, it sets up the table
// itself with a loopback host address. Returns null when the slot is taken.
msa_channel msa_create_unpiped_for_test(unsigned slot) {
  State& st = S();
  if (!st.initialised) {
    st.table.assign(kSlots, nullptr);
    st.host = 0x0100007Fu;
    st.initialised = true;
  }
  slot &= 0xFFFF;
  if (st.table[slot] != nullptr) return nullptr;
  Record* r = new Record();
  MakeValue(0x12000000u | slot, r->value);
  r->handle = static_cast<unsigned char*>(std::malloc(MSA_CV_SIZE));
  std::memcpy(r->handle, r->value, MSA_CV_SIZE);
  st.records.push_back(r);
  st.table[slot] = r;
  return reinterpret_cast<msa_channel>(r->handle);
}

// Frees the channel with its subscriptions and pipe. An unknown or null handle is ignored and
// leaves the last error as it was.
void msa_destroy(msa_channel channel) {
  Record* r = RecordOf(channel);
  if (r == nullptr) return;
  State& st = S();
  // The slot is cleared first, while the handle is still readable, so that lookups stop finding
  // the channel before its parts are taken down.
  st.table[Selector(r->handle) & 0xFFFF] = nullptr;
  std::vector<Sub*> subs;
  // Swapping the list out keeps the loop independent of the record while subscriptions are
  // deleted.
  subs.swap(r->subs);
  for (Sub* s : subs) DeleteSubscription(s);
  if (r->pipe != nullptr) chan_Destroy(r->pipe);  // frees the handle
  st.records.remove(r);
  std::free(r->handle);
  delete r;
  st.error = 0;
}

// Drops the records, subscriptions and nodes and restores the blank ids. The serial counter keeps
// running, so serials are not reused after a reset.
void msa_reset_for_test(void) {
  State& st = S();
  for (Record* r : st.records) {
    for (Sub* s : r->subs) delete s;
    std::free(r->handle);
    delete r;
  }
  st.records.clear();
  for (Node* n : st.nodes) delete n;
  st.nodes.clear();
  st.subs.clear();
  for (auto& b : st.buckets) b.clear();
  st.table.clear();
  st.initialised = false;
  st.error = 0;
  st.errorSinkSet = false;
  std::memcpy(msa_loopback_id, "       ", 8);
  std::memcpy(msa_currloop_id, "       ", 8);
}

void* msa_subscribe_unpiped_for_test(msa_channel channel, const msa_subject* subject,
                                     void* closure) {
  g_noPipes = true;
  void** pair = msa_subscribe(channel, subject, closure);
  g_noPipes = false;
  // Hands back the node, which a test can pass to msa_packet_sink as the closure.
  return pair != nullptr ? static_cast<Sub*>(pair[1])->node : nullptr;
}

void msa_unpiped_channels_for_test(int on) { g_unpiped = on != 0; }

void msa_set(msa_channel channel, int setting, int value) {
  Record* r = RecordOf(channel);
  if (r == nullptr || setting != 4) return;
  // Only setting 4 has an effect. The low byte of value becomes the top byte of the stack: 239
  // gives 0xEF800000.
  r->stack = (static_cast<uint32_t>(value) << 24) + 0x800000u;
}

int msa_set_err_proc(msa_channel channel, msa_err_proc proc, void* closure) {
  Record* r = RecordOf(channel);
  if (r == nullptr) return 0;
  // The sink is installed for the whole process, not per channel. The flag stays false while there
  // is no default channel set, so a later call installs it again.
  if (!S().errorSinkSet) {
    chan_SetPipeErrorHandler(msa_error_sink);
    S().errorSinkSet = chan_DefaultMoxChannels() != nullptr;
  }
  r->errProc = proc;
  r->errClosure = closure;
  return 0;
}

int msa_set_msg_proc(msa_channel channel, msa_msg_proc proc, void* closure) {
  Record* r = RecordOf(channel);
  if (r == nullptr) return -1;
  r->msgProc = proc;
  r->msgClosure = closure;
  return 0;
}

// A pipe error names no channel, so every channel with an error procedure is told. Statuses -234
// and -248 become 13 and 6, and others become 14.
void msa_error_sink(void*, int32_t status) {
  const int code = status == -234 ? 13 : status == -248 ? 6 : 14;
  // The procedures are gathered before the first call, because a callback may create or destroy
  // channels and change the list being walked.
  std::vector<std::pair<msa_err_proc, void*>> calls;
  for (Record* r : S().records)
    if (r->errProc != nullptr) calls.emplace_back(r->errProc, r->errClosure);
  for (auto& c : calls) c.first(c.second, code);
}

// Lays out header and data in one buffer and passes it to the channel layer. Returns 0, or -1 with
// the error set. Null data is accepted only with length 0.
int msa_send(msa_message* m) {
  State& st = S();
  if (msalib_init() != 0) return -1;
  if (m == nullptr || m->src == nullptr || m->dst == nullptr || m->length > MSA_MAX_DATA ||
      (m->length > 0 && m->data == nullptr)) {
    st.error = MSA_ERR_CHANNEL;
    return -1;
  }
  std::vector<unsigned char> wire(MSA_HEADER_SIZE + m->length, 0);
  // A channel value may be shorter than its field. Only its own size is copied and the zero fill
  // covers the rest.
  const unsigned srcSize = std::min<unsigned>(cv_Size(m->src), MSA_CV_SIZE);
  const unsigned dstSize = std::min<unsigned>(cv_Size(m->dst), MSA_CV_SIZE);
  const bool anyDest = std::memcmp(m->dst, msa_any_dest, MSA_CV_SIZE) == 0;
  std::memcpy(wire.data(), m->src, srcSize);
  if (anyDest)
    std::memcpy(wire.data() + 24, msa_any_dest, MSA_CV_SIZE);
  else
    std::memcpy(wire.data() + 24, m->dst, dstSize);
  // The header holds the source at 0, destination at 24, subject at 48, loopback id at 80, length
  // at 88 and format at 90. msa_packet_sink reads the same offsets, so both must change together.
  std::memcpy(wire.data() + 48, &m->subject, MSA_SUBJECT_SIZE);
  std::memcpy(wire.data() + 80, msa_loopback_id, 8);
  // Length and format go high byte first whatever the host's byte order: 300 is sent as 1, 44.
  wire[88] = static_cast<unsigned char>(m->length >> 8);
  wire[89] = static_cast<unsigned char>(m->length);
  wire[90] = static_cast<unsigned char>(m->format >> 8);
  wire[91] = static_cast<unsigned char>(m->format);
  if (m->length > 0) std::memcpy(wire.data() + MSA_HEADER_SIZE, m->data, m->length);
  unsigned char to[MSA_CV_SIZE];
  if (anyDest) {
    Record* r = RecordOf(m->src);
    const uint32_t stack = r != nullptr ? r->stack : static_cast<uint32_t>(MSA_DEFAULT_STACK);
    // The packet goes to the channel hashed from the subject, while its header keeps the
    // any-destination mark that sends the receiver down the subject path. A source that is no live
    // channel uses the default stack.
    MakeValue(hash_subject(&m->subject) | stack, to);
  } else {
    std::memcpy(to, wire.data() + 24, MSA_CV_SIZE);
  }
  if (chanL_Pipe(reinterpret_cast<ChannelValue*>(to), wire.data(),
                 static_cast<unsigned>(wire.size()), nullptr) != CHAN_OK) {
    st.error = MSA_ERR_CHANNEL;
    return -1;
  }
  st.error = 0;
  return 0;
}

// Joins or creates the node for the subject's hash and the channel's current stack, then adds a
// subscription. Subscribing twice to one subject adds two entries, and a matching message is
// delivered once for each.
void** msa_subscribe(msa_channel channel, const msa_subject* subject, void* closure) {
  State& st = S();
  Record* r = RecordOf(channel);
  Parts parts;
  if (r == nullptr || subject == nullptr || !SplitSubject(subject, &parts)) {
    st.error = MSA_ERR_CHANNEL;
    return nullptr;
  }
  const uint32_t hash = hash_subject(subject);
  MoxChannels* set = chan_DefaultMoxChannels();
  Node* node = nullptr;
  for (Node* n : st.buckets[hash % kBuckets])
    if (n->hash == hash && n->stack == r->stack && n->channels == set) {
      node = n;
      break;
    }
  if (node == nullptr) {
    node = new Node();
    node->hash = hash;
    node->stack = r->stack;
    node->channels = set;
    unsigned char value[MSA_CV_SIZE];
    MakeValue(hash | r->stack, value);
    ChannelValue* pipe = nullptr;
    if (g_noPipes) {
      // No channel layer behind it: the node only collects subscriptions.
    } else if (chanL_MakePipe(reinterpret_cast<ChannelValue*>(value), msa_packet_sink, node,
                              &pipe) != CHAN_OK ||
               pipe == nullptr) {
      delete node;
      st.error = MSA_ERR_CHANNEL;
      return nullptr;
    }
    // Senders address exactly this selector, so a pipe granted under another one would not serve
    // the subject and is given up.
    if (pipe != nullptr && Selector(pipe) != (hash | r->stack)) {
      chan_Destroy(pipe);
      delete node;
      st.error = MSA_ERR_CHANNEL;
      return nullptr;
    }
    node->pipe = pipe;
    st.buckets[hash % kBuckets].push_back(node);
    st.nodes.insert(node);
  }
  Sub* sub = new Sub();
  sub->serial = ++st.serial;
  sub->closure = closure;
  sub->owner = r;
  // The subject is copied, so the caller may pass the static one and reuse it afterwards.
  sub->subject = *subject;
  sub->node = node;
  r->subs.push_back(sub);
  node->subs.push_back(sub);
  ++node->count;
  st.subs.insert(sub);
  // The pair is the closure and the new subscription. It is static and holds good until the next
  // successful subscribe.
  g_subscribeResult[0] = closure;
  g_subscribeResult[1] = sub;
  st.error = 0;
  return g_subscribeResult;
}

msa_subject* msa_make_four_string_subject(const char* a, const char* b, const char* c,
                                          const char* d) {
  const char* in[4] = {a, b, c, d};
  msa_subject s;
  std::memset(&s, 0, sizeof s);
  unsigned off = 0;
  for (int i = 0; i < 4; ++i) {
    // Null and empty parts both count as absent, which in a subscription matches anything.
    if (in[i] == nullptr || in[i][0] == '\0') continue;
    const size_t n = std::strlen(in[i]);
    // The NULs count towards the limit. On failure the previous static subject is untouched,
    // because the new one is built in a local first.
    if (off + n + 1 > MSA_SUBJECT_MAX_PARTS) return nullptr;
    std::memcpy(s.parts + off, in[i], n + 1);
    s.len[i] = static_cast<unsigned char>(n + 1);
    off += static_cast<unsigned>(n + 1);
  }
  g_subject = s;
  return &g_subject;
}

msa_subject* msa_make_string_subject(const char* text, char delimiter) {
  if (text == nullptr) return nullptr;
  std::string parts[4];
  int i = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == delimiter) {
      // Text from the fourth delimiter on is ignored: "a.b.c.d.e" gives a, b, c and d. In "a..c"
      // the second part is absent.
      if (++i == 4) break;
      continue;
    }
    parts[i] += *p;
    if (parts[i].size() > MSA_SUBJECT_MAX_PARTS) return nullptr;
  }
  return msa_make_four_string_subject(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                                      parts[3].c_str());
}

const char* msa_printable_subject(const msa_subject* subject) {
  Parts p;
  if (subject == nullptr || !SplitSubject(subject, &p)) {
    g_printable[0] = '\0';
    return g_printable;
  }
  // Parts are printed up to their NUL and never beyond their length.
  int n[4];
  // The parts may come from a packet, so a terminator within the stated length is not assumed. An
  // absent part prints as nothing, giving "a..c." for a and c.
  for (int i = 0; i < 4; ++i)
    n[i] = p.text[i] != nullptr ? static_cast<int>(strnlen(p.text[i], p.chars[i])) : 0;
  std::snprintf(g_printable, sizeof g_printable, "%.*s.%.*s.%.*s.%.*s", n[0],
                p.text[0] ? p.text[0] : "", n[1], p.text[1] ? p.text[1] : "", n[2],
                p.text[2] ? p.text[2] : "", n[3], p.text[3] ? p.text[3] : "");
  return g_printable;
}

// Not symmetric: an absent part in the subscription matches anything, but one absent only in the
// message fails. A '*' stands for exactly one character, so "IB*" matches "IBM" but not "IBMX",
// whose length differs.
int subscription_match(const msa_subject* sub, const msa_subject* msg) {
  Parts a, b;
  if (sub == nullptr || msg == nullptr || !SplitSubject(sub, &a) || !SplitSubject(msg, &b))
    return 0;
  for (int i = 0; i < 4; ++i) {
    if (a.text[i] == nullptr) continue;
    if (b.text[i] == nullptr || sub->len[i] != msg->len[i]) return 0;
    for (int k = 0; k < a.chars[i]; ++k)
      if (a.text[i][k] != '*' && a.text[i][k] != b.text[i][k]) return 0;
  }
  return 1;
}

uint32_t hash_one(const char* part, int present, int width) {
  const uint32_t ones = (1u << width) - 1u;
  // All ones is kept for an absent part. A present part that would come out as all ones is turned
  // into 0 at the end.
  if (!present || part == nullptr) return ones;
  const int s = static_cast<int>(std::strlen(part));
  if (s == 0) return 0;
  // Each character gets the width divided by the length, rounded up. With width 14, "IBM" gets 5
  // bits per character: 9, 2 and 13 at positions 0, 5 and 10 give 13385. With width 4 it gets 2
  // bits, and the third character is dropped because the width is used up.
  const int b = (width + s - 1) / s;
  const uint32_t bits = b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1u;
  uint32_t out = 0;
  int pos = 0;
  for (int i = 0; i < s && pos < width; ++i, pos += b) {
    // The signed cast fixes the result across platforms. A single byte 0xE9 at width 14 gives
    // 0x3FE9, where an unsigned char would give 0x00E9. Both ends of a channel must agree on this.
    const int32_t c = static_cast<signed char>(part[i]);
    out |= (static_cast<uint32_t>(c) & bits) << pos;
  }
  out &= ones;
  return out == ones ? 0 : out;
}

// Senders and subscribers must compute the same value, as it becomes the channel's selector. An
// unusable subject gives 0.
uint32_t hash_subject(const msa_subject* subject) {
  Parts p;
  if (subject == nullptr || !SplitSubject(subject, &p)) return 0;
  std::string t[4];
  for (int i = 0; i < 4; ++i)
    if (p.text[i] != nullptr) t[i].assign(p.text[i], strnlen(p.text[i], p.chars[i]));
  const uint32_t first = hash_one(t[0].c_str(), p.text[0] != nullptr, 2);
  const uint32_t second = hash_one(t[1].c_str(), p.text[1] != nullptr, 14);
  const uint32_t third = hash_one(t[2].c_str(), p.text[2] != nullptr, 3);
  const uint32_t fourth = hash_one(t[3].c_str(), p.text[3] != nullptr, 4);
  // The second part fills bits 0 to 13, the fourth 14 to 17, the third 18 to 20 and the first 21
  // to 22. The 23 bits stay below the stack bits built here.
  return (first << 21) | second | (third << 18) | (fourth << 14);
}

// Receives packets for both kinds of pipe. Malformed packets are dropped without touching the last
// error. The message and its data are valid only during the callback, as the data still points
// into the packet.
void msa_packet_sink(void* data, unsigned len, void* closure) {
  if (closure == reinterpret_cast<void*>(-1)) return;
  State& st = S();
  if (data == nullptr || len < MSA_HEADER_SIZE || !st.initialised) return;
  const unsigned char* b = static_cast<const unsigned char*>(data);
  // Everything is copied out of the packet and checked before use: the
  // channel values, the subject's lengths and the data length.
  unsigned char src[MSA_CV_SIZE];
  unsigned char dst[MSA_CV_SIZE];
  std::memcpy(src, b, MSA_CV_SIZE);
  std::memcpy(dst, b + 24, MSA_CV_SIZE);
  msa_message m;
  std::memset(&m, 0, sizeof m);
  std::memcpy(&m.subject, b + 48, MSA_SUBJECT_SIZE);
  m.length = static_cast<uint16_t>((b[88] << 8) | b[89]);
  m.format = static_cast<uint16_t>((b[90] << 8) | b[91]);
  Parts parts;
  if (!SplitSubject(&m.subject, &parts)) return;
  // The subtraction cannot wrap, because packets shorter than the header have already been turned
  // away.
  if (static_cast<unsigned>(m.length) > len - MSA_HEADER_SIZE) return;
  ChannelValue* srcCv = reinterpret_cast<ChannelValue*>(src);
  ChannelValue* dstCv = reinterpret_cast<ChannelValue*>(dst);
  if (!cv_QuickCheck(srcCv) || srcCv->size > MSA_CV_SIZE) return;
  const bool anyDest = std::memcmp(dst, msa_any_dest, MSA_CV_SIZE) == 0;
  if (!anyDest && (!cv_QuickCheck(dstCv) || dstCv->size > MSA_CV_SIZE)) return;
  m.src = srcCv;
  m.dst = dstCv;
  m.data = const_cast<char*>(reinterpret_cast<const char*>(b + MSA_HEADER_SIZE));
  // Set before any callback runs, so Mox_GetLoopbackId called inside one gives the id of the
  // message in hand.
  std::memcpy(msa_currloop_id, b + 80, 8);

  if (!anyDest) {
    // The slot comes from the destination itself, not from the closure. A free slot or a channel
    // without a message procedure drops the packet.
    Record* r = st.table[Selector(dst) & 0xFFFF];
    if (r == nullptr || r->msgProc == nullptr) return;
    r->msgProc(reinterpret_cast<msa_channel>(r->handle), r->msgClosure, &m);
    return;
  }
  Node* node = static_cast<Node*>(closure);
  // Membership in the live set is tested before the magic is read, since the closure may be a node
  // that has been freed.
  if (node == nullptr || st.nodes.count(node) == 0 || node->magic != kNodeMagic) {
    MoxOutput.Out("BAD channel node at %p\n", closure);
    return;
  }
  // A callback may destroy channels: each subscription is checked again
  // before its turn.
  std::vector<std::pair<Sub*, uint64_t>> turn;
  for (Sub* s : node->subs) turn.emplace_back(s, s->serial);
  for (auto& t : turn) {
    Sub* s = t.first;
    // The set lookup comes first because s may already be freed. The serial then catches a new
    // subscription at the same address. Since destroying a channel deletes its subscriptions, a
    // live one also means a live owner.
    if (st.subs.count(s) == 0 || s->serial != t.second || s->magic != kSubMagic) continue;
    Record* owner = s->owner;
    if (owner == nullptr || owner->msgProc == nullptr) continue;
    if (!subscription_match(&s->subject, &m.subject)) continue;
    m.closure = s->closure;
    owner->msgProc(reinterpret_cast<msa_channel>(owner->handle), owner->msgClosure, &m);
  }
}

// Copies an update into the image by class id and lists the image fields it changed, returning
// their number. The changed array belongs to the caller and must hold kMaxImageFields pointers.
int form_update_set_deltas(Form* image, Form* update, Form** changed) {
  if (image == nullptr || update == nullptr || changed == nullptr) return 0;
  if (Inline(image)) {
    // An update of the image's own class is copied whole; otherwise the
    // first of its fields of that class.
    Form* source = update;
    if (ClassIdOf(update) != ClassIdOf(image) && form_get(update, FORM_ATTR_NUM_FIELDS) > 0) {
      source = nullptr;
      for (Form* f : FieldsOf(update, static_cast<size_t>(-1)))
        if (ClassIdOf(f) == ClassIdOf(image)) {
          source = f;
          break;
        }
    }
    // No field of the image's class, or a failed copy, reports no change.
    if (source == nullptr || form_copy(image, source) != 0) return 0;
    changed[0] = image;
    return 1;
  }
  std::vector<Form*> fields = FieldsOf(image, kMaxImageFields);
  int count = 0;
  if (Inline(update)) {
    // A single-value update goes into every image field of its class, not just the first.
    for (Form* f : fields)
      if (ClassIdOf(f) == ClassIdOf(update) && form_copy(f, update) == 0 && count < kMaxImageFields)
        changed[count++] = f;
    return count;
  }
  // In a full update each field goes to the first image field of its class. The search ends there
  // even if the copy fails.
  for (Form* u : FieldsOf(update, static_cast<size_t>(-1))) {
    for (Form* f : fields)
      if (ClassIdOf(f) == ClassIdOf(u)) {
        if (form_copy(f, u) == 0 && count < kMaxImageFields) changed[count++] = f;
        break;
      }
  }
  return count;
}

// The message procedure of a real-time item; the closure is the item. A message whose format
// differs from the requested one is reported and not delivered, except a status, which is passed
// on with null forms.
void rti_receiver_p(msa_channel, void* closure, msa_message* m) {
  mox_rtitem* item = static_cast<mox_rtitem*>(closure);
  if (item == nullptr || m == nullptr || item->callback == nullptr) return;
  const char* subject = msa_printable_subject(&m->subject);
  switch (m->format) {
    case MSA_FORMAT_BUFFER:
      if (item->format != MSA_FORMAT_BUFFER) {
        MoxOutput.Out(" Received msg format BUFFER != Requested format (%d)\nSubject=%s\n",
                      item->format, subject);
        return;
      }
      // For a buffer the two form arguments are really the message bytes, and the callback takes
      // their number from the length argument.
      item->callback(item->closure, reinterpret_cast<Form*>(m->data),
                     reinterpret_cast<Form*>(m->data), subject, m->length, nullptr, 0);
      return;
    case MSA_FORMAT_FORM: {
      if (item->format != MSA_FORMAT_FORM) {
        MoxOutput.Out(" Received msg format FORM != Requested format (%d)\nSubject=%s\n",
                      item->format, subject);
        return;
      }
      Form* update = form_unpack_len(m->data, m->length);
      if (update == nullptr) return;
      // The subject text lives in a buffer the next printable call reuses.
      const std::string subjectCopy(subject);
      // With an image, the callback sees the accumulated state plus the fields that changed.
      // Without one, the update stands in for the image and its own fields are listed.
      if (item->image != nullptr) {
        std::vector<Form*> changed(kMaxImageFields);
        const int n = form_update_set_deltas(item->image, update, changed.data());
        item->callback(item->closure, item->image, update, subjectCopy.c_str(), 0, changed.data(),
                       n);
      } else {
        std::vector<Form*> changed;
        if (Inline(update))
          changed.push_back(update);
        else
          changed = FieldsOf(update, static_cast<size_t>(-1));
        item->callback(item->closure, update, update, subjectCopy.c_str(), 0,
                       changed.empty() ? nullptr : changed.data(),
                       static_cast<int>(changed.size()));
      }
      // The update and its fields die here, so a callback must not keep them. The image lives
      // until mox_rtdestroy.
      form_destroy(update);
      return;
    }
    case MSA_FORMAT_STATUS:
      item->callback(item->closure, nullptr, nullptr, subject, 0, nullptr, 0);
      return;
    default:
      return;
  }
}

// Subscribes to one subject or to a list such as "a.b.c.{X,Y}", which becomes "a.b.c.X" and
// "a.b.c.Y" on one channel. Returns an item that mox_rtdestroy frees, or null. With a form class
// the format must be the form one, and the item then keeps an image.
mox_rtitem* mox_rtitem_p(const char* subject, FC_STRUCT* formClass, int format,
                         msa_rti_callback callback, void* closure, int distribDomain,
                         msa_err_proc errorProc, void* errorClosure) {
  std::string padded;
  if (!PadToFour(subject, &padded)) return nullptr;
  std::string base;
  std::string last = LastPart(padded, &base);
  std::vector<std::string> names;
  bool list = false;
  if (!last.empty() && last[0] == '{') {
    const size_t close = last.find('}');
    // A list without its closing brace fails; text after the brace is ignored.
    if (close == std::string::npos) return nullptr;
    list = true;
    const std::string inner = last.substr(1, close - 1);
    size_t from = 0;
    for (;;) {
      const size_t comma = inner.find(',', from);
      // An empty name, as in "{}" or "{X,}", leaves the fourth part absent, so that subscription
      // takes any fourth part.
      names.push_back(
          inner.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  const std::string baseText = list ? base : padded;
  // For a list this only checks that the base makes a valid subject, before a channel is created
  // for it.
  msa_subject* made = msa_make_string_subject(list ? base.c_str() : padded.c_str(), '.');
  if (made == nullptr) {
    MoxOutput.Out("bad subject: %s\n", baseText.c_str());
    return nullptr;
  }
  msa_channel channel = msa_create();
  if (channel == nullptr) {
    MoxOutput.Err("can't contact ciServer\n");
    return nullptr;
  }
  std::unique_ptr<mox_rtitem> item(new mox_rtitem());
  item->channel = channel;
  // The channel keeps the raw item pointer as its closure, so the item must outlive the channel.
  // On the failure returns below, the channel is destroyed before unique_ptr frees the item.
  msa_set_msg_proc(channel, rti_receiver_p, item.get());
  msa_set_err_proc(channel, errorProc, errorClosure);
  if (formClass != nullptr) {
    if (format != MSA_FORMAT_FORM) {
      MoxOutput.Out(format == 1004 ? "MOX_FORMAT_OBJECT: no longer supported\n"
                                   : "Subscribe: format of class needed\n");
      msa_destroy(channel);
      return nullptr;
    }
    item->image = form_create(formClass);
    if (item->image == nullptr) {
      MoxOutput.Out("unable to create form - bad formclass?\n");
      msa_destroy(channel);
      return nullptr;
    }
  }
  item->callback = callback;
  item->closure = closure;
  item->format = format;
  item->distribDomain = distribDomain;
  if (!list) {
    msa_subject whole = *made;
    if (SubscribeDomain(channel, &whole, distribDomain) != 0) {
      mox_rtdestroy(item.release());
      return nullptr;
    }
    return item.release();
  }
  bool rtdb = false;
  // Names are handled one by one: one that makes no subject is reported and skipped, and the item
  // is still returned.
  for (const std::string& name : names) {
    msa_subject* s = msa_make_string_subject((base + name).c_str(), '.');
    if (name == "RTDB") rtdb = true;
    if (s == nullptr) {
      MoxOutput.Out("bad subject: %s\n", (base + name).c_str());
      continue;
    }
    msa_subject one = *s;
    SubscribeDomain(channel, &one, distribDomain);
  }
  // The query goes out only after the subscriptions are in place, so replies to it find them. It
  // has no data and names this channel as its source.
  if (rtdb) {
    msa_subject* q = msa_make_string_subject((base + "QUERY").c_str(), '.');
    if (q != nullptr) {
      msa_message m;
      std::memset(&m, 0, sizeof m);
      m.src = channel;
      m.dst = reinterpret_cast<ChannelValue*>(msa_any_dest);
      m.subject = *q;
      msa_send(&m);
    }
  }
  return item.release();
}

void mox_rtdestroy(void* p) {
  mox_rtitem* item = static_cast<mox_rtitem*>(p);
  if (item == nullptr) return;
  // The channel goes first, so no message can reach the item while its image is being freed.
  msa_destroy(item->channel);
  if (item->format == MSA_FORMAT_FORM && item->image != nullptr) form_destroy(item->image);
  delete item;
}

Form* mox_rtstat(void* p) {
  mox_rtitem* item = static_cast<mox_rtitem*>(p);
  // The item still owns the returned image, and later messages change it in place. It is null when
  // no form class was given.
  return item != nullptr ? item->image : nullptr;
}

// Packs a buffer or form and sends it to any destination on the domain's stacks. Returns 0 or an
// error code; a bad subject, format or length gives MSA_ERR_INIT before anything is sent.
int rti_publish_msa(msa_channel channel, const char* subject, int format, const void* data,
                    int length, int distribDomain) {
  msa_subject* made = msa_make_string_subject(subject, '.');
  if (made == nullptr) return MSA_ERR_INIT;
  msa_message m;
  std::memset(&m, 0, sizeof m);
  m.subject = *made;
  std::vector<char> body;
  if (format == MSA_FORMAT_BUFFER) {
    if (length >= MSA_MAX_DATA) {
      MoxOutput.Out("MOX API: rti_publish_msa: buffer too long: %d\n", length);
      return MSA_ERR_INIT;
    }
    if (length < 0 || (length > 0 && data == nullptr)) return MSA_ERR_INIT;
    body.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
  } else if (format == MSA_FORMAT_FORM) {
    body.assign(8 + kMaxFormPacked, 0);
    char* out = body.data();
    const int packed = form_pack(static_cast<Form*>(const_cast<void*>(data)), &out, 1);
    if (packed > kMaxFormPacked) {
      MoxOutput.Out("MOX API: rti_publish_msa: form too long: %d\n", packed);
      return MSA_ERR_INIT;
    }
    if (packed < 0) return MSA_ERR_INIT;
    body.resize(static_cast<size_t>(packed));
  } else {
    return MSA_ERR_INIT;
  }
  m.src = channel;
  m.dst = reinterpret_cast<ChannelValue*>(msa_any_dest);
  m.length = static_cast<uint16_t>(body.size());
  m.format = static_cast<uint16_t>(format);
  m.data = body.data();
  return SendDomain(channel, &m, distribDomain);
}

void Mox_SetLoopbackId(const char* id) {
  // Exactly 8 bytes are copied, with no search for a terminator, so a shorter string must be
  // padded by the caller.
  if (id != nullptr) std::memcpy(msa_loopback_id, id, 8);
}

// Gives the id from the latest received packet, not the one set above.
const char* Mox_GetLoopbackId(void) { return msa_currloop_id; }

// The classic interface's seams.
int mox_msa_pub_open(void** channel, void (*errorSink)(void*, int), void* closure) {
  if (channel == nullptr) return 1;
  *channel = msa_create();
  if (*channel == nullptr) return 1;
  msa_set_err_proc(static_cast<msa_channel>(*channel), errorSink, closure);
  return 0;
}

void mox_msa_pub_close(void* channel) { msa_destroy(static_cast<msa_channel>(channel)); }

int mox_msa_pub_send(void* channel, const char* subject, int format, const void* data, int length,
                     int distribDomain) {
  return rti_publish_msa(static_cast<msa_channel>(channel), subject, format, data, length,
                         distribDomain);
}

int mox_msa_subscribe(void** out, const char* subject, FC_STRUCT* formClass, int format,
                      Mox_RtiSink sink, void* closure, int distribDomain, Mox_ErrorSink errorSink,
                      void* errorClosure, int wildcardItems) {
  if (out != nullptr) *out = nullptr;
  std::string padded;
  if (!PadToFour(subject, &padded)) return 1;
  std::string base;
  std::string last = LastPart(padded, &base);
  // A list is refused because this function builds its own below.
  if (!last.empty() && last[0] == '{') return 1;
  // A plain subject also asks for current data: "a.b.c.IBM" becomes "a.b.c.{IBM,RTDB}", which
  // subscribes to both names and sends "a.b.c.QUERY". With wildcardItems set, a subject containing
  // wildcards is passed on as it is, without the query.
  if (!(wildcardItems && subject_has_wildcards(padded.c_str(), '.')))
    padded = base + "{" + last + ",RTDB}";
  mox_rtitem* item = mox_rtitem_p(padded.c_str(), formClass, format, sink, closure, distribDomain,
                                  errorSink, errorClosure);
  if (out != nullptr) *out = item;
  return item == nullptr ? 1 : 0;
}

}  // extern "C"
