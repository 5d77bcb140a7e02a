/*
 * Writes printf-style lines to a log stream and handles what surrounds them: leader, size limit,
 * file rotation, echo, capture and traces. The print, banner, exit and trace methods end in
 * DoPrint, which checks the limit, builds the leader, writes, counts bytes and then passes the
 * text on. The byte count drives rotation: once it reaches the limit, DoPrint calls SwapFiles or
 * refuses the line. Settings come from setters, from a command-line option string or from a
 * configuration token, and the latter two call the same setters. Most methods finish through Done,
 * which also stores the result for LastResult.
 */
#include "mox/MoxLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/MoxFileReplace.h"
#include "mox/MoxOutput.h"
#include "mox/MoxVid.h"

namespace {

const int kFamily = 4;  // MoxLog_error
// In bytes: 5000 * 1024 = 5,120,000. SetOutputLimit takes and returns kilobytes, so it reports
// this default as 5000.
const int kDefaultLimit = 5000 * 1024;
const char kDefaultStampFormat[] = "%m/%d/%y %H:%M:%S";
// Used when SetTimeStampFormat is given null; a new log starts with kDefaultStampFormat instead.
const char kNullStampFormat[] = "%D %T";
const char kStars[] = "\n***********************************************************\n";

// The actions ProcessRoles can carry out on each name it finds in a list.
enum { kStepEnable = 0, kStepDisable = 1, kStepEnabled = 2 };

char* Dup(const char* s) { return s ? strdup(s) : nullptr; }

// Console writer for a log attached to MoxOutput.
void ConsoleWriter(MoxLog* log, int type, int code, const char* format, va_list args) {
  log->DoPrint(type, code, 0, 0, format, args);
}

// Formats into a string; args is left untouched (a copy is used).
std::string Format(const char* format, va_list args) {
  // A va_list is used up by one pass, so each vsnprintf gets a fresh copy. Results of up to 999
  // characters fit the stack buffer; one of 1000 needs the second pass, into 1001 bytes including
  // the NUL, which resize then drops.
  va_list a;
  va_copy(a, args);
  char small[1000];
  int n = std::vsnprintf(small, sizeof small, format, a);
  va_end(a);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
  std::string out((size_t)n + 1, '\0');
  va_copy(a, args);
  std::vsnprintf(&out[0], out.size(), format, a);
  va_end(a);
  out.resize((size_t)n);
  return out;
}

// Appends text to a fixed leader buffer, cutting it at the buffer's end.
void LeaderAppend(char* leader, size_t& len, const char* text) {
  while (*text && len + 1 < (size_t)MOXLOG_LEADER_SIZE) leader[len++] = *text++;
  leader[len] = '\0';
}

// Marks the streams a log borrows from the process and so must not close.
bool IsStd(FILE* f) { return f == stdin || f == stdout || f == stderr; }

}  // namespace

// A new log writes to stderr until SetLogFname names something else, and starts with the leader
// and flushing on, time stamps and trace checking off.
MoxLog::MoxLog()
    : useLeader_(1), id_(nullptr), stream_(stderr), logFname_(nullptr), backupFname_(nullptr),
      outputLimit_(kDefaultLimit), bytesWritten_(0), swapCount_(0), swapIndex_(0),
      swapNames_(nullptr), flush_(1), timeStamp_(0), timeStampFormat_(Dup(kDefaultStampFormat)),
      printCb_(nullptr), closure_(nullptr), capture_(nullptr), captureFn_(nullptr), verbose_(0),
      checkTraces_(0), traces_(nullptr), result_(kFamily, 0) {
  // Registers the function through which MoxOutput can print into a log; each construction
  // registers the same one.
  MoxPrint::SetLogWriter(&ConsoleWriter);
}

MoxLog::~MoxLog() {
  std::free(id_);
  if (stream_) {
    std::fflush(stream_);
    // The standard streams belong to the process, so they are flushed but left open.
    if (!IsStd(stream_)) std::fclose(stream_);
  }
  std::free(logFname_);
  std::free(backupFname_);
  FreeSwapNames();
  std::free(timeStampFormat_);
  if (traces_) {
    for (int i = 0; i < 256; ++i) {
      for (MoxLog_traceS* t = traces_[i]; t;) {
        MoxLog_traceS* n = t->next;
        std::free(t->name);
        delete t;
        t = n;
      }
    }
    delete[] traces_;
  }
}

// Records the code as the last result and returns it. A nested call's result is overwritten when
// the outer method calls Done itself.
MoxErr MoxLog::Done(int code) {
  result_ = MoxErr(kFamily, code);
  return result_;
}

// File-system problems go through the console; a log that is itself the
// console's log writes them straight to the error stream instead.
void MoxLog::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (MoxOutput.log == this) {
    FILE* err = MoxOutput.err ? MoxOutput.err : stderr;
    std::vfprintf(err, format, args);
    std::fflush(err);
  } else {
    std::string text = Format(format, args);
    // Passed through "%s" because the text is already formatted; a percent sign in a file name
    // would otherwise be read as a conversion.
    MoxOutput.Err("%s", text.c_str());
  }
  va_end(args);
}

bool MoxLog::OnStdStream() const { return IsStd(stream_); }

// ---------------------------------------------------------------------------
// Print core

MoxErr MoxLog::DoPrint(int type, int code, int echoOut, int echoErr, const char* format,
                       va_list args) {
  if (!format) return Done(1);
  // 1. Output limit.
  if (outputLimit_ != -1 && bytesWritten_ >= outputLimit_) {
    // Without swap files, or when rotation fails, the line is dropped with code 4. A successful
    // SwapFiles resets the count and printing goes on.
    if (swapCount_ <= 0 || SwapFiles().code != 0) return Done(4);
  }

  // 2. Leader: leading newlines, then identifier, time stamp and type label.
  char leader[MOXLOG_LEADER_SIZE];
  size_t leaderLen = 0;
  leader[0] = '\0';
  const char* rest = format;
  // Newlines at the start of the format move ahead of the leader, so the blank lines come first
  // and the identifier stays next to its text.
  while (*rest == '\n') {
    if (leaderLen + 1 < sizeof leader) leader[leaderLen++] = '\n';
    ++rest;
  }
  leader[leaderLen] = '\0';
  // Remembered so that these newlines are left out of the indent width below.
  size_t newlines = leaderLen;
  // A format made only of newlines gets no identifier, stamp or label.
  if (useLeader_ && *rest) {
    if (id_) {
      LeaderAppend(leader, leaderLen, id_);
      LeaderAppend(leader, leaderLen, ": ");
    }
    if (timeStamp_ && timeStampFormat_) {
      time_t now = std::time(nullptr);
      struct tm tm;
      localtime_r(&now, &tm);
      size_t room = sizeof leader - leaderLen;
      size_t n = room > 1 ? std::strftime(leader + leaderLen, room, timeStampFormat_, &tm) : 0;
      leaderLen += n;
      // strftime returns 0 and leaves the buffer contents unspecified when the stamp does not fit,
      // so the terminator is put back at the old length.
      leader[leaderLen] = '\0';
      LeaderAppend(leader, leaderLen, ": ");
    }
    static const char* const kLabels[] = {"", "WARNING: ", "ERROR: ", "FATAL: "};
    // Type 0 and values outside 1 to 3 get no label.
    if (type >= 1 && type <= 3) LeaderAppend(leader, leaderLen, kLabels[type]);
  }
  // With identifier "app" and type 2 the leader is "app: ERROR: ", 5 + 7 = 12 characters, so
  // continuation lines are indented by 12 blanks.
  const size_t width = useLeader_ ? leaderLen - newlines : 0;

  // 3. Continuation lines line up under the first line's text.
  std::string shaped;
  const char* body = rest;
  const char* firstNl = std::strchr(rest, '\n');
  // A lone newline at the very end needs no shaping, so the format is then used as it stands.
  if (firstNl && firstNl[1] != '\0') {
    const char* lastNl = std::strrchr(rest, '\n');
    for (const char* p = rest; *p; ++p) {
      shaped += *p;
      // Blanks go into the format, not the finished text, so newlines that come from arguments are
      // not indented. An empty line gets no trailing blanks, nor does the final newline. With
      // width 12, "one\ntwo\n" puts 12 blanks before "two".
      if (*p == '\n' && p != lastNl && p[1] != '\n') shaped.append(width, ' ');
    }
    body = shaped.c_str();
  }

  // 4. Leader, then the text.
  std::string text = Format(body, args);
  // Cleared so that a failure which sets no errno can be told apart below from one that does.
  errno = 0;
  bool ok = std::fputs(leader, stream_) != EOF;
  if (ok && !text.empty()) ok = std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
  if (ok && flush_) ok = std::fflush(stream_) == 0;

  // 5. A failed write.
  if (!ok) {
    // Saved at once, since the reporting that follows may change errno.
    int err = errno;
    // With a limit in force, a failure without an errno marks the file as full, so the next call
    // rotates it or refuses the line.
    if (err == 0) bytesWritten_ = outputLimit_;
    Report("\nWrite to log '%s' failed (errno = %d)\n", logFname_ ? logFname_ : "<null>", err);
    return Done(4);
  }

  // 6. Count.
  long long total = (long long)bytesWritten_ + (long long)leaderLen + (long long)text.size();
  bytesWritten_ = total > INT_MAX ? INT_MAX : (int)total;

  // 7. Echo.
  if (!OnStdStream()) {
    FILE* echoes[2] = {echoOut ? stdout : nullptr, echoErr ? stderr : nullptr};
    for (FILE* e : echoes) {
      if (!e) continue;
      std::fputs(leader, e);
      std::fwrite(text.data(), 1, text.size(), e);
      if (flush_) std::fflush(e);
    }
  }

  // 8. Capture: the text alone, without leader or inserted blanks.
  if ((capture_ && captureFn_) || (type != 0 && printCb_)) {
    // Formatted again from the unshaped format, which works because Format leaves args unused. The
    // buffer lives only until this block ends, so a callback must copy what it wants to keep.
    std::string plain = Format(rest, args);
    if (capture_ && captureFn_)
      captureFn_(capture_, leader, plain.c_str());
    else
      printCb_((MoxLog_type)type, code, &plain[0], closure_);
  }
  return Done(0);
}

// Declares its own variables and returns, so it has to be the whole body of a function whose last
// named parameter is format.
#define MOXLOG_FORWARD(type, code, echoOut, echoErr)                        \
  va_list args;                                                            \
  va_start(args, format);                                                  \
  MoxErr e = DoPrint(type, code, echoOut, echoErr, format, args);          \
  va_end(args);                                                            \
  return e

MoxErr MoxLog::Print(const char* format, ...) { MOXLOG_FORWARD(0, 0, 0, 0); }
MoxErr MoxLog::Print(int type, int code, const char* format, ...) {
  MOXLOG_FORWARD(type, code, 0, 0);
}
MoxErr MoxLog::PrintOut(const char* format, ...) { MOXLOG_FORWARD(0, 0, 1, 0); }
MoxErr MoxLog::PrintOut(int type, int code, const char* format, ...) {
  MOXLOG_FORWARD(type, code, 1, 0);
}
MoxErr MoxLog::PrintErr(const char* format, ...) { MOXLOG_FORWARD(0, 0, 0, 1); }
MoxErr MoxLog::PrintErr(int type, int code, const char* format, ...) {
  MOXLOG_FORWARD(type, code, 0, 1);
}

#undef MOXLOG_FORWARD

// Writes the bytes as hex, a blank after every 4 and a new line after every 32. Six bytes 1 to 6
// come out as "01020304 0506" and a newline. Null data or a length of zero or less prints nothing
// and still returns 0.
MoxErr MoxLog::PrintBuffer(const void* data, int length) {
  int leader = useLeader_, stamp = timeStamp_;
  // Every byte is a separate Print call, so a leader left on would appear before each pair of
  // digits. Both settings are put back at the end.
  useLeader_ = 0;
  timeStamp_ = 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (int i = 0; p && i < length; ++i) {
    Print("%02x", p[i]);
    if ((i + 1) % 32 == 0)
      Print("\n");
    else if ((i + 1) % 4 == 0)
      Print(" ");
  }
  // A length that is a multiple of 32 has already had its newline inside the loop.
  if (p && length > 0 && length % 32 != 0) Print("\n");
  useLeader_ = leader;
  timeStamp_ = stamp;
  return Done(0);
}

// Frames the text between two lines of stars with the leader switched off for all three calls.
// Returns 0 whatever those calls returned.
MoxErr MoxLog::DoBanner(int echoOut, int echoErr, const char* format, ...) {
  int leader = useLeader_;
  useLeader_ = 0;
  va_list args;
  auto line = [&](const char* f, ...) {
    va_list a;
    va_start(a, f);
    DoPrint(0, 0, echoOut, echoErr, f, a);
    va_end(a);
  };
  line("%s", kStars);
  va_start(args, format);
  DoPrint(0, 0, echoOut, echoErr, format, args);
  va_end(args);
  line("%s", kStars);
  useLeader_ = leader;
  return Done(0);
}

// The caller's banner text is printed as text, never read as a format.
MoxErr MoxLog::Banner(const char* text) { return DoBanner(0, 0, "%s", text ? text : ""); }
MoxErr MoxLog::BannerOut(const char* text) { return DoBanner(1, 0, "%s", text ? text : ""); }
MoxErr MoxLog::BannerErr(const char* text) { return DoBanner(0, 1, "%s", text ? text : ""); }

// Prints the program version, the API version and the exit code, then returns: the process is not
// ended here. The leader setting is left alone, so these lines carry the identifier when one is
// set.
MoxErr MoxLog::DoExit(int echoOut, int echoErr, int exitCode, const char* version) {
  char v[MOXLOG_VERSION_SIZE], r[MOXLOG_VERSION_SIZE];
  auto line = [&](const char* f, ...) {
    va_list a;
    va_start(a, f);
    DoPrint(0, 0, echoOut, echoErr, f, a);
    va_end(a);
  };
  GetVersionInfo(version, v, r);
  line("\nVersion   = %-8s %s\n", v, r);
  // Reuses both buffers, which is fine because the previous line has been printed by now.
  GetVersionInfo(MOX_API_vidStruct.versionIdent, v, r);
  line("Mox API   = %-8s %s\n", v, r);
  line("Exit code = %d\n\n", exitCode);
  return Done(0);
}

MoxErr MoxLog::Exit(int exitCode, const char* version) { return DoExit(0, 0, exitCode, version); }
MoxErr MoxLog::ExitOut(int exitCode, const char* version) {
  return DoExit(1, 0, exitCode, version);
}
MoxErr MoxLog::ExitErr(int exitCode, const char* version) {
  return DoExit(0, 1, exitCode, version);
}

// Takes the first word as the version and everything after the following blanks as the release. A
// text starting with '@' first loses its leading word: "@x 7.5 beta 2" gives version "7.5" and
// release "beta 2".
void GetVersionInfo(const char* text, char* version, char* release) {
  // Emptied before anything else, so each early return leaves valid empty strings.
  if (version) version[0] = '\0';
  if (release) release[0] = '\0';
  if (!text || !version || !release) return;
  const char* p = text;
  if (*p == '@') {
    p = std::strchr(p, ' ');
    if (!p) return;  // an ident marker without a version after it
    while (*p == ' ') ++p;
  }
  const char* blank = std::strchr(p, ' ');
  size_t vlen = blank ? (size_t)(blank - p) : std::strlen(p);
  // Leaves room for the terminator: at most 99 characters are kept.
  if (vlen > (size_t)MOXLOG_VERSION_SIZE - 1) vlen = MOXLOG_VERSION_SIZE - 1;
  std::memcpy(version, p, vlen);
  version[vlen] = '\0';
  if (!blank) return;
  while (*blank == ' ') ++blank;
  size_t rlen = std::strlen(blank);
  if (rlen > (size_t)MOXLOG_VERSION_SIZE - 1) rlen = MOXLOG_VERSION_SIZE - 1;
  std::memcpy(release, blank, rlen);
  release[rlen] = '\0';
}

// ---------------------------------------------------------------------------
// Traces

int MoxLog::ProcessRoles(const char* names, int step) {
  // Splits the list at colons and blanks and applies one step to each name. Callers make sure the
  // table exists and names is not null.
  const char* p = names;
  for (;;) {
    while (*p == ':' || *p == ' ') ++p;
    if (!*p) return 0;
    const char* b = p;
    while (*p && *p != ':' && *p != ' ') ++p;
    size_t len = (size_t)(p - b);
    // The cut applies to every step, so an overlong name is stored, looked up and removed in the
    // same shortened form.
    if (len > (size_t)MOXLOG_TRACE_NAME_MAX) len = MOXLOG_TRACE_NAME_MAX;
    std::string name(b, len);
    // The table is indexed by the name's first byte. The cast keeps bytes above 127 from becoming
    // negative indexes.
    MoxLog_traceS** bucket = &traces_[(unsigned char)name[0]];
    MoxLog_traceS* found = nullptr;
    // Follows the pointer that leads to the current entry, so a removal is one assignment whether
    // the entry is first in its bucket or further on.
    MoxLog_traceS** link = bucket;
    for (MoxLog_traceS* t = *bucket; t; link = &t->next, t = t->next) {
      if (name == t->name) {
        found = t;
        break;
      }
    }
    // VERBOSE is kept as a flag and never enters the table.
    bool isVerbose = name == "VERBOSE";
    int answer = 0;
    switch (step) {
      case kStepEnable:
        if (isVerbose) {
          verbose_ = 1;
        } else if (!found) {
          // Reached only for a name not yet present, so the table holds no duplicates and one
          // disable is enough to remove a name.
          MoxLog_traceS* t = new MoxLog_traceS;
          t->name = strdup(name.c_str());
          t->next = *bucket;
          *bucket = t;
        }
        break;
      case kStepDisable:
        if (isVerbose) {
          verbose_ = 0;
        } else if (found) {
          *link = found->next;
          std::free(found->name);
          delete found;
        }
        break;
      default:
        answer = isVerbose ? verbose_ : found != nullptr;
        break;
    }
    // A query stops at the first enabled name, so "A:B" is on when either is. Enable and disable
    // leave the answer at 0 and go through the whole list.
    if (answer) return answer;
  }
}

MoxErr MoxLog::TraceEnable(const char* names) {
  // The parentheses zero the 256 buckets, which the list walks rely on. The table is made even
  // when names is null.
  if (!traces_) traces_ = new MoxLog_traceS*[256]();
  if (names) ProcessRoles(names, kStepEnable);
  return Done(0);
}

MoxErr MoxLog::TraceDisable(const char* names) {
  if (traces_ && names) ProcessRoles(names, kStepDisable);
  return Done(0);
}

int MoxLog::TraceIsEnabled(const char* names) {
  if (!traces_ || !names) return 0;
  // Verbose turns every name on, including ones never enabled. The checkTraces_ switch is not
  // consulted here.
  if (verbose_) return 1;
  return ProcessRoles(names, kStepEnabled);
}

MoxErr MoxLog::DoTrace(const char* names, int code, const char* format, va_list args) {
  if (verbose_ || (traces_ && names && ProcessRoles(names, kStepEnabled)))
    return DoPrint(0, code, 0, 0, format, args);
  return Done(0);
}

MoxErr MoxLog::Trace(const char* names, const char* format, ...) {
  // The master switch is tested before anything is formatted. TraceEnable does not set it;
  // SetCheckTraces or the options do.
  if (!checkTraces_) return Done(0);
  va_list args;
  va_start(args, format);
  MoxErr e = DoTrace(names, 0, format, args);
  va_end(args);
  return e;
}

MoxErr MoxLog::Trace(int code, const char* names, const char* format, ...) {
  if (!checkTraces_) return Done(0);
  va_list args;
  va_start(args, format);
  MoxErr e = DoTrace(names, code, format, args);
  va_end(args);
  return e;
}

char* MoxLog::GetEnabledTraces(char* buffer) {
  if (!traces_) return nullptr;
  std::string text;
  auto add = [&](const char* name) {
    size_t need = std::strlen(name) + 1;
    // need includes the colon, but the last colon is removed later, hence the - 1. With 1990
    // characters so far, a 9-character name fits exactly at 1999 and a 10-character one does not.
    if (text.size() + need - 1 > (size_t)MOXLOG_TRACES_TEXT_MAX) return false;
    text += name;
    text += ':';
    return true;
  };
  bool room = !verbose_ || add("VERBOSE");
  // Goes by first byte, most recently enabled first within a bucket, and stops at the first name
  // that does not fit.
  for (int i = 0; room && i < 256; ++i)
    for (MoxLog_traceS* t = traces_[i]; room && t; t = t->next) room = add(t->name);
  if (!text.empty()) text.pop_back();
  if (buffer) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
  }
  return strdup(text.c_str());
}

// ---------------------------------------------------------------------------
// Settings

MoxErr MoxLog::SetId(const char* id) {
  std::free(id_);
  id_ = Dup(id);
  return Done(0);
}

MoxErr MoxLog::SetTimeStampFormat(const char* format) {
  std::free(timeStampFormat_);
  timeStampFormat_ = Dup(format ? format : kNullStampFormat);
  return Done(0);
}

MoxErr MoxLog::SetPrintCb(MoxLog_printCb callback, void* closure) {
  printCb_ = callback;
  closure_ = closure;
  return Done(0);
}

// Like the setters after it, returns the previous value so a caller can change it for a while and
// restore it.
int MoxLog::SetCheckTraces(int on) {
  int old = checkTraces_;
  checkTraces_ = on;
  return old;
}
int MoxLog::SetFlush(int on) {
  int old = flush_;
  flush_ = on;
  return old;
}
int MoxLog::SetTimeStamp(int on) {
  int old = timeStamp_;
  timeStamp_ = on;
  return old;
}
int MoxLog::SetUseLeader(int on) {
  int old = useLeader_;
  useLeader_ = on;
  return old;
}

int MoxLog::SetOutputLimit(int kilobytes) {
  // -1 is a marker rather than a size, so it skips the conversion in both directions. Sizes above
  // 2,097,151 kilobytes would overflow and are held at INT_MAX, which the clamped byte count can
  // still reach.
  int old = outputLimit_ == -1 ? -1 : outputLimit_ / 1024;
  if (kilobytes == -1)
    outputLimit_ = -1;
  else if (kilobytes > INT_MAX / 1024)
    outputLimit_ = INT_MAX;
  else if (kilobytes < INT_MIN / 1024)
    outputLimit_ = INT_MIN;
  else
    outputLimit_ = kilobytes * 1024;
  return old;
}

MoxMsg* MoxLog::SetCapture(MoxMsg* msg, MoxLog_captureFn fn) {
  MoxMsg* old = capture_;
  capture_ = msg;
  captureFn_ = fn;
  return old;
}

void MoxLog::FreeSwapNames() {
  if (!swapNames_) return;
  // Stops at the null entry BuildSwapNames leaves at the end, so it does not depend on swapCount_,
  // which may have changed since.
  for (int i = 0; swapNames_[i]; ++i) std::free(swapNames_[i]);
  delete[] swapNames_;
  swapNames_ = nullptr;
}

void MoxLog::BuildSwapNames() {
  FreeSwapNames();
  if (!logFname_ || swapCount_ <= 0) return;
  // The extra zeroed slot is the end marker for FreeSwapNames.
  swapNames_ = new char*[(size_t)swapCount_ + 1]();
  for (int i = 0; i < swapCount_; ++i) {
    // With "app.log" and a count of 3 the names are app.log.1, app.log.2 and app.log.3, the lowest
    // number being the newest.
    std::string n = std::string(logFname_) + "." + std::to_string(i + 1);
    swapNames_[i] = strdup(n.c_str());
  }
  // A smaller count must pull the index back, since SwapFiles uses it to index this array.
  if (swapIndex_ >= swapCount_) swapIndex_ = swapCount_ - 1;
}

MoxErr MoxLog::SetFileSwapping(int count) {
  if (count > 0) {
    swapCount_ = count;
    // Without a file name yet, only the count is kept and SetLogFname builds the names later.
    if (logFname_) BuildSwapNames();
  } else {
    FreeSwapNames();
    swapCount_ = 0;
    swapIndex_ = 0;
  }
  return Done(0);
}

MoxErr MoxLog::SetBackupFname(const char* name) {
  if (backupFname_ && name && std::strcmp(backupFname_, name) == 0) return Done(0);
  std::free(backupFname_);
  backupFname_ = (name && *name) ? strdup(name) : nullptr;
  return Done(0);
}

MoxErr MoxLog::SetLogFname(const char* name) {
  // Naming the current log again keeps the open file; going on would truncate it.
  if (logFname_ && name && std::strcmp(logFname_, name) == 0) return Done(0);
  if (!OnStdStream()) {
    std::fflush(stream_);
    std::fclose(stream_);
    // A file that received nothing is removed rather than left behind empty. This needs the old
    // name, so it is freed only afterwards.
    if (bytesWritten_ == 0 && logFname_) unlink(logFname_);
    // From here on the log has a valid stream even if opening the new file fails.
    stream_ = stderr;
    bytesWritten_ = 0;
  }
  std::free(logFname_);
  logFname_ = nullptr;
  FreeSwapNames();
  if (!name || !*name) return Done(0);
  if (std::strcmp(name, "stdout") == 0 || std::strcmp(name, "stderr") == 0) {
    // The fourth letter tells the two apart: 'o' in stdout, 'e' in stderr.
    stream_ = name[3] == 'o' ? stdout : stderr;
    logFname_ = strdup(name);
    return Done(0);
  }
  // Has to happen before the open below, which truncates the old contents. ENOENT only means there
  // was no earlier log to keep.
  if (backupFname_) {
    unlink(backupFname_);
    if (std::rename(name, backupFname_) != 0 && errno != ENOENT)
      Report("\nUnable to create backup '%s' for logging (errno = %d)\n", backupFname_, errno);
  }
  // Never waits on a FIFO at the name; only a regular file is logged to.
  const int fd = moxfile::OpenRegularForWriting(name, O_TRUNC, 0666);
  FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  // fdopen takes over the descriptor only when it succeeds, so otherwise it is closed here.
  if (!f && fd >= 0) ::close(fd);
  if (!f) {
    Report("\nUnable to open file '%s' for logging (errno = %d)\n", name, errno);
    return Done(3);
  }
  stream_ = f;
  logFname_ = strdup(name);
  if (swapCount_ > 0) BuildSwapNames();
  return Done(0);
}

// Rotation keeps the log's descriptor: the new file is put in place of the
// old one atomically (dup3 onto the still open descriptor), so no other
// thread can take the descriptor number in between.
MoxErr MoxLog::SwapFiles() {
  // With nothing to rotate, the count simply starts over and output continues on the same stream.
  if (OnStdStream() || !logFname_ || !swapNames_) {
    bytesWritten_ = 0;
    return Done(0);
  }
  // Works from the oldest file down so no name is overwritten before it has moved. With index 2,
  // .2 becomes .3 and .1 becomes .2, then the log itself becomes .1. At index 0 only that last
  // step is done.
  for (int i = swapIndex_; i >= 1; --i) {
    unlink(swapNames_[i]);
    if (std::rename(swapNames_[i - 1], swapNames_[i]) != 0)
      Report("\nUnable to swap '%s' to '%s' (errno = %d)\n", swapNames_[i - 1], swapNames_[i],
             errno);
  }
  int fd = fileno(stream_);
  // Buffered text must reach the old file before the descriptor is pointed at the new one.
  if (std::fflush(stream_) != 0)
    Report("\nUnable to fclose '%s' (errno = %d)\n", logFname_, errno);
  unlink(swapNames_[0]);
  if (std::rename(logFname_, swapNames_[0]) != 0)
    Report("\nUnable to swap '%s' to '%s' (errno = %d)\n", logFname_, swapNames_[0], errno);
  // The system takes the file-creation mask off the 0666.
  int nfd = moxfile::OpenRegularForWriting(logFname_, O_APPEND, 0666);
  // dup3 fails when both numbers are equal, so that case is skipped. On success stream_ keeps its
  // descriptor number and stays usable without being reopened.
  if (nfd < 0 || (nfd != fd && dup3(nfd, fd, O_CLOEXEC) < 0)) {
    Report("\nUnable to fdopen '%s' (errno = %d)\n", logFname_, errno);
    if (nfd >= 0) close(nfd);
    // The byte count is left alone, so the next print over the limit tries to rotate again.
    return Done(5);
  }
  if (nfd != fd) close(nfd);
  // Grows by one per rotation up to the last slot; after that each rotation discards the oldest
  // file.
  if (swapIndex_ < swapCount_ - 1) ++swapIndex_;
  bytesWritten_ = 0;
  return Done(0);
}

// ---------------------------------------------------------------------------
// Options

int MoxLog::ApplyOption(const char* option) {
  const char* eq = std::strchr(option, '=');
  if (!eq) {
    MoxOutput.Err("\nLog file options must be in format NAME=VALUE\n");
    return 1;
  }
  std::string name(option, (size_t)(eq - option));
  const char* value = eq + 1;
  // Only the first letter counts: "true" and "T" switch on, while "1" or "yes" switch off.
  bool on = value[0] == 't' || value[0] == 'T';
  // The one option whose own failure is passed back, since the log file may not open.
  if (name == "LOG") return SetLogFname(value).code;
  if (name == "BACKUP") {
    SetBackupFname(value);
  } else if (name == "TRACES") {
    TraceEnable(value);
    // Naming traces here also turns checking on, so no separate CHECK_TRACES is needed.
    checkTraces_ = 1;
  } else if (name == "CHECK_TRACES") {
    checkTraces_ = on;
  } else if (name == "FILE_SWAPPING") {
    // atoi gives 0 for text that is not a number, which turns swapping off.
    SetFileSwapping(std::atoi(value));
  } else if (name == "OUTPUT_LIMIT") {
    SetOutputLimit(std::atoi(value));
  } else if (name == "TIME_STAMPS" || name == "ERROR_TIME_STAMPS") {
    timeStamp_ = on;
  } else if (name == "TIME_STAMPS_FORMAT") {
    SetTimeStampFormat(value);
  } else {
    MoxOutput.Err("\nLog file option '%s' not valid command line parameter\n", name.c_str());
    return 1;
  }
  return 0;
}

MoxErr MoxLog::ReadCmdLine(int argc, char** argv) {
  int i = 1;
  while (i < argc && !(argv[i] && std::strcmp(argv[i], "-T") == 0)) ++i;
  // No -T argument is not an error; the settings stay as they are.
  if (i >= argc) return Done(0);
  if (i + 1 >= argc || !argv[i + 1]) {
    MoxOutput.Err("\nMissing logging options after -T command line parameter\n");
    return Done(1);
  }
  std::string options = argv[i + 1];
  std::vector<std::string> parts;
  size_t b = 0;
  // Every comma separates options, so a value cannot contain one. An empty string still yields one
  // empty part, which ApplyOption rejects.
  for (;;) {
    size_t c = options.find(',', b);
    parts.push_back(options.substr(b, c == std::string::npos ? std::string::npos : c - b));
    if (c == std::string::npos) break;
    b = c + 1;
  }
  // Applied from last to first: in "LOG=a.log,BACKUP=a.bak" the backup name is set before the log
  // is opened. A failure stops here and leaves the options to its left unapplied.
  for (size_t k = parts.size(); k-- > 0;) {
    int code = ApplyOption(parts[k].c_str());
    if (code) return Done(code);
  }
  return Done(0);
}

MoxErr MoxLog::ReadCfileToken(MoxCfileToken* token) {
  if (!token) {
    MoxOutput.Err("\nMissing parent token for Cfile options\n");
    return Done(1);
  }
  char* log = nullptr;
  char* backup = nullptr;
  char* traces = nullptr;
  char* format = nullptr;
  // Zero stands for not given; the tests below then leave those settings unchanged.
  int swapping = 0, limit = 0;
  char check = 0, stamps = 0;
  token->GetChildValues("LOG", MOXCFILE_STRING_ENV, &log, "BACKUP", MOXCFILE_STRING_ENV, &backup,
                        "TRACES", MOXCFILE_STRING_ENV, &traces, "FILE_SWAPPING", MOXCFILE_INT,
                        &swapping, "OUTPUT_LIMIT", MOXCFILE_INT, &limit, "CHECK_TRACES",
                        MOXCFILE_BOOLEAN, &check, "TIME_STAMPS", MOXCFILE_BOOLEAN, &stamps,
                        "ERROR_TIME_STAMPS", MOXCFILE_BOOLEAN, &stamps, "TIME_STAMPS_FORMAT",
                        MOXCFILE_STRING, &format, MOXCFILE_END);
  int code = 0;
  // Must come before the log name, because SetLogFname makes the backup while opening the file.
  if (backup) SetBackupFname(backup);
  if (log) code = SetLogFname(log).code;
  if (swapping > 0) SetFileSwapping(swapping);
  if (limit > 0 || limit == -1) SetOutputLimit(limit);
  if (traces) TraceEnable(traces);
  if (format) SetTimeStampFormat(format);
  // Both are assigned unconditionally, so a TRACES entry alone does not turn checking on here as
  // it does on the command line.
  checkTraces_ = check;
  timeStamp_ = stamps;
  // Reports a log file that failed to open, though the other settings have been applied by now.
  return Done(code);
}

MoxErr MoxLog::ReadCfile(MoxCfile* file, const char* name) {
  if (!file) {
    MoxOutput.Err("\nNULL CFile pointer passed as argument\n");
    return Done(1);
  }
  if (!name) {
    MoxOutput.Err("\nMissing parent token name for Cfile options\n");
    return Done(1);
  }
  MoxCfileToken* t = file->Find(name);
  if (!t) {
    MoxOutput.Err("\nCould not find Cfile token '%s' in config file\n", name);
    return Done(1);
  }
  return ReadCfileToken(t);
}
