/*
 * Pins down the exact text that messages and single fields print, to a stream and into a caller's
 * buffer. Tests build a message with Append, or a MoxField directly, render it and compare with
 * literals in which every blank and newline counts. Small helpers catch stream output in a
 * temporary file and read it back. Later tests turn to limits: short buffers, very deep nesting
 * and the line layout of hex dumps.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxMsgView.h"

namespace {

// The text includes the final newline that the stream form adds after the last field; the buffer
// form leaves it out.
std::string ToStream(MoxMsg& m, uint32_t multiLine, const char* nameFormat, uint32_t opaqueText,
                     const char* typeFormat = nullptr, const char* hintFormat = nullptr) {
  FILE* f = std::tmpfile();
  m.Print(f, multiLine, nameFormat, opaqueText, typeFormat, hintFormat);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += (char)c;
  std::fclose(f);
  return s;
}

// The printed text is copied into the returned string before buf goes out of scope. Expected texts
// must fit in 511 characters plus the NUL.
std::string FieldText(MoxField& f, uint32_t opaqueText, const char* typeFormat = nullptr,
                      const char* hintFormat = nullptr) {
  char buf[512];
  return f.Print(buf, sizeof buf, 0, "%s=", opaqueText, typeFormat, hintFormat);
}

// A string stops at its first NUL, so the six bytes of "hi\0xyz" print as "hi". Opaque bytes 41 00
// 42 become A.B with opaqueText set, the zero byte shown as a dot, and otherwise only their count
// is printed.
TEST(MoxMsgPrint, FieldTypes) {
  const unsigned char opaque[] = {0x41, 0x00, 0x42};
  const int32_t ints[] = {1, 2, 3};
  const unsigned char ip[] = {10, 1, 2, 3};
  const uint16_t u16 = 7;
  const double d = 2.5;
  const float fl = 0.1f;
  const int32_t i5 = 5, i7 = 7;
  const unsigned char yes = 1;
  struct Case {
    MoxField field;
    uint32_t opaqueText;
    const char* expect;
  } cases[] = {
      {MoxField("A", MOXMSG_UINT, 2, &u16), 0, "A=7 "},
      {MoxField("A", MOXMSG_INT, 4, &i5), 0, "A=5 "},
      {MoxField("A", MOXMSG_REAL, 8, &d), 0, "A=2.5 "},
      {MoxField("A", MOXMSG_REAL, 4, &fl), 0, "A=0.1 "},
      {MoxField("A", MOXMSG_BOOLEAN, 1, &yes), 0, "A=True "},
      {MoxField("A", MOXMSG_IPDATA, 4, ip), 0, "A=0a010203 "},
      {MoxField("A", MOXMSG_STRING, 6, "hi\0xyz"), 0, "A=\"hi\" "},
      {MoxField("A", MOXMSG_OPAQUE, 3, opaque), 1, "A=A.B"},
      {MoxField("A", MOXMSG_OPAQUE, 3, opaque), 0, "A=[3 opaque bytes] "},
      {MoxField("A", MOXMSG_ARRAY, 12, ints, MOXMSG_INT, 4, nullptr), 0,
       "A=[INT array, num=3, esize=4] "},
      {MoxField("A", MOXMSG_PARTIAL, 3, opaque, MOXMSG_UINT, 9, nullptr), 0,
       "A=[3 partial bytes, offset=9] "},
      {MoxField("A", MOXMSG_PARTIAL, 3, opaque, MOXMSG_UINT, 9, nullptr), 1, "A=A.B, offset=9"},
      {MoxField("A", MOXMSG_NODATA, 0, nullptr), 0, "A="},
      {MoxField(nullptr, MOXMSG_INT, 4, &i5), 0, "5 "},
      {MoxField("A", MOXMSG_INT, 4, &i5, MOXMSG_STRING, 5, "hint"), 0, "A=5 <\"hint\"> "},
      {MoxField("A", MOXMSG_INT, 4, &i5, MOXMSG_INT, 4, &i7), 0, "A=5 <7> "},
      {MoxField("A", MOXMSG_INT, 4, &i5, MOXMSG_OPAQUE, 3, opaque), 0,
       "A=5 <[3 opaque bytes]> "},
      {MoxField("A", MOXMSG_INT, 4, &i5, MOXMSG_OPAQUE, 3, opaque), 1, "A=5 <A.B>"},
  };
  // The expected text is added to the message because all rows share this one line, and it tells
  // which row failed.
  for (Case& c : cases) EXPECT_EQ(c.expect, FieldText(c.field, c.opaqueText)) << c.expect;

  // Type and hint formats.
  MoxField typed("A", MOXMSG_INT, 4, &i5, MOXMSG_INT, 4, &i7);
  // The type format receives the type name and the size, here INT padded to seven columns and 4 to
  // three. The hint format does the same for the hint, ahead of its value.
  EXPECT_EQ("A=INT       4 : 5 (INT/4)<7> ", FieldText(typed, 0, "%-7s %3d : ", "(%s/%d)"));
}

TEST(MoxMsgPrint, StreamLayouts) {
  MoxMsg m;
  uint16_t seven = 7;
  ASSERT_EQ(0, m.Append("A", MOXMSG_UINT, 2, &seven).code);
  EXPECT_EQ("A=7 \n\n", ToStream(m, 1, "%s=", 0));

  MoxMsg inner;
  ASSERT_EQ(0, inner.Append("X", int32_t(1)).code);
  ASSERT_EQ(0, inner.Append("Y", "s").code);
  ASSERT_EQ(0, m.Append("N", &inner).code);
  ASSERT_EQ(0, m.Append("Z", int32_t(2)).code);
  EXPECT_EQ("A=7 \nN={\n  X=1 \n  Y=\"s\" \n} \nZ=2 \n\n", ToStream(m, 1, "%s=", 0));
  // With multiLine 0 the fields share a line, but a nested message still breaks after its opening
  // brace and before its closing one.
  EXPECT_EQ("A=7 N={\n  X=1 Y=\"s\" \n} Z=2 \n", ToStream(m, 0, "%s=", 0));
  EXPECT_EQ("7 {\n  1 \"s\" \n} 2 \n", ToStream(m, 0, nullptr, 0));

  // The switch is static, not part of m, so it is set back at once to keep later prints
  // unaffected.
  MoxMsg::JFormPrintPackedSize(1);
  std::string j = ToStream(m, 0, nullptr, 0);
  MoxMsg::JFormPrintPackedSize(0);
  EXPECT_EQ(0u, j.find("7 <JForm=0> {"));

  // A view that admits no field leaves only the final newline.
  MoxMsgView view;
  view.AddItem("nothing");
  m.SetView(&view, 0);
  EXPECT_EQ("\n", ToStream(m, 1, "%s=", 0));
  // The view is declared after m and so destroyed first; clearing it ends its use before that.
  m.ClearView();
}

TEST(MoxMsgPrint, BufferKeepsTextAndNulInsideItsSize) {
  MoxMsg m;
  ASSERT_EQ(0, m.Append("LONGNAME", "a long string value").code);
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  // Size 10 leaves room for nine characters and the NUL, which is exactly "LONGNAME=". The '#'
  // filler from index 10 on must survive.
  EXPECT_EQ(buf, m.Print(buf, 10, 1, "%s=", 0, nullptr, nullptr));
  EXPECT_STREQ("LONGNAME=", buf);
  for (size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ('#', buf[i]) << i;
  // A large enough buffer gets all of it, without the stream's final newline.
  char all[64];
  EXPECT_STREQ("LONGNAME=\"a long string value\" \n",
               m.Print(all, sizeof all, 1, "%s=", 0, nullptr, nullptr));
  char one[1] = {'#'};
  EXPECT_STREQ("", m.Print(one, 1, 1, "%s=", 0, nullptr, nullptr));
  char none = '#';
  // With size 0 not even a NUL may be written, so the marker has to stay.
  m.Print(&none, 0, 1, "%s=", 0, nullptr, nullptr);
  EXPECT_EQ('#', none);
  // Field form into a small buffer.
  MoxField f;
  ASSERT_EQ(0, f.First(&m).code);
  char small[6];
  EXPECT_STREQ("LONGN", f.Print(small, sizeof small, 0, "%s=", 0, nullptr, nullptr));
}

// Wraps the leaf in 150 messages. The printer must stop with its marker before reaching the leaf,
// yet still end the text with a newline.
TEST(MoxMsgPrint, DeepNestingIsBounded) {
  MoxMsg level;
  ASSERT_EQ(0, level.Append("leaf", int32_t(1)).code);
  for (int i = 0; i < 150; ++i) {
    MoxMsg outer;
    ASSERT_EQ(0, outer.Append("n", &level).code);
    // outer dies at the end of each round, so level takes over its content and is wrapped again in
    // the next.
    ASSERT_EQ(0, level.Copy(&outer).code);
  }
  std::string text = ToStream(level, 0, "%s=", 0);
  EXPECT_NE(std::string::npos, text.find("***BADDATA***"));
  EXPECT_EQ(std::string::npos, text.find("leaf"));
  EXPECT_EQ('\n', text.back());
}

TEST(MoxMsgPrint, HexDumps) {
  auto dump = [](const std::vector<unsigned char>& bytes) {
    FILE* f = std::tmpfile();
    const char* b = reinterpret_cast<const char*>(bytes.data());
    MoxMsg::PrintHex(b, b + bytes.size(), f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += (char)c;
    std::fclose(f);
    return s;
  };
  EXPECT_EQ("", dump({}));
  EXPECT_EQ("01020304 05\n", dump({1, 2, 3, 4, 5}));
  std::vector<unsigned char> b32(32, 0xab);
  std::string line;
  // Eight groups of four bytes fill a line of 32 bytes, with a newline in place of the last blank.
  // The 33rd byte then starts a second line.
  for (int i = 0; i < 8; ++i) line += std::string("abababab") + (i < 7 ? " " : "\n");
  EXPECT_EQ(line, dump(b32));
  b32.push_back(0xff);
  EXPECT_EQ(line + "ff\n", dump(b32));

  MoxMsg m;
  ASSERT_EQ(0, m.Append("A", int32_t(1)).code);
  FILE* f = std::tmpfile();
  m.PrintHex(f);
  std::rewind(f);
  std::string whole;
  for (int c; (c = std::fgetc(f)) != EOF;) whole += (char)c;
  std::fclose(f);
  EXPECT_EQ(dump(std::vector<unsigned char>(m.Start(), m.End())), whole);
  // Without this check, two empty dumps would also compare equal.
  EXPECT_FALSE(whole.empty());
}

}  // namespace
