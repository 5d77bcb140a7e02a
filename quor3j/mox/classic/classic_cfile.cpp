// C interface over the configuration-file reader and writer.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mox/MoxCfile.h"
#include "mox/MoxOutput.h"
#include "mox/classic/mox_cfile.h"

// Status of the last call that set it, shared by all handles. Read it right after the call in
// question, since the next one usually overwrites it.
int16_t cfile_message = 0;

namespace {

// There is one slot for all tokens, so a caller must copy the double before the next read replaces
// it.
double g_readDouble = 0.0;  // the value behind cfile_token_read type 5

// Hands reading errors to the caller's function (or prints them) and
// collects the names of the files opened in the handle's notice text.
class MoxCfileBCReporter : public MoxCfileReporter {
 public:
  // Keeps a plain pointer to the handle, which must stay allocated for as long as the reporter is
  // in use.
  MoxCfileBCReporter(CFILE *handle, cfile_ErrorFunc onError) : handle_(handle), onError_(onError) {}

  // The caller's function gets the text alone; kind, file and line reach only the base class's
  // printing.
  void Error(MoxCfileError kind, const char *text, const char *file, int line) override {
    if (onError_)
      onError_(text);
    else
      MoxCfileReporter::Error(kind, text, file, line);
  }

  void Info(MoxCfileInfo kind, const char *, const char *text) override {
    if (kind != MOXCFILE_FILE_OPENED || !text) return;
    size_t old = handle_->notice ? std::strlen(handle_->notice) : 0;
    size_t add = std::strlen(text);
    // The 2 extra bytes are the separating blank and the NUL: "a.cf" followed by "b.cf" needs 4 +
    // 4 + 2 = 10 bytes. When realloc fails the old block stays valid and stays in the handle.
    char *grown = static_cast<char *>(std::realloc(handle_->notice, old + add + 2));
    if (!grown) return;  // the notice is only informative
    if (old == 0) grown[0] = '\0';
    if (*text && old > 0) std::strcat(grown, " ");
    std::strcat(grown, text);
    handle_->notice = grown;
  }

 private:
  CFILE *handle_;
  cfile_ErrorFunc onError_;
};

// Makes the handle and reads the file in one go; a handle is returned only when the read
// succeeded. Every failure, a null name and lack of memory included, gives null with
// CFILE_ERR_IN_READ.
CFILE *Create(const char *name, const char *variable, int type, cfile_ErrorFunc onError) {
  cfile_message = CFILE_OK;
  CFILE *h = static_cast<CFILE *>(std::calloc(1, sizeof(CFILE)));
  char *notice = static_cast<char *>(std::calloc(1, 1));
  MoxCfile *cf = new (std::nothrow) MoxCfile();
  // All three allocations are tested together because free and delete accept null, so one branch
  // cleans up any mixture of them.
  if (!h || !notice || !cf || !name) {
    std::free(h);
    std::free(notice);
    delete cf;
    cfile_message = CFILE_ERR_IN_READ;
    return nullptr;
  }
  h->cfile = cf;
  h->notice = notice;
  bool ok;
  {
    // The reporter writes to h->notice, so its scope ends before the failure branch below releases
    // the handle.
    MoxCfileBCReporter reporter(h, onError);
    ok = cf->ReadUseEnvPath(name, variable, (MoxCfileSearchType)type, &reporter);
  }
  if (!ok) {
    delete cf;
    // Info may have moved the text with realloc, so the handle's pointer is freed here and not the
    // local one, which can be stale.
    std::free(h->notice);
    std::free(h);
    cfile_message = CFILE_ERR_IN_READ;
    return nullptr;
  }
  return h;
}

MoxCfileToken *Tok(void *token) { return static_cast<MoxCfileToken *>(token); }

// Tokens cross the C interface as void pointers made from MoxCfileToken pointers, because Tok
// casts straight back to that type. A MoxCfile pointer must be converted to its token base before
// it goes out.
void *Untyped(MoxCfileToken *t) { return static_cast<void *>(t); }

// The token a navigation call works on: a null token means the root of the
// handle's tree; with neither, none.
MoxCfileToken *Start(CFILE *handle, void *token) {
  // A given token wins over the handle and is not checked to belong to it. With both null,
  // cfile_message keeps its former value.
  if (handle) {
    cfile_message = CFILE_OK;
    if (token) return Tok(token);
    return handle->cfile ? static_cast<MoxCfileToken *>(handle->cfile) : nullptr;
  }
  if (!token) return nullptr;
  cfile_message = CFILE_OK;
  return Tok(token);
}

// True for the terminator -1 of the attribute-list triples. A -1 passed as
// a plain int fills only the low half of the argument slot.
bool IsListEnd(const char *name) {
  // A null name ends the list as well. On 64-bit systems only the low 32 bits are compared, so
  // whatever stands in the upper half of the slot does not matter.
  return !name || name == CFILE_ATTR_LIST_END || (uint32_t)(uintptr_t)name == 0xffffffffu;
}

// Reads attribute and value pairs up to CFILE_ATTR_END; the caller does va_start and va_end. The
// values of CFILE_ATTR_TYPE and CFILE_ATTR_LINE are taken off the list and dropped, since
// otherwise they would be read as the next attribute.
void ApplyPairs(MoxCfileToken *t, va_list args) {
  for (;;) {
    int attribute = va_arg(args, int);
    if (attribute == CFILE_ATTR_END) break;
    switch (attribute) {
      case CFILE_ATTR_NAME:
        t->SetName(va_arg(args, const char *));
        break;
      case CFILE_ATTR_VALUE:
        t->SetValueStr(va_arg(args, const char *));
        break;
      case CFILE_ATTR_TYPE:
      case CFILE_ATTR_LINE:
        (void)va_arg(args, intptr_t);
        break;
      default:
        break;  // takes no value
    }
  }
}

}  // namespace

extern "C" {

// Without an error function, reading errors go to the base reporter.
CFILE *cfile_create(const char *name) { return Create(name, "", MOXCFILE_SEARCH_LIST, nullptr); }

CFILE *cfile_create_env(const char *name) {
  return Create(name, nullptr, MOXCFILE_SEARCH_ALL, nullptr);
}

CFILE *cfile_usepath_create(const char *name, const char *variable, int searchType,
                            cfile_ErrorFunc onError) {
  return Create(name, variable, searchType, onError);
}

// Returns the handle whether or not the write worked, so success shows only in cfile_message.
CFILE *cfile_write(CFILE *handle, const char *name) {
  if (!handle || !handle->cfile || !handle->cfile->WriteFile(name))
    cfile_message = CFILE_ERR_IN_WRITE;
  else
    cfile_message = CFILE_OK;
  return handle;
}

CFILE *cfile_usepath_write(CFILE *handle, const char *name) {
  if (!handle || !handle->cfile ||
      !handle->cfile->WriteUseEnvPath(name, nullptr, MOXCFILE_SEARCH_FIRST))
    cfile_message = CFILE_ERR_IN_WRITE;
  else
    cfile_message = CFILE_OK;
  return handle;
}

// Releases the tree, the notice and the handle itself; a null handle is accepted and still sets
// CFILE_OK.
void cfile_destroy(CFILE *handle) {
  cfile_message = CFILE_OK;
  if (!handle) return;
  delete handle->cfile;
  std::free(handle->notice);
  handle->cfile = nullptr;
  handle->notice = nullptr;
  std::free(handle);
}

// Has nothing to do, because Create has already read the file by the time a handle exists.
int cfile_get(CFILE *) { return 0; }

void *cfile_find(CFILE *handle, void *token, const char *name) {
  MoxCfileToken *t = Start(handle, token);
  return t ? Untyped(t->Find(name)) : nullptr;
}

// 0 stands both for a token without children and for a call with neither handle nor token.
int cfile_count_children(CFILE *handle, void *token) {
  MoxCfileToken *t = Start(handle, token);
  return t ? t->numChildren : 0;
}

void *cfile_first_child(CFILE *handle, void *token) {
  MoxCfileToken *t = Start(handle, token);
  return t ? Untyped(t->firstChild) : nullptr;
}

void *cfile_last_child(CFILE *handle, void *token) {
  MoxCfileToken *t = Start(handle, token);
  return t ? Untyped(t->lastChild) : nullptr;
}

void *cfile_sibling(CFILE *handle, void *token) {
  MoxCfileToken *t = Start(handle, token);
  return t ? Untyped(t->next) : nullptr;
}

void *cfile_prev_sibling(CFILE *handle, void *token) {
  MoxCfileToken *t = Start(handle, token);
  return t ? Untyped(t->prev) : nullptr;
}

// The result is a number or a pointer in one integer, depending on type: integers and booleans by
// value, texts and doubles by address. As 0 is also a proper integer or boolean, cfile_message
// tells a failed conversion apart. A null token gives 0 and leaves cfile_message alone.
intptr_t cfile_token_read(void *token, int type) {
  MoxCfileToken *t = Tok(token);
  if (!t) return 0;
  cfile_message = CFILE_OK;
  switch (type) {
    case CFILE_TYPE_INT: {
      int v;
      if (t->GetValueInt(&v)) return v;
      break;
    }
    case CFILE_TYPE_STRING:
      // Gives the token's own text, not a copy; a token without a value gives 0 with CFILE_OK.
      return (intptr_t)t->value;
    case CFILE_TYPE_STRING_ENV:
      return (intptr_t)t->GetValueStrEnv();
    case CFILE_TYPE_DOUBLE: {
      double d;
      if (t->GetValueDouble(&d)) {
        g_readDouble = d;
        return (intptr_t)&g_readDouble;
      }
      break;
    }
    case CFILE_TYPE_BOOLEAN: {
      char b;
      if (t->GetValueBoolean(&b)) return b ? 1 : 0;
      break;
    }
    default: {
      // For any other type the forms are tried in the order integer, double, text, and the first
      // that fits is returned. The result itself does not show which one it was.
      int v;
      double d;
      if (t->GetValueInt(&v)) return v;
      if (t->GetValueDouble(&d)) {
        g_readDouble = d;
        return (intptr_t)&g_readDouble;
      }
      return (intptr_t)t->value;
    }
  }
  cfile_message = CFILE_ERR_IN_PARSE_FUNC;
  return 0;
}

// The function parses the text into two integers, of which only the second is returned. It starts
// at 0, so a function that leaves it unset gives 0.
int cfile_token_read_by_func(void *token, cfile_ReadFunc read) {
  MoxCfileToken *t = Tok(token);
  if (!t) return 0;
  cfile_message = CFILE_OK;
  if (!t->value || !read) return 0;
  int first = 0;
  int second = 0;
  read(t->value, &first, &second);
  return second;
}

void *cfile_token_set(void *token, ...) {
  MoxCfileToken *t = Tok(token);
  if (!t) return nullptr;
  va_list args;
  va_start(args, token);
  ApplyPairs(t, args);
  va_end(args);
  return token;
}

intptr_t cfile_token_get(void *token, int attribute) {
  MoxCfileToken *t = Tok(token);
  if (!t) return 0;
  cfile_message = CFILE_OK;
  switch (attribute) {
    case CFILE_ATTR_TYPE: {
      // Token types other than integer and double are reported as strings.
      MoxCfileTokenType type = t->GetType();
      if (type == MOXCFILE_INT) return CFILE_TYPE_INT;
      if (type == MOXCFILE_DOUBLE) return CFILE_TYPE_DOUBLE;
      return CFILE_TYPE_STRING;
    }
    case CFILE_ATTR_NAME:
      return (intptr_t)t->name;
    case CFILE_ATTR_VALUE:
      return (intptr_t)t->value;
    case CFILE_ATTR_LINE:
      return t->line;
    default:
      cfile_message = CFILE_ERR_UNKNOWN_TOKEN_ATTR;
      return 0;
  }
}

// Takes triples of name, type and destination. A name that is not found leaves its destination
// untouched, so callers can store defaults there beforehand.
void cfile_read_attr_list(CFILE *handle, void *token, ...) {
  MoxCfileToken *t = Start(handle, token);
  if (!t) return;
  va_list args;
  va_start(args, token);
  for (const char *name = va_arg(args, const char *); !IsListEnd(name);
       name = va_arg(args, const char *)) {
    int type = va_arg(args, int);
    // The range test relies on the type codes being consecutive. The error code stays set to the
    // end of the call, as later triples do not reset it.
    if (type < CFILE_TYPE_INT || type > CFILE_TYPE_BOOLEAN) {
      cfile_message = CFILE_ERR_ILLEGAL_TYPE;
      continue;  // no destination follows
    }
    void *dest = va_arg(args, void *);
    MoxCfileToken *c = t->Find(name);
    if (!c || !dest) continue;
    switch (type) {
      case CFILE_TYPE_INT:
        c->GetValueInt(static_cast<int *>(dest));
        break;
      case CFILE_TYPE_DOUBLE:
        c->GetValueDouble(static_cast<double *>(dest));
        break;
      case CFILE_TYPE_BOOLEAN:
        c->GetValueBoolean(static_cast<char *>(dest));
        break;
      default: {
        // The destination is a char pointer that must be initialised. When it is not null the text
        // is copied to where it points, and the caller must have room for the text and its NUL;
        // when it is null it is set to the text without copying.
        const char *text = type == CFILE_TYPE_STRING ? c->value : c->GetValueStrEnv();
        if (!text) break;
        char **d = static_cast<char **>(dest);
        if (*d)
          std::strcpy(*d, text);
        else
          *d = const_cast<char *>(text);
        break;
      }
    }
  }
  va_end(args);
}

// Stops at the first non-zero result and returns it; 0 means that all children were visited. The
// next sibling is fetched before the visit, so a visit may delete its own child but not the one
// after it.
int cfile_apply_func_to_children(CFILE *handle, void *token, cfile_VisitFunc visit, void *user) {
  MoxCfileToken *t = Start(handle, token);
  if (!t || !visit) return 0;
  for (MoxCfileToken *c = t->firstChild; c;) {
    MoxCfileToken *next = c->next;  // the visit may delete its child
    int r = visit(handle, Untyped(c), user);
    if (r) return r;
    c = next;
  }
  return 0;
}

// A null token means the root, as in Start, but cfile_message is not touched. The child joins the
// tree without name and value, and the pairs then fill it in.
void *cfile_token_add_child(CFILE *handle, void *token, ...) {
  MoxCfileToken *t = Tok(token);
  if (!t && handle && handle->cfile) t = handle->cfile;
  if (!t) return nullptr;
  MoxCfileToken *c = t->AddChild(nullptr, nullptr);
  va_list args;
  va_start(args, token);
  ApplyPairs(c, args);
  va_end(args);
  return Untyped(c);
}

void *cfile_token_add_sibling(void *token, ...) {
  MoxCfileToken *t = Tok(token);
  if (!t) return nullptr;
  MoxCfileToken *s = t->AddSibling(nullptr, nullptr);
  if (!s) return nullptr;  // the root has no siblings
  va_list args;
  va_start(args, token);
  ApplyPairs(s, args);
  va_end(args);
  return Untyped(s);
}

void cfile_token_delete(void *token) {
  if (token) Tok(token)->Delete();
}

// Hands the flag back and stores nothing.
int cfile_set_multibyte(int flag) { return flag; }

void cfile_create_error_print(const char *text) {
  // Texts that begin with the 13 characters "cannot access" are dropped, so a file that cannot be
  // opened in this way stays silent.
  if (!text || std::strncmp(text, "cannot access", 13) == 0) return;
  MoxOutput.Err("%s\n", text);
}

const char *cfile_err_str(int code) {
  switch (code) {
    case CFILE_OK:
      return "CFILE_OK";
    case CFILE_MSG_END_LIST:
      return "CFILE_MSG_END_LIST";
    case CFILE_MSG_EOF:
      return "CFILE_MSG_EOF";
    case CFILE_MSG_NO_COMMENTS:
      return "CFILE_MSG_NO_COMMENTS";
    case CFILE_ERR_ILLEGAL_HANDLE:
      return "CFILE_ERR_ILLEGAL_HANDLE";
    case CFILE_ERR_UNKNOWN_TOKEN_NAME:
      return "CFILE_ERR_UNKNOWN_TOKEN_NAME";
    case CFILE_ERR_IN_NTREE_GET:
      return "CFILE_ERR_IN_NTREE_GET";
    case CFILE_ERR_ILLEGAL_PAIR_DELIM:
      return "CFILE_ERR_ILLEGAL_PAIR_DELIM";
    case CFILE_ERR_IN_START_LIST_DELIM:
      return "CFILE_ERR_IN_START_LIST_DELIM";
    case CFILE_ERR_IN_READ:
      return "CFILE_ERR_IN_READ";
    case CFILE_ERR_ILLEGAL_STRING:
      return "CFILE_ERR_ILLEGAL_STRING";
    case CFILE_ERR_SUCCEEDING_DELIM:
      return "CFILE_ERR_SUCCEEDING_DELIM";
    case CFILE_ERR_UNKNOWN_CFILE_ATTR:
      return "CFILE_ERR_UNKNOWN_CFILE_ATTR";
    case CFILE_ERR_UNKNOWN_TOKEN_ATTR:
      return "CFILE_ERR_UNKNOWN_TOKEN_ATTR";
    case CFILE_ERR_IN_PARSE_FUNC:
      return "CFILE_ERR_IN_PARSE_FUNC";
    case CFILE_ERR_CANT_READ_FILE:
      return "CFILE_ERR_CANT_READ_FILE";
    case CFILE_ERR_MISSING_DELIM:
      return "CFILE_ERR_MISSING_DELIM";
    case CFILE_ERR_ILLEGAL_TYPE:
      return "CFILE_ERR_ILLEGAL_TYPE";
    case CFILE_ERR_CFILE_LL_IS_CLOSED:
      return "CFILE_ERR_CFILE_LL_IS_CLOSED";
    case CFILE_ERR_CANT_CLOSE_FILE:
      return "CFILE_ERR_CANT_CLOSE_FILE";
    case CFILE_ERR_CANT_OPEN_FILE_FOR_READ:
      return "CFILE_ERR_CANT_OPEN_FILE_FOR_READ";
    case CFILE_ERR_CANT_OPEN_FILE_FOR_WRITE:
      return "CFILE_ERR_CANT_OPEN_FILE_FOR_WRITE";
    case CFILE_ERR_CANT_READ_INCLUDE_FILE:
      return "CFILE_ERR_CANT_READ_INCLUDE_FILE";
    case CFILE_ERR_IN_WRITE:
      return "CFILE_ERR_IN_WRITE";
    default:
      return "Unknown error value";
  }
}

// Lends the tree; the handle still owns it and cfile_destroy deletes it.
MoxCfile *cfile_GetMoxCfile(CFILE *handle) { return handle ? handle->cfile : nullptr; }

MoxCfileToken *cfile_GetMoxCfileToken(void *token) { return Tok(token); }

}  // extern "C"
