// Recovery of i.MX parts: a recovery loader is run from RAM through the chip's serial download
// ROM (USB HID or a serial port); it enumerates on USB and speaks the upgrade protocol, which
// gives the chip's identifiers and takes the firmware.
#include "recovery/ImxChip.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tessaloom/api/Module.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aTransport.h"
#include "tessaloom/common/aRetry.h"

using Marlovex::Tessaloom::Module;
using Marlovex::Tessaloom::SystemClass;
using Display = UpdaterDisplayInterface;
using Block = RecoveryImage::Block;

namespace imx {
namespace {

constexpr int kTries = 15;
constexpr int kRefreshEvery = 3;
constexpr uint64_t kTryWaitMs = 1000;
constexpr uint8_t kIdentifierOption = 39;

// The loader is looked for up to 15 times a second apart, on USB.
aRetryPolicy tries(int refreshEvery) {
  aRetryPolicy policy;
  policy.tries = kTries;
  policy.waitMs = kTryWaitMs;
  policy.refreshEvery = refreshEvery;
  return policy;
}

// Connects to the one device on USB with this serial number. With several of them nobody can
// tell which chip answers, so none is taken.
aErr connect_only_one(RecoveryContext& context, Module& module, uint32_t serial, bool& crowded) {
  const size_t present = context.countOnUsb(serial);
  if (present > 1) {
    crowded = true;
    Log::log(DEBUG_APP, "%zu devices answer as %08X; none is used.\n", present, serial);
    return aErrBusy;
  }
  if (present == 0) return aErrNotFound;
  if (const aErr err = module.discoverAndConnect(USB, serial); err != aErrNone) return err;
  // One that came up between the count and the connect could be the one connected to.
  if (const size_t now = context.countOnUsb(serial); now > 1) {
    crowded = true;
    Log::log(DEBUG_APP, "%zu devices answer as %08X once connected; none is used.\n", now, serial);
    module.disconnect();
    return aErrBusy;
  }
  return aErrNone;
}

// Identifier i goes to word 3 - i.
bool read_identifiers(Module& module, Fingerprint& fingerprint) {
  SystemClass system;
  system.init(&module);
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t identifier = 0;
    if (system.getUEI32(kIdentifierOption, i, &identifier) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(i));
      return false;
    }
    fingerprint.word[3 - i] = identifier;
  }
  return true;
}

}  // namespace

// answered (when given) tells whether the ROM answered at all.
aErr _transfer_recovery_loader(Display& /*display*/, const RecoveryImage& image, const std::string& port,
                               bool* answered = nullptr) {
  if (answered != nullptr) *answered = false;
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  const std::vector<const Block*> blocks = image.Find(RecoveryImage::BlockType::LOADER);
  // Every block is looked at before the chip is: a block without its load address would send
  // the rest of the loader to the wrong place, and a file without loader blocks has nothing to
  // start.
  if (blocks.empty()) {
    Log::log(DEBUG_Updater, "The file holds no loader blocks.\n");
    return aErrNotFound;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i]->addressed) {
      Log::log(DEBUG_Updater, "Loader block %zu holds no load address (%u bytes); nothing was sent.\n", i,
               unsigned(blocks[i]->bytes.size()));
      return aErrParam;
    }
  }

  std::unique_ptr<SDPLoader_Interface> transport;
  if (port == "USB")
    transport = std::make_unique<HID_SDPLoader>(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
  else
    transport = std::make_unique<Serial_SDPLoader>(port);
  SDPLoader loader;
  loader.setLoader(std::move(transport));
  if (loader.init() != SDPLoader::SDP_OK) return aErrNotReady;

  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = *blocks[i];
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", int(i), block.bytes.size(),
             int(block.address));
    // An address with nothing behind it loads nothing.
    if (block.bytes.empty()) continue;
    const int written = loader.writeLoader(block.bytes, block.address);
    if (answered != nullptr && written != SDPLoader::SDP_NO_ANSWER) *answered = true;
    if (written != SDPLoader::SDP_OK) return aErrConnection;
  }

  loader.startLoader(image.startAddress.value_or(ImxChip::DEFAULT_START_ADDRESS));
  return aErrNone;
}

// answered tells whether the ROM answered at all; until it has, the chip may be of another family.
bool _get_fingerprint_imx(RecoveryContext& context, Fingerprint& fingerprint, bool* answered) {
  *answered = false;
  Display& display = context.display;
  if (!context.openLoaderStore()) return false;
  uint32_t serial = context.serial;
  if (serial == 0) serial = SERIAL_NUMBER_UNKNOWN;
  if (!context.path.empty() && serial == SERIAL_NUMBER_UNKNOWN) {
    display.message(Display::LEVEL_ERROR,
                    "Add serial number or remove the bird filename to use a default recovery image.");
    return false;
  }

  RecoveryImage image;
  try {
    image = context.loaderImage(serial, context.path);
  } catch (const std::exception& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  // A device that answers as the loader before the loader runs could be taken for it: the
  // fingerprint would then be another chip's.
  if (const size_t present = context.countOnUsb(serial); present > 0) {
    Log::log(DEBUG_APP, "Another device already answers as %08X (%zu of them before the loader runs).\n", serial,
             present);
    return false;
  }

  if (_transfer_recovery_loader(display, image, context.port, answered) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, true, 0);
  if (context.disableSharing(module) != aErrNone) return false;
  bool crowded = false;
  aRetrySteps steps;
  steps.attempt = [&](int) {
    module.disconnect();
    return connect_only_one(context, module, serial, crowded);
  };
  steps.refresh = [](int) {
    Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    aTransport_Refresh(USB);
  };
  aRetry_Run(tries(kRefreshEvery), steps);
  if (!module.isConnected()) {
    if (crowded) Log::log(DEBUG_APP, "More than one device answers as %08X.\n", serial);
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }

  Fingerprint read;
  if (!read_identifiers(module, read)) return false;
  // Another chip whose loader came up a moment after ours went unseen by the first count; the
  // identifiers could then be either chip's.
  if (const size_t present = context.countOnUsb(serial); present > 1) {
    Log::log(DEBUG_APP, "More than one device answers as %08X.\n", serial);
    return false;
  }
  fingerprint = read;
  if (context.reset) {
    SystemClass system;
    system.init(&module);
    system.reset();
  }
  return true;
}

bool _recover_firmware_imx(RecoveryContext& context, const RecoveryImage& image, const Fingerprint& fingerprint) {
  Display& display = context.display;
  const uint32_t serial = context.serial;
  Module module(0, true, 0);
  if (context.disableSharing(module) != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }

  bool crowded = false;
  aRetrySteps steps;
  steps.attempt = [&](int) {
    module.disconnect();
    if (connect_only_one(context, module, SERIAL_NUMBER_UNKNOWN, crowded) == aErrNone) return aErrNone;
    if (serial == SERIAL_NUMBER_UNKNOWN) return aErrNotFound;
    return connect_only_one(context, module, serial, crowded);
  };
  aRetry_Run(tries(0), steps);
  if (!module.isConnected()) {
    if (crowded) display.message(Display::LEVEL_ERROR, "More than one device answers as the module being recovered");
    display.message(Display::LEVEL_ERROR, "Could not connect to device");
    return false;
  }

  // Firmware goes only to the chip whose fingerprint the server's answer was for.
  Fingerprint connected;
  if (!read_identifiers(module, connected)) {
    display.message(Display::LEVEL_ERROR, "Could not read the identifiers of the connected device");
    display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (connected.word[i] != fingerprint.word[i]) {
      display.message(Display::LEVEL_ERROR,
                      "The connected device [ %08X %08X %08X %08X ] is not the chip fingerprinted "
                      "[ %08X %08X %08X %08X ]; nothing was sent",
                      connected.word[0], connected.word[1], connected.word[2], connected.word[3],
                      fingerprint.word[0], fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]);
      display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
      return false;
    }
  }

  if (context.transferFirmware(module) != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  // The recovered module comes up under its own serial number: asked then, it says whether the
  // recovery took. Without that number, or a build in the file, there is nothing to ask or compare.
  const uint32_t expected = image.build;
  if (serial == SERIAL_NUMBER_UNKNOWN || expected == 0) {
    display.message(Display::LEVEL_INFO, "What the recovered module runs now cannot be checked: %s",
                    expected == 0 ? "the file names no build" : "its serial number is not known");
    return true;
  }
  return context.checkRunningBuild(module, serial, expected);
}

}  // namespace imx

RecoveryChip::Probe ImxChip::probe(RecoveryContext& context, Fingerprint& fingerprint) {
  bool answered = false;
  if (imx::_get_fingerprint_imx(context, fingerprint, &answered)) return Probe::READ;
  return answered ? Probe::FAILED : Probe::SILENT;
}

bool ImxChip::check(const RecoveryImage& image, const Fingerprint& /*fingerprint*/, std::string* why) const {
  // A file with nothing to write would be "recovered" by a reboot of the loader alone.
  const bool good = !image.Find(RecoveryImage::BlockType::FIRMWARE).empty();
  if (why != nullptr) *why = good ? "" : "The BIRD file holds no firmware blocks";
  return good;
}

bool ImxChip::recover(RecoveryContext& context, const RecoveryImage& image, const Fingerprint& fingerprint) {
  std::string why;
  if (!check(image, fingerprint, &why)) {
    context.display.message(Display::LEVEL_ERROR, "%s", why.c_str());
    context.display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  return imx::_recover_firmware_imx(context, image, fingerprint);
}
