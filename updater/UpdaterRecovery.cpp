// Updater operations that go through a chip's boot loader: reading its fingerprint, and
// restoring the firmware of a module that no longer runs. The chips of recovery/ talk to the
// boot loaders; what they need of the update flow (the store, the server, the upgrade
// protocol) is lent to them here.
#include <memory>
#include <stdexcept>
#include <string>

#include "ui/Log.h"
#include "recovery/RecoveryChips.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/unix/aTime.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"

using namespace flows;

using Marlovex::Tessaloom::Module;
using Display = UpdaterDisplayInterface;

namespace {

constexpr uint32_t kAddressSize = 4;

// What the chips see of a loaded file.
RecoveryImage recovery_image(const BirdFile& file) {
  RecoveryImage image;
  image.path = file.Path();
  image.build = file.GetBuild();
  bool startSeen = false;
  for (const BirdBlock& b : file.Blocks()) {
    if (b.type == BLOCK_START_ADDRESS && !startSeen) {
      startSeen = true;
      if (b.length >= kAddressSize) image.startAddress = GetInt(b.data);
    }
    if (b.type != BLOCK_LOADER && b.type != BLOCK_FIRMWARE) continue;
    RecoveryImage::Block block;
    block.type = b.type == BLOCK_LOADER ? RecoveryImage::BlockType::LOADER : RecoveryImage::BlockType::FIRMWARE;
    block.addressed = b.length >= kAddressSize;
    block.address = block.addressed ? GetInt(b.data) : 0;
    const uint32_t skip = block.addressed ? kAddressSize : 0;
    block.bytes.assign(b.data + skip, b.data + b.length);
    image.blocks.push_back(std::move(block));
  }
  return image;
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

// What a chip may ask of the update flow while it is probed and recovered.
RecoveryContext recovery_context(Updater& updater, Display& display, const std::string& port, uint32_t baud,
                                 uint32_t serial, const std::string& path, bool reset) {
  RecoveryContext context(display);
  context.port = port;
  context.baud = baud;
  context.serial = serial;
  context.path = path;
  context.reset = reset;
  auto store = std::make_shared<std::unique_ptr<UpdaterStore>>();
  context.openLoaderStore = [&updater, &display, store] {
    *store = _createUpdaterStore(display, updater.StorageDirectory(), "_get_fingerprint_imx");
    return *store != nullptr;
  };
  context.loaderImage = [&updater, &display, store](uint32_t loaderSerial, const std::string& loaderPath) {
    if (*store == nullptr) throw std::runtime_error("The store of recovery loaders is not open");
    return recovery_image(choose_loader_file(display, updater, **store, loaderSerial, loaderPath));
  };
  context.countOnUsb = count_on_usb;
  context.disableSharing = [&display](Module& module) { return _disableWeave(module, display); };
  context.checkRunningBuild = [&display](Module& module, uint32_t moduleSerial, uint32_t build) {
    return check_running_build(display, "Recovery", module, true, USB, moduleSerial, build, nullptr);
  };
  return context;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& path, uint32_t baud, bool reset) {
  RecoveryContext context = recovery_context(*this, display, port, baud, serial, path, reset);
  const RecoveryChipList chips = RecoveryChips();
  return FindRecoveryChip(chips, context, fingerprint) != nullptr;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& path, bool /*override*/) {
  const uint64_t started = aTime_GetMSTicks();
  // The boot loader is synchronised at the rate the recovery then talks at: an LPC boot loader
  // keeps the rate it was synchronised at, so a fingerprint read at another rate would leave
  // the chip deaf to every later command.
  RecoveryContext context = recovery_context(*this, display, port, baud, serial, path, false);
  const RecoveryChipList chips = RecoveryChips();
  Fingerprint fingerprint;
  RecoveryChip* chip = FindRecoveryChip(chips, context, fingerprint);
  if (chip == nullptr) {
    display.message(Display::LEVEL_ERROR, "Could not get Device Identifier");
    return false;
  }

  if (path.empty()) {
    uint32_t serverSerial = 0, serverBuild = 0;
    std::string cause;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serverSerial, &serverBuild, serverUrl.c_str(),
                                              &cause)) {
      display.message(Display::LEVEL_ERROR, "Failed to retrieve recovery information from Marlovex server");
      say_server_cause(display, cause);
      return false;
    }
    serial = serverSerial;
    if (build == 0) build = serverBuild;
  } else {
    build = 0;
  }

  BirdFile file;
  try {
    file = load_bird("Recovering", path, serial, build, true);
  } catch (const std::runtime_error&) {
    display.message(Display::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (file.BlockCount() == 0) {
    display.message(Display::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  // A file with serial-number offsets is a generic one, made for writing a device's serial
  // number into it, which a recovery does not do.
  if (file.HasSerialOffsets()) {
    display.message(Display::LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }

  context.serial = serial;
  context.transferFirmware = [this, &file](Module& module) {
    return _transfer_firmware(display, module, file, false, useUEIBytes);
  };
  const bool recovered = chip->recover(context, recovery_image(file), fingerprint);
  display.message(Display::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return recovered;
}
