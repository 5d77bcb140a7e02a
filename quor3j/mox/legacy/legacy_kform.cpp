// Decoding KForm records into the flat forms of nrti subscriptions, and the
// views of their classes. Every field is checked against the record before a
// byte of it is read, and against the form before a byte is written.
#include "mox/legacy/legacy_kform_int.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_kform_int.h"

using forms::ClassRec;

char nrti_last_subject[QUOR_MAX_SUBJECT_TEXT + 1];
int nrti_last_datalen = 0;
int nrti_last_type = 0;
int nrti_rec_type = 0;
int nrti_seqno = 0;
int nrti_last_format = NRTI_FORMAT_FORMS;
int nrti_status = 0;
int nrti_msg_type = 0;
char* nrti_kform_buffer = nullptr;
int mox_ignore_nosubs_for_wildcards = 0;

namespace kform {

uint16_t BE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t BE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void PutBE16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Byte order of a primitive value between the host and the wire: the
// multi-byte numbers of each data type are reversed in place.
void SwapOrder(int dtype, unsigned char* p, uint32_t size) {
  struct Part {
    uint8_t at, width;
  } parts[3];
  int n = 0;
  switch (dtype) {
    case FDT_INTEGER:
    case FDT_LONG:
    case FDT_U_INT:
    case FDT_U_LONG:
    case FDT_FLOAT:
      parts[n++] = {0, 4};
      break;
    case FDT_SHORT:
    case FDT_U_SHORT:
      parts[n++] = {0, 2};
      break;
    case FDT_DATE:
    case FDT_TIME:
      parts[n++] = {0, 2};
      parts[n++] = {2, 2};
      parts[n++] = {4, 2};
      break;
    case FDT_PRICE:
      parts[n++] = {8, 8};
      break;
    case FDT_DOUBLE:
    case FDT_DOUBLE_INT:
    case FDT_GROCERY:
      parts[n++] = {0, 8};
      break;
    default:
      break;
  }
  for (int i = 0; i < n; ++i) {
    if (parts[i].at + parts[i].width > size) continue;
    unsigned char* q = p + parts[i].at;
    for (int a = 0, b = parts[i].width - 1; a < b; ++a, --b) {
      unsigned char t = q[a];
      q[a] = q[b];
      q[b] = t;
    }
  }
}

int ClassLength(const ClassRec* r) {
  if (!(r->ident & FORM_PRIMITIVE)) return -1;
  return r->dsize;
}

}  // namespace kform

namespace {

using kform::BE16;
using kform::BE32;

struct FieldEntry {
  uint16_t classId;
  uint32_t offset;  // of the field form in the flat form
  uint8_t partial;  // rank among the partial fields, from 1; 0 for others
};

// The field table of the last class decoded (plain records).
struct FieldTable {
  const ClassRec* cls = nullptr;
  uint16_t ident = 0;
  uint32_t size = 0;  // of the forms it was made for
  std::vector<FieldEntry> entries;
};
// Never destroyed: a thread may still decode while the process exits.
FieldTable& g_table = *new FieldTable;

// The view cache: per class word its view and field map.
struct ViewEntry {
  uint16_t classWord = 0;
  const ClassRec* cls = nullptr;
  std::vector<uint16_t> view;  // class ids, then 0
  std::vector<FieldEntry> map;
};
std::vector<ViewEntry>* g_views = nullptr;
int g_lastView = -1;

// Model forms by class id (the table holds the largest class id + 1): a
// form of the class whose fields all lie inside it, copied for each new form
// of the class. Each model counts as one instance of its class.
std::vector<Form*>* g_models = nullptr;

std::unordered_set<Rti_node*>* g_live = nullptr;
Rti_node* g_first = nullptr;
Rti_node* g_last = nullptr;
bool g_started = false;

unsigned char* U(Form* f) { return reinterpret_cast<unsigned char*>(f); }

// Field entries of a form: a primitive form is its own single field; the
// fields of a composite form in place, with their offsets.
bool BuildEntries(Form* form, std::vector<FieldEntry>& out) {
  out.clear();
  unsigned char* f = U(form);
  if (!forms::Valid(f)) return false;
  const uint32_t h = forms::Get32(f);
  if (h & FORM_PRIMITIVE) {
    out.push_back({static_cast<uint16_t>(h & FORM_ID_MASK), 0, 0});
    return true;
  }
  if (!(h & FORM_INLINE)) return false;
  const uint32_t count = forms::Get16(f + 6);
  uint8_t partial = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = 4u + forms::Get16(f + 8 + 2 * i);
    const uint16_t cid = static_cast<uint16_t>(forms::Get32(f + at) & FORM_ID_MASK);
    const ClassRec* fc = forms::ById(cid);
    uint8_t rank = 0;
    if (fc && fc->partial && partial < 255) rank = ++partial;
    out.push_back({cid, at, rank});
  }
  return true;
}

void Discard(const char* subject) {
  MoxOutput.Err("Mox API: Discarding rest of incoming message\n");
  MoxOutput.Err("Subject = %s\n", subject ? subject : "");
}

struct Outputs {
  uint32_t formSize;  // bytes of the form decoded into
  int largest;        // the largest class id allowed
  int* count;
  Form** forms;
  uint8_t* partialIndexes;
  int16_t* offsets;
  int16_t* lengths;
};

// One field of a record read at pos (after its id): what the walk needs to
// place it and to go on after it.
struct FieldRead {
  const ClassRec* cls;
  uint32_t data;    // position of the data
  uint32_t length;  // bytes of data
  uint32_t offset;  // partial classes: offset in the field's data
  uint32_t next;    // position of the next field id
};

// Reads the field whose id is at pos - 2; 0, or 3 after its lines.
int ReadField(const char* subject, const Form* form, int largest, uint16_t id,
              const unsigned char* k, uint32_t length, uint32_t pos, FieldRead& out) {
  if (static_cast<int>(id) > largest) {
    const ClassRec* own = forms::ClassOf(reinterpret_cast<const unsigned char*>(form));
    MoxOutput.Err("Mox API: In update for formclass %s...\n", own ? own->name.c_str() : "");
    MoxOutput.Err("Mox API: Formclass id %d is larger than allowed in mox_api.cf (%d)\n", id,
                  largest);
    MoxOutput.Err("Subject = %s\n", subject ? subject : "");
    return 3;
  }
  const ClassRec* fc = forms::ById(id);
  const int classLength = fc ? kform::ClassLength(fc) : -1;
  if (classLength < 0) {
    MoxOutput.Err("Mox API: Received unknown formclass id:  %d\n", id);
    Discard(subject);
    return 3;
  }
  out.cls = fc;
  out.offset = 0;
  if (fc->partial) {
    if (length - pos < 4) return Discard(subject), 3;
    out.offset = BE16(k + pos);
    out.length = BE16(k + pos + 2);
    pos += 4;
  } else {
    out.length = static_cast<uint32_t>(classLength);
  }
  if (out.length > length - pos) return Discard(subject), 3;
  out.data = pos;
  pos += out.length;
  if (pos & 1) ++pos;  // padding to even (relative to the KForm)
  out.next = pos;
  return 0;
}

// Places a field into its form field and the outputs; 0 or 3.
int PlaceField(const char* subject, Form* form, const FieldEntry& e, const FieldRead& fr,
               const unsigned char* k, uint8_t partialIndex, const Outputs& o) {
  if (*o.count >= NRTI_MAX_FIELDS) {
    MoxOutput.Err("Mox API: more than %d fields in one record for %s, record dropped\n",
                  NRTI_MAX_FIELDS, subject ? subject : "");
    return 3;
  }
  // The entry must still describe this form: a field of its class inside it.
  const uint32_t formSize = o.formSize;
  if (e.offset > formSize || formSize - e.offset < 4) return 4;
  unsigned char* field = U(form) + e.offset;
  const uint32_t h = forms::Get32(field);
  const ClassRec* fc = fr.cls;
  if ((h & FORM_ID_MASK) != e.classId ||
      ((h & FORM_INLINE) && (h & FORM_PRIMITIVE) &&
       formSize - e.offset - 4 < static_cast<uint32_t>(fc->dsize)))
    return 4;
  if (fc->partial) {
    unsigned char* data = forms::Data(field);
    const uint32_t room = data ? forms::DataSize(field) : 0;
    if (fr.offset > room || fr.length > room - fr.offset) {
      MoxOutput.Err("Mox API: partial field %d of %u bytes at %u outside its %u bytes\n",
                    fc->ident & FORM_ID_MASK, fr.length, fr.offset, room);
      Discard(subject);
      return 3;
    }
    if (fr.length) std::memcpy(data + fr.offset, k + fr.data, fr.length);
  } else {
    if (fc->dtype > 21) {
      MoxOutput.Err("Mox API(rti) NET_TO_HOST: Unknown data ");
      MoxOutput.Err("type: %d\n", fc->dtype);
    }
    if (h & FORM_INLINE) {
      unsigned char* data = field + 4;
      const uint32_t room = static_cast<uint32_t>(fc->dsize);
      const uint32_t n = fr.length < room ? fr.length : room;
      std::memcpy(data, k + fr.data, n);
      if (n < room) std::memset(data + n, 0, room - n);
      kform::SwapOrder(fc->dtype, data, n);
    } else {
      // A value held in a block of its own: form_set_data copies it.
      std::vector<unsigned char> tmp(k + fr.data, k + fr.data + fr.length);
      kform::SwapOrder(fc->dtype, tmp.data(), fr.length);
      if (form_set_data(reinterpret_cast<Form*>(field), tmp.data(), static_cast<int>(fr.length)) !=
          0)
        return 3;
    }
  }
  const int i = (*o.count)++;
  o.forms[i] = reinterpret_cast<Form*>(field);
  o.partialIndexes[i] = fc->partial ? partialIndex : 0;
  o.offsets[i] = static_cast<int16_t>(fc->partial ? fr.offset : 0);
  o.lengths[i] = static_cast<int16_t>(fr.length);
  return 0;
}

bool CheckNode(Rti_node* node) {
  return node && g_live && g_live->count(node) && node->self == node && node->form;
}

int ViewIndexOf(Form* form) {
  const uint32_t word = forms::Get32(U(form));
  const ClassRec* cls = forms::ClassOf(U(form));
  if (g_views && g_lastView >= 0 && g_lastView < static_cast<int>(g_views->size())) {
    const ViewEntry& v = (*g_views)[g_lastView];
    if (v.classWord == word && v.cls == cls) return g_lastView;
  }
  if (!g_views) return -1;
  for (size_t i = 0; i < g_views->size(); ++i)
    if ((*g_views)[i].classWord == word && (*g_views)[i].cls == cls)
      return g_lastView = static_cast<int>(i);
  return -1;
}

}  // namespace

extern "C" {

int kform_to_form(const char* subject, Rti_node* node, const unsigned char* k, int length, int,
                  int* count, Form** fieldsOut, uint8_t* partialIndexes, int16_t* offsets,
                  int16_t* lengths) {
  *count = 0;
  if (!CheckNode(node)) return 4;
  Form* form = node->form;
  const ClassRec* cls = forms::ClassOf(U(form));
  const uint16_t ident = static_cast<uint16_t>(forms::Get32(U(form)));
  const uint32_t formSize = forms::FormSize(U(form));
  if (g_table.cls != cls || g_table.ident != ident || g_table.size != formSize ||
      g_table.entries.empty()) {
    g_table.cls = cls;
    g_table.ident = ident;
    g_table.size = formSize;
    if (!BuildEntries(form, g_table.entries)) {
      g_table.cls = nullptr;
      return 4;
    }
  }
  const std::vector<FieldEntry>& entries = g_table.entries;
  const uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0;
  const Outputs o{forms::FormSize(U(form)),
                  forms::MaxId() - 1,
                  count,
                  fieldsOut,
                  partialIndexes,
                  offsets,
                  lengths};
  uint32_t pos = QUOR_CONTROL_HEADER;
  size_t next = 0;  // where the search for the next field starts
  while (pos + 2 <= len) {
    const uint16_t id = BE16(k + pos);
    if (id == 0) break;
    FieldRead fr;
    int r = ReadField(subject, form, o.largest, id, k, len, pos + 2, fr);
    if (r) return r;
    const size_t n = entries.size();
    for (size_t step = 0; step < n; ++step) {
      const size_t i = (next + step) % n;
      if (entries[i].classId != id) continue;
      r = PlaceField(subject, form, entries[i], fr, k, entries[i].partial, o);
      if (r) return r;
      next = i + 1;
      break;
    }
    pos = fr.next;
  }
  return 0;
}

int ordered_kform_unpack(const char* subject, Rti_node* node, const unsigned char* k, int length,
                         int, int* count, Form** fieldsOut, uint8_t* partialIndexes,
                         int16_t* offsets, int16_t* lengths) {
  *count = 0;
  if (!CheckNode(node)) return 4;
  Form* form = node->form;
  const std::vector<FieldEntry>* map = nullptr;
  std::vector<FieldEntry> own;
  const int vi = ViewIndexOf(form);
  if (vi >= 0) {
    map = &(*g_views)[vi].map;
  } else {
    if (!BuildEntries(form, own)) return 4;
    map = &own;
  }
  const uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0;
  const Outputs o{forms::FormSize(U(form)),
                  forms::MaxId() - 1,
                  count,
                  fieldsOut,
                  partialIndexes,
                  offsets,
                  lengths};
  uint32_t pos = QUOR_CONTROL_HEADER;
  size_t m = 0;
  uint8_t partialRank = 0;
  while (pos + 2 <= len) {
    const uint16_t id = BE16(k + pos);
    if (id == 0) break;
    FieldRead fr;
    int r = ReadField(subject, form, o.largest, id, k, len, pos + 2, fr);
    if (r) return r;
    while (m < map->size() && (*map)[m].classId != id) ++m;
    if (m < map->size()) {
      const uint8_t rank = fr.cls->partial && partialRank < 255 ? ++partialRank : 0;
      r = PlaceField(subject, form, (*map)[m], fr, k, rank, o);
      if (r) return r;
      ++m;
    }
    pos = fr.next;
  }
  return 0;
}

int kform_unpack(const char* subject, Rti_node* node, const unsigned char* k, int length,
                 int recordFormat, int* count, Form** fieldsOut, uint8_t* partialIndexes,
                 int16_t* offsets, int16_t* lengths) {
  *count = 0;
  if (!CheckNode(node)) return 4;
  if (node->format != NRTI_FORMAT_FORMS) return 7;
  if (recordFormat == 5)
    return ordered_kform_unpack(subject, node, k, length, recordFormat, count, fieldsOut,
                                partialIndexes, offsets, lengths);
  return kform_to_form(subject, node, k, length, recordFormat, count, fieldsOut, partialIndexes,
                       offsets, lengths);
}

int viewcache_add(const uint16_t** view, int* length, Form* form, int) {
  *view = nullptr;
  *length = 0;
  if (!form || !forms::Valid(U(form))) return -1;
  int vi = ViewIndexOf(form);
  if (vi < 0) {
    if (!g_views) g_views = new (std::nothrow) std::vector<ViewEntry>();
    if (!g_views) {
      MoxOutput.Err("Error: calloc failed in viewcache_add\n");
      return -1;
    }
    ViewEntry e;
    e.classWord = static_cast<uint16_t>(forms::Get32(U(form)));
    e.cls = forms::ClassOf(U(form));
    if (!BuildEntries(form, e.map)) return -1;
    for (const FieldEntry& f : e.map) e.view.push_back(f.classId);
    e.view.push_back(0);
    if (g_views->size() == g_views->capacity()) g_views->reserve(g_views->size() + 100);
    g_views->push_back(std::move(e));
    vi = g_lastView = static_cast<int>(g_views->size() - 1);
  }
  const ViewEntry& e = (*g_views)[vi];
  *view = e.view.data();
  *length = static_cast<int>(e.view.size() * 2);
  return 0;
}

namespace {

// A form that owns no block: held inside itself (inline), and for a
// composite every field an inline primitive (both high flag bits).
bool Flat(const unsigned char* f) {
  const uint32_t h = forms::Get32(f);
  if (!(h & FORM_INLINE)) return false;
  if (h & FORM_PRIMITIVE) return true;
  const unsigned char* d = f + 4;
  const uint32_t n = forms::Get16(d + 2);
  for (uint32_t i = 0; i < n; ++i)
    if ((forms::Get32(d + forms::Get16(d + 4 + 2 * i)) & 0xC000u) != 0xC000u) return false;
  return true;
}

}  // namespace

Form* create_flat_form_from_cache(FC_STRUCT* cls) {
  if (!cls) return nullptr;
  if (!g_models) {
    g_models = new (std::nothrow) std::vector<Form*>();
    if (!g_models) return nullptr;
    g_models->resize(static_cast<size_t>(forms::MaxId()) + 1, nullptr);
  }
  forms::ClassRec* r = forms::ByHandle(cls);
  const unsigned id = r ? (r->ident & FORM_ID_MASK) : 0;
  if (id == 0 || id >= g_models->size()) return form_create(cls);
  Form*& model = (*g_models)[id];
  // A model left from classes that are gone (tests read classes again) is
  // dropped; it owns no block.
  if (model && (forms::ClassOf(U(model)) != r || forms::FormSize(U(model)) != r->size)) {
    std::free(model);
    model = nullptr;
  }
  if (!model) {
    Form* f = form_create(cls);
    if (!f || !Flat(U(f))) return f;
    model = f;
  }
  void* copy = forms::Malloc(r->size);
  if (!copy) {
    forms::NoMemory(__LINE__);
    return nullptr;
  }
  std::memcpy(copy, model, r->size);
  ++r->instances;
  forms::SyncClassForm(r);
  f_error = 0;
  return reinterpret_cast<Form*>(copy);
}

int rti_node_create(Rti_node** out, const char* subject, int format, FC_STRUCT* cls,
                    NrtiFormCallback callback, void* closure, uint8_t type, int optionBit,
                    int imagesOnly) {
  if (out) *out = nullptr;
  if (!out || !subject || format != NRTI_FORMAT_FORMS) return 1;
  if (std::strlen(subject) > QUOR_MAX_SUBJECT_TEXT) return 1;
  Form* form = nullptr;
  if (cls) {
    form = create_flat_form_from_cache(cls);
    if (!form || f_error) {
      MoxOutput.Out("Error in form create, error num is %d\n", f_error);
      if (form) form_destroy(form);
      return 1;
    }
  }
  if (!g_live) g_live = new (std::nothrow) std::unordered_set<Rti_node*>();
  Rti_node* n = g_live ? new (std::nothrow) Rti_node() : nullptr;
  if (!n) {
    if (form) form_destroy(form);
    return 2;
  }
  try {
    g_live->insert(n);
  } catch (...) {
    delete n;
    if (form) form_destroy(form);
    return 2;
  }
  n->self = n;
  std::strcpy(n->subject, subject);
  n->callback = callback;
  n->closure = closure;
  n->format = format;
  n->form = form;
  n->formClass = cls;
  n->type = type;
  n->flags = 0;
  if (optionBit) n->flags |= NRTI_FLAG_OPTION;
  if (subject_has_wildcards(subject, '.')) n->flags |= NRTI_FLAG_WILDCARD;
  if (imagesOnly) n->flags |= NRTI_FLAG_IMAGES_ONLY;
  n->prev = g_last;
  n->next = nullptr;
  (g_last ? g_last->next : g_first) = n;
  g_last = n;
  *out = n;
  return 0;
}

void rti_node_release(Rti_node* n) {
  if (!n || !g_live || !g_live->count(n)) return;
  g_live->erase(n);
  (n->prev ? n->prev->next : g_first) = n->next;
  (n->next ? n->next->prev : g_last) = n->prev;
  if (n->form) form_destroy(n->form);
  n->self = nullptr;
  delete n;
}

void nrti_ResetForTest(void) {
  while (g_first) rti_node_release(g_first);
  if (g_models)
    for (Form* m : *g_models)
      if (m) form_destroy(m);
  delete g_models;
  g_models = nullptr;
  delete g_views;
  g_views = nullptr;
  g_lastView = -1;
  g_table = FieldTable();
  g_started = false;
}

}  // extern "C"

namespace kform {

void NrtiStart() {
  if (g_started) return;
  g_started = true;
  nrti_last_subject[0] = 0;
  nrti_last_format = NRTI_FORMAT_FORMS;
  subsc_init();
}

bool NrtiLive(Rti_node* n) { return n && g_live && g_live->count(n) && n->self == n; }

}  // namespace kform
