#pragma once
// The clock that retry loops wait on and measure their deadlines by (finding a module again,
// reconnecting, waiting for a module to come back). It is the system's monotonic clock unless it
// was replaced: in-process by aClock_Set, or, for a program a test runs, by a library preloaded
// into it that defines tessaloom_injected_clock. Neither is a setting a user could make by
// accident, and time-outs of the protocols themselves never run on it.
#include <cstdint>

struct aClock {
  uint64_t (*now)();           // milliseconds, never going back
  void (*sleep)(uint64_t ms);  // waits that long on this clock
};

// What a preloaded library defines to replace the clock of the program it is loaded into.
extern "C" typedef const aClock* (*aClockInjection)();
constexpr const char* aCLOCK_INJECTION_SYMBOL = "tessaloom_injected_clock";

const aClock& aClock_Get();
// Null puts the system's clock (or the injected one) back.
void aClock_Set(const aClock* clock);

uint64_t aClock_Now();
void aClock_Sleep(uint64_t ms);
