/*
 * Scope values: what an entitlement's scope text covers (a
 * subject pattern of the service "MOX", a page, a page range, the page
 * wildcard or a group) and its matching against a query subject parsed the
 * same way (C linkage). The subject-pattern matcher and the subject helpers
 * are public (ea/ea_lib.h).
 */
#ifndef QUOR3J_EA_EA_SCOPE_H
#define QUOR3J_EA_EA_SCOPE_H

#include <stdint.h>
#include "ea/ea_enums.h"
#include "ea/ea_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _Ea_Entitlement_struct;

#define EA_SPECVALUES_MAGIC 103

typedef union _Ea_SpecValue_union {
  int32_t number; /* numeric page or bound */
  char *text;     /* alphanumeric page or bound, padded subject */
  void *monitor;  /* group monitor handle */
} _Ea_SpecValue_union;

typedef struct _Ea_SpecValues_struct {
  int32_t _type;      /* Entitle_NodeType */
  int32_t _page_type; /* Entitle_PageType, pages and ranges only */
  struct {
    char *str;
    int32_t len;
  } _text;
  _Ea_SpecValue_union _low_value;
  _Ea_SpecValue_union _high_value;
  void (*_print)(const struct _Ea_SpecValues_struct *spec);
  int32_t _magic;
} _Ea_SpecValues_struct;

/* Set by library creation and around the classic interface's own checks:
 * range bounds are then taken as they are. */
extern int MOX_within_publish_subscribe;

int _Ea_SpecValues_Parse(const char *service, const char *text, _Ea_SpecValues_struct **spec,
                         struct _Ea_Entitlement_struct *entitlement);
int _Ea_SpecValues_Match(const _Ea_SpecValues_struct *entitlement_spec,
                         const _Ea_SpecValues_struct *query_spec);
void _Ea_SpecValues_Free_Contents(_Ea_SpecValues_struct *spec);
int _Ea_SpecValues_NodeType(const _Ea_SpecValues_struct *spec);
int _Ea_SpecValues_PageType(const _Ea_SpecValues_struct *spec);
void _Ea_SpecValues_PrintNumeric(const _Ea_SpecValues_struct *spec);
void _Ea_SpecValues_PrintAlpha(const _Ea_SpecValues_struct *spec);

#ifdef __cplusplus
}
#endif

#endif
