#include "sim/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tessaloom/common/aDiscovery.h"

namespace modulesim {

DiscoveryResponder::DiscoveryResponder(const ModuleIdentity& identity, uint32_t interface, uint16_t tcpPort,
                                       size_t replyLength) {
  // Offset 1 address, 2-3 port, 4-7 serial number (little-endian), 12 model.
  reply_.assign(aDISCOVERY_DATAGRAM_SIZE, 0);
  reply_[1] = identity.address;
  reply_[2] = static_cast<uint8_t>(tcpPort);
  reply_[3] = static_cast<uint8_t>(tcpPort >> 8);
  for (int i = 0; i < 4; ++i) reply_[4 + i] = static_cast<uint8_t>(identity.serial >> (8 * i));
  reply_[12] = identity.model;
  reply_.resize(replyLength < reply_.size() ? replyLength : reply_.size());

  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aDISCOVERY_REQUEST_PORT);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(aDISCOVERY_GROUP);
  membership.imr_interface.s_addr = interface;
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    if (socket_ >= 0) close(socket_);
    throw std::runtime_error("cannot join the discovery group");
  }
  replySocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = interface;
  if (replySocket_ < 0 || bind(replySocket_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
    close(socket_);
    if (replySocket_ >= 0) close(replySocket_);
    throw std::runtime_error("cannot bind the module's own address");
  }
  thread_ = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
  stop_ = true;
  thread_.join();
  close(socket_);
  close(replySocket_);
}

void DiscoveryResponder::run() {
  while (!stop_) {
    pollfd p{socket_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n != static_cast<ssize_t>(aDISCOVERY_DATAGRAM_SIZE) || request[0] != 1) continue;
    ++requests_;
    from.sin_port = htons(aDISCOVERY_REPLY_PORT);
    sendto(replySocket_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

}  // namespace modulesim
