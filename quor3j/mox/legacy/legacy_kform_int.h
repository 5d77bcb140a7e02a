// Shared by the KForm decoder, nrti dispatch and the record builders.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_KFORM_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_KFORM_INT_H

#include <stdint.h>

#include "mox/legacy/legacy_kform.h"

namespace forms {
struct ClassRec;
}

namespace kform {

uint16_t BE16(const unsigned char* p);
uint32_t BE32(const unsigned char* p);
void PutBE16(unsigned char* p, unsigned v);
// Reverses the multi-byte numbers of a value of the data type in place.
void SwapOrder(int dtype, unsigned char* p, uint32_t size);
// Bytes of a value of the class in a KForm; -1 for composite classes.
int ClassLength(const forms::ClassRec* cls);
// First use of nrti: the last-record globals and the engine.
void NrtiStart();
bool NrtiLive(Rti_node* node);

}  // namespace kform

#endif
