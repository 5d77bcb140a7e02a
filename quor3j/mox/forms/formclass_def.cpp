// Form classes from configuration text and from the data dictionary with a
// record-class message.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "mox/MoxCfile.h"
#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

using namespace forms;

namespace {

// One pass over a configuration tree: classes defined on the way (to define
// a field's class) are remembered so that the pass does not define them
// twice, and the chain of classes being defined stops cycles.
struct CfilePass {
  MoxCfileToken* root = nullptr;
  std::set<std::string> defined;
  std::set<std::string> inProgress;
};

const char* TokenName(MoxCfileToken* t) { return t && t->name && *t->name ? t->name : nullptr; }

MoxCfileToken* FindTopLevel(MoxCfileToken* root, const char* name) {
  if (!root || !name) return nullptr;
  for (MoxCfileToken* t = root->firstChild; t; t = t->next)
    if (t->name && std::strcmp(t->name, name) == 0) return t;
  return nullptr;
}

int DefineNode(CfilePass& pass, MoxCfileToken* node);

// The class of a field: by FIELD_CLASS_NAME, FIELD_CLASS_ID or, without
// either, the class of the field's own name; one that is unknown but named
// at the top of the same text is defined first.
ClassRec* FieldClass(CfilePass& pass, MoxCfileToken* field, const char* fieldName) {
  const char* className = fieldName;
  if (MoxCfileToken* byName = field->Find("FIELD_CLASS_NAME")) {
    className = byName->value;
  } else if (MoxCfileToken* byId = field->Find("FIELD_CLASS_ID")) {
    int id = 0;
    if (!byId->GetValueInt(&id) || id < 0) return nullptr;
    ClassRec* r = ById(static_cast<unsigned>(id));
    // A class still being defined in this pass is a cycle.
    return r && !pass.inProgress.count(r->name) ? r : nullptr;
  }
  if (!className || pass.inProgress.count(className)) return nullptr;
  FC_STRUCT* known = formclass_get_handle_by_name(className);
  if (known) return ByHandle(known);
  MoxCfileToken* def = FindTopLevel(pass.root, className);
  if (!def || pass.inProgress.size() >= FORM_MAX_NESTING) return nullptr;
  if (DefineNode(pass, def) != 0) return nullptr;
  known = formclass_get_handle_by_name(className);
  return known ? ByHandle(known) : nullptr;
}

int DefineNode(CfilePass& pass, MoxCfileToken* node) {
  const char* name = TokenName(node);
  if (!name) return fc_error = 15, -1;
  int id = -1, dsize = 0;
  char fixed = 1, primitive = 1, partial = 0;
  int dtype = -1;
  MoxCfileToken* t;
  if ((t = node->Find("CLASS_ID")) && !t->GetValueInt(&id)) return fc_error = 17, -1;
  if ((t = node->Find("DATA_SIZE")) && !t->GetValueInt(&dsize)) return fc_error = 10, -1;
  if ((t = node->Find("IS_FIXED")) && !t->GetValueBoolean(&fixed)) return fc_error = 9, -1;
  if ((t = node->Find("IS_PRIMITIVE"))) t->GetValueBoolean(&primitive);
  if ((t = node->Find("IS_PARTIAL"))) t->GetValueBoolean(&partial);
  if ((t = node->Find("DATA_TYPE"))) dtype = DataTypeByName(t->value);
  MoxCfileToken* fields = node->Find("FIELDS");
  pass.inProgress.insert(name);
  struct Done {
    CfilePass& p;
    std::string n;
    ~Done() { p.inProgress.erase(n); }
  } done{pass, name};
  if (fields) {
    ClassRec* r = formclass0_set(name, id, fixed, 0, -1, 0, partial);
    if (!r) return -1;
    for (MoxCfileToken* f = fields->firstChild; f; f = f->next) {
      const char* fieldName = f->name && *f->name ? f->name : f->value;
      ClassRec* fc = fieldName ? FieldClass(pass, f, fieldName) : nullptr;
      // Defining a field's class on the way may have given this class's id
      // slot or name to nobody else; the record is still ours.
      int err = !fc ? 12 : (AddField(r, fieldName, fc) == 0 ? 0 : fc_error);
      if (err) {
        formclass0_destroy(r);
        return fc_error = err, -1;
      }
    }
    pass.defined.insert(name);
    fc_error = 0;
    return 0;
  }
  if (!primitive) return fc_error = 10, -1;
  if (dtype < 0) return fc_error = 10, -1;
  int typeSize = DataTypeSize(dtype);
  if (dsize == 0) {
    dsize = typeSize;
  } else if (typeSize != 0 && dsize != typeSize) {
    MoxOutput.Err("Forms:  warning, field \"%s\" DATA_SIZE %d should be %d\n", name, dsize,
                  typeSize);
  }
  ClassRec* r = formclass0_set(name, id, fixed, 1, dtype, dsize, partial);
  if (!r) return -1;
  pass.defined.insert(name);
  return 0;
}

MoxCfileToken* TokenOf(CFILE* cfile, void* node) {
  if (node) return cfile_GetMoxCfileToken(node);
  return cfile ? cfile->cfile : nullptr;
}

class FileReporter : public MoxCfileReporter {
 public:
  void Error(MoxCfileError kind, const char*, const char*, int l) override {
    if (failed) return;
    failed = true;
    error = static_cast<int>(kind);
    line = l;
  }
  bool failed = false;
  int error = 0;
  int line = 0;
};

}  // namespace

extern "C" {

int formclass_create_from_cfile_token(CFILE* cfile, void* node) {
  Init();
  if (!cfile || !cfile->cfile) return fc_error = 6, -1;
  MoxCfileToken* t = TokenOf(cfile, node);
  if (!t) return fc_error = 7, -1;
  CfilePass pass;
  pass.root = cfile->cfile;
  return DefineNode(pass, t);
}

int formclass_create_classes_from_cfile(CFILE* cfile) {
  Init();
  if (!cfile || !cfile->cfile) return fc_error = 6, -1;
  CfilePass pass;
  pass.root = cfile->cfile;
  int failures = 0;
  for (MoxCfileToken* t = pass.root->firstChild; t; t = t->next) {
    if (t->name && pass.defined.count(t->name)) continue;
    if (DefineNode(pass, t) != 0) {
      MoxOutput.Err(
          "formclass_create_from_cfile_token:\n  failed reading formclass %s (error %d)\n",
          t->name && *t->name ? t->name : "???", fc_error);
      ++failures;
    }
  }
  return failures ? -1 : 0;
}

int formclass_create_classes_from_file(const char* path) {
  Init();
  if (!path) {
    MoxOutput.Err("Form classes file name is NULL\n");
    return fc_error = 11, -1;
  }
  MoxCfile cf;
  FileReporter rep;
  bool found = cf.ReadFile(path, &rep);
  if (!found || rep.failed) {
    MoxOutput.Err("Failure in creating internal cfile, error number is %d. \n",
                  found ? rep.error : CFILE_ERR_CANT_READ_FILE);
    MoxOutput.Err("Failure at line %d for file:%s\n", rep.line, path);
    return fc_error = 11, -1;
  }
  CFILE handle{&cf, nullptr};
  return formclass_create_classes_from_cfile(&handle);
}

int formclass_create_classes_from_ZUB(MoxMsg* record) {
  Init();
  MoxMsg_dict* table = nullptr;
  uint16_t count = 0;
  if (MoxMsg::GetDataDictionary(table, count) != 0 || !table) return 0;
  for (uint32_t fid = 1; fid <= count; ++fid) {
    const MoxMsg_dict& e = table[fid];
    if (!e.name || !*e.name) continue;
    if (formclass_get_handle_by_name(e.name)) continue;  // defined by an earlier call
    // Field ids of a dictionary start at 1, where the built-in classes are:
    // an entry that cannot be a class (its id taken or too large, a bad
    // type or size) is skipped, not a reason to drop the rest.
    int dsize = e.size ? e.size : DataTypeSize(e.type);
    formclass0_set(e.name, static_cast<int>(fid), 1, 1, e.type, dsize, e.partial);
  }
  fc_error = 0;
  if (!record) return 0;
  if (record->Activate("RIDS").code != 0) {
    record->Activate(nullptr);
    return 0;
  }
  MoxField f;
  int result = 0;
  for (MoxErr e = f.First(record); e.code == 0; e = f.Next()) {
    // Received input: 16-bit integer arrays under a name that ends inside
    // the field; anything else names no class.
    if (f.Type() != MOXMSG_ARRAY || f.EntrySize() != 2 ||
        (f.EntryType() != MOXMSG_UINT && f.EntryType() != MOXMSG_INT))
      continue;
    uint32_t n = f.NumEntries();
    const unsigned char* bytes = static_cast<const unsigned char*>(f.Value());
    const char* name = f.Name();
    if (n == 0 || !bytes || uint64_t(n) * 2 > f.Size() || !name || f.NameLength() == 0 ||
        !std::memchr(name, 0, f.NameLength()))
      continue;
    uint16_t id = Get16(bytes);
    ClassRec* r = formclass0_set(name, id, 1, 0, -1, 0, 0);
    if (!r) {
      result = -1;
      break;
    }
    for (uint32_t i = 1; i < n; ++i) {
      uint16_t fid = Get16(bytes + 2 * i);
      if (fid == 0 || fid > count || !table[fid].name) continue;  // beyond the dictionary
      FC_STRUCT* fc = formclass_get_handle_by_name(table[fid].name);
      if (!fc) continue;
      if (AddField(r, table[fid].name, ByHandle(fc)) != 0) {
        int err = fc_error;
        formclass0_destroy(r);
        fc_error = err;
        r = nullptr;
        break;
      }
    }
    if (!r) {
      result = -1;
      break;
    }
  }
  record->Activate(nullptr);
  if (result == 0) fc_error = 0;
  return result;
}

}  // extern "C"
