// Test access to the wait of KYTSelectNotifier: tests that replace the
// clock (time/KYTClock.h) replace poll as well, so that a wait advances
// their clock instead of passing real time.
#ifndef QUOR3J_SELECT_KYTSELECTNOTIFIER_INT_H
#define QUOR3J_SELECT_KYTSELECTNOTIFIER_INT_H

#include <poll.h>

typedef int (*KYTPollProc)(struct pollfd* fds, nfds_t count, int timeoutMs);

// Installs the wait of every notifier loop; null restores poll.
void kytSetPollProc(KYTPollProc proc);

#endif
