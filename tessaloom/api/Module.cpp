/*
 * Wraps one device module behind the Link it creates in its constructor and deletes in its
 * destructor. The connect methods hand the work to that link and then, except for the routed
 * connection, run _autoNetwork, which asks the link for the module's address and adopts it. The
 * query methods need a live connection. Each builds a request starting with command 73 and a query
 * kind, sends it through query to the current address, and accepts the reply only when its size
 * and echoed bytes match.
 */
#include "tessaloom/api/Module.h"

#include <cstring>

#include "tessaloom/unix/aTime.h"

namespace Marlovex {
namespace Tessaloom {

namespace {

// _autoNetwork asks for the address at most four times and sleeps 5 ms after each not-ready
// answer, so it gives up after about 20 ms.
constexpr int kAddressTries = 4;
constexpr uint64_t kAddressRetryMs = 5;
constexpr uint8_t kQueryCommand = 73;
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint8_t kHasUEI = 1, kClassQuantity = 4, kSubClassQuantity = 5, kEntityGroup = 6;
constexpr uint8_t kDebugCommand = 23;
// These two top bits are the only ones hasUEI's flags may carry, and never both at once.
constexpr uint8_t kFlagGet = 0x40, kFlagSet = 0x80;

}  // namespace

// Automatic networking is on by default, so a successful connect may replace the given address
// with the one the link reports.
Module::Module(uint8_t moduleAddress, uint8_t moduleModel) : Module(moduleAddress, true, moduleModel) {}

Module::Module(uint8_t moduleAddress, bool automatic, uint8_t moduleModel)
    : link(new Link("Link")), address(moduleAddress), autoNetworking(automatic), model(moduleModel) {}

Module::~Module() { delete link; }

aErr Module::connect(uint32_t type, uint32_t serialNumber) {
  // A zero serial number is refused here, but discoverAndConnect passes it on unchanged.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(uint32_t type, uint32_t serialNumber) {
  if (link == nullptr) return aErrInitialization;
  const aErr err = link->discoverAndConnect(type, serialNumber, model);
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::connectFromSpec(linkSpec specifier) {
  if (link == nullptr) return aErrInitialization;
  // Changing the specifier of a live link is refused; disconnect first.
  if (link->isConnected()) return aErrBusy;
  aErr err = link->setLinkSpecifier(specifier);
  if (err == aErrNone) err = link->connect();
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* router) {
  if (link == nullptr) return aErrInitialization;
  // An existing connection counts as success and keeps its settings.
  if (link->isConnected()) return aErrNone;
  Link* routerLink = router != nullptr ? router->getLink() : nullptr;
  linkSpec specifier{};
  if (routerLink == nullptr || routerLink->getLinkSpecifier(&specifier) != aErrNone) return aErrInitialization;
  aWeaveConfig config;
  routerLink->getConfig(&config);
  aErr err = link->setConfig(config);
  if (err != aErrNone) return err;
  // With sharing on, the module is reached through the router's shared server interface and port
  // instead of the router's own specifier.
  if (config.sharingEnabled) {
    specifier.type = AWEAVE;
    specifier.t.ip.ipAddress = config.serverInterface;
    specifier.t.ip.ipPort = config.serverPort;
  }
  err = link->setLinkSpecifier(specifier);
  if (err == aErrNone) err = link->connectThroughLinkModule(routerLink);
  // A routed module keeps its address: with auto networking off, a later reconnect skips
  // _autoNetwork.
  if (err == aErrNone) autoNetworking = false;
  return err;
}

aErr Module::reconnect() {
  if (link == nullptr) return aErrInitialization;
  const aErr err = link->connect();
  if (err != aErrNone) return err;
  return _autoNetwork();
}

aErr Module::disconnect() {
  if (link == nullptr) return aErrInitialization;
  return link->disconnect();
}

bool Module::isConnected() const { return link != nullptr && link->isConnected(); }

linkStatus Module::getStatus() const { return link != nullptr ? link->getStatus() : LINK_ERROR; }

aErr Module::getLinkSpecifier(linkSpec* specifier) const {
  if (link == nullptr) return aErrNotReady;
  return link->getLinkSpecifier(specifier);
}

aErr Module::getConfig(aWeaveConfig* config) const {
  if (link == nullptr) return aErrNotReady;
  if (config == nullptr) return aErrParam;
  return link->getConfig(config);
}

aErr Module::setConfig(aWeaveConfig config) {
  if (link == nullptr) return aErrNotReady;
  return link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path) {
  if (link == nullptr) return aErrConfiguration;
  return link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (link == nullptr) return aErrConfiguration;
  return link->disablePacketLog();
}

aErr Module::_autoNetwork() {
  if (!autoNetworking || link == nullptr) return aErrNone;
  aErr err = aErrNotReady;
  uint8_t found = 0;
  for (int i = 0; i < kAddressTries; ++i) {
    err = link->getModuleAddress(&found);
    // Any answer other than not-ready, whether success or failure, ends the retries; four
    // not-ready answers return aErrNotReady.
    if (err != aErrNotReady) break;
    aTime_MSSleep(kAddressRetryMs);
  }
  if (err == aErrNone && found != address) address = found;
  return err;
}

// Sends a command-73 (or other) request and awaits the reply on its first prefixLength bytes.
aErr Module::query(const uint8_t* request, uint8_t length, uint8_t prefixLength, uint8_t* reply,
                   uint8_t* replyLength) {
  if (!isConnected()) return aErrConnection;
  // request[0] travels as the packet's command and the other length-1 bytes as its data, e.g. {73,
  // 0xFF} sends command 73 with one data byte.
  aErr err = link->sendPacket(address, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (err != aErrNone) return err;
  *replyLength = prefixLength;
  return link->receivePacketFrom(address, request, replyLength, reply, aPACKET_MAX_DATA);
}

aErr Module::getBuild(uint32_t* build) {
  if (!isConnected()) return aErrConnection;
  if (build == nullptr) return aErrParam;
  const uint8_t request[] = {kQueryCommand, kBuildQuery};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  const aErr err = query(request, sizeof request, 2, reply, &n);
  if (err != aErrNone) return err;
  // Six bytes: the two echoed bytes, then a four-byte build number.
  if (n != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  if (!isConnected()) return aErrConnection;
  // The low six bits must be zero, and get and set exclude each other: 0x40 and 0x80 pass, while
  // 0xC0 and 0x41 give aErrParam.
  if ((flags & 0x3F) != 0 || (flags & (kFlagGet | kFlagSet)) == (kFlagGet | kFlagSet)) return aErrParam;
  const uint8_t request[] = {kQueryCommand, kHasUEI, command, option, index, flags};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  const aErr err = query(request, sizeof request, 2, reply, &n);
  if (err != aErrNone) return err;
  // The first five reply bytes echo the request; the sixth, in place of the flags, is the module's
  // verdict and is returned as the error code.
  if (n != 6 || std::memcmp(reply, request, 5) != 0) return aErrUnknown;
  return static_cast<aErr>(reply[5]);
}

aErr Module::classQuantity(uint8_t classId, uint8_t* count) {
  if (!isConnected()) return aErrConnection;
  if (count == nullptr) return aErrParam;
  *count = 0;
  const uint8_t request[] = {kQueryCommand, kClassQuantity, classId};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  const aErr err = query(request, sizeof request, 2, reply, &n);
  if (err != aErrNone) return err;
  // Four bytes: the two echoed bytes, the class asked about and its count.
  if (n != 4 || reply[2] != classId) return aErrUnknown;
  *count = reply[3];
  return aErrNone;
}

aErr Module::subClassQuantity(uint8_t classId, uint8_t subClass, uint8_t* count) {
  return subClassQuery(kSubClassQuantity, classId, subClass, count);
}

aErr Module::entityGroup(uint8_t classId, uint8_t subClass, uint8_t* group) {
  return subClassQuery(kEntityGroup, classId, subClass, group);
}

// A query about one subclass, answered with the class, the subclass and one byte.
aErr Module::subClassQuery(uint8_t kind, uint8_t classId, uint8_t subClass, uint8_t* value) {
  if (!isConnected()) return aErrConnection;
  if (value == nullptr) return aErrParam;
  const uint8_t request[] = {kQueryCommand, kind, classId, subClass};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  const aErr err = query(request, sizeof request, 2, reply, &n);
  if (err != aErrNone) return err;
  // Five bytes, echoing class and subclass before the value; unlike classQuantity, a failure
  // leaves *value untouched.
  if (n != 5 || reply[2] != classId || reply[3] != subClass) return aErrUnknown;
  *value = reply[4];
  return aErrNone;
}

aErr Module::debug(const uint8_t* bytes, uint8_t length) {
  if (!isConnected()) return aErrConnection;
  // The command takes one byte of the buffer, so at most aPACKET_MAX_DATA-1 bytes follow; zero
  // bytes send the bare command.
  if (length > aPACKET_MAX_DATA - 1 || (length > 0 && bytes == nullptr)) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {kDebugCommand};
  if (length > 0) std::memcpy(request + 1, bytes, length);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  const aErr err = query(request, static_cast<uint8_t>(length + 1), 1, reply, &n);
  if (err != aErrNone) return err;
  // The module must echo every byte: for length 3 the reply must be 4 bytes and its last three
  // must equal those sent, otherwise aErrIO.
  if (n != length + 1 || (length > 0 && std::memcmp(reply + 1, bytes, length) != 0)) return aErrIO;
  return aErrNone;
}

}  // namespace Tessaloom
}  // namespace Marlovex
