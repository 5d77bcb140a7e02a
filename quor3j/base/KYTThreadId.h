// Identity of the calling thread as the event utility library sees it: the
// kernel thread id. It is 32 bits, never 0, and unique among the threads
// alive in the process, so a recursive lock can tell its owner from any other
// thread by comparing it.
#ifndef QUOR3J_BASE_KYTTHREADID_H
#define QUOR3J_BASE_KYTTHREADID_H

unsigned kytCurrentThreadId();

#endif
