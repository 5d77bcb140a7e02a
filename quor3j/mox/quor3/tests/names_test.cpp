/*
 * Checks the two-way mapping between names and numbers for message types and record statuses. Each
 * parameterized text goes through both parsers, so one row shows where their rules differ; a
 * separate test turns values into names and feeds these back to the parsers. Text that doesn't
 * parse gives 26 as a type and 87 as a status.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "mox/quor3/MoxQuor3Names.h"

namespace {

struct NameCase {
  const char* text;
  int type;    // Mox_MsgTypeEnum
  int status;  // Mox_RecStatusEnum
};
// GoogleTest finds this by argument-dependent lookup and shows the text in failure messages
// instead of raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NamesParse : public ::testing::TestWithParam<NameCase> {};

TEST_P(NamesParse, TextToValue) {
  EXPECT_EQ(Mox_MsgTypeEnum(GetParam().text), GetParam().type);
  EXPECT_EQ(Mox_RecStatusEnum(GetParam().text), GetParam().status);
}

// Case is ignored, and a STATUS_ prefix is optional for statuses, while MSG_ isn't accepted for
// types. Digits parse up to the first other character, so "0x" gives 0. 4294967297 is 2^32 + 1,
// which would wrap to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamesParse,
    ::testing::Values(NameCase{"transient", 9, 87}, NameCase{"MSG_TRANSIENT", 26, 87},
                      NameCase{"", 26, 87}, NameCase{"UPDATE_PASS_THRU", 25, 87},
                      NameCase{"status_dqa_suspect", 26, 67}, NameCase{"STATUS_", 26, 87},
                      NameCase{"dqa_suspect", 26, 67}, NameCase{"ok", 26, 0},
                      NameCase{"13", 13, 13}, NameCase{"26", 26, 26}, NameCase{"27", 26, 27},
                      NameCase{"99", 26, 87}, NameCase{"-1", 26, 87}, NameCase{"0x", 0, 0},
                      // A long run of digits saturates instead of wrapping into range.
                      NameCase{"4294967297", 26, 87},
                      NameCase{"99999999999999999999999999999999999999", 26, 87}));

TEST(Names, ValueToText) {
  EXPECT_STREQ(Mox_MsgTypeString(0), "VERIFY");
  EXPECT_STREQ(Mox_MsgTypeString(25), "UPDATE_PASS_THRU");
  for (uint32_t v : {26u, 27u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_STREQ(Mox_MsgTypeString(v), "UNKNOWN");
  EXPECT_STREQ(Mox_RecStatusString(86), "TRANSPORT_FASTPRODUCER");
  EXPECT_STREQ(Mox_RecStatusString(27), "NO_REPLY");
  // Values such as 13 and 31 are gaps inside the range; the round trip below skips them.
  for (uint32_t v : {13u, 31u, 63u, 70u, 78u, 79u, 87u, 0xFFFFFFFFu})
    EXPECT_STREQ(Mox_RecStatusString(v), "UNKNOWN") << v;
  // Every name reads back as its value.
  for (uint32_t v = 0; v < 26; ++v) EXPECT_EQ(Mox_MsgTypeEnum(Mox_MsgTypeString(v)), int(v));
  for (uint32_t v = 0; v < 87; ++v) {
    const std::string name = Mox_RecStatusString(v);
    if (name != "UNKNOWN") {
      EXPECT_EQ(Mox_RecStatusEnum(name.c_str()), int(v)) << name;
    }
  }
}

}  // namespace
