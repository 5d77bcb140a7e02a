// Diagnostic text for messages and fields: every field on its own line or all
// on one, nested messages in braces, scalar values as text, and hexadecimal
// dumps of raw buffers.
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>

#include "msg/MoxMsg.h"

namespace {

// Indentation of nested messages (process-wide, like the rest of the print
// state: messages are printed by one thread at a time).
int g_indent = 0;
// When nonzero, PrintOne ends each field's text with its JFormSize. It is process-wide, so one
// setting governs message and field printing alike.
uint32_t g_jformSize = 0;

// Nested messages come from outside: deeper levels are not walked.
const uint32_t kMaxPrintDepth = 64;
// Room for the text of one scalar from Convert or HintConvert. Strings and opaque bytes go
// straight to PrintData and are not held to this limit.
const uint32_t kScalarText = 350;

// Writes raw bytes as text with a dot for each one that is not printable. A NUL also becomes a
// dot, so the "%s" below does not stop early and the output has exactly size characters; null data
// gives an empty text.
void Bytes(MoxMsg_print* st, const void* data, uint32_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(size);
  for (uint32_t i = 0; p && i < size; ++i) {
    unsigned char c = p[i];
    text += (std::isalnum(c) || std::ispunct(c) || c == ' ') ? (char)c : '.';
  }
  PrintData(st, "%s", text.c_str());
}

// Two hex digits a byte, in groups of 4 bytes, 32 bytes to a line: 40 bytes give one full line of
// eight groups and a second line of two. A null or empty range prints nothing.
void HexDump(const unsigned char* begin, const unsigned char* end, FILE* stream) {
  if (!stream || !begin || end <= begin) return;
  size_t n = (size_t)(end - begin);
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(stream, "%02x", begin[i]);
    // Tested before the group of 4, because every multiple of 32 is also a multiple of 4 and would
    // otherwise get a space instead of the line end.
    if ((i + 1) % 32 == 0)
      std::fputc('\n', stream);
    else if ((i + 1) % 4 == 0)
      std::fputc(' ', stream);
  }
  // A full last line has already been ended inside the loop.
  if (n % 32 != 0) std::fputc('\n', stream);
}

// Sets up the state shared by one print call. Callers pass either a stream or a buffer and null
// for the other, which is how PrintData picks its target.
void Fill(MoxMsg_print& st, FILE* stream, char* out, uint32_t size, uint32_t multiLine,
          const char* nameFormat, uint32_t opaqueAsText, const char* typeFormat,
          const char* hintFormat) {
  st.stream = stream;
  st.out = out;
  st.size = size;
  // The buffer keeps its terminating NUL inside the given size.
  st.remaining = (out && size > 0) ? size - 1 : 0;
  st.multiLine = multiLine;
  st.nameFormat = nameFormat;
  st.opaqueAsText = opaqueAsText;
  st.typeFormat = typeFormat;
  st.hintFormat = hintFormat;
  st.scratchHint = 10000;
  st.depth = 0;
}

}  // namespace

// Sends formatted text to the stream or appends it to the buffer. Text beyond the buffer's room is
// cut off, and once remaining reaches 0 later calls add nothing.
void PrintData(MoxMsg_print* st, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (st->stream) {
    std::vfprintf(st->stream, format, args);
  } else if (st->out && st->remaining > 0) {
    // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      std::string text((size_t)n + 1, '\0');
      std::vsnprintf(&text[0], text.size(), format, args);
      // The write position is derived from remaining, not stored. With size 10, remaining starts
      // at 9; after 6 characters it is 3 and used is 6, so a 5-character text is cut to 3 and the
      // NUL lands on out[9].
      size_t used = (size_t)(st->size - 1 - st->remaining);
      size_t take = (size_t)n < st->remaining ? (size_t)n : st->remaining;
      std::memcpy(st->out + used, text.data(), take);
      st->out[used + take] = '\0';
      st->remaining -= (uint32_t)take;
    }
  }
  va_end(args);
}

// Prints one field: name, type, value, hint, line end. It is the callback given to Apply and
// reaches itself again through nested messages, with the same state, so buffer room and depth
// carry across levels.
int32_t PrintOne(MoxMsg*, MoxField* f, void* state) {
  MoxMsg_print* st = static_cast<MoxMsg_print*>(state);
  st->scratchHint = 10000;
  if (st->multiLine) PrintData(st, "%*s", g_indent, "");
  // The three formats come from the caller and must match what is passed: nameFormat takes one
  // string, typeFormat and hintFormat a string and an int.
  if (f->Name() && f->Name()[0] && st->nameFormat) PrintData(st, st->nameFormat, f->Name());
  if (st->typeFormat) {
    PrintData(st, st->typeFormat, MoxMsg::TypeStr(f->Type()), (int)f->Size());
    st->scratchHint = f->Size();
  }
  char text[kScalarText];
  const MoxMsg_type type = f->Type();
  switch (type) {
    case MOXMSG_NODATA:
      break;
    case MOXMSG_MESSAGE: {
      g_indent += 2;
      // With multiLine each nested field indents itself, so the width here is 0; otherwise the
      // indentation is written once, after the brace.
      PrintData(st, "{\n%*s", st->multiLine ? 0 : g_indent, "");
      MoxMsg* nested = f->Message();
      // The outermost level has depth 0, so 64 levels are walked in all and a message nested
      // deeper prints the bad-data mark instead.
      if (nested && st->depth + 1 < kMaxPrintDepth) {
        ++st->depth;
        nested->Apply(nullptr, &PrintOne, st);
        --st->depth;
      } else if (nested) {
        PrintData(st, "***BADDATA*** ");
      }
      // Taken back before the closing brace so that the brace lines up with the enclosing field.
      g_indent -= 2;
      PrintData(st, "%s%*s} ", st->multiLine ? "" : "\n", g_indent, "");
      break;
    }
    case MOXMSG_STRING: {
      const char* v = static_cast<const char*>(f->Value());
      // The precision bounds the read to the field's size, so the value needs no terminating NUL;
      // a null value prints as "".
      PrintData(st, "\"%.*s\" ", v ? (int)f->Size() : 0, v ? v : "");
      break;
    }
    case MOXMSG_OPAQUE:
      if (st->opaqueAsText)
        Bytes(st, f->Value(), f->Size());
      else
        PrintData(st, "[%d opaque bytes] ", (int)f->Size());
      break;
    case MOXMSG_BOOLEAN:
    case MOXMSG_INT:
    case MOXMSG_UINT:
    case MOXMSG_REAL:
    case MOXMSG_IPDATA:
      // A value that does not convert prints no text, and the rest of the field still follows.
      if (f->Convert(text, sizeof text).code == 0) PrintData(st, "%s ", text);
      break;
    case MOXMSG_ARRAY:
      PrintData(st, "[%s array, num=%d, esize=%d] ", MoxMsg::TypeStr(f->EntryType()),
                (int)f->NumEntries(), (int)f->EntrySize());
      break;
    case MOXMSG_PARTIAL:
      if (st->opaqueAsText) {
        Bytes(st, f->Value(), f->Size());
        PrintData(st, ", offset=%d", (int)f->Offset());
      } else {
        PrintData(st, "[%d partial bytes, offset=%d] ", (int)f->Size(), (int)f->Offset());
      }
      break;
    default:
      PrintData(st, "***BADDATA*** ");
      break;
  }
  // Arrays and partial values are printed without a hint.
  if (type != MOXMSG_ARRAY && type != MOXMSG_PARTIAL) {
    const MoxMsg_type hint = f->HintType();
    if (st->hintFormat) {
      PrintData(st, st->hintFormat, MoxMsg::TypeStr(hint), (int)f->HintSize());
      st->scratchHint = f->HintSize();
    }
    // Hints stand in angle brackets to tell them from the value. Types that cannot be printed as a
    // hint here, such as a nested message or an array, get the bad-data mark.
    switch (hint) {
      case MOXMSG_NODATA:
        break;
      case MOXMSG_STRING: {
        const char* v = static_cast<const char*>(f->HintValue());
        PrintData(st, "<\"%.*s\"> ", v ? (int)f->HintSize() : 0, v ? v : "");
        break;
      }
      case MOXMSG_OPAQUE:
        if (st->opaqueAsText) {
          PrintData(st, "<");
          Bytes(st, f->HintValue(), f->HintSize());
          PrintData(st, ">");
        } else {
          PrintData(st, "<[%d opaque bytes]> ", (int)f->HintSize());
        }
        break;
      case MOXMSG_BOOLEAN:
      case MOXMSG_INT:
      case MOXMSG_UINT:
      case MOXMSG_REAL:
      case MOXMSG_IPDATA:
        if (f->HintConvert(text, sizeof text).code == 0) PrintData(st, "<%s> ", text);
        break;
      default:
        PrintData(st, "***BADDATA*** ");
        break;
    }
  }
  if (g_jformSize) PrintData(st, "<JForm=%d> ", (int)f->JFormSize());
  if (st->multiLine) PrintData(st, "\n");
  return 0;
}

void MoxMsg::Print(FILE* stream, uint32_t multiLine, const char* nameFormat,
                   uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat) {
  if (!stream) return;
  if (kind_ == MOXMSG_KIND_ANSIPAGE) {
    PrintHex(stream);
    return;
  }
  MoxMsg_print st;
  Fill(st, stream, nullptr, 0, multiLine, nameFormat, opaqueAsText, typeFormat, hintFormat);
  namesOnly_ = 0;
  // The closing newline is written only when the whole walk succeeded.
  if (Apply(nullptr, &PrintOne, &st).code == 0) std::fputc('\n', stream);
}

char* MoxMsg::Print(char* out, uint32_t size, uint32_t multiLine, const char* nameFormat,
                    uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat) {
  if (!out || size == 0) return out;
  // PrintData touches the buffer only when it has text to add, so this makes a message without
  // output an empty string.
  out[0] = '\0';
  MoxMsg_print st;
  Fill(st, nullptr, out, size, multiLine, nameFormat, opaqueAsText, typeFormat, hintFormat);
  namesOnly_ = 0;
  Apply(nullptr, &PrintOne, &st);
  return out;
}

// Calls PrintOne directly, without a walk, so only this field is printed and no newline follows
// unless multiLine asks for one.
void MoxField::Print(FILE* stream, uint32_t multiLine, const char* nameFormat,
                     uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat) {
  if (!stream) return;
  MoxMsg_print st;
  Fill(st, stream, nullptr, 0, multiLine, nameFormat, opaqueAsText, typeFormat, hintFormat);
  PrintOne(owner_, this, &st);
}

char* MoxField::Print(char* out, uint32_t size, uint32_t multiLine, const char* nameFormat,
                      uint32_t opaqueAsText, const char* typeFormat, const char* hintFormat) {
  if (!out || size == 0) return out;
  out[0] = '\0';
  MoxMsg_print st;
  Fill(st, nullptr, out, size, multiLine, nameFormat, opaqueAsText, typeFormat, hintFormat);
  PrintOne(owner_, this, &st);
  return out;
}

void MoxMsg::PrintHex(const char* begin, const char* end, FILE* stream) {
  HexDump(reinterpret_cast<const unsigned char*>(begin),
          reinterpret_cast<const unsigned char*>(end), stream);
}

void MoxMsg::PrintHex(FILE* stream) { HexDump(start_, end_, stream); }

// Stays in force for all later printing until it is set again.
void MoxMsg::JFormPrintPackedSize(uint32_t on) { g_jformSize = on; }
