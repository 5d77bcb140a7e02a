// The error record every session-layer call fills on failure.
#ifndef TROX_LANX_IMPL_LANXERROR_H
#define TROX_LANX_IMPL_LANXERROR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LANX_ERROR_TEXT_SIZE 1200

typedef struct LanxError {
  void *owner;       // the session or server handle concerned, or none
  int32_t code;      // 0 refused by the peer, 1 general, 2 socket or system call,
                     // 3 memory or buffers, 4 no output buffer, 5 bad argument
  int32_t sysError;  // the socket error, or the system's last error
  char text[LANX_ERROR_TEXT_SIZE];  // "<file:line> ..." NUL-terminated
} LanxError;

// Writes "<file:line> " followed by the formatted text into err->text (cut to
// fit, always NUL-terminated). Only the text changes. Nothing for a null err.
void lanxSetErrorText(LanxError *err, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Makes err a record with nothing reported: owner, code and system error 0
// and an empty text. The rest of the text is left as it is (clearing all of
// it on every call of a message path costs more than the call's own work);
// every reader of the record stops at the text's terminating NUL.
static inline void lanxErrorReset(LanxError *err) {
  err->owner = 0;
  err->code = 0;
  err->sysError = 0;
  err->text[0] = '\0';
}

#ifdef __cplusplus
}
#endif

// file is the base name of the reporting source file.
#define LANX_ERROR_TEXT(err, ...) \
  lanxSetErrorText((err), lanxSourceName(__FILE__), __LINE__, __VA_ARGS__)

#ifdef __cplusplus
constexpr const char *lanxSourceName(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
#endif

#endif
