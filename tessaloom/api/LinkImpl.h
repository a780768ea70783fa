#pragma once
// The private part of a Link, shared by the files that implement it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tessaloom/api/Link.h"
#include "tessaloom/api/LocklessQueue.h"
#include "tessaloom/common/aPacketLog.h"

namespace Marlovex {
namespace Tessaloom {

struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false;
  aStreamCallback callback = nullptr;
  void* callbackRef = nullptr;
  uint32_t value = 0;
};

struct asyncPacket {
  aStreamCallback callback = nullptr;
  void* callbackRef = nullptr;
  aPacket* packet = nullptr;
  uint64_t generation = 0;  // of the registrations when it was queued
};

constexpr uint16_t kAsyncQueueSize = 500;
constexpr size_t kLinkNameMax = 1024;

struct Link::impl {
  Link* owner = nullptr;
  aLinkId linkId = 0;
  aLogger* logger = nullptr;
  aWeaveConfig config;
  std::map<uint64_t, StreamEntry> streams;
  std::thread asyncThread;
  LocklessQueue_SPSC<asyncPacket, kAsyncQueueSize> asyncQueue;
  std::atomic<bool> asyncStop{false};
  // Counts what was posted to the worker (a packet, or a stop); it sleeps on a change of it.
  std::atomic<uint32_t> asyncPosted{0};
  void wakeWorker() {
    asyncPosted.fetch_add(1);
    asyncPosted.notify_all();
  }
  std::mutex streamLock;
  bool filterInstalled = false;
  // Bumped by every change of registrations: what was queued before it is not run, so a callback
  // unregistered (or replaced) never runs once the change has returned.
  std::atomic<uint64_t> generation{0};
  std::mutex callbackLock;  // held by the worker while it runs a callback
  std::string name;
  std::unique_ptr<linkSpec> specifier;

  bool connected() const;
  aErr connectSharing(aLinkId share);
  aErr installStreamFilter(bool on);
  void retireCallbacks();
  bool onWorker() const { return std::this_thread::get_id() == asyncThread.get_id(); }
  void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
  void asyncWork();
};

// Status checks of waitForLink, 10 ms apart.
constexpr int kLinkWaitChecks = 200;
constexpr uint64_t kReplyWaitMs = 1000;

// Error replies carry an aErr; one that carries none (or is cut short) is no success.
inline aErr errorReplyCode(uint8_t code) { return code == aErrNone ? aErrUnknown : static_cast<aErr>(code); }

bool validModuleAddress(uint8_t module);
// One packet of the payload to the module, through the link's send order.
aErr putPayload(aLinkId id, uint8_t module, const uint8_t* payload, size_t length);

}  // namespace Tessaloom
}  // namespace Marlovex
