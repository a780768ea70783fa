// The USB transport and USB links against simulated modules on an emulated bus, through the
// unmodified USB library (and the kernel driver's node).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LinkEcho.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aTransport.h"
#include "tessaloom/unix/aUSB.h"
#include "usb/UsbTestSupport.h"

namespace {

// The magic packets one handshake costs: six are queued, the two answers end it, and the sync
// then drops those not yet written; a slow machine may need a second group.
bool one_handshake(size_t magic) { return magic >= 2 && magic <= 12; }

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 4;

UsbDeviceOptions packet_size(uint16_t size) {
  UsbDeviceOptions options;
  options.maxPacket = size;
  return options;
}

template <typename F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Reads one whole packet from a stream, polling for at most a few seconds.
Bytes read_packet(aStreamRef s) {
  Bytes packet;
  const auto deadline = std::chrono::steady_clock::now() + kEventuallyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(s, &byte, 1);
    if (err == aErrNotReady) continue;
    if (err != aErrNone) break;
    packet.push_back(byte);
    if (packet.size() >= 2 && packet.size() == size_t{packet[1]} + 2) break;
  }
  return packet;
}

// A magic packet out, its answer back: the stream carries data both ways.
bool answers_magic(aStreamRef s) {
  const uint8_t magic[] = {0xAD, 0x00};
  return aStream_Write(s, magic, 2) == aErrNone && read_packet(s) == Bytes{kAddress, 0};
}

// The bed outlives the library's context, which every test ends first.
struct UsbLink : testing::Test {
  void TearDown() override { Tessaloom_libusb_exit(); }
  UsbModuleBed bed;
};

}  // namespace

TEST_F(UsbLink, SyncsAndEchoesOverBothPacketSizes) {
  for (uint16_t size : {uint16_t{64}, uint16_t{512}}) {
    const uint32_t serial = kSerial + size;
    const size_t module = bed.AddModule(identity(serial), packet_size(size));
    aLinkId id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0) << size;
    EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
    EXPECT_TRUE(Echoes(id, kAddress, 1, 2000)) << size;
    aLinkId again = aLink_CreateUSB(serial);
    EXPECT_EQ(again, id);
    EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_TRUE(Echoes(id, kAddress, 2, 2000)) << size;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(bed.With(module, [](ModuleCore& c) { return c.ForceRoutes(); }), (Bytes{1, 0}));
    EXPECT_PRED1(one_handshake, bed.With(module, [](ModuleCore& c) { return c.MagicPackets(); }));
  }
}

TEST_F(UsbLink, WritesAreCutToThePacketSizeButNeverTo512) {
  bed.AddModule(identity(kSerial), packet_size(512));
  const size_t module = 0;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  Bytes block;
  for (int i = 0; i < 40; ++i) {
    block.insert(block.end(), {kAddress, 28, 0x5D});  // a command the module leaves unanswered
    block.insert(block.end(), 27, static_cast<uint8_t>(i));
  }
  ASSERT_EQ(block.size(), 1200u);
  EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrNone);
  EXPECT_EQ(bed.OutTransferSizes(module), (std::vector<size_t>{511, 511, 178}));
  // Nothing to receive: "not yet" once the read's time is up.
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A transfer that fails after moving part of its bytes: what went out is not sent again, the
// rest follows, and the module sees every packet once and whole.
TEST_F(UsbLink, WhatAPartialTransferMovedIsNotSentAgain) {
  const size_t module = bed.AddModule(identity(kSerial));
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  Bytes block;
  for (uint8_t i = 0; i < 3; ++i) block.insert(block.end(), {kAddress, 4, 23, i, uint8_t(i + 1), uint8_t(i + 2)});
  bed.CutOutTransfers(module, 1, 5);
  EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrNone);
  EXPECT_EQ(bed.OutTransferSizes(module), (std::vector<size_t>{5, block.size() - 5}));
  Bytes echoed;
  uint8_t byte = 0;
  EXPECT_TRUE(Eventually([&] {
    while (aStream_Read(s, &byte, 1) == aErrNone) echoed.push_back(byte);
    return echoed.size() >= block.size();
  }));
  EXPECT_EQ(echoed, block);
  EXPECT_EQ(bed.With(module, [](ModuleCore& c) { return c.HostErrors(); }), 0u);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(UsbLink, FourFailedTransfersAreForgivenTheFifthEndsTheHandle) {
  const size_t module = bed.AddModule(identity(kSerial));
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  bed.FailTransfers(module, 5);
  uint8_t byte = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady) << i;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrIO);
  // The module works again, but the handle stays failed.
  const uint8_t magic[] = {0xAD, 0x00};
  EXPECT_EQ(aStream_Write(s, magic, 2), aErrIO);
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrIO);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(UsbLink, StalledEndpointsAreClearedAndTheDataStillFlows) {
  const size_t module = bed.AddModule(identity(kSerial));
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  bed.StallOut(module, 1);
  EXPECT_TRUE(answers_magic(s));
  bed.StallIn(module, 1);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  EXPECT_EQ(bed.ClearHalts(module), 2u);
  EXPECT_TRUE(answers_magic(s));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(UsbLink, OfTwoModulesTheOneAskedForIsClaimed) {
  const size_t a = bed.AddModule(identity(0x11111111));
  const size_t b = bed.AddModule(identity(0x22222222));
  for (uint32_t serial : {0x11111111u, 0x22222222u}) {
    aLinkId id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(Echoes(id, kAddress, 3, 2000));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  }
  EXPECT_EQ(bed.Claims(a), 1u);
  EXPECT_EQ(bed.Claims(b), 1u);
  // Whichever the bus lists first was also opened once for the other's request, its serial
  // number compared, and closed again unclaimed.
  EXPECT_EQ(bed.Opens(a) + bed.Opens(b), 3u);
  EXPECT_EQ(aLink_CreateUSB(0x33333333), 0);
}

TEST_F(UsbLink, RefusedOpens) {
  UsbDeviceOptions notModule;
  notModule.productId = 0x8001;  // bit 15 set: another of the maker's devices
  bed.AddModule(identity(0x44444444), notModule);
  const size_t busy = bed.AddModule(identity(0x55555555));
  bed.SetInterfaceBusy(busy, true);
  bed.AddModule(identity(0x66666666), packet_size(0));
  struct {
    uint32_t serial;
    aErr expected;
  } cases[] = {{0x44444444, aErrNotFound}, {0x55555555, aErrBusy}, {0x66666666, aErrConfiguration}};
  for (const auto& c : cases) {
    aStreamRef s = nullptr;
    EXPECT_EQ(aStream_CreateUSB(c.serial, &s), c.expected) << std::hex << c.serial;
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(aLink_CreateUSB(0x55555555), 0);
}

TEST_F(UsbLink, AModuleThatLeavesTheBusIsFoundAgainByAReset) {
  const size_t module = bed.AddModule(identity(kSerial));
  aLinkId id = aLink_CreateUSB(kSerial);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(Echoes(id, kAddress, 4, 2000));
  bed.Remove(module);
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == LINK_IO_ERROR; }));
  bed.Return(module);
  EXPECT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_TRUE(eventually([&] { return aLink_Sync(id) == aErrNone; }));
  EXPECT_TRUE(Echoes(id, kAddress, 5, 2000));
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);

  // The loader answers with the serial number 0xDEADDEAD.
  bed.Remove(module);
  bed.Return(module, 0xDEADDEAD);
  aLinkId loader = aLink_CreateUSB(0xDEADDEAD);
  EXPECT_NE(loader, 0);
  EXPECT_EQ(aLink_Destroy(&loader), aErrNone);
}

TEST_F(UsbLink, RemovedWhileReadingAndOpenedAfresh) {
  const size_t module = bed.AddModule(identity(kSerial));
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  bed.RemoveDuringNextTransfer(module);
  uint8_t byte = 0;
  aErr err = aErrNone;
  for (int i = 0; i < 6 && err != aErrIO; ++i) err = aStream_Read(s, &byte, 1);
  EXPECT_EQ(err, aErrIO) << "a module that is gone fails the handle";
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  bed.Return(module);
  EXPECT_TRUE(eventually([&] {
    aStreamRef again = nullptr;
    const bool opened = aStream_CreateUSB(kSerial, &again) == aErrNone;
    if (opened) aStream_Destroy(&again);
    return opened;
  }));
}

// The refresh before a re-discovery (a module looked for again) leaves the links of other
// modules alone: with one open it changes nothing, now or when that one closes; with none it
// starts the context afresh.
TEST_F(UsbLink, ARefreshLeavesOtherModulesLinksAlone) {
  bed.AddModule(identity(kSerial));
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  aTransport_Refresh(USB);
  EXPECT_TRUE(Tessaloom_libusb_is_live());
  EXPECT_TRUE(answers_magic(s));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  EXPECT_TRUE(Tessaloom_libusb_is_live());  // no end was left waiting for it
  aTransport_Refresh(USB);
  EXPECT_FALSE(Tessaloom_libusb_is_live());
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);  // and the next open starts afresh
  EXPECT_TRUE(answers_magic(s));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST_F(UsbLink, EndingTheContextWaitsForOpenModulesAndTheNextOpenStartsAfresh) {
  const size_t module = bed.AddModule(identity(kSerial));
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  ASSERT_TRUE(Tessaloom_libusb_is_live());
  Tessaloom_libusb_exit();  // a module is open: the end waits for it
  EXPECT_TRUE(Tessaloom_libusb_is_live());
  EXPECT_TRUE(answers_magic(s));
  // Looking for another module (opening this one's node a second time to read its serial
  // number) holds nothing up either.
  aStreamRef other = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x0BADCAFE, &other), aErrNotFound);
  EXPECT_TRUE(Tessaloom_libusb_is_live());
  EXPECT_TRUE(answers_magic(s));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);  // the last one closes: now the context ends
  EXPECT_FALSE(Tessaloom_libusb_is_live());
  ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
  EXPECT_TRUE(Tessaloom_libusb_is_live()) << "made afresh";
  EXPECT_TRUE(answers_magic(s));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  EXPECT_TRUE(Tessaloom_libusb_is_live()) << "no end was asked for this time";
  EXPECT_EQ(bed.Claims(module), 2u);
}

// A module behind the kernel driver's node is reached through the node, without the USB
// library: a module with the same serial number on the bus is never opened, and no library
// context is even made.
TEST_F(UsbLink, TheKernelDriversNodeIsUsedWhenItExists) {
  const size_t onBus = bed.AddModule(identity(0x0000ABCD));
  const size_t node = bed.AddKernelNode(identity(0x0000ABCD));
  aLinkId id = aLink_CreateUSB(0x0000ABCD);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(Echoes(id, kAddress, 6, 2000));
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  // The release was written before the node closed; the module's thread reads it in its time.
  EXPECT_TRUE(Eventually([&] { return bed.With(node, [](ModuleCore& c) { return c.ForceRoutes(); }).size() >= 2; }));
  EXPECT_EQ(bed.With(node, [](ModuleCore& c) { return c.ForceRoutes(); }), (Bytes{1, 0}));
  EXPECT_EQ(bed.Opens(onBus), 0u);
  EXPECT_EQ(bed.Claims(onBus), 0u);
  EXPECT_EQ(bed.With(onBus, [](ModuleCore& c) { return c.MagicPackets(); }), 0u);
  EXPECT_FALSE(Tessaloom_libusb_is_live());
}
