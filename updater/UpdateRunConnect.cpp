// The update flow's first steps: the store, the build, the file, and reaching the module
// (directly, or through its router).
#include <string>
#include <vector>

#include "ui/Log.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aTime.h"
#include "updater/BuildNumber.h"
#include "updater/UpdateRun.h"

using namespace flows;

using Marlovex::Tessaloom::Module;
using Display = UpdaterDisplayInterface;

namespace {

constexpr uint32_t kLoaderSerial = SERIAL_NUMBER_UNKNOWN;

// Connects over USB, then over TCP/IP when USB has no module of that serial number; the
// transport that worked is reported.
aErr connect_direct(Module& module, uint32_t serial, uint32_t* type) {
  aErr err = module.connect(USB, serial);
  *type = USB;
  if (err == aErrNotFound) {
    err = module.connect(TCPIP, serial);
    *type = TCPIP;
  }
  return err;
}

}  // namespace

bool Updater::UpdateRun::openStore() {
  step = "opening the store";
  store = _createUpdaterStore(display, u.storageDirectory, "Update_Firmware");
  if (!store) return false;
  known = store->FindDevice(serial, &device);
  started = aTime_GetMSTicks();
  return true;
}

// Without a file or a build named, the server's latest when the store holds it, else what was
// last downloaded or transferred.
bool Updater::UpdateRun::chooseBuild() {
  step = "choosing the build";
  if (!path.empty() || build != 0) return true;
  build = latestStoredBuild();
  if (build == 0) {
    build = static_cast<uint32_t>(device.settings.GetInt("LATEST_DOWNLOAD", 0));
    if (build != 0) display.message(Display::LEVEL_INFO, "Updating with the Latest Download");
  }
  if (build == 0) {
    build = static_cast<uint32_t>(device.settings.GetInt("LATEST_TRANSFER", 0));
    if (build != 0) display.message(Display::LEVEL_INFO, "Updating with the Latest Transfer");
  }
  if (build == 0) {
    display.message(Display::LEVEL_ERROR, "Could not find valid build for this device.");
    return false;
  }
  return true;
}

// The server's latest build, when the store has its file; 0 otherwise.
uint32_t Updater::UpdateRun::latestStoredBuild() {
  std::string latest, tag, cause;
  // The server's answer is not required: the stored history may still name a build.
  if (!UpdateServerRequest::QueryBuild(serial, latest, tag, u.serverUrl.c_str(), &cause)) {
    display.message(Display::LEVEL_INFO, "The server could not be asked for the latest build: %s", cause.c_str());
    if (u.updateReport != nullptr) u.updateReport->serverCause = cause;
  }
  const uint32_t latestBuild = BuildNumberOf(latest);
  if (latestBuild == 0) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", Display::printable(latest).c_str());
    return 0;
  }
  try {
    device.ReadBirdFile((std::to_string(latestBuild) + ".bird").c_str());
  } catch (const std::runtime_error&) {
    display.message(Display::LEVEL_INFO,
                    "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    return 0;
  }
  return latestBuild;
}

bool Updater::UpdateRun::loadFile() {
  step = "loading the file";
  try {
    file = u.load_bird("Updating", path, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(Display::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  // Nothing is sent to a module for a file that has nothing to install, override or not.
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    display.message(Display::LEVEL_ERROR, "The BIRD file holds no firmware blocks");
    return false;
  }
  if (file.HasSerialOffsets()) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(Display::LEVEL_ERROR, "Unable to insert the serial number into the firmware");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  fileText = path.empty() ? std::to_string(build) + ".bird" : path;
  return true;
}

// Reaches the module, directly or through its router. A module that cannot be reached leaves its
// cause for the failure line; false ends the update here, with lines of its own.
bool Updater::UpdateRun::connect() {
  step = "connecting";
  status = _disableWeave(target, display);
  folder = BuildPath(store->BasePath(), aDefs_SerialText(serial).c_str(), nullptr);
  mark.emplace(folder);
  resume = mark->Present();
  if (status == aErrNone) {
    if (routerSerial == 0)
      connectDirectly();
    else if (!connectThroughRouter())
      return false;
    if (status != aErrNone) why = formatted("could not be reached (%s)", aError_GetErrorDescription(status));
  }
  buildBefore = status == aErrNone ? _get_build_number(target) : 0;
  if (u.updateReport != nullptr) u.updateReport->buildBefore = buildBefore;
  return true;
}

void Updater::UpdateRun::connectDirectly() {
  status = connect_direct(target, serial, &reachedOn);
  // A loader left running may answer as the loader's serial number; only a single one can be
  // taken for this module's.
  if (status == aErrNotFound && resume && count_on_usb(kLoaderSerial) == 1) {
    status = target.connect(USB, kLoaderSerial);
    reachedOn = USB;
  }
  if (status != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
}

bool Updater::UpdateRun::connectThroughRouter() {
  if (moduleAddress == 0 && !findOnRouter()) return false;
  Module router(0, true, 0);
  status = _disableWeave(router, display);
  if (status != aErrNone) return true;
  uint32_t routerOn = USB;
  if (const aErr err = connect_direct(router, routerSerial, &routerOn); err != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Failed to connect to link module [%08X]", routerSerial);
    display.message(Display::LEVEL_ERROR, "Update failed while connecting: router %08X could not be reached (%s)",
                    routerSerial, aError_GetErrorDescription(err));
    return false;
  }
  status = target.connectThroughLinkModule(&router);
  if (status != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
  return true;
}

// The module's address behind its router, from the router's list.
bool Updater::UpdateRun::findOnRouter() {
  const std::vector<DeviceInfo> found = u.Discover_TLNetwork_Devices(routerSerial, 0);
  if (found.empty()) {
    display.message(Display::LEVEL_ERROR, "Unable to find modules on Network");
    display.message(Display::LEVEL_ERROR, "Update failed while connecting: router %08X lists no modules",
                    routerSerial);
    return false;
  }
  uint16_t networkAddress = 0;
  for (const DeviceInfo& d : found)
    if (d.serialNumber == serial) networkAddress = d.networkAddress;
  if (networkAddress == 0) {
    display.message(Display::LEVEL_ERROR,
                    "Module address required for indirect firmware update, could not find serial number "
                    "[0x%08X] on network",
                    serial);
    return false;
  }
  target.setModuleAddress(static_cast<uint8_t>(networkAddress));
  return true;
}
