// Pelkline text applied in place: the text walker, the escape interpreter,
// the work-buffer compare, and images laid out by a shared field-list record
// that grows when an initial image brings new fields.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msg/cache/MoxPelkParser_int.h"
#include "msg/cache/tests/cache_file_helpers.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/pelk_text_helpers.h"

using namespace cachetest;
using namespace pelktext;

namespace {

// --- the walker

struct ParseCase {
  const char* name;
  std::string text;  // Rec() notation
  int result;        // of the first parseNextField
  int fid;
  std::string value;  // up to the separator, when a field was read
  int error;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Walker : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Walker, ReadsOneFieldWithinTheBuffer) {
  const ParseCase& c = GetParam();
  const std::string text = Rec(c.text);
  // An exact-size copy: a read past its end is an error under the sanitizer.
  std::vector<char> bytes(text.begin(), text.end());
  char area[MoxPelkParser::kWorkSize + sizeof(MoxPelkParser)];
  MoxPelkParser* p = new (MoxPelkParser::In(area)) MoxPelkParser;
  p->Start(area, bytes.data(), bytes.data() + bytes.size());
  int fid = -99;
  const char* value = nullptr;
  EXPECT_EQ(c.result, p->parseNextField(&fid, &value));
  EXPECT_EQ(c.fid, fid);
  EXPECT_EQ(c.error, p->Error());
  if (c.result == 1 && c.fid != 0) {
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(c.value, std::string(value, moxpelk::ValueLength(value, p->End())));
  }
  EXPECT_LE(p->Cursor(), p->End());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Walker,
    ::testing::Values(
        ParseCase{"plain", "^22|12.5^", 1, 22, "12.5", 0},
        ParseCase{"negative", "^-3|ab$", 1, -3, "ab", 0},
        ParseCase{"empty value", "^5|^", 1, 5, "", 0},
        ParseCase{"leading zeros", "^0000007|x^", 1, 7, "x", 0},
        ParseCase{"largest", "^32767|x^", 1, 32767, "x", 0},
        ParseCase{"smallest", "^-32768|x^", 1, -32768, "x", 0},
        ParseCase{"no field", "$", 1, 0, "", 0},
        ParseCase{"nothing", "", 1, 0, "", 0},
        ParseCase{"lone minus", "^-|x^", 0, 0, "", 7},
        ParseCase{"id 0", "^0|x^", 0, 0, "", 7},
        ParseCase{"above 16 bits", "^32768|x^", 0, 0, "", 7},
        ParseCase{"below 16 bits", "^-32769|x^", 0, 0, "", 7},
        ParseCase{"wraps 32 bits", "^4294967297|x^", 0, 0, "", 7},
        ParseCase{"letter in id", "^12a|x^", 0, 0, "", 7},
        ParseCase{"id at the end", "^12", 0, 0, "", 7},
        ParseCase{"rs at the end", "^", 0, 0, "", 7},
        ParseCase{"value without separator", "^12|abc", 0, 0, "", 7},
        ParseCase{"value ends at group separator", "^12|ab~cd^", 1, 12, "ab", 0}),
    [](const ::testing::TestParamInfo<ParseCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(WalkerSkip, StopsOnRecordOrFileSeparatorOrTheEnd) {
  const std::string text = Rec("ab|c~d^e$f");
  char area[MoxPelkParser::kWorkSize + sizeof(MoxPelkParser)];
  MoxPelkParser* p = new (MoxPelkParser::In(area)) MoxPelkParser;
  p->Start(area, text.data(), text.data() + text.size());
  p->moveToNextRS();
  EXPECT_EQ('\x1E', *p->Cursor());
  p->moveToNextRS();  // stays
  EXPECT_EQ('\x1E', *p->Cursor());
  p->Advance(1);
  p->moveToNextRS();
  EXPECT_EQ('\x1C', *p->Cursor());
  p->Advance(100);  // never past the end
  EXPECT_EQ(p->End(), p->Cursor());
  p->moveToNextRS();
  EXPECT_EQ(p->End(), p->Cursor());
}

// --- a cache in text mode with field lists

class PelkText : public ::testing::Test {
 protected:
  explicit PelkText(bool keepDeltas = false, bool deltaProcessing = false) : c(4, false) {
    MoxLog* log = c.file.log();
    for (const char* t : {"REPORT_TRUNCATE", "REPORT_EXPANSION", "ERROR_EXPANSION",
                          "FIELD_NOT_IN_RECORD", "BAD_FIELD_DATA", "BAD_MSG_DATA"})
      log->TraceEnable(t);
    c.cache.SetPelkAsString(1);
    c.cache.SetPelkWithFlist(1);
    c.cache.SetKeepDeltaFids(keepDeltas ? 1 : 0);
    c.cache.SetDeltaProcessing(deltaProcessing ? 1 : 0);
    EXPECT_CACHE(0, c.cache.SetPelkDictionary(&d.dict));
    EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
  }
  MoxErr Insert(const char* subject, int flist, const std::string& fields, MoxCacheMsg& h) {
    Msg m(d.dict, flist, fields);
    EXPECT_EQ(0, m.result.code);
    return c.cache.Insert(subject, &m.msg, &h);
  }
  MoxErr Update(MoxCacheMsg& h, Msg& m, MoxMsg* changes = nullptr) {
    EXPECT_EQ(0, m.result.code);
    return h.Update(&m.msg, changes);
  }
  const MoxCacheFid* Fid(const char* name) {
    for (uint32_t i = 1; i < c.cache.FidCount(); ++i)
      if (std::strcmp(c.cache.Name(c.cache.FidAt(i)->name), name) == 0) return c.cache.FidAt(i);
    return nullptr;
  }
  // The slot of a field in a record image (after its mark byte).
  const char* Slot(MoxCacheMsg& h, const char* name) {
    const MoxCacheFid* f = Fid(name);
    const MoxCacheRid* r = h.Rid();
    for (uint32_t i = 0; f && r && i < r->count; ++i) {
      const MoxCacheFlist* e = c.cache.FlistAt(r->first + i);
      if (c.cache.FidAt(e->fid) == f)
        return h.Image() + e->offset + (c.cache.GetSettings().keepDeltaFids ? 1 : 0);
    }
    return nullptr;
  }
  std::string Text(MoxCacheMsg& h, const char* name) {
    const char* s = Slot(h, name);
    return s ? std::string(s, strnlen(s, Fid(name)->size)) : "<absent>";
  }
  uint8_t Mark(MoxCacheMsg& h, const char* name) {
    const char* s = Slot(h, name);
    return s ? static_cast<uint8_t>(s[-1]) : 0xFF;
  }
  std::string Log() { return c.file.Text(); }

  Dict d;
  Cache c;
};

TEST_F(PelkText, InitialImageLaysOutItsFieldList) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^1|10.5^2|10.75^-1|neg", h));
  ASSERT_NE(h.Rid(), nullptr);
  EXPECT_EQ(3, h.Format());
  EXPECT_EQ(26u, h.ImageLength());
  EXPECT_EQ(26u, h.Rid()->size);
  EXPECT_EQ("10.5", Text(h, "BID"));
  EXPECT_EQ("10.75", Text(h, "ASK"));
  EXPECT_EQ("neg", Text(h, "NEG"));
  EXPECT_EQ(7, h.Item()->flistNumber);
  EXPECT_TRUE(NoUpdateState(c.cache));
}

// Two fields the shared template lacks grow it by two entries; an item laid
// out before is lengthened by two zeroed slots when it is next bound.
TEST_F(PelkText, InitialImageWithNewFieldsGrowsTheSharedTemplate) {
  MoxCacheMsg a;
  ASSERT_CACHE(0, Insert("A", 7, "^1|1^2|2", a));
  MoxCacheRid* r = a.Rid();
  const int16_t padding = r->flistPadding;
  ASSERT_EQ(20u, r->size);

  MoxCacheMsg b;
  ASSERT_CACHE(0, Insert("B", 7, "^1|x^3|trade^8|news", b));
  EXPECT_EQ(r, b.Rid());
  EXPECT_EQ(4u, r->count);
  EXPECT_EQ(48u, r->size);
  EXPECT_EQ(padding - 2, r->flistPadding);
  EXPECT_EQ(48u, b.ImageLength());
  EXPECT_EQ("x", Text(b, "BID"));
  EXPECT_EQ("", Text(b, "ASK"));
  EXPECT_EQ("trade", Text(b, "TRADE"));
  EXPECT_EQ("news", Text(b, "NEWS"));
  EXPECT_NE(Log().find("\nTemplate for record id 7 may have expanded from new fields detected in "
                       "subject B\nNew record size is 48, New field count is 4.\n"),
            std::string::npos);
  EXPECT_TRUE(NoUpdateState(c.cache));

  const uint64_t before = c.cache.BytesAccounted();
  MoxCacheMsg again;
  ASSERT_CACHE(0, c.cache.Find("A", &again));
  EXPECT_EQ(48u, again.ImageLength());
  EXPECT_EQ(before + 28, c.cache.BytesAccounted());
  const std::vector<uint8_t> image = Image(again);
  EXPECT_EQ(std::vector<uint8_t>(28, 0), std::vector<uint8_t>(image.begin() + 20, image.end()));
  EXPECT_EQ("1", Text(again, "BID"));
  // The new slots take updates like the old ones.
  Msg u(d.dict, 7, "^8|later");
  EXPECT_CACHE(0, Update(again, u));
  EXPECT_EQ("later", Text(again, "NEWS"));
}

TEST_F(PelkText, UpdateWithAFieldOutsideTheTemplateAppliesTheOthers) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^1|1^2|2", h));
  Msg u(d.dict, 7, "^1|11^8|news^2|22^9999|x^-2|y");
  MoxMsg changes;
  EXPECT_CACHE(0, Update(h, u, &changes));
  EXPECT_EQ("11", Text(h, "BID"));
  EXPECT_EQ("22", Text(h, "ASK"));
  EXPECT_EQ(2u, h.Rid()->count);  // updates never grow the template
  EXPECT_EQ("BID=1 ASK=1", ChangesText(changes));
  const std::string log = Log();
  EXPECT_NE(log.find("\nPelkline caching error for\n Subject: A\n Fid Name: NEWS\n Error: Skipping "
                     "update for field since not in initial cached message\n"),
            std::string::npos);
  EXPECT_NE(log.find("\nPelkline caching error for\n Subject: A\n Error: Unable to cache fid 9999 "
                     "as it is not in the pelkline\n data dictionary.\n"),
            std::string::npos);
  EXPECT_TRUE(NoUpdateState(c.cache));
}

// A malformed field ends the walk; the fields before it stay applied.
TEST_F(PelkText, MalformedFieldsEndTheWalk) {
  std::string subject = "A";
  for (const char* bad : {"^-|x", "^99999|x", "^-40000|x", "^1x|y", "^|x"}) {
    SCOPED_TRACE(bad);
    subject += "A";
    MoxCacheMsg h;
    ASSERT_CACHE(0, Insert(subject.c_str(), 7, "^1|1^2|2", h));
    Msg u(d.dict, 7, std::string("^1|11") + bad + "^2|22");
    EXPECT_CACHE(0, Update(h, u));
    EXPECT_EQ("11", Text(h, "BID"));
    EXPECT_EQ("2", Text(h, "ASK"));
  }
}

// --- the escape interpreter, on a 10-byte slot

struct EscapeCase {
  const char* name;
  std::string old;    // the slot's bytes before (zero-padded)
  std::string value;  // Rec() notation, '!' ESC
  std::string slot;   // all 10 bytes after
  const char* error;  // the error text traced, or null
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

std::string Bytes10(const std::string& s) {
  std::string out = s;
  out.resize(10, '\0');
  return out;
}

class Escapes : public PelkText, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(Escapes, EditTheSlot) {
  const EscapeCase& e = GetParam();
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^1|x", h));
  char slot[10];
  std::memcpy(slot, Bytes10(e.old).data(), 10);
  const std::string value = Rec(e.value) + "\x1E";
  MoxMsg_pelk* bid = c.cache.PelkDictionary()->Fid2Pelk(kBid);
  EXPECT_EQ(value.size() - 1, h.applyPelkAlphanumeric(slot, value.data(), 10, bid));
  EXPECT_EQ(Hex(std::vector<uint8_t>(e.slot.begin(), e.slot.end())),
            Hex(std::vector<uint8_t>(slot, slot + 10)));
  const std::string log = Log();
  if (e.error) {
    EXPECT_NE(log.find(std::string("\nPelkline caching error for\n Subject: A\n Fid Name: BID\n "
                                   "Error: ") +
                       e.error + "\n"),
              std::string::npos)
        << log;
  } else {
    EXPECT_EQ(log.find("Pelkline caching error"), std::string::npos) << log;
  }
}

const char* const kInvCur = "WEXO sequence moved cursor beyond end of field";
const char* const kNoRpt = "ZELP sequence has no character to repeat";
const char* const kZelpTrunc = "ZELP sequence went beyond end of field, causing truncation.";
const char* const kUnkSeq = "Unknown CSI sequence";
const char* const kNormTrunc = "Data went beyond end of field, causing truncation.";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Escapes,
    ::testing::Values(
        EscapeCase{"plain", "OLDOLDOLD", "abc", std::string("abc\0LDOLD\0", 10), nullptr},
        EscapeCase{"column", "ABCDEFGHI", "![5`AB", std::string("ABCDEABHI\0", 10), nullptr},
        EscapeCase{"column by csi byte", "ABCDEFGHI", "\x9B" "2`xy", std::string("ABxyEFGHI\0", 10),
                   nullptr},
        EscapeCase{"repeat last", "", "xy![3b", Bytes10("xyyyy"), nullptr},
        EscapeCase{"repeat next", "", "![3v*", Bytes10("***"), nullptr},
        EscapeCase{"repeat pair", "", "![2wab", Bytes10("abab"), nullptr},
        EscapeCase{"unknown empties", "HELLO", "![z", Bytes10(std::string("\0ELLO", 5)), kUnkSeq},
        EscapeCase{"cursor outside", "HELLO", "![10`X", Bytes10(std::string("\0ELLO", 5)), kInvCur},
        EscapeCase{"nothing to repeat", "HELLO", "![4b", Bytes10(std::string("\0ELLO", 5)), kNoRpt},
        EscapeCase{"v without byte", "HELLO", "a![4v", Bytes10(std::string("a\0LLO", 5)), kNoRpt},
        EscapeCase{"repeat past the end", "", "ab![20b", std::string("abbbbbbbb\0", 10), kZelpTrunc},
        EscapeCase{"v past the end", "", "![99999999999999999999v*", std::string("*********\0", 10),
                   kZelpTrunc},
        EscapeCase{"pair past the end", "", "![9wab", std::string("ababababa\0", 10), kZelpTrunc},
        EscapeCase{"text past the end", "", "0123456789AB", std::string("012345678\0", 10),
                   kNormTrunc},
        EscapeCase{"other escape kept", "", "a!Zb", Bytes10("a\x1BZb"), nullptr},
        EscapeCase{"mode 1 takes csi as text", "", "!%0a\x9B" "b", Bytes10("a\x9B" "b"), nullptr},
        EscapeCase{"mode 2 ends with two zeros", "ABCDEFGHI", "!%1ab", std::string("ab\0\0EFGHI\0", 10),
                   nullptr},
        EscapeCase{"mode 2 pairs", "", "!%1\x10" "Ab", Bytes10("\x10" "Ab"), nullptr},
        EscapeCase{"mode 2 lone pair byte", "", "!%1a\x10", Bytes10("a\x10"), nullptr},
        EscapeCase{"other mode digit kept", "", "!%7a", Bytes10("\x1B%7a"), nullptr},
        EscapeCase{"x moves and sets mode 2", "ABCDEFGHI", "![3xZ", std::string("ABCZEFGHI\0", 10),
                   nullptr},
        EscapeCase{"cut sequence", "ABC", "![12", Bytes10(std::string("\0BC", 3)), nullptr}),
    [](const ::testing::TestParamInfo<EscapeCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(PelkText, PlainDataIsCutAndTraced) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^7|1", h));
  MoxMsg_pelk* volume = c.cache.PelkDictionary()->Fid2Pelk(kVolume);
  char slot[6] = {'z', 'z', 'z', 'z', 'z', 'z'};
  const std::string shorter = Rec("12^");
  EXPECT_EQ(2u, h.applyPelkData(slot, shorter.data(), 6, volume));
  EXPECT_EQ(std::string("12\0zz\0", 6), std::string(slot, 6));
  const std::string longer = Rec("12345678^");
  EXPECT_EQ(8u, h.applyPelkData(slot, longer.data(), 6, volume));
  EXPECT_EQ("123456", std::string(slot, 6));
  EXPECT_NE(Log().find("\nPelkline caching error for\n Subject: A\n Fid Name: VOLUME\n Error: Data "
                       "in field is longer than data dictionary definition\n"),
            std::string::npos);
}

// Through a whole update: the walk goes on after escapes, counts and mode-2
// values at the end of a field, whatever the value holds.
TEST_F(PelkText, EscapesInUpdatesLeaveTheWalkOnTheNextField) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^1|ABCDEFGHI^2|2^8|n", h));
  Msg u(d.dict, 7, "^1|![5`xy^8|!%1z\x10^2|![9999999999v*");
  EXPECT_CACHE(0, Update(h, u));
  EXPECT_EQ("ABCDExyHI", Text(h, "BID"));
  EXPECT_EQ("z\x10", Text(h, "NEWS"));
  EXPECT_EQ("*********", Text(h, "ASK"));
}

// --- ripple into a narrower slot

class PelkRipple : public PelkText, public ::testing::WithParamInterface<bool> {
 protected:
  PelkRipple() : PelkText(false, GetParam()) {}
};

TEST_P(PelkRipple, CopiesOnlyTheTargetWidth) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^3|1234567^4|^5|after", h));
  Msg u(d.dict, "^3|99");
  EXPECT_CACHE(0, Update(h, u));
  EXPECT_EQ("99", Text(h, "TRADE"));
  EXPECT_EQ(std::string("12345", 5), std::string(Slot(h, "TRADE_1"), 5));
  EXPECT_EQ("after", Text(h, "AFTER"));
  // A shorter old value is copied with its end, the rest zeroed.
  Msg v(d.dict, "^3|5");
  EXPECT_CACHE(0, Update(h, v));
  EXPECT_EQ(std::string("99\0", 3), std::string(Slot(h, "TRADE_1"), 3));
  EXPECT_EQ("after", Text(h, "AFTER"));
  // "340" messages do not ripple.
  Msg w(d.dict, 7, "^3|7");
  EXPECT_CACHE(0, Update(h, w));
  EXPECT_EQ("99", Text(h, "TRADE_1"));
  EXPECT_EQ("7", Text(h, "TRADE"));
}

INSTANTIATE_TEST_SUITE_P(DeltaProcessing, PelkRipple, ::testing::Bool());

// --- delta processing through the work buffer

class PelkDelta : public PelkText {
 protected:
  PelkDelta() : PelkText(true, true) {}
};

TEST_F(PelkDelta, UnchangedFieldsKeepTheirMarks) {
  MoxCacheMsg h;
  const std::string headline(1100, 'h');
  ASSERT_CACHE(0, Insert("A", 7, "^1|ABCDEFGHI^2|2^6|" + headline, h));
  EXPECT_EQ(0, Mark(h, "BID"));
  const std::vector<uint8_t> before = Image(h);

  // The same values: nothing is written, nothing marked; the headline is
  // wider than the work buffer and is written as it comes.
  Msg same(d.dict, 7, "^1|ABCDEFGHI^2|2^6|" + headline);
  MoxMsg changes;
  EXPECT_CACHE(0, Update(h, same, &changes));
  EXPECT_EQ("BID=0 ASK=0 HEADLINE=1", ChangesText(changes));
  EXPECT_EQ(0, Mark(h, "BID"));
  EXPECT_EQ(0, Mark(h, "ASK"));
  EXPECT_EQ(0x80, Mark(h, "HEADLINE"));

  // An addressed edit that leaves the text as it was is unchanged too.
  Msg edit(d.dict, 7, "^1|![2`C^2|3");
  MoxMsg changes2;
  EXPECT_CACHE(0, Update(h, edit, &changes2));
  EXPECT_EQ("BID=0 ASK=1", ChangesText(changes2));
  EXPECT_EQ(0, Mark(h, "BID"));
  EXPECT_EQ(0x80, Mark(h, "ASK"));
  EXPECT_EQ("3", Text(h, "ASK"));

  Msg real(d.dict, 7, "^1|![2`Z");
  MoxMsg changes3;
  EXPECT_CACHE(0, Update(h, real, &changes3));
  EXPECT_EQ("BID=1", ChangesText(changes3));
  EXPECT_EQ("ABZDEFGHI", Text(h, "BID"));
  EXPECT_EQ(0x80, Mark(h, "BID"));
  // A shorter text leaves nothing of the old one behind.
  Msg shorter(d.dict, 7, "^1|AB");
  EXPECT_CACHE(0, Update(h, shorter));
  EXPECT_EQ("AB", Text(h, "BID"));
}

// With marks each slot has its mark byte in front, new ones too; a handle
// bound before the growth follows it when its record pointers are redone.
TEST_F(PelkDelta, GrowthKeepsTheMarkBytes) {
  MoxCacheMsg a;
  ASSERT_CACHE(0, Insert("A", 7, "^1|1", a));
  MoxCacheMsg b;
  ASSERT_CACHE(0, Insert("B", 7, "^1|2^8|news", b));
  EXPECT_EQ(32u, b.Rid()->size);
  EXPECT_EQ("news", Text(b, "NEWS"));
  EXPECT_EQ(0, Mark(b, "NEWS"));
  ASSERT_EQ(11u, a.ImageLength());
  EXPECT_CACHE(0, a.RelinkMoxCacheStructurePtr());
  EXPECT_EQ(32u, a.ImageLength());
  EXPECT_EQ("", Text(a, "NEWS"));
  Msg u(d.dict, 7, "^8|later");
  MoxMsg changes;
  EXPECT_CACHE(0, Update(a, u, &changes));
  EXPECT_EQ("later", Text(a, "NEWS"));
  EXPECT_EQ(0x80, Mark(a, "NEWS"));
  EXPECT_EQ(0, Mark(a, "BID"));
  EXPECT_EQ("NEWS=1", ChangesText(changes));
}

// --- limits of growth

TEST_F(PelkText, PaddingUsedUpLeavesTheRestUnapplied) {
  MoxCacheMsg a;
  ASSERT_CACHE(0, Insert("A", 9, "^12|a", a));
  MoxCacheRid* r = a.Rid();
  const int padding = r->flistPadding;
  std::string fields;
  for (int id = kFirstSmall + 1; id <= kFirstSmall + padding + 2; ++id)
    fields += "^" + std::to_string(id) + "|v";
  MoxCacheMsg b;
  ASSERT_CACHE(0, Insert("B", 9, fields, b));
  EXPECT_EQ(0, r->flistPadding);
  EXPECT_EQ(uint32_t(padding + 1), r->count);
  const std::string last = "S" + std::to_string(kFirstSmall + padding);
  const std::string over = "S" + std::to_string(kFirstSmall + padding + 1);
  EXPECT_EQ("v", Text(b, last.c_str()));
  EXPECT_EQ("<absent>", Text(b, over.c_str()));
  const std::string log = Log();
  const std::string text = "\nTemplate for record id 9 and subject B can't be expanded further as "
                           "PELK_FLIST_PADDING is exhausted.";
  ASSERT_NE(log.find(text), std::string::npos);
  EXPECT_EQ(log.find(text, log.find(text) + 1), std::string::npos);  // once per call
  EXPECT_TRUE(NoUpdateState(c.cache));
}

TEST_F(PelkText, RecordOf65535BytesTakesNoMoreFields) {
  MoxCacheMsg a;
  ASSERT_CACHE(0, Insert("A", 11, "^9|a", a));
  MoxCacheMsg b;
  ASSERT_CACHE(0, Insert("B", 11, "^10|b^11|c^1|d", b));
  EXPECT_EQ(60000u, b.Rid()->size);
  EXPECT_EQ("b", Text(b, "BIG2"));
  EXPECT_EQ("<absent>", Text(b, "BIG3"));
  EXPECT_EQ("<absent>", Text(b, "BID"));
  EXPECT_NE(Log().find("\nUnable to expand from new fields into Pelkline\nrid_array/flist_array "
                       "exceed size\nmaximum of 65535 bytes.\nSubject=B\n"),
            std::string::npos);
  EXPECT_TRUE(NoUpdateState(c.cache));
}

TEST_F(PelkText, LengtheningBeyondTheCacheLimitFails) {
  MoxCacheMsg a;
  ASSERT_CACHE(0, Insert("A", 7, "^1|1", a));
  MoxCacheMsg b;
  ASSERT_CACHE(0, Insert("B", 7, "^1|1^8|n", b));
  ASSERT_EQ(30u, b.Rid()->size);
  // A handle bound before the growth sees its short image lengthened on the
  // next update; a cache limit refuses it and leaves the image as it was.
  c.cache.SetMaxCacheSize(c.cache.BytesAccounted() + 5);
  Msg u(d.dict, 7, "^1|2");
  EXPECT_CACHE(12, Update(a, u));
  EXPECT_EQ(10u, a.ImageLength());
  EXPECT_EQ("1", Text(a, "BID"));
  c.cache.SetMaxCacheSize(moxcache::kNoLimit);
}

// Writing the cache to a file takes every item as it is held: images laid
// out before their record grew are written short (a restore lengthens them)
// and nothing in the cache changes, even at its byte limit.
TEST_F(PelkText, WriteTakesShortImagesAsTheyAreAndChangesNothing) {
  MoxCacheMsg h;
  for (int i = 0; i < 20; ++i)
    ASSERT_CACHE(0, Insert(("A" + std::to_string(i)).c_str(), 7, "^1|1", h));
  ASSERT_CACHE(0, Insert("B", 7, "^1|1^8|n", h));
  ASSERT_EQ(30u, h.Rid()->size);

  for (const bool atLimit : {true, false}) {
    SCOPED_TRACE(atLimit ? "at the byte limit" : "without a limit");
    const uint64_t bytes = c.cache.BytesAccounted();
    c.cache.SetMaxCacheSize(atLimit ? bytes : moxcache::kNoLimit);
    const filetest::Bytes first = filetest::Written(c.cache);
    EXPECT_EQ(bytes, c.cache.BytesAccounted());
    EXPECT_EQ(first, filetest::Written(c.cache));
    EXPECT_EQ(bytes, c.cache.BytesAccounted());

    Cache r(4, false);
    r.cache.SetPelkAsString(1);
    r.cache.SetPelkWithFlist(1);
    ASSERT_CACHE(0, r.cache.SetPelkDictionary(&d.dict));
    ASSERT_CACHE(0, r.cache.Activate(0, nullptr));
    filetest::MemFile f(first);
    char err[MoxCache::kErrTextSize];
    ASSERT_CACHE(0, r.cache.Read(f.fd(), err)) << err;
    EXPECT_EQ(21u, r.cache.ItemCount());
    MoxCacheMsg back;
    ASSERT_CACHE(0, r.cache.Find("A7", &back));
    EXPECT_EQ(30u, back.ImageLength());
    ASSERT_CACHE(0, r.cache.Find("B", &back));
    EXPECT_EQ(30u, back.ImageLength());
  }
  c.cache.SetMaxCacheSize(moxcache::kNoLimit);
}

// A restored file whose field-list records share entries would let one
// record grow over another's layout: ranges that overlap are refused, and a
// record's padding covers only the free entries that follow it.
TEST_F(PelkText, RestoredRecordRangesStayApart) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, Insert("A", 7, "^1|1^2|2", h));
  ASSERT_CACHE(0, Insert("B", 8, "^3|trade^8|news", h));
  const uint32_t second = static_cast<uint32_t>(h.Rid() - c.cache.RidAt(0));
  const uint32_t first = h.Rid()->first;
  ASSERT_EQ(2u, h.Rid()->count);
  const filetest::Bytes bytes = filetest::Written(c.cache);
  const filetest::Layout l(bytes);
  constexpr size_t kRid = 28, kFirst = 12;
  const size_t rid = l.ridsAt + second * kRid;
  ASSERT_EQ(first, filetest::Word(bytes, rid + kFirst));

  // The second record's entries moved to start at `to`, among the first
  // record's padding entries.
  auto moved = [&](uint32_t to) {
    filetest::Bytes b = bytes;
    for (size_t k = 0; k < 2 * 4; ++k)
      b[l.flistsAt + to * 4 + k] = bytes[l.flistsAt + first * 4 + k];
    filetest::SetWord(b, rid + kFirst, to);
    return b;
  };
  auto restore = [&](Cache& r, const filetest::Bytes& b, std::string& err) {
    r.cache.SetPelkAsString(1);
    r.cache.SetPelkWithFlist(1);
    EXPECT_CACHE(0, r.cache.SetPelkDictionary(&d.dict));
    EXPECT_CACHE(0, r.cache.Activate(0, nullptr));
    filetest::MemFile f(b);
    char text[MoxCache::kErrTextSize] = "";
    const MoxErr e = r.cache.Read(f.fd(), text);
    err = text;
    return e.code;
  };

  // Overlapping ranges (the second record laid over the first's entries,
  // each of which it could hold): refused, naming the record.
  {
    Cache r(4, false);
    std::string err;
    filetest::Bytes b = bytes;
    filetest::SetWord(b, rid + kFirst, c.cache.RidAt(second - 1)->first);
    EXPECT_EQ(9, restore(r, b, err));
    EXPECT_NE(err.find("Record (" + std::to_string(second) + ") is not valid."), std::string::npos)
        << err;
  }
  // Adjacent ranges, the first still claiming padding: read with no padding
  // left to the first record, which then takes no new field.
  Cache r(4, false);
  std::string err;
  ASSERT_EQ(0, restore(r, moved(3), err)) << err;
  MoxCacheMsg a, b;
  ASSERT_CACHE(0, r.cache.Find("A", &a));
  EXPECT_EQ(0, a.Rid()->flistPadding);
  MoxCacheMsg grown;
  Msg m(d.dict, 7, "^1|x^5|after^6|head");
  ASSERT_CACHE(0, r.cache.Insert("C", &m.msg, &grown));
  EXPECT_EQ(2u, grown.Rid()->count);
  ASSERT_CACHE(0, r.cache.Find("B", &b));
  EXPECT_EQ(2u, b.Rid()->count);
  std::vector<char> out(16000);
  char* p = out.data();
  ASSERT_CACHE(0, b.MsgDataPelk(p, nullptr, 8));
  EXPECT_EQ(Rec("$340|XX~|8|0^3|trade^8|news$"), std::string(out.data(), p));
}

}  // namespace
