// A build number is read one way wherever it comes from.
#include "updater/BuildNumber.h"

#include <gtest/gtest.h>

// Leading decimal digits are the build, whatever zeros lead them and whatever follows them; a
// sign, a space or no digit names none. "4294967295" is 2^32 − 1, the largest that fits, and one
// more fails.
TEST(BuildNumber, TheDigitsATextBeginsWithAsLongAsTheyFitIn32Bits) {
  struct Case {
    const char* text;
    bool parsed;
    uint32_t build;
  };
  const Case cases[] = {
      {"1300", true, 1300},         {"1300.bird", true, 1300},        {"1300\r", true, 1300},
      {"12abc", true, 12},          {"0", true, 0},                   {"0001300", true, 1300},
      {"4294967295", true, 4294967295u}, {"4294967296", false, 0},   {"99999999999999999999999", false, 0},
      {"", false, 0},               {"abc", false, 0},                {" 1300", false, 0},
      {"-1300", false, 0},          {"+1300", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 77 appears in no case, so a failed parse that wrote anything would show.
    uint32_t build = 77;
    EXPECT_EQ(ParseBuildNumber(c.text, &build), c.parsed);
    EXPECT_EQ(build, c.parsed ? c.build : 77u) << "a text that names no build leaves the number as it was";
    EXPECT_EQ(BuildNumberOf(c.text), c.build);
  }
}
