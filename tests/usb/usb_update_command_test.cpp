// updater -U against modules on an emulated USB bus that leave it while their loader starts and
// come back, under their own serial number or as the loader's DEADDEAD. The updater runs as a
// child of this test and inherits its umockdev environment. Retry waits run under a test-only
// time scale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UsbTestSupport.h"
#include "support/BirdMaker.h"
#include "support/FirmwareImage.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "tessaloom/common/aVersion.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

ModuleIdentity shuttle(uint32_t serial, uint8_t address = 4) {
  ModuleIdentity id = identity(serial, address);
  id.model = 5;
  id.build = 1300;
  id.version = aVersion_Pack(2, 12, 1);
  return id;
}

// The module restarts into its loader (and later into the new firmware) by leaving the bus.
modulesim::UpgradeOptions restarting(int awayMs, bool loaderAsDefault, modulesim::LoadAnswer load) {
  modulesim::UpgradeOptions o;
  o.leaveOnLoad = true;
  o.leaveOnReboot = true;
  o.awayMs = awayMs;
  o.loaderUsesDefaultSerial = loaderAsDefault;
  o.loadAnswer = load;
  o.rebootBuild = 1400;
  o.rebootVersion = aVersion_Pack(2, 12, 2);
  return o;
}

const char kDescription[] =
    "info 1400 2.12.2 40F5849A Shuttle\nloader 0x10000000 code:300:1\nfirmware 0x00000000 code:3000:2\n"
    "firmware 0x00010000 code:700:3\noffsets 0x00000100 0x00000200\n";

class UsbUpdateCommand : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MakeBird(dir / "fw.bird", kDescription).empty());
  }
  ProcessResult update() {
    ProcessOptions options;
    options.timeoutMs = 90000;
    options.fastRetries = true;
    // The bed brings a restarted module back on its own real-time schedule; under a loaded
    // sanitizer run that can take longer than a twentieth of the updater's 15 s to find it again.
    options.env = {"TESSALOOM_TEST_CLOCK_SCALE=0.25"};
    return RunUpdater({"-i", dir.path(), "-U", "-d", "40F5849A", "-f", dir / "fw.bird"}, options);
  }
  std::string flashOf(UsbModuleBed& bed, size_t module) {
    return bed.With(module, [](ModuleCore& core) {
      const auto& u = core.Upgrade();
      const auto bytes = u.Flash(u.Options().flashStart, u.FlashExtent());
      return std::string(bytes.begin(), bytes.end());
    });
  }
  std::string settings() { return DeviceSettingsText(dir.path(), "40F5849A"); }
  TempDir dir;
};

}  // namespace

TEST_F(UsbUpdateCommand, TheModuleLeavesTheBusForItsLoaderAndRunsTheNewBuildAfterwards) {
  UsbModuleBed bed;
  const size_t module = bed.AddModule(shuttle(kSerial));
  bed.With(module, [](ModuleCore& core) {
    core.Upgrade().SetOptions(restarting(200, false, modulesim::LoadAnswer::Immediately));
  });
  bed.FollowRestarts(module);

  const ProcessResult r = update();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Transferred 2 blocks, 3708 total bytes\nUpdate time: "), std::string::npos) << r.out;
  EXPECT_TRUE(flashOf(bed, module) == ExpectedFlash(birdsim::BirdImage::Parse(kDescription), kSerial));
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + dir / "fw.bird" + "\n"), std::string::npos) << settings();

  // Back from booting the new firmware (the bed settles its restarts first).
  ASSERT_TRUE(bed.OnBus(module));
  ProcessOptions listing;
  listing.timeoutMs = 60000;
  const ProcessResult listed = RunUpdater({"-i", dir.path(), "-D"}, listing);
  EXPECT_NE(listed.out.find("    40F5849A  04       04      Shuttle        2.12.2 (      1400)"), std::string::npos)
      << listed.out;
}

// The loader comes back as DEADDEAD and never answers LOAD: the update reaches it through the
// loader's serial number, since it is the only module answering to it.
TEST_F(UsbUpdateCommand, ALoaderThatComesBackAsDeaddeadIsTakenWhenItIsTheOnlyOne) {
  UsbModuleBed bed;
  const size_t module = bed.AddModule(shuttle(kSerial));
  bed.With(module, [](ModuleCore& core) { core.Upgrade().SetOptions(restarting(200, true, modulesim::LoadAnswer::Never)); });
  bed.FollowRestarts(module);

  const ProcessResult r = update();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(flashOf(bed, module) == ExpectedFlash(birdsim::BirdImage::Parse(kDescription), kSerial));
  EXPECT_NE(settings().find("LATEST_TRANSFER="), std::string::npos) << settings();
}

// With another module's loader already answering to DEADDEAD, neither is taken for the module
// being updated, not even while the updated one is away and the other is the only one on the bus:
// the update fails, nothing is recorded and the other module is left alone.
TEST_F(UsbUpdateCommand, TwoLoadersAnsweringToDeaddeadAreNeitherTaken) {
  UsbModuleBed bed;
  const size_t module = bed.AddModule(shuttle(kSerial));
  bed.With(module, [](ModuleCore& core) { core.Upgrade().SetOptions(restarting(200, true, modulesim::LoadAnswer::Never)); });
  bed.FollowRestarts(module);
  ModuleIdentity stranger = shuttle(0xDEADDEAD, 6);
  const size_t other = bed.AddModule(stranger);
  // It runs a loader already, so it would take firmware if it were sent any.
  bed.With(other, [](ModuleCore& core) { core.Upgrade().RunLoader(); });

  const ProcessResult r = update();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Update failed while finding the module again after its loader started: module 40F5849A did "
                       "not come back within 15 s"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(flashOf(bed, other).empty()) << "the other loader was written to";
  EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos) << settings();
}

// Several modules on the bus updated at once (-d all): each leaves the bus for its loader and its
// new firmware and comes back; one refuses its loader. The others end with their own image, the
// serial number of each in it, and the summary says which failed and why.
TEST_F(UsbUpdateCommand, ModulesOnTheBusAreUpdatedAtOnce) {
  UsbModuleBed bed;
  const uint32_t serials[] = {0x40F5849A, 0x2181F0EE, 0x11223344};
  std::vector<size_t> modules;
  for (size_t i = 0; i < 3; ++i) {
    modules.push_back(bed.AddModule(shuttle(serials[i], uint8_t(4 + 2 * i))));
    bed.With(modules[i], [](ModuleCore& core) {
      core.Upgrade().SetOptions(restarting(200, false, modulesim::LoadAnswer::Immediately));
    });
    bed.FollowRestarts(modules[i]);
  }
  bed.With(modules[1], [](ModuleCore& core) { core.Upgrade().FailPrepare(1); });

  ProcessOptions options;
  options.timeoutMs = 120000;
  options.fastRetries = true;
  options.env = {"TESSALOOM_TEST_CLOCK_SCALE=0.25"};
  const ProcessResult r = RunUpdater({"-i", dir.path(), "-U", "-d", "all", "-t", "USB", "-f", dir / "fw.bird"}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const birdsim::BirdImage image = birdsim::BirdImage::Parse(kDescription);
  for (const size_t i : {size_t{0}, size_t{2}}) {
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", serials[i]);
    EXPECT_TRUE(flashOf(bed, modules[i]) == ExpectedFlash(image, serials[i])) << serial;
    EXPECT_NE(r.out.find(std::string(serial) + ": " + serial + " runs build 1400 (2.12.2)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(ReadFile(dir / ("updater/" + std::string(serial) + "/.settings")).find("LAST_TRANSFER_VERSION=2.12.2"),
              std::string::npos)
        << serial;
  }
  EXPECT_NE(r.out.find("    2181F0EE  1300        -     "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed: Update failed while transferring the loader: module 2181F0EE refused PREPARE"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2 of 3 modules updated\n"), std::string::npos) << r.out;
}
