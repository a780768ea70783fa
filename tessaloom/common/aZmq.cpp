#include "tessaloom/common/aZmq.h"

#include <czmq.h>

#include <cstdlib>
#include <mutex>

void aZmq_Prepare(void (*releaseAtExit)()) {
  static std::once_flag once;
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    zsys_init();
  });
  // Registered after the library's own exit handler, so it runs before it.
  static std::once_flag registered;
  if (releaseAtExit != nullptr) std::call_once(registered, [releaseAtExit] { std::atexit(releaseAtExit); });
}
