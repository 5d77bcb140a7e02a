#include "mox/MoxCfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/tests/watch_other_user.h"

namespace {

struct Problem {
  int kind;
  std::string text;
  std::string file;
  int line;
};

class Collector : public MoxCfileReporter {
 public:
  std::vector<Problem> errors;
  std::vector<std::string> opened, closed;
  void Error(MoxCfileError kind, const char* text, const char* file, int line) override {
    errors.push_back({kind, text, file ? file : "", line});
  }
  void Info(MoxCfileInfo kind, const char* name, const char*) override {
    (kind == MOXCFILE_FILE_OPENED ? opened : closed).push_back(name);
  }
};

// Renders a tree as one line: name=value, groups in braces.
std::string Dump(MoxCfileToken* t) {
  std::string s;
  for (MoxCfileToken* c = t->firstChild; c; c = c->next) {
    s += c->name ? c->name : "~";
    s += "=";
    s += c->value ? std::string("[") + c->value + "]" : "~";
    if (c->firstChild) s += "{" + Dump(c) + "}";
    s += ";";
  }
  return s;
}

class CfileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfile_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    const char* p = std::getenv("cfile_path");
    had_path_ = p != nullptr;
    if (p) saved_path_ = p;
    unsetenv("cfile_path");
  }
  void TearDown() override {
    if (had_path_)
      setenv("cfile_path", saved_path_.c_str(), 1);
    else
      unsetenv("cfile_path");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Reads text as a file; returns the tree dump.
  std::string Parse(const std::string& text, Collector* rep) {
    cf_ = std::make_unique<MoxCfile>();
    EXPECT_TRUE(cf_->ReadFile(Put("in.cf", text).c_str(), rep));
    return Dump(cf_.get());
  }

  std::string dir_;
  std::string saved_path_;
  bool had_path_ = false;
  std::unique_ptr<MoxCfile> cf_;
};

TEST_F(CfileTest, GroupsLookupsAndPositions) {
  Collector rep;
  EXPECT_EQ("NAME=[value];GROUP=~{A=[1];B=[two words];};",
            Parse("NAME value;\nGROUP {\n  A 1; B \"two words\";\n}\n", &rep));
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(2, cf_->numChildren);
  MoxCfileToken* b = cf_->Find("GROUP/B");
  ASSERT_NE(nullptr, b);
  EXPECT_STREQ("two words", b->value);
  EXPECT_EQ(3, b->line);
  EXPECT_EQ(dir_ + "/in.cf", b->fileName);
  EXPECT_EQ(cf_.get(), b->file);
  EXPECT_EQ(cf_->Find("GROUP"), b->parent);
  int a = -5;
  cf_->GetChildValues("GROUP/A", MOXCFILE_INT, &a, nullptr);
  EXPECT_EQ(1, a);
  EXPECT_EQ(nullptr, cf_->Find("GROUP/C"));
  EXPECT_EQ(nullptr, cf_->Find(nullptr));
  EXPECT_EQ(cf_.get(), cf_->Find(""));
  EXPECT_EQ(cf_->Find("GROUP"), cf_->Find("GROUP/"));
  // Files opened and closed are announced.
  ASSERT_EQ(1u, rep.opened.size());
  EXPECT_EQ(rep.opened, rep.closed);
}

TEST_F(CfileTest, LexicalRules) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"word;", "~=[word];"},
      {"A 1 # comment ; B 2\n;", "A=[1];"},
      {"A b#c;", "A=[b#c];"},
      {"A \"x ; { } # y\";", "A=[x ; { } # y];"},
      {"A \"\";", "A=[];"},
      {"A \\101;", "A=[A];"},
      {"A \\1012;", "A=[A2];"},
      {"A \"a\\tb\\nc\";", "A=[a\tb\nc];"},
      {"A \"one \\\n      two\";", "A=[one two];"},
      {"A one\\\n   two;", "A=[onetwo];"},
      {"A \\;\\{\\}\\\"\\\\\\#x;", "A=[;{}\"\\#x];"},
      {"A\"b c\";", "A=[b c];"},
      {"A b\r\n;", "A=[b\r];"},
      {"A,B;C D,", "~=[A];~=[B];C=[D];"},
      {";;,A 1;", "A=[1];"},
      {"{ A 1; B { C 2; } }", "A=[1];B=~{C=[2];};"},
      {"G V { X; }", "G=[V]{~=[X];};"},
  };
  for (const Case& c : cases) {
    Collector rep;
    EXPECT_EQ(c.tree, Parse(c.text, &rep)) << c.text;
    EXPECT_TRUE(rep.errors.empty()) << c.text;
  }
}

TEST_F(CfileTest, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* tree;
    int kind;
    const char* message;
    int line;
  } cases[] = {
      {"A B C;\nD 1;", "D=[1];", 1, "Missing semi-colon", 1},
      {"A 1;\n}\nB 2;", "A=[1];B=[2];", 2, "Extra close brace", 2},
      {"G {\n H {\n A 1;\n", "G=~{H=~{A=[1];};};", 3, "Missing 2 close braces", 3},
      {"G {\n A 1;\n", "G=~{A=[1];};", 3, "Missing 1 close brace", 2},
      {"A 1;\nB \"open\n\nmore", "A=[1];", 5, "Unclosed quote", 2},
      {"G { A 1 }\nB 2;", "G=~{B=[2];};", 1, "Missing semi-colon", 1},
      {"A 1;\nB x\\", "A=[1];", 1, "Missing semi-colon", 2},
  };
  for (const Case& c : cases) {
    Collector rep;
    EXPECT_EQ(c.tree, Parse(c.text, &rep)) << c.text;
    bool seen = false;
    for (const Problem& p : rep.errors)
      if (p.kind == c.kind && p.text == c.message && p.line == c.line &&
          p.file == dir_ + "/in.cf")
        seen = true;
    EXPECT_TRUE(seen) << c.text;
  }
  // Three words report once and add nothing.
  Collector rep;
  Parse("A B C;", &rep);
  EXPECT_EQ(1u, rep.errors.size());
  EXPECT_EQ(0, cf_->numChildren);
}

TEST_F(CfileTest, WrappedFileEqualsBareContent) {
  Collector rep;
  std::string bare = "A 1; G { B \"x y\"; } C;";
  std::string plain = Parse(bare, &rep);
  EXPECT_EQ(plain, Parse("{\n" + bare + "\n}\n", &rep));
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(CfileTest, DefaultReporterPrintsFileAndLine) {
  FILE* err = std::tmpfile();
  MoxPrint saved = MoxOutput;
  MoxOutput.err = err;
  MoxOutput.log = nullptr;
  MoxCfile cf;
  std::string path = Put("e.cf", "A 1;\n}\n");
  EXPECT_TRUE(cf.ReadFile(path.c_str()));
  MoxOutput = saved;
  std::rewind(err);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  EXPECT_EQ(path + " line 2:  Extra close brace\n", std::string(buf, n));
}

TEST_F(CfileTest, Includes) {
  Put("other.cf", "X 1;\nY 2;\n");
  Put("third.cf", "{ Z 3; }");
  setenv("cfile_path", dir_.c_str(), 1);
  Collector rep;
  std::string main = Put("main.cf",
                         "A 0;\nG {\n  CFILE_INCLUDE other.cf;\n  B 4;\n}\n"
                         "CFILE_INCLUDES { other.cf; x third.cf; }\n"
                         "CFILE_INCLUDE missing.cf;\nC 5;\n");
  MoxCfile cf;
  ASSERT_TRUE(cf.ReadCfile("main.cf"));
  EXPECT_EQ("A=[0];G=~{X=[1];Y=[2];B=[4];};X=[1];Y=[2];Z=[3];C=[5];", Dump(&cf));
  EXPECT_STREQ("other.cf", cf.Find("G/X")->fileName);  // the name as requested
  EXPECT_STREQ("main.cf", cf.fileName);

  MoxCfile cf2;
  ASSERT_TRUE(cf2.ReadUseEnvPath("main.cf", nullptr, MOXCFILE_SEARCH_ALL, &rep));
  ASSERT_EQ(1u, rep.errors.size());
  EXPECT_EQ(0, rep.errors[0].kind);
  EXPECT_EQ("Can't find readable missing.cf in $cfile_path directories.", rep.errors[0].text);
  EXPECT_EQ("main.cf", rep.errors[0].file);
  EXPECT_EQ(7, rep.errors[0].line);
  EXPECT_EQ(4u, rep.opened.size());
  (void)main;
}

TEST_F(CfileTest, IncludeLoopsAndDeepChainsAreRefused) {
  setenv("cfile_path", dir_.c_str(), 1);
  Put("self.cf", "A 1;\nCFILE_INCLUDE self.cf;\nB 2;\n");
  Put("p.cf", "P 1;\nCFILE_INCLUDE q.cf;\n");
  Put("q.cf", "Q 1;\nCFILE_INCLUDE p.cf;\n");
  {
    Collector rep;
    MoxCfile cf;
    ASSERT_TRUE(cf.ReadUseEnvPath("self.cf", nullptr, MOXCFILE_SEARCH_ALL, &rep));
    EXPECT_EQ("A=[1];B=[2];", Dump(&cf));
    ASSERT_EQ(1u, rep.errors.size());
    EXPECT_EQ(MOXCFILE_INCLUDE_REFUSED, rep.errors[0].kind);
    EXPECT_EQ("self.cf", rep.errors[0].file);
    EXPECT_EQ(2, rep.errors[0].line);
    EXPECT_NE(std::string::npos, rep.errors[0].text.find("self.cf"));
  }
  {
    Collector rep;
    MoxCfile cf;
    ASSERT_TRUE(cf.ReadUseEnvPath("p.cf", nullptr, MOXCFILE_SEARCH_ALL, &rep));
    EXPECT_EQ("P=[1];Q=[1];", Dump(&cf));
    ASSERT_EQ(1u, rep.errors.size());
    EXPECT_EQ(MOXCFILE_INCLUDE_REFUSED, rep.errors[0].kind);
    EXPECT_EQ("q.cf", rep.errors[0].file);
  }
  {
    // A chain of distinct files longer than the limit.
    const int n = MoxCfile::kMaxIncludeDepth + 5;
    for (int i = 0; i < n; ++i)
      Put("c" + std::to_string(i) + ".cf",
          "L" + std::to_string(i) + " 1;\nCFILE_INCLUDE c" + std::to_string(i + 1) + ".cf;\n");
    Collector rep;
    MoxCfile cf;
    ASSERT_TRUE(cf.ReadUseEnvPath("c0.cf", nullptr, MOXCFILE_SEARCH_ALL, &rep));
    EXPECT_EQ(MoxCfile::kMaxIncludeDepth + 1, cf.numChildren);
    ASSERT_EQ(1u, rep.errors.size());
    EXPECT_EQ(MOXCFILE_INCLUDE_REFUSED, rep.errors[0].kind);
    EXPECT_EQ(rep.opened.size(), rep.closed.size());
  }
}

TEST_F(CfileTest, SearchPathOrder) {
  mkdir((dir_ + "/a").c_str(), 0700);
  mkdir((dir_ + "/b").c_str(), 0700);
  Put("a/s.cf", "FROM a;");
  Put("b/s.cf", "FROM b;");
  std::string list = " :" + dir_ + "/a::\t" + dir_ + "/b: ";
  setenv("cfile_path", list.c_str(), 1);
  struct Case {
    int type;
    const char* from;
  } cases[] = {{MOXCFILE_SEARCH_ALL, "a"},
               {MOXCFILE_SEARCH_REVERSE, "b"},
               {MOXCFILE_SEARCH_FIRST, "a"},
               {MOXCFILE_SEARCH_BUT_FIRST, "b"}};
  for (const Case& c : cases) {
    MoxCfile cf;
    Collector rep;
    ASSERT_TRUE(cf.ReadUseEnvPath("s.cf", nullptr, (MoxCfileSearchType)c.type, &rep)) << c.type;
    EXPECT_STREQ(c.from, cf.Find("FROM")->value) << c.type;
  }
  // The list given directly, and a file only in the second directory.
  Put("b/only.cf", "ONLY 1;");
  MoxCfile cf;
  ASSERT_TRUE(cf.ReadUseEnvPath("only.cf", list.c_str(),
                                (MoxCfileSearchType)(MOXCFILE_SEARCH_ALL | MOXCFILE_SEARCH_LIST)));
  EXPECT_NE(nullptr, cf.Find("ONLY"));
  Collector rep;
  MoxCfile none;
  EXPECT_FALSE(none.ReadUseEnvPath("only.cf", nullptr, MOXCFILE_SEARCH_FIRST, &rep));
  ASSERT_EQ(1u, rep.errors.size());
  EXPECT_EQ("Can't find readable only.cf in $cfile_path directories.", rep.errors[0].text);
  EXPECT_EQ("only.cf", rep.errors[0].file);

  // Without the variable the current directory is used.
  unsetenv("cfile_path");
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir((dir_ + "/b").c_str()));
  MoxCfile here;
  bool ok = here.ReadCfile("only.cf");
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_TRUE(ok);
  EXPECT_NE(nullptr, here.Find("ONLY"));
}

TEST_F(CfileTest, WriteAndReadBackGivesSameTree) {
  MoxCfile cf;
  cf.AddChild("PLAIN", "value");
  cf.AddChild("SPACED", "two words");
  cf.AddChild("SPECIAL", "tab\there \"q\" back\\slash #,;{}\nnext");
  cf.AddChild("EMPTY", "");
  cf.AddChild(nullptr, "lonely");
  MoxCfileToken* g = cf.AddChild("GROUP", "gv");
  g->AddChild("INNER", "1");
  MoxCfileToken* anon = g->AddChild(nullptr, nullptr);
  anon->AddChild("DEEP", "x");
  std::string longText;
  for (int i = 0; i < 20; ++i) longText += "word" + std::to_string(i) + "  and ";
  longText += std::string(30, 'z');
  g->AddChild("LONG", longText.c_str());
  cf.AddChild(nullptr, nullptr);  // writes nothing

  std::string path = dir_ + "/out.cf";
  ASSERT_TRUE(cf.WriteFile(path.c_str()));
  EXPECT_NE(0, access((path + ".tmp").c_str(), F_OK));
  std::string text = Slurp(path);
  EXPECT_EQ(0u, text.find("{\n  PLAIN value;\n  SPACED \"two words\";\n"));
  EXPECT_NE(std::string::npos, text.find("  EMPTY \"\";\n  lonely;\n  GROUP gv {\n    INNER 1;\n"
                                         "    {\n      DEEP x;\n    }\n"));
  // The long value is folded with backslash-newline and no line is long.
  EXPECT_NE(std::string::npos, text.find("\\\n"));
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) EXPECT_LT(l.size(), 100u) << l;

  Collector rep;
  MoxCfile back;
  ASSERT_TRUE(back.ReadFile(path.c_str(), &rep));
  EXPECT_TRUE(rep.errors.empty());
  std::string expect = Dump(&cf);
  expect.erase(expect.rfind("~=~;"));  // the empty token is not written
  EXPECT_EQ(expect, Dump(&back));
  EXPECT_STREQ(longText.c_str(), back.Find("GROUP/LONG")->value);
  EXPECT_STREQ("x", back.Find("GROUP/DEEP")->value);

  // Writing the read tree again gives the same text.
  std::string path2 = dir_ + "/out2.cf";
  ASSERT_TRUE(back.WriteFile(path2.c_str()));
  EXPECT_EQ(text, Slurp(path2));
}

TEST_F(CfileTest, WriteStrFolding) {
  FILE* f = std::tmpfile();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "abcd ";
  ASSERT_TRUE(MoxCfileToken::WriteStr(f, 10, text.c_str()));
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += (char)c;
  std::fclose(f);
  // Each line ends once indentation plus text reaches 70, after a blank,
  // and the next line starts with the indentation (one tab, two blanks).
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  EXPECT_GE(10 + (int)first.size() - 1, 70);
  EXPECT_LT(10 + (int)first.size() - 1, 76);
  EXPECT_EQ('\\', first.back());
  std::string second;
  std::getline(lines, second);
  EXPECT_EQ("\t  ", second.substr(0, 3));
  EXPECT_NE(' ', second[3]);
}

// The entries of a folder other than "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// True when `out` holds `prefix`, a dot, 12 hex digits and a newline.
bool NamesTemporary(const std::string& out, const std::string& prefix) {
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    const std::string rest = out.substr(at + prefix.size(), 14);
    if (rest.size() == 14 && rest[0] == '.' && rest[13] == '\n' &&
        rest.find_first_not_of("0123456789abcdef", 1) == 13)
      return true;
  }
  return false;
}

TEST_F(CfileTest, WriteFailures) {
  FILE* err = std::tmpfile();
  MoxPrint saved = MoxOutput;
  MoxOutput.err = err;
  MoxOutput.log = nullptr;
  MoxCfile cf;
  cf.AddChild("A", "1");
  std::string bad = dir_ + "/nodir/x.cf";
  EXPECT_FALSE(cf.WriteFile(bad.c_str()));
  EXPECT_FALSE(cf.WriteFile(""));
  EXPECT_FALSE(cf.WriteFile(nullptr));
  // A write cut short (the file size limit of the process, with SIGXFSZ
  // ignored, stands in for a full disk): the file named keeps its old
  // contents and the temporary file goes.
  MoxCfile big;
  for (int i = 0; i < 2000; ++i) big.AddChild("KEY", "some value text here");
  std::string target = dir_ + "/full.cf";
  {
    std::ofstream(target) << "OLD 1;\n";
  }
  struct rlimit was;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
  struct rlimit small = was;
  small.rlim_cur = 4096;
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const bool wrote = big.WriteFile(target.c_str());
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, handler);
  EXPECT_FALSE(wrote);
  EXPECT_EQ("OLD 1;\n", Slurp(target));
  EXPECT_EQ(std::vector<std::string>{"full.cf"}, Entries(dir_));
  MoxOutput = saved;
  std::rewind(err);
  std::string out;
  for (int c; (c = std::fgetc(err)) != EOF;) out += (char)c;
  std::fclose(err);
  // The messages name the temporary used: "<name>.tmp" and its suffix.
  EXPECT_TRUE(NamesTemporary(out, "Can't write " + bad + ".tmp")) << out;
  EXPECT_TRUE(NamesTemporary(out, "Not enough disk space to write " + dir_ + "/full.cf.tmp")) << out;
}

TEST_F(CfileTest, WriteUseEnvPathWritesIntoFirstDirectory) {
  mkdir((dir_ + "/w1").c_str(), 0700);
  mkdir((dir_ + "/w2").c_str(), 0700);
  setenv("cfile_path", (dir_ + "/w1:" + dir_ + "/w2").c_str(), 1);
  MoxCfile cf;
  cf.AddChild("A", "1");
  ASSERT_TRUE(cf.WriteUseEnvPath("w.cf", nullptr, MOXCFILE_SEARCH_ALL));
  EXPECT_EQ("{\n  A 1;\n}\n", Slurp(dir_ + "/w1/w.cf"));
  ASSERT_TRUE(cf.WriteUseEnvPath("w.cf", nullptr, MOXCFILE_SEARCH_BUT_FIRST));
  EXPECT_EQ(0, access((dir_ + "/w2/w.cf").c_str(), R_OK));
}

TEST_F(CfileTest, ScanOneTopLevelItemAtATime) {
  setenv("cfile_path", dir_.c_str(), 1);
  Put("inc.cf", "I 1;");
  Put("big.cf", "{\n A 1;\n G { B 2; C 3; }\n ;;\n CFILE_INCLUDE inc.cf;\n D 4;\n}\n");
  Collector rep;
  MoxCfile cf;
  std::vector<std::string> items;
  for (bool more = cf.ScanFile("big.cf", &rep); more; more = cf.ScanGroup())
    items.push_back(Dump(&cf));
  EXPECT_EQ((std::vector<std::string>{"A=[1];", "G=~{B=[2];C=[3];};", "I=[1];", "D=[4];"}), items);
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_FALSE(cf.ScanGroup());
  EXPECT_FALSE(cf.ScanFile("nothere.cf", &rep));
}

TEST_F(CfileTest, TypedValues) {
  struct Case {
    const char* value;
    MoxCfileTokenType type;
    bool isInt;
    int i;
    bool isBool;
    char b;
  } cases[] = {
      {"42", MOXCFILE_INT, true, 42, false, 0},
      {"0x1f", MOXCFILE_INT, true, 31, false, 0},
      {"010", MOXCFILE_INT, true, 8, false, 0},
      {"-7", MOXCFILE_INT, true, -7, false, 0},
      {"99999999999", MOXCFILE_INT, true, 2147483647, false, 0},
      {"12abc", MOXCFILE_STRING, false, 0, false, 0},
      {"2.5", MOXCFILE_DOUBLE, false, 0, false, 0},
      {"1e3", MOXCFILE_DOUBLE, false, 0, false, 0},
      {"true", MOXCFILE_STRING, false, 0, true, 1},
      {"Yes", MOXCFILE_STRING, false, 0, true, 1},
      {"no", MOXCFILE_STRING, false, 0, true, 0},
      {"False", MOXCFILE_STRING, false, 0, true, 0},
      {"", MOXCFILE_STRING, false, 0, false, 0},
  };
  MoxCfile cf;
  for (const Case& c : cases) {
    MoxCfileToken* t = cf.AddChild("V", c.value);
    EXPECT_EQ(c.type, t->GetType()) << c.value;
    int i = -99;
    EXPECT_EQ(c.isInt, t->GetValueInt(&i)) << c.value;
    EXPECT_EQ(c.isInt ? c.i : -99, i) << c.value;
    char b = 5;
    EXPECT_EQ(c.isBool, t->GetValueBoolean(&b)) << c.value;
    EXPECT_EQ(c.isBool ? c.b : 5, b) << c.value;
  }
  EXPECT_EQ(MOXCFILE_STRING, cf.AddChild("N", nullptr)->GetType());
  EXPECT_STREQ("true", MoxCfileToken::StrFromBoolean(1));
  EXPECT_STREQ("-3", MoxCfileToken::StrFromInt(-3));
  EXPECT_STREQ("0.25", MoxCfileToken::StrFromDouble(0.25));
}

TEST_F(CfileTest, GetChildValues) {
  setenv("CFILE_TEST_DIR", "/opt/x", 1);
  Collector rep;
  Parse("B yes; I 0x10; F 0.1; D 2.5; S \"a b\"; E $CFILE_TEST_DIR/$$y$CFILE_TEST_UNSET;"
        " T; BAD notanumber; G { { H 5; } }",
        &rep);
  char b = 0;
  int i = 0, bad = 77, h = 0, missing = 3;
  float f = 0;
  double d = 0;
  char* s = nullptr;
  char* e = nullptr;
  char sbuf[16] = "zzzzzzzzzzzzzzz";
  char* sb = sbuf;
  MoxCfileToken* t = nullptr;
  MoxCfileToken* nothing = reinterpret_cast<MoxCfileToken*>(&b);
  cf_->GetChildValues("B", MOXCFILE_BOOLEAN, &b, "I", MOXCFILE_INT, &i, "F", MOXCFILE_FLOAT, &f,
                      "D", MOXCFILE_DOUBLE, &d, "S", MOXCFILE_STRING, &s, "E",
                      MOXCFILE_STRING_ENV, &e, "S", MOXCFILE_STRING, &sb, "BAD", MOXCFILE_INT,
                      &bad, "G/H", MOXCFILE_INT, &h, "NONE", MOXCFILE_INT, &missing, "G",
                      MOXCFILE_TOKEN, &t, "NONE", MOXCFILE_TOKEN, &nothing, -1, "I",
                      MOXCFILE_INT, &missing);
  EXPECT_EQ(1, b);
  EXPECT_EQ(16, i);
  EXPECT_FLOAT_EQ(0.1f, f);
  EXPECT_DOUBLE_EQ(2.5, d);
  EXPECT_STREQ("a b", s);
  EXPECT_STREQ("/opt/x/$y", e);
  EXPECT_STREQ("a b", sbuf);
  EXPECT_EQ(77, bad);
  EXPECT_EQ(5, h);  // found through the unnamed group
  EXPECT_EQ(3, missing);  // missing child, and nothing read after the -1
  EXPECT_EQ(cf_->Find("G"), t);
  EXPECT_EQ(reinterpret_cast<MoxCfileToken*>(&b), nothing);
  // The expanded text is a pool copy; an unchanged one is the value itself.
  MoxCfileToken* sv = cf_->Find("S");
  EXPECT_EQ(sv->value, sv->GetValueStrEnv());
  unsetenv("CFILE_TEST_DIR");
}

TEST_F(CfileTest, EditingTheTree) {
  MoxCfile cf;
  MoxCfileToken* a = cf.AddChild("A", "1");
  MoxCfileToken* c = cf.AddChild("C", "3");
  MoxCfileToken* b = a->AddSibling("B", "2");
  EXPECT_EQ(nullptr, cf.AddSibling("X", "y"));
  EXPECT_EQ("A=[1];B=[2];C=[3];", Dump(&cf));
  b->AddChild("B1", "x")->AddChild("B2", "y");
  c->SetName("CC");
  c->SetValueStr(nullptr);
  c->SetFile("f.cf", 9);
  EXPECT_TRUE(c->Match("CC"));
  EXPECT_FALSE(c->Match(nullptr));
  EXPECT_EQ(9, c->line);
  cf.DeleteChild(cf.Find("B/B1"));  // not a direct child: nothing happens
  EXPECT_NE(nullptr, cf.Find("B/B1/B2"));
  b->Delete();
  EXPECT_EQ("A=[1];CC=~;", Dump(&cf));
  cf.DeleteAllChildren();
  EXPECT_EQ(0, cf.numChildren);
  EXPECT_EQ(nullptr, cf.firstChild);
  EXPECT_EQ(nullptr, cf.CopyString(nullptr));
}

TEST_F(CfileTest, DeepNestingIsHandledWithoutRecursion) {
  std::string text(200000, '{');
  text += "A 1;";
  text += std::string(200000, '}');
  Collector rep;
  cf_ = std::make_unique<MoxCfile>();
  ASSERT_TRUE(cf_->ReadFile(Put("deep.cf", text).c_str(), &rep));
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_NE(nullptr, cf_->Find("A"));
  cf_.reset();
  // The writer walks deep trees without recursion as well.
  MoxCfile built;
  MoxCfileToken* t = &built;
  for (int i = 0; i < 50000; ++i) t = t->AddChild(nullptr, nullptr);
  t->AddChild("A", "1");
  FILE* f = std::fopen("/dev/null", "w");
  EXPECT_TRUE(built.Write(f, 0));
  std::fclose(f);
}

}  // namespace

namespace {

// One writer's whole configuration: WRITER, SEQ and COUNT first, COUNT
// filler tokens, END last.
void FillWhole(MoxCfile& cf, char writer, int seq, int count) {
  const std::string w(1, writer), s = std::to_string(seq);
  cf.AddChild("WRITER", w.c_str());
  cf.AddChild("SEQ", s.c_str());
  cf.AddChild("COUNT", std::to_string(count).c_str());
  const std::string filler = "filler text of writer " + w + " in round " + s;
  for (int i = 0; i < count; ++i) cf.AddChild("KEY", filler.c_str());
  cf.AddChild("END", (w + s).c_str());
}

struct WholeFile {
  bool whole = false;
  char writer = 0;
  int seq = -1;
};

// Reads a file written by FillWhole (or the file the race starts from,
// "OLD 1;") and tells whether it is one write's whole contents.
WholeFile ReadWhole(const std::string& path) {
  WholeFile r;
  Collector rep;
  MoxCfile cf;
  if (!cf.ReadFile(path.c_str(), &rep) || !rep.errors.empty()) return r;
  MoxCfileToken* first = cf.firstChild;
  if (first && first->name && std::string(first->name) == "OLD" && !first->next) {
    r.whole = true;
    r.writer = 'O';
    return r;
  }
  MoxCfileToken* w = cf.Find("WRITER");
  MoxCfileToken* s = cf.Find("SEQ");
  MoxCfileToken* c = cf.Find("COUNT");
  if (!w || !s || !c || !w->value || !s->value || !c->value) return r;
  int keys = 0;
  MoxCfileToken* last = nullptr;
  for (MoxCfileToken* t = cf.firstChild; t; t = t->next) {
    if (t->name && std::string(t->name) == "KEY") ++keys;
    last = t;
  }
  const std::string end = std::string(w->value) + s->value;
  if (keys != std::atoi(c->value) || !last || !last->name || std::string(last->name) != "END" ||
      !last->value || end != last->value)
    return r;
  r.whole = true;
  r.writer = w->value[0];
  r.seq = std::atoi(s->value);
  return r;
}

// One of two racing writers: `rounds` writes of `count` tokens each. After
// every write the file must be one write's whole contents: this write's
// when it returned true (or the other writer's, which may have renamed its
// own whole file over it since). Returns the number of faults seen, and
// adds the writes that returned true to `*wrote`.
int RaceWriter(const std::string& path, char writer, int rounds, int count, int* wrote) {
  int faults = 0;
  for (int seq = 0; seq < rounds; ++seq) {
    MoxCfile cf;
    FillWhole(cf, writer, seq, count + (seq % 3) * 97);
    const bool ok = cf.WriteFile(path.c_str());
    if (ok) ++*wrote;
    const WholeFile now = ReadWhole(path);
    const bool fine = now.whole && (now.writer != writer || (ok && now.seq == seq) ||
                                    (!ok && now.seq < seq));
    if (!fine) {
      std::fprintf(stderr, "writer %c round %d returned %d; file: whole %d writer %c seq %d\n",
                   writer, seq, ok, now.whole, now.writer ? now.writer : '-', now.seq);
      ++faults;
    }
  }
  return faults;
}

// Forks two writers racing on one file, A writing `countA` tokens a time and
// B `countB`; returns how many faults they saw (-1 when one of them died)
// and the writes that returned true.
int RaceTwoWriters(const std::string& path, int rounds, int countA, int countB, int* wrote) {
  int pipes[2];
  if (pipe(pipes) != 0) return -1;
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      close(pipes[0]);
      int mine = 0;
      const int faults = RaceWriter(path, i ? 'B' : 'A', rounds, i ? countB : countA, &mine);
      const int report[2] = {faults, mine};
      _exit(write(pipes[1], report, sizeof report) == sizeof report ? 0 : 3);
    }
  }
  close(pipes[1]);
  int faults = 0;
  for (int i = 0; i < 2; ++i) {
    int report[2];
    if (read(pipes[0], report, sizeof report) != sizeof report) faults = -1;
    if (faults >= 0) faults += report[0], *wrote += report[1];
  }
  close(pipes[0]);
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) faults = -1;
  }
  return faults;
}

}  // namespace

// Two processes writing large, different configurations to one file at
// once: every write that returned true is in the file whole when it
// returns (unless the other writer's whole file replaced it since), the
// file is always one write's whole contents, and no temporary is left.
TEST_F(CfileTest, TwoWritersAtOnceEachPutAWholeFile) {
  const std::string path = dir_ + "/race.cf";
  Put("race.cf", "OLD 1;\n");
  int wrote = 0;
  EXPECT_EQ(0, RaceTwoWriters(path, 12, 6000, 6000, &wrote));
  EXPECT_EQ(24, wrote);
  EXPECT_TRUE(ReadWhole(path).whole);
  EXPECT_EQ(std::vector<std::string>{"race.cf"}, Entries(dir_));
}

// The same race on a 1 MiB file system, A writing about 420 KB and B about
// 840 KB: B's write fails whenever the file holds more than the first small
// contents, A's whenever B's file or temporary is there ("Not enough disk
// space to write" naming the temporary used); after each write the file is
// still one write's whole contents.
TEST_F(CfileTest, TwoWritersOnASmallFileSystemLeaveAWholeFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mnt = dir_ + "/small";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  pid_t pid = fork();
  ASSERT_LE(0, pid);
  if (pid == 0) {
    // In a mount namespace of its own, so the mount goes with the process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      _exit(77);
    FILE* err = std::tmpfile();
    std::setvbuf(err, nullptr, _IONBF, 0);
    MoxOutput.err = err;
    MoxOutput.log = nullptr;
    const std::string path = mnt + "/race.cf";
    {
      std::ofstream(path) << "OLD 1;\n";
    }
    int wrote = 0;
    const int faults = RaceTwoWriters(path, 12, 9000, 18000, &wrote);
    const bool whole = ReadWhole(path).whole;
    const bool alone = Entries(mnt) == std::vector<std::string>{"race.cf"};
    // A writer's messages went to its copy of the error stream; they name
    // a temporary of its own.
    std::rewind(err);
    std::string out;
    for (int c; (c = std::fgetc(err)) != EOF;) out += (char)c;
    const bool named = out.empty() || out.find(path + ".tmp.") != std::string::npos;
    std::fprintf(stderr, "faults %d, true %d of 24, whole %d, alone %d\n", faults, wrote, whole, alone);
    _exit(faults == 0 && wrote < 24 && whole && alone && named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Another local user (uid 65534) watching the directory of a 0600
// configuration file opens every temporary the moment it appears: none of
// them can be opened, so none of the contents written can be read through
// it (a temporary made with the umask's mode and given the file's mode only
// after could be opened in between and read once written).
TEST_F(CfileTest, AnotherUserCannotOpenTheTemporaryOfAPrivateFile) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  const std::string path = Put("private.cf", "OLD 1;\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  bool wrote = true;
  const watchtest::Watched watched = watchtest::WhileAnotherUserWatches(
      dir_, {"private.cf"}, 500,
      [&](int round) {
        MoxCfile cf;
        cf.AddChild("SECRET", ("not for other users " + std::to_string(round)).c_str());
        return cf.WriteFile(path.c_str());
      },
      &wrote);
  if (watched == watchtest::Watched::cannotWatch) GTEST_SKIP() << "cannot watch as uid 65534";
  EXPECT_TRUE(wrote);
  EXPECT_EQ(watched, watchtest::Watched::noneOpened) << "uid 65534 opened a temporary of a 0600 file";
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
