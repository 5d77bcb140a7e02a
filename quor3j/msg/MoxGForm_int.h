// Internals of the GForm codec: the view of a global dictionary the writing
// side builds from, and the number helpers the encoder and reader share.
#ifndef QUOR3J_MSG_MOXGFORM_INT_H
#define QUOR3J_MSG_MOXGFORM_INT_H

#include <cstdint>

#include "msg/MoxMsg.h"

namespace gform_internal {

// One entry of a global dictionary, by dictionary index.
struct SourceEntry {
  const char* name = nullptr;        // KForm name or Pelkline acronym; null: no entry
  int16_t kformType = 0;             // KForm data type (KForm source)
  MoxMsg_type pelkType = MOXMSG_NODATA;  // Pelkline entry type
  int32_t encode = 0;                // Pelkline encode format
  uint32_t size = 0;                 // the entry's size
  uint32_t expandedSize = 0;         // enumerations: the derived-attribute entry's
                                     // expanded size (0: none)
};

// A global dictionary as the writing side sees it: entries 0 to count.
struct Source {
  uint16_t count = 0;
  uint16_t mpos = 0;  // highest positive fid (Pelkline); count for KForm
  const void* context = nullptr;
  bool (*entry)(const void* context, uint32_t index, SourceEntry& out) = nullptr;
  // Display text of enumeration index `index` of field `fid`, or null.
  const char* (*enumText)(const void* context, int32_t fid, int32_t index) = nullptr;
};

// Fills out from the process's global dictionary of one kind; false when
// that dictionary has no table.
typedef bool (*SourceFn)(Source& out);
// The readers of the process-wide KForm data dictionary and Pelkline
// dictionary: the sources a writing process builds from unless others are
// installed.
bool GlobalKFormSource(Source& out);
bool GlobalPelkSource(Source& out);
// Install another reader of one kind (null: no dictionary of that kind) and
// return the one it replaces, so a caller can put it back.
SourceFn SetKFormSource(SourceFn kform);
SourceFn SetPelkSource(SourceFn pelk);
// The installed readers.
bool KFormSource(Source& out);
bool PelkSource(Source& out);

// GForm type and size of a Pelkline entry; false when the entry gets none.
bool PelkGFormType(const SourceEntry& e, bool expand, uint16_t& type, uint16_t& size);

// Rounds a float to 7 significant digits the way reader and writer agree.
double RoundSeven(double v);

// Pelkline encode formats the codec looks at.
constexpr int32_t kPelkDate = 258;
constexpr int32_t kPelkTime = 259;
constexpr int32_t kPelkTimeSeconds = 260;
constexpr int32_t kPelkEnumerated = 261;

}  // namespace gform_internal

#endif  // QUOR3J_MSG_MOXGFORM_INT_H
