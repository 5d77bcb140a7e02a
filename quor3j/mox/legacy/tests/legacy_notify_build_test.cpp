// The notification packet builder: byte-exact packets, automatic flushing
// with the static attributes repeated, traces and misuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_notify_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Send adds one entry here for each packet the builder sends, and the channel bytes go into sentTo
// at the same index. SetUp empties both, so sizes and indices count only the running test's
// packets.
std::vector<Bytes> sent;
std::vector<Bytes> sentTo;

// Copies both byte runs, so the checks do not depend on what the builder later does with its
// buffers. The channel carries its own length in byte 0: channel_ starts with 6, so six bytes are
// kept, the length byte included.
void Send(const unsigned char* channel, const unsigned char* packet, int length) {
  sent.emplace_back(packet, packet + length);
  sentTo.emplace_back(channel, channel + channel[0]);
}

// Rewinding first means a call returns everything written since the file was created, including
// text an earlier call already returned.
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

class NotifyBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    sentTo.clear();
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
    trace_ = std::tmpfile();
  }
  // The error stream is put back before its temporary file is closed, so MoxOutput.err does not
  // point at a closed file while the reset runs.
  void TearDown() override {
    MoxOutput.err = saved_;
    std::fclose(err_);
    std::fclose(trace_);
    quor_ResetNotifyForTest();
    quor_SetQrmLink(nullptr, nullptr);
  }
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
  FILE* trace_ = nullptr;
  const unsigned char channel_[6] = {6, 1, 2, 3, 4, 5};
};

TEST_F(NotifyBuilder, PacketMatchesTheLayoutByteByByte) {
  NotifyPacket* np = create_notify_packet(trace_, 1, "lbl");
  ASSERT_NE(np, nullptr);
  const uint8_t mode = 0, events = 1;
  // Each text goes in as a length and a pointer; the null text of length 0 comes out as a bare
  // zero length word.
  NotifyAttrs attrs = {2, "ab", 0, nullptr, 3, "xyz", 0x01020304};
  init_notify_packet(np, "EQ.NOTIFY", &mode, &events, &attrs, channel_, Send, trace_, 1, "lbl");
  add_subj_to_notify_packet(np, "EQ.ABC.N", 7, trace_, 1, "lbl");
  add_subj_to_notify_packet(np, "EQ.B", 2, trace_, 1, "lbl");
  // Passed in host byte order and expected as DE AD BE EF, so the builder has to write numbers
  // high byte first.
  const uint32_t v2 = 0xDEADBEEF;
  const uint8_t v4 = 0x2A;
  add_opt_static_attr_to_notify_packet(np, 2, 4, &v2, trace_, 1, "lbl");
  add_opt_static_attr_to_notify_packet(np, 4, 1, &v4, trace_, 1, "lbl");
  add_opt_static_attr_to_notify_packet(np, 7, 4, &v2, trace_, 1, "lbl");  // unknown: nothing
  send_notify_packet(np, trace_, 1, "lbl");
  const Bytes expected = {
      0x2E, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x0D,  // header, packed length 13
      0x02, 0x02, 0x06, 'E',  'Q',  0x00, 'N',  'O',  'T', 'I',  'F',
      'Y',  0x00, 0x00, 0x00, 0x00,        // body at 24
      0x02, 0x02, 0x00, 0x01,              // version, format, mode, events
      0x00, 0x02, 'a',  'b',               // first text
      0x00, 0x00,                          // second text, empty
      0x00, 0x03, 'x',  'y',  'z',  0x00,  // third text, pad to 4
      0x01, 0x02, 0x03, 0x04,              // value
      0x00, 0x02,                          // subject count
      0x03, 0x02, 0x03, 0x01, 'E',  'Q',  0x00, 'A',  'B', 'C',  0x00,
      'N',  0x00, 0x02, 0x02, 0x01, 'E',  'Q',  0x00, 'B', 0x00,
      0x00,                                            // pad to even
      0x00, 0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02,  // subscriber counts
      0x00, 0x02, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF,  // attribute 2
      0x00, 0x04, 0x00, 0x01, 0x2A, 0x00,              // attribute 4
      0x00, 0x00};
  ASSERT_EQ(sent.size(), 1u);
  // The bytes add up to the 92 in the trace: header 24, body through the subject count 22,
  // subjects 13 + 8, pad 1, counts 8, attributes 8 + 6, end 2.
  EXPECT_EQ(sent[0], expected);
  EXPECT_EQ(sentTo[0], Bytes(channel_, channel_ + 6));
  // Sending closes the packet, unlike flushing, which leaves this flag at 1.
  EXPECT_EQ(np->initialised, 0);
  EXPECT_EQ(ReadAll(trace_),
            "lbl: Created notify packet \n"
            "lbl: Initialized tkr_admin header for EQ.NOTIFY - len = 24\n"
            "lbl: Initialized notify packet for EQ.NOTIFY\n"
            "lbl: Added subject EQ.ABC.N to notify packet\n"
            "lbl: Added subject EQ.B to notify packet\n"
            "lbl: add_opt_static_attr(): ERROR. Unknown type 7\n"
            "\nlbl: EQ.NOTIFY, 92 notified ok count=2\n"
            "lbl: Notify packet sent ok\n");
  EXPECT_NE(ReadAll(err_).find("lbl: add_opt_static_attr(): ERROR. Unknown type 7\n"),
            std::string::npos);
  destroy_notify_packet(&np);
  EXPECT_EQ(np, nullptr);
}

struct Got {
  std::vector<std::string> subjects;
  std::vector<int> counts;
  uint32_t attr2 = 0;
  std::string first;
};
std::vector<Got> got;
// Copies the result so that it can be checked after the sink returns. Index 0 of the texts is read
// only when count is not zero.
void Collect(Notify_node*, QuorNotifyResult* r) {
  Got g;
  for (int i = 0; i < r->count; ++i) {
    g.subjects.push_back(r->subjects[i]);
    g.counts.push_back(r->subscriberCounts[i]);
  }
  g.attr2 = r->attribute2;
  g.first = r->count ? r->firstTexts[0] : "";
  got.push_back(g);
}
// Reports the link as started and ignores the callbacks, because the test hands the packets to the
// sink itself.
int LinkUp(const char*, int (*)(const void*, unsigned, void*), void (*)(int, void*), void*,
           MoxChannels*) {
  return 0;
}

// Many short subjects: their counts record alone would take the packet past
// its limit if only the subjects were counted.
TEST_F(NotifyBuilder, FullPacketsFlushAndKeepTheirStaticAttributes) {
  // Has to come before quor_notify, since a Qrm-mode request starts the link.
  quor_SetQrmLink(LinkUp, nullptr);
  Notify_node* request = nullptr;
  ASSERT_EQ(quor_notify(&request, "EQ", 1, Collect, nullptr, 1, 0, nullptr), 0);
  got.clear();
  NotifyPacket* np = create_notify_packet(nullptr, 0, "t");
  // The sink drops packets whose mode differs from the request's, so this must be 1; events 1
  // meets the request's class mask 1.
  const uint8_t mode = 1, events = 1;
  NotifyAttrs attrs = {4, "text", 0, nullptr, 0, nullptr, 9};
  init_notify_packet(np, "QRM...FH", &mode, &events, &attrs, channel_, Send, nullptr, 0, "t");
  const uint32_t v2 = 77;
  add_opt_static_attr_to_notify_packet(np, 2, 4, &v2, nullptr, 0, "t");
  // Kept below 32768 so that each index also fits the int16_t subscriber count, which lets the
  // index serve as the expected count.
  const int total = 3000;
  for (int i = 0; i < total; ++i)
    add_subj_to_notify_packet(np, ("EQ." + std::to_string(i)).c_str(), static_cast<int16_t>(i),
                              nullptr, 0, "t");
  send_notify_packet(np, nullptr, 0, "t");
  ASSERT_GE(sent.size(), 2u);
  for (const Bytes& b : sent) {
    EXPECT_LE(b.size(), static_cast<size_t>(MAX_NOTIFY_PKT_SIZE));
    EXPECT_EQ(notify_pkt_sink(b.data(), static_cast<unsigned>(b.size()), request), 0);
  }
  ASSERT_GE(got.size(), sent.size());  // a thousand subjects a call
  // Runs on across calls and packets, so a subject lost, repeated or paired with another subject's
  // count at a flush breaks the sequence.
  int next = 0;
  for (const Got& g : got) {
    EXPECT_EQ(g.attr2, 77u);
    EXPECT_EQ(g.first, "text");
    for (size_t i = 0; i < g.subjects.size(); ++i, ++next) {
      ASSERT_EQ(g.subjects[i], "EQ." + std::to_string(next));
      ASSERT_EQ(g.counts[i], next);
    }
  }
  EXPECT_EQ(next, total);
  destroy_notify_packet(&np);
}

TEST_F(NotifyBuilder, FlushingAnEmptyPacketSendsHeaderBodyAndEnd) {
  NotifyPacket* np = create_notify_packet(nullptr, 0, "t");
  // Null mode, events and attributes are accepted; the missing attributes still take up three zero
  // length words and a value.
  init_notify_packet(np, "A.NOTIFY", nullptr, nullptr, nullptr, channel_, Send, nullptr, 0, "t");
  flush_notify_packet(np, nullptr, 0, "t");
  ASSERT_EQ(sent.size(), 1u);
  // Header 20, body 4, three empty texts 6, pad 2, value 4, count 2, end 2.
  ASSERT_EQ(sent[0].size(), 40u);
  // The count sits at offsets 36 and 37. With no subjects the end marker follows directly at 38,
  // without a subscriber counts record.
  EXPECT_EQ(sent[0][37], 0);  // no subjects
  EXPECT_EQ(Bytes(sent[0].end() - 2, sent[0].end()), (Bytes{0, 0}));
  EXPECT_EQ(np->initialised, 1);
  destroy_notify_packet(&np);
  destroy_notify_packet(&np);  // a cleared pointer is left alone
}

TEST_F(NotifyBuilder, AHeaderNeedsRoomAndAPackableSubject) {
  unsigned char buf[100];
  int len = -1;
  // One byte short of the 82 that the last call gets by with, so even a one-letter subject is
  // refused.
  EXPECT_EQ(init_tkr_admin_header(buf, 81, "A", 1, nullptr, 0, "t", &len), -1);
  // Five parts fail with the same 82 bytes that are enough below, so here the subject is the cause
  // and not the room.
  EXPECT_EQ(init_tkr_admin_header(buf, 82, "A.B.C.D.E", 1, nullptr, 0, "t", &len), -1);
  EXPECT_EQ(init_tkr_admin_header(buf, 82, std::string(62, 'x').c_str(), 3, nullptr, 0, "t", &len),
            0);
  EXPECT_EQ(len, 76);  // packed 65 bytes: (65 + 11) rounded down to 4
  EXPECT_EQ(buf[4], 3);
}

using NotifyBuilderDeathTest = NotifyBuilder;
TEST_F(NotifyBuilderDeathTest, MisuseOfAnUninitialisedBuilderEndsTheProcess) {
  // This style runs the test binary again for each EXPECT_EXIT, so the exits happen in a child
  // process and np stays usable here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NotifyPacket* np = create_notify_packet(nullptr, 0, "t");
  // EXPECT_EXIT matches its pattern against the child's stderr; text sent to the fixture's
  // temporary file would not be seen.
  MoxOutput.err = stderr;
  const uint32_t v = 1;
  EXPECT_EXIT(add_subj_to_notify_packet(np, "A", 1, nullptr, 0, "lbl"),
              ::testing::ExitedWithCode(255), "lbl: Trying to add to uninitialized notify packet");
  EXPECT_EXIT(add_opt_static_attr_to_notify_packet(np, 2, 4, &v, nullptr, 0, "lbl"),
              ::testing::ExitedWithCode(255),
              "lbl: Trying to add_opt_attr.. to uninitialized notify packet");
  EXPECT_EXIT(flush_notify_packet(np, nullptr, 0, "lbl"), ::testing::ExitedWithCode(255),
              "lbl: Trying to flush uninitialized notify packet");
  MoxOutput.err = err_;
  destroy_notify_packet(&np);
}

}  // namespace
