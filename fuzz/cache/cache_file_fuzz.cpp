// An arbitrary cache database file, through a memory file descriptor:
// verified and read into caches activated for restoring, one fresh with 4
// bytes of user data and the default settings, one with 16 bytes, field
// lists and per-item templates off, that held an item before the read. Whatever a read accepts must walk,
// extract, keep extracting the same after new fields are made and a
// restored item is replaced, take new Pelkline images on its restored field
// lists (which grows their records) and be written again into a file that
// reads back whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mox/MoxLog.h"
#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/MoxCacheView.h"

#include "../pelk/fuzz_dict.h"
#include "cache_fuzz_input.h"

namespace {

struct MemFd {
  MemFd() : fd(memfd_create("q3cachefilefuzz", MFD_CLOEXEC)) {}
  ~MemFd() { close(fd); }
  int fd;
};

MoxLog& Log() {
  static MoxLog* log = CacheFuzzLog("BAD_RECORD");
  return *log;
}

void Activate(MoxCache& cache, bool plain) {
  if (plain) {
    cache.SetPelkWithFlist(0);
    cache.SetPerItemTemplates(0);
  }
  cache.SetMsgsHashSize(61);
  cache.SetFidsHashSize(31);
  cache.SetFidArrayInit(4);
  cache.SetPelkDictionary(&pelk_fuzz::Dict());
  cache.Activate(1, nullptr);
}

// What each item shows, by subject: its fields as the cursor walks them
// and its extract.
using Shown = std::map<std::string, std::string>;

// Walks and extracts every item; records what each shows when asked.
void Walk(MoxCache& cache, Shown* shown = nullptr) {
  std::vector<char> out(16000);
  MoxCacheMsg h;
  uint32_t items = 0;
  for (MoxErr e = h.First(&cache); e.code == 0 || e.code == 5; e = h.Next()) {
    ++items;
    CacheFuzzCheck(h.Image() + h.ImageLength() <=
                   reinterpret_cast<char*>(h.Item()) + h.Item()->allocated);
    std::string seen;
    MoxCacheField f(&h);
    for (uint32_t r = f.First(); r == 0; r = f.Next()) {
      CacheFuzzCheck(f.Value() >= h.Image() && f.End() <= h.Image() + h.ImageLength());
      if (shown) {
        const MoxCacheFid* fid = f.Fid();
        seen += f.Name();
        seen += '/' + std::to_string(fid->type) + '/' + std::to_string(fid->size) + '/' +
                std::to_string(fid->hintType) + '/' + std::to_string(fid->hintSize) + ' ';
      }
    }
    char* p = out.data();
    MoxMsg msg;
    const MoxErr extracted = h.MsgData(p, &msg, nullptr, -1);
    if (shown == nullptr) continue;
    seen += "| " + std::to_string(extracted.code) + ' ' + std::to_string(h.LastExtraction()) + ' ';
    seen.append(out.data(), p);
    if (h.LastExtraction() == MOXMSG_KIND_NATIVE) {
      const char* packed = msg.Packed();
      if (packed) seen.append(packed, msg.PackSize());
    }
    (*shown)[h.Subject()] = seen;
  }
  CacheFuzzCheck(items == cache.ItemCount());
  CacheFuzzCheck(CacheFuzzNoUpdateState(cache));
}

// Makes new fields after a read: a restored native item is replaced (what
// only it counted is given back), then messages of fields no file names,
// a nested level among them, until a new field goes past the end of the
// table, so every entry given back is taken again. Returns the subjects
// written.
std::set<std::string> NewFields(MoxCache& cache) {
  std::set<std::string> written;
  MoxCacheMsg h;
  for (MoxErr e = h.First(&cache); e.code == 0 || e.code == 5; e = h.Next()) {
    if (h.Item()->kindRecord == 0 && h.ImageLength() != 0) {
      written.insert(h.Subject());
      break;
    }
  }
  if (!written.empty()) {
    MoxMsg m;
    m.Append("FUZZ_NEW_REPLACED", int32_t(1));
    cache.Insert(written.begin()->c_str(), &m, &h);
  }
  const uint32_t used = cache.FidCount();
  for (uint32_t batch = 0; batch < 16 && cache.FidCount() <= used; ++batch) {
    MoxMsg inner, outer;
    inner.Append("FUZZ_NEW_INNER", int32_t(2));
    outer.Append(("FUZZ_NEW_NEST_" + std::to_string(batch)).c_str(), &inner);
    for (uint32_t i = 0; i < 32; ++i)
      outer.Append(("FUZZ_NEW_" + std::to_string(batch) + '_' + std::to_string(i)).c_str(),
                   int32_t(i));
    const std::string subject = "FUZZ.NEW." + std::to_string(batch);
    written.insert(subject);
    if (cache.Insert(subject.c_str(), &outer, &h).code != 0) break;
  }
  return written;
}

// An initial image on each of the first restored Pelkline field lists,
// with fields their records may not hold yet.
void Grow(MoxCache& cache) {
  uint32_t grown = 0;
  for (uint32_t i = 1; i < cache.RidCount() && grown < 8; ++i) {
    const MoxCacheRid* r = cache.RidAt(i);
    if ((r->kindName >> 30) != 1) continue;
    ++grown;
    std::string text = "\x1C" "340\x1FXX\x1DIBM\x1F" + std::to_string(r->recordId) +
                       "\x1F" "0\x1E" "1\x1F" "5\x1E" "3\x1F" "abc\x1E" "6\x1F" "1.5\x1E" "32\x1F"
                       "7\x1E-2\x1F" "2.5\x1E" "22\x1F" "3\x1C";
    MoxMsg m;
    m.AttachPelkDictionary(&pelk_fuzz::Dict());
    if (m.UnPack(reinterpret_cast<unsigned char*>(&text[0]), uint32_t(text.size())).code != 0)
      continue;
    MoxCacheMsg h;
    cache.Insert(("FUZZ.GROW." + std::to_string(i)).c_str(), &m, &h);
  }
}

// Leaves the cache as one that held items before: the fields of an item
// deleted are given back, a kept field after them keeps their entries
// inside the table.
void UsedBefore(MoxCache& cache) {
  MoxMsg m;
  m.Append("FUZZ_USED_A", int32_t(1));
  m.Append("FUZZ_USED_B", int32_t(2));
  MoxCacheMsg h;
  if (cache.Insert("FUZZ.USED", &m, &h).code != 0) return;
  cache.GetFid(0, "FUZZ_USED_KEPT", MOXMSG_INT, 0, 4, 0, 1, 0);
  if (cache.Find("FUZZ.USED", &h).code == 0) h.Delete();
}

void OneCache(const uint8_t* data, size_t size, uint32_t userData, bool plain) {
  MemFd in;
  if (in.fd < 0 || (size && write(in.fd, data, size) != ssize_t(size))) return;
  char err[MoxCache::kErrTextSize];
  {
    MoxCache cache(userData, &Log());
    Activate(cache, plain);
    lseek(in.fd, 0, SEEK_SET);
    const MoxErr verified = cache.Verify(in.fd, err);
    CacheFuzzCheck(verified.code == 0 || verified.code == 9);
    CacheFuzzCheck(cache.ItemCount() == 0);
  }
  MoxCache cache(userData, &Log());
  Activate(cache, plain);
  if (plain) UsedBefore(cache);
  lseek(in.fd, 0, SEEK_SET);
  const MoxErr read = cache.Read(in.fd, err);
  CacheFuzzCheck(read.code == 0 || read.code == 9 || read.code == 12);
  Shown before, after;
  Walk(cache, &before);
  if (read.code == 9) return;
  // A restored item extracts the same whatever fields are made after it.
  const std::set<std::string> written = NewFields(cache);
  Walk(cache, &after);
  for (const auto& item : before)
    if (written.count(item.first) == 0) CacheFuzzCheck(after[item.first] == item.second);
  Grow(cache);
  Walk(cache);

  MemFd again;
  CacheFuzzCheck(cache.Write(again.fd, err).code == 0);
  MoxCache back(userData, &Log());
  Activate(back, plain);
  lseek(again.fd, 0, SEEK_SET);
  const MoxErr reread = back.Read(again.fd, err);
  CacheFuzzCheck(reread.code == 0 || reread.code == 12);
  CacheFuzzCheck(back.ItemCount() == cache.ItemCount());
  Walk(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  OneCache(data, size, 4, false);
  OneCache(data, size, 16, true);
  return 0;
}
