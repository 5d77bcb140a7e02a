// Quor3 protocol message validation: one table of cases per kind at levels
// 0, 1 and 2 (result and the warning and error texts word for word), the
// reporter's answer to warnings, the levels, buffers that are not protocol
// messages, and the bounds of lengths and composed names.
#include "mox/quor3valid/Quor3Validator.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "msg/tests/validate_util.h"

namespace {

using validate_test::Call;
using validate_test::E;
using validate_test::Recorder;
using validate_test::W;
using Bytes = std::vector<char>;

// --- building messages: one F appends one field.
struct F {
  // A field is kept as an action and not as bytes, so one F can be appended to many messages;
  // kPubMagic goes into dozens of cases. The lambdas capture by value, which for a const char*
  // means the pointer alone: names and texts must stay alive until Pack or Nest has run them.
  std::function<void(MoxMsg&)> add;
};
// The cast picks the Append overload and with it the field's size, here one byte. The size checks
// depend on this: U8("T", 1) in a subscription is reported as size 1 where 2 is required. Values
// above 255 would lose their high bits.
F U8(const char* n, unsigned v) {
  return {[=](MoxMsg& m) { m.Append(n, static_cast<unsigned char>(v)); }};
}
// Two bytes on the wire, the width the magic field and the group numbers must have. Where one or
// two bytes are allowed, this gives the wide form, as in U16("S", 0x157).
F U16(const char* n, unsigned v) {
  return {[=](MoxMsg& m) { m.Append(n, static_cast<unsigned short>(v)); }};
}
// Four bytes: right for U and A.P, and the easy way to a wrong width for fields limited to one or
// two bytes.
F U32(const char* n, uint32_t v) {
  return {[=](MoxMsg& m) { m.Append(n, v); }};
}
// Appends without a hint, so a rule that demands one sees the hint type NODATA.
F Str(const char* n, const char* text) {
  return {[=](MoxMsg& m) { m.Append(n, text); }};
}
// The overload with a hint carries a single hint byte of value 1. The explicit size counts the
// terminating zero, so "ok" is stored as 3 bytes; leaving out the + 1 would append an unterminated
// string.
F Str(std::string n, const char* text, MoxMsg_type hint) {
  return {[=](MoxMsg& m) {
    // Static, so the address handed to Append stays valid however long it is used.
    static const unsigned char h = 1;
    m.Append(n.c_str(), MOXMSG_STRING, uint32_t(strlen(text) + 1), text, hint, 1, &h);
  }};
}
// The type has to be named here: the same unsigned char passed through U8 becomes a UINT field,
// and the subject rule accepts nothing but BOOLEAN.
F Bool(const char* n) {
  return {[=](MoxMsg& m) { m.Append(n, MOXMSG_BOOLEAN, static_cast<unsigned char>(1)); }};
}
// The bytes are captured by value, so the field owns its data and may be built from a temporary
// such as Pack(...). With the default hint of NODATA the field is appended without any hint.
F Opq(std::string n, Bytes v, MoxMsg_type hint = MOXMSG_NODATA) {
  return {[=](MoxMsg& m) {
    static const unsigned char h = 1;
    // data() of an empty vector may be null; the literal gives a real address to go with size 0,
    // which is how the cases with an empty item are made.
    const char* data = v.empty() ? "" : v.data();  // an empty value still has an address
    // NODATA selects the call without hint arguments, so that a missing hint is really missing and
    // not a hint of type NODATA with one byte.
    if (hint == MOXMSG_NODATA)
      m.Append(n.c_str(), MOXMSG_OPAQUE, uint32_t(v.size()), data);
    else
      m.Append(n.c_str(), MOXMSG_OPAQUE, uint32_t(v.size()), data, hint, 1, &h);
  }};
}
// Fields go in by list order, which matters because "M" must come first. The packed bytes are
// copied out while m still exists, so the result doesn't depend on the message's lifetime.
Bytes Pack(const std::vector<F>& fields) {
  MoxMsg m;
  for (const F& f : fields) f.add(m);
  const char* p = m.Packed();
  return Bytes(p, p + m.PackSize());
}
// Builds the inner message first and appends it as one field of type MESSAGE. An empty list gives
// a nested message without fields, which the cases use for "nothing subscribed" or "nothing
// published". It can be nested further, as any F can.
F Nest(const char* n, std::vector<F> inner) {
  return {[=](MoxMsg& m) {
    MoxMsg sub;
    for (const F& f : inner) f.add(sub);
    m.Append(n, &sub);
  }};
}

// Objects at namespace scope in one source file are initialized in order of definition. These
// constants are copied into the case tables below, so they must stay above them; moved below, the
// tables would copy objects not yet constructed.
const F kSubMagic = U16("M", 0x5A88);
const F kPubMagic = U16("M", 0x5A89);
// A small well-formed message used as item data. At levels 1 and 2 the data of publication and
// contribution items is unpacked, so arbitrary bytes would not do for the valid cases.
const Bytes kData = Pack({U8("BID", 5)});
// Six bytes that don't start like a message. The first four, h e l l, are 68 65 6c 6c, which is
// the number in the expected "Magic number mismatch (68656c6c)." texts.
const Bytes kNotMox = {'h', 'e', 'l', 'l', 'o', '!'};

// --- the table
enum Kind { kSub, kPub, kContrib, kReply, kGroup, kList };
// Indexed by Kind, so the order must follow the enumerators. The names appear in test names and
// failure output, not in the expected texts, which use the validator's own kind names.
const char* const kKindNames[] = {"Sub", "Pub", "Contrib", "ContribReply", "Group", "ServiceList"};

// Maps a Kind to its Validate call. The buffer is taken by non-const reference because those calls
// want a char*; an empty one is passed as null with size 0.
MoxErr ValidateAs(Quor3Validator& v, Kind kind, Bytes& b) {
  const uint32_t n = uint32_t(b.size());
  char* p = b.empty() ? nullptr : b.data();
  // Without a default label a compiler can warn when a new Kind lacks its case.
  switch (kind) {
    case kSub: return v.ValidateSubMsg(p, n);
    case kPub: return v.ValidatePubMsg(p, n);
    case kContrib: return v.ValidateContribMsg(p, n);
    case kReply: return v.ValidateContribReplyMsg(p, n);
    case kGroup: return v.ValidateGroupMsg(p, n);
    case kList: return v.ValidateServiceListMsg(p, n);
  }
  // Reached only with a value that is no enumerator; it also gives the function a return on every
  // path.
  return MoxErr();
}

// Warnings and errors only (the information texts are checked apart).
std::vector<Call> Findings(const Recorder& r) {
  // Keeps the order of the calls, so comparing the result with an expected list checks sequence as
  // well as text and number of findings.
  std::vector<Call> out;
  for (const Call& c : r.calls)
    if (c.kind != 'I') out.push_back(c);
  return out;
}

// One message with the outcome expected at the listed levels. Where the outcome depends on the
// level, two entries share a label and split the levels between them. The code is 0, 14 or 15, and
// findings lists warnings and errors in the order they must be reported.
struct Case {
  const char* label;
  Kind kind;
  std::vector<int> levels;
  std::vector<F> fields;
  int32_t code;
  std::vector<Call> findings;
};
// googletest finds this by argument-dependent lookup and prints it for the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << kKindNames[c.kind] << "/" << c.label << " at levels";
  for (int level : c.levels) *os << " " << level;
  *os << " -> " << c.code;
}

// The parameter is a whole Case, so one test covers all levels of an entry.
class Quor3ValidatorTable : public ::testing::TestWithParam<Case> {};

TEST_P(Quor3ValidatorTable, ResultAndTexts) {
  const Case& c = GetParam();
  for (int level : c.levels) {
    // The levels share one test body, so a failure needs this trace to tell which of them it came
    // from.
    SCOPED_TRACE("level " + std::to_string(level));
    // A new recorder for each level keeps the findings apart. It is declared before the validator
    // that holds a pointer to it, and so is destroyed after it.
    Recorder rec;
    Quor3Validator v(level, &rec);
    // Packed anew for each level, so no level can see changes made to the buffer during an earlier
    // one.
    Bytes b = Pack(c.fields);
    const MoxErr r = ValidateAs(v, c.kind, b);
    EXPECT_EQ(r.family, 9);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(Findings(rec), c.findings);
  }
}

// googletest requires unique names made of letters, digits and underscores, so labels must keep to
// these. The level suffix separates entries sharing a label: "pub_magic" becomes Sub_pub_magic_L0
// and Sub_pub_magic_L12.
std::string Name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(kKindNames[info.param.kind]) + "_" + info.param.label + "_L";
  for (int level : info.param.levels) name += std::to_string(level);
  return name;
}

// A case runs at kAll when the level makes no difference, as with missing fields or wrong types
// and sizes. It is split into kZero and kHigh when the result rests on a value or on unpacking
// nested data, which level 0 leaves alone.
const std::vector<int> kAll = {0, 1, 2};
const std::vector<int> kZero = {0};
const std::vector<int> kHigh = {1, 2};

// A service list is a packed message placed in the opaque field D, so it goes through Pack first
// and Opq later. Each service in it is a nested message with the three strings; the service's own
// field name is free, as LongestNamesStayWhole shows.
const Bytes kServices =
    Pack({Nest("SVC", {Str("TYPE", "ZUB"), Str("STATE", "UP"), Str("INFRASTRUCTURE", "X")})});

// A native message whose header claims more bytes than the field holds.
const Bytes kShortHeader = {char(0xCE), char(0x13), char(0xAA), char(0x1F), 1, 0, 0, 0, 50, 0, 0};

// The structural errors hold at all levels, while the values of M and T count from level 1 on: T =
// 3 passes at level 0 and gives "(0x3)" above it, and T = 132 is accepted throughout. The magic
// field has its own rules: a correct M in second place is reported as missing, and its type and
// size are checked even at level 0.
const Case kSubCases[] = {
    {"valid", kSub, kAll, {kSubMagic, U16("T", 1), Nest("S", {Bool("A.B"), Bool("C.D")})}, 0, {}},
    {"pub_magic", kSub, kZero, {kPubMagic, U16("T", 1), Nest("S", {Bool("A")})}, 0, {}},
    {"pub_magic", kSub, kHigh, {kPubMagic, U16("T", 1), Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: Incorrect data for field M (0x5a89). The correct data must be "
        "MOX_QUOR3_SUB_MAGIC (0x5a88).")}},
    {"no_subject", kSub, kAll, {kSubMagic, U16("T", 1), Nest("S", {})}, 14,
     {W("SubMsg: No subject being subscribed in field S")}},
    {"subject_not_boolean", kSub, kAll, {kSubMagic, U16("T", 1), Nest("S", {Str("A", "x")})}, 15,
     {E("SubMsg: Incorrect type for field S.A (STRING). The correct type must be BOOLEAN.")}},
    {"unknown_request", kSub, kZero, {kSubMagic, U16("T", 3), Nest("S", {Bool("A")})}, 0, {}},
    {"unknown_request", kSub, kHigh, {kSubMagic, U16("T", 3), Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: Incorrect data for field T (0x3).")}},
    {"snapshot_request", kSub, kAll, {kSubMagic, U16("T", 132), Nest("S", {Bool("A")})}, 0, {}},
    {"request_one_byte", kSub, kAll, {kSubMagic, U8("T", 1), Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: Incorrect size for field T (1). The correct size must be 2 byte(s).")}},
    {"no_request", kSub, kAll, {kSubMagic, Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: No necessary field T")}},
    {"no_subjects", kSub, kAll, {kSubMagic, U16("T", 1)}, 15, {E("SubMsg: No necessary field S")}},
    {"port_two_bytes", kSub, kAll,
     {kSubMagic, U16("T", 1), Nest("A", {Str("U", "u"), U16("P", 7)}), Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: Incorrect size for field A.P (2). The correct size must be 4 byte(s).")}},
    {"magic_second", kSub, kAll, {U16("T", 1), kSubMagic, Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: No necessary field M. It must be the first field.")}},
    {"magic_one_byte", kSub, kAll, {U8("M", 0x5A), U16("T", 1), Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: Incorrect size for field M (1). The correct size must be 2 byte(s).")}},
    {"magic_string", kSub, kAll, {Str("M", "x"), U16("T", 1), Nest("S", {Bool("A")})}, 15,
     {E("SubMsg: Incorrect type for field M (STRING). The correct type must be UINT.")}},
};
// The first argument prefixes the test names, for example
// Sub/Quor3ValidatorTable.ResultAndTexts/Sub_valid_L012, so one kind can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Sub, Quor3ValidatorTable, ::testing::ValuesIn(kSubCases), Name);

// T = 18 turns the message into a rename: items must then be STRING instead of OPAQUE and the
// texts start with "RenameMsg". Status values are judged by their low byte, so 0x157 passes as
// 0x57 (87) while 88 is refused. An item without data, even a nested message with no fields, gives
// the warning and no type error. In rename_status_88 the warning precedes the error, which fixes
// the order: items first, then the value of S.
const Case kPubCases[] = {
    {"valid", kPub, kAll,
     {kPubMagic, U8("T", 1), U8("C", 0), U8("S", 0), U16("G", 3), U32("U", 9), Str("F", "f"),
      U8("t", 7), Nest("A", {Str("U", "u"), U32("P", 1)}), Nest("D", {Opq("X.Y", kData)})},
     0, {}},
    {"no_type", kPub, kAll, {kPubMagic, Nest("D", {Opq("X", kData)})}, 0, {}},
    {"type_27", kPub, kZero, {kPubMagic, U8("T", 27), Nest("D", {Opq("X", kData)})}, 0, {}},
    {"type_27", kPub, kHigh, {kPubMagic, U8("T", 27), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect data for field T (0x1b). The correct data must be one of the "
        "MoxMsgType enum values.")}},
    {"type_string", kPub, kAll, {kPubMagic, Str("T", "1"), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect type for field T (STRING). The correct type must be UINT.")}},
    {"type_four_bytes", kPub, kAll, {kPubMagic, U32("T", 1), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect size for field T (4). The correct size must be 1 or 2 byte(s).")}},
    {"no_data", kPub, kAll, {kPubMagic, U8("T", 1), Nest("D", {})}, 14,
     {W("PubMsg: No data being published in field D")}},
    {"empty_item", kPub, kAll, {kPubMagic, U8("T", 1), Nest("D", {Opq("X", {})})}, 14,
     {W("PubMsg: No data being published in subject X")}},
    {"empty_message_item", kPub, kAll, {kPubMagic, U8("T", 1), Nest("D", {Nest("X", {})})}, 14,
     {W("PubMsg: No data being published in subject X")}},
    {"string_item", kPub, kAll, {kPubMagic, U8("T", 1), Nest("D", {Str("X", "v")})}, 15,
     {E("PubMsg: Incorrect type for field D.X (STRING). The correct type must be OPAQUE.")}},
    {"no_D", kPub, kAll, {kPubMagic, U8("T", 1)}, 15, {E("PubMsg: No necessary field D")}},
    {"C_3", kPub, kZero, {kPubMagic, U8("C", 3), Nest("D", {Opq("X", kData)})}, 0, {}},
    {"C_3", kPub, kHigh, {kPubMagic, U8("C", 3), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect data for field C (0x3).")}},
    {"status_88", kPub, kHigh, {kPubMagic, U8("S", 88), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect data for field S (0x58). The correct data must be one of the "
        "MoxRecStatus enum values.")}},
    {"status_low_byte", kPub, kHigh, {kPubMagic, U16("S", 0x157), Nest("D", {Opq("X", kData)})},
     0, {}},
    {"data_type_8", kPub, kHigh, {kPubMagic, U8("t", 8), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect data for field t (0x8). The correct data must be one of the "
        "KmvsDataType enum values.")}},
    {"I_four_bytes", kPub, kAll, {kPubMagic, U32("I", 1), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect size for field I (4). The correct size must be 1 or 2 byte(s).")}},
    {"E_four_bytes", kPub, kAll, {kPubMagic, U32("E", 1), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect size for field E (4). The correct size must be 1 or 2 byte(s).")}},
    {"t_eight_bytes", kPub, kAll,
     {kPubMagic, {[](MoxMsg& m) { m.Append("t", 1ull); }}, Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect size for field t (8). The correct size must be 1, 2, or 4 byte(s).")}},
    {"G_one_byte", kPub, kAll, {kPubMagic, U8("G", 1), Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect size for field G (1). The correct size must be 2 byte(s).")}},
    {"item_not_a_message", kPub, kZero, {kPubMagic, Nest("D", {Opq("X", kNotMox)})}, 0, {}},
    {"item_not_a_message", kPub, kHigh, {kPubMagic, Nest("D", {Opq("X", kNotMox)})}, 15,
     {E("Magic number mismatch (68656c6c)."), E("PubMsg: Incorrect published data format.")}},
    // The item is unpacked with its own size: its header's larger length is
    // refused, although the bytes of the next item follow it.
    {"item_longer_than_field", kPub, kHigh,
     {kPubMagic, Nest("D", {Opq("X", kShortHeader), Opq("Y", Bytes(80, 'y'))})}, 15,
     {E("MoxMsg: MoxMsg size (50) exceeded external buffer size (11).", 5, 50, 11),
      E("PubMsg: Incorrect published data format.")}},
    {"rename", kPub, kAll, {kPubMagic, U8("T", 18), U8("S", 0), Nest("D", {Str("OLD", "NEW")})}, 0,
     {}},
    {"rename_opaque_item", kPub, kAll, {kPubMagic, U8("T", 18), Nest("D", {Opq("X", kData)})}, 15,
     {E("RenameMsg: Incorrect type for field D.X (OPAQUE). The correct type must be STRING.")}},
    {"rename_no_data", kPub, kAll, {kPubMagic, U8("T", 18), Nest("D", {})}, 14,
     {W("RenameMsg: No data being published for rename in field D")}},
    {"rename_status_88", kPub, kHigh, {kPubMagic, U8("T", 18), U8("S", 88), Nest("D", {})}, 15,
     {W("RenameMsg: No data being published for rename in field D"),
      E("RenameMsg: Incorrect data for field S (0x58). The correct data must be one of the "
        "MoxRecStatus enum values.")}},
    {"rename_status_four_bytes", kPub, kAll,
     {kPubMagic, U8("T", 18), U32("S", 1), Nest("D", {Str("A", "B")})}, 15,
     {E("RenameMsg: Incorrect size for field S (4). The correct size must be 1 or 2 byte(s).")}},
    {"sub_magic", kPub, kHigh, {kSubMagic, Nest("D", {Opq("X", kData)})}, 15,
     {E("PubMsg: Incorrect data for field M (0x5a88). The correct data must be "
        "MOX_QUOR3_PUB_MAGIC (0x5a89).")}},
};
INSTANTIATE_TEST_SUITE_P(Pub, Quor3ValidatorTable, ::testing::ValuesIn(kPubCases), Name);

// Items must be OPAQUE and also carry a hint of type OPAQUE, so the valid ones pass the third
// argument to Opq; without it the report names NODATA. An empty item with the right hint is still
// just a warning. Contributions use the publication magic, hence the refusal of kSubMagic at
// levels 1 and 2.
const Case kContribCases[] = {
    {"valid", kContrib, kAll,
     {kPubMagic, Nest("A", {Str("U", "u"), Str("H", "h")}),
      Nest("C", {Opq("X.Y", kData, MOXMSG_OPAQUE)})},
     0, {}},
    {"no_data", kContrib, kAll, {kPubMagic, Nest("C", {})}, 14,
     {W("ContribMsg: No data being contributed in field C")}},
    {"no_C", kContrib, kAll, {kPubMagic}, 15, {E("ContribMsg: No necessary field C")}},
    {"item_without_hint", kContrib, kAll, {kPubMagic, Nest("C", {Opq("X", kData)})}, 15,
     {E("ContribMsg: Incorrect hint type for field C.X (NODATA). The correct hint type must be "
        "OPAQUE.")}},
    {"empty_item", kContrib, kAll, {kPubMagic, Nest("C", {Opq("X", {}, MOXMSG_OPAQUE)})}, 14,
     {W("ContribMsg: No data being contributed in subject X")}},
    {"item_not_a_message", kContrib, kZero,
     {kPubMagic, Nest("C", {Opq("X", kNotMox, MOXMSG_OPAQUE)})}, 0, {}},
    {"item_not_a_message", kContrib, kHigh,
     {kPubMagic, Nest("C", {Opq("X", kNotMox, MOXMSG_OPAQUE)})}, 15,
     {E("Magic number mismatch (68656c6c)."), E("ContribMsg: Incorrect contributed data format.")}},
    {"sub_magic", kContrib, kHigh, {kSubMagic, Nest("C", {Opq("X", kData, MOXMSG_OPAQUE)})}, 15,
     {E("ContribMsg: Incorrect data for field M (0x5a88). The correct data must be "
        "MOX_QUOR3_PUB_MAGIC (0x5a89).")}},
};
INSTANTIATE_TEST_SUITE_P(Contrib, Quor3ValidatorTable, ::testing::ValuesIn(kContribCases), Name);

// Reply with both control fields in one byte and a correct item, so that only the two values vary.
// Cases about widths or items build their fields by hand.
std::vector<F> Reply(unsigned t, unsigned s) {
  return {kPubMagic, U8("T", t), U8("S", s), Nest("D", {Str("X.Y", "ok", MOXMSG_OPAQUE)})};
}
// The values 0x50 and 0x15 lie right beside accepted ones (0x51 and 0x14), so a check that is off
// by one would show. T and S are optional: no_data has neither and draws only the warning about D.
// Items are the reverse of a publication's, STRING with an OPAQUE hint.
const Case kReplyCases[] = {
    {"ack", kReply, kAll, Reply(0x14, 0x51), 0, {}},
    {"nack", kReply, kAll, Reply(0x14, 0x52), 0, {}},
    {"status_50", kReply, kZero, Reply(0x14, 0x50), 0, {}},
    {"status_50", kReply, kHigh, Reply(0x14, 0x50), 15,
     {E("ContribReplyMsg: Incorrect data for field S (0x50). The correct data must be "
        "MOX_STATUS_OK (0x00), MOX_STATUS_CONTRIB_ACK (0x51), or MOX_STATUS_CONTRIB_NACK "
        "(0x52).")}},
    {"type_15", kReply, kHigh, Reply(0x15, 0x51), 15,
     {E("ContribReplyMsg: Incorrect data for field T (0x15). The correct data must be "
        "MOX_MSG_CONTRIB_REPLY (0x14).")}},
    {"type_four_bytes", kReply, kAll,
     {kPubMagic, U32("T", 0x14), Nest("D", {Str("X", "ok", MOXMSG_OPAQUE)})}, 15,
     {E("ContribReplyMsg: Incorrect size for field T (4). The correct size must be 1 or 2 "
        "byte(s).")}},
    {"status_four_bytes", kReply, kAll,
     {kPubMagic, U32("S", 0x51), Nest("D", {Str("X", "ok", MOXMSG_OPAQUE)})}, 15,
     {E("ContribReplyMsg: Incorrect size for field S (4). The correct size must be 1 or 2 "
        "byte(s).")}},
    {"no_data", kReply, kAll, {kPubMagic, Nest("D", {})}, 14,
     {W("ContribReplyMsg: No data being acknowledged in field D")}},
    {"item_without_hint", kReply, kAll, {kPubMagic, Nest("D", {Str("X", "ok")})}, 15,
     {E("ContribReplyMsg: Incorrect hint type for field D.X (NODATA). The correct hint type "
        "must be OPAQUE.")}},
    {"item_opaque", kReply, kAll, {kPubMagic, Nest("D", {Opq("X", kData, MOXMSG_OPAQUE)})}, 15,
     {E("ContribReplyMsg: Incorrect type for field D.X (OPAQUE). The correct type must be "
        "STRING.")}},
};
INSTANTIATE_TEST_SUITE_P(ContribReply, Quor3ValidatorTable, ::testing::ValuesIn(kReplyCases),
                         Name);

// A group status message with the given MSG_TYPE and REC_STATUS fields.
std::vector<F> Status(F msgType, F recStatus) {
  // The two fields come in as F so that a case can change their value or their width. The rest is
  // fixed and correct, which leaves the passed fields as the sole cause of an error.
  return {kPubMagic, U8("GRP_MSG_TYPE", 0x15), msgType, recStatus, U16("OLD_GROUP", 3)};
}
// GRP_MSG_TYPE decides which further fields are needed: 0x15 takes MSG_TYPE, REC_STATUS and
// OLD_GROUP, 0x16 takes OLD_GROUP and NEW_GROUP, 0x17 takes SUBJECT and NEW_GROUP. An unknown 0x18
// passes at level 0 with no further fields. status_with_header holds the highest accepted values,
// 26 and 87; the cases with 27 (0x1b) and 88 (0x58) sit just past them.
const Case kGroupCases[] = {
    {"status", kGroup, kAll, Status(U8("MSG_TYPE", 1), U8("REC_STATUS", 0)), 0, {}},
    {"status_with_header", kGroup, kAll,
     {kPubMagic, U32("U", 1), Str("F", "f"), Opq("L", kData), U16("GRP_MSG_TYPE", 0x15),
      U16("MSG_TYPE", 26), U16("REC_STATUS", 87), U16("OLD_GROUP", 3)},
     0, {}},
    {"merge", kGroup, kAll,
     {kPubMagic, U16("GRP_MSG_TYPE", 0x16), U16("OLD_GROUP", 3), U16("NEW_GROUP", 4)}, 0, {}},
    {"change", kGroup, kAll,
     {kPubMagic, U8("GRP_MSG_TYPE", 0x17), Str("SUBJECT", "A.B"), U16("NEW_GROUP", 4)}, 0, {}},
    {"type_18", kGroup, kZero, {kPubMagic, U8("GRP_MSG_TYPE", 0x18)}, 0, {}},
    {"type_18", kGroup, kHigh, {kPubMagic, U8("GRP_MSG_TYPE", 0x18)}, 15,
     {E("GroupMsg: Incorrect data for field GRP_MSG_TYPE (0x18). The correct data must be "
        "MOX_MSG_GROUP_STATUS (0x15), MOX_MSG_GROUP_MERGE (0x16), or MOX_MSG_GROUP_CHANGE "
        "(0x17).")}},
    {"no_type", kGroup, kAll, {kPubMagic, U32("U", 1)}, 15,
     {E("GroupMsg: No necessary field GRP_MSG_TYPE")}},
    {"type_four_bytes", kGroup, kAll, {kPubMagic, U32("GRP_MSG_TYPE", 0x16)}, 15,
     {E("GroupMsg: Incorrect size for field GRP_MSG_TYPE (4). The correct size must be 1 or 2 "
        "byte(s).")}},
    {"status_no_old_group", kGroup, kAll,
     {kPubMagic, U8("GRP_MSG_TYPE", 0x15), U8("MSG_TYPE", 1), U8("REC_STATUS", 0)}, 15,
     {E("GroupMsg: No necessary field OLD_GROUP")}},
    {"status_msg_type_27", kGroup, kZero, Status(U8("MSG_TYPE", 27), U8("REC_STATUS", 0)), 0, {}},
    {"status_msg_type_27", kGroup, kHigh, Status(U8("MSG_TYPE", 27), U8("REC_STATUS", 0)), 15,
     {E("GroupMsg: Incorrect data for field MSG_TYPE (0x1b). The correct data must be one of the "
        "MoxMsgType enum values.")}},
    {"status_rec_status_88", kGroup, kHigh, Status(U8("MSG_TYPE", 1), U8("REC_STATUS", 88)), 15,
     {E("GroupMsg: Incorrect data for field REC_STATUS (0x58). The correct data must be one of "
        "the MoxRecStatus enum values.")}},
    {"status_msg_type_four_bytes", kGroup, kAll, Status(U32("MSG_TYPE", 1), U8("REC_STATUS", 0)),
     15,
     {E("GroupMsg: Incorrect size for field MSG_TYPE (4). The correct size must be 1 or 2 "
        "byte(s).")}},
    {"status_rec_status_four_bytes", kGroup, kAll,
     Status(U8("MSG_TYPE", 1), U32("REC_STATUS", 0)), 15,
     {E("GroupMsg: Incorrect size for field REC_STATUS (4). The correct size must be 1 or 2 "
        "byte(s).")}},
    {"merge_new_group_one_byte", kGroup, kAll,
     {kPubMagic, U8("GRP_MSG_TYPE", 0x16), U16("OLD_GROUP", 3), U8("NEW_GROUP", 4)}, 15,
     {E("GroupMsg: Incorrect size for field NEW_GROUP (1). The correct size must be 2 byte(s).")}},
    {"change_subject_number", kGroup, kAll,
     {kPubMagic, U8("GRP_MSG_TYPE", 0x17), U8("SUBJECT", 1), U16("NEW_GROUP", 4)}, 15,
     {E("GroupMsg: Incorrect type for field SUBJECT (UINT). The correct type must be STRING.")}},
};
INSTANTIATE_TEST_SUITE_P(Group, Quor3ValidatorTable, ::testing::ValuesIn(kGroupCases), Name);

// Level 0 looks at D from outside, at its type and whether it is empty, so a service without STATE
// passes there and fails at levels 1 and 2, where the list is unpacked. D has to be OPAQUE: the
// same field given as a nested message is a type error at all levels.
const Case kListCases[] = {
    {"valid", kList, kAll, {kPubMagic, U32("U", 1), Opq("D", kServices)}, 0, {}},
    {"no_state", kList, kZero,
     {kPubMagic, Opq("D", Pack({Nest("SVC", {Str("TYPE", "ZUB"), Str("INFRASTRUCTURE", "X")})}))},
     0, {}},
    {"no_state", kList, kHigh,
     {kPubMagic, Opq("D", Pack({Nest("SVC", {Str("TYPE", "ZUB"), Str("INFRASTRUCTURE", "X")})}))},
     15, {E("ServiceListMsg: No necessary field SVC.STATE")}},
    {"service_not_a_message", kList, kHigh, {kPubMagic, Opq("D", Pack({Str("SVC", "UP")}))}, 15,
     {E("ServiceListMsg: Incorrect type for field SVC (STRING). The correct type must be "
        "MESSAGE.")}},
    {"state_number", kList, kHigh,
     {kPubMagic,
      Opq("D", Pack({Nest("SVC", {Str("TYPE", "ZUB"), U8("STATE", 1), Str("INFRASTRUCTURE", "X")})}))},
     15,
     {E("ServiceListMsg: Incorrect type for field SVC.STATE (UINT). The correct type must be "
        "STRING.")}},
    {"no_data", kList, kAll, {kPubMagic, Opq("D", {})}, 14,
     {W("ServiceListMsg: No service list data being published in field D")}},
    {"list_not_a_message", kList, kHigh, {kPubMagic, Opq("D", kNotMox)}, 15,
     {E("Magic number mismatch (68656c6c)."),
      E("ServiceListMsg: Incorrect MoxMsg format for ZUB service list.")}},
    {"list_longer_than_field", kList, kHigh,
     {kPubMagic, Opq("D", kShortHeader), Opq("Z", Bytes(80, 'z'))}, 15,
     {E("MoxMsg: MoxMsg size (50) exceeded external buffer size (11).", 5, 50, 11),
      E("ServiceListMsg: Incorrect MoxMsg format for ZUB service list.")}},
    {"D_message", kList, kAll, {kPubMagic, Nest("D", {})}, 15,
     {E("ServiceListMsg: Incorrect type for field D (MESSAGE). The correct type must be "
        "OPAQUE.")}},
    {"U_two_bytes", kList, kAll, {kPubMagic, U16("U", 1), Opq("D", kServices)}, 15,
     {E("ServiceListMsg: Incorrect size for field U (2). The correct size must be 4 byte(s).")}},
};
INSTANTIATE_TEST_SUITE_P(ServiceList, Quor3ValidatorTable, ::testing::ValuesIn(kListCases), Name);

// --- apart from the table

TEST(Quor3Validator, PublicationWithoutTypeGivesOneInformationOnIt) {
  Recorder rec;
  Quor3Validator v(0, &rec);
  Bytes b = Pack({kPubMagic, Nest("D", {Opq("X", kData)})});
  ASSERT_EQ(ValidateAs(v, kPub, b).code, 0);
  // Adds 1 for each matching information text. T is both a field of the table and the field that
  // tells a rename from a publication, so an exact count shows that its absence is reported once
  // and not twice.
  int onType = 0;
  for (const Call& c : rec.calls) onType += c.kind == 'I' && c.text == "PubMsg: No optional field T";
  EXPECT_EQ(onType, 1);
  // Validated as a publication: the publication table's optional rows.
  EXPECT_EQ(rec.calls.back().text, "PubMsg: No optional field A.P");
}

TEST(Quor3Validator, WarningAnsweredNonZeroStopsAsError) {
  // The argument makes this recorder answer warnings with 1, where the table's default recorder
  // lets validation go on.
  Recorder rec(1);
  Quor3Validator v(1, &rec);
  // Both items are empty, yet the expected list has a warning for X alone: the non-zero answer
  // ends the walk before Y. With a zero answer the message would end as 14.
  Bytes b = Pack({kPubMagic, U8("T", 1), Nest("D", {Opq("X", {}), Opq("Y", {})})});
  EXPECT_EQ(ValidateAs(v, kPub, b).code, 15);
  const std::vector<Call> want = {W("PubMsg: No data being published in subject X"),
                                  E("PubMsg: Result of warning is not zero, stop validate.")};
  EXPECT_EQ(Findings(rec), want);
}

TEST(Quor3Validator, Levels) {
  Quor3Validator v(2, nullptr);
  EXPECT_EQ(v.GetLevel(), 2);
  // A refused level leaves the earlier one in force, so the 2 given to the constructor must still
  // be read back.
  EXPECT_EQ(v.SetLevel(3), 1);
  EXPECT_EQ(v.GetLevel(), 2);
  EXPECT_EQ(v.SetLevel(-1), 1);
  EXPECT_EQ(v.SetLevel(1), 0);
  EXPECT_EQ(v.GetLevel(), 1);
  // The constructor has no way to refuse, so a level out of range becomes 0 there, unlike in
  // SetLevel.
  EXPECT_EQ(Quor3Validator(5, nullptr).GetLevel(), 0);
  EXPECT_EQ(MapQuor3ToMoxMsgValidateLevel(0), 1);
  EXPECT_EQ(MapQuor3ToMoxMsgValidateLevel(1), 2);
  EXPECT_EQ(MapQuor3ToMoxMsgValidateLevel(2), 3);
  EXPECT_EQ(MapQuor3ToMoxMsgValidateLevel(7), 1);
}

// A level set later applies to the next validation.
TEST(Quor3Validator, SetLevelAppliesToTheNextMessage) {
  Recorder rec;
  Quor3Validator v(0, &rec);
  // Validated twice with the same validator. The type 0x18 is wrong by value only, so the result
  // moves from 0 to 15 purely through the change of level.
  Bytes b = Pack({kPubMagic, U8("GRP_MSG_TYPE", 0x18)});
  EXPECT_EQ(ValidateAs(v, kGroup, b).code, 0);
  v.SetLevel(1);
  EXPECT_EQ(ValidateAs(v, kGroup, b).code, 15);
}

// What is not a protocol message at all: refused by the buffer check when
// its bytes are there, invalid through its missing "M" when nothing can be
// unpacked or the message has no fields.
TEST(Quor3Validator, NotAMessage) {
  for (Kind kind : {kSub, kPub, kContrib, kReply, kGroup, kList}) {
    SCOPED_TRACE(kKindNames[kind]);
    // Indexed by Kind like kKindNames, so its order must follow the enumerators too.
    static const char* const kFormat[] = {"SubMsg: Incorrect MoxMsg format for subscriber message.",
                                          "PubMsg: Incorrect MoxMsg format for publisher message.",
                                          "ContribMsg: Incorrect MoxMsg format for contribution message.",
                                          "ContribReplyMsg: Incorrect MoxMsg format for contribution reply message.",
                                          "GroupMsg: Incorrect MoxMsg format for group message.",
                                          "ServiceListMsg: Incorrect MoxMsg format for service list message."};
    // Takes the text before the colon, so "SubMsg: Incorrect..." yields "SubMsg", the prefix the
    // validator puts on its reports for this kind.
    const std::string name = std::string(kFormat[kind]).substr(0, std::string(kFormat[kind]).find(':'));
    const std::string noMagic = name + ": No necessary field M. It must be the first field.";
    // Even level 0 unpacks the outer buffer with validation on, so the expected findings are the
    // same at all three levels.
    for (int level : kAll) {
      Recorder rec;
      Quor3Validator v(level, &rec);
      Bytes text = kNotMox;
      EXPECT_EQ(ValidateAs(v, kind, text).code, 15);
      // Two errors from one failure: the buffer check reports the bad first four bytes, then the
      // validator adds its own text for the kind.
      std::vector<Call> want = {E("Magic number mismatch (68656c6c)."), E(kFormat[kind])};
      EXPECT_EQ(Findings(rec), want);

      // The recorder serves three validations in this loop, so it must be emptied between them or
      // the exact comparison would include old findings.
      rec.calls.clear();
      // Arrives as a null pointer with size 0. That isn't reported as a bad format; the validation
      // goes on to the magic check and fails there.
      Bytes none;
      EXPECT_EQ(ValidateAs(v, kind, none).code, 15);
      EXPECT_EQ(Findings(rec), std::vector<Call>{E(noMagic)});

      rec.calls.clear();
      // A well-formed buffer holding no fields, which ends with the same single finding as no
      // buffer at all.
      Bytes empty = Pack({});
      EXPECT_EQ(ValidateAs(v, kind, empty).code, 15);
      EXPECT_EQ(Findings(rec), std::vector<Call>{E(noMagic)});
    }
  }
}

// The buffer is unpacked with its length: a message cut short is refused.
TEST(Quor3Validator, BufferCutShortIsRefused) {
  Recorder rec;
  Quor3Validator v(0, &rec);
  Bytes b = Pack({kPubMagic, Nest("D", {Opq("X", kData)})});
  // The header still describes the full message, but the size handed over is one byte less.
  b.pop_back();
  EXPECT_EQ(ValidateAs(v, kPub, b).code, 15);
  // Stops the test here if nothing was reported, since back() on an empty vector is undefined.
  ASSERT_FALSE(rec.calls.empty());
  // Looks at the last report alone, because the wording of the buffer check's own finding isn't
  // the point of this test.
  EXPECT_EQ(rec.calls.back(), E("PubMsg: Incorrect MoxMsg format for publisher message."));
}

// The longest names a message can carry make whole texts and whole composed
// names, and no text passes 511 characters.
TEST(Quor3Validator, LongestNamesStayWhole) {
  // With the prefix "D." the composed name has 256 characters, and with ".STATE" it has 260. The
  // full text of the first error comes to 332 characters, well within the limit of 511, so any cut
  // would show up as a difference.
  const std::string longest(254, 'n');
  Recorder rec;
  Quor3Validator v(1, &rec);
  Bytes pub = Pack({kPubMagic, Nest("D", {Str(longest.c_str(), "v")})});
  EXPECT_EQ(ValidateAs(v, kPub, pub).code, 15);
  EXPECT_EQ(rec.calls.back().text, "PubMsg: Incorrect type for field D." + longest +
                                       " (STRING). The correct type must be OPAQUE.");
  // The service lacks both STATE and INFRASTRUCTURE. STATE is looked up first and its error ends
  // the validation, which makes it the last report.
  Bytes list = Pack({kPubMagic, Opq("D", Pack({Nest(longest.c_str(), {Str("TYPE", "Z")})}))});
  EXPECT_EQ(ValidateAs(v, kList, list).code, 15);
  EXPECT_EQ(rec.calls.back().text, "ServiceListMsg: No necessary field " + longest + ".STATE");
  // The recorder wasn't cleared, so this covers the texts of both messages, information included.
  for (const Call& c : rec.calls) EXPECT_LE(c.text.size(), 511u);
}

// The result of the last validation stays with the validator's own
// reporter when none is given; a default reporter prints and never stops.
TEST(Quor3Validator, DefaultReporterPrintsAndGoesOn) {
  Quor3Validator v(1, nullptr);
  Bytes b = Pack({kPubMagic, U8("T", 1), Nest("D", {Opq("X", {})})});
  // Must come before the validation, because the default reporter writes to standard output;
  // GetCapturedStdout then ends the capture and returns the text.
  testing::internal::CaptureStdout();
  const MoxErr r = v.ValidatePubMsg(b.data(), uint32_t(b.size()));
  const std::string out = testing::internal::GetCapturedStdout();
  // A 14 and not a 15 shows that the default reporter answered the warning with zero.
  EXPECT_EQ(r.code, 14);
  // Searches for the line instead of comparing the whole output, as other reports may be printed
  // around it.
  EXPECT_NE(out.find("Warning: PubMsg: No data being published in subject X"), std::string::npos);
}

}  // namespace
