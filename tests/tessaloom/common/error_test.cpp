/*
 * Checks the name and description lookups for error codes: known codes give their own text, and
 * codes past the table, up to the largest 32-bit value, give the unknown entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/common/aError.h"

TEST(aError, NamesAndDescriptions) {
  EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
  EXPECT_STREQ(aError_GetErrorDescription(aErrNone), "Success, no error");
  EXPECT_STREQ(aError_GetErrorText(aErrShortCommand), "aErrShortCommand");
  EXPECT_STREQ(aError_GetErrorDescription(aErrStreamStale), "Stream value is stale");
  for (uint32_t code : {35u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(aError_GetErrorText(code), "aErrUnknown");
    EXPECT_STREQ(aError_GetErrorDescription(code), "Unknown error");
  }
}
