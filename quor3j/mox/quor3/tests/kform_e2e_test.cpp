// KForm records end to end: a caching MoxDummyEx with a records file and the
// KForm dictionary loaded receives KForm images and updates from quor3d
// through ryxd, and hands out the changed fields as KForm buffers.
// The dictionary stays loaded for the process: a binary of its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/MoxCfile.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/transport/MoxRyxEvm.h"
#include "msg/MoxDataDict.h"
#include "mox/session/MoxSession.h"
#include "processes.h"

namespace {

std::string Hex(const std::vector<unsigned char>& bytes, const char* gap = "") {
  std::string h;
  char b[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    h += (i ? gap : "") + std::string(b);
  }
  return h;
}

// A KForm buffer: header, fields {id word, value, pad}, end mark.
std::string KForm(const std::vector<std::pair<uint16_t, std::vector<unsigned char>>>& fields) {
  std::vector<unsigned char> b{0x11, 0x11, 0x11, 0x12, 0, 0, 0, 0};
  for (const auto& f : fields) {
    b.push_back(static_cast<unsigned char>(0xC0 | f.first >> 8));
    b.push_back(static_cast<unsigned char>(f.first));
    b.insert(b.end(), f.second.begin(), f.second.end());
    if (f.second.size() & 1) b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  b[7] = static_cast<unsigned char>(b.size() - 8);
  return Hex(b);
}

// What a delivery hands out: the result code and the bytes written.
struct Out {
  int family, code;
  std::string bytes;
};
Out Take(MoxErr e, const char* out, uint32_t size) {
  return {e.family, e.code,
          e.code ? "" : Hex(std::vector<unsigned char>(out, out + size), " ")};
}

struct Got {
  int type;
  Out view, changes;
};

struct Receiver {
  MoxQuor3View* view = nullptr;
  std::vector<Got> got;
};

void Receive(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Receiver* r = static_cast<Receiver*>(h->ClosureData());
  char out[512];
  uint32_t size = sizeof out;
  MoxErr e = u->ViewData(r->view, out, size, 1);
  const Out view = Take(e, out, size);
  size = sizeof out;
  e = u->DeltaProcessedData(out, size);
  const Out changes = Take(e, out, size);
  r->got.push_back({u->MsgType(), view, changes});
}

class KFormEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // MSG_TYPE and REC_TYPE (INT 2), BID (REAL 8), VOL (UINT 2).
    static MoxMsg_dict dict[23] = {};
    dict[1] = {"MSG_TYPE", 2, 9, 0, 9};
    dict[2] = {"REC_TYPE", 2, 9, 0, 9};
    dict[5] = {"BID", 8, 10, 0, 4};
    dict[22] = {"VOL", 2, 19, 0, 4};
    ASSERT_EQ(MoxMsg::SetDataDictionary(dict, 22), 0);
    static char dir[] = "/tmp/q3_kform_e2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    MoxCfile records;
    MoxCfileToken* quote = records.AddChild("QUOTE", nullptr);
    quote->AddChild("CLASS_ID", "5");
    MoxCfileToken* fields = quote->AddChild("FIELDS", nullptr);
    for (const char* f : {"MSG_TYPE", "REC_TYPE", "BID", "VOL"})
      fields->AddChild(nullptr, nullptr)->AddChild("FIELD_CLASS_NAME", f);
    path_ = std::string(dir) + "/zok_records.cf";
    ASSERT_TRUE(records.WriteFile(path_.c_str()));
    setenv("cfile_path", dir, 1);
  }
  static void TearDownTestSuite() {
    std::remove(path_.c_str());
    rmdir(path_.substr(0, path_.rfind('/')).c_str());
  }

  void SetUp() override {
    ASSERT_TRUE(ryxd_.Start());
    quor3d_test::Daemon daemon;
    daemon.port = ryxd_.port();
    ASSERT_TRUE(service_.Start(daemon, {"-service", "S"}));
    ASSERT_EQ(ryx_InitCst(&bus_, &session_, "", "", ryxd_.daemonText().c_str()), 0);
    session_.AddTimer(&tick_, 5, Tick, this);
  }
  void TearDown() override {
    delete table_;
    if (bus_) ryx_Term(bus_);
    session_.RemoveTimer(tick_);
  }
  // Keeps every loop cycle short.
  static void Tick(void* self, _MoxEventId*) {
    KFormEndToEnd* t = static_cast<KFormEndToEnd*>(self);
    t->session_.AddTimer(&t->tick_, 5, Tick, t);
  }
  bool Await(Receiver& r, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r.got.size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      session_.MainLoopCycle();
    }
    return true;
  }
  void Control(const std::string& line) { ASSERT_TRUE(service_.Ok(line)) << line; }

  static std::string path_;
  q3test::RyxdProcess ryxd_;
  quor3d_test::Service service_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  MoxDummyEx* table_ = nullptr;
};
std::string KFormEndToEnd::path_;

TEST_F(KFormEndToEnd, ImagesAndUpdatesGiveTheirChangedFieldsAsKForm) {
  const std::vector<unsigned char> bid{0x3F, 0xF8, 0, 0, 0, 0, 0, 0};  // 1.5
  Control("item S.K raw=" + KForm({{1, {0, 8}}, {2, {0, 5}}, {5, bid}, {22, {1, 2}}}));
  table_ = new MoxDummyEx(1);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  MoxMsg def;
  table_->AddViewField(&def, "BID");
  table_->AddViewField(&def, "VOL");
  Receiver r;
  ASSERT_EQ(table_->CreateView(&def, &r.view).code, 0);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(table_->Subscribe(&h, "S.K", Receive, &r, 0).code, 0);
  ASSERT_NE(table_->impl->cache->KFormRecord(5), 0u) << "the records file was read";

  ASSERT_TRUE(Await(r, 1));
  EXPECT_EQ(r.got[0].type, MOX_MSG_INITIAL);
  EXPECT_EQ(r.got[0].view.family, 9);
  EXPECT_EQ(r.got[0].view.code, 12) << "an image record of MSG_TYPE 8 has no changes";

  // Records start with MSG_TYPE and REC_TYPE. BID again with its value,
  // VOL changed.
  Control("update S.K raw=" + KForm({{1, {0, 1}}, {2, {0, 5}}, {5, bid}, {22, {2, 3}}}));
  ASSERT_TRUE(Await(r, 2));
  EXPECT_EQ(r.got[1].type, MOX_MSG_UPDATE);
  EXPECT_EQ(r.got[1].view.code, 0);
  EXPECT_EQ(r.got[1].view.bytes, "11 11 11 12 00 00 00 06 c0 16 02 03 00 00");
  EXPECT_EQ(r.got[1].changes.bytes, "11 11 11 12 00 00 00 0a c0 01 00 01 c0 16 02 03 00 00")
      << "every changed field of the record";

  // Nothing changed under delta processing.
  Control("update S.K raw=" + KForm({{1, {0, 1}}, {2, {0, 5}}, {5, bid}}));
  ASSERT_TRUE(Await(r, 3));
  EXPECT_EQ(r.got[2].changes.family, 9);
  EXPECT_EQ(r.got[2].changes.code, 11);
  EXPECT_EQ(r.got[2].view.code, 0);
  EXPECT_EQ(r.got[2].view.bytes, "");
  EXPECT_EQ(table_->DestroyView(r.view).code, 0);
}

}  // namespace
