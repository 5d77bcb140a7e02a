// A GForm dictionary for the cache tests: the server dictionary built from
// a field list file written for the test and from the entries of a Pelkline
// or KForm table, in place of the process-wide dictionaries while it lives.
#ifndef QUOR3J_MSG_CACHE_TESTS_CACHE_GFORM_H
#define QUOR3J_MSG_CACHE_TESTS_CACHE_GFORM_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxGForm.h"
#include "msg/MoxGForm_int.h"
#include "msg/MoxPelkDict.h"

namespace cachetest {

// Puts test tables behind the GForm dictionary for the lifetime of one object and restores the
// earlier set-up when it goes. The constructor writes the field list file, points cfile_path at
// its directory, stores the tables in one static State, drops both singletons, installs the source
// functions and only then fetches the server dictionary; the destructor takes these steps back.
// The source functions reach the tables through State alone, so two scopes must not be alive at
// once, and the tables passed in must outlive the scope.
class GFormScope {
 public:
  // names: the GForm fields (compact id = position). Exactly one of the
  // tables is given.
  GFormScope(const std::vector<std::string>& names, const MoxMsg_pelk* pelk, uint16_t count,
             uint16_t positive, const MoxMsg_dict* kform = nullptr) {
    char dir[] = "/tmp/q3gformXXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so dir has to be a writable array.
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    file_ = dir_ + "/krand_fields.cf";
    if (FILE* f = std::fopen(file_.c_str(), "w")) {
      std::fputs("FIELDS {\n", f);
      for (const std::string& n : names) std::fprintf(f, "  FIELD \"%s\";\n", n.c_str());
      std::fputs("}\n", f);
      std::fclose(f);
    }
    const char* old = std::getenv("cfile_path");
    hadPath_ = old != nullptr;
    // Copied, because the setenv below may invalidate what getenv returned; hadPath_ tells an
    // unset variable from an empty one.
    if (old) oldPath_ = old;
    setenv("cfile_path", dir_.c_str(), 1);
    State() = {pelk, kform, count, positive};
    Reset();
    oldKForm_ = gform_internal::SetKFormSource(kform ? KFormSourceFn : nullptr);
    oldPelk_ = gform_internal::SetPelkSource(pelk ? PelkSourceFn : nullptr);
    dictionary = GFormDictionary::GetServerDictionary();
  }
  ~GFormScope() {
    // The singletons were built from the test tables, so they go before the old sources return;
    // the dictionary pointer ends with them.
    Reset();
    gform_internal::SetKFormSource(oldKForm_);
    gform_internal::SetPelkSource(oldPelk_);
    if (hadPath_)
      setenv("cfile_path", oldPath_.c_str(), 1);
    else
      unsetenv("cfile_path");
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }
  GFormScope(const GFormScope&) = delete;
  GFormScope& operator=(const GFormScope&) = delete;

  GFormDictionary* dictionary = nullptr;

 private:
  struct Tables {
    const MoxMsg_pelk* pelk;
    const MoxMsg_dict* kform;
    uint16_t count;
    uint16_t positive;
  };
  static Tables& State() {
    static Tables t{};
    return t;
  }
  static void Reset() {
    GFormDictionary::destroySingleton();
    FidMap::destroySingleton();
  }
  static bool PelkEntry(const void*, uint32_t i, gform_internal::SourceEntry& out) {
    // The index is not checked here: the count PelkSourceFn reports is the limit.
    const MoxMsg_pelk& e = State().pelk[i];
    if (!e.acronym) return false;
    out.name = e.acronym;
    out.pelkType = static_cast<MoxMsg_type>(e.type);
    out.encode = e.format;
    out.size = e.size;
    return true;
  }
  static bool KFormEntry(const void*, uint32_t i, gform_internal::SourceEntry& out) {
    const MoxMsg_dict& e = State().kform[i];
    if (!e.name) return false;
    out.name = e.name;
    out.kformType = e.type;
    out.size = e.size;
    return true;
  }
  static bool PelkSourceFn(gform_internal::Source& out) {
    out.count = State().count;
    out.mpos = State().positive;
    out.entry = PelkEntry;
    out.enumText = nullptr;
    return true;
  }
  static bool KFormSourceFn(gform_internal::Source& out) {
    out.count = State().count;
    // Here mpos is the whole count; the constructor's positive argument reaches the Pelkline
    // source only.
    out.mpos = State().count;
    out.entry = KFormEntry;
    out.enumText = nullptr;
    return true;
  }

  std::string dir_;
  std::string file_;
  std::string oldPath_;
  bool hadPath_ = false;
  gform_internal::SourceFn oldKForm_ = nullptr;
  gform_internal::SourceFn oldPelk_ = nullptr;
};

}  // namespace cachetest

#endif  // QUOR3J_MSG_CACHE_TESTS_CACHE_GFORM_H
