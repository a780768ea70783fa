// Discovery of modules on the emulated bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/unix/aUSB.h"
#include "usb/UsbTestSupport.h"

namespace {

struct Found {
  std::vector<linkSpec> specifiers;
  bool take = true;
  bool stop = false;
};

bool collect(const linkSpec* specifier, bool* accepted, void* reference) {
  auto* found = static_cast<Found*>(reference);
  found->specifiers.push_back(*specifier);
  *accepted = found->take;
  return !found->stop;
}

struct UsbDiscovery : testing::Test {
  void TearDown() override { Tessaloom_libusb_exit(); }
  UsbModuleBed bed;
};

}  // namespace

TEST_F(UsbDiscovery, ModulesAreListedWithTheirSerialNumberAndModel) {
  UsbDeviceOptions other;
  other.productId = 0x8003;  // bit 15 set: not a module
  bed.AddModule(identity(0x44444444), other);
  UsbDeviceOptions hub;
  hub.productId = 0x0013;
  bed.AddModule(identity(0x40F5849A), hub);
  bed.AddModule(identity(0x0000ABCD));
  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &found, 0), 2);
  ASSERT_EQ(found.specifiers.size(), 2u);
  std::sort(found.specifiers.begin(), found.specifiers.end(),
            [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
  EXPECT_EQ(found.specifiers[0].serialNumber, 0x0000ABCDu);
  EXPECT_EQ(found.specifiers[0].t.usb.usbId, 0x0000ABCDu);
  EXPECT_EQ(found.specifiers[0].model, 5u);  // the product id follows the module's model
  EXPECT_EQ(found.specifiers[1].serialNumber, 0x40F5849Au);
  EXPECT_EQ(found.specifiers[1].model, 0x13u);
  EXPECT_EQ(found.specifiers[1].type, USB);
  EXPECT_EQ(found.specifiers[1].module, 0u);

  // A callback that stops at once: one call, counted only if it took the module.
  for (bool take : {true, false}) {
    Found first;
    first.stop = true;
    first.take = take;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &first, 0), take ? 1 : 0);
    EXPECT_EQ(first.specifiers.size(), 1u);
  }
}

TEST_F(UsbDiscovery, FindingOneModule) {
  bed.AddModule(identity(0x11111111));
  bed.AddModule(identity(0x22222222));
  linkSpec* specifier = aDiscovery_FindModule(USB, 0x22222222, 0);
  ASSERT_NE(specifier, nullptr);
  EXPECT_EQ(specifier->serialNumber, 0x22222222u);
  EXPECT_EQ(specifier->type, USB);
  aLinkSpec_Destroy(&specifier);
  EXPECT_EQ(aDiscovery_FindModule(USB, 0x33333333, 0), nullptr);
  linkSpec* first = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->serialNumber, 0u);
  aLinkSpec_Destroy(&first);
}

// A module names itself by eight hexadecimal digits and nothing else: a string of another length,
// or one that a lenient number parser would still read (a blank, a sign, "0x"), names no module,
// since opening the module by the text of that number would find nothing.
TEST_F(UsbDiscovery, OnlyASerialStringOfEightHexDigitsNamesAModule) {
  struct Case {
    const char* text;
    std::optional<uint32_t> serial;  // as listed; none: not listed
  };
  const Case cases[] = {
      {"0000ABCD", 0x0000ABCD},
      {"abcdef01", 0xABCDEF01},  // lower-case digits are still hexadecimal digits
      {"", std::nullopt},
      {"ABC", std::nullopt},
      {"1234567", std::nullopt},
      {"123456789", std::nullopt},
      {"0000ABCD0000ABCD0000ABCD0000ABCD0000", std::nullopt},  // longer than discovery reads
      {" 1234567", std::nullopt},
      {"1234567 ", std::nullopt},
      {"+1234567", std::nullopt},
      {"-1234567", std::nullopt},
      {"0x123456", std::nullopt},
      {"0X123456", std::nullopt},
      {"12G45678", std::nullopt},
  };
  std::vector<uint32_t> expected;
  uint32_t identityNumber = 0x70000001;  // what the module would say if asked: never listed
  for (const Case& c : cases) {
    UsbDeviceOptions options;
    options.serialText = c.text;
    bed.AddModule(identity(identityNumber++), options);
    if (c.serial) expected.push_back(*c.serial);
  }
  Found found;
  EXPECT_EQ(size_t{aDiscovery_EnumerateModules(USB, collect, &found, 0)}, expected.size());
  std::vector<uint32_t> listed;
  for (const linkSpec& s : found.specifiers) listed.push_back(s.serialNumber);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // Nor is such a module found by the number a lenient reading would give it.
  for (const uint32_t lenient : {0x01234567u, 0x00123456u, 0xFEDCBA99u}) {
    SCOPED_TRACE(lenient);
    EXPECT_EQ(aDiscovery_FindModule(USB, lenient, 0), nullptr);
  }
  linkSpec* found0 = aDiscovery_FindModule(USB, 0x0000ABCD, 0);
  ASSERT_NE(found0, nullptr);
  aLinkSpec_Destroy(&found0);
}
