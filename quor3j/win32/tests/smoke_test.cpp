// Under wine: a loopback pair carries bytes both ways, and a report file is
// written new, read-only, with CR LF line ends. Prints what failed; exit
// code 0 when all held.
#include <sys/stat.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/MoxLock.h"
#include "mox/MoxSystem.h"
#include "support/ProblemReport.h"
#include "win32/WinPort.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    printf("FAILED: %s\n", what);
  }
}

bool sendAll(int s, const char* text) {
  int n = static_cast<int>(strlen(text));
  return send(static_cast<SOCKET>(s), text, n, 0) == n;
}

std::string receive(int s, int size) {
  std::string got;
  char buffer[64];
  while (static_cast<int>(got.size()) < size) {
    int n = recv(static_cast<SOCKET>(s), buffer, size - static_cast<int>(got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void pairCarriesBytesBothWays() {
  WSADATA data;
  check(WSAStartup(MAKEWORD(2, 2), &data) == 0, "socket library start");
  int readEnd = -1, writeEnd = -1, port = 0;
  check(ULV_createSocketPair(&readEnd, &writeEnd, &port, 8500, 10000), "pair made");
  check(port >= 8500 && port <= 10000, "port in range");
  check(sendAll(writeEnd, "to the reader"), "send to reader");
  check(receive(readEnd, 13) == "to the reader", "reader receives");
  check(sendAll(readEnd, "back"), "send back");
  check(receive(writeEnd, 4) == "back", "writer receives");
  // A second pair while the first lives: its listener was closed, so the
  // port may serve again; either way the pairs are apart.
  int readEnd2 = -1, writeEnd2 = -1, port2 = port;
  check(ULV_createSocketPair(&readEnd2, &writeEnd2, &port2, 8500, 10000), "second pair made");
  check(sendAll(writeEnd2, "2") && receive(readEnd2, 1) == "2",
        "second pair carries its own bytes");
  closesocket(static_cast<SOCKET>(readEnd));
  closesocket(static_cast<SOCKET>(writeEnd));
  closesocket(static_cast<SOCKET>(readEnd2));
  closesocket(static_cast<SOCKET>(writeEnd2));
  WSACleanup();
}

void reportFileIsNewReadOnlyWithCrLf() {
  char folder[MAX_PATH];
  DWORD n = GetTempPathA(sizeof folder, folder);
  check(n > 0 && n < sizeof folder, "temporary folder");
  if (n > 1 && folder[n - 1] == '\\') folder[n - 1] = '\0';
  _putenv_s("TEMP", folder);
  char path[q3win::kPathArea];
  check(ULV_saveReportFile(path, "line one\nline two"), "report saved");
  check(strncmp(path, folder, strlen(folder)) == 0, "report in TEMP");
  FILE* f = fopen(path, "rb");
  check(f != nullptr, "report opens");
  if (f != nullptr) {
    char bytes[64] = "";
    size_t got = fread(bytes, 1, sizeof bytes - 1, f);
    fclose(f);
    check(std::string(bytes, got) == "line one\r\nline two", "report bytes with CR LF");
  }
  DWORD attributes = GetFileAttributesA(path);
  check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0,
        "report read-only");
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path);
}

void shims() {
  // The messaging API's user name: the size is honoured, a look-up that
  // fails gives the empty name.
  char name[8];
  memset(name, 'x', sizeof name);
  auto real = q3win::lookUpUserName;
  q3win::lookUpUserName = [](char* into, DWORD* size) {
    if (*size < 8) return false;
    memcpy(into, "someone", 8);
    *size = 8;
    return true;
  };
  check(_moxGetUserName(name, 4) == name && strcmp(name, "som") == 0 && name[4] == 'x',
        "user name size 4 gives 3 characters");
  check(strcmp(_moxGetUserName(name, 8), "someone") == 0, "user name that fits whole");
  check(_moxGetUserName(nullptr, 8) == nullptr, "no buffer, no name");
  q3win::lookUpUserName = [](char*, DWORD*) { return false; };
  memset(name, 'x', sizeof name);
  check(strcmp(_moxGetUserName(name, 8), "") == 0, "failed look-up gives the empty name");
  q3win::lookUpUserName = real;
  char system[q3win::kUserNameArea] = "";
  DWORD systemSize = sizeof system;
  char own[q3win::kUserNameArea];
  check(GetUserNameA(system, &systemSize) && strcmp(_moxGetUserName(own, sizeof own), system) == 0,
        "the system's user name");
  timeval now;
  check(_moxGettimeofday(&now, nullptr) == 0 && now.tv_usec % 1000 == 0,
        "time of day in whole milliseconds");
  // A socket library that cannot start.
  auto start = q3win::startSocketLibrary;
  q3win::startSocketLibrary = [](WORD, WSADATA*) { return WSASYSNOTREADY; };
  check(ryx_WinsockStartup() == WSASYSNOTREADY, "socket-library start failure passed on");
  q3win::startSocketLibrary = start;
}

// ---- The thread guard and its report -------------------------------------

std::string shown;
q3win::Answer answer = q3win::Answer::Ignore;
int boxes = 0;

q3win::Answer fakeBox(const char* text, const char*, q3win::Buttons) {
  shown = text;
  ++boxes;
  return answer;
}

int* volatile nowhere = nullptr;
volatile int finished = 0;

void readNull(void*) {
  int value = *nowhere;
  finished = value + 1;  // never reached
}

DWORD WINAPI guardedThread(void* body) {
  return static_cast<DWORD>(q3win::runGuarded(reinterpret_cast<void (*)(void*)>(body), nullptr));
}

DWORD runThread(void (*body)(void*)) {
  HANDLE thread =
      CreateThread(nullptr, 0, guardedThread, reinterpret_cast<void*>(body), 0, nullptr);
  if (thread == nullptr) return 0x12345678;
  WaitForSingleObject(thread, 30000);
  DWORD code = 0x12345678;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return code;
}

bool contains(const std::string& text, const char* piece) {
  return text.find(piece) != std::string::npos;
}

void guardedNullRead() {
  q3win::showMessageBox = fakeBox;
  q3win::isDebuggerAttached = [] { return false; };
  answer = q3win::Answer::Ignore;
  boxes = 0;
  finished = 0;
  // Ignore ends only that thread, with -1.
  check(runThread(readNull) == static_cast<DWORD>(-1), "guarded thread ends with -1 after Ignore");
  check(finished == 0, "the rest of the body is skipped");
  check(boxes == 1, "one report shown");
  check(contains(shown, "QUOR3JNI Exception Handler\n\nApplication: "), "report title");
  check(contains(shown, "Exception \"Access Violation\" (0xC0000005) occured at 0x"),
        "exception named");
  check(contains(shown, ": memory at 0x0000000000000000 cannot be read"),
        "address and access kind");
  check(contains(shown, "\n\nStack Trace:\n0x"), "stack trace");
  check(contains(shown, ".exe"), "a frame names a module");
  check(contains(shown, "\n\nFile saved at: "), "report file saved");
  check(contains(shown, "\n\nPress Cancel to exit, Retry to debug"), "Retry and Cancel offered");
  size_t at = shown.find("File saved at: ");
  if (at != std::string::npos) {
    std::string path = shown.substr(at + 15);
    path = path.substr(0, path.find('\n'));
    DWORD attributes = GetFileAttributesA(path.c_str());
    check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0,
          "exception report read-only");
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

void underflowAndInexact(void*) {
  _mm_setcsr(_mm_getcsr() & ~((1u << 11) | (1u << 12)));  // unmask underflow and inexact
  volatile double tiny = 1e-300;
  volatile double product = tiny * tiny;
  volatile double third = 1.0 / (product + 3.0);
  finished = third > 0 ? 1 : 2;
}

void arrayBounds(void*) {
  RaiseException(EXCEPTION_ARRAY_BOUNDS_EXCEEDED, 0, 0, nullptr);
  finished = 3;
}

void floatingPointAndArrayBounds() {
  boxes = 0;
  finished = 0;
  check(runThread(underflowAndInexact) == 0, "underflow and inexact let the body finish");
  check(finished == 1 && boxes == 0, "no report for underflow and inexact");
  answer = q3win::Answer::Ignore;
  finished = 0;
  check(runThread(arrayBounds) == static_cast<DWORD>(-1),
        "array bounds ends the thread after Ignore");
  check(boxes == 1 && contains(shown, "Exception \"Array Bounds Exceeded\" (0xC000008C)"),
        "array bounds reported");
  check(finished == 0, "array bounds not continued");
}

// ---- Named locks ------------------------------------------------------------

int counter = 0;

DWORD WINAPI countUnderLock(void*) {
  for (int i = 0; i < 1000; ++i) {
    MoxMsg_KformLock();
    ++counter;
    MoxMsg_KformUnlock();
  }
  return 0;
}

void namedLocks() {
  // Many threads at the first Lock: made once, each holds and releases.
  HANDLE threads[8];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, countUnderLock, nullptr, 0, nullptr);
  WaitForMultipleObjects(8, threads, TRUE, 30000);
  for (HANDLE t : threads) CloseHandle(t);
  check(counter == 8000, "named lock excludes");
  // An unlock delay of 5 waits at least 5 ms.
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  MoxMsg_thread_unlock_delay = 5;
  MoxOutputLock();
  QueryPerformanceCounter(&before);
  MoxOutputUnlock();
  QueryPerformanceCounter(&after);
  MoxMsg_thread_unlock_delay = 0;
  check((after.QuadPart - before.QuadPart) * 1000 >= 5 * frequency.QuadPart,
        "unlock delay of 5 ms");
}

// The select notifier's start-up failure: one line on standard error, then
// the process aborts (run in a child process).
int notifierChild() {
  q3win::startSocketLibrary = [](WORD, WSADATA*) { return WSAVERNOTSUPPORTED; };
  q3win::startNotifierSocketLibrary();
  return 7;  // not reached
}

// Runs this program with `argument`; its exit code and standard error.
DWORD runChild(const char* argument, std::string* errors) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" " + argument;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readPipe = nullptr, writePipe = nullptr;
  if (!CreatePipe(&readPipe, &writePipe, &inherit, 0)) return 0x12345678;
  SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = writePipe;
  PROCESS_INFORMATION child;
  BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &child);
  CloseHandle(writePipe);
  DWORD code = 0x12345678;
  if (started) {
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(readPipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
      errors->append(buffer, n);
    WaitForSingleObject(child.hProcess, 60000);
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  CloseHandle(readPipe);
  return code;
}

void notifierStartFailure() {
  std::string errors;
  DWORD code = runChild("notifier", &errors);
  // Standard error is in text mode: the line ends in CR LF.
  check(errors.find("Fatal Error: err == 0 (file src/select/selectni, line 55)\r\n") == 0,
        "notifier start-up failure line");
  if (errors.find("Fatal Error") != 0) printf("notifier child wrote: [%s]\n", errors.c_str());
  check(code == 3, "notifier start-up failure aborts");
}

// Cancel ends the whole process with -3: run in a child process.
int cancelChild() {
  q3win::showMessageBox = [](const char*, const char*, q3win::Buttons) {
    return q3win::Answer::Cancel;
  };
  q3win::isDebuggerAttached = [] { return false; };
  runThread(readNull);
  return 7;  // not reached
}

// A failed check's trace starts in the function that made the check, not in
// the report's own helpers.
__attribute__((noinline)) void failingCheck() { QUOR3JNI_VERIFY( nowhere != nullptr ); }

void failedCheckTraceStartsAtTheCheck() {
  q3win::showMessageBox = fakeBox;
  q3win::isDebuggerAttached = [] { return false; };
  answer = q3win::Answer::Ignore;
  boxes = 0;
  failingCheck();
  check(boxes == 1, "check reported once and let go on");
  check(contains(shown, "QUOR3JNI_VERIFY( nowhere != nullptr ) failed"), "check text");
  size_t at = shown.find("\n\nStack Trace:\n0x");
  check(at != std::string::npos, "check has a stack trace");
  if (at != std::string::npos) {
    uintptr_t top = static_cast<uintptr_t>(strtoull(shown.c_str() + at + 17, nullptr, 16));
    uintptr_t function = reinterpret_cast<uintptr_t>(&failingCheck);
    check(top > function && top < function + 256, "the top frame is the checking function");
  }
  size_t saved = shown.find("File saved at: ");
  if (saved != std::string::npos) {
    std::string path = shown.substr(saved + 15);
    path = path.substr(0, path.find('\n'));
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

void cancelEndsProcess() {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\" cancel";
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  check(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &child) != 0,
        "child started");
  WaitForSingleObject(child.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  check(code == static_cast<DWORD>(-3), "Cancel ends the process with -3");
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}

// ---- Reports on many threads at once ---------------------------------------

CRITICAL_SECTION shownLock;
std::vector<std::string> shownTexts;

q3win::Answer manyAnswer = q3win::Answer::Ignore;

q3win::Answer recordingBox(const char* text, const char*, q3win::Buttons) {
  EnterCriticalSection(&shownLock);
  shownTexts.emplace_back(text);
  LeaveCriticalSection(&shownLock);
  return manyAnswer;
}

HANDLE startGate = nullptr;

DWORD WINAPI threeFailedChecks(void*) {
  WaitForSingleObject(startGate, 30000);
  for (int i = 0; i < 3; ++i) failingCheck();
  return 0;
}

DWORD WINAPI guardedFault(void*) {
  WaitForSingleObject(startGate, 30000);
  return static_cast<DWORD>(q3win::runGuarded(readNull, nullptr));
}

// Every report shown carries its stack trace, and each one saved is in its
// file whole (the file ends where the shown text adds the file's name).
bool reportsWhole(size_t expected) {
  bool ok = shownTexts.size() == expected;
  if (!ok) printf("%u reports shown, not %u\n", unsigned(shownTexts.size()), unsigned(expected));
  int saved = 0;
  for (const std::string& text : shownTexts) {
    if (!contains(text, "\n\nStack Trace:\n0x")) {
      ok = false;
      printf("a report without its stack trace: [%s]\n", text.c_str());
    }
    size_t at = text.find("\n\nFile saved at: ");
    if (at == std::string::npos) continue;  // the thread's file of that second was written
    ++saved;
    std::string path = text.substr(at + 17);
    path = path.substr(0, path.find('\n'));
    std::string bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      fclose(f);
    }
    std::string lines;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) lines += bytes[i];
    if (lines != text.substr(0, at)) {
      ok = false;
      printf("report file %s not whole\n", path.c_str());
    }
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
  if (saved == 0) ok = false;
  return ok;
}

// In a child process: `threads` threads start together, each making three
// failed-check reports, or each faulting once in a guarded body; every box
// is answered Ignore (or Cancel, which ends the process with -3 at the first
// box). 0 when all end as Ignore says with their reports whole.
int reportsAtOnceChild(int threads, bool fault, q3win::Answer answer = q3win::Answer::Ignore) {
  manyAnswer = answer;
  InitializeCriticalSection(&shownLock);
  q3win::showMessageBox = recordingBox;
  q3win::isDebuggerAttached = [] { return false; };
  startGate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> handles;
  for (int i = 0; i < threads; ++i)
    handles.push_back(
        CreateThread(nullptr, 0, fault ? guardedFault : threeFailedChecks, nullptr, 0, nullptr));
  SetEvent(startGate);
  if (WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, 60000) !=
      WAIT_OBJECT_0) {
    printf("the threads did not end\n");
    return 2;
  }
  bool ok = true;
  for (HANDLE h : handles) {
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    if (code != (fault ? static_cast<DWORD>(-1) : 0u)) ok = false;
    CloseHandle(h);
  }
  if (!ok) printf("a thread ended otherwise than Ignore says\n");
  return reportsWhole(static_cast<size_t>(threads) * (fault ? 1 : 3)) && ok ? 0 : 1;
}

void reportsOnManyThreadsAtOnce() {
  struct Case {
    const char* argument;
    int runs;
    DWORD exitCode;
  } cases[] = {{"checks8", 4, 0}, {"faults16", 3, 0}, {"faults16cancel", 2, static_cast<DWORD>(-3)}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      std::string errors;
      DWORD code = runChild(c.argument, &errors);
      if (code != c.exitCode)
        printf("%s run %d: exit code 0x%lX %s\n", c.argument, run, code, errors.c_str());
      check(code == c.exitCode, c.argument);
    }
  }
}

// A fault on a thread that holds the debug-help lock (as inside a debug-help
// call): its report leaves the stack trace out instead of waiting on itself,
// and the thread's end lets the lock go for the next report.
void faultUnderTheSymbolLock(void*) { q3win::runWithSymbolLock(readNull, nullptr); }

void reportUnderTheSymbolLock() {
  q3win::showMessageBox = fakeBox;
  q3win::isDebuggerAttached = [] { return false; };
  answer = q3win::Answer::Ignore;
  boxes = 0;
  check(runThread(faultUnderTheSymbolLock) == static_cast<DWORD>(-1),
        "a fault under the symbol lock ends its thread after Ignore");
  check(boxes == 1 && contains(shown, "Exception \"Access Violation\""),
        "the fault under the symbol lock reported");
  check(!contains(shown, "Stack Trace:"), "no stack trace while the thread holds the symbol lock");
  boxes = 0;
  failingCheck();
  check(boxes == 1 && contains(shown, "\n\nStack Trace:\n0x"),
        "the next report has its stack trace");
}

// A trace asked for while a report runs, from 20 frames deeper than the
// report (the message box's hook here) of a check made 20 frames down: it
// starts at the report's caller, met late in the walk, and prints 16 frames
// from there, each a return address in a module of the program.
std::string deepTrace;

__attribute__((noinline)) int traceFromDepth(int depth) {
  if (depth > 0) return traceFromDepth(depth - 1) + 1;
  char text[16384] = "";
  ULV_stackTrace(text, nullptr, static_cast<int>(sizeof text));
  deepTrace = text;
  return 0;
}

q3win::Answer deepTracingBox(const char* text, const char*, q3win::Buttons) {
  shown = text;
  ++boxes;
  volatile int frames = traceFromDepth(20);
  (void)frames;
  return q3win::Answer::Ignore;
}

__attribute__((noinline)) void checkWithADeepTrace() { QUOR3JNI_VERIFY( nowhere != nullptr ); }

// The check made 20 frames down, so that its caller has more than 16 frames
// of its own below it.
__attribute__((noinline)) int checkFromDepth(int depth) {
  if (depth > 0) return checkFromDepth(depth - 1) + 1;
  checkWithADeepTrace();
  return 0;
}

void deepTraceStartsAtTheReportsCaller() {
  q3win::showMessageBox = deepTracingBox;
  q3win::isDebuggerAttached = [] { return false; };
  boxes = 0;
  deepTrace.clear();
  volatile int frames = checkFromDepth(20);
  (void)frames;
  check(boxes == 1, "the check with a deep trace reported once");
  size_t at = deepTrace.find("\n\nStack Trace:\n0x");
  check(at != std::string::npos, "the deep trace was made");
  if (at == std::string::npos) return;
  uintptr_t top = static_cast<uintptr_t>(strtoull(deepTrace.c_str() + at + 17, nullptr, 16));
  uintptr_t function = reinterpret_cast<uintptr_t>(&checkWithADeepTrace);
  check(top > function && top < function + 256, "the deep trace starts at the report's caller");
  int lines = 0;
  bool allInModules = true;
  for (size_t line = deepTrace.find("\n0x", at); line != std::string::npos; line = deepTrace.find("\n0x", line + 1)) {
    ++lines;
    uintptr_t address = static_cast<uintptr_t>(strtoull(deepTrace.c_str() + line + 3, nullptr, 16));
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const char*>(address), &module))
      allInModules = false;
  }
  check(lines == 16, "the deep trace holds 16 frames");
  check(allInModules, "every frame of the deep trace is in a module of the program");
  if (lines > 16 || !allInModules || getenv("Q3_SHOW")) printf("%s\n", deepTrace.c_str());
  size_t saved = shown.find("File saved at: ");
  if (saved != std::string::npos) {
    std::string path = shown.substr(saved + 15);
    path = path.substr(0, path.find('\n'));
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

// The reports this program and its children saved in the temporary folder:
// read-only, so that is cleared before each is deleted.
void removeReports() {
  char folder[MAX_PATH];
  DWORD n = GetTempPathA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder) return;
  std::string pattern = std::string(folder) + "q3_win32_smoke_*.log";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string path = std::string(folder) + found.cFileName;
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "cancel") == 0) return cancelChild();
  if (argc > 1 && strcmp(argv[1], "notifier") == 0) return notifierChild();
  if (argc > 1 && strcmp(argv[1], "checks8") == 0) return reportsAtOnceChild(8, false);
  if (argc > 1 && strcmp(argv[1], "faults16") == 0) return reportsAtOnceChild(16, true);
  if (argc > 1 && strcmp(argv[1], "faults16cancel") == 0)
    return reportsAtOnceChild(16, true, q3win::Answer::Cancel);
  pairCarriesBytesBothWays();
  reportFileIsNewReadOnlyWithCrLf();
  shims();
  namedLocks();
  guardedNullRead();
  failedCheckTraceStartsAtTheCheck();
  floatingPointAndArrayBounds();
  cancelEndsProcess();
  notifierStartFailure();
  reportsOnManyThreadsAtOnce();
  reportUnderTheSymbolLock();
  deepTraceStartsAtTheReportsCaller();
  if (getenv("Q3_SHOW")) printf("%s\n", shown.c_str());
  removeReports();
  printf("%s\n", failures == 0 ? "all held" : "some failed");
  return failures == 0 ? 0 : 1;
}
