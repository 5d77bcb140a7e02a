// Pelkline fields in the cache's dictionary: cache fields of the Pelkline
// field dictionary, field lists built from received images, their record
// maps and the slot sizes of images stored without a field list.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msg/MoxPelkDict.h"
#include "msg/cache/tests/cache_helpers.h"

using namespace cachetest;

namespace {

// Ids 0..6 at their positions, then -1 and -2.
constexpr uint16_t kPosFids = 6;
// The table holds one entry more than this, since entry 0 stays blank. A negative id -n sits at
// index kPosFids + n, so -1 is entry 7 and -2 is entry 8.
constexpr uint16_t kNumFids = 8;

// Dictionary of numbers and strings in both id ranges. With the default bigSize two BIG fields fit
// in a 65535-byte record, but three need 90000 bytes.
MoxPelkDict SmallDict(uint16_t bigSize = 30000) {
  // Static storage outlives the returned dictionary, but calls share it: a second call clears and
  // refills the same entries, so a different bigSize changes the table for both.
  static MoxMsg_pelk table[kNumFids + 1];
  std::memset(table, 0, sizeof table);
  table[1] = {"LAST", 0, 0, 4, 0, MOXMSG_INT, 5};
  table[2] = {"PRICE", 0, 0, 8, 0, MOXMSG_REAL, 6};
  table[3] = {"NAME", 0, 0, 10, 0, MOXMSG_STRING, 5};
  table[4] = {"BIG1", 0, 0, bigSize, 0, MOXMSG_STRING, 5};
  table[5] = {"BIG2", 0, 0, bigSize, 0, MOXMSG_STRING, 5};
  table[6] = {"BIG3", 0, 0, bigSize, 0, MOXMSG_STRING, 5};
  table[7] = {"NEG1", 0, 0, 8, 0, MOXMSG_INT, 5};  // id -1
  table[8] = {"NEG2", 0, 0, 6, 0, MOXMSG_STRING, 5};  // id -2
  MoxPelkDict d;
  d.SetPelkDictionary(table, kNumFids, kPosFids);
  return d;
}

std::string Rec(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '$': out.push_back('\x1C'); break;
      case '~': out.push_back('\x1D'); break;
      case '^': out.push_back('\x1E'); break;
      case '|': out.push_back('\x1F'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A Pelkline image of item IBM with field-list number n and the fields given
// as "^id|value..." text.
struct PelkMsg {
  // With n = 7 and fields "^1|5" the text is "$340|XX~IBM|7|0^1|5$" before Rec() converts it. The
  // dictionary is attached before unpacking, and the outcome is kept in result for the test to
  // check.
  PelkMsg(const MoxPelkDict& dict, int n, const std::string& fields)
      : bytes(Rec("$340|XX~IBM|" + std::to_string(n) + "|0" + fields + "$")) {
    msg.AttachPelkDictionary(&dict);
    result = msg.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Declared ahead of msg, so the buffer given to UnPack is built first and destroyed last.
  std::string bytes;
  MoxMsg msg;
  MoxErr result;
};

// Fixture with an activated cache over SmallDict. The derived fixtures choose text or binary
// fields, and field lists or plain slots, through the constructor's two flags.
class PelkCache : public ::testing::Test {
 protected:
  explicit PelkCache(bool asString = false, bool withFlist = true)
      : dict(SmallDict()), c(4, false) {
    c.cache.SetPelkAsString(asString ? 1 : 0);
    c.cache.SetPelkWithFlist(withFlist ? 1 : 0);
    c.cache.SetKeepDeltaFids(0);
    // The non-fatal check is used because a fatal gtest assertion can't return from a constructor.
    // The options and the dictionary are all set before Activate.
    EXPECT_CACHE(0, c.cache.SetPelkDictionary(&dict));
    EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
  }
  // Linear search by name that starts at index 1, so entry 0 is never matched. An absent name
  // gives null.
  const MoxCacheFid* Fid(const char* name) {
    for (uint32_t i = 1; i < c.cache.FidCount(); ++i)
      if (std::strcmp(c.cache.Name(c.cache.FidAt(i)->name), name) == 0) return c.cache.FidAt(i);
    return nullptr;
  }
  // "NAME@offset" per field of a record.
  std::string Layout(const MoxCacheRid* r) {
    // A null record yields an empty string. The record's entries are the run of count elements
    // from first in the cache's field-list array, and each entry's fid is a cache field index, not
    // a Pelkline id.
    std::string out;
    for (uint32_t i = 0; r && i < r->count; ++i) {
      const MoxCacheFlist* e = c.cache.FlistAt(r->first + i);
      if (!out.empty()) out += ' ';
      out += std::string(c.cache.Name(c.cache.FidAt(e->fid)->name)) + "@" +
             std::to_string(e->offset);
    }
    return out;
  }
  // The cache is given this object's address, so it is declared before c: built earlier and
  // destroyed later.
  MoxPelkDict dict;
  Cache c;
};

TEST_F(PelkCache, BinaryFieldsTakeTheDictionaryShapes) {
  struct Want {
    const char* name;
    int16_t id;
    uint8_t type;
    uint32_t size;
    uint8_t hintType;
    uint32_t hintSize;
  };
  // Numeric fields carry a one-byte hint and strings carry none. This is the extra byte in the
  // layouts below, where LAST takes 4 + 1 = 5 bytes but NAME just 10.
  const Want wants[] = {{"LAST", 1, MOXMSG_INT, 4, MOXMSG_UINT, 1},
                        {"PRICE", 2, MOXMSG_REAL, 8, MOXMSG_UINT, 1},
                        {"NAME", 3, MOXMSG_STRING, 10, 0, 0},
                        {"NEG1", -1, MOXMSG_INT, 8, MOXMSG_UINT, 1},
                        {"NEG2", -2, MOXMSG_STRING, 6, 0, 0}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const MoxCacheFid* f = Fid(w.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pelkId, w.id);
    EXPECT_EQ(f->type, w.type);
    EXPECT_EQ(f->size, w.size);
    EXPECT_EQ(f->hintType, w.hintType);
    EXPECT_EQ(f->hintSize, w.hintSize);
  }
}

class PelkTextCache : public PelkCache {
 protected:
  PelkTextCache() : PelkCache(true) {}
};

TEST_F(PelkTextCache, TextFieldsAreStringsOfTheTextWidth) {
  // Without derived attributes an INT takes 15 characters, a REAL 17 and a
  // STRING its own size.
  const MoxMsg_mextra* x = dict.Fid2Mextra(1);
  // The fixed widths below hold only without derived attributes, so a dictionary whose entry for
  // id 1 has a long name skips the test instead of failing it.
  if (x && x->longName) GTEST_SKIP() << "dictionary carries derived sizes";
  EXPECT_EQ(Fid("LAST")->size, 15u);
  EXPECT_EQ(Fid("PRICE")->size, 17u);
  EXPECT_EQ(Fid("NAME")->size, 10u);
  for (const char* n : {"LAST", "PRICE", "NAME"}) EXPECT_EQ(Fid(n)->type, MOXMSG_STRING) << n;
}

struct FlistCase {
  const char* label;
  int number;
  const char* fields;
  const char* layout;  // NAME@offset per entry
  uint32_t size;
};

// gtest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const FlistCase& f, std::ostream* os) { *os << f.label; }

class PelkFlist : public PelkCache, public ::testing::WithParamInterface<FlistCase> {};

TEST_P(PelkFlist, BuildsOneEntryPerDistinctKnownField) {
  const FlistCase& k = GetParam();
  PelkMsg m(dict, k.number, k.fields);
  ASSERT_EQ(m.result.code, 0);
  char subject[] = "X.SVC.IBM";
  MoxCacheRid* rid = c.cache.GetRid(subject, &m.msg, nullptr);
  ASSERT_NE(rid, nullptr);
  // kindName packs two values: the kind in the top 2 bits and the name reference in the low 30,
  // hence the mask on the next check.
  EXPECT_EQ(rid->kindName >> 30, moxcache::kKindPelk);
  EXPECT_STREQ(c.cache.Name(rid->kindName & 0x3FFFFFFFu), "<Pelkline>");
  EXPECT_EQ(rid->recordId, k.number);
  EXPECT_EQ(rid->headerWord, 32767);
  EXPECT_EQ(rid->flags, 0);
  EXPECT_EQ(Layout(rid), k.layout);
  EXPECT_EQ(rid->size, k.size);
  EXPECT_NE(rid->updateMap, nullptr);
  // The number maps to the record by its sign, and the same number again
  // finds it without a new one.
  const uint32_t index = c.cache.PelkRecord(k.number);
  EXPECT_EQ(c.cache.RidAt(index), rid);
  EXPECT_EQ(c.cache.PelkRecord(-k.number), 0u);
  const uint32_t rids = c.cache.RidCount();
  // The second message carries only NAME, which some of the cases' records lack. The same record
  // must still come back, as the lookup goes by number and not by the fields present.
  PelkMsg again(dict, k.number, "^3|x");
  EXPECT_EQ(c.cache.GetRid(subject, &again.msg, nullptr), rid);
  EXPECT_EQ(c.cache.RidCount(), rids);
  EXPECT_FALSE(c.cache.FlistOverflow());
}

// Offsets add up value and hint bytes in message order. In the first case NAME fills 0..9, LAST
// 10..14 and PRICE 15..23, giving 24. A repeated id adds nothing, and an unknown id leaves no gap:
// LAST 5 + NEG2 6 = 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, PelkFlist,
    ::testing::Values(
        FlistCase{"message_order_binary_slots", 7, "^3|abc^1|5^2|1.5", "NAME@0 LAST@10 PRICE@15",
                  24},
        FlistCase{"repeated_field_once", 7, "^1|5^3|a^1|6", "LAST@0 NAME@5", 15},
        FlistCase{"unknown_field_skipped", 9, "^1|5^44|zz^-2|ab", "LAST@0 NEG2@5", 11},
        FlistCase{"negative_number", -5, "^-1|7^2|2", "NEG1@0 PRICE@9", 18}),
    [](const ::testing::TestParamInfo<FlistCase>& i) { return std::string(i.param.label); });

TEST_F(PelkCache, FieldListNumberZeroHasNoRecord) {
  PelkMsg m(dict, 0, "^1|5");
  char subject[] = "X.SVC.IBM";
  // Null here means that no record applies, not that the call failed, so the last result must
  // still be 0.
  EXPECT_EQ(c.cache.GetRid(subject, &m.msg, nullptr), nullptr);
  EXPECT_CACHE(0, c.cache.LastResult());
}

TEST_F(PelkCache, ChangeMarksTakeOneByteBeforeEachValue) {
  // A separate cache is needed because the fixture's own was already activated with change marks
  // off. NAME takes 1 + 10 bytes, so LAST starts at 11 and adds 1 + 4 + 1, making 17.
  Cache k(4, false);
  k.cache.SetPelkAsString(0);
  k.cache.SetKeepDeltaFids(1);
  k.cache.SetPelkDictionary(&dict);
  ASSERT_CACHE(0, k.cache.Activate(0, nullptr));
  PelkMsg m(dict, 3, "^3|abc^1|5");
  char subject[] = "X.SVC.IBM";
  MoxCacheRid* rid = k.cache.GetRid(subject, &m.msg, nullptr);
  ASSERT_NE(rid, nullptr);
  EXPECT_EQ(k.cache.FlistAt(rid->first + 1)->offset, 11);
  EXPECT_EQ(rid->size, 17);
}

TEST(PelkCacheOverflow, FieldListPast65535BytesKeepsTheFieldsBefore) {
  MoxPelkDict dict = SmallDict(30000);
  Cache c(4, false);
  c.cache.SetPelkAsString(0);
  c.cache.SetPelkDictionary(&dict);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  // BIG1, LAST and BIG2 reach 60005 bytes, and BIG3 would make 90005. PRICE needs only 9 and would
  // still fit, yet the count stays 3: the list ends at the first field that doesn't fit.
  PelkMsg m(dict, 4, "^4|a^1|1^5|b^6|c^2|2");
  ASSERT_EQ(m.result.code, 0);
  char subject[] = "X.SVC.BIG";
  MoxCacheRid* rid = c.cache.GetRid(subject, &m.msg, nullptr);
  ASSERT_NE(rid, nullptr);
  EXPECT_TRUE(c.cache.FlistOverflow());
  EXPECT_EQ(rid->count, 3);
  EXPECT_EQ(rid->size, 30000 + 5 + 30000);
  EXPECT_NE(c.file.Text().find("exceed size\nmaximum of 65535 bytes.\nSubject=X.SVC.BIG\n"),
            std::string::npos);
}

class PelkSlots : public PelkCache {
 protected:
  PelkSlots() : PelkCache(false, false) {}
};

TEST_F(PelkSlots, WithoutFieldListsAnUnknownNumberIsStoredAsSlots) {
  PelkMsg m(dict, 7, "^3|abc^1|5^44|zz^-1|2");
  char subject[] = "X.SVC.IBM";
  // Starts as a non-null dummy, so the null check below proves that PackSize wrote the pointer. It
  // is never dereferenced.
  MoxCacheRid* record = reinterpret_cast<MoxCacheRid*>(1);
  // NAME 10+4, LAST 4+1+4, NEG1 8+1+4; the unknown field takes nothing.
  EXPECT_EQ(c.cache.PackSize(subject, &m.msg, record), 36u);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(c.cache.RidCount(), 0u);
  EXPECT_EQ(c.cache.PelkRecord(7), 0u);
}

}  // namespace

namespace {

// The same fields read with other shapes: LAST as a REAL, NAME 20 bytes
// wide, -1 a 4-byte INT.
MoxPelkDict OtherDict() {
  // A table of its own, so this dictionary can be used beside SmallDict's. Entries 4, 5, 6 and 8
  // stay zeroed, which the unknown-field test relies on for id 4.
  static MoxMsg_pelk table[kNumFids + 1];
  std::memset(table, 0, sizeof table);
  table[1] = {"LAST", 0, 0, 8, 0, MOXMSG_REAL, 5};
  table[2] = {"PRICE", 0, 0, 4, 0, MOXMSG_INT, 6};
  table[3] = {"NAME", 0, 0, 20, 0, MOXMSG_STRING, 5};
  table[7] = {"NEG1", 0, 0, 4, 0, MOXMSG_INT, 5};
  MoxPelkDict d;
  d.SetPelkDictionary(table, kNumFids, kPosFids);
  return d;
}

// LAST read as an 8-byte INT.
MoxPelkDict WideDict() {
  static MoxMsg_pelk table[kNumFids + 1];
  std::memset(table, 0, sizeof table);
  table[1] = {"LAST", 0, 0, 8, 0, MOXMSG_INT, 5};
  MoxPelkDict d;
  d.SetPelkDictionary(table, kNumFids, kPosFids);
  return d;
}

// Hex of a 32-bit value, low byte first: 3 gives "03 00 00 00". The result is 11 characters plus
// the terminator, which fits the buffer.
std::string Word(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%02x %02x %02x %02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                v >> 24);
  return b;
}

struct SlotCase {
  const char* label;
  int readWith;  // the message read with 0 SmallDict, 1 OtherDict, 2 WideDict
  const char* fields;
  const char* image;  // "<NAME>" stands for the word of that field
  const char* logged;  // text the log must hold, "" for none
};

void PrintTo(const SlotCase& s, std::ostream* os) { *os << s.label; }

class PelkBinSlots : public PelkSlots, public ::testing::WithParamInterface<SlotCase> {
 protected:
  PelkBinSlots() : other(OtherDict()), wide(WideDict()) { c.file.log()->TraceEnable("REPORT_TRUNCATE"); }
  // Replaces each "<NAME>" with that field's index word, looked up at run time so that the
  // expected images don't depend on the order in which the cache numbers its fields. The inner
  // loop ends because the inserted hex never contains a key.
  std::string Expand(std::string text) {
    for (const char* n : {"LAST", "PRICE", "NAME", "NEG1", "NEG2"}) {
      const std::string key = std::string("<") + n + ">";
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), Word(c.cache.FidIndex(Fid(n))));
    }
    return text;
  }
  MoxPelkDict other;
  MoxPelkDict wide;
};

TEST_P(PelkBinSlots, LaysOutOneSlotPerField) {
  const SlotCase& k = GetParam();
  // Only the message's dictionary varies. The cache keeps SmallDict, so cases 1 and 2 store values
  // whose type or width differs from their slot.
  PelkMsg m(k.readWith == 1 ? other : k.readWith == 2 ? wide : dict, 7, k.fields);
  ASSERT_EQ(m.result.code, 0);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("X.SVC.IBM", &m.msg, &h));
  EXPECT_EQ(h.Rid(), nullptr);
  EXPECT_EQ(Hex(Image(h)), Expand(k.image));
  const std::string log = c.file.Text();
  if (*k.logged)
    EXPECT_NE(log.find(k.logged), std::string::npos) << log;
  else
    EXPECT_EQ(log, "");
  // An insert must leave no per-update pointers behind on the field entries, which belong to the
  // cache and not to one message.
  for (uint32_t i = 1; i < c.cache.FidCount(); ++i) {
    EXPECT_EQ(c.cache.FidAt(i)->updateValue, nullptr);
    EXPECT_EQ(c.cache.FidAt(i)->updateLink, nullptr);
  }
}

// A slot is the field's index word, then the value, then a hint byte for numbers. Integers are
// stored high byte first, and the last value of a repeated field wins. 5000000001 is 0x12A05F201;
// four bytes keep 0x2A05F201, which is 705032705. Text that is cut fills all 10 bytes with no
// terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, PelkBinSlots,
    ::testing::Values(
        SlotCase{"int_and_text", 0, "^1|5^3|abc",
                 "<LAST> 00 00 00 05 00 <NAME> 61 62 63 00 00 00 00 00 00 00", ""},
        SlotCase{"negative_id_eight_byte_int", 0, "^-1|-2",
                 "<NEG1> ff ff ff ff ff ff ff fe 00", ""},
        SlotCase{"repeated_field_fills_one_slot", 0, "^1|5^3|ab^1|6",
                 "<LAST> 00 00 00 06 00 <NAME> 61 62 00 00 00 00 00 00 00 00", ""},
        SlotCase{"four_byte_int_sign_extended", 1, "^-1|-3",
                 "<NEG1> ff ff ff ff ff ff ff fd 00", ""},
        SlotCase{"mismatch_keeps_an_empty_slot", 1, "^1|2.5^3|a",
                 "<LAST> 00 00 00 00 00 <NAME> 61 00 00 00 00 00 00 00 00 00",
                 "\nCan't apply Pelk field id 1\nsince mismatch type with Pelkline data "
                 "dictionary (binary).\nSubject=X.SVC.IBM\n"},
        SlotCase{"long_text_cut_to_the_slot", 1, "^3|abcdefghijklmn",
                 "<NAME> 61 62 63 64 65 66 67 68 69 6a",
                 "\nPelkline caching error for\n Subject: X.SVC.IBM\n Fid Name: NAME\n Error: "
                 "Data went beyond end of field, causing truncation.\n"},
        SlotCase{"eight_byte_int_into_four_bytes", 2, "^1|5000000001",
                 "<LAST> 2a 05 f2 01 00",
                 "\nLoss of data precision from (5000000001) to (705032705)\nSubject=X.SVC.IBM, "
                 "field=LAST (fid 1)\nCache size = 4, Update size = 8\n"}),
    [](const ::testing::TestParamInfo<SlotCase>& i) { return std::string(i.param.label); });

TEST_F(PelkSlots, AnUnknownFieldStopsTheInsert) {
  PelkMsg m(dict, 7, "^1|5^4|x");
  // Field 4 is known to the message's dictionary but is dropped from the
  // cache's by a private dictionary without it.
  Cache k(4, false);
  MoxPelkDict narrow = OtherDict();
  k.cache.SetPelkAsString(0);
  k.cache.SetPelkWithFlist(0);
  k.cache.SetPelkDictionary(&narrow);
  ASSERT_CACHE(0, k.cache.Activate(0, nullptr));
  MoxCacheMsg h;
  // The whole insert is refused: field 1 comes before the unknown field, yet no item is left in
  // the cache.
  EXPECT_CACHE(6, k.cache.Insert("X.SVC.IBM", &m.msg, &h));
  EXPECT_EQ(k.cache.ItemCount(), 0u);
  EXPECT_NE(k.file.Text().find("\nPelk field id 4 not found\nin Pelkline data dictionary "
                               "(binary).\nSubject=X.SVC.IBM\n"),
            std::string::npos);
}

}  // namespace
