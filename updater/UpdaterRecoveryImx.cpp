// Recovery of i.MX parts: a recovery loader is run from RAM through the chip's serial download
// ROM (USB HID or a serial port); it enumerates on USB and speaks the upgrade protocol, which
// gives the chip's identifiers and takes the firmware.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/unix/aClock.h"
#include "tessaloom/common/aTransport.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"

using Marlovex::Tessaloom::Module;
using Marlovex::Tessaloom::SystemClass;
using Display = UpdaterDisplayInterface;

namespace {

constexpr int kTries = 15;
constexpr int kRefreshEvery = 3;
constexpr uint64_t kTryWaitMs = 1000;
constexpr uint32_t kDefaultStartAddress = 0x20000400;
constexpr uint8_t kIdentifierOption = 39;
constexpr size_t kLoadAddressSize = 4;

// The wait between tries to find the recovery loader.
uint64_t try_wait_ms() { return kTryWaitMs; }

// Connects to the one device on USB with this serial number. With several of them nobody can
// tell which chip answers, so none is taken.
aErr connect_only_one(Module& module, uint32_t serial, bool& crowded) {
  const size_t present = _count_on_usb(serial);
  if (present > 1) {
    crowded = true;
    Log::log(DEBUG_APP, "%zu devices answer as %08X; none is used.\n", present, serial);
    return aErrBusy;
  }
  if (present == 0) return aErrNotFound;
  return module.discoverAndConnect(USB, serial);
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

// The recovery loader image: the file at path, or the one stored for the serial number, which
// is downloaded first when the store has no entry for it. Throws std::runtime_error.
BirdFile choose_loader_file(Display& display, Updater& updater, UpdaterStore& store, uint32_t serial,
                            const std::string& path) {
  if (!path.empty()) return BirdFile(path.c_str());
  UpdaterStoreItem entry;
  std::string name;
  if (store.FindDevice(serial, &entry) && entry.IsValid()) {
    name = entry.settings.GetString("LATEST_DOWNLOAD", "");
  } else {
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    uint32_t build = 0;
    try {
      build = updater.Download_Firmware(serial, "", false, false);
    } catch (...) {
      display.mute_messages(false);
      throw;
    }
    if (build != 0) {
      name = std::to_string(build) + ".bird";
      store.FindDevice(serial, &entry);
    }
    display.mute_messages(false);
  }
  if (!entry.IsValid()) throw std::runtime_error("No recovery loader is stored for " + std::to_string(serial));
  return entry.ReadBirdFile(name.c_str());
}

}  // namespace

aErr _transfer_recovery_loader(Display& /*display*/, const BirdFile& file, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_LOADER);
  // Every block is looked at before the chip is: a block without its load address would send
  // the rest of the loader to the wrong place, and a file without loader blocks has nothing to
  // start.
  if (blocks.empty()) {
    Log::log(DEBUG_Updater, "The file holds no loader blocks.\n");
    return aErrNotFound;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].length < kLoadAddressSize) {
      Log::log(DEBUG_Updater, "Loader block %zu holds no load address (%u bytes); nothing was sent.\n", i,
               unsigned(blocks[i].length));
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
    const BirdBlock& block = blocks[i];
    const uint32_t address = GetInt(block.data);
    const std::vector<uint8_t> payload(block.data + kLoadAddressSize, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", int(i), payload.size(), int(address));
    // An address with nothing behind it loads nothing.
    if (payload.empty()) continue;
    if (loader.writeLoader(payload, address) != SDPLoader::SDP_OK) return aErrConnection;
  }

  uint32_t start = kDefaultStartAddress;
  const std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_START_ADDRESS);
  if (!starts.empty() && starts.front().length >= kLoadAddressSize) start = GetInt(starts.front().data);
  loader.startLoader(start);
  return aErrNone;
}

bool _get_fingerprint_imx(Display& display, Updater& updater, const std::string& port, uint32_t serial,
                          const std::string& path, Fingerprint& fingerprint, bool reset) {
  auto store = _createUpdaterStore(display, updater.StorageDirectory(), "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = SERIAL_NUMBER_UNKNOWN;
  if (!path.empty() && serial == SERIAL_NUMBER_UNKNOWN) {
    display.message(Display::LEVEL_ERROR,
                    "Add serial number or remove the bird filename to use a default recovery image.");
    return false;
  }

  BirdFile file;
  try {
    file = choose_loader_file(display, updater, *store, serial, path);
  } catch (const std::exception& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  // A device that answers as the loader before the loader runs could be taken for it: the
  // fingerprint would then be another chip's.
  if (const size_t present = _count_on_usb(serial); present > 0) {
    Log::log(DEBUG_APP, "Another device already answers as %08X (%zu of them before the loader runs).\n", serial,
             present);
    return false;
  }

  if (_transfer_recovery_loader(display, file, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, true, 0);
  if (_disableWeave(module, display) != aErrNone) return false;
  bool crowded = false;
  const uint64_t wait = try_wait_ms();
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (attempt % kRefreshEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      aTransport_Refresh(USB);
    }
    module.disconnect();
    if (connect_only_one(module, serial, crowded) == aErrNone) break;
    if (attempt < kTries) aClock_Sleep(wait);
  }
  if (!module.isConnected()) {
    if (crowded) Log::log(DEBUG_APP, "More than one device answers as %08X.\n", serial);
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }

  Fingerprint read;
  if (!read_identifiers(module, read)) return false;
  // Another chip whose loader came up a moment after ours went unseen by the first count; the
  // identifiers could then be either chip's.
  if (const size_t present = _count_on_usb(serial); present > 1) {
    Log::log(DEBUG_APP, "More than one device answers as %08X.\n", serial);
    return false;
  }
  fingerprint = read;
  if (reset) {
    SystemClass system;
    system.init(&module);
    system.reset();
  }
  return true;
}

bool _recover_firmware_imx(Display& display, const BirdFile& file, uint32_t serial, bool useUEIBytes,
                           const Fingerprint& fingerprint) {
  // A file with nothing to write would be "recovered" by a reboot of the loader alone.
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    display.message(Display::LEVEL_ERROR, "The BIRD file holds no firmware blocks");
    display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  Module module(0, true, 0);
  if (_disableWeave(module, display) != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }

  bool crowded = false;
  const uint64_t wait = try_wait_ms();
  for (int pass = 1; pass <= kTries; ++pass) {
    module.disconnect();
    if (connect_only_one(module, SERIAL_NUMBER_UNKNOWN, crowded) == aErrNone) break;
    if (serial != SERIAL_NUMBER_UNKNOWN && connect_only_one(module, serial, crowded) == aErrNone) break;
    if (pass < kTries) aClock_Sleep(wait);
  }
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

  if (_transfer_firmware(display, module, file, false, useUEIBytes) != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  // The recovered module comes up under its own serial number: asked then, it says whether the
  // recovery took. Without that number, or a build in the file, there is nothing to ask or compare.
  const uint32_t expected = file.GetBuild();
  if (serial == SERIAL_NUMBER_UNKNOWN || expected == 0) {
    display.message(Display::LEVEL_INFO, "What the recovered module runs now cannot be checked: %s",
                    expected == 0 ? "the file names no build" : "its serial number is not known");
    return true;
  }
  return _check_running_build(display, "Recovery", module, true, USB, serial, expected, nullptr);
}
