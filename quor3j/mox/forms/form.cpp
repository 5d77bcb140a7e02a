// Forms: layout, creation and destruction, data and fields, sequences,
// copies, walks and printing.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"

namespace forms {

// --- reading a form in memory

ClassRec* ClassOf(const unsigned char* f) { return ById(Get32(f) & FORM_ID_MASK); }

// A form handle the library can work on: a live header whose class is known
// (or the class-less flags word).
bool Valid(const unsigned char* f) {
  if (!f) return false;
  uint32_t h = Get32(f);
  // form_destroy writes 0 into the header, so a destroyed form whose memory is still there is
  // refused here. A class ident has 16 bits, so a larger word cannot be a header.
  if (h == 0 || h > 0xFFFFu) return false;
  if (h == FORM_CLASS_LESS) return true;
  ClassRec* r = ClassOf(f);
  // The whole ident is compared, flags as well as id, so a header with a known id but different
  // inline or primitive bits is refused.
  return r && r->ident == h;
}

// An inline form keeps its data right behind the 4-byte header. Any other form is 12 bytes:
// header, data length at 4 and, at 8, a 32-bit token that Resolve turns into the block's address.
// For a composite form the result is the start of its sequence block, and element offsets count
// from there.
unsigned char* Data(const unsigned char* f) {
  uint32_t h = Get32(f);
  if (h & FORM_INLINE) return const_cast<unsigned char*>(f) + 4;
  return static_cast<unsigned char*>(Resolve(Get32(f + 8)));
}

// The length has three sources: the word at 4 for a form that is not inline, the class for an
// inline primitive, which stores no length, and the 16-bit total of the sequence block for an
// inline composite.
uint32_t DataSize(const unsigned char* f) {
  uint32_t h = Get32(f);
  if (!(h & FORM_INLINE)) return Get32(f + 4);
  if (h & FORM_PRIMITIVE) {
    ClassRec* r = ClassOf(f);
    return r ? static_cast<uint32_t>(r->dsize) : 0;
  }
  return Get16(f + 4);
}

// Counts only the form's own bytes, not the blocks or embedded forms its tokens lead to. A
// bytewise copy of this many bytes therefore still shares those with the source until
// DeepCopyOwned has run.
uint32_t FormSize(const unsigned char* f) {
  uint32_t h = Get32(f);
  if (!(h & FORM_INLINE)) return 12;
  if (h & FORM_PRIMITIVE) {
    ClassRec* r = ClassOf(f);
    return r ? r->size : 0;
  }
  return 4 + Get16(f + 4);
}

// The slot of the token of a pointer value, or null.
unsigned char* PointerSlot(const unsigned char* f) {
  uint32_t h = Get32(f);
  if (!(h & FORM_PRIMITIVE)) return nullptr;
  ClassRec* r = ClassOf(f);
  if (!r || r->dtype != FDT_POINTER) return nullptr;
  // A pointer value that is not inline may have no block yet, or one too short for a 4-byte token;
  // such a form has no slot.
  uint32_t size = (h & FORM_INLINE) ? static_cast<uint32_t>(r->dsize) : Get32(f + 4);
  return size < 4 ? nullptr : Data(f);
}

// The class size must agree with what LayoutAt adds up. An inline class with three fields of 8, 8
// and 36 bytes gives 4 for the header, 12 for totals and offsets, and 52 for the fields: 68. An
// unknown field class counts as 0 here, but LayoutAt refuses it.
uint32_t ComputeSize(const ClassRec* rec) {
  if (!(rec->ident & FORM_INLINE)) return 12;
  if (rec->ident & FORM_PRIMITIVE) return 4 + static_cast<uint32_t>(rec->dsize);
  uint32_t n = static_cast<uint32_t>(rec->fields.size());
  uint32_t size = 4 + SeqFirst(n);
  for (const FieldRec& f : rec->fields) {
    ClassRec* fc = ById(f.classId);
    size += Round4(fc ? fc->size : 0);
  }
  return size;
}

// Expects zeroed memory at "at": it writes headers, offsets and tokens only, and leaves primitive
// values, lengths and unused bytes as they are.
static bool LayoutAt(const ClassRec* rec, unsigned char* at, int depth) {
  Put32(at, rec->ident);
  // A primitive that is not inline starts with length 0 and token 0 from the zeroed memory; its
  // block comes with the first form_set_data or form_set_data_pointer.
  if (rec->ident & FORM_PRIMITIVE) return true;
  if (!(rec->ident & FORM_INLINE)) {
    // A composite that is not inline starts with an empty sequence, a 4-byte block with total 4
    // and count 0, so that appending finds a block to grow.
    unsigned char* block = static_cast<unsigned char*>(Calloc(1, 4));
    uint32_t token = block ? Register(block) : 0;
    if (!token) {
      std::free(block);
      NoMemory(__LINE__);
      return false;
    }
    Put16(block, 4);
    Put32(at + 4, 4);
    Put32(at + 8, token);
    return true;
  }
  // Offsets from the field classes as they are now; a total that no longer
  // matches the class size (a field class changed after this class was
  // made) is refused rather than laid out past the form.
  uint32_t n = static_cast<uint32_t>(rec->fields.size());
  uint32_t off = SeqFirst(n);
  for (const FieldRec& f : rec->fields) {
    ClassRec* fc = ById(f.classId);
    // The comma operator sets the error and then yields the return value; the functions below
    // report failures in the same way.
    if (!fc) return f_error = 116, false;
    off += Round4(fc->size);
  }
  // Checked before any offset is written. The nesting limit also ends the recursion for classes
  // that contain each other.
  if (depth >= FORM_MAX_NESTING || 4 + off != rec->size) return f_error = 123, false;
  Put16(at + 4, static_cast<uint16_t>(off));
  Put16(at + 6, static_cast<uint16_t>(n));
  off = SeqFirst(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Offsets count from the sequence block at at + 4, not from the form's header, hence the extra
    // 4 when the field's address is formed.
    Put16(at + 8 + 2 * i, static_cast<uint16_t>(off));
    ClassRec* fc = ById(rec->fields[i].classId);
    if (!LayoutAt(fc, at + 4 + off, depth + 1)) return false;
    off += Round4(fc->size);
  }
  return true;
}

bool Layout(const ClassRec* rec, unsigned char* at) {
  if (LayoutAt(rec, at, 0)) return true;
  FreeOwned(at);
  return false;
}

// Elements of a composite form's sequence.
template <typename F>
static void ForElements(unsigned char* data, F fn) {
  // No block means no elements. The function may release what an element owns, but not the block
  // itself, because the offsets are still read from it on the next turn.
  if (!data) return;
  uint32_t count = Get16(data + 2);
  for (uint32_t i = 0; i < count; ++i) fn(data + Get16(data + 4 + 2 * i));
}

// Releases what hangs on the form, through nested elements and embedded forms, but not the form's
// own memory, which the caller frees or reuses. The header stays, so the form can be filled again,
// as form_copy does.
void FreeOwned(unsigned char* f) {
  uint32_t h = Get32(f);
  if (h == 0) return;
  if (h & FORM_PRIMITIVE) {
    // The embedded form goes before the data block: in a pointer form that is not inline the slot
    // lies inside that block and could not be read afterwards.
    if (unsigned char* slot = PointerSlot(f)) {
      uint32_t t = Get32(slot);
      unsigned char* e = static_cast<unsigned char*>(Unregister(t));
      if (e) {
        FreeOwned(e);
        std::free(e);
      }
      Put32(slot, 0);
    }
    if (!(h & FORM_INLINE)) {
      std::free(Unregister(Get32(f + 8)));
      Put32(f + 4, 0);
      Put32(f + 8, 0);
    }
    return;
  }
  if (h & FORM_INLINE) {
    ForElements(f + 4, [](unsigned char* e) { FreeOwned(e); });
    return;
  }
  // The token is withdrawn first, but the block stays allocated until its elements have released
  // what they own, since they lie inside it.
  unsigned char* block = static_cast<unsigned char*>(Unregister(Get32(f + 8)));
  ForElements(block, [](unsigned char* e) { FreeOwned(e); });
  std::free(block);
  Put32(f + 4, 0);
  Put32(f + 8, 0);
}

// Works on a bytewise copy whose tokens still name the source's blocks. Each token met is replaced
// by one for a new block or by 0, and after a failure the walk goes on with ok false just to clear
// the rest. A token left in place would let FreeOwned on the copy release the source's data.
static void CopyOwned(unsigned char* f, bool& ok) {
  uint32_t h = Get32(f);
  if (h == 0) return;
  if (!(h & FORM_INLINE)) {
    void* old = Resolve(Get32(f + 8));
    uint32_t len = Get32(f + 4);
    unsigned char* nb = nullptr;
    uint32_t token = 0;
    if (ok && old && len) {
      nb = static_cast<unsigned char*>(Malloc(len));
      if (nb) {
        std::memcpy(nb, old, len);
        token = Register(nb);
      }
      if (!token) {
        std::free(nb);
        nb = nullptr;
        ok = false;
        NoMemory(__LINE__);
      }
    }
    Put32(f + 8, token);
    // Length and token are cleared together; with length 0 PointerSlot finds no slot below, so
    // nothing is read from a block that was not made.
    if (!token) Put32(f + 4, 0);
    if (!(h & FORM_PRIMITIVE)) {
      // The elements were copied with the old tokens inside them, so the walk goes on in the new
      // block, never in the source's.
      ForElements(nb, [&ok](unsigned char* e) { CopyOwned(e, ok); });
      return;
    }
  } else if (!(h & FORM_PRIMITIVE)) {
    ForElements(f + 4, [&ok](unsigned char* e) { CopyOwned(e, ok); });
    return;
  }
  // For a form that is not inline this already finds the slot in the new block, because the token
  // at 8 was replaced above.
  if (unsigned char* slot = PointerSlot(f)) {
    unsigned char* e = static_cast<unsigned char*>(Resolve(Get32(slot)));
    uint32_t token = 0;
    if (ok && e) {
      uint32_t size = FormSize(e);
      unsigned char* ne = static_cast<unsigned char*>(Malloc(size ? size : 4));
      if (ne) {
        std::memcpy(ne, e, size);
        // The embedded copy gets blocks of its own before it is registered, so if Register fails,
        // FreeOwned can take it apart without touching the source.
        CopyOwned(ne, ok);
        token = Register(ne);
        if (!token) {
          FreeOwned(ne);
          std::free(ne);
        }
      }
      if (!token) {
        ok = false;
        NoMemory(__LINE__);
      }
    }
    Put32(slot, token);
  }
}

// After false the form may be incomplete, but the tokens reached by the walk no longer name the
// source's blocks, so the caller can hand it to FreeOwned.
bool DeepCopyOwned(unsigned char* f) {
  bool ok = true;
  CopyOwned(f, ok);
  return ok;
}

// A new form holding a deep copy of f, owned by nobody yet; null without
// memory (f_error 123).
static unsigned char* CopyOf(const unsigned char* f) {
  uint32_t size = FormSize(f);
  unsigned char* c = static_cast<unsigned char*>(Malloc(size ? size : 4));
  if (!c) return NoMemory(__LINE__), nullptr;
  std::memcpy(c, f, size);
  if (!DeepCopyOwned(c)) {
    FreeOwned(c);
    std::free(c);
    return nullptr;
  }
  return c;
}

// --- class forms

namespace {

void SetIntField(unsigned char* f, uint32_t at, int32_t v) { std::memcpy(f + at, &v, 4); }

}  // namespace

// Points into the class form itself: the text lives as long as that form and is rewritten by
// SyncClassForm.
const char* ClassFormName(Form* classForm) {
  return reinterpret_cast<const char*>(classForm) + kClassNameValue;
}

// Copies the record's values into the class form, in that direction only, so it has to run after a
// change such as a new instance count. rec->form must be set. The list of fields is not touched
// here; AppendClassField builds it.
void SyncClassForm(ClassRec* rec) {
  unsigned char* f = reinterpret_cast<unsigned char*>(rec->form);
  SetIntField(f, kClassSizeValue, static_cast<int32_t>(rec->size));
  SetIntField(f, kClassIdentValue, rec->ident);
  std::memset(f + kClassNameValue, 0, 32);
  // At most 31 characters are copied into 32 zeroed bytes, so the name always ends with a zero; a
  // 40-character name loses its last 9.
  std::memcpy(f + kClassNameValue, rec->name.data(), rec->name.size() < 31 ? rec->name.size() : 31);
  SetIntField(f, kClassNumFieldsValue, static_cast<int32_t>(rec->fields.size()));
  SetIntField(f, kClassInstancesValue, rec->instances);
  SetIntField(f, kClassFixedValue, (rec->ident & FORM_INLINE) ? 1 : 0);
  SetIntField(f, kClassDTypeValue, rec->dtype);
  SetIntField(f, kClassDSizeValue, rec->dsize);
  SetIntField(f, kClassPartialValue, rec->partial ? 1 : 0);
}

// Adds the field at this index of the record to the class form's list; the record must already
// hold it. The list is a form that is not inline, so growing it means a new block and a new token.
bool AppendClassField(ClassRec* rec, int index) {
  ClassRec* fieldClass = ById(FC_FIELD_CLASS);
  // The element has three fields whose headers lie at 16, 24 and 32, each with its value 4 bytes
  // later. That gives the 20, 28 and 36 used below, and 36 + 32 bytes of name make 68.
  unsigned char element[68] = {};
  if (!fieldClass || !Layout(fieldClass, element)) return false;
  SetIntField(element, 20, index);
  SetIntField(element, 28, rec->fields[index].classId);
  std::memcpy(element + 36, rec->fields[index].name.data(), rec->fields[index].name.size());
  unsigned char* fields = reinterpret_cast<unsigned char*>(rec->form) + kClassFieldsForm;
  uint32_t token = Get32(fields + 8);
  void* grown = formseq_append(Resolve(token), element, 68);
  if (!grown) return false;
  // formseq_append frees the old block only when it succeeds, so the old token is withdrawn after
  // that. On failure above, token and block still belong together.
  Unregister(token);
  uint32_t nt = Register(grown);
  if (!nt) {
    std::free(grown);
    // The old block is already gone, so the list must become empty rather than keep a token that
    // names nothing.
    Put32(fields + 4, 0);
    Put32(fields + 8, 0);
    return false;
  }
  Put32(fields + 4, Get16(grown));
  Put32(fields + 8, nt);
  return true;
}

Form* MakeClassForm(ClassRec* rec, unsigned id) {
  ClassRec* cc = ById(FC_CLASS_CLASS);
  unsigned char* f = cc ? static_cast<unsigned char*>(Calloc(1, cc->size)) : nullptr;
  if (!f) return nullptr;
  if (!Layout(cc, f)) {
    std::free(f);
    return nullptr;
  }
  // Only the id bits change; the inline and primitive flags stay. Ident and form are both set
  // before SyncClassForm, which writes the one through the other.
  rec->ident = static_cast<uint16_t>((rec->ident & ~FORM_ID_MASK) | id);
  rec->form = reinterpret_cast<Form*>(f);
  SyncClassForm(rec);
  for (size_t i = 0; i < rec->fields.size(); ++i) {
    // A class form with part of its fields is not kept: it is released and rec->form goes back to
    // null.
    if (!AppendClassField(rec, static_cast<int>(i))) {
      FreeOwned(f);
      std::free(f);
      rec->form = nullptr;
      return nullptr;
    }
  }
  return rec->form;
}

}  // namespace forms

using namespace forms;

namespace {

unsigned char* U(Form* f) { return reinterpret_cast<unsigned char*>(f); }
Form* F(unsigned char* f) { return reinterpret_cast<Form*>(f); }

// Returns a pointer into the parent's data, not a copy. It ends when that block is replaced, as by
// an append or delete. With 3 elements the indexes 0 to 2 are accepted; others give error 110.
unsigned char* Sub(unsigned char* f, int index) {
  if (Get32(f) & FORM_PRIMITIVE) return f_error = 115, nullptr;
  unsigned char* d = Data(f);
  if (!d || index < 0 || index >= Get16(d + 2)) return f_error = 110, nullptr;
  return d + Get16(d + 4 + 2 * index);
}

// A path ends at its first negative index or after FORM_MAX_PATH entries, so a full path needs no
// end mark.
int PathLength(const Form_field_id* path) {
  int n = 0;
  while (n < FORM_MAX_PATH && path->index[n] >= 0) ++n;
  return n;
}

unsigned char* Walk(Form* form, const Form_field_id* path, int levels) {
  unsigned char* f = U(form);
  if (!Valid(f) || !path) return f_error = 120, nullptr;
  // The path's class_id is compared with the whole header word of the outermost form, flags
  // included; the forms below it are checked only by index.
  if (path->class_id != Get32(f)) return f_error = 104, nullptr;
  // Sub sets the error and returns null on a bad step, which ends the loop. With 0 levels the form
  // itself comes back, and form_field_delete passes one level less to reach the parent.
  for (int i = 0; i < levels && f; ++i) f = Sub(f, path->index[i]);
  return f;
}

// Replaces the data block of a not-inline form.
bool SetBlock(unsigned char* f, void* block, uint32_t length) {
  uint32_t token = 0;
  if (block) {
    // The new block is registered before the old one is released, so a failure leaves the form
    // unchanged and the block with the caller.
    token = Register(block);
    if (!token) {
      NoMemory(__LINE__);
      return false;
    }
  }
  std::free(Unregister(Get32(f + 8)));
  Put32(f + 4, block ? length : 0);
  Put32(f + 8, token);
  return true;
}

// Compares addresses, not contents, and follows both sequence elements and embedded forms. Callers
// use it to prevent cycles, and to notice that freeing one form would free the other.
bool Contains(unsigned char* tree, const unsigned char* f, int depth) {
  if (tree == f) return true;
  if (depth > FORM_MAX_NESTING) return true;  // refuse what cannot be walked
  uint32_t h = Get32(tree);
  if (h & FORM_PRIMITIVE) {
    unsigned char* slot = PointerSlot(tree);
    unsigned char* e = slot ? static_cast<unsigned char*>(Resolve(Get32(slot))) : nullptr;
    return e && Contains(e, f, depth + 1);
  }
  bool found = false;
  ForElements(Data(tree), [&](unsigned char* e) { found = found || Contains(e, f, depth + 1); });
  return found;
}

// Visits a form before its elements or its embedded form. The first result that is not 0 ends the
// walk and is passed up. Block and count are read once per sequence, so the function must not
// append to or delete from a sequence whose elements are being visited.
int ForAll(unsigned char* f, Form_walk_func fn, void* closure) {
  int r = fn(F(f), closure);
  if (r) return r;
  uint32_t h = Get32(f);
  if (h & FORM_PRIMITIVE) {
    unsigned char* slot = PointerSlot(f);
    unsigned char* e = slot ? static_cast<unsigned char*>(Resolve(Get32(slot))) : nullptr;
    return e ? ForAll(e, fn, closure) : 0;
  }
  unsigned char* d = Data(f);
  if (!d) return 0;
  uint32_t count = Get16(d + 2);
  for (uint32_t i = 0; i < count; ++i) {
    r = ForAll(d + Get16(d + 4 + 2 * i), fn, closure);
    if (r) return r;
  }
  return 0;
}

}  // namespace

extern "C" {

Form* form_create(FC_STRUCT* cls) {
  ClassRec* r = ByHandle(cls);
  if (!r) return f_error = 117, nullptr;
  // Zeroed memory is needed here: LayoutAt does not clear values, and token 0 stands for no block.
  unsigned char* f = static_cast<unsigned char*>(Calloc(1, r->size));
  if (!f) return NoMemory(__LINE__), nullptr;
  if (!Layout(r, f)) {
    std::free(f);
    return nullptr;
  }
  // A standing form is held by no other form, which lets form_set_pointer take it over instead of
  // copying it. The instance count is raised only after this, so a failure has no count to undo.
  if (!MarkStanding(f)) {
    FreeOwned(f);
    std::free(f);
    return NoMemory(__LINE__), nullptr;
  }
  ++r->instances;
  SyncClassForm(r);
  f_error = 0;
  return F(f);
}

Form* form_create_class_less(const uint32_t* headers, int count, void* buffer, int buffer_size) {
  Init();
  if (!headers || count < 0 || count > 2000) return f_error = 118, nullptr;
  std::vector<ClassRec*> classes(static_cast<size_t>(count));
  // The total is worked out from the classes before anything is allocated. It covers the sequence
  // block without the 4-byte header and has to fit the 16-bit total and offsets, hence the limit
  // of 65535.
  uint32_t total = SeqFirst(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    classes[i] = ById(headers[i] & FORM_ID_MASK);
    if (!classes[i]) return f_error = 116, nullptr;
    total += Round4(classes[i]->size);
  }
  if (total > 65535u) return f_error = 123, nullptr;
  uint32_t size = 4 + total;
  unsigned char* f;
  // A buffer that is missing or too small is not an error: the form then goes on the heap. The
  // caller can tell by comparing the result with the buffer.
  bool foreign = buffer && buffer_size >= 0 && static_cast<uint32_t>(buffer_size) >= size;
  if (foreign) {
    f = static_cast<unsigned char*>(buffer);
    std::memset(f, 0, size);
  } else {
    f = static_cast<unsigned char*>(Calloc(1, size));
    if (!f) return NoMemory(__LINE__), nullptr;
  }
  Put32(f, FORM_CLASS_LESS);
  Put16(f + 4, static_cast<uint16_t>(total));
  Put16(f + 6, static_cast<uint16_t>(count));
  uint32_t off = SeqFirst(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    Put16(f + 8 + 2 * i, static_cast<uint16_t>(off));
    if (!Layout(classes[i], f + 4 + off)) {
      FreeOwned(f);
      if (!foreign) std::free(f);
      return nullptr;
    }
    off += Round4(classes[i]->size);
  }
  if (foreign) {
    // The mark keeps form_destroy from freeing the caller's buffer and makes form_set_pointer
    // refuse the form, since embedded forms are released with free.
    MarkForeign(f);
  } else if (!MarkStanding(f)) {
    FreeOwned(f);
    std::free(f);
    return NoMemory(__LINE__), nullptr;
  }
  f_error = 0;
  return F(f);
}

int form_destroy(Form* form) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, -1;
  // FreeOwned and the class lookup both read the header, so it may be zeroed only after them.
  FreeOwned(f);
  if (ClassRec* r = Get32(f) == FORM_CLASS_LESS ? nullptr : ClassOf(f)) {
    if (r->instances > 0) --r->instances;
    SyncClassForm(r);
  }
  // In a caller's buffer the memory outlives the form; the zero header makes Valid refuse the
  // handle from now on.
  Put32(f, 0);
  ForgetStanding(f);
  if (IsForeign(f))
    ForgetForeign(f);
  else
    std::free(f);
  f_error = 0;
  return 0;
}

int form_get(Form* form, int attribute) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, -1;
  uint32_t h = Get32(f);
  f_error = 0;
  switch (attribute) {
    case FORM_ATTR_HEADER:
      return static_cast<int>(h);
    case FORM_ATTR_DATA_SIZE:
      if ((h & FORM_INLINE) && (h & FORM_PRIMITIVE)) return f_error = 101, -1;
      return static_cast<int>(DataSize(f));
    case FORM_ATTR_SIZE:
      // For a form that is not inline this is the length of its data, not the 12 bytes of the form
      // itself.
      if (!(h & FORM_INLINE)) return static_cast<int>(Get32(f + 4));
      return static_cast<int>(FormSize(f));
    case FORM_ATTR_NUM_FIELDS: {
      if (h & FORM_PRIMITIVE) return f_error = 119, -1;
      unsigned char* d = Data(f);
      return d ? Get16(d + 2) : 0;
    }
    case FORM_ATTR_INLINE:
      return (h & FORM_INLINE) ? 1 : 0;
    case FORM_ATTR_PRIMITIVE:
      return (h & FORM_PRIMITIVE) ? 1 : 0;
    default:
      return f_error = 102, -1;
  }
}

void* form_get_data(Form* form) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, nullptr;
  f_error = 0;
  // The pointer leads into the form or its block and ends when that is replaced or destroyed. For
  // a pointer form it shows the token; form_get_pointer gives the embedded form.
  return Data(f);
}

int form_set_data(Form* form, const void* data, int size) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, -1;
  uint32_t h = Get32(f);
  if (!(h & FORM_PRIMITIVE)) return f_error = 109, -1;
  // Plain bytes written over a token would lose the embedded form behind it, so a form with a slot
  // has to go through form_set_pointer.
  if (PointerSlot(f)) return f_error = 111, -1;
  if (size < 0 || (size > 0 && !data)) return f_error = 123, -1;
  if (h & FORM_INLINE) {
    uint32_t room = DataSize(f);
    // An inline value has a fixed size: longer data is cut and shorter data is filled with zeros.
    // With room for 4 bytes, a size of 10 copies 4, and a size of 2 copies 2 and clears 2.
    uint32_t n = static_cast<uint32_t>(size) < room ? static_cast<uint32_t>(size) : room;
    if (n) std::memcpy(f + 4, data, n);
    std::memset(f + 4 + n, 0, room - n);
  } else {
    void* block = nullptr;
    if (size > 0) {
      // The data is copied before SetBlock frees the old block, so the source may lie inside that
      // old block.
      block = Malloc(static_cast<size_t>(size));
      if (!block) return NoMemory(__LINE__), -1;
      std::memcpy(block, data, static_cast<size_t>(size));
    }
    if (!SetBlock(f, block, static_cast<uint32_t>(size))) {
      std::free(block);
      return -1;
    }
  }
  f_error = 0;
  return 0;
}

// On success the form takes over the block and later releases it with free, so it must come from
// malloc or a relative. On failure it stays with the caller.
int form_set_data_pointer(Form* form, void* data, int size) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, -1;
  uint32_t h = Get32(f);
  if (h & FORM_INLINE) return f_error = 111, -1;
  if (!(h & FORM_PRIMITIVE) || PointerSlot(f)) return f_error = 109, -1;
  if (size < 0 || (size > 0 && !data)) return f_error = 123, -1;
  // The block the form holds only takes the new length (a size of 0 lets it
  // go, once); a block another form holds is refused, so that every block
  // has one owner.
  if (data && data == Resolve(Get32(f + 8))) {
    if (size == 0) return SetBlock(f, nullptr, 0), f_error = 0, 0;
    Put32(f + 4, static_cast<uint32_t>(size));
    return f_error = 0, 0;
  }
  if (IsHeld(data)) return f_error = 120, -1;
  if (!SetBlock(f, size > 0 ? data : nullptr, static_cast<uint32_t>(size))) return -1;
  // With size 0 the form keeps no block, but the call has still taken ownership, so the block is
  // released here.
  if (size == 0) std::free(data);
  f_error = 0;
  return 0;
}

int form_set_pointer(Form* form, Form* embedded) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, -1;
  unsigned char* slot = PointerSlot(f);
  if (!slot) return f_error = 114, -1;
  unsigned char* e = U(embedded);
  // A null embedded form is allowed and empties the slot. A foreign form cannot be freed later,
  // and one that contains this form would close a cycle that walks and FreeOwned would never
  // leave.
  if (e && (!Valid(e) || IsForeign(e) || Contains(e, f, 0))) return f_error = 120, -1;
  // The form the slot already holds stays as it is.
  if (e && Resolve(Get32(slot)) == e) return f_error = 0, 0;
  // A form that another form holds (in its slot, deeper in this chain, or
  // inside its data) is not taken over: the slot gets a copy of its own, made
  // before the old embedded form, which may hold it, goes.
  bool copied = false;
  if (e && !IsStanding(e)) {
    e = CopyOf(e);
    if (!e) return -1;
    copied = true;
  }
  uint32_t token = 0;
  if (e) {
    token = Register(e);
    if (!token) {
      if (copied) {
        FreeOwned(e);
        std::free(e);
      }
      return NoMemory(__LINE__), -1;
    }
    // Ownership passes to the slot: the caller must no longer destroy this form. A form that was
    // copied instead stays with its old holder.
    if (!copied) ForgetStanding(e);
  }
  unsigned char* old = static_cast<unsigned char*>(Unregister(Get32(slot)));
  if (old) {
    FreeOwned(old);
    std::free(old);
  }
  Put32(slot, token);
  f_error = 0;
  return 0;
}

// The result still belongs to the slot. Null with f_error 0 means an empty slot; null with another
// value means a failure.
Form* form_get_pointer(Form* form) {
  unsigned char* f = U(form);
  if (!Valid(f)) return f_error = 120, nullptr;
  unsigned char* slot = PointerSlot(f);
  if (!slot) return f_error = 114, nullptr;
  f_error = 0;
  return F(static_cast<unsigned char*>(Resolve(Get32(slot))));
}

int form_field_id_first(Form* form, Form_field_iter* it) {
  if (!it) return f_error = 120, -1;
  it->form = form;
  // Starting before the first field lets form_field_id_next do the work for both calls.
  it->index = -1;
  return form_field_id_next(it);
}

int form_field_id_next(Form_field_iter* it) {
  if (!it || !Valid(U(it->form))) return f_error = 120, -1;
  // The count is read again on each call. With 3 fields the results are 0, 1, 2 and then -1. At
  // the end the index does not move and f_error is 0, which tells the end from a failure.
  int n = form_get(it->form, FORM_ATTR_NUM_FIELDS);
  if (n < 0) return -1;
  if (it->index + 1 >= n) return -1;
  return ++it->index;
}

// Returns the field in place. It belongs to the outer form and must not go to form_destroy, which
// would free an address inside another block. An empty path returns the form itself.
Form* form_field_get(Form* form, const Form_field_id* path) {
  unsigned char* f = Walk(form, path, path ? PathLength(path) : 0);
  if (f) f_error = 0;
  return F(f);
}

void* form_field_get_data(Form* form, const Form_field_id* path) {
  Form* sub = form_field_get(form, path);
  return sub ? Data(U(sub)) : nullptr;
}

// The field gets a deep copy, so sub stays with the caller; form_copy requires the same header and
// size.
int form_field_set(Form* form, const Form_field_id* path, Form* sub) {
  Form* target = form_field_get(form, path);
  if (!target) return -1;
  return form_copy(target, sub);
}

int form_field_set_data(Form* form, const Form_field_id* path, const void* data, int size) {
  Form* target = form_field_get(form, path);
  if (!target) return -1;
  return form_set_data(target, data, size);
}

int form_field_append(Form* form, const Form_field_id* path, Form* sub) {
  unsigned char* t = Walk(form, path, path ? PathLength(path) : 0);
  if (!t) return -1;
  unsigned char* s = U(sub);
  if (!Valid(s)) return f_error = 120, -1;
  uint32_t h = Get32(t);
  if (h & FORM_PRIMITIVE) return f_error = 115, -1;
  // An inline sequence has a fixed place inside its parent and cannot grow; only one in a block of
  // its own can.
  if (h & FORM_INLINE) return f_error = 106, -1;
  // A form that holds the target cannot become one of its elements.
  if (Contains(s, t, 0)) return f_error = 120, -1;
  uint32_t token = Get32(t + 8);
  unsigned char* old = static_cast<unsigned char*>(Resolve(token));
  uint32_t size = FormSize(s);
  unsigned char* grown;
  if (!old) {
    int sizes[1] = {static_cast<int>(size)};
    grown = static_cast<unsigned char*>(formseq_create(nullptr, 1, sizes));
    if (grown) formseq_set(grown, 0, s);
  } else {
    grown = static_cast<unsigned char*>(formseq_append(old, s, static_cast<int>(size)));
  }
  // After a failed append the old block is untouched and its token still valid, so the form is
  // unchanged.
  if (!grown) return f_error = 109, -1;
  Unregister(token);  // the old block was freed by the append
  Put32(t + 8, 0);
  uint32_t count = Get16(grown + 2);
  unsigned char* element = grown + Get16(grown + 4 + 2 * (count - 1));
  // The element is still a bytewise copy that shares its tokens with sub. It needs blocks of its
  // own before anything may call FreeOwned on it, as the failure path below does.
  bool ok = DeepCopyOwned(element);
  uint32_t nt = Register(grown);
  if (!nt) {
    ForElements(grown, [](unsigned char* e) { FreeOwned(e); });
    std::free(grown);
    Put32(t + 4, 0);
    return NoMemory(__LINE__), -1;
  }
  // The new block goes in even when the deep copy failed, because the old one no longer exists;
  // the call then still returns -1.
  Put32(t + 4, Get16(grown));
  Put32(t + 8, nt);
  if (!ok) return -1;
  f_error = 0;
  return 0;
}

int form_field_delete(Form* form, const Form_field_id* path) {
  int n = path ? PathLength(path) : 0;
  // An empty path names the form itself, which has no parent sequence to be removed from.
  if (n == 0) return f_error = 108, -1;
  unsigned char* t = Walk(form, path, n - 1);
  if (!t) return -1;
  uint32_t h = Get32(t);
  if (h & FORM_PRIMITIVE) return f_error = 115, -1;
  if (h & FORM_INLINE) return f_error = 106, -1;
  unsigned char* e = Sub(t, path->index[n - 1]);
  if (!e) return f_error = 108, -1;
  uint32_t token = Get32(t + 8);
  unsigned char* old = static_cast<unsigned char*>(Resolve(token));
  // Make the smaller block first, so that a refusal changes nothing.
  uint32_t count = Get16(old + 2);
  std::vector<int> sizes;
  for (uint32_t i = 0; i < count; ++i)
    if (static_cast<int>(i) != path->index[n - 1])
      sizes.push_back(formseq_desc_get(old, FORMSEQ_ELEMENT_LENGTH, static_cast<int>(i)));
  unsigned char* kept = static_cast<unsigned char*>(
      formseq_create(nullptr, static_cast<int>(sizes.size()), sizes.data()));
  if (!kept) return f_error = 108, -1;
  // Only the deleted element releases what it owns. The others are moved as bytes, tokens
  // included, so calling FreeOwned on them would empty the copies in the new block.
  FreeOwned(e);
  for (uint32_t i = 0, j = 0; i < count; ++i) {
    if (static_cast<int>(i) == path->index[n - 1]) continue;
    formseq_set(kept, static_cast<int>(j++), old + Get16(old + 4 + 2 * i));
  }
  uint32_t nt = Register(kept);
  if (!nt) {
    std::free(kept);
    return NoMemory(__LINE__), -1;
  }
  // Frees just the old block; the tokens in the moved elements now belong to the new one.
  std::free(Unregister(token));
  Put32(t + 4, Get16(kept));
  Put32(t + 8, nt);
  f_error = 0;
  return 0;
}

int form_copy(Form* target, Form* source) {
  unsigned char* t = U(target);
  unsigned char* s = U(source);
  if (!Valid(t) || !Valid(s)) return f_error = 120, -1;
  if (t == s) return f_error = 0, 0;
  uint32_t size = FormSize(s);
  // Forms that are not inline are 12 bytes whatever their data, so their lengths may differ;
  // inline forms must match in full.
  if (Get32(t) != Get32(s) || FormSize(t) != size) return f_error = 107, -1;
  // Refused because the target is itself part of what would be copied into it.
  if (Contains(s, t, 0)) return f_error = 120, -1;
  if (Contains(t, s, 0)) {
    // The source lies inside the target (the next form of a chain, or
    // deeper), whose owned forms the copy frees: copy the source first.
    unsigned char* c = CopyOf(s);
    if (!c) return -1;
    FreeOwned(t);
    std::memcpy(t, c, size);  // the target takes over the copy's blocks
    std::free(c);
    f_error = 0;
    return 0;
  }
  FreeOwned(t);
  // The target's blocks are released before its tokens are overwritten, as they could not be found
  // afterwards. Until DeepCopyOwned returns, the target shares the source's tokens.
  std::memcpy(t, s, size);
  if (!DeepCopyOwned(t)) return -1;
  f_error = 0;
  return 0;
}

int form_copy_fields_by_name(Form* target, Form* source) {
  unsigned char* t = U(target);
  unsigned char* s = U(source);
  if (!Valid(t) || !Valid(s)) return f_error = 120, -1;
  ClassRec* tc = ClassOf(t);
  ClassRec* sc = ClassOf(s);
  if (!tc || !sc || Get32(t) == FORM_CLASS_LESS || Get32(s) == FORM_CLASS_LESS)
    return f_error = 117, -1;
  if ((tc->ident & FORM_PRIMITIVE) || (sc->ident & FORM_PRIMITIVE)) return f_error = 115, -1;
  // A source inside the target may be freed by the copy of one of its
  // fields before the next is read: the whole call reads a copy of it.
  unsigned char* snapshot = nullptr;
  if (t != s && Contains(t, s, 0)) {
    snapshot = CopyOf(s);
    if (!snapshot) return -1;
    s = snapshot;
  }
  int copied = 0;
  for (size_t i = 0; i < sc->fields.size(); ++i) {
    for (size_t j = 0; j < tc->fields.size(); ++j) {
      if (tc->fields[j].name != sc->fields[i].name) continue;
      unsigned char* from = Sub(s, static_cast<int>(i));
      unsigned char* to = Sub(t, static_cast<int>(j));
      // A pair with the same name but different classes is skipped without ending the call. If the
      // source has a, b and c, and the target has b and a c of another class, the result is 1.
      if (from && to && form_copy(F(to), F(from)) == 0) ++copied;
      break;
    }
  }
  if (snapshot) {
    FreeOwned(snapshot);
    std::free(snapshot);
  }
  // Errors of single fields are dropped; the returned count is the only sign that some were not
  // copied.
  f_error = 0;
  return copied;
}

// count is the number of arguments, not of pairs: two fields need 4, as name, form, name, form.
// The values are copied, so the caller keeps them.
Form* form_subset_create(const char* class_name, int count, ...) {
  static const char kName[] = "form_subset_create";
  if (count <= 0) {
    MoxOutput.Err("%s: no arguments!\n", kName);
    return f_error = 103, nullptr;
  }
  if (count % 2) {
    MoxOutput.Err("%s: uneven number of name-value arguments (%d)\n", kName, count);
    return f_error = 103, nullptr;
  }
  FC_STRUCT* cls = formclass_get_handle_by_name(class_name);
  if (!cls) return f_error = 117, nullptr;
  Form* form = form_create(cls);
  if (!form) return nullptr;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; i += 2) {
    const char* name = va_arg(ap, const char*);
    Form* value = va_arg(ap, Form*);
    Form_field_id path;
    int bad = formclass_get_field_id(cls, name, &path) != 0 ? 103 : 0;
    if (!bad && form_field_set(form, &path, value) != 0) bad = f_error;
    if (bad) {
      va_end(ap);
      form_destroy(form);
      // form_destroy sets f_error to 0 when it succeeds, so the reason is kept in bad and put back
      // after it.
      f_error = bad;
      return nullptr;
    }
  }
  va_end(ap);
  f_error = 0;
  return form;
}

int form_for_all(Form* form, Form_walk_func function, void* closure) {
  unsigned char* f = U(form);
  if (!Valid(f) || !function) return f_error = 120, -1;
  // Cleared before the walk, so an error set by the function survives. A result of -1 may come
  // from the function as well as from the check above.
  f_error = 0;
  return ForAll(f, function, closure);
}

// --- sequences

int formseq_size(int count, const int* sizes) {
  // The sequence functions report their own failures in formseq_err, apart from the f_error of the
  // form functions.
  if (count < 0) return formseq_err = -12, -1;
  if (count > 0 && !sizes) return formseq_err = -10, -1;
  long total = SeqFirst(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    if (sizes[i] < 0) return formseq_err = -12, -1;
    // Elements start at multiples of 4, so sizes of 5 and 8 take 8 bytes each. The limit is tested
    // on each turn, to keep the sum within an int.
    total += Round4(static_cast<uint32_t>(sizes[i]));
    if (total > 0x7fffffffL) return formseq_err = -12, -1;
  }
  return static_cast<int>(total);
}

// A block passed in must have room for formseq_size bytes and is cleared first. Without one, the
// new block belongs to the caller. Total and offsets are 16-bit values, so larger sequences are
// refused.
void* formseq_create(void* block, int count, const int* sizes) {
  int total = formseq_size(count, sizes);
  if (total < 0) return nullptr;
  if (total > 65535) return formseq_err = -12, nullptr;
  unsigned char* b = static_cast<unsigned char*>(block);
  if (!b) {
    b = static_cast<unsigned char*>(Calloc(1, static_cast<size_t>(total)));
    if (!b) return NoMemory(__LINE__), nullptr;
  } else {
    std::memset(b, 0, static_cast<size_t>(total));
  }
  Put16(b, static_cast<uint16_t>(total));
  Put16(b + 2, static_cast<uint16_t>(count));
  uint32_t off = SeqFirst(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    Put16(b + 4 + 2 * i, static_cast<uint16_t>(off));
    off += Round4(static_cast<uint32_t>(sizes[i]));
  }
  formseq_err = 0;
  return b;
}

int formseq_desc_get(const void* block, int attribute, int index) {
  const unsigned char* b = static_cast<const unsigned char*>(block);
  if (!b) return formseq_err = -10, -1;
  uint32_t count = Get16(b + 2);
  formseq_err = 0;
  switch (attribute) {
    case FORMSEQ_TOTAL_SIZE:
      return Get16(b);
    case FORMSEQ_COUNT:
      return static_cast<int>(count);
    case FORMSEQ_ELEMENT_LENGTH: {
      if (index < 0 || static_cast<uint32_t>(index) >= count) return formseq_err = -12, -1;
      uint32_t own = Get16(b + 4 + 2 * index);
      // No lengths are stored: an element reaches to the next offset, and the last one to the
      // total. The result is therefore the rounded length, 8 for an element made with size 5.
      uint32_t next =
          static_cast<uint32_t>(index) + 1 < count ? Get16(b + 6 + 2 * index) : Get16(b);
      return next >= own ? static_cast<int>(next - own) : 0;
    }
    default:
      return formseq_err = -11, -1;
  }
}

int formseq_set(void* block, int index, const void* element) {
  int len = formseq_desc_get(block, FORMSEQ_ELEMENT_LENGTH, index);
  if (len < 0) return -1;
  unsigned char* b = static_cast<unsigned char*>(block);
  // Copies the rounded length, so the source must have that many readable bytes. A null element
  // leaves the contents as they are and only checks the index.
  if (element) std::memcpy(b + Get16(b + 4 + 2 * index), element, static_cast<size_t>(len));
  return 0;
}

// On success the old block is freed and only the returned one may be used; on failure the old one
// stays with the caller.
void* formseq_append(void* block, const void* element, int size) {
  unsigned char* b = static_cast<unsigned char*>(block);
  if (!b) return formseq_err = -10, nullptr;
  if (size < 0) return formseq_err = -12, nullptr;
  uint32_t count = Get16(b + 2);
  uint32_t total = Get16(b);
  uint32_t first = SeqFirst(count);
  uint32_t body = total > first ? total - first : 0;
  // One more offset can push the first element further back, so the old offsets move by the same
  // distance. If the first element goes from 8 to 12, an element at 16 is entered as 20.
  uint32_t nfirst = SeqFirst(count + 1);
  uint32_t ntotal = nfirst + body + Round4(static_cast<uint32_t>(size));
  if (count + 1 > 0xFFFFu || ntotal > 65535u) return formseq_err = -12, nullptr;
  unsigned char* n = static_cast<unsigned char*>(Calloc(1, ntotal));
  if (!n) return NoMemory(__LINE__), nullptr;
  Put16(n, static_cast<uint16_t>(ntotal));
  Put16(n + 2, static_cast<uint16_t>(count + 1));
  for (uint32_t i = 0; i < count; ++i)
    Put16(n + 4 + 2 * i, static_cast<uint16_t>(Get16(b + 4 + 2 * i) - first + nfirst));
  Put16(n + 4 + 2 * count, static_cast<uint16_t>(nfirst + body));
  std::memcpy(n + nfirst, b + first, body);
  // The element is copied before the old block is freed, so it may be part of that block. The
  // bytes that round it up stay zero.
  if (element && size) std::memcpy(n + nfirst + body, element, static_cast<size_t>(size));
  std::free(b);
  formseq_err = 0;
  return n;
}

// Frees the old block on success only, as formseq_append does. Elements are plain bytes here: what
// the tokens of the removed one name is not released, which form_field_delete does for itself.
void* formseq_delete(void* block, int index) {
  unsigned char* b = static_cast<unsigned char*>(block);
  if (!b) return formseq_err = -10, nullptr;
  uint32_t count = Get16(b + 2);
  if (index < 0 || static_cast<uint32_t>(index) >= count) return formseq_err = -12, nullptr;
  std::vector<int> sizes;
  for (uint32_t i = 0; i < count; ++i)
    if (static_cast<int>(i) != index)
      sizes.push_back(formseq_desc_get(b, FORMSEQ_ELEMENT_LENGTH, static_cast<int>(i)));
  unsigned char* n = static_cast<unsigned char*>(
      formseq_create(nullptr, static_cast<int>(sizes.size()), sizes.data()));
  if (!n) return nullptr;
  for (uint32_t i = 0, j = 0; i < count; ++i) {
    if (static_cast<int>(i) == index) continue;
    // The counter j runs over the new block without the gap: deleting index 1 of 3 moves element 0
    // to 0 and element 2 to 1.
    formseq_set(n, static_cast<int>(j++), b + Get16(b + 4 + 2 * i));
  }
  std::free(b);
  formseq_err = 0;
  return n;
}

}  // extern "C"
