/*
 * Runs a group database against a live daemon and builds the records it is fed. Record lays out
 * the bytes, RecordMessage wraps them in a bus message, and Publish sends that from a second
 * session. The database's own session moves only while RunUntil cycles its loop, so a test
 * publishes first and then runs the loop until RecordCall has noted the expected call. Settle
 * closes the gap between asking for a listen and the daemon having it.
 */
#include "group_fixture.h"

#include <chrono>
#include <cstdarg>

#include "mox/transport/MoxRyxEvm.h"
#include "msg/MoxMsg.h"

namespace grouptest {

namespace {

// Writes v with its high byte first, over four bytes that must already exist: 0x1CC1C11C becomes
// 1C C1 C1 1C.
void Put32(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = char(v >> 24);
  (*s)[at + 1] = char(v >> 16);
  (*s)[at + 2] = char(v >> 8);
  (*s)[at + 3] = char(v);
}

}  // namespace

// Lays out an 80-byte header, 12 bytes for each descriptor, then the names. For the single
// terminal "a" the names start at 80 + 12 = 92, take 2 bytes with the closing zero, and the record
// is 94 bytes long. A name that does not fit adds a test failure and returns an empty string,
// which callers can check for.
std::string Record(const std::vector<Desc>& items, const Header& h) {
  std::string names;
  std::string r(80 + 12 * items.size(), '\0');
  Put32(&r, 4, h.sequence);
  // host, user, pid and identity are what the database compares with its own to recognise its own
  // update; the default header leaves them 0.
  Put32(&r, 8, h.host);
  Put32(&r, 12, h.user);
  Put32(&r, 16, h.pid);
  Put32(&r, 20, h.identity);
  Put32(&r, 64, uint32_t(items.size()));
  Put32(&r, 68, uint32_t(r.size()));
  // Counted from the start of the name area, not of the record: after "a" the next name has offset
  // 2.
  size_t offset = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t d = 80 + 12 * i;
    const size_t len = items[i].name.size() + 1;
    // A descriptor holds the name's length and offset in 16 bits each: a
    // record past them is one no reader takes.
    if (len > 0xFFFF || offset > 0xFFFF) {
      ADD_FAILURE() << "group record: name " << i << " starts past 65,535 bytes of names";
      return std::string();
    }
    r[d] = char(len >> 8);
    r[d + 1] = char(len);
    r[d + 2] = char(offset >> 8);
    r[d + 3] = char(offset);
    r[d + 4] = char(items[i].status);
    r[d + 5] = char(items[i].type);
    names += items[i].name;
    names += '\0';
    offset += len;
  }
  // The size of the name area is known only after the loop, so this header field is filled in
  // last.
  Put32(&r, 72, uint32_t(names.size()));
  Put32(&r, 76, 0x1CC1C11Cu);
  return r + names;
}

Desc T(const std::string& name, int status) { return {name, status, GROUP_ITEMTYPE_TERMINAL}; }
Desc S(const std::string& name, int status) { return {name, status, GROUP_ITEMTYPE_SUBGROUP}; }

std::string RecordMessage(const std::string& record, int msgType, int recStatus) {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(msgType));
  m.Append("REC_TYPE", static_cast<int32_t>(0));
  m.Append("REC_STATUS", static_cast<int32_t>(recStatus));
  m.Append("SEQNO", static_cast<int32_t>(1));
  m.Append("GROUP_DATA", MOXMSG_OPAQUE, uint32_t(record.size()), record.data());
  const char* p = m.Packed();
  return std::string(p, m.PackSize());
}

std::string DropMessage(int recStatus) {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(4));
  m.Append("REC_STATUS", static_cast<int32_t>(recStatus));
  const char* p = m.Packed();
  return std::string(p, m.PackSize());
}

std::string NotFoundMessage() {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(1));
  m.Append("REC_STATUS", static_cast<int32_t>(17));
  const char* p = m.Packed();
  return std::string(p, m.PackSize());
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string RecordFieldsWords(const std::string& record, int seq) {
  return "MSG_TYPE:int=1 REC_TYPE:int=0 REC_STATUS:int=0 SEQNO:int=" + std::to_string(seq) +
         " GROUP_DATA:opaque=" + Hex(record);
}

// Notes one call in the Recorder passed as closure, which must therefore outlive the monitor, its
// last call on cancel included. The arguments after msg are pairs of an int key and an intptr_t
// value, ended by GROUP_PROP_EOP.
Group_Err_enum RecordCall(_Group_MonitorHandle_struct* m, void* closure,
                          _Group_MsgHandle_struct* msg, ...) {
  Recorder* r = static_cast<Recorder*>(closure);
  Call c;
  c.message = msg != nullptr;
  va_list ap;
  va_start(ap, msg);
  for (;;) {
    const int key = va_arg(ap, int);
    if (key == GROUP_PROP_EOP) break;
    // The value is read for every key, also those not recorded; skipping one would make the next
    // key come from the wrong argument.
    const intptr_t v = va_arg(ap, intptr_t);
    if (key == GROUP_PROP_ASYNC_ERROR) c.error = int(v);
    if (key == GROUP_PROP_SYNC_CALLBACK) c.sync = int(v);
    if (key == GROUP_PROP_MY_UPDATE) c.mine = int(v);
  }
  va_end(ap);
  // Stored before the hook runs, so the hook finds its own call at the back of calls. The hook may
  // cancel m, which is not used after it.
  r->calls.push_back(c);
  if (r->during) r->during(m);
  return r->answer;
}

// The timer globals are set for each test because SetTimeout changes them for the whole process.
// The daemon has to be up before either session connects to it.
void GroupBus::SetUp() {
  _Group_default_timer = 30;
  _Group_timer_unit_ms = 1000;
  _Group_current_timer_adjustment = 0;
  _Group_max_timer_adjustment = 120;
  ASSERT_TRUE(daemon_.Start());
  pub_.reset(new quor3d_test::Client(daemon_.text()));
  ASSERT_TRUE(pub_->ok());
  ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", daemon_.text().c_str()), 0);
  // A timer event every 5 ms keeps the loop turning, so RunUntil gets to look at its condition and
  // deadline even when no message arrives.
  session_.AddTimer(&tick_, 5, Tick, this);
  ASSERT_EQ(Group_Initialize(&inst_, _GROUP_PROP_USE_RYX, bus_, GROUP_PROP_EOP), GROUP_OK);
}

// The instance goes first, while the bus session it listens on and the recorders its monitors call
// still exist. It may already be null, since some tests shut it down themselves.
void GroupBus::TearDown() {
  if (inst_ != nullptr) EXPECT_EQ(_Group_Shutdown(&inst_, GROUP_PROP_EOP), GROUP_OK);
  useQuor3 = 0;
  // The tables are set by tests to objects on their own stack, so the globals must not keep
  // pointing at them.
  asyncSvcTable = syncSvcTable = nullptr;
  gGroups = 0;
  if (bus_ != nullptr) ryx_Term(bus_);
  session_.RemoveTimer(tick_);
  pub_.reset();
}

void GroupBus::Tick(void* self, _MoxEventId*) {
  GroupBus* t = static_cast<GroupBus*>(self);
  // The timer is armed again on each firing, and tick_ is renewed so that TearDown removes the
  // current one.
  t->session_.AddTimer(&t->tick_, 5, Tick, t);
}

bool GroupBus::RunUntil(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with ms
  // at 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    session_.MainLoopCycle();
  }
  return true;
}

namespace {
void OnSettle(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
              void* closure) {
  ++*static_cast<int*>(closure);
}
}  // namespace

// Sends a message to the session's own inbox and waits for its return. It follows the listens made
// earlier on the same session, so once it is back the daemon has taken those too. The inbox is
// opened once and reused by later calls.
bool GroupBus::Settle() {
  if (inbox_.empty()) {
    char buffer[100] = {0};
    ryx_ListenId id = nullptr;
    if (ryx_ListenInbox(bus_, &id, buffer, sizeof buffer, OnSettle, &settles_) != 0) return false;
    inbox_ = buffer;
  }
  const int want = settles_ + 1;
  ryx_Send(bus_, inbox_.c_str(), RYXMSG_TYPE_STRING, 0, "settle");
  return RunUntil([&] { return settles_ >= want; });
}

void GroupBus::Pump(int ms) {
  // The condition never holds, so the loop runs for the full time; tests use this to show that no
  // further call comes.
  RunUntil([] { return false; }, ms);
}

void GroupBus::Publish(const std::string& subject, const std::string& bytes) {
  ASSERT_EQ(ryx_Send(pub_->session(), subject.c_str(), RYXMSG_TYPE_OPAQUE, uint32_t(bytes.size()),
                     bytes.data()),
            0);
  // Covers the publisher's session only. The database has not read the message until its own loop
  // runs, so a test still needs RunUntil after this.
  ASSERT_TRUE(pub_->Settle());
}

// A negative create leaves GROUP_PROP_CREATE out of the list, which is not the same as passing 0.
// The casts to intptr_t matter because variadic arguments are not converted to the width the
// callee reads.
_Group_MonitorHandle_struct* GroupBus::Monitor(const std::string& name, Recorder* r, int resolution,
                                               int create) {
  _Group_MonitorHandle_struct* m = nullptr;
  Group_Err_enum rc =
      create < 0 ? Group_Monitor(inst_, &m, RecordCall, r, name.c_str(), GROUP_PROP_RESOLUTION,
                                 intptr_t(resolution), GROUP_PROP_EOP)
                 : Group_Monitor(inst_, &m, RecordCall, r, name.c_str(), GROUP_PROP_RESOLUTION,
                                 intptr_t(resolution), GROUP_PROP_CREATE, intptr_t(create),
                                 GROUP_PROP_EOP);
  EXPECT_EQ(rc, GROUP_OK);
  // Without this a Publish right after could reach the daemon before the group's listen and be
  // missed.
  Settle();
  return m;
}

_Group_Entry_struct* GroupBus::Entry(const std::string& name) {
  _Group_Entry_struct* e = nullptr;
  inst_->groups->Lookup(inst_->groups, name.c_str(), &e, nullptr);
  return e;
}

std::string GroupBus::Render(_Group_MonitorHandle_struct* m, int resolution) {
  char* text = nullptr;
  int32_t size = 0;
  Group_Err_enum rc =
      Group_String(m, &text, &size, GROUP_PROP_RESOLUTION, intptr_t(resolution), GROUP_PROP_EOP);
  if (rc != GROUP_OK) return "error " + std::to_string(rc);
  // Copied before the buffer is freed; the null pointer and zero size above ask Group_String to
  // allocate one.
  std::string out = text;
  Group_Free(reinterpret_cast<void**>(&text), __FILE__, __LINE__, GROUP_PROP_MEMORY_USER,
             intptr_t(1), GROUP_PROP_EOP);
  return out;
}

// One unit of ms milliseconds with no adjustment on top, so 100 gives 100 ms in place of the 30
// units of 1,000 ms from SetUp.
void GroupBus::SetTimeout(int ms) {
  _Group_default_timer = 1;
  _Group_timer_unit_ms = ms;
  _Group_current_timer_adjustment = 0;
  _Group_max_timer_adjustment = 0;
}

}  // namespace grouptest
