// Sockets of the messaging API. For now only the socket-library hooks that
// every session calls when it is made and destroyed.
#ifndef QUOR3J_MOX_SESSION_MOXSOCKET_H
#define QUOR3J_MOX_SESSION_MOXSOCKET_H

class MoxSocket {
 public:
  // Start and end of the socket library: nothing to do on Linux; true.
  static bool Startup();
  static bool Cleanup();
};

#endif
