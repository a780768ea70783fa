// updater -D against modules on an emulated USB bus: the updater runs as a child of this test
// and inherits its umockdev environment, so it finds the bed's modules through the unmodified
// USB library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "UsbTestSupport.h"
#include "support/Process.h"
#include "tessaloom/common/aVersion.h"

namespace {

const std::string kHead =
    "Updater (Version: 2.12.1 Feb 11 2026)\n"
    "Searching for Tessaloom devices\n"
    "Discovered Devices: (USB)\n"
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";

std::string usbRow(unsigned serial, unsigned module, unsigned router, const char* model, int major, int minor,
                   int patch, unsigned build, const char* name) {
  char line[256];
  std::snprintf(line, sizeof line, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s\n", serial, module,
                router, model, major, minor, patch, build, name);
  return line;
}

// The table's rows sorted: the bus lists modules in an order of its own.
std::vector<std::string> rows(const std::string& out) {
  std::vector<std::string> lines;
  if (out.compare(0, kHead.size(), kHead) != 0) return lines;
  std::istringstream rest(out.substr(kHead.size()));
  for (std::string line; std::getline(rest, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

TEST(UsbDiscoverCommand, ListsModulesAndSaysWhichCouldNotBeRead) {
  UsbModuleBed bed;
  ModuleIdentity bench = identity(0x40F5849A, 4);
  bench.model = 5;
  bench.build = 1300;
  bench.version = aVersion_Pack(2, 12, 1);
  bench.name = "Bench A";
  bed.AddModule(bench);
  ModuleIdentity old = identity(0x2181F0EE, 6);
  old.model = 9;
  old.build = 900;
  old.version = aVersion_Pack(2, 9, 0);
  old.name = "never asked";
  const size_t oldModule = bed.AddModule(old);
  bed.With(oldModule, [](ModuleCore& core) { core.SetShortBuildReply(true); });
  const size_t held = bed.AddModule(identity(0x11223344, 8));
  bed.SetInterfaceBusy(held, true);

  TempDir home;
  ProcessOptions options;
  options.timeoutMs = 60000;
  const ProcessResult r = RunUpdater({"-i", home.path(), "-D"}, options);
  std::vector<std::string> expected = {
      usbRow(0x40F5849A, 4, 4, "Shuttle", 2, 12, 1, 1300, "Bench A"),
      usbRow(0x2181F0EE, 6, 6, "Spindle", 2, 9, 0, 0, ""),  // 5-byte build reply; too old for a name
      "    11223344  [Error (25): Is someone else connected to this device?]\n",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows(r.out), expected) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}
