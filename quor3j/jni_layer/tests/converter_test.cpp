// The byte format spoken with Java: the two reference vectors, the decoding
// of every request with its refusals as one table, the encoding of every
// response, the writer's growth and its two fatal checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>

#include "jni_layer/MessageConverter.h"
#include "jni_layer/RecyclablePool.h"
#include "jni_layer/tests/message_bytes.h"
#include "support/tests/scratch_dir.h"

using namespace quor3jni;
using msgtest::ByteWriter;
using msgtest::Bytes;
using msgtest::FromBuffer;
using msgtest::Hex;
using msgtest::ToBuffer;
using ulv::common::Buffer;

namespace {

// Four header ints (16 bytes), a text of 5 with its length (9), a boolean (1) and an int (4) make
// 30 bytes.
const char* const kSubscriptionRequest =
    "00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 09 00 00 00 05 41 2E 42 2E 43 00 00 00 00 0A";
// 0x68 is type 104. The sizes are 16 for the header, 8 for two ints, 9 + 9 + 6 for the texts, 7
// for the block of three and 4 for the empty one: 59 bytes.
const char* const kItemResponse =
    "00 00 00 68 00 00 00 01 00 00 00 05 00 00 00 09 00 00 00 01 00 00 00 00 00 00 00 05 41 2E 42 2E 43 "
    "00 00 00 05 41 2E 42 2E 43 00 00 00 02 4F 4B 00 00 00 03 01 02 03 00 00 00 00";

// Buffer and reader end with this call, so the failure text and the offset are copied out for the
// caller, who must destroy a non-null result.
Message* Decode(const Bytes& bytes, std::string* failure = nullptr, int32_t* consumed = nullptr) {
  Buffer buffer = ToBuffer(bytes);
  BufferDeserializer in(buffer);
  Message* m = MessageConverter::deserialize(in);
  if (failure != nullptr) *failure = in.failure();
  if (consumed != nullptr) *consumed = in.offset();
  return m;
}

// The buffer starts with room for 16 bytes, just a header, so a response with a body also makes
// the writer grow.
Bytes Encode(Message* m) {
  Buffer out(16);
  out.c_buf();
  BufferSerializer writer(out);
  MessageConverter::serialize(m, writer);
  return FromBuffer(out);
}

TEST(JavaBytes, ItemSubscriptionRequestVector) {
  Bytes bytes = Hex(kSubscriptionRequest);
  ASSERT_EQ(30u, bytes.size());
  Message* m = Decode(bytes);
  ASSERT_NE(nullptr, m);
  // This must be a fatal check, since the cast below relies on the type code.
  ASSERT_EQ(2, m->type);
  auto* r = static_cast<ItemSubscriptionRequestMessage*>(m);
  EXPECT_EQ(1, r->connectionHandle);
  EXPECT_EQ(0, r->requestHandle);
  EXPECT_EQ(9, r->closureHandle);
  EXPECT_EQ("A.B.C", r->subject);
  EXPECT_FALSE(r->snapshot);
  EXPECT_EQ(10, r->timeout);
  Message::destroy(m);

  // The same bytes written with the writer's primitives, as Java lays them.
  Buffer out(4);
  out.c_buf();
  BufferSerializer w(out);
  for (int32_t v : {2, 1, 0, 9}) w.writeInt(v);
  w.writeString("A.B.C");
  // The writer has no call for booleans, so the byte is placed by hand: make room, store it at
  // offset 25, then set the size to 26. The writer appends at the buffer's size, so its next int
  // follows directly.
  out.resize(out.size() + 1, true);
  out.c_buf()[out.size()] = 0;
  out.setSize(out.size() + 1);
  w.writeInt(10);
  EXPECT_EQ(bytes, FromBuffer(out));
}

TEST(JavaBytes, ItemSubscriptionResponseVector) {
  auto* m = create<ItemSubscriptionResponseMessage>();
  m->connectionHandle = 1;
  m->requestHandle = 5;
  m->closureHandle = 9;
  m->msgType = 1;
  m->msgStatus = 0;
  m->itemSubject = "A.B.C";
  m->subject = "A.B.C";
  m->dataStatus = "OK";
  const unsigned char data[] = {1, 2, 3};
  m->updateData.setFrom(data, 3, 3);
  Bytes expected = Hex(kItemResponse);
  ASSERT_EQ(59u, expected.size());
  EXPECT_EQ(expected, Encode(m));

  // Read back as a recorded response: handles dropped, body kept.
  auto* back = create<ItemSubscriptionResponseMessage>();
  Buffer recorded = ToBuffer(expected);
  BufferDeserializer in(recorded);
  ASSERT_TRUE(MessageConverter::readRecordedItemResponse(in, *back)) << in.failure();
  // Reading ends exactly at the last byte, so the empty block at the end was consumed through its
  // four-byte length.
  EXPECT_EQ(59, in.offset());
  // The bytes carry connection 1; the 0 shows that the handle was dropped and not stored in the
  // message.
  EXPECT_EQ(0, back->connectionHandle);
  EXPECT_EQ(1, back->msgType);
  EXPECT_EQ("A.B.C", back->itemSubject);
  EXPECT_EQ("A.B.C", back->subject);
  EXPECT_EQ("OK", back->dataStatus);
  EXPECT_TRUE(back->updateData == m->updateData);
  EXPECT_EQ(0, back->entitlementData.size());
  Message::destroy(back);
  Message::destroy(m);
}

// ---- decoding: every request, the edge cases and the refusals

// The connection request's eleven fields up to publishDaemon.
ByteWriter ConnectionRequestUpToDaemon() {
  // The length is 16 for the header, 7 + 7 + 10 for the first texts, 1, then 7 + 4 + 4, 1, and 7 +
  // 6 + 6, which gives 76 bytes. Changing a text here changes the consumed counts in the table.
  ByteWriter w;
  w.head(0, 0, 0, 4).s("sub").s("net").s("daemon").b(1).s("upd").s("").s("").b(0).s("pub").s("pn").s("pd");
  return w;
}

// One row of the decoding table. The type decides which fields count: a negative one is compared
// by reason alone, any other by type, consumed and check.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  int type;                               // -1: refused
  int32_t consumed;                       // bytes read on success
  std::function<void(Message*)> check;    // on success
  const char* reason;                     // part of the refusal's reason
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it, a failing row would be shown as raw object bytes instead of its name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// The initialisers follow the field order of DecodeCase; reordering the fields means changing this
// function and Refuse as well.
DecodeCase Accept(const char* name, Bytes bytes, int type, int32_t consumed, std::function<void(Message*)> check) {
  return DecodeCase{name, std::move(bytes), type, consumed, std::move(check), ""};
}

// The check stays empty, and calling an empty std::function throws, so the test has to return
// before it gets there.
DecodeCase Refuse(const char* name, Bytes bytes, const char* reason) {
  return DecodeCase{name, std::move(bytes), -1, 0, nullptr, reason};
}

// An unchecked downcast: T must be the class that belongs to the row's type code.
template <class T>
T* As(Message* m) {
  return static_cast<T*>(m);
}

// Takes its own copy, so the caller's bytes stay whole. The count must not exceed the size,
// because the unsigned subtraction would wrap; 16 bytes less 1 leaves 15.
Bytes Cut(Bytes bytes, size_t last) {
  bytes.resize(bytes.size() - last);
  return bytes;
}

std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  // The bytes stop where the instance text would begin. Having nothing left there is accepted and
  // leaves the instance empty.
  cases.push_back(Accept("connection request without instance", ConnectionRequestUpToDaemon().bytes, 0, 76,
                         [](Message* m) {
                           auto* c = As<ConnectionRequestMessage>(m);
                           EXPECT_EQ(4, c->closureHandle);
                           EXPECT_EQ("sub", c->subscribeService);
                           EXPECT_EQ("net", c->subscribeNetwork);
                           EXPECT_EQ("daemon", c->subscribeDaemon);
                           EXPECT_TRUE(c->separateUpdateSession);
                           EXPECT_EQ("upd", c->updateService);
                           EXPECT_EQ("", c->updateNetwork);
                           EXPECT_FALSE(c->usePublishSession);
                           EXPECT_EQ("pub", c->publishService);
                           EXPECT_EQ("pn", c->publishNetwork);
                           EXPECT_EQ("pd", c->publishDaemon);
                           EXPECT_EQ("", c->instance());
                         }));
  // The instance adds a length of 4 and 5 characters: 76 + 4 + 5 = 85. The two bytes after it stay
  // unread.
  cases.push_back(Accept("connection request with instance",
                         ConnectionRequestUpToDaemon().s("conn7").raw({9, 9}).bytes, 0, 85,
                         [](Message* m) { EXPECT_EQ("conn7", As<ConnectionRequestMessage>(m)->instance()); }));
  // One to three further bytes are neither an absent instance nor enough for its length, so they
  // are refused and not ignored. The empty name at index 0 only lets the loop variable serve as
  // the index.
  for (int extra = 1; extra <= 3; ++extra) {
    static const char* const names[] = {"", "connection request and 1 byte", "connection request and 2 bytes",
                                        "connection request and 3 bytes"};
    cases.push_back(Refuse(names[extra], ConnectionRequestUpToDaemon().raw(Bytes(extra, 0)).bytes, "needs 4 bytes"));
  }
  cases.push_back(Accept("termination request is the 16-byte header", ByteWriter().head(1, 3, 0, 5).bytes, 1, 16,
                         [](Message* m) {
                           EXPECT_EQ(3, m->connectionHandle);
                           EXPECT_EQ(5, m->closureHandle);
                         }));
  // The reader itself keeps zero bytes in a text, so the cut at the zero belongs to the decoding
  // of requests. The offset still moves by all five bytes, or the boolean would be read from the
  // wrong place: 16 + 4 + 5 + 1 + 4 = 30.
  cases.push_back(Accept("text 41 42 00 43 44 gives AB and takes 5 bytes; boolean 02 is true",
                         ByteWriter().head(2, 1, 0, 1).i(5).raw(Hex("41 42 00 43 44")).b(2).i(77).bytes, 2, 30,
                         [](Message* m) {
                           auto* r = As<ItemSubscriptionRequestMessage>(m);
                           EXPECT_EQ(std::string("AB"), r->subject);
                           EXPECT_TRUE(r->snapshot);
                           EXPECT_EQ(77, r->timeout);
                         }));
  cases.push_back(Accept("close request is 20 bytes; what follows is ignored",
                         ByteWriter().head(3, 2, 0, 7).i(5).raw({1, 2, 3}).bytes, 3, 20,
                         [](Message* m) {
                           // Compares the test's own ByteWriter with literal bytes, which pins the
                           // layout that the other rows build on.
                           EXPECT_EQ(Hex("00 00 00 03 00 00 00 02 00 00 00 00 00 00 00 07 00 00 00 05"),
                                     ByteWriter().head(3, 2, 0, 7).i(5).bytes);
                           EXPECT_EQ(2, m->connectionHandle);
                           EXPECT_EQ(7, m->closureHandle);
                           EXPECT_EQ(5, As<ItemCloseRequestMessage>(m)->itemRequestHandle);
                         }));
  // The blocks are written with the text call, since both are a length followed by bytes. The
  // first needs its explicit count of 3, because a string built from the bare literal would end at
  // the leading zero. In all 16 + 8 + 7 + 5 + 8 + 7 + 7 = 58 bytes.
  cases.push_back(Accept("publication request keeps zero bytes of its blocks",
                         ByteWriter().head(4, 1, 0, 2).i(3).i(-4).s("X.Y").s("f").i(64).i(-85)
                             .s(std::string("\0\1\0", 3)).s("ent").bytes,
                         4, 16 + 8 + 7 + 5 + 8 + 7 + 7,
                         [](Message* m) {
                           auto* p = As<ItemPublicationRequestMessage>(m);
                           EXPECT_EQ(3, p->msgType);
                           EXPECT_EQ(-4, p->msgStatus);
                           EXPECT_EQ("X.Y", p->subject);
                           EXPECT_EQ("f", p->publishF);
                           EXPECT_EQ(64, p->publishG);
                           EXPECT_EQ(-85, p->publishU);
                           EXPECT_EQ(Bytes({0, 1, 0}), FromBuffer(p->data));
                           EXPECT_EQ(Bytes({'e', 'n', 't'}), FromBuffer(p->entitlementData));
                         }));
  // A length of zero is valid and gives an empty block; only a negative one is refused. The size
  // is 16 + 5 + 4 = 25.
  cases.push_back(Accept("contribution request with an empty block", ByteWriter().head(5, 1, 0, 2).s("C").i(0).bytes,
                         5, 25, [](Message* m) {
                           auto* c = As<ItemContributionRequestMessage>(m);
                           EXPECT_EQ("C", c->subject);
                           EXPECT_EQ(0, c->data.size());
                         }));
  cases.push_back(Accept("dictionary request is 25 bytes", ByteWriter().head(6, 1, 0, 2).i(1).i(30).b(0).bytes, 6, 25,
                         [](Message* m) {
                           auto* d = As<DataDictionaryRequestMessage>(m);
                           EXPECT_EQ(1, d->dictType);
                           EXPECT_EQ(30, d->timeout);
                           EXPECT_FALSE(d->useQuor3Protocol);
                         }));
  // 7 lies just above the request types, -1 just below them, and 104 is a response. Each row has a
  // complete header, so the type code is the sole cause of the refusal.
  cases.push_back(Refuse("type 7", ByteWriter().head(7, 0, 0, 0).bytes, "unexpected request type 7"));
  cases.push_back(Refuse("type -1", ByteWriter().head(-1, 0, 0, 0).bytes, "unexpected request type -1"));
  cases.push_back(Refuse("a response type", ByteWriter().head(104, 0, 0, 0).bytes, "unexpected request type 104"));
  cases.push_back(Refuse("no bytes", {}, "needs 4 bytes at offset 0, 0 left"));
  // Three ints take 12 bytes, and the fourth finds 3 of the 4 it needs.
  cases.push_back(Refuse("header of 15 bytes", Cut(ByteWriter().head(1, 0, 0, 0).bytes, 1),
                         "needs 4 bytes at offset 12, 3 left"));
  // The header and two ints end at 24, exactly where the boolean should be.
  cases.push_back(Refuse("dictionary request of 24 bytes", ByteWriter().head(6, 1, 0, 2).i(1).i(30).bytes,
                         "a boolean needs 1 bytes at offset 24, 0 left"));
  // The rest of the request is present, so the refusal comes from the sign of the length and not
  // from missing bytes.
  cases.push_back(Refuse("negative text length", ByteWriter().head(2, 1, 0, 1).i(-1).b(0).i(10).bytes,
                         "negative length -1"));
  cases.push_back(Refuse("most negative block length",
                         ByteWriter().head(5, 1, 0, 1).s("S").i(INT32_MIN).raw(Bytes(8, 0)).bytes,
                         "negative length -2147483648"));
  // The text starts at 16 + 4 = 20, and its announced 6 bytes meet only 5.
  cases.push_back(Refuse("text longer than what is left", ByteWriter().head(2, 1, 0, 1).i(6).raw(Bytes(5, 'a')).bytes,
                         "a text needs 6 bytes at offset 20, 5 left"));
  // Adding this length to the offset in 32 bits would overflow. The reader compares it with the
  // bytes left in 64 bits and refuses before touching the data.
  cases.push_back(Refuse("block length far beyond the end",
                         ByteWriter().head(4, 1, 0, 1).i(0).i(0).s("").s("").i(0).i(0).i(INT32_MAX).bytes,
                         "a block needs 2147483647 bytes"));
  // Once a length is there, the instance is no longer optional: 4 bytes are announced and 2
  // follow.
  cases.push_back(Refuse("instance text cut short", ConnectionRequestUpToDaemon().i(4).raw({'a', 'b'}).bytes,
                         "a text needs 4 bytes"));
  return cases;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Free messages of a request type's pool; -1 for other types.
int PoolCount(int type) {
  // The -1 for other codes makes the counts before and after a refusal equal where there is no
  // request pool to look at.
  switch (type) {
    case 0: return RecyclablePool<ConnectionRequestMessage>::count();
    case 1: return RecyclablePool<ConnectionTerminationRequestMessage>::count();
    case 2: return RecyclablePool<ItemSubscriptionRequestMessage>::count();
    case 3: return RecyclablePool<ItemCloseRequestMessage>::count();
    case 4: return RecyclablePool<ItemPublicationRequestMessage>::count();
    case 5: return RecyclablePool<ItemContributionRequestMessage>::count();
    case 6: return RecyclablePool<DataDictionaryRequestMessage>::count();
    default: return -1;
  }
}

// The type code the bytes start with; -1 without one.
int32_t DeclaredType(const Bytes& b) {
  if (b.size() < 4) return -1;
  // The bytes are widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int. FF FF FF FF gives -1.
  return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]});
}

TEST_P(DecodeTest, DecodesOrRefuses) {
  const DecodeCase& c = GetParam();
  int32_t declaredType = DeclaredType(c.bytes);
  // The comparison after a refusal needs a free message in the pool. Then one is taken and
  // returned, and the count is unchanged; from an empty pool a new one would be built and the
  // count would go from 0 to 1. Accepted rows of a type therefore stand before its refused ones
  // and fill the pool.
  int poolBefore = PoolCount(declaredType);
  std::string failure;
  int32_t consumed = 0;
  Message* m = Decode(c.bytes, &failure, &consumed);
  if (c.type < 0) {
    EXPECT_EQ(nullptr, m);
    EXPECT_THAT(failure, testing::HasSubstr(c.reason));
    // A message taken for the request is back in its pool.
    EXPECT_EQ(poolBefore, PoolCount(declaredType));
    return;
  }
  ASSERT_NE(nullptr, m) << failure;
  EXPECT_EQ("", failure);
  EXPECT_EQ(c.type, m->type);
  // Compared with the row's figure and not with the input size, because some rows carry extra
  // bytes that must stay unread.
  EXPECT_EQ(c.consumed, consumed);
  c.check(m);
  // Puts the message into its pool, where the refused rows that follow count on finding it.
  Message::destroy(m);
}

// ValuesIn copies the rows into the suite, so the temporary vector may end here.
INSTANTIATE_TEST_SUITE_P(Requests, DecodeTest, ::testing::ValuesIn(DecodeCases()));

// ---- encoding

struct EncodeCase {
  const char* name;
  // A function and not a message, so that the message is taken from its pool when the test runs
  // and not while the table is being built.
  std::function<Message*()> make;
  Bytes expected;
};

// Shows a failing row by its name, as for DecodeCase.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesTheBytes) {
  Message* m = GetParam().make();
  EXPECT_EQ(GetParam().expected, Encode(m));
  Message::destroy(m);
}

// Sets the three handles and leaves the body as the pool gives it, reset; a row then fills in just
// the fields it is about.
template <class T>
T* Make(int32_t connection, int32_t request, int32_t closure) {
  T* m = create<T>();
  m->connectionHandle = connection;
  m->requestHandle = request;
  m->closureHandle = closure;
  return m;
}

// The rows cover each response type from 100 to 107. Fields that a row leaves alone still appear
// in its bytes: an untouched item response is a 16-byte header and seven zero ints, 16 + 7 x 4 =
// 44 bytes.
INSTANTIATE_TEST_SUITE_P(
    Responses, EncodeTest,
    ::testing::Values(
        EncodeCase{"nak with empty text ends in four zero bytes",
                   [] {
                     auto* m = Make<RequestNakMessage>(1, 2, 3);
                     // The text is left empty and is written as its length alone, which gives the
                     // four zero bytes at the end.
                     m->requestType = 2;
                     return m;
                   },
                   Hex("00000064 00000001 00000002 00000003 00000002 00000000")},
        EncodeCase{"nak with text",
                   [] {
                     auto* m = Make<RequestNakMessage>(1, 2, 3);
                     m->requestType = 6;
                     m->text = "Connection Down";
                     return m;
                   },
                   ByteWriter().head(100, 1, 2, 3).i(6).s("Connection Down").bytes},
        EncodeCase{"connection ack is 16 bytes", [] { return Make<ConnectionAckMessage>(7, 1, 9); },
                   Hex("00000065 00000007 00000001 00000009")},
        EncodeCase{"source table",
                   [] {
                     auto* m = Make<SourceTableMessage>(4, 4, 8);
                     // A negative value goes out in two's complement: 2^32 - 2 is FFFFFFFE.
                     m->publisherId = -2;
                     // Zeros at both ends show that the block is measured by its length and not by
                     // its content.
                     const unsigned char packed[] = {0, 0xFF, 0};
                     m->data.setFrom(packed, 3, 3);
                     return m;
                   },
                   Hex("00000066 00000004 00000004 00000008 FFFFFFFE 00000003 00FF00")},
        EncodeCase{"connection status",
                   [] {
                     auto* m = Make<ConnectionStatusMessage>(4, 4, 8);
                     // Expected as 1 in the bytes below. The service status further down also
                     // expects 1, but for up, so the two status enumerations must not be
                     // exchanged.
                     m->status = ConnectionStatusMessage::down;
                     m->text = "down";
                     return m;
                   },
                   ByteWriter().head(103, 4, 4, 8).i(1).s("down").bytes},
        EncodeCase{"item response with empty texts and blocks is 44 bytes",
                   [] { return Make<ItemSubscriptionResponseMessage>(0, 0, 0); },
                   ByteWriter().head(104, 0, 0, 0).i(0).i(0).i(0).i(0).i(0).i(0).i(0).bytes},
        EncodeCase{"item response texts keep their zero bytes",
                   [] {
                     auto* m = Make<ItemSubscriptionResponseMessage>(1, 2, 3);
                     // The count of 3 keeps the inner zero in the string. Unlike the text of a
                     // request, it must come out whole.
                     m->dataStatus = std::string("O\0K", 3);
                     return m;
                   },
                   ByteWriter().head(104, 1, 2, 3).i(0).i(0).s("").s("").s(std::string("O\0K", 3)).i(0).i(0).bytes},
        EncodeCase{"contribution response",
                   [] {
                     auto* m = Make<ItemContributionResponseMessage>(1, 2, 3);
                     m->msgStatus = 5;
                     // The block is expected through the text call of ByteWriter, as both have the
                     // same layout: length 2, then the two bytes.
                     const unsigned char ack[] = {'o', 'k'};
                     m->data.setFrom(ack, 2, 2);
                     return m;
                   },
                   ByteWriter().head(105, 1, 2, 3).i(5).s("ok").bytes},
        EncodeCase{"dictionary response",
                   [] {
                     auto* m = Make<DataDictionaryResponseMessage>(1, 2, 3);
                     const unsigned char dict[] = {9, 8, 7, 6};
                     m->data.setFrom(dict, 4, 4);
                     return m;
                   },
                   Hex("0000006A 00000001 00000002 00000003 00000004 09080706")},
        EncodeCase{"service status",
                   [] {
                     auto* m = Make<ServiceStatusMessage>(1, 1, 3);
                     // Here up is the 1, where the connection status has down.
                     m->status = ServiceStatusMessage::up;
                     m->serviceName = "SVC";
                     return m;
                   },
                   ByteWriter().head(107, 1, 1, 3).i(1).s("SVC").bytes}));

// Guards what a batch depends on: responses written through one writer follow each other with no
// separator or padding, so a reader finds the next one where the last field ended.
TEST(JavaBytes, TwoResponsesInARowAreTheirConcatenation) {
  auto* nak = Make<RequestNakMessage>(1, 2, 3);
  nak->text = "refused";
  auto* item = Make<ItemSubscriptionResponseMessage>(4, 5, 6);
  item->subject = "S";
  // Encoding each message here and again below works because serialize leaves it unchanged.
  Bytes alone = Encode(nak);
  Bytes second = Encode(item);
  alone.insert(alone.end(), second.begin(), second.end());
  // Smaller than one header, so the storage grows while the first message is written and the
  // second is appended to moved storage.
  Buffer out(8);
  out.c_buf();
  BufferSerializer w(out);
  MessageConverter::serialize(nak, w);
  MessageConverter::serialize(item, w);
  EXPECT_EQ(alone, FromBuffer(out));
  Message::destroy(nak);
  Message::destroy(item);
}

TEST(JavaBytes, LargeBlockKeepsItsZerosAndGrowsTheWriter) {
  auto* m = Make<ItemSubscriptionResponseMessage>(1, 2, 3);
  Bytes block(100000, 0);
  // Every seventh byte gets the low eight bits of its index and the others stay zero. Byte 0 is
  // zero too, so a copy that stopped at a zero would lose the whole block.
  for (size_t k = 0; k < block.size(); k += 7) block[k] = static_cast<unsigned char>(k);
  m->updateData.setFrom(block.data(), 100000, 100000);
  Buffer out(100);
  out.c_buf();
  BufferSerializer w(out);
  MessageConverter::serialize(m, w);
  // 40 bytes fit in 100; the block's bytes then grow the storage to
  // 100000 + 2 x 100; the last length fits.
  EXPECT_EQ(100200, out.capacity());
  // 40 bytes before the block's content, 100000 in it and 4 for the empty last block.
  ASSERT_EQ(100044, out.size());
  Bytes written = FromBuffer(out);
  EXPECT_EQ(block, Bytes(written.begin() + 40, written.begin() + 100040));

  auto* back = create<ItemSubscriptionResponseMessage>();
  // The reader works directly on the writer's buffer and keeps its address, so nothing may be
  // written to it until the reading is done.
  BufferDeserializer in(out);
  ASSERT_TRUE(MessageConverter::readRecordedItemResponse(in, *back));
  EXPECT_TRUE(back->updateData == m->updateData);
  Message::destroy(back);
  Message::destroy(m);
}

TEST(JavaBytes, WriterGrowthRules) {
  {  // capacity 10 holding 8 bytes grows to 24 before an int
    Buffer b(10);
    b.c_buf();
    b.setSize(8);
    BufferSerializer(b).writeInt(1);
    // 8 + 4 = 12 bytes exceed the capacity of 10, so the int's rule applies: 2 x 10 + 4 = 24.
    EXPECT_EQ(24, b.capacity());
    EXPECT_EQ(12, b.size());
  }
  {  // capacity 100 holding 10 bytes: the length fits, the 200 bytes grow it to 400
    Buffer b(100);
    b.c_buf();
    b.setSize(10);
    BufferSerializer(b).writeString(std::string(200, 'z'));
    // After the length the size is 14. Another 200 bytes do not fit in 100, and the rule for texts
    // gives 200 + 2 x 100 = 400.
    EXPECT_EQ(400, b.capacity());
    EXPECT_EQ(214, b.size());
  }
  {  // a buffer without storage gets it on the first write
    Buffer b;
    BufferSerializer(b).writeInt(-1);
    // -1 has all 32 bits set, hence four bytes of FF.
    EXPECT_EQ(Bytes({0xFF, 0xFF, 0xFF, 0xFF}), FromBuffer(b));
  }
}

TEST(JavaBytes, GrowthIsComputedWithoutWrapping) {
  const int64_t big = int64_t{1} << 30;  // 2 x capacity + 4 would wrap a 32-bit int
  // An ordinary proposal is larger than the need and is taken as it is.
  EXPECT_EQ(2 * 100 + 4, BufferSerializer::grownCapacity(24, 204));
  // The need of 2^30 + 4 still fits an int but the proposal of 2^31 + 4 does not, so the result is
  // capped and the write can go on.
  EXPECT_EQ(INT32_MAX, BufferSerializer::grownCapacity(big + 4, 2 * big + 4));
  // A need of exactly 2^31 - 1 is the last one that passes.
  EXPECT_EQ(INT32_MAX, BufferSerializer::grownCapacity(INT32_MAX, int64_t{INT32_MAX} + 2 * big));
}

using JavaBytesDeathTest = ::testing::Test;

TEST_F(JavaBytesDeathTest, BufferPassingTheIntLimitFailsVerification) {
  q3test::ScratchDir reportDir;  // problem reports land there
  // EXPECT_DEATH runs the statement in a child process and matches its error output with a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        BufferSerializer::grownCapacity(int64_t{INT32_MAX} + 1, int64_t{INT32_MAX} + 1);
      },
               "QUOR3JNI_VERIFY\\( needed <= INT32_MAX \\) failed");
  // A buffer whose size is 2 bytes short of the limit: the next int cannot
  // fit. Its storage is borrowed and never written.
  static unsigned char scratch[8];
  // The need is 2^31 - 3 + 4 = 2^31 + 1, computed in 64 bits. The check fails while the new
  // capacity is being worked out, before a byte is stored.
  EXPECT_DEATH(
      {
        Buffer b(scratch, INT32_MAX - 2, INT32_MAX - 2, false);
        BufferSerializer(b).writeInt(1);
      },
      "QUOR3JNI_VERIFY\\( needed <= INT32_MAX \\) failed");
}

TEST_F(JavaBytesDeathTest, SerializingARequestIsFatal) {
  q3test::ScratchDir reportDir;  // problem reports land there
  // The message is created in the child process, which ends with it, so it is not given back.
  EXPECT_DEATH(
      {
        auto* m = create<ItemCloseRequestMessage>();
        Encode(m);
      },
      "MessageConverter::serialize\\(\\): attempt to convert unexpected message type");
}

TEST(JavaBytes, RecordedDictionaryResponse) {
  Bytes bytes = ByteWriter().head(106, 1, 2, 3).s(std::string("\0dict", 5)).bytes;
  Buffer buffer = ToBuffer(bytes);
  auto* m = create<DataDictionaryResponseMessage>();
  BufferDeserializer in(buffer);
  ASSERT_TRUE(MessageConverter::readRecordedDictionaryResponse(in, *m));
  EXPECT_EQ(Bytes({0, 'd', 'i', 'c', 't'}), FromBuffer(m->data));

  // Cut one byte short: refused with the reason, no process end.
  bytes.pop_back();
  Buffer cut = ToBuffer(bytes);
  BufferDeserializer in2(cut);
  // The message may be used again although it holds the first block, because readBuffer clears its
  // target before reading.
  EXPECT_FALSE(MessageConverter::readRecordedDictionaryResponse(in2, *m));
  EXPECT_THAT(in2.failure(), testing::HasSubstr("a block needs 5 bytes at offset 20, 4 left"));
  Message::destroy(m);
}

TEST(JavaBytes, ReaderStaysRefusedAfterItsFirstReason) {
  Bytes bytes = Hex("00 00 00 01 00");
  Buffer buffer = ToBuffer(bytes);
  BufferDeserializer in(buffer);
  EXPECT_EQ(1, in.readInt());
  EXPECT_EQ(0, in.readInt());
  // Has to be a copy: failure returns a reference to the reader's own text, and comparing that
  // with itself later would prove nothing.
  std::string first = in.failure();
  EXPECT_THAT(first, testing::HasSubstr("an int needs 4 bytes at offset 4, 1 left"));
  EXPECT_FALSE(in.readBoolean());  // the byte is there, but the reader has refused
  EXPECT_EQ("", in.readString());
  EXPECT_EQ(first, in.failure());
  // The refused reads did not move the offset; it stays behind the one int that was read.
  EXPECT_EQ(4, in.offset());
}

}  // namespace
