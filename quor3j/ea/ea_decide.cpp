// Decisions: may the user of a cache "subscribe" to or "publish" a subject
// of a service (optionally against the message being delivered), how much of
// a service is granted, whether a cache changed, and the entitlement
// descriptions a decision or a traversal hands out.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ea/ea_lib_int.h"
#include "mox/MoxBytes.h"
#include "mox/MoxOutput.h"
#include "msg/MoxMsg.h"

// Answers permission questions from the chain of records in a user's cache. _Ea_IsEntitled_v
// gathers its arguments into a Decision, chooses how condition values are read from the message,
// applies the shortcuts and then has _Ea_CacheTraverse call Step until an entitlement decides; if
// none does, the answer is a denial. Ea_IsServiceEntitled walks the records directly and needs no
// message. For both, a null cache means the default library's own cache, and having none means
// EA_OK. The Ea_Entl functions read, copy and free the descriptions that a decision can hand out.
int32_t _Ea_Entitlements_cbe_not_found = 1;
int32_t _Ea_Entitlements_sticky = 0;
int32_t _Ea_Entitlements_station = 0;

namespace {

// A subject is held in an area of this size (the longest is one less).
constexpr size_t kSubjectArea = 256;

// Carries the question to Step and the answer back. It is cleared with memset, so it must stay
// plain data without constructors.
struct Decision {
  const char* action;
  Ea_CBEValueFinder finder;
  Ea_CBECache_Client* client;
  // The caller's slot for a copy of the deciding entitlement, or null if none was asked for.
  Ea_Entl** deciding;
  bool has_message;
  // Has a meaning only when decided is true.
  bool granted;
  bool decided;
  bool visited;
  bool skipped_revoke;
  bool cbe_evaluated;
  // A failure to copy the deciding entitlement; it takes precedence over the decision itself.
  Ea_Errorcode_enum error;
  Ea_EvalCBE_struct eval;
};

// One entitlement met by the traversal, newest first along the chain.
Ea_Errorcode_enum Step(Ea_Cache*, void* closure, Ea_Entl* d, ...) {
  // Returning EA_OK moves on to the next entitlement, while EA_ERR_END_TRAVERSE ends the search.
  Decision* s = static_cast<Decision*>(closure);
  if (d == nullptr) return EA_ERR_END_TRAVERSE;
  // A revoke is recognised by the length of its action text, "revoke" having six letters; any
  // other length counts as a grant.
  const bool revoke = d->action.len == 6;
  const bool has_cbe = d->cbe_list != nullptr;
  if (!s->has_message && revoke && has_cbe) {
    // Applies when the message is known, at delivery.
    s->skipped_revoke = true;
    return EA_OK;
  }
  s->visited = true;
  // With no message, or no condition, the entitlement decides at once. So a conditional grant
  // already grants before a message is known.
  bool decides = !s->has_message || !has_cbe;
  bool evaluated = false;
  if (!decides) {
    // Group values of the condition that could not be read: what the
    // condition says is not known, so the decision is refused.
    if (_EaCBE_Damaged(d->cbe_list)) {
      s->decided = true;
      s->granted = false;
      return EA_ERR_END_TRAVERSE;
    }
    const int r =
        _EaCBE_Evaluate(d->cbe_list, EACBE_MATCH_ANY, nullptr, nullptr, s->finder, &s->eval);
    evaluated = true;
    // 0 means that the condition holds. If a value is missing from the message, a grant still
    // counts when _Ea_Entitlements_cbe_not_found is set, but a revoke does not. After any other
    // result the next entitlement is tried.
    if (r == 0)
      decides = true;
    else if (r == EACBE_ERR_NOT_FOUND)
      decides = !revoke && _Ea_Entitlements_cbe_not_found != 0;
  }
  if (!decides) return EA_OK;
  s->decided = true;
  // The first entitlement to decide wins. As the newest comes first, a newer revoke beats an older
  // grant.
  s->granted = !revoke;
  s->cbe_evaluated = evaluated;
  _Ea_Entitlement_struct* ent = d->cbe_cache != nullptr ? d->cbe_cache->entitlement : nullptr;
  if (s->has_message && s->client != nullptr && ent != nullptr)
    _Ea_CBECache_Share(s->client, ent, evaluated ? 1 : 0);
  if (s->deciding != nullptr) {
    // The caller receives an independent copy, to be released with Ea_Entl_Free.
    const Ea_Errorcode_enum rc = Ea_Entl_Copy(d, s->deciding);
    if (rc != EA_OK) s->error = rc;
  }
  return EA_ERR_END_TRAVERSE;
}

// Empty text is not a number, so it returns false.
bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Reads the leading digits only: "12a" gives 12 and "abc" gives 0. Testing inside the loop stops
// long input before the 64-bit value can overflow, so "2147483648" gives 2147483647.
int32_t Number(const char* text) {
  int64_t v = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// The length of a packed message from its own length word (0 when it
// cannot be read). A legacy record marked 0x11111112 (the classic
// interface's deliveries) carries its KForm length in its second word.
uint32_t PackedLength(const void* message) {
  const unsigned char* b = static_cast<const unsigned char*>(message);
  if (mox_be::LoadU32(b) == MOXMSG_KIND_KFORM) {
    const uint32_t k = mox_be::LoadU32(b + 4);
    // Adds the two leading 4-byte words, so 100 gives 108. The limit keeps the total at or below
    // 0x7FFFFFFF.
    return k > 0x7FFFFFF7u ? 0u : k + 8u;
  }
  const int32_t n = MoxMsg::MessageSize(static_cast<const char*>(message));
  // MessageSize leaves out the header, which is added here. The 0 for a negative size makes
  // Ea_MoxMsgUnpackBounded refuse the message.
  return n < 0 ? 0u : static_cast<uint32_t>(n) + uint32_t(MOXMSG_HEADER_SIZE);
}

_Ea_Cache_struct* OwnCache() {
  _Ea_Lib_struct* lib = _Ea_CheckLib(_Ea_my_library);
  return lib != nullptr ? lib->own_cache : nullptr;
}

// Works in two modes. A non-null *buffer is filled in place, with a terminator only if there is
// room: for "USD", size 4 gets one, size 3 does not, and size 2 fails with *size set to 3. A null
// *buffer gets a malloc'ed, terminated string that the caller frees.
Ea_Errorcode_enum Text(Ea_Entl* d, const decltype(_Ea_Entl_struct::name)& t, char** buffer,
                       unsigned* size) {
  if (d == nullptr || d->magic != EA_ENTL_MAGIC || buffer == nullptr || size == nullptr)
    return EA_ERR_BAD_PARAM;
  if (t.str == nullptr) {
    *size = 0;
    return EA_ERR_NOT_FOUND;
  }
  const unsigned len = static_cast<unsigned>(t.len);
  if (*buffer != nullptr) {
    if (*size < len) {
      *size = len;
      return EA_ERR_BAD_PARAM;
    }
    std::memcpy(*buffer, t.str, len);
    if (*size > len) (*buffer)[len] = '\0';
    return EA_OK;
  }
  // With no buffer the size must be 0, which catches a caller that gives a size but forgot the
  // buffer.
  if (*size != 0) return EA_ERR_BAD_PARAM;
  char* out = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (out == nullptr) return EA_ERR_NOMEM;
  std::memcpy(out, t.str, len);
  out[len] = '\0';
  *buffer = out;
  *size = len;
  return EA_OK;
}

}  // namespace

Ea_Errorcode_enum _Ea_IsEntitled_v(_Ea_Cache_struct* cache, const char* action, const char* service,
                                   const char* subject, va_list ap) {
  if (cache == nullptr) {
    cache = OwnCache();
    if (cache == nullptr) return EA_OK;  // nothing to enforce
  }
  if (!_Ea_CacheValid(cache)) return EA_ERR_BAD_PARAM;
  if (action == nullptr || service == nullptr || subject == nullptr || *action == '\0' ||
      *service == '\0' || *subject == '\0')
    return EA_ERR_BAD_PARAM;
  // This limit is what lets the strcpy below fit, terminator included.
  if (std::strlen(subject) >= kSubjectArea) return EA_ERR_BAD_PARAM;
  char subj[kSubjectArea];
  std::strcpy(subj, subject);
  // For these services in version 4, the second dotted part replaces the whole subject: "A.B.C"
  // becomes "B", "A..C" becomes "*", and a subject without a dot stays as it is.
  if (std::strncmp(service, "Telvo2", 6) == 0 && _Ea_Entitlements_version == 4) {
    const char* dot = std::strchr(subject, '.');
    if (dot != nullptr) {
      const char* token = dot + 1;
      const char* end = std::strchr(token, '.');
      const size_t n = end != nullptr ? static_cast<size_t>(end - token) : std::strlen(token);
      if (n == 0) {
        std::strcpy(subj, "*");
      } else {
        std::memcpy(subj, token, n);
        subj[n] = '\0';
      }
    }
  }

  Decision s;
  std::memset(&s, 0, sizeof s);
  s.action = action;
  // Matches none of the numbered cases in the switch below, so without EA_PROPERTY_MSG_TYPE the
  // default finder choice applies.
  s.eval._msg_type = 2;
  int page_type = 0;
  bool bypass = false;
  Ea_CBEValueFinder given_finder = nullptr;
  const Ea_Errorcode_enum taken = _Ea_PropertyWalk(ap, [&](int key, void* value) {
    switch (key) {
      case EA_PROPERTY_PAGE_TYPE:
        page_type = static_cast<int>(reinterpret_cast<intptr_t>(value));
        break;
      case EA_PROPERTY_MSG_TYPE:
        s.eval._msg_type = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
        break;
      case EA_PROPERTY_MSG_PTR:
        s.eval._msg = value;
        break;
      case EA_PROPERTY_MSG_FCLASS:
        break;
      case EA_PROPERTY_CBE_CACHE_CLIENT_PTR: {
        Ea_CBECache_Client* c = static_cast<Ea_CBECache_Client*>(value);
        // The client must carry its magic number; its entry may be null, but if present it is
        // checked too.
        if (c == nullptr || c->_magic != EA_CBECLIENT_MAGIC ||
            (c->_entry != nullptr && c->_entry->magic != EA_CBECACHE_MAGIC))
          return EA_ERR_BAD_PARAM;
        s.client = c;
        s.eval._cache_client = c;
        s.eval._cache_entry = c->_entry;
        break;
      }
      case EA_PROPERTY_CBE_EVAL_FUNC:
        given_finder = reinterpret_cast<Ea_CBEValueFinder>(value);
        break;
      case EA_PROPERTY_BYPASS_FLAG:
        // Only the lowest bit of the value is looked at.
        bypass = (reinterpret_cast<intptr_t>(value) & 1) != 0;
        break;
      case EA_PROPERTY_DECIDING_RECORD: {
        Ea_Entl** out = static_cast<Ea_Entl**>(value);
        // The slot must start out null, as Ea_Entl_Copy requires when Step fills it.
        if (out == nullptr || *out != nullptr) return EA_ERR_BAD_PARAM;
        s.deciding = out;
        break;
      }
      case EA_PROPERTY_USE_RYX:
        s.eval._caller_value = value;
        break;
      default:
        return _Ea_PropertyError(key);
    }
    return EA_OK;
  });
  if (taken != EA_OK) return taken;
  // The type says what _msg points to: 5 is packed bytes, 7 a MoxMsg object and 1 plain text. For
  // other types the caller's finder is used if given, otherwise the one for packed bytes.
  switch (s.eval._msg_type) {
    case 5:
      s.finder = _Ea_FindCBEValue_Ryxmsg;
      s.eval._getter = _Ea_GetValueFrom_ryxmsg;
      break;
    case 7:
      s.finder = _Ea_FindCBEValue_Quor3MoxMsg;
      break;
    case 1:
      s.finder = _Ea_GetValueFrom_Ascii;
      // Empty text counts as no message, so conditions are not evaluated against it.
      if (s.eval._msg != nullptr && *static_cast<const char*>(s.eval._msg) == '\0')
        s.eval._msg = nullptr;
      break;
    default:
      s.finder = given_finder != nullptr ? given_finder : _Ea_FindCBEValue_Ryxmsg;
      if (given_finder == nullptr) s.eval._getter = _Ea_GetValueFrom_ryxmsg;
      break;
  }
  // The packed reader needs a length, and the caller supplies only a pointer. The other finders do
  // not use it.
  if (s.finder == _Ea_FindCBEValue_Ryxmsg && s.eval._msg != nullptr)
    s.eval._msg_length = PackedLength(s.eval._msg);
  s.has_message = s.eval._msg != nullptr;

  _Ea_Lib_struct* lib = cache->library;
  const char* semantics = lib != nullptr ? lib->config.semantics : nullptr;
  // The caller's bypass flag has an effect only if the library's configured semantics begin with
  // '1'.
  if (bypass && semantics != nullptr && semantics[0] == '1') return EA_OK;
  // Level 1 is granted everything, before damage or a missing configuration is considered.
  if (cache->level == 1) return EA_OK;
  // A chain holding a damaged record gives no decision to trust: a part of
  // what its records say (a later revoke, say) may be missing.
  if (_Ea_Cache_DamagedRecord(cache) != nullptr) return EA_ERR_PERMISSION_DENIED;
  // Until the configuration arrives, the standalone setting alone decides. The returns up to here
  // need no clean-up, because no page text or evaluation storage exists yet.
  if (lib == nullptr || !lib->config_received)
    return _Ea_Entitlements_standalone == 1 ? EA_OK : EA_ERR_PERMISSION_DENIED;

  // Pages: the effective service and subject.
  char* page_service = nullptr;
  char* page_text = nullptr;
  const char* eff_service = service;
  const char* eff_subject = subj;
  // Page details come from one of three sources: the page type the caller gave, the parsed subject
  // for the service "MOX", or the look of the subject for other services.
  if (page_type == ENT2_NUMERIC || page_type == ENT2_ALPHANUMERIC) {
    s.eval._page_type = page_type;
    s.eval._page_service = const_cast<char*>(service);
    s.eval._page_subject = subj;
    if (page_type == ENT2_NUMERIC) s.eval._page_number = Number(subj);
  } else if (std::strcmp(service, "MOX") == 0) {
    int type = 0;
    int number = 0;
    // A nonzero result means that the subject named a page; its own service and text then replace
    // the caller's in the search.
    if (Ea_PageSubject(subj, &page_service, &type, &page_text, &number) != 0) {
      s.eval._page_type = type;
      s.eval._page_service = page_service;
      s.eval._page_subject = page_text;
      s.eval._page_number = number;
      eff_service = page_service;
      eff_subject = page_text;
    }
  } else {
    // "4711" is numeric with page number 4711; "FX12" is alphanumeric and its number stays 0.
    s.eval._page_type = AllDigits(subj) ? ENT2_NUMERIC : ENT2_ALPHANUMERIC;
    s.eval._page_service = const_cast<char*>(service);
    s.eval._page_subject = subj;
    if (s.eval._page_type == ENT2_NUMERIC) s.eval._page_number = Number(subj);
  }

  Ea_Errorcode_enum result = EA_ERR_PERMISSION_DENIED;
  // Subscribing to these subjects is granted without looking at any record.
  if (std::strcmp(action, "subscribe") == 0 &&
      (std::strncmp(subj, "USER.", 5) == 0 || std::strncmp(subj, "GROUP.", 6) == 0)) {
    result = EA_OK;
  } else if (std::strcmp(action, "publish") == 0 && std::strncmp(subj, "USER.", 5) == 0) {
    // Publishing to a user's subject depends on the level alone: any level but 0 is enough.
    result = cache->level != 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
  } else {
    const Ea_Errorcode_enum rc = _Ea_CacheTraverse(cache, Step, &s, nullptr, nullptr, action,
                                                   eff_service, eff_subject, nullptr, nullptr, 1);
    // The order matters: a copy error comes first, then the decision, then a real traversal error.
    // If none applies, the denial set above stands.
    if (s.error != EA_OK)
      result = s.error;
    else if (s.decided)
      result = s.granted ? EA_OK : EA_ERR_PERMISSION_DENIED;
    else if (rc != EA_OK && rc != EA_ERR_END_TRAVERSE)
      result = rc;
  }
  // The search and the evaluation state point at these texts, so they can be freed only after the
  // traversal.
  std::free(page_service);
  std::free(page_text);
  // Gives the thread's reusable message back; without this, later decisions on the thread would
  // have to allocate their own.
  Ea_EvalCBE_Release(&s.eval);
  return result;
}

extern "C" Ea_Errorcode_enum Ea_IsEntitled(Ea_Cache* cache, const char* action, const char* service,
                                           const char* subject, ...) {
  va_list ap;
  va_start(ap, subject);
  const Ea_Errorcode_enum rc = _Ea_IsEntitled_v(cache, action, service, subject, ap);
  va_end(ap);
  return rc;
}

// Mixes two kinds of result: EA_OK or an error code for the early exits, and an EA_SERVICE_ value
// once the chain has been considered.
extern "C" int Ea_IsServiceEntitled(Ea_Cache* cache, const char* method, const char* service) {
  if (cache == nullptr) {
    cache = OwnCache();
    if (cache == nullptr) return EA_OK;
  }
  if (!_Ea_CacheValid(cache) || method == nullptr || service == nullptr || *method == '\0' ||
      *service == '\0')
    return EA_ERR_BAD_PARAM;
  // Every decision through a damaged chain is refused: it grants nothing.
  if (_Ea_Cache_DamagedRecord(cache) != nullptr) return EA_SERVICE_NONE_GRANTED;
  int specific = 0;
  int revoked = 0;
  int n = 0;
  // The bound on the count ends the walk even if the chain loops back on itself.
  for (_Ea_Record_struct* r = cache->first; r != nullptr && n < kEaMaxChain; r = r->next, ++n) {
    MoxOutput.Out("%s\n", r->name);
    for (_Ea_RecordPerm_struct* set = r->sets; set != nullptr; set = set->next) {
      if (std::strcmp(set->method, method) != 0 || std::strcmp(set->service, service) != 0)
        continue;
      for (_Ea_Entitlement_struct* e = set->entitlements; e != nullptr; e = e->next) {
        if (e->operation != 0) {
          // A revoke met before any specific grant settles the answer at once. After one, it is
          // only counted, and turns a later catch-all grant from ALL into PART.
          if (specific == 0) return EA_SERVICE_NONE_GRANTED;
          ++revoked;
          continue;
        }
        const char* text = e->scope != nullptr ? e->scope : "";
        // A scope made up only of dots and wildcards, such as "*.>", covers the whole service, as
        // does an empty or null one. "USD.>" does not and counts as specific.
        if (text[std::strspn(text, ".*>")] == '\0')
          return revoked != 0 ? EA_SERVICE_PART_GRANTED : EA_SERVICE_ALL_GRANTED;
        ++specific;
      }
    }
  }
  return specific != 0 ? EA_SERVICE_PART_GRANTED : EA_SERVICE_NONE_GRANTED;
}

extern "C" Ea_Errorcode_enum Ea_CurrentState(Ea_Cache* cache, unsigned* copy, ...) {
  if (copy == nullptr) return EA_ERR_BAD_PARAM;
  if (cache == nullptr) cache = OwnCache();
  if (cache == nullptr || !_Ea_CacheValid(cache) || cache->library == nullptr)
    return EA_ERR_BAD_PARAM;
  // The caller keeps the last counter it saw. With 4 stored and the library at 6, the call stores
  // 6 and returns EA_ERR_STALE; the next call returns EA_OK unless something changed again.
  if (*copy == cache->library->change_counter) return EA_OK;
  *copy = cache->library->change_counter;
  return EA_ERR_STALE;
}

// ---------------------------------------------------------------------------
// Descriptions.

extern "C" Ea_Errorcode_enum Ea_Entl_Action(Ea_Entl* d, char** b, unsigned* n) {
  // The null test has to come before the call, because forming the reference to d->action already
  // uses d. The accessors below follow the same pattern.
  return d != nullptr ? Text(d, d->action, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_Name(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->name, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_Station(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->station, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_Mnemonic(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->mnemonic, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_Method(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->method, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_Service(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->service, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_Text(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->text, b, n) : EA_ERR_BAD_PARAM;
}
extern "C" Ea_Errorcode_enum Ea_Entl_CBE(Ea_Entl* d, char** b, unsigned* n) {
  return d != nullptr ? Text(d, d->cbe, b, n) : EA_ERR_BAD_PARAM;
}

extern "C" Ea_Errorcode_enum Ea_Entl_Reference(Ea_Entl* d, int* out) {
  if (d == nullptr || d->magic != EA_ENTL_MAGIC || out == nullptr) return EA_ERR_BAD_PARAM;
  *out = d->reference;
  return EA_OK;
}

namespace {

// Must cover the same eight texts as Ea_Entl_Copy, so a text added to one has to be added to the
// other. Absent texts are null, which free accepts.
void FreeTexts(_Ea_Entl_struct* d) {
  std::free(d->action.str);
  std::free(d->name.str);
  std::free(d->station.str);
  std::free(d->mnemonic.str);
  std::free(d->method.str);
  std::free(d->service.str);
  std::free(d->text.str);
  std::free(d->cbe.str);
}

}  // namespace

extern "C" Ea_Errorcode_enum Ea_Entl_Copy(Ea_Entl* d, Ea_Entl** out) {
  if (d == nullptr || d->magic != EA_ENTL_MAGIC || out == nullptr || *out != nullptr)
    return EA_ERR_BAD_PARAM;
  // Zeroed memory leaves uncopied texts null and owned_by_traversal unset, so Ea_Entl_Free will
  // accept the copy.
  _Ea_Entl_struct* c = static_cast<_Ea_Entl_struct*>(std::calloc(1, sizeof(_Ea_Entl_struct)));
  if (c == nullptr) return EA_ERR_NOMEM;
  bool ok = true;
  auto copy = [&ok](decltype(_Ea_Entl_struct::name)& to,
                    const decltype(_Ea_Entl_struct::name)& from) {
    if (from.str == nullptr) return;
    const size_t n = static_cast<size_t>(from.len);
    to.str = static_cast<char*>(std::malloc(n + 1));
    if (to.str == nullptr) {
      // A failure is only noted here, and one clean-up after all the copies frees whatever was
      // allocated.
      ok = false;
      return;
    }
    std::memcpy(to.str, from.str, n);
    to.str[n] = '\0';
    to.len = from.len;
  };
  copy(c->action, d->action);
  copy(c->name, d->name);
  copy(c->station, d->station);
  copy(c->mnemonic, d->mnemonic);
  copy(c->method, d->method);
  copy(c->service, d->service);
  copy(c->text, d->text);
  copy(c->cbe, d->cbe);
  if (!ok) {
    FreeTexts(c);
    std::free(c);
    return EA_ERR_NOMEM;
  }
  // A copy holds no part of the library: texts and the reference only.
  c->reference = d->reference;
  c->magic = EA_ENTL_MAGIC;
  *out = c;
  return EA_OK;
}

// Refuses descriptions that a traversal still owns. The caller's pointer is nulled, so a second
// call with the same variable returns EA_ERR_BAD_PARAM.
extern "C" Ea_Errorcode_enum Ea_Entl_Free(Ea_Entl** p) {
  if (p == nullptr || *p == nullptr || (*p)->magic != EA_ENTL_MAGIC || (*p)->owned_by_traversal)
    return EA_ERR_BAD_PARAM;
  _Ea_Entl_struct* d = *p;
  *p = nullptr;
  FreeTexts(d);
  std::memset(d, 0, sizeof *d);
  std::free(d);
  return EA_OK;
}
