/*
 * Holds the messaging library's version record, filled with constants, and the pointer through
 * which C and C++ code reach it.
 */
#include "mox/MoxVid.h"

namespace {
// The null entry alone marks an empty list.
_BRENWICK_VID* noComponents[] = {nullptr};
}  // namespace

_BRENWICK_VID MOX_API_vidStruct = {
    "MOX_API",
    "MOX_API messaging library",
    "Linux x86-64",
    "@(#)MOX_API 1.0.0 2026/12/14 Linux x86-64",
    "quor3j",
    2026,
    2026,
    "1.0.0",
    "2026/12/14",
    1,
    0,
    "1",
    "0",
    "0",
    "MOX_API messaging library 1.0.0",
    "@(#)MOX_API release Linux x86-64",
    "@(#)MOX_API 1.0.0 2026/12/14",
    noComponents,
    "release",
};

_BRENWICK_VID* MOX_API_vid = &MOX_API_vidStruct;
