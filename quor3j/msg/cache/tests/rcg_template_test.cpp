// KForm records kept as Pelkline images laid out by a template: the field
// list of the record read from the field-list file, its template made at
// activation, inserts and updates through the cache with the control fields
// kept or left out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

// A field-list file naming QUOTE as field list 7.
struct FlistFile {
  FlistFile() {
    char name[] = "/tmp/q3rcgflistXXXXXX";
    const int fd = mkstemp(name);
    path = name;
    const std::string text = "Q7 { FLIST 7; RECORD \"QUOTE\"; SECTOR \"EQ\"; }\n";
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != ssize_t(text.size())) path.clear();
      close(fd);
    }
  }
  ~FlistFile() { std::remove(path.c_str()); }
  std::string path;
};

// A cache whose generator is attached before activation, so that the
// template of field list 7 is made from QUOTE.
struct TemplateCache {
  explicit TemplateCache(bool text = false, char removeControls = 1, bool marks = false)
      : pelk(PDict(!text)), cache(4, file.log()) {
    for (const char* t : {"BAD_FIELD_DATA", "FIELD_NOT_IN_RECORD", "REPORT_PK_ERROR",
                          "REPORT_FLIST_DETAIL", "REPORT_FLIST_WARNING", "BAD_RECORD"})
      file.log()->TraceEnable(t);
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetPelkAsString(text ? 1 : 0);
    cache.SetKeepDeltaFids(marks ? 1 : 0);
    cache.SetDataDictionary(&KDict());
    cache.SetPelkDictionary(&pelk);
    cache.SetHalvFlistFile(flists.path.c_str());
    AddQuote(records);
    MoxCfileToken* other = records.AddChild("OTHER", nullptr);
    other->AddChild("CLASS_ID", "6");
    other->AddChild("FIELDS", nullptr)
        ->AddChild(nullptr, nullptr)
        ->AddChild("FIELD_CLASS_NAME", "LAST");
    rcg = new MoxRCG(&cache);
    rcg->SetRemoveControlFields(removeControls);
    activated = cache.Activate(0, &records);
    area.assign(4000, '\0');
    rcg->outBuf = area.data();
    rcg->outSize = 4000;
    rcg->msgType = 8;
  }
  std::string Text() const { return Show(rcg->outBuf, size_t(rcg->outPtr - rcg->outBuf)); }
  cachetest::FileLog file;
  FlistFile flists;
  MoxPelkDict pelk;
  MoxCfile records;
  MoxCache cache;
  MoxRCG* rcg;
  MoxErr activated;
  std::vector<char> area;
};

TEST(RcgTemplate, ActivationMakesTheTemplate) {
  TemplateCache c;
  ASSERT_CACHE(0, c.activated);
  const uint32_t rid = c.cache.PelkRecord(7);
  ASSERT_NE(0u, rid);
  EXPECT_NE(std::string::npos, c.file.Text().find("Generate RID " + std::to_string(rid) +
                                                  " of PK template 7 for RECORD QUOTE (5)\n"));
  EXPECT_EQ(1, c.rcg->AllowToConvert(kSubject, c.cache.RidAt(c.cache.KFormRecord(5))));
  MoxCacheRid* tmpl = nullptr;
  EXPECT_EQ(c.cache.RidAt(rid)->size,
            c.rcg->GetPKPackSize(kSubject, c.cache.RidAt(c.cache.KFormRecord(5)), &tmpl));
  EXPECT_EQ(c.cache.RidAt(rid), tmpl);
}

std::string Zeros(int n) {
  std::string z;
  for (int i = 0; i < n; ++i) z += "\\x00";
  return z;
}

TEST(RcgTemplate, InsertAndUpdateThroughTheCache) {
  struct Case {
    bool text;
    std::string image;
  };
  // A new item's template image starts as zeros: the fields the first
  // message lacks read 0 in binary mode and empty in text mode.
  const Case cases[] = {
      {false, "$340|XX~IBM|7|0^1|100^3|1.50000000^4|IBM^2|0^5|^6|^7|^8|" + Zeros(12) + "^9|" +
                  Zeros(14) + "^10|^11|0^12|0^15|^16|0^17|0$"},
      {true, "$340|XX~IBM|7|0^1|100^3|1.5^4|IBM^2|^5|^6|^7|^10|^11|^12|^15|^16|^17|$"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TemplateCache c(k.text);
    ASSERT_CACHE(0, c.activated);
    MoxMsg m;
    KForm::Of(5).Int(kLast, 100).Real(kBid, 1.5).Text(kName, "IBM", 12).Into(m);
    MoxCacheMsg h;
    ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
    EXPECT_EQ(1u, h.Item()->kindRecord >> 30);
    EXPECT_EQ(c.cache.RidAt(c.cache.PelkRecord(7)), h.Rid());
    EXPECT_EQ(7, h.Item()->flistNumber);
    EXPECT_EQ(c.cache.KFormRecord(5), h.Item()->kformRecord);
    EXPECT_EQ(k.image, c.Text());
    c.rcg->msgType = 1;
    MoxMsg u;
    KForm::Of(5).Int(kVol, 3).Int(kLast, 101).Into(u);
    MoxMsg changes;
    EXPECT_CACHE(0, h.Update(&u, &changes));
    EXPECT_EQ("$316|XX~IBM|0^11|3^1|101$", c.Text());
    EXPECT_EQ("VOL=1 LAST=1", ChangesText(changes));
    EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
  }
}

// An item laid out otherwise before is reset to blank values in
// binary mode: numbers the message lacks read +0 and +0.0.
TEST(RcgTemplate, OverwriteOfAnotherLayoutIsReset) {
  TemplateCache c;
  MoxMsg other;
  KForm::Of(6).Int(kLast, 5).Into(other);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &other, &h));
  EXPECT_EQ(nullptr, h.Rid());  // OTHER has no field list: no template
  MoxMsg m;
  KForm::Of(5).Int(kLast, 100).Into(m);
  EXPECT_CACHE(4, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ("$340|XX~IBM|7|0^1|100^2|+0^3|+0.0^4|^5|^6|^7|^8|" + Zeros(12) + "^9|" + Zeros(14) +
                "^10|^11|+0^12|+0.0^15|^16|+0^17|+0$",
            c.Text());
}

// With the control fields kept, the KForm REC_TYPE goes out as the
// field-list number.
TEST(RcgTemplate, ControlFieldsKept) {
  TemplateCache c(false, 0);
  ASSERT_CACHE(0, c.activated);
  MoxMsg m;
  KForm::Of(5).Int(kSeqNo, 9).Int(kLast, 100).Into(m);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  EXPECT_EQ(0u, c.Text().find("$340|XX~IBM|7|0^13|7^14|9^1|100^"));
}

TEST(RcgTemplate, UpdateOfAnotherRecordIsRefused) {
  TemplateCache c;
  MoxMsg m;
  KForm::Of(5).Int(kLast, 100).Into(m);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  MoxMsg u;
  KForm::Of(6).Int(kLast, 1).Into(u);
  EXPECT_CACHE(1, h.Update(&u, nullptr));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nUpdate has different REC_TYPE (OTHER)\nthan currently cached "
                               "initial value record.\nSubject=X.SVC.IBM, Record id=7\n"));
}

char WholeRows(MoxCache*, const char*, unsigned long recordId, void*) { return recordId == 5; }

// The hook asked with the update's record: partial updates of that record
// are written as whole fields.
TEST(RcgTemplate, FullRowHook) {
  TemplateCache c;
  MoxMsg m;
  KForm::Of(5).Int(kLast, 100).Into(m);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert(kSubject, &m, &h));
  c.rcg->msgType = 1;
  MoxMsg u;
  KForm::Of(5).Partial(kNote, 2, "AB").Into(u);
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^10|\\x1B[2`AB$", c.Text());
  EXPECT_CACHE(0, c.rcg->SetFullRowHook(&WholeRows, nullptr));
  EXPECT_CACHE(0, h.Update(&u, nullptr));
  EXPECT_EQ("$316|XX~IBM|0^10|" + Zeros(2) + "AB" + Zeros(16) + "$", c.Text());
}

}  // namespace
