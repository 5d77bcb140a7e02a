// KForm records kept as Pelkline images by the record cache generator: the
// insert writes the full Pelkline image message, updates write the converted
// fields only; partial updates, repeated fields, the size guard.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxRCG.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/rcg_helpers.h"

using namespace rcgtest;
using cachetest::ChangesText;
using cachetest::Hex;

namespace {

const char* const kSubject = "X.SVC.IBM";

// The first image: LAST, BID and NAME.
void InsertFirst(RcgCache& c, MoxCacheMsg& h, int code = 0) {
  MoxMsg m;
  KForm::Of(5).Int(kLast, 100).Real(kBid, 1.5).Text(kName, "IBM", 12).Into(m);
  EXPECT_CACHE(code, c.cache.Insert(kSubject, &m, &h));
}

std::string Zeros(int n) {
  std::string z;
  for (int i = 0; i < n; ++i) z += "\\x00";
  return z;
}

TEST(RcgInsert, KFormImageBecomesPelklineImageAndMessage) {
  RcgCache c;
  ASSERT_CACHE(0, c.activated);
  MoxCacheMsg h;
  InsertFirst(c, h);
  // Kept as Pelkline slots generated from QUOTE, no field list.
  EXPECT_EQ(1u, h.Item()->kindRecord >> 30);
  EXPECT_EQ(nullptr, h.Rid());
  EXPECT_EQ(c.cache.KFormRecord(5), h.Item()->kformRecord);
  EXPECT_EQ(0, h.Item()->flistNumber);
  EXPECT_EQ("00 00 00 64 00", Hex(SlotOf(h, pLast)));
  EXPECT_EQ("3f f8 00 00 00 00 00 00 00", Hex(SlotOf(h, pBid)));
  EXPECT_EQ("00 00 00 00 00 00 00 00 7f", Hex(SlotOf(h, pBig)));  // blank
  EXPECT_EQ("49 42 4d 00 00 00 00 00 00 00 00 00", Hex(SlotOf(h, pName)));
  // The message: the converted fields in update order (control fields left
  // out), then every other field of the image from the cache: blank numbers
  // as +0 and +0.0, empty texts without value, opaque slots as they are.
  EXPECT_EQ("$340|XX~IBM|0|0^1|100^3|1.50000000^4|IBM^2|+0^5|^6|^7|^8|" + Zeros(12) + "^9|" +
                Zeros(14) + "^10|^11|+0^12|+0.0^15|^16|+0^17|+0$",
            c.Text());
  EXPECT_TRUE(c.GuardIntact());
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(RcgInsert, TextImage) {
  RcgCache c(true);
  ASSERT_CACHE(0, c.activated);
  MoxCacheMsg h;
  InsertFirst(c, h);
  EXPECT_EQ("$340|XX~IBM|0|0^1|100^3|1.5^4|IBM^2|^5|^6|^7|^10|^11|^12|^15|^16|^17|$", c.Text());
  // An update: the converted fields only.
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Int(kVol, 7).Into(u);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  EXPECT_EQ("$316|XX~IBM|0^11|7$", c.Text());
  EXPECT_EQ("VOL=1", ChangesText(changes));
}

TEST(RcgInsert, UpdateWritesTheConvertedFieldsOnly) {
  for (bool marks : {false, true}) {
    SCOPED_TRACE(marks);
    RcgCache c(false, marks, 4000, true);
    MoxCacheMsg h;
    InsertFirst(c, h);
    // The insert under delta processing marks nothing.
    MoxCacheField all(&h);
    for (uint32_t at = all.First(); at == 0; at = all.Next()) EXPECT_FALSE(all.Changed());
    c.rcg->msgType = 1;
    MoxMsg u;
    KForm::Of(5).Int(kLast, 101).Real(kBid, 1.5).Into(u);
    MoxMsg changes;
    EXPECT_CACHE(0, h.Update(&u, &changes));
    // The text carries unchanged values too; the changes message tells.
    EXPECT_EQ("$316|XX~IBM|0^1|101^3|1.50000000$", c.Text());
    EXPECT_EQ("LAST=1 BID=0", ChangesText(changes));
    EXPECT_EQ("00 00 00 65 00", Hex(SlotOf(h, pLast)));
    // The mark of the changed field only.
    MoxCacheField f(&h);
    for (uint32_t at = f.First(); at == 0; at = f.Next())
      EXPECT_EQ(marks && f.Fid()->pelkId == pLast, f.Changed() != 0) << f.Fid()->pelkId;
    EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  }
}

TEST(RcgInsert, OverwriteKeepsTheItem) {
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  MoxMsg m;
  KForm::Of(5).Int(kVol, 9).Into(m);
  EXPECT_CACHE(4, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ(1u, c.cache.ItemCount());
  // A new blank image: the old values are gone.
  EXPECT_EQ("00 00 00 00 7f", Hex(SlotOf(h, pLast)));
  EXPECT_EQ("00 00 00 09 00", Hex(SlotOf(h, pVol)));
}

TEST(RcgInsert, RecordThatMayNotBeConvertedIsRefused) {
  RcgCache c;
  EXPECT_CACHE(0, c.rcg->SetAllowNoTemplate(0));
  MoxCacheMsg h;
  InsertFirst(c, h, 1);
  EXPECT_EQ(0u, c.cache.ItemCount());
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nUnable to insert new message since\nQUOR record QUOTE is not "
                               "allowed.\nSubject=X.SVC.IBM\n"));
}

TEST(RcgInsert, DisabledGeneratorKeepsTheRecord) {
  cachetest::FileLog file;
  MoxPelkDict pelk = PDict();
  MoxCfile records;
  AddQuote(records);
  MoxCache cache(4, file.log());
  cache.SetMsgsHashSize(101);
  cache.SetPelkAsString(0);
  cache.SetDataDictionary(&KDict());
  cache.SetPelkDictionary(&pelk);
  MoxRCG* g = new MoxRCG(&cache);
  g->DisableRCG();
  ASSERT_CACHE(0, cache.Activate(0, &records));
  MoxMsg m;
  KForm::Of(5).Int(kLast, 100).Into(m);
  MoxCacheMsg h;
  EXPECT_CACHE(0, cache.Insert(kSubject, &m, &h));
  EXPECT_EQ(0u, h.Item()->kindRecord >> 30);
}

TEST(RcgInsert, NoOutputAreaStillUpdatesTheImage) {
  RcgCache c;
  c.rcg->outBuf = nullptr;
  c.rcg->outPtr = nullptr;
  MoxCacheMsg h;
  InsertFirst(c, h);
  EXPECT_EQ(nullptr, c.rcg->outPtr);
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Int(kLast, 7).Into(u);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  EXPECT_EQ("00 00 00 07 00", Hex(SlotOf(h, pLast)));
  EXPECT_EQ("LAST=1", ChangesText(changes));
  EXPECT_EQ(nullptr, c.rcg->outPtr);
  for (char b : c.buffer) EXPECT_EQ('\xA5', b);
}

// The reserve check after each field: once more than outSize - 200 bytes
// are used, the message ends with the last field written and FS.
TEST(RcgSizeGuard, ReserveCheckAfterEachField) {
  RcgCache c(false, false, 250);
  MoxCacheMsg h;
  InsertFirst(c, h);
  EXPECT_EQ("$340|XX~IBM|0|0^1|100^3|1.50000000^4|IBM^2|+0^5|^6|$", c.Text());
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nRCG reaches the buffer limit (51 bytes)\nno more PK conversion "
                               "will be done (binary).\nSubject=X.SVC.IBM\n"));
  // The image holds every value.
  EXPECT_EQ("49 42 4d 00 00 00 00 00 00 00 00 00", Hex(SlotOf(h, pName)));
}

// An area below the reserve is guarded before each field: nothing is
// written past it, what fits is kept, the message ends with FS.
TEST(RcgSizeGuard, SmallAreas) {
  struct Case {
    uint32_t size;
    const char* text;
  };
  const Case cases[] = {
      {22, "$340|XX~IBM|0|0^1|100$"}, {33, "$340|XX~IBM|0|0^1|100$"},
      {34, "$340|XX~IBM|0|0^1|100$"}, {35, "$340|XX~IBM|0|0^1|100^3|1.50000000$"},
      {16, "$340|XX~IBM|0|0$"},       {15, "$"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    RcgCache c(false, false, k.size);
    MoxCacheMsg h;
    InsertFirst(c, h);
    EXPECT_EQ(k.text, c.Text());
    EXPECT_TRUE(c.GuardIntact());
    EXPECT_NE(std::string::npos, c.file.Text().find("\nRCG reaches the buffer limit ("));
    EXPECT_EQ("49 42 4d 00 00 00 00 00 00 00 00 00", Hex(SlotOf(h, pName)));
  }
}

TEST(RcgSizeGuard, UpdatesAndPartialsStayInTheArea) {
  RcgCache c(false, false, 20);
  MoxCacheMsg h;
  InsertFirst(c, h);
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Partial(kNote, 0, "ABCDEFGH").Partial(kNote, 10, "XY").Into(u);
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^10|$", c.Text());
  EXPECT_TRUE(c.GuardIntact());
}

TEST(RcgUpdate, UnknownKFormFieldEndsTheUpdateWithoutTerminator) {
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Field(30, {0, 0, 0, 1}).Int(kLast, 5).Into(u, KDictWider());
  EXPECT_CACHE(6, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0", c.Text());
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nQUOR field id 30 not found\nin QUOR data dictionary.\nSubject="
                               "X.SVC.IBM, Record=QUOTE\n"));
  EXPECT_EQ("00 00 00 64 00", Hex(SlotOf(h, pLast)));
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(RcgUpdate, ControlAndUnmappedFields) {
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Int(kSeqNo, 9).Int(kUnmapped, 3).Int(kVol, 1).Into(u);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  // SEQ_NO is passed over silently, UNMAPPED only sets the problem flag
  // unless bad publish data is reported.
  EXPECT_EQ("$316|XX~IBM|0^11|1$", c.Text());
  EXPECT_EQ("VOL=1", ChangesText(changes));
  EXPECT_EQ(std::string::npos, c.file.Text().find("SEQ_NO"));
  c.rcg->reportBadPublishData = 0;
  const std::string before = c.file.Text();
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ(before, c.file.Text());
  c.rcg->reportBadPublishData = 1;
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nNo mapping for QUOR field id 22\nto PelkLine data "
                               "dictionary.\nSubject=X.SVC.IBM\n"));
}

TEST(RcgUpdate, TwoPartialsOfOneFieldShareOneHeader) {
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5)
      .Partial(kNote, 0, "AB")
      .Partial(kNote, 5, "CD")
      .Int(kVol, 2)
      .Partial(kNote, 1, "Z")
      .Into(u);
  MoxMsg changes;
  EXPECT_CACHE(0, h.Update(&u, &changes));
  EXPECT_EQ("$316|XX~IBM|0^10|\\x1B[0`AB\\x1B[5`CD^11|2^10|\\x1B[1`Z$", c.Text());
  EXPECT_EQ("41 5a 00 00 00 43 44 00 00 00 00 00 00 00 00 00 00 00 00 00", Hex(SlotOf(h, pNote)));
  // Written as whole fields when asked: the second into the first.
  EXPECT_CACHE(0, c.rcg->SetFullRowUpdate(1));
  MoxMsg v;
  KForm::Of(5).Partial(kNote, 0, "Q").Partial(kNote, 6, "R").Into(v);
  EXPECT_CACHE(0, h.Update(&v, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^10|QZ" + Zeros(3) + "CR" + Zeros(13) + "$", c.Text());
}

TEST(RcgUpdate, RepeatedFieldInImageAndInUpdate) {
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  MoxMsg u;
  KForm::Of(5).Int(kVol, 1).Int(kVol, 2).Into(u);
  // An image message: the second is refused.
  c.rcg->msgType = 8;
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ(0u, c.Text().find("$340|XX~IBM|0|0^11|1^1|100^2|+0^3|"));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nSkipping update field VOL (fid 11)\ndetecting multiple "
                               "occurrences for full image.\nSubject=X.SVC.IBM, FList=0\n"));
  EXPECT_EQ("00 00 00 01 00", Hex(SlotOf(h, pVol)));
  // An update message: both are written.
  c.rcg->msgType = 1;
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^11|1^11|2$", c.Text());
  EXPECT_EQ("00 00 00 02 00", Hex(SlotOf(h, pVol)));
}

// KForm dates and times carry the hints 256 and 257 that select the
// rewriting rules; times are fitted only when asked.
TEST(RcgUpdate, KFormDatesAndTimes) {
  RcgCache c;
  MoxCacheMsg h;
  InsertFirst(c, h);
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Text(kTradeDate, "03/15/07", 10).Text(kTime, "09:30:15", 8).Into(u);
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^5|15 MAR 2007^6|09:30:15$", c.Text());
  MoxCfile file;
  file.AddChild("DO_TIME_CONVERSION", "true");
  file.AddChild("DO_DATE_CONVERSION", "false");
  EXPECT_CACHE(0, c.rcg->ReadCfile(&file, nullptr));
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^5|03/15/07^6|09:30$", c.Text());
}

// A ripple chain carried explicitly by an update: the fields after the
// first are taken out of the text (the receiver ripples them itself) while
// the image takes every value.
TEST(RcgRipple, ChainCarriedByTheUpdate) {
  struct Case {
    const char* label;
    char noRipple;
    int msgType;
    int32_t last1, last2;
    const char* text;
  };
  const Case cases[] = {
      {"whole_chain", 0, 1, 100, 90, "$316|XX~IBM|0^1|110$"},
      {"chain_broken_at_its_end", 0, 1, 100, 70, "$316|XX~IBM|0^1|110^16|100^17|70$"},
      {"chain_broken_at_once", 0, 1, 99, 90, "$316|XX~IBM|0^1|110^16|99^17|90$"},
      {"suppression_off", 1, 1, 100, 90, "$316|XX~IBM|0^1|110^16|100^17|90$"},
      {"correction", 0, 2, 100, 90, "$317|XX~IBM|0^1|110^16|100^17|90$"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    RcgCache c;
    MoxMsg m;
    KForm::Of(5).Int(kLast, 100).Int(kLast1, 90).Int(kLast2, 80).Into(m);
    MoxCacheMsg h;
    ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
    EXPECT_CACHE(0, c.rcg->SetNoRippleFields(k.noRipple));
    c.rcg->msgType = k.msgType;
    MoxMsg u;
    KForm::Of(5).Int(kLast, 110).Int(kLast1, k.last1).Int(kLast2, k.last2).Into(u);
    EXPECT_CACHE(0, h.Update(&u, nullptr));
    EXPECT_EQ(k.text, c.Text());
    EXPECT_EQ("00 00 00 6e 00", Hex(SlotOf(h, pLast)));
    EXPECT_EQ(k.last2, int32_t(SlotOf(h, pLast2)[3]));
  }
}

}  // namespace
