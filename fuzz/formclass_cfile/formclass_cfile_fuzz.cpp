// Feeds arbitrary text as a file of form class definitions, then makes a
// form of every class it defined, packs it in the three encodings and reads
// it back (forms of classes up to 64 KiB). The package is reset after each
// input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_files.h"
#include "mox/forms/mox_forms.h"
#include "mox/forms/mox_forms_int.h"

namespace {

std::string g_dir;
constexpr intptr_t kMaxFormBytes = 64 * 1024;

void Setup() {
  if (!g_dir.empty()) return;
  g_dir = fuzzkit::MakeTempDir("formclass_cfile_fuzz");
  setenv("cfile_path", g_dir.c_str(), 1);
  FILE* api = std::fopen((g_dir + "/mox_api.cf").c_str(), "w");
  if (!api) std::abort();
  std::fputs("FORMS { MAX_FORM_CLASS_ID 16380; }\n", api);
  std::fclose(api);
  fuzzkit::QuietMoxOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size > 64 * 1024) return 0;
  std::string path = g_dir + "/classes.cf";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  formclass_create_classes_from_file(path.c_str());
  int top = formclass_get_max_class_id();
  for (int id = 7; id <= top; ++id) {
    FC_STRUCT* cls = formclass_get_handle_by_id(id);
    if (!cls) continue;
    // A class of large arrays makes forms of megabytes, all zeros to fill
    // and free: the same packing at a thousandth of the speed.
    if (formclass_get(cls, FC_ATTR_SIZE) > kMaxFormBytes) continue;
    Form* form = form_create(cls);
    if (!form) continue;
    for (int e = 0; e < 3; ++e) {
      char* packed = nullptr;
      int n = form_pack(form, &packed, e);
      if (n > 0) {
        Form* back = form_unpack_len(packed, n);
        if (!back) std::abort();  // what we pack, we read back
        form_destroy(back);
      }
      std::free(packed);
    }
    form_destroy(form);
  }
  // The classes the input made go again; the package (its settings read
  // from mox_api.cf, its built-in classes) stays. Should one refuse, the
  // whole package is reset.
  for (int id = formclass_get_max_class_id(); id >= 7; --id) {
    FC_STRUCT* cls = formclass_get_handle_by_id(id);
    if (cls && formclass_destroy(cls) != 0) {
      forms::ResetForTests();
      break;
    }
  }
  return 0;
}
