// Internals of the thread classes shared with their tests.
#ifndef QUOR3J_THREAD_KYTTHREAD_INT_H
#define QUOR3J_THREAD_KYTTHREAD_INT_H

// The wait of KYTThread::sleep: milliseconds of 1000 or more carried into
// seconds, the rest as microseconds.
struct KYTSleepWait {
  long sec;
  long usec;
};

KYTSleepWait kytSleepWait(long seconds, long milliseconds);

#endif
