// Text output of ryxmsg buffers: "{", " name=" and the value per field
// (a single blank for an unnamed field), "}".
#include "busclient/ryx_int.h"
#include "busclient/ryxmsg_int.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Prints one value without its name. Nested messages fall to the default case and print nothing,
// so callers must deal with RYXMSG_TYPE_MSG before coming here.
void printValue(ryx_Session session, ryxmsg_Type type, uint32_t size, const void *data,
                FILE *out) {
  switch (type) {
    case RYXMSG_TYPE_BADDATA:
      std::fputs("BADDATA", out);
      return;
    case RYXMSG_TYPE_SUBJECT: {
      if (!data) return;
      char text[1000];
      const char *t = _ryx_subjToString(text, sizeof text, static_cast<const unsigned char *>(data));
      std::fprintf(out, "[%s]", t ? t : "");
      return;
    }
    case RYXMSG_TYPE_DATETIME:
    case RYXMSG_TYPE_BOOLEAN:
    case RYXMSG_TYPE_IPDATA:
    case RYXMSG_TYPE_INT:
    case RYXMSG_TYPE_UINT:
    case RYXMSG_TYPE_REAL: {
      char text[1000];
      // A failed conversion prints nothing, which leaves a named field as " name=" with no value.
      if (ryxmsg_Conv(session, RYXMSG_TYPE_STRING, sizeof text, text, type, size, data) ==
          RYXMSG_OK)
        std::fputs(text, out);
      return;
    }
    case RYXMSG_TYPE_OPAQUE:
      std::fprintf(out, "[%ld opaque bytes]", static_cast<long>(size));
      return;
    case RYXMSG_TYPE_STRING:
      if (!data) return;
      // A size of 0 means the length is not given and the text is read up to its NUL. Otherwise
      // the precision stops the read after size bytes, so three bytes "abc" without a NUL still
      // print as "abc".
      if (size)
        std::fprintf(out, "\"%.*s\"", static_cast<int>(size), static_cast<const char *>(data));
      else
        std::fprintf(out, "\"%s\"", static_cast<const char *>(data));
      return;
    case RYXMSG_TYPE_NONE:
      std::fputs("NONE", out);
      return;
    case RYXMSG_TYPE_ENCRYPTED:
      if (!data) return;
      // The count comes from the first four bytes of the data, not from size.
      std::fprintf(out, "[%ld encrypted bytes]", static_cast<long>(ryx_get_u32(data)));
      return;
    default:
      return;
  }
}

void printName(const char *name, FILE *out) {
  if (name)
    std::fprintf(out, " %s=", name);
  else
    std::fputc(' ', out);
}

// Prints a message in braces. Nested messages are followed with an explicit
// stack, so the depth of a received message cannot exhaust the thread's stack.
void printMessage(ryx_Session session, const unsigned char *msg, FILE *out) {
  struct Level {
    ryx_fieldWalker walker;
  };
  // One level per message still open, innermost last. A parent's walker keeps its place while a
  // nested message is printed: a field a and a message b holding c come out as { a="x" b={
  // c="y"}}.
  std::vector<Level> stack;
  std::fputc('{', out);
  if (ryx_get_u32(msg + 4) == RYXMSG_MAGIC) stack.push_back(Level{ryx_fieldWalker(msg)});
  if (stack.empty()) {
    std::fputc('}', out);
    std::fflush(out);
    return;
  }
  _ryxmsg_convArea area;
  while (!stack.empty()) {
    ryx_field f;
    // The end of the message and a field running past it both close the level, so the braces
    // balance even for a damaged message.
    if (stack.back().walker.next(&f) != 1) {
      std::fputc('}', out);
      std::fflush(out);
      stack.pop_back();
      continue;
    }
    printName(f.name, out);
    ryxmsg_Type type = f.type;
    uint32_t size = f.size;
    const void *data = f.data;
    // A field that cannot be converted prints as BADDATA after its name, and the walk goes on with
    // the next field.
    if (_ryxmsgl_local_form(area.u.bytes, sizeof area.u.bytes, type, &size, &data) != RYXMSG_OK) {
      type = RYXMSG_TYPE_BADDATA;
      size = 0;
      data = nullptr;
    }
    if (type == RYXMSG_TYPE_MSG) {
      const unsigned char *nested = static_cast<const unsigned char *>(data);
      std::fputc('{', out);
      // The walker relies on its caller for this check; a nested message with another magic prints
      // as "{}".
      if (ryx_get_u32(nested + 4) == RYXMSG_MAGIC) {
        stack.push_back(Level{ryx_fieldWalker(nested)});
      } else {
        std::fputc('}', out);
        std::fflush(out);
      }
      continue;
    }
    printValue(session, type, size, data, out);
  }
}

}  // namespace

extern "C" {

void ryxmsg_Print(ryx_Session session, const void *buffer, FILE *stream) {
  FILE *out = stream ? stream : stdout;
  if (!buffer) {
    std::fputs("{}", out);
    std::fflush(out);
    return;
  }
  printMessage(session, static_cast<const unsigned char *>(buffer), out);
}

// A null message prints nothing here, whereas ryxmsg_Print writes "{}" for one. For messages size
// is not used.
void ryxmsg_PrintItem(ryx_Session session, ryxmsg_Type type, uint32_t size, const void *data,
                      FILE *stream) {
  FILE *out = stream ? stream : stdout;
  if (type == RYXMSG_TYPE_MSG) {
    if (data) ryxmsg_Print(session, data, out);
    return;
  }
  printValue(session, type, size, data, out);
}

// Has the signature ryxmsg_Apply calls for each field, with the FILE passed as the closure. It
// returns 0 so that the walk continues.
int ryxmsg_PrintCallback(ryx_Session session, const char *name, ryxmsg_Type type, uint32_t size,
                         const void *data, void *stream) {
  FILE *out = stream ? static_cast<FILE *>(stream) : stdout;
  printName(name, out);
  ryxmsg_PrintItem(session, type, size, data, out);
  return 0;
}

}  // extern "C"
