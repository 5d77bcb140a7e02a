// The notification sink: packets written byte by byte to the layout of
// notification packets, delivered to Qrm-mode requests (whose channel
// subject is "QRM...FH") through a stand-in feed handler link.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/ChannelValue.h"
#include "mox/legacy/legacy_notify_int.h"

namespace {

// A copy of one callback, taken so that tests can look at it after the sink has returned. The
// vectors have one entry per subject, while the texts and the value keep those of the last subject
// and stay empty or 0 when the callback carries no subjects.
struct Call {
  int kind, mode;
  void* closure;
  std::vector<std::string> subjects;
  std::vector<int> events, counts;
  std::vector<uint32_t> combined;
  std::string t1, t2, t3;
  uint32_t value = 0, attr2 = 0;
  int attr4 = 0;
};
// Its address also serves as the closure of most requests, which lets a test check that the
// closure comes back unchanged.
std::vector<Call> calls;

void Callback(Notify_node*, QuorNotifyResult* r) {
  Call c;
  c.kind = r->kind;
  c.mode = r->mode;
  c.closure = r->closure;
  for (int i = 0; i < r->count; ++i) {
    c.subjects.push_back(r->subjects[i]);
    c.events.push_back(r->eventBits[i]);
    c.counts.push_back(r->subscriberCounts[i]);
    c.combined.push_back(r->combinedBits[i]);
    c.t1 = r->firstTexts[i];
    c.t2 = r->secondTexts[i];
    c.t3 = r->thirdTexts[i];
    c.value = r->values[i];
  }
  c.attr2 = r->attribute2;
  c.attr4 = r->attribute4;
  calls.push_back(c);
}

// What FakeStart answers: 0 lets a Qrm-mode request succeed, another value makes the link fail to
// start.
int linkResult = 0;
int linkStarts = 0, linkStops = 0;
// The source is the first part of the request's subject, so Qrm-mode requests made through this
// link have to begin with EQ; "EQ..N" and "EQ.X" both give "EQ".
int FakeStart(const char* source, int (*)(const void*, unsigned, void*), void (*)(int, void*),
              void*, MoxChannels*) {
  ++linkStarts;
  EXPECT_STREQ(source, "EQ");
  return linkResult;
}
void FakeStop() { ++linkStops; }

using Bytes = std::vector<unsigned char>;
// High byte first, as the packet layout wants: 0x2E03 becomes 2E 03. Bits above the low 16 are
// dropped.
void U16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void U32(Bytes& b, uint32_t v) {
  U16(b, v >> 16);
  U16(b, v & 0xFFFF);
}
// Alignment counts from the start of the whole packet, so b must hold everything written so far.
// 22 bytes padded to 4 gain two zeros; an aligned size gains none.
void Pad(Bytes& b, size_t to) {
  while (b.size() % to) b.push_back(0);
}
// Packed subject: part count, part lengths, the parts each with a terminator.
Bytes Packed(std::vector<std::string> parts) {
  // {"EQ", "A"} gives 2, 2, 1, 'E', 'Q', 0, 'A', 0, eight bytes in all. An empty part still takes
  // a zero length and a terminator.
  Bytes b{static_cast<unsigned char>(parts.size())};
  for (auto& p : parts) b.push_back(static_cast<unsigned char>(p.size()));
  for (auto& p : parts) {
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0);
  }
  return b;
}

// The data is written as it stands, so numbers in it must already be high byte first.
struct Attr {
  unsigned type;
  Bytes data;
};

// Checks nothing, so tests can also build packets that contradict themselves, such as a counts
// attribute too short for the subjects. With the default texts the body starts at 24, the first
// text's length at 28, the value at 48 and the subjects at 54; tests that change or cut single
// bytes rely on these offsets.
Bytes Packet(uint8_t mode, uint8_t events, const std::vector<std::vector<std::string>>& subjects,
             const std::vector<Attr>& attrs, const char* t1 = "one", const char* t2 = "two",
             const char* t3 = "three", uint32_t value = 0x01020304) {
  Bytes b;
  U16(b, 0x2E03);
  b.push_back(2);
  b.push_back(0);
  b.push_back(1);
  b.push_back(0);
  // Packs to 14 bytes, so the header ends at 22 and the padding brings the body to 24.
  Bytes hs = Packed({"QRM", "", "", "FH"});
  U16(b, static_cast<unsigned>(hs.size()));
  b.insert(b.end(), hs.begin(), hs.end());
  Pad(b, 4);
  b.push_back(2);
  b.push_back(2);
  b.push_back(mode);
  b.push_back(events);
  for (const char* t : {t1, t2, t3}) {
    // Padding comes before each length word and not after the text, so the last text is followed
    // directly by the padding to 4 for the value.
    Pad(b, 2);
    U16(b, static_cast<unsigned>(std::strlen(t)));
    b.insert(b.end(), t, t + std::strlen(t));
  }
  Pad(b, 4);
  U32(b, value);
  U16(b, static_cast<unsigned>(subjects.size()));
  for (auto& s : subjects) {
    Bytes p = Packed(s);
    b.insert(b.end(), p.begin(), p.end());
  }
  for (auto& a : attrs) {
    // Subjects and attribute data can end on an odd offset, while each attribute starts on an even
    // one.
    Pad(b, 2);
    U16(b, a.type);
    U16(b, static_cast<unsigned>(a.data.size()));
    b.insert(b.end(), a.data.begin(), a.data.end());
  }
  Pad(b, 2);
  // Type 0 ends the attribute list.
  U16(b, 0);
  return b;
}

class NotifySink : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    linkResult = 0;
    linkStarts = linkStops = 0;
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
    // Installed before a test makes its first request, because a Qrm-mode request calls FakeStart
    // at once.
    quor_SetQrmLink(FakeStart, FakeStop);
  }
  void TearDown() override {
    MoxOutput.err = saved_;
    std::fclose(err_);
    quor_ResetNotifyForTest();
    quor_SetQrmLink(nullptr, nullptr);
  }
  // Returns all error text since SetUp, so a later search also sees messages from earlier packets
  // of the same test.
  std::string Err() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    return s;
  }
  // Makes a Qrm-mode request, the kind that takes the mode 1 packets with the QRM...FH header that
  // Packet writes. Only one can exist at a time, so a test must cancel it before asking for
  // another.
  Notify_node* Request(const char* subject, uint8_t classMask, int attributeMask) {
    Notify_node* n = nullptr;
    EXPECT_EQ(quor_notify(&n, subject, classMask, Callback, &calls, 1, attributeMask, nullptr), 0);
    return n;
  }
  // The sink returns 0 for ignored packets as well, so whether something was delivered shows only
  // in calls.
  void Feed(Notify_node* n, const Bytes& b) {
    EXPECT_EQ(notify_pkt_sink(b.data(), b.size(), n), 0);
  }
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(NotifySink, ClassMaskOrAttributeMaskSelectsSubjects) {
  // A subject is delivered when the class mask shares a bit with the packet's events, here 1, or
  // the attribute mask shares one with the type 3 attribute, here 0x10. Masks 2 and 0x20 meet
  // neither; masks 0 and 0x10 pass on the attribute alone.
  struct Case {
    uint8_t classMask;
    int attributeMask;
    bool withType3;
    bool delivered;
  } cases[] = {
      {1, 0, false, true},    {2, 0, false, false}, {2, 0x10, true, true},
      {2, 0x20, true, false}, {3, 0, false, true},  {0, 0x10, true, true},
  };
  for (const Case& c : cases) {
    calls.clear();
    Notify_node* n = Request("EQ..N", c.classMask, c.attributeMask);
    std::vector<Attr> attrs;
    if (c.withType3) attrs.push_back({3, {0, 0, 0, 0x10}});
    Feed(n, Packet(1, 1, {{"EQ", "ABC", "N"}, {"EQ", "ABC", "O"}}, attrs));
    if (c.delivered) {
      ASSERT_EQ(calls.size(), 1u) << int(c.classMask);
      EXPECT_EQ(calls[0].subjects, std::vector<std::string>{"EQ.ABC.N"});
      EXPECT_EQ(calls[0].events[0], 1);
      // The events and the type 3 bits are joined: 1 | 0x10 is 0x11.
      EXPECT_EQ(calls[0].combined[0], c.withType3 ? 0x11u : 1u);
      EXPECT_EQ(calls[0].kind, 0);
      EXPECT_EQ(calls[0].mode, 1);
    } else {
      EXPECT_TRUE(calls.empty()) << int(c.classMask);
    }
    // Without this the next round's request would be refused, as one Qrm-mode request is still in
    // use.
    ASSERT_EQ(quor_notify_cancel(n), 0);
  }
}

TEST_F(NotifySink, TextsValueAndAttributesReachTheCallbackUnchanged) {
  Notify_node* n = Request("EQ", 0xFF, 0);
  Feed(n, Packet(1, 5, {{"EQ", "A"}, {"EQ", "BB", "", "X"}},
                 {{1, {0x00, 0x07, 0xFF, 0xFE}}, {2, {0xDE, 0xAD, 0xBE, 0xEF}}, {4, {0x2A}}},
                 "first text", "", "3rd", 0xCAFEF00D));
  ASSERT_EQ(calls.size(), 1u);
  const Call& c = calls[0];
  EXPECT_EQ(c.closure, &calls);
  EXPECT_EQ(c.subjects, (std::vector<std::string>{"EQ.A", "EQ.BB..X"}));
  // The type 1 attribute holds one signed 16-bit count per subject, in subject order: 00 07 is 7
  // and FF FE is -2.
  EXPECT_EQ(c.counts, (std::vector<int>{7, -2}));
  EXPECT_EQ(c.t1, "first text");
  EXPECT_EQ(c.t2, "");
  EXPECT_EQ(c.t3, "3rd");
  EXPECT_EQ(c.value, 0xCAFEF00Du);
  EXPECT_EQ(c.attr2, 0xDEADBEEFu);
  EXPECT_EQ(c.attr4, 0x2A);
}

TEST_F(NotifySink, CountsOfTheWrongLengthDropThePacketUnknownTypesAreSkipped) {
  Notify_node* n = Request("EQ", 1, 0);
  // Two subjects need four bytes of counts; these two bytes cover only one, and the whole packet
  // is dropped.
  Feed(n, Packet(1, 1, {{"EQ", "A"}, {"EQ", "B"}}, {{1, {0, 1}}}));
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(Err().find("\nnotify_pkt_sink: Error. subsc_count array != num_of_subjects\n"),
            std::string::npos);
  // The unknown attribute has three data bytes, so reading 9 from the next one shows that both its
  // length and the pad byte after it were skipped.
  Feed(n, Packet(1, 1, {{"EQ", "A"}}, {{9, {1, 2, 3}}, {2, {0, 0, 0, 9}}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attr2, 9u);
  EXPECT_NE(Err().find("\nnotify_pkt_sink(): Unknown opt_attr_type - 9\n"), std::string::npos);
}

TEST_F(NotifySink, ForeignOrShortPacketsAreIgnored) {
  Notify_node* n = Request("EQ", 1, 0);
  // 70 bytes long: the subject fills 54 to 61, the counts attribute 62 to 67 and the end marker 68
  // and 69. The cuts below therefore stop at 61 bytes, one short of the whole subject.
  const Bytes good = Packet(1, 1, {{"EQ", "A"}}, {{1, {0, 3}}});
  Feed(n, good);
  ASSERT_EQ(calls.size(), 1u);
  calls.clear();
  // Every cut of the packet before its subject ends is ignored.
  for (size_t cut = 0; cut < good.size() - 8; ++cut)
    Feed(n, Bytes(good.begin(), good.begin() + cut));
  EXPECT_TRUE(calls.empty());
  struct Mutation {
    size_t at;
    unsigned char v;
  } bad[] = {{0, 0x2F}, {2, 3}, {4, 2}, {7, 200}, {28, 1}};
  // Each change is made to a fresh copy, so one wrong byte alone must be enough. The last two are
  // lengths: 200 for the header subject, and a high byte of 1 that turns the first text's 3 into
  // 259, both past the end of the 70 bytes.
  for (auto m : bad) {
    Bytes b = good;
    b[m.at] = m.v;
    Feed(n, b);
  }
  EXPECT_TRUE(calls.empty());
  // A mode other than the request's.
  Feed(n, Packet(0, 1, {{"EQ", "A"}}, {}));
  EXPECT_TRUE(calls.empty());
  // A subject count larger than the subjects present, a text past the end.
  Bytes b = Packet(1, 1, {{"EQ", "A"}}, {});
  Feed(n, Bytes(b.begin(), b.end() - 2));  // no end of the attributes: still read
  EXPECT_EQ(calls.size(), 1u);
  calls.clear();
  Bytes lie = Packet(1, 1, {{"EQ", "A"}}, {}, "x");
  // Only the high byte changes, so the length reads 0x7F01 instead of 1.
  lie[28] = 0x7F;  // first text's length, past the end
  Feed(n, lie);
  EXPECT_TRUE(calls.empty());
}

TEST_F(NotifySink, MoreThanAThousandMatchesComeInCallsOfAtMostAThousand) {
  Notify_node* n = Request("EQ", 1, 0);
  std::vector<std::vector<std::string>> subjects;
  for (int i = 0; i < 2100; ++i) subjects.push_back({"EQ", std::to_string(i)});
  Feed(n, Packet(1, 1, subjects, {}));
  // 2100 matches are split as 1000, 1000 and 100, in packet order, so the last call ends with the
  // last subject.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].subjects.size(), 1000u);
  EXPECT_EQ(calls[1].subjects.size(), 1000u);
  EXPECT_EQ(calls[2].subjects.size(), 100u);
  EXPECT_EQ(calls[2].subjects.back(), "EQ.2099");
}

TEST_F(NotifySink, OneQrmModeRequestAtATime) {
  Notify_node* n = Request("EQ.X", 1, 0);
  EXPECT_EQ(qrm_in_use, 1);
  // A marker that is only compared, to show that a refused request does not write to the caller's
  // pointer.
  Notify_node* other = reinterpret_cast<Notify_node*>(1);
  EXPECT_EQ(quor_notify(&other, "EQ.Y", 1, Callback, nullptr, 1, 0, nullptr), 1);
  EXPECT_EQ(other, reinterpret_cast<Notify_node*>(1));  // left as it was
  EXPECT_EQ(quor_notify_cancel(n), 0);
  EXPECT_EQ(linkStops, 1);
  // A request that is no longer known answers 1, the same as a null pointer.
  EXPECT_EQ(quor_notify_cancel(n), 1);
  EXPECT_EQ(quor_notify_cancel(nullptr), 1);
  // From here on the link fails to start. The caller gets 22 and still receives a request, but the
  // Qrm slot is free again.
  linkResult = 103;
  Notify_node* failed = nullptr;
  EXPECT_EQ(quor_notify(&failed, "EQ", 1, Callback, nullptr, 1, 0, nullptr), 22);
  EXPECT_NE(failed, nullptr);
  EXPECT_EQ(qrm_in_use, 0);
  EXPECT_NE(Err().find("qrm_comm_init returns QUOR_ERROR_CHAN_INIT_FAILED\n"), std::string::npos);
}

TEST_F(NotifySink, StatusEventsReachQrmModeRequests) {
  Notify_node* n = Request("EQ", 1, 0);
  // Four statuses produce three callbacks, so one of them is silent; the others arrive in order as
  // kinds 2, 1 and 3.
  for (int status : {1, 3, 5, 7}) status_sink(status, n);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, 2);
  EXPECT_EQ(calls[1].kind, 1);
  EXPECT_EQ(calls[2].kind, 3);
  EXPECT_EQ(calls[2].mode, 1);
  EXPECT_EQ(calls[2].closure, &calls);
}

Notify_node* selfCancel = nullptr;
int selfCancelCalls = 0;
// Cancels from inside the delivery, while the sink still has matches left for the same request.
void CancelSelf(Notify_node* n, QuorNotifyResult*) {
  ++selfCancelCalls;
  quor_notify_cancel(n);
}

TEST_F(NotifySink, ACallbackMayCancelItsRequest) {
  ASSERT_EQ(quor_notify(&selfCancel, "EQ", 1, CancelSelf, nullptr, 1, 0, nullptr), 0);
  std::vector<std::vector<std::string>> subjects;
  // 1500 matches would take two calls, 1000 and 500. The cancel in the first has to stop the
  // second, so the sink must notice between calls that the request is gone.
  for (int i = 0; i < 1500; ++i) subjects.push_back({"EQ", std::to_string(i)});
  Bytes b = Packet(1, 1, subjects, {});
  EXPECT_EQ(notify_pkt_sink(b.data(), b.size(), selfCancel), 0);
  EXPECT_EQ(selfCancelCalls, 1);
}

// Notification channels through a stand-in subscribe procedure that records
// each channel's address and closure.
struct Subscribed {
  ChanSel address;
  // What the sink needs to find the channel again; tests pass it to quor_notify_channel_sink as a
  // real delivery would.
  void* closure;
};
// One entry per subscribe call, so its size shows how many channels were opened, and requests that
// share a channel add nothing.
std::vector<Subscribed> subscribed;
bool answerOther = false;
// The buffer is static because the handle is used after FakeSubscribe returns. The address lacks
// the 0x00800000 bit that notification channels carry, so it cannot equal a requested one.
ChannelValue* OtherChannel() {
  static char buf[128];
  ChannelValue* cv = reinterpret_cast<ChannelValue*>(buf);
  quor_chan_from_address(cv, 0x15000001u);
  return cv;
}
// Handing back cv itself means the channel was granted at the address asked for. The return value
// is 0 either way, so with answerOther set only the handle shows the difference.
int FakeSubscribe(MoxChannels*, ChannelValue* cv, void* closure, ChannelValue** handle) {
  subscribed.push_back({cv_Selector(cv), closure});
  *handle = answerOther ? OtherChannel() : cv;
  return 0;
}
// Just a pointer that is not null. There is no MoxChannels behind it, so it may be passed on but
// not used as one.
MoxChannels* const kChannels = reinterpret_cast<MoxChannels*>(&subscribed);

class NotifyChannels : public NotifySink {
 protected:
  void SetUp() override {
    NotifySink::SetUp();
    subscribed.clear();
    answerOther = false;
    quor_SetNotifySubscribe(FakeSubscribe);
  }
  void TearDown() override {
    quor_SetNotifySubscribe(nullptr);
    NotifySink::TearDown();
  }
  // Makes a request of mode 0, which goes through FakeSubscribe instead of the link. The result
  // stays null when quor_notify refuses without setting it.
  Notify_node* Plain(const char* subject, uint8_t classMask, int expect = 0) {
    Notify_node* n = nullptr;
    EXPECT_EQ(quor_notify(&n, subject, classMask, Callback, &calls, 0, 0, kChannels), expect)
        << subject;
    return n;
  }
  // A packet of mode 0 with the header subject of a service's channel.
  static Bytes ForService(const char* service, std::vector<std::vector<std::string>> subjects) {
    Bytes b = Packet(0, 1, subjects, {});
    // The QRM...FH header takes 24 bytes, so this keeps everything from the body on. The new
    // header is padded to 4 as well, which keeps the alignment inside the body right.
    Bytes rest(b.begin() + 24, b.end());
    Bytes out;
    U16(out, 0x2E03);
    out.push_back(2);
    out.push_back(0);
    out.push_back(1);
    out.push_back(0);
    Bytes hs = Packed({service, "NOTIFY"});
    U16(out, static_cast<unsigned>(hs.size()));
    out.insert(out.end(), hs.begin(), hs.end());
    Pad(out, 4);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
};

TEST_F(NotifyChannels, RequestsOfOneServiceShareItsNotifyChannel) {
  Notify_node* a = Plain("EQ..N", 1);
  Notify_node* b = Plain("EQ.ABC", 1);
  Notify_node* c = Plain("FX", 1);
  // Three requests, two services: b found the EQ channel that a had opened.
  ASSERT_EQ(subscribed.size(), 2u);
  EXPECT_EQ(std::string(a->channelSubject), "EQ.NOTIFY");
  EXPECT_EQ(std::string(c->channelSubject), "FX.NOTIFY");
  EXPECT_EQ(subscribed[0].address,
            0x15000000u | 0x00800000u | quor_hash_subject("EQ.NOTIFY", '.', 1, nullptr));
  // The channel keeps serving the other request once its opener is cancelled.
  ASSERT_EQ(quor_notify_cancel(a), 0);
  Bytes p = ForService("EQ", {{"EQ", "ABC", "N"}});
  quor_notify_channel_sink(p.data(), static_cast<unsigned>(p.size()), subscribed[0].closure);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].subjects, std::vector<std::string>{"EQ.ABC.N"});
  // A packet for another service's channel is not taken on this one.
  calls.clear();
  // The subject would match b, so only the header, which names the FX channel, can be the reason
  // for dropping the packet.
  Bytes q = ForService("FX", {{"EQ", "ABC", "N"}});
  quor_notify_channel_sink(q.data(), static_cast<unsigned>(q.size()), subscribed[0].closure);
  EXPECT_TRUE(calls.empty());
  (void)b;
}

TEST_F(NotifyChannels, AQrmModeRequestDoesNotHideLaterPlainOnes) {
  Notify_node* qrm = nullptr;
  // Made first and with a null closure, so the closure checked at the end tells the two requests
  // apart. It uses the link, which leaves subscribed[0] to the plain request.
  ASSERT_EQ(quor_notify(&qrm, "EQ", 1, Callback, nullptr, 1, 0, nullptr), 0);
  Plain("EQ", 1);
  Bytes p = ForService("EQ", {{"EQ", "A"}});
  quor_notify_channel_sink(p.data(), static_cast<unsigned>(p.size()), subscribed[0].closure);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, 0);
  EXPECT_EQ(calls[0].closure, &calls);
}

TEST_F(NotifyChannels, TheSixtyFifthChannelIsRefused) {
  // Services S0 to S63 take up all 64 channels, so S64 is the first that needs another; it is
  // refused with 2 and no request.
  for (int i = 0; i < QUOR_NOTIFY_MAX_CHANNELS; ++i) Plain(("S" + std::to_string(i)).c_str(), 1);
  EXPECT_EQ(Plain("S64.X", 1, 2), nullptr);
  EXPECT_NE(Err().find("Err: Max sources for notification exceeded\n"), std::string::npos);
  EXPECT_NE(Plain("S3.X", 1), nullptr);  // an existing channel is still shared
  // Neither the refused request nor the shared one reached the subscribe procedure.
  EXPECT_EQ(subscribed.size(), 64u);
}

TEST_F(NotifyChannels, AChannelAnsweredAtAnotherAddressGives22WithTheRequest) {
  answerOther = true;
  Notify_node* n = nullptr;
  EXPECT_EQ(quor_notify(&n, "EQ", 1, Callback, nullptr, 0, 0, kChannels), 22);
  EXPECT_NE(n, nullptr);
  // The failed call still left a registered request, which the caller has to cancel.
  EXPECT_EQ(quor_notify_cancel(n), 0);
}

}  // namespace
