#include "sim/WarmStart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace simstart {
namespace {

// Reads a byte of every page, whatever object a sanitizer thinks lies there.
__attribute__((no_sanitize("address", "thread"))) void touch(uintptr_t from, uintptr_t to, uintptr_t page) {
  volatile uint8_t sink = 0;
  for (uintptr_t at = from; at < to; at += page) sink = sink + *reinterpret_cast<const volatile uint8_t*>(at);
  (void)sink;
}

}  // namespace

// Only what came from files and is not written (the program's and its libraries' code and
// constants): anonymous memory is the heap, the stacks, or a sanitizer's shadow, none of which
// is on a disk, and written pages are in memory already.
void WarmStart() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char permissions[5] = {};
    int path = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, permissions, &path) != 3) continue;
    if (permissions[0] != 'r' || permissions[1] == 'w' || line[path] != '/') continue;
    // Kept in memory where the system lets us; read in either way.
    mlock(reinterpret_cast<void*>(from), to - from);
    touch(from, to, page);
  }
  std::fclose(maps);
}

}  // namespace simstart
