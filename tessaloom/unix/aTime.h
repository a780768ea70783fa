#pragma once
#include <cstdint>

#include "tessaloom/common/aError.h"

// Wall-clock milliseconds since 1970; use differences for time-outs.
uint64_t aTime_GetMSTicks();
aErr aTime_MSSleep(uint64_t milliseconds);

// Milliseconds on the monotonic clock, which a change of the wall clock never moves: what
// deadlines are measured on.
uint64_t aTime_MonotonicMS();
// Milliseconds from now until a deadline on the monotonic clock; 0 once it has passed.
uint64_t aTime_MSLeft(uint64_t deadline);
