// Point-to-point channels without a channel server: subject texts, hashes
// and matching, what msa_packet_sink accepts from a packet, and how items
// hand messages to their callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/classic_api/mox_msa_int.h"

namespace {

using classic_test::Capture;
typedef std::vector<unsigned char> Bytes;

std::string SubjectBytes(const msa_subject* s) {
  return s == nullptr ? "null" : std::string(reinterpret_cast<const char*>(s), sizeof *s);
}

msa_subject Subject(const char* text) {
  msa_subject* s = msa_make_string_subject(text, '.');
  EXPECT_NE(nullptr, s) << text;
  msa_subject out;
  std::memset(&out, 0, sizeof out);
  if (s != nullptr) out = *s;
  return out;
}

TEST(MsaSubject, MadeFromTextAndParts) {
  msa_subject* s = msa_make_string_subject("A.BC.D", '.');
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(std::string("\x02\x03\x02\x00"
                        "A\0BC\0D\0",
                        11),
            SubjectBytes(s).substr(0, 11));
  EXPECT_STREQ("A.BC.D.", msa_printable_subject(s));
  // Empty parts are absent; text after a fourth delimiter is dropped.
  s = msa_make_string_subject("A..C.D.E", '.');
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(std::string("\x02\x00\x02\x02"
                        "A\0C\0D\0",
                        10),
            SubjectBytes(s).substr(0, 10));
  EXPECT_STREQ("A..C.D", msa_printable_subject(s));
  s = msa_make_string_subject("A.B.", '.');
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, s->len[2]);
  EXPECT_EQ(0, s->len[3]);
  // The four lengths together at most 28.
  const std::string p27(27, 'x');
  EXPECT_NE(nullptr, msa_make_string_subject(p27.c_str(), '.'));
  EXPECT_EQ(nullptr, msa_make_string_subject((p27 + "x").c_str(), '.'));
  EXPECT_EQ(nullptr, msa_make_four_string_subject("ABCDEFG", "ABCDEF", "ABCDEF", "ABCDEF"));
  s = msa_make_four_string_subject("ABCDEF", "ABCDEF", "ABCDEF", "ABCDEF");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("ABCDEF.ABCDEF.ABCDEF.ABCDEF", msa_printable_subject(s));
}

TEST(MsaSubject, HashFields) {
  struct Case {
    const char* subject;
    uint32_t hash;
  } cases[] = {
      // A: 'A'&3 = 1 at 21; B: 0x42 in 14 bits; C: 'C'&7 = 3 at 18; absent
      // fourth: all ones (0xF at 14).
      {"A.B.C", (1u << 21) | 0x42u | (3u << 18) | (0xFu << 14)},
      {"A.B.C.D", (1u << 21) | 0x42u | (3u << 18) | (4u << 14)},
      // Two-character first part: the low bit of each ('A' 1, 'B' 0).
      {"AB.B.C.D", (1u << 21) | 0x42u | (3u << 18) | (4u << 14)},
      {"BA.B.C.D", (2u << 21) | 0x42u | (3u << 18) | (4u << 14)},
      // 'C' & 3 and "CC" come out all ones: 0.
      {"C.B.C.D", 0x42u | (3u << 18) | (4u << 14)},
      {"CC.B.C.D", 0x42u | (3u << 18) | (4u << 14)},
      // Seven characters in 14 bits: two bits each.
      {"A.ABCDEFG.C.D", (1u << 21) | 0x3939u | (3u << 18) | (4u << 14)},
      // Every part absent but the first.
      {"B", (2u << 21) | 0x3FFFu | (7u << 18) | (0xFu << 14)},
  };
  for (const Case& c : cases) {
    msa_subject s = Subject(c.subject);
    EXPECT_EQ(c.hash, hash_subject(&s)) << c.subject;
  }
  // One character in 14 bits is taken as a signed byte: 0xFF gives all ones
  // and so 0; an empty part gives 0; an absent one all ones.
  EXPECT_EQ(0u, hash_one("\xff", 1, 14));
  EXPECT_EQ(0x3F80u, hash_one("\x80", 1, 14));
  EXPECT_EQ(0u, hash_one("", 1, 14));
  EXPECT_EQ(0x3FFFu, hash_one(nullptr, 0, 14));
  // More characters than bits: only the first ones count.
  EXPECT_EQ(hash_one("ABCDEFGHIJKLMN", 1, 14), hash_one("ABCDEFGHIJKLMNOPQRST", 1, 14) & 0x3FFF);
}

TEST(MsaSubject, Matching) {
  struct Case {
    const char* subscription;
    const char* message;
    int match;
  } cases[] = {
      {"A.*.C", "A.X.C", 1},     {"A.*.C", "A.XY.C", 0},  {"A.B.C", "A.B.C", 1},
      {"A.B", "A.B.C.D", 1},     {"A..C", "A.Q.C", 1},    {"A.B.C.D", "A.B.C", 0},
      {"A.B.C.D", "A.B.C.E", 0}, {"A.**.C", "A.XY.C", 1}, {"A.B*.C", "A.XY.C", 0},
  };
  for (const Case& c : cases) {
    msa_subject a = Subject(c.subscription);
    msa_subject b = Subject(c.message);
    EXPECT_EQ(c.match, subscription_match(&a, &b)) << c.subscription << " " << c.message;
  }
}

// Messages that reach a channel's procedure.
struct Got {
  std::string subject;
  uint16_t format = 0;
  Bytes data;
  void* closure = nullptr;
};
std::vector<Got> got;

void Record(msa_channel, void*, msa_message* m) {
  Got g;
  g.subject = msa_printable_subject(&m->subject);
  g.format = m->format;
  g.data.assign(m->data, m->data + m->length);
  g.closure = m->closure;
  got.push_back(g);
}

class MsaSink : public ::testing::Test {
 protected:
  void SetUp() override {
    msa_reset_for_test();
    got.clear();
    channel = msa_create_unpiped_for_test(5);
    ASSERT_NE(nullptr, channel);
    std::memcpy(value, channel, sizeof value);
    ASSERT_EQ(0, msa_set_msg_proc(channel, Record, nullptr));
  }
  void TearDown() override { msa_reset_for_test(); }

  // A direct message to the channel (or to any destination).
  Bytes Packet(const char* subject, const Bytes& data, bool anyDest = false) {
    Bytes p(92, 0);
    std::memcpy(p.data(), value, 24);  // from itself
    if (anyDest)
      std::memcpy(p.data() + 24, msa_any_dest, 24);
    else
      std::memcpy(p.data() + 24, value, 24);
    msa_subject s = Subject(subject);
    std::memcpy(p.data() + 48, &s, 32);
    std::memcpy(p.data() + 80, "LOOPID7", 8);
    p[88] = static_cast<unsigned char>(data.size() >> 8);
    p[89] = static_cast<unsigned char>(data.size());
    p[90] = 0x03;
    p[91] = 0xE9;
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }
  void Sink(Bytes p, void* closure = nullptr) {
    // An exact-size heap copy: reads past the end are caught.
    std::vector<unsigned char> exact(p);
    msa_packet_sink(exact.empty() ? nullptr : exact.data(), static_cast<unsigned>(exact.size()),
                    closure);
  }

  msa_channel channel = nullptr;
  unsigned char value[24] = {};
};

TEST_F(MsaSink, DirectMessageReachesItsChannel) {
  Sink(Packet("A.B.C.D", {1, 2, 3}));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("A.B.C.D", got[0].subject);
  EXPECT_EQ(1001, got[0].format);
  EXPECT_EQ((Bytes{1, 2, 3}), got[0].data);
  EXPECT_EQ(std::string("LOOPID7", 8), std::string(Mox_GetLoopbackId(), 8));
  // A free slot drops it.
  Bytes p = Packet("A.B.C.D", {1});
  p[24 + 7] = 6;
  Sink(p);
  EXPECT_EQ(1u, got.size());
  // The pipe's closure -1 is ignored.
  Sink(Packet("A.B.C.D", {1}), reinterpret_cast<void*>(-1));
  EXPECT_EQ(1u, got.size());
}

TEST_F(MsaSink, MalformedPacketsAreDropped) {
  struct Case {
    const char* what;
    int offset;  // byte to change, -1 to cut the packet
    unsigned char value;
  } cases[] = {
      {"subject lengths over 28", 48 + 3, 24},  // 2+2+2+24
      {"subject length alone over 28", 48, 29},
      {"data length beyond the packet", 89, 4},  // 3 bytes follow
      {"data length high byte", 88, 1},
      {"source size byte over 24", 0, 25},
      {"source failing its check", 4, 0},
      {"destination size byte over 24", 24, 25},
      {"destination failing its check", 24 + 4, 0},
      {"header cut short", -1, 91},
  };
  for (const Case& c : cases) {
    Bytes p = Packet("A.B.C.D", {1, 2, 3});
    if (c.offset < 0)
      p.resize(c.value);
    else
      p[static_cast<size_t>(c.offset)] = c.value;
    Sink(p);
    EXPECT_TRUE(got.empty()) << c.what;
    got.clear();
  }
  // The size byte matters, not only the parts: a source claiming 24 bytes
  // when its parts make 23 fails the check.
  Bytes p = Packet("A.B.C.D", {});
  p[0] = 24;
  Sink(p);
  EXPECT_TRUE(got.empty());
  // Data ending exactly at the packet's end is taken.
  Sink(Packet("A.B.C.D", {}));
  EXPECT_EQ(1u, got.size());
}

TEST_F(MsaSink, SubjectDeliveryGoesToMatchingSubscriptions) {
  msa_subject star = Subject("A.*.C.D");
  msa_subject exact = Subject("A.X.C.D");
  void* node = msa_subscribe_unpiped_for_test(channel, &star, reinterpret_cast<void*>(11));
  ASSERT_NE(nullptr, node);
  // The same subject (hash and stack) shares the node; another has its own.
  ASSERT_EQ(node, msa_subscribe_unpiped_for_test(channel, &star, reinterpret_cast<void*>(22)));
  void* other = msa_subscribe_unpiped_for_test(channel, &exact, reinterpret_cast<void*>(33));
  ASSERT_NE(nullptr, other);
  EXPECT_NE(node, other);
  Sink(Packet("A.X.C.D", {9}, true), node);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(reinterpret_cast<void*>(11), got[0].closure);
  EXPECT_EQ(reinterpret_cast<void*>(22), got[1].closure);
  EXPECT_EQ((Bytes{9}), got[0].data);
  got.clear();
  Sink(Packet("A.XY.C.D", {9}, true), node);
  EXPECT_TRUE(got.empty());
  Sink(Packet("A.X.C.D", {9}, true), other);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(reinterpret_cast<void*>(33), got[0].closure);
  got.clear();
  Sink(Packet("A.Y.C.D", {9}, true), other);
  EXPECT_TRUE(got.empty());
  // Not a subject node: reported, nothing delivered.
  int notANode = 0;
  {
    Capture out;
    Sink(Packet("A.X.C.D", {9}, true), &notANode);
    EXPECT_EQ(0u, out.Text().find("BAD channel node at "));
  }
  EXPECT_TRUE(got.empty());
  // After the channel is gone its node is too.
  msa_destroy(channel);
  channel = nullptr;
  Capture out;
  Sink(Packet("A.X.C.D", {9}, true), node);
  EXPECT_TRUE(got.empty());
}

// The item callback's arguments.
struct Call {
  void* image = nullptr;
  void* update = nullptr;
  std::string subject;
  int length = 0;
  std::vector<Form*> changed;
  std::vector<int32_t> values;  // the changed fields' first four bytes
  Bytes buffer;                 // a BUFFER's bytes
};
std::vector<Call> calls;

int ItemCallback(void*, Form* image, Form* update, const char* subject, int length, Form** changed,
                 int count) {
  Call c;
  c.image = image;
  c.update = update;
  c.subject = subject;
  c.length = length;
  if (image != nullptr && length > 0)
    c.buffer.assign(reinterpret_cast<unsigned char*>(image),
                    reinterpret_cast<unsigned char*>(image) + length);
  for (int i = 0; i < count; ++i) {
    c.changed.push_back(changed[i]);
    int32_t v = 0;
    if (form_get_data(changed[i]) != nullptr) std::memcpy(&v, form_get_data(changed[i]), 4);
    c.values.push_back(v);
  }
  calls.push_back(c);
  return 1;
}

// MsaQuote (bid, ask: held inline) and MsaNamed (bid and a text of any
// length: held in a block).
FC_STRUCT* Class(const char* name) {
  static bool made = false;
  if (!made) {
    made = true;
    for (const char* n : {"MsaBid", "MsaAsk"})
      EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, n, FC_ATTR_DTYPE, FDT_INTEGER,
                                          FC_ATTR_DSIZE, 4, FC_ATTR_IS_FIXED, 1, 0));
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "MsaName", FC_ATTR_DTYPE, FDT_STRING,
                                        FC_ATTR_DSIZE, 1, FC_ATTR_IS_FIXED, 0, 0));
    EXPECT_NE(nullptr, formclass_create(FC_ATTR_NAME, "MsaQuote", FC_ATTR_FIELDS, "bid", "MsaBid",
                                        FC_ATTR_FIELDS, "ask", "MsaAsk", 0));
    EXPECT_NE(nullptr,
              formclass_create(FC_ATTR_NAME, "MsaNamed", FC_ATTR_IS_FIXED, 0, FC_ATTR_FIELDS, "bid",
                               "MsaBid", FC_ATTR_FIELDS, "name", "MsaName", 0));
  }
  return formclass_get_handle_by_name(name);
}

void Set(Form* f, const char* cls, const char* field, const void* data, int size) {
  Form_field_id path;
  std::memset(&path, 0xff, sizeof path);
  ASSERT_EQ(0, formclass_get_field_id(Class(cls), field, &path));
  ASSERT_EQ(0, form_field_set_data(f, &path, data, size));
}

Form* Quote(int32_t bid, int32_t ask) {
  Form* f = form_create(Class("MsaQuote"));
  Set(f, "MsaQuote", "bid", &bid, 4);
  Set(f, "MsaQuote", "ask", &ask, 4);
  return f;
}

Form* Bid(int32_t v);

// A form of a class without a fixed layout: its fields are appended.
Form* Named(int32_t bid, const char* name) {
  Form* f = form_create(Class("MsaNamed"));
  Form_field_id root;
  std::memset(&root, 0xff, sizeof root);
  root.class_id = static_cast<uint16_t>(form_get(f, FORM_ATTR_HEADER));
  root.reserved = 0;
  Form* b = Bid(bid);
  Form* n = form_create(Class("MsaName"));
  form_set_data(n, name, static_cast<int>(std::strlen(name)));
  EXPECT_EQ(0, form_field_append(f, &root, b));
  EXPECT_EQ(0, form_field_append(f, &root, n));
  form_destroy(b);
  form_destroy(n);
  return f;
}

Form* Bid(int32_t v) {
  Form* f = form_create(Class("MsaBid"));
  form_set_data(f, &v, 4);
  return f;
}

int32_t IntAt(Form* f, const char* cls, const char* field) {
  Form_field_id path;
  std::memset(&path, 0xff, sizeof path);
  EXPECT_EQ(0, formclass_get_field_id(Class(cls), field, &path));
  const void* data = form_field_get_data(f, &path);
  int32_t v = -1;
  if (data != nullptr) std::memcpy(&v, data, 4);
  return v;
}

Bytes Packed(Form* f) {
  char* buf = nullptr;
  const int n = form_pack(f, &buf, 1);
  EXPECT_GT(n, 0);
  Bytes out(buf, buf + (n > 0 ? n : 0));
  std::free(buf);
  form_destroy(f);
  return out;
}

class MsaItem : public MsaSink {
 protected:
  void SetUp() override {
    MsaSink::SetUp();
    calls.clear();
    item.channel = channel;
    item.callback = ItemCallback;
    ASSERT_EQ(0, msa_set_msg_proc(channel, rti_receiver_p, &item));
  }
  void TearDown() override {
    if (item.image != nullptr) form_destroy(item.image);
    MsaSink::TearDown();
  }
  Bytes Message(uint16_t format, const Bytes& data) {
    Bytes p = Packet("A.B.C.D", data);
    p[90] = static_cast<unsigned char>(format >> 8);
    p[91] = static_cast<unsigned char>(format);
    return p;
  }
  mox_rtitem item{};
};

TEST_F(MsaItem, InlineImageTakesWholeUpdates) {
  item.format = MSA_FORMAT_FORM;
  item.image = form_create(Class("MsaQuote"));
  Sink(Message(MSA_FORMAT_FORM, Packed(Quote(101, 102))));
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(item.image, calls[0].image);
  EXPECT_NE(item.image, calls[0].update);
  EXPECT_EQ("A.B.C.D", calls[0].subject);
  EXPECT_EQ(0, calls[0].length);
  ASSERT_EQ(1u, calls[0].changed.size());
  EXPECT_EQ(item.image, calls[0].changed[0]);
  EXPECT_EQ(101, IntAt(item.image, "MsaQuote", "bid"));
  EXPECT_EQ(102, IntAt(item.image, "MsaQuote", "ask"));
  // A lone field of another class fits nothing: called with no change.
  Sink(Message(MSA_FORMAT_FORM, Packed(Bid(7))));
  ASSERT_EQ(2u, calls.size());
  EXPECT_TRUE(calls[1].changed.empty());
  EXPECT_EQ(101, IntAt(item.image, "MsaQuote", "bid"));
  // A packed form cut short is dropped.
  Bytes cut = Packed(Quote(1, 2));
  cut.resize(cut.size() - 3);
  Sink(Message(MSA_FORMAT_FORM, cut));
  EXPECT_EQ(2u, calls.size());
  EXPECT_EQ(101, IntAt(item.image, "MsaQuote", "bid"));
}

TEST_F(MsaItem, BlockImageTakesFieldsByClass) {
  item.format = MSA_FORMAT_FORM;
  item.image = Named(0, "none");
  Sink(Message(MSA_FORMAT_FORM, Packed(Named(5, "first"))));
  ASSERT_EQ(1u, calls.size());
  ASSERT_EQ(2u, calls[0].changed.size());
  EXPECT_EQ(5, calls[0].values[0]);
  EXPECT_EQ(0, std::memcmp("first", form_get_data(calls[0].changed[1]), 5));
  // A lone bid lands in the image's bid field only.
  Sink(Message(MSA_FORMAT_FORM, Packed(Bid(9))));
  ASSERT_EQ(2u, calls.size());
  ASSERT_EQ(1u, calls[1].changed.size());
  EXPECT_EQ(9, calls[1].values[0]);
  EXPECT_EQ(calls[0].changed[0], calls[1].changed[0]);
  EXPECT_EQ(0, std::memcmp("first", form_get_data(calls[0].changed[1]), 5));
}

TEST_F(MsaItem, FormWithoutImageIsItsOwnUpdate) {
  item.format = MSA_FORMAT_FORM;
  Sink(Message(MSA_FORMAT_FORM, Packed(Quote(1, 2))));
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(calls[0].image, calls[0].update);
  // An unpacked form holds its data inline: the form itself is the change.
  ASSERT_EQ(1u, calls[0].changed.size());
  EXPECT_EQ(calls[0].update, calls[0].changed[0]);
  EXPECT_EQ(0, calls[0].length);
}

TEST_F(MsaItem, FormatsOtherThanRequestedAreReportedAndDropped) {
  struct Case {
    int itemFormat;
    uint16_t format;
    const char* line;
  } cases[] = {
      {MSA_FORMAT_BUFFER, MSA_FORMAT_FORM,
       " Received msg format FORM != Requested format (1001)\nSubject=A.B.C.D\n"},
      {MSA_FORMAT_FORM, MSA_FORMAT_BUFFER,
       " Received msg format BUFFER != Requested format (1002)\nSubject=A.B.C.D\n"},
      {MSA_FORMAT_FORM, 77, ""},
  };
  for (const Case& c : cases) {
    item.format = c.itemFormat;
    Capture out;
    Sink(Message(c.format, {1, 2, 3, 4}));
    EXPECT_EQ(c.line, out.Text());
    EXPECT_TRUE(calls.empty());
  }
  // Buffers and status messages in the requested format get through.
  item.format = MSA_FORMAT_BUFFER;
  Sink(Message(MSA_FORMAT_BUFFER, {1, 2, 3, 4}));
  Sink(Message(MSA_FORMAT_STATUS, {}));
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(4, calls[0].length);
  EXPECT_EQ(calls[0].image, calls[0].update);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), calls[0].buffer);
  EXPECT_EQ(nullptr, calls[1].image);
  EXPECT_EQ(nullptr, calls[1].update);
}

TEST_F(MsaSink, PublishRefusals) {
  // Distribution domain 1 without a local stack.
  EXPECT_EQ(MSA_ERR_NO_LOCAL_STACK,
            rti_publish_msa(channel, "A.B.C.D", MSA_FORMAT_BUFFER, "x", 1, 1));
  EXPECT_TRUE(msa_iserror());
  Capture out;
  std::vector<char> big(20480, 'b');
  EXPECT_EQ(11, rti_publish_msa(channel, "A.B.C.D", MSA_FORMAT_BUFFER, big.data(), 20480, 0));
  EXPECT_EQ("MOX API: rti_publish_msa: buffer too long: 20480\n", out.Text());
  EXPECT_EQ(11, rti_publish_msa(channel, "A.B.C.D", 1003, big.data(), 1, 0));
}

}  // namespace

namespace {

std::vector<std::pair<void*, int>> errors;
void OnError(void* closure, int code) { errors.push_back({closure, code}); }

TEST_F(MsaSink, ChannelLayerErrorsReachEveryChannelMapped) {
  msa_channel other = msa_create_unpiped_for_test(9);
  ASSERT_NE(nullptr, other);
  int a = 0, b = 0;
  ASSERT_EQ(0, msa_set_err_proc(channel, OnError, &a));
  ASSERT_EQ(0, msa_set_err_proc(other, OnError, &b));
  errors.clear();
  for (int status : {-234, -248, -250}) msa_error_sink(nullptr, status);
  const std::vector<std::pair<void*, int>> want = {{&a, 13}, {&b, 13}, {&a, 6},
                                                   {&b, 6},  {&a, 14}, {&b, 14}};
  EXPECT_EQ(want, errors);
  msa_destroy(other);
  errors.clear();
  msa_error_sink(nullptr, -234);
  EXPECT_EQ((std::vector<std::pair<void*, int>>{{&a, 13}}), errors);
}

}  // namespace
