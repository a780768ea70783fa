/*
 * Backs the wake descriptor with an eventfd: a signal adds one to its counter, a clear reads the
 * counter back to zero, and a wait polls it for readability.
 */
#include "tessaloom/unix/aWake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Non-blocking, so clearing a descriptor that was never signalled returns at once.
int aWake_Create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void aWake_Destroy(int* wake) {
  if (wake == nullptr || *wake < 0) return;
  close(*wake);
  *wake = -1;
}

void aWake_Signal(int wake) {
  if (wake < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached in practice) is still readable, which is all a signal means.
  [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
}

void aWake_Clear(int wake) {
  if (wake < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(wake, &count, sizeof count);
}

aErr aWake_Wait(int wake, int timeoutMs) {
  if (wake < 0) return aErrParam;
  pollfd p{wake, POLLIN, 0};
  int ready;
  // A poll interrupted by a signal is retried with the full time-out again.
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 ? aErrNone : aErrTimeout;
}
