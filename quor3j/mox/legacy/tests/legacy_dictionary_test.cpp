// Dictionary replies: which end the exchange and which are ignored.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_dictionary_int.h"
#include "mox/session/MoxEvm.h"
#include "msg/MoxDataDict.h"
#include "msg/MoxMsg.h"

namespace {

// Hands packed messages straight to RpcDictCb and watches the flag passed as its closure. The flag
// starts as the id of a live timer; the reply that ends the exchange sets it to null, and other
// replies leave it alone. RpcTimerCb clears the same flag for a time-out. The timer is set so far
// ahead that this callback is not expected to run during a test.
void Never(void*, _MoxEventId*) {}

std::vector<char> Packed(std::initializer_list<const char*> fields) {
  MoxMsg m(nullptr, 0, MOXMSG_GROWABLE);
  for (const char* f : fields) m.Append(f, "x");
  const char* p = m.Packed();
  return std::vector<char>(p, p + m.PackSize());
}

class DictionaryReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = quiet_;
    ASSERT_EQ(evm_AddTimer(&timer_, 3600000, Never, nullptr), EVM_OK);
    flag_ = timer_;
  }
  void TearDown() override {
    // A flag that is still set means nothing ended the exchange, so the timer is still pending and
    // has to be removed here.
    if (flag_) evm_RemoveTimer(timer_);
    MoxOutput.err = saved_;
    std::fclose(quiet_);
  }
  void Give(std::vector<char> b) {
    EXPECT_EQ(RpcDictCb(b.data(), static_cast<unsigned>(b.size()), &flag_), 0);
  }
  void* timer_ = nullptr;
  void* flag_ = nullptr;
  FILE* quiet_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(DictionaryReplies, OnlyRecordClassesWithoutADictionaryEndTheExchange) {
  Give(Packed({"OTHER"}));
  EXPECT_NE(flag_, nullptr);
  Give(Packed({"FIDS", "RIDS"}));  // a dictionary only
  EXPECT_NE(flag_, nullptr);
  Give(Packed({"FIDS"}));
  EXPECT_NE(flag_, nullptr);
  Give(Packed({"RIDS"}));
  EXPECT_EQ(flag_, nullptr);
}

TEST_F(DictionaryReplies, MalformedRepliesAndRepliesAfterTheExchangeAreIgnored) {
  std::vector<char> rids = Packed({"RIDS"});
  // Tries each proper prefix, from 0 bytes up to one byte short of the whole message; the complete
  // one would end the exchange.
  for (size_t cut = 0; cut < rids.size(); ++cut) {
    Give(std::vector<char>(rids.begin(), rids.begin() + static_cast<long>(cut)));
    ASSERT_NE(flag_, nullptr) << cut;
  }
  void* none = nullptr;
  EXPECT_EQ(RpcDictCb(rids.data(), static_cast<unsigned>(rids.size()), &none), 0);
  EXPECT_EQ(RpcDictCb(rids.data(), static_cast<unsigned>(rids.size()), nullptr), 0);
  // The time-out clears the flag once; later it does nothing.
  RpcTimerCb(&flag_, nullptr);
  EXPECT_EQ(flag_, nullptr);
  RpcTimerCb(&flag_, nullptr);
  // RpcTimerCb cleared the flag, so TearDown will skip the timer and the test has to remove it.
  evm_RemoveTimer(timer_);
}

TEST_F(DictionaryReplies, ADictionaryReplyIsInstalled) {
  static MoxMsg_dict dict[6] = {};
  // The array has six entries so that index 5 exists; SetDataDictionary is given 5, the last
  // index, not the count.
  dict[5] = {"BIDX", 8, 10, 0, 5};
  ASSERT_EQ(MoxMsg::SetDataDictionary(dict, 5), 0);
  MoxMsg m(nullptr, 0, MOXMSG_GROWABLE);
  ASSERT_EQ(MoxMsg::PackDataDictionary(&m), 0);
  const char* p = m.Packed();
  // The reply is packed and copied while the dictionary is installed, since the next step takes it
  // away.
  std::vector<char> reply(p, p + m.PackSize());
  // The process has no dictionary yet when the reply comes.
  ASSERT_EQ(MoxMsg::SetDataDictionary(static_cast<const MoxDataDict*>(nullptr)), 0);
  MoxMsg_dict* before = MoxMsg::Fid2Dict(5);
  EXPECT_TRUE(!before || !before->name);
  Give(reply);
  EXPECT_NE(flag_, nullptr);  // a dictionary does not end the exchange
  MoxMsg_dict* after = MoxMsg::Fid2Dict(5);
  ASSERT_NE(after, nullptr);
  ASSERT_NE(after->name, nullptr);
  EXPECT_STREQ(after->name, "BIDX");
  EXPECT_EQ(after->size, 8);
}

}  // namespace
