// i.MX recovery end to end: the real updater against a simulated module in serial download
// mode (its ROM on HID through the emulated bus, or on a pseudo-terminal), the recovery loader
// it starts on the emulated USB bus, and the local update server. Also the HID client's own
// exchanges with the ROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "sim/BirdWriter.h"
#include "sim/ImxBed.h"
#include "sim/LocalUpdateServer.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "tessaloom/common/aVersion.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kModuleSerial = 0x40F5849A;
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kStart = 0x20000400;
const char kFingerprintLine[] = "[ 99AABBCC 55667788 11223344 0A0B0C0D ]";
// Short waits between tries to find the loader (the test clock, at this factor); the product
// waits a second.
const std::string kFastRetries = "TESSALOOM_TEST_CLOCK_SCALE=0.02";

Bytes loaderPayload() { return birdsim::CodeLikeBytes(3000, 7); }
Bytes firmware1() { return birdsim::CodeLikeBytes(5000, 2); }
Bytes firmware2() { return birdsim::CodeLikeBytes(700, 3); }

// The server's catalogue: the recovery loader stored for DEADDEAD, the module's build, and the
// chip's fingerprint pointing at both.
struct World {
  TempDir dir;
  std::unique_ptr<updatesim::LocalUpdateServer> server;

  World() {
    birdsim::BirdImage loader;
    loader.Info(900, "1.0.0", 0xDEADDEAD, "XYZ").Loader(kLoaderAddress, loaderPayload()).StartAddress(kStart);
    loader.WriteTo(dir / "loader.bird");
    birdsim::BirdImage module;
    module.Info(1300, "2.12.1", kModuleSerial, "XYZ")
        .Loader(0x10000000, birdsim::CodeLikeBytes(64, 1))
        .Firmware(0x0000, firmware1())
        .Firmware(0x2000, firmware2());
    module.WriteTo(dir / "fw.bird");
    updatesim::Catalogue c;
    updatesim::Device recovery;
    recovery.model = "XYZ";
    recovery.firmware = "recovery";
    recovery.latest = 900;
    recovery.builds[900] = {"1.0.0", dir / "loader.bird"};
    c.devices[0xDEADDEAD] = recovery;
    updatesim::Device device;
    device.model = "XYZ";
    device.firmware = "fw";
    device.latest = 1300;
    device.builds[1300] = {"2.12.1", dir / "fw.bird"};
    c.devices[kModuleSerial] = device;
    c.fingerprints["99AABBCC 55667788 11223344 0A0B0C0D"] = {kModuleSerial, 1300};
    server = std::make_unique<updatesim::LocalUpdateServer>(c);
  }

  // The flow's own log lines (application, updater, upgrade protocol) come with a failure.
  static constexpr const char* kFlowLog = "0x10401";
  // The same without the application's: what is left of it on standard error is the console's.
  static constexpr const char* kFlowLogButApplication = "0x401";

  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {},
                    const std::string& logMask = kFlowLog) {
    args.insert(args.end(), {"-i", dir / "home", "-u", server->Url(), "-X", logMask});
    ProcessOptions options;
    options.env = std::move(env);
    options.env.push_back("http_proxy");
    options.env.push_back("HTTP_PROXY");
    options.timeoutMs = 60000;
    options.fastRetries = std::any_of(options.env.begin(), options.env.end(), [](const std::string& e) {
      return e.rfind("TESSALOOM_TEST_CLOCK_SCALE=", 0) == 0;
    });
    return RunUpdater(args, options);
  }
};

// A serial ROM takes bytes as fast as a real line at 115200 bit/s carries them. Once the loader
// has rebooted into the whole image, the module comes up on the bus running it.
imxsim::ImxBedOptions bedOptions(bool hid) {
  imxsim::ImxBedOptions o;
  o.hid = hid;
  if (!hid) o.line.bitsPerSecond = 115200;
  modulesim::ModuleIdentity module;
  module.serial = kModuleSerial;
  module.model = 5;
  o.recovered = module;
  o.upgrade.rebootBuild = 1300;
  o.upgrade.rebootVersion = aVersion_Pack(2, 12, 1);
  return o;
}

// The caller's error line, whole: not a log line that happens to contain it. (A log line
// that ends in a backspace, not a line end, may stand right before it.)
bool hasLine(const std::string& text, const std::string& line) {
  for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\b') return true;
  return false;
}

Bytes expectedFlash() {
  Bytes flash(0x2000 + 700, 0xFF);
  const Bytes a = firmware1(), b = firmware2();
  std::copy(a.begin(), a.end(), flash.begin());
  std::copy(b.begin(), b.end(), flash.begin() + 0x2000);
  return flash;
}

}  // namespace

TEST(UsbSdp, HidExchangesWithTheRom) {
  imxsim::ImxBed bed(bedOptions(true));
  SDPLoader loader;
  loader.setLoader(std::make_unique<HID_SDPLoader>(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID));
  ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
  const Bytes data = birdsim::CodeLikeBytes(2500, 9);
  EXPECT_EQ(loader.writeLoader(data, kLoaderAddress), SDPLoader::SDP_OK);
  EXPECT_EQ(bed.WithRom([](imxsim::SdpRom& rom) { return rom.Memory(kLoaderAddress, 2500); }), data);
  // Whole reports, report number first: status check, write command, 1024 + 1024 + 452 bytes.
  std::vector<size_t> sizes;
  for (const Bytes& report : bed.Hid()->Written()) sizes.push_back(report.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{17, 17, 1025, 1025, 453}));
  uint64_t fingerprint = 0;
  EXPECT_EQ(loader.getFingerprint(fingerprint), SDPLoader::SDP_OK);
  EXPECT_EQ(fingerprint, 0x5566778811223344ull);
  // A report left over from before is not taken for the answer to the next command.
  bed.WithRom([](imxsim::SdpRom& r) { r.SetFault(imxsim::SdpFault::Silent); });
  Bytes stale(65, 0);
  stale[0] = 4;
  bed.Hid()->InjectReport({3, 0x56, 0x78, 0x78, 0x56});
  bed.Hid()->InjectReport(stale);
  EXPECT_EQ(loader.writeLoader(data, kLoaderAddress + 0x1000), SDPLoader::SDP_NO_ANSWER);
  bed.WithRom([](imxsim::SdpRom& r) { r.SetFault(imxsim::SdpFault::None); });
  loader.startLoader(kLoaderAddress);
  EXPECT_TRUE(bed.WithRom([](imxsim::SdpRom& rom) { return rom.Running(); }));
  // Every report and every command of the client was one the ROM takes.
  EXPECT_EQ(bed.Hid()->MalformedReports(), 0u);
  EXPECT_EQ(bed.WithRom([](imxsim::SdpRom& rom) { return rom.MalformedCommands(); }), 0u);
}

// The ROM takes report 1 as exactly one command and report 2 as 1 to 1024 bytes of data; within
// a command, the format byte is the command's and bytes 11 to 15 are zero. Anything else is
// refused (a report) or left unanswered (a command), and counted.
TEST(UsbSdp, TheHidRomRefusesReportsAndCommandsNotAsTheProtocolWritesThem) {
  imxsim::ImxBed bed(bedOptions(true));
  HID_SDPLoader port(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
  ASSERT_TRUE(port.init());
  const Bytes status = SDPLoader::CommandPacket(SDPLoader::CMD_ERROR_STATUS, 0, 0, 0);
  Bytes shortCommand(status.begin(), status.end() - 1), longCommand = status, longData(1026, 0), other = status;
  longCommand.push_back(0);
  longData[0] = 2;
  other[0] = 5;
  for (const Bytes& report : {shortCommand, longCommand, longData, Bytes{2}, other})
    EXPECT_LT(port.writeData(report), 0) << report.size() << " bytes, report " << int(report[0]);
  EXPECT_EQ(bed.Hid()->MalformedReports(), 5u);

  Bytes badFormat = status, reserved = status, data = status,
        readWithoutFormat = SDPLoader::CommandPacket(SDPLoader::CMD_READ_REGISTER, 0x401F4410, 0, 4);
  badFormat[7] = 0x20;
  reserved[16] = 1;
  data[13] = 1;
  for (const Bytes& command : {badFormat, reserved, data, readWithoutFormat}) {
    ASSERT_EQ(port.writeData(command), 17);
    Bytes reply;
    EXPECT_EQ(port.readData(reply, 100), 0) << "answered a malformed command";
  }
  EXPECT_EQ(bed.WithRom([](imxsim::SdpRom& rom) { return rom.MalformedCommands(); }), 4u);
  // The same ROM still answers a command as it should be.
  ASSERT_EQ(port.writeData(status), 17);
  Bytes reply;
  EXPECT_EQ(port.readData(reply, 100), 70);
}

TEST(UsbSdp, HidFaultsEndInTheirCodes) {
  const struct {
    imxsim::SdpFault fault;
    int expected;
  } cases[] = {
      {imxsim::SdpFault::Silent, SDPLoader::SDP_NO_ANSWER},
      {imxsim::SdpFault::AnswerDuringData, SDPLoader::SDP_ABORTED},
      {imxsim::SdpFault::BadFinalStatus, SDPLoader::SDP_NOT_COMPLETE},
      {imxsim::SdpFault::ShortReply, SDPLoader::SDP_NO_ANSWER},
      {imxsim::SdpFault::StaleReply, SDPLoader::SDP_NO_ANSWER},
      {imxsim::SdpFault::Chatter, SDPLoader::SDP_NO_ANSWER},
  };
  imxsim::ImxBed bed(bedOptions(true));
  for (const auto& c : cases) {
    bed.WithRom([&](imxsim::SdpRom& r) { r.SetFault(c.fault); });
    SDPLoader loader;
    loader.setLoader(std::make_unique<HID_SDPLoader>(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    const auto started = Clock::now();
    EXPECT_EQ(loader.writeLoader(birdsim::CodeLikeBytes(5000, 1), kLoaderAddress), c.expected) << int(c.fault);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << int(c.fault);
  }
  // Only the write whose final status was bad ever completed inside the ROM.
  EXPECT_EQ(bed.WithRom([](imxsim::SdpRom& rom) { return rom.Writes().size(); }), 1u);
}

void fingerprintComesFromTheRecoveryLoader(bool hid) {
  World world;
  imxsim::ImxBed bed(bedOptions(hid));
  const ProcessResult r = world.Run({"-N", "-s", bed.Port()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
  // The stored recovery loader went into RAM whole and was started where its file says.
  // (The reset below clears the ROM's RAM; what it took stays on record.)
  const auto writes = bed.WithRom([](imxsim::SdpRom& rom) { return rom.Writes(); });
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kLoaderAddress);
  EXPECT_EQ(writes[0].bytes, loaderPayload());
  const auto commands = bed.WithRom([](imxsim::SdpRom& rom) { return rom.Commands(); });
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().type, 0x0B);
  // Over serial at most one command of garbage (the LPC probe's) came before ours, and every
  // one of ours arrived aligned.
  const size_t ours = !hid && commands[0].type != SDPLoader::CMD_ERROR_STATUS ? 1 : 0;
  ASSERT_GT(commands.size(), ours);
  for (size_t i = ours; i < commands.size(); ++i) {
    const uint8_t t = commands[i].type;
    EXPECT_TRUE(t == SDPLoader::CMD_ERROR_STATUS || t == SDPLoader::CMD_WRITE_FILE || t == SDPLoader::CMD_JUMP_ADDRESS)
        << i << ": " << int(t);
  }
  EXPECT_EQ(commands.back().address, kStart);
  EXPECT_EQ(bed.LoaderStarts(), 1u);
  // -N resets the chip afterwards: it is back in its ROM for the next run.
  EXPECT_TRUE(Eventually([&] { return bed.Resets() == 1; }));
  EXPECT_TRUE(Eventually([&] { return !bed.WithRom([](imxsim::SdpRom& rom) { return rom.Running(); }); }));
  if (!hid) {
    EXPECT_EQ(bed.HostSpeed(), 115200u);
  }
}

void recoverWritesTheServersBuildIntoTheModule(bool hid) {
  World world;
  imxsim::ImxBed bed(bedOptions(hid));
  const ProcessResult r = world.Run({"-U", "-t", "RECOVER", "-s", bed.Port()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n40F5849A runs build 1300 (2.12.1)\n"), std::string::npos) << r.out;
  EXPECT_EQ(bed.Flash(0, 0x2000 + 700), expectedFlash());
  EXPECT_EQ(bed.LoaderStarts(), 1u);
}

// After the recovery loader rebooted, the module is found under its own serial number and asked
// what it runs: only the file's build makes the recovery a success.
TEST(ImxRecovery, TheRecoveredModuleIsAskedWhatItRuns) {
  struct Case {
    const char* what;
    bool comesBack;
    uint32_t build;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"the module runs the file's build", true, 1300, 0, "40F5849A runs build 1300 (2.12.1)"},
      {"the module runs another build", true, 1299, 1,
       "Recovery failed while checking the new build: module 40F5849A runs build 1299 (2.12.1) after its reboot, not "
       "build 1300"},
      {"the module never comes back", false, 1300, 1,
       "Recovery failed while checking the new build: module 40F5849A did not come back within 30 s after its reboot"},
  };
  World world;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    imxsim::ImxBedOptions options = bedOptions(true);
    options.upgrade.rebootBuild = c.build;
    if (!c.comesBack) options.recovered.reset();
    imxsim::ImxBed bed(options);
    // Fast enough that the 30 s a module has to come back pass in 3 s, slow enough that the
    // loader, which takes its time to appear, is still looked for long enough.
    const ProcessResult r = world.Run({"-U", "-t", "RECOVER", "-s", bed.Port()}, {"TESSALOOM_TEST_CLOCK_SCALE=0.1"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(hasLine(c.status == 0 ? r.out : r.err, c.line)) << r.out << r.err;
    EXPECT_EQ(bed.Flash(0, 0x2000 + 700), expectedFlash());
  }
}

TEST(ImxRecovery, FingerprintOverHidComesFromTheRecoveryLoader) { fingerprintComesFromTheRecoveryLoader(true); }
TEST(ImxRecovery, FingerprintOverSerialComesFromTheRecoveryLoader) { fingerprintComesFromTheRecoveryLoader(false); }
TEST(ImxRecovery, RecoverOverHidWritesTheServersBuildIntoTheModule) { recoverWritesTheServersBuildIntoTheModule(true); }
TEST(ImxRecovery, RecoverOverSerialWritesTheServersBuildIntoTheModule) {
  recoverWritesTheServersBuildIntoTheModule(false);
}

TEST(ImxRecoveryFaults, EveryRomFaultFailsCleanlyAndStartsNothing) {
  const imxsim::SdpFault faults[] = {imxsim::SdpFault::Silent,     imxsim::SdpFault::AnswerDuringData,
                                     imxsim::SdpFault::BadFinalStatus, imxsim::SdpFault::ShortReply,
                                     imxsim::SdpFault::StaleReply, imxsim::SdpFault::Chatter};
  World world;
  for (const bool hid : {true, false}) {
    for (const auto fault : faults) {
      imxsim::ImxBedOptions options = bedOptions(hid);
      options.rom.fault = fault;
      imxsim::ImxBed bed(options);
      // Gives up by itself: the run's own limit is only there for a program that never does.
      const ProcessResult r = world.Run({"-U", "-t", "RECOVER", "-s", bed.Port()});
      EXPECT_FALSE(r.timedOut) << hid << int(fault);
      EXPECT_EQ(r.status, 1) << hid << int(fault) << r.out << r.err;
      EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
      EXPECT_EQ(bed.LoaderStarts(), 0u) << hid << int(fault);
    }
  }
}

TEST(ImxRecoveryFaults, ADeviceAnsweringAsDeaddeadBeforeTheLoaderRunsGivesNoFingerprint) {
  World world;
  imxsim::ImxBedOptions options = bedOptions(true);
  options.otherLoaders = 1;
  imxsim::ImxBed bed(options);
  // Why there is no fingerprint goes to the log; the console has the one line of -N.
  for (const bool logged : {false, true}) {
    const ProcessResult r = world.Run({"-N", "-s", "USB"}, {kFastRetries},
                                      logged ? World::kFlowLog : World::kFlowLogButApplication);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(hasLine(r.err, "Got no response from chip")) << r.err;
    EXPECT_EQ(r.err.find("Another device already answers as DEADDEAD") != std::string::npos, logged) << r.err;
    EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
  }
  EXPECT_TRUE(bed.WithRom([](imxsim::SdpRom& rom) { return rom.Commands().empty(); }));
}

TEST(ImxRecoveryFaults, TwoDevicesAnsweringAsTheLoaderGiveNoFingerprint) {
  World world;
  imxsim::ImxBedOptions options = bedOptions(true);
  options.loaderTwins = 1;
  for (const bool logged : {false, true}) {
    imxsim::ImxBed bed(options);
    const ProcessResult r = world.Run({"-N", "-s", "USB"}, {kFastRetries},
                                      logged ? World::kFlowLog : World::kFlowLogButApplication);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(hasLine(r.err, "Got no response from chip")) << r.err;
    EXPECT_EQ(r.err.find("More than one device answers as DEADDEAD") != std::string::npos, logged) << r.err;
    EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
    EXPECT_EQ(bed.LoaderStarts(), 1u);
  }
}

TEST(ImxRecoveryFaults, ALoaderThatNeverEnumeratesFailsInBoundedTime) {
  World world;
  imxsim::ImxBedOptions options = bedOptions(false);
  options.loaderAppears = false;
  imxsim::ImxBed bed(options);
  const ProcessResult r = world.Run({"-N", "-s", bed.Port()}, {kFastRetries});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
  EXPECT_TRUE(bed.WithRom([](imxsim::SdpRom& rom) { return rom.Running(); }));
}

TEST(ImxRecoveryFaults, AnotherChipBehindDeaddeadGetsNoFirmware) {
  World world;
  imxsim::ImxBedOptions options = bedOptions(true);
  options.after = imxsim::AfterFingerprint::SwapChip;
  imxsim::ImxBed bed(options);
  const ProcessResult r = world.Run({"-U", "-t", "RECOVER", "-s", "USB"}, {kFastRetries});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("is not the chip fingerprinted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to transfer firmware"), std::string::npos) << r.err;
  EXPECT_EQ(bed.Flash(0, 0x2000 + 700), Bytes(0x2000 + 700, 0xFF));
}

TEST(ImxRecoveryFaults, ASecondLoaderAfterTheFingerprintGetsNoFirmware) {
  World world;
  imxsim::ImxBedOptions options = bedOptions(true);
  options.after = imxsim::AfterFingerprint::SecondLoader;
  imxsim::ImxBed bed(options);
  const ProcessResult r = world.Run({"-U", "-t", "RECOVER", "-s", "USB"}, {kFastRetries});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("More than one device answers as the module being recovered"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not connect to device"), std::string::npos) << r.err;
  EXPECT_EQ(bed.Flash(0, 0x2000 + 700), Bytes(0x2000 + 700, 0xFF));
}

TEST(ImxRecoveryFaults, ALoaderBlockWithoutItsAddressIsRefusedBeforeTheChipIsTouched) {
  World world;
  birdsim::BirdImage file;
  file.Info(1300, "2.12.1", kModuleSerial, "XYZ")
      .Loader(kLoaderAddress, loaderPayload())
      .Raw(0, {0x20, 0x00})
      .Firmware(0, firmware1());
  file.WriteTo(world.dir / "short.bird");
  imxsim::ImxBed bed(bedOptions(true));
  const ProcessResult r = world.Run(
      {"-U", "-t", "RECOVER", "-s", "USB", "-f", world.dir / "short.bird", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
  EXPECT_TRUE(bed.WithRom([](imxsim::SdpRom& rom) { return rom.Commands().empty(); }));
}

TEST(ImxRecovery, RecoverFromAFileWhoseLoaderAnswersWithTheModulesOwnSerial) {
  World world;
  birdsim::BirdImage file;
  file.Info(1300, "2.12.1", kModuleSerial, "XYZ")
      .Loader(kLoaderAddress, loaderPayload())
      .StartAddress(kStart)
      .Firmware(0x0000, firmware1())
      .Firmware(0x2000, firmware2());
  file.WriteTo(world.dir / "own.bird");
  imxsim::ImxBedOptions options = bedOptions(false);
  options.loaderSerial = kModuleSerial;
  imxsim::ImxBed bed(options);
  const ProcessResult r =
      world.Run({"-U", "-t", "RECOVER", "-s", bed.Port(), "-f", world.dir / "own.bird", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed.Flash(0, 0x2000 + 700), expectedFlash());
  // The file named the firmware: the server was not asked which build belongs to the chip.
  for (const std::string& request : world.server->Requests()) EXPECT_EQ(request.find("op=fix"), std::string::npos);
}
