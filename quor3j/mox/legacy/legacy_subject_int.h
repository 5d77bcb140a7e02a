// The legacy protocol's subject state and parsing, shared by the engine,
// notifications and the channel functions; not part of the installed
// interface.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_SUBJECT_INT_H
#define QUOR3J_MOX_LEGACY_LEGACY_SUBJECT_INT_H

#include <stdint.h>

#include "mox/legacy/legacy_subject.h"

extern "C" {

// A subject text split into its parts (private copy, delimiters replaced by
// terminators).
typedef struct SubjectParts {
  int count;
  const char* part[4];
  unsigned char length[4];
  char copy[QUOR_SUBJECT_DATA];
} SubjectParts;

extern char Delimiter;
extern char Delim_str[2];
extern int mox_HashVersion;
extern uint32_t quorHostId;  // this host's address, network order; 0 until known

// 0 and the parts, or -1 for a text of more than 62 characters or five parts.
int subject_parse(SubjectParts* out, const char* text, char delimiter);
void subject_from_parts(const SubjectParts* parts, quor_subject* out);
void subject_to_parts(const quor_subject* subject, SubjectParts* out);

}  // extern "C"

#endif
