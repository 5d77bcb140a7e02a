/*
 * Converts between one-line text, the bytes of bus messages, and typed values. Text goes in
 * through Words, ParseFieldSpec and AppendField, which split a line, check one NAME:TYPE=VALUE
 * word and add it to a message; Render goes the other way and prints a message with the same %XX
 * escapes. The Build functions fill a fresh message from NewMessage and hand it to Packed, while
 * Unpack reads received bytes. No state is kept between calls, and the parsers report bad input by
 * returning false.
 */
#include "Quor3dWire.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quor3d {

namespace {

// Besides blanks and non-ASCII bytes, the characters that Render and ParseFieldSpec use as
// separators are not plain, nor is % itself; left bare, they would make rendered text ambiguous.
bool plainChar(unsigned char c) {
  if (c < 0x21 || c > 0x7E) return false;
  return std::strchr("%,:=/{}", c) == nullptr;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowest byte first on any machine: 0x01020304 is stored as 04 03 02 01, the order the gzip
// trailer needs.
void putU32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// ------------------------------------------------------------------ text

std::string Escape(const void* data, size_t size) {
  // A name such as a=b c comes out as a%3Db%20c. Any byte can be escaped, so the result is
  // printable ASCII without spaces and Unescape restores the bytes.
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (plainChar(p[i])) {
      out.push_back(static_cast<char>(p[i]));
    } else {
      out.push_back('%');
      out.push_back(kHex[p[i] >> 4]);
      out.push_back(kHex[p[i] & 15]);
    }
  }
  return out;
}

bool Unescape(const std::string& word, std::string* out) {
  out->clear();
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out->push_back(word[i]);
      continue;
    }
    // Two digits must follow: for %4 at the start i + 2 is 2, equal to the size, so it is refused,
    // while %41 has size 3 and gives A.
    if (i + 2 >= word.size()) return false;
    int hi = hexDigit(word[i + 1]), lo = hexDigit(word[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string Hex(const void* data, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// Takes digits of either case, two per byte: 0aFF gives 10 and 255. Empty text is valid and gives
// no bytes.
bool FromHex(const std::string& text, Bytes* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// A leading minus has to be refused here, because strtoull would accept -1 and wrap it to the
// largest value. Base 0 lets the prefix choose the base: 10 is ten, 0x10 is 16 and 010 is 8. On
// false *out is not touched.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool ParseSigned(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty() || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// strtod also reads inf and nan; isfinite refuses them, so a true result is always an ordinary
// number.
bool ParseReal(const std::string& text, double* out) {
  if (text.empty() || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Runs of spaces and tabs count as one separator, so no word is empty; a blank line gives an empty
// list.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// ------------------------------------------------------------ item fields

bool ParseFieldSpec(const std::string& word, FieldSpec* out, std::string* error) {
  size_t colon = word.find(':');
  // The first = after the first colon ends the type, so the value may itself hold : and =. In
  // BID:real8=1.5 the parts are BID, real8 and 1.5; a colon inside a name must be written %3A.
  size_t eq = colon == std::string::npos ? std::string::npos : word.find('=', colon);
  if (colon == std::string::npos || eq == std::string::npos) {
    *error = "field must be NAME:TYPE=VALUE: " + word;
    return false;
  }
  FieldSpec f;
  if (!Unescape(word.substr(0, colon), &f.name) || f.name.empty() ||
      f.name.find('\0') != std::string::npos) {
    *error = "bad field name: " + word;
    return false;
  }
  std::string type = word.substr(colon + 1, eq - colon - 1);
  std::string value;
  if (!Unescape(word.substr(eq + 1), &value)) {
    *error = "bad escape in value: " + word;
    return false;
  }
  struct Width {
    const char* name;
    MoxMsg_type type;
    uint32_t size;
  };
  static const Width kTypes[] = {
      {"string", MOXMSG_STRING, 0}, {"opaque", MOXMSG_OPAQUE, 0}, {"bool", MOXMSG_BOOLEAN, 1},
      {"int1", MOXMSG_INT, 1},      {"int2", MOXMSG_INT, 2},      {"int4", MOXMSG_INT, 4},
      {"int8", MOXMSG_INT, 8},      {"int", MOXMSG_INT, 4},       {"uint1", MOXMSG_UINT, 1},
      {"uint2", MOXMSG_UINT, 2},    {"uint4", MOXMSG_UINT, 4},    {"uint8", MOXMSG_UINT, 8},
      {"uint", MOXMSG_UINT, 4},     {"real4", MOXMSG_REAL, 4},    {"real8", MOXMSG_REAL, 8},
      {"real", MOXMSG_REAL, 8},
  };
  const Width* w = nullptr;
  for (const Width& k : kTypes)
    if (type == k.name) w = &k;
  if (w == nullptr) {
    *error = "unknown field type: " + type;
    return false;
  }
  f.type = w->type;
  f.size = w->size;
  bool ok = true;
  switch (f.type) {
    case MOXMSG_STRING:
      ok = value.find('\0') == std::string::npos;
      f.bytes = value;
      break;
    case MOXMSG_OPAQUE: {
      Bytes b;
      ok = FromHex(value, &b);
      f.bytes.assign(b.begin(), b.end());
      break;
    }
    case MOXMSG_BOOLEAN:
      ok = ParseUnsigned(value, 1, &f.u);
      break;
    case MOXMSG_INT: {
      // For int2 lim is 2^15 - 1 = 32767 and the range -32768 to 32767. Size 8 is handled apart,
      // because 1 << 63 does not fit in int64_t.
      int64_t lim = f.size == 8 ? INT64_MAX : (int64_t{1} << (8 * f.size - 1)) - 1;
      ok = ParseSigned(value, -lim - 1, lim, &f.i);
      break;
    }
    case MOXMSG_UINT:
      ok = ParseUnsigned(value, f.size == 8 ? UINT64_MAX : (uint64_t{1} << (8 * f.size)) - 1, &f.u);
      break;
    case MOXMSG_REAL:
      ok = ParseReal(value, &f.r);
      break;
    default:
      ok = false;
  }
  if (!ok) {
    *error = "bad value for " + type + ": " + word;
    return false;
  }
  *out = f;
  return true;
}

bool AppendField(MoxMsg* msg, const FieldSpec& f) {
  const char* n = f.name.c_str();
  // Starts as an error, so a type or size that no branch below handles gives false.
  MoxErr r{3, 1};
  switch (f.type) {
    case MOXMSG_STRING:
      r = msg->Append(n, f.bytes.c_str());
      break;
    case MOXMSG_OPAQUE:
      r = msg->Append(n, MOXMSG_OPAQUE, static_cast<uint32_t>(f.bytes.size()),
                      f.bytes.empty() ? "" : f.bytes.data());
      break;
    case MOXMSG_BOOLEAN:
      r = msg->Append(n, MOXMSG_BOOLEAN, static_cast<unsigned char>(f.u));
      break;
    case MOXMSG_INT:
      // The cast picks the Append overload, so the C++ type has to match f.size.
      if (f.size == 1) r = msg->Append(n, static_cast<signed char>(f.i));
      if (f.size == 2) r = msg->Append(n, static_cast<short>(f.i));
      if (f.size == 4) r = msg->Append(n, static_cast<int32_t>(f.i));
      if (f.size == 8) r = msg->Append(n, static_cast<long long>(f.i));
      break;
    case MOXMSG_UINT:
      if (f.size == 1) r = msg->Append(n, static_cast<unsigned char>(f.u));
      if (f.size == 2) r = msg->Append(n, static_cast<unsigned short>(f.u));
      if (f.size == 4) r = msg->Append(n, static_cast<uint32_t>(f.u));
      if (f.size == 8) r = msg->Append(n, static_cast<unsigned long long>(f.u));
      break;
    case MOXMSG_REAL:
      if (f.size == 4) r = msg->Append(n, static_cast<float>(f.r));
      if (f.size == 8) r = msg->Append(n, f.r);
      break;
    default:
      break;
  }
  return r.code == 0;
}

std::unique_ptr<MoxMsg> NewMessage() {
  auto m = std::make_unique<MoxMsg>();
  m->SetInstanceNameSeparator(0);
  return m;
}

// The bytes are copied out, so the result outlives the message. A null pointer from Packed gives
// an empty result.
Bytes Packed(MoxMsg* msg) {
  uint32_t n = msg->PackSize();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(msg->Packed());
  if (p == nullptr) return Bytes();
  return Bytes(p, p + n);
}

std::unique_ptr<Received> Unpack(const void* data, size_t size) {
  if (data == nullptr || size < MOXMSG_HEADER_SIZE || size > UINT32_MAX) return nullptr;
  auto r = std::make_unique<Received>();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Unpacks from its own copy, kept next to the message, so the caller's buffer may go away after
  // the call.
  r->copy.assign(p, p + size);
  r->msg = std::make_unique<MoxMsg>();
  MoxErr e = r->msg->UnPack(r->copy.data(), static_cast<uint32_t>(size));
  if (e.code != 0 || r->msg->Kind() != MOXMSG_KIND_NATIVE) return nullptr;
  r->msg->SetInstanceNameSeparator(0);
  return r;
}

// Update is tried first and Append only when it reports that the field is not there. Fields
// without a name are skipped. On false, dst may already have taken some fields.
bool MergeFields(MoxMsg* dst, MoxMsg* src) {
  MoxField f;
  for (MoxErr e = f.First(src); e.code == 0; e = f.Next()) {
    if (f.Name() == nullptr) continue;
    MoxErr r = dst->Update(&f);
    if (r.code == moxmsg::kNotFound) r = dst->Append(&f);
    if (r.code != 0) return false;
  }
  return true;
}

bool FieldUnsigned(MoxField& f, uint64_t* out) {
  if (f.Type() != MOXMSG_UINT) return false;
  unsigned long long v = 0;
  if (f.Convert(v).code != 0) return false;
  *out = v;
  return true;
}

namespace {

// Declared early because rendering is recursive: renderValue calls renderNested for a message, and
// that calls renderValue for each field in it.
std::string renderValue(MoxMsg_type type, uint32_t size, const void* value, MoxField* f);

// The hint of an ARRAY or PARTIAL field is only a type and a size (no bytes).
std::string renderHint(MoxField& f) {
  if (f.HintType() == MOXMSG_NODATA) return "";
  if (f.Type() == MOXMSG_ARRAY || f.Type() == MOXMSG_PARTIAL)
    return "/type" + std::to_string(f.HintType()) + ":" + std::to_string(f.HintSize());
  // No cursor is passed, as it stands on the field and not on the hint; a hint of message type
  // therefore shows as {}.
  return "/" + renderValue(f.HintType(), f.HintSize(), f.HintValue(), nullptr);
}

// A message with A=1 and an inner B holding C=x gives {A=1,B={C=x}}. Escape encodes braces and
// commas in names and strings, so those seen bare are structure.
std::string renderNested(MoxMsg* msg) {
  std::string out = "{";
  MoxField g;
  bool first = true;
  for (MoxErr e = g.First(msg); e.code == 0; e = g.Next()) {
    if (!first) out += ",";
    first = false;
    out += Escape(g.Name() != nullptr ? g.Name() : "",
                  g.Name() != nullptr ? std::strlen(g.Name()) : 0);
    out += "=" + renderValue(g.Type(), g.Size(), g.Value(), &g) + renderHint(g);
  }
  return out + "}";
}

std::string renderValue(MoxMsg_type type, uint32_t size, const void* value, MoxField* f) {
  char text[64];
  // Scalars are held in 8 bytes of the cursor.
  if (MoxMsg_oneval::IsInline(type) && size > 8) return "?";
  switch (type) {
    case MOXMSG_BOOLEAN:
    case MOXMSG_UINT: {
      unsigned long long v = 0;
      if (Ordered_GetUInt(static_cast<const char*>(value), size, v) != 0) return "?";
      std::snprintf(text, sizeof text, "%llu", v);
      return text;
    }
    case MOXMSG_INT: {
      long long v = 0;
      if (Ordered_GetInt(static_cast<const char*>(value), size, v) != 0) return "?";
      std::snprintf(text, sizeof text, "%lld", v);
      return text;
    }
    case MOXMSG_REAL: {
      double v = 0;
      if (Ordered_GetReal(static_cast<const char*>(value), size, v) != 0) return "?";
      // 17 significant digits are enough to read back the same double, at the price of texts like
      // 0.10000000000000001 for 0.1.
      std::snprintf(text, sizeof text, "%.17g", v);
      return text;
    }
    case MOXMSG_STRING: {
      if (value == nullptr) return "";
      const char* s = static_cast<const char*>(value);
      size_t n = size;
      if (n > 0 && s[n - 1] == '\0') --n;
      return Escape(s, n);
    }
    case MOXMSG_MESSAGE:
      if (f != nullptr && f->Message() != nullptr) return renderNested(f->Message());
      return "{}";
    case MOXMSG_NODATA:
      return "";
    default:
      if (value == nullptr) return "0x";
      return "0x" + Hex(value, size);
  }
}

}  // namespace

// Top-level fields are parted by spaces, and Escape leaves none inside names or strings, so Words
// can split the text into fields again.
std::string Render(MoxMsg* msg) {
  std::string out;
  MoxField f;
  for (MoxErr e = f.First(msg); e.code == 0; e = f.Next()) {
    if (!out.empty()) out += " ";
    out += Escape(f.Name() != nullptr ? f.Name() : "",
                  f.Name() != nullptr ? std::strlen(f.Name()) : 0);
    out += "=" + renderValue(f.Type(), f.Size(), f.Value(), &f) + renderHint(f);
  }
  return out;
}

// ---------------------------------------------------------------- builders

Bytes BuildPublished(const PubHeader& h, const std::vector<DataEntry>& data, bool withData) {
  auto m = NewMessage();
  m->Append("M", kPubMagic);
  // A negative header value means the field is left out, which differs from sending 0.
  if (h.type >= 0) m->Append("T", static_cast<unsigned char>(h.type));
  if (h.status >= 0) m->Append("S", static_cast<unsigned char>(h.status));
  if (h.indicator >= 0) m->Append("I", static_cast<unsigned char>(h.indicator));
  if (h.expire >= 0) m->Append("E", static_cast<unsigned char>(h.expire));
  if (h.group >= 0) m->Append("G", static_cast<unsigned short>(h.group));
  if (h.zub >= 0) m->Append("U", static_cast<uint32_t>(h.zub));
  if (h.hasStatusText) m->Append("F", h.statusText.c_str());
  // withData asks for D even without entries, so an empty D and no D stay different messages.
  if (withData || !data.empty()) {
    auto d = NewMessage();
    for (const DataEntry& e : data) {
      const char* n = e.subject.c_str();
      if (e.kind == DataEntry::kEmpty) {
        d->Append(n, static_cast<MoxMsg*>(nullptr));
      } else if (e.kind == DataEntry::kUint1) {
        unsigned char v = e.bytes.empty() ? 0 : e.bytes[0];
        if (e.hint.empty())
          d->Append(n, v);
        else
          d->Append(n, MOXMSG_UINT, 1, &v, MOXMSG_OPAQUE, static_cast<uint32_t>(e.hint.size()),
                    e.hint.data());
      } else if (e.kind == DataEntry::kString) {
        std::string text(e.bytes.begin(), e.bytes.end());
        if (e.hint.empty())
          d->Append(n, text.c_str());
        else
          d->Append(n, MOXMSG_STRING, static_cast<uint32_t>(text.size() + 1), text.c_str(),
                    MOXMSG_OPAQUE, static_cast<uint32_t>(e.hint.size()), e.hint.data());
      } else {
        const void* v = e.bytes.empty() ? static_cast<const void*>("") : e.bytes.data();
        if (e.hint.empty())
          d->Append(n, MOXMSG_OPAQUE, static_cast<uint32_t>(e.bytes.size()), v);
        else
          d->Append(n, MOXMSG_OPAQUE, static_cast<uint32_t>(e.bytes.size()), v, MOXMSG_OPAQUE,
                    static_cast<uint32_t>(e.hint.size()), e.hint.data());
      }
    }
    m->Append("D", d.get());
  }
  return Packed(m.get());
}

Bytes BuildZubHeartbeat(uint32_t id, int status, const std::vector<std::string>* patterns) {
  auto m = NewMessage();
  m->Append("M", kPubMagic);
  m->Append("U", id);
  if (status >= 0) m->Append("S", static_cast<unsigned char>(status));
  // A null pointer leaves D out, while an empty list gives an empty D. Each pattern is a field
  // name, with the value 1 as a mere mark.
  if (patterns != nullptr) {
    auto d = NewMessage();
    for (const std::string& p : *patterns) d->Append(p.c_str(), MOXMSG_BOOLEAN, 1);
    m->Append("D", d.get());
  }
  return Packed(m.get());
}

Bytes BuildServiceList(uint32_t publisher, const Bytes& listBytes) {
  auto m = NewMessage();
  m->Append("M", kPubMagic);
  m->Append("U", publisher);
  // Here D is opaque bytes taken as they are, unlike the nested message that BuildPublished puts
  // there.
  m->Append("D", MOXMSG_OPAQUE, static_cast<uint32_t>(listBytes.size()),
            listBytes.empty() ? static_cast<const void*>("") : listBytes.data());
  return Packed(m.get());
}

Bytes BuildServiceEntries(const std::vector<ServiceEntry>& services, bool withState) {
  auto list = NewMessage();
  for (const ServiceEntry& s : services) {
    auto e = NewMessage();
    e->Append("TYPE", s.type.c_str());
    if (withState) e->Append("STATE", s.state.c_str());
    e->Append("INFRASTRUCTURE", s.infrastructure.c_str());
    list->Append(s.name.c_str(), e.get());
  }
  return Packed(list.get());
}

// Rebuilds the message field by field and puts the new one last. Empty bytes mean that the input
// could not be unpacked or a field could not be added.
Bytes WithUint4(const Bytes& packed, const char* name, uint32_t value) {
  auto r = Unpack(packed.data(), packed.size());
  auto m = NewMessage();
  if (r == nullptr || !MergeFields(m.get(), r->msg.get()) || m->Append(name, value).code != 0)
    return Bytes();
  return Packed(m.get());
}

bool GzipBlock(const Bytes& in, Bytes* out) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // Negative window bits give a raw deflate stream, as the gzip header and trailer are written by
  // hand below.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  uLong bound = deflateBound(&z, static_cast<uLong>(in.size()));
  // deflateBound gives the most the stream can need, so one call with Z_FINISH is enough; any
  // result other than Z_STREAM_END is a failure.
  Bytes raw(bound + 16);
  z.next_in = const_cast<Bytef*>(in.empty() ? reinterpret_cast<const Bytef*>("") : in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = raw.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  static const uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};
  out->assign(kHeader, kHeader + 10);
  out->insert(out->end(), raw.begin(), raw.begin() + static_cast<long>(n));
  // The trailer is the CRC-32 and the length of the uncompressed input, 4 bytes each, so the block
  // is n + 18 bytes with the 10-byte header. crc32 returns 0 for a null buffer.
  putU32le(*out, static_cast<uint32_t>(
                     crc32(0, in.empty() ? nullptr : in.data(), static_cast<uInt>(in.size()))));
  putU32le(*out, static_cast<uint32_t>(in.size()));
  return true;
}

}  // namespace quor3d
