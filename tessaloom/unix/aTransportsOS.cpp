// The transport table's entries for what the operating system reaches: USB (through libusb or
// the kernel driver's node) and serial ports.
#include <libusb.h>

#include <cstring>

#include "tessaloom/common/aTransport.h"
#include "tessaloom/unix/aSerialStream.h"
#include "tessaloom/unix/aUSB.h"

namespace {

// The serial number of a module on USB: its serial string, exactly eight hex digits.
bool usb_serial(libusb_device* device, const libusb_device_descriptor& descriptor, uint32_t* serial) {
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != 0) return false;
  unsigned char text[32] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
  libusb_close(handle);
  if (length < 0) return false;
  return tlusb_serial_from_text(reinterpret_cast<const char*>(text), static_cast<size_t>(length), serial);
}

bool baud_index(uint32_t baudRate, uint32_t* index) {
  for (uint32_t i = 0; i < aSERIAL_BAUD_INDEX_COUNT; ++i)
    if (aSERIAL_BAUD_RATES[i] == baudRate) {
      *index = i;
      return true;
    }
  return false;
}

}  // namespace

aErr aTransport_OpenUSB(const linkSpec& specifier, aStreamRef* stream) {
  return aStream_CreateUSB(specifier.serialNumber, stream);
}

uint8_t aTransport_EnumerateUSB(aDiscoveryCallback callback, void* reference, uint32_t) {
  // Held while the bus is listed: another thread's end of the context waits for the listing.
  libusb_context* context = Tessaloom_libusb_hold();
  if (context == nullptr) return 0;  // no USB here: no modules on it
  struct Release {
    ~Release() { Tessaloom_libusb_release(); }
  } release;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  uint8_t accepted = 0;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (!is_tessaloom_device(list[i]) || libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    uint32_t serial = 0;
    if (!usb_serial(list[i], descriptor, &serial)) continue;
    linkSpec specifier{};
    specifier.type = USB;
    specifier.serialNumber = serial;
    specifier.t.usb.usbId = serial;
    specifier.model = descriptor.idProduct & 0xFF;
    bool taken = false;
    const bool goOn = callback(&specifier, &taken, reference);
    if (taken && accepted < 0xFF) ++accepted;
    if (!goOn) break;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return accepted;
}

void aTransport_RefreshUSB() { Tessaloom_libusb_refresh(); }

aErr aTransport_OpenSerial(const linkSpec& specifier, aStreamRef* stream) {
  uint32_t index = 0;
  if (!baud_index(specifier.t.serial.baudRate, &index)) return aErrParam;
  // A specifier may have come off the network: never trust its port name to be terminated.
  char port[aLINKSPEC_PORTNAME_SIZE + 1] = {};
  std::memcpy(port, specifier.t.serial.portName, aLINKSPEC_PORTNAME_SIZE);
  return aStream_CreateSerial_Packetized(port, index, false, 0, 0, stream);
}
