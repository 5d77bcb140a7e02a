// Self-describing messages (no record type) kept by the record cache
// generator as Pelkline images by field name: insert, updates with field
// addition and ripple, conversions without cached item, and the choice of
// ConvertWithAnyMoxMsg.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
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

// The first image: LAST 100, LAST_1 90, NAME IBM.
void InsertFirst(RcgCache& c, MoxCacheMsg& h) {
  MoxMsg m;
  m.Append("LAST", int32_t(100));
  m.Append("LAST_1", int32_t(90));
  m.Append("NAME", "IBM");
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
}

TEST(RcgSelfDescCache, InsertLaysOutTheImageByName) {
  RcgCache c;
  ASSERT_CACHE(0, c.activated);
  MoxCacheMsg h;
  MoxMsg m;
  m.Append("LAST", int32_t(100));
  m.Append("NAME", "IBM");
  m.Append("NOPE", int32_t(1));  // not in the Pelkline dictionary
  m.Append("LAST", int32_t(101));  // the same slot again
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ(1u, h.Item()->kindRecord >> 30);
  EXPECT_EQ(0u, h.Item()->kformRecord);
  EXPECT_EQ(nullptr, h.Rid());
  EXPECT_EQ("00 00 00 65 00", Hex(SlotOf(h, pLast)));
  EXPECT_EQ("49 42 4d 00 00 00 00 00 00 00 00 00", Hex(SlotOf(h, pName)));
  // Two slots: prefix word, value (and hint byte for numbers).
  EXPECT_EQ(4u + 5u + 4u + 12u, h.ImageLength());
  EXPECT_EQ("$340|XX~IBM|0|0^1|100^4|IBM^1|101$", c.Text());
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nSkipping insert NOPE (INT/4)\nsince not in PelkLine "
                               "dictionary.\nSubject=X.SVC.IBM\n"));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  EXPECT_TRUE(c.GuardIntact());
}

struct AddCase {
  const char* label;
  bool allowAddition;
  int msgType;
  int code;
  const char* text;
  const char* volSlot;  // hex, empty when the image lacks VOL
  const char* changes;
};
void PrintTo(const AddCase& k, std::ostream* os) { *os << k.label; }

class RcgSelfDescAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(RcgSelfDescAdd, FieldTheImageLacks) {
  const AddCase& k = GetParam();
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  ASSERT_CACHE(0, c.cache.AllowUpdateFidAddition(k.allowAddition ? 1 : 0));
  c.rcg->msgType = k.msgType;
  MoxMsg u;
  u.Append("LAST", int32_t(101));
  u.Append("VOL", int32_t(5));
  MoxMsg changes;
  EXPECT_CACHE(k.code, h.Update(&u, &changes));
  EXPECT_EQ(k.text, c.Text());
  EXPECT_EQ(k.volSlot, Hex(SlotOf(h, pVol)));
  EXPECT_EQ("00 00 00 65 00", Hex(SlotOf(h, pLast)));
  EXPECT_EQ(k.changes, ChangesText(changes));
  const bool reported = c.file.Text().find("\nSkipping update VOL (INT/4)\nsince not in initial "
                                           "cached message.\nSubject=X.SVC.IBM\n") !=
                        std::string::npos;
  EXPECT_EQ(!k.allowAddition, reported);
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  EXPECT_TRUE(c.GuardIntact());
  // The grown image takes later updates of the added field.
  if (k.allowAddition) {
    MoxMsg v;
    v.Append("VOL", int32_t(6));
    EXPECT_CACHE(0, h.Update(&v, nullptr));
    EXPECT_EQ("00 00 00 06 00", Hex(SlotOf(h, pVol)));
    EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RcgSelfDescAdd,
    ::testing::Values(
        AddCase{"added", true, 1, 17, "$316|XX~IBM|0^1|101^11|5$", "00 00 00 05 00",
                "LAST=1 VOL=1"},
        AddCase{"added_to_image_message", true, 8, 17,
                "$340|XX~IBM|0|0^1|101^11|5^16|90^4|IBM$", "00 00 00 05 00", "LAST=1 VOL=1"},
        AddCase{"not_allowed", false, 1, 0, "$316|XX~IBM|0^1|101$", "", "LAST=1"}),
    [](const ::testing::TestParamInfo<AddCase>& i) { return std::string(i.param.label); });

TEST(RcgSelfDescCache, TextImageGrowsThroughItsOwnTemplate) {
  RcgCache c(true);
  MoxCacheMsg h;
  InsertFirst(c, h);
  EXPECT_EQ("$340|XX~IBM|0|0^1|100^16|90^4|IBM$", c.Text());
  ASSERT_NE(nullptr, h.Item()->itemTemplate);
  c.rcg->msgType = 1;
  MoxMsg u;
  u.Append("VOL", int32_t(5));
  u.Append("NAME", "IBMX");
  EXPECT_CACHE(17, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^4|IBMX^11|5$", c.Text());
  EXPECT_EQ('5', static_cast<char>(SlotOf(h, pVol).at(0)));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(RcgSelfDescCache, RippleIntoTheImageFollowsItsSetting) {
  for (bool ripple : {false, true}) {
    SCOPED_TRACE(ripple);
    RcgCache c;
    MoxCacheMsg h;
    InsertFirst(c, h);
    c.rcg->SetAllowSelfDescRipple(ripple ? 1 : 0);
    c.rcg->msgType = 1;
    MoxMsg u;
    u.Append("LAST", int32_t(101));
    EXPECT_CACHE(0, h.Update(&u, nullptr));
    // No text for the ripple field.
    EXPECT_EQ("$316|XX~IBM|0^1|101$", c.Text());
    EXPECT_EQ(ripple ? "00 00 00 64 00" : "00 00 00 5a 00", Hex(SlotOf(h, pLast1)));
    EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  }
}

TEST(RcgSelfDescCache, NestedFieldsByTheirOwnNames) {
  RcgCache c;
  MoxCacheMsg h;
  MoxMsg inner;
  inner.Append("LAST", int32_t(5));
  inner.Append("BID", 1.5);
  MoxMsg m;
  m.Append("NAME", "IBM");
  m.Append("INNER", &inner);
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ("$340|XX~IBM|0|0^4|IBM^1|5^3|1.50000000$", c.Text());
  EXPECT_EQ("00 00 00 05 00", Hex(SlotOf(h, pLast)));
  c.rcg->msgType = 1;
  MoxMsg inner2;
  inner2.Append("LAST", int32_t(6));
  MoxMsg u;
  u.Append("INNER", &inner2);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  EXPECT_EQ("$316|XX~IBM|0^1|6$", c.Text());
  EXPECT_EQ("LAST=1", ChangesText(changes));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(RcgSelfDescCache, PartialValuesEachWithTheirField) {
  RcgCache c;
  MoxCacheMsg h;
  MoxMsg m;
  m.Append("NOTE", "0123456789");
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  c.rcg->msgType = 1;
  MoxMsg u;
  u.Append("NOTE", "AB", 2, 0);
  u.Append("NOTE", "CD", 2, 5);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  // RS id US before every escape sequence.
  EXPECT_EQ("$316|XX~IBM|0^10|\\x1B[0`AB^10|\\x1B[5`CD$", c.Text());
  EXPECT_EQ("AB234CD789", std::string(reinterpret_cast<const char*>(SlotOf(h, pNote).data()), 10));
  EXPECT_EQ("NOTE=1 NOTE=1", ChangesText(changes));
  // In an image message the value text is the whole field.
  c.rcg->msgType = 8;
  MoxMsg v;
  v.Append("NOTE", "x", 1, 1);
  EXPECT_CACHE(0, h.Update(&v, nullptr));
  std::string zeros;
  for (int i = 0; i < 10; ++i) zeros += "\\x00";
  EXPECT_EQ("$340|XX~IBM|0|0^10|Ax234CD789" + zeros + "$", c.Text());
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(RcgSelfDescConvert, EncodedTextTooLongForItsFieldIsRefused) {
  RcgCache c;
  c.rcg->msgType = 1;
  MoxMsg m;
  const char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  m.Append("BLOB12", MOXMSG_OPAQUE, 10, ten);  // 14 characters needed
  m.Append("BLOB14", MOXMSG_OPAQUE, 10, ten);
  MoxMsg changes;
  EXPECT_CACHE(0, c.rcg->ConvertWithSelfDesc(kSubject, &m, &changes));
  char encoded[16] = "";
  MoxCacheMsg::PelkBase64Encode(encoded, sizeof encoded, ten, 10, 1);
  EXPECT_EQ(std::string("$316|XX~IBM|0^9|") + encoded + "$", c.Text());
  EXPECT_EQ("BLOB12=1 BLOB14=1", ChangesText(changes));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nSkipping update Base64 encoded field since\nthe field size (12) "
                               "is less than the encoded size (14).\nSubject=X.SVC.IBM, "
                               "field=BLOB12\n"));
}

// --- conversions without item

TEST(RcgSelfDescConvert, ValuesByTheirOwnType) {
  RcgCache c;
  c.rcg->msgType = 1;
  MoxMsg m;
  // A REAL into the 12-character NAME: converted, then cut to 12.
  m.Append("NAME", 314159.265358979);
  // An INT with a price hint into the REAL BID.
  const int32_t five = 5;
  const uint8_t code = 4;
  m.Append("BID", MOXMSG_INT, 4, &five, MOXMSG_UINT, 1, &code);
  // STRING into the REAL PRICE: not a number, unsupported.
  m.Append("PRICE", "abc");
  MoxMsg changes;
  EXPECT_CACHE(0, c.rcg->ConvertWithSelfDesc(kSubject, &m, &changes));
  char price[64] = "";
  MoxMsg::FormatPelkPrice(5.0, code, reinterpret_cast<unsigned char*>(price), sizeof price);
  char pi[64] = "";
  const double d = 314159.265358979;
  MoxField::Convert(MOXMSG_STRING, sizeof pi, pi, MOXMSG_REAL, 8, &d);
  EXPECT_EQ("$316|XX~IBM|0^4|" + std::string(pi).substr(0, 12) + "^3|" + price + "$", c.Text());
  EXPECT_EQ(12u, std::string(pi).substr(0, 12).size());
  // Every field converted, and the unsupported one, reported as changed.
  EXPECT_EQ("NAME=1 BID=1 PRICE=1", ChangesText(changes));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nSkipping convert PRICE (STRING/4) to (REAL/8)\nsince the "
                               "conversion is not supported or bad.\nSubject=X.SVC.IBM\n"));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));

  // Without output area: nothing written, every field reported as changed.
  c.rcg->outBuf = nullptr;
  MoxMsg changes2;
  EXPECT_CACHE(0, c.rcg->ConvertWithSelfDesc(kSubject, &m, &changes2));
  EXPECT_EQ("NAME=1 BID=1 PRICE=1", ChangesText(changes2));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(RcgSelfDescConvert, AnyMessageChoosesTheConversion) {
  RcgCache c;
  MoxMsg record;
  record.Append("REC_TYPE", int32_t(5));
  record.Append("LAST", int32_t(7));
  MoxMsg self;
  self.Append("LAST", int32_t(7));
  // An image of the record lists every mapped field; the self-describing
  // one only what it carries.
  EXPECT_CACHE(0, c.rcg->ConvertWithAnyMoxMsg(kSubject, &record, nullptr));
  EXPECT_EQ("$340|XX~IBM|0|0^1|7^2|^3|^4|^5|^6|^7|^8|^9|^10|^11|^12|^15|^16|^17|$", c.Text());
  EXPECT_CACHE(0, c.rcg->ConvertWithAnyMoxMsg(kSubject, &self, nullptr));
  EXPECT_EQ("$340|XX~IBM|0|0^1|7$", c.Text());
  c.rcg->DisableSelfDesc();
  c.buffer[0] = 'z';
  EXPECT_CACHE(1, c.rcg->ConvertWithAnyMoxMsg(kSubject, &self, nullptr));
  EXPECT_EQ('z', c.buffer[0]);
  EXPECT_CACHE(0, c.rcg->ConvertWithAnyMoxMsg(kSubject, &record, nullptr));
}

// Messages nested past the message library's limit: the nested field is
// reported and passed over, the rest converted.
TEST(RcgSelfDescConvert, NestingBeyondTheLimitIsPassedOver) {
  RcgCache c;
  c.rcg->msgType = 1;
  const int levels = 300;
  std::vector<std::unique_ptr<MoxMsg>> chain;
  for (int i = 0; i < levels; ++i) chain.emplace_back(new MoxMsg());
  chain[levels - 1]->Append("LAST", int32_t(5));
  for (int i = levels - 2; i >= 0; --i) ASSERT_EQ(0, chain[i]->Append("N", chain[i + 1].get()).code);
  MoxMsg m;
  m.Append("NAME", "IBM");
  m.Append("DEEP", chain[0].get());
  m.Append("VOL", int32_t(3));
  EXPECT_CACHE(0, c.rcg->ConvertWithSelfDesc(kSubject, &m, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^4|IBM^11|3$", c.Text());
  EXPECT_NE(std::string::npos, c.file.Text().find("since nested deeper than 256 levels."));
  // Through the cache as well.
  MoxCacheMsg h;
  c.rcg->msgType = 8;
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ("$340|XX~IBM|0|0^4|IBM^11|3$", c.Text());
  EXPECT_TRUE(SlotOf(h, pLast).empty());
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

// Texts converted from other types stay within the 2000-byte work area,
// even for a target wider than it.
TEST(RcgSelfDescConvert, ConvertedTextStaysInTheWorkArea) {
  RcgCache c;
  c.rcg->msgType = 1;
  MoxCacheFid wide = *c.PelkField(pName);
  wide.size = 5000;
  wide.thirdLink = nullptr;
  wide.thirdValue = nullptr;
  std::unique_ptr<char[]> work(new char[MoxRCG::kSelfDescWork]);
  const double d = 2.5;
  MoxField value("NAME", MOXMSG_REAL, 8, &d);
  const int code = c.rcg->InitializePelkBuffer(kSubject, 1, 0, 0);
  MoxMsg changes;
  c.rcg->UpdateOneSelfDesc(kSubject, nullptr, value, &wide, &changes, code, c.rcg->outPtr,
                           work.get(), 2, 0, 1);
  char expect[64] = "";
  MoxField::Convert(MOXMSG_STRING, sizeof expect, expect, MOXMSG_REAL, 8, &d);
  EXPECT_EQ(std::string("$316|XX~IBM|0^4|") + expect, c.Text());
  EXPECT_EQ("NAME=1", ChangesText(changes));
  // The next message forgets the field written (it lives on this stack).
  c.rcg->InitializePelkBuffer(kSubject, 1, 0, 0);
  EXPECT_EQ(nullptr, wide.thirdValue);
}

}  // namespace
