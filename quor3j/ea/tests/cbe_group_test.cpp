// CBE clauses with '@' values whose group is kept current by the group
// database, fed through ryxd: the values follow each record, a drop waits
// for the group, an unparsable group text damages the owner.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ea/ea_cbe.h"
#include "ea/ea_enums.h"
#include "ea/ea_lib_int.h"
#include "group_fixture.h"

namespace {

using namespace grouptest;

std::vector<std::pair<void*, int>> gReports;

void Report(struct _Ea_Entitlement_struct* owner, int code) {
  gReports.emplace_back(static_cast<void*>(owner), code);
}

class CbeGroups : public GroupBus {
 protected:
  void SetUp() override {
    GroupBus::SetUp();
    gReports.clear();
    _EaCBE_SetGroupContext(inst_, Report);
  }
  void TearDown() override {
    _EaCBE_Free(&list_);
    _EaCBE_SetGroupContext(nullptr, nullptr);
    _EaCBE_SetRevokeTest(nullptr);
    GroupBus::TearDown();
  }
  // Evaluates the list in mode 2 against the text "CODE=<value>".
  int Eval(const std::string& value) {
    std::string text = "CODE=" + value;
    Ea_EvalCBE_struct st{};
    st._msg = const_cast<char*>(text.c_str());
    int r = _EaCBE_Evaluate(list_, EACBE_MATCH_ANY, nullptr, nullptr, _Ea_GetValueFrom_Ascii, &st);
    Ea_EvalCBE_Release(&st);
    return r;
  }
  std::string Printed() {
    char buf[256];
    _EaCBE_Print(list_, buf, sizeof buf);
    return buf;
  }
  int owner_ = 0;
  _Ea_Entitlement_struct* Owner() { return reinterpret_cast<_Ea_Entitlement_struct*>(&owner_); }
  EaCBE_List_struct* list_ = nullptr;
};

TEST_F(CbeGroups, ValuesFollowTheGroup) {
  ASSERT_EQ(_EaCBE_Parse("CODE=@GROUP.CODES,99", &list_, nullptr, Owner()), EACBE_OK);
  ASSERT_NE(list_->_values->_monitor, nullptr);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Eval("99"), 0);
  EXPECT_EQ(Eval("10"), 1);

  Publish("GROUP.CODES", RecordMessage(Record({T("10"), T("20")})));
  ASSERT_TRUE(RunUntil([&] { return !gReports.empty(); }));
  EXPECT_EQ(gReports.back().first, static_cast<void*>(&owner_));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_UPDATE);
  EXPECT_EQ(Eval("10"), 0);
  EXPECT_EQ(Eval("20"), 0);
  EXPECT_EQ(Eval("30"), 1);
  EXPECT_EQ(Eval("99"), 0);
  EXPECT_EQ(Printed(), "CODE=@GROUP.CODES,99");

  // An update replaces the contributed values.
  Publish("GROUP.CODES", RecordMessage(Record({T("30"), T("10", GROUP_ITEMSTATUS_REMOVED)})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 2; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_UPDATE);
  EXPECT_EQ(Eval("10"), 1);
  EXPECT_EQ(Eval("20"), 0);
  EXPECT_EQ(Eval("30"), 0);

  // A text the value parser refuses: damaged, and no value is left half in.
  Publish("GROUP.CODES", RecordMessage(Record({T("IBM")})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 3; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_DAMAGED);
  EXPECT_EQ(Eval("20"), 1);
  EXPECT_EQ(Eval("99"), 0);
  EXPECT_EQ(list_->_values->_next->_owner, nullptr);

  // A dropped group: waiting, its values gone, the monitor kept.
  Publish("GROUP.CODES", DropMessage());
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 4; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_WAITING_GROUP);
  EXPECT_NE(list_->_values->_monitor, nullptr);
  EXPECT_EQ(Eval("30"), 1);
  EXPECT_EQ(Eval("99"), 0);

  // Back again.
  ASSERT_TRUE(Settle());
  Publish("GROUP.CODES", RecordMessage(Record({T("40")})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 5; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_UPDATE);
  EXPECT_EQ(Eval("40"), 0);

  // Freeing the list cancels the monitor without a report.
  _EaCBE_Free(&list_);
  EXPECT_EQ(gReports.size(), 5u);
}

// Values that cannot be read mark the clause damaged (decisions that
// evaluate it are refused) until the group's text is read whole; a drop in
// between leaves the mark.
TEST_F(CbeGroups, ValuesThatCannotBeReadLeaveTheClauseDamagedUntilReadWhole) {
  ASSERT_EQ(_EaCBE_Parse("CODE=@GROUP.CODES,99;NAME=@GROUP.NAMES", &list_, nullptr, Owner()),
            EACBE_OK);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(_EaCBE_Damaged(list_), 0);
  Publish("GROUP.CODES", RecordMessage(Record({T("IBM")})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 1; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_DAMAGED);
  EXPECT_NE(_EaCBE_Damaged(list_), 0);
  EXPECT_EQ(list_->_damaged, 1);
  EXPECT_EQ(list_->_next->_damaged, 0);
  // The same text again counts once.
  Publish("GROUP.CODES", RecordMessage(Record({T("DELL")})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 2; }));
  EXPECT_EQ(list_->_damaged, 1);
  Publish("GROUP.CODES", DropMessage());
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 3; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_WAITING_GROUP);
  EXPECT_NE(_EaCBE_Damaged(list_), 0);
  ASSERT_TRUE(Settle());
  Publish("GROUP.CODES", RecordMessage(Record({T("10")})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 4; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_UPDATE);
  EXPECT_EQ(_EaCBE_Damaged(list_), 0);
  EXPECT_EQ(list_->_damaged, 0);
  EXPECT_EQ(Eval("10"), 0);
}

TEST_F(CbeGroups, ARevokesValuesStayThroughADrop) {
  // Every owner is a revoke.
  _EaCBE_SetRevokeTest([](_Ea_Entitlement_struct*) { return 1; });
  ASSERT_EQ(_EaCBE_Parse("CODE=@GROUP.R,99", &list_, nullptr, Owner()), EACBE_OK);
  ASSERT_TRUE(Settle());
  // Waiting for the group: the clause holds for every value of the field.
  EXPECT_EQ(Eval("5"), 0);
  Publish("GROUP.R", RecordMessage(Record({T("10"), T("20")})));
  ASSERT_TRUE(RunUntil([&] { return !gReports.empty(); }));
  EXPECT_EQ(Eval("10"), 0);
  EXPECT_EQ(Eval("99"), 0);
  EXPECT_EQ(Eval("5"), 1);
  // A drop keeps the values until the next record replaces them.
  Publish("GROUP.R", DropMessage(7));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 2; }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_WAITING_GROUP);
  EXPECT_EQ(Eval("10"), 0);
  EXPECT_EQ(Eval("5"), 1);
  ASSERT_TRUE(Settle());
  Publish("GROUP.R", RecordMessage(Record({T("30")})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 3; }));
  EXPECT_EQ(Eval("10"), 1);
  EXPECT_EQ(Eval("30"), 0);
  EXPECT_EQ(Printed(), "CODE=@GROUP.R,99");
}

TEST_F(CbeGroups, AWildcardInTheGroupMakesAWildcardClause) {
  ASSERT_EQ(_EaCBE_Parse("CODE=@GROUP.ANY", &list_, nullptr, Owner()), EACBE_OK);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Eval("5"), 1);
  Publish("GROUP.ANY", RecordMessage(Record({T("*")})));
  ASSERT_TRUE(RunUntil([&] { return !gReports.empty(); }));
  EXPECT_EQ(gReports.back().second, EA_STATECHANGE_UPDATE);
  EXPECT_EQ(list_->_cbe_fields, 0);
  EXPECT_EQ(Eval("5"), 0);
  Publish("GROUP.ANY", RecordMessage(Record({T("7"), T("*", GROUP_ITEMSTATUS_REMOVED)})));
  ASSERT_TRUE(RunUntil([&] { return gReports.size() == 2; }));
  EXPECT_EQ(list_->_cbe_fields, 1);
  EXPECT_EQ(Eval("5"), 1);
  EXPECT_EQ(Eval("7"), 0);
}

TEST_F(CbeGroups, ABadGroupNameIsAParseError) {
  EXPECT_EQ(_EaCBE_Parse("CODE=@GROUP.*", &list_, nullptr, Owner()), EACBE_ERR_PARSE);
  EXPECT_EQ(list_, nullptr);
  // Without an owner no monitor is opened.
  ASSERT_EQ(_EaCBE_Parse("CODE=@GROUP.X", &list_, nullptr, nullptr), EACBE_OK);
  EXPECT_EQ(list_->_values->_monitor, nullptr);
}

// The report of values that cannot be read runs the owner's change report,
// whose callbacks may destroy the cache and with it the entitlement that
// owns the clause (its list freed, its monitor cancelled): the monitor's
// call reads nothing of the freed clause after the report.
EaCBE_List_struct** gFreeOnDamage = nullptr;
void FreeOnDamage(struct _Ea_Entitlement_struct* owner, int code) {
  Report(owner, code);
  if (code == EA_STATECHANGE_DAMAGED && gFreeOnDamage != nullptr && *gFreeOnDamage != nullptr)
    _EaCBE_Free(gFreeOnDamage);
}

TEST_F(CbeGroups, AClauseFreedByTheReportOfItsDamageIsNotWrittenAfterIt) {
  // The group database tells a monitor that its group cannot be flattened
  // (or could not be stored) with no message and the error: the clause is
  // damaged and its monitor ended, after the report.
  const Group_Err_enum errors[] = {GROUP_ERR_CYCLE_DETECTED, GROUP_ERR_RESOURCE_DEPLETION,
                                   GROUP_ERR_TOO_BIG};
  for (const Group_Err_enum error : errors) {
    SCOPED_TRACE(error);
    gReports.clear();
    _EaCBE_SetGroupContext(inst_, FreeOnDamage);
    ASSERT_EQ(_EaCBE_Parse("CODE=@GROUP.N0,99", &list_, nullptr, Owner()), EACBE_OK);
    EaCBE_Opnd_struct* o = list_->_values;
    ASSERT_NE(o->_monitor, nullptr);
    gFreeOnDamage = &list_;
    _Group_MonitorHandle_struct* monitor = o->_monitor;
    const Group_Err_enum rc = _EaCBE_GroupCallback(monitor, o, nullptr, GROUP_PROP_ASYNC_ERROR,
                                                   intptr_t(error), GROUP_PROP_EOP);
    gFreeOnDamage = nullptr;
    EXPECT_EQ(rc, GROUP_ERR_MONITOR_END);
    // The group database ends a monitor whose call answers MONITOR_END with
    // no last call; the call was made directly here, so end it the same way.
    if (rc == GROUP_ERR_MONITOR_END) {
      monitor->ended = 1;
      EXPECT_EQ(Group_Cancel(&monitor, GROUP_PROP_EOP), GROUP_OK);
    }
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_EQ(gReports[0].second, EA_STATECHANGE_DAMAGED);
    EXPECT_EQ(list_, nullptr);
  }
}

}  // namespace
