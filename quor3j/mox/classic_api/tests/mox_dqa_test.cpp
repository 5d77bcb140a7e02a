// Data-quality heartbeats and alerts in a process of their own: the start-up
// of the classic interface subscribes to alerts and to the monitor, and a
// loopback bus (publish straight to the matching subscriptions) with test
// timers stands in for the channel layer and the event manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/MoxSystem.h"
#include "mox/direct/MoxChannels.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/classic_api/mox_dqa_int.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

typedef std::vector<unsigned char> Bytes;

// One subscription made through FakeSubscribe. Entries stay in bus.subs for the life of the
// process and only lose their live flag, so an index taken before a subscribe still names the same
// subscription afterwards.
struct Sub {
  std::string subject;
  Mox_DataCallback callback;
  void* closure;
  Sub_mox_node* node;
  bool live;
  MoxChannels* channels;  // current at subscribe, then at unsubscribe
};
// One accepted publish. A publish refused through publishResult leaves no entry, so the size of
// bus.pubs counts successes only.
struct Pub {
  std::string subject;
  Bytes bytes;
  MoxChannels* channels;  // the current set at the publish
};
// The current channel set, read without making one.
MoxChannels* CurrentChannels() {
  // chan_ToggleMoxChannels installs its argument and hands back the set it replaced, so reading
  // takes two calls: the first leaves null installed for a moment, the second puts the old set
  // back. Dropping the second call would leave the process without its current set.
  MoxChannels* c = chan_ToggleMoxChannels(nullptr);
  chan_ToggleMoxChannels(c);
  return c;
}
// An armed timer of the fake event manager. It runs only when a test calls Fire; a fired or
// removed timer stays in the list with live false, so the ids of later timers do not shift.
struct Timer {
  int ms;
  MoxTimerCallback callback;
  void* closure;
  bool live;
};
// Everything the fake operations share with the tests. The operations are plain functions without
// a state argument, so they all work on the one global instance; the fixture clears most of it
// before each test.
struct Bus {
  std::vector<Sub> subs;
  std::vector<Pub> pubs;
  std::vector<Timer> timers;
  std::vector<std::pair<std::string, int>> transients;
  // FakeDestroy counts a call even when it reports failure, so equal counts mean that every
  // publication made was also given to destroy.
  int creates = 0, destroys = 0;
  // Zero is success. Any other value is returned by every matching call until a test or the
  // fixture's SetUp puts it back to 0.
  int publishResult = 0, destroyResult = 0, subscribeResult = 0;
};
Bus bus;
// Timer ids are 1-based indexes into bus.timers.
void* TimerId(size_t i) { return reinterpret_cast<void*>(i + 1); }

// Subjects match part by part; an empty part of a subscription (also one
// left off at its end) takes any part.
std::vector<std::string> Parts(const std::string& s) {
  // Starting with one empty part makes a trailing dot count: "DQA.ALERT." gives "DQA", "ALERT" and
  // "", and the empty string gives a single empty part.
  std::vector<std::string> parts(1);
  for (char c : s) c == '.' ? parts.push_back("") : parts.back().push_back(c);
  return parts;
}
// Only the subscription's parts are checked, so further parts of the subject are ignored:
// "DQA.ALERT." takes "DQA.ALERT.UNKNOWN.HOST", since its third part is empty and it has no fourth.
// "DQA.HB.FEED.ABC" refuses "DQA.HB.FEED.XYZ" at the last part.
bool Matches(const std::string& sub, const std::string& subject) {
  const std::vector<std::string> a = Parts(sub), b = Parts(subject);
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].empty() && (i >= b.size() || a[i] != b[i])) return false;
  return true;
}

// Hands bytes to every live subscription matching subject.
void Deliver(const std::string& subject, const Bytes& bytes) {
  // Goes by index and copies each entry because a callback may subscribe and make bus.subs
  // reallocate, which would break an iterator or a reference. The live flag is read when the
  // entry's turn comes, so a callback can also end a later subscription in time.
  for (size_t i = 0; i < bus.subs.size(); ++i) {
    Sub s = bus.subs[i];
    if (!s.live || !Matches(s.subject, subject)) continue;
    Mox_msg m{};
    m.subject = subject.c_str();
    m.dataFormat = MOX_DATA_FORMAT_BUFFER;
    Bytes copy = bytes;  // the receiver must keep to the length
    // An empty payload arrives as a null pointer with length 0, which the handlers have to accept;
    // ReceivedPayloadsAreBoundedAndTerminated sends one.
    m.data = copy.empty() ? nullptr : copy.data();
    // With the buffer format this field carries the byte length, not a pointer to a class name.
    m.classNameOrLength = static_cast<intptr_t>(copy.size());
    m.closure = s.closure;
    s.callback(s.node, &m);
  }
}

int FakeCreate(void** out, const char*) {
  // The handle given out is just a non-null address; FakePublish and FakeDestroy ignore it.
  ++bus.creates;
  *out = &bus;
  return 0;
}
int FakePublish(void*, const char* subject, const void* data, int length) {
  // A refused publish returns before anything is recorded or delivered, so no watcher sees it.
  if (bus.publishResult != 0) return bus.publishResult;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  bus.pubs.push_back({subject, Bytes(p, p + length), CurrentChannels()});
  // Delivery happens inside the publish call, so watchers have already run when the library's send
  // function returns and tests can look at seen straight away.
  Deliver(subject, bus.pubs.back().bytes);
  return 0;
}
int FakeDestroy(void*) {
  // Counted before the result is returned, so a destroy that fails on purpose still shows as
  // attempted.
  ++bus.destroys;
  return bus.destroyResult;
}
int FakeSubscribe(Sub_mox_node** out, const char* subject, Mox_DataCallback cb, void* closure) {
  // Owns the nodes until the process ends. Each subscription thus has an address of its own that
  // is not reused, which lets FakeUnsubscribe find it by pointer; growth of the vector moves the
  // owning pointers, not the nodes.
  static std::vector<std::unique_ptr<Sub_mox_node>> nodes;
  nodes.emplace_back(new Sub_mox_node());
  Sub_mox_node* node = nodes.back().get();
  *out = node;  // left behind on a refusal too, like Mox_Subscribe
  // Entered as live even when subscribeResult refuses the call. The entry goes dead only if the
  // library unsubscribes the node left behind, which is what RefusedSubscribeLeavesNothingLive
  // checks.
  bus.subs.push_back({subject, cb, closure, node, true, CurrentChannels()});
  return bus.subscribeResult;
}
int FakeUnsubscribe(Sub_mox_node* node) {
  // Only a live entry matches, so unsubscribing the same node twice gives MOX_ERR_BAD_HANDLE the
  // second time.
  for (Sub& s : bus.subs)
    if (s.node == node && s.live) {
      s.live = false;
      // Overwrites the set noted at subscribe, so that SecondChannelSetGetsEveryHeartbeatToo can
      // tell which set was current when the subscription ended.
      s.channels = CurrentChannels();
      return 0;
    }
  return MOX_ERR_BAD_HANDLE;
}
int FakeAddTimer(void** id, int ms, MoxTimerCallback cb, void* closure) {
  // Nothing is scheduled: the period is only recorded for the tests to compare. The id stored
  // below is the index plus one, so the first timer does not get a null id, which a session uses
  // to mean that it is stopped.
  bus.timers.push_back({ms, cb, closure, true});
  *id = TimerId(bus.timers.size() - 1);
  return 0;
}
int FakeRemoveTimer(void* id) {
  // A null id wraps round to the largest size_t here and fails the range check below. Timers that
  // have fired or were already removed are refused with the same -256.
  const size_t i = reinterpret_cast<size_t>(id) - 1;
  if (i >= bus.timers.size() || !bus.timers[i].live) return -256;
  bus.timers[i].live = false;
  return 0;
}
void FakeTransients(const char* pattern, int status) {
  // Building a std::string from a null pointer is undefined, so a null pattern is recorded as a
  // visible marker.
  bus.transients.push_back({pattern ? pattern : "(null)", status});
}
// The initialisers go by position and must keep the field order of DqaOps. DqaEvm copies this
// table and replaces the two timer entries.
const DqaOps kFake = {FakeCreate,      FakePublish,  FakeDestroy,     FakeSubscribe,
                      FakeUnsubscribe, FakeAddTimer, FakeRemoveTimer, FakeTransients};

// Indexes into bus.timers, oldest first. Tests use the size to show that re-arming never leaves
// two timers running.
std::vector<size_t> LiveTimers() {
  std::vector<size_t> live;
  for (size_t i = 0; i < bus.timers.size(); ++i)
    if (bus.timers[i].live) live.push_back(i);
  return live;
}
// Fires the one live timer (spent as it fires).
void Fire(size_t i) {
  // A copy, because the callback usually re-arms and the push into bus.timers may move the
  // entries.
  Timer t = bus.timers[i];
  ASSERT_TRUE(t.live);
  // Cleared before the callback runs, as for a one-shot timer: whatever is live afterwards was
  // armed by the callback itself.
  bus.timers[i].live = false;
  t.callback(t.closure, nullptr);
}

// The host name as the library is expected to put it in a payload: upper case and at most 39
// characters, which leaves a terminator in the 40-byte field. Subjects carry only its first 7
// characters.
std::string Host() {
  char name[256] = {0};
  mox_subject_gethostname(name, 255);
  std::string h(name);
  if (h.size() > 39) h.resize(39);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : h) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return h;
}

// High byte first: 993 is 0x03E1 and goes out as 03 E1.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// Pads with zeros up to size: "ABC" in 40 bytes is 3 letters and 37 zeros. A text of size
// characters or more fills the field and leaves no terminator.
void PutField(Bytes& b, const std::string& text, size_t size) {
  Bytes f(size, 0);
  std::copy(text.begin(), text.begin() + static_cast<long>(std::min(size, text.size())), f.begin());
  b.insert(b.end(), f.begin(), f.end());
}
// Builds the expected heartbeat independently of the library: magic at 0, version at 2, interval
// at 4, application at 6, host at 46, text from 86 and its terminator. An empty text therefore
// makes 87 bytes and "all well" makes 95. Other values for magic and version give the packets a
// receiver must drop.
Bytes Heartbeat(const std::string& app, const std::string& host, const std::string& text,
                unsigned interval, unsigned magic = 993, unsigned version = 2) {
  Bytes b;
  Put16(b, magic);
  Put16(b, version);
  Put16(b, interval);
  PutField(b, app, 40);
  PutField(b, host, 40);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}
// Three 16-bit fields, then the subject and its terminator: "EQ.IBM" takes 6 + 6 + 1 = 13 bytes
// and an empty subject takes 7.
Bytes Alert(const std::string& subject, unsigned status) {
  Bytes b;
  Put16(b, 993);
  Put16(b, 2);
  Put16(b, status);
  b.insert(b.end(), subject.begin(), subject.end());
  b.push_back(0);
  return b;
}

// What Watch read from one message. The texts are copied because Deliver's buffer lives only as
// long as the callback.
struct Seen {
  int kind;
  void* closure;
  std::string service, host, text, alertSubject;
  int interval, status;
};
std::vector<Seen> seen;
void Watch(DQAMsg* m) {
  // Which accessors return null depends on the kind of message: an alert has no service, a
  // heartbeat no alert subject. Null is stored as an empty string, and a number that does not
  // apply comes back as -1.
  seen.push_back({m->kind, DQAMsg_GetClosure(m), DQAMsg_GetService(m) ? DQAMsg_GetService(m) : "",
                  DQAMsg_GetHost(m) ? DQAMsg_GetHost(m) : "",
                  DQAMsg_GetHeartbeatMessage(m) ? DQAMsg_GetHeartbeatMessage(m) : "",
                  DQAMsg_GetAlertSubject(m) ? DQAMsg_GetAlertSubject(m) : "",
                  DQAMsg_GetHeartbeatInterval(m), DQAMsg_GetAlertStatus(m)});
}
std::vector<int> statuses;
void StatusCb(int s) { statuses.push_back(s); }

TempPath* g_tmp = nullptr;
std::string g_startup;

// Runs once, before the first test, so the subscriptions made by Mox_Initialize are shared by all
// the tests here. Its printed text is kept in g_startup for the test that checks it.
class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    g_tmp = new TempPath();
    g_tmp->Write("mox_api.cf", "ENTITLEMENTS_VERSION 3;\n");  // no entitlement set-up
    // Must come before Mox_Initialize, which subscribes through these operations; otherwise the
    // start-up would go to the real channel layer and bus.subs would stay empty.
    dqa_SetOps(&kFake);
    Capture out;
    ASSERT_EQ(MOX_OK, Mox_Initialize(0));
    g_startup = out.Text();
  }
  void TearDown() override {
    dqa_SetOps(nullptr);
    delete g_tmp;
    g_tmp = nullptr;
  }
};
// Registered during static initialisation, before the tests are run. GoogleTest owns the
// environment and deletes it, so nothing here frees it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

// Gives each test an empty record of publishes, timers and marks. bus.subs is deliberately left
// alone: its first two entries are the start-up subscriptions, which are made only once and which
// the alert and monitor tests depend on.
class Dqa : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.pubs.clear();
    bus.timers.clear();
    bus.transients.clear();
    // A failure forced by an earlier test must not carry over into this one.
    bus.publishResult = bus.destroyResult = bus.subscribeResult = 0;
    bus.creates = bus.destroys = 0;
    seen.clear();
    statuses.clear();
  }
  // The monitor's state is global in the library and would otherwise reach the next test, for
  // example as a monitor that is already alive.
  void TearDown() override { dqa_ResetForTest(); }
};

TEST_F(Dqa, StartUpSubscribesToAlertsAndTheMonitor) {
  EXPECT_EQ("Mox_Initialize: >>> ENTITLEMENTS VERSION 3 <<<\n", g_startup);
  // At least two, not exactly two: earlier tests add their own entries behind these when the order
  // is shuffled.
  ASSERT_GE(bus.subs.size(), 2u);
  EXPECT_EQ("DQA.ALERT.", bus.subs[0].subject);
  EXPECT_EQ("DQA.HB.TARN.", bus.subs[1].subject);
  EXPECT_TRUE(bus.subs[0].live && bus.subs[1].live);
  EXPECT_EQ(0, expect_tarn);  // no monitor timer before a first heartbeat
}

TEST_F(Dqa, SessionArgumentChecks) {
  // The longest name accepted and the shortest one refused: the payload field has 40 bytes and one
  // is kept for the terminator.
  const std::string name39(39, 'a'), name40(40, 'a');
  const struct {
    const char* app;
    const char* text;
    int interval;
    int result;
    const char* printed;
  } table[] = {
      {name39.c_str(), "m", 5, 0, ""},
      {name40.c_str(), "m", 5, -2, "Error, DQA application name is longer that max of: 39"},
      {nullptr, "m", 5, -2, "Error, application arg received is NULL.\n"},
      {"APP", "m", -1, -2, "Error, heartbeat interval arg is less than minimum: 0\n"},
      {"APP", nullptr, 0, 0, ""},
  };
  for (const auto& row : table) {
    // Starts as a non-null junk address, so the null check below proves that a refused create
    // clears the caller's handle.
    DQA_Session* s = reinterpret_cast<DQA_Session*>(&bus);
    Capture out;
    EXPECT_EQ(row.result, DQA_SessionCreate(&s, row.app, row.text, row.interval));
    EXPECT_EQ(row.printed, out.Text());
    if (row.result != 0) {
      EXPECT_EQ(nullptr, s);
      continue;
    }
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, DQA_SessionDestroy(&s));
    EXPECT_EQ(nullptr, s);
  }
  // The message: 255 characters accepted, 256 refused.
  DQA_Session* s = nullptr;
  Capture out;
  EXPECT_EQ(-2, DQA_SessionCreate(&s, "APP", std::string(256, 'x').c_str(), 5));
  EXPECT_EQ("Error, message arg received is greater than maximum: 255\n", out.Text());
  ASSERT_EQ(0, DQA_SessionCreate(&s, "APP", std::string(255, 'x').c_str(), 5));
  // The 87 bytes are the 86 of the fixed fields and the terminator, so the longest message gives a
  // payload of 342 bytes.
  EXPECT_EQ(255 + 87, s->length);
  DQA_SessionDestroy(&s);
  // Refused creates must not leave a publication behind either.
  EXPECT_EQ(bus.creates, bus.destroys);
}

TEST_F(Dqa, HeartbeatBytesReachAWatcher) {
  const std::string app = "APPLICATION_NUMBER_39_CHARACTERS_LONG_X";
  // Guards the literal above: the test is about a name that fills its field up to the terminator.
  ASSERT_EQ(39u, app.size());
  DQA_Subscription* w = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&w, app.c_str(), "", Watch, &bus));
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, app.c_str(), "all well", 10));
  // The subject carries shortened parts, 8 characters of the application and 7 of the host, while
  // the payload carries both in full. Different applications can therefore share a subject, and a
  // watcher has to compare the payload field.
  const std::string subject = "DQA.HB.APPLICAT." + Host().substr(0, 7);
  EXPECT_EQ(subject, s->subject);
  EXPECT_TRUE(LiveTimers().empty());
  // Starting publishes one heartbeat at once and then arms the timer; creating the session did
  // neither.
  ASSERT_EQ(0, DQA_StartHeartbeats(s));
  ASSERT_EQ(1u, bus.pubs.size());
  EXPECT_EQ(subject, bus.pubs[0].subject);
  EXPECT_EQ(Heartbeat(app, Host(), "all well", 10), bus.pubs[0].bytes);
  EXPECT_EQ(8u + 87u, bus.pubs[0].bytes.size());
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(1, seen[0].kind);
  EXPECT_EQ(&bus, seen[0].closure);
  EXPECT_EQ(app, seen[0].service);
  EXPECT_EQ(Host(), seen[0].host);
  EXPECT_EQ("all well", seen[0].text);
  EXPECT_EQ(10, seen[0].interval);
  EXPECT_EQ(-1, seen[0].status);
  EXPECT_EQ("", seen[0].alertSubject);
  // The timer runs at interval × 1000 ms and re-arms on each pass.
  ASSERT_EQ(1u, LiveTimers().size());
  EXPECT_EQ(10000, bus.timers[LiveTimers()[0]].ms);
  Fire(LiveTimers()[0]);
  EXPECT_EQ(2u, bus.pubs.size());
  ASSERT_EQ(1u, LiveTimers().size());
  EXPECT_EQ(10000, bus.timers[LiveTimers()[0]].ms);
  {
    Capture out;
    EXPECT_EQ(0, DQA_StartHeartbeats(s));
    EXPECT_EQ("Warning, trying to start dqa heartbeats when already active.\n", out.Text());
  }
  // A longer message: the next heartbeat carries all of it.
  const std::string longer(200, 'L');
  // The message grows from 8 to 200 characters, so the payload must grow from 95 to 287 bytes.
  // Comparing the whole packet shows that the header fields survive the change.
  ASSERT_EQ(0, DQA_SetHeartbeatMsg(s, longer.c_str()));
  ASSERT_EQ(0, DQA_SendHeartbeat(s));
  EXPECT_EQ(Heartbeat(app, Host(), longer, 10), bus.pubs.back().bytes);
  EXPECT_EQ(longer, seen.back().text);
  {
    Capture out;
    EXPECT_EQ(-2, DQA_SetHeartbeatMsg(s, std::string(256, 'x').c_str()));
    EXPECT_EQ("Error, message arg length is greater than maximum: 255\n", out.Text());
  }
  ASSERT_EQ(0, DQA_StopHeartbeats(s));
  EXPECT_TRUE(LiveTimers().empty());
  {
    Capture out;
    // Stopping a stopped session prints an error but still returns 0.
    EXPECT_EQ(0, DQA_StopHeartbeats(s));
    EXPECT_EQ("Error, trying to stop dqa heartbeats when not active.\n", out.Text());
  }
  EXPECT_EQ(0, DQA_SessionDestroy(&s));
  EXPECT_EQ(0, DQA_UnsubscribeToHeartbeats(&w));
  EXPECT_EQ(nullptr, w);
}

// Interval 0 is valid and means no heartbeats: the start succeeds with a notice, but neither
// publishes nor arms a timer.
TEST_F(Dqa, IntervalZeroPublishesNothing) {
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, "APP", "m", 0));
  Capture out;
  EXPECT_EQ(0, DQA_StartHeartbeats(s));
  EXPECT_EQ("DQA heartbeat interval set to 0, DQA heartbeats will not be published.\n", out.Text());
  EXPECT_TRUE(bus.pubs.empty());
  EXPECT_TRUE(bus.timers.empty());
  DQA_SessionDestroy(&s);
}

TEST_F(Dqa, IntervalChangePublishesOnceAndRearms) {
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, "APP", "m", 10));
  ASSERT_EQ(0, DQA_StartHeartbeats(s));
  ASSERT_EQ(1u, bus.pubs.size());
  const size_t first = LiveTimers().at(0);
  // On a running session the change removes the old timer, publishes straight away so that
  // watchers learn the new interval, and arms a timer with the new period.
  ASSERT_EQ(0, DQA_SetHeartbeatInterval(s, 5));
  EXPECT_FALSE(bus.timers[first].live);
  ASSERT_EQ(2u, bus.pubs.size());
  EXPECT_EQ(Heartbeat("APP", Host(), "m", 5), bus.pubs[1].bytes);
  ASSERT_EQ(1u, LiveTimers().size());
  EXPECT_EQ(5000, bus.timers[LiveTimers()[0]].ms);
  // Interval 0 stops the heartbeats without publishing.
  ASSERT_EQ(0, DQA_SetHeartbeatInterval(s, 0));
  EXPECT_EQ(2u, bus.pubs.size());
  EXPECT_TRUE(LiveTimers().empty());
  // A null timerId is how a session records that it is stopped.
  EXPECT_EQ(nullptr, s->timerId);
  {
    Capture out;
    EXPECT_EQ(-2, DQA_SetHeartbeatInterval(s, -1));
    EXPECT_EQ("Error, heartbeat interval arg is less than minimum: 0\n", out.Text());
  }
  // Shorter periods from tests.
  dqa_ms_per_second = 1;
  // Setting a non-zero interval on the stopped session starts it again. The period is interval ×
  // dqa_ms_per_second, here 7 × 1 ms.
  ASSERT_EQ(0, DQA_SetHeartbeatInterval(s, 7));
  EXPECT_EQ(7, bus.timers[LiveTimers().at(0)].ms);
  // A global of the library: the other tests expect periods of 1000 ms a second.
  dqa_ms_per_second = 1000;
  // Destroying a running session removes its timer.
  ASSERT_EQ(0, DQA_SessionDestroy(&s));
  EXPECT_TRUE(LiveTimers().empty());
}

TEST_F(Dqa, NullHandles) {
  // Static so that the lambda below can use it without a capture; a capturing lambda would not
  // convert to the plain function pointer in the table.
  static DQA_Session* none = nullptr;
  const struct {
    int (*call)();
    int expected;
  } table[] = {
      {[] { return DQA_SendHeartbeat(nullptr); }, -6},
      {[] { return DQA_StartHeartbeats(nullptr); }, -6},
      {[] { return DQA_StopHeartbeats(nullptr); }, -6},
      {[] { return DQA_SetHeartbeatMsg(nullptr, "x"); }, -6},
      {[] { return DQA_SetHeartbeatInterval(nullptr, 3); }, -2},
      {[] { return DQA_SessionDestroy(&none); }, -6},
  };
  // Every call prints the same line, but the codes differ: DQA_SetHeartbeatInterval answers -2 and
  // the others -6.
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    Capture out;
    EXPECT_EQ(table[i].expected, table[i].call()) << i;
    EXPECT_EQ("Error, an invalid DQA handle was used.", out.Text()) << i;
  }
  EXPECT_TRUE(bus.pubs.empty());
  DQA_Subscription* sub = nullptr;
  Capture out;
  EXPECT_EQ(-2, DQA_UnsubscribeToHeartbeats(&sub));
  EXPECT_EQ(-2, DQA_UnsubscribeToAlerts(&sub));
  EXPECT_EQ(
      "Error, subscription handle arg received is NULL.\n"
      "Error, a NULL DQA sub handle received as a function arg.\n",
      out.Text());
}

TEST_F(Dqa, WatcherHostAndApplicationFilters) {
  DQA_Subscription* any = nullptr;
  DQA_Subscription* abc = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&any, "FEED", "", Watch, nullptr));
  // The host is given in lower case and upper-cased by the library, both in the subject and in the
  // value compared with the payload.
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&abc, "FEED", "abc", Watch, &bus));
  EXPECT_EQ("DQA.HB.FEED.", bus.subs[bus.subs.size() - 2].subject);
  EXPECT_EQ("DQA.HB.FEED.ABC", bus.subs.back().subject);
  // Two filters act in turn: the bus compares subjects, then the library compares the full names
  // in the payload. The FEEDER row passes the first and fails the second at both watchers; the
  // ABCD row fails only at the watcher that named a host.
  const struct {
    const char* subject;
    const char* app;
    const char* host;
    int any, abc;  // deliveries expected at each watcher
  } table[] = {
      {"DQA.HB.FEED.ABC", "FEED", "ABC", 1, 1},   {"DQA.HB.FEED.XYZ", "FEED", "XYZ", 1, 0},
      {"DQA.HB.FEED.ABC", "FEED", "abc", 1, 0},    // the field is compared as sent
      {"DQA.HB.FEED.ABC", "FEEDER", "ABC", 0, 0},  // same subject, other application
      {"DQA.HB.FEED.ABC", "FEED", "ABCD", 1, 0},
  };
  for (const auto& row : table) {
    seen.clear();
    Deliver(row.subject, Heartbeat(row.app, row.host, "t", 3));
    int a = 0, b = 0;
    // The closure tells the watchers apart: the one for host ABC was given &bus, the other null.
    for (const Seen& x : seen) (x.closure == &bus ? b : a)++;
    EXPECT_EQ(row.any, a) << row.subject << " " << row.app << " " << row.host;
    EXPECT_EQ(row.abc, b) << row.subject << " " << row.app << " " << row.host;
  }
  // Argument checks of a watcher.
  const std::string name40(40, 'h');
  const struct {
    const char* app;
    const char* host;
    DQA_Callback cb;
    const char* printed;
  } bad[] = {
      {nullptr, "", Watch, "Error, application arg received is NULL.\n"},
      {name40.c_str(), "", Watch, "Error, DQA application name is longer that max of: 39\n"},
      {"FEED", nullptr, Watch, "Error, host arg received is NULL.\n"},
      {"FEED", name40.c_str(), Watch, "Error, DQA host name is longer that max of: 39\n"},
      {"FEED", "", nullptr, "Error, callback arg received is NULL.\n"},
  };
  for (const auto& row : bad) {
    DQA_Subscription* w = reinterpret_cast<DQA_Subscription*>(&bus);
    Capture out;
    EXPECT_EQ(-2, DQA_SubscribeToHeartbeats(&w, row.app, row.host, row.cb, nullptr));
    EXPECT_EQ(row.printed, out.Text());
    EXPECT_EQ(nullptr, w);
  }
  ASSERT_EQ(0, DQA_UnsubscribeToHeartbeats(&any));
  ASSERT_EQ(0, DQA_UnsubscribeToHeartbeats(&abc));
  seen.clear();
  Deliver("DQA.HB.FEED.ABC", Heartbeat("FEED", "ABC", "t", 3));
  EXPECT_TRUE(seen.empty());
}

TEST_F(Dqa, RefusedSubscribeLeavesNothingLive) {
  bus.subscribeResult = MOX_ERR_BAD_ARGUMENT;
  DQA_Subscription* w = nullptr;
  Capture out;
  EXPECT_EQ(-4, DQA_SubscribeToHeartbeats(&w, "FEED", "", Watch, nullptr));
  EXPECT_EQ(-4, DQA_SubscribeToAlerts(&w, Watch, nullptr));
  EXPECT_EQ(std::string("Mox_Subscribe error occurred for subject: DQA.HB.FEED.\n"
                        "Error is: (1) ") +
                Mox_Errstr(1) + "\nMox_Subscribe error occurred for subject: DQA.ALERT.\n" +
                "Error is: (1) " + Mox_Errstr(1) + "\n",
            out.Text());
  EXPECT_EQ(nullptr, w);
  // FakeSubscribe entered both refused subscriptions as live, so a false flag here means that the
  // library unsubscribed them itself.
  EXPECT_FALSE(bus.subs[bus.subs.size() - 1].live);
  EXPECT_FALSE(bus.subs[bus.subs.size() - 2].live);
}

TEST_F(Dqa, AlertsBecomeStatusUpdates) {
  DQA_Subscription* w = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToAlerts(&w, Watch, &seen));
  // DQA_SendAlert is given no application name, so that part of the subject reads UNKNOWN; the
  // host part is cut to 7 characters as in a heartbeat.
  const std::string subject = "DQA.ALERT.UNKNOWN." + Host().substr(0, 7);
  const struct {
    int status;
    bool transient;
  } table[] = {{14, false}, {69, false}, {5, true}, {67, true}, {0, true}};
  // Each alert reaches two receivers: the watcher w, which fills seen, and the start-up's own
  // handler, which fills bus.transients. Statuses 14 and 69 are dropped by the handler only, so
  // the watcher still sees them.
  for (const auto& row : table) {
    bus.transients.clear();
    seen.clear();
    const size_t before = bus.pubs.size();
    ASSERT_EQ(0, DQA_SendAlert("EQ.IBM", row.status));
    ASSERT_EQ(before + 1, bus.pubs.size());
    EXPECT_EQ(subject, bus.pubs.back().subject);
    EXPECT_EQ(Alert("EQ.IBM", static_cast<unsigned>(row.status)), bus.pubs.back().bytes);
    EXPECT_EQ(13u, bus.pubs.back().bytes.size());
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(0, seen[0].kind);
    EXPECT_EQ(&seen, seen[0].closure);
    EXPECT_EQ("EQ.IBM", seen[0].alertSubject);
    EXPECT_EQ(row.status, seen[0].status);
    EXPECT_EQ(-1, seen[0].interval);
    EXPECT_EQ("", seen[0].service);
    if (row.transient) {
      ASSERT_EQ(1u, bus.transients.size()) << row.status;
      EXPECT_EQ("EQ.IBM", bus.transients[0].first);
      EXPECT_EQ(row.status, bus.transients[0].second);
    } else {
      EXPECT_TRUE(bus.transients.empty()) << row.status;
    }
  }
  EXPECT_EQ(bus.creates, bus.destroys);  // one temporary publication each
  // A heartbeat handed to the alert handler marks every subscription.
  bus.transients.clear();
  // As long as the shortest heartbeat, so the fixed fields can be read within the buffer.
  unsigned char hb[87] = {0};
  DQAMsg m = {1, nullptr, nullptr, nullptr, hb};
  dqa_alert_callback(&m);
  ASSERT_EQ(1u, bus.transients.size());
  EXPECT_EQ(-1, bus.transients[0].second);
  {
    Capture out;
    EXPECT_EQ(-2, DQA_SendAlert(std::string(64, 's').c_str(), 5));
    EXPECT_EQ("Error, DQA alert subject is longer that max of: 63\n", out.Text());
  }
  // A failed publish still destroys the temporary publication.
  bus.publishResult = MOX_ERR_COMM_DAEMON;
  // Counts from before the failure: each must rise by exactly one, showing that the temporary
  // publication is destroyed on the error road as well.
  const int creates = bus.creates, destroys = bus.destroys;
  {
    Capture out;
    EXPECT_EQ(-4, DQA_SendAlert("EQ.IBM", 5));
    EXPECT_EQ("Mox_Publish error occurred for subject: " + subject + "\nError is: (5) " +
                  Mox_Errstr(5) + "\n",
              out.Text());
  }
  EXPECT_EQ(creates + 1, bus.creates);
  EXPECT_EQ(destroys + 1, bus.destroys);
  bus.publishResult = 0;
  // Now the publish succeeds and only the clean-up fails; the caller still gets -4, although the
  // alert has gone out.
  bus.destroyResult = MOX_ERR_BAD_HANDLE;
  {
    Capture out;
    EXPECT_EQ(-4, DQA_SendAlert("EQ.IBM", 5));
    EXPECT_EQ("Mox_PublishDestroy error occurred for subject: " + subject + "\nError is: (4) " +
                  Mox_Errstr(4) + "\n",
              out.Text());
  }
  EXPECT_EQ(0, DQA_UnsubscribeToAlerts(&w));
}

TEST_F(Dqa, SilentMonitorMarksEverySubscriptionSuspect) {
  DQA_RegisterMonitorStatusCb(StatusCb);
  const std::string subject = "DQA.HB.TARN.MONHOST";
  // The first heartbeat arms the monitor timer at hbcount × interval.
  Deliver(subject, Heartbeat("TARN", "MONHOST", "", 2));
  EXPECT_EQ(1, tarn_alive);
  EXPECT_EQ(2, Tarn_timeout);
  // The first heartbeat does not report 68: the callback hears of a return only after it was told
  // 67.
  EXPECT_TRUE(statuses.empty());
  ASSERT_EQ(1u, LiveTimers().size());
  // The period is Tarn_hbcount × announced interval × dqa_ms_per_second, 3 × 2 × 1000 = 6000 ms.
  EXPECT_EQ(3 * 2 * 1000, bus.timers[LiveTimers()[0]].ms);
  // A pass after heartbeats: nothing marked, re-armed.
  Fire(LiveTimers()[0]);
  EXPECT_TRUE(bus.transients.empty());
  // The pass clears the mark left by heartbeats. If it is still 0 at the next pass, no heartbeat
  // came in between and the monitor counts as silent.
  EXPECT_EQ(0, Tarn_refresh);
  ASSERT_EQ(1u, LiveTimers().size());
  // A silent pass: every legacy subscription gets 67, so does the callback.
  Fire(LiveTimers()[0]);
  ASSERT_EQ(1u, bus.transients.size());
  EXPECT_EQ("...", bus.transients[0].first);
  EXPECT_EQ(67, bus.transients[0].second);
  EXPECT_EQ(std::vector<int>{67}, statuses);
  EXPECT_EQ(0, tarn_alive);
  // Still silent: marked once only.
  Fire(LiveTimers().at(0));
  // The timer keeps running through the silence, but tarn_alive is already 0, so subscriptions are
  // not marked again on every pass.
  EXPECT_EQ(1u, bus.transients.size());
  // The next heartbeat: active again, without a second timer.
  Deliver(subject, Heartbeat("TARN", "MONHOST", "", 2));
  EXPECT_EQ((std::vector<int>{67, 68}), statuses);
  EXPECT_EQ(1u, LiveTimers().size());
  // A heartbeat announcing interval 0 keeps the period.
  Deliver(subject, Heartbeat("TARN", "MONHOST", "", 0));
  // Taking over the 0 would make the next period 0 ms.
  EXPECT_EQ(2, Tarn_timeout);
  Fire(LiveTimers().at(0));
  EXPECT_EQ(6000, bus.timers[LiveTimers().at(0)].ms);
  // Another application on the same subject prefix is not the monitor.
  dqa_ResetForTest();
  Deliver("DQA.HB.TARN.X", Heartbeat("TARNISH", "X", "", 2));
  // The subject matches the start-up's watch on "DQA.HB.TARN.", but the application field reads
  // TARNISH, so the heartbeat is not taken for the monitor's.
  EXPECT_EQ(0, tarn_alive);
}

TEST_F(Dqa, ExpectedMonitorTimerStartsWithoutHeartbeat) {
  expect_tarn_hb();
  ASSERT_EQ(1u, LiveTimers().size());
  // With no interval announced yet, the default of 20 is used: 3 × 20 × 1000 = 60000 ms.
  EXPECT_EQ(3 * 20 * 1000, bus.timers[0].ms);
  Deliver("DQA.HB.TARN.H", Heartbeat("TARN", "H", "", 4));
  EXPECT_EQ(1u, LiveTimers().size());  // the running timer is the one
}

TEST_F(Dqa, ReceivedPayloadsAreBoundedAndTerminated) {
  DQA_Subscription* hb = nullptr;
  DQA_Subscription* al = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&hb, "", "", Watch, nullptr));
  ASSERT_EQ(0, DQA_SubscribeToAlerts(&al, Watch, nullptr));
  bus.transients.clear();
  const Bytes full = Heartbeat("A", "B", "", 1);  // 87 bytes
  // The smallest valid heartbeat; the second row of the table is one byte shorter and must be
  // dropped.
  ASSERT_EQ(87u, full.size());
  const struct {
    const char* subject;
    Bytes bytes;
    size_t delivered;
    const char* printed;
  } table[] = {
      {"DQA.HB.A.B", full, 1, ""},
      {"DQA.HB.A.B", Bytes(full.begin(), full.end() - 1), 0,
       "Error, DQA heartbeat of 86 bytes is shorter than its 87-byte header.\n"},
      {"DQA.HB.A.B", Heartbeat("A", "B", "", 1, 994), 0,
       "Error, magic number in DQA heartbeat is incorrect.\n"},
      {"DQA.HB.A.B", Heartbeat("A", "B", "", 1, 993, 3), 0,
       "Error, DQA protocol version does not match.\n"
       "Version in heartbeat: 3  Library's version: 2\n"},
      {"DQA.ALERT.X", Alert("", 5), 1, ""},
      {"DQA.ALERT.X", Bytes(6, 0), 0,
       "Error, DQA alert of 6 bytes is shorter than its 7-byte header.\n"},
      {"DQA.ALERT.X", Bytes(), 0, ""},
  };
  for (const auto& row : table) {
    seen.clear();
    Capture out;
    Deliver(row.subject, row.bytes);
    // The start-up's alert handler prints its own drops too.
    size_t mine = 0;
    for (const Seen& s : seen) mine += s.closure == nullptr ? 1 : 0;
    EXPECT_EQ(row.delivered, mine) << row.printed;
    // Heartbeat rows reach only this test's watcher, so their output is compared exactly. A
    // dropped alert is reported by the start-up's handler as well, so there the text is only
    // searched for.
    if (std::string(row.subject).rfind("DQA.HB.", 0) == 0)
      EXPECT_EQ(row.printed, out.Text());
    else
      EXPECT_NE(std::string::npos, out.Text().find(row.printed)) << out.Text();
  }
  // Full fields without terminators: read to their ends only.
  Bytes wide;
  // A valid header followed by fields with no zero byte anywhere: a reader relying on terminators
  // would run from the application into the host and on past the text.
  Put16(wide, 993);
  Put16(wide, 2);
  Put16(wide, 9);
  wide.insert(wide.end(), 40, 'a');
  wide.insert(wide.end(), 40, 'h');
  wide.insert(wide.end(), 600, 't');  // longer than the text field
  seen.clear();
  Deliver("DQA.HB.A.B", wide);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(std::string(40, 'a'), seen[0].service);
  EXPECT_EQ(std::string(40, 'h'), seen[0].host);
  // 600 characters were sent and 256 come out, the size of the receiver's text field; a sender is
  // held to 255.
  EXPECT_EQ(std::string(256, 't'), seen[0].text);
  Bytes alert = Alert("", 5);
  // Takes off the terminator, so that the 300 characters follow the 6-byte header directly. Both
  // the watcher and the start-up's handler must cut the subject at 64.
  alert.pop_back();
  alert.insert(alert.end(), 300, 's');
  seen.clear();
  bus.transients.clear();
  Deliver("DQA.ALERT.X", alert);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(std::string(64, 's'), seen[0].alertSubject);
  ASSERT_EQ(1u, bus.transients.size());
  EXPECT_EQ(std::string(64, 's'), bus.transients[0].first);
  DQA_UnsubscribeToHeartbeats(&hb);
  DQA_UnsubscribeToAlerts(&al);
}

TEST_F(Dqa, FailuresOfTheLayersBelow) {
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, "APP", "m", 10));
  bus.publishResult = MOX_ERR_COMM_DAEMON;
  {
    Capture out;
    // A failed first publish leaves the session stopped without a timer, so the caller can simply
    // start it again, as happens below.
    EXPECT_EQ(-4, DQA_StartHeartbeats(s));
    EXPECT_EQ(std::string("Mox_Publish error occurred for hb subject: ") + s->subject +
                  "\nError is: (5) " + Mox_Errstr(5) + "\n",
              out.Text());
    EXPECT_TRUE(LiveTimers().empty());
  }
  bus.publishResult = 0;
  ASSERT_EQ(0, DQA_StartHeartbeats(s));
  // A failed publish on the timer path keeps the heartbeats going.
  bus.publishResult = MOX_ERR_COMM_DAEMON;
  {
    Capture out;
    Fire(LiveTimers().at(0));
  }
  // Unlike the first publish, one that fails on the timer still re-arms, so a passing fault of the
  // channel does not end the heartbeats.
  EXPECT_EQ(1u, LiveTimers().size());
  bus.publishResult = 0;
  // A publication that cannot be destroyed: the handle and its timer go.
  bus.destroyResult = MOX_ERR_BAD_HANDLE;
  {
    Capture out;
    // The error is reported, but the session is gone all the same: the handle is nulled and cannot
    // be destroyed a second time.
    EXPECT_EQ(-4, DQA_SessionDestroy(&s));
    EXPECT_EQ(
        std::string("Mox_PublishDestroy error occurred: 4\nError is: ") + Mox_Errstr(4) + "\n",
        out.Text());
  }
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(LiveTimers().empty());
}

TEST_F(Dqa, SecondChannelSetGetsEveryHeartbeatToo) {
  // Only the addresses are used, as two distinct identities for channel sets. The fakes compare
  // them and never look inside, so no real channels are needed.
  static int tag1, tag2;
  MoxChannels* second = reinterpret_cast<MoxChannels*>(&tag1);
  MoxChannels* current = reinterpret_cast<MoxChannels*>(&tag2);
  MoxChannels* saved = chan_ToggleMoxChannels(current);
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate2(second, &s, "TWICE", "m", 4));
  ASSERT_EQ(0, DQA_StartHeartbeats(s));
  // One heartbeat makes two publishes with the same bytes, first on the current set and then on
  // the second one.
  ASSERT_EQ(2u, bus.pubs.size());
  EXPECT_EQ(current, bus.pubs[0].channels);
  EXPECT_EQ(second, bus.pubs[1].channels);
  EXPECT_EQ(bus.pubs[0].bytes, bus.pubs[1].bytes);
  EXPECT_EQ(current, CurrentChannels());  // restored
  const size_t before = bus.subs.size();
  DQA_Subscription* w = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats2(second, &w, "TWICE", "", Watch, nullptr));
  ASSERT_EQ(before + 2, bus.subs.size());
  EXPECT_EQ(current, bus.subs[before].channels);
  EXPECT_EQ(second, bus.subs[before + 1].channels);
  EXPECT_EQ(current, CurrentChannels());
  // One handle covers both subscriptions. Each must be ended while its own set is current, which
  // the channels noted by FakeUnsubscribe show below.
  ASSERT_EQ(0, DQA_UnsubscribeToHeartbeats(&w));
  EXPECT_FALSE(bus.subs[before].live);
  EXPECT_FALSE(bus.subs[before + 1].live);
  EXPECT_EQ(current, bus.subs[before].channels);
  EXPECT_EQ(second, bus.subs[before + 1].channels);
  EXPECT_EQ(0, DQA_SessionDestroy(&s));
  chan_ToggleMoxChannels(saved);
}

// The event manager's own timers, with periods shortened to 1 ms a second.
class DqaEvm : public Dqa {
 protected:
  void SetUp() override {
    Dqa::SetUp();
    // Starts from the fake table and replaces only the timers: publishes and subscriptions stay on
    // the loopback bus, while periods really elapse in the event loop.
    DqaOps ops = kFake;
    ops.addTimer = evm_AddTimer;
    ops.removeTimer = evm_RemoveTimer;
    dqa_SetOps(&ops);
    dqa_ms_per_second = 1;
    // Ends the loop should the awaited event never come.
    ASSERT_EQ(EVM_OK, evm_AddTimer(
                          &guard_, 10000, [](void*, _MoxEventId*) { evm_ExitLoop(); }, nullptr));
  }
  void TearDown() override {
    evm_RemoveTimer(guard_);
    dqa_ms_per_second = 1000;
    // The fake timers must be back for the tests that follow, since LiveTimers and Fire see only
    // what is in bus.timers.
    dqa_SetOps(&kFake);
    Dqa::TearDown();
  }
  void* guard_ = nullptr;
};

TEST_F(DqaEvm, HeartbeatsRepeatOnTheTimer) {
  DQA_Subscription* w = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(
                   &w, "LOOP", "",
                   [](DQAMsg* m) {
                     Watch(m);
                     // One heartbeat comes from the start and three from the timer at 2 × 1 ms.
                     // Leaving the loop from inside the watcher ends it at exactly four; if the
                     // guard timer ended it instead, the count below would fall short.
                     if (seen.size() == 4) evm_ExitLoop();
                   },
                   nullptr));
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, "LOOP", "tick", 2));
  ASSERT_EQ(0, DQA_StartHeartbeats(s));
  EXPECT_EQ(1u, seen.size());  // at once
  evm_MainLoop();
  EXPECT_EQ(4u, seen.size());
  ASSERT_EQ(0, DQA_StopHeartbeats(s));
  EXPECT_EQ(0, DQA_SessionDestroy(&s));
  EXPECT_EQ(0, DQA_UnsubscribeToHeartbeats(&w));
}

TEST_F(DqaEvm, SilentMonitorFoundByTheTimer) {
  DQA_RegisterMonitorStatusCb([](int status) {
    statuses.push_back(status);
    evm_ExitLoop();
  });
  // With interval 1 the monitor's period is 2 × 1 × 1 ms. The first pass still finds the heartbeat
  // and re-arms; the second finds silence and reports 67, which ends the loop.
  Tarn_hbcount = 2;
  Deliver("DQA.HB.TARN.MONHOST", Heartbeat("TARN", "MONHOST", "", 1));
  evm_MainLoop();
  EXPECT_EQ(std::vector<int>{67}, statuses);
  ASSERT_EQ(1u, bus.transients.size());
  EXPECT_EQ(67, bus.transients[0].second);
  Deliver("DQA.HB.TARN.MONHOST", Heartbeat("TARN", "MONHOST", "", 1));
  EXPECT_EQ((std::vector<int>{67, 68}), statuses);
  // The monitor timer runs for the life of the process: slowed right down.
  Tarn_timeout = 1000;
  // Both factors at 1000 give 1000 × 1000 × dqa_ms_per_second: a million ms at 1, and a thousand
  // million at the usual 1000, which still fits a 32-bit int.
  Tarn_hbcount = 1000;
}

}  // namespace
