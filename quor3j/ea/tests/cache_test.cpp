// Permission records applied to a library without a bus (records reach it
// as payloads): chains, completeness and change reports, permission sets
// and entitlement order, damage, drops, the configuration record, the
// traversal and the shared CBE decision cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <random>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea_records.h"

namespace {

using earec::Entry;
using earec::Perm;

struct Calls {
  std::vector<int> codes;
};

void OnCache(Ea_Cache*, void* closure, int code, ...) {
  if (closure != nullptr) static_cast<Calls*>(closure)->codes.push_back(code);
}

void OnLib(Ea_Lib*, void* closure, int code, ...) {
  static_cast<Calls*>(closure)->codes.push_back(code);
}

struct Seen {
  std::vector<std::string> lines;
  int finals = 0;
  Ea_Errorcode_enum final_answer = EA_ERR_END_TRAVERSE;
  size_t stop_after = 0;  // 0: never stop
  std::vector<_Ea_Entitlement_struct*> entitlements;
};

std::string Text(const decltype(_Ea_Entl_struct::name)& t) {
  return t.str != nullptr ? std::string(t.str, static_cast<size_t>(t.len)) : "-";
}

Ea_Errorcode_enum Visit(Ea_Cache*, void* closure, Ea_Entl* d, ...) {
  Seen* s = static_cast<Seen*>(closure);
  if (d == nullptr) {
    ++s->finals;
    return s->final_answer;
  }
  EXPECT_EQ(d->magic, EA_ENTL_MAGIC);
  EXPECT_EQ(d->owned_by_traversal, 1);
  s->lines.push_back(Text(d->action) + " " + Text(d->name) + " " + Text(d->station) + " " +
                     Text(d->method) + " " + Text(d->service) + " " + Text(d->text) + " " +
                     Text(d->cbe) + " " + Text(d->mnemonic));
  s->entitlements.push_back(d->cbe_cache != nullptr ? d->cbe_cache->entitlement : nullptr);
  if (s->stop_after != 0 && s->lines.size() >= s->stop_after) return EA_ERR_PERMISSION_DENIED;
  return EA_OK;
}

class EaRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_Ea_LibNew(&lib_, nullptr, 1), EA_OK);
    lib_->callback = OnLib;
    lib_->closure = &lib_calls_;
  }
  void TearDown() override {
    for (Ea_Cache*& c : caches_)
      if (c != nullptr) Ea_CacheEntitlementsDestroy(&c, 0);
    _Ea_LibFree(&lib_);
  }

  _Ea_Record_struct* Rec(const std::string& name) { return _Ea_Record_Find(lib_, name.c_str()); }
  void Apply(const std::string& name, const std::string& payload) {
    _Ea_Record_struct* r = Rec(name);
    ASSERT_NE(r, nullptr) << name;
    _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  // A cache with a callback (so that it does not wait).
  Ea_Cache* Cache(const std::string& user, const std::string& station, Calls* calls) {
    Ea_Cache* c = nullptr;
    EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, user.c_str(), EA_PROPERTY_STATION,
                                   station.empty() ? nullptr : station.c_str(),
                                   EA_PROPERTY_ASYNC_CALLBACK, OnCache, EA_PROPERTY_ASYNC_CLOSURE,
                                   calls, EA_PROPERTY_EOA),
              EA_OK);
    caches_.push_back(c);
    return c;
  }
  static std::string Chain(Ea_Cache* c) {
    std::string out;
    int n = 0;
    for (_Ea_Record_struct* r = c->first; r != nullptr && n < 100; r = r->next, ++n)
      out += (out.empty() ? "" : ",") + std::string(r->name);
    return out;
  }
  std::vector<std::string> Traverse(Ea_Cache* c, Seen* s = nullptr) {
    Seen local;
    if (s == nullptr) s = &local;
    EXPECT_EQ(Ea_CacheTraverse(c, Visit, s, EA_PROPERTY_EOA), EA_OK);
    return s->lines;
  }

  // Callback records that outlive the caches (destroying reports to them).
  Calls& C() {
    calls_.emplace_back();
    return calls_.back();
  }

  std::deque<Calls> calls_;
  _Ea_Lib_struct* lib_ = nullptr;
  Calls lib_calls_;
  std::vector<Ea_Cache*> caches_;
};

TEST(EaTestRecords, PublisherRecordsCarryThePackedEntries) {
  const uint8_t subscribe[28] = {0x00, 0x00, 0x00, 0x09, 0x73, 0x75, 0x62, 0x73, 0x63, 0x72,
                                 0x69, 0x62, 0x65, 0x00, 0x00, 0x03, 0x4D, 0x4F, 0x58, 0x00,
                                 0x00, 0x04, 0x45, 0x51, 0x2E, 0x2A, 0x00, 0x00};
  const std::string payload =
      earec::PermRecord(Perm{{{0, "subscribe", "MOX", "EQ.*", ""}}, "", "", -1, "", true});
  auto f = std::make_unique<_Ea_PermRecord_Fields>();
  ASSERT_TRUE(_Ea_PermRecord_Read(payload.data(), uint32_t(payload.size()), f.get()));
  EXPECT_EQ(f->perm_len, 28u);
  ASSERT_EQ(f->list_len, 28u);
  EXPECT_EQ(std::memcmp(f->list, subscribe, 28), 0);
  // "publish": the service length at offset 12.
  const std::string publish = earec::List({{0, "publish", "MOX", "EQ.*", ""}});
  ASSERT_GE(publish.size(), 15u);
  EXPECT_EQ(publish.substr(12, 5), std::string("\x00\x03MOX", 5));
}

TEST_F(EaRecords, ChainsOfUserStationGroupAndSystem) {
  Calls& calls = C();
  EXPECT_EQ(Chain(Cache("ann", "", &calls)), "ann,+");
  EXPECT_EQ(Chain(Cache("bob", "host1:0", &calls)), "bob@host1:0,bob,+");
  Ea_Cache* g = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &g, nullptr, EA_PROPERTY_GROUP, "traders",
                                 EA_PROPERTY_ASYNC_CALLBACK, OnCache, EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(g);
  EXPECT_EQ(g->kind, 2);
  EXPECT_EQ(Chain(g), "@traders,+");
  Ea_Cache* sys = nullptr;
  ASSERT_EQ(
      Ea_CacheEntitlements(lib_, &sys, "+", EA_PROPERTY_ASYNC_CALLBACK, OnCache, EA_PROPERTY_EOA),
      EA_OK);
  caches_.push_back(sys);
  EXPECT_EQ(sys->kind, 1);
  EXPECT_EQ(Chain(sys), "+");
  // Records are shared between caches: one "+" for all.
  EXPECT_EQ(Rec("+")->refs, 4);

  // A group on the station record goes between the station and the user.
  Ea_Cache* st = caches_[1];
  Apply("bob@host1:0", earec::PermRecord(Perm{{}, "@desk", "", -1, "", true}));
  EXPECT_EQ(Chain(st), "bob@host1:0,@desk,bob,+");
  EXPECT_STREQ(Rec("bob@host1:0")->group, "@desk");
  // The group changes: the old group leaves the chain and is freed.
  Apply("bob@host1:0", earec::PermRecord(Perm{{}, "@floor", "", -1, "", true}));
  EXPECT_EQ(Chain(st), "bob@host1:0,@floor,bob,+");
  EXPECT_EQ(Rec("@desk"), nullptr);
  // A drop unlinks the group too.
  Apply("bob@host1:0", earec::Drop(7));
  EXPECT_EQ(Chain(st), "bob@host1:0,bob,+");
  EXPECT_EQ(Rec("@floor"), nullptr);
  EXPECT_EQ(Rec("bob@host1:0")->group, nullptr);
  // A group again, then none.
  Apply("bob@host1:0", earec::PermRecord(Perm{{}, "@floor", "", -1, "", true}));
  EXPECT_EQ(Chain(st), "bob@host1:0,@floor,bob,+");
  Apply("bob@host1:0", earec::PermRecord(Perm{}));
  EXPECT_EQ(Chain(st), "bob@host1:0,bob,+");
  EXPECT_EQ(Rec("@floor"), nullptr);
}

TEST_F(EaRecords, CacheArgumentsAndNames) {
  Ea_Cache* c = nullptr;
  const struct {
    const char* user;
    const char* group;
    const char* station;
    Ea_Errorcode_enum rc;
  } cases[] = {
      {nullptr, nullptr, nullptr, EA_ERR_BAD_PARAM},
      {"", nullptr, nullptr, EA_ERR_BAD_PARAM},
      {nullptr, "", nullptr, EA_ERR_BAD_PARAM},
      {"ann", "g", nullptr, EA_ERR_BAD_PARAM},
      {nullptr, "g", "st", EA_ERR_BAD_PARAM},
      {nullptr, nullptr, "st", EA_ERR_BAD_PARAM},
      {"ann", nullptr, "", EA_OK},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.user ? k.user : "(null)") + "/" + (k.group ? k.group : "(null)"));
    c = nullptr;
    EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, k.user, EA_PROPERTY_GROUP, k.group,
                                   EA_PROPERTY_STATION, k.station, EA_PROPERTY_EOA),
              k.rc);
    if (c != nullptr) {
      EXPECT_STREQ(c->name, "ann");  // an empty station is ignored
      Ea_CacheEntitlementsDestroy(&c, 0);
    }
  }
  // A name whose subject would not fit its area.
  const std::string long_name(490, 'n');
  c = nullptr;
  EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, long_name.c_str(), EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(c, nullptr);
  // Properties it does not take.
  EXPECT_EQ(
      Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_TIMEOUT, intptr_t(1), EA_PROPERTY_EOA),
      EA_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", 54, intptr_t(1), EA_PROPERTY_EOA),
            EA_ERR_UNKNOWN_PROPERTY);
  // *out must be null, the library valid.
  Ea_Cache* other = reinterpret_cast<Ea_Cache*>(&other);
  EXPECT_EQ(Ea_CacheEntitlements(lib_, &other, "ann", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  _Ea_Lib_struct fake{};
  EXPECT_EQ(Ea_CacheEntitlements(&fake, &c, "ann", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CacheEntitlementsDestroy(&c, 0), EA_ERR_BAD_PARAM);
  // No library given and no default library.
  ASSERT_EQ(_Ea_my_library, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ea_CacheEntitlements(nullptr, &c, "ann", EA_PROPERTY_EOA), EA_ERR_LIB_CREATE_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "we actually call Mox_Initialize from _Ea_MyLibrary!\n");
  // A library that is not private needs a bus session.
  _Ea_Lib_struct* bus_less = nullptr;
  EXPECT_EQ(_Ea_LibNew(&bus_less, nullptr, 0), EA_ERR_NORYXHDL);
  EXPECT_EQ(bus_less, nullptr);
}

TEST_F(EaRecords, CompletenessAndChangeReports) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "st", &calls);
  EXPECT_TRUE(calls.codes.empty());
  EXPECT_EQ(Ea_Cache_Complete(c, 0), 1);
  const Perm grant{{{0, "subscribe", "MOX", "EQ.*", ""}}, "", "", -1, "", true};
  Apply("ann@st", earec::PermRecord(grant));
  Apply("ann", earec::NotFound());
  EXPECT_EQ(calls.codes, (std::vector<int>{EA_STATECHANGE_UPDATE, 0}));
  EXPECT_EQ(Ea_Cache_Complete(c, 0), 1);
  Apply("+", earec::PermRecord(Perm{}));
  EXPECT_EQ(calls.codes.back(), EA_STATECHANGE_NOW_COMPLETE);
  EXPECT_EQ(Ea_Cache_Complete(c, 0), EA_OK);
  Apply("ann", earec::PermRecord(grant));
  EXPECT_EQ(calls.codes.back(), EA_STATECHANGE_UPDATE);
  // A second cache over the same complete chain hears it at once.
  Calls& second = C();
  Ea_Cache* c2 = Cache("ann", "st", &second);
  EXPECT_EQ(second.codes, (std::vector<int>{EA_STATECHANGE_ALREADY_COMPLETE}));
  // A record outside a cache's chain is not reported to it.
  Calls& other = C();
  Cache("zed", "", &other);
  const size_t before = calls.codes.size();
  Apply("zed", earec::PermRecord(grant));
  EXPECT_EQ(calls.codes.size(), before);
  EXPECT_EQ(other.codes, (std::vector<int>{EA_STATECHANGE_NOW_COMPLETE}));
  // The library hears every change.
  EXPECT_EQ(lib_calls_.codes.size(), 5u);
  // Destroying reports DESTROY last.
  ASSERT_EQ(Ea_CacheEntitlementsDestroy(&caches_[1], 0), EA_OK);
  EXPECT_EQ(caches_[1], nullptr);
  EXPECT_EQ(second.codes.back(), EA_STATECHANGE_DESTROY);
  (void)c2;
  // A cache for root reads no record and is complete at once.
  Calls& root = C();
  Ea_Cache* r = Cache("root", "", &root);
  EXPECT_EQ(r->first, nullptr);
  EXPECT_EQ(r->level, 1);
  EXPECT_EQ(root.codes, (std::vector<int>{EA_STATECHANGE_ALREADY_COMPLETE}));
}

TEST_F(EaRecords, WaitWithoutBusEndsWithEveryRecordRepliedAndEmpty) {
  Ea_Cache* c = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_STATION, "st", EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(c);
  EXPECT_EQ(Ea_Cache_Complete(c, 0), EA_OK);
  for (const char* n : {"ann@st", "ann", "+"}) {
    EXPECT_EQ(Rec(n)->replied, 1) << n;
    EXPECT_EQ(Rec(n)->sets, nullptr) << n;
  }
  // Three records marked replied, each reported with code 0.
  EXPECT_EQ(lib_calls_.codes, (std::vector<int>{0, 0, 0}));
}

TEST_F(EaRecords, NewestEntryIsVisitedFirst) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "", &calls);
  Apply("ann", earec::PermRecord(Perm{{{0, "subscribe", "MOX", "EQ.IBM", ""},
                                       {0, "publish", "MOX", "EQ.X", ""},
                                       {1, "subscribe", "MOX", "EQ.IBM", ""},
                                       {0, "subscribe", "TELE", "7", "PRICE<10"}},
                                      "",
                                      "desk",
                                      -1,
                                      "",
                                      true}));
  // Sets in order of arrival, entitlements newest first.
  EXPECT_EQ(Traverse(c), (std::vector<std::string>{
                             "revoke ann - subscribe MOX EQ.IBM - desk",
                             "grant ann - subscribe MOX EQ.IBM - desk",
                             "grant ann - publish MOX EQ.X - desk",
                             "grant ann - subscribe TELE 7 PRICE<10 desk",
                         }));
}

TEST_F(EaRecords, RecordApplication) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "", &calls);
  Apply("+", earec::NotFound());
  const Perm two{{{0, "subscribe", "MOX", "A.*", ""}, {0, "subscribe", "MOX", "B.*", ""}},
                 "",
                 "m1",
                 -1,
                 "",
                 true};
  _Ea_Record_struct* ann = Rec("ann");
  struct Step {
    const char* what;
    std::string payload;
    size_t entries;  // after the step
    int code;        // last reported code, -1: no report
    int replied;
    int damaged;
  };
  const std::string method60(60, 'm');
  const std::string list = earec::List(two.entries);
  const Step steps[] = {
      {"data", earec::PermRecord(two), 2, EA_STATECHANGE_NOW_COMPLETE, 1, 0},
      {"status 67 is ignored", earec::Status(1, 67, true), 2, -1, 1, 0},
      {"status 68 is ignored", earec::Status(1, 68, true), 2, -1, 1, 0},
      {"short record is ignored", earec::Status(1, 0, false), 2, -1, 1, 0},
      {"not a message", std::string("\x01\x02\x03", 3), 2, -1, 1, 0},
      {"not found keeps the entries", earec::NotFound(), 2, -1, 1, 0},
      {"USER_PERM_LEN 0 empties", earec::PermRecord(Perm{{}, "", "", 0, "", false}), 0,
       EA_STATECHANGE_UPDATE, 1, 0},
      {"data again", earec::PermRecord(two), 2, EA_STATECHANGE_UPDATE, 1, 0},
      {"drop 7 empties silently and listens again", earec::Drop(7), 0, -1, 0, 0},
      {"data again", earec::PermRecord(two), 2, EA_STATECHANGE_UPDATE, 1, 0},
      {"drop 23 reports", earec::Drop(23), 0, 0, 0, 0},
      {"last entry runs past USER_PERM_LEN",
       earec::PermRecord(Perm{two.entries, "", "", int32_t(list.size() - 2), list, true}), 1,
       EA_STATECHANGE_DAMAGED, 1, 1},
      {"USER_PERM_LEN beyond the field",
       earec::PermRecord(Perm{two.entries, "", "", int32_t(list.size() + 2), list, true}), 0,
       EA_STATECHANGE_DAMAGED, 1, 1},
      {"USER_PERM_LEN beyond the buffer",
       earec::PermRecord(Perm{two.entries, "", "", 16001, list, true}), 0, EA_STATECHANGE_UPDATE, 1,
       1},
      {"a 60-character method is skipped",
       earec::PermRecord(Perm{{{0, method60, "MOX", "C.*", ""}, {0, "subscribe", "MOX", "D.*", ""}},
                              "",
                              "",
                              -1,
                              "",
                              true}),
       1, EA_STATECHANGE_UPDATE, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    calls.codes.clear();
    Apply("ann", s.payload);
    EXPECT_EQ(Traverse(c).size(), s.entries);
    if (s.code < 0)
      EXPECT_TRUE(calls.codes.empty());
    else
      EXPECT_EQ(calls.codes, (std::vector<int>{s.code}));
    EXPECT_EQ(ann->replied, s.replied);
    EXPECT_EQ(ann->damaged, s.damaged);
  }
  // A record not yet replied reports "not found" with code 0 once.
  calls.codes.clear();
  Apply("ann", earec::Drop(7));
  Apply("ann", earec::NotFound());
  Apply("ann", earec::NotFound());
  EXPECT_EQ(calls.codes, (std::vector<int>{0}));
}

TEST_F(EaRecords, MnemonicAndGroupTextsAreKept) {
  Calls& calls = C();
  Cache("ann", "st", &calls);
  Apply("ann@st", earec::PermRecord(Perm{{}, "@g", "desk7", -1, "", true}));
  _Ea_Record_struct* r = Rec("ann@st");
  EXPECT_STREQ(r->mnemonic, "desk7");
  EXPECT_EQ(r->group_size, 3);
  // A user name, "+", the record's own name, or a name whose subject would
  // hold a wildcard or an empty token is no group.
  for (const char* bad : {"+", "ann@st", "root", "*", "@x.>", "@a..b", "@x.", ".@x"}) {
    SCOPED_TRACE(bad);
    Apply("ann@st", earec::PermRecord(Perm{{}, bad, "", -1, "", true}));
    EXPECT_EQ(r->group, nullptr);
    EXPECT_STREQ(r->next->name, "ann");
  }
  Apply("ann@st", earec::PermRecord(Perm{}));
  EXPECT_EQ(r->mnemonic, nullptr);
}

TEST_F(EaRecords, GroupLinksNeverLoop) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "", &calls);
  Apply("ann", earec::PermRecord(Perm{{}, "@g1", "", -1, "", true}));
  Apply("@g1", earec::PermRecord(Perm{{}, "@g2", "", -1, "", true}));
  EXPECT_EQ(Chain(c), "ann,@g1,@g2,+");
  // @g2 naming @g1, or @g1 naming ann's record, would loop: refused.
  Apply("@g2", earec::PermRecord(Perm{{}, "@g1", "", -1, "", true}));
  EXPECT_EQ(Chain(c), "ann,@g1,@g2,+");
  EXPECT_EQ(Rec("@g2")->group, nullptr);
  // A long line of groups stops at the bound.
  for (int i = 2; i < 200; ++i) {
    _Ea_Record_struct* r = Rec("@g" + std::to_string(i));
    if (r == nullptr) break;
    const std::string p =
        earec::PermRecord(Perm{{}, "@g" + std::to_string(i + 1), "", -1, "", true});
    _Ea_Record_Apply(r, p.data(), static_cast<uint32_t>(p.size()));
  }
  int n = 0;
  for (_Ea_Record_struct* r = c->first; r != nullptr; r = r->next) ++n;
  EXPECT_LE(n, kEaMaxChain);
  EXPECT_GT(n, kEaMaxChain - 3);
  Traverse(c);
}

TEST_F(EaRecords, ConfigurationRecord) {
  const struct {
    const char* what;
    earec::Config config;
    const char* semantics;
    int admins;
  } cases[] = {
      {"version 2 is counted only", {2, "010", 3, 1, "ann"}, "110", 0},
      {"version 1 applies", {1, "011", 4, 2, "ann bob"}, "011", 2},
      {"count caps the split", {1, "111", 4, 1, "cy dee"}, "111", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t counter = lib_->change_counter;
    lib_calls_.codes.clear();
    const std::string p = earec::ConfigRecord(k.config);
    _Ea_Config_Apply(lib_, p.data(), static_cast<uint32_t>(p.size()));
    EXPECT_EQ(lib_->config_received, 1);
    EXPECT_EQ(lib_->change_counter, counter + 1);
    EXPECT_EQ(lib_calls_.codes, (std::vector<int>{0}));
    EXPECT_STREQ(lib_->config.semantics, k.semantics);
    EXPECT_EQ(lib_->config.admin_count, k.admins);
  }
  EXPECT_EQ(_Ea_LevelOf(lib_, "cy"), 2);
  EXPECT_EQ(_Ea_LevelOf(lib_, "dee"), 0);
  EXPECT_EQ(_Ea_LevelOf(lib_, "root"), 1);
  // Status 67 is not counted.
  const uint32_t counter = lib_->change_counter;
  const std::string ignored = earec::Status(1, 67, true);
  _Ea_Config_Apply(lib_, ignored.data(), static_cast<uint32_t>(ignored.size()));
  EXPECT_EQ(lib_->change_counter, counter);
}

TEST_F(EaRecords, TraversalFilters) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "st", &calls);
  Apply("ann@st", earec::PermRecord(Perm{
                      {{0, "subscribe", "MOX", "EQ.*", ""}, {1, "subscribe", "MOX", "EQ.BAD", ""}},
                      "",
                      "",
                      -1,
                      "",
                      true}));
  Apply("ann", earec::PermRecord(Perm{
                   {{0, "publish", "MOX", "FX.>", ""}, {0, "subscribe", "TELE", "100-200", ""}},
                   "",
                   "",
                   -1,
                   "",
                   true}));
  Apply("+", earec::PermRecord(Perm{{{0, "subscribe", "MOX", "PUB.*", ""}}, "", "", -1, "", true}));
  struct Case {
    const char* what;
    std::vector<std::pair<int, const char*>> props;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"all",
       {},
       {"revoke ann st subscribe MOX EQ.BAD - -", "grant ann st subscribe MOX EQ.* - -",
        "grant ann - publish MOX FX.> - -", "grant ann - subscribe TELE 100-200 - -",
        "grant + - subscribe MOX PUB.* - -"}},
      {"revokes",
       {{EA_PROPERTY_ACTION_NAME, "revoke"}},
       {"revoke ann st subscribe MOX EQ.BAD - -"}},
      {"grants of ann",
       {{EA_PROPERTY_ACTION_NAME, "grant"}, {EA_PROPERTY_USER_NAME, "ann"}},
       {"grant ann - publish MOX FX.> - -", "grant ann - subscribe TELE 100-200 - -"}},
      {"publish", {{EA_PROPERTY_METHOD_NAME, "publish"}}, {"grant ann - publish MOX FX.> - -"}},
      {"subject",
       {{EA_PROPERTY_SERVICE_NAME, "MOX"}, {EA_PROPERTY_SUBJECT_NAME, "EQ.IBM"}},
       {"grant ann st subscribe MOX EQ.* - -"}},
      {"page",
       {{EA_PROPERTY_SERVICE_NAME, "TELE"}, {EA_PROPERTY_SUBJECT_NAME, "150"}},
       {"grant ann - subscribe TELE 100-200 - -"}},
      {"other station",
       {{EA_PROPERTY_STATION, "other"}},
       {"grant ann - publish MOX FX.> - -", "grant ann - subscribe TELE 100-200 - -",
        "grant + - subscribe MOX PUB.* - -"}},
      {"cbe filters nothing",
       {{EA_PROPERTY_CBE, "X=1"}, {EA_PROPERTY_USER_NAME, "+"}},
       {"grant + - subscribe MOX PUB.* - -"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Seen s;
    std::pair<int, const char*> p[3] = {{0, nullptr}, {0, nullptr}, {0, nullptr}};
    for (size_t i = 0; i < k.props.size(); ++i) p[i] = k.props[i];
    EXPECT_EQ(Ea_CacheTraverse(c, Visit, &s, p[0].first, p[0].second, p[1].first, p[1].second,
                               p[2].first, p[2].second, EA_PROPERTY_EOA),
              EA_OK);
    EXPECT_EQ(s.lines, k.lines);
    EXPECT_EQ(s.finals, 1);
  }
  // The final call's answer: anything but END_TRAVERSE gives END_TRAVERSE.
  Seen s;
  s.final_answer = EA_OK;
  EXPECT_EQ(Ea_CacheTraverse(c, Visit, &s, EA_PROPERTY_EOA), EA_ERR_END_TRAVERSE);
  // A nonzero answer stops at once, without the final call.
  Seen stop;
  stop.stop_after = 2;
  EXPECT_EQ(Ea_CacheTraverse(c, Visit, &stop, EA_PROPERTY_EOA), EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(stop.lines.size(), 2u);
  EXPECT_EQ(stop.finals, 0);
  // A subject that is no page of TELE cannot be parsed.
  Seen bad;
  EXPECT_NE(Ea_CacheTraverse(c, Visit, &bad, EA_PROPERTY_SERVICE_NAME, "MOX",
                             EA_PROPERTY_SUBJECT_NAME, "", EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(Ea_CacheTraverse(nullptr, Visit, &bad, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CacheTraverse(c, Visit, &bad, 60, "x", EA_PROPERTY_EOA), EA_ERR_UNKNOWN_PROPERTY);
}

TEST_F(EaRecords, CBECacheClientsGoStaleAndShare) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "", &calls);
  Apply("+", earec::NotFound());
  Apply("ann", earec::PermRecord(Perm{{{0, "subscribe", "MOX", "EQ.*", "PRICE<10"},
                                       {0, "subscribe", "MOX", "FX.*", ""}},
                                      "",
                                      "",
                                      -1,
                                      "",
                                      true}));
  Seen s;
  Traverse(c, &s);
  ASSERT_EQ(s.entitlements.size(), 2u);
  _Ea_Entitlement_struct* fx = s.entitlements[0];
  _Ea_Entitlement_struct* eq = s.entitlements[1];
  EXPECT_EQ(fx->cbe_cache->kind, 1);
  EXPECT_EQ(eq->cbe_cache->kind, 2);
  EXPECT_STREQ(Ea_CBECache_FormclassName(eq->cbe_cache), "PRICE");
  EXPECT_EQ(Ea_CBECache_FormclassName(fx->cbe_cache), nullptr);
  EXPECT_EQ(Ea_CBECache_FormclassId(), 0);

  Ea_CBECache_Client a, b;
  ASSERT_EQ(Ea_CBECache_ClientInitialize(&a), EA_OK);
  ASSERT_EQ(Ea_CBECache_ClientInitialize(&b), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientInitialize(nullptr), EA_ERR_BAD_PARAM);
  EXPECT_EQ(sizeof(Ea_CBECache_Client), 32u);
  EXPECT_EQ(Ea_CBECache_ClientState(&a, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CBECache_ClientSticky(&a, 0), EA_ERR_BAD_PARAM);

  // Both share the entry of one entitlement.
  ASSERT_EQ(_Ea_CBECache_Share(&a, fx, 0), EA_OK);
  ASSERT_EQ(_Ea_CBECache_Share(&b, fx, 0), EA_OK);
  Ea_CBECache* shared = Ea_CBECache_ClientHandle(&a, 0);
  EXPECT_EQ(shared, Ea_CBECache_ClientHandle(&b, 0));
  EXPECT_EQ(shared->refs, 3);
  EXPECT_EQ(Ea_CBECache_Valid(shared, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientState(&a, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientReusable(&a, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientSticky(&a, 0), EA_ERR_STALE);

  // Any record change makes the clients stale.
  Apply("+", earec::PermRecord(Perm{}));
  EXPECT_EQ(Ea_CBECache_ClientState(&a, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CBECache_ClientReusable(&b, 0), EA_ERR_STALE);
  // Refresh before sharing: a shared entry is replaced by a private copy
  // for the entitlement; b keeps the old one and stays stale.
  ASSERT_EQ(_Ea_CBECache_Share(&a, fx, 0), EA_OK);
  EXPECT_NE(Ea_CBECache_ClientHandle(&a, 0), shared);
  EXPECT_EQ(Ea_CBECache_ClientState(&a, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientState(&b, 0), EA_ERR_STALE);
  EXPECT_EQ(shared->refs, 1);
  EXPECT_EQ(shared->entitlement, nullptr);

  // A grant decided through a CBE: kind 3, sticky under "110".
  ASSERT_EQ(_Ea_CBECache_Share(&b, eq, 1), EA_OK);
  EXPECT_EQ(b._kind, 3);
  EXPECT_EQ(Ea_CBECache_ClientSticky(&b, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientReusable(&b, 0), EA_ERR_STALE);
  std::strcpy(lib_->config.semantics, "100");
  EXPECT_EQ(Ea_CBECache_ClientSticky(&b, 0), EA_ERR_STALE);

  // The record goes while a client holds its entry; then the library.
  Apply("ann", earec::PermRecord(Perm{}));
  EXPECT_EQ(Ea_CBECache_ClientState(&b, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CBECache_Valid(Ea_CBECache_ClientHandle(&b, 0), 0), EA_OK);
  for (Ea_Cache*& k : caches_) Ea_CacheEntitlementsDestroy(&k, 0);
  _Ea_LibFree(&lib_);
  EXPECT_EQ(Ea_CBECache_ClientState(&a, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CBECache_Valid(Ea_CBECache_ClientHandle(&a, 0), 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CBECache_ClientDestroy(&a, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientDestroy(&a, 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CBECache_ClientHandle(&a, 0), nullptr);
  EXPECT_EQ(Ea_CBECache_Release(&b, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientHandle(&b, 0), nullptr);
  EXPECT_EQ(Ea_CBECache_ClientDestroy(&b, 0), EA_OK);
}

TEST_F(EaRecords, CacheProperties) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "", &calls);
  void* cb = nullptr;
  void* closure = nullptr;
  EXPECT_EQ(Ea_Cache_Property_Get(c, EA_PROPERTY_ASYNC_CALLBACK, &cb, EA_PROPERTY_ASYNC_CLOSURE,
                                  &closure, EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(cb, reinterpret_cast<void*>(&OnCache));
  EXPECT_EQ(closure, &calls);
  EXPECT_EQ(Ea_Cache_Property_Get(c, EA_PROPERTY_ASYNC_CLOSURE, &closure, EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  Calls& other = C();
  EXPECT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_ASYNC_CLOSURE, &other, EA_PROPERTY_EOA), EA_OK);
  Apply("ann", earec::NotFound());
  EXPECT_EQ(other.codes.size(), 1u);
  EXPECT_TRUE(calls.codes.empty());
  EXPECT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_GROUP, "x", EA_PROPERTY_EOA),
            EA_ERR_UNSUPPORTED_PROPERTY);
}

TEST_F(EaRecords, RecordChangedTakesItsCode) {
  Calls& calls = C();
  Cache("ann", "", &calls);
  _Ea_Record_struct* r = Rec("ann");
  EXPECT_EQ(Ea_Record_Changed(r, EA_PROPERTY_DROP_CODE, intptr_t(2), EA_PROPERTY_STATECHANGE_CODE,
                              intptr_t(EA_STATECHANGE_DAMAGED), EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(r->damaged, 1);
  EXPECT_EQ(calls.codes, (std::vector<int>{EA_STATECHANGE_DAMAGED}));
  EXPECT_EQ(Ea_Record_Changed(r, EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(calls.codes.back(), 0);
  EXPECT_EQ(Ea_Record_Changed(nullptr, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
}

// The library destroyed from inside its own callbacks (a change report, a
// cache's report, a walk's function, a cache's last call): the caller still
// holds it, so that is refused and changes nothing; once they returned the
// library goes.
Ea_Lib** gLibToDestroy = nullptr;
std::vector<Ea_Errorcode_enum> gInside;
void DestroyLib() {
  if (gLibToDestroy != nullptr && *gLibToDestroy != nullptr) gInside.push_back(Ea_LibDestroy(gLibToDestroy, 0));
}
void DestroyLibFromLib(Ea_Lib*, void*, int, ...) { DestroyLib(); }
void DestroyLibFromCache(Ea_Cache*, void*, int, ...) { DestroyLib(); }
Ea_Errorcode_enum DestroyLibFromWalk(Ea_Cache*, void*, Ea_Entl*, ...) {
  DestroyLib();
  return EA_OK;
}

TEST_F(EaRecords, TheLibraryIsNotDestroyedFromInsideItsOwnCallbacks) {
  enum Where { libReport, cacheReport, walk, lastCall, firstCall };
  for (const Where where : {libReport, cacheReport, walk, lastCall, firstCall}) {
    SCOPED_TRACE("where " + std::to_string(where));
    Calls& calls = C();
    Ea_Cache* c = Cache("ann", "", &calls);
    gLibToDestroy = &lib_;
    gInside.clear();
    switch (where) {
      case libReport:
        lib_->callback = DestroyLibFromLib;
        EXPECT_EQ(Ea_Record_Changed(Rec("ann"), EA_PROPERTY_EOA), EA_OK);
        break;
      case cacheReport:
        ASSERT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_ASYNC_CALLBACK, reinterpret_cast<void*>(&DestroyLibFromCache),
                                        EA_PROPERTY_EOA),
                  EA_OK);
        EXPECT_EQ(Ea_Record_Changed(Rec("ann"), EA_PROPERTY_EOA), EA_OK);
        break;
      case walk:
        Ea_CacheTraverse(c, DestroyLibFromWalk, nullptr, EA_PROPERTY_EOA);
        break;
      case lastCall:
        ASSERT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_ASYNC_CALLBACK, reinterpret_cast<void*>(&DestroyLibFromCache),
                                        EA_PROPERTY_EOA),
                  EA_OK);
        EXPECT_EQ(Ea_CacheEntitlementsDestroy(&caches_.back(), 0), EA_OK);
        break;
      case firstCall: {
        // Root's cache is complete at once: told so before its creation returns.
        Ea_Cache* root = nullptr;
        EXPECT_EQ(Ea_CacheEntitlements(lib_, &root, "root", EA_PROPERTY_ASYNC_CALLBACK, DestroyLibFromCache,
                                       EA_PROPERTY_EOA),
                  EA_OK);
        caches_.push_back(root);
        break;
      }
    }
    gLibToDestroy = nullptr;
    ASSERT_FALSE(gInside.empty());
    for (const Ea_Errorcode_enum rc : gInside) EXPECT_EQ(rc, EA_ERR_BUSY_TRY_LATER);
    ASSERT_NE(lib_, nullptr);
    lib_->callback = OnLib;
    if (caches_.back() != nullptr)
      ASSERT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_ASYNC_CALLBACK, reinterpret_cast<void*>(&OnCache),
                                      EA_PROPERTY_EOA),
                EA_OK);
  }
  caches_.clear();  // the library's destruction frees them
  EXPECT_EQ(Ea_LibDestroy(&lib_, 0), EA_OK);
  EXPECT_EQ(lib_, nullptr);
}


// A cache's change report that destroys another cache of the library, one
// the report has yet to reach: that one is not called, every other cache
// is, once.
Ea_Cache** gCacheToDestroy = nullptr;
void DestroyCacheFromCache(Ea_Cache*, void* closure, int code, ...) {
  static_cast<Calls*>(closure)->codes.push_back(code);
  if (gCacheToDestroy != nullptr && *gCacheToDestroy != nullptr) Ea_CacheEntitlementsDestroy(gCacheToDestroy, 0);
}

TEST_F(EaRecords, ACacheDestroyedByAnotherCachesReportIsNotCalled) {
  Calls& first = C();
  Calls& second = C();
  Calls& third = C();
  Ea_Cache* c = Cache("ann", "", &first);
  Cache("ann", "", &second);
  Cache("ann", "", &third);
  ASSERT_EQ(Ea_Cache_Property_Set(c, EA_PROPERTY_ASYNC_CALLBACK, reinterpret_cast<void*>(&DestroyCacheFromCache),
                                  EA_PROPERTY_EOA),
            EA_OK);
  first.codes.clear();
  second.codes.clear();
  third.codes.clear();
  gCacheToDestroy = &caches_[1];
  EXPECT_EQ(Ea_Record_Changed(Rec("ann"), EA_PROPERTY_EOA), EA_OK);
  gCacheToDestroy = nullptr;
  EXPECT_EQ(caches_[1], nullptr);
  EXPECT_EQ(first.codes.size(), 1u);
  EXPECT_EQ(second.codes, (std::vector<int>{EA_STATECHANGE_DESTROY}));
  EXPECT_EQ(third.codes.size(), 1u);
}


// Callbacks that destroy caches while the library walks its records or its
// caches: the walk goes on over what is left, each cache is told of its
// destruction once, and a cache destroyed again from its own DESTROY call
// is refused, as is a cache made while the library goes.
struct Destroyer {
  Calls calls;
  std::vector<Ea_Cache**> victims;  // destroyed on the trigger code
  int trigger = -1;
  Ea_Lib* lib = nullptr;            // a cache made on it from the DESTROY call
  std::vector<Ea_Errorcode_enum> answers;
};
void DestroyOthers(Ea_Cache*, void* closure, int code, ...) {
  Destroyer* d = static_cast<Destroyer*>(closure);
  d->calls.codes.push_back(code);
  if (code == d->trigger) {
    d->trigger = -1;
    for (Ea_Cache** v : d->victims)
      if (*v != nullptr) d->answers.push_back(Ea_CacheEntitlementsDestroy(v, 0));
  }
  if (code == EA_STATECHANGE_DESTROY) {
    if (d->lib != nullptr) {
      Ea_Cache* made = nullptr;
      d->answers.push_back(Ea_CacheEntitlements(d->lib, &made, "late", EA_PROPERTY_EOA));
      EXPECT_EQ(made, nullptr);
    }
  }
}

// A cache's DESTROY call that reports a change of one of its own records:
// the cache, told of its destruction, hears nothing more; the others do.
_Ea_Record_struct* gRecordToReport = nullptr;
void ReportFromDestroy(Ea_Cache*, void* closure, int code, ...) {
  static_cast<Calls*>(closure)->codes.push_back(code);
  if (code == EA_STATECHANGE_DESTROY && gRecordToReport != nullptr)
    EXPECT_EQ(Ea_Record_Changed(gRecordToReport, EA_PROPERTY_EOA), EA_OK);
}

TEST_F(EaRecords, ACacheToldOfItsDestructionHearsNoLaterReport) {
  Calls& going = C();
  Calls& staying = C();
  Ea_Cache* c = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_ASYNC_CALLBACK, ReportFromDestroy,
                                 EA_PROPERTY_ASYNC_CLOSURE, &going, EA_PROPERTY_EOA),
            EA_OK);
  Cache("ann", "", &staying);
  going.codes.clear();
  staying.codes.clear();
  gRecordToReport = Rec("ann");
  EXPECT_EQ(Ea_CacheEntitlementsDestroy(&c, 0), EA_OK);
  gRecordToReport = nullptr;
  EXPECT_EQ(going.codes, (std::vector<int>{EA_STATECHANGE_DESTROY}));
  EXPECT_EQ(staying.codes, (std::vector<int>{0}));
}

// A traversal's function that destroys the cache it walks: refused, and
// the walk visits every entitlement and ends as it would.
struct SelfDestroyingWalk {
  Ea_Cache** cache;
  std::vector<Ea_Errorcode_enum> answers;
  int visited = 0;
};
Ea_Errorcode_enum DestroyWalkedCache(Ea_Cache*, void* closure, Ea_Entl* d, ...) {
  SelfDestroyingWalk* w = static_cast<SelfDestroyingWalk*>(closure);
  if (d == nullptr) return EA_ERR_END_TRAVERSE;
  ++w->visited;
  w->answers.push_back(Ea_CacheEntitlementsDestroy(w->cache, 0));
  return EA_OK;
}

TEST_F(EaRecords, ATraversalsFunctionDoesNotDestroyTheCacheItWalks) {
  Calls& calls = C();
  Ea_Cache* c = Cache("ann", "", &calls);
  Apply("ann", earec::PermRecord(Perm{{{0, "subscribe", "MOX", "EQ.*", ""}, {1, "subscribe", "MOX", "EQ.BAD", ""}},
                                      "", "", -1, "", true}));
  const size_t entitlements = Traverse(c).size();
  ASSERT_EQ(entitlements, 2u);
  SelfDestroyingWalk w{&caches_.back(), {}, 0};
  EXPECT_EQ(Ea_CacheTraverse(c, DestroyWalkedCache, &w, EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(w.visited, 2);
  EXPECT_EQ(w.answers, (std::vector<Ea_Errorcode_enum>(2, EA_ERR_BUSY_TRY_LATER)));
  EXPECT_EQ(caches_.back(), c);
  EXPECT_EQ(Traverse(c).size(), entitlements);
}

// A traversal's function that pumps the bus, so that new contents arrive
// for a record of the chain while the walk is on a record: the walk goes on
// over the entitlements it was on (whole, texts and mnemonic as they were)
// and along the chain as it is then; a later walk sees the new contents.
struct PumpingWalk {
  Seen seen;
  std::string at;                      // the record visited when the contents arrive
  _Ea_Record_struct* target = nullptr;  // the record they arrive for
  std::string payload;
  bool done = false;
};
Ea_Errorcode_enum PumpOnVisit(Ea_Cache* c, void* closure, Ea_Entl* d, ...) {
  PumpingWalk* w = static_cast<PumpingWalk*>(closure);
  const Ea_Errorcode_enum rc = Visit(c, &w->seen, d);
  if (d != nullptr && !w->done && Text(d->name) == w->at) {
    w->done = true;
    const std::string held = w->seen.lines.back();
    _Ea_Record_Apply(w->target, w->payload.data(), static_cast<uint32_t>(w->payload.size()));
    // What the walk handed out is whole after it.
    Seen again;
    Visit(c, &again, d);
    EXPECT_EQ(again.lines.back(), held);
  }
  return rc;
}

TEST_F(EaRecords, ATraversalSurvivesNewContentsArrivingFromItsFunction) {
  const std::string ann = earec::PermRecord(
      Perm{{{0, "subscribe", "MOX", "EQ.A", ""}, {1, "subscribe", "MOX", "EQ.B", ""}}, "@g", "m1",
           -1, "", true});
  const std::string g =
      earec::PermRecord(Perm{{{0, "subscribe", "MOX", "G.*", "x = 1"}}, "", "gm", -1, "", true});
  const std::vector<std::string> before = {
      "revoke ann - subscribe MOX EQ.B - m1", "grant ann - subscribe MOX EQ.A - m1",
      "grant @g - subscribe MOX G.* x = 1 gm"};
  const struct {
    const char* name;
    const char* at;
    const char* target;
    std::string payload;
    std::vector<std::string> walked;  // the walk that the contents arrive in
    std::string chain;                // the chain after it
    size_t after;                     // entitlements a later walk sees
  } cases[] = {
      {"the record walked gets new entitlements", "ann", "ann",
       earec::PermRecord(Perm{{{0, "publish", "MOX", "N.*", ""}}, "@g", "m2", -1, "", true}),
       before, "ann,@g,+", 2},
      {"the record walked leaves its group", "ann", "ann",
       earec::PermRecord(Perm{{{0, "publish", "MOX", "N.*", ""}}, "", "", -1, "", true}),
       {before[0], before[1]}, "ann,+", 1},
      {"the record walked names another group", "ann", "ann",
       earec::PermRecord(Perm{{}, "@h", "", -1, "", true}), {before[0], before[1]},
       "ann,@h,+", 0},
      {"the record walked is dropped", "ann", "ann", earec::Drop(7), {before[0], before[1]},
       "ann,+", 0},
      {"the group walked is replaced", "@g", "@g",
       earec::PermRecord(Perm{{{1, "publish", "MOX", "H.*", ""}}, "", "", -1, "", true}), before,
       "ann,@g,+", 3},
      {"the group ahead is replaced", "ann", "@g",
       earec::PermRecord(Perm{{{1, "publish", "MOX", "H.*", ""}}, "", "", -1, "", true}),
       {before[0], before[1], "revoke @g - publish MOX H.* - -"}, "ann,@g,+", 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ea_Cache* c = Cache("ann", "", &C());
    Apply("ann", ann);
    Apply("@g", g);
    ASSERT_EQ(Chain(c), "ann,@g,+");
    ASSERT_EQ(Traverse(c), before);
    PumpingWalk w;
    w.at = k.at;
    w.target = Rec(k.target);
    w.payload = k.payload;
    EXPECT_EQ(Ea_CacheTraverse(c, PumpOnVisit, &w, EA_PROPERTY_EOA), EA_OK);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.seen.lines, k.walked);
    EXPECT_EQ(w.seen.finals, 1);
    EXPECT_EQ(Chain(c), k.chain);
    EXPECT_EQ(Traverse(c).size(), k.after);
    // The records that held the walk hold nothing more for it.
    for (_Ea_Record_struct* r = lib_->records; r != nullptr; r = r->lib_next) {
      EXPECT_EQ(r->walks, 0) << r->name;
      EXPECT_EQ(r->retired, nullptr) << r->name;
    }
    // Its records go with it: the next row starts afresh.
    Ea_CacheEntitlementsDestroy(&caches_.back(), 0);
    ASSERT_EQ(Rec("ann"), nullptr);
  }
}

// A drop's report whose cache callback destroys the only cache of the
// dropped record: the record goes with the cache, and its drop does not
// listen again for it afterwards.
TEST_F(EaRecords, ADropsReportSurvivesTheCacheOfTheRecordDestroyedByIt) {
  Destroyer d;
  d.trigger = EA_STATECHANGE_UNKNOWN;
  Ea_Cache* c = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, "ann", EA_PROPERTY_ASYNC_CALLBACK, DestroyOthers,
                                 EA_PROPERTY_ASYNC_CLOSURE, &d, EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(c);
  d.victims.push_back(&caches_.back());
  ASSERT_NE(Rec("ann"), nullptr);
  Apply("ann", earec::Drop(1));
  EXPECT_EQ(d.answers, (std::vector<Ea_Errorcode_enum>{EA_OK}));
  EXPECT_EQ(Rec("ann"), nullptr);
  if (caches_.back() != nullptr) Ea_CacheEntitlementsDestroy(&caches_.back(), 0);
}

TEST_F(EaRecords, AReportOfTheEndOfAWaitSurvivesCachesDestroyedByIt) {
  // A and B wait on their records; a cache made without a callback ends the
  // wait by marking every record replied, walking the library's records.
  // Their order is newest first: "cal", "bob", "+", "ann". B completes at
  // "+" and destroys A there, freeing "ann", the record the walk goes to
  // next.
  Destroyer a, b;
  Ea_Cache* ca = nullptr;
  Ea_Cache* cb = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &ca, "ann", EA_PROPERTY_ASYNC_CALLBACK, DestroyOthers,
                                 EA_PROPERTY_ASYNC_CLOSURE, &a, EA_PROPERTY_EOA),
            EA_OK);
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &cb, "bob", EA_PROPERTY_ASYNC_CALLBACK, DestroyOthers,
                                 EA_PROPERTY_ASYNC_CLOSURE, &b, EA_PROPERTY_EOA),
            EA_OK);
  caches_.push_back(cb);
  b.victims = {&ca};
  b.trigger = EA_STATECHANGE_NOW_COMPLETE;
  Ea_Cache* cc = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &cc, "cal", EA_PROPERTY_EOA), EA_OK);
  caches_.push_back(cc);
  EXPECT_EQ(ca, nullptr);
  EXPECT_EQ(b.answers, (std::vector<Ea_Errorcode_enum>{EA_OK}));
  EXPECT_EQ(a.calls.codes.back(), EA_STATECHANGE_DESTROY);
  EXPECT_EQ(std::count(a.calls.codes.begin(), a.calls.codes.end(), EA_STATECHANGE_DESTROY), 1);
  EXPECT_EQ(b.calls.codes, (std::vector<int>{0, EA_STATECHANGE_NOW_COMPLETE}));
  EXPECT_EQ(Ea_Cache_Complete(cb, 0), EA_OK);
  EXPECT_EQ(Ea_Cache_Complete(cc, 0), EA_OK);
  EXPECT_EQ(Rec("ann"), nullptr);
  std::vector<std::string> left;
  for (_Ea_Record_struct* r = lib_->records; r != nullptr; r = r->lib_next) {
    left.push_back(r->name);
    EXPECT_EQ(r->replied, 1) << r->name;
  }
  EXPECT_EQ(left, (std::vector<std::string>{"cal", "bob", "+"}));
  for (Ea_Cache*& k : caches_) EXPECT_EQ(Ea_CacheEntitlementsDestroy(&k, 0), EA_OK);
}

TEST_F(EaRecords, DestroyingTheLibrarySurvivesDestroyCallsThatDestroyCaches) {
  // The first cache's DESTROY call destroys the second (the one the walk of
  // the caches goes to next), tries itself again and tries to make a cache.
  Destroyer d[3];
  Ea_Cache* c[3] = {nullptr, nullptr, nullptr};
  const char* users[3] = {"ann", "bob", "cal"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Ea_CacheEntitlements(lib_, &c[i], users[i], EA_PROPERTY_ASYNC_CALLBACK, DestroyOthers,
                                   EA_PROPERTY_ASYNC_CLOSURE, &d[i], EA_PROPERTY_EOA),
              EA_OK);
  Ea_Cache* first = c[0];
  d[0].trigger = EA_STATECHANGE_DESTROY;
  d[0].victims = {&c[1], &first};
  d[0].lib = lib_;
  ASSERT_EQ(Ea_LibDestroy(&lib_, 0), EA_OK);
  EXPECT_EQ(lib_, nullptr);
  // The second went from the first's call; the first's own destruction
  // again was refused, and so was the new cache.
  EXPECT_EQ(d[0].answers,
            (std::vector<Ea_Errorcode_enum>{EA_OK, EA_ERR_BUSY_TRY_LATER, EA_ERR_BAD_PARAM}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(d[i].calls.codes, (std::vector<int>{EA_STATECHANGE_DESTROY})) << users[i];
}


// A cache whose creation's own ALREADY_COMPLETE call destroys it through
// the handle it is given: either the destruction is refused, or the
// creation does not hand back the freed cache.
struct SelfDestroyAtOnce {
  Ea_Errorcode_enum answer = EA_ERR_BAD_PARAM;
  int destroys = 0;
};
void DestroySelfAtOnce(Ea_Cache* cache, void* closure, int code, ...) {
  SelfDestroyAtOnce* s = static_cast<SelfDestroyAtOnce*>(closure);
  if (code == EA_STATECHANGE_DESTROY) {
    ++s->destroys;
    return;
  }
  if (code != EA_STATECHANGE_ALREADY_COMPLETE) return;
  Ea_Cache* copy = cache;
  s->answer = Ea_CacheEntitlementsDestroy(&copy, 0);
}

TEST_F(EaRecords, ACacheDestroyedFromItsOwnAlreadyCompleteCallIsNotHandedBack) {
  for (const char* user : {"root", "ann"}) {
    SCOPED_TRACE(user);
    if (std::string(user) == "ann") {
      // Every record of ann's chain replied: complete at once.
      Ea_Cache* keep = Cache("ann", "", &C());
      Apply("ann", earec::PermRecord(Perm{{}, "", "", -1, "", true}));
      Apply("+", earec::PermRecord(Perm{{}, "", "", -1, "", true}));
      ASSERT_EQ(Ea_Cache_Complete(keep, 0), EA_OK);
    }
    SelfDestroyAtOnce s;
    Ea_Cache* made = nullptr;
    const Ea_Errorcode_enum rc =
        Ea_CacheEntitlements(lib_, &made, user, EA_PROPERTY_ASYNC_CALLBACK, DestroySelfAtOnce,
                             EA_PROPERTY_ASYNC_CLOSURE, &s, EA_PROPERTY_EOA);
    if (s.answer == EA_OK) {
      // Destroyed: the creation must not hand the freed cache back as made.
      EXPECT_EQ(s.destroys, 1);
      EXPECT_TRUE(rc != EA_OK || made == nullptr)
          << "the creation answered EA_OK with the freed cache as its handle";
      bool listed = false;
      for (_Ea_Cache_struct* c = lib_->caches; c != nullptr; c = c->list_next) listed |= c == made;
      EXPECT_FALSE(listed);
    } else {
      EXPECT_EQ(rc, EA_OK);
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(Ea_CacheEntitlementsDestroy(&made, 0), EA_OK);
    }
  }
}

// A cache made without a callback waits by reporting on every record; a
// report's callback destroys that cache through the handle its creation
// already wrote: the creation reads nothing of it afterwards.
TEST_F(EaRecords, AWaitingCacheDestroyedDuringItsOwnWaitIsNotReadAfterIt) {
  Destroyer a;
  Ea_Cache* ca = nullptr;
  ASSERT_EQ(Ea_CacheEntitlements(lib_, &ca, "ann", EA_PROPERTY_ASYNC_CALLBACK, DestroyOthers,
                                 EA_PROPERTY_ASYNC_CLOSURE, &a, EA_PROPERTY_EOA),
            EA_OK);
  static Ea_Cache* waiting;
  waiting = nullptr;
  a.victims = {&waiting};
  a.trigger = EA_STATECHANGE_NOW_COMPLETE;
  const Ea_Errorcode_enum rc = Ea_CacheEntitlements(lib_, &waiting, "bob", EA_PROPERTY_EOA);
  EXPECT_EQ(a.answers.size(), 1u);
  if (!a.answers.empty() && a.answers[0] == EA_OK) {
    EXPECT_EQ(waiting, nullptr);
  } else {
    EXPECT_EQ(rc, EA_OK);
    EXPECT_EQ(Ea_CacheEntitlementsDestroy(&waiting, 0), EA_OK);
  }
  // Its callback's closure lives in this frame: destroyed before it goes.
  EXPECT_EQ(Ea_CacheEntitlementsDestroy(&ca, 0), EA_OK);
}

// Libraries and caches on random schedules whose cache callbacks make
// random calls of their own, nested a few deep: creating caches (with a
// callback, or without one, which ends the library's wait by reporting on
// every record), destroying caches and libraries, change reports, new
// record contents (as if the bus were pumped: entitlements, groups that
// change the chains, drops) and traversals whose functions make such calls
// too. The judge is what an application is promised: each cache with a
// callback is told DESTROY once and nothing after it; every cache made and
// not destroyed is on its library's list, and no other; a library is not
// destroyed from inside its own callbacks, nor a cache from inside its own
// DESTROY call or a traversal of it, and no cache is made on a library being
// destroyed (each refused, nothing changed); what a traversal hands out is
// an entitlement records were given and stays whole through its function's
// calls; AddressSanitizer watches every read. Q3_EA_MODEL_FIRST,
// Q3_EA_MODEL_SEEDS and Q3_EA_MODEL_STEPS run other seeds.
struct EaModel {
  struct CacheRec {
    EaModel* model;
    Ea_Cache* handle = nullptr;
    int lib = -1;
    bool withCallback = false;
    bool made = false;       // its creation returned
    int destroyCalls = 0;
    int callsAfter = 0;      // calls after DESTROY
  };
  struct LibRec {
    Ea_Lib* lib = nullptr;
    bool closing = false;
  };

  explicit EaModel(uint32_t seed) : rng(seed) {}
  ~EaModel() {
    for (size_t i = 0; i < libs.size(); ++i)
      if (libs[i].lib != nullptr) DestroyLib(int(i), 0);
  }

  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  bool Chance(uint32_t percent) { return Pick(100) < percent; }
  int LiveLib() {
    std::vector<int> live;
    for (size_t i = 0; i < libs.size(); ++i)
      if (libs[i].lib != nullptr) live.push_back(int(i));
    return live.empty() ? -1 : live[Pick(uint32_t(live.size()))];
  }
  CacheRec* LiveCache() {
    std::vector<CacheRec*> live;
    // A library being destroyed frees its caches without a callback
    // silently: their handles are not used meanwhile.
    for (auto& c : caches)
      if (c->handle != nullptr && (c->withCallback || !libs[size_t(c->lib)].closing))
        live.push_back(c.get());
    return live.empty() ? nullptr : live[Pick(uint32_t(live.size()))];
  }
  bool Inside(int lib) const {
    for (int l : running)
      if (l == lib) return true;
    return false;
  }
  void Note(int depth, const std::string& what) {
    trail += std::string(size_t(depth) * 2, ' ') + what + "\n";
  }

  void NewLib() {
    if (libs.size() >= 6) return;
    LibRec r;
    ASSERT_EQ(_Ea_LibNew(&r.lib, nullptr, 1), EA_OK);
    libs.push_back(r);
    Note(int(running.size()), "library " + std::to_string(libs.size() - 1));
  }
  void DestroyLib(int i, int depth) {
    LibRec& r = libs[size_t(i)];
    const bool refused = Inside(i);
    Ea_Lib* handle = r.lib;
    const bool wasClosing = r.closing;
    r.closing = true;
    const Ea_Errorcode_enum rc = Ea_LibDestroy(&handle, 0);
    Note(depth, "destroy library " + std::to_string(i) + " " + std::to_string(rc));
    if (refused) {
      r.closing = wasClosing;
      EXPECT_EQ(rc, EA_ERR_BUSY_TRY_LATER) << "library " << i << " destroyed from its own callback";
      EXPECT_EQ(handle, r.lib);
      return;
    }
    EXPECT_EQ(rc, EA_OK);
    EXPECT_EQ(handle, nullptr);
    r.lib = nullptr;
    // Every cache of the library went; those with a callback were told.
    for (auto& c : caches)
      if (c->lib == i && c->handle != nullptr) {
        EXPECT_FALSE(c->withCallback && c->made) << "a cache of library " << i << " was not told";
        c->handle = nullptr;
      }
  }
  void NewCache(int depth) {
    const int i = LiveLib();
    if (i < 0) return;
    auto rec = std::make_unique<CacheRec>();
    CacheRec* c = rec.get();
    c->model = this;
    c->lib = i;
    c->withCallback = Chance(75);
    caches.push_back(std::move(rec));
    const char* users[] = {"ann", "bob", "cal", "dan"};
    const char* user = users[Pick(4)];
    Ea_Cache* made = nullptr;
    const bool closing = libs[size_t(i)].closing;
    const Ea_Errorcode_enum rc =
        c->withCallback
            ? Ea_CacheEntitlements(libs[size_t(i)].lib, &made, user, EA_PROPERTY_ASYNC_CALLBACK,
                                   Told, EA_PROPERTY_ASYNC_CLOSURE, c, EA_PROPERTY_EOA)
            : Ea_CacheEntitlements(libs[size_t(i)].lib, &made, user, EA_PROPERTY_EOA);
    Note(depth, std::string(c->withCallback ? "cache " : "waiting cache ") + user + " on " +
                    std::to_string(i) + " " + std::to_string(rc));
    if (closing) {
      EXPECT_EQ(rc, EA_ERR_BAD_PARAM) << "a cache made on a library being destroyed";
      EXPECT_EQ(made, nullptr);
      return;
    }
    ASSERT_EQ(rc, EA_OK) << trail;
    // A callback run meanwhile may have destroyed it (through the handle the
    // creation wrote), or its library.
    if (c->destroyCalls == 0 && libs[size_t(i)].lib != nullptr) c->handle = made;
    c->made = true;
  }
  void DestroyCache(int depth) {
    CacheRec* c = LiveCache();
    if (c == nullptr) return;
    const bool refused = c->destroyCalls > 0 || destroying.count(c) || walking.count(c);
    Ea_Cache* before = c->handle;
    const Ea_Errorcode_enum rc = Ea_CacheEntitlementsDestroy(&c->handle, 0);
    Note(depth, "destroy cache " + std::to_string(rc));
    if (refused) {
      EXPECT_EQ(rc, EA_ERR_BUSY_TRY_LATER) << "a cache destroyed from its own DESTROY call";
      EXPECT_EQ(c->handle, before);
      return;
    }
    EXPECT_EQ(rc, EA_OK);
    EXPECT_EQ(c->handle, nullptr);
    if (c->withCallback) EXPECT_EQ(c->destroyCalls, 1);
  }
  void Report(int depth) {
    const int i = LiveLib();
    if (i < 0) return;
    const char* names[] = {"ann", "bob", "cal", "dan", "+", "@g1", "@g2"};
    _Ea_Record_struct* r = _Ea_Record_Find(libs[size_t(i)].lib, names[Pick(7)]);
    if (r == nullptr) return;
    // New contents (entitlements for the traversals to visit, groups that
    // change the chains, drops), also while traversals are under way: one
    // walks what it is on to its end and goes on along the chain as it is.
    if (Chance(40)) {
      const size_t k = Pick(uint32_t(Payloads().size()));
      Note(depth, std::string("record ") + r->name + " " + std::to_string(k));
      const std::string& payload = Payloads()[k];
      _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
      return;
    }
    Note(depth, std::string("report ") + r->name);
    EXPECT_EQ(Ea_Record_Changed(r, EA_PROPERTY_EOA), EA_OK);
  }
  // A traversal of a cache whose function makes random calls.
  void Walk(int depth) {
    CacheRec* c = LiveCache();
    if (c == nullptr || int(running.size()) >= 3) return;
    Note(depth, "walk");
    walking.insert(c);
    running.push_back(c->lib);
    walkDepth.push_back(depth);
    Ea_CacheTraverse(c->handle, Walked, this, EA_PROPERTY_EOA);
    walkDepth.pop_back();
    running.pop_back();
    walking.erase(walking.find(c));
  }
  // The contents records get, and the entitlements among them as a walk
  // hands them out (method, service, scope, condition).
  static const std::vector<std::string>& Payloads() {
    static const std::vector<std::string> p = {
        earec::PermRecord(
            Perm{{{0, "subscribe", "MOX", "EQ.*", ""}, {1, "subscribe", "MOX", "EQ.BAD", ""}},
                 "", "", -1, "", true}),
        earec::PermRecord(Perm{{{0, "publish", "MOX", "N.*", "x = 1"}}, "@g1", "m1", -1, "", true}),
        earec::PermRecord(Perm{{{1, "subscribe", "MOX", "EQ.C", ""}}, "@g2", "m2", -1, "", true}),
        earec::PermRecord(Perm{{{0, "subscribe", "MOX", "G.*", ""}}, "", "gm", -1, "", true}),
        earec::Drop(7),
        earec::Drop(1),
    };
    return p;
  }
  static bool Known(const std::string& action, const std::string& rest,
                    const std::string& mnemonic) {
    static const std::set<std::string> entitlements = {
        "grant subscribe MOX EQ.* -", "revoke subscribe MOX EQ.BAD -",
        "grant publish MOX N.* x = 1", "revoke subscribe MOX EQ.C -", "grant subscribe MOX G.* -"};
    static const std::set<std::string> mnemonics = {"-", "m1", "m2", "gm"};
    return entitlements.count(action + " " + rest) != 0 && mnemonics.count(mnemonic) != 0;
  }
  static std::string Held(const Ea_Entl* d) {
    return Text(d->action) + "|" + Text(d->method) + " " + Text(d->service) + " " + Text(d->text) +
           " " + Text(d->cbe) + "|" + Text(d->mnemonic) + "|" + Text(d->name) + " " +
           Text(d->station);
  }
  static Ea_Errorcode_enum Walked(Ea_Cache*, void* closure, Ea_Entl* d, ...) {
    EaModel* m = static_cast<EaModel*>(closure);
    if (d == nullptr) return EA_ERR_END_TRAVERSE;
    // What the walk hands out is one of the entitlements records were given,
    // and stays whole whatever the calls below change.
    EXPECT_TRUE(Known(Text(d->action), Text(d->method) + " " + Text(d->service) + " " +
                                           Text(d->text) + " " + Text(d->cbe),
                      Text(d->mnemonic)))
        << Held(d);
    const std::string held = Held(d);
    for (uint32_t n = m->Pick(3); n > 0; --n) m->Call(m->walkDepth.back() + 1);
    EXPECT_EQ(Held(d), held);
    return EA_OK;
  }
  void Call(int depth) {
    switch (Pick(9)) {
      case 8:
        Walk(depth);
        break;
      case 0:
        NewLib();
        break;
      case 1: {
        const int i = LiveLib();
        if (i >= 0 && Chance(depth ? 60 : 25)) DestroyLib(i, depth);
        break;
      }
      case 2:
      case 3:
        NewCache(depth);
        break;
      case 4:
      case 5:
        DestroyCache(depth);
        break;
      default:
        Report(depth);
        break;
    }
  }

  static void Told(Ea_Cache* cache, void* closure, int code, ...) {
    CacheRec* c = static_cast<CacheRec*>(closure);
    EaModel* m = c->model;
    m->Note(int(m->running.size()) + 1, "told " + std::to_string(code));
    EXPECT_TRUE(_Ea_CacheValid(cache));
    if (c->destroyCalls > 0) ++c->callsAfter;
    if (code == EA_STATECHANGE_DESTROY) {
      ++c->destroyCalls;
      c->handle = cache;  // the application's own copy, destroyed again below
      m->destroying.insert(c);
    }
    if (int(m->running.size()) < 3) {
      m->running.push_back(c->lib);
      for (uint32_t n = m->Pick(4); n > 0; --n) m->Call(int(m->running.size()));
      if (code == EA_STATECHANGE_DESTROY && m->Chance(30)) m->DestroyCache(int(m->running.size()));
      m->running.pop_back();
    }
    if (code == EA_STATECHANGE_DESTROY) {
      m->destroying.erase(c);
      c->handle = nullptr;
    }
  }

  void Check() {
    SCOPED_TRACE("the step:\n" + trail);
    for (size_t i = 0; i < libs.size(); ++i) {
      if (libs[i].lib == nullptr) continue;
      std::set<Ea_Cache*> listed;
      int n = 0;
      for (_Ea_Cache_struct* c = libs[i].lib->caches; c != nullptr && n < 10000; c = c->list_next, ++n)
        listed.insert(c);
      std::set<Ea_Cache*> modelled;
      for (auto& c : caches)
        if (c->lib == int(i) && c->handle != nullptr) modelled.insert(c->handle);
      EXPECT_EQ(modelled, listed) << "library " << i;
    }
    for (auto& c : caches) {
      EXPECT_LE(c->destroyCalls, 1);
      EXPECT_EQ(c->callsAfter, 0);
    }
    // No walk runs between steps: no record is held, nothing kept aside.
    for (const LibRec& l : libs) {
      if (l.lib == nullptr) continue;
      for (_Ea_Record_struct* r = l.lib->records; r != nullptr; r = r->lib_next) {
        EXPECT_EQ(r->walks, 0) << r->name;
        EXPECT_EQ(r->retired, nullptr) << r->name;
      }
    }
  }

  std::mt19937 rng;
  std::deque<LibRec> libs;  // stays put while callbacks add to it
  std::vector<std::unique_ptr<CacheRec>> caches;
  std::vector<int> running;           // libraries whose callbacks run, innermost last
  std::set<CacheRec*> destroying;     // caches whose DESTROY call runs
  std::multiset<CacheRec*> walking;   // caches being traversed
  std::vector<int> walkDepth;
  std::string trail;
};

uint32_t EaEnv(const char* name, uint32_t otherwise) {
  const char* v = std::getenv(name);
  return v ? uint32_t(std::strtoul(v, nullptr, 10)) : otherwise;
}

TEST(EaModelRuns, CallbacksThatMakeAndDestroyCachesAndLibraries) {
  const uint32_t first = EaEnv("Q3_EA_MODEL_FIRST", 1);
  const uint32_t seeds = EaEnv("Q3_EA_MODEL_SEEDS", 20);
  const uint32_t steps = EaEnv("Q3_EA_MODEL_STEPS", 150);
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (std::getenv("Q3_EA_MODEL_LIST")) std::fprintf(stderr, "BEGUN-SEED %u\n", seed);
    EaModel m(seed);
    for (uint32_t i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      m.trail.clear();
      if (m.LiveLib() < 0 || m.Chance(5)) m.NewLib();
      m.Call(0);
      m.Check();
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
