// Reviews of the legacy engine: subjects refreshed when their countdown comes
// round (never those whose subscribers are all of type 1), and subscribers
// still without an image resubscribed every fifth review, snapshot types
// with request type 1 and the others with 0x86. The packets are read from
// the request transmitter byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/direct/ChannelValue.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxChannels_int.h"
#include "mox/legacy/legacy_engine_int.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Sent {
  Bytes bytes;
  uint32_t selector;
  int review;
};
std::vector<Sent> sent;
int review = 0;

int Capture(ChannelValue* channel, const unsigned char* bytes, unsigned length) {
  sent.push_back({Bytes(bytes, bytes + length), cv_Selector(channel), review});
  return 0;
}

void Ignore(const char*, const char*, uint16_t, signed char, void*, uint8_t) {}

// Header of EQ...QUERY: the packed service subject (16 bytes) in an area of 16.
const Bytes kServiceHeader = {1, 1,   0,   0, 0x5A, 0x87, 0,   16,  4,   2,   0,   0,
                              5, 'E', 'Q', 0, 0,    0,    'Q', 'U', 'E', 'R', 'Y', 0};

class LegacyReview : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_ResetEngineForTest();
    sent.clear();
    review = 0;
    quor_SetRequestTransmit(Capture);
    quorHostId = 0x0100007Fu;
    quorReviewPeriodMs = 3600000;  // the loop never runs here; reviews are called directly
    quorReviewCounter = 0;
    quor_SetUserIdentity("bob", "hq");
    quor_set_appname("app");
    quorPid = 0x01020304;
    tokens_ = "/tmp/q3_legacy_review_tokens_" + std::to_string(getpid());
    FILE* f = std::fopen(tokens_.c_str(), "w");
    std::fputs("7 quor\n", f);
    std::fclose(f);
    chan_ResetTokensForTest();
    chan_SetTokenFile(const_cast<char*>(tokens_.c_str()));
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
  }
  void TearDown() override {
    MoxOutput.err = saved_;
    std::fclose(err_);
    quor_SetRequestTransmit(nullptr);
    quor_ResetEngineForTest();
    unlink(tokens_.c_str());
  }
  Subsc_node* Subscribe(const char* subject, uint8_t type, bool image) {
    Subsc_node* s = nullptr;
    EXPECT_EQ(0, subsc_node_create(&s, subject, Ignore, nullptr, type));
    if (!s->subject->registered) {  // as quor_subscribe does: once per subject
      EXPECT_EQ(0, svc_subj_node_add("EQ...QUERY", s));
      s->subject->registered = 1;
    }
    s->imageReceived = image ? 1 : 0;
    return s;
  }
  // Runs reviews from..to-1 and gives the body type and request type of
  // every packet per review.
  void Reviews(int count) {
    for (int i = 0; i < count; ++i) {
      review = quorReviewCounter;
      review_all_subscs(nullptr);
    }
  }
  std::vector<int> ReviewsWith(int bodyType, int requestType = -1) {
    std::vector<int> out;
    for (const Sent& s : sent) {
      const unsigned char* body = s.bytes.data() + 8 + ((s.bytes[6] << 8) | s.bytes[7]);
      if (body[1] != bodyType) continue;
      if (requestType >= 0 && body[2] != requestType) continue;
      out.push_back(s.review);
    }
    return out;
  }
  std::string tokens_;
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(LegacyReview, SubjectsAreRefreshedWhenTheirCountdownComesRound) {
  Subsc_node* a = Subscribe("EQ.ABC.N.X", 2, true);
  a->subject->ttl = 3;
  a->subject->countdown = 0;
  Subscribe("EQ.ONE.N.X", 1, true);  // only type 1: never refreshed
  Subsc_node* c = Subscribe("EQ.TWO.N.X", 1, true);
  Subscribe("EQ.TWO.N.X", 2, true);  // type 1 and type 2: refreshed
  c->subject->ttl = 1;
  c->subject->countdown = 0;
  Reviews(7);
  EXPECT_EQ(7, quorReviewCounter);
  ASSERT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), ReviewsWith(3));
  // Reviews 0, 3 and 6 carry both subjects, the others EQ.TWO.N.X alone.
  for (const Sent& s : sent) {
    ASSERT_GE(s.bytes.size(), kServiceHeader.size() + 4);
    EXPECT_EQ(kServiceHeader, Bytes(s.bytes.begin(), s.bytes.begin() + 24));
    EXPECT_EQ(0x14EE3FFFu, s.selector);
    const unsigned char* body = s.bytes.data() + 24;
    EXPECT_EQ((Bytes{1, 3, 0, 0}), Bytes(body, body + 4));
    // The account subject, then the packed subjects back to back.
    const unsigned char* p = body + 4;
    const unsigned char* end = s.bytes.data() + s.bytes.size();
    std::vector<std::string> texts;
    while (p < end) {
      char text[128];
      uint16_t used = 0;
      quor_subject subj;
      ASSERT_EQ(0, QUOR_UnpackSubject(&subj, text, p, static_cast<int>(end - p), &used));
      texts.push_back(text);
      p += used;
    }
    const bool both = s.review % 3 == 0;
    std::vector<std::string> want = {"_ZUBACCT_.hq.app.16909060_bob"};
    if (both) want.push_back("EQ.ABC.N.X");
    want.push_back("EQ.TWO.N.X");
    EXPECT_EQ(want, texts) << "review " << s.review;
  }
  EXPECT_TRUE(ReviewsWith(4).empty());  // every subscriber has its image
}

TEST_F(LegacyReview, SubscribersWithoutAnImageAreResubscribedEveryFifthReview) {
  Subsc_node* snap = Subscribe("EQ.ABC.N.X", 1, false);
  Subsc_node* other = Subscribe("EQ.DEF.N.X", 6, false);
  Subsc_node* imaged = Subscribe("EQ.GHI.N.X", 2, true);
  Subsc_node* query = Subscribe("EQ.JKL.N.X", 4, false);  // no bit of 0x83
  Reviews(11);
  EXPECT_EQ((std::vector<int>{0, 5, 10}), ReviewsWith(4, 1));
  EXPECT_EQ((std::vector<int>{0, 5, 10}), ReviewsWith(4, 0x86));
  EXPECT_EQ(1, snap->pending);
  EXPECT_EQ(1, other->pending);
  EXPECT_EQ(0, imaged->pending);
  EXPECT_EQ(0, query->pending);
  // The first resubscription, field by field.
  const Sent* first = nullptr;
  for (const Sent& s : sent)
    if (s.bytes[24 + 1] == 4 && s.bytes[24 + 2] == 0x86) {
      first = &s;
      break;
    }
  ASSERT_NE(nullptr, first);
  const Bytes& r = first->bytes;
  EXPECT_EQ(kServiceHeader, Bytes(r.begin(), r.begin() + 24));
  const unsigned char* body = r.data() + 24;
  EXPECT_EQ((Bytes{2, 4, 0x86, 2}), Bytes(body, body + 4));
  const ChannelValue* reply = reinterpret_cast<const ChannelValue*>(body + 4);
  EXPECT_EQ(0x1207FFFFu, cv_Selector(reply));
  EXPECT_EQ((Bytes{0, 1, 0, 0}), Bytes(body + 68, body + 72));
  const Bytes identity = {0, 4, 'b', 'o', 'b', 0, 0, 4, 'a', 'p', 'p', 0,
                          0, 3, 'h', 'q', 0,   0, 0, 0, 1,   2,   3,   4};
  EXPECT_EQ(identity, Bytes(body + 72, body + 96));
  // u32 handle, i16 0, u16 area 16, EQ.DEF.N.X packed (15 bytes) and a zero.
  Bytes item = {static_cast<unsigned char>(other->handle >> 24),
                static_cast<unsigned char>(other->handle >> 16),
                static_cast<unsigned char>(other->handle >> 8),
                static_cast<unsigned char>(other->handle),
                0,
                0,
                0,
                16,
                4,
                2,
                3,
                1,
                1,
                'E',
                'Q',
                0,
                'D',
                'E',
                'F',
                0,
                'N',
                0,
                'X',
                0};
  EXPECT_EQ(item, Bytes(body + 96, r.data() + r.size()));
  // An image ends the resubscriptions of its subscriber.
  sent.clear();
  other->imageReceived = 1;
  Reviews(5);
  EXPECT_EQ((std::vector<int>{15}), ReviewsWith(4, 1));
  EXPECT_TRUE(ReviewsWith(4, 0x86).empty());
}

TEST_F(LegacyReview, AResubscribedSubjectSkipsItsNextRefresh) {
  Subsc_node* s = Subscribe("EQ.ABC.N.X", 2, false);
  s->subject->ttl = 1;
  s->subject->countdown = 0;
  Reviews(6);
  // Resubscribed at 0 and 5; the refresh due at those reviews is skipped.
  EXPECT_EQ((std::vector<int>{0, 5}), ReviewsWith(4, 0x86));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ReviewsWith(3));
}

TEST_F(LegacyReview, ManySubjectsAreSplitBeforeAPacketFills) {
  // 2000 subscribers without images: each item takes 24 bytes.
  std::vector<Subsc_node*> subs;
  char name[64];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "EQ.S%04d.N.X", i);
    Subsc_node* s = Subscribe(name, 2, false);
    s->subject->ttl = 1;
    s->subject->countdown = 0;
    subs.push_back(s);
  }
  Reviews(2);
  unsigned resubscribed = 0, refreshed = 0;
  for (const Sent& s : sent) {
    EXPECT_LE(s.bytes.size(), 16000u);
    const unsigned char* body = s.bytes.data() + 24;
    if (body[1] == 4) resubscribed += (body[68] << 8) | body[69];
    if (body[1] == 3) ++refreshed;
  }
  EXPECT_EQ(2000u, resubscribed);
  EXPECT_GE(ReviewsWith(4).size(), 3u);
  EXPECT_GE(refreshed, 2u);  // review 1 refreshes all 2000 in packets of at most 16000 bytes
}

}  // namespace
