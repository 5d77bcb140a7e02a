/*
 * Formats printf-like text with extra "%$" conversions and sends it to a log file, to standard
 * output or to a caller's buffer. The log calls meet in writeRecord, which filters by level, takes
 * the log's lock if it has one, writes an optional header and the text, flushes, and rotates the
 * file when it has grown too large. The sprintf-like calls skip the log and its level and point a
 * sink at memory instead. Both ways end in fenl_Log_format and emit, which keep the byte count and
 * the truncated mark in the sink. One log at a time can be the global one, and a null handle given
 * to a print call means that one, or a built-in log on standard output when there is none.
 */
#include "Common/Log/fenl_Log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "Common/Log/fenl_Status.h"
#include "transport_utils/kytAlloc.h"

namespace {

// Set by fenl_Log_construct and cleared by fenl_Log_destroy, both by compare and exchange, so a
// log can only remove itself from here and not another one.
std::atomic<fenl_Log *> g_log{nullptr};

// Built on first use. The zeroed fields mean no path, no lock and no owned file, so this log is
// not rotated and its records are not serialized.
fenl_Log *defaultLog() {
  static fenl_Log log = [] {
    fenl_Log l;
    memset(&l, 0, sizeof l);
    l.file = stdout;
    snprintf(l.name, sizeof l.name, "%s", "FENL");
    l.level = FENL_LOG_DEBUG;
    return l;
  }();
  return &log;
}

fenl_Log *resolve(fenl_Log *log) {
  if (log) return log;
  fenl_Log *g = g_log.load();
  return g ? g : defaultLog();
}

// The level is read before the lock is taken, so it needs an atomic load to go with the store in
// fenl_Log_setLevel.
int32_t levelOf(const fenl_Log *log) { return __atomic_load_n(&log->level, __ATOMIC_RELAXED); }

// lstat looks at the name itself, so a symbolic link counts as not regular even when it points to
// a regular file.
bool regularFile(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the log file anew: never through a link, never waiting on a
// FIFO, and only a regular file (which then waits on its writes again).
FILE *createFile(const char *path) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the
  // process.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // will be written even if the name changes meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
  FILE *f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

// Moves path to backup when path is a regular file; an old backup goes first.
void moveToBackup(const char *path, const std::string &backup) {
  struct stat st;
  if (lstat(backup.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(backup.c_str());
  if (regularFile(path)) rename(path, backup.c_str());
}

// ---- sinks ----

bool emit(fenl_LogSink *sink, const char *s, size_t len) {
  // Once a write has been cut short, later pieces are refused too, so no short piece can land
  // after a gap.
  if (sink->truncated) return false;
  if (sink->file) {
    if (len) fwrite(s, 1, len, sink->file);
    sink->written += uint32_t(len);
    return true;
  }
  // A sink with neither file nor buffer only counts what would have been written.
  if (!sink->buf) {
    sink->written += uint32_t(len);
    return true;
  }
  // A null bufEnd means the size is unknown and nothing is checked: the caller must provide enough
  // room for the text and its NUL.
  if (sink->bufEnd) {
    size_t room = size_t(sink->bufEnd - sink->buf);  // bytes left, terminator included
    // One byte is kept for the NUL. With 8 bytes left, 7 characters fit whole, while 8 are cut to
    // 7 and mark the sink truncated.
    if (len >= room) {
      size_t take = room ? room - 1 : 0;
      memcpy(sink->buf, s, take);
      sink->buf += take;
      if (room) *sink->buf = '\0';
      sink->written += uint32_t(take);
      sink->truncated = 1;
      return false;
    }
  }
  memcpy(sink->buf, s, len);
  sink->buf += len;
  *sink->buf = '\0';
  // The NUL is not counted, and buf now points at it, so the next piece overwrites it.
  sink->written += uint32_t(len);
  return true;
}

bool emitText(fenl_LogSink *sink, const char *s) { return emit(sink, s, strlen(s)); }

// printf into the sink through a local buffer (the heap for long results).
template <class... A>
bool emitf(fenl_LogSink *sink, const char *spec, A... args) {
  char local[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // snprintf returns the full length wanted: 511 still fits in local with its NUL, 512 goes to the
  // heap. A negative result drops this item but lets the formatting go on.
  int n = snprintf(local, sizeof local, spec, args...);
  if (n < 0) return true;
  if (size_t(n) < sizeof local) return emit(sink, local, size_t(n));
  char *big = static_cast<char *>(malloc(size_t(n) + 1));
  // Without heap memory the first 511 characters are still written.
  if (!big) return emit(sink, local, sizeof local - 1);
  snprintf(big, size_t(n) + 1, spec, args...);
#pragma GCC diagnostic pop
  bool ok = emit(sink, big, size_t(n));
  free(big);
  return ok;
}

// strerror_r comes in a GNU form (returns the text) and a POSIX form.
[[maybe_unused]] const char *pickErr(char *r, char *) { return r; }
// Overload resolution on the return type of strerror_r picks the matching form at compile time,
// which leaves the other one unused.
[[maybe_unused]] const char *pickErr(int r, char *buf) { return r == 0 ? buf : "Unknown error"; }

const char *errText(int code, char *buf, size_t size) {
  return pickErr(strerror_r(code, buf, size), buf);
}

void nodeText(char *out, size_t size, uint32_t node) {
  if ((node & 0xFFFFu) != 0 && node > 0xFFFFu) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&node);  // network order in memory
    uint32_t host = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    snprintf(out, size, "%u (%u.%u.%u.%u)", host, b[0], b[1], b[2], b[3]);
  } else if (node < 0x10000u) {
    snprintf(out, size, "%u", node);
  } else {
    snprintf(out, size, "%u", node >> 16);
  }
}

}  // namespace

extern "C" {

// Returns nothing, so a caller learns of a cut text from sink->truncated. No new line is added
// after the text.
void fenl_Log_statusText(fenl_LogSink *sink, const fenl_LogStatus *st) {
  if (!st) {
    emitText(sink, "(null)");
    return;
  }
  char node[48];
  nodeText(node, sizeof node, st->node);
  switch (st->code) {
    case FENL_REBOOT: emitf(sink, "FENL_REBOOT: node %s has rebooted", node); break;
    case FENL_BADPKT: emitf(sink, "FENL_BADPKT: invalid packet length from node %s", node); break;
    case FENL_INBND_OVERFLOW: emitText(sink, "FENL_INBND_OVERFLOW: inbound buffer overflow"); break;
    case FENL_INCMPLT_MSG:
      emitf(sink, "FENL_INCMPLT_MSG: incomplete msg (MN-0x%08x) from node %s", st->msgNum, node);
      break;
    case FENL_DISCARD_RCVD:
      emitf(sink, "FENL_DISCARD_RCVD: retrans request denied by node %s", node);
      break;
    case FENL_DISCARD_SENT:
      emitf(sink, "FENL_DISCARD_SENT: couldn't honor retrans request for node %s", node);
      break;
    case FENL_PP_TIMEOUT:
      emitf(sink, "FENL_PP_TIMEOUT: node %s did not ack point-to-point pkt", node);
      break;
    case FENL_RESYNC: emitf(sink, "FENL_RESYNC: resync'd with node %s", node); break;
    case FENL_HOSTUNREACH: emitf(sink, "FENL_HOSTUNREACH: no IP address for node %s", node); break;
    case FENL_BC_MISSEDMSGS:
      emitf(sink, "FENL_BC_MISSEDMSGS: gap in broadcast msgs from node %s", node);
      break;
    case FENL_PP_MISSEDMSGS:
      emitf(sink, "FENL_PP_MISSEDMSGS: gap in point-to-point msgs from node %s", node);
      break;
    case FENL_CONG_BEGIN: emitText(sink, "FENL_CONG_BEGIN: possible congestion sets in"); break;
    case FENL_CONG_END: emitText(sink, "FENL_CONG_END: congestion ends"); break;
    case FENL_HB_RCVD: emitf(sink, "FENL_HB_RCVD: Heartbeat received for node %s ", node); break;
    case FENL_HB_TIMEOUT:
      emitf(sink, "FENL_HB_TIMEOUT: Heartbeat timeout received for node %s ", node);
      break;
    default: emitf(sink, "[unknown error code: %d]", int(st->code)); break;
  }
}

// Plain characters gather in chunk and are written out before each conversion, which keeps the
// output in order. Conversions starting with "%$" are handled here; standard ones are rebuilt in
// spec and passed to snprintf one at a time. The result counts only what this call added, since
// the sink may already hold a header.
int fenl_Log_format(fenl_LogSink *sink, const char *format, va_list apIn) {
  const uint32_t start = sink->written;
  if (!format) return 0;
  va_list ap;
  // Working on a copy leaves the caller's list where it was. Every way out after this point has to
  // reach the va_end below, so the loop is left by break and not by return.
  va_copy(ap, apIn);
  // Record layout for "%$r", changed by "%$v" for the rest of this call. Only the value 4 selects
  // fenl_LogStatusV4; any other reads a fenl_LogStatus.
  int layout = 17;
  char chunk[224];
  size_t clen = 0;
  bool go = true;
  auto flush = [&] {
    // emit comes first in the expression, and go can only turn from true to false here.
    if (clen) go = emit(sink, chunk, clen) && go;
    clen = 0;
  };
  const char *p = format;
  while (*p && go) {
    if (*p != '%') {
      chunk[clen++] = *p++;
      if (clen == sizeof chunk) flush();
      continue;
    }
    flush();
    if (!go) break;
    if (p[1] == '%') {
      go = emit(sink, "%", 1);
      p += 2;
      continue;
    }
    if (p[1] == '$') {
      const char letter = p[2];
      // A format that ends in "%$" prints those two characters, and p then stands on the final
      // NUL.
      if (!letter) {
        go = emit(sink, "%$", 2);
        p += 2;
        continue;
      }
      p += 3;
      switch (letter) {
        case 'a': {
          const void *obj = va_arg(ap, const void *);
          // Only the low 32 bits of the pointer are printed, so on a 64-bit system two objects can
          // show the same text.
          go = emitf(sink, "@0x%08x", unsigned(uint32_t(uintptr_t(obj))));
          break;
        }
        case 'e': go = emitf(sink, "errno=%d", va_arg(ap, int)); break;
        case 'E': {
          int code = va_arg(ap, int);
          // Code 4 takes a second argument, a pointer to a status record; every other code takes
          // just the int and prints the system's error text.
          if (code == 4) {
            const fenl_LogStatus *st = va_arg(ap, const fenl_LogStatus *);
            go = emitText(sink, "FENL status: ");
            if (go) {
              fenl_Log_statusText(sink, st);
              go = !sink->truncated;
            }
          } else {
            char buf[256];
            go = emitText(sink, errText(code, buf, sizeof buf));
          }
          break;
        }
        case 'i': {
          // The address is taken in host order, unlike the one in nodeText: 0x7F000001 prints as
          // 127.0.0.1.
          uint32_t a = va_arg(ap, uint32_t);
          go = emitf(sink, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
          break;
        }
        case 'r': {
          const void *rec = va_arg(ap, const void *);
          // The older record is copied out and converted field by field, so one text function
          // serves both layouts. A null record goes to the other branch and prints "(null)".
          if (rec && layout == 4) {
            fenl_LogStatusV4 old;
            memcpy(&old, rec, sizeof old);
            fenl_LogStatus st = {uint32_t(old.code), old.node, old.msgNum};
            fenl_Log_statusText(sink, &st);
          } else {
            fenl_LogStatus st;
            if (rec) memcpy(&st, rec, sizeof st);
            fenl_Log_statusText(sink, rec ? &st : nullptr);
          }
          go = !sink->truncated;
          break;
        }
        // Prints nothing itself; it must stand before the "%$r" it is meant for.
        case 'v': layout = va_arg(ap, int); break;
        default: go = emitf(sink, "[unknown conversion specifier '%%$%c']", letter); break;
      }
      continue;
    }
    // A standard conversion: flags, width, precision, h / l, letter.
    char spec[64];
    size_t slen = 0;
    const char *q = p;
    spec[slen++] = *q++;
    auto put = [&](char c) {
      // At most 40 characters are kept, which leaves room in spec for the closing NUL.
      if (slen < sizeof spec - 24) spec[slen++] = c;
    };
    auto putNum = [&](int v) {
      char num[16];
      int n = snprintf(num, sizeof num, "%d", v);
      for (int i = 0; i < n; ++i) put(num[i]);
    };
    while (*q && strchr("-+ #0", *q)) put(*q++);
    while (*q && ((*q >= '0' && *q <= '9') || *q == '.' || *q == '*')) {
      if (*q == '*') {
        // The star is replaced by its number, so the final snprintf needs one argument only:
        // "%-*d" with 6 and 42 becomes "%-6d" with 42. A negative width brings its own minus sign
        // and so still aligns left.
        putNum(va_arg(ap, int));
        ++q;
      } else {
        put(*q++);
      }
    }
    int lmod = 0;  // 1 h, 2 l
    while (*q == 'h' || *q == 'l') {
      if (*q == 'h') lmod = 1;
      else lmod = 2;
      put(*q++);
    }
    const char letter = *q;
    // The format ended inside a conversion: what was gathered is printed as text, so a final "%-5"
    // shows as "%-5".
    if (!letter) {
      spec[slen] = '\0';
      go = emitText(sink, spec);
      p = q;
      break;
    }
    p = q + 1;
    put(letter);
    spec[slen] = '\0';
    // Normalise the length modifier to what the argument really is.
    switch (letter) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        const bool isSigned = letter == 'd' || letter == 'i';
        if (lmod == 2) {
          long v = va_arg(ap, long);
          go = isSigned ? emitf(sink, spec, v) : emitf(sink, spec, (unsigned long)v);
        } else {
          // A short is promoted to int when passed through "...", so the h form reads an int as
          // well and snprintf narrows it.
          int v = va_arg(ap, int);
          go = isSigned ? emitf(sink, spec, v) : emitf(sink, spec, unsigned(v));
        }
        break;
      }
      case 'c': go = emitf(sink, spec, va_arg(ap, int)); break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': go = emitf(sink, spec, va_arg(ap, double)); break;
      case 's': {
        const char *s = va_arg(ap, const char *);
        // A null string prints as empty but keeps its width: "%5s" gives five spaces.
        go = emitf(sink, spec, s ? s : "");
        break;
      }
      case 'p': go = emitf(sink, spec, va_arg(ap, void *)); break;
      case 'n': {
        // The count starts at this call's own text, without any header before it. It is exact
        // because the pending characters were flushed before the conversion was read.
        const uint32_t so = sink->written - start;
        if (lmod == 1) {
          short *out = va_arg(ap, short *);
          if (out) *out = short(so);
        } else {
          // Every form but h stores 32 bits, l included. A null pointer is skipped, yet its
          // argument is used up.
          int32_t *out = va_arg(ap, int32_t *);
          if (out) *out = int32_t(so);
        }
        break;
      }
      // An unknown letter is shown as written and takes no argument for its value.
      default: go = emit(sink, spec, slen); break;
    }
  }
  if (go) flush();
  va_end(ap);
  return int(sink->written - start);
}

// Builds the log and makes it the global one. A path gives an owned file; without one the log uses
// standard output, or is silent when level is FENL_LOG_OFF. Returns null when a global log exists
// or a step fails, after releasing what was built.
fenl_Log *fenl_Log_construct(void *, const char *name, const char *path, int locked,
                             int32_t level, uint32_t maxSize, uint8_t maxBackup) {
  // This early look reports the usual case before any file is touched; the exchange at the end
  // decides when two threads get past it together.
  if (fenl_Log *g = g_log.load()) {
    fenl_Log_printErr(g, FENL_LOG_ERROR, FENL_LT_ERROR, __FILE__, "fenl_Log_construct()", __LINE__,
                      "The global FENL log handle is already constructed and messages are being "
                      "logged\n");
    return nullptr;
  }
  fenl_Log *log = static_cast<fenl_Log *>(kytMalloc(sizeof(fenl_Log)));
  if (!log) return nullptr;
  // The zeroed fields let fenl_Log_destroy work on a half-built log.
  memset(log, 0, sizeof *log);
  if (path && *path) {
    size_t plen = strlen(path);
    log->path = static_cast<char *>(kytMalloc(uint32_t(plen + 1)));
    if (!log->path) {
      kytFree(log);
      return nullptr;
    }
    memcpy(log->path, path, plen + 1);
    moveToBackup(path, std::string(path) + ".old");
    log->file = createFile(path);
    if (!log->file) {
      kytFree(log->path);
      kytFree(log);
      return nullptr;
    }
    // Marks the stream as ours to fclose; standard output is left open because this stays 0 for
    // it.
    log->ownsFile = 1;
  } else if (level != FENL_LOG_OFF) {
    log->file = stdout;
  } else {
    log->silent = 1;
  }
  snprintf(log->name, sizeof log->name, "%s", name && *name ? name : "FENL Anonymous");
  if (locked) {
    log->lock = static_cast<kyt_lock *>(kytMalloc(sizeof(kyt_lock)));
    if (!log->lock || kyt_lock_init(log->lock) != 0) {
      if (log->lock) kytFree(log->lock);
      // Cleared before the destroy call, which would otherwise destroy a lock that was not
      // initialised and free it twice.
      log->lock = nullptr;
      fenl_Log_destroy(log);
      return nullptr;
    }
  }
  log->level = level;
  log->maxSize = maxSize;
  log->maxBackup = maxBackup;
  log->nextBackup = 0;
  fenl_Log *expected = nullptr;
  // All fields are set before the log becomes visible to other threads. The loser of a race
  // destroys its own log, and the winner's stays in place.
  if (!g_log.compare_exchange_strong(expected, log)) {
    fenl_Log_destroy(log);
    return nullptr;
  }
  return log;
}

// Call it only when no other thread still uses the log, since its lock is freed as well. If it was
// the global log, null handles fall back to the built-in one from then on.
void fenl_Log_destroy(fenl_Log *log) {
  if (!log) return;
  fenl_Log *expected = log;
  g_log.compare_exchange_strong(expected, nullptr);
  if (log->file && log->ownsFile) fclose(log->file);
  if (log->lock) {
    kyt_lock_destroy(log->lock);
    kytFree(log->lock);
  }
  if (log->path) kytFree(log->path);
  kytFree(log);
}

fenl_Log *fenl_Log_global(void) { return g_log.load(); }

void fenl_Log_setLevel(fenl_Log *log, int32_t level) {
  log = resolve(log);
  // A log built silent stays silent: it has no output to write to.
  if (log->silent) return;
  __atomic_store_n(&log->level, level, __ATOMIC_RELAXED);
}

int32_t fenl_Log_getLevel(fenl_Log *log) { return levelOf(resolve(log)); }

// Takes no lock itself: writeRecord calls it with the lock held, and any other caller must keep
// writers out meanwhile. A null handle does nothing here and does not stand for the global log.
void fenl_Log_rotate(fenl_Log *log) {
  if (!log || !log->path) return;
  if (log->file && log->ownsFile) fclose(log->file);
  log->file = nullptr;
  std::string backup = std::string(log->path) + ".old";
  // With maxBackup 0 the single backup is ".old". With 2 the names run ".old.0", ".old.1",
  // ".old.2" and then ".old.0" again, so maxBackup + 1 backups are kept.
  if (log->maxBackup != 0) {
    backup += "." + std::to_string(log->nextBackup);
    log->nextBackup = log->nextBackup >= log->maxBackup ? 0 : uint8_t(log->nextBackup + 1);
  }
  moveToBackup(log->path, backup);
  // If no new file can be made, file stays null and writeRecord returns 0 without writing.
  log->file = createFile(log->path);
  log->ownsFile = log->file ? 1 : 0;
}

// The time of writing as asctime gives it, "?" and a new line when there
// is none.
static void emitWhen(fenl_LogSink *sink) {
  time_t now = time(nullptr);
  struct tm tm;
  char when[64];
  // asctime_r ends its text with a new line, so the log's name begins on the next line of the
  // record.
  if (!localtime_r(&now, &tm) || !asctime_r(&tm, when)) snprintf(when, sizeof when, "?\n");
  emitText(sink, when);
}

// Where a record comes from: "[file,function,line]" with the parts given, a
// new line after it when there is a file, then two spaces.
static void emitWhere(fenl_LogSink *sink, const char *file, const char *function, int line) {
  emitText(sink, "[");
  bool first = true;
  if (file) {
    emitText(sink, file);
    first = false;
  }
  if (function) {
    if (!first) emitText(sink, ",");
    emitText(sink, function);
    first = false;
  }
  if (line) {
    if (!first) emitText(sink, ",");
    emitf(sink, "%d", line);
  }
  emitText(sink, "]");
  if (file) emitText(sink, "\n");
  emitText(sink, "  ");
}

// The value of headed selects the form: 0 is the bare text, 1 adds time, name and level, 2 also
// adds the place in the source. Returns the bytes written, header included, or 0 when the level
// filters the record out.
static int writeRecord(fenl_Log *log, int32_t level, int headed, const char *levelText,
                       const char *file, const char *function, int line, const char *format,
                       va_list ap) {
  log = resolve(log);
  const int32_t logLevel = levelOf(log);
  if (logLevel == FENL_LOG_OFF || level > logLevel) return 0;
  // A record is written in several pieces, so without a lock those of different threads can mix.
  // The lock also covers the rotation below.
  if (log->lock) kyt_lock_enter(log->lock);
  int n = 0;
  if (log->file) {
    fenl_LogSink sink = {log->file, nullptr, nullptr, 0, 0};
    if (headed) {
      emitWhen(&sink);
      emitText(&sink, " ");
      if (log->name[0] || levelText) {
        emitText(&sink, log->name[0] ? log->name : "FENL");
        if (levelText) emitText(&sink, levelText);
        emitText(&sink, ": ");
      }
      if (headed == 2 && (function || file || line)) {
        emitWhere(&sink, file, function, line);
      }
    }
    fenl_Log_format(&sink, format, ap);
    fflush(log->file);
    n = int(sink.written);
    if (log->path && log->file) {
      long pos = ftell(log->file);
      // The size is checked after the record, so a record is not split between files and a file
      // may pass maxSize by its last one. The test for pos > 0 keeps a failed ftell, which gives
      // -1, from turning into a huge unsigned size.
      if (pos > 0 && uint64_t(pos) > log->maxSize) fenl_Log_rotate(log);
    }
  }
  if (log->lock) kyt_lock_leave(log->lock);
  return n;
}

int fenl_Log_print(fenl_Log *log, int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = writeRecord(log, level, 0, nullptr, nullptr, nullptr, 0, format, ap);
  va_end(ap);
  return n;
}

// The place in the source is accepted but not printed; fenl_Log_printErr prints it.
int fenl_Log_printMsg(fenl_Log *log, int32_t level, const char *levelText, const char *file,
                      const char *function, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = writeRecord(log, level, 1, levelText, file, function, line, format, ap);
  va_end(ap);
  return n;
}

// The caller keeps ap and must end it; the formatting reads a copy.
int fenl_Log_vprintErr(fenl_Log *log, int32_t level, const char *levelText, const char *file,
                       const char *function, int line, const char *format, va_list ap) {
  return writeRecord(log, level, 2, levelText, file, function, line, format, ap);
}

int fenl_Log_printErr(fenl_Log *log, int32_t level, const char *levelText, const char *file,
                      const char *function, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = writeRecord(log, level, 2, levelText, file, function, line, format, ap);
  va_end(ap);
  return n;
}

// Unlike the C vsnprintf, it returns the length stored and not the length wanted: ten characters
// into a buffer of 8 store seven and return 7.
int fenl_Log_vsnprintf(char *buffer, uint32_t size, const char *format, va_list ap) {
  if (!buffer || size == 0) return 0;
  // An empty or null format writes nothing, so the buffer is made an empty string beforehand.
  buffer[0] = '\0';
  fenl_LogSink sink = {nullptr, buffer, buffer + size, 0, 0};
  return fenl_Log_format(&sink, format, ap);
}

int fenl_Log_snprintf(char *buffer, uint32_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = fenl_Log_vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}

// Has no size to check against: the buffer must hold the whole result and its NUL.
int fenl_Log_sprintf(char *buffer, const char *format, ...) {
  if (!buffer) return 0;
  buffer[0] = '\0';
  fenl_LogSink sink = {nullptr, buffer, nullptr, 0, 0};
  va_list ap;
  va_start(ap, format);
  int n = fenl_Log_format(&sink, format, ap);
  va_end(ap);
  return n;
}

// Builds the same header as writeRecord, but with the fixed name "FENL", as no log is involved. No
// level is checked and the buffer's size is not known here.
static int headedIntoBuffer(char *buffer, int headed, const char *levelText, const char *file,
                            const char *function, int line, const char *format, va_list ap) {
  if (!buffer) return 0;
  buffer[0] = '\0';
  fenl_LogSink sink = {nullptr, buffer, nullptr, 0, 0};
  emitWhen(&sink);
  emitText(&sink, " FENL");
  if (levelText) emitText(&sink, levelText);
  emitText(&sink, ": ");
  if (headed == 2 && (function || file || line)) {
    emitWhere(&sink, file, function, line);
  }
  fenl_Log_format(&sink, format, ap);
  return int(sink.written);
}

// The level and the place in the source are accepted but do not change the result.
int fenl_Log_sprintfMsg(char *buffer, int32_t, const char *levelText, const char *,
                        const char *, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = headedIntoBuffer(buffer, 1, levelText, nullptr, nullptr, 0, format, ap);
  va_end(ap);
  return n;
}

int fenl_Log_sprintfErr(char *buffer, int32_t, const char *levelText, const char *file,
                        const char *function, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = headedIntoBuffer(buffer, 2, levelText, file, function, line, format, ap);
  va_end(ap);
  return n;
}

void quilletLoggerFunc(const char *text, int kind, const char *text2) {
  fenl_Log *log = g_log.load();
  // Without a global log the text is dropped; passing null on would send it to the built-in log on
  // standard output.
  if (!log) return;
  // Kind 1 is logged as debug and every other kind as an error. Both texts go in as arguments, so
  // percent signs in them are printed and not read as conversions.
  if (kind == 1)
    fenl_Log_printErr(log, FENL_LOG_DEBUG, FENL_LT_DEBUG, nullptr, "quilletLoggerFunc()", 0,
                      "%s : %s\n", text ? text : "", text2 ? text2 : "");
  else
    fenl_Log_printErr(log, FENL_LOG_ERROR, FENL_LT_ERROR, nullptr, "quilletLoggerFunc()", 0,
                      "%s : %s\n", text ? text : "", text2 ? text2 : "");
}

}  // extern "C"
