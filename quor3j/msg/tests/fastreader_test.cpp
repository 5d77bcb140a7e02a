#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msg/IntMoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

void putName(Bytes& b, const std::string& name) {
  b.push_back(uint8_t(name.size() + 1));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
}

Bytes packet(const Bytes& fields, uint32_t length) {
  Bytes b = {0xCE, 0x13, 0xAA, 0x1F, 1};
  put32(b, length);
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

// A: UINT 1 byte 5; S: STRING "hi" with a hint UINT 1 byte 7 and id 42;
// R: ARRAY of two 2-byte UINTs with its hint; P: UINT 2 bytes with id 9.
Bytes sample() {
  Bytes f;
  putName(f, "A");
  f.insert(f.end(), {0x06, 0x01, 0x05});
  putName(f, "S");
  f.insert(f.end(), {0x02 | 0x40 | 0x20, 0x03, 'h', 'i', 0, 0x06 | 0x20, 0x01, 0x07});
  put32(f, 42);
  putName(f, "R");
  f.insert(f.end(), {0x08 | 0x40, 0x04, 0, 1, 0, 2, 0x06, 0x02});
  putName(f, "P");
  f.insert(f.end(), {0x06 | 0x20, 0x02, 0x01, 0x02});
  put32(f, 9);
  return f;
}

}  // namespace

TEST(FastReader, WalksFieldsHintsAndIds) {
  Bytes f = sample();
  Bytes p = packet(f, uint32_t(f.size()));
  IntMoxMsg m;
  ASSERT_TRUE(m.Init(p.data(), p.size()));
  IntMoxField x;

  ASSERT_TRUE(x.getNextField(m));
  EXPECT_STREQ(reinterpret_cast<char*>(x.name), "A");
  EXPECT_EQ(x.type, 6);
  EXPECT_EQ(x.size, 1u);
  EXPECT_EQ(x.data[0], 5);

  ASSERT_TRUE(x.getNextField(m));
  EXPECT_STREQ(reinterpret_cast<char*>(x.name), "S");
  EXPECT_STREQ(reinterpret_cast<char*>(x.data), "hi");
  ASSERT_TRUE(x.getHint(m));
  EXPECT_EQ(x.type, 6);
  EXPECT_EQ(x.data[0], 7);
  EXPECT_EQ(x.id[3], 42);

  ASSERT_TRUE(x.getNextField(m));
  EXPECT_EQ(x.type, 8);
  ASSERT_TRUE(x.getHint(m));  // element type and size, no bytes
  EXPECT_EQ(x.size, 2u);
  EXPECT_EQ(x.data, nullptr);

  ASSERT_TRUE(x.getNextField(m));
  EXPECT_STREQ(reinterpret_cast<char*>(x.name), "P");
  EXPECT_EQ(x.id[3], 9);

  EXPECT_FALSE(x.getNextField(m));
  EXPECT_FALSE(m.failed);
}

TEST(FastReader, EndIsTheSmallerOfHeaderLengthAndBytesReceived) {
  Bytes f = sample();
  // Header claims far more than arrived.
  Bytes p = packet(f, 0x7FFFFFFF);
  IntMoxMsg m;
  ASSERT_TRUE(m.Init(p.data(), p.size()));
  EXPECT_EQ(m.end, p.data() + p.size());
  // Header claims less than arrived: the extra bytes are not fields.
  Bytes q = packet(f, 6);
  ASSERT_TRUE(m.Init(q.data(), q.size()));
  IntMoxField x;
  EXPECT_TRUE(x.getNextField(m));
  EXPECT_FALSE(x.getNextField(m));
  EXPECT_FALSE(m.failed);
  // Not even a header.
  EXPECT_FALSE(m.Init(q.data(), 8));
}

// Every cut of the sample inside a field ends the walk with failed set and
// never reads past the cut (the copy is exactly as long as the cut, so ASan
// sees any overrun).
TEST(FastReader, EveryTruncationEndsTheWalkInsideTheBuffer) {
  Bytes f = sample();
  const size_t boundaries[] = {0, 6, 21, 32, 43};
  for (size_t cut = 0; cut <= f.size(); ++cut) {
    Bytes p = packet(Bytes(f.begin(), f.begin() + cut), uint32_t(f.size()));
    std::unique_ptr<unsigned char[]> exact(new unsigned char[p.size()]);
    std::memcpy(exact.get(), p.data(), p.size());
    IntMoxMsg m;
    ASSERT_TRUE(m.Init(exact.get(), p.size()));
    IntMoxField x;
    int steps = 0;
    while (x.getNextField(m)) {
      if (x.descriptor & 0x40) {
        if (!x.getHint(m)) break;
      }
      ASSERT_LT(++steps, 10);
    }
    bool atBoundary = std::find(std::begin(boundaries), std::end(boundaries), cut) !=
                      std::end(boundaries);
    EXPECT_EQ(m.failed, !atBoundary) << "cut " << cut;
    EXPECT_LE(m.cur, m.end);
  }
}

TEST(FastReader, NameWithoutItsNulEndsTheWalk) {
  Bytes f = {2, 'A', 'B', 0x06, 0x01, 0x05};
  Bytes p = packet(f, uint32_t(f.size()));
  IntMoxMsg m;
  ASSERT_TRUE(m.Init(p.data(), p.size()));
  IntMoxField x;
  EXPECT_FALSE(x.getNextField(m));
  EXPECT_TRUE(m.failed);
}

TEST(FastReader, SimpleUScalarStaysInsideAndSkipsWideSizes) {
  Bytes f;
  putName(f, "U");
  f.insert(f.end(), {0x06, 0x02, 0x01, 0x00});
  putName(f, "M");
  f.insert(f.end(), {0x01 | 0x80, 0, 0, 0, 0});
  Bytes p = packet(f, uint32_t(f.size()));
  IntMoxMsg m;
  ASSERT_TRUE(m.Init(p.data(), p.size()));
  IntMoxField x;
  ASSERT_TRUE(x.getNextSimpleUScalar(m));
  EXPECT_EQ(m.cur[0], 0x01);
  EXPECT_EQ(x.size, 2u);
  m.cur += x.size;
  // A MESSAGE with its 4-byte size: not a UINT, cur at its (empty) data.
  EXPECT_FALSE(x.getNextSimpleUScalar(m));
  EXPECT_FALSE(m.failed);
  EXPECT_EQ(m.cur, m.end);
  EXPECT_FALSE(x.getNextSimpleUScalar(m));
  EXPECT_FALSE(m.failed);

  // Value of 2 bytes with only 1 there.
  Bytes g = {2, 'U', 0, 0x06, 0x02, 0x01};
  Bytes q = packet(g, uint32_t(g.size()));
  ASSERT_TRUE(m.Init(q.data(), q.size()));
  EXPECT_FALSE(x.getNextSimpleUScalar(m));
  EXPECT_TRUE(m.failed);
}

#include "msg/MoxMsg.h"

// The fast reader and the cursor walk agree on every field of a message
// built through the API, hints and ids included.
TEST(FastReader, AgreesWithTheCursorWalk) {
  MoxMsg nested;
  nested.Append("inner", uint32_t(1));
  MoxMsg msg;
  for (int i = 0; i < 50; ++i) {
    std::string name = "F" + std::to_string(i);
    switch (i % 5) {
      case 0: msg.Append(name.c_str(), uint32_t(i)); break;
      case 1: msg.Append(name.c_str(), std::string(i * 7, 's').c_str()); break;
      case 2: {
        MoxField f(name.c_str(), MOXMSG_UINT, 2, "\x01\x02", MOXMSG_STRING, 0, "hint");
        f.SetFieldId(1000 + i);
        msg.Append(&f);
        break;
      }
      case 3: msg.Append(name.c_str(), &nested); break;
      case 4: {
        uint16_t elems[3] = {1, 2, 3};
        msg.Append(name.c_str(), elems, 3, MOXMSG_UINT, 2);
        break;
      }
    }
  }
  unsigned char* packet = reinterpret_cast<unsigned char*>(msg.Packed());
  IntMoxMsg m;
  ASSERT_TRUE(m.Init(packet, msg.PackSize()));
  IntMoxField x;
  MoxField f;
  MoxErr r = f.First(&msg);
  int count = 0;
  while (x.getNextField(m)) {
    ASSERT_EQ(r.code, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(x.name), f.Name());
    EXPECT_EQ(x.type, f.Type());
    EXPECT_EQ(x.size, f.Size());
    if (x.descriptor & 0x40) {
      ASSERT_TRUE(x.getHint(m));
      EXPECT_EQ(x.type, f.HintType());
      EXPECT_EQ(x.size, f.HintSize());
    }
    if (f.FieldId() != 0) {
      EXPECT_EQ(MoxMsg::GetU32(reinterpret_cast<char*>(x.id)), f.FieldId());
    }
    ++count;
    r = f.Next();
  }
  EXPECT_FALSE(m.failed);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(r.code, 11);
}
