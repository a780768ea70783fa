#include "app/Printers.h"

#include <cstdio>

#include "app/Parameters.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aTransport.h"

namespace {
#include "app/UsageText.inc"

using Display = UpdaterDisplayInterface;

}  // namespace

namespace cli {

void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(Display::LEVEL_INFO, "%s (%s)", UPDATER_APP_NAME, UPDATER_APP_VERSION);
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(Display::LEVEL_INFO, "Copyright (c) 2026 Marlovex. All rights reserved.");
}

// The token is shown through printable, like any text coming from a server.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(Display::LEVEL_INFO, "%s", Display::printable(token).c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& f) {
  // Each of the four fingerprint words is shown as eight upper-case hex digits.
  display.message(Display::LEVEL_INFO, "[ %08X %08X %08X %08X ]", f.word[0], f.word[1], f.word[2], f.word[3]);
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial) {
  // An empty map prints a single line and no table header.
  if (builds.empty()) {
    display.message(Display::LEVEL_INFO, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(Display::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
  // %-15.15s pads each column to 15 characters and also cuts longer text at 15.
  display.message(Display::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  // Rows come out in the order SortBuildsByVersion returns, not in map order.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(Display::LEVEL_INFO, "%-15.15s\t%-15.15s", Display::printable(build).c_str(),
                    Display::printable(version).c_str());
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, uint32_t link) {
  display.message(Display::LEVEL_INFO, "Discovered Devices: (%s)", ModuleLinkName(link, "Unknown"));
  if (devices.empty()) {
    display.message(Display::LEVEL_INFO, "    No devices found.");
    return;
  }
  // Only the USB header leaves out the IP address column, while TCP/IP rows below add the
  // bracketed address.
  if (link == USB)
    display.message(Display::LEVEL_INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(Display::LEVEL_INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                    "Device Name");

  for (const DeviceInfo& d : devices) {
    const std::string name = Display::printable(d.name);
    const char* model = aDefs_GetModelName(d.model);
    // TCP/IP rows carry the bracketed address even on error, so the unreadable module can still be
    // told apart.
    if (d.type == TCPIP) {
      const std::string address = "[" + d.IPv4Text() + "]";
      // A module that could not be read has no version to show, only why.
      if (d.error != aErrNone)
        display.message(Display::LEVEL_INFO, "    %08X  [Error (%d): Is someone else connected to this device?]  %s",
                        d.serialNumber, static_cast<int>(d.error), address.c_str());
      else
        display.message(Display::LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)        %-17s  %s",
                        d.serialNumber, d.module, d.router, model, d.major, d.minor, d.patch, d.build,
                        address.c_str(), name.c_str());
    } else if (d.error != aErrNone) {
      display.message(Display::LEVEL_INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                      d.serialNumber, static_cast<int>(d.error));
    } else {
      display.message(Display::LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)         %s",
                      d.serialNumber, d.module, d.router, model, d.major, d.minor, d.patch, d.build, name.c_str());
    }
  }
}

// The short usage is always printed; the command list and samples only with full, and the extended
// part only with both, so extended without full prints the short usage alone.
void _display_usage(bool extended, bool full) {
  std::fprintf(stderr, kShortUsage, UPDATER_APP_NAME);
  if (full) std::fputs(kCommandsUsage, stderr);
  if (full && extended) std::fputs(kExtendedUsage, stderr);
  if (full) std::fputs(kSampleUsage, stderr);
}

}  // namespace cli
