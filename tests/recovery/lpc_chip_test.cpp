// updater -N and -U -t RECOVER against the simulated LPC boot ROM on a pseudo-terminal: the
// fingerprint line, a recovery from the local update server or from a file, the rate, images
// refused before the flash is touched, and faults that end in a clean failure after which the
// chip can still be recovered.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/BirdWriter.h"
#include "sim/LocalUpdateServer.h"
#include "sim/LpcIspPty.h"
#include "support/Process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Blocks = std::vector<std::pair<uint32_t, birdsim::Bytes>>;

constexpr std::array<uint32_t, 4> kFingerprint = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kBuild = 1500;
const char kNowhere[] = "http://127.0.0.1:9/cgi/u";

// Sector 0 split over two chunks' worth, a block in the 4 KB sectors and one in the 32 KB ones.
Blocks standard_blocks() {
  return {{0x00000, birdsim::CodeLikeBytes(5000, 11)},
          {0x03000, birdsim::CodeLikeBytes(1028, 12)},
          {0x10000, birdsim::CodeLikeBytes(300, 13)}};
}

struct LpcRecoverCommand : testing::Test {
  // A recovery image for the chip: the blocks encoded with its fingerprint, then the end marker.
  std::string Image(const Blocks& blocks, const std::string& name = "recovery.bird", bool marker = true,
                    const std::array<uint32_t, 4>& key = kFingerprint) {
    birdsim::BirdImage image;
    image.Info(kBuild, "2.12.0", kSerial, "Shuttle");
    for (const auto& [address, payload] : blocks) image.Firmware(address, payload);
    if (marker) image.Firmware(0, {0xDE, 0xAD, 0xBE, 0xEF});
    image.EncodeFor(key);
    const std::string path = dir / name;
    image.WriteTo(path);
    return path;
  }
  // The flash the image leaves: the image writer fills in the boot checksum of the vectors at 0.
  static birdsim::Bytes Flash(const Blocks& blocks) {
    birdsim::Bytes flash(lpcsim::LpcIspCore::kFlashSize, 0xFF);
    for (const auto& [address, payload] : blocks) {
      const birdsim::Bytes written = address == 0 ? birdsim::WithLpcBootChecksum(payload) : payload;
      std::copy(written.begin(), written.end(), flash.begin() + address);
    }
    return flash;
  }
  // Any server request goes to a port on this machine nothing listens on, unless -u names one.
  ProcessResult Updater(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "-u") == args.end()) args.insert(args.end(), {"-u", kNowhere});
    args.insert(args.begin(), {"-i", dir.path()});
    ProcessOptions options;
    options.timeoutMs = 60000;
    const auto started = Clock::now();
    ProcessResult r = RunUpdater(args, options);
    lastRunMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return r;
  }
  ProcessResult Recover(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-U", "-t", "RECOVER", "-s", chip.Path(), "-f", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return Updater(args);
  }
  void Fault(const std::string& rule) {
    const auto [key, fault] = lpcsim::ParseFault(rule);
    chip.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, fault); });
  }
  template <class F>
  auto Chip(F f) {
    return chip.With(f);
  }
  birdsim::Bytes ChipFlash() {
    return chip.With([](lpcsim::LpcIspCore& c) { return c.Flash(); });
  }

  TempDir dir;
  lpcsim::LpcIspPty chip;
  long long lastRunMs = 0;
};

}  // namespace

TEST_F(LpcRecoverCommand, FingerprintLineFromTheChip) {
  const ProcessResult r = Updater({"-N", "-s", chip.Path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n[ 0A0B0C0D 11223344 55667788 99AABBCC ]\n"), std::string::npos) << r.out;
  EXPECT_EQ(Chip([](lpcsim::LpcIspCore& c) { return c.SyncBaud(); }), 115200u);
  // Read again from the chip that the first run left in command mode. It keeps the rate it was
  // synchronised at: at another rate it hears only noise, and no fingerprint comes of that.
  const ProcessResult again = Updater({"-N", "-s", chip.Path()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("[ 0A0B0C0D 11223344 55667788 99AABBCC ]"), std::string::npos);
  const ProcessResult other = Updater({"-N", "-s", chip.Path(), "-o", "57600"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Got no response from chip\n"), std::string::npos) << other.err;
  EXPECT_GT(Chip([](lpcsim::LpcIspCore& c) { return c.Garbled(); }), 0u);
}

// With --json the fingerprint is the document's, and standard output holds nothing else.
TEST_F(LpcRecoverCommand, TheFingerprintAsAJsonDocument) {
  const ProcessResult r = Updater({"-N", "-s", chip.Path(), "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"fingerprint\": {\n"
            "    \"ok\": true,\n"
            "    \"words\": [\n"
            "      \"0A0B0C0D\",\n"
            "      \"11223344\",\n"
            "      \"55667788\",\n"
            "      \"99AABBCC\"\n"
            "    ]\n"
            "  },\n"
            "  \"status\": 0\n"
            "}\n");
  EXPECT_NE(r.err.find("[ 0A0B0C0D 11223344 55667788 99AABBCC ]\n"), std::string::npos) << r.err;
}

// No fingerprint is made up from what a wrong, silent or chattering port sends.
TEST_F(LpcRecoverCommand, NoFingerprintFromNoiseSilenceOrBadLines) {
  for (const char* fault : {"?=chatter", "?=silence*50", "N=non-numeric:2", "N=missing-lines:3", "N=cr-only",
                            "?=noise", "N=code:19"}) {
    SCOPED_TRACE(fault);
    lpcsim::LpcIspPty port;
    const auto [key, f] = lpcsim::ParseFault(fault);
    port.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, f); });
    const ProcessResult r = Updater({"-N", "-s", port.Path()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
    EXPECT_LT(lastRunMs, 20000);
    port.With([](lpcsim::LpcIspCore& core) { core.StopChatter(); });
  }
}

// Where no LPC boot loader answers, the port may hold a serial download ROM that takes fixed
// 16-byte commands: what the LPC attempt wrote is padded to a whole number of them before the
// port is let go, so the ROM takes the next command whole.
TEST_F(LpcRecoverCommand, TheAttemptOnAPortWhereNoBootLoaderAnswersEndsOnASixteenByteBoundary) {
  // Silence gets the question mark and the line end of the check for a boot loader already in
  // command mode; a wrong answer gets the question mark alone.
  const std::string zeros(16, '\0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"?=silence", "?\r\n" + zeros.substr(3)}, {"?=chatter", "?" + zeros.substr(1)}, {"?=noise", "?" + zeros.substr(1)}};
  for (const auto& [fault, attempt] : cases) {
    SCOPED_TRACE(fault);
    lpcsim::LpcIspPty port;
    const auto [key, f] = lpcsim::ParseFault(fault);
    port.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, f); });
    const ProcessResult r = Updater({"-N", "-s", port.Path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    port.With([](lpcsim::LpcIspCore& core) { core.StopChatter(); });
    ASSERT_TRUE(port.WaitHeard(5000));
    const std::string heard = port.With([](lpcsim::LpcIspCore& core) { return core.Heard(); });
    // The i.MX attempt that follows finds no recovery loader to send (no server answers).
    EXPECT_EQ(heard, attempt) << testing::PrintToString(heard);
  }
}

// A chip whose boot loader answered the handshake is an LPC part, whatever it does next: a
// failed identifier read ends the fingerprint there, and no i.MX recovery loader is fetched or
// sent to it. Once the fault wears off, the next run reads the fingerprint.
TEST_F(LpcRecoverCommand, AChipThatSynchronisedIsNeverTakenForAnotherFamily) {
  birdsim::BirdImage loader;
  loader.Info(900, "1.0.0", 0xDEADDEAD, "Shuttle").Loader(0x20000000, birdsim::CodeLikeBytes(3000, 7));
  loader.WriteTo(dir / "loader.bird");
  updatesim::Catalogue catalogue;
  updatesim::Device recovery;
  recovery.model = "Shuttle";
  recovery.firmware = "recovery";
  recovery.latest = 900;
  recovery.builds[900] = updatesim::Build{"1.0.0", dir / "loader.bird"};
  catalogue.devices[0xDEADDEAD] = recovery;
  updatesim::LocalUpdateServer server(catalogue);

  for (const char* fault : {"N=code:1", "N=missing-lines:2", "N=silence"}) {
    SCOPED_TRACE(fault);
    lpcsim::LpcIspPty fresh;
    const auto [key, f] = lpcsim::ParseFault(fault);
    fresh.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, f); });
    const ProcessResult r = Updater({"-N", "-s", fresh.Path(), "-u", server.Url()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
    ASSERT_TRUE(fresh.WaitHeard(5000));
    EXPECT_EQ(fresh.With([](lpcsim::LpcIspCore& core) { return core.Heard(); }),
              std::string("?Synchronized\r\n14746\r\nN\r\n"));
    EXPECT_TRUE(server.Requests().empty()) << testing::PrintToString(server.Requests());
    ASSERT_TRUE(fresh.WaitSent(5000));

    const ProcessResult again = Updater({"-N", "-s", fresh.Path(), "-u", server.Url()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("[ 0A0B0C0D 11223344 55667788 99AABBCC ]\n"), std::string::npos) << again.out;
  }
}

TEST_F(LpcRecoverCommand, RecoversFromTheUpdateServer) {
  const Blocks blocks = standard_blocks();
  updatesim::Catalogue catalogue;
  updatesim::Device device;
  device.model = "Shuttle";
  device.firmware = "shuttle";
  device.latest = kBuild;
  device.builds[kBuild] = updatesim::Build{"2.12.0", Image(blocks)};
  catalogue.devices[kSerial] = device;
  catalogue.fingerprints["0A0B0C0D 11223344 55667788 99AABBCC"] = {kSerial, kBuild};
  updatesim::LocalUpdateServer server(catalogue);

  const ProcessResult r = Updater({"-U", "-t", "RECOVER", "-s", chip.Path(), "-u", server.Url()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Recovering firmware with build: 1500\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferring firmware block 1 of 3, 5000 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferring firmware block 3 of 3, 300 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferred 3 blocks, 6328 total bytes\nRebooting Device\nUpdate time: "), std::string::npos)
      << r.out;
  EXPECT_TRUE(ChipFlash() == Flash(blocks));
  EXPECT_TRUE(Chip([](lpcsim::LpcIspCore& c) { return c.Running() && c.GoAddress() == 0; }));
  EXPECT_EQ(Chip([](lpcsim::LpcIspCore& c) { return c.Overprogrammed(); }), 0u);
  // The 5000-byte block goes as 4096 bytes and 904 bytes (a copy of 1024); the chunk in sector 0
  // is copied last.
  const std::vector<uint32_t> copies = Chip([](lpcsim::LpcIspCore& c) { return c.CopyAddresses(); });
  EXPECT_EQ(copies, (std::vector<uint32_t>{0x1000, 0x3000, 0x10000, 0x0000}));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], "/cgi/u?brief=true&fp=0A0B0C0D%2011223344%2055667788%2099AABBCC&op=fix&");
}

TEST_F(LpcRecoverCommand, RecoversFromAFileAtTheRateAskedFor) {
  const Blocks blocks = standard_blocks();
  const std::string file = Image(blocks);
  for (const auto& [asked, set] : std::vector<std::pair<const char*, uint32_t>>{{"57600", 57600}, {"100000", 115200}}) {
    SCOPED_TRACE(asked);
    lpcsim::LpcIspPty fresh;
    const ProcessResult r = Updater({"-U", "-t", "RECOVER", "-s", fresh.Path(), "-f", file, "-o", asked});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recovering from Birdfile: " + file + "\n"), std::string::npos) << r.out;
    fresh.With([&](lpcsim::LpcIspCore& c) {
      EXPECT_TRUE(c.Flash() == Flash(blocks));
      EXPECT_EQ(c.SyncBaud(), set);
      EXPECT_EQ(c.HostBauds(), std::set<uint32_t>{set});
      EXPECT_EQ(c.Garbled(), 0u);
    });
  }
}

// Images that cannot be written as they are go no further than the check: the flash is not
// unlocked, let alone erased.
TEST_F(LpcRecoverCommand, ABadImageIsRefusedBeforeTheFlashIsTouched) {
  const birdsim::Bytes kb = birdsim::CodeLikeBytes(1024, 3);
  struct Case {
    const char* what;
    Blocks blocks;
    bool marker;
    std::string error;
    std::array<uint32_t, 4> key = kFingerprint;
  };
  const std::vector<Case> cases = {
      {"marker before the end", {{0x1000, kb}, {0x2000, {1, 2, 3, 4}}, {0x3000, kb}}, true,
       "the end marker (firmware block 2) is not the last block"},
      {"off a page boundary", {{0x1080, kb}}, true, "firmware block 1 starts at 0x00001080, not on a 256-byte page"},
      {"two blocks in one page", {{0x1000, birdsim::CodeLikeBytes(260, 1)}, {0x1100, kb}}, true,
       "firmware blocks 1 and 2 share a flash page"},
      {"beyond the flash", {{0x7FF00, birdsim::CodeLikeBytes(300, 2)}}, true,
       "firmware block 1 (300 bytes at 0x0007FF00) does not fit in the flash"},
      {"not whole words", {{0x1000, birdsim::CodeLikeBytes(1030, 4)}}, true,
       "firmware block 1 holds 1030 bytes, not a whole number of 4-byte words"},
      {"nothing but the marker", {}, true, "it holds no firmware"},
      {"nothing at address 0", {{0x1000, kb}, {0x2000, kb}}, true,
       "it does not write the boot vectors at address 0"},
      {"boot vectors cut short", {{0x0000, birdsim::CodeLikeBytes(28, 5)}}, true,
       "the boot vectors at address 0 fail their checksum: the image is not for this chip"},
      {"made for another chip", standard_blocks(), true,
       "the boot vectors at address 0 fail their checksum: the image is not for this chip",
       {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCD}},
  };
  const birdsim::Bytes before = ChipFlash();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = Recover(Image(c.blocks, "bad.bird", c.marker, c.key));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Recovery image refused: " + c.error + "\n"), std::string::npos) << r.err;
    Chip([](lpcsim::LpcIspCore& core) {
      EXPECT_EQ(core.Seen('U'), 0u);
      EXPECT_EQ(core.Erases(), 0u);
    });
  }
  EXPECT_TRUE(ChipFlash() == before);
}

// An image with serial-number offsets is a generic one made for inserting a device's serial
// number, which a recovery does not do: it is refused before the chip is unlocked, even one
// that is otherwise good for this chip.
TEST_F(LpcRecoverCommand, AnImageWithSerialOffsetsIsRefusedBeforeTheChipIsTouched) {
  birdsim::BirdImage image;
  image.Info(kBuild, "2.12.0", kSerial, "Shuttle");
  for (const auto& [address, payload] : standard_blocks()) image.Firmware(address, payload);
  image.Firmware(0, {0xDE, 0xAD, 0xBE, 0xEF}).Offsets(0x100, 0x200).EncodeFor(kFingerprint);
  const std::string file = dir / "generic.bird";
  image.WriteTo(file);
  const birdsim::Bytes before = ChipFlash();
  const ProcessResult r = Recover(file);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Updater does not support offline recovery\n"), std::string::npos) << r.err;
  Chip([](lpcsim::LpcIspCore& core) {
    EXPECT_EQ(core.Seen('U'), 0u);
    EXPECT_EQ(core.Erases(), 0u);
    EXPECT_EQ(core.Copies(), 0u);
  });
  EXPECT_TRUE(ChipFlash() == before);
  // The same image without its offsets is taken: the offsets alone made the difference.
  birdsim::BirdImage plain;
  plain.Info(kBuild, "2.12.0", kSerial, "Shuttle");
  for (const auto& [address, payload] : standard_blocks()) plain.Firmware(address, payload);
  plain.Firmware(0, {0xDE, 0xAD, 0xBE, 0xEF}).EncodeFor(kFingerprint);
  plain.WriteTo(file);
  const ProcessResult ok = Recover(file);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(ChipFlash() == Flash(standard_blocks()));
}

// Each fault ends the recovery with exit status 1 and an error line, never a chip that boots
// half an image: once the flash was erased, sector 0 stays blank until everything else is in.
// The next run recovers the same chip. A boot loader still waiting for the data of a "W" the
// client gave up on takes nothing else until it is reset, as a real one does; there the second
// run follows a reset.
TEST_F(LpcRecoverCommand, EveryFaultFailsCleanlyAndASecondRunRecovers) {
  const Blocks blocks = standard_blocks();
  const std::string file = Image(blocks);
  const birdsim::Bytes old = birdsim::CodeLikeBytes(lpcsim::LpcIspCore::kFlashSize, 99);
  struct Case {
    const char* fault;
    std::string error;
    bool reset = false;
  };
  const std::vector<Case> cases = {
      {"U=code:15", "Recovery failed while unlocking the flash: the chip's boot loader refused it (aErrParam)"},
      {"U=code:10", "Recovery failed while unlocking the flash: the chip's boot loader refused it (aErrParam)"},
      {"E=code:9", "Recovery failed while erasing the flash: the chip's boot loader refused it (aErrParam)"},
      {"A=code:12", "Recovery failed while switching echo off: the chip's boot loader refused it (aErrParam)"},
      {"C=code:9@2", "Recovery failed while copying to flash: the chip's boot loader refused it (aErrParam)"},
      {"C=code:9@3", "Recovery failed while copying to flash: the chip's boot loader refused it (aErrParam)"},
      {"W=resend:3@1", "Recovery failed while writing to RAM: the chip's boot loader did not take the bytes in time (aErrTimeout)", true},
      {"W=silence@2", "Recovery failed while writing to RAM: the chip's boot loader did not answer (aErrNotReady)"},
      {"P=dribble:400@2", "Recovery failed while preparing sectors: the chip's boot loader did not answer (aErrNotReady)"},
      {"C=chatter@1", "Recovery failed while copying to flash: the chip's boot loader answered something else (aErrIO)"},
      {"P=noise@3", "Recovery failed while preparing sectors: the chip's boot loader answered something else (aErrIO)"},
      {"P=cr-only@2", "Recovery failed while preparing sectors: the chip's boot loader answered something else (aErrIO)"},
      {"W=noise@1", "Recovery failed while writing to RAM: the chip's boot loader answered something else (aErrIO)", true},
      {"N=non-numeric:4", "Could not get Device Identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    lpcsim::LpcIspPty fresh;
    fresh.With([&](lpcsim::LpcIspCore& core) {
      std::copy(old.begin(), old.end(), core.FlashForTesting().begin());
      const auto [key, fault] = lpcsim::ParseFault(c.fault);
      core.AddFault(key, fault);
    });
    ProcessResult r = Updater({"-U", "-t", "RECOVER", "-s", fresh.Path(), "-f", file});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Rebooting Device"), std::string::npos) << r.out;
    EXPECT_LT(lastRunMs, 30000);
    fresh.With([&](lpcsim::LpcIspCore& core) {
      core.StopChatter();
      EXPECT_FALSE(core.Running());
      if (core.Erases() > 0) {
        EXPECT_TRUE(std::all_of(core.Flash().begin(), core.Flash().begin() + 0x1000, [](uint8_t b) { return b == 0xFF; }));
      } else {
        EXPECT_TRUE(core.Flash() == old);
      }
      EXPECT_EQ(core.Overprogrammed(), 0u);
      // The chip answers the next run as it was found: echo on, unless it still waits for the
      // data of a "W" and takes no command until it is reset.
      if (!c.reset) { EXPECT_TRUE(core.Echo()); }
    });
    ASSERT_TRUE(fresh.WaitSent(10000));
    if (c.reset) fresh.With([](lpcsim::LpcIspCore& core) { core.Reset(); });

    r = Updater({"-U", "-t", "RECOVER", "-s", fresh.Path(), "-f", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    fresh.With([&](lpcsim::LpcIspCore& core) {
      EXPECT_TRUE(core.Flash() == Flash(blocks));
      EXPECT_TRUE(core.Running());
      EXPECT_EQ(core.Overprogrammed(), 0u);
    });
  }
}

// Whatever else lies in sector 0, the chunk at address 0 (the vector table and the boot checksum)
// is copied last: a copy that fails before it leaves the boot vectors blank, so the chip stays
// in its boot loader instead of booting part of an image.
TEST_F(LpcRecoverCommand, TheChunkAtAddressZeroIsCopiedLastWhateverElseSectorZeroHolds) {
  const Blocks blocks = {{0x0000, birdsim::CodeLikeBytes(256, 31)},
                         {0x0100, birdsim::CodeLikeBytes(256, 32)},
                         {0x2000, birdsim::CodeLikeBytes(256, 33)}};
  const std::string file = Image(blocks);
  for (const char* fault : {"C=code:9@1", "C=code:9@2"}) {
    SCOPED_TRACE(fault);
    lpcsim::LpcIspPty fresh;
    const auto [key, f] = lpcsim::ParseFault(fault);
    fresh.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, f); });
    const ProcessResult r = Updater({"-U", "-t", "RECOVER", "-s", fresh.Path(), "-f", file});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    fresh.With([](lpcsim::LpcIspCore& core) {
      const std::vector<uint32_t>& copies = core.CopyAddresses();
      EXPECT_EQ(std::count(copies.begin(), copies.end(), 0u), 0) << testing::PrintToString(copies);
      EXPECT_TRUE(std::all_of(core.Flash().begin(), core.Flash().begin() + 0x100, [](uint8_t b) { return b == 0xFF; }));
    });
  }
  const ProcessResult r = Recover(file);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ChipFlash() == Flash(blocks));
  EXPECT_EQ(Chip([](lpcsim::LpcIspCore& c) { return c.CopyAddresses(); }),
            (std::vector<uint32_t>{0x0100, 0x2000, 0x0000}));
}

// The copy of a short chunk reaches past its last byte into the next sector: that sector is
// prepared too, and the copy's tail is erased bytes, not what RAM held from the chunk before.
TEST_F(LpcRecoverCommand, CopiesArePaddedAndPreparedThroughTheirLastByte) {
  const Blocks blocks = {{0x0000, birdsim::CodeLikeBytes(256, 20)},
                         {0x0800, birdsim::CodeLikeBytes(1028, 21)},
                         {0x2000, birdsim::CodeLikeBytes(4096, 22)},
                         {0x4000, birdsim::CodeLikeBytes(260, 23)}};
  const ProcessResult r = Recover(Image(blocks));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ChipFlash() == Flash(blocks));
  EXPECT_EQ(Chip([](lpcsim::LpcIspCore& c) { return c.CopyAddresses(); }),
            (std::vector<uint32_t>{0x0800, 0x2000, 0x4000, 0x0000}));
}
