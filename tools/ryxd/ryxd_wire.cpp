/*
 * Converts subjects and messages between wire bytes and values. A subject is a length-prefixed
 * list of zero-terminated tokens, parsed, written and matched by the free functions. MsgReader
 * steps through the fields of a message in a caller's buffer without copying, while MsgWriter
 * appends fields to a buffer of its own and fills in the total length at the end. Reader and
 * writer share one size encoding, in which subjects and nested messages carry their own length
 * word.
 */
#include "ryxd/ryxd_wire.h"

namespace ryxd {

namespace {

// The length word counts the whole record and each token's length byte counts itself and the
// closing zero, so "a.bc" takes 3 + 3 + 4 = 10 bytes. Bytes past the record are ignored, but the
// tokens must fill it exactly. On false the list may hold the tokens read so far. Views put in the
// list point into p and last only as long as those bytes.
template <typename List>
bool parse_tokens(const uint8_t* p, size_t avail, List* tokens) {
  tokens->clear();
  if (avail < 3) return false;
  size_t len = get_u16(p);
  if (len < 3 || len > avail) return false;
  unsigned count = p[2];
  size_t off = 3;
  for (unsigned i = 0; i < count; ++i) {
    if (off >= len) return false;
    size_t rec = p[off];
    // Less than 3 would be an empty token. As off < len here, the subtraction cannot wrap.
    if (rec < 3 || rec > len - off) return false;
    if (p[off + rec - 1] != 0) return false;
    tokens->emplace_back(reinterpret_cast<const char*>(p + off + 1), rec - 2);
    off += rec;
  }
  return off == len;
}

template <typename List>
bool matches(const Tokens& pattern, const List& subject) {
  size_t m = pattern.size(), n = subject.size();
  for (size_t i = 0; i < m; ++i) {
    const std::string& p = pattern[i];
    // A final ">" needs at least one token to cover: "a.>" matches "a.b" but not "a". Anywhere
    // else ">" is compared literally.
    if (i == m - 1 && p == ">") return n > i;
    if (i >= n) return false;
    if (p == "*") continue;
    if (p != subject[i]) return false;
  }
  return m == n && m > 0;
}

}  // namespace

bool parse_subject(const uint8_t* p, size_t avail, Tokens* tokens) {
  return parse_tokens(p, avail, tokens);
}

bool parse_subject(const uint8_t* p, size_t avail, TokenViews* tokens) {
  return parse_tokens(p, avail, tokens);
}

bool subject_from_text(std::string_view text, Tokens* tokens) {
  tokens->clear();
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view tok = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // 253 characters plus the length byte and the zero make 255, the most a length byte can hold.
    // Empty text, "a..b" and "a." all fail here.
    if (tok.empty() || tok.size() > 253) return false;
    tokens->emplace_back(tok);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return tokens->size() <= 255;
}

bool write_subject(Bytes& out, const Tokens& tokens) {
  size_t len = 3;
  for (const auto& t : tokens) {
    if (t.size() + 2 > 255) return false;
    len += t.size() + 2;
  }
  // All limits are checked before the first byte is written, so out is unchanged on false.
  if (len > 0xFFFF || tokens.size() > 255) return false;
  put_u16(out, static_cast<uint16_t>(len));
  out.push_back(static_cast<uint8_t>(tokens.size()));
  for (const auto& t : tokens) {
    out.push_back(static_cast<uint8_t>(t.size() + 2));
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  }
  return true;
}

std::string subject_text(const Tokens& tokens) {
  std::string s;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) s += '.';
    s += tokens[i];
  }
  return s;
}

bool subject_matches(const Tokens& pattern, const Tokens& subject) {
  return matches(pattern, subject);
}

bool subject_matches(const Tokens& pattern, const TokenViews& subject) {
  return matches(pattern, subject);
}

bool has_wildcards(const Tokens& pattern) {
  for (const auto& t : pattern) {
    if (t == "*") return true;
  }
  return !pattern.empty() && pattern.back() == ">";
}

MsgReader::MsgReader(const uint8_t* msg, size_t length) : msg_(msg), length_(length) {}

// False means either the end or a bad field; only the latter sets malformed_, after which every
// call fails. pos_ moves only when a whole field was read.
bool MsgReader::next(Field* f) {
  // A field starts before the last byte; a single trailing byte is not a field.
  if (malformed_ || length_ < 1 || pos_ + 1 >= length_) return false;
  const uint8_t* p = msg_;
  size_t end = length_;
  size_t pos = pos_;
  auto bad = [this] {
    malformed_ = true;
    return false;
  };
  size_t name_len = p[pos++];
  if (name_len > end - pos) return bad();
  if (name_len > 0) {
    if (p[pos + name_len - 1] != 0) return bad();
    f->name = std::string_view(reinterpret_cast<const char*>(p + pos), name_len - 1);
  } else {
    f->name = std::string_view();
  }
  pos += name_len;
  if (end - pos < 2) return bad();
  f->type = p[pos++];
  uint8_t size_byte = p[pos++];
  size_t size;
  size_t data;
  if (size_byte == 121) {
    if (end - pos < 2) return bad();
    size_t word = get_u16(p + pos);
    // A subject's length word is part of its value, so data starts at the word and can go straight
    // to parse_subject. For other types the word counts itself but is skipped: 202 means 200 bytes
    // of data.
    if (f->type == kTypeSubject) {
      size = word;
      data = pos;
    } else {
      if (word < 2) return bad();
      size = word - 2;
      data = pos + 2;
    }
  } else if (size_byte == 122) {
    if (end - pos < 4) return bad();
    size_t word = get_u32(p + pos);
    if (f->type == kTypeMsg || f->type == 32) {
      size = word;
      data = pos;
    } else {
      if (word < 4) return bad();
      size = word - 4;
      data = pos + 4;
    }
  } else {
    size = size_byte;
    data = pos;
  }
  // Comparing with the room left, not adding size to data, keeps a huge size from overflowing.
  if (data > end || size > end - data) return bad();
  f->data = p + data;
  f->size = static_cast<uint32_t>(size);
  pos_ = data + size;
  return true;
}

std::string_view string_value(const Field& f) {
  std::string_view v(reinterpret_cast<const char*>(f.data), f.size);
  size_t nul = v.find('\0');
  return nul == std::string_view::npos ? v : v.substr(0, nul);
}

MsgWriter::MsgWriter() {
  put_u32(buf_, 8);
  put_u32(buf_, kMsgMagic);
}

void MsgWriter::add_name(std::string_view name, uint8_t type) {
  buf_.push_back(static_cast<uint8_t>(name.size() + 1));
  buf_.insert(buf_.end(), name.begin(), name.end());
  buf_.push_back(0);
  buf_.push_back(type);
}

void MsgWriter::add_sized(const uint8_t* data, size_t size) {
  // Plain sizes stay below the markers 121 and 122. A size of 119 is one byte, while 120 becomes
  // marker 121 with the word 122.
  if (size < 120) {
    buf_.push_back(static_cast<uint8_t>(size));
  } else if (size < 30000) {
    buf_.push_back(121);
    put_u16(buf_, static_cast<uint16_t>(size + 2));
  } else {
    buf_.push_back(122);
    put_u32(buf_, static_cast<uint32_t>(size + 4));
  }
  buf_.insert(buf_.end(), data, data + size);
}

void MsgWriter::add_string(std::string_view name, std::string_view value) {
  add_name(name, kTypeString);
  // The copy supplies the closing zero, which a view need not have; it is counted, so "abc" has
  // size 4.
  std::string v(value);
  add_sized(reinterpret_cast<const uint8_t*>(v.c_str()), v.size() + 1);
}

void MsgWriter::add_subject(std::string_view name, const Tokens& subject) {
  add_name(name, kTypeSubject);
  buf_.push_back(121);  // the subject's own length word follows
  write_subject(buf_, subject);
}

void MsgWriter::add_ip(std::string_view name, const uint8_t* bytes, uint8_t n) {
  add_name(name, kTypeIp);
  add_sized(bytes, n);
}

void MsgWriter::add_i32(std::string_view name, int32_t value) {
  add_name(name, kTypeInt);
  uint8_t b[4];
  set_u32(b, static_cast<uint32_t>(value));
  add_sized(b, 4);
}

// The nested message must come from finish(), since its first word serves as this field's size.
void MsgWriter::add_msg(std::string_view name, const Bytes& nested) {
  add_name(name, kTypeMsg);
  buf_.push_back(122);  // the nested message's own length word follows
  buf_.insert(buf_.end(), nested.begin(), nested.end());
}

Bytes MsgWriter::finish() {
  // Replaces the 8 put there by the constructor with the real total, header included.
  set_u32(buf_.data(), static_cast<uint32_t>(buf_.size()));
  return buf_;
}

}  // namespace ryxd
