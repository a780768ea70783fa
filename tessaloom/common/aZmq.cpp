#include "tessaloom/common/aZmq.h"

#include <czmq.h>

#include <mutex>

void aZmq_Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    zsys_init();
  });
}
