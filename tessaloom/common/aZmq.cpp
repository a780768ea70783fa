#include "tessaloom/common/aZmq.h"

#include <czmq.h>

#include <cstdlib>
#include <mutex>

#include "tessaloom/common/aLinkRecord.h"

void aZmq_Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    zsys_init();
    // Registered after the library's own exit handler, so it runs before it.
    std::atexit(aLink_DestroySharedLinks);
  });
}
