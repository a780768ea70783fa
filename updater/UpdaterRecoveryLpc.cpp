// Recovery of LPC parts through their serial ISP boot loader.
// Placeholder until the ISP client lands: the LPC path answers that no chip responded.
#include "app/Log.h"
#include "updater/UpdaterInternal.h"

bool _get_fingerprint_lpc(const std::string& /*port*/, uint32_t /*baud*/, Fingerprint& /*fingerprint*/) {
  Log::log(DEBUG_APP, "LPC boot loader support is not part of this build\n");
  return false;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& /*display*/, const BirdFile& /*file*/, const std::string& /*port*/,
                           uint32_t /*baud*/, const Fingerprint& /*fingerprint*/) {
  return false;
}
