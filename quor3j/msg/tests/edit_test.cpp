/*
 * Checks that building calls can be recorded in a message and replayed on another with the same
 * result. While the capture switch is on, a call adds an entry named after the operation, with its
 * argument in a nested message, instead of changing the data. Edit walks such a list in order and
 * carries out each entry on its target. The tests compare replayed bytes with those of direct
 * calls, feed in hand-written and malformed lists, and try failing entries and targets that are
 * capturing or static.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

std::vector<unsigned char> Bytes(MoxMsg& m) {
  return std::vector<unsigned char>(m.Start(), m.End());
}

// The walk ends at the first non-zero code, so a message without fields gives an empty vector.
// Nameless fields appear as "".
std::vector<std::string> EntryNames(MoxMsg& list) {
  std::vector<std::string> names;
  MoxField f;
  for (MoxErr e = f.First(&list); e.code == 0; e = f.Next()) names.push_back(f.Name() ? f.Name() : "");
  return names;
}

// The same building calls, applied directly or recorded.
void Build(MoxMsg& m) {
  MoxMsg sub;
  sub.Append("S1", int32_t(1));
  m.Append("A", "text");
  m.Append("B", int32_t(2));
  m.Append("G", &sub);
  m.Append("C", 3.5);
  m.Update("B", int32_t(20));
  // Position 1 is counted from 0, so the order becomes A, I, B, G, C.
  m.Insert(1, "I", "inserted");
  m.Rename("C", "CC");
  m.Remove("A");
  // With A gone, position 0 is I, which leaves B, G, CC. The cast selects the position overload,
  // since a bare 0 could also be a null pointer.
  m.Remove(uint32_t(0));
  m.Activate("G");
  m.Append("S2", "inside");
  // A null name returns to the top level. It is a call like the others, so a capturing message
  // records it as an ACTIVATE entry too.
  m.Activate(static_cast<const char*>(nullptr));
  uint32_t where[] = {1};
  m.Activate(where, 1);
  m.Append("S3", int32_t(3));
  m.Activate(static_cast<const char*>(nullptr));
  m.Append("END", uint32_t(9));
}

TEST(MoxMsgEdit, CaptureAndReplayReproduceTheMessage) {
  MoxMsg direct;
  Build(direct);

  MoxMsg list;
  EXPECT_EQ(0, list.SetCaptureSwitch(1));
  Build(list);
  // The switch returns its previous setting, hence 0 when turned on and 1 here.
  EXPECT_EQ(1, list.SetCaptureSwitch(0));
  EXPECT_EQ((std::vector<std::string>{"APPEND", "APPEND", "APPEND", "APPEND", "UPDATE",
                                      "INSERT:1", "RENAME", "REMOVE", "REMOVE", "ACTIVATE",
                                      "APPEND", "ACTIVATE", "ACTIVATE", "APPEND", "ACTIVATE",
                                      "APPEND"}),
            EntryNames(list));

  MoxMsg replayed;
  EXPECT_EQ(0, replayed.Edit(&list, 0).code);
  EXPECT_EQ(Bytes(direct), Bytes(replayed));

  // An edit list is an ordinary message: packed and unpacked it replays the same.
  uint32_t size = list.PackSize();
  std::vector<unsigned char> packed(size);
  // Pack is given no capacity, so the vector must already have PackSize bytes.
  ASSERT_EQ(0, list.Pack(nullptr, packed.data()).code);
  MoxMsg received;
  ASSERT_EQ(0, received.UnPack(packed.data(), size).code);
  MoxMsg again;
  EXPECT_EQ(0, again.Edit(&received, 0).code);
  EXPECT_EQ(Bytes(direct), Bytes(again));
}

TEST(MoxMsgEdit, CapturedCallsLeaveTheDataAlone) {
  MoxMsg m;
  m.Append("KEEP", int32_t(1));
  std::vector<unsigned char> before = Bytes(m);
  m.SetCaptureSwitch(1);
  m.Append("A", "x");
  // There is no B in this message; recording does not carry the call out, so nothing fails.
  m.Remove("B");
  m.Insert(3, "I", int32_t(4));
  m.SetCaptureSwitch(0);
  std::vector<std::string> names = EntryNames(m);
  ASSERT_EQ(4u, names.size());
  EXPECT_EQ("KEEP", names[0]);
  // The three entries follow KEEP in the same message. The 3 in the name is the position passed to
  // Insert, not the entry's index.
  EXPECT_EQ("INSERT:3", names[3]);

  MoxMsg target;
  target.Append("B", int32_t(5));
  MoxMsg list;
  list.SetCaptureSwitch(1);
  list.Append("A", "x");
  list.Remove("B");
  list.SetCaptureSwitch(0);
  // Here the calls do run: A is appended after B, then B is removed, leaving A alone.
  EXPECT_EQ(0, target.Edit(&list, 0).code);
  std::vector<std::string> got = EntryNames(target);
  EXPECT_EQ((std::vector<std::string>{"A"}), got);
  (void)before;
}

// A list written by hand: one entry per (name, argument).
struct HandList {
  MoxMsg list;
  void Add(const char* entry, MoxField* arg) {
    MoxMsg inner;
    if (arg) inner.Append(arg);
    // A failed ASSERT returns from Add only, and the calling test carries on.
    ASSERT_EQ(0, list.Append(entry, &inner).code);
  }
};

TEST(MoxMsgEdit, EntryNamesAndArguments) {
  int32_t one = 1, two = 2;
  MoxField a("A", MOXMSG_INT, 4, &one);
  MoxField b("B", MOXMSG_INT, 4, &two);
  HandList h;
  // Letters after the operation's name are accepted, so this replays as APPEND, whereas the
  // shortened RE below is refused.
  h.Add("APPENDIX", &a);
  h.Add("INSERT", &b);  // no colon: position 0
  MoxMsg m;
  EXPECT_EQ(0, m.Edit(&h.list, 0).code);
  EXPECT_EQ((std::vector<std::string>{"B", "A"}), EntryNames(m));

  struct Bad {
    const char* entry;
    MoxField arg;
    bool withArg;
  };
  // Build records its path from 32-bit unsigned positions; these arrays have 2-byte and signed
  // elements, and both are refused as paths.
  uint16_t shorts[] = {1, 2};
  int32_t ints[] = {1, 2};
  Bad bad[] = {
      {"RE", MoxField("A", MOXMSG_INT, 4, &one), true},
      {"ZAP", MoxField("A", MOXMSG_INT, 4, &one), true},
      {"APPEND", MoxField(), false},  // an entry without an argument
      {"ACTIVATE", MoxField(nullptr, MOXMSG_ARRAY, 4, shorts, MOXMSG_UINT, 2, nullptr), true},
      {"ACTIVATE", MoxField(nullptr, MOXMSG_ARRAY, 8, ints, MOXMSG_INT, 4, nullptr), true},
      {"RENAME", MoxField("new", MOXMSG_INT, 4, &one), true},
      {"REMOVE", MoxField(nullptr, MOXMSG_REAL, 8, nullptr), false},
  };
  for (Bad& c : bad) {
    HandList l;
    // A row with withArg false gets an empty nested message, and its arg is ignored.
    l.Add(c.entry, c.withArg ? &c.arg : nullptr);
    MoxMsg t;
    t.Append("A", int32_t(1));
    EXPECT_EQ(1, t.Edit(&l.list, 0).code) << c.entry;
  }
  // An entry that is not a nested message.
  MoxMsg flat;
  flat.Append("APPEND", int32_t(1));
  MoxMsg t;
  EXPECT_EQ(1, t.Edit(&flat, 0).code);
  // The list itself, none, or an empty one.
  EXPECT_EQ(1, h.list.Edit(&h.list, 0).code);
  EXPECT_EQ(1, t.Edit(nullptr, 0).code);
  MoxMsg empty;
  EXPECT_EQ(1, t.Edit(&empty, 0).code);
}

TEST(MoxMsgEdit, KeepGoing) {
  MoxMsg list;
  list.SetCaptureSwitch(1);
  list.Append("A", int32_t(1));
  list.Remove("MISSING");
  list.Append("B", int32_t(2));
  list.SetCaptureSwitch(0);

  MoxMsg stop;
  EXPECT_EQ(9, stop.Edit(&list, 0).code);
  // Nothing is rolled back: A, applied before the failure, stays, and B is not reached.
  EXPECT_EQ((std::vector<std::string>{"A"}), EntryNames(stop));
  MoxMsg go;
  EXPECT_EQ(0, go.Edit(&list, 1).code);
  // Having kept going, the target also reports success as its last result; the failed REMOVE
  // leaves no trace there.
  EXPECT_EQ(0, go.LastResult().code);
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), EntryNames(go));
}

TEST(MoxMsgEdit, ReplayOntoACapturingMessageRecordsAgain) {
  MoxMsg list;
  list.SetCaptureSwitch(1);
  list.Append("A", int32_t(1));
  list.SetCaptureSwitch(0);
  MoxMsg second;
  second.SetCaptureSwitch(1);
  EXPECT_EQ(0, second.Edit(&list, 0).code);
  second.SetCaptureSwitch(0);
  // Replayed calls pass through the capture switch like direct ones, so the second list equals the
  // first byte for byte.
  EXPECT_EQ(Bytes(list), Bytes(second));
}

TEST(MoxMsgEdit, RecordingIntoAStaticMessageFails) {
  char buf[64] = {};
  MoxMsg fixed(buf, sizeof buf, MOXMSG_STATIC);
  fixed.SetCaptureSwitch(1);
  EXPECT_EQ(4, fixed.Append("A", int32_t(1)).code);
  // The refused recording leaves the switch on, so turning it off still returns 1, and no partial
  // entry remains.
  EXPECT_EQ(1, fixed.SetCaptureSwitch(0));
  EXPECT_TRUE(EntryNames(fixed).empty());
}

}  // namespace
