// Shared by the KForm decoder, nrti dispatch and the record builders.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_KFORM_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_KFORM_INT_H

#include <stdint.h>

#include "mox/legacy/legacy_engine_int.h"
#include "mox/legacy/legacy_kform.h"

extern "C" {

extern int mox_ignore_nosubs_for_wildcards;

// Makes and lists a record without subscribing it (nrti_subscribe's first
// step): 0, 1 (no subject, other format, no form) or 2.
int rti_node_create(Rti_node** out, const char* subject, int format, FC_STRUCT* cls,
                    NrtiFormCallback callback, void* closure, uint8_t type, int optionBit,
                    int imagesOnly);
// Releases a record made by rti_node_create (its form too).
void rti_node_release(Rti_node* node);

int kform_unpack(const char* subject, Rti_node* node, const unsigned char* kform, int length,
                 int recordFormat, int* count, Form** forms, uint8_t* partialIndexes,
                 int16_t* offsets, int16_t* lengths);
int kform_to_form(const char* subject, Rti_node* node, const unsigned char* kform, int length,
                  int recordFormat, int* count, Form** forms, uint8_t* partialIndexes,
                  int16_t* offsets, int16_t* lengths);
int ordered_kform_unpack(const char* subject, Rti_node* node, const unsigned char* kform,
                         int length, int recordFormat, int* count, Form** forms,
                         uint8_t* partialIndexes, int16_t* offsets, int16_t* lengths);

// The cached view of the form's class (u16 class ids in field order, then
// 0, in the host's order) and its length in bytes; 0, or -1 when none.
int viewcache_add(const uint16_t** view, int* length, Form* form, int unused);
Form* create_flat_form_from_cache(FC_STRUCT* cls);

// Builders, as form_to_kform.
int buffer_to_kform(unsigned char** buffer, int* length, FC_STRUCT* cls, const void* data,
                    int dataLength);
int construct_page_kform(unsigned char** buffer, int* length, FC_STRUCT* cls, int pageValue,
                         int recordClassId, int third, int fourth, int count,
                         const uint16_t* fieldIds, const int16_t* offsets, const int16_t* lengths,
                         const void* const* data);

// Forgets the publish channel and the sequence number (tests).
void quor_ResetPublishForTest(void);
// Forgets the records, the views and the field table (tests and fuzz targets).
void nrti_ResetForTest(void);

}  // extern "C"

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
