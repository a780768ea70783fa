// Discovery of modules on the emulated bus.
#include <gtest/gtest.h>

#include <algorithm>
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
