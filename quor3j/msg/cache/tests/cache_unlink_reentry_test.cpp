// Unlink callbacks that call back into the cache, from every operation that
// runs one: a call on the item whose callback runs (by its subject or through
// the handle the callback gets) is refused with code 12 and changes nothing;
// calls on other subjects work. The operation that ran the callback ends as
// it would have without it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/cache_helpers.h"
#include "msg/cache/tests/pelk_text_helpers.h"

using namespace cachetest;
using namespace pelktext;

namespace {

enum class Setup { kNative, kFieldLists, kSlots, kPerItem };

// A cache of one kind with the item "S" and a neighbour, and the callback
// that, the first time it is called for "S", tries everything on the cache.
struct Env {
  explicit Env(Setup setup) : c(4, false) {
    switch (setup) {
      case Setup::kNative: break;
      case Setup::kFieldLists:
        c.cache.SetPelkAsString(1);
        c.cache.SetPelkWithFlist(1);
        break;
      case Setup::kSlots:
      case Setup::kPerItem:
        c.cache.SetPelkAsString(1);
        c.cache.SetPelkWithFlist(0);
        c.cache.SetPerItemTemplates(setup == Setup::kPerItem ? 1 : 0);
        break;
    }
    EXPECT_CACHE(0, c.cache.SetPelkDictionary(&d.dict));
    EXPECT_CACHE(0, c.cache.Activate(0, nullptr));
  }
  MoxErr InsertPelk(const char* subject, int flist, const std::string& fields) {
    Msg m(d.dict, flist, fields);
    EXPECT_EQ(0, m.result.code);
    MoxCacheMsg h;
    return c.cache.Insert(subject, &m.msg, &h);
  }
  MoxErr UpdatePelk(MoxCacheMsg& h, int flist, const std::string& fields) {
    Msg m(d.dict, flist, fields);
    EXPECT_EQ(0, m.result.code);
    return h.Update(&m.msg, nullptr);
  }
  // The bytes of the item of a subject, or "<none>".
  std::string Held(const char* subject) {
    MoxCacheMsg h;
    const int found = c.cache.Find(subject, &h).code;
    if (found != 0 && found != 5) return "<none>";
    return std::string(h.Image(), h.ImageLength());
  }

  // What the callback tried, with the answers it got.
  void Act(MoxCacheMsg* handle) {
    // Reads of the whole cache pass over S and end as they would.
    MoxCacheMsg walk;
    MoxErr e = walk.First(&c.cache);
    bool sawS = false, sawN = false;
    for (; e.code == 0 || e.code == 5; e = walk.Next()) {
      sawS |= std::strcmp(walk.Subject(), "S") == 0;
      sawN |= std::strcmp(walk.Subject(), "N") == 0;
    }
    tries.push_back({"walk", sawS || !sawN ? -1 : int(e.code)});
    const int fd = memfd_create("q3unlinkwrite", MFD_CLOEXEC);
    char text[MoxCache::kErrTextSize];
    tries.push_back({"write", c.cache.Write(fd, text).code});
    ::close(fd);
    MoxMsg bigger;
    bigger.Append("OVER", std::string(20000, 'o').c_str());
    MoxCacheMsg fresh;
    tries.push_back({"overwrite S", c.cache.Insert("S", &bigger, &fresh).code});
    tries.push_back({"find S", c.cache.Find("S", &fresh).code});
    tries.push_back({"delete S", fresh.Delete().code});
    IntMoxCacheMsg ref;
    tries.push_back({"reference S", c.cache.Find("S", &ref)});
    MoxMsg other;
    other.Append("T", uint32_t(7));
    tries.push_back({"insert T", c.cache.Insert("T", &other, &fresh).code});
    // A Pelkline image is laid out through the fields' update marks.
    tries.push_back({"insert P", InsertPelk("P", 0, "^1|77^8|pnews").code});
    tries.push_back({"delete N", c.cache.Find("N", &fresh).code | fresh.Delete().code});
    // Fields enough to grow the field table and the name space.
    MoxMsg wide;
    for (int i = 0; i < 3000; ++i) wide.Append(("F" + std::to_string(i)).c_str(), uint32_t(i));
    tries.push_back({"insert U", c.cache.Insert("U", &wide, &fresh).code});
    if (handle) {
      tries.push_back({"handle delete", handle->Delete().code});
      tries.push_back({"handle insert T", c.cache.Insert("T", &other, handle).code});
      tries.push_back({"handle update", handle->Update(&other, nullptr).code});
      tries.push_back({"handle find T", c.cache.Find("T", handle).code});
      tries.push_back({"handle walk", handle->First(&c.cache).code});
      handle->ReUse();
      tries.push_back({"handle reuse", handle->Item() ? 0 : 1});
    }
  }
  // Every move of "S" the callbacks were told of, and the answer of a Find
  // of "S" from within each.
  struct Move {
    uintptr_t from, to;
    int find;
  };
  void Note(char* subject, void* oldData, void* newData) {
    if (std::strcmp(subject, "S") != 0 || newData == nullptr) return;
    MoxCacheMsg probe;
    moves.push_back({reinterpret_cast<uintptr_t>(oldData), reinterpret_cast<uintptr_t>(newData),
                     c.cache.Find("S", &probe).code});
  }
  uintptr_t Address(const char* subject) {
    MoxCacheMsg h;
    return c.cache.Find(subject, &h).code == 0 ? reinterpret_cast<uintptr_t>(h.UserData()) : 0;
  }
  static void First(char* subject, void* oldData, void* newData, void* self) {
    Env* e = static_cast<Env*>(self);
    e->Note(subject, oldData, newData);
    if (std::strcmp(subject, "S") != 0 || e->acted) return;
    e->acted = true;
    e->Act(nullptr);
  }
  static void Second(char* subject, void* oldData, void* newData, MoxCacheMsg* handle,
                     void* self) {
    Env* e = static_cast<Env*>(self);
    e->Note(subject, oldData, newData);
    if (std::strcmp(subject, "S") != 0 || e->acted) return;
    e->acted = true;
    e->Act(handle);
  }

  struct Try {
    std::string what;
    int code;
  };
  Dict d;
  Cache c;
  bool acted = false;
  std::vector<Try> tries;
  std::vector<Move> moves;
};

// What the callback's calls are answered: calls on "S" refused (code 12, or
// 0 for the reference lookup), calls on others done, but for those that
// would grow the cache's tables or use the fields' update marks in the
// middle of an operation (refused as on a full table).
std::string Expected(bool handle, bool midway) {
  std::string s = "walk=7 write=0 overwrite S=12 find S=12 delete S=1 reference S=0 insert T=0";
  s += midway ? " insert P=12" : " insert P=0";
  s += " delete N=0";
  s += midway ? " insert U=12" : " insert U=0";
  if (handle)
    s += " handle delete=12 handle insert T=12 handle update=12 handle find T=12 handle walk=12"
         " handle reuse=0";
  return s;
}
std::string Answers(const std::vector<Env::Try>& tries) {
  std::string s;
  for (const Env::Try& t : tries) s += (s.empty() ? "" : " ") + t.what + "=" + std::to_string(t.code);
  return s;
}

struct Path {
  const char* name;
  Setup setup;
  bool midway;  // the operation goes on through the tables after the callback
  // Makes "S" and "N"; then runs the operation on "S" and checks what it did.
  std::function<void(Env&)> prepare;
  std::function<void(Env&)> run;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

void Native(MoxMsg& m, const char* name, size_t length) {
  m.Append(name, std::string(length, 'v').c_str());
}

void PrepareNative(Env& e) {
  MoxMsg small;
  Native(small, "A", 4);
  MoxCacheMsg h;
  ASSERT_CACHE(0, e.c.cache.Insert("S", &small, &h));
  ASSERT_CACHE(0, e.c.cache.Insert("N", &small, &h));
}

// An update of a Pelkline slot image that adds a wide field.
void AddWideField(Env& e) {
  MoxCacheMsg h;
  ASSERT_CACHE(0, e.c.cache.Find("S", &h));
  EXPECT_CACHE(17, e.UpdatePelk(h, 0, "^1|10^9|wide"));
  const std::string held = e.Held("S");
  EXPECT_EQ(held, std::string(h.Image(), h.ImageLength()));
  for (const char* text : {"10", "news", "wide"}) EXPECT_NE(held.find(text), std::string::npos);
}

const Path kPaths[] = {
    {"Delete", Setup::kNative, false, PrepareNative,
     [](Env& e) {
       MoxCacheMsg h;
       ASSERT_CACHE(0, e.c.cache.Find("S", &h));
       EXPECT_CACHE(0, h.Delete());
       EXPECT_EQ("<none>", e.Held("S"));
     }},
    {"Unlink", Setup::kNative, false, PrepareNative,
     [](Env& e) {
       MoxCacheMsg h;
       ASSERT_CACHE(0, e.c.cache.Find("S", &h));
       const std::string image(h.Image(), h.ImageLength());
       EXPECT_CACHE(0, h.Unlink());
       EXPECT_EQ("<none>", e.Held("S"));
       // The unlinked item is whole and stays the handle's to free.
       EXPECT_EQ(image, std::string(h.Image(), h.ImageLength()));
       EXPECT_CACHE(0, h.Delete());
     }},
    {"MovingInsert", Setup::kNative, true, PrepareNative,
     [](Env& e) {
       MoxMsg big;
       Native(big, "L", 9000);
       MoxCacheMsg h;
       EXPECT_CACHE(4, e.c.cache.Insert("S", &big, &h));
       EXPECT_EQ(9001u + 4, h.ImageLength());
       EXPECT_EQ(e.Held("S"), std::string(h.Image(), h.ImageLength()));
       EXPECT_NE(e.Held("S").find(std::string(9000, 'v')), std::string::npos);
     }},
    // The item grows to the larger field list's record, then again when the
    // record takes the field the list lacks: each call names the block the
    // item has when it runs, and the first old block is the item's before.
    {"MovingInsertExpandsRecord", Setup::kFieldLists, true,
     [](Env& e) {
       ASSERT_CACHE(0, e.InsertPelk("R", 12, "^1|1^2|2^8|news^3|trade"));
       ASSERT_CACHE(0, e.InsertPelk("S", 11, "^1|1"));
       ASSERT_CACHE(0, e.InsertPelk("N", 11, "^1|2"));
     },
     [](Env& e) {
       const uintptr_t before = e.Address("S");
       EXPECT_CACHE(4, e.InsertPelk("S", 12, "^1|5^9|wide"));
       ASSERT_FALSE(e.moves.empty());
       EXPECT_EQ(before, e.moves.front().from);
       EXPECT_EQ(e.Address("S"), e.moves.back().to);
       for (const Env::Move& m : e.moves) EXPECT_EQ(12, m.find);
       const std::string held = e.Held("S");
       for (const char* text : {"5", "wide"}) EXPECT_NE(held.find(text), std::string::npos);
     }},
    {"LookupLengthensPelklineItem", Setup::kFieldLists, true,
     [](Env& e) {
       ASSERT_CACHE(0, e.InsertPelk("S", 11, "^1|1"));
       ASSERT_CACHE(0, e.InsertPelk("N", 11, "^1|2"));
       // A third item of the field list grows its record by a wide field.
       ASSERT_CACHE(0, e.InsertPelk("R", 11, "^1|3^9|wide"));
     },
     [](Env& e) {
       MoxCacheMsg h;
       ASSERT_CACHE(0, e.c.cache.Find("S", &h));
       ASSERT_NE(nullptr, h.Rid());
       EXPECT_EQ(h.Rid()->size, h.ImageLength());
       EXPECT_EQ(e.Held("S"), std::string(h.Image(), h.ImageLength()));
       EXPECT_NE(e.Held("S").find('1'), std::string::npos);
     }},
    {"FieldAddingMerge", Setup::kSlots, true,
     [](Env& e) {
       ASSERT_CACHE(0, e.InsertPelk("S", 0, "^1|1^2|2^8|news"));
       ASSERT_CACHE(0, e.InsertPelk("N", 0, "^1|1"));
     },
     AddWideField},
    {"TemplateExpansion", Setup::kPerItem, true,
     [](Env& e) {
       ASSERT_CACHE(0, e.InsertPelk("S", 0, "^1|1^2|2^8|news"));
       ASSERT_CACHE(0, e.InsertPelk("N", 0, "^1|1"));
       MoxCacheMsg h;
       ASSERT_CACHE(0, e.c.cache.Find("S", &h));
       ASSERT_NE(nullptr, h.Item()->itemTemplate);
     },
     AddWideField},
};

class UnlinkReentry : public ::testing::TestWithParam<std::tuple<Path, bool>> {};

TEST_P(UnlinkReentry, CallsOnTheItemAreRefusedOthersDone) {
  const Path& path = std::get<0>(GetParam());
  const bool handleForm = std::get<1>(GetParam());
  Env e(path.setup);
  ASSERT_NO_FATAL_FAILURE(path.prepare(e));
  if (handleForm)
    e.c.cache.SetUnlinkCallback(&Env::Second, &e);
  else
    e.c.cache.SetUnlinkCallback(&Env::First, &e);
  ASSERT_NO_FATAL_FAILURE(path.run(e));
  ASSERT_TRUE(e.acted) << "the operation ran no callback for S";
  EXPECT_EQ(Expected(handleForm, path.midway), Answers(e.tries));
  // The callback's own work stands: T is there, N is gone.
  MoxCacheMsg t;
  ASSERT_CACHE(0, e.c.cache.Find("T", &t));
  MoxMsg got;
  ASSERT_CACHE(0, t.MsgDataMoxMsg(&got, nullptr));
  uint32_t v = 0;
  EXPECT_EQ(0, got.Get("T", v).code);
  EXPECT_EQ(7u, v);
  EXPECT_EQ("<none>", e.Held("N"));
  EXPECT_EQ(path.midway ? "<none>" : e.Held("U"), e.Held("U"));
  if (!path.midway) EXPECT_NE("<none>", e.Held("U"));
  // U was refused because the tables were held, not because they were full.
  EXPECT_EQ(std::string::npos, e.c.file.Text().find("65536 FIDs"));
  EXPECT_TRUE(NoUpdateState(e.c.cache));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnlinkReentry, ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Path, bool>>& i) {
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) ? "_HandleForm" : "_FirstForm");
    });

// An overwrite that moves its item and then fails, its record's lengthening
// refused at the cache's size limit: each form is still told of the move,
// with the block the item keeps, and a Find of the item from within is
// refused; the item holds its old image there.
TEST(UnlinkReentryMove, AFailedMovingInsertStillTellsTheBlockTheItemKeeps) {
  for (const bool handleForm : {false, true}) {
    SCOPED_TRACE(handleForm ? "handle form" : "first form");
    Env e(::Setup::kFieldLists);
    ASSERT_CACHE(0, e.InsertPelk("R", 12, "^1|1^2|2^8|news^3|trade"));
    ASSERT_CACHE(0, e.InsertPelk("S", 11, "^1|1"));
    const std::string old = e.Held("S");
    const uintptr_t before = e.Address("S");
    // Room for the larger record, not for the wide field it lacks.
    ASSERT_CACHE(0, e.c.cache.SetMaxCacheSize(e.c.cache.BytesAccounted() + 4096));
    e.acted = true;  // moves are noted, nothing else is tried
    if (handleForm)
      e.c.cache.SetUnlinkCallback(&Env::Second, &e);
    else
      e.c.cache.SetUnlinkCallback(&Env::First, &e);
    EXPECT_CACHE(12, e.InsertPelk("S", 12, "^1|5^9|wide"));
    ASSERT_FALSE(e.moves.empty()) << "the overwrite did not move its item";
    EXPECT_EQ(before, e.moves.front().from);
    EXPECT_EQ(e.Address("S"), e.moves.back().to);
    for (const Env::Move& m : e.moves) EXPECT_EQ(12, m.find);
    EXPECT_EQ(old, e.Held("S"));
  }
}

// A merge that adds several fields to a slot image keeps its list of new
// fields in the fields themselves while its item moves; a callback that
// merged into another item with some of those fields cut that list, and the
// outer merge answered "fields added" without some of their values. Such an
// update is refused and changes nothing; both items read back whole.
TEST(UnlinkReentryMerge, AnUpdateOfAnotherItemIsRefusedWhileAMergeAddsFields) {
  struct Row {
    const char* outer;
    const char* inner;
    std::vector<const char*> values;  // of the outer update, all in S after it
  };
  const Row rows[] = {
      {"^1|10^9|wide", "^1|77^9|othr", {"10", "wide"}},
      {"^1|10^9|wide^10|wid2", "^1|77^10|oth2^11|oth3", {"10", "wide", "wid2"}},
      {"^1|10^9|wide^10|wid2^11|wid3", "^1|77^10|oth2", {"10", "wide", "wid2", "wid3"}},
      {"^1|10^11|wid3^10|wid2^9|wide", "^1|77^9|oth2^10|oth3", {"10", "wide", "wid2", "wid3"}},
  };
  struct Inner {
    Env* e;
    const char* fields;
    int code = -1;
    static void Call(char* subject, void*, void*, void* self) {
      Inner* in = static_cast<Inner*>(self);
      if (std::strcmp(subject, "S") != 0 || in->code != -1) return;
      MoxCacheMsg n;
      if (in->e->c.cache.Find("N", &n).code != 0) return;
      in->code = in->e->UpdatePelk(n, 0, in->fields).code;
    }
  };
  for (const Row& r : rows) {
    for (::Setup setup : {::Setup::kSlots, ::Setup::kPerItem}) {
      SCOPED_TRACE(std::string(r.outer) + (setup == ::Setup::kPerItem ? " per item" : " slots"));
      Env e(setup);
      ASSERT_CACHE(0, e.InsertPelk("S", 0, "^1|1^2|2^8|news"));
      ASSERT_CACHE(0, e.InsertPelk("N", 0, "^1|1^2|2^8|news"));
      const std::string neighbour = e.Held("N");
      Inner inner{&e, r.inner};
      e.c.cache.SetUnlinkCallback(&Inner::Call, &inner);
      MoxCacheMsg h;
      ASSERT_CACHE(0, e.c.cache.Find("S", &h));
      EXPECT_CACHE(17, e.UpdatePelk(h, 0, r.outer));
      EXPECT_EQ(12, inner.code);
      EXPECT_TRUE(neighbour == e.Held("N")) << "the neighbour changed";
      const std::string held = e.Held("S");
      EXPECT_EQ(held, std::string(h.Image(), h.ImageLength()));
      for (const char* text : r.values) EXPECT_NE(held.find(text), std::string::npos) << text;
      EXPECT_NE(held.find("news"), std::string::npos);
      EXPECT_TRUE(NoUpdateState(e.c.cache));
    }
  }
}

}  // namespace
