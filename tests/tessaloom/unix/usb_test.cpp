// What the USB transport does without a bus: its error tolerance, its arguments, a machine
// with no USB stack, and the kernel-driver node's reads. The transfers themselves are tested
// against emulated devices in the usb suite.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "tessaloom/common/aLink.h"
#include "tessaloom/unix/aUSB.h"

namespace {

struct Handle {
  explicit Handle(uint32_t path) : h(tlusb_create_usb(path)) {}
  ~Handle() { tlusb_destroy(&h); }
  tlusb_handle* h;
};

}  // namespace

TEST(USBTransport, FourIOErrorsAreForgivenTheFifthIsFinal) {
  Handle usb(TLUSB_PATH_LIBUSB);
  ASSERT_NE(usb.h, nullptr);
  usb.h->state = TLUSB_STATE_OPEN;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(engine::_handleErrorTolerance(usb.h, aErrIO, false), aErrNone) << i;
    EXPECT_EQ(usb.h->state.load(), TLUSB_STATE_OPEN);
  }
  EXPECT_EQ(engine::_handleErrorTolerance(usb.h, aErrIO, true), aErrIO);
  EXPECT_EQ(usb.h->state.load(), TLUSB_STATE_FAILED);
  // A failed handle stays failed, however often it is used: the count must not wrap round
  // to forgiveness.
  uint8_t byte = 0;
  const uint8_t data[2] = {0x04, 0x00};
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(tlusb_get_from_device(usb.h, &byte), aErrIO) << i;
    ASSERT_EQ(tlusb_write_to_device(usb.h, data, 2), aErrIO) << i;
  }

  // Any other result in between starts the count again.
  Handle fresh(TLUSB_PATH_LIBUSB);
  fresh.h->state = TLUSB_STATE_OPEN;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(engine::_handleErrorTolerance(fresh.h, aErrIO, true), aErrNotReady);
    EXPECT_EQ(engine::_handleErrorTolerance(fresh.h, aErrIO, true), aErrNotReady);
    EXPECT_EQ(engine::_handleErrorTolerance(fresh.h, aErrNotReady, true), aErrNotReady);
  }
  EXPECT_EQ(fresh.h->state.load(), TLUSB_STATE_OPEN);
}

TEST(USBTransport, StatesAndPathsAnswerBeforeAnyTransfer) {
  Handle usb(TLUSB_PATH_LIBUSB);
  uint8_t byte = 0;
  const uint8_t data[2] = {0x04, 0x00};
  EXPECT_EQ(tlusb_get_from_device(usb.h, &byte), aErrNotReady);  // created, not opened
  usb.h->state = TLUSB_STATE_CLOSED;
  EXPECT_EQ(tlusb_write_to_device(usb.h, data, 2), aErrConnection);
  EXPECT_EQ(tlusb_get_from_kernel_device(usb.h, &byte), aErrMode);
  EXPECT_EQ(tlusb_close_tessaloom_USBlib_device(usb.h), aErrMode);  // nothing open
  tlusb_handle* none = nullptr;
  EXPECT_EQ(tlusb_destroy(&none), aErrParam);
}

TEST(USBTransport, StreamArgumentsAreCheckedFirst) {
  aStreamRef stream = reinterpret_cast<aStreamRef>(0x1);
  EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_CreateUSB(0x1234, nullptr), aErrParam);
}

// This machine has no USB at all: no module is found, and nothing breaks.
TEST(USBTransport, NoBusMeansNoModule) {
  aStreamRef stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &stream), aErrNotFound);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aLink_CreateUSB(0x40F5849A), 0);
  Tessaloom_libusb_exit();
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &stream), aErrNotFound);
  Tessaloom_libusb_exit();
}

TEST(USBTransport, KernelNodeReadsWaitBrieflyAndAHangUpIsAnError) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  Handle node(TLUSB_PATH_KERNEL);
  node.h->descriptor = slave;
  uint8_t byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tlusb_get_from_device(node.h, &byte), aErrNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TLUSB_READ_TIMEOUT_MS));

  const uint8_t packet[2] = {0x04, 0x00};
  ASSERT_EQ(write(master, packet, 2), 2);
  EXPECT_EQ(tlusb_get_from_device(node.h, &byte), aErrNone);
  EXPECT_EQ(byte, 0x04);
  EXPECT_EQ(tlusb_get_from_device(node.h, &byte), aErrNone);
  EXPECT_EQ(byte, 0x00);
  EXPECT_EQ(tlusb_write_to_device(node.h, packet, 2), aErrNone);
  uint8_t seen[2] = {};
  EXPECT_EQ(read(master, seen, 2), 2);

  close(master);  // the device behind the node is gone
  EXPECT_EQ(tlusb_get_from_device(node.h, &byte), aErrIO);
  EXPECT_EQ(tlusb_close_tessaloom_kernel_device(node.h), aErrNone);
  EXPECT_EQ(node.h->descriptor, -1);
}
