// How a thread joins and leaves its manager. A process-wide lock guards the
// tie between a thread and its manager, and a manager's destructor waits for
// joins and leaves under way, so a thread that leaves while its manager is
// destroyed either leaves the registry or finds no manager. The tie lock
// is always held alone; otherwise a manager's lock comes before a thread's
// own lock.
#ifndef QUOR3J_THREAD_KYTTHREADMGR_INT_H
#define QUOR3J_THREAD_KYTTHREADMGR_INT_H

class KYTThread;

// Registers the thread with its manager, if it still has one.
void kytJoinManager(KYTThread& thread);
// Clears the thread's id and unregisters it from its manager, if any.
void kytLeaveManager(KYTThread& thread);

#endif
