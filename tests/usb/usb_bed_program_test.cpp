// The usb_bed program as scripts use it: modules given as SERIAL,ADDRESS,MODEL,BUILD,VERSION[,NAME]
// on an emulated bus for the length of one command, each with the upgrade options that follow it,
// and the command's exit status as its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"

namespace {

// Builds one expected table line without its newline, the form getline yields. The serial is eight
// upper-case hex digits, the address is printed twice as two hex digits, the model is padded to 12
// columns and the build is right-aligned in 10. For example, row(0x40F5849A, 4, ...) starts "
// 40F5849A  04       04      Shuttle".
std::string row(unsigned serial, unsigned address, const char* model, int major, int minor, int patch, unsigned build,
                const char* name) {
  char line[256];
  std::snprintf(line, sizeof line, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", serial, address,
                address, model, major, minor, patch, build, name);
  return line;
}

// Drops the newlines and sorts the lines, so binary_search can find a row in whatever order the
// bus listed the modules.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Names only regular files directly in the folder, so a stray subdirectory would not break the
// exact-set check.
std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(UsbBedProgram, PutsItsModulesOnTheBusForTheCommand) {
  TempDir home;
  ProcessOptions options;
  options.timeoutMs = 60000;
  // The address "0x6" in the second module is hexadecimal with a prefix; it must come out as 06 in
  // the table.
  const ProcessResult r = RunProcess({USB_BED_BINARY, "--module", "40F5849A,4,5,1300,2.12.1,Bench A", "--flash-dump",
                                      home / "first.bin", "--module", "2181F0EE,0x6,9,900,2.12.0", "--", UPDATER_BINARY,
                                      "-i", home.path(), "-D"},
                                     options);
  // Fatal, because the row search below means nothing if the command failed; both output streams
  // are printed to show why.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = sorted_lines(r.out);
  // Without a NAME a module's name is empty.
  for (const std::string& wanted : {row(0x40F5849A, 4, "Shuttle", 2, 12, 1, 1300, "Bench A"),
                                    row(0x2181F0EE, 6, "Spindle", 2, 12, 0, 900, "")})
    EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(), wanted)) << wanted << "\n" << r.out;
  // The flash dump is the first module's alone.
  EXPECT_EQ(files_in(home.path()), std::set<std::string>{"first.bin"});

  // No modules at all: usb_bed's own exit status must be the command's 7, passed through
  // unchanged.
  const ProcessResult status = RunProcess({USB_BED_BINARY, "--", "/bin/sh", "-c", "exit 7"}, options);
  EXPECT_EQ(status.status, 7) << status.err;
}

TEST(UsbBedProgram, RefusesModulesInAnotherOrderAndOptionsBeforeAModule) {
  const std::vector<std::vector<std::string>> refused = {
      {"--module", "4,40F5849A,5,1300,2.12.1", "--", "/bin/true"},  // the address first
      {"--block-size", "64", "--module", "40F5849A,4,5,1300,2.12.1", "--", "/bin/true"},
      {"--module", "40F5849A,4,5,1300,2.12.1", "/bin/true"},  // no "--"
  };
  for (const auto& arguments : refused) {
    std::vector<std::string> argv{USB_BED_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult r = RunProcess(argv);
    // arguments[1] labels the failing case in the message; each refusal is exit status 2.
    EXPECT_EQ(r.status, 2) << arguments[1];
    // rfind at position 0 matches only a prefix, so the error must start with "usb_bed: ".
    EXPECT_EQ(r.err.rfind("usb_bed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: usb_bed"), std::string::npos) << r.err;
  }
}
