// Time limits of the bus client's blocking waits on the daemon, and the
// bytes a link may hold unsent.
#include "busclient/ryx_limits_int.h"

#include <time.h>

namespace {

const _ryx_Limits kDefaults = {5000, 5000, 2000, 10000, 5000, 10000, 15000, RYX_IPQ_DEFAULT_PENDING_BYTES};
_ryx_Limits g_limits = kDefaults;

}  // namespace

extern "C" {

const _ryx_Limits *_ryx_GetLimits(void) { return &g_limits; }

void _ryx_SetLimits(const _ryx_Limits *limits) { g_limits = limits != nullptr ? *limits : kDefaults; }

int64_t _ryx_monotonicMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // extern "C"
