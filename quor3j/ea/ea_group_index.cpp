// The names of a group indexed for the scopes of one service.
#include "ea/ea_group_index.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ea/ea_enums.h"

bool _Ea_GroupItemMatches(const char* service, const char* name,
                          const _Ea_SpecValues_struct* query) {
  bool matched = false;
  _Ea_SpecValues_struct* item = nullptr;
  if (_Ea_SpecValues_Parse(service, name, &item, nullptr) == EA_OK) {
    matched = _Ea_SpecValues_Match(item, query) != 0;
    _Ea_SpecValues_Free_Contents(item);
    std::free(item);
  }
  return matched;
}

namespace {

// A subject pattern that matches as plain text: no '>', no '*' opening a
// token, and no '.' or '*' at its end (those also match a shorter subject).
bool Literal(const char* s) {
  char prev = '.';
  for (const char* p = s; *p != '\0'; prev = *p, ++p) {
    if (*p == '>') return false;
    if (*p == '*' && prev == '.') return false;
  }
  return prev != '.' && prev != '*';
}

}  // namespace

_Ea_GroupIndex::_Ea_GroupIndex(const char* service)
    : service_(service != nullptr ? service : ""), mox_(service_ == "MOX") {}

bool _Ea_GroupIndex::Add(const char* name) {
  try {
    if (keep_names) names.insert(name);
    // An empty name, or one naming a group, is no scope that matches.
    if (name[0] == '\0' || name[0] == '@' || service_.empty()) return true;
    if (mox_) {
      if (Literal(name))
        literal_.insert(name);
      else
        scanned_.emplace_back(name);
      return true;
    }
    if (std::strcmp(name, "*") == 0) {
      any_ = true;
      return true;
    }
    _Ea_SpecValues_struct* item = nullptr;
    const int rc = _Ea_SpecValues_Parse(service_.c_str(), name, &item, nullptr);
    if (rc == EA_ERR_NOMEM) return false;
    // A range (whether its bounds are taken depends on the moment), and
    // anything else that does not read as a single page, is read each time.
    if (rc != EA_OK || item->_type != ENTL_PAGE) {
      scanned_.emplace_back(name);
    } else if (item->_page_type == ENT2_NUMERIC) {
      numbers_.insert(item->_low_value.number);
    } else if (item->_text.str != nullptr) {
      texts_.insert(item->_text.str);
    }
    if (item != nullptr) {
      _Ea_SpecValues_Free_Contents(item);
      std::free(item);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool _Ea_GroupIndex::Match(const _Ea_SpecValues_struct* q) const {
  if (unknown) return true;
  if (q == nullptr) return false;
  if (mox_) {
    const char* s = q->_text.str;
    if (s != nullptr && *s != '\0' && !literal_.empty()) {
      std::string key(s);
      if (literal_.count(key) != 0) return true;
      // A subject pattern also matches the subjects it begins, at a '.'.
      for (size_t i = 1; i < key.size(); ++i)
        if (key[i] == '.' && literal_.count(key.substr(0, i)) != 0) return true;
    }
  } else {
    if (any_) return true;
    if (q->_page_type == ENT2_NUMERIC) {
      if (numbers_.count(q->_low_value.number) != 0) return true;
    } else if (q->_page_type == ENT2_ALPHANUMERIC && q->_text.str != nullptr) {
      if (texts_.count(q->_text.str) != 0) return true;
    }
  }
  for (const std::string& name : scanned_)
    if (_Ea_GroupItemMatches(service_.c_str(), name.c_str(), q)) return true;
  return false;
}
