// The group database end to end: records published through ryxd (and
// through quor3d in Quor3 mode) reach the monitors; records applied straight
// to an entry for the bounds of the record, cycles and the rendering depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "group_fixture.h"
#include "mox/quor3/MoxQuor3.h"
#include "msg/MoxMsg.h"

namespace grouptest {
namespace {

std::set<std::string> Split(const std::string& text) {
  std::set<std::string> out;
  size_t from = 0;
  for (size_t c; (c = text.find(',', from)) != std::string::npos; from = c + 1)
    out.insert(text.substr(from, c - from));
  out.insert(text.substr(from));
  return out;
}

const char kTraders[] = "GROUP.TRADERS";

// The buckets of a table that hold entries, and the most one holds.
template <typename V>
std::pair<int32_t, int32_t> Spread(const group_table::Table<V>* t) {
  int32_t used = 0, longest = 0;
  for (int32_t n = 0; t != nullptr && n < t->size; ++n) {
    used += t->buckets[n].count > 0 ? 1 : 0;
    longest = std::max(longest, t->buckets[n].count);
  }
  return {used, longest};
}

struct Walk {
  std::vector<std::string> names;
  int finals = 0;
};

Group_Err_enum WalkFn(_Group_MonitorHandle_struct*, void* c, char** name, int*, int*, int32_t*,
                      ...) {
  Walk* walk = static_cast<Walk*>(c);
  if (name == nullptr) {
    ++walk->finals;
    return GROUP_ERR_TRAVERSE_END;
  }
  walk->names.push_back(*name);
  return GROUP_OK;
}

class GroupDatabase : public GroupBus {
 protected:
  // GROUP.TRADERS holds a, b and GROUP.S; GROUP.S holds x.
  void LoadTraders(Recorder* r, _Group_MonitorHandle_struct** m, int resolution = 1) {
    *m = Monitor(kTraders, r, resolution);
    ASSERT_NE(*m, nullptr);
    EXPECT_TRUE(r->calls.empty());
    Publish(kTraders, RecordMessage(Record({T("a"), T("b"), S("GROUP.S")})));
    ASSERT_TRUE(RunUntil([&] { return !r->calls.empty(); }));
    ASSERT_TRUE(Settle());  // the listen on GROUP.S
    Publish("GROUP.S", RecordMessage(Record({T("x")})));
    ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S")->state == 2; }));
  }
};

TEST_F(GroupDatabase, FirstLoadCallsTheMonitorOnceAndRenders) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = nullptr;
  LoadTraders(&r, &m);
  Pump(50);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_TRUE(r.calls[0].message);
  EXPECT_EQ(r.calls[0].error, 0);
  EXPECT_EQ(r.calls[0].sync, 0);
  // Table order of a 3-bucket item table.
  EXPECT_EQ(Render(m, 1), "b,a,@GROUP.S");
  EXPECT_EQ(Render(m, 2), "b,a,{x}");

  // A second monitor is called at once.
  Recorder& r2 = Rec();
  _Group_MonitorHandle_struct* m2 = Monitor(kTraders, &r2);
  ASSERT_EQ(r2.calls.size(), 1u);
  EXPECT_TRUE(r2.calls[0].message);
  EXPECT_EQ(r2.calls[0].sync, 1);
  EXPECT_EQ(Group_Cancel(&m2, GROUP_PROP_EOP), GROUP_OK);
  ASSERT_EQ(r2.calls.size(), 2u);
  EXPECT_EQ(r2.calls[1].error, GROUP_ERR_CANCELLED);

  // Lookups.
  {
    const char* names[] = {"a", "missing", "b"};
    int types[] = {1, 1, 1};
    int32_t count = 3;
    EXPECT_EQ(Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_EOP), GROUP_ERR_NOT_FOUND);
    EXPECT_EQ(count, 1);
  }
  struct LookupCase {
    const char* name;
    int type;
    int resolution;
    Group_Err_enum want;
    int gotType;
  };
  const LookupCase cases[] = {
      {"GROUP.S", GROUP_ITEMTYPE_SUBGROUP, 2, GROUP_ERR_UNIMPLEMENTED, GROUP_ITEMTYPE_SUBGROUP},
      {"GROUP.S", GROUP_ITEMTYPE_TERMINAL, 2, GROUP_ERR_NOT_FOUND, GROUP_ITEMTYPE_TERMINAL},
      {"GROUP.S", GROUP_ITEMTYPE_SUBGROUP, 1, GROUP_OK, GROUP_ITEMTYPE_SUBGROUP},
      {"GROUP.S", GROUP_ITEMTYPE_TERMINAL, 1, GROUP_ERR_TYPE_INVALID, GROUP_ITEMTYPE_SUBGROUP},
      {"x", GROUP_ITEMTYPE_TERMINAL, 2, GROUP_OK, GROUP_ITEMTYPE_TERMINAL},
      {"x", GROUP_ITEMTYPE_TERMINAL, 1, GROUP_ERR_NOT_FOUND, GROUP_ITEMTYPE_TERMINAL},
      {"a", GROUP_ITEMTYPE_ITEM, 1, GROUP_OK, GROUP_ITEMTYPE_TERMINAL},
      {"@a", GROUP_ITEMTYPE_TERMINAL, 1, GROUP_ERR_NAME_INVALID, GROUP_ITEMTYPE_TERMINAL},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " res " +
                 std::to_string(c.resolution));
    const char* names[] = {c.name};
    int types[] = {c.type};
    int32_t users[] = {-1};
    int32_t count = 1;
    EXPECT_EQ(Group_Lookup(m, names, types, users, &count, GROUP_PROP_RESOLUTION,
                           intptr_t(c.resolution), GROUP_PROP_EOP),
              c.want);
    EXPECT_EQ(types[0], c.gotType);
  }

  // Listings with masks.
  {
    char** names = nullptr;
    int* types = nullptr;
    int32_t count = 0;
    ASSERT_EQ(Group_Enumerate(m, &names, &types, nullptr, &count, GROUP_PROP_EOP), GROUP_OK);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "b");
    EXPECT_STREQ(names[2], "GROUP.S");
    EXPECT_EQ(types[2], GROUP_ITEMTYPE_SUBGROUP);
    Group_Free(reinterpret_cast<void**>(&names), __FILE__, __LINE__, GROUP_PROP_EOP);
    Group_Free(reinterpret_cast<void**>(&types), __FILE__, __LINE__, GROUP_PROP_EOP);
    count = 0;
    ASSERT_EQ(Group_Enumerate(m, &names, nullptr, nullptr, &count, GROUP_PROP_ITEM_TYPE,
                              intptr_t(GROUP_ITEMTYPE_TERMINAL), GROUP_PROP_EOP),
              GROUP_OK);
    EXPECT_EQ(count, 2);
    Group_Free(reinterpret_cast<void**>(&names), __FILE__, __LINE__, GROUP_PROP_EOP);
    int32_t* depths = nullptr;
    count = 0;
    ASSERT_EQ(Group_Enumerate(m, &names, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION,
                              intptr_t(2), GROUP_PROP_ITEM_DEPTH, &depths, GROUP_PROP_EOP),
              GROUP_OK);
    ASSERT_EQ(count, 3);
    std::set<std::pair<std::string, int>> got;
    for (int i = 0; i < count; ++i) got.insert({names[i], depths[i]});
    EXPECT_EQ(got, (std::set<std::pair<std::string, int>>{{"a", 0}, {"b", 0}, {"x", 1}}));
    Group_Free(reinterpret_cast<void**>(&names), __FILE__, __LINE__, GROUP_PROP_EOP);
    Group_Free(reinterpret_cast<void**>(&depths), __FILE__, __LINE__, GROUP_PROP_EOP);
    // A count that is not 0 or a filled slot is refused.
    count = 1;
    EXPECT_EQ(Group_Enumerate(m, &names, nullptr, nullptr, &count, GROUP_PROP_EOP),
              GROUP_ERR_ARGUMENT_INVALID);
  }
  // Walks with masks: the final call has null pointers.
  {
    Walk w;
    Group_TraverseFunction fn = WalkFn;
    EXPECT_EQ(Group_Traverse(m, fn, &w, GROUP_PROP_ITEM_TYPE, intptr_t(2), GROUP_PROP_EOP),
              GROUP_OK);
    EXPECT_EQ(w.names, std::vector<std::string>{"GROUP.S"});
    EXPECT_EQ(w.finals, 1);
    w = Walk();
    EXPECT_EQ(Group_Traverse(m, fn, &w, GROUP_PROP_RESOLUTION, intptr_t(2), GROUP_PROP_EOP),
              GROUP_OK);
    EXPECT_EQ(std::set<std::string>(w.names.begin(), w.names.end()),
              (std::set<std::string>{"a", "b", "x"}));
    // UPLINK items are never reported: just the final call.
    w = Walk();
    Recorder& rs = Rec();
    _Group_MonitorHandle_struct* ms = Monitor("GROUP.S", &rs);
    EXPECT_EQ(Group_Traverse(ms, fn, &w, GROUP_PROP_ITEM_TYPE, intptr_t(4), GROUP_PROP_ITEM_STATUS,
                             intptr_t(255), GROUP_PROP_EOP),
              GROUP_OK);
    EXPECT_TRUE(w.names.empty());
    EXPECT_EQ(w.finals, 1);
    Group_Cancel(&ms, GROUP_PROP_EOP);
  }
}

TEST_F(GroupDatabase, StringSizesAndSmallBuffers) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = nullptr;
  LoadTraders(&r, &m);
  char* text = nullptr;
  int32_t size = 0;
  ASSERT_EQ(Group_String(m, &text, &size, GROUP_PROP_EOP), GROUP_OK);
  EXPECT_EQ(size, int32_t(std::strlen("b,a,@GROUP.S") + 1));
  Group_Free(reinterpret_cast<void**>(&text), __FILE__, __LINE__, GROUP_PROP_EOP);
  char small[4] = {'?', '?', '?', '?'};
  char* p = small;
  size = 4;
  ASSERT_EQ(Group_String(m, &p, &size, GROUP_PROP_EOP), GROUP_OK);
  EXPECT_EQ(std::string(small, 4), "b,a,");
  EXPECT_EQ(size, 13);
  // Separator and subgroup marks of the call.
  size = 0;
  ASSERT_EQ(
      Group_String(m, &text, &size, GROUP_PROP_RESOLUTION, intptr_t(2), GROUP_PROP_SEPARATOR, "; ",
                   GROUP_PROP_PFX_SUBGROUP, "(", GROUP_PROP_SFX_SUBGROUP, ")", GROUP_PROP_EOP),
      GROUP_OK);
  EXPECT_STREQ(text, "b; a; (x)");
  Group_Free(reinterpret_cast<void**>(&text), __FILE__, __LINE__, GROUP_PROP_EOP);
  EXPECT_EQ(Group_String(m, &text, nullptr, GROUP_PROP_EOP), GROUP_ERR_ARGUMENT_INVALID);
}

TEST_F(GroupDatabase, UpdatesAddAndRemoveOnly) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.U", &r);
  // A first load takes ADDED and OLD, not REMOVED.
  Publish("GROUP.U", RecordMessage(Record({T("a"), T("b", GROUP_ITEMSTATUS_OLD), T("c"),
                                           T("gone", GROUP_ITEMSTATUS_REMOVED)})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(Split(Render(m, 1)), (std::set<std::string>{"a", "b", "c"}));
  // An update takes ADDED and REMOVED; OLD descriptors change nothing.
  Publish("GROUP.U", RecordMessage(Record({T("d"), T("a", GROUP_ITEMSTATUS_REMOVED),
                                           T("e", GROUP_ITEMSTATUS_OLD), T("b"),
                                           T("nothere", GROUP_ITEMSTATUS_REMOVED)})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_TRUE(r.calls[1].message);
  EXPECT_EQ(Split(Render(m, 1)), (std::set<std::string>{"b", "c", "d"}));
  // Every item has settled.
  int* status = nullptr;
  char** names = nullptr;
  int32_t count = 0;
  ASSERT_EQ(Group_Enumerate(m, &names, nullptr, nullptr, &count, GROUP_PROP_ITEM_STATUS_PTR,
                            &status, GROUP_PROP_ITEM_STATUS, intptr_t(255), GROUP_PROP_EOP),
            GROUP_OK);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) EXPECT_EQ(status[i], GROUP_ITEMSTATUS_OLD);
  Group_Free(reinterpret_cast<void**>(&names), __FILE__, __LINE__, GROUP_PROP_EOP);
  Group_Free(reinterpret_cast<void**>(&status), __FILE__, __LINE__, GROUP_PROP_EOP);
}

TEST_F(GroupDatabase, SubgroupChangesReachResolutionTwoMonitorsOfTheParent) {
  Recorder& r1 = Rec();
  Recorder& r2 = Rec();
  _Group_MonitorHandle_struct* m = nullptr;
  LoadTraders(&r1, &m);
  _Group_MonitorHandle_struct* m2 = Monitor(kTraders, &r2, 2);
  ASSERT_EQ(r2.calls.size(), 1u);  // at once
  const size_t before1 = r1.calls.size();
  Publish("GROUP.S", RecordMessage(Record({T("y")})));
  ASSERT_TRUE(RunUntil([&] { return r2.calls.size() == 2; }));
  EXPECT_TRUE(r2.calls[1].message);
  Pump(30);
  EXPECT_EQ(r1.calls.size(), before1);  // RESOLUTION 1 monitors are not told
  EXPECT_EQ(Split(Render(m2, 2)), (std::set<std::string>{"b", "a", "{x", "y}"}));
}

TEST_F(GroupDatabase, RecordsThatWouldMakeACycleChangeNothing) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = nullptr;
  LoadTraders(&r, &m);
  // The group itself as a subgroup.
  Publish(kTraders, RecordMessage(Record({S(kTraders)})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(Render(m, 1), "b,a,@GROUP.S");
  // A subgroup that holds the group.
  Recorder& rs = Rec();
  _Group_MonitorHandle_struct* ms = Monitor("GROUP.S", &rs);
  Publish("GROUP.S", RecordMessage(Record({S(kTraders)})));
  ASSERT_TRUE(RunUntil([&] { return rs.calls.size() == 2; }));
  EXPECT_EQ(Render(ms, 1), "x");
  EXPECT_EQ(Render(m, 2), "b,a,{x}");
}

TEST_F(GroupDatabase, ACommonTerminalFlattensOnceAtItsFirstDepth) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.G", &r, 2);
  Publish("GROUP.G", RecordMessage(Record({T("a"), S("GROUP.S1"), S("GROUP.S2")})));
  ASSERT_TRUE(RunUntil([&] { return !r.calls.empty(); }));
  ASSERT_TRUE(Settle());
  Publish("GROUP.S1", RecordMessage(Record({T("a"), S("GROUP.S3")})));
  Publish("GROUP.S2", RecordMessage(Record({T("z")})));
  ASSERT_TRUE(
      RunUntil([&] { return Entry("GROUP.S1")->state == 2 && Entry("GROUP.S2")->state == 2; }));
  ASSERT_TRUE(Settle());
  Publish("GROUP.S3", RecordMessage(Record({T("z"), T("deep")})));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S3")->state == 2; }));
  char** names = nullptr;
  int32_t* depths = nullptr;
  int32_t count = 0;
  ASSERT_EQ(Group_Enumerate(m, &names, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION, intptr_t(2),
                            GROUP_PROP_ITEM_DEPTH, &depths, GROUP_PROP_EOP),
            GROUP_OK);
  std::multiset<std::string> seen;
  std::map<std::string, int> depth;
  for (int i = 0; i < count; ++i) {
    seen.insert(names[i]);
    depth[names[i]] = depths[i];
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"a", "z", "deep"}));
  // a is direct and in GROUP.S1, z lies in GROUP.S2 (depth 1) and GROUP.S3
  // (depth 2): the nearest gives the name, whatever the walk order.
  EXPECT_EQ(depth["a"], 0);
  EXPECT_EQ(depth["deep"], 2);
  EXPECT_EQ(depth["z"], 1);
  Group_Free(reinterpret_cast<void**>(&names), __FILE__, __LINE__, GROUP_PROP_EOP);
  Group_Free(reinterpret_cast<void**>(&depths), __FILE__, __LINE__, GROUP_PROP_EOP);
}

TEST_F(GroupDatabase, GroupsWithoutRecordTimeOut) {
  SetTimeout(100);
  Recorder& r = Rec();
  Recorder& rc = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.NONE", &r);
  _Group_MonitorHandle_struct* mc = Monitor("GROUP.EMPTY", &rc, 1, 1);
  int32_t pending = 0;
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_PENDING_GROUPS, &pending, GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(pending, 2);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(Render(m, 1), "error " + std::to_string(GROUP_ERR_PENDING));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1 && rc.calls.size() == 1; }));
  EXPECT_FALSE(r.calls[0].message);
  EXPECT_EQ(r.calls[0].error, GROUP_ERR_NOT_FOUND);
  EXPECT_TRUE(rc.calls[0].message);
  EXPECT_EQ(rc.calls[0].error, 0);
  EXPECT_EQ(Render(mc, 1), "error " + std::to_string(GROUP_ERR_NOT_FOUND));
  EXPECT_EQ(Render(m, 1), "error " + std::to_string(GROUP_ERR_GROUP_NONEXISTENT));
  pending = 0;
  Group_InstanceProperty(inst_, 0, GROUP_PROP_PENDING_GROUPS, &pending, GROUP_PROP_EOP);
  EXPECT_EQ(pending, 0);
  // A monitor of a group known missing is told at once; the record still
  // makes it valid later.
  Recorder& r3 = Rec();
  Monitor("GROUP.NONE", &r3);
  ASSERT_EQ(r3.calls.size(), 1u);
  EXPECT_EQ(r3.calls[0].error, GROUP_ERR_NOT_FOUND);
  EXPECT_EQ(r3.calls[0].sync, 1);
  Publish("GROUP.NONE", RecordMessage(Record({T("late")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(Render(m, 1), "late");
}

TEST_F(GroupDatabase, NotFoundAnswerActsAsTheTimeOut) {
  Recorder& r = Rec();
  Monitor("GROUP.NF", &r);
  Publish("GROUP.NF", NotFoundMessage());
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(r.calls[0].error, GROUP_ERR_NOT_FOUND);
  EXPECT_EQ(Entry("GROUP.NF")->timer, nullptr);
}

TEST_F(GroupDatabase, ADropDestroysAndListensAgain) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.D", &r);
  Publish("GROUP.D", RecordMessage(Record({T("a")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  Publish("GROUP.D", DropMessage());
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(r.calls[1].error, GROUP_ERR_DESTROYED);
  EXPECT_FALSE(r.calls[1].message);
  EXPECT_EQ(Render(m, 1), "error " + std::to_string(GROUP_ERR_GROUP_NONEXISTENT));
  EXPECT_NE(Entry("GROUP.D")->timer, nullptr);  // waits for the record again
  ASSERT_TRUE(Settle());
  Publish("GROUP.D", RecordMessage(Record({T("b")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 3; }));
  EXPECT_EQ(r.calls[2].error, 0);
  EXPECT_EQ(Render(m, 1), "b");
  EXPECT_EQ(Entry("GROUP.D")->timer, nullptr);
}

// What revokes read of a group: its terminals with those of its
// subgroups, through drops, and whether a part of it has had no record.
std::string RevokeRead(_Group_MonitorHandle_struct* m) {
  std::set<std::string> names;
  const int rc = _Group_RevokeTerminals(
      m,
      [](const char* name, void* c) {
        static_cast<std::set<std::string>*>(c)->insert(name);
        return false;
      },
      &names);
  std::string out = std::to_string(_Group_RevokeState(m)) + ":";
  if (rc < 0) return out + "unknown";
  for (const std::string& n : names) out += n + " ";
  return out;
}

TEST_F(GroupDatabase, ADroppedSubgroupStaysFollowedByItsParent) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.P", &r, 2);
  EXPECT_EQ(RevokeRead(m), "0:unknown");
  Publish("GROUP.P", RecordMessage(Record({T("a"), S("GROUP.S")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(RevokeRead(m), "0:unknown");  // the subgroup has had no record
  ASSERT_TRUE(Settle());
  Publish("GROUP.S", RecordMessage(Record({T("x")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(Render(m, 2), "a,{x}");
  EXPECT_EQ(RevokeRead(m), "1:a x ");
  for (int status : {1, 7}) {
    SCOPED_TRACE(status);
    const size_t before = r.calls.size();
    Publish("GROUP.S", DropMessage(status));
    ASSERT_TRUE(RunUntil([&] { return r.calls.size() == before + 1; }));
    EXPECT_EQ(r.calls.back().error, GROUP_ERR_DESTROYED);
    // The ordinary readers lose the subgroup's names; revokes keep them.
    EXPECT_EQ(Render(m, 2), "a,{}");
    EXPECT_EQ(RevokeRead(m), "2:a x ");
    // The subgroup's next record reaches the parent and replaces what the
    // drop kept.
    ASSERT_TRUE(Settle());
    Publish("GROUP.S", RecordMessage(Record({T("y")})));
    ASSERT_TRUE(RunUntil([&] { return r.calls.size() == before + 2; }));
    EXPECT_EQ(r.calls.back().error, 0);
    EXPECT_EQ(Render(m, 2), "a,{y}");
    EXPECT_EQ(RevokeRead(m), "1:a y ");
    Publish("GROUP.S", RecordMessage(Record({T("x"), T("y", GROUP_ITEMSTATUS_REMOVED)})));
    ASSERT_TRUE(RunUntil([&] { return r.calls.size() == before + 3; }));
    EXPECT_EQ(RevokeRead(m), "1:a x ");
  }
  // A drop of the parent keeps its own items and its subgroup's.
  Publish("GROUP.P", DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.P")->state == 3; }));
  EXPECT_EQ(Render(m, 2), "error " + std::to_string(GROUP_ERR_GROUP_NONEXISTENT));
  EXPECT_EQ(RevokeRead(m), "2:a x ");
}

TEST_F(GroupDatabase, TheFirstRecordAfterADropLoadsTheGroupWhole) {
  // GROUP.S is opened as a subgroup (CREATE 1): after a drop its not-found
  // time-out makes it valid and empty; its next record is still a full one.
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.P", &r, 2);
  Publish("GROUP.P", RecordMessage(Record({S("GROUP.S")})));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S") != nullptr; }));
  ASSERT_TRUE(Settle());
  Publish("GROUP.S", RecordMessage(Record({T("x")})));
  ASSERT_TRUE(RunUntil([&] { return Render(m, 2) == "{x}"; }));
  SetTimeout(20);
  Publish("GROUP.S", DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S")->state == 3; }));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S")->state == 2; }));  // timed out
  EXPECT_EQ(Render(m, 2), "{}");
  EXPECT_EQ(RevokeRead(m), "2:x ");
  // A record of OLD items, as a full record may carry.
  Publish("GROUP.S", RecordMessage(Record({T("y", GROUP_ITEMSTATUS_OLD)})));
  ASSERT_TRUE(RunUntil([&] { return Render(m, 2) == "{y}"; }));
  EXPECT_EQ(RevokeRead(m), "1:y ");
}

TEST_F(GroupDatabase, TheFirstRecordAfterATimeOutLoadsTheGroupWhole) {
  // GROUP.S, opened as a subgroup (CREATE 1), times out valid and empty
  // before its first record; that record is still a full one, OLD items
  // included, and only then is the group known to revokes.
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.P", &r, 2);
  SetTimeout(20);
  Publish("GROUP.P", RecordMessage(Record({T("a"), S("GROUP.S")})));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S") != nullptr; }));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S")->state == 2; }));  // timed out
  EXPECT_EQ(Render(m, 2), "a,{}");
  EXPECT_EQ(RevokeRead(m), "0:unknown");
  Publish("GROUP.S", RecordMessage(Record({T("x", GROUP_ITEMSTATUS_OLD), T("y")})));
  ASSERT_TRUE(RunUntil([&] { return Render(m, 2) != "a,{}"; }));
  EXPECT_EQ(Split(Render(m, 2)), (std::set<std::string>{"a", "{x", "y}"}));
  EXPECT_EQ(RevokeRead(m), "1:a x y ");
}

TEST_F(GroupDatabase, ADropBeforeTheFirstRecordListensAgain) {
  // The drop ends the not-found timer along with the listens: both come back.
  SetTimeout(30000);
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.F", &r);
  ASSERT_NE(Entry("GROUP.F")->timer, nullptr);
  Publish("GROUP.F", DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(r.calls[0].error, GROUP_ERR_DESTROYED);
  EXPECT_NE(Entry("GROUP.F")->listen[0], nullptr);
  EXPECT_NE(Entry("GROUP.F")->timer, nullptr);
  EXPECT_EQ(inst_->pending, 0);
  ASSERT_TRUE(Settle());
  Publish("GROUP.F", RecordMessage(Record({T("b")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(r.calls[1].error, 0);
  EXPECT_EQ(Render(m, 1), "b");
  EXPECT_EQ(Entry("GROUP.F")->timer, nullptr);
  // A second drop before the timer of the first one ran out, then the timer.
  Publish("GROUP.F", DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 3; }));
  // The listens made again for the drop reach the daemon before the next
  // drop is published (on a loaded machine the publisher's could come first).
  ASSERT_TRUE(Settle());
  Publish("GROUP.F", DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 4; }));
  EXPECT_EQ(_Group_current_timer_adjustment, 1);  // one timer running
}

TEST_F(GroupDatabase, MonitorEndAndCancel) {
  Recorder& once = Rec();
  Recorder& keep = Rec();
  Recorder& canceller = Rec();
  once.answer = GROUP_ERR_MONITOR_END;
  Monitor("GROUP.M", &once);
  _Group_MonitorHandle_struct* k = Monitor("GROUP.M", &keep);
  _Group_MonitorHandle_struct* c = Monitor("GROUP.M", &canceller);
  // The canceller cancels the keeper and itself from inside its callback.
  canceller.during = [&](_Group_MonitorHandle_struct*) {
    if (canceller.calls.size() == 1) {
      EXPECT_EQ(Group_Cancel(&k, GROUP_PROP_EOP), GROUP_OK);
      EXPECT_EQ(Group_Cancel(&c, GROUP_PROP_EOP), GROUP_OK);
    }
  };
  Publish("GROUP.M", RecordMessage(Record({T("a")})));
  ASSERT_TRUE(RunUntil([&] { return once.calls.size() == 1 && canceller.calls.size() >= 1; }));
  Pump(20);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(c, nullptr);
  Publish("GROUP.M", RecordMessage(Record({T("b")})));
  Pump(100);
  EXPECT_EQ(once.calls.size(), 1u);
  EXPECT_EQ(canceller.calls.size(), 1u);
  // The keeper was cancelled during the first delivery (before or after its
  // own call, by the list's order) and is not called again.
  EXPECT_LE(keep.calls.size(), 1u);

  // Cancelling outside a delivery gives one last call.
  Recorder& last = Rec();
  _Group_MonitorHandle_struct* l = Monitor("GROUP.M", &last);
  ASSERT_EQ(last.calls.size(), 1u);
  EXPECT_EQ(Group_Cancel(&l, GROUP_PROP_EOP), GROUP_OK);
  ASSERT_EQ(last.calls.size(), 2u);
  EXPECT_FALSE(last.calls[1].message);
  EXPECT_EQ(last.calls[1].error, GROUP_ERR_CANCELLED);
  EXPECT_EQ(Group_Cancel(&l, GROUP_PROP_EOP), GROUP_ERR_HANDLE_INVALID);

  // A synchronous call that cancels its own monitor.
  Recorder& self = Rec();
  _Group_MonitorHandle_struct* s = nullptr;
  self.during = [&](_Group_MonitorHandle_struct*) {
    if (self.calls.size() == 1) Group_Cancel(&s, GROUP_PROP_EOP);
  };
  EXPECT_EQ(Group_Monitor(inst_, &s, RecordCall, &self, "GROUP.M", GROUP_PROP_EOP),
            GROUP_ERR_CANCELLED);
  EXPECT_EQ(s, nullptr);
  canceller.during = nullptr;
  self.during = nullptr;
}

TEST_F(GroupDatabase, OwnRecordIsDeliveredAsMyUpdate) {
  Recorder& r = Rec();
  Monitor("GROUP.OWN", &r);
  Publish("GROUP.OWN", RecordMessage(Record({T("a")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(r.calls[0].mine, 0);
  _Group_Entry_struct* e = Entry("GROUP.OWN");
  Header h;
  h.host = inst_->host_id;
  h.user = inst_->user_id;
  h.pid = inst_->process_id;
  h.identity = e->identity;
  h.sequence = e->sequence;
  Publish("GROUP.OWN", RecordMessage(Record({T("b")}, h)));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(r.calls[1].mine, 1);
  // Another entry's identity is not this one's.
  h.identity = e->identity + 1;
  Publish("GROUP.OWN", RecordMessage(Record({T("c")}, h)));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 3; }));
  EXPECT_EQ(r.calls[2].mine, 0);
}

// The record of one terminal "a", written out byte by byte.
std::string HandBuilt(uint32_t namesLength = 2, uint16_t nameOffset = 0) {
  std::string r(4, '\0');         // reserved
  r += std::string(5 * 4, '\0');  // sequence, host, user, process, identity
  r += std::string(40, '\0');     // reserved
  r += std::string("\x00\x00\x00\x01", 4);
  r += std::string("\x00\x00\x00\x5C", 4);
  r += std::string{0, 0, 0, char(namesLength)};
  r += std::string("\x1C\xC1\xC1\x1C", 4);
  r += std::string{0, 2, char(nameOffset >> 8), char(nameOffset), 1, 1, 0, 0, 0, 0, 0, 0};
  r += std::string("a\0", 2);
  return r;
}

TEST_F(GroupDatabase, HandBuiltRecordAndItsBounds) {
  const std::string good = HandBuilt();
  ASSERT_EQ(good.size(), 94u);
  EXPECT_EQ(good, Record({T("a")}));
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.H", &r);
  Publish("GROUP.H", RecordMessage(good));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(Render(m, 1), "a");

  _Group_Entry_struct* e = Entry("GROUP.H");
  struct Bad {
    const char* what;
    std::string bytes;
  };
  std::string countTooBig = Record({T("b")});
  countTooBig[67] = 2;
  std::string areaOutside = Record({T("b")});
  areaOutside[71] = char(0xFF);
  std::string unterminated = Record({T("b")});
  unterminated.back() = 'c';
  std::string emptyName = Record({T("b")});
  emptyName[81] = 0;
  std::string hugeCount = Record({T("b")});
  hugeCount[64] = char(0x80);
  const Bad bad[] = {
      {"name area of 3 bytes", HandBuilt(3, 0)},
      {"name at offset 1", HandBuilt(2, 1)},
      {"shorter than the header", good.substr(0, 79)},
      {"fewer descriptors than counted", countTooBig},
      {"huge count", hugeCount},
      {"name area beyond the record", areaOutside},
      {"name without its zero byte", unterminated},
      {"name of length 0", emptyName},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(_Group_Incoming(e, b.bytes.data(), uint32_t(b.bytes.size()), GROUP_OK),
              GROUP_ERR_FORM_ERROR);
    EXPECT_EQ(Render(m, 1), "a");
  }
  EXPECT_EQ(r.calls.size(), 1u);
  // Through the bus, too: no call, nothing changed.
  Publish("GROUP.H", RecordMessage(HandBuilt(3, 0)));
  Publish("GROUP.H", RecordMessage(Record({T("z")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 2; }));
  EXPECT_EQ(Split(Render(m, 1)), (std::set<std::string>{"a", "z"}));
}

TEST_F(GroupDatabase, AFormErrorEndsTheWaitAsTheTimeOut) {
  Recorder& r = Rec();
  Monitor("GROUP.FE", &r);
  Publish("GROUP.FE", RecordMessage(HandBuilt(2, 1)));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  EXPECT_EQ(r.calls[0].error, GROUP_ERR_NOT_FOUND);
}

// A chain of nested groups, each record applied straight to its entry.
std::string Chain(GroupBus* t, _Group_Instance_struct* inst, int n, _Group_MonitorHandle_struct** m,
                  Recorder* r) {
  (void)inst;
  *m = nullptr;
  EXPECT_EQ(Group_Monitor(inst, m, RecordCall, r, "GROUP.N0", GROUP_PROP_EOP), GROUP_OK);
  for (int i = 0; i < n; ++i) {
    const std::string name = "GROUP.N" + std::to_string(i);
    const std::string rec =
        i + 1 < n ? Record({S("GROUP.N" + std::to_string(i + 1))}) : Record({T("leaf")});
    _Group_Entry_struct* e = nullptr;
    t->inst_->groups->Lookup(t->inst_->groups, name.c_str(), &e, nullptr);
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return "";
    EXPECT_EQ(_Group_Incoming(e, rec.data(), uint32_t(rec.size()), GROUP_OK), GROUP_OK);
  }
  return t->Render(*m, 2);
}

TEST_F(GroupDatabase, RenderingFollowsSixtyFourLevelsOfSubgroups) {
  _Group_MonitorHandle_struct* m = nullptr;
  // GROUP.N0 to GROUP.N64: the leaf lies 64 levels down.
  EXPECT_EQ(Chain(this, inst_, 65, &m, &Rec()),
            std::string(64, '{') + "leaf" + std::string(64, '}'));
  const char* names[] = {"leaf"};
  int types[] = {1};
  int32_t count = 1;
  EXPECT_EQ(Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_RESOLUTION, intptr_t(2),
                         GROUP_PROP_EOP),
            GROUP_OK);
}

TEST_F(GroupDatabase, RenderingStopsBelowSixtyFourLevels) {
  _Group_MonitorHandle_struct* m = nullptr;
  EXPECT_EQ(Chain(this, inst_, 66, &m, &Rec()),
            "error " + std::to_string(GROUP_ERR_CYCLE_DETECTED));
  EXPECT_EQ(Render(m, 1), "@GROUP.N1");
}

TEST_F(GroupDatabase, NamesAndProperties) {
  struct NameCase {
    const char* name;
    int type;
    int valid;
  };
  const std::string longName = "GROUP." + std::string(494, 'x');  // 500 characters
  const std::string shorter = "GROUP." + std::string(493, 'x');   // 499
  const NameCase names[] = {
      {"GROUP.A", GROUP_ITEMTYPE_SUBGROUP, 1},
      {"GROUP.A.>", GROUP_ITEMTYPE_SUBGROUP, 0},
      {"GROUP.*.B", GROUP_ITEMTYPE_SUBGROUP, 0},
      {"GROUP.A*", GROUP_ITEMTYPE_SUBGROUP, 1},
      {longName.c_str(), GROUP_ITEMTYPE_SUBGROUP, 0},
      {shorter.c_str(), GROUP_ITEMTYPE_SUBGROUP, 1},
      {"TRADERS", GROUP_ITEMTYPE_SUBGROUP, 0},
      {"@x", GROUP_ITEMTYPE_TERMINAL, 0},
      {"@x", GROUP_ITEMTYPE_ITEM, 0},
      {"x@", GROUP_ITEMTYPE_TERMINAL, 1},
      {"x", GROUP_ITEMTYPE_NONE, 0},
      {"x", _GROUP_ITEMTYPE_UPLINK, 0},
      {nullptr, GROUP_ITEMTYPE_TERMINAL, 0},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name != nullptr ? std::string(c.name).substr(0, 20) : "null");
    EXPECT_EQ(Group_ValidName(inst_, c.name, c.type), c.valid);
    if (c.type == GROUP_ITEMTYPE_SUBGROUP && !c.valid) {
      _Group_MonitorHandle_struct* m = nullptr;
      EXPECT_EQ(Group_Monitor(inst_, &m, RecordCall, nullptr, c.name, GROUP_PROP_EOP),
                GROUP_ERR_NAME_INVALID);
    }
  }
  // Property reads need variables that hold 0.
  int32_t resolution = 5;
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_RESOLUTION, &resolution, GROUP_PROP_EOP),
            GROUP_ERR_PROP_INVALID);
  EXPECT_EQ(resolution, 5);
  resolution = 0;
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_RESOLUTION, &resolution, GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(resolution, 1);
  char* sep = const_cast<char*>("x");
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_SEPARATOR, &sep, GROUP_PROP_EOP),
            GROUP_ERR_PROP_INVALID);
  sep = nullptr;
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_SEPARATOR, &sep, GROUP_PROP_EOP), GROUP_OK);
  EXPECT_STREQ(sep, ",");
  Group_Free(reinterpret_cast<void**>(&sep), __FILE__, __LINE__, GROUP_PROP_EOP);
  int32_t one = 1;
  EXPECT_EQ(Group_InstanceProperty(inst_, 1, GROUP_PROP_INITIALIZED, &one, GROUP_PROP_EOP),
            GROUP_ERR_UNSUPPORTED);
  EXPECT_EQ(Group_InstanceProperty(inst_, 2, GROUP_PROP_EOP), GROUP_ERR_ARGUMENT_INVALID);
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_CREATE, &one, GROUP_PROP_EOP),
            GROUP_ERR_PROP_UNSUPPORTED);
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, 99, &one, GROUP_PROP_EOP), GROUP_ERR_PROP_INVALID);
  EXPECT_EQ(Group_InstanceProperty(inst_, 0, GROUP_PROP_RESOLUTION, nullptr, GROUP_PROP_EOP),
            GROUP_ERR_PROP_INVALID);
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.P", &r);
  char* name = nullptr;
  EXPECT_EQ(Group_MonitorHandleProperty(m, 0, GROUP_PROP_NAME, &name, GROUP_PROP_EOP), GROUP_OK);
  EXPECT_STREQ(name, "GROUP.P");
  EXPECT_EQ(Group_MonitorHandleProperty(m, 0, GROUP_PROP_NAME, &name, GROUP_PROP_EOP),
            GROUP_ERR_PROP_INVALID);
  Group_Free(reinterpret_cast<void**>(&name), __FILE__, __LINE__, GROUP_PROP_EOP);
  void* closure = nullptr;
  EXPECT_EQ(Group_MonitorHandleProperty(m, 0, GROUP_PROP_CLOSURE, &closure, GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(closure, &r);
  EXPECT_EQ(Group_Property(m, 0, GROUP_PROP_EOP), GROUP_OK);
  // Unknown keys of the other calls.
  EXPECT_EQ(Group_Monitor(inst_, &m, RecordCall, &r, "GROUP.P", GROUP_PROP_PARTIAL, intptr_t(1),
                          GROUP_PROP_EOP),
            GROUP_ERR_HANDLE_INVALID);  // the slot is not empty
  _Group_MonitorHandle_struct* m2 = nullptr;
  EXPECT_EQ(Group_Monitor(inst_, &m2, RecordCall, &r, "GROUP.P", GROUP_PROP_PARTIAL, intptr_t(1),
                          GROUP_PROP_EOP),
            GROUP_ERR_PROP_UNSUPPORTED);
  EXPECT_EQ(Group_Monitor(inst_, &m2, RecordCall, &r, "GROUP.P", 77, intptr_t(1), GROUP_PROP_EOP),
            GROUP_ERR_PROP_INVALID);
  // Texts.
  EXPECT_STREQ(Group_ErrString(GROUP_ERR_CYCLE_DETECTED), "GROUP_ERR_CYCLE_DETECTED");
  EXPECT_STREQ(Group_ErrString(34), "_GROUP_ERR_ZZZ");
  EXPECT_STREQ(Group_ErrString(35), "<unknown>");
  EXPECT_STREQ(Group_Prop_String(46), "_GROUP_PROP_USE_RYX");
  EXPECT_STREQ(Group_ItemType_String(4), "_GROUP_ITEMTYPE_UPLINK");
  EXPECT_STREQ(Group_ItemStatus_String(255), "GROUP_ITEMSTATUS_ANY");
  EXPECT_STREQ(Group_ItemStatus_String(5), "<unknown>");
}

TEST_F(GroupDatabase, ModifyAndReplaceStayLocalAndPublishNothing) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.L", &r);
  Publish("GROUP.L", RecordMessage(Record({T("a"), T("b")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  // PARTIAL 0 with a missing second entry adds nothing.
  const char* names[] = {"n1", "missing"};
  int types[] = {1, 1};
  int codes[] = {GROUP_MODIFY_ADD, GROUP_MODIFY_REMOVE};
  int32_t count = 2;
  EXPECT_EQ(Group_Modify(m, names, types, nullptr, codes, &count, GROUP_PROP_PARTIAL, intptr_t(0),
                         GROUP_PROP_EOP),
            GROUP_ERR_NOT_FOUND);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Split(Render(m, 1)), (std::set<std::string>{"a", "b"}));
  // A change is proposed through the outgoing step, which publishes nothing.
  testing::internal::CaptureStdout();
  count = 1;
  EXPECT_EQ(Group_Modify(m, names, types, nullptr, codes, &count, GROUP_PROP_EOP), GROUP_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "_Group_Outgoing_ryx unsupported\n");
  EXPECT_EQ(Split(Render(m, 1)), (std::set<std::string>{"a", "b", "n1"}));
  const char* keep[] = {"a"};
  int keepTypes[] = {1};
  count = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Group_Replace(m, keep, keepTypes, nullptr, &count, GROUP_PROP_EOP), GROUP_OK);
  testing::internal::GetCapturedStdout();
  // b and n1 stay, marked for removal, until a record settles them.
  EXPECT_EQ(Split(Render(m, 1)), (std::set<std::string>{"a", "b", "n1"}));
}

TEST_F(GroupDatabase, MessagesThatCarryNoReadableRecord) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.X", &r);
  _Group_Entry_struct* e = Entry("GROUP.X");
  // GROUP_DATA that is not OPAQUE ends the wait as a form error would.
  MoxMsg text;
  text.Append("MSG_TYPE", int32_t(1));
  text.Append("REC_TYPE", int32_t(0));
  text.Append("REC_STATUS", int32_t(0));
  text.Append("SEQNO", int32_t(1));
  text.Append("GROUP_DATA", "not a record");
  const std::string bytes(text.Packed(), text.PackSize());
  _Group_Receive_ryx(e, bytes.data(), uint32_t(bytes.size()), 0);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].error, GROUP_ERR_NOT_FOUND);
  // Status 67 and 68, bytes that are no message, a message cut short, and a
  // short message that is neither a drop nor "not found" are ignored.
  const std::string good = RecordMessage(Record({T("a")}));
  const std::string ignored[] = {RecordMessage(Record({T("a")}), 1, 67),
                                 RecordMessage(Record({T("a")}), 1, 68), "garbage",
                                 good.substr(0, good.size() - 3), std::string()};
  for (const std::string& b : ignored) _Group_Receive_ryx(e, b.data(), uint32_t(b.size()), 0);
  MoxMsg shortMsg;
  shortMsg.Append("MSG_TYPE", int32_t(1));
  const std::string s2(shortMsg.Packed(), shortMsg.PackSize());
  _Group_Receive_ryx(e, s2.data(), uint32_t(s2.size()), 0);
  EXPECT_EQ(r.calls.size(), 1u);
  _Group_Receive_ryx(e, good.data(), uint32_t(good.size()), 0);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(Render(m, 1), "a");
  // CREATE with EXCLUSIVE on a group that exists.
  _Group_MonitorHandle_struct* x = nullptr;
  EXPECT_EQ(Group_Monitor(inst_, &x, RecordCall, &Rec(), "GROUP.X", GROUP_PROP_CREATE, intptr_t(1),
                          GROUP_PROP_EXCLUSIVE, intptr_t(1), GROUP_PROP_EOP),
            GROUP_ERR_ALREADY_EXISTS);
}

TEST_F(GroupDatabase, ALargeFirstLoadKeepsEveryName) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.BIG", &r, 2);
  std::vector<Desc> items;
  for (int i = 0; i < 3000; ++i) items.push_back(T("n" + std::to_string(i)));
  const std::string rec = Record(items);
  ASSERT_EQ(_Group_Incoming(Entry("GROUP.BIG"), rec.data(), uint32_t(rec.size()), GROUP_OK),
            GROUP_OK);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_GE(Entry("GROUP.BIG")->items->size, 3000);
  for (int i = 0; i < 3000; i += 7) {
    const std::string name = "n" + std::to_string(i);
    const char* names[] = {name.c_str()};
    int types[] = {1};
    int32_t count = 1;
    ASSERT_EQ(Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_EOP), GROUP_OK) << name;
  }
}

TEST_F(GroupDatabase, CancelWithDestroyPublishesADrop) {
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = Monitor("GROUP.KILL", &r);
  Publish("GROUP.KILL", RecordMessage(Record({T("a")})));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() == 1; }));
  pub_->Listen("GROUP.KILL");
  ASSERT_TRUE(pub_->Settle());
  EXPECT_EQ(Group_Cancel(&m, GROUP_PROP_DESTROY, intptr_t(1), GROUP_PROP_EOP), GROUP_OK);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1].error, GROUP_ERR_CANCELLED);
  EXPECT_EQ(Entry("GROUP.KILL"), nullptr);  // nothing references it any more
  ASSERT_TRUE(pub_->RunUntil([&] { return !pub_->got.empty(); }));
  const quor3d_test::Got& g = pub_->got[0];
  EXPECT_EQ(g.type, RYXMSG_TYPE_MSG);
  MoxMsg* msg = RyxMoxMsgCreate(g.bytes.data(), uint32_t(g.bytes.size()));
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(RyxMoxMsgNumFields(msg), 4);
  int32_t type = 0;
  EXPECT_EQ(msg->Get("MSG_TYPE", type).code, 0);
  EXPECT_EQ(type, 4);
  char name[64] = {0};
  EXPECT_EQ(msg->Get("GROUP_NAME", name, sizeof name).code, 0);
  EXPECT_STREQ(name, "GROUP.KILL");
  delete msg;
}

TEST_F(GroupDatabase, InstanceAndMemoryCalls) {
  _Group_Instance_struct* other = nullptr;
  EXPECT_EQ(Group_Initialize(nullptr, GROUP_PROP_EOP), GROUP_ERR_ARGUMENT_INVALID);
  EXPECT_EQ(Group_Initialize(&inst_, GROUP_PROP_EOP), GROUP_ERR_ARGUMENT_INVALID);
  EXPECT_EQ(Group_Initialize(&other, _GROUP_PROP_USE_RYX, nullptr, GROUP_PROP_EOP),
            _GROUP_ERR_NO_RYX_SESSION);
  EXPECT_EQ(Group_Initialize(&other, GROUP_PROP_CREATE, intptr_t(1), GROUP_PROP_EOP),
            GROUP_ERR_PROP_UNSUPPORTED);
  EXPECT_EQ(other, nullptr);
  // Settings and strings of the list.
  ASSERT_EQ(Group_Initialize(&other, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_RESOLUTION,
                             intptr_t(2), GROUP_PROP_SEPARATOR, "|", GROUP_PROP_EOP),
            GROUP_OK);
  int32_t res = 0;
  char* sep = nullptr;
  EXPECT_EQ(Group_InstanceProperty(other, 0, GROUP_PROP_RESOLUTION, &res, GROUP_PROP_SEPARATOR,
                                   &sep, GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(res, 2);
  EXPECT_STREQ(sep, "|");
  EXPECT_EQ(Group_Free(reinterpret_cast<void**>(&sep), __FILE__, __LINE__, GROUP_PROP_MEMORY_USER,
                       intptr_t(1), GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(sep, nullptr);
  // MEMORY_USER 1 refuses an empty slot; a null slot is always refused.
  EXPECT_EQ(Group_Free(reinterpret_cast<void**>(&sep), __FILE__, __LINE__, GROUP_PROP_MEMORY_USER,
                       intptr_t(1), GROUP_PROP_EOP),
            GROUP_ERR_ARGUMENT_INVALID);
  EXPECT_EQ(Group_Free(reinterpret_cast<void**>(&sep), __FILE__, __LINE__, GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(Group_Free(nullptr, __FILE__, __LINE__, GROUP_PROP_EOP), GROUP_ERR_ARGUMENT_INVALID);
  EXPECT_EQ(
      Group_Alloc(other, 8, __FILE__, __LINE__, GROUP_PROP_CREATE, intptr_t(1), GROUP_PROP_EOP),
      nullptr);
  // A private instance subscribes nothing: a restored group is valid and empty.
  _Group_MonitorHandle_struct* m = nullptr;
  Recorder& r = Rec();
  ASSERT_EQ(Group_Monitor(other, &m, RecordCall, &r, "GROUP.PRIV", _GROUP_PROP_RESTORE, intptr_t(1),
                          GROUP_PROP_EOP),
            GROUP_OK);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_TRUE(r.calls[0].message);
  EXPECT_EQ(m->handle->entry->subscribed, 0);
  EXPECT_EQ(_Group_Shutdown(&other, GROUP_PROP_EOP), GROUP_OK);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(r.calls.back().error, GROUP_ERR_CANCELLED);
  EXPECT_EQ(_Group_Shutdown(&other, GROUP_PROP_EOP), GROUP_ERR_INSTANCE_INVALID);
}

// Records applied straight to the entries of a private instance, no bus: a
// run of random updates to a group and its subgroups (terminals shared
// between the levels, subgroups coming and going, local changes in between)
// leaves the group that first loads of the same names build from scratch,
// every item settled, and the flat table each update kept the one a full
// flattening makes.
class GroupUpdates : public ::testing::Test {
 protected:
  struct Db {
    _Group_Instance_struct* inst = nullptr;
    std::map<std::string, _Group_MonitorHandle_struct*> mon;
    std::map<std::string, Recorder> rec;
    explicit Db(const std::vector<std::string>& groups) {
      EXPECT_EQ(Group_Initialize(&inst, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_EOP), GROUP_OK);
      for (const std::string& g : groups) {
        EXPECT_EQ(
            Group_Monitor(inst, &mon[g], RecordCall, &rec[g], g.c_str(), GROUP_PROP_RESOLUTION,
                          intptr_t(2), _GROUP_PROP_RESTORE, intptr_t(1), GROUP_PROP_EOP),
            GROUP_OK);
        Entry(g)->state = kGroupMissing;  // the first record is a first load
      }
    }
    ~Db() { _Group_Shutdown(&inst, GROUP_PROP_EOP); }
    _Group_Entry_struct* Entry(const std::string& g) { return _Group_MonitorEntry(mon[g]); }
    void Apply(const std::string& g, const std::vector<Desc>& d) {
      const std::string r = Record(d);
      EXPECT_EQ(_Group_Incoming(Entry(g), r.data(), uint32_t(r.size()), GROUP_OK), GROUP_OK);
    }
    // Names of the group's items (RESOLUTION 1) or flattened terminals (2).
    std::set<std::string> Names(const std::string& g, int resolution) {
      char** names = nullptr;
      int32_t count = 0;
      std::set<std::string> out;
      if (Group_Enumerate(mon[g], &names, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION,
                          intptr_t(resolution), GROUP_PROP_EOP) == GROUP_OK)
        for (int32_t i = 0; i < count; ++i) out.insert(names[i]);
      Group_Free(reinterpret_cast<void**>(&names), __FILE__, __LINE__, GROUP_PROP_EOP);
      return out;
    }
  };

  typedef std::map<std::string, std::pair<int32_t, const _Group_ItemEntry_struct*>> Flat;
  static Flat FlatOf(const _Group_Entry_struct* e) {
    Flat out;
    const Table_structGroup_Flat_Group_FlatEntryPtr* t = e->flat;
    for (int32_t n = 0; t != nullptr && n < t->size; ++n)
      for (int32_t i = 0; i < t->buckets[n].count; ++i) {
        const _Group_FlatEntry_struct* f = t->buckets[n].entries[i]->value;
        EXPECT_EQ(f->mark, kGroupFlatMark);
        EXPECT_TRUE(out.insert({f->item->name, {f->depth, f->item}}).second) << f->item->name;
      }
    return out;
  }
};

TEST_F(GroupUpdates, ALoadSpreadsItsNamesOverTheBuckets) {
  // 3000 names of a letter and three base-36 characters: with 3005 buckets
  // (the count plus 5, a multiple of 5) they would fill only half of them,
  // up to five a bucket.
  Db db({"GROUP.BIG"});
  std::vector<Desc> d;
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 3000; ++i)
    d.push_back(T(std::string("i") + digits[i % 36] + digits[i / 36 % 36] + digits[i / 1296]));
  db.Apply("GROUP.BIG", d);
  ASSERT_EQ(db.Names("GROUP.BIG", 2).size(), 3000u);
  const _Group_Entry_struct* e = db.Entry("GROUP.BIG");
  for (const std::pair<int32_t, int32_t>& spread : {Spread(e->items), Spread(e->flat)}) {
    EXPECT_GT(spread.first, 2000);
    EXPECT_LE(spread.second, 4);
  }
}

TEST_F(GroupUpdates, RandomUpdatesDeliverTheGroupBuiltFromScratch) {
  // GROUP.R may hold S0, S1 and S2, S0 may hold S1 and S2; each group holds
  // terminals of one pool of names.
  const std::string R = "GROUP.R", S0 = "GROUP.S0", S1 = "GROUP.S1", S2 = "GROUP.S2";
  const std::vector<std::string> groups = {R, S0, S1, S2};
  const std::map<std::string, std::vector<std::string>> holds = {{R, {S0, S1, S2}}, {S0, {S1, S2}}};
  std::map<std::string, std::set<std::string>> model;  // terminals and subgroups, by group
  Db db(groups);
  std::mt19937 rnd(107);
  auto pick = [&](int n) { return int(rnd() % uint32_t(n)); };
  auto isGroup = [](const std::string& n) { return n.compare(0, 6, "GROUP.") == 0; };
  // Every terminal reachable from a group, with each depth it is met at.
  std::function<void(const std::string&, int, std::map<std::string, std::set<int>>*)> reach =
      [&](const std::string& g, int depth, std::map<std::string, std::set<int>>* out) {
        for (const std::string& n : model[g]) {
          if (isGroup(n))
            reach(n, depth + 1, out);
          else
            (*out)[n].insert(depth);
        }
      };
  for (const std::string& g : groups) db.Apply(g, {T("t0")});
  for (const std::string& g : groups) model[g] = {"t0"};
  int fast = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string g = groups[pick(3) == 0 ? 1 + pick(3) : 0];
    std::map<std::string, std::set<int>> before;
    reach(R, 0, &before);
    // Now and then a local change that stays unsettled until the record.
    std::set<std::string> have = model[g];
    if (pick(12) == 0) {
      const std::string n = "t" + std::to_string(pick(120));
      const char* names[] = {n.c_str()};
      int types[] = {GROUP_ITEMTYPE_TERMINAL};
      int codes[] = {pick(2) == 0 ? GROUP_MODIFY_ADD : GROUP_MODIFY_REMOVE};
      int32_t count = 1;
      const Group_Err_enum rc = Group_Modify(db.mon[g], names, types, nullptr, codes, &count,
                                             _GROUP_PROP_SKIP_UPDATE, intptr_t(1), GROUP_PROP_EOP);
      // A local addition stays (the record confirms it); a local removal is undone.
      if (codes[0] == GROUP_MODIFY_ADD && rc == GROUP_OK) have.insert(n);
      EXPECT_NE(db.Entry(g)->unsettled, 0);
    } else if (pick(12) == 0) {
      // A walk hands out the statuses to write: the record settles all items.
      Walk walk;
      EXPECT_EQ(Group_Traverse(db.mon[g], WalkFn, &walk, GROUP_PROP_EOP), GROUP_OK);
      EXPECT_NE(db.Entry(g)->unsettled, 0);
    }
    // The record: mostly additions while the group is small, then both.
    std::vector<Desc> d;
    std::map<std::string, bool> marked;  // removal marks of this record
    const int k = 1 + pick(12);
    for (int i = 0; i < k; ++i) {
      const auto sub = holds.find(g);
      const bool group = sub != holds.end() && pick(6) == 0;
      const std::string n = group ? sub->second[size_t(pick(int(sub->second.size())))]
                                  : "t" + std::to_string(pick(120));
      const int status = pick(8) == 0                               ? GROUP_ITEMSTATUS_OLD
                         : pick(int(have.size()) < 60 ? 3 : 2) == 0 ? GROUP_ITEMSTATUS_REMOVED
                                                                    : GROUP_ITEMSTATUS_ADDED;
      d.push_back(group ? S(n, status) : T(n, status));
      if (status == GROUP_ITEMSTATUS_OLD) continue;  // an update ignores OLD
      const bool present = have.count(n) != 0;
      if (status == GROUP_ITEMSTATUS_REMOVED) {
        if (present) marked[n] = true;
        continue;
      }
      // A subgroup of S0 that the group holding S0 holds directly is refused
      // (before a removal earlier in the record could be taken back).
      if (group && g == S0 && model[R].count(S0) != 0 && model[R].count(n) != 0) continue;
      if (present) {
        marked[n] = false;  // a removal earlier in the record is taken back
        continue;
      }
      have.insert(n);
    }
    for (const auto& m : marked)
      if (m.second) have.erase(m.first);
    const size_t calls = db.rec[R].calls.size();
    const bool settled = db.Entry(g)->unsettled == 0;
    db.Apply(g, d);
    model[g] = have;
    fast += settled;
    // Every item settled: OLD (uplinks NONE), none marked for removal.
    for (const std::string& x : groups) {
      const _Group_Entry_struct* e = db.Entry(x);
      EXPECT_EQ(e->unsettled, 0);
      for (int32_t n = 0; n < e->items->size; ++n)
        for (int32_t i = 0; i < e->items->buckets[n].count; ++i) {
          const _Group_ItemEntry_struct* item = e->items->buckets[n].entries[i]->value;
          EXPECT_NE(item->item_mark, kMarkRemove) << item->name;
          EXPECT_EQ(item->status, item->type == _GROUP_ITEMTYPE_UPLINK ? GROUP_ITEMSTATUS_NONE
                                                                       : GROUP_ITEMSTATUS_OLD)
              << item->name;
        }
    }
    // The delivered group: its items, and its flat table against a full flattening.
    std::string record = g + ":";
    for (const Desc& x : d) record += " " + x.name + "/" + std::to_string(x.status);
    SCOPED_TRACE(record);
    ASSERT_EQ(db.Names(g, 1), model[g]);
    _Group_Entry_struct* e = db.Entry(g);
    ASSERT_TRUE(e->flat != nullptr && e->flat_valid);
    const Flat kept = FlatOf(e);
    ASSERT_EQ(_Group_Flatten(e, 1, nullptr), GROUP_OK);
    EXPECT_EQ(FlatOf(e), kept);
    // The group holding what changed heard of it (RESOLUTION 2).
    std::map<std::string, std::set<int>> after;
    reach(R, 0, &after);
    std::function<bool(const std::string&)> under = [&](const std::string& x) {
      if (x == g) return true;
      for (const std::string& n : model[x])
        if (isGroup(n) && under(n)) return true;
      return false;
    };
    if (g != R) EXPECT_EQ(db.rec[R].calls.size() > calls, under(R));
    // Membership on the flattened group, and the depth each terminal was met at.
    EXPECT_EQ(db.Names(R, 2).size(), after.size());
    for (int i = 0; i < 120; ++i) {
      const std::string n = "t" + std::to_string(i);
      const char* names[] = {n.c_str()};
      int types[] = {GROUP_ITEMTYPE_TERMINAL};
      int32_t count = 1;
      EXPECT_EQ(Group_Lookup(db.mon[R], names, types, nullptr, &count, GROUP_PROP_EOP),
                after.count(n) != 0 ? GROUP_OK : GROUP_ERR_NOT_FOUND)
          << n;
    }
    for (const auto& f : FlatOf(db.Entry(R))) {
      ASSERT_EQ(after.count(f.first), 1u) << f.first;
      EXPECT_EQ(after[f.first].count(f.second.first), 1u) << f.first;
    }
  }
  EXPECT_GT(fast, 300);  // most updates found their group settled
  // The same names loaded from scratch into another instance.
  Db scratch(groups);
  for (const std::string& g : {S2, S1, S0, R}) {
    std::vector<Desc> d;
    for (const std::string& n : model[g]) d.push_back(isGroup(n) ? S(n) : T(n));
    scratch.Apply(g, d);
  }
  for (const std::string& g : groups) {
    EXPECT_EQ(db.Names(g, 1), scratch.Names(g, 1)) << g;
    EXPECT_EQ(db.Names(g, 2), scratch.Names(g, 2)) << g;
  }
}

// A subgroup changed while its parent's monitors run (its record applied
// from inside the parent's monitor callback, by each way a record is taken):
// no pointer into a freed item survives, and lookups and walks through the
// parent answer from the subgroup as it is now, inside the callback and
// after it.
TEST_F(GroupUpdates, ASubgroupChangedInsideItsParentsCallbackIsReadAsItIsNow) {
  const std::string parent = "GROUP.P", sub = "GROUP.S";
  const struct {
    const char* what;
    void (*change)(Db&, const std::string&);
  } cases[] = {
      {"an update of a settled subgroup",
       [](Db& db, const std::string& s) {
         db.Apply(s, {T("x", GROUP_ITEMSTATUS_REMOVED), T("z")});
       }},
      {"an update of an unsettled subgroup",
       [](Db& db, const std::string& s) {
         db.Entry(s)->unsettled = 1;
         db.Apply(s, {T("x", GROUP_ITEMSTATUS_REMOVED), T("z")});
       }},
      {"a drop and a whole record",
       [](Db& db, const std::string& s) {
         _Group_Entry_Drop(db.Entry(s));
         db.Apply(s, {T("y", GROUP_ITEMSTATUS_OLD), T("z", GROUP_ITEMSTATUS_OLD)});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Db db({parent, sub});
    db.Apply(sub, {T("x"), T("y")});
    db.Apply(parent, {T("a"), S(sub)});
    ASSERT_EQ(db.Names(parent, 2), (std::set<std::string>{"a", "x", "y"}));
    auto lookup = [&](const char* name) {
      const char* names[] = {name};
      int types[] = {GROUP_ITEMTYPE_TERMINAL};
      int32_t count = 1;
      return Group_Lookup(db.mon[parent], names, types, nullptr, &count, GROUP_PROP_RESOLUTION,
                          intptr_t(2), GROUP_PROP_EOP);
    };
    bool changed = false;
    std::set<std::string> inside;
    db.rec[parent].during = [&](_Group_MonitorHandle_struct*) {
      if (changed) return;
      changed = true;
      k.change(db, sub);
      EXPECT_EQ(lookup("x"), GROUP_ERR_NOT_FOUND);
      EXPECT_EQ(lookup("z"), GROUP_OK);
      inside = db.Names(parent, 2);
    };
    db.Apply(parent, {T("b")});
    ASSERT_TRUE(changed);
    EXPECT_EQ(inside, (std::set<std::string>{"a", "b", "y", "z"}));
    EXPECT_EQ(db.Names(parent, 2), (std::set<std::string>{"a", "b", "y", "z"}));
    EXPECT_EQ(lookup("x"), GROUP_ERR_NOT_FOUND);
    EXPECT_EQ(_Group_RevokeState(db.mon[parent]), kGroupKnownCurrent);
    db.rec[parent].during = nullptr;
  }
}

// A walk's function that records the names it is handed and makes a
// change at the first.
struct ChangingWalk {
  std::function<void()> change;
  std::vector<std::string> seen;
  static Group_Err_enum Visit(_Group_MonitorHandle_struct*, void* closure, char** name, int*,
                              int*, int32_t*, ...) {
    ChangingWalk* w = static_cast<ChangingWalk*>(closure);
    if (name == nullptr) return GROUP_OK;
    w->seen.emplace_back(*name);
    if (w->seen.size() == 1) w->change();
    return GROUP_OK;
  }
};

// A walk of a parent whose function changes a subgroup (its record applied
// at the first item): the walk goes on with the items still there, looked
// up again, and never hands out a freed one.
TEST_F(GroupUpdates, AWalkWhoseFunctionChangesASubgroupHandsOutOnlyLiveItems) {
  const std::string parent = "GROUP.P", sub = "GROUP.S";
  Db db({parent, sub});
  db.Apply(sub, {T("x"), T("y"), T("w")});
  db.Apply(parent, {T("a"), S(sub)});
  ChangingWalk walk{[&] {
    db.Apply(sub, {T("x", GROUP_ITEMSTATUS_REMOVED), T("y", GROUP_ITEMSTATUS_REMOVED),
                   T("w", GROUP_ITEMSTATUS_REMOVED), T("z")});
  }, {}};
  ASSERT_EQ(Group_Traverse(db.mon[parent], ChangingWalk::Visit, &walk, GROUP_PROP_RESOLUTION, intptr_t(2),
                           GROUP_PROP_EOP),
            GROUP_OK);
  ASSERT_FALSE(walk.seen.empty());
  // After the first, only names the parent still holds (and each once).
  const std::set<std::string> now = db.Names(parent, 2);
  EXPECT_EQ(now, (std::set<std::string>{"a", "z"}));
  for (size_t i = 1; i < walk.seen.size(); ++i) EXPECT_EQ(now.count(walk.seen[i]), 1u) << walk.seen[i];
  EXPECT_EQ(std::set<std::string>(walk.seen.begin(), walk.seen.end()).size(), walk.seen.size());
  EXPECT_TRUE(walk.seen[0] == "a" || std::count(walk.seen.begin(), walk.seen.end(), "a") == 1);
}

class GroupQuor3 : public GroupDatabase {};

TEST_F(GroupQuor3, RecordsThroughTheQuor3Client) {
  quor3d_test::Service svc;
  ASSERT_TRUE(svc.Start(daemon_, {"-service", "GROUP"}));
  ASSERT_TRUE(
      svc.Ok("item GROUP.TRADERS " + RecordFieldsWords(Record({T("a"), T("b"), S("GROUP.S")}), 1)));
  ASSERT_TRUE(svc.Ok("item GROUP.S " + RecordFieldsWords(Record({T("x")}), 1)));
  MoxDummyEx async(0), sync(0);
  // The instance goes before the tables that deliver to it.
  struct Down {
    GroupBus* t;
    ~Down() {
      if (t->inst_ != nullptr) _Group_Shutdown(&t->inst_, GROUP_PROP_EOP);
    }
  } down{this};
  ASSERT_EQ(async.StartDummyExS(bus_, nullptr).code, 0);
  ASSERT_EQ(sync.StartDummyExS(bus_, nullptr).code, 0);
  useQuor3 = 1;
  asyncSvcTable = &async;
  syncSvcTable = &sync;
  Recorder& r = Rec();
  _Group_MonitorHandle_struct* m = nullptr;
  ASSERT_EQ(Group_Monitor(inst_, &m, RecordCall, &r, kTraders, GROUP_PROP_RESOLUTION, intptr_t(2),
                          GROUP_PROP_EOP),
            GROUP_OK);
  EXPECT_EQ(gGroups, 1);
  ASSERT_TRUE(
      RunUntil([&] { return Entry("GROUP.S") != nullptr && Entry("GROUP.S")->state == 2; }));
  EXPECT_EQ(gGroups, 0);
  EXPECT_EQ(Render(m, 2), "b,a,{x}");
  const size_t before = r.calls.size();
  ASSERT_TRUE(svc.Ok("update GROUP.S " +
                     RecordFieldsWords(Record({T("y"), T("x", GROUP_ITEMSTATUS_REMOVED)}), 2)));
  ASSERT_TRUE(RunUntil([&] { return r.calls.size() > before && Render(m, 2) == "b,a,{y}"; }));
  // A drop through the Quor3 client (at most four fields, MSG_TYPE 4).
  const size_t calls = r.calls.size();
  ASSERT_TRUE(svc.Ok("update GROUP.S MSG_TYPE:int=4 REC_STATUS:int=9"));
  ASSERT_TRUE(RunUntil([&] { return Entry("GROUP.S")->state == 3; }));
  // The parent keeps following the dropped subgroup (it hears of the drop)
  // and no longer finds its names.
  EXPECT_EQ(Render(m, 2), "b,a,{}");
  const char* names[] = {"y"};
  int types[] = {1};
  int32_t count = 1;
  EXPECT_EQ(Group_Lookup(m, names, types, nullptr, &count, GROUP_PROP_EOP), GROUP_ERR_NOT_FOUND);
  ASSERT_EQ(r.calls.size(), calls + 1);
  EXPECT_EQ(r.calls.back().error, GROUP_ERR_DESTROYED);
  EXPECT_EQ(_Group_Shutdown(&inst_, GROUP_PROP_EOP), GROUP_OK);
}

}  // namespace
}  // namespace grouptest

namespace grouptest {

// A walk whose function cancels the walk's own monitor (plainly, with the
// group destroyed, or and then applies a record to the group, whose delivery
// ends while the walk still holds the monitor): the walk ends there, hands
// out nothing more and no end call, and the monitor is freed once, when the
// walk returns.
TEST_F(GroupUpdates, AWalkWhoseFunctionCancelsItsMonitorEndsThere) {
  struct Walk {
    Db* db;
    int how;  // 0 cancel, 1 cancel destroying the group, 2 cancel and a record
    int items = 0, ends = 0;
    static Group_Err_enum Visit(_Group_MonitorHandle_struct*, void* closure, char** name, int*,
                                int*, int32_t*, ...) {
      Walk* w = static_cast<Walk*>(closure);
      if (name == nullptr) return ++w->ends, GROUP_OK;
      if (++w->items > 1) return GROUP_OK;
      _Group_MonitorHandle_struct** slot = &w->db->mon["GROUP.P"];
      _Group_Entry_struct* e = _Group_MonitorEntry(*slot);
      if (w->how == 1)
        EXPECT_EQ(Group_Cancel(slot, GROUP_PROP_DESTROY, intptr_t(1), GROUP_PROP_EOP), GROUP_OK);
      else
        EXPECT_EQ(Group_Cancel(slot, GROUP_PROP_EOP), GROUP_OK);
      if (w->how == 2) {
        const std::string r = Record({T("c", GROUP_ITEMSTATUS_REMOVED), T("d")});
        EXPECT_EQ(_Group_Incoming(e, r.data(), uint32_t(r.size()), GROUP_OK), GROUP_OK);
      }
      return GROUP_OK;
    }
  };
  for (int resolution : {1, 2}) {
    for (int how : {0, 1, 2}) {
      SCOPED_TRACE("resolution " + std::to_string(resolution) + ", way " + std::to_string(how));
      Db db({"GROUP.P", "GROUP.S"});
      db.Apply("GROUP.S", {T("x"), T("y")});
      db.Apply("GROUP.P", {T("a"), T("b"), T("c"), S("GROUP.S")});
      // A second monitor keeps the group for the record of the third way.
      _Group_MonitorHandle_struct* keep = nullptr;
      Recorder kept;
      ASSERT_EQ(Group_Monitor(db.inst, &keep, RecordCall, &kept, "GROUP.P", GROUP_PROP_EOP),
                GROUP_OK);
      Walk w{&db, how};
      _Group_MonitorHandle_struct* m = db.mon["GROUP.P"];
      EXPECT_EQ(Group_Traverse(m, Walk::Visit, &w, GROUP_PROP_RESOLUTION, intptr_t(resolution),
                               GROUP_PROP_EOP),
                GROUP_OK);
      EXPECT_EQ(w.items, 1);
      EXPECT_EQ(w.ends, 0);
      EXPECT_EQ(db.mon["GROUP.P"], nullptr);
      db.mon.erase("GROUP.P");
      EXPECT_EQ(Group_Cancel(&keep, GROUP_PROP_EOP), GROUP_OK);
    }
  }
}

}  // namespace grouptest

namespace grouptest {

// The instance shut down from inside its own calls: a walk's function, a
// monitor's synchronous callback, the callbacks of a delivery (a subgroup's
// and its parent's) and a monitor's last call when it is cancelled. The
// caller still holds what the instance would free: the shutdown is refused
// there and changes nothing. The one made once the call has returned ends
// every monitor with its cancelled call, the last each one gets.
TEST_F(GroupUpdates, AShutdownFromInsideTheInstancesOwnCallsIsRefusedUntilTheyReturn) {
  enum Where { walk, syncCallback, delivery, lastCall };
  struct Visit {
    static Group_Err_enum Fn(_Group_MonitorHandle_struct*, void* closure, char** name, int*, int*, int32_t*,
                             ...) {
      if (name != nullptr) (*static_cast<std::function<void()>*>(closure))();
      return GROUP_OK;
    }
  };
  for (Where where : {walk, syncCallback, delivery, lastCall}) {
    SCOPED_TRACE("where " + std::to_string(where));
    Db db({"GROUP.P", "GROUP.S"});
    db.Apply("GROUP.S", {T("x"), T("y")});
    db.Apply("GROUP.P", {T("a"), S("GROUP.S")});
    std::vector<Group_Err_enum> inside;
    std::function<void()> shutdown = [&] { inside.push_back(_Group_Shutdown(&db.inst, GROUP_PROP_EOP)); };
    Recorder extra;
    _Group_MonitorHandle_struct* second = nullptr;
    switch (where) {
      case walk:
        EXPECT_EQ(Group_Traverse(db.mon["GROUP.P"], Visit::Fn, &shutdown, GROUP_PROP_RESOLUTION, intptr_t(2),
                                 GROUP_PROP_EOP),
                  GROUP_OK);
        break;
      case syncCallback:
        extra.during = [&](_Group_MonitorHandle_struct*) { shutdown(); };
        EXPECT_EQ(Group_Monitor(db.inst, &second, RecordCall, &extra, "GROUP.P", GROUP_PROP_EOP), GROUP_OK);
        EXPECT_NE(second, nullptr);
        break;
      case delivery:
        db.rec["GROUP.S"].during = db.rec["GROUP.P"].during = [&](_Group_MonitorHandle_struct*) { shutdown(); };
        db.Apply("GROUP.S", {T("z"), T("x", GROUP_ITEMSTATUS_REMOVED)});
        EXPECT_EQ(db.Names("GROUP.P", 2), (std::set<std::string>{"a", "y", "z"}));
        break;
      case lastCall:
        db.rec["GROUP.S"].during = [&](_Group_MonitorHandle_struct*) { shutdown(); };
        EXPECT_EQ(Group_Cancel(&db.mon["GROUP.S"], GROUP_PROP_EOP), GROUP_OK);
        db.mon.erase("GROUP.S");
        break;
    }
    ASSERT_FALSE(inside.empty());
    for (Group_Err_enum rc : inside) EXPECT_NE(rc, GROUP_OK);
    ASSERT_NE(db.inst, nullptr);
    // The instance is whole: it still answers.
    EXPECT_EQ(db.Names("GROUP.P", 1), (std::set<std::string>{"a", "GROUP.S"}));
    inside.clear();
    EXPECT_EQ(_Group_Shutdown(&db.inst, GROUP_PROP_EOP), GROUP_OK);
    EXPECT_EQ(db.inst, nullptr);
    // Last calls asking for a shutdown again were refused too.
    for (Group_Err_enum rc : inside) EXPECT_NE(rc, GROUP_OK);
    std::vector<Recorder*> all = {&db.rec["GROUP.P"], &db.rec["GROUP.S"]};
    if (where == syncCallback) all.push_back(&extra);
    for (Recorder* r : all) {
      ASSERT_FALSE(r->calls.empty());
      EXPECT_EQ(r->calls.back().error, GROUP_ERR_CANCELLED);
      EXPECT_EQ(std::count_if(r->calls.begin(), r->calls.end(),
                              [](const Call& c) { return c.error == GROUP_ERR_CANCELLED; }),
                1);
    }
  }
}

}  // namespace grouptest

namespace grouptest {

// One update of 100 changes (50 names added, 50 removed) visits as many
// items of a group of 10,000 items as of one of 20,000: it costs its
// changes, not the group's size.
TEST_F(GroupUpdates, AnUpdateVisitsTheItemsOfItsChangesWhateverTheGroupsSize) {
  std::vector<uint64_t> visited;
  for (int size : {10000, 20000}) {
    Db db({"GROUP.BIG"});
    // Records of 5,000 names (a record's names fit in 64 KiB).
    for (int from = 0; from < size; from += 5000) {
      std::vector<Desc> load;
      for (int i = from; i < from + 5000; ++i) load.push_back(T("n" + std::to_string(i)));
      db.Apply("GROUP.BIG", load);
    }
    auto update = [](int round) {
      std::vector<Desc> d;
      for (int i = 0; i < 50; ++i) {
        d.push_back(T("new" + std::to_string(round) + "." + std::to_string(i)));
        d.push_back(T("n" + std::to_string(round * 1000 + i * 7), GROUP_ITEMSTATUS_REMOVED));
      }
      return d;
    };
    // A first update settles the load (and grows the item table, which it
    // walks once, as the group doubles).
    db.Apply("GROUP.BIG", update(0));
    const uint64_t before = group_table::gEntriesVisited.load();
    db.Apply("GROUP.BIG", update(1));
    visited.push_back(group_table::gEntriesVisited.load() - before);
    EXPECT_EQ(db.Names("GROUP.BIG", 1).size(), size_t(size));
  }
  EXPECT_EQ(visited[0], visited[1]) << "10,000 items: " << visited[0] << ", 20,000: " << visited[1];
}

}  // namespace grouptest

namespace grouptest {

// Layers of groups, `width` a layer, each group holding every group of the
// layer below as a subgroup and those of the bottom a terminal each: a
// bottom group is reached from a top one by width^(depth-1) paths. One
// update of a bottom group flattens and tells each group above once, so the
// deliveries, the flat tables built again and the groups visited above it
// grow with the groups (about twice for twice the depth), not with the
// paths; every monitor is told once, and reads the group as it is after
// the update.
TEST_F(GroupUpdates, AnUpdateTellsEachGroupAboveOnceHoweverManyPathsReachIt) {
  auto name = [](int layer, int j) { return "GROUP.L" + std::to_string(layer) + "." + std::to_string(j); };
  std::vector<_Group_Work> work;
  for (const int depth : {4, 8}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const int width = 3;
    std::vector<std::string> groups;
    for (int k = 0; k < depth; ++k)
      for (int j = 0; j < width; ++j) groups.push_back(name(k, j));
    Db db(groups);
    for (int k = depth - 1; k >= 0; --k)
      for (int j = 0; j < width; ++j) {
        std::vector<Desc> d;
        if (k == depth - 1) d.push_back(T("t" + std::to_string(j)));
        for (int i = 0; k < depth - 1 && i < width; ++i) d.push_back(S(name(k + 1, i)));
        db.Apply(name(k, j), d);
      }
    std::map<std::string, size_t> calls;
    std::map<std::string, bool> sawNew;
    for (const std::string& g : groups) {
      calls[g] = db.rec[g].calls.size();
      db.rec[g].during = [&db, &sawNew, g](_Group_MonitorHandle_struct*) { sawNew[g] = db.Names(g, 2).count("new") == 1; };
    }
    const _Group_Work before = _Group_WorkDone();
    db.Apply(name(depth - 1, 0), {T("new")});
    const _Group_Work after = _Group_WorkDone();
    for (const std::string& g : groups) db.rec[g].during = nullptr;
    work.push_back({after.deliveries - before.deliveries, after.rebuilds - before.rebuilds,
                    after.ancestors - before.ancestors});
    // The bottom group itself and every group of the layers above it.
    for (const std::string& g : groups) {
      const std::string bottom = "GROUP.L" + std::to_string(depth - 1) + ".";
      const bool told = g == name(depth - 1, 0) || g.compare(0, bottom.size(), bottom) != 0;
      ASSERT_EQ(db.rec[g].calls.size(), calls[g] + (told ? 1 : 0)) << g;
      if (!told) continue;
      EXPECT_EQ(db.rec[g].calls.back().error, GROUP_OK) << g;
      EXPECT_TRUE(sawNew[g]) << g;
    }
    EXPECT_EQ(work.back().deliveries, uint64_t(1 + (depth - 1) * width));
  }
  EXPECT_LE(work[1].deliveries, work[0].deliveries * 5 / 2);
  EXPECT_LE(work[1].rebuilds, work[0].rebuilds * 5 / 2) << work[0].rebuilds << " " << work[1].rebuilds;
  EXPECT_LE(work[1].ancestors, work[0].ancestors * 5 / 2) << work[0].ancestors << " " << work[1].ancestors;
}

}  // namespace grouptest

namespace grouptest {

// A parent's monitor that, while a subgroup's update is told above it,
// lets go of the subgroup's last handle (its monitor cancelled transient,
// the subgroup taken out of both its parents): the subgroup goes once the
// groups above were told, and the top is still told.
TEST_F(GroupUpdates, AGroupReleasedByAMonitorAboveItGoesOnceTheGroupsAboveWereTold) {
  Db db({"GROUP.T", "GROUP.A", "GROUP.B", "GROUP.S"});
  db.Apply("GROUP.S", {T("x")});
  db.Apply("GROUP.A", {T("a"), S("GROUP.S")});
  db.Apply("GROUP.B", {T("b"), S("GROUP.S")});
  db.Apply("GROUP.T", {S("GROUP.A"), S("GROUP.B")});
  bool released = false;
  db.rec["GROUP.A"].during = [&](_Group_MonitorHandle_struct*) {
    if (released) return;
    released = true;
    EXPECT_EQ(Group_Cancel(&db.mon["GROUP.S"], GROUP_PROP_TRANSIENT, intptr_t(1), GROUP_PROP_EOP), GROUP_OK);
    db.mon.erase("GROUP.S");
    db.Apply("GROUP.A", {S("GROUP.S", GROUP_ITEMSTATUS_REMOVED)});
    db.Apply("GROUP.B", {S("GROUP.S", GROUP_ITEMSTATUS_REMOVED)});
  };
  const size_t top = db.rec["GROUP.T"].calls.size();
  db.Apply("GROUP.S", {T("y")});
  db.rec["GROUP.A"].during = nullptr;
  ASSERT_TRUE(released);
  EXPECT_GT(db.rec["GROUP.T"].calls.size(), top);
  EXPECT_EQ(db.Names("GROUP.T", 2), (std::set<std::string>{"a", "b"}));
  _Group_Entry_struct* gone = nullptr;
  EXPECT_NE(db.inst->groups->Lookup(db.inst->groups, "GROUP.S", &gone, nullptr), TABLE_OK);
}

}  // namespace grouptest

namespace grouptest {

// A monitor whose last (cancelled) call cancels it again, as a closure that
// cancels its monitor whenever it is told it ended: the monitor stays
// through that call and goes after it, whether it was cancelled on its own,
// from a parent's delivery or by the instance's shutdown; it gets one last
// call.
TEST_F(GroupUpdates, AMonitorCancelledAgainFromItsLastCallGoesAfterIt) {
  enum Where { alone, parentsDelivery, shutdown };
  for (const Where where : {alone, parentsDelivery, shutdown}) {
    SCOPED_TRACE("where " + std::to_string(where));
    Db db({"GROUP.P", "GROUP.S"});
    db.Apply("GROUP.S", {T("x")});
    db.Apply("GROUP.P", {T("a"), S("GROUP.S")});
    _Group_MonitorHandle_struct* handle = db.mon["GROUP.S"];
    Recorder& r = db.rec["GROUP.S"];
    std::vector<Group_Err_enum> again;
    r.during = [&](_Group_MonitorHandle_struct* m) {
      if (r.calls.back().error != GROUP_ERR_CANCELLED) return;
      again.push_back(Group_Cancel(&m, GROUP_PROP_EOP));
    };
    switch (where) {
      case alone:
        EXPECT_EQ(Group_Cancel(&handle, GROUP_PROP_EOP), GROUP_OK);
        break;
      case parentsDelivery:
        db.rec["GROUP.P"].during = [&](_Group_MonitorHandle_struct*) {
          if (handle != nullptr) EXPECT_EQ(Group_Cancel(&handle, GROUP_PROP_EOP), GROUP_OK);
        };
        db.Apply("GROUP.S", {T("y")});
        db.rec["GROUP.P"].during = nullptr;
        break;
      case shutdown:
        EXPECT_EQ(_Group_Shutdown(&db.inst, GROUP_PROP_EOP), GROUP_OK);
        break;
    }
    db.mon.erase("GROUP.S");
    r.during = nullptr;
    EXPECT_EQ(again.size(), 1u);
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                            [](const Call& c) { return c.error == GROUP_ERR_CANCELLED; }),
              1);
    if (db.inst != nullptr)
      EXPECT_EQ(db.Names("GROUP.P", 2), (std::set<std::string>{"a", "x", where == alone ? "x" : "y"}));
  }
}

}  // namespace grouptest

namespace grouptest {

// An update of 100 changes (50 names added, 50 removed) to a group under
// parents, and a lookup of each changed name through every group above
// (as their monitors make while they are told, and once more after): the
// items walked are the same whatever the sizes of the groups above, with one
// parent and with layers of shared subgroups (3 layers of 3 groups, each
// holding every group of the layer below). Every group above answers each
// lookup as the group is after the update, from a flat table of no more
// than four entries a bucket.
TEST_F(GroupUpdates, AnUpdateUnderParentsVisitsAsManyItemsWhateverTheSizesAbove) {
  const struct {
    const char* what;
    int layers, width;
  } layouts[] = {{"one parent", 2, 1}, {"shared layers", 3, 3}};
  auto name = [](int layer, int j) { return "GROUP.L" + std::to_string(layer) + "." + std::to_string(j); };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    std::vector<uint64_t> visited;
    for (const int size : {1000, 2000}) {
      SCOPED_TRACE("names per bottom group " + std::to_string(size));
      std::vector<std::string> groups;
      for (int k = 0; k < layout.layers; ++k)
        for (int j = 0; j < layout.width; ++j) groups.push_back(name(k, j));
      Db db(groups);
      const int bottom = layout.layers - 1;
      for (int j = 0; j < layout.width; ++j)
        for (int from = 0; from < size; from += 1000) {  // a record's names fit in 64 KiB
          std::vector<Desc> load;
          for (int i = from; i < from + 1000; ++i)
            load.push_back(T("n" + std::to_string(j) + "." + std::to_string(i)));
          db.Apply(name(bottom, j), load);
        }
      for (int k = bottom - 1; k >= 0; --k)
        for (int j = 0; j < layout.width; ++j) {
          std::vector<Desc> d;
          for (int i = 0; i < layout.width; ++i) d.push_back(S(name(k + 1, i)));
          db.Apply(name(k, j), d);
        }
      // A group with few items of its own flattens to a table of as many
      // buckets as its subgroups' terminals need.
      for (int k = 0; k < bottom; ++k)
        for (int j = 0; j < layout.width; ++j) {
          const _Group_Entry_struct* e = db.Entry(name(k, j));
          ASSERT_TRUE(e->flat != nullptr && e->flat_valid);
          EXPECT_LE(e->flat->entries, e->flat->size * 4) << name(k, j);
        }
      auto update = [](int round) {
        std::vector<Desc> d;
        for (int i = 0; i < 50; ++i) {
          d.push_back(T("new" + std::to_string(round) + "." + std::to_string(i)));
          d.push_back(T("n0." + std::to_string(round * 300 + i * 7), GROUP_ITEMSTATUS_REMOVED));
        }
        return d;
      };
      auto holds = [&db](const std::string& g, const std::string& n) {
        const char* names[] = {n.c_str()};
        int types[] = {GROUP_ITEMTYPE_TERMINAL};
        int32_t count = 1;
        return Group_Lookup(db.mon[g], names, types, nullptr, &count, GROUP_PROP_EOP) == GROUP_OK;
      };
      // Each group above, while told and after: the first name added is
      // there, the first name removed is not.
      std::map<std::string, int> right;
      const std::string added = "new1.0", removed = "n0.300";
      for (int k = 0; k < bottom; ++k)
        for (int j = 0; j < layout.width; ++j) {
          const std::string g = name(k, j);
          db.rec[g].during = [&, g](_Group_MonitorHandle_struct*) {
            right[g] += holds(g, added) && !holds(g, removed);
          };
        }
      // A first update settles the load (and grows the item table, which it
      // walks once).
      db.Apply(name(bottom, 0), update(0));
      right.clear();
      const uint64_t before = group_table::gEntriesVisited.load();
      db.Apply(name(bottom, 0), update(1));
      for (int k = 0; k < bottom; ++k)
        for (int j = 0; j < layout.width; ++j) {
          const std::string g = name(k, j);
          for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(holds(g, "new1." + std::to_string(i))) << g << " " << i;
            EXPECT_FALSE(holds(g, "n0." + std::to_string(300 + i * 7))) << g << " " << i;
          }
          EXPECT_EQ(right[g], 1) << g;
        }
      visited.push_back(group_table::gEntriesVisited.load() - before);
      for (const std::string& g : groups) db.rec[g].during = nullptr;
      EXPECT_EQ(db.Names(name(0, 0), 2).size(), size_t(size * layout.width));
    }
    EXPECT_EQ(visited[0], visited[1]) << "1,000 names: " << visited[0] << ", 2,000: " << visited[1];
  }
}

// Random records to the groups of a fixed lattice of shared subgroups (two
// groups on top, two in the middle, two at the bottom, a group reached by
// more than one path), drawing names from a small pool that the groups
// share and from names each group holds alone: after every record each
// group, monitored at RESOLUTION 2, holds the terminals reachable from it
// (by enumeration and by lookup), and its flat table is the one a full
// flattening makes (the same item, met first, at the same depth). Now and
// then a subgroup is taken out and put back.
TEST_F(GroupUpdates, RandomUpdatesUnderSharedParentsKeepEveryFlattenedGroupWhole) {
  const std::vector<std::string> groups = {"GROUP.A0", "GROUP.A1", "GROUP.B0",
                                           "GROUP.B1", "GROUP.C0", "GROUP.C1"};
  const std::map<std::string, std::vector<std::string>> holds = {
      {"GROUP.A0", {"GROUP.B0", "GROUP.B1"}},
      {"GROUP.A1", {"GROUP.B1", "GROUP.C0"}},
      {"GROUP.B0", {"GROUP.C0", "GROUP.C1"}},
      {"GROUP.B1", {"GROUP.C1"}}};
  auto isGroup = [](const std::string& n) { return n.compare(0, 6, "GROUP.") == 0; };
  for (const uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    auto pick = [&](int n) { return int(rnd() % uint32_t(n)); };
    Db db(groups);
    std::map<std::string, std::set<std::string>> model;
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      std::vector<Desc> d = {T("own." + *g + ".0")};
      model[*g].insert(d[0].name);
      const auto sub = holds.find(*g);
      for (size_t i = 0; sub != holds.end() && i < sub->second.size(); ++i) {
        d.push_back(S(sub->second[i]));
        model[*g].insert(sub->second[i]);
      }
      db.Apply(*g, d);
    }
    std::function<void(const std::string&, std::set<std::string>*)> reach = [&](const std::string& g,
                                                                               std::set<std::string>* out) {
      for (const std::string& n : model[g])
        if (isGroup(n))
          reach(n, out);
        else
          out->insert(n);
    };
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string g = groups[size_t(pick(int(groups.size())))];
      std::vector<Desc> d;
      std::set<std::string>& have = model[g];
      const auto sub = holds.find(g);
      if (sub != holds.end() && pick(10) == 0) {
        // A subgroup out, or back in.
        const std::string s = sub->second[size_t(pick(int(sub->second.size())))];
        const bool in = have.count(s) != 0;
        d.push_back(S(s, in ? GROUP_ITEMSTATUS_REMOVED : GROUP_ITEMSTATUS_ADDED));
        if (in)
          have.erase(s);
        else
          have.insert(s);
      } else {
        for (int k = 1 + pick(6); k > 0; --k) {
          const std::string n = pick(3) == 0 ? "shared." + std::to_string(pick(8))
                                             : "own." + g + "." + std::to_string(pick(40));
          if (have.count(n) != 0) {
            d.push_back(T(n, GROUP_ITEMSTATUS_REMOVED));
            have.erase(n);
          } else {
            d.push_back(T(n));
            have.insert(n);
          }
        }
      }
      std::string record = g + ":";
      for (const Desc& x : d) record += " " + x.name + "/" + std::to_string(x.status);
      SCOPED_TRACE(record);
      db.Apply(g, d);
      for (const std::string& x : groups) {
        SCOPED_TRACE(x);
        std::set<std::string> want;
        reach(x, &want);
        ASSERT_EQ(db.Names(x, 2), want);
        for (int i = 0; i < 8; ++i) {
          const std::string n = "shared." + std::to_string(i);
          const char* names[] = {n.c_str()};
          int types[] = {GROUP_ITEMTYPE_TERMINAL};
          int32_t count = 1;
          EXPECT_EQ(Group_Lookup(db.mon[x], names, types, nullptr, &count, GROUP_PROP_EOP) == GROUP_OK,
                    want.count(n) != 0)
              << n;
        }
        _Group_Entry_struct* e = db.Entry(x);
        ASSERT_TRUE(e->flat != nullptr && e->flat_valid);
        const Flat kept = FlatOf(e);
        ASSERT_EQ(_Group_Flatten(e, 1, nullptr), GROUP_OK);
        EXPECT_EQ(FlatOf(e), kept);
      }
    }
  }
}

}  // namespace grouptest

namespace grouptest {

// What a group flattens to, judged from the groups' own items alone: the
// terminals reachable through the subgroups each group lists at RESOLUTION 1
// (the subgroups it follows). The check that the followed subgroups form no
// cycle is part of the judge.
class GroupLattice : public GroupUpdates {
 protected:
  static bool IsGroup(const std::string& n) { return n.compare(0, 6, "GROUP.") == 0; }
  static void Reach(std::map<std::string, std::set<std::string>>& own, const std::string& g,
                    std::vector<std::string>* path, std::set<std::string>* out) {
    ASSERT_EQ(std::count(path->begin(), path->end(), g), 0) << "a cycle through " << g;
    path->push_back(g);
    for (const std::string& n : own[g]) {
      if (IsGroup(n))
        Reach(own, n, path, out);
      else
        out->insert(n);
    }
    path->pop_back();
  }
  static bool Holds(Db& db, const std::string& g, const std::string& n) {
    const char* names[] = {n.c_str()};
    int types[] = {GROUP_ITEMTYPE_TERMINAL};
    int32_t count = 1;
    return Group_Lookup(db.mon[g], names, types, nullptr, &count, GROUP_PROP_EOP) == GROUP_OK;
  }
  // Every group answers as its items say, and its flat table is the one a
  // full flattening makes. A name several groups give comes from the nearest
  // of them (fewest levels of subgroups down), the one whose name sorts first
  // among those as near.
  static void Judge(Db& db, const std::vector<std::string>& groups, const std::vector<std::string>& probe) {
    std::map<std::string, std::set<std::string>> own;
    for (const std::string& g : groups) own[g] = db.Names(g, 1);
    for (const std::string& g : groups) {
      SCOPED_TRACE(g);
      std::set<std::string> want;
      std::vector<std::string> path;
      Reach(own, g, &path, &want);
      ASSERT_EQ(db.Names(g, 2), want);
      for (const std::string& n : probe) EXPECT_EQ(Holds(db, g, n), want.count(n) != 0) << n;
      _Group_Entry_struct* e = db.Entry(g);
      ASSERT_TRUE(e->flat != nullptr && e->flat_valid);
      const Flat kept = FlatOf(e);
      std::map<std::string, int32_t> levels{{g, 0}};
      std::deque<std::string> next{g};
      for (; !next.empty(); next.pop_front())
        for (const std::string& n : own[next.front()])
          if (IsGroup(n) && levels.emplace(n, levels[next.front()] + 1).second) next.push_back(n);
      std::map<std::string, std::pair<int32_t, std::string>> giver;
      for (const auto& [h, level] : levels)
        for (const std::string& n : own[h]) {
          if (IsGroup(n)) continue;
          const auto it = giver.find(n);
          if (it == giver.end() || std::make_pair(level, h) < it->second) giver[n] = {level, h};
        }
      for (const auto& [n, f] : kept)
        EXPECT_EQ(std::make_pair(f.first - e->flat_depth, std::string(f.second->group->name)), giver[n]) << n;
      ASSERT_EQ(_Group_Flatten(e, 1, nullptr), GROUP_OK);
      ASSERT_EQ(FlatOf(e), kept);
    }
  }
};

// Random records over a lattice that changes: any group may take any other
// as a subgroup (those that would close a cycle are refused, and taken once
// they no longer would), terminals come from a pool every group shares and
// from names of each group's own; now and then a group's callback applies a
// record to another group while it is told.
TEST_F(GroupLattice, RandomRecordsOverAChangingLatticeKeepEveryGroupWhole) {
  std::vector<std::string> groups;
  for (int i = 0; i < 7; ++i) groups.push_back("GROUP.G" + std::to_string(i));
  std::vector<std::string> probe;
  for (int i = 0; i < 6; ++i) probe.push_back("shared." + std::to_string(i));
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    auto pick = [&](int n) { return int(rnd() % uint32_t(n)); };
    Db db(groups);
    // What each group's records declared (subgroups refused included).
    std::map<std::string, std::set<std::string>> declared;
    for (const std::string& g : groups) {
      db.Apply(g, {T("own." + g + ".0")});
      declared[g].insert("own." + g + ".0");
    }
    auto randomRecord = [&](const std::string& g) {
      std::vector<Desc> d;
      std::set<std::string>& have = declared[g];
      for (int k = 1 + pick(4); k > 0; --k) {
        const int what = pick(10);
        std::string n;
        bool sub = false;
        if (what < 3) {
          n = groups[size_t(pick(int(groups.size())))];
          if (n == g) continue;
          sub = true;
        } else if (what < 6) {
          n = "shared." + std::to_string(pick(6));
        } else {
          n = "own." + g + "." + std::to_string(pick(20));
        }
        bool dup = false;
        for (const Desc& x : d) dup = dup || x.name == n;
        if (dup) continue;
        const int status = have.count(n) != 0 ? GROUP_ITEMSTATUS_REMOVED : GROUP_ITEMSTATUS_ADDED;
        d.push_back(sub ? S(n, status) : T(n, status));
        if (status == GROUP_ITEMSTATUS_REMOVED)
          have.erase(n);
        else
          have.insert(n);
      }
      return d;
    };
    bool nested = false;
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string g = groups[size_t(pick(int(groups.size())))];
      std::vector<Desc> d = randomRecord(g);
      if (d.empty()) continue;
      // One group in four applies a record to another while it is told.
      for (const std::string& x : groups) db.rec[x].during = nullptr;
      if (pick(4) == 0) {
        const std::string teller = groups[size_t(pick(int(groups.size())))];
        const std::string other = groups[size_t(pick(int(groups.size())))];
        std::vector<Desc> inner = randomRecord(other);
        db.rec[teller].during = [&db, &nested, other, inner](_Group_MonitorHandle_struct*) {
          if (nested || inner.empty()) return;
          nested = true;
          db.Apply(other, inner);
          nested = false;
        };
      }
      std::string record = g + ":";
      for (const Desc& x : d) record += " " + x.name + "/" + std::to_string(x.status);
      SCOPED_TRACE(record);
      db.Apply(g, d);
      for (const std::string& x : groups) db.rec[x].during = nullptr;
      // What a callback applied may not have been applied (its teller was
      // not told): the declarations follow the groups as they are.
      for (const std::string& x : groups) {
        const std::set<std::string> now = db.Names(x, 1);
        std::set<std::string> keep;
        for (const std::string& n : declared[x])
          if (IsGroup(n)) keep.insert(n);
        for (const std::string& n : now)
          if (!IsGroup(n)) keep.insert(n);
        declared[x] = keep;
      }
      Judge(db, groups, probe);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

// A chain of groups deeper than rendering and delivery follow. The groups
// within the nesting limit of the bottom answer through the chain, before and
// after an update of the bottom; those farther up refuse both times, however
// the chain was built (here from the bottom up, each subgroup's flat table
// current when its parent flattens), so none of them keeps an item the
// update took.
TEST_F(GroupLattice, AnUpdateAtTheBottomOfADeepChainReachesTheTop) {
  const int levels = kGroupMaxNesting + 6;
  std::vector<std::string> groups;
  for (int i = 0; i < levels; ++i) groups.push_back("GROUP.D" + std::to_string(i));
  Db db(groups);
  db.Apply(groups.back(), {T("t0"), T("t1")});
  for (int i = levels - 2; i >= 0; --i) db.Apply(groups[size_t(i)], {S(groups[size_t(i) + 1])});
  auto check = [&](const std::set<std::string>& want, const std::string& in,
                   const std::string& out) {
    for (int i = 0; i < levels; ++i) {
      SCOPED_TRACE(groups[size_t(i)]);
      const bool within = levels - 1 - i <= kGroupMaxNesting;
      EXPECT_EQ(db.Names(groups[size_t(i)], 2), within ? want : std::set<std::string>{});
      EXPECT_EQ(Holds(db, groups[size_t(i)], in), within);
      EXPECT_FALSE(Holds(db, groups[size_t(i)], out));
    }
  };
  check({"t0", "t1"}, "t0", "fresh");
  db.Apply(groups.back(), {T("fresh"), T("t0", GROUP_ITEMSTATUS_REMOVED)});
  check({"fresh", "t1"}, "fresh", "t0");
  // Built again from the top down, the groups answer the same.
  for (int i = 0; i < levels; ++i) ASSERT_EQ(_Group_Flatten(db.Entry(groups[size_t(i)]), 1, nullptr),
                                             levels - 1 - i <= kGroupMaxNesting ? GROUP_OK : GROUP_ERR_CYCLE_DETECTED);
  check({"fresh", "t1"}, "fresh", "t0");
}

}  // namespace grouptest

namespace grouptest {

// Two subgroups under one parent that share names, as groups of one market
// seen from two sides do: an update of one subgroup that adds a name the
// other holds, or removes one both hold, walks as many items whatever the
// sizes of the groups (the first update settles the load).
TEST_F(GroupLattice, AnUpdateOfASharedNameUnderAParentVisitsAsManyItemsWhateverTheSizes) {
  const struct {
    const char* what;
    std::vector<Desc> (*record)(int round);
  } cases[] = {
      {"a name the other subgroup holds comes",
       [](int round) { return std::vector<Desc>{T("b." + std::to_string(round))}; }},
      {"a name both hold goes from the one met second",
       [](int round) { return std::vector<Desc>{T("s." + std::to_string(round), GROUP_ITEMSTATUS_REMOVED)}; }},
      {"a name both hold goes from the one met first",
       [](int round) { return std::vector<Desc>{T("s." + std::to_string(round), GROUP_ITEMSTATUS_REMOVED)}; }},
      {"a name of its own comes",
       [](int round) { return std::vector<Desc>{T("fresh." + std::to_string(round))}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> visited;
    for (const int size : {1000, 4000}) {
      Db db({"GROUP.P", "GROUP.A", "GROUP.B"});
      for (const std::string g : {"GROUP.A", "GROUP.B"})
        for (int from = 0; from < size; from += 1000) {
          std::vector<Desc> load;
          for (int i = from; i < from + 1000; ++i) {
            load.push_back(T("s." + std::to_string(i)));  // both hold it
            if (g == "GROUP.B") load.push_back(T("b." + std::to_string(i)));
          }
          db.Apply(g, load);
        }
      db.Apply("GROUP.P", {S("GROUP.A"), S("GROUP.B")});
      // Which of the two is met first decides who gives a shared name; the
      // update goes to the other.
      const _Group_Entry_struct* p = db.Entry("GROUP.P");
      ASSERT_EQ(db.Names("GROUP.P", 2).size(), size_t(2 * size));
      _Group_FlatEntry_struct* f = nullptr;
      ASSERT_EQ(p->flat->Lookup(p->flat, "s.1", &f, nullptr), TABLE_OK);
      const std::string second = std::string(f->item->group->name) == "GROUP.A" ? "GROUP.B" : "GROUP.A";
      const bool bNames = std::string(c.what).find("other subgroup holds") != std::string::npos;
      const bool first = std::string(c.what).find("met first") != std::string::npos;
      const std::string target =
          bNames ? "GROUP.A" : first ? (second == "GROUP.A" ? "GROUP.B" : "GROUP.A") : second;
      db.Apply(target, c.record(1));
      const uint64_t before = group_table::gEntriesVisited.load();
      const std::vector<Desc> d = c.record(2);
      db.Apply(target, d);
      const bool there = Holds(db, "GROUP.P", d[0].name);
      visited.push_back(group_table::gEntriesVisited.load() - before);
      // Every name is still given by the other subgroup or has just come.
      EXPECT_TRUE(there) << d[0].name;
    }
    EXPECT_EQ(visited[0], visited[1]) << "1,000 names: " << visited[0] << ", 4,000: " << visited[1];
  }
}

}  // namespace grouptest
