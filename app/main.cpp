// Updater: discovers Tessaloom modules, fetches firmware builds and installs them.
#include <cstdio>
#include <chrono>
#include <optional>
#include <string>

#include "app/CLI_Display.h"
#include "app/Fleet.h"
#include "app/JsonReport.h"
#include "app/Log.h"
#include "app/LogFile.h"
#include "app/Parameters.h"
#include "app/Printers.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aDirectory.h"
#include "updater/BuildNumber.h"
#include "updater/HTTPRequest.h"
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
  // The watcher prints through the display: it is joined on every way out of main, before the
  // display goes.
  struct WatcherJoin {
    ~WatcherJoin() { Interrupts::Uninstall(); }
  } watcherJoin;

  const int parsed = _get_params(display, argc, argv, parameters);
  if (parameters.json) display.ReserveStandardOutput();
  JsonReport report(parameters.json);
  // Every way out of a run that got this far writes the document (with --json).
  const auto done = [&](int exitStatus) {
    report.Write(exitStatus);
    return exitStatus;
  };
  if (parsed != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    report.Refused("the command line was refused");
    return done(1);
  }

  _display_app_version(display);
  if (logFile.given && logFile.file == nullptr) {
    display.message(Display::LEVEL_ERROR, "Could not open the log file %s: %s", logFile.name.c_str(),
                    logFile.error.c_str());
    report.Refused(display.TakeErrors());
    return done(1);
  }

  if (parameters.commands.IsSet(HELP) || !parameters.commands.IsSet(ANY_COMMAND_MASK)) {
    _display_copyright(display);
    _display_usage(parameters.debugMaskGiven, parameters.helpRequested);
    return done(0);
  }

  if (parameters.storageDirectory.empty()) {
    char home[kHomeBufferSize];
    const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      report.Refused("the home directory was not found");
      return done(1);
    }
    parameters.storageDirectory = BuildPath(home, ".marlovex", nullptr);
  }
  parameters.storageDirectory = BuildPath(parameters.storageDirectory.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(parameters.storageDirectory.c_str(), kDirectoryMode) != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Could not find updater directory at %s",
                    parameters.storageDirectory.c_str());
    report.Refused(display.TakeErrors());
    return done(1);
  }

  // Before any request, and before any worker that could make one.
  if (parameters.serverTimeout != 0) HTTPRequest::SetServerTimeout(parameters.serverTimeout);
  Updater updater(parameters.serverUrl.c_str(), parameters.storageDirectory.c_str(), display);
  updater.Set_HistoryMessage(parameters.historyMessage);
  display.TakeErrors();

  if (parameters.commands.IsSet(GET_FINGERPRINT)) {
    if (parameters.serialPort.empty()) {
      display.message(Display::LEVEL_ERROR, "Must specify the serial port used for connecting");
      report.Refused(display.TakeErrors());
      return done(1);
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, parameters.serialPort, SERIAL_NUMBER_UNKNOWN, parameters.birdFile,
                                parameters.baudRate, true)) {
      _display_fingerprint(display, fingerprint);
      report.Fingerprinted(true, fingerprint);
      status = 0;
    } else {
      display.message(Display::LEVEL_ERROR, "Got no response from chip");
      report.Fingerprinted(false, fingerprint);
      status = 1;
    }
  }

  // -d with several modules: the commands that take a module run for each of them.
  std::optional<Fleet> fleet;
  constexpr uint32_t kModuleCommands = GET_BUILD | UPDATE | LIST_BUILDS | LIST_LOCAL_BUILDS | GET_JWT | VIEW_INFO;
  if (parameters.SeveralDevices() && parameters.commands.IsSet(kModuleCommands)) {
    if (parameters.commands.IsSet(UPDATE) && parameters.transport == TRANSPORT_RECOVER) {
      display.message(Display::LEVEL_ERROR, "Recovery takes one module at a time: -d must name a single serial number");
      report.Refused(display.TakeErrors());
      return done(1);
    }
    fleet.emplace(parameters, updater, display);
    if (!fleet->Resolve()) {
      report.Refused(display.TakeErrors());
      return done(1);
    }
  }

  if (parameters.commands.IsSet(GET_BUILD)) {
    if (parameters.serialNumber == 0 && !fleet) {
      display.message(Display::LEVEL_ERROR, "-G must specify a specific device via -d");
      display.message(Display::LEVEL_ERROR, "--help for usage information");
      report.Refused("-G must specify a specific device via -d");
      return done(1);
    }
    const auto get = [&](uint32_t serial) {
      display.message(Display::LEVEL_INFO, "Retrieving firmware for device with serial number %08X", serial);
      if (parameters.build.empty()) {
        display.message(Display::LEVEL_INFO, "No build specified");
        display.message(Display::LEVEL_INFO, "Using Latest build");
      } else {
        display.message(Display::LEVEL_INFO, "Retrieving firmware build %s", parameters.build.c_str());
      }
      display.TakeErrors();
      const uint32_t fetched = updater.Download_Firmware(serial, parameters.build, parameters.overrideModelCheck, false);
      report.Downloaded(serial, fetched, fetched != 0 ? std::string() : display.TakeErrors());
      return fetched;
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
      report.Discovered(found, link, parameters.routerSerialNumber);
      updater.Record_Discovered(found);
    } else {
      display.message(Display::LEVEL_INFO, "Searching for Tessaloom devices");
      const uint32_t searched = link == 0 ? uint32_t{USB} : link;
      const std::vector<DeviceInfo> found = updater.Discover_Devices(searched);
      _display_device_list(display, found, searched);
      report.Discovered(found, searched, 0);
      updater.Record_Discovered(found);
    }
    return done(0);
  }

  if (parameters.commands.IsSet(UPDATE)) {
    updater.Set_UEIBytes_Load(parameters.useUEIBytes);
    const uint32_t build = BuildNumberOf(parameters.build);
    if (parameters.transport == TRANSPORT_RECOVER) {
      const auto started = std::chrono::steady_clock::now();
      display.TakeErrors();
      const bool recovered = updater.Recover_Firmware(parameters.serialPort, build, parameters.baudRate,
                                                      parameters.serialNumber, parameters.birdFile,
                                                      parameters.overrideModelCheck);
      report.Updated(parameters.serialNumber, recovered, UpdateReport{},
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                     recovered ? std::string() : display.TakeErrors());
      return done(recovered ? 0 : 1);
    }
    if (fleet) {
      const int updated = fleet->Update(report);
      return done(updated == 0 ? status : updated);
    }
    if (parameters.serialNumber == 0) {
      display.message(Display::LEVEL_ERROR, "Must specify the specific device to be updated");
      report.Refused(display.TakeErrors());
      return done(1);
    }
    UpdateReport outcome;
    if (report.Wanted()) updater.Set_Report(&outcome);
    const auto started = std::chrono::steady_clock::now();
    display.TakeErrors();
    const bool updated = updater.Update_Firmware(parameters.serialNumber, build, parameters.birdFile,
                                                 parameters.moduleAddress, parameters.routerSerialNumber,
                                                 parameters.overrideModelCheck);
    report.Updated(parameters.serialNumber, updated, outcome,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                   updated ? std::string() : UpdateCause(display.TakeErrors(), outcome));
    // An update aborted by a second interruption ends as the signal would have ended it.
    if (!updated && Interrupts::ExitStatus() != 0) return done(Interrupts::ExitStatus());
    return done(updated ? 0 : 1);
  }

  // An empty list is an answer; a server that could not be asked, or a store that could not be
  // read, is none: the lines stay as they were, the status says it.
  const auto listBuilds = [&](uint32_t serial) {
    bool answered = false;
    display.TakeErrors();
    const BuildMap builds = updater.Get_BuildList(serial, &answered);
    _display_builds(display, builds, serial);
    report.Builds("builds", serial, builds, answered, answered ? std::string() : display.TakeErrors());
    return answered;
  };
  const auto listLocal = [&](uint32_t serial) {
    bool readable = false;
    display.TakeErrors();
    const BuildMap builds = updater.Get_BuildListLocal(serial, &readable);
    _display_builds(display, builds, serial);
    report.Builds("localBuilds", serial, builds, readable, readable ? std::string() : display.TakeErrors());
    return readable;
  };
  const auto token = [&](uint32_t serial, bool several) {
    bool answered = false;
    display.TakeErrors();
    const std::string jwt = updater.Get_JWT(serial, &answered);
    // Several tokens: each says whose it is.
    if (several)
      display.message(Display::LEVEL_INFO, "%08X: %s", serial, Display::printable(jwt).c_str());
    else
      _display_jwt(display, jwt);
    report.Token(serial, jwt, answered, answered ? std::string() : display.TakeErrors());
    return answered;
  };
  const auto info = [&](uint32_t serial) {
    display.TakeErrors();
    const bool shown = updater.View_DeviceInfo(serial);
    report.Info(serial, BuildPath(parameters.storageDirectory.c_str(), aDefs_SerialText(serial).c_str(), nullptr),
                shown, shown ? std::string() : display.TakeErrors());
    return shown;
  };

  if (fleet) {
    if (parameters.commands.IsSet(LIST_BUILDS)) return done(fleet->ForEach(listBuilds));
    if (parameters.commands.IsSet(LIST_LOCAL_BUILDS)) return done(fleet->ForEach(listLocal));
    if (parameters.commands.IsSet(GET_JWT))
      return done(fleet->ForEach([&](uint32_t serial) { return token(serial, true); }));
    if (parameters.commands.IsSet(VIEW_INFO)) return done(fleet->ForEach(info));
  }

  if (parameters.commands.IsSet(LIST_BUILDS)) {
    if (require_serial(display, parameters, "List Builds") != 0) return done(1);
    return done(listBuilds(parameters.serialNumber) ? 0 : 1);
  }

  if (parameters.commands.IsSet(LIST_LOCAL_BUILDS)) {
    if (require_serial(display, parameters, "List Local Builds") != 0) return done(1);
    return done(listLocal(parameters.serialNumber) ? 0 : 1);
  }

  if (parameters.commands.IsSet(GET_JWT)) {
    if (require_serial(display, parameters, "Get JWT") != 0) return done(1);
    return done(token(parameters.serialNumber, false) ? 0 : 1);
  }

  // Without a file, -C only prepares the store, as it always has.
  if (parameters.commands.IsSet(CHECK_BIRDFILE) && !parameters.birdFile.empty()) {
    display.TakeErrors();
    const bool valid = updater.Check_BirdFile(parameters.birdFile, parameters.serialNumber, parameters.overrideModelCheck);
    report.Checked(parameters.birdFile, parameters.serialNumber, valid, valid ? std::string() : display.TakeErrors());
    return done(valid ? 0 : 1);
  }

  if (parameters.commands.IsSet(VIEW_INFO)) {
    if (parameters.serialNumber != 0) return done(info(parameters.serialNumber) ? 0 : 1);
    display.TakeErrors();
    const bool shown = updater.View_Store();
    report.Store(parameters.storageDirectory, shown, shown ? std::string() : display.TakeErrors());
    return done(shown ? 0 : 1);
  }

  return done(status);
}
