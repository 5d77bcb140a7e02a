// Classic access lists read from "Entitle.cf", and the checks on them.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxOutput.h"
#include "mox/MoxPath.h"
#include "mox/classic/mox_cfile.h"
#include "mox/classic/mox_entitle.h"
#include "mox/classic/mox_entitle_int.h"

namespace {

const char kDefaultFile[] = "Entitle.cf";

// The shared object, its references and the file name, under one lock.
std::mutex g_mutex;
_EntitleObjHandle *g_singleUser = nullptr;
// Raised by entitleObj_Create and entitleObj_GetHandle and lowered by entitleObj_Destroy, which
// frees the object when it reaches 0.
int g_singleUserRefCount = 0;
// Null until the first build fills in the default name.
char *g_permEntitleFile = nullptr;

// Entries that composites may stand for in one build (tokens copied into
// resolved forms plus entries and units taken from them). Composites that
// name composites can double their expansion with every line; past this
// the file is refused.
const long kDefaultExpansionLimit = 1000000;
// Both limits are lone numbers that guard no other data, so relaxed loads and stores are enough,
// and a change also reaches a build in progress.
std::atomic<long> g_expansionLimit{kDefaultExpansionLimit};
std::atomic<int> g_nestingLimit{ENT_COMPOSITE_DEPTH};

const char *SectionName(int type) {
  switch (type) {
    case ENT_READ_SUBJECT:
      return "read_subject";
    case ENT_WRITE_SUBJECT:
      return "write_subject";
    case ENT_READ_DOMAIN:
      return "read_domain";
    case ENT_WRITE_DOMAIN:
      return "write_domain";
    default:
      return nullptr;
  }
}

const char *TypeName(int type) {
  switch (type) {
    case ENT_READ_SUBJECT:
      return "ENT_READ_SUBJECT";
    case ENT_WRITE_SUBJECT:
      return "ENT_WRITE_SUBJECT";
    case ENT_READ_DOMAIN:
      return "ENT_READ_DOMAIN";
    case ENT_WRITE_DOMAIN:
      return "ENT_WRITE_DOMAIN";
    default:
      return "<Unknown Access Type>";
  }
}

// Allocates with malloc because the lists release their texts with std::free. Null when memory
// runs out.
char *CopyText(const char *text) {
  size_t n = std::strlen(text) + 1;
  char *p = static_cast<char *>(std::malloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

void CopyCut(char *dest, const char *text) {
  std::strncpy(dest, text, ENT_NAME_SIZE - 1);
  // strncpy writes no NUL when the text fills the space, so the last byte is set by hand.
  dest[ENT_NAME_SIZE - 1] = '\0';
}

// Appends data to l; false (the list unchanged) when no node could be had.
bool AppendData(list *l, void *data) {
  if (!l || !data) return false;
  list_Append(l, data);
  // Success is read off the list itself. It is a ring whose head holds no data: l->prev is the
  // last node, or l again when the list is empty, so the last node must carry the data just given.
  return l->prev != l && l->prev->data == data;
}

// Takes null and half-filled ranges, which lets Unit use it for each of its failures.
void FreeRange(void *data) {
  PermRange *r = static_cast<PermRange *>(data);
  if (!r) return;
  std::free(r->low);
  std::free(r->high);
  std::free(r);
}

// Record also calls this for a record whose allocations partly failed, so any field may still be
// null.
void FreeRecord(void *data) {
  PermRecord *r = static_cast<PermRecord *>(data);
  if (!r) return;
  std::free(r->name);
  list_MakeEmpty(r->units, std::free);
  list_Terminate(r->units);
  list_MakeEmpty(r->ranges, FreeRange);
  list_Terminate(r->ranges);
  std::free(r);
}

// Finds the record by exact name and type; null when the file granted nothing under that pair.
PermRecord *Lookup(_EntitleObjHandle *object, const char *name, int type) {
  KeyType key = {name, (EntitleAccessType)type};
  return static_cast<PermRecord *>(list_ReturnData(object->perms, &key, EqKeys));
}

bool Empty(const char *text) { return !text || !*text; }

// ---------------------------------------------------------------------------
// Building

class Builder {
 public:
  // Turns sections of the parsed file into records appended to perms. Subsection hands each entry
  // to Cluster, then Entry and Unit fill the record that Record finds or makes; "@" references go
  // through ResolveTop and Resolve. Root, file and list are borrowed and must outlive the
  // builder's work. Format errors are printed and skipped, but once failed_ is set the stages stop
  // and the caller must discard the list.
  Builder(MoxCfileToken *root, const char *file, list *perms)
      : root_(root), file_(file), perms_(perms) {}

  bool failed() const { return failed_; }

  // One subsection ("read_subject" and so on) of a top-level section.
  void Subsection(MoxCfileToken *section, int type) {
    // A section or subsection that is absent simply adds no grants; it is not an error.
    if (failed_ || !section) return;
    MoxCfileToken *sub = section->Find(SectionName(type));
    if (!sub) return;
    if (sub->value) {
      MoxOutput.Out("Error in format of %s file near %s\n", file_, sub->value);
      return;
    }
    for (MoxCfileToken *c = sub->firstChild; c && !failed_; c = c->next) Cluster(c, type);
  }

 private:
  // kNone leaves it to the caller to print that the name is unknown, whereas kBadValue means that
  // Resolve has already printed a message.
  enum Status { kFound, kNone, kBadValue };

  // An entry of a subsection: a service with its units, a domain, or a
  // composite whose entries stand in its place.
  void Cluster(MoxCfileToken *entry, int type) {
    if (entry->value && entry->value[0] == '@') {
      Status status;
      MoxCfileToken *res = ResolveTop(entry->value + 1, &status);
      // Tested before status, which is still kNone after a refusal and would cause a second,
      // misleading message.
      if (failed_) return;
      if (res) {
        for (MoxCfileToken *c = res->firstChild; c && Spend(); c = c->next) Entry(c, type);
      } else if (status == kNone) {
        MoxOutput.Out("Unable to resolve %s group in %s file\n", entry->value + 1, file_);
      }
      return;
    }
    Entry(entry, type);
  }

  // A resolved composite's entries never begin with '@' (they were replaced
  // while it was resolved).
  void Entry(MoxCfileToken *entry, int type) {
    if (type == ENT_READ_DOMAIN || type == ENT_WRITE_DOMAIN) {
      if (!entry->value) {
        MoxOutput.Out("Error in format of %s file in domain definitions\n", file_);
        return;
      }
      // Domains are stored under their name with "@" in front, the form domain_HEntitle looks up:
      // the value "desk" becomes the record "@desk". They have no units, so all alone carries the
      // grant.
      std::string name = std::string("@") + entry->value;
      PermRecord *r = Record(name.c_str(), type);
      if (r) r->all = 1;
      return;
    }
    if (entry->value) {
      MoxOutput.Out("Error in format of %s file near %s\n", file_, entry->value);
      return;
    }
    if (!entry->name) return;  // an unnamed group names no service
    // The same service in several sections leads to one record, so the units of the common, group
    // and user sections add up.
    PermRecord *r = Record(entry->name, type);
    if (!r || r->all) return;
    for (MoxCfileToken *u = entry->firstChild; u && !failed_; u = u->next) Unit(r, u);
  }

  // Adds one unit of a service. "*" grants everything, "@name" stands for the units of a
  // composite, "low-high" is a range and anything else a single unit.
  void Unit(PermRecord *r, MoxCfileToken *u) {
    if (r->all) return;  // "*" came first
    if (u->name) {
      MoxOutput.Out("Error in format of %s file near %s\n", file_, u->name);
      return;
    }
    if (!u->value) {
      MoxOutput.Out("Error in format of %s file in page units\n", file_);
      return;
    }
    const char *v = u->value;
    if (v[0] == '@') {
      Status status;
      MoxCfileToken *res = ResolveTop(v + 1, &status);
      if (failed_) return;
      if (res) {
        // Units of a composite pass through this method again, so ranges and "*" work inside
        // composites too.
        for (MoxCfileToken *c = res->firstChild; c && Spend(); c = c->next) Unit(r, c);
      } else if (status == kNone) {
        MoxOutput.Out("Unable to resolve %s group in %s file\n", v + 1, file_);
      }
      return;
    }
    if (std::strcmp(v, "*") == 0) {
      // Once everything is granted the single units and ranges are redundant. The lists are
      // emptied but kept, because the checks and the printing still walk them.
      list_MakeEmpty(r->units, std::free);
      list_MakeEmpty(r->ranges, FreeRange);
      r->all = 1;
      return;
    }
    char *text = CopyText(v);
    if (!text) return;
    char *dash = remove_backslash(text);
    // The last unescaped dash splits a range: "10-20" runs from 10 to 20, and "a-b-c" from "a-b"
    // to "c". A dash at the start ("-5") or before a dot ("x-.y") does not split, and "A\-B" is
    // the single unit "A-B".
    if (dash && dash != text && dash[1] != '.') {
      PermRange *range = static_cast<PermRange *>(std::calloc(1, sizeof(PermRange)));
      if (range) {
        *dash = '\0';
        range->low = CopyText(text);
        range->high = CopyText(dash + 1);
      }
      std::free(text);
      // The range belongs to the list once it is appended; until then any failure releases it
      // here.
      if (!range || !range->low || !range->high || !AppendData(r->ranges, range)) FreeRange(range);
      return;
    }
    // The list takes over text, so it is freed here only when the append failed.
    if (!AppendData(r->units, text)) std::free(text);
  }

  // Returns the one record for a type and name, making it on first use. The key starts with the
  // type number and a colon, so read and write grants for one service stay separate.
  PermRecord *Record(const char *name, int type) {
    std::string key = std::to_string(type) + ":" + name;
    auto it = records_.find(key);
    if (it != records_.end()) return it->second;
    PermRecord *r = static_cast<PermRecord *>(std::calloc(1, sizeof(PermRecord)));
    if (!r) return nullptr;
    r->name = CopyText(name);
    r->type = (EntitleAccessType)type;
    r->units = list_Init();
    r->ranges = list_Init();
    // AppendData stands last in the test, so nothing can fail after the list has taken the record,
    // and FreeRecord never releases one that the list still holds.
    if (!r->name || !r->units || !r->ranges || !AppendData(perms_, r)) {
      FreeRecord(r);
      return nullptr;
    }
    records_[key] = r;
    return r;
  }

  // ---- composites

  MoxCfileToken *ResolveTop(const char *name, Status *status) {
    // Forgetting the names here lets separate entries refer to the same composite; only a repeat
    // within one resolution is refused.
    groups_.clear();
    return Resolve(name, status);
  }

  // The resolved form ("name.res" beside the definition) of a composite;
  // every name met since the top-level resolution began counts, so a cycle
  // and a composite named twice are both refused.
  MoxCfileToken *Resolve(const char *name, Status *status) {
    *status = kNone;
    if (failed_ || Empty(name)) return nullptr;
    // Names are not removed when their composite is done. If A names B and C, and both of these
    // name D, the second D is refused although there is no cycle.
    if (groups_.count(name)) {
      MoxOutput.Out("Error:  A Cycle of definitions or a duplicate name, %s, in %s\n", name, file_);
      failed_ = true;
      return nullptr;
    }
    std::string resName = std::string(name) + ".res";
    // A composite resolved earlier is found under its ".res" name and used as it is; "desk" is
    // looked up as "desk.res" first.
    MoxCfileToken *res = CompositeFind(resName.c_str());
    MoxCfileToken *def = res ? nullptr : CompositeFind(name);
    if (!res && !def) return nullptr;
    const int depth = g_nestingLimit.load(std::memory_order_relaxed);
    // The set holds each defined composite met so far, side by side as well as nested. With a
    // limit of 3 the fourth one is refused.
    if ((int)groups_.size() >= depth) {
      MoxOutput.Out("Error:  Composite nesting deeper than %d in %s\n", depth, file_);
      failed_ = true;
      return nullptr;
    }
    groups_.insert(name);
    if (res) {
      *status = kFound;
      return res;
    }
    if (def->value) {
      MoxOutput.Out("Error in format of %s file near %s\n", file_, def->value);
      *status = kBadValue;
      return nullptr;
    }
    // The resolved copy goes into the tree beside its definition, so the tree owns it and releases
    // it with the rest.
    res = def->AddSibling(resName.c_str(), nullptr);
    if (!res) return nullptr;
    // The index is built only once, so a node added afterwards has to be entered by hand for
    // CompositeFind to see it.
    index_.emplace(resName, res);
    CopyResolved(res, def);
    // A half-filled copy may remain in the tree, which does no harm because a failed build is
    // thrown away whole.
    if (failed_) return nullptr;
    *status = kFound;
    return res;
  }

  // What Find in the section "composite" gives, through an index made on
  // first use: children in the order Find meets them (unnamed groups are
  // looked into where they stand), the first of a name kept. Names with a
  // '/' are paths and go to Find itself.
  MoxCfileToken *CompositeFind(const char *name) {
    if (!indexed_) {
      // Set before the search, so a file without a composite section is searched for it only once.
      indexed_ = true;
      composite_ = root_->Find("composite");
      if (composite_) {
        // The unnamed groups being walked through. When the children of one run out, the walk goes
        // on with the sibling after that group.
        std::vector<MoxCfileToken *> open;
        MoxCfileToken *c = composite_->firstChild;
        for (;;) {
          if (!c) {
            if (open.empty()) break;
            c = open.back()->next;
            open.pop_back();
            continue;
          }
          if (!c->name || !*c->name) {
            if (c->firstChild) {
              open.push_back(c);
              c = c->firstChild;
              continue;
            }
          } else {
            index_.emplace(c->name, c);
          }
          c = c->next;
        }
      }
    }
    if (!composite_) return nullptr;
    if (std::strchr(name, '/')) return composite_->Find(name);
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

  // Copies the children of src under dst: valued children with their
  // subtrees, "@" children replaced by their composite's entries, children
  // without a value by name with their own children copied the same way.
  // Without recursion over the depth of the tree.
  void CopyResolved(MoxCfileToken *dst, MoxCfileToken *src) {
    // One level of the walk: where copies go and which source child comes next.
    struct Frame {
      MoxCfileToken *dst;
      MoxCfileToken *next;  // next child of the source still to copy
    };
    std::vector<Frame> work;
    work.push_back({dst, src->firstChild});
    while (!work.empty() && !failed_) {
      Frame &f = work.back();
      MoxCfileToken *c = f.next;
      if (!c) {
        work.pop_back();
        continue;
      }
      // The frame is advanced and its target copied out before anything is pushed, because
      // push_back can move the frames and leave f dangling.
      f.next = c->next;
      MoxCfileToken *to = f.dst;
      if (c->value && c->value[0] == '@') {
        Status status;
        // This recursion goes from composite to composite, not down the tree, and the limit on
        // names in Resolve bounds it.
        MoxCfileToken *sub = Resolve(c->value + 1, &status);
        if (failed_) return;
        if (sub) {
          // The entries are copied and not moved, since the resolved form stays in the tree for
          // later references. Every copied token counts towards the expansion limit.
          for (MoxCfileToken *s = sub->firstChild; s && !failed_; s = s->next) CopyTree(to, s);
        } else if (status == kNone) {
          MoxOutput.Out("Unable to resolve %s group in %s file\n", c->value + 1, file_);
        }
      } else if (c->value) {
        CopyTree(to, c);
      } else {
        if (!Spend()) return;
        MoxCfileToken *n = to->AddChild(c->name, nullptr);
        // The deeper level is finished first; the saved next child then lets this level go on
        // where it stopped, so the order of the file is kept.
        if (c->firstChild) work.push_back({n, c->firstChild});
      }
    }
  }

  // Counts one entry of a composite's expansion; false (the build failed)
  // past the limit.
  bool Spend() {
    if (failed_) return false;
    long limit = g_expansionLimit.load(std::memory_order_relaxed);
    // The count runs over the whole build and is never reset between sections. With the default
    // limit, entry 1000000 still passes and the next one fails the build.
    if (++expanded_ <= limit) return true;
    MoxOutput.Out("Error:  Composite definitions expand to more than %ld entries in %s\n", limit,
                  file_);
    failed_ = true;
    return false;
  }

  // A copy of src with its whole subtree as the last child of dst.
  void CopyTree(MoxCfileToken *dst, MoxCfileToken *src) {
    struct Pair {
      MoxCfileToken *to;
      MoxCfileToken *from;
    };
    std::vector<Pair> work;
    work.push_back({dst, src});
    while (!work.empty()) {
      Pair p = work.back();
      work.pop_back();
      // Each token of the subtree counts, its top included. The copy may stop half-way, and
      // callers learn of it from failed_.
      if (!Spend()) return;
      MoxCfileToken *n = p.to->AddChild(p.from->name, p.from->value);
      // Children pushed last first, so that they are added in order.
      std::vector<MoxCfileToken *> kids;
      for (MoxCfileToken *k = p.from->firstChild; k; k = k->next) kids.push_back(k);
      for (size_t i = kids.size(); i > 0; --i) work.push_back({n, kids[i - 1]});
    }
  }

  MoxCfileToken *root_;
  const char *file_;
  list *perms_;
  // Never cleared again, so one refusal ends the whole build.
  bool failed_ = false;
  long expanded_ = 0;
  std::unordered_set<std::string> groups_;  // names met since the top-level resolution began
  // Quick access by type and name; the records themselves belong to perms_.
  std::unordered_map<std::string, PermRecord *> records_;
  MoxCfileToken *composite_ = nullptr;
  bool indexed_ = false;
  std::unordered_map<std::string, MoxCfileToken *> index_;  // names in the composite section
};

// The records must be released through FreeRecord, as they own texts and lists of their own.
void FreePerms(list *perms) {
  list_MakeEmpty(perms, FreeRecord);
  list_Terminate(perms);
}

// ---------------------------------------------------------------------------
// Subjects

// The n-th '.'-separated token of text (0-based) as [begin, end); false
// when text has fewer tokens.
bool TokenAt(const char *text, int n, const char **begin, const char **end) {
  // In "A.B.C" token 1 is "B" and there is no token 3. Two dots in a row enclose an empty token,
  // which still counts: "A..C" has an empty token 1.
  const char *p = text;
  for (int i = 0; i < n; ++i) {
    p = std::strchr(p, '.');
    if (!p) return false;
    ++p;
  }
  const char *e = std::strchr(p, '.');
  *begin = p;
  *end = e ? e : p + std::strlen(p);
  return true;
}

bool TokenIs(const char *b, const char *e, const char *word, bool anyCase) {
  size_t n = std::strlen(word);
  // The token is not NUL-terminated, so its length is compared first; this also stops "PAGES" from
  // passing as "PAGE".
  if ((size_t)(e - b) != n) return false;
  return anyCase ? strncasecmp(b, word, n) == 0 : std::strncmp(b, word, n) == 0;
}

// The unit's first four tokens, each empty (anything) or equal to the
// subject's token in the same place; both read as padded with '.' to four.
bool UnitMatches(const char *unit, const char *subject) {
  // Unit "AB..D" covers "AB.X.D" but not "AB.X", whose third token is empty. Tokens after the
  // fourth are ignored on both sides, so "AB.C" covers "AB.C.D.E.F".
  const char *u = unit;
  const char *s = subject;
  for (int i = 0; i < 4; ++i) {
    const char *ue = u ? std::strchr(u, '.') : nullptr;
    const char *se = s ? std::strchr(s, '.') : nullptr;
    size_t ul = u ? (ue ? (size_t)(ue - u) : std::strlen(u)) : 0;
    size_t sl = s ? (se ? (size_t)(se - s) : std::strlen(s)) : 0;
    // Comparing the lengths first also keeps memcmp away from a subject that has run out, where s
    // is null and sl is 0.
    if (ul > 0 && (ul != sl || std::memcmp(u, s, ul) != 0)) return false;
    u = ue ? ue + 1 : nullptr;
    s = se ? se + 1 : nullptr;
  }
  return true;
}

long long Decimal(const char *text) {
  errno = 0;
  return std::strtoll(text, nullptr, 10);  // saturates; no digits read as 0
}

// Both ends belong to the range. The page type decides the outcome: page 9 lies in 1-10 as a
// number, but not as text, because "9" sorts after "10". A range whose low end is above its high
// end covers nothing.
bool RangeCovers(const PermRange *r, const char *page, int pageType) {
  if (!r->low || !r->high) return false;
  if (pageType == ENT_PAGE_NUMERIC) {
    long long p = Decimal(page);
    return Decimal(r->low) <= p && p <= Decimal(r->high);
  }
  return std::strcmp(r->low, page) <= 0 && std::strcmp(page, r->high) <= 0;
}

}  // namespace

void entitleObj_SetExpansionLimit(long limit) {
  // Zero or a negative limit brings back the default.
  g_expansionLimit.store(limit > 0 ? limit : kDefaultExpansionLimit, std::memory_order_relaxed);
}

void entitleObj_SetNestingLimit(int limit) {
  g_nestingLimit.store(limit > 0 ? limit : ENT_COMPOSITE_DEPTH, std::memory_order_relaxed);
}

extern "C" {

// Comparison for list_ReturnData: 1 when type and exact name agree. A record or key without a name
// matches nothing.
int EqKeys(void *record, void *key) {
  const PermRecord *r = static_cast<const PermRecord *>(record);
  const KeyType *k = static_cast<const KeyType *>(key);
  if (!r || !k || !r->name || !k->name) return 0;
  return (r->type == k->type && std::strcmp(r->name, k->name) == 0) ? 1 : 0;
}

// Rewrites the text in place, turning "\-" into "-" and keeping other backslashes, and returns the
// last dash that was not escaped, or null. For "a\-b-c" the text becomes "a-b-c" and the result
// points at the second dash.
char *remove_backslash(char *text) {
  if (!text) return nullptr;
  char *last = nullptr;
  char *to = text;
  for (const char *from = text; *from;) {
    if (from[0] == '\\' && from[1] == '-') {
      *to++ = '-';
      from += 2;
    } else {
      // Remembers the place in the rewritten text, as the text may have become shorter than its
      // source.
      if (*from == '-') last = to;
      *to++ = *from++;
    }
  }
  *to = '\0';
  return last;
}

// Builds an object that the caller owns and releases with entitleObj_HDestroy. Each failure
// returns 1 with a null result, so a refused file never yields a partial set of grants.
int entitleObj_HCreate(_EntitleObjHandle **out, const char *user, const char *group) {
  if (out) *out = nullptr;
  if (!out || !user || !group) return 1;
  std::string file;
  {
    // The lock covers only the copying of the name; the file is searched for and read without it.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_permEntitleFile) g_permEntitleFile = CopyText(kDefaultFile);
    file = g_permEntitleFile ? g_permEntitleFile : kDefaultFile;
  }
  // Group sections carry a leading "+", so both "eng" and "+eng" lead to "+eng".
  std::string key = group[0] == '+' ? std::string(group) : std::string("+") + group;

  char *found = nullptr;
  if (!path_do(file.c_str(), "cfile_path", MOX_PATH_ALL, &path_do_access, 4, &found) || !found) {
    std::free(found);
    MoxOutput.Out("Cannot find %s\n", file.c_str());
    MoxOutput.Out("Please check $cfile_path directories\n");
    return 1;
  }
  CFILE *cf = cfile_create(found);
  std::free(found);
  if (!cf) {
    // A failed read leaves no tree behind, so there is no line to report.
    MoxOutput.Out("Cannot create entitlement file.  Error is %d\n", (int)cfile_message);
    return 1;
  }
  list *perms = list_Init();
  _EntitleObjHandle *object =
      static_cast<_EntitleObjHandle *>(std::calloc(1, sizeof(_EntitleObjHandle)));
  if (!perms || !object) {
    list_Terminate(perms);
    std::free(object);
    cfile_destroy(cf);
    return 1;
  }
  MoxCfileToken *root = cf->cfile;
  // The section "+" is read for every user, then come the group's and the user's own. An empty
  // group gives the key "+", and its slot then stays null so that the common section is not read
  // twice. Subsection skips null slots.
  MoxCfileToken *sections[3] = {
      root->Find("+"),
      key != "+" ? root->Find(key.c_str()) : nullptr,
      *user ? root->Find(user) : nullptr,
  };
  Builder builder(root, file.c_str(), perms);
  // The loop relies on the four access types being consecutive numbers.
  for (int type = ENT_READ_SUBJECT; type <= ENT_WRITE_DOMAIN && !builder.failed(); ++type)
    for (MoxCfileToken *s : sections) builder.Subsection(s, type);
  // The tree can go before the records are used, because they hold copies of every text they need.
  cfile_destroy(cf);
  if (builder.failed()) {
    FreePerms(perms);
    std::free(object);
    return 1;
  }
  CopyCut(object->user, user);
  // The group is kept with its "+"; names that are too long are cut, which does not affect the
  // grants already collected.
  CopyCut(object->group, key.c_str());
  object->perms = perms;
  *out = object;
  return 0;
}

int entitleObj_HDestroy(_EntitleObjHandle **object) {
  if (!object || !*object) return 1;
  FreePerms((*object)->perms);
  std::memset(*object, 0, sizeof(_EntitleObjHandle));
  std::free(*object);
  *object = nullptr;
  return 0;
}

void entitleObj_HSetCF(const char *file) {
  if (!file) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_permEntitleFile) return;
  // The copy is made before the old name is freed, so the old name stays in force when memory runs
  // out.
  char *copy = CopyText(file);
  if (!copy) return;
  std::free(g_permEntitleFile);
  g_permEntitleFile = copy;
}

int entitleObj_Create(_EntitleObjHandle **out, const char *user, const char *group) {
  if (!out) return 1;
  std::unique_lock<std::mutex> lock(g_mutex);
  // An existing object is shared as it is; user and group of this call are then ignored.
  if (g_singleUser) {
    ++g_singleUserRefCount;
    *out = g_singleUser;
    return 0;
  }
  // The build takes the lock for the file name itself.
  lock.unlock();
  _EntitleObjHandle *made = nullptr;
  int rc = entitleObj_HCreate(&made, user, group);
  lock.lock();
  // The lock was free during the build, so the shared pointer has to be tested a second time.
  if (made && g_singleUser) {
    // Another thread built it meanwhile: share that one.
    entitleObj_HDestroy(&made);
    rc = 0;
  } else if (made) {
    g_singleUser = made;
  }
  ++g_singleUserRefCount;
  *out = g_singleUser;
  return rc;
}

int entitleObj_Destroy(_EntitleObjHandle *object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only the shared object is counted. One made with entitleObj_HCreate is refused here and needs
  // entitleObj_HDestroy.
  if (!object || object != g_singleUser) return 1;
  if (--g_singleUserRefCount <= 0) {
    g_singleUserRefCount = 0;
    // entitleObj_HDestroy takes no lock, so it can be called with the lock held; it also sets the
    // shared pointer to null, so the next entitleObj_Create builds anew.
    entitleObj_HDestroy(&g_singleUser);
  }
  return 0;
}

// Never builds an object. A successful call adds a reference that entitleObj_Destroy must give
// back; on failure the caller's pointer is left unchanged.
int entitleObj_GetHandle(_EntitleObjHandle **out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_singleUser || !out) return 15;
  ++g_singleUserRefCount;
  *out = g_singleUser;
  return 0;
}

// The return value tells only whether the check could be made; the verdict is in allowed. It is
// set to 0 first, so a failed check and a domain without a record both read as not allowed.
int domain_HEntitle(_EntitleObjHandle *object, char *allowed, const char *domain, int type) {
  if (allowed) *allowed = 0;
  if (!object || !allowed || Empty(domain)) return 1;
  std::string name = std::string("@") + domain;
  PermRecord *r = Lookup(object, name.c_str(), type);
  *allowed = (r && r->all) ? 1 : 0;
  return 0;
}

int domain_Entitle(char *allowed, _EntitleObjHandle *object, const char *domain, int type) {
  return domain_HEntitle(object, allowed, domain, type);
}

// Like domain_HEntitle, returns 0 for a completed check and puts the verdict in allowed. A full
// grant is tried first, then the ranges, then the single units.
int page_HEntitle(_EntitleObjHandle *object, char *allowed, const char *service, const char *page,
                  int type, int pageType) {
  if (allowed) *allowed = 0;
  if (!object || !allowed || Empty(service) || Empty(page)) return 1;
  PermRecord *r = Lookup(object, service, type);
  if (!r) return 0;
  if (r->all) {
    *allowed = 1;
    return 0;
  }
  // The list is a ring, so the walk ends on coming back to its head, not at a null.
  for (list *n = r->ranges->next; n != r->ranges; n = n->next) {
    if (RangeCovers(static_cast<PermRange *>(n->data), page, pageType)) {
      *allowed = 1;
      return 0;
    }
  }
  for (list *n = r->units->next; n != r->units; n = n->next) {
    const char *unit = static_cast<const char *>(n->data);
    // Single units are compared as text even for numeric pages: page "07" falls into the range 5-9
    // but does not equal the unit "7".
    if (unit && std::strcmp(unit, page) == 0) {
      *allowed = 1;
      return 0;
    }
  }
  return 0;
}

int page_Entitle(char *allowed, _EntitleObjHandle *object, const char *service, const char *page,
                 int type, int pageType) {
  return page_HEntitle(object, allowed, service, page, type, pageType);
}

// Subjects that name a page are judged by page_HEntitle, with the service taken from the subject
// itself; the service argument counts only for the others.
int moxSubj_HEntitle(_EntitleObjHandle *object, char *allowed, const char *service,
                     const char *subject, int type) {
  if (allowed) *allowed = 0;
  if (!object || !allowed || Empty(service) || Empty(subject)) return 1;
  // A page subject: SERVICE.PAGE.page, the tokens compared in full.
  const char *b1, *e1, *b2, *e2, *b3, *e3;
  // The second token must be "PAGE" in any case and the third must not be empty. A subject such as
  // "abc.PAGE." fails this and is matched as an ordinary one below.
  if (TokenAt(subject, 1, &b2, &e2) && TokenIs(b2, e2, "PAGE", true) &&
      TokenAt(subject, 2, &b3, &e3) && e3 > b3) {
    TokenAt(subject, 0, &b1, &e1);
    std::string svc;
    // These two first tokens, in capitals only, share one service name; any other is made lower
    // case. "Abc.PAGE.12A" thus asks for service "abc" and page "12A", as text.
    if (TokenIs(b1, e1, "LWN", false) || TokenIs(b1, e1, "LXN", false)) {
      svc = "halvane";
    } else {
      for (const char *p = b1; p < e1; ++p) svc += (char)std::tolower((unsigned char)*p);
    }
    std::string page(b3, e3);
    // May start as true because page is known to have at least one character here.
    bool digits = true;
    for (char c : page) digits = digits && c >= '0' && c <= '9';
    return page_HEntitle(object, allowed, svc.c_str(), page.c_str(), type,
                         digits ? ENT_PAGE_NUMERIC : ENT_PAGE_TEXT);
  }
  PermRecord *r = Lookup(object, service, type);
  if (!r) return 0;
  if (r->all) {
    *allowed = 1;
    return 0;
  }
  // Ranges play no part for these subjects; only the units are matched, token by token.
  for (list *n = r->units->next; n != r->units; n = n->next) {
    const char *unit = static_cast<const char *>(n->data);
    if (unit && UnitMatches(unit, subject)) {
      *allowed = 1;
      return 0;
    }
  }
  return 0;
}

int moxSubj_Entitle(char *allowed, _EntitleObjHandle *object, const char *service,
                    const char *subject, int type) {
  return moxSubj_HEntitle(object, allowed, service, subject, type);
}

// Returns 0 when there is no record, 1 when everything is granted, without calling fn, and 2 after
// passing each single unit to fn. The texts still belong to the object, and ranges are not
// reported. A null fn just asks for the code.
int entitleObj_Find(_EntitleObjHandle *object, const char *name, int type, entitleObj_UnitFunc fn,
                    void *arg) {
  if (!object || !name) return 0;
  PermRecord *r = Lookup(object, name, type);
  if (!r) return 0;
  if (r->all) return 1;
  for (list *n = r->units->next; n != r->units; n = n->next)
    if (fn) fn(static_cast<char *>(n->data), arg);
  return 2;
}

void entitleList_HPrint(_EntitleObjHandle *object, const char *name) {
  if (!object || !name) return;
  MoxOutput.Out("\n Printing all the entitlement lists for %s (%s)\n", object->user, object->group);
  // Covers the two subject types only; domain records are not printed.
  for (int type = ENT_READ_SUBJECT; type <= ENT_WRITE_SUBJECT; ++type) {
    PermRecord *r = Lookup(object, name, type);
    if (!r) {
      MoxOutput.Out("No Entitlement list found for '%s' with access type %s\n\n", name,
                    TypeName(type));
      continue;
    }
    MoxOutput.Out("The Entitlement list for '%s' with access type %s:\n{ ", name, TypeName(type));
    if (r->all) MoxOutput.Out(" * ");
    for (list *n = r->units->next; n != r->units; n = n->next) {
      const char *unit = static_cast<const char *>(n->data);
      MoxOutput.Out("%s, ", unit ? unit : "<NULL>");
    }
    for (list *n = r->ranges->next; n != r->ranges; n = n->next) {
      const PermRange *range = static_cast<const PermRange *>(n->data);
      MoxOutput.Out("(%s - %s), ", range->low ? range->low : "<NULL>",
                    range->high ? range->high : "<NULL>");
    }
    MoxOutput.Out(" }\n\n");
  }
}

void entitleList_Print(const char *name) {
  // Held while printing, so that entitleObj_Destroy on another thread cannot free the object
  // meanwhile. Without a shared object entitleList_HPrint gets null and prints nothing.
  std::lock_guard<std::mutex> lock(g_mutex);
  entitleList_HPrint(g_singleUser, name);
}

}  // extern "C"
