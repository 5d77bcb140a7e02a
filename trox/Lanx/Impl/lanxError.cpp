/*
 * Builds the error text in two steps, place prefix first and message behind it, so a long message
 * is cut rather than the prefix.
 */
#include "Lanx/Impl/lanxError.h"

#include <cstdarg>
#include <cstdio>

extern "C" void lanxSetErrorText(LanxError *err, const char *file, int line, const char *fmt,
                                 ...) {
  if (!err) return;
  int used = std::snprintf(err->text, sizeof err->text, "<%s:%d> ", file, line);
  if (used < 0) {
    err->text[0] = '\0';
    return;
  }
  // snprintf returns the uncut length, so a larger value here would make the remaining size below
  // wrap around.
  if (static_cast<size_t>(used) >= sizeof err->text) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(err->text + used, sizeof err->text - used, fmt, ap);
  va_end(ap);
}
