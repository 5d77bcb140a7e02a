// Legacy records delivered through the classic interface: each input goes,
// as a record of the legacy layer, to a FORM subscription (QUOTE), a BUFFER
// subscription and a wildcard subscription, first as an image and then as
// an update, once allowed and once refused (the disabled "V5" client
// refuses every delivery, so the status-message road runs too). The data
// callback reads everything a message record points at.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_subscribe.h"
#include "mox/forms/mox_forms.h"
#include "mox/legacy/legacy_kform_int.h"

namespace {

volatile unsigned sink = 0;

void OnData(Sub_mox_node*, Mox_msg* m) {
  unsigned sum = 0;
  if (m->subject != nullptr) sum += static_cast<unsigned>(strlen(m->subject));
  if (m->statusText != nullptr) sum += static_cast<unsigned>(strlen(m->statusText));
  if (m->dataFormat == MOX_DATA_FORMAT_BUFFER && m->data != nullptr) {
    const unsigned char* d = static_cast<const unsigned char*>(m->data);
    for (intptr_t i = 0; i < m->classNameOrLength; ++i) sum += d[i];
  } else if (m->classNameOrLength != 0) {
    sum += static_cast<unsigned>(strlen(reinterpret_cast<const char*>(m->classNameOrLength)));
  }
  for (int i = 0; i < m->numChanged && m->changedFields != nullptr; ++i) {
    const unsigned char* d = static_cast<const unsigned char*>(form_get_data(m->changedFields[i]));
    if (d != nullptr) sum += d[0];
    if (m->partialFlags != nullptr) sum += m->partialFlags[i];
  }
  if (m->kformBuffer != nullptr) sum += static_cast<unsigned char>(m->kformBuffer[7]);
  sink = sink + sum + static_cast<unsigned>(Mox_msg_action_ignore_data(m));
}

void OnError(Sub_mox_node*, int code) { sink = sink + static_cast<unsigned>(code); }

struct Sub {
  const char* subject;
  int format;
  const char* cls;
};
const Sub kSubs[] = {{"EQ.ABC.N.Q", MOX_DATA_FORMAT_FORM, "QUOTE"},
                     {"EQ.BUF.N.Q", MOX_DATA_FORMAT_BUFFER, nullptr},
                     {"EQ..N.Q", MOX_DATA_FORMAT_FORM, "QUOTE"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  static bool ready = false;
  MoxOutput.err = quiet;
  MoxOutput.out = quiet;
  if (!ready) {
    ready = true;
    setenv("cfile_path", "/nonexistent", 1);
    mox_entl_bypass_flag = 1;  // no entitlement set-up, no bus
    if (Mox_Initialize(0) != MOX_OK) std::abort();
    mox_entl_bypass_flag = 0;
    if (formclass_create_classes_from_file(Q3_DELIVER_CLASSES) != 0) std::abort();
  }
  if (size > 65535) return 0;
  for (int refused = 0; refused < 2; ++refused) {
    for (const Sub& s : kSubs) {
      Sub_mox_node* r = nullptr;
      Mox_Subscribe(&r, s.subject, s.cls != nullptr ? formclass_get_handle_by_name(s.cls) : nullptr,
                    OnData, nullptr, 3, s.format, 6, OnError, 48, refused ? 0 : 1, 0);
      if (!mox_sub_live(r)) std::abort();
      FC_STRUCT* cls = s.format == MOX_DATA_FORMAT_BUFFER ? formclass_get_handle_by_name("BUFFER")
                                                          : r->formClass;
      Rti_node* n = nullptr;
      if (rti_node_create(&n, r->subject, MOX_DATA_FORMAT_FORM, cls, mox_nrti_sink, r, 6, 1, 0) !=
          0)
        std::abort();
      r->underlying = n;
      UseNewEntitlements = static_cast<unsigned char>(refused);
      for (uint8_t indicator : {2, 0}) {
        if (r->underlying == nullptr) break;  // cancelled by the first delivery
        // The legacy layer marks the record, so each call gets a fresh copy.
        std::vector<char> copy(data, data + size);
        nrti_MoxCallback(s.subject, copy.data(), static_cast<uint16_t>(size), 2,
                         static_cast<Rti_node*>(r->underlying), indicator);
      }
      UseNewEntitlements = 0;
      if (r->underlying != nullptr) rti_node_release(static_cast<Rti_node*>(r->underlying));
      r->underlying = nullptr;
      sub_mox_node_delete(r);
    }
  }
  nrti_ResetForTest();
  return 0;
}
