#include "app/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ui/Log.h"
#include "app/Parameters.h"
#include "tessaloom/unix/aFile.h"

using namespace cli;

namespace {

constexpr uint32_t kLogFileMode = 0600;

}  // namespace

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
  // Not through a link, nothing but a regular file, and no wait for a FIFO's reader; a new file
  // is the user's alone (what is logged may name devices and servers). The descriptor is not
  // handed on to the programs a recovery may run.
  uint32_t found = 0;
  const int fd = aFile_OpenRegular(AT_FDCWD, choice.name.c_str(), O_WRONLY | O_APPEND | O_CREAT, kLogFileMode, &found);
  if (fd < 0 || (choice.file = fdopen(fd, "a")) == nullptr) {
    choice.error = aFile_RefusalText(errno, found);
    if (fd >= 0) close(fd);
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
