// Console output of the messaging API: every error, warning and trace text
// goes through the one process-wide object MoxOutput, either to an attached
// log or to the standard streams, one call at a time under MoxOutputLock.
#ifndef QUOR3J_MOX_MOXOUTPUT_H
#define QUOR3J_MOX_MOXOUTPUT_H

#include <cstdarg>
#include <cstdio>

class MoxLog;  // log file, mox/MoxLog.h

// How the console reaches the print core of an attached log without
// depending on the log class: the log module installs a writer that hands the
// line (type 0 information, 2 error; code 0; no echo) to MoxLog::DoPrint.
// A report that the log makes through MoxOutput while the console is already
// writing on the same thread never goes back into a log: it is written
// straight to the console's err (or out) stream.
typedef void (*MoxPrintLogWriter)(MoxLog* log, int type, int code, const char* format,
                                  va_list args);

class MoxPrint {
 public:
  MoxLog* log;  // not owned; null when no log is attached
  FILE* err;    // error text; standard error after construction
  FILE* out;    // normal text; standard output after construction

  MoxPrint();

  void Err(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Out(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Installs the writer used for an attached log; returns the previous one.
  static MoxPrintLogWriter SetLogWriter(MoxPrintLogWriter writer);

  struct GlobalTag {};
  explicit MoxPrint(GlobalTag);

 private:
  void Write(int type, FILE*& stream, FILE* fallback, const char* format, va_list args);
};

extern MoxPrint MoxOutput;

#endif
