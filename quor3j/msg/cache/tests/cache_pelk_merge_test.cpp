// Pelkline slot images in text and binary mode: text slots laid out on
// insert, updates merged with the ripple rule and field addition, binary
// record layouts, and the images extracted as Pelkline text and GForm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/cache_gform.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/pelk_text_helpers.h"

using namespace cachetest;

namespace {

constexpr uint16_t kPosFids = 22;
constexpr uint16_t kNumFids = 24;  // then -1 and -2

// The dictionary's entries; dictionaries made from it read it in place.
MoxMsg_pelk gTable[kNumFids + 1];

// LAST ripples to LAST_1, LAST_1 to LAST_2.
MoxMsg_pelk* Table(uint16_t volSize) {
  MoxMsg_pelk* table = gTable;
  std::memset(gTable, 0, sizeof gTable);
  table[1] = {"LAST", 2, 0, 8, 0, MOXMSG_REAL, 5};
  table[2] = {"LAST_1", 3, 0, 8, 0, MOXMSG_REAL, 7};
  table[3] = {"LAST_2", 0, 0, 8, 0, MOXMSG_REAL, 7};
  table[4] = {"VOL", 0, 0, volSize, 0, MOXMSG_INT, 4};
  table[5] = {"NAME", 0, 0, 6, 0, MOXMSG_STRING, 5};
  table[6] = {"BIG", 0, 0, 8, 0, MOXMSG_INT, 4};
  table[7] = {"TEXT1", 0, 0, 9000, 0, MOXMSG_STRING, 6};
  table[8] = {"TEXT2", 0, 0, 9000, 0, MOXMSG_STRING, 6};
  table[22] = {"PRICE", 0, 0, 8, 0, MOXMSG_REAL, 6};
  table[23] = {"NEG", 0, 0, 4, 0, MOXMSG_STRING, 4};  // id -1
  table[24] = {"MARK", 0, 0, 4, 0, MOXMSG_INT, 5};    // id -2
  return table;
}

MoxPelkDict Dict(uint16_t volSize = 4) {
  MoxPelkDict d;
  d.SetPelkDictionary(Table(volSize), kNumFids, kPosFids);
  return d;
}

// Record text with $ ~ ^ | for FS GS RS US.
using pelktext::Rec;

std::string Readable(const char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case '\x1C': out.push_back('$'); break;
      case '\x1D': out.push_back('~'); break;
      case '\x1E': out.push_back('^'); break;
      case '\x1F': out.push_back('|'); break;
      default: out.push_back(p[i]);
    }
  }
  return out;
}

// A Pelkline record read with a dictionary; the bytes live with it.
struct Pelk {
  Pelk(const MoxPelkDict& dict, const std::string& text) : bytes(Rec(text)) {
    msg.AttachPelkDictionary(&dict);
    result = msg.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  std::string bytes;
  MoxMsg msg;
  MoxErr result;
};

struct Mode {
  bool text;
  bool flist;  // field lists (binary record layouts)
};
void PrintTo(const Mode& m, std::ostream* os) {
  *os << (m.text ? "text" : "binary") << (m.flist ? "_record" : "_slots");
}
std::string ModeName(const ::testing::TestParamInfo<Mode>& i) {
  return std::string(i.param.text ? "Text" : "Binary") + (i.param.flist ? "Record" : "Slots");
}

// A cache of Pelkline images, one item bound to h.
struct PelkCache {
  // Change marks and delta processing are locked once the cache is active.
  explicit PelkCache(Mode mode, bool fidAddition = true, bool marks = false, bool delta = false,
                     uint32_t maxMessage = moxcache::kNoLimit)
      : dict(Dict()), mode(mode) {
    c.cache.SetMaxMessageSize(maxMessage);
    c.cache.SetKeepDeltaFids(marks ? 1 : 0);
    c.cache.SetDeltaProcessing(delta ? 1 : 0);
    c.cache.SetPelkAsString(mode.text ? 1 : 0);
    c.cache.SetPelkWithFlist(mode.flist ? 1 : 0);
    c.cache.SetPerItemTemplates(0);
    c.cache.AllowUpdateFidAddition(fidAddition ? 1 : 0);
    for (const char* t : {"BAD_FIELD_DATA", "FIELD_NOT_IN_RECORD", "BAD_RECORD", "REPORT_TRUNCATE"})
      c.file.log()->TraceEnable(t);
    EXPECT_CACHE(0, c.cache.SetPelkDictionary(&dict));
    EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
  }
  MoxErr Insert(const std::string& text, const char* subject = "X.SVC.IBM") {
    Pelk m(dict, text);
    EXPECT_EQ(m.result.code, 0);
    return c.cache.Insert(subject, &m.msg, &h);
  }
  MoxErr Update(const std::string& text, MoxMsg* changes = nullptr) {
    Pelk m(dict, text);
    EXPECT_EQ(m.result.code, 0);
    return h.Update(&m.msg, changes);
  }
  // The image as Pelkline text; "code N" when the extraction failed.
  std::string Text(MoxCacheView* view = nullptr, int32_t type = 8) {
    std::vector<char> buf(20000);
    char* p = buf.data();
    const MoxErr r = h.MsgDataPelk(p, view, type);
    if (r.code != 0) return "code " + std::to_string(r.code);
    return Readable(buf.data(), size_t(p - buf.data()));
  }
  uint32_t FidOf(const char* name) {
    for (uint32_t i = 1; i < c.cache.FidCount(); ++i)
      if (std::strcmp(c.cache.Name(c.cache.FidAt(i)->name), name) == 0) return i;
    return 0;
  }
  // The value bytes of a field in the image ("" when it has none).
  std::string Slot(const char* name) {
    MoxCacheField f(&h);
    for (uint32_t e = f.First(); e == 0; e = f.Next())
      if (std::strcmp(f.Name(), name) == 0) return std::string(f.Value(), f.Fid()->size);
    return "";
  }
  // Whether a field's change mark is set.
  bool Marked(const char* name) {
    MoxCacheField f(&h);
    for (uint32_t e = f.First(); e == 0; e = f.Next())
      if (std::strcmp(f.Name(), name) == 0) return f.Changed() != 0;
    return false;
  }
  std::string Log() { return c.file.Text(); }

  MoxPelkDict dict;
  Mode mode;
  Cache c{4, false};
  MoxCacheMsg h;
};

const char kInitial[] = "$340|XX~IBM|7|0^1|10.5^2|9.5^3|8.5^4|100^5|abc$";

// --- text slots on insert

TEST(PelkTextSlots, RawTextsInSlotsOfTheTextWidth) {
  // LAST is 17 characters wide, VOL 15, NAME 6: the texts stand as they came.
  PelkCache k({true, false});
  ASSERT_CACHE(0, k.Insert("$340|XX~IBM|7|0^1|1 1/2^4|007^5|ab$"));
  std::string want;
  auto slot = [&](const char* name, const std::string& text, size_t width) {
    const uint32_t index = k.FidOf(name);
    want.append(reinterpret_cast<const char*>(&index), 4);
    want += text;
    want.append(width - text.size(), '\0');
  };
  slot("LAST", "1 1/2", 17);
  slot("VOL", "007", 15);
  slot("NAME", "ab", 6);
  const std::vector<uint8_t> image = Image(k.h);
  EXPECT_EQ(std::string(image.begin(), image.end()), want);
  EXPECT_EQ(k.h.Format(), 1);
  EXPECT_EQ(k.Log(), "");
  EXPECT_TRUE(NoUpdateState(k.c.cache));
}

struct TextSlotCase {
  const char* label;
  std::string fields;
  std::string name;  // NAME's slot
  const char* logged;
};
void PrintTo(const TextSlotCase& k, std::ostream* os) { *os << k.label; }

class PelkTextSlotValues : public ::testing::TestWithParam<TextSlotCase> {};

TEST_P(PelkTextSlotValues, FillOneSlotPerField) {
  const TextSlotCase& k = GetParam();
  PelkCache p({true, false});
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0" + k.fields + "$"));
  EXPECT_EQ(p.Slot("NAME"), k.name);
  const std::string log = p.Log();
  if (*k.logged)
    EXPECT_NE(log.find(k.logged), std::string::npos) << log;
  else
    EXPECT_EQ(log, "");
  // One slot each for NAME and VOL: 4 + 6 and 4 + 15 bytes.
  EXPECT_EQ(p.h.ImageLength(), 29u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PelkTextSlotValues,
    ::testing::Values(
        TextSlotCase{"repeated_field_later_wins", "^5|abcd^4|1^5|xy", std::string("xy\0d\0\0", 6),
                     ""},
        TextSlotCase{"repeated_longer_then_shorter", "^5|abcde^4|1^5|xy",
                     std::string("xy\0de\0", 6), ""},
        TextSlotCase{"partial_at_its_offset", "^5|ab^4|1^5|\x1b[3`Z",
                     std::string("ab\0Z\0\0", 6), ""},
        TextSlotCase{"longer_text_cut_and_reported", "^5|abcdefghij^4|1", "abcdef",
                     "\nPelkline caching error for\n Subject: X.SVC.IBM\n Fid Name: NAME\n Error: "
                     "Data went beyond end of field, causing truncation.\n"}),
    [](const ::testing::TestParamInfo<TextSlotCase>& i) { return std::string(i.param.label); });

TEST(PelkTextSlots, AnUnknownFieldStopsTheInsert) {
  // Field 6 is read by the message's dictionary but the cache's own has no
  // BIG field.
  PelkCache p({true, false});
  MoxMsg_pelk* narrow = Table(4);
  static MoxMsg_pelk copy[kNumFids + 1];
  std::memcpy(copy, narrow, sizeof copy);
  MoxPelkDict full = Dict();
  Pelk m(full, "$340|XX~IBM|7|0^4|1^6|2$");
  copy[6] = MoxMsg_pelk{};
  MoxPelkDict small;
  small.SetPelkDictionary(copy, kNumFids, kPosFids);
  Cache k(4, false);
  k.cache.SetPelkAsString(1);
  k.cache.SetPelkWithFlist(0);
  k.cache.SetPerItemTemplates(0);
  k.file.log()->TraceEnable("BAD_FIELD_DATA");
  k.cache.SetPelkDictionary(&small);
  ASSERT_CACHE(0, k.cache.Activate(0, nullptr));
  MoxCacheMsg h;
  EXPECT_CACHE(6, k.cache.Insert("X.SVC.IBM", &m.msg, &h));
  EXPECT_NE(k.file.Text().find("\nPelk field id 6 not found\nin Pelkline data dictionary "
                               "(strings).\nSubject=X.SVC.IBM\n"),
            std::string::npos);
}

// --- merges, in text and binary mode, into slot images and (binary)
// record layouts

class PelkMerge : public ::testing::TestWithParam<Mode> {};

TEST_P(PelkMerge, RippleOn316ButNotOn340Or317) {
  struct Case {
    const char* header;
    const char* text;  // the image after the update
  };
  const Case cases[] = {
      {"$316|XX~IBM", "$340|XX~IBM|7|0^1|11.5^2|10.5^3|9.5^4|100^5|abc$"},
      {"$340|XX~IBM|7|0", "$340|XX~IBM|7|0^1|11.5^2|9.5^3|8.5^4|100^5|abc$"},
      {"$317|XX~IBM", "$340|XX~IBM|7|0^1|11.5^2|9.5^3|8.5^4|100^5|abc$"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.header);
    PelkCache p(GetParam());
    ASSERT_CACHE(0, p.Insert(kInitial));
    MoxMsg changes;
    EXPECT_CACHE(0, p.Update(std::string(k.header) + "^1|11.5$", &changes));
    EXPECT_EQ(p.Text(), k.text);
    // Only the field of the update is reported; the ripple is not.
    EXPECT_EQ(ChangesText(changes), "LAST=1");
    EXPECT_EQ(p.Log(), "");
    EXPECT_TRUE(NoUpdateState(p.c.cache));
  }
}

TEST_P(PelkMerge, UnchangedValuesWithDeltaProcessing) {
  PelkCache p(GetParam(), true, false, true);
  ASSERT_CACHE(0, p.Insert(kInitial));
  MoxMsg changes;
  EXPECT_CACHE(0, p.Update("$340|XX~IBM|7|0^4|100^5|abd^1|10.5$", &changes));
  EXPECT_EQ(ChangesText(changes), "VOL=0 NAME=1 LAST=0");
}

TEST_P(PelkMerge, ChangeMarksOnWrittenFieldsOnly) {
  PelkCache p(GetParam(), true, true);
  ASSERT_CACHE(0, p.Insert(kInitial));
  EXPECT_TRUE(p.Marked("VOL"));  // a new image is marked throughout
  MoxCacheView all;
  ASSERT_CACHE(0, p.h.ClearDeltas(&all));
  EXPECT_FALSE(p.Marked("VOL"));
  EXPECT_CACHE(0, p.Update("$316|XX~IBM^1|11.5^4|7$"));
  EXPECT_TRUE(p.Marked("LAST"));
  EXPECT_TRUE(p.Marked("VOL"));
  EXPECT_FALSE(p.Marked("LAST_1"));  // the ripple field is written unmarked
  EXPECT_FALSE(p.Marked("NAME"));
  // A changes-only view gives the changed fields and clears their marks.
  MoxCacheView deltas;
  deltas.deltas = 1;
  EXPECT_EQ(p.Text(&deltas, 8), "$340|XX~IBM|7|0^1|11.5^4|7$");
  EXPECT_EQ(p.Text(&deltas, 8), "code 14");
}

TEST_P(PelkMerge, TextLongerThanItsSlotIsCutSilently) {
  PelkCache p(GetParam());
  ASSERT_CACHE(0, p.Insert(kInitial));
  EXPECT_CACHE(0, p.Update("$316|XX~IBM^5|abcdefghij$"));
  EXPECT_EQ(p.Slot("NAME"), "abcdef");
  EXPECT_EQ(p.Log(), "");
}

TEST(PelkMergeRecord, JFormUpdateIsRefusedInTextAndBinaryMode) {
  // A JForm update finds no record (the cache has no records file) and so
  // cannot be placed in a Pelkline field list.
  static MoxMsg_dict table[3];
  table[2] = MoxMsg_dict{};
  table[2].name = "REC_TYPE";
  table[2].size = 2;
  table[2].type = 9;
  table[2].nameLength = 9;
  MoxDataDict kform;
  kform.SetDataDictionary(table, 2);
  char buf[32];
  char* w = buf;
  w += kform.JFormAddMagic(w);
  w += kform.JFormAddI32(w, 2, 5);
  for (bool text : {true, false}) {
    SCOPED_TRACE(text);
    PelkCache p({text, true});
    ASSERT_CACHE(0, p.Insert(kInitial));
    ASSERT_NE(p.h.Rid(), nullptr);
    MoxMsg update;
    update.AttachDataDictionary(&kform);
    ASSERT_EQ(0, update.UnPack(buf, static_cast<uint32_t>(w - buf)).code);
    ASSERT_EQ(MOXMSG_KIND_JFORM, update.Kind());
    const std::string before = p.Text();
    EXPECT_CACHE(1, p.h.Update(&update, nullptr));
    EXPECT_NE(p.Log().find("\nCan't apply non-Pelkline data to previously\ncached Pelkline "
                           "initial image. Update ignored.\nSubject=X.SVC.IBM\n"),
              std::string::npos)
        << p.Log();
    EXPECT_EQ(p.Text(), before);
  }
}

TEST_P(PelkMerge, NewFieldsWithFieldAddition) {
  const Mode mode = GetParam();
  if (mode.flist) GTEST_SKIP() << "record layouts keep their fields";
  PelkCache p(mode);
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^1|10.5$"));
  const uint32_t before = p.h.ImageLength();
  const uint64_t bytes = p.c.cache.BytesAccounted();
  MoxMsg changes;
  EXPECT_CACHE(17, p.Update("$316|XX~IBM^4|100^1|11.5^5|abc^4|101$", &changes));
  // VOL and NAME slots: 15 + 4 and 6 + 4 text bytes, or 4 + 1 + 4 and 6 + 4.
  const uint32_t growth = mode.text ? 29 : 19;
  EXPECT_EQ(p.h.ImageLength(), before + growth);
  EXPECT_GE(p.c.cache.BytesAccounted(), bytes + growth);
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^1|11.5^4|101^5|abc$");
  EXPECT_EQ(ChangesText(changes), "LAST=1 VOL=1 NAME=1 VOL=1");
  EXPECT_EQ(p.Log(), "");
  EXPECT_TRUE(NoUpdateState(p.c.cache));
  // A second update finds them in place.
  EXPECT_CACHE(0, p.Update("$316|XX~IBM^5|z$"));
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^1|11.5^4|101^5|z$");
}

TEST_P(PelkMerge, FieldAdditionPastTheMessageLimitChangesNothing) {
  const Mode mode = GetParam();
  if (mode.flist) GTEST_SKIP() << "record layouts keep their fields";
  PelkCache p(mode, true, false, false, 30);
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^5|abc$"));
  const std::vector<uint8_t> before = Image(p.h);
  EXPECT_CACHE(12, p.Update("$316|XX~IBM^5|xyz^1|11.5^4|100$"));
  // The fields before the addition are merged; the image keeps its length.
  EXPECT_EQ(p.h.ImageLength(), before.size());
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^5|xyz$");
  EXPECT_NE(p.Log().find("\nUnable to extend message since new message\nsize "), std::string::npos)
      << p.Log();
  EXPECT_TRUE(NoUpdateState(p.c.cache));
}

TEST_P(PelkMerge, NewFieldsWithoutFieldAdditionAreTracedAndSkipped) {
  const Mode mode = GetParam();
  PelkCache p(mode, false);
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^1|10.5$"));
  const uint32_t before = p.h.ImageLength();
  EXPECT_CACHE(0, p.Update("$316|XX~IBM^4|100^1|11.5^5|abc$"));
  EXPECT_EQ(p.h.ImageLength(), before);
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^1|11.5$");
  const char* kind = mode.text ? "string" : "binary";
  for (const char* field : {"VOL (INT/4)", "NAME (STRING/3)"}) {
    std::string name = field;
    if (mode.text) name = name.substr(0, name.find(' ')) + (name[0] == 'V' ? " (STRING/3)" : " (STRING/3)");
    const std::string want = "\nSkipping update " + name + "\nsince not in initial cached message (" +
                             kind + ").\nSubject=X.SVC.IBM\n";
    EXPECT_NE(p.Log().find(want), std::string::npos) << p.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PelkMerge,
                         ::testing::Values(Mode{true, false}, Mode{false, false},
                                           Mode{false, true}),
                         ModeName);

TEST(PelkMergeBinary, EightByteIntegerIntoFourByteSlotLosesPrecision) {
  // The cache's VOL is 4 bytes; the update is read with an 8-byte VOL.
  PelkCache p({false, false});
  ASSERT_CACHE(0, p.Insert(kInitial));
  MoxPelkDict wide = Dict(8);
  Pelk m(wide, "$316|XX~IBM^4|5000000001$");
  ASSERT_EQ(m.result.code, 0);
  EXPECT_CACHE(0, p.h.Update(&m.msg, nullptr));
  const std::string vol = p.Slot("VOL");
  EXPECT_EQ(Hex(std::vector<uint8_t>(vol.begin(), vol.end())), "2a 05 f2 01");
  EXPECT_NE(p.Log().find("\nLoss of data precision from (5000000001) to (705032705)\n"
                         "Subject=X.SVC.IBM, field=VOL (fid " +
                         std::to_string(p.FidOf("VOL")) +
                         ")\nCache size = 4, Update size = 8\n"),
            std::string::npos)
      << p.Log();
}

TEST(PelkMergeBinary, TheSlotIsTheCacheFieldsWhateverTheDictionarySays) {
  // The dictionary's NAME grows to 20 bytes after the cache took it as 6:
  // an update still fills only the 6 bytes of its slot, and VOL after it
  // keeps its value.
  PelkCache p({false, false});
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^5|abc^4|100$"));
  gTable[5].size = 20;
  const MoxErr r = p.Update("$316|XX~IBM^5|abcdefghijkl$");
  gTable[5].size = 6;
  EXPECT_CACHE(0, r);
  EXPECT_EQ(p.Slot("NAME"), "abcdef");
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^5|abcdef^4|100$");
}

TEST(PelkMergeBinary, TypeMismatchIsTracedAndSkipped) {
  // The update reads VOL as a string: the INT slot keeps its value.
  PelkCache p({false, false});
  ASSERT_CACHE(0, p.Insert(kInitial));
  static MoxMsg_pelk table[kNumFids + 1];
  std::memcpy(table, Table(4), sizeof table);
  table[4] = {"VOL", 0, 0, 4, 0, MOXMSG_REAL, 4};
  MoxPelkDict other;
  other.SetPelkDictionary(table, kNumFids, kPosFids);
  Pelk m(other, "$316|XX~IBM^4|2.5$");
  EXPECT_CACHE(0, p.h.Update(&m.msg, nullptr));
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^1|10.5^2|9.5^3|8.5^4|100^5|abc$");
  EXPECT_NE(p.Log().find("\nSkipping update VOL (REAL/8)\nsince mismatch type with initial "
                         "cached message (binary).\nSubject=X.SVC.IBM\n"),
            std::string::npos)
      << p.Log();
}

TEST(PelkFieldMap, APositiveIdPastTheLargestFindsNoField) {
  // Id 23 is past the largest positive id 22: its map entry is that of id
  // -1, which it must not reach.
  PelkCache p({false, false});
  MoxCacheView view;
  const unsigned short ids[] = {23, 0xFFFF};  // 23, then -1
  ASSERT_CACHE(0, view.FromPelk(&p.c.cache, ids, 2));
  ASSERT_EQ(view.count, 1u);
  EXPECT_EQ(view.entries[0].fid, p.FidOf("NEG"));
}

// --- Pelkline text

TEST(PelkOutput, TheTwentyFourByteImage) {
  PelkCache p({true, false});
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^22|12.5$"));
  std::vector<char> buf(16000);
  char* out = buf.data();
  MoxMsg unused;
  ASSERT_CACHE(0, p.h.MsgData(out, &unused, nullptr, 8));
  const unsigned char want[24] = {0x1C, 0x33, 0x34, 0x30, 0x1F, 0x58, 0x58, 0x1D,
                                  0x49, 0x42, 0x4D, 0x1F, 0x37, 0x1F, 0x30, 0x1E,
                                  0x32, 0x32, 0x1F, 0x31, 0x32, 0x2E, 0x35, 0x1C};
  ASSERT_EQ(out - buf.data(), 24);
  EXPECT_EQ(std::memcmp(buf.data(), want, 24), 0);
  EXPECT_EQ(p.h.LastExtraction(), MOXMSG_KIND_PELK);
}

struct HeaderCase {
  const char* label;
  int32_t pelkType;
  bool view;
  const char* text;
};
void PrintTo(const HeaderCase& k, std::ostream* os) { *os << k.label; }

class PelkHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PelkHeaders, ByTypeAndView) {
  const HeaderCase& k = GetParam();
  PelkCache p({false, false});
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|-7|0^22|12.5^4|3$", "X.SVC.A^B"));
  MoxCacheView view;
  const unsigned short ids[] = {4};
  ASSERT_CACHE(0, view.FromPelk(&p.c.cache, ids, 1));
  EXPECT_EQ(p.Text(k.view ? &view : nullptr, k.pelkType), k.text);
}

INSTANTIATE_TEST_SUITE_P(
    Types, PelkHeaders,
    ::testing::Values(HeaderCase{"t318", 0, false, "$318|XX~A.B|-7|0^22|12.5^4|3$"},
                      HeaderCase{"t340", 8, false, "$340|XX~A.B|-7|0^22|12.5^4|3$"},
                      HeaderCase{"t316", 1, false, "$316|XX~A.B|0^22|12.5^4|3$"},
                      HeaderCase{"other_with_view", -1, true, "$316|XX~A.B|0^4|3$"},
                      HeaderCase{"other_without_view", -1, false,
                                 "$340|XX~A.B|-7|0^22|12.5^4|3$"}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.label); });

TEST(PelkOutput, BinaryValuesAsText) {
  // A blank integer (hint 127) prints "+0"; a negative zero does not.
  PelkCache p({false, false});
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^4|0^-2|-0^6|-12^1|1 1/2^5|ab^-1|wxyz$"));
  EXPECT_EQ(p.Text(), "$340|XX~IBM|7|0^4|+0^-2|0^6|-12^1|1 1/2^5|ab^-1|wxyz$");
}

TEST(PelkOutput, AViewThatRejectsEveryFieldLeavesNothing) {
  // A view of a field the image lacks: 14 when it does not keep unchanged
  // fields, 6 when it does; a changes-only view with nothing changed: 14.
  // The output pointer stays at its start.
  for (bool text : {true, false}) {
    SCOPED_TRACE(text);
    PelkCache p({text, false}, true, true);
    ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^22|12.5$"));
    MoxCacheView all;
    ASSERT_CACHE(0, p.h.ClearDeltas(&all));
    MoxCacheView listed, keeping, deltas;
    const unsigned short ids[] = {5};
    ASSERT_CACHE(0, listed.FromPelk(&p.c.cache, ids, 1));
    listed.allValues = 0;
    ASSERT_CACHE(0, keeping.FromPelk(&p.c.cache, ids, 1));
    deltas.deltas = 1;
    const std::pair<MoxCacheView*, int> cases[] = {{&listed, 14}, {&keeping, 6}, {&deltas, 14}};
    for (const auto& k : cases) {
      std::vector<char> buf(16000);
      char* out = buf.data();
      EXPECT_CACHE(k.second, p.h.MsgDataPelk(out, k.first, -1));
      EXPECT_EQ(out, buf.data());
      EXPECT_EQ(p.h.LastExtraction(), 0u);
    }
  }
}

TEST(PelkOutput, CapacityWithAndWithoutAWorkBuffer) {
  for (bool text : {true, false}) {
    SCOPED_TRACE(text);
    PelkCache p({text, false});
    const std::string a(9000, 'a'), b(9000, 'b');
    ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^7|" + a + "^8|" + b + "$"));
    // Without a work buffer the output stays within 16000 bytes.
    std::vector<char> fixed(16000, 'z');
    char* out = fixed.data();
    EXPECT_CACHE(18, p.h.MsgDataPelk(out, nullptr, 8));
    EXPECT_LE(out - fixed.data(), 16000);
    EXPECT_NE(p.Log().find("\nUnable to extract X.SVC.IBM to buffer since the data\nwould exceed "
                           "buffer limit(16000).\n"),
              std::string::npos);
    // The bounded form grows its buffer.
    uint32_t capacity = 16000;
    char* buf = static_cast<char*>(std::malloc(capacity));
    char* start = buf;
    MoxMsg unused;
    out = buf;
    EXPECT_CACHE(0, p.h.MsgData(out, &unused, buf, capacity, nullptr, 8));
    EXPECT_GT(capacity, 18000u);
    ASSERT_EQ(out - buf, 18000 + 15 + 2 * 3 + 1);
    EXPECT_EQ(Readable(buf, 15), "$340|XX~IBM|7|0");
    EXPECT_EQ(std::string(buf + 18, 9000), a);
    (void)start;
    std::free(buf);
  }
}

// An output whose last field ends exactly at the capacity: a filler field
// sized to leave room for the last field only, whose id (-10000) prints in
// six characters and whose slot is full (a text slot of a date, a binary
// slot of bytes). The closing FS needs one more byte: the bounded
// form grows its buffer for it, the unbounded one refuses.
TEST(PelkOutput, LastFieldEndingAtTheCapacity) {
  constexpr uint16_t kPos = 1, kNum = kPos + 10000;  // id -10000 at position 10001
  constexpr uint32_t kCapacity = 16000;
  const std::string header = "$340|XX~IBM|7|0";
  // header, "^1|" and the filler, "^-10000|" and ten bytes.
  const uint32_t filler = kCapacity - uint32_t(header.size()) - 3 - 8 - 10;
  const std::string fill(filler, 'f'), far = "0123456789";
  const std::string want = header + "^1|" + fill + "^-10000|" + far + "$";
  ASSERT_EQ(kCapacity + 1, want.size());
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text slots" : "binary slots");
    std::vector<MoxMsg_pelk> table(kNum + 1, MoxMsg_pelk{});
    // A date is text kept as it comes (no NUL kept at the slot's end).
    const uint16_t format = text ? 258 : 0;
    const uint8_t type = text ? MOXMSG_STRING : MOXMSG_OPAQUE;
    table[1] = {"FILL", 0, 0, static_cast<uint16_t>(filler), format, type, 5};
    table[kNum] = {"FAR", 0, 0, 10, format, type, 4};
    MoxPelkDict dict;
    dict.SetPelkDictionary(table.data(), kNum, kPos);
    Cache c(4, false);
    c.cache.SetPelkAsString(text ? 1 : 0);
    c.cache.SetPerItemTemplates(0);
    c.cache.SetPelkBufferPaddingSize(0);
    ASSERT_CACHE(0, c.cache.SetPelkDictionary(&dict));
    ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
    Pelk m(dict, header + "^1|" + fill + "^-10000|" + far + "$");
    ASSERT_EQ(0, m.result.code);
    MoxCacheMsg h;
    ASSERT_CACHE(0, c.cache.Insert("X.SVC.IBM", &m.msg, &h));

    // Without a work buffer the output stays within its 16000 bytes.
    std::vector<char> fixed(kCapacity);
    char* out = fixed.data();
    EXPECT_CACHE(18, h.MsgDataPelk(out, nullptr, 8));
    EXPECT_LE(out - fixed.data(), ptrdiff_t(kCapacity));

    // The bounded form, as the table's view extraction calls it: a heap
    // block of exactly the capacity grows for the closing FS.
    uint32_t capacity = kCapacity;
    char* buf = static_cast<char*>(std::malloc(capacity));
    out = buf;
    MoxMsg unused;
    EXPECT_CACHE(0, h.MsgData(out, &unused, buf, capacity, nullptr, -1));
    EXPECT_GE(capacity, kCapacity + 1);
    EXPECT_TRUE(want == Readable(buf, size_t(out - buf)));
    std::free(buf);
  }
}

// A text slot's value: nothing when its first byte is NUL, else up to its
// first NUL when its last byte is NUL, else all its bytes; the same in
// per-item slots and in field-list records, text or binary.
TEST(PelkOutput, TextSlotValueByItsNulBytes) {
  constexpr uint16_t kPos = 2, kNum = 2;
  struct Case {
    std::string value, written;
  } cases[] = {{std::string("\0BCDEFGHIJ", 10), ""},
               {std::string("AB\0DEFGHIJ", 10), std::string("AB\0DEFGHIJ", 10)},
               {std::string("ABCDEFGHIJ", 10), "ABCDEFGHIJ"},
               {"ABC", "ABC"},
               {"", ""}};
  for (const bool text : {true, false}) {
    for (const bool flist : {true, false}) {
      // A date is text kept as it comes, NUL bytes and all.
      MoxMsg_pelk table[kNum + 1] = {};
      table[1] = {"DATE", 0, 0, 10, 258, MOXMSG_STRING, 5};
      MoxPelkDict dict;
      dict.SetPelkDictionary(table, kNum, kPos);
      for (const Case& k : cases) {
        SCOPED_TRACE(std::string(text ? "text " : "binary ") + (flist ? "record " : "slots ") +
                     Readable(k.value.data(), k.value.size()));
        Cache c(4, false);
        c.cache.SetPelkAsString(text ? 1 : 0);
        c.cache.SetPelkWithFlist(flist ? 1 : 0);
        c.cache.SetPerItemTemplates(0);
        ASSERT_CACHE(0, c.cache.SetPelkDictionary(&dict));
        ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
        Pelk m(dict, "$340|XX~IBM|7|0^1|" + k.value + "$");
        ASSERT_EQ(0, m.result.code);
        MoxCacheMsg h;
        ASSERT_CACHE(0, c.cache.Insert("X.SVC.IBM", &m.msg, &h));
        std::vector<char> out(16000);
        char* p = out.data();
        ASSERT_CACHE(0, h.MsgDataPelk(p, nullptr, 8));
        EXPECT_EQ(Rec("$340|XX~IBM|7|0^1|") + k.written + Rec("$"), std::string(out.data(), p));
      }
    }
  }
}

// --- GForm

std::vector<std::string> PelkNames() {
  return {"LAST", "LAST_1", "LAST_2", "VOL", "NAME", "PRICE"};
}

// "NAME=value" per field of a GForm record read back.
std::string ReadBack(const char* at, size_t n) {
  std::vector<char> copy(at, at + n);
  MoxMsg m;
  if (m.UnPack(copy.data(), static_cast<uint32_t>(n)).code != 0) return "unreadable";
  std::string out;
  MoxField f;
  for (MoxErr e = f.First(&m); e.code == 0; e = f.Next()) {
    char text[64] = "";
    f.Convert(text, sizeof text);
    if (!out.empty()) out += ' ';
    out += std::string(f.Name() ? f.Name() : "?") + "=" + text;
  }
  return out;
}

TEST(PelkGForm, FromBinarySlots) {
  PelkCache p({false, false}, true, true);
  GFormScope scope(PelkNames(), Table(4), kNumFids, kPosFids);
  ASSERT_NE(scope.dictionary, nullptr);
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^1|10.5^4|100^5|abc$"));
  std::vector<char> buf(16000);
  char* out = buf.data();
  ASSERT_CACHE(0, p.h.MsgDataGForm(out, nullptr));
  EXPECT_EQ(p.h.LastExtraction(), MOXMSG_KIND_GFORM);
  EXPECT_EQ(MoxMsg::GetU32(buf.data()), MOXMSG_KIND_GFORM);
  EXPECT_EQ(ReadBack(buf.data(), size_t(out - buf.data())), "LAST=10.5 VOL=100 NAME=abc");
  // Through MsgData when GForm extraction is on; text images never.
  p.c.cache.AllowGFormExtraction(1);
  out = buf.data();
  MoxMsg unused;
  ASSERT_CACHE(0, p.h.MsgData(out, &unused, nullptr, 8));
  EXPECT_EQ(p.h.LastExtraction(), MOXMSG_KIND_GFORM);
  PelkCache text({true, false});
  text.c.cache.AllowGFormExtraction(1);
  ASSERT_CACHE(0, text.Insert("$340|XX~IBM|7|0^1|10.5$"));
  out = buf.data();
  ASSERT_CACHE(0, text.h.MsgData(out, &unused, nullptr, 8));
  EXPECT_EQ(text.h.LastExtraction(), MOXMSG_KIND_PELK);
}

TEST(PelkGForm, AFieldTheEncoderRefusesFallsBackWithTheSameMarks) {
  // BIG is not a GForm field: the GForm extraction fails and MsgData gives
  // Pelkline text; the changes-only view still sees the changed fields.
  PelkCache p({false, false}, true, true);
  p.c.cache.AllowGFormExtraction(1);
  GFormScope scope(PelkNames(), Table(4), kNumFids, kPosFids);
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^1|10.5^6|5^4|100$"));
  MoxCacheView all;
  ASSERT_CACHE(0, p.h.ClearDeltas(&all));
  ASSERT_CACHE(0, p.Update("$340|XX~IBM|7|0^1|11.5^6|6$"));
  MoxCacheView deltas;
  deltas.deltas = 1;
  std::vector<char> buf(16000);
  char* out = buf.data();
  EXPECT_CACHE(13, p.h.MsgDataGForm(out, &deltas));
  EXPECT_EQ(out, buf.data());
  EXPECT_TRUE(p.Marked("LAST"));
  EXPECT_TRUE(p.Marked("BIG"));
  EXPECT_FALSE(p.Marked("VOL"));
  MoxMsg unused;
  ASSERT_CACHE(0, p.h.MsgData(out, &unused, &deltas, 8));
  EXPECT_EQ(Readable(buf.data(), size_t(out - buf.data())), "$340|XX~IBM|7|0^1|11.5^6|6$");
  EXPECT_NE(p.Log().find("\nUnable to add GForm field to X.SVC.IBM:\n  Fid=6, type=5, size=8\n"),
            std::string::npos)
      << p.Log();
}

TEST(PelkGForm, AFullEncoderFailsAndMsgDataFallsBack) {
  // Two 9000-byte texts do not fit the 16000 bytes of the bounded form's
  // buffer as GForm: code 13, and MsgData gives the Pelkline text in a grown
  // buffer instead.
  PelkCache p({false, false});
  p.c.cache.AllowGFormExtraction(1);
  std::vector<std::string> names = PelkNames();
  names.push_back("TEXT1");
  names.push_back("TEXT2");
  GFormScope scope(names, Table(4), kNumFids, kPosFids);
  const std::string a(9000, 'a'), b(9000, 'b');
  ASSERT_CACHE(0, p.Insert("$340|XX~IBM|7|0^7|" + a + "^8|" + b + "$"));
  std::vector<char> fixed(16000);
  char* out = fixed.data();
  EXPECT_CACHE(13, p.h.MsgDataGForm(out, nullptr));
  EXPECT_EQ(out, fixed.data());
  uint32_t capacity = 16000;
  char* buf = static_cast<char*>(std::malloc(capacity));
  out = buf;
  MoxMsg unused;
  ASSERT_CACHE(0, p.h.MsgData(out, &unused, buf, capacity, nullptr, 8));
  EXPECT_EQ(p.h.LastExtraction(), MOXMSG_KIND_PELK);
  EXPECT_EQ(out - buf, 18000 + 15 + 2 * 3 + 1);
  std::free(buf);
}

}  // namespace
