// The default control header, built once from the classes of the header
// fields; a missing class is reported once and its id stays 0.
#include "mox/legacy/legacy_control_int.h"

#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms.h"

namespace {

// A missing class and a negative id share one path: both are printed and give 0.
unsigned ClassId(const char* name) {
  FC_STRUCT* cls = formclass_get_handle_by_name(name);
  intptr_t id = cls ? formclass_get(cls, FC_ATTR_ID) : -1;
  if (id < 0) {
    MoxOutput.Err("Mox_SetPubDefaults: Can't find %s formclass\n", name);
    MoxOutput.Err(", can't set publish defaults\n");
    return 0;
  }
  return static_cast<unsigned>(id) & FORM_ID_MASK;
}

void Put(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

}  // namespace

extern "C" void mox_get_default_control(unsigned char* out) {
  static unsigned char header[QUOR_CONTROL_HEADER];
  static bool built = false;
  if (!built) {
    // Set before the lookups, so they run once per process even when some fail.
    built = true;
    const unsigned msgType = ClassId("MSG_TYPE");
    const unsigned recType = ClassId("REC_TYPE");
    const unsigned seqNo = ClassId("SEQ_NO");
    const unsigned recStatus = ClassId("REC_STATUS");
    const unsigned control = ClassId("CONTROL");
    // Each id is followed by its value. REC_TYPE's value, at bytes 6 and 7, is itself a class id,
    // that of CONTROL. REC_STATUS's value lies at bytes 14 and 15, where generate_dqa_transients
    // writes its status into its own copy.
    const unsigned pairs[8] = {msgType, 9, recType, control, seqNo, 0, recStatus, 0};
    for (int i = 0; i < 8; ++i) Put(header + 2 * i, pairs[i]);
  }
  std::memcpy(out, header, sizeof header);
}
