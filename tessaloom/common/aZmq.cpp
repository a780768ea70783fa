/*
 * Starts the messaging library at most once, with its own signal handler switched off, and
 * registers one exit releaser. aZmq_Unbind gives an endpoint up, then waits for the library to
 * report that its descriptor closed. It reads that report from a socket monitor through a PAIR
 * socket, and detaches the monitor and destroys that socket once the unbind is done.
 */
#include "tessaloom/common/aZmq.h"

#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

void aZmq_Prepare(void (*releaseAtExit)()) {
  static std::once_flag once;
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    zsys_init();
  });
  // Registered after the library's own exit handler, so it runs before it.
  static std::once_flag registered;
  // Only the first non-null releaser is registered; one passed by any later call is ignored.
  if (releaseAtExit != nullptr) std::call_once(registered, [releaseAtExit] { std::atexit(releaseAtExit); });
}

bool aZmq_Unbind(zsock_t* socket, const char* endpoint, int waitMs) {
  if (socket == nullptr || endpoint == nullptr) return false;
  static std::atomic<uint64_t> next{0};
  char monitor[96];
  // Each call gets its own inproc address, built from the process id and a counter: process 4321's
  // second call uses tessaloom-unbind-4321-1.
  std::snprintf(monitor, sizeof monitor, "inproc://tessaloom-unbind-%d-%llu", static_cast<int>(getpid()),
                static_cast<unsigned long long>(next++));
  void* raw = zsock_resolve(socket);
  // The close is reported to a monitor, which is listening before the unbind can close anything.
  zsock_t* events = nullptr;
  // Without a monitor, the unbind's own result is returned with no wait.
  if (zmq_socket_monitor(raw, monitor, ZMQ_EVENT_CLOSED) == 0) {
    events = zsock_new(ZMQ_PAIR);
    if (events != nullptr && zsock_connect(events, "%s", monitor) != 0) zsock_destroy(&events);
  }
  bool closed = zsock_unbind(socket, "%s", endpoint) == 0;
  if (closed && events != nullptr) {
    closed = false;
    zsock_set_rcvtimeo(events, waitMs);
    while (!closed) {
      zmsg_t* event = zmsg_recv(events);
      if (event == nullptr) break;
      zframe_t* what = zmsg_first(event);
      uint16_t kind = 0;
      if (what != nullptr && zframe_size(what) >= sizeof kind) std::memcpy(&kind, zframe_data(what), sizeof kind);
      char* where = zmsg_size(event) >= 2 ? zframe_strdup(zmsg_next(event)) : nullptr;
      closed = kind == ZMQ_EVENT_CLOSED && where != nullptr && std::strcmp(where, endpoint) == 0;
      zstr_free(&where);
      zmsg_destroy(&event);
    }
  }
  zmq_socket_monitor(raw, nullptr, 0);
  zsock_destroy(&events);
  return closed;
}
