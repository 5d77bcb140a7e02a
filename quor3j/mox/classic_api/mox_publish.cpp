// Publications of the classic interface: records, create, publish over the
// legacy protocol or a point-to-point channel, the entitlement checks made
// at create and publish time, release (deferred while a traversal runs).
#include "mox/classic_api/mox_publish.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "ea/ea_lib.h"
#include "ea/ea_scope.h"
#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_subject_int.h"

// Records live in free-list blocks and pub_mox_node_create clears sizeof(Pub_mox_node) bytes of
// one, so a larger record would write past its block.
static_assert(sizeof(Pub_mox_node) <= static_cast<size_t>(kMoxRecordBlock),
              "a publication record must fit a free-list block");

extern "C" {
// Counts the calls of Ea_IsEntitled made by mox_cbe_check_source. Answers reused from lastResult
// and the checks for entitlement versions up to 2 are not counted.
unsigned long mox_pub_entl_asks = 0;
// Either null or the text of g_destination. Setting property 8 again can move that text, so do not
// hold on to an earlier value of this pointer.
const char* destination = nullptr;
}

namespace {
// The interface's own copy of the destination (the caller's text may go).
// Never destroyed: `destination` points into it while the process exits.
std::string& g_destination = *new std::string;
}  // namespace

namespace {

// Releases of publications asked for while a traversal ran, not yet done.
int g_deferred = 0;

// Largest legacy BUFFER: the size of "BUFFER_DATA", looked up once.
int g_bufferMax = -1;

// Limits a BUFFER publish on a point-to-point channel; equal to MSA_MAX_DATA. Legacy publishes use
// BufferMax instead.
constexpr int kLargestItemBuffer = 20480;

// What a create uses where the caller gives no property. accessDomain is borrowed from the caller
// until pub_mox_node_create copies it into the record.
struct CreateArgs {
  int discipline = MOX_SVC_NRTI;
  const char* accessDomain = "GROUP_LAN";
  Mox_PubErrorCallback errorCallback = nullptr;
  int pageMode = 0;
  uint8_t checkMode = static_cast<uint8_t>(mox_entl_publishcreate_mode);
  uint8_t failureMode = static_cast<uint8_t>(mox_entl_failure_callback_mode);
  uint8_t failureCancel = mox_entl_failure_cancel_flag;
  int distrib = mox_state.publishDomain;
  uint8_t bypass = mox_entl_bypass_flag;
};

// Fills a from the zero-ended list and stops at the first bad value. Property 8 acts on the
// process-wide destination at once, so it stays changed even if the create fails afterwards.
Mox_Errors ReadCreateProperties(CreateArgs* a, va_list args) {
  for (int p = va_arg(args, int); p != 0; p = va_arg(args, int)) {
    switch (p) {
      case 2: {
        const char* d = va_arg(args, const char*);
        if (d != nullptr) a->accessDomain = d;
        break;
      }
      case 6:
        a->errorCallback = reinterpret_cast<Mox_PubErrorCallback>(va_arg(args, void*));
        break;
      case 8: {
        const char* d = va_arg(args, const char*);
        if (d == nullptr) {
          destination = nullptr;
        } else {
          g_destination = d;
          destination = g_destination.c_str();
        }
        break;
      }
      default: {
        // Unknown numbers are taken to carry an int; a pointer after one would be misread.
        const int v = va_arg(args, int);
        switch (p) {
          case 1:
            a->discipline = v;
            break;
          case 9:
            a->pageMode = v;
            break;
          case 37:
            a->checkMode = static_cast<uint8_t>(v & 0xff);
            break;
          case 38:
            a->failureMode = static_cast<uint8_t>(v & 0xff);
            break;
          case 39:
            a->failureCancel = static_cast<uint8_t>(v & 0xff);
            break;
          case 43:
            // The unsigned comparison refuses negative values along with large ones: -1 turns into
            // 4294967295, so only 0, 1 and 2 pass.
            if (static_cast<unsigned>(v) >= 3u) return MOX_ERR_BAD_DISTRIB_DOMAIN;
            a->distrib = v;
            break;
          case 48:
            a->bypass = static_cast<uint8_t>(v & 0xff);
            break;
          default:  // skipped with its value
            break;
        }
      }
    }
  }
  return MOX_OK;
}

// The nine page-update parameters of a legacy publish (20 to 28): the page
// value, the record class id (0: the publication's class), two more header
// values, then the changed fields.
struct PageArgs {
  int pageValue = 0;
  int recordClassId = 0;
  int third = 0;
  int fourth = 0;
  int count = 0;
  const uint16_t* fieldIds = nullptr;
  const int16_t* offsets = nullptr;
  const int16_t* lengths = nullptr;
  const void* const* data = nullptr;
};

// Stricter than the create list: apart from 48, whose value is read and dropped, a number outside
// 20 to 28 ends the publish with an error.
Mox_Errors ReadPageProperties(PageArgs* a, va_list args) {
  for (int p = va_arg(args, int); p != 0; p = va_arg(args, int)) {
    switch (p) {
      case 20:
        a->pageValue = va_arg(args, int);
        break;
      case 21:
        a->recordClassId = va_arg(args, int);
        break;
      case 22:
        a->third = va_arg(args, int);
        break;
      case 23:
        a->fourth = va_arg(args, int);
        break;
      case 24:
        a->count = va_arg(args, int);
        break;
      case 25:
        a->fieldIds = va_arg(args, const uint16_t*);
        break;
      case 26:
        a->offsets = va_arg(args, const int16_t*);
        break;
      case 27:
        a->lengths = va_arg(args, const int16_t*);
        break;
      case 28:
        a->data = va_arg(args, const void* const*);
        break;
      case 48:
        (void)va_arg(args, int);
        break;
      default:
        return MOX_ERR_UNSUPPORTED_PROPERTY;
    }
  }
  // Offsets, lengths and data describe the same fields, so all three or none must be given:
  // offsets and lengths without data make 2 and are refused. The count and the field ids are not
  // part of this test.
  const int given = (a->offsets != nullptr) + (a->lengths != nullptr) + (a->data != nullptr);
  if (given != 0 && given != 3) {
    MoxOutput.Out("Mox API: Incomplete set of page update parameters\n");
    return MOX_ERR_BAD_ARGUMENT;
  }
  return MOX_OK;
}

// Truncates silently and always ends the text: with an area of 8, a text of 10 characters leaves 7
// and a NUL in out[7]. area must be at least 1, since area - 1 would wrap at 0.
void CopyBounded(char* out, size_t area, const char* text) {
  const size_t n = strnlen(text, area - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

Mox_Errors pub_mox_node_create(Pub_mox_node** out, const CreateArgs& a, const char* subject,
                               int format, FC_STRUCT* cls) {
  *out = nullptr;
  // All refusals come before the allocation, so none of them leaves a block to give back.
  if ((format != MOX_DATA_FORMAT_BUFFER && format != MOX_DATA_FORMAT_FORM) || subject == nullptr ||
      (a.discipline != MOX_SVC_RTI && a.discipline != MOX_SVC_NRTI))
    return MOX_ERR_BAD_ARGUMENT;
  Pub_mox_node* r = static_cast<Pub_mox_node*>(freeList_Alloc(&mox_state.pubFree));
  if (r == nullptr) return MOX_ERR_OUT_OF_RESOURCES;
  // Later code relies on these zeros: no pending release, no channel, checked not set, and a
  // lastResult of 0, which counts as allowed.
  memset(r, 0, sizeof *r);
  // With kind below, this makes the record pass mox_pub_live.
  r->self = r;
  r->kind = 2;
  r->discipline = a.discipline;
  r->dataFormat = format;
  r->formClass = cls;
  CopyBounded(r->subject, sizeof r->subject, subject);
  CopyBounded(r->accessDomain, sizeof r->accessDomain, a.accessDomain);
  r->pageMode = a.pageMode;
  r->distribDomain = a.distrib;
  // Worked out from the caller's full subject, not from the copy, which may have been cut short.
  r->wildcard = subject_has_wildcards(subject, '.') ? 1 : 0;
  MOX_listOp_Append(&mox_state.publications, reinterpret_cast<void*>(mox_state.publications.last),
                    r);
  *out = r;
  return MOX_OK;
}

// Unlinks and frees a record now (no traversal running).
void ReleaseNow(Pub_mox_node* r) {
  // Must come before the memset: it keeps g_deferred equal to the number of marked records, which
  // mox_pub_release_deferred uses to know when to stop.
  if (r->pendingRelease) --g_deferred;
  // The channel is null here when CheckCreate refused the record, because that happens before the
  // channel is opened.
  if (r->discipline == MOX_SVC_RTI) mox_msa_pub_close(r->channel);
  MOX_listOp_Remove(&mox_state.publications, r);
  // Clears self and kind before the block goes back, so its contents no longer pass as a live
  // publication.
  memset(r, 0, sizeof *r);
  freeList_Return(&mox_state.pubFree, r);
}

// Maps an entitlement result to the interface's codes: 0 is allowed, 1 and 9 mean the answer is
// pending, and anything else, such as 2, is a denial.
Mox_Errors AnswerOf(int rc) {
  if (rc == 0) return MOX_OK;
  return rc == 1 || rc == 9 ? MOX_ERR_PENDING : MOX_ERR_PERMISSION_DENIED;
}

// Up to entitlement version 2 the access domain is checked; later versions check the record's
// subject through mox_cbe_check_source. creating is passed as 0, so this counts as the record's
// first check there.
Mox_Errors CheckCreate(Pub_mox_node* r) {
  if (_Ea_Entitlements_version <= 2) {
    char allowed = 0;
    if (domain_Entitle(&allowed, entitle_id, r->accessDomain, 8) != 0 || !allowed) {
      MoxOutput.Out("Mox_PublishCreate: Read permission on ");
      MoxOutput.Out("domain %s denied\n", r->accessDomain);
      return MOX_ERR_PERMISSION_DENIED;
    }
    return MOX_OK;
  }
  return AnswerOf(mox_cbe_check_source(r, nullptr, 0, r->subject));
}

Mox_Errors CheckPublish(Pub_mox_node* r, const char* subject) {
  if (UseNewEntitlements) {
    Mox_CheckPublishEntls(r, subject);
    return MOX_ERR_PERMISSION_DENIED;
  }
  if (_Ea_Entitlements_version <= 2) {
    // Starts as not allowed, and a failing call denies just like a negative answer.
    char allowed = 0;
    if (moxSubj_Entitle(&allowed, entitle_id, "MOX", subject, 6) != 0 || !allowed)
      return MOX_ERR_PERMISSION_DENIED;
    return MOX_OK;
  }
  // Raised only while the check runs, and lowered before the result is looked at so that no
  // outcome leaves it set.
  MOX_within_publish_subscribe = 1;
  const int rc = mox_cbe_check_source(r, nullptr, 0, subject);
  MOX_within_publish_subscribe = 0;
  return AnswerOf(rc);
}

int BufferMax() {
  // A negative value means not looked up yet. The fallback of 256 is cached too, so a BUFFER_DATA
  // class that becomes available later does not change the limit.
  if (g_bufferMax < 0) {
    FC_STRUCT* cls = formclass_get_handle_by_name("BUFFER_DATA");
    g_bufferMax = cls != nullptr ? static_cast<int>(formclass_get(cls, FC_ATTR_DSIZE)) : 256;
  }
  return g_bufferMax;
}

}  // namespace

extern "C" {

int mox_pub_live(const Pub_mox_node* handle) {
  return handle != nullptr && handle->self == handle && handle->kind == 2 ? 1 : 0;
}

// Drops the error quietly when the record is no longer live or has no callback.
void mox_pub_error(Pub_mox_node* r, int code) {
  if (mox_pub_live(r) && r->errorCallback != nullptr) r->errorCallback(r, code);
}

// Returns 0 for allowed or the entitlement library's code, which AnswerOf translates. Until
// checked is 1 the mode decides whether lastResult can be reused; once it is 1, each call asks
// again.
int mox_cbe_check_source(Pub_mox_node* r, void*, int creating, const char* subject) {
  const bool firstAsk = r->checked != 1;
  if (r->entlBypass == 1 || _Ea_Entitlements_version <= 2) {
    r->lastResult = 0;
    if (r->checked != 1) return 0;
  } else if (r->checked != 1) {
    if (r->checkMode == 1 || r->checkMode == 2) {
      // Modes 1 and 2 reuse the last answer as long as the library reports EA_OK for the
      // generation kept in the record; otherwise they go on to ask.
      if (Ea_CurrentState(nullptr, &r->entlGeneration, EA_PROPERTY_EOA) == EA_OK)
        return r->lastResult;
    } else if (r->checkMode == 0) {
      // Mode 0 reuses lastResult once, 0 in a fresh record. The mark set here sends later calls
      // past this branch to a real ask.
      r->checked = 1;
      if (!creating) return r->lastResult;
    } else {
      return r->lastResult;
    }
  }
  ++mox_pub_entl_asks;
  // The deciding record is requested only where its absence matters: a wildcard publication in
  // mode 1 outside creation. Elsewhere decider stays null.
  const bool deciding = !creating && r->wildcard && r->checkMode == 1;
  Ea_Entl* decider = nullptr;
  Ea_Errorcode_enum rc;
  if (deciding)
    rc = Ea_IsEntitled(nullptr, "publish", "MOX", subject, EA_PROPERTY_DECIDING_RECORD, &decider,
                       EA_PROPERTY_EOA);
  else
    rc = Ea_IsEntitled(nullptr, "publish", "MOX", subject, EA_PROPERTY_EOA);
  r->lastResult = static_cast<uint8_t>(rc);
  if (r->checkMode != 1) return static_cast<int>(rc);
  if (decider != nullptr) {
    // The record handed back belongs to this function and must be freed. A decided answer is
    // returned as it is, without the first-check exception below.
    Ea_Entl_Free(&decider);
    return static_cast<int>(rc);
  }
  // A wildcard publication that no record decides is let through once, at
  // its first check, and asked about every publish from then on; a later
  // answer without a deciding record stands (let through every time, no
  // publish of it would ever be refused).
  if (r->wildcard && !creating && firstAsk) {
    r->lastResult = 0;
    r->checked = 1;
    return 0;
  }
  return static_cast<int>(rc);
}

// Builds the record, checks it, then opens a channel if the discipline needs one; each later step
// relies on the earlier ones. *out is set only on success, and a failure after the record exists
// goes through ReleaseNow, as the record is already linked into the publications list.
Mox_Errors Mox_PublishCreate(Pub_mox_node** out, const char* subject, int format,
                             FC_STRUCT* formClass, ...) {
  Mox_Errors rc = Mox_Initialize(0);
  if (rc != MOX_OK) return rc;
  // The defaults after initialisation, so that the first publication of a
  // process already sees what "mox_api.cf" set.
  CreateArgs a;
  if (out == nullptr) return MOX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  va_list args;
  va_start(args, formClass);
  rc = ReadCreateProperties(&a, args);
  va_end(args);
  if (rc != MOX_OK) return rc;
  // Any discipline but RTI is measured as 1 here; one that is neither RTI nor NRTI is refused
  // afterwards by pub_mox_node_create.
  rc = checkSubjectLength(static_cast<Svc_disc_type>(a.discipline == MOX_SVC_RTI ? 0 : 1), subject);
  if (rc != MOX_OK) return rc;

  Pub_mox_node* r = nullptr;
  rc = pub_mox_node_create(&r, a, subject, format, formClass);
  if (rc != MOX_OK) return rc;
  r->errorCallback = a.errorCallback;
  r->failureMode = a.failureMode;
  r->checkMode = a.checkMode;
  r->failureCancel = a.failureCancel;
  r->entlBypass = a.bypass;
  // Only the value 1 skips the check; other nonzero values are still checked.
  if (r->entlBypass != 1) {
    rc = CheckCreate(r);
    if (rc != MOX_OK) {
      ReleaseNow(r);
      return rc;
    }
  }
  if (r->discipline == MOX_SVC_NRTI) {
    if (r->dataFormat == MOX_DATA_FORMAT_BUFFER && r->pageMode != 2)
      (void)formclass_get_handle_by_name("BUFFER");
    *out = r;
    return MOX_OK;
  }
  // The record itself is the closure for mox_error_sink, so it has to exist before the channel
  // opens and the channel must be closed before the record is freed.
  if (mox_msa_pub_open(&r->channel, mox_error_sink, r) != 0) {
    ReleaseNow(r);
    return MOX_ERR_MSA;
  }
  *out = r;
  return MOX_OK;
}

Mox_Errors Mox_Publish(Pub_mox_node* r, const char* subject, const void* data, int length, ...) {
  if (!mox_pub_live(r)) return MOX_ERR_BAD_ARGUMENT;
  PageArgs page;
  // Other page modes never look at the extra arguments, so the list may be missing or unterminated
  // there.
  if (r->pageMode == 2 || r->pageMode == 3) {
    va_list args;
    va_start(args, length);
    const Mox_Errors rc = ReadPageProperties(&page, args);
    va_end(args);
    if (rc != MOX_OK) return rc;
  }
  Mox_Errors rc = checkSubjectLength(static_cast<Svc_disc_type>(r->discipline), subject);
  if (rc != MOX_OK) return rc;
  // The record may hold a wildcard subject, but a legacy publish must name a concrete one, which
  // the next test matches against the record's.
  if (r->discipline == MOX_SVC_NRTI && subject_has_wildcards(subject, '.'))
    return MOX_ERR_BAD_ARGUMENT;
  if (!EqMoxSubject(r->subject, subject)) return MOX_ERR_BAD_ARGUMENT;
  // Page mode 2 may come without data, its changed fields being given by the page parameters.
  if (r->pageMode != 2 && data == nullptr) return MOX_ERR_BAD_ARGUMENT;
  // A byte count below zero describes no buffer.
  if (r->dataFormat == MOX_DATA_FORMAT_BUFFER && data != nullptr && length < 0)
    return MOX_ERR_BAD_ARGUMENT;
  if (r->entlBypass != 1) {
    // Checks the subject being published, not the record's, which may be a wildcard covering many.
    rc = CheckPublish(r, subject);
    if (rc != MOX_OK) return rc;
  }
  if (r->discipline == MOX_SVC_NRTI) {
    if (r->dataFormat == MOX_DATA_FORMAT_BUFFER && length > BufferMax())
      return MOX_ERR_BAD_ARGUMENT;
    // The legacy publish takes no destination of its own: the process-wide
    // one stays what property 8 set.
    return static_cast<Mox_Errors>(nrti_publish(subject, r->dataFormat, r->formClass, data, length,
                                                0, r->pageMode, page.pageValue, page.recordClassId,
                                                page.third, page.fourth, page.count, page.fieldIds,
                                                page.offsets, page.lengths, page.data));
  }
  if (r->dataFormat == MOX_DATA_FORMAT_BUFFER && length > kLargestItemBuffer)
    return MOX_ERR_BAD_ARGUMENT;
  return mox_msa_pub_send(r->channel, subject, r->dataFormat, data, length, r->distribDomain) != 0
             ? MOX_ERR_MSA
             : MOX_OK;
}

// During a traversal the record is only marked, so it stays linked and still passes mox_pub_live
// until it is released. A second destroy in that time answers MOX_OK without counting it twice.
Mox_Errors Mox_PublishDestroy(Pub_mox_node* r) {
  if (!mox_pub_live(r)) return MOX_ERR_BAD_HANDLE;
  if (_Mox_traversing_lists) {
    if (!r->pendingRelease) {
      r->pendingRelease = 1;
      ++g_deferred;
    }
    return MOX_OK;
  }
  ReleaseNow(r);
  return MOX_OK;
}

// Calls visit for each unmarked record until one returns nonzero, and returns that value. It does
// not raise _Mox_traversing_lists at the start: the flag must be set already, or a destroy inside
// visit frees the record at once and the reads of r after it touch a freed block.
int mox_pub_traverse(int (*visit)(void*, void**, int, int), void* user) {
  // Lowers the flag while the record is freed and raises it again for the rest of the walk.
  auto release = [](Pub_mox_node* r) {
    _Mox_traversing_lists = 0;
    ReleaseNow(r);
    _Mox_traversing_lists = 1;
  };
  int result = 0;
  for (Pub_mox_node* r = reinterpret_cast<Pub_mox_node*>(mox_state.publications.first);
       r != nullptr;) {
    Pub_mox_node* next = r->next;
    // Already destroyed but not yet freed, so it is released without being shown to visit.
    if (r->pendingRelease) {
      release(r);
    } else {
      result = visit(user, reinterpret_cast<void**>(&r->self), 2, 0);
      // Read again because visit may have changed the list, for instance by appending a
      // publication after what was the last record.
      next = r->next;
      // Comes before the test of result, so a record that visit destroyed is freed even when the
      // walk stops there.
      if (r->pendingRelease) release(r);
      if (result != 0) break;
    }
    r = next;
  }
  return result;
}

// Frees what was marked during a traversal and must run when none is active. The walk ends as soon
// as g_deferred reaches 0, so with nothing marked it touches no record.
void mox_pub_release_deferred(void) {
  for (Pub_mox_node* r = reinterpret_cast<Pub_mox_node*>(mox_state.publications.first);
       r != nullptr && g_deferred > 0;) {
    // Taken before the release, which zeroes the record and its next pointer.
    Pub_mox_node* next = r->next;
    if (r->pendingRelease) ReleaseNow(r);
    r = next;
  }
}

}  // extern "C"
