// The files of a recording directory: item names from subjects, the exact
// layouts written, and the readers on good, cut and oversized files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/RecordingFiles.h"
#include "adapter/tests/playback_helpers.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/RecyclablePool.h"

using namespace quor3jni;
using namespace playbacktest;
using msgtest::Hex;
using msgtest::ToBuffer;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- item names

constexpr ItemName kDerived = ItemName::derived;
// Both of these make getXolFromSubject return false; deriveItemName tells them apart. The table
// gives underivable for subjects that yield no item name, such as "SVC.NET" with its two parts,
// and refused for names that would not be a plain file in the directory.
constexpr ItemName kUnderivable = ItemName::underivable;
constexpr ItemName kRefused = ItemName::refused;

// One row of the table. The name counts for derived rows alone; for the others the test demands
// that the output string is left untouched, so the field stays empty.
struct NameCase {
  std::string subject;
  ItemName result;
  std::string name;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the row when a
// test fails, in place of a dump of the object's bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << '"' << c.subject << "\" -> ";
  if (c.result == kDerived)
    *os << '"' << c.name << '"';
  else
    *os << (c.result == kRefused ? "refused" : "underivable");
}

class ItemNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ItemNames, DeriveOrRefuse) {
  const NameCase& c = GetParam();
  // The starting text is a marker: a function that cleared or half filled its output before
  // failing would be caught by the comparison below. It is set again before the second call so
  // that the first result cannot pass for the second.
  std::string name = "unchanged";
  EXPECT_EQ(c.result == kDerived, getXolFromSubject(c.subject, name));
  EXPECT_EQ(c.result == kDerived ? c.name : std::string("unchanged"), name);
  name = "unchanged";
  EXPECT_EQ(c.result, deriveItemName(c.subject, name));
  EXPECT_EQ(c.result == kDerived ? c.name : std::string("unchanged"), name);
}

// The C++ literals double each backslash, so "A\\^B" is the text A\^B, where the backslash keeps
// the '^' as it is. Without it a '^' stands for a dot in the accepted places: "^DJI" gives ".DJI"
// and "0#^FTSE" gives "0#.FTSE", but "AB^C" has no name. A closing ".NaE" is dropped from "X.NaE"
// yet kept in "X.Y.NaE". The refusals look at the name after this translation: "S.N.^" becomes "."
// and is refused. The last row needs its explicit length of 15 to carry the zero byte, at which
// the name ends.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemNames,
    ::testing::Values(
        NameCase{"SVC.NET.VOD", kDerived, "VOD"}, NameCase{"SVC.NET.^DJI", kDerived, ".DJI"},
        NameCase{"SVC.NET.0#^FTSE", kDerived, "0#.FTSE"}, NameCase{"SVC.NET./^DJI", kDerived, "/.DJI"},
        NameCase{"SVC.NET.A\\^B", kDerived, "A^B"}, NameCase{"SVC.NET.A\\\\B", kDerived, "A\\B"},
        NameCase{"SVC.NET.X.NaE", kDerived, "X"}, NameCase{"SVC.NET.X.Y", kDerived, "X.Y"},
        NameCase{"SVC.NET.X.Y.NaE", kDerived, "X.Y.NaE"}, NameCase{"SVC.NET.d^X", kDerived, "d.X"},
        NameCase{"SVC.NET.AB^C", kUnderivable, ""}, NameCase{"SVC.NET.A\\B", kUnderivable, ""},
        NameCase{"SVC.NET.A\\", kUnderivable, ""}, NameCase{"SVC.NET./.X", kUnderivable, ""},
        NameCase{"SVC.NET", kUnderivable, ""}, NameCase{"SVC", kUnderivable, ""}, NameCase{"", kUnderivable, ""},
        NameCase{"S.N./..", kUnderivable, ""},
        // Names that would leave the directory, or name the directory itself.
        NameCase{"SVC.NET.", kRefused, ""}, NameCase{"S.N.../../x", kRefused, ""}, NameCase{"S.N...", kRefused, ""},
        NameCase{"S.N..", kRefused, ""}, NameCase{"S.N.^", kRefused, ""}, NameCase{"S.N./", kRefused, ""},
        NameCase{"S.N./^.", kRefused, ""}, NameCase{"S.N.a/b", kRefused, ""}, NameCase{"S.N.//x", kRefused, ""},
        NameCase{"S.N.x/", kRefused, ""},
        NameCase{std::string("S.N.ok\0/../../x", 15), kDerived, "ok"}));

// The subject is 408 characters long, 8 for "SVC.NET." and 400 for the item, so a fixed buffer of
// a smaller size on the way would show as a shortened name.
TEST(ItemNames, LongSubjectsGiveTheirNameFromTheWholeText) {
  const std::string item(400, 'Q');
  std::string name;
  ASSERT_TRUE(getXolFromSubject("SVC.NET." + item, name));
  EXPECT_EQ(item, name);
}

// ---- layouts

// The item response of the byte-format vector: handles 1, 5, 9, type 1,
// status 0, "A.B.C" twice, "OK", the bytes 01 02 03, no entitlement.
const char* const kItemResponse =
    "00000068 00000001 00000005 00000009 00000001 00000000 00000005 412E422E43"
    "00000005 412E422E43 00000002 4F4B 00000003 010203 00000000";

TEST(Layouts, ItemRecordIsDelayLengthAndTheResponse) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  const Bytes response = Hex(kItemResponse);
  // Six 4-byte integers make 24 bytes, the two 5-byte strings with their lengths 18, "OK" 6, the
  // data 7 and the empty entitlement 4: 59 in all. A slip in the vector stops the test here and
  // not in the comparison of the file.
  ASSERT_EQ(59u, response.size());
  ulv::common::Buffer message = ToBuffer(response);
  ASSERT_EQ(FileWriteResult::ok, appendItemRecord(rec, "I", 100, message));
  // Both numbers are big-endian: 0x64 is the delay of 100 and 0x3B the 59 bytes of the response.
  // The length leaves out the 8 bytes of this head, so the record takes 67 bytes.
  Bytes expected = Hex("00000064 0000003B");
  expected.insert(expected.end(), response.begin(), response.end());
  EXPECT_EQ(expected, ReadFile(dir.file("I")));
  // Appending adds a record; emptying leaves nothing.
  ASSERT_EQ(FileWriteResult::ok, appendItemRecord(rec, "I", 7, message));
  // The second record differs in its delay but not in its size, so two records take 134 bytes.
  EXPECT_EQ(2 * expected.size(), ReadFile(dir.file("I")).size());
  ASSERT_EQ(FileWriteResult::ok, truncateItemFile(rec, "I"));
  EXPECT_TRUE(ReadFile(dir.file("I")).empty());
}

TEST(Layouts, DictionaryFileIsLengthAndTheResponse) {
  ScratchDir dir;
  auto* m = create<DataDictionaryResponseMessage>();
  m->connectionHandle = 1;
  m->requestHandle = 6;
  m->closureHandle = 9;
  m->data.setFrom(reinterpret_cast<const unsigned char*>("AB"), 2, 2);
  ulv::common::Buffer serialized(64);
  BufferSerializer out(serialized);
  MessageConverter::serialize(m, out);
  Message::destroy(m);
  // This text has 32 bytes and the new file 26, so anything left of the old contents would trail
  // the new record and fail the comparison.
  dir.write("D", std::string("an older, longer dictionary file"));
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  ASSERT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "D", serialized));
  // The length 0x16 is 22: five 4-byte integers (the type 0x6A, three handles and the size of the
  // data) and the two bytes "AB". As in an item record, it does not count itself.
  EXPECT_EQ(Hex("00000016 0000006A 00000001 00000006 00000009 00000002 4142"), ReadFile(dir.file("D")));
}

TEST(Layouts, SourceTableLinesWithoutAFinalLineEnd) {
  // The struct takes the publisher id last, while the text has it on the second line, right after
  // the name.
  ServiceInfo a{"A", "T", "I", "Up", 7};
  EXPECT_EQ("A\n7\nT\nI\nUp", formatSourceTable({a}));
  // The id lies above the largest signed 32-bit value, 2147483647, so formatting it as signed
  // would give a negative number.
  ServiceInfo b{"B", "T2", "I2", "Down", 4000000000u};
  EXPECT_EQ("A\n7\nT\nI\nUp\nB\n4000000000\nT2\nI2\nDown", formatSourceTable({a, b}));
  // No services and one wholly empty service do not survive a round trip alike: this empty text is
  // read back by parseSourceTable as one empty service.
  EXPECT_EQ("", formatSourceTable({}));
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  ASSERT_EQ(FileWriteResult::ok, writeSourceTableFile(rec, "sourcetable", {a}));
  EXPECT_EQ(Bytes({'A', '\n', '7', '\n', 'T', '\n', 'I', '\n', 'U', 'p'}), ReadFile(dir.file("sourcetable")));
}

// ---- source table reader

struct TableCase {
  const char* label;
  // The text is handed over as pointer and length, so the parser is given its end and need not
  // look for a closing zero.
  std::string text;
  bool ok;
  // The services expected in the output, also when the parse fails: those completed before the bad
  // group stay there.
  std::vector<ServiceInfo> services;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }

class SourceTableText : public ::testing::TestWithParam<TableCase> {};

TEST_P(SourceTableText, Parse) {
  const TableCase& c = GetParam();
  std::vector<ServiceInfo> got;
  EXPECT_EQ(c.ok, parseSourceTable(c.text.data(), c.text.size(), got));
  // This must be an ASSERT, since the loop below indexes the expected services by the size of the
  // result.
  ASSERT_EQ(c.services.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(c.services[i].name, got[i].name) << i;
    EXPECT_EQ(c.services[i].publisherId, got[i].publisherId) << i;
    EXPECT_EQ(c.services[i].type, got[i].type) << i;
    EXPECT_EQ(c.services[i].infrastructure, got[i].infrastructure) << i;
    EXPECT_EQ(c.services[i].state, got[i].state) << i;
  }
}

const ServiceInfo kA{"A", "T", "I", "Up", 7};
const ServiceInfo kB{"B", "U", "J", "Down", 3};
// Value-initialised, so its publisher id is 0 and its strings are empty. The reader gives the same
// for a group of which it read nothing.
const ServiceInfo kEmpty{};

// The reader takes words in groups of five, separated by white space, and the end of the text may
// cut a group anywhere: "B" alone is a service with id 0. A line end after the last state
// therefore starts another, empty group, which is why the writer leaves it out. The id must be all
// digits and fit 32 bits: 4294967295 passes, while 4294967296, "-1" and "7x" end the reading with
// false.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceTableText,
    ::testing::Values(
        TableCase{"one service", "A\n7\nT\nI\nUp", true, {kA}},
        TableCase{"two services", "A\n7\nT\nI\nUp\nB\n3\nU\nJ\nDown", true, {kA, kB}},
        TableCase{"trailing line end gives an empty service", "A\n7\nT\nI\nUp\n", true, {kA, kEmpty}},
        TableCase{"empty text gives an empty service", "", true, {kEmpty}},
        TableCase{"blanks only", " \n\t", true, {kEmpty}},
        TableCase{"any white space separates", "A 7\tT\r\nI  Up", true, {kA}},
        TableCase{"a group cut by the end keeps what it read", "A\n7\nT\nI\nUp\nB\n3", true,
                  {kA, ServiceInfo{"B", "", "", "", 3}}},
        TableCase{"cut after its name", "B", true, {ServiceInfo{"B", "", "", "", 0}}},
        TableCase{"largest id", "A 4294967295 T I Up", true, {ServiceInfo{"A", "T", "I", "Up", 4294967295u}}},
        TableCase{"an id that is no number ends the reading", "A\n7\nT\nI\nUp\nB\nx\nU\nJ\nDown", false, {kA}},
        TableCase{"an id past 32 bits", "A 4294967296 T I Up", false, {}},
        TableCase{"a signed id", "A -1 T I Up", false, {}},
        TableCase{"digits then letters", "A 7x T I Up", false, {}}));

TEST(SourceTablePacking, ServicesInOrderWithTypeStateInfrastructure) {
  ulv::common::Buffer packed;
  packSourceTable({kA, kB}, packed);
  Table table = ReadTable(packed);
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ("A", table[0].first);
  // The packed order differs from both the struct and the text: the state comes before the
  // infrastructure. The publisher id is not among the fields.
  EXPECT_EQ((FieldList{{"TYPE", "T"}, {"STATE", "Up"}, {"INFRASTRUCTURE", "I"}}), table[0].second);
  EXPECT_EQ("B", table[1].first);
  EXPECT_EQ((FieldList{{"TYPE", "U"}, {"STATE", "Down"}, {"INFRASTRUCTURE", "J"}}), table[1].second);

  // The same buffer is used again on purpose: the two services packed before must be gone, not
  // followed by an empty table.
  packSourceTable({}, packed);
  EXPECT_TRUE(ReadTable(packed).empty());
  // An empty table still has an encoding of its own; it is not an empty buffer.
  EXPECT_GT(packed.size(), 0);
}

// ---- item file reader

class ItemFile : public ::testing::Test {
 protected:
  // Loads until `count` results or a result other than loaded; each loaded
  // record is given as its first data byte.
  std::vector<int> Play(const Bytes& file, int count, ItemFileReader::Result* last = nullptr) {
    // The file is rewritten on each call, so a test can play many variants in a loop. The delays
    // are not cleared between calls, so compare them only after a single one.
    dir.write("item", file);
    ItemFileReader reader;
    EXPECT_TRUE(reader.open(dir.file("item")));
    std::vector<int> got;
    // Holds the answer for a count of 0, where nothing is loaded; otherwise the first load
    // replaces it.
    ItemFileReader::Result r = ItemFileReader::bad;
    // The count is what stops the playing of a good file with two or more records, as the reader
    // loops over those without end.
    for (int i = 0; i < count; ++i) {
      r = reader.load();
      if (r != ItemFileReader::loaded) break;
      auto* m = create<ItemSubscriptionResponseMessage>();
      // Loading checks the frame of a record, its delay and length; whether the bytes inside are
      // an item response is found out only by this call.
      EXPECT_TRUE(readItemRecordMessage(reader.message(), *m));
      // A response without data gives -1, which no data byte can equal, since those run from 0 to
      // 255.
      got.push_back(m->updateData.size() > 0 ? m->updateData.c_buf()[0] : -1);
      delays.push_back(reader.delay());
      Message::destroy(m);
    }
    if (last != nullptr) *last = r;
    return got;
  }

  // Marks a record by its single data byte, so that Play can tell which record came back. The
  // number must fit a byte.
  static Bytes Record(int n, uint32_t delay) { return ItemRecord(delay, ItemResponse(1, "S.N.X", Bytes{static_cast<unsigned char>(n)})); }

  ScratchDir dir;
  std::vector<uint32_t> delays;
};

TEST_F(ItemFile, FirstRecordOnceThenTheRestLoops) {
  Bytes file = Concat({Record(1, 100), Record(2, 200), Record(3, 300)});
  // Seven loads are record 1 and then three rounds of records 2 and 3. The first record is not
  // part of the loop, and the delays follow the same path.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 2, 3, 2, 3}), Play(file, 7));
  EXPECT_EQ((std::vector<uint32_t>{100, 200, 300, 200, 300, 200, 300}), delays);
}

TEST_F(ItemFile, OneRecordPlaysOnceThenEnds) {
  ItemFileReader::Result last;
  // Five loads are allowed but the second already answers ended: without a second record there is
  // nothing to loop over, and repeating the first would break the rule that it plays once.
  EXPECT_EQ(std::vector<int>{1}, Play(Record(1, 5), 5, &last));
  EXPECT_EQ(ItemFileReader::ended, last);
}

TEST_F(ItemFile, EmptyFileIsBad) {
  ItemFileReader::Result last;
  EXPECT_TRUE(Play(Bytes(), 3, &last).empty());
  // An empty file is bad and not ended: ended is the answer after a lone whole record has played.
  EXPECT_EQ(ItemFileReader::bad, last);
}

TEST_F(ItemFile, ARecordCutAtEveryByteIsBadNeverMore) {
  const Bytes one = Record(1, 5);
  // The cuts run from 1 byte to one short of the whole record, so they fall in the delay, in the
  // length and in the message. A cut of 0 is the empty file of the test above.
  for (size_t cut = 1; cut < one.size(); ++cut) {
    ItemFileReader::Result last;
    EXPECT_TRUE(Play(Bytes(one.begin(), one.begin() + cut), 3, &last).empty()) << cut;
    EXPECT_EQ(ItemFileReader::bad, last) << cut;
  }
  // A whole record followed by a cut one: the first plays, then the cut one
  // ends the playing (a cut inside its delay too: the file does not start
  // again from the top for ever).
  const Bytes two = Record(2, 6);
  // Starts at 1 again, because with a cut of 0 the file would be one whole record, which ends with
  // ended and not with bad.
  for (size_t cut = 1; cut < two.size(); ++cut) {
    ItemFileReader::Result last;
    Bytes file = Concat({one, Bytes(two.begin(), two.begin() + cut)});
    EXPECT_EQ(std::vector<int>{1}, Play(file, 5, &last)) << cut;
    EXPECT_EQ(ItemFileReader::bad, last) << cut;
  }
}

TEST_F(ItemFile, LengthsPastTheFileOrTheLimitAreRefusedBeforeReading) {
  ItemFileReader::Result last;
  msgtest::ByteWriter huge;
  // The file stops right after this length, so the reader has to refuse on the number alone.
  huge.i(1).i(static_cast<int32_t>(kMaxRecordedMessageBytes + 1));
  EXPECT_TRUE(Play(huge.bytes, 1, &last).empty());
  EXPECT_EQ(ItemFileReader::bad, last);
  msgtest::ByteWriter past;
  // As an unsigned number the -1 is 0xFFFFFFFF, far past the 16 bytes that follow. Read as signed
  // it would slip under a check that only compares it with an upper limit.
  past.i(1).i(-1).raw(Bytes(16, 0));
  EXPECT_TRUE(Play(past.bytes, 1, &last).empty());
  EXPECT_EQ(ItemFileReader::bad, last);
}

TEST_F(ItemFile, MessagePartsThatAreNoItemResponse) {
  const Bytes good = ItemResponse(1, "S.N.X", Bytes{1});
  Bytes wrongType = good;
  // The type is a big-endian integer at the start of the message, so byte 3 is its low byte. The
  // change from 104 to 106 turns the item response into the type of a dictionary response while
  // the rest stays well formed.
  wrongType[3] = 106;
  // After the wrong type come a message short of its last byte, an empty one, and one that stops
  // after a correct type.
  const std::vector<Bytes> parts = {wrongType, Bytes(good.begin(), good.end() - 1), Bytes(), Hex("00000068")};
  for (const Bytes& part : parts) {
    auto* m = create<ItemSubscriptionResponseMessage>();
    EXPECT_FALSE(readItemRecordMessage(ToBuffer(part), *m)) << part.size();
    Message::destroy(m);
  }
}

TEST_F(ItemFile, OnlyRegularFilesOpen) {
  ItemFileReader reader;
  EXPECT_FALSE(reader.open(dir.path()));
  EXPECT_FALSE(reader.open(dir.file("missing")));
  // A plain open for reading waits until some process opens the FIFO for writing. None does here,
  // so a reader that opened it that way would hang the test.
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  EXPECT_FALSE(reader.open(dir.file("fifo")));  // without waiting for a writer
}

// ---- dictionary file reader

struct DictCase {
  const char* label;
  Bytes bytes;
  bool ok;
};

void PrintTo(const DictCase& c, std::ostream* os) { *os << c.label; }

class DictionaryFileBytes : public ::testing::TestWithParam<DictCase> {};

// Each result must agree with the explanation: the text is filled exactly when the read fails.
TEST_P(DictionaryFileBytes, Read) {
  const DictCase& c = GetParam();
  ScratchDir dir;
  dir.write("d", c.bytes);
  // The message comes from create and has to go back through Message::destroy on every path, which
  // is why the checks before that are EXPECT and not ASSERT: an ASSERT would return early.
  auto* m = create<DataDictionaryResponseMessage>();
  std::string why;
  EXPECT_EQ(c.ok ? DictionaryReadResult::ok : DictionaryReadResult::bad, readDictionaryFile(dir.file("d"), *m, why));
  EXPECT_EQ(c.ok, why.empty()) << why;
  if (c.ok) {
    EXPECT_EQ(Bytes({'A', 'B'}), msgtest::FromBuffer(m->data));
  }
  Message::destroy(m);
}

// The file starts with a 4-byte length, so the type fills bytes 4 to 7 and its low byte is at 7,
// not at 3 as in a bare message. The bytes must number at least 8. They are taken by value, so the
// caller's copy keeps its type.
Bytes WithType(Bytes b, unsigned char type) {
  b[7] = type;
  return b;
}

// In "length past the end" the head promises 0x16, or 22 bytes, and 4 follow. In "length past the
// limit" it is 0x04000001, one byte more than 64 MiB. In "block cut" the length 0x12 covers 18
// bytes: the type and three handles take 16, so the record ends two bytes into the size of the
// data. Surplus bytes after a whole record do no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryFileBytes,
    ::testing::Values(DictCase{"whole", DictionaryFile("AB"), true},
                      DictCase{"bytes after the record are ignored", Concat({DictionaryFile("AB"), Bytes{1, 2}}), true},
                      DictCase{"empty", Bytes(), false}, DictCase{"shorter than the length", Hex("000000"), false},
                      DictCase{"length past the end", Hex("00000016 0000006A"), false},
                      DictCase{"length past the limit", Hex("04000001 0000006A"), false},
                      DictCase{"not a dictionary response", WithType(DictionaryFile("AB"), 104), false},
                      DictCase{"block cut", Hex("00000012 0000006A 00000001 00000006 00000009 00000002"), false}));

TEST(DictionaryFileOpen, MissingFile) {
  auto* m = create<DataDictionaryResponseMessage>();
  std::string why;
  // A file that cannot be opened has a result of its own, apart from bad, which is for contents
  // that do not hold up.
  EXPECT_EQ(DictionaryReadResult::openFailed, readDictionaryFile("/nonexistent/dict", *m, why));
  Message::destroy(m);
}

// ---- data directory

TEST(DataDirectory, CreatesTheLastElementOnly) {
  ScratchDir dir;
  // A directory that already exists is a success, so the call can be repeated at each start.
  EXPECT_TRUE(initializeDataDirectory(dir.path().c_str()));
  EXPECT_TRUE(initializeDataDirectory(dir.file("new").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("new").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Here "a" does not exist, and only the last element may be made, so nothing is created for "b"
  // to lie in.
  EXPECT_FALSE(initializeDataDirectory(dir.file("a/b").c_str()));
  dir.write("file", std::string("x"));
  EXPECT_FALSE(initializeDataDirectory(dir.file("file").c_str()));
  EXPECT_EQ("d/f", recordingFilePath("d", "f"));
}

// A directory made under any creation mask is one the check takes: never
// writable by group or others.
TEST(DataDirectory, ADirectoryMadeUnderAnyMaskIsWritableByItsOwnerOnly) {
  ScratchDir dir;
  for (const mode_t mask : {mode_t(0), mode_t(002), mode_t(022), mode_t(077)}) {
    const std::string path = dir.file("new" + std::to_string(mask));
    // The mask belongs to the whole process. It is put back right after the call, before any
    // check, so that the scratch directory and later tests run under the usual one.
    const mode_t before = umask(mask);
    const bool made = initializeDataDirectory(path.c_str());
    umask(before);
    EXPECT_TRUE(made) << "umask 0" << std::oct << mask;
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    // With masks 0, 002 and 022 the result is 0755, since that mode has no write bit for group or
    // others to lose; with 077 it is 0700. Comparing under 07777 also shows a stray set-id or
    // sticky bit.
    EXPECT_EQ(0755 & ~mask, st.st_mode & 07777) << "umask 0" << std::oct << mask;
  }
}

// Another user who owns an element of the path, or may write in one, could
// put a directory of their choice at the path: every element of it is
// checked, a link by its owner and then along its target.
struct PathCase {
  // Also the name of the test, through the function at the end of the instantiation. GoogleTest
  // wants such names unique and made of letters, digits and underscores, unlike the free text in
  // the other tables.
  const char* label;
  // Builds the layout in the scratch directory; false when it cannot (the
  // test gives files to another user).
  std::function<bool(const ScratchDir&)> make;
  std::string path;  // under the scratch directory
  // The expected answer of initializeDataDirectory, true both for a directory it finds acceptable
  // and for one it makes.
  bool taken;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

// Another user's, the link itself when `path` is one.
bool GiveAway(const std::string& path) { return lchown(path.c_str(), 65534, 65534) == 0; }

// The mode given to mkdir is reduced by the creation mask, so 0777 would usually come out as 0755.
// The chmod after it sets the exact bits, the sticky one included.
bool MakeDir(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
}

// A relative target is resolved from the directory that holds the link, not from the working
// directory, so "target" means the one beside the link.
bool MakeLink(const std::string& target, const std::string& path) { return symlink(target.c_str(), path.c_str()) == 0; }

class DataDirectoryPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DataDirectoryPath, EveryElementIsOwnedByThisUserOrRootAndWritableByNoOneElse) {
  const PathCase& c = GetParam();
  ScratchDir dir;
  // Every layout may point at "target", a good directory of this user.
  ASSERT_TRUE(MakeDir(dir.file("target"), 0755));
  // Giving a file to another user takes privileges an ordinary account lacks. Cases that need it
  // then return false and are skipped, while those with files of this user still run.
  if (!c.make(dir)) GTEST_SKIP() << "the test gives files to another user";
  EXPECT_EQ(c.taken, initializeDataDirectory(dir.file(c.path).c_str()));
}

// The same mode can be judged differently by position: 01777 is refused for "rec" itself, where
// others could add files, but accepted for its parent "p", where the sticky bit keeps others from
// renaming or removing an entry they do not own. A link adds its own owner to the check and never
// replaces the check of what it points at.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DataDirectoryPath,
    ::testing::Values(
        PathCase{"own", [](const ScratchDir& d) { return MakeDir(d.file("rec"), 0755); }, "rec", true},
        PathCase{"own_without_access_for_others", [](const ScratchDir& d) { return MakeDir(d.file("rec"), 0700); },
                 "rec", true},
        PathCase{"group_may_write", [](const ScratchDir& d) { return MakeDir(d.file("rec"), 0775); }, "rec", false},
        PathCase{"others_may_write_sticky", [](const ScratchDir& d) { return MakeDir(d.file("rec"), 01777); }, "rec",
                 false},
        PathCase{"another_owner",
                 [](const ScratchDir& d) { return MakeDir(d.file("rec"), 0755) && GiveAway(d.file("rec")); }, "rec",
                 false},
        PathCase{"own_link", [](const ScratchDir& d) { return MakeLink(d.file("target"), d.file("rec")); }, "rec",
                 true},
        PathCase{"own_relative_link", [](const ScratchDir& d) { return MakeLink("target", d.file("rec")); }, "rec",
                 true},
        PathCase{"link_of_another_user",
                 [](const ScratchDir& d) { return MakeLink(d.file("target"), d.file("rec")) && GiveAway(d.file("rec")); },
                 "rec", false},
        PathCase{"link_to_a_link_of_another_user",
                 [](const ScratchDir& d) {
                   // The outer link is this user's and the final target is good; the link in the
                   // middle alone is another user's. Checking just the first link and the final
                   // directory would accept it.
                   return MakeLink("target", d.file("theirs")) && GiveAway(d.file("theirs")) &&
                          MakeLink("theirs", d.file("rec"));
                 },
                 "rec", false},
        PathCase{"link_to_a_directory_of_another_user",
                 [](const ScratchDir& d) {
                   return MakeDir(d.file("theirs"), 0755) && GiveAway(d.file("theirs")) &&
                          MakeLink(d.file("theirs"), d.file("rec"));
                 },
                 "rec", false},
        PathCase{"link_to_a_directory_others_may_write",
                 [](const ScratchDir& d) { return MakeDir(d.file("open"), 0777) && MakeLink("open", d.file("rec")); },
                 "rec", false},
        PathCase{"link_of_another_user_on_the_way",
                 [](const ScratchDir& d) {
                   // Both "target" and "target/rec" pass on their own. What must cause the refusal
                   // is the owner of "via", an element before the last.
                   return MakeDir(d.file("target/rec"), 0755) && MakeLink("target", d.file("via")) &&
                          GiveAway(d.file("via"));
                 },
                 "via/rec", false},
        PathCase{"own_link_on_the_way",
                 [](const ScratchDir& d) { return MakeDir(d.file("target/rec"), 0755) && MakeLink("target", d.file("via")); },
                 "via/rec", true},
        PathCase{"parent_of_another_user",
                 [](const ScratchDir& d) {
                   // "theirs/rec" stays this user's with mode 0755, so its parent alone decides:
                   // the owner of a directory can rename an entry in it and put another in its
                   // place.
                   return MakeDir(d.file("theirs"), 0755) && MakeDir(d.file("theirs/rec"), 0755) &&
                          GiveAway(d.file("theirs"));
                 },
                 "theirs/rec", false},
        PathCase{"parent_group_may_write",
                 [](const ScratchDir& d) { return MakeDir(d.file("p"), 0775) && MakeDir(d.file("p/rec"), 0755); },
                 "p/rec", false},
        PathCase{"parent_others_may_write",
                 [](const ScratchDir& d) { return MakeDir(d.file("p"), 0777) && MakeDir(d.file("p/rec"), 0755); },
                 "p/rec", false},
        PathCase{"sticky_parent_others_may_write",
                 [](const ScratchDir& d) { return MakeDir(d.file("p"), 01777) && MakeDir(d.file("p/rec"), 0755); },
                 "p/rec", true},
        PathCase{"made_in_a_sticky_parent", [](const ScratchDir& d) { return MakeDir(d.file("p"), 01777); }, "p/rec",
                 true},
        PathCase{"not_made_in_a_parent_of_another_user",
                 [](const ScratchDir& d) { return MakeDir(d.file("theirs"), 0755) && GiveAway(d.file("theirs")); },
                 "theirs/rec", false},
        // The parent of a link's target is the target's own parent.
        PathCase{"dot_dot_after_a_link_leads_to_the_targets_parent",
                 [](const ScratchDir& d) {
                   // Dropping "via/.." as text would leave "rec" in the scratch directory, which
                   // could be made and accepted. The system instead follows "via" to "theirs/in",
                   // and its parent is "theirs", so the path means "theirs/rec", below another
                   // user's directory.
                   return MakeDir(d.file("theirs"), 0755) && MakeDir(d.file("theirs/in"), 0755) &&
                          MakeDir(d.file("theirs/rec"), 0755) && GiveAway(d.file("theirs")) &&
                          MakeLink("theirs/in", d.file("via"));
                 },
                 "via/../rec", false},
        PathCase{"dot_dot_in_own_directories",
                 [](const ScratchDir& d) { return MakeDir(d.file("target/in"), 0755); }, "target/in/../.", true},
        PathCase{"link_loop",
                 [](const ScratchDir& d) { return MakeLink("b", d.file("rec")) && MakeLink("rec", d.file("b")); }, "rec",
                 false},
        PathCase{"dangling_link_is_not_made",
                 [](const ScratchDir& d) { return MakeLink("none", d.file("rec")); }, "rec", false}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.label); });

// A relative path is checked from the root through the working directory.
TEST(DataDirectory, ARelativePathIsCheckedThroughTheWorkingDirectory) {
  ScratchDir dir;
  ASSERT_TRUE(MakeDir(dir.file("theirs"), 0755));
  ASSERT_TRUE(MakeDir(dir.file("theirs/rec"), 0755));
  ASSERT_TRUE(MakeDir(dir.file("mine"), 0755));
  ASSERT_TRUE(MakeDir(dir.file("mine/rec"), 0755));
  // Comes after the directories inside are made, and before the working directory changes, so a
  // skip leaves the process where it was.
  if (!GiveAway(dir.file("theirs"))) GTEST_SKIP() << "the test gives a directory to another user";
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir.file("theirs").c_str()));
  // The argument is the same word in both places and both "rec" directories are alike; only the
  // directory the process stands in differs. The answers are kept and checked once the old working
  // directory is back, as it is shared by the whole process.
  const bool theirs = initializeDataDirectory("rec");
  ASSERT_EQ(0, chdir(dir.file("mine").c_str()));
  const bool mine = initializeDataDirectory("rec") && initializeDataDirectory(".");
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_FALSE(theirs);
  EXPECT_TRUE(mine);
}

// Another user could place or swap the files of a directory they own or
// that others or the group may write; this user's and root's own are
// taken. On the way to it, a sticky directory (as /tmp) may be writable by
// all. A link counts by its owner only (its mode says nothing).
struct ElementCase {
  const char* label;
  mode_t mode;
  uid_t owner;
  // The user id is an argument and not taken from the process, so the table can judge for user
  // 1001 or for root under any account.
  uid_t self;
  // The two expected answers for one and the same element: as a directory passed through, and as
  // the recording directory itself. They differ in the two sticky rows that otherwise would be
  // refused for their write bits.
  bool onTheWay;
  bool last;
};

TEST(DataDirectory, RefusesOneOfAnotherUserOrThatOthersMayWrite) {
  const ElementCase cases[] = {
      {"own", S_IFDIR | 0755, 1000, 1000, true, true},
      {"own, for no one else", S_IFDIR | 0700, 1000, 1000, true, true},
      {"root's", S_IFDIR | 0755, 0, 1001, true, true},
      {"another user's", S_IFDIR | 0755, 1000, 1001, false, false},
      {"root's, for another user", S_IFDIR | 0755, 1001, 0, false, false},
      {"the group may write", S_IFDIR | 0775, 1000, 1000, false, false},
      {"others may write", S_IFDIR | 0757, 0, 0, false, false},
      {"sticky, all may write", S_IFDIR | 01777, 0, 0, true, false},
      {"sticky, the group may write", S_IFDIR | 01775, 0, 1000, true, false},
      {"sticky, another user's", S_IFDIR | 01777, 1000, 1001, false, false},
      {"own link", S_IFLNK | 0777, 1000, 1000, true, true},
      {"root's link", S_IFLNK | 0777, 0, 1000, true, true},
      {"another user's link", S_IFLNK | 0777, 1000, 1001, false, false},
      {"own plain file", S_IFREG | 0644, 1000, 1000, false, false},
  };
  for (const ElementCase& c : cases) {
    // Only the mode and the owner are filled in; no file is made, so these rows need no
    // privileges. Being root widens nothing: with self 0, a directory owned by 1001 is refused.
    struct stat st{};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    EXPECT_EQ(c.onTheWay, isTrustedPathElement(st, c.self, PathElement::onTheWay)) << c.label;
    EXPECT_EQ(c.last, isTrustedPathElement(st, c.self, PathElement::last)) << c.label;
  }

  ScratchDir dir;
  // The same rules on a real directory, whose mode is changed in place: 0777 and 0775 are refused
  // and 0755 is taken again, so the answer follows the present mode.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  EXPECT_FALSE(initializeDataDirectory(dir.path().c_str()));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0775));
  EXPECT_FALSE(initializeDataDirectory(dir.path().c_str())) << "the group may write";
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  EXPECT_TRUE(initializeDataDirectory(dir.path().c_str()));
  ASSERT_EQ(0, mkdir(dir.file("theirs").c_str(), 0700));
  if (chown(dir.file("theirs").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "the test gives a directory away";
  EXPECT_FALSE(initializeDataDirectory(dir.file("theirs").c_str()));
}

// ---- writers

// A link planted at a file's name, say to a file only root may read, is
// neither emptied, extended nor replaced, and playback does not read
// through it either.
TEST(Writers, ALinkAtAFilesNameIsNeitherWrittenNorRead) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  // The target is a valid recording, so when the reader refuses the link further down, the cause
  // is the link and not the contents.
  const Bytes item = ItemRecord(1, ItemResponse(1, "S.N.X", Bytes{1}));
  dir.write("target", item);
  ASSERT_EQ(0, chmod(dir.file("target").c_str(), 0600));
  ASSERT_EQ(0, symlink(dir.file("target").c_str(), dir.file("link").c_str()));
  const std::string link = dir.file("link");
  const ulv::common::Buffer message = ToBuffer(Bytes(40, 0xAB));
  EXPECT_EQ(FileWriteResult::openFailed, truncateItemFile(rec, "link"));
  EXPECT_EQ(FileWriteResult::openFailed, appendItemRecord(rec, "link", 5, message));
  EXPECT_EQ(FileWriteResult::openFailed, writeDictionaryFile(rec, "link", message));
  EXPECT_EQ(FileWriteResult::openFailed, writeSourceTableFile(rec, "link", {{"A", "T", "I", "Up", 7}}));
  // One comparison covers all four writers: emptying, appending to or rewriting the target through
  // the link would change these bytes.
  EXPECT_EQ(item, ReadFile(dir.file("target")));

  ItemFileReader reader;
  // The target opens under its own name, which shows that the refusal on the next line comes from
  // the link. The dictionary and the source table are tried in the same two ways.
  EXPECT_TRUE(reader.open(dir.file("target")));
  EXPECT_FALSE(reader.open(link));
  auto* m = create<DataDictionaryResponseMessage>();
  std::string why;
  dir.write("dict", DictionaryFile("AB"));
  ASSERT_EQ(0, symlink(dir.file("dict").c_str(), dir.file("dictlink").c_str()));
  EXPECT_EQ(DictionaryReadResult::ok, readDictionaryFile(dir.file("dict"), *m, why));
  EXPECT_EQ(DictionaryReadResult::openFailed, readDictionaryFile(dir.file("dictlink"), *m, why));
  Message::destroy(m);
  std::vector<ServiceInfo> services;
  dir.write("table", std::string("A 7 T I Up"));
  ASSERT_EQ(0, symlink(dir.file("table").c_str(), dir.file("tablelink").c_str()));
  EXPECT_EQ(SourceTableReadResult::openFailed, readSourceTableFile(dir.file("tablelink"), services));
  EXPECT_EQ(SourceTableReadResult::ok, readSourceTableFile(dir.file("table"), services));
}

// The files are written in the directory that was checked and opened, even
// when another one, or a link to one, is put at its path afterwards.
TEST(Writers, ADirectorySwappedAfterItWasOpenedIsNotWritten) {
  ScratchDir dir;
  ASSERT_EQ(0, mkdir(dir.file("rec").c_str(), 0700));
  RecordingDirectory rec;
  // From here on the writers work through the opened directory and not through its path. The
  // rename below leaves that directory open under the name "checked", and "rec" becomes a link to
  // "elsewhere".
  ASSERT_TRUE(rec.open(dir.file("rec")));
  ASSERT_EQ(0, rename(dir.file("rec").c_str(), dir.file("checked").c_str()));
  ASSERT_EQ(0, mkdir(dir.file("elsewhere").c_str(), 0700));
  // Files of the same names wait in the other directory, so a write that went by the path would
  // change an "x" and be seen.
  for (const char* name : {"I", "D", "S"}) dir.write(std::string("elsewhere/") + name, std::string("x"));
  ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), dir.file("rec").c_str()));
  const ulv::common::Buffer message = ToBuffer(Bytes(4, 1));
  EXPECT_EQ(FileWriteResult::ok, truncateItemFile(rec, "I"));
  EXPECT_EQ(FileWriteResult::ok, appendItemRecord(rec, "I", 3, message));
  EXPECT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "D", message));
  EXPECT_EQ(FileWriteResult::ok, writeSourceTableFile(rec, "S", {{"A", "T", "I", "Up", 7}}));
  for (const char* name : {"I", "D", "S"}) {
    EXPECT_EQ("x", Text(ReadFile(dir.file(std::string("elsewhere/") + name)))) << name;
    EXPECT_FALSE(ReadFile(dir.file(std::string("checked/") + name)).empty()) << name;
  }
  // The delay 3, the length 4 and the four bytes: a single whole record, so emptying and appending
  // both went to the same opened directory.
  EXPECT_EQ(Hex("00000003 00000004 01010101"), ReadFile(dir.file("checked/I")));
}

// A file lies directly in the directory: a name that holds a '/' after its
// one optional leading '/', or names the directory or its parent, opens
// nothing; nor does a directory that is not open.
TEST(Writers, OnlyPlainNamesDirectlyInTheDirectory) {
  ScratchDir dir;
  ASSERT_EQ(0, mkdir(dir.file("rec").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir.file("rec/sub").c_str(), 0700));
  // A link inside the directory that leads back out of it: "up/outside" would reach the scratch
  // directory if the name were followed element by element.
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.file("rec/up").c_str()));
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.file("rec")));
  const ulv::common::Buffer message = ToBuffer(Bytes(4, 1));
  EXPECT_EQ(FileWriteResult::ok, appendItemRecord(rec, "/X", 1, message));
  // One leading '/' is dropped, so "/X" is the file "X": 4 bytes of delay, 4 of length and 4 of
  // message.
  EXPECT_EQ(12u, ReadFile(dir.file("rec/X")).size());
  const std::string outside = dir.file("outside");
  // "" and "/" leave an empty name, and "//outside" still has a '/' once the first is dropped. The
  // full path in outside fails for the same reason, and "sub" is a plain name but a directory.
  for (const std::string& name : {std::string(""), std::string("/"), std::string("."), std::string(".."),
                                  std::string("sub/F"), std::string("up/outside"), std::string("//outside"), outside,
                                  std::string("sub")}) {
    EXPECT_EQ(FileWriteResult::openFailed, appendItemRecord(rec, name, 1, message)) << name;
    EXPECT_EQ(FileWriteResult::openFailed, writeSourceTableFile(rec, name, {})) << name;
  }
  EXPECT_EQ(std::vector<unsigned char>(), ReadFile(outside));
  EXPECT_EQ(std::vector<unsigned char>(), ReadFile(dir.file("rec/sub/F")));
  // Never opened, so it has no directory to write in; the writers must answer openFailed and not
  // fall back on the working directory.
  RecordingDirectory closed;
  EXPECT_EQ(FileWriteResult::openFailed, truncateItemFile(closed, "X"));
  EXPECT_EQ(FileWriteResult::openFailed, writeDictionaryFile(closed, "X", message));
}

// New files are 0644 less the creation mask: never writable by others,
// even under a mask of 0.
TEST(Writers, NewFilesAreWritableByTheirOwnerOnly) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  const ulv::common::Buffer message = ToBuffer(Bytes(4, 1));
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    const mode_t before = umask(mask);
    // The mask in decimal (0, 18, 63) gives each round file names of its own. With the same names,
    // the later rounds could meet files made under an earlier mask.
    const std::string tag = std::to_string(mask);
    EXPECT_EQ(FileWriteResult::ok, truncateItemFile(rec, "item" + tag));
    EXPECT_EQ(FileWriteResult::ok, appendItemRecord(rec, "append" + tag, 1, message));
    EXPECT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "dict" + tag, message));
    EXPECT_EQ(FileWriteResult::ok, writeSourceTableFile(rec, "table" + tag, {}));
    umask(before);
    for (const char* kind : {"item", "append", "dict", "table"}) {
      struct stat st;
      ASSERT_EQ(0, stat(dir.file(kind + tag).c_str(), &st));
      // Expected are 0644 for the masks 0 and 022, and 0600 for 077. All four writers are checked,
      // since each can be the one that creates its file.
      EXPECT_EQ(0644 & ~mask, st.st_mode & 07777) << kind << " under umask 0" << std::oct << mask;
    }
  }
}

// Whatever is at a name that is not a regular file is left as it is and
// nothing waits on it: a FIFO with nothing reading it (whose opening would
// wait for a reader), one that is read, a device, a directory.
TEST(Writers, AnythingButARegularFileAtTheNameIsAnOpenFailure) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(dir.file("read").c_str(), 0600));
  // O_NONBLOCK lets this open return at once although nothing writes. With this end open, a
  // writer's open would succeed without waiting, so a refusal cannot rest on the lack of a reader.
  const int reader = open(dir.file("read").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
  std::vector<std::string> names{"fifo", "read", "sub"};
  // Making a device may not be permitted; the name joins the list only when it worked, and the
  // other kinds are tested either way.
  if (MakeFullDevice(dir.file("full"))) names.push_back("full");
  const ulv::common::Buffer message = ToBuffer(Bytes(40, 0xAB));
  FifoWatchdog watchdog(dir.file("fifo"), 30);
  for (const std::string& name : names) {
    EXPECT_EQ(FileWriteResult::openFailed, truncateItemFile(rec, name)) << name;
    EXPECT_EQ(FileWriteResult::openFailed, appendItemRecord(rec, name, 5, message)) << name;
    EXPECT_EQ(FileWriteResult::openFailed, writeDictionaryFile(rec, name, message)) << name;
    EXPECT_EQ(FileWriteResult::openFailed, writeSourceTableFile(rec, name, {{"A", "T", "I", "Up", 7}})) << name;
  }
  EXPECT_FALSE(watchdog.freed()) << "a write waited on the FIFO";
  char byte;
  // A read gives 0 when no writer has the FIFO open and -1 when one has but no data is there. Only
  // a positive count would mean that a byte got in.
  EXPECT_LE(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
  close(reader);
  struct stat st;
  ASSERT_EQ(0, lstat(dir.file("fifo").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(0, lstat(dir.file("sub").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  names.push_back("read");
  // std::unique drops equal neighbours only, so the sort has to come first; one "read" remains.
  // The sorted list is then compared with the whole directory, where a leftover new file would
  // show.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, DirectoryFiles(dir.path())) << "no file made beside them";
}

// A disk that fills up while an item is recorded (a file size limit here):
// the record that did not fit is not in the file, nor are those refused
// after it, and every record appended once there is space again plays.
TEST(FullDisk, AnItemFileHoldsExactlyTheRecordsWhoseAppendAnsweredOk) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  constexpr size_t kRecord = 1008;  // delay, length, 1,000 bytes
  std::vector<int> kept;
  {
    // The limit is 65536 bytes. 65 records take 65520, so the next one has room for 16 of its 1008
    // bytes and must fail.
    FileSizeLimit limit(64 * 1024);
    for (int i = 0; i < 100; ++i) {
      const FileWriteResult r = appendItemRecord(rec, "VOD", static_cast<uint32_t>(i), ToBuffer(Bytes(1000, i)));
      if (r == FileWriteResult::ok) kept.push_back(i);
      else EXPECT_EQ(FileWriteResult::writeFailed, r) << i;
    }
    EXPECT_EQ(65u, kept.size());
    // The 16 bytes that still fitted have to be taken off again. If they stayed, the next append
    // would land behind them, and the reader would take its first bytes for the rest of the cut
    // record.
    EXPECT_EQ(65 * kRecord, ReadFile(dir.file("VOD")).size()) << "the record cut at the limit is gone";
    // The same open directory goes on being used: a failed append must not stop later ones from
    // succeeding.
    limit.lift();
    for (int i = 100; i < 110; ++i) {
      ASSERT_EQ(FileWriteResult::ok, appendItemRecord(rec, "VOD", static_cast<uint32_t>(i), ToBuffer(Bytes(1000, i))));
      kept.push_back(i);
    }
  }
  // 65 records from before and 10 from after the limit: 75 times 1008, or 75600 bytes.
  EXPECT_EQ(kept.size() * kRecord, ReadFile(dir.file("VOD")).size());
  ItemFileReader reader;
  ASSERT_TRUE(reader.open(dir.file("VOD")));
  for (size_t k = 0; k < kept.size(); ++k) {
    ASSERT_EQ(ItemFileReader::loaded, reader.load()) << "record " << k;
    // The delay is the number of the record, so the sequence goes from 64 straight to 100, with no
    // trace of the refused ones between.
    EXPECT_EQ(static_cast<uint32_t>(kept[k]), reader.delay());
    EXPECT_EQ(Bytes(1000, static_cast<unsigned char>(kept[k])), BytesOf(reader.message())) << "record " << k;
  }
  ASSERT_EQ(ItemFileReader::loaded, reader.load()) << "then the loop from the second record";
  // The load after the 75th record goes back to the second, whose delay is 1. This also shows that
  // the reader met the end of the file exactly at the end of a record.
  EXPECT_EQ(static_cast<uint32_t>(kept[1]), reader.delay());
}

// A dictionary or source-table file rewritten on a full disk keeps the
// old copy whole, and the new file that did not fit is removed.
TEST(FullDisk, AFailedRewriteLeavesTheOldFileWholeAndNothingBeside) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  ASSERT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "datadict_kform", ToBuffer(Bytes(20000, 1))));
  const std::vector<ServiceInfo> one{{"A", "T", "I", "Up", 7}};
  ASSERT_EQ(FileWriteResult::ok, writeSourceTableFile(rec, "sourcetable", one));
  const Bytes dictionary = ReadFile(dir.file("datadict_kform"));
  const Bytes table = ReadFile(dir.file("sourcetable"));
  ASSERT_EQ(20004u, dictionary.size());
  {
    // The old file of 20004 bytes lies below this limit and the new one of 30004 above it, so the
    // rewrite fails partway and not at its first byte.
    FileSizeLimit limit(20480);
    EXPECT_EQ(FileWriteResult::writeFailed, writeDictionaryFile(rec, "datadict_kform", ToBuffer(Bytes(30000, 2))));
    // The table of two services takes 21 bytes, so it is cut after 8. The old table has 10, so
    // writing over it in place would have damaged it.
    limit.set(8);
    EXPECT_EQ(FileWriteResult::writeFailed,
              writeSourceTableFile(rec, "sourcetable", {one[0], {"B", "T", "I", "Up", 8}}));
  }
  EXPECT_EQ(dictionary, ReadFile(dir.file("datadict_kform")));
  EXPECT_EQ(table, ReadFile(dir.file("sourcetable")));
  // Checks the whole listing, because a partly written new file may have any name.
  EXPECT_EQ((std::vector<std::string>{"datadict_kform", "sourcetable"}), DirectoryFiles(dir.path()));
  // With space, the new copy replaces the old one whole.
  ASSERT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "datadict_kform", ToBuffer(Bytes(30000, 2))));
  EXPECT_EQ(30004u, ReadFile(dir.file("datadict_kform")).size());
  EXPECT_EQ((std::vector<std::string>{"datadict_kform", "sourcetable"}), DirectoryFiles(dir.path()));
}

// The new file that replaces another takes a name no file of the directory
// has: an item file may have any name, and is never overwritten by it.
TEST(Writers, AReplacementNeverTakesTheNameOfAFileThere) {
  ScratchDir dir;
  RecordingDirectory rec;
  ASSERT_TRUE(rec.open(dir.path()));
  // Files at the names replacements once had, and beside the file.
  std::vector<std::string> planted = {"D.tmp", "D.new", "D.tmp.000000000000"};
  // The names hold the id of this process and the numbers 0 to 14, so a writer that picks such a
  // name has to notice that it is in use and move on.
  for (int n = 0; n < 15; ++n) planted.push_back(".recording-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".new");
  for (const std::string& name : planted) dir.write(name, std::string("item"));
  EXPECT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "D", ToBuffer(Bytes(4, 1))));
  EXPECT_EQ(Hex("00000004 01010101"), ReadFile(dir.file("D")));
  // The first write found no "D" and the second has one to replace; the planted files must outlive
  // both.
  EXPECT_EQ(FileWriteResult::ok, writeDictionaryFile(rec, "D", ToBuffer(Bytes(4, 2))));
  EXPECT_EQ(Hex("00000004 02020202"), ReadFile(dir.file("D")));
  for (const std::string& name : planted) EXPECT_EQ("item", Text(ReadFile(dir.file(name)))) << name;
  // The 18 planted files and "D" itself: no new file is left under a name of its own.
  EXPECT_EQ(planted.size() + 1, DirectoryFiles(dir.path()).size());
}

// ---- delays

std::atomic<uint32_t> fakeTicks{0};
uint32_t FakeTicks() { return fakeTicks.load(); }

TEST(TickCount, MonotonicMillisecondsUnlessATestSetsItsOwn) {
  const auto monotonicMs = [] {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is made in 64 bits and cut to 32 only at the end, so it wraps after about 49.7 days
    // of uptime in the same way as the tick count it is compared with.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
  };
  // Between the readings taken around it, however long the machine holds us.
  const auto readsTheMonotonicClock = [&] {
    const uint32_t from = monotonicMs();
    const uint32_t ticks = myGetTickCount();
    // Both sides are unsigned distances from the first reading, so the check holds across a wrap:
    // from 0xFFFFFFFE, ticks of 1 are 3 on and a last reading of 2 is 4 on. A tick before the
    // first reading would give a huge distance and fail.
    return ticks - from <= monotonicMs() - from;
  };
  EXPECT_TRUE(readsTheMonotonicClock()) << "the monotonic clock, in milliseconds, cut to 32 bits";
  // 16 ms before the 32-bit count wraps. The later value 0x10 is 16 ms after it, so the difference
  // must come out as 0x20, or 32 ms.
  fakeTicks = 0xFFFFFFF0u;
  setTickCountSourceForTest(&FakeTicks);
  const uint32_t before = myGetTickCount();
  fakeTicks = 0x10;
  EXPECT_EQ(0x20u, myGetTickCount() - before) << "differences wrap modulo 2^32";
  // The source is shared by the whole process; null brings the real clock back, and without this
  // line later tests would see a time that stands still.
  setTickCountSourceForTest(nullptr);
  EXPECT_TRUE(readsTheMonotonicClock());
}

}  // namespace
