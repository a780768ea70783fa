/*
 * Checks that aLinkSpec_Create sets the first byte to 1 for USB and zeroes every other byte, that
 * aLinkSpec_Copy duplicates every byte, that Destroy nulls the caller's pointer, and which types
 * isAWEAVE accepts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/common/aLinkSpec.h"

TEST(aLinkSpec, CreatedZeroFilledAndCopiedWhole) {
  linkSpec* specifier = aLinkSpec_Create(USB);
  ASSERT_NE(specifier, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(specifier);
  EXPECT_EQ(bytes[0], 1);
  for (size_t i = 1; i < sizeof(linkSpec); ++i) EXPECT_EQ(bytes[i], 0) << i;
  std::strcpy(specifier->t.serial.portName, "/dev/ttyUSB0");
  specifier->serialNumber = 0x40F5849A;
  linkSpec* copy = aLinkSpec_Copy(specifier);
  EXPECT_EQ(std::memcmp(copy, specifier, sizeof(linkSpec)), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&specifier), aErrNone);
  EXPECT_EQ(specifier, nullptr);
  // The nulled pointer makes a second Destroy fail.
  EXPECT_EQ(aLinkSpec_Destroy(&specifier), aErrParam);
  aLinkSpec_Destroy(&copy);
  EXPECT_TRUE(isAWEAVE(AWEAVE) && isAWEAVE(AWEAVE_SERIAL));
  EXPECT_FALSE(isAWEAVE(SERIAL) || isAWEAVE(8));
}
