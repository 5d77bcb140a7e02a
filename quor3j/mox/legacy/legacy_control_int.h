// The control header of legacy records: four pairs of a u16 field id and a
// u16 value for MSG_TYPE, REC_TYPE, SEQ_NO and REC_STATUS, big-endian. The
// default one (MSG_TYPE 9, REC_TYPE the class id of "CONTROL", SEQ_NO 0,
// REC_STATUS 0) heads data-quality transients.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_CONTROL_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_CONTROL_INT_H

extern "C" {

#define QUOR_CONTROL_HEADER 16

// Copies the default control header (built once per process, from the form
// classes known then) into out.
void mox_get_default_control(unsigned char* out);

}  // extern "C"

#endif
