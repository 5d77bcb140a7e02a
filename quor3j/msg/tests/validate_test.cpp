// Fail-safe validation of native and KForm buffers, the dispatcher, the
// default reporter and validation through UnPack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsgValidate.h"
#include "msg/tests/kform/kform_util.h"
#include "msg/tests/validate_util.h"

using namespace validate_test;

namespace {

// One row of the native and KForm tables. The same type serves both fixtures; only the validator
// that the test body calls differs. The level and the answer are inputs just like the bytes, so
// one buffer can appear in several rows with different outcomes.
struct Case {
  const char* name;
  Bytes bytes;
  MoxMsg_validate_level level;
  // Zero lets validation go on after a warning, and nonzero stops it. The answer turns the same
  // buffer from code 16 into code 15, as StringLevel2 and StringStopped show.
  unsigned char answer;  // what Warning answers
  int32_t code;
  // The complete list of reporter calls in order, compared as a whole. A missing, extra or
  // reordered call fails the row even when the code is right.
  std::vector<Call> calls;
};
// gtest finds this by argument lookup when it prints a failing parameter; without it the row would
// show up as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " level " << c.level; }

// A chain of n nested messages, the innermost empty.
Bytes Nested(int n) {
  // Built from the inside out: each round puts six bytes in front of what exists, an empty name,
  // the descriptor 0x81 and a four-byte big-endian size. The size must be taken before the wrap,
  // since it covers only the inner bytes. For n = 256 the fields take 256 * 6 = 1536 bytes, and
  // the innermost size sits at 9 + 255 * 6 + 2 = 1541, the offset that Nested256 expects.
  Bytes inner;
  for (int i = 0; i < n; ++i) {
    const uint32_t S = static_cast<uint32_t>(inner.size());
    Bytes f = {0x00, 0x81, uint8_t(S >> 24), uint8_t(S >> 16), uint8_t(S >> 8), uint8_t(S)};
    inner = Cat(f, inner);
  }
  return Native(1, inner);
}

// The size byte claims 5, but the text ends at the NUL after "ab", so the measured size is 2 + 1 =
// 3. The bytes x and y keep the claimed size inside the buffer, which makes this a warning and not
// an overrun.
const Bytes kStringAb = {0x00, 0x02, 0x05, 'a', 'b', 0x00, 'x', 'y'};
// The 0x20 bit of the descriptor 0x26 announces a four-byte field id after the data, here 7. The
// id starts at 9 + 4 = 13 in the whole buffer, the offset reported when the header says version 1.
const Bytes kUintWithId = {0x00, 0x26, 0x01, 0x05, 0x00, 0x00, 0x00, 0x07};
const char* const kStringWarning =
    "MoxMsg: Incorrect MOXMSG_STRING size (5). The correct size must be 3";

// ---------------------------------------------------------------------------
// Native buffers

class NativeBuffers : public ::testing::TestWithParam<Case> {};

// Runs one row and checks code, family and calls. The parameter is const while the validator takes
// a plain char pointer, hence the local copy of the bytes.
TEST_P(NativeBuffers, ReportInOrder) {
  const Case& c = GetParam();
  Bytes b = c.bytes;
  Recorder r(c.answer);
  ValidateDetail d;
  MoxErr e = ValidateMoxMsgBuffer(reinterpret_cast<char*>(b.data()),
                                  static_cast<uint32_t>(b.size()), c.level, &r, &d);
  // The family is 3 in the valid rows as well, so a caller has to look at the code to tell success
  // from failure.
  EXPECT_EQ(e.family, 3);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(r.calls, c.calls);
}

// The three numbers after a text are the offset in the whole buffer, the message size and the
// buffer size. In StringLevel2 the size byte is at 9 + 2 = 11, the fields take 8 bytes and the
// buffer 9 + 8 = 17. Code 0 goes with no calls, 16 with warnings only and 15 with an error. In
// ArrayMismatch 10 bytes cannot be split into entries of 4, and the offset 23 is the entry size
// byte at 9 + 14. Structural errors are expected even at level 1, while the string and array
// findings need level 2.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeBuffers,
    ::testing::Values(
        Case{"EmptyV1", Native(1, {}), 1, 0, 0, {}},
        Case{"EmptyV0", Native(0, {}), 2, 0, 0, {}},
        Case{"Version3", Native(3, {}), 1, 0, 15,
             {E("MoxMsg: MoxMsg version mismatched (3). The correct version must be 1 or 2.", 4,
                0, 9)}},
        Case{"ShorterThanHeader", {0xCE, 0x13, 0xAA, 0x1F, 0x01}, 1, 0, 15,
             {E("MoxMsg: External buffer size (5) is smaller than MoxMsg header size (9).", 0, 0,
                5)}},
        Case{"LengthPastBuffer", {0xCE, 0x13, 0xAA, 0x1F, 0x01, 0, 0, 0, 10}, 1, 0, 15,
             {E("MoxMsg: MoxMsg size (10) exceeded external buffer size (9).", 5, 10, 9)}},
        Case{"FieldIdInVersion1", Native(1, kUintWithId), 1, 0, 15,
             {E("MoxMsg: MoxMsg version (1) mismatch with mask include Fid. The correct version "
                "must be 2",
                13, 8, 17)}},
        Case{"FieldIdInVersion2", Native(2, kUintWithId), 2, 0, 0, {}},
        Case{"StringLevel1", Native(1, kStringAb), 1, 0, 0, {}},
        Case{"StringLevel2", Native(1, kStringAb), 2, 0, 16, {W(kStringWarning, 11, 8, 17)}},
        Case{"StringStopped", Native(1, kStringAb), 3, 1, 15,
             {W(kStringWarning, 11, 8, 17),
              E("MoxMsg: Result of warning is not zero, stop validate.")}},
        Case{"ArrayMismatch",
             Native(1, {0x00, 0x48, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x05, 0x04}), 2, 0, 16,
             {W("MoxMsg: Array entry size (4) mismatch with field size (10).", 23, 15, 24)}},
        Case{"ArrayLarger", Native(1, {0x00, 0x48, 2, 0, 1, 0x05, 0x04}), 2, 0, 16,
             {W("MoxMsg: Array entry size (4) is larger than field size (2).", 15, 7, 16)}},
        Case{"ArrayLevel1", Native(1, {0x00, 0x48, 2, 0, 1, 0x05, 0x04}), 1, 0, 0, {}},
        Case{"Nested255", Nested(255), 2, 0, 0, {}},
        Case{"Nested256", Nested(256), 1, 0, 15,
             {E("MoxMsg: Too many nested message. The limitation is 255.", 1541, 1536, 1545)}},
        Case{"NestedSizeDiffers",
             Native(1, {0x00, 0x81, 0, 0, 0, 3, 0x00, 0x06, 0x01, 0x05}), 1, 0, 15,
             {E("MoxMsg: Nested message size differs from outer message size.", 19, 10, 19)}},
        // A nested message's field id follows its nested fields.
        Case{"NestedWithId",
             Native(2, {0x00, 0xA1, 0, 0, 0, 4, 0x00, 0x06, 0x01, 0x05, 0, 0, 0, 9}), 2, 0, 0,
             {}},
        Case{"UnknownType", Native(1, {0x00, 0x0D, 0x00}), 1, 0, 15,
             {E("MoxMsg: Unknown field type (13).", 10, 3, 12)}},
        Case{"NameOverrun", Native(1, {0x05, 'a', 'b'}), 1, 0, 15,
             {E("MoxMsg: Unable to skip field name. Field name size (5) is incorrect", 9, 3,
                12)}},
        Case{"DataOverrun", Native(1, {0x00, 0x06, 0x05, 0x01}), 1, 0, 15,
             {E("MoxMsg: Unable to skip field data. Field data size (5) is incorrect.", 11, 4,
                13)}},
        Case{"LargeSizeOverrun", Native(1, {0x00, 0x86, 0x00, 0x01}), 1, 0, 15,
             {E("MoxMsg: Unable to skip large field size (4).", 11, 4, 13)}},
        Case{"HintOverrun", Native(1, {0x00, 0x46, 0x01, 0x05, 0x06}), 1, 0, 15,
             {E("MoxMsg: Unable to skip hint field size (1).", 14, 5, 14)}},
        Case{"DescriptorMissing", Native(1, {0x02, 'A', 0x00}), 1, 0, 15,
             {E("MoxMsg: Unable to skip field data type (1).", 12, 3, 12)}},
        Case{"SizeMissing", Native(1, {0x00, 0x06}), 1, 0, 15,
             {E("MoxMsg: Unable to skip field size (1).", 11, 2, 11)}},
        Case{"LargeDataOverrun", Native(1, {0x00, 0x86, 0, 0, 0, 9}), 1, 0, 15,
             {E("MoxMsg: Unable to skip large field data. Field data size (9) is incorrect.", 11,
                6, 15)}},
        Case{"UnknownHintType", Native(1, {0x00, 0x46, 0x01, 0x05, 0x0D}), 1, 0, 15,
             {E("MoxMsg: Unknown hint field type (13).", 13, 5, 14)}},
        Case{"LargeHintSizeMissing", Native(1, {0x00, 0x46, 0x01, 0x05, 0x86, 0x00}), 1, 0, 15,
             {E("MoxMsg: Unable to skip large hint field size (4).", 14, 6, 15)}},
        Case{"LargeHintDataOverrun", Native(1, {0x00, 0x46, 1, 5, 0x86, 0, 0, 0, 5}), 1, 0, 15,
             {E("MoxMsg: Unable to skip large hint field data. Hint field data size (5) is "
                "incorrect.",
                14, 9, 18)}},
        Case{"HintDataOverrun", Native(1, {0x00, 0x46, 1, 5, 0x06, 3, 1}), 1, 0, 15,
             {E("MoxMsg: Unable to skip hint field data. Hint field data size (3) is incorrect.",
                14, 7, 16)}},
        Case{"HintDataChecked", Native(1, {0x00, 0x46, 1, 5, 0x07, 3, 1, 2, 3}), 2, 0, 16,
             {W("MoxMsg: Incorrect MOXMSG_REAL size (3). The correct size must be 4 or 8.", 14,
                9, 18)}},
        Case{"FidMissing", Native(2, {0x00, 0x26, 1, 5, 0, 0}), 1, 0, 15,
             {E("MoxMsg: Unable to skip Fid (4).", 13, 6, 15)}},
        Case{"RealSize3", Native(1, {0x00, 0x07, 0x03, 1, 2, 3}), 2, 0, 16,
             {W("MoxMsg: Incorrect MOXMSG_REAL size (3). The correct size must be 4 or 8.", 11,
                6, 15)}},
        Case{"NoData", Native(1, {0x00, 0x00, 0x00}), 2, 0, 16,
             {W("MoxMsg: Field type is MOXMSG_NODATA.", 11, 3, 12)}},
        Case{"AnsiPage", Native(1, {0x00, 0x0B, 0x00}), 3, 0, 16,
             {W("MoxMsg: Validate function does not support MOXMSG_ANSIPAGE.", 11, 3, 12)}}));

// ---------------------------------------------------------------------------
// KForm buffers (the KForm tests' dictionary)

using kform_test::KRec;

// A fixture type of its own, because gtest ties a table to the fixture and these rows must run
// through the KForm validator.
class KformBuffers : public ::testing::TestWithParam<Case> {};

TEST_P(KformBuffers, ReportInOrder) {
  const Case& c = GetParam();
  Bytes b = c.bytes;
  // The KForm validator looks field ids up in a dictionary, so it takes one more argument than the
  // native one. The dictionary is local and outlives the call.
  MoxDataDict dict = kform_test::TestDict();
  Recorder r(c.answer);
  ValidateDetail d;
  MoxErr e = ValidateKformBuffer(reinterpret_cast<char*>(b.data()),
                                 static_cast<uint32_t>(b.size()), c.level, &r, &d, &dict);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(r.calls, c.calls);
}

// Expected at offset 12 of a 14-byte buffer, the last two bytes, where the closing zero id would
// have been.
const char* const kNoEnd = "Kform: Kform buffer does not end with '0x0000'.";
const char* const kDateWarning =
    "Kform: Validate function does not support ZOK_DATE. Use ZOK_SDATE instead.";

// The header takes 8 bytes, so the first field id is at 8 and what follows it at 10. A zero id
// counts as the end only when it closes the buffer; in ZeroFidInside it is looked up and fails. In
// PartialPastEntry the partial starts at 20 and ends at 20 + 2 = 22 in an entry of 20, which gives
// two warnings, and a nonzero answer to the first suppresses the second. PartialOverrun stores the
// length 9 but reports 10, because lengths are rounded up to an even number of bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, KformBuffers,
    ::testing::Values(
        Case{"Valid", KRec().Field(3, {0, 0, 0, 5}).Raw({0, 0}).Done(), 2, 0, 0, {}},
        Case{"NoEndLevel1", KRec().Field(3, {0, 0, 0, 5}).Done(), 1, 0, 0, {}},
        Case{"NoEndLevel2", KRec().Field(3, {0, 0, 0, 5}).Done(), 2, 0, 16,
             {W(kNoEnd, 12, 6, 14)}},
        Case{"OddLength", {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 3, 1, 2, 3}, 1, 0, 15,
             {E("Kform: Kform size (3) is not short alignment buffer.", 4, 3, 11)}},
        Case{"LengthPastBuffer", {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 4, 0, 0}, 1, 0, 15,
             {E("Kform: Kform size (4) exceed external buffer size (10).", 4, 4, 10)}},
        Case{"ShorterThanHeader", {0x11, 0x11, 0x11, 0x12, 0, 0}, 1, 0, 15,
             {E("Kform: External buffer size (6) is smaller than Kform header (8).", 0, 0, 6)}},
        Case{"UnknownFid", KRec().Raw({0, 99, 0, 0}).Done(), 1, 0, 15,
             {E("Kform: Kform fid (99) does not exist in dictionary.", 8, 4, 12)}},
        Case{"ZeroFidInside", KRec().Raw({0, 0, 0, 3, 0, 0, 0, 5}).Done(), 1, 0, 15,
             {E("Kform: Kform fid (0) does not exist in dictionary.", 8, 8, 16)}},
        Case{"PartialPastEntry", KRec().Partial(17, 20, {1, 2}).Raw({0, 0}).Done(), 2, 0, 16,
             {W("Kform: Kform offset (20) exceed dictionary size (20).", 10, 10, 18),
              W("Kform: Kform partial data (22) exceed dictionary size (20).", 12, 10, 18)}},
        // Either partial warning stops without the stop text.
        Case{"PartialStopped", KRec().Partial(17, 20, {1, 2}).Raw({0, 0}).Done(), 2, 1, 15,
             {W("Kform: Kform offset (20) exceed dictionary size (20).", 10, 10, 18)}},
        Case{"PartialDataStopped", KRec().Partial(17, 19, {1, 2}).Raw({0, 0}).Done(), 2, 1, 15,
             {W("Kform: Kform partial data (21) exceed dictionary size (20).", 12, 10, 18)}},
        Case{"PartialLevel1", KRec().Partial(17, 20, {1, 2}).Raw({0, 0}).Done(), 1, 0, 0, {}},
        Case{"PartialOverrun", KRec().Raw({0, 17, 0, 0, 0, 9, 1, 2}).Done(), 1, 0, 15,
             {E("Kform: Unable to skip Kform partial data. Partial length (10) is incorrect", 12,
                8, 16)}},
        Case{"PartialOffsetMissing", KRec().Raw({0, 17}).Done(), 1, 0, 15,
             {E("Kform: Unable to skip Kform partial offset (2).", 10, 2, 10)}},
        Case{"PartialLengthMissing", KRec().Raw({0, 17, 0, 0}).Done(), 1, 0, 15,
             {E("Kform: Unable to skip Kform partial length (2).", 12, 4, 12)}},
        Case{"Date", KRec().Field(4, {0, 0, 0, 1}).Raw({0, 0}).Done(), 2, 0, 16,
             {W(kDateWarning, 10, 8, 16)}},
        Case{"DateStopped", KRec().Field(4, {0, 0, 0, 1}).Raw({0, 0}).Done(), 3, 1, 15,
             {W(kDateWarning, 10, 8, 16),
              E("Kform: Result of warning is not zero, stop validate.")}},
        Case{"Grocery8", KRec().Field(24, {1, 2, 3, 4, 5, 6, 7, 8}).Raw({0, 0}).Done(), 2, 0, 16,
             {W("Kform: Incorrect ZOK_GROCERY size (8). The correct size must be 9", 10, 12,
                20)}},
        Case{"DataOverrun", KRec().Raw({0, 3, 0, 0}).Done(), 1, 0, 15,
             {E("Kform: Unable to skip Kform data. Kform size (4) is incorrect", 10, 4, 12)}}));

// ---------------------------------------------------------------------------
// One value's size by its type, alone (the detail given is passed on)

struct DataCase {
  // Selects the validator, and with it the meaning of the type number: 1 is judged as an integer
  // in a KForm buffer, while the native rows use the MOXMSG constants.
  bool kform;
  unsigned char type;
  // The size claimed for the value, not the number of bytes supplied. One row claims 77 while the
  // test holds 16 bytes, so a check that scanned the data for that type would run past the array.
  uint32_t size;
  const char* text;  // null: valid
};
void PrintTo(const DataCase& c, std::ostream* os) {
  *os << (c.kform ? "kform" : "native") << " type " << int(c.type) << " size " << c.size;
}

class DataSizes : public ::testing::TestWithParam<DataCase> {};

// These functions take no level, so a bad size warns in every case. A warning yields 16 and a
// valid size yields 0 with no calls.
TEST_P(DataSizes, WarnWithTheGivenDetail) {
  const DataCase& c = GetParam();
  Recorder r;
  // Three different numbers, so that a detail rebuilt by the validator or passed on with its
  // members swapped would not match.
  ValidateDetail d(7, 1, 2);
  // The initializer fills the other 13 bytes with zeros. The STRING row claims 3 bytes, which
  // covers "abc" but not the NUL after it, so the expected size is 3 + 1 = 4.
  unsigned char data[16] = {'a', 'b', 'c'};
  MoxErr e = c.kform ? ValidateKformData(data, c.type, c.size, &r, &d)
                     : ValidateMoxMsgData(data, c.type, c.size, &r, &d);
  EXPECT_EQ(e.code, c.text ? 16 : 0);
  std::vector<Call> want;
  if (c.text) want.push_back(W(c.text, 7, 1, 2));
  EXPECT_EQ(r.calls, want);
}

// The rows sit around the limits of each list. Size 8 is valid for a native integer but draws a
// warning for KForm integers, whose list ends at 4, and 16 is a power of two just past the native
// list.
INSTANTIATE_TEST_SUITE_P(
    Table, DataSizes,
    ::testing::Values(
        DataCase{false, MOXMSG_BOOLEAN, 3,
                 "MoxMsg: Incorrect MOXMSG_BOOLEAN size (3). The correct size must be 1, 2, 4 or 8."},
        DataCase{false, MOXMSG_INT, 3,
                 "MoxMsg: Incorrect MOXMSG_INT size (3). The correct size must be 1, 2, 4 or 8."},
        DataCase{false, MOXMSG_UINT, 16,
                 "MoxMsg: Incorrect MOXMSG_UINT size (16). The correct size must be 1, 2, 4 or 8."},
        DataCase{false, MOXMSG_IPDATA, 3,
                 "MoxMsg: Incorrect MOXMSG_IPDATA size (3). The correct size must be 2 or 4."},
        DataCase{false, MOXMSG_INT, 8, nullptr},
        // Alone, a STRING is measured within its size.
        DataCase{false, MOXMSG_STRING, 3,
                 "MoxMsg: Incorrect MOXMSG_STRING size (3). The correct size must be 4"},
        DataCase{false, MOXMSG_OPAQUE, 5, nullptr},
        DataCase{true, 1, 8,
                 "Kform: Incorrect MOXMSG_INT size (8). The correct size must be 1, 2 or 4."},
        DataCase{true, 19, 8,
                 "Kform: Incorrect MOXMSG_UINT size (8). The correct size must be 1, 2 or 4."},
        DataCase{true, 3, 8,
                 "Kform: Incorrect MOXMSG_BOOLEAN size (8). The correct size must be 1, 2 or 4."},
        DataCase{true, 8, 2,
                 "Kform: Incorrect MOXMSG_REAL size (2). The correct size must be 4 or 8."},
        DataCase{true, 5, 4,
                 "Kform: Validate function does not support ZOK_TIME. Use ZOK_STIME instead."},
        DataCase{true, 6, 8,
                 "Kform: Validate function does not support ZOK_PRICE. Use ZOK_GLOCERY instead."},
        DataCase{true, 15, 9, nullptr}, DataCase{true, 2, 77, nullptr},
        DataCase{true, 22, 3, nullptr}));

// ---------------------------------------------------------------------------
// Dispatcher

TEST(ValidateBuffer, RefusesWhatItDoesNotKnow) {
  // The expected text shows up to four leading bytes as one big-endian hexadecimal number without
  // leading zeros. The bytes 0, 0, 0, 24 print as 18, two bytes print as ce13, and an empty buffer
  // prints as 0.
  struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{0x11, 0x11, 0x11, 0x17, 0, 0, 0, 0}, "Magic number mismatch (11111117)."},  // GForm
      {{0x7E, 0x7E, 0x00, 0x01, 0, 0}, "Magic number mismatch (7e7e0001)."},        // JForm
      {{0, 0, 0, 24, 0, 0, 0, 0, 0x99, 0x55, 0xEE, 0xAA}, "Magic number mismatch (18)."},  // ryxmsg
      {{0xCE, 0x13}, "Magic number mismatch (ce13)."},  // only the bytes present
      {{}, "Magic number mismatch (0)."},
  };
  for (auto& c : cases) {
    MoxMsg m;
    Recorder r;
    Bytes b = c.bytes;
    // The data pointer of an empty vector may be null, and null draws a different error, checked
    // below. Reserving one byte makes the pointer non-null while the size passed stays 0.
    b.reserve(1);
    MoxErr e = m.ValidateBuffer(reinterpret_cast<char*>(b.data()),
                                static_cast<uint32_t>(c.bytes.size()), 1, &r);
    EXPECT_EQ(e.code, 15) << c.text;
    EXPECT_EQ(r.calls, std::vector<Call>{E(c.text)});
  }
  MoxMsg m;
  Recorder r;
  // The claimed size of 10 does not matter here: a null buffer is refused with its own text before
  // any magic number is looked at.
  EXPECT_EQ(m.ValidateBuffer(nullptr, 10, 1, &r).code, 15);
  EXPECT_EQ(r.calls, std::vector<Call>{E("A given buffer is invalid.")});
}

// Attaching a dictionary is not enough: one that was never filled counts as missing, and the
// buffer is refused with 15 before its fields are judged.
TEST(ValidateBuffer, NeedsTheMessagesDictionaries) {
  MoxMsg m;
  MoxDataDict emptyData;
  MoxPelkDict emptyPelk;
  m.AttachDataDictionary(&emptyData);
  m.AttachPelkDictionary(&emptyPelk);
  // The smallest complete KForm record, a header and the closing zero id. It names no field, so
  // only the empty dictionary can make it fail.
  Bytes k = KRec().Raw({0, 0}).Done();
  Bytes p = Pelk("$316~Q$");
  Recorder r;
  EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(k.data()), uint32_t(k.size()), 1, &r).code,
            15);
  EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(p.data()), uint32_t(p.size()), 1, &r).code,
            15);
  EXPECT_EQ(r.calls, (std::vector<Call>{E("Kform: Unable to get Kform dictionary."),
                                        E("Pelk: Unable to get Pelk dictionary.")}));
  // With the messages's own dictionaries both pass.
  MoxDataDict data = kform_test::TestDict();
  // Attaching again replaces the empty dictionaries in the same message, so nothing else changes
  // between the failing and the passing calls.
  m.AttachDataDictionary(&data);
  m.AttachPelkDictionary(&PelkDict());
  // The recorder has collected the two errors from above; without clearing it the final check for
  // no calls would fail.
  r.calls.clear();
  EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(k.data()), uint32_t(k.size()), 2, &r).code,
            0);
  EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(p.data()), uint32_t(p.size()), 3, &r).code,
            0);
  EXPECT_TRUE(r.calls.empty());
}

// The default reporter prints every finding and never stops.
TEST(ValidateBuffer, DefaultReporterPrints) {
  // Has to exist before the first report, since the text compared at the end covers everything
  // printed from here on.
  kform_test::CaptureOut out;
  MoxMsg m;
  Bytes b = Native(1, kStringAb);
  // A null reporter selects the default one. The code is 16 and not 15, which shows that the
  // default answers zero to warnings.
  EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(b.data()), uint32_t(b.size()), 2, nullptr)
                .code,
            16);
  Bytes g = {0x11, 0x11, 0x11, 0x17};
  EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(g.data()), 4, 2, nullptr).code, 15);
  ValidateReporter plain;
  // None of the calls expected from the validators in these tests is an Info, so its output is
  // reached by calling the reporter directly.
  plain.Info("note", nullptr);
  // The indented block appears only when a detail was given, as for the warning. Each report ends
  // with an empty line, with or without a detail.
  EXPECT_EQ(out.Text(), std::string("Warning: ") + kStringWarning +
                            "\n"
                            "  Detail: offset      [11]\n"
                            "        : msg size    [8]\n"
                            "        : buffer size [17]\n"
                            "\n"
                            "Error: Magic number mismatch (11111117).\n"
                            "\n"
                            "Info: note\n"
                            "\n");
}

// ---------------------------------------------------------------------------
// Through UnPack

class FailSafeUnPack : public ::testing::Test {
 protected:
  // The level and reporter set here are shared by the whole process, and the tests pass reporters
  // that live on their own stack. Without the reset a later test would start at a level above 0
  // and could call a reporter that is already gone.
  void TearDown() override { MoxMsg::SetFailSafe(0, nullptr); }
  // UnPack leaves the message pointing into the caller's bytes, so the buffers are fixture members
  // and outlive the messages declared in the test bodies.
  Bytes bad_ = Native(1, kStringAb);  // a warning at level 2
  // The name length 2 counts the NUL after A. The one-byte value 5 is later read back by that
  // name.
  Bytes good_ = Native(1, {0x02, 'A', 0x00, 0x06, 0x01, 0x05});
};

// Covers which setting UnPack obeys: none, a rejected one, the message's own, or the process-wide
// one. The steps build on each other, as the process-wide level set halfway stays in force for the
// rest.
TEST_F(FailSafeUnPack, Settings) {
  Recorder r;
  // Level 0: nothing is validated.
  MoxMsg m;
  EXPECT_EQ(m.UnPack(bad_.data(), uint32_t(bad_.size())).code, 0);
  // Level 4 is outside the range 0 to 3. The call returns 1 and stores neither the level nor the
  // reporter, as the next two checks confirm.
  EXPECT_EQ(MoxMsg::SetFailSafe(4, &r), 1);
  EXPECT_EQ(MoxMsg::MoxMsg_level.load(), 0);
  EXPECT_EQ(MoxMsg::MoxMsg_reporter.load(), nullptr);
  EXPECT_EQ(m.SetInstanceFailSafe(4, &r), 1);
  EXPECT_EQ(m.UnPack(bad_.data(), uint32_t(bad_.size())).code, 0);
  EXPECT_TRUE(r.calls.empty());

  // A message's own level 0 wins over a process-wide 3.
  EXPECT_EQ(MoxMsg::SetFailSafe(3, &r), 0);
  MoxMsg own;
  // Zero set on the message is a setting in its own right and differs from having set nothing,
  // which would fall back to the process-wide level 3.
  EXPECT_EQ(own.SetInstanceFailSafe(0, &r), 0);
  EXPECT_EQ(own.UnPack(bad_.data(), uint32_t(bad_.size())).code, 0);
  EXPECT_TRUE(r.calls.empty());
  // ... and its own reporter over the process-wide one.
  Recorder mine;
  EXPECT_EQ(own.SetInstanceFailSafe(2, &mine), 0);
  EXPECT_EQ(own.UnPack(bad_.data(), uint32_t(bad_.size())).code, 16);
  EXPECT_EQ(mine.calls.size(), 1u);
  EXPECT_TRUE(r.calls.empty());
}

// Code 15 and code 16 are both nonzero but differ in effect: after 15 the message still holds its
// former buffer, after 16 it holds the new one. A caller that treats every nonzero code as a
// refusal would get this wrong.
TEST_F(FailSafeUnPack, RefusedLeavesTheMessageAndWarnedAttaches) {
  Recorder r;
  ASSERT_EQ(MoxMsg::SetFailSafe(2, &r), 0);
  MoxMsg m;
  ASSERT_EQ(m.UnPack(good_.data(), uint32_t(good_.size())).code, 0);
  Bytes refused = Native(3, {});
  EXPECT_EQ(m.UnPack(refused.data(), uint32_t(refused.size())).code, 15);
  // Compares addresses, not content, so this also shows that the message works on the caller's
  // buffer and not on a copy.
  EXPECT_EQ(m.Start(), good_.data());
  uint32_t v = 0;
  EXPECT_EQ(m.Get("A", v).code, 0);
  EXPECT_EQ(v, 5u);

  // Drops the error from the refused buffer, so the comparison below sees only the warning.
  r.calls.clear();
  EXPECT_EQ(m.UnPack(bad_.data(), uint32_t(bad_.size())).code, 16);
  EXPECT_EQ(m.Start(), bad_.data());
  EXPECT_EQ(r.calls, std::vector<Call>{W(kStringWarning, 11, 8, 17)});
  MoxField f;
  ASSERT_EQ(f.First(&m).code, 0);
  EXPECT_EQ(f.Type(), MOXMSG_STRING);
  // The field keeps its claimed size 5, not the measured 3. The walk depends on that: 12 + 5 = 17
  // is the end of the buffer, so there is no next field.
  EXPECT_EQ(f.Size(), 5u);
  EXPECT_NE(f.Next().code, 0);
}

// KForm and Pelkline buffers are checked with the message's own dictionaries
// and, with warnings only, attached and read.
TEST_F(FailSafeUnPack, ForeignKindsWithTheirDictionaries) {
  Recorder r;
  MoxDataDict data = kform_test::TestDict();
  MoxMsg k;
  k.AttachDataDictionary(&data);
  ASSERT_EQ(k.SetInstanceFailSafe(2, &r), 0);
  // The closing zero id is left out, which is a warning at level 2, so the record is attached and
  // its value can still be read.
  Bytes kform = KRec().Field(3, {0, 0, 0, 5}).Done();
  EXPECT_EQ(k.UnPack(kform.data(), uint32_t(kform.size())).code, 16);
  int32_t v = 0;
  EXPECT_EQ(k.Get("INT", v).code, 0);
  EXPECT_EQ(v, 5);

  MoxMsg p;
  p.AttachPelkDictionary(&PelkDict());
  ASSERT_EQ(p.SetInstanceFailSafe(3, &r), 0);
  // The time 24:00 draws the warning here, while the integer 42 after it is valid and stays
  // readable.
  Bytes pelk = Pelk("$316~Q^18|24:00^1|42$");
  EXPECT_EQ(p.UnPack(pelk.data(), uint32_t(pelk.size())).code, 16);
  EXPECT_EQ(p.Get("PERM", v).code, 0);
  EXPECT_EQ(v, 42);
  // The same text without the closing separator, which is an error and not a warning, so this
  // buffer is refused.
  Bytes broken = Pelk("$316~Q^18|24:00^1|42");
  EXPECT_EQ(p.UnPack(broken.data(), uint32_t(broken.size())).code, 15);
  EXPECT_EQ(p.Get("PERM", v).code, 0);  // still the record attached before
  // One call for each of the three buffers. The broken text still contains 24:00 but adds only a
  // single call.
  EXPECT_EQ(r.calls.size(), 3u);
}

// UnPack refuses these kinds already at level 1, with the same texts that the dispatcher gives
// when called directly.
TEST_F(FailSafeUnPack, OtherKindsAreRefused) {
  Recorder r;
  ASSERT_EQ(MoxMsg::SetFailSafe(1, &r), 0);
  Bytes gform = {0x11, 0x11, 0x11, 0x17, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes jform = {0x7E, 0x7E, 0x00, 0x01, 0x00, 0x00};
  MoxMsg m;
  EXPECT_EQ(m.UnPack(gform.data(), uint32_t(gform.size())).code, 15);
  EXPECT_EQ(m.UnPack(jform.data(), uint32_t(jform.size())).code, 15);
  EXPECT_EQ(r.calls, (std::vector<Call>{E("Magic number mismatch (11111117)."),
                                        E("Magic number mismatch (7e7e0001).")}));
}

// ---------------------------------------------------------------------------
// Damaged buffers: every prefix and every one-byte change of valid buffers,
// each in a heap block of exactly its size, at every level.

void Damage(MoxMsg& m, const Bytes& valid) {
  // Answers zero to every warning, so validation of a damaged buffer goes on as far as it can and
  // reaches the later checks too.
  Silent quiet;
  {
    // The undamaged buffer must pass at level 3 without a call. Otherwise an early error could end
    // every damaged run before the later fields were visited.
    Bytes b = valid;
    Recorder r;
    EXPECT_EQ(m.ValidateBuffer(reinterpret_cast<char*>(b.data()), uint32_t(b.size()), 3, &r).code,
              0);
    EXPECT_TRUE(r.calls.empty());
  }
  // Both byte extremes, the control bytes that Pelk() produces for its separators and escape, the
  // high bit that marks a four-byte size in descriptors such as 0x86, and two characters that
  // occur in the escape sequences of the samples.
  const unsigned char subs[] = {0x00, 0xFF, 0x1C, 0x1E, 0x1F, 0x1B, 0x80, 0x01, '`', '['};
  auto check = [&](const Bytes& b) {
    for (MoxMsg_validate_level level = 1; level <= 3; ++level) {
      // The block is as long as the buffer with nothing of the test's behind it, so a read past
      // the end leaves the allocation and a memory checker can catch it. Codes are not compared,
      // since damage may also produce a valid buffer.
      std::vector<char> exact(b.begin(), b.end());
      m.ValidateBuffer(exact.data(), uint32_t(exact.size()), level, &quiet);
    }
  };
  // Runs from the empty prefix to the whole buffer, both included. A valid buffer of 10 bytes
  // gives 11 prefixes, each at three levels, so 33 calls.
  for (size_t n = 0; n <= valid.size(); ++n) check(Bytes(valid.begin(), valid.begin() + n));
  for (size_t i = 0; i < valid.size(); ++i)
    for (unsigned char s : subs) {
      // A fresh copy for each substitute keeps the damage to a single byte.
      Bytes b = valid;
      b[i] = s;
      check(b);
      // Starts again from the valid byte, not from the substitute, and flips its lowest bit. That
      // turns a size of 4 into 5, a near miss that the fixed substitutes do not produce.
      b[i] = valid[i] ^ 0x01;
      check(b);
    }
}

// One message serves all samples, because the dispatcher picks the validator by the leading bytes.
// Both dictionaries must be attached first, or the KForm and Pelkline samples would fail the clean
// run in Damage.
TEST(ValidateDamaged, NeverReadsOutside) {
  MoxMsg m;
  MoxDataDict data = kform_test::TestDict();
  m.AttachDataDictionary(&data);
  m.AttachPelkDictionary(&PelkDict());
  // Built with the library's own Append and not by hand, so the damaged native buffer has a
  // string, a nested message, a real and an array as the packer writes them.
  MoxMsg built, inner;
  inner.Append("X", int32_t(7));
  built.Append("S", "text");
  built.Append("N", &inner);
  built.Append("D", 1.5);
  uint32_t arr[3] = {1, 2, 3};
  built.Append("A", arr, 3, MOXMSG_UINT, 4);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(built.Packed());
  Damage(m, Bytes(p, p + built.PackSize()));
  // The partial covers bytes 2 to 4 of an entry of 20, so it stays inside and the clean run has
  // nothing to warn about.
  Damage(m, KRec().Field(3, {0, 0, 0, 5}).Partial(17, 2, {1, 2, 3}).Field(2, Bytes(8, 'a'))
                .Raw({0, 0})
                .Done());
  // Visits most field kinds of the shared dictionary with values that just fit: the date fills its
  // 11 characters, the times their 5 and 8. 29 FEB 2000 is a real date because 2000 is divisible
  // by 400. The name field carries two escape sequences, so prefixes and substitutes also cut
  // through those.
  Damage(m, Pelk("$316|AB~Q|7^18|12:30^16|29 FEB 2000^6|12 1/4^4|1^3|![2`a![3b^5|12:34:56$"));
  // Field -3 is the binary one, which covers a negative id as well.
  Damage(m, Pelk("$340~Q|1|2^-3|@A$"));
  Damage(m, Pelk("$4AB|X^12^1|-5$"));
}

}  // namespace
