#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxMsgView.h"

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Size of the MESSAGE field `name` as its 4-byte size word says, found from
// the top level; and the header's length.
uint32_t sizeWord(MoxMsg& top, const char* path) {
  MoxField f;
  EXPECT_EQ(top.Get(path, f).code, 0) << path;
  const unsigned char* data = static_cast<const unsigned char*>(f.Message()->Start());
  return be32(data - 4);
}

uint32_t headerLength(MoxMsg& m) { return be32(reinterpret_cast<unsigned char*>(m.Packed()) + 5); }

// top: a=1, n1{ x=2, n2{ y=3 }, t="tail" }, z=4
void build(MoxMsg& top) {
  MoxMsg n1, n2;
  n2.Append("y", uint32_t(3));
  n1.Append("x", uint32_t(2));
  n1.Append("n2", &n2);
  n1.Append("t", "tail");
  top.Append("a", uint32_t(1));
  top.Append("n1", &n1);
  top.Append("z", uint32_t(4));
}

void expectIntact(MoxMsg& top) {
  uint32_t v = 0;
  EXPECT_EQ(top.Get("a", v).code, 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(top.Get("n1.x", v).code, 0);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(top.Get("n1.n2.y", v).code, 0);
  EXPECT_EQ(v, 3u);
  char* t = nullptr;
  EXPECT_EQ(top.Get("n1.t", t).code, 0);
  EXPECT_STREQ(t, "tail");
  EXPECT_EQ(top.Get("z", v).code, 0);
  EXPECT_EQ(v, 4u);
}

}  // namespace

// Appending inside an activated level grows the holder's size word of every
// enclosing level and the header's length by the same amount, whether the
// buffer stays, is copied out of the caller's buffer or is reallocated.
TEST(NestedScope, AppendGrowsEveryEnclosingSize) {
  struct Case {
    const char* label;
    size_t callerBuffer;  // 0: none
  } cases[] = {{"caller's buffer, moves", 128}, {"own heap buffer", 0}, {"room in place", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<char> buffer(c.callerBuffer);
    MoxMsg top(c.callerBuffer ? buffer.data() : nullptr, uint32_t(c.callerBuffer), MOXMSG_GROWABLE);
    build(top);
    uint32_t n1 = sizeWord(top, "n1"), n2 = sizeWord(top, "n1.n2");
    uint32_t length = uint32_t(top.PackSize()) - 9;

    ASSERT_EQ(top.Activate("n1.n2").code, 0);
    uint32_t grown = 0;
    for (int i = 0; i < 40; ++i) {
      std::string name = "w" + std::to_string(i);
      uint32_t before = top.UsedSize();
      ASSERT_EQ(top.Append(name.c_str(), std::string(30, 'v').c_str()).code, 0);
      grown += top.UsedSize() - before;
    }
    uint32_t v = 0;
    ASSERT_EQ(top.Get("y", v).code, 0);
    ASSERT_EQ(top.Activate(nullptr).code, 0);

    EXPECT_EQ(sizeWord(top, "n1.n2"), n2 + grown);
    EXPECT_EQ(sizeWord(top, "n1"), n1 + grown);
    if (top.HasHeader()) {
      EXPECT_EQ(headerLength(top), length + grown);
    }
    EXPECT_EQ(top.PackSize(), length + grown + 9);
    expectIntact(top);
    char* text = nullptr;
    ASSERT_EQ(top.Get("n1.n2.w39", text).code, 0);
    EXPECT_EQ(std::string(text), std::string(30, 'v'));
  }
}

// Every building operation inside a level keeps the enclosing sizes right,
// including AppendFast after a removal (a level never keeps spare room).
TEST(NestedScope, EditsInsideALevel) {
  MoxMsg top;
  build(top);
  uint32_t n1 = sizeWord(top, "n1");
  ASSERT_EQ(top.Activate("n1").code, 0);
  ASSERT_EQ(top.Remove("x").code, 0);
  ASSERT_EQ(top.Update("t", "a much longer tail").code, 0);
  ASSERT_EQ(top.Insert(0, "first", uint32_t(7)).code, 0);
  ASSERT_EQ(top.Rename("first", "renamed-first").code, 0);
  char* none = nullptr;
  unsigned char nine = 9;
  char* v = reinterpret_cast<char*>(&nine);
  ASSERT_EQ(top.AppendFast("fast", 5, MOXMSG_UINT, 1, v, MOXMSG_NODATA, 0, none).code, 0);
  uint32_t levelSize = uint32_t(top.End() - top.Start());
  ASSERT_EQ(top.Activate(nullptr).code, 0);

  EXPECT_EQ(sizeWord(top, "n1"), levelSize);
  EXPECT_NE(levelSize, n1);
  uint32_t x = 0;
  EXPECT_EQ(top.Get("n1.renamed-first", x).code, 0);
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(top.Get("n1.fast", x).code, 0);
  EXPECT_EQ(x, 9u);
  EXPECT_EQ(top.Get("n1.n2.y", x).code, 0);
  EXPECT_EQ(top.Get("z", x).code, 0);
  EXPECT_EQ(x, 4u);
  EXPECT_EQ(headerLength(top) + 9, top.PackSize());
}

// A received MESSAGE field with a 1-byte size cannot grow or shrink in place:
// edits in its level are refused and the bytes before it are never touched.
TEST(NestedScope, OneByteSizeLevelRefusesEdits) {
  Bytes wire = {0xCE, 0x13, 0xAA, 0x1F, 1, 0, 0, 0, 0,
                2, 'm', 0, 0x01, 6,                 // MESSAGE m, 1-byte size 6
                2, 'y', 0, 0x06, 1, 3,              //   y = 3
                2, 'z', 0, 0x06, 1, 4};             // z = 4
  wire[8] = uint8_t(wire.size() - 9);
  Bytes copy = wire;
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(copy.data(), uint32_t(copy.size())).code, 0);
  ASSERT_EQ(msg.Activate("m").code, 0);
  uint32_t v = 0;
  ASSERT_EQ(msg.Get("y", v).code, 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(msg.Append("w", uint32_t(1)).code, 2);
  EXPECT_EQ(msg.Remove("y").code, 2);
  EXPECT_EQ(msg.Update("y", "longer").code, 2);
  // Same size: written in place, nothing else moves.
  EXPECT_EQ(msg.Update("y", uint8_t(5)).code, 0);
  ASSERT_EQ(msg.Activate(nullptr).code, 0);
  copy[19] = 3;
  EXPECT_EQ(copy, wire);
  EXPECT_EQ(msg.Get("z", v).code, 0);
  EXPECT_EQ(v, 4u);
}

TEST(NestedScope, FailedActivateLeavesTheTopLevel) {
  MoxMsg top;
  build(top);
  ASSERT_EQ(top.Activate("n1").code, 0);
  EXPECT_EQ(top.Activate("n1.missing").code, 9);
  EXPECT_EQ(top.Outer(), nullptr);
  EXPECT_EQ(top.Inner(), nullptr);
  uint32_t v = 0;
  EXPECT_EQ(top.Get("a", v).code, 0);
  // Unpacking into a message that holds a level drops the level objects.
  ASSERT_EQ(top.Activate("n1.n2").code, 0);
  MoxMsg other;
  build(other);
  ASSERT_EQ(top.UnPack(reinterpret_cast<unsigned char*>(other.Packed())).code, 0);
  EXPECT_EQ(top.Get("n1.x", v).code, 0);
}

TEST(NestedScope, OwnedViewSurvivesActivation) {
  MoxMsg top;
  build(top);
  MoxMsgView view;
  view.AddView("n1");
  top.SetView(&view, 1);
  ASSERT_EQ(top.Activate("n1").code, 0);
  uint32_t v = 0;
  EXPECT_EQ(top.Get("x", v).code, 0);  // nested levels are not filtered
  ASSERT_EQ(top.Activate("..").code, 0);
  ASSERT_NE(top.View(), nullptr);
  EXPECT_TRUE(top.View()->isMatch("n1"));
  EXPECT_EQ(top.Get("a", v).code, 9);
  ASSERT_EQ(top.Activate("n1.n2").code, 0);
  ASSERT_EQ(top.Activate(nullptr).code, 0);
  ASSERT_NE(top.View(), nullptr);
  EXPECT_EQ(top.Get("z", v).code, 9);
}

// Paths and nesting come from received messages too: the depth that a lookup
// descends is capped.
TEST(NestedScope, DepthIsBounded) {
  const int levels = 300;
  MoxMsg inner;
  inner.Append("leaf", uint32_t(42));
  for (int i = 0; i < levels; ++i) {
    MoxMsg outer;
    outer.Append("d", &inner);
    inner.ReUse();
    ASSERT_EQ(inner.Copy(&outer).code, 0);
  }
  std::string path;
  for (int i = 0; i < 200; ++i) path += "d.";
  std::string deep = path;
  for (int i = 200; i < levels; ++i) deep += "d.";
  path.resize(path.size() - 1);
  uint32_t v = 0;
  MoxField f;
  EXPECT_EQ(inner.Get(path.c_str(), f).code, 0);
  EXPECT_EQ(inner.Get((deep + "leaf").c_str(), v).code, 1);
  EXPECT_EQ(inner.Activate(path.c_str()).code, 0);
  EXPECT_EQ(inner.Activate(nullptr).code, 0);
  EXPECT_EQ(inner.Activate((deep + "leaf").c_str()).code, 1);
  EXPECT_EQ(inner.Outer(), nullptr);
  std::vector<uint32_t> zeros(levels + 1, 0);
  EXPECT_EQ(inner.Get(zeros.data(), uint32_t(zeros.size()), f).code, 1);
}

// A received MESSAGE field whose hint the reader refuses (a BOOLEAN of size
// 0): Activate(".") fails and leaves the message as it was, with no level
// linked (and nothing leaked, which AddressSanitizer checks).
TEST(NestedScope, RefusedRelativeActivateChangesNothing) {
  MoxMsg inner;
  ASSERT_EQ(inner.Append("x", uint32_t(2)).code, 0);
  MoxMsg top;
  ASSERT_EQ(top.Append("m", &inner).code, 0);
  const unsigned char* packed = reinterpret_cast<unsigned char*>(top.Packed());
  Bytes b(packed, packed + top.PackSize());
  // Header (9 bytes), then the field: name length, "m\0", descriptor.
  ASSERT_EQ(b[9], 2);
  ASSERT_EQ(b[12] & 0x1F, MOXMSG_MESSAGE);
  b[12] |= 0x40;  // a hint follows the value
  b.push_back(MOXMSG_BOOLEAN);
  b.push_back(0);
  const uint32_t length = be32(&b[5]) + 2;
  b[5] = uint8_t(length >> 24);
  b[6] = uint8_t(length >> 16);
  b[7] = uint8_t(length >> 8);
  b[8] = uint8_t(length);

  MoxMsg received;
  ASSERT_EQ(received.UnPack(b.data(), uint32_t(b.size())).code, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_NE(received.Activate(".").code, 0);
    EXPECT_EQ(received.Inner(), nullptr);
    EXPECT_EQ(received.Outer(), nullptr);
  }
}
