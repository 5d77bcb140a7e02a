// The classic interface's shared part: result texts, lazy initialisation,
// "mox_api.cf", process-wide properties and the disabled "V5" entry points.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ea/ea_lib.h"
#include "mox/MoxCfile.h"
#include "mox/MoxLog.h"
#include "mox/MoxOutput.h"
#include "mox/MoxSystem.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_dqa.h"
#include "mox/direct/MoxChannels.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_dictionary_int.h"
#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_subject_int.h"
#include "mox/transport/MoxRyxEvm.h"

extern "C" {
// The value set here stands until a SUBSCR_VERSION token that parses as an int replaces it in
// ApplyServiceCfile.
int Subsc_version = 7;
int Mapstatus = 0;
// Read by mox_nrti_sink: at 1, a drop message (msgType 4) cancels a subscription that is not a
// wildcard, even one that asked for updates.
unsigned char cancelOnDrop = 1;
int mox_entl_failure_callback_mode = 2;
// Mox_Initialize stores the caller's number as it is, while the configuration token is taken only
// within 0 to 2. The file is read after the properties, so a valid token wins over the property.
int mox_entl_publishcreate_mode = 1;
unsigned char mox_entl_failure_cancel_flag = 1;
unsigned char mox_entl_bypass_flag = 0;
int mox_rpc_dictionary = 0;
unsigned char UseNewEntitlements = 0;
MoxLog* et_log = nullptr;
int dqa_disabled = 0;
int expect_tarn = 0;
char* User = nullptr;
char* Group = nullptr;
unsigned char mox_msa_local_stack = 0;
}

// Zero-filled, so both distribution domains start as MOX_DISTRIB_NETWORK (0) until ApplyMsa
// changes them.
MoxState mox_state = {};
int mox_init_state = 0;
bool mox_init_failed = false;
_EntitleObjHandle* entitle_id = nullptr;
const char* mox_bus_daemon = nullptr;

// Loading the library registers, once, an exit action doing what
// Mox_Terminate does (nothing while the channel layer does not exist). While
// another thread runs the channel layer's loop the action leaves the layer
// alone: that thread may be inside it.
class MoxManagement {
 public:
  MoxManagement() {
    static bool registered = false;
    if (!registered) {
      registered = true;
      atexit([] {
        if (!chan_LoopRunsElsewhere()) Mox_Terminate();
      });
    }
  }
};
MoxManagement PrivateMoxManagement;

namespace {

// Cleared before the work starts, so Mox_Init's body runs once even when it fails. A second direct
// call answers MOX_OK; it is mox_init_failed that remembers the failure.
bool g_first_init = true;
Ea_Lib* g_entlib_handle = nullptr;

// Indexed by the Mox_Errors value: 24 texts for codes 0 to 23. A new code needs its text at the
// same position and a wider range check in Mox_Errstr.
const char* const kErrorNames[] = {
    "MOX_OK",
    "MOX_ERR_BAD_ARGUMENT",
    "MOX_ERR_OUT_OF_RESOURCES",
    "MOX_ERR_BAD_MESSAGE",
    "MOX_ERR_BAD_HANDLE",
    "MOX_ERR_COMM_DAEMON",
    "MOX_ERR_ZUB",
    "MOX_ERR_ILLEGAL_DATA_FORMAT",
    "MOX_ERR_UNKNOWN_DATA_FORMAT",
    "MOX_ERR_UNSUPPORTED_PROPERTY",
    "MOX_ERR_PERMISSION_DENIED",
    "MOX_ERR_MSA",
    "MOX_ERR_SNAPSHOT_NOT_AVAILABLE",
    "MOX_ERR_SUBJECT_TOO_LONG",
    "MOX_ERR_QRM_CACHE_SYNC",
    "MOX_ERR_UNKNOWN",
    "MOX_ERR_PENDING",
    "MOX_ERR_INITIALIZATION_FAILED",
    "MOX_ERR_TRAVERSE_END",
    "MOX_ERR_NULL_SUBJECT",
    "MOX_ERR_BAD_DISTRIB_DOMAIN",
    "MOX_ERR_SLOW_CONSUMER",
    "MOX_ERR_DAEMON_PROTOCOL_ERROR",
    "MOX_ERR_NUM_CACHE_ATTRS",
};

// Allocated with malloc because User and Group are released with free. The result is null when
// memory runs out.
char* CopyText(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

// The target is written only when the token's text parses, so a malformed value leaves the earlier
// setting in place.
void ReadInt(MoxCfileToken* token, int* target) {
  int value;
  if (token->GetValueInt(&value)) *target = value;
}

// Stored as exactly 0 or 1; _mox_Shutdown compares UseNewEntitlements with 1, so another non-zero
// value would take the wrong branch there.
void ReadBool(MoxCfileToken* token, unsigned char* target) {
  char value;
  if (token->GetValueBoolean(&value)) *target = static_cast<unsigned char>(value != 0);
}

// Sets the default distribution domains and the local stack from the children of an MSA token, in
// whatever order they appear. The consistency check therefore waits until the loop has seen them
// all.
void ApplyMsa(MoxCfileToken* msa) {
  bool haveLocalStack = false;
  for (MoxCfileToken* c = msa->firstChild; c != nullptr; c = c->next) {
    if (c->Match("SUBSCRIBE_DISTRIBUTION_DOMAIN_DEFAULT")) {
      // GetDistribDomain leaves the domain as it was when the text is not one of its three words,
      // so a misspelt value keeps the default.
      if (c->value != nullptr) GetDistribDomain(c->value, &mox_state.subscribeDomain);
    } else if (c->Match("PUBLISH_DISTRIBUTION_DOMAIN_DEFAULT")) {
      if (c->value != nullptr) GetDistribDomain(c->value, &mox_state.publishDomain);
    } else if (c->Match("STACKS")) {
      MoxCfileToken* local = c->Find("LOCAL_STACK");
      int stack = 0;
      // A LOCAL_STACK of 0 counts as not set, in line with mox_msa_local_stack, where 0 means
      // none.
      if (local != nullptr && local->GetValueInt(&stack) && stack != 0) {
        msa_set_local_stack(static_cast<unsigned char>(stack & 0xff));
        haveLocalStack = true;
      }
    }
  }
  // Both domains must be plain NETWORK for the stack to be dispensable. For example, SUBSCRIBE set
  // to LOCAL without a LOCAL_STACK prints the two lines; the settings are kept all the same.
  if ((mox_state.subscribeDomain != MOX_DISTRIB_NETWORK ||
       mox_state.publishDomain != MOX_DISTRIB_NETWORK) &&
      !haveLocalStack) {
    MoxOutput.Out("MOX API: Local data distribution expected...\n");
    MoxOutput.Out("MOX API: but no local stacks defined in mox_api.cf.\n");
  }
}

}  // namespace

// Walks the top-level tokens once in file order, so when a parameter is repeated the last readable
// value stands. Names the chain does not know are printed and skipped, and tokens read elsewhere
// have an empty branch to keep them from being reported as unknown.
void ApplyServiceCfile(MoxCfileToken* root) {
  for (MoxCfileToken* t = root->firstChild; t != nullptr; t = t->next) {
    if (t->name == nullptr) continue;
    if (t->Match("SUBSCR_VERSION")) {
      ReadInt(t, &Subsc_version);
    } else if (t->Match("DISABLE_DQA")) {
      ReadInt(t, &dqa_disabled);
    } else if (t->Match("ENTITLEMENTS_VERSION")) {
      int v;
      if (t->GetValueInt(&v)) _Ea_Entitlements_version = v;
    } else if (t->Match("USE_NEW_ENTITLEMENTS")) {
      ReadBool(t, &UseNewEntitlements);
    } else if (t->Match("STATION_BASED_ENTITLEMENTS")) {
      char v;
      if (t->GetValueBoolean(&v)) MOX_station_based_entitlements = v != 0;
    } else if (t->Match("ENTITLEMENTS_TRACE_PARAMETERS")) {
      // A later token replaces the log of an earlier one.
      delete et_log;
      et_log = new MoxLog();
      et_log->ReadCfileToken(t);
    } else if (t->Match("QUOR3API_TRACE_PARAMETERS")) {
      // read by the Quor3 client
    } else if (t->Match("ENTITLEMENTS_STANDALONE")) {
      int v;
      if (t->GetValueInt(&v)) _Ea_Entitlements_standalone = v;
    } else if (t->Match("ENTITLEMENTS_PUBLISHCREATE_CHECKING")) {
      int v;
      // Modes outside 0 to 2 are dropped without a message and the mode in force stays.
      if (t->GetValueInt(&v) && v >= 0 && v <= 2) mox_entl_publishcreate_mode = v;
    } else if (t->Match("MSA")) {
      ApplyMsa(t);
    } else if (t->Match("IGNORE_NOSUBSCRIBERS_FOR_WILDCARDS")) {
      char v;
      if (t->GetValueBoolean(&v)) mox_ignore_nosubs_for_wildcards = v != 0;
    } else if (t->Match("RPC_DICTIONARY")) {
      ReadInt(t, &mox_rpc_dictionary);
    } else if (t->Match("FORMS") || t->Match("LINK_PORT") || t->Match("LINK_TYPE") ||
               t->Match("TRY_TCP_LINK_METHOD_FIRST")) {
      // read by the form classes and the channel server link
    } else if (t->Match("ABORT_FOR_DEBUG") || t->Match("UPDATE_CHECK_DEBUG") ||
               t->Match("QUOR_SEND_RESUBSCRIBE")) {
      // Retired parameters get their own line, which tells an old configuration apart from a
      // misspelt one.
      MoxOutput.Out("MOX API:  mox_api.cf:  %s no longer supported.\n", t->name);
    } else if (t->Match("HASH_VERSION")) {
      ReadInt(t, &mox_HashVersion);
    } else {
      MoxOutput.Out("MOX API:  Unknown mox_api.cf parameter:  %s\n", t->name);
    }
  }
}

namespace {
// Read without a reporter: a missing file leaves the defaults, silently.
class SilentReporter : public MoxCfileReporter {
 public:
  void Error(MoxCfileError, const char*, const char*, int) override {}
  void Info(MoxCfileInfo, const char*, const char*) override {}
};
}  // namespace

void ReadServiceCfile() {
  MoxCfile file;
  SilentReporter quiet;
  // A failed read returns before ApplyServiceCfile, so no setting changes.
  if (!file.ReadUseEnvPath("mox_api.cf", nullptr, MOXCFILE_SEARCH_ALL, &quiet)) return;
  ApplyServiceCfile(&file);
}

// The steps build on each other: configuration, record lists and pools, RPC dictionary,
// entitlements, then data-quality watching. Callers should go through Mox_Initialize, which
// applies properties first and keeps the outcome; calling this directly leaves mox_init_state at
// 0.
Mox_Errors Mox_Init() {
  if (!g_first_init) return MOX_OK;
  g_first_init = false;

  // Has to come first: the RPC dictionary number, the entitlement version, its trace log and the
  // data-quality switch used below may all be set by the file.
  ReadServiceCfile();
  MOX_listOp_Init(&mox_state.subscriptions);
  MOX_listOp_Init(&mox_state.publications);
  // Each pool is created with 200 records per chunk and 512-byte blocks; a record kept on these
  // lists must fit in one block.
  freeList_Create(&mox_state.subFree, kMoxRecordsPerChunk, kMoxRecordBlock);
  freeList_Create(&mox_state.pubFree, kMoxRecordsPerChunk, kMoxRecordBlock);

  if (mox_rpc_dictionary > 0) Mox_RpcDictionary(mox_rpc_dictionary);

  // Exactly 1 skips the entitlement set-up. The flag comes from the low byte of the property
  // value, so 257 also counts as 1.
  if (mox_entl_bypass_flag != 1) {
    if (UseNewEntitlements) {
      // Mox_EntlInit prints its disabled line and returns 0, so the version reads 0 from here on,
      // and that is the number Mox_Initialize prints.
      _Ea_Entitlements_version = Mox_EntlInit(_Ea_Entitlements_version, et_log);
    } else if (_Ea_Entitlements_version <= 2) {
      char name[512];
      name[0] = '\0';
      const char* user = _moxGetUserName(name, static_cast<int>(sizeof name));
      // An unknown user or group is passed on as "+", so entitleObj_Create gets a non-empty name
      // for both.
      if (user == nullptr || user[0] == '\0') user = "+";
      const char* group = getenv("TRADER_GROUP");
      if (group == nullptr || group[0] == '\0') group = "+";
      // The old text is released first, since the pointer is about to be overwritten.
      free(User);
      User = CopyText(user);
      free(Group);
      Group = CopyText(group);
      if (entitleObj_Create(&entitle_id, user, group) != 0 || entitle_id == nullptr) {
        MoxOutput.Out("Mox_Init: Unable to create the entitlement object\n");
        // Reset so that whatever a failed create left in the handle is not used later.
        entitle_id = nullptr;
      }
      // The property list is variadic and gets no conversion to a parameter type, so the cast
      // fixes the width of the value passed.
      Ea_LibCreate(&g_entlib_handle, EA_PROPERTY_NON_BLOCKING_FLAG, static_cast<intptr_t>(1),
                   EA_PROPERTY_EOA);
    } else if (_Ea_Entitlements_version == 4) {
      // The library speaks over the process's bus session (made with the
      // default daemon when the process has none yet).
      ryx_Session bus = nullptr;
      // With a daemon named, a new session is made on it and handed to the event manager;
      // otherwise the event manager's own session is taken. Either way, bus stays null on failure.
      if (mox_bus_daemon != nullptr) {
        if (ryx_InitCst(&bus, nullptr, nullptr, nullptr, mox_bus_daemon) != RYX_OK) bus = nullptr;
        if (bus != nullptr) evm_SetRYXSession(bus);
      } else {
        bus = evm_GetRYXSession();
      }
      // The null test stands first, so the library is not created without a session. A failure
      // here fails the whole initialisation.
      if (bus == nullptr || Ea_LibCreate(&g_entlib_handle, EA_PROPERTY_USE_RYX,
                                         static_cast<void*>(bus), EA_PROPERTY_EOA) != EA_OK)
        return MOX_ERR_INITIALIZATION_FAILED;
      char* name = Ea_Username();
      if (name == nullptr || g_entlib_handle == nullptr) {
        free(name);
        return MOX_ERR_INITIALIZATION_FAILED;
      }
      // User takes over the string Ea_Username returned, which is why the failure branch above
      // frees it and this path does not.
      free(User);
      User = name;
    }
  }
  // Runs last because it subscribes through this same interface, which needs the lists, pools and
  // entitlement state prepared above.
  if (!dqa_disabled) {
    Mox_dqa_enable();
    mox_dqa_check_tarn();
    if (expect_tarn) expect_tarn_hb();
  }
  return MOX_OK;
}

extern "C" {

// Applies the property pairs, then runs Mox_Init once and records the result in mox_init_state or
// mox_init_failed. Later calls return from the first two lines, so the properties they pass are
// ignored.
Mox_Errors Mox_Initialize(int property, ...) {
  // Tested before the state: a failed run leaves mox_init_state at 1, which the next line would
  // answer with MOX_OK.
  if (mox_init_failed) return MOX_ERR_INITIALIZATION_FAILED;
  if (mox_init_state == 1 || mox_init_state == 2) return MOX_OK;

  va_list args;
  va_start(args, property);
  // Each round takes a number and its int value. Mox_Initialize(MOX_PROP_ENTL_BYPASS, 1, 0) reads
  // 48 and 1, sets the flag, then reads 0 and stops. Leaving out the closing 0 makes va_arg read
  // past the arguments.
  for (int p = property; p != 0; p = va_arg(args, int)) {
    int value = va_arg(args, int);
    switch (p) {
      case MOX_PROP_ENTL_PUBLISHCREATE_MODE:
        mox_entl_publishcreate_mode = value;
        break;
      case MOX_PROP_ENTL_FAILURE_CALLBACK_MODE:
        mox_entl_failure_callback_mode = value;
        break;
      // Accepted without effect; its value has already been consumed, so the following pair is
      // still read correctly.
      case MOX_PROP_SUBSCR_40:
        break;
      case MOX_PROP_ENTL_BYPASS:
        mox_entl_bypass_flag = static_cast<unsigned char>(value & 0xff);
        break;
      case MOX_PROP_RPC_DICTIONARY:
        mox_rpc_dictionary = value;
        break;
      // Nothing has been initialised yet, so the caller may try again, but pairs before the
      // refused one stay applied. Number 36 gives MOX_ERR_UNSUPPORTED_PROPERTY here, 120 gives
      // MOX_ERR_BAD_ARGUMENT.
      default:
        va_end(args);
        return p >= 113 ? MOX_ERR_BAD_ARGUMENT : MOX_ERR_UNSUPPORTED_PROPERTY;
    }
  }
  va_end(args);

  // State 1 makes a Mox_Initialize call arriving from inside Mox_Init return MOX_OK at once
  // instead of starting over.
  mox_init_state = 1;
  Mox_Errors result = Mox_Init();
  if (result == MOX_OK) {
    mox_init_state = 2;
  } else {
    // Remembered: a process whose entitlement set-up failed must not go on
    // subscribing with every decision allowed.
    mox_init_failed = true;
  }
  // Printed after Mox_Init because the configuration file may have changed the version.
  if (mox_entl_bypass_flag == 0)
    MoxOutput.Out("Mox_Initialize: >>> ENTITLEMENTS VERSION %d <<<\n", _Ea_Entitlements_version);
  return result;
}

// Codes outside 0 to 23 come from the legacy protocol, whose codes pass through Mox_Errors
// unchanged, so its own text function answers for them.
const char* Mox_Errstr(int code) {
  if (code >= 0 && code <= 23) return kErrorNames[code];
  return quor_errstr(code);
}

// Unsupported numbers set *value to 0 as well as returning the error, so the caller does not read
// an uninitialised variable.
Mox_Errors Mox_GetGlobalProp(int property, intptr_t* value) {
  if (value == nullptr) return MOX_ERR_BAD_ARGUMENT;
  switch (property) {
    case MOX_PROP_APPNAME:
      *value = reinterpret_cast<intptr_t>(quor_get_appname());
      return MOX_OK;
    case MOX_PROP_ENTL_PUBLISHCREATE_MODE:
      *value = mox_entl_publishcreate_mode;
      return MOX_OK;
    case MOX_PROP_ENTL_FAILURE_CALLBACK_MODE:
      *value = mox_entl_failure_callback_mode;
      return MOX_OK;
    case MOX_PROP_ENTL_BYPASS:
      *value = mox_entl_bypass_flag;
      return MOX_OK;
    default:
      *value = 0;
      return MOX_ERR_UNSUPPORTED_PROPERTY;
  }
}

// Just the application name can be set here; the entitlement modes are given to Mox_Initialize.
Mox_Errors Mox_SetGlobalProp(int property, void* value) {
  if (property != MOX_PROP_APPNAME) return MOX_ERR_UNSUPPORTED_PROPERTY;
  quor_set_appname(static_cast<const char*>(value));
  return MOX_OK;
}

// Releases the entitlement library and the user name. mox_init_state is left alone, so a later
// Mox_Initialize still returns MOX_OK without setting them up again.
void _mox_Shutdown(void) {
  if (UseNewEntitlements == 1) {
    Mox_EntlShutdown();
    return;
  }
  Ea_Lib* library = _Ea_MyLibrary();
  // Ea_LibDestroy gets the address of a local copy, so g_entlib_handle has to be cleared
  // separately below.
  if (library != nullptr) Ea_LibDestroy(&library, EA_PROPERTY_EOA);
  g_entlib_handle = nullptr;
  if (User != nullptr) {
    free(User);
    User = nullptr;
  }
}

void mox_build_moxmsg_control_kform(unsigned char* out, unsigned char a, unsigned char b,
                                    unsigned char c, unsigned char d) {
  // The caller provides 24 bytes: the 8-byte head and the 16-byte control block that its length
  // field announces.
  if (out == nullptr) return;
  // Laid out as the legacy records are, big-endian throughout: the mark and
  // the length, then the default control block (already big-endian) with
  // the four values in its value halves.
  static const unsigned char head[8] = {0x11, 0x11, 0x11, 0x12, 0, 0, 0, 16};
  memcpy(out, head, sizeof head);
  mox_get_default_control(out + 8);
  const unsigned char values[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    // Block i starts at 8 + 4i and its value is the big-endian second half. With b = 5 (i = 1),
    // out[14] becomes 0 and out[15] becomes 5. This must follow mox_get_default_control, which
    // would overwrite the values.
    out[8 + i * 4 + 2] = 0;
    out[8 + i * 4 + 3] = values[i];
  }
}

int Mox_Flush(void) {
  chan_FlushOutQueue(false);
  return 0;
}

int Mox_BlockingFlush(void) {
  chan_FlushOutQueue(true);
  return 0;
}

int Mox_Terminate(void) {
  chan_RemoveAllHandlers();
  chan_FlushOutQueue(true);
  return 0;
}

int Mox_EntlInit(int, MoxLog*) {
  MoxOutput.Err("\nENTL V5 client support has been disabled (1)\n\n");
  return 0;
}

// Both check functions refuse, so code that still consults the disabled client is denied rather
// than let through.
Mox_Errors Mox_CheckPublishEntls(void*, const char*) {
  MoxOutput.Err("\nENTL V5 client support has been disabled (2)\n\n");
  return MOX_ERR_PERMISSION_DENIED;
}

Mox_Errors Mox_CheckSubscribeEntls(void*, void*, const char*) {
  MoxOutput.Err("\nENTL V5 client support has been disabled (3)\n\n");
  return MOX_ERR_PERMISSION_DENIED;
}

void Mox_EntlShutdown(void) { MoxOutput.Err("\nENTL V5 client support has been disabled (4)\n\n"); }

void msa_set_local_stack(unsigned char stack) { mox_msa_local_stack = stack; }

int GetDistribDomain(const char* text, Mox_DistribDomain* out) {
  if (text == nullptr || out == nullptr) return 0;
  // Whole words are compared and case counts: "local" returns 0.
  if (strcmp(text, "LOCAL") == 0) {
    *out = MOX_DISTRIB_LOCAL;
  } else if (strcmp(text, "NETWORK") == 0) {
    *out = MOX_DISTRIB_NETWORK;
  } else if (strcmp(text, "LOCAL_AND_NETWORK") == 0) {
    *out = MOX_DISTRIB_LOCAL_AND_NETWORK;
  } else {
    return 0;
  }
  return 1;
}

// Limits the part lengths of point-to-point subjects: 19 characters over the first three parts and
// 24 over the first four. Lengths 8, 8, 3, 5 give 19 and 24 and pass; 8, 8, 4 give 20 and are
// refused. Other disciplines need only parse.
Mox_Errors checkSubjectLength(Svc_disc_type discipline, const char* subject) {
  if (subject == nullptr) return MOX_ERR_NULL_SUBJECT;
  SubjectParts parts;
  // Any parse failure is reported as too long, whatever its cause.
  if (subject_parse(&parts, subject, Delimiter) != 0) return MOX_ERR_SUBJECT_TOO_LONG;
  if (discipline == MOX_SVC_RTI) {
    int first3 = 0;
    int all = 0;
    for (int i = 0; i < parts.count && i < 4; ++i) {
      if (i < 3) first3 += parts.length[i];
      all += parts.length[i];
    }
    if (first3 > 19 || all > 24) return MOX_ERR_SUBJECT_TOO_LONG;
  }
  return MOX_OK;
}

}  // extern "C"

namespace {

// Part by part: an empty part of a matches anything, otherwise equal over
// the longer of the two lengths.
int EqNMoxSubj(const char* a, const char* b) {
  for (int i = 0; i < 4; ++i) {
    const char* ea = strchr(a, '.');
    const char* eb = strchr(b, '.');
    // The last part has no dot after it and runs to the end of the string.
    size_t la = ea != nullptr ? static_cast<size_t>(ea - a) : strlen(a);
    size_t lb = eb != nullptr ? static_cast<size_t>(eb - b) : strlen(b);
    // The test is one-sided: "A..C." matches "A.B.C.", but with the arguments swapped the second
    // part "B" meets an empty one and fails.
    if (la != 0 && (la != lb || memcmp(a, b, la) != 0)) return 0;
    // When either string has no further dot, they match only if both end here, that is, if they
    // have the same number of parts.
    if (ea == nullptr || eb == nullptr) return (ea == nullptr) == (eb == nullptr) ? 1 : 0;
    a = ea + 1;
    b = eb + 1;
  }
  // Reached when both strings have a dot after the fourth part; what follows that dot is not
  // compared.
  return 1;
}

// Adds dots until there are at least three, so short subjects line up as four parts: "A.B" has one
// dot and becomes "A.B..". Longer subjects are returned unchanged.
std::string PadToFour(const char* s) {
  std::string t(s);
  int dots = 0;
  for (char ch : t) dots += ch == '.';
  for (int i = dots; i < 3; ++i) t += '.';
  return t;
}

}  // namespace

// The order of arguments matters: a is the pattern, b the subject. Since missing parts become
// empty, "A" as a matches "A.B.C.D", while "A.B.C.D" as a does not match "A". A null on either
// side is no match.
extern "C" int EqMoxSubject(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  const std::string pa = PadToFour(a);
  const std::string pb = PadToFour(b);
  return EqNMoxSubj(pa.c_str(), pb.c_str());
}
