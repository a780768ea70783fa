#include "sim/WarmStart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace simstart {

// Only what came from files (the program, its libraries): anonymous memory is the heap, the
// stacks, or a sanitizer's shadow, none of which is on a disk.
void WarmStart() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char line[4096];
  volatile uint8_t sink = 0;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char permissions[5] = {};
    int path = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, permissions, &path) != 3) continue;
    if (permissions[0] != 'r' || line[path] != '/') continue;
    // Kept in memory where the system lets us; read in either way.
    mlock(reinterpret_cast<void*>(from), to - from);
    for (uintptr_t at = from; at < to; at += page) sink = sink + *reinterpret_cast<const volatile uint8_t*>(at);
  }
  std::fclose(maps);
  (void)sink;
}

}  // namespace simstart
