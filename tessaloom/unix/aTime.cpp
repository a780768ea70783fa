/*
 * Provides two millisecond clocks, wall-clock and monotonic, each returning 0 when its system call
 * fails. It also provides a sleep that signals cannot cut short, and the time left until a
 * deadline on the monotonic clock.
 */
#include "tessaloom/unix/aTime.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

uint64_t aTime_GetMSTicks() {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

namespace {
// Some systems refuse sleeps of a whole second or more in one call.
constexpr uint64_t kMaxSliceMicroseconds = 999999;
}  // namespace

aErr aTime_MSSleep(uint64_t milliseconds) {
  constexpr uint64_t kLimit = UINT64_MAX / 1000u;
  // The clamp comes before the multiply so the microsecond count cannot overflow; 2500 ms becomes
  // 2,500,000 µs, slept as 999,999 + 999,999 + 500,002.
  uint64_t remaining = (milliseconds > kLimit ? kLimit : milliseconds) * 1000u;
  while (remaining > 0) {
    const uint64_t slice = remaining > kMaxSliceMicroseconds ? kMaxSliceMicroseconds : remaining;
    // A slice is under one second, so slice × 1000 ns always fits tv_nsec's 0..999,999,999 range
    // with tv_sec 0.
    struct timespec want = {0, static_cast<long>(slice * 1000u)};
    struct timespec left;
    // A signal must not shorten the sleep.
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
    remaining -= slice;
  }
  return aErrNone;
}

uint64_t aTime_MonotonicMS() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t aTime_MSLeft(uint64_t deadline) {
  const uint64_t now = aTime_MonotonicMS();
  // Returns 0 rather than wrapping once the deadline is reached or passed.
  return deadline > now ? deadline - now : 0;
}
