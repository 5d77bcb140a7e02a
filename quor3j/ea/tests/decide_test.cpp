// Decisions over permission records applied to a library without a bus:
// grants and revokes newest first along a chain, pages, the "Telvo2"
// subjects, conditions on content with and without a message, the deciding
// entitlement, the settled cases (standalone, bypass, root, USER. and
// GROUP. subjects), two users naming one group, the service check, the
// change counter and the description accessors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea_records.h"
#include "msg/MoxMsg.h"

namespace {

using earec::Entry;
using earec::Perm;

void OnCache(Ea_Cache*, void*, int, ...) {}

// The packed bytes of a message with one integer field.
std::string Packed(const char* field, int32_t value) {
  MoxMsg m;
  m.Append(field, value);
  char* p = m.Packed();
  return std::string(p, size_t(MoxMsg::MessageSize(p)) + MOXMSG_HEADER_SIZE);
}

Perm P(std::vector<Entry> entries = {}, std::string group = "", std::string mnemonic = "") {
  Perm p;
  p.entries = std::move(entries);
  p.group = std::move(group);
  p.mnemonic = std::move(mnemonic);
  return p;
}

class EaDecide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_Ea_LibNew(&lib_, nullptr, 1), EA_OK);
    lib_->level = 0;
    saved_standalone_ = _Ea_Entitlements_standalone;
    saved_version_ = _Ea_Entitlements_version;
  }
  void TearDown() override {
    for (Ea_Cache*& c : caches_)
      if (c != nullptr) Ea_CacheEntitlementsDestroy(&c, 0);
    _Ea_LibFree(&lib_);
    _Ea_Entitlements_standalone = saved_standalone_;
    _Ea_Entitlements_version = saved_version_;
  }
  // Applies the payload to every record of the name (each copy of a group
  // record listens for itself on the bus).
  void Apply(const std::string& name, const Perm& p) {
    const std::string payload = earec::PermRecord(p);
    std::vector<_Ea_Record_struct*> named;
    for (_Ea_Record_struct* r = lib_->records; r != nullptr; r = r->lib_next)
      if (name == r->name) named.push_back(r);
    ASSERT_FALSE(named.empty()) << name;
    for (_Ea_Record_struct* r : named)
      _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  Ea_Cache* Cache(const std::string& user, const std::string& station) {
    Ea_Cache* c = nullptr;
    EXPECT_EQ(Ea_CacheEntitlements(lib_, &c, user.c_str(), EA_PROPERTY_STATION,
                                   station.empty() ? nullptr : station.c_str(),
                                   EA_PROPERTY_ASYNC_CALLBACK, OnCache, EA_PROPERTY_EOA),
              EA_OK);
    caches_.push_back(c);
    return c;
  }
  // Every record replied, so the configuration counts as received.
  void Empty(const std::string& name) { Apply(name, P()); }

  _Ea_Lib_struct* lib_ = nullptr;
  std::vector<Ea_Cache*> caches_;
  int32_t saved_standalone_ = 1;
  int32_t saved_version_ = 4;
};

TEST_F(EaDecide, TableOverPublishedRecords) {
  Ea_Cache* c = Cache("ann", "st");
  // The station record first, then the user record, then the system record.
  Apply("ann@st", P({{0, "publish", "MOX", "FX.*", ""}, {1, "subscribe", "MOX", "EQ.IBM", ""}}));
  Apply("ann", P({{0, "subscribe", "MOX", "EQ.*", ""},
                  {1, "subscribe", "MOX", "EQ.BAD", ""},
                  {0, "subscribe", "MOX", "EQ.BAD", ""},
                  {0, "subscribe", "xyz", "100-200", ""},
                  {0, "subscribe", "ABC", "100-200", ""},
                  {0, "subscribe", "ABC", "12a", ""},
                  {0, "subscribe", "Telvo2", "B", ""},
                  {0, "subscribe", "MOX", "CB.*", "PRICE<100"},
                  {0, "subscribe", "MOX", "RV.*", ""},
                  {1, "subscribe", "MOX", "RV.*", "PRICE>100"}}));
  Apply("+", P({{0, "subscribe", "MOX", "PUB.*", ""}}));
  const std::string cheap = Packed("PRICE", 50);
  const std::string dear = Packed("PRICE", 150);
  const std::string other = Packed("SIZE", 1);
  const struct {
    const char* action;
    const char* service;
    const char* subject;
    const std::string* message;
    Ea_Errorcode_enum want;
  } cases[] = {
      {"subscribe", "MOX", "EQ.IBM", nullptr, EA_ERR_PERMISSION_DENIED},  // station revoke
      {"subscribe", "MOX", "EQ.DELL", nullptr, EA_OK},                    // user grant
      {"subscribe", "MOX", "EQ.BAD", nullptr, EA_OK},                     // newest entry: grant
      {"subscribe", "MOX", "FX.EUR", nullptr, EA_ERR_PERMISSION_DENIED},  // publish only
      {"publish", "MOX", "FX.EUR", nullptr, EA_OK},
      {"publish", "MOX", "EQ.DELL", nullptr, EA_ERR_PERMISSION_DENIED},
      {"subscribe", "MOX", "PUB.X", nullptr, EA_OK},  // system record
      {"subscribe", "MOX", "NONE.X", nullptr, EA_ERR_PERMISSION_DENIED},
      // Pages of "MOX" subjects are decided on their service.
      {"subscribe", "MOX", "xyz.PAGE.123", nullptr, EA_OK},
      {"subscribe", "MOX", "xyz.PAGE.300", nullptr, EA_ERR_PERMISSION_DENIED},
      {"subscribe", "MOX", "abc.PAGE.123", nullptr, EA_ERR_PERMISSION_DENIED},
      // Other services: digits are a numeric page, else alphanumeric.
      {"subscribe", "ABC", "123", nullptr, EA_OK},
      {"subscribe", "ABC", "99", nullptr, EA_ERR_PERMISSION_DENIED},
      {"subscribe", "ABC", "12a", nullptr, EA_OK},
      {"subscribe", "ABC", "12b", nullptr, EA_ERR_PERMISSION_DENIED},
      // "Telvo2": the second token.
      {"subscribe", "Telvo2", "A.B.C", nullptr, EA_OK},
      {"subscribe", "Telvo2", "B.A.C", nullptr, EA_ERR_PERMISSION_DENIED},
      {"subscribe", "Telvo2", "B", nullptr, EA_OK},
      // A grant with a condition: without a message it applies; with one
      // it applies when the condition holds or its field is absent.
      {"subscribe", "MOX", "CB.X", nullptr, EA_OK},
      {"subscribe", "MOX", "CB.X", &cheap, EA_OK},
      {"subscribe", "MOX", "CB.X", &dear, EA_ERR_PERMISSION_DENIED},
      // The packed reader answers an absent field as a condition that
      // does not hold.
      {"subscribe", "MOX", "CB.X", &other, EA_ERR_PERMISSION_DENIED},
      // A revoke with a condition is skipped without a message.
      {"subscribe", "MOX", "RV.X", nullptr, EA_OK},
      {"subscribe", "MOX", "RV.X", &dear, EA_ERR_PERMISSION_DENIED},
      {"subscribe", "MOX", "RV.X", &cheap, EA_OK},
      {"subscribe", "MOX", "RV.X", &other, EA_OK},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.action) + " " + k.service + " " + k.subject +
                 (k.message != nullptr ? " with a message" : ""));
    if (k.message == nullptr) {
      EXPECT_EQ(Ea_IsEntitled(c, k.action, k.service, k.subject, EA_PROPERTY_EOA), k.want);
    } else {
      EXPECT_EQ(Ea_IsEntitled(c, k.action, k.service, k.subject, EA_PROPERTY_MSG_TYPE, intptr_t(5),
                              EA_PROPERTY_MSG_PTR, k.message->data(), EA_PROPERTY_EOA),
                k.want);
    }
  }
  // "Telvo2" subjects are taken whole under other versions.
  _Ea_Entitlements_version = 3;
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "Telvo2", "A.B.C", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
}

TEST_F(EaDecide, TelvoSubjectWithOneTokenIsDecidedAsTheWildcard) {
  Ea_Cache* c = Cache("ann", "");
  Apply("ann", P({{0, "subscribe", "Telvo2", "*", ""}}));
  Empty("+");
  Ea_Entl* d = nullptr;
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "Telvo2", "A.", EA_PROPERTY_DECIDING_RECORD, &d,
                          EA_PROPERTY_EOA),
            EA_OK);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d->text.str, size_t(d->text.len)), "*");
  Ea_Entl_Free(&d);
}

TEST_F(EaDecide, DecidingRecordAndDescriptionAccessors) {
  Ea_Cache* c = Cache("ann", "st");
  Apply("ann@st", P({{1, "subscribe", "MOX", "EQ.IBM", ""}}, "", "desk"));
  Apply("ann", P({{0, "subscribe", "MOX", "EQ.*", "PRICE<100"}}));
  Empty("+");
  Ea_Entl* d = nullptr;
  ASSERT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.DELL", EA_PROPERTY_DECIDING_RECORD, &d,
                          EA_PROPERTY_EOA),
            EA_OK);
  ASSERT_NE(d, nullptr);
  const struct {
    Ea_Errorcode_enum (*get)(Ea_Entl*, char**, unsigned*);
    const char* want;  // null: absent
  } texts[] = {
      {Ea_Entl_Action, "grant"},   {Ea_Entl_Name, "ann"},         {Ea_Entl_Station, nullptr},
      {Ea_Entl_Mnemonic, nullptr}, {Ea_Entl_Method, "subscribe"}, {Ea_Entl_Service, "MOX"},
      {Ea_Entl_Text, "EQ.*"},      {Ea_Entl_CBE, "PRICE<100"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.want != nullptr ? t.want : "absent");
    char* made = nullptr;
    unsigned size = 0;
    if (t.want == nullptr) {
      EXPECT_EQ(t.get(d, &made, &size), EA_ERR_NOT_FOUND);
      EXPECT_EQ(size, 0u);
      continue;
    }
    ASSERT_EQ(t.get(d, &made, &size), EA_OK);
    EXPECT_EQ(size, std::strlen(t.want));
    EXPECT_STREQ(made, t.want);
    std::free(made);
    // A caller's buffer: too small gives the length; large enough is filled.
    char small[3] = {0};
    char* b = small;
    size = sizeof small - 1;
    if (std::strlen(t.want) > size) {
      EXPECT_EQ(t.get(d, &b, &size), EA_ERR_BAD_PARAM);
      EXPECT_EQ(size, std::strlen(t.want));
    }
    char big[32];
    b = big;
    size = sizeof big;
    EXPECT_EQ(t.get(d, &b, &size), EA_OK);
    EXPECT_STREQ(big, t.want);
    // No buffer and a nonzero size is refused.
    made = nullptr;
    size = 4;
    EXPECT_EQ(t.get(d, &made, &size), EA_ERR_BAD_PARAM);
  }
  char* b = nullptr;
  unsigned size = 0;
  EXPECT_EQ(Ea_Entl_Name(d, nullptr, &size), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_Entl_Name(d, &b, nullptr), EA_ERR_BAD_PARAM);
  int reference = 0;
  EXPECT_EQ(Ea_Entl_Reference(d, &reference), EA_OK);
  // The same entitlement gives the same reference.
  Ea_Entl* again = nullptr;
  ASSERT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.HP", EA_PROPERTY_DECIDING_RECORD, &again,
                          EA_PROPERTY_EOA),
            EA_OK);
  int reference2 = 0;
  EXPECT_EQ(Ea_Entl_Reference(again, &reference2), EA_OK);
  EXPECT_EQ(reference, reference2);
  // A copy of a copy; the address must hold null.
  Ea_Entl* copy = nullptr;
  EXPECT_EQ(Ea_Entl_Copy(d, &again), EA_ERR_BAD_PARAM);
  ASSERT_EQ(Ea_Entl_Copy(d, &copy), EA_OK);
  EXPECT_EQ(copy->internal_flag, 0);
  EXPECT_EQ(Ea_Entl_Free(&copy), EA_OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(Ea_Entl_Free(&copy), EA_ERR_BAD_PARAM);
  // The deciding revoke at the station names the station and its mnemonic.
  Ea_Entl* revoke = nullptr;
  ASSERT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_DECIDING_RECORD, &revoke,
                          EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  ASSERT_NE(revoke, nullptr);
  b = nullptr;
  size = 0;
  ASSERT_EQ(Ea_Entl_Station(revoke, &b, &size), EA_OK);
  EXPECT_STREQ(b, "st");
  std::free(b);
  b = nullptr;
  size = 0;
  ASSERT_EQ(Ea_Entl_Mnemonic(revoke, &b, &size), EA_OK);
  EXPECT_STREQ(b, "desk");
  std::free(b);
  // Nothing decides: the address stays null.
  Ea_Entl* none = nullptr;
  EXPECT_EQ(Ea_IsEntitled(c, "publish", "MOX", "EQ.IBM", EA_PROPERTY_DECIDING_RECORD, &none,
                          EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(none, nullptr);
  // An address that holds a description is refused.
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.HP", EA_PROPERTY_DECIDING_RECORD, &d,
                          EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  // A traversal's own description may not be freed.
  _Ea_Entl_struct owned = *d;
  owned.owned_by_traversal = 1;
  Ea_Entl* op = &owned;
  EXPECT_EQ(Ea_Entl_Free(&op), EA_ERR_BAD_PARAM);
  Ea_Entl_Free(&d);
  Ea_Entl_Free(&again);
  Ea_Entl_Free(&revoke);
}

TEST_F(EaDecide, SettledCases) {
  Ea_Cache* c = Cache("ann", "");
  // No record yet: standalone decides.
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_EOA), EA_OK);
  _Ea_Entitlements_standalone = 0;
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  // Bypass before any record.
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_BYPASS_FLAG, intptr_t(1),
                          EA_PROPERTY_EOA),
            EA_OK);
  Empty("ann");
  Empty("+");
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  // Bypass after "110", not after "010"; bit 0 only.
  const std::string on = earec::ConfigRecord(earec::Config{});
  _Ea_Config_Apply(lib_, on.data(), uint32_t(on.size()));
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_BYPASS_FLAG, intptr_t(3),
                          EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_BYPASS_FLAG, intptr_t(2),
                          EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  earec::Config off;
  off.semantics = "010";
  const std::string offp = earec::ConfigRecord(off);
  _Ea_Config_Apply(lib_, offp.data(), uint32_t(offp.size()));
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "EQ.IBM", EA_PROPERTY_BYPASS_FLAG, intptr_t(1),
                          EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  // USER. and GROUP. subjects.
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "USER.PERM.bob.SYS", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "GROUP.X", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(c, "publish", "MOX", "USER.X", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  c->level = 2;
  EXPECT_EQ(Ea_IsEntitled(c, "publish", "MOX", "USER.X", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(c, "publish", "MOX", "EQ.X", EA_PROPERTY_EOA), EA_ERR_PERMISSION_DENIED);
  // A cache for "root" is complete at once and allows everything.
  Ea_Cache* root = Cache("root", "st");
  EXPECT_EQ(Ea_Cache_Complete(root, 0), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(root, "publish", "ANY", "THING", EA_PROPERTY_EOA), EA_OK);
}

TEST_F(EaDecide, ArgumentsAndProperties) {
  Ea_Cache* c = Cache("ann", "");
  const std::string long_subject(256, 'a');
  const std::string longest(255, 'a');
  Empty("ann");
  Empty("+");
  Ea_Entl* held = nullptr;
  Ea_Entl_Copy(nullptr, &held);
  Ea_CBECache_Client bad;
  std::memset(&bad, 0, sizeof bad);
  EXPECT_EQ(Ea_IsEntitled(c, "", "MOX", "A", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "", "A", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", nullptr, EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", long_subject.c_str(), EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", longest.c_str(), EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "A", 54, nullptr, EA_PROPERTY_EOA),
            EA_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(
      Ea_IsEntitled(c, "subscribe", "MOX", "A", EA_PROPERTY_TIMEOUT, nullptr, EA_PROPERTY_EOA),
      EA_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "A", EA_PROPERTY_CBE_CACHE_CLIENT_PTR, &bad,
                          EA_PROPERTY_EOA),
            EA_ERR_BAD_PARAM);
  _Ea_Cache_struct forged = *c;
  forged.magic = 1;
  EXPECT_EQ(Ea_IsEntitled(&forged, "subscribe", "MOX", "A", EA_PROPERTY_EOA), EA_ERR_BAD_PARAM);
  // No default library: nothing to enforce.
  ASSERT_EQ(_Ea_my_library, nullptr);
  EXPECT_EQ(Ea_IsEntitled(nullptr, "subscribe", "MOX", "A", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsServiceEntitled(nullptr, "subscribe", "MOX"), EA_OK);
}

TEST_F(EaDecide, CBECacheClientSharesTheDecidingEntry) {
  Ea_Cache* c = Cache("ann", "");
  Apply("ann", P({{0, "subscribe", "MOX", "CB.*", "PRICE<100"}}));
  Empty("+");
  const std::string cheap = Packed("PRICE", 50);
  Ea_CBECache_Client client;
  Ea_CBECache_ClientInitialize(&client);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "CB.X", EA_PROPERTY_MSG_TYPE, intptr_t(5),
                          EA_PROPERTY_MSG_PTR, cheap.data(), EA_PROPERTY_CBE_CACHE_CLIENT_PTR,
                          &client, EA_PROPERTY_EOA),
            EA_OK);
  ASSERT_NE(Ea_CBECache_ClientHandle(&client, 0), nullptr);
  EXPECT_EQ(client._kind, 3);  // a grant through an evaluated condition
  EXPECT_EQ(Ea_CBECache_ClientState(&client, 0), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientSticky(&client, 0), EA_OK);  // semantics "110"
  // Without a message the client is not touched.
  Ea_CBECache_Client idle;
  Ea_CBECache_ClientInitialize(&idle);
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "CB.X", EA_PROPERTY_CBE_CACHE_CLIENT_PTR, &idle,
                          EA_PROPERTY_EOA),
            EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientHandle(&idle, 0), nullptr);
  Ea_CBECache_ClientDestroy(&client, 0);
  Ea_CBECache_ClientDestroy(&idle, 0);
}

TEST_F(EaDecide, GrantWhoseFieldIsAbsentApplies) {
  Ea_Cache* c = Cache("ann", "");
  Apply("ann", P({{0, "subscribe", "MOX", "CB.*", "PRICE<100"}}));
  Empty("+");
  const char* text = "SIZE=1";
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "CB.X", EA_PROPERTY_MSG_TYPE, intptr_t(1),
                          EA_PROPERTY_MSG_PTR, text, EA_PROPERTY_EOA),
            EA_OK);
  _Ea_Entitlements_cbe_not_found = 0;
  EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "CB.X", EA_PROPERTY_MSG_TYPE, intptr_t(1),
                          EA_PROPERTY_MSG_PTR, text, EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  _Ea_Entitlements_cbe_not_found = 1;
}

TEST_F(EaDecide, AsciiMessagesAndTheirEmptyText) {
  Ea_Cache* c = Cache("ann", "");
  Apply("ann",
        P({{0, "subscribe", "MOX", "RV.*", ""}, {1, "subscribe", "MOX", "RV.*", "PRICE>100"}}));
  Empty("+");
  const struct {
    const char* text;
    Ea_Errorcode_enum want;
  } cases[] = {
      {"PRICE=150", EA_ERR_PERMISSION_DENIED},
      {"PRICE=50", EA_OK},
      {"", EA_OK},        // an empty text is no message: the revoke is skipped
      {"SIZE=1", EA_OK},  // field absent: the revoke does not apply
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(Ea_IsEntitled(c, "subscribe", "MOX", "RV.X", EA_PROPERTY_MSG_TYPE, intptr_t(1),
                            EA_PROPERTY_MSG_PTR, k.text, EA_PROPERTY_EOA),
              k.want);
  }
}

// Two users' station records naming one group: each user's decisions read
// that user's own records.
TEST_F(EaDecide, TwoUsersNamingOneGroupKeepTheirOwnChains) {
  Ea_Cache* ann = Cache("ann", "st1");
  Ea_Cache* bob = Cache("bob", "st2");
  Apply("ann", P({{0, "subscribe", "MOX", "ANN.*", ""}}));
  Apply("bob", P({{0, "subscribe", "MOX", "BOB.*", ""}}));
  Empty("+");
  Apply("ann@st1", P({}, "@desk"));
  Apply("bob@st2", P({}, "@desk"));
  Apply("@desk", P({{0, "subscribe", "MOX", "DESK.*", ""}}));
  const struct {
    Ea_Cache* cache;
    const char* subject;
    Ea_Errorcode_enum want;
  } cases[] = {
      {ann, "ANN.X", EA_OK}, {ann, "BOB.X", EA_ERR_PERMISSION_DENIED}, {ann, "DESK.X", EA_OK},
      {bob, "BOB.X", EA_OK}, {bob, "ANN.X", EA_ERR_PERMISSION_DENIED}, {bob, "DESK.X", EA_OK},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.cache == ann ? "ann " : "bob ") + k.subject);
    EXPECT_EQ(Ea_IsEntitled(k.cache, "subscribe", "MOX", k.subject, EA_PROPERTY_EOA), k.want);
  }
  auto chain = [](Ea_Cache* c) {
    std::string out;
    for (_Ea_Record_struct* r = c->first; r != nullptr; r = r->next)
      out += (out.empty() ? "" : ",") + std::string(r->name);
    return out;
  };
  EXPECT_EQ(chain(ann), "ann@st1,@desk,ann,+");
  EXPECT_EQ(chain(bob), "bob@st2,@desk,bob,+");
  // A plain user naming the group shares the copy that ends in "+".
  Ea_Cache* cy = Cache("cy", "");
  Apply("cy", P({}, "@desk"));
  EXPECT_EQ(chain(cy), "cy,@desk,+");
  EXPECT_EQ(Ea_IsEntitled(cy, "subscribe", "MOX", "DESK.X", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(cy, "subscribe", "MOX", "ANN.X", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  // The group's records change together; ann leaving the group leaves bob's
  // chain whole.
  Apply("@desk", P({{1, "subscribe", "MOX", "DESK.*", ""}}));
  EXPECT_EQ(Ea_IsEntitled(bob, "subscribe", "MOX", "DESK.X", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
  Apply("ann@st1", P());
  EXPECT_EQ(chain(ann), "ann@st1,ann,+");
  EXPECT_EQ(chain(bob), "bob@st2,@desk,bob,+");
  EXPECT_EQ(Ea_IsEntitled(bob, "subscribe", "MOX", "BOB.X", EA_PROPERTY_EOA), EA_OK);
  // A group that names a group: each copy follows it.
  Apply("@desk", P({}, "@floor"));
  Apply("@floor", P({{0, "subscribe", "MOX", "FLOOR.*", ""}}));
  EXPECT_EQ(chain(bob), "bob@st2,@desk,@floor,bob,+");
  EXPECT_EQ(chain(cy), "cy,@desk,@floor,+");
  EXPECT_EQ(Ea_IsEntitled(bob, "subscribe", "MOX", "FLOOR.X", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(cy, "subscribe", "MOX", "FLOOR.X", EA_PROPERTY_EOA), EA_OK);
  EXPECT_EQ(Ea_IsEntitled(cy, "subscribe", "MOX", "BOB.X", EA_PROPERTY_EOA),
            EA_ERR_PERMISSION_DENIED);
}

TEST_F(EaDecide, ServiceCheck) {
  Ea_Cache* c = Cache("ann", "");
  Apply("ann", P({{0, "subscribe", "ALL", "*", ""},
                  {0, "subscribe", "PART", "100", ""},
                  {1, "subscribe", "REVOKED", "100", ""},
                  {0, "subscribe", "REVOKED", "*", ""},
                  {0, "subscribe", "MIXED", "200", ""},
                  {1, "subscribe", "MIXED", "100", ""},
                  {0, "subscribe", "MIXED", ">", ""}}));
  Empty("+");
  // Entitlements are taken newest first.
  const struct {
    const char* service;
    int want;
  } cases[] = {
      {"ALL", EA_SERVICE_ALL_GRANTED},     {"PART", EA_SERVICE_PART_GRANTED},
      {"REVOKED", EA_SERVICE_ALL_GRANTED}, {"MIXED", EA_SERVICE_ALL_GRANTED},
      {"NONE", EA_SERVICE_NONE_GRANTED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.service);
    EXPECT_EQ(Ea_IsServiceEntitled(c, "subscribe", k.service), k.want);
  }
  Apply("ann", P({{0, "subscribe", "X", "*", ""},
                  {1, "subscribe", "X", "100", ""},
                  {0, "subscribe", "X", "200", ""}}));
  // 200 (specific), then a revoke counted, then the wildcard: part.
  EXPECT_EQ(Ea_IsServiceEntitled(c, "subscribe", "X"), EA_SERVICE_PART_GRANTED);
  Apply("ann", P({{0, "subscribe", "X", "*", ""}, {1, "subscribe", "X", "100", ""}}));
  // A revoke before any specific grant: nothing.
  EXPECT_EQ(Ea_IsServiceEntitled(c, "subscribe", "X"), EA_SERVICE_NONE_GRANTED);
  EXPECT_EQ(Ea_IsServiceEntitled(c, "", "X"), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_IsServiceEntitled(c, "subscribe", nullptr), EA_ERR_BAD_PARAM);
  // A chain holding a record that did not decode whole grants nothing, as
  // every decision through it is refused; a whole record answers again.
  Apply("ann", P({{0, "subscribe", "X", "*", ""}, {1, "subscribe", "Y", "1", "((("}}));
  EXPECT_EQ(Ea_IsServiceEntitled(c, "subscribe", "X"), EA_SERVICE_NONE_GRANTED);
  Apply("ann", P({{0, "subscribe", "X", "*", ""}}));
  EXPECT_EQ(Ea_IsServiceEntitled(c, "subscribe", "X"), EA_SERVICE_ALL_GRANTED);
}

TEST_F(EaDecide, CurrentState) {
  Ea_Cache* c = Cache("ann", "");
  unsigned copy = 0;
  EXPECT_EQ(Ea_CurrentState(c, &copy, 0), EA_ERR_STALE);
  EXPECT_NE(copy, 0u);
  EXPECT_EQ(Ea_CurrentState(c, &copy, 0), EA_OK);
  Empty("ann");
  EXPECT_EQ(Ea_CurrentState(c, &copy, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CurrentState(c, &copy, 0), EA_OK);
  const std::string conf = earec::ConfigRecord(earec::Config{});
  _Ea_Config_Apply(lib_, conf.data(), uint32_t(conf.size()));
  EXPECT_EQ(Ea_CurrentState(c, &copy, 0), EA_ERR_STALE);
  EXPECT_EQ(Ea_CurrentState(c, nullptr, 0), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CurrentState(nullptr, &copy, 0), EA_ERR_BAD_PARAM);  // no own cache
}

// A list holding entries past its stated length: the record disagrees with
// itself and is damaged, whatever form the length takes; a whole record
// restores the decisions.
TEST_F(EaDecide, AListPastItsStatedLengthIsDamage) {
  Ea_Cache* c = Cache("ann", "");
  // An empty user record would leave the system record's grant deciding.
  Apply("+", P({{0, "subscribe", "MOX", "EQ.*", ""}}));
  const std::string first = earec::List({{0, "subscribe", "MOX", "EQ.*", ""}});
  const std::string list =
      earec::List({{0, "subscribe", "MOX", "EQ.*", ""}, {1, "subscribe", "MOX", "EQ.AAA", ""}});
  const int32_t covered = static_cast<int32_t>(first.size());
  // A record whose USER_PERM_LEN fields are written by `lengths`.
  const auto record = [&](const std::function<void(MoxMsg&)>& lengths) {
    MoxMsg m;
    m.Append("MSG_TYPE", int32_t(1));
    m.Append("REC_TYPE", int32_t(4084));
    m.Append("REC_STATUS", int32_t(0));
    m.Append("SEQNO", int32_t(1));
    lengths(m);
    m.Append("USER_PERM_LIST", MOXMSG_OPAQUE, uint32_t(list.size()), list.data());
    char* p = m.Packed();
    return std::string(p, size_t(MoxMsg::MessageSize(p)) + MOXMSG_HEADER_SIZE);
  };
  const struct {
    const char* what;
    std::function<void(MoxMsg&)> lengths;
  } cases[] = {
      {"absent", [](MoxMsg&) {}},
      {"zero", [](MoxMsg& m) { m.Append("USER_PERM_LEN", int32_t(0)); }},
      {"opaque", [&](MoxMsg& m) { m.Append("USER_PERM_LEN", MOXMSG_OPAQUE, 4, "\0\0\0\x1c"); }},
      {"first entry only", [&](MoxMsg& m) { m.Append("USER_PERM_LEN", covered); }},
      {"twice, the smaller first",
       [&](MoxMsg& m) {
         m.Append("USER_PERM_LEN", covered);
         m.Append("USER_PERM_LEN", static_cast<int32_t>(list.size()));
       }},
  };
  const auto apply = [&](const std::string& payload) {
    for (_Ea_Record_struct* r = lib_->records; r != nullptr; r = r->lib_next)
      if (std::strcmp(r->name, "ann") == 0)
        _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
  };
  const auto decide = [&](const char* subject) {
    return Ea_IsEntitled(c, "subscribe", "MOX", subject, EA_PROPERTY_EOA);
  };
  const std::string whole = record(
      [&](MoxMsg& m) { m.Append("USER_PERM_LEN", static_cast<int32_t>(list.size())); });
  apply(whole);
  ASSERT_EQ(decide("EQ.AAA"), EA_ERR_PERMISSION_DENIED);
  ASSERT_EQ(decide("EQ.BBB"), EA_OK);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    apply(record(k.lengths));
    EXPECT_EQ(decide("EQ.AAA"), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(decide("EQ.BBB"), EA_ERR_PERMISSION_DENIED);
    apply(whole);
    EXPECT_EQ(decide("EQ.AAA"), EA_ERR_PERMISSION_DENIED);
    EXPECT_EQ(decide("EQ.BBB"), EA_OK);
  }
}

}  // namespace
