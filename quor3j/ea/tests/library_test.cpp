// The entitlement library end to end, each test with its own ryxd: creation
// and the default library with its own cache, the init states, decisions on
// published records that change while the program runs, versions from the
// configuration record, and administration read back from the bus.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busclient/ryx_client.h"
#include "ea/ea_cbe.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_quor3.h"
#include "ea/ea_ryx_int.h"
#include "mox/quor3/MoxQuor3.h"
#include "ea_records.h"
#include "group_fixture.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxRyxEvm.h"
#include "msg/MoxMsg.h"
#include "processes.h"

namespace {

using earec::Entry;
using earec::Perm;

std::string Subject(const std::string& name) { return "USER.PERM." + name + ".SYS"; }

Perm P(std::vector<Entry> entries = {}, std::string group = "", std::string mnemonic = "") {
  Perm p;
  p.entries = std::move(entries);
  p.group = std::move(group);
  p.mnemonic = std::move(mnemonic);
  return p;
}

std::string Config(int version, const std::string& semantics, const std::string& admins,
                   int count) {
  earec::Config c;
  c.system_version = version;
  c.semantics = semantics;
  c.admins = admins;
  c.uid_count = count;
  return earec::ConfigRecord(c);
}

// Publishes records again and again from a thread of its own until stopped,
// so that a synchronous wait sees them whenever its listens are in place.
class Repeater {
 public:
  Repeater(const std::string& daemon, std::vector<std::pair<std::string, std::string>> records,
           int delay_ms = 0)
      : thread_([this, daemon, records, delay_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          ryx_Session s = nullptr;
          if (ryx_InitSync(&s, "", "", daemon.c_str()) != 0) return;
          while (!stop_) {
            for (const auto& r : records)
              ryx_Send(s, r.first.c_str(), RYXMSG_TYPE_OPAQUE, uint32_t(r.second.size()),
                       r.second.data());
            ryx_NextMessage(s, 20);
          }
          ryx_Term(s);
        }) {}
  ~Repeater() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends SIGUSR2 to one thread every 20 ms until stopped; the handler only
// counts (installed with SA_RESTART: only waits that are never restarted,
// such as poll, see EINTR).
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { ++count_; };
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &saved_);
    thread_ = std::thread([this, target] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(target, SIGUSR2);
      }
    });
  }
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR2, &saved_, nullptr);
  }
  static int count() { return count_; }

 private:
  static inline volatile sig_atomic_t count_ = 0;
  std::atomic<bool> stop_{false};
  struct sigaction saved_;
  std::thread thread_;
};

int CollectField(ryx_Session, const char* name, ryxmsg_Type, uint32_t, const void*, void* closure) {
  static_cast<std::vector<std::string>*>(closure)->push_back(name != nullptr ? name : "");
  return 0;
}

// The fields of a ryxmsg in order, as NAME=value or NAME=value/size.
std::string Render(ryx_Session session, const void* buffer) {
  std::vector<std::string> names;
  int result = 0;
  ryxmsg_Apply(session, buffer, nullptr, CollectField, &names, &result);
  std::string out;
  for (const std::string& n : names) {
    ryxmsg_Type type = 0;
    uint32_t size = 0;
    const void* data = nullptr;
    if (ryxmsg_Get(session, buffer, n.c_str(), &type, &size, &data) != 0) continue;
    out += (out.empty() ? "" : " ") + n + "=";
    if (type == RYXMSG_TYPE_STRING) {
      out += static_cast<const char*>(data);
    } else if (type == RYXMSG_TYPE_INT) {
      int32_t v = 0;
      ryxmsg_GetConv(session, buffer, n.c_str(), RYXMSG_TYPE_INT, 4, &v);
      out += std::to_string(v) + "/" + std::to_string(size);
    } else {
      out += "?";
    }
  }
  return out;
}

void Quiet(Ea_Cache*, void*, int, ...) {}

void OnLibChange(Ea_Lib*, void* closure, int, ...) { ++*static_cast<int*>(closure); }

class EaLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    _Ea_Entitlements_timeout = 2;
    _Ea_Entitlements_timeout_unit_ms = 50;
    saved_version_ = _Ea_Entitlements_version;
    saved_standalone_ = _Ea_Entitlements_standalone;
    ASSERT_TRUE(daemon_.Start());
    pub_.reset(new quor3d_test::Client(daemon_.text()));
    ASSERT_TRUE(pub_->ok());
    ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", daemon_.text().c_str()), 0);
    session_.AddTimer(&tick_, 5, Tick, this);
    char* station = Ea_Stationname();
    ASSERT_NE(station, nullptr);
    station_ = station;
    std::free(station);
  }
  void TearDown() override {
    if (lib_ != nullptr) Ea_LibDestroy(&lib_, 0);
    _Ea_Transport_Shutdown();
    useQuor3 = 0;
    Ea_SetUsername(nullptr);
    _Ea_Init_State = EA_INITSTATE_NONE;
    if (bus_ != nullptr) ryx_Term(bus_);
    session_.RemoveTimer(tick_);
    pub_.reset();
    _Ea_Entitlements_timeout = 5;
    _Ea_Entitlements_timeout_unit_ms = 1000;
    _Ea_Entitlements_version = saved_version_;
    _Ea_Entitlements_standalone = saved_standalone_;
    _Group_timer_unit_ms = 1000;
  }
  static void Tick(void* self, _MoxEventId*) {
    EaLibrary* t = static_cast<EaLibrary*>(self);
    t->session_.AddTimer(&t->tick_, 5, Tick, t);
  }
  bool RunUntil(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      session_.MainLoopCycle();
    }
    return true;
  }
  // Waits until the daemon has every listen of the library's session.
  bool Settle() {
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
  static void OnSettle(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                       void* closure) {
    ++*static_cast<int*>(closure);
  }
  // The default library for `user` on the test's bus session.
  void Create(const std::string& user) {
    Ea_SetUsername(user.c_str());
    ASSERT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_USE_RYX, bus_, EA_PROPERTY_EOA), EA_OK);
    ASSERT_NE(lib_, nullptr);
  }
  // Sends a record and waits until the library has applied it.
  void Publish(const std::string& subject, const std::string& payload) {
    const uint32_t before = lib_->change_counter;
    ASSERT_EQ(ryx_Send(pub_->session(), subject.c_str(), RYXMSG_TYPE_OPAQUE,
                       uint32_t(payload.size()), payload.data()),
              0);
    ASSERT_TRUE(RunUntil([&] { return lib_->change_counter != before; }));
  }
  void PublishConfig(int version, const std::string& semantics, const std::string& admins,
                     int count) {
    Publish("USER.CONFIG.ENTL.SYS", Config(version, semantics, admins, count));
  }
  Ea_Errorcode_enum Decide(const char* action, const char* subject) {
    return Ea_IsEntitled(nullptr, action, "MOX", subject, EA_PROPERTY_EOA);
  }

  quor3d_test::Daemon daemon_;
  std::unique_ptr<quor3d_test::Client> pub_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  Ea_Lib* lib_ = nullptr;
  std::string station_;
  std::string inbox_;
  int settles_ = 0;
  int32_t saved_version_ = 4;
  int32_t saved_standalone_ = 1;
};

TEST_F(EaLibrary, CreationAndTheDefaultLibrary) {
  // Without a bus session or its strings.
  EXPECT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_EOA), EA_ERR_NORYXHDL);
  EXPECT_EQ(lib_, nullptr);
  EXPECT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_NON_BLOCKING_FLAG, intptr_t(1), EA_PROPERTY_EOA),
            EA_ERR_NORYXHDL);
  EXPECT_EQ(Ea_LibCreate(nullptr, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_LibCreate(&lib_, 54, nullptr, EA_PROPERTY_EOA), EA_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_TIMEOUT, nullptr, EA_PROPERTY_EOA),
            EA_ERR_UNSUPPORTED_PROPERTY);
  // No library yet.
  EXPECT_EQ(Ea_MyLibrary(), nullptr);
  EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_MyLevel(nullptr), 0);
  EXPECT_EQ(Ea_GetEntlConfig(nullptr, EA_PROPERTY_EOA), EA_ERR_LIB_CREATE_FAILED);

  // The own cache is made for the user at this station and waits for its
  // records (which arrive well before the wait's end).
  _Ea_Entitlements_timeout_unit_ms = 1000;
  Repeater repeat(daemon_.text(),
                  {{Subject("ann@" + station_), earec::PermRecord(P())},
                   {Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""}}))},
                   {Subject("+"), earec::PermRecord(P())}});
  Create("ann");
  EXPECT_EQ(Ea_MyLibrary(), lib_);
  ASSERT_NE(lib_->own_cache, nullptr);
  EXPECT_EQ(std::string(lib_->own_cache->name), "ann@" + station_);
  EXPECT_EQ(lib_->own_session, 0);
  int state = 0;
  int down = -1;
  ASSERT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_ENTL_INITSTATE, &state, EA_PROPERTY_ENTL_ZUB_DOWN,
                                &down, EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(state, EA_INITSTATE_COMPLETE);
  EXPECT_EQ(down, 0);  // records arrived
  char* prefix = nullptr;
  ASSERT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_GROUP_PREFIX, &prefix, EA_PROPERTY_EOA), EA_OK);
  EXPECT_STREQ(prefix, "@");
  std::free(prefix);
  prefix = nullptr;
  EXPECT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_GROUP_PREFIX, &prefix, EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_GROUP_PREFIX, &prefix, EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);  // the address must hold null
  std::free(prefix);
  EXPECT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_ENTL_INITSTATE, nullptr, EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "MOX", "FX.EUR", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  char* user = Ea_Username();
  EXPECT_STREQ(user, "ann");
  std::free(user);

  // A second library is not the default one.
  Ea_Lib* second = nullptr;
  ASSERT_EQ(Ea_LibCreate(&second, EA_PROPERTY_USE_RYX, bus_, EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_MyLibrary(), lib_);
  EXPECT_EQ(Ea_LibCreate(&second, EA_PROPERTY_USE_RYX, bus_, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_LibDestroy(&second, 0), EA_OK);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Ea_MyLibrary(), lib_);
  EXPECT_EQ(Ea_LibDestroy(&second, 0), EA_ERR_BAD_PARAM);

  // Destroying the default library forgets it, the names and the state.
  EXPECT_EQ(Ea_LibDestroy(&lib_, 0), EA_OK);
  EXPECT_EQ(lib_, nullptr);
  EXPECT_EQ(Ea_MyLibrary(), nullptr);
  EXPECT_EQ(_Ea_Init_State, EA_INITSTATE_NONE);
  user = Ea_Username();
  EXPECT_STRNE(user, "ann");  // looked up again
  std::free(user);
}

TEST_F(EaLibrary, SignalsDoNotEndTheWaitForRecords) {
  // The records come some 300 ms into the wait, long after the first signal.
  _Ea_Entitlements_timeout_unit_ms = 1000;
  Repeater repeat(daemon_.text(),
                  {{Subject("ann@" + station_), earec::PermRecord(P())},
                   {Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""}}))},
                   {Subject("+"), earec::PermRecord(P())}},
                  300);
  const int before = Interrupter::count();
  {
    Interrupter signals(pthread_self());
    Create("ann");
  }
  EXPECT_GT(Interrupter::count() - before, 0);
  // Decided by the records, not by the standalone default.
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_OK);
  EXPECT_EQ(Decide("subscribe", "FX.EUR"), EA_ERR_PERMISSION_DENIED);
}

TEST_F(EaLibrary, PrivateLibraryHasNoCacheAndNoListen) {
  ASSERT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_USE_RYX, bus_, EA_PROPERTY_PRIVATE_FLAG, intptr_t(1),
                         EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(lib_->own_cache, nullptr);
  EXPECT_EQ(lib_->config_listen[0], nullptr);
  EXPECT_EQ(lib_->config_listen[1], nullptr);
  EXPECT_EQ(lib_->caches, nullptr);
  EXPECT_EQ(Ea_MyLibrary(), nullptr);
  EXPECT_EQ(_Ea_Init_State, EA_INITSTATE_NONE);
  // The change callback and its closure.
  int closure = 0;
  ASSERT_EQ(Ea_Lib_Property_Set(lib_, EA_PROPERTY_ASYNC_CALLBACK, OnLibChange,
                                EA_PROPERTY_ASYNC_CLOSURE, &closure, EA_PROPERTY_EOA),
            EA_OK);
  void* callback = nullptr;
  void* got = nullptr;
  ASSERT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_ASYNC_CALLBACK, &callback,
                                EA_PROPERTY_ASYNC_CLOSURE, &got, EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(callback, reinterpret_cast<void*>(&OnLibChange));
  EXPECT_EQ(got, &closure);
  EXPECT_EQ(Ea_Lib_Property_Get(lib_, EA_PROPERTY_ASYNC_CLOSURE, &got, EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);  // the address must hold 0
  EXPECT_EQ(Ea_Lib_Property_Set(nullptr, EA_PROPERTY_ASYNC_CLOSURE, &closure, EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Lib_Property_Set(lib_, EA_PROPERTY_GROUP, "g", EA_PROPERTY_EOA),
            EA_ERR_UNSUPPORTED_PROPERTY);
  // A configuration record reaches the callback with its closure.
  const std::string conf = Config(4, "110", "", 0);
  _Ea_Config_Apply(lib_, conf.data(), uint32_t(conf.size()));
  EXPECT_EQ(closure, 1);
  // Destroying with a trailing property gives the property error.
  EXPECT_EQ(Ea_LibDestroy(&lib_, 54, EA_PROPERTY_EOA), EA_ERR_UNKNOWN_PROPERTY);
  EXPECT_NE(lib_, nullptr);
}

TEST_F(EaLibrary, OwnSessionFromTheDaemonString) {
  // The library's own session runs on the process session.
  MoxSession* saved = moxSession;
  moxSession = &session_;
  ASSERT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_RYX_DAEMON, daemon_.text().c_str(),
                         EA_PROPERTY_PRIVATE_FLAG, intptr_t(1), EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(lib_->own_session, 1);
  EXPECT_NE(lib_->session, bus_);
  EXPECT_EQ(Ea_LibDestroy(&lib_, 0), EA_OK);
  moxSession = saved;
}

TEST_F(EaLibrary, InitStateWalk) {
  const struct {
    int before;
    Ea_Errorcode_enum want;
    int after;
  } cases[] = {
      {EA_INITSTATE_NONE, EA_OK, EA_INITSTATE_COMPLETE},
      {EA_INITSTATE_CBE, EA_OK, EA_INITSTATE_COMPLETE},
      {EA_INITSTATE_CONFIG, EA_OK, EA_INITSTATE_COMPLETE},
      {EA_INITSTATE_COMPLETE, EA_OK, EA_INITSTATE_COMPLETE},
      {EA_INITSTATE_FAILURE, EA_ERR_LIB_CREATE_FAILED, EA_INITSTATE_FAILURE},
      {EA_INITSTATE_MOX, EA_ERR_LIB_CREATE_FAILED, EA_INITSTATE_FAILURE},
      {EA_INITSTATE_STATIC, EA_ERR_LIB_CREATE_FAILED, EA_INITSTATE_FAILURE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.before);
    _Ea_Init_State = k.before;
    Ea_SetUsername("root");  // complete at once
    EXPECT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_USE_RYX, bus_, EA_PROPERTY_EOA), k.want);
    EXPECT_EQ(_Ea_Init_State, k.after);
    if (lib_ != nullptr) {
      EXPECT_EQ(Ea_LibDestroy(&lib_, 0), EA_OK);
      EXPECT_EQ(_Ea_Init_State, EA_INITSTATE_NONE);
    }
  }
}

// Damage. A chain holding a record that could not be applied whole (a
// condition that does not parse, a list longer than the record can hold) is
// refused every decision, after the bypass and root only, until a record
// that decodes whole replaces the damaged one; one line tells each damaged
// record. Group values of a condition that cannot be read refuse only the
// decisions that evaluate that condition, until the group is read whole.

// How many times `text` was printed in `all`.
int Lines(const std::string& all, const std::string& text) {
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

const Entry kGrantEq{0, "subscribe", "MOX", "EQ.*", ""};
const Entry kRevokeAaa{1, "subscribe", "MOX", "EQ.AAA", ""};
const Entry kBadCondition{1, "subscribe", "MOX", "EQ.X", "((("};

TEST_F(EaLibrary, AConditionThatDoesNotParseRefusesTheWholeChain) {
  Create("ann");
  Publish(Subject("ann"), earec::PermRecord(P({kGrantEq, kRevokeAaa})));
  EXPECT_EQ(Decide("subscribe", "EQ.AAA"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_OK);
  const struct {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"condition before the revoke", {kGrantEq, kBadCondition, kRevokeAaa}},
      {"condition after the revoke", {kGrantEq, kRevokeAaa, kBadCondition}},
      {"condition alone", {kBadCondition}},
  };
  const std::string told = "Entitlements: record ann is damaged";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    Publish(Subject("ann"), earec::PermRecord(P(k.entries)));
    // The same damaged record again, and many decisions: one line.
    Publish(Subject("ann"), earec::PermRecord(P(k.entries)));
    for (const char* subject : {"EQ.AAA", "EQ.BBB", "EQ.X", "FX.EUR"})
      EXPECT_EQ(Decide("subscribe", subject), EA_ERR_PERMISSION_DENIED) << subject;
    // Before the subjects every chain may have.
    EXPECT_EQ(Decide("subscribe", "USER.PERM.ann.SYS"), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(Decide("subscribe", "GROUP.X"), EA_ERR_PERMISSION_DENIED);
    // After the bypass.
    EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "MOX", "EQ.AAA", EA_PROPERTY_BYPASS_FLAG,
                            intptr_t(1), EA_PROPERTY_EOA),
              EA_OK);
    // "Not found" leaves what the record holds, and its damage.
    Publish(Subject("ann"), earec::NotFound());
    EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(Lines(testing::internal::GetCapturedStderr(), told), 1);
    // A record that decodes whole.
    Publish(Subject("ann"), earec::PermRecord(P({kGrantEq, kRevokeAaa})));
    EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_OK);
    EXPECT_EQ(Decide("subscribe", "EQ.AAA"), EA_ERR_PERMISSION_DENIED);
  }
  // A drop replaces the damaged record by an empty one.
  Publish(Subject("ann"), earec::PermRecord(P({kGrantEq, kBadCondition})));
  EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_ERR_PERMISSION_DENIED);
  Publish(Subject("ann"), earec::Drop(7));
  EXPECT_EQ(Decide("subscribe", "USER.PERM.ann.SYS"), EA_OK);
  EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_ERR_PERMISSION_DENIED);  // nothing grants it
}

TEST_F(EaLibrary, ARecordLongerThanItsListCapacityRefusesTheWholeChain) {
  Create("ann");
  ASSERT_TRUE(Settle());
  // ann@station -> ann -> @desk -> "+", each record in turn damaged by a
  // USER_PERM_LEN of 16001 and then replaced whole.
  const std::vector<std::pair<std::string, earec::Perm>> whole = {
      {"ann@" + station_, P()},
      {"ann", P({kRevokeAaa}, "@desk")},
      {"@desk", P({kGrantEq})},
      {"+", P()},
  };
  Publish(Subject("ann"), earec::PermRecord(whole[1].second));
  ASSERT_TRUE(Settle());  // the group record's listen
  Publish(Subject("@desk"), earec::PermRecord(whole[2].second));
  EXPECT_EQ(Decide("subscribe", "EQ.AAA"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_OK);
  for (const auto& k : whole) {
    SCOPED_TRACE(k.first);
    earec::Perm over = k.second;
    over.perm_len = 16001;
    Publish(Subject(k.first), earec::PermRecord(over));
    EXPECT_EQ(Decide("subscribe", "EQ.AAA"), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_ERR_PERMISSION_DENIED);
    Publish(Subject(k.first), earec::PermRecord(k.second));
    EXPECT_EQ(Decide("subscribe", "EQ.AAA"), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(Decide("subscribe", "EQ.BBB"), EA_OK);
  }
  // The user's record keeps its group link through the damage.
  const _Ea_Record_struct* ann = _Ea_Record_Find(lib_, "ann");
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(ann->next, nullptr);
  EXPECT_STREQ(ann->next->name, "@desk");
}

// A decision on a message whose field CODE holds `code`.
Ea_Errorcode_enum DecideOn(const char* subject, int32_t code) {
  MoxMsg m;
  m.Append("CODE", code);
  return Ea_IsEntitled(nullptr, "subscribe", "MOX", subject, EA_PROPERTY_MSG_TYPE, intptr_t(7),
                       EA_PROPERTY_MSG_PTR, &m, EA_PROPERTY_EOA);
}

TEST_F(EaLibrary, GroupValuesThatCannotBeReadRefuseOnlyTheirCondition) {
  Create("ann");
  Publish(Subject("ann"),
          earec::PermRecord(P({kGrantEq,
                               {1, "subscribe", "MOX", "EQ.*", "CODE=@GROUP.BANNED"},
                               {0, "subscribe", "MOX", "FX.*", "CODE!=@GROUP.BLOCKED"}})));
  ASSERT_TRUE(Settle());  // the groups' listens
  // A group record adds `item` and removes `gone`.
  const auto group = [&](const char* subject, const char* item, const char* gone) {
    std::vector<grouptest::Desc> items = {grouptest::T(item)};
    if (gone != nullptr) items.push_back(grouptest::T(gone, GROUP_ITEMSTATUS_REMOVED));
    Publish(subject, grouptest::RecordMessage(grouptest::Record(items)));
  };
  const auto decidedAsWritten = [&] {
    EXPECT_EQ(DecideOn("EQ.IBM", 10), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(DecideOn("EQ.IBM", 20), EA_OK);
    EXPECT_EQ(DecideOn("FX.EUR", 10), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(DecideOn("FX.EUR", 20), EA_OK);
  };
  group("GROUP.BANNED", "10", nullptr);
  group("GROUP.BLOCKED", "10", nullptr);
  decidedAsWritten();

  // Texts the value parser refuses (twice over: one line per condition).
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    group("GROUP.BANNED", "IBM", nullptr);
    group("GROUP.BLOCKED", "IBM", nullptr);
  }
  for (int32_t code : {10, 20}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(DecideOn("EQ.IBM", code), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(DecideOn("FX.EUR", code), EA_ERR_PERMISSION_DENIED);
  }
  // Decisions that do not evaluate those conditions decide as before: the
  // user's record is not damaged.
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_OK);  // a conditional revoke waits for a message
  EXPECT_EQ(Decide("subscribe", "FX.EUR"), EA_OK);  // a conditional grant applies without one
  EXPECT_EQ(DecideOn("ZZ.Q", 10), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(_Ea_Record_Find(lib_, "ann")->damaged, 0);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(told, "Entitlements: group values in a condition of record ann"), 2) << told;
  EXPECT_EQ(Lines(told, "is damaged"), 0) << told;

  // The groups read whole again: the conditions decide, with no new record
  // of the user.
  group("GROUP.BANNED", "10", "IBM");
  group("GROUP.BLOCKED", "10", "IBM");
  decidedAsWritten();
}

// A condition naming a group that is already known, empty or with a text
// the value parser refuses, when the user's record is applied: the record is
// whole (its plain grant decides), the condition decides as with no values.
TEST_F(EaLibrary, AKnownGroupsContentsNeverDamageTheRecordThatNamesIt) {
  Create("ann");
  const std::string user = earec::PermRecord(
      P({{0, "subscribe", "MOX", "FX.EUR", ""}, {0, "subscribe", "MOX", "EQ.*", "CODE=@GROUP.CODES"}}));
  Publish(Subject("ann"), user);
  ASSERT_TRUE(Settle());  // the group's listen
  const struct {
    const char* what;
    std::vector<grouptest::Desc> items;
    Ea_Errorcode_enum code10;  // a decision on CODE=10
    bool damaged;              // the condition
  } cases[] = {
      {"empty", {}, EA_ERR_PERMISSION_DENIED, false},
      {"a text that cannot be read", {grouptest::T("IBM")}, EA_ERR_PERMISSION_DENIED, true},
      {"read whole",
       {grouptest::T("10"), grouptest::T("IBM", GROUP_ITEMSTATUS_REMOVED)},
       EA_OK,
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Publish("GROUP.CODES", grouptest::RecordMessage(grouptest::Record(k.items)));
    // The user's record applied again while the group is known.
    Publish(Subject("ann"), user);
    const _Ea_Record_struct* ann = _Ea_Record_Find(lib_, "ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->damaged, 0);
    EXPECT_EQ(Decide("subscribe", "FX.EUR"), EA_OK);
    EXPECT_EQ(DecideOn("FX.EUR", 10), EA_OK);
    EXPECT_EQ(DecideOn("EQ.IBM", 10), k.code10);
    EXPECT_EQ(DecideOn("EQ.IBM", 20), EA_ERR_PERMISSION_DENIED);
    ASSERT_NE(ann->sets, nullptr);
    EXPECT_EQ(_EaCBE_Damaged(ann->sets->entitlements->cbe_list) != 0, k.damaged);
  }
}

// The library's creation is never failed by a group's contents: the user's
// record arrives again and again while its condition's group is known and
// empty.
TEST_F(EaLibrary, CreationSucceedsWhileAConditionsGroupIsKnownAndEmpty) {
  _Ea_Entitlements_timeout_unit_ms = 100;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // No system record: the wait runs to its end while the others repeat.
    Repeater repeat(
        daemon_.text(),
        {{"GROUP.CODES", grouptest::RecordMessage(grouptest::Record({}))},
         {Subject("ann@" + station_), earec::PermRecord(P())},
         {Subject("ann"),
          earec::PermRecord(P({{0, "subscribe", "MOX", "FX.EUR", ""},
                               {0, "subscribe", "MOX", "EQ.*", "CODE=@GROUP.CODES"}}))}});
    Create("ann");
    EXPECT_EQ(Decide("subscribe", "FX.EUR"), EA_OK);
    EXPECT_EQ(DecideOn("EQ.IBM", 10), EA_ERR_PERMISSION_DENIED);
    ASSERT_EQ(Ea_LibDestroy(&lib_, 0), EA_OK);
  }
}

TEST_F(EaLibrary, DecisionsFollowRecordsChangedWhileRunning) {
  _Ea_Entitlements_standalone = 0;
  Create("ann");
  // No record yet: standalone 0 denies.
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_ERR_PERMISSION_DENIED);
  Publish(Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""}})));
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_OK);
  unsigned copy = 0;
  EXPECT_EQ(Ea_CurrentState(nullptr, &copy, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CurrentState(nullptr, &copy, 0), EA_OK);
  // Revoked at the station.
  Publish(Subject("ann@" + station_),
          earec::PermRecord(P({{1, "subscribe", "MOX", "EQ.IBM", ""}})));
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Decide("subscribe", "EQ.DELL"), EA_OK);
  EXPECT_EQ(Ea_CurrentState(nullptr, &copy, 0), EA_ERR_STALE);
  // A group scope follows its group record.
  Publish(Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "@GROUP.X", ""}})));
  EXPECT_EQ(Decide("subscribe", "EQ.DELL"), EA_ERR_PERMISSION_DENIED);
  ASSERT_TRUE(Settle());  // the group's listen
  const std::string group =
      grouptest::RecordMessage(grouptest::Record({grouptest::T("EQ.DELL"), grouptest::T("FX.*")}));
  Publish("GROUP.X", group);
  EXPECT_EQ(Decide("subscribe", "EQ.DELL"), EA_OK);
  EXPECT_EQ(Decide("subscribe", "FX.EUR"), EA_OK);
  EXPECT_EQ(Decide("subscribe", "ZZ.Q"), EA_ERR_PERMISSION_DENIED);
  // The station record is dropped: the user record decides again.
  Publish(Subject("ann@" + station_), earec::Drop(7));
  EXPECT_EQ(Ea_IsServiceEntitled(nullptr, "subscribe", "MOX"), EA_SERVICE_PART_GRANTED);
}

TEST_F(EaLibrary, GroupDroppedBeforeItsFirstRecordStillRevokes) {
  Create("ann");
  // GROUP.BANNED and GROUP.FX are dropped before their first record,
  // GROUP.KEPT is not.
  Publish(Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""},
                                               {1, "subscribe", "MOX", "@GROUP.BANNED", ""},
                                               {1, "subscribe", "MOX", "@GROUP.KEPT", ""},
                                               {0, "subscribe", "MOX", "@GROUP.FX", ""}})));
  // No group record yet: the revokes apply to every subject of the service.
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Decide("subscribe", "EQ.MSFT"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Decide("subscribe", "FX.EUR"), EA_ERR_PERMISSION_DENIED);
  ASSERT_TRUE(Settle());  // the groups' listens
  Publish("GROUP.BANNED", grouptest::DropMessage(7));
  Publish("GROUP.FX", grouptest::DropMessage(7));
  EXPECT_EQ(Decide("subscribe", "EQ.MSFT"), EA_ERR_PERMISSION_DENIED);
  ASSERT_TRUE(Settle());
  const auto publishGroup = [&](const char* subject, const char* item) {
    const std::string record = grouptest::RecordMessage(grouptest::Record({grouptest::T(item)}));
    ASSERT_EQ(ryx_Send(pub_->session(), subject, RYXMSG_TYPE_OPAQUE, uint32_t(record.size()),
                       record.data()),
              0);
  };
  publishGroup("GROUP.KEPT", "EQ.DELL");
  publishGroup("GROUP.BANNED", "EQ.IBM");
  publishGroup("GROUP.FX", "FX.EUR");
  EXPECT_TRUE(RunUntil([&] { return Decide("subscribe", "EQ.MSFT") == EA_OK; }));
  EXPECT_EQ(Decide("subscribe", "EQ.DELL"), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Decide("subscribe", "EQ.IBM"), EA_ERR_PERMISSION_DENIED);
  EXPECT_TRUE(RunUntil([&] { return Decide("subscribe", "FX.EUR") == EA_OK; }));
}

// Revokes scoped to a group whose contents are not known, current and
// complete: the group waits for its first record, has none, was dropped,
// nests a dropped subgroup, cannot be flattened, or gives the values of a
// revoke's condition.
class EaRevokingGroups : public EaLibrary {
 protected:
  // The grant of every EQ subject and the revoke of a group's subjects, with
  // a grant of every IDN page that no revoke touches.
  void Revoking(const std::vector<std::string>& groups, const std::string& cbe = "") {
    std::vector<Entry> entries = {{0, "subscribe", "MOX", "EQ.*", ""},
                                  {0, "subscribe", "IDN", "*", ""}};
    for (const std::string& g : groups)
      entries.push_back(
          cbe.empty() ? Entry{1, "subscribe", "MOX", "@" + g, ""} : Entry{1, "subscribe", "MOX", "EQ.*", cbe});
    Publish(Subject("ann"), earec::PermRecord(P(entries)));
    ASSERT_TRUE(Settle());  // the groups' listens
  }
  void Send(const std::string& subject, const std::string& bytes, quor3d_test::Client* from = nullptr) {
    if (from == nullptr) from = pub_.get();
    ASSERT_EQ(ryx_Send(from->session(), subject.c_str(), RYXMSG_TYPE_OPAQUE, uint32_t(bytes.size()),
                       bytes.data()),
              0);
  }
  void Group(const std::string& subject, const std::vector<grouptest::Desc>& items) {
    Send(subject, grouptest::RecordMessage(grouptest::Record(items)));
  }
  _Group_Entry_struct* GroupEntry(const std::string& name) {
    _Group_Entry_struct* e = nullptr;
    lib_->groups->groups->Lookup(lib_->groups->groups, name.c_str(), &e, nullptr);
    return e;
  }
  // The decisions on EQ.AAA, EQ.BBB and the IDN page 7, as "AAA BBB IDN"
  // with + for allowed and - for denied.
  std::string Seen(const char* extra = nullptr) {
    auto mark = [](Ea_Errorcode_enum rc) {
      return rc == EA_OK ? "+" : rc == EA_ERR_PERMISSION_DENIED ? "-" : "?";
    };
    std::string out = std::string(mark(Decide("subscribe", "EQ.AAA"))) +
                      mark(Decide("subscribe", "EQ.BBB")) +
                      mark(Ea_IsEntitled(nullptr, "subscribe", "IDN", "7", EA_PROPERTY_EOA));
    if (extra != nullptr) out += mark(Decide("subscribe", extra));
    return out;
  }
  bool SeenSoon(const std::string& want, const char* extra = nullptr) {
    return RunUntil([&] { return Seen(extra) == want; }, 5000);
  }
  // A chain of nested groups under a revoke on GROUP.N0.
  void Chain();
};

TEST_F(EaRevokingGroups, UntilTheGroupHasARecordEverySubjectIsRefused) {
  // The not-found time-out some 150 ms after the listen.
  _Group_timer_unit_ms = 5;
  Create("ann");
  Revoking({"GROUP.BANNED", "GROUP.NF"});
  // Waiting for the first records: every EQ subject, no IDN page.
  EXPECT_EQ(Seen(), "--+");
  // GROUP.NF is answered "not found", GROUP.BANNED's time-out runs out.
  Send("GROUP.NF", grouptest::NotFoundMessage());
  ASSERT_TRUE(RunUntil([&] {
    return GroupEntry("GROUP.NF")->state == 3 && GroupEntry("GROUP.BANNED")->state == 3;
  }));
  EXPECT_EQ(Seen(), "--+");
  Group("GROUP.BANNED", {grouptest::T("EQ.AAA")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.BANNED")->state == 2; }));
  EXPECT_EQ(Seen(), "--+");  // GROUP.NF is still unknown
  Group("GROUP.NF", {});     // a record without items: known and empty
  EXPECT_TRUE(SeenSoon("-++"));
}

TEST_F(EaRevokingGroups, ADropKeepsTheGroupUntilItsNextRecord) {
  Create("ann");
  Revoking({"GROUP.BANNED"});
  Group("GROUP.BANNED", {grouptest::T("EQ.AAA")});
  ASSERT_TRUE(SeenSoon("-++"));
  // Drops sent by another publisher than the group's.
  quor3d_test::Client other(daemon_.text());
  ASSERT_TRUE(other.ok());
  for (int status : {1, 7, 23}) {
    SCOPED_TRACE(status);
    const uint32_t before = lib_->change_counter;
    Send("GROUP.BANNED", grouptest::DropMessage(status), &other);
    ASSERT_TRUE(RunUntil([&] { return lib_->change_counter != before; }));
    EXPECT_EQ(GroupEntry("GROUP.BANNED")->state, 3);
    EXPECT_EQ(Seen(), "-++");
    ASSERT_TRUE(Settle());  // listening again
    Group("GROUP.BANNED", {grouptest::T("EQ.AAA")});
    ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.BANNED")->state == 2; }));
    EXPECT_EQ(Seen(), "-++");
  }
  // The record after a drop replaces what the drop kept.
  Send("GROUP.BANNED", grouptest::DropMessage(7), &other);
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.BANNED")->state == 3; }));
  ASSERT_TRUE(Settle());
  Group("GROUP.BANNED", {grouptest::T("EQ.DDD")});
  EXPECT_TRUE(SeenSoon("+++-", "EQ.DDD"));
}

TEST_F(EaRevokingGroups, ADroppedSubgroupKeepsItsParentsRevoke) {
  Create("ann");
  Revoking({"GROUP.BANNED"});
  Group("GROUP.BANNED", {grouptest::T("EQ.ZZZ"), grouptest::S("GROUP.SUB")});
  // The subgroup waits for its record: the revoke refuses every subject.
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.SUB") != nullptr; }));
  EXPECT_EQ(Seen("EQ.ZZZ"), "--+-");
  ASSERT_TRUE(Settle());
  Group("GROUP.SUB", {grouptest::T("EQ.AAA")});
  ASSERT_TRUE(SeenSoon("-++-", "EQ.ZZZ"));
  int round = 0;
  for (int status : {1, 7}) {
    SCOPED_TRACE(status);
    const uint32_t before = lib_->change_counter;
    Send("GROUP.SUB", grouptest::DropMessage(status));
    ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.SUB")->state == 3; }));
    // The parent hears of the drop and keeps the subgroup's subjects.
    EXPECT_NE(lib_->change_counter, before);
    EXPECT_EQ(Seen("EQ.ZZZ"), "-++-");
    // The parent published again unchanged.
    Group("GROUP.BANNED", {grouptest::T("EQ.ZZZ"), grouptest::S("GROUP.SUB")});
    RunUntil([] { return false; }, 100);
    EXPECT_EQ(Seen("EQ.ZZZ"), "-++-");
    // The subgroup's next record reaches the parent: what it adds is refused.
    ASSERT_TRUE(Settle());
    const std::string added = "EQ.NEW" + std::to_string(++round);
    Group("GROUP.SUB", {grouptest::T("EQ.AAA"), grouptest::T(added)});
    EXPECT_TRUE(SeenSoon("-++-", added.c_str()));
  }
}

TEST_F(EaRevokingGroups, TheFirstRecordAfterADropLoadsTheGroupWhateverItsHeader) {
  Create("ann");
  Revoking({"GROUP.P"});
  Group("GROUP.P", {grouptest::T("EQ.BBB")});
  ASSERT_TRUE(SeenSoon("+-+"));
  Send("GROUP.P", grouptest::DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.P")->state == 3; }));
  ASSERT_TRUE(Settle());
  // A record carrying this library's own host, user, process, identity and
  // sequence.
  const _Group_Entry_struct* p = GroupEntry("GROUP.P");
  grouptest::Header h;
  h.host = p->instance->host_id;
  h.user = p->instance->user_id;
  h.pid = p->instance->process_id;
  h.identity = p->identity;
  h.sequence = p->sequence;
  Send("GROUP.P", grouptest::RecordMessage(grouptest::Record({grouptest::T("EQ.AAA")}, h)));
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.P")->state == 2; }));
  EXPECT_EQ(GroupEntry("GROUP.P")->items->entries, 1);
  EXPECT_EQ(Seen(), "-++");
}

TEST_F(EaRevokingGroups, AParentThatCannotFollowASubgroupRefusesEverySubject) {
  Create("ann");
  // A name the database refuses, and one whose monitor is refused.
  const char* subs[] = {"TEAM.X", "GROUP.A..B"};
  for (int i = 0; i < 2; ++i) {
    const char* sub = subs[i];
    SCOPED_TRACE(sub);
    const std::string parent = "GROUP.P" + std::to_string(i);
    Revoking({parent});
    Group(parent, {grouptest::T("EQ.AAA"), grouptest::S(sub)});
    ASSERT_TRUE(RunUntil([&] { return GroupEntry(parent)->state == 2; }));
    EXPECT_EQ(Seen(), "--+");
    // The subgroup gone from the parent: the parent is whole again.
    Group(parent, {grouptest::S(sub, GROUP_ITEMSTATUS_REMOVED)});
    EXPECT_TRUE(SeenSoon("-++"));
  }
}

// A subgroup descriptor whose name the parent already holds as an item: the
// parent cannot follow that subgroup, so it is not whole, and the removal of
// the item does not make it whole either.
TEST_F(EaRevokingGroups, ASubgroupNamedAsAnItemOfTheParentRefusesEverySubject) {
  Create("ann");
  Revoking({"GROUP.P"});
  Group("GROUP.P", {grouptest::T("GROUP.A"), grouptest::S("GROUP.A")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.P")->state == 2; }));
  EXPECT_EQ(Seen(), "--+");
  Group("GROUP.P", {grouptest::T("GROUP.A", GROUP_ITEMSTATUS_REMOVED)});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.P")->items->entries == 0; }));
  EXPECT_EQ(Seen(), "--+");
  // The item removed and the subgroup added by one record: the item is
  // confirmed, not turned into a subgroup.
  Revoking({"GROUP.Q"});
  Group("GROUP.Q", {grouptest::T("GROUP.A")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.Q")->state == 2; }));
  EXPECT_EQ(Seen(), "+++");
  Group("GROUP.Q", {grouptest::T("GROUP.A", GROUP_ITEMSTATUS_REMOVED), grouptest::S("GROUP.A")});
  EXPECT_TRUE(SeenSoon("--+"));
}

TEST_F(EaRevokingGroups, ACycleRefusesEverySubjectWhileItStandsWhateverTheOrder) {
  Create("ann");
  std::string seen[2];
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    // A = {EQ.AAA, @B}, B = {EQ.BBB, @A}; the revoke names A, and a grant
    // of another service keeps B monitored from the start.
    const std::string a = "GROUP.A" + std::to_string(order);
    const std::string b = "GROUP.B" + std::to_string(order);
    Publish(Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""},
                                                 {0, "subscribe", "IDN", "*", ""},
                                                 {1, "subscribe", "MOX", "@" + a, ""},
                                                 {0, "subscribe", "ZZZ", "@" + b, ""},
                                                 {0, "subscribe", "ZZZ", "@" + a, ""}})));
    ASSERT_TRUE(Settle());
    const std::vector<grouptest::Desc> records[2] = {{grouptest::T("EQ.AAA"), grouptest::S(b)},
                                                     {grouptest::T("EQ.BBB"), grouptest::S(a)}};
    const std::string names[2] = {a, b};
    for (int i : {order, 1 - order}) {
      Group(names[i], records[i]);
      ASSERT_TRUE(RunUntil([&] { return GroupEntry(names[i])->state == 2; }));
    }
    EXPECT_EQ(Seen("EQ.CCC"), "--+-");
    // A grant through A reads A's names meanwhile (what A holds of its own).
    EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "ZZZ", "EQ.CCC", EA_PROPERTY_EOA),
              EA_ERR_PERMISSION_DENIED);
    // B no longer names A: A = {EQ.AAA, @B}, B = {EQ.BBB}.
    Group(b, {grouptest::S(a, GROUP_ITEMSTATUS_REMOVED)});
    EXPECT_TRUE(SeenSoon("--++", "EQ.CCC"));
    seen[order] = Seen("EQ.CCC");
  }
  EXPECT_EQ(seen[0], seen[1]);
}

// GROUP.N0 holds EQ.AAA and GROUP.N1, each GROUP.Nk holds GROUP.Nk+1, down
// to GROUP.N64 (64 levels below GROUP.N0), which holds EQ.LEAF.
constexpr int kLevels = 65;

void EaRevokingGroups::Chain() {
  for (int i = 0; i < kLevels; ++i) {
    const std::string name = "GROUP.N" + std::to_string(i);
    ASSERT_TRUE(RunUntil([&] { return GroupEntry(name) != nullptr; }));
    ASSERT_TRUE(Settle());
    std::vector<grouptest::Desc> items;
    if (i == 0) items.push_back(grouptest::T("EQ.AAA"));
    items.push_back(i + 1 < kLevels ? grouptest::S("GROUP.N" + std::to_string(i + 1))
                                    : grouptest::T("EQ.LEAF"));
    Group(name, items);
    ASSERT_TRUE(RunUntil([&] { return GroupEntry(name)->state == 2; }));
  }
}

TEST_F(EaRevokingGroups, AGroupNestedTooDeepRefusesEverySubject) {
  Create("ann");
  Revoking({"GROUP.N0"});
  Chain();
  EXPECT_EQ(Seen("EQ.LEAF"), "-++-");
  // One level more, and GROUP.N0 flattened again.
  const std::string last = "GROUP.N" + std::to_string(kLevels - 1);
  Group(last, {grouptest::S("GROUP.DEEP")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.DEEP") != nullptr; }));
  ASSERT_TRUE(Settle());
  Group("GROUP.DEEP", {grouptest::T("EQ.DEEP")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.DEEP")->state == 2; }));
  Group("GROUP.N0", {grouptest::T("EQ.CCC")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.N0")->items->entries == 3; }));
  EXPECT_EQ(Seen("EQ.LEAF"), "--+-");
}

// A condition's group nested deeper than its text is rendered: the values
// cannot be read, so the condition is damaged (its decisions refused), not
// read as an empty list, which would let "!=" hold for every value.
TEST_F(EaRevokingGroups, AConditionsGroupNestedTooDeepToReadIsDamage) {
  Create("ann");
  Publish(Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "FX.*", "CODE!=@GROUP.N0"}})));
  ASSERT_TRUE(Settle());  // the group's listen
  Chain();
  const std::string last = "GROUP.N" + std::to_string(kLevels - 1);
  Group(last, {grouptest::S("GROUP.DEEP")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.DEEP") != nullptr; }));
  ASSERT_TRUE(Settle());
  Group("GROUP.DEEP", {grouptest::T("10")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.DEEP")->state == 2; }));
  // A delivery of GROUP.N0 reads its text again.
  Group("GROUP.N0", {grouptest::T("20")});
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.N0")->items->entries == 3; }));
  const _Ea_Record_struct* ann = _Ea_Record_Find(lib_, "ann");
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(ann->sets, nullptr);
  EXPECT_NE(_EaCBE_Damaged(ann->sets->entitlements->cbe_list), 0);
  for (int32_t code : {10, 20, 30}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(DecideOn("FX.EUR", code), EA_ERR_PERMISSION_DENIED);
  }
}

TEST_F(EaRevokingGroups, ADropKeepsEveryLevelFlatteningRenders) {
  Create("ann");
  Revoking({"GROUP.N0"});
  Chain();
  EXPECT_EQ(Seen("EQ.LEAF"), "-++-");
  // What the drop keeps reaches as deep as the flattening did.
  Send("GROUP.N0", grouptest::DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.N0")->state == 3; }));
  EXPECT_EQ(Seen("EQ.LEAF"), "-++-");
}

// The nesting limit does not depend on how the chain is flattened: with no
// subgroup flattened beforehand, the next delivery of GROUP.N0 flattens all
// 64 levels from scratch, and the revoke holds as it did when each level had
// been flattened in turn (one level more is refused either way, above).
TEST_F(EaRevokingGroups, AChainAtTheNestingLimitFlattensFromScratchAsLevelByLevel) {
  Create("ann");
  Revoking({"GROUP.N0"});
  Chain();
  EXPECT_EQ(Seen("EQ.LEAF"), "-++-");
  for (int i = 1; i < kLevels; ++i) _Group_DropFlat(GroupEntry("GROUP.N" + std::to_string(i)));
  const uint32_t before = lib_->change_counter;
  Send("GROUP.N0", grouptest::RecordMessage(grouptest::Record({grouptest::T("EQ.CCC")})));
  ASSERT_TRUE(RunUntil([&] { return lib_->change_counter != before; }));
  EXPECT_NE(GroupEntry("GROUP.N0")->flat, nullptr);
  EXPECT_EQ(Seen("EQ.LEAF"), "-++-");
  EXPECT_EQ(Seen("EQ.CCC"), "-++-");
}

TEST_F(EaRevokingGroups, ARevokeConditionKeepsItsGroupValues) {
  Create("ann");
  Revoking({"GROUP.CODES"}, "CODE=@GROUP.CODES");
  const auto code = [&](const char* message) {
    const Ea_Errorcode_enum rc =
        Ea_IsEntitled(nullptr, "subscribe", "MOX", "EQ.AAA", EA_PROPERTY_MSG_TYPE, intptr_t(1),
                      EA_PROPERTY_MSG_PTR, message, EA_PROPERTY_EOA);
    return rc == EA_OK ? '+' : rc == EA_ERR_PERMISSION_DENIED ? '-' : '?';
  };
  const auto codes = [&] {
    return std::string{code("CODE=10"), code("CODE=99"), code("PRICE=10")};
  };
  // Without the group's values the condition holds for every message with
  // the field; without the field it does not.
  EXPECT_EQ(codes(), "--+");
  EXPECT_EQ(Decide("subscribe", "EQ.AAA"), EA_OK);  // no message: skipped
  Group("GROUP.CODES", {grouptest::T("10"), grouptest::T("20")});
  ASSERT_TRUE(RunUntil([&] { return codes() == "-++"; }));
  for (int status : {1, 7}) {
    SCOPED_TRACE(status);
    const uint32_t before = lib_->change_counter;
    Send("GROUP.CODES", grouptest::DropMessage(status));
    ASSERT_TRUE(RunUntil([&] { return lib_->change_counter != before; }));
    EXPECT_EQ(codes(), "-++");
    ASSERT_TRUE(Settle());
    Group("GROUP.CODES", {grouptest::T("10"), grouptest::T("20")});
    ASSERT_TRUE(RunUntil([&] { return GroupEntry("GROUP.CODES")->state == 2; }));
    EXPECT_EQ(codes(), "-++");
  }
}

TEST_F(EaLibrary, VersionsFromTheConfigurationRecord) {
  Create("ann");
  const struct {
    int sent;
    int want;
  } cases[] = {{2, 2}, {3, 3}, {5, 3}, {-1, 3}, {4, 4}, {0, 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    PublishConfig(k.sent, "110", "", 0);
    EXPECT_EQ(Ea_EntitlementsVersion(), k.want);
    int16_t version = 0;
    ASSERT_EQ(Ea_GetEntlConfig(lib_, EA_PROPERTY_CONFIG_VERSION, &version, EA_PROPERTY_EOA), EA_OK);
    EXPECT_EQ(version, k.sent);  // the configuration keeps what was read
  }
}

TEST_F(EaLibrary, AdministrationRightsAndMessages) {
  Create("ann");
  pub_->Listen("USER.CONFIG.ENTL.SYS");
  pub_->Listen("USER.PERM.>");
  ASSERT_TRUE(pub_->Settle());
  const std::string host = _Ea_CurrentHost();

  // An ordinary user.
  PublishConfig(4, "110", "", 0);
  EXPECT_EQ(Ea_MyLevel(nullptr), 0);
  EXPECT_EQ(Ea_AddEntitlement(nullptr, "grant", "bob", "subscribe", "MOX", "EQ.*", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_VERSION, intptr_t(3), EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_Record_Drop(nullptr, "bob", 1, EA_PROPERTY_EOA), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_Record_Drop(nullptr, "bob", 1, EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_Record_Drop(nullptr, "ann", 1, EA_PROPERTY_EOA), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(
      Ea_Record_Property_Set(nullptr, "bob", nullptr, EA_PROPERTY_GROUP, "@desk", EA_PROPERTY_EOA),
      EA_ERR_PERMISSION_DENIED);
  // ... but drops its own station record.
  EXPECT_EQ(Ea_Record_Drop(nullptr, "ann", 1, EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA), EA_OK);
  // The bypass property replaces the right.
  EXPECT_EQ(
      Ea_Record_Drop(nullptr, "bob", 3, EA_PROPERTY_BYPASS_FLAG, intptr_t(1), EA_PROPERTY_EOA),
      EA_OK);

  // An administrator: version and semantics, not the list.
  PublishConfig(4, "110", "ann", 1);
  EXPECT_EQ(Ea_MyLevel(nullptr), 2);
  EXPECT_EQ(Ea_UserLevel(nullptr, "ann"), 2);
  EXPECT_EQ(Ea_UserLevel(nullptr, "root"), 1);
  EXPECT_EQ(Ea_UserLevel(nullptr, "bob"), 0);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_ADD, "bob", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_VERSION, intptr_t(5), EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_BYPASS_FLAG, intptr_t(2), EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  // Nothing differs: nothing is sent.
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_VERSION, intptr_t(4), EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_VERSION, intptr_t(3),
                             EA_PROPERTY_CONFIG_BYPASS_FLAG, intptr_t(0), EA_PROPERTY_EOA),
            EA_OK);
  // The library hears its own change before the next record from the test.
  ASSERT_TRUE(RunUntil([&] { return lib_->config.system_version == 3; }));

  // Root: the list.
  Ea_SetUsername("root");
  PublishConfig(4, "110", "ann", 1);
  EXPECT_EQ(Ea_MyLevel(nullptr), 1);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_ADD, "ann", EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_DROP, "root", EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_COUNT, intptr_t(1), EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);  // the count without the list
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_ADD, "bob",
                             EA_PROPERTY_CONFIG_ADMIN_ADD, "cy", EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_ADD, "bob", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_DROP, "ann", EA_PROPERTY_EOA),
            EA_OK);
  const char* names[2] = {"cy", "dee"};
  EXPECT_EQ(Ea_SetEntlConfig(nullptr, EA_PROPERTY_CONFIG_ADMIN_COUNT, intptr_t(2),
                             EA_PROPERTY_CONFIG_ADMIN_LIST, names, EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(Ea_Record_Drop(nullptr, "bob", 2, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Record_Drop(nullptr, "bob", 2, EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(
      Ea_Record_Property_Set(nullptr, "bob", nullptr, EA_PROPERTY_GROUP, "@desk", EA_PROPERTY_EOA),
      EA_OK);
  EXPECT_EQ(
      Ea_Record_Property_Set(nullptr, "bob", "st", EA_PROPERTY_MNEMONIC, "m7", EA_PROPERTY_EOA),
      EA_OK);

  const std::string drop = " " + host + " ";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"USER.PERM.ann@st.SYS",
       "MSG_TYPE=4/4 REC_TYPE=0/4 REC_STATUS=7/4 SEQNO=0/4 DROP=ann" + drop + "1"},
      {"USER.PERM.bob.SYS",
       "MSG_TYPE=4/4 REC_TYPE=0/4 REC_STATUS=1/4 SEQNO=0/4 DROP=ann" + drop + "3"},
      {"USER.CONFIG.ENTL.SYS",
       "ENTL_ADMIN_UIDS=ann  ENTL_UID_CNT=1/2 ENTL_RECORD_VER=1/2 ENTL_SYSTEM_VER=3/2 "
       "ENTL_SEMANTICS=010"},
      {"USER.CONFIG.ENTL.SYS",
       "ENTL_ADMIN_UIDS=ann bob ENTL_UID_CNT=2/2 ENTL_RECORD_VER=1/2 ENTL_SYSTEM_VER=4/2 "
       "ENTL_SEMANTICS=110"},
      {"USER.CONFIG.ENTL.SYS",
       "ENTL_ADMIN_UIDS= ENTL_UID_CNT=0/2 ENTL_RECORD_VER=1/2 ENTL_SYSTEM_VER=4/2 "
       "ENTL_SEMANTICS=110"},
      {"USER.CONFIG.ENTL.SYS",
       "ENTL_ADMIN_UIDS=cy dee  ENTL_UID_CNT=2/2 ENTL_RECORD_VER=1/2 ENTL_SYSTEM_VER=4/2 "
       "ENTL_SEMANTICS=110"},
      {"USER.PERM.bob@st.SYS",
       "MSG_TYPE=4/4 REC_TYPE=0/4 REC_STATUS=23/4 SEQNO=0/4 DROP=root" + drop + "2"},
      {"USER.PERM.bob.SYS",
       "MSG_TYPE=0/4 REC_TYPE=4084/4 REC_STATUS=0/4 SEQNO=0/4 USER_PERM_GROUP=@desk"},
      {"USER.PERM.bob@st.SYS",
       "MSG_TYPE=0/4 REC_TYPE=4084/4 REC_STATUS=0/4 SEQNO=0/4 USER_PERM_MNEMONIC=m7"},
  };
  // The records published by the test (opaque) come back too: skip them.
  std::vector<const quor3d_test::Got*> seen;
  ASSERT_TRUE(pub_->RunUntil([&] {
    seen.clear();
    for (const auto& g : pub_->got) {
      if (g.type != RYXMSG_TYPE_MSG) continue;
      seen.push_back(&g);
    }
    return seen.size() >= want.size();
  }));
  std::string all;
  for (const quor3d_test::Got* g : seen)
    all += g->subject + " " + Render(bus_, g->bytes.data()) + "\n";
  ASSERT_EQ(seen.size(), want.size()) << all;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i]->subject, want[i].first);
    EXPECT_EQ(Render(bus_, seen[i]->bytes.data()), want[i].second);
  }
}

TEST_F(EaLibrary, AdministrationArguments) {
  Ea_SetUsername("root");
  ASSERT_EQ(Ea_LibCreate(&lib_, EA_PROPERTY_USE_RYX, bus_, EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_MyLevel(lib_), 1);
  // Callback caches made below never reach their wait's end.
  _Ea_Entitlements_timeout_unit_ms = 1000;
  const std::string long_user(61, 'u');
  const struct {
    const char* what;
    Ea_Errorcode_enum got;
    Ea_Errorcode_enum want;
  } cases[] = {
      {"page subject of MOX",
       Ea_AddEntitlement(lib_, "grant", "bob", "subscribe", "MOX", "x.PAGE.1", EA_PROPERTY_EOA),
       EA_ERR_SERVICE_SUBJECT_MISMATCH},
      {"USER. subject of MOX",
       Ea_AddEntitlement(lib_, "grant", "bob", "subscribe", "MOX", "USER.X", EA_PROPERTY_EOA),
       EA_ERR_ENTITLE_OP_DENIED},
      {"bad operation",
       Ea_AddEntitlement(lib_, "give", "bob", "subscribe", "MOX", "EQ.*", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"bad method",
       Ea_AddEntitlement(lib_, "grant", "bob", "read", "MOX", "EQ.*", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"empty subject",
       Ea_AddEntitlement(lib_, "grant", "bob", "subscribe", "MOX", "", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"unknown property",
       Ea_AddEntitlement(lib_, "grant", "bob", "subscribe", "MOX", "EQ.*", EA_PROPERTY_GROUP, "g",
                         EA_PROPERTY_EOA),
       EA_ERR_UNSUPPORTED_PROPERTY},
      {"target past the request's area",
       Ea_AddEntitlement(lib_, "grant", long_user.c_str(), "subscribe", "MOX", "EQ.*",
                         EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"target with a station past the area",
       Ea_AddEntitlement(lib_, "grant", "bob", "subscribe", "MOX", "EQ.*", EA_PROPERTY_STATION,
                         std::string(56, 's').c_str(), EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      // The request itself cannot be sent (see the porting notes).
      {"grant request",
       Ea_AddEntitlement(lib_, "revoke", "bob", "subscribe", "MOX", "EQ.*", EA_PROPERTY_CBE,
                         "PRICE<10", EA_PROPERTY_EOA),
       EA_ERR_NOMEM},
      {"group on a station record",
       Ea_Record_Property_Set(lib_, "bob", "st", EA_PROPERTY_GROUP, "@desk", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"mnemonic on a plain record",
       Ea_Record_Property_Set(lib_, "bob", "", EA_PROPERTY_MNEMONIC, "m7", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"group naming itself",
       Ea_Record_Property_Set(lib_, "bob", nullptr, EA_PROPERTY_GROUP, "bob", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"group of 64 characters",
       Ea_Record_Property_Set(lib_, "bob", nullptr, EA_PROPERTY_GROUP, std::string(64, 'g').c_str(),
                              EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"update subject past its area",
       Ea_Record_Property_Set(lib_, std::string(62, 'u').c_str(), nullptr, EA_PROPERTY_GROUP, "@g",
                              EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"mnemonic update past its area",
       Ea_Record_Property_Set(lib_, std::string(40, 'u').c_str(), std::string(22, 's').c_str(),
                              EA_PROPERTY_MNEMONIC, "m", EA_PROPERTY_EOA),
       EA_ERR_BAD_PARAM},
      {"empty group: nothing sent",
       Ea_Record_Property_Set(lib_, "bob", nullptr, EA_PROPERTY_GROUP, "", EA_PROPERTY_EOA), EA_OK},
      {"empty user", Ea_Record_Property_Set(lib_, "", nullptr, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM},
      {"drop type", Ea_Record_Drop(lib_, "bob", 4, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM},
      {"drop subject of 500",
       Ea_Record_Drop(lib_, std::string(486, 'u').c_str(), 1, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM},
      {"no such record", Ea_Record_Property_Get(lib_, "nobody", nullptr, EA_PROPERTY_EOA),
       EA_ERR_NOT_FOUND},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.got, k.want);
  }

  // Reading a record's group and mnemonic.
  Ea_Cache* c = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "bob", EA_PROPERTY_STATION, "st",
                                 EA_PROPERTY_ASYNC_CALLBACK, Quiet, EA_PROPERTY_EOA),
            EA_OK);
  ASSERT_TRUE(Settle());
  Publish(Subject("bob@st"), earec::PermRecord(P({}, "", "m9")));
  Publish(Subject("bob"), earec::PermRecord(P({}, "@desk")));
  ASSERT_TRUE(RunUntil([&] {
    const _Ea_Record_struct* st = _Ea_Record_Find(lib_, "bob@st");
    const _Ea_Record_struct* plain = _Ea_Record_Find(lib_, "bob");
    return st != nullptr && st->mnemonic != nullptr && plain != nullptr && plain->group != nullptr;
  }));
  char* group = nullptr;
  char* mnemonic = nullptr;
  EXPECT_EQ(
      Ea_Record_Property_Get(lib_, "bob", nullptr, EA_PROPERTY_GROUP, &group, EA_PROPERTY_EOA),
      EA_OK);
  EXPECT_STREQ(group, "@desk");
  EXPECT_EQ(
      Ea_Record_Property_Get(lib_, "bob", "st", EA_PROPERTY_MNEMONIC, &mnemonic, EA_PROPERTY_EOA),
      EA_OK);
  EXPECT_STREQ(mnemonic, "m9");
  EXPECT_EQ(Ea_Record_Property_Get(lib_, "bob", "st", EA_PROPERTY_GROUP, &group, EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  std::free(group);
  std::free(mnemonic);
  Ea_CacheEntitlementsDestroy(&c, 0);
}

// A subscriber as a publisher's table sees it.
class Subscriber : public MoxQuor3SubHandle {
 public:
  Subscriber(const char* subject, const char* user, const char* host)
      : subject_(subject), user_(user), host_(host) {}
  const char* Subject() override { return subject_; }
  const char* UserName() override { return user_; }
  const char* HostName() override { return host_; }

 private:
  const char* subject_;
  const char* user_;
  const char* host_;
};

class Update : public MoxQuor3SubUpdate {
 public:
  Update(const char* subject, std::string bytes) : subject_(subject), bytes_(std::move(bytes)) {}
  const char* Subject() override { return subject_; }
  void* UpdateData() override { return bytes_.empty() ? nullptr : &bytes_[0]; }
  uint32_t DataSize() override { return uint32_t(bytes_.size()); }

 private:
  const char* subject_;
  std::string bytes_;
};

std::string Packed(const char* field, int32_t value) {
  MoxMsg m;
  m.Append(field, value);
  char* p = m.Packed();
  return std::string(p, size_t(MoxMsg::MessageSize(p)) + MOXMSG_HEADER_SIZE);
}

TEST_F(EaLibrary, EachQuor3SubscriberIsDecidedOnItsOwnRecords) {
  Subscriber ibm1("EQ.IBM", "sub1", "h");
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm1, nullptr), 1);  // no library: nothing to enforce
  Create("ann");
  // The subscribers' caches never reach their wait's end: records decide.
  _Ea_Entitlements_timeout_unit_ms = 1000;
  // The publisher's own rights play no part.
  Publish(Subject("ann"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""}})));
  Subscriber ibm2("EQ.IBM", "sub2", "");
  Subscriber dell2("EQ.DELL", "sub2", "");
  Subscriber ibm_root("EQ.IBM", "root", "h");
  // A new subscriber: refused while its records are awaited.
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm1, nullptr), 0);
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm2, nullptr), 0);
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm_root, nullptr), 0);
  ASSERT_TRUE(Settle());
  Publish(Subject("sub1@h:0"), earec::PermRecord(P()));
  Publish(Subject("sub1"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""},
                                                {1, "subscribe", "MOX", "EQ.*", "PRICE>100"}})));
  Publish(Subject("sub2"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.DELL", ""}})));
  Publish(Subject("+"), earec::PermRecord(P()));
  Publish(Subject("root@h:0"), earec::NotFound());
  Publish(Subject("root"), earec::NotFound());
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm1, nullptr), 1);
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm2, nullptr), 0);
  EXPECT_EQ(Quor3_Ea_IsEntitled(&dell2, nullptr), 1);
  // A subscriber calling itself "root" has no records and no rights.
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm_root, nullptr), 0);
  // Updates: the revoke with a condition applies to the update's data.
  Update cheap("EQ.IBM", Packed("PRICE", 50));
  Update dear("EQ.IBM", Packed("PRICE", 150));
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm1, &cheap), 1);
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm1, &dear), 0);
  // A packed length past the update's bytes is refused.
  std::string cut = Packed("PRICE", 50);
  cut.resize(cut.size() - 2);
  Update short_update("EQ.IBM", cut);
  EXPECT_EQ(Quor3_Ea_IsEntitled(&ibm1, &short_update), 0);
  // One cache per subscriber, kept in the library's list.
  int subscribers = 0;
  for (_Ea_Cache_struct* c = lib_->caches; c != nullptr; c = c->list_next)
    subscribers += c->subscriber;
  EXPECT_EQ(subscribers, 3);
  // Past the limit a new subscriber is refused.
  const int32_t saved = _Ea_Subscriber_cache_limit;
  _Ea_Subscriber_cache_limit = 3;
  Subscriber other("EQ.IBM", "sub3", "");
  EXPECT_EQ(Quor3_Ea_IsEntitled(&other, nullptr), 0);
  _Ea_Subscriber_cache_limit = saved;
}

char Callout(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update, void*) {
  return static_cast<char>(Quor3_Ea_IsEntitled(handle, update));
}

struct Delivered {
  std::vector<int> types;
};

void OnData(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update) {
  static_cast<Delivered*>(handle->ClosureData())->types.push_back(update->MsgType());
}

// A publisher's service table against quor3d with the decision as its
// subscribe and update callouts: two subscribers with different records.
TEST_F(EaLibrary, Quor3TableDecidesEachSubscriber) {
  quor3d_test::Service svc;
  ASSERT_TRUE(svc.Start(daemon_, {"-service", "EQ"}));
  ASSERT_TRUE(svc.Ok("item EQ.IBM PRICE:int=50"));
  Create("ann");
  _Ea_Entitlements_timeout_unit_ms = 1000;
  MoxDummyEx table(0);
  ASSERT_EQ(table.StartDummyExS(bus_, nullptr).code, 0);
  ASSERT_EQ(table
                .SetProperty(MOX_PROPERTY_SUBSCRIBE_CALLOUT, Callout, MOX_PROPERTY_UPDATE_CALLOUT,
                             Callout, 0)
                .code,
            0);
  Delivered one, two, root;
  auto subscribe = [&](const char* user, Delivered* d, MoxQuor3SubHandle** h) {
    return table
        .Subscribe(h, "EQ.IBM", OnData, d, MOX_PROPERTY_USERNAME, user, MOX_PROPERTY_HOSTNAME, "h",
                   0)
        .code;
  };
  MoxQuor3SubHandle* h1 = nullptr;
  MoxQuor3SubHandle* h2 = nullptr;
  MoxQuor3SubHandle* hr = nullptr;
  // First calls: the subscribers' records are awaited.
  EXPECT_NE(subscribe("sub1", &one, &h1), 0);
  EXPECT_NE(subscribe("sub2", &two, &h2), 0);
  EXPECT_NE(subscribe("root", &root, &hr), 0);
  ASSERT_TRUE(Settle());
  Publish(Subject("sub1@h:0"), earec::PermRecord(P()));
  Publish(Subject("sub1"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.*", ""},
                                                {1, "subscribe", "MOX", "EQ.*", "PRICE>100"}})));
  Publish(Subject("sub2@h:0"), earec::PermRecord(P()));
  Publish(Subject("sub2"), earec::PermRecord(P({{0, "subscribe", "MOX", "EQ.DELL", ""}})));
  Publish(Subject("+"), earec::PermRecord(P()));
  Publish(Subject("root@h:0"), earec::NotFound());
  Publish(Subject("root"), earec::NotFound());
  EXPECT_EQ(subscribe("sub1", &one, &h1), 0);
  EXPECT_NE(subscribe("sub2", &two, &h2), 0);
  EXPECT_NE(subscribe("root", &root, &hr), 0);
  ASSERT_TRUE(RunUntil([&] { return !one.types.empty(); }));
  // The subscriber's right is revoked while it runs: the next update ends
  // its data (the table hands the callout no content of the update, so the
  // conditional revoke does not apply there).
  ASSERT_TRUE(svc.Ok("update EQ.IBM PRICE:int=150"));
  ASSERT_TRUE(RunUntil([&] { return one.types.size() >= 2; }));
  EXPECT_NE(one.types.back(), MOX_MSG_DROP);
  Publish(Subject("sub1"), earec::PermRecord(P({{1, "subscribe", "MOX", "EQ.*", ""}})));
  ASSERT_TRUE(svc.Ok("update EQ.IBM PRICE:int=60"));
  ASSERT_TRUE(RunUntil([&] { return one.types.size() >= 3; }));
  EXPECT_EQ(one.types.back(), MOX_MSG_DROP);
  EXPECT_TRUE(two.types.empty());
  EXPECT_TRUE(root.types.empty());
  svc.child.Stop();
}

TEST(EaLinkRule, Table) {
  const struct {
    const char* from;
    const char* to;
    Ea_Errorcode_enum want;
  } cases[] = {
      {"ann", "@desk", EA_OK},
      {"ann@st", "@desk", EA_OK},
      {"@desk", "@floor", EA_OK},
      {"ann", "ann", EA_ERR_BAD_PARAM},
      {"ann", "+", EA_ERR_BAD_PARAM},
      {"+", "@desk", EA_ERR_BAD_PARAM},
      {"ann", "root", EA_ERR_BAD_PARAM},  // a user
      {nullptr, "@desk", EA_ERR_BAD_PARAM},
      {"ann", "", EA_ERR_BAD_PARAM},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.from != nullptr ? k.from : "(null)") + " -> " + k.to);
    EXPECT_EQ(Ea_Record_LinkAllowed(k.from, k.to, 0), k.want);
  }
  EXPECT_EQ(is_valid_user_name("root"), 1);
  EXPECT_EQ(is_valid_user_name("no-such-user-here"), 0);
  EXPECT_EQ(is_valid_user_name(""), 0);
}

TEST(EaNames, HelpersAndVersion) {
  char lowered[16];
  moxea_to_lower("AbC.D1", lowered);
  EXPECT_STREQ(lowered, "abc.d1");
  char host[] = "desk.example.com";
  moxea_subject_adjhostname(host);
  EXPECT_STREQ(host, "desk");
  char buffer[256];
  EXPECT_EQ(moxea_subject_gethostname(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::strchr(buffer, '.'), nullptr);
  int major = 1, minor = 1, patch = 1;
  EXPECT_EQ(Ea_LibraryVersion(&major, &minor, &patch, 0), EA_OK);
  EXPECT_EQ(major + minor + patch, 0);
  EXPECT_EQ(Ea_IsStub(), 0);
  EXPECT_EQ(Ea_Userid(), static_cast<int>(geteuid()));
  char* station = Ea_Stationname();
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(std::string(station), std::string(buffer) + ":0");
  std::free(station);
  EXPECT_EQ(Ea_SetUsername("zed"), 0);
  char* user = Ea_Username();
  EXPECT_STREQ(user, "zed");
  std::free(user);
  Ea_SetUsername(nullptr);
}

}  // namespace
