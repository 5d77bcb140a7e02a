// Legacy records as forms: KForm records decoded into the flat forms of nrti
// subscriptions (plain and ordered, partial fields, the record checks and the
// bounds of every field), and the records built from forms, buffers and page
// updates, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform_int.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Class ids of the fixture legacy_classes.cf.
enum {
  // These numbers must agree with the class file that the environment loads, since the records
  // below are written with them and the decoder looks the classes up by them.
  kMsgType = 10,
  kRecType = 11,
  kSeqNo = 12,
  kRecStatus = 13,
  kBufferData = 14,
  kBufferLen = 15,
  kBid = 30,
  kAsk = 31,
  kLast = 32,
  kVolume = 33,
  kName = 34,
  kHeadline = 35,
  kFlags = 37,
  kExch = 38,
  kTick = 46,
  kNews = 47,
  kLine = 100,
  kBuffer = 102,
  kPage = 103,
  kQuote = 110,
  kTrade = 111
};

// A plain subject (four parts); one with an empty part takes wildcards.
const char* const kSubject = "EQ.ABC.N.P";

// The path is built from Q3_LEGACY_SOURCE_DIR, a macro set at build time, so the tests do not
// depend on the directory they are started in.
std::string Fixture(const char* name) {
  return std::string(Q3_LEGACY_SOURCE_DIR) + "/quor3j/mox/legacy/tests/fixtures/" + name;
}

// Loads the classes once for the whole process, before the first test. Classes that a test adds
// itself take other ids, 3000 and 3001, to stay clear of those in the file.
class Classes : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(0, formclass_create_classes_from_file(Fixture("legacy_classes.cf").c_str()));
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Classes);

// Writes the high byte first whatever the host's order, and drops bits above the low 16: 0x1234
// becomes 12 34.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}

// A KForm: the header pairs, then fields.
struct KForm {
  Bytes b;
  // Writes the 16 header bytes, four pairs of id and value. Every field added later starts at an
  // even offset because this size is even and each field is padded.
  KForm(unsigned msgType, unsigned recType, unsigned seq = 0, unsigned status = 0) {
    const unsigned pairs[8] = {kMsgType, msgType, kRecType,   recType,
                               kSeqNo,   seq,     kRecStatus, status};
    for (unsigned v : pairs) Put16(b, v);
  }
  // A plain field carries no length: the decoder takes it from the class, so data must have the
  // size of the class. An odd size gets one zero byte, as with EXCH: 2 bytes of id and 3 of data
  // make 5, padded to 6.
  KForm& Field(unsigned id, const Bytes& data) {
    Put16(b, id);
    b.insert(b.end(), data.begin(), data.end());
    if (b.size() & 1) b.push_back(0);
    return *this;
  }
  // A partial field names its place and its length after the id. "abc" at offset 2 of NEWS becomes
  // 00 2F 00 02 00 03 61 62 63 00; the last byte is padding and is not counted in the length of 3.
  KForm& Partial(unsigned id, unsigned offset, const std::string& data) {
    Put16(b, id);
    Put16(b, offset);
    Put16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (b.size() & 1) b.push_back(0);
    return *this;
  }
  KForm& End() {
    Put16(b, 0);
    return *this;
  }
  // Puts the format and the body length K before the body. K leaves out these 8 bytes, so a
  // consistent record is K + 8 bytes long. Format 4 is decoded as plain, 5 as ordered by the view.
  Bytes Record(uint32_t format = 4) const {
    Bytes r;
    Put32(r, format);
    Put32(r, static_cast<uint32_t>(b.size()));
    r.insert(r.end(), b.begin(), b.end());
    return r;
  }
};

Bytes BE(uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}
// Gives exactly n bytes: shorter text is filled up with zeros, longer text is cut.
Bytes Text(const std::string& s, size_t n) {
  Bytes b(s.begin(), s.end());
  b.resize(n, 0);
  return b;
}
// Copies the bits into an integer and writes that high byte first, which gives the same record
// bytes on hosts of either order.
Bytes Double(double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  return BE(v, 8);
}

// Holds pointers to the forms, not copies of their contents. A value read through them is what the
// form holds at that moment, which may come from a record later than this call.
struct Call {
  Form* form;
  std::vector<int> ids;  // class id of each field form
  std::vector<Form*> fields;
  std::vector<int> partial, offsets, lengths;
  int msgType, indicator;
};
std::vector<Call> calls;

// The first four bytes of a form hold its class id in the bits of FORM_ID_MASK; the other bits
// must be masked off before comparing. They are copied out with memcpy, so no cast of the form
// pointer is needed.
int IdOf(Form* f) {
  uint32_t w;
  std::memcpy(&w, f, 4);
  return static_cast<int>(w & FORM_ID_MASK);
}

// Copies the parallel arrays entry by entry, so that the tests can look at them after the callback
// has returned. The index i means the same field in all of them.
void Record(void*, Form* form, Form** fields, const uint8_t* partial, const int16_t* offsets,
            const int16_t* lengths, int count, int msgType, int indicator) {
  Call c{form, {}, {}, {}, {}, {}, msgType, indicator};
  for (int i = 0; i < count; ++i) {
    c.ids.push_back(IdOf(fields[i]));
    c.fields.push_back(fields[i]);
    c.partial.push_back(partial[i]);
    c.offsets.push_back(offsets[i]);
    c.lengths.push_back(lengths[i]);
  }
  calls.push_back(c);
}

class KFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
  }
  // The old stream is restored before err_ is closed, so messages printed by the reset that
  // follows do not go to a closed file.
  void TearDown() override {
    MoxOutput.err = saved_;
    std::fclose(err_);
    nrti_ResetForTest();
  }
  // Goes back to the start after reading, so the next messages are written over the old text
  // instead of after it. A shorter new text leaves the end of the older one in place; a test that
  // needs only its own messages must open a new file.
  std::string Errors() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    std::rewind(err_);
    return s;
  }
  // A null cls makes a subscription without a class, which takes its form from the first record.
  // The node belongs to the caller until rti_node_release; tests that leave it rely on the reset
  // in TearDown.
  Rti_node* Node(const char* cls, const char* subject = kSubject, int option = 0,
                 int imagesOnly = 0) {
    Rti_node* n = nullptr;
    FC_STRUCT* c = cls ? formclass_get_handle_by_name(cls) : nullptr;
    EXPECT_EQ(0, rti_node_create(&n, subject, NRTI_FORMAT_FORMS, c, Record, nullptr, 2, option,
                                 imagesOnly));
    return n;
  }
  // The record is kept in last_ because the decoder writes a mark into it and leaves
  // nrti_kform_buffer pointing at it. Both can be looked at until the next Send replaces last_.
  // The length is passed in 16 bits, hence the limit of 65535.
  void Send(Rti_node* n, Bytes rec, int indicator, const char* subject = kSubject) {
    ASSERT_LE(rec.size(), 65535u);
    last_ = rec;
    nrti_MoxCallback(subject, reinterpret_cast<const char*>(last_.data()),
                     static_cast<uint16_t>(last_.size()), 2, n, static_cast<uint8_t>(indicator));
  }
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
  Bytes last_;
};

void* Data(Form* f) { return form_get_data(f); }

TEST_F(KFormTest, PlainImageDecodesEveryFieldIntoTheFormInHostOrder) {
  Rti_node* n = Node("QUOTE");
  KForm k(0, kQuote, 7, 0);
  k.Field(kBid, Double(101.25))
      .Field(kLast, BE(0xFFFFFFFE, 4))
      .Field(kExch, Text("NYS", 3))  // odd length: padded to even
      .Partial(kNews, 2, "abc")      // the second partial field of QUOTE
      .Field(kTick, BE(0x1234, 2))
      .Partial(kHeadline, 5, "xy")
      .End()
      .Field(kAsk, Double(1));  // after the terminator: not read
  Send(n, k.Record(), 2);
  ASSERT_EQ(1u, calls.size());
  const Call& c = calls[0];
  EXPECT_EQ(n->form, c.form);
  EXPECT_EQ((std::vector<int>{kBid, kLast, kExch, kNews, kTick, kHeadline}), c.ids);
  // In a plain record a partial field has its rank among the partial fields of the class, not its
  // place in the record: NEWS comes first here but is 2, HEADLINE comes later and is 1. Fields
  // that are not partial have 0.
  EXPECT_EQ((std::vector<int>{0, 0, 0, 2, 0, 1}), c.partial);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 2, 0, 5}), c.offsets);
  EXPECT_EQ((std::vector<int>{8, 4, 3, 3, 2, 2}), c.lengths);
  EXPECT_EQ(0, c.msgType);
  EXPECT_EQ(2, c.indicator);
  double bid;
  std::memcpy(&bid, Data(c.fields[0]), 8);
  EXPECT_EQ(101.25, bid);
  int32_t last;
  std::memcpy(&last, Data(c.fields[1]), 4);
  EXPECT_EQ(-2, last);
  EXPECT_EQ(0, std::memcmp("NYS", Data(c.fields[2]), 3));
  // The bytes land at their offset and the rest of the field is untouched: NEWS keeps two zero
  // bytes before "abc", HEADLINE five before "xy".
  EXPECT_EQ(0, std::memcmp(std::string("\0\0abc", 5).data(), Data(c.fields[3]), 5));
  int16_t tick;
  std::memcpy(&tick, Data(c.fields[4]), 2);
  EXPECT_EQ(0x1234, tick);
  EXPECT_EQ(0, std::memcmp(std::string("\0\0\0\0\0xy", 7).data(), Data(c.fields[5]), 7));
  // The record is marked for the message reader and the globals describe it.
  EXPECT_EQ(0, std::memcmp("\x11\x11\x11\x12", last_.data(), 4));
  EXPECT_EQ(reinterpret_cast<char*>(last_.data()), nrti_kform_buffer);
  EXPECT_STREQ(kSubject, nrti_last_subject);
  EXPECT_EQ(static_cast<int>(last_.size()), nrti_last_datalen);
  EXPECT_EQ(kQuote, nrti_rec_type);
  EXPECT_EQ(7, nrti_seqno);
  EXPECT_EQ(4, nrti_last_format);
  EXPECT_EQ(2, nrti_last_type);
  EXPECT_EQ(n->form, nrti_getform(n));
}

TEST_F(KFormTest, RecordsFailingTheOuterChecksAreDropped) {
  // K is 24 here: 16 header bytes, 6 for LAST and 2 for the terminator, so the record has 32
  // bytes. The cases then break the rule length = K + 8 in each direction, one with 33 bytes and
  // one with K set to 23.
  Bytes good = KForm(0, kQuote).Field(kLast, BE(1, 4)).End().Record();
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorterK = good;
  shorterK[7] -= 1;
  Bytes format3 = good;
  format3[3] = 3;
  Bytes headerOnly7 = {0, 0, 0, 4, 0, 0, 0, 7, 0, 10, 0, 0, 0, 11, 0};
  const struct {
    const char* what;
    Bytes record;
  } cases[] = {{"length past K + 8", longer},
               {"K + 8 past the length", shorterK},
               {"format 3", format3},
               {"no room for the header", headerOnly7},
               {"under 8 bytes", Bytes{0, 0, 0, 4}}};
  for (const auto& c : cases) {
    Rti_node* n = Node("QUOTE");
    Send(n, c.record, 2);
    EXPECT_TRUE(calls.empty()) << c.what;
    EXPECT_EQ(nullptr, nrti_getform(n)) << c.what;
    rti_node_release(n);
  }
  Rti_node* n = Node("QUOTE");
  Send(n, good, 2);
  EXPECT_EQ(1u, calls.size());
  // A released record is no closure any more.
  rti_node_release(n);
  Send(n, good, 2);
  EXPECT_EQ(1u, calls.size());
}

TEST_F(KFormTest, UpdatesBeforeTheFirstImageAndImagesOnly) {
  const struct {
    // Before an image, message types 0 and 1 at indicator 1 are held back, while 9 and 4 pass
    // without counting as an image. Indicators 2 and 16 mark an image even for type 1, and only
    // then does nrti_getform return the form.
    unsigned msgType;
    int indicator;
    bool delivered;
  } beforeImage[] = {{1, 1, false}, {0, 1, false}, {9, 1, true},
                     {4, 1, true},  {1, 16, true}, {1, 2, true}};
  for (const auto& c : beforeImage) {
    calls.clear();
    Rti_node* n = Node("QUOTE");
    Send(n, KForm(c.msgType, kQuote).Field(kLast, BE(5, 4)).End().Record(), c.indicator);
    EXPECT_EQ(c.delivered ? 1u : 0u, calls.size()) << c.msgType << " " << c.indicator;
    const bool image = c.indicator == 2 || c.indicator == 16;
    EXPECT_EQ(image ? n->form : nullptr, nrti_getform(n));
    rti_node_release(n);
  }
  // Images only: the update is decoded into the form but not handed over.
  calls.clear();
  Rti_node* n = Node("QUOTE", kSubject, 0, 1);
  Send(n, KForm(0, kQuote).Field(kLast, BE(5, 4)).End().Record(), 2);
  Send(n, KForm(1, kQuote).Field(kLast, BE(6, 4)).End().Record(), 1);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(2, calls[0].indicator);
  int32_t last;
  // The pointer kept from the first call leads into the live form, so it shows the 6 of the update
  // although the callback was last called with the 5 of the image.
  std::memcpy(&last, Data(calls[0].fields[0]), 4);
  EXPECT_EQ(6, last);
}

TEST_F(KFormTest, WildcardSubscriptionsDeliverAllButTheTwoExceptions) {
  const struct {
    int option;
    int ignoreNoSubs;
    unsigned msgType, status;
    int indicator;
    bool delivered;
  } cases[] = {
      {1, 0, 1, 0, 2, false},  // before an image, with the option bit: not type 1 at indicator 2
      {0, 0, 1, 0, 2, true},  {1, 0, 9, 0, 2, true},
      {1, 0, 1, 0, 1, true},  {0, 0, 4, 9, 1, true},  // a delete reaches wildcard subscriptions...
      {0, 1, 4, 9, 1, false},                         // ...unless told to ignore them
      {0, 0, 11, 0, 1, true},
  };
  for (const auto& c : cases) {
    calls.clear();
    mox_ignore_nosubs_for_wildcards = c.ignoreNoSubs;
    Rti_node* n = Node("QUOTE", "EQ..N.X", c.option);
    EXPECT_TRUE(n->flags & NRTI_FLAG_WILDCARD);
    Send(n, KForm(c.msgType, kQuote, 0, c.status).Field(kLast, BE(1, 4)).End().Record(),
         c.indicator, "EQ.ZZZ.N.X");
    EXPECT_EQ(c.delivered ? 1u : 0u, calls.size())
        << c.option << " " << c.ignoreNoSubs << " " << c.msgType << " " << c.indicator;
    rti_node_release(n);
  }
  // The switch is global, so it goes back to 0 for the tests that follow.
  mox_ignore_nosubs_for_wildcards = 0;
}

TEST_F(KFormTest, ViewsListTheFieldClassesOfTheForm) {
  // A class of 600 fields: its view (1202 bytes) is built once and cached.
  FC_STRUCT* wide =
      formclass_create(FC_ATTR_NAME, "WIDE600", FC_ATTR_ID, 3000, FC_ATTR_IS_PRIMITIVE, 0, 0);
  ASSERT_NE(nullptr, wide);
  // Even positions get FLAGS and odd ones TICK, so view[0] and view[599] differ. The view holds
  // one 16-bit id for each field and a closing 0: 601 * 2 = 1202 bytes.
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(0, formclass_add_field(wide, ("f" + std::to_string(i)).c_str(),
                                     i % 2 ? kTick : kFlags, nullptr));
  Form* f = form_create(wide);
  ASSERT_NE(nullptr, f);
  const uint16_t* view = nullptr;
  int length = 0;
  ASSERT_EQ(0, viewcache_add(&view, &length, f, 0));
  EXPECT_EQ(1202, length);
  EXPECT_EQ(kFlags, view[0]);
  EXPECT_EQ(kTick, view[599]);
  EXPECT_EQ(0, view[600]);
  const uint16_t* again = nullptr;
  ASSERT_EQ(0, viewcache_add(&again, &length, f, 0));
  EXPECT_EQ(view, again);
  // A primitive form's view is its own class.
  Form* p = form_create(formclass_get_handle_by_name("BID"));
  ASSERT_EQ(0, viewcache_add(&view, &length, p, 0));
  EXPECT_EQ(4, length);
  EXPECT_EQ(kBid, view[0]);
  EXPECT_EQ(0, view[1]);
  EXPECT_EQ(-1, viewcache_add(&view, &length, nullptr, 0));
  form_destroy(p);
  form_destroy(f);
}

// Records of one class take their forms from the class's model form: made
// once (it counts as one instance of the class), copied for each record,
// each copy a form of its own. A class whose fields are not all held inside
// the form gets a new form each time and no model.
TEST_F(KFormTest, RecordsOfOneClassCopyTheClassModelForm) {
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(nullptr, quote);
  auto instances = [](FC_STRUCT* c) { return formclass_get(c, FC_ATTR_INSTANCES); };
  const intptr_t before = instances(quote);
  Rti_node* a = Node("QUOTE");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(before + 2, instances(quote));  // the model and the record's copy
  Rti_node* b = Node("QUOTE", "EQ.DEF.N.P");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(before + 3, instances(quote));  // the model made no second time
  ASSERT_NE(a->form, b->form);
  // The two copies must be equal byte for byte and still be separate: setting LAST in one below
  // leaves the other at 0.
  const int size = static_cast<int>(formclass_get(quote, FC_ATTR_SIZE));
  EXPECT_EQ(0, std::memcmp(a->form, b->form, static_cast<size_t>(size)));
  Form_field_id path;
  ASSERT_EQ(0, formclass_get_field_id(quote, "LAST", &path));
  const int32_t last = 77;
  ASSERT_EQ(0, form_field_set_data(a->form, &path, &last, 4));
  int32_t other = -1;
  std::memcpy(&other, form_field_get_data(b->form, &path), 4);
  EXPECT_EQ(0, other);
  rti_node_release(a);
  rti_node_release(b);
  EXPECT_EQ(before + 1, instances(quote));  // the model stays

  FC_STRUCT* nested =
      formclass_create(FC_ATTR_NAME, "NESTED", FC_ATTR_ID, 3001, FC_ATTR_IS_PRIMITIVE, 0, 0);
  ASSERT_NE(nullptr, nested);
  // Class 101 as a field is what keeps this class from having a model. Two records then make
  // exactly two instances, and none is left after both are released, unlike QUOTE, where the model
  // stays.
  ASSERT_EQ(0, formclass_add_field(nested, "control", 101, nullptr));
  ASSERT_EQ(0, formclass_add_field(nested, "last", kLast, nullptr));
  Rti_node* c = Node("NESTED");
  Rti_node* d = Node("NESTED", "EQ.DEF.N.P");
  ASSERT_TRUE(c && d);
  EXPECT_EQ(2, instances(nested));
  rti_node_release(c);
  rti_node_release(d);
  EXPECT_EQ(0, instances(nested));
}

TEST_F(KFormTest, DeleteMessagesClearTheImageAndAreNotDelivered) {
  // Type 11 alone is a delete, but type 4 is one only together with status 9; with status 0 it is
  // delivered like other messages. The single call counted below is the image.
  const struct { unsigned msgType, status; } deletes[] = {{11, 0}, {4, 9}};
  for (const auto& d : deletes) {
    calls.clear();
    Rti_node* n = Node("QUOTE");
    Send(n, KForm(0, kQuote).End().Record(), 2);
    ASSERT_NE(nullptr, nrti_getform(n));
    Send(n, KForm(d.msgType, kQuote, 0, d.status).End().Record(), 1);
    EXPECT_EQ(1u, calls.size());
    EXPECT_EQ(nullptr, nrti_getform(n));
    const std::string e = Errors();
    EXPECT_NE(std::string::npos,
              e.find("Mox (nrti): Unexpected DELETE message received for EQ.ABC.N.P\n"));
    EXPECT_NE(std::string::npos, e.find("Invalid Subsc node encountered in quor_resubscribe\n"));
    rti_node_release(n);
  }
}

TEST_F(KFormTest, OrderedRecordsFollowTheViewAndSkipFieldsOutOfOrder) {
  Rti_node* n = Node("QUOTE");
  const uint16_t* view = nullptr;
  int viewLength = 0;
  // This call puts the view into the cache, and the ordered records below are decoded by it. The
  // end of the test repeats the first record without a cached view.
  ASSERT_EQ(0, viewcache_add(&view, &viewLength, n->form, 0));
  ASSERT_EQ(42, viewLength);  // 20 fields and the 0
  EXPECT_EQ(kMsgType, view[0]);
  EXPECT_EQ(kBid, view[1]);
  EXPECT_EQ(0, view[20]);
  KForm k(0, kQuote);
  // The rank differs from that in a plain record: it counts the partial fields met in this record,
  // so HEADLINE is 1 and NEWS is 2 by arrival.
  k.Field(kAsk, Double(2.5)).Partial(kHeadline, 0, "H").Partial(kNews, 1, "N").End();
  Send(n, k.Record(5), 2);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ((std::vector<int>{kAsk, kHeadline, kNews}), calls[0].ids);
  // Ranks among the partial fields of this record.
  EXPECT_EQ((std::vector<int>{0, 1, 2}), calls[0].partial);
  EXPECT_EQ((std::vector<int>{0, 0, 1}), calls[0].offsets);
  // A field before the last one taken in view order ends the walk: the view
  // holds nothing for it further on, and the fields after it are not read.
  calls.clear();
  KForm late(1, kQuote);
  late.Field(kAsk, Double(3)).Field(kBid, Double(9)).Partial(kNews, 1, "M").End();
  Send(n, late.Record(5), 1);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ((std::vector<int>{kAsk}), calls[0].ids);
  double ask;
  std::memcpy(&ask, Data(calls[0].fields[0]), 8);
  EXPECT_EQ(3, ask);  // the form holds the latest value
  // Without a cached view the form's own fields give the order.
  nrti_ResetForTest();
  calls.clear();
  n = Node("QUOTE");
  Send(n, k.Record(5), 2);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ((std::vector<int>{kAsk, kHeadline, kNews}), calls[0].ids);
}

TEST_F(KFormTest, AClasslessSubscriptionTakesTheClassOfItsRecords) {
  Rti_node* n = Node(nullptr);
  Send(n, KForm(0, kQuote).Field(kLast, BE(3, 4)).End().Record(), 2);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(kQuote, IdOf(calls[0].form));
  // An update of another class keeps the form; an image replaces it.
  Send(n, KForm(1, kTrade).Field(kLast, BE(4, 4)).End().Record(), 1);
  EXPECT_EQ(kQuote, IdOf(calls[1].form));
  Send(n, KForm(0, kTrade).Field(kLast, BE(4, 4)).Field(kFlags, BE(7, 1)).End().Record(), 2);
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(kTrade, IdOf(calls[2].form));
  EXPECT_EQ((std::vector<int>{kLast, kFlags}), calls[2].ids);
  // Record type 0 is the class LINE.
  Send(n, KForm(0, 0).Field(kName, Text("IBM", 12)).End().Record(), 2);
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ(kLine, IdOf(calls[3].form));
  // A record class that does not exist.
  Send(n, KForm(0, 999).End().Record(), 2);
  EXPECT_EQ(4u, calls.size());
  EXPECT_NE(std::string::npos,
            Errors().find("MOX (nrti): Invalid record type 999 in nrti callback \n"));
}

TEST_F(KFormTest, FieldsOutsideTheRecordOrTheFormStopTheRecord) {
  const std::string discard =
      "Mox API: Discarding rest of incoming message\nSubject = EQ.ABC.N.P\n";
  KForm base(0, kQuote);
  // Each bad record starts with a valid LAST, so a field has already been decoded when the fault
  // is met. The callback must still not be called: a record is handed over whole or not at all.
  base.Field(kLast, BE(1, 4));
  Bytes shortBid = base.b;  // BID's 8 bytes, only 4 there
  Put16(shortBid, kBid);
  Put32(shortBid, 0);
  Bytes partialHead = base.b;  // partial field without its offset and length
  Put16(partialHead, kHeadline);
  Put16(partialHead, 0);
  Bytes partialData = base.b;  // its length past the record
  Put16(partialData, kHeadline);
  Put16(partialData, 0);
  Put16(partialData, 6);
  Put32(partialData, 0x41414141);
  KForm outside = base;
  outside.Partial(kHeadline, 38, "abc");  // 38 + 3 past HEADLINE's 40 bytes
  KForm farOffset = base;
  farOffset.Partial(kHeadline, 65535, "a");
  KForm unknown = base;
  unknown.Field(50, BE(0, 4));
  KForm composite = base;
  composite.Field(kTrade, BE(0, 4));
  KForm tooLarge = base;
  tooLarge.Field(5000, BE(0, 4));
  const struct {
    const char* what;
    Bytes kform;
    std::string lines;
  } cases[] = {
      {"class length past the record", shortBid, discard},
      {"partial head past the record", partialHead, discard},
      {"partial data past the record", partialData, discard},
      {"partial bytes past the field", outside.b, discard},
      {"partial offset past the field", farOffset.b, discard},
      {"unknown id", unknown.b, "Mox API: Received unknown formclass id:  50\n" + discard},
      {"composite class as a field", composite.b,
       "Mox API: Received unknown formclass id:  111\n" + discard},
      {"id beyond the largest", tooLarge.b,
       "Mox API: In update for formclass QUOTE...\n"
       "Mox API: Formclass id 5000 is larger than allowed in mox_api.cf (4094)\n"
       "Subject = EQ.ABC.N.P\n"},
  };
  for (const auto& c : cases) {
    calls.clear();
    Errors();
    // A new file for each case, since Errors() rewinds and text of an earlier case could otherwise
    // satisfy the search for this one.
    std::fclose(err_);
    err_ = std::tmpfile();
    MoxOutput.err = err_;
    Rti_node* n = Node("QUOTE");
    KForm k(0, 0);
    k.b = c.kform;
    Send(n, k.Record(), 2);
    EXPECT_TRUE(calls.empty()) << c.what;
    EXPECT_NE(std::string::npos, Errors().find(c.lines)) << c.what << "\n" << Errors();
    // An image that stops halfway does not count as an image, so the form stays hidden although
    // LAST may already have been written into it.
    EXPECT_EQ(nullptr, nrti_getform(n)) << c.what;
    // The same through the ordered decoder.
    calls.clear();
    Send(n, k.Record(5), 2);
    EXPECT_TRUE(calls.empty()) << c.what;
    rti_node_release(n);
  }
}

TEST_F(KFormTest, MoreFieldsThanTheCallbackTablesHoldStopTheRecord) {
  for (int fields : {NRTI_MAX_FIELDS, NRTI_MAX_FIELDS + 1}) {
    calls.clear();
    Rti_node* n = Node("QUOTE");
    // No terminator is added: the decoder must also stop where the record length ends. 2000 fields
    // of 4 bytes and the header make 8016 bytes, far below the 65535 that Send allows, so only the
    // table size is tested.
    KForm k(0, kQuote);
    for (int i = 0; i < fields; ++i) k.Field(kTick, BE(static_cast<unsigned>(i), 2));
    Send(n, k.Record(), 2);
    if (fields == NRTI_MAX_FIELDS) {
      ASSERT_EQ(1u, calls.size());
      EXPECT_EQ(static_cast<size_t>(NRTI_MAX_FIELDS), calls[0].ids.size());
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_NE(std::string::npos,
                Errors().find("Mox API: more than 2000 fields in one record for EQ.ABC.N.P, "
                              "record dropped\n"));
    }
    rti_node_release(n);
  }
}

TEST_F(KFormTest, ACallbackMayUnsubscribeItself) {
  // The closure is the address of n, which rti_node_create fills in before any record arrives. The
  // callback releases the node while its own record is being delivered, so the decoder must not
  // use the node after the call. The later unsubscribe finds it gone and returns 4.
  Rti_node* n = nullptr;
  ASSERT_EQ(0, rti_node_create(
                   &n, kSubject, NRTI_FORMAT_FORMS, formclass_get_handle_by_name("QUOTE"),
                   [](void* closure, Form*, Form**, const uint8_t*, const int16_t*, const int16_t*,
                      int, int, int) { rti_node_release(*static_cast<Rti_node**>(closure)); },
                   &n, 2, 0, 0));
  Send(n, KForm(0, kQuote).Field(kLast, BE(1, 4)).End().Record(), 2);
  EXPECT_EQ(4, nrti_unsubscribe(n));
}

// --- building

std::string Hex(const unsigned char* p, int n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

TEST_F(KFormTest, BufferRecordIsTheDataClassLengthPlus22) {
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(0, buffer_to_kform(&out, &length, nullptr, "0123456789", 10));
  // 16 header bytes, 2 for the id of the data, the full 256 of its class and 4 for the length
  // field: 278, however short the data is. The length field therefore always starts at 274, and
  // the unused part of the data, here 246 bytes from offset 28, is zero.
  ASSERT_EQ(278, length);
  EXPECT_EQ("00 0A 00 00 00 0B 00 66 00 0C 00 01 00 0D 00 00 00 0E 30 31", Hex(out, 20));
  EXPECT_EQ(std::string(246, '\0'), std::string(reinterpret_cast<char*>(out) + 28, 246));
  EXPECT_EQ("00 0F 00 0A", Hex(out + 274, 4));
  // 256 bytes fit; 257 are refused before anything is written.
  std::string full(256, 'z');
  ASSERT_EQ(0, buffer_to_kform(&out, &length, nullptr, full.data(), 256));
  EXPECT_EQ(278, length);
  const Bytes before(out, out + 278);
  std::string over(257, 'q');
  EXPECT_EQ(1, buffer_to_kform(&out, &length, nullptr, over.data(), 257));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, length);
  unsigned char* again = nullptr;
  // Length 0 is valid and gives a full record whose length field is 0. A null buffer with a
  // length, or a negative length, is refused with 1.
  ASSERT_EQ(0, buffer_to_kform(&again, &length, nullptr, full.data(), 0));
  EXPECT_EQ("00 0F 00 00", Hex(again + 274, 4));
  EXPECT_EQ(1, buffer_to_kform(&out, &length, nullptr, nullptr, 3));
  EXPECT_EQ(1, buffer_to_kform(&out, &length, nullptr, "x", -1));
  (void)before;
}

// Values are set in host order; the conversion belongs to form_to_kform. The caller owns the form
// and destroys it.
Form* FilledQuote() {
  Form* f = form_create(formclass_get_handle_by_name("QUOTE"));
  Form_field_id path;
  // An ASSERT in here returns only from the lambda, so the values after a failed one are still
  // set; the failure itself is recorded for the test.
  auto set = [&](const char* name, const void* data, int size) {
    ASSERT_EQ(0, formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), name, &path));
    ASSERT_EQ(0, form_field_set_data(f, &path, data, size));
  };
  const int16_t msgType = 3;
  set("MSG_TYPE", &msgType, 2);
  const double bid = 99.5;
  set("BID", &bid, 8);
  const int32_t last = -7;
  set("LAST", &last, 4);
  set("NAME", "IBM", 3);
  set("HEADLINE", "news of the day", 15);
  set("EXCH", "NYS", 3);
  return f;
}

TEST_F(KFormTest, FormRecordsWithAndWithoutTheHeader) {
  Form* f = FilledQuote();
  unsigned char* out = nullptr;
  int length = 0;
  // No header flag, all four values 0: the first field, MSG_TYPE, comes first.
  ASSERT_EQ(0, form_to_kform(&out, &length, nullptr, f, 1, 0, 0, 0, 0));
  EXPECT_EQ("00 0A 00 03 00 1E 40 58 E0 00 00 00 00 00 00 1F", Hex(out, 16));
  const Bytes bare(out, out + length);
  // Default header, MSG_TYPE then skipped as a field.
  ASSERT_EQ(0, form_to_kform(&out, &length, nullptr, f, 0, 0, 0, 0, 0));
  EXPECT_EQ("00 0A 00 00 00 0B 00 6E 00 0C 00 00 00 0D 00 00 00 1E 40 58", Hex(out, 20));
  // The 16-byte header takes the place of the 4 bytes of MSG_TYPE, which is not written a second
  // time: 16 - 4 = 12 more.
  EXPECT_EQ(static_cast<int>(bare.size()) + 12, length);
  EXPECT_EQ("00 00", Hex(out + length - 2, 2));
  // Given values; the record type defaults to the class.
  ASSERT_EQ(0, form_to_kform(&out, &length, nullptr, f, 1, 1, 0, 5, 0));
  // The fourth argument is 1 as in the first call, but a header is written all the same because
  // some of the values after it are not 0. The record type, left at 0, becomes 0x6E, the 110 of
  // QUOTE.
  EXPECT_EQ("00 0A 00 01 00 0B 00 6E 00 0C 00 05 00 0D 00 00", Hex(out, 16));
  ASSERT_EQ(0,
            form_to_kform(&out, &length, formclass_get_handle_by_name("TRADE"), f, 0, 0, 0, 0, 0));
  // A class passed in replaces only the record type, 0x6F for TRADE; the form written is still the
  // QUOTE.
  EXPECT_EQ("00 0B 00 6F", Hex(out + 4, 4));
  // Partial classes: offset 0 and the whole length; odd classes padded.
  ASSERT_EQ(0, form_to_kform(&out, &length, nullptr, f, 0, 0, 0, 0, 0));
  const Bytes rec(out, out + length);
  // HEADLINE is written with its whole 40 bytes (0x28) although only 15 were set. EXCH below has 3
  // bytes and one of padding before the next id, 0x27.
  const Bytes head = {0x00, 0x23, 0x00, 0x00, 0x00, 0x28, 'n', 'e', 'w', 's'};
  EXPECT_NE(rec.end(), std::search(rec.begin(), rec.end(), head.begin(), head.end()));
  const Bytes exch = {0x00, 0x26, 'N', 'Y', 'S', 0x00, 0x00, 0x27};
  EXPECT_NE(rec.end(), std::search(rec.begin(), rec.end(), exch.begin(), exch.end()));
  EXPECT_EQ(1, form_to_kform(&out, &length, nullptr, nullptr, 0, 0, 0, 0, 0));
  form_destroy(f);
}

TEST_F(KFormTest, BuiltRecordsDecodeBackIntoAnEqualForm) {
  Form* f = FilledQuote();
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(0, form_to_kform(&out, &length, nullptr, f, 0, 0, 0, 0, 0));
  // The same bytes can be read in both formats because the builder writes the fields in the order
  // of the class, which is the order the ordered decoder needs.
  for (uint32_t format : {4u, 5u}) {
    calls.clear();
    Rti_node* n = Node("QUOTE");
    KForm k(0, 0);
    // The built record brings its own header, so it replaces the one made by the constructor.
    k.b.assign(out, out + length);
    Send(n, k.Record(format), 2);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(19u, calls[0].ids.size());  // all but MSG_TYPE
    EXPECT_EQ(form_get(f, FORM_ATTR_SIZE), form_get(n->form, FORM_ATTR_SIZE));
    Form_field_id path;
    const struct {
      const char* name;
      size_t size;
    } fields[] = {{"BID", 8},       {"LAST", 4}, {"NAME", 12},
                  {"HEADLINE", 40}, {"EXCH", 3}, {"VOLUME", 4}};
    for (const auto& fd : fields) {
      ASSERT_EQ(0, formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), fd.name, &path));
      Form* a = form_field_get(f, &path);
      Form* b = form_field_get(n->form, &path);
      EXPECT_EQ(0, std::memcmp(form_get_data(a), form_get_data(b), fd.size)) << fd.name;
    }
    rti_node_release(n);
  }
  form_destroy(f);
}

TEST_F(KFormTest, PageUpdates) {
  const uint16_t ids[2] = {kHeadline, kLast};
  const int16_t offsets[2] = {3, 0};
  const int16_t lengths[2] = {2, 4};
  const int32_t last = 258;
  // The 4 bytes of LAST are given in host order and come out high byte first: 258 becomes 00 00 01
  // 02.
  const void* data[2] = {"ab", &last};
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(
      0, construct_page_kform(&out, &length, nullptr, 7, 0, 8, 9, 2, ids, offsets, lengths, data));
  // Record type 0 is replaced by 0x67, the 103 of PAGE; the next call passes 200 and gets C8. Only
  // the partial class HEADLINE has offset and length in the record. LAST is written as a plain
  // field, without the ones given for it.
  EXPECT_EQ(
      "0F A1 00 07 0F A2 00 67 0F A3 00 08 0F A5 00 09 "
      "00 23 00 03 00 02 61 62 00 20 00 00 01 02 00 00",
      Hex(out, length));
  ASSERT_EQ(0, construct_page_kform(&out, &length, nullptr, 7, 200, 8, 9, 0, ids, offsets, lengths,
                                    data));
  EXPECT_EQ("0F A1 00 07 0F A2 00 C8 0F A3 00 08 0F A5 00 09 00 00", Hex(out, length));
  // An update that passes 20480 bytes is refused.
  std::vector<uint16_t> many(520, kHeadline);
  std::vector<int16_t> zeros(520, 0), forty(520, 40);
  std::string text(40, 'p');
  std::vector<const void*> ptrs(520, text.data());
  ASSERT_EQ(0, construct_page_kform(&out, &length, nullptr, 1, 0, 0, 0, 425, many.data(),
                                    zeros.data(), forty.data(), ptrs.data()));
  // Each entry takes 2 bytes for id, offset and length each and 40 of text, 46 in all, so 425
  // entries give 19568 bytes. 520 entries would need 23938 and pass the limit of 20480.
  EXPECT_EQ(16 + 425 * 46 + 2, length);
  EXPECT_EQ(1, construct_page_kform(&out, &length, nullptr, 1, 0, 0, 0, 520, many.data(),
                                    zeros.data(), forty.data(), ptrs.data()));
  EXPECT_NE(std::string::npos, Errors().find("Mox_api (nrti): page update too long"));
  // There is no class with id 50, so the builder has no size or kind for the field and returns 1.
  const uint16_t unknown[1] = {50};
  EXPECT_EQ(1, construct_page_kform(&out, &length, nullptr, 1, 0, 0, 0, 1, unknown, zeros.data(),
                                    forty.data(), ptrs.data()));
}

}  // namespace
