// Finding link-sharing servers: on this host by a multicast request on each slot that a server
// holds, across a network by beacons through one interface, and those for this user only by
// the user's sharing folder.
#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <cstring>
#include <vector>

#include "tessaloom/api/zBeaconInterface.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aMulticast.h"
#include "tessaloom/common/aServer.h"
#include "tessaloom/common/aShareFolder.h"
#include "tessaloom/common/aZmq.h"
#include "tessaloom/unix/aTime.h"

namespace {


constexpr size_t kMaxInterfaces = 50;
constexpr int kReplyWaitMs = 1000;
constexpr int kBeaconIntervalMs = 100;
constexpr int kBeaconReceiveMs = 100;
constexpr int kBeaconListenMs = 2200;
// However many beacons arrive, one discovery looks at no more than this many.
constexpr int kBeaconMessageLimit = 2000;

int ms_left(uint64_t deadline) { return static_cast<int>(aTime_MSLeft(deadline)); }

// Reports specifiers not reported before in this discovery.
struct Reporter {
  aDiscoveryCallback callback;
  void* reference;
  uint8_t accepted = 0;
  bool goOn = true;
  std::vector<linkSpec> seen;

  void offer(const linkSpec& specifier) {
    for (const linkSpec& k : seen)
      if (k.serialNumber == specifier.serialNumber && k.t.ip.ipAddress == specifier.t.ip.ipAddress &&
          k.t.ip.ipPort == specifier.t.ip.ipPort && k.type == specifier.type)
        return;
    seen.push_back(specifier);
    bool taken = false;
    goOn = callback(&specifier, &taken, reference);
    if (taken && accepted < 0xFF) ++accepted;
  }
};

// Asks the server holding slot n; the first valid answer within the wait, if any.
bool ask_slot(int n, linkSpec* specifier) {
  aMulticast* probe = aMulticast_Create(aDiscovery_LoopbackIPv4(), htonl(aSERVER_LOCAL_GROUP),
                                        static_cast<uint16_t>(aSERVER_LOCAL_REQUEST_PORT + n), false);
  if (probe != nullptr) {  // nobody holds the slot
    aMulticast_Destroy(&probe);
    return false;
  }
  aMulticast* replies = aMulticast_Create(aDiscovery_LoopbackIPv4(), htonl(aSERVER_LOCAL_GROUP),
                                          static_cast<uint16_t>(aSERVER_LOCAL_REPLY_PORT + n), false);
  aMulticast* requests = aMulticast_Create(aDiscovery_LoopbackIPv4(), htonl(aSERVER_LOCAL_GROUP),
                                           static_cast<uint16_t>(aSERVER_LOCAL_REQUEST_PORT + n), true);
  const uint8_t request[] = {0xBA, 0xDC, 0xCD, 0xAB};
  bool found = false;
  if (replies != nullptr && requests != nullptr && aMulticast_Send(requests, request, sizeof request) == sizeof request) {
    // Datagrams of another length, or not a sharing server's, do not end the wait.
    const uint64_t deadline = aTime_MonotonicMS() + kReplyWaitMs;
    while (!found) {
      pollfd p{aMulticast_Descriptor(replies), POLLIN, 0};
      if (poll(&p, 1, ms_left(deadline)) <= 0) break;
      uint8_t datagram[sizeof(linkSpec) + 1];
      const ssize_t got = aMulticast_Receive(replies, datagram, sizeof datagram);
      found = got >= 0 && aDiscovery_AcceptSharingSpec(datagram, static_cast<size_t>(got), specifier) &&
              specifier->t.ip.ipAddress == aDiscovery_LoopbackIPv4();
    }
  }
  aMulticast_Destroy(&replies);
  aMulticast_Destroy(&requests);
  return found;
}

void discover_local(Reporter* reporter) {
  for (int n = 0; n < aSERVER_LOCAL_SLOTS && reporter->goOn; ++n) {
    linkSpec specifier{};
    if (ask_slot(n, &specifier)) reporter->offer(specifier);
  }
}

void discover_beacons(Reporter* reporter) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return;
  zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aSERVER_BEACON_PORT));
  char* host = zstr_recv(beacon);
  const bool configured = host != nullptr && host[0] != '\0';
  zstr_free(&host);
  if (configured) {
    zsock_send(beacon, "sbi", "PUBLISH", aSERVER_BEACON_DISCOVERY, aSERVER_BEACON_DISCOVERY_LENGTH,
               kBeaconIntervalMs);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
    zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
    // Bounded by time, not by the number of beacons: our own echo and anybody else's beacons
    // must not use up the listening before the servers have answered.
    const uint64_t deadline = aTime_MonotonicMS() + kBeaconListenMs;
    for (int i = 0; i < kBeaconMessageLimit && reporter->goOn && ms_left(deadline) > 0; ++i) {
      zmsg_t* message = zmsg_recv(beacon);
      if (message == nullptr) continue;
      zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
      linkSpec specifier{};
      if (payload != nullptr && aDiscovery_AcceptSharingSpec(zframe_data(payload), zframe_size(payload), &specifier))
        reporter->offer(specifier);
      zmsg_destroy(&message);
    }
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
}

}  // namespace

bool aDiscovery_AcceptSharingSpec(const uint8_t* record, size_t length, linkSpec* specifier) {
  if (record == nullptr || specifier == nullptr || length != sizeof(linkSpec)) return false;
  linkSpec candidate;
  std::memcpy(&candidate, record, sizeof candidate);
  // Anything else would have this process open a transport a stranger chose (a serial port by
  // name, a USB module, some TCP address) as though it were a sharing server.
  if (!isAWEAVE(candidate.type)) return false;
  if (std::memchr(candidate.t.serial.portName, 0, aLINKSPEC_PORTNAME_SIZE) == nullptr) return false;
  if (candidate.t.ip.ipAddress == 0 || candidate.t.ip.ipPort == 0 || candidate.t.ip.ipPort > 0xFFFF) return false;
  *specifier = candidate;
  return true;
}

uint8_t aDiscovery_EnumerateOwnerOnly(aDiscoveryCallback callback, void* reference) {
  if (callback == nullptr) return 0;
  Reporter reporter{callback, reference, 0, true, {}};
  aShareFolder_Enumerate(
      [](const linkSpec& specifier, void* r) {
        auto* to = static_cast<Reporter*>(r);
        to->offer(specifier);
        return to->goOn;
      },
      &reporter);
  return reporter.accepted;
}

uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryCallback callback, void* reference, uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  Reporter reporter{callback, reference, 0, true, {}};
  uint32_t addresses[kMaxInterfaces];
  const size_t count = aDiscovery_GetIPv4Interfaces(addresses, kMaxInterfaces);
  if (networkInterface == 0 || networkInterface == aDiscovery_LoopbackIPv4() || count == 0) {
    discover_local(&reporter);
    return reporter.accepted;
  }
  char dotted[INET_ADDRSTRLEN];
  if (aDiscovery_ConvertIPv4Interface(networkInterface, dotted, sizeof dotted) == 0) return 0;
  if (!zBeaconInterface_backupSetAndLock(dotted)) return 0;
  discover_beacons(&reporter);
  zBeaconInterface_restoreAndUnlock();
  return reporter.accepted;
}
