// The cache against a model on random schedules: inserts that grow and move
// items, merges, field-list and per-item template growth, deletes, unlinks
// and walks kept across steps, with unlink callbacks of both forms making
// random calls of their own (nested a few deep), database writes and reads
// whose write and read callbacks make random calls too, and caches destroyed
// under the handles kept on them. Checked at every callback: the subject and the
// new block are the item's as it is (read, so that a freed block shows
// under AddressSanitizer), and the item itself is refused; after every step:
// the last block each callback named is where the item is, a walk sees
// exactly the modelled subjects, and each item holds what was last written
// to it.
//
// A fixed set of seeds runs here; Q3_CACHE_MODEL_FIRST, Q3_CACHE_MODEL_SEEDS
// and Q3_CACHE_MODEL_STEPS run others (scripts/cache_model_seeds.sh runs
// thousands), and Q3_CACHE_MODEL_LIST prints each failing seed as
// "FAILED-SEED <setup> <seed>": add it to kOnceFailed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/pelk_text_helpers.h"

using namespace cachetest;

namespace {

enum class Setup { kNative, kSlots, kPerItem, kFieldLists };
const char* Name(Setup s) {
  switch (s) {
    case Setup::kNative:
      return "native";
    case Setup::kSlots:
      return "slots";
    case Setup::kPerItem:
      return "peritem";
    case Setup::kFieldLists:
      return "fieldlists";
  }
  return "?";
}

constexpr int kSubjects = 10;
constexpr int kMaxDepth = 3;
// Pelkline fields used: narrow ones, and HEADLINE (1200 bytes) to grow items.
const int kPelkIds[] = {pelktext::kBid,
                        pelktext::kAsk,
                        pelktext::kNews,
                        pelktext::kAfter,
                        pelktext::kFirstSmall,
                        pelktext::kFirstSmall + 1,
                        pelktext::kFirstSmall + 2,
                        pelktext::kHeadline};

std::string SubjectName(int i) { return "M." + std::to_string(i); }
// The token a subject's user data holds once the model has seen it made.
uint32_t Token(const char* subject) {
  return subject[0] == 'M' && subject[1] == '.' ? uint32_t(std::atoi(subject + 2)) + 1 : 0;
}

struct Run {
  // files: database writes and reads among the calls (the schedules kept
  // from before they were have none).
  Run(Setup setup, uint32_t seed, bool files) : setup(setup), rng(seed), files(files) { Fresh(); }

  void Fresh() {
    c = Made(false);
    items.clear();
  }
  // A cache of the setup, activated (to be restored from a file, or not),
  // with the write callback.
  std::unique_ptr<Cache> Made(bool restoring) {
    auto made = std::make_unique<Cache>(4, false);
    MoxCache& k = made->cache;
    if (setup != Setup::kNative) {
      k.SetPelkAsString(1);
      k.SetPelkWithFlist(setup == Setup::kFieldLists ? 1 : 0);
      k.SetPerItemTemplates(setup == Setup::kPerItem ? 1 : 0);
      EXPECT_CACHE(0, k.SetPelkDictionary(&dict.dict));
    }
    EXPECT_CACHE(0, k.Activate(restoring ? 1 : 0, nullptr));
    k.SetWriteDBCallback(&Run::Writing, this);
    return made;
  }

  // --- what the model knows of an item
  struct Item {
    bool known = true;  // else its content is not checked until rewritten
    std::vector<std::pair<std::string, std::string>> written;  // by the last call on it
    bool native = false;                                       // a native image (else Pelkline)
  };

  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  bool Chance(uint32_t percent) { return Pick(100) < percent; }

  std::string Value(bool wide) {
    std::string v = "v" + std::to_string(++serial % 1000);
    if (wide) v += std::string(Pick(3) == 0 ? 1100 : 40, char('a' + Pick(26)));
    return v;
  }

  // A random image or update for the setup; written gets what it sets.
  struct Message {
    MoxMsg native;
    std::unique_ptr<pelktext::Msg> pelk;
    MoxMsg* msg() { return pelk ? &pelk->msg : &native; }
  };
  void Make(Message& m, std::vector<std::pair<std::string, std::string>>& written, bool native,
            int flist) {
    const uint32_t count = 1 + Pick(4);
    if (native) {
      std::set<uint32_t> used;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t f = Pick(8);
        if (!used.insert(f).second) continue;
        const std::string name = "F" + std::to_string(f);
        const std::string v = Value(Chance(20));
        m.native.Append(name.c_str(), v.c_str());
        written.push_back({name, v});
      }
      return;
    }
    std::string text;
    std::set<int> used;
    for (uint32_t i = 0; i < count; ++i) {
      const int id = kPelkIds[Pick(sizeof kPelkIds / sizeof kPelkIds[0])];
      if (!used.insert(id).second) continue;
      const uint16_t width = dict.table[id].size;
      std::string v = Value(false);
      if (id == pelktext::kHeadline) v += std::string(Pick(2) ? 900 : 20, 'h');
      if (v.size() > width - 1u) v.resize(width - 1u);
      text += "^" + std::to_string(id) + "|" + v;
      written.push_back({std::to_string(id), v});
    }
    m.pelk = std::make_unique<pelktext::Msg>(dict.dict, flist, text);
    EXPECT_EQ(0, m.pelk->result.code);
  }

  static std::string Printed(MoxMsg& m) {
    std::string out;
    MoxField f;
    for (MoxErr e = f.First(&m); e.code == 0; e = f.Next())
      out += std::string(f.Name()) + ":" + std::to_string(int(f.Type())) + "/" +
             std::to_string(f.Size()) + " ";
    return out;
  }

  // Every field written by the last call on a known item reads back.
  void CheckContent(const std::string& subject, MoxCacheMsg& h) {
    const Item& item = items[subject];
    if (!item.known) return;
    if (item.native) {
      MoxMsg got;
      ASSERT_CACHE(0, h.MsgDataMoxMsg(&got, nullptr)) << subject;
      for (const auto& w : item.written) {
        char* text = nullptr;
        ASSERT_EQ(0, got.Get(w.first.c_str(), text).code) << subject << " " << w.first << "\n"
                                                          << Printed(got);
        EXPECT_EQ(w.second, text) << subject << " " << w.first;
      }
      return;
    }
    const std::string image(h.Image(), h.ImageLength());
    for (const auto& w : item.written)
      EXPECT_NE(std::string::npos, image.find(w.second)) << subject << " field " << w.first;
  }

  // --- the calls, at any depth

  // The items whose callbacks run, innermost last, by subject; chained
  // when a Find of the subject comes to that item (not when it was unlinked
  // or is being built new).
  struct Running {
    std::string subject;
    bool chained;
  };
  std::vector<Running> held;
  bool Held(const std::string& s) const {
    for (const Running& r : held)
      if (r.chained && r.subject == s) return true;
    return false;
  }
  // An Insert is refused on a held item and on a new one being built, and
  // of a new subject while a file is read.
  bool InsertRefused(const std::string& s) const {
    return Held(s) || (!held.empty() && building.count(s)) || (readingFile && !items.count(s));
  }

  void Insert(int depth) { Insert(depth, SubjectName(int(Pick(kSubjects)))); }
  void Insert(int depth, const std::string& s) {
    const bool existed = items.count(s) != 0;
    Message m;
    std::vector<std::pair<std::string, std::string>> written;
    const int flist = setup == Setup::kFieldLists ? 11 + int(Pick(3)) : 0;
    // Native images among Pelkline ones too.
    const bool native = setup == Setup::kNative || Chance(15);
    Make(m, written, native, flist);
    MoxCacheMsg h;
    const bool refused = InsertRefused(s);
    if (!existed) building.insert(s);
    const uint32_t movesBefore = movesOf[s];
    const MoxErr e = c->cache.Insert(s.c_str(), m.msg(), &h);
    if (!existed) building.erase(s);
    // The first form is told of each move: one Insert that moved its item
    // twice or more.
    if (form == 1 && movesOf[s] - movesBefore >= 2) ++twiceMoved;
    Note(depth, "insert " + s + " " + std::to_string(e.code) + Fields(written));
    if (refused) {
      EXPECT_CACHE(12, e) << "insert of " << s << " inside its own callback";
      return;
    }
    if (e.code == 0 || e.code == 4 || e.code == 5) {
      EXPECT_EQ(existed ? 1 : 0, e.code == 0 ? 0 : 1) << s;
      const uint32_t token = Token(s.c_str());
      std::memcpy(h.UserData(), &token, 4);
      Item& item = items[s];
      item.known = true;
      item.native = native;
      item.written = written;
      touchedDuringWrite.insert(s);
      return;
    }
    EXPECT_FALSE(held.empty()) << "insert of " << s << " failed outside a callback: " << e.code;
    EXPECT_CACHE(12, e);
    // A refused insert changes nothing.
  }

  void Update(int depth) {
    const std::string s = SubjectName(int(Pick(kSubjects)));
    MoxCacheMsg h;
    const MoxErr found = c->cache.Find(s.c_str(), &h);
    if (Held(s)) {
      EXPECT_CACHE(12, found);
      return;
    }
    if (found.code != 0) {
      EXPECT_EQ(items.count(s) ? 5 : 2, found.code) << s;
      return;
    }
    Message m;
    std::vector<std::pair<std::string, std::string>> written;
    Item& item = items[s];
    Make(m, written, item.native, setup == Setup::kFieldLists ? 11 + int(Pick(3)) : 0);
    touchedDuringWrite.insert(s);
    const MoxErr e = h.Update(m.msg(), nullptr);
    Note(depth, "update " + s + " " + std::to_string(e.code) + Fields(written));
    // A native merge keeps each field's slot: what it writes is not modelled.
    if (item.native && e.code == 0) {
      item.known = false;
      return;
    }
    // A field-list update drops the fields its list lacks.
    if (setup == Setup::kFieldLists && e.code == 0) {
      item.known = false;
      return;
    }
    if (e.code == 0 || e.code == 17) {
      item.written.insert(item.written.end(), written.begin(), written.end());
      // A later write of the same field replaces the earlier.
      std::map<std::string, std::string> last;
      for (const auto& w : item.written) last[w.first] = w.second;
      item.written.assign(last.begin(), last.end());
      return;
    }
    EXPECT_FALSE(held.empty()) << "update of " << s << " failed outside a callback: " << e.code
                               << "\n" << trail;
    item.known = false;
  }

  void Remove(bool unlink) {
    const std::string s = SubjectName(int(Pick(kSubjects)));
    MoxCacheMsg h;
    const MoxErr found = c->cache.Find(s.c_str(), &h);
    Note(int(held.size()),
         std::string(unlink ? "unlink " : "delete ") + s + " " + std::to_string(found.code));
    if (Held(s)) {
      EXPECT_CACHE(12, found);
      return;
    }
    if (found.code != 0 && found.code != 5) return;
    if (unlink) {
      EXPECT_CACHE(0, h.Unlink());
      // Out of the chain, the item is the handle's: Delete frees it.
      removing[s] = h.UserData();
      items.erase(s);
      EXPECT_CACHE(0, h.Delete());
      removing.erase(s);
    } else {
      EXPECT_CACHE(0, h.Delete());
      items.erase(s);
    }
    moved.erase(s);
    removals.push_back(s);
  }

  // A step of a kept walk: the item it comes to is one the model has.
  void Walk() {
    MoxCacheMsg& w = *kept[Pick(kept.size())];
    const MoxErr e = w.Item() && w.Cache() ? w.Next() : w.First(&c->cache);
    Note(int(held.size()),
         "walk " + std::to_string(e.code) + " " + (e.code == 0 || e.code == 5 ? w.Subject() : ""));
    if (e.code == 0 || e.code == 5) {
      const std::string s = w.Subject();
      EXPECT_TRUE(items.count(s)) << "walk came to " << s;
    }
  }

  // --- database files

  // Writes the cache, its write callback making random calls. The file reads
  // back whole: each item once, with its own user data, and among them every
  // item there before and after that no call removed meanwhile, but for
  // those whose callbacks run around the write (it passes over them).
  // Returns the file, or an empty one when it failed.
  std::vector<char> WriteFile(int depth) {
    std::set<std::string> required;
    for (const auto& i : items) required.insert(i.first);
    for (const Running& r : held) required.erase(r.subject);
    const size_t goneBefore = removals.size();
    const int fd = memfd_create("q3cachemodel", MFD_CLOEXEC);
    char text[MoxCache::kErrTextSize];
    const MoxErr e = c->cache.Write(fd, text);
    Note(depth, "write " + std::to_string(e.code) + " " + text);
    EXPECT_CACHE(0, e) << text;
    for (size_t i = goneBefore; i < removals.size(); ++i) required.erase(removals[i]);
    std::vector<char> bytes;
    const off_t size = lseek(fd, 0, SEEK_END);
    if (e.code == 0 && size > 0) {
      bytes.resize(size_t(size));
      EXPECT_EQ(ssize_t(size), pread(fd, bytes.data(), bytes.size(), 0));
    }
    ::close(fd);
    std::unique_ptr<Cache> back = Made(true);
    const std::set<std::string> read = ReadInto(back->cache, bytes, depth);
    for (const std::string& s : required)
      if (items.count(s)) EXPECT_TRUE(read.count(s)) << s << " left out of the file\n" << trail;
    return bytes;
  }
  // Reads a file into a cache; the subjects found by a walk after it.
  std::set<std::string> ReadInto(MoxCache& cache, const std::vector<char>& bytes, int depth) {
    const int fd = memfd_create("q3cachemodel", MFD_CLOEXEC);
    EXPECT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
    lseek(fd, 0, SEEK_SET);
    char text[MoxCache::kErrTextSize];
    const MoxErr e = cache.Read(fd, text);
    ::close(fd);
    Note(depth, "read " + std::to_string(e.code) + " " + text);
    EXPECT_CACHE(0, e) << text;
    std::set<std::string> walked;
    MoxCacheMsg w;
    for (MoxErr step = w.First(&cache); step.code == 0 || step.code == 5; step = w.Next()) {
      EXPECT_TRUE(walked.insert(w.Subject()).second) << w.Subject() << " read twice";
      uint32_t token;
      std::memcpy(&token, w.UserData(), 4);
      EXPECT_EQ(Token(w.Subject()), token) << w.Subject();
    }
    EXPECT_EQ(walked.size(), cache.ItemCount());
    return walked;
  }
  // Writes the cache, then reads the file into a new cache that takes its
  // place, the read callback making random calls on it.
  void WriteAndRestore() {
    const std::vector<char> bytes = WriteFile(0);
    if (bytes.empty()) return;
    const std::map<std::string, Item> before = items;
    c.reset();
    c = Made(true);
    SetForm();
    c->cache.SetReadDBCallback(&Run::Reading, this);
    items.clear();
    restoredFrom = &before;
    readingFile = true;
    const int fd = memfd_create("q3cachemodel", MFD_CLOEXEC);
    EXPECT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
    lseek(fd, 0, SEEK_SET);
    char text[MoxCache::kErrTextSize];
    const MoxErr e = c->cache.Read(fd, text);
    ::close(fd);
    readingFile = false;
    restoredFrom = nullptr;
    moved.clear();  // blocks of the cache that went
    Note(0, "restore " + std::to_string(e.code) + " " + text);
    EXPECT_CACHE(0, e) << text;
    c->cache.SetReadDBCallback(nullptr, nullptr);
  }
  static int Writing(void* userData, char*&, int&, void* self) {
    Run* r = static_cast<Run*>(self);
    const std::string s = static_cast<char*>(userData) + 4;
    r->Note(int(r->held.size()), "write callback " + s);
    r->CallFrom(s);
    return 1;  // no serialised user data
  }
  static int Reading(MoxCache* cache, void* userData, char*, int, uint32_t, void* self) {
    Run* r = static_cast<Run*>(self);
    EXPECT_EQ(&r->c->cache, cache);
    const std::string s = static_cast<char*>(userData) + 4;
    r->Note(int(r->held.size()), "read callback " + s);
    // The item is the file's: its content is known when it was known before
    // the write and no call changed it since.
    Item item;
    item.known = false;
    if (r->restoredFrom) {
      const auto was = r->restoredFrom->find(s);
      if (was != r->restoredFrom->end()) item = was->second;
    }
    // One a call changed after it was written: the file may hold either,
    // and the item says which kind it is.
    if (r->touchedDuringWrite.count(s)) {
      item.known = false;
      const MoxCacheData* data = reinterpret_cast<const MoxCacheData*>(
          static_cast<char*>(userData) - sizeof(MoxCacheData));
      item.native = (data->kindRecord >> 30) != moxcache::kKindPelk;
    }
    r->items[s] = item;
    r->CallFrom(s);
    return 0;
  }
  // Random calls from inside a callback holding the item of s.
  void CallFrom(const std::string& s) {
    if (checking || int(held.size()) >= kMaxDepth) return;
    held.push_back({s, true});
    if (Chance(20)) Insert(int(held.size()), s);
    for (uint32_t n = Pick(4); n > 0; --n) Call(int(held.size()));
    held.pop_back();
  }

  void Call(int depth) {
    switch (Pick(files && !readingFile ? 10 : 9)) {
      case 9:
        if (depth == 0 && Chance(50))
          WriteAndRestore();
        else
          WriteFile(depth);
        break;
      case 0:
      case 1:
      case 2:
        Insert(depth);
        break;
      case 3:
      case 4:
        Update(depth);
        break;
      case 5:
        Remove(false);
        break;
      case 6:
        Remove(true);
        break;
      case 7:
        Walk();
        break;
      case 8: {
        // A kept handle bound, or copied from another.
        MoxCacheMsg& k = *kept[Pick(kept.size())];
        if (Chance(50)) {
          const std::string s = SubjectName(int(Pick(kSubjects)));
          const MoxErr e = c->cache.Find(s.c_str(), &k);
          Note(int(held.size()), "find " + s + " " + std::to_string(e.code));
          if (Held(s)) EXPECT_CACHE(12, e);
        } else {
          k.Copy(kept[Pick(kept.size())].get());
        }
        break;
      }
    }
  }

  // The calls of the current step, for the messages of a failure.
  std::string trail;
  void Note(int depth, const std::string& what) {
    trail += std::string(size_t(depth) * 2, ' ') + what + "\n";
  }
  static std::string Fields(const std::vector<std::pair<std::string, std::string>>& written) {
    std::string out;
    for (const auto& w : written) out += " " + w.first + "=" + w.second.substr(0, 8);
    return out;
  }

  // --- the callbacks

  void Told(char* subject, void* oldData, void* newData, MoxCacheMsg* handle) {
    const std::string s = subject;  // read: the subject is the item's
    Note(int(held.size()),
         std::string(handle ? "handle form " : "first form ") + s + (newData ? " moved" : " gone"));
    const uint32_t token = Token(subject);
    uint32_t in;
    const auto unlinked = removing.find(s);
    const bool chained =
        newData ? !building.count(s) : unlinked == removing.end() || unlinked->second != oldData;
    if (newData) {
      std::memcpy(&in, newData, 4);  // read: the block is the item's
      EXPECT_TRUE(in == token || in == 0) << s << " names a block of another item";
      moved[s] = reinterpret_cast<uintptr_t>(newData);
      ++movesOf[s];
    } else {
      std::memcpy(&in, oldData, 4);  // deleted or unlinked: the block is still there
      EXPECT_TRUE(in == token || in == 0) << s;
      moved.erase(s);
    }
    // Refused, or not found out of its chain.
    MoxCacheMsg probe;
    EXPECT_CACHE(chained ? 12 : 2, c->cache.Find(subject, &probe))
        << s << " found in its own callback";
    // The handle is refused while bound to the item; an Insert that failed
    // after moving its item has let go of it (answering 1).
    if (handle) {
      const MoxErr e = handle->Update(&empty, nullptr);
      if (e.code == 1)
        EXPECT_EQ(nullptr, handle->Item()) << s;
      else
        EXPECT_CACHE(12, e) << s << "\n" << trail;
    }
    // The checks' own walk lengthens items too: their callbacks call nothing.
    if (checking || int(held.size()) >= kMaxDepth) return;
    held.push_back({s, chained});
    // The item's own subject, refused whether the item is chained or new.
    if (chained || building.count(s)) {
      if (Chance(20)) Insert(int(held.size()), s);
    }
    for (uint32_t n = Pick(4); n > 0; --n) Call(int(held.size()));
    held.pop_back();
  }
  static void First(char* subject, void* oldData, void* newData, void* self) {
    static_cast<Run*>(self)->Told(subject, oldData, newData, nullptr);
  }
  static void Second(char* subject, void* oldData, void* newData, MoxCacheMsg* handle, void* self) {
    static_cast<Run*>(self)->Told(subject, oldData, newData, handle);
  }

  // --- one step and the checks after it

  void SetForm() {
    switch (form) {
      case 0:
        c->cache.SetUnlinkCallback(static_cast<MoxCacheUnlinkFn>(nullptr), nullptr);
        break;
      case 1:
        c->cache.SetUnlinkCallback(&Run::First, this);
        break;
      case 2:
        c->cache.SetUnlinkCallback(&Run::Second, this);
        break;
    }
  }

  void Step() {
    form = Pick(3);
    SetForm();
    moved.clear();
    touchedDuringWrite.clear();
    removals.clear();
    if (!std::getenv("Q3_CACHE_MODEL_TRAIL")) trail.clear();
    {
      std::string keys;
      for (const auto& i : items) keys += " " + i.first;
      Note(0, "-- step" + keys);
    }
    if (Chance(1)) {
      // The cache goes under the kept handles, which it releases.
      Note(0, "cache anew");
      c.reset();
      for (auto& k : kept) {
        EXPECT_EQ(nullptr, k->Cache());
        EXPECT_CACHE(1, k->Next());
      }
      Fresh();
      return;
    }
    Call(0);
    Check();
  }

  void Check() {
    SCOPED_TRACE("the step:\n" + trail);
    checking = true;
    // Each item told of a move is in the block last named.
    for (const auto& m : moved) {
      MoxCacheMsg h;
      const int found = c->cache.Find(m.first.c_str(), &h).code;
      if (found != 0 && found != 5) continue;  // made anew since
      EXPECT_EQ(m.second, reinterpret_cast<uintptr_t>(h.UserData()))
          << m.first << ": the last block named is not the item's";
    }
    std::set<std::string> walked;
    MoxCacheMsg w;
    for (MoxErr e = w.First(&c->cache); e.code == 0 || e.code == 5; e = w.Next()) {
      EXPECT_TRUE(walked.insert(w.Subject()).second) << w.Subject() << " walked twice";
      uint32_t token;
      std::memcpy(&token, w.UserData(), 4);
      EXPECT_EQ(Token(w.Subject()), token) << w.Subject();
      CheckContent(w.Subject(), w);
    }
    std::set<std::string> modelled;
    for (const auto& i : items) modelled.insert(i.first);
    EXPECT_EQ(modelled, walked);
    EXPECT_EQ(walked.size(), c->cache.ItemCount());
    EXPECT_TRUE(NoUpdateState(c->cache));
    checking = false;
  }

  Setup setup;
  std::mt19937 rng;
  bool files;
  pelktext::Dict dict;
  std::unique_ptr<Cache> c;
  std::map<std::string, Item> items;
  std::map<std::string, void*> removing;  // unlinked, by their user data
  std::set<std::string> building;         // new items being inserted
  std::map<std::string, uintptr_t> moved;
  std::vector<std::unique_ptr<MoxCacheMsg>> kept = [] {
    std::vector<std::unique_ptr<MoxCacheMsg>> v;
    for (int i = 0; i < 4; ++i) v.push_back(std::make_unique<MoxCacheMsg>());
    return v;
  }();
  MoxMsg empty;
  uint32_t serial = 0;
  uint32_t form = 0;  // of the callbacks this step: none, first, with the handle
  std::map<std::string, uint32_t> movesOf;
  uint32_t twiceMoved = 0;
  bool checking = false;
  // Database files: the subjects calls removed and changed since the step
  // began (a write's required items, a restored item's known content), the
  // model of the cache the file was written from, a read under way.
  std::vector<std::string> removals;
  std::set<std::string> touchedDuringWrite;
  const std::map<std::string, Item>* restoredFrom = nullptr;
  bool readingFile = false;
};

uint32_t Env(const char* name, uint32_t otherwise) {
  const char* v = std::getenv(name);
  return v ? uint32_t(std::strtoul(v, nullptr, 10)) : otherwise;
}

// Runs one seed; true when it passed.
bool RunSeed(Setup setup, uint32_t seed, uint32_t steps, bool files,
             uint32_t* twiceMoved = nullptr) {
  SCOPED_TRACE(std::string(Name(setup)) + " seed " + std::to_string(seed));
  const bool before = ::testing::Test::HasFailure();
  // A seed that ends the process (a sanitizer's report) is the last begun.
  if (std::getenv("Q3_CACHE_MODEL_LIST"))
    std::fprintf(stderr, "BEGUN-SEED %s %u\n", Name(setup), seed);
  {
    Run run(setup, seed, files);
    for (uint32_t i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) run.Step();
    if (twiceMoved) *twiceMoved = run.twiceMoved;
    if (std::getenv("Q3_CACHE_MODEL_TWICE") && run.twiceMoved)
      std::printf("TWICE %s %u %u\n", Name(setup), seed, run.twiceMoved);
  }
  const bool failed = ::testing::Test::HasFailure() && !before;
  if (failed && std::getenv("Q3_CACHE_MODEL_LIST"))
    std::printf("FAILED-SEED %s %u\n", Name(setup), seed);
  return !failed;
}

class CacheModel : public ::testing::TestWithParam<Setup> {};

TEST_P(CacheModel, RandomSchedulesKeepTheModel) {
  const uint32_t first = Env("Q3_CACHE_MODEL_FIRST", 1);
  const uint32_t seeds = Env("Q3_CACHE_MODEL_SEEDS", 6);
  const uint32_t steps = Env("Q3_CACHE_MODEL_STEPS", 150);
  for (uint32_t seed = first; seed < first + seeds; ++seed) RunSeed(GetParam(), seed, steps, true);
}

INSTANTIATE_TEST_SUITE_P(Setups, CacheModel,
                         ::testing::Values(Setup::kNative, Setup::kSlots, Setup::kPerItem,
                                           Setup::kFieldLists),
                         [](const ::testing::TestParamInfo<Setup>& i) {
                           return std::string(Name(i.param));
                         });

// Seeds that once failed (each with what it found), and a schedule that
// moves one item twice in a single Insert.
struct Row {
  Setup setup;
  uint32_t seed;
  bool movesTwice;  // the schedule must hold such an Insert
  const char* found;
};
const Row kOnceFailed[] = {
    {Setup::kFieldLists, 1, true,
     "an Insert moving its item twice told the handle form of the block its first move made, "
     "freed by the second; a new subject inserted from its own item's callback was made twice"},
    {Setup::kNative, 1, false, "handles kept past their cache read the destroyed cache"},
    {Setup::kSlots, 1, false,
     "a Pelkline Insert from a callback in the middle of a merge used the merge's field marks "
     "and lost its own values"},
    {Setup::kFieldLists, 3, false, "as the slots row, for a field-list image"},
    {Setup::kFieldLists, 22, false,
     "a walk in the callback of a moving item rebound the handle that was moving it"},
    {Setup::kFieldLists, 6, true, "two Inserts each moving their item twice"},
};

TEST(CacheModelRows, SeedsThatOnceFailed) {
  for (const Row& r : kOnceFailed) {
    SCOPED_TRACE(r.found);
    uint32_t twice = 0;
    RunSeed(r.setup, r.seed, 150, false, &twice);
    if (r.movesTwice) EXPECT_GT(twice, 0u) << "the schedule no longer moves an item twice";
  }
}

}  // namespace
