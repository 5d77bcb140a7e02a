// Log files of the messaging API: printf-style lines with an optional leader
// (identifier, time stamp, type label), an output limit with numbered swap
// files, echo to the terminal, capture into a message or a callback, and
// trace output switched by trace name.
#ifndef QUOR3J_MOX_MOXLOG_H
#define QUOR3J_MOX_MOXLOG_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "mox/MoxErr.h"

class MoxMsg;
class MoxCfile;
class MoxCfileToken;

enum MoxLog_type { MOXLOG_INFO = 0, MOXLOG_WARNING = 1, MOXLOG_ERROR = 2, MOXLOG_FATAL = 3 };

typedef void (*MoxLog_printCb)(MoxLog_type type, int code, char* text, void* closure);

// Appends one captured line to a capture message (a STRING field named by the
// leader). Filled in where the message type is known; see SetMoxMsg.
typedef MoxErr (*MoxLog_captureFn)(MoxMsg* msg, const char* leader, const char* text);

struct MoxLog_traceS {
  char* name;
  MoxLog_traceS* next;
};

// Size limits of texts the log builds: the leader (with its terminating NUL),
// trace names, the enabled-traces text and the parts of a version text.
const int MOXLOG_LEADER_SIZE = 300;
const int MOXLOG_TRACE_NAME_MAX = 299;
const int MOXLOG_TRACES_TEXT_MAX = 1999;
const int MOXLOG_VERSION_SIZE = 100;  // version and release buffers of GetVersionInfo

class MoxLog {
 public:
  MoxLog();
  ~MoxLog();
  MoxLog(const MoxLog&) = delete;
  MoxLog& operator=(const MoxLog&) = delete;

  // Printing.
  MoxErr Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  MoxErr Print(int type, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
  MoxErr PrintOut(const char* format, ...) __attribute__((format(printf, 2, 3)));
  MoxErr PrintOut(int type, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  MoxErr PrintErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
  MoxErr PrintErr(int type, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  MoxErr PrintBuffer(const void* data, int length);
  MoxErr Banner(const char* text);
  MoxErr BannerOut(const char* text);
  MoxErr BannerErr(const char* text);
  MoxErr Exit(int exitCode, const char* version);
  MoxErr ExitOut(int exitCode, const char* version);
  MoxErr ExitErr(int exitCode, const char* version);
  MoxErr DoPrint(int type, int code, int echoOut, int echoErr, const char* format, va_list args);
  MoxErr DoBanner(int echoOut, int echoErr, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  MoxErr DoExit(int echoOut, int echoErr, int exitCode, const char* version);

  // Traces.
  MoxErr Trace(const char* names, const char* format, ...) __attribute__((format(printf, 3, 4)));
  MoxErr Trace(int code, const char* names, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  MoxErr DoTrace(const char* names, int code, const char* format, va_list args);
  MoxErr TraceEnable(const char* names);
  MoxErr TraceDisable(const char* names);
  int TraceIsEnabled(const char* names);
  // The enabled names joined by colons ("VERBOSE" first when set), at most
  // MOXLOG_TRACES_TEXT_MAX characters of whole names. Copied into buffer
  // (which must hold MOXLOG_TRACES_TEXT_MAX + 1 bytes) and returned; with a
  // null buffer a heap copy the caller frees. Null without a trace table.
  char* GetEnabledTraces(char* buffer);

  // Settings.
  MoxErr SetId(const char* id);
  MoxErr SetLogFname(const char* name);
  MoxErr SetBackupFname(const char* name);
  MoxErr SetFileSwapping(int count);
  MoxErr SetTimeStampFormat(const char* format);
  MoxErr SetPrintCb(MoxLog_printCb callback, void* closure);
  int SetCheckTraces(int on);
  int SetFlush(int on);
  int SetTimeStamp(int on);
  int SetUseLeader(int on);
  int SetOutputLimit(int kilobytes);
  // Attaches a capture message (null detaches) and returns the previous one.
  // The append is bound here, where the caller knows the message type, so
  // this library needs nothing of the message library at link time.
  template <class M>
  M* SetMoxMsg(M* msg) {
    return static_cast<M*>(SetCapture(msg, msg ? &AppendCaptured<M> : nullptr));
  }
  MoxMsg* SetMoxMsg(std::nullptr_t) { return SetCapture(nullptr, nullptr); }
  MoxErr SwapFiles();

  // Options.
  MoxErr ReadCmdLine(int argc, char** argv);
  MoxErr ReadCfileToken(MoxCfileToken* token);
  MoxErr ReadCfile(MoxCfile* file, const char* name);

  // Read access.
  FILE* Stream() const { return stream_; }
  const char* LogFname() const { return logFname_; }
  int BytesWritten() const { return bytesWritten_; }
  int SwapCount() const { return swapCount_; }
  int SwapIndex() const { return swapIndex_; }
  MoxErr LastResult() const { return result_; }

 private:
  template <class M>
  static MoxErr AppendCaptured(MoxMsg* msg, const char* leader, const char* text) {
    return static_cast<M*>(msg)->Append(leader, text);
  }
  MoxMsg* SetCapture(MoxMsg* msg, MoxLog_captureFn fn);
  MoxErr Done(int code);
  void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool OnStdStream() const;
  void BuildSwapNames();
  void FreeSwapNames();
  int ProcessRoles(const char* names, int step);
  int ApplyOption(const char* option);

  int useLeader_;
  char* id_;
  FILE* stream_;
  char* logFname_;
  char* backupFname_;
  int outputLimit_;
  int bytesWritten_;
  int swapCount_;
  int swapIndex_;
  char** swapNames_;
  int flush_;
  int timeStamp_;
  char* timeStampFormat_;
  MoxLog_printCb printCb_;
  void* closure_;
  MoxMsg* capture_;
  MoxLog_captureFn captureFn_;
  int verbose_;
  int checkTraces_;
  MoxLog_traceS** traces_;
  MoxErr result_;
};

// Splits a version text into its version and release parts; each output
// must hold MOXLOG_VERSION_SIZE bytes and is cut to fit.
void GetVersionInfo(const char* text, char* version, char* release);

#endif
