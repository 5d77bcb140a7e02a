// Feeds arbitrary text as "Entitle.cf" through the build of the classic
// access lists, then asks the domain, page and subject checks about every
// unit the build kept and about a few fixed subjects (page subjects, long
// tokens). A build must end with 0 or 1, never end the process, and must
// stay bounded however composites name one another.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_files.h"
#include "mox/classic/mox_entitle.h"
#include "mox/classic/mox_entitle_int.h"

namespace {

std::string g_dir;
constexpr int kChecksPerList = 64;

void Setup() {
  if (!g_dir.empty()) return;
  g_dir = fuzzkit::MakeTempDir("entitle_cf_fuzz");
  setenv("cfile_path", g_dir.c_str(), 1);
  // Expansions and nesting past these are refused like past the defaults,
  // only sooner: a seed reaches the nesting limit in a few hundred bytes
  // instead of 17 KB, and inputs stay short.
  entitleObj_SetExpansionLimit(2000);
  entitleObj_SetNestingLimit(16);
  // The build's reports are not what is tested here.
  fuzzkit::QuietMoxOutput();
}

void Check(_EntitleObjHandle* o, const char* service, const char* text) {
  char allowed = 0;
  for (int type = ENT_READ_SUBJECT; type <= ENT_WRITE_DOMAIN; ++type) {
    moxSubj_Entitle(&allowed, o, service, text, type);
    domain_Entitle(&allowed, o, text, type);
    page_Entitle(&allowed, o, service, text, type, ENT_PAGE_NUMERIC);
    page_Entitle(&allowed, o, service, text, type, ENT_PAGE_TEXT);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  static const std::string path = g_dir + "/Entitle.cf";
  // One write, no stream buffer to fill and free.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);

  _EntitleObjHandle* o = nullptr;
  int rc = entitleObj_HCreate(&o, "alice", "traders");
  if (rc != 0 && rc != 1) std::abort();
  if ((rc == 0) != (o != nullptr)) std::abort();
  if (!o) return 0;

  for (list* n = o->perms->next; n != o->perms; n = n->next) {
    PermRecord* r = static_cast<PermRecord*>(n->data);
    // Each check walks the record's lists, so a record expanded to many
    // entries is checked at its first few: checking all would be quadratic
    // in the harness, not in the library.
    int checked = 0;
    for (list* u = r->units->next; u != r->units && checked < kChecksPerList; u = u->next, ++checked) {
      Check(o, r->name, static_cast<const char*>(u->data));
      std::string page = std::string("LWN.PAGE.") + static_cast<const char*>(u->data);
      Check(o, r->name, page.c_str());
    }
    checked = 0;
    for (list* g = r->ranges->next; g != r->ranges && checked < kChecksPerList; g = g->next, ++checked) {
      PermRange* range = static_cast<PermRange*>(g->data);
      Check(o, r->name, range->low);
      Check(o, r->name, range->high);
    }
    Check(o, r->name, "A.B.C.D.E");
  }
  const std::string longToken(100, 'L');
  const std::string fixed[] = {"LWN.PAGE.150",
                               "lxn.page.7",
                               "A..C",
                               "....",
                               ".PAGE.",
                               longToken + ".PAGE." + longToken,
                               "X.PAGE." + longToken};
  for (const std::string& s : fixed) Check(o, "MOX", s.c_str());
  entitleList_HPrint(o, "MOX");
  entitleObj_HDestroy(&o);
  return 0;
}
