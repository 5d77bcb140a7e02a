/*
 * Checks how a message finds its fields: by path, by positions, by moving the active scope, and
 * through Apply with a callback. A table drives most lookups: for each row the separators are set,
 * the same message is built and the row's operation runs; separate tests cover the rest. The
 * process-wide separator is shared by the whole program, so a guard object restores it after each
 * row. The codes expected here are 0 for success, 9 for not found, 11 for the end of a walk, 10
 * for a stopped Apply and 1 for bad arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxMsgView.h"

namespace {

// a=1, n{ b=2, m{ c=3 }, b=22 }, s="str", "x/y"=4, "p.q"=5, a=11
void build(MoxMsg& top) {
  // Inner messages are filled before they are appended, m into n and n into top. The names a and b
  // occur twice, so a lookup by name must give the first, 1 or 2, while a position can reach the
  // later one, 11 or 22.
  MoxMsg m, n;
  m.Append("c", uint32_t(3));
  n.Append("b", uint32_t(2));
  n.Append("m", &m);
  n.Append("b", uint32_t(22));
  top.Append("a", uint32_t(1));
  top.Append("n", &n);
  top.Append("s", "str");
  top.Append("x/y", uint32_t(4));
  top.Append("p.q", uint32_t(5));
  top.Append("a", uint32_t(11));
}

// Restores the old separator in its destructor, so an ASSERT that leaves the test early cannot
// pass a changed separator on to later tests.
struct GlobalSeparator {
  explicit GlobalSeparator(char c) : old(MoxMsg::SetNameSeparator(c)) {}
  ~GlobalSeparator() { MoxMsg::SetNameSeparator(old); }
  char old;
};

enum Op { kGetName, kGetIndexes, kFindIndex, kActivate, kActivateIndexes };

struct Row {
  const char* label;
  char global;
  // An int and not a char, because NUL is itself a valid separator here and must differ from "not
  // set".
  int instance;  // -1: the message keeps the process-wide separator
  Op op;
  std::vector<const char*> names;  // the path, or the Activate steps in order
  std::vector<uint32_t> indexes;
  int code;            // of the lookup, or of the last Activate step
  const char* probe;   // after Activate: a name looked up in the new scope
  uint32_t value;
};

// Positions count from 0 within their level: {1, 1, 0} goes to n, then m, then c and gives 3, and
// {1, 2} gives the second b, 22. Position 5 is the last field of the top level.
const Row kRows[] = {
    {"plain name, first of two", '.', -1, kGetName, {"a"}, {}, 0, nullptr, 1},
    {"two levels", '.', -1, kGetName, {"n.b"}, {}, 0, nullptr, 2},
    {"three levels", '.', -1, kGetName, {"n.m.c"}, {}, 0, nullptr, 3},
    {"missing in nested", '.', -1, kGetName, {"n.z"}, {}, 9, nullptr, 0},
    {"through a STRING", '.', -1, kGetName, {"s.t"}, {}, 9, nullptr, 0},
    {"dot splits a dotted name", '.', -1, kGetName, {"p.q"}, {}, 9, nullptr, 0},
    {"global slash", '/', -1, kGetName, {"n/m/c"}, {}, 0, nullptr, 3},
    {"global slash keeps dots", '/', -1, kGetName, {"p.q"}, {}, 0, nullptr, 5},
    {"global slash splits x/y", '/', -1, kGetName, {"x/y"}, {}, 9, nullptr, 0},
    {"NUL separator: one name", '\0', -1, kGetName, {"p.q"}, {}, 0, nullptr, 5},
    {"NUL separator: no path", '\0', -1, kGetName, {"n.b"}, {}, 9, nullptr, 0},
    {"instance slash", '.', '/', kGetName, {"n/m/c"}, {}, 0, nullptr, 3},
    {"instance slash, dotted path", '.', '/', kGetName, {"n.m.c"}, {}, 9, nullptr, 0},
    {"instance dot over global slash", '/', '.', kGetName, {"n.m.c"}, {}, 0, nullptr, 3},
    {"instance NUL", '.', '\0', kGetName, {"p.q"}, {}, 0, nullptr, 5},
    {"index path, three levels", '.', -1, kGetIndexes, {}, {1, 1, 0}, 0, nullptr, 3},
    {"index path, two levels", '.', -1, kGetIndexes, {}, {1, 2}, 0, nullptr, 22},
    {"index path through a UINT", '.', -1, kGetIndexes, {}, {0, 0}, 9, nullptr, 0},
    {"index path past the end", '.', -1, kGetIndexes, {}, {1, 9}, 9, nullptr, 0},
    {"empty index path", '.', -1, kGetIndexes, {}, {}, 1, nullptr, 0},
    {"position 5", '.', -1, kFindIndex, {}, {5}, 0, nullptr, 11},
    {"position past the end", '.', -1, kFindIndex, {}, {6}, 9, nullptr, 0},
    {"activate path", '.', -1, kActivate, {"n.m"}, {}, 0, "c", 3},
    {"activate then ..", '.', -1, kActivate, {"n.m", ".."}, {}, 0, "b", 2},
    {"activate then .", '.', -1, kActivate, {"n", "."}, {}, 0, "c", 3},
    {".. at the top", '.', -1, kActivate, {".."}, {}, 9, "a", 1},
    {". without a nested message", '.', -1, kActivate, {"n.m", "."}, {}, 9, "c", 3},
    {"null returns to the top", '.', -1, kActivate, {"n.m", nullptr}, {}, 0, "a", 1},
    {"activate a STRING", '.', -1, kActivate, {"s"}, {}, 9, "a", 1},
    {"slash steps", '/', -1, kActivate, {"n/m", "//", "/"}, {}, 0, "c", 3},
    {"new scope splits with the global separator", '.', '/', kActivate, {"n"}, {}, 0, "m.c", 3},
    {"new scope ignores the instance one", '.', '/', kActivate, {"n"}, {}, 0, "m/c", 0},
    {"activate by positions", '.', -1, kActivateIndexes, {}, {1, 1}, 0, "c", 3},
    {"activate positions of a UINT", '.', -1, kActivateIndexes, {}, {0}, 9, "a", 1},
};

}  // namespace

TEST(Lookup, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    GlobalSeparator global(row.global);
    MoxMsg msg;
    build(msg);
    // Set after build, on the top message alone; the nested ones were appended without it.
    if (row.instance >= 0) msg.SetInstanceNameSeparator(char(row.instance));
    uint32_t value = 0;
    switch (row.op) {
      case kGetName: {
        MoxField f;
        MoxErr r = msg.Get(row.names[0], f);
        ASSERT_EQ(r.code, row.code);
        EXPECT_EQ(msg.LastResult().code, row.code);
        if (row.code == 0) {
          ASSERT_EQ(f.Convert(value).code, 0);
          EXPECT_EQ(value, row.value);
          // The typed Get must find the same field as the one that fills a cursor.
          ASSERT_EQ(msg.Get(row.names[0], value).code, 0);
          EXPECT_EQ(value, row.value);
        }
        break;
      }
      case kGetIndexes: {
        MoxField f;
        std::vector<uint32_t> idx = row.indexes;
        idx.push_back(0);  // never read beyond count
        MoxErr r = msg.Get(idx.data(), uint32_t(row.indexes.size()), f);
        ASSERT_EQ(r.code, row.code);
        if (row.code == 0) {
          ASSERT_EQ(f.Convert(value).code, 0);
          EXPECT_EQ(value, row.value);
        }
        break;
      }
      case kFindIndex: {
        unsigned char* p = msg.Find(row.indexes[0]);
        ASSERT_EQ(p == nullptr, row.code != 0);
        if (p) {
          MoxField f;
          // Find gives a bare position in the buffer; a cursor has to be unpacked there before the
          // value can be converted.
          ASSERT_EQ(f.UnPack(&msg, p).code, 0);
          ASSERT_EQ(f.Convert(value).code, 0);
          EXPECT_EQ(value, row.value);
        }
        break;
      }
      case kActivate:
      case kActivateIndexes: {
        MoxErr r;
        if (row.op == kActivateIndexes) {
          std::vector<uint32_t> idx = row.indexes;
          r = msg.Activate(idx.data(), uint32_t(idx.size()));
        } else {
          for (size_t i = 0; i < row.names.size(); ++i) {
            r = msg.Activate(row.names[i]);
            if (i + 1 < row.names.size()) {
              // Steps before the last one must succeed; the row's code belongs to the last step.
              ASSERT_EQ(r.code, 0) << "step " << i;
            }
          }
        }
        ASSERT_EQ(r.code, row.code);
        MoxErr g = msg.Get(row.probe, value);
        // A value of 0 marks a probe that must not be found, as with "m/c", where the new scope
        // splits at the dot.
        if (row.value == 0) {
          EXPECT_EQ(g.code, 9);
        } else {
          ASSERT_EQ(g.code, 0);
          EXPECT_EQ(value, row.value);
        }
        // From any depth a null name goes back to the top level.
        ASSERT_EQ(msg.Activate(nullptr).code, 0);
        EXPECT_EQ(msg.Outer(), nullptr);
        EXPECT_EQ(msg.Inner(), nullptr);
        // At the top level "p.q" is one name unless the dot splits it. It is found when the
        // instance uses the slash or the global separator is not the dot, and gives 9 otherwise.
        ASSERT_EQ(msg.Get("p.q", value).code, row.instance == '/' || row.global != '.' ? 0 : 9);
        break;
      }
    }
  }
}

TEST(Lookup, PathIsSplitByTheStartingMessageOnly) {
  MoxMsg a, b;
  build(a);
  build(b);
  // Only a gets the slash; b keeps following the process-wide dot, though both hold the same
  // fields.
  a.SetInstanceNameSeparator('/');
  uint32_t v = 0;
  EXPECT_EQ(a.Get("n/m/c", v).code, 0);
  EXPECT_EQ(b.Get("n/m/c", v).code, 9);
  EXPECT_EQ(b.Get("n.m.c", v).code, 0);
  // The setter returns the separator it replaces, which the guard above relies on too.
  EXPECT_EQ(a.SetInstanceNameSeparator('.'), '/');
  // The mark survives ReUse.
  a.SetInstanceNameSeparator('/');
  a.ReUse();
  build(a);
  EXPECT_EQ(a.Get("n/m/c", v).code, 0);
}

TEST(Lookup, CursorOfANestedGetEndsCleanly) {
  MoxMsg msg;
  build(msg);
  MoxField f;
  ASSERT_EQ(msg.Get("n.m", f).code, 0);
  ASSERT_EQ(f.Type(), MOXMSG_MESSAGE);
  // The intermediate level is gone: moving on ends instead of reading it.
  EXPECT_EQ(f.Next().code, 11);
  uint32_t v = 0;
  // The nested message itself can still be read through the cursor after its walk has ended.
  ASSERT_EQ(f.Message()->Get("c", v).code, 0);
  EXPECT_EQ(v, 3u);
}

TEST(Lookup, TextOfAStringWithoutItsNul) {
  MoxMsg msg;
  msg.Append("full", "abc");
  msg.Append("bare", MOXMSG_STRING, 3, "xyz");  // no NUL inside its size
  msg.Append("n", uint32_t(1));
  char* text = nullptr;
  ASSERT_EQ(msg.Get("full", text).code, 0);
  EXPECT_STREQ(text, "abc");
  // The text lies inside the message's own buffer, so this pointer is good only as long as that
  // buffer stays.
  EXPECT_TRUE(reinterpret_cast<unsigned char*>(text) >= msg.Start() &&
              reinterpret_cast<unsigned char*>(text) < msg.End());
  ASSERT_EQ(msg.Get("bare", text).code, 0);
  EXPECT_STREQ(text, "xyz");
  EXPECT_EQ(msg.Get("n", text).code, 9);
}

namespace {

// The closure handed through Apply: the names in the order of the calls, and how many fields the
// callback may still append.
struct Seen {
  std::vector<std::string> names;
  int appendsLeft = 0;
};

int32_t record(MoxMsg* msg, MoxField* f, void* closure) {
  Seen* seen = static_cast<Seen*>(closure);
  // The name is copied before the Append, which may move the buffer that the field lies in.
  seen->names.push_back(f->Name() ? f->Name() : "");
  if (seen->appendsLeft > 0) {
    // Counting down before the name is made turns 3 into new2, new1 and new0.
    --seen->appendsLeft;
    std::string name = "new" + std::to_string(seen->appendsLeft);
    std::string filler(100, 'f');
    EXPECT_EQ(msg->Append(name.c_str(), filler.c_str()).code, 0);
  }
  // A nonzero result stops Apply. The bound of 50 names also ends a walk that would keep meeting
  // new fields.
  return seen->names.size() >= 50 ? 1 : 0;
}

}  // namespace

TEST(Apply, ReachesFieldsAppendedWhileTheBufferMoves) {
  // One filler of 100 characters is already larger than these 64 bytes, so the first append from
  // the callback forces the message onto a new buffer.
  char buffer[64];
  MoxMsg msg(buffer, sizeof buffer, MOXMSG_GROWABLE);
  msg.Append("a", uint32_t(1));
  msg.Append("b", uint32_t(2));
  Seen seen;
  seen.appendsLeft = 3;
  ASSERT_EQ(msg.Apply(nullptr, record, &seen).code, 0);
  EXPECT_NE(msg.Start(), reinterpret_cast<unsigned char*>(buffer));
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b", "new2", "new1", "new0"}));
}

TEST(Apply, NamedViewedAndStopped) {
  MoxMsg msg;
  build(msg);
  Seen seen;
  ASSERT_EQ(msg.Apply("a", record, &seen).code, 0);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "a"}));

  MoxMsgView view;
  view.AddView("s");
  msg.SetView(&view, 0);
  seen.names.clear();
  ASSERT_EQ(msg.Apply("a", record, &seen).code, 0);  // not admitted: no call
  EXPECT_TRUE(seen.names.empty());
  ASSERT_EQ(msg.Apply(nullptr, record, &seen).code, 0);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"s"}));
  msg.ClearView();

  // With 49 names in place the first call makes 50, the callback returns 1 and Apply reports 10.
  seen.names.assign(49, "x");
  EXPECT_EQ(msg.Apply(nullptr, record, &seen).code, 10);
  EXPECT_EQ(msg.Apply(nullptr, nullptr, nullptr).code, 1);
}

// The result says equal or different and gives no order: "b" against "a" and "abc" against "abd"
// both give 1. Null equals only null.
TEST(Lookup, MoxStrCmp) {
  EXPECT_EQ(MoxStrCmp("abc", "abc"), 0);
  EXPECT_EQ(MoxStrCmp("abc", "abd"), 1);
  EXPECT_EQ(MoxStrCmp("b", "a"), 1);
  EXPECT_EQ(MoxStrCmp(nullptr, "a"), 1);
  EXPECT_EQ(MoxStrCmp(nullptr, nullptr), 0);
}
