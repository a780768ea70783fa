// The link-sharing server's record: creating, starting and destroying it, and its settings.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aServerInternal.h"
#include "tessaloom/common/aTransport.h"
#include "tessaloom/common/aZmq.h"

namespace {

constexpr size_t kMaxInterfaces = 50;
constexpr int kLinger = 0;
// Per connection: what one client leaves unread, or sends ahead, waits in queues of its own.
// A longest reply (128 packets) fits twice over; a client that reads nothing holds at most this
// many stream batches.
constexpr int kClientSendQueue = 256;
constexpr int kClientReceiveQueue = 128;
// The listener is closed by the messaging library's own thread, within moments.
constexpr int kUnbindWaitMs = 2000;

int take_all(const aPacket*, void*) { return 1; }

// Serving beyond this host is only ever done on an address this host has.
bool is_host_address(uint32_t address) {
  uint32_t addresses[kMaxInterfaces];
  const size_t count = aDiscovery_GetIPv4Interfaces(addresses, kMaxInterfaces);
  for (size_t i = 0; i < count; ++i)
    if (addresses[i] == address) return true;
  return false;
}

// Names of in-process endpoints: reachable only from this process, and never the same twice.
void endpoint_name(char* name, size_t size, const char* role) {
  static std::atomic<uint64_t> next{0};
  std::snprintf(name, size, "inproc://tessaloom-server-%d-%llu-%s", static_cast<int>(getpid()),
                static_cast<unsigned long long>(next++), role);
}

zsock_t* new_socket(int type) {
  zsock_t* socket = zsock_new(type);
  if (socket != nullptr) zsock_set_linger(socket, kLinger);
  return socket;
}

// A bound and a connected DEALER over an in-process endpoint.
bool make_pair(zsock_t** bound, zsock_t** connected, const char* role) {
  *bound = new_socket(ZMQ_DEALER);
  *connected = new_socket(ZMQ_DEALER);
  if (*bound == nullptr || *connected == nullptr) return false;
  char name[96];
  endpoint_name(name, sizeof name, role);
  return zsock_bind(*bound, "%s", name) == 0 && zsock_connect(*connected, "%s", name) == 0;
}

// This user only: a socket in the user's sharing folder, in a slot of its own.
int bind_owner_only(aServer* s) {
  s->slot = aShareFolder_Claim();
  char endpoint[160];
  if (s->slot == nullptr || aShareFolder_Endpoint(aShareFolder_Slot(s->slot), endpoint, sizeof endpoint) != aErrNone)
    return -1;
  return zsock_bind(s->frontend, "%s", endpoint) == 0 ? aShareFolder_Slot(s->slot) : -1;
}

bool bind_frontend(aServer* s) {
  s->frontend = new_socket(ZMQ_ROUTER);
  if (s->frontend == nullptr) return false;
  // A client that sends more than a packet is cut off before its frame is taken in; a client
  // that is gone makes a send fail at once, so it can be forgotten.
  zsock_set_maxmsgsize(s->frontend, static_cast<int>(aSERVER_MAX_CLIENT_FRAME));
  zsock_set_router_mandatory(s->frontend, 1);
  zsock_set_sndhwm(s->frontend, kClientSendQueue);
  zsock_set_rcvhwm(s->frontend, kClientReceiveQueue);
  int port = -1;
  if (s->ownerOnly) {
    port = bind_owner_only(s);
  } else {
    char address[INET_ADDRSTRLEN];
    const uint32_t bound = s->localOnly ? aDiscovery_LoopbackIPv4() : s->interface;
    if (aDiscovery_ConvertIPv4Interface(bound, address, sizeof address) == 0)
      return false;
    port = zsock_bind(s->frontend, "tcp://%s:*", address);
  }
  const char* bound = zsock_endpoint(s->frontend);
  if (port <= 0 || bound == nullptr) return false;
  s->frontendEndpoint = bound;
  s->frontendPort = static_cast<uint16_t>(port);
  return true;
}

// The folder's copy of what discovery tells, for a server of this user only.
aErr publish(aServer* s) {
  if (s->slot == nullptr) return aErrNone;
  return aShareFolder_Publish(s->slot, aServer_AdvertisedSpec(s));
}

// Local mode answers discovery on this host, beacon mode on the server's interface; a server
// for this user only is found in the user's folder alone.
bool start_discovery(aServer* s) {
  if (s->ownerOnly) {
    s->advertisedAddress = 0;
    return publish(s) == aErrNone;
  }
  if (s->localOnly) {
    s->advertisedAddress = aDiscovery_LoopbackIPv4();
    s->discoveryIsBeacon = false;
    s->discovery = zactor_new(aServer_ResponderActor, s);
    return s->discovery != nullptr;
  }
  s->discoveryIsBeacon = true;
  return aServer_StartBeacon(s);
}

}  // namespace

linkSpec aServer_AdvertisedSpec(const aServer* s) {
  linkSpec specifier{};
  specifier.type = s->servedType;
  specifier.serialNumber = s->serialNumber;
  specifier.module = s->moduleAddress.load();
  specifier.model = s->model.load();
  specifier.t.ip.ipAddress = s->advertisedAddress;
  specifier.t.ip.ipPort = s->frontendPort;
  return specifier;
}

aServer* aServer_Create(aLinkId linkId, uint32_t interface, bool localOnly) {
  linkSpec specifier{};
  if (aLink_GetSpecifier(linkId, &specifier) != aErrNone) return nullptr;
  // Only a link to a module itself is served, as the sharing kind of its transport.
  const aTransport* transport = aTransport_Find(specifier.type);
  if (transport == nullptr || transport->shared == INVALID) return nullptr;
  const linkType served = transport->shared;
  auto* s = new (std::nothrow) aServer;
  if (s == nullptr) return nullptr;
  s->linkId = linkId;
  s->serialNumber = specifier.serialNumber;
  s->servedType = served;
  s->interface = interface != 0 ? interface : aDiscovery_LoopbackIPv4();
  // Beyond this host only when asked for, and only on a given interface.
  s->localOnly = localOnly || s->interface == aDiscovery_LoopbackIPv4();
  return s;
}

aServer* aServer_CreateOwnerOnly(aLinkId linkId) {
  aServer* s = aServer_Create(linkId, 0, true);
  if (s != nullptr) s->ownerOnly = true;
  return s;
}

aErr aServer_Start(aServer* s) {
  if (s == nullptr) return aErrParam;
  if (s->broker != nullptr) return aErrNone;
  if (!s->localOnly && !is_host_address(s->interface)) return aErrResource;
  aZmq_Prepare(aLink_DestroySharedLinks);
  // The port is known before discovery can answer with it.
  bool ok = bind_frontend(s) && start_discovery(s) && make_pair(&s->streamingServer, &s->streamingClient, "stream") &&
            make_pair(&s->syncServer, &s->syncClient, "sync");
  if (ok) s->broker = zactor_new(aServer_BrokerActor, s);
  if (ok && s->broker != nullptr) s->sync = zactor_new(aServer_SyncActor, s);
  ok = ok && s->broker != nullptr && s->sync != nullptr;
  if (ok) {
    ok = aLink_InstallUserPacketFilter(s->linkId, aServer_StreamFilter, s) == aErrNone;
    s->filterInstalled = ok;
    aLink_DrainPackets(s->linkId, take_all, nullptr);
  }
  return ok ? aErrNone : aErrResource;
}

aErr aServer_Destroy(aServer** server) {
  if (server == nullptr || *server == nullptr) return aErrParam;
  aServer* s = *server;
  *server = nullptr;
  s->stopping = true;
  // Once removed, the filter no longer runs, so the streaming client is free to go.
  if (s->filterInstalled) aLink_RemoveUserPacketFilter(s->linkId, aServer_StreamFilter, s);
  zactor_destroy(&s->sync);
  zactor_destroy(&s->broker);
  zactor_destroy(&s->discovery);
  // The port (or the socket in the folder) refuses clients before this returns, so that the
  // next server never shares a listener with this one.
  if (s->frontend != nullptr && !s->frontendEndpoint.empty())
    aZmq_Unbind(s->frontend, s->frontendEndpoint.c_str(), kUnbindWaitMs);
  zsock_destroy(&s->syncServer);
  zsock_destroy(&s->syncClient);
  zsock_destroy(&s->streamingServer);
  zsock_destroy(&s->streamingClient);
  zsock_destroy(&s->frontend);
  aShareFolder_Release(&s->slot);
  delete s;
  return aErrNone;
}

aErr aServer_GetPort(aServer* s, uint16_t* port) {
  if (s == nullptr || port == nullptr) return aErrParam;
  *port = s->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* s, uint32_t* interface) {
  if (s == nullptr || interface == nullptr) return aErrParam;
  *interface = s->ownerOnly ? 0 : s->localOnly ? aDiscovery_LoopbackIPv4() : s->interface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* s, uint8_t address) {
  if (s == nullptr) return aErrParam;
  s->moduleAddress = address;
  return publish(s);
}

aErr aServer_SetModel(aServer* s, uint8_t model) {
  if (s == nullptr) return aErrParam;
  s->model = model;
  return publish(s);
}

aErr aServer_FlushFIFO(aServer* s) {
  if (s == nullptr) return aErrParam;
  if (s->broker == nullptr) return aErrNone;
  return zsock_signal(s->broker, aSERVER_SIGNAL_FLUSH) == 0 ? aErrNone : aErrIO;
}

aErr aServer_GetStats(aServer* s, aServerStats* stats) {
  if (s == nullptr || stats == nullptr) return aErrParam;
  std::lock_guard<std::mutex> hold(s->statsLock);
  *stats = s->stats;
  return aErrNone;
}
