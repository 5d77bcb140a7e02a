/*
 * Classic access lists: which subjects, pages and distribution domains a
 * user may read or write, read from the configuration file "Entitle.cf"
 * (found along the directories of $cfile_path). C linkage.
 *
 * The file lists, per user, per trader group ("+" followed by the group) and
 * for everybody ("+"), the sections "read_subject", "write_subject",
 * "read_domain" and "write_domain"; a section "composite" names groups of
 * units that the others refer to as "@" + name. A user's lists are the union
 * of the three. One object is shared by the process (entitleObj_Create,
 * entitleObj_Destroy); entitleObj_HCreate builds one of the caller's own.
 *
 * Results: 0 success, 1 a bad argument or a failed build, 15 no shared
 * object. The checks set *allowed to 1 or 0 and return 0, or 1 with
 * *allowed 0 for a missing object or an empty argument.
 *
 * Who may call: the shared object is created and destroyed under a lock;
 * the checks only read an object, which is never changed after its build.
 */
#ifndef QUOR3J_MOX_CLASSIC_MOX_ENTITLE_H
#define QUOR3J_MOX_CLASSIC_MOX_ENTITLE_H

#include "mox/classic/mox_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum EntitleAccessType {
  ENT_READ_SUBJECT = 5,
  ENT_WRITE_SUBJECT = 6,
  ENT_READ_DOMAIN = 7,
  ENT_WRITE_DOMAIN = 8
} EntitleAccessType;

/* Page types of page_Entitle: numeric pages compare by value, others by
   byte order. */
enum { ENT_PAGE_NUMERIC = 11, ENT_PAGE_TEXT = 12 };

enum { ENT_NAME_SIZE = 40, ENT_COMPOSITE_DEPTH = 1000 };

typedef struct PermRange {
  char *low;
  char *high;
} PermRange;

/* One access list: a service name, or "@" + domain for domain lists. */
typedef struct PermRecord {
  char *name;
  EntitleAccessType type;
  unsigned char all; /* everything allowed */
  list *units;       /* char * */
  list *ranges;      /* PermRange * */
} PermRecord;

typedef struct KeyType {
  const char *name;
  EntitleAccessType type;
} KeyType;

typedef struct _EntitleObjHandle {
  char user[ENT_NAME_SIZE];  /* at most 39 characters */
  char group[ENT_NAME_SIZE]; /* "+" + trader group, or "+"; at most 39 */
  list *perms;               /* PermRecord * */
} _EntitleObjHandle;

typedef void (*entitleObj_UnitFunc)(char *unit, void *arg);

/* The shared object: built on first use; every call counts a reference. */
MOX_CLASSIC_API int entitleObj_Create(_EntitleObjHandle **out, const char *user, const char *group);
/* 1 when object is not the shared one; the last reference frees it. */
MOX_CLASSIC_API int entitleObj_Destroy(_EntitleObjHandle *object);
/* 15 when there is no shared object; else one more reference. */
MOX_CLASSIC_API int entitleObj_GetHandle(_EntitleObjHandle **out);

/* Build and free an object of the caller's own. A cycle among composites,
   or composites nested deeper than 1000 names, fails the build with 1. */
MOX_CLASSIC_API int entitleObj_HCreate(_EntitleObjHandle **out, const char *user,
                                       const char *group);
MOX_CLASSIC_API int entitleObj_HDestroy(_EntitleObjHandle **object);
/* Replaces the file name (default "Entitle.cf"), only once a build has set
   one. */
MOX_CLASSIC_API void entitleObj_HSetCF(const char *file);

MOX_CLASSIC_API int domain_Entitle(char *allowed, _EntitleObjHandle *object, const char *domain,
                                   int type);
MOX_CLASSIC_API int domain_HEntitle(_EntitleObjHandle *object, char *allowed, const char *domain,
                                    int type);
MOX_CLASSIC_API int page_Entitle(char *allowed, _EntitleObjHandle *object, const char *service,
                                 const char *page, int type, int pageType);
MOX_CLASSIC_API int page_HEntitle(_EntitleObjHandle *object, char *allowed, const char *service,
                                  const char *page, int type, int pageType);
MOX_CLASSIC_API int moxSubj_Entitle(char *allowed, _EntitleObjHandle *object, const char *service,
                                    const char *subject, int type);
MOX_CLASSIC_API int moxSubj_HEntitle(_EntitleObjHandle *object, char *allowed, const char *service,
                                     const char *subject, int type);

/* 0 when there is no list for (name, type), 1 when it allows everything,
   else 2 after calling fn(unit, arg) for each unit. */
MOX_CLASSIC_API int entitleObj_Find(_EntitleObjHandle *object, const char *name, int type,
                                    entitleObj_UnitFunc fn, void *arg);
/* Match procedure of the access lists: record (PermRecord *) against key
   (KeyType *). */
MOX_CLASSIC_API int EqKeys(void *record, void *key);
/* Removes in place the backslash in front of each '-'; returns the last
   unescaped '-', or null. */
MOX_CLASSIC_API char *remove_backslash(char *text);

/* Print the read and write subject lists of name on the normal output. */
MOX_CLASSIC_API void entitleList_Print(const char *name);
MOX_CLASSIC_API void entitleList_HPrint(_EntitleObjHandle *object, const char *name);

#ifdef __cplusplus
}
#endif

#endif
