// The diagnostic log with time stamps (-k): a stamp starts each line, a text that does not end
// its line is continued on the same one, and two threads logging at once never mix their lines.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "support/LogCapture.h"

namespace {

const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";

struct Stamped {
  Stamped() { Log::SetTimeStamps(true); }
  ~Stamped() { Log::SetTimeStamps(false); }
};

}  // namespace

TEST(LogStamps, EachLineStartsWithTheTimeAndPartsOfALineStayOnIt) {
  LogCapture capture(DEBUG_Updater);
  {
    Stamped stamped;
    Log::log(DEBUG_Updater, "Found Link Module");
    Log::log(DEBUG_Updater, " and more\nsecond\n\nfourth\n");
    Log::log(DEBUG_APP, "not enabled\n");
    Log::log(0, "always\n");
  }
  EXPECT_TRUE(std::regex_match(capture.text(), std::regex(kStamp + "Found Link Module and more\n" + kStamp + "second\n" +
                                                          kStamp + "\n" + kStamp + "fourth\n" + kStamp + "always\n")))
      << capture.text();
  // Without stamps the text is written unchanged.
  Log::log(DEBUG_Updater, "plain\n");
  EXPECT_EQ(capture.text().substr(capture.text().size() - 6), "plain\n");
}

TEST(LogStamps, LinesOfTwoThreadsAreNeverMixed) {
  LogCapture capture(DEBUG_Updater | DEBUG_ServerComm);
  Stamped stamped;
  constexpr int kLines = 400;
  std::thread worker([] {
    for (int i = 0; i < kLines; ++i) Log::log(DEBUG_ServerComm, "worker line %d of the download\n", i);
  });
  for (int i = 0; i < kLines; ++i) Log::log(DEBUG_Updater, "main line %d of the spinner\n", i);
  worker.join();
  std::istringstream lines(capture.text());
  int count = 0;
  const std::regex whole(kStamp + "(worker line [0-9]+ of the download|main line [0-9]+ of the spinner)");
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(count, 2 * kLines);
}
