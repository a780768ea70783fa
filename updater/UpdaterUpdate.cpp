// Updater: installing firmware into a running module — choosing the build, connecting (directly
// or through a router), checking the file against the module, the loader, finding the module
// again, the firmware, and recording the transfer only once all of it succeeded.
#include <chrono>
#include <string>
#include <thread>

#include "app/Log.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/unix/aTime.h"
#include "tessaloom/unix/aUSB.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"

using Marlovex::Tessaloom::Module;
using Marlovex::Tessaloom::SystemClass;
using Display = UpdaterDisplayInterface;

namespace {

constexpr int kFindAgainTries = 15;
constexpr int kRefreshEvery = 3;
constexpr uint64_t kFindAgainWaitMs = 1000;
constexpr int kBlockAttempts = 5;
constexpr uint64_t kLoaderRestartGraceMs = 1000;
constexpr uint64_t kLinkPollMs = 10;

uint32_t decimal(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return 0;
  const unsigned long long v = std::stoull(text);
  return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}

// Connects over USB, then over TCP/IP when USB has no module of that serial number; the
// transport that worked is reported.
aErr connectDirect(Module& module, uint32_t serial, uint32_t* type) {
  aErr err = module.connect(USB, serial);
  *type = USB;
  if (err == aErrNotFound) {
    err = module.connect(TCPIP, serial);
    *type = TCPIP;
  }
  return err;
}

// A module that restarts into its loader drops its link a moment after it answered LOAD; the
// flow must not take the link for alive before that moment has passed, or it sends firmware
// into a link that is about to go. A loader that runs without a restart keeps the link.
void waitForLoaderRestart(Module& module) {
  const uint64_t until = aTime_GetMSTicks() + kLoaderRestartGraceMs;
  while (module.isConnected() && aTime_GetMSTicks() < until) aTime_MSSleep(kLinkPollMs);
}

}  // namespace

bool _validate_birdfile(Display& display, const BirdFile& file, Module& module, uint32_t serial) {
  if (file.BlockCount() == 0) return false;
  if (!file.HasSerialOffsets() && !file.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module);
  uint32_t connected = 0;
  const aErr read = system.getSerialNumber(&connected);
  if (read != aErrNone || connected != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(read));
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (modelErr != aErrNone || !file.ValidateModel(name)) {
    display.message(Display::LEVEL_ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(modelErr));
    return false;
  }
  return true;
}

aErr _transfer_loader(Display& display, Module& module, const BirdFile& file) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr status = entity.LoaderInit();
  if (status != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(status), aError_GetErrorText(status));
    return status;
  }
  display.message(Display::LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_LOADER);
  display.display_progress(true);
  uint32_t sent = 0, total = 0;
  bool anyFailed = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& block = blocks[i];
    display.message(Display::LEVEL_INFO, "Transferring loader block %d of %d, %d bytes", static_cast<int>(i + 1),
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (status != aErrNone && status != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(status),
               aError_GetErrorText(status));
      anyFailed = true;
      break;
    }
    status = entity.LoaderTransfer(block.data, block.length);
    if (status != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(status), aError_GetErrorText(status));
      anyFailed = true;
      continue;
    }
    total += block.length;
    ++sent;
  }
  display.message(Display::LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(sent),
                  static_cast<int>(total));
  display.display_progress(false);
  // A loader that misses a block may leave the module unbootable: it is never started.
  if (anyFailed && status == aErrNone) status = aErrIO;
  if (status != aErrNone) return status;
  display.message(Display::LEVEL_INFO, "Starting Load on Device");
  status = entity.LoaderStart();
  if (status == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    status = aErrNone;
  } else if (status != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(status),
                    aError_GetErrorText(status));
  }
  return status;
}

aErr _transfer_firmware(Display& display, Module& module, const BirdFile& file, bool throughRouter, bool ueiBytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, throughRouter);
  if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  aErr status = aErrNone;
  uint32_t sent = 0, total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& block = blocks[i];
    status = aErrNone;
    for (int attempt = 1; attempt <= kBlockAttempts; ++attempt) {
      display.message(Display::LEVEL_INFO, "Transferring firmware block %u of %u, %d bytes", unsigned(i + 1),
                      unsigned(blocks.size()), static_cast<int>(block.length));
      if (attempt > 1) display.message(Display::LEVEL_INFO, "  Retry %d", attempt - 1);
      uint16_t blockSize = 0;
      status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (status != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(status),
                 aError_GetErrorText(status));
        break;
      }
      status = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (status == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(status),
               aError_GetErrorText(status));
    }
    if (status != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(Display::LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(sent),
                  static_cast<int>(total));
  if (status == aErrNone) status = entity.LoaderReboot(display);
  return status;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& path, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
  if (serial == 0) {
    display.message(Display::LEVEL_ERROR, "Update command must specify the specific device");
    return false;
  }
  auto store = _createUpdaterStore(display, storageDirectory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  const bool known = store->FindDevice(serial, &device);
  const uint64_t started = aTime_GetMSTicks();

  if (path.empty() && build == 0) {
    std::string latest, tag;
    UpdateServerRequest::QueryBuild(serial, latest, tag, serverUrl.c_str());
    build = decimal(latest);
    if (build == 0) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
    } else {
      try {
        device.ReadBirdFile((std::to_string(build) + ".bird").c_str());
      } catch (const std::runtime_error&) {
        display.message(Display::LEVEL_INFO,
                        "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        build = 0;
      }
    }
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
  }

  BirdFile file;
  try {
    file = load_bird("Updating", path, serial, build, false);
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

  const char* step = "connecting";
  Module target(moduleAddress, true, 0);
  aErr status = _disableWeave(target, display);
  uint32_t reachedOn = USB;
  if (status == aErrNone) {
    if (routerSerial == 0) {
      status = connectDirect(target, serial, &reachedOn);
      if (status != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
    } else {
      if (moduleAddress == 0) {
        const std::vector<DeviceInfo> found = Discover_TLNetwork_Devices(routerSerial, 0);
        if (found.empty()) {
          display.message(Display::LEVEL_ERROR, "Unable to find modules on Network");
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
      }
      Module router(0, true, 0);
      status = _disableWeave(router, display);
      if (status == aErrNone) {
        uint32_t routerOn = USB;
        if (connectDirect(router, routerSerial, &routerOn) != aErrNone) {
          display.message(Display::LEVEL_ERROR, "Failed to connect to link module [%08X]", routerSerial);
          return false;
        }
        status = target.connectThroughLinkModule(&router);
        if (status != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
      }
    }
  }

  if (status == aErrNone && !override) {
    step = "validating";
    if (!_validate_birdfile(display, file, target, serial)) {
      display.message(Display::LEVEL_ERROR, "Birdfile failed validation");
      return false;
    }
  }

  if (status == aErrNone) {
    step = "transferring the loader";
    status = _transfer_loader(display, target, file);
  }

  if (status == aErrNone) waitForLoaderRestart(target);
  if (status == aErrNone && !target.isConnected()) {
    // The loader restarted the module: find it again where it was reached.
    target.disconnect();
    for (int attempt = 1; attempt <= kFindAgainTries && !target.isConnected(); ++attempt) {
      if (reachedOn == USB && attempt % kRefreshEvery == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Tessaloom_libusb_exit();
      }
      target.disconnect();
      if (target.discoverAndConnect(reachedOn, serial) == aErrNone) break;
      aTime_MSSleep(_retry_wait_ms(kFindAgainWaitMs));
    }
  }

  if (status == aErrNone) {
    step = "transferring the firmware";
    status = _transfer_firmware(display, target, file, routerSerial != 0, useUEIBytes);
  }

  if (status != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(status));
    display.message(Display::LEVEL_ERROR, "Update failed while %s: %s", step, aError_GetErrorText(status));
    return false;
  }
  if (!known) {
    // A device seen for the first time gets its own entry, as a download would make it.
    try {
      device = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
      display.message(Display::LEVEL_ERROR, "Could not create the device's folder to record the update");
      return false;
    }
  }
  device.settings.Add("LATEST_TRANSFER", path.empty() ? std::to_string(build) + ".bird" : path);
  device.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
  device.settings.Save();
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(Display::LEVEL_INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return true;
}
