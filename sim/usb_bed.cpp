// usb_bed: simulated modules on an emulated USB bus for the length of one command. Run it under
// umockdev-wrapper; the command, its child, inherits the emulated bus.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/CommandLine.h"
#include "sim/ModuleArguments.h"
#include "sim/UsbModuleBed.h"

namespace {

const char kUsage[] =
    "usage: usb_bed [--module SERIAL_HEX,ADDRESS,MODEL,BUILD,MAJOR.MINOR.PATCH[,NAME] [UPGRADE OPTION]...]...\n"
    "               -- COMMAND [ARG]...\n"
    "Puts the modules on an emulated USB bus, runs the command and exits with its status.\n"
    "Run it under umockdev-wrapper. A module without a NAME has an empty one. Upgrade options\n"
    "after a --module apply to that module; one that leaves the link makes it leave the bus and\n"
    "come back.\n";

// One --module option, together with the upgrade options that followed it.
struct Module {
  modulesim::ModuleIdentity identity;
  modulesim::UpgradeSetup upgrade;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Module> modules;
  simcli::CommandLine arguments("usb_bed", std::string(kUsage) + modulesim::kUpgradeUsage);
  arguments.Value("module", [&](const std::string& v) {
    // Starts from the default identity with its name cleared, so a module given without a NAME
    // keeps an empty one.
    modulesim::ModuleIdentity unnamed;
    unnamed.name.clear();
    modules.push_back({modulesim::ParseModuleIdentity(v, unnamed), {}});
  });
  // Upgrade options apply to the most recent --module; any that come before the first --module are
  // refused.
  modulesim::AddUpgradeOptions(arguments, [&]() -> modulesim::UpgradeSetup& {
    if (modules.empty()) throw std::invalid_argument("upgrade options follow the --module they apply to");
    return modules.back().upgrade;
  });
  if (const int status = arguments.Parse(argc, argv, simcli::CommandLine::Rest::Command); status >= 0) return status;
  std::vector<std::string> words = arguments.Remaining();
  std::vector<char*> command;
  // command points into words, so words must stay alive until execvp; the trailing null ends
  // execvp's argument list.
  for (std::string& word : words) command.push_back(word.data());
  command.push_back(nullptr);
  try {
    modulesim::UsbModuleBed bed;
    for (const auto& m : modules) {
      const size_t index = bed.AddModule(m.identity);
      bed.With(index, [&](modulesim::ModuleCore& core) { modulesim::ApplyUpgradeSetup(m.upgrade, core); });
      // The bed follows the restarts of a module that leaves the link on load or on reboot, so
      // that module leaves the bus and comes back.
      if (m.upgrade.options.leaveOnLoad || m.upgrade.options.leaveOnReboot) bed.FollowRestarts(index);
    }
    // Flushes every stdio stream before fork, so buffered output is not written by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start the command");
    if (child == 0) {
      execvp(command[0], command.data());
      std::perror(command[0]);
      // _exit skips the parent's destructors and stdio flushes in the child; 127 is the status
      // shells use for a command that could not run.
      _exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure ends the run.
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("lost the command");
    }
    // Each module's flash is dumped after the command ends, as its upgrade setup directs.
    for (size_t i = 0; i < modules.size(); ++i)
      bed.With(i, [&](modulesim::ModuleCore& core) { modulesim::DumpFlash(modules[i].upgrade, core); });
    // A command killed by a signal maps to 128 plus the signal number, as shells do, so SIGKILL
    // (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    std::cerr << "usb_bed: " << e.what() << "\n";
    return 1;
  }
}
