// imx_bed: a simulated i.MX module in serial download mode (its ROM on USB HID or on a serial
// line, and the recovery loader it starts on an emulated USB bus) for the length of one
// command. Run it under umockdev-wrapper; the command, its child, inherits the emulated bus.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sim/ImxBed.h"
#include "sim/SimArguments.h"

namespace {

const char kUsage[] =
    "usage: imx_bed [--serial [--line-rate BITS]] [--fault KIND] [--identifiers W0,W1,W2,W3]\n"
    "               [--loader-serial HEX] [--no-loader] [--other-loaders N] [--after swap|second]\n"
    "               [--recovered SERIAL,MODEL,BUILD,VERSION] [--flash ADDRESS,LENGTH,FILE]\n"
    "               -- COMMAND [ARG]...\n"
    "Puts an i.MX boot ROM in serial download mode on USB HID (or, with --serial, on a\n"
    "pseudo-terminal) and runs the command; {port} in its arguments becomes \"USB\" or the\n"
    "terminal's path. --line-rate makes the serial ROM take the host's bytes no faster than a\n"
    "line of BITS bit/s carries them. A program jumped to starts a recovery loader on the\n"
    "emulated USB bus that answers identifiers W0..W3 (hex) as serial DEADDEAD (or HEX).\n"
    "--recovered puts that module (serial in hex) on the bus once the loader has rebooted into a\n"
    "whole image. --flash writes that much of the loader's flash to FILE when the command has\n"
    "ended. Exits with the command's status.\n"
    "KIND is silent, answer-during-data, bad-final-status, short-reply, stale-reply or chatter.\n"
    "Run it under umockdev-wrapper.\n";

struct FlashDump {
  uint32_t address = 0;
  size_t length = 0;
  std::string file;
};

}  // namespace

int main(int argc, char** argv) {
  imxsim::ImxBedOptions options;
  std::optional<FlashDump> dump;
  int command = -1;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const bool more = i + 1 < argc;
      if (a == "--") {
        command = i + 1;
        break;
      }
      if (a == "--serial") {
        options.hid = false;
      } else if (a == "--line-rate" && more) {
        options.line.bitsPerSecond = uint32_t(modulesim::ParseNumber(argv[++i], 10, 4000000));
      } else if (a == "--fault" && more) {
        options.rom.fault = imxsim::ParseSdpFault(argv[++i]);
      } else if (a == "--identifiers" && more) {
        const auto words = modulesim::SplitFields(argv[++i], ',');
        if (words.size() != 4) throw std::invalid_argument("four identifiers wanted");
        for (size_t w = 0; w < 4; ++w) options.identifiers[w] = uint32_t(modulesim::ParseNumber(words[w], 16, 0xFFFFFFFF));
      } else if (a == "--loader-serial" && more) {
        options.loaderSerial = uint32_t(modulesim::ParseNumber(argv[++i], 16, 0xFFFFFFFF));
      } else if (a == "--no-loader") {
        options.loaderAppears = false;
      } else if (a == "--other-loaders" && more) {
        options.otherLoaders = modulesim::ParseNumber(argv[++i], 10, 8);
      } else if (a == "--after" && more) {
        const std::string what = argv[++i];
        if (what == "swap") options.after = imxsim::AfterFingerprint::SwapChip;
        else if (what == "second") options.after = imxsim::AfterFingerprint::SecondLoader;
        else throw std::invalid_argument("bad --after: " + what);
      } else if (a == "--recovered" && more) {
        const auto f = modulesim::SplitFields(argv[++i], ',');
        if (f.size() != 4) throw std::invalid_argument("--recovered wants SERIAL,MODEL,BUILD,VERSION");
        modulesim::ModuleIdentity module;
        module.serial = uint32_t(modulesim::ParseNumber(f[0], 16, 0xFFFFFFFF));
        module.model = uint8_t(modulesim::ParseNumber(f[1], 0, 255));
        module.build = uint32_t(modulesim::ParseNumber(f[2], 0, 0xFFFFFFFF));
        module.version = modulesim::ParseVersion(f[3]);
        options.upgrade.rebootBuild = module.build;
        options.upgrade.rebootVersion = module.version;
        options.recovered = module;
      } else if (a == "--flash" && more) {
        const auto parts = modulesim::SplitFields(argv[++i], ',');
        if (parts.size() != 3) throw std::invalid_argument("--flash wants ADDRESS,LENGTH,FILE");
        dump = FlashDump{uint32_t(modulesim::ParseNumber(parts[0], 0, 0xFFFFFFFF)), modulesim::ParseNumber(parts[1], 0, 0x1000000), parts[2]};
      } else {
        throw std::invalid_argument("unknown argument: " + a);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "imx_bed: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (command < 0 || command >= argc) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    imxsim::ImxBed bed(options);
    std::vector<std::string> args(argv + command, argv + argc);
    for (auto& arg : args)
      for (size_t at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}"))
        arg.replace(at, 6, bed.Port());
    std::vector<char*> childArgv;
    for (auto& arg : args) childArgv.push_back(arg.data());
    childArgv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start the command");
    if (child == 0) {
      execvp(childArgv[0], childArgv.data());
      std::perror(childArgv[0]);
      _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("lost the command");
    }
    if (dump) {
      const std::vector<uint8_t> flash = bed.Flash(dump->address, dump->length);
      std::ofstream out(dump->file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
      if (!out) throw std::runtime_error("cannot write " + dump->file);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    std::cerr << "imx_bed: " << e.what() << "\n";
    return 1;
  }
}
