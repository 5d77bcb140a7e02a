#include "mox/MoxOutput.h"

#include <atomic>

#include "mox/MoxLock.h"

namespace {

#if defined(_WIN32) && defined(__GNUC__)
// The writer's type carries the calling convention's attribute here, which
// a template argument does not keep; the pointer is stored alike.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
std::atomic<MoxPrintLogWriter> g_log_writer{nullptr};
#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Set while this thread is inside Err or Out, so that a report made from
// within an attached log (its write failed) neither takes the output lock a
// second time nor goes back into the log.
thread_local bool t_in_output = false;

}  // namespace

MoxPrint::MoxPrint() : log(nullptr), err(stderr), out(stdout) {}

// The process-wide object may be used by other initialisers before its own
// initialiser has run (it is then all null, which Err and Out handle, and a log
// may already be attached), and its initialiser may run more than once; so it
// sets the streams once and never touches the log.
MoxPrint::MoxPrint(GlobalTag) {
  static bool built = false;
  if (built) return;
  built = true;
  err = stderr;
  out = stdout;
}

MoxPrint MoxOutput{MoxPrint::GlobalTag{}};

MoxPrintLogWriter MoxPrint::SetLogWriter(MoxPrintLogWriter writer) {
  return g_log_writer.exchange(writer);
}

void MoxPrint::Write(int type, FILE*& stream, FILE* fallback, const char* format,
                     va_list args) {
  if (t_in_output) {
    // Re-entered from an attached log: the output lock is already ours.
    std::vfprintf(stream ? stream : fallback, format, args);
    return;
  }
  MoxOutputLock();
  t_in_output = true;
  MoxPrintLogWriter writer = g_log_writer.load();
  if (log && writer) {
    writer(log, type, 0, format, args);
  } else {
    if (!stream) stream = fallback;
    std::vfprintf(stream, format, args);
  }
  t_in_output = false;
  MoxOutputUnlock();
}

void MoxPrint::Err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(2, err, stderr, format, args);
  va_end(args);
}

void MoxPrint::Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(0, out, stdout, format, args);
  va_end(args);
}
