// The packed permission list: exact bytes, decoding, damage and skipped
// entries; record subjects and the bounded configuration texts.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "ea/ea_perm.h"

namespace {

// Equality covers all five members, so comparing an entry or a whole list of them also catches a
// wrong operation or two texts that changed places.
struct Entry {
  int operation;
  std::string method, service, scope, cbe;
  bool operator==(const Entry& o) const {
    return operation == o.operation && method == o.method && service == o.service &&
           scope == o.scope && cbe == o.cbe;
  }
};

// Reached through the decoder's closure pointer. An entry whose method equals a non-empty
// refuse_method is answered with EA_ERR_BAD_PARAM and not stored; any other is stored first and
// then answered with `answer`.
struct Sink {
  std::vector<Entry> entries;
  Ea_Errorcode_enum answer = EA_OK;
  std::string refuse_method;  // answered with EA_ERR_BAD_PARAM
};

// The texts are copied into std::string, so the stored entries outlive the work area that Decode
// frees on return. This needs non-null, NUL-terminated arguments, even for empty texts.
Ea_Errorcode_enum Collect(void* closure, int operation, const char* method, const char* service,
                          const char* scope, const char* cbe) {
  auto* sink = static_cast<Sink*>(closure);
  if (!sink->refuse_method.empty() && method == sink->refuse_method) return EA_ERR_BAD_PARAM;
  sink->entries.push_back({operation, method, service, scope, cbe});
  return sink->answer;
}

// Each call appends at `len` and moves it on, so one buffer takes the whole list in order. A
// failed pack is reported without ending the loop, and the result is cut to the bytes actually
// used.
std::vector<uint8_t> Pack(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out(EA_PERM_LIST_CAPACITY);
  uint32_t len = 0;
  for (const Entry& e : entries) {
    EXPECT_EQ(_Ea_PermList_Pack(out.data(), static_cast<uint32_t>(out.size()), &len, e.operation,
                                e.method.c_str(), e.service.c_str(), e.scope.c_str(),
                                e.cbe.c_str()),
              0);
  }
  out.resize(len);
  return out;
}

// Decodes from a heap copy of exactly the field's bytes, so that any read
// past the field is caught.
Ea_StateChangeCode Decode(const std::vector<uint8_t>& field, uint32_t perm_len, Sink* sink,
                          _Ea_PermDecode_struct* counts = nullptr) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[field.size() + 1]);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!field.empty()) std::memcpy(copy.get(), field.data(), field.size());
  // A new work area for each call, so no text from an earlier decode can carry over into this one.
  auto work = std::make_unique<_Ea_PermWork_struct>();
  return _Ea_PermList_Decode(copy.get(), static_cast<uint32_t>(field.size()), perm_len, work.get(),
                             Collect, sink, counts);
}

// Lengths are two bytes, high byte first, and texts of odd length get one zero byte so that the
// next length starts at an even offset. Here "subscribe" fills 4 to 12, byte 13 pads, the service
// length is at 14, the scope length at 20 and the empty cbe's length at 26, giving 28 bytes.
TEST(EaPermList, SubscribeEntryPacksToExactBytes) {
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x09, 0x73, 0x75, 0x62, 0x73, 0x63, 0x72,
                                         0x69, 0x62, 0x65, 0x00, 0x00, 0x03, 0x4D, 0x4F, 0x58, 0x00,
                                         0x00, 0x04, 0x45, 0x51, 0x2E, 0x2A, 0x00, 0x00};
  const std::vector<uint8_t> packed = Pack({{0, "subscribe", "MOX", "EQ.*", ""}});
  EXPECT_EQ(packed, expected);
  Sink sink;
  EXPECT_EQ(Decode(expected, 28, &sink), EA_STATECHANGE_UPDATE);
  ASSERT_EQ(sink.entries.size(), 1U);
  EXPECT_EQ(sink.entries[0], (Entry{0, "subscribe", "MOX", "EQ.*", ""}));
}

// The seven letters of "publish" end at offset 10, so byte 11 is padding and the service length
// falls on 12. The nine-letter method of the test above puts it at 14 instead.
TEST(EaPermList, PublishEntryHasServiceLengthAtTwelve) {
  const std::vector<uint8_t> packed = Pack({{1, "publish", "MOX", "A.B", "PRICE>1"}});
  ASSERT_GE(packed.size(), 16U);
  EXPECT_EQ(packed[0], 1);
  EXPECT_EQ(packed[2], 0);
  EXPECT_EQ(packed[3], 7);
  EXPECT_EQ(std::string(packed.begin() + 4, packed.begin() + 11), "publish");
  EXPECT_EQ(packed[12], 0);
  EXPECT_EQ(packed[13], 3);
  EXPECT_EQ(std::string(packed.begin() + 14, packed.begin() + 17), "MOX");
  EXPECT_EQ(packed.size() % 2, 0U);
  Sink sink;
  EXPECT_EQ(Decode(packed, static_cast<uint32_t>(packed.size()), &sink), EA_STATECHANGE_UPDATE);
  ASSERT_EQ(sink.entries.size(), 1U);
  EXPECT_EQ(sink.entries[0], (Entry{1, "publish", "MOX", "A.B", "PRICE>1"}));
}

// The last entry has four empty texts and still counts: its ten bytes, two of header and four zero
// lengths, are an entry and not an end mark.
TEST(EaPermList, EntriesInOrderAndEmptyList) {
  const std::vector<Entry> entries = {{0, "subscribe", "MOX", "EQ.*", ""},
                                      {1, "subscribe", "MOX", "EQ.*", ""},
                                      {0, "publish", "NEWS", "12-20", "A=1;B=\"x\""},
                                      {0, "", "", "", ""}};
  const std::vector<uint8_t> packed = Pack(entries);
  Sink sink;
  _Ea_PermDecode_struct counts{};
  EXPECT_EQ(Decode(packed, static_cast<uint32_t>(packed.size()), &sink, &counts),
            EA_STATECHANGE_UPDATE);
  EXPECT_EQ(sink.entries, entries);
  EXPECT_EQ(counts.entries, 4U);
  EXPECT_EQ(counts.skipped, 0U);

  Sink empty;
  EXPECT_EQ(Decode({}, 0, &empty), EA_STATECHANGE_UPDATE);
  EXPECT_TRUE(empty.entries.empty());
  // USER_PERM_LEN 0 with bytes in the field: nothing is decoded, and the
  // list that disagrees with its length is damaged.
  EXPECT_EQ(Decode(packed, 0, &empty), EA_STATECHANGE_DAMAGED);
  EXPECT_TRUE(empty.entries.empty());
}

TEST(EaPermList, DamagedLists) {
  const std::vector<uint8_t> one = Pack({{0, "subscribe", "MOX", "EQ.*", ""}});
  const std::vector<uint8_t> two =
      Pack({{0, "subscribe", "MOX", "EQ.*", ""}, {0, "publish", "MOX", "A.>", ""}});
  // Takes the vector by value, so each patched case starts from an intact copy of `one`. The
  // offsets 2, 14, 20 and 26 used below are those of its four length fields.
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t hi, uint8_t lo) {
    v[at] = hi;
    v[at + 1] = lo;
    return v;
  };
  // `decoded` separates damage found before the first entry from damage found after it. A length
  // of 30 over a 28-byte field, or one of 16002, yields nothing, although zero bytes alone would
  // read as empty entries. Cutting two bytes from `two` removes the last cbe length, so the first
  // entry has already been handed over. A scope length of 0xFFFF becomes 65536 when rounded up to
  // even, which is 0 in 16 bits, so the bound must hold without that wrap.
  const struct {
    const char* name;
    std::vector<uint8_t> field;
    uint32_t perm_len;
    size_t decoded;  // entries handed over before the damage
  } cases[] = {
      {"last entry runs past USER_PERM_LEN", two, static_cast<uint32_t>(two.size() - 2), 1},
      {"USER_PERM_LEN past the field", one, 30, 0},
      {"USER_PERM_LEN past the buffer", std::vector<uint8_t>(16002, 0), 16002, 0},
      {"padding past USER_PERM_LEN", one, 27, 0},
      {"header cut", one, 3, 0},
      {"method length past the list", with(one, 2, 0xFF, 0xF0), 28, 0},
      {"service length past the list", with(one, 14, 0x00, 0x20), 28, 0},
      {"scope length wraps", with(one, 20, 0xFF, 0xFF), 28, 0},
      {"cbe length past the list", with(one, 26, 0x00, 0x02), 28, 0},
      {"bytes past USER_PERM_LEN", two, static_cast<uint32_t>(one.size()), 1},
      {"two bytes after an entry",
       [&] {
         auto v = one;
         v.push_back(0);
         v.push_back(0);
         return v;
       }(),
       30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    EXPECT_EQ(Decode(c.field, c.perm_len, &sink), EA_STATECHANGE_DAMAGED);
    EXPECT_EQ(sink.entries.size(), c.decoded);
  }
}

// The limits lie between 50 and 51 characters for a method and between 51 and 52 for a service. A
// longer text drops only its own entry: decoding goes on behind it, the result stays
// EA_STATECHANGE_UPDATE, and the sink never sees the entry.
TEST(EaPermList, OversizedTextsAreSkipped) {
  const std::string m50(50, 'm'), m51(51, 'm'), m60(60, 'm');
  const std::string s51(51, 's'), s52(52, 's');
  const std::vector<Entry> entries = {
      {0, m60, "MOX", "A", ""},       {0, m51, "MOX", "B", ""},       {0, m50, "MOX", "C", ""},
      {0, "subscribe", s52, "D", ""}, {0, "subscribe", s51, "E", ""},
  };
  const std::vector<uint8_t> packed = Pack(entries);
  Sink sink;
  _Ea_PermDecode_struct counts{};
  EXPECT_EQ(Decode(packed, static_cast<uint32_t>(packed.size()), &sink, &counts),
            EA_STATECHANGE_UPDATE);
  ASSERT_EQ(sink.entries.size(), 2U);
  EXPECT_EQ(sink.entries[0].scope, "C");
  EXPECT_EQ(sink.entries[1].scope, "E");
  EXPECT_EQ(counts.entries, 2U);
  EXPECT_EQ(counts.skipped, 3U);
}

// The sum is 2 for the header, 4 each for "a" and "M" with length and padding, 2 + 15986 for the
// scope and 2 for the empty cbe.
TEST(EaPermList, LongestScopeFits) {
  // 15986 characters: the longest that an entry of "a" on "M" fits in 16000 bytes.
  const std::vector<uint8_t> packed = Pack({{0, "a", "M", std::string(15986, 'x'), ""}});
  ASSERT_EQ(packed.size(), 16000U);
  Sink sink;
  EXPECT_EQ(Decode(packed, 16000, &sink), EA_STATECHANGE_UPDATE);
  ASSERT_EQ(sink.entries.size(), 1U);
  EXPECT_EQ(sink.entries[0].scope.size(), 15986U);
}

// EA_ERR_BAD_PARAM costs one entry, which is counted as skipped, and the third still arrives.
// EA_ERR_NOMEM ends the decode at once as damaged; the sink holds one entry because Collect stores
// before it answers.
TEST(EaPermList, CallbackAnswers) {
  const std::vector<uint8_t> packed = Pack({{0, "subscribe", "MOX", "A", ""},
                                            {0, "publish", "MOX", "B", ""},
                                            {0, "subscribe", "MOX", "C", ""}});
  Sink refuse;
  refuse.refuse_method = "publish";
  _Ea_PermDecode_struct counts{};
  EXPECT_EQ(Decode(packed, static_cast<uint32_t>(packed.size()), &refuse, &counts),
            EA_STATECHANGE_UPDATE);
  EXPECT_EQ(refuse.entries.size(), 2U);
  EXPECT_EQ(counts.skipped, 1U);

  Sink nomem;
  nomem.answer = EA_ERR_NOMEM;
  EXPECT_EQ(Decode(packed, static_cast<uint32_t>(packed.size()), &nomem), EA_STATECHANGE_DAMAGED);
  EXPECT_EQ(nomem.entries.size(), 1U);
}

TEST(EaPermList, PackRefusesWhatDoesNotFit) {
  uint8_t out[28];
  uint32_t len = 0;
  // One byte short of the 28 needed: the call fails and leaves `len` as it was, so a caller can
  // keep what was packed before. The null cbe packs as an empty text, as the next call's 28 bytes
  // show.
  EXPECT_EQ(_Ea_PermList_Pack(out, 27, &len, 0, "subscribe", "MOX", "EQ.*", nullptr), -1);
  EXPECT_EQ(len, 0U);
  EXPECT_EQ(_Ea_PermList_Pack(out, 28, &len, 0, "subscribe", "MOX", "EQ.*", nullptr), 0);
  EXPECT_EQ(len, 28U);
  EXPECT_EQ(_Ea_PermList_Pack(out, 28, &len, 0, "", "", "", nullptr), -1);
  // An empty entry needs ten bytes and 27 are free, so room is not the reason for this refusal: an
  // entry cannot start at an odd offset.
  len = 1;
  EXPECT_EQ(_Ea_PermList_Pack(out, 28, &len, 0, "", "", "", nullptr), -1);
}

TEST(EaPermSubject, MakeUserSubject) {
  char buffer[EA_SUBJECT_AREA];
  EXPECT_EQ(make_user_subj(buffer, 0, "alice@desk1"), EA_OK);
  EXPECT_STREQ(buffer, "USER.PERM.alice@desk1.SYS");
  EXPECT_EQ(make_user_subj(buffer, 0, "+"), EA_OK);
  EXPECT_STREQ(buffer, "USER.PERM.+.SYS");
  // 10 + 489 + 4 + NUL = 504 fits; one more is refused and nothing is written.
  const std::string longest(489, 'u');
  EXPECT_EQ(make_user_subj(buffer, 0, longest.c_str()), EA_OK);
  EXPECT_EQ(std::string(buffer), "USER.PERM." + longest + ".SYS");
  // A marker in the first byte shows that the refused call left the buffer alone.
  buffer[0] = 'Z';
  EXPECT_EQ(make_user_subj(buffer, 0, std::string(490, 'u').c_str()), EA_ERR_BAD_PARAM);
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_EQ(make_user_subj(buffer, 0, nullptr), EA_ERR_BAD_PARAM);
  EXPECT_EQ(make_user_subj(nullptr, 0, "a"), EA_ERR_BAD_PARAM);
}

// The copy returns the length it kept, without the NUL it adds. It stops at an embedded NUL, so
// five bytes of "ab\0cd" give 2, and a null source gives an empty text whatever length is passed.
TEST(EaPermConfig, CutsAndCaps) {
  char out[EA_PERM_GROUP_MAX + 1];
  const std::string group70(70, 'g');
  EXPECT_EQ(_Ea_CopyCut(out, EA_PERM_GROUP_MAX, group70.data(), group70.size()), 63U);
  EXPECT_EQ(std::string(out), std::string(63, 'g'));
  EXPECT_EQ(_Ea_CopyCut(out, EA_PERM_GROUP_MAX, "ab\0cd", 5), 2U);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(_Ea_CopyCut(out, EA_PERM_GROUP_MAX, nullptr, 3), 0U);
  EXPECT_STREQ(out, "");

  EXPECT_EQ(_Ea_AdminCount(0), 0);
  EXPECT_EQ(_Ea_AdminCount(128), 128);
  EXPECT_EQ(_Ea_AdminCount(129), 128);
  EXPECT_EQ(_Ea_AdminCount(65535), 128);

  // The double blank and the trailing one must not produce empty ids. With room for two, the split
  // stops there and returns 2, not the four ids present.
  char text[] = "root  ops1 ops2 ops3 ";
  char* ids[EA_ADMIN_CAPACITY];
  ASSERT_EQ(_Ea_SplitAdmins(text, ids, 2), 2);
  EXPECT_STREQ(ids[0], "root");
  EXPECT_STREQ(ids[1], "ops1");
  // A second array keeps this case independent of anything the first split did to its writable
  // text.
  char text2[] = "root  ops1 ops2 ops3 ";
  ASSERT_EQ(_Ea_SplitAdmins(text2, ids, EA_ADMIN_CAPACITY), 4);
  EXPECT_STREQ(ids[3], "ops3");
  char blanks[] = "   ";
  EXPECT_EQ(_Ea_SplitAdmins(blanks, ids, EA_ADMIN_CAPACITY), 0);
}

}  // namespace
