// The cache database file: the bytes written, restoring every kind of item,
// verifying, user data sizes and callbacks, truncated and damaged files,
// files of older minor versions and restored per-item templates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/MoxFList.h"
#include "msg/cache/tests/cache_file_helpers.h"
#include "msg/cache/tests/cache_helpers.h"

namespace {

using cachetest::Cache;
using cachetest::Hex;
using filetest::Bytes;
using filetest::DictCache;
using filetest::Extracted;
using filetest::Layout;
using filetest::MemFile;
using filetest::PutWords;
using filetest::SetWord;
using filetest::Word;
using filetest::Written;

const char* const kSubjects[] = {filetest::kNative, filetest::kRecord, filetest::kSlots,
                                 filetest::kFlist,  filetest::kPage,   filetest::kEmpty};

// Reads (or verifies) bytes into a cache; the result code, errtext in err.
int ReadInto(MoxCache& cache, const Bytes& bytes, std::string& err, bool verify = false) {
  MemFile f(bytes);
  char text[MoxCache::kErrTextSize] = "stale";
  const MoxErr e = verify ? cache.Verify(f.fd(), text) : cache.Read(f.fd(), text);
  err = text;
  EXPECT_EQ(5, e.family);
  return e.code;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// The item record of a subject in a written file.
const Layout::Item* ItemOf(const Layout& l, const Bytes& b, const char* subject, uint32_t userData) {
  for (const Layout::Item& i : l.items)
    if (std::strcmp(reinterpret_cast<const char*>(&b[i.Body() + userData]), subject) == 0) return &i;
  return nullptr;
}

// --- the bytes written

TEST(CacheFileWrite, EmptyCacheBytesAndReadBack) {
  Cache c(4);
  const Bytes b = Written(c.cache);
  const uint32_t names = c.cache.NameSpaceUsed();
  const uint32_t fids = c.cache.FidCount();
  ASSERT_EQ(size_t(24 + 28 + 36 + 20) + names + fids * 60 + 28 + 28 + 24, b.size());
  const std::string header = "93 19 06 07 01 00 00 00 04 00 00 00 00 00 00 00 04 00 00 00 93 19 06 07";
  EXPECT_EQ(header, Hex(Slice(b, 0, 24)));
  auto le = [](uint32_t v) { return Hex(Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  const std::string section = "65 19 19 09";
  EXPECT_EQ(section + " " + le(names) + " " + le(fids * 60) + " 00 00 00 00 00 00 00 00 00 00 00 00 " + section,
            Hex(Slice(b, 24, 28)));
  EXPECT_EQ(section + " 4f 00 00 00 " + Hex(Bytes(20, 0)) + " 01 01 00 00 " + section, Hex(Slice(b, 52, 36)));
  EXPECT_EQ(section + " 00 00 00 00 00 00 00 00 00 00 00 00 " + section, Hex(Slice(b, 88, 20)));
  EXPECT_EQ(std::string("<reserved/empty>"), reinterpret_cast<const char*>(&b[108]));
  const size_t fidsAt = 108 + names;
  EXPECT_EQ(Hex(Bytes(60, 0)), Hex(Slice(b, fidsAt, 60)));  // the reserved field
  const size_t end = fidsAt + fids * 60;
  EXPECT_EQ(Hex(Bytes(28, 0)), Hex(Slice(b, end, 28)));
  EXPECT_EQ(Hex(Slice(b, 24, 28)), Hex(Slice(b, end + 28, 28)));  // item count 0
  EXPECT_EQ(header, Hex(Slice(b, end + 56, 24)));

  Cache back(4, false);
  ASSERT_CACHE(0, back.cache.Activate(1, nullptr));
  std::string err;
  EXPECT_EQ(0, ReadInto(back.cache, b, err)) << err;
  EXPECT_EQ("", err);
  EXPECT_EQ(0u, back.cache.ItemCount());
  EXPECT_EQ(fids, back.cache.FidCount());
  ASSERT_EQ(names, back.cache.NameSpaceUsed());
  EXPECT_EQ(0, std::memcmp(c.cache.Name(0), back.cache.Name(0), names));
  EXPECT_EQ(b, Written(back.cache));
}

TEST(CacheFileWrite, SettingsAndMagicIdAreRecorded) {
  Cache c(0, false);
  c.cache.SetPelkAsString(0);
  c.cache.SetKeepDeltaFids(1);
  c.cache.SetTemplateHashSize(101);
  c.cache.SetMagicUserDataID(0xA1B2C3D4u);
  ASSERT_CACHE(0, c.cache.Activate(0, nullptr));
  const Bytes b = Written(c.cache);
  EXPECT_EQ(0u, Word(b, 16));
  EXPECT_EQ(101u, Word(b, 56));
  EXPECT_EQ("00 01 01 00", Hex(Slice(b, 80, 4)));
  EXPECT_EQ(0xA1B2C3D4u, Word(b, 100));

  // Reading takes the three controls and the hash size over; verifying
  // takes nothing.
  for (bool verify : {true, false}) {
    Cache r(0, false);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    ASSERT_EQ(0, ReadInto(r.cache, b, err, verify)) << err;
    const MoxCache::Settings& s = r.cache.GetSettings();
    EXPECT_EQ(verify ? 1 : 0, s.pelkAsString);
    EXPECT_EQ(1, s.pelkWithFlist);
    EXPECT_EQ(verify ? 0 : 1, s.keepDeltaFids);
    EXPECT_EQ(verify ? 79 : 101, s.templateHashSize);
  }
}

// --- restoring

TEST(CacheFileRead, EveryKindOfItemComesBackTheSame) {
  DictCache w;
  filetest::FillMixed(w.cache);
  const Bytes b = Written(w.cache);
  const uint32_t items = w.cache.ItemCount();
  EXPECT_EQ(6u, items);
  EXPECT_EQ(items, Layout(b).items.size());

  // Verify logs the counts and changes nothing.
  std::string before[6];
  for (int i = 0; i < 6; ++i) before[i] = Extracted(w.cache, kSubjects[i]);
  std::string err;
  ASSERT_EQ(0, ReadInto(w.cache, b, err, true)) << err;
  const std::string log = w.file.Text();
  const std::string counts = "\nNumber of field ids          = " + std::to_string(w.cache.FidCount()) +
                             "\nNumber of record ids         = " + std::to_string(w.cache.RidCount()) +
                             "\nNumber of flist entries      = " + std::to_string(Layout(b).flists / 4) +
                             "\nNumber of HALV flist entries = 0\n";
  EXPECT_NE(std::string::npos, log.find(counts)) << log;
  EXPECT_NE(std::string::npos, log.find("\nNumber of cached items  = " + std::to_string(items) + "\n"))
      << log;
  EXPECT_EQ(items, w.cache.ItemCount());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(before[i], Extracted(w.cache, kSubjects[i]));

  DictCache r(4, true);
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  EXPECT_EQ(items, r.cache.ItemCount());
  EXPECT_EQ(items, r.cache.PeakItemCount());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(before[i], Extracted(r.cache, kSubjects[i])) << kSubjects[i];
    EXPECT_EQ(std::string::npos, before[i].find("missing"));
  }
  // The dictionary and its maps are back: a record id, a KForm field, a
  // Pelkline field list and the field hash all find what they did.
  EXPECT_EQ(w.cache.FidCount(), r.cache.FidCount());
  EXPECT_EQ(w.cache.RidCount(), r.cache.RidCount());
  EXPECT_EQ(w.cache.KFormRecord(5), r.cache.KFormRecord(5));
  EXPECT_NE(0u, r.cache.KFormRecord(5));
  EXPECT_EQ(w.cache.KFormField(6), r.cache.KFormField(6));
  EXPECT_EQ(w.cache.PelkRecord(7), r.cache.PelkRecord(7));
  EXPECT_TRUE(cachetest::NoUpdateState(r.cache));
  for (uint32_t i = 1; i < r.cache.RidCount(); ++i) EXPECT_NE(nullptr, r.cache.RidAt(i)->updateMap) << i;
  MoxCacheFid* symbol = r.cache.GetFid(0, "SYMBOL", MOXMSG_STRING, 0, 6, 0, 0, 1);
  ASSERT_NE(nullptr, symbol);
  EXPECT_EQ(w.cache.GetFid(0, "SYMBOL", MOXMSG_STRING, 0, 6, 0, 0, 1) - w.cache.FidAt(0),
            symbol - r.cache.FidAt(0));

  // The restored items take updates and new items take the restored records.
  MoxCacheMsg h;
  MoxMsg update;
  filetest::KFormQuote(update, 11, "BT");
  ASSERT_CACHE(0, r.cache.Find(filetest::kRecord, &h));
  EXPECT_CACHE(0, h.Update(&update, nullptr));
  MoxMsg again;
  filetest::PelkImage(again, 0, "^1|9");
  ASSERT_CACHE(0, r.cache.Insert("PELK.NEW", &again, &h));
  MoxCacheField f(&h);
  ASSERT_EQ(0u, f.First());
  EXPECT_STREQ("LAST", f.Name());
  EXPECT_EQ(w.cache.FidCount(), r.cache.FidCount());

  // Written again, the file has the same dictionary and size.
  DictCache r2(4, true);
  ASSERT_EQ(0, ReadInto(r2.cache, b, err)) << err;
  const Bytes again2 = Written(r2.cache);
  ASSERT_EQ(b.size(), again2.size());
  const Layout l(b);
  EXPECT_EQ(Slice(b, 0, l.itemsAt), Slice(again2, 0, l.itemsAt));
}

// Pelkline text images: a slot item with the per-item template Insert gave
// it, and an item on a field list; both come back with their images and
// extract the same, and the slot item keeps its template.
TEST(CacheFileRead, PelklineTextItemsAndTheirTemplates) {
  DictCache w(4, false, false);
  w.cache.SetPelkAsString(1);
  ASSERT_CACHE(0, w.cache.Activate(0, &w.records));
  MoxMsg slots, flist;
  filetest::PelkImage(slots, 0, "^1|5^3|abc^-1|xy");
  filetest::PelkImage(flist, 7, "^2|1.5^1|42");
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert(filetest::kSlots, &slots, &h));
  ASSERT_NE(nullptr, h.Item()->itemTemplate);
  ASSERT_CACHE(0, w.cache.Insert(filetest::kFlist, &flist, &h));
  const Bytes b = Written(w.cache);

  DictCache r(4, false, false);
  r.cache.SetPelkAsString(1);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  for (const char* s : {filetest::kSlots, filetest::kFlist})
    EXPECT_EQ(Extracted(w.cache, s), Extracted(r.cache, s)) << s;
  MoxCacheMsg before, after;
  ASSERT_CACHE(0, w.cache.Find(filetest::kSlots, &before));
  ASSERT_CACHE(0, r.cache.Find(filetest::kSlots, &after));
  const uint32_t* t0 = reinterpret_cast<const uint32_t*>(before.Item()->itemTemplate);
  const uint32_t* t1 = reinterpret_cast<const uint32_t*>(after.Item()->itemTemplate);
  ASSERT_NE(nullptr, t1);
  EXPECT_EQ(t0[1], t1[1]);
  EXPECT_EQ(t0[2], t1[2]);
  EXPECT_EQ(0, std::memcmp(t0 + 4, t1 + 4, t0[1] - 16));
  EXPECT_EQ(w.cache.TemplateBytes(), r.cache.TemplateBytes());

  // An update through the restored template gives what it gives before.
  MoxMsg update, changesBefore, changesAfter;
  filetest::PelkImage(update, 0, "^3|xyz");
  EXPECT_EQ(before.Update(&update, &changesBefore).code, after.Update(&update, &changesAfter).code);
  EXPECT_EQ(cachetest::ChangesText(changesBefore), cachetest::ChangesText(changesAfter));
  EXPECT_EQ(Extracted(w.cache, filetest::kSlots), Extracted(r.cache, filetest::kSlots));
}

TEST(CacheFileRead, UserDataOfSixteenBytes) {
  Cache w(16);
  MoxMsg m;
  m.Append("A", int32_t(7));
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("S", &m, &h));
  for (int i = 0; i < 16; ++i) h.UserData()[i] = char(i + 1);
  const Bytes b = Written(w.cache);
  EXPECT_EQ(16u, Word(b, 16));

  Cache wider(24, false);
  ASSERT_CACHE(0, wider.cache.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(wider.cache, b, err)) << err;
  ASSERT_CACHE(0, wider.cache.Find("S", &h));
  EXPECT_EQ("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 00 00 00 00 00 00 00 00",
            Hex(Bytes(h.UserData(), h.UserData() + 24)));
  EXPECT_STREQ("S", h.Subject());
  MoxMsg out;
  ASSERT_CACHE(0, h.MsgDataMoxMsg(&out, nullptr));
  EXPECT_EQ(Hex(cachetest::Packed(m)), Hex(cachetest::Packed(out)));
  EXPECT_EQ(16u, wider.cache.FileUserDataSize());

  Cache narrower(8, false);
  ASSERT_CACHE(0, narrower.cache.Activate(1, nullptr));
  EXPECT_EQ(9, ReadInto(narrower.cache, b, err));
  EXPECT_EQ("Mismatch in user_data_size. Current value (8) is smaller\nthan written database value (16).\n",
            err);
  // Verifying does not compare the sizes; it remembers the file's.
  EXPECT_EQ(0, ReadInto(narrower.cache, b, err, true)) << err;
  EXPECT_EQ(16u, narrower.cache.FileUserDataSize());
}

TEST(CacheFileRead, VersionTwoIsRefused) {
  Cache w;
  Bytes b = Written(w.cache);
  SetWord(b, 4, 2);
  SetWord(b, 8, 0);
  for (bool verify : {false, true}) {
    Cache r(4, false);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    EXPECT_EQ(9, ReadInto(r.cache, b, err, verify));
    EXPECT_EQ(std::string("\nMoxCache version 1.4.0 is not able to ") + (verify ? "verify" : "read") +
                  "\ndatabase file(s) written by version 2.0.0.\n",
              err);
  }
}

TEST(CacheFileRead, FilterDroppingEveryItem) {
  struct Seen {
    std::vector<std::string> subjects;
  } seen;
  auto drop = [](char* subject, void* userData, void* closure) {
    static_cast<Seen*>(closure)->subjects.push_back(std::string(subject) + "/" +
                                                     std::string(static_cast<char*>(userData), 2));
    return 1;
  };
  DictCache w;
  filetest::FillMixed(w.cache);
  const Bytes b = Written(w.cache);

  cachetest::FileLog log;
  MoxCache r(4, log.log(), drop, &seen);
  r.SetMsgsHashSize(101);
  r.SetPelkAsString(0);
  r.SetPelkDictionary(&filetest::PelkDict());
  r.SetDataDictionary(&filetest::KFormDict());
  ASSERT_CACHE(0, r.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r, b, err)) << err;
  EXPECT_EQ(0u, r.ItemCount());
  EXPECT_EQ(0u, r.PeakItemCount());
  EXPECT_EQ(w.cache.ItemCount(), r.FilteredCount());
  ASSERT_EQ(w.cache.ItemCount(), seen.subjects.size());
  EXPECT_NE(seen.subjects.end(),
            std::find(seen.subjects.begin(), seen.subjects.end(), std::string(filetest::kPage) + "/U5"));
  MoxCacheMsg h;
  EXPECT_CACHE(7, h.First(&r));
}

TEST(CacheFileRead, PassingMaxCacheSizeGivesTwelveWithAllItems) {
  DictCache w;
  filetest::FillMixed(w.cache);
  const Bytes b = Written(w.cache);
  DictCache r(4, true);
  ASSERT_CACHE(0, r.cache.SetMaxCacheSize(r.cache.BytesAccounted() + 64));
  MemFile f(b);
  char err[MoxCache::kErrTextSize];
  EXPECT_CACHE(12, r.cache.Read(f.fd(), err));
  EXPECT_STREQ("", err);
  EXPECT_EQ(w.cache.ItemCount(), r.cache.ItemCount());
  for (const char* s : kSubjects) EXPECT_EQ(Extracted(w.cache, s), Extracted(r.cache, s));
}

// --- what a file may make the cache hold

// Every Pelkline text item restored gets a template of TEMPLATE_HASH_SIZE
// entries: a file raises the size only up to the cache's own setting, or
// 1021 when that is smaller.
TEST(CacheFileRead, TemplateHashSizeFromAFileIsBounded) {
  DictCache w(4, false, false);
  w.cache.SetPelkAsString(1);
  ASSERT_CACHE(0, w.cache.Activate(0, &w.records));
  MoxMsg slots;
  filetest::PelkImage(slots, 0, "^1|5^3|abc");
  MoxCacheMsg h;
  for (int i = 0; i < 20; ++i)
    ASSERT_CACHE(0, w.cache.Insert(("PELK.S" + std::to_string(i)).c_str(), &slots, &h));
  const Bytes written = Written(w.cache);
  struct Case {
    int32_t own;
    uint32_t file;
    int32_t taken;
  } cases[] = {{79, 101, 101},
               {79, 1u << 20, 1021},
               {79, 0x7FFFFFFFu, 1021},
               {4099, 2053, 2053},
               {4099, 1u << 20, 4099}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.own) + " " + std::to_string(k.file));
    Bytes b = written;
    SetWord(b, 56, k.file);
    DictCache r(4, false, false);
    r.cache.SetPelkAsString(1);
    r.cache.SetTemplateHashSize(k.own);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
    EXPECT_EQ(k.taken, r.cache.GetSettings().templateHashSize);
    EXPECT_EQ(20u, r.cache.ItemCount());
    // Templates of at most 4099 entries of 4 bytes each, with room to spare.
    EXPECT_LT(r.cache.BytesAccounted(), 20u * 4u * 4099u + 200000u);
  }
}

// A pipe carrying a file: its items are read as their bytes arrive, and
// what it brings is bounded by MAX_CACHE_SIZE.
struct Pipe {
  Pipe() { EXPECT_EQ(0, ::pipe(fd)); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Writes the bytes (they fit the pipe) and closes the writing end.
  void Send(const Bytes& b) {
    EXPECT_EQ(ssize_t(b.size()), ::write(fd[1], b.data(), b.size()));
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Q3_TEST_MALLOC_HOOKS 1
#endif
#endif
#ifdef Q3_TEST_MALLOC_HOOKS
}  // namespace
#include <sanitizer/allocator_interface.h>
namespace {
size_t gLargestAllocation = 0;
void NoteAllocation(const volatile void*, size_t size) {
  if (size > gLargestAllocation) gLargestAllocation = size;
}
void NoteFree(const volatile void*) {}
#endif

TEST(CacheFileRead, StreamItemsAllocateAsTheirBytesArrive) {
  DictCache w;
  MoxMsg native;
  native.Append("BID", 1.5);
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.ITEM", &native, &h));
  const Bytes b = Written(w.cache);
  const Layout l(b);
  ASSERT_EQ(1u, l.items.size());
  // The item claims 1 GiB and the stream ends after its record.
  Bytes claim(b.begin(), b.begin() + long(l.items[0].Body()));
  SetWord(claim, l.items[0].at + 8, 1u << 30);
  Pipe p;
  p.Send(claim);
  DictCache r(4, true);
  char err[MoxCache::kErrTextSize];
#ifdef Q3_TEST_MALLOC_HOOKS
  gLargestAllocation = 0;
  __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree);
#endif
  EXPECT_CACHE(9, r.cache.Read(p.fd[0], err));
#ifdef Q3_TEST_MALLOC_HOOKS
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  EXPECT_LT(gLargestAllocation, size_t(1) << 20);
#endif
  EXPECT_STREQ(
      "Unable to read MoxCache message information. Was not\nable to read (1073741824) "
      "bytes from current file location.\n",
      err);
  EXPECT_EQ(0u, r.cache.ItemCount());

  // The whole file through a pipe reads as from a file.
  Pipe whole;
  whole.Send(b);
  DictCache back(4, true);
  EXPECT_CACHE(0, back.cache.Read(whole.fd[0], err)) << err;
  EXPECT_EQ(1u, back.cache.ItemCount());
}

TEST(CacheFileRead, StreamStopsAtMaxCacheSize) {
  DictCache w;
  filetest::FillMixed(w.cache);
  const Bytes b = Written(w.cache);
  DictCache r(4, true);
  ASSERT_CACHE(0, r.cache.SetMaxCacheSize(r.cache.BytesAccounted() + 64));
  Pipe p;
  p.Send(b);
  char err[MoxCache::kErrTextSize];
  EXPECT_CACHE(9, r.cache.Read(p.fd[0], err));
  EXPECT_NE(std::string(err).find("would pass MAX_CACHE_SIZE ("), std::string::npos) << err;
  EXPECT_LE(r.cache.BytesAccounted(), r.cache.GetSettings().maxCacheSize);
}

// --- callbacks

struct Serial {
  std::vector<std::string> read;
  uint32_t magic = 0;
  int writeResult = 0;
  int readResult = 0;
};

// User data "U<n>": odd items serialise into a heap copy the writer frees
// (negative length; LeakSanitizer fails the run if it is kept), even ones
// into a static buffer, "U6" has none.
int WriteSerial(void* userData, char*& data, int& length, void* closure) {
  const std::string u(static_cast<char*>(userData), 2);
  if (static_cast<Serial*>(closure)->writeResult) return static_cast<Serial*>(closure)->writeResult;
  if (u == "U6") return 1;
  static char fixed[] = "fixed";
  if ((u[1] - '0') % 2) {
    const std::string text = "heap-" + u;
    data = static_cast<char*>(std::malloc(text.size()));
    std::memcpy(data, text.data(), text.size());
    length = -int(text.size());
  } else {
    data = fixed;
    length = 5;
  }
  return 0;
}

int ReadSerial(MoxCache*, void* userData, char* data, int length, uint32_t magic, void* closure) {
  Serial* s = static_cast<Serial*>(closure);
  s->read.push_back(std::string(static_cast<char*>(userData), 2) + "=" + std::string(data ? data : "", size_t(length)));
  s->magic = magic;
  return s->readResult;
}

TEST(CacheFileCallbacks, SerialisedUserDataTravelsWithItsItem) {
  Serial serial;
  DictCache w;
  filetest::FillMixed(w.cache, false);
  w.cache.SetMagicUserDataID(77);
  w.cache.SetWriteDBCallback(WriteSerial, &serial);
  const Bytes b = Written(w.cache);
  const Layout l(b);
  const Layout::Item* native = ItemOf(l, b, filetest::kNative, 4);
  ASSERT_NE(nullptr, native);
  EXPECT_EQ(7u, native->userData);
  EXPECT_EQ("heap-U1", std::string(reinterpret_cast<const char*>(&b[native->Body() + native->bytes]), 7));
  EXPECT_EQ(0u, ItemOf(l, b, filetest::kEmpty, 4)->userData);

  DictCache r(4, true);
  r.cache.SetReadDBCallback(ReadSerial, &serial);
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  EXPECT_EQ(77u, serial.magic);
  std::sort(serial.read.begin(), serial.read.end());
  EXPECT_EQ((std::vector<std::string>{"U1=heap-U1", "U2=fixed", "U3=heap-U3", "U4=fixed", "U6="}),
            serial.read);

  // The read callback's 2 fails the read with the item kept.
  serial.readResult = 2;
  DictCache r2(4, true);
  r2.cache.SetReadDBCallback(ReadSerial, &serial);
  EXPECT_EQ(9, ReadInto(r2.cache, b, err));
  EXPECT_EQ("Unable to read MoxCache message information.  Was not\nable to read extended user data information.\n",
            err);
  EXPECT_EQ(1u, r2.cache.ItemCount());

  // The write callback's 2 stops the write.
  serial.writeResult = 2;
  MemFile f;
  char text[MoxCache::kErrTextSize];
  EXPECT_CACHE(8, w.cache.Write(f.fd(), text));
  EXPECT_STREQ("Unable to write cached message data. Invalid user data found.\n", text);
}

TEST(CacheFileCallbacks, NoWriteCallbackWithoutUserData) {
  Serial serial;
  Cache w(0);
  MoxMsg m;
  m.Append("A", int32_t(1));
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("S", &m, &h));
  serial.writeResult = 2;  // would fail the write if it were called
  w.cache.SetWriteDBCallback(WriteSerial, &serial);
  const Bytes b = Written(w.cache);
  EXPECT_EQ(1u, Layout(b).items.size());
}

// --- callbacks that use the cache

// The write and read callbacks may use their cache. A call on the item a
// callback is handed is refused with code 12 and changes nothing; other
// calls are done (an insert that would grow the tables while a write is
// under way is refused like one on full tables). The write or read goes on
// over what is left: its file, its items and its counts stay right.
struct FileReentry {
  MoxCache* cache = nullptr;
  std::string target;                             // user data of the item that acts
  std::function<int(MoxCache&, const char*)> act;  // (cache, the handed item's subject)
  int code = -1;                                  // the act's answer; -1: never acted
};

std::string SubjectOf(MoxCache& cache, const void* userData) {
  return static_cast<const char*>(userData) + cache.UserDataSize();
}

int ActOnWrite(void* userData, char*& data, int& length, void* closure) {
  FileReentry* r = static_cast<FileReentry*>(closure);
  (void)data;
  (void)length;
  if (r->code == -1 && std::string(static_cast<char*>(userData), 2) == r->target)
    r->code = r->act(*r->cache, SubjectOf(*r->cache, userData).c_str());
  return 1;
}

int ActOnRead(MoxCache* cache, void* userData, char*, int, uint32_t, void* closure) {
  FileReentry* r = static_cast<FileReentry*>(closure);
  if (r->code == -1 && std::string(static_cast<char*>(userData), 2) == r->target)
    r->code = r->act(*cache, SubjectOf(*cache, userData).c_str());
  return 0;
}

// The subjects a whole walk finds, each once.
std::vector<std::string> Walked(MoxCache& cache) {
  std::vector<std::string> out;
  MoxCacheMsg h;
  MoxErr e = h.First(&cache);
  for (; e.code == 0 || e.code == 5; e = h.Next()) out.push_back(h.Subject());
  EXPECT_EQ(7, e.code);
  std::sort(out.begin(), out.end());
  EXPECT_TRUE(std::adjacent_find(out.begin(), out.end()) == out.end());
  return out;
}

// The subject of the item FillMixed gives a user data.
std::string HandedSubject(const std::string& userData) {
  return userData == "U1" ? filetest::kNative : userData == "U3" ? filetest::kSlots : filetest::kEmpty;
}

struct FileAct {
  const char* name;
  std::vector<int> answers;  // what the act may be answered
  std::function<int(MoxCache&, const char*)> act;
  const char* changes = nullptr;  // items it may change: the file holds them before or after
};

std::vector<FileAct> FileActs() {
  auto deleteOf = [](MoxCache& c, const char* subject) {
    MoxCacheMsg h;
    const int found = c.Find(subject, &h).code;
    return found != 0 && found != 5 ? found : h.Delete().code;
  };
  return {
      {"delete the item handed", {12}, deleteOf},
      {"overwrite the item handed with a larger image", {12},
       [](MoxCache& c, const char* subject) {
         MoxMsg big;
         big.Append("SYMBOL", std::string(5000, 'b').c_str());
         MoxCacheMsg h;
         return c.Insert(subject, &big, &h).code;
       }},
      {"delete another item (7: none there yet)", {0, 7},
       [](MoxCache& c, const char* subject) {
         MoxCacheMsg h;
         MoxErr e = h.First(&c);
         while ((e.code == 0 || e.code == 5) && std::strcmp(h.Subject(), subject) == 0) e = h.Next();
         return e.code == 0 || e.code == 5 ? h.Delete().code : e.code;
       }},
      {"insert a new item", {0, 12},
       [](MoxCache& c, const char*) {
         MoxMsg m;
         m.Append("SYMBOL", "NEW");
         MoxCacheMsg h;
         return c.Insert("NEW.ITEM", &m, &h).code;
       }},
      // A subject of the file the cache lacks (one a read has yet to come
      // to, refused then with 12), else one it holds (overwritten: 4).
      {"insert an item of a subject the file holds", {4, 12},
       [](MoxCache& c, const char* subject) {
         const char* target = filetest::kNative;
         for (const char* s : {filetest::kNative, filetest::kRecord, filetest::kSlots,
                               filetest::kFlist, filetest::kEmpty}) {
           MoxCacheMsg probe;
           if (std::strcmp(s, subject) != 0 && c.Find(s, &probe).code == 2) target = s;
         }
         MoxMsg m;
         m.Append("SYMBOL", "AGAIN");
         MoxCacheMsg h;
         return c.Insert(target, &m, &h).code;
       },
       "any"},
      {"walk the whole cache", {7},
       [](MoxCache& c, const char* subject) {
         MoxCacheMsg h;
         MoxErr e = h.First(&c);
         for (; e.code == 0 || e.code == 5; e = h.Next())
           if (std::strcmp(h.Subject(), subject) == 0) return -2;  // the held item passed over
         return int(e.code);
       }},
      {"write the cache to another file", {0},
       [](MoxCache& c, const char*) {
         MemFile f;
         char text[MoxCache::kErrTextSize];
         const int code = c.Write(f.fd(), text).code;
         DictCache back(4, true);
         std::string err;
         return code ? code : ReadInto(back.cache, f.All(), err);
       }},
  };
}

TEST(CacheFileCallbacks, AWriteCallbackUsingTheCache) {
  for (const FileAct& a : FileActs()) {
    for (const char* target : {"U1", "U3", "U6"}) {
      SCOPED_TRACE(std::string(a.name) + ", acting at " + target);
      DictCache w;
      filetest::FillMixed(w.cache, false);
      const std::vector<std::string> before = Walked(w.cache);
      FileReentry r{&w.cache, target, a.act};
      w.cache.SetWriteDBCallback(ActOnWrite, &r);
      const Bytes b = Written(w.cache);
      EXPECT_NE(std::find(a.answers.begin(), a.answers.end(), r.code), a.answers.end()) << r.code;
      EXPECT_EQ(0, w.cache.LastResult().code);
      const std::vector<std::string> after = Walked(w.cache);
      EXPECT_EQ(after.size(), w.cache.ItemCount());

      // The file reads back: each item written once, every item that was
      // there throughout among them, each as the cache holds it.
      DictCache back(4, true);
      std::string err;
      ASSERT_EQ(0, ReadInto(back.cache, b, err)) << err;
      const std::vector<std::string> read = Walked(back.cache);
      EXPECT_EQ(read.size(), back.cache.ItemCount());
      EXPECT_EQ(Layout(b).items.size(), read.size());
      EXPECT_NE(std::find(read.begin(), read.end(), HandedSubject(target)), read.end());
      for (const std::string& s : before)
        if (std::find(after.begin(), after.end(), s) != after.end()) {
          EXPECT_NE(std::find(read.begin(), read.end(), s), read.end()) << s;
          if (a.changes == nullptr)
            EXPECT_EQ(Extracted(w.cache, s.c_str()), Extracted(back.cache, s.c_str())) << s;
        }
    }
  }
}

TEST(CacheFileCallbacks, AReadCallbackUsingTheCache) {
  // Native items, and Pelkline text items whose templates the read builds
  // after the callback.
  for (const bool text : {false, true}) {
    DictCache w(4, false, false);
    w.cache.SetPelkAsString(text ? 1 : 0);
    w.cache.SetPerItemTemplates(0);
    ASSERT_CACHE(0, w.cache.Activate(0, &w.records));
    filetest::FillMixed(w.cache, false);
    const Bytes b = Written(w.cache);
    const std::vector<std::string> written = Walked(w.cache);
    for (const FileAct& a : FileActs()) {
      for (const char* target : {"U1", "U3", "U6"}) {
        SCOPED_TRACE(std::string(text ? "text, " : "native, ") + a.name + ", acting at " + target);
        DictCache r(4, false, false);
        r.cache.SetPerItemTemplates(1);
        ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
        FileReentry re{&r.cache, target, a.act};
        r.cache.SetReadDBCallback(ActOnRead, &re);
        std::string err;
        ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
        EXPECT_NE(std::find(a.answers.begin(), a.answers.end(), re.code), a.answers.end())
            << re.code;
        const std::vector<std::string> read = Walked(r.cache);
        EXPECT_EQ(read.size(), r.cache.ItemCount());
        EXPECT_EQ(read.size(), r.cache.PeakItemCount());
        EXPECT_NE(std::find(read.begin(), read.end(), HandedSubject(target)), read.end());
        for (const std::string& s : written)
          if (std::find(read.begin(), read.end(), s) != read.end() && a.changes == nullptr)
            EXPECT_EQ(Extracted(w.cache, s.c_str()), Extracted(r.cache, s.c_str())) << s;
      }
    }
  }
}

// --- failures

// What reading a prefix of p bytes of a file says.
std::string PrefixText(const Layout& l, size_t p) {
  char t[512];
  auto f = [&](const char* format, size_t a, size_t b) {
    std::snprintf(t, sizeof t, format, int(a), int(b));
    return std::string(t);
  };
  if (p < 24)
    return f("Unable to read MoxCache header information. Expected to\nread (%d) bytes but (%d) bytes were read.\n", 24,
             p);
  if (p < 52)
    return f("Unable to read MoxCache 1.x.x header information. Expected\nto read (%d) bytes but (%d) bytes were read.\n",
             28, p - 24);
  if (p < 88)
    return f("Unable to read MoxCache 1.1.x header information. Expected\nto read (%d) bytes but (%d) bytes were read.\n",
             36, p - 52);
  if (p < 108)
    return f("Unable to read MoxCache 1.2.x header information. Expected\nto read (%d) bytes but (%d) bytes were read.\n",
             20, p - 88);
  if (p < l.itemsAt)
    return f("Unable to read MoxCache FID/RID array information. Expected\nto read (%d) bytes but (%d) bytes were read.\n",
             l.itemsAt - 108, p - 108);
  const std::string noEnd =
      "Unable to perform complete read of MoxCache message data.\nDid not find valid MoxCache 1.x.x end-of-msgs record.\n";
  const char* trailer1 =
      "Unable to read MoxCache 1.x.x trailer information. Expected\nto read (%d) bytes but (%d) bytes were read.\n";
  for (size_t k = 0; k < l.items.size(); ++k) {
    const Layout::Item& i = l.items[k];
    if (p >= i.End()) continue;
    if (p < i.Body()) return k == 0 ? f(trailer1, 28, p - i.at) : noEnd;
    std::snprintf(t, sizeof t,
                  "Unable to read MoxCache message information. Was not\nable to read (%d) bytes from current "
                  "file location.\n",
                  int(i.End() - i.Body()));
    return t;
  }
  if (p < l.endAt + 28) return l.items.empty() ? f(trailer1, 28, p - l.endAt) : noEnd;
  if (p < l.endAt + 56) return f(trailer1, 28, p - l.endAt - 28);
  return f("Unable to read MoxCache trailer information. Expected to\nread (%d) bytes but (%d) bytes were read. It is "
           "likely\nthe database has been corrupted or is not complete.\n",
           24, p - l.endAt - 56);
}

TEST(CacheFileFailures, EveryPrefixFailsWithItsText) {
  DictCache w;
  filetest::FillMixed(w.cache, false);
  const Bytes b = Written(w.cache);
  const Layout l(b);
  ASSERT_EQ(w.cache.ItemCount(), l.items.size());
  // Verifying loads nothing: one cache verifies every prefix.
  Cache v(4, false);
  v.cache.SetFidArrayInit(1);
  ASSERT_CACHE(0, v.cache.Activate(1, nullptr));
  for (size_t p = 0; p < b.size(); ++p) {
    const Bytes prefix(b.begin(), b.begin() + p);
    Cache r(4, false);
    r.cache.SetFidArrayInit(1);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    ASSERT_EQ(9, ReadInto(r.cache, prefix, err)) << p;
    ASSERT_EQ(PrefixText(l, p), err) << "prefix of " << p;
    ASSERT_EQ(9, ReadInto(v.cache, prefix, err, true)) << p;
    ASSERT_NE("", err);
  }
  EXPECT_EQ(0u, v.cache.ItemCount());
}

// One damage done to a written file and the text it gives.
struct Damage {
  const char* label;
  std::function<void(Bytes&, const Layout&)> apply;
  std::string text;  // whole text, its ending after "...", or a part after "~"
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

const std::string kCheck1 =
    "Database format mismatch. Data content does not match\nformat written by MoxCache versions 1.x.x (check 1)\n";
const std::string kItemText =
    "Database message mismatch. Data content does not match\nformat written by MoxCache versions 1.x.x\n";

size_t At(const Layout& l, const Bytes& b, const char* subject) { return ItemOf(l, b, subject, 4)->at; }

class CacheFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(CacheFileDamage, IsRefusedWithItsText) {
  DictCache w;
  filetest::FillMixed(w.cache);
  Bytes b = Written(w.cache);
  GetParam().apply(b, Layout(b));
  DictCache r(4, true);
  std::string err;
  EXPECT_EQ(9, ReadInto(r.cache, b, err));
  const std::string& want = GetParam().text;
  if (want[0] == '~') {
    EXPECT_NE(std::string::npos, err.find(want.substr(1))) << err;
  } else if (want.compare(0, 3, "...") == 0) {
    const std::string tail = want.substr(3);
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(tail, err.substr(err.size() - tail.size())) << err;
  } else {
    EXPECT_EQ(want, err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFileDamage,
    ::testing::Values(
        Damage{"big_endian_file", [](Bytes& b, const Layout&) { SetWord(b, 0, 0x93190607u); },
               "Database does not contain correct MoxCache format ident(1).\n"},
        Damage{"trailer_identity", [](Bytes& b, const Layout&) { SetWord(b, b.size() - 4, 1); },
               "Database does not contain correct MoxCache format ident(2).\n"},
        Damage{"dictionary_identity", [](Bytes& b, const Layout&) { SetWord(b, 48, 1); }, kCheck1},
        Damage{"settings_identity", [](Bytes& b, const Layout&) { SetWord(b, 52, 1); },
               "Database format mismatch. Data content does not match\nformat written by MoxCache versions 1.1.x\n"},
        Damage{"field_list_record_identity", [](Bytes& b, const Layout&) { SetWord(b, 104, 1); },
               "Database format mismatch. Data content does not match\nformat written by MoxCache versions 1.2.x\n"},
        Damage{"sixty_four_bit_file", [](Bytes& b, const Layout&) { b[83] = 1; },
               "Reading 64-bit database on 32-bit platforms is not support.\n"},
        Damage{"closing_identity", [](Bytes& b, const Layout& l) { SetWord(b, l.endAt + 28, 1); },
               "Database format mismatch. Data content does not match\nformat written by MoxCache versions 1.x.x (check "
               "2)\n"},
        Damage{"closing_count", [](Bytes& b, const Layout& l) { SetWord(b, l.endAt + 48, 99); },
               "~Expected to read (99) items but ("},
        Damage{"item_identity", [](Bytes& b, const Layout& l) { SetWord(b, l.items[1].at, 1); }, kItemText},
        Damage{"field_bytes_not_whole", [](Bytes& b, const Layout& l) { SetWord(b, 32, l.fids + 4); },
               "~Field array ("},
        Damage{"too_many_fields", [](Bytes& b, const Layout&) { SetWord(b, 32, 65537 * 60); },
               kCheck1 + "Field array (3932220) is not valid.\n"},
        Damage{"name_space_without_end",
               [](Bytes& b, const Layout& l) { b[l.namesAt + l.names - 1] = 'x'; }, "...is not valid.\n"},
        Damage{"field_name_outside",
               [](Bytes& b, const Layout& l) { SetWord(b, l.fidsAt + 60 + 16, l.names); },
               kCheck1 + "Field (1) is not valid.\n"},
        Damage{"field_parent_not_before",
               [](Bytes& b, const Layout& l) { SetWord(b, l.fidsAt + 60 + 8, 1); },
               kCheck1 + "Field (1) is not valid.\n"},
        Damage{"field_next_outside",
               [](Bytes& b, const Layout& l) { SetWord(b, l.fidsAt + 60 + 12, l.fids / 60); },
               kCheck1 + "Field (1) is not valid.\n"},
        Damage{"record_range_outside",
               [](Bytes& b, const Layout& l) { SetWord(b, l.ridsAt + 28 + 12, l.flists / 4); },
               kCheck1 + "Record (1) is not valid.\n"},
        Damage{"record_field_past_its_size",
               [](Bytes& b, const Layout& l) {
                 const uint32_t first = Word(b, l.ridsAt + 28 + 12);
                 b[l.flistsAt + first * 4 + 2] = 0xF0;
               },
               kCheck1 + "Record (1) is not valid.\n"},
        Damage{"record_kind_three", [](Bytes& b, const Layout& l) { b[l.ridsAt + 28 + 7] |= 0xC0; },
               kCheck1 + "Record (1) is not valid.\n"},
        Damage{"arrays_past_the_end",
               [](Bytes& b, const Layout& l) { SetWord(b, 28, l.names + (1u << 20)); },
               "...bytes were read.\n"},
        Damage{"item_kind_three",
               [](Bytes& b, const Layout& l) { b[At(l, b, filetest::kNative) + 7] |= 0xC0; },
               "...invalid kind.\n"},
        Damage{"item_record_outside",
               [](Bytes& b, const Layout& l) { SetWord(b, At(l, b, filetest::kNative) + 4, 999); },
               "...invalid record index.\n"},
        Damage{"page_on_a_record",
               [](Bytes& b, const Layout& l) { SetWord(b, At(l, b, filetest::kPage) + 4, 0x80000001u); },
               "...invalid record index.\n"},
        Damage{"pelkline_item_on_a_kform_record",
               [](Bytes& b, const Layout& l) {
                 SetWord(b, At(l, b, filetest::kSlots) + 4,
                         Word(b, At(l, b, filetest::kRecord) + 4) | 0x40000000u);
               },
               "...invalid record index.\n"},
        Damage{"item_without_room_for_user_data",
               [](Bytes& b, const Layout& l) { SetWord(b, At(l, b, filetest::kNative) + 8, 4); },
               "...invalid size.\n"},
        Damage{"subject_without_end",
               [](Bytes& b, const Layout& l) {
                 SetWord(b, At(l, b, filetest::kEmpty) + 8, 4 + uint32_t(std::strlen(filetest::kEmpty)));
               },
               "...invalid subject.\n"},
        Damage{"user_data_over_the_cap",
               [](Bytes& b, const Layout& l) { SetWord(b, At(l, b, filetest::kNative) + 20, 1u << 27); },
               "...invalid user data length.\n"},
        Damage{"template_not_whole_words",
               [](Bytes& b, const Layout& l) { SetWord(b, At(l, b, filetest::kNative) + 24, 6); },
               "...invalid template length.\n"},
        Damage{"page_without_its_cells",
               [](Bytes& b, const Layout& l) {
                 const size_t at = At(l, b, filetest::kPage);
                 SetWord(b, at + 8, Word(b, at + 8) - 8);
               },
               "...invalid page image.\n"},
        Damage{"record_image_past_its_record",
               [](Bytes& b, const Layout& l) {
                 const size_t at = At(l, b, filetest::kRecord);
                 SetWord(b, at + 8, Word(b, at + 8) + 4);
               },
               "...invalid record image.\n"},
        Damage{"item_past_the_end",
               [](Bytes& b, const Layout& l) {
                 const size_t at = At(l, b, filetest::kNative);
                 SetWord(b, at + 8, Word(b, at + 8) + (1u << 20));
               },
               "...bytes from current file location.\n"}));

TEST(CacheFileFailures, WritesThatFallShort) {
  DictCache w;
  filetest::FillMixed(w.cache, false);
  const Bytes b = Written(w.cache);
  const Layout l(b);
  struct {
    size_t room;
    std::string text;
  } cases[] = {
      {0, "Unable to write MoxCache format information. Expected to\nwrite (" + std::to_string(l.itemsAt) +
              ") bytes but (0) bytes were written.\n"},
      {l.itemsAt, "Unable to write cached message data. Expected to write (" +
                      std::to_string(l.items[0].End() - l.items[0].at) + ")\nbytes but (0) bytes were written.\n"},
      {l.endAt, "Unable to write closing MoxCache format records. Expected to\nwrite (80) bytes but (0) bytes were "
                "written.\n"},
  };
  for (const auto& k : cases) {
    // A file that cannot grow past its size takes writes up to it only.
    MemFile f;
    ASSERT_EQ(0, ftruncate(f.fd(), off_t(k.room)));
    ASSERT_EQ(0, fcntl(f.fd(), F_ADD_SEALS, F_SEAL_GROW));
    char err[MoxCache::kErrTextSize];
    EXPECT_CACHE(8, w.cache.Write(f.fd(), err));
    EXPECT_EQ(k.text, err);
  }
}

TEST(CacheFileFailures, PipeWithoutReaderFailsTheWrite) {
  Cache c;
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  close(ends[0]);
  char err[MoxCache::kErrTextSize];
  // Without the guard SIGPIPE would end the test process here.
  EXPECT_CACHE(8, c.cache.Write(ends[1], err));
  EXPECT_NE(nullptr, std::strstr(err, "bytes but (0) bytes were written")) << err;
  close(ends[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
}

TEST(CacheFileFailures, ArgumentsAndState) {
  Cache inactive(4, false);
  char err[MoxCache::kErrTextSize];
  MemFile f;
  EXPECT_CACHE(10, inactive.cache.Write(f.fd(), err));
  EXPECT_CACHE(10, inactive.cache.Read(f.fd(), err));
  EXPECT_CACHE(10, inactive.cache.Verify(f.fd(), err));
  Cache c;
  for (int fd : {0, -1}) {
    EXPECT_CACHE(1, c.cache.Write(fd, err));
    EXPECT_CACHE(1, c.cache.Read(fd, err));
    EXPECT_CACHE(1, c.cache.Verify(fd, err));
  }
  EXPECT_CACHE(1, c.cache.Write(f.fd(), nullptr));
  EXPECT_CACHE(1, c.cache.Read(f.fd(), nullptr));
  EXPECT_CACHE(1, c.cache.Verify(f.fd(), nullptr));

  // A cache holding items is not read into: its items would name fields of
  // the dictionary the file replaces.
  MoxMsg m;
  m.Append("A", int32_t(1));
  MoxCacheMsg h;
  ASSERT_CACHE(0, c.cache.Insert("S", &m, &h));
  const Bytes b = Written(c.cache);
  std::string text;
  EXPECT_EQ(9, ReadInto(c.cache, b, text));
  EXPECT_EQ("Unable to read MoxCache database into a cache holding (1) messages.\n", text);
  EXPECT_EQ(1u, c.cache.ItemCount());
  EXPECT_EQ(0, ReadInto(c.cache, b, text, true)) << text;

  // A descriptor open for writing only cannot be read; one for reading only
  // cannot be written.
  const int ro = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_CACHE(8, c.cache.Write(ro, err));
  EXPECT_NE(nullptr, std::strstr(err, "bytes but (0) bytes were written"));
  close(ro);
}

// --- files of older minor versions

// A file of the given minor version, laid out by hand: fields LAST (INT 4
// with a 1-byte hint, Pelkline id 1) and TEXT (STRING 10); a Pelkline record
// of field-list number 7 laying out both; one item on that record and, with
// listInIndex, one Pelkline item whose record index holds field-list number 42.
Bytes OldFile(uint32_t minor, bool listInIndex) {
  const std::string names("<reserved/empty>\0LAST\0TEXT\0<Pelkline>\0", 38);
  const uint32_t fidEntry = minor == 0 ? 32 : minor == 1 ? 36 : 60;
  const uint32_t ridEntry = minor <= 1 ? 24 : 28;
  Bytes b;
  PutWords(b, {0x07061993u, 1, minor, 7, 4, 0x07061993u});
  const uint32_t ridBytes = listInIndex ? 0 : 2 * ridEntry;
  const uint32_t flistBytes = listInIndex ? 0 : 3 * 4;
  const Bytes dict = [&] {
    Bytes d;
    PutWords(d, {0x09191965u, uint32_t(names.size()), 3 * fidEntry, ridBytes, flistBytes, 0, 0x09191965u});
    return d;
  }();
  b.insert(b.end(), dict.begin(), dict.end());
  if (minor >= 1) {
    PutWords(b, {0x09191965u, 79, 0, 0, 0, 0, 0});
    b.insert(b.end(), {0, uint8_t(listInIndex ? 0 : 1), 0, 0});
    PutWords(b, {0x09191965u});
  }
  // From minor 2 on, one field list: number 7, QUOTE/SEC/GRP, CLASS_ID 5.
  const std::string flistNames("\0QUOTE\0SEC\0GRP\0", 15);
  if (minor >= 2) PutWords(b, {0x09191965u, uint32_t(flistNames.size()), 24, 5, 0x09191965u});
  b.insert(b.end(), names.begin(), names.end());
  auto fid = [&](uint32_t name, uint32_t size, uint32_t hint, uint8_t type, uint8_t hintType, int16_t pelk) {
    Bytes e(fidEntry, 0);
    SetWord(e, 16, name);
    SetWord(e, 20, size);
    SetWord(e, 24, hint);
    e[28] = type;
    e[29] = hintType;
    if (fidEntry >= 36) {
      e[32] = uint8_t(pelk);
      e[33] = uint8_t(pelk >> 8);
    }
    b.insert(b.end(), e.begin(), e.end());
  };
  fid(0, 0, 0, 0, 0, 0);
  fid(17, 4, 1, MOXMSG_INT, MOXMSG_UINT, 1);
  fid(22, 10, 0, MOXMSG_STRING, 0, 3);
  if (!listInIndex) {
    b.insert(b.end(), ridEntry, 0);
    Bytes r(ridEntry, 0);
    SetWord(r, 4, 0x40000000u | 27);
    r[8] = 15;   // record bytes
    r[10] = 2;   // fields
    r[12] = 1;   // first field-list entry
    if (ridEntry == 24) {
      r[14] = 2;  // largest field
      r[16] = 0xFF, r[17] = 0x7F;
      r[18] = 7;  // field-list number
    } else {
      r[16] = 2;
      r[18] = 0xFF, r[19] = 0x7F;
      r[20] = 7;
    }
    b.insert(b.end(), r.begin(), r.end());
    PutWords(b, {0, 1 | (0u << 16), 2 | (5u << 16)});
  }
  if (minor >= 2) {
    b.insert(b.end(), flistNames.begin(), flistNames.end());
    PutWords(b, {7, 1, 7, 11, 5, 1});
  }
  const uint32_t recordWords = minor >= 3 ? 7 : minor == 2 ? 6 : 3;
  auto item = [&](uint32_t kindRecord, int32_t flist, const std::string& subject, const Bytes& image) {
    std::vector<uint32_t> w = {0x09051968u, kindRecord, uint32_t(4 + subject.size() + 1 + image.size()), 0,
                               uint32_t(flist), 0, 0};
    for (uint32_t i = 0; i < recordWords; ++i) PutWords(b, {w[i]});
    b.insert(b.end(), {'u', 's', 'e', 'r'});
    b.insert(b.end(), subject.begin(), subject.end());
    b.push_back(0);
    b.insert(b.end(), image.begin(), image.end());
  };
  uint32_t items = 0;
  if (listInIndex) {
    item(0x40000000u | 42, 0, "PK.SLOTS", {1, 0, 0, 0, 0, 0, 0, 5, 0});
    ++items;
  } else {
    Bytes image(15, 0);
    image[3] = 42;
    std::memcpy(&image[5], "abc", 3);
    item(0x40000001u, minor >= 2 ? 7 : 0, "PK.LIST", image);
    ++items;
  }
  item(0, 0, "NATIVE", {});
  ++items;
  b.insert(b.end(), recordWords * 4, 0);
  Bytes closing = dict;
  SetWord(closing, 20, items);
  b.insert(b.end(), closing.begin(), closing.end());
  PutWords(b, {0x07061993u, 1, minor, 7, 4, 0x07061993u});
  return b;
}

struct OldCase {
  uint32_t minor;
  bool listInIndex;
};
void PrintTo(const OldCase& k, std::ostream* os) {
  *os << "1." << k.minor << ".7" << (k.listInIndex ? " list number in record index" : " on a record");
}

class CacheFileOld : public ::testing::TestWithParam<OldCase> {};

TEST_P(CacheFileOld, PelklineItemsComeBackWithTheirFieldList) {
  const OldCase& k = GetParam();
  const Bytes b = OldFile(k.minor, k.listInIndex);
  std::string err;
  if (k.minor >= 1) {
    // From minor 1 on the file says whether field lists were on, whatever
    // the verifying cache's setting.
    Cache v(4);
    EXPECT_EQ(0, ReadInto(v.cache, b, err, true)) << err;
  }
  Cache r(4, false);
  r.cache.SetPelkWithFlist(k.listInIndex ? 0 : 1);
  r.cache.SetPelkAsString(0);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  ASSERT_EQ(0, ReadInto(r.cache, b, err, true)) << err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  EXPECT_EQ(2u, r.cache.ItemCount());
  EXPECT_EQ(3u, r.cache.FidCount());
  EXPECT_STREQ("TEXT", r.cache.Name(r.cache.FidAt(2)->name));
  // Minor 0 has no Pelkline ids; later minors do.
  EXPECT_EQ(k.minor == 0 ? 0 : 3, r.cache.FidAt(2)->pelkId);
  MoxCacheMsg h;
  if (k.listInIndex) {
    ASSERT_CACHE(0, r.cache.Find("PK.SLOTS", &h));
    EXPECT_EQ(0x40000000u, h.Item()->kindRecord);
    EXPECT_EQ(42, h.Item()->flistNumber);
    EXPECT_EQ("01 00 00 00 00 00 00 05 00", Hex(cachetest::Image(h)));
  } else {
    ASSERT_CACHE(0, r.cache.Find("PK.LIST", &h));
    EXPECT_EQ(0x40000001u, h.Item()->kindRecord);
    EXPECT_EQ(7, h.Item()->flistNumber);
    ASSERT_NE(nullptr, h.Rid());
    EXPECT_EQ(0, h.Rid()->flags);  // a Pelkline record built from images
    EXPECT_EQ(1u, r.cache.PelkRecord(7));
    MoxCacheField f(&h);
    ASSERT_EQ(0u, f.First());
    EXPECT_STREQ("LAST", f.Name());
    ASSERT_EQ(0u, f.Next());
    EXPECT_STREQ("abc", f.Value());
  }
  ASSERT_CACHE(5, r.cache.Find("NATIVE", &h));
  EXPECT_EQ(0, h.Item()->flistNumber);
  EXPECT_EQ("75 73 65 72", Hex(Bytes(h.UserData(), h.UserData() + 4)));
}

TEST(CacheFileOldTable, FieldListTableIsChecked) {
  const Bytes good = OldFile(4, false);
  const std::string names("\0QUOTE\0SEC\0GRP\0", 15);
  const size_t namesAt =
      std::search(good.begin(), good.end(), names.begin(), names.end()) - good.begin();
  const size_t tableAt = namesAt + names.size();
  struct {
    size_t at;
    uint32_t value;
    std::string text;
  } cases[] = {
      {0, 0, ""},
      {tableAt + 4, 15, "Field-list table entry (0) is not valid.\n"},
      {tableAt + 20, 2, "Field-list table entry (0) is not valid.\n"},
      {namesAt + 12, 0x00505247u, "Field-list name space (15) is not valid.\n"},
  };
  for (const auto& k : cases) {
    Bytes b = good;
    if (k.at) SetWord(b, k.at, k.value);
    Cache r(4, false);
    r.cache.SetPelkAsString(0);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    if (k.text.empty()) {
      ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
      // The field list is the cache's, found by number and by CLASS_ID.
      const MoxFList& fl = *r.cache.FieldLists();
      ASSERT_EQ(1u, fl.EntryCount());
      const MoxFListEntry* e = fl.EntryByNumber(7);
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(e, fl.EntryByClassId(5));
      EXPECT_STREQ("QUOTE", fl.Name(e->record));
      EXPECT_STREQ("SEC", fl.Name(e->sector));
      EXPECT_STREQ("GRP", fl.Name(e->group));
      EXPECT_EQ(1u, e->pelkRid);
      // Written again, the field lists go out as they came in.
      const Bytes again = Written(r.cache);
      EXPECT_NE(again.end(), std::search(again.begin(), again.end(), names.begin(), names.end()));
      EXPECT_EQ(15u, Word(again, 92));
      EXPECT_EQ(24u, Word(again, 96));
    } else {
      EXPECT_EQ(9, ReadInto(r.cache, b, err));
      EXPECT_EQ(kCheck1 + k.text, err);
    }
  }
}

// An empty field entry (all words 0) that the file's table still names is a
// field like any other: kept through the read, never taken by a new field,
// and written back so that the file reads again.
TEST(CacheFileOldTable, EmptyFieldEntryNamedByTheTableIsKept) {
  const Bytes good = OldFile(4, false);
  const std::string names("<reserved/empty>\0LAST\0TEXT\0<Pelkline>\0", 38);
  const size_t fidsAt =
      std::search(good.begin(), good.end(), names.begin(), names.end()) - good.begin() + names.size();
  const size_t lastAt = fidsAt + 60, textAt = fidsAt + 120, recordAt = fidsAt + 180 + 28;
  const size_t thirdEntryAt = fidsAt + 180 + 56 + 8;
  // What names entry 2 once TEXT's entry is emptied: the record lays out
  // LAST and TEXT (2 fields), or LAST only (1) with entry 2 named by the
  // free field-list entry after it, by the record's largest field or by
  // LAST's Pelkline field map.
  struct {
    const char* label;
    uint8_t fields, largest, freeEntry, mapping;
  } cases[] = {
      {"record field list", 2, 2, 2, 0},
      {"free field-list entry", 1, 1, 2, 0},
      {"largest field of the record", 1, 2, 0, 0},
      {"Pelkline field map", 1, 1, 0, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Bytes b = good;
    std::fill(b.begin() + textAt, b.begin() + textAt + 60, 0);
    b[recordAt + 10] = k.fields;
    b[recordAt + 16] = k.largest;
    b[thirdEntryAt] = k.freeEntry;
    SetWord(b, lastAt + 36, k.mapping);
    Cache r(4, false);
    r.cache.SetPelkAsString(0);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
    EXPECT_EQ(3u, r.cache.FidCount());
    MoxMsg bid;
    bid.Append("BID", 1.5);
    MoxCacheMsg h;
    ASSERT_CACHE(0, r.cache.Insert("BID", &bid, &h));
    EXPECT_EQ(3u, r.cache.FidIndex(r.cache.GetFidByName(0, "BID", nullptr)));

    Cache back(4, false);
    ASSERT_CACHE(0, back.cache.Activate(1, nullptr));
    ASSERT_EQ(0, ReadInto(back.cache, Written(r.cache), err)) << err;
    EXPECT_EQ(3u, back.cache.ItemCount());
    EXPECT_EQ(4u, back.cache.FidCount());
  }
}

// An empty field entry (all words 0) that a restored item's own slots name
// is kept as well: a Pelkline slot item's image, read back, names the entry
// of a native field given back before the file was written. Given back again
// after the read, the entry would be taken by the next new field and the
// item's slot would then read as that field.
TEST(CacheFileOldTable, EmptyFieldEntryNamedByAnItemIsKept) {
  DictCache w(4, false, false);
  w.cache.SetPelkAsString(1);
  ASSERT_CACHE(0, w.cache.Activate(0, &w.records));
  MoxMsg gone, stay, slots;
  gone.Append("GONE", int32_t(7));
  stay.Append("STAY", int32_t(8));
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.GONE", &gone, &h));
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.STAY", &stay, &h));
  const uint32_t empty = w.cache.FidIndex(w.cache.GetFidByName(0, "GONE", nullptr));
  filetest::PelkImage(slots, 0, "^1|5^3|abc^-1|xy");
  ASSERT_CACHE(0, w.cache.Insert(filetest::kSlots, &slots, &h));
  ASSERT_CACHE(0, w.cache.Find("NATIVE.GONE", &h));
  ASSERT_CACHE(0, h.Delete());
  ASSERT_LT(empty + 1, w.cache.FidCount());
  Bytes b = Written(w.cache);
  // The slot item's image starts with a slot of the empty entry.
  const Layout l(b);
  const Layout::Item* item = ItemOf(l, b, filetest::kSlots, 4);
  ASSERT_NE(nullptr, item);
  const size_t imageAt = item->Body() + 4 + std::strlen(filetest::kSlots) + 1;
  SetWord(b, item->at + 8, item->bytes + 4);
  const Bytes slot = {uint8_t(empty), uint8_t(empty >> 8), 0, 0};
  b.insert(b.begin() + imageAt, slot.begin(), slot.end());

  DictCache r(4, false, false);
  r.cache.SetPelkAsString(1);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  const std::string restored = Extracted(r.cache, filetest::kSlots);
  MoxMsg fresh;
  fresh.Append("FRESH", "a new field");
  ASSERT_CACHE(0, r.cache.Insert("NATIVE.FRESH", &fresh, &h));
  EXPECT_NE(empty, r.cache.FidIndex(r.cache.GetFidByName(0, "FRESH", nullptr)));
  EXPECT_EQ(restored, Extracted(r.cache, filetest::kSlots));

  DictCache back(4, false, false);
  back.cache.SetPelkAsString(1);
  ASSERT_CACHE(0, back.cache.Activate(1, nullptr));
  ASSERT_EQ(0, ReadInto(back.cache, Written(r.cache), err)) << err;
  EXPECT_EQ(restored, Extracted(back.cache, filetest::kSlots));
}

// A view reads an image's top level on past a nested level it cannot read
// (the cursor steps over the nested bytes by their field's size), so a
// field named after such a level is kept too, though the count of the
// image's fields stops at that level: a native item's nested level names a
// field past the table's end, and its next slot names the empty entry of a
// field given back before the file was written.
TEST(CacheFileOldTable, EmptyFieldEntryNamedPastABadNestedLevelIsKept) {
  Cache w(4);
  MoxMsg gone, inner, nest;
  gone.Append("GONE", int32_t(7));
  inner.Append("INNER", int32_t(8));
  nest.Append("NEST", &inner);
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.GONE", &gone, &h));
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.NEST", &nest, &h));
  const uint32_t empty = w.cache.FidIndex(w.cache.GetFidByName(0, "GONE", nullptr));
  ASSERT_CACHE(0, w.cache.Find("NATIVE.GONE", &h));
  ASSERT_CACHE(0, h.Delete());
  ASSERT_LT(empty + 1, w.cache.FidCount());
  Bytes b = Written(w.cache);
  const Layout l(b);
  const Layout::Item* item = ItemOf(l, b, "NATIVE.NEST", 4);
  ASSERT_NE(nullptr, item);
  const size_t imageAt = item->Body() + 4 + std::strlen("NATIVE.NEST") + 1;
  // NEST's slot word and the nested level's first word, then INNER's slot.
  ASSERT_EQ(w.cache.FidIndex(w.cache.GetFidByName(0, "NEST", nullptr)), Word(b, imageAt));
  SetWord(b, imageAt + 8, 0xFFFFu);
  const Bytes slot = {uint8_t(empty), uint8_t(empty >> 8), 0, 0};
  b.insert(b.begin() + item->Body() + item->bytes, slot.begin(), slot.end());
  SetWord(b, item->at + 8, item->bytes + 4);

  Cache r(4, false);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  const std::string restored = Extracted(r.cache, "NATIVE.NEST");
  MoxMsg fresh;
  fresh.Append("FRESH", "a new field");
  ASSERT_CACHE(0, r.cache.Insert("NATIVE.FRESH", &fresh, &h));
  EXPECT_NE(empty, r.cache.FidIndex(r.cache.GetFidByName(0, "FRESH", nullptr)));
  EXPECT_EQ(restored, Extracted(r.cache, "NATIVE.NEST"));
}

// The written file without its field table: names and fields cut out and
// their sizes in the header 0, as a file without fields has them.
void DropFieldTable(Bytes& b) {
  const Layout l(b);
  b.erase(b.begin() + l.namesAt, b.begin() + l.namesAt + l.names + l.fids);
  SetWord(b, 28, 0);
  SetWord(b, 32, 0);
}

// Makes the new field FRESH with an item of its own and gives its index.
uint32_t MakeFreshField(MoxCache& cache) {
  MoxMsg fresh;
  fresh.Append("FRESH", int32_t(1));
  MoxCacheMsg h;
  EXPECT_CACHE(0, cache.Insert("NATIVE.FRESH", &fresh, &h));
  return cache.FidIndex(cache.GetFidByName(0, "FRESH", nullptr));
}

// A slot of a restored image that names an index past the end of the
// file's table names no field, and a view stops there; once new fields grow
// the table past that index the slot would read as one of them. The slot
// is the top level's last one, or the first of a nested level.
TEST(CacheFileOldTable, SlotPastTheTableEndNamesNoFieldForGood) {
  struct {
    const char* label;
    const char* parent;
    const char* field;
    size_t slotAt;  // in the image: NEST's slot word, the nested level's first word, INNER's slot
  } cases[] = {
      {"top level", nullptr, "LAST", 16},
      {"nested level", "NEST", "INNER", 8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Cache w(4);
    MoxMsg inner, nest;
    inner.Append("INNER", int32_t(8));
    nest.Append("NEST", &inner);
    nest.Append("LAST", int32_t(9));
    MoxCacheMsg h;
    ASSERT_CACHE(0, w.cache.Insert("NATIVE.NEST", &nest, &h));
    const uint32_t past = w.cache.FidCount();
    Bytes b = Written(w.cache);
    const Layout l(b);
    const Layout::Item* item = ItemOf(l, b, "NATIVE.NEST", 4);
    ASSERT_NE(nullptr, item);
    const size_t slotAt = item->Body() + 4 + std::strlen("NATIVE.NEST") + 1 + k.slotAt;
    const uint32_t parent =
        k.parent ? w.cache.FidIndex(w.cache.GetFidByName(0, k.parent, nullptr)) : 0;
    ASSERT_EQ(w.cache.FidIndex(w.cache.GetFidByName(parent, k.field, nullptr)), Word(b, slotAt));
    SetWord(b, slotAt, past);

    Cache r(4, false);
    ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
    std::string err;
    ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
    const std::string restored = Extracted(r.cache, "NATIVE.NEST");
    ASSERT_EQ(past, MakeFreshField(r.cache));
    EXPECT_EQ(restored, Extracted(r.cache, "NATIVE.NEST"));
  }
}

// A file without fields keeps the reading cache's table, and the slots of
// its images name indexes past that table's end just the same.
TEST(CacheFileOldTable, SlotPastTheEndOfAKeptTableNamesNoFieldForGood) {
  Cache w(4);
  MoxMsg last;
  last.Append("LAST", int32_t(9));
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.LAST", &last, &h));
  Bytes b = Written(w.cache);
  ASSERT_NE(0u, Layout(b).fids);
  DropFieldTable(b);

  Cache r(4, false);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  const uint32_t past = r.cache.FidCount();
  const std::string restored = Extracted(r.cache, "NATIVE.LAST");
  ASSERT_EQ(past, MakeFreshField(r.cache));
  EXPECT_EQ(restored, Extracted(r.cache, "NATIVE.LAST"));
}

// A cache that held items before the read has given back the fields they
// alone named; a file without fields keeps that table, and a restored slot
// may name one of its empty entries. A view reads such a slot as a field
// without value, so the entry is kept: a field made later would take it and
// the slot would read as that field, and so on once written back.
TEST(CacheFileOldTable, SlotNamingAGivenBackEntryOfAKeptTableReadsTheSame) {
  Cache w(4);
  MoxMsg pair;
  pair.Append("A", int32_t(7));
  pair.Append("B", int32_t(9));
  MoxCacheMsg h;
  ASSERT_CACHE(0, w.cache.Insert("NATIVE.PAIR", &pair, &h));
  Bytes b = Written(w.cache);
  DropFieldTable(b);

  // The reading cache gives back its field 1 (field 2 is kept after it).
  Cache r(4);
  MoxMsg gone;
  gone.Append("GONE", int32_t(1));
  ASSERT_CACHE(0, r.cache.Insert("NATIVE.GONE", &gone, &h));
  ASSERT_EQ(1u, r.cache.FidIndex(r.cache.GetFidByName(0, "GONE", nullptr)));
  ASSERT_NE(nullptr, r.cache.GetFid(0, "KEEP", MOXMSG_INT, 0, 4, 0, 1, 0));
  ASSERT_CACHE(0, r.cache.Find("NATIVE.GONE", &h));
  ASSERT_CACHE(0, h.Delete());
  ASSERT_EQ(nullptr, r.cache.GetFidByName(0, "GONE", nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  const std::string restored = Extracted(r.cache, "NATIVE.PAIR");
  EXPECT_NE(1u, MakeFreshField(r.cache));
  EXPECT_EQ(restored, Extracted(r.cache, "NATIVE.PAIR"));

  // Written back with its table, the item reads the same again.
  Cache back(4, false);
  ASSERT_CACHE(0, back.cache.Activate(1, nullptr));
  ASSERT_EQ(0, ReadInto(back.cache, Written(r.cache), err)) << err;
  EXPECT_EQ(restored, Extracted(back.cache, "NATIVE.PAIR"));
}

INSTANTIATE_TEST_SUITE_P(Minors, CacheFileOld,
                         ::testing::Values(OldCase{0, false}, OldCase{0, true}, OldCase{1, false},
                                           OldCase{1, true}, OldCase{2, false}, OldCase{3, false},
                                           OldCase{4, false}));

// --- per-item templates

// A per-item template over the slots of the item's image, table words
// {field, offset past the slot word, next}, each new entry at the end of
// its bucket's chain.
void AttachTemplate(MoxCache& cache, MoxCacheMsg& h) {
  const uint32_t hash = uint32_t(cache.GetSettings().templateHashSize);
  std::vector<uint32_t> table(hash, 0);
  uint32_t covered = 0;
  MoxCacheField f(&h);
  for (uint32_t e = f.First(); e == 0; e = f.Next()) {
    const uint32_t at = uint32_t(table.size());
    table.insert(table.end(), {f.FidIndex(), uint32_t(f.Value() - h.Image()), 0});
    uint32_t* link = &table[moxcache::Bucket(f.FidIndex(), hash)];
    while (*link) link = &table[*link + 2];
    *link = at;
    covered += f.Fid()->size + f.Fid()->hintSize + 4;
  }
  const uint32_t bytes = uint32_t(16 + 4 * table.size());
  uint32_t* t = static_cast<uint32_t*>(std::malloc(bytes));
  t[0] = t[1] = bytes;
  t[2] = uint32_t(table.size());
  t[3] = covered;
  std::memcpy(t + 4, table.data(), 4 * table.size());
  h.Item()->itemTemplate = reinterpret_cast<MoxCacheItemTemplate*>(t);
}

struct TemplateCase {
  const char* label;
  // Damage to the table words (word 0 is the first bucket).
  std::function<void(std::vector<uint32_t>&, uint32_t hash)> damage;
};
void PrintTo(const TemplateCase& k, std::ostream* os) { *os << k.label; }

class CacheFileTemplate : public ::testing::TestWithParam<TemplateCase> {};

// The mixed cache's file with one more Pelkline slot item, of fields
// without hint, whose template is attached; marked as a text cache's file
// (whose templates are kept).
constexpr const char* kTemplated = "PELK.TEMPLATED";
Bytes WithTemplate() {
  DictCache w;
  filetest::FillMixed(w.cache, false);
  MoxMsg m;
  filetest::PelkImage(m, 0, "^3|abc^-1|xy");
  MoxCacheMsg h;
  EXPECT_CACHE(0, w.cache.Insert(kTemplated, &m, &h));
  AttachTemplate(w.cache, h);
  Bytes b = Written(w.cache);
  b[80] = 1;
  return b;
}

TEST_P(CacheFileTemplate, IsKeptWhenItFitsItsItemElseBuiltAgain) {
  Bytes b = WithTemplate();
  MoxCacheMsg h;
  const Layout l(b);
  const Layout::Item* slots = ItemOf(l, b, kTemplated, 4);
  ASSERT_NE(nullptr, slots);
  const uint32_t words = slots->templateBytes / 4;
  ASSERT_EQ(79u + 2 * 3, words);
  const size_t tableAt = slots->Body() + slots->bytes + slots->userData;
  std::vector<uint32_t> table(words);
  for (uint32_t i = 0; i < words; ++i) table[i] = Word(b, tableAt + 4 * i);
  const std::vector<uint32_t> written = table;
  GetParam().damage(table, 79);
  for (uint32_t i = 0; i < words; ++i) SetWord(b, tableAt + 4 * i, table[i]);

  DictCache r(4, true);
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  ASSERT_CACHE(0, r.cache.Find(kTemplated, &h));
  // A template that does not fit is dropped and built again from the image:
  // either way the item ends with the template as written.
  const uint32_t* t = reinterpret_cast<const uint32_t*>(h.Item()->itemTemplate);
  ASSERT_NE(nullptr, t);
  const uint32_t bytes = 16 + 4 * words;
  EXPECT_EQ(bytes, t[0]);
  EXPECT_EQ(bytes, t[1]);
  EXPECT_EQ(words, t[2]);
  // Restored, it covers the image; built again, the sum of its slots.
  EXPECT_EQ(h.ImageLength(), t[3]);
  EXPECT_EQ(0, std::memcmp(t + 4, written.data(), 4 * words));
  // The other slot item had none: it is given one built from its image.
  MoxCacheMsg other;
  ASSERT_CACHE(0, r.cache.Find(filetest::kSlots, &other));
  const uint32_t* built = reinterpret_cast<const uint32_t*>(other.Item()->itemTemplate);
  ASSERT_NE(nullptr, built);
  EXPECT_EQ(79u + 3 * 3, built[2]);
  EXPECT_EQ(bytes + built[0], r.cache.TemplateBytes());
  // Written again, the template goes out as it came in.
  const Bytes again = Written(r.cache);
  const Layout l2(again);
  const Layout::Item* back = ItemOf(l2, again, kTemplated, 4);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(words * 4, back->templateBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFileTemplate,
    ::testing::Values(
        TemplateCase{"as_written", [](std::vector<uint32_t>&, uint32_t) {}},
        TemplateCase{"bucket_outside_the_table",
                     [](std::vector<uint32_t>& t, uint32_t hash) {
                       for (uint32_t i = 0; i < hash; ++i)
                         if (t[i]) t[i] = uint32_t(t.size());
                     }},
        TemplateCase{"bucket_between_entries",
                     [](std::vector<uint32_t>& t, uint32_t hash) {
                       for (uint32_t i = 0; i < hash; ++i)
                         if (t[i]) t[i] += 1;
                     }},
        TemplateCase{"chain_loops", [](std::vector<uint32_t>& t, uint32_t hash) { t[hash + 2] = hash; }},
        TemplateCase{"entry_in_another_bucket",
                     [](std::vector<uint32_t>& t, uint32_t hash) {
                       for (uint32_t i = 0; i < hash; ++i)
                         if (t[i] == hash) {
                           t[(i + 1) % hash] = hash;
                           t[i] = 0;
                           break;
                         }
                     }},
        TemplateCase{"offset_past_the_image", [](std::vector<uint32_t>& t, uint32_t hash) { t[hash + 1] = 4000; }},
        TemplateCase{"offset_on_another_slot",
                     [](std::vector<uint32_t>& t, uint32_t hash) { t[hash + 1] = t[hash + 4]; }},
        TemplateCase{"unknown_field", [](std::vector<uint32_t>& t, uint32_t hash) { t[hash] = 60000; }},
        TemplateCase{"field_zero", [](std::vector<uint32_t>& t, uint32_t hash) { t[hash] = 0; }}));

TEST(CacheFileTemplates, SkippedWithoutPerItemTemplates) {
  const Bytes b = WithTemplate();
  MoxCacheMsg h;
  DictCache r(4, false, false);
  r.cache.SetPerItemTemplates(0);
  ASSERT_CACHE(0, r.cache.Activate(1, nullptr));
  std::string err;
  ASSERT_EQ(0, ReadInto(r.cache, b, err)) << err;
  EXPECT_EQ(Layout(b).items.size(), r.cache.ItemCount());
  ASSERT_CACHE(0, r.cache.Find(kTemplated, &h));
  EXPECT_EQ(nullptr, h.Item()->itemTemplate);
  EXPECT_EQ(0u, r.cache.TemplateBytes());
}

}  // namespace
