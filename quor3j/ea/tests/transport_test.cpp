// Permission and configuration records end to end: a test publisher sends
// them through ryxd (or sets them as items of quor3d in Quor3 mode) and a
// library on its own bus session fills, completes, changes and times out
// its caches; each test has its own daemons.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/ryx_evm.h"
#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/ea_ryx_int.h"
#include "ea_records.h"
#include "group_fixture.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxRyxEvm.h"
#include "processes.h"

namespace {

using earec::Entry;
using earec::Perm;

// Collects the codes passed to the callback, in order. Tests wait on the size of the list and then
// look at its values.
struct Calls {
  std::vector<int> codes;
};

// Cache callback. The closure may be null, in which case the code is dropped, and the variable
// arguments are not read.
void OnCache(Ea_Cache*, void* closure, int code, ...) {
  if (closure != nullptr) static_cast<Calls*>(closure)->codes.push_back(code);
}

std::string Subject(const std::string& name) { return "USER.PERM." + name + ".SYS"; }

// The three records carry different numbers of entries, two for the station, one for the user and
// one for the system. A total therefore tells which of them have arrived: all three make 4.
const Perm kStation{{{0, "subscribe", "MOX", "EQ.*", ""}, {1, "subscribe", "MOX", "EQ.BAD", ""}},
                    "",
                    "",
                    -1,
                    "",
                    true};
const Perm kUser{{{0, "publish", "MOX", "FX.>", ""}}, "", "desk", -1, "", true};
const Perm kSystem{{{0, "subscribe", "MOX", "PUB.*", ""}}, "", "", -1, "", true};

// Publishes records from a thread of its own on a synchronous session,
// again and again, until stopped: a library waiting synchronously sees them
// whenever its listens reach the daemon.
class Repeater {
 public:
  // Needed because a synchronous Ea_CacheEntitlements holds up the test's own thread, which then
  // cannot publish. The records are captured by value, so the thread does not depend on the
  // caller's strings.
  Repeater(const std::string& daemon, std::vector<std::pair<std::string, std::string>> records)
      : thread_([this, daemon, records] {
          ryx_Session s = nullptr;
          // Without a session the thread simply ends. The destructor can still join it, and the
          // test then fails for want of replies.
          if (ryx_InitSync(&s, "", "", daemon.c_str()) != 0) return;
          while (!stop_) {
            for (const auto& r : records)
              ryx_Send(s, r.first.c_str(), RYXMSG_TYPE_OPAQUE, uint32_t(r.second.size()),
                       r.second.data());
            // Gives the session a turn after each round instead of sending without a pause.
            ryx_NextMessage(s, 20);
          }
          ryx_Term(s);
        }) {}
  // Stops the loop before joining, otherwise the join would never return. In the tests the object
  // is destroyed at the end of the body, so its thread is gone before TearDown runs.
  ~Repeater() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Must be declared before the thread, because members are initialised in this order and the
  // thread reads the flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EaTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // These limits are global to the process. Several tests shorten them, so they are set here and
    // again in TearDown.
    _Ea_Entitlements_timeout = 5;
    _Ea_Entitlements_timeout_unit_ms = 1000;
    ASSERT_TRUE(daemon_.Start());
    pub_.reset(new quor3d_test::Client(daemon_.text()));
    ASSERT_TRUE(pub_->ok());
    ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", daemon_.text().c_str()), 0);
    // A timer that is always pending keeps the main loop turning, so RunUntil gets to look at its
    // condition and its deadline even when no message comes.
    session_.AddTimer(&tick_, 5, Tick, this);
  }
  // Takes things down from the top: caches, then the library that holds them, then the transport,
  // and only then the bus session they all use. The callbacks run during the destroy calls still
  // find their Calls objects, which live as long as the fixture.
  void TearDown() override {
    // By reference, so that the destroy call receives the address of the slot itself. Empty slots
    // are skipped.
    for (Ea_Cache*& c : caches_)
      if (c != nullptr) Ea_CacheEntitlementsDestroy(&c, 0);
    _Ea_LibFree(&lib_);
    _Ea_Transport_Shutdown();
    useQuor3 = 0;
    if (bus_ != nullptr) ryx_Term(bus_);
    session_.RemoveTimer(tick_);
    pub_.reset();
    _Ea_Entitlements_timeout = 5;
    _Ea_Entitlements_timeout_unit_ms = 1000;
  }
  // Sets the timer anew each time it fires and stores the new id in tick_, so TearDown removes the
  // one that is current.
  static void Tick(void* self, _MoxEventId*) {
    EaTransport* t = static_cast<EaTransport*>(self);
    t->session_.AddTimer(&t->tick_, 5, Tick, t);
  }
  // Kept out of SetUp because a test may first have to change the time limits or switch to Quor3
  // mode.
  void MakeLibrary() { ASSERT_EQ(_Ea_LibNew(&lib_, bus_, 0), EA_OK); }
  // Tests the condition before the first cycle, so one that already holds returns at once. The
  // deadline is looked at between cycles only, and false is returned when it passes.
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
    // The inbox is created on first use and then kept, so OnSettle is registered once for each
    // fixture.
    if (inbox_.empty()) {
      char buffer[100] = {0};
      ryx_ListenId id = nullptr;
      if (ryx_ListenInbox(bus_, &id, buffer, sizeof buffer, OnSettle, &settles_) != 0) return false;
      inbox_ = buffer;
    }
    // The session sends a message to itself through the daemon. When it comes back, the listens
    // sent before it have been dealt with.
    const int want = settles_ + 1;
    ryx_Send(bus_, inbox_.c_str(), RYXMSG_TYPE_STRING, 0, "settle");
    return RunUntil([&] { return settles_ >= want; });
  }
  static void OnSettle(ryx_Session, const void*, const void*, ryxmsg_Type, uint32_t, const void*,
                       void* closure) {
    ++*static_cast<int*>(closure);
  }
  // Returns once the publisher's session has settled as well. The library's session may not have
  // read the record yet, so tests follow this with RunUntil.
  void Publish(const std::string& name, const std::string& payload) {
    ASSERT_EQ(ryx_Send(pub_->session(), Subject(name).c_str(), RYXMSG_TYPE_OPAQUE,
                       uint32_t(payload.size()), payload.data()),
              0);
    ASSERT_TRUE(pub_->Settle());
  }
  // With a callback the call returns without waiting for the records. The Calls object is passed
  // as closure and must outlive the cache, and the property list has to end with EA_PROPERTY_EOA.
  // The cache is noted in caches_ so that TearDown destroys it.
  Ea_Cache* AsyncCache(const std::string& user, const std::string& station, Calls* calls) {
    Ea_Cache* c = nullptr;
    EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, user.c_str(), EA_PROPERTY_STATION, station.c_str(),
                                   EA_PROPERTY_ASYNC_CALLBACK, OnCache, EA_PROPERTY_ASYNC_CLOSURE,
                                   calls, EA_PROPERTY_EOA),
              EA_OK);
    caches_.push_back(c);
    return c;
  }
  Calls& C() {
    calls_.emplace_back();
    return calls_.back();
  }
  // Walks records, their sets and the entitlements in each set, and counts the last. Records
  // without a set add nothing.
  static size_t Entries(Ea_Cache* c) {
    size_t n = 0;
    for (_Ea_Record_struct* r = c->first; r != nullptr; r = r->next)
      for (_Ea_RecordPerm_struct* s = r->sets; s != nullptr; s = s->next)
        for (_Ea_Entitlement_struct* e = s->entitlements; e != nullptr; e = e->next) ++n;
    return n;
  }
  // Also true for a chain without records, so it says nothing about how many there are.
  static bool AllReplied(Ea_Cache* c) {
    for (_Ea_Record_struct* r = c->first; r != nullptr; r = r->next)
      if (!r->replied) return false;
    return true;
  }

  // A deque, because C() hands out references that the caches keep as closures, and adding to the
  // end of a deque leaves references to its elements valid.
  std::deque<Calls> calls_;
  quor3d_test::Daemon daemon_;
  std::unique_ptr<quor3d_test::Client> pub_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  _Ea_Lib_struct* lib_ = nullptr;
  std::vector<Ea_Cache*> caches_;
  std::string inbox_;
  int settles_ = 0;
};

TEST_F(EaTransport, SynchronousWaitFillsTheChain) {
  // A wait of 30 s: one that waited it out, the chain full, is told apart
  // from one that ended on the last reply.
  _Ea_Entitlements_timeout = 15;
  MakeLibrary();
  // Starts before the cache is requested and goes on sending, so it does not matter at what moment
  // the listens become active.
  Repeater repeat(daemon_.text(), {{Subject("ann@st"), earec::PermRecord(kStation)},
                                   {Subject("ann"), earec::PermRecord(kUser)},
                                   {Subject("+"), earec::PermRecord(kSystem)}});
  Ea_Cache* c = nullptr;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // half its limit
  EXPECT_EQ(Ea_Cache_Complete(c, 0), EA_OK);
  // Two station entries, one for the user and one for the system.
  EXPECT_EQ(Entries(c), 4u);
  // The station's record heads the chain and the user's comes second, so the mnemonic of kUser is
  // found there.
  EXPECT_STREQ(c->first->next->mnemonic, "desk");
  // No configuration record is published here, yet the flag is expected to be set. In the next
  // test, where nothing is answered at all, it stays 0.
  EXPECT_EQ(lib_->config_received, 1);
}

TEST_F(EaTransport, SynchronousWaitTimesOutWithEveryRecordRepliedAndEmpty) {
  // Two units of 50 ms make 100 ms. The wait lasts twice that, hence the lower bound of 200 ms
  // below.
  _Ea_Entitlements_timeout = 2;
  _Ea_Entitlements_timeout_unit_ms = 50;
  MakeLibrary();
  Ea_Cache* c = nullptr;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(c);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // A time-out marks the unanswered records as replied, so the cache counts as complete although
  // it holds no entry.
  EXPECT_TRUE(AllReplied(c));
  EXPECT_EQ(Entries(c), 0u);
  EXPECT_EQ(Ea_Cache_Complete(c, 0), EA_OK);
  EXPECT_EQ(lib_->config_received, 0);
  // The records no longer use the second session.
  for (_Ea_Record_struct* r = c->first; r != nullptr; r = r->next)
    EXPECT_EQ(r->session_sync, nullptr);
}

TEST_F(EaTransport, SynchronousWaitEndingDamagedFailsTheCache) {
  _Ea_Entitlements_timeout = 4;
  _Ea_Entitlements_timeout_unit_ms = 50;
  MakeLibrary();
  Perm damaged = kUser;
  // Declares 5 bytes for a list of another length, so each copy that arrives is damaged and no
  // good one ever replaces it.
  damaged.perm_len = 5;
  Repeater repeat(daemon_.text(), {{Subject("ann"), earec::PermRecord(damaged)}});
  Ea_Cache* c = nullptr;
  // The call reports EA_ERR_NOMEM for a damaged record. The caller's pointer stays null and the
  // library must not keep the half-built cache in its list.
  EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_EOA), EA_ERR_NOMEM);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(lib_->caches, nullptr);
}

TEST_F(EaTransport, CallbacksCompleteChangeAndDestroy) {
  MakeLibrary();
  Calls& calls = C();
  Ea_Cache* c = AsyncCache("ann", "st", &calls);
  // The listens have to be active before anything is published, since each record is sent only
  // once here. No callback may have come by then.
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(calls.codes.empty());
  Publish("ann@st", earec::PermRecord(kStation));
  Publish("ann", earec::PermRecord(kUser));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 2; }));
  // A "not found" is a full reply: it adds no entry, but as the last of three it completes the
  // chain.
  Publish("+", earec::NotFound());
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 3; }));
  EXPECT_EQ(calls.codes, (std::vector<int>{EA_STATECHANGE_UPDATE, EA_STATECHANGE_UPDATE,
                                           EA_STATECHANGE_NOW_COMPLETE}));
  EXPECT_EQ(Entries(c), 3u);
  // A change, a drop that reports, one that does not.
  Publish("+", earec::PermRecord(kSystem));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 4; }));
  EXPECT_EQ(calls.codes.back(), EA_STATECHANGE_UPDATE);
  EXPECT_EQ(Entries(c), 4u);
  Publish("ann", earec::Drop(23));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 5; }));
  // The drop with status 23 is reported with code 0, and the user's single entry goes, from 4 to
  // 3.
  EXPECT_EQ(calls.codes.back(), 0);
  EXPECT_EQ(Entries(c), 3u);
  // The dropped record listens again and takes new data.
  ASSERT_TRUE(Settle());
  Publish("ann", earec::PermRecord(kUser));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 6; }));
  Publish("ann@st", earec::Drop(7));
  // Waits on the entry count, because this drop makes no callback to wait for. The station's two
  // entries leave 2 of 4.
  ASSERT_TRUE(RunUntil([&] { return Entries(c) == 2; }));
  EXPECT_EQ(calls.codes.size(), 6u);
  // Ignored statuses change nothing.
  Publish("ann", earec::Status(1, 67, true));
  // Gives the ignored status time to arrive before the next record. If it had caused a callback,
  // the count of 7 below would be reached too early, with the entries unchanged.
  ASSERT_TRUE(Settle());
  // An empty list is valid data. It is reported like any other change and takes away the user's
  // entry, leaving the system's.
  Publish("ann", earec::PermRecord(Perm{{}, "", "", 0, "", false}));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 7; }));
  EXPECT_EQ(Entries(c), 1u);
  ASSERT_EQ(Ea_CacheEntitlementsDestroy(&caches_[0], 0), EA_OK);
  // The destroy code is delivered during the call itself, so no waiting is needed.
  EXPECT_EQ(calls.codes.back(), EA_STATECHANGE_DESTROY);
  // Its records are gone with it.
  EXPECT_EQ(lib_->records, nullptr);
}

TEST_F(EaTransport, TimerEndsAnUnansweredWait) {
  _Ea_Entitlements_timeout = 2;
  _Ea_Entitlements_timeout_unit_ms = 50;
  MakeLibrary();
  Calls& calls = C();
  // With an empty station and only "bob" published, the system record stays unanswered and the
  // chain cannot complete by replies.
  Ea_Cache* c = AsyncCache("bob", "", &calls);
  ASSERT_TRUE(Settle());
  Publish("bob", earec::PermRecord(kUser));
  ASSERT_TRUE(RunUntil([&] { return !calls.codes.empty(); }));
  EXPECT_EQ(calls.codes[0], EA_STATECHANGE_UPDATE);
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 2; }));
  // The completion comes from the timer, and the timer must be gone afterwards. The entry that did
  // arrive is kept.
  EXPECT_EQ(calls.codes[1], EA_STATECHANGE_NOW_COMPLETE);
  EXPECT_EQ(Ea_Cache_Complete(c, 0), EA_OK);
  EXPECT_EQ(lib_->timer, nullptr);
  EXPECT_EQ(Entries(c), 1u);
}

TEST_F(EaTransport, ConfigurationRecordFromTheBus) {
  MakeLibrary();
  ASSERT_TRUE(Settle());
  const uint32_t counter = lib_->change_counter;
  // Bytes that are no message are ignored.
  ASSERT_EQ(
      ryx_Send(pub_->session(), "USER.CONFIG.ENTL.SYS", RYXMSG_TYPE_OPAQUE, 3, "\x01\x02\x03"), 0);
  const std::string v2 = earec::ConfigRecord({2, "010", 3, 1, "ann"});
  ASSERT_EQ(ryx_Send(pub_->session(), "USER.CONFIG.ENTL.SYS", RYXMSG_TYPE_OPAQUE,
                     uint32_t(v2.size()), v2.data()),
            0);
  ASSERT_TRUE(RunUntil([&] { return lib_->config_received == 1; }));
  // One step in all, which also shows that the three stray bytes before it did not count as a
  // change.
  EXPECT_EQ(lib_->change_counter, counter + 1);
  // The record of version 2 carried "010" and is read as "110". The version 1 record further down
  // keeps its "011" unchanged.
  EXPECT_STREQ(lib_->config.semantics, "110");
  const std::string v1 = earec::ConfigRecord({1, "011", 4, 2, "ann bob"});
  ASSERT_EQ(ryx_Send(pub_->session(), "USER.CONFIG.ENTL.SYS", RYXMSG_TYPE_OPAQUE,
                     uint32_t(v1.size()), v1.data()),
            0);
  ASSERT_TRUE(RunUntil([&] { return lib_->config.admin_count == 2; }));
  EXPECT_STREQ(lib_->config.semantics, "011");
  // A user named in the record's list gets level 2.
  EXPECT_EQ(_Ea_LevelOf(lib_, "bob"), 2);
}

// The traversal makes a last call without an entitlement. It is answered with EA_ERR_END_TRAVERSE
// and not counted, so the closure holds the number of matches alone.
Ea_Errorcode_enum CountVisit(Ea_Cache*, void* closure, Ea_Entl* entl, ...) {
  if (entl == nullptr) return EA_ERR_END_TRAVERSE;
  ++*static_cast<int*>(closure);
  return EA_OK;
}

TEST_F(EaTransport, GroupScopesFollowTheirGroupRecord) {
  MakeLibrary();
  Calls& calls = C();
  Ea_Cache* c = AsyncCache("ann", "", &calls);
  ASSERT_TRUE(Settle());
  Publish("+", earec::NotFound());
  // One entry has a group as its scope, the other also names a group inside its condition. Only
  // GROUP.X is ever published.
  Publish("ann", earec::PermRecord(Perm{{{0, "subscribe", "MOX", "@GROUP.X", ""},
                                         {0, "subscribe", "MOX", "@GROUP.Y", "PRICE<@GROUP.P"}},
                                        "",
                                        "",
                                        -1,
                                        "",
                                        true}));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() >= 2; }));
  ASSERT_TRUE(Settle());  // the group listens
  // Counts the entries that match a subject of MOX. The traversal must return EA_OK even when
  // nothing matches.
  auto matches = [&](const char* subject) {
    int n = 0;
    EXPECT_EQ(Ea_CacheTraverse(c, CountVisit, &n, EA_PROPERTY_SERVICE_NAME, "MOX",
                               EA_PROPERTY_SUBJECT_NAME, subject, EA_PROPERTY_EOA),
              EA_OK);
    return n;
  };
  // Until the group's record arrives its scope covers nothing.
  EXPECT_EQ(matches("EQ.IBM"), 0);
  // Remembers the count so that the wait below ends only on a callback caused by the group record.
  // That one carries the code 0.
  const size_t before = calls.codes.size();
  const std::string group =
      grouptest::RecordMessage(grouptest::Record({grouptest::T("EQ.IBM"), grouptest::T("FX.*")}));
  ASSERT_EQ(ryx_Send(pub_->session(), "GROUP.X", RYXMSG_TYPE_OPAQUE, uint32_t(group.size()),
                     group.data()),
            0);
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() > before; }));
  EXPECT_EQ(calls.codes.back(), 0);
  // The subject as an item of the group, or an item read as a scope.
  EXPECT_EQ(matches("EQ.IBM"), 1);
  EXPECT_EQ(matches("FX.EUR"), 1);
  EXPECT_EQ(matches("ZZ.Q"), 0);
  // A new list lets the monitors go; the cache goes cleanly.
  Publish("ann", earec::PermRecord(kUser));
  ASSERT_TRUE(RunUntil([&] { return Entries(c) == 1; }));
  // The new list publishes on FX and no longer names a group, so the group's items must stop
  // matching.
  EXPECT_EQ(matches("EQ.IBM"), 0);
}

// Returns 0 so that the walk goes on to the next field. A missing name is kept as an empty string.
int CollectField(ryx_Session, const char* name, ryxmsg_Type, uint32_t, const void*, void* closure) {
  static_cast<std::vector<std::string>*>(closure)->push_back(name != nullptr ? name : "");
  return 0;
}

// The fields of a ryxmsg in order, as NAME=value (nested messages in braces).
std::string Render(ryx_Session session, const void* buffer) {
  // The names are gathered first and each field is fetched by name afterwards. A field that cannot
  // be fetched is left out of the text.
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
      // The value is converted to four bytes for printing, but the size shown is the stored one.
      // So "2/2" is the number 2 held in two bytes, and the comparison notices a changed width.
      ryxmsg_GetConv(session, buffer, n.c_str(), RYXMSG_TYPE_INT, 4, &v);
      out += std::to_string(v) + "/" + std::to_string(size);
    } else if (type == RYXMSG_TYPE_MSG) {
      out += "{" + Render(session, data) + "}";
    } else {
      out += "?";
    }
  }
  return out;
}

TEST_F(EaTransport, SentMessagesReadBackFieldByField) {
  MakeLibrary();
  // Both subjects are listened to and settled before the first send, so that no message is missed.
  pub_->Listen("USER.CONFIG.ENTL.SYS");
  pub_->Listen("USER.PERM.>");
  ASSERT_TRUE(pub_->Settle());
  const std::string who = _Ea_EffectiveUser() + " " + _Ea_ShortHostName();
  char* text = strdup("ann bob");
  ASSERT_EQ(_Ea_SetEntlConfig_ryx(&lib_->config, 2, 3, text), EA_OK);
  ASSERT_EQ(_Ea_Record_Drop_ryx("USER.PERM.ann@st.SYS", 1, 2, 23, &lib_->config), EA_OK);
  // Refused with other level arguments than the call above, and nothing may be sent for it.
  EXPECT_EQ(_Ea_Record_Drop_ryx("USER.PERM.bob.SYS", 0, 1, 7, &lib_->config),
            EA_ERR_PERMISSION_DENIED);
  ASSERT_EQ(_Ea_Record_Property_Set_ryx("@desk", nullptr, nullptr, "ann", &lib_->config,
                                        "USER_PERM_GROUP"),
            EA_OK);
  ASSERT_EQ(
      _Ea_Record_Property_Set_ryx(nullptr, "m7", "st", "ann", &lib_->config, "USER_PERM_MNEMONIC"),
      EA_OK);
  // A subject that does not fit the update's area.
  EXPECT_EQ(_Ea_Record_Property_Set_ryx("@g", nullptr, nullptr, std::string(62, 'u').c_str(),
                                        &lib_->config, "USER_PERM_GROUP"),
            EA_ERR_BAD_PARAM);
  // Waits for the expected four and then settles once more, so that an extra message from one of
  // the refused calls would show up in the exact count.
  ASSERT_TRUE(pub_->RunUntil([&] { return pub_->got.size() >= 4; }));
  ASSERT_TRUE(pub_->Settle());
  ASSERT_EQ(pub_->got.size(), 4u);
  // In the order of the calls. The property updates use the station when one is given, "ann@st",
  // and the plain user otherwise.
  const struct {
    const char* subject;
    std::string fields;
  } want[] = {
      {"USER.CONFIG.ENTL.SYS",
       "ENTL_ADMIN_UIDS=ann bob ENTL_UID_CNT=2/2 ENTL_RECORD_VER=1/2 ENTL_SYSTEM_VER=3/2 "
       "ENTL_SEMANTICS=110"},
      {"USER.PERM.ann@st.SYS",
       "MSG_TYPE=4/4 REC_TYPE=0/4 REC_STATUS=23/4 SEQNO=0/4 DROP=" + who + " 2"},
      {"USER.PERM.ann.SYS",
       "MSG_TYPE=0/4 REC_TYPE=4084/4 REC_STATUS=0/4 SEQNO=0/4 "
       "USER_PERM_GROUP=@desk"},
      {"USER.PERM.ann@st.SYS",
       "MSG_TYPE=0/4 REC_TYPE=4084/4 REC_STATUS=0/4 SEQNO=0/4 "
       "USER_PERM_MNEMONIC=m7"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].subject);
    EXPECT_EQ(pub_->got[i].subject, want[i].subject);
    EXPECT_EQ(pub_->got[i].type, RYXMSG_TYPE_MSG);
    EXPECT_EQ(Render(bus_, pub_->got[i].bytes.data()), want[i].fields);
  }

  // The grant request is built but the bus client refuses it: no subject.
  EXPECT_EQ(_Ea_Entl_Grant_ryx(lib_, "ann@st", "MOX", "EQ.*", "subscribe", 1, "PRICE<10"),
            EA_ERR_NOMEM);
  // The request stays in the library's buffer after the refusal, which is the only place where it
  // can be examined.
  EXPECT_EQ(Render(bus_, lib_->grant_buffer),
            "ENTL_VER=1/1 ENTL_REQ_TYPE_PERM=1/1 ENTL_MAGIC=0/2 ENTL_SUBJ=USER.PERM.ann@st.SYS "
            "PSPEC={PERM_USER=" +
                _Ea_EffectiveUser() + " PERM_VER=1/1 APPNAME=Unknown HOSTNAME=" +
                _Ea_ShortHostName() + " PID=" + std::to_string(getpid()) +
                "/4 USER_SUB=USER.PERM.ann@st.SYS SPEC_TYPE=1/1 SPEC_METH=subscribe "
                "SPEC_SERV=MOX SPEC_SUBJ=EQ.* SPEC_CBE=PRICE<10}");
  // The subject built from this name would have 74 characters, and the call refuses it before
  // sending.
  EXPECT_EQ(_Ea_Entl_Grant_ryx(lib_, std::string(60, 't').c_str(), "MOX", "EQ.*", "subscribe", 0,
                               nullptr),
            EA_ERR_BAD_PARAM);
  // Still four after settling: neither grant call has put anything on the bus.
  ASSERT_TRUE(pub_->Settle());
  EXPECT_EQ(pub_->got.size(), 4u);
}

// The same records through the Quor3 client: quor3d holds them as items,
// the synchronous wait takes their images and later changes arrive as
// updates.
class EaTransportQuor3 : public EaTransport {
 protected:
  // Has to run before MakeLibrary, so that the library is created with useQuor3 already set.
  void StartService() {
    ASSERT_TRUE(svc_.Start(daemon_, {"-service", "USER"}));
    useQuor3 = 1;
    // The Quor3 tables' timers run on the process session.
    saved_ = moxSession;
    moxSession = &session_;
  }
  // The base class goes first, because freeing the library and the transport still needs the
  // replaced moxSession and the running service. Only then are the session put back and the child
  // stopped.
  void TearDown() override {
    EaTransport::TearDown();
    moxSession = saved_;
    svc_.child.Stop();
  }
  quor3d_test::Service svc_;
  MoxSession* saved_ = nullptr;
};

TEST_F(EaTransportQuor3, ImagesFillTheChainAndUpdatesChangeIt) {
  StartService();
  // The items exist before the cache is requested, so the synchronous wait can be filled from
  // their images and no Repeater is needed.
  ASSERT_TRUE(svc_.Ok("item " + Subject("ann@st") + " " + earec::PermWords(kStation)));
  ASSERT_TRUE(svc_.Ok("item " + Subject("ann") + " " + earec::PermWords(kUser)));
  ASSERT_TRUE(svc_.Ok("item " + Subject("+") + " " + earec::PermWords(kSystem)));
  MakeLibrary();
  ASSERT_NE(syncSvcTable, nullptr);
  ASSERT_NE(asyncSvcTable, nullptr);
  Ea_Cache* c = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(c);
  EXPECT_EQ(Entries(c), 4u);
  // The pointer already holds a cache, and the call refuses to overwrite it.
  EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  Calls& calls = C();
  // The cache was made without a callback, so none of the first images are counted. From here on
  // only changes are recorded.
  ASSERT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_ASYNC_CALLBACK, OnCache, EA_PROPERTY_ASYNC_CLOSURE,
                                  &calls, EA_PROPERTY_EOA),
            EA_OK);
  // An update of the user record (all its fields: an update carries the
  // fields it names) replaces its list.
  Perm more = kUser;
  more.entries.push_back({0, "publish", "MOX", "FX.Y", ""});
  ASSERT_TRUE(svc_.Ok("update " + Subject("ann") + " " + earec::PermWords(more)));
  ASSERT_TRUE(RunUntil([&] { return !calls.codes.empty(); }));
  EXPECT_EQ(calls.codes[0], EA_STATECHANGE_UPDATE);
  // The user's list now has two entries beside the station's two and the system's one. The drop
  // below takes the station's away and leaves 3.
  EXPECT_EQ(Entries(c), 5u);
  // A drop (at most four fields, MSG_TYPE 4).
  ASSERT_TRUE(svc_.Ok("update " + Subject("ann@st") + " MSG_TYPE:int=4 REC_STATUS:int=23"));
  ASSERT_TRUE(RunUntil([&] { return calls.codes.size() == 2; }));
  EXPECT_EQ(calls.codes[1], 0);
  EXPECT_EQ(Entries(c), 3u);
  // The configuration record through the Quor3 client.
  const std::string config =
      " MSG_TYPE:int=1 REC_TYPE:int=0 REC_STATUS:int=0 ENTL_RECORD_VER:int=1 "
      "ENTL_SEMANTICS:string=011 ENTL_SYSTEM_VER:int=4 ENTL_UID_CNT:int=1 "
      "ENTL_ADMIN_UIDS:string=ann";
  ASSERT_TRUE(svc_.Ok("item USER.CONFIG.ENTL.SYS" + config));
  ASSERT_TRUE(svc_.Ok("update USER.CONFIG.ENTL.SYS" + config));
  // The wait ends when the one administrator named in the record has been read, so the two checks
  // after it see the new configuration.
  ASSERT_TRUE(RunUntil([&] { return lib_->config.admin_count == 1; }));
  EXPECT_STREQ(lib_->config.semantics, "011");
  EXPECT_EQ(_Ea_LevelOf(lib_, "ann"), 2);
}

}  // namespace
