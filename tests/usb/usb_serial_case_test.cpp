// A module whose USB serial string is lower-case hexadecimal: listed by -D under its number, it
// must also be opened by it (read, recorded, updated), not refused as if someone else held it.
// And what -D records on USB: the modules it could read, not the one it could not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "UsbTestSupport.h"
#include "sim/BirdWriter.h"
#include "support/FirmwareImage.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "tessaloom/common/aVersion.h"
#include "tessaloom/unix/aUSB.h"

namespace fs = std::filesystem;

namespace {

ModuleIdentity bench(uint32_t serial, uint8_t address) {
  ModuleIdentity id = identity(serial, address);
  id.model = 5;
  id.build = 1300;
  id.version = aVersion_Pack(2, 12, 1);
  id.name = "Bench";
  return id;
}

}  // namespace

// Eight hex digits in either case are accepted; seven or nine digits, a leading space or sign, a
// 0x prefix, or a non-hex digit are refused.
TEST(UsbSerialCase, TheRuleReadsEightHexDigitsInEitherCase) {
  const struct {
    const char* text;
    bool taken;
    uint32_t serial;
  } cases[] = {
      {"0000abcd", true, 0xABCD},   {"0000ABCD", true, 0xABCD},   {"40f5849A", true, 0x40F5849A},
      {"0000abc", false, 0},        {"0000abcde", false, 0},      {" 000abcd", false, 0},
      {"0x00abcd", false, 0},       {"0000abcg", false, 0},       {"-000abcd", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t serial = 0;
    // The length is passed separately, so the nine-digit case shows that the parser checks the
    // count rather than stopping after eight digits.
    EXPECT_EQ(tlusb_serial_from_text(c.text, std::char_traits<char>::length(c.text), &serial), c.taken) << c.text;
    // A refused case makes no claim about what was left in serial.
    if (c.taken) {
      EXPECT_EQ(serial, c.serial) << c.text;
    }
  }
}

TEST(UsbSerialCase, ALowerCaseSerialStringIsListedReadAndRecorded) {
  UsbModuleBed bed;
  UsbDeviceOptions lower;
  // The USB string is lower-case while the identity carries 0x0000ABCD, so the listing and the
  // settings directory must show the upper-case 0000ABCD.
  lower.serialText = "0000abcd";
  bed.AddModule(bench(0x0000ABCD, 4), lower);
  const size_t held = bed.AddModule(identity(0x11223344, 8));
  // A module whose interface is held lists as error 25 and must get no settings directory, unlike
  // the lower-case one.
  bed.SetInterfaceBusy(held, true);

  TempDir home;
  ProcessOptions options;
  options.timeoutMs = 60000;
  const ProcessResult r = RunUpdater({"-i", home.path(), "-D"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("    0000ABCD  04       04      Shuttle        2.12.1 (      1300)         Bench\n"),
            std::string::npos)
      << r.out;
  // An error row here would mean the lower-case string had been refused as a busy device.
  EXPECT_EQ(r.out.find("0000ABCD  [Error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    11223344  [Error (25): Is someone else connected to this device?]\n"), std::string::npos)
      << r.out;

  // Recorded under the number, as the store names devices; the module it could not read is not.
  const auto recorded = ReadSettings(home / "updater/0000ABCD/.settings");
  // The count check keeps at() from throwing; a missing key reads as empty and fails the
  // comparison.
  EXPECT_EQ(recorded.count("LAST_SEEN_MODEL") ? recorded.at("LAST_SEEN_MODEL") : "", "5 Shuttle");
  EXPECT_EQ(recorded.count("LAST_SEEN_TRANSPORT") ? recorded.at("LAST_SEEN_TRANSPORT") : "", "USB");
  EXPECT_EQ(recorded.count("LAST_SEEN_ADDRESS") ? recorded.at("LAST_SEEN_ADDRESS") : "", "04");
  // Exactly one directory: the held module at 11223344 is not recorded.
  EXPECT_EQ(ListDirectory(home / "updater"), std::vector<std::string>{"0000ABCD"});
}

TEST(UsbSerialCase, ALowerCaseSerialStringModuleIsUpdated) {
  UsbModuleBed bed;
  UsbDeviceOptions lower;
  lower.serialText = "40f5849a";
  const size_t module = bed.AddModule(bench(0x40F5849A, 4), lower);
  // The simulated module reboots into build 1400, version 2.13.0, which is the version line
  // expected at 477.
  bed.With(module, [](ModuleCore& core) {
    modulesim::UpgradeOptions o = core.Upgrade().Options();
    o.rebootBuild = 1400;
    o.rebootVersion = aVersion_Pack(2, 13, 0);
    core.Upgrade().SetOptions(o);
  });
  TempDir home;
  birdsim::BirdImage image;
  image.Loader(0x10000000, birdsim::CodeLikeBytes(300, 1))
      .Firmware(0, birdsim::CodeLikeBytes(3000, 2))
      .Info(1400, "2.13.0", 0x40F5849A, "Shuttle");
  const std::string file = home / "new.bird";
  image.WriteTo(file);

  ProcessOptions options;
  options.timeoutMs = 60000;
  options.fastRetries = true;
  // The device is named in upper case although its USB string is lower-case, so this open must
  // match the string regardless of case.
  const ProcessResult r = RunUpdater({"-i", home.path(), "-U", "-d", "40F5849A", "-f", file}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Failed to connect"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\n40F5849A runs build 1400 (2.13.0)\n"), std::string::npos) << r.out;
  // The region from flashStart over FlashExtent must equal the image's expected flash with this
  // serial written in.
  const std::string flash = bed.With(module, [](ModuleCore& core) {
    const auto& u = core.Upgrade();
    const auto bytes = u.Flash(u.Options().flashStart, u.FlashExtent());
    return std::string(bytes.begin(), bytes.end());
  });
  EXPECT_EQ(flash, ExpectedFlash(file, 0x40F5849A)) << "the module holds the new firmware";
}
