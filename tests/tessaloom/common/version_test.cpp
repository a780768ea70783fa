/*
 * Checks aVersion's packing of major, minor and patch into one 32-bit word in two layouts, the
 * text made from a packed word, comparisons of version triples, and the library's own version and
 * feature list. The legacy layout puts major in the top four bits, minor in the next four and
 * patch in the low 24 bits. Values that do not pack that way go to the other layout, which
 * aVersion_IsLegacyFormat must tell apart from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/common/aVersion.h"

TEST(aVersion, PackingAndParsing) {
  const uint32_t legacy = aVersion_Pack(2, 14, 7);
  EXPECT_EQ(legacy, (2u << 28) | (14u << 24) | 7u);
  EXPECT_TRUE(aVersion_IsLegacyFormat(legacy));
  // With minor 15 the packing switches layout: 0x2F in the top byte, then major, minor and patch
  // one byte each. 0x2E000000, which is legacy 2.14.0, is still taken as legacy.
  EXPECT_EQ(aVersion_Pack(2, 15, 7), 0x2F020F07u);
  EXPECT_EQ(aVersion_Pack(3, 0, 1), 0x2F030001u);
  EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F030001u));
  EXPECT_TRUE(aVersion_IsLegacyFormat(0x2E000000u));

  char text[32];
  aVersion_ParseString(legacy, text, sizeof text);
  EXPECT_STREQ(text, "2.14.7");
  // A patch above 65535 uses the legacy layout's full 24 bits and still prints in decimal.
  const uint32_t big_patch = (1u << 28) | (10u << 24) | 100000u;
  EXPECT_EQ(aVersion_ParsePatch(big_patch), 100000u);
  aVersion_ParseString(big_patch, text, sizeof text);
  EXPECT_STREQ(text, "1.10.100000");
  // Minor 200 is packed in the byte layout and comes back unchanged in the text.
  aVersion_ParseString(aVersion_Pack(3, 200, 255), text, sizeof text);
  EXPECT_STREQ(text, "3.200.255");
}

TEST(aVersion, ComparisonAndLibraryVersion) {
  // The arguments are the version held, then the version wanted: 2.12.1 is at least itself but not
  // 2.13.0, and a higher major wins over any minor or patch.
  EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 12, 1, 2, 12, 1));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 12, 1, 2, 13, 0));
  EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 255, 255));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 12, 0, 2, 12, 1));
  // aVersion_IsAtLeast compares the library's own version, 2.12.1, against the one given.
  EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 1));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 2));
  EXPECT_EQ(aVersion_GetMajor(), 2);
  EXPECT_EQ(aVersion_GetMinor(), 12);
  EXPECT_EQ(aVersion_GetPatch(), 1);

  // First calls from several threads at once all see the same finished text.
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  // Each thread writes only its own slot of seen, so the vector needs no lock; the equal pointer
  // checked below shows that every call returns the same buffer.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = aVersion_GetString(); });
  for (auto& t : threads) t.join();
  for (const char* s : seen) EXPECT_STREQ(s, "2.12.1");
  EXPECT_EQ(aVersion_GetString(), seen[0]);

  // Feature names match case-sensitively, and a null name is answered false.
  EXPECT_TRUE(aVersion_HasFeature("VERSION"));
  EXPECT_FALSE(aVersion_HasFeature("version"));
  EXPECT_FALSE(aVersion_HasFeature(nullptr));
  char* list = aVersion_GetFeatureList();
  EXPECT_STREQ(list, "VERSION - Version Query API");
  // The list belongs to the caller until it is given back here, and giving it back also nulls the
  // caller's pointer.
  aVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
}
