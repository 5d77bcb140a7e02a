// Decisions and texts of the Windows port layer that need no Windows call:
// exception names and filter decisions, the problem report's text and
// buttons, the report file's name, the loopback pair's port search, the
// made-once state of the named locks and the user-name copy. The Windows
// pieces (quor3j/win32/) feed them what the system answers; the functions
// that ask the system (message box, debugger check, socket-library start)
// are replaceable, so tests choose the answers.
#ifndef QUOR3J_WINCORE_WINCORE_H
#define QUOR3J_WINCORE_WINCORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The name of a structured-exception code, or "" for a code not in the table.
const char* ULV_exceptionName(unsigned code);

namespace q3win {

// ---- Exception filter -------------------------------------------------------

constexpr unsigned kAccessViolation = 0xC0000005u;
constexpr unsigned kMisalignment = 0x80000002u;
constexpr unsigned kBreakpoint = 0x80000003u;
constexpr unsigned kSingleStep = 0x80000004u;
constexpr unsigned kArrayBounds = 0xC000008Cu;
constexpr unsigned kFloatDenormal = 0xC000008Du;
constexpr unsigned kFloatInexact = 0xC000008Fu;
constexpr unsigned kFloatUnderflow = 0xC0000093u;

// What the filter does with an exception before any report.
enum class FilterStep {
  ContinueExecution,  // -1: mask the floating-point exception and run on
  ContinueSearch,     // 0: let the debugger take it
  Report,             // show the report and act on the answer
};

// The step for `code`. `repeatAtSameAddress` is true when the last exception
// continued on this thread was the same code at the same address: running
// it again would fault for ever, so it is reported.
FilterStep filterStep(unsigned code, bool debuggerAttached, bool repeatAtSameAddress);

// The filter value after a report: the user asked to debug gives 0 (continue
// the search), to continue gives 1 (run the guard's handler).
int filterValueAfterReport(bool userAskedToDebug);

// The SSE control and status word with the exception of a continued
// floating-point code masked and its flag cleared (denormal, inexact,
// underflow); other codes leave it as it is.
uint32_t maskedMxcsr(unsigned code, uint32_t mxcsr);

// The x87 control word (mask) and status word (flags) handled the same way.
void maskX87(unsigned code, uint16_t* control, uint16_t* status);

// "0x" followed by 2 x pointer-size upper-case hexadecimal digits.
// `out` holds at least 2 + 2 * sizeof(void*) + 1 bytes.
void formatAddress(char* out, size_t size, uintptr_t address);

// The exception's report text: "Exception \"<name>\" (0x<code>) occured at
// <address>", and for an access violation with parameters ": memory at
// <address> cannot be read" (access kind 0) or "written". Cut to `size`.
void exceptionText(char* out, size_t size, unsigned code, uintptr_t address, size_t parameterCount,
                   uintptr_t accessKind, uintptr_t inaccessibleAddress);

// ---- Problem report ---------------------------------------------------------

enum class Buttons { AbortRetryIgnore, RetryCancel, Ok };
enum class Answer { Abort, Retry, Ignore, Cancel, Ok, NotShown };
enum class Outcome { Debug, Continue, EndProcess };

constexpr int kReportArea = 40960;   // the report text, with its zero
constexpr int kFormattedArea = 512;  // the caller's formatted text
constexpr int kPathArea = 260;       // a report file's name, with its zero
constexpr int kEndProcessCode = -3;  // exit code after Abort, Cancel or OK
constexpr const char* kReportCaption = "QUOR3JNI Internal Failure";
constexpr const char* kExceptionTitle = "QUOR3JNI Exception Handler";

// One walked frame of a stack trace; a null text is unknown.
struct Frame {
  uintptr_t address;
  const char* module;
  const char* symbol;
  long displacement;
  const char* sourceFile;
  long sourceLine;
};

// Appends "\n\nStack Trace:" and one line per frame to `text` (a zero-ended
// text in an area of `textSize` bytes), at most 16 frames, each only while
// the text plus the line plus 512 stays below textSize; " <unavailable>"
// when there is no frame.
void appendStackTrace(char* text, int textSize, const Frame* frames, int frameCount);

// What the report needs from the system. Every function is replaceable.
struct ReportSystem {
  const char* application;  // the executable's name after its last backslash
  unsigned processId;
  unsigned threadId;
  bool (*debuggerAttached)();
  // Appends a stack trace starting from `context` (null: the caller); false
  // when no trace can be made (the text is then untouched).
  bool (*stackTrace)(char* text, const void* context, int textSize);
  // Writes the text to a new report file and names it in path (kPathArea).
  bool (*saveReportFile)(char* path, const char* text);
  Answer (*messageBox)(const char* text, const char* caption, Buttons buttons);
};

// The buttons and the prompt line for `ask` and the debugger's presence.
Buttons reportButtons(bool ask, bool debuggerAttached);
const char* reportPrompt(Buttons buttons);

// Retry debugs, Ignore continues, anything else ends the process.
Outcome reportOutcome(Answer answer);

// Builds the report's text into `text` (kReportArea bytes) without the stack
// trace, the saved-file line and the prompt. `formatted` is the caller's
// formatted text or null when there was no format.
void reportText(char* text, int textSize, const char* title, const char* application,
                unsigned processId, unsigned threadId, const char* problem, const char* file,
                int line, const char* formatted);

// The whole report: text, stack trace, file, message box, outcome. The
// process end itself is the caller's.
Outcome problemReport(const ReportSystem& system, const char* title, const char* problem,
                      const char* file, int line, bool withStack, bool ask, const void* context,
                      const char* formatted);

// ---- Report file name -------------------------------------------------------

// Where the report file may go, in order of preference; null or empty is
// absent. The working folder arrives as the system gave it.
struct ReportPlaces {
  const char* temp;
  const char* tmp;
  const char* workingFolder;
  const char* executablePath;  // full file name of the executable
};

// The report file's name into `path` (kPathArea bytes):
// <folder>\<base>_<pid>_<tid>_<yyyymmdd>_<hhmmss>.log. A folder whose name
// would not fit is skipped, never cut. False when no folder serves.
bool reportFileName(char* path, int pathSize, const ReportPlaces& places, unsigned processId,
                    unsigned threadId, const struct tm& localTime);

// ---- Loopback pair port search ---------------------------------------------

// Tries to bind the listening socket to `port`; true when bound.
using BindFn = bool (*)(void* context, int port);

// Searches a port for the pair's listener: a first port outside
// [lowPort, highPort] starts at lowPort; a failed bind moves to the next
// port, wrapping to lowPort past highPort; gives up after highPort - lowPort
// failed binds. On success *port holds the bound port.
bool searchPort(int* port, int lowPort, int highPort, BindFn bind, void* context);

// ---- Locks made on first use -----------------------------------------------

// 0 not made, 1 being made, 2 made. Exactly one caller runs `make`; the
// others yield until it has finished. Once made the state stays 2.
void makeOnce(std::atomic<int32_t>& state, void (*make)(), void (*yield)());

// ---- User name --------------------------------------------------------------

constexpr int kUserNameArea = 80;

// Copies the looked-up name (null or empty when the look-up failed: the empty
// name) into `name`, at most size - 1 characters, always ended. Null `name`
// or a size below 1 gives null.
char* copyUserName(char* name, int size, const char* lookedUp);

// ---- Daemon start -------------------------------------------------------------

// One argument in the Windows command-line form that CommandLineToArgvW and
// the C run time read back as exactly `argument`: as it is when it is not
// empty and has no space, tab, newline, vertical tab or double quote; else in
// double quotes, each quote escaped with a backslash and the backslashes
// before a quote or the closing quote doubled.
std::string quoteArgument(const std::string& argument);

// The daemon's command line: the program, "-listen" and the daemon text,
// each one argument.
std::string daemonCommandLine(const char* program, const char* daemonText);

// ---- Paths ------------------------------------------------------------------

// The parts of a path list: split on semicolons and newlines only (a colon
// belongs to "C:\x"); empty parts are left out.
std::vector<std::string> splitPathList(const std::string& list);

// Whether a name is tried as given rather than joined to the folders of a
// list: it begins with a slash or a backslash (a root, or a share such as
// "\\host\share"), with "./", or with a drive letter, a colon and a slash or
// backslash ("C:\x").
bool isPathAsGiven(const std::string& path);

// folder + "\" + name; no second backslash when the folder ends with one
// (or with '/'), and `name` alone for an empty folder.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace q3win

#endif
