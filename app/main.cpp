// Updater: discovers Tessaloom modules, fetches firmware builds and installs them. main parses,
// prepares the store and runs the commands' rows (app/Commands.cpp).
#include <cstdio>
#include <optional>
#include <string>

#include "app/CLI_Display.h"
#include "app/Commands.h"
#include "app/JsonReport.h"
#include "ui/Log.h"
#include "app/LogFile.h"
#include "app/Parameters.h"
#include "app/Printers.h"
#include "tessaloom/common/aDirectory.h"
#include "updater/HTTPRequest.h"
#include "updater/Interrupts.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using namespace cli;

namespace {

using Display = UpdaterDisplayInterface;

constexpr size_t kHomeBufferSize = 2048;
constexpr unsigned kDirectoryMode = 0755;

}  // namespace

int main(int argc, char** argv) {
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

  CommandRun run{parameters, updater, display, report, std::nullopt, 0, false};
  return done(RunCommands(run));
}
