// Under wine: the files of a recording directory in the Windows form. The
// source table is a text-mode file (CR LF line ends) that the playback reads
// back; item and dictionary records are bytes (a line feed or a Ctrl-Z in a
// message stays as it was) with their lengths checked against the file;
// paths join with a backslash, and a derived item name never leaves the
// directory or names a device.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adapter/RecordingFiles.h"
#include "mox/MoxFileReplace_int.h"

namespace {

using namespace quor3jni;
using Bytes = std::vector<unsigned char>;

ulv::common::Buffer toBuffer(const Bytes& bytes) {
  return ulv::common::Buffer(bytes.data(), static_cast<int32_t>(bytes.size()), static_cast<int32_t>(bytes.size()));
}

Bytes fromBuffer(const ulv::common::Buffer& buffer) {
  const unsigned char* p = buffer.c_buf();
  return p == nullptr ? Bytes() : Bytes(p, p + buffer.size());
}

std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class RecordingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    dir_ = std::string(temp) + "q3rec" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(initializeDataDirectory(dir_.c_str()));
    ASSERT_TRUE(rec_.open(dir_));
  }
  void TearDown() override {
    for (const std::string& f : files_) DeleteFileA(f.c_str());
    RemoveDirectoryA(dir_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(recordingFilePath(dir_, name));
    return files_.back();
  }
  std::string dir_;
  RecordingDirectory rec_;
  std::vector<std::string> files_;
};

TEST_F(RecordingDir, PathsJoinWithABackslash) {
  EXPECT_EQ(recordingFilePath("C:\\rec", "IBM.N"), "C:\\rec\\IBM.N");
  EXPECT_EQ(recordingFilePath("\\\\host\\share", "src"), "\\\\host\\share\\src");
  // A file where the directory should be is refused.
  const std::string plain = file("plain");
  writeRaw(plain, "x");
  EXPECT_FALSE(initializeDataDirectory(plain.c_str()));
}

TEST_F(RecordingDir, SourceTableLinesEndWithCrLfAndReadBack) {
  struct Case {
    const char* what;
    std::vector<ServiceInfo> services;
    std::string bytes;
  };
  const Case cases[] = {
      {"one service", {ServiceInfo{"SVC", "T", "I", "Up", 7}}, "SVC\r\n7\r\nT\r\nI\r\nUp"},
      {"two services",
       {ServiceInfo{"A", "T1", "I1", "Up", 1}, ServiceInfo{"B", "T2", "I2", "Down", 4294967295u}},
       "A\r\n1\r\nT1\r\nI1\r\nUp\r\nB\r\n4294967295\r\nT2\r\nI2\r\nDown"},
  };
  for (const Case& c : cases) {
    const std::string path = file("srcTable");
    ASSERT_EQ(writeSourceTableFile(rec_, "srcTable", c.services), FileWriteResult::ok) << c.what;
    EXPECT_EQ(readRaw(path), c.bytes) << c.what;
    std::vector<ServiceInfo> back;
    ASSERT_EQ(readSourceTableFile(path, back), SourceTableReadResult::ok) << c.what;
    ASSERT_EQ(back.size(), c.services.size()) << c.what;
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].name, c.services[i].name) << c.what;
      EXPECT_EQ(back[i].publisherId, c.services[i].publisherId) << c.what;
      EXPECT_EQ(back[i].type, c.services[i].type) << c.what;
      EXPECT_EQ(back[i].infrastructure, c.services[i].infrastructure) << c.what;
      EXPECT_EQ(back[i].state, c.services[i].state) << c.what;
    }
  }
  // A table written with line feeds only (recorded on Linux) reads the same.
  const std::string path = file("srcTable");
  writeRaw(path, "A\n1\nT1\nI1\nUp");
  std::vector<ServiceInfo> back;
  ASSERT_EQ(readSourceTableFile(path, back), SourceTableReadResult::ok);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].state, "Up");
  EXPECT_EQ(readSourceTableFile(file("missing"), back), SourceTableReadResult::openFailed);
}

// Item records keep their bytes (CR, LF and Ctrl-Z included) and play as
// on Linux: the first once, then the rest in a loop.
TEST_F(RecordingDir, ItemRecordsAreBytes) {
  const std::string path = file("IBM.N");
  const Bytes first = {0x0A, 0x0D, 0x0A, 0x1A, 0x00, 0x0D};
  const Bytes second = {0x1A, 0x0A};
  const Bytes third(70000, 0x0A);
  ASSERT_EQ(truncateItemFile(rec_, "IBM.N"), FileWriteResult::ok);
  ASSERT_EQ(appendItemRecord(rec_, "IBM.N", 10, toBuffer(first)), FileWriteResult::ok);
  ASSERT_EQ(appendItemRecord(rec_, "IBM.N", 0x0A0D0A1A, toBuffer(second)), FileWriteResult::ok);
  ASSERT_EQ(appendItemRecord(rec_, "IBM.N", 30, toBuffer(third)), FileWriteResult::ok);
  EXPECT_EQ(readRaw(path).size(), 3 * 8 + first.size() + second.size() + third.size());
  ItemFileReader reader;
  ASSERT_TRUE(reader.open(path));
  const std::vector<std::pair<uint32_t, Bytes>> expected = {
      {10, first}, {0x0A0D0A1A, second}, {30, third}, {0x0A0D0A1A, second}, {30, third}};
  for (const auto& e : expected) {
    ASSERT_EQ(reader.load(), ItemFileReader::loaded);
    EXPECT_EQ(reader.delay(), e.first);
    EXPECT_EQ(fromBuffer(reader.message()), e.second);
  }
}

// A record whose length passes the end of the file, or the largest a
// record may hold, is bad.
TEST_F(RecordingDir, RecordLengthsAreCheckedAgainstTheFile) {
  const std::string path = file("cut");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"length past the end", std::string("\0\0\0\1\0\0\0\x09" "abcd", 12)},
      {"length beyond the largest", std::string("\0\0\0\1\x04\0\0\1", 8)},
      {"cut in the length", std::string("\0\0\0\1\0\0", 6)},
  };
  for (const Case& c : cases) {
    writeRaw(path, c.bytes);
    ItemFileReader reader;
    ASSERT_TRUE(reader.open(path)) << c.what;
    EXPECT_EQ(reader.load(), ItemFileReader::bad) << c.what;
  }
  // Dictionary files: the same check on the length.
  writeRaw(path, std::string("\0\0\0\x20" "ab", 6));
  DataDictionaryResponseMessage response;
  std::string why;
  EXPECT_EQ(readDictionaryFile(path, response, why), DictionaryReadResult::bad);
  EXPECT_NE(why.find("passes the end of the file"), std::string::npos) << why;
  // A folder is not a file to read.
  ItemFileReader reader;
  EXPECT_FALSE(reader.open(dir_));
}

// Two files replaced together (as the cache's records and fields): when the
// second cannot be put in place (a folder made at its name), the first is
// put back, so both names hold what they held and no temporary is left;
// otherwise both hold the new contents. Each file may be new or replace an
// old one.
TEST_F(RecordingDir, TwoFilesAreReplacedBothOrNeither) {
  struct Case {
    bool recordsExist, fieldsExist, blocked;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, true}, Case{false, true, true},
                       Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(std::string(c.recordsExist ? "old records" : "new records") +
                 (c.fieldsExist ? ", old fields" : ", new fields") + (c.blocked ? ", blocked" : ""));
    const std::string records = file("records"), fields = file("fields");
    DeleteFileA(records.c_str());
    DeleteFileA(fields.c_str());
    if (c.recordsExist) writeRaw(records, "OLD-R");
    if (c.fieldsExist) writeRaw(fields, "OLD-F");
    {
      moxfile::Replacement files;
      FILE* const a = files.Add(records);
      FILE* const b = files.Add(fields);
      ASSERT_NE(nullptr, a);
      ASSERT_NE(nullptr, b);
      std::fputs("NEW-R", a);
      std::fputs("NEW-F", b);
      if (c.blocked) {
        DeleteFileA(fields.c_str());
        ASSERT_TRUE(CreateDirectoryA(fields.c_str(), nullptr));
      }
      EXPECT_EQ(!c.blocked, files.Commit());
    }
    if (c.blocked) {
      ASSERT_TRUE(RemoveDirectoryA(fields.c_str()));
      EXPECT_EQ(c.recordsExist ? "OLD-R" : "", readRaw(records));
      EXPECT_EQ(c.recordsExist, GetFileAttributesA(records.c_str()) != INVALID_FILE_ATTRIBUTES);
    } else {
      EXPECT_EQ("NEW-R", readRaw(records));
      EXPECT_EQ("NEW-F", readRaw(fields));
    }
    // Nothing but the two names is left in the folder.
    WIN32_FIND_DATAA found;
    const HANDLE h = FindFirstFileA((dir_ + "\\*").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    do {
      const std::string name = found.cFileName;
      EXPECT_TRUE(name == "." || name == ".." || name == "records" || name == "fields") << name;
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
}

TEST(WinItemNames, NamesStayInTheDirectoryAndNameNoDevice) {
  struct Case {
    const char* subject;
    bool derived;
    const char* name;
  };
  const Case cases[] = {
      {"SVC.NET.IBM", true, "IBM"},
      {"SVC.NET.NULL", true, "NULL"},
      {"SVC.NET.COM10", true, "COM10"},
      {"SVC.NET.A\\\\B", false, ""},  // one backslash: a separator here
      {"SVC.NET.A:B", false, ""},     // a drive or a stream
      {"SVC.NET.NUL", false, ""},
      {"SVC.NET.con", false, ""},
      {"SVC.NET.COM1", false, ""},
      {"SVC.NET.LPT9", false, ""},
      {"SVC.NET.AUX#x", true, "AUX#x"},
  };
  for (const Case& c : cases) {
    std::string name = "unchanged";
    EXPECT_EQ(getXolFromSubject(c.subject, name), c.derived) << c.subject;
    EXPECT_EQ(name, c.derived ? std::string(c.name) : std::string("unchanged")) << c.subject;
  }
}

TEST(WinTickCount, FollowsTheSystemTickCount) {
  const uint32_t start = myGetTickCount();
  const uint32_t system = static_cast<uint32_t>(GetTickCount64());
  EXPECT_LE(static_cast<int32_t>(system - start), 100);
  EXPECT_GE(static_cast<int32_t>(system - start), 0);
  // It moves forward (the system's count may be coarse).
  uint32_t now = start;
  for (int i = 0; i < 200 && now == start; ++i) {
    Sleep(10);
    now = myGetTickCount();
  }
  EXPECT_GT(static_cast<int32_t>(now - start), 0);
  EXPECT_LT(static_cast<int32_t>(now - start), 5000);
}

}  // namespace
