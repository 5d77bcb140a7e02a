// Internals of the classic forms shared by their source files and tests.
#ifndef QUOR3J_MOX_FORMS_MOX_FORMS_INT_H
#define QUOR3J_MOX_FORMS_MOX_FORMS_INT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mox/forms/mox_forms.h"

class MoxMemList;

namespace forms {

// Hashed name list: buckets of chains {next, name (not copied), hash, value}.
struct HashedNameEntry {
  HashedNameEntry* next;
  const char* name;
  int32_t hash;
  void* value;
};
struct HashedNameListHeader {
  int buckets;
  HashedNameEntry** chains;
};
int32_t NameHash(const char* name);
HashedNameListHeader* CreateHashedNameList(int size);
void DestroyHashedNameList(HashedNameListHeader* list);
int AddNameToList(HashedNameListHeader* list, const char* name, void* value);
void* LookUpName(HashedNameListHeader* list, const char* name);
int DeleteNameFromList(HashedNameListHeader* list, const char* name);

constexpr int kIdSlots = 16384;
constexpr int kMaxIdLimit = 16380;
constexpr int kDefaultMaxId = 4095;
constexpr int kNameMax = 31;

struct FieldRec {
  uint16_t classId;  // id (14 bits) of the field's class
  std::string name;
};

// What the library keeps of a class beside its class form (the form is what
// callers read and print; this copy serves lookups).
struct ClassRec {
  Form* form = nullptr;  // the class form (an FC_STRUCT)
  uint16_t ident = 0;
  uint32_t size = 0;
  int dtype = FDT_COMPOSITE;
  int dsize = 0;
  bool partial = false;
  int instances = 0;
  std::string name;
  std::vector<FieldRec> fields;
};

// Package state (made on first use).
void Init();
ClassRec* ById(unsigned id);
ClassRec* ByHandle(FC_STRUCT* cls);
MoxMemList& Blocks();
int MaxId();
// Forgets every class and the settings read, so that the next use reads
// "mox_api.cf" again. Forms still alive are not freed. For tests.
void ResetForTests();

// Data type by one of its names ("2", "string", "zok_string"); -1 unknown.
int DataTypeByName(const char* name);
const char* DataTypeName(int dtype);
int DataTypeSize(int dtype);  // 0: variable

ClassRec* ClassOf(const unsigned char* form);
// A live header whose class is known (or the class-less flags word).
bool Valid(const unsigned char* form);
// The data of a form (in place or its block; null when it has none).
unsigned char* Data(const unsigned char* form);
uint32_t DataSize(const unsigned char* form);
// The token slot of a pointer value, or null when the form holds none.
unsigned char* PointerSlot(const unsigned char* form);
// Bytes of a form in memory; 0 when its class is unknown.
uint32_t FormSize(const unsigned char* form);
// Out-of-memory report (three lines) and f_error 123.
void NoMemory(int line);
// Frees every block the form owns (depth first); the form bytes stay.
void FreeOwned(unsigned char* form);
// Replaces the tokens in a form image that were copied from another form by
// tokens of deep copies of the blocks; false when memory ran out (the form is
// then left with no owned blocks where copying failed).
bool DeepCopyOwned(unsigned char* form);
// Tokens of embedded forms and data blocks.
uint32_t Register(void* block);
void* Resolve(uint32_t token);
void* Unregister(uint32_t token);
// True when a form holds the block (as a data block or an embedded form).
bool IsHeld(const void* block);
// Marks a form made in a caller's buffer (form_destroy does not free it).
bool IsForeign(const void* form);
void ForgetForeign(const void* form);
// Forms the library made whole that no other form holds (made by
// form_create, form_create_class_less or an unpack, not yet embedded by
// form_set_pointer nor destroyed): only such a form may be taken over by a
// pointer slot. MarkStanding is false without memory.
bool MarkStanding(const void* form);
bool IsStanding(const void* form);
void ForgetStanding(const void* form);

// Class forms: offsets of the values in a form of class 1.
constexpr uint32_t kClassSizeValue = 32;
constexpr uint32_t kClassIdentValue = 40;
constexpr uint32_t kClassNameValue = 48;
constexpr uint32_t kClassNumFieldsValue = 84;
constexpr uint32_t kClassInstancesValue = 92;
constexpr uint32_t kClassFixedValue = 100;
constexpr uint32_t kClassDTypeValue = 108;
constexpr uint32_t kClassDSizeValue = 116;
constexpr uint32_t kClassFieldsForm = 120;
constexpr uint32_t kClassPartialValue = 136;
// Form size of a class from its attributes and its fields' classes.
uint32_t ComputeSize(const ClassRec* rec);
// A new class form for the record (id: the class id); null without memory.
Form* MakeClassForm(ClassRec* rec, unsigned id);
const char* ClassFormName(Form* classForm);
// Writes the record's attributes into its class form.
void SyncClassForm(ClassRec* rec);
// Adds the description of field index to the class form's field sequence.
bool AppendClassField(ClassRec* rec, int index);
void MarkForeign(const void* form);
ClassRec* formclass0_set(const char* name, int id, int fixed, int primitive, int dtype, int dsize,
                         int partial);
void formclass0_destroy(ClassRec* rec);
int AddField(ClassRec* rec, const char* name, ClassRec* fieldClass);
// Lays out a zeroed form of the class at `at` (sub-forms, empty sequences of
// variable composites); false without memory (what was made is freed).
bool Layout(const ClassRec* rec, unsigned char* at);

// Allocation of the forms code; a test may make the n-th next one fail
// (g_failAllocation counts down to it; 0: never).
extern int g_failAllocation;
void* Calloc(size_t count, size_t size);
void* Malloc(size_t size);

// Limits of one unpack (tests may lower them).
extern uint32_t g_unpackBlockLimit;  // bytes of one data block
extern uint32_t g_unpackTotalLimit;  // bytes allocated by one unpack

inline uint32_t Get32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Put32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t Get16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Put16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint32_t Round4(uint32_t n) { return (n + 3u) & ~3u; }
inline uint32_t SeqFirst(uint32_t count) { return 4 + 2 * count + ((count & 1) ? 2 : 0); }

}  // namespace forms

#endif
