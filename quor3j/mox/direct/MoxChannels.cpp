// The channel layer: a table of subscribed channels with their callbacks,
// subscription, unsubscription and publication requests to the local channel
// server in its binary or packed-message form, delivery of channel data, the
// server's statuses, and re-registration after a reconnect.
#include "mox/direct/MoxChannels.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mox/MoxOutput.h"
#include "mox/MoxSystem.h"
#include "mox/session/MoxSession.h"
#include "msg/MoxMsg.h"

MoxChannels* moxChannels = nullptr;
MoxChannels* moxCurrChannel = nullptr;

namespace {
ChanDefaultHook defaultHook = nullptr;
}  // namespace

void chan_SetDefaultHook(ChanDefaultHook hook) { defaultHook = hook; }

namespace {

const uint32_t kSubscribe = 0x202;
const uint32_t kUnsubscribe = 0x402;
const uint32_t kPublish = 0x1002;
const uint32_t kChannel = 0x301;
const uint32_t kStatus = 0x101;
const uint32_t kStatus2 = 0x1504;
const uint32_t kData = 0x1104;

// A publish refused because the link's out queue is full (the server takes
// less than is published), as the server's own slow-consumer status reads.
const ChanReturns kQueueFull = -234;

uint32_t Get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void Put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

bool Broadcast(ChanSel sel) { return (sel & kChanSelBroadcast) != 0; }

// The selector a subscription carries: a second byte of 0 is sent as 127.
ChanSel Adjusted(ChanSel sel) {
  if (((sel >> 16) & 0xFF) == 0) sel |= 127u << 16;
  return sel;
}

// A binary channel message checked against the bytes received: at most four
// descriptors, every fragment inside the message, a command block of at
// least one word.
struct BinaryMsg {
  int count = 0;
  const unsigned char* frag[4] = {};
  uint32_t len[4] = {};
  uint32_t Words() const { return len[2] / 4; }
  uint32_t Word(uint32_t i) const { return Get32(frag[2] + 4 * i); }
};

bool ParseBinary(const char* data, unsigned n, BinaryMsg* m) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  if (!p || n < 36) return false;
  uint32_t extra = Get32(p);
  if (extra > 1) return false;
  m->count = 3 + int(extra);
  for (int i = 0; i < m->count; ++i) {
    uint64_t len = Get32(p + 4 + 8 * i), off = Get32(p + 8 + 8 * i);
    if (off > n || len > n - off) return false;
    m->frag[i] = p + off;
    m->len[i] = uint32_t(len);
  }
  return m->len[2] >= 4;
}

uint32_t RefWord(void* clientRef) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(clientRef));
}
void* RefPointer(uint32_t ref) { return reinterpret_cast<void*>(static_cast<uintptr_t>(ref)); }

// A packed message of the channel layer's fields.
bool GetU32(MoxMsg* m, const char* name, uint32_t* v) {
  MoxField f;
  if (!MoxMsg_Is(m->Get(name, f), 0)) return false;
  return MoxMsg_Is(f.Convert(*v), 0);
}
bool GetI32(MoxMsg* m, const char* name, int32_t* v) {
  MoxField f;
  if (!MoxMsg_Is(m->Get(name, f), 0)) return false;
  return MoxMsg_Is(f.Convert(*v), 0);
}

}  // namespace

// --- construction ----------------------------------------------------------------------

MoxChannels::MoxChannels(MoxSession* s)
    : MoxDirect(s),
      ownHost(chan_OwnHost()),
      format(1),
      unflushed(0),
      nextHandle(nullptr),
      ownChannel(nullptr) {
  for (ChanTable*& t : tables) t = nullptr;
  ownChannel = static_cast<ChannelValue*>(std::calloc(1, 64));
  ChanSel zero = 0;
  cv_CreateInet(0xFF, &zero, 0, reinterpret_cast<char*>(&ownHost), ownChannel);
  if (!moxChannels) {
    moxChannels = this;
    if (defaultHook) defaultHook(this, nullptr);
  }
  moxCurrChannel = this;
}

MoxChannels::~MoxChannels() {
  Flush(true);
  std::free(ownChannel);
  if (moxChannels == this) moxChannels = nullptr;
  if (moxCurrChannel == this) moxCurrChannel = nullptr;
  // Whoever still holds this instance (as its default or otherwise) lets go.
  if (defaultHook) defaultHook(nullptr, this);
  for (ChanTable*& head : tables) {
    while (ChanTable* t = head) {
      head = t->next;
      while (ChanHandle* h = t->first) {
        t->first = h->next;
        delete h;
      }
      delete t;
    }
  }
}

ChanReturns MoxChannels::ConnectClient(char* address) {
  char dashP[] = "-p";
  char* argv[3] = {nullptr, dashP, address};
  bool ok = address ? ConnectToCiServer(3, argv) : ConnectToCiServer(0, nullptr);
  return ok ? CHAN_OK : CHAN_NOT_CONNECTED;
}

ChanReturns MoxChannels::TranslateStatus(int32_t status) {
  static const struct {
    int32_t from, to;
  } table[] = {
      {0, 0},       {-255, -254}, {-253, -254}, {-252, -254}, {-245, -254}, {-254, -249},
      {-251, -246}, {-250, -246}, {-249, -246}, {-248, -245}, {-247, -242}, {-246, -241},
      {-244, -244}, {-243, -243}, {-242, -240}, {-241, -240}, {-240, -239}, {-239, -238},
      {-238, -237}, {-237, -236}, {-236, -235}, {-235, -234},
  };
  for (const auto& e : table)
    if (e.from == status) return e.to;
  return CHAN_UNKNOWN_STATUS;
}

// --- tables ----------------------------------------------------------------------------

ChanTable* MoxChannels::LookupTable(ChanSel* sel) {
  if (!sel) return nullptr;
  for (ChanTable* t = tables[*sel % kBuckets]; t; t = t->next)
    if (t->sel == *sel) return t;
  return nullptr;
}

ChannelValue* MoxChannels::LookupChan(ChanSel* sel) {
  ChanTable* t = LookupTable(sel);
  return t && t->first ? t->first->cv : nullptr;
}

ChannelValue* MoxChannels::DupChannel(ChannelValue* cv) {
  if (!cv) return nullptr;
  unsigned n = cv_Size(cv);
  ChannelValue* copy = static_cast<ChannelValue*>(std::malloc(n < 16 ? 16 : n));
  if (copy) std::memcpy(copy, cv, n);
  return copy;
}

ChanTable* MoxChannels::FindOrAdd(ChanSel sel) {
  if (ChanTable* t = LookupTable(&sel)) return t;
  ChanTable* t = new ChanTable;
  t->sel = sel;
  ++tableChanges_;
  ChanTable** at = &tables[sel % kBuckets];
  while (*at) at = &(*at)->next;
  *at = t;
  return t;
}

void MoxChannels::RemoveTable(ChanTable* t) {
  for (ChanTable** at = &tables[t->sel % kBuckets]; *at; at = &(*at)->next)
    if (*at == t) {
      *at = t->next;
      ++tableChanges_;
      delete t;
      return;
    }
}

int MoxChannels::AddClient(ChannelValue* cv, ChanCallback callback, void* closure) {
  ChanTable* t = FindOrAdd(cv_Selector(cv));
  ChanHandle* h = new ChanHandle;
  h->cv = cv;
  h->callback = callback;
  h->closure = closure;
  h->prev = t->last;
  if (t->last)
    t->last->next = h;
  else
    t->first = h;
  t->last = h;
  return 0;
}

void MoxChannels::DeleteClient(ChannelValue* cv, char* lastGone) {
  if (lastGone) *lastGone = 0;
  if (!cv) return;
  ChanSel sel = cv_Selector(cv);
  ChanTable* t = LookupTable(&sel);
  if (!t) return;
  for (ChanHandle* h = t->first; h; h = h->next) {
    if (h->cv != cv) continue;
    if (nextHandle == h) nextHandle = h->next;
    (h->prev ? h->prev->next : t->first) = h->next;
    (h->next ? h->next->prev : t->last) = h->prev;
    delete h;
    if (!t->first) {
      RemoveTable(t);
      if (lastGone) *lastGone = 1;
    }
    return;
  }
}

// --- requests --------------------------------------------------------------------------

bool MoxChannels::SendBinary(Fragment* frags, int count, bool sync, char* reply,
                             unsigned* replyLen, Request kind) {
  uint64_t total = 36;
  for (int i = 0; i < count; ++i) total += (uint64_t(frags[i].len) + 3) & ~uint64_t(3);
  if (total > 0xFFFFFFFFu) return false;
  char local[kBufferSize];
  std::unique_ptr<char[]> heap;
  char* buf = local;
  if (total > kBufferSize) {
    heap.reset(new (std::nothrow) char[total]);
    if (!heap) return false;
    buf = heap.get();
  }
  std::memset(buf, 0, 36);
  Put32(buf, count > 3 ? uint32_t(count - 3) : 0);
  uint32_t at = 36;
  for (int i = 0; i < count && i < 4; ++i) {
    Put32(buf + 4 + 8 * i, frags[i].len);
    Put32(buf + 8 + 8 * i, at);
    if (frags[i].len) std::memcpy(buf + at, frags[i].data, frags[i].len);
    uint32_t padded = (frags[i].len + 3) & ~3u;
    std::memset(buf + at + frags[i].len, 0, padded - frags[i].len);
    at += padded;
  }
  if (sync) {
    unflushed = 0;
    if (kind == kReqLater) return SendRequest(buf, at, ReregReply, this);
    return SyncSend(buf, at, reply, replyLen);
  }
  return SendPlain(buf, at, kind);
}

bool MoxChannels::SendPlain(const char* data, unsigned len, Request kind) {
  // Subscribes and unsubscribes go past the out queue's limits, as the
  // synchronous ones do: those limits are there for publishers, and a
  // request refused there would leave the server holding a table other than
  // the application's.
  if (kind != kReqPublish) {
    if (!priv->com || !IsConnected()) return false;
    return priv->com->QueueOutbound(data, len, MOXCOM_MSG, true);
  }
  return Send(data, len);
}

ChanReturns MoxChannels::ReadSubscribeReply(const char* reply, unsigned len, ChannelValue** out) {
  *out = nullptr;
  if (format == 2) {
    MoxMsg m;
    if (!reply || len < 9 || !MoxMsg_Is(m.UnPack(const_cast<char*>(reply), len), 0))
      return CHAN_BAD_REPLY;
    int32_t status = 0;
    if (GetI32(&m, "peStatus", &status)) return TranslateStatus(status);
    uint32_t sel = 0;
    MoxField host;
    if (!GetU32(&m, "chanSel", &sel) || !MoxMsg_Is(m.Get("chanHost", host), 0) ||
        host.Size() != 4 || !host.Value())
      return CHAN_BAD_REPLY;
    char addr[4];
    std::memcpy(addr, host.Value(), 4);
    ChannelValue* cv = static_cast<ChannelValue*>(std::calloc(1, 64));
    if (!cv) return CHAN_BAD_REPLY;
    cv_Create(2, &sel, 0, nullptr, 0, nullptr, 4, addr, 0, nullptr, cv);
    if (!cv_QuickCheck(cv)) {  // a zero stack byte
      std::free(cv);
      return CHAN_BAD_REPLY;
    }
    *out = cv;
    return CHAN_OK;
  }
  BinaryMsg b;
  if (!ParseBinary(reply, len, &b)) return CHAN_BAD_REPLY;
  uint32_t cmd = b.Word(0);
  if (cmd == kStatus) {
    if (b.Words() < 3) return CHAN_BAD_REPLY;
    return TranslateStatus(int32_t(b.Word(2)));
  }
  if (cmd != kChannel || !cv_CheckBytes(b.frag[1], b.len[1])) return CHAN_BAD_REPLY;
  // Copied first: the fragment need not be aligned, and the copy is bounded
  // by what the reply holds.
  unsigned char value[kMaxChannelValue + 1] = {};
  std::memcpy(value, b.frag[1], b.frag[1][0]);
  ChannelValue* in = reinterpret_cast<ChannelValue*>(value);
  // The host part is taken by its offset: it must lie inside the value.
  if (in->offC < 16 || unsigned(in->offC) + in->lenC > in->size) return CHAN_BAD_REPLY;
  ChanSel sel = cv_Selector(in);
  ChannelValue* cv = static_cast<ChannelValue*>(std::calloc(1, kMaxChannelValue + 1));
  if (!cv) return CHAN_BAD_REPLY;
  cv_Create(in->type, &sel, 0, nullptr, 0, nullptr, in->lenC,
            reinterpret_cast<char*>(value) + in->offC, 0, nullptr, cv);
  *out = cv;
  return CHAN_OK;
}

ChanReturns MoxChannels::SendSubscribe(ChanSel sel, bool sync, ChannelValue** assigned, int type,
                                       bool later) {
  // A request answered later is one of the re-registration's (ReregReply).
  const Request kind = later && sync ? kReqLater : kReqControl;
  ChanSel adjusted = Adjusted(sel);
  char reply[kBufferSize];
  unsigned replyLen = sizeof reply;
  bool sent;
  if (format == 2) {
    // Built in place: a re-registration sends thousands of these at once.
    char space[128];
    MoxMsg m(space, sizeof space);
    m.Append("msgClass", static_cast<unsigned char>(1));
    m.Append("stack", static_cast<unsigned char>(sel >> 24));
    m.Append("chanSel", static_cast<uint32_t>(adjusted));
    char* packed = m.Packed();
    int32_t size = packed ? MoxMsg::MessageSize(packed) : -1;
    if (size < 0) return CHAN_NOT_CONNECTED;
    if (sync) {
      unflushed = 0;
      sent = kind == kReqLater ? SendRequest(packed, unsigned(size) + 9, ReregReply, this)
                            : SyncSend(packed, unsigned(size) + 9, reply, &replyLen);
    } else {
      sent = SendPlain(packed, unsigned(size) + 9, kReqControl);
    }
  } else {
    char empty[16] = {16};
    char value[16] = {16};
    ChannelValue* v = reinterpret_cast<ChannelValue*>(value);
    cv_SetSelector(v, sel);
    char block[20];
    Put32(block, kSubscribe);
    Put32(block + 4, 0);
    Put32(block + 8, 0);
    Put32(block + 12, 2);
    Put32(block + 16, adjusted);
    Fragment f[3] = {{16, empty}, {16, value}, {20, block}};
    sent = SendBinary(f, 3, sync, reply, &replyLen, kind);
  }
  if (!sent) return CHAN_NOT_CONNECTED;
  if (kind == kReqLater) return CHAN_OK;  // ReregReply reads the answer
  if (!sync) {
    // The walk of a re-registration never waits here: the loop writes its
    // requests and ReregDrained follows them.
    if (!reregistering_ && ++unflushed >= kFlushEvery) Flush(true);
    return CHAN_OK;
  }
  ChannelValue* got = nullptr;
  ChanReturns r = ReadSubscribeReply(reply, replyLen, &got);
  if (r == CHAN_OK && !got) {
    // A status of 0 without a channel: the value sent stands (the type asked
    // for, the selector, this host).
    got = static_cast<ChannelValue*>(std::calloc(1, 64));
    if (!got) return CHAN_BAD_REPLY;
    cv_Create(type, &sel, 0, nullptr, 0, nullptr, 4, reinterpret_cast<char*>(&ownHost), 0, nullptr,
              got);
  }
  if (r == CHAN_OK && assigned)
    *assigned = got;
  else
    std::free(got);
  return r;
}

ChanReturns MoxChannels::Subscribe(ChannelValue* cv, ChanCallback callback, void* closure,
                                   ChannelValue** handle) {
  if (!cv_QuickCheck(cv)) return CHAN_BAD_CHANNEL;
  if (!callback || !handle) return CHAN_NULL_ARGUMENT;
  ChanSel sel = cv_Selector(cv);
  ChannelValue* copy = nullptr;
  if (Broadcast(sel)) {
    ChanTable* t = LookupTable(&sel);
    if (t && t->first) {
      copy = DupChannel(t->first->cv);
    } else {
      SendSubscribe(sel, false, nullptr);
      copy = DupChannel(cv);
    }
  } else {
    ChannelValue* assigned = nullptr;
    ChanReturns r = SendSubscribe(sel, true, &assigned, cv->type);
    if (r != CHAN_OK) return r;
    copy = DupChannel(assigned);
    std::free(assigned);
  }
  if (!copy) return CHAN_NULL_ARGUMENT;
  *handle = copy;
  AddClient(copy, callback, closure);
  return CHAN_OK;
}

ChanReturns MoxChannels::Unsubscribe(ChannelValue* handle) {
  if (!cv_QuickCheck(handle)) return CHAN_BAD_CHANNEL;
  ChanSel sel = cv_Selector(handle);
  char lastGone = 0;
  DeleteClient(handle, &lastGone);
  if (lastGone) {
    if (format == 2) {
      MoxMsg m;
      m.Append("msgClass", static_cast<unsigned char>(2));
      m.Append("stack", static_cast<unsigned char>(sel >> 24));
      m.Append("chanSel", static_cast<uint32_t>(Adjusted(sel)));
      char* packed = m.Packed();
      int32_t size = packed ? MoxMsg::MessageSize(packed) : -1;
      if (size >= 0) SendPlain(packed, unsigned(size) + 9, kReqControl);
    } else {
      char empty[16] = {16};
      char block[12];
      Put32(block, kUnsubscribe);
      Put32(block + 4, 0);
      Put32(block + 8, Adjusted(sel));
      Fragment f[3] = {
          {16, empty}, {cv_Size(handle), reinterpret_cast<char*>(handle)}, {12, block}};
      SendBinary(f, 3, false, nullptr, nullptr, kReqControl);
    }
  }
  std::free(handle);
  return CHAN_OK;
}

ChanReturns MoxChannels::Publish(ChannelValue* cv, void* data, unsigned len, void* clientRef) {
  if (!cv_QuickCheck(cv)) return CHAN_BAD_CHANNEL;
  if (!data && len) return CHAN_NULL_ARGUMENT;
  ChanSel sel = cv_Selector(cv);
  bool sent;
  if (format == 2) {
    MoxMsg m;
    m.Append("msgClass", static_cast<unsigned char>(3));
    m.Append("stack", static_cast<unsigned char>(sel >> 24));
    m.Append("clientRef", RefWord(clientRef));
    m.Append("chanSel", static_cast<uint32_t>(sel));
    if (!Broadcast(sel) && cv->lenC == 4)
      m.Append("chanHost", MOXMSG_IPDATA, 4, reinterpret_cast<char*>(cv) + cv->offC);
    static const char none = 0;
    m.Append("data", MOXMSG_OPAQUE, len, data ? data : &none);
    char* packed = m.Packed();
    int32_t size = packed ? MoxMsg::MessageSize(packed) : -1;
    sent = size >= 0 && SendPlain(packed, unsigned(size) + 9, kReqPublish);
  } else {
    char block[12];
    Put32(block, kPublish);
    Put32(block + 4, RefWord(clientRef));
    Put32(block + 8, 0);
    Fragment f[4] = {{cv_Size(ownChannel), reinterpret_cast<char*>(ownChannel)},
                     {cv_Size(cv), reinterpret_cast<char*>(cv)},
                     {12, block},
                     {len, static_cast<char*>(data)}};
    sent = SendBinary(f, 4, false, nullptr, nullptr, kReqPublish);
  }
  if (sent) return CHAN_OK;
  // Refused by a full out queue on a live link: the server takes less than
  // is published. The pipe-error handlers heard of it when it filled.
  return IsConnected() && OutQueueFull() ? kQueueFull : CHAN_NOT_CONNECTED;
}

void MoxChannels::Flush(bool wait) {
  FlushOutQueue(wait);
  unflushed = 0;
}

// --- handlers --------------------------------------------------------------------------

void MoxChannels::AddStatusHandler(ChanStatusFn fn, void* closure) {
  statusHandlers.push_back({fn, closure});
}

void MoxChannels::AddPipeErrProc(ChanPipeErrFn fn) {
  for (ChanPipeErrFn f : pipeErrorHandlers)
    if (f == fn) return;
  pipeErrorHandlers.push_back(fn);
}

void MoxChannels::RemoveAllHandlers() { pipeErrorHandlers.clear(); }

void MoxChannels::ReportStatus(int stack, _status_code status) {
  moxCurrChannel = this;
  // By index: a handler may add another.
  for (size_t i = 0; i < statusHandlers.size(); ++i) {
    ChanStatusHandler h = statusHandlers[i];
    if (h.fn) h.fn(h.closure, stack, status);
  }
}

void MoxChannels::CallPipeErrors(void* clientRef, ChanReturns status) {
  for (size_t i = 0; i < pipeErrorHandlers.size(); ++i)
    if (ChanPipeErrFn f = pipeErrorHandlers[i]) f(clientRef, status);
}

// --- receiving -------------------------------------------------------------------------

void MoxChannels::Deliver(ChanTable* t, char* data, unsigned len) {
  // Unaligned data is copied to aligned memory first.
  char local[kBufferSize] __attribute__((aligned(8)));
  std::unique_ptr<char[]> heap;
  if (data && reinterpret_cast<uintptr_t>(data) % 4 != 0) {
    char* to = local;
    if (len > sizeof local) {
      heap.reset(new (std::nothrow) char[len]);
      if (!heap) return;
      to = heap.get();
    }
    std::memcpy(to, data, len);
    data = to;
  }
  ChanHandle* saved = nextHandle;
  ChanHandle* h = t->first;
  while (h) {
    nextHandle = h->next;
    h->callback(data, len, h->closure);
    h = nextHandle;
  }
  nextHandle = saved;
}

void MoxChannels::ReceiveBinary(char* data, unsigned len) {
  BinaryMsg b;
  if (!ParseBinary(data, len, &b)) return;
  uint32_t cmd = b.Word(0);
  if (cmd == kData) {
    // Data without its payload fragment is malformed.
    if (b.count < 4 || !cv_CheckBytes(b.frag[1], b.len[1])) return;
    ChanSel sel = Get32(b.frag[1] + 4);
    ChanTable* t = LookupTable(&sel);
    if (!t) return;
    Deliver(t, const_cast<char*>(reinterpret_cast<const char*>(b.frag[3])), b.len[3]);
  } else if (cmd == kStatus || cmd == kStatus2) {
    if (b.Words() < 3) return;
    CallPipeErrors(RefPointer(b.Word(1)), TranslateStatus(int32_t(b.Word(2))));
  }
}

void MoxChannels::ReceiveMsg(char* data, unsigned len) {
  MoxMsg m;
  if (len < 9 || !MoxMsg_Is(m.UnPack(data, len), 0)) return;
  uint32_t cls = 0;
  if (!GetU32(&m, "msgClass", &cls)) return;
  if (cls == 4) {
    uint32_t sel = 0;
    MoxField d;
    if (!GetU32(&m, "chanSel", &sel) || !MoxMsg_Is(m.Get("data", d), 0)) return;
    ChanTable* t = LookupTable(&sel);
    if (!t) return;
    Deliver(t, static_cast<char*>(const_cast<void*>(d.Value())), d.Size());
  } else if (cls == 3 || cls == 5) {
    uint32_t rec = 0, stack = 0, ref = 0;
    int32_t pe = 0;
    if (GetU32(&m, "recStatus", &rec)) {
      if (!GetU32(&m, "stack", &stack)) stack = 0;
      ReportStatus(int(stack), static_cast<_status_code>(rec));
    } else if (GetI32(&m, "peStatus", &pe)) {
      if (!GetU32(&m, "clientRef", &ref)) ref = 0;
      CallPipeErrors(RefPointer(ref), TranslateStatus(pe));
    }
  }
}

void MoxChannels::OnReceive(char* data, unsigned len, void*) {
  moxCurrChannel = this;
  if (format == 2)
    ReceiveMsg(data, len);
  else
    ReceiveBinary(data, len);
}

void MoxChannels::OnConnect() {
  format = GetMajorVersion() == 1 && GetMinorVersion() >= 4 ? 2 : 1;
  // Answers and bytes still owed to a link before this one are not waited for.
  reregSels_.clear();
  reregBcast_ = reregPtpt_ = 0;
  reregActive_ = reregDrained_ = false;
  // A request sent here may call the application's handlers (a queue that
  // fills, a server that hangs up), and they may subscribe and unsubscribe:
  // the walk follows a copy of the entries, and once the table has changed
  // it looks each one up again. An entry added meanwhile sent its own
  // request; one removed is skipped.
  std::vector<ChanSel> sels;
  for (int b = 0; b < kBuckets; ++b)
    for (ChanTable* t = tables[b]; t; t = t->next) sels.push_back(t->sel);
  const uint64_t changes = tableChanges_;
  reregistering_ = true;
  for (size_t i = 0; i < sels.size() && IsConnected(); ++i) {
    ChanSel sel = sels[i];
    if (tableChanges_ != changes && !LookupTable(&sel)) continue;
    if (Broadcast(sel)) {
      if (SendSubscribe(sel, false, nullptr) == CHAN_OK) ++reregBcast_;
      continue;
    }
    // Asked again without waiting: the loop keeps serving the application
    // while the server answers.
    if (SendResubscribe(sel)) reregSels_.push_back(sel);
  }
  reregistering_ = false;
  if (!IsConnected() || sels.empty()) return;
  // The loop writes the requests; a server that does not take them all
  // within the link's time limit counts as lost (the link reports error 2,
  // and the reconnect is armed again).
  reregActive_ = true;
  reregDrained_ = WatchDrain(ReregDrained, this);
  ReregDone();
}

void MoxChannels::ReregDrained(void* self) {
  MoxChannels* c = static_cast<MoxChannels*>(self);
  c->reregDrained_ = true;
  c->ReregDone();
}

bool MoxChannels::SendResubscribe(ChanSel sel) {
  return SendSubscribe(sel, true, nullptr, 2, true) == CHAN_OK;
}

void MoxChannels::ReregReply(void* self, const char* reply, unsigned len) {
  MoxChannels* c = static_cast<MoxChannels*>(self);
  if (c->reregSels_.empty()) return;
  ChanSel sel = c->reregSels_.front();
  c->reregSels_.pop_front();
  ChannelValue* assigned = nullptr;
  ChanTable* t = c->LookupTable(&sel);
  ChanReturns r = reply ? c->ReadSubscribeReply(reply, len, &assigned) : CHAN_NOT_CONNECTED;
  if (r == CHAN_OK && !assigned) {
    // A status of 0 without a channel: the value sent stands (the type
    // asked for, the selector, this host).
    assigned = static_cast<ChannelValue*>(std::calloc(1, 64));
    int type = t && t->first ? t->first->cv->type : 2;
    if (assigned)
      cv_Create(type, &sel, 0, nullptr, 0, nullptr, 4, reinterpret_cast<char*>(&c->ownHost), 0,
                nullptr, assigned);
  }
  if (r == CHAN_OK && assigned) {
    ++c->reregPtpt_;
    // The assigned value replaces type and selector of each handle's value,
    // and its host part where that part has the same length (a handle's
    // value has no room for more).
    for (ChanHandle* h = t ? t->first : nullptr; h; h = h->next) {
      h->cv->type = assigned->type;
      if (cv_Selector(assigned) == sel) cv_SetSelector(h->cv, sel);
      if (h->cv->lenC == assigned->lenC)
        std::memcpy(reinterpret_cast<char*>(h->cv) + h->cv->offC,
                    reinterpret_cast<char*>(assigned) + assigned->offC, assigned->lenC);
    }
  }
  std::free(assigned);
  c->ReregDone();
}

void MoxChannels::ReregDone() {
  // Every answer in and every request taken by the server.
  if (!reregActive_ || !reregSels_.empty() || !reregDrained_) return;
  reregActive_ = false;
  int bcast = reregBcast_, ptpt = reregPtpt_;
  reregBcast_ = reregPtpt_ = 0;
  if (!IsConnected()) return;
  if (bcast + ptpt == 0) return;
  unflushed = 0;
  MoxOutput.Err("MOX API:  Reregistered %d bcast and %d pt-pt channels\n", bcast, ptpt);
  if (IsConnected()) ReportStatus(0, STATUS_CI_RECONNECTED);
}

void MoxChannels::OnError(MoxDirectError err, const char*) {
  if (err == MOXDIRECT_QUEUE_FULL) {
    // The out queue has just filled: publishes are refused with -234 until
    // the server takes some of it. Told once each time it fills.
    moxCurrChannel = this;
    CallPipeErrors(nullptr, kQueueFull);
    return;
  }
  if (err != MOXDIRECT_CONNECTION_LOST) return;
  // A re-registration under way ends with the link.
  reregSels_.clear();
  reregBcast_ = reregPtpt_ = 0;
  reregActive_ = reregDrained_ = false;
  moxCurrChannel = this;
  ReportStatus(0, STATUS_CI_DISCONNECTED);
  CallPipeErrors(nullptr, CHAN_NOT_CONNECTED);
}

// --- the C interface -------------------------------------------------------------------

extern "C" {

ChanReturns chan_Init() {
  if (moxChannels) return moxChannels->IsConnected() ? CHAN_OK : CHAN_NOT_CONNECTED;
  if (!moxSession) moxSession = new MoxSession();
  MoxChannels* c = new MoxChannels(moxSession);
  moxChannels = c;
  return c->ConnectToCiServer(0, nullptr) ? CHAN_OK : CHAN_NOT_CONNECTED;
}

void chan_InitSession(MoxSession* s) {
  if (moxSession) {
    MoxOutput.Err("LinkInitSession called after session already created\n");
    std::exit(1);
  }
  moxSession = s;
}

void chan_AddStatusHandler(ChanStatusFn fn, void* closure) {
  if (moxChannels) moxChannels->AddStatusHandler(fn, closure);
}

int chan_SetPipeErrorHandler(ChanPipeErrFn fn) {
  if (moxChannels) moxChannels->AddPipeErrProc(fn);
  return 0;
}

void chan_RemoveAllHandlers() {
  if (moxChannels) moxChannels->RemoveAllHandlers();
}

bool chan_LoopRunsElsewhere() { return moxChannels != nullptr && MoxSession::LoopRunsElsewhere(); }

bool chan_CanRestartServer() { return std::getenv("MOX_SERVER") != nullptr; }

ChanReturns chanL_MakePipe(ChannelValue* cv, ChanCallback callback, void* closure,
                           ChannelValue** handle) {
  if (!moxChannels) return CHAN_NOT_CONNECTED;
  return moxChannels->Subscribe(cv, callback, closure, handle);
}

ChanReturns chanL_BatchMakePipe(int count, ChanSel* sels, ChanCallback* fns, void** closures,
                                ChannelValue** handles, ChanReturns* results, int* firstFailed) {
  ChanReturns first = CHAN_OK;
  if (firstFailed) *firstFailed = 0;
  for (int i = 0; i < count; ++i) {
    char value[16] = {16, 2};
    cv_SetSelector(reinterpret_cast<ChannelValue*>(value), sels[i]);
    ChanReturns r =
        chanL_MakePipe(reinterpret_cast<ChannelValue*>(value), fns ? fns[i] : nullptr,
                       closures ? closures[i] : nullptr, handles ? &handles[i] : nullptr);
    if (results) results[i] = r;
    if (r != CHAN_OK && first == CHAN_OK) {
      first = r;
      if (firstFailed) *firstFailed = i + 1;
    }
  }
  return first;
}

ChanReturns chanL_Pipe(ChannelValue* cv, void* data, unsigned len, void* clientRef) {
  if (!moxChannels) return CHAN_NOT_CONNECTED;
  return moxChannels->Publish(cv, data, len, clientRef);
}

ChanReturns chan_Destroy(ChannelValue* handle) {
  if (!moxChannels) return CHAN_NOT_CONNECTED;
  return moxChannels->Unsubscribe(handle);
}

void chan_GetNumQueued(int* in, int* out) {
  if (in) *in = moxChannels ? moxChannels->GetNumInQueued() : 0;
  if (out) *out = moxChannels ? moxChannels->GetNumOutQueued() : 0;
}

void chan_FlushOutQueue(bool wait) {
  if (moxChannels) moxChannels->Flush(wait);
}

MoxChannels* chan_DefaultMoxChannels() { return moxChannels; }

MoxChannels* chan_ToggleMoxChannels(MoxChannels* c) {
  MoxChannels* old = moxChannels;
  moxChannels = c;
  return old;
}

}  // extern "C"
