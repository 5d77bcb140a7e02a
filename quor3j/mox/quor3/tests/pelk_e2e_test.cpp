// Pelkline images end to end: a caching MoxDummyEx in binary mode (the
// client's default: property 101 off) with the Pelkline dictionary loaded
// receives Pelkline images and updates from quor3d through ryxd, and hands
// out the changed fields as Pelkline text.
// The dictionary stays loaded for the process: a binary of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/quor3/tests/caching_e2e.h"
#include "mox/quor3/tests/pelk_e2e_text.h"
#include "msg/MoxPelkDict.h"

namespace {

using caching_e2e::CachingEndToEnd;
using caching_e2e::Receive;
using caching_e2e::Receiver;

using pelk_e2e::HexOf;
using pelk_e2e::Readable;

class PelkEndToEnd : public CachingEndToEnd {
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
  r.format = Readable;
  ASSERT_EQ(table_->CreateView(&def, &r.view).code, 0);
  MoxQuor3SubHandle* h = nullptr;
  ASSERT_EQ(table_->Subscribe(&h, "S.A.IBM", Receive, &r, 0).code, 0);

  ASSERT_TRUE(Await(r, 1));
  EXPECT_EQ(r.got[0].type, MOX_MSG_INITIAL);
  EXPECT_EQ(table_->impl->cache->GetSettings().pelkAsString, 0) << "binary mode";
  // A new image is all changes.
  EXPECT_EQ(r.got[0].view.bytes, "$316|XX~IBM|0^1|10.5^4|100^5|abc$");

  // LAST changes (its old value ripples into LAST_1), VOL comes again with
  // its value: only LAST is a change.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^1|11.5^4|100$"));
  ASSERT_TRUE(Await(r, 2));
  EXPECT_EQ(r.got[1].type, MOX_MSG_UPDATE);
  EXPECT_EQ(r.got[1].view.code, 0);
  EXPECT_EQ(r.got[1].view.bytes, "$316|XX~IBM|0^1|11.5$");
  EXPECT_EQ(r.got[1].changes.code, 0);
  EXPECT_EQ(r.got[1].changes.bytes, "$316|XX~IBM|0^1|11.5$");

  // A field the image lacks is added to it.
  Control("update S.A.IBM raw=" + HexOf("$316|XX~IBM^5|xyz^2|3.25$"));
  ASSERT_TRUE(Await(r, 3));
  EXPECT_EQ(r.got[2].view.bytes, "$316|XX~IBM|0^5|xyz$");
  EXPECT_EQ(r.got[2].changes.bytes, "$316|XX~IBM|0^5|xyz^2|3.25$");
  EXPECT_EQ(table_->DestroyView(r.view).code, 0);
}

}  // namespace
