/*
 * Checks subjects in their three uses: as length-prefixed bytes built from dotted text, as paths
 * in a subscription tree, and as private inboxes that lead back to the subject of the listen
 * owning them. The helpers wire and text convert between the two forms, and the later tests rely
 * on them for input and for readable results. Tree tests register strings whose addresses serve as
 * the stored values, then compare which strings a lookup reports and in what order. Inbox tests
 * build listen records by hand around a session that has nothing but a subscription tree.
 */
#include "busclient/ryx_int.h"
#include "busclient/ryx_session_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns an empty vector when the text is refused. The 16 spare bytes lie beyond the capacity
// that the builder is told about.
std::vector<unsigned char> wire(const char *text, int capacity = 1000) {
  std::vector<unsigned char> buf(static_cast<size_t>(capacity) + 16, 0xEE);
  int n = _ryx_subjFromString(buf.data(), capacity, text);
  if (n < 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A refused conversion gives "<null>", which keeps it apart from a subject without tokens, whose
// text is "".
std::string text(const unsigned char *subject, int capacity = 1000) {
  std::vector<char> out(static_cast<size_t>(capacity));
  const char *r = _ryx_subjToString(out.data(), capacity, subject);
  return r ? std::string(r) : std::string("<null>");
}

// One-character tokens keep the byte size low, so the token count is what reaches a limit first:
// dotted(3) is "t.t.t", and 102 tokens take only 3 + 102 * 3 = 309 bytes.
std::string dotted(int tokens) {
  std::string s;
  for (int i = 0; i < tokens; ++i) s += i ? ".t" : "t";
  return s;
}

TEST(RyxSubject, WireFormAndBack) {
  std::vector<unsigned char> ab = wire("a.b");
  // Two bytes of total length, high byte first, then the token count, then one record per token. A
  // record's first byte counts itself, the characters and the NUL, so "a" gives 3 and the whole is
  // 3 + 3 + 3 = 9.
  EXPECT_EQ(ab, (std::vector<unsigned char>{0x00, 0x09, 0x02, 0x03, 'a', 0x00, 0x03, 'b', 0x00}));
  EXPECT_EQ(_ryx_subjLength(ab.data()), 9);
  EXPECT_EQ(_ryx_subjNumTokens(ab.data()), 2);
  EXPECT_STREQ(_ryx_subjFindToken(ab.data(), 2), "b");
  // Tokens are numbered from 1, so both 0 and one past the count find nothing.
  EXPECT_EQ(_ryx_subjFindToken(ab.data(), 3), nullptr);
  EXPECT_EQ(_ryx_subjFindToken(ab.data(), 0), nullptr);
  EXPECT_EQ(text(ab.data()), "a.b");
  for (const std::string &t :
       std::vector<std::string>{"x", "a.b.c", "_INBOX.s1.4", "a*.*b.*.>", std::string(250, 'q')})
    EXPECT_EQ(text(wire(t.c_str()).data()), t);

  // Too little room for the text: the wire length always suffices.
  char small[9];
  // The capacity is held against the wire length 9, not against the 4 bytes that "a.b" and its NUL
  // take, so 8 is refused.
  EXPECT_EQ(_ryx_subjToString(small, 8, ab.data()), nullptr);
  EXPECT_NE(_ryx_subjToString(small, 9, ab.data()), nullptr);

  unsigned char empty[3];
  // The header alone takes 3 bytes. Such a subject has no tokens and can be built only this way,
  // as the empty text is refused by _ryx_subjFromString.
  EXPECT_EQ(_ryx_subjCreate(empty, 2), -1);
  EXPECT_EQ(_ryx_subjCreate(empty, 3), 3);
  EXPECT_EQ(text(empty), "");
}

TEST(RyxSubject, TextLimits) {
  // The edges are 250 characters in a token and 102 tokens in a subject; an empty token is refused
  // wherever it stands.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},         {"a..b", false},   {".a", false}, {"a.", false}, {".", false},
      {std::string(250, 'x'), true},          {std::string(251, 'x'), false},
      {dotted(101), true}, {dotted(102), true}, {dotted(103), false},
  };
  for (const Case &c : cases) {
    unsigned char buf[1100];
    EXPECT_EQ(_ryx_subjFromString(buf, sizeof buf, c.text.c_str()) > 0, c.ok) << c.text.size();
  }
  unsigned char buf[1100];
  EXPECT_EQ(_ryx_subjFromString(buf, -1, "a"), -1);
  // 1000 bytes at most, even with a bigger buffer: 4 tokens of 248 chars
  // make 3 + 4 * 250 = 1003 bytes.
  std::string big = std::string(248, 'a') + "." + std::string(248, 'b') + "." +
                    std::string(248, 'c') + "." + std::string(248, 'd');
  EXPECT_EQ(_ryx_subjFromString(buf, sizeof buf, big.c_str()), -1);
  // Cutting 3 characters leaves a last token of 245: 3 + 3 * 250 + 247 = 1000, exactly the limit.
  EXPECT_EQ(_ryx_subjFromString(buf, sizeof buf, big.substr(0, big.size() - 3).c_str()), 1000);
}

TEST(RyxSubject, BuildersNeverWritePastTheirLimit) {
  for (int cap = 0; cap <= 12; ++cap) {
    unsigned char buf[32];
    std::memset(buf, 0xEE, sizeof buf);
    // 3 for the header and 4 for each two-letter token. An exact fit is accepted here, unlike in
    // _ryx_subjAddToken below.
    int n = _ryx_subjFromString(buf, cap, "ab.cd");  // needs 11 bytes
    EXPECT_EQ(n, cap >= 11 ? 11 : -1) << cap;
    // Bytes below the capacity may change even when the build is refused; those from the capacity
    // on must keep their fill.
    for (int i = cap; i < 32; ++i) ASSERT_EQ(buf[i], 0xEE) << "cap " << cap << " byte " << i;
  }
  unsigned char s[16];
  std::memset(s, 0xEE, sizeof s);
  _ryx_subjCreate(s, 16);
  // The new length must stay below the capacity, not just reach it: 3 + 6 = 9 fits in 10, while
  // adding "x" gives 12 and needs a capacity of 13.
  EXPECT_EQ(_ryx_subjAddToken(s, 10, "abcd"), 9);   // below the capacity
  EXPECT_EQ(_ryx_subjAddToken(s, 12, "x"), -1);    // would reach 12
  EXPECT_EQ(_ryx_subjAddToken(s, 13, "x"), 12);
  EXPECT_EQ(s[12], 0xEE);
  EXPECT_EQ(text(s), "abcd.x");
  EXPECT_EQ(subjRemoveLastToken(s), 9);
  EXPECT_EQ(text(s), "abcd");
}

TEST(RyxSubject, WildcardsAndCopy) {
  EXPECT_EQ(_ryx_subjHasWildCards(wire("a.*").data()), 1);
  EXPECT_EQ(_ryx_subjHasWildCards(wire(">").data()), 1);
  // '*' and '>' count only when they are the whole token.
  EXPECT_EQ(_ryx_subjHasWildCards(wire("a*.*b.x>").data()), 0);

  std::vector<unsigned char> src = wire("a.b.c.d");
  unsigned char dst[64];
  _ryx_subjCreate(dst, sizeof dst);
  // A range whose end lies before its start copies nothing and returns 0; the next result, 3 + 3 +
  // 3 = 9, shows that the target was left without tokens.
  EXPECT_EQ(_ryx_subjCopyTokens(dst, sizeof dst, src.data(), 3, 2), 0);
  EXPECT_EQ(_ryx_subjCopyTokens(dst, sizeof dst, src.data(), 2, 3), 9);
  EXPECT_EQ(text(dst), "b.c");
  // Adding "d" to the 9 bytes would make 12, which has to stay below the capacity, as with
  // _ryx_subjAddToken.
  EXPECT_EQ(_ryx_subjCopyTokens(dst, 12, src.data(), 4, 4), -1);
}

TEST(RyxSubject, ToStringChecksTokenRecords) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char *why;
  } bad[] = {
      {{0x00, 0x02, 0x00}, "length below the header"},
      {{0x00, 0x09, 0x02, 0x03, 'a', 0x00, 0x09, 'b', 0x00}, "record past the length"},
      {{0x00, 0x06, 0x02, 0x03, 'a', 0x00}, "fewer records than the count"},
      {{0x00, 0x06, 0x01, 0x01, 'a', 0x00}, "record shorter than its frame"},
      {{0x00, 0x06, 0x01, 0x03, 'a', 'b'}, "token without its NUL"},
  };
  for (const Case &c : bad) {
    std::vector<unsigned char> b = c.bytes;
    // The filler is not NUL, so a reader that ran past the stated length would meet more
    // characters instead of an accidental end of token.
    b.resize(64, 0x41);  // what follows the length must never be read as a token
    char out[64];
    EXPECT_EQ(_ryx_subjToString(out, sizeof out, b.data()), nullptr) << c.why;
    EXPECT_EQ(_ryx_subjValid(c.bytes.data(), c.bytes.size()), 0) << c.why;
  }
  std::vector<unsigned char> ok = wire("a.b");
  EXPECT_EQ(_ryx_subjValid(ok.data(), ok.size()), 1);
  // The length word says 9 but only 8 bytes are at hand.
  EXPECT_EQ(_ryx_subjValid(ok.data(), ok.size() - 1), 0);
}

// ---------------------------------------------------------------------------
// Subscription tree

struct Tree : ::testing::Test {
  _ryx_subNode *root = _ryx_subListCreate();
  std::vector<std::string> names;  // value i is &names[i]
  std::vector<_ryx_itemRef> refs;
  // The tree holds addresses of elements of names, and a growing vector would move them. A test
  // that adds more than 64 subjects needs a larger reserve.
  void SetUp() override { names.reserve(64); }
  void TearDown() override { _ryx_subListDestroy(root); }

  void *add(const char *subject) {
    names.emplace_back(subject);
    _ryx_itemRef ref{};
    EXPECT_EQ(_ryx_subListInsert(root, &ref, wire(subject).data(), &names.back()), 1);
    refs.push_back(ref);
    return &names.back();
  }
  static void collect(void *closure, const char *, void *value) {
    static_cast<std::vector<std::string> *>(closure)->push_back(*static_cast<std::string *>(value));
  }
  // A null result lets the search go on, so every hit is collected; stopAt shows the other case.
  static void *collectFind(void *closure, const char *k, void *v) {
    collect(closure, k, v);
    return nullptr;
  }
  std::vector<std::string> match(const char *subject) {
    std::vector<std::string> got;
    _ryx_subListMatch(root, wire(subject).data(), collect, &got);
    return got;
  }
  std::vector<std::string> find(const char *subject) {
    std::vector<std::string> got;
    _ryx_subListFind(root, subject ? wire(subject).data() : nullptr, collectFind, &got);
    return got;
  }
  std::vector<std::string> findWC(const char *subject) {
    std::vector<std::string> got;
    _ryx_subListFindWC(root, wire(subject).data(), collectFind, &got);
    return got;
  }
  using V = std::vector<std::string>;
};

// '>' stands for one or more tokens, so "a.>" does not take "a" itself, and '*' stands for exactly
// one, so "a.*" does not take "a.b.c".
TEST_F(Tree, MatchWildcards) {
  add("a.>");
  add("a.*");
  add(">");
  EXPECT_EQ(match("a"), V({">"}));
  EXPECT_EQ(match("a.b"), V({">", "a.>", "a.*"}));
  EXPECT_EQ(match("a.b.c"), V({">", "a.>"}));
  EXPECT_EQ(match("x.y.z"), V({">"}));
}

// At each level the '>' entries come first, then the exact child, then the '*' child. Equal
// subjects are both reported, so "a.b" appears twice, and "*.b" is last because its first token
// already took the '*' branch.
TEST_F(Tree, MatchOrderRestExactStar) {
  add("a.*");
  add("a.b");
  add(">");
  add("*.b");
  add("a.b");
  EXPECT_EQ(match("a.b"), V({">", "a.b", "a.b", "a.*", "*.b"}));
}

TEST_F(Tree, DeleteFreesEmptiedNodes) {
  add("a.b.c");
  // Counts the distinct first tokens below the root. It has to fall to 0 once the only path
  // through "a" is deleted.
  ASSERT_EQ(_ryx_assocNumItems(root->children), 1);
  _ryx_subListDeleteItem(&refs[0], &names[0]);
  EXPECT_EQ(_ryx_assocNumItems(root->children), 0);
  EXPECT_EQ(match("a.b.c"), V());

  add("x.*.y");
  // A '*' token hangs on wildChild, not in the children table, so deletion must empty that pointer
  // too before "x" can go.
  ASSERT_NE(static_cast<_ryx_subNode *>(_ryx_assocGet(root->children, "x"))->wildChild, nullptr);
  _ryx_subListDeleteItem(&refs[1], &names[1]);
  EXPECT_EQ(_ryx_assocNumItems(root->children), 0);
}

TEST_F(Tree, DeleteOneOfTwoSameSubjects) {
  add("a.b");
  add("a.b");
  _ryx_subListDeleteItem(&refs[0], &names[0]);
  EXPECT_EQ(match("a.b").size(), 1u);
  EXPECT_EQ(find("a.b").size(), 1u);
  // The reference to the second item must outlast the deletion of its neighbour on the same node,
  // and a copy of it serves as well as the original.
  _ryx_itemRef r = refs[1];
  void *v = &names[1];
  _ryx_subListDeleteItem(&r, v);
  EXPECT_EQ(match("a.b"), V());
}

TEST_F(Tree, ExactFindComparesWildcardsAsCharacters) {
  add("a.*");
  add("a.>");
  add("a.b");
  add("*.b");
  EXPECT_EQ(find("a.*"), V({"a.*"}));
  EXPECT_EQ(find("a.>"), V({"a.>"}));
  EXPECT_EQ(find("a.b"), V({"a.b"}));
  EXPECT_EQ(find("*.b"), V({"*.b"}));
  EXPECT_EQ(find("a.c"), V());
  // A null subject sets no condition and visits every registration.
  EXPECT_EQ(find(nullptr).size(), 4u);
}

TEST_F(Tree, WildcardFindCoversRegistrations) {
  add("a.b");
  add("a.c.d");
  add("a.*");
  add("x.y");
  add("_R.>");
  // "a.c.d" has one token too many for "a.*". The '*' child comes before the exact one here, the
  // reverse of the order in _ryx_subListMatch.
  EXPECT_EQ(findWC("a.*"), V({"a.*", "a.b"}));
  EXPECT_EQ(findWC("a.>").size(), 3u);
  EXPECT_EQ(findWC(">").size(), 5u);
  // "*.y" covers x.y, and a.* and _R.> (which receive a.y and _R.y); the
  // children come in table order.
  V star = findWC("*.y");
  std::sort(star.begin(), star.end());
  EXPECT_EQ(star, V({"_R.>", "a.*", "x.y"}));
  // A subject without wildcards also finds the registrations that would receive it.
  EXPECT_EQ(findWC("_R.q"), V({"_R.>"}));
}

// The first non-null result ends the search and becomes the return value of the find call.
void *stopAt(void *closure, const char *, void *value) {
  return *static_cast<std::string *>(value) == static_cast<const char *>(closure) ? value : nullptr;
}

TEST_F(Tree, FindStopsAtFirstResultAndRebuildsSubjects) {
  void *v = add("p.q.r");
  add("p.*.>");
  EXPECT_EQ(_ryx_subListFind(root, nullptr, stopAt, const_cast<char *>("p.q.r")), v);
  EXPECT_EQ(_ryx_subListFindWC(root, wire("p.>").data(), stopAt, const_cast<char *>("p.q.r")), v);

  unsigned char s[64];
  // The subject is rebuilt from the item's place in the tree: 3 + 3 * 3 = 12 bytes. As with
  // _ryx_subjAddToken, a capacity of 12 is not enough.
  EXPECT_EQ(_ryx_subListSubject(&refs[1], s, sizeof s), 12);
  EXPECT_EQ(text(s), "p.*.>");
  EXPECT_EQ(_ryx_subListSubject(&refs[0], s, 12), -1);
  char t[16];
  EXPECT_EQ(_ryx_subListSubjectString(&refs[0], t, sizeof t, '/'), 5);
  EXPECT_STREQ(t, "p/q/r");
  // The result 5 leaves out the NUL, so the text needs 6 bytes.
  EXPECT_EQ(_ryx_subListSubjectString(&refs[0], t, 5, '/'), -1);
}

// ---------------------------------------------------------------------------
// Inbox subjects

struct Inbox : ::testing::Test {
  ryx_SessionRec session{};
  std::vector<ryx_ListenRec *> listens;
  void SetUp() override { session.subList = _ryx_subListCreate(); }
  // The tree does not own the listen records, so they are deleted here, after the tree that refers
  // to them.
  void TearDown() override {
    _ryx_subListDestroy(session.subList);
    for (ryx_ListenRec *l : listens) delete l;
  }
  // self pointing at its own record marks the listen as open, and privateInbox ties an owner to
  // its inbox; the lookup under test depends on both.
  ryx_ListenRec *listen(const char *subject, ryx_ListenRec *inbox = nullptr) {
    ryx_ListenRec *l = new ryx_ListenRec{};
    listens.push_back(l);
    EXPECT_EQ(_ryx_subListInsert(session.subList, &l->itemRef, wire(subject).data(), l), 1);
    l->self = l;
    l->privateInbox = inbox;
    return l;
  }
};

TEST_F(Inbox, RealSubjectOfAPrivateInbox) {
  ryx_ListenRec *inbox = listen("_INBOX.s1.2");
  listen("a.b.c", inbox);
  listen("_INBOX.s1.9");  // an inbox that no listen owns
  unsigned char real[64];
  // The answer is the subject of the listen whose privateInbox is the record registered under the
  // given inbox subject.
  EXPECT_EQ(ryx_InboxToRealSubject(&session, wire("_INBOX.s1.2").data(), real, sizeof real), 0);
  EXPECT_EQ(text(real), "a.b.c");

  struct Case {
    ryx_Session s;
    const char *inbox;
    int capacity;
    int code;
  } cases[] = {
      {nullptr, "_INBOX.s1.2", 64, RYX_INVALID_SESSION},
      {&session, nullptr, 64, RYX_INVALID_ARG},
      {&session, "a.b.c", 64, RYX_INVALID_SUBJECT},
      {&session, "_INBOX.s1.3", 64, RYX_INVALID_SUBJECT},
      {&session, "_INBOX.s1.9", 64, RYX_INVALID_SUBJECT},
      {&session, "_INBOX.s1.2", 10, RYX_INVALID_SUBJECT},
  };
  // In turn: no session, no inbox, a registered subject that is not an inbox, an inbox nobody
  // registered, one without an owner, and a buffer of 10 where "a.b.c" needs 12 bytes.
  for (const Case &c : cases) {
    std::vector<unsigned char> in = c.inbox ? wire(c.inbox) : std::vector<unsigned char>();
    EXPECT_EQ(ryx_InboxToRealSubject(c.s, c.inbox ? in.data() : nullptr, real, c.capacity), c.code)
        << (c.inbox ? c.inbox : "null");
  }
  EXPECT_EQ(ryx_InboxToRealSubject(&session, wire("_INBOX.s1.2").data(), nullptr, 64),
            RYX_INVALID_ARG);
  // A closed owner no longer counts.
  listens[1]->self = nullptr;
  // listens[1] is the owner, being the second one created. The inbox itself is still in the tree,
  // so only the cleared self changes the answer.
  EXPECT_EQ(ryx_InboxToRealSubject(&session, wire("_INBOX.s1.2").data(), real, sizeof real),
            RYX_INVALID_SUBJECT);
}

}  // namespace
