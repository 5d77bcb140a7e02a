// The fatal problem report. Every working area lives on the calling thread's
// stack, so two threads failing at once each build their own report.
#include "support/ProblemReport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kProblemArea = 512;    // 511 bytes of problem text
constexpr size_t kReportArea = 40961;   // 40960 bytes of report
constexpr size_t kPathArea = 260;       // 259 bytes of report file path
constexpr const char* kApplication = "QUOR3JNI";

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The report file's path in the first usable directory: $TEMP, $TMP, the
// working directory, /tmp. A directory whose path would not fit is skipped
// rather than cut, since a cut path would name another file.
bool reportPath(char (&path)[kPathArea], const struct tm& now) {
  char cwd[kPathArea];
  const char* candidates[] = {getenv("TEMP"), getenv("TMP"), getcwd(cwd, sizeof cwd), "/tmp"};
  for (const char* dir : candidates) {
    if (dir == nullptr || *dir == '\0') continue;
    int n = snprintf(path, sizeof path, "%s%c%s_%8.8X_%8.8X_%4.4d%2.2d%2.2d_%2.2d%2.2d%2.2d.log", dir, '/', "ULV",
                     static_cast<unsigned>(getpid()), 0u, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                     now.tm_hour, now.tm_min, now.tm_sec);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) return true;
  }
  return false;
}

// Writes the report and a newline into a new file. The file must not exist:
// a link or file planted at the predictable name is never written through.
bool saveReport(const char* path, const char* report, size_t size) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  bool ok = writeAll(fd, report, size) && writeAll(fd, "\n", 1);
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

bool __ULV_ProblemReport(const char* title, const char* detail, const char* file, int line, bool /*stackTrace*/,
                         bool /*interactive*/, void* /*context*/, const char* format, ...) {
  char problem[kProblemArea] = "";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(problem, sizeof problem, format, args);
    va_end(args);
  }
  char lineText[16] = "";
  if (line != 0) snprintf(lineText, sizeof lineText, "%d", line);

  char report[kReportArea];
  int made = snprintf(report, sizeof report, "%s\n\nApplication: %s\nProcess Id: 0x%X%s%s%s%s%s%s%s%s",
                      title != nullptr ? title : "", kApplication, static_cast<unsigned>(getpid()),
                      file != nullptr ? "\n\nFile: " : "", file != nullptr ? file : "",
                      line != 0 ? "\nLine: " : "", lineText,
                      (detail != nullptr || format != nullptr) ? "\n\nProblem:\n\t" : "",
                      detail != nullptr ? detail : "", detail != nullptr ? "\n\t" : "", problem);
  size_t reportSize = made < 0 ? 0 : strnlen(report, sizeof report);

  char path[kPathArea];
  bool saved = false;
  time_t seconds = time(nullptr);
  struct tm now;
  if (seconds != static_cast<time_t>(-1) && localtime_r(&seconds, &now) != nullptr && reportPath(path, now))
    saved = saveReport(path, report, reportSize);

  writeAll(STDERR_FILENO, report, reportSize);
  if (saved) {
    const char* label = "\n\nFile saved at: ";
    writeAll(STDERR_FILENO, label, strlen(label));
    writeAll(STDERR_FILENO, path, strlen(path));
  }
  writeAll(STDERR_FILENO, "\n", 1);
  abort();
}
