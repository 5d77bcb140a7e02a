/*
 * Holds the one current time that all FakeClock objects share.
 */
#include "busclient/tests/bus_fixture.h"

namespace q3test {
int64_t FakeClock::nowMs = 0;
}
