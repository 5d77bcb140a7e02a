// File-system helpers on real directories, with a temporary working
// directory and HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/FileHelpers.h"
#include "support/tests/scratch_dir.h"

using namespace ulv::support;

namespace {

// Runs in a temporary working directory; sets and restores environment
// variables.
class FileHelpersTest : public ::testing::Test {
 protected:
  // The old directory is recorded before the change, since TearDown() needs it to go back. A
  // failed assertion here keeps the test body from running, so no test creates files in the
  // original directory.
  void SetUp() override {
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    _previous = here;
    ASSERT_EQ(0, chdir(scratch.path().c_str()));
    // The working directory as the system reports it (no links in it).
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    cwd = here;
  }
  // Runs before the scratch member is destroyed, so the process has left the directory by then. A
  // variable that did not exist before is removed again and not left as an empty one.
  void TearDown() override {
    for (const auto& saved : _saved) {
      if (saved.second.first) setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
      else unsetenv(saved.first.c_str());
    }
    EXPECT_EQ(0, chdir(_previous.c_str()));
  }
  // Only the first call for a name saves the old value. A test that sets Q3_LIST several times
  // would otherwise save, and later restore, a value of its own.
  void setVariable(const std::string& name, const std::string& value) {
    if (_saved.find(name) == _saved.end()) {
      const char* old = getenv(name.c_str());
      _saved[name] = {old != nullptr, old != nullptr ? old : ""};
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Gives the helper a buffer with one extra '#' behind its end; a changed '#' means that it wrote
  // past outputSize. With outputSize 0 the guard is the first byte, so nothing may be written at
  // all.
  static std::string fullPath(const std::string& path, size_t outputSize = 1024) {
    std::vector<char> output(outputSize + 1, '#');
    ULV_getFullPath(path, output.data(), outputSize);
    EXPECT_EQ('#', output[outputSize]) << "written past the output";
    // strnlen keeps the read inside the output even if the helper left no terminating zero.
    return std::string(output.data(), strnlen(output.data(), outputSize));
  }
  // Same guard byte as in fullPath(), for the helper that searches a list held in a variable.
  static std::string environment(const std::string& name, const std::string& suffix, size_t outputSize = 1024) {
    std::vector<char> output(outputSize + 1, '#');
    ULV_getEnvironment(name, suffix, output.data(), outputSize);
    EXPECT_EQ('#', output[outputSize]) << "written past the output";
    return std::string(output.data(), strnlen(output.data(), outputSize));
  }
  static bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  q3test::ScratchDir scratch;
  std::string cwd;

 private:
  std::string _previous;
  // Old values by variable name; the bool tells whether the variable was set, which an empty
  // string alone could not.
  std::map<std::string, std::pair<bool, std::string>> _saved;
};

TEST_F(FileHelpersTest, TokeniserWalksATextInPlace) {
  // An array and not a pointer to a literal, because the tokeniser works in the text itself.
  char text[] = "a..b";
  char* next = nullptr;
  char* token = ULV_STRTOK(text, ".", next);
  ASSERT_NE(nullptr, token);
  EXPECT_STREQ("a", token);
  token = ULV_STRTOK(next, ".", next);
  ASSERT_NE(nullptr, token);
  EXPECT_STREQ("b", token);
  // The last token leaves next null, and passing that null on gives null again, so a loop like the
  // one below ends without a special case.
  EXPECT_EQ(nullptr, next);
  EXPECT_EQ(nullptr, ULV_STRTOK(next, ".", next));

  char delimiters[] = "...";
  // A text of delimiters only has no token, not even an empty one.
  EXPECT_EQ(nullptr, ULV_STRTOK(delimiters, ".", next));
  char subject[] = " RTR.IBM. N";
  std::vector<std::string> tokens;
  // Each character of ". " separates, and a run of them counts once: the leading blank and the ".
  // " before N give no empty tokens.
  for (char* t = ULV_STRTOK(subject, ". ", next); t != nullptr; t = ULV_STRTOK(next, ". ", next)) tokens.push_back(t);
  EXPECT_EQ((std::vector<std::string>{"RTR", "IBM", "N"}), tokens);
}

struct PathCase {
  const char* path;
  const char* resolved;  // "@" stands for the working directory
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in Test a second time.
class FullPathTest : public FileHelpersTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FullPathTest, Resolves) {
  setVariable("HOME", "/h");
  unsetenv("Q3_UNSET");
  std::string expected = GetParam().resolved;
  // Replaces the '@', since the working directory differs from run to run.
  if (!expected.empty() && expected[0] == '@') expected = cwd + expected.substr(1);
  EXPECT_EQ(expected, fullPath(GetParam().path));
}

// The rows fix some less obvious results. Blanks are dropped, also inside a name. A double slash
// stays. A ".." with nothing after it stays, whereas "ab.." followed by a slash takes the element
// before it along, so /x/ab../c gives /c. $HOME between blanks inside a path disappears and leaves
// both slashes.
INSTANTIATE_TEST_SUITE_P(Paths, FullPathTest,
                         ::testing::Values(PathCase{"$HOME/x", "/h/x"}, PathCase{"a b", "@/ab"},
                                           PathCase{"/a/b/../c", "/a/c"}, PathCase{"/a/./b", "/a/b"},
                                           PathCase{"/../a", "/a"}, PathCase{"/a//b", "/a//b"},
                                           PathCase{"/x/ab../c", "/c"}, PathCase{"$HOME", "/h"},
                                           PathCase{"x/../y", "@/y"}, PathCase{"$Q3_UNSET/a", "@/a"},
                                           PathCase{"$Q3_UNSET", ""}, PathCase{"   ", ""}, PathCase{"", ""},
                                           PathCase{"/a/..", "/a/.."}, PathCase{"/ a b /c", "/ab/c"},
                                           PathCase{"/ $HOME /y", "//y"}));

TEST_F(FileHelpersTest, FullPathGivesEmptyTextPastItsLimits) {
  // Four characters and the terminating zero need exactly 5 bytes; with 4 the result is empty and
  // not cut short.
  EXPECT_EQ("/a/b", fullPath("/a/b", 5));
  EXPECT_EQ("", fullPath("/a/b", 4)) << "does not fit";
  EXPECT_EQ("", fullPath("/a/b", 0));
  // A slash and 2047 letters make 2048 bytes, one over the limit. The first 2047 of them still
  // pass below.
  const std::string deep = "/" + std::string(2047, 'd');
  EXPECT_EQ("", fullPath(deep, 4096)) << "expanded path over 2047 bytes";
  EXPECT_EQ(deep.substr(0, 2047), fullPath(deep.substr(0, 2047), 4096));
  // Working directory, slash and this name add up to 1024 bytes, one too many. Dropping one letter
  // gives 1023, which fits.
  const std::string relative(1023 - cwd.size(), 'r');
  EXPECT_EQ("", fullPath(relative, 4096)) << "working directory, '/' and path over 1023 bytes";
  EXPECT_EQ(cwd + "/" + relative.substr(1), fullPath(relative.substr(1), 4096));
}

TEST_F(FileHelpersTest, EnvironmentListPicksTheFirstReadableElement) {
  // The elements end in a slash because the suffix is appended as it is: b and "f" make the path
  // of the file.
  const std::string a = cwd + "/a/", b = cwd + "/b/";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  setVariable("Q3_LIST", a + ":" + b);
  EXPECT_EQ(a + ":" + b, environment("Q3_LIST", "f")) << "neither readable: the whole value";
  // Now only the second element leads to a readable file, so the first one is passed over.
  std::ofstream(b + "f") << "x";
  EXPECT_EQ(b, environment("Q3_LIST", "f"));
  // With the file in both directories the order of the list decides.
  std::ofstream(a + "f") << "x";
  EXPECT_EQ(a, environment("Q3_LIST", "f"));
  setVariable("Q3_LIST", " \t/nowhere\n" + b + "\r");
  EXPECT_EQ(b, environment("Q3_LIST", "f")) << "blank, tab, line feed and carriage return separate too";
  unsetenv("Q3_UNSET");
  EXPECT_EQ("", environment("Q3_UNSET", ""));
  EXPECT_EQ("", environment("Q3_LIST", "f", b.size())) << "does not fit";
  // One byte more than the text, for the terminating zero.
  EXPECT_EQ(b, environment("Q3_LIST", "f", b.size() + 1));
  setVariable("Q3_LIST", std::string(1024, 'v'));
  EXPECT_EQ("", environment("Q3_LIST", "")) << "value over 1023 bytes";
  setVariable("Q3_LIST", "/x");
  // "/x" and 1022 letters make 1024 bytes. With 1021 the path is within the limit but names no
  // file, so the whole value comes back.
  EXPECT_EQ("", environment("Q3_LIST", std::string(1022, 's'))) << "element and suffix over 1023 bytes";
  EXPECT_EQ("/x", environment("Q3_LIST", std::string(1021, 's')));
}

TEST_F(FileHelpersTest, WriteDirectoryCreatesEveryLevel) {
  EXPECT_TRUE(ULV_WriteDirectory(cwd + "/x/y/z"));
  EXPECT_TRUE(isDirectory(cwd + "/x/y/z"));
  EXPECT_TRUE(ULV_WriteDirectory("rel"));
  EXPECT_TRUE(isDirectory(cwd + "/rel"));
  // Both separators mixed and one at the end; the result must be the directories p, q and r, not
  // one name with backslashes.
  std::string backslashed = cwd + "\\p\\q/r\\";
  EXPECT_TRUE(ULV_WriteDirectory(backslashed));
  EXPECT_TRUE(isDirectory(cwd + "/p/q/r"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "\\p")) << "a backslash separates";
  EXPECT_TRUE(ULV_WriteDirectory(cwd + "/x/y/z")) << "existing directories are no failure";
  struct stat st;
  ASSERT_EQ(0, stat((cwd + "/x").c_str(), &st));
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // New directories ask for mode 0744, and the system takes away the bits of the mask: 022 leaves
  // 0744, 077 leaves 0700.
  EXPECT_EQ(0744u & ~mask, st.st_mode & 0777u);
}

TEST_F(FileHelpersTest, CreateDirectoryPreparesTheDirectoryOfAFile) {
  std::string existing = cwd;
  EXPECT_EQ("", ULV_CreateDirectory(existing));
  EXPECT_EQ(cwd, existing) << "an existing directory is left as given";

  // What follows the last slash is taken as a file name: its directory is made, the file is not.
  std::string file = cwd + "/new/./dir/file";
  EXPECT_EQ(cwd + "/new/dir/file", ULV_CreateDirectory(file));
  EXPECT_EQ(cwd + "/new/dir/file", file) << "replaced by its resolved form";
  EXPECT_TRUE(isDirectory(cwd + "/new/dir"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/new/dir/file"));

  // The final slash makes the whole path a directory, so no file name is left over, and the
  // argument becomes absolute.
  std::string relative = "made/";
  EXPECT_EQ("", ULV_CreateDirectory(relative)) << "a directory path gives empty text once it exists";
  EXPECT_EQ(cwd + "/made/", relative);
  EXPECT_TRUE(isDirectory(cwd + "/made"));

  std::string nothing = "  ";
  EXPECT_EQ("", ULV_CreateDirectory(nothing));
}

TEST(FileNameTest, ValidNamesAndConcatenation) {
  for (const char* bad : {"a\"b", "a*", ":", "<x", "x>", "why?", "a|b"}) EXPECT_FALSE(ULV_checkValidName(bad)) << bad;
  // An empty name and both kinds of slash count as valid, so whole paths can be checked too.
  for (const char* good : {"", "file.txt", "a b/c\\d", "x-y_z.log"}) EXPECT_TRUE(ULV_checkValidName(good)) << good;
  // The parts are joined as they are; the slash comes from the first one.
  EXPECT_EQ("dir/file", ULV_fileName("dir/", "file"));
}

}  // namespace
