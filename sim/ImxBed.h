#pragma once
// A simulated i.MX module whose firmware no longer runs: its boot ROM waits in serial download
// mode on USB HID or on a serial line, and once a loaded program is jumped to, a recovery
// loader enumerates on the emulated USB bus (by default as DEADDEAD) and speaks the upgrade
// protocol: it answers the chip's four identifiers (system option 39) and takes firmware into
// its simulated flash. The loader leaves the bus when it reboots into the new firmware; a reset
// through the system entity sends the chip back to its ROM. Run under umockdev-wrapper.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/ImxHidRom.h"
#include "sim/ImxPtyRom.h"
#include "sim/SdpRom.h"
#include "sim/UsbModuleBed.h"

namespace imxsim {

// What changes under the host between reading the fingerprint and sending the firmware.
enum class AfterFingerprint {
  Nothing,
  SwapChip,      // once the host let go, the loader answers another chip's identifiers
  SecondLoader,  // once the host let go, another loader with the same serial joins it
};

struct ImxBedOptions {
  bool hid = true;  // else a serial line
  SdpRomOptions rom;
  SerialLineOptions line;  // the serial line only
  std::array<uint32_t, 4> identifiers{0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};  // by subindex
  uint32_t loaderSerial = 0xDEADDEAD;
  uint8_t loaderModel = 5;
  int loaderDelayMs = 200;    // from the jump to the loader on the bus
  bool loaderAppears = true;  // false: the jump starts nothing that enumerates
  size_t otherLoaders = 0;    // devices answering with loaderSerial from the start
  size_t loaderTwins = 0;     // devices answering with loaderSerial that come with the loader
  AfterFingerprint after = AfterFingerprint::Nothing;
  modulesim::UpgradeOptions upgrade;
  // The module that enumerates once the loader rebooted into a whole image, with the upgrade's
  // reboot build and version when they are set; none: nothing comes back.
  std::optional<modulesim::ModuleIdentity> recovered;
};

class ImxBed {
 public:
  // Throws std::runtime_error when there is no testbed (not under umockdev-wrapper).
  explicit ImxBed(const ImxBedOptions& options);
  ~ImxBed();
  ImxBed(const ImxBed&) = delete;
  ImxBed& operator=(const ImxBed&) = delete;

  // What the host names as its port: "USB", or the serial line's path.
  std::string Port() const;
  // The speed the host's end of the serial line was set to when its last bytes arrived (0 on
  // HID, or before any).
  uint32_t HostSpeed() const;
  modulesim::UsbModuleBed& Usb() { return usb_; }

  // Runs f(SdpRom&) under the ROM's lock.
  template <class F>
  auto WithRom(F f) {
    return hid_ ? hid_->With(f) : pty_->With(f);
  }
  ImxHidRom* Hid() { return hid_.get(); }
  ImxPtyRom* Pty() { return pty_.get(); }

  // The recovery loader started last, once it has been on the bus.
  std::optional<size_t> Loader() const;
  bool WaitForLoader(int timeoutMs) const;
  // How often a recovery loader was started, and how often one was reset back to the ROM.
  size_t LoaderStarts() const;
  size_t Resets() const;
  // The simulated flash behind the loader started last (0xFF where nothing was written).
  std::vector<uint8_t> Flash(uint32_t address, size_t length);

 private:
  void watch();
  void startLoaderLocked();
  size_t addLoader(const std::array<uint32_t, 4>& identifiers);
  size_t addLoaderUnannounced(const std::array<uint32_t, 4>& identifiers);

  ImxBedOptions options_;
  modulesim::UsbModuleBed usb_;
  std::unique_ptr<ImxHidRom> hid_;
  std::unique_ptr<ImxPtyRom> pty_;

  mutable std::mutex lock_;  // guards the fields below
  mutable std::condition_variable changed_;
  std::optional<size_t> loader_;
  size_t starts_ = 0;
  size_t resets_ = 0;
  size_t resetsSeen_ = 0;
  bool afterDone_ = false;
  bool poked_ = false;  // a loader's host released its route: look now, not at the next step
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace imxsim
