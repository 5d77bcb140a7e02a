// Printing forms field by field.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"

using namespace forms;

namespace {

// The attribute makes the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC rejects it after the parameter list of a definition.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf reports the full length even when it cuts the text, so n decides the path: 127
// characters still fit buf, while 128 need a second pass into a heap string of 129 bytes. That
// pass restarts the argument list, since a va_list cannot be reused once vsnprintf has consumed
// it.
void Append(std::string& out, const char* format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(&big[0], big.size(), format, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

int16_t I16(const unsigned char* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Each case that needs a minimum number of bytes breaks out when data is null or too short, and so
// ends at "<No conversion>", as do types without a case.
std::string ValueText(int dtype, const unsigned char* d, uint32_t size) {
  std::string s;
  auto need = [&](uint32_t n) { return d && size >= n; };
  switch (dtype) {
    case FDT_POINTER:
      if (!need(4)) break;
      Append(s, "%#lx", static_cast<unsigned long>(Get32(d)));
      return s;
    case FDT_INTEGER:
    case FDT_LONG:
      if (!need(4)) break;
      Append(s, "%d", static_cast<int32_t>(Get32(d)));
      return s;
    case FDT_STRING:
    case FDT_SDATE:
    case FDT_STIME: {
      // strnlen stops at size, so a text that fills its field without a terminator is still
      // printed correctly; null data prints as "".
      int n = d ? static_cast<int>(strnlen(reinterpret_cast<const char*>(d), size)) : 0;
      Append(s, "\"%.*s\"", n, d ? reinterpret_cast<const char*>(d) : "");
      return s;
    }
    case FDT_BOOLEAN:
      if (!need(1)) break;
      return d[0] ? "True" : "False";
    case FDT_DATE:
      if (!need(6)) break;
      Append(s, "%2d-%02d-%02d", I16(d), I16(d + 2), I16(d + 4));
      return s;
    case FDT_TIME:
      if (!need(6)) break;
      Append(s, "%2d:%02d:%02d", I16(d), I16(d + 2), I16(d + 4));
      return s;
    case FDT_PRICE: {
      if (!need(16)) break;
      double v;
      std::memcpy(&v, d + 8, 8);
      std::string base;
      Append(base, "%.4f", v);
      // The first byte is the hint and the double starts at offset 8. Hint 3 prints as denominator
      // 8 (1 << 3), hint 18 as 2 decimals (18 - 16); above 24 only the number is shown.
      int h = d[0];
      if (h <= 16)
        Append(s, "%-20s[hint %d = denominator %d]", base.c_str(), h, 1 << h);
      else if (h <= 24)
        Append(s, "%-20s[hint %d = %d decimals]", base.c_str(), h, h - 16);
      else
        Append(s, "%-20s[hint %d]", base.c_str(), h);
      return s;
    }
    case FDT_BYTE:
      if (!need(1)) break;
      Append(s, "%d", d[0]);
      return s;
    case FDT_FLOAT: {
      if (!need(4)) break;
      float v;
      std::memcpy(&v, d, 4);
      // Printed as a whole number, as it always was; values outside an int
      // are clamped instead of being undefined.
      long long w = v != v                ? 0
                    : v >= 2147483647.0f  ? 2147483647
                    : v <= -2147483648.0f ? -2147483647 - 1
                                          : static_cast<long long>(v);
      Append(s, "%d", static_cast<int>(w));
      return s;
    }
    case FDT_SHORT:
      if (!need(2)) break;
      Append(s, "%d", I16(d));
      return s;
    case FDT_DOUBLE: {
      if (!need(8)) break;
      // The bytes of the value in network order, whatever the host.
      uint64_t v;
      // Shifting from the top byte down gives the same text on any byte order: 1.0 prints as "0x3f
      // 0xf0 0 0 0 0 0 0 ", since %#lx puts no 0x before a zero.
      std::memcpy(&v, d, 8);
      for (int i = 7; i >= 0; --i)
        Append(s, "%#lx ", static_cast<unsigned long>((v >> (8 * i)) & 0xFF));
      return s;
    }
    case FDT_OPAQUE:
      for (uint32_t i = 0; d && i < size; ++i) Append(s, "%#lx ", static_cast<unsigned long>(d[i]));
      return s;
    case FDT_NULL:
      return "(null)";
    case FDT_RESERVED:
      return "(reserved)";
    case FDT_DOUBLE_INT: {
      if (!need(8)) break;
      double v;
      std::memcpy(&v, d, 8);
      Append(s, "%.0f", v);
      return s;
    }
    case FDT_U_SHORT:
      if (!need(2)) break;
      Append(s, "%u", static_cast<unsigned>(Get16(d)));
      return s;
    case FDT_U_INT:
    case FDT_U_LONG:
      if (!need(4)) break;
      Append(s, "%u", Get32(d));
      return s;
    default:
      break;
  }
  return "<No conversion>";
}

const char* ClassName(const unsigned char* f) {
  if (Get32(f) == FORM_CLASS_LESS) return "class-less";
  ClassRec* r = ClassOf(f);
  return r ? r->name.c_str() : "?";
}

void Line(std::string& out, int indent, const char* name, const char* value) {
  Append(out, "%*s%-12s:  %s\n", indent, "", name, value);
}

// Recurses through a form. A primitive prints one line, and a block its pointer slot resolves to
// follows four columns deeper. A composite holds a 16-bit count at d + 2 and then 16-bit offsets,
// measured from d, to its elements. At depth 0 a composite prints no heading and its elements are
// not indented.
void PrintLayer(std::string& out, const unsigned char* f, int indent, const char* name, int depth) {
  uint32_t h = Get32(f);
  if (h & FORM_PRIMITIVE) {
    ClassRec* r = ClassOf(f);
    Line(out, indent, name, ValueText(r ? r->dtype : -1, Data(f), DataSize(f)).c_str());
    if (unsigned char* slot = PointerSlot(f)) {
      const unsigned char* e = static_cast<const unsigned char*>(Resolve(Get32(slot)));
      // The depth limit also ends a chain of pointers that leads back to itself.
      if (e && depth < FORM_MAX_NESTING) PrintLayer(out, e, indent + 4, ClassName(e), depth + 1);
    }
    return;
  }
  if (depth > 0) Append(out, "%*s%-12s:\n", indent, "", name);
  const unsigned char* d = Data(f);
  if (!d || depth >= FORM_MAX_NESTING) return;
  ClassRec* r = h == FORM_CLASS_LESS ? nullptr : ClassOf(f);
  uint32_t count = Get16(d + 2);
  int inner = depth > 0 ? indent + 4 : indent;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = d + Get16(d + 4 + 2 * i);
    // Only an inline form takes field names from its class by position; other elements show their
    // own class name.
    const char* fieldName =
        r && i < r->fields.size() && (h & FORM_INLINE) ? r->fields[i].name.c_str() : ClassName(e);
    PrintLayer(out, e, inner, fieldName, depth + 1);
  }
}

// A composite without elements also gives empty text, so f_error, not the text, tells an invalid
// form (120) from a valid one (0).
std::string FormText(Form* form) {
  std::string out;
  const unsigned char* f = reinterpret_cast<const unsigned char*>(form);
  if (!Valid(f)) {
    f_error = 120;
    return out;
  }
  PrintLayer(out, f, 0, ClassName(f), 0);
  f_error = 0;
  return out;
}

}  // namespace

extern "C" {

// Text that is too long is cut but still terminated: 12345 with out_size 4 gives "123". A negative
// size counts as no data.
char* Form_PrimitiveToString(int dtype, const void* data, int size, char* out, int out_size) {
  if (!out || out_size <= 0) return out;
  std::string s = ValueText(dtype, static_cast<const unsigned char*>(data),
                            size > 0 ? static_cast<uint32_t>(size) : 0);
  std::snprintf(out, static_cast<size_t>(out_size), "%s", s.c_str());
  return out;
}

void Form_PrintDouble(FILE* file, double value) {
  if (file) std::fprintf(file, "%.8f", value);
}

void form_print(Form* form, FILE* file) {
  // The text is built before file is checked, so f_error is set even when file is null.
  std::string text = FormText(form);
  if (file) std::fwrite(text.data(), 1, text.size(), file);
}

void form_show(Form* form) {
  std::string text = FormText(form);
  // Passing the text through "%s" keeps percent signs in names or values from being read as
  // formats.
  if (!text.empty()) MoxOutput.Out("%s", text.c_str());
}

}  // extern "C"
