// The simulated LPC boot ROM: its rules on its own (handshake, lock, prepare, copy sizes, block
// sums), and lpc_isp_sim as a program that the real updater binary talks to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sim/BirdWriter.h"
#include "sim/LpcIspCore.h"
#include "updater/BirdFile.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

// Feeds lines to a core and answers what it sent back (chatter aside).
std::string Say(lpcsim::LpcIspCore& core, const std::string& text, uint32_t baud = 115200) {
  core.Receive(text, baud);
  std::string out;
  for (const lpcsim::Output& o : core.TakeOutput()) out += o.bytes;
  return out;
}

void Synchronise(lpcsim::LpcIspCore& core) {
  ASSERT_EQ(Say(core, "?"), "Synchronized\r\n");
  ASSERT_EQ(Say(core, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
  ASSERT_EQ(Say(core, "12000\r\n"), "12000\r\nOK\r\n");
  ASSERT_TRUE(core.Synchronised());
  ASSERT_EQ(Say(core, "A 0\r\n"), "A 0\r\n0\r\n");
}

// lpc_isp_sim in a child process, talked to through its standard input and output.
struct SimChild {
  explicit SimChild(std::vector<const char*> args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), LPC_ISP_SIM_BINARY);
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(LPC_ISP_SIM_BINARY, const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input = in[1];
    output = out[0];
    errors = err[0];
    const std::string ready = Line();
    if (ready.rfind("pty ", 0) == 0) path = ready.substr(4);
  }
  ~SimChild() {
    if (pid > 0) Finish();
  }
  // One line of its output, waiting at most the one limit of waits.
  std::string Line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kEventuallyLimit;
    for (char c = 0; c != '\n' && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{output, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(output, &c, 1) != 1) break;
      if (c != '\n') line += c;
    }
    return line;
  }
  std::string Ask(const std::string& command) {
    const std::string text = command + "\n";
    if (write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return Line();
  }
  // Closes its standard input and answers its exit status and what it wrote on standard error.
  std::pair<int, std::string> Finish() {
    close(input);
    int status = -1;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(errors, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(output);
    close(errors);
    pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
  }

  pid_t pid = -1;
  int input = -1, output = -1, errors = -1;
  std::string path;
};

}  // namespace

TEST(LpcIspCore, TheHandshakeAndTheEchoFollowTheHost) {
  lpcsim::LpcIspCore core;
  EXPECT_EQ(Say(core, "xyz"), "");  // before the question mark nothing is heard
  EXPECT_EQ(Say(core, "?"), "Synchronized\r\n");
  EXPECT_EQ(Say(core, "Synchronised\r\n"), "");  // not the handshake: back to the start
  EXPECT_FALSE(core.Synchronised());
  Synchronise(core);
  EXPECT_EQ(core.SyncBaud(), 115200u);
  EXPECT_EQ(Say(core, "A 1\r\n"), "0\r\n");  // echo was off when the line came
  EXPECT_EQ(Say(core, "J\r\n"), "J\r\n0\r\n637615927\r\n");
  EXPECT_EQ(Say(core, "?\r\n"), "?\r\n1\r\n");  // a synchronised boot loader takes "?" as a command
  EXPECT_EQ(Say(core, "U 1\r\n", 57600), "");  // another rate is noise
  EXPECT_GT(core.Garbled(), 0u);
}

TEST(LpcIspCore, LinesEndInCarriageReturnAndLineFeed) {
  lpcsim::LpcIspCore core;
  EXPECT_EQ(Say(core, "?"), "Synchronized\r\n");
  EXPECT_EQ(Say(core, "Synchronized\n"), "");  // a bare line feed: not the handshake
  EXPECT_FALSE(core.Synchronised());
  Synchronise(core);
  EXPECT_EQ(Say(core, "J\n"), "1\r\n");  // taken as an invalid command (echo is off)
  EXPECT_EQ(Say(core, "\n"), "1\r\n");
  EXPECT_EQ(core.BareLineFeeds(), 3u);
  EXPECT_EQ(Say(core, "J\r\n"), "0\r\n637615927\r\n");
  EXPECT_EQ(core.BareLineFeeds(), 3u);
  EXPECT_NE(core.Summary().find("bare-line-feeds=3"), std::string::npos) << core.Summary();
}

TEST(LpcIspCore, CommandsKeepTheirRulesAndWriteChecksTheBlockSums) {
  lpcsim::LpcIspCore core;
  Synchronise(core);
  const std::pair<const char*, const char*> refusals[] = {
      {"E 0 0\r\n", "15\r\n"},          {"U 1234\r\n", "16\r\n"},       {"P 2 1\r\n", "7\r\n"},
      {"P 0 30\r\n", "7\r\n"},          {"Q\r\n", "1\r\n"},             {"W 268439553 4\r\n", "13\r\n"},
      {"W 268439552 6\r\n", "6\r\n"},   {"W 268435456 4\r\n", "14\r\n"}, {"B 1000 1\r\n", "17\r\n"},
      {"G 0 X\r\n", "12\r\n"},          {"U x\r\n", "12\r\n"},
  };
  for (const auto& [line, code] : refusals) EXPECT_EQ(Say(core, line), code) << line;
  ASSERT_EQ(Say(core, "U 23130\r\n"), "0\r\n");
  EXPECT_EQ(Say(core, "E 0 0\r\n"), "9\r\n");
  EXPECT_EQ(Say(core, "C 0 268439552 256\r\n"), "9\r\n");
  ASSERT_EQ(Say(core, "P 0 0\r\n"), "0\r\n");
  EXPECT_EQ(Say(core, "C 128 268439552 256\r\n"), "3\r\n");
  EXPECT_EQ(Say(core, "C 0 268439552 300\r\n"), "6\r\n");
  EXPECT_EQ(Say(core, "C 524032 268439552 512\r\n"), "5\r\n");

  // The bytes 00 01 02 03 in one uuencoded line; their sum is 6.
  ASSERT_EQ(Say(core, "W 268439552 4\r\n"), "0\r\n");
  EXPECT_EQ(Say(core, "$``$\"`P``\r\n"), "");
  EXPECT_EQ(Say(core, "1\r\n"), "RESEND\r\n");  // a wrong sum
  EXPECT_EQ(Say(core, "$``$\"`P``\r\n"), "");
  EXPECT_EQ(Say(core, "6\r\n"), "OK\r\n");
  ASSERT_EQ(Say(core, "C 0 268439552 256\r\n"), "0\r\n");
  EXPECT_EQ(core.Flash()[0], 0x00);
  EXPECT_EQ(core.Flash()[3], 0x03);
  EXPECT_EQ(core.Flash()[4], 0x00);  // what RAM held after the written word
  EXPECT_EQ(core.Flash()[256], 0xFF);
  EXPECT_FALSE(core.Prepared(0));
  ASSERT_EQ(Say(core, "P 0 0\r\n"), "0\r\n");
  ASSERT_EQ(Say(core, "C 0 268439552 256\r\n"), "0\r\n");
  EXPECT_EQ(core.Overprogrammed(), 1u);
  EXPECT_EQ(core.Resends(), 1u);
}

TEST(LpcIspCore, FaultsParseAndStrikeWhereTold) {
  EXPECT_THROW(lpcsim::ParseFault("N"), std::invalid_argument);
  EXPECT_THROW(lpcsim::ParseFault("N=loud"), std::invalid_argument);
  const auto [key, fault] = lpcsim::ParseFault("C=code:9*2@1");
  EXPECT_EQ(key, "C");
  EXPECT_EQ(fault.kind, lpcsim::FaultKind::Code);
  EXPECT_EQ(fault.value, 9u);
  EXPECT_EQ(fault.times, 2u);
  EXPECT_EQ(fault.skip, 1u);

  lpcsim::LpcIspCore core;
  Synchronise(core);
  core.AddFault("J", lpcsim::ParseFault("J=code:11@1").second);
  core.AddFault("N", lpcsim::ParseFault("N=non-numeric:2").second);
  core.AddFault("K", lpcsim::ParseFault("K=cr-only").second);
  EXPECT_EQ(Say(core, "J\r\n"), "0\r\n637615927\r\n");
  EXPECT_EQ(Say(core, "J\r\n"), "11\r\n");
  EXPECT_EQ(Say(core, "N\r\n"), "0\r\n168496141\r\n1A2B3C\r\n1432778632\r\n2578103244\r\n");
  EXPECT_EQ(Say(core, "K\r\n"), "0\r4\r1\r");
  EXPECT_EQ(Say(core, "K\r\n"), "0\r\n4\r\n1\r\n");
}

// The program as the updater meets it: the fingerprint, a fault that wears off, its status
// line with the rate the updater set, and a dump of its flash.
TEST(LpcIspSimProgram, AnswersTheUpdaterAndReportsWhatItSaw) {
  TempDir dir;
  SimChild sim({"--serial", "01020304,A0B0C0D0,0,FFFFFFFF", "--fault", "N=missing-lines:1"});
  ASSERT_FALSE(sim.path.empty());
  ProcessOptions options;
  options.timeoutMs = 30000;
  const ProcessResult failed = RunUpdater({"-i", dir.path(), "-u", "http://127.0.0.1:9/cgi/u", "-N", "-s", sim.path, "-o", "38400"}, options);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Got no response from chip\n"), std::string::npos) << failed.err;
  const ProcessResult read = RunUpdater({"-i", dir.path(), "-u", "http://127.0.0.1:9/cgi/u", "-N", "-s", sim.path, "-o", "38400"}, options);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("[ 01020304 A0B0C0D0 00000000 FFFFFFFF ]\n"), std::string::npos) << read.out;

  const std::string status = sim.Ask("status");
  EXPECT_NE(status.find("synchronised=1 echo=1"), std::string::npos) << status;
  EXPECT_NE(status.find("sync-baud=38400"), std::string::npos) << status;
  const std::string dump = dir / "flash.bin";
  EXPECT_EQ(sim.Ask("dump " + dump), "dumped " + dump);
  EXPECT_EQ(ReadFile(dump), std::string(lpcsim::LpcIspCore::kFlashSize, '\xFF'));
  EXPECT_EQ(sim.Ask("bogus"), "unknown command: bogus");
  const auto [status_code, said] = sim.Finish();
  EXPECT_EQ(status_code, 0);
  EXPECT_NE(said.find("lpc: synchronised=1"), std::string::npos) << said;
}

// A recovery image written for one chip decodes with that chip's fingerprint, and only with it.
TEST(LpcRecoveryImage, TheKeyLineEncodesTheFirmwareForOneChip) {
  TempDir dir;
  const std::string path = dir / "chip.bird";
  const birdsim::Bytes plain = birdsim::CodeLikeBytes(100, 5);
  birdsim::BirdImage image = birdsim::BirdImage::Parse(
      "firmware 0x1000 hex:00112233445566778899AABBCCDDEEFF0011\nkey 0A0B0C0D 11223344 55667788 99AABBCC\n");
  image.Firmware(0x2000, plain);
  image.WriteTo(path);
  const uint32_t key[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
  BirdFile file(path.c_str());
  const std::vector<BirdBlock> coded = file.FindBlocks(BLOCK_FIRMWARE);
  ASSERT_EQ(coded.size(), 2u);
  EXPECT_NE(std::vector<uint8_t>(coded[1].data + 4, coded[1].data + coded[1].length), plain);
  file.DecodeFirmwareBlocks(key);
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  EXPECT_EQ(blocks[0].data[4], 0x00);
  EXPECT_EQ(blocks[0].data[4 + 17], 0x11);
  EXPECT_EQ(std::vector<uint8_t>(blocks[1].data + 4, blocks[1].data + blocks[1].length), plain);

  BirdFile other(path.c_str());
  const uint32_t wrong[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCD};
  other.DecodeFirmwareBlocks(wrong);
  const std::vector<BirdBlock> garbled = other.FindBlocks(BLOCK_FIRMWARE);
  EXPECT_NE(std::vector<uint8_t>(garbled[1].data + 4, garbled[1].data + garbled[1].length), plain);
}

// An LPC recovery image carries the boot checksum its chip checks: the first eight words of the
// code at address 0 sum to 0 once decoded. Nothing else in the image changes.
TEST(LpcRecoveryImage, TheVectorsAtAddressZeroCarryTheBootChecksum) {
  TempDir dir;
  const std::string path = dir / "chip.bird";
  const birdsim::Bytes vectors = birdsim::CodeLikeBytes(64, 8);
  const birdsim::Bytes other = birdsim::CodeLikeBytes(64, 9);
  birdsim::BirdImage image;
  image.Firmware(0x0000, vectors).Firmware(0x1000, other).Firmware(0, {0xDE, 0xAD, 0xBE, 0xEF});
  image.EncodeFor({0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC});
  image.WriteTo(path);
  BirdFile file(path.c_str());
  const uint32_t key[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
  file.DecodeFirmwareBlocks(key);
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  ASSERT_EQ(blocks.size(), 3u);
  const std::vector<uint8_t> first(blocks[0].data + 4, blocks[0].data + blocks[0].length);
  uint32_t sum = 0;
  for (size_t i = 0; i < 8; ++i)
    sum += uint32_t{first[4 * i]} | uint32_t{first[4 * i + 1]} << 8 | uint32_t{first[4 * i + 2]} << 16 |
           uint32_t{first[4 * i + 3]} << 24;
  EXPECT_EQ(sum, 0u);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 0x1C, vectors.begin()));
  EXPECT_TRUE(std::equal(first.begin() + 0x20, first.end(), vectors.begin() + 0x20));
  EXPECT_EQ(first, birdsim::WithLpcBootChecksum(vectors));
  EXPECT_EQ(std::vector<uint8_t>(blocks[1].data + 4, blocks[1].data + blocks[1].length), other);
  EXPECT_EQ(std::vector<uint8_t>(blocks[2].data + 4, blocks[2].data + blocks[2].length),
            (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}
