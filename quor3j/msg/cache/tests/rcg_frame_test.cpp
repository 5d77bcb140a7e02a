// The record cache generator: settings, the message frame with its header
// bytes and size guard, and KForm images kept as Pelkline through the cache.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/rcg_helpers.h"

using namespace rcgtest;

namespace {

// --- settings

TEST(RcgSettings, Defaults) {
  cachetest::Cache c(4, false);
  // The constructor registers the generator with the cache, as the next check shows, so a test
  // that only needs the cache to know its generator can drop the pointer.
  MoxRCG* g = new MoxRCG(&c.cache);
  EXPECT_EQ(g, c.cache.RecordGenerator());
  EXPECT_TRUE(g->Enabled());
  EXPECT_TRUE(g->SelfDescEnabled());
  EXPECT_TRUE(g->NoTemplateAllowed());
  EXPECT_TRUE(g->ControlFieldsRemoved());
  EXPECT_EQ(16000u, g->PKBufferSize());
  EXPECT_EQ(16000u, g->WorkBufferSize());
  EXPECT_EQ(1, g->NoRippleFields());
  EXPECT_EQ(1, g->DateConversion());
  EXPECT_EQ(0, g->TimeConversion());
  // The output area belongs to the host: until the host sets outBuf and outSize there is nowhere
  // to write, which is why the header call below gives code 0 instead of the -1 of an area that is
  // too small.
  EXPECT_EQ(nullptr, g->outBuf);
  EXPECT_EQ(0u, g->outSize);
  // No output area: no header, code 0.
  EXPECT_EQ(0, g->InitializePelkBuffer("A.B.C", 8, 1, 0));
  EXPECT_EQ(nullptr, g->outPtr);
}

// The destructor has to undo the registration made by the constructor, or the cache would be left
// with a dangling generator pointer.
TEST(RcgSettings, GeneratorDeletedByItsUserLeavesTheCache) {
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  delete g;
  EXPECT_EQ(nullptr, c.cache.RecordGenerator());
}

// One configuration section and the state expected after reading it. The keys are added in the
// order listed, and bufSize is checked against both the PK and the work buffer size, which follow
// the same setting.
struct CfileCase {
  const char* label;
  std::vector<std::pair<const char*, const char*>> keys;
  bool enabled;
  uint32_t bufSize;
};
void PrintTo(const CfileCase& k, std::ostream* os) { *os << k.label; }

class RcgCfile : public ::testing::TestWithParam<CfileCase> {};

TEST_P(RcgCfile, Reads) {
  const CfileCase& k = GetParam();
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  MoxCfile file;
  // The section is a child without a value of its own; ReadCfile finds it by name and takes the
  // settings from its children.
  MoxCfileToken* section = file.AddChild("RCG", nullptr);
  for (const auto& kv : k.keys) section->AddChild(kv.first, kv.second);
  EXPECT_CACHE(0, g->ReadCfile(&file, "RCG"));
  EXPECT_EQ(k.enabled, g->Enabled());
  EXPECT_EQ(k.bufSize, g->PKBufferSize());
  EXPECT_EQ(k.bufSize, g->WorkBufferSize());
}

// The first two cases swap the order of the two keys, so ENABLE_RCG must win by name and not by
// position. Sizes outside 1 to 1000000 (0, -5, 2000000) leave the default of 16000 while ReadCfile
// still returns 0; 1000000 itself is accepted.
INSTANTIATE_TEST_SUITE_P(
    Keys, RcgCfile,
    ::testing::Values(CfileCase{"ENABLE_RCG_wins_off",
                                {{"CONVERT_TO_PELK", "true"}, {"ENABLE_RCG", "false"}},
                                false,
                                16000},
                      CfileCase{"ENABLE_RCG_wins_on",
                                {{"ENABLE_RCG", "true"}, {"CONVERT_TO_PELK", "false"}},
                                true,
                                16000},
                      CfileCase{
                          "CONVERT_TO_PELK_alone", {{"CONVERT_TO_PELK", "false"}}, false, 16000},
                      CfileCase{"PK_BUFSIZE_0", {{"PK_BUFSIZE", "0"}}, true, 16000},
                      CfileCase{"PK_BUFSIZE_minus_5", {{"PK_BUFSIZE", "-5"}}, true, 16000},
                      CfileCase{"PK_BUFSIZE_2000000", {{"PK_BUFSIZE", "2000000"}}, true, 16000},
                      CfileCase{"PK_BUFSIZE_5000", {{"PK_BUFSIZE", "5000"}}, true, 5000},
                      CfileCase{"PK_BUFSIZE_1000000", {{"PK_BUFSIZE", "1000000"}}, true, 1000000}),
    [](const ::testing::TestParamInfo<CfileCase>& i) { return std::string(i.param.label); });

// A missing file or an unknown section name gives 1. A null section name is valid and means that
// the keys sit directly under the file's root.
TEST(RcgSettings, ReadCfileNeedsItsSection) {
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  MoxCfile file;
  EXPECT_CACHE(1, g->ReadCfile(nullptr, nullptr));
  EXPECT_CACHE(1, g->ReadCfile(&file, "NOSUCH"));
  file.AddChild("DO_TIME_CONVERSION", "true");
  file.AddChild("DO_DATE_CONVERSION", "false");
  EXPECT_CACHE(0, g->ReadCfile(&file, nullptr));
  EXPECT_EQ(1, g->TimeConversion());
  EXPECT_EQ(0, g->DateConversion());
}

// Settings that are fixed during activation answer 11 and keep their old value, so a caller that
// ignores the result goes on with the previous setting.
TEST(RcgSettings, RefusedWhileActiveKeepTheirValue) {
  RcgCache c;
  ASSERT_CACHE(0, c.activated);
  MoxRCG* g = c.rcg;
  EXPECT_CACHE(11, g->SetRemoveControlFields(0));
  EXPECT_TRUE(g->ControlFieldsRemoved());
  EXPECT_CACHE(11, g->DisableRCG());
  EXPECT_TRUE(g->Enabled());
  EXPECT_CACHE(11, g->SetToEnumIndex(0));
  EXPECT_EQ(1, g->ToEnumIndex());
  EXPECT_CACHE(11, g->SetRestrictInsert(0));
  EXPECT_CACHE(11, g->SetEnableBase64Encoding(0));
  EXPECT_EQ(1, g->Base64Encoding());
  EXPECT_CACHE(11, g->SetEnableBase64GYV(0));
  EXPECT_EQ(1, g->Base64Gyv());
  // The others change at any time; a char is stored as 0 or 1.
  EXPECT_CACHE(0, g->SetFullRowUpdate(5));
  // The 5 passed above reads back as 1, so the getter can be compared with 1 whatever nonzero
  // value was set.
  EXPECT_EQ(1, g->FullRowUpdate());
  EXPECT_CACHE(0, g->SetNoRippleFields(0));
  EXPECT_EQ(0, g->NoRippleFields());
  EXPECT_CACHE(0, g->SetAllowNoTemplate(0));
  EXPECT_FALSE(g->NoTemplateAllowed());
  // ReadCfile reads only the free keys while active.
  MoxCfile file;
  // ENABLE_RCG is skipped without an error: the call still returns 0 and the generator stays
  // enabled. FULL_ROW_UPDATE was set to 1 above, so reading 0 afterwards proves that the free key
  // was applied.
  file.AddChild("ENABLE_RCG", "false");
  file.AddChild("FULL_ROW_UPDATE", "false");
  EXPECT_CACHE(0, g->ReadCfile(&file, nullptr));
  EXPECT_TRUE(g->Enabled());
  EXPECT_EQ(0, g->FullRowUpdate());
}

// Both bounds are inclusive: 1 and 1000000 are taken, 0 and 1000001 are refused with 1, and a
// refused size leaves the 16000 bytes in place.
TEST(RcgSettings, BufferSizeBounds) {
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  EXPECT_CACHE(1, g->SetPKBufferSize(0));
  EXPECT_CACHE(1, g->SetPKBufferSize(1000001));
  EXPECT_EQ(16000u, g->WorkBufferSize());
  EXPECT_CACHE(0, g->SetPKBufferSize(1));
  EXPECT_EQ(1u, g->WorkBufferSize());
  EXPECT_CACHE(0, g->SetPKBufferSize(1000000));
  EXPECT_EQ(1000000u, g->WorkBufferSize());
}

// An output area inside the work buffer moves with it: the host's pointers
// stay valid and the text written so far is kept.
TEST(RcgSettings, OutputAreaInTheWorkBufferMovesWithIt) {
  // The area starts at offset 50 and has 1000 bytes. A buffer of 30000 leaves that size alone, 100
  // cuts it to 50 and 60 cuts it to 10, which still holds the five characters of HELLO.
  for (uint32_t fresh : {30000u, 100u, 60u}) {
    SCOPED_TRACE(fresh);
    cachetest::Cache c(4, false);
    MoxRCG* g = new MoxRCG(&c.cache);
    g->outBuf = g->WorkBuffer() + 50;
    g->outSize = 1000;
    std::memcpy(g->outBuf, "HELLO", 5);
    g->outPtr = g->outBuf + 5;
    EXPECT_CACHE(0, g->SetPKBufferSize(fresh));
    ASSERT_EQ(fresh, g->WorkBufferSize());
    // The comparison comes first because the sizes are unsigned: a buffer of 50 bytes or fewer
    // would otherwise wrap around to a huge room instead of giving 0.
    const uint32_t room = fresh > 50 ? fresh - 50 : 0;
    EXPECT_EQ(g->WorkBuffer() + 50, g->outBuf);
    EXPECT_EQ(room < 1000 ? room : 1000u, g->outSize);
    // The write position keeps its distance of 5 from outBuf, but is held to the end of the area
    // if that became shorter.
    EXPECT_EQ(g->outBuf + (g->outSize < 5 ? g->outSize : 5), g->outPtr);
    if (g->outSize >= 5) {
      EXPECT_EQ(0, std::memcmp(g->outBuf, "HELLO", 5));
    }
    // The moved area is written within the new buffer.
    g->InitializePelkBuffer("X.SVC.IBM", 4, 0, 0);
    // In the round with 60 bytes the area holds 10, fewer than the 11 header bytes of code 308
    // plus FS, so that round covers the refused header as well.
    g->Terminate(308);
    EXPECT_LE(g->outPtr, g->WorkBuffer() + g->WorkBufferSize());
  }
  // ReadCfile replaces the buffer the same way.
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  // Here the area is the whole work buffer, so its size must shrink from 16000 to 500 along with
  // the buffer.
  g->outBuf = g->WorkBuffer();
  g->outSize = 16000;
  g->outPtr = g->outBuf;
  MoxCfile file;
  file.AddChild("PK_BUFSIZE", "500");
  EXPECT_CACHE(0, g->ReadCfile(&file, nullptr));
  EXPECT_EQ(g->WorkBuffer(), g->outBuf);
  EXPECT_EQ(500u, g->outSize);
}

// The whole log is compared, so the order, the padding and the default of each setting count, and
// nothing else may have been logged before the call.
TEST(RcgSettings, TraceConfigLines) {
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  EXPECT_CACHE(0, g->TraceConfig());
  EXPECT_EQ(
      "  Convert to pelk        = True\n"
      "  Full row update         = False\n"
      "  No ripple fields        = True\n"
      "  To enum index           = True\n"
      "  Allow no template       = True\n"
      "  Do date conversion      = True\n"
      "  Do time conversion      = False\n"
      "  Disable QUOR conversion = False\n"
      "  Enable Base64 encoding  = True\n"
      "  Enable Base64 GYV       = True\n",
      c.file.Text());
}

// The generator accepts only the cache it was built with; null or another cache gives 1.
TEST(RcgSettings, ActivationChecksItsCache) {
  cachetest::Cache other(4, false);
  RcgCache c;
  EXPECT_CACHE(1, c.rcg->Activate(0, nullptr));
  EXPECT_CACHE(1, c.rcg->Activate(0, &other.cache));
  EXPECT_CACHE(0, c.rcg->Activate(0, &c.cache));
}

// An enabled generator needs the field-list file.
TEST(RcgSettings, ActivateWithoutFieldListFileFails) {
  cachetest::Cache c(4, false);
  // The result is not kept: the generator reaches the cache through its own registration, and
  // activating the cache then fails because of it.
  new MoxRCG(&c.cache);
  EXPECT_CACHE(1, c.cache.Activate(0, nullptr));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nHALV_FLIST_FILE parameter is not specified.\nBlank is not "
                               "allowed when associated feature is enabled\n"));
  cachetest::Cache d(4, false);
  MoxRCG* g = new MoxRCG(&d.cache);
  // Disabling has to come before Activate, since DisableRCG is refused with 11 on an active cache.
  // A disabled generator no longer asks for the field-list file.
  g->DisableRCG();
  EXPECT_CACHE(0, d.cache.Activate(0, nullptr));
}

// --- header bytes

struct HeaderCase {
  int msgType;
  // Given to the call for every type, but it appears in the header only for codes 340 and 318.
  int flist;
  int code;
  // The header as it stands before Terminate, without the closing FS.
  std::vector<uint8_t> bytes;
};
void PrintTo(const HeaderCase& k, std::ostream* os) { *os << "type " << k.msgType; }

class RcgHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RcgHeader, Bytes) {
  const HeaderCase& k = GetParam();
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  // The filler makes the NUL check below meaningful: a zero at outPtr can only have been written
  // by the call.
  std::vector<char> area(100, 'z');
  g->outBuf = area.data();
  g->outSize = 100;
  EXPECT_EQ(k.code, g->InitializePelkBuffer("X.SVC.IBM", k.msgType, k.flist, 0));
  ASSERT_EQ(k.bytes.size(), size_t(g->outPtr - g->outBuf));
  EXPECT_EQ(k.bytes, std::vector<uint8_t>(area.begin(), area.begin() + long(k.bytes.size())));
  EXPECT_EQ(0, *g->outPtr);  // left on the NUL
  g->Terminate(k.code);
  // 28 is 0x1C, the FS that closes the message; Terminate moves outPtr past it.
  EXPECT_EQ(28, *(g->outPtr - 1));
}

const std::vector<uint8_t> kImage7 = {0x1C, '3', '4', '0',  0x1F, 'X',  'X', 0x1D,
                                      'I',  'B', 'M', 0x1F, '7',  0x1F, '0'};
// Builds the header of the codes that carry no field-list number: 11 bytes, or 13 when rtl adds US
// and '0'.
std::vector<uint8_t> Short(const char* code, bool rtl) {
  std::vector<uint8_t> v = {
      0x1C, uint8_t(code[0]), uint8_t(code[1]), uint8_t(code[2]), 0x1F, 'X', 'X', 0x1D, 'I', 'B',
      'M'};
  if (rtl) v.insert(v.end(), {0x1F, '0'});
  return v;
}
// The field-list number is written in decimal with its sign, so -12 takes three characters and the
// header has 12 + 3 + 2 = 17 bytes.
std::vector<uint8_t> Verify(int flist) {
  std::vector<uint8_t> v = {0x1C, '3', '1', '8', 0x1F, 'X', 'X', 0x1D, 'I', 'B', 'M', 0x1F};
  for (char ch : std::to_string(flist)) v.push_back(uint8_t(ch));
  v.insert(v.end(), {0x1F, '0'});
  return v;
}

// Several types share a code. The types 99 and -1 get the same 316 header as type 1 instead of an
// error, and the 7 passed with the short headers shows that the number is left out there.
INSTANTIATE_TEST_SUITE_P(
    Types, RcgHeader,
    ::testing::Values(
        HeaderCase{8, 7, 340, kImage7}, HeaderCase{13, 7, 340, kImage7},
        HeaderCase{24, 7, 340, kImage7}, HeaderCase{0, -12, 318, Verify(-12)},
        HeaderCase{6, 0, 318, Verify(0)}, HeaderCase{10, 3, 318, Verify(3)},
        HeaderCase{2, 7, 317, Short("317", true)}, HeaderCase{3, 7, 312, Short("312", true)},
        HeaderCase{4, 7, 308, Short("308", false)}, HeaderCase{11, 7, 308, Short("308", false)},
        HeaderCase{1, 7, 316, Short("316", true)}, HeaderCase{25, 7, 316, Short("316", true)},
        HeaderCase{99, 7, 316, Short("316", true)}, HeaderCase{-1, 7, 316, Short("316", true)}));

TEST(RcgHeaderBytes, DropOfXSvcIbm) {
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  char area[64];
  g->outBuf = area;
  g->outSize = sizeof area;
  EXPECT_EQ(308, g->InitializePelkBuffer("X.SVC.IBM", 4, 7, 0));
  EXPECT_EQ(cachetest::Hex(std::vector<uint8_t>(area, g->outPtr)),
            "1c 33 30 38 1f 58 58 1d 49 42 4d");
  // The second call starts again at outBuf, so the area holds only the new header and not the 308
  // one before it.
  EXPECT_EQ(340, g->InitializePelkBuffer("X.SVC.IBM", 8, 7, 0));
  EXPECT_EQ(cachetest::Hex(std::vector<uint8_t>(area, g->outPtr)),
            "1c 33 34 30 1f 58 58 1d 49 42 4d 1f 37 1f 30");
}

// A header that would not fit with room for FS is not written: the message
// is FS alone, code -1, with the buffer-limit text.
TEST(RcgHeaderBytes, HeaderThatDoesNotFit) {
  // 0 has no room even for FS, 1 holds exactly the FS, 11 is well short, and 15 would hold the
  // header but not the FS after it.
  for (uint32_t size : {0u, 1u, 11u, 15u}) {
    SCOPED_TRACE(size);
    cachetest::Cache c(4, false);
    MoxRCG* g = new MoxRCG(&c.cache);
    // The eight extra bytes show any write past outSize, and they keep the area non-null for size
    // 0, which must give -1 and not the 0 of a missing area.
    std::vector<char> area(size + 8, 'z');
    g->outBuf = area.data();
    g->outSize = size;
    const int code = g->InitializePelkBuffer("X.SVC.IBM", 8, 7, 0);
    EXPECT_EQ(-1, code);
    // The code -1 is handed on to Terminate, which still closes the message with FS if there is a
    // byte for it.
    g->Terminate(code);
    EXPECT_EQ(size ? 1 : 0, g->outPtr - g->outBuf);
    if (size) {
      EXPECT_EQ(28, area[0]);
    }
    // No part of the refused header may be left behind, neither inside the area nor after it.
    for (size_t i = size ? 1 : 0; i < area.size(); ++i) EXPECT_EQ('z', area[i]) << i;
    // The text says 0 bytes for all four sizes, so the number is not the size of the area.
    EXPECT_NE(std::string::npos,
              c.file.Text().find("\nRCG reaches the buffer limit (0 bytes)\nno more PK conversion "
                                 "will be done.\nSubject=X.SVC.IBM\n"));
  }
  // 16 bytes hold the 15 header bytes and the FS.
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  char area[16];
  g->outBuf = area;
  g->outSize = 16;
  EXPECT_EQ(340, g->InitializePelkBuffer("X.SVC.IBM", 8, 7, 0));
  g->Terminate(340);
  // FS takes the place of the NUL that the header call left at outPtr, so no seventeenth byte is
  // needed.
  EXPECT_EQ(16, g->outPtr - area);
}

int gHookCalls = 0;
// Counts each call and answers 1 only for the expected subject, record id 5 and the closure
// registered with it, which is the address of the counter.
char Hook(MoxCache*, const char* subject, unsigned long id, void* closure) {
  ++gHookCalls;
  return std::strcmp(subject, "X.SVC.IBM") == 0 && id == 5 && closure == &gHookCalls;
}

TEST(RcgHeaderBytes, FullRowHookAskedWithTheRecordId) {
  cachetest::Cache c(4, false);
  MoxRCG* g = new MoxRCG(&c.cache);
  char area[64];
  g->outBuf = area;
  g->outSize = sizeof area;
  g->SetFullRowHook(&Hook, &gHookCalls);
  g->InitializePelkBuffer("X.SVC.IBM", 1, 0, 0);  // no record: not asked
  EXPECT_EQ(0, gHookCalls);
  // The last argument is the record id that is passed on to the hook; 0 above stands for no
  // record.
  g->InitializePelkBuffer("X.SVC.IBM", 1, 0, 5);
  EXPECT_EQ(1, gHookCalls);
}

}  // namespace

namespace {

TEST(RcgSettings, InfoListsBufferAndMaps) {
  RcgCache c;
  EXPECT_CACHE(0, c.rcg->Info(1, 1, 1, 0));
  const std::string log = c.file.Text();
  EXPECT_NE(std::string::npos,
            log.find("\nMox RCG Information:\n--------------------\n\nWorkspace PK buffer: "
                     "size=16000\n\nKF->PK Maps\n"));
  const MoxCacheFid* last = c.KFormField(kLast);
  // The expected line is built from the live indexes, so it does not depend on the positions that
  // the fields get in the cache.
  const std::string line = " Field LAST [" + std::to_string(c.cache.FidIndex(last)) +
                           "] to LAST [" + std::to_string(last->mappedPelkField) + "]\n";
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  // A field without a Pelkline target is left out of the map instead of being listed with an empty
  // one.
  EXPECT_EQ(std::string::npos, log.find(" Field UNMAPPED"));
  EXPECT_NE(std::string::npos, log.find("KF->PK Maps end\n\nPK Templates (count = "));
  EXPECT_NE(std::string::npos, log.find("PK Templates end\n"));
}

}  // namespace
