#include "adapter/RecordingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "jni_layer/MessageConverter.h"
#include "jni_layer/MessageCursors.h"
#include "mox/MoxFileReplace_int.h"
#include "msg/MoxMsg.h"
#include "support/ProblemReport.h"

namespace quor3jni {

namespace {

#ifdef _WIN32
// Item and dictionary files are written and read as bytes, the source table
// in text mode (lines end with CR LF); no descriptor is inherited.
constexpr int kBinaryFile = O_BINARY | O_NOINHERIT;
constexpr int kTextFile = O_TEXT | O_NOINHERIT;
constexpr int kNoWait = 0;
constexpr char kPathSeparator = '\\';

// Names that open a device in every folder ("NUL", "COM1.txt"): a write
// could wait on a port or vanish.
bool isDeviceName(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
    return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '0' && base[3] <= '9';
}
#else
// A link at a file's place is refused: one planted at an item's name would
// otherwise have the recorder empty or extend the file it points at.
constexpr int kBinaryFile = O_CLOEXEC | O_NOFOLLOW;
constexpr int kTextFile = O_CLOEXEC | O_NOFOLLOW;
// A FIFO at a file's name is not waited on: it fails to open at once when
// nothing reads it, and is refused as no regular file when something does.
constexpr int kNoWait = O_NONBLOCK;
constexpr char kPathSeparator = '/';
#endif

// New files are readable by all and writable by their owner only, less the
// process's file-creation mask.
constexpr int kNewFileMode = 0644;

void storeU32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}

uint32_t loadU32(const unsigned char* at) {
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

// Whether a derived name stays inside the directory.
bool isPlainFileName(const std::string& name) {
  const std::string rest = !name.empty() && name[0] == '/' ? name.substr(1) : name;
#ifdef _WIN32
  // A backslash separates too, a colon names a drive or a stream.
  if (rest.find_first_of("\\:") != std::string::npos || isDeviceName(rest)) return false;
#endif
  return !rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string::npos;
}

// Writes all bytes, going on after short writes and interruptions.
bool writeAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

#ifdef _WIN32
int openInDirectory(const RecordingDirectory& directory, const std::string& name, int flags) {
  if (!directory.isOpen()) return -1;
  return ::open(recordingFilePath(directory.path(), name).c_str(), flags, kNewFileMode);
}

// Whether the descriptor is a regular file.
bool takeRegular(int fd) {
  struct _stat64 st;
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

// The size of an open file; -1 when unknown.
int64_t fileSize(int fd) {
  struct _stat64 st;
  return ::_fstat64(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool cutTo(int fd, int64_t size) { return ::_chsize_s(fd, size) == 0; }

// Whether something other than a regular file (a folder) is at the name.
bool holdsOtherThanAFile(const RecordingDirectory& directory, const std::string& name) {
  const DWORD attributes = GetFileAttributesA(recordingFilePath(directory.path(), name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

#else
// A plain file name relative to the directory (its one leading '/' off).
std::string relativeName(const std::string& name) { return name[0] == '/' ? name.substr(1) : name; }

// The name relative to the directory's descriptor; one that is no plain
// file name could reach another directory (or, absolute, any file).
int openInDirectory(const RecordingDirectory& directory, const std::string& name, int flags) {
  if (!directory.isOpen() || !isPlainFileName(name)) return -1;
  return ::openat(directory.descriptor(), relativeName(name).c_str(), flags, kNewFileMode);
}

// Whether the descriptor is a regular file, which then waits on its writes
// again as files do.
bool takeRegular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int64_t fileSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool cutTo(int fd, int64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether something other than a regular file is at the name (a link, a
// FIFO, a device, a directory): it is not replaced.
bool holdsOtherThanAFile(const RecordingDirectory& directory, const std::string& name) {
  struct stat st;
  return ::fstatat(directory.descriptor(), relativeName(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(st.st_mode);
}

#endif

// Opens a file of the directory for writing (created when missing): a
// regular file only, whatever else is at its name (a FIFO, a device, a
// directory) is an open failure.
int openRegularForWriting(const RecordingDirectory& directory, const std::string& name, int flags) {
  const int fd = openInDirectory(directory, name, flags | O_WRONLY | O_CREAT | kNoWait);
  if (fd < 0) return -1;
  if (!takeRegular(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends the bytes as one whole: a write that fails part-way (a full
// disk) is cut off again, so the file ends with the last whole record and
// what is appended later can be read.
FileWriteResult appendFile(const RecordingDirectory& directory, const std::string& name, int flags,
                           const unsigned char* bytes, size_t size) {
  const int fd = openRegularForWriting(directory, name, flags | O_APPEND);
  if (fd < 0) return FileWriteResult::openFailed;
  const int64_t before = fileSize(fd);
  bool written = before >= 0 && writeAll(fd, bytes, size);
  if (!written && before >= 0) (void)cutTo(fd, before);
  written = ::close(fd) == 0 && written;
  return written ? FileWriteResult::ok : FileWriteResult::writeFailed;
}

// Replaces the file by one holding the bytes, written to a temporary of its
// own beside it that then takes the name: a failure leaves the old file
// whole and no new file behind. The replaced file keeps its mode.
FileWriteResult replaceFile(const RecordingDirectory& directory, const std::string& name, int flags,
                            const unsigned char* bytes, size_t size) {
  if (!directory.isOpen()) return FileWriteResult::openFailed;
#ifndef _WIN32
  if (!isPlainFileName(name)) return FileWriteResult::openFailed;
#endif
  if (holdsOtherThanAFile(directory, name)) return FileWriteResult::openFailed;
#ifdef _WIN32
  moxfile::Replacement replacement(moxfile::kWorkingFolder, moxfile::Links::refuse, kNewFileMode);
  FILE* f = replacement.Add(recordingFilePath(directory.path(), name));
  // The source table's lines end with CR LF, as text-mode writes give them.
  std::string text;
  if ((flags & O_TEXT) != 0) {
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] == '\n') text += '\r';
      text += static_cast<char>(bytes[i]);
    }
    bytes = reinterpret_cast<const unsigned char*>(text.data());
    size = text.size();
  }
#else
  (void)flags;
  moxfile::Replacement replacement(directory.descriptor(), moxfile::Links::refuse, kNewFileMode);
  FILE* f = replacement.Add(relativeName(name));
#endif
  if (f == nullptr) return FileWriteResult::openFailed;
  if (size > 0 && std::fwrite(bytes, 1, size, f) != size) return FileWriteResult::writeFailed;
  return replacement.Commit() ? FileWriteResult::ok : FileWriteResult::writeFailed;
}

// A record: the optional delay, the length, the message part.
std::vector<unsigned char> recordBytes(const uint32_t* delay, const ulv::common::Buffer& message) {
  const size_t head = delay != nullptr ? 8 : 4;
  std::vector<unsigned char> bytes(head + static_cast<size_t>(message.size()));
  unsigned char* at = bytes.data();
  if (delay != nullptr) {
    storeU32(at, *delay);
    at += 4;
  }
  storeU32(at, static_cast<uint32_t>(message.size()));
  if (message.size() > 0) std::memcpy(at + 4, message.c_buf(), static_cast<size_t>(message.size()));
  return bytes;
}

#ifdef _WIN32
// Opens a regular file read-only; a device or a pipe is refused before it
// is opened (opening one may wait). `text`: CR LF is read as a line feed.
FILE* openRegularForReading(const std::string& path, bool text = false) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  const int fd = ::_open(path.c_str(), O_RDONLY | (text ? kTextFile : kBinaryFile));
  if (fd < 0) return nullptr;
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return nullptr;
  }
  FILE* file = ::_fdopen(fd, text ? "r" : "rb");
  if (file == nullptr) ::_close(fd);
  return file;
}

FILE* openRegularForReading(const RecordingDirectory& directory, const std::string& name, bool text = false) {
  if (!directory.isOpen()) return nullptr;
  return openRegularForReading(recordingFilePath(directory.path(), name), text);
}

// Bytes of the file after the current position (0 when unknown), in 64
// bits (long is 32 bits here).
int64_t bytesLeft(FILE* file) {
  struct _stat64 st;
  const int64_t at = ::_ftelli64(file);
  if (at < 0 || ::_fstat64(::_fileno(file), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size) - at;
}
#else
// Opens a regular file read-only without waiting on a pipe or a device; a
// link is refused, and so is a file of another user than this one or root.
FILE* takeRegularForReading(int fd) {
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

FILE* openRegularForReading(const std::string& path, bool = false) {
  return takeRegularForReading(::open(path.c_str(), kReadFlags));
}

// The same for a file named in an open directory: a plain file name, taken
// relative to the directory's descriptor.
FILE* openRegularForReading(const RecordingDirectory& directory, const std::string& name, bool = false) {
  if (!directory.isOpen() || !isPlainFileName(name)) return nullptr;
  return takeRegularForReading(::openat(directory.descriptor(), relativeName(name).c_str(), kReadFlags));
}

// Bytes of the file after the current position (0 when unknown).
int64_t bytesLeft(FILE* file) {
  struct stat st;
  const long at = std::ftell(file);
  if (at < 0 || ::fstat(fileno(file), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size) - at;
}
#endif

// Reads a whole item or dictionary message part of `length` bytes, checked
// against the bytes present first.
bool readPart(FILE* file, uint32_t length, ulv::common::Buffer& into) {
  into.clear();
  if (length > kMaxRecordedMessageBytes || static_cast<int64_t>(length) > bytesLeft(file)) return false;
  if (length == 0) return true;
  const int32_t n = static_cast<int32_t>(length);
  into.resize(n, false);
  if (std::fread(into.c_buf(), 1, length, file) != length) return false;
  into.setSize(n);
  return true;
}

// Reads 4 bytes; 0 when the end came first, -1 when only some were there.
int readU32(FILE* file, uint32_t& value) {
  unsigned char bytes[4];
  const size_t n = std::fread(bytes, 1, 4, file);
  if (n == 4) {
    value = loadU32(bytes);
    return 1;
  }
  return n == 0 && std::feof(file) ? 0 : -1;
}

int32_t peekType(const ulv::common::Buffer& part) {
  return part.size() >= 4 ? static_cast<int32_t>(loadU32(part.c_buf())) : -1;
}

}  // namespace

// The item part of "A.B.ITEM" (a trailing ".NaE" after a third '.' cut off)
// is translated: '^' becomes '.' where a name may hold one (first, right
// after a leading '/', or after '#' or 'd'); a backslash escapes '^' or a
// backslash; '.' may not follow a leading '/'. Text after a NUL is not part
// of the subject.
ItemName deriveItemName(const std::string& subject, std::string& name) {
  const std::string text = subject.substr(0, subject.find('\0'));
  const size_t first = text.find('.');
  if (first == std::string::npos) return ItemName::underivable;
  const size_t second = text.find('.', first + 1);
  if (second == std::string::npos) return ItemName::underivable;
  size_t end = text.size();
  const size_t third = text.find('.', second + 1);
  if (third != std::string::npos && text.compare(third + 1, std::string::npos, "NaE") == 0) end = third;

  std::string out;
  for (size_t i = second + 1; i < end; ++i) {
    const char c = text[i];
    if (c == '^') {
      const bool allowed = out.empty() || out == "/" || out.back() == '#' || out.back() == 'd';
      if (!allowed) return ItemName::underivable;
      out += '.';
    } else if (c == '\\') {
      if (i + 1 >= end) return ItemName::underivable;
      const char next = text[++i];
      if (next != '^' && next != '\\') return ItemName::underivable;
      out += next;
    } else if (c == '.') {
      if (out == "/") return ItemName::underivable;
      out += '.';
    } else {
      out += c;
    }
  }
  if (!isPlainFileName(out)) return ItemName::refused;
  name = out;
  return ItemName::derived;
}

bool getXolFromSubject(const std::string& subject, std::string& name) {
  return deriveItemName(subject, name) == ItemName::derived;
}

namespace {

#ifdef _WIN32
// The system's millisecond tick count since start-up.
uint32_t monotonicTickCount() { return static_cast<uint32_t>(GetTickCount64()); }
#else
uint32_t monotonicTickCount() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}
#endif

std::atomic<uint32_t (*)()> tickCountSource{&monotonicTickCount};

}  // namespace

uint32_t myGetTickCount() { return tickCountSource.load(std::memory_order_relaxed)(); }

void setTickCountSourceForTest(uint32_t (*source)()) {
  tickCountSource.store(source != nullptr ? source : &monotonicTickCount, std::memory_order_relaxed);
}

// ---- the directory

#ifdef _WIN32
bool RecordingDirectory::open(const std::string& path) {
  close();
  // The system's default permissions; the write bit of the status.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && ::mkdir(path.c_str()) != 0) return false;
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & S_IFMT) != S_IFDIR || (st.st_mode & S_IWRITE) == 0) return false;
  _path = path;
  return true;
}

bool RecordingDirectory::isOpen() const { return !_path.empty(); }

bool isTrustedPlaybackDirectory(const std::string& path) {
  RecordingDirectory directory;
  return directory.openForPlayback(path);
}

bool RecordingDirectory::openForPlayback(const std::string& path) {
  close();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFDIR) return false;
  _path = path;
  return true;
}

bool statRecordingFile(const RecordingDirectory& directory, const std::string& name, struct stat& status) {
  return directory.isOpen() && ::stat(recordingFilePath(directory.path(), name).c_str(), &status) == 0;
}

void RecordingDirectory::close() { _path.clear(); }
#else
namespace {

// A directory made at the path: searchable by all, writable by its owner.
constexpr mode_t kNewDirectoryMode = 0755;

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

// What a directory is opened for: recording (made when missing, writable by
// its owner) or playback (only read).
enum class DirectoryUse { recording, playback };

// Walks the path from the root one element at a time, as the file
// replacer walks a name (the one walk, and its one rule for what is met on
// the way): each directory is opened relative to the one before it without
// following a link and checked through its descriptor, so nothing can be
// swapped between the check and the use; a link is checked by its owner
// and its target walked in its place. Only the last element of the path
// itself (not one reached through a link) is made when missing. The
// directory reached must then be out of every other user's reach. Gives
// its descriptor, or -1.
int openCheckedDirectory(const std::string& path, uid_t self, DirectoryUse use) {
  // A relative path is judged whole (the walk starts at the root).
  if (path.empty()) return -1;
  const int fd =
      moxfile::OpenCheckedFolder(moxfile::kWorkingFolder, path, use == DirectoryUse::recording, kNewDirectoryMode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || (use == DirectoryUse::recording && (st.st_mode & S_IWUSR) == 0) ||
      !isTrustedPathElement(st, self, PathElement::last)) {
    closeDescriptor(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool isTrustedPathElement(const struct stat& st, uid_t self, PathElement where) {
  if (where == PathElement::onTheWay) return moxfile::TrustedOnTheWay(st, self);
  if (st.st_uid != self && st.st_uid != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return where == PathElement::onTheWay && (st.st_mode & S_ISVTX) != 0;
}

bool isTrustedPlaybackDirectory(const std::string& path) {
  RecordingDirectory directory;
  return directory.openForPlayback(path);
}

bool RecordingDirectory::open(const std::string& path) {
  close();
  _fd = openCheckedDirectory(path, ::geteuid(), DirectoryUse::recording);
  if (_fd < 0) return false;
  _path = path;
  return true;
}

bool RecordingDirectory::openForPlayback(const std::string& path) {
  close();
  _fd = openCheckedDirectory(path, ::geteuid(), DirectoryUse::playback);
  if (_fd < 0) return false;
  _path = path;
  return true;
}

bool statRecordingFile(const RecordingDirectory& directory, const std::string& name, struct stat& status) {
  return directory.isOpen() && isPlainFileName(name) &&
         ::fstatat(directory.descriptor(), relativeName(name).c_str(), &status, 0) == 0;
}

bool RecordingDirectory::isOpen() const { return _fd >= 0; }

void RecordingDirectory::close() {
  closeDescriptor(_fd);
  _fd = -1;
  _path.clear();
}
#endif

bool initializeDataDirectory(const char* path) {
  RecordingDirectory directory;
  return directory.open(path);
}

std::string recordingFilePath(const std::string& directory, const std::string& fileName) {
  return directory + kPathSeparator + fileName;
}

// ---- writers

FileWriteResult appendItemRecord(const RecordingDirectory& directory, const std::string& name, uint32_t delay,
                                 const ulv::common::Buffer& message) {
  const std::vector<unsigned char> bytes = recordBytes(&delay, message);
  return appendFile(directory, name, kBinaryFile, bytes.data(), bytes.size());
}

// Cut to nothing once it is known to be a regular file.
FileWriteResult truncateItemFile(const RecordingDirectory& directory, const std::string& name) {
  const int fd = openRegularForWriting(directory, name, kBinaryFile);
  if (fd < 0) return FileWriteResult::openFailed;
  bool emptied = cutTo(fd, 0);
  emptied = ::close(fd) == 0 && emptied;
  return emptied ? FileWriteResult::ok : FileWriteResult::writeFailed;
}

FileWriteResult writeDictionaryFile(const RecordingDirectory& directory, const std::string& name,
                                    const ulv::common::Buffer& message) {
  const std::vector<unsigned char> bytes = recordBytes(nullptr, message);
  return replaceFile(directory, name, kBinaryFile, bytes.data(), bytes.size());
}

std::string formatSourceTable(const std::vector<ServiceInfo>& services) {
  std::string text;
  for (const ServiceInfo& s : services) {
    if (!text.empty()) text += '\n';
    text += s.name + '\n' + std::to_string(s.publisherId) + '\n' + s.type + '\n' + s.infrastructure + '\n' + s.state;
  }
  return text;
}

FileWriteResult writeSourceTableFile(const RecordingDirectory& directory, const std::string& name,
                                     const std::vector<ServiceInfo>& services) {
  const std::string text = formatSourceTable(services);
  return replaceFile(directory, name, kTextFile, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// ---- item file

bool ItemFileReader::open(const std::string& path) {
  close();
  _file = openRegularForReading(path);
  return _file != nullptr;
}

bool ItemFileReader::open(const RecordingDirectory& directory, const std::string& name) {
  close();
  _file = openRegularForReading(directory, name);
  return _file != nullptr;
}

void ItemFileReader::close() {
  if (_file != nullptr) std::fclose(_file);
  _file = nullptr;
}

ItemFileReader::OneResult ItemFileReader::loadOne() {
  _message.clear();
  uint32_t delay = 0;
  const int got = readU32(_file, delay);
  if (got == 0) return one_end;
  if (got < 0) return one_bad;  // a record cut inside its delay
  _delay = delay;
  uint32_t length = 0;
  if (readU32(_file, length) != 1 || !readPart(_file, length, _message)) {
    _message.clear();
    return one_bad;
  }
  return one_loaded;
}

bool ItemFileReader::rewind() {
  std::clearerr(_file);
  if (std::fseek(_file, 0, SEEK_SET) != 0) return false;
  const long pos = std::ftell(_file);
  QUOR3JNI_VERIFY( pos == 0 );
  return true;
}

ItemFileReader::Result ItemFileReader::load() {
  if (_file == nullptr) return bad;
  try {
    return loadNext();
  } catch (const std::bad_alloc&) {
    // A record the memory cannot hold is as bad as a cut one.
    _message.clear();
    return bad;
  }
}

ItemFileReader::Result ItemFileReader::loadNext() {
  OneResult r = loadOne();
  if (r == one_bad) return bad;
  if (r == one_loaded) return loaded;
  // The end of the file: start again, skipping the first record.
  if (!rewind() || loadOne() != one_loaded) return bad;
  const int ahead = std::fgetc(_file);
  if (ahead == EOF) {
    _message.clear();
    return std::ferror(_file) ? bad : ended;
  }
  std::ungetc(ahead, _file);
  return loadOne() == one_loaded ? loaded : bad;
}

bool readItemRecordMessage(const ulv::common::Buffer& part, ItemSubscriptionResponseMessage& response) {
  if (peekType(part) != ItemSubscriptionResponseMessage::messageType) return false;
  BufferDeserializer in(part);
  return MessageConverter::readRecordedItemResponse(in, response);
}

// ---- dictionary file

bool readDictionaryRecord(const unsigned char* bytes, size_t size, DataDictionaryResponseMessage& response,
                          std::string& why) {
  if (size < 4) {
    why = "shorter than its length field";
    return false;
  }
  const uint32_t length = loadU32(bytes);
  if (length > kMaxRecordedMessageBytes || length > size - 4) {
    why = "its length " + std::to_string(length) + " passes the end of the file";
    return false;
  }
  const ulv::common::Buffer part(const_cast<unsigned char*>(bytes + 4), static_cast<int32_t>(length),
                                 static_cast<int32_t>(length), false);
  if (peekType(part) != DataDictionaryResponseMessage::messageType) {
    why = "its message is not a dictionary response";
    return false;
  }
  BufferDeserializer in(part);
  if (!MessageConverter::readRecordedDictionaryResponse(in, response)) {
    why = in.failure();
    return false;
  }
  return true;
}

namespace {

// The dictionary file's record after its opening; false with the reason.
bool readDictionaryBody(FILE* file, unsigned char* head, DataDictionaryResponseMessage& response, std::string& why) {
  bool ok = false;
  if (std::fread(head, 1, 4, file) != 4) {
    why = "shorter than its length field";
  } else {
    const uint32_t length = loadU32(head);
    ulv::common::Buffer record;
    if (!readPart(file, length, record)) {
      why = "its length " + std::to_string(length) + " passes the end of the file";
    } else {
      std::vector<unsigned char> bytes(4 + static_cast<size_t>(record.size()));
      std::memcpy(bytes.data(), head, 4);
      if (record.size() > 0) std::memcpy(bytes.data() + 4, record.c_buf(), static_cast<size_t>(record.size()));
      ok = readDictionaryRecord(bytes.data(), bytes.size(), response, why);
    }
  }
  return ok;
}

}  // namespace

namespace {

DictionaryReadResult readDictionaryFrom(FILE* file, DataDictionaryResponseMessage& response, std::string& why) {
  if (file == nullptr) return DictionaryReadResult::openFailed;
  unsigned char head[4];
  bool ok = false;
  try {
    ok = readDictionaryBody(file, head, response, why);
  } catch (const std::bad_alloc&) {
    why = "no memory to read it";
    ok = false;
  }
  std::fclose(file);
  return ok ? DictionaryReadResult::ok : DictionaryReadResult::bad;
}

}  // namespace

DictionaryReadResult readDictionaryFile(const std::string& path, DataDictionaryResponseMessage& response,
                                        std::string& why) {
  return readDictionaryFrom(openRegularForReading(path), response, why);
}

DictionaryReadResult readDictionaryFile(const RecordingDirectory& directory, const std::string& name,
                                        DataDictionaryResponseMessage& response, std::string& why) {
  return readDictionaryFrom(openRegularForReading(directory, name), response, why);
}



// ---- source table

namespace {

class WordReader {
 public:
  WordReader(const char* text, size_t size) : _at(text), _end(text + size) {}
  // The next word; false at the end of the text (which is then reached).
  bool next(std::string& word) {
    word.clear();
    while (_at < _end && std::isspace(static_cast<unsigned char>(*_at))) ++_at;
    if (_at == _end) {
      _eof = true;
      return false;
    }
    const char* start = _at;
    while (_at < _end && !std::isspace(static_cast<unsigned char>(*_at))) ++_at;
    word.assign(start, _at);
    if (_at == _end) _eof = true;
    return true;
  }
  bool eof() const { return _eof; }

 private:
  const char* _at;
  const char* _end;
  bool _eof = false;
};

bool parseId(const std::string& word, uint32_t& id) {
  if (word.empty() || word.size() > 10) return false;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool parseSourceTable(const char* text, size_t size, std::vector<ServiceInfo>& services) {
  WordReader words(text, size);
  while (!words.eof()) {
    ServiceInfo s;
    std::string id;
    if (words.next(s.name) && words.next(id)) {
      if (!parseId(id, s.publisherId)) return false;
      if (words.next(s.type) && words.next(s.infrastructure)) words.next(s.state);
    }
    services.push_back(s);
  }
  return true;
}

namespace {

SourceTableReadResult readSourceTableFrom(FILE* file, std::vector<ServiceInfo>& services) {
  if (file == nullptr) return SourceTableReadResult::openFailed;
  // A file past the cap is refused unread, as is one that grows past it
  // while it is read; so is one the memory cannot hold.
  bool tooLarge = bytesLeft(file) > static_cast<int64_t>(kMaxSourceTableFileBytes);
  bool readFailed = false;
  std::string text;
  try {
    char chunk[4096];
    size_t n;
    while (!tooLarge && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, n);
      tooLarge = text.size() > kMaxSourceTableFileBytes;
    }
    readFailed = std::ferror(file) != 0;
    std::fclose(file);
    file = nullptr;
    if (tooLarge) return SourceTableReadResult::tooLarge;
    if (readFailed) return SourceTableReadResult::readFailed;
    return parseSourceTable(text.data(), text.size(), services) ? SourceTableReadResult::ok
                                                                 : SourceTableReadResult::badId;
  } catch (const std::bad_alloc&) {
    if (file != nullptr) std::fclose(file);
    services.clear();
    return SourceTableReadResult::readFailed;
  }
}

}  // namespace

SourceTableReadResult readSourceTableFile(const std::string& path, std::vector<ServiceInfo>& services) {
  return readSourceTableFrom(openRegularForReading(path, true), services);
}

SourceTableReadResult readSourceTableFile(const RecordingDirectory& directory, const std::string& name,
                                          std::vector<ServiceInfo>& services) {
  return readSourceTableFrom(openRegularForReading(directory, name, true), services);
}

void packSourceTable(const std::vector<ServiceInfo>& services, ulv::common::Buffer& packed) {
  MoxMsg table;
  for (const ServiceInfo& s : services) {
    MoxMsg service;
    service.Append("TYPE", s.type.c_str());
    service.Append("STATE", s.state.c_str());
    service.Append("INFRASTRUCTURE", s.infrastructure.c_str());
    table.Append(s.name.c_str(), &service);
  }
  const uint32_t size = table.PackSize();
  std::vector<unsigned char> bytes(size + 1u, 0);
  table.Pack(nullptr, bytes.data());
  packed.setFrom(bytes.data(), static_cast<int32_t>(size), static_cast<int32_t>(size));
}

}  // namespace quor3jni
