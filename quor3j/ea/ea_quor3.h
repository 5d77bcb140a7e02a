// Decisions for Quor3 subscribers, made by a publisher's service table
// (its subscribe and update callouts) on the subscriber's own records.
#ifndef QUOR3J_EA_EA_QUOR3_H
#define QUOR3J_EA_EA_QUOR3_H

#include <cstdint>

class MoxQuor3SubHandle;
class MoxQuor3SubUpdate;

// 1 when the subscriber of `handle` may have the data (the update's, or the
// handle's subject when `update` is null), else 0. The decision reads a
// cache made for the subscriber's name (user, or user@host:0 when the
// handle names a host) in the default library; while that cache is still
// waiting for its records the answer is 0. Without a default library (or
// its own cache) the answer is 1.
int Quor3_Ea_IsEntitled(MoxQuor3SubHandle* handle, MoxQuor3SubUpdate* update);

// Most subscriber caches a library keeps; a new subscriber past it is
// refused (0).
extern int32_t _Ea_Subscriber_cache_limit;

#endif  // QUOR3J_EA_EA_QUOR3_H
