// What a live connection knows of the services that publishers list: per
// publisher id, the services of its service lists in the order first seen,
// each up or down. A service that one publisher lists as down while another
// lists it as up goes to Java as up.
#ifndef QUOR3J_ADAPTER_QUOR3SOURCETABLE_H
#define QUOR3J_ADAPTER_QUOR3SOURCETABLE_H

#include <cstdint>
#include <deque>
#include <map>

#include "adapter/Quor3Connection.h"
#include "support/Buffer.h"

namespace quor3jni {

typedef std::map<uint32_t, std::deque<Quor3Connection::FeedStatus>*> FeedStatusMap;

// Makes a packed service list of `publisherId` that publisher's whole list
// with the states it gives (a service is down when its nested "STATE" is
// "Down", in any case; a service it leaves out is no longer listed for it;
// no data empties its list; bytes that do not unpack leave its last list) and
// rewrites, in a copy, the "STATE" of each service it lists down that
// another publisher lists up to "UP". True when `out` holds the packed copy
// to send; false when the list goes out as received (nothing to rewrite, no
// data, bytes that do not unpack within `size`, or a rewrite or the packing
// failed). Top-level fields that are not nested messages are passed over.
bool rewriteSourceTable(FeedStatusMap& feedStatus, uint32_t publisherId, const unsigned char* data, int size,
                        ulv::common::Buffer& out);

// True unless a publisher other than `publisherId` lists the service (in any
// case) as up.
bool isAllPartitionedServiceDown(const FeedStatusMap& feedStatus, uint32_t publisherId, const char* service);

}  // namespace quor3jni

#endif
