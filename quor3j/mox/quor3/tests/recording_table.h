// Test helper: a caching service table on a recording transport (no bus),
// with its own event session, and the ways tests hand it packets.
#ifndef QUOR3J_MOX_QUOR3_TESTS_RECORDING_TABLE_H
#define QUOR3J_MOX_QUOR3_TESTS_RECORDING_TABLE_H

#include <gtest/gtest.h>

#include <string>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/session/MoxSession.h"
#include "msg/cache/MoxCache.h"

namespace quor3test {

class RecordingTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = new MoxServiceTable(1, &session_);
    ASSERT_EQ(table_->ActivateSubscriber(&transport_, nullptr), 0);
  }
  void TearDown() override { delete table_; }
  _MoxServiceTable* impl() { return table_->impl; }

  // The node of a subscribed subject, from its cache item.
  MoxSubjectNode* Node(const char* subject) {
    IntMoxCacheMsg ref;
    if (!impl()->cache->Find(subject, &ref)) return nullptr;
    return impl()->NodeOf(ref.item->UserData());
  }
  // A packet on the shared reply inbox.
  int Reply(std::string bytes) {
    return table_->Quor3_PacketSink(&bytes[0], uint32_t(bytes.size()), 0, nullptr, nullptr);
  }
  // A packet on a subject's broadcast listen (by default its own node's).
  int Broadcast(const char* bus, std::string bytes, MoxSubjectNode* node = nullptr) {
    if (node == nullptr) node = Node(bus);
    return table_->Quor3_PacketSink(&bytes[0], uint32_t(bytes.size()), 1, const_cast<char*>(bus),
                                    node);
  }
  // Lets the 0 ms flush timer run.
  void Flush() {
    for (int i = 0; i < 3 && impl()->batchFlushTimer; ++i) session_.MainLoopCycle();
  }

  MoxSession session_;
  FakeTransport transport_;
  MoxServiceTable* table_ = nullptr;
};

}  // namespace quor3test

#endif  // QUOR3J_MOX_QUOR3_TESTS_RECORDING_TABLE_H
