// Updater: discovers Tessaloom modules, fetches firmware builds and installs them.
#include <cstdio>
#include <optional>
#include <string>

#include "app/CLI_Display.h"
#include "app/Fleet.h"
#include "app/Log.h"
#include "app/LogFile.h"
#include "app/Parameters.h"
#include "app/Printers.h"
#include "tessaloom/common/aDirectory.h"
#include "updater/BuildNumber.h"
#include "updater/Interrupts.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using namespace cli;

namespace {

using Display = UpdaterDisplayInterface;

constexpr size_t kHomeBufferSize = 2048;
constexpr unsigned kDirectoryMode = 0755;

int require_serial(Display& display, const Parameters& p, const char* command) {
  if (p.serialNumber != 0) return 0;
  display.message(Display::LEVEL_ERROR, "Error must supply a serial number for the %s command", command);
  _display_usage(false, false);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  Parameters parameters;
  CLI_Display display;
  const LogFileChoice logFile = ChooseLogFile(display, argc, argv);
  ApplyLogFile(logFile);
  // Before any thread exists, so that every thread leaves Ctrl+C and SIGTERM to the watcher.
  Interrupts::Install([&display](const std::string& line) { display.message(Display::LEVEL_ERROR, "%s", line.c_str()); });

  if (_get_params(display, argc, argv, parameters) != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    return 1;
  }

  _display_app_version(display);
  if (logFile.given && logFile.file == nullptr) {
    display.message(Display::LEVEL_ERROR, "Could not open the log file %s: %s", logFile.name.c_str(),
                    logFile.error.c_str());
    return 1;
  }

  if (parameters.commands.IsSet(HELP) || !parameters.commands.IsSet(ANY_COMMAND_MASK)) {
    _display_copyright(display);
    _display_usage(parameters.debugMaskGiven, parameters.helpRequested);
    return 0;
  }

  if (parameters.storageDirectory.empty()) {
    char home[kHomeBufferSize];
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return 1;
    }
    parameters.storageDirectory = BuildPath(home, ".marlovex", nullptr);
  }
  parameters.storageDirectory = BuildPath(parameters.storageDirectory.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(parameters.storageDirectory.c_str(), kDirectoryMode) != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Could not find updater directory at %s",
                    parameters.storageDirectory.c_str());
    return 1;
  }

  Updater updater(parameters.serverUrl.c_str(), parameters.storageDirectory.c_str(), display);
  updater.Set_HistoryMessage(parameters.historyMessage);

  if (parameters.commands.IsSet(GET_FINGERPRINT)) {
    if (parameters.serialPort.empty()) {
      display.message(Display::LEVEL_ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, parameters.serialPort, SERIAL_NUMBER_UNKNOWN, parameters.birdFile,
                                parameters.baudRate, true)) {
      _display_fingerprint(display, fingerprint);
      status = 0;
    } else {
      display.message(Display::LEVEL_ERROR, "Got no response from chip");
      status = 1;
    }
  }

  // -d with several modules: the commands that take a module run for each of them.
  std::optional<Fleet> fleet;
  constexpr uint32_t kModuleCommands = GET_BUILD | UPDATE | LIST_BUILDS | LIST_LOCAL_BUILDS | GET_JWT | VIEW_INFO;
  if (parameters.SeveralDevices() && parameters.commands.IsSet(kModuleCommands)) {
    if (parameters.commands.IsSet(UPDATE) && parameters.transport == TRANSPORT_RECOVER) {
      display.message(Display::LEVEL_ERROR, "Recovery takes one module at a time: -d must name a single serial number");
      return 1;
    }
    fleet.emplace(parameters, updater, display);
    if (!fleet->Resolve()) return 1;
  }

  if (parameters.commands.IsSet(GET_BUILD)) {
    if (parameters.serialNumber == 0 && !fleet) {
      display.message(Display::LEVEL_ERROR, "-G must specify a specific device via -d");
      display.message(Display::LEVEL_ERROR, "--help for usage information");
      return 1;
    }
    const auto get = [&](uint32_t serial) {
      display.message(Display::LEVEL_INFO, "Retrieving firmware for device with serial number %08X", serial);
      if (parameters.build.empty()) {
        display.message(Display::LEVEL_INFO, "No build specified");
        display.message(Display::LEVEL_INFO, "Using Latest build");
      } else {
        display.message(Display::LEVEL_INFO, "Retrieving firmware build %s", parameters.build.c_str());
      }
      return updater.Download_Firmware(serial, parameters.build, parameters.overrideModelCheck, false);
    };
    if (fleet) {
      status = fleet->ForEach([&](uint32_t serial) {
        const uint32_t fetched = get(serial);
        if (fetched != 0) fleet->Fetched(serial, fetched);
        return fetched != 0;
      });
    } else {
      const uint32_t fetched = get(parameters.serialNumber);
      // A later -U in the same run installs exactly the build fetched here.
      if (fetched != 0) parameters.build = std::to_string(fetched);
      status = fetched != 0 ? 0 : 1;
    }
  }

  if (parameters.commands.IsSet(DISCOVER)) {
    const uint32_t link = parameters.transportGiven && parameters.transport != TRANSPORT_RECOVER ? parameters.transport : 0;
    if (parameters.routerSerialNumber != 0) {
      display.message(Display::LEVEL_INFO, "Searching for Tessaloom Network devices connected to %08X",
                      parameters.routerSerialNumber);
      const std::vector<DeviceInfo> found = updater.Discover_TLNetwork_Devices(parameters.routerSerialNumber, link);
      _display_device_list(display, found, link);
      updater.Record_Discovered(found);
    } else {
      display.message(Display::LEVEL_INFO, "Searching for Tessaloom devices");
      const uint32_t searched = link == 0 ? uint32_t{USB} : link;
      const std::vector<DeviceInfo> found = updater.Discover_Devices(searched);
      _display_device_list(display, found, searched);
      updater.Record_Discovered(found);
    }
    return 0;
  }

  if (parameters.commands.IsSet(UPDATE)) {
    updater.Set_UEIBytes_Load(parameters.useUEIBytes);
    const uint32_t build = BuildNumberOf(parameters.build);
    if (parameters.transport == TRANSPORT_RECOVER)
      return updater.Recover_Firmware(parameters.serialPort, build, parameters.baudRate, parameters.serialNumber,
                                      parameters.birdFile, parameters.overrideModelCheck)
                 ? 0
                 : 1;
    if (fleet) {
      const int updated = fleet->Update();
      return updated == 0 ? status : updated;
    }
    if (parameters.serialNumber == 0) {
      display.message(Display::LEVEL_ERROR, "Must specify the specific device to be updated");
      return 1;
    }
    const bool updated = updater.Update_Firmware(parameters.serialNumber, build, parameters.birdFile,
                                                 parameters.moduleAddress, parameters.routerSerialNumber,
                                                 parameters.overrideModelCheck);
    // An update aborted by a second interruption ends as the signal would have ended it.
    if (!updated && Interrupts::ExitStatus() != 0) return Interrupts::ExitStatus();
    return updated ? 0 : 1;
  }

  // An empty list is an answer; a server that could not be asked, or a store that could not be
  // read, is none: the lines stay as they were, the status says it.
  bool answered = false;
  if (fleet) {
    if (parameters.commands.IsSet(LIST_BUILDS))
      return fleet->ForEach([&](uint32_t serial) {
        bool ok = false;
        _display_builds(display, updater.Get_BuildList(serial, &ok), serial);
        return ok;
      });
    if (parameters.commands.IsSet(LIST_LOCAL_BUILDS))
      return fleet->ForEach([&](uint32_t serial) {
        bool ok = false;
        _display_builds(display, updater.Get_BuildListLocal(serial, &ok), serial);
        return ok;
      });
    if (parameters.commands.IsSet(GET_JWT))
      return fleet->ForEach([&](uint32_t serial) {
        bool ok = false;
        const std::string token = updater.Get_JWT(serial, &ok);
        // Several tokens: each says whose it is.
        display.message(Display::LEVEL_INFO, "%08X: %s", serial, Display::printable(token).c_str());
        return ok;
      });
    if (parameters.commands.IsSet(VIEW_INFO))
      return fleet->ForEach([&](uint32_t serial) { return updater.View_DeviceInfo(serial); });
  }

  if (parameters.commands.IsSet(LIST_BUILDS)) {
    if (require_serial(display, parameters, "List Builds") != 0) return 1;
    _display_builds(display, updater.Get_BuildList(parameters.serialNumber, &answered), parameters.serialNumber);
    return answered ? 0 : 1;
  }

  if (parameters.commands.IsSet(LIST_LOCAL_BUILDS)) {
    if (require_serial(display, parameters, "List Local Builds") != 0) return 1;
    _display_builds(display, updater.Get_BuildListLocal(parameters.serialNumber, &answered), parameters.serialNumber);
    return answered ? 0 : 1;
  }

  if (parameters.commands.IsSet(GET_JWT)) {
    if (require_serial(display, parameters, "Get JWT") != 0) return 1;
    _display_jwt(display, updater.Get_JWT(parameters.serialNumber, &answered));
    return answered ? 0 : 1;
  }

  // Without a file, -C only prepares the store, as it always has.
  if (parameters.commands.IsSet(CHECK_BIRDFILE) && !parameters.birdFile.empty())
    return updater.Check_BirdFile(parameters.birdFile, parameters.serialNumber, parameters.overrideModelCheck) ? 0 : 1;

  if (parameters.commands.IsSet(VIEW_INFO)) {
    const bool shown = parameters.serialNumber != 0 ? updater.View_DeviceInfo(parameters.serialNumber)
                                                    : updater.View_Store();
    return shown ? 0 : 1;
  }

  return status;
}
