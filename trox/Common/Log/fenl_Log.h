// The one process-wide log of the Fenl multicast stack: timestamped records
// into a file rotated by size into numbered backups, filtered by level, and
// a small formatting engine with conversions of its own (%$a object
// identity, %$i IPv4 address, %$e / %$E error number and text, %$r engine
// status record, %$v status-record layout). The same engine formats into
// caller buffers for the one-line descriptions of packets, users and pools.
#ifndef TROX_COMMON_LOG_FENL_LOG_H
#define TROX_COMMON_LOG_FENL_LOG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "transport_utils/kytLock.h"

#ifdef __cplusplus
extern "C" {
#endif

// Levels; a record is written when its level is at most the log's level.
enum {
  FENL_LOG_OFF = -1,
  FENL_LOG_ERROR = 1,
  FENL_LOG_WARNING = 2,
  FENL_LOG_DEBUG = 3,
  FENL_LOG_NOTE = 5,
  FENL_LOG_ALL = 6
};

#define FENL_LT_ERROR ": ERROR"
#define FENL_LT_INTERNAL ": INTERNAL ERROR"
#define FENL_LT_WARNING ": WARNING"
#define FENL_LT_DEBUG ": DEBUG"
#define FENL_LT_NOTE ": NOTE"

typedef struct fenl_Log {
  FILE *file;          // output, or none
  kyt_lock *lock;      // none for an unlocked log
  char name[256];
  char *path;          // none: no rotation
  int32_t level;       // -1 writes nothing
  uint32_t maxSize;    // largest file size in bytes
  uint8_t maxBackup;   // highest backup number (0: one backup "<path>.old")
  uint8_t nextBackup;
  uint8_t ownsFile;    // 1 when the file is ours to close
  uint8_t silent;      // built at level -1 without a path: stays silent
} fenl_Log;

// Engine status record (argument of %$r): code, node (an IPv4 address in
// network byte order or a small node number) and message number.
typedef struct fenl_LogStatus {
  uint32_t code;
  uint32_t node;
  uint32_t msgNum;
} fenl_LogStatus;

// The older layout, read when %$v set the layout version to 4.
typedef struct fenl_LogStatusV4 {
  int32_t code;
  uint16_t node;
  uint16_t msgNum;
} fenl_LogStatusV4;

// Where formatted text goes: a file, or a caller buffer with an optional end
// (bufEnd points one past the last byte that may be written).
typedef struct fenl_LogSink {
  FILE *file;
  char *buf;
  char *bufEnd;   // none: unbounded
  uint32_t written;
  int truncated;  // set when the buffer's end stopped the formatting
} fenl_LogSink;

// Builds the log and makes it the process-wide one. Null when a process-wide
// log exists already, or the file cannot be created. With a path the file is
// created anew (its previous contents moved to "<path>.old"); without one,
// level -1 gives no output and any other level writes to standard output.
fenl_Log *fenl_Log_construct(void *context, const char *name, const char *path, int locked,
                             int32_t level, uint32_t maxSize, uint8_t maxBackup);
void fenl_Log_destroy(fenl_Log *log);
// The process-wide log, or null.
fenl_Log *fenl_Log_global(void);
// Level -1 given at construction cannot be changed afterwards.
void fenl_Log_setLevel(fenl_Log *log, int32_t level);
int32_t fenl_Log_getLevel(fenl_Log *log);
// Moves the file to its next backup name and starts a new one.
void fenl_Log_rotate(fenl_Log *log);

// A null log means the process-wide one, or while there is none the default
// log (standard output, name "FENL", level 3, no lock, no rotation).
// (No printf format checking: the formats carry the engine's own %$ conversions.)
int fenl_Log_print(fenl_Log *log, int32_t level, const char *format, ...);
int fenl_Log_printMsg(fenl_Log *log, int32_t level, const char *levelText, const char *file,
                      const char *function, int line, const char *format, ...);
int fenl_Log_printErr(fenl_Log *log, int32_t level, const char *levelText, const char *file,
                      const char *function, int line, const char *format, ...);
int fenl_Log_vprintErr(fenl_Log *log, int32_t level, const char *levelText, const char *file,
                       const char *function, int line, const char *format, va_list ap);

// Into caller buffers. fenl_Log_sprintf has no bound: the caller sizes the
// buffer for everything the format can produce. The bounded forms stop at
// size - 1 characters, always terminate, and return the characters written.
int fenl_Log_sprintf(char *buffer, const char *format, ...);
int fenl_Log_snprintf(char *buffer, uint32_t size, const char *format, ...);
int fenl_Log_vsnprintf(char *buffer, uint32_t size, const char *format, va_list ap);
int fenl_Log_sprintfMsg(char *buffer, int32_t level, const char *levelText, const char *file,
                        const char *function, int line, const char *format, ...);
int fenl_Log_sprintfErr(char *buffer, int32_t level, const char *levelText, const char *file,
                        const char *function, int line, const char *format, ...);

// The formatting engine; returns the characters written.
int fenl_Log_format(fenl_LogSink *sink, const char *format, va_list ap);
// Text of one status record.
void fenl_Log_statusText(fenl_LogSink *sink, const fenl_LogStatus *status);

// Log hook installed by the context: "%s : %s\n" through fenl_Log_printErr
// at level 3 (": DEBUG") when kind is 1, else level 1 (": ERROR"); nothing
// without a process-wide log.
void quilletLoggerFunc(const char *text, int kind, const char *text2);

#ifdef __cplusplus
}
#endif

// Records with the caller's location.
#define FENL_LOG_ERR(level, levelText, function, ...) \
  fenl_Log_printErr(NULL, (level), (levelText), __FILE__, (function), __LINE__, __VA_ARGS__)

#endif
