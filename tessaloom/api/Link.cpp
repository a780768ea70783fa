// Link: its specifier and configuration, connecting (directly, after discovery, or through a
// router's link), and the packet log.
#include "tessaloom/api/Link.h"

#include <cstring>
#include <mutex>

#include "tessaloom/api/LinkImpl.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aPacketLog.h"
#include "tessaloom/common/aTransport.h"
#include "tessaloom/unix/aTime.h"

namespace Marlovex {
namespace Tessaloom {

// Two threads never create links at once: creation looks for a link to share first, and two
// creations for one module must not both miss it.
std::mutex linkCreateHelperSerializer;

namespace {

constexpr uint64_t kLinkWaitStepMs = 10;
constexpr uint8_t kPacketLogStart[] = {'S', 'T', 'A', 'R', 'T', 0};

// Link sharing puts a direct link behind a server in this process and uses it, like any other
// process would, through a client link; the server's port and interface go into the config.
aLinkId shareThroughServer(aLinkId direct, aWeaveConfig* config) {
  aLinkId client = 0;
  if (config->ownerOnly) {
    client = aLink_CreateOwnerOnlyServer(direct, &config->serverPort);
    if (client != 0) config->serverInterface = 0;
  } else {
    client = aLink_CreateServer(direct, &config->serverPort, &config->serverInterface, config->loopbackOnly);
  }
  if (client == 0) aLink_Destroy(&direct);
  return client;
}

aErr linkCreateHelper(const linkSpec& specifier, aWeaveConfig* config, aLinkId current, aLinkId* created) {
  std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
  *created = 0;
  const aTransport* transport = aTransport_Find(specifier.type);
  if (transport == nullptr) return aErrMode;
  // A sharing kind reaches the module through a server's client link; the others directly.
  const bool direct = transport->shared != INVALID;
  if (!direct && !config->sharingEnabled) return aErrConfiguration;
  aLinkId id = direct ? aLink_CreateFromSpec(&specifier)
                      : aLink_CreateClient(specifier.t.ip.ipAddress, static_cast<uint16_t>(specifier.t.ip.ipPort), current);
  if (id != 0 && direct && config->sharingEnabled) id = shareThroughServer(id, config);
  *created = id;
  return aErrNone;
}

aErr waitForLink(aLinkId id, int limit) {
  switch (aLink_GetStatus(id)) {
    case LINK_RUNNING:
      return aErrNone;
    case LINK_STOPPED:
    case LINK_STARTING:
    case LINK_SYNCING:
      for (int i = 0; i < limit; ++i) {
        if (aLink_GetStatus(id) == LINK_RUNNING) return aErrNone;
        aTime_MSSleep(kLinkWaitStepMs);
      }
      return aErrConnection;
    case LINK_NO_STREAM:
    case LINK_IO_ERROR:
    case LINK_ERROR:
      return aErrConnection;
    case LINK_STOPPING:
      return aErrBusy;
  }
  return aErrDuplicate;
}

struct FirstOfModel {
  uint8_t model;
  linkSpec found;
  bool any;
  uint32_t serialNumber = 0;  // any when 0
};

bool takeFirstOfModel(const linkSpec* specifier, bool* accepted, void* reference) {
  auto* search = static_cast<FirstOfModel*>(reference);
  if (search->serialNumber != 0 && specifier->serialNumber != search->serialNumber) return true;
  if (search->model != 0 && specifier->model != search->model) return true;
  search->found = *specifier;
  search->any = true;
  *accepted = true;
  return false;
}

int matchMagic(const aPacket* packet, void*) {
  return packet->dataSize == 0 && packet->address != 0 && packet->address % 2 == 0 ? 1 : 0;
}

}  // namespace

bool validModuleAddress(uint8_t module) { return module != 0 && module % 2 == 0; }

aErr putPayload(aLinkId id, uint8_t module, const uint8_t* payload, size_t length) {
  aPacket* packet = aPacket_CreateWithData(module, static_cast<uint32_t>(length), payload);
  if (packet == nullptr) return aErrResource;
  const aErr err = aLink_PutPacket(id, packet);
  aPacket_Destroy(&packet);
  return err;
}

bool Link::impl::connected() const { return linkId != 0 && aLink_GetStatus(linkId) == LINK_RUNNING; }

Link::Link(const char* name) : m_impl(new impl) {
  m_impl->owner = this;
  if (name != nullptr) m_impl->name.assign(name, strnlen(name, kLinkNameMax));
}

Link::Link(const linkSpec& specifier, const char* name) : Link(name) {
  m_impl->specifier = std::make_unique<linkSpec>(specifier);
}

// The logger looks the link up on every pass and then takes its log mutex: it is stopped
// before the link can go, or a pass could lock a freed record.
Link::~Link() {
  m_impl->installStreamFilter(false);
  if (m_impl->logger != nullptr) aLogger_Destroy(&m_impl->logger);
  if (m_impl->linkId != 0) aLink_Destroy(&m_impl->linkId);
  delete m_impl;
}

aErr Link::getConfig(aWeaveConfig* config) const {
  if (config == nullptr) return aErrParam;
  *config = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(const aWeaveConfig& config) {
  if (isConnected()) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

const char* Link::getName() const { return m_impl->name.c_str(); }

aErr Link::getLinkSpecifier(linkSpec* specifier) const {
  if (specifier == nullptr) return aErrParam;
  if (!m_impl->specifier) return aErrNotFound;
  *specifier = *m_impl->specifier;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& specifier) {
  if (isConnected()) return aErrBusy;
  m_impl->specifier = std::make_unique<linkSpec>(specifier);
  return aErrNone;
}

aLinkId Link::getLinkId() const { return m_impl->linkId; }

aErr Link::connect() { return m_impl->connectSharing(0); }

// `share`: a link to a sharing server to take one more use of instead of connecting anew.
aErr Link::impl::connectSharing(aLinkId share) {
  if (linkId != 0) return aErrConnection;
  if (!specifier) return aErrConfiguration;
  aLinkId id = 0;
  const aErr made = linkCreateHelper(*specifier, &config, share, &id);
  if (made != aErrNone) return made;
  if (id == 0) return aErrConnection;
  const aErr err = waitForLink(id, kLinkWaitChecks);
  if (err != aErrNone) {
    aLink_Destroy(&id);
    return err;
  }
  linkId = id;
  return aErrNone;
}

aErr Link::discoverAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model) {
  if (m_impl->linkId != 0) return aErrBusy;
  const bool sharing = m_impl->config.sharingEnabled;
  const auto attempt = [&](uint32_t kind) {
    // Without sharing no sharing server could be used: none is looked for.
    if (isAWEAVE(kind) && !sharing) return aErrNotFound;
    linkSpec found{};
    if (isAWEAVE(kind) && m_impl->config.ownerOnly) {
      // Only this user's own servers, from its folder: none that another user could have put up.
      FirstOfModel search{serialNumber != 0 ? uint8_t{0} : model, {}, false, serialNumber};
      aDiscovery_EnumerateOwnerOnly(takeFirstOfModel, &search);
      if (!search.any) return aErrNotFound;
      found = search.found;
    } else if (serialNumber != 0) {
      linkSpec* specifier = aDiscovery_FindModule(kind, serialNumber, m_impl->config.serverInterface);
      if (specifier == nullptr) return aErrNotFound;
      found = *specifier;
      aLinkSpec_Destroy(&specifier);
    } else {
      FirstOfModel search{model, {}, false};
      aDiscovery_EnumerateModules(kind, takeFirstOfModel, &search, m_impl->config.serverInterface);
      if (!search.any) return aErrNotFound;
      found = search.found;
    }
    m_impl->specifier = std::make_unique<linkSpec>(found);
    return connect();
  };
  const aErr first = attempt(type);
  const bool retry = first == aErrNotFound || first == aErrInitialization || first == aErrConnection;
  if (!retry || !m_impl->config.allowFallback) return first;
  // A direct module that cannot be reached is looked for through sharing servers only when
  // sharing is on; otherwise what the direct search found out stands.
  if (type == USB || type == TCPIP) return sharing ? attempt(AWEAVE) : first;
  if (isAWEAVE(type)) return attempt(USB);
  return first;
}

// The router's modules are reached over the router's own link: creating a link for the same
// module shares it (one more use), so this Link holds a use of its own and gives back exactly
// that one when it disconnects; the router's Link keeps its own use.
aErr Link::connectThroughLinkModule(Link* router) {
  if (router == nullptr || router->m_impl->linkId == 0) return aErrInitialization;
  if (m_impl->linkId != 0) return aErrConnection;
  if (!m_impl->specifier) return aErrConfiguration;
  // Through a sharing server the router's client link is shared by its id; a direct link is
  // found again by what it connects to.
  const aErr err = m_impl->connectSharing(isAWEAVE(m_impl->specifier->type) ? router->m_impl->linkId : 0);
  if (err != aErrNone) return err;
  if (m_impl->linkId != router->m_impl->linkId) {
    // Not the router's link after all (it went away meanwhile): do not talk to a stranger.
    aLink_Destroy(&m_impl->linkId);
    return aErrConnection;
  }
  return aErrNone;
}

aErr Link::disconnect() {
  m_impl->installStreamFilter(false);
  // Its link id dies with the link: a later connection gets a logger of its own.
  if (m_impl->logger != nullptr) aLogger_Destroy(&m_impl->logger);
  if (m_impl->linkId != 0) aLink_Destroy(&m_impl->linkId);
  m_impl->linkId = 0;
  return aErrNone;
}

aErr Link::reset() {
  if (m_impl->linkId != 0) aLink_Reset(m_impl->linkId);
  return aErrNone;
}

bool Link::isConnected() const { return m_impl->connected(); }

linkStatus Link::getStatus() const { return aLink_GetStatus(m_impl->linkId); }

uint32_t Link::peerCloses() const { return aLink_GetPeerCloses(m_impl->linkId); }

bool Link::awaitPeerClose(uint32_t seen, uint64_t milliseconds) const {
  return aLink_AwaitPeerClose(m_impl->linkId, seen, milliseconds);
}

// The first packet with an empty payload answers the magic packet; anything else waiting in the
// queue (a late reply, another user's reply on a shared link) stays where it is.
aErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  aPacket* magic = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, nullptr);
  if (magic == nullptr) return aErrNotReady;
  const aErr put = aLink_PutPacket(m_impl->linkId, magic);
  aPacket_Destroy(&magic);
  if (put != aErrNone) return aErrNotReady;
  aPacket* answer = aLink_AwaitFirst(m_impl->linkId, matchMagic, nullptr, kReplyWaitMs);
  if (answer == nullptr) return aErrNotReady;
  *address = answer->address;
  aPacket_Destroy(&answer);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  if (m_impl->linkId == 0) return aErrConnection;
  return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

aErr Link::enablePacketLog(const char* path) {
  if (m_impl->linkId == 0) return aErrConfiguration;
  if (path == nullptr) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
  if (err != aErrNone) return err;
  if (m_impl->logger == nullptr) {
    m_impl->logger = aLogger_Create(m_impl->linkId, aLink_PacketDebug_LogPass, path);
    if (m_impl->logger == nullptr) return aErrIO;
  }
  err = aLogger_Enable(m_impl->logger);
  if (err != aErrNone) return err;
  return aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_TEXT, sizeof kPacketLogStart, kPacketLogStart);
}

aErr Link::disablePacketLog() {
  if (m_impl->linkId == 0) return aErrConfiguration;
  aLink_PacketDebug_Disable(m_impl->linkId);
  if (m_impl->logger != nullptr) aLogger_Disable(m_impl->logger);
  return aErrNone;
}

}  // namespace Tessaloom
}  // namespace Marlovex
