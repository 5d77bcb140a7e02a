/*
 * C interface over the configuration-file reader and writer (MoxCfile): a
 * parsed file behind a CFILE handle, navigation of its token tree, token
 * values and attributes, writing back. C linkage.
 *
 * Tokens are untyped pointers (void *) to MoxCfileToken objects of the tree;
 * wherever a handle is given, a null token stands for the root of its tree.
 * Every operation refuses a null handle or token without a crash.
 *
 * cfile_message holds the result of the last operation (0 on success, one of
 * the CFILE_ codes below otherwise; cfile_err_str names it). It, and the
 * double whose address cfile_token_read gives for type 5, are process-wide:
 * the interface serves one thread at a time, and that address holds the
 * value only until the next read.
 */
#ifndef QUOR3J_MOX_CLASSIC_MOX_CFILE_H
#define QUOR3J_MOX_CLASSIC_MOX_CFILE_H

#include <stdint.h>

#ifndef MOX_CLASSIC_API
#define MOX_CLASSIC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class MoxCfile;
class MoxCfileToken;
extern "C" {
#else
typedef struct MoxCfile MoxCfile;
typedef struct MoxCfileToken MoxCfileToken;
#endif

typedef struct CFILE {
  MoxCfile *cfile; /* the parsed tree; its root is itself a token */
  char *notice;    /* notices of the reader (files opened), space separated */
} CFILE;

/* Values of cfile_message. */
enum {
  CFILE_OK = 0,
  CFILE_MSG_END_LIST = -1,
  CFILE_MSG_EOF = -2,
  CFILE_MSG_NO_COMMENTS = -3,
  CFILE_ERR_ILLEGAL_HANDLE = -10,
  CFILE_ERR_UNKNOWN_TOKEN_NAME = -11,
  CFILE_ERR_IN_NTREE_GET = -12,
  CFILE_ERR_ILLEGAL_PAIR_DELIM = -13,
  CFILE_ERR_IN_START_LIST_DELIM = -14,
  CFILE_ERR_IN_READ = -15,
  CFILE_ERR_ILLEGAL_STRING = -16,
  CFILE_ERR_SUCCEEDING_DELIM = -17,
  CFILE_ERR_UNKNOWN_CFILE_ATTR = -18,
  CFILE_ERR_UNKNOWN_TOKEN_ATTR = -19,
  CFILE_ERR_IN_PARSE_FUNC = -20,
  CFILE_ERR_CANT_READ_FILE = -21,
  CFILE_ERR_MISSING_DELIM = -22,
  CFILE_ERR_ILLEGAL_TYPE = -23,
  CFILE_ERR_CFILE_LL_IS_CLOSED = -24,
  CFILE_ERR_CANT_CLOSE_FILE = -25,
  CFILE_ERR_CANT_OPEN_FILE_FOR_READ = -26,
  CFILE_ERR_CANT_OPEN_FILE_FOR_WRITE = -27,
  CFILE_ERR_CANT_READ_INCLUDE_FILE = -28,
  CFILE_ERR_IN_WRITE = -29
};

/* Value types of cfile_token_read and cfile_read_attr_list. */
enum {
  CFILE_TYPE_INT = 2,        /* int */
  CFILE_TYPE_STRING = 3,     /* char * */
  CFILE_TYPE_STRING_ENV = 4, /* char *, $NAME references replaced */
  CFILE_TYPE_DOUBLE = 5,     /* double (read: its address) */
  CFILE_TYPE_BOOLEAN = 6     /* 0 or 1 (attribute lists: one byte) */
};

/* Token attributes of cfile_token_get, cfile_token_set and the add calls. */
enum {
  CFILE_ATTR_TYPE = 0,  /* 2 integer, 5 double, 3 other text */
  CFILE_ATTR_NAME = 1,  /* char * */
  CFILE_ATTR_VALUE = 2, /* char * */
  CFILE_ATTR_LINE = 3,  /* int */
  CFILE_ATTR_END = -1
};

/* Ends the triples of cfile_read_attr_list (in the place of a name). */
#define CFILE_ATTR_LIST_END ((const char *)-1)

extern MOX_CLASSIC_API int16_t cfile_message;

typedef void (*cfile_ErrorFunc)(const char *text);
typedef int (*cfile_ReadFunc)(const char *text, int *first, int *second);
typedef int (*cfile_VisitFunc)(CFILE *handle, void *child, void *user);

/* Reads the file as named (no search path). Null with cfile_message -15 when
   it cannot be read. */
MOX_CLASSIC_API CFILE *cfile_create(const char *name);
/* Reads the file found along the directories of $cfile_path. */
MOX_CLASSIC_API CFILE *cfile_create_env(const char *name);
/* Reads the file found along the directories of $variable with the search
   type of path_do; reading errors go to onError (null: printed). */
MOX_CLASSIC_API CFILE *cfile_usepath_create(const char *name, const char *variable, int searchType,
                                            cfile_ErrorFunc onError);
/* Write the tree to name (or into the first directory of $cfile_path);
   cfile_message -29 when that fails. */
MOX_CLASSIC_API CFILE *cfile_write(CFILE *handle, const char *name);
MOX_CLASSIC_API CFILE *cfile_usepath_write(CFILE *handle, const char *name);
MOX_CLASSIC_API void cfile_destroy(CFILE *handle);
MOX_CLASSIC_API int cfile_get(CFILE *handle);

MOX_CLASSIC_API void *cfile_find(CFILE *handle, void *token, const char *name);
MOX_CLASSIC_API int cfile_count_children(CFILE *handle, void *token);
MOX_CLASSIC_API void *cfile_first_child(CFILE *handle, void *token);
MOX_CLASSIC_API void *cfile_last_child(CFILE *handle, void *token);
MOX_CLASSIC_API void *cfile_sibling(CFILE *handle, void *token);
MOX_CLASSIC_API void *cfile_prev_sibling(CFILE *handle, void *token);

/* The value by type: an int, a char *, or (type 5) the address of the
   process-wide double. A value of the wrong form for types 2, 5 and 6 gives 0
   with cfile_message -20. Other types: the integer, else the double's
   address, else the text. */
MOX_CLASSIC_API intptr_t cfile_token_read(void *token, int type);
/* Calls read(value text, &first, &second) and returns second; 0 when the
   token has no value. */
MOX_CLASSIC_API int cfile_token_read_by_func(void *token, cfile_ReadFunc read);
/* (attribute, value) pairs ended by the attribute -1: 1 sets the name, 2 the
   value text, 0 and 3 take a value that is ignored. */
MOX_CLASSIC_API void *cfile_token_set(void *token, ...);
/* By attribute: 0 the type, 1 the name, 2 the value text, 3 the line; any
   other gives 0 with cfile_message -19. */
MOX_CLASSIC_API intptr_t cfile_token_get(void *token, int attribute);
/* (const char *name, int type, destination) triples ended by the name -1:
   each child found is read into its destination (type 3 and 4: the address
   of a char *; a null pointer there receives the tree's text, a buffer
   receives a copy, which the caller sizes). */
MOX_CLASSIC_API void cfile_read_attr_list(CFILE *handle, void *token, ...);
/* visit(handle, child, user) for each child in order until one answers
   nonzero; that answer, or 0. */
MOX_CLASSIC_API int cfile_apply_func_to_children(CFILE *handle, void *token, cfile_VisitFunc visit,
                                                 void *user);
MOX_CLASSIC_API void *cfile_token_add_child(CFILE *handle, void *token, ...);
MOX_CLASSIC_API void *cfile_token_add_sibling(void *token, ...);
MOX_CLASSIC_API void cfile_token_delete(void *token);

MOX_CLASSIC_API int cfile_set_multibyte(int flag);
/* Prints "text\n" on the error output unless text begins with
   "cannot access"; fits as the error function of cfile_usepath_create. */
MOX_CLASSIC_API void cfile_create_error_print(const char *text);
MOX_CLASSIC_API const char *cfile_err_str(int code);
MOX_CLASSIC_API MoxCfile *cfile_GetMoxCfile(CFILE *handle);
MOX_CLASSIC_API MoxCfileToken *cfile_GetMoxCfileToken(void *token);

#ifdef __cplusplus
}
#endif

#endif
