// A service table on a recording transport (no bus) that serves many fuzz
// inputs: making a table's image cache costs as much as a hundred packets.
// What the inputs leave in the cache goes with the table every
// kInputsPerTable inputs; what the table sends is forgotten after each.
#ifndef FUZZ_QUOR3_TABLE_FIXTURE_H
#define FUZZ_QUOR3_TABLE_FIXTURE_H

#include <memory>

#include "mox/quor3/MoxServiceTable_int.h"
#include "mox/quor3/tests/fake_transport.h"
#include "mox/session/MoxSession.h"

namespace fuzztable {

constexpr int kInputsPerTable = 1000;

struct TableFixture {
  explicit TableFixture(MoxSession* session) : table(1, session) {
    table.ActivateSubscriber(&transport, nullptr);
  }
  virtual ~TableFixture() = default;
  void Forget() {
    transport.started.clear();
    transport.stopped.clear();
    transport.requests.clear();
    transport.published.clear();
  }
  quor3test::FakeTransport transport;
  MoxServiceTable table;
};

// The fixture for the next input: made on first use and again every
// kInputsPerTable inputs.
template <class Fixture>
Fixture& Current(std::unique_ptr<Fixture>& fixture, int& inputs, MoxSession* session) {
  if (!fixture || ++inputs % kInputsPerTable == 0) {
    fixture.reset();
    fixture.reset(new Fixture(session));
  }
  return *fixture;
}

}  // namespace fuzztable

#endif
