// Images extracted as native messages (whole, by view, as changes only),
// views and change marks, the item printer, the symbol of a subject and the
// 6-bit codec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/cache_helpers.h"

using cachetest::Cache;
using cachetest::ChangesText;
using cachetest::Hex;
using cachetest::Packed;
using cachetest::Received;

namespace {

// Named fields of every kind the native layout keeps whole.
void Quote(MoxMsg& m, double bid, const char* status) {
  MoxMsg trade;
  trade.Append("PRICE", 71.54);
  trade.Append("SIZE", uint32_t(300));
  unsigned char hint = 4;
  // TRADE goes in as a field object so that the nested message can carry a one-byte hint, as ASK
  // does below.
  MoxField t("TRADE", MOXMSG_MESSAGE, 0, &trade, MOXMSG_UINT, 1, &hint);
  m.Append("SYMBOL", "VOD.L");
  m.Append("BID", bid);
  m.Append("ASK", MOXMSG_REAL, 8, &bid, MOXMSG_UINT, 1, &hint);
  m.Append("SIZE", static_cast<unsigned short>(100));
  m.Append("VOLUME", 98765432ull);
  m.Append("DELTA", int32_t(-3));
  m.Append("SMALL", static_cast<signed char>(-1));
  m.Append("F", 0.25f);
  m.Append("OPEN", MOXMSG_BOOLEAN, static_cast<unsigned char>(1));
  m.Append("RAW", MOXMSG_OPAQUE, 3, "\x01\x02\x03");
  uint32_t levels[3] = {10, 20, 30};
  m.Append("LEVELS", levels, 3, MOXMSG_UINT, 4);
  m.Append(&t);
  m.Append("STATUS", status);
}

// Runs with delta field ids off and on. The same quote goes in as a built and as a received
// message, and both must come back byte for byte before an update is applied and extracted.
TEST(CacheExtract, RoundTripAndUpdateApplied) {
  for (bool keep : {false, true}) {
    Cache c(4, false);
    c.cache.SetKeepDeltaFids(keep);
    ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
    MoxMsg original;
    Quote(original, 70.5, "OPEN");
    Received rx(original);
    MoxCacheMsg h;
    // The received message comes last, so h ends bound to the RX item and the update below changes
    // that one.
    for (MoxMsg* m : {&original, &rx.msg}) {
      ASSERT_CACHE(0, c.cache.Insert(m == &original ? "BUILT" : "RX", m, &h));
      MoxMsg out;
      ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, nullptr));
      EXPECT_EQ(MOXMSG_KIND_NATIVE, h.LastExtraction());
      EXPECT_EQ(Hex(Packed(original)), Hex(Packed(out))) << "keep " << keep;
    }
    MoxMsg update, changes;
    update.Append("BID", 70.75);
    update.Append("STATUS", "HALT");
    Received urx(update);
    ASSERT_CACHE(0, h.Update(&urx.msg, &changes));
    // The update names two fields and both values differ from the image, so the change list holds
    // exactly these two.
    EXPECT_EQ("BID=1 STATUS=1", ChangesText(changes));
    MoxMsg out, expected;
    char* p = reinterpret_cast<char*>(&out);  // not written for native images
    ASSERT_CACHE(0, h.MsgData(p, &out, nullptr, -1));
    Quote(expected, 70.75, "HALT");
    // ASK carried the old bid and STATUS keeps its slot of 5 bytes.
    MoxMsg patched;
    MoxField f;
    // The expected message is rebuilt field by field in its own order, because the packed bytes
    // are compared. Quote gave ASK the new bid 70.75, but the update held no ASK, so 70.5 with the
    // same hint replaces it.
    for (MoxErr e = f.First(&expected); e.code == 0; e = f.Next()) {
      if (std::strcmp(f.Name(), "ASK") == 0) {
        double old = 70.5;
        unsigned char hint = 4;
        patched.Append("ASK", MOXMSG_REAL, 8, &old, MOXMSG_UINT, 1, &hint);
      } else {
        patched.Append(&f);
      }
    }
    EXPECT_EQ(Hex(Packed(patched)), Hex(Packed(out)));
  }
}

// A nested message whose fields carried ids is extracted without them: its
// room is what the extracted fields take, not the size recorded.
TEST(CacheExtract, NestedRoomFitsTheExtractedFields) {
  Cache c;
  MoxMsg inner, outer;
  MoxField a("A", MOXMSG_UINT, 4, nullptr);
  uint32_t v = 7;
  // The field starts without data; Update gives it the value 7 before the id is attached and the
  // field is copied into inner.
  a.Update("A", v);
  a.SetFieldId(42);
  inner.Append(&a);
  inner.Append("B", "bee");
  outer.Append("N", &inner);
  outer.Append("Z", int32_t(-9));
  Received rx(outer);
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &rx.msg, &h));
  MoxMsg out;
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, nullptr));
  // Packing and unpacking again checks the nested size: Z follows N, so a wrong length for N would
  // spoil the reading of Z as well as of N's own fields.
  std::vector<uint8_t> bytes = Packed(out);
  MoxMsg back;
  ASSERT_EQ(0, back.UnPack(reinterpret_cast<char*>(bytes.data()), uint32_t(bytes.size())).code);
  uint32_t got = 0;
  int32_t z = 0;
  char text[8] = {};
  EXPECT_EQ(0, back.Get("N.A", got).code);
  EXPECT_EQ(7u, got);
  EXPECT_EQ(0, back.Get("N.B", text, sizeof text).code);
  EXPECT_STREQ("bee", text);
  EXPECT_EQ(0, back.Get("Z", z).code);
  EXPECT_EQ(-9, z);
}

// Walks the argument checks of the extraction calls: wrong arguments give 1, an item without image
// gives 5, and a correct call leaves the caller's buffer variables as they were.
TEST(CacheExtract, DispatchChecks) {
  Cache c;
  MoxMsg m, out;
  m.Append("A", int32_t(1));
  MoxCacheMsg h;
  char buffer[16000];
  char* p = buffer;
  EXPECT_CACHE(1, h.MsgData(p, &out, nullptr, -1));  // unbound
  ASSERT_CACHE(0, c.cache.Insert("S", &m, &h));
  char* none = nullptr;
  EXPECT_CACHE(1, h.MsgData(none, &out, nullptr, -1));
  EXPECT_CACHE(1, h.MsgData(p, nullptr, nullptr, -1));
  EXPECT_CACHE(1, h.MsgDataMoxMsg(nullptr, nullptr));
  char* buf = buffer;
  // One byte short of 16000 is refused, while exactly 16000 is accepted below with the same
  // pointers.
  uint32_t capacity = 15999;
  EXPECT_CACHE(1, h.MsgData(p, &out, buf, capacity, nullptr, -1));
  capacity = 16000;
  // With this start the write position p lies one byte before the buffer, which is refused even
  // though the capacity is large enough.
  char* other = buffer + 1;
  EXPECT_CACHE(1, h.MsgData(p, &out, other, capacity, nullptr, -1));
  EXPECT_CACHE(0, h.MsgData(p, &out, buf, capacity, nullptr, -1));
  // A native image goes into out, not into the buffer, so position, start and capacity are
  // unchanged.
  EXPECT_EQ(buffer, p);
  EXPECT_EQ(buffer, buf);
  EXPECT_EQ(16000u, capacity);
  EXPECT_EQ(Hex(Packed(m)), Hex(Packed(out)));
  // Inserting a null message still succeeds and binds h, but there is no image to extract, and the
  // last extraction kind reads 0.
  ASSERT_CACHE(0, c.cache.Insert("EMPTY", nullptr, &h));
  EXPECT_CACHE(5, h.MsgDataMoxMsg(&out, nullptr));
  EXPECT_EQ(0u, h.LastExtraction());
}

// An image of fields A to D with all marks cleared, then B and D written.
class Marks : public ::testing::Test {
 protected:
  // The flags are set before Activate. The default view then clears the marks of all four fields,
  // so whatever is marked afterwards comes from the update alone.
  void SetUp() override {
    c.cache.SetKeepDeltaFids(1);
    c.cache.SetDeltaProcessing(1);
    ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
    MoxMsg image, update;
    for (const char* n : {"A", "B", "C", "D"}) image.Append(n, int32_t(1));
    ASSERT_CACHE(0, c.cache.Insert("S", &image, &h));
    MoxCacheView all;
    ASSERT_CACHE(0, h.ClearDeltas(&all));
    EXPECT_EQ("", MarkedNames());
    update.Append("A", int32_t(1));
    update.Append("B", int32_t(2));
    update.Append("D", int32_t(2));
    ASSERT_CACHE(0, h.Update(&update, nullptr));
  }
  // Joins the names of the marked fields in the order the field walk gives them, so marks on B and
  // D read as "BD"; a nonzero code from First or Next ends the walk.
  std::string MarkedNames() {
    std::string out;
    MoxCacheField f(&h);
    for (uint32_t e = f.First(); e == 0; e = f.Next())
      if (f.Changed()) out += f.Name();
    return out;
  }
  std::string Names(MoxMsg& m) {
    std::string out;
    MoxField f;
    for (MoxErr e = f.First(&m); e.code == 0; e = f.Next()) out += f.Name();
    return out;
  }
  // The false leaves the cache inactive, so that SetUp can choose the delta flags before it
  // activates.
  Cache c{4, false};
  MoxCacheMsg h;
};

// The update wrote A=1 over an equal 1 and left C out; B and D went from 1 to 2. Writing an equal
// value therefore sets no mark.
TEST_F(Marks, OnlyWrittenValuesAreMarked) { EXPECT_EQ("BD", MarkedNames()); }

// Extracting with deltas set returns the marked fields and clears their marks. The second call
// finds none, yet still succeeds with an empty native message.
TEST_F(Marks, ChangesOnlyViewConsumesTheMarks) {
  MoxCacheView deltas;
  deltas.deltas = 1;
  MoxMsg out;
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, &deltas));
  EXPECT_EQ("BD", Names(out));
  EXPECT_EQ("", MarkedNames());
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, &deltas));
  EXPECT_EQ("", Names(out));
  EXPECT_EQ(MOXMSG_KIND_NATIVE, h.LastExtraction());
}

// Setting marks by view adds to those present: A and B join B and D to give "ABD". Clearing the
// same view leaves D, which it doesn't name. The values in the message that builds the view play
// no part.
TEST_F(Marks, SetAndClearByView) {
  MoxMsg names;
  names.Append("A", int32_t(0));
  names.Append("B", int32_t(0));
  MoxCacheView ab;
  ASSERT_CACHE(0, ab.FromMoxMsg(&c.cache, &names));
  ASSERT_CACHE(0, h.SetDeltas(&ab));
  EXPECT_EQ("ABD", MarkedNames());
  ASSERT_CACHE(0, h.ClearDeltas(&ab));
  EXPECT_EQ("D", MarkedNames());
  EXPECT_CACHE(1, h.SetDeltas(nullptr));
  EXPECT_CACHE(1, h.ClearDeltas(nullptr));
}

TEST_F(Marks, FieldViewsAndUnchangedFields) {
  MoxMsg names;
  for (const char* n : {"A", "B", "Q"}) names.Append(n, int32_t(0));
  MoxCacheView ab;
  ASSERT_CACHE(0, ab.FromMoxMsg(&c.cache, &names));
  EXPECT_EQ(2, ab.count);  // Q is no cache field
  MoxMsg out;
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, &ab));
  EXPECT_EQ("AB", Names(out));
  // Under delta processing a view without all values keeps changed fields.
  ab.allValues = 0;
  // A and B are in the view but A is unchanged, so B alone remains; D is marked but lies outside
  // the view.
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, &ab));
  EXPECT_EQ("B", Names(out));
  EXPECT_EQ("BD", MarkedNames());  // a field view leaves the marks alone
}

// Fixes the limit of a view at 249 entries, and what a failed build leaves behind: no entries, the
// overflow flag and the error code kept in result.
TEST(CacheView, EntriesAndOverflow) {
  Cache c;
  MoxMsg many;
  char name[16];
  for (int i = 0; i < 250; ++i) {
    std::snprintf(name, sizeof name, "F%d", i);
    many.Append(name, int32_t(i));
  }
  MoxCacheMsg h;
  // The insert makes F0 to F249 known to the cache; a view takes in only names that are cache
  // fields.
  ASSERT_CACHE(0, c.cache.Insert("S", &many, &h));
  MoxMsg first249;
  MoxField f;
  int n = 0;
  // Copies F0 to F248 and stops, leaving out the one field that would overflow the view.
  for (MoxErr e = f.First(&many); e.code == 0 && n < 249; e = f.Next(), ++n) first249.Append(&f);
  MoxCacheView v;
  ASSERT_CACHE(0, v.FromMoxMsg(&c.cache, &first249));
  EXPECT_EQ(249, v.count);
  EXPECT_EQ(0, v.overflow);
  // The 250th field doesn't just get dropped: the whole view is emptied, so a caller must not
  // count on a partial one.
  EXPECT_CACHE(16, v.FromMoxMsg(&c.cache, &many));
  EXPECT_EQ(0, v.count);
  EXPECT_EQ(1, v.overflow);
  EXPECT_CACHE(16, v.result);
  // Without another view an overflowed view stays empty.
  EXPECT_CACHE(0, v.FromIntersection(&c.cache, &first249, nullptr));
  EXPECT_EQ(0, v.count);
  // The builds clear the overflow; the flags a caller set stay.
  v.deltas = 1;
  v.allValues = 0;
  ASSERT_CACHE(0, v.FromMoxMsg(&c.cache, &first249));
  EXPECT_EQ(0, v.overflow);
  EXPECT_EQ(1, v.deltas);
  EXPECT_EQ(0, v.allValues);
  MoxCacheView fresh;
  // A new view starts with all values on, so leaving out unchanged fields has to be asked for.
  EXPECT_EQ(1, fresh.allValues);
  EXPECT_CACHE(1, fresh.FromMoxMsg(nullptr, &many));
  EXPECT_CACHE(1, fresh.FromMoxMsg(&c.cache, nullptr));
  EXPECT_CACHE(1, fresh.FromQuor(&c.cache, nullptr, 1));
  // A cache that was not activated gives 10, distinct from the 1 for a null argument.
  Cache inactive(4, false);
  EXPECT_CACHE(10, fresh.FromMoxMsg(&inactive.cache, &many));
  EXPECT_CACHE(10, fresh.FromIntersection(&inactive.cache, &many, nullptr));
  // No field map is built without dictionaries: ids select nothing.
  const unsigned short ids[2] = {1, 0xFFFF};
  EXPECT_CACHE(0, fresh.FromQuor(&c.cache, ids, 2));
  EXPECT_CACHE(0, fresh.FromPelk(&c.cache, ids, 2));
  EXPECT_EQ(0, fresh.count);
}

TEST(CacheView, IntersectionMatchesAndPrint) {
  Cache c;
  MoxMsg image, abc, bcd;
  for (const char* n : {"A", "B", "C", "D"}) image.Append(n, int32_t(1));
  for (const char* n : {"A", "B", "C"}) abc.Append(n, int32_t(0));
  for (const char* n : {"B", "C", "D"}) bcd.Append(n, int32_t(0));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &image, &h));
  MoxCacheView v, other, union_;
  ASSERT_CACHE(0, other.FromMoxMsg(&c.cache, &abc));
  // D is in the message but not in other, and A is in other but not in the message, so two entries
  // remain.
  ASSERT_CACHE(0, v.FromIntersection(&c.cache, &bcd, &other));
  // From the last field of the message to the first: C, B.
  ASSERT_EQ(2, v.count);
  EXPECT_STREQ("C", c.cache.Name(v.entries[0].name));
  EXPECT_STREQ("B", c.cache.Name(v.entries[1].name));
  // Without another view: this view's fields and the message's new ones.
  ASSERT_CACHE(0, union_.FromMoxMsg(&c.cache, &abc));
  // The view already holds A, B and C. B and C of the message are not entered twice, so D alone is
  // added, at index 3.
  ASSERT_CACHE(0, union_.FromIntersection(&c.cache, &bcd, nullptr));
  EXPECT_EQ(4, union_.count);
  EXPECT_STREQ("D", c.cache.Name(union_.entries[3].name));

  MoxCacheView same;
  ASSERT_CACHE(0, same.FromMoxMsg(&c.cache, &bcd));
  EXPECT_EQ(0u, v.Matches(&same));   // counts differ
  EXPECT_EQ(0u, v.Matches(nullptr));
  // The fields are added as B, C while v holds C, B: Matches compares the set of fields, not their
  // order, and gives the same answer from either side.
  MoxMsg cb;
  cb.Append("B", int32_t(0));
  cb.Append("C", int32_t(0));
  ASSERT_CACHE(0, same.FromMoxMsg(&c.cache, &cb));
  EXPECT_EQ(1u, v.Matches(&same));
  EXPECT_EQ(1u, same.Matches(&v));

  char text[512] = {};
  // The stream gets one byte less than the zeroed array, so text stays terminated whatever is
  // printed. It must be closed before the comparison, since closing flushes the output.
  FILE* out = fmemopen(text, sizeof text - 1, "w");
  v.deltas = 1;
  ASSERT_CACHE(0, v.Print(&c.cache, out));
  std::fclose(out);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "View: fids=2, overflow=False, deltas=True\n"
                "  [  0]: MoxCache_fid=%3d, name=C\n"
                "  [  1]: MoxCache_fid=%3d, name=B\n",
                int(v.entries[0].fid), int(v.entries[1].fid));
  EXPECT_STREQ(expected, text);
  EXPECT_CACHE(1, v.Print(nullptr, stdout));
}

TEST(CacheItem, PrintShowsSubjectAndFields) {
  Cache c;
  MoxMsg m;
  m.Append("A", int32_t(5));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("SVC.X", &m, &h));
  char text[512] = {};
  FILE* out = fmemopen(text, sizeof text - 1, "w");
  // The last argument formats the field name, which is why the output is searched for "A=5" below.
  ASSERT_CACHE(0, h.Print(out, 1, "%s="));
  std::fclose(out);
  char head[64];
  // The size counts the terminating NUL: "SVC.X" has 5 characters and prints as 6. The hash shown
  // is the item's bucket index.
  std::snprintf(head, sizeof head, "Subject: SVC.X (size=6, hash=%u)\n", h.BucketIndex());
  EXPECT_EQ(0u, std::string(text).find(head)) << text;
  EXPECT_NE(std::string::npos, std::string(text).find("A=5")) << text;
  MoxCacheMsg unbound;
  EXPECT_CACHE(1, unbound.Print(stdout));
}

// One conversion case: the subject, the room offered for the result including its NUL, and the
// symbol expected.
struct Symbol {
  const char* subject;
  uint16_t capacity;
  const char* symbol;
};
// GoogleTest finds this by argument-dependent lookup and uses it to name the case in messages, so
// it has to stay in the namespace of Symbol.
void PrintTo(const Symbol& s, std::ostream* os) { *os << s.subject << " /" << s.capacity; }

class ConvertSymbol : public ::testing::TestWithParam<Symbol> {};

TEST_P(ConvertSymbol, ItemPart) {
  const Symbol& s = GetParam();
  char out[64];
  // The filler shows up a missing terminator, since the comparison would run on into the x
  // characters. The return value is the length without the NUL.
  std::memset(out, 'x', sizeof out);
  const uint32_t n = MoxCache::ConvertSymbol(s.subject, out, s.capacity);
  EXPECT_STREQ(s.symbol, out);
  EXPECT_EQ(std::strlen(s.symbol), n);
}

// The first two parts are dropped, and a subject with nothing after them gives "". In the first
// case a bare ^ becomes a dot and an escaped one a plain ^, but after a real dot, as in X.Y^Z, the
// ^ stays. A final .NaE is cut while .NaEX is kept, a doubled backslash becomes one, and capacity
// 4 leaves room for ABC and the NUL.
INSTANTIATE_TEST_SUITE_P(
    Subjects, ConvertSymbol,
    ::testing::Values(Symbol{"P.SVC.X^Y\\^Z", 64, "X.Y^Z"}, Symbol{"P.SVC.XYZ.NaE", 64, "XYZ"},
                      Symbol{"P.SVC.X.Y^Z", 64, "X.Y^Z"}, Symbol{"P.SVC", 64, ""},
                      Symbol{"P.SVC.A\\\\B\\C", 64, "A\\B\\C"},
                      Symbol{"P.SVC.XYZ.NaEX", 64, "XYZ.NaEX"},
                      Symbol{"P.SVC.ABCDEF", 4, "ABC"}, Symbol{"P.SVC.", 64, ""}));

// Each character is 0x40 plus six bits, lowest bits first. For 01 02 03 forward: 1 gives 0x41, the
// low bits of 02 shifted by 2 give 8 and 0x48, the low bits of 03 shifted by 4 give 0x30 and 0x70,
// and the rest is 0x40. With direction 0 the bytes are taken from the last to the first. The
// length 5 includes the NUL in the comparison.
TEST(PelkBase64, GroupsAndDirection) {
  const unsigned char in[3] = {0x01, 0x02, 0x03};
  unsigned char out[8];
  MoxCacheMsg::PelkBase64Encode(out, sizeof out, in, 3, 1);
  EXPECT_EQ(std::string("\x41\x48\x70\x40", 5), std::string(reinterpret_cast<char*>(out), 5));
  MoxCacheMsg::PelkBase64Encode(out, sizeof out, in, 3, 0);
  EXPECT_EQ(std::string("\x43\x48\x50\x40", 5), std::string(reinterpret_cast<char*>(out), 5));
  // Too small a capacity: the empty string; an exact one: no NUL.
  std::memset(out, 'x', sizeof out);
  MoxCacheMsg::PelkBase64Encode(out, 3, in, 3, 1);
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ('x', out[1]);
  // Four characters fill the capacity exactly, so the byte behind them keeps its filler and the
  // caller must not treat the result as a C string.
  MoxCacheMsg::PelkBase64Encode(out, 4, in, 3, 1);
  EXPECT_EQ('x', out[4]);
  // Short final groups give 2 or 3 characters.
  MoxCacheMsg::PelkBase64Encode(out, sizeof out, in, 1, 1);
  EXPECT_STREQ("\x41\x40", reinterpret_cast<char*>(out));
  MoxCacheMsg::PelkBase64Encode(out, sizeof out, in, 2, 1);
  EXPECT_STREQ("\x41\x48\x40", reinterpret_cast<char*>(out));
}

// Encodes and decodes each length from 0 to 7 in both directions, which covers empty input, whole
// groups of three and both short final groups.
TEST(PelkBase64, DecodeRestoresTheInput) {
  const unsigned char in[7] = {0x00, 0xFF, 0x10, 0x80, 0x7F, 0x01, 0xAB};
  for (unsigned char forward : {0, 1}) {
    for (uint32_t length = 0; length <= 7; ++length) {
      unsigned char text[16], back[16];
      MoxCacheMsg::PelkBase64Encode(text, sizeof text, in, length, forward);
      // Four characters per three bytes, rounded up: 1 byte gives 6/3 = 2, 2 bytes give 10/3 = 3,
      // and 7 bytes give 30/3 = 10.
      const uint32_t chars = (length * 4 + 2) / 3;
      for (uint32_t i = 0; i < chars; ++i) EXPECT_TRUE(text[i] >= 0x40 && text[i] <= 0x7F);
      // With the filler in place, the zero found at back[length] must have been written by the
      // decoder.
      std::memset(back, 'x', sizeof back);
      MoxCacheMsg::PelkBase64Decode(back, sizeof back, text, chars, forward);
      EXPECT_EQ(0, std::memcmp(back, in, length)) << int(forward) << " " << length;
      EXPECT_EQ(0, back[length]);
    }
  }
  unsigned char back[4];
  std::memset(back, 'x', sizeof back);
  MoxCacheMsg::PelkBase64Decode(back, 2, "ABCD", 4, 1);  // needs 3
  // Four characters hold three bytes, so a capacity of 2 yields the empty string, not a truncated
  // result; the next byte is untouched.
  EXPECT_EQ(0, back[0]);
  EXPECT_EQ('x', back[1]);
}

}  // namespace
