// Form classes: the registries, the built-in classes, definitions from
// configuration text, from the data dictionary and from arguments.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <unordered_set>

#include "mox/MoxCfile.h"
#include "mox/MoxMemList.h"
#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"
#include "msg/MoxMsg.h"
#include "msg/MoxDataDict.h"

// fc_error takes the codes 0 to 22 of kClassErrors, f_error the codes 100 to 123 of kFormErrors,
// with 0 for success. Both are plain globals that a later call overwrites, so read them right
// after the call that failed.
int fc_error = 0;
int f_error = 0;
int formseq_err = 0;

namespace forms {
namespace {

// The position of a text is its fc_error code, so entries must not be reordered, and form_errstr's
// upper bound of 22 has to follow the length of this table.
const char* const kClassErrors[] = {"no error",
                                    "can't destroy while instances exist",
                                    "error in form destroy",
                                    "unknown attribute",
                                    "attribute not supported",
                                    "error in form field get",
                                    "illegal cfile handle",
                                    "can't find path name",
                                    "CLASS_ID not specified",
                                    "IS_FIXED not specified",
                                    "DATA_SIZE or DATA_TYPE missing",
                                    "error reading cfile",
                                    "undefined field class",
                                    "formclass ID already assigned",
                                    "illegal handle",
                                    "unknown formclass name",
                                    "unknown field name",
                                    "illegal formclass ID",
                                    "can't find constrain",
                                    "formclass already exists",
                                    "formclass ID too large",
                                    "can't add field",
                                    "formclass name too long"};

// Indexed by code minus 100: f_error 120 picks entry 20, "illegal handle".
const char* const kFormErrors[] = {"no error",
                                   "no size attribute for fixed length primitive form",
                                   "unknown attribute",
                                   "error in formclass call",
                                   "data ID doesn't match description",
                                   "error in ID",
                                   "fixed length form",
                                   "different ID",
                                   "error in sequence delete",
                                   "error in sequence set",
                                   "error in sequence get",
                                   "can't assign pointer to fixed form",
                                   "error in data extraction",
                                   "unknown data pack format",
                                   "unknown data type",
                                   "primitive form",
                                   "unknown formclass ID",
                                   "unknown formclass",
                                   "illegal formclass ID",
                                   "illegal attribute for primitive form",
                                   "illegal handle",
                                   "error in read",
                                   "error in write",
                                   "error with form size"};

struct TypeInfo {
  const char* name;
  // Zero means that the type implies no size, so whoever defines a class of it must give one.
  int size;
};
// Indexed directly by data type code, so the order must match the FDT_ values.
const TypeInfo kTypes[FDT_COUNT] = {
    {"pointer", 4}, {"integer", 4}, {"string", 0}, {"boolean", 1},  {"date", 6},
    {"time", 6},    {"price", 0},   {"byte", 1},   {"float", 4},    {"short", 2},
    {"double", 8},  {"opaque", 0},  {"null", 0},   {"reserved", 0}, {"double_int", 8},
    {"grocery", 9}, {"sdate", 0},   {"stime", 0},  {"long", 4},     {"u_short", 2},
    {"u_int", 4},   {"u_long", 4}};

struct State {
  bool inited = false;
  // Exclusive limit: formclass0_set refuses an id equal to it.
  int maxId = kDefaultMaxId;
  // The next id given to a class defined with id -1. Destroying a class does not lower it, so
  // freed ids below it are reused only when asked for by number.
  int nextAuto = 7;
  // Indexed by class id. The table owns its records: Unenter and ResetForTests delete them.
  ClassRec* table[kIdSlots] = {};
  // Maps a class name to its record. The entries point at the name text inside the class form, so
  // an entry must go before that text is changed or freed.
  HashedNameListHeader* names = nullptr;
  HashedNameListHeader* typeNames = nullptr;
  // Owns the texts that the typeNames entries point to, so it must not grow or shrink while that
  // list is in use.
  std::vector<std::string> typeNameTexts;
  MoxMemList* blocks = nullptr;
  unsigned char* nullForm = nullptr;
  std::set<const void*> foreign;
  std::unordered_set<const void*> standing;
  std::unordered_set<const void*> held;  // every block a token stands for
  std::set<const void*> liveClasses;  // class forms handed out
};

State* g_state = nullptr;  // made on first use; lives for the process

// Makes the state without initialising it, which lets Init and its helpers use it while setup is
// still running.
State& S() {
  if (!g_state) g_state = new State();
  return *g_state;
}

// Reading "mox_api.cf": the first parse error and its line.
class InitReporter : public MoxCfileReporter {
 public:
  void Error(MoxCfileError kind, const char*, const char*, int line) override {
    // Only the first problem is kept, so the kind and line reported belong together.
    if (failed) return;
    failed = true;
    error = static_cast<int>(kind);
    errorLine = line;
  }
  void Info(MoxCfileInfo kind, const char*, const char*) override {
    if (kind == MOXCFILE_FILE_OPENED) opened = true;
  }
  bool failed = false;
  bool opened = false;
  int error = 0;
  int errorLine = 0;
};

// The limit starts at its default and is replaced only after a clean read. A file that fails to
// parse is ignored as a whole, even if MAX_FORM_CLASS_ID had been read before the error.
void ReadSettings() {
  State& s = S();
  s.maxId = kDefaultMaxId;
  MoxCfile cf;
  InitReporter rep;
  bool found = cf.ReadUseEnvPath("mox_api.cf", nullptr, MOXCFILE_SEARCH_ALL, &rep);
  // A file that is missing gives the reading code of the cfile interface; a
  // file that does not parse gives the reader's problem kind and its line.
  if (!found || !rep.opened) {
    MoxOutput.Err("Error reading moxapi.cf.  Error is %d\n", CFILE_ERR_IN_READ);
    return;
  }
  if (rep.failed) {
    MoxOutput.Err("Error reading moxapi.cf.  Error is %d\n", rep.error);
    MoxOutput.Err("Abort at line %d\n", rep.errorLine);
    return;
  }
  MoxCfileToken* forms = cf.Find("FORMS");
  MoxCfileToken* key = forms ? forms->Find("MAX_FORM_CLASS_ID") : nullptr;
  int v = 0;
  if (key && key->GetValueInt(&v)) {
    // A value above kMaxIdLimit is cut to it, while zero or a negative value leaves the default in
    // place.
    if (v > kMaxIdLimit) {
      MoxOutput.Err("\nForms: Error, Max form class ids allowed is %d.\n", kMaxIdLimit);
      MoxOutput.Err("Forms: Setting Max form class ids to default of %d.\n", kMaxIdLimit);
      v = kMaxIdLimit;
    }
    if (v > 0) s.maxId = v;
  }
}

// A class record entered in both registries, with its class form.
bool Enter(ClassRec* rec, unsigned id) {
  State& s = S();
  rec->form = MakeClassForm(rec, id);
  if (!rec->form) return false;
  s.table[id] = rec;
  s.liveClasses.insert(rec->form);
  AddNameToList(s.names, ClassFormName(rec->form), rec);
  return true;
}

// Skips the checks of formclass0_set, which would refuse the null class for its data size of 0.
// The ident packs the flags and the id into one 16-bit value, and FORM_ID_MASK later separates
// them.
ClassRec* Builtin(unsigned id, const char* name, uint16_t flags, int dtype, int dsize) {
  ClassRec* r = new ClassRec();
  r->ident = static_cast<uint16_t>(flags | id);
  r->name = name;
  r->dtype = dtype;
  r->dsize = dsize;
  return r;
}

void MakeBuiltins() {
  State& s = S();
  ClassRec* integer = Builtin(4, "integer", FORM_INLINE | FORM_PRIMITIVE, FDT_INTEGER, 4);
  ClassRec* str = Builtin(5, "string_32", FORM_INLINE | FORM_PRIMITIVE, FDT_STRING, 32);
  ClassRec* null = Builtin(6, "null", FORM_INLINE | FORM_PRIMITIVE, FDT_NULL, 0);
  ClassRec* field = Builtin(2, "Formclass Field Class", FORM_INLINE, FDT_COMPOSITE, 0);
  field->fields = {
      {4, "Formclass Field Seq Num"}, {4, "Formclass Field Class Id"}, {5, "Formclass Field Name"}};
  ClassRec* fieldsCls = Builtin(3, "Formclass Fields Class", 0, FDT_COMPOSITE, 0);
  ClassRec* cls = Builtin(1, "Formclass Class", FORM_INLINE, FDT_COMPOSITE, 0);
  // These fields describe a class form itself, so a class can be read like any other form. The
  // numbers are class ids: 4 is an integer, 5 a string_32 and 3 the list of fields.
  cls->fields = {{4, "Formclass Class Size"},      {4, "Formclass Class Identifier"},
                 {5, "Formclass Class Name"},      {4, "Formclass Class Fields#"},
                 {4, "Formclass Class Instances"}, {4, "Formclass Class Is Fixed"},
                 {4, "Formclass Class DType"},     {4, "Formclass Class DSize"},
                 {3, "Formclass Class Fields"},    {4, "Formclass Class Is Partial"}};
  // A class comes after those its fields refer to: field needs 4 and 5, cls needs 3, 4 and 5. Keep
  // that order when adding a built-in class, and keep ids in step with it.
  ClassRec* order[] = {integer, str, null, field, fieldsCls, cls};
  const unsigned ids[] = {4, 5, 6, 2, 3, 1};
  // Sizes first (the class forms need the field classes' sizes), then the
  // class forms themselves.
  for (int i = 0; i < 6; ++i) s.table[ids[i]] = order[i];
  for (int i = 0; i < 6; ++i) order[i]->size = ComputeSize(order[i]);
  for (int i = 0; i < 6; ++i)
    if (!Enter(order[i], ids[i])) NoMemory(__LINE__);
  s.nextAuto = 7;
}

}  // namespace

void Init() {
  if (g_state && g_state->inited) return;
  State& s = S();
  // Set before the work starts, so that a nested call to Init during setup returns at once instead
  // of recursing.
  s.inited = true;
  ReadSettings();
  if (!s.blocks) s.blocks = new MoxMemList();
  for (ClassRec*& r : s.table) r = nullptr;
  s.names = CreateHashedNameList(3000);
  s.typeNames = CreateHashedNameList(55);
  s.typeNameTexts.clear();
  s.typeNameTexts.reserve(3 * FDT_COUNT);
  for (int t = 0; t < FDT_COUNT; ++t) {
    s.typeNameTexts.push_back(std::to_string(t));
    s.typeNameTexts.push_back(kTypes[t].name);
    s.typeNameTexts.push_back(std::string("zok_") + kTypes[t].name);
  }
  // Entries are added only after all texts are stored, since a growing vector would move them.
  // Each code owns three texts: indexes 6, 7 and 8 are "2", "string" and "zok_string", and 8 / 3 +
  // 1 stores 3 for code 2. The added 1 keeps code 0 apart from the null that means not found.
  for (size_t i = 0; i < s.typeNameTexts.size(); ++i)
    AddNameToList(s.typeNames, s.typeNameTexts[i].c_str(),
                  reinterpret_cast<void*>(static_cast<intptr_t>(i / 3 + 1)));
  MakeBuiltins();
  // A bare four-byte header with no data behind it. If the allocation fails, nullForm stays null
  // and Init carries on.
  s.nullForm = static_cast<unsigned char*>(Calloc(1, 4));
  if (s.nullForm) Put32(s.nullForm, FORM_INLINE | FORM_PRIMITIVE | FC_NULL_CLASS);
}

// Clears the class side so that the next Init builds it again. The block list and the held set are
// kept, so tokens given out earlier still resolve.
void ResetForTests() {
  State& s = S();
  if (!s.inited) return;
  for (ClassRec*& r : s.table) {
    if (!r) continue;
    FreeOwned(reinterpret_cast<unsigned char*>(r->form));
    std::free(r->form);
    delete r;
    r = nullptr;
  }
  // The entries now point at names in freed forms, which does no harm because destroying a list
  // never reads the names.
  DestroyHashedNameList(s.names);
  DestroyHashedNameList(s.typeNames);
  s.names = s.typeNames = nullptr;
  std::free(s.nullForm);
  s.nullForm = nullptr;
  s.foreign.clear();
  s.standing.clear();
  s.liveClasses.clear();
  s.inited = false;
}

// Any id may be passed: one past the table or without a class gives null. Initialises on first
// use.
ClassRec* ById(unsigned id) {
  if (!g_state || !g_state->inited) Init();
  return id < static_cast<unsigned>(kIdSlots) ? g_state->table[id] : nullptr;
}

ClassRec* ByHandle(FC_STRUCT* cls) {
  // The pointer is first looked up as a bare value in liveClasses; only then is its header read.
  // The last test makes sure that the record found through the id still has this very form.
  Init();
  // A stale or made-up handle is refused before it is read.
  if (!cls || !S().liveClasses.count(cls)) return nullptr;
  const unsigned char* f = reinterpret_cast<const unsigned char*>(cls);
  if (Get32(f) != (FORM_INLINE | FC_CLASS_CLASS)) return nullptr;
  ClassRec* r = ById(Get32(f + kClassIdentValue) & FORM_ID_MASK);
  return r && r->form == reinterpret_cast<Form*>(cls) ? r : nullptr;
}

// Made on demand without Init, so blocks can be registered before any class exists.
MoxMemList& Blocks() {
  State& s = S();
  if (!s.blocks) s.blocks = new MoxMemList();
  return *s.blocks;
}

int MaxId() {
  Init();
  return S().maxId;
}

// Gives 0 on failure. If the held set cannot grow, the token is taken back, so a non-null block
// never keeps a token that IsHeld does not know of. A null block may get a token but is not
// recorded as held.
uint32_t Register(void* block) {
  uint32_t token = Blocks().InsertItem(block);
  if (!token || !block) return token;
  try {
    S().held.insert(block);
  } catch (const std::bad_alloc&) {
    Blocks().RemoveItem(token);
    return 0;
  }
  return token;
}
void* Resolve(uint32_t token) { return token ? Blocks().GetItem(token) : nullptr; }
// Ends the token and hands the block back without freeing it. An unknown or zero token gives null
// and leaves the held set alone.
void* Unregister(uint32_t token) {
  void* block = token ? Blocks().RemoveItem(token) : nullptr;
  if (block) S().held.erase(block);
  return block;
}
bool IsHeld(const void* block) { return block && S().held.count(block) != 0; }
bool IsForeign(const void* form) { return S().foreign.count(form) != 0; }
void ForgetForeign(const void* form) { S().foreign.erase(form); }
void MarkForeign(const void* form) { S().foreign.insert(form); }
// Running out of memory becomes a false result here, so the caller must check it before relying on
// the mark.
bool MarkStanding(const void* form) {
  try {
    S().standing.insert(form);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
bool IsStanding(const void* form) { return S().standing.count(form) != 0; }
void ForgetStanding(const void* form) { S().standing.erase(form); }

// Accepts the number, the plain name or the zok_ form: "1", "integer" and "zok_integer" all give
// 1. The match is case-sensitive, and -1 means unknown.
int DataTypeByName(const char* name) {
  Init();
  if (!name) return -1;
  void* v = LookUpName(S().typeNames, name);
  return v ? static_cast<int>(reinterpret_cast<intptr_t>(v)) - 1 : -1;
}
// A code outside the table is not an error here; it reads as "composite".
const char* DataTypeName(int dtype) {
  return dtype >= 0 && dtype < FDT_COUNT ? kTypes[dtype].name : "composite";
}
int DataTypeSize(int dtype) { return dtype >= 0 && dtype < FDT_COUNT ? kTypes[dtype].size : 0; }

// Countdown to one simulated failure, shared by Calloc and Malloc: with 3, two calls succeed, the
// third gives null, and the counter then rests at 0, which turns it off. Objects made with new are
// not affected.
int g_failAllocation = 0;

static bool FailNow() { return g_failAllocation > 0 && --g_failAllocation == 0; }
void* Calloc(size_t count, size_t size) { return FailNow() ? nullptr : std::calloc(count, size); }
void* Malloc(size_t size) { return FailNow() ? nullptr : std::malloc(size); }

// Reports and sets f_error but does not stop the process, despite the assertion text; control goes
// back to the caller.
void NoMemory(int line) {
  MoxOutput.Err("system error: %s\n", std::strerror(ENOMEM));
  MoxOutput.Err("Can not callocate\n");
  MoxOutput.Err("Assertion failed: file %s, line %d\n", "S/forms", line);
  f_error = 123;
}

// --- hashed name lists

int32_t NameHash(const char* name) {
  uint32_t h = 0;
  for (int i = 0; name[i]; ++i) h += (static_cast<uint32_t>(name[i]) & 0x7Fu) << (i % 15);
  return static_cast<int32_t>(h);
}

// The size is only a hint, as chains can grow without limit. The bucket count is a multiple of 8
// plus 7, hence odd: 3000 gives 428 - 25 = 403, then 435 rounded down to 432, plus 7 = 439. Small
// sizes such as 55 end at the minimum of 39.
HashedNameListHeader* CreateHashedNameList(int size) {
  int extra = size / 7 - 25;
  int b = ((32 + (extra > 0 ? extra : 0)) & ~7) + 7;
  HashedNameListHeader* l = new HashedNameListHeader();
  l->buckets = b;
  l->chains = new HashedNameEntry*[b]();
  return l;
}

// Frees the entries and the list, but neither names nor values, which belong to whoever added
// them.
void DestroyHashedNameList(HashedNameListHeader* list) {
  if (!list) return;
  for (int i = 0; i < list->buckets; ++i) {
    for (HashedNameEntry* e = list->chains[i]; e;) {
      HashedNameEntry* n = e->next;
      delete e;
      e = n;
    }
  }
  delete[] list->chains;
  delete list;
}

// The hash is stored signed; the casts keep a negative one from giving a negative index.
static int Bucket(const HashedNameListHeader* l, int32_t hash) {
  return static_cast<int>(static_cast<uint32_t>(hash) % static_cast<uint32_t>(l->buckets));
}

// Stores the name pointer without copying, so the text must outlive the entry. Duplicates are not
// refused: the new entry goes to the front of its chain and hides an older one until it is
// deleted. Callers that need unique names look them up first.
int AddNameToList(HashedNameListHeader* list, const char* name, void* value) {
  if (!list || !name) return -1;
  HashedNameEntry* e = new HashedNameEntry{nullptr, name, NameHash(name), value};
  HashedNameEntry*& head = list->chains[Bucket(list, e->hash)];
  e->next = head;
  head = e;
  return 0;
}

// Comparing hashes first avoids most string compares, and strcmp then settles collisions. A stored
// null value cannot be told from a missing name.
void* LookUpName(HashedNameListHeader* list, const char* name) {
  if (!list || !name) return nullptr;
  int32_t h = NameHash(name);
  for (HashedNameEntry* e = list->chains[Bucket(list, h)]; e; e = e->next)
    if (e->hash == h && std::strcmp(e->name, name) == 0) return e->value;
  return nullptr;
}

int DeleteNameFromList(HashedNameListHeader* list, const char* name) {
  if (!list || !name) return -1;
  int32_t h = NameHash(name);
  // Walks the links rather than the entries, so removing the first entry of a chain needs no
  // special case. Of several equal names, the most recently added goes first.
  for (HashedNameEntry** p = &list->chains[Bucket(list, h)]; *p; p = &(*p)->next) {
    HashedNameEntry* e = *p;
    if (e->hash == h && std::strcmp(e->name, name) == 0) {
      *p = e->next;
      delete e;
      return 0;
    }
  }
  return -1;
}

// --- defining classes

namespace {

// The name must leave the list while the form still exists, because its text lives there. The slot
// test keeps a record that is not in the table from evicting the class that is.
void Unenter(ClassRec* r) {
  State& s = S();
  unsigned id = r->ident & FORM_ID_MASK;
  if (s.table[id] == r) {
    s.table[id] = nullptr;
    DeleteNameFromList(s.names, ClassFormName(r->form));
  }
  s.liveClasses.erase(r->form);
  FreeOwned(reinterpret_cast<unsigned char*>(r->form));
  std::free(r->form);
  delete r;
}

}  // namespace

// Common to every way of definition; sets fc_error and gives null on refusal.
ClassRec* formclass0_set(const char* name, int id, int fixed, int primitive, int dtype, int dsize,
                         int partial) {
  Init();
  State& s = S();
  // Each refusal uses the comma operator to set fc_error and return null in one statement. All
  // checks come before the record is made, so a refused definition leaves the registries
  // untouched.
  if (!name || !*name) return fc_error = 15, nullptr;
  if (std::strlen(name) > static_cast<size_t>(kNameMax)) return fc_error = 22, nullptr;
  if (id < -1) return fc_error = 17, nullptr;
  // A negative value stands for an attribute that was not given; 0 and 1 are the real answers.
  if (fixed < 0) return fc_error = 9, nullptr;
  if (LookUpName(s.names, name)) return fc_error = 19, nullptr;
  if (id == -1) id = s.nextAuto;
  if (id >= s.maxId) return fc_error = 20, nullptr;
  uint16_t flags = 0;
  if (primitive) {
    if (dtype < 0 || dtype >= FDT_COUNT || dsize <= 0) return fc_error = 10, nullptr;
    flags = fixed ? (FORM_INLINE | FORM_PRIMITIVE) : FORM_PRIMITIVE;
  } else {
    flags = fixed ? FORM_INLINE : 0;
    // A composite has no data type or size of its own, so whatever the caller passed is
    // overwritten.
    dtype = FDT_COMPOSITE;
    dsize = 0;
  }
  if (s.table[id]) return fc_error = 13, nullptr;
  ClassRec* r = new ClassRec();
  r->ident = static_cast<uint16_t>(flags | id);
  r->name = name;
  r->dtype = dtype;
  r->dsize = dsize;
  r->partial = partial != 0;
  r->size = ComputeSize(r);
  // Enter registered nothing when it fails, so a plain delete is enough here.
  if (!Enter(r, static_cast<unsigned>(id))) {
    delete r;
    return fc_error = 21, nullptr;
  }
  // Moves on only when the automatic id was used, and skips ids claimed by number: if 8 is already
  // taken when 7 is handed out, the next one is 9.
  if (id == s.nextAuto) {
    while (s.nextAuto < kIdSlots && s.table[s.nextAuto]) ++s.nextAuto;
  }
  fc_error = 0;
  return r;
}

void formclass0_destroy(ClassRec* r) { Unenter(r); }

// Callers pass a field class that is not null. A class with instances is refused, since a new
// field changes the size computed for the class, and primitives cannot have fields.
int AddField(ClassRec* r, const char* name, ClassRec* fieldClass) {
  // A fixed composite cannot hold itself.
  if (!name || std::strlen(name) > static_cast<size_t>(kNameMax) || r->instances > 0 ||
      (r->ident & FORM_PRIMITIVE) || (fieldClass == r && (r->ident & FORM_INLINE)))
    return fc_error = 21, -1;
  // The field has to be in the record before the new size is computed and the class form extended.
  // If either step fails it is popped again, and r->size has not been changed yet. Only the id of
  // the field's class is stored, so it is looked up anew at each use.
  r->fields.push_back({static_cast<uint16_t>(fieldClass->ident & FORM_ID_MASK), name});
  uint32_t size = ComputeSize(r);
  if (size > 65535u || !AppendClassField(r, static_cast<int>(r->fields.size()) - 1)) {
    r->fields.pop_back();
    return fc_error = 21, -1;
  }
  r->size = size;
  // Brings the class form back in step with the record, which was changed first.
  SyncClassForm(r);
  fc_error = 0;
  return 0;
}

}  // namespace forms

using namespace forms;

extern "C" {

// Serves fc_error and f_error alike, because their ranges do not overlap. Codes between 23 and 99
// fall through to the unknown text.
const char* form_errstr(int code) {
  if (code >= 0 && code <= 22) return kClassErrors[code];
  if (code >= 100 && code <= 123) return kFormErrors[code - 100];
  return "unknown form error";
}

// Success leaves fc_error as it was, so test the result for null rather than the code.
FC_STRUCT* formclass_get_handle_by_id(int id) {
  ClassRec* r = id >= 0 ? ById(static_cast<unsigned>(id)) : nullptr;
  if (!r) return fc_error = 17, nullptr;
  return reinterpret_cast<FC_STRUCT*>(r->form);
}

FC_STRUCT* formclass_get_handle_by_name(const char* name) {
  Init();
  ClassRec* r = static_cast<ClassRec*>(LookUpName(S().names, name));
  if (!r) return fc_error = 15, nullptr;
  return reinterpret_cast<FC_STRUCT*>(r->form);
}

int formclass_get_max_class_id(void) {
  Init();
  int best = 0;
  // Searches downwards, so the first used slot is the answer. It looks at the table rather than
  // nextAuto because classes may be defined with higher ids by number.
  for (int i = kIdSlots - 1; i > 0; --i)
    if (S().table[i]) return i;
  return best;
}

// Numbers and pointers share the intptr_t result. The name and the field list point into the class
// form itself, so they are not the caller's to free and die with the class.
intptr_t formclass_get(FC_STRUCT* cls, int attribute) {
  ClassRec* r = ByHandle(cls);
  if (!r) return fc_error = 14, -1;
  fc_error = 0;
  switch (attribute) {
    case FC_ATTR_SIZE:
      return r->size;
    case FC_ATTR_IDENTIFIER:
      return r->ident;
    case FC_ATTR_NAME:
      return reinterpret_cast<intptr_t>(ClassFormName(r->form));
    case FC_ATTR_NUM_FIELDS:
      return static_cast<intptr_t>(r->fields.size());
    case FC_ATTR_INSTANCES:
      return r->instances;
    case FC_ATTR_IS_FIXED:
      return (r->ident & FORM_INLINE) ? 1 : 0;
    case FC_ATTR_DTYPE:
      return r->dtype;
    case FC_ATTR_DSIZE:
      return r->dsize;
    case FC_ATTR_FIELDS:
      return reinterpret_cast<intptr_t>(reinterpret_cast<unsigned char*>(r->form) +
                                        kClassFieldsForm);
    case FC_ATTR_IS_PARTIAL:
      return r->partial ? 1 : 0;
    case FC_ATTR_ID:
      return r->ident & FORM_ID_MASK;
    case FC_ATTR_IS_PRIMITIVE:
      return (r->ident & FORM_PRIMITIVE) ? 1 : 0;
    default:
      return fc_error = 3, -1;
  }
}

int formclass_set(FC_STRUCT* cls, int attribute, intptr_t value) {
  ClassRec* r = ByHandle(cls);
  if (!r) return fc_error = 14, -1;
  switch (attribute) {
    case FC_ATTR_NAME: {
      const char* name = reinterpret_cast<const char*>(value);
      if (!name || !*name) return fc_error = 15, -1;
      if (std::strlen(name) > static_cast<size_t>(kNameMax)) return fc_error = 22, -1;
      // This also refuses the name the class already has.
      if (LookUpName(S().names, name)) return fc_error = 19, -1;
      // The old entry must go before SyncClassForm, because its text is in the form about to be
      // updated; the new entry can only be added once the form holds the new name.
      DeleteNameFromList(S().names, ClassFormName(r->form));
      r->name = name;
      SyncClassForm(r);
      AddNameToList(S().names, ClassFormName(r->form), r);
      break;
    }
    case FC_ATTR_IS_PARTIAL:
      r->partial = value != 0;
      SyncClassForm(r);
      break;
    // Attributes that exist but cannot be changed give error 4, while unknown ones give 3.
    case FC_ATTR_SIZE:
    case FC_ATTR_IDENTIFIER:
    case FC_ATTR_NUM_FIELDS:
    case FC_ATTR_INSTANCES:
    case FC_ATTR_IS_FIXED:
    case FC_ATTR_DTYPE:
    case FC_ATTR_DSIZE:
    case FC_ATTR_FIELDS:
    case FC_ATTR_ID:
    case FC_ATTR_IS_PRIMITIVE:
      return fc_error = 4, -1;
    default:
      return fc_error = 3, -1;
  }
  fc_error = 0;
  return 0;
}

intptr_t formclass_field_get(FC_STRUCT* cls, int index, int attribute) {
  ClassRec* r = ByHandle(cls);
  if (!r) return fc_error = 14, -1;
  if (index < 0 || static_cast<size_t>(index) >= r->fields.size()) return fc_error = 5, -1;
  fc_error = 0;
  switch (attribute) {
    case FC_FIELD_SEQ_NUM:
      return index;
    case FC_FIELD_CLASS_ID:
      return r->fields[index].classId;
    case FC_FIELD_NAME:
      // Points into the record's field vector, so it holds only until the class gains a field or
      // is destroyed.
      return reinterpret_cast<intptr_t>(r->fields[index].name.c_str());
    default:
      return fc_error = 3, -1;
  }
}

// Turns a dotted name into field positions, one per level. For "a.b", index[0] is the place of a
// in this class, index[1] the place of b in the class of a, and the rest stay -1 to mark the end.
// An empty name succeeds with every index at -1. After a failure the path may be partly filled.
int formclass_get_field_id(FC_STRUCT* cls, const char* dotted, Form_field_id* path) {
  ClassRec* r = ByHandle(cls);
  if (!r) return fc_error = 14, -1;
  if (!dotted || !path) return fc_error = 7, -1;
  path->class_id = r->ident;
  path->reserved = 0;
  for (int16_t& i : path->index) i = -1;
  int level = 0;
  const char* p = dotted;
  while (*p) {
    const char* dot = std::strchr(p, '.');
    size_t len = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    // r is null here when the class of the previous field is no longer registered.
    if (level >= FORM_MAX_PATH || !r) return fc_error = 16, -1;
    int found = -1;
    for (size_t i = 0; i < r->fields.size(); ++i) {
      const std::string& n = r->fields[i].name;
      // Comparing lengths first demands a whole match, so "bid" does not find "bid_size".
      if (n.size() == len && std::memcmp(n.data(), p, len) == 0) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0) return fc_error = 16, -1;
    path->index[level++] = static_cast<int16_t>(found);
    // Steps into the field's class for the next part of the name. A primitive has no fields, so
    // going deeper into one ends in error 16.
    r = ById(r->fields[found].classId);
    if (!dot) break;
    p = dot + 1;
  }
  fc_error = 0;
  return 0;
}

int formclass_add_field(FC_STRUCT* cls, const char* name, int class_id, const char* class_name) {
  ClassRec* r = ByHandle(cls);
  if (!r) return fc_error = 14, -1;
  // A negative class_id selects lookup by class_name; otherwise the name is ignored.
  ClassRec* f = class_id >= 0 ? ById(static_cast<unsigned>(class_id))
                              : static_cast<ClassRec*>(LookUpName(S().names, class_name));
  if (!f) return fc_error = 12, -1;
  return AddField(r, name, f);
}

int formclass_destroy(FC_STRUCT* cls) {
  ClassRec* r = ByHandle(cls);
  if (!r) return fc_error = 14, -1;
  // The built-in classes have the lowest ids and are protected, since every class form is
  // described by them.
  if ((r->ident & FORM_ID_MASK) <= FC_NULL_CLASS) return fc_error = 4, -1;
  if (r->instances > 0) return fc_error = 1, -1;
  formclass0_destroy(r);
  fc_error = 0;
  return 0;
}

// Takes attribute and value pairs up to FC_ATTR_END. FC_ATTR_FIELDS takes two strings, field name
// and class name, and may be repeated. Values must have exactly the types read here, because
// variable arguments are not converted.
FC_STRUCT* formclass_create(int attribute, ...) {
  Init();
  const char* name = nullptr;
  // Without other attributes the class is a fixed primitive with an automatic id; the data type
  // has no usable default and must be given.
  int id = -1, fixed = 1, primitive = 1, dtype = -1, dsize = 0, partial = 0;
  struct F {
    const char* name;
    const char* cls;
  };
  // Fields are collected first because the class must exist before AddField can run, and its
  // attributes may come in any order.
  std::vector<F> fields;
  va_list ap;
  va_start(ap, attribute);
  for (int a = attribute; a != FC_ATTR_END; a = va_arg(ap, int)) {
    switch (a) {
      case FC_ATTR_NAME:
        name = va_arg(ap, const char*);
        break;
      case FC_ATTR_ID:
        id = va_arg(ap, int);
        break;
      case FC_ATTR_IS_FIXED:
        fixed = va_arg(ap, int) != 0;
        break;
      case FC_ATTR_IS_PRIMITIVE:
        primitive = va_arg(ap, int) != 0;
        break;
      case FC_ATTR_DTYPE:
        dtype = va_arg(ap, int);
        break;
      case FC_ATTR_DSIZE:
        dsize = va_arg(ap, int);
        break;
      case FC_ATTR_IS_PARTIAL:
        partial = va_arg(ap, int);
        break;
      case FC_ATTR_FIELDS: {
        F f;
        f.name = va_arg(ap, const char*);
        f.cls = va_arg(ap, const char*);
        fields.push_back(f);
        // Naming a field makes the class composite, unless a later FC_ATTR_IS_PRIMITIVE says
        // otherwise.
        primitive = 0;
        break;
      }
      // The type of an unknown attribute's value is not known, so the rest of the list cannot be
      // read and the call ends before anything is created.
      default:
        va_end(ap);
        fc_error = 3;
        return nullptr;
    }
  }
  va_end(ap);
  // FDT_INTEGER gets 4 this way. A type without a size of its own, such as FDT_STRING, stays at 0
  // and is refused with error 10.
  if (primitive && dsize == 0 && dtype >= 0) dsize = DataTypeSize(dtype);
  ClassRec* r = formclass0_set(name, id, fixed, primitive, dtype, dsize, partial);
  if (!r) return nullptr;
  for (const F& f : fields) {
    ClassRec* fc = static_cast<ClassRec*>(LookUpName(S().names, f.cls));
    int err = fc ? (AddField(r, f.name, fc) == 0 ? 0 : fc_error) : 12;
    // A field that fails takes the whole class with it, so callers never get a half-built one. An
    // automatic id used up by the attempt is not handed out again.
    if (err) {
      formclass0_destroy(r);
      fc_error = err;
      return nullptr;
    }
  }
  fc_error = 0;
  return reinterpret_cast<FC_STRUCT*>(r->form);
}

}  // extern "C"
