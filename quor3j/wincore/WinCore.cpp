/*
 * Turns raw exception codes, walked frames, ports, paths and names into decisions and bounded
 * text, leaving system calls to function pointers that the caller supplies. For a failure,
 * problemReport is the hub: it builds the text, lets the system add a trace and save the text,
 * then picks buttons, shows the box and maps the answer to an outcome. The exception functions
 * stand beside it and share the code table and the floating-point flag lookup. Texts go into
 * caller-owned areas and are cut, not overrun. Apart from the constant table no state is kept
 * here; makeOnce works on an atomic owned by its caller.
 */
#include "wincore/WinCore.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

struct NamedCode {
  unsigned code;
  const char* name;
};

// The tests compare these texts letter for letter, down to the trailing space of 0xC0000025, and
// exceptionText prints them between quotes, so editing one changes the report.
constexpr NamedCode kExceptionNames[] = {
    {0x80000001u, "Guard page"},
    {0x80000002u, "Datatype Misalignment"},
    {0x80000003u, "Breakpoint"},
    {0x80000004u, "Single Step"},
    {0xC0000005u, "Access Violation"},
    {0xC0000006u, "Cannot load memory page"},
    {0xC0000008u, "Invalid handle"},
    {0xC000001Du, "Attempt to execute an invalid instruction"},
    {0xC0000025u, "Execution cannot be continued "},
    {0xC000008Cu, "Array Bounds Exceeded"},
    {0xC000008Du, "Floating Point Denormal Operand"},
    {0xC000008Eu, "Floating Point Division By Zero"},
    {0xC000008Fu, "Floating Point Inexact Result"},
    {0xC0000090u, "Floating Point Invalid Operation"},
    {0xC0000091u, "Floating Point Overflow"},
    {0xC0000092u, "Stack Corrupted as a result of a Floating Point operation"},
    {0xC0000093u, "Floating Point Underflow"},
    {0xC0000094u, "Integer Division by Zero"},
    {0xC0000095u, "Integer Overflow"},
    {0xC0000096u, "Attempt to execute a priviliged instruction"},
    {0xC00000FDu, "Stack overflow"},
    {0xE06D7363u, "C++ exception"},
};

// Appends `piece` to the zero-ended text in an area of `size` bytes, cutting
// what does not fit.
void append(char* text, size_t size, const char* piece) {
  // A size of 0 has to leave first, because size - 1 below would wrap round to a huge value.
  if (size == 0 || piece == nullptr) return;
  size_t used = strnlen(text, size - 1);
  // One byte is kept back for the closing zero. With size 10 and 8 characters in use, room is 1,
  // so "abcd" adds just "a" and the zero lands at index 9. A full text gives room 0 and stays as
  // it is.
  size_t room = size - 1 - used;
  size_t n = strnlen(piece, room);
  memcpy(text + used, piece, n);
  text[used + n] = '\0';
}

// Must name the same codes as floatFlagBit: a code continued here but without a flag bit there
// would be resumed with its exception still unmasked and fault again.
bool isContinuedFloat(unsigned code) {
  return code == q3win::kFloatDenormal || code == q3win::kFloatInexact ||
         code == q3win::kFloatUnderflow;
}

// The flag bit of a continued floating-point code in the SSE and x87 status
// words (the masks sit 7 bits higher in MXCSR, at the same bit in the x87
// control word).
unsigned floatFlagBit(unsigned code) {
  // The bits are 0x02, 0x10 and 0x20. The default of 0 tells maskedMxcsr and maskX87 to leave
  // their words alone.
  switch (code) {
    case q3win::kFloatDenormal:
      return 1u << 1;
    case q3win::kFloatUnderflow:
      return 1u << 4;
    case q3win::kFloatInexact:
      return 1u << 5;
    default:
      return 0;
  }
}

}  // namespace

// A linear search for an exact match. The result is a constant string that the caller must not
// free, and an unknown code gives "" rather than null, so exceptionText can print it unchecked.
const char* ULV_exceptionName(unsigned code) {
  for (const NamedCode& entry : kExceptionNames)
    if (entry.code == code) return entry.name;
  return "";
}

namespace q3win {

FilterStep filterStep(unsigned code, bool debuggerAttached, bool repeatAtSameAddress) {
  // Tested before the debugger, so a first inexact result is masked and resumed even with a
  // debugger attached. Only the repeat at the same address changes that.
  if (isContinuedFloat(code))
    return repeatAtSameAddress ? FilterStep::Report : FilterStep::ContinueExecution;
  // Without a debugger nobody would take the breakpoint or single step, so both fall through to
  // the report.
  if ((code == kBreakpoint || code == kSingleStep) && debuggerAttached)
    return FilterStep::ContinueSearch;
  return FilterStep::Report;
}

int filterValueAfterReport(bool userAskedToDebug) { return userAskedToDebug ? 0 : 1; }

uint32_t maskedMxcsr(unsigned code, uint32_t mxcsr) {
  uint32_t flag = floatFlagBit(code);
  // Sets the mask and clears the flag in one value. Underflow has flag 0x10 and mask 0x10 << 7 =
  // 0x800, so 0x0794 becomes 0x0F84: bit 11 is set, bit 4 is cleared and the unrelated bit 2
  // stays.
  return flag == 0 ? mxcsr : ((mxcsr | (flag << 7)) & ~flag);
}

// Works in place on both words, so neither pointer may be null when the code is one of the three
// continued ones. For inexact, control 0x0000 becomes 0x0020 and status 0x80A0 becomes 0x0000.
void maskX87(unsigned code, uint16_t* control, uint16_t* status) {
  uint16_t flag = static_cast<uint16_t>(floatFlagBit(code));
  if (flag == 0) return;
  *control = static_cast<uint16_t>(*control | flag);
  // Clearing the flag also clears the summary and busy bits that it raised.
  *status = static_cast<uint16_t>(*status & ~(flag | 0x0080u | 0x8000u));
}

void formatAddress(char* out, size_t size, uintptr_t address) {
  // The width follows the pointer size, so 0x401000 prints as 0x0000000000401000 in a 64-bit build
  // and as 0x00401000 in a 32-bit one.
  snprintf(out, size, "0x%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)), address);
}

void exceptionText(char* out, size_t size, unsigned code, uintptr_t address, size_t parameterCount,
                   uintptr_t accessKind, uintptr_t inaccessibleAddress) {
  if (size == 0) return;
  // Room for "0x", two digits for each pointer byte and the closing zero: 19 bytes with 8-byte
  // pointers.
  char at[2 + 2 * sizeof(void*) + 1];
  formatAddress(at, sizeof at, address);
  snprintf(out, size, "Exception \"%s\" (0x%X) occured at %s", ULV_exceptionName(code), code, at);
  // The two address parameters mean something for an access violation alone, and just when the
  // exception carried at least two, so other codes end after the place.
  if (code == kAccessViolation && parameterCount >= 2) {
    char where[sizeof at];
    formatAddress(where, sizeof where, inaccessibleAddress);
    // The longest tail has 48 characters with 8-byte pointers (12 + 18 + 11 + 7), so 64 bytes hold
    // it whole. Any cut comes from append, at the end of the caller's area.
    char tail[64];
    snprintf(tail, sizeof tail, ": memory at %s cannot be %s", where,
             accessKind == 0 ? "read" : "written");
    append(out, size, tail);
  }
}

void appendStackTrace(char* text, int textSize, const Frame* frames, int frameCount) {
  if (textSize <= 0) return;
  const size_t size = static_cast<size_t>(textSize);
  append(text, size, "\n\nStack Trace:");
  // Capped before the loop, so frames past the sixteenth are not read. A count of 0 or less takes
  // the branch below and leaves `frames` untouched, which may then be null.
  if (frameCount > 16) frameCount = 16;
  if (frameCount <= 0) {
    append(text, size, " <unavailable>");
    return;
  }
  for (int i = 0; i < frameCount; ++i) {
    const Frame& f = frames[i];
    // The .260 limits keep a line below this size: even with each text at its limit and the
    // longest numbers it stays under 900 characters.
    char line[1200];
    char at[2 + 2 * sizeof(void*) + 1];
    formatAddress(at, sizeof at, f.address);
    int n = snprintf(line, sizeof line, "\n%s  %.260s", at,
                     f.module != nullptr ? f.module : "<unknown module>");
    // snprintf returns the length it wanted, not the length it wrote, so n is compared with the
    // area before it serves as an offset. Otherwise line + n could point past the end and the
    // remaining size would wrap.
    if (f.symbol != nullptr && n > 0 && static_cast<size_t>(n) < sizeof line) {
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ": %.260s()", f.symbol);
      if (f.displacement != 0 && static_cast<size_t>(n) < sizeof line)
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " + %ld bytes",
                      f.displacement);
    }
    if (f.sourceLine != 0 && f.sourceFile != nullptr && n > 0 &&
        static_cast<size_t>(n) < sizeof line)
      snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n           %.260s, line %ld",
               f.sourceFile, f.sourceLine);
    // Each line added leaves at least 512 characters free. The saved-file line (17 plus a path of
    // up to 259) and the longest prompt (57) need 333 of them. Returning instead of skipping keeps
    // the trace without gaps: a shorter later frame is not put after a missing one.
    if (strnlen(text, size) + strlen(line) + 512 >= size) return;
    append(text, size, line);
  }
}

Buttons reportButtons(bool ask, bool debuggerAttached) {
  // Without a question there is a lone OK button, and reportOutcome turns OK into the end of the
  // process.
  if (!ask) return Buttons::Ok;
  return debuggerAttached ? Buttons::AbortRetryIgnore : Buttons::RetryCancel;
}

const char* reportPrompt(Buttons buttons) {
  switch (buttons) {
    case Buttons::AbortRetryIgnore:
      return "\n\nPress Abort to exit, Retry to debug, Ignore to continue";
    case Buttons::RetryCancel:
      return "\n\nPress Cancel to exit, Retry to debug";
    case Buttons::Ok:
      break;
  }
  return "";
}

Outcome reportOutcome(Answer answer) {
  if (answer == Answer::Retry) return Outcome::Debug;
  if (answer == Answer::Ignore) return Outcome::Continue;
  // Abort, Cancel, OK and a box that was not shown all land here, so a report that nobody could
  // answer ends the process.
  return Outcome::EndProcess;
}

void reportText(char* text, int textSize, const char* title, const char* application,
                unsigned processId, unsigned threadId, const char* problem, const char* file,
                int line, const char* formatted) {
  if (textSize <= 0) return;
  char lineText[16] = "";
  if (line != 0) snprintf(lineText, sizeof lineText, "%d", line);
  // The format below has a fixed row of %s slots. A part that is absent passes "" to its slot, so
  // one format serves every combination of problem, file, line and formatted text.
  const char* problemHead = "";
  const char* problemText = "";
  const char* problemGap = "";
  const char* formattedText = "";
  if (problem != nullptr) {
    problemHead = "\n\nProblem:\n\t";
    problemText = problem;
    // The gap is set whether or not formatted text follows, so a problem alone, such as "detail",
    // ends with "\n\t".
    problemGap = "\n\t";
    formattedText = formatted != nullptr ? formatted : "";
  } else if (formatted != nullptr) {
    problemHead = "\n\nProblem:\n\t";
    formattedText = formatted;
  }
  snprintf(text, static_cast<size_t>(textSize),
           "%s\n\nApplication: %s\nProcess Id: 0x%X\nThread Id: 0x%X%s%s%s%s%s%s%s%s",
           title != nullptr ? title : "", application != nullptr ? application : "", processId,
           threadId, file != nullptr ? "\n\nFile: " : "", file != nullptr ? file : "",
           line != 0 ? "\nLine: " : "", lineText, problemHead, problemText, problemGap,
           formattedText);
}

Outcome problemReport(const ReportSystem& system, const char* title, const char* problem,
                      const char* file, int line, bool withStack, bool ask, const void* context,
                      const char* formatted) {
  static_assert(kReportArea > kPathArea + 128, "the report area holds the saved-file line");
  char text[kReportArea];
  reportText(text, kReportArea, title, system.application, system.processId, system.threadId,
             problem, file, line, formatted);
  // The trace comes before the save so that the file contains it. Its result is not looked at: a
  // false answer leaves the text untouched and the report goes on without a trace.
  if (withStack && system.stackTrace != nullptr) system.stackTrace(text, context, kReportArea);

  char path[kPathArea] = "";
  if (system.saveReportFile != nullptr && system.saveReportFile(path, text)) {
    // Ends the path even if the callback filled all its bytes, because append looks for a zero in
    // it.
    path[kPathArea - 1] = '\0';
    append(text, sizeof text, "\n\nFile saved at: ");
    append(text, sizeof text, path);
  }
  bool debugger = system.debuggerAttached != nullptr && system.debuggerAttached();
  Buttons buttons = reportButtons(ask, debugger);
  // The prompt and the saved-file line are added after the save, so they appear in the box but not
  // in the file.
  append(text, sizeof text, reportPrompt(buttons));
  Answer answer = system.messageBox != nullptr ? system.messageBox(text, kReportCaption, buttons)
                                               : Answer::NotShown;
  return reportOutcome(answer);
}

bool reportFileName(char* path, int pathSize, const ReportPlaces& places, unsigned processId,
                    unsigned threadId, const struct tm& localTime) {
  if (pathSize <= 0) return false;
  const size_t size = static_cast<size_t>(pathSize);
  path[0] = '\0';

  // The executable's base name: after its last backslash, cut at the first
  // dot. A name that cannot be read gives "ULV", as the Unix report.
  const char* exe = places.executablePath != nullptr ? places.executablePath : "";
  const char* slash = strrchr(exe, '\\');
  const char* base = slash != nullptr ? slash + 1 : exe;
  // A base that is empty or starts with a dot gives length 0 and takes the fallback.
  // "C:\a.b.c.exe" gives "a".
  size_t baseLength = strcspn(base, ".");
  if (baseLength == 0) {
    base = "ULV";
    baseLength = 3;
  }

  // The executable's folder, without its last backslash.
  char exeFolder[kPathArea] = "";
  // A folder too long for the area leaves exeFolder empty, and the loop then skips it as absent.
  // "C:\java.exe" gives the folder "C:".
  if (slash != nullptr && static_cast<size_t>(slash - exe) < sizeof exeFolder) {
    memcpy(exeFolder, exe, static_cast<size_t>(slash - exe));
    exeFolder[slash - exe] = '\0';
  }

  const char* folders[] = {places.temp, places.tmp, places.workingFolder, exeFolder};
  for (const char* folder : folders) {
    if (folder == nullptr || *folder == '\0') continue;
    int n = snprintf(path, size, "%s%c%.*s_%8.8X_%8.8X_%4.4d%2.2d%2.2d_%2.2d%2.2d%2.2d.log", folder,
                     '\\', static_cast<int>(baseLength), base, processId, threadId,
                     localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday,
                     localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    // n is the full length wanted, so n >= size means the name was cut. The next folder then
    // writes over it from the start.
    if (n > 0 && static_cast<size_t>(n) < size) return true;
  }
  // Wipes the cut name that a failed try may have left, so a false result comes with an empty
  // path.
  path[0] = '\0';
  return false;
}

// `bind` runs at least once, whatever the range. After a false result *port holds the last port
// tried, not the first.
bool searchPort(int* port, int lowPort, int highPort, BindFn bind, void* context) {
  if (*port < lowPort || *port > highPort) *port = lowPort;
  int failures = 0;
  while (!bind(context, *port)) {
    // For 8500 to 10000 the limit is 1500 failures while the range has 1501 ports, so a search
    // that finds none ends one port short of a full round.
    if (++failures >= highPort - lowPort) return false;
    *port = *port >= highPort ? lowPort : *port + 1;
  }
  return true;
}

void makeOnce(std::atomic<int32_t>& state, void (*make)(), void (*yield)()) {
  if (state.load(std::memory_order_acquire) == 2) return;
  int32_t expected = 0;
  // Only the caller that changes 0 to 1 goes on to make(). The others find 1 or 2 and wait for 2,
  // so make() must return and must not call makeOnce on the same state, or it would wait for
  // itself.
  if (!state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    while (state.load(std::memory_order_acquire) != 2) yield();
    return;
  }
  make();
  // The release store pairs with the acquire loads above: whoever reads 2 also sees everything
  // make() wrote, plain variables included.
  state.store(2, std::memory_order_release);
}

char* copyUserName(char* name, int size, const char* lookedUp) {
  // Checked before the cast below, where a negative size would become a huge count.
  if (name == nullptr || size < 1) return nullptr;
  const char* from = lookedUp != nullptr ? lookedUp : "";
  size_t n = strnlen(from, static_cast<size_t>(size) - 1);
  memcpy(name, from, n);
  name[n] = '\0';
  return name;
}

}  // namespace q3win

namespace q3win {

std::string quoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string out = "\"";
  // Backslashes are held back as a count, because how many to write depends on the character after
  // the run.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as themselves unless a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out += '"';
  return out;
}

// Both pointers must be non-null, since each is read as zero-ended text by std::string.
std::string daemonCommandLine(const char* program, const char* daemonText) {
  // The first word is read up to the next quote, without escapes: a program
  // path holds no quote, so plain quotes keep its blanks.
  std::string line = "\"";
  line += program;
  line += "\" -listen ";
  line += quoteArgument(daemonText);
  return line;
}

std::vector<std::string> splitPathList(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character, so the end of the list closes the final part as a
  // separator would. ";;C:\a;;" gives the one part "C:\a".
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';' || list[i] == '\n') {
      if (i > start) parts.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool isPathAsGiven(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  if (path.compare(0, 2, "./") == 0) return true;
  unsigned char first = static_cast<unsigned char>(path[0]);
  bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  // The slash after the colon is required: "C:x" is relative to the current folder of that drive
  // and gives false.
  return letter && path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

}  // namespace q3win
