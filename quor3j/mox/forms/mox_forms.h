/*
 * Classic forms: form classes (primitive or composite, numbered by a 14-bit
 * id and named by at most 31 characters), forms (one value of a class),
 * sequences (the layout of composite data) and packed forms in three
 * encodings (0 raw, 1 XDR, 2 XDR then crunched). C linkage.
 *
 * A form is a 32-bit header word (flags word in the low 16 bits: bit 15 data
 * inline, bit 14 primitive, bits 0-13 the class id), then either its data in
 * place or a 32-bit data length and a 32-bit token of its data block. The
 * token names the block in a process-wide slot table (it is not an address);
 * form_get_data resolves it. A class is itself a form of the built-in class
 * "Formclass Class": an FC_STRUCT pointer may be used wherever a Form pointer
 * is taken (form_print, form_pack).
 *
 * Values live in memory in the host's order. Errors: fc_error (classes),
 * f_error (forms), formseq_err (sequences); texts through form_errstr. The
 * interface serves one thread at a time.
 */
#ifndef QUOR3J_MOX_FORMS_MOX_FORMS_H
#define QUOR3J_MOX_FORMS_MOX_FORMS_H

#include <stdint.h>
#include <stdio.h>

#include "mox/classic/mox_cfile.h"

#ifdef __cplusplus
class MoxMsg;
extern "C" {
#else
typedef struct MoxMsg MoxMsg;
#endif

typedef struct Form Form;           /* a form: its header word and what follows */
typedef struct FC_STRUCT FC_STRUCT; /* a class: a form of class 1 */

/* Flags word. */
#define FORM_INLINE 0x8000u
#define FORM_PRIMITIVE 0x4000u
#define FORM_ID_MASK 0x3FFFu
#define FORM_CLASS_LESS 0xBFFFu /* flags word of a form made without class */

/* Built-in classes. */
enum {
  FC_CLASS_CLASS = 1,
  FC_FIELD_CLASS = 2,
  FC_FIELDS_CLASS = 3,
  FC_INTEGER_CLASS = 4,
  FC_STRING_32_CLASS = 5,
  FC_NULL_CLASS = 6
};

/* Form_data_type. */
typedef enum Form_data_type {
  FDT_POINTER = 0,
  FDT_INTEGER = 1,
  FDT_STRING = 2,
  FDT_BOOLEAN = 3,
  FDT_DATE = 4,
  FDT_TIME = 5,
  FDT_PRICE = 6,
  FDT_BYTE = 7,
  FDT_FLOAT = 8,
  FDT_SHORT = 9,
  FDT_DOUBLE = 10,
  FDT_OPAQUE = 11,
  FDT_NULL = 12,
  FDT_RESERVED = 13,
  FDT_DOUBLE_INT = 14,
  FDT_GROCERY = 15,
  FDT_SDATE = 16,
  FDT_STIME = 17,
  FDT_LONG = 18,
  FDT_U_SHORT = 19,
  FDT_U_INT = 20,
  FDT_U_LONG = 21,
  FDT_COUNT = 22,
  FDT_COMPOSITE = 1111 /* the DType of a composite class */
} Form_data_type;

/* Class attributes of formclass_get, formclass_set and formclass_create
   (the order of the fields of a class form); lists end with 0. */
enum {
  FC_ATTR_END = 0,
  FC_ATTR_SIZE = 1,         /* get: bytes of a form of the class */
  FC_ATTR_IDENTIFIER = 2,   /* get: the flags word of its forms */
  FC_ATTR_NAME = 3,         /* const char * */
  FC_ATTR_NUM_FIELDS = 4,   /* get */
  FC_ATTR_INSTANCES = 5,    /* get: live forms */
  FC_ATTR_IS_FIXED = 6,     /* int */
  FC_ATTR_DTYPE = 7,        /* int: Form_data_type, 1111 for composite */
  FC_ATTR_DSIZE = 8,        /* int */
  FC_ATTR_FIELDS = 9,       /* get: the Form * of the field descriptions;
                               create: a field (const char *name, const char *class name) */
  FC_ATTR_IS_PARTIAL = 10,  /* int */
  FC_ATTR_ID = 11,          /* create: int class id (-1 automatic); get: the id */
  FC_ATTR_IS_PRIMITIVE = 12 /* create: int; get */
};

/* Field attributes of formclass_field_get. */
enum { FC_FIELD_SEQ_NUM = 0, FC_FIELD_CLASS_ID = 1, FC_FIELD_NAME = 2 };

/* form_get attributes. */
enum {
  FORM_ATTR_HEADER = 0,
  FORM_ATTR_DATA_SIZE = 1,
  FORM_ATTR_SIZE = 2,
  FORM_ATTR_NUM_FIELDS = 3,
  FORM_ATTR_INLINE = 4,
  FORM_ATTR_PRIMITIVE = 5
};

/* formseq_desc_get attributes. */
enum { FORMSEQ_TOTAL_SIZE = 0, FORMSEQ_COUNT = 1, FORMSEQ_ELEMENT_LENGTH = 2 };

/* Packed-form encodings. */
enum { FORM_PACK_RAW = 0, FORM_PACK_XDR = 1, FORM_PACK_CRUNCHED = 2 };

/* Body sizes: the XDR work area, and what form_pack and form_unpack assume
   of a buffer that they are not told the size of. */
#define FORM_XDR_MAX 16384
#define FORM_PACK_HEADER 8
#define FORM_PACK_CAPACITY (FORM_PACK_HEADER + FORM_XDR_MAX)
#define FORM_PACK_CAPACITY_CRUNCHED (FORM_PACK_HEADER + 2 * FORM_XDR_MAX)
/* Embedded forms (pointer values, composite fields) nest at most this deep
   in a packed form. */
#define FORM_MAX_NESTING 32

/* A path to a field: the class identifier, one reserved word, then up to 16
   field indices, ended by -1 when shorter. */
#define FORM_MAX_PATH 16
typedef struct Form_field_id {
  uint16_t class_id;
  uint16_t reserved;
  int16_t index[FORM_MAX_PATH];
} Form_field_id;

/* Iterator of form_field_id_first / form_field_id_next. */
typedef struct Form_field_iter {
  Form *form;
  int index;
} Form_field_iter;

typedef int (*Form_walk_func)(Form *form, void *closure);

extern MOX_CLASSIC_API int fc_error;
extern MOX_CLASSIC_API int f_error;
extern MOX_CLASSIC_API int formseq_err;

MOX_CLASSIC_API const char *form_errstr(int code);

/* --- classes */
MOX_CLASSIC_API int formclass_create_from_cfile_token(CFILE *cfile, void *node);
MOX_CLASSIC_API int formclass_create_classes_from_cfile(CFILE *cfile);
MOX_CLASSIC_API int formclass_create_classes_from_file(const char *path);
/* Classes from the process data dictionary and, when record is given, the
   composite classes of its "RIDS" field. */
MOX_CLASSIC_API int formclass_create_classes_from_ZUB(MoxMsg *record);
/* (attribute, value) pairs ended by 0. */
MOX_CLASSIC_API FC_STRUCT *formclass_create(int attribute, ...);
MOX_CLASSIC_API intptr_t formclass_get(FC_STRUCT *cls, int attribute);
MOX_CLASSIC_API int formclass_set(FC_STRUCT *cls, int attribute, intptr_t value);
MOX_CLASSIC_API FC_STRUCT *formclass_get_handle_by_id(int id);
MOX_CLASSIC_API FC_STRUCT *formclass_get_handle_by_name(const char *name);
MOX_CLASSIC_API int formclass_get_max_class_id(void);
MOX_CLASSIC_API intptr_t formclass_field_get(FC_STRUCT *cls, int index, int attribute);
MOX_CLASSIC_API int formclass_get_field_id(FC_STRUCT *cls, const char *dotted, Form_field_id *path);
/* The field's class by id, or (id -1) by name. */
MOX_CLASSIC_API int formclass_add_field(FC_STRUCT *cls, const char *name, int class_id,
                                        const char *class_name);
MOX_CLASSIC_API int formclass_destroy(FC_STRUCT *cls);

/* --- forms */
MOX_CLASSIC_API Form *form_create(FC_STRUCT *cls);
MOX_CLASSIC_API Form *form_create_class_less(const uint32_t *headers, int count, void *buffer,
                                             int buffer_size);
MOX_CLASSIC_API int form_destroy(Form *form);
MOX_CLASSIC_API int form_get(Form *form, int attribute);
MOX_CLASSIC_API void *form_get_data(Form *form);
MOX_CLASSIC_API int form_set_data(Form *form, const void *data, int size);
/* The form takes the block (malloc'd) and frees it with free(). */
MOX_CLASSIC_API int form_set_data_pointer(Form *form, void *data, int size);
/* Values of pointer type: the embedded form (owned by the pointing form),
   stored as a 32-bit token; null clears it. */
MOX_CLASSIC_API int form_set_pointer(Form *form, Form *embedded);
MOX_CLASSIC_API Form *form_get_pointer(Form *form);
MOX_CLASSIC_API int form_field_id_first(Form *form, Form_field_iter *iterator);
MOX_CLASSIC_API int form_field_id_next(Form_field_iter *iterator);
MOX_CLASSIC_API Form *form_field_get(Form *form, const Form_field_id *path);
MOX_CLASSIC_API void *form_field_get_data(Form *form, const Form_field_id *path);
MOX_CLASSIC_API int form_field_set(Form *form, const Form_field_id *path, Form *sub);
MOX_CLASSIC_API int form_field_set_data(Form *form, const Form_field_id *path, const void *data,
                                        int size);
MOX_CLASSIC_API int form_field_append(Form *form, const Form_field_id *path, Form *sub);
MOX_CLASSIC_API int form_field_delete(Form *form, const Form_field_id *path);
MOX_CLASSIC_API int form_copy(Form *target, Form *source);
MOX_CLASSIC_API int form_copy_fields_by_name(Form *target, Form *source);
/* A form of the named class with (const char *dotted field name, Form *value)
   pairs; count is the number of arguments after it. */
MOX_CLASSIC_API Form *form_subset_create(const char *class_name, int count, ...);
MOX_CLASSIC_API int form_for_all(Form *form, Form_walk_func function, void *closure);

/* --- sequences (blocks in the host's order) */
MOX_CLASSIC_API int formseq_size(int count, const int *sizes);
MOX_CLASSIC_API void *formseq_create(void *block, int count, const int *sizes);
MOX_CLASSIC_API int formseq_desc_get(const void *block, int attribute, int index);
MOX_CLASSIC_API int formseq_set(void *block, int index, const void *element);
MOX_CLASSIC_API void *formseq_append(void *block, const void *element, int size);
MOX_CLASSIC_API void *formseq_delete(void *block, int index);

/* --- packing */
/* Packs into *buffer (null: a new malloc'd buffer of 8 + 16384 bytes, or
   8 + 32768 for encoding 2, which the caller frees); a given buffer must be
   that large. The packed length, or -1. */
MOX_CLASSIC_API int form_pack(Form *form, char **buffer, int encoding);
/* As form_pack, into a buffer of capacity bytes (null *buffer: allocated). */
MOX_CLASSIC_API int form_pack_cap(Form *form, char **buffer, int encoding, int capacity);
/* Unpacks a buffer of the capacity form_pack assumes. */
MOX_CLASSIC_API Form *form_unpack(const char *buffer);
/* Unpacks exactly the length bytes received; nothing outside is read. */
MOX_CLASSIC_API Form *form_unpack_len(const char *buffer, int length);
MOX_CLASSIC_API int crunch(unsigned char *out, const unsigned char *in, int n);
/* Bounded: out holds capacity bytes; -1 when the input would go past it or
   ends inside an escape. */
MOX_CLASSIC_API int uncrunch_cap(unsigned char *out, int capacity, const unsigned char *in, int n);
/* Into a work buffer of 16384 bytes. */
MOX_CLASSIC_API int uncrunch(unsigned char *out, const unsigned char *in, int n);
MOX_CLASSIC_API int form_write(FILE *file, Form *form);
MOX_CLASSIC_API int form_read(FILE *file, Form **form);

/* --- printing */
MOX_CLASSIC_API void form_print(Form *form, FILE *file);
MOX_CLASSIC_API void form_show(Form *form);
/* The text of a primitive value of type dtype and size bytes. */
MOX_CLASSIC_API char *Form_PrimitiveToString(int dtype, const void *data, int size, char *out,
                                             int out_size);
MOX_CLASSIC_API void Form_PrintDouble(FILE *file, double value);

#ifdef __cplusplus
}
#endif

#endif
