// The Windows notifier's check that a wake-up connection comes from this
// process, on the rows of the system's TCP connection table.
#ifndef TROX_WIN32_JNI_TROXJNIWAKEUPWIN_INT_H
#define TROX_WIN32_JNI_TROXJNIWAKEUPWIN_INT_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <stddef.h>

#include "jni/troxJniWakeup_int.h"

namespace troxjni {

// True when the row of the connection from 127.0.0.1:peerPort to
// 127.0.0.1:selfPort (ports in network order, as the table keeps them) is
// owned by process `self`. False when no row matches.
bool connectionOwnedBy(const MIB_TCPROW_OWNER_PID *rows, size_t count, u_short peerPort, u_short selfPort,
                       DWORD self);

// Called with the port once the listener of the notifier's own wake-up pair
// listens, before the pair's connect (tests connect strangers there); none
// by default.
extern void (*wakePairListening)(int32_t port);

}  // namespace troxjni

#endif
