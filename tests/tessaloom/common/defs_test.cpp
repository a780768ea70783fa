/*
 * Checks model-code names: codes without a name, 0 and 200 among them, give "Unknown"; all 17
 * named codes lie between 4 and 27 and fit in 12 characters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/common/aDefs.h"

TEST(aDefs, ModelNames) {
  EXPECT_STREQ(aDefs_GetModelName(0), "Unknown");
  EXPECT_STREQ(aDefs_GetModelName(200), "Unknown");
  EXPECT_STREQ(aDefs_GetModelName(5), "Shuttle");
  int named = 0;
  for (uint32_t code = 0; code < 256; ++code)
    if (std::string(aDefs_GetModelName(code)) != "Unknown") {
      EXPECT_GE(code, 4u);
      EXPECT_LE(code, 27u);
      EXPECT_LE(std::strlen(aDefs_GetModelName(code)), 12u) << "fits the device table column";
      ++named;
    }
  EXPECT_EQ(named, 17);
}
