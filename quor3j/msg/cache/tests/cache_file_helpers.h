// Pieces of the database file tests: memory files, little-endian words of a
// file, the map of a file's sections, and a cache holding one item of each
// kind (native, KForm record, Pelkline slots, Pelkline field list, page,
// item without image) with its dictionaries.
#ifndef QUOR3J_MSG_CACHE_TESTS_CACHE_FILE_HELPERS_H
#define QUOR3J_MSG_CACHE_TESTS_CACHE_FILE_HELPERS_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/cache_helpers.h"

namespace filetest {

using Bytes = std::vector<uint8_t>;

// A file in memory, read and written through its descriptor.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("q3cachefile", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {}
  explicit MemFile(const Bytes& bytes) : MemFile() {
    if (!bytes.empty()) {
      EXPECT_EQ(ssize_t(bytes.size()), ::write(fd_, bytes.data(), bytes.size()));
    }
    Rewind();
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }
  void Rewind() { ::lseek(fd_, 0, SEEK_SET); }
  off_t Position() const { return ::lseek(fd_, 0, SEEK_CUR); }
  Bytes All() const {
    Bytes out(size_t(::lseek(fd_, 0, SEEK_END)));
    if (!out.empty()) {
      EXPECT_EQ(ssize_t(out.size()), ::pread(fd_, out.data(), out.size(), 0));
    }
    return out;
  }

 private:
  int fd_;
};

inline uint32_t Word(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
inline void SetWord(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void PutWords(Bytes& b, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    b.resize(b.size() + 4);
    SetWord(b, b.size() - 4, w);
  }
}

// Where the sections of a format 1.4 file lie.
struct Layout {
  struct Item {
    size_t at;  // the item record
    uint32_t bytes, userData, templateBytes;
    size_t Body() const { return at + 28; }
    size_t End() const { return Body() + bytes + userData + templateBytes; }
  };
  explicit Layout(const Bytes& b) {
    names = Word(b, 28);
    fids = Word(b, 32);
    rids = Word(b, 36);
    flists = Word(b, 40);
    flistNames = Word(b, 92);
    table = Word(b, 96);
    namesAt = 108;
    fidsAt = namesAt + (fids ? names : 0);
    ridsAt = fidsAt + fids;
    flistsAt = ridsAt + rids;
    itemsAt = flistsAt + (rids ? flists : 0) + flistNames + table;
    size_t at = itemsAt;
    while (at + 28 <= b.size() && Word(b, at) == 0x09051968u) {
      items.push_back({at, Word(b, at + 8), Word(b, at + 20), Word(b, at + 24)});
      at = items.back().End();
    }
    endAt = at;
  }
  uint32_t names, fids, rids, flists, flistNames, table;
  size_t namesAt, fidsAt, ridsAt, flistsAt, itemsAt, endAt;
  std::vector<Item> items;
};

// Writes a cache to a memory file; its bytes.
inline Bytes Written(MoxCache& cache) {
  MemFile f;
  char err[MoxCache::kErrTextSize] = "x";
  EXPECT_CACHE(0, cache.Write(f.fd(), err));
  EXPECT_STREQ("", err);
  return f.All();
}

// --- dictionaries

inline const MoxDataDict& KFormDict() {
  static MoxMsg_dict table[8];
  static MoxDataDict* dict = [] {
    std::memset(table, 0, sizeof table);
    struct {
      uint16_t id;
      const char* name;
      uint16_t size;
      uint8_t type;
    } entries[] = {{1, "MSG_TYPE", 2, 9}, {2, "REC_TYPE", 2, 9}, {5, "BID", 8, 10},
                   {6, "NAME", 8, 2},     {7, "VOL", 2, 19}};
    for (const auto& e : entries) {
      table[e.id].name = e.name;
      table[e.id].size = e.size;
      table[e.id].type = e.type;
      table[e.id].nameLength = static_cast<uint8_t>(std::strlen(e.name) + 1);
    }
    MoxDataDict* d = new MoxDataDict();
    d->SetDataDictionary(table, 7);
    return d;
  }();
  return *dict;
}

// Ids 1..3, then -1, in the caller's table; without TEXT (id 3) when told so.
inline MoxPelkDict* NewPelkDict(MoxMsg_pelk (&table)[5], bool withText) {
  table[1] = {"LAST", 0, 0, 4, 0, MOXMSG_INT, 5};
  table[2] = {"PRICE", 0, 0, 8, 0, MOXMSG_REAL, 6};
  if (withText) table[3] = {"TEXT", 0, 0, 10, 0, MOXMSG_STRING, 5};
  table[4] = {"NEG", 0, 0, 6, 0, MOXMSG_STRING, 4};
  MoxPelkDict* d = new MoxPelkDict();
  d->SetPelkDictionary(table, 4, 3);
  return d;
}

inline const MoxPelkDict& PelkDict() {
  static MoxMsg_pelk table[5];
  static MoxPelkDict* dict = NewPelkDict(table, true);
  return *dict;
}

// The records file: QUOTE (CLASS_ID 5).
inline void AddRecords(MoxCfile& file) {
  MoxCfileToken* t = file.AddChild("QUOTE", nullptr);
  t->AddChild("CLASS_ID", "5");
  MoxCfileToken* fields = t->AddChild("FIELDS", nullptr);
  for (const char* f : {"MSG_TYPE", "REC_TYPE", "BID", "NAME", "VOL"})
    fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f);
}

// --- images

// Wire bytes kept for as long as the tests run: messages read them in place.
inline unsigned char* Kept(const std::string& bytes) {
  static std::deque<std::string> kept;
  kept.push_back(bytes);
  return reinterpret_cast<unsigned char*>(&kept.back()[0]);
}

// A KForm QUOTE buffer with BID, NAME and VOL, and after them a 2-byte
// field of id extra when one is given.
inline void KFormQuote(MoxMsg& msg, unsigned char bid, const char* name, uint16_t extra = 0) {
  std::string b("\x11\x11\x11\x12\0\0\0\0", 8);
  auto word = [&](uint16_t v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v));
  };
  auto field = [&](uint16_t id, const std::string& v) {
    word(0xC000 | id);
    b += v;
    if (v.size() & 1) b.push_back('\0');
  };
  field(1, std::string("\0\1", 2));
  field(2, std::string("\0\5", 2));
  field(5, std::string("\0\0\0\0\0\0\0", 7) + char(bid));
  field(6, std::string(name) + std::string(8 - std::strlen(name), '\0'));
  field(7, std::string("\1\2", 2));
  if (extra) field(extra, std::string("\0\1", 2));
  word(0);
  const uint32_t n = uint32_t(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = char(n >> (24 - 8 * i));
  msg.AttachDataDictionary(&KFormDict());
  EXPECT_EQ(0, msg.UnPack(Kept(b), uint32_t(b.size())).code);
}

// A Pelkline image of field-list number n with fields "^id|value...".
inline void PelkImage(MoxMsg& msg, int n, const std::string& fields) {
  std::string text = "$340|XX~IBM|" + std::to_string(n) + "|0" + fields + "$";
  for (char& c : text) {
    if (c == '$') c = '\x1C';
    if (c == '~') c = '\x1D';
    if (c == '^') c = '\x1E';
    if (c == '|') c = '\x1F';
  }
  msg.AttachPelkDictionary(&PelkDict());
  EXPECT_EQ(0, msg.UnPack(Kept(text), uint32_t(text.size())).code);
}

// A page image message from ANSI text.
inline void PageImage(MoxMsg& msg, const std::string& body) {
  const std::string text = std::string(9, '\0') + body;
  std::string native = text;
  const uint32_t n = uint32_t(text.size() - 9);
  const unsigned char head[9] = {0xCE, 0x13, 0xAA, 0x1F, 1, uint8_t(n >> 24), uint8_t(n >> 16),
                                 uint8_t(n >> 8), uint8_t(n)};
  std::memcpy(&native[0], head, 9);
  EXPECT_EQ(0, msg.UnPack(Kept(native), uint32_t(native.size())).code);
  msg.UnPack(nullptr, nullptr, Kept(text), MOXMSG_ANSIPAGE);
  EXPECT_EQ(MOXMSG_KIND_ANSIPAGE, msg.Kind());
}

// --- caches

// A cache with the test dictionaries, binary Pelkline slots and field lists.
struct DictCache {
  explicit DictCache(uint32_t userData = 4, bool restoring = false, bool activate = true)
      : cache(userData, file.log()) {
    cache.SetMsgsHashSize(101);
    cache.SetFidsHashSize(31);
    cache.SetFidArrayInit(16);
    cache.SetPelkAsString(0);
    cache.SetDataDictionary(&KFormDict());
    cache.SetPelkDictionary(&PelkDict());
    AddRecords(records);
    if (activate) {
      EXPECT_CACHE(0, cache.Activate(restoring ? 1 : 0, restoring ? nullptr : &records));
    }
  }
  cachetest::FileLog file;
  MoxCfile records;
  MoxCache cache;
};

// The subjects of the mixed cache's items.
constexpr const char* kNative = "NATIVE.ITEM";
constexpr const char* kRecord = "RECORD.ITEM";
constexpr const char* kSlots = "PELK.SLOTS";
constexpr const char* kFlist = "PELK.FLIST";
constexpr const char* kPage = "SVC.PAGE";
constexpr const char* kEmpty = "EMPTY";

// One item of each kind, user data "U<n>" numbered in insert order; the
// page item only when asked for.
inline void FillMixed(MoxCache& cache, bool withPage = true) {
  MoxCacheMsg h;
  MoxMsg native, inner;
  inner.Append("PRICE", 71.5);
  inner.Append("SIZE", uint32_t(300));
  native.Append("SYMBOL", "VOD.L");
  native.Append("TRADE", &inner);
  native.Append("DELTA", int32_t(-3));
  cachetest::Received rx(native);
  ASSERT_CACHE(0, cache.Insert(kNative, &rx.msg, &h));
  std::memcpy(h.UserData(), "U1", 2);

  MoxMsg record;
  KFormQuote(record, 9, "VOD");
  ASSERT_CACHE(0, cache.Insert(kRecord, &record, &h));
  ASSERT_NE(nullptr, h.Rid());
  std::memcpy(h.UserData(), "U2", 2);

  MoxMsg slots;
  PelkImage(slots, 0, "^1|5^3|abc^-1|xy");
  ASSERT_CACHE(0, cache.Insert(kSlots, &slots, &h));
  ASSERT_EQ(nullptr, h.Rid());
  std::memcpy(h.UserData(), "U3", 2);

  MoxMsg flist;
  PelkImage(flist, 7, "^2|1.5^1|42");
  ASSERT_CACHE(0, cache.Insert(kFlist, &flist, &h));
  ASSERT_NE(nullptr, h.Rid());
  std::memcpy(h.UserData(), "U4", 2);

  if (withPage) {
    MoxMsg page;
    PageImage(page, "\x1b[1;1HHELLO\x1b[2;3HWORLD");
    ASSERT_CACHE(0, cache.Insert(kPage, &page, &h));
    std::memcpy(h.UserData(), "U5", 2);
  }

  ASSERT_CACHE(0, cache.Insert(kEmpty, nullptr, &h));
  std::memcpy(h.UserData(), "U6", 2);
}

// What an item gives out: its header words, user data, image and extraction.
inline std::string Extracted(MoxCache& cache, const char* subject) {
  MoxCacheMsg h;
  const MoxErr found = cache.Find(subject, &h);
  if (found.code != 0 && found.code != 5) return "missing";
  MoxCacheData* item = h.Item();
  std::string out = "kind/record " + std::to_string(item->kindRecord) + " kform " +
                    std::to_string(item->kformRecord) + " flist " +
                    std::to_string(item->flistNumber) + " user " +
                    cachetest::Hex(Bytes(h.UserData(), h.UserData() + cache.UserDataSize())) +
                    " format " + std::to_string(h.Format());
  if ((item->kindRecord >> 30) != moxcache::kKindPage)
    out += " image " + cachetest::Hex(cachetest::Image(h));
  std::vector<char> buffer(16000);
  char* p = buffer.data();
  MoxMsg msg;
  const MoxErr e = h.MsgData(p, &msg, nullptr, -1);
  out += " extract " + std::to_string(e.code) + " kind " + std::to_string(h.LastExtraction());
  if (p != buffer.data()) out += " bytes " + cachetest::Hex(Bytes(buffer.data(), p));
  if (h.LastExtraction() == MOXMSG_KIND_NATIVE) out += " msg " + cachetest::Hex(cachetest::Packed(msg));
  if (h.LastExtraction() == MOXMSG_KIND_ANSIPAGE)
    out += " page " + std::string(reinterpret_cast<char*>(msg.Start()),
                                  reinterpret_cast<char*>(msg.End()));
  return out;
}

}  // namespace filetest

#endif  // QUOR3J_MSG_CACHE_TESTS_CACHE_FILE_HELPERS_H
