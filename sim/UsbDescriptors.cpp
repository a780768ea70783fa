/*
 * Produces the byte-level USB view of a simulated module and its umockdev record.
 * UsbDescriptorBlob builds an 18-byte device descriptor and a 32-byte configuration with one
 * interface and two bulk endpoints. The string indices that descriptor names are served by
 * UsbStringDescriptor. UsbDeviceRecord hex-encodes the blob and joins it with the sysfs path and
 * device node derived from the bus place.
 */
#include "sim/UsbDescriptors.h"

#include <cstdio>

namespace modulesim {
namespace {

constexpr uint8_t kManufacturerString = 1;
constexpr uint8_t kProductString = 2;
constexpr uint8_t kSerialString = 3;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
// A descriptor of 126 UTF-16 units takes 2 + 252 = 254 bytes, while 127 units would need 256,
// which one length byte cannot hold.
constexpr size_t kMaxStringLength = 126;  // what a descriptor's length byte can carry

// USB descriptors are little-endian, so 0x0409 is written as 09 04.
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value & 0xFF));
  out.push_back(uint8_t(value >> 8));
}

// Eight hex digits plus the terminator fill the nine-byte buffer.
std::string serial_text(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", unsigned(serial));
  return text;
}

}  // namespace

std::vector<uint8_t> UsbDescriptorBlob(const UsbDeviceOptions& options) {
  std::vector<uint8_t> d = {18, 1};
  put16(d, 0x0200);                   // USB 2.0
  d.insert(d.end(), {0, 0, 0, 64});   // class per interface; control endpoint packet size
  put16(d, options.vendorId);
  put16(d, options.productId.value_or(0x0001));
  put16(d, 0x0100);
  // These are the manufacturer, product and serial string indices, then one configuration.
  d.insert(d.end(), {kManufacturerString, kProductString, kSerialString, 1});

  // This is the configuration, interface and two endpoint descriptors, 32 bytes in all, as
  // wTotalLength.
  constexpr uint16_t kConfigLength = 9 + 9 + 7 + 7;
  d.insert(d.end(), {9, 2});
  put16(d, kConfigLength);
  d.insert(d.end(), {1, 1, 0, 0xC0, 50});  // one interface, value 1, self-powered, 100 mA
  // Interface 0, alternate setting 0, with two endpoints and no string.
  d.insert(d.end(), {9, 4, 0, 0, 2, MODULE_INTERFACE_CLASS, MODULE_INTERFACE_SUBCLASS, MODULE_INTERFACE_PROTOCOL, 0});
  for (const uint8_t endpoint : {kUsbOutEndpoint, kUsbInEndpoint}) {
    d.insert(d.end(), {7, 5, endpoint, 2});  // bulk
    put16(d, options.maxPacket);
    // A polling interval of 0, which bulk endpoints do not use.
    d.push_back(0);
  }
  return d;
}

std::optional<std::vector<uint8_t>> UsbStringDescriptor(uint8_t index, uint32_t serial,
                                                        const std::optional<std::string>& serialText) {
  std::string text;
  switch (index) {
    case 0: {
      std::vector<uint8_t> languages = {4, 3};
      put16(languages, kLanguageEnglishUs);
      return languages;
    }
    case kManufacturerString: text = "Tessaloom"; break;
    case kProductString: text = "Simulated module"; break;
    case kSerialString: text = serialText.value_or(serial_text(serial)).substr(0, kMaxStringLength); break;
    default: return std::nullopt;
  }
  // Each char is widened to one UTF-16 unit without decoding, so "AB" gives 06 03 41 00 42 00.
  std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 3};
  for (const char c : text) put16(d, uint8_t(c));
  return d;
}

std::string UsbSysPath(const UsbBusPlace& place) {
  return "/sys/devices/pci0000:00/usb1/1-" + std::to_string(place.port);
}

std::string UsbDevNode(const UsbBusPlace& place) {
  char node[32];
  // The address is zero-padded to three digits, so address 2 gives /dev/bus/usb/001/002.
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", place.address);
  return node;
}

// The blob is written as two lowercase hex digits per byte. The "\\n" in attribute lines puts a
// literal backslash-n into the text, after which the real newline ends the line.
std::string UsbDeviceRecord(const UsbBusPlace& place, uint32_t serial, const UsbDeviceOptions& options) {
  std::string hex;
  char byte[3];
  for (const uint8_t b : UsbDescriptorBlob(options)) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  const std::string devnode = UsbDevNode(place);
  const std::string address = std::to_string(place.address);
  // umockdev wants the sysfs path without /sys and the node without /dev.
  return "P: " + UsbSysPath(place).substr(4) + "\n" +
         "N: " + devnode.substr(5) + "\n"
         "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\n"
         "E: DEVNUM=" + devnode.substr(devnode.size() - 3) + "\n"
         "E: DEVNAME=" + devnode + "\n"
         "A: busnum=1\\n\n"
         "A: devnum=" + address + "\\n\n"
         "A: speed=480\\n\n"
         "A: bConfigurationValue=1\\n\n"
         "A: serial=" + options.serialText.value_or(serial_text(serial)) + "\\n\n"
         "H: descriptors=" + hex + "\n";
}

}  // namespace modulesim
