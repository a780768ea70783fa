#pragma once
// One family of microcontrollers that a module whose firmware no longer runs is recovered
// through: its boot loader gives the chip's fingerprint, and takes a recovery image by the
// family's own rules. Adding a family is one class like this and one line in RecoveryChips().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ui/UpdaterDisplayInterface.h"
#include "recovery/Fingerprint.h"
#include "recovery/RecoveryImage.h"
#include "tessaloom/common/aError.h"

namespace Marlovex::Tessaloom {
class Module;
}

// What the recovery lends a chip: where the chip is, what is known of the module, and the
// steps that belong to the update flow (its store, its server and its upgrade protocol).
struct RecoveryContext {
  explicit RecoveryContext(UpdaterDisplayInterface& display_) : display(display_) {}

  UpdaterDisplayInterface& display;
  std::string port;  // a serial port, or "USB" for a serial download ROM on USB HID
  uint32_t baud = 0;  // the serial port's rate
  // The module's serial number: as the operator gave it while probing, the server's once it
  // named one. 0 or SERIAL_NUMBER_UNKNOWN when none is known.
  uint32_t serial = 0;
  std::string path;  // the BIRD file the operator named, or empty
  bool reset = false;  // reset the chip once its fingerprint was read

  // Opens where recovery loaders are stored; false after its error line.
  std::function<bool()> openLoaderStore;
  // The recovery loader: the file at path, else the one stored for the serial number (downloaded
  // first when the store has no entry for it). Throws std::runtime_error when there is none.
  std::function<RecoveryImage(uint32_t serial, const std::string& path)> loaderImage;
  // How many devices on USB answer with the serial number.
  std::function<size_t(uint32_t serial)> countOnUsb;
  // Switches link sharing off before the module connects; says so and answers the code on failure.
  std::function<aErr(Marlovex::Tessaloom::Module&)> disableSharing;
  // Transfers the recovery's firmware into the connected module through the upgrade protocol,
  // and reboots it.
  std::function<aErr(Marlovex::Tessaloom::Module&)> transferFirmware;
  // Asks the rebooted module what it runs, and says so: true only when it runs the build.
  std::function<bool(Marlovex::Tessaloom::Module&, uint32_t serial, uint32_t build)> checkRunningBuild;
};

class RecoveryChip {
 public:
  enum class Probe {
    SILENT,  // no boot loader of this family answered: the port may hold another family's
    FAILED,  // this family's boot loader answered but gave no fingerprint: it is this chip
    READ,    // the fingerprint was read
  };

  virtual ~RecoveryChip() = default;

  // The family's name, as the console writes it.
  virtual const char* name() const = 0;
  // Reads the chip's fingerprint through its boot loader. A family whose recovery needs the
  // boot loader in a state the probe leaves (a recovery loader running) counts on the probe
  // having run just before.
  virtual Probe probe(RecoveryContext& context, Fingerprint& fingerprint) = 0;
  // Whether the image can be written into this chip as it is; why (when given) says what is
  // wrong with it.
  virtual bool check(const RecoveryImage& image, const Fingerprint& fingerprint, std::string* why) const = 0;
  // Writes the image into the chip whose fingerprint the probe read; an image that fails the
  // check is refused, with its error line, before the chip is touched.
  virtual bool recover(RecoveryContext& context, const RecoveryImage& image, const Fingerprint& fingerprint) = 0;
};
