// Received packets on a recording transport: the checks of the packet
// sink, the merge into the cache, delivery to subscribers, renames, group
// messages, views and callbacks that change the table under the sink.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/failsafe_lines.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/quor3/tests/recording_table.h"
#include "mox/quor3valid/Quor3Validator.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"

namespace {

using quor3test::FakeTransport;
using quor3test::SentRequest;

// The length is passed explicitly because packed bytes contain zeros, and a plain C-string copy
// would stop at the first one.
std::string Packed(MoxMsg& m) {
  char* p = m.Packed();
  return std::string(p, m.PackSize());
}

// A packed data message.
std::string Data(std::initializer_list<std::pair<const char*, double>> fields) {
  // Every value goes in as a double, whatever the field, since the pair type fixes it.
  MoxMsg m;
  for (auto& f : fields) m.Append(f.first, f.second);
  return Packed(m);
}

// A published message: "M", the header fields given, then "D" with one
// OPAQUE per (subject, data).
struct Pub {
  // Left public so that a test can append what the helpers don't cover, such as the route list "L"
  // or a "D" whose entries are strings rather than packed data.
  MoxMsg m;
  // The cast matters: it makes the value two bytes wide. The sink tests below show that a one-byte
  // magic is refused, as is the neighbouring value 0x5A88.
  Pub() { m.Append("M", uint16_t(0x5A89)); }
  // Returns the object so that calls chain on a temporary. The temporary lives until the end of
  // the full expression, and Bytes() copies the result out before then.
  Pub& U8(const char* name, uint8_t v) {
    m.Append(name, v);
    return *this;
  }
  Pub& Text(const char* name, const char* v) {
    m.Append(name, v);
    return *this;
  }
  // A vector rather than a map, so entries keep the order given and a subject may occur twice in
  // one packet, which the re-entry tests rely on.
  Pub& D(std::vector<std::pair<std::string, std::string>> items) {
    MoxMsg d;
    // The size comes from the string and not from strlen, because each item is itself a packed
    // message with zero bytes inside.
    for (auto& i : items) d.Append(i.first.c_str(), MOXMSG_OPAQUE, uint32_t(i.second.size()), i.second.data());
    m.Append("D", &d);
    return *this;
  }
  std::string Bytes() { return Packed(m); }
};

// What one callback was told, copied out while the update is being delivered, so tests can check
// it after the callback has returned.
struct Seen {
  std::string subject;
  int type, status, indicator;
  uint32_t size;
  std::string text;
};

struct Recorder;
using Hook = std::function<void(MoxQuor3SubHandle*, MoxQuor3SubUpdate*)>;
// Passed by address as the closure of a subscription, so it must stay in place for as long as
// callbacks can arrive. The hook is optional; an empty one is skipped.
struct Recorder {
  std::vector<Seen> seen;
  Hook hook;
};

// The callback behind every subscription made through Sub(). It records first and runs the hook
// last, and touches neither the handle nor the update afterwards, because a hook may unsubscribe
// the handle or delete the whole table.
void Record(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Recorder* r = static_cast<Recorder*>(h->ClosureData());
  r->seen.push_back({u->Subject(), u->MsgType(), u->MsgStatus(), u->IndicatorFlag(), u->DataSize(),
                     u->DataStatusStr()});
  if (r->hook) r->hook(h, u);
}

// Reads the request type out of a sent packet. Bytes that don't unpack, or that carry no "T", give
// -1, so a malformed request shows up as a mismatch in the expected list.
int RequestKind(const SentRequest& s) {
  // A copy, because UnPack is handed a writable pointer and the recorded request is const.
  std::string bytes = s.bytes;
  MoxMsg m;
  uint16_t t = 0;
  if (m.UnPack(&bytes[0], uint32_t(bytes.size())).code != 0 || m.Get("T", t).code != 0) return -1;
  return t;
}

class SinkTest : public quor3test::RecordingTableTest {
 protected:
  // The kind is the request type: 0 asks for an image and updates, 1 for an image only, 2 for
  // updates without waiting for an image. The final 0 ends the property list. EXPECT is used
  // because the fatal ASSERT macros can't appear in a function that returns a value.
  MoxQuor3SubHandle* Sub(const char* subject, Recorder* r, int kind = 0) {
    MoxQuor3SubHandle* h = nullptr;
    EXPECT_EQ(table_->Subscribe(&h, subject, Record, r, MOX_PROPERTY_REQUEST_TYPE, kind, 0).code, 0);
    return h;
  }
  // Returns the types of the requests sent so far and empties the record, so each call reports
  // only what was sent since the last one. Tests also call it just to discard the requests of
  // their set-up.
  std::vector<int> Kinds() {
    std::vector<int> out;
    for (const SentRequest& s : transport_.requests) out.push_back(RequestKind(s));
    transport_.requests.clear();
    return out;
  }
};

// --- header checks

struct BadPacket {
  // One refused packet and the text the sink should print for it. The name also becomes the test's
  // name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string bytes;
  const char* printed;  // "" prints nothing
  // Copied to traceListens before the packet is sent; the wrong-magic message is printed only when
  // it is on.
  char trace;
};
// Found by googletest through the argument's namespace; it prints the name in place of a dump of
// the object's bytes.
void PrintTo(const BadPacket& p, std::ostream* os) { *os << p.name; }

// Builds the nine header bytes: four of magic, one of version, four of length, high byte first. A
// length of 100 becomes 00 00 00 64. Nothing is checked, so tests can write headers that
// contradict what follows.
std::string Header(uint32_t magic, uint8_t version, uint32_t length) {
  std::string h(9, '\0');
  for (int i = 0; i < 4; ++i) h[i] = char(magic >> (24 - 8 * i));
  h[4] = char(version);
  for (int i = 0; i < 4; ++i) h[5 + i] = char(length >> (24 - 8 * i));
  return h;
}
// The length counts the fields alone, without the nine bytes of the header.
std::string Fields(const std::string& fields) {
  return Header(0xCE13AA1F, 1, uint32_t(fields.size())) + fields;
}
// A field: name length with NUL, name, NUL, descriptor, 1-byte size, value.
std::string F(const char* name, uint8_t type, const std::string& value) {
  // The name length includes the NUL, so "M" is written as 2. The value size goes into a single
  // byte, which limits values to 255 bytes.
  std::string f(1, char(std::strlen(name) + 1));
  f += name;
  f += '\0';
  f += char(type);
  f += char(value.size());
  return f + value;
}
// Works out to the seven bytes 02 4D 00 06 02 5A 89. A packet needs this field to get past the
// magic check and reach the later ones.
const std::string kMagic = F("M", 6, std::string("\x5A\x89", 2));

class SinkRejects : public SinkTest, public ::testing::WithParamInterface<BadPacket> {};

// The packet goes straight to the sink under a subscribed subject, so anything wrongly let through
// would reach the recorder.
TEST_P(SinkRejects, WithItsText) {
  Recorder r;
  Sub("SVC.A", &r);
  table_->traceListens = GetParam().trace;
  testing::internal::CaptureStderr();
  std::string bytes = GetParam().bytes;
  // An empty byte string means the null-pointer case. Otherwise the sink gets a private copy,
  // since it takes a writable buffer.
  EXPECT_EQ(-1, table_->Quor3_PacketSink(bytes.empty() ? nullptr : &bytes[0], uint32_t(bytes.size()),
                                         1, const_cast<char*>("SVC.A"), Node("SVC.A")));
  const std::string err = testing::internal::GetCapturedStderr();
  // Silence needs its own branch: searching for an empty string succeeds in any output and would
  // prove nothing.
  if (*GetParam().printed)
    EXPECT_NE(err.find(GetParam().printed), std::string::npos) << err;
  else
    EXPECT_EQ(err, "");
  EXPECT_TRUE(r.seen.empty());
}

// Each packet is valid up to the one thing it tests. "length_past_size" claims 100 bytes but
// carries the seven of the magic field. "field_cut_short" keeps 02 54 00 06 and loses the size and
// value; its header length is computed after the cut, so it is the field that ends early and not
// the packet.
INSTANTIATE_TEST_SUITE_P(
    Packets, SinkRejects,
    ::testing::Values(
        BadPacket{"null", "", "Null MoxMsg msg data\n", 0},
        BadPacket{"shorter_than_header", std::string("\xCE\x13\xAA", 3), "Invalid MoxMsg message magic", 0},
        BadPacket{"wrong_magic", Header(0xCE13AA1E, 1, 0), "Invalid MoxMsg message magic 0xce13aa1e\n", 0},
        BadPacket{"version", Header(0xCE13AA1F, 3, 0), "Invalid MoxMsg message version 3\n", 0},
        BadPacket{"length_past_size", Header(0xCE13AA1F, 1, 100) + kMagic, "Could not get next field", 0},
        BadPacket{"magic_not_uint", Fields(F("M", 2, std::string("ab\0", 3))), "Could not get MoxMsg magic value 2\n", 0},
        BadPacket{"magic_one_byte", Fields(F("M", 6, "\x5A")), "Wrong size MoxMsg magic value 1\n", 0},
        BadPacket{"request_magic", Fields(F("M", 6, std::string("\x5A\x88", 2))), "", 0},
        BadPacket{"request_magic_traced", Fields(F("M", 6, std::string("\x5A\x88", 2))),
                  "QUOR3: received non-QUOR3 packet 0x5a88\n", 1},
        BadPacket{"group_one_byte", Fields(kMagic + F("G", 6, "\x01")), "Bad group id\n", 0},
        BadPacket{"data_not_message", Fields(kMagic + F("D", 3, "xy")), "Data section type is not MOXMESSAGE 3\n", 0},
        BadPacket{"subject_without_nul", Fields(kMagic + F("W", 2, "SVC.A")), "Could not get next field", 0},
        BadPacket{"status_text_without_nul", Fields(kMagic + F("F", 2, "OK")), "Could not get next field", 0},
        BadPacket{"field_cut_short", Fields(kMagic + F("T", 6, "\x01").substr(0, 4)), "Could not get next field", 0}),
    [](const ::testing::TestParamInfo<BadPacket>& i) { return std::string(i.param.name); });

// The first packet is well formed. The second has the right magic but sends "T" as a string, which
// only the validator objects to here. Request type 2 lets the first update through without an
// image, so exactly one callback is expected.
TEST_F(SinkTest, FailSafePrintsOneStatusLinePerPacket) {
  Recorder a;
  Sub("SVC.A", &a, 2);
  ASSERT_EQ(table_->EnableFailSafe(2).code, 0);
  testing::internal::CaptureStderr();
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  Broadcast("SVC.A", Fields(F("M", 6, std::string("\x5A\x89", 2)) + F("T", 2, std::string("x\0", 2))));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quor3test::FailSafeStatuses(err),
            (std::vector<std::string>{"None", "Validation error for QUOR3 message protocol"}))
      << err;
  EXPECT_EQ(a.seen.size(), 1u) << "the packet the validator refuses is dropped";
}

TEST_F(SinkTest, EnableFailSafeMakesOneValidatorAndRefusesLevelsAboveTwo) {
  EXPECT_EQ(table_->failSafe, 0);
  EXPECT_EQ(table_->validator, nullptr);
  EXPECT_EQ(table_->EnableFailSafe(1).code, 0);
  ASSERT_NE(table_->validator, nullptr);
  // Kept to compare addresses later: changing the level must adjust this validator and not replace
  // it. It is read again after level 0, so switching the checks off must leave it alive.
  Quor3Validator* made = table_->validator;
  EXPECT_EQ(made->GetLevel(), 1);
  const MoxErr refused = table_->EnableFailSafe(3);
  EXPECT_EQ(refused.family, moxquor3::kFamily);
  EXPECT_EQ(refused.code, moxquor3::kBadArg);
  EXPECT_EQ(table_->lastError.code, moxquor3::kBadArg);
  EXPECT_EQ(table_->failSafe, 1);
  EXPECT_EQ(table_->validator, made) << "one validator per table";
  EXPECT_EQ(made->GetLevel(), 1) << "a refused level leaves the level";
  EXPECT_EQ(table_->EnableFailSafe(0).code, 0);
  EXPECT_EQ(made->GetLevel(), 0);
}

// --- images and updates

TEST_F(SinkTest, ImagesByReplyUpdatesByBroadcastAndTheirChanges) {
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  Recorder a, b;
  Sub("SVC.A", &a, 0);
  Sub("SVC.B", &b, 1);
  Flush();
  // The two request types leave as two separate requests rather than one shared batch.
  EXPECT_EQ(Kinds(), (std::vector<int>{6, 1}));

  // One reply carries images for both subjects; each subscriber gets only its own.
  ASSERT_EQ(0, Reply(Pub().U8("T", 8).U8("I", 1).D({{"SVC.A", Data({{"BID", 1}, {"ASK", 2}})},
                                                     {"SVC.B", Data({{"BID", 5}})}})
                        .Bytes()));
  ASSERT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(a.seen[0].type, MOX_MSG_INITIAL);
  EXPECT_EQ(a.seen[0].indicator, 3);
  ASSERT_EQ(b.seen.size(), 1u);
  EXPECT_EQ(b.seen[0].subject, "SVC.B");

  // The changed fields of an update, while it is delivered; nothing after.
  std::vector<std::string> changed;
  std::vector<int> codes;
  // A copy of the update object that outlives its callback, used at the end to ask for changes
  // when no delivery is running.
  _MoxQuor3SubUpdate kept;
  // Installed after the image has arrived, so it runs for updates only. Each name is followed by a
  // space, hence "ASK " in the expectations; an empty string means no field was given back.
  a.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) {
    char out[256];
    uint32_t size = sizeof out;
    MoxErr e = u->DeltaProcessedData(out, size);
    codes.push_back(e.code);
    MoxMsg m;
    std::string names;
    if (e.code == 0 && m.UnPack(out, size).code == 0) {
      MoxField f;
      for (MoxErr x = f.First(&m); x.code == 0; x = f.Next()) names += std::string(f.Name()) + " ";
    }
    changed.push_back(names);
    kept = *static_cast<_MoxQuor3SubUpdate*>(u);
  };
  const std::string update = Pub().D({{"SVC.A", Data({{"ASK", 3}})}}).Bytes();
  ASSERT_EQ(0, Broadcast("SVC.A", update));
  ASSERT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(a.seen[1].type, MOX_MSG_UPDATE);
  EXPECT_EQ(a.seen[1].indicator, 1);
  EXPECT_EQ(changed.back(), "ASK ");
  // The same bytes again: the cache already holds ASK 3, so nothing differs. The callback must
  // still run, or the last entry would remain "ASK ".
  ASSERT_EQ(0, Broadcast("SVC.A", update));
  EXPECT_EQ(changed.back(), "") << "a repeated value is no change";
  EXPECT_EQ(b.seen.size(), 1u) << "a snapshot subscriber gets its image only";
  Broadcast("SVC.B", Pub().D({{"SVC.B", Data({{"BID", 6}})}}).Bytes());
  EXPECT_EQ(b.seen.size(), 1u);

  char out[64];
  // A non-zero start value, so that the 0 expected below can only have been written by the call.
  uint32_t size = 7;
  EXPECT_EQ(kept.DeltaProcessedData(out, size).code, 0);
  EXPECT_EQ(size, 0u) << "outside the callback nothing is written";
}

TEST_F(SinkTest, ViewsSelectFieldsWithinTheBuffer) {
  Recorder a;
  Sub("SVC.A", &a);
  Reply(Pub().U8("T", 8).D({{"SVC.A", Data({{"BID", 1}, {"ASK", 2}, {"LAST", 3}})}}).Bytes());
  MoxMsg def;
  // LAST is named before BID, and BID twice. The result below is still "BID LAST ": each field
  // once, and not in the order of the definition.
  ASSERT_EQ(table_->AddViewField(&def, "LAST").code, 0);
  ASSERT_EQ(table_->AddViewField(&def, "BID").code, 0);
  ASSERT_EQ(table_->AddViewField(&def, "BID").code, 0);
  MoxQuor3View* view = nullptr;
  ASSERT_EQ(table_->CreateView(&def, &view).code, 0);

  struct Got {
    int code;
    uint32_t size;
    std::string names;
  };
  std::vector<Got> got;
  a.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) {
    // Fills four results: 0 and 1 with room for 200 bytes, 2 and 3 with 10, the odd ones asking
    // for changes only. The buffer really has 200 bytes; only the stated capacity shrinks.
    for (uint32_t capacity : {200u, 10u}) {
      for (char changesOnly : {0, 1}) {
        char out[200];
        // Works both ways: the capacity goes in and the number of bytes written comes out, so it
        // is set anew before each call.
        uint32_t size = capacity;
        MoxErr e = u->ViewData(view, out, size, changesOnly);
        std::string names;
        MoxMsg m;
        if (e.code == 0 && size && m.UnPack(out, size).code == 0) {
          MoxField f;
          for (MoxErr x = f.First(&m); x.code == 0; x = f.Next()) names += std::string(f.Name()) + " ";
        }
        got.push_back({e.code, size, names});
      }
    }
  };
  // LAST keeps its old value 3 and is still part of the full view; ASK changes but isn't in the
  // view and must stay out.
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 9}, {"ASK", 8}, {"LAST", 3}})}}).Bytes());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].code, 0);
  EXPECT_EQ(got[0].names, "BID LAST ") << "the view's fields the update carries";
  EXPECT_EQ(got[2].code, 10) << "too small a buffer";
  EXPECT_EQ(got[3].code, 10);

  // Destroying looks the view up; a second destroy does not read it.
  EXPECT_EQ(table_->DestroyView(view).code, 0);
  EXPECT_EQ(table_->DestroyView(view).code, 8);
  MoxQuor3View* again = nullptr;
  ASSERT_EQ(table_->CreateView(&def, &again).code, 0);
  EXPECT_EQ(static_cast<_MoxQuor3View*>(again)->index, 0) << "the empty entry is reused";
}

TEST_F(SinkTest, SnapshotSubscribeOnlyAndLateSubscribers) {
  Recorder snap, only, late;
  Sub("SVC.A", &snap, 1);
  Sub("SVC.A", &only, 2);
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  EXPECT_EQ(snap.seen.size(), 0u) << "an update before the image";
  EXPECT_EQ(only.seen.size(), 1u) << "subscribe-only gets updates before any image";
  // This drop, with status 3, is passed on as a drop. Status 9 is handled differently; see
  // UnexpectedDropAsksAgainAndTellsTheSubscriber.
  Broadcast("SVC.A", Pub().U8("T", 4).U8("S", 3).Bytes());
  ASSERT_EQ(snap.seen.size(), 1u) << "a drop reaches the snapshot subscriber";
  EXPECT_EQ(snap.seen[0].type, MOX_MSG_DROP);

  // A subscriber added by a callback waits for the next pass.
  bool added = false;
  only.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {
    // The hook runs for both broadcasts that follow; the flag keeps it to a single new
    // subscription.
    if (added) return;
    added = true;
    Sub("SVC.A", &late, 2);
  };
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 2}})}}).Bytes());
  EXPECT_EQ(late.seen.size(), 0u);
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 3}})}}).Bytes());
  EXPECT_EQ(late.seen.size(), 1u);
}

TEST_F(SinkTest, SubjectsAreFiledUnderWAndWildcardsMatchEachSubject) {
  Recorder a, w;
  Sub("SVC.A", &a, 2);
  Sub("SVC.", &w, 2);
  // "W" names the subject of the data.
  Broadcast("SVC.OTHER", Pub().Text("W", "SVC.A").D({{"X", Data({{"BID", 1}})}}).Bytes(),
            Node("SVC.A"));
  // Neither the transport subject SVC.OTHER nor the entry name X counts once "W" is present.
  ASSERT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(a.seen[0].subject, "SVC.A");

  Broadcast("SVC.X", Pub().D({{"SVC.X", Data({{"BID", 1}})}, {"OTHER.Y", Data({{"BID", 2}})},
                              {"SVC.Z", Data({{"BID", 3}})}})
                        .Bytes(),
            Node("SVC."));
  // OTHER.Y lies outside the wildcard and is skipped without ending the loop over the entries.
  // That SVC.X comes first also shows that the earlier packet, received on the node of SVC.A,
  // didn't reach the wildcard.
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].subject, "SVC.X");
  EXPECT_EQ(w.seen[1].subject, "SVC.Z");
}

// A wildcard subscriber's callback unsubscribes the only other subscriber of
// the subject: its item goes, and the next callback of the pass asks for the
// update's changes and view. Whatever the answer, the size given back is
// what was written.
TEST_F(SinkTest, ExtractionsAfterTheItemWentWriteTheirSize) {
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  Recorder b, w1, w2;
  MoxQuor3SubHandle* hb = Sub("SVC.B", &b);
  Sub("SVC.", &w1, 2);
  Sub("SVC.", &w2, 2);
  Reply(Pub().U8("T", 8).D({{"SVC.B", Data({{"BID", 1}, {"ASK", 2}})}}).Bytes());
  ASSERT_NE(Node("SVC.B"), nullptr);
  MoxMsg def;
  ASSERT_EQ(table_->AddViewField(&def, "BID").code, 0);
  MoxQuor3View* view = nullptr;
  ASSERT_EQ(table_->CreateView(&def, &view).code, 0);

  // Relies on w1 being called before w2, the order in which they subscribed. Unsubscribe sets the
  // handle to null, so the check prevents a second attempt if the hook runs again.
  w1.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {
    if (hb) EXPECT_EQ(table_->Unsubscribe(&hb).code, 0);
  };
  struct Answer {
    int code;
    uint32_t size;
    bool unpacks;
  };
  std::vector<Answer> answers;
  w2.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) {
    for (int call = 0; call < 3; ++call) {
      char out[256];
      // Fills the buffer with a known pattern so that leftover stack contents can't pass for a
      // message. If a call left the size alone it would stay at 256 and the check for 0 would
      // fail.
      std::memset(out, 0x5A, sizeof out);
      uint32_t size = sizeof out;
      const MoxErr e = call == 0   ? u->DeltaProcessedData(out, size)
                       : call == 1 ? u->ViewData(view, out, size, 0)
                                   : u->ViewData(view, out, size, 1);
      MoxMsg m;
      answers.push_back({e.code, size, size > 0 && size <= sizeof out &&
                                           m.UnPack(out, size).code == 0});
    }
  };
  // Delivered on the wildcard's node and not on that of SVC.B, so both wildcard subscribers are
  // called in one pass.
  Broadcast("SVC.B", Pub().D({{"SVC.B", Data({{"BID", 5}, {"ASK", 2}})}}).Bytes(), Node("SVC."));
  ASSERT_EQ(w2.seen.size(), 1u);
  EXPECT_EQ(hb, nullptr);
  IntMoxCacheMsg gone;
  EXPECT_FALSE(impl()->cache->Find("SVC.B", &gone)) << "the item left with its subscriber";
  ASSERT_EQ(answers.size(), 3u);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 0u) << "nothing was written";
    EXPECT_FALSE(a.unpacks);
  }
}

TEST_F(SinkTest, RouteListsAreHandedOutUpTo255Bytes) {
  Recorder a;
  Sub("SVC.A", &a, 2);
  uint8_t length = 0;
  a.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) { length = u->getMsgRouteListLength(); };
  Pub p;
  // 300 doesn't fit the eight-bit length: plain truncation would give 300 - 256 = 44. Expecting
  // 255 shows the length is capped instead.
  std::string route(300, 'r');
  p.m.Append("L", MOXMSG_OPAQUE, uint32_t(route.size()), route.data());
  Broadcast("SVC.A", p.D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  EXPECT_EQ(length, 255);
}

TEST_F(SinkTest, UnexpectedDropAsksAgainAndTellsTheSubscriber) {
  Recorder a;
  Sub("SVC.A", &a);
  Reply(Pub().U8("T", 8).D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  Flush();
  // Discards the request made by the subscription, so the list at the end holds only the one
  // caused by the drop.
  Kinds();
  Broadcast("SVC.A", Pub().U8("T", 4).U8("S", 9).Bytes());
  ASSERT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(a.seen[1].type, MOX_MSG_TRANSIENT);
  EXPECT_EQ(a.seen[1].status, STATUS_TEMP_UNAVAIL);
  EXPECT_EQ(a.seen[1].text, "Unexpected DROP received...automatically resubscribing.");
  // The new request waits in a batch; without this flush nothing would have been sent yet.
  Flush();
  EXPECT_EQ(Kinds(), (std::vector<int>{0x84}));
}

TEST_F(SinkTest, RenameMovesTheSubscribersToTheNewSubject) {
  Recorder a, b;
  Sub("SVC.OLD", &a);
  Sub("SVC.NEW", &b);
  Flush();
  Kinds();
  MoxMsg d;
  // The old subject is the field name and the new one its string value. Pub::D writes opaque
  // entries, so this message is appended by hand.
  d.Append("SVC.OLD", "SVC.NEW");
  Pub p;
  p.U8("T", 18);
  p.m.Append("D", &d);
  ASSERT_EQ(0, Broadcast("SVC.OLD", p.Bytes()));
  ASSERT_EQ(a.seen.size(), 1u);
  EXPECT_EQ(a.seen[0].type, MOX_MSG_RENAME);
  EXPECT_EQ(a.seen[0].subject, "SVC.NEW");
  EXPECT_EQ(Node("SVC.OLD"), nullptr);
  MoxSubjectNode* n = Node("SVC.NEW");
  ASSERT_NE(n, nullptr);
  int count = 0;
  for (MoxSubscNode* s = n->subscribers; s; s = s->next) ++count;
  EXPECT_EQ(count, 2) << "both subscriber lists under one node";
  Reply(Pub().U8("T", 8).D({{"SVC.NEW", Data({{"BID", 1}})}}).Bytes());
  // The rename and the image make two for a; b was already on the new subject, so it isn't told of
  // the rename and sees only the image.
  EXPECT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(b.seen.size(), 1u);
}

TEST_F(SinkTest, RenameThatCannotBeCachedTellsEachSubscriber) {
  Recorder a, b;
  Sub("SVC.OLD", &a);
  Sub("SVC.B", &b);
  Flush();
  Kinds();
  // Two subjects are cached by now, so a limit of one leaves no room for SVC.NEW.
  impl()->cache->SetMaxSubjectCount(1);
  testing::internal::CaptureStderr();
  MoxMsg d;
  d.Append("SVC.OLD", "SVC.NEW");
  Pub p;
  p.U8("T", 18);
  p.m.Append("D", &d);
  Broadcast("SVC.OLD", p.Bytes());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(a.seen[1].type, MOX_MSG_DROP);
  EXPECT_EQ(a.seen[1].status, STATUS_CACHE_FULL);
  EXPECT_EQ(a.seen[1].subject, "SVC.NEW");
  EXPECT_EQ(table_->lastError.code, moxquor3::kCacheFailed);
}

TEST_F(SinkTest, ResyncImageBroadcastGoesIntoTheResyncBatch) {
  Recorder a;
  Sub("SVC.A", &a);
  Reply(Pub().U8("T", 8).D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  Flush();
  Kinds();
  Broadcast("SVC.A", Pub().U8("T", 8).U8("I", 2).D({{"SVC.A", Data({{"BID", 2}})}}).Bytes());
  EXPECT_EQ(a.seen.size(), 2u);
  MoxService* s = impl()->FindService("SVC.A");
  ASSERT_TRUE(s->pending & moxquor3::kPendResync);
  // Called by hand with the service's own timer, so the test doesn't have to wait for it.
  MoxService::FlushResync(s, s->resyncTimer);
  EXPECT_EQ(Kinds(), (std::vector<int>{16}));
}

// The names of the "S" entries of a request.
std::vector<std::string> Entries(const SentRequest& r) {
  // Writable copy for UnPack. A request that can't be read, or has no message under "S", yields an
  // empty list and so fails the comparison instead of crashing.
  std::string bytes = r.bytes;
  MoxMsg m;
  MoxField list;
  std::vector<std::string> out;
  if (m.UnPack(&bytes[0], uint32_t(bytes.size())).code != 0 || m.Get("S", list).code != 0 ||
      list.Message() == nullptr)
    return out;
  MoxField f;
  for (MoxErr e = f.First(list.Message()); e.code == 0; e = f.Next()) out.push_back(f.Name());
  return out;
}

TEST_F(SinkTest, RepeatedResyncImagesWaitAsOneEntryPerSubject) {
  Recorder a, b;
  Sub("SVC.A", &a);
  Sub("SVC.B", &b);
  Reply(Pub().U8("T", 8).D({{"SVC.A", Data({{"BID", 1}})}, {"SVC.B", Data({{"BID", 1}})}}).Bytes());
  Flush();
  Kinds();
  // A peer repeating resync images (indicator 2) on the bus.
  for (int i = 0; i < 3000; ++i) {
    // SVC.A arrives 3000 times and SVC.B three times, at 0, 1000 and 2000. All 3003 must shrink to
    // one request with two entries, in order of first arrival.
    Broadcast("SVC.A", Pub().U8("T", 8).U8("I", 2).D({{"SVC.A", Data({{"BID", 2}})}}).Bytes());
    if (i % 1000 == 0)
      Broadcast("SVC.B", Pub().U8("T", 8).U8("I", 2).D({{"SVC.B", Data({{"BID", 2}})}}).Bytes());
  }
  MoxService* s = impl()->FindService("SVC.A");
  ASSERT_TRUE(s->pending & moxquor3::kPendResync);
  MoxService::FlushResync(s, s->resyncTimer);
  ASSERT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(Entries(transport_.requests[0]), (std::vector<std::string>{"SVC.A", "SVC.B"}));
  // Empties the record, so the count of one further down refers to the second flush alone.
  Kinds();
  // Once sent, a later resync image waits again.
  Broadcast("SVC.A", Pub().U8("T", 8).U8("I", 2).D({{"SVC.A", Data({{"BID", 3}})}}).Bytes());
  MoxService::FlushResync(s, s->resyncTimer);
  ASSERT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(Entries(transport_.requests[0]), (std::vector<std::string>{"SVC.A"}));
}

TEST_F(SinkTest, SingleCallbackAndTheUpdateCallout) {
  Recorder a, b;
  Sub("SVC.A", &a);
  Sub("SVC.A", &b);
  Reply(Pub().U8("T", 8).D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  EXPECT_EQ(a.seen.size() + b.seen.size(), 2u) << "an image reaches all";
  table_->SetProperty(MOX_PROPERTY_SINGLE_CALLBACK_MODE, 1, 0);
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 2}})}}).Bytes());
  EXPECT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(b.seen.size(), 1u);
  // Switched off again, since otherwise b wouldn't be offered the updates of the callout part.
  table_->SetProperty(MOX_PROPERTY_SINGLE_CALLBACK_MODE, 0, 0);

  // The callout refuses the first subscriber: it is told once and removed.
  MoxQuor3Callout refuseA = [](MoxQuor3SubHandle* h, MoxQuor3SubUpdate*, void* closure) -> char {
    // Returning 0 refuses the delivery. The closure is the address of a, set together with the
    // callout, so only a's subscription matches.
    return h->ClosureData() == closure ? 0 : 1;
  };
  table_->SetProperty(MOX_PROPERTY_UPDATE_CALLOUT, refuseA, MOX_PROPERTY_UPDATE_CALLOUT_DATA, &a, 0);
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 3}})}}).Bytes());
  Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 4}})}}).Bytes());
  // a had two callbacks before; the first update adds the drop and the second adds nothing,
  // because the subscription is gone. b receives both.
  ASSERT_EQ(a.seen.size(), 3u);
  EXPECT_EQ(a.seen[2].type, MOX_MSG_DROP);
  EXPECT_EQ(a.seen[2].status, STATUS_ENTITLEMENT_DENIED);
  EXPECT_EQ(b.seen.size(), 3u);
}

TEST_F(SinkTest, GroupMessagesMoveGroupsAndReportStatus) {
  Recorder a, c;
  Sub("SVC.A", &a);
  Sub("SVC.C", &c);
  Reply(Pub().D({{"SVC.A", Data({{"BID", 1}})}}).Bytes());
  Reply(Pub().D({{"SVC.C", Data({{"BID", 1}})}}).Bytes());
  // Group numbers are set directly on the nodes, so the test needs no packets that assign them.
  Node("SVC.A")->groupId = 5;
  Node("SVC.C")->groupId = 6;
  MoxSubjectNode group(impl()->FindService("SVC.A"), 0);
  // Marks the local node as a group node for the packets below; the mark is removed again before
  // the node goes out of scope.
  group.Set(MoxSubjectNode::kGroup, true);
  // Calls the sink itself, because these packets must arrive on the group node and under a group
  // subject. The magic is written first, and the caller adds the rest.
  auto send = [&](std::function<void(MoxMsg&)> fill) {
    MoxMsg m;
    m.Append("M", uint16_t(0x5A89));
    fill(m);
    std::string bytes = Packed(m);
    return table_->Quor3_PacketSink(&bytes[0], uint32_t(bytes.size()), 1,
                                    const_cast<char*>("_QUOR.GROUP.SVC.X"), &group);
  };
  EXPECT_EQ(0, send([](MoxMsg& m) {
              m.Append("GRP_MSG_TYPE", uint8_t(21));
              m.Append("OLD_GROUP", uint16_t(5));
              m.Append("REC_STATUS", uint8_t(7));
              m.Append("F", "stale");
            }));
  // Only SVC.A is in group 5, so a is told of the status while c, in group 6, stays at its one
  // image.
  ASSERT_EQ(a.seen.size(), 2u);
  EXPECT_EQ(a.seen[1].status, 7);
  EXPECT_EQ(a.seen[1].type, MOX_MSG_TRANSIENT);
  EXPECT_EQ(c.seen.size(), 1u);
  // Moves a whole group, found by its old number. It has to follow the status message, which still
  // addresses group 5.
  send([](MoxMsg& m) {
    m.Append("GRP_MSG_TYPE", uint8_t(22));
    m.Append("OLD_GROUP", uint16_t(5));
    m.Append("NEW_GROUP", uint16_t(8));
  });
  EXPECT_EQ(Node("SVC.A")->groupId, 8);
  // Moves one subject, found by name, whatever group it was in.
  send([](MoxMsg& m) {
    m.Append("GRP_MSG_TYPE", uint8_t(23));
    m.Append("SUBJECT", "SVC.C");
    m.Append("NEW_GROUP", uint16_t(9));
  });
  EXPECT_EQ(Node("SVC.C")->groupId, 9);
  group.Set(MoxSubjectNode::kGroup, false);
}

// --- callbacks that change the table under the sink (clean under ASan)

// An image for SVC.A, then in the same packet a second entry for it whose
// merge moves the item to a larger block and then fails (found by the fuzz
// target): the update delivered for it reads the item where it is now (or
// nothing), never the freed block the entry's reference was taken on.
TEST_F(SinkTest, AnItemMovedByAFailedMergeIsNotReadThroughItsOldReference) {
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  Recorder a;
  a.hook = [](MoxQuor3SubHandle*, MoxQuor3SubUpdate* u) {
    char out[512];
    uint32_t size = sizeof out;
    // The result is ignored on purpose: the call is there for the memory it reads, and a bad read
    // shows up when the test runs under ASan.
    u->DeltaProcessedData(out, size);
  };
  Sub("SVC.A", &a);
  std::string packet;
  const char* hex =
      "ce13aa1f010000007502320006025a890254000601080244008100000060065356432e41000327ce13aa1f010000001e"
      "044249440005083ff8d2020000024d0006025a8902ab1791bda77c28e5ce13ab1791bda77c28e54d0006025a89020081"
      "54000601040000003ff85700000000000004415308f9b50a4004000000000000";
  // Turns each pair of hex digits into one byte, so the first pair "ce" becomes 0xCE. The test on
  // the second digit keeps the loop from reading past the end of the text.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) packet += char(std::stoi(std::string(hex + i, 2), nullptr, 16));
  Reply(packet);
  EXPECT_FALSE(a.seen.empty());
}

// The table and both handles are passed by reference so that an action can set them to null for
// the rest of the test.
struct Reentry {
  const char* name;
  std::function<void(SinkTest*, MoxServiceTable*&, MoxQuor3SubHandle*&, MoxQuor3SubHandle*&)> act;
  // How many callbacks b gets from the first reply, given that a's callback runs first and
  // performs the action.
  size_t secondSees;
};
void PrintTo(const Reentry& r, std::ostream* os) { *os << r.name; }

class SinkReentry : public SinkTest, public ::testing::WithParamInterface<Reentry> {};

TEST_P(SinkReentry, LeavesNoFreedMemoryBehind) {
  Recorder a, b;
  MoxQuor3SubHandle* ha = Sub("SVC.A", &a);
  MoxQuor3SubHandle* hb = Sub("SVC.A", &b);
  bool done = false;
  a.hook = [&](MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {
    if (done) return;
    // Set before the action so that a later callback, or one raised by the action itself, doesn't
    // repeat it.
    done = true;
    GetParam().act(this, table_, ha, hb);
  };
  // Two entries for the same subject: after the action the sink still has an entry to handle, and
  // must cope with subscribers, or a table, that are gone.
  Reply(Pub().U8("T", 8).D({{"SVC.A", Data({{"BID", 1}})}, {"SVC.A", Data({{"BID", 2}})}}).Bytes());
  EXPECT_EQ(b.seen.size(), GetParam().secondSees);
  // Sends one more packet through the changed table, to touch anything the action left behind.
  // Skipped when the action deleted the table.
  if (table_) Broadcast("SVC.A", Pub().D({{"SVC.A", Data({{"BID", 3}})}}).Bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, SinkReentry,
    ::testing::Values(
        Reentry{"unsubscribe_itself",
                [](SinkTest*, MoxServiceTable*& t, MoxQuor3SubHandle*& a, MoxQuor3SubHandle*&) {
                  t->Unsubscribe(&a);
                },
                1},
        Reentry{"unsubscribe_all",
                [](SinkTest*, MoxServiceTable*& t, MoxQuor3SubHandle*& a, MoxQuor3SubHandle*& b) {
                  t->Unsubscribe(&a);
                  // b goes while the delivery that would have reached it next is still running, so
                  // it must see nothing.
                  t->Unsubscribe(&b);
                },
                0},
        Reentry{"subscribe_anew",
                [](SinkTest*, MoxServiceTable*& t, MoxQuor3SubHandle*&, MoxQuor3SubHandle*&) {
                  MoxQuor3SubHandle* h = nullptr;
                  t->Subscribe(&h, "SVC.A", nullptr, nullptr, 0);
                },
                1},
        Reentry{"delete_table",
                [](SinkTest*, MoxServiceTable*& t, MoxQuor3SubHandle*&, MoxQuor3SubHandle*&) {
                  // Deletes the table while its own sink is further up the call stack; the sink
                  // has to return without touching its members again.
                  delete t;
                  // Clears the fixture's own pointer through the reference, which is what the
                  // check before the last broadcast looks at.
                  t = nullptr;
                },
                0}),
    [](const ::testing::TestParamInfo<Reentry>& i) { return std::string(i.param.name); });

}  // namespace
