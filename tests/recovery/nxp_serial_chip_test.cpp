// NXPSerialClass against the simulated boot ROM on a pseudo-terminal: the handshake, every
// command, data both ways, the rate set on the port, and each injected fault ending in a
// failure that leaves the chip able to answer the next command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "sim/LpcIspPty.h"
#include "support/LogCapture.h"
#include "support/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NXPSerialChip : testing::Test {
  void Connect(uint32_t rate = 115200) { ASSERT_EQ(isp.Connect(chip.Path().c_str(), rate), aErrNone); }
  void Fault(const std::string& rule) {
    const auto [key, fault] = lpcsim::ParseFault(rule);
    chip.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, fault); });
  }
  template <class F>
  auto Core(F f) {
    return chip.With(f);
  }

  lpcsim::LpcIspPty chip;
  NXPSerialClass isp;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  return bytes;
}

}  // namespace

TEST_F(NXPSerialChip, SynchronisesAndReadsWhatTheChipSaysOfItself) {
  Connect();
  ASSERT_EQ(isp.Sync(), aErrNone);
  EXPECT_EQ(Core([](lpcsim::LpcIspCore& c) { return c.SyncBaud(); }), 115200u);
  EXPECT_EQ(Core([](lpcsim::LpcIspCore& c) { return c.CrystalKHz(); }), 14746u);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.deviceId[0], 0x0A0B0C0Du);
  EXPECT_EQ(isp.deviceId[1], 0x11223344u);
  EXPECT_EQ(isp.deviceId[2], 0x55667788u);
  EXPECT_EQ(isp.deviceId[3], 0x99AABBCCu);
  int64_t part = 0;
  ASSERT_EQ(isp.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26013F37);
  uint8_t major = 0, minor = 0;
  ASSERT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(isp.SetBaudRate(57600), aErrNone);
  EXPECT_EQ(Core([](lpcsim::LpcIspCore& c) { return c.RequestedBaud(); }), 57600u);
  EXPECT_EQ(isp.SetBaudRate(12345), aErrParam);
}

// The port is set to the first offered rate at or above the one asked for.
TEST_F(NXPSerialChip, ConnectSetsThePortToAnOfferedRate) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {115200, 115200}, {100000, 115200}, {1200, 2400}, {300000, 9600}, {57600, 57600}, {230400, 230400}};
  for (const auto& [asked, set] : cases) {
    Connect(asked);
    EXPECT_EQ(chip.HostSpeed(), set) << asked;
    EXPECT_EQ(isp.baud, set);
    isp.Disconnect();
  }
}

TEST_F(NXPSerialChip, DataGoesThroughRamIntoFlashAndBackWithEchoOnAndOff) {
  Connect();
  ASSERT_EQ(isp.Sync(), aErrNone);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    EXPECT_EQ(Core([](lpcsim::LpcIspCore& c) { return c.Echo(); }), echo);
    const std::vector<uint8_t> data = pattern(1024, echo ? 1 : 2);
    const uint32_t flash = echo ? 0x1000 : 0x2000;
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), aErrNone);
    // Copying needs the sector prepared; the copy itself protects it again.
    EXPECT_EQ(isp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, 1024), aErrParam);
    ASSERT_EQ(isp.Prepare(NXPSerialClass::SectorFromAddress(flash), NXPSerialClass::SectorFromAddress(flash)), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, 1024), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, 1024), aErrParam);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(isp.Read(flash, 1024, back.data()), aErrNone);
    EXPECT_EQ(back, data);
    std::vector<uint8_t> ram(2048);
    ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 2048, ram.data()), aErrNone);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin()));
  }
  // Erasing needs the sectors prepared too.
  EXPECT_EQ(isp.Erase(1, 2), aErrParam);
  ASSERT_EQ(isp.Prepare(1, 2), aErrNone);
  ASSERT_EQ(isp.Erase(1, 2), aErrNone);
  std::vector<uint8_t> erased(1024);
  ASSERT_EQ(isp.Read(0x1000, 1024, erased.data()), aErrNone);
  EXPECT_EQ(erased, std::vector<uint8_t>(1024, 0xFF));
  EXPECT_EQ(Core([](lpcsim::LpcIspCore& c) { return c.Overprogrammed(); }), 0u);
}

TEST_F(NXPSerialChip, TheLockAndTheOrderOfCommandsAreKept) {
  Connect();
  ASSERT_EQ(isp.Sync(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  EXPECT_EQ(isp.Erase(0, 29), aErrParam);  // locked
  EXPECT_EQ(isp.Prepare(0, 30), aErrParam);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  EXPECT_EQ(isp.Erase(0, 29), aErrNone);
  EXPECT_EQ(isp.Erase(0, 0), aErrParam);  // the erase protected the sectors again
  const std::vector<uint8_t> data = pattern(256, 9);
  EXPECT_EQ(isp.Write(0x10000000, 256, data.data()), aErrParam);  // the boot loader's own RAM
  EXPECT_EQ(isp.Write(0x40000000, 256, data.data()), aErrParam);
}

// A boot loader left in command mode by an earlier run (with echo on or off) is recognised,
// and its echo is on afterwards.
TEST_F(NXPSerialChip, AnAlreadySynchronisedChipIsTakenAsItIs) {
  Connect();
  ASSERT_EQ(isp.Sync(), aErrNone);
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "left with echo on" : "left with echo off");
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    isp.Disconnect();
    NXPSerialClass next;
    ASSERT_EQ(next.Connect(chip.Path().c_str(), 115200), aErrNone);
    ASSERT_EQ(next.Sync(), aErrNone);
    EXPECT_TRUE(next.echo);
    EXPECT_TRUE(Core([](lpcsim::LpcIspCore& c) { return c.Echo(); }));
    ASSERT_EQ(next.GetDeviceID(), aErrNone);
    EXPECT_EQ(next.deviceId[2], 0x55667788u);
    next.Disconnect();
    Connect();
    isp.echo = true;
  }
}

// A chip synchronised at one rate hears another as noise: nothing is taken for an answer.
TEST_F(NXPSerialChip, AnotherRateThanTheSynchronisedOneGetsNoAnswer) {
  Connect(115200);
  ASSERT_EQ(isp.Sync(), aErrNone);
  isp.Disconnect();
  Connect(57600);
  EXPECT_NE(isp.Unlock(), aErrNone);
  EXPECT_NE(isp.Sync(), aErrNone);
  EXPECT_GT(Core([](lpcsim::LpcIspCore& c) { return c.Garbled(); }), 0u);
}

// Each fault ends the call in failure and bounded time; once it wears off, the same chip
// answers the same call. A "W" whose data the client gave up on leaves the boot loader waiting
// for that data, which only a reset ends (marked).
TEST_F(NXPSerialChip, EveryFaultFailsCleanlyAndTheChipAnswersAfterwards) {
  struct Case {
    const char* fault;
    const char* call;
    bool reset = false;
  };
  const Case cases[] = {
      {"N=missing-lines:2", "id"},   {"N=missing-lines:0", "id"},   {"N=non-numeric:3", "id"},
      {"N=cr-only", "id"},           {"N=noise", "id"},             {"N=bad-echo", "id"},
      {"N=partial-echo", "id"},      {"N=silence", "id"},           {"U=dribble:150", "unlock"},
      {"N=chatter", "id"},           {"N=code:1", "id"},            {"U=code:15", "unlock"},
      {"U=code:10", "unlock"},       {"U=silence", "unlock"},       {"U=noise", "unlock"},
      {"U=cr-only", "unlock"},       {"W=resend:3", "write", true}, {"W=code:14", "write"},
      {"W=bad-echo", "write", true},       {"W=chatter", "write"},        {"J=non-numeric", "part"},
      {"J=missing-lines:0", "part"}, {"K=missing-lines:1", "version"}, {"?=silence", "sync"},
      {"?=chatter", "sync"},         {"?=noise", "sync"},           {"?=cr-only", "sync"},
      {"sync=code:1", "sync"},       {"sync=silence", "sync"},      {"crystal=noise", "sync"},
      {"crystal=chatter", "sync"},   {"?=dribble:150", "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    lpcsim::LpcIspPty fresh;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(fresh.Path().c_str(), 115200), aErrNone);
    const bool handshake = std::string(c.call) == "sync";
    if (!handshake) { ASSERT_EQ(client.Sync(), aErrNone); }
    const auto [key, fault] = lpcsim::ParseFault(c.fault);
    fresh.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, fault); });
    const std::vector<uint8_t> data = pattern(1024, 4);
    int64_t part = 0;
    uint8_t major = 0, minor = 0;
    auto call = [&] {
      const std::string what = c.call;
      if (what == "id") return client.GetDeviceID();
      if (what == "unlock") return client.Unlock();
      if (what == "write") return client.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data());
      if (what == "part") return client.GetPartNumber(&part);
      if (what == "version") return client.GetBootLoaderVersion(&major, &minor);
      return client.Sync();
    };
    const auto started = Clock::now();
    EXPECT_NE(call(), aErrNone);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    if (std::string(c.call) == "id") { EXPECT_EQ(client.deviceId[0], 0u); }
    fresh.With([](lpcsim::LpcIspCore& core) { core.StopChatter(); });
    // Whatever the chip still had to say goes before the next attempt.
    ASSERT_TRUE(fresh.WaitSent(5000));
    if (c.reset) fresh.With([](lpcsim::LpcIspCore& core) { core.Reset(); });
    if (!handshake || !fresh.With([](lpcsim::LpcIspCore& core) { return core.Synchronised(); })) {
      ASSERT_EQ(client.Sync(), aErrNone);
    }
    EXPECT_EQ(call(), aErrNone);
  }
}

// An erase keeps the chip busy about 100 ms a sector before it answers; the reply to "E" is
// waited for that long, while other replies keep their short budget.
TEST_F(NXPSerialChip, AnEraseIsGivenTimeForItsSectors) {
  Connect();
  ASSERT_EQ(isp.Sync(), aErrNone);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  Fault("P=dribble:200");
  EXPECT_NE(isp.Prepare(0, 29), aErrNone);
  ASSERT_TRUE(chip.WaitSent(5000));
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  Fault("E=dribble:200");
  EXPECT_EQ(isp.Erase(0, 29), aErrNone);
}

// A port whose far end stops taking bytes (a pseudo-terminal whose master is never read, filled
// up) fails the command in bounded time instead of holding the client for ever. The client runs
// in a child so that a write that blocks fails the test rather than hanging it.
TEST(NXPSerialPort, ACommandToAPortThatStopsTakingBytesFailsInBoundedTime) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const int status = RunInChild(
      [&] {
        NXPSerialClass isp;
        if (isp.Connect(name, 115200) != aErrNone) return 10;
        isp.echo = false;
        // Fill the line from a second opening of the port until it takes no more, even after the
        // kernel has had time to move what it holds towards the master (which frees room).
        const int filler = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (filler < 0) return 11;
        const std::string block(4096, 'x');
        for (int round = 0; round < 50; ++round) {
          size_t taken = 0;
          for (int i = 0; i < 1024; ++i) {
            const ssize_t n = write(filler, block.data(), block.size());
            if (n <= 0) break;
            taken += static_cast<size_t>(n);
          }
          if (taken == 0 && round > 0) break;
          usleep(50000);
        }
        close(filler);
        const auto started = std::chrono::steady_clock::now();
        const aErr err = isp.Unlock();
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) return 12;
        return err == aErrTimeout ? 0 : 13;
      },
      30000);
  EXPECT_EQ(status, 0) << "10: no connection, 11: no filler, 12: took too long, 13: wrong error, 137: blocked";
  close(master);
  close(slave);
}

// A real boot loader echoes each character as it arrives, not each line at its end. The
// handshake, commands and data go through with echo on and off; a chip left in command mode with
// echo on sends the question mark back at once, and is taken as the synchronised boot loader it
// is; one left with echo off says nothing to it, and is taken too.
TEST(NXPSerialEachCharacter, EveryExchangeWorksWithTheEchoOfEachCharacter) {
  lpcsim::Options options;
  options.echoEachCharacter = true;
  lpcsim::LpcIspPty chip(options);
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(chip.Path().c_str(), 115200), aErrNone);
  ASSERT_EQ(isp.Sync(), aErrNone);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.deviceId[3], 0x99AABBCCu);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    const std::vector<uint8_t> data = pattern(1024, echo ? 5 : 6);
    const uint32_t flash = echo ? 0x1000 : 0x2000;
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), aErrNone);
    const uint32_t sector = NXPSerialClass::SectorFromAddress(flash);
    ASSERT_EQ(isp.Prepare(sector, sector), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, 1024), aErrNone);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(isp.Read(flash, 1024, back.data()), aErrNone);
    EXPECT_EQ(back, data);
  }
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "left with echo on" : "left with echo off");
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    isp.Disconnect();
    {
      LogCapture log(DEBUG_NXPSerial | DEBUG_NXPSerial_SR);
      NXPSerialClass next;
      ASSERT_EQ(next.Connect(chip.Path().c_str(), 115200), aErrNone);
      ASSERT_EQ(next.Sync(), aErrNone);
      EXPECT_TRUE(log.contains("Boot loader was already synchronised; echo is on\n")) << log.text();
      EXPECT_EQ(log.contains("Response: [3F] [?]\n"), echo) << log.text();
      EXPECT_TRUE(chip.With([](lpcsim::LpcIspCore& c) { return c.Echo(); }));
      ASSERT_EQ(next.GetDeviceID(), aErrNone);
      EXPECT_EQ(next.deviceId[0], 0x0A0B0C0Du);
    }
    ASSERT_EQ(isp.Connect(chip.Path().c_str(), 115200), aErrNone);
    isp.echo = true;
  }
}
