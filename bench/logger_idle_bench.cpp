// A packet logger with nothing to write: how often it looks and how much CPU it takes while
// idle, next to the bounds it is held to (a few hundred looks a second at most, and a tenth of
// a core), all measured in this run. Reports; fails only when the logger cannot run.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tessaloom/common/aPacketLog.h"

namespace {

std::atomic<int> g_passes{0};

bool find_nothing(aFileHandle, int32_t) {
  ++g_passes;
  return false;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  char folder[] = "/tmp/logger_idle_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string log = std::string(folder) + "/log";
  aLogger* logger = aLogger_Create(0, find_nothing, log.c_str());
  if (logger == nullptr || aLogger_Enable(logger) != aErrNone) return 1;
  while (g_passes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int passes = g_passes.load();
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double spent = process_cpu_seconds() - cpu;
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int made = g_passes.load() - passes;
  aLogger_Destroy(&logger);
  unlink(log.c_str());
  rmdir(folder);
  std::printf("idle packet logger: %.0f passes/s (bound 1000), %.1f ms CPU per s (bound 100)\n", made / window,
              1000 * spent / window);
  return 0;
}
