// A refresh that moves its subject's cache item twice in one insert (to a
// larger Pelkline field list, then again when that list takes a field it
// lacked): the table's node follows the item to the block it ends in, and
// nothing reads a block the item left. The Pelkline dictionary is the
// process's: a binary of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/quor3/tests/recording_table.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"
#include "msg/cache/MoxCache.h"
#include "msg/cache/tests/pelk_text_helpers.h"

namespace {

std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

using pelktext::Rec;  // '$' FS, '~' GS, '^' RS, '|' US

// An image published for one subject.
std::string Image(const char* subject, const std::string& data) {
  MoxMsg m, d;
  m.Append("M", uint16_t(0x5A89));
  m.Append("T", uint8_t(8));
  d.Append(subject, MOXMSG_OPAQUE, uint32_t(data.size()), data.data());
  m.Append("D", &d);
  return Packed(m);
}

class ItemMove : public quor3test::RecordingTableTest {
 protected:
  static void SetUpTestSuite() {
    static std::vector<MoxMsg_pelk> table(6, MoxMsg_pelk{});
    table[1] = {"BID", 0, 0, 10, 0, MOXMSG_STRING, 4};
    table[2] = {"ASK", 0, 0, 10, 0, MOXMSG_STRING, 4};
    table[3] = {"NEWS", 0, 0, 40, 0, MOXMSG_STRING, 5};
    table[4] = {"WIDE", 0, 0, 3000, 0, MOXMSG_STRING, 5};
    ASSERT_EQ(MoxMsg::SetPelkDictionary(table.data(), 5, 5), 0);
  }
  MoxQuor3SubHandle* Sub(const char* subject) {
    MoxQuor3SubHandle* h = nullptr;
    auto receive = [](MoxQuor3SubHandle*, MoxQuor3SubUpdate*) {};
    EXPECT_EQ(table_->Subscribe(&h, subject, receive, nullptr, 0).code, 0);
    return h;
  }
  // The user data of a subject's item, where the table's node must point.
  char* Slot(const char* subject) {
    IntMoxCacheMsg ref;
    return impl()->cache->Find(subject, &ref) ? ref.item->UserData() : nullptr;
  }
};

TEST_F(ItemMove, ARefreshMovingItsItemTwiceLeavesTheNodeOnTheBlockItEndsIn) {
  table_->SetProperty(MOX_PROPERTY_PELK_AS_STRING, 1, 0);
  table_->SetProperty(MOX_PROPERTY_PELK_WITH_FLIST, 1, 0);
  Sub("S.A.IBM");
  Sub("S.A.XYZ");
  // Field list 12 laid out by another subject's image, larger than 11.
  ASSERT_EQ(0, Reply(Image("S.A.XYZ", Rec("$340|XX~XYZ|12|0^1|1^2|2^3|headline$"))));
  ASSERT_EQ(0, Reply(Image("S.A.IBM", Rec("$340|XX~IBM|11|0^1|1$"))));
  ASSERT_NE(nullptr, Node("S.A.IBM"));
  const char* before = Slot("S.A.IBM");
  // The refresh on 12 carries WIDE, which 12 lacks.
  ASSERT_EQ(0, Reply(Image("S.A.IBM", Rec("$340|XX~IBM|12|0^1|5^4|wide$"))));
  MoxSubjectNode* node = Node("S.A.IBM");
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(Slot("S.A.IBM"), node->cacheSlot);
  EXPECT_NE(before, Slot("S.A.IBM")) << "the refresh did not move the item";
  MoxCacheMsg h;
  ASSERT_EQ(impl()->cache->Find("S.A.IBM", &h).code, 0);
  const std::string held(h.Image(), h.ImageLength());
  EXPECT_NE(held.find("wide"), std::string::npos);
  EXPECT_EQ(Slot("S.A.XYZ"), Node("S.A.XYZ")->cacheSlot);
}

}  // namespace
