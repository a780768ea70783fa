// A library a test preloads into a program it runs (ProcessOptions::fastRetries): the program's
// retry clock then runs fast, by the factor in TESSALOOM_TEST_CLOCK_SCALE (0.05 when unset):
// a wait of a second between two tries takes 50 ms, and a deadline of 30 s comes after 1.5 s.
// Nothing else of the program's timing changes. With TESSALOOM_TEST_CLOCK_REPORT naming a file,
// the program writes into it at exit how many milliseconds of its retry clock it spent asleep:
// what a test reads to tell a wait the program could have skipped from one it had to make.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tessaloom/unix/aClock.h"

namespace {

uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

double scale() {
  static const double value = [] {
    const char* text = std::getenv("TESSALOOM_TEST_CLOCK_SCALE");
    char* end = nullptr;
    const double v = text != nullptr ? std::strtod(text, &end) : 0.0;
    return text != nullptr && end != text && *end == '\0' && v > 0.0 && v <= 1.0 ? v : 0.05;
  }();
  return value;
}

const uint64_t g_start = monotonic_ms();

uint64_t fast_now() { return g_start + static_cast<uint64_t>(static_cast<double>(monotonic_ms() - g_start) / scale()); }

std::atomic<uint64_t> g_slept{0};

struct Report {
  ~Report() {
    const char* path = std::getenv("TESSALOOM_TEST_CLOCK_REPORT");
    if (path == nullptr || *path == '\0') return;
    if (FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "%" PRIu64 "\n", g_slept.load());
      std::fclose(out);
    }
  }
} g_report;

void fast_sleep(uint64_t ms) {
  g_slept += ms;
  const uint64_t us = static_cast<uint64_t>(static_cast<double>(ms) * 1000.0 * scale());
  timespec want{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

const aClock kFastClock{fast_now, fast_sleep};

}  // namespace

extern "C" __attribute__((visibility("default"))) const aClock* tessaloom_injected_clock() { return &kFastClock; }
