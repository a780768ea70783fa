/*
 * Checks the printing helpers by capturing each line they hand to a display. Control bytes in
 * printed strings come out as '?', and table columns are padded or cut to fixed widths.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include "app/Printers.h"
#include "support/CaptureDisplay.h"

using namespace cli;

TEST(Printers, VersionFingerprintAndToken) {
  CaptureDisplay d;
  _display_app_version(d);
  // Each word prints as eight uppercase hex digits with leading zeros, so 0x1 becomes 00000001.
  _display_fingerprint(d, Fingerprint{{0x1, 0xDEADBEEF, 0x00ABCDEF, 0xFFFFFFFF}});
  // The escape and bell bytes become '?', and the printable rest of the token is kept.
  _display_jwt(d, "eyJhbGciOi.x\x1b]0;pwned\x07");
  ASSERT_EQ(d.info.size(), 3u);
  EXPECT_EQ(d.info[0], "Updater (Version: 2.12.1 Feb 11 2026)");
  EXPECT_EQ(d.info[1], "[ 00000001 DEADBEEF 00ABCDEF FFFFFFFF ]");
  EXPECT_EQ(d.info[2], "eyJhbGciOi.x?]0;pwned?");
}

TEST(Printers, BuildListNewestFirstWithColumnsCut) {
  CaptureDisplay d;
  _display_builds(d, {}, 0x40F5849A);
  ASSERT_EQ(d.info.size(), 1u);
  EXPECT_EQ(d.info[0], "No builds found for device [40F5849A]");

  CaptureDisplay list;
  // Columns are 15 characters wide. The 17-digit build is cut to 15, and the version's carriage
  // return and escape each become '?' before padding. 1300 is listed ahead of 1200.
  _display_builds(list, {{"1200", "2.10.3"}, {"1300", "2.11.0"}, {"12345678901234567", "1.0.0\r\x1b[K"}}, 0xAB);
  const std::vector<std::string> expected = {
      "Build List for device [000000AB]:\n",
      "Build          \tVersion        ",
      "1300           \t2.11.0         ",
      "1200           \t2.10.3         ",
      "123456789012345\t1.0.0??[K      ",
  };
  EXPECT_EQ(list.info, expected);
}

TEST(Printers, DeviceTable) {
  CaptureDisplay empty;
  _display_device_list(empty, {}, 3);
  EXPECT_EQ(empty.info, (std::vector<std::string>{"Discovered Devices: (Unknown)", "    No devices found."}));

  DeviceInfo usb;
  usb.type = USB;
  usb.serialNumber = 0x40F5849A;
  usb.module = 2;
  usb.router = 2;
  usb.model = 5;
  usb.major = 2;
  usb.minor = 10;
  usb.patch = 3;
  // The build is right-aligned in a ten-character field, printed as "(      1234)".
  usb.build = 1234;
  usb.name = "Bench\x1b[31m";
  DeviceInfo busy = usb;
  busy.serialNumber = 0x11;
  // A row with an error shows the error code and message in place of the module, model, version
  // and name columns.
  busy.error = aErrBusy;

  CaptureDisplay d;
  _display_device_list(d, {usb, busy}, USB);
  const std::vector<std::string> expected = {
      "Discovered Devices: (USB)",
      "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
      "    40F5849A  02       02      Shuttle        2.10.3 (      1234)         Bench?[31m",
      "    00000011  [Error (5): Is someone else connected to this device?]",
  };
  EXPECT_EQ(d.info, expected);

  DeviceInfo net = usb;
  net.type = TCPIP;
  // Model 5 prints as Shuttle; model 200 prints as Unknown.
  net.model = 200;
  net.name = "lab";
  // Network rows gain an IP address column, and an error row still ends with that address.
  inet_pton(AF_INET, "192.168.10.200", &net.t.ip.ipAddress);
  // A network module that could not be read shows why, not a version it never gave.
  DeviceInfo unread = net;
  unread.serialNumber = 0x12;
  unread.error = aErrTimeout;
  unread.major = unread.minor = 0;
  unread.patch = 0;
  CaptureDisplay n;
  _display_device_list(n, {net, unread}, TCPIP);
  ASSERT_EQ(n.info.size(), 4u);
  EXPECT_EQ(n.info[0], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(n.info[1],
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  EXPECT_EQ(n.info[2], "    40F5849A  02       02      Unknown        2.10.3 (      1234)        [192.168.10.200]   lab");
  EXPECT_EQ(n.info[3], "    00000012  [Error (18): Is someone else connected to this device?]  [192.168.10.200]");
}
