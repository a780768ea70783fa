/*
 * Wraps one IPv4 UDP multicast socket. aMulticast_Create turns the network-order addresses into
 * numeric text, resolves them with getaddrinfo, opens the socket, binds it only for a receiver,
 * then joins the group and sets the sending and receive-timeout options. Send and Receive each
 * check the endpoint's role before touching the socket. Destroy frees whatever Create managed to
 * build, so Create can hand it any half-made endpoint on failure.
 */
#include "tessaloom/common/aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

// The three resolved addresses belong to the endpoint and are freed by aMulticast_Destroy; group
// is also the destination of every send and gives the socket its family and type.
struct aMulticast {
  addrinfo* group = nullptr;
  addrinfo* bindAddress = nullptr;
  addrinfo* interface = nullptr;
  int socket = -1;
  bool sender = false;
};

namespace {

constexpr int kReceiveWaitSeconds = 1;
constexpr int kTtl = 1;

// Numeric host and port only, so no name lookup ever happens; null when getaddrinfo fails.
addrinfo* resolve(const char* host, const char* port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return nullptr;
  return found;
}

// Writes the network-order address as dotted text into a buffer of INET_ADDRSTRLEN bytes, the form
// resolve needs.
bool dotted(uint32_t address, char* text) {
  in_addr value{};
  value.s_addr = address;
  return inet_ntop(AF_INET, &value, text, INET_ADDRSTRLEN) != nullptr;
}

// The group membership and the sending options, all IPv4 only.
bool configure(aMulticast* m) {
  if (m->group->ai_family != AF_INET || m->interface->ai_family != AF_INET) return false;
  const in_addr group = reinterpret_cast<const sockaddr_in*>(m->group->ai_addr)->sin_addr;
  const in_addr through = reinterpret_cast<const sockaddr_in*>(m->interface->ai_addr)->sin_addr;
  ip_mreq membership{};
  membership.imr_multiaddr = group;
  membership.imr_interface = through;
  const unsigned char ttl = kTtl, loop = 1;
  timeval wait{kReceiveWaitSeconds, 0};
  // Only the group as joined here, on this interface: not datagrams for it that arrive on another
  // interface because some other socket of the host joined it there.
  const int allGroups = 0;
  if (!m->sender && setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_ALL, &allGroups, sizeof allGroups) != 0)
    return false;
  // The && chain stops at the first option that fails, and any failure makes Create discard the
  // endpoint.
  return setsockopt(m->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
         setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) == 0 &&
         setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
         setsockopt(m->socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
         setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t interface, uint32_t group, uint16_t port, bool sender) {
  if (interface == 0) interface = htonl(INADDR_LOOPBACK);
  char groupText[INET_ADDRSTRLEN], interfaceText[INET_ADDRSTRLEN], portText[8];
  if (!dotted(group, groupText) || !dotted(interface, interfaceText)) return nullptr;
  // A 16-bit port has at most five digits, so eight bytes always hold it with its terminator.
  std::snprintf(portText, sizeof portText, "%u", unsigned{port});
  auto* m = new (std::nothrow) aMulticast;
  if (m == nullptr) return nullptr;
  m->sender = sender;
  m->group = resolve(groupText, portText, false);
  // A receiver binds the group's address, not every address of the host: what is sent to one of
  // the host's own addresses on that port never reaches it.
  m->bindAddress = sender ? resolve(interfaceText, "0", false) : resolve(groupText, portText, false);
  m->interface = resolve(interfaceText, "0", false);
  bool made = m->group != nullptr && m->bindAddress != nullptr && m->interface != nullptr;
  if (made) {
    m->socket = ::socket(m->group->ai_family, m->group->ai_socktype | SOCK_CLOEXEC, m->group->ai_protocol);
    const int reuse = 0;
    // With SO_REUSEADDR off, a later bind to a port that is already bound fails instead of sharing
    // it.
    made = m->socket >= 0 && setsockopt(m->socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0;
  }
  // A sender stays unbound and gets an ephemeral port from the system at its first send.
  if (made && !sender) made = bind(m->socket, m->bindAddress->ai_addr, m->bindAddress->ai_addrlen) == 0;
  if (made) made = configure(m);
  // Destroy also nulls m, so every failure returns null.
  if (!made) aMulticast_Destroy(&m);
  return m;
}

ssize_t aMulticast_Send(aMulticast* m, const void* bytes, size_t length) {
  if (m == nullptr) return -2;
  if (!m->sender) return -3;
  const ssize_t sent = sendto(m->socket, bytes, length, 0, m->group->ai_addr, m->group->ai_addrlen);
  return sent < 0 ? -1 : sent;
}

ssize_t aMulticast_Receive(aMulticast* m, void* buffer, size_t size) {
  if (m == nullptr) return -2;
  if (m->sender) return -3;
  // With MSG_TRUNC the call answers the datagram's full length, which can exceed size; a receive
  // that waits out the one-second SO_RCVTIMEO fails and becomes -1.
  const ssize_t got = recvfrom(m->socket, buffer, size, MSG_TRUNC, nullptr, nullptr);
  return got < 0 ? -1 : got;
}

int aMulticast_Descriptor(const aMulticast* m) { return m != nullptr ? m->socket : -1; }

int aMulticast_Destroy(aMulticast** endpoint) {
  if (endpoint == nullptr || *endpoint == nullptr) return -2;
  aMulticast* m = *endpoint;
  *endpoint = nullptr;
  if (m->group != nullptr) freeaddrinfo(m->group);
  if (m->bindAddress != nullptr) freeaddrinfo(m->bindAddress);
  if (m->interface != nullptr) freeaddrinfo(m->interface);
  if (m->socket >= 0) close(m->socket);
  delete m;
  return 0;
}
