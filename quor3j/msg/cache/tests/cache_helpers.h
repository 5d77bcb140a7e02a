// Shared pieces of the cache tests: a cache whose log goes to a file the
// test can read back, and byte views of images.
#ifndef QUOR3J_MSG_CACHE_TESTS_CACHE_HELPERS_H
#define QUOR3J_MSG_CACHE_TESTS_CACHE_HELPERS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"

namespace cachetest {

inline bool Is(const MoxErr& e, int family, int code) {
  return e.family == family && e.code == code;
}
#define EXPECT_CACHE(code, expr) EXPECT_PRED3(cachetest::Is, (expr), 5, (code))
#define ASSERT_CACHE(code, expr) ASSERT_PRED3(cachetest::Is, (expr), 5, (code))

// A log written to a private file without leader or time stamp, with every
// trace the cache uses enabled.
class FileLog {
 public:
  FileLog() {
    char name[] = "/tmp/q3cacheXXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    log_.SetLogFname(path_.c_str());
    log_.SetUseLeader(0);
    log_.SetTimeStamp(0);
    log_.SetFlush(1);
    log_.SetCheckTraces(1);
    log_.TraceEnable("BAD_MSG_DATA");
  }
  ~FileLog() { std::remove(path_.c_str()); }
  MoxLog* log() { return &log_; }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  MoxLog log_;
};

// A cache with small tables, logging to a file; activated unless told not to.
struct Cache {
  explicit Cache(uint32_t userData = 4, bool activate = true) : cache(userData, file.log()) {
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    if (activate) {
      EXPECT_CACHE(0, cache.Activate(0, nullptr));
    }
  }
  FileLog file;
  MoxCache cache;
};

inline std::vector<uint8_t> Image(const MoxCacheMsg& h) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(h.Image());
  return p ? std::vector<uint8_t>(p, p + h.ImageLength()) : std::vector<uint8_t>();
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// A received copy of a built message: the cache sees wire bytes.
struct Received {
  explicit Received(MoxMsg& built) {
    const char* p = built.Packed();
    bytes.assign(p, p + built.PackSize());
    EXPECT_EQ(0, msg.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code);
  }
  std::vector<unsigned char> bytes;
  MoxMsg msg;
};

// Allocated bytes of a new item: header, user data, subject, NUL, image, padding.
inline uint64_t ItemBytes(uint32_t userData, const std::string& subject, uint64_t image,
                          uint64_t padding = 0) {
  return sizeof(MoxCacheData) + userData + subject.size() + 1 + image + padding;
}

// True when no cache field keeps per-update state (value pointers, links).
inline bool NoUpdateState(const MoxCache& cache) {
  for (uint32_t i = 0; i < cache.FidCount(); ++i) {
    const MoxCacheFid* f = cache.FidAt(i);
    if (f->updateLink || f->updateValue || f->expandLink || f->thirdLink || f->thirdValue)
      return false;
  }
  return true;
}

// The fields of a changes message as "NAME=value ...".
inline std::string ChangesText(MoxMsg& changes) {
  std::string out;
  MoxField f;
  for (MoxErr e = f.First(&changes); e.code == 0; e = f.Next()) {
    unsigned char v = 0;
    f.Convert(v);
    if (!out.empty()) out += ' ';
    out += std::string(f.Name() ? f.Name() : "?") + "=" + std::to_string(int(v));
  }
  return out;
}

// Settings for a cache that is to hold a full field table quickly: a large
// field hash, the whole table and a large name space from the start.
inline void RoomForAllFields(MoxCache& cache) {
  cache.SetFidsHashSize(100003);
  cache.SetFidArrayInit(moxcache::kMaxFids);
  cache.SetNameSpaceInit(1 << 20);
}

// The wire bytes of a native message of one-byte UINT fields (value 1)
// with the names given; quicker than appending them one by one.
inline std::vector<unsigned char> OneByteFields(const std::vector<std::string>& names) {
  std::vector<unsigned char> wire = {0xCE, 0x13, 0xAA, 0x1F, 0x01, 0, 0, 0, 0};
  for (const std::string& name : names) {
    wire.push_back(static_cast<unsigned char>(name.size() + 1));
    wire.insert(wire.end(), name.begin(), name.end());
    wire.insert(wire.end(), {0, MOXMSG_UINT, 1, 1});
  }
  const uint32_t length = static_cast<uint32_t>(wire.size() - 9);
  for (int i = 0; i < 4; ++i) wire[5 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
  return wire;
}

// Names P0, P1, ... (count of them).
inline std::vector<std::string> Numbered(const char* prefix, uint32_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// The packed bytes of a message.
inline std::vector<uint8_t> Packed(MoxMsg& m) {
  const char* p = m.Packed();
  return p ? std::vector<uint8_t>(p, p + m.PackSize()) : std::vector<uint8_t>();
}

}  // namespace cachetest

#endif  // QUOR3J_MSG_CACHE_TESTS_CACHE_HELPERS_H
