/*
 * Checks the ordered property list of MoxApplication, how it travels through a MoxMsg, and the
 * text of the banner. Props turns the list into one string, so names, values and order are
 * compared at once. The banner tests compare the text that ToString gets for a record. Making a
 * banner also stores its record as the current one for the process, so each banner test ends by
 * setting that back to null.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/session/MoxApplication.h"
#include "msg/MoxMsg.h"

namespace {

// Relies on GetProperty returning false past the last entry; null names and values get a marker
// because a std::string cannot be appended from null.
std::string Props(const MoxApplication& app) {
  std::string out;
  const char *n, *v;
  for (int i = 0; app.GetProperty(i, &n, &v); ++i) {
    out += n ? n : "(null)";
    out += "=";
    out += v ? v : "(null)";
    out += ";";
  }
  return out;
}

TEST(Application, ThisProcess) {
  MoxApplication app;
  EXPECT_EQ(static_cast<uint32_t>(getpid()), app.pid);
  EXPECT_EQ(std::to_string(getpid()), app.GetProperty("pid"));
  char host[200] = {};
  // One byte is held back so that the zeroed array still ends in a NUL if the name is cut.
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  ASSERT_NE(nullptr, app.hostName);
  EXPECT_STREQ(host, app.hostName);
  EXPECT_STREQ(host, app.GetProperty("host"));
}

TEST(Application, ZeroPidAndNoUser) {
  MoxApplication app(0, nullptr, "h");
  EXPECT_EQ(0u, app.pid);
  EXPECT_EQ(nullptr, app.userName);
  EXPECT_EQ(nullptr, app.GetProperty("pid"));
  EXPECT_EQ(nullptr, app.GetProperty("user"));
  EXPECT_EQ("host=h;", Props(app));
}

// The second "a" replaces the value in place instead of moving behind "b". Four entries make 4 the
// first index out of range, and SetUserName has to change both the member and the property.
TEST(Application, PropertySetTwiceKeepsOneEntryAndItsPlace) {
  MoxApplication app(7, "u", nullptr);
  app.SetProperty("a", "1");
  app.SetProperty("b", "x");
  app.SetProperty("a", "2");
  EXPECT_EQ("pid=7;user=u;a=2;b=x;", Props(app));
  EXPECT_EQ(4, app.GetNumProperties());
  const char *n = nullptr, *v = nullptr;
  EXPECT_FALSE(app.GetProperty(4, &n, &v));
  EXPECT_FALSE(app.GetProperty(-1, &n, &v));
  app.SetUserName("w");
  EXPECT_STREQ("w", app.userName);
  EXPECT_EQ("pid=7;user=w;a=2;b=x;", Props(app));
}

struct PidCase {
  const char* text;
  uint32_t pid;  // expected member afterwards (starts at 99)
};
void PrintTo(const PidCase& c, std::ostream* os) { *os << '"' << c.text << "\" -> " << c.pid; }

class CopyFromMsgPid : public testing::TestWithParam<PidCase> {};

// Starting at 99 tells a pid left alone from one that was read. The property keeps the message
// text either way: "12x" sets pid to 12 but stays "12x".
TEST_P(CopyFromMsgPid, ReadsLeadingDigitsKeepsText) {
  MoxMsg msg;
  msg.Append("pid", GetParam().text);
  MoxApplication app(99, nullptr, nullptr);
  app.CopyFromMsg(&msg);
  EXPECT_EQ(GetParam().pid, app.pid);
  EXPECT_STREQ(GetParam().text, app.GetProperty("pid"));
}

// 4294967295 is the largest uint32_t; one more no longer fits and leaves 99, as do a minus sign,
// letters and the empty text.
INSTANTIATE_TEST_SUITE_P(Texts, CopyFromMsgPid,
                         testing::Values(PidCase{"12x", 12}, PidCase{" 42", 42},
                                         PidCase{"4294967295", 4294967295u},
                                         PidCase{"4294967296", 99}, PidCase{"-1", 99},
                                         PidCase{"abc", 99}, PidCase{"", 99}));

// The constructor has already placed pid, user and host, so host keeps third place although the
// message carries it last, and only colour is added behind.
TEST(Application, CopyFromMsgTakesStringFields) {
  MoxMsg msg;
  msg.Append("pid", "12x");
  msg.Append("user", "u");
  msg.Append("colour", "red");
  msg.Append("count", int32_t(5));  // not a text: skipped
  msg.Append("host", "h2");
  MoxApplication app(1, "old", "h1");
  app.CopyFromMsg(&msg);
  EXPECT_EQ(12u, app.pid);
  EXPECT_STREQ("u", app.userName);
  EXPECT_STREQ("h2", app.hostName);
  EXPECT_EQ("pid=12x;user=u;host=h2;colour=red;", Props(app));
}

TEST(Application, CopyRoundTripAndTextWithoutNul) {
  MoxApplication from(5, "u", "h");
  from.SetProperty("k", "v");
  MoxMsg msg;
  from.CopyToMsg(&msg);
  // A received text field whose bytes end without a NUL.
  msg.Append("raw", MOXMSG_STRING, 3, "abc");
  std::vector<unsigned char> packed(msg.Packed(), msg.Packed() + msg.PackSize());
  MoxMsg received;
  ASSERT_EQ(0, received.UnPack(packed.data(), static_cast<uint32_t>(packed.size())).code);
  MoxApplication to(0, nullptr, nullptr);
  to.CopyFromMsg(&received);
  EXPECT_EQ("pid=5;user=u;host=h;k=v;raw=abc;", Props(to));
  EXPECT_EQ(5u, to.pid);
}

// --- banner -------------------------------------------------------------------

const std::string kStars(59, '*');

std::string Frame(const std::string& body) {
  return "\n\n" + kStars + "\n\n" + body + "\n" + kStars + "\n\n";
}

// The lists end with a null entry. main.components points into this same object, so a copy would
// still refer to the original's records.
struct BannerRecords {
  _BRENWICK_VID a{};
  _BRENWICK_VID b{};
  _BRENWICK_VID* list[3] = {&a, &b, nullptr};
  _BRENWICK_VID* none[1] = {nullptr};
  _BRENWICK_VID main{};
  BannerRecords() {
    a.name = "compA";
    a.version = "1.0";
    a.versionDate = "2020/01/01";
    b.name = "compB";
    b.version = "2.0";
    b.versionDate = "2021/02/02";
    main.name = "APP";
    main.description = "Test application";
    main.release = "Linux 6.1";
    main.version = "3.4";
    main.versionDate = "2026/01/02";
    main.yearFrom = 2001;
    main.yearTo = 2026;
    main.components = list;
  }
};

std::string ToString(_BRENWICK_VID* vid) {
  // The 64 extra bytes are a guard zone: a write past MOX_BANNER_SIZE would change the fill byte
  // there and fail the loop below.
  std::vector<char> out(MOX_BANNER_SIZE + 64, '\x5a');
  MoxBannerToString(vid, out.data());
  for (size_t i = MOX_BANNER_SIZE; i < out.size(); ++i) EXPECT_EQ('\x5a', out[i]) << i;
  return std::string(out.data());
}

TEST(Banner, TwoComponentsAndYearRange) {
  BannerRecords r;
  EXPECT_EQ(Frame("Test application\n"
                  "Copyright (c) 2001-2026 the quor3j project authors.\n"
                  "All rights reserved; use is subject to the licence terms.\n"
                  "\n"
                  "Version  3.4  2026/01/02\n"
                  "\n"
                  "Linux 6.1\n"
                  "\n"
                  "compA 1.0 2020/01/01\n"
                  "compB 2.0 2021/02/02\n"),
            ToString(&r.main));
  EXPECT_EQ(&r.main, MoxBannerGetVID());
  // r is about to go out of scope and must not stay behind as the current record.
  MoxBannerSetVID(nullptr);
}

// Equal years print once, not as a range, and an empty component list leaves nothing after the
// release's blank line. MoxBanner must print the same text that ToString returns.
TEST(Banner, EqualYearsNoComponentsToStandardOutput) {
  BannerRecords r;
  r.main.yearFrom = r.main.yearTo = 2026;
  r.main.components = r.none;
  const std::string expect = Frame(
      "Test application\n"
      "Copyright (c) 2026 the quor3j project authors.\n"
      "All rights reserved; use is subject to the licence terms.\n"
      "\n"
      "Version  3.4  2026/01/02\n"
      "\n"
      "Linux 6.1\n"
      "\n");
  EXPECT_EQ(expect, ToString(&r.main));
  testing::internal::CaptureStdout();
  MoxBanner(&r.main);
  EXPECT_EQ(expect, testing::internal::GetCapturedStdout());
  MoxBannerSetVID(nullptr);
}

TEST(Banner, LongTextIsCutAtTheBufferSize) {
  BannerRecords r;
  std::string longText(3 * MOX_BANNER_SIZE, 'd');
  r.main.description = longText.c_str();
  std::string text = ToString(&r.main);
  // The last byte of the buffer goes to the NUL, so 3 * MOX_BANNER_SIZE characters are cut to fit
  // in MOX_BANNER_SIZE - 1.
  EXPECT_EQ(static_cast<size_t>(MOX_BANNER_SIZE - 1), text.size());
  testing::internal::CaptureStdout();
  MoxBanner(&r.main);
  EXPECT_EQ(text, testing::internal::GetCapturedStdout());
  MoxBannerSetVID(nullptr);
}

TEST(Banner, OwnRecordFeedsTheExitLine) {
  EXPECT_STREQ("MOX_API", MOX_API_vid->name);
  EXPECT_EQ(&MOX_API_vidStruct, MOX_API_vid);
  ASSERT_NE(nullptr, MOX_API_vidStruct.components);
  // A list holding just its end mark, not a null pointer, stands for no components.
  EXPECT_EQ(nullptr, MOX_API_vidStruct.components[0]);
  std::string text = ToString(MOX_API_vid);
  EXPECT_NE(std::string::npos, text.find("Version  1.0.0  2026/12/14\n"));
  MoxBannerSetVID(nullptr);
}

}  // namespace
