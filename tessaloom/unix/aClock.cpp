/*
 * Picks, once per process, between the system's monotonic clock and one that a preloaded library
 * exports. aClock_Set puts any clock in front of that choice until it is reset with null.
 */
#include "tessaloom/unix/aClock.h"

#include <dlfcn.h>

#include <atomic>

#include "tessaloom/unix/aTime.h"

namespace {

uint64_t system_now() { return aTime_MonotonicMS(); }
void system_sleep(uint64_t ms) { aTime_MSSleep(ms); }

const aClock kSystemClock{system_now, system_sleep};

// The program's own clock: an injected one when a preloaded library offers it.
const aClock* program_clock() {
  static const aClock* const clock = [] {
    void* symbol = dlsym(RTLD_DEFAULT, aCLOCK_INJECTION_SYMBOL);
    const aClock* injected = symbol != nullptr ? reinterpret_cast<aClockInjection>(symbol)() : nullptr;
    // An injected clock that lacks either function is ignored in favour of the system's.
    return injected != nullptr && injected->now != nullptr && injected->sleep != nullptr ? injected : &kSystemClock;
  }();
  return clock;
}

std::atomic<const aClock*> g_replaced{nullptr};

}  // namespace

const aClock& aClock_Get() {
  const aClock* replaced = g_replaced.load();
  return replaced != nullptr ? *replaced : *program_clock();
}

// Only the pointer is stored, so the clock must outlive its use.
void aClock_Set(const aClock* clock) { g_replaced = clock; }

uint64_t aClock_Now() { return aClock_Get().now(); }

void aClock_Sleep(uint64_t ms) { aClock_Get().sleep(ms); }
