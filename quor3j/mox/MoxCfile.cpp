/*
 * Reads brace-nested text into a tree of tokens and writes such a tree back so that it can be read
 * again. A parser turns characters into words and punctuation, holds up to two words until a
 * separator or brace says what they mean, and then adds a token to the open group. Includes
 * suspend the current input on a stack and feed the same tree. Names and values point into a
 * string pool owned by the root object, so they live only until that pool is reset. A read runs to
 * the end of the input, while a scan keeps its parser between calls and holds one top-level item
 * at a time.
 */
#include "mox/MoxCfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>

#include "mox/MoxFileReplace.h"
#include "mox/MoxOutput.h"
#include "mox/MoxPath.h"

namespace {

const char kDefaultVariable[] = "cfile_path";
const size_t kPoolChunk = 8180;
const size_t kTextStep = 4000;

// Copies the path that path_do allocated into the string and frees it, so callers have nothing to
// release. On failure the string is left untouched.
bool FindReadable(const char* name, const char* variable, int type, std::string* found) {
  char* path = nullptr;
  if (!path_do(name, variable, type, &path_do_access, 4, &path)) return false;
  *found = path;
  std::free(path);
  return true;
}

// Accepts whatever name it is given, so a search for a place to write does not require that the
// file exists.
int AnyPath(const char*, int) { return 1; }

// $NAME references replaced from the environment; $$ gives one dollar sign.
std::string ExpandEnv(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    if (*p != '$') {
      out += *p++;
      continue;
    }
    if (p[1] == '$') {
      out += '$';
      p += 2;
      continue;
    }
    // The dollar sign is skipped before the name is measured. A dollar sign with no name after it
    // therefore vanishes, and ${A} comes out as {A}, because braces are not part of a name.
    const char* b = ++p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
           *p == '_')
      ++p;
    size_t len = (size_t)(p - b);
    // A name over 1023 characters is dropped together with its dollar sign; a name that is not set
    // in the environment also expands to nothing.
    if (len == 0 || len > 1023) continue;
    std::string var(b, len);
    const char* v = std::getenv(var.c_str());
    if (v) out += v;
  }
  return out;
}

// Whole-value conversions. Integers saturate at the 32-bit range, as strtol
// does on the 32-bit hosts the files were written for.
bool ParseInt(const char* v, int* out) {
  if (!v || !*v) return false;
  char* end;
  errno = 0;
  // Base 0 lets the prefix choose the radix: 0x10 gives 16 and 010 gives 8.
  long long n = std::strtoll(v, &end, 0);
  // Text left over after the number makes the whole value invalid, so "12px" is refused rather
  // than read as 12, and the output keeps its earlier content.
  if (end == v || *end) return false;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  *out = (int)n;
  return true;
}

bool ParseDouble(const char* v, double* out) {
  if (!v || !*v) return false;
  char* end;
  double d = std::strtod(v, &end);
  if (end == v || *end) return false;
  *out = d;
  return true;
}

// Looks at the first letter alone, so "yes", "Y" and "true" all give 1. Digits are refused: "1"
// and "0" leave the output unchanged and return false.
bool ParseBoolean(const char* v, char* out) {
  if (!v) return false;
  switch (v[0]) {
    case 'T': case 'Y': case 't': case 'y': *out = 1; return true;
    case 'F': case 'N': case 'f': case 'n': *out = 0; return true;
    default: return false;
  }
}

// Uses a tab for each 8 columns and spaces for the rest: an indent of 20 becomes two tabs and four
// spaces. The tabs go out in runs of at most 16, the length of the constant.
bool WriteIndent(FILE* s, int indent) {
  static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  for (int n = indent / 8; n > 0; n -= 16) {
    size_t k = n < 16 ? (size_t)n : 16;
    if (std::fwrite(tabs, 1, k, s) != k) return false;
  }
  size_t b = (size_t)(indent % 8);
  return std::fwrite("        ", 1, b, s) == b;
}

// Process-wide default reporter, shared by the reads that pass none.
std::mutex g_default_mutex;
MoxCfileReporter* g_default_reporter = nullptr;
int g_default_users = 0;

// Creates the shared reporter for the first user and counts the rest. Each call needs one matching
// release; a scan left open between calls keeps its count until its parser is destroyed.
MoxCfileReporter* AcquireDefaultReporter() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  if (!g_default_reporter) g_default_reporter = new MoxCfileReporter();
  ++g_default_users;
  return g_default_reporter;
}

void ReleaseDefaultReporter() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  if (--g_default_users == 0) {
    delete g_default_reporter;
    g_default_reporter = nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reporter

MoxCfileReporter::~MoxCfileReporter() {}

// The kind is not printed, so a caller that must tell the problems apart has to override this
// method.
void MoxCfileReporter::Error(MoxCfileError, const char* text, const char* file, int line) {
  MoxOutput.Err("%s line %d:  %s\n", file ? file : "<null>", line, text ? text : "");
}

void MoxCfileReporter::Info(MoxCfileInfo, const char*, const char*) {}

// ---------------------------------------------------------------------------
// Parser

namespace {

enum LexKind { LEX_WORD = 0, LEX_SEPARATOR = 1, LEX_OPEN = 2, LEX_CLOSE = 3, LEX_EOF = 4 };

// The text points into the file object's pool and the file name into its kept names, so a token
// can be copied freely and outlives the input it came from.
struct LexToken {
  int kind = LEX_EOF;
  const char* text = nullptr;
  const char* file = nullptr;
  int line = 0;
};

struct FileState {
  FILE* stream = nullptr;
  const char* name = nullptr;  // as requested (kept by the file object)
  std::string path;
  int line = 1;
  // At the end of this input, the groups opened beyond this depth are its own and are closed;
  // those at or below it belong to the including file.
  int depth = 0;  // nesting depth at which the file was included
  // Characters given back by the lexer, taken last in, first out. They are ints so that an
  // end-of-file mark can be given back too.
  int pushed[4];
  int numPushed = 0;
  bool includes = false;  // inside a CFILE_INCLUDES group
  // Device and inode identify the file itself, so an include loop is noticed even when the same
  // file is reached by another path or a link.
  dev_t dev = 0;
  ino_t ino = 0;
};

}  // namespace

// State of one read: the open inputs, the words waiting for punctuation and the group that
// receives new tokens. It keeps a plain pointer to the file object and to any reporter passed in,
// so both must outlive it.
class MoxCfileParser {
 public:
  MoxCfileParser(MoxCfile* file, const char* variable, int type, MoxCfileReporter* reporter)
      : file_(file), variable_(variable ? variable : kDefaultVariable), type_(type) {
    if (reporter) {
      reporter_ = reporter;
    } else {
      reporter_ = AcquireDefaultReporter();
      usesDefault_ = true;
    }
    text_.reserve(kTextStep);
    group_ = file;
  }

  // A scan may be dropped halfway, so inputs can still be open here. They are closed without the
  // information call, which is kept for inputs that were read to their end.
  ~MoxCfileParser() {
    while (cur_) CloseCurrent(false);
    if (usesDefault_) ReleaseDefaultReporter();
  }

  // Opens the main file; false when it cannot be found or opened.
  bool Start(const char* name, bool search) {
    std::string path;
    if (search) {
      if (!FindReadable(name, variable_.c_str(), type_, &path)) {
        Report(MOXCFILE_FILE_NOT_FOUND, name, 0, "Can't find readable %s in $%s directories.",
               name, variable_.c_str());
        return false;
      }
    } else {
      path = name;
    }
    return Open(name, path, nullptr, 0);
  }

  // Reads until the main file ends, or with stopAtItem until the root holds
  // a complete top-level statement or group. True while the read goes on.
  bool Run(bool stopAtItem) {
    while (cur_) {
      LexToken t = Lex();
      Step(t);
      // An item is complete once the current group is the root again and the root has a child.
      // Stopping at this point also means that no words are pending, so the caller may reset the
      // pool before the next call.
      if (stopAtItem && group_ == file_ && file_->numChildren > 0) return cur_ != nullptr;
    }
    return false;
  }

 private:
  void Report(MoxCfileError kind, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) {
    // Longer messages are cut to fit, with the terminator kept.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    reporter_->Error(kind, text, file, line);
  }

  // ---- files

  bool Open(const char* name, const std::string& path, const char* atFile, int atLine) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    struct stat st;
    dev_t dev = 0;
    ino_t ino = 0;
    if (fstat(fileno(f), &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
      // Only regular files are checked, so a device or pipe may be opened again while it is being
      // read.
      if (S_ISREG(st.st_mode) && IsOpen(dev, ino)) {
        std::fclose(f);
        Report(MOXCFILE_INCLUDE_REFUSED, atFile, atLine,
               "Can't include %s: it is already being read (include loop).", name);
        // True although nothing was opened: the refusal has been reported already. The main file
        // cannot come this way, as no other input is open at that time.
        return true;
      }
    }
    FileState* s = new FileState();
    s->stream = f;
    // Tokens point at this name long after the input state is deleted, so it must be the kept copy
    // and not the caller's text.
    s->name = file_->KeepFileName(name);
    s->path = path;
    s->depth = depth_;
    s->dev = dev;
    s->ino = ino;
    if (cur_) stack_.push_back(cur_);
    cur_ = s;
    reporter_->Info(MOXCFILE_FILE_OPENED, s->name, s->path.c_str());
    return true;
  }

  bool IsOpen(dev_t dev, ino_t ino) const {
    if (cur_ && cur_->dev == dev && cur_->ino == ino) return true;
    for (const FileState* s : stack_)
      if (s->dev == dev && s->ino == ino) return true;
    return false;
  }

  // Returns to the including file at the character after its include statement, as its stream and
  // pushed-back characters were left alone meanwhile.
  void CloseCurrent(bool report) {
    FileState* s = cur_;
    std::fclose(s->stream);
    if (report) reporter_->Info(MOXCFILE_FILE_CLOSED, s->name, s->path.c_str());
    delete s;
    if (stack_.empty()) {
      cur_ = nullptr;
    } else {
      cur_ = stack_.back();
      stack_.pop_back();
    }
  }

  void Include(const char* name, const char* atFile, int atLine) {
    if (!name) return;
    // The stack plus one is the number of inputs open now. With 31 suspended the count is 32 and
    // one more file may open; with 32 suspended it is 33 and the include is refused.
    if ((int)stack_.size() + 1 > MoxCfile::kMaxIncludeDepth) {
      Report(MOXCFILE_INCLUDE_REFUSED, atFile, atLine,
             "Can't include %s: includes nested deeper than %d files.", name,
             MoxCfile::kMaxIncludeDepth);
      return;
    }
    std::string path;
    if (!FindReadable(name, variable_.c_str(), type_, &path)) {
      Report(MOXCFILE_FILE_NOT_FOUND, atFile, atLine, "Can't find readable %s in $%s directories.",
             name, variable_.c_str());
      return;
    }
    Open(name, path, atFile, atLine);  // a file that cannot be opened is skipped
  }

  // ---- characters

  int Get() {
    if (cur_->numPushed > 0) return cur_->pushed[--cur_->numPushed];
    return std::fgetc(cur_->stream);
  }

  void Unget(int c) {
    if (cur_->numPushed < 4) cur_->pushed[cur_->numPushed++] = c;
  }

  // After a backslash: appends what it stands for. False at the end of the file.
  bool Escape() {
    int c = Get();
    if (c == EOF) return false;
    if (c == 'n') {
      text_ += '\n';
    } else if (c == 't') {
      text_ += '\t';
    } else if (c >= '0' && c <= '7') {
      // Takes at most three octal digits and gives back the first character that is not one. For
      // example, \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A in ASCII.
      int v = c - '0';
      for (int i = 1; i < 3; ++i) {
        int d = Get();
        if (d < '0' || d > '7') {
          Unget(d);
          break;
        }
        v = v * 8 + (d - '0');
      }
      text_ += (char)v;
    } else if (c == '\n') {
      // A backslash at the end of a line joins it with the next and drops the blanks that start
      // that line. WriteStr depends on this when it folds long text and indents the continuation.
      ++cur_->line;
      do c = Get();
      while (c == ' ' || c == '\t');
      Unget(c);
    } else {
      text_ += (char)c;
    }
    return true;
  }

  // Skips blanks and comments, then returns one word or punctuation mark. A # starts a comment
  // only between tokens; inside a bare word it is an ordinary character.
  LexToken Lex() {
    LexToken t;
    t.file = cur_->name;
    int c;
    for (;;) {
      c = Get();
      if (c == '\n') {
        ++cur_->line;
      } else if (c == ' ' || c == '\t') {
      } else if (c == '#') {
        do c = Get();
        while (c != '\n' && c != EOF);
        if (c == '\n') ++cur_->line;
        if (c == EOF) break;
      } else {
        break;
      }
    }
    t.line = cur_->line;
    switch (c) {
      case EOF: t.kind = LEX_EOF; return t;
      case ',': case ';': t.kind = LEX_SEPARATOR; return t;
      case '{': t.kind = LEX_OPEN; return t;
      case '}': t.kind = LEX_CLOSE; return t;
      default: break;
    }
    text_.clear();
    if (c == '"') {
      // The opening line is remembered because an unclosed quote can swallow the rest of the file,
      // and the report should point to where it began.
      int startLine = cur_->line;
      for (;;) {
        c = Get();
        if (c == EOF) {
          Report(MOXCFILE_UNCLOSED_QUOTE, cur_->name, startLine, "Unclosed quote");
          break;
        }
        if (c == '"') break;
        if (c == '\\') {
          if (!Escape()) {
            Report(MOXCFILE_UNCLOSED_QUOTE, cur_->name, startLine, "Unclosed quote");
            break;
          }
          continue;
        }
        if (c == '\n') ++cur_->line;
        text_ += (char)c;
      }
    } else {
      for (;;) {
        if (c == EOF) break;
        if (c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ';' || c == '{' || c == '}' ||
            c == '"') {
          // The ending character is left for the next call, where punctuation becomes its own
          // token and a newline is counted. Counting the newline here as well would shift later
          // line numbers.
          Unget(c);
          break;
        }
        if (c == '\\') {
          if (!Escape()) break;
        } else {
          text_ += (char)c;
        }
        c = Get();
      }
    }
    t.kind = LEX_WORD;
    // The copy measures the text up to its first zero byte, so an octal zero escape ends the word
    // there.
    t.text = file_->CopyString(text_.c_str());
    // Words carry the line on which they end, which differs from the start when a quoted text
    // spans several lines.
    t.line = cur_->line;
    // One huge word would otherwise hold its buffer for the rest of the read. The buffer is
    // released once it exceeds 64000 bytes and the current word is under 4000.
    if (text_.capacity() > 16 * kTextStep && text_.size() < kTextStep) text_.shrink_to_fit();
    return t;
  }

  // ---- grammar

  static bool IsIncludeName(const char* name) {
    // A prefix test over 13 characters, so CFILE_INCLUDES followed by a name and a semicolon works
    // as a single include too.
    return name && std::strncmp(name, "CFILE_INCLUDE", 13) == 0;
  }

  void AddToken(const char* name, const char* value, const LexToken& at) {
    group_->AddChildNoCopy(name, value, at.file, (unsigned)at.line);
  }

  // Applies one lexer token to the tree. Words only collect; a separator turns them into a
  // statement or an include, and an opening brace turns them into the head of a group.
  void Step(const LexToken& t) {
    switch (t.kind) {
      case LEX_WORD:
        // A third word means that a separator is missing. All three words are dropped and
        // collection starts afresh with the next one.
        if (numPending_ == 2) {
          Report(MOXCFILE_MISSING_SEMICOLON, t.file, t.line, "Missing semi-colon");
          numPending_ = 0;
        } else {
          pending_[numPending_++] = t;
        }
        break;

      case LEX_SEPARATOR: {
        int n = numPending_;
        numPending_ = 0;
        // Repeated separators are harmless: the second semicolon in "a b;;" finds no words and
        // adds nothing.
        if (n == 0) break;
        if (cur_->includes) {
          // Inside an includes group the last word is the file to read, so both "x;" and "label
          // x;" include x.
          Include(pending_[n - 1].text, pending_[0].file, pending_[0].line);
        } else if (n == 2 && IsIncludeName(pending_[0].text)) {
          // The current group is not changed by an include, so the included statements become
          // children of the group that holds the include statement.
          Include(pending_[1].text, pending_[0].file, pending_[0].line);
        } else if (n == 2) {
          AddToken(pending_[0].text, pending_[1].text, pending_[0]);
        } else {
          // A lone word is stored as a value, not a name, so Find cannot match it.
          AddToken(nullptr, pending_[0].text, pending_[0]);
        }
        break;
      }

      case LEX_OPEN: {
        int n = numPending_;
        numPending_ = 0;
        if (n > 0 && std::strcmp(pending_[0].text, "CFILE_INCLUDES") == 0) {
          // This brace is tracked by the flag and not by the depth, so its closing brace must
          // clear the flag and leave the depth alone. The flag belongs to one input and does not
          // carry over into the files it includes.
          cur_->includes = true;
          break;
        }
        // A bare brace around a whole file adds no token: "{ a 1; }" puts a directly under the
        // root. Depth 1 is accepted in an included file so that its own outer brace may stand
        // inside that of the main file. Write puts such a brace around an unnamed root, and this
        // case keeps a rewritten file from gaining a level at each round.
        if (n == 0 && group_ == file_ && (depth_ == 0 || (depth_ == 1 && !stack_.empty()))) {
          ++depth_;
          break;
        }
        const LexToken& at = n ? pending_[0] : t;
        MoxCfileToken* g = group_->AddChildNoCopy(n ? pending_[0].text : nullptr,
                                                  n == 2 ? pending_[1].text : nullptr, at.file,
                                                  (unsigned)at.line);
        group_ = g;
        ++depth_;
        break;
      }

      case LEX_CLOSE:
        if (numPending_ > 0) {
          Report(MOXCFILE_MISSING_SEMICOLON, t.file, t.line, "Missing semi-colon");
          numPending_ = 0;
          break;
        }
        if (cur_->includes) {
          cur_->includes = false;
          break;
        }
        if (depth_ == 0) {
          Report(MOXCFILE_EXTRA_CLOSE_BRACE, t.file, t.line, "Extra close brace");
          break;
        }
        CloseGroup();
        break;

      case LEX_EOF: {
        // Only groups opened by the ending input count. If it was included at depth 2 and ends at
        // depth 3, one brace is missing and the two outer groups stay open.
        int missing = depth_ - cur_->depth;
        if (numPending_ > 0) {
          const LexToken& last = pending_[numPending_ - 1];
          Report(MOXCFILE_MISSING_SEMICOLON, last.file, last.line, "Missing semi-colon");
          numPending_ = 0;
          // An included file never leaves groups of its own open in the file
          // that included it.
          while (depth_ > cur_->depth) CloseGroup();
        } else if (missing > 0) {
          Report(MOXCFILE_MISSING_CLOSE_BRACE, t.file, t.line - 1, "Missing %d close brace%s",
                 missing, missing == 1 ? "" : "s");
          while (depth_ > cur_->depth) CloseGroup();
        }
        CloseCurrent(true);
        break;
      }
    }
  }

  // An outer brace that added no token raised the depth without moving the group, so at the root
  // only the depth goes down.
  void CloseGroup() {
    --depth_;
    if (group_ != file_ && group_->parent) group_ = group_->parent;
  }

  MoxCfile* file_;
  std::string variable_;
  int type_;
  MoxCfileReporter* reporter_ = nullptr;
  bool usesDefault_ = false;
  FileState* cur_ = nullptr;
  std::vector<FileState*> stack_;  // suspended including files, most recent last
  std::string text_;

  MoxCfileToken* group_;
  // Open braces over all inputs, which can exceed the number of nested groups because a bare outer
  // brace counts too.
  int depth_ = 0;
  // Words seen since the last separator or brace, at most a name and a value.
  LexToken pending_[2];
  int numPending_ = 0;
};

// ---------------------------------------------------------------------------
// Tokens

MoxCfileToken::MoxCfileToken(MoxCfile* owner, const char* n, const char* v, const char* f,
                             int l)
    : file(owner), name(n), value(v), fileName(f), line(l), numChildren(0), parent(nullptr),
      firstChild(nullptr), lastChild(nullptr), next(nullptr), prev(nullptr) {}

// Frees the descendants but does not detach the token from its parent. Remove a linked token
// through Delete or DeleteChild, or the parent and siblings keep pointers to it.
MoxCfileToken::~MoxCfileToken() { DeleteAllChildren(); }

// Inserts the child behind the given sibling, or at the front when that is null. The child must
// not be linked elsewhere, and the sibling must belong to this token.
void MoxCfileToken::Link(MoxCfileToken* child, MoxCfileToken* after) {
  child->parent = this;
  child->prev = after;
  child->next = after ? after->next : firstChild;
  if (child->next)
    child->next->prev = child;
  else
    lastChild = child;
  if (after)
    after->next = child;
  else
    firstChild = child;
  ++numChildren;
}

// Detaches the token with its subtree intact; the caller then owns it.
void MoxCfileToken::Unlink() {
  MoxCfileToken* p = parent;
  if (!p) return;
  if (prev)
    prev->next = next;
  else
    p->firstChild = next;
  if (next)
    next->prev = prev;
  else
    p->lastChild = prev;
  --p->numChildren;
  parent = next = prev = nullptr;
}

// Deep trees are freed without recursion.
void MoxCfileToken::DeleteAllChildren() {
  std::vector<MoxCfileToken*> work;
  for (MoxCfileToken* c = firstChild; c; c = c->next) work.push_back(c);
  firstChild = lastChild = nullptr;
  numChildren = 0;
  while (!work.empty()) {
    MoxCfileToken* t = work.back();
    work.pop_back();
    for (MoxCfileToken* c = t->firstChild; c; c = c->next) work.push_back(c);
    // Clearing the links before the delete leaves the destructor's own call to this method with
    // nothing to do, which is what keeps the depth of calls constant.
    t->firstChild = t->lastChild = nullptr;
    t->numChildren = 0;
    delete t;
  }
}

void MoxCfileToken::Delete() {
  if (parent) parent->DeleteChild(this);
}

void MoxCfileToken::DeleteChild(MoxCfileToken* child) {
  if (!child || child->parent != this) return;
  child->Unlink();
  delete child;
}

// Stores the pointers as given, so the texts must already be in the pool or otherwise outlive the
// token. AddChild is the variant for text that the caller may discard.
MoxCfileToken* MoxCfileToken::AddChildNoCopy(const char* n, const char* v, const char* f,
                                             unsigned l) {
  MoxCfileToken* t = new MoxCfileToken(file, n, v, f, (int)l);
  Link(t, lastChild);
  return t;
}

MoxCfileToken* MoxCfileToken::AddChild(const char* n, const char* v) {
  return AddChildNoCopy(file->CopyString(n), file->CopyString(v), nullptr, 0);
}

// Places the new token directly behind this one, not at the end of the list. The root has no
// parent and yields null.
MoxCfileToken* MoxCfileToken::AddSibling(const char* n, const char* v) {
  if (!parent) return nullptr;
  MoxCfileToken* t = new MoxCfileToken(file, file->CopyString(n), file->CopyString(v), nullptr, 0);
  parent->Link(t, this);
  return t;
}

// The replaced text stays in the pool until the pool is reset, so pointers to it remain usable but
// repeated changes use up memory.
void MoxCfileToken::SetName(const char* text) { name = file->CopyString(text); }
void MoxCfileToken::SetValueStr(const char* text) { value = file->CopyString(text); }
void MoxCfileToken::SetFile(const char* f, unsigned l) {
  fileName = file->CopyString(f);
  line = (int)l;
}

bool MoxCfileToken::Match(const char* text) const {
  return name && text && std::strcmp(name, text) == 0;
}

// Children without a name are searched first when met; a path that goes on
// with a slash after a child's name continues in that child. Done with an
// explicit stack so that deeply nested files cannot exhaust the call stack.
MoxCfileToken* MoxCfileToken::Find(const char* path) {
  if (!path) return nullptr;
  if (!*path) return this;
  MoxCfileToken* scope = this;
  // Nameless tokens whose children are being searched. When a child list runs out, the search
  // resumes behind the most recent of them.
  std::vector<MoxCfileToken*> open;
  MoxCfileToken* c = scope->firstChild;
  for (;;) {
    if (!c) {
      if (open.empty()) return nullptr;
      c = open.back()->next;
      open.pop_back();
      continue;
    }
    if (!c->name || !*c->name) {
      if (c->firstChild) {
        open.push_back(c);
        c = c->firstChild;
      } else {
        c = c->next;
      }
      continue;
    }
    size_t len = std::strlen(c->name);
    // The whole remaining path is compared first, so a name that contains a slash can be found as
    // it stands.
    if (std::strcmp(c->name, path) == 0) return c;
    if (std::strncmp(c->name, path, len) == 0 && path[len] == '/') {
      // For "db/port", the child db matches with length 2 and the slash at index 2, leaving "port"
      // to be found among its children.
      path += len + 1;
      if (!*path) return c;
      // The search is now committed to this child. If the rest of the path is not in it, a later
      // sibling of the same name is not tried.
      open.clear();
      c = c->firstChild;
      continue;
    }
    c = c->next;
  }
}

char* MoxCfileToken::GetValueStrEnv() {
  if (!value) return nullptr;
  std::string e = ExpandEnv(value);
  // Unchanged text is returned as the stored value itself; otherwise each call adds a fresh copy
  // to the pool.
  if (e == value) return const_cast<char*>(value);
  return file->CopyString(e.c_str());
}

bool MoxCfileToken::GetValueBoolean(char* out) const { return ParseBoolean(value, out); }
bool MoxCfileToken::GetValueInt(int* out) const { return ParseInt(value, out); }
bool MoxCfileToken::GetValueDouble(double* out) const { return ParseDouble(value, out); }
bool MoxCfileToken::GetValueFloat(float* out) const {
  double d;
  if (!ParseDouble(value, &d)) return false;
  *out = (float)d;
  return true;
}

MoxCfileTokenType MoxCfileToken::GetType() const {
  int i;
  double d;
  // Integers are tried first because text such as "3" is a valid double as well. "3" gives the int
  // type, "3.5" the double type, and a null value or "yes" the string type.
  if (ParseInt(value, &i)) return MOXCFILE_INT;
  if (ParseDouble(value, &d)) return MOXCFILE_DOUBLE;
  return MOXCFILE_STRING;
}

void MoxCfileToken::GetChildValues(const char* path, ...) {
  va_list args;
  va_start(args, path);
  // The list ends with a null path or -1 in its place. A -1 passed as a plain
  // int fills only the low 32 bits of the argument slot; the upper half is
  // whatever the caller left there, so only the low half is compared.
  while (path && path != MOXCFILE_END && (uint32_t)(uintptr_t)path != 0xffffffffu) {
    // Type and destination are taken from the list before the lookup, so a path that is not found
    // still leaves the list aligned on the next triple. Its destination keeps the value that the
    // caller put there as a default.
    int type = va_arg(args, int);
    void* dest = va_arg(args, void*);
    MoxCfileToken* t = Find(path);
    if (t && dest) {
      switch (type) {
        case MOXCFILE_BOOLEAN: t->GetValueBoolean((char*)dest); break;
        case MOXCFILE_INT: t->GetValueInt((int*)dest); break;
        case MOXCFILE_FLOAT: t->GetValueFloat((float*)dest); break;
        case MOXCFILE_DOUBLE: t->GetValueDouble((double*)dest); break;
        case MOXCFILE_STRING:
        case MOXCFILE_STRING_ENV: {
          if (!t->value) break;
          char* text = type == MOXCFILE_STRING ? const_cast<char*>(t->value) : t->GetValueStrEnv();
          char** d = (char**)dest;
          // The destination pointer is read before it is written, so the caller must set it to
          // null or to a buffer beforehand.
          if (*d)
            std::strcpy(*d, text);
          else
            *d = text;
          break;
        }
        case MOXCFILE_TOKEN: *(MoxCfileToken**)dest = t; break;
        default: break;
      }
    }
    path = va_arg(args, const char*);
  }
  va_end(args);
}

const char* MoxCfileToken::StrFromBoolean(char v) { return v ? "true" : "false"; }

// The result sits in one static buffer that the next call overwrites, so copy it before converting
// another number.
const char* MoxCfileToken::StrFromInt(int v) {
  static char buf[32];
  std::snprintf(buf, sizeof buf, "%d", v);
  return buf;
}

// %g keeps six significant digits, so 1234567 becomes 1.23457e+06 and reading it back does not
// restore the exact value. The static buffer is reused by the next call.
const char* MoxCfileToken::StrFromDouble(double v) {
  static char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// ---------------------------------------------------------------------------
// Writing

bool MoxCfileToken::WriteStr(FILE* s, int indent, const char* text) {
  if (!text) return true;
  // Empty text needs quotes, as otherwise nothing would be there for the lexer to read as a word.
  if (!*text) return std::fputs("\"\"", s) != EOF;
  if (!std::strpbrk(text, "\t\n\" \\#,;{}")) return std::fputs(text, s) != EOF;
  const int base = indent > 30 ? 0 : indent;
  std::string out = "\"";
  size_t lineStart = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c; break;
    }
    // Long text is folded after a blank, tab or newline once the line reaches 70 columns; at
    // indent 10 that is after 60 characters. It is not folded in front of a space, because the
    // reader drops blanks at the start of a continued line and the space would be lost.
    if ((c == ' ' || c == '\t' || c == '\n') && p[1] != ' ' &&
        base + (int)(out.size() - lineStart) >= 70) {
      out += "\\\n";
      for (int i = 0; i < indent / 8; ++i) out += '\t';
      for (int i = 0; i < indent % 8; ++i) out += ' ';
      lineStart = out.size();
    }
  }
  out += '"';
  return std::fwrite(out.data(), 1, out.size(), s) == out.size();
}

namespace {

// Writes a leaf as a complete statement and a token with children up to its opening brace, which
// WriteTail must close. A token with no name, value or children leaves no trace.
bool WriteHead(MoxCfileToken* t, FILE* s, int indent) {
  if (!t->name && !t->value && !t->firstChild) return true;
  if (indent && !WriteIndent(s, indent)) return false;
  if (t->name && !MoxCfileToken::WriteStr(s, indent + 2, t->name)) return false;
  if (t->name && t->value && std::fputc(' ', s) == EOF) return false;
  if (t->value && !MoxCfileToken::WriteStr(s, indent + 2, t->value)) return false;
  if (!t->firstChild) return std::fputs(";\n", s) != EOF;
  return std::fputs((t->name || t->value) ? " {\n" : "{\n", s) != EOF;
}

bool WriteTail(FILE* s, int indent) {
  if (indent && !WriteIndent(s, indent)) return false;
  return std::fputs("}\n", s) != EOF;
}

}  // namespace

// Walks the subtree in order with a stack of open groups instead of recursion, so deep trees do
// not use up the call stack. Any failed write ends the walk with false and leaves partial output.
bool MoxCfileToken::Write(FILE* s, int indent) {
  struct Frame {
    MoxCfileToken* tok;
    int indent;
  };
  if (!WriteHead(this, s, indent)) return false;
  if (!firstChild) return true;
  std::vector<Frame> open;
  open.push_back({this, indent});
  MoxCfileToken* c = firstChild;
  while (!open.empty()) {
    if (c) {
      int ind = open.back().indent + 2;
      if (!WriteHead(c, s, ind)) return false;
      if (c->firstChild) {
        open.push_back({c, ind});
        c = c->firstChild;
      } else {
        c = c->next;
      }
    } else {
      Frame f = open.back();
      open.pop_back();
      if (!WriteTail(s, f.indent)) return false;
      // After a group is closed, its next sibling follows. The siblings of the starting token are
      // not part of this subtree, so the walk ends there.
      c = f.tok == this ? nullptr : f.tok->next;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// File object

MoxCfile::MoxCfile()
    : MoxCfileToken(this, nullptr, nullptr, nullptr, 0), poolFree_(0), poolNext_(nullptr),
      parser_(nullptr) {}

// The children are freed here, so the base destructor that runs afterwards finds an empty list.
MoxCfile::~MoxCfile() {
  delete parser_;
  DeleteAllChildren();
  ResetPool();
  for (std::string* s : fileNames_) delete s;
}

// Hands out space from the current chunk; text never moves, so the pointer holds until ResetPool.
// Null input or a failed allocation gives null.
char* MoxCfile::CopyString(const char* text) {
  if (!text) return nullptr;
  size_t len = std::strlen(text) + 1;
  if (len > poolFree_) {
    // Text longer than a chunk gets one of exactly its own size. Whatever was left in the previous
    // chunk is abandoned: with 10 bytes free, a 14-byte request starts a new chunk.
    size_t size = len > kPoolChunk ? len : kPoolChunk;
    char* chunk = (char*)std::malloc(size);
    if (!chunk) return nullptr;
    chunks_.push_back(chunk);
    poolNext_ = chunk;
    poolFree_ = size;
  }
  char* p = poolNext_;
  std::memcpy(p, text, len);
  poolNext_ += len;
  poolFree_ -= len;
  return p;
}

// Invalidates every text handed out by CopyString, so the tokens that use them must be deleted
// first.
void MoxCfile::ResetPool() {
  for (char* c : chunks_) std::free(c);
  chunks_.clear();
  poolFree_ = 0;
  poolNext_ = nullptr;
}

// Each name is a separate heap string, so growing the list does not move it. The names stay out of
// the pool because an open scan still needs them after ResetPool.
const char* MoxCfile::KeepFileName(const char* n) {
  for (std::string* s : fileNames_)
    if (*s == n) return s->c_str();
  fileNames_.push_back(new std::string(n));
  return fileNames_.back()->c_str();
}

bool MoxCfile::Read(const char* n, bool search, const char* variable, int type,
                    MoxCfileReporter* reporter) {
  if (!n) return false;
  fileName = KeepFileName(n);
  line = 0;
  MoxCfileParser parser(this, variable, type, reporter);
  if (!parser.Start(n, search)) return false;
  // Syntax problems go to the reporter alone: the result is true once the main file could be
  // opened. Existing children are kept, so a second read adds to the tree.
  parser.Run(false);
  return true;
}

bool MoxCfile::ReadFile(const char* n, MoxCfileReporter* reporter) {
  return Read(n, false, nullptr, MOXCFILE_SEARCH_ALL, reporter);
}

bool MoxCfile::ReadCfile(const char* n) {
  return Read(n, true, nullptr, MOXCFILE_SEARCH_ALL, nullptr);
}

bool MoxCfile::ReadUseEnvPath(const char* n, const char* variable, MoxCfileSearchType type,
                              MoxCfileReporter* reporter) {
  return Read(n, true, variable, (int)type, reporter);
}

// Begins a scan and loads the first top-level item, dropping any earlier scan. A reporter passed
// in must live until the scan ends, as later ScanGroup calls use it.
bool MoxCfile::ScanFile(const char* n, MoxCfileReporter* reporter) {
  delete parser_;
  parser_ = nullptr;
  if (!n) return false;
  DeleteAllChildren();
  fileName = KeepFileName(n);
  line = 0;
  parser_ = new MoxCfileParser(this, nullptr, MOXCFILE_SEARCH_ALL, reporter);
  if (!parser_->Start(n, true)) {
    delete parser_;
    parser_ = nullptr;
    return false;
  }
  // The parser is finished, but an item can still be present: a group left open at the end of the
  // file is closed and delivered along with it. The result therefore depends on the children and
  // not on Run.
  if (!parser_->Run(true)) {
    delete parser_;
    parser_ = nullptr;
  }
  return numChildren > 0;
}

bool MoxCfile::ScanGroup() {
  if (!parser_) return false;
  // Tokens go before the pool that holds their texts. Everything taken from the previous item,
  // pointers to values included, ends here, so copy what is needed before calling again.
  DeleteAllChildren();
  ResetPool();
  if (!parser_->Run(true)) {
    delete parser_;
    parser_ = nullptr;
  }
  return numChildren > 0;
}

bool MoxCfile::WriteFile(const char* n) {
  if (!n || !*n) return false;
  if (std::strcmp(n, "stdout") == 0 || std::strcmp(n, "stderr") == 0) {
    // The fourth character tells the two names apart: 'o' in stdout, 'e' in stderr.
    FILE* s = n[3] == 'o' ? stdout : stderr;
    // Buffered output can fail as late as the flush, so its result counts as part of the write.
    if (!Write(s, 0) || std::fflush(s) != 0) {
      MoxOutput.Err("Not enough disk space to write file\n");
      return false;
    }
    return true;
  }
  // Each write has a temporary of its own, so a concurrent writer can
  // neither remove it nor rename it away: the rename puts this write's whole
  // contents in place, or the old file stays. The temporary of a writer that
  // died before its rename is left.
  moxfile::Replacement replacement;
  FILE* f = replacement.Add(n);
  if (!f) {
    MoxOutput.Err("Can't write %s\n", replacement.Temporary().c_str());
    return false;
  }
  // Whatever fails, the file named stays as it was and the temporary goes.
  if (!Write(f, 0) || !replacement.Commit()) {
    MoxOutput.Err("Not enough disk space to write %s\n", replacement.Temporary().c_str());
    return false;
  }
  return true;
}

bool MoxCfile::WriteUseEnvPath(const char* n, const char* variable, MoxCfileSearchType type) {
  if (!n || !*n) return false;
  char* path = nullptr;
  if (!path_do(n, variable ? variable : kDefaultVariable, (int)type, &AnyPath, 0, &path))
    return false;
  // The found path goes through WriteFile, so the same replacement of the old file applies here.
  bool ok = WriteFile(path);
  std::free(path);
  return ok;
}
