/*
 * Holds a raw Link pointer that the destructor deletes, which is why copying is deleted: a copy
 * would delete the same link twice. Queries need one of the connect methods to succeed first.
 * While auto networking is on, the address they use can change on each connect.
 */
#pragma once
// One module at one module address, reached through the Link it owns.
#include <cstddef>
#include <cstdint>

#include "tessaloom/api/Link.h"

namespace Marlovex {
namespace Tessaloom {

class Module {
 public:
  Module(uint8_t address, uint8_t model = 0);
  Module(uint8_t address, bool autoNetworking, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  aErr connect(uint32_t type, uint32_t serialNumber);
  aErr discoverAndConnect(uint32_t type, uint32_t serialNumber);
  aErr connectFromSpec(linkSpec specifier);
  aErr connectThroughLinkModule(Module* router);
  aErr reconnect();
  aErr disconnect();
  bool isConnected() const;
  linkStatus getStatus() const;

  // May differ from the constructor's value after a connect with auto networking on.
  uint8_t getModuleAddress() const { return address; }
  void setModuleAddress(uint8_t value) { address = value; }
  // Read by the next connect or reconnect; connectThroughLinkModule turns it off itself.
  void setNetworkingMode(bool automatic) { autoNetworking = automatic; }

  aErr getLinkSpecifier(linkSpec* specifier) const;
  aErr getConfig(aWeaveConfig* config) const;
  aErr setConfig(aWeaveConfig config);
  // The module keeps ownership, and the pointer dies with the module.
  Link* getLink() const { return link; }

  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Module queries.
  aErr getBuild(uint32_t* build);
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t classId, uint8_t* count);
  aErr subClassQuantity(uint8_t classId, uint8_t subClass, uint8_t* count);
  aErr entityGroup(uint8_t classId, uint8_t subClass, uint8_t* group);
  aErr debug(const uint8_t* bytes, uint8_t length);

 private:
  aErr _autoNetwork();
  aErr query(const uint8_t* request, uint8_t length, uint8_t prefixLength, uint8_t* reply, uint8_t* replyLength);
  aErr subClassQuery(uint8_t kind, uint8_t classId, uint8_t subClass, uint8_t* value);

  Link* link;
  uint8_t address;
  bool autoNetworking;
  uint8_t model;
};

}  // namespace Tessaloom
}  // namespace Marlovex
