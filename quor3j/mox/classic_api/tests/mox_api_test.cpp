// The classic interface's shared part: result texts, the property checks of
// Mox_Initialize, "mox_api.cf", process-wide properties and the helpers
// shared by subscriptions and publications. Initialisation runs once a
// process, so the test that initialises comes last in this file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "classic_test_util.h"
#include "ea/ea_lib.h"
#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "mox/direct/MoxChannels.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_subject_int.h"

namespace {

using classic_test::Capture;
using classic_test::TempPath;

// Checks the shared layer mostly through tables of inputs and expected results, reading the
// effects back from process-wide variables. Configuration cases pass through Apply, which writes a
// text to a temporary file, parses it and hands it to ApplyServiceCfile, while a Saved object puts
// the changed globals back. The tests share one process, so each must leave mox_init_state at 0
// and the failure mode at 2 for those that follow. The last test moves the state to 2 for good,
// and a test added after it would find the library initialised.
TEST(MoxApiErrstr, TableAndLegacyCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "MOX_OK"},
      {1, "MOX_ERR_BAD_ARGUMENT"},
      {9, "MOX_ERR_UNSUPPORTED_PROPERTY"},
      {12, "MOX_ERR_SNAPSHOT_NOT_AVAILABLE"},
      {13, "MOX_ERR_SUBJECT_TOO_LONG"},
      {15, "MOX_ERR_UNKNOWN"},
      {16, "MOX_ERR_PENDING"},
      {17, "MOX_ERR_INITIALIZATION_FAILED"},
      {23, "MOX_ERR_NUM_CACHE_ATTRS"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Mox_Errstr(c.code), c.text) << c.code;
  // Above 23 the legacy protocol's own texts.
  for (int code : {24, 76, 103, 149, -1}) {
    // The -1 row shows that a negative code goes to quor_errstr as well, not only codes above the
    // table's end.
    EXPECT_STREQ(Mox_Errstr(code), quor_errstr(code)) << code;
  }
}

// Two kinds of refusal are told apart: 200 and 113 give a bad argument, while 50, 36 and 112 give
// an unsupported property. None of these calls may use up the one initialisation that the last
// test needs.
TEST(MoxApiInitialize, UnknownPropertiesRefusedBeforeAnyWork) {
  EXPECT_EQ(Mox_Initialize(200, 1, 0), MOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Mox_Initialize(113, 1, 0), MOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Mox_Initialize(50, 1, 0), MOX_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(Mox_Initialize(36, 1, 0), MOX_ERR_UNSUPPORTED_PROPERTY);
  // A known pair before the bad one is applied; the state stays unset.
  EXPECT_EQ(Mox_Initialize(38, 1, 112, 0, 0), MOX_ERR_UNSUPPORTED_PROPERTY);
  EXPECT_EQ(mox_entl_failure_callback_mode, 1);
  // Put back by hand, since the global property test and the last test both expect 2.
  mox_entl_failure_callback_mode = 2;
  EXPECT_EQ(mox_init_state, 0);
  EXPECT_FALSE(mox_init_failed);
}

// Applies one configuration text and returns what was printed.
std::string Apply(const std::string& text) {
  TempPath tmp;
  tmp.Write("t.cf", text);
  MoxCfile file;
  EXPECT_TRUE(file.ReadFile(tmp.Path("t.cf").c_str())) << text;
  // Capturing starts after the file is parsed, so the returned text holds only what
  // ApplyServiceCfile prints. The text is taken while the capture is still in place.
  Capture out;
  ApplyServiceCfile(&file);
  return out.Text();
}

// The member initialisers copy the globals when the object is made and the destructor writes them
// back, so it has to be declared before the first Apply of a scope. A setting newly covered by a
// test needs both an initialiser and a line in the destructor.
struct Saved {
  int subsc = Subsc_version, dqa = dqa_disabled, version = _Ea_Entitlements_version,
      standalone = _Ea_Entitlements_standalone, station = MOX_station_based_entitlements,
      pcmode = mox_entl_publishcreate_mode, ignore = mox_ignore_nosubs_for_wildcards,
      rpc = mox_rpc_dictionary, hash = mox_HashVersion;
  unsigned char useNew = UseNewEntitlements, stack = mox_msa_local_stack;
  Mox_DistribDomain sub = mox_state.subscribeDomain, pub = mox_state.publishDomain;
  ~Saved() {
    Subsc_version = subsc;
    dqa_disabled = dqa;
    _Ea_Entitlements_version = version;
    _Ea_Entitlements_standalone = standalone;
    MOX_station_based_entitlements = station;
    mox_entl_publishcreate_mode = pcmode;
    mox_ignore_nosubs_for_wildcards = ignore;
    mox_rpc_dictionary = rpc;
    mox_HashVersion = hash;
    UseNewEntitlements = useNew;
    mox_msa_local_stack = stack;
    mox_state.subscribeDomain = sub;
    mox_state.publishDomain = pub;
    // The log is not put back to an earlier value: whatever a configuration text created is
    // deleted and the pointer ends as null. Deleting a null pointer does nothing, so cases without
    // a log pass through here too.
    delete et_log;
    et_log = nullptr;
  }
};

TEST(MoxApiConfig, KeysSetTheirSettings) {
  const struct {
    const char* text;
    // Points at the global that the key should change. Rows whose value is ignored expect the
    // setting's default instead: 7 for Subsc_version, and 1 for mox_HashVersion and
    // mox_entl_publishcreate_mode.
    int* setting;
    int expected;
  } cases[] = {
      {"SUBSCR_VERSION 5;\n", &Subsc_version, 5},
      {"DISABLE_DQA 1;\n", &dqa_disabled, 1},
      {"ENTITLEMENTS_VERSION 2;\n", &_Ea_Entitlements_version, 2},
      {"ENTITLEMENTS_VERSION 7;\n", &_Ea_Entitlements_version, 7},
      {"ENTITLEMENTS_STANDALONE 0;\n", &_Ea_Entitlements_standalone, 0},
      {"STATION_BASED_ENTITLEMENTS no;\n", &MOX_station_based_entitlements, 0},
      {"ENTITLEMENTS_PUBLISHCREATE_CHECKING 0;\n", &mox_entl_publishcreate_mode, 0},
      {"ENTITLEMENTS_PUBLISHCREATE_CHECKING 2;\n", &mox_entl_publishcreate_mode, 2},
      // Outside 0..2: ignored.
      {"ENTITLEMENTS_PUBLISHCREATE_CHECKING 3;\n", &mox_entl_publishcreate_mode, 1},
      {"ENTITLEMENTS_PUBLISHCREATE_CHECKING -1;\n", &mox_entl_publishcreate_mode, 1},
      {"IGNORE_NOSUBSCRIBERS_FOR_WILDCARDS yes;\n", &mox_ignore_nosubs_for_wildcards, 1},
      {"RPC_DICTIONARY 30;\n", &mox_rpc_dictionary, 30},
      {"HASH_VERSION 2;\n", &mox_HashVersion, 2},
      // A later token overrides an earlier one.
      {"SUBSCR_VERSION 5;\nSUBSCR_VERSION 6;\n", &Subsc_version, 6},
      // A value of the wrong type leaves the setting unchanged.
      {"SUBSCR_VERSION abc;\n", &Subsc_version, 7},
      {"HASH_VERSION yes;\n", &mox_HashVersion, 1},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so no row sees the value of the one before. Without it, the row with
    // SUBSCR_VERSION abc would find the 6 left by the preceding row and not the default 7.
    Saved saved;
    // Ignored values are silent as well: neither a number out of range nor a value of the wrong
    // type prints anything.
    EXPECT_EQ(Apply(c.text), "") << c.text;
    EXPECT_EQ(*c.setting, c.expected) << c.text;
  }
  {
    Saved saved;
    // Tested apart from the table because this setting is an unsigned char, which the table's int
    // pointer cannot address.
    Apply("USE_NEW_ENTITLEMENTS yes;\n");
    EXPECT_EQ(UseNewEntitlements, 1);
  }
  {
    Saved saved;
    // An empty block is enough to create the log; Saved deletes it at the end of the scope.
    EXPECT_EQ(Apply("ENTITLEMENTS_TRACE_PARAMETERS {\n}\n"), "");
    EXPECT_NE(et_log, nullptr);
  }
}

TEST(MoxApiConfig, SkippedObsoleteAndUnknownKeys) {
  Saved saved;
  // These keys are accepted without a message, whether their value is a block, a word or a number.
  EXPECT_EQ(Apply("QUOR3API_TRACE_PARAMETERS { LEVEL 3; }\nFORMS x;\nLINK_PORT 7;\n"
                  "LINK_TYPE tcp;\nTRY_TCP_LINK_METHOD_FIRST yes;\n"),
            "");
  // Obsolete keys get one line each, in the order of the file, and do not stop the keys after
  // them.
  EXPECT_EQ(Apply("ABORT_FOR_DEBUG 1;\nUPDATE_CHECK_DEBUG 1;\nQUOR_SEND_RESUBSCRIBE 1;\n"),
            "MOX API:  mox_api.cf:  ABORT_FOR_DEBUG no longer supported.\n"
            "MOX API:  mox_api.cf:  UPDATE_CHECK_DEBUG no longer supported.\n"
            "MOX API:  mox_api.cf:  QUOR_SEND_RESUBSCRIBE no longer supported.\n");
  // The whole key has to match: one extra letter after a known name makes it unknown. Reading goes
  // on after the message, so the correct key on the next line still sets 4.
  EXPECT_EQ(Apply("SUBSCR_VERSIONX 1;\nSUBSCR_VERSION 4;\n"),
            "MOX API:  Unknown mox_api.cf parameter:  SUBSCR_VERSIONX\n");
  EXPECT_EQ(Subsc_version, 4);
}

TEST(MoxApiConfig, MsaDomainsAndLocalStack) {
  const char* kWarning =
      "MOX API: Local data distribution expected...\n"
      "MOX API: but no local stacks defined in mox_api.cf.\n";
  const struct {
    const char* text;
    const char* printed;
    Mox_DistribDomain sub, pub;
    // The expected stack after narrowing to one byte: 261 is 256 + 5, so 5 remains. The warning
    // appears in the rows where a default domain includes local delivery and the stack is 0, for
    // subscribing and publishing alike.
    unsigned char stack;
  } cases[] = {
      {"MSA {\n SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT LOCAL;\n}\n", kWarning, MOX_DISTRIB_LOCAL,
       MOX_DISTRIB_NETWORK, 0},
      {"MSA {\n SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT LOCAL;\n STACKS {\n  LOCAL_STACK 5;\n }\n}\n",
       "", MOX_DISTRIB_LOCAL, MOX_DISTRIB_NETWORK, 5},
      {"MSA {\n PUBLISH_DISTRIBUTION_DOMAIN_DEFAULT LOCAL_AND_NETWORK;\n STACKS {\n  LOCAL_STACK "
       "0;\n }\n}\n",
       kWarning, MOX_DISTRIB_NETWORK, MOX_DISTRIB_LOCAL_AND_NETWORK, 0},
      // The low byte of the stack number.
      {"MSA {\n STACKS {\n  LOCAL_STACK 261;\n }\n}\n", "", MOX_DISTRIB_NETWORK,
       MOX_DISTRIB_NETWORK, 5},
      // An unknown domain text leaves the default.
      {"MSA {\n SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT local;\n}\n", "", MOX_DISTRIB_NETWORK,
       MOX_DISTRIB_NETWORK, 0},
      {"MSA {\n SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT NETWORK;\n}\n", "", MOX_DISTRIB_NETWORK,
       MOX_DISTRIB_NETWORK, 0},
  };
  for (const auto& c : cases) {
    Saved saved;
    // Every row starts from the same three values, so a row that expects NETWORK or stack 0 shows
    // that its text left them alone.
    mox_state.subscribeDomain = MOX_DISTRIB_NETWORK;
    mox_state.publishDomain = MOX_DISTRIB_NETWORK;
    mox_msa_local_stack = 0;
    EXPECT_EQ(Apply(c.text), c.printed) << c.text;
    EXPECT_EQ(mox_state.subscribeDomain, c.sub) << c.text;
    EXPECT_EQ(mox_state.publishDomain, c.pub) << c.text;
    EXPECT_EQ(mox_msa_local_stack, c.stack) << c.text;
  }
}

TEST(MoxApiHelpers, DistribDomainTexts) {
  // Starts at a value other than the first expected one, so the first call has to write it.
  Mox_DistribDomain d = MOX_DISTRIB_LOCAL_AND_NETWORK;
  EXPECT_EQ(GetDistribDomain("NETWORK", &d), 1);
  EXPECT_EQ(d, MOX_DISTRIB_NETWORK);
  EXPECT_EQ(GetDistribDomain("LOCAL", &d), 1);
  EXPECT_EQ(d, MOX_DISTRIB_LOCAL);
  EXPECT_EQ(GetDistribDomain("LOCAL_AND_NETWORK", &d), 1);
  EXPECT_EQ(d, MOX_DISTRIB_LOCAL_AND_NETWORK);
  // The texts must match exactly: empty, a longer word, lower case and a trailing blank are all
  // refused. The variable still holds the last good result, which shows that a refusal does not
  // write to it.
  for (const char* bad : {"", "LOCALX", "network", "LOCAL "}) {
    EXPECT_EQ(GetDistribDomain(bad, &d), 0) << bad;
    EXPECT_EQ(d, MOX_DISTRIB_LOCAL_AND_NETWORK);
  }
}

TEST(MoxApiHelpers, SubjectComparison) {
  const struct {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {
      {"A.B.C.D", "A.B.C.D", 1}, {"A.B", "A.B", 1},
      {"A.B", "A.B..", 1},       {".B", "X.B", 1},  // an empty part of a matches anything
      {"X.B", ".B", 0},                             // but not of b
      {"A.B", "A.BC", 0},                           // longer of the two lengths
      {"AB.C", "A.C", 0},        {"A.B.C", "A.B.D", 0},
      {"...", "P.Q.R.S", 1},     {"", "A.B.C.D", 1},
  };
  // The order of the arguments matters, since only an empty part of the first one acts as a
  // wildcard: .B equals X.B, but X.B does not equal .B.
  for (const auto& c : cases) EXPECT_EQ(EqMoxSubject(c.a, c.b), c.equal) << c.a << " " << c.b;
  // A null on either side is unequal and is not treated like the empty subject, which matches
  // A.B.C.D in the table.
  EXPECT_EQ(EqMoxSubject(nullptr, "A"), 0);
  EXPECT_EQ(EqMoxSubject("A", nullptr), 0);
  // Subjects of any length are compared.
  std::string longer(400, 'x');
  EXPECT_EQ(EqMoxSubject(longer.c_str(), longer.c_str()), 1);
}

TEST(MoxApiHelpers, SubjectLengths) {
  // The limits count the parts without their dots. For RTI, 7 + 6 + 6 = 19 and 5 more make 24,
  // which passes; a sixth D makes 25 and fails. A first part of 8 gives 20 for three parts and
  // fails at once. The same kind of subject passes for NRTI with 8 + 6 + 6 + 6 = 26, so these two
  // limits apply to RTI only.
  const struct {
    Svc_disc_type disc;
    const char* subject;
    Mox_Errors result;
  } cases[] = {
      {MOX_SVC_NRTI, nullptr, MOX_ERR_NULL_SUBJECT},
      {MOX_SVC_RTI, nullptr, MOX_ERR_NULL_SUBJECT},
      {MOX_SVC_NRTI, "A.B.C.D", MOX_OK},
      {MOX_SVC_NRTI, "A.B.C.D.E", MOX_ERR_SUBJECT_TOO_LONG},
      {MOX_SVC_RTI, "A.B.C.D.E", MOX_ERR_SUBJECT_TOO_LONG},
      // First three parts: 19 characters at most; all four: 24.
      {MOX_SVC_RTI, "AAAAAAA.BBBBBB.CCCCCC.DDDDD", MOX_OK},
      {MOX_SVC_RTI, "AAAAAAA.BBBBBB.CCCCCC.DDDDDD", MOX_ERR_SUBJECT_TOO_LONG},
      {MOX_SVC_RTI, "AAAAAAAA.BBBBBB.CCCCCC", MOX_ERR_SUBJECT_TOO_LONG},
      {MOX_SVC_NRTI, "AAAAAAAA.BBBBBB.CCCCCC.DDDDDD", MOX_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkSubjectLength(c.disc, c.subject), c.result)
        << c.disc << " " << (c.subject ? c.subject : "(null)");
  }
  // One part of 63 characters has few enough parts but is still refused for NRTI, so that
  // discipline has a length limit too.
  std::string tooLong(63, 'A');
  EXPECT_EQ(checkSubjectLength(MOX_SVC_NRTI, tooLong.c_str()), MOX_ERR_SUBJECT_TOO_LONG);
}

TEST(MoxApiHelpers, ControlKform) {
  unsigned char out[24];
  // Filled with a value that is not expected anywhere in the result, so a byte the builder fails
  // to write shows up in the comparisons. The 24 bytes are the 8 of the head and the 16 of the
  // control block.
  memset(out, 0xee, sizeof out);
  mox_build_moxmsg_control_kform(out, 9, 2, 3, 20);
  // Big-endian like every legacy record: mark, length, then the control
  // block's field ids with the values in their halves.
  const unsigned char head[8] = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 16};
  // The length in the head is 16: it counts the control block only and leaves out the head's own 8
  // bytes.
  EXPECT_EQ(memcmp(out, head, 8), 0);
  unsigned char control[16];
  mox_get_default_control(control);
  // Four different values, in the order of the arguments, so that two swapped fields would be
  // noticed.
  const unsigned char values[4] = {9, 2, 3, 20};
  // Each field takes four bytes, the id in the first two and the value in the last two. For i = 1
  // the id is at out[12] and out[13], out[14] is 0 and out[15] holds 2.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(memcmp(out + 8 + i * 4, control + i * 4, 2), 0) << i;  // field id kept
    EXPECT_EQ(out[8 + i * 4 + 2], 0) << i;
    EXPECT_EQ(out[8 + i * 4 + 3], values[i]) << i;
  }
}

TEST(MoxApiV5, DisabledEntryPoints) {
  // The messages go to the error stream, so that one is captured here in place of the default.
  Capture err(&MoxPrint::err);
  EXPECT_EQ(Mox_EntlInit(4, nullptr), 0);
  // While disabled, both checks refuse, so a caller is not let through for lack of a decision.
  EXPECT_EQ(Mox_CheckPublishEntls(nullptr, "A.B"), MOX_ERR_PERMISSION_DENIED);
  EXPECT_EQ(Mox_CheckSubscribeEntls(nullptr, nullptr, "A.B"), MOX_ERR_PERMISSION_DENIED);
  Mox_EntlShutdown();
  // The numbers 1 to 4 follow the order of the calls above, so moving a call changes the expected
  // text.
  EXPECT_EQ(err.Text(),
            "\nENTL V5 client support has been disabled (1)\n\n"
            "\nENTL V5 client support has been disabled (2)\n\n"
            "\nENTL V5 client support has been disabled (3)\n\n"
            "\nENTL V5 client support has been disabled (4)\n\n");
}

TEST(MoxApiGlobalProps, GetAndSet) {
  // A start value that no property returns, so each check proves that the call wrote its result.
  intptr_t value = -5;
  EXPECT_EQ(Mox_GetGlobalProp(37, &value), MOX_OK);
  EXPECT_EQ(value, mox_entl_publishcreate_mode);
  EXPECT_EQ(Mox_GetGlobalProp(38, &value), MOX_OK);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(Mox_GetGlobalProp(48, &value), MOX_OK);
  EXPECT_EQ(value, 0);
  for (int p : {40, 60, 1, 200}) {
    // Set again for every number, because an unsupported property is expected to store 0 as well
    // as return the error.
    value = -5;
    EXPECT_EQ(Mox_GetGlobalProp(p, &value), MOX_ERR_UNSUPPORTED_PROPERTY) << p;
    EXPECT_EQ(value, 0) << p;
  }
  int one = 1;
  // 37, 38 and 48 can be read above but not set here, so reading and setting accept different
  // numbers.
  for (int p : {37, 38, 40, 48, 60})
    EXPECT_EQ(Mox_SetGlobalProp(p, &one), MOX_ERR_UNSUPPORTED_PROPERTY);
  char name[] = "classic-api-test";
  // Property 36 is accepted here although Mox_Initialize refuses it.
  EXPECT_EQ(Mox_SetGlobalProp(36, name), MOX_OK);
  EXPECT_STREQ(quor_get_appname(), "classic-api-test");
  // The name's whole address, not its low 32 bits.
  value = 0;
  EXPECT_EQ(Mox_GetGlobalProp(36, &value), MOX_OK);
  EXPECT_EQ(reinterpret_cast<const char*>(value), quor_get_appname());
  EXPECT_STREQ(reinterpret_cast<const char*>(value), "classic-api-test");
}

TEST(MoxApiFlush, WithoutChannelLayerDoNothing) {
  // A precondition of the test: with a channel layer already made, the calls below would take
  // another path, so the test stops at once.
  ASSERT_EQ(chan_DefaultMoxChannels(), nullptr);
  EXPECT_EQ(Mox_Flush(), 0);
  EXPECT_EQ(Mox_BlockingFlush(), 0);
  EXPECT_EQ(Mox_Terminate(), 0);
  // Flushing and terminating must not create the channel layer as a side effect.
  EXPECT_EQ(chan_DefaultMoxChannels(), nullptr);
}

// Last: initialises the process once with version 3 (no entitlement set-up).
TEST(MoxApiInitializeOnce, ReadsTheFileOnceAndInitialisesOnce) {
  TempPath tmp;
  // The fixture has to select version 3, because the default is 4 and that would set up the
  // entitlement library. It also has to supply the values 9, 2 and 1 checked below.
  tmp.Write("mox_api.cf", classic_test::ReadFile(std::string(Q3_CLASSIC_API_SOURCE_DIR) +
                                                 "/tests/fixtures/mox_api.cf"));
  {
    Capture out;
    EXPECT_EQ(Mox_Initialize(0), MOX_OK);
    EXPECT_EQ(out.Text(), "Mox_Initialize: >>> ENTITLEMENTS VERSION 3 <<<\n");
  }
  // 2 marks a finished initialisation.
  EXPECT_EQ(mox_init_state, 2);
  EXPECT_EQ(Subsc_version, 9);
  EXPECT_EQ(mox_entl_publishcreate_mode, 2);
  EXPECT_EQ(dqa_disabled, 1);
  EXPECT_EQ(User, nullptr);  // version 3 sets nothing up

  // A second call neither reads the file again nor applies its properties.
  tmp.Write("mox_api.cf", "SUBSCR_VERSION 11;\n");
  {
    Capture out;
    // Another read of the file would set 11, and an applied pair would set the failure mode to 1.
    // The unchanged 9 and 2 below rule out both.
    EXPECT_EQ(Mox_Initialize(38, 1, 0), MOX_OK);
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_EQ(Subsc_version, 9);
  EXPECT_EQ(mox_entl_failure_callback_mode, 2);

  // Batches after initialisation; leaving one does not initialise.
  EXPECT_EQ(Mox_Batch(10, nullptr, nullptr), MOX_OK);
  EXPECT_EQ(Batching, 1);
  EXPECT_EQ(quor_batch_size, 10);
  EXPECT_EQ(Mox_UnBatch(), MOX_OK);
  EXPECT_EQ(Batching, 0);

  // Shutting down does not take the state back to 0, so it does not make way for another
  // initialisation.
  _mox_Shutdown();
  EXPECT_EQ(mox_init_state, 2);
}

}  // namespace
