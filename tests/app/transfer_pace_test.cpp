// The rate and the time left a progress line adds: nothing until a second of bytes moved, then
// the average since the transfer began, and afresh when a new transfer begins.
#include <gtest/gtest.h>

#include <string>

#include "app/FleetConsole.h"
#include "app/TransferPace.h"
#include "support/Pty.h"

TEST(TransferPace, EstimatesOnceASecondOfBytesHasMoved) {
  TransferPace pace;
  pace.Sample(0, 100000, 5000);
  EXPECT_EQ(pace.Text(), "");
  pace.Sample(20000, 100000, 5900);
  EXPECT_EQ(pace.Text(), "") << "too soon to tell";
  pace.Sample(25000, 100000, 6000);
  EXPECT_EQ(pace.Text(), "25.0 KB/s, 0:03 left");
  pace.Sample(100000, 100000, 9000);
  EXPECT_EQ(pace.Text(), "25.0 KB/s, 0:00 left");
  // A new transfer (another total, or one that starts at 0 again) is timed from its own start.
  pace.Sample(0, 8000, 20000);
  pace.Sample(500, 8000, 20500);
  EXPECT_EQ(pace.Text(), "");
  pace.Sample(1000, 8000, 21000);
  EXPECT_EQ(pace.Text(), "1.0 KB/s, 0:07 left");
  pace.Sample(0, 8000, 22000);
  pace.Sample(0, 8000, 24000);
  EXPECT_EQ(pace.Text(), "") << "no bytes moved, no rate";
}

TEST(TransferPace, Texts) {
  EXPECT_EQ(TransferPace::Rate(850), "850 B/s");
  EXPECT_EQ(TransferPace::Rate(48200), "48.2 KB/s");
  EXPECT_EQ(TransferPace::Rate(1400000), "1.4 MB/s");
  EXPECT_EQ(TransferPace::Duration(14), "0:14");
  EXPECT_EQ(TransferPace::Duration(754), "12:34");
  EXPECT_EQ(TransferPace::Duration(3723), "1:02:03");
}

// The line of a module updated among others carries its rate and time left after its bar.
TEST(TransferPace, AFleetLineShowsThePace) {
  const std::string out = RunWithTerminalOutput([] {
    FleetConsole console(true, false);
    console.Progress(0x40F5849A, 0.5, nullptr, "48.2 KB/s, 0:14 left");
  });
  EXPECT_EQ(out, "40F5849A: [====================>                    ] ( 50%) 48.2 KB/s, 0:14 left\n") << out;
}
