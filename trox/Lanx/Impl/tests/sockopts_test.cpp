// Reading a session socket's buffer sizes, and the refusals.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Lanx/Impl/lanxUtil.h"
#include "Lanx/Impl/tests/lanx_test_util.h"

namespace {

using testing::MatchesRegex;

// Checks the buffer-size query of a session against what getsockopt reports for the same socket,
// and the ways it refuses. Each table row drives one run: a socket option means success is
// expected, while 0 means -1 with the output untouched, and the error code then decides whether a
// text is due. Null and shut-down sessions have a test of their own, since they are refused even
// for a valid code.
struct GetCase {
  const char *label;
  int32_t code;
  int expectSockOpt;  // SO_RCVBUF or SO_SNDBUF; 0: refused
  int32_t errCode;    // error code when refused with a text; -1: no text
  const char *text;   // the text after "<file:line> "
};

// GoogleTest finds this by argument lookup; without it a failing row would be printed as raw
// bytes.
void PrintTo(const GetCase &c, std::ostream *os) { *os << c.label << " (code " << c.code << ")"; }

class GetSockOpts : public testing::TestWithParam<GetCase> {};

TEST_P(GetSockOpts, ReadsBufferSizesAndRefusesOtherCodes) {
  const GetCase &c = GetParam();
  lanx_test::Layer layer;
  lanx_test::Pair pair;
  ASSERT_TRUE(pair.active());
  LanxError err{};
  std::strcpy(err.text, "untouched");
  // A marker no buffer size can equal, so a refusal that wrote to the output would show.
  int32_t value = -7;
  const int32_t rc = lanxGetSockOpts(pair.client, c.code, &value, &err);
  if (c.expectSockOpt) {
    int size = 0;
    socklen_t len = sizeof size;
    // The kernel may adjust buffer sizes, so the expected value is read live instead of being a
    // constant.
    ASSERT_EQ(getsockopt(pair.client->socketId, SOL_SOCKET, c.expectSockOpt, &size, &len), 0);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(value, size);
    return;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(value, -7);
  if (c.errCode < 0) {
    EXPECT_STREQ(err.text, "untouched");
  } else {
    EXPECT_EQ(err.code, c.errCode);
    // MatchesRegex must match the whole text, so the row carries escaped parentheses and the
    // trailing newline.
    EXPECT_THAT(err.text, MatchesRegex(std::string("<[a-zA-Z]+\\.cpp:[0-9]+> ") + c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lanx, GetSockOpts,
    testing::Values(GetCase{"receiveBuffer", 5, SO_RCVBUF, 0, ""},
                    GetCase{"sendBuffer", 6, SO_SNDBUF, 0, ""},
                    GetCase{"otherCodeWithoutText", 7, 0, -1, ""},
                    GetCase{"codeElevenWithoutText", 11, 0, -1, ""},
                    GetCase{"negativeCodeWithoutText", -1, 0, -1, ""},
                    GetCase{"codeAboveEleven", 12, 0, 5,
                            "lanxGetSockOpts\\(\\) failed for code 12\n"}),
    [](const testing::TestParamInfo<GetCase> &i) { return std::string(i.param.label); });

TEST(GetSockOptsRefusals, NullSessionAndShutDownSession) {
  lanx_test::Layer layer;
  LanxError err{};
  int32_t value = 0;
  EXPECT_EQ(lanxGetSockOpts(nullptr, 5, &value, &err), -1);
  EXPECT_EQ(err.code, 5);
  EXPECT_THAT(err.text, MatchesRegex("<[a-zA-Z]+\\.cpp:[0-9]+> lanxGetSockOpts\\(\\): socket is NULL"));

  lanx_test::Pair pair;
  ASSERT_TRUE(pair.active());
  LanxError e{};
  lanxShutdownSession(pair.client, &e);
  // Clears the code 5 and the text left by the null-session call, so the checks below see only the
  // new refusal.
  err = LanxError{};
  EXPECT_EQ(lanxGetSockOpts(pair.client, 5, &value, &err), -1);
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(err.owner, pair.client);
  EXPECT_THAT(err.text, MatchesRegex("<[a-zA-Z]+\\.cpp:[0-9]+> lanxGetSockOpts\\(\\) failed due to "
                                     "session shutdown\\."));
}

}  // namespace
