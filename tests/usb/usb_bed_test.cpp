// The USB stand-in as a host sees it through the plain USB library: no project transport code,
// so a fault here is the stand-in's own.
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/unix/aUSBModule.h"
#include "usb/UsbTestSupport.h"

namespace {

// Bit 7 set marks the IN direction; both endpoints are number 1.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;
// OUT writes get a short timeout, while reads wait long enough for the module to answer.
constexpr unsigned kOutTimeoutMs = 50;
constexpr unsigned kInTimeoutMs = 1000;
// The packet the module answers on the IN endpoint; its answer's first byte follows the second
// argument given to identity.
const Bytes kMagic = {0xAD, 0x00};

// Eight zero-padded upper-case hex digits, the form of the bed's serial strings; hex(0x100) is
// "00000100". Nine bytes leave room for the terminator.
std::string hex(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", unsigned(serial));
  return text;
}

// A host's library context; the bed must outlive it.
class Host {
 public:
  Host() { EXPECT_EQ(libusb_init(&context_), 0); }
  ~Host() {
    // Handles kept by Open are closed before the context they belong to is exited.
    for (libusb_device_handle* handle : handles_) libusb_close(handle);
    libusb_exit(context_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Serial-number strings of the module devices on the bus.
  std::vector<std::string> Serials() {
    std::vector<std::string> serials;
    // Returning false closes each handle and scans on, so one listing opens every module device
    // exactly once.
    forEachModule([&](libusb_device*, libusb_device_handle* handle, const std::string& serial) {
      if (handle != nullptr) serials.push_back(serial);
      return false;
    });
    return serials;
  }

  // Waits (at most 5 s) until `count` modules are on the bus; answers how many are.
  size_t AwaitModules(size_t count) {
    size_t seen = 0;
    // 250 tries 20 ms apart bound the wait to about 5 s; the last count is returned even if unmet,
    // so the caller's check shows it.
    for (int i = 0; i < 250; ++i) {
      seen = Serials().size();
      if (seen == count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }

  // The open module with this serial number, or null; closed with the host.
  libusb_device_handle* Open(const std::string& wanted) {
    libusb_device_handle* found = nullptr;
    forEachModule([&](libusb_device*, libusb_device_handle* handle, const std::string& serial) {
      // The first device with a matching serial wins; returning true stops the scan and leaves
      // that handle open.
      if (handle == nullptr || serial != wanted) return false;
      found = handle;
      return true;
    });
    // Recorded so the destructor closes it, which is why callers never close what Open returns.
    if (found != nullptr) handles_.push_back(found);
    return found;
  }

  // Opens and claims interface 0. Failures are non-fatal expectations, and an unclaimed handle is
  // still returned.
  libusb_device_handle* Claimed(const std::string& serial) {
    libusb_device_handle* handle = Open(serial);
    EXPECT_NE(handle, nullptr) << serial;
    if (handle != nullptr) { EXPECT_EQ(libusb_claim_interface(handle, 0), 0); }
    return handle;
  }

  // The device is fetched from a kept open handle, which holds a reference to it after the device
  // list is freed.
  libusb_device* Device(const std::string& serial) {
    libusb_device_handle* handle = Open(serial);
    return handle == nullptr ? nullptr : libusb_get_device(handle);
  }

 private:
  // Opens each device of the module vendor and hands it over with its serial number; a
  // handle the callback does not keep (returns false for) is closed.
  template <class F>
  void forEachModule(F keep) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      // Devices of other vendors are skipped before opening, so the bed sees no open on them.
      if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || descriptor.idVendor != MODULE_VENDOR_ID) continue;
      libusb_device_handle* handle = nullptr;
      if (libusb_open(list[i], &handle) != 0) continue;
      unsigned char text[64] = {};
      // A failed or empty string read gives the empty serial, which matches no hex serial a test
      // asks for.
      const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
      const std::string serial = length > 0 ? std::string(reinterpret_cast<char*>(text), size_t(length)) : "";
      // A kept handle is not closed here; it now belongs to the caller.
      if (keep(list[i], handle, serial)) break;
      libusb_close(handle);
    }
    // A negative count means the list was never filled, so there is nothing to free; freeing with
    // 1 also unreferences the devices.
    if (count >= 0) libusb_free_device_list(list, 1);
  }

  libusb_context* context_ = nullptr;
  std::vector<libusb_device_handle*> handles_;
};

// Bytes is taken by value because the transfer call needs a writable buffer. A full send is
// checked only when the transfer succeeded, and the libusb result is returned.
int Write(libusb_device_handle* handle, Bytes bytes) {
  int sent = 0;
  const int result = libusb_bulk_transfer(handle, kOut, bytes.data(), int(bytes.size()), &sent, kOutTimeoutMs);
  if (result == 0) { EXPECT_EQ(sent, int(bytes.size())); }
  return result;
}

struct ReadResult {
  int result;
  Bytes bytes;
};

ReadResult Read(libusb_device_handle* handle, unsigned timeoutMs = kInTimeoutMs) {
  Bytes buffer(1024);
  int got = 0;
  const int result = libusb_bulk_transfer(handle, kIn, buffer.data(), int(buffer.size()), &got, timeoutMs);
  // Shrinks to what actually arrived, so a timed-out read yields an empty vector.
  buffer.resize(size_t(got));
  return {result, buffer};
}

class UsbBed : public ::testing::Test {
 protected:
  // Constructed before, and destroyed after, any Host declared in a test body, which keeps the bed
  // alive longer than the host.
  UsbModuleBed bed;
};

TEST_F(UsbBed, ModulesAreFoundByVendorAndSerialString) {
  bed.AddModule(identity(0x40F5849A));
  UsbDeviceOptions foreign;
  // A different vendor id keeps this device out of the listing, yet it remains on the bus.
  foreign.vendorId = 0x1D6B;
  bed.AddModule(identity(0x11111111), foreign);
  // An unusual product id does not hide a module, since listing filters by vendor only.
  const size_t second = bed.AddModule(identity(0x0000ABCD), {.productId = 0x7FFF});
  Host host;

  std::vector<std::string> serials = host.Serials();
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"0000ABCD", "40F5849A"}));
  // Listing opened and closed each module device once, and nothing else.
  EXPECT_EQ(bed.Opens(0), 1u);
  EXPECT_EQ(bed.Opens(second), 1u);
  // Index 1 is the foreign-vendor device, which is never opened.
  EXPECT_EQ(bed.Opens(1), 0u);
  EXPECT_EQ(bed.Claims(second), 0u);

  libusb_device* device = host.Device("0000ABCD");
  ASSERT_NE(device, nullptr);
  libusb_device_descriptor descriptor{};
  ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
  EXPECT_EQ(descriptor.idProduct, 0x7FFF);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 1);
  const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
  EXPECT_EQ(interface.bInterfaceClass, MODULE_INTERFACE_CLASS);
  EXPECT_EQ(interface.bInterfaceSubClass, MODULE_INTERFACE_SUBCLASS);
  EXPECT_EQ(interface.bInterfaceProtocol, MODULE_INTERFACE_PROTOCOL);
  ASSERT_EQ(interface.bNumEndpoints, 2);
  std::vector<uint8_t> addresses;
  for (int i = 0; i < 2; ++i) {
    // The low two bits of bmAttributes hold the transfer type.
    EXPECT_EQ(interface.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    addresses.push_back(interface.endpoint[i].bEndpointAddress);
  }
  std::sort(addresses.begin(), addresses.end());
  // After sorting, the OUT address 0x01 comes before the IN address 0x81.
  EXPECT_EQ(addresses, (std::vector<uint8_t>{kOut, kIn}));
  libusb_free_config_descriptor(config);
}

TEST_F(UsbBed, MagicPacketIsAnsweredOnTheInEndpoint) {
  const size_t module = bed.AddModule(identity(0x40F5849A, 6));
  Host host;
  libusb_device_handle* handle = host.Claimed("40F5849A");
  ASSERT_NE(handle, nullptr);

  ASSERT_EQ(Write(handle, kMagic), 0);
  const ReadResult answer = Read(handle);
  ASSERT_EQ(answer.result, 0) << libusb_error_name(answer.result);
  // identity's second argument was 6, so the answer starts with 0x06.
  EXPECT_EQ(answer.bytes, (Bytes{0x06, 0x00}));
  EXPECT_EQ(bed.Claims(module), 1u);
  // With runs the lambda on the module's core and returns the lambda's result.
  EXPECT_EQ(bed.With(module, [](ModuleCore& core) { return core.MagicPackets(); }), 1u);
}

TEST_F(UsbBed, EndpointsReportTheirPacketSize) {
  // A size of 0 must be reported as 0 too, not replaced by a default.
  const std::vector<uint16_t> sizes = {64, 512, 0};
  for (size_t i = 0; i < sizes.size(); ++i) bed.AddModule(identity(0x100 + uint32_t(i)), {.maxPacket = sizes[i]});
  Host host;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    libusb_device* device = host.Device(hex(0x100 + uint32_t(i)));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(libusb_get_max_packet_size(device, kIn), sizes[i]);
    EXPECT_EQ(libusb_get_max_packet_size(device, kOut), sizes[i]);
  }
}

TEST_F(UsbBed, InTransferWithNothingToSendTimesOutAndLaterOutputArrives) {
  const size_t module = bed.AddModule(identity(0x40F5849A));
  Host host;
  libusb_device_handle* handle = host.Claimed("40F5849A");
  ASSERT_NE(handle, nullptr);

  // Nothing is queued yet, so a short read must time out with zero bytes rather than block or
  // invent data.
  const ReadResult idle = Read(handle, 100);
  EXPECT_EQ(idle.result, LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(idle.bytes.empty());

  // Output queued from the module side after the host has already waited must reach the next read.
  bed.With(module, [](ModuleCore& core) { core.SendHeartbeat(1); });
  const ReadResult beat = Read(handle);
  ASSERT_EQ(beat.result, 0) << libusb_error_name(beat.result);
  EXPECT_EQ(beat.bytes, (Bytes{0x04, 0x02, 0x00, 0x01}));
}

TEST_F(UsbBed, OutTransferSizesAreRecordedInOrder) {
  const size_t module = bed.AddModule(identity(0x40F5849A), {.maxPacket = 512});
  Host host;
  libusb_device_handle* handle = host.Claimed("40F5849A");
  ASSERT_NE(handle, nullptr);

  // Neither request flag in the option byte, so the module records the packet and stays quiet.
  Bytes echo = {0x04, 28};
  // Two header bytes followed by 28 fill bytes, so the second byte, 28, equals the number of fill
  // bytes.
  echo.resize(30, 0x1A);
  Bytes twoPackets = echo;
  twoPackets.insert(twoPackets.end(), echo.begin(), echo.end());
  // Sizes are recorded per host write, not per packet: the empty write counts as 0 and the doubled
  // packet as one 60.
  for (const Bytes& bytes : {kMagic, echo, Bytes{}, twoPackets}) ASSERT_EQ(Write(handle, bytes), 0);

  EXPECT_EQ(bed.OutTransferSizes(module), (std::vector<size_t>{2, 30, 0, 60}));
  EXPECT_EQ(bed.With(module, [](ModuleCore& core) { return core.Received().size(); }), 3u);
}

// A stall halts the endpoint until the host clears it; two stalls need two clears. One bed
// per direction, and only one at a time: a process has one testbed.
TEST(UsbBedStall, StalledEndpointFailsWithPipeUntilTheHaltIsCleared) {
  // A fresh bed for each direction, destroyed before the next is made.
  for (const uint8_t endpoint : {kIn, kOut}) {
    SCOPED_TRACE(endpoint == kIn ? "IN" : "OUT");
    UsbModuleBed local;
    const size_t module = local.AddModule(identity(0x40F5849A));
    Host host;
    libusb_device_handle* handle = host.Claimed("40F5849A");
    ASSERT_NE(handle, nullptr);
    const auto transfer = [&] {
      if (endpoint == kOut) return Write(handle, kMagic);
      const ReadResult r = Read(handle);
      if (r.result == 0) { EXPECT_EQ(r.bytes, (Bytes{0x04, 0x00})); }
      return r.result;
    };
    if (endpoint == kIn) {
      local.StallIn(module, 2);
      // For IN, the magic is written first so an answer is waiting; the stall must still refuse it
      // until both halts are cleared.
      ASSERT_EQ(Write(handle, kMagic), 0);
    } else {
      local.StallOut(module, 2);
    }

    EXPECT_EQ(transfer(), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(transfer(), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle, endpoint), 0);
    // One clear removes only one of the two stalls, so the transfer still fails.
    EXPECT_EQ(transfer(), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle, endpoint), 0);
    EXPECT_EQ(transfer(), 0);
    // On OUT, the magic written by the final successful transfer is answered normally.
    if (endpoint == kOut) { EXPECT_EQ(Read(handle).bytes, (Bytes{0x04, 0x00})); }
    EXPECT_EQ(local.ClearHalts(module), 2u);
    // Stalled OUT writes are not recorded; in both directions only one 2-byte write got through.
    EXPECT_EQ(local.OutTransferSizes(module), (std::vector<size_t>{2}));
  }
}

TEST_F(UsbBed, FailedTransfersReportAnIoErrorInEitherDirection) {
  const size_t module = bed.AddModule(identity(0x40F5849A));
  Host host;
  libusb_device_handle* handle = host.Claimed("40F5849A");
  ASSERT_NE(handle, nullptr);

  // Only the next two transfers fail, one OUT then one IN; after that, transfers work again.
  bed.FailTransfers(module, 2);
  EXPECT_EQ(Write(handle, kMagic), LIBUSB_ERROR_IO);
  EXPECT_EQ(Read(handle).result, LIBUSB_ERROR_IO);
  ASSERT_EQ(Write(handle, kMagic), 0);
  const ReadResult answer = Read(handle);
  EXPECT_EQ(answer.result, 0) << libusb_error_name(answer.result);
  EXPECT_EQ(answer.bytes, (Bytes{0x04, 0x00}));
  // The failed write is not recorded, and the magic is counted only once.
  EXPECT_EQ(bed.OutTransferSizes(module), (std::vector<size_t>{2}));
  EXPECT_EQ(bed.With(module, [](ModuleCore& core) { return core.MagicPackets(); }), 1u);
}

TEST_F(UsbBed, BusyInterfaceCannotBeClaimed) {
  const size_t module = bed.AddModule(identity(0x40F5849A));
  Host host;
  libusb_device_handle* handle = host.Open("40F5849A");
  ASSERT_NE(handle, nullptr);

  bed.SetInterfaceBusy(module, true);
  EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
  // A refused claim is not counted.
  EXPECT_EQ(bed.Claims(module), 0u);
  bed.SetInterfaceBusy(module, false);
  EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
  EXPECT_EQ(bed.Claims(module), 1u);
}

TEST_F(UsbBed, ModuleLeavesAndReturnsUnderAnotherSerialWhileTheHostWatches) {
  const size_t module = bed.AddModule(identity(0x40F5849A));
  Host host;
  ASSERT_EQ(host.AwaitModules(1), 1u);
  libusb_device_handle* before = host.Claimed("40F5849A");
  ASSERT_NE(before, nullptr);

  bed.Remove(module);
  EXPECT_EQ(host.AwaitModules(0), 0u);
  EXPECT_FALSE(bed.OnBus(module));
  // Once the module is removed, the old handle fails with no device instead of timing out.
  EXPECT_EQ(Write(before, kMagic), LIBUSB_ERROR_NO_DEVICE);

  // Returns under a new serial string, so the host must find it by that serial.
  bed.Return(module, 0xDEADDEAD);
  ASSERT_EQ(host.AwaitModules(1), 1u);
  EXPECT_EQ(host.Serials(), (std::vector<std::string>{"DEADDEAD"}));
  // The handle from before the module left stays dead; a new one works.
  EXPECT_EQ(Write(before, kMagic), LIBUSB_ERROR_NO_DEVICE);
  libusb_device_handle* after = host.Claimed("DEADDEAD");
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(Write(after, kMagic), 0);
  EXPECT_EQ(Read(after).bytes, (Bytes{0x04, 0x00}));
  // Claims keep counting across the removal: one before and one after.
  EXPECT_EQ(bed.Claims(module), 2u);
}

TEST_F(UsbBed, ModuleVanishingDuringAnInTransferEndsItWithNoDevice) {
  const size_t module = bed.AddModule(identity(0x40F5849A));
  Host host;
  ASSERT_EQ(host.AwaitModules(1), 1u);
  libusb_device_handle* handle = host.Claimed("40F5849A");
  ASSERT_NE(handle, nullptr);

  bed.RemoveDuringNextTransfer(module);
  ASSERT_EQ(Write(handle, kMagic), 0);  // OUT transfers do not trigger it
  // The IN read is the transfer that triggers the removal; it ends with no device, not a timeout.
  const ReadResult pending = Read(handle);
  EXPECT_EQ(pending.result, LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(pending.result);
  EXPECT_EQ(host.AwaitModules(0), 0u);
  EXPECT_FALSE(bed.OnBus(module));

  // Without a new serial, the module returns under its old one.
  bed.Return(module);
  ASSERT_EQ(host.AwaitModules(1), 1u);
  libusb_device_handle* again = host.Claimed("40F5849A");
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(Write(again, kMagic), 0);
  EXPECT_EQ(Read(again).bytes, (Bytes{0x04, 0x00}));
}

TEST_F(UsbBed, KernelNodeCarriesRawPacketsAndReadsZeroWhenIdle) {
  const size_t module = bed.AddKernelNode(identity(0x40F5849A, 8));
  // The node path is the prefix followed by the serial in hex form.
  const std::string path = MODULE_KERNEL_NODE_PREFIX + hex(0x40F5849A);
  EXPECT_EQ(bed.KernelNodePath(module), path);

  // O_NOCTTY keeps the node from becoming the test's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, kMagic.data(), kMagic.size()), ssize_t(kMagic.size()));
  Bytes got;
  // Reads one byte at a time for up to 50 tries, since an idle read returns 0 bytes instead of
  // waiting.
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    uint8_t byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    ASSERT_GE(n, 0);
    if (n == 1) got.push_back(byte);
  }
  EXPECT_EQ(got, (Bytes{0x08, 0x00}));
  uint8_t byte = 0;
  // With nothing queued, a read returns 0 at once rather than blocking.
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);
  EXPECT_EQ(bed.With(module, [](ModuleCore& core) { return core.MagicPackets(); }), 1u);
}

}  // namespace
