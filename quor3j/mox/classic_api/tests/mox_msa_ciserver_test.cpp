// Point-to-point items through ciserver: the test's process uses the MSA
// layer on the default channel connection, and a second connection of the
// test plays the other side (it listens on subject channels and answers an
// item's database query on the item's own channel).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/classic_api/mox_msa.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/direct/MoxChannels.h"
#include "mox/forms/mox_forms.h"
#include "mox/session/MoxSession.h"
#include "moxcom_kit.h"
#include "processes.h"
#include "ciserver_kit.h"
#include "mox_cycle.h"

namespace {

using classic_test::Capture;
typedef std::vector<unsigned char> Bytes;

struct World : classic_test::CiServerKit {
  MoxSession session;
  std::unique_ptr<MoxChannels> peer;
  std::unique_ptr<MoxChannels> shmPeer;  // binary channel messages over shared memory
  std::vector<Bytes> packets;  // what the peer received
  std::unique_ptr<classic_test::TempPath> path;
};
World* w = nullptr;

void OnPacket(void* data, unsigned len, void*) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  w->packets.emplace_back(b, b + len);
}

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    w = new World();
    ASSERT_NO_FATAL_FAILURE(
        w->StartCiServer("/tmp/q3_classic_api_msa_tokens_", "7 quor\n9 msa\n",
                         {"ciserver", "-port", "0", "-types", "local,tcp,shmem"}));
    chan_InitSession(&w->session);
    ASSERT_EQ(0, msalib_init());
    w->path = std::make_unique<classic_test::TempPath>();
    w->path->Write("mox_api.cf", "ENTITLEMENTS_VERSION 3;\nDISABLE_DQA 1;\n");
    {
      Capture out;
      ASSERT_EQ(MOX_OK, Mox_Initialize(MOX_PROP_ENTL_BYPASS, 1, 0));
    }
    w->peer = std::make_unique<MoxChannels>(&w->session);
    const std::string address = ":" + std::to_string(w->port);
    ASSERT_EQ(0, w->peer->ConnectClient(const_cast<char*>(address.c_str())));
    w->shmPeer = std::make_unique<MoxChannels>(&w->session);
    const MoxDirectType shm = MOXDIRECT_SHMEM;
    ASSERT_TRUE(w->shmPeer->ConnectToServer(nullptr, w->port, 1, &shm, nullptr, 0));
  }
  void TearDown() override {
    w->shmPeer.reset();
    w->peer.reset();
    w->path.reset();
    w->StopCiServer();
    unlink(("/tmp/ci" + std::to_string(w->port)).c_str());
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

bool RunUntil(const std::function<bool()>& pred) {
  return classic_test::RunUntil(pred, [] {
    chan_FlushOutQueue(false);
    w->peer->Flush(false);
    w->shmPeer->Flush(false);
    classic_test::BoundedCycle(w->session);
  });
}

// The peer listens on the subject channel of a subject (default stack).
ChannelValue* Listen(const char* subject) {
  msa_subject* s = msa_make_string_subject(subject, '.');
  EXPECT_NE(nullptr, s);
  alignas(8) static char values[8][32];
  static int next = 0;
  char* v = values[next++ % 8];
  ChanSel sel = hash_subject(s) | MSA_DEFAULT_STACK;
  uint32_t host = chan_OwnHost();
  cv_CreateInet(2, &sel, 0, reinterpret_cast<char*>(&host), reinterpret_cast<ChannelValue*>(v));
  ChannelValue* handle = nullptr;
  EXPECT_EQ(0, w->peer->Subscribe(reinterpret_cast<ChannelValue*>(v), OnPacket, nullptr, &handle));
  w->peer->Flush(true);
  return handle;
}

std::string SubjectAt(const Bytes& p) {
  msa_subject s;
  std::memcpy(&s, p.data() + 48, 32);
  return msa_printable_subject(&s);
}

struct Call {
  Form* image;
  Form* update;
  std::string subject;
  int length;
  int count;
  Bytes buffer;
};
std::vector<Call> calls;

int OnItem(void*, Form* image, Form* update, const char* subject, int length, Form**, int count) {
  Call c{image, update, subject, length, count, {}};
  if (length > 0)
    c.buffer.assign(reinterpret_cast<unsigned char*>(image),
                    reinterpret_cast<unsigned char*>(image) + length);
  calls.push_back(c);
  return 1;
}

FC_STRUCT* QuoteClass() {
  static FC_STRUCT* cls = nullptr;
  if (cls == nullptr) {
    formclass_create(FC_ATTR_NAME, "CiBid", FC_ATTR_DTYPE, FDT_INTEGER, FC_ATTR_DSIZE, 4,
                     FC_ATTR_IS_FIXED, 1, 0);
    cls = formclass_create(FC_ATTR_NAME, "CiQuote", FC_ATTR_FIELDS, "bid", "CiBid", 0);
  }
  return cls;
}

int32_t BidOf(Form* f) {
  Form_field_id path;
  std::memset(&path, 0xff, sizeof path);
  formclass_get_field_id(QuoteClass(), "bid", &path);
  int32_t v = -1;
  std::memcpy(&v, form_field_get_data(f, &path), 4);
  return v;
}

Form* Quote(int32_t bid) {
  Form* f = form_create(QuoteClass());
  Form_field_id path;
  std::memset(&path, 0xff, sizeof path);
  formclass_get_field_id(QuoteClass(), "bid", &path);
  form_field_set_data(f, &path, &bid, 4);
  return f;
}

TEST(MsaCiServer, SubscribingListensAndQueriesTheDatabase) {
  w->packets.clear();
  calls.clear();
  ChannelValue* listening = Listen("A.B.C.QUERY");
  Mox_SetLoopbackId("LOOPBAK");
  void* item = nullptr;
  ASSERT_EQ(0, mox_msa_subscribe(&item, "A.B.C.D", QuoteClass(), MSA_FORMAT_FORM, OnItem, nullptr,
                                 0, nullptr, nullptr, 0));
  ASSERT_NE(nullptr, item);
  // One query on A.B.C.QUERY: from the item's channel, to any destination,
  // no data, format 0, this process's loopback id at 80.
  ASSERT_TRUE(RunUntil([] { return !w->packets.empty(); }));
  ASSERT_EQ(1u, w->packets.size());
  const Bytes q = w->packets[0];
  ASSERT_EQ(92u, q.size());
  EXPECT_EQ("A.B.C.QUERY", SubjectAt(q));
  EXPECT_EQ(0, std::memcmp(q.data() + 24, msa_any_dest, 24));
  EXPECT_EQ(std::string("LOOPBAK", 8), std::string(q.begin() + 80, q.begin() + 88));
  EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(q.begin() + 88, q.end()));
  mox_rtitem* it = static_cast<mox_rtitem*>(item);
  EXPECT_EQ(0, std::memcmp(q.data(), it->channel, 24));

  // The database answers on the item's channel: the image arrives.
  Form* reply = Quote(4242);
  char* packed = nullptr;
  const int n = form_pack(reply, &packed, 1);
  form_destroy(reply);
  ASSERT_GT(n, 0);
  Bytes answer(92, 0);
  std::memcpy(answer.data(), q.data(), 24);       // any valid source
  std::memcpy(answer.data() + 24, q.data(), 24);  // to the item's channel
  msa_subject* rt = msa_make_string_subject("A.B.C.RTDB", '.');
  std::memcpy(answer.data() + 48, rt, 32);
  answer[88] = static_cast<unsigned char>(n >> 8);
  answer[89] = static_cast<unsigned char>(n);
  answer[90] = 0x03;
  answer[91] = 0xEA;
  answer.insert(answer.end(), packed, packed + n);
  std::free(packed);
  ASSERT_EQ(0, w->peer->Publish(reinterpret_cast<ChannelValue*>(it->channel), answer.data(),
                                static_cast<unsigned>(answer.size()), nullptr));
  ASSERT_TRUE(RunUntil([] { return !calls.empty(); }));
  EXPECT_EQ("A.B.C.RTDB", calls[0].subject);
  EXPECT_EQ(mox_rtstat(item), calls[0].image);
  EXPECT_EQ(1, calls[0].count);
  EXPECT_EQ(4242, BidOf(mox_rtstat(item)));

  // A FORM published on A.B.C.RTDB reaches the item too.
  msa_channel pub = msa_create();
  ASSERT_NE(nullptr, pub);
  Form* r = Quote(55);
  EXPECT_EQ(0, rti_publish_msa(pub, "A.B.C.RTDB", MSA_FORMAT_FORM, r, 0, 0));
  form_destroy(r);
  ASSERT_TRUE(RunUntil([] { return calls.size() == 2; }));
  EXPECT_EQ("A.B.C.RTDB", calls[1].subject);
  EXPECT_EQ(55, BidOf(mox_rtstat(item)));
  calls.erase(calls.begin() + 1);

  // A FORM published on A.B.C.D from another channel of this process comes
  // back through the subject channel as image and changed field.
  Form* f = Quote(77);
  EXPECT_EQ(0, rti_publish_msa(pub, "A.B.C.D", MSA_FORMAT_FORM, f, 0, 0));
  form_destroy(f);
  ASSERT_TRUE(RunUntil([] { return calls.size() == 2; }));
  EXPECT_EQ("A.B.C.D", calls[1].subject);
  EXPECT_EQ(1, calls[1].count);
  EXPECT_EQ(77, BidOf(mox_rtstat(item)));

  // A BUFFER on the item's subject: a format it did not ask for, reported
  // and dropped; the item stays.
  {
    Capture out;
    EXPECT_EQ(0, rti_publish_msa(pub, "A.B.C.D", MSA_FORMAT_BUFFER, "abc", 3, 0));
    ASSERT_TRUE(RunUntil([&out] { return !out.Text().empty(); }));
    EXPECT_EQ(" Received msg format BUFFER != Requested format (1002)\nSubject=A.B.C.D\n",
              out.Text());
  }
  // Distribution domain 1 without a local stack.
  EXPECT_EQ(MSA_ERR_NO_LOCAL_STACK, rti_publish_msa(pub, "A.B.C.D", MSA_FORMAT_BUFFER, "x", 1, 1));
  msa_destroy(pub);
  mox_rtdestroy(item);
  Mox_SetLoopbackId("       ");
  w->peer->Unsubscribe(listening);
}

std::vector<std::string> delivered;
void OnData(Sub_mox_node*, Mox_msg* m) { delivered.push_back(m->subject); }

TEST(MsaCiServer, ClassicSubscriptionListensOnItemAndDatabase) {
  w->packets.clear();
  delivered.clear();
  ChannelValue* listening = Listen("S.B.C.QUERY");
  Sub_mox_node* sub = nullptr;
  ASSERT_EQ(MOX_OK, Mox_Subscribe(&sub, "S.B.C.D", QuoteClass(), OnData, nullptr, 1, 0, 0));
  ASSERT_TRUE(RunUntil([] { return !w->packets.empty(); }));
  EXPECT_EQ("S.B.C.QUERY", SubjectAt(w->packets[0]));
  msa_channel pub = msa_create();
  ASSERT_NE(nullptr, pub);
  for (const char* subject : {"S.B.C.D", "S.B.C.RTDB", "S.B.C.E"}) {
    Form* f = Quote(3);
    EXPECT_EQ(0, rti_publish_msa(pub, subject, MSA_FORMAT_FORM, f, 0, 0));
    form_destroy(f);
  }
  ASSERT_TRUE(RunUntil([] { return delivered.size() == 2; }));
  // Nothing more comes (S.B.C.E is not listened on): one more round trip.
  Form* f = Quote(4);
  EXPECT_EQ(0, rti_publish_msa(pub, "S.B.C.D", MSA_FORMAT_FORM, f, 0, 0));
  form_destroy(f);
  ASSERT_TRUE(RunUntil([] { return delivered.size() >= 3; }));
  EXPECT_EQ((std::vector<std::string>{"S.B.C.D", "S.B.C.RTDB", "S.B.C.D"}), delivered);
  EXPECT_EQ(1u, w->packets.size());
  // The subscription's image is the item's.
  Form* image = nullptr;
  EXPECT_EQ(MOX_OK, Mox_Query(&image, sub));
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(4, BidOf(image));
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(sub));
  msa_destroy(pub);
  w->peer->Unsubscribe(listening);
}

TEST(MsaCiServer, BuffersUpToTheLimitAreSent) {
  w->packets.clear();
  ChannelValue* listening = Listen("L.B.C.D");
  msa_channel pub = msa_create();
  ASSERT_NE(nullptr, pub);
  std::vector<char> big(20480, 'z');
  EXPECT_EQ(0, rti_publish_msa(pub, "L.B.C.D", MSA_FORMAT_BUFFER, big.data(), 20479, 0));
  ASSERT_TRUE(RunUntil([] { return !w->packets.empty(); }));
  ASSERT_EQ(92u + 20479u, w->packets[0].size());
  EXPECT_EQ((Bytes{0x4F, 0xFF, 0x03, 0xE9}),
            Bytes(w->packets[0].begin() + 88, w->packets[0].begin() + 92));
  Capture out;
  EXPECT_EQ(11, rti_publish_msa(pub, "L.B.C.D", MSA_FORMAT_BUFFER, big.data(), 20480, 0));
  EXPECT_EQ("MOX API: rti_publish_msa: buffer too long: 20480\n", out.Text());
  msa_destroy(pub);
  w->peer->Unsubscribe(listening);
}

// Heartbeats and alerts travel as point-to-point BUFFER items: the peer,
// listening on their subject channels, reads the payload bytes behind the
// message header with format 1001, and a watcher of this process naming the
// host in lower case reads the heartbeat back through ciserver.
std::vector<std::string> beats;
void OnBeat(DQAMsg* m) {
  beats.push_back(std::string(DQAMsg_GetService(m)) + "|" + DQAMsg_GetHost(m) + "|" +
                  std::to_string(DQAMsg_GetHeartbeatInterval(m)) + "|" +
                  DQAMsg_GetHeartbeatMessage(m));
}

TEST(MsaCiServer, DataQualityTravelsAsPointToPointItems) {
  w->packets.clear();
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, "FEEDAPPLICATION", "up", 7));
  ASSERT_EQ(0, std::strncmp(s->subject, "DQA.HB.FEEDAPPL.", 16)) << s->subject;
  const std::string host(reinterpret_cast<const char*>(s->payload) + 46);
  ChannelValue* listening = Listen(s->subject);
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  beats.clear();
  DQA_Subscription* watcher = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&watcher, "FEEDAPPLICATION", lower.c_str(), OnBeat,
                                         nullptr));
  ASSERT_EQ(0, DQA_SendHeartbeat(s));
  ASSERT_TRUE(RunUntil([] { return !w->packets.empty() && !beats.empty(); }));
  const Bytes& p = w->packets[0];
  ASSERT_EQ(92u + 87u + 2u, p.size());
  EXPECT_EQ(s->subject, SubjectAt(p));
  EXPECT_EQ((Bytes{0x03, 0xE9}), Bytes(p.begin() + 90, p.begin() + 92));
  Bytes head = {0x03, 0xE1, 0, 2, 0, 7};
  EXPECT_EQ(head, Bytes(p.begin() + 92, p.begin() + 98));
  EXPECT_EQ(Bytes(s->payload, s->payload + s->length), Bytes(p.begin() + 92, p.end()));
  EXPECT_EQ((std::vector<std::string>{"FEEDAPPLICATION|" + host + "|7|up"}), beats);
  w->peer->Unsubscribe(listening);
  EXPECT_EQ(0, DQA_UnsubscribeToHeartbeats(&watcher));
  EXPECT_EQ(0, DQA_SessionDestroy(&s));

  w->packets.clear();
  const std::string alertSubject = "DQA.ALERT.UNKNOWN." + host.substr(0, 7);
  listening = Listen(alertSubject.c_str());
  ASSERT_EQ(0, DQA_SendAlert("RV.DQA.N.P", 5));
  ASSERT_TRUE(RunUntil([] { return !w->packets.empty(); }));
  const Bytes& a = w->packets[0];
  const Bytes alert = {0x03, 0xE1, 0, 2, 0, 5, 'R', 'V', '.', 'D', 'Q', 'A', '.', 'N', '.', 'P', 0};
  ASSERT_EQ(92u + alert.size(), a.size());
  EXPECT_EQ(alertSubject, SubjectAt(a));
  EXPECT_EQ((Bytes{0x03, 0xE9}), Bytes(a.begin() + 90, a.begin() + 92));
  EXPECT_EQ(alert, Bytes(a.begin() + 92, a.end()));
  w->peer->Unsubscribe(listening);
}

// Subject channels whose subscription leaves parts out: the hash field of an
// absent part is all ones, and the server hands such a subscriber what is
// published on every subject channel that agrees in the other fields. The
// peers' own channel layers find the subscription the data is addressed to
// (packed channel messages on the socket peer, binary ones on the
// shared-memory peer), and an MSA subscription of this process hears it
// through its subject node.
struct Heard {
  int listener;
  std::string subject;
  bool operator==(const Heard& o) const { return listener == o.listener && subject == o.subject; }
};
std::vector<Heard> heard;
void OnTagged(void* data, unsigned len, void* closure) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  if (len >= 92) heard.push_back({static_cast<int>(reinterpret_cast<intptr_t>(closure)),
                                  SubjectAt(Bytes(b, b + len))});
}
std::vector<std::string> msaHeard;
void OnMsa(msa_channel, void*, msa_message* m) {
  msaHeard.push_back(msa_printable_subject(&m->subject));
}

TEST(MsaCiServer, AbsentPartsOfASubscriptionTakeAnyValueAtTheServer) {
  const char* listens[] = {"W.B.C.", "W..C.D", ".B.C.D", "W.B.C.D", "W...", "V.B.C."};
  struct Row {
    const char* published;
    std::vector<int> listeners;  // indexes into listens that hear it
  };
  const Row rows[] = {
      {"W.B.C.D", {0, 1, 2, 3, 4}},
      {"W.B.C.E", {0, 4}},
      {"W.X.C.D", {1, 4}},
      {"Y.B.C.D", {2}},
      {"W.B.E.D", {4}},
      {"W.B.C.", {0, 4}},  // published on the absent-part channel itself
      {"V.B.C.D", {2, 5}},
      {"Z.Q.R.S", {}},
  };
  heard.clear();
  msaHeard.clear();
  const int kCount = sizeof listens / sizeof listens[0];
  // Listener l of the socket peer is tagged l, of the shared-memory peer
  // 10 + l.
  MoxChannels* peers[2] = {w->peer.get(), w->shmPeer.get()};
  alignas(8) static char values[16][32];
  std::vector<std::pair<MoxChannels*, ChannelValue*>> handles;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kCount; ++i) {
      msa_subject* subject = msa_make_string_subject(listens[i], '.');
      ASSERT_NE(nullptr, subject) << listens[i];
      ChanSel sel = hash_subject(subject) | MSA_DEFAULT_STACK;
      uint32_t host = chan_OwnHost();
      char* v = values[p * kCount + i];
      cv_CreateInet(2, &sel, 0, reinterpret_cast<char*>(&host), reinterpret_cast<ChannelValue*>(v));
      ChannelValue* h = nullptr;
      ASSERT_EQ(0, peers[p]->Subscribe(reinterpret_cast<ChannelValue*>(v), OnTagged,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(10 * p + i)),
                                       &h));
      handles.emplace_back(peers[p], h);
    }
    peers[p]->Flush(true);
  }
  // An MSA subscription of this process with the first part left out.
  msa_channel sub = msa_create();
  ASSERT_NE(nullptr, sub);
  ASSERT_EQ(0, msa_set_msg_proc(sub, OnMsa, nullptr));
  msa_subject* absentFirst = msa_make_string_subject(".B.C.D", '.');
  ASSERT_NE(nullptr, msa_subscribe(sub, absentFirst, nullptr));
  msa_channel pub = msa_create();
  ASSERT_NE(nullptr, pub);
  std::vector<Heard> expected;
  for (const Row& r : rows) {
    ASSERT_EQ(0, rti_publish_msa(pub, r.published, MSA_FORMAT_BUFFER, "x", 1, 0)) << r.published;
    const std::string printable = msa_printable_subject(msa_make_string_subject(r.published, '.'));
    for (int p = 0; p < 2; ++p)
      for (int l : r.listeners) expected.push_back({10 * p + l, printable});
  }
  // A closing publication, heard by every listener of W.B.C.D.
  ASSERT_EQ(0, rti_publish_msa(pub, "W.B.C.D", MSA_FORMAT_BUFFER, "end", 3, 0));
  for (int p = 0; p < 2; ++p)
    for (int l : {0, 1, 2, 3, 4}) expected.push_back({10 * p + l, "W.B.C.D"});
  // An extra copy shows as a difference below, a missing one as well (after
  // the wait runs out).
  RunUntil([&expected] { return heard.size() >= expected.size() && msaHeard.size() >= 4; });
  // Each listener hears in publication order.
  auto byListener = [](std::vector<Heard> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Heard& a, const Heard& b) { return a.listener < b.listener; });
    return v;
  };
  auto show = [](const std::vector<Heard>& v) {
    std::string t;
    for (const Heard& h : v) t += std::to_string(h.listener) + ":" + h.subject + " ";
    return t;
  };
  EXPECT_EQ(show(byListener(expected)), show(byListener(heard)));
  // The MSA subscription: the three publications on B.C.D with any first part,
  // then the closing one.
  EXPECT_EQ((std::vector<std::string>{"W.B.C.D", "Y.B.C.D", "V.B.C.D", "W.B.C.D"}), msaHeard);
  for (auto& h : handles) h.first->Unsubscribe(h.second);
  msa_destroy(sub);
  msa_destroy(pub);
}

// A heartbeat watcher with an empty host listens on the subject channel
// whose host field is all ones; the heartbeat of a named host (this one)
// reaches it through the server. A watcher of another application does not
// hear it.
TEST(MsaCiServer, EmptyHostWatcherHearsANamedHost) {
  DQA_Session* s = nullptr;
  ASSERT_EQ(0, DQA_SessionCreate(&s, "FEEDAPPLICATION", "named", 3));
  const std::string host(reinterpret_cast<const char*>(s->payload) + 46);
  ASSERT_FALSE(host.empty());
  beats.clear();
  DQA_Subscription* any = nullptr;
  DQA_Subscription* other = nullptr;
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&any, "FEEDAPPLICATION", "", OnBeat, nullptr));
  ASSERT_EQ(0, DQA_SubscribeToHeartbeats(&other, "OTHERAPP", "", OnBeat, nullptr));
  ASSERT_EQ(0, DQA_SendHeartbeat(s));
  ASSERT_TRUE(RunUntil([] { return !beats.empty(); }));
  // A second one: the first has long passed any other channel.
  ASSERT_EQ(0, DQA_SendHeartbeat(s));
  ASSERT_TRUE(RunUntil([] { return beats.size() >= 2; }));
  const std::string beat = "FEEDAPPLICATION|" + host + "|3|named";
  EXPECT_EQ((std::vector<std::string>{beat, beat}), beats);
  EXPECT_EQ(0, DQA_UnsubscribeToHeartbeats(&any));
  EXPECT_EQ(0, DQA_UnsubscribeToHeartbeats(&other));
  EXPECT_EQ(0, DQA_SessionDestroy(&s));
}

TEST(MsaCiServer, MissingTokenIsReported) {
  w->WriteTokens("7 quor\n");
  Capture out;
  msa_channel c = msa_create();
  EXPECT_EQ(
      "Can't find 'msa' token in 'service.tokens'\nYou will not receive point-to-point messages\n",
      out.Text());
  if (c != nullptr) msa_destroy(c);
  w->WriteTokens("7 quor\n9 msa\n");
}

}  // namespace
