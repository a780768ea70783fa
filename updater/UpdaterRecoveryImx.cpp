// Recovery of i.MX parts through their serial download ROM and a recovery loader.
// Placeholder until the serial download client lands: the i.MX path answers that no chip responded.
#include "app/Log.h"
#include "updater/UpdaterInternal.h"

bool _get_fingerprint_imx(UpdaterDisplayInterface& /*display*/, Updater& /*updater*/, const std::string& /*port*/,
                          uint32_t /*serial*/, const std::string& /*path*/, Fingerprint& /*fingerprint*/,
                          bool /*reset*/) {
  Log::log(DEBUG_APP, "i.MX serial download support is not part of this build\n");
  return false;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& /*display*/, const BirdFile& /*file*/,
                               const std::string& /*port*/) {
  return aErrNotReady;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& /*display*/, const BirdFile& /*file*/, uint32_t /*serial*/,
                           bool /*useUEIBytes*/, const Fingerprint& /*fingerprint*/) {
  return false;
}
