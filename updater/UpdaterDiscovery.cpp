// Updater: the modules attached directly and those on a router's I2C bus, with what each says
// about itself; and the module helpers the update and recovery flows share.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "ui/Log.h"
#include "tessaloom/api/I2CClass.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aVersion.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

using namespace flows;

using Marlovex::Tessaloom::aWeaveConfig;
using Marlovex::Tessaloom::I2CClass;
using Marlovex::Tessaloom::Module;
using Marlovex::Tessaloom::SystemClass;
using Display = UpdaterDisplayInterface;

namespace {

// Every discovery call in this file is limited to this interface.
constexpr uint32_t kDiscoveryInterface = 0x0100007F;  // 127.0.0.1, network order
constexpr uint8_t kDefaultModuleAddress = 2;
// Modules read at once by discovery: a full hub's worth.
constexpr size_t kParallelReads = 16;
// Router buses are probed at even addresses from 2 to 252: 126 addresses, less the router's own.
constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kRouterBusSpeed = 3;
constexpr size_t kNameBufferSize = 32;

// Each module found is appended as a DeviceInfo; returning true keeps the enumeration going.
bool _discovered_device(const linkSpec* specifier, bool* success, void* context) {
  static_cast<std::vector<DeviceInfo>*>(context)->emplace_back(*specifier);
  *success = true;
  return true;
}

// serial is the module looked for, type the link being enumerated, and found stays 0 until that
// module is seen, then takes the type.
struct LinkTypeSearch {
  uint32_t serial;
  uint32_t type;
  uint32_t found;
};

// Returning false stops the enumeration at the first match; any other module lets it go on.
bool _discovered_link(const linkSpec* specifier, bool* success, void* context) {
  auto* search = static_cast<LinkTypeSearch*>(context);
  *success = true;
  if (specifier->serialNumber != search->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", search->serial,
           static_cast<int>(search->type));
  search->found = search->type;
  return false;
}

// USB (1) or TCP/IP (2), whichever finds the module first; 0 when neither does.
uint32_t _discover_link_type(uint32_t serial) {
  // USB is tried before TCP/IP, so a module reachable on both is reported as USB.
  for (const uint32_t type : {uint32_t{USB}, uint32_t{TCPIP}}) {
    LinkTypeSearch search{serial, type, 0};
    aDiscovery_EnumerateModules(type, _discovered_link, &search, kDiscoveryInterface);
    if (search.found != 0) return search.found;
  }
  return 0;
}

}  // namespace

uint32_t flows::_get_build_number(Module& module) {
  // Only this module's reply: a late one from the previous module behind a router is not ours.
  uint32_t build = 0;
  // Any error gives 0, so a build of 0 means it could not be read; it never sets the device's
  // error.
  return module.getBuild(&build) == aErrNone ? build : 0;
}

// Fills the version, then the module address, then the router address, and stops at the first
// failing call, leaving the later fields as they were.
aErr flows::_get_version(Module& module, DeviceInfo& device) {
  SystemClass system;
  system.init(&module);
  uint32_t packed = 0;
  aErr err = system.getVersion(&packed);
  if (err != aErrNone) return err;
  device.major = aVersion_ParseMajor(packed);
  device.minor = aVersion_ParseMinor(packed);
  device.patch = aVersion_ParsePatch(packed);
  uint8_t value = 0;
  err = system.getModule(&value);
  if (err != aErrNone) return err;
  device.module = value;
  err = system.getRouter(&value);
  if (err != aErrNone) return err;
  device.router = value;
  return aErrNone;
}

namespace {

// Fills name; firmware older than 2.10.4 has none and is not asked.
aErr _get_device_name(Module& module, DeviceInfo& device) {
  // Firmware below 2.10.4 returns success with an empty name, so an old module is not counted as
  // failed.
  if (!aVersion_IsAtLeastCompare(device.major, device.minor, static_cast<uint8_t>(device.patch), 2, 10, 4))
    return aErrNone;
  SystemClass system;
  system.init(&module);
  uint8_t buffer[kNameBufferSize];
  size_t length = 0;
  const aErr err = system.getName(buffer, sizeof buffer, &length);
  // Exactly length bytes are taken from the buffer; no terminating zero is relied on.
  if (err == aErrNone) device.name.assign(reinterpret_cast<const char*>(buffer), length);
  return err;
}

}  // namespace

// Sharing and fallback are turned off and the module is kept to loopback before it connects;
// callers skip a module whose configuration is refused.
aErr flows::_disableWeave(Module& module, Display& display) {
  aWeaveConfig config;
  config.sharingEnabled = false;
  config.allowFallback = false;
  config.loopbackOnly = true;
  const aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to SET network configuration");
  return err;
}

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t link) {
  std::vector<DeviceInfo> devices;
  // A link of 0 enumerates both USB and TCP/IP; any other value enumerates that link type only.
  const std::vector<uint32_t> types = link == 0 ? std::vector<uint32_t>{USB, TCPIP} : std::vector<uint32_t>{link};
  for (const uint32_t type : types) aDiscovery_EnumerateModules(type, _discovered_device, &devices, kDiscoveryInterface);

  // Each module is opened on a link of its own, so they are read side by side: a bench of
  // modules takes about as long as its slowest one. Each reader fills only its own entry.
  std::vector<std::unique_ptr<Module>> modules;
  // modules is indexed like devices, so the reader that claims entry i uses modules[i] and touches
  // no other entry.
  for (DeviceInfo& device : devices) {
    device.modelName = aDefs_GetModelName(device.model);
    modules.push_back(std::make_unique<Module>(kDefaultModuleAddress, true, 0));
    // Not read, so not to be listed as if it had been.
    device.error = _disableWeave(*modules.back(), display);
  }
  // next++ is atomic, so each index goes to exactly one reader; with 3 devices and 2 readers, one
  // reader might take 0 and 2 and the other 1, and both stop once they draw 3 or more.
  std::atomic<size_t> next{0};
  const auto read = [&] {
    for (size_t i = next++; i < devices.size(); i = next++) {
      DeviceInfo& device = devices[i];
      if (device.error != aErrNone) continue;
      Module& module = *modules[i];
      device.error = module.connectFromSpec(static_cast<const linkSpec&>(device));
      if (device.error != aErrNone) continue;
      // The build is read before the version; its failure only leaves 0 and does not stop the
      // version read.
      device.build = _get_build_number(module);
      device.error = _get_version(module, device);
      // The name is only asked for after the version was read, because the version decides whether
      // it is asked at all.
      if (device.error == aErrNone) device.error = _get_device_name(module, device);
      module.disconnect();
    }
  };
  std::vector<std::thread> readers;
  // The calling thread is one of the readers, so at most 15 more are started: 40 devices give 15
  // threads plus this one, and one device starts none.
  for (size_t i = 1; i < std::min(devices.size(), kParallelReads); ++i) {
    try {
      readers.emplace_back(read);
    } catch (const std::system_error&) {
      break;  // the readers there are (this thread at least) take the rest
    }
  }
  read();
  // All readers are joined before the list is returned, so no thread is still writing an entry.
  for (std::thread& reader : readers) reader.join();
  return devices;
}

std::vector<DeviceInfo> Updater::Discover_TLNetwork_Devices(uint32_t routerSerial, uint32_t link) {
  std::vector<DeviceInfo> devices;
  // With no link given, the router's link type is looked up first; if neither link finds it, 0 is
  // passed on as the link.
  if (link == 0) link = _discover_link_type(routerSerial);
  linkSpec* found = aDiscovery_FindModule(link, routerSerial, kDiscoveryInterface);
  if (found == nullptr) return devices;
  // The spec is copied before aLinkSpec_Destroy frees the found one, and the copy is used from
  // here on.
  const linkSpec routerSpec = *found;
  aLinkSpec_Destroy(&found);

  Log::log(DEBUG_Updater, "Found Link Module");
  Module router(kDefaultModuleAddress, true, 0);
  if (_disableWeave(router, display) != aErrNone) return devices;
  aErr err = router.connectFromSpec(routerSpec);
  if (err != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
    router.disconnect();
    return devices;
  }

  SystemClass routerSystem;
  routerSystem.init(&router);
  // Routing is turned on before the bus is probed and turned back off with routeToMe(0) once every
  // address has been tried.
  err = routerSystem.routeToMe(1);
  if (err != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Error %d on route to me", static_cast<int>(err));
    router.disconnect();
    return devices;
  }
  I2CClass bus;
  bus.init(&router);
  bus.setSpeed(kRouterBusSpeed);

  for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
    if (address == router.getModuleAddress()) continue;
    const uint8_t probe = static_cast<uint8_t>(address);
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", probe);
    const uint8_t zeros[2] = {0, 0};
    // Two zero bytes are written to each address; an address that does not take them is skipped
    // without trying to connect.
    if (bus.write(probe, sizeof zeros, zeros) != aErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", probe);
    Module module(probe, false, 0);
    _disableWeave(module, display);
    if (module.connectThroughLinkModule(&router) != aErrNone) continue;
    SystemClass system;
    system.init(&module);
    uint32_t serial = 0;
    // A module that connects but gives no serial number is disconnected and left out of the list.
    if (system.getSerialNumber(&serial) != aErrNone) {
      module.disconnect();
      continue;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    DeviceInfo device;
    // The device takes the router's transport details and link type, and is told apart by the
    // router's address and serial number and its own bus address.
    std::memcpy(&device.t, &routerSpec.t, sizeof routerSpec.t);
    device.type = link;
    device.serialNumber = serial;
    device.router = router.getModuleAddress();
    device.routerSerialNumber = routerSerial;
    device.networkAddress = probe;
    device.build = _get_build_number(module);
    // A failed version or model read is recorded on the device, which is still listed; a model
    // error replaces any version error.
    device.error = _get_version(module, device);
    uint8_t model = 0;
    const aErr modelErr = system.getModel(&model);
    if (modelErr == aErrNone) {
      device.model = model;
      device.modelName = aDefs_GetModelName(model);
    } else {
      device.error = modelErr;
    }
    module.disconnect();
    devices.push_back(device);
  }

  routerSystem.routeToMe(0);
  router.disconnect();
  return devices;
}
