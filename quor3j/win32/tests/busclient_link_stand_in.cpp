// For the session start-up test under wine: the bus client's link layer
// (sockets, the daemon start, the time conversion) has no Windows form in
// this tree yet. These stand-ins count every call, so that a test can show
// that a session creation never reached the network.
#include "busclient/ryx_client_int.h"
#include "busclient/ryx_int.h"

#include "win32/tests/busclient_link_stand_in.h"

namespace q3test {
int linkCalls = 0;
}

using q3test::linkCalls;

extern "C" {
int _ryxl_map_port(const char*, uint32_t*, int*) { return ++linkCalls, 0; }
void _ryx_link_terminate(_ryx_Link*) { ++linkCalls; }
int _ryx_TryToConnect(ryx_Session) { return ++linkCalls, RYX_DAEMON_NOT_FOUND; }
// Termination always ends a reconnection round, with or without a link.
void _ryx_CancelReconnect(ryx_Session) {}
int _ryx_SendToDaemon(ryx_Session, const unsigned char*, ryxmb*) {
  return ++linkCalls, RYX_INVALID_SESSION;
}
int _ryx_SendListenMessage(ryx_Session, ryx_ListenId, const unsigned char*, const char*) {
  return ++linkCalls, RYX_INVALID_SESSION;
}
const char* _ryx_getUserName(void) { return "tester"; }
int ryxmsg_Conv(ryx_Session, ryxmsg_Type, uint32_t, void*, ryxmsg_Type, uint32_t, const void*) {
  return ++linkCalls, RYXMSG_INVALID_ARG;
}
}
