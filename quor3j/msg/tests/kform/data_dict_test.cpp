// The data dictionary: the configuration file with its limits, handles and
// their shared body, the process-wide handle, the dictionary message, lookups
// and the listing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"
#include "msg/tests/kform/kform_util.h"

namespace {

using namespace kform_test;

// A folder named by cfile_path for the test's configuration files.
class CfileDir {
 public:
  // mkdtemp fills in the X characters inside the array it is given, so tmpl has to be a writable
  // local array and not a string literal. The returned path is copied into dir_, which outlives
  // the constructor.
  CfileDir() {
    char tmpl[] = "/tmp/q3kformXXXXXX";
    dir_ = mkdtemp(tmpl);
    // The old value is copied into old_ before setenv runs, because setenv may invalidate the
    // pointer that getenv returned. hadOld_ keeps an unset variable apart from one set to an empty
    // string, so the destructor can restore either state.
    const char* old = std::getenv("cfile_path");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("cfile_path", dir_.c_str(), 1);
  }
  // The files go first because rmdir removes just empty directories.
  ~CfileDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
    if (hadOld_)
      setenv("cfile_path", old_.c_str(), 1);
    else
      unsetenv("cfile_path");
  }
  // The path is recorded before the write so that the destructor unlinks it. The temporary stream
  // is closed at the end of the statement, so the text is on disk when Write returns and a
  // dictionary can read it at once.
  void Write(const std::string& name, const std::string& text) {
    files_.push_back(dir_ + "/" + name);
    std::ofstream(files_.back()) << text;
  }

 private:
  std::string dir_, old_;
  bool hadOld_ = false;
  std::vector<std::string> files_;
};

// All tokens go into one configuration file, so the test also shows that a refused token does not
// stop the ones after it from loading.
TEST(DataDictFile, LoadsWithItsLimitsAndTexts) {
  struct Token {
    const char* text;
    uint32_t id;          // where it lands (0: nowhere)
    uint8_t type;
    uint16_t size;
    bool partial;
    const char* message;  // printed for it
  };
  // The first row sits on the limits (id 16383, type 21, size 16384) and is accepted; the ABOVE
  // rows each exceed one limit by one. A missing CLASS_ID and the unreadable number x are both
  // reported as 0. IS_PRIMITIVE false drops a token without a message, and when two tokens share
  // id 9 the later one silently wins.
  const std::vector<Token> tokens = {
      {"HIGHEST { CLASS_ID 16383; DATA_TYPE 21; DATA_SIZE 16384; IS_PARTIAL true; }", 16383, 21,
       16384, true, ""},
      {"FID_ABOVE { CLASS_ID 16384; DATA_TYPE 1; DATA_SIZE 4; }", 0, 0, 0, false,
       "\nFID_ABOVE: Specified fid 16384 not between 1 and 16383\n"},
      {"FID_ZERO { DATA_TYPE 1; DATA_SIZE 4; }", 0, 0, 0, false,
       "\nFID_ZERO: Specified fid 0 not between 1 and 16383\n"},
      {"TYPE_ABOVE { CLASS_ID 5; DATA_TYPE 22; DATA_SIZE 4; }", 0, 0, 0, false,
       "\nTYPE_ABOVE: Specified ftype 22 not between 1 and 21\n"},
      {"SIZE_ABOVE { CLASS_ID 6; DATA_TYPE 1; DATA_SIZE 16385; }", 0, 0, 0, false,
       "\nSIZE_ABOVE: Specified fsize 16385 not between 1 and 16384\n"},
      {"NOT_PRIMITIVE { CLASS_ID 7; DATA_TYPE 1; DATA_SIZE 4; IS_PRIMITIVE false; }", 0, 0, 0,
       false, ""},
      {"PRIMITIVE_BY_DEFAULT { CLASS_ID 8; DATA_TYPE 2; DATA_SIZE 10; IS_PARTIAL no; }", 8, 2, 10,
       false, ""},
      {"REPLACED { CLASS_ID 9; DATA_TYPE 1; DATA_SIZE 2; }", 0, 0, 0, false, ""},
      {"REPLACER { CLASS_ID 9; DATA_TYPE 3; DATA_SIZE 1; }", 9, 3, 1, false, ""},
      {"BAD_NUMBER { CLASS_ID 10; DATA_TYPE x; DATA_SIZE 2; }", 0, 0, 0, false,
       "\nBAD_NUMBER: Specified ftype 0 not between 1 and 21\n"},
  };
  std::string text, printed;
  for (const Token& t : tokens) {
    text += std::string(t.text) + "\n";
    // The messages are joined in token order, so the comparison below checks their order as well
    // as their wording.
    printed += t.message;
  }
  CfileDir dir;
  dir.Write("zok_fields.cf", text);
  MoxDataDict d;
  {
    CaptureOut out;
    // Here 7 reports the refused tokens, yet the accepted ones are loaded, as the lookups below
    // show.
    EXPECT_EQ(d.ReadDataDictionary("zok_fields.cf"), 7);
    EXPECT_EQ(out.Text(), printed);
  }
  MoxMsg_dict* table;
  uint16_t maxFid;
  ASSERT_EQ(d.GetDataDictionary(table, maxFid), 0);
  EXPECT_EQ(maxFid, 16383);
  for (const Token& t : tokens) {
    if (!t.id) continue;
    SCOPED_TRACE(t.text);
    const MoxMsg_dict* e = d.Fid2Dict(t.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, t.type);
    EXPECT_EQ(e->size, t.size);
    EXPECT_EQ(e->partial, t.partial ? 1 : 0);
    // Each token text starts with its name, so its prefix must equal the stored name. For id 9
    // this tells REPLACER from REPLACED, which have the same length.
    EXPECT_EQ(std::string(t.text).substr(0, std::strlen(e->name)), e->name);
    // nameLength counts the terminating zero and keeps the low seven bits: HIGHEST has 7
    // characters and gives 8.
    EXPECT_EQ(e->nameLength, (std::strlen(e->name) + 1) & 0x7F);
    // The lookup by name must return the very entry that the lookup by id returned, not an equal
    // copy.
    EXPECT_EQ(d.Fname2Dict(e->name), e);
  }
  for (uint32_t id : {5u, 6u, 7u, 10u}) EXPECT_EQ(d.Fid2Dict(id), nullptr) << id;
  // A loaded dictionary is not read again.
  EXPECT_EQ(d.ReadDataDictionary("zok_fields.cf"), 13);
  // The entry from the first read is still there after the second read was refused with 13.
  EXPECT_EQ(d.Fid2Dict(9)->type, 3);
  // This handle is already loaded, yet the answer is 1 and not 13, so the null name is tested
  // before the loaded state.
  EXPECT_EQ(d.ReadDataDictionary(nullptr), 1);
  MoxDataDict other;
  // A file that cannot be found gives the same 7 as a file with refused tokens; a caller cannot
  // tell the two apart by the code.
  EXPECT_EQ(other.ReadDataDictionary("no_such_file.cf"), 7);
}

TEST(DataDictFile, TokenCountLimit) {
  CfileDir dir;
  // Builds count tokens with ids 1 to count, each valid by itself, so that the number of tokens is
  // the one thing under test.
  auto file = [](int count) {
    std::string s;
    for (int i = 1; i <= count; ++i)
      s += "F" + std::to_string(i) + "{CLASS_ID " + std::to_string(i) + ";DATA_TYPE 1;DATA_SIZE 4;}\n";
    return s;
  };
  dir.Write("most.cf", file(16383));
  // EXTRA repeats id 1, which is in range, so the file breaks the limit by its 16384 tokens and
  // not by an id.
  dir.Write("many.cf", file(16383) + "EXTRA{CLASS_ID 1;DATA_TYPE 1;DATA_SIZE 4;}\n");
  MoxDataDict most, many;
  EXPECT_EQ(most.ReadDataDictionary("most.cf"), 0);
  EXPECT_STREQ(most.Fid2Dict(16383)->name, "F16383");
  CaptureOut out;
  EXPECT_EQ(many.ReadDataDictionary("many.cf"), 7);
  EXPECT_EQ(out.Text(), "\nMore than 16383 tokens (16384) found in many.cf\n");
  // Too many tokens leave the dictionary empty, unlike a single bad token, which costs just its
  // own entry.
  EXPECT_TRUE(many.IsEmpty());
}

TEST(DataDictHandle, CopiesShareOneBody) {
  MoxDataDict a;
  EXPECT_TRUE(a.IsEmpty());
  MoxMsg_dict* table;
  uint16_t maxFid;
  EXPECT_EQ(a.GetDataDictionary(table, maxFid), 9);
  // The copy is made while the dictionary is still empty, so the body must exist before any table
  // is set. The table set through b then shows up in a.
  MoxDataDict b(a);
  EXPECT_EQ(b.Body(), a.Body());
  b.SetDataDictionary(Table(), kMaxFid);
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_STREQ(a.Fid2Dict(kLong)->name, "LONG");
  EXPECT_EQ(a.Body()->RefCount(), 2);
  {
    MoxDataDict c;
    c = a;
    EXPECT_EQ(a.Body()->RefCount(), 3);
    // The reference makes both sides of the assignment the same object, and the count must stay at
    // 3 for a, b and c.
    MoxDataDict& alias = c;
    c = alias;  // assigning a handle to itself keeps its body
    EXPECT_EQ(a.Body()->RefCount(), 3);
  }
  // c went out of scope and gave its reference back.
  EXPECT_EQ(a.Body()->RefCount(), 2);
  MoxDataDict only;
  only.SetDataDictionary(Table(), kMaxFid);
  // Here the handle is the sole owner. An assignment that released the old body before taking the
  // new one would drop the count from 1 to 0 and destroy the body it is about to keep.
  MoxDataDict& self = only;
  only = self;
  EXPECT_EQ(only.Body()->RefCount(), 1);
  EXPECT_STREQ(only.Fid2Dict(kInt)->name, "INT");
}

TEST(DataDictHandle, Lookups) {
  MoxDataDict d = TestDict();
  MoxDataDict other = TestDict();
  EXPECT_EQ(d.Fid2Dict(0), nullptr);
  EXPECT_EQ(d.Fid2Dict(kMaxFid + 1), nullptr);
  // Names are matched with regard to case: the entry is called LONG.
  EXPECT_EQ(d.Fname2Dict("long"), nullptr);
  EXPECT_EQ(d.Fname2Dict(nullptr), nullptr);
  EXPECT_EQ(d.Dict2Fid(d.Fname2Dict("REC_STATUS")), uint32_t(kRecStatus));
  MoxDataDict copyOfTable;
  static MoxMsg_dict second[kMaxFid + 1];
  std::memcpy(second, Table(), sizeof second);
  copyOfTable.SetDataDictionary(second, kMaxFid);
  // second holds the same bytes as Table() at another address, and the result is 0. An entry is
  // therefore recognised by its place in the dictionary's own table, not by its content.
  EXPECT_EQ(d.Dict2Fid(copyOfTable.Fid2Dict(kLong)), 0u);
  // This pointer is one past the entry for kMaxFid, the first address above the valid range.
  EXPECT_EQ(d.Dict2Fid(Table() + kMaxFid + 1), 0u);
  // The round trip from name to entry to id gives back each id just when no two entries share a
  // name.
  for (uint32_t id = 1; id <= kMaxFid; ++id) EXPECT_EQ(d.Dict2Fid(d.Fname2Dict(Table()[id].name)), id);
  MoxDataDict empty;
  EXPECT_EQ(empty.Fname2Dict("LONG"), nullptr);
}

TEST(DataDictGlobal, FirstUseFromEightThreadsMakesOneHandle) {
  std::atomic<int> ready{0};
  std::vector<MoxDataDict*> seen(8, nullptr);
  std::vector<MoxDataDict*> ofMessage(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Each thread spins until all eight have started, so that their first uses overlap as
      // closely as possible.
      while (ready.load() < 8) {
      }
      // Odd threads ask for the global handle first and even threads create a message first, so
      // both ways of reaching the handle compete.
      if (i % 2) {
        seen[i] = MoxMsgP::GetGlobalDataDictionary();
        MoxMsg msg;
        ofMessage[i] = MoxMsgP::DataDict(&msg);
      } else {
        MoxMsg msg;
        ofMessage[i] = MoxMsgP::DataDict(&msg);
        seen[i] = MoxMsgP::GetGlobalDataDictionary();
      }
    });
  }
  // Each thread writes its own slots of the two vectors, so no lock is needed; joining makes the
  // writes visible to the checks below.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(ofMessage[i], seen[0]);
  }
  EXPECT_NE(seen[0], nullptr);
}

TEST(DataDictGlobal, SetFromAHandleShares) {
  MoxDataDict d = TestDict();
  EXPECT_EQ(MoxMsg::SetDataDictionary(&d), 0);
  EXPECT_EQ(MoxMsgP::GetGlobalDataDictionary()->Body(), d.Body());
  EXPECT_STREQ(MoxMsg::Fid2Dict(kLong)->name, "LONG");
  EXPECT_EQ(MoxMsg::Dict2Fid(MoxMsg::Fname2Dict("LONG")), uint32_t(kLong));
  // Passing null clears the body that the global handle shares with d, so d becomes empty too.
  EXPECT_EQ(MoxMsg::SetDataDictionary(nullptr), 0);
  EXPECT_TRUE(d.IsEmpty());
}

// --- the dictionary message

MoxMsg* DictMessage(MoxMsg& m, const std::vector<MoxField*>& fids, int maxFid, long long nameBytes) {
  // An empty fids or a negative number leaves that field out of the message. The parameters are
  // wider than the fields they fill so that -1 can stand for absent.
  MoxMsg nested;
  for (MoxField* f : fids) nested.Append(f);
  if (!fids.empty()) m.Append("FIDS", &nested);
  if (maxFid >= 0) m.Append("MAX_FID", static_cast<uint16_t>(maxFid));
  if (nameBytes >= 0) m.Append("NAME_BYTES", static_cast<uint32_t>(nameBytes));
  return &m;
}

TEST(DataDictMessage, PackedBytesUnpackIntoAnEmptyHandle) {
  MoxDataDict src = TestDict();
  MoxMsg packed;
  ASSERT_EQ(src.PackDataDictionary(&packed), 0);
  // The bytes are copied out, so rx is unpacked from a buffer of its own, as a receiver would do
  // it.
  Bytes wire(reinterpret_cast<unsigned char*>(packed.Packed()),
             reinterpret_cast<unsigned char*>(packed.Packed()) + packed.PackSize());
  MoxMsg rx;
  ASSERT_EQ(rx.UnPack(wire.data(), static_cast<uint32_t>(wire.size())), moxmsg::kOk);
  uint32_t nameBytes = 0;
  ASSERT_EQ(rx.Get("NAME_BYTES", nameBytes), moxmsg::kOk);
  uint32_t sum = 0;
  // NAME_BYTES covers each name with its terminating zero.
  for (uint32_t id = 1; id <= kMaxFid; ++id) sum += uint32_t(std::strlen(Table()[id].name)) + 1;
  EXPECT_EQ(nameBytes, sum);

  MoxDataDict dst;
  ASSERT_EQ(dst.UnPackDataDictionary(&rx), 0);
  MoxMsg_dict* table;
  uint16_t maxFid;
  ASSERT_EQ(dst.GetDataDictionary(table, maxFid), 0);
  EXPECT_EQ(maxFid, kMaxFid);
  for (uint32_t id = 1; id <= kMaxFid; ++id) {
    const MoxMsg_dict& a = Table()[id];
    const MoxMsg_dict* b = dst.Fid2Dict(id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_STREQ(b->name, a.name);
    EXPECT_EQ(b->size, a.size);
    EXPECT_EQ(b->type, a.type);
    EXPECT_EQ(b->partial, a.partial);
    EXPECT_EQ(b->nameLength, a.nameLength);
  }
  // A filled handle refuses a second dictionary with 13, the code that a second file read gives.
  EXPECT_EQ(dst.UnPackDataDictionary(&rx), 13);

  // A record reads alike through either dictionary.
  Bytes rec = KRec().Field(kLong, {0, 1, 0x86, 0xA0}).Field(kStr, {'q', 0, 0, 0, 0, 0, 0, 0}).Done();
  // Both messages hold the same bytes and differ in the attached dictionary alone. The LONG bytes
  // 00 01 86 A0 are 65536 + 34304 + 160 = 100000.
  MoxMsg a, b;
  a.UnPack(rec.data(), static_cast<uint32_t>(rec.size()));
  b.UnPack(rec.data(), static_cast<uint32_t>(rec.size()));
  a.AttachDataDictionary(&src);
  b.AttachDataDictionary(&dst);
  MoxField fa, fb;
  MoxErr ra = fa.First(&a), rb = fb.First(&b);
  // The loop stops as soon as either side stops. The two kNoField checks after it make sure that
  // both ended together, without an error.
  for (; ra.code == 0 && rb.code == 0; ra = fa.Next(), rb = fb.Next()) {
    EXPECT_STREQ(fa.Name(), fb.Name());
    EXPECT_EQ(fa.Type(), fb.Type());
    EXPECT_EQ(fa.Size(), fb.Size());
    char va[64], vb[64];
    EXPECT_EQ(fa.Convert(va, sizeof va), moxmsg::kOk);
    EXPECT_EQ(fb.Convert(vb, sizeof vb), moxmsg::kOk);
    EXPECT_STREQ(va, vb);
  }
  EXPECT_EQ(ra, moxmsg::kNoField);
  EXPECT_EQ(rb, moxmsg::kNoField);
  int32_t v = 0;
  EXPECT_EQ(b.Get("LONG", v), moxmsg::kOk);
  EXPECT_EQ(v, 100000);
}

TEST(DataDictMessage, RefusesWhatIsNotADictionary) {
  const uint16_t id1 = 1, id0 = 0, id9 = 9;
  // The hint carries the type in its upper 16 bits and the size in its lower 16 bits: here type 15
  // and size 9, which the accepted cases read back.
  const uint32_t hint = (15u << 16) | 9u, id4 = 1;
  const uint16_t hint2 = 9;
  MoxField good("GROC", MOXMSG_UINT, 2, &id1, MOXMSG_UINT, 4, &hint);
  MoxField idZero("ZERO", MOXMSG_UINT, 2, &id0, MOXMSG_UINT, 4, &hint);
  MoxField idAbove("NINE", MOXMSG_UINT, 2, &id9, MOXMSG_UINT, 4, &hint);
  MoxField wideValue("WIDE", MOXMSG_UINT, 4, &id4, MOXMSG_UINT, 4, &hint);
  MoxField shortHint("SHORTHINT", MOXMSG_UINT, 2, &id1, MOXMSG_UINT, 2, &hint2);
  MoxField noHint("NOHINT", MOXMSG_UINT, 2, &id1);
  struct Case {
    const char* label;
    std::vector<MoxField*> fids;
    int maxFid;
    long long nameBytes;
    int32_t code;
  };
  // GROC needs 5 bytes with its zero, so two of them fill 10 and overflow 9. MAX_FID 4 means five
  // entries counting id 0, so 256 * 5 + 1 is one byte too many. In the rows with a bad id, value
  // or hint the area is large enough for the names, which leaves the labelled defect as the cause
  // of the refusal.
  const std::vector<Case> cases = {
      {"well formed", {&good}, 4, 5, 0},
      {"names exactly fill the area", {&good, &good}, 4, 10, 0},
      {"no MAX_FID", {&good}, -1, 5, 1},
      {"MAX_FID above 16383", {&good}, 16384, 5, 1},
      {"no NAME_BYTES", {&good}, 4, -1, 1},
      {"NAME_BYTES beyond 256 per entry", {&good}, 4, 256 * 5 + 1, 1},
      {"no FIDS", {}, 4, 5, 1},
      {"a name overflows the area", {&good, &good}, 4, 9, 1},
      {"id 0", {&idZero}, 4, 5, 1},
      {"id above MAX_FID", {&good, &idAbove}, 4, 10, 1},
      {"value not a 2-byte unsigned", {&wideValue}, 4, 5, 1},
      {"hint not a 4-byte unsigned", {&shortHint}, 4, 10, 1},
      {"no hint", {&noHint}, 4, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MoxMsg m;
    MoxDataDict d;
    EXPECT_EQ(d.UnPackDataDictionary(DictMessage(m, c.fids, c.maxFid, c.nameBytes)), c.code);
    if (c.code == 0) {
      EXPECT_STREQ(d.Fid2Dict(1)->name, "GROC");
      EXPECT_EQ(d.Fid2Dict(1)->type, 15);
      EXPECT_EQ(d.Fid2Dict(1)->size, 9);
    } else {
      MoxMsg_dict* table;
      uint16_t maxFid;
      // A refusal leaves the handle empty, even where a good entry came before the bad one, and
      // the failing call still sets maxFid to 0.
      EXPECT_EQ(d.GetDataDictionary(table, maxFid), 9);
      EXPECT_EQ(maxFid, 0);
    }
  }
  MoxDataDict d;
  EXPECT_EQ(d.UnPackDataDictionary(nullptr), 1);
  MoxDataDict empty;
  MoxMsg out;
  EXPECT_EQ(empty.PackDataDictionary(&out), 1);
  EXPECT_EQ(d.PackDataDictionary(nullptr), 1);
}

TEST(DataDictListing, GapsBetweenIds) {
  static MoxMsg_dict table[11] = {};
  // The initialisers are name, size, type, partial flag and name length with the zero; ids not set
  // here stay zeroed and list as empty.
  table[1] = {"ONE", 4, 1, 0, 4};
  table[3] = {"THREE", 8, 2, 1, 6};
  table[6] = {"SIX", 300, 10, 0, 4};
  table[10] = {"TEN", 2, 19, 0, 4};
  MoxDataDict d;
  d.SetDataDictionary(table, 10);
  FILE* f = std::tmpfile();
  ASSERT_EQ(d.PrintDataDictionary(f), 0);
  // The stream was just written, and it has to be repositioned before it may be read.
  std::rewind(f);
  std::string text;
  // c is an int so that EOF stays distinct from a byte of 0xFF.
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  // Gaps of one or two ids are listed in full. The gap 7 to 9 shows its first and last id with
  // dots in place of 8.
  EXPECT_EQ(text,
            "  [    1] = s=   4, t= 1, p=F, n=ONE\n"
            "  [    2] = <empty>\n"
            "  [    3] = s=   8, t= 2, p=T, n=THREE\n"
            "  [    4] = <empty>\n"
            "  [    5] = <empty>\n"
            "  [    6] = s= 300, t=10, p=F, n=SIX\n"
            "  [    7] = <empty>\n"
            "    ...\n"
            "  [    9] = <empty>\n"
            "  [   10] = s=   2, t=19, p=F, n=TEN\n");
  EXPECT_EQ(d.PrintDataDictionary(nullptr), 1);
  MoxDataDict empty;
  // Listing an empty dictionary gives 6, whereas GetDataDictionary answers 9 for the same state.
  EXPECT_EQ(empty.PrintDataDictionary(stdout), 6);
}

}  // namespace
