// Format detection of received buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Stores v high byte first and grows the vector when needed. New bytes are zero, so writing at 12
// into a 4-byte vector gives 16 bytes with 4 to 11 cleared.
void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  MoxMsg::SetU32(reinterpret_cast<char*>(&b[at]), v);
}

// Stand-in readers: detection only needs a kind to be known to the walk.
unsigned char* StubFirst(MoxMsg*, unsigned char*) { return nullptr; }
// The returned end is one byte past the start, which is the size the "pelk" case expects. It is
// set before the verdict, so it carries no meaning on a refusal.
int32_t PelkDetect(MoxMsg*, unsigned char* b, unsigned char*& end) {
  end = b + 1;
  return b[1] == 'P' ? 0 : moxmsg::kNotMox;  // refuses unless the second byte is P
}
// Byte 4 decides, so one test can have the same magic accepted with 0 and refused with 1.
int32_t GFormDetect(MoxMsg*, unsigned char* b, unsigned char*& end) {
  end = b + 8;
  return b[4] == 0 ? 0 : moxmsg::kNotMox;
}

class MoxMsgDetect : public testing::Test {
 protected:
  void SetUp() override {
    // The loop must come first: it saves the real tables. The two calls after it get plain_ back,
    // which is why their results are dropped.
    for (uint32_t k : kinds_) saved_.push_back(MoxMsgP::SetKindSteps(k, &plain_));
    MoxMsgP::SetKindSteps(MOXMSG_KIND_PELK, &pelk_);
    MoxMsgP::SetKindSteps(MOXMSG_KIND_GFORM, &gform_);
  }
  void TearDown() override {
    // saved_ matches kinds_ by index. After a second SetUp it is longer, but the first entries are
    // still the original tables, and those are what the loop reads.
    for (size_t i = 0; i < kinds_.size(); ++i) MoxMsgP::SetKindSteps(kinds_[i], saved_[i]);
  }
  // Unpacks a copy of exactly the given bytes (so that reading past them is
  // caught) with a length, or without one (0).
  MoxErr Detect(const Bytes& b, uint32_t length) {
    // The copy is a member because the message goes on pointing into the received buffer after
    // UnPack returns, and the tests read Start and End later.
    copy_.reset(new unsigned char[b.size() + 1]);
    std::memcpy(copy_.get(), b.data(), b.size());
    return length ? msg_.UnPack(copy_.get(), length) : msg_.UnPack(copy_.get());
  }
  const std::vector<uint32_t> kinds_ = {MOXMSG_KIND_KFORM, MOXMSG_KIND_JFORM,   MOXMSG_KIND_PELK,
                                        MOXMSG_KIND_GFORM, MOXMSG_KIND_DIDO,    MOXMSG_KIND_RYX,
                                        MOXMSG_KIND_RYX_NATIVE, MOXMSG_KIND_RYX_KFORM};
  std::vector<const MoxMsgKindSteps*> saved_;
  // With the last entry null, the magic and the lengths alone decide. The next two tables fill it
  // with a detector that can refuse.
  MoxMsgKindSteps plain_{StubFirst, nullptr, nullptr, nullptr, nullptr};
  MoxMsgKindSteps pelk_{StubFirst, nullptr, nullptr, nullptr, PelkDetect};
  MoxMsgKindSteps gform_{StubFirst, nullptr, nullptr, nullptr, GFormDetect};
  std::unique_ptr<unsigned char[]> copy_;
  MoxMsg msg_;
};

// Lays out the 9-byte native header: four magic bytes, the version and the field-area length at
// offset 5. The final resize sets how many bytes really exist, either padding with zeros or
// cutting, so the stated length can be made to lie.
Bytes Native(uint8_t version, uint32_t length, size_t have) {
  Bytes b = {0xCE, 0x13, 0xAA, 0x1F, version};
  Put32(b, 5, length);
  b.resize(have, 0);
  return b;
}

TEST_F(MoxMsgDetect, RecognisesEachKindInOrder) {
  struct Case {
    const char* label;
    Bytes bytes;
    uint32_t length;
    uint32_t kind;
    uint32_t capacity;
    size_t end;
    MoxMsg_memory mode;
    uint8_t version;
  };
  Bytes kform = {0x11, 0x11, 0x11, 0x12};
  // The length at offset 4 counts what follows the 8-byte head: 8 + 12 = 20, the whole buffer.
  Put32(kform, 4, 12);
  kform.resize(20);
  // No length is stored here, so capacity and end both come from the caller's 7.
  Bytes jform = {0x7E, 0x7E, 1, 2, 3, 4, 5};
  // The word at 0 is the total with its 8-byte head, so 40 leaves a capacity of 32. The name
  // starts at offset 9 and includes its NUL, and the whole name has to match: "_MOXMSGX" stays a
  // plain RYX record.
  auto ryx = [](const char* first) {
    Bytes b;
    Put32(b, 0, 40);
    Put32(b, 4, MOXMSG_KIND_RYX);
    b.resize(9);
    b.insert(b.end(), first, first + std::strlen(first) + 1);
    b.resize(40);
    return b;
  };
  Bytes dido = {0, 0, 0x30, 0x39};
  Put32(dido, 4, 0);  // zeros: version 2
  // The total is stored at offset 12 and includes 24 bytes of head, so 30 leaves a capacity of 6.
  Put32(dido, 12, 30);
  dido.resize(30);
  Bytes gform = {0x11, 0x11, 0x11, 0x17, 0, 0, 0, 0};
  Bytes pelk = {0x1C, 'P', 0x1C};

  const std::vector<Case> cases = {
      {"pelk", pelk, 3, MOXMSG_KIND_PELK, 0, 1, MOXMSG_GROWABLE, 1},
      {"native", Native(1, 3, 12), 12, MOXMSG_KIND_NATIVE, 3, 12, MOXMSG_GROWABLE, 1},
      {"native v0, longer length", Native(0, 3, 12), 20, MOXMSG_KIND_NATIVE, 3, 12, MOXMSG_GROWABLE, 0},
      {"native v2 no length", Native(2, 0, 9), 0, MOXMSG_KIND_NATIVE, 0, 9, MOXMSG_GROWABLE, 2},
      {"kform", kform, 20, MOXMSG_KIND_KFORM, 12, 20, MOXMSG_STATIC, 1},
      {"jform", jform, 7, MOXMSG_KIND_JFORM, 7, 7, MOXMSG_STATIC, 1},
      {"ryx native", ryx("_MOXMSG"), 40, MOXMSG_KIND_RYX_NATIVE, 32, 40, MOXMSG_STATIC, 1},
      {"ryx kform", ryx("_KFORM"), 40, MOXMSG_KIND_RYX_KFORM, 32, 40, MOXMSG_STATIC, 1},
      {"ryx plain", ryx("_MOXMSGX"), 40, MOXMSG_KIND_RYX, 32, 40, MOXMSG_STATIC, 1},
      {"dido", dido, 30, MOXMSG_KIND_DIDO, 6, 30, MOXMSG_STATIC, 2},
      {"gform", gform, 8, MOXMSG_KIND_GFORM, 0, 8, MOXMSG_GROWABLE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture shares one message, so the previous case is dropped before the next buffer
    // replaces the old one.
    msg_.ReUse();
    ASSERT_EQ(Detect(c.bytes, c.length), moxmsg::kOk);
    EXPECT_EQ(msg_.Kind(), c.kind);
    if (c.kind != MOXMSG_KIND_PELK && c.kind != MOXMSG_KIND_GFORM) { EXPECT_EQ(msg_.Capacity(), c.capacity); }
    // The end comes from the message's own length, not from the caller's: the native case with 3
    // field bytes ends at 9 + 3 = 12 even when 20 is passed.
    EXPECT_EQ(msg_.End() - msg_.Start(), ptrdiff_t(c.end));
    EXPECT_EQ(msg_.Mode(), c.mode);
    EXPECT_EQ(msg_.Version(), c.version);
    EXPECT_TRUE(msg_.HasHeader());
  }

  // A record beginning with FS that the Pelkline reader refuses is tested
  // further and, with no other magic, refused.
  EXPECT_EQ(Detect({0x1C, 'x', 0x1C, 0, 0, 0, 0, 0}, 8), moxmsg::kNotMox);
  // ANSI page text is taken when the caller says so.
  Bytes page = {'a', 'b'};
  msg_.ReUse();
  ASSERT_EQ(msg_.UnPack(nullptr, nullptr, page.data(), MOXMSG_ANSIPAGE), moxmsg::kOk);
  EXPECT_EQ(msg_.Kind(), MOXMSG_KIND_ANSIPAGE);
  EXPECT_EQ(msg_.Mode(), MOXMSG_STATIC);
}

TEST_F(MoxMsgDetect, RefusesBadMagicBadVersionAndLyingLengths) {
  Bytes ryxShort;
  Put32(ryxShort, 0, 4);  // total below its own 8-byte head
  Put32(ryxShort, 4, MOXMSG_KIND_RYX);
  Bytes ryxLong;
  Put32(ryxLong, 0, 400);
  Put32(ryxLong, 4, MOXMSG_KIND_RYX);
  ryxLong.resize(20);
  Bytes didoShort = {0, 0, 0x30, 0x39};
  Put32(didoShort, 12, 10);
  Bytes didoLong = {0, 0, 0x30, 0x39};
  Put32(didoLong, 12, 4000);
  didoLong.resize(24);
  Bytes kformLong = {0x11, 0x11, 0x11, 0x12};
  // 8 + 100 = 108 bytes are claimed, but 20 are there.
  Put32(kformLong, 4, 100);
  kformLong.resize(20);

  // Each stored length is checked against the buffer before use. 0xFFFFFFFF + 9 wraps to 8 in 32
  // bits and would seem to fit in 20, so the check must not add in that width.
  const std::vector<std::pair<Bytes, uint32_t>> notMox = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 16},  // no known magic
      {Native(1, 100, 20), 20},  // field-area length beyond the buffer
      {Native(1, 0xFFFFFFFF, 20), 20},  // and one that would wrap
      {Native(1, 0, 5), 5},      // header cut
      {ryxShort, 8},
      {ryxLong, 20},
      {didoShort, 16},
      {didoLong, 24},
      {kformLong, 20},
      {{0x7E, 0x7E, 0, 0}, 0},  // JForm needs a length
      {{0x11, 0x11, 0x11, 0x17, 1, 0, 0, 0}, 8},  // GForm reader refuses
  };
  for (const auto& c : notMox) {
    msg_.ReUse();
    EXPECT_EQ(Detect(c.first, c.second), moxmsg::kNotMox) << testing::PrintToString(c.first);
    // A refused buffer is not kept: neither its address nor its length stays in the message.
    EXPECT_EQ(msg_.Start(), nullptr);
    EXPECT_EQ(msg_.CallerLength(), 0u);
  }
  // A good magic with an unknown version has its own code, so a caller can tell a newer sender
  // from foreign data.
  EXPECT_EQ(Detect(Native(3, 0, 9), 9), moxmsg::kVersion);
  EXPECT_EQ(msg_.UnPack(static_cast<unsigned char*>(nullptr)), moxmsg::kBadArg);
}

TEST_F(MoxMsgDetect, ForeignKindsWithoutAReaderAreRefused) {
  // Puts the real tables back first, so that just the two kinds set to null below lack a reader.
  TearDown();
  const MoxMsgKindSteps* kformSteps = MoxMsgP::SetKindSteps(MOXMSG_KIND_KFORM, nullptr);
  const MoxMsgKindSteps* pelkSteps = MoxMsgP::SetKindSteps(MOXMSG_KIND_PELK, nullptr);
  Bytes kform = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  // The magic is right and the length is 0, so the absent reader is the reason for the refusal.
  EXPECT_EQ(Detect(kform, 8), moxmsg::kNotMox);
  Bytes pelk = {0x1C, 'P', 0x1C};
  EXPECT_EQ(Detect(pelk, 3), moxmsg::kNotMox);
  MoxMsgP::SetKindSteps(MOXMSG_KIND_KFORM, kformSteps);
  MoxMsgP::SetKindSteps(MOXMSG_KIND_PELK, pelkSteps);
  SetUp();
}

TEST_F(MoxMsgDetect, ValidatorSeam) {
  // Static, because a lambda that is passed as a plain function pointer cannot capture a local.
  static int32_t verdict;
  MoxMsgValidateFn old = MoxMsgP::SetValidator([](MoxMsg*, unsigned char*, uint32_t) { return verdict; });
  Bytes ok = Native(1, 0, 9);
  verdict = moxmsg::kInvalidProtocol;
  EXPECT_EQ(Detect(ok, 9), moxmsg::kInvalidProtocol);
  // The two verdicts differ in effect: a protocol error drops the message, while a data error is
  // returned but leaves the message attached and readable.
  EXPECT_EQ(msg_.Start(), nullptr);
  verdict = moxmsg::kInvalidData;
  EXPECT_EQ(Detect(ok, 9), moxmsg::kInvalidData);
  EXPECT_NE(msg_.Start(), nullptr);
  // The validator is shared by the whole process, so the old one has to return before other tests
  // run.
  MoxMsgP::SetValidator(old);
}

}  // namespace
