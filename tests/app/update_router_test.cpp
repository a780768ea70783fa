// updater -U -r: a serial number that is not on the router's bus must not get firmware, neither
// through a module address guessed for it nor by the router itself. Discovery multicasts, so
// these run only inside a network namespace of their own (CTest's network_* entries).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/BirdMaker.h"
#include "support/HostErrors.h"
#include "support/Process.h"
#include "support/SimProgram.h"

namespace {

struct NetworkUpdateRouter : testing::Test {
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
    ASSERT_FALSE(MakeBird(file, "info 1400 2.12.2 2181F0EE Spindle\nloader 0x10000000 code:300:1\n"
                                "firmware 0x00000000 code:3000:2\n")
                     .empty());
  }
  TempDir dir;
  const std::string file = dir / "spindle.bird";
};

}  // namespace

TEST_F(NetworkUpdateRouter, ASerialNumberNotBehindTheRouterGetsNoFirmwareAnywhere) {
  for (const char* serial : {"0BADF00D", "D272031D"}) {
    SCOPED_TRACE(serial);
    const std::string dump = dir / "flash";
    SimProgram sim({"--tcp", "--discovery", "10.199.0.2", "--serial", "D272031D", "--model", "4", "--address", "2",
                    "--child", "2181F0EE,6,9,900,2.9.0", "--child", "11223344,8,9,800,2.12.1", "--flash-dump",
                    dump.c_str()});
    ASSERT_NE(sim.port, 0u) << sim.line;
    ProcessOptions options;
    options.timeoutMs = 90000;
    const ProcessResult r =
        RunUpdater({"-i", dir.path(), "-U", "-d", serial, "-r", "D272031D", "-f", file, "-OVERRIDE"}, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("could not find serial number [0x") + serial + "] on network\n"),
              std::string::npos)
        << r.err;
    const auto [status, summary] = sim.Finish();
    EXPECT_EQ(status, 0) << summary;
    EXPECT_NE(summary.find("upgrade: 0 loader segments, 0 pieces written, 0 sums, 0 reboots"), std::string::npos)
        << summary;
    EXPECT_TRUE(NoHostErrors(summary));
    for (const char* child : {"", ".6", ".8"}) EXPECT_EQ(ReadFile(dump + child).size(), 0u) << "flash" << child;
  }
}
