// Pelkline items kept as KForm records through the cache: the field list of
// a message's number names the record, Insert stores the image as that
// record, and updates arrive converted in the record image and the buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/cache/tests/tcg_helpers.h"

using namespace tcgtest;

namespace {

// Lists 10 and 1234 both name QUOTE, so an image numbered 10 ends up in the record with id 1234.
// Their sectors differ, which lets the tests tell which list was read: EQ for 10 and SECT for
// 1234. Number -4 shows that negative list numbers work too.
const char* const kFieldLists =
    "L1 { FLIST 10; RECORD \"QUOTE\"; SECTOR \"EQ\"; }\n"
    "L2 { FLIST 1234; RECORD \"QUOTE\"; SECTOR \"SECT\"; }\n"
    "L3 { FLIST -4; RECORD \"SMALL\"; SECTOR \"NEG\"; }\n";

// Dictionaries, field lists and the generator are set before Activate; the links from Pelkline to
// KForm fields are made afterwards, by looking both up by name in the cache.
struct EnabledCache {
  EnabledCache() : lists(kFieldLists), cache(4, file.log()) {
    file.log()->TraceEnable("REPORT_TCG_ERROR");
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetPelkAsString(0);
    cache.SetDataDictionary(&KDict());
    cache.SetPelkDictionary(&PDict());
    cache.SetHalvFlistFile(lists.Path());
    AddRecords(records);
    tcg = new MoxTCG(&cache);
    activated = cache.Activate(0, &records);
    // A field without a KForm counterpart gets 0 for both id and index, meaning no mapping. A
    // Pelkline field that the cache does not hold is passed over.
    for (const PField& p : kPFields) {
      MoxCacheFid* pf = Field(p.acronym, false);
      MoxCacheFid* kf = p.kform ? Field(p.kform, true) : nullptr;
      if (pf == nullptr) continue;
      pf->mappedKFormId = kf ? kf->kformId : 0;
      pf->mappedKFormField = kf ? cache.FidIndex(kf) : 0;
    }
  }
  // The name alone may match a field of either dictionary, so the id that is not 0 decides which
  // one is meant. The search starts at 1 because index 0 is used for no field.
  MoxCacheFid* Field(const char* name, bool kform) {
    for (uint32_t i = 1; i < cache.FidCount(); ++i) {
      MoxCacheFid* f = cache.FidAt(i);
      if (std::strcmp(cache.Name(f->name), name) == 0 && (kform ? f->kformId : f->pelkId) != 0)
        return f;
    }
    return nullptr;
  }
  // Finds the field's entry in the item's record and copies its bytes from the image, without a
  // hint byte. An unknown field, an item without record or a field outside the record gives an
  // empty vector, so the comparison fails instead of reading a wrong place.
  std::vector<uint8_t> Slot(MoxCacheMsg& h, const char* name) {
    MoxCacheFid* f = Field(name, true);
    const MoxCacheRid* r = h.Rid();
    for (uint32_t i = 0; f && r && i < r->count; ++i) {
      const MoxCacheFlist* e = cache.FlistAt(r->first + i);
      if (e->fid != cache.FidIndex(f)) continue;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(h.Image()) + e->offset;
      return std::vector<uint8_t>(p, p + f->size);
    }
    return {};
  }
  // The log is declared before the cache because the cache's constructor takes it; in reverse
  // order of destruction it also outlives the cache.
  FileLog file;
  TempText lists;
  MoxCfile records;
  MoxCache cache;
  MoxTCG* tcg;
  MoxErr activated;
};

TEST(TcgThroughTheCache, ImagesAreStoredAsTheRecordOfTheirFieldList) {
  EnabledCache c;
  ASSERT_EQ(c.activated.code, 0) << c.file.Text();
  Pelk image("$340|XX~IBM|10|3^1|9^11|hello$");
  MoxCacheMsg h;
  ASSERT_EQ(c.cache.Insert("RSF.SVC.IB^M", &image.msg, &h).code, 0) << c.file.Text();
  ASSERT_NE(h.Rid(), nullptr);
  EXPECT_EQ(h.Rid(), c.cache.RidAt(c.cache.KFormRecord(1234)));
  EXPECT_EQ(h.Format(), 0);  // a KForm-style record
  EXPECT_EQ(h.Item()->kindRecord >> 30, 0u);
  EXPECT_EQ(c.Slot(h, "VOLB"), Bytes({9}));
  EXPECT_EQ(c.Slot(h, "NOTE"), Text("hello", 12));
  EXPECT_EQ(c.Slot(h, "SYMBOL"), Text("IB.M", 12));
  EXPECT_EQ(c.Slot(h, "SMAP_GROUP"), Text("SECT", 8));  // the field list of the record's id
  EXPECT_EQ(c.Slot(h, "TEXT_ENCODING"), Bytes({0, 2}));
  EXPECT_EQ(c.Slot(h, "MSG_TYPE"), Bytes({0, 0}));
  // 1234 is 0x04D2, and the stored id has the top bit set as well: 0x84D2. The image's own number
  // 10 does not appear here.
  EXPECT_EQ(c.Slot(h, "REC_TYPE"), Bytes({0x84, 0xD2}));
  EXPECT_EQ(c.Slot(h, "SEQ_NO"), Bytes({0, 3}));

  // An update through the cache's entry, with a buffer.
  std::vector<uint8_t> out(100, 0);
  // Start, position and capacity are set together; the bytes written are later measured as bufPos
  // minus bufStart.
  c.tcg->bufStart = reinterpret_cast<char*>(out.data());
  c.tcg->bufPos = c.tcg->bufStart;
  c.tcg->bufCapacity = 100;
  Pelk update("$316|XX~IBM|4^1|10^11|bye$");
  MoxCacheMsg found;
  ASSERT_EQ(c.cache.Find("RSF.SVC.IB^M", &found).code, 0);
  MoxMsg changes;
  EXPECT_EQ(found.Update(&update.msg, &changes).code, 0);
  EXPECT_EQ(c.Slot(found, "VOLB"), Bytes({10}));
  // A shorter text ends with one NUL; the rest of the slot stays.
  EXPECT_EQ(c.Slot(found, "NOTE"), Text(std::string("bye\0o", 5), 12));
  EXPECT_EQ(c.Slot(found, "SYMBOL"), Text("IB.M", 12));
  EXPECT_EQ(c.Slot(found, "MSG_TYPE"), Bytes({0, 1}));
  EXPECT_EQ(c.Slot(found, "SEQ_NO"), Bytes({0, 4}));
  EXPECT_EQ(cachetest::ChangesText(changes), "VOLB=1 NOTE=1");
  // The length 0x24 counts what follows the first 8 bytes: 44 - 8 = 36. Four header entries of 4
  // bytes come next, then VOLB with one padding byte, NOTE in its full 12 bytes and two closing
  // zeros. NOTE is filled with zeros here, while the cached slot still holds the old "o" after its
  // NUL.
  const std::vector<uint8_t> want = {
      0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0x24, 0xCF, 0xA1, 0, 1, 0xCF, 0xA2, 0x84, 0xD2,
      0xCF, 0xA3, 0, 4, 0xCF, 0xA5, 0, 0, 0xC0, 10, 10, 0, 0xC0, 17, 'b', 'y', 'e', 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + (c.tcg->bufPos - c.tcg->bufStart)),
            want);
  EXPECT_TRUE(cachetest::NoUpdateState(c.cache));
}

TEST(TcgThroughTheCache, TheFieldListNumberFallsBackToTheTemplateIdAndTheDefault) {
  EnabledCache c;
  ASSERT_EQ(c.activated.code, 0) << c.file.Text();
  int32_t used = 0;
  Pelk own("$340|XX~IBM|10|3^1|9$");
  EXPECT_EQ(c.tcg->GetKFormTemplate(&own.msg, used), c.cache.RidAt(c.cache.KFormRecord(1234)));
  EXPECT_EQ(used, 10);
  EXPECT_STREQ(c.tcg->GetSectorFromMsg(&own.msg), "EQ");
  Pelk none("$316|XX~IBM|0^1|9$");
  // Without any number the result is null, and used is set back to 0 rather than keeping the 10 of
  // the call before.
  EXPECT_EQ(c.tcg->GetKFormTemplate(&none.msg, used), nullptr);
  EXPECT_EQ(used, 0);
  none.msg.SetPelkTemplateId(-4);
  EXPECT_EQ(c.tcg->GetKFormTemplate(&none.msg, used), c.cache.RidAt(c.cache.KFormRecord(77)));
  EXPECT_EQ(used, -4);
  EXPECT_STREQ(c.tcg->GetSectorFromMsg(&none.msg), "NEG");
  none.msg.SetPelkTemplateId(0);
  // The default counts only once the message has neither a list number nor a template id, hence
  // the reset to 0 above.
  c.tcg->SetDefaultFlistNo(10);
  EXPECT_EQ(c.tcg->GetKFormTemplate(&none.msg, used), c.cache.RidAt(c.cache.KFormRecord(1234)));
  EXPECT_EQ(used, 10);
  EXPECT_EQ(c.cache.RidAt(c.cache.KFormRecord(1234))->headerWord, 32767);
  // A number without field list: no record, and the image is refused.
  Pelk unknown("$340|XX~IBM|99|3^1|9$");
  MoxCacheMsg h;
  // The default of 10 is still set, yet it does not stand in for 99: a number that is given but
  // unknown is an error.
  EXPECT_EQ(c.cache.Insert("RSF.SVC.X", &unknown.msg, &h).code, 1);
  EXPECT_NE(c.file.Text().find("TCG could not find QUOR record for\nPelkline FIELD_LIST_NO 99.\n"
                               "Subject=RSF.SVC.X"),
            std::string::npos);
}

TEST(TcgControls, PelklineControlFieldsAreLeftToTheHeaderUnlessSeqNoComesFromData) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  t.Buffer(100);
  // MSG_TYPE, REC_TYPE and SEQ_NO of the message are not converted.
  Pelk p("$316|XX~IBM|4^32|7^30|99^31|9^1|5$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  EXPECT_EQ(t.Slot(h, "MSG_TYPE"), Bytes({0, 1}));
  EXPECT_EQ(t.Slot(h, "REC_TYPE"), Bytes({0x84, 0xD2}));
  EXPECT_EQ(t.Slot(h, "SEQ_NO"), Bytes({0, 4}));
  EXPECT_EQ(t.Written(), Framed(1, 1234, 4, {Entry(10, Bytes({5}))}));
  // With SEQ_NO from the data, the field fills the header's sequence number.
  t.tcg->EnableSeqNoFromData();
  t.Buffer(100);
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  EXPECT_EQ(t.Slot(h, "SEQ_NO"), Bytes({0, 9}));
  // The 9 replaces the header's 4 and gets no field entry of its own. REC_TYPE stays 1234 in spite
  // of the 99 in the message. VOLB is written again although its value 5 has not changed.
  EXPECT_EQ(t.Written(), Framed(1, 1234, 9, {Entry(10, Bytes({5}))}));
}

}  // namespace
