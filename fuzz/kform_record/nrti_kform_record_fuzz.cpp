// Records for nrti subscriptions: each input is handed to nrti_MoxCallback
// as it is and again as an ordered record (format 5), for a QUOTE
// subscription with a cached view, a classless subscription (whose form
// follows the record's class) and one on a subject with wildcards, first as
// an image and then as an update. QUOTE has 20 fields of every kind, two of
// them partial (record class fixture legacy_classes.cf).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform_int.h"

namespace {

int delivered = 0;

void Sink(void*, Form* form, Form** fields, const uint8_t* partial, const int16_t* offsets,
          const int16_t* lengths, int count, int, int) {
  volatile int sum = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned char* d = static_cast<const unsigned char*>(form_get_data(fields[i]));
    if (d && lengths[i] > 0) sum = sum + d[0] + partial[i] + offsets[i];
  }
  (void)form;
  ++delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  static bool loaded = false;
  MoxOutput.err = quiet;
  MoxOutput.out = quiet;
  if (!loaded) {
    loaded = true;
    if (formclass_create_classes_from_file(Q3_LEGACY_CLASSES) != 0) std::abort();
  }
  if (size > 65535) return 0;
  Rti_node* nodes[3] = {nullptr, nullptr, nullptr};
  rti_node_create(&nodes[0], "EQ.ABC.N.Q", NRTI_FORMAT_FORMS, formclass_get_handle_by_name("QUOTE"),
                  Sink, nullptr, 2, 0, 0);
  rti_node_create(&nodes[1], "EQ.DEF.N.Q", NRTI_FORMAT_FORMS, nullptr, Sink, nullptr, 2, 1, 0);
  rti_node_create(&nodes[2], "EQ..N", NRTI_FORMAT_FORMS, formclass_get_handle_by_name("TRADE"),
                  Sink, nullptr, 2, 1, 1);
  const uint16_t* view = nullptr;
  int viewLength = 0;
  if (nodes[0]) viewcache_add(&view, &viewLength, nodes[0]->form, 0);
  for (int ordered = 0; ordered < 2; ++ordered) {
    for (Rti_node* n : nodes) {
      if (!n) continue;
      for (uint8_t indicator : {2, 1}) {
        // The callback marks the record, so each call gets a fresh copy.
        std::vector<char> copy(data, data + size);
        if (ordered && size >= 4) copy[3] = 5;
        nrti_MoxCallback("EQ.ABC.N.Q", copy.data(), static_cast<uint16_t>(size), 2, n, indicator);
      }
    }
  }
  nrti_ResetForTest();
  return 0;
}
