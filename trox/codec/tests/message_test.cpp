// Messages: header bytes of the classes, every optional member of each class
// through the one-call and the in-place encoder, the decoder's checks of
// short and lying headers, and a whole refresh walked down to its
// primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codec/tests/codec_test_util.h"
#include "codec/tests/codec_walk.h"
#include "codec/tests/msg_describe.h"
#include "codec/tests/sample_list.h"
#include "codec/troxCodec.h"

namespace {

using namespace codec_test;

using msg_describe::Lit;
using msg_describe::Describe;
using msg_describe::ExtOf;
using msg_describe::Fill;
using msg_describe::HexOf;
using msg_describe::N;

using sample_list::EncodeList;
using sample_list::kList;
// Encodes messages in one call and in place, compares the bytes with fixed ones, decodes them back
// and feeds the decoder damaged headers. The encoded element list held here serves as key
// attribute and as body throughout. In place, Init and each Complete call return the part that is
// due next, in the order key attribute, extended header, body, and troxEncodeMsgComplete ends the
// message. The iterator's level ties the checks together: it is -1 when nothing is open, so a test
// that ends there has left no container behind.
Bytes gList = sample_list::ListBytes();

// ---- header bytes -------------------------------------------------------------------

TEST(MsgBytes, GenericRefreshAndClose) {
  {
    Encoder enc;
    TroxMsg m;
    troxClearMsg(&m);
    m.msgBase.msgClass = TROX_MC_GENERIC;
    m.msgBase.domainType = 6;
    m.msgBase.streamId = 3;
    m.msgBase.containerType = TROX_DT_ELEMENT_LIST;
    m.msgBase.encodedDataBody = Pair(gList);
    ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0);
    // The header length, 8, does not count its own two bytes, so the body starts at byte 10. After
    // it come class 07, domain 06, four bytes of stream id, the flags and the body type.
    EXPECT_EQ(enc.hex(), std::string("00 08 07 06 00 00 00 03 00 05 ") + kList);
    EXPECT_EQ(enc.it.level, -1);
  }
  {
    Encoder enc;
    TroxMsg m;
    troxClearMsg(&m);
    m.msgBase.msgClass = TROX_MC_REFRESH;
    m.msgBase.domainType = 4;
    m.msgBase.streamId = 2;
    m.msgBase.containerType = TROX_DT_ELEMENT_LIST;
    m.refreshMsg.flags = TROX_RFMF_HAS_MSG_KEY;
    m.refreshMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_OK, 0, {}};
    m.msgBase.msgKey.flags = TROX_MKF_HAS_SERVICE_ID | TROX_MKF_HAS_NAME;
    m.msgBase.msgKey.serviceId = 1;
    m.msgBase.msgKey.name = Lit("X");
    // The return value asks for the body: the message names a container type but brings no encoded
    // bytes.
    ASSERT_EQ(troxEncodeMsgInit(&enc.it, &m, 0), TROX_RET_ENCODE_CONTAINER);
    EncodeList(&enc.it);
    ASSERT_EQ(troxEncodeMsgComplete(&enc.it, TROX_TRUE), 0);
    // The length 0x14 is 20: 8 bytes up to the body type 05, 3 of state (09 00 00), 3 of group id
    // and 6 of key. The group id 02 00 00 is two zero bytes although the test sets none. The key
    // has its length in two bytes, 80 04, then flags 03, service id 1 and the name X with its
    // length.
    EXPECT_EQ(enc.hex(), std::string("00 14 02 04 00 00 00 02 08 05 09 00 00 02 00 00 80 04 03 01 01 58 ") + kList);
    EXPECT_EQ(enc.it.level, -1);
  }
  {
    Encoder enc;
    TroxMsg m;
    troxClearMsg(&m);
    m.msgBase.msgClass = TROX_MC_CLOSE;
    m.msgBase.domainType = 1;
    m.msgBase.streamId = 5;
    ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0);
    EXPECT_EQ(enc.hex(), "00 08 05 01 00 00 00 05 00 00");
    // In place, a message without body is complete after Init.
    Encoder inPlace;
    // Init returns 0 here because no part is due, but the message still has to be ended with
    // Complete.
    ASSERT_EQ(troxEncodeMsgInit(&inPlace.it, &m, 0), 0);
    ASSERT_EQ(troxEncodeMsgComplete(&inPlace.it, TROX_TRUE), 0);
    EXPECT_EQ(inPlace.hex(), enc.hex());
  }
  {
    // A request always carries a key, its length always in two bytes.
    Encoder enc;
    TroxMsg m;
    troxClearMsg(&m);
    m.msgBase.msgClass = TROX_MC_REQUEST;
    m.msgBase.domainType = 6;
    m.msgBase.streamId = -1;
    m.msgBase.msgKey.flags = TROX_MKF_HAS_NAME | TROX_MKF_HAS_NAME_TYPE;  // no name: neither is written
    ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0);
    // The key's length, 80 01, covers just its flags byte, which is 00 because both name flags
    // were dropped. Stream id -1 goes out as four FF bytes.
    EXPECT_EQ(enc.hex(), "00 0B 01 06 FF FF FF FF 00 00 80 01 00");
    Decoder dec(enc.written());
    TroxMsg out;
    ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0);
    // The request carries no priority, so the decoder supplies 1 and 1.
    EXPECT_EQ(out.requestMsg.priorityClass, 1);
    EXPECT_EQ(out.requestMsg.priorityCount, 1);
    EXPECT_EQ(out.msgBase.streamId, -1);
    EXPECT_EQ(out.msgBase.msgKey.flags, 0);
  }
}

// ---- every optional member of each class -------------------------------------------

std::string DecodeDescribe(const Bytes& wire) {
  // Gives a failed decode back as text, so that the caller's comparison with the expected
  // description fails and shows the code. The checks below are EXPECT because gtest's ASSERT
  // macros work only in functions that return void.
  Decoder dec(wire);
  TroxMsg out;
  const int ret = troxDecodeMsg(&dec.it, &out);
  if (ret != 0) return "decode " + N(ret);
  // The iterator is on the element list body.
  EXPECT_EQ(dec.it.level, 0);
  // Decoding the list proves that the iterator really stands at the start of the body, past the
  // key attribute and the extended header.
  TroxElementList list;
  EXPECT_EQ(troxDecodeElementList(&dec.it, &list, nullptr), 0);
  return Describe(out);
}

class EveryClass : public ::testing::TestWithParam<int> {};

// Encodes the same content in three ways. The two in-place runs differ in who supplies the
// extended header and must give identical bytes; the one-call result is compared through its
// decoded description.
TEST_P(EveryClass, OneCallAndInPlaceDecodeToTheSameMessage) {
  const uint8_t cls = uint8_t(GetParam());
  TroxMsg m;
  Fill(m, cls);
  ExtOf(m) = Lit("EXT");
  m.msgBase.msgKey.encodedAttrib = Pair(gList);
  m.msgBase.encodedDataBody = Pair(gList);
  const std::string expected = Describe(m);

  Encoder one;
  // One call has no stops between the parts, so attribute, extended header and body all have to be
  // encoded beforehand.
  ASSERT_EQ(troxEncodeMsg(&one.it, &m), 0);
  EXPECT_EQ(one.it.level, -1);
  EXPECT_EQ(DecodeDescribe(one.written()), expected);

  // In place: the key attribute, then the extended header, then the body.
  TroxMsg p;
  Fill(p, cls);
  Encoder in;
  // A close message has no key, so Init goes straight on to the extended header.
  const bool hasKey = cls != TROX_MC_CLOSE;
  // Fill's flags announce an attribute and an extended header, but p holds bytes for neither, so
  // the encoder stops at each and lets the caller write it.
  int ret = troxEncodeMsgInit(&in.it, &p, 0);
  if (hasKey) {
    ASSERT_EQ(ret, TROX_RET_KEY_ATTRIB_NEXT);
    EncodeList(&in.it);
    ret = troxEncodeMsgKeyAttribComplete(&in.it, TROX_TRUE);
  }
  ASSERT_EQ(ret, TROX_RET_EXT_HEADER_NEXT);
  TroxBufferPair ext = Lit("EXT");
  // An extended header has no container format of its own. It is written as raw bytes, and the
  // Complete call ends it.
  ASSERT_EQ(troxEncodeRawBytes(&in.it, &ext), 0);
  ASSERT_EQ(troxEncodeExtendedHeaderComplete(&in.it, TROX_TRUE), TROX_RET_ENCODE_CONTAINER);
  EncodeList(&in.it);
  ASSERT_EQ(troxEncodeMsgComplete(&in.it, TROX_TRUE), 0);
  EXPECT_EQ(in.it.level, -1);
  EXPECT_EQ(DecodeDescribe(in.written()), expected);

  // In place with the extended header given: it is written after the attribute.
  TroxMsg g;
  Fill(g, cls);
  ExtOf(g) = Lit("EXT");
  Encoder given;
  // The header is known already but belongs behind the attribute, so it has to wait until the
  // attribute is complete. Without a key there is nothing to wait for, and Init itself returns
  // that the body is due.
  ret = troxEncodeMsgInit(&given.it, &g, 0);
  if (hasKey) {
    ASSERT_EQ(ret, TROX_RET_KEY_ATTRIB_NEXT);
    EncodeList(&given.it);
    ret = troxEncodeMsgKeyAttribComplete(&given.it, TROX_TRUE);
  }
  ASSERT_EQ(ret, TROX_RET_ENCODE_CONTAINER);
  EncodeList(&given.it);
  ASSERT_EQ(troxEncodeMsgComplete(&given.it, TROX_TRUE), 0);
  EXPECT_EQ(given.hex(), in.hex());
}

// Range leaves out its upper bound, so the classes are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Classes, EveryClass, ::testing::Range(1, 9));

// The full refresh, byte by byte.
TEST(MsgBytes, FullRefresh) {
  TroxMsg m;
  Fill(m, TROX_MC_REFRESH);
  ExtOf(m) = Lit("EXT");
  // These two bytes are not a valid element list. The encoder copies an attribute that is already
  // encoded without parsing it.
  m.msgBase.msgKey.encodedAttrib = Lit("AT");
  Encoder enc;
  ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0);
  // The length 0x48 is 72, the sum of all the bytes after it. Flags and part number use the form
  // whose top bit marks two bytes, so 0x18DB becomes 98 DB and 0x1234 becomes 92 34. The key is
  // 0x16, or 22, bytes long: flags 3F, service id 300 as FE 01 2C, the name with its length, name
  // type, filter, identifier -5 as FF FF FF FB, and the attribute's type, length and bytes. No
  // body follows, although the type byte 05 names an element list.
  EXPECT_EQ(enc.hex(),
            "00 48 02 06 00 00 00 4D 98 DB 05 "  // header length, class, domain, stream, flags 0x18DB, type
            "DE AD BE EF "                       // sequence number
            "0A 09 04 74 65 78 74 "              // state
            "03 47 52 50 "                       // group id
            "04 50 45 52 4D "                    // permission data
            "67 00 64 01 F4 "                    // qos
            "80 16 3F FE 01 2C 04 4E 41 4D 45 02 01 02 03 04 FF FF FF FB 05 02 41 54 "  // key
            "03 45 58 54 "                       // extended header
            "7F 00 00 01 00 00 00 2A "           // post user info
            "92 34");                            // part number                            // part number
}

// ---- the encoders' refusals ------------------------------------------------------------

TEST(MsgEncode, Refusals) {
  // After most refusals the message's level stays open and Complete has to be called with
  // TROX_FALSE before the iterator is used again. The encoded length is 0 at that point, so no
  // partial header counts as output.
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_CLOSE;
  // A body for a message of no body type: refused, nothing written, and
  // the level waits for the Complete call.
  m.msgBase.encodedDataBody = Pair(gList);
  Encoder enc;
  EXPECT_EQ(troxEncodeMsg(&enc.it, &m), TROX_RET_BAD_CONTAINER);
  EXPECT_EQ(troxEncodedLength(&enc.it), 0u);
  EXPECT_EQ(troxEncodeMsgComplete(&enc.it, TROX_FALSE), 0);
  EXPECT_EQ(enc.it.level, -1);
  // A body length without bytes.
  m.msgBase.encodedDataBody = TroxBufferPair{3, nullptr};
  // This fault is found before a level is taken, so unlike the case above no Complete call is
  // needed.
  EXPECT_EQ(troxEncodeMsg(&enc.it, &m), TROX_RET_BAD_ARGUMENT);
  EXPECT_EQ(enc.it.level, -1);

  // A key flagged with an attribute that is not encoded.
  TroxMsg keyed;
  troxClearMsg(&keyed);
  keyed.msgBase.msgClass = TROX_MC_REQUEST;
  keyed.msgBase.msgKey.flags = TROX_MKF_HAS_ATTRIB;
  keyed.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
  // One call cannot stop and ask for the attribute, so a flag without bytes is an error here,
  // whereas Init would return that the attribute is due.
  EXPECT_EQ(troxEncodeMsg(&enc.it, &keyed), TROX_RET_TRUNCATED);
  EXPECT_EQ(troxEncodedLength(&enc.it), 0u);
  EXPECT_EQ(troxEncodeMsgComplete(&enc.it, TROX_FALSE), 0);

  // An attribute of the no-data type cannot be encoded in place.
  keyed.msgBase.msgKey.attribContainerType = TROX_DT_NO_DATA;
  ASSERT_EQ(troxEncodeMsgInit(&enc.it, &keyed, 0), TROX_RET_KEY_ATTRIB_NEXT);
  EXPECT_EQ(troxEncodeMsgKeyAttribComplete(&enc.it, TROX_TRUE), TROX_RET_FAILURE);
  EXPECT_EQ(troxEncodedLength(&enc.it), 0u);
  // The key is still unfinished, so asking for success does not help: the call reports the message
  // as truncated. It leaves the level all the same.
  EXPECT_EQ(troxEncodeMsgComplete(&enc.it, TROX_TRUE), TROX_RET_TRUNCATED);
  EXPECT_EQ(enc.it.level, -1);

  // No room for the body: nothing written.
  Encoder small(12);
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_GENERIC;
  m.msgBase.containerType = TROX_DT_ELEMENT_LIST;
  m.msgBase.encodedDataBody = Pair(gList);
  EXPECT_EQ(troxEncodeMsg(&small.it, &m), TROX_RET_NO_ROOM);
  EXPECT_EQ(troxEncodedLength(&small.it), 0u);
  EXPECT_EQ(troxEncodeMsgComplete(&small.it, TROX_FALSE), 0);
}

// Lengths the wire cannot hold are refused, not written modulo their form.
TEST(MsgEncode, LengthsBeyondTheirFormAreRefused) {
  // These fields have one length byte, so 255 is the longest that fits. Cut to that byte, 256
  // would turn into 0 and the field's own bytes would be read as whatever follows it.
  const std::string s256(256, 'x');
  const std::string s255(255, 'x');
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing. The string comes by
    // reference since the message keeps just a pointer and a length: a copy would be gone before
    // the encoder reads it.
    void (*set)(TroxMsg&, const std::string&);
  };
  const Case cases[] = {
      {"extended header", [](TroxMsg& m, const std::string& s) {
         m.refreshMsg.flags |= TROX_RFMF_HAS_EXTENDED_HEADER;
         m.refreshMsg.extendedHeader = Pair(s);
       }},
      {"group id", [](TroxMsg& m, const std::string& s) { m.refreshMsg.groupId = Pair(s); }},
      {"key name", [](TroxMsg& m, const std::string& s) {
         m.refreshMsg.flags |= TROX_RFMF_HAS_MSG_KEY;
         m.msgBase.msgKey.flags = TROX_MKF_HAS_NAME;
         m.msgBase.msgKey.name = Pair(s);
       }},
  };
  for (const Case& c : cases) {
    for (const std::string* s : {&s255, &s256}) {
      TroxMsg m;
      troxClearMsg(&m);
      m.msgBase.msgClass = TROX_MC_REFRESH;
      m.refreshMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_OK, 0, {}};
      // Set before c.set, so that the group id case can replace it.
      m.refreshMsg.groupId = Lit("G");
      c.set(m, *s);
      // Large enough for either string, so the longer one fails because of its length and not for
      // lack of room.
      Encoder enc(1024);
      const int ret = troxEncodeMsg(&enc.it, &m);
      // Tells the strings apart by address. The long one leaves nothing to decode, so the round
      // trip below runs for 255 bytes alone.
      if (s == &s256) {
        EXPECT_EQ(ret, TROX_RET_DATA_TOO_LONG) << c.label;
        EXPECT_EQ(troxEncodedLength(&enc.it), 0u);
        continue;
      }
      ASSERT_EQ(ret, 0) << c.label;
      Decoder dec(enc.written());
      TroxMsg out;
      ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0) << c.label;
      EXPECT_EQ(Describe(out), Describe(m)) << c.label;
    }
  }

  // An extended header written in place past 255 bytes.
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_CLOSE;
  m.closeMsg.flags = TROX_CLMF_HAS_EXTENDED_HEADER;
  Encoder enc(1024);
  ASSERT_EQ(troxEncodeMsgInit(&enc.it, &m, 0), TROX_RET_EXT_HEADER_NEXT);
  TroxBufferPair big = Pair(s256);
  // Raw bytes are checked against the room in the buffer, not against the one-byte length. That
  // limit shows up when the header is completed.
  ASSERT_EQ(troxEncodeRawBytes(&enc.it, &big), 0);
  EXPECT_EQ(troxEncodeExtendedHeaderComplete(&enc.it, TROX_TRUE), TROX_RET_DATA_TOO_LONG);
  EXPECT_EQ(troxEncodedLength(&enc.it), 0u);
  EXPECT_EQ(troxEncodeMsgComplete(&enc.it, TROX_FALSE), 0);
}

// A flag whose field is empty would make a reader look for bytes that were never written, so the
// encoder drops it from the wire.
TEST(MsgEncode, FlagsOfEmptyFieldsAreCleared) {
  struct Case {
    uint8_t cls;
    uint16_t flags;
    uint16_t wire;
  };
  const Case cases[] = {
      {TROX_MC_REFRESH, TROX_RFMF_HAS_PERM_DATA | 0x04, 0x04},
      {TROX_MC_STATUS, TROX_STMF_HAS_PERM_DATA | TROX_STMF_HAS_GROUP_ID, 0},
      {TROX_MC_UPDATE, TROX_UPMF_HAS_PERM_DATA | TROX_UPMF_HAS_CONF_INFO, 0},
      {TROX_MC_ACK, TROX_AKMF_HAS_NAK_CODE | TROX_AKMF_HAS_TEXT, 0},
      {TROX_MC_GENERIC, TROX_GNMF_HAS_PERM_DATA, 0},
      {TROX_MC_POST, TROX_PSMF_HAS_POST_ID | TROX_PSMF_HAS_PERM_DATA, 0},
  };
  for (const Case& c : cases) {
    TroxMsg m;
    troxClearMsg(&m);
    m.msgBase.msgClass = c.cls;
    // Sets the flags of every class through the request member, which works because the classes
    // share that place. The 0x04 that comes out of the refresh shows it.
    m.requestMsg.flags = c.flags;
    if (c.cls == TROX_MC_REFRESH) m.refreshMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_OK, 0, {}};
    Encoder enc;
    ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0) << int(c.cls);
    // The flags begin at byte 8, after two bytes of length, class, domain and four of stream id.
    // The expected values are below 0x80, so they take a single byte.
    EXPECT_EQ(enc.storage[8], c.wire) << int(c.cls);
  }
}

// ---- decoding -----------------------------------------------------------------------

// A refresh with post user info and part number whose header length is cut
// before them: the flags of the fields it cannot hold are cleared.
TEST(MsgDecode, TrailingFieldsWithoutRoomHaveTheirFlagsCleared) {
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_REFRESH;
  m.msgBase.containerType = TROX_DT_OPAQUE;
  m.refreshMsg.flags = TROX_RFMF_HAS_POST_USER_INFO | TROX_RFMF_HAS_PART_NUM;
  m.refreshMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_OK, 0, {}};
  m.refreshMsg.postUserInfo = {1, 2};
  m.refreshMsg.partNum = 3;
  Encoder enc;
  ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0);
  Bytes wire = enc.written();
  ASSERT_EQ(wire[1], 0x18);
  struct Case {
    uint8_t headerLength;
    uint16_t flags;
    uint32_t addr;
    uint16_t part;
  };
  // Without its optional tail the header is 0x0F bytes long. Post user info adds 8, giving 0x17,
  // and the part number 3 adds one more, giving 0x18. A length of 0x15 leaves six of the eight
  // bytes, so that field is dropped whole and the part number is not read in its place.
  const Case cases[] = {
      {0x18, TROX_RFMF_HAS_POST_USER_INFO | TROX_RFMF_HAS_PART_NUM, 1, 3},
      {0x17, TROX_RFMF_HAS_POST_USER_INFO, 1, 0},  // room for the post user info only
      {0x15, 0, 0, 0},                             // not even for that
      {0x0F, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The low byte of the header length. The high byte stays 0, as each case is below 256.
    wire[1] = c.headerLength;
    Decoder dec(wire);
    TroxMsg out;
    ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0) << int(c.headerLength);
    EXPECT_EQ(out.refreshMsg.flags, c.flags);
    EXPECT_EQ(out.refreshMsg.postUserInfo.postUserAddr, c.addr);
    EXPECT_EQ(out.refreshMsg.partNum, c.part);
    // Bytes cut off the header are not lost but become the start of the body: with 0x15 the body
    // is three bytes long.
    EXPECT_EQ(out.msgBase.encodedDataBody.length, uint32_t(0x18 - c.headerLength));
    EXPECT_EQ(dec.it.level, -1);  // an opaque body is stepped over
  }
}

struct BadHeader {
  const char* label;
  Bytes wire;
  int ret;
};
// Lets gtest name a failing case by its label instead of dumping the record.
void PrintTo(const BadHeader& c, std::ostream* os) { *os << c.label; }

class MsgDecodeRefusals : public ::testing::TestWithParam<BadHeader> {};

TEST_P(MsgDecodeRefusals, NothingIsReadBeyondTheHeader) {
  const BadHeader& c = GetParam();
  Decoder dec(c.wire);
  // A refused header leaves the caller's record as it was, whatever part of
  // the header was read before the fault.
  TroxMsg out;
  // The pattern makes a write of zeros visible too, which a cleared record would hide. The copy is
  // taken with memcpy because plain assignment need not preserve padding, and memcmp compares it.
  std::memset(&out, 0xA5, sizeof out);
  TroxMsg before;
  std::memcpy(&before, &out, sizeof before);
  EXPECT_EQ(troxDecodeMsg(&dec.it, &out), c.ret);
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
  // A refused message takes no level, so the iterator has nothing to close.
  EXPECT_EQ(dec.it.level, -1);
}

// In most of the later cases the bytes a field asks for do exist in the buffer, but beyond the
// header's stated length. With the extended header, length 9 ends right after the field's length
// byte 05, and the five bytes behind it belong to the body. The key cases do the same one level
// down: key length 1 covers just the flags 01, so the service id they announce lies outside the
// key.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgDecodeRefusals,
    ::testing::Values(
        BadHeader{"no bytes", {}, TROX_RET_TRUNCATED},
        BadHeader{"one byte", {0x00}, TROX_RET_FAILURE},
        BadHeader{"header past the end", {0x00, 0x09, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, -1},
        BadHeader{"class 0", {0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, -1},
        BadHeader{"class 9", {0x00, 0x08, 0x09, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, -1},
        BadHeader{"no flags", {0x00, 0x06, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, -1},
        BadHeader{"refresh without state", {0x00, 0x08, 0x02, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x09, 0x00},
                  TROX_RET_TRUNCATED},
        BadHeader{"state text past the header",
                  {0x00, 0x0B, 0x02, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x09, 0x00, 0x05, 0x41, 0x42}, -26},
        BadHeader{"group id past the header",
                  {0x00, 0x0C, 0x02, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x09, 0x00, 0x00, 0x03, 0x00}, -26},
        BadHeader{"request key past the header",
                  {0x00, 0x0A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80, 0x04, 0x01, 0x01}, -26},
        BadHeader{"key field past the key",
                  {0x00, 0x0B, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80, 0x01, 0x01, 0x01, 0x01}, -26},
        BadHeader{"key attribute past the key",
                  {0x00, 0x0D, 0x01, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x03, 0x20, 0x05, 0x09, 1, 2, 3}, -26},
        BadHeader{"extended header past the header",
                  {0x00, 0x09, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}, -26},
        BadHeader{"ack text past the header",
                  {0x00, 0x0C, 0x06, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0, 0, 0, 1, 0x04, 1, 2, 3, 4}, -26},
        BadHeader{"generic part number past the header",
                  {0x00, 0x08, 0x07, 0x01, 0x00, 0x00, 0x00, 0x05, 0x40, 0x00, 0x01}, -26},
        BadHeader{"permission data past the header",
                  {0x00, 0x09, 0x07, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x03, 1, 2, 3}, -26}));

TEST(MsgDecode, ClassBitsBodiesAndNesting) {
  // The class byte keeps its low five bits.
  {
    // Class byte 0x21 is binary 0010 0001, and its low five bits give 1, a request.
    Decoder dec(Bytes{0x00, 0x0B, 0x21, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80, 0x01, 0x00});
    TroxMsg out;
    ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0);
    EXPECT_EQ(out.msgBase.msgClass, TROX_MC_REQUEST);
    // The whole message counts here, including the two length bytes: 2 + 11.
    EXPECT_EQ(out.msgBase.encodedMsgBuffer.length, 13u);
  }
  // An element list body leaves the iterator on the list; the list's end
  // ends the message too.
  {
    Bytes wire = {0x00, 0x08, 0x07, 0x06, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05};
    wire.insert(wire.end(), gList.begin(), gList.end());
    EXPECT_EQ(codec_walk::WalkBytes(reinterpret_cast<const char*>(wire.data()), wire.size(), TROX_DT_MSG),
              "MSG7/6/3 EL{A=5;BC='xyz';}");
    Decoder dec(wire);
    TroxMsg out;
    ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0);
    EXPECT_EQ(dec.it.level, 0);
    TroxElementList list;
    ASSERT_EQ(troxDecodeElementList(&dec.it, &list, nullptr), 0);
    TroxElementEntry e;
    // Runs the list to its end, since it is the last call that closes the list's level and the
    // message's with it.
    while (troxDecodeElementEntry(&dec.it, &e) == TROX_RET_SUCCESS) {
    }
    EXPECT_EQ(dec.it.level, -1);
  }
  // An opaque body is stepped over and the level left.
  {
    Bytes wire = {0x00, 0x08, 0x07, 0x06, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0xAA, 0xBB};
    Decoder dec(wire);
    TroxMsg out;
    ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0);
    EXPECT_EQ(dec.it.level, -1);
    EXPECT_EQ(HexOf(out.msgBase.encodedDataBody), "AA BB");
  }
  // A message inside a filter entry whose header claims more than the
  // entry holds is refused, although the buffer goes on.
  {
    const Bytes wire = {0x00, 0x0D, 0x02,                                          // filter list of messages, 2 entries
                        0x01, 0x01, 0x0A,                                          // entry 1: 10 bytes
                        0x00, 0x09, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,  // a close claiming 11 bytes
                        0x01, 0x02, 0x01, 0x00};                                   // entry 2
    // The close claims 2 + 9 bytes and its entry has 10. Entry 2 holds a single byte, too few for
    // a header length. The walk prints each refusal and still finds entry 2, so a bad message does
    // not disturb its filter list.
    EXPECT_EQ(codec_walk::WalkBytes(reinterpret_cast<const char*>(wire.data()), wire.size(), TROX_DT_FILTER_LIST),
              "FL{1/1=MSG!-1;2/1=MSG!-1;}");
  }
}

TEST(MsgDecode, KeyAttributeReturnsToTheHeader) {
  TroxMsg m;
  Fill(m, TROX_MC_REFRESH);
  ExtOf(m) = Lit("EXT");
  m.msgBase.msgKey.encodedAttrib = Pair(gList);
  m.msgBase.encodedDataBody = Pair(gList);
  Encoder enc;
  ASSERT_EQ(troxEncodeMsg(&enc.it, &m), 0);
  const Bytes wire = enc.written();
  // The attribute lies inside the header, with the extended header and more behind it. The body
  // list can be read afterwards only if the end of the attribute brings the iterator back to the
  // message.
  EXPECT_EQ(codec_walk::WalkBytes(reinterpret_cast<const char*>(wire.data()), wire.size(), TROX_DT_MSG),
            "MSG2/6/77 'NAME' attribEL{A=5;BC='xyz';} EL{A=5;BC='xyz';}");

  // Two levels are needed: refused when only one is left.
  Decoder dec(wire);
  TroxMsg out;
  ASSERT_EQ(troxDecodeMsg(&dec.it, &out), 0);
  // Set by hand instead of nesting that deep. The highest usable level is one below the maximum,
  // so from here one is left, and from the next value two.
  dec.it.level = TROX_ITER_MAX_LEVELS - 2;
  EXPECT_EQ(troxDecodeMsgKeyAttrib(&dec.it, &out.msgBase.msgKey), TROX_RET_TOO_DEEP);
  dec.it.level = TROX_ITER_MAX_LEVELS - 3;
  EXPECT_EQ(troxDecodeMsgKeyAttrib(&dec.it, &out.msgBase.msgKey), 0);
}

// A directory-like refresh: a map of services keyed by UINT, each a filter
// list of element lists with arrays and a message nested in a filter entry;
// encoded in place and walked down to its primitives.
TEST(MsgWalk, NestedRefresh) {
  Encoder enc(2048);
  TroxMsg m;
  troxClearMsg(&m);
  m.msgBase.msgClass = TROX_MC_REFRESH;
  m.msgBase.domainType = 4;
  m.msgBase.streamId = 1;
  m.msgBase.containerType = TROX_DT_MAP;
  m.refreshMsg.flags = TROX_RFMF_HAS_MSG_KEY;
  m.refreshMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_OK, 0, Lit("done")};
  m.msgBase.msgKey.flags = TROX_MKF_HAS_FILTER | TROX_MKF_HAS_ATTRIB;
  m.msgBase.msgKey.filter = 3;
  m.msgBase.msgKey.attribContainerType = TROX_DT_ELEMENT_LIST;
  // The key's attribute flag is set but no bytes are given, so the attribute is due before the map
  // can start.
  ASSERT_EQ(troxEncodeMsgInit(&enc.it, &m, 0), TROX_RET_KEY_ATTRIB_NEXT);
  EncodeList(&enc.it);
  ASSERT_EQ(troxEncodeMsgKeyAttribComplete(&enc.it, TROX_TRUE), TROX_RET_ENCODE_CONTAINER);

  TroxMap map{};
  map.keyPrimitiveType = TROX_DT_UINT;
  map.containerType = TROX_DT_FILTER_LIST;
  ASSERT_EQ(troxEncodeMapInit(&enc.it, &map, 0, 0), 0);
  // Keys and items are passed by address and read as 64-bit values for an unsigned type, so the
  // variable has to be a uint64_t.
  for (uint64_t service : {uint64_t(1), uint64_t(2)}) {
    TroxMapEntry me{};
    me.action = 1;
    ASSERT_EQ(troxEncodeMapEntryInit(&enc.it, &me, &service, 0), 0);
    TroxFilterList fl{0, TROX_DT_ELEMENT_LIST, 0, {}};
    ASSERT_EQ(troxEncodeFilterListInit(&enc.it, &fl), 0);
    // With no flag set, the entry takes the container type of its list, an element list.
    TroxFilterEntry fe{0, 1, 1, 0, {}, {}};
    ASSERT_EQ(troxEncodeFilterEntryInit(&enc.it, &fe, 0), 0);
    TroxElementList el{};
    el.flags = TROX_ELF_HAS_STANDARD_DATA;
    ASSERT_EQ(troxEncodeElementListInit(&enc.it, &el, nullptr, 0), 0);
    TroxElementEntry name{Lit("Name"), TROX_DT_ASCII_STRING, {}};
    TroxBufferPair svc = Lit(service == 1 ? "ONE" : "TWO");
    ASSERT_EQ(troxEncodeElementEntry(&enc.it, &name, &svc), 0);
    TroxElementEntry caps{Lit("Caps"), TROX_DT_ARRAY, {}};
    // The array is a container inside the element, so the entry stays open until the array is
    // complete, unlike the name above, which is written in one call.
    ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &caps, 0), 0);
    // Item length 1 makes each item a single byte without a length of its own. The last item is
    // the service number, which sets the two services apart in the walk.
    TroxArray ar{TROX_DT_UINT, 1, {}};
    ASSERT_EQ(troxEncodeArrayInit(&enc.it, &ar), 0);
    for (uint64_t c : {uint64_t(5), uint64_t(6), service}) ASSERT_EQ(troxEncodeArrayEntry(&enc.it, nullptr, &c), 0);
    ASSERT_EQ(troxEncodeArrayComplete(&enc.it, TROX_TRUE), 0);
    ASSERT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_TRUE), 0);
    TroxElementEntry qos{Lit("Qos"), TROX_DT_ARRAY, {}};
    ASSERT_EQ(troxEncodeElementEntryInit(&enc.it, &qos, 20), 0);
    TroxArray qa{TROX_DT_QOS, 0, {}};
    ASSERT_EQ(troxEncodeArrayInit(&enc.it, &qa), 0);
    const TroxQos q = {1, 1, 0, 0, 0};
    ASSERT_EQ(troxEncodeArrayEntry(&enc.it, nullptr, &q), 0);
    ASSERT_EQ(troxEncodeArrayComplete(&enc.it, TROX_TRUE), 0);
    ASSERT_EQ(troxEncodeElementEntryComplete(&enc.it, TROX_TRUE), 0);
    ASSERT_EQ(troxEncodeElementListComplete(&enc.it, TROX_TRUE), 0);
    ASSERT_EQ(troxEncodeFilterEntryComplete(&enc.it, TROX_TRUE), 0);
    // A status message in a filter entry of its own type.
    TroxFilterEntry st{TROX_FTEF_HAS_CONTAINER_TYPE, 1, 2, TROX_DT_MSG, {}, {}};
    ASSERT_EQ(troxEncodeFilterEntryInit(&enc.it, &st, 0), 0);
    TroxMsg status;
    troxClearMsg(&status);
    status.msgBase.msgClass = TROX_MC_STATUS;
    status.msgBase.streamId = int32_t(service);
    status.statusMsg.flags = TROX_STMF_HAS_STATE;
    status.statusMsg.state = TroxState{TROX_STREAM_OPEN, TROX_DATA_SUSPECT, 0, {}};
    // A message nested in an entry follows the same calls as an outer one: it has no body, so Init
    // returns 0, and Complete gives its level back to the entry.
    ASSERT_EQ(troxEncodeMsgInit(&enc.it, &status, 0), 0);
    ASSERT_EQ(troxEncodeMsgComplete(&enc.it, TROX_TRUE), 0);
    ASSERT_EQ(troxEncodeFilterEntryComplete(&enc.it, TROX_TRUE), 0);
    // Containers close from the inside out, as each Complete acts on the innermost open level.
    ASSERT_EQ(troxEncodeFilterListComplete(&enc.it, TROX_TRUE), 0);
    ASSERT_EQ(troxEncodeMapEntryComplete(&enc.it, TROX_TRUE), 0);
  }
  ASSERT_EQ(troxEncodeMapComplete(&enc.it, TROX_TRUE), 0);
  ASSERT_EQ(troxEncodeMsgComplete(&enc.it, TROX_TRUE), 0);
  ASSERT_EQ(enc.it.level, -1);

  const Bytes wire = enc.written();
  // The walk's text for one service, with % for the name and # for the service number, which
  // occurs as the last item of Caps and as the stream id of the status message.
  const std::string service =
      "=FL{1/1=EL{Name='%';Caps=AR4/1{5;6;#;};Qos=AR12/0{qos1/1/0/0/0;};};2/1=MSG3/0/# body128:0;}";
  auto forService = [&service](const char* name, const char* n) {
    std::string s = service;
    s.replace(s.find('%'), 1, name);
    // find returns the first match, so this fills the array item and the same line again fills the
    // stream id. For ONE and 1 the results are Caps items 5, 6, 1 and MSG3/0/1.
    s.replace(s.find('#'), 1, n);
    s.replace(s.find('#'), 1, n);
    return s;
  };
  // A map entry prints as action and key, so 1:2 is action 1 for service 2.
  EXPECT_EQ(codec_walk::WalkBytes(reinterpret_cast<const char*>(wire.data()), wire.size(), TROX_DT_MSG),
            "MSG2/4/1 attribEL{A=5;BC='xyz';} MAP{1:1" + forService("ONE", "1") + ";1:2" + forService("TWO", "2") +
                ";}");
}

}  // namespace
