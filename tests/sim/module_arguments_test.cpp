// A module's identity reads the same wherever a program takes one (SERIAL first), and the
// upgrade options go to the module they follow.
#include "sim/ModuleArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fields run SERIAL, ADDRESS, MODEL, BUILD, VERSION and an optional NAME. The serial is read
// as hex without a prefix (ABCD0001 gives 0xABCD0001), the address may carry a 0x prefix, and
// model 13 and build 900 come out as those decimal values.
TEST(ModuleArguments, ReadsAnIdentitySerialFirst) {
  const modulesim::ModuleIdentity id = modulesim::ParseModuleIdentity("ABCD0001,0x20,13,900,2.9.0");
  EXPECT_EQ(id.serial, 0xABCD0001u);
  EXPECT_EQ(id.address, 0x20);
  EXPECT_EQ(id.model, 13);
  EXPECT_EQ(id.build, 900u);
  EXPECT_EQ(id.version, aVersion_Pack(2, 9, 0));
  EXPECT_EQ(id.name, modulesim::ModuleIdentity().name) << "without a NAME the default one stays";

  // The second argument is the identity the parse starts from, so a text without NAME leaves this
  // cleared name as it is.
  modulesim::ModuleIdentity unnamed;
  unnamed.name.clear();
  EXPECT_EQ(modulesim::ParseModuleIdentity("40F5849A,4,5,1300,2.12.1", unnamed).name, "");
  EXPECT_EQ(modulesim::ParseModuleIdentity("40F5849A,4,5,1300,2.12.1,Bench A", unnamed).name, "Bench A");
  // A name of exactly kNameCapacity characters passes, alongside address 254, model 255, build
  // 4294967295 and version 255.255.255.
  const std::string longest(modulesim::ModuleIdentity::kNameCapacity, 'n');
  EXPECT_EQ(modulesim::ParseModuleIdentity("1,254,255,4294967295,255.255.255," + longest).name, longest);

  // Refused here: an address that is odd, zero or 256, a model of 256, a missing version, a
  // version without exactly three parts or with a part of 256, a seventh field, a name one past
  // kNameCapacity and a nine-digit serial.
  const std::vector<std::string> refused = {
      "0x20,ABCD0001,13,900,2.9.0",  // the address first, as the router option once took it
      "ABCD0001,0x21,13,900,2.9.0",  // an odd address
      "ABCD0001,0,13,900,2.9.0",     // no address
      "ABCD0001,256,13,900,2.9.0",
      "ABCD0001,0x20,256,900,2.9.0",
      "ABCD0001,0x20,13,900",
      "ABCD0001,0x20,13,900,2.9",
      "ABCD0001,0x20,13,900,2.9.0.1",
      "ABCD0001,0x20,13,900,2.256.0",
      "ABCD0001,0x20,13,900,2.9.0,Name,more",
      "ABCD0001,0x20,13,900,2.9.0," + longest + "n",
      "100000000,0x20,13,900,2.9.0",
  };
  for (const std::string& text : refused)
    EXPECT_THROW(modulesim::ParseModuleIdentity(text), std::invalid_argument) << text;
}

// As usb_bed takes them: each module's options follow it, and none may come before the first.
TEST(ModuleArguments, UpgradeOptionsGoToTheSetupTheTargetNames) {
  // Each --module appends a setup, and the callback given to AddUpgradeOptions hands back the
  // newest one, so an option lands on the module named last before it.
  std::vector<modulesim::UpgradeSetup> modules;
  simcli::CommandLine line("bed", std::string("usage: bed [--module] [UPGRADE OPTION]...\n") + modulesim::kUpgradeUsage);
  line.Flag("module", [&] { modules.emplace_back(); });
  modulesim::AddUpgradeOptions(line, [&]() -> modulesim::UpgradeSetup& {
    if (modules.empty()) throw std::invalid_argument("no module yet");
    return modules.back();
  });
  EXPECT_TRUE(line.UsageMismatches().empty());

  std::vector<std::string> words = {"bed",         "--module",       "--block-size", "128", "--upgrade-fault",
                                    "sum:2:late:40", "--leave-on-reboot", "600",      "--module",
                                    "--flash", "8000000,20000", "--boot-old-build", "--flash-dump", "out.bin"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // Module 0 gets the block size, one fault (sum, ordinal 2, late by 40) and leave-on-reboot with
  // awayMs 600. Module 1 gets a flash start and size read as hex, boot-old-build and the dump
  // path.
  ASSERT_EQ(line.Parse(int(argv.size()), argv.data()), -1);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].options.blockSize, 128);
  ASSERT_EQ(modules[0].faults.size(), 1u);
  EXPECT_EQ(modules[0].faults[0].subCommand, modulesim::upgrade::kSum);
  EXPECT_EQ(modules[0].faults[0].ordinal, 2u);
  EXPECT_EQ(modules[0].faults[0].action, modulesim::FaultAction::Late);
  EXPECT_EQ(modules[0].faults[0].ms, 40);
  EXPECT_TRUE(modules[0].options.leaveOnReboot);
  EXPECT_EQ(modules[0].options.awayMs, 600);
  EXPECT_FALSE(modules[0].options.bootOldBuild);
  EXPECT_TRUE(modules[0].flashDump.empty());
  EXPECT_EQ(modules[1].options.flashStart, 0x8000000u);
  EXPECT_EQ(modules[1].options.flashSize, 0x20000u);
  EXPECT_TRUE(modules[1].options.bootOldBuild);
  EXPECT_EQ(modules[1].flashDump, "out.bin");
  // Module 1 never saw --block-size and keeps the default, so options do not carry over from one
  // module to the next.
  EXPECT_EQ(modules[1].options.blockSize, modulesim::UpgradeOptions().blockSize);

  modules.clear();
  std::vector<std::string> early = {"bed", "--boot-old-build", "--module"};
  argv.clear();
  for (auto& w : early) argv.push_back(w.data());
  testing::internal::CaptureStderr();
  // The callback's exception stops the parse before --module is reached, which is why no setup
  // exists afterwards. The message is prefixed with the program name.
  EXPECT_EQ(line.Parse(int(argv.size()), argv.data()), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("bed: no module yet\n", 0), 0u);
  EXPECT_TRUE(modules.empty());
}

}  // namespace
