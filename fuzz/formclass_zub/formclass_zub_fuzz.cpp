// Feeds arbitrary bytes as a received record-class message ("RIDS") to
// formclass_create_classes_from_ZUB over a small data dictionary, then makes
// and packs a form of every class defined. The package is reset after each
// input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "mox/forms/mox_forms.h"
#include "mox/forms/mox_forms_int.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

namespace {

MoxMsg_dict g_table[41];
std::string g_dir;

void Setup() {
  if (!g_dir.empty()) return;
  g_dir = fuzzkit::MakeTempDir("formclass_zub_fuzz");
  setenv("cfile_path", g_dir.c_str(), 1);
  fuzzkit::QuietMoxOutput();
  static const char* const kNames[] = {"BID",    "ASK",    "BIDSIZE", "ASKSIZE", "NAME",
                                       "TRDTIM", "TRDDAT", "VOL",     "FLAG",    "PX"};
  static const uint8_t kTypes[] = {MOXDICT_DOUBLE,  MOXDICT_DOUBLE, MOXDICT_U_INT, MOXDICT_U_INT,
                                   MOXDICT_STRING,  MOXDICT_TIME,   MOXDICT_DATE,  MOXDICT_U_LONG,
                                   MOXDICT_BOOLEAN, MOXDICT_PRICE};
  static const uint16_t kSizes[] = {8, 8, 4, 4, 20, 6, 6, 4, 1, 16};
  for (int i = 0; i < 10; ++i)
    g_table[30 + i] = {kNames[i], kSizes[i], kTypes[i], uint8_t(i == 4), 0};
  g_table[3] = {"BUILTIN_CLASH", 4, MOXDICT_INTEGER, 0, 0};
  MoxMsg::SetDataDictionary(g_table, 40);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  // A packed message starts with its 9-byte header.
  if (size < MOXMSG_HEADER_SIZE || size > 64 * 1024) return 0;
  std::vector<char> copy(data, data + size);
  MoxMsg msg;
  if (msg.UnPack(copy.data(), static_cast<uint32_t>(size)).code != 0) return 0;
  formclass_create_classes_from_ZUB(&msg);
  int top = formclass_get_max_class_id();
  for (int id = 7; id <= top; ++id) {
    FC_STRUCT* cls = formclass_get_handle_by_id(id);
    if (!cls) continue;
    Form* form = form_create(cls);
    if (!form) continue;
    char* packed = nullptr;
    int n = form_pack(form, &packed, FORM_PACK_CRUNCHED);
    if (n > 0) {
      Form* back = form_unpack_len(packed, n);
      if (!back) std::abort();
      form_destroy(back);
    }
    std::free(packed);
    form_destroy(form);
  }
  forms::ResetForTests();
  return 0;
}
