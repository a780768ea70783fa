#pragma once
// A wake-up descriptor: one thread sleeps in the kernel on it (with whatever else it waits for),
// another makes it readable. A link's stop and handshake reach its receive thread this way, so
// that thread never has to look at a flag on a timer.
#include "tessaloom/common/aError.h"

// -1 when the descriptor cannot be made.
int aWake_Create();
void aWake_Destroy(int* wake);
// Makes the descriptor readable until it is cleared; safe from any thread, any number of times.
void aWake_Signal(int wake);
// Takes what signals there were; the reading thread only.
void aWake_Clear(int wake);
// Sleeps until signalled (aErrNone, left set) or timeoutMs passed (aErrTimeout); -1 has no limit.
aErr aWake_Wait(int wake, int timeoutMs);
