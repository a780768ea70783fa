// imx_bed: a simulated i.MX module in serial download mode (its ROM on USB HID or on a serial
// line, and the recovery loader it starts on an emulated USB bus) for the length of one
// command. Run it under umockdev-wrapper; the command, its child, inherits the emulated bus.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/CommandLine.h"
#include "sim/ImxBed.h"
#include "sim/ModuleArguments.h"

namespace {

const char kUsage[] =
    "usage: imx_bed [--serial [--line-rate BITS]] [--fault KIND] [--identifiers W0,W1,W2,W3]\n"
    "               [--loader-serial HEX] [--no-loader] [--other-loaders N] [--after swap|second]\n"
    "               [--recovered SERIAL_HEX,ADDRESS,MODEL,BUILD,MAJOR.MINOR.PATCH[,NAME]]\n"
    "               [--flash ADDRESS,LENGTH,FILE]\n"
    "               -- COMMAND [ARG]...\n"
    "Puts an i.MX boot ROM in serial download mode on USB HID (or, with --serial, on a\n"
    "pseudo-terminal) and runs the command; {port} in its arguments becomes \"USB\" or the\n"
    "terminal's path. --line-rate makes the serial ROM take the host's bytes no faster than a\n"
    "line of BITS bit/s carries them. A program jumped to starts a recovery loader on the\n"
    "emulated USB bus that answers identifiers W0..W3 (hex) as serial DEADDEAD (or HEX).\n"
    "--recovered puts that module on the bus once the loader has rebooted into a whole image.\n"
    "--flash writes that much of the loader's flash to FILE when the command has ended. Exits\n"
    "with the command's status.\n"
    "KIND is silent, answer-during-data, bad-final-status, short-reply, stale-reply or chatter.\n"
    "Run it under umockdev-wrapper.\n";

// Filled only by --flash; the length is capped at 0x1000000 bytes when it is parsed.
struct FlashDump {
  uint32_t address = 0;
  size_t length = 0;
  std::string file;
};

}  // namespace

int main(int argc, char** argv) {
  imxsim::ImxBedOptions options;
  std::optional<FlashDump> dump;
  using simcli::ParseNumber;
  simcli::CommandLine arguments("imx_bed", kUsage);
  arguments.Flag("serial", [&] { options.hid = false; })
      .Value("line-rate", [&](const std::string& v) { options.line.bitsPerSecond = uint32_t(ParseNumber(v, 10, 4000000)); })
      .Value("fault", [&](const std::string& v) { options.rom.fault = imxsim::ParseSdpFault(v.c_str()); })
      .Value("identifiers",
             [&](const std::string& v) {
               const std::vector<uint32_t> words = simcli::ParseHexWords(v, 4);
               std::copy(words.begin(), words.end(), options.identifiers.begin());
             })
      .Value("loader-serial", [&](const std::string& v) { options.loaderSerial = modulesim::ParseSerial(v); })
      .Flag("no-loader", [&] { options.loaderAppears = false; })
      .Value("other-loaders", [&](const std::string& v) { options.otherLoaders = ParseNumber(v, 10, 8); })
      .Value("after",
             [&](const std::string& v) {
               // Any other word throws invalid_argument.
               if (v == "swap") options.after = imxsim::AfterFingerprint::SwapChip;
               else if (v == "second") options.after = imxsim::AfterFingerprint::SecondLoader;
               else throw std::invalid_argument("bad --after: " + v);
             })
      .Value("recovered",
             [&](const std::string& v) {
               // The module put on the bus and the build and version the upgrade reboots into come
               // from the same argument, so they always agree.
               const modulesim::ModuleIdentity module = modulesim::ParseModuleIdentity(v);
               options.upgrade.rebootBuild = module.build;
               options.upgrade.rebootVersion = module.version;
               options.recovered = module;
             })
      .Value("flash", [&](const std::string& v) {
        const auto parts = simcli::SplitFields(v, ',');
        if (parts.size() != 3) throw std::invalid_argument("--flash wants ADDRESS,LENGTH,FILE");
        dump = FlashDump{uint32_t(ParseNumber(parts[0], 0, 0xFFFFFFFF)), ParseNumber(parts[1], 0, 0x1000000), parts[2]};
      });
  // Everything after the options is the command to run; a status of zero or more means exit with
  // it now.
  if (const int status = arguments.Parse(argc, argv, simcli::CommandLine::Rest::Command); status >= 0) return status;
  try {
    // Made before the command starts, so its Port() is known for the {port} substitution below.
    imxsim::ImxBed bed(options);
    std::vector<std::string> args = arguments.Remaining();
    // Every occurrence is replaced; 6 is the length of "{port}".
    for (auto& arg : args)
      for (size_t at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}"))
        arg.replace(at, 6, bed.Port());
    // These are pointers into args, which is not touched again, so they stay valid up to execvp.
    std::vector<char*> childArgv;
    for (auto& arg : args) childArgv.push_back(arg.data());
    childArgv.push_back(nullptr);
    // Flushing before fork keeps output still buffered in stdio from being written by both
    // processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start the command");
    if (child == 0) {
      execvp(childArgv[0], childArgv.data());
      std::perror(childArgv[0]);
      // Reached only if execvp failed. 127 is the shell's status for a command that cannot be run,
      // and _exit skips the destructors and atexit handlers the child copied from the parent.
      _exit(127);
    }
    int status = 0;
    // A wait cut short by a signal is retried; any other failure ends with status 1.
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("lost the command");
    }
    // Read after the command has ended, while the bed still exists.
    if (dump) {
      const std::vector<uint8_t> flash = bed.Flash(dump->address, dump->length);
      std::ofstream out(dump->file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
      if (!out) throw std::runtime_error("cannot write " + dump->file);
    }
    // A command killed by a signal gives 128 plus the signal's number, as a shell reports it:
    // SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    // Status 1 here also replaces the command's own status when the flash dump cannot be written.
    std::cerr << "imx_bed: " << e.what() << "\n";
    return 1;
  }
}
