// Pelkline text images end to end: a caching MoxDummyEx with property 101 on
// (Pelkline kept as text: items without field list keep a template of their
// own) and with 101 and 107 on (items of a field list share its record as
// template) receives Pelkline images and updates from quor3d through ryxd,
// applies them from their wire text, and hands out the changed fields as
// Pelkline text. The dictionary stays loaded for the process: a binary of
// its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "mox/quor3/tests/caching_e2e.h"
#include "mox/quor3/tests/pelk_e2e_text.h"
#include "msg/MoxPelkDict.h"

namespace {

using caching_e2e::CachingEndToEnd;
using caching_e2e::Receive;
using caching_e2e::Receiver;

using pelk_e2e::HexOf;
using pelk_e2e::Readable;

struct Mode {
  const char* name;
  bool fieldLists;  // property 107
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class PelkTextEndToEnd : public CachingEndToEnd, public ::testing::WithParamInterface<Mode> {
 protected:
  static void SetUpTestSuite() {
    // LAST ripples to LAST_1; VOL (INT) and NAME (STRING 6).
    static MoxMsg_pelk table[6] = {};
    table[1] = {"LAST", 2, 0, 8, 0, MOXMSG_REAL, 5};
    table[2] = {"LAST_1", 0, 0, 8, 0, MOXMSG_REAL, 7};
    table[4] = {"VOL", 0, 0, 4, 0, MOXMSG_INT, 4};
    table[5] = {"NAME", 0, 0, 6, 0, MOXMSG_STRING, 5};
    ASSERT_EQ(MoxMsg::SetPelkDictionary(table, 5, 5), 0);
  }
};

TEST_P(PelkTextEndToEnd, UpdatesApplyFromTheirTextAndGiveTheChangedFields) {
  const bool lists = GetParam().fieldLists;
  Control("item S.A.IBM raw=" + HexOf("$340|XX~IBM|7|0^1|10.5^4|100^5|abc$"));
  table_ = new MoxDummyEx(1);
  ASSERT_EQ(table_->StartDummyExS(bus_, nullptr).code, 0);
  table_->SetProperty(MOX_PROPERTY_DELTA_PROCESSING_MODE, 1, 0);
  table_->SetProperty(MOX_PROPERTY_PELK_AS_STRING, 1, 0);
  table_->SetProperty(MOX_PROPERTY_PELK_WITH_FLIST, lists ? 1 : 0, 0);
  MoxMsg def;
  table_->AddViewField(&def, "LAST");
  table_->AddViewField(&def, "VOL");
  table_->AddViewField(&def, "NAME");
  Receiver r;
  r.format = Readable;
  ASSERT_EQ(table_->CreateView(&def, &r.view).code, 0);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(table_->Subscribe(&h, "S.A.IBM", Receive, &r, 0).code, 0);

  ASSERT_TRUE(Await(r, 1));
  EXPECT_EQ(r.got[0].type, MOX_MSG_INITIAL);
  MoxCache* cache = table_->impl->cache;
  EXPECT_EQ(cache->GetSettings().pelkAsString, 1);
  MoxCacheMsg item;
  ASSERT_EQ(cache->Find("S.A.IBM", &item).code, 0);
  // Shared record (format 3) or slots with a template of their own (1).
  EXPECT_EQ(item.Format(), lists ? 3 : 1);
  EXPECT_EQ(item.Item()->itemTemplate != nullptr, !lists);
  const std::string header = "$316|XX~IBM|0";
  // An image laid out by a record is written unmarked, so it holds no
  // change yet; the slots of an image with a template of its own come marked.
  EXPECT_EQ(r.got[0].view.code, 0);
  EXPECT_EQ(r.got[0].view.bytes, lists ? "" : header + "^1|10.5^4|100^5|abc$");

  // LAST changes, VOL comes again with its value: only LAST is a change.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^1|11.5^4|100$"));
  ASSERT_TRUE(Await(r, 2));
  EXPECT_EQ(r.got[1].type, MOX_MSG_UPDATE);
  EXPECT_EQ(r.got[1].view.bytes, header + "^1|11.5$");
  EXPECT_EQ(r.got[1].changes.bytes, header + "^1|11.5$");

  // An addressed edit of NAME: column 1 becomes Y, the rest stays.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^5|![1`Y$"));
  ASSERT_TRUE(Await(r, 3));
  EXPECT_EQ(r.got[2].view.bytes, header + "^5|aYc$");

  // A field the image lacks: a template of the item's own grows with it; a
  // shared record grows only with initial images, so the update skips it.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^5|xyz^2|3.25$"));
  ASSERT_TRUE(Await(r, 4));
  EXPECT_EQ(r.got[3].view.bytes, header + "^5|xyz$");
  EXPECT_EQ(r.got[3].changes.bytes, header + (lists ? "^5|xyz$" : "^5|xyz^2|3.25$"));
  EXPECT_EQ(table_->DestroyView(r.view).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Templates, PelkTextEndToEnd,
                         ::testing::Values(Mode{"PerItem", false}, Mode{"FieldList", true}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param.name; });

}  // namespace
