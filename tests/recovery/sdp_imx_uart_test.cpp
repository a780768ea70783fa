// The serial stand-in of the i.MX ROM against a serial download client nobody here wrote
// (Debian's imx_uart), run as a black box on the pseudo-terminal. Runs when the tool is
// installed (scripts/deps.sh installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sim/BirdWriter.h"
#include "sim/ImxPtyRom.h"
#include "support/Process.h"

namespace {

const char kTool[] = "/usr/bin/imx_uart";
// A target whose transfers are at most 1024 bytes; the jobs follow in the file.
const char kTarget[] = "mx6_qsb\nhid,1024,0x910000,0x10000000,1G,0x00900000,0x40000\n";

class ImxUart : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kTool, X_OK) != 0) GTEST_SKIP() << "imx_uart is not installed";
  }
  // -n: no RTS/CTS (a pseudo-terminal has no modem lines). -N: no association phase: the tool
  // would first send "#EE#" and wait for it to come back, which our client never does and our
  // ROM, answering only 16-byte commands, does not echo.
  ProcessResult run(const imxsim::ImxPtyRom& rom, const std::string& conf) {
    WriteFile(dir / "target.conf", conf);
    ProcessOptions options;
    options.workingDirectory = dir.path();
    options.timeoutMs = 20000;
    return RunProcess({kTool, "-n", "-N", rom.Path(), dir / "target.conf"}, options);
  }
  TempDir dir;
};

}  // namespace

TEST_F(ImxUart, ReadsARegister) {
  imxsim::SdpRomOptions options;
  options.registers[0x020C4078] = 0xCAFEF00D;
  imxsim::ImxPtyRom rom(options);
  const ProcessResult r = run(rom, std::string(kTarget) + ":read,020c4078\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("*20c4078 is cafef00d"), std::string::npos) << r.out << r.err;
  bool read = false;
  for (const auto& c : rom.With([](imxsim::SdpRom& s) { return s.Commands(); }))
    read = read || (c.type == 0x01 && c.address == 0x020C4078 && c.count == 4);
  EXPECT_TRUE(read);
}

TEST_F(ImxUart, WritesASmallFileIntoRam) {
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  const birdsim::Bytes file = birdsim::CodeLikeBytes(100, 5);
  WriteFile(dir / "small.bin", std::string(file.begin(), file.end()));
  const ProcessResult r = run(rom, std::string(kTarget) + "small.bin:load 0x20000000\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto writes = rom.With([](imxsim::SdpRom& s) { return s.Writes(); });
  ASSERT_EQ(writes.size(), 1u) << r.out << r.err;
  EXPECT_EQ(writes[0].address, 0x20000000u);
  EXPECT_EQ(writes[0].bytes, file);
  EXPECT_EQ(rom.With([](imxsim::SdpRom& s) { return s.Memory(0x20000000, 100); }), file);
}

// Where the tool and our client disagree: the tool's association phase is not part of the
// protocol our ROM speaks (it answers 16-byte commands only), so the tool gives up there and
// nothing is loaded.
TEST_F(ImxUart, WithoutSkippingItsAssociationTheToolStopsBeforeLoading) {
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  WriteFile(dir / "small.bin", "0123456789");
  WriteFile(dir / "target.conf", std::string(kTarget) + "small.bin:load 0x20000000\n");
  ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeoutMs = 20000;
  const ProcessResult r = RunProcess({kTool, "-n", rom.Path(), dir / "target.conf"}, options);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(rom.With([](imxsim::SdpRom& s) { return s.Writes().empty(); }));
}
