// Group scopes of many users over one large group: a publisher deciding for
// twenty users holds one index of the group's names, not one a user, and
// every user follows a change of the group at its next decision, through
// the group's current contents and through what a drop kept.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define Q3_HEAP_FROM_ASAN 1
#endif
#endif

#include "ea/ea_lib.h"
#include "ea/ea_lib_int.h"
#include "ea/group.h"
#include "ea/group_int.h"
#include "ea_records.h"
#include "group_fixture.h"

namespace {

int64_t HeapInUse() {
#ifdef Q3_HEAP_FROM_ASAN
  return int64_t(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 mi = mallinfo2();
  return int64_t(mi.uordblks + mi.hblkhd);
#endif
}

void OnCache(Ea_Cache*, void*, int, ...) {}

Group_Err_enum QuietGroup(_Group_MonitorHandle_struct*, void*, _Group_MsgHandle_struct*, ...) {
  return GROUP_OK;
}

constexpr int kItems = 100000;
constexpr int kUsers = 20;

class EaSharedGroupIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_Ea_LibNew(&lib_, nullptr, 1), EA_OK);
    lib_->level = 0;
    ASSERT_EQ(Group_Initialize(&lib_->groups, GROUP_PROP_PRIVATE, intptr_t(1), GROUP_PROP_EOP),
              GROUP_OK);
    // A private instance opens only the groups it has: this monitor makes
    // the entry the entitlements' monitors then open.
    ASSERT_EQ(Group_Monitor(lib_->groups, &own_, QuietGroup, nullptr, "GROUP.BIG",
                            GROUP_PROP_RESOLUTION, intptr_t(2), _GROUP_PROP_RESTORE, intptr_t(1),
                            GROUP_PROP_EOP),
              GROUP_OK);
    for (int u = 0; u < kUsers; ++u) {
      Ea_Cache* c = nullptr;
      const std::string name = "u" + std::to_string(u);
      ASSERT_EQ(Ea_CacheEntitlements(lib_, &c, name.c_str(), EA_PROPERTY_ASYNC_CALLBACK, OnCache,
                                     EA_PROPERTY_EOA),
                EA_OK);
      caches_.push_back(c);
      // Every subject but those of the group.
      earec::Perm p;
      p.entries = {{0, "subscribe", "MOX", "*", ""}, {1, "subscribe", "MOX", "@GROUP.BIG", ""}};
      Apply(name, p);
    }
    Apply("+", earec::Perm());
    // The group: kItems names, loaded in records whose name areas stay
    // within 16-bit offsets, and "EQ.A".
    Entry()->state = kGroupMissing;
    for (int at = 0; at < kItems; at += 5000) {
      std::vector<grouptest::Desc> items;
      for (int i = at; i < at + 5000; ++i) items.push_back(grouptest::T(Name(i)));
      if (at == 0) items.push_back(grouptest::T("EQ.A"));
      Load(grouptest::Record(items));
    }
  }
  void TearDown() override {
    for (Ea_Cache*& c : caches_)
      if (c != nullptr) Ea_CacheEntitlementsDestroy(&c, 0);
    _Ea_LibFree(&lib_);
  }
  static std::string Name(int i) {
    char s[16];
    std::snprintf(s, sizeof s, "n%05d", i);
    return s;
  }
  void Apply(const std::string& name, const earec::Perm& p) {
    const std::string payload = earec::PermRecord(p);
    bool any = false;
    for (_Ea_Record_struct* r = lib_->records; r != nullptr; r = r->lib_next)
      if (name == r->name) {
        _Ea_Record_Apply(r, payload.data(), static_cast<uint32_t>(payload.size()));
        any = true;
      }
    ASSERT_TRUE(any) << name;
  }
  _Group_Entry_struct* Entry() { return _Group_MonitorEntry(own_); }
  void Load(const std::string& record) {
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(_Group_Incoming(Entry(), record.data(), uint32_t(record.size()), GROUP_OK),
              GROUP_OK);
  }
  // A drop of the group, as its bus listen applies one: revokes then read
  // what it kept, and the next record loads the group whatever its header.
  void Drop() {
    _Group_Entry_struct* e = Entry();
    _Group_Entry_Drop(e);
    e->state = kGroupMissing;
    _Group_InvokeCallbacks(&e, 1, GROUP_ERR_DESTROYED);
  }
  Ea_Errorcode_enum Decide(int user, const char* subject) {
    return Ea_IsEntitled(caches_[size_t(user)], "subscribe", "MOX", subject, EA_PROPERTY_EOA);
  }
  // Every user's decision on the subject, in one text ("0" allowed, "1"
  // refused, "?" anything else).
  std::string Everyone(const char* subject) {
    std::string out;
    for (int u = 0; u < kUsers; ++u) {
      const Ea_Errorcode_enum rc = Decide(u, subject);
      out += rc == EA_OK ? '0' : rc == EA_ERR_PERMISSION_DENIED ? '1' : '?';
    }
    return out;
  }
  // The heap bytes the first user's decision on a subject outside the group
  // adds (the group's names indexed), and those the other users' first
  // decisions add after it.
  void FirstDecisions(int64_t* first, int64_t* rest) {
    const int64_t before = HeapInUse();
    EXPECT_EQ(Decide(0, "OTHER.X"), EA_OK);
    const int64_t after_first = HeapInUse();
    for (int u = 1; u < kUsers; ++u) EXPECT_EQ(Decide(u, "OTHER.X"), EA_OK) << u;
    *first = after_first - before;
    *rest = HeapInUse() - after_first;
  }

  _Ea_Lib_struct* lib_ = nullptr;
  _Group_MonitorHandle_struct* own_ = nullptr;
  std::vector<Ea_Cache*> caches_;
};

const std::string kAll0(kUsers, '0');
const std::string kAll1(kUsers, '1');

TEST_F(EaSharedGroupIndex, UsersShareOneIndexOfTheGroupAndFollowItsChanges) {
  int64_t first = 0, rest = 0;
  FirstDecisions(&first, &rest);
  EXPECT_GT(first, int64_t(1) << 20);
  EXPECT_LT(rest, first / 10) << "first user " << first << " bytes, the other "
                              << kUsers - 1 << " users " << rest;
  // A subject that an item of the group begins, decided through the index.
  EXPECT_EQ(Everyone("EQ.A.1"), kAll1);
  EXPECT_EQ(Everyone("EQ.B.1"), kAll0);
  // An update: every user reads the new contents at its next decision.
  Load(grouptest::Record({grouptest::T("EQ.B"), grouptest::T("EQ.A", GROUP_ITEMSTATUS_REMOVED)}));
  EXPECT_EQ(Everyone("EQ.B.1"), kAll1);
  EXPECT_EQ(Everyone("EQ.A.1"), kAll0);

  // Through a drop the revokes read what it kept: again one index for all.
  Drop();
  FirstDecisions(&first, &rest);
  EXPECT_GT(first, int64_t(1) << 20);
  EXPECT_LT(rest, first / 10) << "first user " << first << " bytes, the other "
                              << kUsers - 1 << " users " << rest;
  EXPECT_EQ(Everyone("EQ.B.1"), kAll1);
  EXPECT_EQ(Everyone("EQ.A.1"), kAll0);
  // The next record loads the group; a drop then keeps that record's names.
  Load(grouptest::Record({grouptest::T("FX.C")}));
  EXPECT_EQ(Everyone("FX.C.1"), kAll1);
  EXPECT_EQ(Everyone("EQ.B.1"), kAll0);
  Drop();
  EXPECT_EQ(Everyone("FX.C.1"), kAll1);
  EXPECT_EQ(Everyone("EQ.B.1"), kAll0);
  EXPECT_EQ(Everyone(Name(7).c_str()), kAll0);
}

}  // namespace
