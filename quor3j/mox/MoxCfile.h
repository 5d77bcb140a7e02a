// Configuration files ("cfiles"): a tree of named, valued tokens nested by
// braces, read from text files found on a search path and written back.
#ifndef QUOR3J_MOX_MOXCFILE_H
#define QUOR3J_MOX_MOXCFILE_H

#include <cstdio>
#include <string>
#include <vector>

class MoxCfile;
class MoxCfileParser;

// Problems met while reading. Kind 6 is ours: an include that would loop back
// into a file already being read, or that nests too deep, is refused.
enum MoxCfileError {
  MOXCFILE_FILE_NOT_FOUND = 0,
  MOXCFILE_MISSING_SEMICOLON = 1,
  MOXCFILE_EXTRA_CLOSE_BRACE = 2,
  MOXCFILE_MISSING_CLOSE_BRACE = 3,
  MOXCFILE_UNCLOSED_QUOTE = 5,
  MOXCFILE_INCLUDE_REFUSED = 6
};

enum MoxCfileInfo { MOXCFILE_FILE_OPENED = 0, MOXCFILE_FILE_CLOSED = 1 };

// Value types of GetChildValues and GetType.
enum MoxCfileTokenType {
  MOXCFILE_BOOLEAN = 0,   // char
  MOXCFILE_INT = 1,       // int
  MOXCFILE_FLOAT = 2,     // float
  MOXCFILE_DOUBLE = 3,    // double
  MOXCFILE_STRING = 4,    // char* (null: gets the pool text; else copied into it)
  MOXCFILE_STRING_ENV = 5,  // as 4, with $NAME references expanded
  MOXCFILE_TOKEN = 6      // MoxCfileToken*
};

// Directory search over a path list (see path_do). Adding
// MOXCFILE_SEARCH_LIST makes the variable argument the list itself.
enum MoxCfileSearchType {
  MOXCFILE_SEARCH_ALL = 0,
  MOXCFILE_SEARCH_REVERSE = 1,
  MOXCFILE_SEARCH_FIRST = 2,
  MOXCFILE_SEARCH_BUT_FIRST = 3,
  MOXCFILE_SEARCH_LIST = 256
};

// Terminator of the GetChildValues argument list (a null path ends it too).
#define MOXCFILE_END ((const char*)-1)

// Receiver of reading problems; the base class prints errors through
// MoxOutput and ignores the information calls.
class MoxCfileReporter {
 public:
  virtual ~MoxCfileReporter();
  virtual void Error(MoxCfileError kind, const char* text, const char* file, int line);
  virtual void Info(MoxCfileInfo kind, const char* name, const char* path);
};

class MoxCfileToken {
 public:
  MoxCfile* file;          // owning file object (the root points to itself)
  const char* name;        // null when the token has no name
  const char* value;       // null when the token has no value
  const char* fileName;    // where the token was read (null when added by program)
  int line;
  int numChildren;
  MoxCfileToken* parent;
  MoxCfileToken* firstChild;
  MoxCfileToken* lastChild;
  MoxCfileToken* next;
  MoxCfileToken* prev;

  MoxCfileToken(MoxCfile* owner, const char* name, const char* value, const char* fileName,
                int line);
  virtual ~MoxCfileToken();
  MoxCfileToken(const MoxCfileToken&) = delete;
  MoxCfileToken& operator=(const MoxCfileToken&) = delete;

  MoxCfileToken* Find(const char* path);
  bool Match(const char* text) const;

  char* GetValueStrEnv();
  bool GetValueBoolean(char* out) const;
  bool GetValueInt(int* out) const;
  bool GetValueFloat(float* out) const;
  bool GetValueDouble(double* out) const;
  MoxCfileTokenType GetType() const;
  // Triples (const char* path, MoxCfileTokenType type, void* destination),
  // ended by a null path or MOXCFILE_END.
  void GetChildValues(const char* path, ...);

  void SetName(const char* text);
  void SetValueStr(const char* text);
  void SetFile(const char* fileName, unsigned line);

  MoxCfileToken* AddChild(const char* name, const char* value);
  MoxCfileToken* AddChildNoCopy(const char* name, const char* value, const char* fileName,
                                unsigned line);
  MoxCfileToken* AddSibling(const char* name, const char* value);

  void Delete();
  void DeleteChild(MoxCfileToken* child);
  void DeleteAllChildren();

  static const char* StrFromBoolean(char value);
  static const char* StrFromInt(int value);
  static const char* StrFromDouble(double value);

  bool Write(FILE* stream, int indent);
  static bool WriteStr(FILE* stream, int indent, const char* text);

 protected:
  void Link(MoxCfileToken* child, MoxCfileToken* after);
  void Unlink();
};

class MoxCfile : public MoxCfileToken {
 public:
  MoxCfile();
  ~MoxCfile() override;

  bool ReadFile(const char* name, MoxCfileReporter* reporter = nullptr);
  bool ReadCfile(const char* name);
  bool ReadUseEnvPath(const char* name, const char* variable, MoxCfileSearchType type,
                      MoxCfileReporter* reporter = nullptr);
  bool ScanFile(const char* name, MoxCfileReporter* reporter = nullptr);
  bool ScanGroup();

  bool WriteFile(const char* name);
  bool WriteUseEnvPath(const char* name, const char* variable, MoxCfileSearchType type);

  char* CopyString(const char* text);

  // Longest include chain: the main file plus this many nested includes.
  static constexpr int kMaxIncludeDepth = 32;

 private:
  friend class MoxCfileParser;
  bool Read(const char* name, bool search, const char* variable, int type,
            MoxCfileReporter* reporter);
  void ResetPool();
  const char* KeepFileName(const char* name);

  std::vector<char*> chunks_;
  size_t poolFree_;
  char* poolNext_;
  MoxCfileParser* parser_;
  std::vector<std::string*> fileNames_;  // names of files read; live as long as the object
};

#endif
