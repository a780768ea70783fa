// usb_bed: simulated modules on an emulated USB bus for the length of one command. Run it under
// umockdev-wrapper; the command, its child, inherits the emulated bus.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/UsbModuleBed.h"
#include "tessaloom/common/aVersion.h"

namespace {

const char kUsage[] =
    "usage: usb_bed [--module SERIAL_HEX,ADDRESS,MODEL,BUILD,MAJOR.MINOR.PATCH[,NAME]]... -- COMMAND [ARG]...\n"
    "Puts the modules on an emulated USB bus, runs the command and exits with its status.\n"
    "Run it under umockdev-wrapper.\n";

unsigned long number(const std::string& text, int base, unsigned long maximum) {
  size_t used = 0;
  const unsigned long v = std::stoul(text, &used, base);
  if (used != text.size() || v > maximum) throw std::invalid_argument("bad number: " + text);
  return v;
}

modulesim::ModuleIdentity parse_module(const std::string& text) {
  std::vector<std::string> fields;
  std::stringstream in(text);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  if (fields.size() < 5 || fields.size() > 6) throw std::invalid_argument("bad module: " + text);
  modulesim::ModuleIdentity id;
  id.serial = uint32_t(number(fields[0], 16, 0xFFFFFFFF));
  id.address = uint8_t(number(fields[1], 0, 254));
  if (id.address == 0 || id.address % 2 != 0) throw std::invalid_argument("module address must be even: " + text);
  id.model = uint8_t(number(fields[2], 0, 255));
  id.build = uint32_t(number(fields[3], 0, 0xFFFFFFFF));
  unsigned major = 0, minor = 0, patch = 0;
  char end = 0;
  if (std::sscanf(fields[4].c_str(), "%u.%u.%u%c", &major, &minor, &patch, &end) != 3 || major > 255 ||
      minor > 255 || patch > 255)
    throw std::invalid_argument("bad version: " + fields[4]);
  id.version = aVersion_Pack(uint8_t(major), uint8_t(minor), uint8_t(patch));
  id.name = fields.size() == 6 ? fields[5] : "";
  if (id.name.size() > modulesim::ModuleIdentity::kNameCapacity) throw std::invalid_argument("name too long");
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<modulesim::ModuleIdentity> modules;
  int command = -1;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--") {
        command = i + 1;
        break;
      }
      if (a == "--module" && i + 1 < argc) modules.push_back(parse_module(argv[++i]));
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
    for (const auto& m : modules) bed.AddModule(m);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    std::cerr << "usb_bed: " << e.what() << "\n";
    return 1;
  }
}
