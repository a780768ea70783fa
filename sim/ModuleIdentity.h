#pragma once
// Who a simulated module says it is: what its magic answer, build query, system entity and
// USB or network descriptors report.
#include <cstdint>
#include <string>

#include "tessaloom/common/aVersion.h"

namespace modulesim {

struct ModuleIdentity {
  uint32_t serial = 0x40F5849A;
  uint8_t model = 5;
  uint32_t build = 1300;
  uint8_t address = 4;  // even, non-zero
  uint32_t version = aVersion_Pack(2, 12, 1);
  std::string name = "Simulated module";  // at most kNameCapacity bytes
  // 0 stands for the module's own address: a module attached to the host directly is its own
  // router. A module behind a router reports the router's address.
  uint8_t routerAddress = 0;
  uint32_t protocolFeatures = 0x80000000;  // bit 31: pooled writes accepted
  uint32_t hardwareVersion = aVersion_Pack(1, 0, 0);

  static constexpr size_t kNameCapacity = 32;

  uint8_t EffectiveRouter() const { return routerAddress == 0 ? address : routerAddress; }
};

}  // namespace modulesim
