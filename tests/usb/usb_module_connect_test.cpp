// Modules found and connected on the emulated bus by serial number or by model, and the
// fallback from a link-sharing kind back to USB. Sharing stays off throughout: nothing here may
// look for sharing servers, which would multicast outside a namespace of its own.
#include <gtest/gtest.h>

#include "tessaloom/api/Module.h"
#include "tessaloom/unix/aUSB.h"
#include "usb/UsbTestSupport.h"

namespace {

using Marlovex::Tessaloom::aWeaveConfig;
using Marlovex::Tessaloom::Module;

aWeaveConfig sharingOff(bool fallback) {
  aWeaveConfig c;
  c.sharingEnabled = false;
  c.allowFallback = fallback;
  return c;
}

struct UsbModuleConnect : testing::Test {
  void TearDown() override { Tessaloom_libusb_exit(); }
  UsbModuleBed bed;
};

}  // namespace

TEST_F(UsbModuleConnect, ASharingKindFallsBackToUsbOnlyWhenAllowed) {
  bed.AddModule(identity(0x40F5849A, 4));
  {
    Module m(2, true, 0);
    ASSERT_EQ(m.setConfig(sharingOff(false)), aErrNone);
    EXPECT_EQ(m.connect(AWEAVE, 0x40F5849A), aErrNotFound);
    EXPECT_FALSE(m.isConnected());
  }
  Module m(2, true, 0);
  ASSERT_EQ(m.setConfig(sharingOff(true)), aErrNone);
  ASSERT_EQ(m.connect(AWEAVE_USB, 0x40F5849A), aErrNone);
  EXPECT_TRUE(m.isConnected());
  linkSpec specifier{};
  ASSERT_EQ(m.getLinkSpecifier(&specifier), aErrNone);
  EXPECT_EQ(specifier.type, USB);
  EXPECT_EQ(specifier.serialNumber, 0x40F5849Au);
  EXPECT_EQ(m.getModuleAddress(), 4);  // adopted from the link
  const uint8_t echo[] = {1, 2, 3};
  EXPECT_EQ(m.debug(echo, sizeof echo), aErrNone);

  // A module on no bus stays not found, fallback or not.
  Module absent(2, true, 0);
  ASSERT_EQ(absent.setConfig(sharingOff(true)), aErrNone);
  EXPECT_EQ(absent.connect(USB, 0x0BADF00D), aErrNotFound);
}

TEST_F(UsbModuleConnect, WithoutASerialNumberTheFirstModuleOfTheModelIsTaken) {
  ModuleIdentity five = identity(0x55555555, 4);
  five.model = 5;
  ModuleIdentity nine = identity(0x99999999, 6);
  nine.model = 9;
  bed.AddModule(five);
  bed.AddModule(nine);
  Module m(2, true, 9);
  ASSERT_EQ(m.setConfig(sharingOff(false)), aErrNone);
  ASSERT_EQ(m.discoverAndConnect(USB, 0), aErrNone);
  linkSpec specifier{};
  ASSERT_EQ(m.getLinkSpecifier(&specifier), aErrNone);
  EXPECT_EQ(specifier.serialNumber, 0x99999999u);
  EXPECT_EQ(m.getModuleAddress(), 6);
  ASSERT_EQ(m.disconnect(), aErrNone);

  Module none(2, true, 0x42);
  ASSERT_EQ(none.setConfig(sharingOff(false)), aErrNone);
  EXPECT_EQ(none.discoverAndConnect(USB, 0), aErrNotFound);
}
