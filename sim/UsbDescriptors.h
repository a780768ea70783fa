#pragma once
// What a simulated module looks like to the USB stack: its descriptors, its string descriptors
// and the sysfs record umockdev turns into a device the host can enumerate.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaloom/unix/aUSBModule.h"

namespace modulesim {

struct UsbDeviceOptions {
  // Its low byte is the model discovery reports; by default the module's own model.
  std::optional<uint16_t> productId = std::nullopt;
  uint16_t maxPacket = 64;  // of both bulk endpoints; 0 is allowed so a host's refusal can be seen
  uint16_t vendorId = MODULE_VENDOR_ID;
  // The serial string as the module reports it instead of the "%08X" of its serial number, for
  // modules that get it wrong (at most 126 characters).
  std::optional<std::string> serialText = std::nullopt;
};

constexpr uint8_t kUsbInEndpoint = 0x81;
constexpr uint8_t kUsbOutEndpoint = 0x01;

// Device descriptor followed by configuration 1 with the link interface and its two bulk
// endpoints, as the kernel's sysfs "descriptors" attribute holds them.
std::vector<uint8_t> UsbDescriptorBlob(const UsbDeviceOptions& options);

// String descriptor `index` (0 is the language list), or nothing for an index the device
// does not have. The serial string is serialText when given, else the serial number's "%08X".
std::optional<std::vector<uint8_t>> UsbStringDescriptor(uint8_t index, uint32_t serial,
                                                        const std::optional<std::string>& serialText = std::nullopt);

// Where one appearance of a device sits on the emulated bus.
struct UsbBusPlace {
  unsigned port = 1;    // on the root hub of bus 1
  unsigned address = 2;  // the device number; a device that comes back gets a new one
};

std::string UsbSysPath(const UsbBusPlace& place);
std::string UsbDevNode(const UsbBusPlace& place);
// umockdev's text form of the device, for umockdev_testbed_add_from_string.
std::string UsbDeviceRecord(const UsbBusPlace& place, uint32_t serial, const UsbDeviceOptions& options);

}  // namespace modulesim
