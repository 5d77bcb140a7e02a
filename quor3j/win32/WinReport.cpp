// The Windows crash report: symbol engine, stack trace, report file,
// exception filter and the problem report with its message box.
// windows.h (through WinPort.h) comes before the debug-help header.
#include "win32/WinPort.h"

#include <dbghelp.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/ProblemReport.h"

namespace q3win {

Answer (*showMessageBox)(const char* text, const char* caption, Buttons buttons) =
    [](const char* text, const char* caption, Buttons buttons) {
      UINT type = MB_ICONERROR | MB_SETFOREGROUND;
      type |= buttons == Buttons::AbortRetryIgnore ? MB_ABORTRETRYIGNORE
              : buttons == Buttons::RetryCancel    ? MB_RETRYCANCEL
                                                   : MB_OK;
      switch (MessageBoxA(nullptr, text, caption, type)) {
        case IDABORT:
          return Answer::Abort;
        case IDRETRY:
          return Answer::Retry;
        case IDIGNORE:
          return Answer::Ignore;
        case IDCANCEL:
          return Answer::Cancel;
        case IDOK:
          return Answer::Ok;
        default:
          return Answer::NotShown;
      }
    };

bool (*isDebuggerAttached)() = [] { return IsDebuggerPresent() != FALSE; };

}  // namespace q3win

namespace {

// The debug-help library is single-threaded: every call into it, the symbol
// engine's making included, is made under one process-wide lock. A kernel
// mutex, so that a thread ended while it holds the lock (a fault inside a
// debug-help call, answered Ignore) leaves it abandoned, not held for ever.
// The holding thread knows it holds it: a report it makes then (from that
// fault) leaves its stack trace out rather than waiting on itself.
HANDLE symbolLock = nullptr;
thread_local bool holdingSymbolLock = false;
volatile LONG symbolsReady = 0;

// Takes the lock; false when this thread already holds it or it cannot be
// made.
bool lockSymbols() {
  if (holdingSymbolLock) return false;
  HANDLE lock = static_cast<HANDLE>(InterlockedCompareExchangePointer(&symbolLock, nullptr, nullptr));
  if (lock == nullptr) {
    HANDLE made = CreateMutexA(nullptr, FALSE, nullptr);
    if (made == nullptr) return false;
    lock = static_cast<HANDLE>(InterlockedCompareExchangePointer(&symbolLock, made, nullptr));
    if (lock == nullptr) {
      lock = made;
    } else {
      CloseHandle(made);
    }
  }
  const DWORD rc = WaitForSingleObject(lock, INFINITE);
  if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) return false;
  holdingSymbolLock = true;
  return true;
}

void unlockSymbols() {
  holdingSymbolLock = false;
  ReleaseMutex(symbolLock);
}

#if defined(_M_X64) || defined(__x86_64__)
constexpr DWORD kMachine = IMAGE_FILE_MACHINE_AMD64;  // 0x8664
#else
constexpr DWORD kMachine = IMAGE_FILE_MACHINE_I386;  // 0x14C
#endif

// The executable's full file name; "" when it cannot be read whole.
void executablePath(char (&path)[MAX_PATH]) {
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) path[0] = '\0';
}

// The last floating-point exception this thread continued, so that one
// re-raised at the same place is reported instead of continued for ever.
thread_local unsigned lastContinuedCode = 0;
thread_local uintptr_t lastContinuedAddress = 0;

// The return address into the code that called the problem report on this
// thread, while the report runs: where its stack trace starts.
thread_local uintptr_t reportCaller = 0;

// Makes the symbol engine once; the caller holds the symbol lock.
bool initSymbolEngineLocked() {
  if (symbolsReady == 0) {
    char searchPath[512] = "";
    UINT n = GetSystemDirectoryA(searchPath, 511);
    if (n == 0 || n >= 511) searchPath[0] = '\0';
    char exe[MAX_PATH];
    executablePath(exe);
    if (char* slash = strrchr(exe, '\\')) {
      *slash = '\0';
      size_t used = strlen(searchPath);
      // The executable's folder goes in whole or not at all.
      if (used + 1 + strlen(exe) < sizeof searchPath) {
        if (used > 0) strcat(searchPath, ";");
        strcat(searchPath, exe);
      }
    }
    SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    if (SymInitialize(GetCurrentProcess(), searchPath[0] != '\0' ? searchPath : nullptr, TRUE))
      InterlockedExchange(&symbolsReady, 1);
  }
  return symbolsReady != 0;
}

}  // namespace

bool q3win::runWithSymbolLock(void (*body)(void*), void* argument) {
  if (!lockSymbols()) return false;
  body(argument);
  unlockSymbols();
  return true;
}

bool ULV_initSymbolEngine() {
  if (InterlockedCompareExchange(&symbolsReady, 0, 0) != 0) return true;
  if (!lockSymbols()) return false;
  bool ready = initSymbolEngineLocked();
  unlockSymbols();
  return ready;
}

__attribute__((noinline)) bool ULV_stackTrace(char* text, const CONTEXT* context, int textSize) {
  // The walk and every name look-up are made under the symbol lock; the text
  // is built after it is let go.
  if (!lockSymbols()) return false;
  if (!initSymbolEngineLocked()) {
    unlockSymbols();
    return false;
  }
  CONTEXT walk;
  if (context != nullptr) {
    walk = *context;
  } else {
    // The context of this call: the first two frames walked are this trace
    // and the report that asked for it.
    memset(&walk, 0, sizeof walk);
    RtlCaptureContext(&walk);
  }
  STACKFRAME64 frame;
  memset(&frame, 0, sizeof frame);
#if defined(_M_X64) || defined(__x86_64__)
  frame.AddrPC.Offset = walk.Rip;
  frame.AddrFrame.Offset = walk.Rbp;
  frame.AddrStack.Offset = walk.Rsp;
#else
  frame.AddrPC.Offset = walk.Eip;
  frame.AddrFrame.Offset = walk.Ebp;
  frame.AddrStack.Offset = walk.Esp;
#endif
  frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;

  HANDLE process = GetCurrentProcess();
  HANDLE thread = GetCurrentThread();
  // The walk first gathers addresses. Without a context, the trace starts
  // where the report was asked for: at the caller of the problem report when
  // its return address is met (the report's own helpers are left out, however
  // many there are), otherwise after the first two frames walked.
  // The caller may be met late (a trace asked for from deep inside a report,
  // say): once it is, the frames walked before it are dropped as the list
  // fills, so that the list never overruns and holds the caller's frames.
  constexpr int kMostFrames = 16;
  constexpr int kMostSkipped = 16;
  constexpr int kListed = kMostFrames + kMostSkipped;
  DWORD64 addresses[kListed];
  int gathered = 0;
  int start = -1;
  int walked = 0;
  const uintptr_t caller = context == nullptr ? reportCaller : 0;
  while (StackWalk64(kMachine, process, thread, &frame, &walk, nullptr, SymFunctionTableAccess64,
                     SymGetModuleBase64, nullptr)) {
    ++walked;
    if (context == nullptr && walked <= 2) continue;
    if (frame.AddrReturn.Offset == 0) continue;
    if (start < 0 && caller != 0 && frame.AddrPC.Offset == caller) start = gathered;
    if (gathered == kListed) {
      if (start <= 0) break;
      memmove(addresses, addresses + start, sizeof addresses[0] * static_cast<size_t>(gathered - start));
      gathered -= start;
      start = 0;
    }
    addresses[gathered++] = frame.AddrPC.Offset;
    if (start >= 0 ? gathered - start >= kMostFrames
                   : gathered >= (caller != 0 ? kMostFrames + kMostSkipped : kMostFrames))
      break;
  }
  if (start < 0) start = 0;
  const int recorded = gathered - start < kMostFrames ? gathered - start : kMostFrames;

  struct Names {
    char module[MAX_PATH];
    char symbol[261];
    char file[MAX_PATH];
  };
  static_assert(sizeof(Names) * kMostFrames < 16384, "the names stay on the stack");
  Names names[kMostFrames];
  q3win::Frame frames[kMostFrames];
  for (int i = 0; i < recorded; ++i) {
    const DWORD64 address = addresses[start + i];
    Names& n = names[i];
    q3win::Frame& f = frames[i];
    f = q3win::Frame{static_cast<uintptr_t>(address), nullptr, nullptr, 0, nullptr, 0};
    IMAGEHLP_MODULE64 module;
    memset(&module, 0, sizeof module);
    module.SizeOfStruct = sizeof module;
    if (SymGetModuleInfo64(process, address, &module)) {
      snprintf(n.module, sizeof n.module, "%s", module.ImageName);
      f.module = n.module;
    }
    alignas(SYMBOL_INFO) char symbolArea[sizeof(SYMBOL_INFO) + 261];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbolArea);
    memset(symbolArea, 0, sizeof symbolArea);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 260;
    DWORD64 displacement = 0;
    if (SymFromAddr(process, address, &displacement, symbol)) {
      snprintf(n.symbol, sizeof n.symbol, "%s", symbol->Name);
      f.symbol = n.symbol;
      f.displacement = static_cast<long>(displacement);
    }
    IMAGEHLP_LINE64 line;
    memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    if (SymGetLineFromAddr64(process, address, &lineDisplacement, &line) &&
        line.FileName != nullptr) {
      snprintf(n.file, sizeof n.file, "%s", line.FileName);
      f.sourceFile = n.file;
      f.sourceLine = static_cast<long>(line.LineNumber);
    }
  }
  unlockSymbols();
  q3win::appendStackTrace(text, textSize, frames, recorded);
  return true;
}

bool ULV_saveReportFile(char* path, const char* text) {
  char cwd[q3win::kPathArea];
  const char* workingFolder = _getcwd(cwd, sizeof cwd);
  char exe[MAX_PATH];
  executablePath(exe);
  time_t seconds = time(nullptr);
  struct tm now;
  if (seconds == static_cast<time_t>(-1) || localtime_s(&now, &seconds) != 0) return false;
  q3win::ReportPlaces places{getenv("TEMP"), getenv("TMP"), workingFolder, exe};
  if (!q3win::reportFileName(path, q3win::kPathArea, places, GetCurrentProcessId(),
                             GetCurrentThreadId(), now))
    return false;
  // A new file only, never one planted at the name; read-only once closed;
  // line feeds written as CR LF.
  int fd = _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD);
  if (fd < 0) return false;
  size_t length = strlen(text);
  bool ok = _write(fd, text, static_cast<unsigned>(length)) == static_cast<int>(length);
  if (_close(fd) != 0) ok = false;
  return ok;
}

int ULV_exceptionHandler(const EXCEPTION_POINTERS* info, const char* problem, const char* file,
                         int line, bool ask) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  const unsigned code = record->ExceptionCode;
  const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  const bool repeat = code == lastContinuedCode && address == lastContinuedAddress;
  switch (q3win::filterStep(code, q3win::isDebuggerAttached(), repeat)) {
    case q3win::FilterStep::ContinueExecution: {
      CONTEXT* context = info->ContextRecord;
#if defined(_M_X64) || defined(__x86_64__)
      context->MxCsr = q3win::maskedMxcsr(code, context->MxCsr);
      context->FltSave.MxCsr = context->MxCsr;
      q3win::maskX87(code, &context->FltSave.ControlWord, &context->FltSave.StatusWord);
#else
      uint16_t control = static_cast<uint16_t>(context->FloatSave.ControlWord);
      uint16_t status = static_cast<uint16_t>(context->FloatSave.StatusWord);
      q3win::maskX87(code, &control, &status);
      context->FloatSave.ControlWord = (context->FloatSave.ControlWord & ~0xFFFFu) | control;
      context->FloatSave.StatusWord = (context->FloatSave.StatusWord & ~0xFFFFu) | status;
#endif
      lastContinuedCode = code;
      lastContinuedAddress = address;
      return -1;
    }
    case q3win::FilterStep::ContinueSearch:
      return 0;
    case q3win::FilterStep::Report:
      break;
  }
  char text[q3win::kFormattedArea];
  q3win::exceptionText(text, sizeof text, code, address, record->NumberParameters,
                       record->NumberParameters >= 2 ? record->ExceptionInformation[0] : 0,
                       record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0);
  bool debug = __ULV_ProblemReport(q3win::kExceptionTitle, problem, file, line, true, ask,
                                   info->ContextRecord, "%s", text);
  return q3win::filterValueAfterReport(debug);
}

extern "C" long ULV_threadExceptionFilter(EXCEPTION_POINTERS* info) {
  return ULV_exceptionHandler(info, nullptr, "quor3j/support/Thread.cpp", 51, true);
}

__attribute__((noinline)) bool __ULV_ProblemReport(const char* title, const char* problem,
                                                   const char* file, int line, bool withStack,
                                                   bool ask, void* context, const char* format, ...) {
  struct CallerMark {
    uintptr_t saved = reportCaller;
    explicit CallerMark(void* at) { reportCaller = reinterpret_cast<uintptr_t>(at); }
    ~CallerMark() { reportCaller = saved; }
  } mark(__builtin_return_address(0));
  char formatted[q3win::kFormattedArea] = "";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
  }
  char exe[MAX_PATH];
  executablePath(exe);
  const char* slash = strrchr(exe, '\\');
  q3win::ReportSystem system{slash != nullptr ? slash + 1 : exe,
                             static_cast<unsigned>(GetCurrentProcessId()),
                             static_cast<unsigned>(GetCurrentThreadId()),
                             q3win::isDebuggerAttached,
                             [](char* text, const void* from, int size) {
                               return ULV_stackTrace(text, static_cast<const CONTEXT*>(from), size);
                             },
                             ULV_saveReportFile,
                             q3win::showMessageBox};
  switch (q3win::problemReport(system, title, problem, file, line, withStack, ask, context,
                               format != nullptr ? formatted : nullptr)) {
    case q3win::Outcome::Debug:
      return true;
    case q3win::Outcome::Continue:
      return false;
    case q3win::Outcome::EndProcess:
      break;
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(q3win::kEndProcessCode));
  ExitProcess(static_cast<UINT>(q3win::kEndProcessCode));
}
