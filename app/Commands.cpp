/*
 * Runs the command-line commands from one table. Each row ties an option and its bit to a handler,
 * to what it needs, to whether it runs per module, and to the --json member it fills. RunCommands
 * walks the rows in table order and skips unset ones; before the first per-module row it resolves
 * a Fleet when -d named several modules, so later handlers see run.fleet. Handlers write to the
 * console through run.display and to the document through run.report. Each clears the display's
 * gathered errors before its updater call and takes them afterwards as a failure's cause. A
 * handler that refuses sets run.refused, which stops the walk.
 */
#include "app/Commands.h"

#include <chrono>
#include <string>

#include "app/Printers.h"
#include "tessaloom/common/aDefs.h"
#include "updater/UpdaterStore.h"
#include "updater/BuildNumber.h"
#include "updater/Interrupts.h"

namespace cli {

namespace {

using Display = UpdaterDisplayInterface;

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The words B, L and J refuse a missing serial number with; the run ends with 1.
bool has_serial(CommandRun& run, const char* command) {
  if (run.parameters.serialNumber != 0) return true;
  run.display.message(Display::LEVEL_ERROR, "Error must supply a serial number for the %s command", command);
  _display_usage(false, false);
  run.refused = true;
  return false;
}

// The refusals end the run with 1, with the cause in the document.
int refuse(CommandRun& run) {
  // The cause is whatever error lines the display gathered since the last TakeErrors, so the
  // refusal message the caller just printed reaches the document.
  run.report.Refused(run.display.TakeErrors());
  run.refused = true;
  return 1;
}

int fingerprint(CommandRun& run, const Command&) {
  const Parameters& p = run.parameters;
  Fingerprint fingerprint;
  // Passes SERIAL_NUMBER_UNKNOWN rather than any -d serial, and needs only the serial port, bird
  // file and baud rate.
  if (run.updater.Get_Fingerprint(fingerprint, p.serialPort, SERIAL_NUMBER_UNKNOWN, p.birdFile, p.baudRate, true)) {
    _display_fingerprint(run.display, fingerprint);
    run.report.Fingerprinted(true, fingerprint);
    return 0;
  }
  run.display.message(Display::LEVEL_ERROR, "Got no response from chip");
  // A failed read is still reported, with ok false and no words, so the document has a fingerprint
  // member either way.
  run.report.Fingerprinted(false, fingerprint);
  return 1;
}

uint32_t get_build_of(CommandRun& run, uint32_t serial) {
  const Parameters& p = run.parameters;
  run.display.message(Display::LEVEL_INFO, "Retrieving firmware for device with serial number %08X", serial);
  if (p.build.empty()) {
    run.display.message(Display::LEVEL_INFO, "No build specified");
    run.display.message(Display::LEVEL_INFO, "Using Latest build");
  } else {
    run.display.message(Display::LEVEL_INFO, "Retrieving firmware build %s", p.build.c_str());
  }
  // Drops errors left by earlier steps, so a failure's cause holds only this download's lines.
  run.display.TakeErrors();
  const uint32_t fetched = run.updater.Download_Firmware(serial, p.build, p.overrideModelCheck, false);
  // A fetched build of 0 means the download failed; only then is a cause recorded.
  run.report.Downloaded(serial, fetched, fetched != 0 ? std::string() : run.display.TakeErrors());
  return fetched;
}

int get_build(CommandRun& run, const Command&) {
  Parameters& p = run.parameters;
  if (run.fleet) {
    // Every module is tried even after one fails, and ForEach returns 1 if any failed. Each
    // fetched build is remembered, so Fleet::Update installs that build for that module.
    return run.fleet->ForEach([&run](uint32_t serial) {
      const uint32_t fetched = get_build_of(run, serial);
      if (fetched != 0) run.fleet->Fetched(serial, fetched);
      return fetched != 0;
    });
  }
  // -G never downloads without a device: it refuses, and the same text goes to the document.
  if (p.serialNumber == 0) {
    run.display.message(Display::LEVEL_ERROR, "-G must specify a specific device via -d");
    run.display.message(Display::LEVEL_ERROR, "--help for usage information");
    run.report.Refused("-G must specify a specific device via -d");
    run.refused = true;
    return 1;
  }
  const uint32_t fetched = get_build_of(run, p.serialNumber);
  // A later -U in the same run installs exactly the build fetched here.
  if (fetched != 0) p.build = std::to_string(fetched);
  return fetched != 0 ? 0 : 1;
}

int discover(CommandRun& run, const Command&) {
  const Parameters& p = run.parameters;
  // Link 0 means no transport was chosen, or recovery was chosen. The router search passes 0 on,
  // while the local search replaces it with USB.
  const uint32_t link = p.transportGiven && p.transport != TRANSPORT_RECOVER ? p.transport : 0;
  if (p.routerSerialNumber != 0) {
    run.display.message(Display::LEVEL_INFO, "Searching for Tessaloom Network devices connected to %08X",
                        p.routerSerialNumber);
    const std::vector<DeviceInfo> found = run.updater.Discover_TLNetwork_Devices(p.routerSerialNumber, link);
    _display_device_list(run.display, found, link);
    run.report.Discovered(found, link, p.routerSerialNumber);
    run.updater.Record_Discovered(found);
  } else {
    run.display.message(Display::LEVEL_INFO, "Searching for Tessaloom devices");
    const uint32_t searched = link == 0 ? uint32_t{USB} : link;
    const std::vector<DeviceInfo> found = run.updater.Discover_Devices(searched);
    _display_device_list(run.display, found, searched);
    run.report.Discovered(found, searched, 0);
    run.updater.Record_Discovered(found);
  }
  return 0;
}

int recover(CommandRun& run, uint32_t build) {
  const Parameters& p = run.parameters;
  const auto started = std::chrono::steady_clock::now();
  run.display.TakeErrors();
  const bool recovered = run.updater.Recover_Firmware(p.serialPort, build, p.baudRate, p.serialNumber, p.birdFile,
                                                      p.overrideModelCheck);
  // Recovery fills no UpdateReport, so an empty one goes to the document, and the cause comes from
  // the gathered error lines.
  run.report.Updated(p.serialNumber, recovered, UpdateReport{}, seconds_since(started),
                     recovered ? std::string() : run.display.TakeErrors());
  return recovered ? 0 : 1;
}

int update(CommandRun& run, const Command&) {
  const Parameters& p = run.parameters;
  run.updater.Set_UEIBytes_Load(p.useUEIBytes);
  const uint32_t build = BuildNumberOf(p.build);
  // Recovery comes before the fleet branch; with several modules, find_fleet has already refused
  // it.
  if (p.transport == TRANSPORT_RECOVER) return recover(run, build);
  if (run.fleet) {
    const int updated = run.fleet->Update(run.report);
    // When every module updated, the status left by earlier rows, such as a failed -G, is returned
    // instead of 0.
    return updated == 0 ? run.status : updated;
  }
  if (p.serialNumber == 0) {
    run.display.message(Display::LEVEL_ERROR, "Must specify the specific device to be updated");
    return refuse(run);
  }
  UpdateReport outcome;
  // Update_Firmware fills this report, and UpdateCause builds the failure's cause from it rather
  // than from the gathered error lines.
  run.updater.Set_Report(&outcome);
  const auto started = std::chrono::steady_clock::now();
  run.display.TakeErrors();
  const bool updated = run.updater.Update_Firmware(p.serialNumber, build, p.birdFile, p.moduleAddress,
                                                   p.routerSerialNumber, p.overrideModelCheck);
  run.report.Updated(p.serialNumber, updated, outcome, seconds_since(started),
                     updated ? std::string() : UpdateCause(outcome));
  // An update aborted by a second interruption ends as the signal would have ended it.
  if (!updated && Interrupts::ExitStatus() != 0) return Interrupts::ExitStatus();
  return updated ? 0 : 1;
}

// An empty list is an answer; a server that could not be asked, or a store that could not be
// read, is none: the lines stay as they were, the status says it.
int list_builds(CommandRun& run, const Command& row) {
  const auto list = [&run, &row](uint32_t serial) {
    bool answered = false;
    run.display.TakeErrors();
    // The same handler serves both rows: row.bit picks the server's list for -B or the store's
    // list for -L, and row.json names the document member.
    const BuildMap builds = row.bit == LIST_BUILDS ? run.updater.Get_BuildList(serial, &answered)
                                                   : run.updater.Get_BuildListLocal(serial, &answered);
    _display_builds(run.display, builds, serial);
    run.report.Builds(row.json, serial, builds, answered, answered ? std::string() : run.display.TakeErrors());
    return answered;
  };
  if (run.fleet) return run.fleet->ForEach(list);
  // Without a fleet, a missing serial refuses the run, naming the command in the message.
  if (!has_serial(run, row.bit == LIST_BUILDS ? "List Builds" : "List Local Builds")) return 1;
  return list(run.parameters.serialNumber) ? 0 : 1;
}

int token(CommandRun& run, const Command&) {
  const auto get = [&run](uint32_t serial) {
    bool answered = false;
    run.display.TakeErrors();
    const std::string jwt = run.updater.Get_JWT(serial, &answered);
    // Several tokens: each says whose it is.
    if (run.fleet)
      run.display.message(Display::LEVEL_INFO, "%08X: %s", serial, Display::printable(jwt).c_str());
    else
      _display_jwt(run.display, jwt);
    run.report.Token(serial, jwt, answered, answered ? std::string() : run.display.TakeErrors());
    return answered;
  };
  if (run.fleet) return run.fleet->ForEach(get);
  if (!has_serial(run, "Get JWT")) return 1;
  return get(run.parameters.serialNumber) ? 0 : 1;
}

int check(CommandRun& run, const Command&) {
  const Parameters& p = run.parameters;
  run.display.TakeErrors();
  // Runs once, not per module, since its row is not perModule; -d's single serial, or 0, is passed
  // as given.
  const bool valid = run.updater.Check_BirdFile(p.birdFile, p.serialNumber, p.overrideModelCheck);
  run.report.Checked(p.birdFile, p.serialNumber, valid, valid ? std::string() : run.display.TakeErrors());
  return valid ? 0 : 1;
}

int info(CommandRun& run, const Command&) {
  const Parameters& p = run.parameters;
  const auto show = [&run, &p](uint32_t serial) {
    run.display.TakeErrors();
    const bool shown = run.updater.View_DeviceInfo(serial);
    // The folder is the module's directory in the store, named by its serial text; the report
    // reads stored builds and history from it.
    run.report.Info(serial, BuildPath(p.storageDirectory.c_str(), aDefs_SerialText(serial).c_str(), nullptr), shown,
                    shown ? std::string() : run.display.TakeErrors());
    return shown;
  };
  if (run.fleet) return run.fleet->ForEach(show);
  if (p.serialNumber != 0) return show(p.serialNumber) ? 0 : 1;
  // Without -d, the whole store is listed instead of one module.
  run.display.TakeErrors();
  const bool shown = run.updater.View_Store();
  run.report.Store(p.storageDirectory, shown, shown ? std::string() : run.display.TakeErrors());
  return shown ? 0 : 1;
}

// The modules of a -d list, found before the first command that takes a module.
bool find_fleet(CommandRun& run) {
  const Parameters& p = run.parameters;
  // Refused before any discovery, so -d all does no search for a run that would be rejected
  // anyway.
  if (p.commands.IsSet(UPDATE) && p.transport == TRANSPORT_RECOVER) {
    run.display.message(Display::LEVEL_ERROR, "Recovery takes one module at a time: -d must name a single serial number");
    refuse(run);
    return false;
  }
  // Kept in run so the handlers of every later row reuse the same list.
  run.fleet.emplace(p, run.updater, run.display);
  if (run.fleet->Resolve()) return true;
  // Resolve printed why it failed; refuse moves that line into the document. The false return
  // makes RunCommands end with 1.
  refuse(run);
  return false;
}

}  // namespace

// -N and -G let the rows after them run; of the others, the first that is set ends the run.
const std::vector<Command>& CommandTable() {
  // Built once, on first use. The order of rows is the order in which RunCommands runs them.
  static const std::vector<Command> table = {
      {GET_FINGERPRINT, "-N", Needs::SerialPort, false, false, "fingerprint", fingerprint},
      {GET_BUILD, "-G", Needs::Serial, true, false, "download", get_build},
      {DISCOVER, "-D", Needs::Nothing, false, true, "discover", discover},
      {UPDATE, "-U", Needs::Serial, true, true, "update", update},
      {LIST_BUILDS, "-B", Needs::Serial, true, true, "builds", list_builds},
      {LIST_LOCAL_BUILDS, "-L", Needs::Serial, true, true, "localBuilds", list_builds},
      {GET_JWT, "-J", Needs::Serial, true, true, "token", token},
      // Without a file, -C only prepares the store, as it always has.
      {CHECK_BIRDFILE, "-C", Needs::File, false, true, "check", check},
      {VIEW_INFO, "-I", Needs::Nothing, true, true, "info", info},
  };
  return table;
}

const Command* FindCommand(std::string_view option) {
  // Exact match of the option text, e.g. "-U" gives the update row; prefixes do not match.
  for (const Command& row : CommandTable())
    if (option == row.option) return &row;
  return nullptr;
}

int RunCommands(CommandRun& run) {
  const Parameters& p = run.parameters;
  uint32_t moduleBits = 0;
  // Bits of every per-module row, so the fleet is looked up only when at least one of them is set.
  for (const Command& row : CommandTable())
    if (row.perModule) moduleBits |= row.bit;
  bool fleetLooked = false;
  for (const Command& row : CommandTable()) {
    // The list is found where the first command that takes a module would run, whichever is set.
    if (row.perModule && !fleetLooked) {
      fleetLooked = true;
      // Checked only once. When SeveralDevices is false, handlers use parameters.serialNumber
      // instead of a fleet.
      if (p.SeveralDevices() && p.commands.IsSet(moduleBits) && !find_fleet(run)) return 1;
    }
    if (!p.commands.IsSet(row.bit)) continue;
    // A row that needs a file is skipped silently without -f, unlike a missing serial port, which
    // refuses the run.
    if (row.needs == Needs::File && p.birdFile.empty()) continue;
    if (row.needs == Needs::SerialPort && p.serialPort.empty()) {
      run.display.message(Display::LEVEL_ERROR, "Must specify the serial port used for connecting");
      return refuse(run);
    }
    const int status = row.handler(run, row);
    // An ending row, or any refusal, returns its own status at once. Otherwise the status is kept
    // for later rows and for the final return.
    if (row.ends || run.refused) return status;
    run.status = status;
  }
  return run.status;
}

}  // namespace cli
