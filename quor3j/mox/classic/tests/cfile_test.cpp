// The cfile_ C interface over real files on a temporary $cfile_path.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/classic/mox_cfile.h"

namespace {

using classic_test::Capture;
using classic_test::ReadFile;
using classic_test::TempPath;

const char kText[] =
    "# values of every kind\n"
    "NUM 42;\n"
    "DBL 4.5;\n"
    "TXT abc;\n"
    "FLAG yes;\n"
    "HOMEVAR \"$Q3_CLASSIC_TEST_VAR/x\";\n"
    "GROUP {\n"
    "  A 1;\n"
    "  B 2;\n"
    "  C 3;\n"
    "}\n";

class CfileTest : public ::testing::Test {
 protected:
  // The variable must be in the environment before a type 4 read expands HOMEVAR to "/opt/q3/x".
  // When an assertion fails here the test body is skipped but TearDown still runs, possibly with a
  // null handle, which cfile_destroy accepts.
  void SetUp() override {
    setenv("Q3_CLASSIC_TEST_VAR", "/opt/q3", 1);
    tmp_.Write("values.cf", kText);
    h_ = cfile_create(tmp_.Path("values.cf").c_str());
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(cfile_message, CFILE_OK);
  }
  void TearDown() override { cfile_destroy(h_); }

  // Looks the name up from the root at each call, so after a rename or a deletion the old name
  // gives null. Keep the pointer instead when a test changes the name.
  void *Tok(const char *name) { return cfile_find(h_, nullptr, name); }

  // The folder outlives the handle: TearDown destroys h_ before the members go, and only then are
  // the files removed and $cfile_path put back.
  TempPath tmp_;
  CFILE *h_ = nullptr;
};

TEST_F(CfileTest, CreateFromRealAndMissingFiles) {
  EXPECT_EQ(cfile_GetMoxCfile(h_), h_->cfile);
  // The reader's notice of the file it opened.
  EXPECT_EQ(std::string(h_->notice), tmp_.Path("values.cf"));

  // Cleared so that the code checked below must come from the failed call and not from SetUp.
  cfile_message = 0;
  EXPECT_EQ(cfile_create(tmp_.Path("missing.cf").c_str()), nullptr);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_READ);
  // cfile_create does not search: a bare name is taken as it stands.
  EXPECT_EQ(cfile_create("values.cf"), nullptr);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_READ);

  // cfile_create_env searches the directories of $cfile_path.
  CFILE *e = cfile_create_env("values.cf");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(cfile_message, CFILE_OK);
  EXPECT_EQ(cfile_count_children(e, nullptr), 6);
  cfile_destroy(e);

  // A path variable of the caller's own; reading errors go to its function.
  static std::vector<std::string> errors;
  // The list is static because the error function is a plain function pointer, so the lambda
  // passed below cannot capture. It is cleared because a static keeps its contents when the test
  // is repeated in one process.
  errors.clear();
  tmp_.Write("broken.cf", "X 1\nY 2;\n");
  // Two directories separated by a blank. The first does not exist, so the search has to go on to
  // the second.
  setenv("Q3_CLASSIC_TEST_PATH", ("/nonexistent " + tmp_.Dir()).c_str(), 1);
  CFILE *u = cfile_usepath_create("broken.cf", "Q3_CLASSIC_TEST_PATH", 0,
                                  [](const char *text) { errors.push_back(text); });
  // A syntax error does not fail the call: "X 1" lacks its semicolon, yet a handle comes back and
  // the function is called exactly once.
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Missing semi-colon");
  cfile_destroy(u);
  EXPECT_EQ(cfile_usepath_create("nothere.cf", "Q3_CLASSIC_TEST_PATH", 0, nullptr), nullptr);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_READ);
  unsetenv("Q3_CLASSIC_TEST_PATH");
}

TEST_F(CfileTest, NavigationWithNullTokenMeaningRoot) {
  EXPECT_EQ(cfile_count_children(h_, nullptr), 6);
  void *first = cfile_first_child(h_, nullptr);
  void *last = cfile_last_child(h_, nullptr);
  EXPECT_STREQ((const char *)cfile_token_get(first, CFILE_ATTR_NAME), "NUM");
  EXPECT_STREQ((const char *)cfile_token_get(last, CFILE_ATTR_NAME), "GROUP");
  // Tokens are compared by address: walking and finding both give out the tree's own nodes, not
  // copies.
  EXPECT_EQ(cfile_sibling(h_, first), Tok("DBL"));
  EXPECT_EQ(cfile_prev_sibling(h_, Tok("DBL")), first);
  EXPECT_EQ(cfile_prev_sibling(h_, first), nullptr);
  EXPECT_EQ(cfile_sibling(h_, last), nullptr);

  void *group = Tok("GROUP");
  EXPECT_EQ(cfile_count_children(h_, group), 3);
  EXPECT_EQ(cfile_count_children(nullptr, group), 3);  // a token alone will do
  void *b = cfile_find(nullptr, group, "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cfile_token_read(b, CFILE_TYPE_INT), 2);
  EXPECT_EQ(cfile_first_child(nullptr, group), cfile_find(h_, group, "A"));
  EXPECT_EQ(cfile_last_child(nullptr, group), cfile_find(h_, group, "C"));
  EXPECT_EQ(cfile_find(h_, nullptr, "NOPE"), nullptr);
  EXPECT_EQ(cfile_GetMoxCfileToken(b), static_cast<MoxCfileToken *>(b));

  // Neither handle nor token.
  EXPECT_EQ(cfile_find(nullptr, nullptr, "NUM"), nullptr);
  EXPECT_EQ(cfile_count_children(nullptr, nullptr), 0);
  EXPECT_EQ(cfile_first_child(nullptr, nullptr), nullptr);
  EXPECT_EQ(cfile_sibling(nullptr, nullptr), nullptr);
  EXPECT_EQ(cfile_get(h_), 0);
  EXPECT_EQ(cfile_set_multibyte(5), 5);

  // Visits in order, stopping at the first nonzero answer.
  static std::string seen;
  // Static for the same reason as the error list above: the visiting function is a plain pointer
  // without captures.
  seen.clear();
  int stopAt = 2;
  // A holds 1 and answers 0, so the walk goes on. B holds 2, equals stopAt and answers 7, which
  // ends the walk and becomes the result. C is not visited, so the names collected are "AB".
  int r = cfile_apply_func_to_children(
      h_, group,
      [](CFILE *, void *child, void *user) {
        seen += (const char *)cfile_token_get(child, CFILE_ATTR_NAME);
        return cfile_token_read(child, CFILE_TYPE_INT) == *(int *)user ? 7 : 0;
      },
      &stopAt);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(seen, "AB");
}

TEST_F(CfileTest, TokenReadByType) {
  struct Case {
    const char *token;
    int type;
    int message;
    const char *text;  // expected text, or null for a number
    double number;
  };
  // Type 2 reads an integer, 3 text as written, 4 text with environment variables expanded, 5 a
  // double, 6 a flag, and 7 follows the form of the value. Thus 42 is accepted as a double, but
  // 4.5 is refused as an integer with -20, the code of CFILE_ERR_IN_PARSE_FUNC.
  const Case cases[] = {
      {"NUM", 2, 0, nullptr, 42},
      {"TXT", 2, -20, nullptr, 0},
      {"DBL", 2, -20, nullptr, 0},
      {"TXT", 3, 0, "abc", 0},
      {"NUM", 3, 0, "42", 0},
      {"HOMEVAR", 3, 0, "$Q3_CLASSIC_TEST_VAR/x", 0},
      {"HOMEVAR", 4, 0, "/opt/q3/x", 0},
      {"DBL", 5, 0, nullptr, 4.5},
      {"NUM", 5, 0, nullptr, 42},
      {"TXT", 5, -20, nullptr, 0},
      {"FLAG", 6, 0, nullptr, 1},
      {"TXT", 6, -20, nullptr, 0},
      {"TXT", 7, 0, "abc", 0},
      {"NUM", 7, 0, nullptr, 42},
      {"DBL", 7, 0, nullptr, 4.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.token) + " type " + std::to_string(c.type));
    // No case expects 99, so a read that leaves the message alone is noticed even where success,
    // 0, is expected.
    cfile_message = 99;
    // One word carries every kind of result: a pointer to text, a pointer to a double, or the
    // number itself. The branches below choose the reading by case, since the word alone does not
    // tell which it is.
    intptr_t w = cfile_token_read(Tok(c.token), c.type);
    EXPECT_EQ(cfile_message, c.message);
    if (c.text) {
      EXPECT_STREQ((const char *)w, c.text);
    } else if (c.message != 0) {
      EXPECT_EQ(w, 0);
    } else if (c.type == 5 || (c.type == 7 && c.number == 4.5)) {
      // Type 5 always answers with a pointer to a double, even for 42. Type 7 does so only for
      // 4.5; for NUM it puts 42 in the word itself.
      EXPECT_EQ(*(const double *)w, c.number);
    } else {
      EXPECT_EQ(w, (intptr_t)c.number);
    }
  }
  // The double of type 5 is one process-wide value: the next read replaces it.
  const double *d = (const double *)cfile_token_read(Tok("DBL"), 5);
  cfile_token_read(Tok("NUM"), 5);
  EXPECT_EQ(*d, 42.0);
  EXPECT_EQ(cfile_token_read(nullptr, 2), 0);

  // The result is what the function stores through its last argument: "42" has two characters, and
  // 2 * 10 gives 20. The 1 stored through the other pointer does not come back.
  EXPECT_EQ(cfile_token_read_by_func(Tok("NUM"),
                                     [](const char *text, int *a, int *b) {
                                       *a = 1;
                                       *b = (int)std::strlen(text) * 10;
                                       return 0;
                                     }),
            20);
  // A block has children but no text of its own. The 5 would show up here if the function's answer
  // were used.
  EXPECT_EQ(cfile_token_read_by_func(Tok("GROUP"),
                                     [](const char *, int *, int *b) {
                                       *b = 5;
                                       return 0;
                                     }),
            0);  // no value text
}

TEST_F(CfileTest, TokenGetAttributes) {
  // The type attribute uses the same numbers as the reads: 2 for an integer, 5 for a double and 3
  // for text.
  EXPECT_EQ(cfile_token_get(Tok("NUM"), CFILE_ATTR_TYPE), 2);
  EXPECT_EQ(cfile_token_get(Tok("DBL"), CFILE_ATTR_TYPE), 5);
  EXPECT_EQ(cfile_token_get(Tok("TXT"), CFILE_ATTR_TYPE), 3);
  EXPECT_STREQ((const char *)cfile_token_get(Tok("TXT"), CFILE_ATTR_NAME), "TXT");
  EXPECT_STREQ((const char *)cfile_token_get(Tok("TXT"), CFILE_ATTR_VALUE), "abc");
  // The comment at the top of the text counts as a line, which makes TXT the fourth.
  EXPECT_EQ(cfile_token_get(Tok("TXT"), CFILE_ATTR_LINE), 4);
  EXPECT_EQ(cfile_message, 0);
  EXPECT_EQ(cfile_token_get(Tok("TXT"), 4), 0);
  EXPECT_EQ(cfile_message, CFILE_ERR_UNKNOWN_TOKEN_ATTR);
  EXPECT_EQ(cfile_token_get(nullptr, CFILE_ATTR_NAME), 0);
}

TEST_F(CfileTest, ReadAttrListWithPointerAndBuffer) {
  int num = -1, missing = -1;
  double dbl = 0;
  char flag = 0;
  // The initial value selects how type 3 delivers text. A null pointer is set to the tree's own
  // text, which the caller must not free; a pointer that already names a buffer, like buf, has the
  // text copied there. Leaving ptr uninitialised would make the call write through it.
  char *ptr = nullptr;
  char buffer[16] = "";
  char *buf = buffer;
  char *env = nullptr;
  cfile_message = 0;
  // The arguments run in threes, name, type and address of the destination, until -1 in place of a
  // name. The compiler cannot check them, so each destination must fit its type: int for 2, double
  // for 5, char for 6, char * for 3 and 4.
  cfile_read_attr_list(h_, nullptr, "NUM", 2, &num, "DBL", 5, &dbl, "FLAG", 6, &flag, "TXT", 3,
                       &ptr, "NUM", 3, &buf, "HOMEVAR", 4, &env, "ABSENT", 2, &missing, -1);
  EXPECT_EQ(num, 42);
  EXPECT_EQ(dbl, 4.5);
  EXPECT_EQ(flag, 1);
  ASSERT_NE(ptr, nullptr);
  EXPECT_STREQ(ptr, "abc");
  EXPECT_EQ(ptr, (char *)cfile_token_get(Tok("TXT"), CFILE_ATTR_VALUE));  // into the tree
  EXPECT_STREQ(buffer, "42");                                             // copied
  EXPECT_EQ(buf, buffer);
  EXPECT_STREQ(env, "/opt/q3/x");
  EXPECT_EQ(missing, -1);  // left alone
  EXPECT_EQ(cfile_message, 0);

  // An unknown type takes no destination: the next word is the next name.
  int a = 0;
  cfile_read_attr_list(h_, Tok("GROUP"), "A", 9, "B", 2, &a, -1);
  EXPECT_EQ(cfile_message, CFILE_ERR_ILLEGAL_TYPE);
  EXPECT_EQ(a, 2);
  // The value 2 left from the previous read shows that nothing was stored; NUM would have given
  // 42.
  cfile_read_attr_list(nullptr, nullptr, "NUM", 2, &a, -1);  // nothing to read from
  EXPECT_EQ(a, 2);
}

TEST_F(CfileTest, SetAddDeleteAndWriteBack) {
  void *txt = Tok("TXT");
  // Changes are given as a code followed by its value, 1 for the name and 2 for the value text,
  // and end with -1. The same token comes back, so pointers held to it remain good.
  EXPECT_EQ(cfile_token_set(txt, 3, 1234, 2, "new value", -1), txt);
  EXPECT_STREQ((const char *)cfile_token_get(txt, CFILE_ATTR_VALUE), "new value");
  EXPECT_STREQ((const char *)cfile_token_get(txt, CFILE_ATTR_NAME), "TXT");
  // Code 0 consumes the 5 and changes neither name nor value, while 8 consumes nothing. If 8 did
  // take a value, the 2 would be swallowed and "v2" would be read as the next code.
  cfile_token_set(txt, 0, 5, 1, "TEXT", 8, 2, "v2", -1);  // 8 takes no value
  EXPECT_STREQ((const char *)cfile_token_get(txt, CFILE_ATTR_NAME), "TEXT");
  EXPECT_STREQ((const char *)cfile_token_get(txt, CFILE_ATTR_VALUE), "v2");
  EXPECT_EQ(cfile_token_set(nullptr, 2, "x", -1), nullptr);

  void *added = cfile_token_add_child(h_, nullptr, 1, "ADDED", 2, "7", -1);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(cfile_last_child(h_, nullptr), added);
  void *sub = cfile_token_add_child(h_, Tok("GROUP"), 1, "D", 2, "4", -1);
  EXPECT_EQ(cfile_find(h_, Tok("GROUP"), "D"), sub);
  // The new token goes directly behind NUM, in front of DBL, not at the end as a new child does.
  void *sib = cfile_token_add_sibling(Tok("NUM"), 1, "NUM2", 2, "43", -1);
  EXPECT_EQ(cfile_sibling(h_, Tok("NUM")), sib);
  EXPECT_EQ(cfile_token_add_sibling(h_->cfile, 1, "X", -1), nullptr);  // the root has none
  EXPECT_EQ(cfile_token_add_sibling(nullptr, 1, "X", -1), nullptr);
  EXPECT_EQ(cfile_token_add_child(nullptr, nullptr, 1, "X", -1), nullptr);
  cfile_token_delete(Tok("DBL"));
  EXPECT_EQ(Tok("DBL"), nullptr);
  cfile_token_delete(nullptr);

  EXPECT_EQ(cfile_write(h_, tmp_.Path("out.cf").c_str()), h_);
  EXPECT_EQ(cfile_message, 0);
  const std::string written = ReadFile(tmp_.Path("out.cf"));
  // The whole tree comes out inside one pair of braces, with two more blanks per level. Comments
  // and the quotes round HOMEVAR are gone, and its variable stays unexpanded. The text also shows
  // each edit in place: NUM2 behind NUM, DBL missing, TEXT renamed, D and ADDED last in their
  // blocks.
  EXPECT_EQ(written,
            "{\n"
            "  NUM 42;\n"
            "  NUM2 43;\n"
            "  TEXT v2;\n"
            "  FLAG yes;\n"
            "  HOMEVAR $Q3_CLASSIC_TEST_VAR/x;\n"
            "  GROUP {\n"
            "    A 1;\n"
            "    B 2;\n"
            "    C 3;\n"
            "    D 4;\n"
            "  }\n"
            "  ADDED 7;\n"
            "}\n");
  // Reading the output and writing it again must give the same bytes, so the outer braces are
  // taken as the root and do not add a level at each round.
  CFILE *again = cfile_create(tmp_.Path("out.cf").c_str());
  ASSERT_NE(again, nullptr);
  cfile_write(again, tmp_.Path("out2.cf").c_str());
  EXPECT_EQ(ReadFile(tmp_.Path("out2.cf")), written);
  // Into the first directory of $cfile_path.
  cfile_usepath_write(again, "out3.cf");
  EXPECT_EQ(cfile_message, 0);
  EXPECT_EQ(ReadFile(tmp_.Path("out3.cf")), written);
  cfile_destroy(again);

  // Keeps whatever the refused writes print on the error stream out of the test's output.
  Capture err(&MoxPrint::err);
  cfile_write(nullptr, tmp_.Path("x.cf").c_str());
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_WRITE);
  cfile_write(h_, (tmp_.Dir() + "/no/such/dir/x.cf").c_str());
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_WRITE);
  cfile_write(h_, "");
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_WRITE);
  cfile_usepath_write(nullptr, "x.cf");
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_WRITE);
}

// Plants a link at `at` naming `target`: as uid 65534 where this runs as
// root with setpriv (the directory then lets that user write, with the
// sticky bit: a folder others may write without it is refused whole), else
// as this user (the writer must not follow it either way).
void PlantLink(const std::string &dir, const std::string &target, const std::string &at) {
  // The assertions in this helper leave only the helper, not the test that called it.
  if (geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0) {
    // Root stays the owner and the other user gets in through the group. Mode 01770 gives that
    // group write access, with the sticky bit set.
    ASSERT_EQ(0, chown(dir.c_str(), 0, 65534));
    ASSERT_EQ(0, chmod(dir.c_str(), 01770));
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s '" +
                            target + "' '" + at + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  } else {
    ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
  }
  struct stat st;
  // lstat looks at the link itself; stat would follow it and describe the target.
  ASSERT_EQ(0, lstat(at.c_str(), &st));
  ASSERT_TRUE(S_ISLNK(st.st_mode));
}

// Both writes: a link planted at "<name>.tmp" is never followed (the file it
// names is untouched, the configuration file stays a regular file) nor
// removed (each write uses a temporary of its own), and a 0600
// configuration file keeps its mode.
TEST_F(CfileTest, WritesNeverFollowALinkAtTheTemporaryNameAndKeepTheMode) {
  // Bit 0 of the round picks the function and the first two rounds plant a link: 0 is cfile_write
  // with a link, 1 cfile_usepath_write with a link, 2 and 3 the same two without. File names start
  // with the round's number, so rounds do not share files.
  for (int round = 0; round < 4; ++round) {
    const bool usepath = round & 1, plant = round < 2;
    SCOPED_TRACE(std::string(usepath ? "cfile_usepath_write" : "cfile_write") +
                 (plant ? " over a planted link" : ""));
    const std::string name = std::to_string(round) + ".cf";
    const std::string path = tmp_.Path(name);
    const std::string other = tmp_.Path(name + ".private");
    tmp_.Write(name + ".private", "private\n");
    ASSERT_EQ(0, chmod(other.c_str(), 0600));
    tmp_.Write(name, "OLD 1;\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    if (plant) PlantLink(tmp_.Dir(), other, path + ".tmp");
    // With this mask a file created with the usual 0666 would come out as 0644, so the 0600 found
    // below must have been carried over from the old file. The mask belongs to the whole process
    // and is put back right after the write.
    const mode_t mask = umask(022);
    if (usepath)
      cfile_usepath_write(h_, name.c_str());
    else
      cfile_write(h_, path.c_str());
    umask(mask);
    EXPECT_EQ(cfile_message, CFILE_OK);
    EXPECT_EQ(ReadFile(other), "private\n");
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Shows that the write really took place; the old content, "OLD 1;", would pass the checks of
    // type and mode as well.
    EXPECT_NE(ReadFile(path).find("NUM 42;"), std::string::npos);
    ASSERT_EQ(0, lstat(other.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (plant) {
      ASSERT_EQ(0, lstat((path + ".tmp").c_str(), &st));
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      // Without a planted link, nothing may be left at the ".tmp" name after the write.
      EXPECT_NE(0, lstat((path + ".tmp").c_str(), &st));
    }
  }
}

TEST(CfileTexts, ErrorStringsAndErrorPrint) {
  // Besides known codes, the table takes a gap in the numbering (-5), the code just past
  // CFILE_ERR_IN_WRITE (-30) and a positive one; these three share the fallback text.
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {0, "CFILE_OK"},
      {-1, "CFILE_MSG_END_LIST"},
      {-3, "CFILE_MSG_NO_COMMENTS"},
      {-5, "Unknown error value"},
      {-10, "CFILE_ERR_ILLEGAL_HANDLE"},
      {-15, "CFILE_ERR_IN_READ"},
      {-20, "CFILE_ERR_IN_PARSE_FUNC"},
      {-23, "CFILE_ERR_ILLEGAL_TYPE"},
      {-28, "CFILE_ERR_CANT_READ_INCLUDE_FILE"},
      {-29, "CFILE_ERR_IN_WRITE"},
      {-30, "Unknown error value"},
      {1, "Unknown error value"},
  };
  for (const auto &c : cases) EXPECT_STREQ(cfile_err_str(c.code), c.text) << c.code;

  // Only the second call prints: a text about a file that cannot be accessed and a null text are
  // both dropped, so the stream holds a single line.
  Capture err(&MoxPrint::err);
  cfile_create_error_print("cannot access x.cf");
  cfile_create_error_print("bad thing");
  cfile_create_error_print(nullptr);
  EXPECT_EQ(err.Text(), "bad thing\n");
}

TEST(CfileTexts, DestroyOfNullIsHarmless) {
  // The 5 shows that destroying null still resets the message to 0.
  cfile_message = 5;
  cfile_destroy(nullptr);
  EXPECT_EQ(cfile_message, 0);
}

}  // namespace
