// -C -f FILE of the real program: what it shows of a BIRD file, why a broken one is refused, and
// with -d whether an update would take the file for that device.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/BirdWriter.h"
#include "support/Process.h"

namespace fs = std::filesystem;
using birdsim::BirdImage;
using birdsim::Breakage;

namespace {

// Standard output of every run in these tests is expected to begin with this banner.
const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";

// A generic image: the serial number goes in at update time.
BirdImage generic() {
  BirdImage image;
  // Five blocks in this order: loader, firmware with flags 1, serial-number offsets, information
  // with serial 0, and start address. The first test expects exactly these.
  image.Loader(0x20000000, birdsim::CodeLikeBytes(64, 1))
      .Firmware(0x08000000, birdsim::CodeLikeBytes(256, 2), 1)
      .Offsets(0x08000008, 0x08000020)
      .Info(1300, "2.11.0", 0, "Shuttle")
      .StartAddress(0x20000400);
  return image;
}

// A file made for device 40F5849A alone.
BirdImage for_one_device() {
  BirdImage image;
  // There is no offsets block, and the information block carries serial 40F5849A. The checker
  // reports this file as made for that one device.
  image.Loader(0x20000000, birdsim::CodeLikeBytes(32, 3))
      .Firmware(0x08000000, birdsim::CodeLikeBytes(128, 4))
      .Info(1200, "2.10.3", 0x40F5849A, "Shuttle");
  return image;
}

// The last four bytes of the written image, read big-endian, are the checksum the checker must
// print. For example, trailing bytes 12 34 56 78 give 0x12345678. The image must hold at least
// four bytes.
uint32_t image_checksum(const BirdImage& image) {
  const birdsim::Bytes bytes = image.Image();
  const size_t n = bytes.size();
  return uint32_t{bytes[n - 4]} << 24 | uint32_t{bytes[n - 3]} << 16 | uint32_t{bytes[n - 2]} << 8 | bytes[n - 1];
}

// Each test gets a fresh temporary directory. run puts "-i" and that directory ahead of the
// arguments, so the program's store is that directory.
struct CheckBird : testing::Test {
  TempDir dir;
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", dir.path()});
    return RunUpdater(args);
  }
  std::string write(const BirdImage& image, const std::string& name, Breakage breakage = Breakage::None) {
    const std::string path = dir / name;
    image.WriteTo(path, breakage);
    return path;
  }
  // Fakes the store after a device was seen: updater/SERIAL/.settings holding one LAST_SEEN_MODEL
  // line.
  void seen_as(const std::string& serial, const std::string& model) {
    fs::create_directories(dir / ("updater/" + serial));
    WriteFile(dir / ("updater/" + serial + "/.settings"), "LAST_SEEN_MODEL=" + model + "\n");
  }
};

}  // namespace

// Loader and firmware blocks count a four-byte load address on top of their code, so 64 and 256
// code bytes show as 68 and 260. The offsets block holds two four-byte addresses, 8 bytes.
TEST_F(CheckBird, ShowsWhatAGoodFileSaysOfItselfAndItsBlocks) {
  const BirdImage image = generic();
  const std::string path = write(image, "generic.bird");
  const ProcessResult r = run({"-C", "-f", path});
  char checksum[64];
  // The expected checksum line is built from the image itself, so it follows whatever bytes the
  // writer produced.
  std::snprintf(checksum, sizeof checksum, "Image checksum: %08X\n", image_checksum(image));
  EXPECT_EQ(r.out, kVersion + "Checking BIRD file " + path + "\n" +
                       "Format version: 0101\n"
                       "Build: 1300\n"
                       "Version: 2.11.0\n"
                       "Serial number: 00000000\n"
                       "Model: Shuttle\n" +
                       checksum +
                       "Blocks: 5\n"
                       "Block 1: type 0 (loader), address 0x20000000, 68 bytes, flags 0\n"
                       "Block 2: type 1 (firmware), address 0x08000000, 260 bytes, flags 1\n"
                       "Block 3: type 2 (serial-number offsets), no address, 8 bytes, flags 0\n"
                       "Block 4: type 4 (information), no address, 64 bytes, flags 0\n"
                       "Block 5: type 5 (start address), no address, 4 bytes, flags 0\n"
                       "Serial-number offsets: serial number at 0x08000008, descriptor at 0x08000020\n"
                       "The BIRD file is valid\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // A file for one device names it; one without an information block says so.
  const ProcessResult one = run({"-C", "-f", write(for_one_device(), "one.bird")});
  // A find rather than an exact match: only the lines in which these files differ from the generic
  // one are checked.
  EXPECT_NE(one.out.find("Serial number: 40F5849A\nModel: Shuttle\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("Serial-number offsets: none (the file is made for one device)\n"), std::string::npos);
  EXPECT_EQ(one.status, 0);
  // A file with just one firmware block at address 0 is still valid; the checker only notes that
  // the information block is missing.
  BirdImage bare;
  bare.Firmware(0, birdsim::CodeLikeBytes(16, 5));
  const ProcessResult none = run({"-C", "-f", write(bare, "bare.bird")});
  EXPECT_NE(none.out.find("Information block: none (no build, version, serial number or model)\n"), std::string::npos)
      << none.out;
  EXPECT_EQ(none.status, 0);
}

// Every breakage must end with status 1 and one error line that begins with the loader's reason.
// Standard output must stop after the "Checking" line and never reach the verdict.
TEST_F(CheckBird, ABrokenFileIsRefusedWithTheReasonTheLoaderFound) {
  const struct {
    Breakage breakage;
    std::string reason;
  } cases[] = {
      {Breakage::BadSignature, "it does not begin with the signature \"bird\""},
      {Breakage::ZeroVersion, "its format version 0100 has a zero byte"},
      {Breakage::TruncatedStream, "its firmware image does not unpack (zlib error -"},
      {Breakage::ExpandsTooMuch,
       "its firmware image does not unpack (zlib error -5: larger than 8 times the packed image, or cut short)"},
      {Breakage::CountOffByOne, "the image declares 6 blocks but holds 5"},
      {Breakage::BlockOverrun, "block 5 (type 5) claims 20 bytes, but only 8 are left in the image"},
      {Breakage::ShortLoader, "loader block 1 has 2 bytes, too few for its 4-byte load address"},
  };
  for (const auto& c : cases) {
    const std::string path = write(generic(), "broken.bird", c.breakage);
    const ProcessResult r = run({"-C", "-f", path});
    // The trace indexes BreakageNames by the enum's value, so that list must follow the enum's
    // order.
    SCOPED_TRACE(birdsim::BreakageNames()[static_cast<size_t>(c.breakage)]);
    EXPECT_EQ(r.status, 1);
    // rfind(x, 0) == 0 holds only when the text begins with x. This is why a reason can be a
    // prefix, as the truncated-stream case is, ending before its zlib error number.
    EXPECT_EQ(r.err.rfind("The BIRD file is not valid: " + c.reason, 0), 0u) << r.err;
    // The only newline is the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line: " << r.err;
    EXPECT_EQ(r.out.rfind(kVersion + "Checking BIRD file " + path + "\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("The BIRD file is valid"), std::string::npos) << r.out;
  }

  // These are whole messages. The open failure carries the system's text, and four signature bytes
  // fall short of the six-byte header.
  const ProcessResult missing = run({"-C", "-f", dir / "nothing-here.bird"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "The BIRD file is not valid: it cannot be opened (No such file or directory)\n");
  WriteFile(dir / "short.bird", "bird");
  EXPECT_EQ(run({"-C", "-f", dir / "short.bird"}).err,
            "The BIRD file is not valid: it is shorter than the 6-byte header\n");
}

// With -d, -C adds a verdict for that device after the file check, using the model recorded in the
// store.
TEST_F(CheckBird, WithADeviceSaysWhetherAnUpdateWouldTakeTheFile) {
  const std::string one = write(for_one_device(), "one.bird");
  const std::string any = write(generic(), "generic.bird");
  BirdImage loaderOnly;
  // Holds a loader and an information block but no firmware. The file itself is valid, yet no
  // update takes it, even with -OVERRIDE.
  loaderOnly.Loader(0x20000000, birdsim::CodeLikeBytes(32, 6)).Info(1, "1.0.0", 0x40F5849A, "Shuttle");
  const std::string noFirmware = write(loaderOnly, "loader.bird");

  // Before -D has seen the device its model is not known: the serial number is still checked.
  const ProcessResult unknown = run({"-C", "-f", one, "-d", "40F5849A"});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_NE(unknown.out.find("Serial number: the file is made for 40F5849A\n"
                             "The model of device 40F5849A is not known: run -D to record it\n"
                             "-U would take this file for device 40F5849A if it is a Shuttle\n"),
            std::string::npos)
      << unknown.out;
  EXPECT_FALSE(fs::exists(dir / "updater/40F5849A")) << "-C only reads the store";

  // A one-device file is refused for another serial or for another recorded model. A generic file
  // is taken with -OVERRIDE even for a device seen as another model.
  const struct {
    std::string file;
    std::string device;
    std::string seen;  // LAST_SEEN_MODEL, or empty for none
    std::vector<std::string> extra;
    int status;
    std::string line;  // the last line, on standard output for 0 and standard error for 1
  } cases[] = {
      {one, "40F5849A", "5 Shuttle", {}, 0, "-U would take this file for device 40F5849A\n"},
      {one, "2181F0EE", "5 Shuttle", {}, 1,
       "-U would not take this file for device 2181F0EE: the file is made for serial number 40F5849A\n"},
      {one, "40F5849A", "9 Spindle", {}, 1,
       "-U would not take this file for device 40F5849A: the file is for model Shuttle, the device was last seen "
       "as 9 Spindle\n"},
      {any, "2181F0EE", "5 Shuttle", {}, 0, "-U would take this file for device 2181F0EE\n"},
      {any, "2181F0EE", "9 Spindle", {"-OVERRIDE"}, 0, "-U would take this file for device 2181F0EE\n"},
      {noFirmware, "40F5849A", "5 Shuttle", {"-OVERRIDE"}, 1,
       "-U would not take this file for device 40F5849A: it holds no firmware blocks\n"},
  };
  // seen_as rewrites the device's .settings on each pass, so every case sees only its own model
  // even when the serial repeats.
  for (const auto& c : cases) {
    seen_as(c.device, c.seen);
    std::vector<std::string> args = {"-C", "-f", c.file, "-d", c.device};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = run(args);
    SCOPED_TRACE(c.file + " " + c.device + " seen as " + c.seen);
    EXPECT_EQ(r.status, c.status);
    // A yes ends standard output. A no is the whole of standard error. In both cases the file
    // check still reports the file valid.
    const std::string& shown = c.status == 0 ? r.out : r.err;
    ASSERT_GE(shown.size(), c.line.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - c.line.size()), c.line) << shown;
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.line);
    }
    EXPECT_NE(r.out.find("The BIRD file is valid\n"), std::string::npos) << r.out;
  }
}

// Without -f there is nothing to check, so the banner is the whole output.
TEST_F(CheckBird, WithoutAFileTheCommandOnlyPreparesTheStore) {
  const ProcessResult r = run({"-C"});
  EXPECT_EQ(r.out, kVersion);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // -C comes after the commands that were there before it: -L runs, the check does not.
  const ProcessResult both = run({"-L", "-C", "-f", write(generic(), "g.bird"), "-d", "40F5849A"});
  EXPECT_EQ(both.out, kVersion + "No builds found for device [40F5849A]\n");
  EXPECT_EQ(both.status, 0);
}
