#pragma once
// A module's answer to discovery on the network: it listens for the 16-byte request on the
// discovery group, joined on one interface, and answers the sender with its 16-byte reply.
// Its own thread does the work; the destructor stops and joins it.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim/ModuleCore.h"

namespace modulesim {

class DiscoveryResponder {
 public:
  // interface: the IPv4 address (network order) to join the group on. tcpPort goes into the
  // reply; replyLength below 16 sends a short reply. Throws std::runtime_error when the group
  // cannot be joined.
  DiscoveryResponder(const ModuleIdentity& identity, uint32_t interface, uint16_t tcpPort, size_t replyLength = 16);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  size_t Requests() const { return requests_.load(); }

 private:
  void run();

  std::vector<uint8_t> reply_;
  int socket_ = -1;
  int replySocket_ = -1;  // bound to the module's own address, so replies come from it
  std::atomic<size_t> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace modulesim
