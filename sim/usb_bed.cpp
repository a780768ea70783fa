// usb_bed: simulated modules on an emulated USB bus for the length of one command. Run it under
// umockdev-wrapper; the command, its child, inherits the emulated bus.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/SimArguments.h"
#include "sim/UsbModuleBed.h"

namespace {

const char kUsage[] =
    "usage: usb_bed [--module SERIAL_HEX,ADDRESS,MODEL,BUILD,MAJOR.MINOR.PATCH[,NAME] [UPGRADE OPTION]...]...\n"
    "               -- COMMAND [ARG]...\n"
    "Puts the modules on an emulated USB bus, runs the command and exits with its status.\n"
    "Run it under umockdev-wrapper. Upgrade options after a --module apply to that module; one\n"
    "that leaves the link makes it leave the bus and come back.\n";

modulesim::ModuleIdentity parse_module(const std::string& text) {
  const std::vector<std::string> fields = modulesim::SplitFields(text, ',');
  if (fields.size() < 5 || fields.size() > 6) throw std::invalid_argument("bad module: " + text);
  modulesim::ModuleIdentity id;
  id.serial = uint32_t(modulesim::ParseNumber(fields[0], 16, 0xFFFFFFFF));
  id.address = uint8_t(modulesim::ParseNumber(fields[1], 0, 254));
  if (id.address == 0 || id.address % 2 != 0) throw std::invalid_argument("module address must be even: " + text);
  id.model = uint8_t(modulesim::ParseNumber(fields[2], 0, 255));
  id.build = uint32_t(modulesim::ParseNumber(fields[3], 0, 0xFFFFFFFF));
  id.version = modulesim::ParseVersion(fields[4]);
  id.name = fields.size() == 6 ? fields[5] : "";
  if (id.name.size() > modulesim::ModuleIdentity::kNameCapacity) throw std::invalid_argument("name too long");
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  struct Module {
    modulesim::ModuleIdentity identity;
    modulesim::UpgradeSetup upgrade;
  };
  std::vector<Module> modules;
  int command = -1;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--") {
        command = i + 1;
        break;
      }
      if (a == "--module" && i + 1 < argc) modules.push_back({parse_module(argv[++i]), {}});
      else if (!modules.empty() && modulesim::ParseUpgradeFlag(a, &modules.back().upgrade)) continue;
      else if (!modules.empty() && i + 1 < argc && modulesim::ParseUpgradeArgument(a, argv[i + 1], &modules.back().upgrade)) ++i;
      else throw std::invalid_argument("unknown argument: " + a);
    }
  } catch (const std::exception& e) {
    std::cerr << "usb_bed: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (command < 0 || command >= argc) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    modulesim::UsbModuleBed bed;
    for (const auto& m : modules) {
      const size_t index = bed.AddModule(m.identity);
      bed.With(index, [&](modulesim::ModuleCore& core) { modulesim::ApplyUpgradeSetup(m.upgrade, core); });
      if (m.upgrade.options.leaveOnLoad || m.upgrade.options.leaveOnReboot) bed.FollowRestarts(index);
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start the command");
    if (child == 0) {
      execvp(argv[command], argv + command);
      std::perror(argv[command]);
      _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("lost the command");
    }
    for (size_t i = 0; i < modules.size(); ++i)
      bed.With(i, [&](modulesim::ModuleCore& core) { modulesim::DumpFlash(modules[i].upgrade, core); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    std::cerr << "usb_bed: " << e.what() << "\n";
    return 1;
  }
}
