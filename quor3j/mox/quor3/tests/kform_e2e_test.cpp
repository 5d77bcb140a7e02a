// KForm records end to end: a caching MoxDummyEx with a records file and the
// KForm dictionary loaded receives KForm images and updates from quor3d
// through ryxd, and hands out the changed fields as KForm buffers.
// The dictionary stays loaded for the process: a binary of its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/quor3/tests/caching_e2e.h"
#include "msg/MoxDataDict.h"

namespace {

using caching_e2e::CachingEndToEnd;
using caching_e2e::Receive;
using caching_e2e::Receiver;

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

std::string Spaced(const char* out, uint32_t size) {
  return Hex(std::vector<unsigned char>(out, out + size), " ");
}

class KFormEndToEnd : public CachingEndToEnd {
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

  static std::string path_;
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
  r.format = Spaced;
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
