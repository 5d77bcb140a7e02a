// The cache database file. Write saves the field dictionary, the field lists
// and every item (subject, image, user data, per-item template) to an open
// descriptor; Read restores them into a cache activated for restoring; Verify
// walks a file's framing and changes no item. Files of format 1.4.0 are
// written; 1.0.x to 1.4.x are read.
//
// Byte order and layouts: every word of the file is little-endian on every
// host. Dictionary entries keep their 32-bit layouts (fields 60 bytes,
// records 28, field-list entries 4, field-list table entries 24) and go field
// by field; words that hold run-time state only (list links, value pointers,
// update maps, the 64-bit flag) are written 0 and cleared on reading. Item
// images are written as they lie in the item: their slot words are in host
// order, which is little-endian on every host this is built for. A page
// image's page record goes in its 48-byte layout (cell pointer word 0) and is
// rebuilt in this host's layout on reading: pointers never travel.
//
// A file is outside input. Before anything is allocated, array byte counts
// must be whole entries within the caps below, and an item's lengths within
// theirs; on a regular file no count may pass the bytes left in it. Every
// index and offset read is checked against the array or image it names;
// a per-item template that does not fit its item is dropped.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/AnsiPage.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCache_int.h"
#include "msg/cache/MoxFList.h"

using namespace moxcache;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "item images are saved with their slot words in host order, which the file "
              "defines as little-endian");

namespace {

constexpr uint32_t kFileIdent = 0x07061993u;
constexpr uint32_t kSectionIdent = 0x09191965u;
constexpr uint32_t kItemIdent = 0x09051968u;
constexpr uint32_t kMajor = 1;
constexpr uint32_t kMinor = 4;
constexpr uint32_t kUpdate = 0;

constexpr uint32_t kHeaderBytes = 24;
constexpr uint32_t kDictBytes = 28;
constexpr uint32_t kSettingsBytes = 36;
constexpr uint32_t kFlistRecordBytes = 20;
constexpr uint32_t kItemRecordBytes = 28;
constexpr uint32_t kClosingBytes = kItemRecordBytes + kDictBytes + kHeaderBytes;  // 80

constexpr uint32_t kFidBytes = 60;
constexpr uint32_t kRidBytes = 28;
constexpr uint32_t kFlistBytes = 4;
constexpr uint32_t kTableBytes = 24;
constexpr uint32_t kPageRecordBytes = 48;

// Caps on what a file may ask for.
constexpr uint64_t kMaxNameSpace = uint64_t(1) << 26;     // bytes of either name space
constexpr uint64_t kMaxRids = uint64_t(1) << 20;          // record entries
constexpr uint64_t kMaxFlists = uint64_t(1) << 24;        // field-list array entries
constexpr uint64_t kMaxTableEntries = uint64_t(1) << 20;  // field-list table entries
constexpr uint64_t kMaxItemBytes = uint64_t(1) << 30;     // bytes after an item header
constexpr uint64_t kMaxUserData = uint64_t(1) << 26;      // serialised user data of an item
constexpr uint64_t kMaxTemplate = uint64_t(1) << 26;      // template bytes of an item
constexpr int32_t kTemplateHashTaken = 1021;              // TEMPLATE_HASH_SIZE a file may raise to

inline void Put16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v);
  at[1] = static_cast<char>(v >> 8);
}
inline void Put32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
inline uint16_t Get16(const char* at) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t Get32(const char* at) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(at);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

// Bytes being assembled for one write.
class Out {
 public:
  ~Out() { std::free(b_); }
  bool Ok() const { return ok_; }
  const char* Data() const { return b_; }
  uint64_t Size() const { return n_; }
  void Clear() { n_ = 0; }
  char* Grow(uint64_t n) {
    if (!ok_) return nullptr;
    if (n_ + n > cap_) {
      uint64_t cap = cap_ ? cap_ : 4096;
      while (cap < n_ + n) cap *= 2;
      char* b = static_cast<char*>(std::realloc(b_, cap));
      if (b == nullptr) {
        ok_ = false;
        return nullptr;
      }
      b_ = b;
      cap_ = cap;
    }
    char* at = b_ + n_;
    n_ += n;
    return at;
  }
  void W8(uint8_t v) {
    if (char* at = Grow(1)) *at = static_cast<char>(v);
  }
  void W16(uint16_t v) {
    if (char* at = Grow(2)) Put16(at, v);
  }
  void W32(uint32_t v) {
    if (char* at = Grow(4)) Put32(at, v);
  }
  void Bytes(const void* p, uint64_t n) {
    if (n == 0) return;
    if (char* at = Grow(n)) std::memcpy(at, p, n);
  }
  void Zeros(uint64_t n) {
    if (n == 0) return;
    if (char* at = Grow(n)) std::memset(at, 0, n);
  }

 private:
  char* b_ = nullptr;
  uint64_t n_ = 0;
  uint64_t cap_ = 0;
  bool ok_ = true;
};

// A write to a pipe or socket whose reader is gone fails with EPIPE instead
// of raising SIGPIPE in the host process: the signal is blocked in this
// thread while writing, and one the writes raised is taken back. The
// process-wide disposition is left alone. Windows raises no such signal.
#ifdef _WIN32
class NoPipeSignal {
 public:
  NoPipeSignal() {}  // nothing to block
  ~NoPipeSignal() {}
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;
};
#else
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~NoPipeSignal() {
    if (!blocked_) return;
    if (!wasPending_) {
      const struct timespec none = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};
#endif

// The bytes written, retrying after signals and partial writes.
uint64_t WriteFull(int fd, const char* p, uint64_t n) {
  NoPipeSignal guard;
  uint64_t done = 0;
  while (done < n) {
    const uint64_t chunk = n - done < (uint64_t(1) << 30) ? n - done : uint64_t(1) << 30;
    const ssize_t w = ::write(fd, p + done, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += uint64_t(w);
  }
  return done;
}

// The bytes read, up to n; fewer only at the end of the file or on an error.
uint64_t ReadFull(int fd, char* p, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    const uint64_t chunk = n - done < (uint64_t(1) << 30) ? n - done : uint64_t(1) << 30;
    const ssize_t r = ::read(fd, p + done, chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += uint64_t(r);
  }
  return done;
}

// Reads and drops n bytes; the bytes read.
uint64_t Discard(int fd, uint64_t n) {
  char sink[4096];
  uint64_t done = 0;
  while (done < n) {
    const uint64_t want = n - done < sizeof sink ? n - done : sizeof sink;
    const uint64_t got = ReadFull(fd, sink, want);
    done += got;
    if (got < want) break;
  }
  return done;
}

// Moves the position forward by n; true when it moved by exactly n.
bool SeekOver(int fd, uint64_t n) {
  const off_t from = ::lseek(fd, 0, SEEK_CUR);
  if (from < 0 || n > uint64_t(INT64_MAX)) return false;
  const off_t to = ::lseek(fd, static_cast<off_t>(n), SEEK_CUR);
  return to >= 0 && uint64_t(to - from) == n;
}

// An item's bytes from a stream (a pipe, a socket), read before anything
// is allocated for the item: the block grows with the bytes that arrive, so
// a claimed size costs memory only once its bytes are there.
class Staged {
 public:
  ~Staged() { std::free(b_); }
  // True when all n bytes arrived.
  bool Fill(int fd, uint64_t n) {
    constexpr uint64_t kFirstStep = uint64_t(1) << 16;
    at_ = size_ = 0;
    while (size_ < n) {
      if (size_ == capacity_) {
        uint64_t grown = capacity_ ? capacity_ * 2 : kFirstStep;
        if (grown > n) grown = n;
        char* b = static_cast<char*>(std::realloc(b_, grown));
        if (b == nullptr) return false;
        b_ = b;
        capacity_ = grown;
      }
      const uint64_t want = (n < capacity_ ? n : capacity_) - size_;
      const uint64_t got = ReadFull(fd, b_ + size_, want);
      size_ += got;
      if (got < want) return false;
    }
    return true;
  }
  uint64_t Take(char* to, uint64_t n) {
    const uint64_t k = n < size_ - at_ ? n : size_ - at_;
    if (k) std::memcpy(to, b_ + at_, k);
    at_ += k;
    return k;
  }
  uint64_t Skip(uint64_t n) {
    const uint64_t k = n < size_ - at_ ? n : size_ - at_;
    at_ += k;
    return k;
  }

 private:
  char* b_ = nullptr;
  uint64_t capacity_ = 0, size_ = 0, at_ = 0;
};

// Bytes left after the position of a regular file; UINT64_MAX when the
// descriptor cannot tell (a pipe, a socket).
uint64_t Remaining(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return UINT64_MAX;
  return st.st_size > at ? uint64_t(st.st_size - at) : 0;
}

void Message(char* errtext, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Message(char* errtext, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(errtext, MoxCache::kErrTextSize, format, args);
  va_end(args);
}

// Values the messages print with %d.
inline int D(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }

inline uint64_t Round4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// The page record's fields at their offsets in its 48-byte file layout; the
// cell pointer (word 0) and the last 2 bytes are not among them.
template <class Page, class Field>
void PageFields(Page& p, Field field) {
  field(4, p.row);
  field(6, p.col);
  field(8, p.attr);
  field(9, p.color);
  field(10, p.alt_color);
  field(11, p.alt_attr);
  field(12, p.shift);
  field(13, p.g0);
  field(14, p.g1);
  field(15, p.spare);
  field(16, p.wrap_mode);
  field(18, p.mode_7);
  field(20, p.mode_16);
  field(22, p.saved.row);
  field(24, p.saved.col);
  field(26, p.saved.attr);
  field(27, p.saved.color);
  field(28, p.saved.alt_color);
  field(29, p.saved.alt_attr);
  field(30, p.saved.shift);
  field(31, p.saved.g0);
  field(32, p.saved.g1);
  field(33, p.saved.spare);
  field(34, p.saved.wrap_mode);
  field(36, p.saved.mode_7);
  field(38, p.saved.mode_16);
  field(40, p.scroll_top);
  field(42, p.scroll_bot);
  field(44, p.encode_from);
}

void PageToFile(const page_type& p, Out& o) {
  char record[kPageRecordBytes] = {};
  PageFields(p, [&](size_t at, const auto& v) {
    for (size_t i = 0; i < sizeof v; ++i)
      record[at + i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  });
  o.Bytes(record, sizeof record);
}

void PageFromFile(const char* in, page_type& p, char_type* cells) {
  p.cells = cells;
  PageFields(p, [&](size_t at, auto& v) {
    uint64_t w = 0;
    for (size_t i = 0; i < sizeof v; ++i)
      w |= uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    v = static_cast<std::remove_reference_t<decltype(v)>>(w);
  });
}

// The six array sizes of a file, with the entry sizes of its minor version.
struct Arrays {
  uint64_t names = 0, fids = 0, rids = 0, flists = 0, flistNames = 0, table = 0;
  uint32_t fidEntry = kFidBytes, ridEntry = kRidBytes;
  uint64_t FidCount() const { return fids / fidEntry; }
  uint64_t RidCount() const { return rids / ridEntry; }
  // What follows the records: the name space and fields only with fields,
  // the records and field-list array only with records.
  uint64_t NamesPresent() const { return fids ? names : 0; }
  uint64_t FlistsPresent() const { return rids ? flists : 0; }
  uint64_t Total() const {
    return NamesPresent() + fids + rids + FlistsPresent() + flistNames + table;
  }
};

// Heap blocks read from a file, freed unless handed over.
struct Blocks {
  char* names = nullptr;
  MoxCacheFid* fids = nullptr;
  MoxCacheRid* rids = nullptr;
  MoxCacheFlist* flists = nullptr;
  char* flistNames = nullptr;
  MoxFListEntry* table = nullptr;
  char* raw = nullptr;
  ~Blocks() {
    std::free(names);
    std::free(fids);
    std::free(rids);
    std::free(flists);
    std::free(flistNames);
    std::free(table);
    std::free(raw);
  }
};

}  // namespace

// The reader and writer, a friend of the cache.
class MoxCacheFile {
 public:
  static int Write(MoxCache& c, int fd, char* errtext);
  static int Read(MoxCache& c, int fd, bool verify, char* errtext);
  static int Read1(MoxCache& c, const MoxCache_format& header, int fd, bool verify, char* errtext);

 private:
  struct Reader {
    MoxCache& c;
    int fd;
    bool verify;
    char* err;
    const char* mode;
    uint32_t minor;
    uint32_t fileUserData;
    uint32_t magic;
    Arrays a;
    // Counts of the dictionary in force for the items.
    uint64_t fidCount;
    uint64_t ridCount;
    // PELK_WITH_FLIST of the file (of the cache before minor 1).
    bool withFlist = true;
    char* userScratch = nullptr;
    uint64_t userScratchSize = 0;
    ~Reader() { std::free(userScratch); }
  };

  static void PutHeader(Out& o, uint32_t userDataSize);
  static void PutDict(Out& o, const Arrays& a, uint32_t items);
  static void PutArrays(MoxCache& c, Out& o);
  static bool PutItem(MoxCache& c, MoxCacheMsg& h, Out& o, char* errtext, uint64_t& expected);

  static bool ReadSection(Reader& r, char* b, uint32_t n, const char* version,
                          const char* mismatch);
  static bool ReadRecords(Reader& r);
  static bool CheckCounts(Reader& r);
  static bool ReadArrays(Reader& r);
  static bool CheckArrays(Reader& r, Blocks& b);
  static void Install(Reader& r, Blocks& b);
  static bool ReadItems(Reader& r, uint32_t& counted, uint32_t& filtered);
  static bool ReadItem(Reader& r, const uint32_t* w, uint32_t number, uint32_t& filtered);
  static bool TemplateFits(MoxCache& c, const uint32_t* t, const char* image,
                           uint32_t imageLength);
  static void BuildTemplate(MoxCache& c, MoxCacheData* item);
  static bool Mismatch(Reader& r, const char* what, uint64_t index);
  static bool ItemMismatch(Reader& r, uint32_t item, const char* what);
};

// --- writing

void MoxCacheFile::PutHeader(Out& o, uint32_t userDataSize) {
  o.W32(kFileIdent);
  o.W32(kMajor);
  o.W32(kMinor);
  o.W32(kUpdate);
  o.W32(userDataSize);
  o.W32(kFileIdent);
}

void MoxCacheFile::PutDict(Out& o, const Arrays& a, uint32_t items) {
  o.W32(kSectionIdent);
  o.W32(static_cast<uint32_t>(a.names));
  o.W32(static_cast<uint32_t>(a.fids));
  o.W32(static_cast<uint32_t>(a.rids));
  o.W32(static_cast<uint32_t>(a.flists));
  o.W32(items);
  o.W32(kSectionIdent);
}

void MoxCacheFile::PutArrays(MoxCache& c, Out& o) {
  const uint32_t fids = c.fids_ ? c.fidUsed_ : 0;
  const uint32_t rids = c.rids_ ? c.ridUsed_ : 0;
  if (fids) {
    o.Bytes(c.names_, c.nameUsed_);
    for (uint32_t i = 0; i < fids; ++i) {
      const MoxCacheFid& f = c.fids_[i];
      o.Zeros(8);  // update link and value
      o.W32(f.parent);
      o.W32(f.next);
      o.W32(f.name);
      o.W32(f.size);
      o.W32(f.hintSize);
      o.W8(f.type);
      o.W8(f.hintType);
      o.W16(f.kformId);
      o.W16(static_cast<uint16_t>(f.pelkId));
      o.W16(static_cast<uint16_t>(f.mappedPelkId));
      o.W32(f.mappedPelkField);
      o.W16(f.mappedKFormId);
      o.W16(0);
      o.W32(f.mappedKFormField);
      o.Zeros(12);  // expand link, third link, third value
    }
  }
  if (rids) {
    for (uint32_t i = 0; i < rids; ++i) {
      const MoxCacheRid& r = c.rids_[i];
      o.W32(0);  // update map
      o.W32(r.kindName);
      o.W16(r.size);
      o.W16(r.count);
      o.W32(r.first);
      o.W16(r.largestFid);
      o.W16(static_cast<uint16_t>(r.headerWord));
      o.W16(static_cast<uint16_t>(r.recordId));
      o.W16(static_cast<uint16_t>(r.flistPadding));
      o.W16(r.flags);
      o.W16(0);
    }
    for (uint32_t i = 0; i < c.flistUsed_; ++i) {
      o.W16(c.flists_[i].fid);
      o.W16(c.flists_[i].offset);
    }
  }
  const MoxFList& fl = *c.flist_;
  o.Bytes(fl.NameSpace(), fl.NameSpaceUsed());
  for (uint32_t i = 0; i < fl.EntryCount(); ++i) {
    const MoxFListEntry& e = fl.Entries()[i];
    o.W16(static_cast<uint16_t>(e.flistNumber));
    o.W16(0);
    o.W32(e.record);
    o.W32(e.sector);
    o.W32(e.group);
    o.W16(e.classId);
    o.W16(0);
    o.W32(e.pelkRid);
  }
}

// One item: its record, its bytes after the header, its serialised user data
// and its template; false with the message in errtext.
bool MoxCacheFile::PutItem(MoxCache& c, MoxCacheMsg& h, Out& o, char* errtext,
                           uint64_t& expected) {
  MoxCacheData* item = h.Item();
  char* data = nullptr;
  int length = 0;
  uint64_t userLength = 0;
  bool freeData = false;
  if (c.writeDB_ && c.userDataSize_ != 0) {
    int r;
    {
      // The callback may use the cache, but not on this item, and the
      // tables written already do not grow under the items still to come.
      MoxCache::CallbackScope scope(&c, item, true);
      r = c.writeDB_(item->UserData(), data, length, c.writeDBClosure_);
    }
    if (r == 2) {
      Message(errtext, "Unable to write cached message data. Invalid user data found.\n");
      return false;
    }
    if (r == 0) {
      freeData = length < 0;
      userLength = data ? (length < 0 ? uint64_t(-int64_t(length)) : uint64_t(length)) : 0;
      // More than a reader takes back is refused here, not left to fail the restore.
      if (userLength > kMaxUserData) {
        if (freeData) std::free(data);
        Message(errtext, "Unable to write cached message data. Invalid user data found.\n");
        return false;
      }
    }
  }

  uint32_t templateLength = 0;
  const char* table = nullptr;
  if (item->itemTemplate) {
    const char* t = reinterpret_cast<const char*>(item->itemTemplate);
    uint32_t allocated, used;
    std::memcpy(&allocated, t, 4);
    std::memcpy(&used, t + 4, 4);
    if (used >= 16 && used <= allocated && used % 4 == 0) {
      templateLength = used - 16;
      table = t + 16;
    }
  }

  // The bytes after the header as the file lays them out.
  const uint64_t head = uint64_t(c.userDataSize_) + h.SubjectLength();
  const bool page = (item->kindRecord >> 30) == kKindPage;
  const bool pageImage = page && h.ImageLength() >= sizeof(page_type);
  uint64_t itemBytes = head;
  if (pageImage)
    itemBytes = Round4(head) + kPageRecordBytes + (h.ImageLength() - sizeof(page_type));
  else if (!page)
    itemBytes += h.ImageLength();
  // What a reader refuses is refused here: a file written reads back.
  if (itemBytes > kMaxItemBytes || templateLength > kMaxTemplate) {
    if (freeData) std::free(data);
    Message(errtext,
            "Unable to write cached message data. Message of (%d) bytes with a\ntemplate of (%d) "
            "bytes is larger than a restore takes.\n",
            D(itemBytes), D(templateLength));
    return false;
  }

  o.Clear();
  o.W32(kItemIdent);
  o.W32(item->kindRecord);
  o.W32(static_cast<uint32_t>(itemBytes));
  o.W32(item->kformRecord);
  o.W32(static_cast<uint32_t>(item->flistNumber));
  o.W32(static_cast<uint32_t>(userLength));
  o.W32(templateLength);
  o.Bytes(item->UserData(), head);
  if (pageImage) {
    o.Zeros(Round4(head) - head);
    const page_type* p = reinterpret_cast<const page_type*>(h.Image());
    PageToFile(*p, o);
    o.Bytes(h.Image() + sizeof(page_type), h.ImageLength() - sizeof(page_type));
  } else if (!page) {
    o.Bytes(h.Image(), h.ImageLength());
  }
  o.Bytes(data, userLength);
  for (uint32_t i = 0; i + 4 <= templateLength; i += 4) {
    uint32_t w;
    std::memcpy(&w, table + i, 4);
    o.W32(w);
  }
  if (freeData) std::free(data);

  expected = uint64_t(kItemRecordBytes) + itemBytes + userLength + templateLength;
  return true;
}

int MoxCacheFile::Write(MoxCache& c, int fd, char* errtext) {
  Out o;
  Arrays a;
  const uint32_t fids = c.fids_ ? c.fidUsed_ : 0;
  const uint32_t rids = c.rids_ ? c.ridUsed_ : 0;
  a.names = fids ? c.nameUsed_ : 0;
  a.fids = uint64_t(fids) * kFidBytes;
  a.rids = uint64_t(rids) * kRidBytes;
  a.flists = rids ? uint64_t(c.flistUsed_) * kFlistBytes : 0;
  a.flistNames = c.flist_->NameSpaceUsed();
  a.table = uint64_t(c.flist_->EntryCount()) * kTableBytes;

  PutHeader(o, c.userDataSize_);
  PutDict(o, a, 0);
  o.W32(kSectionIdent);
  o.W32(static_cast<uint32_t>(c.set_.templateHashSize));
  o.Zeros(20);
  o.W8(c.set_.pelkAsString);
  o.W8(c.set_.pelkWithFlist);
  o.W8(c.set_.keepDeltaFids);
  o.W8(0);  // 64-bit flag
  o.W32(kSectionIdent);
  o.W32(kSectionIdent);
  o.W32(static_cast<uint32_t>(a.flistNames));
  o.W32(static_cast<uint32_t>(a.table));
  o.W32(c.set_.magicUserDataId);
  o.W32(kSectionIdent);
  PutArrays(c, o);
  const uint64_t expected =
      uint64_t(kHeaderBytes + kDictBytes + kSettingsBytes + kFlistRecordBytes) + a.Total();
  const uint64_t written = o.Ok() ? WriteFull(fd, o.Data(), o.Size()) : 0;
  if (written != expected) {
    Message(errtext,
            "Unable to write MoxCache format information. Expected to\nwrite (%d) bytes but (%d) "
            "bytes were written.\n",
            D(expected), D(written));
    return 1;
  }

  // The walk binds each item as it is held: an image laid out before its
  // record grew is written short (the reader lengthens it) and the cache is
  // left exactly as it was.
  uint32_t items = 0;
  MoxCacheMsg h;
  h.ReUse(1);
  h.asHeld_ = 1;
  MoxErr e = h.First(&c);
  for (; e.code == kOk || e.code == kNoData; e = h.Next()) {
    uint64_t itemExpected = 0;
    if (!PutItem(c, h, o, errtext, itemExpected)) return 1;
    const uint64_t itemWritten = o.Ok() ? WriteFull(fd, o.Data(), o.Size()) : 0;
    if (itemWritten != itemExpected) {
      Message(errtext,
              "Unable to write cached message data. Expected to write (%d)\nbytes but (%d) bytes "
              "were written.\n",
              D(itemExpected), D(itemWritten));
      return 1;
    }
    ++items;
  }
  if (e.code != kIterEnd) {
    Message(errtext, "Unable to write cached message data. Walk of the cache failed (%d).\n",
            static_cast<int>(e.code));
    return 1;
  }

  o.Clear();
  o.Zeros(kItemRecordBytes);
  PutDict(o, a, items);
  PutHeader(o, c.userDataSize_);
  const uint64_t closing = o.Ok() ? WriteFull(fd, o.Data(), o.Size()) : 0;
  if (closing != kClosingBytes) {
    Message(errtext,
            "Unable to write closing MoxCache format records. Expected to\nwrite (%d) bytes but "
            "(%d) bytes were written.\n",
            D(kClosingBytes), D(closing));
    return 1;
  }
  return 0;
}

// --- reading

bool MoxCacheFile::Mismatch(Reader& r, const char* what, uint64_t index) {
  Message(r.err,
          "Database format mismatch. Data content does not match\nformat written by MoxCache "
          "versions 1.x.x (check 1)\n%s (%u) is not valid.\n",
          what, static_cast<unsigned>(index));
  return false;
}

bool MoxCacheFile::ItemMismatch(Reader& r, uint32_t item, const char* what) {
  Message(r.err,
          "Database message mismatch. Data content does not match\nformat written by MoxCache "
          "versions 1.x.x\nMessage (%u) has an invalid %s.\n",
          static_cast<unsigned>(item), what);
  return false;
}

// One framing record of n bytes between two section identities; false with
// the short-read text naming the record ("1.1.x header") or the mismatch text.
bool MoxCacheFile::ReadSection(Reader& r, char* b, uint32_t n, const char* version,
                               const char* mismatch) {
  const uint64_t got = ReadFull(r.fd, b, n);
  if (got != n) {
    Message(r.err,
            "Unable to %s MoxCache %s information. Expected\nto read (%d) bytes but (%d) bytes "
            "were read.\n",
            r.mode, version, D(n), D(got));
    return false;
  }
  if (Get32(b) != kSectionIdent || Get32(b + n - 4) != kSectionIdent) {
    Message(r.err, "%s", mismatch);
    return false;
  }
  return true;
}

// The dictionary, settings and field-list records.
bool MoxCacheFile::ReadRecords(Reader& r) {
  MoxCache& c = r.c;
  char b[kSettingsBytes];
  if (!ReadSection(r, b, kDictBytes, "1.x.x header",
                   "Database format mismatch. Data content does not match\nformat written by "
                   "MoxCache versions 1.x.x (check 1)\n"))
    return false;
  Arrays& a = r.a;
  a.names = Get32(b + 4);
  a.fids = Get32(b + 8);
  a.rids = Get32(b + 12);
  a.flists = Get32(b + 16);
  a.fidEntry = r.minor == 0 ? 32 : r.minor == 1 ? 36 : kFidBytes;
  a.ridEntry = r.minor <= 1 ? 24 : kRidBytes;

  bool wide = false;
  r.withFlist = c.set_.pelkWithFlist != 0;
  if (r.minor >= 1) {
    const char* const mismatch =
        "Database format mismatch. Data content does not match\nformat written by MoxCache "
        "versions 1.1.x\n";
    if (!ReadSection(r, b, kSettingsBytes, "1.1.x header", mismatch)) return false;
    const int32_t hash = static_cast<int32_t>(Get32(b + 4));
    r.withFlist = b[29] != 0;
    if (!r.verify) {
      c.set_.pelkAsString = b[28] ? 1 : 0;
      c.set_.pelkWithFlist = b[29] ? 1 : 0;
      c.set_.keepDeltaFids = c.set_.setDeltaFids = b[30] ? 1 : 0;
      // Every Pelkline text item restored gets a template of this many
      // entries: a file raises it only up to the cache's own setting, or a
      // modest size when that setting is smaller.
      const int32_t most = std::max(c.set_.templateHashSize, kTemplateHashTaken);
      if (r.minor >= 3 && hash > 0) c.set_.templateHashSize = std::min(hash, most);
    }
    if (r.minor >= 4) wide = b[31] != 0;
  }

  r.magic = c.set_.magicUserDataId;
  if (r.minor >= 2) {
    if (!ReadSection(r, b, kFlistRecordBytes, "1.2.x header",
                     "Database format mismatch. Data content does not match\nformat written by "
                     "MoxCache versions 1.2.x\n"))
      return false;
    a.flistNames = Get32(b + 4);
    a.table = Get32(b + 8);
    r.magic = Get32(b + 12);
  }
  if (wide) {
    Message(r.err, "Reading 64-bit database on 32-bit platforms is not support.\n");
    return false;
  }
  return true;
}

// Array byte counts: whole entries, within the caps, no records without fields.
bool MoxCacheFile::CheckCounts(Reader& r) {
  const Arrays& a = r.a;
  if (a.fids % a.fidEntry || a.FidCount() > kMaxFids) return Mismatch(r, "Field array", a.fids);
  if (a.names > kMaxNameSpace) return Mismatch(r, "Name space", a.names);
  if (a.rids % a.ridEntry || a.RidCount() > kMaxRids || (a.rids && !a.fids))
    return Mismatch(r, "Record array", a.rids);
  if (a.flists % kFlistBytes || a.flists / kFlistBytes > kMaxFlists)
    return Mismatch(r, "Field-list array", a.flists);
  if (a.flistNames > kMaxNameSpace) return Mismatch(r, "Field-list name space", a.flistNames);
  if (a.table % kTableBytes || a.table / kTableBytes > kMaxTableEntries)
    return Mismatch(r, "Field-list table", a.table);
  return true;
}

// Indexes and offsets of the arrays read, each inside what it names.
bool MoxCacheFile::CheckArrays(Reader& r, Blocks& b) {
  const Arrays& a = r.a;
  const uint64_t names = a.NamesPresent();
  const uint64_t nf = a.FidCount();
  const uint64_t nr = a.RidCount();
  const uint64_t nl = a.FlistsPresent() / kFlistBytes;
  const uint64_t nt = a.table / kTableBytes;
  if (nf && (names == 0 || b.names[names - 1] != '\0')) return Mismatch(r, "Name space", names);
  for (uint64_t i = 0; i < nf; ++i) {
    const MoxCacheFid& f = b.fids[i];
    // A field's parent is made before it: no parent chain can loop.
    if (f.name >= names || f.parent >= (i ? i : 1) || f.next >= nf || f.mappedPelkField >= nf ||
        f.mappedKFormField >= nf)
      return Mismatch(r, "Field", i);
  }
  const uint32_t mark = r.c.set_.keepDeltaFids ? 1 : 0;
  for (uint64_t i = 0; i < nr; ++i) {
    const MoxCacheRid& rd = b.rids[i];
    if ((rd.kindName >> 30) > kKindPelk || (rd.kindName & moxcache_int::kNameMask) >= names ||
        rd.largestFid >= nf || uint64_t(rd.first) + rd.count > nl)
      return Mismatch(r, "Record", i);
    for (uint32_t j = 0; j < rd.count; ++j) {
      const MoxCacheFlist& e = b.flists[rd.first + j];
      if (e.fid == 0 || e.fid >= nf || e.fid > rd.largestFid ||
          uint64_t(e.offset) + mark + b.fids[e.fid].size + b.fids[e.fid].hintSize > rd.size)
        return Mismatch(r, "Record", i);
    }
  }
  // Each record's entries are its own, and it grows only into the free
  // entries before the next record's: ranges that overlap are refused, a
  // padding beyond the free entries is cut to them.
  if (nr > 1) {
    std::vector<uint32_t> order;
    order.reserve(nr - 1);
    for (uint32_t i = 1; i < nr; ++i) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return b.rids[x].first != b.rids[y].first ? b.rids[x].first < b.rids[y].first : x < y;
    });
    for (size_t k = 0; k < order.size(); ++k) {
      MoxCacheRid& rd = b.rids[order[k]];
      const uint64_t end = uint64_t(rd.first) + rd.count;
      const uint64_t next = k + 1 < order.size() ? b.rids[order[k + 1]].first : nl;
      if (end > next) return Mismatch(r, "Record", order[k + 1]);
      // Entry 0 is reserved: a record there takes no new entries.
      const uint64_t room = rd.first == 0 ? 0 : next - end;
      if (rd.flistPadding > 0 && uint64_t(rd.flistPadding) > room)
        rd.flistPadding = static_cast<int16_t>(room);
    }
  }
  for (uint64_t i = 0; i < nl; ++i)
    if (b.flists[i].fid >= nf) return Mismatch(r, "Field-list entry", i);
  if (a.flistNames && b.flistNames[a.flistNames - 1] != '\0')
    return Mismatch(r, "Field-list name space", a.flistNames);
  const uint64_t ridsInForce = nf ? nr : r.c.ridUsed_;
  for (uint64_t i = 0; i < nt; ++i) {
    const MoxFListEntry& e = b.table[i];
    if (e.record >= a.flistNames || e.sector >= a.flistNames || e.group >= a.flistNames ||
        e.pelkRid >= (ridsInForce ? ridsInForce : 1))
      return Mismatch(r, "Field-list table entry", i);
  }
  return true;
}

// The arrays read replace the cache's; a file without fields keeps the
// cache's dictionary.
void MoxCacheFile::Install(Reader& r, Blocks& b) {
  MoxCache& c = r.c;
  const Arrays& a = r.a;
  if (a.fids) {
    const uint32_t nf = static_cast<uint32_t>(a.FidCount());
    const uint32_t nr = static_cast<uint32_t>(a.RidCount());
    const uint32_t nl = static_cast<uint32_t>(a.FlistsPresent() / kFlistBytes);
    c.AddBytes(-int64_t(uint64_t(c.nameSize_) + uint64_t(c.fidCap_) * sizeof(MoxCacheFid) +
                        uint64_t(c.ridCap_) * sizeof(MoxCacheRid) +
                        uint64_t(c.flistCap_) * sizeof(MoxCacheFlist)));
    std::free(c.names_);
    std::free(c.fids_);
    for (uint32_t i = 0; i < c.ridUsed_; ++i) std::free(c.rids_[i].updateMap);
    std::free(c.rids_);
    std::free(c.flists_);
    c.names_ = b.names;
    c.nameSize_ = c.nameUsed_ = static_cast<uint32_t>(a.names);
    c.fids_ = b.fids;
    c.fidCap_ = c.fidUsed_ = nf;
    c.ResetFidUses();
    c.rids_ = b.rids;
    c.ridCap_ = c.ridUsed_ = b.rids ? nr : 0;
    c.flists_ = b.flists;
    c.flistCap_ = c.flistUsed_ = b.flists ? nl : 0;
    b.names = nullptr;
    b.fids = nullptr;
    b.rids = nullptr;
    b.flists = nullptr;
    c.AddBytes(int64_t(uint64_t(c.nameSize_) + uint64_t(c.fidCap_) * sizeof(MoxCacheFid) +
                       uint64_t(c.ridCap_) * sizeof(MoxCacheRid) +
                       uint64_t(c.flistCap_) * sizeof(MoxCacheFlist)));

    // The field hash afresh: bucket of (name hash + parent), head pushed.
    std::memset(c.fidHash_, 0, sizeof(uint32_t) * c.fidHashSize_);
    for (uint32_t i = 1; i < nf; ++i) {
      MoxCacheFid& f = c.fids_[i];
      const uint32_t bucket = Bucket(Hash(c.names_ + f.name) + f.parent, c.fidHashSize_);
      f.next = c.fidHash_[bucket];
      c.fidHash_[bucket] = i;
    }
    c.pelkName_ = 0;
    for (uint32_t at = 0; at < c.nameUsed_; at += uint32_t(std::strlen(c.names_ + at)) + 1) {
      if (std::strcmp(c.names_ + at, "<Pelkline>") == 0) {
        c.pelkName_ = at;
        break;
      }
    }
    c.BuildQuorMaps();
    c.BuildPelkMaps();
    // Restored items are merged into at once: their records get the update
    // maps that the records they were laid out with had.
    for (uint32_t i = 1; i < c.ridUsed_; ++i) c.BuildFidToFlistMap(&c.rids_[i]);
  }
  if (r.minor >= 2) {
    const uint64_t before = c.flist_->Usage();
    c.flist_->Restore(&c, b.flistNames, static_cast<uint32_t>(a.flistNames), b.table,
                      static_cast<uint32_t>(a.table / kTableBytes));
    b.flistNames = nullptr;
    b.table = nullptr;
    c.AddBytes(int64_t(c.flist_->Usage()) - int64_t(before));
  }
}

bool MoxCacheFile::ReadArrays(Reader& r) {
  MoxCache& c = r.c;
  const Arrays& a = r.a;
  const uint64_t total = a.Total();
  if (r.verify) {
    if (!SeekOver(r.fd, total)) {
      Message(r.err,
              "Unable to verify MoxCache database information. Was not\nable to lseek (%d) bytes "
              "from current file location.\n",
              D(total));
      return false;
    }
    c.log_->Print(
        "\nNumber of field ids          = %d\nNumber of record ids         = %d\nNumber of "
        "flist entries      = %d\nNumber of HALV flist entries = %d\n",
        D(a.FidCount()), D(a.RidCount()), D(a.flists / kFlistBytes), D(a.table / kTableBytes));
    return true;
  }

  const char* const shortText =
      "Unable to read MoxCache FID/RID array information. Expected\nto read (%d) bytes but (%d) "
      "bytes were read.\n";
  const uint64_t left = Remaining(r.fd);
  if (total > left) {
    Message(r.err, shortText, D(total), D(left));
    return false;
  }
  const uint64_t nf = a.FidCount(), nr = a.RidCount();
  const uint64_t nl = a.FlistsPresent() / kFlistBytes, nt = a.table / kTableBytes;
  Blocks b;
  if (nf) {
    b.names = static_cast<char*>(std::malloc(a.names ? a.names : 1));
    b.fids = static_cast<MoxCacheFid*>(std::calloc(nf, sizeof(MoxCacheFid)));
    if (!b.names || !b.fids) {
      Message(r.err, "Unable to allocate memory for FID array information.\n");
      return false;
    }
  }
  if (nr) {
    b.rids = static_cast<MoxCacheRid*>(std::calloc(nr, sizeof(MoxCacheRid)));
    b.flists = static_cast<MoxCacheFlist*>(std::calloc(nl ? nl : 1, sizeof(MoxCacheFlist)));
    if (!b.rids || !b.flists) {
      Message(r.err, "Unable to allocate memory for rid_array/flist_array.\n");
      return false;
    }
  }
  if (r.minor >= 2) {
    b.flistNames = static_cast<char*>(std::malloc(a.flistNames ? a.flistNames : 1));
    b.table = static_cast<MoxFListEntry*>(std::calloc(nt ? nt : 1, sizeof(MoxFListEntry)));
    if (!b.flistNames || !b.table) {
      Message(r.err, "Unable to allocate memory for HALV array information.\n");
      return false;
    }
  }
  uint64_t largest = a.fids;
  for (uint64_t n : {a.rids, a.FlistsPresent(), a.table})
    if (n > largest) largest = n;
  b.raw = static_cast<char*>(std::malloc(largest ? largest : 1));
  if (!b.raw) {
    Message(r.err, "Unable to allocate memory for FID array information.\n");
    return false;
  }

  uint64_t got = 0;
  auto take = [&](char* into, uint64_t n) {
    const uint64_t g = ReadFull(r.fd, into, n);
    got += g;
    return g == n;
  };
  bool whole = take(b.names, a.NamesPresent()) && take(b.raw, a.fids);
  for (uint64_t i = 0; whole && i < nf; ++i) {
    const char* e = b.raw + i * a.fidEntry;
    MoxCacheFid& f = b.fids[i];
    f.parent = Get32(e + 8);
    f.next = Get32(e + 12);
    f.name = Get32(e + 16);
    f.size = Get32(e + 20);
    f.hintSize = Get32(e + 24);
    f.type = static_cast<uint8_t>(e[28]);
    f.hintType = static_cast<uint8_t>(e[29]);
    f.kformId = Get16(e + 30);
    // Minor 0 knows no Pelkline id, minor 1 no mappings.
    if (a.fidEntry >= 36) f.pelkId = static_cast<int16_t>(Get16(e + 32));
    if (a.fidEntry >= kFidBytes) {
      f.mappedPelkId = static_cast<int16_t>(Get16(e + 34));
      f.mappedPelkField = Get32(e + 36);
      f.mappedKFormId = Get16(e + 40);
      f.mappedKFormField = Get32(e + 44);
    }
  }
  whole = whole && take(b.raw, a.rids);
  for (uint64_t i = 0; whole && i < nr; ++i) {
    const char* e = b.raw + i * a.ridEntry;
    MoxCacheRid& rd = b.rids[i];
    rd.kindName = Get32(e + 4);
    rd.size = Get16(e + 8);
    rd.count = Get16(e + 10);
    if (a.ridEntry == kRidBytes) {
      rd.first = Get32(e + 12);
      rd.largestFid = Get16(e + 16);
      rd.headerWord = static_cast<int16_t>(Get16(e + 18));
      rd.recordId = static_cast<int16_t>(Get16(e + 20));
      rd.flistPadding = static_cast<int16_t>(Get16(e + 22));
      rd.flags = Get16(e + 24);
    } else {
      rd.first = Get16(e + 12);
      rd.largestFid = Get16(e + 14);
      rd.headerWord = static_cast<int16_t>(Get16(e + 16));
      rd.recordId = static_cast<int16_t>(Get16(e + 18));
      rd.flistPadding = static_cast<int16_t>(Get16(e + 20));
      rd.flags = (rd.kindName >> 30) == kKindPelk ? 0 : 0x8000;
    }
  }
  whole = whole && take(b.raw, a.FlistsPresent());
  for (uint64_t i = 0; whole && i < nl; ++i) {
    b.flists[i].fid = Get16(b.raw + i * kFlistBytes);
    b.flists[i].offset = Get16(b.raw + i * kFlistBytes + 2);
  }
  whole = whole && take(b.flistNames, a.flistNames) && take(b.raw, a.table);
  for (uint64_t i = 0; whole && i < nt; ++i) {
    const char* e = b.raw + i * kTableBytes;
    MoxFListEntry& t = b.table[i];
    t.flistNumber = static_cast<int16_t>(Get16(e));
    t.record = Get32(e + 4);
    t.sector = Get32(e + 8);
    t.group = Get32(e + 12);
    t.classId = Get16(e + 16);
    t.pelkRid = Get32(e + 20);
  }
  if (!whole) {
    Message(r.err, shortText, D(total), D(got));
    return false;
  }
  if (!CheckArrays(r, b)) return false;
  Install(r, b);
  r.fidCount = c.fidUsed_;
  r.ridCount = c.ridUsed_;
  return true;
}

// Checks a restored per-item template against its item: each entry names a
// cache field whose slot lies in the image at the entry's offset; buckets and
// chains stay inside the table, hold the entries of their bucket and end.
bool MoxCacheFile::TemplateFits(MoxCache& c, const uint32_t* t, const char* image,
                                uint32_t imageLength) {
  if (c.set_.templateHashSize <= 0) return false;
  const uint32_t hash = static_cast<uint32_t>(c.set_.templateHashSize);
  const uint32_t words = t[2];
  const uint32_t* table = t + 4;
  if (words < hash || (words - hash) % 3 != 0) return false;
  const uint32_t entries = (words - hash) / 3;
  auto isEntry = [&](uint32_t e) { return e >= hash && e < words && (e - hash) % 3 == 0; };
  for (uint32_t e = hash; e < words; e += 3) {
    const uint32_t fid = table[e], offset = table[e + 1], next = table[e + 2];
    if (fid == 0 || fid >= c.fidUsed_ || offset < 4 || offset > imageLength) return false;
    if (moxcache_int::SlotValueBytes(c.fids_[fid]) > imageLength - offset) return false;
    if ((moxcache_int::GetWord(image + offset - 4) & ~kDeltaBit) != fid) return false;
    if (next != 0 && !isEntry(next)) return false;
  }
  for (uint32_t bucket = 0; bucket < hash; ++bucket) {
    uint32_t steps = 0;
    for (uint32_t e = table[bucket]; e != 0; e = table[e + 2]) {
      if (!isEntry(e) || ++steps > entries || Bucket(table[e], hash) != bucket) return false;
    }
  }
  return true;
}

// A Pelkline text item restored without a valid per-item template is given
// one built from its image. A build refused by MAX_CACHE_SIZE leaves the item
// without one; Read then answers 12.
void MoxCacheFile::BuildTemplate(MoxCache& c, MoxCacheData* item) {
  MoxCacheMsg h;
  if (h.CacheCopy(&c, item, nullptr).code == kOk) h.BuildTemplateFromCache();
}

bool MoxCacheFile::ReadItem(Reader& r, const uint32_t* w, uint32_t number, uint32_t& filtered) {
  MoxCache& c = r.c;
  uint32_t kindRecord = w[1];
  const uint64_t itemBytes = w[2];
  const uint32_t kform = w[3];
  int32_t flistNumber = static_cast<int32_t>(w[4]);
  const uint64_t userLength = w[5];
  const uint64_t templateLength = w[6];
  const uint32_t kind = kindRecord >> 30;
  uint32_t rid = kindRecord & moxcache_int::kNameMask;
  // Files before minor 2 kept a Pelkline item's field-list number in its
  // record index when field lists were off.
  if (r.minor <= 1 && kind == kKindPelk && !r.withFlist) {
    flistNumber = static_cast<int32_t>(rid);
    rid = 0;
    kindRecord = kind << 30;
  }

  if (kind > kKindPage) return ItemMismatch(r, number, "kind");
  if ((rid != 0 && rid >= r.ridCount) || (kform != 0 && kform >= r.ridCount) ||
      (kind == kKindPage && rid != 0))
    return ItemMismatch(r, number, "record index");
  if (itemBytes > kMaxItemBytes || itemBytes < uint64_t(r.fileUserData) + 1)
    return ItemMismatch(r, number, "size");
  if (userLength > kMaxUserData) return ItemMismatch(r, number, "user data length");
  if (templateLength > kMaxTemplate || templateLength % 4 != 0)
    return ItemMismatch(r, number, "template length");
  const uint64_t total = itemBytes + userLength + templateLength;

  if (r.verify) {
    if (!SeekOver(r.fd, total)) {
      Message(r.err,
              "Unable to verify MoxCache message information. Was not\nable to lseek (%d) bytes "
              "from current message location.\n",
              D(total));
      return false;
    }
    return true;
  }

  // Records in force: a Pelkline item sits on a Pelkline record, any other
  // on a KForm one; a generating record is a KForm record.
  if (rid && (c.rids_[rid].kindName >> 30) != (kind == kKindPelk ? kKindPelk : 0u))
    return ItemMismatch(r, number, "record index");
  if (kform && (c.rids_[kform].kindName >> 30) != 0) return ItemMismatch(r, number, "record index");
  if (r.minor <= 1 && kind == kKindPelk && rid != 0) flistNumber = c.rids_[rid].recordId;

  const char* const readText =
      "Unable to read MoxCache message information. Was not\nable to read (%d) bytes from current "
      "file location.\n";
  const uint64_t left = Remaining(r.fd);
  if (total > left) {
    Message(r.err, readText, D(total));
    return false;
  }
  // A stream tells nothing of its length: what it may bring is bounded by
  // the cache's byte limit, and an item's bytes arrive before its blocks
  // are allocated.
  const bool stream = left == UINT64_MAX;
  Staged staged;
  if (stream) {
    if (c.bytes_ + sizeof(MoxCacheData) + total > c.set_.maxCacheSize) {
      Message(r.err,
              "Unable to read MoxCache message information. The message of\n(%d) bytes would "
              "pass MAX_CACHE_SIZE (%d).\n",
              D(total), D(c.set_.maxCacheSize));
      return false;
    }
    if (!staged.Fill(r.fd, total)) {
      Message(r.err, readText, D(total));
      return false;
    }
  }
  auto take = [&](char* to, uint64_t n) {
    return stream ? staged.Take(to, n) : ReadFull(r.fd, to, n);
  };
  if (userLength > r.userScratchSize) {
    char* grown = static_cast<char*>(std::realloc(r.userScratch, userLength));
    if (grown == nullptr) {
      Message(r.err, "Unable to reallocate %u bytes to capture serial user data.\n",
              static_cast<unsigned>(userLength));
      return false;
    }
    r.userScratch = grown;
    r.userScratchSize = userLength;
  }
  Blocks b;
  b.raw = static_cast<char*>(std::malloc(itemBytes));
  if (b.raw == nullptr) {
    Message(r.err, "Unable to allocate (%d) bytes for MoxCache message.\n", D(itemBytes));
    return false;
  }
  uint64_t got = take(b.raw, itemBytes);
  if (got == itemBytes) got += take(r.userScratch, userLength);
  uint32_t* tmpl = nullptr;
  if (templateLength && got == itemBytes + userLength) {
    if (c.set_.perItemTemplates) {
      tmpl = static_cast<uint32_t*>(std::malloc(templateLength + 16));
      if (tmpl == nullptr) {
        Message(r.err, "Unable to allocate (%d) bytes for per-item template.\n",
                D(templateLength + 16));
        return false;
      }
      const uint64_t g = take(reinterpret_cast<char*>(tmpl + 4), templateLength);
      got += g;
      for (uint64_t i = 0; i < g / 4; ++i)
        tmpl[4 + i] = Get32(reinterpret_cast<const char*>(tmpl + 4 + i));
    } else {
      got += stream ? staged.Skip(templateLength) : Discard(r.fd, templateLength);
    }
  }
  if (got != total) {
    std::free(tmpl);
    Message(r.err, readText, D(total));
    return false;
  }

  // The item's bytes: user data, subject and NUL, image (a page's aligned).
  const char* subject = b.raw + r.fileUserData;
  const char* nul =
      static_cast<const char*>(std::memchr(subject, 0, itemBytes - r.fileUserData));
  if (nul == nullptr) {
    std::free(tmpl);
    return ItemMismatch(r, number, "subject");
  }
  const uint64_t subjectBytes = uint64_t(nul - subject) + 1;
  uint64_t imageAt = r.fileUserData + subjectBytes;
  if (kind == kKindPage && imageAt < itemBytes) imageAt = Round4(imageAt);
  const uint64_t imageLength = imageAt <= itemBytes ? itemBytes - imageAt : 0;
  uint64_t memImage = imageLength;
  const char* bad = nullptr;
  if (imageAt > itemBytes) {
    bad = "page image";
  } else if (kind == kKindPage && imageLength) {
    if (imageLength < kPageRecordBytes + uint64_t(getCharTypSize()))
      bad = "page image";
    else
      memImage = sizeof(page_type) + imageLength - kPageRecordBytes;
  } else if (rid && imageLength) {
    // A record image shorter than its record (the record grew after it was
    // laid out) is lengthened with zeroed fields.
    if (imageLength > c.rids_[rid].size)
      bad = "record image";
    else
      memImage = c.rids_[rid].size;
  }
  // A handle finds a page's image after its padding, even an empty image.
  const uint32_t padding = kind == kKindPage ? c.PagePadding(subject) : 0;
  const uint64_t blockSize =
      sizeof(MoxCacheData) + uint64_t(c.userDataSize_) + subjectBytes + padding + memImage;
  if (bad == nullptr && blockSize > UINT32_MAX) bad = "size";
  if (bad) {
    std::free(tmpl);
    return ItemMismatch(r, number, bad);
  }
  MoxCacheData* item = static_cast<MoxCacheData*>(std::calloc(blockSize, 1));
  if (item == nullptr) {
    std::free(tmpl);
    Message(r.err, "Unable to allocate (%d) bytes for MoxCache message.\n", D(blockSize));
    return false;
  }
  item->allocated = item->used = static_cast<uint32_t>(blockSize);
  item->kindRecord = kindRecord;
  item->kformRecord = kform;
  item->flistNumber = flistNumber;
  char* const userData = item->UserData();
  std::memcpy(userData, b.raw, r.fileUserData);  // the rest of a larger area stays zero
  char* const itemSubject = userData + c.userDataSize_;
  std::memcpy(itemSubject, subject, subjectBytes);
  char* const image = itemSubject + subjectBytes + padding;
  if (kind == kKindPage && memImage) {
    char_type* cells = reinterpret_cast<char_type*>(image + sizeof(page_type));
    PageFromFile(b.raw + imageAt, *reinterpret_cast<page_type*>(image), cells);
    std::memcpy(cells, b.raw + imageAt + kPageRecordBytes, imageLength - kPageRecordBytes);
  } else {
    std::memcpy(image, b.raw + imageAt, imageLength);
  }

  // A template is kept only on a Pelkline text item without record whose
  // image it fits.
  if (tmpl) {
    const uint32_t n = static_cast<uint32_t>(templateLength);
    tmpl[0] = tmpl[1] = n + 16;
    tmpl[2] = n / 4;
    tmpl[3] = static_cast<uint32_t>(imageLength);
    if (kind != kKindPelk || rid != 0 || !c.set_.pelkAsString ||
        !TemplateFits(c, tmpl, image, static_cast<uint32_t>(imageLength))) {
      std::free(tmpl);
      tmpl = nullptr;
    }
  }

  const uint32_t bucket = c.MsgsBucket(itemSubject);
  if (c.filter_ && c.filter_(itemSubject, userData, c.filterClosure_) != 0) {
    std::free(tmpl);
    std::free(item);
    ++filtered;
    ++c.filteredCount_;
    return true;
  }
  item->next = c.msgHash_[bucket];
  c.msgHash_[bucket] = item;
  c.AddBytes(int64_t(blockSize));
  if (tmpl) {
    item->itemTemplate = reinterpret_cast<MoxCacheItemTemplate*>(tmpl);
    c.AddBytes(int64_t(tmpl[0]));
    c.templateBytes_ += tmpl[0];
  }
  ++c.itemCount_;
  if (c.itemCount_ > c.peakCount_) c.peakCount_ = c.itemCount_;
  int told = 0;
  if (c.readDB_) {
    // The callback gets the cache: it may use it, but not on this item,
    // which the read goes on with.
    MoxCache::CallbackScope scope(&c, item, false);
    told = c.readDB_(&c, userData, r.userScratch, static_cast<int>(userLength), r.magic,
                     c.readDBClosure_);
  }
  if (told == 2) {
    Message(r.err,
            "Unable to read MoxCache message information.  Was not\nable to read extended user "
            "data information.\n");
    return false;
  }
  if (kind == kKindPelk && rid == 0 && item->itemTemplate == nullptr && memImage &&
      c.set_.pelkAsString && c.set_.perItemTemplates)
    BuildTemplate(c, item);
  return true;
}

bool MoxCacheFile::ReadItems(Reader& r, uint32_t& counted, uint32_t& filtered) {
  const uint32_t recordBytes = r.minor >= 3 ? kItemRecordBytes : r.minor == 2 ? 24 : 12;
  for (;;) {
    char b[kItemRecordBytes];
    const uint64_t got = ReadFull(r.fd, b, recordBytes);
    if (got != recordBytes) {
      if (counted == 0)
        Message(r.err,
                "Unable to %s MoxCache 1.x.x trailer information. Expected\nto read (%d) bytes "
                "but (%d) bytes were read.\n",
                r.mode, D(recordBytes), D(got));
      else
        Message(r.err,
                "Unable to perform complete read of MoxCache message data.\nDid not find valid "
                "MoxCache 1.x.x end-of-msgs record.\n");
      return false;
    }
    uint32_t w[7] = {0, 0, 0, 0, 0, 0, 0};
    bool end = true;
    for (uint32_t i = 0; i < recordBytes / 4; ++i) {
      w[i] = Get32(b + 4 * i);
      if ((i == 1 ? (w[i] & moxcache_int::kNameMask) : w[i]) != 0) end = false;
    }
    if (end) return true;
    if (w[0] != kItemIdent) {
      Message(r.err,
              "Database message mismatch. Data content does not match\nformat written by "
              "MoxCache versions 1.x.x\n");
      return false;
    }
    if (!ReadItem(r, w, counted, filtered)) return false;
    ++counted;
  }
}

int MoxCacheFile::Read1(MoxCache& c, const MoxCache_format& header, int fd, bool verify,
                        char* errtext) {
  Reader r{c, fd, verify, errtext, verify ? "verify" : "read", header.minor,
           header.userDataSize, 0, Arrays(), 0, 0};
  if (!ReadRecords(r) || !CheckCounts(r)) return 1;
  r.fidCount = r.a.fids ? r.a.FidCount() : c.fidUsed_;
  r.ridCount = r.a.fids ? r.a.RidCount() : c.ridUsed_;
  if (!ReadArrays(r)) return 1;
  uint32_t counted = 0, filtered = 0;
  {
    struct Reading {
      bool& flag;
      bool was;
      ~Reading() { flag = was; }
    } reading{c.reading_, c.reading_};
    c.reading_ = c.reading_ || !verify;
    if (!ReadItems(r, counted, filtered)) return 1;
  }

  char b[kDictBytes];
  if (!ReadSection(r, b, kDictBytes, "1.x.x trailer",
                   "Database format mismatch. Data content does not match\nformat written by "
                   "MoxCache versions 1.x.x (check 2)\n"))
    return 1;
  const uint32_t items = Get32(b + 20);
  if (items != counted) {
    Message(errtext, "Expected to read (%d) items but (%d) were read.\n", D(items), D(counted));
    return 1;
  }
  if (verify) {
    c.log_->Print("\nNumber of cached items  = %d\n", D(counted));
  } else {
    // Each item kept was counted as it went in; a read callback may have
    // deleted or added others meanwhile, so the count is the cache's own.
    c.peakCount_ = c.itemCount_;
  }
  return 0;
}

int MoxCacheFile::Read(MoxCache& c, int fd, bool verify, char* errtext) {
  const char* mode = verify ? "verify" : "read";
  char b[kHeaderBytes];
  const uint64_t got = ReadFull(fd, b, kHeaderBytes);
  if (got != kHeaderBytes) {
    Message(errtext,
            "Unable to %s MoxCache header information. Expected to\nread (%d) bytes but (%d) bytes "
            "were read.\n",
            mode, D(kHeaderBytes), D(got));
    return 1;
  }
  MoxCache_format header{Get32(b),      Get32(b + 4),  Get32(b + 8),
                         Get32(b + 12), Get32(b + 16), Get32(b + 20)};
  if (header.ident != kFileIdent || header.ident2 != kFileIdent) {
    Message(errtext, "Database does not contain correct MoxCache format ident(1).\n");
    return 1;
  }
  if (!verify && header.userDataSize > c.userDataSize_) {
    Message(errtext,
            "Mismatch in user_data_size. Current value (%d) is smaller\nthan written database "
            "value (%d).\n",
            D(c.userDataSize_), D(header.userDataSize));
    return 1;
  }
  c.fileUserDataSize_ = header.userDataSize;
  if (header.major != kMajor) {
    Message(errtext,
            "\nMoxCache version %d.%d.%d is not able to %s\ndatabase file(s) written by version "
            "%d.%d.%d.\n",
            D(kMajor), D(kMinor), D(kUpdate), mode, D(header.major), D(header.minor),
            D(header.update));
    return 1;
  }
  if (Read1(c, header, fd, verify, errtext)) return 1;
  const uint64_t trailer = ReadFull(fd, b, kHeaderBytes);
  if (trailer != kHeaderBytes) {
    Message(errtext,
            "Unable to %s MoxCache trailer information. Expected to\nread (%d) bytes but (%d) "
            "bytes were read. It is likely\nthe database has been corrupted or is not "
            "complete.\n",
            mode, D(kHeaderBytes), D(trailer));
    return 1;
  }
  if (Get32(b) != kFileIdent || Get32(b + 20) != kFileIdent) {
    Message(errtext, "Database does not contain correct MoxCache format ident(2).\n");
    return 1;
  }
  return 0;
}

// --- the cache's members

namespace {
constexpr int32_t kWriteFailed = 8;
char* Text(char* errtext, char* local) { return errtext ? errtext : local; }
}  // namespace

MoxErr MoxCache::SetWriteDBCallback(MoxCacheWriteDBFn callback, void* closure) {
  writeDB_ = callback;
  writeDBClosure_ = closure;
  return Done(kOk);
}

MoxErr MoxCache::SetReadDBCallback(MoxCacheReadDBFn callback, void* closure) {
  readDB_ = callback;
  readDBClosure_ = closure;
  return Done(kOk);
}

int MoxCache::DoWrite(int fd, char* errtext) {
  char local[kErrTextSize];
  errtext = Text(errtext, local);
  if (!active_) {
    Message(errtext, "MoxCache is not active.\n");
    return 1;
  }
  return MoxCacheFile::Write(*this, fd, errtext);
}

int MoxCache::DoRead(int fd, uint32_t verify, char* errtext) {
  char local[kErrTextSize];
  errtext = Text(errtext, local);
  if (!active_) {
    Message(errtext, "MoxCache is not active.\n");
    return 1;
  }
  // The file's dictionary replaces the cache's: items laid out with the
  // cache's own would name fields that are no longer there.
  if (!verify && itemCount_ != 0) {
    Message(errtext, "Unable to read MoxCache database into a cache holding (%d) messages.\n",
            D(itemCount_));
    return 1;
  }
  const MoxCacheFid* const table = fids_;
  const int failed = MoxCacheFile::Read(*this, fd, verify != 0, errtext);
  if (!verify) RecountFids(fids_ != table);
  return failed;
}

int MoxCache::Read_1_x_x(MoxCache_format* header, int fd, uint32_t verify, char* errtext) {
  char local[kErrTextSize];
  errtext = Text(errtext, local);
  if (!active_ || header == nullptr || (!verify && itemCount_ != 0)) {
    Message(errtext, "MoxCache is not active or holds messages.\n");
    return 1;
  }
  const MoxCacheFid* const table = fids_;
  const int failed = MoxCacheFile::Read1(*this, *header, fd, verify != 0, errtext);
  if (!verify) RecountFids(fids_ != table);
  return failed;
}

MoxErr MoxCache::Write(int fd, char* errtext) {
  if (!active_) return Done(kNotActive);
  if (fd <= 0 || errtext == nullptr) return Done(kBadArg);
  errtext[0] = '\0';
  return Done(DoWrite(fd, errtext) ? kWriteFailed : kOk);
}

MoxErr MoxCache::Read(int fd, char* errtext) {
  if (!active_) return Done(kNotActive);
  if (fd <= 0 || errtext == nullptr) return Done(kBadArg);
  errtext[0] = '\0';
  if (DoRead(fd, 0, errtext)) return Done(kFileError);
  return Done(bytes_ > set_.maxCacheSize ? kLimit : kOk);
}

MoxErr MoxCache::Verify(int fd, char* errtext) {
  if (!active_) return Done(kNotActive);
  if (fd <= 0 || errtext == nullptr) return Done(kBadArg);
  errtext[0] = '\0';
  return Done(DoRead(fd, 1, errtext) ? kFileError : kOk);
}
