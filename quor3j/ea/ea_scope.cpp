// Scope values and subject matching.
#include "ea/ea_scope.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mox/MoxOutput.h"

extern "C" {
// Parses an entitlement's scope text and a query's text into the same tagged value, then tests one
// against the other. Parsing picks a kind from the service and the text; the kind and the page
// type then say which member of the value union is live, and freeing, printing and matching all
// depend on that pair. The subject helpers work on plain strings and need no parsed value. The
// flag here is shared state: while it is non-zero, parsing skips the check of range bounds.
int MOX_within_publish_subscribe = 0;
}

namespace {

char* CopyN(const char* s, size_t n) {
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

// The decimal value of a page number; numbers beyond 32 bits saturate.
int32_t PageNumber(const char* s) {
  errno = 0;
  // Reading into a wider type lets 3000000000 become 2147483647 instead of wrapping to a negative
  // bound. Reading stops after the digits: "12.5" gives 12 and "" gives 0.
  long long v = std::strtoll(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* OrNull(const char* s) { return s != nullptr ? s : "<NULL>"; }

}  // namespace

extern "C" {

// Only the part before the separator decides: with '.', "12.A" is numeric and "12A.3" is not. An
// empty part counts as numeric, as a null text does.
int Ea_GetPageType(const char* text, char separator) {
  if (text == nullptr) return ENT2_NUMERIC;
  for (const char* p = text; *p != '\0' && *p != separator; ++p) {
    if (!IsDigit(*p)) return ENT2_ALPHANUMERIC;
  }
  return ENT2_NUMERIC;
}

void _Ea_SpecValues_PrintNumeric(const _Ea_SpecValues_struct* spec) {
  if (spec == nullptr) return;
  MoxOutput.Out(
      "_Ea_SpecValues(Numeric): _type %d/%s _page_type %d/%s _text %s _low_value %d _high_value "
      "%d _magic %d\n",
      spec->_type, Ea_EntitleNodeType_String(spec->_type), spec->_page_type,
      Ea_EntitlePageType_String(spec->_page_type), OrNull(spec->_text.str), spec->_low_value.number,
      spec->_high_value.number, spec->_magic);
}

void _Ea_SpecValues_PrintAlpha(const _Ea_SpecValues_struct* spec) {
  if (spec == nullptr) return;
  // A group's low value is its monitor, not a text.
  const bool group = spec->_type == ENTL_GROUP;
  const char* low = group ? nullptr : spec->_low_value.text;
  const char* high = group ? nullptr : spec->_high_value.text;
  MoxOutput.Out(
      "_Ea_SpecValues(Alpha): _type %d/%s _page_type %d/%s _text %s _low_value 0x%x/%s "
      "_high_value 0x%x/%s _magic %d\n",
      spec->_type, Ea_EntitleNodeType_String(spec->_type), spec->_page_type,
      Ea_EntitlePageType_String(spec->_page_type), OrNull(spec->_text.str),
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(spec->_low_value.text)), OrNull(low),
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(spec->_high_value.text)), OrNull(high),
      spec->_magic);
}

void _Ea_SpecValues_Free_Contents(_Ea_SpecValues_struct* spec) {
  if (spec == nullptr) return;
  std::free(spec->_text.str);
  // A numeric page or range keeps plain numbers in the union and a group keeps a handle, neither
  // of which may go to free. The test reads _type and _page_type, so it has to run before the
  // memset.
  const bool numeric = (spec->_type == ENTL_PAGE || spec->_type == ENTL_PAGE_RANGE) &&
                       spec->_page_type == ENT2_NUMERIC;
  if (!numeric && spec->_type != ENTL_GROUP) {
    std::free(spec->_low_value.text);
    std::free(spec->_high_value.text);
  }
  // Zeroing drops the freed pointers, so a second call frees only nulls; it clears _print as well.
  // The magic is put back because _Ea_SpecValues_Parse refuses to reuse a spec without it.
  std::memset(spec, 0, sizeof *spec);
  spec->_magic = EA_SPECVALUES_MAGIC;
}

int _Ea_SpecValues_NodeType(const _Ea_SpecValues_struct* spec) {
  return spec != nullptr ? spec->_type : 0;
}

int _Ea_SpecValues_PageType(const _Ea_SpecValues_struct* spec) {
  return spec != nullptr ? spec->_page_type : 0;
}

// A null *specp gets a new spec; otherwise the given one is emptied and filled again. On failure
// *specp is not written: a new spec is freed, while a reused one stays with the caller, empty but
// still carrying its magic.
int _Ea_SpecValues_Parse(const char* service, const char* text, _Ea_SpecValues_struct** specp,
                         struct _Ea_Entitlement_struct* entitlement) {
  (void)entitlement;
  if (service == nullptr || *service == '\0' || text == nullptr || *text == '\0' ||
      specp == nullptr) {
    return EA_ERR_BAD_PARAM;
  }
  _Ea_SpecValues_struct* spec = *specp;
  bool made = false;
  if (spec == nullptr) {
    spec = static_cast<_Ea_SpecValues_struct*>(std::calloc(1, sizeof *spec));
    if (spec == nullptr) return EA_ERR_NOMEM;
    spec->_magic = EA_SPECVALUES_MAGIC;
    made = true;
  } else if (spec->_magic != EA_SPECVALUES_MAGIC) {
    return EA_ERR_BAD_PARAM;
  } else {
    // The old contents are freed before the text is read, so text must not point into the spec
    // being reused.
    _Ea_SpecValues_Free_Contents(spec);
  }
  const size_t len = std::strlen(text);
  auto fail = [&](int err) {
    _Ea_SpecValues_Free_Contents(spec);
    if (made) std::free(spec);
    return err;
  };
  spec->_print = _Ea_SpecValues_PrintAlpha;

  // The order of these tests settles overlaps: "@X" is a group under any service, and "*" under
  // "MOX" is a subject pattern, not the page wildcard.
  if (text[0] == '@') {
    spec->_type = ENTL_GROUP;
    if ((spec->_text.str = CopyN(text, len)) == nullptr) return fail(EA_ERR_NOMEM);
    spec->_text.len = static_cast<int32_t>(len);
  } else if (std::strcmp(service, "MOX") == 0) {
    spec->_type = ENTL_FULL_SUBJECT;
    if ((spec->_text.str = CopyN(text, len)) == nullptr) return fail(EA_ERR_NOMEM);
    spec->_text.len = static_cast<int32_t>(len);
    // Leaves room for three added dots and the NUL. "A.B" has one dot, gets two more and becomes
    // "A.B..", while "A.B.C.D" stays as it is. Matching uses the unpadded _text.
    char* low = static_cast<char*>(std::malloc(len + 5));
    if (low == nullptr) return fail(EA_ERR_NOMEM);
    std::memcpy(low, text, len + 1);
    int dots = 0;
    for (size_t i = 0; i < len; ++i) dots += text[i] == '.';
    size_t at = len;
    for (int added = 0; dots < 3 && added < 3; ++dots, ++added) low[at++] = '.';
    low[at] = '\0';
    spec->_low_value.text = low;
  } else if (std::strcmp(text, "*") == 0) {
    spec->_type = ENTL_PAGE_WILDCARD;
    if ((spec->_text.str = CopyN(text, len)) == nullptr) return fail(EA_ERR_NOMEM);
    spec->_text.len = static_cast<int32_t>(len);
  } else {
    // Remove the backslashes that escape a '-', noting the last '-' that
    // stays unescaped.
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) return fail(EA_ERR_NOMEM);
    size_t n = 0;
    // An index into copy, not into text, since dropped backslashes shift what follows. "A\-B-C" is
    // copied as "A-B-C" with dash at 3, so the low part is "A-B" and the high part "C".
    long dash = -1;
    bool dot = false;
    for (size_t i = 0; i < len; ++i) {
      if (text[i] == '\\' && text[i + 1] == '-') {
        copy[n++] = '-';
        ++i;
        continue;
      }
      if (text[i] == '-') dash = static_cast<long>(n);
      if (text[i] == '.') dot = true;
      copy[n++] = text[i];
    }
    copy[n] = '\0';
    // A dash splits only with something on both sides and no dot in the text: "12-15" is a range,
    // while "-5", "12-", "12-15.3" and "12\-15" are single pages.
    const bool range = dash > 0 && copy[dash + 1] != '\0' && copy[dash + 1] != '.' && !dot;
    if (range) {
      spec->_type = ENTL_PAGE_RANGE;
      spec->_text.str = CopyN(text, len);
      spec->_text.len = static_cast<int32_t>(len);
      copy[dash] = '\0';
      const char* lowText = copy;
      const char* highText = copy + dash + 1;
      // The low bound sets the type of the whole range. It is stored before any value so that fail
      // frees the right union members.
      spec->_page_type = Ea_GetPageType(lowText, '.');
      if (spec->_text.str == nullptr) {
        std::free(copy);
        return fail(EA_ERR_NOMEM);
      }
      // Mixed types and reversed bounds such as "9-3" or "C-A" are refused; equal bounds pass.
      // With the flag set, "1-A" is kept as a numeric range from 1 to 0, which matches no page.
      if (!MOX_within_publish_subscribe) {
        bool bad = Ea_GetPageType(highText, '.') != spec->_page_type;
        if (!bad && spec->_page_type == ENT2_NUMERIC) {
          bad = PageNumber(highText) < PageNumber(lowText);
        } else if (!bad) {
          bad = std::strcmp(lowText, highText) > 0;
        }
        if (bad) {
          std::free(copy);
          return fail(EA_ERR_BAD_PARAM);
        }
      }
      if (spec->_page_type == ENT2_NUMERIC) {
        spec->_low_value.number = PageNumber(lowText);
        spec->_high_value.number = PageNumber(highText);
        std::free(copy);
      } else {
        spec->_high_value.text = CopyN(highText, std::strlen(highText));
        spec->_low_value.text = copy;  // the low part, cut at the '-'
        // Both the text and copy belong to the spec by now, so fail releases them; freeing copy
        // here as well would free it twice.
        if (spec->_high_value.text == nullptr) return fail(EA_ERR_NOMEM);
      }
    } else {
      spec->_type = ENTL_PAGE;
      spec->_text.str = copy;
      spec->_text.len = static_cast<int32_t>(n);
      spec->_page_type = Ea_GetPageType(copy, '.');
      if (spec->_page_type == ENT2_NUMERIC) {
        spec->_low_value.number = PageNumber(copy);
      } else if ((spec->_low_value.text = CopyN(copy, n)) == nullptr) {
        return fail(EA_ERR_NOMEM);
      }
    }
    if (spec->_page_type == ENT2_NUMERIC) spec->_print = _Ea_SpecValues_PrintNumeric;
  }
  *specp = spec;
  return EA_OK;
}

int _Ea_SpecValues_Match(const _Ea_SpecValues_struct* e, const _Ea_SpecValues_struct* q) {
  if (e == nullptr || q == nullptr) return 0;
  switch (e->_type) {
    case ENTL_FULL_SUBJECT:
      return Ea_PatternSubject_Match(e->_text.str, q->_text.str, '.', '*', '>');
    case ENTL_PAGE_RANGE:
      if (e->_page_type != q->_page_type) return 0;
      if (e->_page_type == ENT2_NUMERIC) {
        return e->_low_value.number <= q->_low_value.number &&
               q->_low_value.number <= e->_high_value.number;
      }
      if (q->_text.str == nullptr || e->_low_value.text == nullptr ||
          e->_high_value.text == nullptr) {
        return 0;
      }
      // Byte order decides, with both ends included: in "A-C" the page "BX" lies inside, while
      // "CA" sorts after "C" and falls outside.
      return std::strcmp(e->_low_value.text, q->_text.str) <= 0 &&
             std::strcmp(q->_text.str, e->_high_value.text) <= 0;
    case ENTL_PAGE:
      if (e->_page_type != q->_page_type) return 0;
      // Numbers are compared, not texts, so "7" matches "007" and "12.3" matches "12.8".
      if (e->_page_type == ENT2_NUMERIC) return e->_low_value.number == q->_low_value.number;
      if (e->_text.str == nullptr || q->_text.str == nullptr) return 0;
      return std::strcmp(e->_text.str, q->_text.str) == 0;
    case ENTL_PAGE_WILDCARD:
      return 1;
    default:
      return 0;
  }
}

int Ea_PatternSubject_Match(const char* pattern, const char* subject, char sep, char tw,
                            char tailw) {
  if (pattern == nullptr || subject == nullptr || *pattern == '\0' || *subject == '\0') return 0;
  const char* p = pattern;
  const char* s = subject;
  char prevp = sep;
  char prevs = sep;
  for (;;) {
    const char c = *p;
    // The token wildcard counts only at the start of a token: in "A.B*" the star is an ordinary
    // character. A wildcard keeps p in place while s moves on, so "A.*.C" takes "B" and "X" of
    // "A.BX.C" before p advances.
    const bool wildcard = c == tailw || (c == tw && prevp == sep);
    if (!wildcard) {
      if (c != *s) return 0;
      prevp = c;
      prevs = *s;
      ++p;
      ++s;
      if (*p == '\0' && *s == '\0') return 1;
      // A pattern that ends first still covers deeper subjects, but only at a token border: "A.B"
      // matches "A.B.C" and not "A.BX".
      if (*p == '\0') return *s == sep;
      if (*s == '\0') break;
      continue;
    }
    if (*s == sep) {
      // A wildcard needs at least one character, so "A.*.C" does not match "A..C".
      if (prevs == sep) return 0;
      prevp = c;
      ++p;
      if (*p == '\0') return 1;
      continue;
    }
    prevs = *s;
    ++s;
    if (*s == '\0') break;
  }
  // The subject has ended: separators and token wildcards left in the
  // pattern cover nothing more.
  while (*p != '\0' && (*p == sep || *p == tw)) ++p;
  // Thus "A.*" matches "A", while "A.B.C" does not match "A.B". A subject that gets here with a
  // separator last, such as "A." against "A.*", fails.
  return *p == '\0' && prevs != sep;
}

// Each output pointer may be null. The strings are malloc copies for the caller to free, and both
// are null whenever 0 is returned.
int Ea_PageSubject(const char* subject, char** page_service, int* page_type, char** page_text,
                   int* page_number) {
  if (page_service != nullptr) *page_service = nullptr;
  if (page_text != nullptr) *page_text = nullptr;
  if (subject == nullptr) return 0;
  const char* dot = std::strchr(subject, '.');
  if (dot == nullptr) return 0;
  // The first dot must open ".PAGE.", in any letter case: "abc.page.12.x" gives service "abc" and
  // page "12", while "A.B.PAGE.1" is refused.
  if (strncasecmp(dot, ".PAGE.", 6) != 0) return 0;
  if (std::strstr(dot, "..") != nullptr) return 0;
  const char* page = dot + 6;
  const char* end = std::strchr(page, '.');
  const size_t pageLen = end != nullptr ? static_cast<size_t>(end - page) : std::strlen(page);
  int type = ENT2_NUMERIC;
  for (size_t i = 0; i < pageLen; ++i) {
    if (!IsDigit(page[i])) type = ENT2_ALPHANUMERIC;
  }
  char* service = nullptr;
  if (page_service != nullptr) {
    if (std::strncmp(subject, "LWN", 3) == 0 || std::strncmp(subject, "LXN", 3) == 0) {
      service = CopyN("halvane", 7);
    } else {
      service = CopyN(subject, static_cast<size_t>(dot - subject));
      if (service != nullptr) {
        for (char* q = service; *q != '\0'; ++q) {
          if (*q >= 'A' && *q <= 'Z') *q = static_cast<char>(*q - 'A' + 'a');
        }
      }
    }
    if (service == nullptr) return 0;
  }
  char* text = nullptr;
  if (page_text != nullptr) {
    text = CopyN(page, pageLen);
    if (text == nullptr) {
      std::free(service);
      return 0;
    }
  }
  if (page_service != nullptr) *page_service = service;
  if (page_text != nullptr) *page_text = text;
  if (page_type != nullptr) *page_type = type;
  if (page_number != nullptr) {
    if (type == ENT2_NUMERIC) {
      char* num = CopyN(page, pageLen);
      if (num == nullptr) {
        // The strings have already been handed out, so the caller's pointers are cleared along
        // with the frees; otherwise they would point at freed memory.
        std::free(service);
        std::free(text);
        if (page_service != nullptr) *page_service = nullptr;
        if (page_text != nullptr) *page_text = nullptr;
        return 0;
      }
      *page_number = PageNumber(num);
      std::free(num);
    } else {
      *page_number = 0;
    }
  }
  return 1;
}

// With '.', "A.B.C" gives 1 for having fewer than three separators, "A.B.C." for ending in one and
// "A..B.C.D" for its empty token; "A.B.C.D" gives 0.
int Ea_WildcardSubject(const char* subject, char separator) {
  if (subject == nullptr || *subject == '\0' || *subject == separator) return 1;
  int seps = 0;
  char prev = '\0';
  const char* p = subject;
  for (; *p != '\0'; prev = *p, ++p) {
    if (*p != separator) continue;
    if (prev == separator) return 1;
    // The empty-token test comes first, so a doubled fifth separator still gives 1. After a fifth
    // one that passes, the rest is not read.
    if (++seps == 5) return 0;
  }
  if (seps < 3) return 1;
  return prev == separator ? 1 : 0;
}

int Ea_IsAll(char* text) {
  if (text == nullptr) return 1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '.' && *p != '*' && *p != '>') return 0;
  }
  return 1;
}

}  // extern "C"
