// A caching MoxDummyEx against quor3d through ryxd, for the end-to-end tests
// of cached formats: a receiver that keeps, per delivery, what the update's
// view and its changes hand out.
#ifndef QUOR3J_MOX_QUOR3_TESTS_CACHING_E2E_H
#define QUOR3J_MOX_QUOR3_TESTS_CACHING_E2E_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/live_table.h"

namespace caching_e2e {

// What a delivery hands out: the result code and the bytes written, as the
// test's format shows them (empty on an error).
struct Out {
  int family, code;
  std::string bytes;
};

struct Got {
  int type;
  Out view, changes;
};

struct Receiver {
  // How the bytes written are shown.
  std::string (*format)(const char* bytes, uint32_t size) = nullptr;
  MoxQuor3View* view = nullptr;
  std::vector<Got> got;
};

inline Out Take(Receiver* r, MoxErr e, const char* out, uint32_t size) {
  return {e.family, e.code, e.code ? "" : r->format(out, size)};
}

// The update callback: the view's changed fields and the update's changes.
inline void Receive(MoxQuor3SubHandle* h, MoxQuor3SubUpdate* u) {
  Receiver* r = static_cast<Receiver*>(h->ClosureData());
  char out[512];
  uint32_t size = sizeof out;
  MoxErr e = u->ViewData(r->view, out, size, 1);
  const Out view = Take(r, e, out, size);
  size = sizeof out;
  e = u->DeltaProcessedData(out, size);
  const Out changes = Take(r, e, out, size);
  r->got.push_back({u->MsgType(), view, changes});
}

// A caching table's peers, with quor3d serving service "S".
class CachingEndToEnd : public quor3test::LiveTableTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartPeers({"-service", "S"})); }
  bool Await(Receiver& r, size_t n) {
    return RunUntil([&] { return r.got.size() >= n; }, 5000);
  }
  void Control(const std::string& line) { ASSERT_TRUE(service_.Ok(line)) << line; }
};

}  // namespace caching_e2e

#endif  // QUOR3J_MOX_QUOR3_TESTS_CACHING_E2E_H
