// Updater operations that go through a chip's boot loader: reading its fingerprint, and
// restoring the firmware of a module that no longer runs.
#include <stdexcept>

#include "app/Log.h"
#include "tessaloom/unix/aTime.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

using Display = UpdaterDisplayInterface;

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& path, uint32_t baud, bool reset) {
  bool answered = false;
  if (_get_fingerprint_lpc(port, baud, fingerprint, &answered)) {
    chipFamily = CHIP_FAMILY_LPC;
    return true;
  }
  // A chip whose boot loader answered the handshake is an LPC part that failed to say who it
  // is; the i.MX path (a recovery loader downloaded and written to the port) is not for it.
  if (answered) {
    chipFamily = CHIP_FAMILY_LPC;
    return false;
  }
  chipFamily = CHIP_FAMILY_IMX;
  return _get_fingerprint_imx(display, *this, port, serial, path, fingerprint, reset);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& path, bool /*override*/) {
  const uint64_t started = aTime_GetMSTicks();
  Fingerprint fingerprint;
  // The boot loader is synchronised at the rate the recovery then talks at: an LPC boot loader
  // keeps the rate it was synchronised at, so a fingerprint read at another rate would leave
  // the chip deaf to every later command.
  if (!Get_Fingerprint(fingerprint, port, serial, path, baud, false)) {
    display.message(Display::LEVEL_ERROR, "Could not get Device Identifier");
    return false;
  }

  if (path.empty()) {
    uint32_t serverSerial = 0, serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serverSerial, &serverBuild, serverUrl.c_str())) {
      display.message(Display::LEVEL_ERROR, "Failed to retrieve recovery information from Marlovex server");
      _say_server_cause(display);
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
  if (file.HasSerialOffsets()) {
    display.message(Display::LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }

  bool recovered = false;
  switch (chipFamily) {
    case CHIP_FAMILY_IMX:
      recovered = _recover_firmware_imx(display, file, serial, useUEIBytes, fingerprint);
      break;
    case CHIP_FAMILY_LPC:
      if (!file.DecodeFirmwareBlocks(fingerprint.word)) {
        display.message(Display::LEVEL_ERROR, "Recovery image refused: %s", "it cannot be decoded for this chip");
        break;
      }
      recovered = _recover_firmware_lpc(display, file, port, baud, fingerprint);
      break;
    default:
      display.message(Display::LEVEL_ERROR, "Unknown device");
      break;
  }
  display.message(Display::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return recovered;
}
