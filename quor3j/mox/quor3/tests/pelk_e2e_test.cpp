// Pelkline images end to end: a caching MoxDummyEx in binary mode (the
// client's default: property 101 off) with the Pelkline dictionary loaded
// receives Pelkline images and updates from quor3d through ryxd, and hands
// out the changed fields as Pelkline text.
// The dictionary stays loaded for the process: a binary of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "busclient/ryx_client.h"
#include "busclient/tests/ryxd_process.h"
#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/session/MoxSession.h"
#include "mox/transport/MoxRyxEvm.h"
#include "msg/MoxPelkDict.h"
#include "processes.h"

namespace {

// Pelkline text with $ ~ ^ | for FS GS RS US, as hex for quor3d.
std::string Rec(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(c == '$' ? '\x1C' : c == '~' ? '\x1D' : c == '^' ? '\x1E' : c == '|' ? '\x1F' : c);
  return out;
}
std::string HexOf(const std::string& text) {
  std::string h;
  char b[3];
  for (unsigned char c : Rec(text)) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}
std::string Readable(const char* p, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i)
    out.push_back(p[i] == '\x1C' ? '$' : p[i] == '\x1D' ? '~' : p[i] == '\x1E' ? '^' : p[i] == '\x1F' ? '|' : p[i]);
  return out;
}

// What a delivery hands out: the result code and the text written.
struct Out {
  int family, code;
  std::string text;
};
Out Take(MoxErr e, const char* out, uint32_t size) {
  return {e.family, e.code, e.code ? "" : Readable(out, size)};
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

class PelkEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // LAST ripples to LAST_1; VOL (INT 4) and NAME (STRING 6).
    static MoxMsg_pelk table[6] = {};
    table[1] = {"LAST", 2, 0, 8, 0, MOXMSG_REAL, 5};
    table[2] = {"LAST_1", 0, 0, 8, 0, MOXMSG_REAL, 7};
    table[4] = {"VOL", 0, 0, 4, 0, MOXMSG_INT, 4};
    table[5] = {"NAME", 0, 0, 6, 0, MOXMSG_STRING, 5};
    ASSERT_EQ(MoxMsg::SetPelkDictionary(table, 5, 5), 0);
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
    PelkEndToEnd* t = static_cast<PelkEndToEnd*>(self);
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

  q3test::RyxdProcess ryxd_;
  quor3d_test::Service service_;
  MoxSession session_;
  _MoxEventId* tick_ = nullptr;
  ryx_Session bus_ = nullptr;
  MoxDummyEx* table_ = nullptr;
};

TEST_F(PelkEndToEnd, ImagesAndUpdatesGiveTheirChangedFieldsAsPelklineText) {
  Control("item S.A.IBM raw=" + HexOf("$340|XX~IBM|7|0^1|10.5^4|100^5|abc$"));
  table_ = new MoxDummyEx(1);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  MoxMsg def;
  table_->AddViewField(&def, "LAST");
  table_->AddViewField(&def, "VOL");
  table_->AddViewField(&def, "NAME");
  Receiver r;
  ASSERT_EQ(table_->CreateView(&def, &r.view).code, 0);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(table_->Subscribe(&h, "S.A.IBM", Receive, &r, 0).code, 0);

  ASSERT_TRUE(Await(r, 1));
  EXPECT_EQ(r.got[0].type, MOX_MSG_INITIAL);
  EXPECT_EQ(table_->impl->cache->GetSettings().pelkAsString, 0) << "binary mode";
  // A new image is all changes.
  EXPECT_EQ(r.got[0].view.text, "$316|XX~IBM|0^1|10.5^4|100^5|abc$");

  // LAST changes (its old value ripples into LAST_1), VOL comes again with
  // its value: only LAST is a change.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^1|11.5^4|100$"));
  ASSERT_TRUE(Await(r, 2));
  EXPECT_EQ(r.got[1].type, MOX_MSG_UPDATE);
  EXPECT_EQ(r.got[1].view.code, 0);
  EXPECT_EQ(r.got[1].view.text, "$316|XX~IBM|0^1|11.5$");
  EXPECT_EQ(r.got[1].changes.code, 0);
  EXPECT_EQ(r.got[1].changes.text, "$316|XX~IBM|0^1|11.5$");

  // A field the image lacks is added to it.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^5|xyz^2|3.25$"));
  ASSERT_TRUE(Await(r, 3));
  EXPECT_EQ(r.got[2].view.text, "$316|XX~IBM|0^5|xyz$");
  EXPECT_EQ(r.got[2].changes.text, "$316|XX~IBM|0^5|xyz^2|3.25$");
  EXPECT_EQ(table_->DestroyView(r.view).code, 0);
}

}  // namespace
