// The names of a group, indexed for the scopes of one service: a decision
// on a group scope looks its subject up instead of reading every name as a
// scope.
#ifndef QUOR3J_EA_EA_GROUP_INDEX_H
#define QUOR3J_EA_EA_GROUP_INDEX_H

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ea/ea_scope.h"
#include "ea/group_int.h"

// Whether a group item, read as a scope of the service, matches the query.
bool _Ea_GroupItemMatches(const char* service, const char* name,
                          const _Ea_SpecValues_struct* query);

// Answers as reading each added name with _Ea_GroupItemMatches would: for
// "MOX", a subject without wildcards is looked up by its text (the query's
// subject, and each of its beginnings that a '.' follows); for other
// services a single page by its number when numeric, else by its text
// without the backslashes that escape a '-'; "*" matches every query; ranges,
// wildcard subjects and names ending in '.' or '*' are kept apart and read
// one by one. One index serves every entitlement naming the group: it is
// kept on the group's entry for the service and mode it was made for.
class _Ea_GroupIndex : public _Group_NameIndex {
 public:
  explicit _Ea_GroupIndex(const char* service);
  // False when the name could not be read for lack of memory (the index is
  // then incomplete: drop it).
  bool Add(const char* name);
  bool Match(const _Ea_SpecValues_struct* query) const;
  const std::string& service() const { return service_; }

  // What the index was made from (set by its maker).
  int mode = 0;
  // The exact names, for a match by name (kept only when asked).
  bool keep_names = false;
  std::unordered_set<std::string> names;
  // A part of the group could not be read: every query matches.
  bool unknown = false;

 private:
  std::string service_;
  bool mox_;
  bool any_ = false;
  std::unordered_set<std::string> literal_;
  std::unordered_set<int32_t> numbers_;
  std::unordered_set<std::string> texts_;
  std::vector<std::string> scanned_;
};

#endif  // QUOR3J_EA_EA_GROUP_INDEX_H
