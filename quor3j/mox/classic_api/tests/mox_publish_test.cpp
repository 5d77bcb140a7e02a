// Publications of the classic interface in a process of its own with the
// entitlement checks bypassed and no forms dictionary at first: create
// properties and refusals, the page-update parameters, subject matching of
// both disciplines, the BUFFER limits checked before anything is sent,
// handle properties and releases deferred by a traversal. Nothing here
// reaches the channel server (the legacy publish is exercised through
// ciserver in q3_classic_api_pub_ciserver_tests).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_msa_int.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_publish.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/forms/mox_forms.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

// Shared by the environment, which creates and deletes it, and by
// BufferLimitsCheckedBeforeSending, which writes a dictionary through it partway through the run.
TempPath* g_tmp = nullptr;

// gtest calls SetUp once before the first test and TearDown once after the last, so the tests
// share one initialized library. State they leave behind, such as the destination text or a loaded
// form class, carries over to the tests that follow.
class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    g_tmp = new TempPath();
    g_tmp->Write("mox_api.cf", "ENTITLEMENTS_VERSION 3;\nDISABLE_DQA 1;\n");
    Capture out;
    ASSERT_EQ(MOX_OK, Mox_Initialize(MOX_PROP_ENTL_BYPASS, 1, 0));
    // Point-to-point channels without a channel server: sends fail.
    msa_unpiped_channels_for_test(1);
  }
  void TearDown() override {
    delete g_tmp;
    g_tmp = nullptr;
  }
};
// Registration happens during static initialization, ahead of RUN_ALL_TESTS. gtest takes ownership
// of the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

// Tests hand their records to Keep, and TearDown destroys the ones still live and then requires an
// empty publication list. A record that leaks therefore fails the test that made it and not a
// later one.
class MoxPublish : public ::testing::Test {
 protected:
  void TearDown() override {
    // Some tests destroy a kept record themselves, and a second destroy answers
    // MOX_ERR_BAD_HANDLE, hence the liveness check first.
    for (Pub_mox_node* r : made_)
      if (mox_pub_live(r)) EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
    EXPECT_EQ(nullptr, mox_state.publications.first);
  }
  // Stores the pointer's current value, so it has to be called after the create has filled it in.
  // Null is ignored.
  Pub_mox_node* Keep(Pub_mox_node* r) {
    if (r != nullptr) made_.push_back(r);
    return r;
  }
  std::vector<Pub_mox_node*> made_;
};

TEST_F(MoxPublish, CreateRefusalsLeaveNoRecord) {
  // Each row spoils one argument and leaves the others acceptable, so the code names the check
  // that refused. The two item rows separate the limits: "ABCDEFGH.ABCDEFGH.ABCD.E" is exactly 24
  // characters and passes the total, but its first three parts take 8+1+8+1+4 = 22, over 19. The
  // row before it is 28 characters long.
  struct Case {
    const char* name;
    const char* subject;
    int format;
    int discipline;
    int domain;
    Mox_Errors want;
  } cases[] = {
      {"null subject", nullptr, MOX_DATA_FORMAT_FORM, 1, 0, MOX_ERR_NULL_SUBJECT},
      {"five parts", "A.B.C.D.E", MOX_DATA_FORMAT_FORM, 1, 0, MOX_ERR_SUBJECT_TOO_LONG},
      {"item subject over 24", "ABCDEFGH.ABCDEFGH.ABC.DEFGHI", MOX_DATA_FORMAT_FORM, 0, 0,
       MOX_ERR_SUBJECT_TOO_LONG},
      {"item head over 19", "ABCDEFGH.ABCDEFGH.ABCD.E", MOX_DATA_FORMAT_FORM, 0, 0,
       MOX_ERR_SUBJECT_TOO_LONG},
      {"format 1003", "A.B", 1003, 1, 0, MOX_ERR_BAD_ARGUMENT},
      {"discipline 2", "A.B", MOX_DATA_FORMAT_FORM, 2, 0, MOX_ERR_BAD_ARGUMENT},
      {"domain 3", "A.B", MOX_DATA_FORMAT_FORM, 1, 3, MOX_ERR_BAD_DISTRIB_DOMAIN},
      {"domain -1", "A.B", MOX_DATA_FORMAT_FORM, 1, -1, MOX_ERR_BAD_DISTRIB_DOMAIN},
  };
  // Sized and aligned like a record, so the pointer given to create is non-null yet refers to
  // memory the test owns.
  alignas(Pub_mox_node) unsigned char junk[sizeof(Pub_mox_node)] = {};
  for (const Case& c : cases) {
    Pub_mox_node* r = reinterpret_cast<Pub_mox_node*>(junk);  // must become null
    // The trailing arguments are property and value pairs closed by a 0: 1 carries the discipline
    // and 43 the domain. A 0 in a value position, as for domain 0, does not end the list.
    EXPECT_EQ(c.want,
              Mox_PublishCreate(&r, c.subject, c.format, nullptr, 1, c.discipline, 43, c.domain, 0))
        << c.name;
    EXPECT_EQ(nullptr, r) << c.name;
  }
  EXPECT_EQ(nullptr, mox_state.publications.first);
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT,
            Mox_PublishCreate(nullptr, "A.B", MOX_DATA_FORMAT_FORM, nullptr, 0));
}

TEST_F(MoxPublish, UnknownPropertyAcceptedAtCreateRefusedAtPagePublish) {
  Pub_mox_node* r = nullptr;
  // Create passes over 77 together with its value 5 and goes on to 9 with 2. That this second pair
  // took effect shows below, where publish reads its own property list.
  ASSERT_EQ(MOX_OK,
            Mox_PublishCreate(&r, "EQ.IBM.N", MOX_DATA_FORMAT_FORM, nullptr, 77, 5, 9, 2, 0));
  Keep(r);
  ASSERT_TRUE(mox_pub_live(r));
  EXPECT_EQ(MOX_ERR_UNSUPPORTED_PROPERTY, Mox_Publish(r, "EQ.IBM.N", nullptr, 0, 77, 1, 0));
  // 48 is skipped with its value, before the unknown number.
  EXPECT_EQ(MOX_ERR_UNSUPPORTED_PROPERTY, Mox_Publish(r, "EQ.IBM.N", nullptr, 0, 48, 1, 77, 1, 0));

  // Outside page modes 2 and 3 the per-call properties are not read.
  Pub_mox_node* plain = nullptr;
  // Without property 9 the null data is what gets refused. Had 77 been read, the answer would have
  // been MOX_ERR_UNSUPPORTED_PROPERTY.
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&plain, "EQ.IBM.N", MOX_DATA_FORMAT_FORM, nullptr, 0));
  Keep(plain);
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(plain, "EQ.IBM.N", nullptr, 0, 77, 1, 0));
}

TEST_F(MoxPublish, PageParametersTwentySixToTwentyEightGoTogether) {
  Pub_mox_node* r = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "EQ.IBM.N", MOX_DATA_FORMAT_FORM, nullptr, 9, 2, 0));
  Keep(r);
  int16_t offsets[1] = {0};
  int16_t lengths[1] = {4};
  const void* data[1] = {"abcd"};
  // The call below passes 26, 27 and 28 for each row; a null value is what makes a parameter count
  // as absent.
  struct Case {
    const char* name;
    const int16_t* offsets;
    const int16_t* lengths;
    const void* const* data;
  } incomplete[] = {
      {"26 and 27", offsets, lengths, nullptr},
      {"26 only", offsets, nullptr, nullptr},
      {"27 and 28", nullptr, lengths, data},
      {"28 only", nullptr, nullptr, data},
  };
  for (const Case& c : incomplete) {
    // A new capture for each row, so the comparison sees the message of that one publish and would
    // notice a second line.
    Capture out;
    EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(r, "EQ.IBM.N", nullptr, 0, 20, 1, 24, 1, 26,
                                                c.offsets, 27, c.lengths, 28, c.data, 0))
        << c.name;
    EXPECT_EQ("Mox API: Incomplete set of page update parameters\n", out.Text()) << c.name;
  }
}

TEST_F(MoxPublish, SubjectMustMatchThePublication) {
  Pub_mox_node* item = nullptr;
  // Property 1 with value 0 selects the item discipline. The second record leaves it out and gets
  // 1, the default that HandleProperties reads back.
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&item, "A.B..D", MOX_DATA_FORMAT_BUFFER, nullptr, 1, 0, 0));
  Keep(item);
  // The empty third part of "A.B..D" is the wildcard. It accepts X in "A.B.X.D", while the other
  // parts must be equal: "A.C.X.D" fails at the second, "A.B.X.E" at the fourth, and "A.B.X" has
  // no fourth part.
  EXPECT_EQ(1, item->wildcard);
  Pub_mox_node* legacy = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&legacy, "A.B..D", MOX_DATA_FORMAT_BUFFER, nullptr, 0));
  Keep(legacy);
  const char bytes[8] = "payload";
  struct Case {
    Pub_mox_node* r;
    const char* subject;
    Mox_Errors want;
  } cases[] = {
      // No channel server: what gets past the checks fails in the
      // point-to-point layer.
      {item, "A.B.X.D", MOX_ERR_MSA},
      {item, "A.C.X.D", MOX_ERR_BAD_ARGUMENT},
      {item, "A.B.X.E", MOX_ERR_BAD_ARGUMENT},
      {item, "A.B.X", MOX_ERR_BAD_ARGUMENT},
      {item, nullptr, MOX_ERR_NULL_SUBJECT},
      {item, "A.B.C.D.E", MOX_ERR_SUBJECT_TOO_LONG},
      // The legacy protocol publishes no wildcard subject.
      {legacy, "A.B..D", MOX_ERR_BAD_ARGUMENT},
      {legacy, "A.C.X.D", MOX_ERR_BAD_ARGUMENT},
  };
  // One row has a null subject, which must not be streamed as a C string, so the failure message
  // substitutes a text.
  for (const Case& c : cases)
    EXPECT_EQ(c.want, Mox_Publish(c.r, c.subject, bytes, 7, 0)) << (c.subject ? c.subject : "null");
  // The subject matches here, so the refusal comes from null data with a non-zero length.
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(item, "A.B.X.D", nullptr, 7, 0));
}

TEST_F(MoxPublish, BufferLimitsCheckedBeforeSending) {
  Pub_mox_node* item = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&item, "P.Q.R.S", MOX_DATA_FORMAT_BUFFER, nullptr, 1, 0, 0));
  Keep(item);
  // One byte more than the item limit of 20480, so even the refused length describes memory that
  // exists. MOX_ERR_MSA for 20480 means the length check let it through.
  std::vector<char> big(20481, 'x');
  EXPECT_EQ(MOX_ERR_MSA, Mox_Publish(item, "P.Q.R.S", big.data(), 20480, 0));
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(item, "P.Q.R.S", big.data(), 20481, 0));
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(item, "P.Q.R.S", big.data(), -1, 0));

  // No "BUFFER_DATA" class: the legacy limit is 256 bytes, and it is looked
  // up once, so a class that appears later changes nothing.
  ASSERT_EQ(nullptr, formclass_get_handle_by_name("BUFFER_DATA"));
  Pub_mox_node* legacy = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&legacy, "P.Q.R.S", MOX_DATA_FORMAT_BUFFER, nullptr, 0));
  Keep(legacy);
  // This publish has to come before the class is loaded, because it makes sure the 256-byte limit
  // is already settled.
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(legacy, "P.Q.R.S", big.data(), 257, 0));
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(legacy, "P.Q.R.S", big.data(), -5, 0));
  g_tmp->Write("buffer.cf", "BUFFER_DATA { CLASS_ID 14; DATA_TYPE opaque; DATA_SIZE 1024; }\n");
  ASSERT_EQ(0, formclass_create_classes_from_file(g_tmp->Path("buffer.cf").c_str()));
  // 300 bytes would fit the 1024 of the class just loaded, so the refusal shows that the earlier
  // limit of 256 still holds.
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(legacy, "P.Q.R.S", big.data(), 300, 0));
}

// The callback receives only the handle and the code, so its results are gathered in a global,
// which the test clears before use.
std::vector<std::pair<Pub_mox_node*, int>> g_pubErrors;
void OnPubError(Pub_mox_node* h, int code) { g_pubErrors.push_back({h, code}); }

TEST_F(MoxPublish, ChannelErrorsReachTheErrorCallbackMapped) {
  Pub_mox_node* r = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "P.Q.R.S", MOX_DATA_FORMAT_FORM, nullptr, 1, 0, 6,
                                      OnPubError, 0));
  Keep(r);
  g_pubErrors.clear();
  // The sink is called directly, with the record as its user pointer, so no channel has to fail.
  // Codes 13, 14 and 3 must arrive translated, in that order.
  for (int code : {13, 14, 3}) mox_error_sink(r, code);
  ASSERT_EQ(3u, g_pubErrors.size());
  EXPECT_EQ(std::make_pair(r, static_cast<int>(MOX_ERR_SLOW_CONSUMER)), g_pubErrors[0]);
  EXPECT_EQ(std::make_pair(r, static_cast<int>(MOX_ERR_DAEMON_PROTOCOL_ERROR)), g_pubErrors[1]);
  EXPECT_EQ(std::make_pair(r, static_cast<int>(MOX_ERR_COMM_DAEMON)), g_pubErrors[2]);
  // Without a callback, and after the release, nothing happens.
  ASSERT_EQ(MOX_OK, Mox_SetProp(r, 6, 0));
  mox_error_sink(r, 13);
  ASSERT_EQ(MOX_OK, Mox_PublishDestroy(r));
  mox_error_sink(r, 13);
  // One check covers both silent calls: the count is still the 3 from the loop above.
  EXPECT_EQ(3u, g_pubErrors.size());
}

TEST_F(MoxPublish, DestinationIsProcessWideAndKept) {
  // Holds only while no earlier test in this process has set property 8, since the value outlives
  // the publication that set it.
  EXPECT_EQ(nullptr, destination);
  Pub_mox_node* a = nullptr;
  {
    // The string is overwritten and then goes out of scope, so "desk7" can be read afterwards only
    // from a copy.
    std::string host = "desk7";
    ASSERT_EQ(MOX_OK,
              Mox_PublishCreate(&a, "EQ.IBM", MOX_DATA_FORMAT_FORM, nullptr, 8, host.c_str(), 0));
    host.assign(40, 'x');  // the caller's text changes afterwards
  }
  Keep(a);
  ASSERT_NE(nullptr, destination);
  EXPECT_STREQ("desk7", destination);
  Pub_mox_node* b = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&b, "EQ.IBM", MOX_DATA_FORMAT_FORM, nullptr, 0));
  Keep(b);
  EXPECT_STREQ("desk7", destination);
}

TEST_F(MoxPublish, HandleProperties) {
  Pub_mox_node* r = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "EQ.IBM", MOX_DATA_FORMAT_BUFFER, nullptr, 2, "DESK", 6,
                                      OnPubError, 37, 0, 38, 1, 39, 0, 43, 2, 0));
  Keep(r);
  // No row expects -1, so a first get that reports success without writing a value is caught.
  intptr_t v = -1;
  struct Get {
    int property;
    intptr_t want;
  } gets[] = {
      {1, 1},
      {3, MOX_DATA_FORMAT_BUFFER},
      {4, 0},
      {6, reinterpret_cast<intptr_t>(&OnPubError)},
      {7, reinterpret_cast<intptr_t>(r->subject)},
      {37, 0},
      {38, 1},
      {39, 0},
      {43, 2},
      {48, 1},  // the process-wide bypass of this process
  };
  for (const Get& g : gets) {
    ASSERT_EQ(MOX_OK, Mox_GetProp(r, g.property, &v)) << g.property;
    EXPECT_EQ(g.want, v) << g.property;
  }
  ASSERT_EQ(MOX_OK, Mox_GetProp(r, 2, &v));
  EXPECT_STREQ("DESK", reinterpret_cast<const char*>(v));
  for (int p : {5, 11, 31, 49, 77}) EXPECT_EQ(MOX_ERR_UNSUPPORTED_PROPERTY, Mox_GetProp(r, p, &v));

  // Setting 37 changes 37 only; byte-wide values keep their low byte.
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 37, 0x102));
  // 0x102 is 258; its low byte is 0x02, so 2 is read back.
  ASSERT_EQ(MOX_OK, Mox_GetProp(r, 37, &v));
  EXPECT_EQ(2, v);
  ASSERT_EQ(MOX_OK, Mox_GetProp(r, 38, &v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 38, 2));
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 39, 1));
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 6, 0));
  // Of these, 1, 2, 3, 4, 7 and 43 can be read but not changed after create; 5, 11, 31 and 49 are
  // refused both ways.
  for (int p : {1, 2, 3, 4, 5, 7, 11, 31, 43, 49})
    EXPECT_EQ(MOX_ERR_UNSUPPORTED_PROPERTY, Mox_SetProp(r, p, 1)) << p;
  {
    Capture out;
    // The low byte of 0x100 is 0, so the non-zero argument is stored as 0 and the message says
    // inactive. The value 1 further down prints active.
    EXPECT_EQ(MOX_OK, Mox_SetProp(r, 48, 0x100));
    EXPECT_EQ("Mox_SetProp(EQ.IBM) forcing entitlement checking to inactive\n", out.Text());
  }
  ASSERT_EQ(MOX_OK, Mox_GetProp(r, 48, &v));
  EXPECT_EQ(0, v);
  {
    Capture out;
    EXPECT_EQ(MOX_OK, Mox_SetProp(r, 48, 1));
    EXPECT_EQ("Mox_SetProp(EQ.IBM) forcing entitlement checking to active\n", out.Text());
  }
}

TEST_F(MoxPublish, DestroyAndBadHandles) {
  Pub_mox_node* r = nullptr;
  ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "EQ.IBM", MOX_DATA_FORMAT_FORM, nullptr, 0));
  EXPECT_EQ(MOX_OK, Mox_PublishDestroy(r));
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_PublishDestroy(r));
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_PublishDestroy(nullptr));
  // A released handle gets a different code depending on the call: publish reports a bad argument,
  // while destroy and the property getter report a bad handle.
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(r, "EQ.IBM", "x", 1, 0));
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Publish(nullptr, "EQ.IBM", "x", 1, 0));
  intptr_t v = 0;
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_GetProp(r, 1, &v));
}

struct Walk {
  std::vector<std::pair<int, void*>> seen;
  Pub_mox_node* destroyInVisit = nullptr;
  bool stopAtFirst = false;
};

// Logs the kind and handle of each call. Kind 2 is a publication, and kind 0 is the closing call,
// logged with a null handle. A non-zero return ends the walk and becomes the result of
// _mox_Traverse.
int Visit(void* user, void** handle, int kind, int) {
  Walk* w = static_cast<Walk*>(user);
  w->seen.push_back({kind, handle != nullptr ? *handle : nullptr});
  if (kind == 2 && w->destroyInVisit != nullptr) {
    EXPECT_EQ(MOX_OK, Mox_PublishDestroy(w->destroyInVisit));
    // Still linked and live until the walk ends.
    EXPECT_TRUE(mox_pub_live(w->destroyInVisit));
    // Cleared so that the destroy happens once; the visit to a later publication would otherwise
    // repeat it.
    w->destroyInVisit = nullptr;
  }
  return kind == 2 && w->stopAtFirst ? 7 : 0;
}

TEST_F(MoxPublish, DestroyInsideATraversalIsDeferred) {
  Pub_mox_node* p[3] = {nullptr, nullptr, nullptr};
  // The loop variable is a reference to the array's pointer, so create fills p itself. The walks
  // below visit the records in this creation order.
  for (auto*& r : p) {
    ASSERT_EQ(MOX_OK, Mox_PublishCreate(&r, "EQ.IBM", MOX_DATA_FORMAT_FORM, nullptr, 0));
    Keep(r);
  }
  // Subscriptions only (bit 0): no publication is visited.
  Walk subsOnly;
  // The mask picks the lists: 1 is subscriptions, 2 is publications, 3 is both. This test creates
  // no subscription, so only the closing call is logged.
  EXPECT_EQ(0, _mox_Traverse(Visit, &subsOnly, 1u));
  ASSERT_EQ(1u, subsOnly.seen.size());
  EXPECT_EQ(0, subsOnly.seen[0].first);

  // The first visit destroys the second record: it is skipped and released
  // by the walk, the closing call still comes.
  Walk w;
  w.destroyInVisit = p[1];
  EXPECT_EQ(0, _mox_Traverse(Visit, &w, 3u));
  ASSERT_EQ(3u, w.seen.size());
  EXPECT_EQ(std::make_pair(2, static_cast<void*>(p[0])), w.seen[0]);
  EXPECT_EQ(std::make_pair(2, static_cast<void*>(p[2])), w.seen[1]);
  EXPECT_EQ(std::make_pair(0, static_cast<void*>(nullptr)), w.seen[2]);
  EXPECT_FALSE(mox_pub_live(p[1]));

  // A visit that stops the walk after destroying a later record: no closing
  // call, and the deferred release still happens when the walk ends.
  Walk stop;
  // p[0] and p[2] are left, so the visit to p[0] destroys the tail of the list and then returns 7.
  stop.destroyInVisit = p[2];
  stop.stopAtFirst = true;
  EXPECT_EQ(7, _mox_Traverse(Visit, &stop, 2u));
  ASSERT_EQ(1u, stop.seen.size());
  EXPECT_FALSE(mox_pub_live(p[2]));
  EXPECT_TRUE(mox_pub_live(p[0]));
  // With the middle and then the last record unlinked, p[0] must be both ends of the list.
  // TearDown releases it.
  EXPECT_EQ(static_cast<void*>(p[0]), mox_state.publications.first);
  EXPECT_EQ(static_cast<void*>(p[0]), mox_state.publications.last);
}

}  // namespace
