// The simulated module's upgrade entity starts only a whole loader and boots only a whole image,
// and a request lost on the way leaves no trace: what makes a host's false success visible.
#include <gtest/gtest.h>

#include "UpgradeExchange.h"

using namespace upgradetest;

// A module starts no loader it did not get whole and boots new firmware only from a whole image
// written through its loader; anything else leaves it running what it ran.
TEST(ModuleUpgrade, StartsOnlyAWholeLoaderAndBootsOnlyAWholeImage) {
  enum Step { Segment30, Segment10, EmptySegment, Load, FirmwarePiece, GatherUnwritten, Reboot };
  struct Case {
    const char* what;
    size_t loaderBytes, imageBytes;
    bool bootOld;
    std::vector<Step> steps;
    UpgradeEntity::Phase phaseBeforeReboot;
    uint32_t buildAfter;
  };
  const Case cases[] = {
      {"LOAD without a loader", 0, 0, false, {Load, FirmwarePiece, Reboot}, UpgradeEntity::Phase::Application, 1300},
      {"LOAD after a segment without bytes", 0, 0, false, {EmptySegment, Load, Reboot}, UpgradeEntity::Phase::Application, 1300},
      {"a loader short of its size", 40, 0, false, {Segment30, Load, Reboot}, UpgradeEntity::Phase::Application, 1300},
      {"a loader of its size", 40, 0, false, {Segment30, Segment10, Load, FirmwarePiece, Reboot},
       UpgradeEntity::Phase::Loader, 1400},
      {"nothing written", 0, 0, false, {Segment30, Load, Reboot}, UpgradeEntity::Phase::Loader, 1300},
      {"a piece gathered and not written", 0, 0, false, {Segment30, Load, FirmwarePiece, GatherUnwritten, Reboot},
       UpgradeEntity::Phase::Loader, 1300},
      {"an image short of its size", 0, 41, false, {Segment30, Load, FirmwarePiece, Reboot}, UpgradeEntity::Phase::Loader, 1300},
      {"an image of its size", 0, 40, false, {Segment30, Load, FirmwarePiece, Reboot}, UpgradeEntity::Phase::Loader, 1400},
      {"a module that boots its old build", 0, 0, true, {Segment30, Load, FirmwarePiece, Reboot},
       UpgradeEntity::Phase::Loader, 1300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpgradeOptions o = Options();
    o.loaderBytes = c.loaderBytes;
    o.imageBytes = c.imageBytes;
    o.bootOldBuild = c.bootOld;
    o.rebootBuild = 1400;
    Fixture f(o);
    uint32_t segmentAt = kLoadBase;
    for (const Step step : c.steps) {
      switch (step) {
        case Segment30:
        case Segment10:
        case EmptySegment: {
          const size_t n = step == Segment30 ? 30 : step == Segment10 ? 10 : 0;
          ASSERT_EQ(One(f.core, Prepare(segmentAt)).at(2), 0);
          SendData(f.core, Pattern(n));
          segmentAt += uint32_t(n);
          break;
        }
        case Load:
          Exchange(f.core, {0x5F, 0x02});
          break;
        case FirmwarePiece: {
          // Refused while the application runs; written while the loader does.
          const bool loader = f.core.Upgrade().CurrentPhase() == UpgradeEntity::Phase::Loader;
          EXPECT_EQ(One(f.core, Prepare(kFlash)).at(2), loader ? 0 : 1);
          if (!loader) break;
          SendData(f.core, Pattern(40));
          ASSERT_EQ(One(f.core, Write(40)), (Bytes{0x5F, 0x07, 0x00}));
          break;
        }
        case GatherUnwritten:
          ASSERT_EQ(One(f.core, Prepare(kFlash + 0x100)).at(2), 0);
          SendData(f.core, Pattern(12));
          break;
        case Reboot:
          EXPECT_EQ(f.core.Upgrade().CurrentPhase(), c.phaseBeforeReboot);
          EXPECT_TRUE(Exchange(f.core, {0x5F, 0x06}).empty());
          break;
      }
    }
    EXPECT_EQ(f.core.Identity().build, c.buildAfter);
    EXPECT_EQ(f.core.Upgrade().BootedNewFirmware(), c.buildAfter == 1400);
    EXPECT_EQ(f.core.Upgrade().RefusedLoads(), c.phaseBeforeReboot == UpgradeEntity::Phase::Application ? 1u : 0u);
  }
}

// A request lost on its way is as if it had never been sent.
TEST(ModuleUpgrade, ALostRequestLeavesNoTrace) {
  Fixture f;
  f.GiveLoader();
  f.core.Upgrade().AddFault({modulesim::upgrade::kLoad, 1, modulesim::FaultAction::Lose, 0});
  const size_t before = f.core.Upgrade().SubCommands().size();
  EXPECT_TRUE(Exchange(f.core, {0x5F, 0x02}).empty());
  EXPECT_EQ(f.core.Upgrade().CurrentPhase(), UpgradeEntity::Phase::Application);
  EXPECT_EQ(f.core.Upgrade().SubCommands().size(), before);
  EXPECT_TRUE(f.core.Received().empty());
  EXPECT_EQ(One(f.core, {0x5F, 0x02}), (Bytes{0x5F, 0x02})) << "the second LOAD arrives";
  EXPECT_EQ(f.core.Upgrade().CurrentPhase(), UpgradeEntity::Phase::Loader);
}
