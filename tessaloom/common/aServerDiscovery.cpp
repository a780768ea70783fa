// How a sharing server is found: on this host it answers requests on a multicast slot of its
// own; beyond it, its beacon publishes the server's specifier when it hears a discovery beacon
// (the broker does that part).
#include <arpa/inet.h>

#include <cstring>

#include "tessaloom/api/zBeaconInterface.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aMulticast.h"
#include "tessaloom/common/aServerInternal.h"

namespace {

constexpr int kSlotSearches = 50;
constexpr long kPollMs = 1000;
constexpr int kBeaconReceiveMs = 100;

// The first free request slot and its reply endpoint; false when none could be had.
bool take_slot(aMulticast** receiver, aMulticast** sender) {
  for (int search = 0; search < kSlotSearches; ++search) {
    for (int n = 0; n < aSERVER_LOCAL_SLOTS && *receiver == nullptr; ++n) {
      *receiver = aMulticast_Create(aDiscovery_LoopbackIPv4(), htonl(aSERVER_LOCAL_GROUP),
                                    static_cast<uint16_t>(aSERVER_LOCAL_REQUEST_PORT + n), false);
      if (*receiver == nullptr) continue;
      *sender = aMulticast_Create(aDiscovery_LoopbackIPv4(), htonl(aSERVER_LOCAL_GROUP),
                                  static_cast<uint16_t>(aSERVER_LOCAL_REPLY_PORT + n), true);
      if (*sender != nullptr) return true;
      aMulticast_Destroy(receiver);
      break;
    }
  }
  return false;
}

// Answers one request, if what came is one and the server knows its module.
void on_request(aServer* s, aMulticast* receiver, aMulticast* sender) {
  // Room for more than a request, so a longer datagram is not cut down to look like one.
  uint8_t datagram[16];
  const ssize_t got = aMulticast_Receive(receiver, datagram, sizeof datagram);
  if (got != sizeof aSERVER_LOCAL_REQUEST) return;
  const uint32_t request = uint32_t{datagram[0]} | uint32_t{datagram[1]} << 8 | uint32_t{datagram[2]} << 16 |
                           uint32_t{datagram[3]} << 24;
  if (request != aSERVER_LOCAL_REQUEST || s->model.load() == 0) return;
  const linkSpec specifier = aServer_AdvertisedSpec(s);
  aMulticast_Send(sender, &specifier, sizeof specifier);
}

}  // namespace

void aServer_ResponderActor(zsock_t* pipe, void* server) {
  auto* s = static_cast<aServer*>(server);
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  const bool slot = take_slot(&receiver, &sender);
  zsock_signal(pipe, 0);
  // Both at once: a request is answered as it comes, and a stop is not kept waiting.
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                             {nullptr, slot ? aMulticast_Descriptor(receiver) : -1, ZMQ_POLLIN, 0}};
  for (;;) {
    const int ready = zmq_poll(items, slot ? 2 : 1, kPollMs);
    if (ready < 0 || (items[0].revents & ZMQ_POLLIN) != 0) break;
    if (slot && (items[1].revents & ZMQ_POLLIN) != 0) on_request(s, receiver, sender);
  }
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(&sender);
}

bool aServer_StartBeacon(aServer* s) {
  char dotted[INET_ADDRSTRLEN];
  if (aDiscovery_ConvertIPv4Interface(s->interface, dotted, sizeof dotted) == 0) return false;
  // The beacon reads the process's interface setting when it is configured, not when it is
  // made: the lock is held until it has its configuration.
  if (!zBeaconInterface_setAndLock(dotted)) return false;
  s->discovery = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (s->discovery != nullptr) {
    zsock_send(s->discovery, "si", "CONFIGURE", static_cast<int>(aSERVER_BEACON_PORT));
    host = zstr_recv(s->discovery);
  }
  zBeaconInterface_unlock();
  in_addr address{};
  const bool configured = host != nullptr && inet_pton(AF_INET, host, &address) == 1;
  zstr_free(&host);
  if (!configured) return false;
  s->advertisedAddress = address.s_addr;
  zsock_send(s->discovery, "sb", "SUBSCRIBE", aSERVER_BEACON_DISCOVERY, aSERVER_BEACON_DISCOVERY_LENGTH);
  zsock_set_rcvtimeo(s->discovery, kBeaconReceiveMs);
  return true;
}
