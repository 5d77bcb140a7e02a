#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const MoxMsg& m) { return Bytes(m.Start(), m.End()); }

uint32_t u32(MoxMsg& m, const char* name) {
  uint32_t v = 0;
  EXPECT_EQ(m.Get(name, v).code, 0) << name;
  return v;
}

std::string str(MoxMsg& m, const char* name) {
  char* text = nullptr;
  if (m.Get(name, text).code != 0) return "<missing>";
  return text;
}

std::vector<std::string> names(MoxMsg& m) {
  std::vector<std::string> out;
  MoxField f;
  for (MoxErr r = f.First(&m); r.code == 0; r = f.Next())
    out.push_back(f.Name() ? f.Name() : "<none>");
  return out;
}

// The three buffer modes, each over a buffer of 64 bytes.
struct ModeCase {
  const char* label;
  MoxMsg_memory mode;
};
const ModeCase kModes[] = {{"growable", MOXMSG_GROWABLE}, {"fixed", MOXMSG_FIXED}, {"static", MOXMSG_STATIC}};

// Fills a message with A=1 (UINT 4), S="ab", B=2 (UINT 4) using AppendFast,
// which writes into any mode while the room is there.
void fill(MoxMsg& m) {
  char* none = nullptr;
  unsigned char one[4] = {0, 0, 0, 1}, two[4] = {0, 0, 0, 2};
  char* v = reinterpret_cast<char*>(one);
  ASSERT_EQ(m.AppendFast("A", 2, MOXMSG_UINT, 4, v, MOXMSG_NODATA, 0, none).code, 0);
  char text[] = "ab";
  v = text;
  ASSERT_EQ(m.AppendFast("S", 2, MOXMSG_STRING, 3, v, MOXMSG_NODATA, 0, none).code, 0);
  v = reinterpret_cast<char*>(two);
  ASSERT_EQ(m.AppendFast("B", 2, MOXMSG_UINT, 4, v, MOXMSG_NODATA, 0, none).code, 0);
}

}  // namespace

TEST(AppendFast, WritesTheWireFormAndKeepsTheHeader) {
  MoxMsg m;
  char* none = nullptr;
  unsigned char five = 5;
  char* v = reinterpret_cast<char*>(&five);
  ASSERT_EQ(m.AppendFast("A", 2, MOXMSG_UINT, 1, v, MOXMSG_NODATA, 0, none).code, 0);
  const unsigned char example[] = {0xCE, 0x13, 0xAA, 0x1F, 0x01, 0, 0, 0, 6, 2, 'A', 0, 0x06, 0x01, 0x05};
  const char* packed = m.Packed();
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(Bytes(packed, packed + m.PackSize()), Bytes(std::begin(example), std::end(example)));

  // A MESSAGE hands back its room, right after the 4-byte size.
  char* room = nullptr;
  ASSERT_EQ(m.AppendFast("M", 2, MOXMSG_MESSAGE, 20, room, MOXMSG_NODATA, 0, none).code, 0);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(room), m.End() - 20);
  EXPECT_EQ(Bytes(m.End() - 25, m.End() - 20), (Bytes{0x81, 0, 0, 0, 20}));

  // A hint with its bytes, and an ARRAY hint without.
  unsigned short pair[2] = {0, 0};
  unsigned char h = 7, elems[4] = {0, 1, 0, 2};
  MoxMsg w(nullptr, 0, MOXMSG_GROWABLE);
  v = reinterpret_cast<char*>(&five);
  char* hv = reinterpret_cast<char*>(&h);
  ASSERT_EQ(w.AppendFast("H", 2, MOXMSG_UINT, 1, v, MOXMSG_UINT, 1, hv).code, 0);
  v = reinterpret_cast<char*>(elems);
  ASSERT_EQ(w.AppendFast("R", 2, MOXMSG_ARRAY, 4, v, MOXMSG_UINT, 2, none).code, 0);
  MoxField f;
  ASSERT_EQ(w.Get("H", f).code, 0);
  unsigned char hint = 0;
  EXPECT_EQ(f.HintConvert(hint).code, 0);
  EXPECT_EQ(hint, 7);
  ASSERT_EQ(w.Get("R", f).code, 0);
  EXPECT_EQ(f.NumEntries(), 2u);
  std::memcpy(pair, f.Value(), 4);
  EXPECT_EQ(pair[1], 2);

  // Arguments that cannot be written are refused.
  EXPECT_EQ(m.AppendFast("A", 300, MOXMSG_UINT, 1, v, MOXMSG_NODATA, 0, none).code, 1);
}

TEST(AppendFast, RoomAndModes) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.label);
    char buffer[64];
    MoxMsg m(buffer, sizeof buffer, c.mode);
    fill(m);
    char* none = nullptr;
    char big[40] = {};
    char* v = big;
    MoxErr r = m.AppendFast("X", 2, MOXMSG_OPAQUE, 40, v, MOXMSG_NODATA, 0, none);
    EXPECT_EQ(r.code, c.mode == MOXMSG_STATIC ? 4 : c.mode == MOXMSG_FIXED ? 5 : 0);
    EXPECT_EQ(u32(m, "B"), 2u);
  }
}

TEST(Update, InEveryMode) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.label);
    char buffer[64];
    MoxMsg m(buffer, sizeof buffer, c.mode);
    fill(m);
    // Same packed size: written in place, in every mode.
    ASSERT_EQ(m.Update("A", uint32_t(77)).code, 0);
    EXPECT_EQ(u32(m, "A"), 77u);
    ASSERT_EQ(m.Update("S", "xy").code, 0);
    EXPECT_EQ(str(m, "S"), "xy");

    // Another size: grows or shrinks the field in place.
    Bytes before = bytesOf(m);
    MoxErr r = m.Update("S", "a longer text");
    if (c.mode == MOXMSG_STATIC) {
      EXPECT_EQ(r.code, 4);
      EXPECT_EQ(bytesOf(m), before);
      continue;
    }
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(str(m, "S"), "a longer text");
    EXPECT_EQ(u32(m, "B"), 2u);
    ASSERT_EQ(m.Update("S", "").code, 0);
    EXPECT_EQ(str(m, "S"), "");
    EXPECT_EQ(names(m), (std::vector<std::string>{"A", "S", "B"}));

    std::string huge(100, 'x');
    before = bytesOf(m);
    r = m.Update("S", huge.c_str());
    if (c.mode == MOXMSG_FIXED) {
      EXPECT_EQ(r.code, 5);
      EXPECT_EQ(bytesOf(m), before);
    } else {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(str(m, "S"), huge);
    }
  }
}

TEST(Update, RefusalsLeaveTheMessageAlone) {
  MoxMsg m;
  m.Append("A", uint32_t(1));
  m.Append("B", "text");
  Bytes before = bytesOf(m);
  EXPECT_EQ(m.Update("missing", uint32_t(1)).code, 9);
  MoxField unnamed(nullptr, MOXMSG_UINT, 1, "\x01");
  EXPECT_EQ(m.Update(&unnamed).code, 9);
  // Refused at construction: the cursor's code, nothing else.
  int32_t v = 0;
  EXPECT_EQ(m.Update("A", MOXMSG_INT, 3, &v).code, 1);
  // Refused by the writer (an array of an element type that cannot be
  // written): the message keeps its old field.
  unsigned char raw[4] = {};
  EXPECT_EQ(m.Update("B", raw, 2, MOXMSG_NODATA, 2).code, 1);
  EXPECT_EQ(bytesOf(m), before);
}

TEST(Update, KeepsVersionAndTheCursorsPlace) {
  MoxMsg a, b;
  a.Append("A", uint32_t(1));
  a.Append("B", uint32_t(2));
  b.Append("A", uint32_t(9));
  MoxField walker;
  ASSERT_EQ(walker.First(&a).code, 0);
  walker.SetFieldId(42);
  ASSERT_EQ(b.Update(&walker).code, 0);
  EXPECT_EQ(b.Version(), 1);  // an id written by Update leaves the version
  EXPECT_EQ(u32(b, "A"), 1u);
  EXPECT_EQ(walker.Owner(), &a);
  ASSERT_EQ(walker.Next().code, 0);
  EXPECT_STREQ(walker.Name(), "B");

  MoxField fresh("A", MOXMSG_UINT, 1, "\x05");
  ASSERT_EQ(b.Update(&fresh).code, 0);
  EXPECT_EQ(fresh.Owner(), &b);
  EXPECT_EQ(fresh.Position(), b.Find("A"));
}

TEST(UpdateFast, OverwritesOnlyAFieldOfTheSameSize) {
  char buffer[64];
  MoxMsg m(buffer, sizeof buffer, MOXMSG_STATIC);
  fill(m);
  char* none = nullptr;
  unsigned char nine[4] = {0, 0, 0, 9};
  char* v = reinterpret_cast<char*>(nine);
  ASSERT_EQ(m.UpdateFast("A", 2, MOXMSG_UINT, 4, v, MOXMSG_NODATA, 0, none).code, 0);
  EXPECT_EQ(u32(m, "A"), 9u);
  Bytes before = bytesOf(m);
  EXPECT_EQ(m.UpdateFast("A", 2, MOXMSG_UINT, 2, v, MOXMSG_NODATA, 0, none).code, 1);
  EXPECT_EQ(m.UpdateFast("Q", 2, MOXMSG_UINT, 4, v, MOXMSG_NODATA, 0, none).code, 9);
  EXPECT_EQ(m.UpdateFast(nullptr, 0, MOXMSG_UINT, 4, v, MOXMSG_NODATA, 0, none).code, 9);
  EXPECT_EQ(bytesOf(m), before);
}

TEST(Insert, PlacesByRawPosition) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.label);
    char buffer[128];
    MoxMsg m(buffer, sizeof buffer, c.mode);
    MoxErr r = m.Insert(0, "first", uint32_t(1));
    if (c.mode == MOXMSG_STATIC) {
      EXPECT_EQ(r.code, 4);
      continue;
    }
    ASSERT_EQ(r.code, 0);  // on an empty message: appended
    ASSERT_EQ(m.Append("last", uint32_t(3)).code, 0);
    ASSERT_EQ(m.Insert(1, "mid", "m").code, 0);
    ASSERT_EQ(m.Insert(0, "head", 0.5).code, 0);
    ASSERT_EQ(m.Insert(99, "tail", (MoxMsg*)nullptr).code, 0);
    EXPECT_EQ(names(m), (std::vector<std::string>{"head", "first", "mid", "last", "tail"}));
    MoxField f;
    ASSERT_EQ(m.Get("tail", f).code, 0);
    EXPECT_EQ(f.Type(), MOXMSG_MESSAGE);
    EXPECT_EQ(f.Size(), 0u);
  }
  // Insert with an id does not raise the version.
  MoxMsg m;
  MoxField f("id", MOXMSG_UINT, 1, "\x01");
  f.SetFieldId(3);
  ASSERT_EQ(m.Insert(0, &f).code, 0);
  EXPECT_EQ(m.Version(), 1);
  EXPECT_EQ(m.Packed()[4], 1);
}

TEST(Rename, LengthsAndRefusals) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.label);
    char buffer[512];
    MoxMsg m(buffer, sizeof buffer, c.mode);
    fill(m);
    ASSERT_EQ(m.Rename("S", "T").code, 0);  // same length: in place
    EXPECT_EQ(str(m, "T"), "ab");
    std::string longName(300, 'n');
    Bytes before = bytesOf(m);
    MoxErr r = m.Rename("T", longName.c_str());
    if (c.mode == MOXMSG_STATIC) {
      EXPECT_EQ(r.code, 4);
      EXPECT_EQ(bytesOf(m), before);
      continue;
    }
    ASSERT_EQ(r.code, 0);
    std::string cut(254, 'n');
    EXPECT_EQ(str(m, cut.c_str()), "ab");
    unsigned char* p = m.Find(cut.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[255], 0);
    ASSERT_EQ(m.Rename(cut.c_str(), nullptr).code, 0);
    EXPECT_EQ(names(m), (std::vector<std::string>{"A", "<none>", "B"}));
    EXPECT_EQ(u32(m, "B"), 2u);
    before = bytesOf(m);
    EXPECT_EQ(m.Rename("missing", "x").code, 9);
    EXPECT_EQ(m.Rename(nullptr, "x").code, 9);
    EXPECT_EQ(bytesOf(m), before);
  }
}

TEST(Remove, ThreeFormsInEveryMode) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.label);
    char buffer[64];
    MoxMsg m(buffer, sizeof buffer, c.mode);
    fill(m);
    Bytes before = bytesOf(m);
    EXPECT_EQ(m.Remove("missing").code, 9);
    EXPECT_EQ(m.Remove(uint32_t(7)).code, 9);
    EXPECT_EQ(m.Remove((unsigned char*)nullptr).code, 9);
    EXPECT_EQ(m.Remove((const char*)nullptr).code, 9);
    EXPECT_EQ(m.Remove(m.End()).code, 9);
    EXPECT_EQ(bytesOf(m), before);
    MoxErr r = m.Remove("S");
    if (c.mode == MOXMSG_STATIC) {
      EXPECT_EQ(r.code, 4);
      continue;
    }
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(names(m), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(m.Remove(uint32_t(1)).code, 0);
    EXPECT_EQ(names(m), (std::vector<std::string>{"A"}));
    ASSERT_EQ(m.Remove(m.First()).code, 0);
    EXPECT_EQ(m.First(), nullptr);
  }
  // The only field of a message with a header: the header stays, length 0.
  char hb[64];
  MoxMsg h(hb, sizeof hb, MOXMSG_GROWABLE);
  ASSERT_TRUE(h.HasHeader());
  h.Append("only", "x");
  ASSERT_TRUE(h.PackSize() > 9u);
  EXPECT_EQ(h.Remove(h.Start()).code, 9);  // the header is not a field
  ASSERT_EQ(h.Remove("only").code, 0);
  EXPECT_EQ(h.PackSize(), 9u);
  EXPECT_EQ(MoxMsg::MessageSize(h.Packed()), 0);
}

TEST(MoxFieldSetters, UpdateAndRename) {
  MoxField a("A", MOXMSG_UINT, 1, "\x07");
  MoxField b;
  ASSERT_EQ(b.Update(&a).code, 0);
  EXPECT_STREQ(b.Name(), "A");
  EXPECT_EQ(*static_cast<const unsigned char*>(b.Value()), 7);
  EXPECT_EQ(b.Update(&b).code, 1);

  ASSERT_EQ(b.Update("D", 2.5).code, 0);
  EXPECT_EQ(b.Type(), MOXMSG_REAL);
  EXPECT_EQ(b.Size(), 8u);
  ASSERT_EQ(b.Update("T", "hello").code, 0);
  EXPECT_EQ(b.Size(), 6u);

  // A refused source leaves an empty cursor that says so.
  int32_t v = 1;
  EXPECT_EQ(b.Update("bad", MOXMSG_INT, 3, &v).code, 1);
  EXPECT_EQ(b.Type(), MOXMSG_NODATA);
  EXPECT_EQ(b.Update("nested", (MoxMsg*)nullptr).code, 1);
  MoxMsg m;
  m.Append("keep", uint32_t(1));
  Bytes before = bytesOf(m);
  EXPECT_EQ(m.Append(&b).code, 1);
  EXPECT_EQ(bytesOf(m), before);

  ASSERT_EQ(a.Rename("renamed").code, 0);
  EXPECT_STREQ(a.Name(), "renamed");
  EXPECT_EQ(a.NameLength(), 8u);
  std::string longName(300, 'r');
  a.Rename(longName.c_str());
  EXPECT_EQ(a.NameLength(), 255u);
  a.Rename(nullptr);
  EXPECT_EQ(a.NameLength(), 0u);
  EXPECT_EQ(*static_cast<const unsigned char*>(a.Value()), 7);
}

// A field read from a message, written back into the same message while the
// buffer moves (grows, or shifts behind an activated level).
TEST(Building, FieldOfTheSameMessageWhileTheBufferMoves) {
  MoxMsg m;
  m.Append("s", std::string(1500, 'y').c_str());
  MoxMsg n;
  n.Append("in", uint32_t(1));
  m.Append("n", &n);
  MoxField f;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(m.Get("s", f).code, 0);  // read again: the last append moved it
    ASSERT_EQ(m.Append(&f).code, 0);
  }
  ASSERT_EQ(m.Get("s", f).code, 0);
  ASSERT_EQ(m.Update("s", std::string(3000, 'z').c_str()).code, 0);
  ASSERT_EQ(m.Get("s", f).code, 0);
  ASSERT_EQ(m.Insert(0, &f).code, 0);
  // Into an activated level, from a field of the top level.
  MoxField top;
  ASSERT_EQ(m.Get("s", top).code, 0);
  ASSERT_EQ(m.Activate("n").code, 0);
  ASSERT_EQ(m.Append(&top).code, 0);
  ASSERT_EQ(m.Activate(nullptr).code, 0);
  char* text = nullptr;
  ASSERT_EQ(m.Get("n.s", text).code, 0);
  EXPECT_EQ(std::string(text), std::string(3000, 'z'));
  EXPECT_EQ(names(m), (std::vector<std::string>{"s", "s", "n", "s", "s", "s"}));
}

TEST(Building, NamesAndBytesTakenFromTheSameBuffer) {
  MoxMsg m;
  m.Append("a-name-long-enough", std::string(2000, 'q').c_str());
  MoxMsg n;
  n.Append("in", uint32_t(1));
  m.Append("n", &n);
  MoxField f;
  ASSERT_EQ(m.Get("a-name-long-enough", f).code, 0);
  // Pre-encoded value bytes and name straight out of the buffer.
  char* value = const_cast<char*>(static_cast<const char*>(f.Value()));
  char* none = nullptr;
  ASSERT_EQ(m.AppendFast(f.Name(), f.NameLength(), MOXMSG_STRING, f.Size(), value, MOXMSG_NODATA,
                         0, none).code, 0);
  char* text = nullptr;
  ASSERT_EQ(f.UnPack(&m, m.Find(uint32_t(2))).code, 0);
  EXPECT_STREQ(f.Name(), "a-name-long-enough");
  EXPECT_EQ(std::string(static_cast<const char*>(f.Value())), std::string(2000, 'q'));
  // Rename a field after another one's name, read from the buffer.
  ASSERT_EQ(m.Get("n", f).code, 0);
  MoxField other;
  ASSERT_EQ(m.Get("a-name-long-enough", other).code, 0);
  ASSERT_EQ(m.Rename("n", other.Name()).code, 0);
  EXPECT_EQ(m.Find("n"), nullptr);
  // Inside an activated level, from bytes of the top level behind it.
  MoxMsg t;
  MoxMsg lvl;
  lvl.Append("x", uint32_t(1));
  t.Append("lvl", &lvl);
  t.Append("after", std::string(3000, 'w').c_str());
  ASSERT_EQ(t.Get("after", f).code, 0);
  ASSERT_EQ(t.Activate("lvl").code, 0);
  value = const_cast<char*>(static_cast<const char*>(f.Value()));
  ASSERT_EQ(t.AppendFast("copy", 5, MOXMSG_STRING, f.Size(), value, MOXMSG_NODATA, 0, none).code, 0);
  ASSERT_EQ(t.Get("copy", text).code, 0);
  EXPECT_EQ(std::string(text), std::string(3000, 'w'));
  ASSERT_EQ(t.Activate(nullptr).code, 0);
  ASSERT_EQ(t.Get("after", text).code, 0);
  EXPECT_EQ(std::string(text), std::string(3000, 'w'));
}

// An array whose bytes (count x element size) do not fit the 4-byte size word
// is refused alike by Append and by both Updates, and nothing changes; the
// product used to wrap in Update and store a one-element array.
TEST(ArrayBuild, OversizedArrayRefusedByEveryBuilder) {
  const uint64_t element = 0x0102030405060708ull;
  const uint32_t count = 0x20000001;  // x 8 bytes = 2^32 + 8
  MoxMsg m;
  ASSERT_EQ(m.Append("keep", uint32_t(7)).code, 0);
  ASSERT_EQ(m.Append("arr", &element, 1, MOXMSG_UINT, 8).code, 0);
  const Bytes before = bytesOf(m);

  EXPECT_NE(m.Append("big", &element, count, MOXMSG_UINT, 8).code, 0);
  EXPECT_NE(m.Update("arr", &element, count, MOXMSG_UINT, 8).code, 0);
  EXPECT_EQ(bytesOf(m), before);

  MoxField f;
  ASSERT_EQ(m.Get("arr", f).code, 0);
  EXPECT_NE(f.Update("arr", &element, count, MOXMSG_UINT, 8).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_ARRAY);
  EXPECT_EQ(f.NumEntries(), 1u);
  EXPECT_EQ(bytesOf(m), before);
}
