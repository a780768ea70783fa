// The progress bar of an update on a terminal tells the rate and the time left, and both are
// near the truth: the module takes every piece at a known pace (each WRITE answered late), and
// the test times the transfer from the terminal's own output.
//
// Runs only inside a network namespace of its own (CTest's network_* entries).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/BirdMaker.h"
#include "support/Process.h"
#include "support/Pty.h"
#include "support/SimProgram.h"

namespace {

constexpr double kFirmwareBytes = 7680;

struct Estimate {
  double at;       // ms since the updater started
  double rate;     // bytes per second
  double leftMs;
};

double unit(const std::string& u) { return u == "MB" ? 1e6 : u == "KB" ? 1e3 : 1.0; }

}  // namespace

TEST(NetworkProgressLine, TellsTheRateAndTheTimeLeftNearTheTruth) {
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  TempDir dir;
  ASSERT_FALSE(MakeBird(dir / "fw.bird", "info 1400 2.12.2 40F5849A Shuttle\nloader 0x10000000 code:300:1\n"
                                          "firmware 0x00000000 code:7680:2\n")
                   .empty());
  // 30 pieces of 256 bytes, each WRITE answered 200 ms late: about 1.3 KB/s for 6 s.
  std::vector<std::string> faults;
  for (int n = 1; n <= 30; ++n) faults.push_back("write:" + std::to_string(n) + ":late:200");
  std::vector<const char*> options = {"--tcp", "--discovery", "10.199.0.2", "--serial", "40F5849A", "--model", "5",
                                      "--build", "1300", "--reboot-build", "1400", "--reboot-version", "2.12.2",
                                      "--leave-on-reboot", "100"};
  for (const std::string& f : faults) options.insert(options.end(), {"--upgrade-fault", f.c_str()});
  SimProgram sim(options);
  ASSERT_NE(sim.port, 0u) << sim.line;

  const std::string store = dir.path(), file = dir / "fw.bird";
  const auto pieces = RecordTerminalOutput(
      [&] {
        // The retry clock runs fast, as RunUpdater's fastRetries makes it (past a sanitizer's wish
        // to come first among the preloads).
        setenv("LD_PRELOAD", TEST_CLOCK_LIBRARY, 1);
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        execl(UPDATER_BINARY, UPDATER_BINARY, "-i", store.c_str(), "-U", "-d", "40F5849A", "-f", file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      },
      60000);
  sim.Finish();

  // The frames of the bar as they came, and when the firmware was done.
  const std::regex pace(R"(([0-9.]+) (B|KB|MB)/s, ([0-9]+):([0-9]{2}) left)");
  std::vector<Estimate> estimates;
  double firstBar = -1, done = -1;
  std::string all;
  for (const TerminalPiece& piece : pieces) {
    all += piece.bytes;
    if (firstBar < 0 && piece.bytes.find("% ) ") != std::string::npos) firstBar = piece.ms;
    if (done < 0 && piece.bytes.find("Transferred 1 blocks, 7684 total bytes") != std::string::npos &&
        all.find("Transferring firmware block 1 of 1") != std::string::npos)
      done = piece.ms;
    for (std::sregex_iterator m(piece.bytes.begin(), piece.bytes.end(), pace), end; m != end; ++m)
      estimates.push_back({piece.ms, std::stod((*m)[1]) * unit((*m)[2]),
                           (std::stod((*m)[3]) * 60 + std::stod((*m)[4])) * 1000});
  }
  ASSERT_GT(firstBar, 0) << all;
  ASSERT_GT(done, firstBar) << all;
  EXPECT_NE(all.find("40F5849A runs build 1400 (2.12.2)"), std::string::npos) << all;
  const double trueRate = kFirmwareBytes * 1000 / (done - firstBar);
  size_t judged = 0;
  for (const Estimate& e : estimates) {
    EXPECT_GT(e.rate, trueRate / 2) << "at " << e.at;
    EXPECT_LT(e.rate, trueRate * 2) << "at " << e.at;
    // Whole seconds are shown: only a time left of a few seconds can be held to a factor of two.
    const double trueLeft = done - e.at;
    if (trueLeft < 2000) continue;
    ++judged;
    EXPECT_GT(e.leftMs + 1000, trueLeft / 2) << "at " << e.at;
    EXPECT_LT(e.leftMs, trueLeft * 2) << "at " << e.at;
  }
  EXPECT_GE(judged, 3u) << "the bar told a rate and a time left early enough to judge them\n" << all;
}
