// A subscriber's view of a Pelkline text image whose extraction ends exactly
// at the table's 16000-byte work buffer: the closing FS grows the buffer (or
// the caller's size refuses the text), never a byte written past it. The
// Pelkline dictionary is the process's: a binary of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/quor3/tests/recording_table.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"

namespace {

std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

// '$' FS, '~' GS, '^' RS, '|' US.
std::string Rec(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '$': out.push_back('\x1C'); break;
      case '~': out.push_back('\x1D'); break;
      case '^': out.push_back('\x1E'); break;
      case '|': out.push_back('\x1F'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A published message: "M", "T" and the items under "D".
std::string Pub(int type, const char* subject, const std::string& data) {
  MoxMsg m, d;
  m.Append("M", uint16_t(0x5A89));
  if (type) m.Append("T", uint8_t(type));
  d.Append(subject, MOXMSG_OPAQUE, uint32_t(data.size()), data.data());
  m.Append("D", &d);
  return Packed(m);
}

constexpr uint16_t kPos = 1, kNum = kPos + 10000;  // id -10000 at position 10001
// "$316|XX~IBM|0", "^1|" and the filler, "^-10000|" and ten bytes: 16000.
constexpr uint32_t kFiller = 16000 - 13 - 3 - 8 - 10;

class ViewBounds : public quor3test::RecordingTableTest {
 protected:
  static void SetUpTestSuite() {
    // Dates: text kept as it comes, so a slot can be full.
    static std::vector<MoxMsg_pelk> table(kNum + 1, MoxMsg_pelk{});
    table[1] = {"FILL", 0, 0, uint16_t(kFiller), 258, MOXMSG_STRING, 5};
    table[kNum] = {"FAR", 0, 0, 10, 258, MOXMSG_STRING, 4};
    ASSERT_EQ(MoxMsg::SetPelkDictionary(table.data(), kNum, kPos), 0);
  }
};

struct Got {
  int code;
  uint32_t size;
  std::string bytes;
};

TEST_F(ViewBounds, TextEndingAtTheWorkBufferGrowsItForTheClosingFS) {
  table_->SetProperty(MOX_PROPERTY_PELK_AS_STRING, 1, 0);
  MoxMsg def;
  ASSERT_EQ(table_->AddViewField(&def, "FILL").code, 0);
  ASSERT_EQ(table_->AddViewField(&def, "FAR").code, 0);
  MoxQuor3View* view = nullptr;
  ASSERT_EQ(table_->CreateView(&def, &view).code, 0);

  std::vector<Got> got;
  struct Closure {
    MoxQuor3View* view;
    std::vector<Got>* got;
  } closure{view, &got};
  MoxQuor3SubHandle* h = nullptr;
  auto receive = [](MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* u) {
    Closure* c = static_cast<Closure*>(handle->ClosureData());
    for (uint32_t capacity : {16000u, 16001u}) {
      std::vector<char> out(capacity);
      uint32_t size = capacity;
      const MoxErr e = u->ViewData(c->view, out.data(), size, 0);
      c->got->push_back({e.code, size, e.code == 0 ? std::string(out.data(), size) : ""});
    }
  };
  ASSERT_EQ(table_->Subscribe(&h, "S.A.IBM", receive, &closure, 0).code, 0);
  const std::string fill(kFiller, 'f'), far = "0123456789";
  const std::string fields = "^1|" + fill + "^-10000|" + far;
  ASSERT_EQ(0, Reply(Pub(8, "S.A.IBM", Rec("$340|XX~IBM|7|0" + fields + "$"))));
  EXPECT_EQ(impl()->cache->GetSettings().pelkAsString, 1);
  got.clear();
  ASSERT_EQ(0, Broadcast("S.A.IBM", Pub(0, "S.A.IBM", Rec("$316~IBM" + fields + "$"))));
  ASSERT_EQ(got.size(), 2u);
  // 16000 bytes of room cannot take the 16001 bytes of text.
  EXPECT_EQ(got[0].code, 10);
  EXPECT_EQ(got[1].code, 0);
  EXPECT_EQ(got[1].size, 16001u);
  EXPECT_TRUE(got[1].bytes == Rec("$316|XX~IBM|0" + fields + "$"));
  EXPECT_EQ(table_->DestroyView(view).code, 0);
}

}  // namespace
