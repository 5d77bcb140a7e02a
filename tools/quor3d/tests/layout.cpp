/*
 * Turns native messages into one-line text, checks them against the field table for their kind,
 * and builds packed messages as input for tests. Rendering is recursive: join walks the fields,
 * field writes one of them, and value goes back through nested for a message inside a message.
 * CheckTable unpacks its input, insists on the leading M field, then lets checkRows judge named
 * fields and checkEach judge the entries of a nested message. Both checkers report the first
 * mismatch as text, and an empty string means a match.
 */
#include "layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quor3d_test {

using quor3d::Hex;
using quor3d::NewMessage;
using quor3d::Packed;

namespace {

// Types without a case here, arrays among them, come out as '?', so a layout still shows that the
// field exists.
char letter(MoxMsg_type t) {
  switch (t) {
    case MOXMSG_UINT:
      return 'U';
    case MOXMSG_INT:
      return 'I';
    case MOXMSG_BOOLEAN:
      return 'B';
    case MOXMSG_REAL:
      return 'R';
    case MOXMSG_STRING:
      return 'S';
    case MOXMSG_OPAQUE:
      return 'O';
    case MOXMSG_MESSAGE:
      return 'M';
    default:
      return '?';
  }
}

// Declared early because the calls form a cycle: join calls field, field calls value, and value
// reaches join again through nested.
std::string field(MoxField& f, bool opaqueSizes);

std::string join(MoxMsg* msg, bool opaqueSizes, const char* separator) {
  std::string out;
  MoxField f;
  // Any nonzero code ends the walk, so a read error looks the same as the end of the message.
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    // Testing out is enough to spot the first field, since field returns at least a colon even for
    // a nameless one.
    if (!out.empty()) out += separator;
    out += field(f, opaqueSizes);
  }
  return out;
}

std::string nested(MoxMsg* msg, bool opaqueSizes) { return join(msg, opaqueSizes, ","); }

// f is needed only for nested messages. Hints pass null, so a message hint would render as "{}".
std::string value(MoxMsg_type t, uint32_t size, const void* v, MoxField* f, bool opaqueSizes) {
  char text[64];
  // The numeric cases below read into 8-byte variables, so an inline value claiming more than 8
  // bytes is shown as "?" and never read.
  if (MoxMsg_oneval::IsInline(t) && size > 8) return "?";
  switch (t) {
    case MOXMSG_UINT:
    case MOXMSG_BOOLEAN: {
      // The call's result is not tested, so the initial 0 keeps the printed value defined; the
      // signed and real cases do the same.
      unsigned long long x = 0;
      Ordered_GetUInt(static_cast<const char*>(v), size, x);
      std::snprintf(text, sizeof text, "%llu", x);
      return text;
    }
    case MOXMSG_INT: {
      long long x = 0;
      Ordered_GetInt(static_cast<const char*>(v), size, x);
      std::snprintf(text, sizeof text, "%lld", x);
      return text;
    }
    case MOXMSG_REAL: {
      double x = 0;
      Ordered_GetReal(static_cast<const char*>(v), size, x);
      std::snprintf(text, sizeof text, "%g", x);
      return text;
    }
    case MOXMSG_STRING:
      // strnlen stops at the first NUL or at size, whichever comes first. A terminator counted in
      // the size therefore stays out of the text, and an unterminated value is not read past its
      // end.
      return std::string(static_cast<const char*>(v), strnlen(static_cast<const char*>(v), size));
    case MOXMSG_MESSAGE:
      return "{" +
             (f != nullptr && f->Message() != nullptr ? nested(f->Message(), opaqueSizes) : "") +
             "}";
    default:
      return opaqueSizes ? "" : Hex(v, size);
  }
}

// Writes name, colon, type letter, size, then "=" and the value, with any hint after a slash. A
// 2-byte unsigned T holding 5 gives "T:U2=5". Messages carry no size and show their content in
// braces instead.
std::string field(MoxField& f, bool opaqueSizes) {
  std::string out = f.Name() != nullptr ? f.Name() : "";
  out += ":";
  out += letter(f.Type());
  if (f.Type() != MOXMSG_MESSAGE) out += std::to_string(f.Size());
  std::string v = value(f.Type(), f.Size(), f.Value(), &f, opaqueSizes);
  // With opaqueSizes set, an opaque field ends after its size, so layouts can be compared without
  // depending on the bytes.
  if (!(opaqueSizes && f.Type() == MOXMSG_OPAQUE)) out += "=" + v;
  if (f.HintType() != MOXMSG_NODATA && f.Type() != MOXMSG_ARRAY && f.Type() != MOXMSG_PARTIAL) {
    out += "/";
    out += letter(f.HintType());
    // The hint is rendered with opaqueSizes off, so an opaque hint appears in hex even when opaque
    // field values are left out.
    out += std::to_string(f.HintSize()) + "=" +
           value(f.HintType(), f.HintSize(), f.HintValue(), nullptr, false);
  }
  return out;
}

struct Row {
  const char* name;
  MoxMsg_type type;
  uint32_t size;  // 0: any
  // Forgives absence only: an optional field that is present must still match type and size.
  bool optional;
};

// Checks rows in order and stops at the first mismatch. Fields of the message that no row names
// are not reported.
std::string checkRows(MoxMsg* m, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    MoxField f;
    if (m->Get(r.name, f).code != 0) {
      if (r.optional) continue;
      return std::string("no field ") + r.name;
    }
    if (f.Type() != r.type) return std::string("type of ") + r.name;
    if (r.size != 0 && f.Size() != r.size) return std::string("size of ") + r.name;
  }
  return "";
}

// Every field of the nested message `name` must have the type (and, when
// hintType is not NODATA, a hint of that type).
std::string checkEach(MoxMsg* m, const char* name, bool (*ok)(MoxField&)) {
  MoxField d;
  // Absence is not an error here; callers run checkRows first, which has already required the
  // field to be a message. A nested message with no entries passes too.
  if (m->Get(name, d).code != 0 || d.Message() == nullptr) return "";
  MoxField e;
  for (MoxErr r = e.First(d.Message()); r.code == 0; r = e.Next())
    if (!ok(e)) return std::string("entry ") + (e.Name() ? e.Name() : "") + " of " + name;
  return "";
}

}  // namespace

std::string Layout(MoxMsg* msg, bool opaqueSizes) { return join(msg, opaqueSizes, " "); }

std::string Layout(const Bytes& packed, bool opaqueSizes) {
  auto r = quor3d::Unpack(packed.data(), packed.size());
  if (!r) return "<not a native message>";
  return Layout(r->msg.get(), opaqueSizes);
}

std::string CheckTable(const Bytes& packed, Kind kind) {
  auto r = quor3d::Unpack(packed.data(), packed.size());
  if (!r) return "not a native message";
  MoxMsg* m = r->msg.get();
  r->msg->SetInstanceNameSeparator('.');
  MoxField first;
  // Position matters as well as content: M must be the very first field, unsigned and 2 bytes
  // long.
  if (first.First(m).code != 0 || std::strcmp(first.Name(), "M") != 0 ||
      first.Type() != MOXMSG_UINT || first.Size() != 2)
    return "M is not the first field";
  std::string e;
  switch (kind) {
    case Kind::kHeaderOnly:
      break;
    case Kind::kPublished:
      e = checkRows(m, {{"C", MOXMSG_UINT, 1, true},
                        {"I", MOXMSG_UINT, 0, true},
                        {"S", MOXMSG_UINT, 0, true},
                        {"G", MOXMSG_UINT, 2, true},
                        {"E", MOXMSG_UINT, 0, true},
                        {"U", MOXMSG_UINT, 4, true},
                        {"F", MOXMSG_STRING, 0, true},
                        {"W", MOXMSG_STRING, 0, true},
                        {"f", MOXMSG_UINT, 1, true},
                        {"t", MOXMSG_UINT, 0, true},
                        {"L", MOXMSG_OPAQUE, 0, true},
                        {"A", MOXMSG_MESSAGE, 0, true},
                        {"D", MOXMSG_MESSAGE, 0, false}});
      // Entries are examined only once the rows match, so a row error is not overwritten. Each
      // entry of D must be opaque or a message of size 0.
      if (e.empty())
        e = checkEach(m, "D", [](MoxField& f) {
          return f.Type() == MOXMSG_OPAQUE || (f.Type() == MOXMSG_MESSAGE && f.Size() == 0);
        });
      break;
    case Kind::kRename:
      e = checkRows(m, {{"S", MOXMSG_UINT, 0, true}, {"D", MOXMSG_MESSAGE, 0, false}});
      if (e.empty()) e = checkEach(m, "D", [](MoxField& f) { return f.Type() == MOXMSG_STRING; });
      break;
    case Kind::kContribReply:
      e = checkRows(m, {{"T", MOXMSG_UINT, 0, true},
                        {"S", MOXMSG_UINT, 0, true},
                        {"F", MOXMSG_STRING, 0, true},
                        {"D", MOXMSG_MESSAGE, 0, false}});
      if (e.empty())
        e = checkEach(m, "D", [](MoxField& f) {
          return f.Type() == MOXMSG_STRING && f.HintType() == MOXMSG_OPAQUE;
        });
      break;
    case Kind::kGroup: {
      e = checkRows(m, {{"U", MOXMSG_UINT, 4, true},
                        {"F", MOXMSG_STRING, 0, true},
                        {"L", MOXMSG_OPAQUE, 0, true},
                        {"GRP_MSG_TYPE", MOXMSG_UINT, 0, false}});
      // Starts at 0, which matches none of the codes below. Any value other than 0x15, 0x16 or
      // 0x17 passes on the common rows alone.
      unsigned char t = 0;
      if (e.empty()) m->Get("GRP_MSG_TYPE", t);
      // The code picks a second set of required fields. With 0x16, for example, both OLD_GROUP and
      // NEW_GROUP must be present as 2-byte unsigned values. Testing e first keeps an earlier
      // error from being replaced.
      if (e.empty() && t == 0x15)
        e = checkRows(m, {{"MSG_TYPE", MOXMSG_UINT, 0, false},
                          {"REC_STATUS", MOXMSG_UINT, 0, false},
                          {"OLD_GROUP", MOXMSG_UINT, 2, false}});
      if (e.empty() && t == 0x16)
        e = checkRows(m,
                      {{"OLD_GROUP", MOXMSG_UINT, 2, false}, {"NEW_GROUP", MOXMSG_UINT, 2, false}});
      if (e.empty() && t == 0x17)
        e = checkRows(m,
                      {{"SUBJECT", MOXMSG_STRING, 0, false}, {"NEW_GROUP", MOXMSG_UINT, 2, false}});
      break;
    }
    case Kind::kServiceList: {
      e = checkRows(m, {{"U", MOXMSG_UINT, 4, true}, {"D", MOXMSG_OPAQUE, 0, false}});
      // D is read without a check below, so leave here unless the rows have proved that it exists
      // and is opaque.
      if (!e.empty()) break;
      MoxField d;
      m->Get("D", d);
      // D carries a complete packed message as opaque bytes, so it is unpacked a second time. list
      // must stay alive while s walks its message.
      auto list = quor3d::Unpack(d.Value(), d.Size());
      if (!list) return "D is not a message";
      MoxField s;
      for (MoxErr rc = s.First(list->msg.get()); rc.code == 0; rc = s.Next()) {
        if (s.Type() != MOXMSG_MESSAGE) return "service entry is not a message";
        s.Message()->SetInstanceNameSeparator('.');
        e = checkRows(s.Message(), {{"TYPE", MOXMSG_STRING, 0, false},
                                    {"STATE", MOXMSG_STRING, 0, false},
                                    {"INFRASTRUCTURE", MOXMSG_STRING, 0, false}});
        // Return at once, because the next entry would overwrite e and hide this failure.
        if (!e.empty()) return e;
      }
      break;
    }
    case Kind::kSubRequest:
      e = checkRows(m, {{"T", MOXMSG_UINT, 2, false},
                        {"A", MOXMSG_MESSAGE, 0, true},
                        {"A.U", MOXMSG_STRING, 0, true},
                        {"A.H", MOXMSG_STRING, 0, true},
                        {"A.A", MOXMSG_STRING, 0, true},
                        {"A.P", MOXMSG_UINT, 4, true},
                        {"S", MOXMSG_MESSAGE, 0, false}});
      break;
  }
  return e;
}

// Appends M first, as CheckTable demands, and uses integer widths that fit its rows: 2 bytes for T
// and 4 for P inside A.
Bytes SubRequest(int kind, const std::vector<SubEntry>& entries, const char* user, const char* host,
                 const char* app, uint32_t pid) {
  auto m = NewMessage();
  m->Append("M", quor3d::kSubMagic);
  m->Append("T", static_cast<unsigned short>(kind));
  auto a = NewMessage();
  a->Append("U", user);
  a->Append("H", host);
  a->Append("A", app);
  a->Append("P", pid);
  m->Append("A", a.get());
  auto s = NewMessage();
  for (const SubEntry& e : entries) {
    unsigned char flag = static_cast<unsigned char>(e.wildcard);
    // A negative hint means none is sent. Otherwise subject SVC.A with wildcard 0 and hint 3 is
    // laid out as "SVC.A:B1=0/I1=3".
    if (e.hint < 0) {
      s->Append(e.subject.c_str(), MOXMSG_BOOLEAN, flag);
    } else {
      // The hint travels as one signed byte, so values above 127 do not fit.
      signed char h = static_cast<signed char>(e.hint);
      s->Append(e.subject.c_str(), MOXMSG_BOOLEAN, 1, &flag, MOXMSG_INT, 1, &h);
    }
  }
  m->Append("S", s.get());
  return Packed(m.get());
}

Bytes Fields(const std::vector<std::string>& specs) {
  auto m = NewMessage();
  for (const std::string& w : specs) {
    quor3d::FieldSpec f;
    std::string error;
    // A spec that does not parse adds no field and its error text is dropped, so the message may
    // hold fewer fields than specs.
    if (quor3d::ParseFieldSpec(w, &f, &error)) quor3d::AppendField(m.get(), f);
  }
  return Packed(m.get());
}

namespace {
// Takes the text by value so that it can be edited in place: "CE 13" becomes "CE13" and then two
// bytes. Only spaces are removed, not other whitespace.
Bytes spacedHex(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  Bytes b;
  quor3d::FromHex(text, &b);
  return b;
}
}  // namespace

// Fixed bytes that bypass NewMessage and Packed, so unlike SubRequest the result does not depend
// on the encoder.
Bytes ExampleRequest() {
  return spacedHex(
      "CE 13 AA 1F 01 00 00 00 46 02 4D 00 06 02 5A 88 02 54 00 06 02 00 06 02 41 00 81 00 00 00 "
      "1E 02 55 00 02 02 75 00 02 48 00 02 02 68 00 02 41 00 02 02 61 00 02 50 00 06 04 00 00 00 "
      "01 02 53 00 81 00 00 00 0A 06 53 56 43 2E 41 00 04 01 00");
}

Bytes ExampleHeartbeat() {
  return spacedHex("CE 13 AA 1F 01 00 00 00 10 02 4D 00 06 02 5A 89 02 55 00 06 04 00 00 00 07");
}

// Returns the raw value of the first entry in D with the given name. An unreadable message, a
// missing D, an unknown name and an empty value all give the same empty result.
Bytes DataOf(const Bytes& packed, const std::string& name) {
  auto r = quor3d::Unpack(packed.data(), packed.size());
  if (!r) return {};
  MoxField d;
  if (r->msg->Get("D", d).code != 0 || d.Message() == nullptr) return {};
  MoxField e;
  for (MoxErr rc = e.First(d.Message()); rc.code == 0; rc = e.Next()) {
    // The null test must come first, as comparing a std::string with a null pointer is undefined.
    if (e.Name() != nullptr && name == e.Name()) {
      const uint8_t* p = static_cast<const uint8_t*>(e.Value());
      // The bytes are copied out while r still holds the unpacked message.
      return p == nullptr ? Bytes() : Bytes(p, p + e.Size());
    }
  }
  return {};
}

}  // namespace quor3d_test
