// Fatal problem report of the JNI module and the checks that lead to it.
//
// A failed check, like every internal failure the module cannot survive,
// ends in __ULV_ProblemReport: it writes the report to a read-only file
// (ULV_<pid>_00000000_<date>_<time>.log in $TEMP, $TMP, the working
// directory or /tmp) and to standard error, then aborts the process.
#ifndef QUOR3J_SUPPORT_PROBLEMREPORT_H
#define QUOR3J_SUPPORT_PROBLEMREPORT_H

// Builds and writes the report, then ends the process; it never returns on
// Linux. detail, file and format may be null; line 0 leaves the line
// out. stackTrace, interactive and context are accepted for the callers'
// sake and ignored here. The problem text is cut at 511 bytes, the report at
// 40960 bytes.
#ifdef _WIN32
// On Windows the report is shown in a message box: it returns true when the
// user asked to debug, false when the user asked to go on, and otherwise
// ends the process.
bool __ULV_ProblemReport(const char* title, const char* detail, const char* file, int line, bool stackTrace,
                         bool interactive, void* context, const char* format, ...);
#else
[[noreturn]] bool __ULV_ProblemReport(const char* title, const char* detail, const char* file, int line,
                                      bool stackTrace, bool interactive, void* context, const char* format,
                                      ...);
#endif

// The title of every report the module writes.
#define QUOR3JNI_FAILURE_TITLE "QUOR3JNI Internal failure"

// Reports a failed check whose failure text is `text` (a string literal) and
// whose description is `detail` (or null). The failure text is passed as the
// argument of "%s", never as the format, so a '%' in a checked expression
// prints as written.
#ifdef _WIN32
// A user who asks to debug breaks into the debugger where the check failed.
#define QUOR3JNI_CHECK_FAILED(detail, text)                                                              \
  do {                                                                                                   \
    if (__ULV_ProblemReport(QUOR3JNI_FAILURE_TITLE, detail, __FILE__, __LINE__, true, true, nullptr, "%s", \
                            text))                                                                       \
      __debugbreak();                                                                                    \
  } while (0)
#else
#define QUOR3JNI_CHECK_FAILED(detail, text)                                                          \
  __ULV_ProblemReport(QUOR3JNI_FAILURE_TITLE, detail, __FILE__, __LINE__, true, true, nullptr, "%s", \
                      text)
#endif

// Checks active in every build. The failure text is the macro name, "( ",
// the expression as written, " )" and " failed".
#define QUOR3JNI_VERIFY(expression)                                                        \
  do {                                                                                     \
    if (!(expression)) QUOR3JNI_CHECK_FAILED(nullptr, "QUOR3JNI_VERIFY( " #expression " ) failed"); \
  } while (0)

#define QUOR3JNI_ASSERT(expression)                                                        \
  do {                                                                                     \
    if (!(expression)) QUOR3JNI_CHECK_FAILED(nullptr, "QUOR3JNI_ASSERT( " #expression " ) failed"); \
  } while (0)

// A QUOR3JNI_VERIFY that also carries a description, shown first.
#define QUOR3JNI_VERIFY_DESCRIBED(expression, description)                                       \
  do {                                                                                           \
    if (!(expression)) QUOR3JNI_CHECK_FAILED(description, "QUOR3JNI_VERIFY( " #expression " ) failed"); \
  } while (0)

// An internal failure that is not a check: its fixed text is the report's
// detail, and there is no format.
#ifdef _WIN32
#define QUOR3JNI_FAILURE(text)                                                                              \
  do {                                                                                                      \
    if (__ULV_ProblemReport(QUOR3JNI_FAILURE_TITLE, text, __FILE__, __LINE__, true, true, nullptr, nullptr)) \
      __debugbreak();                                                                                       \
  } while (0)
#else
#define QUOR3JNI_FAILURE(text) \
  __ULV_ProblemReport(QUOR3JNI_FAILURE_TITLE, text, __FILE__, __LINE__, true, true, nullptr, nullptr)
#endif

#endif
