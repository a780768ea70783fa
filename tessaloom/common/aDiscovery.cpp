// Module discovery: each transport's own enumeration, and the one on the network.
#include "tessaloom/common/aDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "tessaloom/common/aTransport.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr uint8_t kRequestMark = 1;
constexpr size_t kReplyModelOffset = 12;
constexpr size_t kReplySerialEnd = 8;
constexpr uint32_t kUnknownModel = 0xFF;
constexpr size_t kMaxInterfaces = 50;

// Calls the callback with the specifier; false when the enumeration is to stop.
bool offer(const linkSpec& specifier, aDiscoveryCallback callback, void* reference, uint8_t* accepted) {
  bool taken = false;
  const bool goOn = callback(&specifier, &taken, reference);
  if (taken && *accepted < 0xFF) ++*accepted;
  return goOn;
}

// Sends one discovery request out through the interface (0: wherever the system routes it).
bool send_request(uint32_t interface) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  in_addr through{};
  through.s_addr = interface;
  if (interface != 0) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through);
  uint8_t request[aDISCOVERY_DATAGRAM_SIZE] = {kRequestMark};
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
  group.sin_addr.s_addr = htonl(aDISCOVERY_GROUP);
  const bool sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                    static_cast<ssize_t>(sizeof request);
  close(fd);
  return sent;
}

int reply_listener(uint32_t interface) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aDISCOVERY_REPLY_PORT);
  address.sin_addr.s_addr = interface;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

uint8_t aDiscovery_EnumerateNetwork(aDiscoveryCallback callback, void* reference, uint32_t interface) {
  if (interface == aDiscovery_LoopbackIPv4()) interface = 0;
  // Modules answer to one fixed port, and the system hands each reply to one of the sockets
  // bound there: two enumerations at once (several modules connected in parallel) would each
  // lose what the other took. In this process they take turns.
  static std::mutex turn;
  std::lock_guard<std::mutex> hold(turn);
  const int listener = reply_listener(interface);
  bool sent = false;
  if (interface != 0) {
    sent = send_request(interface);
  } else {
    uint32_t addresses[kMaxInterfaces];
    const size_t count = aDiscovery_GetIPv4Interfaces(addresses, kMaxInterfaces);
    for (size_t i = 0; i < count; ++i)
      if (addresses[i] != 0 && addresses[i] != aDiscovery_LoopbackIPv4())
        sent = send_request(addresses[i]) || sent;
    if (count == 0) sent = send_request(0);  // no list: wherever the system sends it
  }
  uint8_t accepted = 0;
  std::vector<linkSpec> seen;
  const uint64_t deadline = aTime_MonotonicMS() + aDISCOVERY_LISTEN_LIMIT_MS;
  size_t datagrams = 0;
  for (bool goOn = sent && listener >= 0; goOn && datagrams < aDISCOVERY_DATAGRAM_LIMIT;) {
    // The wait restarts with each reply, so discovery ends two seconds after the last one; a
    // sender that never stops still cannot keep it going past the limit.
    const uint64_t left = aTime_MSLeft(deadline);
    if (left == 0) break;
    const int wait = static_cast<int>(std::min<uint64_t>(aDISCOVERY_REPLY_WAIT_MS, left));
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) break;
    uint8_t reply[aDISCOVERY_DATAGRAM_SIZE + 1];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(listener, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) break;
    ++datagrams;
    linkSpec specifier{};
    if (!aDiscovery_ParseModuleReply(reply, static_cast<size_t>(n), from.sin_addr.s_addr, &specifier)) continue;
    // A module heard through two interfaces, or answering twice, is still one module.
    bool known = false;
    for (const linkSpec& k : seen) known = known || std::memcmp(&k, &specifier, sizeof k) == 0;
    if (known) continue;
    seen.push_back(specifier);
    goOn = offer(specifier, callback, reference, &accepted);
  }
  if (listener >= 0) close(listener);
  return accepted;
}


bool aDiscovery_ParseModuleReply(const uint8_t* datagram, size_t length, uint32_t sender, linkSpec* specifier) {
  if (datagram == nullptr || specifier == nullptr || length < kReplySerialEnd) return false;
  // A short reply has no model byte: the rest reads as cleared, the model as unknown.
  uint8_t reply[aDISCOVERY_DATAGRAM_SIZE] = {};
  std::memcpy(reply, datagram, std::min(length, sizeof reply));
  if (length <= kReplyModelOffset) reply[kReplyModelOffset] = kUnknownModel;
  *specifier = linkSpec{};
  specifier->type = TCPIP;
  specifier->module = specifier->router = reply[1];
  specifier->t.ip.ipPort = static_cast<uint32_t>(reply[2] | reply[3] << 8);
  specifier->serialNumber = specifier->routerSerialNumber =
      uint32_t{reply[4]} | uint32_t{reply[5]} << 8 | uint32_t{reply[6]} << 16 | uint32_t{reply[7]} << 24;
  specifier->model = reply[kReplyModelOffset];
  specifier->t.ip.ipAddress = sender;
  return true;
}

namespace {

struct Wanted {
  linkSpec* specifier;
  bool first;  // any module with a serial number, not a given one
};

bool take_wanted(const linkSpec* found, bool* accepted, void* reference) {
  auto* wanted = static_cast<Wanted*>(reference);
  const bool match = wanted->first ? found->serialNumber != 0 : found->serialNumber == wanted->specifier->serialNumber;
  if (!match) return true;
  std::memcpy(wanted->specifier, found, sizeof *found);
  *accepted = true;
  return false;
}

linkSpec* find(uint32_t type, uint32_t serialNumber, bool first, uint32_t networkInterface) {
  linkSpec* specifier = aLinkSpec_Create(type);
  if (specifier == nullptr) return nullptr;
  specifier->serialNumber = serialNumber;
  Wanted wanted{specifier, first};
  if (aDiscovery_EnumerateModules(type, take_wanted, &wanted, networkInterface) == 0) aLinkSpec_Destroy(&specifier);
  return specifier;
}

}  // namespace

uint8_t aDiscovery_EnumerateModules(uint32_t type, aDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  const aTransport* transport = aTransport_Find(type);
  if (transport == nullptr || transport->enumerate == nullptr) return 0;
  return transport->enumerate(callback, reference, networkInterface);
}

linkSpec* aDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t networkInterface) {
  return find(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(uint32_t type, uint32_t networkInterface) {
  return find(type, 0, true, networkInterface);
}

size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
  if (addresses == nullptr) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  size_t count = 0;
  for (const ifaddrs* i = list; i != nullptr && count < capacity; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
      addresses[count++] = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
  freeifaddrs(list);
  return count;
}

uint32_t aDiscovery_LoopbackIPv4() { return htonl(INADDR_LOOPBACK); }

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t size) {
  if (text == nullptr || size < INET_ADDRSTRLEN) return 0;
  std::memset(text, 0, size);
  in_addr value{};
  value.s_addr = address;
  if (inet_ntop(AF_INET, &value, text, static_cast<socklen_t>(size)) == nullptr) return 0;
  return std::strlen(text);
}
