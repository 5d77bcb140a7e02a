/*
 * The packed permission list of a permission record (entries of operation,
 * method, service, scope and CBE text, lengths big-endian on even
 * offsets), its decoding into fixed work areas with every entry bounded by
 * the list, the subject of a permission record and the bounded copies of
 * the record and configuration texts (C linkage).
 */
#ifndef QUOR3J_EA_EA_PERM_H
#define QUOR3J_EA_EA_PERM_H

#include <stddef.h>
#include <stdint.h>
#include "ea/ea_enums.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the work areas (NUL included) and of the list buffer. */
#define EA_PERM_METHOD_AREA 51
#define EA_PERM_SERVICE_AREA 52
#define EA_PERM_TEXT_AREA 16000
#define EA_PERM_LIST_CAPACITY 16000
/* Longest texts kept from the records (NUL not included). */
#define EA_PERM_GROUP_MAX 63
#define EA_PERM_MNEMONIC_MAX 63
#define EA_SEMANTICS_MAX 63
#define EA_ADMIN_UIDS_MAX 128
#define EA_ADMIN_CAPACITY 128
/* Area in which a record subject is built (NUL included). */
#define EA_SUBJECT_AREA 504

typedef struct _Ea_PermWork_struct {
  char method[EA_PERM_METHOD_AREA];
  char service[EA_PERM_SERVICE_AREA];
  char scope[EA_PERM_TEXT_AREA];
  char cbe[EA_PERM_TEXT_AREA];
} _Ea_PermWork_struct;

/* Called for each decoded entry with NUL-terminated texts (valid during the
 * call only).  EA_OK: added; EA_ERR_NOMEM: the decoding stops and the record
 * is damaged; any other result skips the entry. */
typedef Ea_Errorcode_enum (*_Ea_PermEntry_Callback)(void* closure, int operation,
                                                    const char* method, const char* service,
                                                    const char* scope, const char* cbe);

/* Counts of one decoding. */
typedef struct _Ea_PermDecode_struct {
  uint32_t entries; /* entries handed to the callback and accepted */
  uint32_t skipped; /* entries skipped (area too small or refused by the callback) */
} _Ea_PermDecode_struct;

/* Decodes `perm_len` (USER_PERM_LEN) bytes of the list `list`, whose field
 * holds `field_len` bytes.  Answers EA_STATECHANGE_UPDATE when the whole
 * list was decoded, or EA_STATECHANGE_DAMAGED when `perm_len` differs from
 * the field's size or exceeds EA_PERM_LIST_CAPACITY, when an entry (its lengths, texts or
 * padding) runs past `perm_len`, or when the callback answered EA_ERR_NOMEM;
 * entries before the damage have been handed over.  An entry whose method
 * or service does not fit its work area is skipped.  `counts` may be null. */
Ea_StateChangeCode _Ea_PermList_Decode(const uint8_t* list, uint32_t field_len, uint32_t perm_len,
                                       _Ea_PermWork_struct* work, _Ea_PermEntry_Callback callback,
                                       void* closure, _Ea_PermDecode_struct* counts);

/* Appends one entry at `*length` (even) of `out` (`capacity` bytes) and
 * moves `*length` to its end.  A null `cbe` is an empty text.  Answers 0, or
 * -1 (nothing written) when the entry does not fit or a text is longer than
 * 65535 bytes. */
int _Ea_PermList_Pack(uint8_t* out, uint32_t capacity, uint32_t* length, int operation,
                      const char* method, const char* service, const char* scope,
                      const char* cbe);

/* Writes "USER.PERM." + name + ".SYS" into `buffer`, which holds
 * EA_SUBJECT_AREA bytes.  EA_ERR_BAD_PARAM for a null buffer or name, or a
 * subject that does not fit the area (nothing written). */
Ea_Errorcode_enum make_user_subj(char* buffer, int unused, const char* name);

/* Copies at most `max` bytes of the `length` bytes at `text` (up to its
 * first NUL) into `out` (max + 1 bytes) and terminates it; answers the
 * number of bytes copied. */
size_t _Ea_CopyCut(char* out, size_t max, const char* text, size_t length);

/* An administrator count from ENTL_UID_CNT: at most EA_ADMIN_CAPACITY. */
int32_t _Ea_AdminCount(uint32_t count);

/* Splits `work` in place at blanks into at most `max` non-empty ids whose
 * addresses go to `ids`; answers the number of ids. */
int32_t _Ea_SplitAdmins(char* work, char** ids, int32_t max);

#ifdef __cplusplus
}
#endif

#endif /* QUOR3J_EA_EA_PERM_H */
