// Per-item Pelkline templates: the template's words and hash chains, its
// growth with the image, updates found through it, and its printed form.
//
// Most slot images here are laid out by the binary Pelkline layout over
// text fields only, which gives the same bytes as a text slot image, and the
// template paths are called directly; the text-mode cases go through Insert
// and Update.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msg/cache/MoxCachePelkTemplate.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/pelk_text_helpers.h"

using namespace cachetest;
using namespace pelktext;

namespace {

// Fixture for calling the per-item template paths directly on a single item "A". Derived fixtures
// choose the modes through constructor arguments because the cache is activated in this
// constructor, before the body of a derived one runs. Fatal assertions can't be used in a
// constructor, so the setup checks here don't stop a test.
class PerItem : public ::testing::Test {
 protected:
  explicit PerItem(bool keepDeltas = false, bool deltaProcessing = false, bool text = false,
                   bool perItemTemplates = true)
      : c(4, false) {
    MoxLog* log = c.file.log();
    for (const char* t : {"REPORT_TRUNCATE", "FIELD_NOT_IN_RECORD", "BAD_FIELD_DATA",
                          "BAD_MSG_DATA"})
      log->TraceEnable(t);
    c.cache.SetPelkAsString(text ? 1 : 0);
    c.cache.SetPerItemTemplates(perItemTemplates ? 1 : 0);
    c.cache.SetPelkWithFlist(0);
    c.cache.SetKeepDeltaFids(keepDeltas ? 1 : 0);
    c.cache.SetDeltaProcessing(deltaProcessing ? 1 : 0);
    EXPECT_CACHE(0, c.cache.SetPelkDictionary(&d.dict));
    EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
  }
  // A slot image of the fields and its template.
  void Insert(const std::string& fields) {
    Msg m(d.dict, 0, fields);
    ASSERT_EQ(0, m.result.code);
    ASSERT_CACHE(0, c.cache.Insert("A", &m.msg, &h));
    // In this binary mode the insert alone leaves the item without a template, as
    // PrintWithoutTemplate shows, so it is built by hand. A failed assertion here returns only
    // from this helper, not from the test that called it.
    ASSERT_CACHE(0, h.BuildTemplateFromCache());
    // Marks start clear.
    MoxCacheField f(&h);
    for (uint32_t e = f.First(); e == 0; e = f.Next()) f.SetChangeMark(false);
  }
  // Goes straight to the per-item path instead of h.Update, so the update lists have to be cleared
  // here. The result is saved first, so the lists are also cleared after a refused update, and the
  // next call starts from clean fields.
  MoxErr Update(const std::string& fields, MoxMsg* changes = nullptr, bool ripples = false) {
    std::unique_ptr<Msg> m(ripples ? new Msg(d.dict, fields) : new Msg(d.dict, 0, fields));
    EXPECT_EQ(0, m->result.code);
    const MoxErr e = h.UpdatePelkStrPerItem(&m->msg, changes, 0);
    h.ClearUpdateLists();
    return e;
  }
  // Linear search by field name. An unknown name gives null, and most callers use the result
  // unchecked, so names must exist in the test dictionary.
  MoxCacheFid* Fid(const char* name) {
    for (uint32_t i = 1; i < c.cache.FidCount(); ++i)
      if (std::strcmp(c.cache.Name(c.cache.FidAt(i)->name), name) == 0) return c.cache.FidAt(i);
    return nullptr;
  }
  // Copies the whole allocation as 32-bit words, so the result stays valid when an update replaces
  // the template. Words 0 to 3 are bytes allocated, bytes used, next free entry index and record
  // size. Then come 79 bucket heads and three words per entry: field index, data offset, next
  // entry. Entry indexes count from the first bucket, so entry 79 is at word 83.
  std::vector<uint32_t> Words() {
    const MoxCacheItemTemplate* t = h.Item()->itemTemplate;
    if (t == nullptr) return {};
    const uint32_t* w = reinterpret_cast<const uint32_t*>(t);
    return std::vector<uint32_t>(w, w + t->allocated / 4);
  }
  // The text of a field found through the template.
  std::string Text(const char* name) {
    uint32_t entry = 0, offset = 0;
    MoxCacheFid* f = Fid(name);
    h.GetFidFromTemplate(f, entry, offset);
    // Entries start at index 79, after the buckets, so 0 can mean both "not found" and "end of
    // chain".
    if (entry == 0) return "<absent>";
    const char* s = h.Image() + offset;
    // A value as wide as its field has no terminator, so the length is capped at the field size.
    return std::string(s, strnlen(s, f->size));
  }
  // Reads the word just before a field's data: the field index, plus the delta bit when the field
  // is marked. It is copied with memcpy because slots are packed and offsets such as 18 are not
  // word aligned. An absent field gives 0.
  uint32_t SlotWord(const char* name) {
    uint32_t entry = 0, offset = 0;
    h.GetFidFromTemplate(Fid(name), entry, offset);
    uint32_t w = 0;
    if (entry) std::memcpy(&w, h.Image() + offset - 4, 4);
    return w;
  }

  // The dictionary is declared before the cache that uses it, so it is destroyed after it.
  Dict d;
  Cache c;
  MoxCacheMsg h;
};

TEST_F(PerItem, ThreeFieldsGiveA368ByteTemplate) {
  Insert("^1|1^2|2^8|news");
  const uint64_t image = h.ImageLength();
  ASSERT_EQ(52u, image);
  const std::vector<uint32_t> w = Words();
  ASSERT_EQ(92u, w.size());
  // 4 header words, 79 buckets and 3 entries of 3 words make 92 words, or 368 bytes.
  EXPECT_EQ(368u, w[0]);
  EXPECT_EQ(368u, w[1]);
  // The next free entry index: 79 buckets plus 9 entry words.
  EXPECT_EQ(88u, w[2]);
  // The field widths 10, 10 and 20 plus a 4-byte word for each of the three slots.
  EXPECT_EQ(10u + 10 + 20 + 12, w[3]);
  EXPECT_EQ(52u, h.GetRecordSize());
  // Entries in image order, each past its field's word.
  const char* names[] = {"BID", "ASK", "NEWS"};
  // BID's data follows its word at 4; ASK's starts at 4 + 10 + 4 = 18 and NEWS's at 18 + 10 + 4 =
  // 32.
  const uint32_t offsets[] = {4, 18, 32};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    uint32_t entry = 0, offset = 0;
    MoxCacheFid* f = Fid(names[i]);
    h.GetFidFromTemplate(f, entry, offset);
    EXPECT_EQ(79u + 3 * i, entry);
    EXPECT_EQ(offsets[i], offset);
    EXPECT_EQ(entry, w[4 + c.cache.FidIndex(f) % 79]);
  }
  EXPECT_EQ("news", Text("NEWS"));
  // Rebuilding replaces the template and its bytes.
  const uint64_t bytes = c.cache.BytesAccounted();
  ASSERT_CACHE(0, h.BuildTemplateFromCache());
  EXPECT_EQ(bytes, c.cache.BytesAccounted());
  // Deleting the item gives its template's bytes back.
  const uint64_t item = h.Item()->allocated;
  ASSERT_CACHE(0, h.Delete());
  EXPECT_EQ(bytes - item - 368, c.cache.BytesAccounted());
}

TEST_F(PerItem, FieldsOneHashSizeApartShareABucketInOrder) {
  Insert("^1|1");
  // Two cache fields whose indexes differ by the hash size.
  MoxCacheFid* first = Fid("S20");
  ASSERT_NE(first, nullptr);
  MoxCacheFid* second = c.cache.FidAt(c.cache.FidIndex(first) + 79);
  ASSERT_NE(second, nullptr);
  // GenerateTemplate takes its fields as a list chained through updateLink and unlinks them as it
  // goes, which the check after the call confirms.
  first->updateLink = second;
  ASSERT_CACHE(0, h.GenerateTemplate(first, 2));
  EXPECT_EQ(nullptr, first->updateLink);
  const uint32_t bucket = c.cache.FidIndex(first) % 79;
  const std::vector<uint32_t> w = Words();
  ASSERT_EQ(356u / 4, w.size());
  EXPECT_EQ(79u, w[4 + bucket]);
  // The bucket points to entry 79, whose next index 82 leads to the second field, and 0 ends the
  // chain. The second offset is 4 + 4 bytes of data + the next 4-byte word = 12.
  EXPECT_EQ((std::vector<uint32_t>{c.cache.FidIndex(first), 4, 82, c.cache.FidIndex(second), 12, 0}),
            std::vector<uint32_t>(w.begin() + 4 + 79, w.begin() + 4 + 85));
  uint32_t entry = 0, offset = 0;
  h.GetFidFromTemplate(second, entry, offset);
  EXPECT_EQ(82u, entry);
  EXPECT_EQ(12u, offset);
  // BID is in the image but was not in the list, so the generated template doesn't know it.
  h.GetFidFromTemplate(Fid("BID"), entry, offset);
  EXPECT_EQ(0u, entry);

  h.PrintTemplate();
  char line[128];
  std::string want = "\nTemplate Information:\n\nSubject=A\n\nTemplate size allocated  : 356\n"
                     "Template size used       : 356\nHash size                : 79\n\n"
                     "Template array\n   [bucket]   [FID] [offset] [next index]\n";
  // Runs of empty buckets print as one "..." line, which is expected only if there are buckets
  // before or after the used one; the last bucket is 78.
  if (bucket > 0) want += "   ...\n";
  std::snprintf(line, sizeof line, "   [%5u]   %5u    %5u      %5u\n", bucket,
                c.cache.FidIndex(first), 4u, 82u);
  want += line;
  std::snprintf(line, sizeof line, "             %5u    %5u      %5u\n", c.cache.FidIndex(second),
                12u, 0u);
  want += line;
  if (bucket < 78) want += "   ...\n";
  EXPECT_EQ(want, c.file.Text());
}

TEST_F(PerItem, PrintWithoutTemplate) {
  Msg m(d.dict, 0, "^1|1");
  ASSERT_CACHE(0, c.cache.Insert("A", &m.msg, &h));
  h.PrintTemplate();
  EXPECT_EQ("\nNo per-item template for this subject.\n", c.file.Text());
  EXPECT_EQ(0u, h.GetRecordSize());
}

TEST_F(PerItem, GenerateNeedsFields) {
  Insert("^1|1");
  EXPECT_CACHE(1, h.GenerateTemplate(nullptr, 1));
  EXPECT_CACHE(1, h.GenerateTemplate(Fid("BID"), 0));
}

TEST_F(PerItem, UpdateAddingAFieldPutsItAtTheOldEnd) {
  Insert("^1|1^2|2");
  ASSERT_EQ(28u, h.ImageLength());
  MoxMsg changes;
  // 17 reports that the image grew. NEWS comes second in the update, but its slot of 4 + 20 bytes
  // is appended after the 28 existing ones.
  EXPECT_CACHE(17, Update("^1|10^8|news^2|2", &changes));
  EXPECT_EQ(52u, h.ImageLength());
  uint32_t entry = 0, offset = 0;
  h.GetFidFromTemplate(Fid("NEWS"), entry, offset);
  EXPECT_EQ(28u + 4, offset);
  EXPECT_EQ("news", Text("NEWS"));
  EXPECT_EQ("10", Text("BID"));
  EXPECT_EQ(c.cache.FidIndex(Fid("NEWS")), SlotWord("NEWS"));
  const std::vector<uint32_t> w = Words();
  EXPECT_EQ(368u, w[0]);
  EXPECT_EQ(368u, w[1]);
  EXPECT_EQ(88u, w[2]);
  EXPECT_EQ(52u, w[3]);
  // Changes are listed in image order, not update order. ASK counts as changed although its text
  // is still "2", since delta processing is off; compare OnlyWrittenFieldsAreMarked.
  EXPECT_EQ("BID=1 ASK=1 NEWS=1", ChangesText(changes));
  EXPECT_TRUE(NoUpdateState(c.cache));
  // The image walks as slots with the new field at its end.
  MoxCacheMsg again;
  ASSERT_CACHE(0, c.cache.Find("A", &again));
  EXPECT_EQ(52u, again.ImageLength());
}

TEST_F(PerItem, WithoutFieldAdditionNewFieldsAreTracedAndSkipped) {
  Insert("^1|1");
  c.cache.AllowUpdateFidAddition(0);
  // The result is 0, not 17, because nothing was added. BID follows the skipped NEWS and is still
  // written.
  EXPECT_CACHE(0, Update("^8|news^1|9^9999|x"));
  EXPECT_EQ("9", Text("BID"));
  EXPECT_EQ("<absent>", Text("NEWS"));
  EXPECT_NE(c.file.Text().find("\nSkipping update NEWS (STRING/20)\nsince not in initial cached "
                               "message (string).\nSubject=A\n"),
            std::string::npos);
}

TEST_F(PerItem, GrowthRefusedLeavesImageAndTemplate) {
  struct Limit {
    const char* name;
    bool message;  // else the cache size
    const char* text;
  };
  for (const Limit& l :
       {Limit{"message size", true,
              "\nUnable to expand message since new message\nsize 28 would exceed maximum message "
              "size 20.\nSubject=A\n"},
        Limit{"cache size", false, "\nUnable to expand message since new cache\nsize "}}) {
    SCOPED_TRACE(l.name);
    Insert("^1|1");
    const std::vector<uint32_t> words = Words();
    const std::vector<uint8_t> image = Image(h);
    if (l.message)
      c.cache.SetMaxMessageSize(20);
    else
      c.cache.SetMaxCacheSize(c.cache.BytesAccounted() + 20);
    EXPECT_CACHE(12, Update("^2|x"));
    EXPECT_EQ(words, Words());
    EXPECT_EQ(Hex(image), Hex(Image(h)));
    EXPECT_TRUE(NoUpdateState(c.cache));
    EXPECT_NE(c.file.Text().find(l.text), std::string::npos);
    // The limits are lifted before the next round, which inserts the item again.
    c.cache.SetMaxMessageSize(moxcache::kNoLimit);
    c.cache.SetMaxCacheSize(moxcache::kNoLimit);
    ASSERT_CACHE(0, h.Delete());
  }
}

TEST_F(PerItem, MalformedTextEndsTheWalk) {
  Insert("^1|1^2|2");
  // The bad field number stops the walk without an error: BID, before it, is written, and ASK,
  // after it, keeps its old value.
  EXPECT_CACHE(0, Update("^1|3^-|x^2|4"));
  EXPECT_EQ("3", Text("BID"));
  EXPECT_EQ("2", Text("ASK"));
}

TEST_F(PerItem, RippleCopiesTheSmallerWidth) {
  Insert("^3|1234567^4|^5|after");
  EXPECT_CACHE(0, Update("^3|9", nullptr, true));
  EXPECT_EQ("9", Text("TRADE"));
  // The old TRADE value moves to TRADE_1 cut to that field's 5 bytes; the intact AFTER shows that
  // the copy didn't run into the next slot.
  EXPECT_EQ("12345", Text("TRADE_1"));
  EXPECT_EQ("after", Text("AFTER"));
}

TEST_F(PerItem, TemplateFromMessageLinksEachFieldOnce) {
  Insert("^1|1^2|2");
  Msg m(d.dict, 0, "^2|a^1|b^2|c");
  ASSERT_CACHE(0, h.BuildTemplateFromMsg(&m.msg));
  // ASK appears twice in the message but gets one entry, so two entries of 3 words follow the
  // buckets.
  EXPECT_EQ(79u + 6, Words()[2]);
  uint32_t entry = 0, offset = 0;
  h.GetFidFromTemplate(Fid("ASK"), entry, offset);
  // Offsets follow the message order, with ASK first, while the image still has BID there. Text()
  // would read the wrong slots after this.
  EXPECT_EQ(4u, offset);
  EXPECT_TRUE(NoUpdateState(c.cache));
  EXPECT_CACHE(1, h.BuildTemplateFromMsg(nullptr));
}

class PerItemDelta : public PerItem {
 protected:
  PerItemDelta() : PerItem(true, true) {}
};

TEST_F(PerItemDelta, OnlyWrittenFieldsAreMarked) {
  Insert("^1|1^2|2");
  const uint32_t bid = c.cache.FidIndex(Fid("BID"));
  const uint32_t ask = c.cache.FidIndex(Fid("ASK"));
  MoxMsg changes;
  EXPECT_CACHE(0, Update("^1|1^2|3", &changes));
  // BID was sent with the value it already had, so it is reported as unchanged and its slot word
  // stays unmarked.
  EXPECT_EQ("BID=0 ASK=1", ChangesText(changes));
  EXPECT_EQ(bid, SlotWord("BID"));
  EXPECT_EQ(ask | moxcache::kDeltaBit, SlotWord("ASK"));
  // A new field comes marked.
  EXPECT_CACHE(17, Update("^8|n"));
  EXPECT_EQ(c.cache.FidIndex(Fid("NEWS")) | moxcache::kDeltaBit, SlotWord("NEWS"));
  EXPECT_EQ("n", Text("NEWS"));
}

class PerItemText : public PerItem {
 protected:
  explicit PerItemText(bool perItemTemplates = true)
      : PerItem(false, false, true, perItemTemplates) {}
  // Lets h.Update choose the path and doesn't clear the update lists, so a NoUpdateState check
  // afterwards tests Update's own cleanup.
  MoxErr Routed(const std::string& fields, MoxMsg* changes = nullptr) {
    Msg m(d.dict, 0, fields);
    EXPECT_EQ(0, m.result.code);
    return h.Update(&m.msg, changes);
  }
};

TEST_F(PerItemText, InsertBuildsTheTemplateAndUpdatesGoThroughIt) {
  Msg m(d.dict, 0, "^1|1^2|2^8|news");
  ASSERT_CACHE(0, c.cache.Insert("A", &m.msg, &h));
  ASSERT_NE(nullptr, h.Item()->itemTemplate);
  const std::vector<uint32_t> w = Words();
  EXPECT_EQ((std::vector<uint32_t>{368, 368, 88, 52}), std::vector<uint32_t>(w.begin(), w.begin() + 4));
  MoxMsg changes;
  EXPECT_CACHE(17, Routed("^1|10^7|1500^2|2", &changes));
  EXPECT_EQ("BID=1 ASK=1 VOLUME=1", ChangesText(changes));
  uint32_t entry = 0, offset = 0;
  h.GetFidFromTemplate(Fid("VOLUME"), entry, offset);
  EXPECT_EQ(52u + 4, offset);
  EXPECT_EQ("1500", Text("VOLUME"));
  EXPECT_EQ("10", Text("BID"));
  EXPECT_TRUE(NoUpdateState(c.cache));
  // Escapes through the routed path.
  EXPECT_CACHE(0, Routed("^8|![2`WS"));
  // The escape moves the write position to 2, so "WS" replaces only the last two characters of
  // "news".
  EXPECT_EQ("neWS", Text("NEWS"));
  // A new handle finds the item and its template.
  MoxCacheMsg again;
  ASSERT_CACHE(0, c.cache.Find("A", &again));
  EXPECT_EQ(h.Item()->itemTemplate, again.Item()->itemTemplate);
  // 52 bytes plus VOLUME's 4-byte word and 15-byte width; the partial update of NEWS added
  // nothing.
  EXPECT_EQ(71u, again.ImageLength());
}

class PerItemTextOff : public PerItemText {
 protected:
  PerItemTextOff() : PerItemText(false) {}
};

TEST_F(PerItemTextOff, WithoutPerItemTemplatesTheSlotMergeApplies) {
  Msg m(d.dict, 0, "^1|1^2|2");
  ASSERT_CACHE(0, c.cache.Insert("A", &m.msg, &h));
  EXPECT_EQ(nullptr, h.Item()->itemTemplate);
  // Updates still succeed without a template, and the record size stays 0 because it is read from
  // the template.
  EXPECT_CACHE(0, Routed("^1|10"));
  EXPECT_EQ(0u, h.GetRecordSize());
  h.PrintTemplate();
  EXPECT_NE(c.file.Text().find("\nNo per-item template for this subject.\n"), std::string::npos);
}

}  // namespace
