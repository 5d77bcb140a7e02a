// The problem report: its exact text on standard error and in the report
// file, where the file goes, and what is left alone. Each test runs in its
// own temporary directory; the report ends the (death-test child) process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/ProblemReport.h"
#include "support/tests/scratch_dir.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// Ends in the placeholder that normalised() puts in for the process id. It is defined ahead of
// kLayoutCases because that table is built from it when the program starts.
const std::string kHead = "QUOR3JNI Internal failure\n\nApplication: QUOR3JNI\nProcess Id: 0xPID";

// Lower-case digits are refused on purpose: they end the id early and so show up as a mismatch.
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Puts placeholders in place of the process id and of the id, date and time
// in report file names, after checking that each name carries the process id
// of the report.
std::string normalised(const std::string& text) {
  const std::string label = "Process Id: 0x";
  size_t at = text.find(label);
  // The marker in front makes the comparison fail and shows the reason next to the original text.
  if (at == std::string::npos) return "(no process id) " + text;
  size_t begin = at + label.size(), end = begin;
  while (end < text.size() && isUpperHex(text[end])) ++end;
  // A 32-bit id has one to eight hex digits; an empty or longer one is an error of the report.
  if (end == begin || end - begin > 8) return "(bad process id) " + text;
  const std::string pid = text.substr(begin, end - begin);
  std::string out = text.substr(0, begin) + "PID" + text.substr(end);
  // The label shows the id without padding, the file name pads it to eight digits: 1A2B becomes
  // 0001A2B's padded form, 00001A2B.
  const std::string name = "ULV_" + std::string(8 - pid.size(), '0') + pid + "_00000000_";
  for (size_t found = out.find(name); found != std::string::npos; found = out.find(name, found + 1)) {
    size_t stamp = found + name.size();
    // Date, underscore and time take 15 characters and ".log" four more, hence the 19. The length
    // is tested first, so the indexing stays inside the text.
    bool dated = out.size() >= stamp + 19 && out.compare(stamp + 15, 4, ".log") == 0 && out[stamp + 8] == '_';
    // Index 8 is the underscore tested above; the other 14 positions have to be digits.
    for (size_t i = 0; dated && i < 15; ++i) dated = i == 8 || isdigit(static_cast<unsigned char>(out[stamp + i]));
    // A name that fails the test is left as it is, and the comparison with the expected text then
    // fails.
    if (dated) out.replace(found, name.size() + 19, "ULV_PID_00000000_DATE_TIME.log");
  }
  return out;
}

// Compares after normalising, so one expected text serves for any process id and time.
Matcher<const std::string&> normalisedIs(const std::string& expected) {
  return ::testing::ResultOf(normalised, ::testing::Eq(expected));
}

// Seconds between the date and time in a report file's name and now.
double nameAge(const std::string& name) {
  struct tm when = {};
  // The date starts at index 22: "ULV_" is 4, the id 8, an underscore 1, the zeros 8 and another
  // underscore 1.
  if (sscanf(name.c_str() + 22, "%4d%2d%2d_%2d%2d%2d", &when.tm_year, &when.tm_mon, &when.tm_mday, &when.tm_hour,
             &when.tm_min, &when.tm_sec) != 6)
    return 1e9;
  // struct tm counts years from 1900 and months from 0, and -1 for tm_isdst lets mktime() find out
  // whether summer time applies.
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  when.tm_isdst = -1;
  return difftime(time(nullptr), mktime(&when));
}

// Each test gets its own directory (TEMP), no TMP and the usual umask.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMP");
    if (tmp != nullptr) _savedTmp = tmp, _hadTmp = true;
    // TMP is a second choice for the report's place, so a value from the surroundings could change
    // results where a test removes TEMP.
    unsetenv("TMP");
    // A fixed mask makes file modes the same on any machine; the old one goes back in TearDown().
    _savedMask = umask(022);
  }
  void TearDown() override {
    if (_hadTmp) setenv("TMP", _savedTmp.c_str(), 1);
    umask(_savedMask);
  }

  // The one report file in dir: its content, after checking its mode and the
  // time in its name.
  std::string onlyReport(const std::string& dir) {
    std::vector<std::string> names = q3test::ScratchDir::reports(dir);
    if (names.size() != 1) {
      // A fatal assertion needs a function that returns void, so the failure is recorded and an
      // empty text returned.
      ADD_FAILURE() << names.size() << " report files in " << dir;
      return std::string();
    }
    const std::string path = dir + "/" + names[0];
    struct stat st;
    // lstat() looks at the entry itself; a symbolic link would fail the next check and not pass as
    // its target.
    EXPECT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The finished report is read-only for everyone; the wider mask also rules out set-id and
    // sticky bits.
    EXPECT_EQ(0444u, st.st_mode & 07777u) << path;
    EXPECT_LT(std::abs(nameAge(names[0])), 120) << names[0];
    return q3test::readFile(path);
  }

  q3test::ScratchDir scratch;

 private:
  std::string _savedTmp;
  bool _hadTmp = false;
  mode_t _savedMask = 022;
};

// ---- The text of the report --------------------------------------------

constexpr int kVerifyLine = __LINE__ + 1;
void failVerify(int value) { QUOR3JNI_VERIFY( value * 2 == 3 ); }

// __LINE__ + 1 names the line directly below, so the two lines of each such pair have to stay
// together. Even a comment between them would make the expected line number wrong by one.
constexpr int kAssertLine = __LINE__ + 1;
void failAssert(int capacityToAllocate) { QUOR3JNI_ASSERT( capacityToAllocate >= 0 ); }

// The description comes first in the report and the check on a line of its own after it, under the
// plain QUOR3JNI_VERIFY name.
constexpr int kDescribedLine = __LINE__ + 1;
void failDescribed(int pipeRetVal) { QUOR3JNI_VERIFY_DESCRIBED( pipeRetVal != -1 , "Cannot create the communication pipe"); }

// The check's own text contains conversions such as %s and %n. It has to appear unchanged in the
// report, so it must never serve as a format. The argument "x" makes both halves of the condition
// false.
constexpr int kPercentLine = __LINE__ + 1;
void failPercent(const char* text) { QUOR3JNI_VERIFY( strcmp(text, "%s%n%s") == 0 || text[0] == '%' ); }

constexpr int kFixedLine = __LINE__ + 1;
void failFixed() { QUOR3JNI_FAILURE("Unhandled exception caught"); }

// The middle part of a report, for a failure raised in this source file at the given line.
std::string at(int line) { return "\n\nFile: " + std::string(__FILE__) + "\nLine: " + std::to_string(line); }

struct LayoutCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*fail)();
  std::string report;  // with the process id as PID
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

const LayoutCase kLayoutCases[] = {
    {"verify", [] { failVerify(1); },
     kHead + at(kVerifyLine) + "\n\nProblem:\n\tQUOR3JNI_VERIFY( value * 2 == 3 ) failed"},
    {"assert", [] { failAssert(-1); },
     kHead + at(kAssertLine) + "\n\nProblem:\n\tQUOR3JNI_ASSERT( capacityToAllocate >= 0 ) failed"},
    {"described check", [] { failDescribed(-1); },
     kHead + at(kDescribedLine) +
         "\n\nProblem:\n\tCannot create the communication pipe\n\tQUOR3JNI_VERIFY( pipeRetVal != -1 ) failed"},
    {"percent in check", [] { failPercent("x"); },
     kHead + at(kPercentLine) +
         "\n\nProblem:\n\tQUOR3JNI_VERIFY( strcmp(text, \"%s%n%s\") == 0 || text[0] == '%' ) failed"},
    {"fixed text", failFixed, kHead + at(kFixedLine) + "\n\nProblem:\n\tUnhandled exception caught\n\t"},
    {"no path, line 0",
     [] { __ULV_ProblemReport("Some title", nullptr, nullptr, 0, true, true, nullptr, "value %d of %s", 42, "six"); },
     "Some title\n\nApplication: QUOR3JNI\nProcess Id: 0xPID\n\nProblem:\n\tvalue 42 of six"},
    {"path without line",
     [] { __ULV_ProblemReport("T", "detail", "src/a.cpp", 0, true, true, nullptr, nullptr); },
     "T\n\nApplication: QUOR3JNI\nProcess Id: 0xPID\n\nFile: src/a.cpp\n\nProblem:\n\tdetail\n\t"},
    {"nothing but the title",
     [] { __ULV_ProblemReport("T", nullptr, nullptr, 0, false, false, nullptr, nullptr); },
     "T\n\nApplication: QUOR3JNI\nProcess Id: 0xPID"},
    {"problem text cut at 511 bytes",
     [] { __ULV_ProblemReport("T", nullptr, nullptr, 0, true, true, nullptr, "%s", std::string(600, 'p').c_str()); },
     "T\n\nApplication: QUOR3JNI\nProcess Id: 0xPID\n\nProblem:\n\t" + std::string(511, 'p')},
};

class ReportLayoutTest : public ReportTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ReportLayoutTest, StandardErrorAndFileHoldTheReport) {
  const LayoutCase& c = GetParam();
  // fail() runs in a child process and has to end it by SIGABRT; an ordinary exit would not do.
  // The file it wrote remains, so the parent can read it afterwards.
  EXPECT_EXIT(c.fail(), KilledBySignal(SIGABRT),
              normalisedIs(c.report + "\n\nFile saved at: " + scratch.path() + "/ULV_PID_00000000_DATE_TIME.log\n"));
  // The line telling where the file was saved goes to standard error only; the file ends after the
  // report and one line feed.
  EXPECT_EQ(c.report + "\n", normalised(onlyReport(scratch.path())));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReportLayoutTest, ::testing::ValuesIn(kLayoutCases));

TEST_F(ReportTest, ReportIsCutAt40960Bytes) {
  // Taking 3 characters off kHead removes the "PID" placeholder, since this output is not
  // normalised. The saved-at line must still appear whole after the cut text.
  EXPECT_EXIT(QUOR3JNI_FAILURE(std::string(50000, 'd').c_str()), KilledBySignal(SIGABRT),
              AllOf(StartsWith(kHead.substr(0, kHead.size() - 3)), HasSubstr(std::string(1000, 'd') + "\n\nFile saved at: ")));
  const std::string content = onlyReport(scratch.path());
  // 40960 bytes of report and the final line feed.
  ASSERT_EQ(40961u, content.size());
  EXPECT_EQ('\n', content.back());
  size_t problem = content.find("\n\nProblem:\n\t");
  ASSERT_NE(std::string::npos, problem);
  // 12 is the length of the "Problem" heading just searched for. From there up to the limit there
  // is nothing but the long text.
  EXPECT_EQ(std::string(40960 - problem - 12, 'd'), content.substr(problem + 12, 40960 - problem - 12));
}

// ---- Where the file goes -----------------------------------------------

struct PlaceCase {
  const char* name;
  const char* temp;   // relative to the test's directory; null: unset
  const char* tmp;    // likewise
  const char* where;  // the directory that gets the file; null: none
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class ReportPlaceTest : public ReportTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ReportPlaceTest, FileGoesToTheFirstUsableDirectory) {
  const PlaceCase& c = GetParam();
  const std::string root = scratch.path();
  // All three directories exist in every case, so the choice depends on the variables alone.
  for (const char* sub : {"temp", "tmp", "cwd"}) mkdir((root + "/" + sub).c_str(), 0755);
  // Null removes the variable, an empty text sets it to empty, anything else becomes a path below
  // the test's directory. The child process inherits the result.
  auto put = [&](const char* variable, const char* value) {
    if (value == nullptr) {
      unsetenv(variable);
    } else if (*value == '\0') {
      setenv(variable, "", 1);
    } else {
      setenv(variable, (root + "/" + value).c_str(), 1);
    }
  };
  put("TEMP", c.temp);
  put("TMP", c.tmp);
  const std::string cwd = root + "/cwd";
  auto fail = [&] {
    // Happens in the child, so the test process keeps its own working directory. Exit status 3 is
    // no SIGABRT, so a failed chdir() fails the test and cannot pass as a report.
    if (chdir(cwd.c_str()) != 0) _exit(3);
    QUOR3JNI_FAILURE("placed");
  };
  if (c.where != nullptr) {
    EXPECT_EXIT(fail(), KilledBySignal(SIGABRT), HasSubstr("File saved at: " + root + "/" + c.where + "/ULV_"));
  } else {
    // Without a file the report is still complete on standard error and simply ends after the
    // problem.
    EXPECT_EXIT(fail(), KilledBySignal(SIGABRT), AllOf(EndsWith("Problem:\n\tplaced\n\t\n"), Not(HasSubstr("File saved at"))));
  }
  for (const char* sub : {"temp", "tmp", "cwd"}) {
    // Each directory is counted, so a second copy in another place would be noticed too.
    size_t expected = (c.where != nullptr && std::string(c.where) == sub) ? 1 : 0;
    EXPECT_EQ(expected, q3test::ScratchDir::reports(root + "/" + sub).size()) << sub;
  }
  EXPECT_EQ(0u, q3test::ScratchDir::reports(root).size());
}

// The report's file name takes 41 characters, so with 250 here and a slash between them the path
// is beyond 259 whatever the test's directory is. The string is global because the table keeps
// only a pointer into it.
const std::string kLongName(250, 'x');

// Too long a path or an empty value moves on to the next choice, but a missing directory does not:
// once TEMP is chosen, failing to create the file there means no file, even with a usable TMP.
INSTANTIATE_TEST_SUITE_P(
    Places, ReportPlaceTest,
    ::testing::Values(PlaceCase{"TEMP before TMP", "temp", "tmp", "temp"},
                      PlaceCase{"TMP without TEMP", nullptr, "tmp", "tmp"},
                      PlaceCase{"working directory without either", nullptr, nullptr, "cwd"},
                      PlaceCase{"empty TEMP counts as unset", "", "tmp", "tmp"},
                      PlaceCase{"TEMP whose path would pass 259 bytes is skipped", kLongName.c_str(), "tmp", "tmp"},
                      PlaceCase{"missing TEMP directory gives no file", "missing", "tmp", nullptr}));

// ---- Nothing planted at the name is written through ---------------------

struct PlantCase {
  const char* name;
  enum { kLinkToFile, kDanglingLink, kFile } kind;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class ReportPlantTest : public ReportTest, public ::testing::WithParamInterface<PlantCase> {};

// Plants something at the report's name for this second and the next two,
// then fails.
void plantAndFail(const std::string& dir, const PlantCase& c) {
  time_t now = time(nullptr);
  // The file name is exact to the second, and the clock may move on between planting and
  // reporting. Three names in a row cover that.
  for (time_t t = now; t <= now + 2; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    char name[300];
    // Has to build the same name as the report does. It runs in the child, so getpid() gives the
    // id that the report will use.
    snprintf(name, sizeof name, "%s/ULV_%8.8X_00000000_%4.4d%2.2d%2.2d_%2.2d%2.2d%2.2d.log", dir.c_str(),
             static_cast<unsigned>(getpid()), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec);
    if (c.kind == PlantCase::kFile) {
      std::ofstream(name) << "planted";
    } else if (symlink((dir + (c.kind == PlantCase::kLinkToFile ? "/victim" : "/made-through-link")).c_str(), name) != 0) {
      _exit(3);
    }
  }
  QUOR3JNI_FAILURE("planted");
}

TEST_P(ReportPlantTest, PlantedNameIsLeftUntouched) {
  const PlantCase& c = GetParam();
  const std::string dir = scratch.path();
  std::ofstream(dir + "/victim") << "untouched";
  // The report goes to standard error as usual but names no file, since the planted entry occupies
  // the name.
  EXPECT_EXIT(plantAndFail(dir, c), KilledBySignal(SIGABRT),
              AllOf(StartsWith("QUOR3JNI Internal failure\n"), EndsWith("Problem:\n\tplanted\n\t\n"),
                    Not(HasSubstr("File saved at"))));
  EXPECT_EQ("untouched", q3test::readFile(dir + "/victim"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/made-through-link"));
  int planted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("ULV_", 0) != 0) continue;
    ++planted;
    if (c.kind == PlantCase::kFile) EXPECT_EQ("planted", q3test::readFile(entry.path()));
    else EXPECT_TRUE(entry.is_symlink());
  }
  // The three planted entries and no fourth: the report did not move to another name in the
  // directory either.
  EXPECT_EQ(3, planted) << "nothing but the planted names";
}

INSTANTIATE_TEST_SUITE_P(Plants, ReportPlantTest,
                         ::testing::Values(PlantCase{"link to a file", PlantCase::kLinkToFile},
                                           PlantCase{"dangling link", PlantCase::kDanglingLink},
                                           PlantCase{"file", PlantCase::kFile}));

}  // namespace
