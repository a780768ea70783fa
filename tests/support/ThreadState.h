#pragma once
// Whether another thread of this process has got as far as blocking: a test that wants to see a
// waiter woken waits for this before it wakes it, instead of sleeping and hoping.
#include <sys/types.h>

// The calling thread's kernel id.
pid_t ThisThreadId();
// True while that thread of this process sleeps in a futex wait (a condition variable or a
// mutex), as /proc shows it.
bool WaitingOnFutex(pid_t thread);
