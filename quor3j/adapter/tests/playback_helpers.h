// Helpers of the connection tests: a configuration store and a log sink the
// tests fill and read, a scratch recording directory, recorded records
// written independently of the code under test, and a reader of the packed
// service table sent to Java.
#ifndef QUOR3J_ADAPTER_TESTS_PLAYBACK_HELPERS_H
#define QUOR3J_ADAPTER_TESTS_PLAYBACK_HELPERS_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <thread>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jni_layer/tests/message_bytes.h"
#include "msg/MoxMsg.h"
#include "support/Buffer.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace playbacktest {

using msgtest::Bytes;

// Answers from the values a test set, else from the default; remembers the
// keys asked.
class TestConfig : public quor3jni::util::ConfigDb {
 public:
  static TestConfig& installed() {
    static TestConfig config;
    quor3jni::util::Config::_configDb = &config;
    return config;
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(_mutex);
    _values[key] = value;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _values.clear();
  }
  bool boolVal(const char* i, const char* k, const char* d) override {
    const std::string v = text(i, k, d);
    return !v.empty() && (v[0] == 't' || v[0] == 'T');
  }
  int intVal(const char* i, const char* k, const char* d) override { return std::atoi(text(i, k, d).c_str()); }
  std::string stringVal(const char* i, const char* k, const char* d) override { return text(i, k, d); }
  float floatVal(const char* i, const char* k, const char* d) override {
    return static_cast<float>(std::atof(text(i, k, d).c_str()));
  }

 private:
  std::string text(const char*, const char* key, const char* defaultValue) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _values.find(key);
    return found != _values.end() ? found->second : std::string(defaultValue);
  }
  std::mutex _mutex;
  std::map<std::string, std::string> _values;
};

struct LogLine {
  std::string component;
  int severity;
  std::string text;
};

class CaptureLog : public quor3jni::util::LoggerImpl {
 public:
  static CaptureLog& installed() {
    static CaptureLog log;
    quor3jni::util::Logger::_loggerImpl = &log;
    return log;
  }
  void log(const std::string& component, quor3jni::util::Logger::severity level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back({component, static_cast<int>(level), text});
  }
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
  }
  // Whether a line of that severity starts with `prefix`.
  bool has(int severity, const std::string& prefix) {
    for (const LogLine& l : lines())
      if (l.severity == severity && l.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

 private:
  std::mutex _mutex;
  std::vector<LogLine> _lines;
};

// A fresh directory under the test's temporary folder, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "q3playXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) _path = name.data();
  }
  ~ScratchDir() {
    if (!_path.empty()) (void)!std::system(("rm -rf '" + _path + "'").c_str());
  }
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void write(const std::string& name, const std::string& text) const { write(name, Bytes(text.begin(), text.end())); }

 private:
  std::string _path;
};

// A device that takes no byte (as /dev/full) made at a file's place: every
// write after a good open fails. False without the right to make one.
inline bool MakeFullDevice(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
#endif
}

#ifndef _WIN32
// The names in a directory but "." and "..", sorted.
inline std::vector<std::string> DirectoryFiles(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Holds the process's file size limit at `bytes` while it lives, as a full
// disk would: a write that passes it is cut there, the next one fails
// (EFBIG; SIGXFSZ is ignored meanwhile). It holds for every file the
// process writes, so it is kept only around the writes a test means.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &_before);
    _handler = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  ~FileSizeLimit() {
    lift();
    std::signal(SIGXFSZ, _handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set(rlim_t bytes) {
    struct rlimit limit = _before;
    limit.rlim_cur = _before.rlim_max == RLIM_INFINITY || bytes < _before.rlim_max ? bytes : _before.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Space again: the limit as it was.
  void lift() { setrlimit(RLIMIT_FSIZE, &_before); }

 private:
  struct rlimit _before {};
  void (*_handler)(int) = SIG_DFL;
};

// Frees whatever waits to open a FIFO for writing (a writer that opens one
// without a reader waits for one) once `seconds` have passed without
// finish(): it then opens the FIFO for reading, keeping it open until it
// goes. freed() tells whether it had to.
class FifoWatchdog {
 public:
  FifoWatchdog(const std::string& path, int seconds)
      : _thread([this, path, seconds] {
          std::unique_lock<std::mutex> lock(_mutex);
          if (_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return _finished; })) return;
          _freed = true;
          _reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        }) {}
  ~FifoWatchdog() {
    finish();
    if (_reader >= 0) close(_reader);
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  void finish() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _finished = true;
    }
    _done.notify_all();
    if (_thread.joinable()) _thread.join();
  }
  bool freed() {
    finish();
    return _freed;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _done;
  bool _finished = false;
  bool _freed = false;
  int _reader = -1;
  std::thread _thread;
};
#endif

inline Bytes BytesOf(const ulv::common::Buffer& b) { return Bytes(b.c_buf(), b.c_buf() + b.size()); }

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A recorded item response (type 104) with handles that playback drops.
inline Bytes ItemResponse(int32_t msgType, const std::string& subject, const Bytes& data,
                          const std::string& itemSubject = "S.N.X") {
  msgtest::ByteWriter w;
  w.head(104, 77, 78, 79).i(msgType).i(0).s(itemSubject).s(subject).s("OK");
  w.i(static_cast<int32_t>(data.size())).raw(data).i(0);
  return w.bytes;
}

// An item record: delay, length, message part.
inline Bytes ItemRecord(uint32_t delay, const Bytes& message) {
  msgtest::ByteWriter w;
  w.i(static_cast<int32_t>(delay)).i(static_cast<int32_t>(message.size())).raw(message);
  return w.bytes;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A dictionary file: length, then a type-106 response with the block.
inline Bytes DictionaryFile(const std::string& block, int32_t connection = 1, int32_t request = 6,
                            int32_t closure = 9) {
  msgtest::ByteWriter part;
  part.head(106, connection, request, closure).s(block);
  msgtest::ByteWriter w;
  w.i(static_cast<int32_t>(part.bytes.size())).raw(part.bytes);
  return w.bytes;
}

// The packed service table as (service, [(field, value)...]) in order.
using FieldList = std::vector<std::pair<std::string, std::string>>;
using Table = std::vector<std::pair<std::string, FieldList>>;

inline Table ReadTable(const ulv::common::Buffer& packed) {
  Table table;
  std::vector<char> bytes(packed.c_buf(), packed.c_buf() + packed.size());
  MoxMsg m;
  if (m.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code != 0) {
    ADD_FAILURE() << "the table does not unpack";
    return table;
  }
  MoxField f;
  for (MoxErr e = f.First(&m); e.code == 0; e = f.Next()) {
    FieldList fields;
    MoxField g;
    if (f.Message() != nullptr)
      for (MoxErr x = g.First(f.Message()); x.code == 0; x = g.Next())
        fields.emplace_back(g.Name(), std::string(static_cast<const char*>(g.Value())));
    table.emplace_back(f.Name(), fields);
  }
  return table;
}

}  // namespace playbacktest

#endif
