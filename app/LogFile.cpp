#include "app/LogFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/Log.h"
#include "app/Parameters.h"

using namespace cli;

LogFileChoice ChooseLogFile(UpdaterDisplayInterface& display, int argc, char** argv) {
  LogFileChoice choice;
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  Parameters quiet;
  const uint32_t mask = Log::package_bitmask;
  Log::SetOutput(nullptr);
  display.mute_messages(true);
  _get_params(display, argc, copy.data(), quiet);
  display.mute_messages(false);
  Log::DeactivatePackage(~mask);
  if (!quiet.logFileGiven) return choice;
  choice.given = true;
  choice.name = quiet.logFile;
  // "e": not handed on to the programs a recovery may run.
  choice.file = std::fopen(choice.name.c_str(), "ae");
  if (choice.file == nullptr) {
    choice.error = std::strerror(errno);
    return choice;
  }
  // Unbuffered, as standard error is: what was logged is in the file even if the run is cut off.
  std::setvbuf(choice.file, nullptr, _IONBF, 0);
  return choice;
}

void ApplyLogFile(const LogFileChoice& choice) {
  if (!choice.given) {
    Log::SetOutput(stderr);
    return;
  }
  Log::SetOutput(choice.file);
  Log::SetTimeStamps(choice.file != nullptr);
}
