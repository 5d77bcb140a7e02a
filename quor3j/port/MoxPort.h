// Small system-dependent services: socket blocking mode, the numeric host
// identifier and a date and time parser of our own.
#ifndef QUOR3J_PORT_MOXPORT_H
#define QUOR3J_PORT_MOXPORT_H

#include <ctime>

// Clears (blocking nonzero) or sets (blocking 0) O_NONBLOCK on fd, keeping
// the other status flags; returns the result of the write, -1 on failure.
int _mox_set_socket_blocking_mode(int fd, int blocking);

// The host's numeric identifier (gethostid), as a 32-bit value.
int mox_get_hostid();

namespace mox_port {

// Parses text by format into the fields of tm that the format names (the
// others are left as they were) and returns where parsing stopped, or null
// when a literal of the format does not match or a conversion is unknown.
// The text is only read, never past its terminating NUL. Kept out of the
// global namespace: the C library has a strptime of its own.
char* strptime(const char* text, const char* format, std::tm* tm);

}  // namespace mox_port

#endif
