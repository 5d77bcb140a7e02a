// Updates merged into native images: values by field type, delta processing,
// change marks, the changes message, the traces of skipped fields, and no
// per-update state left on the cache fields afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/cache_helpers.h"

using cachetest::Cache;
using cachetest::ChangesText;
using cachetest::NoUpdateState;
using cachetest::Packed;
using cachetest::Received;

namespace {

// Applies updates to cached native images and checks four results: the changes message, the fields
// left marked, the image read back as a message, and the log. Small builders make the image, the
// update and the expected image from the same field names in the same order, so that a MergeCase
// row can be checked on packed bytes. NativeMerge runs the rows; the CacheUpdate tests after it
// cover refused calls, skipped nested fields, nesting depth, the two slot-copying calls, the hex
// dump and page updates. Several of them also require that the cache fields hold no per-update
// state once a merge is over.
void Nested(MoxMsg& m, int32_t x, unsigned char hint) {
  MoxMsg inner;
  inner.Append("X", x);
  MoxField n("N", MOXMSG_MESSAGE, 0, &inner, MOXMSG_UINT, 1, &hint);
  m.Append(&n);
}

// B is 1 whatever the arguments are, so between two of these messages it can count as changed only
// when delta processing is off.
void Scalars(MoxMsg& m, int32_t i, double r, const char* s, unsigned short u) {
  m.Append("I", i);
  m.Append("R", r);
  m.Append("S", s);
  m.Append("U", u);
  m.Append("B", MOXMSG_BOOLEAN, static_cast<unsigned char>(1));
}

// T follows S with a fixed value, so a hint written with the wrong length would show as damage to
// T. The size of S counts its NUL: "abd" goes in as 4 bytes, the STRING/4 of the expected trace.
void WithHint(MoxMsg& m, const char* s, MoxMsg_type hintType, uint32_t hintSize,
              const void* hint) {
  m.Append("S", MOXMSG_STRING, uint32_t(std::strlen(s) + 1), s, hintType, hintSize, hint);
  m.Append("T", int32_t(77));
}

// Only the second element varies, so a comparison that stopped after the first would miss the
// change.
void Array(MoxMsg& m, uint16_t second) {
  uint16_t v[2] = {1, second};
  m.Append("V", v, 2, MOXMSG_UINT, 2);
}

// The value stays 2.0, so two messages made here can differ in the hint alone.
void Price(MoxMsg& m, unsigned char hint) {
  double v = 2.0;
  m.Append("P", MOXMSG_REAL, 8, &v, MOXMSG_UINT, 1, &hint);
}

const unsigned char kNine = 9, kTen = 10;
const uint16_t kWide = 0x0102;

// One row: the cache settings, the builders for the messages, and what must hold after the last
// update. An empty traces list is a check as well: the log must then contain no "Skipping".
struct MergeCase {
  const char* name;
  void (*image)(MoxMsg&);
  void (*update)(MoxMsg&);
  bool delta;
  bool keep;
  int repeats;           // times the update is applied; the last one is checked
  const char* changes;   // the changes message of the last update
  const char* marked;    // top-level fields marked afterwards
  void (*after)(MoxMsg&);  // the image afterwards, as a message
  std::vector<std::string> traces;
};
// gtest finds this by argument-dependent lookup when it prints a row. Names repeat among the rows,
// and the settings added here tell those apart.
void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name << (c.delta ? " delta" : "") << (c.keep ? " marks" : "");
}

void ScalarImage(MoxMsg& m) { Scalars(m, 5, 1.5, "abc", 7); }
// The image fixes the slot at 7 bytes, six letters and the NUL. An update of "ab" brings 3 bytes
// and the rest is zeroed; "abcdefghij" brings 11, of which the first 7 are kept, so the slot then
// ends in 'g' with no NUL.
void LongString(MoxMsg& m) { m.Append("S", "abcdef"); }
// A field of 4 bytes. "AB" at offset 1 gives "wABz"; at offset 3 it would end at 5, past the 4
// bytes, so the whole partial is skipped and P is missing from the changes message.
void PartialImage(MoxMsg& m) { m.Append("P", "wxyz", 4, 0); }
// The hint of N is 9 here and 10 in the updates. It is replaced only in the row where X changes
// and marks are kept; without marks, or with X unchanged, N is reported as 0 and keeps its 9.
void NestedImage(MoxMsg& m) { Nested(m, 1, kNine); }
// The cached hint is one byte. A two-byte hint is skipped while the new text is still stored; a
// one-byte hint of another value makes S count as changed even when the text is the same.
void HintImage(MoxMsg& m) { WithHint(m, "abc", MOXMSG_UINT, 1, &kNine); }

class NativeMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(NativeMerge, ByFieldType) {
  const MergeCase& t = GetParam();
  Cache c(4, false);
  // Both settings go in before Activate, as delta processing is locked once the cache is active.
  c.cache.SetKeepDeltaFids(t.keep);
  c.cache.SetDeltaProcessing(t.delta);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  MoxMsg other, image, update;
  other.Append("D", int32_t(1));  // a field the cache knows from another item
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("OTHER", &other, &h));
  t.image(image);
  Received imageRx(image);
  ASSERT_CACHE(0, c.cache.Insert("ITEM", &imageRx.msg, &h));
  MoxCacheView all;
  // Clears the marks first, so that those collected below come from the updates alone.
  ASSERT_CACHE(0, h.ClearDeltas(&all));

  t.update(update);
  Received updateRx(update);
  MoxMsg changes;
  // The changes message is emptied each round and describes the last update only, while marks stay
  // from earlier rounds. For a string sent twice, the second round reports S=0, yet S is still
  // marked from the first.
  for (int i = 0; i < t.repeats; ++i) {
    changes.ReUse();
    ASSERT_CACHE(0, h.Update(&updateRx.msg, &changes));
    EXPECT_TRUE(NoUpdateState(c.cache));
  }
  EXPECT_EQ(t.changes, ChangesText(changes));

  std::string marked;
  MoxCacheField f(&h);
  for (uint32_t e = f.First(); e == 0; e = f.Next())
    if (f.Changed()) marked += (marked.empty() ? "" : " ") + std::string(f.Name());
  EXPECT_EQ(t.marked, marked);

  MoxMsg extracted, expected;
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&extracted, nullptr));
  t.after(expected);
  // Comparing packed bytes covers field order, sizes, hints and the zero bytes behind a shortened
  // string, which a comparison of values could miss.
  EXPECT_EQ(cachetest::Hex(Packed(expected)), cachetest::Hex(Packed(extracted)));

  const std::string log = c.file.Text();
  for (const std::string& text : t.traces) EXPECT_NE(std::string::npos, log.find(text)) << log;
  if (t.traces.empty()) {
    EXPECT_EQ(std::string::npos, log.find("Skipping")) << log;
  }
}

// The changes message lists each update field that found its place in the image, with 1 for
// changed and 0 for unchanged; skipped fields are left out. With delta processing off, a field
// counts as changed even when its value is equal. Fields inside a nested message come before the
// message itself, as in "X=1 N=0".
INSTANTIATE_TEST_SUITE_P(
    Fields, NativeMerge,
    ::testing::Values(
        MergeCase{"RepeatEveryValue", ScalarImage, ScalarImage, true, true, 1,
                  "I=0 R=0 S=0 U=0 B=0", "", ScalarImage, {}},
        MergeCase{"RepeatEveryValue", ScalarImage, ScalarImage, false, true, 1,
                  "I=1 R=1 S=1 U=1 B=1", "I R S U B", ScalarImage, {}},
        MergeCase{"RepeatEveryValue", ScalarImage, ScalarImage, true, false, 1,
                  "I=0 R=0 S=0 U=0 B=0", "", ScalarImage, {}},
        MergeCase{"ChangedScalars", ScalarImage,
                  [](MoxMsg& m) {
                    m.Append("I", int32_t(6));
                    // R repeats the cached 1.5, so it is listed as 0 and not marked. S and B are
                    // not sent: they keep their values and are not listed.
                    m.Append("R", 1.5);
                    m.Append("U", static_cast<unsigned short>(8));
                  },
                  true, true, 1, "I=1 R=0 U=1", "I U",
                  [](MoxMsg& m) { Scalars(m, 6, 1.5, "abc", 8); }, {}},
        MergeCase{"ChangedScalars", ScalarImage,
                  [](MoxMsg& m) {
                    m.Append("I", int32_t(6));
                    m.Append("R", 1.5);
                  },
                  false, false, 1, "I=1 R=1", "",
                  [](MoxMsg& m) { Scalars(m, 6, 1.5, "abc", 7); }, {}},
        MergeCase{"ShorterStringZeroFills", LongString, [](MoxMsg& m) { m.Append("S", "ab"); },
                  true, true, 1, "S=1", "S",
                  [](MoxMsg& m) { m.Append("S", MOXMSG_STRING, 7, "ab\0\0\0\0\0"); }, {}},
        MergeCase{"ShorterStringSentAgain", LongString, [](MoxMsg& m) { m.Append("S", "ab"); },
                  true, true, 2, "S=0", "S",
                  [](MoxMsg& m) { m.Append("S", MOXMSG_STRING, 7, "ab\0\0\0\0\0"); }, {}},
        MergeCase{"LongerStringIsCut", LongString,
                  [](MoxMsg& m) { m.Append("S", "abcdefghij"); }, true, false, 1, "S=1", "",
                  [](MoxMsg& m) { m.Append("S", MOXMSG_STRING, 7, "abcdefg"); }, {}},
        MergeCase{"Partial", PartialImage, [](MoxMsg& m) { m.Append("P", "AB", 2, 1); }, true,
                  true, 1, "P=1", "P", [](MoxMsg& m) { m.Append("P", "wABz", 4, 0); }, {}},
        MergeCase{"PartialPastItsField", PartialImage,
                  [](MoxMsg& m) { m.Append("P", "AB", 2, 3); }, true, true, 1, "", "",
                  PartialImage,
                  {"\nSkipping bad partial P since\noffset(3) + length(2) > fsize(4).\n"
                   "Subject=ITEM\n"}},
        MergeCase{"AbsentFields", [](MoxMsg& m) { m.Append("A", int32_t(1)); },
                  [](MoxMsg& m) {
                    m.Append("S", "x");
                    // The cache knows D through the item OTHER, but C through no item, which is
                    // why their traces give different reasons.
                    m.Append("D", int32_t(2));
                    m.Append("C", int32_t(3));
                    // Sent last, to show that the merge goes on after skipped fields; its value is
                    // the cached one, hence A=0.
                    m.Append("A", int32_t(1));
                  },
                  true, true, 1, "A=0", "", [](MoxMsg& m) { m.Append("A", int32_t(1)); },
                  {"\nSkipping update S (STRING/2)\nsince not in initial cached message.\n"
                   "Subject=ITEM\n",
                   "\nSkipping update D (INT/4)\nsince not in initial cached message.\n",
                   "\nSkipping update C (INT/4)\nsince not in cached data dictionary.\n"}},
        MergeCase{"NestedChanged", NestedImage, [](MoxMsg& m) { Nested(m, 2, kTen); }, true,
                  false, 1, "X=1 N=0", "", [](MoxMsg& m) { Nested(m, 2, kNine); }, {}},
        MergeCase{"NestedChanged", NestedImage, [](MoxMsg& m) { Nested(m, 2, kTen); }, true,
                  true, 1, "X=1 N=1", "N", [](MoxMsg& m) { Nested(m, 2, kTen); }, {}},
        MergeCase{"NestedUnchanged", NestedImage, [](MoxMsg& m) { Nested(m, 1, kTen); }, true,
                  true, 1, "X=0 N=0", "", NestedImage, {}},
        MergeCase{"HintOfAnotherSizeLeavesTheNextEntry", HintImage,
                  [](MoxMsg& m) { WithHint(m, "abd", MOXMSG_UINT, 2, &kWide); }, true, true, 1,
                  "S=1 T=0", "S", [](MoxMsg& m) { WithHint(m, "abd", MOXMSG_UINT, 1, &kNine); },
                  {"\nSkipping hint of update S (STRING/4)\nsince its size (2) is not the "
                   "cached hint size (1).\n"}},
        MergeCase{"OnlyTheHintChanged", HintImage,
                  [](MoxMsg& m) { WithHint(m, "abc", MOXMSG_UINT, 1, &kTen); }, true, true, 1,
                  "S=1 T=0", "S", [](MoxMsg& m) { WithHint(m, "abc", MOXMSG_UINT, 1, &kTen); },
                  {}},
        MergeCase{"ArrayChanged", [](MoxMsg& m) { Array(m, 2); },
                  [](MoxMsg& m) { Array(m, 3); }, true, true, 1, "V=1", "V",
                  [](MoxMsg& m) { Array(m, 3); }, {}},
        MergeCase{"ArrayUnchanged", [](MoxMsg& m) { Array(m, 2); },
                  [](MoxMsg& m) { Array(m, 2); }, true, true, 1, "V=0", "",
                  [](MoxMsg& m) { Array(m, 2); }, {}},
        // A field repeated in the image: the first place takes the update
        // (one value pointer per cache field and update).
        MergeCase{"FieldTwiceInTheImage",
                  [](MoxMsg& m) {
                    m.Append("A", int32_t(1));
                    m.Append("A", int32_t(1));
                  },
                  [](MoxMsg& m) { m.Append("A", int32_t(2)); }, true, true, 1, "A=1", "A",
                  [](MoxMsg& m) {
                    // The second A keeps its 1, and the field is reported and marked once.
                    m.Append("A", int32_t(2));
                    m.Append("A", int32_t(1));
                  },
                  {}},
        MergeCase{"RealHintChanged", [](MoxMsg& m) { Price(m, 9); },
                  [](MoxMsg& m) { Price(m, 10); }, true, true, 1, "P=1", "P",
                  [](MoxMsg& m) { Price(m, 10); }, {}}));

TEST(CacheUpdate, EntryChecksAndRouting) {
  Cache c;
  MoxMsg m, changes;
  m.Append("A", int32_t(1));
  MoxCacheMsg h;
  EXPECT_CACHE(1, h.Update(&m, &changes));  // unbound
  ASSERT_CACHE(0, c.cache.Insert("S", &m, &h));
  EXPECT_CACHE(1, h.Update(nullptr, &changes));
  EXPECT_CACHE(0, h.Update(&m, nullptr));  // the changes message is optional
  // An arbitrary start value: the refused call must leave it alone.
  int changed = 7;
  EXPECT_CACHE(1, h.UpdateSelfDesc(&m, nullptr, changed, &changes));
  EXPECT_EQ(7, changed);
  EXPECT_TRUE(NoUpdateState(c.cache));
  EXPECT_EQ(nullptr, h.SearchFid(0, "A", MOXMSG_INT, 0));  // only during a merge
}

TEST(CacheUpdate, KeepsNoStateOnAnyWayOut) {
  Cache c(4, false);
  c.cache.SetDeltaProcessing(1);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  MoxMsg image, bad, changes;
  image.Append("A", int32_t(1));
  Nested(image, 1, kNine);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &image, &h));
  // A nested update that skips fields at both levels, then one whose kind
  // no native image takes.
  MoxMsg inner;
  // The cached N holds only X, so Q and P are both skipped inside it, and Z is skipped at the top
  // level. Skipped fields do not fail the update, and N is still listed, as unchanged.
  inner.Append("Q", int32_t(1));
  inner.Append("P", "AB", 2, 0);
  MoxField n("N", MOXMSG_MESSAGE, 0, &inner, MOXMSG_UINT, 1, &kNine);
  bad.Append(&n);
  bad.Append("Z", "zz");
  EXPECT_CACHE(0, h.Update(&bad, &changes));
  EXPECT_TRUE(NoUpdateState(c.cache));
  EXPECT_EQ("N=0", ChangesText(changes));
}

// Nesting as deep as an image may be, and an update nested deeper still.
TEST(CacheUpdate, DeepNestingIsBounded) {
  Cache c;
  // Packs a chain of depth + 1 messages with V in the innermost. It is filled from the inside out,
  // so that each level is complete before its parent takes it in.
  auto chain = [](int depth, int32_t value) {
    std::vector<MoxMsg> levels(depth + 1);
    levels[depth].Append("V", value);
    for (int i = depth; i > 0; --i) levels[i - 1].Append("N", &levels[i]);
    std::vector<uint8_t> bytes = Packed(levels[0]);
    return bytes;
  };
  int deepest = 0;
  MoxCacheMsg h;
  // Depths rise, so deepest ends as the greatest one accepted: 255 passes, while 256 and 300 must
  // be refused.
  for (int depth : {255, 256, 300}) {
    std::vector<uint8_t> bytes = chain(depth, 1);
    MoxMsg m;
    ASSERT_EQ(0, m.UnPack(reinterpret_cast<char*>(bytes.data()), uint32_t(bytes.size())).code);
    if (c.cache.Insert("DEEP", &m, &h).code == 0) deepest = depth;
  }
  ASSERT_EQ(255, deepest);
  std::vector<uint8_t> bytes = chain(255, 1);
  MoxMsg image;
  ASSERT_EQ(0, image.UnPack(reinterpret_cast<char*>(bytes.data()), uint32_t(bytes.size())).code);
  ASSERT_CACHE(0, c.cache.Insert("DEEPEST", &image, &h));
  // V lies at level 300 in the update but at level 255 in the image, so no level has it in both.
  // The update succeeds and the image must come back byte for byte.
  std::vector<uint8_t> deeper = chain(300, 2);
  MoxMsg update, changes;
  ASSERT_EQ(0, update.UnPack(reinterpret_cast<char*>(deeper.data()), uint32_t(deeper.size())).code);
  EXPECT_CACHE(0, h.Update(&update, &changes));
  EXPECT_TRUE(NoUpdateState(c.cache));
  MoxMsg out;
  EXPECT_CACHE(0, h.MsgDataMoxMsg(&out, nullptr));
  EXPECT_EQ(cachetest::Hex(bytes), cachetest::Hex(Packed(out)));
}

TEST(CacheUpdate, DeltaProcessingCopies) {
  Cache c(4, false);
  c.cache.SetDeltaProcessing(1);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  MoxMsg m;
  m.Append("A", int32_t(1));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &m, &h));
  char slot[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  // Two bytes are copied into the six-byte slot and the other four zeroed. The result is 1 when
  // the slot changed and 0 when it already held the value.
  EXPECT_EQ(1u, h.DeltaProcessing(slot, "ab", 2, 6));
  EXPECT_EQ(std::string("ab\0\0\0\0", 6), std::string(slot, 6));
  EXPECT_EQ(0u, h.DeltaProcessing(slot, "ab", 2, 6));
  EXPECT_EQ(1u, h.DeltaProcessing(slot, "abcdefgh", 8, 6));  // cut to the slot
  EXPECT_EQ(std::string("abcdef"), std::string(slot, 6));
  // Only the six bytes that fit are compared, so the differing XX does not count as a change.
  EXPECT_EQ(0u, h.DeltaProcessing(slot, "abcdefXX", 8, 6));
  // The text form: one NUL after the text and one in the last byte.
  EXPECT_EQ(1u, h.FastDeltaProcessing(slot, "xy", 2, 6));
  // From "abcdef", the text replaces a and b, its NUL replaces c and the closing NUL replaces f; d
  // and e stay, as the gap is not cleared.
  EXPECT_EQ(std::string("xy\0de\0", 6), std::string(slot, 6));
  EXPECT_EQ(0u, h.FastDeltaProcessing(slot, "xy", 2, 6));
  c.cache.SetDeltaProcessing(0);  // locked once active: still on
  EXPECT_EQ(0u, h.FastDeltaProcessing(slot, "xy", 2, 6));
}

// The dump of the update's bytes follows a merge that met a bad field, when
// the trace is on.
TEST(CacheUpdate, DumpHexOnlyAfterABadField) {
  for (bool bad : {false, true}) {
    for (bool dump : {false, true}) {
      // A new cache for each of the four combinations, so each starts with its own log and trace
      // settings.
      Cache c;
      if (dump) c.file.log()->TraceEnable("DUMP_HEX");
      MoxMsg image, update;
      image.Append("A", int32_t(1));
      // Z is not in the image, which makes it the bad field; the update itself still answers 0.
      update.Append(bad ? "Z" : "A", int32_t(2));
      MoxCacheMsg h;
      ASSERT_CACHE(0, c.cache.Insert("S", &image, &h));
      EXPECT_CACHE(0, h.Update(&update, nullptr));
      char hex[16];
      // The first four packed bytes serve as the text to look for. The casts matter where char is
      // signed: a byte such as 0xCE would otherwise print as ffffffce.
      std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x",
                    static_cast<unsigned char>(update.Packed()[0]),
                    static_cast<unsigned char>(update.Packed()[1]),
                    static_cast<unsigned char>(update.Packed()[2]),
                    static_cast<unsigned char>(update.Packed()[3]));
      EXPECT_EQ(bad && dump, c.file.Text().find(hex) != std::string::npos)
          << "bad " << bad << " dump " << dump << "\n" << c.file.Text();
      // The flag is cleared: a clean update after a bad one dumps nothing more.
      const size_t before = c.file.Text().size();
      update.ReUse();
      update.Append("A", int32_t(3));
      EXPECT_CACHE(0, h.Update(&update, nullptr));
      // Comparing the log's size catches any further trace, not just a second dump.
      EXPECT_EQ(before, c.file.Text().size());
    }
  }
}

TEST(CacheUpdate, PageUpdateIntoANativeImage) {
  Cache c;
  MoxMsg image;
  image.Append("A", int32_t(1));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &image, &h));
  // A page update into a native image is traced with the image's format id.
  MoxMsg page;
  std::string text = "\x1b[1;1Hhello";
  page.UnPack(nullptr, nullptr, reinterpret_cast<unsigned char*>(&text[0]), MOXMSG_ANSIPAGE);
  // Makes sure that the message really is a page, so that the refusal below is about its kind.
  ASSERT_EQ(MOXMSG_KIND_ANSIPAGE, page.Kind());
  // Unlike a field that does not fit, which is skipped with result 0, a page fails the whole
  // update.
  EXPECT_CACHE(1, h.Update(&page, nullptr));
  EXPECT_NE(std::string::npos,
            c.file.Text().find("\nAttempting to apply ANSI page update to data that is not "
                               "cached in ANSI page format\nSubject=S : Cache Format id : 0\n"));
  EXPECT_TRUE(NoUpdateState(c.cache));
}

}  // namespace
