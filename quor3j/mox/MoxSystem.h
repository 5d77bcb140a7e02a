// System helpers of the messaging API: host names and addresses, signal
// dispositions, process priority, the user name and descriptor flags. Also
// gathers the path search, the interface table and the packet helpers.
#ifndef QUOR3J_MOX_MOXSYSTEM_H
#define QUOR3J_MOX_MOXSYSTEM_H

#include <cstdint>

#include "mox/MoxInetIf.h"
#include "mox/MoxPacket.h"
#include "mox/MoxPath.h"

// First IPv4 address (network order) of host, of this host when null;
// 0xffffffff (-1) with inetif_error 30, 40 or 41 on failure.
uint32_t zok_gethostaddr(const char* host);
// The system's dotted-address conversions (network / host order).
uint32_t mox_inet_addr(const char* text);
uint32_t mox_inet_network(const char* text);
// Cuts host at its first dot, in place; returns host.
char* mox_subject_adjhostname(char* host);
// This host's short name (cut at the first dot) into buffer; 0 or errno.
int mox_subject_gethostname(char* buffer, int size);

typedef void (*MoxSignalHandler)(int);
// Installs handler with every signal blocked while it runs and no flags; a
// null handler ignores the signal. 1 on success, 0 on failure.
int _moxSetSignal(int signal, MoxSignalHandler handler);
// Makes the signal ignored (the disposition left when a handler is removed).
int _moxSetDefaultSignal(int signal);
// Entry and exit hooks of a signal handler; nothing to do here, return 1.
int _moxBlockSignal(int signal);
int _moxRestoreHandler(int signal, MoxSignalHandler handler);
// Raises the process's scheduling priority as far as it is allowed to
// without privileges being granted for it; failures are ignored.
void _moxRaisePriority();
// Login name of the current user into buffer (at most size characters,
// buffer[size - 1] always NUL); null when buffer is null or no name is found.
// On Windows a failed look-up gives the empty name instead.
char* _moxGetUserName(char* buffer, int size);
#ifdef _WIN32
struct timeval;
// The time of day in whole milliseconds (microseconds a multiple of 1000);
// zone is ignored. Always 0.
int _moxGettimeofday(struct timeval* now, void* zone);
#endif
void _moxSetCloseOnExec(int fd);

#endif
