// Feeds arbitrary text to the configuration reader, then checks that writing
// the tree and reading that text back gives the same tree. Two things do not
// survive writing, by design of the format: tokens with neither name, value
// nor children are not written, and a leaf with a name but no value reads
// back as a value without a name; the comparison folds both.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_files.h"
#include "mox/MoxCfile.h"

namespace {

class Quiet : public MoxCfileReporter {
 public:
  void Error(MoxCfileError, const char*, const char*, int) override {}
};

std::string g_dir;

void Setup() {
  if (!g_dir.empty()) return;
  g_dir = fuzzkit::MakeTempDir("cfile_fuzz");
  // Relative includes resolve in this folder: the input itself (a loop) and
  // one small fixed file.
  if (chdir(g_dir.c_str()) != 0) std::abort();
  FILE* f = std::fopen("inc.cf", "w");
  if (!f) std::abort();
  std::fputs("{ INC 1; G { H \"two words\"; } }\n", f);
  std::fclose(f);
}

bool Put(const char* name, const void* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::string Text(MoxCfile& cf) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  if (!m) std::abort();
  if (!cf.Write(m, 0)) std::abort();
  std::fclose(m);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

std::string Canon(const MoxCfileToken* t) {
  std::string kids;
  for (const MoxCfileToken* c = t->firstChild; c; c = c->next) kids += Canon(c);
  if (!t->name && !t->value && kids.empty()) return "";
  std::string s;
  if (kids.empty() && !t->value) return "V[" + std::string(t->name) + "];";
  if (t->name) s += "N[" + std::string(t->name) + "]";
  if (t->value) s += "V[" + std::string(t->value) + "]";
  if (!kids.empty()) s += "{" + kids + "}";
  return s + ";";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (!Put("in.cf", data, size)) return 0;
  Quiet quiet;
  MoxCfile cf;
  if (!cf.ReadUseEnvPath("in.cf", g_dir.c_str(),
                         (MoxCfileSearchType)(MOXCFILE_SEARCH_ALL | MOXCFILE_SEARCH_LIST),
                         &quiet))
    return 0;
  for (const char* path : {"A", "G/H", "INC", "/", "a/b/c"}) {
    if (MoxCfileToken* t = cf.Find(path)) t->GetType();
  }
  if (cf.firstChild) {
    int i;
    double d;
    char b;
    cf.firstChild->GetValueInt(&i);
    cf.firstChild->GetValueDouble(&d);
    cf.firstChild->GetValueBoolean(&b);
  }

  std::string first = Text(cf);
  // A written empty group named like an include reads back as an include.
  if (first.find("CFILE_INCLUDE") != std::string::npos) return 0;
  if (!Put("out.cf", first.data(), first.size())) return 0;
  MoxCfile back;
  if (!back.ReadFile("out.cf", &quiet)) std::abort();
  if (Canon(&cf) != Canon(&back)) {
    std::fprintf(stderr, "round trip differs:\n--- written\n%s\n--- read back\n%s\n",
                 first.c_str(), Text(back).c_str());
    std::abort();
  }
  return 0;
}
