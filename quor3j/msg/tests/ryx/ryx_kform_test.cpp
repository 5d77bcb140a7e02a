// KForm fields carried in a ryxmsg, and a data dictionary carried
// compressed in a ryxmsg: found, sized, inflated, unpacked and loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxDataDict.h"
#include "msg/MoxGzip.h"
#include "msg/MoxMsg.h"
#include "msg/tests/kform/kform_util.h"
#include "msg/tests/ryx/ryx_util.h"

namespace {

using namespace ryxtest;

// Reads KForm fields and a data dictionary out of ryxmsg buffers through MoxMsg. The first test
// puts bare KForm fields in an OPAQUE first field named _KFORM, attaches a dictionary and reads
// them by dictionary name. The second takes a dictionary through packing, compression, a ryxmsg
// field, inflation and loading, then compares the loaded entries with the source ones.
TEST(RyxKForm, FieldsOfTheFirstFieldWalkAsKForm) {
  MoxDataDict dict = kform_test::TestDict();
  Bytes fields = kform_test::KRec()
                     .Field(kform_test::kInt, {0, 0, 0, 42})
                     .Field(kform_test::kUShort, {0x01, 0x02})
                     .Done();
  fields.erase(fields.begin(), fields.begin() + 8);  // the fields without the record head
  const Bytes b = Ryx().Add("_KFORM", RYXMSG_TYPE_OPAQUE, uint32_t(fields.size()), fields.data()).bytes();
  Received in(b);
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  EXPECT_EQ(msg.Kind(), MOXMSG_KIND_RYX_KFORM);
  // Attached before the walk, since the names INT and USHORT come from the dictionary and not from
  // the buffer.
  ASSERT_EQ(msg.AttachDataDictionary(&dict), 0);
  EXPECT_EQ(Walk(msg), (std::vector<std::string>{"INT", "USHORT"}));
  int32_t v = 0;
  EXPECT_EQ(msg.Get("INT", v).code, 0);
  EXPECT_EQ(v, 42);
}

TEST(RyxKForm, CompressedDictionaryTravelsInARyxmsg) {
  MoxDataDict dict = kform_test::TestDict();
  MoxMsg packed;
  ASSERT_EQ(dict.PackDataDictionary(&packed), 0);
  const char* p = packed.Packed();
  const Bytes plain(p, p + packed.PackSize());

  // The 64 spare bytes leave room for a block that comes out larger than its input. blockLength
  // goes in as the room and comes back as the compressed length, which is then the size of the
  // data field.
  Bytes block(plain.size() + 64);
  uint32_t blockLength = uint32_t(block.size());
  ASSERT_EQ(Mox_Compress(block.data(), &blockLength, plain.data(), uint32_t(plain.size())), 0);
  const Bytes reply = Ryx()
                          .Add("mtype", RYXMSG_TYPE_STRING, 0, "DICT")
                          .Add("data", RYXMSG_TYPE_OPAQUE, blockLength, block.data())
                          .bytes();

  Received in(reply);
  MoxMsg msg;
  ASSERT_EQ(msg.UnPack(in.get(), in.length()).code, 0);
  MoxField f;
  ASSERT_EQ(msg.Get("data", f).code, 0);
  ASSERT_EQ(f.Type(), MOXMSG_OPAQUE);
  const unsigned char* data = static_cast<const unsigned char*>(f.Value());
  uint32_t size = 0;
  // The inflated size is read from the block first, so that out can be allocated to exactly that
  // size.
  ASSERT_EQ(Mox_UnCompressSize(data, f.Size(), &size), 0);
  ASSERT_EQ(size, plain.size());
  std::vector<unsigned char> out(size);
  uint32_t outLength = size;
  ASSERT_EQ(Mox_UnCompress(out.data(), &outLength, data, f.Size()), 0);
  ASSERT_EQ(outLength, size);

  MoxMsg back;
  ASSERT_EQ(back.UnPack(out.data(), outLength).code, 0);
  MoxDataDict loaded;
  ASSERT_EQ(loaded.UnPackDataDictionary(&back), 0);
  // Fids run from 1 to kMaxFid and must be present on both sides; the lookup one past the end must
  // find nothing.
  for (uint32_t fid = 1; fid <= kform_test::kMaxFid; ++fid) {
    const MoxMsg_dict* a = dict.Fid2Dict(fid);
    const MoxMsg_dict* b = loaded.Fid2Dict(fid);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr) << fid;
    EXPECT_STREQ(a->name, b->name);
    EXPECT_EQ(a->size, b->size) << a->name;
    EXPECT_EQ(a->type, b->type) << a->name;
    EXPECT_EQ(a->partial, b->partial) << a->name;
  }
  EXPECT_EQ(loaded.Fid2Dict(kform_test::kMaxFid + 1), nullptr);
}

}  // namespace
