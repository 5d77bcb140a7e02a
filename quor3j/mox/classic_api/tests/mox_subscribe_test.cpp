// Subscriptions of the classic interface in a process of its own
// (entitlement version 2, access lists from tests/fixtures/subscribe):
// subscribe properties and refusals, legacy records delivered as Mox_msg
// records through the record-level layer, status mapping, BUFFER records,
// snapshot-only and DROP cancellation, the refused-delivery roads, and the
// traversal with releases deferred.
//
// No channel server runs here: the legacy subscribe fails with its own code,
// the record stays, and each test hangs a record-level node that was
// made without subscribing under it and feeds it records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_props.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_notify_int.h"
#include "mox/legacy/legacy_qrm_int.h"
#include "mox/legacy/legacy_subject_int.h"

namespace {

using classic_test::Capture;
using classic_test::ReadFile;
using classic_test::TempPath;

// Record bytes as they travel, unsigned so that values such as 0xFF survive shifts and comparisons
// without sign extension.
typedef std::vector<unsigned char> Bytes;

// Values up to kLast are field ids and the rest are record types. They have to match the class ids
// in the loaded classes.cf, because the tests compare them with ids read back from live forms
// through IdOf.
enum {
  kMsgType = 10,
  kRecType = 11,
  kSeqNo = 12,
  kRecStatus = 13,
  kBufferData = 14,
  kBufferLen = 15,
  kLast = 32,
  kControl = 101,
  kBuffer = 102,
  kQuote = 110
};

TempPath* g_tmp = nullptr;

// Prepares the process once for all tests. The order matters: both .cf files must exist and the
// form classes must be loaded before Mox_Initialize runs, and a failed ASSERT leaves SetUp before
// the later steps.
class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    g_tmp = new TempPath();
    g_tmp->Write("mox_api.cf", "ENTITLEMENTS_VERSION 2;\nDISABLE_DQA 1;\n");
    g_tmp->Write("Entitle.cf", ReadFile(std::string(Q3_CLASSIC_API_SOURCE_DIR) +
                                        "/tests/fixtures/subscribe/Entitle.cf"));
    // The legacy classes, with a BUFFER record that carries the four
    // header fields before its data and length (six changed fields).
    std::string classes = ReadFile(std::string(Q3_CLASSIC_SOURCE_DIR) +
                                   "/quor3j/mox/legacy/tests/fixtures/legacy_classes.cf");
    // The search text must match the fixture file exactly, including its four leading spaces. The
    // first occurrence is taken, and the ASSERT below stops before an insert at npos, which would
    // throw.
    const std::string from = "    BUFFER_DATA { FIELD_CLASS_NAME BUFFER_DATA; }";
    const size_t at = classes.find(from);
    ASSERT_NE(std::string::npos, at);
    classes.insert(at,
                   "    MSG_TYPE { FIELD_CLASS_NAME MSG_TYPE; }\n"
                   "    REC_TYPE { FIELD_CLASS_NAME REC_TYPE; }\n"
                   "    SEQ_NO { FIELD_CLASS_NAME SEQ_NO; }\n"
                   "    REC_STATUS { FIELD_CLASS_NAME REC_STATUS; }\n");
    g_tmp->Write("classes.cf", classes);
    ASSERT_EQ(0, formclass_create_classes_from_file(g_tmp->Path("classes.cf").c_str()));
    Capture out;
    ASSERT_EQ(MOX_OK, Mox_Initialize(0));
  }
  void TearDown() override {
    delete g_tmp;
    g_tmp = nullptr;
  }
};
// Registration happens while namespace-scope variables are initialised, before the tests run.
// GoogleTest takes ownership of the Setup object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

// Appends the low 16 bits of v, high byte first: 0x0102 gives 01 02. Higher bits are dropped, so
// Record splits its 32-bit length into two calls.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// A legacy record: u32 format 4, u32 length, the KForm (header pairs, fields).
struct KForm {
  Bytes b;
  // Starts the form with four id and value pairs of 16 bits each, 16 bytes in all. Their order is
  // fixed, with the status pair last at offset 12.
  KForm(unsigned msgType, unsigned recType, unsigned seq = 0, unsigned status = 0) {
    const unsigned pairs[8] = {kMsgType, msgType, kRecType,   recType,
                               kSeqNo,   seq,     kRecStatus, status};
    for (unsigned v : pairs) Put16(b, v);
  }
  // Writes the id and the raw bytes but no length, so data must have the size the reader expects
  // for that id. Returning *this lets calls be chained up to Record().
  KForm& Field(unsigned id, const Bytes& data) {
    Put16(b, id);
    b.insert(b.end(), data.begin(), data.end());
    // Keeps the next id on an even offset. The buffer is even before each field, so only data of
    // odd length gets a zero byte.
    if (b.size() & 1) b.push_back(0);
    return *this;
  }
  // Puts the 8-byte record header in front of a copy of the form. With one 4-byte field the form
  // has 16 + 2 + 4 = 22 bytes, so the length word is 22 and the record has 30 bytes. The KForm
  // itself is unchanged and can be reused.
  Bytes Record() const {
    Bytes r;
    Put16(r, 0);
    Put16(r, 4);
    Put16(r, static_cast<unsigned>(b.size() >> 16));
    Put16(r, static_cast<unsigned>(b.size() & 0xFFFF));
    r.insert(r.end(), b.begin(), b.end());
    return r;
  }
};

// Gives the n low bytes of v, most significant first. BE(5, 2) is 00 05, and BE(0xFFFF, 2) is FF
// FF, which a signed 16-bit reader takes as -1.
Bytes BE(uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

// The four header fields as fields of a BUFFER record.
KForm& Buf(KForm&& k) {
  // The static copy lets the returned reference outlive the temporary passed in. The next call
  // overwrites it, so a chain must end in Record(), which copies the bytes, before Buf is used
  // again.
  static KForm keep(0, 0);
  keep = k;
  // These field values are fixed: MSG_TYPE is 1 here even when the header pair in k says 0. The
  // four fields count towards the six that a complete BUFFER record changes.
  return keep.Field(kMsgType, BE(1, 2))
      .Field(kRecType, BE(kBuffer, 2))
      .Field(kSeqNo, BE(0, 2))
      .Field(kRecStatus, BE(0, 2));
}

// Takes the class id out of the form header by masking off the other header bits, so that changed
// fields can be compared with the ids above.
int IdOf(Form* f) { return form_get(f, FORM_ATTR_HEADER) & static_cast<int>(FORM_ID_MASK); }

// What a data callback saw.
struct Got {
  Sub_mox_node* handle;
  std::string subject;
  int format;
  // The pointer as delivered, not a copy. Tests compare it with the form of the node underneath,
  // and one reads the CONTROL form through it after Send has returned.
  void* data;
  // One word with two meanings: the address of the class name for FORM messages, the number of
  // data bytes for BUFFER messages. The format has to be checked before it is used.
  intptr_t classOrLength;
  std::string className;
  std::vector<int> fieldIds;
  void* closure;
  int msgType, recType, seqNo, status, action, discipline;
  std::string text;
  Bytes kformHead;  // first 24 bytes of the KForm buffer
  bool partialFlags;
  std::string bytes;  // BUFFER: the data
};
// OnData and OnError append here in call order, so a test can check both what arrived and that
// nothing arrived. The fixture empties both vectors before each test.
std::vector<Got> got;
std::vector<std::pair<Sub_mox_node*, int>> errors;
bool unsubscribeInCallback = false;

// Copies the strings, field ids and leading bytes out of the message, so that the checks can run
// after Send has returned and do not depend on how long the message lives.
void OnData(Sub_mox_node* h, Mox_msg* m) {
  Got g{};
  g.handle = h;
  g.subject = m->subject != nullptr ? m->subject : "";
  g.format = m->dataFormat;
  g.data = m->data;
  g.classOrLength = m->classNameOrLength;
  // The word may be cast to a string only for FORM messages. For a BUFFER message it is a length,
  // and reading it as an address would crash.
  if (m->dataFormat == MOX_DATA_FORMAT_FORM && m->classNameOrLength != 0)
    g.className = reinterpret_cast<const char*>(m->classNameOrLength);
  if (m->dataFormat == MOX_DATA_FORMAT_BUFFER && m->data != nullptr)
    g.bytes.assign(static_cast<const char*>(m->data), static_cast<size_t>(m->classNameOrLength));
  // Tests the array pointer as well as the count, so a message that gives a count without an array
  // yields an empty list.
  for (int i = 0; i < m->numChanged && m->changedFields != nullptr; ++i)
    g.fieldIds.push_back(IdOf(m->changedFields[i]));
  g.closure = m->closure;
  g.msgType = m->msgType;
  g.recType = m->recType;
  g.seqNo = m->seqNo;
  g.status = m->recStatus;
  g.action = m->action;
  g.discipline = m->discipline;
  g.text = m->statusText != nullptr ? m->statusText : "";
  // Takes 24 bytes without looking at a length, so a non-null buffer must hold at least that many:
  // an 8-byte header and the four 4-byte header pairs.
  if (m->kformBuffer != nullptr) g.kformHead.assign(m->kformBuffer, m->kformBuffer + 24);
  g.partialFlags = m->partialFlags != nullptr;
  got.push_back(g);
  // Comes last because h may be gone after this call. The message has already been saved in got,
  // and neither h nor m is touched again.
  if (unsubscribeInCallback) Mox_UnSubscribe(h);
}

void OnError(Sub_mox_node* h, int code) { errors.push_back({h, code}); }

// Counts by walking the library's own list, so cancelled records that have not been released are
// included.
int CountSubs() {
  int n = 0;
  for (MOX_listOpElem* e = mox_state.subscriptions.first; e != nullptr; e = e->next) ++n;
  return n;
}

class MoxSubscribe : public ::testing::Test {
 protected:
  // These are process-wide variables, and a test that stops at a failed ASSERT may leave them
  // changed. Resetting them here keeps one test from affecting the next.
  void SetUp() override {
    got.clear();
    errors.clear();
    unsubscribeInCallback = false;
    Mapstatus = 0;
    UseNewEntitlements = 0;
  }
  void TearDown() override {
    // A test may already have released some of these records, so each pointer is checked with
    // mox_sub_live before it is dereferenced. Only records that went through Attach are listed; a
    // test must release others itself or the count below fails.
    for (Sub_mox_node* r : made_)
      if (mox_sub_live(r)) {
        if (r->underlying != nullptr) {
          rti_node_release(static_cast<Rti_node*>(r->underlying));
          // Cleared before the record is deleted, so that the deletion does not find a pointer to
          // a node already released.
          r->underlying = nullptr;
        }
        sub_mox_node_delete(r);
      }
    EXPECT_EQ(0, CountSubs());
    Mapstatus = 0;
    UseNewEntitlements = 0;
  }
  // Hangs a record-level node that was made without subscribing under a
  // record whose legacy subscribe could not open its channel.
  Sub_mox_node* Attach(Mox_Errors rc, Sub_mox_node* r) {
    // A code above 23 shows that the call got past the checks of this interface and failed in the
    // layer below. A refusal for permission or a bad argument would not leave a record to attach
    // to.
    EXPECT_GT(static_cast<int>(rc), 23);  // the legacy subscribe's own code
    EXPECT_TRUE(mox_sub_live(r));
    if (!mox_sub_live(r)) return nullptr;
    made_.push_back(r);
    EXPECT_EQ(nullptr, r->underlying);
    // The node underneath always works with forms. A BUFFER subscription therefore gets the class
    // named BUFFER in place of its own formClass, and mox_nrti_sink receives r to find the way
    // back to the record.
    const bool buffer = r->dataFormat == MOX_DATA_FORMAT_BUFFER;
    FC_STRUCT* cls = buffer ? formclass_get_handle_by_name("BUFFER") : r->formClass;
    Rti_node* n = nullptr;
    EXPECT_EQ(0, rti_node_create(&n, r->subject, MOX_DATA_FORMAT_FORM, cls, mox_nrti_sink, r,
                                 r->requestKind, 1, 0));
    r->underlying = n;
    return r;
  }
  // Makes the plain QUOTE subscription most tests use, with no properties set, so the defaults
  // apply. The captures swallow what the failing legacy subscribe prints.
  Sub_mox_node* Quote(const char* subject = "EQ.ABC.N.P", void* closure = nullptr) {
    Sub_mox_node* r = nullptr;
    Capture out;
    Capture err(&MoxPrint::err);
    const Mox_Errors rc =
        Mox_Subscribe(&r, subject, formclass_get_handle_by_name("QUOTE"), OnData, closure, 0);
    return Attach(rc, r);
  }
  // Feeds one record to the node under r as if it had arrived from the channel. The subscription
  // must still have its node, so a cancelled one fails the ASSERT. The wildcard tests pass 0 as
  // indicator.
  void Send(Sub_mox_node* r, const Bytes& rec, int indicator = 2) {
    Rti_node* n = static_cast<Rti_node*>(r->underlying);
    ASSERT_NE(nullptr, n);
    // The member keeps the bytes alive after Send returns, until the next Send replaces them.
    record_ = rec;
    // The size is passed as 16 bits, so a test record has to stay below 65536 bytes.
    nrti_MoxCallback(r->subject, reinterpret_cast<const char*>(record_.data()),
                     static_cast<uint16_t>(record_.size()), 2, n, static_cast<uint8_t>(indicator));
  }
  std::vector<Sub_mox_node*> made_;
  Bytes record_;
};

TEST_F(MoxSubscribe, FormImageBecomesOneMessageRecord) {
  int closure = 0;
  Sub_mox_node* r = Quote("EQ.ABC.N.P", &closure);
  ASSERT_NE(nullptr, r);
  // Kind 6 is what a subscription gets when property 29 is not given; with property 29 set to 1 it
  // becomes kind 1.
  EXPECT_EQ(6, r->requestKind);
  EXPECT_EQ(0, r->wildcard);
  EXPECT_STREQ("GROUP_LAN", r->accessDomain);
  Send(r, KForm(0, kQuote, 5).Field(kLast, BE(99, 4)).Record());
  ASSERT_EQ(1u, got.size());
  const Got& g = got[0];
  EXPECT_EQ(r, g.handle);
  EXPECT_EQ("EQ.ABC.N.P", g.subject);
  EXPECT_EQ(MOX_DATA_FORMAT_FORM, g.format);
  // The message points at the form held by the node; no copy is made for the callback.
  EXPECT_EQ(static_cast<void*>(static_cast<Rti_node*>(r->underlying)->form), g.data);
  EXPECT_EQ("QUOTE", g.className);
  EXPECT_EQ(&closure, g.closure);
  EXPECT_EQ(0, g.msgType);
  EXPECT_EQ(kQuote, g.recType);
  EXPECT_EQ(5, g.seqNo);
  EXPECT_EQ(0, g.status);
  EXPECT_EQ(0, g.action);
  EXPECT_EQ("OK", g.text);
  EXPECT_EQ(1, g.discipline);
  // Only the field appended with Field() counts as changed. The four header pairs arrive as
  // msgType, recType, seqNo and recStatus instead.
  EXPECT_EQ((std::vector<int>{kLast}), g.fieldIds);
  ASSERT_EQ(24u, g.kformHead.size());
  EXPECT_EQ((Bytes{0x11, 0x11, 0x11, 0x12}), Bytes(g.kformHead.begin(), g.kformHead.begin() + 4));
  EXPECT_EQ(MOX_SUB_DATA, r->state);
  EXPECT_NE(nullptr, r->underlying);  // kind 6 stays subscribed
}

TEST_F(MoxSubscribe, StatusAndActionFromTheLegacyStatus) {
  struct Case {
    int mapstatus, msgType, status;
    int wantStatus, wantAction;
    const char* text;
  };
  // Status 67 is reported as 67 with action 2 when Mapstatus is 0, but as 0 with action 0 when it
  // is 1. Message type 4 gives action 1 in both modes. Statuses 63 and 99 share the text UNKNOWN
  // yet differ in action, 2 against 0, so the action cannot be derived from the text.
  const Case cases[] = {
      {0, 1, 67, 67, 2, "DQA_SUSPECT"},
      {1, 1, 67, 0, 0, "OK"},
      {0, 1, 5, 5, 2, "PREEMPTED"},
      {0, 1, 63, 63, 2, "UNKNOWN"},
      {0, 1, 64, 64, 0, "PERIODIC_SNAPSHOT"},
      {0, 1, 66, 66, 2, "HL_ROUTER_DOWN"},
      {0, 1, 74, 74, 2, "DATA_SUSPECT"},
      {0, 1, 99, 99, 0, "UNKNOWN"},
      {0, 9, 20, 20, 2, "ENTITLEMENT_DENIED"},
      {0, 4, 0, 0, 1, "OK"},
      {1, 4, 65, 0, 1, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mapstatus) + " " + std::to_string(c.msgType) + " " +
                 std::to_string(c.status));
    got.clear();
    Mapstatus = c.mapstatus;
    // Each case gets its own subscription, because a case with action 1 cancels the one it used.
    // All stay on the list until TearDown releases them.
    Sub_mox_node* r = Quote();
    ASSERT_NE(nullptr, r);
    Send(r, KForm(c.msgType, kQuote, 1, static_cast<unsigned>(c.status))
                .Field(kLast, BE(1, 4))
                .Record());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.wantStatus, got[0].status);
    EXPECT_EQ(c.wantAction, got[0].action);
    EXPECT_EQ(c.text, got[0].text);
    // With mapping on, the global nrti_status has to be cleared as well as the status in the
    // message.
    if (c.mapstatus) EXPECT_EQ(0, nrti_status);
  }
}

TEST_F(MoxSubscribe, SnapshotOnlyIsCancelledAfterTheImageAndKeptUntilUnsubscribe) {
  Sub_mox_node* r = nullptr;
  Mox_Errors rc;
  {
    Capture out;
    Capture err(&MoxPrint::err);
    rc = Mox_Subscribe(&r, "EQ.ABC.N.P", formclass_get_handle_by_name("QUOTE"), OnData, nullptr, 29,
                       1, 0);
  }
  ASSERT_NE(nullptr, Attach(rc, r));
  // Property 29 with value 1 asked for this kind: one image and then the end of the subscription.
  EXPECT_EQ(1, r->requestKind);
  // A transient does not end the snapshot.
  Send(r, KForm(9, kQuote, 0, 67).Field(kLast, BE(1, 4)).Record());
  EXPECT_NE(nullptr, r->underlying);
  // Message type 0 is the image. It is delivered first, which makes two messages in got, and then
  // the node underneath is released while the record remains for its owner.
  Send(r, KForm(0, kQuote).Field(kLast, BE(2, 4)).Record());
  EXPECT_EQ(2u, got.size());
  EXPECT_EQ(nullptr, r->underlying);
  EXPECT_EQ(MOX_SUB_CANCELLED, r->state);
  EXPECT_TRUE(mox_sub_live(r));
  Capture out;
  // The record is already cancelled, so this call only frees it and prints nothing. The second
  // call below gets the same pointer, now stale, and must answer with an error code instead of
  // using it.
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(r));
  EXPECT_EQ("", out.Text());
  EXPECT_FALSE(mox_sub_live(r));
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_UnSubscribe(r));
}

TEST_F(MoxSubscribe, DropCancelsAPlainSubscriptionButNotAWildcardOne) {
  Sub_mox_node* plain = Quote("EQ.ABC.N.P");
  // The empty second element of the subject is what makes this a wildcard subscription.
  Sub_mox_node* wild = Quote("EQ..N.P");
  ASSERT_TRUE(plain != nullptr && wild != nullptr);
  EXPECT_EQ(1, wild->wildcard);
  // The same message of type 4 goes to both. The plain subscription reports action 1 and loses its
  // node. The wildcard one reports action 2 and stays, since one dropped subject does not end the
  // others it matches.
  Send(plain, KForm(4, kQuote).Field(kLast, BE(1, 4)).Record());
  Send(wild, KForm(4, kQuote).Field(kLast, BE(1, 4)).Record(), 0);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, got[0].action);
  EXPECT_EQ(nullptr, plain->underlying);
  EXPECT_EQ(MOX_SUB_CANCELLED, plain->state);
  EXPECT_EQ(2, got[1].action);
  EXPECT_EQ(nullptr, got[1].data);  // a wildcard subscription gets no image
  EXPECT_NE(nullptr, wild->underlying);
  EXPECT_EQ(MOX_SUB_DATA, wild->state);
}

TEST_F(MoxSubscribe, BufferRecordsAndMalformedOnes) {
  auto subscribeBuffer = [&]() {
    Sub_mox_node* r = nullptr;
    Capture out;
    Capture err(&MoxPrint::err);
    // Property 3 selects the data format, and 1001 makes this a BUFFER subscription. That is why
    // no form class is needed and nullptr is passed.
    const Mox_Errors rc = Mox_Subscribe(&r, "EQ.BUF.N.P", nullptr, OnData, nullptr, 3, 1001, 0);
    return Attach(rc, r);
  };
  Sub_mox_node* r = subscribeBuffer();
  ASSERT_NE(nullptr, r);
  // The data field is filled to its full 256 bytes while the length field says 5. The callback
  // must be given the 5 bytes that count, not the whole field.
  Bytes data(256, 0);
  memcpy(data.data(), "hello", 5);
  Send(r, Buf(KForm(0, kBuffer)).Field(kBufferData, data).Field(kBufferLen, BE(5, 2)).Record());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(MOX_DATA_FORMAT_BUFFER, got[0].format);
  EXPECT_EQ(5, got[0].classOrLength);
  EXPECT_EQ("hello", got[0].bytes);

  struct Case {
    const char* name;
    Bytes record;
  };
  // Each record breaks one rule. The first has the four header fields and the data but no length,
  // five instead of six. The others give a length of 257 for 256 bytes of data, and FF FF, which
  // is negative as a signed 16-bit number.
  const Case cases[] = {
      {"five fields", Buf(KForm(1, kBuffer)).Field(kBufferData, data).Record()},
      {"length past the data",
       Buf(KForm(1, kBuffer)).Field(kBufferData, data).Field(kBufferLen, BE(257, 2)).Record()},
      {"negative length",
       Buf(KForm(1, kBuffer)).Field(kBufferData, data).Field(kBufferLen, BE(0xFFFF, 2)).Record()},
  };
  // All cases go through the same subscription. A refused record is dropped with the printed line
  // and no callback, and the good record after the loop shows that the subscription still works.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    Capture out;
    Send(r, c.record);
    EXPECT_EQ("Error:# of elements in BUFFER Form\n", out.Text());
    EXPECT_TRUE(got.empty());
  }
  // The whole data field is a valid length.
  got.clear();
  Send(r, Buf(KForm(1, kBuffer)).Field(kBufferData, data).Field(kBufferLen, BE(256, 2)).Record());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(256, got[0].classOrLength);
}

TEST_F(MoxSubscribe, ACallbackMayUnsubscribeItsOwnRecord) {
  Sub_mox_node* r = Quote();
  ASSERT_NE(nullptr, r);
  // The record disappears while its own delivery is still running, so the code that runs after the
  // callback must not touch it without checking that it is still live.
  unsubscribeInCallback = true;
  // A snapshot-style record that would otherwise be cancelled afterwards.
  r->requestKind = 1;
  Send(r, KForm(0, kQuote).Field(kLast, BE(1, 4)).Record());
  EXPECT_EQ(1u, got.size());
  EXPECT_FALSE(mox_sub_live(r));
  EXPECT_EQ(0, CountSubs());
}

struct Visit {
  std::vector<void*> handles;
  std::vector<int> kinds;
  Sub_mox_node* release = nullptr;  // released during the first call
  // Number of calls after which Visitor asks to stop. The default never matches, because the count
  // is at least 1 when it is compared.
  int stopAt = -1;
};

// Notes each call and can release one record from inside the walk. The closing call comes with a
// null handle and kind 0, so the handle is tested before it is read.
int Visitor(void* user, void** handle, int kind, int zero) {
  Visit* v = static_cast<Visit*>(user);
  EXPECT_EQ(0, zero);
  v->handles.push_back(handle != nullptr ? *handle : nullptr);
  v->kinds.push_back(kind);
  if (v->release != nullptr) {
    EXPECT_EQ(MOX_OK, Mox_UnSubscribe(v->release));
    EXPECT_TRUE(mox_sub_live(v->release));  // deferred
    // Cleared so that the release happens in the first call only.
    v->release = nullptr;
  }
  // A non-zero result ends the walk, and _mox_Traverse hands it back to its caller.
  return static_cast<int>(v->handles.size()) == v->stopAt ? 7 : 0;
}

TEST_F(MoxSubscribe, TraverseVisitsEveryRecordThenCloses) {
  Sub_mox_node* a = Quote("EQ.A.N.P");
  Sub_mox_node* b = Quote("EQ.B.N.P");
  Sub_mox_node* c = Quote("EQ.C.N.P");
  ASSERT_TRUE(a && b && c);
  // Cancelled underneath, so that Mox_UnSubscribe only releases.
  for (Sub_mox_node* r : {a, b, c}) {
    rti_node_release(static_cast<Rti_node*>(r->underlying));
    r->underlying = nullptr;
    r->state = MOX_SUB_CANCELLED;
  }
  {
    Visit v;
    EXPECT_EQ(0, _mox_Traverse(Visitor, &v, 3));
    // Records come in the order they were made, each with kind 1, followed by one closing call
    // with a null handle.
    EXPECT_EQ((std::vector<void*>{a, b, c, nullptr}), v.handles);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), v.kinds);
  }
  {
    Visit v;
    v.stopAt = 2;
    // The walk stops after b with the visitor's 7. Neither c nor the closing call is seen.
    EXPECT_EQ(7, _mox_Traverse(Visitor, &v, 1));
    EXPECT_EQ((std::vector<void*>{a, b}), v.handles);
  }
  {
    // Releasing the next record inside the walk: it is skipped and gone after.
    Visit v;
    v.release = b;
    // The release of b is asked for while a is being visited. The record stays in memory until the
    // walk has ended, so the link to c remains usable, but b itself is not shown to the visitor.
    EXPECT_EQ(0, _mox_Traverse(Visitor, &v, 1));
    EXPECT_EQ((std::vector<void*>{a, c, nullptr}), v.handles);
    EXPECT_FALSE(mox_sub_live(b));
    EXPECT_EQ(2, CountSubs());
  }
  {
    // Releasing the record being visited.
    Visit v;
    v.release = a;
    // The list is now a and c. Releasing a during its own visit must not cut the walk short, so c
    // and the closing call still follow.
    EXPECT_EQ(0, _mox_Traverse(Visitor, &v, 1));
    EXPECT_EQ((std::vector<void*>{a, c, nullptr}), v.handles);
    EXPECT_FALSE(mox_sub_live(a));
    EXPECT_EQ(1, CountSubs());
  }
  // The marker for a walk in progress must be back at zero after normal ends and early stops
  // alike.
  EXPECT_EQ(0, _Mox_traversing_lists);
}

TEST_F(MoxSubscribe, PropertyAndArgumentErrors) {
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  struct Case {
    const char* name;
    int prop, value;
    Mox_Errors want;
  };
  const Case cases[] = {
      {"distribution domain 3", 43, 3, MOX_ERR_BAD_DISTRIB_DOMAIN},
      {"negative distribution domain", 43, -1, MOX_ERR_BAD_DISTRIB_DOMAIN},
      {"unknown property", 77, 1, MOX_ERR_UNSUPPORTED_PROPERTY},
      {"format 1003", 3, 1003, MOX_ERR_BAD_ARGUMENT},
      {"discipline 2", 1, 2, MOX_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null value, its own address, so the check after the call proves that a
    // failed subscribe wrote null to it.
    Sub_mox_node* r = reinterpret_cast<Sub_mox_node*>(&r);
    EXPECT_EQ(c.want, Mox_Subscribe(&r, "EQ.ABC.N.P", quote, OnData, nullptr, c.prop, c.value, 0));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(0, CountSubs());
  }
  Sub_mox_node* r = nullptr;
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_Subscribe(&r, "EQ.ABC.N.P", quote, nullptr, nullptr, 0));
  EXPECT_EQ(MOX_ERR_NULL_SUBJECT, Mox_Subscribe(&r, nullptr, quote, OnData, nullptr, 0));
  // The subject has eleven elements but only 21 characters, so it is the number of elements that
  // makes it too long.
  EXPECT_EQ(MOX_ERR_SUBJECT_TOO_LONG,
            Mox_Subscribe(&r, "A.B.C.D.E.F.G.H.I.J.K", quote, OnData, nullptr, 0));
  // Point to point: no item comes from the seam yet; a snapshot is refused.
  EXPECT_EQ(MOX_ERR_SNAPSHOT_NOT_AVAILABLE,
            Mox_Subscribe(&r, "EQ.ABC.N.P", quote, OnData, nullptr, 1, 0, 29, 1, 0));
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT,
            Mox_Subscribe(&r, "EQ.ABC.N.P", quote, OnData, nullptr, 1, 0, 41, 1, 0));
  // Unlike the refusals above, this error leaves a live record behind in r. It never went through
  // Attach, so the test has to release it before TearDown counts the list.
  ASSERT_TRUE(mox_sub_live(r));
  EXPECT_EQ(MOX_SVC_RTI, r->discipline);
  EXPECT_EQ(1, r->flags);
  EXPECT_EQ(MOX_OK, Mox_UnSubscribe(r));
  EXPECT_EQ(0, CountSubs());
}

TEST_F(MoxSubscribe, AccessListRefusalsAndTheBypass) {
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  Sub_mox_node* r = nullptr;
  {
    // Property 2 names the access domain. A refusal for the domain prints a line, while the
    // refusal of the subject NO.X below returns the same code and prints nothing.
    Capture out;
    EXPECT_EQ(MOX_ERR_PERMISSION_DENIED,
              Mox_Subscribe(&r, "EQ.ABC.N.P", quote, OnData, nullptr, 2, "CLOSED", 0));
    EXPECT_EQ("Mox_Subscribe: Read permission on domain CLOSED denied\n", out.Text());
  }
  EXPECT_EQ(nullptr, r);
  {
    Capture out;
    EXPECT_EQ(MOX_ERR_PERMISSION_DENIED, Mox_Subscribe(&r, "NO.X", quote, OnData, nullptr, 0));
    EXPECT_EQ("", out.Text());
  }
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(0, CountSubs());
  // The subscription's own bypass skips the lists.
  Mox_Errors rc;
  {
    Capture out;
    Capture err(&MoxPrint::err);
    // Property 48 set to 1 lets the subject refused above through. The call then fails only in the
    // legacy subscribe, which Attach confirms from the code.
    rc = Mox_Subscribe(&r, "NO.X", quote, OnData, nullptr, 48, 1, 0);
  }
  ASSERT_NE(nullptr, Attach(rc, r));
  EXPECT_EQ(1, r->entlBypass);
}

TEST_F(MoxSubscribe, RefusedDeliveryRoads) {
  // The disabled "V5" client refuses every delivery (25): the refused road
  // is taken by the failure callback mode of each subscription.
  FC_STRUCT* quote = formclass_get_handle_by_name("QUOTE");
  // Property 38 is the failure callback mode, 39 tells whether a refusal cancels the subscription,
  // and 6 sets the error callback.
  auto subscribe = [&](const char* subject, int mode, int cancel) {
    Sub_mox_node* r = nullptr;
    Capture out;
    Capture err(&MoxPrint::err);
    const Mox_Errors rc =
        Mox_Subscribe(&r, subject, quote, OnData, nullptr, 38, mode, 39, cancel, 6, OnError, 0);
    return Attach(rc, r);
  };
  Sub_mox_node* statusMsg = subscribe("EQ.A.N.P", 2, 1);
  Sub_mox_node* keep = subscribe("EQ.K.N.P", 2, 0);
  Sub_mox_node* errorCb = subscribe("EQ.B.N.P", 1, 1);
  Sub_mox_node* wild = subscribe("EQ..N.P", 2, 1);
  ASSERT_TRUE(statusMsg && keep && errorCb && wild);
  // Switched on only after the four subscriptions exist, so that the refusal hits the delivery and
  // not the subscribe call.
  UseNewEntitlements = 1;
  Capture err(&MoxPrint::err);
  // Mode 2 replaces the refused QUOTE with a made-up status message: a CONTROL form, message type
  // 9 and status 20. The sequence number 7 is taken over from the refused record.
  Send(statusMsg, KForm(1, kQuote, 7).Field(kLast, BE(1, 4)).Record());
  ASSERT_EQ(1u, got.size());
  const Got& g = got[0];
  EXPECT_EQ("CONTROL", g.className);
  ASSERT_NE(nullptr, g.data);
  EXPECT_EQ(kControl, IdOf(static_cast<Form*>(g.data)));
  EXPECT_EQ((std::vector<int>{kMsgType, kRecType, kRecStatus, kSeqNo}), g.fieldIds);
  EXPECT_EQ(9, g.msgType);
  EXPECT_EQ(0, g.recType);
  EXPECT_EQ(7, g.seqNo);
  EXPECT_EQ(20, g.status);
  EXPECT_EQ("ENTITLEMENT_DENIED", g.text);
  // Action 1 tells the callback that the subscription has ended, because property 39 is 1. The
  // subscription with 0 gets action 2 below and keeps its node.
  EXPECT_EQ(1, g.action);
  ASSERT_EQ(24u, g.kformHead.size());
  const Bytes head(g.kformHead.begin(), g.kformHead.begin() + 8);
  EXPECT_EQ((Bytes{0x11, 0x11, 0x11, 0x12, 0, 0, 0, 16}), head);
  // After the 8-byte header the status pair starts at offset 12 and its low byte is 3 further on.
  // That is index 23, the last of the bytes OnData saved.
  EXPECT_EQ(20, g.kformHead[8 + 12 + 3]);  // REC_STATUS value, big-endian
  EXPECT_EQ(nullptr, statusMsg->underlying);
  EXPECT_EQ(MOX_SUB_CANCELLED, statusMsg->state);
  // The CONTROL form carries the synthetic values.
  Form_field_id path;
  ASSERT_EQ(0,
            formclass_get_field_id(formclass_get_handle_by_name("CONTROL"), "REC_STATUS", &path));
  int16_t status = 0;
  // Form fields hold native integers, unlike the big-endian bytes of the record, so two bytes are
  // copied straight into an int16_t.
  memcpy(&status, form_field_get_data(static_cast<Form*>(g.data), &path), 2);
  EXPECT_EQ(20, status);

  got.clear();
  Send(keep, KForm(1, kQuote).Field(kLast, BE(1, 4)).Record());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(2, got[0].action);
  EXPECT_NE(nullptr, keep->underlying);

  got.clear();
  // Mode 1 sends no message. The error callback gets the refusal code 25 itself, not the status 20
  // used in messages, and the subscription is cancelled.
  Send(errorCb, KForm(1, kQuote).Field(kLast, BE(1, 4)).Record());
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(errorCb, errors[0].first);
  EXPECT_EQ(25, errors[0].second);
  EXPECT_EQ(nullptr, errorCb->underlying);

  errors.clear();
  // A refusal on a wildcard subscription is silent and does not cancel, although this one was made
  // with mode 2 and cancel 1.
  Send(wild, KForm(1, kQuote).Field(kLast, BE(1, 4)).Record(), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_NE(nullptr, wild->underlying);
  UseNewEntitlements = 0;
}

TEST_F(MoxSubscribe, RefusedBufferDeliveryCarriesNoData) {
  // The word after the data is a length for BUFFER subscriptions: the
  // status message gives no data and length 0, never a class name there.
  Sub_mox_node* r = nullptr;
  Mox_Errors rc;
  {
    Capture out;
    Capture err(&MoxPrint::err);
    rc = Mox_Subscribe(&r, "EQ.BUF.N.P", nullptr, OnData, nullptr, 3, 1001, 0);
  }
  ASSERT_NE(nullptr, Attach(rc, r));
  Bytes data(256, 'x');
  UseNewEntitlements = 1;
  {
    Capture err(&MoxPrint::err);
    // The record is well formed with length 5, so the empty result below comes from the refusal
    // and not from the BUFFER checks.
    Send(r, Buf(KForm(1, kBuffer)).Field(kBufferData, data).Field(kBufferLen, BE(5, 2)).Record());
  }
  UseNewEntitlements = 0;
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(MOX_DATA_FORMAT_BUFFER, got[0].format);
  EXPECT_EQ(nullptr, got[0].data);
  EXPECT_EQ(0, got[0].classOrLength);
  EXPECT_EQ(20, got[0].status);
  EXPECT_EQ((std::vector<int>{kMsgType, kRecType, kRecStatus, kSeqNo}), got[0].fieldIds);
}

TEST_F(MoxSubscribe, HandlePropertiesAndTheImageQuery) {
  int closure = 0;
  Sub_mox_node* r = Quote("EQ.P.N.P", &closure);
  ASSERT_NE(nullptr, r);
  intptr_t v = -1;
  struct Get {
    int prop;
    intptr_t want;
  };
  // Pointer properties give addresses inside the record itself, such as its subject, its domain
  // and its entlClient member, so they are good only while the record lives. The values for 38,
  // 39, 43 and 48 are the defaults of a subscription made without properties.
  const Get gets[] = {
      {1, MOX_SVC_NRTI},
      {2, reinterpret_cast<intptr_t>(r->accessDomain)},
      {3, MOX_DATA_FORMAT_FORM},
      {4, reinterpret_cast<intptr_t>(formclass_get_handle_by_name("QUOTE"))},
      {5, reinterpret_cast<intptr_t>(&OnData)},
      {6, 0},
      {7, reinterpret_cast<intptr_t>(r->subject)},
      {31, reinterpret_cast<intptr_t>(&closure)},
      {38, 2},
      {39, 1},
      {43, 0},
      {48, 0},
      {49, reinterpret_cast<intptr_t>(&r->entlClient)},
  };
  for (const Get& g : gets) {
    EXPECT_EQ(MOX_OK, Mox_GetProp(r, g.prop, &v)) << g.prop;
    EXPECT_EQ(g.want, v) << g.prop;
  }
  EXPECT_STREQ("GROUP_LAN", reinterpret_cast<const char*>(gets[1].want));
  // 37 can be neither read nor set. Several others, such as 1, 3 and 7, can be read but are fixed
  // once the subscription exists.
  for (int p : {37, 8, 100}) EXPECT_EQ(MOX_ERR_UNSUPPORTED_PROPERTY, Mox_GetProp(r, p, &v)) << p;
  for (int p : {1, 2, 3, 4, 7, 11, 37, 43, 49})
    EXPECT_EQ(MOX_ERR_UNSUPPORTED_PROPERTY, Mox_SetProp(r, p, 0)) << p;

  // No image yet: 11 answers 1; after one it is the record-level form.
  EXPECT_EQ(MOX_ERR_BAD_ARGUMENT, Mox_GetProp(r, 11, &v));
  // A non-null start value shows that Mox_Query writes null itself while there is no image, and
  // still returns MOX_OK where property 11 gives an error.
  Form* image = reinterpret_cast<Form*>(&v);
  EXPECT_EQ(MOX_OK, Mox_Query(&image, r));
  EXPECT_EQ(nullptr, image);
  Send(r, KForm(0, kQuote).Field(kLast, BE(3, 4)).Record());
  EXPECT_EQ(MOX_OK, Mox_GetProp(r, 11, &v));
  EXPECT_EQ(reinterpret_cast<intptr_t>(static_cast<Rti_node*>(r->underlying)->form), v);
  EXPECT_EQ(MOX_OK, Mox_Query(&image, r));
  EXPECT_EQ(reinterpret_cast<Form*>(v), image);

  // Byte-wide properties keep the low byte; 48 says what it did.
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 38, 0x101));
  EXPECT_EQ(MOX_OK, Mox_GetProp(r, 38, &v));
  EXPECT_EQ(1, v);
  {
    Capture out;
    EXPECT_EQ(MOX_OK, Mox_SetProp(r, 48, 0x100));
    EXPECT_EQ(MOX_OK, Mox_SetProp(r, 48, 3));
    EXPECT_EQ(
        "Mox_SetProp(EQ.P.N.P) forcing entitlement checking to inactive\n"
        "Mox_SetProp(EQ.P.N.P) forcing entitlement checking to active\n",
        out.Text());
  }
  EXPECT_EQ(MOX_OK, Mox_GetProp(r, 48, &v));
  EXPECT_EQ(3, v);
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 31, 0));
  EXPECT_EQ(MOX_OK, Mox_SetProp(r, 6, reinterpret_cast<intptr_t>(&OnError)));
  EXPECT_EQ(reinterpret_cast<Mox_ErrorCallback>(&OnError), r->errorCallback);

  // Bad handles.
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_GetProp(nullptr, 1, &v));
  // Zeroed memory that was never a subscription. It must be refused without being treated as one.
  int notRecord[8] = {0};
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_SetProp(notRecord, 5, 0));
  EXPECT_EQ(MOX_ERR_BAD_HANDLE, Mox_Query(&image, notRecord));
}

TEST_F(MoxSubscribe, PointToPointErrorsReachTheErrorCallback) {
  Sub_mox_node* r = Quote();
  ASSERT_NE(nullptr, r);
  r->errorCallback = OnError;
  // Codes are translated on the way to the callback: 13 becomes 21, 14 becomes 22 and 2 becomes 5.
  // Without a callback the error is dropped, so the count stays at 3 afterwards.
  for (int code : {13, 14, 2}) mox_error_sink(r, code);
  EXPECT_EQ((std::vector<std::pair<Sub_mox_node*, int>>{{r, 21}, {r, 22}, {r, 5}}), errors);
  r->errorCallback = nullptr;
  mox_error_sink(r, 13);
  EXPECT_EQ(3u, errors.size());
}

TEST(MoxNotify, PropertiesInOrderAndTheLegacyDisciplineOnly) {
  Notify_node* req = reinterpret_cast<Notify_node*>(&req);
  // max_recs belongs to the whole process, so the value is put back for tests that run later.
  const int16_t saved = max_recs;
  // 12 is set process-wide at once, before 1 = 0 refuses the request.
  EXPECT_EQ(1, Mox_NotifyCreate(&req, "EQ.X", 1, nullptr, nullptr, 2, 5, 12, 77, 1, 0, 13, 5, 0));
  EXPECT_EQ(nullptr, req);
  EXPECT_EQ(77, max_recs);
  max_recs = saved;
  EXPECT_EQ(1, Mox_NotifyCreate(nullptr, "EQ.X", 1, nullptr, nullptr, 0));
}

void BatchStart(void*) {}
void BatchEnd(void*) {}

TEST(MoxBatchWithProp, PropertiesGiveTheBatch) {
  int closure = 0;
  EXPECT_EQ(MOX_OK,
            Mox_BatchWithProp(45, &BatchStart, 99, 5, 44, 20, 46, &BatchEnd, 47, &closure, 0));
  EXPECT_EQ(1, Batching);
  EXPECT_EQ(20, quor_batch_size);
  EXPECT_EQ(&BatchStart, batchStartProc);
  EXPECT_EQ(&BatchEnd, batchEndProc);
  EXPECT_EQ(&closure, batchClosure);
  EXPECT_EQ(MOX_OK, Mox_UnBatch());
  EXPECT_EQ(0, Batching);
}

TEST(MoxMsgAccessors, IgnoreDataAndUnsubscribe) {
  struct Case {
    int discipline, numChanged, action;
    int ignore, unsubscribe;
  };
  // For discipline 1 the data is ignored with 4 changed fields but not with 5. A count of -1
  // becomes a very large unsigned number and so falls on the side of 5. Unsubscribe is 1 just for
  // action 1, whatever the discipline.
  const Case cases[] = {
      {1, 4, 0, 1, 0}, {1, 5, 1, 0, 1}, {1, 6, 2, 0, 0},  {0, 0, 0, 0, 0},
      {0, 4, 1, 0, 1}, {2, 9, 0, 1, 0}, {1, -1, 0, 0, 0},  // compared unsigned
  };
  for (const Case& c : cases) {
    Mox_msg m;
    memset(&m, 0, sizeof m);
    m.discipline = c.discipline;
    m.numChanged = c.numChanged;
    m.action = c.action;
    EXPECT_EQ(c.ignore, Mox_msg_action_ignore_data(&m)) << c.discipline << " " << c.numChanged;
    EXPECT_EQ(c.unsubscribe, Mox_msg_action_unsubscribe(&m));
  }
}

}  // namespace
