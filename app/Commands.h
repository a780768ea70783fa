#pragma once
// The commands main runs, one row each, in the order they run. A new command is a row and its
// handler here, with its usage and man page lines, its completion and a test.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/Fleet.h"
#include "app/JsonReport.h"
#include "app/Parameters.h"
#include "app/CLI_Display.h"
#include "updater/Updater.h"

namespace cli {

// What one run carries from command to command.
struct CommandRun {
  Parameters& parameters;
  Updater& updater;
  CLI_Display& display;
  JsonReport& report;
  // -d with several modules: found once, for the first row that runs per module.
  std::optional<Fleet> fleet;
  // The status so far, which the last row's handler may keep.
  int status = 0;
  // Set by a handler that refused to run: the run ends with its status.
  bool refused = false;
};

struct Command;

// What a command needs from the command line before it runs.
enum class Needs {
  Nothing,
  Serial,      // -d; each handler says in its own words that it is missing
  SerialPort,  // -s
  File,        // -f; without one the row does not run
};

struct Command {
  uint32_t bit;         // its bit in Parameters::commands
  const char* option;   // as the command line gives it
  Needs needs;
  bool perModule;       // runs for each module of a -d list
  bool ends;            // the run ends with its status; the others let the next rows run
  const char* json;     // the member of the --json document it fills
  int (*handler)(CommandRun& run, const Command& row);  // the command's exit status
};

// Every command, in the order they run.
const std::vector<Command>& CommandTable();

// The row of a command's option ("-U"); null for an option that is no command of the table.
const Command* FindCommand(std::string_view option);

// Runs the rows whose bits are set, in the table's order, until one ends the run; the exit status.
int RunCommands(CommandRun& run);

}  // namespace cli
