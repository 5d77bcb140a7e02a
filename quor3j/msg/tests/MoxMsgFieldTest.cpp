// Field cursors: construction rules, copies, and cursors used while appending.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/MoxMsg.h"

namespace {

TEST(MoxField, ConstructionRules) {
  // Size 0 on a STRING means "measure it", and the NUL is counted: 3 + 1 = 4. An explicit size is
  // taken as given, so s3 covers the letters alone.
  MoxField s0("s", MOXMSG_STRING, 0, "abc");
  EXPECT_EQ(s0.Size(), 4u);
  MoxField s3("s", MOXMSG_STRING, 3, "abc");
  EXPECT_EQ(s3.Size(), 3u);
  EXPECT_EQ(s3.EntryType(), MOXMSG_NODATA);

  const uint16_t el[] = {1, 2};
  // For an ARRAY the hint arguments hold the element type and size. Size 0 gives zero entries,
  // where 4 / 0 would otherwise be computed.
  MoxField arr("a", MOXMSG_ARRAY, 4, el, MOXMSG_UINT, 0, nullptr);
  EXPECT_EQ(arr.LastResult(), moxmsg::kOk);
  EXPECT_EQ(arr.NumEntries(), 0u);  // element size 0
  // For a PARTIAL the hint size argument holds the offset of the piece in the whole value.
  MoxField part("p", MOXMSG_PARTIAL, 2, "xy", MOXMSG_UINT, 12, nullptr);
  EXPECT_EQ(part.Offset(), 12u);

  // A refused constructor cannot return a code, so it prints a report and keeps the error in
  // LastResult. The capture must span all three bad objects.
  testing::internal::CaptureStdout();
  MoxField badReal("r", MOXMSG_REAL, 2, "ab");
  MoxField badHint("h", MOXMSG_INT, 4, "abcd", MOXMSG_MESSAGE, 0, "x");
  MoxField nullValue(nullptr, MOXMSG_OPAQUE, 2, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(badReal.LastResult(), moxmsg::kBadArg);
  // A refused cursor falls back to NODATA, so its bad type and size are not used later.
  EXPECT_EQ(badReal.Type(), MOXMSG_NODATA);
  EXPECT_EQ(badHint.LastResult(), moxmsg::kBadArg);
  EXPECT_EQ(nullValue.LastResult(), moxmsg::kBadArg);
  EXPECT_NE(out.find("HintType=1, HintSize=0"), std::string::npos);
  EXPECT_NE(out.find("Name=<null>, Type=3, Size=2\n"), std::string::npos);

  // A MESSAGE value raises the cursor's version to the nested message's.
  MoxMsg v2;
  MoxField id("i", MOXMSG_INT, 4, "\0\0\0\1");
  // Setting a field id is what makes v2 a version 2 message. The version then climbs through
  // holder to top, so a reader of the outer message knows what is nested in it.
  id.SetFieldId(5);
  ASSERT_EQ(v2.Append(&id), moxmsg::kOk);
  MoxField holder("m", MOXMSG_MESSAGE, 0, &v2);
  EXPECT_EQ(holder.Version(), 2);
  MoxMsg top;
  ASSERT_EQ(top.Append(&holder), moxmsg::kOk);
  EXPECT_EQ(top.Version(), 2);
}

TEST(MoxField, AppendingKeepsAWalkingCursorWhereItWas) {
  MoxMsg a;
  ASSERT_EQ(a.Append("one", int32_t(1)), moxmsg::kOk);
  ASSERT_EQ(a.Append("two", int32_t(2)), moxmsg::kOk);
  MoxMsg b;
  MoxField walker;
  ASSERT_EQ(walker.First(&a), moxmsg::kOk);
  ASSERT_EQ(b.Append(&walker), moxmsg::kOk);
  // A cursor that already walks a message stays with it. If Append moved it to b, the Next below
  // would continue in the wrong message.
  EXPECT_EQ(walker.Owner(), &a);
  ASSERT_EQ(walker.Next(), moxmsg::kOk);
  EXPECT_STREQ(walker.Name(), "two");

  MoxField fresh("three", MOXMSG_STRING, 0, "3");
  ASSERT_EQ(b.Append(&fresh), moxmsg::kOk);
  // A cursor without an owner is attached to the field just written, and its next position is
  // therefore the end of b.
  EXPECT_EQ(fresh.Owner(), &b);
  EXPECT_EQ(fresh.NextPosition(), b.End());

  // A null nested message is an empty MESSAGE field.
  ASSERT_EQ(b.Append("empty", static_cast<MoxMsg*>(nullptr)), moxmsg::kOk);
  MoxField last;
  ASSERT_EQ(last.First(&b), moxmsg::kOk);
  // The loop has no body: it stops at the field named "empty" or when the fields run out, and the
  // checks below tell which.
  while (last.Next() == moxmsg::kOk && std::strcmp(last.Name(), "empty") != 0) {
  }
  EXPECT_EQ(last.Type(), MOXMSG_MESSAGE);
  EXPECT_EQ(last.Size(), 0u);
  // Even a field of size 0 yields a message object, so a caller can open a cursor on it and simply
  // find no field.
  ASSERT_NE(last.Message(), nullptr);
  MoxField none;
  EXPECT_EQ(none.First(last.Message()), moxmsg::kNoField);
}

TEST(MoxField, CopiesShareWithoutOwning) {
  MoxMsg inner;
  ASSERT_EQ(inner.Append("x", int32_t(9)), moxmsg::kOk);
  MoxMsg outer;
  ASSERT_EQ(outer.Append("sub", &inner), moxmsg::kOk);
  static const int32_t ints[] = {4, 5};
  ASSERT_EQ(outer.Append("arr", ints, 2, MOXMSG_INT, 4), moxmsg::kOk);
  MoxField f;
  ASSERT_EQ(f.First(&outer), moxmsg::kOk);
  {
    // The copy takes the pointer to the nested message but not the duty to free it. Reading "x"
    // through f after the block proves that the copy's destructor left it alone.
    MoxField copy = f;
    EXPECT_EQ(copy.Message(), f.Message());
  }  // the copy owned nothing
  MoxField g;
  ASSERT_EQ(g.First(f.Message()), moxmsg::kOk);
  EXPECT_STREQ(g.Name(), "x");
  ASSERT_EQ(f.Next(), moxmsg::kOk);
  {
    MoxField copy;
    // The same rule for assignment, here with the unpacked array: its second element must still
    // read 5 after the copy is gone.
    copy = f;
    EXPECT_EQ(copy.Value(), f.Value());
  }
  EXPECT_EQ(static_cast<const int32_t*>(f.Value())[1], 5);
}

TEST(MoxField, SeveralNestedMessagesReuseOneObject) {
  MoxMsg inner;
  ASSERT_EQ(inner.Append("v", 1.0), moxmsg::kOk);
  MoxMsg outer;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(outer.Append("n", &inner), moxmsg::kOk);
  MoxField f;
  int seen = 0;
  for (MoxErr r = f.First(&outer); r == moxmsg::kOk; r = f.Next()) {
    // g lives for one pass, because f.Next() reuses the nested message object and a cursor kept
    // from the pass before would then walk the wrong field.
    MoxField g;
    ASSERT_EQ(g.First(f.Message()), moxmsg::kOk);
    double v = 0;
    ASSERT_EQ(g.Convert(v), moxmsg::kOk);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(g.Next(), moxmsg::kNoField);
    ++seen;
  }
  EXPECT_EQ(seen, 5);
}

}  // namespace
