// Builders of ryxmsg and DIdo buffers for the reader tests.
#ifndef QUOR3J_MSG_TESTS_RYX_RYX_UTIL_H
#define QUOR3J_MSG_TESTS_RYX_RYX_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "busclient/ryx.h"
#include "msg/MoxMsg.h"

namespace ryxtest {

using Bytes = std::vector<unsigned char>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A ryxmsg built with the bus client.
class Ryx {
 public:
  explicit Ryx(uint32_t capacity = 1 << 16) : b_(capacity) {
    EXPECT_EQ(0, ryxmsg_Init(nullptr, b_.data(), capacity));
  }
  Ryx& Add(const char* name, ryxmsg_Type type, uint32_t size, const void* data) {
    EXPECT_EQ(0, ryxmsg_Append(nullptr, b_.data(), uint32_t(b_.size()), name, type, size, data))
        << (name ? name : "(unnamed)");
    return *this;
  }
  Bytes bytes() const {
    uint32_t length = 0;
    ryxmsg_Length(nullptr, b_.data(), &length);
    return Bytes(b_.begin(), b_.begin() + length);
  }
  const unsigned char* data() const { return b_.data(); }

 private:
  Bytes b_;
};

// A ryxmsg written by hand: header and the given field bytes; the length
// word is the byte count.
inline Bytes RawRyx(const Bytes& fields) {
  Bytes b;
  Put32(b, uint32_t(8 + fields.size()));
  Put32(b, 0x9955EEAA);
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

// A DIdo record of version 1 (names carried) or 2 (hashes only).
class DIdo {
 public:
  explicit DIdo(int version) : version_(version), b_(24, 0) {
    b_[2] = 0x30, b_[3] = 0x39;
    if (version == 1) b_[7] = 1;
  }
  // One field with its data bytes; the length word covers head, name, data.
  DIdo& Field(const char* name, uint32_t code, const Bytes& data, uint32_t hash = 0) {
    Bytes f;
    Put32(f, hash ? hash : MoxMsg::DIdoNameHash_V3(name));
    Put32(f, code);
    Put32(f, 0);  // length, below
    Put32(f, 0);
    if (version_ == 1) {
      Put32(f, uint32_t(std::strlen(name) + 1));
      f.insert(f.end(), name, name + std::strlen(name) + 1);
    }
    f.insert(f.end(), data.begin(), data.end());
    Set32(f, 8, uint32_t(f.size()));
    return Raw(f);
  }
  DIdo& Raw(const Bytes& f) {
    b_.insert(b_.end(), f.begin(), f.end());
    return *this;
  }
  Bytes bytes() const {
    Bytes b = b_;
    Set32(b, 12, uint32_t(b.size()));
    return b;
  }

 private:
  int version_;
  Bytes b_;
};

inline Bytes Text(const std::string& s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A received buffer: an exact heap copy, so that a read past it is caught.
struct Received {
  explicit Received(const Bytes& b) : bytes(new unsigned char[b.size() ? b.size() : 1]), size(b.size()) {
    if (!b.empty()) std::memcpy(bytes.get(), b.data(), b.size());
  }
  std::unique_ptr<unsigned char[]> bytes;
  size_t size;
  unsigned char* get() const { return bytes.get(); }
  uint32_t length() const { return uint32_t(size); }
};

// Names of the fields Apply visits, then "!<code>" when it ends with a
// failure.
inline std::vector<std::string> Walk(MoxMsg& msg) {
  std::vector<std::string> names;
  MoxErr r = msg.Apply(
      nullptr,
      [](MoxMsg*, MoxField* f, void* c) -> int32_t {
        static_cast<std::vector<std::string>*>(c)->push_back(f->Name() ? f->Name() : "(unnamed)");
        return 0;
      },
      &names);
  if (r.code != 0) names.push_back("!" + std::to_string(r.code));
  return names;
}

}  // namespace ryxtest

#endif
