// Channel values, diagnostic texts and service tokens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/ChannelValue.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"

namespace {

// Reads through unsigned char so that bytes from 0x80 up compare as positive ints: 0xAB gives 171,
// never a negative number.
std::vector<int> Bytes(const void* p, unsigned n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return std::vector<int>(b, b + n);
}

// The record is 16 header bytes followed by its parts. Bytes 8 to 15 are four pairs of length and
// offset: here 2 bytes at 16, 1 at 18, 4 at 19 and none at 23, so the size byte is 16 + 2 + 1 + 4
// = 23.
TEST(ChannelValue, InetBytes) {
  char buf[64] = {};
  ChanSel sel = 0x14ABFFFF;
  char addr[4] = {10, 0, 0, 1};
  ChannelValue* cv = reinterpret_cast<ChannelValue*>(buf);
  cv_CreateInet(2, &sel, 0, addr, cv);
  EXPECT_EQ(Bytes(buf, 23), (std::vector<int>{0x17, 0x02, 0x00, 0x00, 0x14, 0xAB, 0xFF, 0xFF,
                                              0x02, 0x10, 0x01, 0x12, 0x04, 0x13, 0x00, 0x17,
                                              0x00, 0x00, 0x11, 0x0A, 0x00, 0x00, 0x01}));
  // The selector lies in the record with its high byte first; cv_Selector gives back the number
  // that was passed in.
  EXPECT_EQ(cv_Selector(cv), 0x14ABFFFFu);
  EXPECT_EQ(cv_QuickCheck(cv), 1);

  // The port has two bytes, high byte first, so 0x12345 loses its top digit and is stored as
  // 0x2345.
  cv_CreateInet(2, &sel, 0x12345, addr, cv);
  EXPECT_EQ(buf[16], 0x23);
  EXPECT_EQ(buf[17], 0x45);

  // Null output or address: nothing written.
  char untouched[64] = {};
  cv_CreateInet(2, &sel, 1, nullptr, reinterpret_cast<ChannelValue*>(untouched));
  EXPECT_EQ(untouched[0], 0);
  // There is no buffer to look at here: the check is that the call returns.
  cv_CreateInet(2, &sel, 1, addr, nullptr);
}

TEST(ChannelValue, QuickCheckRefuses) {
  char addr[4] = {10, 0, 0, 1};
  ChanSel sel = 0x14ABFFFF;
  // Each case overwrites one byte of a valid 23-byte record: at is its offset, with -1 for no
  // change, and want is the expected result.
  struct Case {
    int at;
    int value;
    int want;
  } cases[] = {
      {-1, 0, 1},    // as built
      {0, 22, 0},    // size byte one short
      {0, 24, 0},    // size byte one long
      {4, 0, 0},     // zero stack
      {8, 0xFF, 0},  // part A claims beyond the record
      {14, 1, 0},    // a part D word the size does not count
  };
  for (const Case& c : cases) {
    // A new record for each case, so that one damaged byte is the only difference from a valid
    // one.
    char buf[64] = {};
    cv_CreateInet(2, &sel, 7, addr, reinterpret_cast<ChannelValue*>(buf));
    if (c.at >= 0) buf[c.at] = static_cast<char>(c.value);
    EXPECT_EQ(cv_QuickCheck(reinterpret_cast<ChannelValue*>(buf)), c.want) << c.at;
  }
  EXPECT_EQ(cv_QuickCheck(nullptr), 0);
  // Parts whose lengths wrap around a byte to the size: refused.
  char big[300] = {};
  // A stack byte that isn't zero, so the record can't be refused for that and the lengths decide.
  big[4] = 1;
  big[8] = static_cast<char>(255);
  big[10] = 17;
  // 16 + 255 + 17 is 288, which kept in one byte is 32. The size byte says 32 too, so a sum held
  // in a byte would match; the check has to add in a wider type.
  big[0] = static_cast<char>((16 + 255 + 17) & 0xFF);
  EXPECT_EQ(cv_QuickCheck(reinterpret_cast<ChannelValue*>(big)), 0);
}

// Part D is counted in 4-byte words, not bytes: the size is 16 + 3 + 0 + 4 + 2 * 4 = 31. The empty
// part B still gets an offset, 19, the same as part C which follows it.
TEST(ChannelValue, CreatePartsAndCompare) {
  char a[64] = {}, b[64] = {};
  ChanSel sel = 0x01800002;
  // Words of part D are stored high byte first, so 0xA0B0C0D0 ends the record as A0 B0 C0 D0.
  u_int32 d[2] = {0x01020304, 0xA0B0C0D0};
  char pa[3] = {1, 2, 3};
  char host[4] = {1, 2, 3, 4};
  EXPECT_EQ(
      cv_Create(2, &sel, 3, pa, 0, nullptr, 4, host, 2, d, reinterpret_cast<ChannelValue*>(a)), 19);
  EXPECT_EQ(Bytes(a, 16),
            (std::vector<int>{31, 2, 0, 0, 1, 0x80, 0, 2, 3, 16, 0, 19, 4, 19, 2, 23}));
  EXPECT_EQ(Bytes(a + 16, 15),
            (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  EXPECT_EQ(a[0], 31);
  cv_PackCv(reinterpret_cast<ChannelValue*>(a), b);
  EXPECT_EQ(cv_EquivCvs(reinterpret_cast<ChannelValue*>(a), reinterpret_cast<ChannelValue*>(b)), 1);
  EXPECT_EQ(cv_SameHost(reinterpret_cast<ChannelValue*>(a), reinterpret_cast<ChannelValue*>(b)), 1);
  // Offset 30 is the last byte of part D, so the records now differ outside the host.
  b[30] = 0;
  EXPECT_EQ(cv_EquivCvs(reinterpret_cast<ChannelValue*>(a), reinterpret_cast<ChannelValue*>(b)), 0);
  // Offset 20 is the second byte of part C (19 to 22), where the host address lies.
  b[20] = 9;
  EXPECT_EQ(cv_SameHost(reinterpret_cast<ChannelValue*>(a), reinterpret_cast<ChannelValue*>(b)), 0);
}

TEST(ChannelValue, UnpackCopiesAtMost127) {
  char src[256];
  // The filler is also the size byte: 0xEE claims 238 bytes, more than the 127 that may be copied.
  for (int i = 0; i < 256; ++i) src[i] = static_cast<char>(0xEE);
  char dst[256] = {};
  cv_UnpackCv(src, reinterpret_cast<ChannelValue*>(dst));
  EXPECT_EQ(static_cast<unsigned char>(dst[126]), 0xEE);
  EXPECT_EQ(dst[127], 0);
  // A null source must simply return, in both directions.
  cv_UnpackCv(nullptr, reinterpret_cast<ChannelValue*>(dst));
  cv_PackCv(nullptr, dst);
}

TEST(ChannelValue, FragmentsAndErrorTexts) {
  char x[] = "ab", y[] = "cde";
  Fragment f[7];
  // Even entries are "ab" and odd ones "cde", so seven of them add up to 17 bytes.
  for (int i = 0; i < 7; ++i) f[i] = Fragment{static_cast<uint32_t>(i % 2 ? 3 : 2), i % 2 ? y : x};
  EXPECT_EQ(fl_Size(f, 7), 2 + 3 + 2 + 3 + 2 + 3 + 2);
  EXPECT_EQ(fl_Size(f, 0), 0);
  EXPECT_EQ(fl_Size(f, -1), 0);
  // Zeroed first, since the expected string needs a terminator after the 7 gathered bytes.
  char out[32] = {};
  fl_Gather(f, 3, out);
  EXPECT_STREQ(out, "abcdeab");
  EXPECT_STREQ(GetCiErrMsg(2006), "Remote host resync");
  EXPECT_STREQ(GetCiErrMsg(1001), "Slow consumer, data lost");
  EXPECT_STREQ(GetCiErrMsg(2001), "Out Bcast data unvailable, # rx requests rejected");
  EXPECT_STREQ(GetCiErrMsg(4001), "Network Reliable, restore all stack, unplug DIAG");
  // Codes without a text of their own share one fallback, so the result can be printed without a
  // null check.
  EXPECT_STREQ(GetCiErrMsg(3000), "Unknown ci Error Code");
  EXPECT_STREQ(GetCiErrMsg(0), "Unknown ci Error Code");
}

// A token file in a fresh temporary folder; errors printed are captured.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/q3chantokXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Tokens outlive a single test, so they are reset both before and after each one.
    chan_ResetTokensForTest();
    errFile_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = errFile_;
  }
  void TearDown() override {
    // Put back before the capture file is closed, so that MoxOutput.err never points to a closed
    // stream.
    MoxOutput.err = saved_;
    std::fclose(errFile_);
    chan_ResetTokensForTest();
    // rmdir removes only an empty folder, so the files go first.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // Remembered for TearDown, which deletes what is listed here.
    files_.push_back(path);
    return path;
  }
  std::string Printed() {
    // Flushes what is still buffered, then reads from the start, so the result is all that was
    // printed since SetUp.
    std::fflush(errFile_);
    std::rewind(errFile_);
    std::string s;
    char b[512];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, errFile_)) > 0) s.append(b, n);
    return s;
  }
  std::string dir_;
  std::vector<std::string> files_;
  FILE* errFile_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(Tokens, FixtureFile) {
  std::string path = Write("service.tokens",
                           "7 msa\n"
                           "  3\tfeed\n"
                           "junk line without a number\n"
                           "\n"
                           "0 zero\n"
                           "256 big\n"
                           "-4 negative\n"
                           "99999999999999999999 huge\n"
                           "12\n"
                           "9 abcdefghijklmnopqrstuvwxyz012345\n"  // 32 characters: skipped
                           "10 abcdefghijklmnopqrstuvwxyz01234\n"  // 31 characters: kept
                           "3 feed2\n"                             // replaces token 3
                           "11 msa\n");                            // a later token, same name
  chan_SetTokenFile(const_cast<char*>(path.c_str()));
  // Tokens 7 and 11 are both named msa; the lookup by name gives 7.
  EXPECT_EQ(chan_ServiceToken(const_cast<char*>("msa")), 7);
  EXPECT_STREQ(chan_TokenName(7), "msa");
  EXPECT_STREQ(chan_TokenName(3), "feed2");
  // Replacing token 3 also drops its old name from the lookup; 0 means not found, which fits since
  // 0 is no valid token.
  EXPECT_EQ(chan_ServiceToken(const_cast<char*>("feed")), 0);
  EXPECT_EQ(chan_TokenName(9), nullptr);
  EXPECT_STREQ(chan_TokenName(10), "abcdefghijklmnopqrstuvwxyz01234");
  EXPECT_EQ(chan_TokenName(0), nullptr);
  EXPECT_EQ(chan_TokenName(256), nullptr);
  EXPECT_EQ(chan_ServiceToken(const_cast<char*>("nothing")), 0);
  EXPECT_EQ(Printed(), "Service token name too long in " + path + " line 10, skipped\n");

  ChannelValue* bc = chan_MakeChannel(const_cast<char*>("msa"), nullptr);
  ASSERT_NE(bc, nullptr);
  // Without a host the selector has bit 0x00800000 set; with one, as below, it is clear: 0x1587
  // against 0x1507 in the upper half.
  EXPECT_EQ(cv_Selector(bc), 0x15870000u);
  EXPECT_EQ(bc->size, 23);
  // 3037 is 0x0BDD, so offset 16 holds 0x0B and offset 17 holds 0xDD.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(bc)[16], 3037 >> 8);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(bc)[17], 3037 & 0xFF);
  ChannelValue* pp = chan_MakeChannel(const_cast<char*>("msa"), const_cast<char*>("127.0.0.1"));
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(cv_Selector(pp), 0x15070000u);
  // The address starts at offset 19, after the 16 header bytes, the port and one more byte.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(pp) + 19, 4), (std::vector<int>{127, 0, 0, 1}));
  EXPECT_EQ(chan_MakeChannel(const_cast<char*>("unknown"), nullptr), nullptr);
}

TEST_F(Tokens, MissingFilePrintsOnce) {
  // The folder is new, so this path can't exist, and there is nothing to add to files_.
  std::string path = dir_ + "/absent.tokens";
  chan_SetTokenFile(const_cast<char*>(path.c_str()));
  EXPECT_EQ(chan_ServiceToken(const_cast<char*>("msa")), 0);
  // The failed open is remembered: three lookups in all, yet the message is expected once.
  EXPECT_EQ(chan_ServiceToken(const_cast<char*>("msa")), 0);
  EXPECT_EQ(chan_MakeChannel(const_cast<char*>("msa"), nullptr), nullptr);
  EXPECT_EQ(Printed(), "Cannot open service token file: " + path + "\n");
}

}  // namespace
