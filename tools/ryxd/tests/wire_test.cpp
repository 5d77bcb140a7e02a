// The daemon's own subject and message readers against hand-written bytes.
#include <gtest/gtest.h>

#include "ryxd/ryxd_wire.h"

using ryxd::Bytes;
using ryxd::Tokens;

TEST(ryxdWire, SubjectWireForms) {
  struct Case {
    const char* what;
    Bytes wire;
    bool ok;
    Tokens tokens;
  } cases[] = {
      {"a.b", {0, 9, 2, 3, 'a', 0, 3, 'b', 0}, true, {"a", "b"}},
      {"empty subject", {0, 3, 0}, true, {}},
      {"wildcards", {0, 9, 2, 3, '*', 0, 3, '>', 0}, true, {"*", ">"}},
      {"length word below 3", {0, 2, 0}, false, {}},
      {"length beyond the bytes", {0, 10, 2, 3, 'a', 0, 3, 'b', 0}, false, {}},
      {"empty token", {0, 5, 1, 2, 0}, false, {}},
      {"token without NUL", {0, 6, 1, 3, 'a', 'b'}, false, {}},
      {"token overruns", {0, 6, 1, 9, 'a', 0}, false, {}},
      {"fewer tokens than counted", {0, 6, 2, 3, 'a', 0}, false, {}},
      {"bytes after the last token", {0, 7, 1, 3, 'a', 0, 0}, false, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Tokens t;
    EXPECT_EQ(ryxd::parse_subject(k.wire.data(), k.wire.size(), &t), k.ok);
    if (k.ok) {
      EXPECT_EQ(t, k.tokens);
      Bytes back;
      ASSERT_TRUE(ryxd::write_subject(back, t));
      EXPECT_EQ(back, k.wire);
    }
  }
}

TEST(ryxdWire, FieldSizesAndBounds) {
  // A 120-byte string is written with 121 and a u16 of 122; a subject after
  // 121 is read from its own length word; the reader stops at a field that
  // runs past the end.
  ryxd::MsgWriter w;
  w.add_string("s", std::string(119, 'x'));
  w.add_subject("sub", {"a", "b"});
  Bytes m = w.finish();
  ASSERT_EQ(m[8 + 3 + 1], 121);
  EXPECT_EQ(ryxd::get_u16(&m[8 + 3 + 2]), 122);
  ryxd::MsgReader r(m.data(), m.size());
  ryxd::Field f;
  ASSERT_TRUE(r.next(&f));
  EXPECT_EQ(f.name, "s");
  EXPECT_EQ(f.size, 120u);
  ASSERT_TRUE(r.next(&f));
  EXPECT_EQ(f.type, ryxd::kTypeSubject);
  EXPECT_EQ(f.size, 9u);
  EXPECT_FALSE(r.next(&f));
  EXPECT_FALSE(r.malformed());

  for (size_t cut = 9; cut < m.size(); ++cut) {
    ryxd::MsgReader t(m.data(), cut);
    while (t.next(&f)) {
      ASSERT_LE(f.data + f.size, m.data() + cut);
    }
  }
}
