/* Compiled as C: every installed header of the legacy protocol, used the way
   a C program uses them, and the layouts C sees of its records. */
#include <stddef.h>
#include <string.h>

#include "mox/legacy/legacy_channels.h"
#include "mox/legacy/legacy_dictionary.h"
#include "mox/legacy/legacy_engine.h"
#include "mox/legacy/legacy_kform.h"
#include "mox/legacy/legacy_notify.h"
#include "mox/legacy/legacy_qrm.h"
#include "mox/legacy/legacy_subject.h"
#include "legacy_record_layouts.h"

int legacy_c_smoke(void);
size_t legacy_c_layout(int which);

/* 0 when everything answered as expected, else the number of the failed step. */
int legacy_c_smoke(void) {
  quor_subject wild = *make_subject_from_string("EQ..N", '.');
  quor_subject abc = *make_subject_from_string("EQ.ABC.N", '.');
  quor_subject abd = *make_subject_from_string("EQ.ABD.N", '.');
  char *printable;

  if (subject_match(&wild, &abc) != 1 || subject_match(&abc, &abd) != 0) return 1;
  if (make_subject_from_string("a.b.c.d.e", '.') != NULL) return 2;
  printable = make_printable_subject(&abc, '.');
  if (printable == NULL || strcmp(printable, "EQ.ABC.N.") != 0) return 3;
  if (strcmp(quor_errstr(QUOR_ERROR_BAD_CHANNEL), "QUOR_ERROR_BAD_CHANNEL") != 0) return 4;
  if (quor_notify_valid(NULL) != 0) return 5;
  return 0;
}

/* The layouts of legacy_record_layouts.h as C sees them; 0 past the end. */
size_t legacy_c_layout(int which) {
  const size_t layout[] = {LEGACY_RECORD_LAYOUTS};
  return which >= 0 && which < (int)(sizeof layout / sizeof layout[0]) ? layout[which] : 0;
}
