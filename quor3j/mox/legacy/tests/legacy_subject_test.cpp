// Subjects of the legacy protocol: hashes, channel addresses, parsing,
// packing, matching, account subjects and error names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "mox/legacy/legacy_channels.h"
#include "mox/legacy/legacy_kform.h"
#include "mox/legacy/legacy_notify.h"
#include "mox/legacy/legacy_subject_int.h"
#include "legacy_record_layouts.h"

// legacy_c_headers_test.c, compiled as C.
extern "C" int legacy_c_smoke(void);
// Gives entry number which of the record layout list as the C compiler sees it; HeadersUsableFromC
// relies on getting 0 for the index just past the last entry.
extern "C" size_t legacy_c_layout(int which);

namespace {

// Sets the global mox_HashVersion for one scope. The old value is read in the initializer, before
// the body overwrites it, and the destructor puts it back however the scope ends, so no other test
// runs with a changed version.
struct HashVersion {
  explicit HashVersion(int v) : saved(mox_HashVersion) { mox_HashVersion = v; }
  ~HashVersion() { mox_HashVersion = saved; }
  int saved;
};

// The rows pair a subject with its expected hash. Kind 1 adds the bit 0x400000 to the hash of kind
// 0: 0x0D0043 becomes 0x4D0043, and the empty subject's 0x3FFFFF becomes 0x7FFFFF. A null text
// hashes like an empty one, and five parts give 0xFFFFFFFF.
TEST(LegacySubject, HashTable) {
  struct Case {
    int version;
    const char* text;
    int16_t kind;
    uint32_t hash;
  } cases[] = {
      {1, "A.B.C.D", 0, 0xD0043u}, {1, "A.B.C.D", 1, 0x4D0043u}, {1, "EQ...QUERY", 0, 0x2E3FFFu},
      {1, "EQ.ABC", 0, 0x2BFFFFu}, {3, "A.B.C.D", 0, 0x114043u}, {2, "A.B.C.D", 0, 0xD0043u},
      {7, "A.B.C.D", 0, 0xD0043u},  // any other version is version 1
      {1, "", 0, 0x3FFFFFu},       {1, "", 1, 0x7FFFFFu},        {1, "A.B.C.D.E", 0, 0xFFFFFFFFu},
      {1, nullptr, 0, 0x3FFFFFu},
  };
  for (const Case& c : cases) {
    HashVersion v(c.version);
    EXPECT_EQ(c.hash, quor_hash_subject(c.text, '.', c.kind, nullptr))
        << (c.text ? c.text : "null") << " version " << c.version;
  }
  // A parsed subject wins over the text.
  quor_subject s = *make_subject_from_string("A.B.C.D", '.');
  // The text would not give this hash: with '/' as delimiter it is one single part. The result can
  // only come from the parsed subject.
  EXPECT_EQ(0xD0043u, quor_hash_subject("garbage.x.y.z.w", '/', 0, &s));
  // Another delimiter.
  EXPECT_EQ(0xD0043u, quor_hash_subject("A/B/C/D", '/', 0, nullptr));
}

// A selector is the given top byte, the bit 0x800000 and the subject's hash. For A.B.C.D the data
// channel uses the kind 0 hash, 0x14000000 | 0x800000 | 0x0D0043 = 0x148D0043, and the
// subscription channel the kind 1 hash, which gives 0x14CD0043.
TEST(LegacySubject, ChannelAddresses) {
  quorHostId = 0x0100007Fu;  // 127.0.0.1 in network order
  unsigned char buf[128];
  ChannelValue* cv = reinterpret_cast<ChannelValue*>(buf);
  ASSERT_EQ(0, data_chan_from_subj(cv, "A.B.C.D", '.', 0x14));
  EXPECT_EQ(0x148D0043u, cv_Selector(cv));
  EXPECT_EQ(1, cv_QuickCheck(cv));
  ASSERT_EQ(0, data_chan_from_subj(cv, "EQ.ABC", '.', 0x14));
  EXPECT_EQ(0x14ABFFFFu, cv_Selector(cv));
  ASSERT_EQ(0, subsc_chan_from_subj(cv, "A.B.C.D", '.', 0x14));
  EXPECT_EQ(0x14CD0043u, cv_Selector(cv));
  EXPECT_EQ(106, data_chan_from_subj(cv, "A.B.C.D.E", '.', 0x14));
  // One part of 63 characters is one more than subject_parse accepts, so it fails with the same
  // code as five parts.
  EXPECT_EQ(106, subsc_chan_from_subj(cv, std::string(63, 'x').c_str(), '.', 0x14));
  // The host part holds quorHostId's bytes.
  unsigned char host[4];
  // Copying the bytes as they lie in memory keeps the comparison independent of the machine's byte
  // order.
  std::memcpy(host, &quorHostId, 4);
  ASSERT_EQ(0, data_chan_from_subj(cv, "A.B.C.D", '.', 0x14));
  EXPECT_EQ(0, std::memcmp(buf + cv->offC, host, 4));
  EXPECT_EQ(4u, cv->lenC);
}

// A text may have at most 62 characters, delimiters included, in at most four parts. The longest
// four-part text here is 20 + 1 + 20 + 1 + 10 + 1 + 9 = 62.
TEST(LegacySubject, ParseLimits) {
  SubjectParts p;
  std::string s62(62, 'a');
  EXPECT_EQ(0, subject_parse(&p, s62.c_str(), '.'));
  EXPECT_EQ(62, p.length[0]);
  EXPECT_EQ(-1, subject_parse(&p, std::string(63, 'a').c_str(), '.'));
  std::string four = std::string(20, 'a') + "." + std::string(20, 'b') + "." +
                     std::string(10, 'c') + "." + std::string(9, 'd');
  ASSERT_EQ(62u, four.size());
  ASSERT_EQ(0, subject_parse(&p, four.c_str(), '.'));
  EXPECT_EQ(4, p.count);
  EXPECT_STREQ(std::string(9, 'd').c_str(), p.part[3]);
  EXPECT_EQ(-1, subject_parse(&p, "a.b.c.d.e", '.'));
  // Four delimiters make five parts, so this is refused although every part is empty.
  EXPECT_EQ(-1, subject_parse(&p, "....", '.'));
  // An empty part in the middle counts and has length 0. Parts beyond count still read as empty
  // strings.
  ASSERT_EQ(0, subject_parse(&p, "EQ..N", '.'));
  EXPECT_EQ(3, p.count);
  EXPECT_EQ(2, p.length[0]);
  EXPECT_EQ(0, p.length[1]);
  EXPECT_STREQ("N", p.part[2]);
  EXPECT_STREQ("", p.part[3]);
  ASSERT_EQ(0, subject_parse(&p, "", '.'));
  EXPECT_EQ(1, p.count);
  EXPECT_EQ(nullptr, make_subject_from_string("a.b.c.d.e", '.'));
  quor_subject* all = make_subject_from_string(nullptr, '.');
  ASSERT_NE(nullptr, all);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(0, all->len[k]);
  quor_subject* q = make_subject_from_string("EQ..N.X", '.');
  ASSERT_NE(nullptr, q);
  // In a quor_subject a length counts the part's closing zero, so "EQ" has 3 and "N" has 2. An
  // empty part has 0 and takes no byte in data, which is why N follows EQ directly.
  const unsigned char lens[4] = {3, 0, 2, 2};
  EXPECT_EQ(0, std::memcmp(q->len, lens, 4));
  EXPECT_EQ(0, std::memcmp(q->data, "EQ\0N\0X\0\0", 8));
}

// Packs a text and returns just the bytes that the reported length covers. A refused text must
// therefore set length to 0, which shows here as an empty vector.
std::vector<unsigned char> Pack(const char* text) {
  unsigned char out[80];
  std::memset(out, 0xEE, sizeof out);
  uint16_t length = 0xFFFF;
  QUOR_PackSubject(nullptr, text, out, &length);
  return std::vector<unsigned char>(out, out + length);
}

// The packed form is a count byte, one length per part without its closing zero, then each part
// with its zero. EQ.ABC takes 1 + 2 + 3 + 4 = 10 bytes.
TEST(LegacySubject, Pack) {
  EXPECT_EQ((std::vector<unsigned char>{1, 0, 0}), Pack(""));
  EXPECT_EQ((std::vector<unsigned char>{2, 2, 3, 'E', 'Q', 0, 'A', 'B', 'C', 0}), Pack("EQ.ABC"));
  EXPECT_EQ((std::vector<unsigned char>{}), Pack("a.b.c.d.e"));
  // From a quor_subject: always four parts.
  quor_subject s = *make_subject_from_string("EQ.ABC", '.');
  unsigned char out[80];
  uint16_t length = 0;
  QUOR_PackSubject(&s, nullptr, out, &length);
  // The two empty parts add a length byte and a zero each, 14 bytes in all; the lengths 3 and 4
  // held in the quor_subject go out as 2 and 3.
  EXPECT_EQ((std::vector<unsigned char>{4, 2, 3, 0, 0, 'E', 'Q', 0, 'A', 'B', 'C', 0, 0, 0}),
            std::vector<unsigned char>(out, out + length));
  // An invalid text writes nothing.
  out[0] = 0x5A;
  QUOR_PackSubject(nullptr, "a.b.c.d.e", out, nullptr);
  EXPECT_EQ(0x5A, out[0]);
  EXPECT_EQ(0, make_comm_subj_from_string(out, &length, "A.B"));
  EXPECT_EQ(7, length);
}

// Code 117 stands for a count above 4 or for parts that need more bytes than are available; 106
// stands for a text over 63 characters. Two parts of 40 and 30 make 71 with their delimiter, hence
// 106, while {1, 63} is within the limit but needs 66 bytes and has 2, hence 117.
TEST(LegacySubject, Unpack) {
  struct Case {
    std::vector<unsigned char> bytes;
    int available;
    int result;
    const char* text;
    int used;
  } cases[] = {
      {{2, 2, 3, 'E', 'Q', 0, 'A', 'B', 'C', 0}, 10, 0, "EQ.ABC", 10},
      {{2, 2, 3, 'E', 'Q', 0, 'A', 'B', 'C', 0}, 9, 117, "", 0},
      {{1, 0, 0}, 3, 0, "", 3},
      {{0}, 1, 0, "", 1},
      {{0}, 0, 117, "", 0},
      {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 11, 117, "", 0},
      {{0x80, 0, 0}, 3, 117, "", 0},  // no longer a negative count
      {{0xFF}, 1, 117, "", 0},
      {{4, 0, 0}, 3, 117, "", 0},  // length bytes beyond the available ones
      {{1, 64}, 200, 106, "", 0},
      {{1, 63}, 2, 117, "", 0},
      {{2, 40, 30}, 200, 106, "", 0},
      {{1, 0xFF}, 300, 106, "", 0},  // a length is never negative
      {{4, 2, 3, 0, 0, 'E', 'Q', 0, 'A', 'B', 'C', 0, 0, 0}, 14, 0, "EQ.ABC", 14},
      {{4, 0, 0, 1, 0, 0, 0, 'N', 0, 0}, 10, 0, "..N", 10},
      {{3, 0, 0, 0, 0, 0, 0}, 7, 0, "", 7},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = c.bytes;
    // The largest available count in the table is 300, so no row announces more bytes than the
    // buffer holds.
    bytes.resize(300, 0);  // room past the available count is never read
    char text[64] = "unchanged";
    quor_subject s;
    uint16_t used = 0;
    int r = QUOR_UnpackSubject(&s, text, bytes.data(), c.available, &used);
    EXPECT_EQ(c.result, r) << c.text << " " << c.available;
    // Text and used are compared only on success; in the failing rows they are mere fillers.
    if (r == 0) {
      EXPECT_STREQ(c.text, text);
      EXPECT_EQ(c.used, used);
    }
  }
  // 63 characters in one part fill the 64 bytes.
  std::vector<unsigned char> big = {1, 63};
  big.insert(big.end(), 63, 'z');
  big.push_back(0);
  char text[64];
  quor_subject s;
  ASSERT_EQ(0, QUOR_UnpackSubject(&s, text, big.data(), static_cast<int>(big.size()), nullptr));
  EXPECT_EQ(std::string(63, 'z'), text);
  EXPECT_EQ(64, s.len[0]);
}

// An empty part matches whatever the other subject has there, in either direction. Other parts
// must be equal in full: AB does not match ABC.
TEST(LegacySubject, MatchAndWildcards) {
  quor_subject a = *make_subject_from_string("EQ..N", '.');
  quor_subject b = *make_subject_from_string("EQ.ABC.N", '.');
  quor_subject c = *make_subject_from_string("EQ.ABD.N", '.');
  quor_subject d = *make_subject_from_string("EQ.AB.N", '.');
  EXPECT_EQ(1, subject_match(&a, &b));
  EXPECT_EQ(1, subject_match(&b, &a));
  EXPECT_EQ(0, subject_match(&b, &c));
  EXPECT_EQ(0, subject_match(&b, &d));
  EXPECT_EQ(1, subject_match(&b, &b));
  // A subject has wildcards when one of its four parts is empty or absent, so A.B.C counts. A text
  // that cannot be parsed answers 0.
  struct W {
    const char* text;
    int result;
  } cases[] = {{nullptr, 1}, {"", 1},       {"A.B.C.D", 0},
               {"A.B.C", 1}, {"A..C.D", 1}, {"a.b.c.d.e", 0}};
  for (const W& w : cases) EXPECT_EQ(w.result, subject_has_wildcards(w.text, '.'));
  EXPECT_EQ(0, subject_has_wildcards("A/B/C/D", '/'));
  // All four parts are printed, so three delimiters appear even when the last part is empty.
  EXPECT_STREQ("EQ..N.", make_printable_subject(&a, '.'));
  EXPECT_STREQ("EQ ABC N ", make_printable_subject(&b, ' '));
}

TEST(LegacySubject, Helpers) {
  char out[64];
  EXPECT_EQ(0, construct_mktdata_subject("EQ", nullptr, "IBM", "N", out));
  EXPECT_STREQ("EQ..IBM.N", out);
  std::string p30(30, 'p');
  EXPECT_EQ(0, construct_mktdata_subject(p30.c_str(), p30.c_str(), nullptr, nullptr, out));
  // The two long parts with their delimiter take 61 characters; the third part and its delimiter
  // make 63, which is refused. The output, still holding the previous text, is emptied.
  EXPECT_EQ(13, construct_mktdata_subject(p30.c_str(), p30.c_str(), "x", nullptr, out));
  EXPECT_STREQ("", out);
  // The outputs start as "x" so that an empty part is seen to be written and not just left alone.
  char o1[64] = "x", o2[64] = "x", o3[64] = "x", o4[64] = "x";
  EXPECT_EQ(0, get_quor_subject_attribs("EQ..IBM", o1, o2, o3, o4));
  EXPECT_STREQ("EQ", o1);
  EXPECT_STREQ("", o2);
  EXPECT_STREQ("IBM", o3);
  EXPECT_STREQ("", o4);
  EXPECT_EQ(-1, get_quor_subject_attribs("a.b.c.d.e", o1, o2, o3, o4));
}

// Here 1 means success and 0 failure. The lengths count the closing zero. The last part is split
// at the underscore: without one, user is null and even pid stays 0, while an underscore with
// nothing behind it gives an empty user of length 1.
TEST(LegacySubject, RefreshAccount) {
  QuorRefreshAcct a;
  ASSERT_EQ(1, Mox_GetRefreshAcct("_ZUBACCT_.hostx.myapp.1234_alice", &a));
  EXPECT_STREQ("hostx", a.host);
  EXPECT_EQ(6, a.hostLen);
  EXPECT_STREQ("myapp", a.app);
  EXPECT_EQ(6, a.appLen);
  EXPECT_EQ(1234, a.pid);
  EXPECT_STREQ("alice", a.user);
  EXPECT_EQ(6, a.userLen);
  ASSERT_EQ(1, Mox_GetRefreshAcct("_ZUBACCT_.h.a.1234", &a));
  EXPECT_EQ(nullptr, a.user);
  EXPECT_EQ(0, a.userLen);
  EXPECT_EQ(0, a.pid);
  EXPECT_STREQ("h", a.host);
  ASSERT_EQ(1, Mox_GetRefreshAcct("_ZUBACCT_.h.a.77_", &a));
  EXPECT_EQ(77, a.pid);
  EXPECT_STREQ("", a.user);
  EXPECT_EQ(1, a.userLen);
  // A nonzero pid beforehand shows that a failed call clears the record.
  a.pid = 5;
  EXPECT_EQ(0, Mox_GetRefreshAcct("a.b.c.d.e", &a));
  EXPECT_EQ(0, a.pid);
  EXPECT_EQ(nullptr, a.host);
}

// Codes without a name of their own, such as the gap at 105 and negative ones, give
// QUOR_ERROR_UNKNOWN.
TEST(LegacySubject, ErrorNames) {
  struct E {
    int code;
    const char* name;
  } cases[] = {{0, "QUOR_OK"},
               {102, "QUOR_ERROR_DATA_TOO_LONG"},
               {103, "QUOR_ERROR_CHAN_INIT_FAILED"},
               {104, "QUOR_ERROR_BAD_CHANNEL"},
               {106, "QUOR_ERROR_SUBJECT_TOO_LONG"},
               {107, "QUOR_ERROR_INCOMPATIBLE_VERSION"},
               {108, "QUOR_ERROR_BAD_MAGIC_NUMBER"},
               {110, "QUOR_ERROR_OUT_OF_MEMORY"},
               {111, "QUOR_ERROR_BAD_SUBJECT_NODE"},
               {112, "QUOR_ERROR_BAD_SUBSC_NODE"},
               {114, "QUOR_ERROR_BAD_ARGUMENT"},
               {116, "QUOR_ERROR_EVM_FAILURE"},
               {117, "QUOR_ERROR_MALFORMED_PACKET"},
               {149, "QUOR_ERROR_UNKNOWN"},
               {105, "QUOR_ERROR_UNKNOWN"},
               {-1, "QUOR_ERROR_UNKNOWN"}};
  for (const E& e : cases) EXPECT_STREQ(e.name, quor_errstr(e.code)) << e.code;
}

// The installed headers compile as C; a C program calls the functions and
// sees the records with the layouts C++ gives them.
TEST(LegacySubject, HeadersUsableFromC) {
  EXPECT_EQ(0, legacy_c_smoke());
  const size_t layout[] = {LEGACY_RECORD_LAYOUTS};
  for (int i = 0; i < static_cast<int>(sizeof layout / sizeof layout[0]); i++)
    EXPECT_EQ(layout[i], legacy_c_layout(i)) << "record " << i;
  // A 0 just past the end shows that the C list has no further entries.
  EXPECT_EQ(0u, legacy_c_layout(static_cast<int>(sizeof layout / sizeof layout[0])));
}

}  // namespace
