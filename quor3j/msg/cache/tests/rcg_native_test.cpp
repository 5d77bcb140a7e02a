// Record messages converted into Pelkline without cached item (KForm and
// native), and native messages carrying a record's fields by name kept as
// generated Pelkline images through the cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/rcg_helpers.h"

using namespace rcgtest;
using cachetest::ChangesText;
using cachetest::Hex;

namespace {

const char* const kSubject = "X.SVC.IBM";

// Every mapped field of QUOTE, control fields left out, with no value.
const char* const kEmptyFill = "^2|^3|^4|^5|^6|^7|^8|^9|^10|^11|^12|^15|^16|^17|";

// A native QUOTE message: REC_TYPE by name, then the given fields.
void Native(MoxMsg& m) { m.Append("REC_TYPE", int32_t(5)); }

std::string Zeros(int n) {
  std::string z;
  for (int i = 0; i < n; ++i) z += "\\x00";
  return z;
}

TEST(RcgConvertKForm, UnknownFieldEndsTheFieldsButTheMessageIsCompleted) {
  RcgCache c;
  ASSERT_CACHE(0, c.activated);
  MoxMsg m;
  KForm::Of(5).Field(30, {0, 0, 0, 1}).Int(kLast, 5).Into(m, KDictWider());
  MoxMsg changes;
  EXPECT_CACHE(6, c.rcg->ConvertWithKForm(kSubject, &m, nullptr, &changes));
  // Header, every mapped field empty (LAST was never reached), FS.
  EXPECT_EQ(std::string("$340|XX~IBM|0|0^1|") + kEmptyFill + "$", c.Text());
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nQUOR field id 30 not found\nin QUOR data dictionary.\nSubject="
                               "X.SVC.IBM, Record=QUOTE\n"));
  EXPECT_EQ("", ChangesText(changes));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  EXPECT_TRUE(c.GuardIntact());
}

TEST(RcgConvertKForm, ImageListsEveryMappedFieldAndUpdateOnlyTheConverted) {
  RcgCache c;
  MoxMsg m;
  KForm::Of(5).Int(kLast, 5).Field(kSeqNo, {0, 0, 0, 9}).Text(kName, "IBM", 12).Into(m);
  MoxMsg changes;
  EXPECT_CACHE(0, c.rcg->ConvertWithKForm(kSubject, &m, nullptr, &changes));
  // SEQ_NO is a control field: no text and no report.
  EXPECT_EQ("$340|XX~IBM|0|0^1|5^4|IBM^2|^3|^5|^6|^7|^8|^9|^10|^11|^12|^15|^16|^17|$", c.Text());
  EXPECT_EQ("LAST=1 NAME=1", ChangesText(changes));
  EXPECT_EQ(std::string::npos, c.file.Text().find("SEQ_NO"));
  EXPECT_EQ(std::string::npos, c.file.Text().find("No mapping"));
  c.rcg->msgType = 1;
  EXPECT_CACHE(0, c.rcg->ConvertWithKForm(kSubject, &m, c.Quote(), nullptr));
  EXPECT_EQ("$316|XX~IBM|0^1|5^4|IBM$", c.Text());
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  // Nothing was cached.
  MoxCacheMsg h;
  EXPECT_CACHE(2, c.cache.Find(kSubject, &h));
}

TEST(RcgConvertKForm, NotAKFormRecordIsRefusedWithoutText) {
  RcgCache c;
  MoxMsg m;
  m.Append("LAST", int32_t(5));
  c.buffer[0] = 'z';
  EXPECT_CACHE(1, c.rcg->ConvertWithKForm(kSubject, &m, nullptr, nullptr));
  EXPECT_CACHE(1, c.rcg->ConvertWithMoxMsg(kSubject, &m, nullptr, nullptr));
  EXPECT_EQ('z', c.buffer[0]);
}

TEST(RcgConvertNative, FieldsAreBroughtToTheirKFormTypeFirst) {
  RcgCache c;
  c.rcg->msgType = 1;
  MoxMsg m;
  Native(m);
  // STRING into KForm STRING: as it is; STRING into KForm INT: converted
  // first (as it stands, 7 bytes would not fit the 4 of LAST); INT into
  // KForm REAL; a name the record lacks; a text that is no number.
  m.Append("NAME", "IBM");
  m.Append("LAST", "123456");
  m.Append("BID", int32_t(3));
  m.Append("NOPE", int32_t(1));
  m.Append("VOL", "x1");
  MoxMsg changes;
  EXPECT_CACHE(0, c.rcg->ConvertWithMoxMsg(kSubject, &m, nullptr, &changes));
  EXPECT_EQ("$316|XX~IBM|0^4|IBM^1|123456^3|3$", c.Text());
  EXPECT_EQ("NAME=1 LAST=1 BID=1", ChangesText(changes));
  const std::string log = c.file.Text();
  EXPECT_NE(std::string::npos,
            log.find("\nField NOPE (INT/4)\ncan't be mapped to QUOR KForm field.\nSubject="
                     "X.SVC.IBM, Record=QUOTE\n"));
  EXPECT_NE(std::string::npos,
            log.find("\nField VOL (STRING/3,UINT/4)\ncan't be converted to QUOR KForm "
                     "field.\nSubject=X.SVC.IBM, Record=QUOTE\n"))
      << log;
}

// Native QUOTE messages through the cache: the image generated without
// template, its updates written as Pelkline updates.
TEST(RcgNativeCache, InsertAndUpdateKeepTheGeneratedImage) {
  RcgCache c;
  MoxCacheMsg h;
  MoxMsg m;
  Native(m);
  m.Append("LAST", int32_t(100));
  m.Append("NAME", "IBM");
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ(1u, h.Item()->kindRecord >> 30);
  EXPECT_EQ(c.cache.KFormRecord(5), h.Item()->kformRecord);
  EXPECT_EQ("00 00 00 64 00", Hex(SlotOf(h, pLast)));
  EXPECT_EQ("$340|XX~IBM|0|0^1|100^4|IBM^2|+0^3|+0.0^5|^6|^7|^8|" + Zeros(12) + "^9|" + Zeros(14) +
                "^10|^11|+0^12|+0.0^15|^16|+0^17|+0$",
            c.Text());
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));

  c.rcg->msgType = 1;
  MoxMsg u;
  u.Append("LAST", int32_t(101));
  u.Append("BID", 2.5);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  EXPECT_EQ("$316|XX~IBM|0^1|101^3|2.50000000$", c.Text());
  EXPECT_EQ("LAST=1 BID=1", ChangesText(changes));
  EXPECT_EQ("00 00 00 65 00", Hex(SlotOf(h, pLast)));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  EXPECT_TRUE(c.GuardIntact());
}

}  // namespace
