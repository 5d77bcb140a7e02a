// Message services: size estimate, validation, copies of every class with
// and without a caller buffer, key comparison and copy, accessors, and reads
// and edits inside encoded messages, also of messages cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/tests/codec_test_util.h"
#include "codec/tests/msg_describe.h"
#include "codec/troxCodec.h"
#include "transport_utils/kytAlloc.h"

namespace {

using namespace codec_test;
using msg_describe::Describe;
using msg_describe::ExtOf;
using msg_describe::Fill;
using msg_describe::Lit;

// The same sixteen bytes serve as key attribute and as data body. Messages only point at them, so
// the list has to stay unchanged and outlive every record that uses it.
Bytes gList = {0x08, 0x00, 0x02, 0x01, 0x41, 0x04, 0x01, 0x05, 0x02, 0x42, 0x43, 0x11, 0x03, 0x78, 0x79, 0x7A};

// A message of the class with every member, encoded.
Bytes EncodeFull(uint8_t cls) {
  TroxMsg m;
  Fill(m, cls);
  // Fill announces an extended header and a key attribute but leaves both empty, so their bytes
  // are attached here before encoding.
  ExtOf(m) = Lit("EXT");
  m.msgBase.msgKey.encodedAttrib = Pair(gList);
  m.msgBase.encodedDataBody = Pair(gList);
  Encoder enc(512);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void. After a failure the function still returns what was written.
  EXPECT_EQ(troxEncodeMsg(&enc.it, &m), 0);
  return enc.written();
}

// The decoded record of an encoded message (its buffers point into bytes).
TroxMsg DecodeFrom(Bytes& bytes) {
  // The parameter is a non-const reference, so a temporary cannot be passed. Callers keep the
  // encoded bytes in a variable that must live, without being resized, as long as the returned
  // record is used.
  TroxBufferPair pair = Pair(bytes);
  TroxDecodeIterator it;
  troxClearDecodeIterator(&it);
  troxSetDecodeIteratorBuffer(&it, &pair);
  TroxMsg m;
  EXPECT_EQ(troxDecodeMsg(&it, &m), 0);
  return m;
}

// Works from fixed sums: a part adds its length only when its bit is in the copy mask, so each
// pair of calls with and without the bit shows exactly what that part contributes.
TEST(MsgEstimate, PartsOfTheClass) {
  TroxMsg close;
  troxClearMsg(&close);
  close.msgBase.msgClass = TROX_MC_CLOSE;
  close.msgBase.encodedDataBody = Pair(gList);
  // Only the length of the pair is cut, from 16 to 10. The expected 202 is 192 plus these ten
  // bytes, and with mask 0 the body is not counted, which leaves 192.
  close.msgBase.encodedDataBody.length = 10;
  EXPECT_EQ(troxEstimateMsgEncodedSize(&close, TROX_CPF_ALL), 202u);
  EXPECT_EQ(troxEstimateMsgEncodedSize(&close, 0), 192u);

  // An empty state text or key name counts one byte, whatever its pointer.
  TroxMsg refresh;
  troxClearMsg(&refresh);
  refresh.msgBase.msgClass = TROX_MC_REFRESH;
  refresh.refreshMsg.flags = TROX_RFMF_HAS_MSG_KEY;
  refresh.msgBase.msgKey.flags = TROX_MKF_HAS_NAME;
  refresh.msgBase.msgKey.name = TroxBufferPair{0, const_cast<char*>("unterminated")};
  refresh.refreshMsg.state.text = TroxBufferPair{0, nullptr};
  // 192 plus one byte for the empty key name and one for the empty state text gives 194. The group
  // id "GRP" then adds three, for 197, and removing its bit from the mask brings 194 back.
  EXPECT_EQ(troxEstimateMsgEncodedSize(&refresh, TROX_CPF_ALL), 194u);
  refresh.refreshMsg.groupId = Lit("GRP");
  EXPECT_EQ(troxEstimateMsgEncodedSize(&refresh, TROX_CPF_ALL), 197u);
  EXPECT_EQ(troxEstimateMsgEncodedSize(&refresh, TROX_CPF_ALL & ~TROX_CPF_GROUP_ID), 194u);

  TroxMsg unknown;
  troxClearMsg(&unknown);
  unknown.msgBase.msgClass = 9;
  // A class outside 1 to 8 yields size 0, not an error code, so a caller has to treat 0 as a
  // failure.
  EXPECT_EQ(troxEstimateMsgEncodedSize(&unknown, TROX_CPF_ALL), 0u);

  // The estimate bounds the encoded size of every full message.
  for (uint8_t cls = 1; cls <= 8; ++cls) {
    Bytes wire = EncodeFull(cls);
    TroxMsg m = DecodeFrom(wire);
    // Without the reference to the whole encoded message, the estimate has only the separate
    // members to go by. The cast below makes a failure print the class as a number and not as a
    // character.
    m.msgBase.encodedMsgBuffer = {};
    EXPECT_GE(troxEstimateMsgEncodedSize(&m, TROX_CPF_ALL), wire.size()) << int(cls);
  }
}

TEST(MsgValidate, EmptyOrLyingParts) {
  TroxMsg m;
  Fill(m, TROX_MC_REFRESH);
  ExtOf(m) = Lit("EXT");
  m.msgBase.msgKey.encodedAttrib = Pair(gList);
  // The untouched message has to pass first; otherwise the refusals below could come from
  // something other than the spoiled part.
  EXPECT_TRUE(troxValidateMsg(&m));
  EXPECT_FALSE(troxValidateMsg(nullptr));
  // Each case changes exactly one thing. The lambdas capture nothing, which is what lets them
  // convert to a plain function pointer.
  struct Case {
    const char* label;
    void (*spoil)(TroxMsg&);
  };
  // Two kinds of damage appear: a pair of {} is empty although a flag announces the part, and a
  // pair such as {4, nullptr} claims bytes that it does not point to. The last case uses a class
  // number outside the range.
  const Case cases[] = {
      {"extended header empty", [](TroxMsg& x) { ExtOf(x) = {}; }},
      {"permission data empty", [](TroxMsg& x) { x.refreshMsg.permData = {}; }},
      {"body without bytes", [](TroxMsg& x) { x.msgBase.encodedDataBody = {4, nullptr}; }},
      {"key name without bytes", [](TroxMsg& x) { x.msgBase.msgKey.name = {4, nullptr}; }},
      {"key attribute empty", [](TroxMsg& x) { x.msgBase.msgKey.encodedAttrib = {}; }},
      {"state text without bytes", [](TroxMsg& x) { x.refreshMsg.state.text = {2, nullptr}; }},
      {"class 9", [](TroxMsg& x) { x.msgBase.msgClass = 9; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the damage from adding up. The copy shares the pointed-to
    // bytes with the original, so a case may replace a pair but must not write through it.
    TroxMsg bad = m;
    c.spoil(bad);
    EXPECT_FALSE(troxValidateMsg(&bad)) << c.label;
  }
  TroxMsg ack;
  Fill(ack, TROX_MC_ACK);
  ExtOf(ack) = Lit("EXT");
  ack.msgBase.msgKey.encodedAttrib = Pair(gList);
  EXPECT_TRUE(troxValidateMsg(&ack));
  // The flag for the text is still set, so an empty text makes the message invalid.
  ack.ackMsg.text = {};
  EXPECT_FALSE(troxValidateMsg(&ack));
  // The key record is checked even when the flags do not carry it.
  TroxMsg update;
  Fill(update, TROX_MC_UPDATE);
  // With both sets of flags at 0 the update passes, which makes the key record the only cause of
  // the two refusals below.
  update.updateMsg.flags = 0;
  update.msgBase.msgKey.flags = 0;
  EXPECT_TRUE(troxValidateMsg(&update));
  update.msgBase.msgKey.flags = TROX_MKF_HAS_NAME;
  update.msgBase.msgKey.name = {4, nullptr};
  EXPECT_FALSE(troxValidateMsg(&update));
  // This assignment replaces the name flag, so the name left without bytes no longer counts and
  // the refusal rests on the empty attribute alone.
  update.msgBase.msgKey.flags = TROX_MKF_HAS_ATTRIB;
  update.msgBase.msgKey.encodedAttrib = {};
  EXPECT_FALSE(troxValidateMsg(&update));
}

// The parameter is the message class as an int; the test body narrows it to the type of the field.
class CopyEveryClass : public ::testing::TestWithParam<int> {};

// Follows one decoded message through the three ways of copying: into an allocated block, whole
// into the caller's buffer, and part by part into that buffer when a key mask is given. The text
// of the decoded message is taken once at the start and is the measure for the full copies.
TEST_P(CopyEveryClass, AllocatedCallerBufferAndFastPath) {
  const uint8_t cls = uint8_t(GetParam());
  Bytes wire = EncodeFull(cls);
  const TroxMsg decoded = DecodeFrom(wire);
  const std::string want = Describe(decoded);
  // The fast path below needs a record whose parts lie inside its encoded message, so the test
  // stops here if that does not hold.
  ASSERT_TRUE(troxMsgInsideEncodedMsg(&decoded));

  // One allocated block; released with nothing left behind.
  TroxMsg* copy = troxCopyMsg(&decoded, TROX_CPF_ALL, 0, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Describe(*copy), want);
  // Equal text alone would also come from a copy that shares pointers; a different body address
  // shows that the bytes were duplicated.
  EXPECT_NE(copy->msgBase.encodedDataBody.data, decoded.msgBase.encodedDataBody.data);
  troxReleaseMsgCopy(copy);

  // The fast path: the record and the encoded message in the caller's
  // buffer, checked for room first.
  std::vector<char> area(1024);
  // Forty bytes are too few, so the call returns null and writes the required size into length.
  // That size is then used as it stands to show that it is sufficient. Copies made in area belong
  // to the test and are not passed to troxReleaseMsgCopy.
  TroxBufferPair small = {40, area.data()};
  EXPECT_EQ(troxCopyMsg(&decoded, TROX_CPF_ALL, 0, &small), nullptr);
  const uint32_t needed = small.length;
  // This means at least the record plus the whole encoded message; the size may be larger, but not
  // smaller.
  EXPECT_GT(needed, sizeof(TroxMsg) + wire.size() - 1);
  TroxBufferPair exact = {needed, area.data()};
  copy = troxCopyMsg(&decoded, TROX_CPF_ALL, 0, &exact);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(exact.length, needed);
  EXPECT_EQ(Describe(*copy), want);
  EXPECT_TRUE(copy->msgBase.encodedMsgBuffer.data >= area.data() &&
              copy->msgBase.encodedMsgBuffer.data < area.data() + area.size());
  wire.assign(wire.size(), 0);  // the copy does not depend on the original bytes
  EXPECT_EQ(Describe(*copy), want);

  // The slow path into a caller buffer: a key mask applies.
  Bytes again = EncodeFull(cls);
  // A new encoding is needed because the first one has just been zeroed. The copy that follows
  // reuses area and overwrites the earlier copy, so nothing may read that one afterwards.
  const TroxMsg second = DecodeFrom(again);
  TroxBufferPair masked = {uint32_t(area.size()), area.data()};
  copy = troxCopyMsg(&second, TROX_CPF_ALL, TROX_MKF_HAS_SERVICE_ID, &masked);
  ASSERT_NE(copy, nullptr);
  // A close message has no key, so the accessor returns null and the check is skipped. For the
  // other classes only the masked flag may remain of the six that were set.
  if (TroxMsgKey* key = troxGetMsgKey(copy)) {
    EXPECT_EQ(key->flags, TROX_MKF_HAS_SERVICE_ID);
  }
  // There is room for the record but none for the bytes its members point to. The call must fail
  // and raise length above the size of the record.
  TroxBufferPair tooSmall = {uint32_t(sizeof(TroxMsg)), area.data()};
  EXPECT_EQ(troxCopyMsg(&second, TROX_CPF_ALL, TROX_MKF_HAS_SERVICE_ID, &tooSmall), nullptr);
  EXPECT_GT(tooSmall.length, sizeof(TroxMsg));
}

// The end of the range is exclusive, so the classes run from 1 to 8.
INSTANTIATE_TEST_SUITE_P(Classes, CopyEveryClass, ::testing::Range(1, 9));

// The source is filled by hand and never encoded, so the copy is built from its members. With a
// mask of 0 the optional parts must lose their flag as well as their bytes; a flag left behind
// would announce a part that is empty.
TEST(MsgCopy, UnselectedPartsAreDroppedWithTheirFlags) {
  TroxMsg m;
  Fill(m, TROX_MC_REFRESH);
  ExtOf(m) = Lit("EXT");
  m.msgBase.msgKey.encodedAttrib = Pair(gList);
  TroxMsg* copy = troxCopyMsg(&m, 0, 0, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->refreshMsg.flags & TROX_RFMF_HAS_EXTENDED_HEADER);
  EXPECT_FALSE(copy->refreshMsg.flags & TROX_RFMF_HAS_PERM_DATA);
  EXPECT_EQ(copy->refreshMsg.extendedHeader.length, 0u);
  EXPECT_EQ(copy->refreshMsg.extendedHeader.data, nullptr);
  EXPECT_EQ(copy->msgBase.msgKey.flags & (TROX_MKF_HAS_NAME | TROX_MKF_HAS_ATTRIB), 0);
  // The sequence number is a plain value inside the record and is kept whatever the mask says.
  EXPECT_EQ(copy->refreshMsg.seqNum, m.refreshMsg.seqNum);
  // Bytes attached afterwards to a part that was not copied go with the copy.
  copy->refreshMsg.extendedHeader.data = static_cast<char*>(kytMalloc(8));
  copy->refreshMsg.extendedHeader.length = 8;
  troxReleaseMsgCopy(copy);
  // Null is accepted as a release that does nothing.
  troxReleaseMsgCopy(nullptr);
}

// Starts from two equal keys and changes one thing at a time, restoring it before the next step,
// so each result of -1 has a single cause. The second half copies a key into buffers that the
// target brings along.
TEST(MsgKey, CompareAndCopy) {
  TroxMsgKey a{}, b{};
  a.flags = b.flags = TROX_MKF_HAS_NAME | TROX_MKF_HAS_SERVICE_ID;
  a.name = Lit("IBM");
  b.name = Lit("IBM");
  a.serviceId = b.serviceId = 5;
  a.flags |= TROX_MKF_HAS_NAME_TYPE;
  a.nameType = 1;
  EXPECT_EQ(troxCompareMsgKey(&a, &b), 0);  // name type 1 against none
  a.nameType = 2;
  b.flags |= TROX_MKF_HAS_NAME_TYPE;
  b.nameType = 1;
  EXPECT_EQ(troxCompareMsgKey(&a, &b), -1);
  b.nameType = 2;
  EXPECT_EQ(troxCompareMsgKey(&a, &b), 0);
  b.serviceId = 6;
  EXPECT_EQ(troxCompareMsgKey(&a, &b), -1);
  b.serviceId = 5;
  b.name = Lit("IBN");
  EXPECT_EQ(troxCompareMsgKey(&a, &b), -1);
  b.name = Lit("IBM");
  b.flags |= TROX_MKF_HAS_FILTER;
  // Only the second key announces a filter. The values are 0 on both sides, so the difference in
  // flags is enough for -1.
  EXPECT_EQ(troxCompareMsgKey(&a, &b), -1);

  char name[8], attrib[2];
  TroxMsgKey to{};
  // Before the copy, length is the room in the target's buffer; afterwards it is the number of
  // bytes stored. The name goes from 8 to 3, and the attribute, which the source lacks, from 2 to
  // 0.
  to.name = {sizeof name, name};
  to.encodedAttrib = {sizeof attrib, attrib};
  EXPECT_EQ(troxCopyMsgKey(&to, &a), 0);
  EXPECT_EQ(Str(to.name), "IBM");
  EXPECT_EQ(to.encodedAttrib.length, 0u);
  EXPECT_EQ(troxCompareMsgKey(&to, &a), 0);
  a.flags |= TROX_MKF_HAS_ATTRIB;
  a.encodedAttrib = Lit("ATTR");
  // The previous copy left the length at 0, so the room of two bytes has to be stated again. The
  // four bytes of "ATTR" do not fit, and the refused attribute ends with length 0. The name has
  // room for 3 by now, exactly what "IBM" needs.
  to.encodedAttrib = {sizeof attrib, attrib};
  EXPECT_EQ(troxCopyMsgKey(&to, &a), TROX_RET_NO_ROOM);
  EXPECT_EQ(to.encodedAttrib.length, 0u);
  TroxMsgKey none{};
  // A target without any buffer is a different error from one that is too small.
  EXPECT_EQ(troxCopyMsgKey(&none, &a), TROX_RET_FAILURE);
  troxClearMsgKey(&to);
  EXPECT_EQ(to.flags, 0);
}

TEST(MsgAccessors, ByClass) {
  for (uint8_t cls = 1; cls <= 8; ++cls) {
    TroxMsg m;
    Fill(m, cls);
    EXPECT_NE(troxGetMsgFlags(&m), nullptr);
    EXPECT_NE(troxGetExtendedHeader(&m), nullptr);
    // Fill sets the key flag in each class that has one, which leaves the close message as the
    // only class without a key.
    EXPECT_EQ(troxGetMsgKey(&m) != nullptr, cls != TROX_MC_CLOSE) << int(cls);
    const bool seq = cls == TROX_MC_REFRESH || cls == TROX_MC_UPDATE || cls == TROX_MC_ACK ||
                     cls == TROX_MC_GENERIC || cls == TROX_MC_POST;
    EXPECT_EQ(troxGetMsgSeqNum(&m) != nullptr, seq) << int(cls);
    const bool state = cls == TROX_MC_REFRESH || cls == TROX_MC_STATUS;
    EXPECT_EQ(troxGetState(&m) != nullptr, state);
    EXPECT_EQ(troxGetGroupId(&m) != nullptr, state);
    EXPECT_EQ(troxGetPermData(&m) != nullptr, state || cls == TROX_MC_UPDATE || cls == TROX_MC_GENERIC ||
                                                  cls == TROX_MC_POST);
  }
  TroxMsg update;
  Fill(update, TROX_MC_UPDATE);
  // The key record itself stays filled; only the message flag goes, and that alone makes the
  // accessor return null. The cast is there because ~ works on an int.
  update.updateMsg.flags &= uint16_t(~TROX_UPMF_HAS_MSG_KEY);
  EXPECT_EQ(troxGetMsgKey(&update), nullptr);

  Bytes wire = EncodeFull(TROX_MC_GENERIC);
  const TroxMsg m = DecodeFrom(wire);
  TroxBufferPair header, body;
  ASSERT_EQ(troxEncodedMsgHeader(&header, &m), 0);
  ASSERT_EQ(troxEncodedMsgBody(&body, &m), 0);
  // Header and body must cover the encoded message without gap or overlap, and the body must be
  // exactly the sixteen bytes that were attached.
  EXPECT_EQ(header.length + body.length, wire.size());
  EXPECT_EQ(body.length, gList.size());
}

// ---- in place -----------------------------------------------------------------------

TEST(MsgInPlace, ReadsAndEdits) {
  // The pair points into this vector, so every edit below changes these bytes. They add up, and
  // the decode further down checks them together.
  Bytes refresh = EncodeFull(TROX_MC_REFRESH);
  TroxBufferPair r = Pair(refresh);
  EXPECT_EQ(troxExtractMsgClass(&r), TROX_MC_REFRESH);
  EXPECT_EQ(troxExtractDomainType(&r), 6);
  ASSERT_EQ(troxReplaceDomainType(&r, 9), 0);
  int32_t stream = 0;
  ASSERT_EQ(troxReplaceStreamId(&r, -7), 0);
  ASSERT_EQ(troxExtractStreamId(&r, &stream), 0);
  EXPECT_EQ(stream, -7);
  uint8_t cls = 0, width = 0;
  uint16_t flags = 0;
  ASSERT_EQ(troxExtractMsgFlags(&r, &cls, &flags, &width), 0);
  // Two bytes are needed because the flags 0x18DB exceed 0xFF.
  EXPECT_EQ(width, 2);
  ASSERT_EQ(troxReplaceSeqNum(&r, 4242), 0);
  ASSERT_EQ(troxReplaceStreamState(&r, TROX_STREAM_CLOSED), 0);
  ASSERT_EQ(troxReplaceDataState(&r, TROX_DATA_OK), 0);
  ASSERT_EQ(troxReplaceStateCode(&r, 12), 0);
  EXPECT_EQ(troxReplaceStreamState(&r, 0), TROX_RET_BAD_DATA);
  // Values that do not fit their bits of the state byte are refused, and the
  // byte keeps what it held.
  EXPECT_EQ(troxReplaceStreamState(&r, 32), TROX_RET_BAD_DATA);
  // 8 is the first value beyond three bits, as 32 is the first beyond five; together the two
  // fields fill the eight bits of the byte.
  EXPECT_EQ(troxReplaceDataState(&r, 8), TROX_RET_BAD_DATA);
  TroxBufferPair group;
  ASSERT_EQ(troxExtractGroupId(&r, &group), 0);
  EXPECT_EQ(Str(group), "GRP");
  TroxBufferPair other = Lit("XYZ");
  ASSERT_EQ(troxReplaceGroupId(&r, &other), 0);
  TroxBufferPair longer = Lit("WXYZ");
  // A group id can only be replaced by one of the same length, since nothing after it is moved.
  // "XYZ" fits in the place of "GRP"; four bytes are refused, and the decode below still finds
  // "XYZ".
  EXPECT_EQ(troxReplaceGroupId(&r, &longer), TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(troxSetEncodedMsgFlag(&r, 0x40, TROX_TRUE), 0);  // already set
  EXPECT_EQ(troxSetEncodedMsgFlag(&r, 0x20, TROX_TRUE), 0);
  // Fill has already set 0x02 in this message, and the call is refused all the same, so being set
  // already is not enough for success.
  EXPECT_EQ(troxSetEncodedMsgFlag(&r, 0x02, TROX_TRUE), TROX_RET_FAILURE);
  uint32_t post;
  // A refresh has no post id, which is reported as a bad argument. Replacing a stream state in a
  // class without one, tested below, gives a general failure instead.
  EXPECT_EQ(troxExtractPostId(&r, &post), TROX_RET_BAD_ARGUMENT);

  const TroxMsg m = DecodeFrom(refresh);
  EXPECT_EQ(m.msgBase.domainType, 9);
  EXPECT_EQ(m.msgBase.streamId, -7);
  EXPECT_EQ(m.refreshMsg.seqNum, 4242u);
  EXPECT_EQ(m.refreshMsg.state.streamState, TROX_STREAM_CLOSED);
  EXPECT_EQ(m.refreshMsg.state.dataState, TROX_DATA_OK);
  EXPECT_EQ(m.refreshMsg.state.code, 12);
  EXPECT_EQ(Str(m.refreshMsg.groupId), "XYZ");
  EXPECT_TRUE(m.refreshMsg.flags & 0x20);
  EXPECT_EQ(m.refreshMsg.partNum, 0x1234);  // the flags kept their width

  // Sequence numbers and post ids of the other classes.
  for (uint8_t c : {TROX_MC_UPDATE, TROX_MC_ACK, TROX_MC_GENERIC, TROX_MC_POST}) {
    Bytes wire = EncodeFull(c);
    TroxBufferPair w = Pair(wire);
    uint32_t seq = 0;
    ASSERT_EQ(troxReplaceSeqNum(&w, 777), 0) << int(c);
    ASSERT_EQ(troxExtractSeqNum(&w, &seq), 0);
    EXPECT_EQ(seq, 777u);
    EXPECT_EQ(troxReplaceStreamState(&w, TROX_STREAM_OPEN), TROX_RET_FAILURE) << int(c);
    TroxMsg d = DecodeFrom(wire);
    // The value is read back through a full decode as well, which shows that the edit hit the
    // field itself and not just a place that the in-place read agrees on.
    EXPECT_EQ(*troxGetMsgSeqNum(&d), 777u) << int(c);
  }
  Bytes postWire = EncodeFull(TROX_MC_POST);
  TroxBufferPair p = Pair(postWire);
  ASSERT_EQ(troxReplacePostId(&p, 99), 0);
  ASSERT_EQ(troxExtractPostId(&p, &post), 0);
  EXPECT_EQ(post, 99u);
  EXPECT_EQ(DecodeFrom(postWire).postMsg.postId, 99u);

  // A request with flags 0 gets bit 0x04 in byte 8.
  TroxMsg req;
  troxClearMsg(&req);
  req.msgBase.msgClass = TROX_MC_REQUEST;
  Encoder enc;
  ASSERT_EQ(troxEncodeMsg(&enc.it, &req), 0);
  Bytes reqWire = enc.written();
  TroxBufferPair q = Pair(reqWire);
  ASSERT_EQ(troxSetEncodedMsgFlag(&q, 0x04, TROX_TRUE), 0);
  EXPECT_EQ(reqWire[8], 0x04);
  // Clearing the bit takes the byte back to 0, which only works if the other bits were left alone.
  ASSERT_EQ(troxSetEncodedMsgFlag(&q, 0x04, TROX_FALSE), 0);
  EXPECT_EQ(reqWire[8], 0x00);

  uint32_t mask = 0;
  // Bit 31 is the highest of the 32-bit mask, 1 << 31 being 0x80000000. Setting bit 32 is an
  // error, while asking about bit 32 simply answers false.
  EXPECT_EQ(troxSetFilterIdBit(31, &mask), 0);
  EXPECT_EQ(mask, 0x80000000u);
  EXPECT_EQ(troxSetFilterIdBit(32, &mask), TROX_RET_BAD_DATA);
  EXPECT_TRUE(troxFilterIdBitIsSet(31, mask));
  EXPECT_FALSE(troxFilterIdBitIsSet(30, mask));
  EXPECT_FALSE(troxFilterIdBitIsSet(32, mask));
}

// Every read and edit of a message cut at every length stays inside the
// bytes it was given (AddressSanitizer sees each cut as its own block).
TEST(MsgInPlace, CutMessagesNeverLeaveTheirBuffer) {
  for (uint8_t cls = 1; cls <= 8; ++cls) {
    const Bytes wire = EncodeFull(cls);
    // The upper end is included, so the last round works on the complete message.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      std::vector<char> bytes(wire.begin(), wire.begin() + long(cut));
      // The block is exactly as long as the cut, without the spare capacity a vector may have, so
      // one byte too far is already outside. For a cut of 0 one byte is allocated, but the pair
      // still says 0.
      char* block = new char[cut ? cut : 1];
      if (cut) std::memcpy(block, bytes.data(), cut);
      TroxBufferPair b = {uint32_t(cut), block};
      // These outputs stay uninitialised and are never looked at, because most calls may fail on a
      // cut message; what counts is which memory they touch.
      uint8_t c, w;
      uint16_t f;
      int32_t s;
      uint32_t v;
      TroxBufferPair g;
      troxExtractMsgClass(&b);
      troxExtractDomainType(&b);
      troxExtractStreamId(&b, &s);
      troxExtractMsgFlags(&b, &c, &f, &w);
      troxExtractGroupId(&b, &g);
      troxExtractSeqNum(&b, &v);
      troxExtractPostId(&b, &v);
      troxReplaceDomainType(&b, 1);
      troxReplaceStreamId(&b, 1);
      troxReplaceStreamState(&b, 1);
      troxReplaceDataState(&b, 1);
      troxReplaceStateCode(&b, 1);
      TroxBufferPair grp = Lit("GRP");
      troxReplaceGroupId(&b, &grp);
      troxReplaceSeqNum(&b, 1);
      troxReplacePostId(&b, 1);
      troxSetEncodedMsgFlag(&b, 0x20, TROX_TRUE);
      // Fewer than three bytes do not reach the class, and the read then returns 230, which lies
      // outside the classes 1 to 8. It holds after the edits above because it depends only on the
      // length.
      if (cut < 3) {
        EXPECT_EQ(troxExtractMsgClass(&b), 230);
      }
      // The stream id can be replaced only from eight bytes on; with seven or fewer the edit is
      // refused.
      if (cut < 8) {
        EXPECT_EQ(troxReplaceStreamId(&b, 1), TROX_RET_BAD_ARGUMENT);
      }
      delete[] block;
    }
  }
}

}  // namespace
