// The feed handler link to the Qrm.
#include "mox/legacy/legacy_qrm_int.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/session/MoxEvm.h"

int16_t activated = 0;
// The number the Qrm assigns in its acknowledgement, or -1 while there is none. QRM_present goes
// with it and lets notifications through.
int16_t QRM_fh_index = -1;
int16_t QRM_present = 0;
// 1 from qrm_comm_init until a NEW_FH_ACK is accepted. Meanwhile each valid Qrm ping or up-message
// causes the announcement to be sent again.
int FH_up_new = 0;
// The Qrm being followed, identified by incarnation and host address together. An incarnation of
// -1 means that none is.
int QRM_incar_num = -1;
uint32_t QRM_host_addr = 0;
// The Qrm last given up for its silence. QRM_ping_mon stores it so that do_qrm_ping can recognise
// its return, and Follow puts 12345 back.
int prev_QRM_incar_num = 12345;
uint32_t prev_QRM_host_addr = 12345;
// Intervals are in milliseconds. The Qrm can change them through TakeIntervals, and a new value
// applies when the timer is next armed.
int FH_Ping_Interval = 15000, FH_Ping_Threshold = 5;
int QRM_Ping_Interval = 3000, QRM_Ping_Threshold = 5, QRM_pings_left = 5;
// Makes heart_beat skip one beat after an announcement has just gone out.
int sent_existing_fh_ping = 0;
int16_t max_recs = -1, max_pages = -1, subsc_recs = -1, subsc_pages = -1, load_factor = -1;
FhState Fh_state = {0, nullptr};
int num_cache_attrs = 0;
QrmCacheAttr cache_capacity[QRM_MAX_CACHE_ATTRS];
QrmCacheAttr cache_quality[QRM_MAX_CACHE_ATTRS];
int subsc_confirm_flag = 0;

namespace {

constexpr int kPingSize = 1024;
constexpr int kHostMax = 64;    // bytes of the host name with its terminator
constexpr int kSourceMax = 63;  // characters of the source type

MoxChannels* channels = nullptr;
// The link's subscriptions (the point-to-point channel, "QRM..FH."), each
// with the channels it was made on: kept while the link starts again on the
// same channels, cancelled when it starts on others, and gone with the
// channels they were made on.
struct Subscription {
  ChannelValue* handle = nullptr;
  MoxChannels* on = nullptr;
  bool owned = false;  // made by the default subscribe: the handle is ours to free
};
Subscription ptpSub, fhSub;
// Raw storage for the channel to the Qrm. qrm_comm_init fills it in, and each message to the Qrm
// is published on it.
char qrmCvBuf[128];
ChannelValue* const qrm_cv = reinterpret_cast<ChannelValue*>(qrmCvBuf);
char FH_QRM_subj[80];  // "$QRM.." and up to 63 characters; over 62 in all it cannot be packed
char FH_src_type[64];
// One packet image, built by qrm_comm_init and then altered in place for announcements, pings and
// the farewell. The fields that change are addressed from ping_hsize, where its body starts.
unsigned char ping[kPingSize];
// ping_pkt_orig_size is the length without cache attributes and stays fixed once built;
// ping_pkt_size is the length of the current announcement with them.
int ping_hsize = 0, ping_pkt_orig_size = 0, ping_pkt_size = 0;
int heartbeat_running = 0;
void* heartbeatTimer = nullptr;  // the armed heartbeat, removed at term
void* pingTimer = nullptr;       // the armed ping check, removed at term
int confirmUsed = 0;
bool capacitiesSet = false, qualitiesSet = false;
QrmNotifySink notifyCb = nullptr;
QrmStatusSink statusCb = nullptr;
void* cbClosure = nullptr;

void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void PutU32(unsigned char* p, uint32_t v) {
  PutU16(p, v >> 16);
  PutU16(p + 2, v & 0xFFFF);
}
uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetU32(const unsigned char* p) {
  return (static_cast<uint32_t>(GetU16(p)) << 16) | GetU16(p + 2);
}

int DefaultPublish(ChannelValue* cv, const unsigned char* bytes, unsigned length) {
  if (!channels) return -1;
  return channels->Publish(cv, const_cast<unsigned char*>(bytes), length, nullptr);
}
int DefaultSubscribe(MoxChannels* c, ChannelValue* cv, void* closure, ChannelValue** handle) {
  if (!c) return -1;
  return c->Subscribe(cv, message_from_QRM, closure, handle);
}
QrmPublishProc publishProc = DefaultPublish;
QrmSubscribeProc subscribeProc = DefaultSubscribe;

// Ownership is judged by the subscribe procedure in force at this moment, so this has to follow
// the subscribe call directly.
void Keep(Subscription& sub, ChannelValue* handle) {
  sub.handle = handle;
  sub.on = channels;
  sub.owned = subscribeProc == DefaultSubscribe;
}

// Lets a subscription go: cancelled on the channels it was made on, or,
// when those are being deleted, only its handle freed (their table goes
// with them). A handle another subscribe procedure made is only forgotten.
void Drop(Subscription& sub, bool channelsGone) {
  if (sub.handle && sub.owned) {
    if (channelsGone || !sub.on)
      std::free(sub.handle);
    else
      sub.on->Unsubscribe(sub.handle);
  }
  sub = Subscription();
}

// Records of a Qrm message: u16 type, u16 length, value padded to 4, to type
// 0 or the packet's end. A record too short for its value is ignored; the
// source type must end inside its record.
struct Records {
  // Indexed by record type. A record that did not arrive leaves its value at 0, so a missing host
  // address is rejected later by Valid.
  bool has[8] = {};
  uint32_t value[8] = {};
  bool hasSource = false;
  char source[64] = {};
};

void ReadRecords(const unsigned char* p, unsigned length, unsigned off, Records* r) {
  // The condition guarantees a whole record header, so the subtraction for avail below cannot
  // wrap.
  while (off + 4 <= length) {
    const unsigned type = GetU16(p + off);
    if (type == 0) break;
    const unsigned len = GetU16(p + off + 2);
    const unsigned data = off + 4;
    const unsigned avail = length - data;
    const unsigned use = len < avail ? len : avail;
    if (type == 1) {
      // The source is accepted only with its terminator inside the record and at most 63
      // characters before it, so the copy fits and is terminated.
      const void* end = std::memchr(p + data, 0, use);
      if (end && static_cast<const unsigned char*>(end) - (p + data) < 64) {
        std::memcpy(r->source, p + data, static_cast<const unsigned char*>(end) - (p + data) + 1);
        r->hasSource = true;
      }
    } else if (type < 8 && use >= 4) {
      r->has[type] = true;
      r->value[type] = GetU32(p + data);
    }
    // A record that claims more than the packet holds is the last one read; its value still counts
    // if four bytes were present.
    if (len > avail) break;
    // Skips the value and its padding: a length of 5 advances by 8 past the header. Even a length
    // of 0 moves on by the header, so the loop ends.
    off = data + ((len + 3) & ~3u);
  }
}

void Publish(unsigned char* bytes, int length, const char* failure) {
  if (publishProc(qrm_cv, bytes, static_cast<unsigned>(length)) != 0) MoxOutput.Err("%s", failure);
}

// Type and index are the two fields that tell an announcement from a ping or a farewell. An index
// of -1 is written as FFFF.
void SetPingType(int type, int index) {
  ping[ping_hsize + 2] = static_cast<unsigned char>(type);
  PutU16(ping + ping_hsize + 4, static_cast<uint16_t>(index));
}

// A record {type, length, value} padded to 4 at *off.
void Record32(int* off, unsigned type, uint32_t value) {
  PutU16(ping + *off, type);
  PutU16(ping + *off + 2, 4);
  PutU32(ping + *off + 4, value);
  *off += 8;
}

// Writes one 8-byte record for each entry in use, or only for the changed ones, in index order.
void AppendTable(int* off, unsigned type, QrmCacheAttr* table, bool changedOnly) {
  for (int i = 0; i < num_cache_attrs; ++i)
    if (table[i].used && (!changedOnly || table[i].changed))
      Record32(off, type, static_cast<uint32_t>(table[i].value));
}

// The announcement and its cache attributes.
void create_new_fh_pkt() {
  // Starts again from the bare packet each time, so repeated calls do not pile up attributes. With
  // no attributes configured the bare packet is the whole announcement.
  ping_pkt_size = ping_pkt_orig_size;
  if (num_cache_attrs == 0) return;
  int off = (ping_pkt_orig_size + 3) & ~3;
  std::memset(ping + ping_pkt_orig_size, 0, static_cast<size_t>(off - ping_pkt_orig_size));
  Record32(&off, 6, static_cast<uint32_t>(num_cache_attrs));
  if (capacitiesSet) AppendTable(&off, 7, cache_capacity, false);
  if (qualitiesSet) AppendTable(&off, 8, cache_quality, false);
  // The flag's value is one byte; three zero bytes pad the record to 8 like the others.
  if (confirmUsed) {
    PutU16(ping + off, 9);
    PutU16(ping + off + 2, 1);
    ping[off + 4] = static_cast<unsigned char>(subsc_confirm_flag);
    std::memset(ping + off + 5, 0, 3);
    off += 8;
  }
  PutU16(ping + off, 0);
  ping_pkt_size = off + 2;
  // The whole tables go with the announcement: nothing is left to tell.
  for (int i = 0; i < QRM_MAX_CACHE_ATTRS; ++i)
    cache_capacity[i].changed = cache_quality[i].changed = 0;
}

// An absent record, a zero, or a value that turns negative as an int leaves the current setting
// alone, so the timers never receive an interval of zero from here.
void TakeIntervals(const Records& r) {
  if (r.has[4] && static_cast<int>(r.value[4]) > 0)
    QRM_Ping_Interval = static_cast<int>(r.value[4]);
  if (r.has[5] && static_cast<int>(r.value[5]) > 0)
    QRM_Ping_Threshold = static_cast<int>(r.value[5]);
  if (r.has[6] && static_cast<int>(r.value[6]) > 0) FH_Ping_Interval = static_cast<int>(r.value[6]);
  if (r.has[7] && static_cast<int>(r.value[7]) > 0)
    FH_Ping_Threshold = static_cast<int>(r.value[7]);
}

// Makes this the Qrm to follow and forgets the one lost earlier.
void Follow(int inc, uint32_t addr, const Records& r) {
  QRM_incar_num = inc;
  QRM_host_addr = addr;
  prev_QRM_incar_num = 12345;
  prev_QRM_host_addr = 12345;
  TakeIntervals(r);
  // Comes after TakeIntervals so that a threshold in the same message applies at once.
  QRM_pings_left = QRM_Ping_Threshold;
}

bool Followed() { return QRM_incar_num != -1; }
bool Same(int inc, uint32_t addr) { return inc == QRM_incar_num && addr == QRM_host_addr; }

// Decides between two Qrms. Of two nonzero incarnations the higher wins, so 5 beats 3; an
// incarnation of 0 beats any positive one; with equal incarnations the lower address wins. Its
// callers ask only when a Qrm is already followed.
bool Outranks(int inc, uint32_t addr) {
  if (Same(inc, addr)) return false;
  if (inc == QRM_incar_num && addr < QRM_host_addr) return true;
  if (inc == 0 && QRM_incar_num > 0) return true;
  if (inc != 0 && QRM_incar_num != 0 && inc > QRM_incar_num) return true;
  return false;
}

// Gives up the assigned index and announces the feed handler again as type 4. QRM_present stays 0,
// and notifications are held back, until the next acknowledgement is accepted.
void Reannounce() {
  QRM_fh_index = -1;
  QRM_present = 0;
  SetPingType(4, -1);
  create_new_fh_pkt();
  Publish(ping, ping_pkt_size, "send_existing_fh_info():  publish call failed\n");
}

void Switch(int inc, uint32_t addr, const Records& r) {
  MoxOutput.Err(
      "New QRM incr# %d, haddr 0x%x has higher priority than\n Old QRM incr# %d, haddr 0x%x\n", inc,
      addr, QRM_incar_num, QRM_host_addr);
  // The old Qrm must be addressed here, because Follow overwrites its incarnation and address.
  if (Followed()) send_shut_up(QRM_incar_num, QRM_host_addr);
  Reannounce();
  Follow(inc, addr, r);
  sent_existing_fh_ping = 1;
}

bool Valid(int inc, uint32_t addr, bool isPing) {
  if (inc >= 0 && addr != 0) return true;
  if (isPing)
    MoxOutput.Err("Error: QRM_PING Incar # = %d, hostaddr = 0x%x\n", inc, addr);
  else
    MoxOutput.Err("Error: Incar # = %d, hostaddr = 0x%x\n", inc, addr);
  MoxOutput.Err("Message ignored \n");
  return false;
}

// Returns 1 only when the acknowledgement comes from the Qrm followed, or from the first one
// heard, and its index may be used. If a higher-ranking Qrm takes over, the index in this message
// is left aside, since Switch has just announced the feed handler afresh.
int do_new_fh_ack(const Records& r) {
  const int inc = static_cast<int>(r.value[2]);
  const uint32_t addr = r.value[3];
  if (!Valid(inc, addr, false)) return 0;
  if (!Followed() || Same(inc, addr)) {
    Follow(inc, addr, r);
    return 1;
  }
  if (Outranks(inc, addr))
    Switch(inc, addr, r);
  else
    send_shut_up(inc, addr);
  return 0;
}

void new_qrm_up(const Records& r) {
  const int inc = static_cast<int>(r.value[2]);
  const uint32_t addr = r.value[3];
  if (!Valid(inc, addr, false)) return;
  // Before any acknowledgement there is no standing link to defend: the announcement is repeated
  // as it is and the sender is followed without comparing ranks.
  if (FH_up_new) {
    Publish(ping, ping_pkt_size, "send_existing_fh_info():  publish call failed\n");
    Follow(inc, addr, r);
    return;
  }
  if (!Followed() || Same(inc, addr)) {
    Reannounce();
    Follow(inc, addr, r);
    sent_existing_fh_ping = 1;
  } else if (Outranks(inc, addr)) {
    Switch(inc, addr, r);
  } else {
    MoxOutput.Err(
        "Sending FH_QRM_SHUTUP to new QRM incr# %d, haddr 0x%x which has\nlower priority than Old "
        "QRM incr# %d, haddr 0x%x\n",
        inc, addr, QRM_incar_num, QRM_host_addr);
    send_shut_up(inc, addr);
  }
}

void do_qrm_ping(const Records& r) {
  // A ping that names another source type is not for this feed handler; one that names none is
  // accepted.
  if (r.hasSource && std::strcmp(r.source, FH_src_type) != 0) return;
  const int inc = static_cast<int>(r.value[2]);
  const uint32_t addr = r.value[3];
  if (!Valid(inc, addr, true)) return;
  if (FH_up_new) Publish(ping, ping_pkt_size, "send_existing_fh_info():  publish call failed\n");
  if (Same(inc, addr)) {
    // A ping from the followed Qrm refills the allowance that QRM_ping_mon counts down.
    QRM_pings_left = QRM_Ping_Threshold;
    return;
  }
  if (!Followed()) {
    // The Qrm that fell silent is back with the same identity, so it is followed again without a
    // new announcement. Any other one has to be told about this feed handler first.
    if (static_cast<int>(inc) == prev_QRM_incar_num && addr == prev_QRM_host_addr) {
      Follow(inc, addr, r);
    } else {
      Reannounce();
      Follow(inc, addr, r);
      sent_existing_fh_ping = 1;
    }
    return;
  }
  MoxOutput.Err("QRM_PING received\n");
  if (Outranks(inc, addr))
    Switch(inc, addr, r);
  else
    send_shut_up(inc, addr);
}

// Returns 1 if the request may be carried out: it comes from the followed Qrm, or none is
// followed. Any other sender is refused, and told to be quiet unless the feed handler is still
// waiting for its first acknowledgement.
int do_reset_fh(const Records& r) {
  const int inc = static_cast<int>(r.value[2]);
  const uint32_t addr = r.value[3];
  if (Followed() && !Same(inc, addr)) {
    if (FH_up_new) {
      MoxOutput.Err("Feed is up new. Hence no reset needed\n");
    } else {
      MoxOutput.Err("Not current known QRM. Send shutup message to it.\n");
      send_shut_up(inc, addr);
    }
    return 0;
  }
  return 1;
}

void recvd_qrm_fh_pkt(const unsigned char* p, unsigned length, unsigned body) {
  // The length test comes first, because it keeps the two reads of the body inside the packet.
  if (body + 4 > length || p[body] != 1) return;
  const unsigned type = p[body + 2];
  Records r;
  switch (type) {
    case 1:
      MoxOutput.Err("Message from QRM():  QRM_IS_UP\n");
      break;
    case 2: {
      MoxOutput.Err("Message from QRM():  NEW_FH_ACK\n");
      if (body + 6 > length) return;
      const int16_t index = static_cast<int16_t>(GetU16(p + body + 4));
      ReadRecords(p, length, body + 8, &r);
      // The index, the ping type and the two state flags change together, and only for an accepted
      // acknowledgement. With type 2 in place heart_beat sends pings instead of the announcement.
      if (do_new_fh_ack(r)) {
        QRM_fh_index = index;
        SetPingType(2, index);
        QRM_present = 1;
        FH_up_new = 0;
      }
      break;
    }
    case 3:
      MoxOutput.Err("Message from QRM(): RESET MESSAGE from QRM\n");
      ReadRecords(p, length, body + 4, &r);
      if (do_reset_fh(r) && statusCb) statusCb(3, cbClosure);
      break;
    case 4:
      MoxOutput.Err("Message from QRM():  QRM_IS_UP_NEW\n");
      ReadRecords(p, length, body + 4, &r);
      // Without a source type there is no telling which feed handlers are meant, so the message is
      // dropped.
      if (!r.hasSource) return;
      MoxOutput.Err("\t src_type = %s\n", r.source);
      if (std::strcmp(r.source, FH_src_type) == 0) new_qrm_up(r);
      break;
    case 5:
      MoxOutput.Err("Message from QRM(): Cache synchronization request\n");
      ReadRecords(p, length, body + 8, &r);
      // The callback's first argument is the message type, 5 here and 3 for a reset, which lets
      // one status procedure tell the two apart.
      if (do_reset_fh(r) && statusCb) statusCb(5, cbClosure);
      break;
    case 6:
      ReadRecords(p, length, body + 4, &r);
      do_qrm_ping(r);
      break;
    default:
      MoxOutput.Err("Message from QRM(): UNKNOWN message type\n");
      break;
  }
}

// Arms the timer kept in *slot (one at a time: an armed one is removed
// first); 0 or the event manager's error, printed with what.
int Schedule(void** slot, int ms, MoxTimerCallback proc, const char* what) {
  if (*slot) evm_RemoveTimer(*slot);
  *slot = nullptr;
  const int r = evm_AddTimer(slot, ms, proc, nullptr);
  if (r != EVM_OK) {
    *slot = nullptr;
    MoxOutput.Err("Mox API (QUOR notify): Failed to schedule %s. ", what);
    MoxOutput.Err("Error = %d\n", r);
  }
  return r;
}

// A timer whose callback runs is gone once it returns.
void Fired(void** slot, _MoxEventId* timer) {
  // Clears the slot before the callback arms the next timer; otherwise Schedule would try to
  // remove the one now running.
  if (timer && *slot == timer) *slot = nullptr;
}

void RemoveTimers() {
  evm_RemoveTimer(heartbeatTimer);
  evm_RemoveTimer(pingTimer);
  heartbeatTimer = pingTimer = nullptr;
  heartbeat_running = 0;
}

}  // namespace

// Null brings back the default procedure. The returned one lets the caller restore what was there.
QrmPublishProc qrm_SetPublish(QrmPublishProc publish) {
  QrmPublishProc old = publishProc;
  publishProc = publish ? publish : DefaultPublish;
  return old;
}

QrmSubscribeProc qrm_SetSubscribe(QrmSubscribeProc subscribe) {
  QrmSubscribeProc old = subscribeProc;
  subscribeProc = subscribe ? subscribe : DefaultSubscribe;
  return old;
}

ChannelValue* get_fh_to_qrm_cv(void) { return qrm_cv; }

// Brings the link up: subscribes to the point-to-point channel, builds and publishes the
// announcement, subscribes to the general channel, then arms both timers. Subscriptions made
// before a failure are kept, so a later attempt on the same channels does not make them again.
int qrm_comm_init(const char* source, QrmNotifySink notify, QrmStatusSink status, void* closure,
                  MoxChannels* given) {
  if (activated) {
    MoxOutput.Err("\n qrm_comm_init() already activated\n");
    return QUOR_ERROR_NO_REPLY_CHANNEL;
  }
  // The caller's channels come first, then the publishing side, then the global ones.
  channels = given ? given : (pub_side ? pub_side : moxChannels);
  // Subscriptions made on other channels are cancelled there and made anew
  // on these.
  for (Subscription* sub : {&ptpSub, &fhSub})
    if (sub->handle && sub->on != channels) Drop(*sub, false);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  MoxOutput.Err("\nqrm_comm_init():\n");
  MoxOutput.Err("\tpid: %d\n", static_cast<int>(pid));
  MoxOutput.Err("\tload factor: %d\n ", load_factor);
  MoxOutput.Err("\tnum cache attrs: %d\n ", num_cache_attrs);
  if (capacitiesSet) {
    MoxOutput.Err("\tcache_capacity: ");
    for (int i = 0; i < num_cache_attrs; ++i) MoxOutput.Err(" %d", cache_capacity[i].value);
    MoxOutput.Err("\n");
  } else {
    MoxOutput.Err("\ttotal_cache: %d, max pages: %d\n", max_recs, max_pages);
  }
  if (qualitiesSet) {
    MoxOutput.Err("\tcache_quality: ");
    for (int i = 0; i < num_cache_attrs; ++i) MoxOutput.Err(" %d", cache_quality[i].value);
    MoxOutput.Err("\n");
  }

  char ptpBuf[128];
  ChannelValue* ptp = reinterpret_cast<ChannelValue*>(ptpBuf);
  const uint32_t token = static_cast<uint32_t>(chan_ServiceToken(const_cast<char*>("quor")) & 0xFF);
  // The token fills the third byte and the process id the low 16 bits. With token 7 and pid 70000
  // (0x11170) the request is 0x15071170.
  const uint32_t requested = 0x15000000u | (token << 16) | (pid & 0xFFFFu);
  quor_chan_from_address(ptp, requested);
  if (!ptpSub.handle) {
    ChannelValue* handle = nullptr;
    if (subscribeProc(channels, ptp, closure, &handle) != 0 || !handle)
      return QUOR_ERROR_BAD_CHANNEL;
    Keep(ptpSub, handle);
    MoxOutput.Err("Created PTP channel. Requested %x, Returned %x\n", requested,
                  cv_Selector(handle));
  }

  // Cuts the source type to 63 characters. The same text goes into the announcement, and incoming
  // source types are compared with it.
  std::snprintf(FH_src_type, sizeof FH_src_type, "%.*s", kSourceMax, source ? source : "");
  std::snprintf(FH_QRM_subj, sizeof FH_QRM_subj, "$QRM..%s", FH_src_type);
  std::memset(ping, 0, sizeof ping);
  if (init_tkr_admin_header(ping, kPingSize, FH_QRM_subj, 2, MoxOutput.err, 1, "notif_qrm",
                            &ping_hsize) != 0) {
    MoxOutput.Err("qrm_comm_init():Could not create channel for %s subject: %s\n", FH_QRM_subj,
                  "QUOR_ERROR_SUBJECT_TOO_LONG");
    return QUOR_ERROR_SUBJECT_TOO_LONG;
  }
  unsigned char* b = ping + ping_hsize;
  b[0] = 2;
  b[2] = 1;
  // An index of -1 goes out as FFFF until the Qrm has assigned one.
  PutU16(b + 4, static_cast<uint16_t>(QRM_fh_index));
  // These land at body offsets 6 to 14. send_qrm_ping refreshes the last three in place at 10, 12
  // and 14, so the order here must match it.
  const int16_t figures[5] = {max_recs, max_pages, subsc_recs, subsc_pages, load_factor};
  for (int i = 0; i < 5; ++i) PutU16(b + 6 + 2 * i, static_cast<uint16_t>(figures[i]));
  unsigned size = cv_Size(ptpSub.handle);
  if (size > 127) size = 127;
  PutU16(b + 16, size);
  std::memcpy(b + 18, ptpSub.handle, size);
  int off = ping_hsize + 18 + static_cast<int>(size);
  char host[kHostMax];
  // Zeroed and filled to one byte short of its size, so the name is terminated even if gethostname
  // cuts it without doing so. It is then shortened to 63 characters.
  char full[QUOR_HOST_MAX + 1] = {};
  if (quorHost[0])
    std::memcpy(full, quorHost, sizeof full - 1);
  else
    gethostname(full, sizeof full - 1);
  const size_t hostLen = strnlen(full, sizeof host - 1);
  std::memcpy(host, full, hostLen);
  host[hostLen] = '\0';
  for (const char* text : {static_cast<const char*>(host), static_cast<const char*>(FH_src_type)}) {
    // Each text starts on an even offset with a u16 length that includes its terminator: a name of
    // 4 characters is written with length 5.
    off = (off + 1) & ~1;
    const int n = static_cast<int>(std::strlen(text)) + 1;
    PutU16(ping + off, static_cast<unsigned>(n));
    std::memcpy(ping + off + 2, text, static_cast<size_t>(n));
    off += 2 + n;
  }
  off = (off + 3) & ~3;
  PutU32(ping + off, 4);
  PutU32(ping + off + 4, pid);
  // The bare packet ends here; create_new_fh_pkt adds the attributes behind it.
  ping_pkt_orig_size = ping_pkt_size = off + 8;
  create_new_fh_pkt();

  const uint32_t hash = quor_hash_subject(FH_QRM_subj, '.', 1, nullptr);
  // This value reports a subject that cannot be hashed. It has to be caught before it is merged
  // into the channel address.
  if (hash == 0xFFFFFFFFu) {
    MoxOutput.Err("qrm_comm_init():Could not create channel for %s subject: %s\n", FH_QRM_subj,
                  "QUOR_ERROR_SUBJECT_TOO_LONG");
    return QUOR_ERROR_SUBJECT_TOO_LONG;
  }
  quor_chan_from_address(qrm_cv, 0x15800000u | hash);
  if (publishProc(qrm_cv, ping, static_cast<unsigned>(ping_pkt_size)) != 0) {
    MoxOutput.Err("qrm_comm_init(): qrm comm publish call failed\n");
    return QUOR_ERROR_BAD_CHANNEL;
  }
  MoxOutput.Err("Sent NEW_FH packet\n");
  // Stored only once the announcement has gone out, so a failure up to this point leaves the
  // earlier callbacks in place.
  notifyCb = notify;
  statusCb = status;
  cbClosure = closure;
  Fh_state.active = 1;
  Fh_state.cv = qrm_cv;

  if (!fhSub.handle) {
    char fhBuf[128];
    ChannelValue* fh = reinterpret_cast<ChannelValue*>(fhBuf);
    const uint32_t fhHash = quor_hash_subject("QRM..FH.", '.', 1, nullptr);
    quor_chan_from_address(fh, 0x15800000u | fhHash);
    ChannelValue* handle = nullptr;
    const int r = subscribeProc(channels, fh, closure, &handle);
    if (r != 0 || !handle) {
      MoxOutput.Err("qrm_comm_init: subscribe returned error %d\n", r);
      return QUOR_ERROR_BAD_CHANNEL;
    }
    Keep(fhSub, handle);
    // The handle must stand for the channel that was asked for; if it does not, the subscription
    // is given up so that a later attempt starts fresh.
    if (!cv_EquivCvs(handle, fh)) {
      MoxOutput.Err("qrm_comm_init: BAD Channel from subscribe\n");
      Drop(fhSub, false);
      return QUOR_ERROR_BAD_CHANNEL;
    }
  }
  // The ping check runs while the link is up (term removes it).
  if (!pingTimer) {
    QRM_pings_left = QRM_Ping_Threshold;
    if (Schedule(&pingTimer, QRM_Ping_Interval, QRM_ping_mon, "QRM ping monitor") != EVM_OK)
      return QUOR_ERROR_EVM_FAILURE;
  }
  if (!heartbeat_running) {
    if (Schedule(&heartbeatTimer, FH_Ping_Interval, heart_beat, "heartbeats") != EVM_OK)
      return QUOR_ERROR_EVM_FAILURE;
    heartbeat_running = 1;
  }
  FH_up_new = 1;
  // Set last: until now message_from_QRM turns messages away, and the timers' callbacks would stop
  // without rearming.
  activated = 1;
  return QUOR_OK;
}

// Takes the link down but keeps both subscriptions for a restart. The farewell, type 3 without
// cache attributes, is sent only to a Qrm that has acknowledged this feed handler.
void qrm_comm_term(void) {
  MoxOutput.Err("qrm_comm_term():\n");
  if (QRM_present) {
    // Must precede the reset of QRM_fh_index, since the farewell carries the assigned index.
    SetPingType(3, QRM_fh_index);
    if (publishProc(qrm_cv, ping, static_cast<unsigned>(ping_pkt_orig_size)) != 0)
      MoxOutput.Err("qrm_comm_term(): qrm comm publish call failed\n");
  }
  QRM_fh_index = -1;
  max_recs = max_pages = subsc_recs = subsc_pages = load_factor = -1;
  QRM_present = 0;
  activated = 0;
  qrm_in_use = 0;
  Fh_state.active = 0;
  notifyCb = nullptr;
  statusCb = nullptr;
  RemoveTimers();
}

// Handler for both subscriptions. Class 1 messages are notifications and go to the caller's sink;
// class 3 messages concern the link and are handled here.
void message_from_QRM(void* packet, unsigned length, void* closure) {
  (void)closure;
  if (!activated) {
    MoxOutput.Err("Message from QRM():Error: FH Not activated\n");
    return;
  }
  const unsigned char* p = static_cast<const unsigned char*>(packet);
  // At least 8 bytes are required first, which also keeps length - 8 below from wrapping.
  if (!p || length < 8 || GetU16(p) != 0x2E03 || p[2] != 2) return;
  const unsigned subjLen = GetU16(p + 6);
  if (subjLen > length - 8) return;
  // The same rounding as in init_tkr_admin_header: a subject of 13 bytes puts the body at 24. It
  // may lie beyond the packet's end, which recvd_qrm_fh_pkt checks.
  const unsigned body = (subjLen + 11) & ~3u;
  switch (p[4]) {
    case 1:
      // Notifications that arrive before the acknowledgement are dropped.
      if (QRM_present && notifyCb) notifyCb(p, length, cbClosure);
      break;
    case 3:
      recvd_qrm_fh_pkt(p, length, body);
      break;
    default:
      MoxOutput.Err("Message from QRM(): UNKNOWN message type\n");
      break;
  }
}

// Runs once per FH_Ping_Interval and arms itself again, for as long as the link is up.
void heart_beat(void* closure, _MoxEventId* timer) {
  (void)closure;
  Fired(&heartbeatTimer, timer);
  if (!activated) {
    heartbeat_running = 0;
    return;
  }
  if (sent_existing_fh_ping) {
    sent_existing_fh_ping = 0;
  } else if (ping[ping_hsize + 2] == 1 || ping[ping_hsize + 2] == 4) {
    create_new_fh_pkt();
    Publish(ping, ping_pkt_size, "heart_beat(): publish call failed\n");
  } else {
    send_qrm_ping(0);
  }
  if (Schedule(&heartbeatTimer, FH_Ping_Interval, heart_beat, "next heartbeat") != EVM_OK)
    heartbeat_running = 0;
}

void QRM_ping_mon(void* closure, _MoxEventId* timer) {
  (void)closure;
  Fired(&pingTimer, timer);
  if (!activated) return;
  // Each check uses up one ping. From a threshold of 5 six checks bring the count to -1 and the
  // seventh gives the Qrm up, about 21 seconds at the default interval.
  if (QRM_pings_left < 0 && QRM_incar_num != -1) {
    MoxOutput.Err("\n No pings from QRM_incar_num = %d, host_addr = 0x%x\n", QRM_incar_num,
                  QRM_host_addr);
    // Saved before the identity is cleared, so a Qrm that was only silent for a while can be taken
    // back by do_qrm_ping.
    prev_QRM_incar_num = QRM_incar_num;
    prev_QRM_host_addr = QRM_host_addr;
    QRM_incar_num = -1;
    QRM_host_addr = 0;
  } else {
    --QRM_pings_left;
  }
  Schedule(&pingTimer, QRM_Ping_Interval, QRM_ping_mon, "next QRM ping check");
}

// Sends the packet with current figures. Changed cache attributes are added only on request; a
// plain ping leaves their changed flags set for a later one.
void send_qrm_ping(int withAttributes) {
  if (!activated) return;
  unsigned char* b = ping + ping_hsize;
  PutU16(b + 4, static_cast<uint16_t>(QRM_fh_index));
  PutU16(b + 10, static_cast<uint16_t>(subsc_recs));
  PutU16(b + 12, static_cast<uint16_t>(subsc_pages));
  PutU16(b + 14, static_cast<uint16_t>(load_factor));
  bool changed = false;
  for (int i = 0; i < num_cache_attrs; ++i)
    changed = changed || cache_capacity[i].changed || cache_quality[i].changed;
  if (!withAttributes || !changed) {
    Publish(ping, ping_pkt_orig_size, "send_qrm_ping(): publish call failed\n");
    return;
  }
  int off = (ping_pkt_orig_size + 3) & ~3;
  std::memset(ping + ping_pkt_orig_size, 0, static_cast<size_t>(off - ping_pkt_orig_size));
  // Written over the space where the announcement's attributes were. That does no harm to later
  // announcements from heart_beat or Reannounce, which rebuild them with create_new_fh_pkt.
  AppendTable(&off, 7, cache_capacity, true);
  AppendTable(&off, 8, cache_quality, true);
  PutU16(ping + off, 0);
  Publish(ping, off + 2, "send_qrm_ping(): publish call failed\n");
  for (int i = 0; i < QRM_MAX_CACHE_ATTRS; ++i)
    cache_capacity[i].changed = cache_quality[i].changed = 0;
}

// Tells one Qrm, named by incarnation and address, to be quiet. The message is built in a buffer
// of its own, so the shared packet keeps its type and index.
void send_shut_up(int incarnation, uint32_t address) {
  unsigned char msg[512] = {};
  int h = 0;
  if (init_tkr_admin_header(msg, sizeof msg, FH_QRM_subj, 2, MoxOutput.err, 1, "notif_qrm", &h) !=
      0)
    return;
  unsigned char* b = msg + h;
  b[0] = 2;
  b[2] = 7;
  PutU16(b + 4, 4);
  PutU16(b + 6, 4);
  PutU32(b + 8, static_cast<uint32_t>(incarnation));
  PutU16(b + 12, 5);
  PutU16(b + 14, 4);
  PutU32(b + 16, address);
  PutU16(b + 20, 0);
  // The body is 22 bytes: 4 of fixed fields, two records of 8 and the closing u16.
  if (publishProc(qrm_cv, msg, static_cast<unsigned>(h + 22)) != 0)
    MoxOutput.Err("ERROR: publish call failed for FH_QRM_SHUTUP message\n");
}

namespace {

unsigned char cacheBuf[QRM_CACHE_BUF];
// cacheEntries marks where the entries begin. The count and the more flag lie before it, at
// positions kept so that they can be filled in when a packet is sent.
int cacheCursor = 0, cacheCountPos = 0, cacheMorePos = 0, cacheEntries = 0, cacheSubjects = 0;
bool syncStarted = false;

// Fills in the count and the more flag, ends the packet and publishes it.
int SendCache(int more) {
  PutU32(cacheBuf + cacheCountPos, static_cast<uint32_t>(cacheSubjects));
  PutU32(cacheBuf + cacheMorePos, static_cast<uint32_t>(more));
  PutU16(cacheBuf + cacheCursor, 0);
  return publishProc(qrm_cv, cacheBuf, static_cast<unsigned>(cacheCursor + 2));
}

// Makes sure an entry and its margin still fit. If not, it sends the packet marked as having a
// successor and rewinds to the first entry, keeping the front part. On a failed send it returns 3
// with the gathered entries still in place.
int MakeRoom(int entry, int margin) {
  if (cacheCursor + entry + margin <= QRM_CACHE_PKT_MAX) return 0;
  if (SendCache(1) != 0) {
    MoxOutput.Err("ERROR: notif_qrm - send_part_cache_buf() qrm comm publish call failed\n");
    return 3;
  }
  cacheCursor = cacheEntries;
  cacheSubjects = 0;
  return 0;
}

// Opens a synchronisation, which must be ended by EndCacheSync before another can begin; 14 means
// the link is down or one is already open.
int BeginCacheSync() {
  if (!activated || syncStarted) return 14;
  // Works on a copy of the link packet, so the type set to 5 here does not disturb the heartbeats
  // and pings sent meanwhile.
  std::memcpy(cacheBuf, ping, static_cast<size_t>(ping_pkt_orig_size));
  cacheBuf[ping_hsize + 2] = 5;
  int off = (ping_pkt_orig_size + 3) & ~3;
  std::memset(cacheBuf + ping_pkt_orig_size, 0, static_cast<size_t>(off - ping_pkt_orig_size));
  // Two records lead the entries: type 1 for the number of subjects in this packet and type 3 for
  // whether more packets follow.
  PutU16(cacheBuf + off, 1);
  PutU16(cacheBuf + off + 2, 4);
  cacheCountPos = off + 4;
  PutU16(cacheBuf + off + 8, 3);
  PutU16(cacheBuf + off + 10, 4);
  cacheMorePos = off + 12;
  cacheEntries = cacheCursor = off + 16;
  cacheSubjects = 0;
  syncStarted = true;
  return 0;
}

int EndCacheSync() {
  if (!activated || !syncStarted) return 14;
  // Closed before the last packet is sent, so even after a failed send a new synchronisation can
  // begin.
  syncStarted = false;
  if (SendCache(0) != 0) {
    MoxOutput.Err("ERROR: notif_qrm - end_qrm_cache_sync() qrm comm publish call failed\n");
    return 14;
  }
  MoxOutput.Err("Cache sync complete!\n");
  return 0;
}

// Property 52 or 53: {int n, n ints}.
int SetTable(QrmCacheAttr* table, bool* set, const int* list) {
  if (!list) return 23;
  // Capacities and qualities share one attribute count, so the second table must have as many
  // entries as the first. The list {2, 100, 50} sets two entries; with a count of 3 already in
  // force it returns 23.
  const int n = list[0];
  if (n < 1 || n > QRM_MAX_CACHE_ATTRS || (num_cache_attrs != 0 && n != num_cache_attrs)) return 23;
  if (!*set) {
    std::memset(table, 0, sizeof(QrmCacheAttr) * QRM_MAX_CACHE_ATTRS);
    *set = true;
  }
  num_cache_attrs = n;
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    // An entry set for the first time counts as changed even if its value is 0.
    if (!table[i].used || table[i].value != list[1 + i]) {
      table[i].changed = 1;
      changed = true;
    }
    table[i].value = list[1 + i];
    table[i].used = 1;
  }
  // Does nothing while the link is down. The values then travel with the announcement that
  // qrm_comm_init sends.
  if (changed) send_qrm_ping(1);
  return 0;
}

}  // namespace

int qrm_cache_sync_subj(const char* subject) {
  if (!activated) return 1;
  if (!syncStarted) return 2;
  // A null subject is given a length just over the limit, so it is refused by the same test as one
  // that is too long.
  const size_t n = subject ? std::strlen(subject) : 64;
  if (n > 63) return 4;
  // A 4-byte record header, then the text with its terminator padded to 4: 10 characters need 11
  // bytes, padded to 12, so the entry takes 16.
  const int entry = 4 + ((static_cast<int>(n) + 1 + 3) & ~3);
  if (const int r = MakeRoom(entry, 32)) return r;
  PutU16(cacheBuf + cacheCursor, 2);
  PutU16(cacheBuf + cacheCursor + 2, static_cast<unsigned>(n + 1));
  // Supplies both the terminator and the padding, as only the characters themselves are copied.
  std::memset(cacheBuf + cacheCursor + 4, 0, static_cast<size_t>(entry - 4));
  std::memcpy(cacheBuf + cacheCursor + 4, subject, n);
  cacheCursor += entry;
  ++cacheSubjects;
  return 0;
}

int qrm_cache_sync_attr(const unsigned char* attribute) {
  if (!activated) return 1;
  if (!syncStarted) return 2;
  // The first byte gives the number of bytes after it, 1 to 8, and is sent along with them: a
  // value of 5 makes a record of 6 bytes in an entry of 12. Attributes do not count as subjects.
  if (!attribute || attribute[0] < 1 || attribute[0] > 8) return 4;
  const int len = attribute[0] + 1;
  const int entry = 4 + ((len + 3) & ~3);
  if (const int r = MakeRoom(entry, 12)) return r;
  PutU16(cacheBuf + cacheCursor, 10);
  PutU16(cacheBuf + cacheCursor + 2, static_cast<unsigned>(len));
  std::memset(cacheBuf + cacheCursor + 4, 0, static_cast<size_t>(entry - 4));
  std::memcpy(cacheBuf + cacheCursor + 4, attribute, static_cast<size_t>(len));
  cacheCursor += entry;
  return 0;
}

int quor_setprop(Notify_node* request, int property, intptr_t value) {
  // A request of -1 stands for no request in particular. The properties are global either way, so
  // the request is only checked and not changed.
  if (request != reinterpret_cast<Notify_node*>(-1) && !quor_notify_valid(request)) return 4;
  // The figures are 16 bits wide on the wire, and anything larger is cut to its low 16 bits.
  const int16_t v = static_cast<int16_t>(value);
  switch (property) {
    // The first two figures are written into the packet only by qrm_comm_init, so they must be set
    // before it. The next two go out with the next ping.
    case 12:
      max_recs = v;
      return 0;
    case 13:
      max_pages = v;
      return 0;
    case 14:
      subsc_recs = v;
      return 0;
    case 15:
      subsc_pages = v;
      return 0;
    case 16:
      load_factor = v;
      // A new load factor is reported at once, together with any cache attributes that have
      // changed.
      send_qrm_ping(1);
      return 0;
    case 33:
      return BeginCacheSync();
    case 34:
      // The different reasons for a refusal, 1 to 4, all become 14 for the caller.
      return qrm_cache_sync_subj(reinterpret_cast<const char*>(value)) ? 14 : 0;
    case 51:
      return qrm_cache_sync_attr(reinterpret_cast<const unsigned char*>(value)) ? 14 : 0;
    case 35:
      return EndCacheSync();
    case 52:
      return SetTable(cache_capacity, &capacitiesSet, reinterpret_cast<const int*>(value));
    case 53:
      return SetTable(cache_quality, &qualitiesSet, reinterpret_cast<const int*>(value));
    case 54:
      // Only the first setting counts; later ones return 0 without changing anything.
      if (!confirmUsed) {
        confirmUsed = 1;
        subsc_confirm_flag = static_cast<int>(value);
      }
      return 0;
    default:
      return 9;
  }
}

int quor_getprop(Notify_node* request, int property, intptr_t* out) {
  if (!request || !quor_notify_valid(request)) return 4;
  if (!out) return 9;
  switch (property) {
    case 10:
      *out = request->qrmMode;
      return 0;
    case 12:
      *out = max_recs;
      return 0;
    case 13:
      *out = max_pages;
      return 0;
    case 14:
      *out = subsc_recs;
      return 0;
    case 15:
      *out = subsc_pages;
      return 0;
    case 16:
      *out = load_factor;
      return 0;
    // Hands out the address of the live table rather than a copy, so later changes show through
    // it.
    case 52:
      *out = reinterpret_cast<intptr_t>(cache_capacity);
      return 0;
    case 53:
      *out = reinterpret_cast<intptr_t>(cache_quality);
      return 0;
    case 54:
      *out = subsc_confirm_flag;
      return 0;
    default:
      return 9;
  }
}

// To be called while the given channels are being deleted: handles made on them are freed without
// an unsubscribe call, and the default publish fails from then on instead of using a dangling
// pointer.
void qrm_ChannelsGone(MoxChannels* gone) {
  if (!gone) return;
  for (Subscription* sub : {&ptpSub, &fhSub})
    if (sub->handle && sub->on == gone) Drop(*sub, true);
  if (channels == gone) channels = nullptr;
}

void qrm_ResetForTest(void) {
  RemoveTimers();
  Fh_state.active = 0;
  num_cache_attrs = 0;
  std::memset(cache_capacity, 0, sizeof cache_capacity);
  std::memset(cache_quality, 0, sizeof cache_quality);
  capacitiesSet = qualitiesSet = false;
  subsc_confirm_flag = 0;
  confirmUsed = 0;
  syncStarted = false;
  activated = 0;
  QRM_fh_index = -1;
  QRM_present = 0;
  FH_up_new = 0;
  QRM_incar_num = -1;
  QRM_host_addr = 0;
  prev_QRM_incar_num = 12345;
  prev_QRM_host_addr = 12345;
  FH_Ping_Interval = 15000;
  FH_Ping_Threshold = 5;
  QRM_Ping_Interval = 3000;
  QRM_Ping_Threshold = 5;
  QRM_pings_left = 5;
  sent_existing_fh_ping = 0;
  max_recs = max_pages = subsc_recs = subsc_pages = load_factor = -1;
  // Cancels through the channels the subscription was made on, so those must still exist at this
  // point. Any replaced publish or subscribe procedure stays in force.
  Drop(ptpSub, false);
  Drop(fhSub, false);
  heartbeat_running = 0;
  notifyCb = nullptr;
  statusCb = nullptr;
}
