// Point-to-point channel payloads to msa_packet_sink: direct deliveries to
// three channels whose items take a FORM into an image, a FORM without one
// and a BUFFER, and subject deliveries through two subject nodes (and a
// closure that is no node). The first byte picks the pipe's closure: 0 none
// (a channel's own pipe), 1 the node of A.B.C.D, 2 that of A.*.C.D, 3 not a
// node. The rest is the packet, in a buffer of exactly its size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_msa_int.h"
#include "mox/forms/mox_forms.h"

namespace {

int Callback(void*, Form* image, Form* update, const char* subject, int length, Form** changed,
             int count) {
  // Touch what the item hands out: every byte must be readable.
  unsigned sum = 0;
  for (const char* p = subject; *p != '\0'; ++p) sum += static_cast<unsigned char>(*p);
  if (image != nullptr && update == image && length > 0)
    for (int i = 0; i < length; ++i) sum += reinterpret_cast<unsigned char*>(image)[i];
  for (int i = 0; i < count; ++i)
    if (changed[i] != nullptr) sum += static_cast<unsigned>(form_get(changed[i], FORM_ATTR_SIZE));
  return sum == 0xFFFFFFFFu ? 2 : 1;
}

mox_rtitem items[3];
void* nodes[2];
int notANode;

void Setup() {
  static FILE* quiet = std::fopen("/dev/null", "w");
  MoxOutput.out = quiet;
  MoxOutput.err = quiet;
  formclass_create(FC_ATTR_NAME, "FzBid", FC_ATTR_DTYPE, FDT_INTEGER, FC_ATTR_DSIZE, 4,
                   FC_ATTR_IS_FIXED, 1, 0);
  FC_STRUCT* quote = formclass_create(FC_ATTR_NAME, "FzQuote", FC_ATTR_FIELDS, "bid", "FzBid", 0);
  const int formats[3] = {MSA_FORMAT_FORM, MSA_FORMAT_FORM, MSA_FORMAT_BUFFER};
  msa_subject* s;
  for (int i = 0; i < 3; ++i) {
    msa_channel c = msa_create_unpiped_for_test(5 + i);
    items[i].channel = c;
    items[i].image = i == 0 && quote != nullptr ? form_create(quote) : nullptr;
    items[i].callback = Callback;
    items[i].format = formats[i];
    msa_set_msg_proc(c, rti_receiver_p, &items[i]);
    s = msa_make_string_subject(i == 2 ? "A.*.C.D" : "A.B.C.D", '.');
    msa_subject copy = *s;
    void* node = msa_subscribe_unpiped_for_test(c, &copy, &items[i]);
    nodes[i == 2 ? 1 : 0] = node;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 1) return 0;
  void* closures[4] = {nullptr, nodes[0], nodes[1], &notANode};
  std::vector<unsigned char> packet(data + 1, data + size);
  msa_packet_sink(packet.empty() ? nullptr : packet.data(), static_cast<unsigned>(packet.size()),
                  closures[data[0] & 3]);
  return 0;
}
