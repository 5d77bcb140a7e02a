// Texts of the entitlement enumerations, including the values outside the
// lists.
#include <gtest/gtest.h>
#include <string>
#include "ea/ea_enums.h"

namespace {

// One row of the table below. The function pointer lets a single loop check enumerations that have
// separate text functions; label only names the enumeration in a failure message.
struct TextCase {
  const char* (*fn)(int);
  const char* label;
  int value;
  const char* text;
};

// Checks values at the ends of the lists and just past them, where a table lookup is most easily
// off by one. Error code 21 still has a name while 22 and -1 give "<unknown>". Gaps inside a list
// count as well: node type 18 is unknown although 17 and 19 are named.
TEST(EaEnums, Texts) {
  const TextCase cases[] = {
      {Ea_Errorcode_String, "error", 0, "No error(EA_OK)"},
      {Ea_Errorcode_String, "error", 2, "An unknown error occured(EA_ERR_UNKNOWN)"},
      {Ea_Errorcode_String, "error", 14, "Channel(EA_ERR_CHANINIT_FAILED)"},
      {Ea_Errorcode_String, "error", 21, "Need a valid Nimbrel Handle(EA_ERR_NORYXHDL)"},
      {Ea_Errorcode_String, "error", 22, "<unknown>"},
      {Ea_Errorcode_String, "error", -1, "<unknown>"},
      {Ea_Property_String, "property", 0, "EA_PROPERTY_EOA"},
      {Ea_Property_String, "property", 25, "EA_PROPERTY_WILDCARD_SUBJECT"},
      {Ea_Property_String, "property", 53, "EA_PROPERTY_USE_QUOR3"},
      {Ea_Property_String, "property", 54, "_EA_PROPERTY_ZZZ"},
      {Ea_Property_String, "property", 55, "<unknown>"},
      {Ea_Property_String, "property", -1, "<unknown>"},
      {Ea_StateChangeCode_String, "statechange", 0, "EA_STATECHANGE_UNKNOWN"},
      {Ea_StateChangeCode_String, "statechange", 12, "EA_STATECHANGE_DAMAGED"},
      {Ea_StateChangeCode_String, "statechange", 13, "EA_STATECHANGE_WAITING_GROUP"},
      {Ea_StateChangeCode_String, "statechange", 14, "_EA_STATECHANGE_ZZZ"},
      {Ea_StateChangeCode_String, "statechange", 15, "<unknown>"},
      {Ea_InitState_String, "initstate", 0, "EA_INITSTATE_NONE"},
      {Ea_InitState_String, "initstate", 7, "EA_INITSTATE_COMPLETE"},
      {Ea_InitState_String, "initstate", 9, "_EA_INITSTATE_ZZZ"},
      {Ea_InitState_String, "initstate", 10, "<unknown>"},
      {Ea_EvalMsgType_String, "evalmsgtype", 1, "EA_EVALMSGTYPE_ASCII"},
      {Ea_EvalMsgType_String, "evalmsgtype", 4, "EA_EVALMSGTYPE_FORM"},
      {Ea_EvalMsgType_String, "evalmsgtype", 5, "<unknown>"},
      {Ea_EvalMsgType_String, "evalmsgtype", 7, "<unknown>"},
      {Ea_DropCode_String, "drop", 0, "<unknown>(EA_DROP_UNKNOWN)"},
      {Ea_DropCode_String, "drop", 1, "STATUS_TEMP_UNAVAIL(EA_DROP_RESTORE)"},
      {Ea_DropCode_String, "drop", 2, "STATUS_ENTITLEMENT_MIGRATED(EA_DROP_MIGRATE)"},
      {Ea_DropCode_String, "drop", 3, "STATUS_BAD_NAME(EA_DROP_UPDATE)"},
      {Ea_DropCode_String, "drop", 4, "<unknown>"},
      {Ea_EntitlePageType_String, "pagetype", 11, "ENT2_NUMERIC"},
      {Ea_EntitlePageType_String, "pagetype", 12, "ENT2_ALPHANUMERIC"},
      {Ea_EntitlePageType_String, "pagetype", 13, "<unknown>"},
      {Ea_EntitleNodeType_String, "nodetype", 15, "ENTL_FULL_SUBJECT"},
      {Ea_EntitleNodeType_String, "nodetype", 16, "ENTL_PAGE_RANGE"},
      {Ea_EntitleNodeType_String, "nodetype", 17, "ENTL_MOX_SUBJECT"},
      {Ea_EntitleNodeType_String, "nodetype", 18, "<unknown>"},
      {Ea_EntitleNodeType_String, "nodetype", 19, "ENTL_GROUP"},
      {Ea_EntitleNodeType_String, "nodetype", 20, "ENTL_PAGE"},
      {Ea_EntitleNodeType_String, "nodetype", 21, "ENTL_PAGE_WILDCARD"},
  };
  for (const TextCase& c : cases) {
    // STREQ compares the characters, not the pointers, and a failing row does not stop the ones
    // after it.
    EXPECT_STREQ(c.fn(c.value), c.text) << c.label << " " << c.value;
  }
}

// Record statuses and drop codes are numbered differently: 7, 23 and 1 become codes 1, 2 and 3.
// Any other status tried here, 17 and a negative one included, becomes 0, the code whose text is
// "<unknown>(EA_DROP_UNKNOWN)".
TEST(EaEnums, DropCodeFromRecordStatus) {
  const struct { int status, code; } cases[] = {{7, 1}, {23, 2}, {1, 3}, {17, 0}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(Ea_DropCode_FromRecStatus(c.status), c.code) << c.status;
}

TEST(EaEnums, EveryPropertyHasItsName) {
  // 54 is the end marker, whose name starts with an underscore and so needs the second alternative
  // below. A new property moves the marker and this bound with it, along with the rows for 53 to
  // 55 in the table above.
  for (int p = 0; p <= 54; ++p) {
    std::string s = Ea_Property_String(p);
    // rfind from position 0 can only match at the start, so this is a prefix test. A hole in the
    // list would return "<unknown>" and fail.
    EXPECT_TRUE(s.rfind("EA_PROPERTY_", 0) == 0 || s == "_EA_PROPERTY_ZZZ") << p << " " << s;
  }
  // The loop accepts any name with the prefix, even two that changed places; these two values pin
  // names to their numbers.
  EXPECT_STREQ(Ea_Property_String(9), "EA_PROPERTY_CBE");
  EXPECT_STREQ(Ea_Property_String(49), "EA_PROPERTY_USE_RYX");
}

}  // namespace
