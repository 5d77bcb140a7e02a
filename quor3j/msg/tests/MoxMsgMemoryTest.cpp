// Buffer modes and growth, received buffers, reuse and copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxMsgView.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(MoxMsgMemory, StaticRefusesEvenWithRoomAndFixedRefusesWhenFull) {
  unsigned char buf[64];
  std::memset(buf, 0xAB, sizeof buf);
  MoxMsg st(reinterpret_cast<char*>(buf), sizeof buf, MOXMSG_STATIC);
  // The mode refuses the write, not the size: the 9-byte field would fit in 64 bytes.
  EXPECT_EQ(st.Append("a", int32_t(1)), moxmsg::kStatic);
  EXPECT_EQ(st.LastResult(), moxmsg::kStatic);
  EXPECT_EQ(st.UsedSize(), 0u);
  for (unsigned char b : buf) ASSERT_EQ(b, 0xAB);

  MoxMsg fx(reinterpret_cast<char*>(buf), sizeof buf, MOXMSG_FIXED);
  // Without a header all 64 bytes are there for fields.
  EXPECT_FALSE(fx.HasHeader());
  int appended = 0;
  MoxErr r;
  while ((r = fx.Append("abc", int32_t(appended))) == moxmsg::kOk) ++appended;
  EXPECT_EQ(r, moxmsg::kFixed);
  // A type byte adds to the bytes named here, so a field takes 11. Five fields use 55, and the 9
  // left cannot hold a sixth.
  EXPECT_EQ(appended, 64 / 11);  // 4 name bytes, D, S, 4 value bytes
  const Bytes before(buf, buf + sizeof buf);
  // The text alone is 14 bytes with its NUL. The refusal must come before any byte is written,
  // which the comparison with the earlier contents checks.
  EXPECT_EQ(fx.Append("x", "a longer text"), moxmsg::kFixed);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), before);
  EXPECT_EQ(fx.Start(), buf);
  // A fixed message has no header: Packed() copies into the work buffer.
  char* packed = fx.Packed();
  ASSERT_NE(packed, reinterpret_cast<char*>(buf));
  // MessageSize gives the field area without the header, and so equals UsedSize for a message that
  // has none.
  EXPECT_EQ(MoxMsg::MessageSize(packed), int32_t(fx.UsedSize()));
}

TEST(MoxMsgMemory, GrowableStartsAt2048AndGrowsByAtLeast1024) {
  MoxMsg m;
  EXPECT_EQ(m.Start(), nullptr);
  ASSERT_EQ(m.Append("a", int32_t(1)), moxmsg::kOk);
  EXPECT_EQ(m.Capacity(), 2048u);
  EXPECT_FALSE(m.HasHeader());
  // Packing adds the 9-byte header that this message does not hold in its own buffer.
  EXPECT_EQ(m.PackSize(nullptr), m.UsedSize() + 9);
  // Two name bytes, three bytes around the value and four value bytes.
  ASSERT_EQ(m.UsedSize(), 9u);
  // The field adds 8 bytes to its value: 9 + 8 + 2031 = 2048. An exact fit must not grow the
  // buffer.
  std::string fill(2031, 'f');  // fills the buffer exactly
  ASSERT_EQ(m.Append("b", MOXMSG_OPAQUE, uint32_t(fill.size()), fill.data()), moxmsg::kOk);
  EXPECT_EQ(m.Capacity(), 2048u);
  EXPECT_EQ(m.UsedSize(), 2048u);
  ASSERT_EQ(m.Append("c", int32_t(2)), moxmsg::kOk);
  // Just 9 bytes are missing, but growth has a minimum of 1024.
  EXPECT_EQ(m.Capacity(), 2048u + 1024u);
  std::string big(5000, 'b');
  ASSERT_EQ(m.Append("d", MOXMSG_OPAQUE, uint32_t(big.size()), big.data()), moxmsg::kOk);
  // The step is the full field size, 5000 + 8, and not just the part that does not fit in the room
  // left.
  EXPECT_EQ(m.Capacity(), 2048u + 1024u + 5008u);
  char* packed = m.Packed();
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0xCE);
  EXPECT_EQ(MoxMsg::MessageSize(packed), int32_t(m.UsedSize()));

  // A large first field gets a buffer of its own size.
  MoxMsg large;
  ASSERT_EQ(large.Append("c", MOXMSG_OPAQUE, uint32_t(big.size()), big.data()), moxmsg::kOk);
  EXPECT_EQ(large.Capacity(), 5008u);
}

TEST(MoxMsgMemory, GrowableOverCallersBuffer) {
  char eight[8];
  // The 9-byte header does not fit, so the buffer is not used at all.
  MoxMsg none(eight, sizeof eight, MOXMSG_GROWABLE);
  EXPECT_EQ(none.Start(), nullptr);

  unsigned char nine[9];
  MoxMsg m(reinterpret_cast<char*>(nine), sizeof nine, MOXMSG_GROWABLE);
  EXPECT_TRUE(m.HasHeader());
  // The header already sits in front of the fields, so Packed can return the buffer itself without
  // a copy.
  EXPECT_EQ(m.Packed(), reinterpret_cast<char*>(nine));
  const Bytes header(nine, nine + 9);
  ASSERT_EQ(m.Append("a", "text"), moxmsg::kOk);
  EXPECT_NE(m.Start(), nine);
  // With a header in the buffer UsedSize includes it, while the packed length does not.
  const uint32_t n = m.UsedSize() - 9;
  // Growth moves the message to new memory and adds the minimum step to the old size.
  EXPECT_EQ(m.Capacity(), 9u + 1024u);
  EXPECT_EQ(Bytes(nine, nine + 9), header);  // the caller's buffer keeps the header alone
  EXPECT_EQ(MoxMsg::MessageSize(m.Packed()), int32_t(n));
}

// A received native message uses 9 bytes more than its capacity; growing it
// must never write past the received buffer.
TEST(MoxMsgMemory, ReceivedMessageNeverWritesPastItsBuffer) {
  MoxMsg src;
  ASSERT_EQ(src.Append("a", int32_t(7)), moxmsg::kOk);
  const uint32_t total = src.PackSize();
  for (MoxMsg_memory mode : {MOXMSG_GROWABLE, MOXMSG_FIXED}) {
    // A heap block of the exact size lets a memory checker catch a single byte written past the
    // end.
    unsigned char* exact = new unsigned char[total];
    std::memcpy(exact, src.Packed(), total);
    const Bytes original(exact, exact + total);
    MoxMsg in(nullptr, 0, mode);
    ASSERT_EQ(in.UnPack(exact, total), moxmsg::kOk);
    EXPECT_EQ(in.Capacity(), total - 9);
    // Capacity leaves out the header but the used size counts it: 9 - 18 = -9. Room is therefore a
    // signed number, and unsigned arithmetic would turn it into a huge free space.
    EXPECT_LT(MoxMsgP::RoomLeft(&in), 0);
    // 1 and 5 are below the 9-byte shortfall and 2000 is above the 1024 step, so small and large
    // growth are both covered.
    for (int64_t delta : {1, 5, 2000}) {
      MoxErr r = in.Adjust(in.End(), delta);
      if (mode == MOXMSG_FIXED) {
        EXPECT_EQ(r, moxmsg::kFixed);
      } else {
        EXPECT_EQ(r, moxmsg::kOk);
        EXPECT_GE(in.Capacity(), in.UsedSize());
        // Takes the space back so that the next delta starts from the same fields.
        in.Adjust(in.End(), -delta);
      }
    }
    MoxErr r = in.Append("b", "more");
    EXPECT_EQ(r, mode == MOXMSG_FIXED ? moxmsg::kFixed : moxmsg::kOk);
    // A growable message must have moved to its own memory before writing, and a fixed one must
    // not have written.
    EXPECT_EQ(Bytes(exact, exact + total), original);  // received bytes untouched
    if (mode == MOXMSG_GROWABLE) {
      MoxField f;
      ASSERT_EQ(f.First(&in), moxmsg::kOk);
      ASSERT_EQ(f.Next(), moxmsg::kOk);
      EXPECT_STREQ(static_cast<const char*>(f.Value()), "more");
    }
    delete[] exact;
  }
}

TEST(MoxMsgMemory, AdjustKeepsHeaderLengthAndMovesTheTail) {
  MoxMsg m;
  char buf[256];
  MoxMsg h(buf, sizeof buf, MOXMSG_GROWABLE);
  ASSERT_EQ(h.Append("a", int32_t(1)), moxmsg::kOk);
  ASSERT_EQ(h.Append("b", int32_t(2)), moxmsg::kOk);
  // Next also takes a raw field position and returns the one after it.
  unsigned char* second = h.Next(h.First());
  const uint32_t fieldSize = uint32_t(h.End() - second);
  // A negative delta moves everything from the given position towards the start. Here the second
  // field slides over the first, and the length in the header must shrink with it.
  ASSERT_EQ(h.Adjust(second, -int64_t(second - h.First())), moxmsg::kOk);  // drop the first
  EXPECT_EQ(MoxMsg::MessageSize(buf), int32_t(fieldSize));
  MoxField f;
  ASSERT_EQ(f.First(&h), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "b");
  EXPECT_EQ(f.Next(), moxmsg::kNoField);
  // A position behind the end is refused, while the end itself is valid and is how space is added.
  EXPECT_EQ(h.Adjust(h.End() + 1, 1), moxmsg::kBadArg);
}

TEST(MoxMsgMemory, RefusedFieldsLeaveTheMessageUnchanged) {
  MoxMsg m;
  ASSERT_EQ(m.Append("a", int32_t(1)), moxmsg::kOk);
  const uint32_t used = m.UsedSize();
  testing::internal::CaptureStdout();
  MoxField bad("bad", MOXMSG_INT, 3, "abc");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Incorrect initialization of MoxField object:\n  Name=bad, Type=5, Size=3\n"),
            std::string::npos);
  EXPECT_EQ(bad.LastResult(), moxmsg::kBadArg);
  // Append passes on the error that the constructor left in the cursor and does not touch the
  // message.
  EXPECT_EQ(m.Append(&bad), moxmsg::kBadArg);
  EXPECT_EQ(m.UsedSize(), used);

  // A nested message that is not native cannot be written: the room made
  // for it is given back.
  unsigned char page[16] = {'p', 'a', 'g', 'e'};
  MoxMsg foreign;
  ASSERT_EQ(foreign.UnPack(nullptr, nullptr, page, MOXMSG_ANSIPAGE), moxmsg::kOk);
  EXPECT_EQ(foreign.Kind(), MOXMSG_KIND_ANSIPAGE);
  MoxField n("n", MOXMSG_MESSAGE, 0, &foreign);
  EXPECT_EQ(m.Append(&n), moxmsg::kBadArg);
  // The used size is compared after each refusal, because a leftover gap would be read as a broken
  // field.
  EXPECT_EQ(m.UsedSize(), used);
  // So is a NODATA value.
  MoxField f("n", MOXMSG_NODATA, 0, nullptr);
  EXPECT_EQ(m.Append(&f), moxmsg::kBadArg);
  EXPECT_EQ(m.UsedSize(), used);
}

TEST(MoxMsgMemory, ReUseAndCopy) {
  unsigned char buf[64];
  MoxMsg st(reinterpret_cast<char*>(buf), sizeof buf, MOXMSG_STATIC);
  // Reusing a STATIC message lets go of the caller's buffer and turns growable, so the next Append
  // allocates 2048 bytes of its own.
  st.ReUse();
  EXPECT_EQ(st.Mode(), MOXMSG_GROWABLE);
  EXPECT_EQ(st.Start(), nullptr);
  ASSERT_EQ(st.Append("a", int32_t(1)), moxmsg::kOk);
  EXPECT_GE(st.Capacity(), 2048u);

  MoxMsg src;
  ASSERT_EQ(src.Append("s", "value"), moxmsg::kOk);
  MoxMsg dst;
  EXPECT_EQ(dst.Copy(&dst), moxmsg::kBadArg);
  MoxMsg empty;
  // A message without a buffer has nothing to copy and is refused, as is copying onto itself.
  EXPECT_EQ(dst.Copy(&empty), moxmsg::kBadArg);
  ASSERT_EQ(dst.Copy(&src), moxmsg::kOk);
  EXPECT_EQ(dst.UsedSize(), src.UsedSize());
  EXPECT_NE(dst.Start(), src.Start());
  EXPECT_EQ(std::string(dst.Packed(), dst.PackSize()), std::string(src.Packed(), src.PackSize()));

  // Reusing a received message builds into the received memory.
  std::vector<unsigned char> wire(src.Packed(), src.Packed() + src.PackSize());
  // The 64 spare bytes show that the header, not the passed length, tells where the message ends.
  wire.resize(wire.size() + 64);
  MoxMsg in;
  ASSERT_EQ(in.UnPack(wire.data(), uint32_t(wire.size())), moxmsg::kOk);
  in.ReUse();
  EXPECT_EQ(in.Start(), wire.data());
  // Just the header is left in use, so new fields start right behind it, over the old ones.
  EXPECT_EQ(in.UsedSize(), 9u);
  EXPECT_EQ(in.CallerLength(), 0u);
}

TEST(MoxMsgMemory, CopyKeepsViewsSeparateAndCursorsHonourThem) {
  // On the heap, so that it can be destroyed while its copy is still being read.
  MoxMsg* src = new MoxMsg;
  ASSERT_EQ(src->Append("a", int32_t(1)), moxmsg::kOk);
  ASSERT_EQ(src->Append("b", int32_t(2)), moxmsg::kOk);
  ASSERT_EQ(src->Append("c", int32_t(3)), moxmsg::kOk);
  MoxMsgView view;
  ASSERT_EQ(view.AddView("b"), moxmsg::kOk);
  // The 1 asks for an owned copy, so the address differs from &view. With 0, as further down, the
  // message keeps the caller's pointer.
  src->SetView(&view, 1);  // owned copy
  ASSERT_NE(src->View(), &view);

  MoxMsg dst;
  ASSERT_EQ(dst.Copy(src), moxmsg::kOk);
  ASSERT_NE(dst.View(), nullptr);
  EXPECT_NE(dst.View(), src->View());
  delete src;  // the copy's view survives its source
  MoxField f;
  // The cursor skips names that the view does not admit: "a" is passed over before "b", and "c" is
  // not reported after it.
  ASSERT_EQ(f.First(&dst), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "b");
  EXPECT_EQ(f.Next(), moxmsg::kNoField);

  MoxMsgView nothing;
  // The caller must keep a shared view alive while it is set. An empty view hides all fields,
  // unlike no view, which shows them all.
  dst.SetView(&nothing, 0);  // shared, admits no name
  EXPECT_EQ(dst.View(), &nothing);
  EXPECT_EQ(f.First(&dst), moxmsg::kNoField);
  // Drops the pointer to the shared view, which is destroyed before dst at the end of the test.
  dst.ClearView();
  EXPECT_EQ(f.First(&dst), moxmsg::kOk);
  EXPECT_STREQ(f.Name(), "a");
}

}  // namespace
