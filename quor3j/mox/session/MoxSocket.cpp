#include "mox/session/MoxSocket.h"

bool MoxSocket::Startup() { return true; }

bool MoxSocket::Cleanup() { return true; }
