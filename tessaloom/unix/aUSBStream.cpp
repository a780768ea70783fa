// A module on USB as a byte stream.
#include <new>
#include <string>

#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aUSB.h"

namespace {

// A live record carries this marker. usb_delete clears it just before the record is freed, and
// record_of refuses any reference whose marker differs.
constexpr uint16_t kUSBStreamValidity = 0xDEAD;

struct USBStreamRecord {
  uint32_t serialNumber = 0;
  tlusb_handle* handle = nullptr;
  uint16_t validity = 0;
};

// Turns the stream's opaque reference back into a record, or null when the reference is null or
// lacks the marker; each callback below answers aErrParam on null.
USBStreamRecord* record_of(void* reference) {
  auto* r = static_cast<USBStreamRecord*>(reference);
  return r != nullptr && r->validity == kUSBStreamValidity ? r : nullptr;
}

aErr usb_get(uint8_t* byte, void* reference) {
  USBStreamRecord* r = record_of(reference);
  return r != nullptr ? tlusb_get_from_device(r->handle, byte) : aErrParam;
}

aErr usb_wait(int wake, int timeoutMs, void* reference) {
  USBStreamRecord* r = record_of(reference);
  return r != nullptr ? tlusb_wait_for_device(r->handle, wake, timeoutMs) : aErrParam;
}

aErr usb_write(const uint8_t* data, size_t length, void* reference) {
  USBStreamRecord* r = record_of(reference);
  return r != nullptr ? tlusb_write_to_device(r->handle, data, length) : aErrParam;
}

aErr usb_put(const uint8_t* byte, void* reference) { return usb_write(byte, 1, reference); }

// Frees the handle and the record even when the close fails, so only the close's result tells of
// trouble.
aErr usb_delete(void* reference) {
  USBStreamRecord* r = record_of(reference);
  if (r == nullptr) return aErrParam;
  const aErr closed = tlusb_close_tessaloom_device(r->handle);
  tlusb_destroy(&r->handle);
  r->validity = 0;
  delete r;
  return closed == aErrMode ? aErrNone : closed;  // an already closed device is no failure
}

}  // namespace

// Sets *stream to null before anything else, so every failure below leaves it null. Serial 0 is
// refused. The kernel path is chosen when tlusb_is_kernel_driver_installed reports the driver for
// this serial; otherwise the library path is used. Each failing step releases what was made before
// it.
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  if (serialNumber == 0) return aErrParam;
  const bool kernel = tlusb_is_kernel_driver_installed(serialNumber);
  auto* r = new (std::nothrow) USBStreamRecord;
  if (r == nullptr) return aErrMemory;
  r->serialNumber = serialNumber;
  r->validity = kUSBStreamValidity;
  const std::string serialText = aDefs_SerialText(serialNumber);
  r->handle = tlusb_create_usb(kernel ? TLUSB_PATH_KERNEL : TLUSB_PATH_LIBUSB);
  if (r->handle == nullptr) {
    delete r;
    return aErrResource;
  }
  const aErr opened = tlusb_open_tessaloom_device(r->handle, serialText.c_str());
  if (opened != aErrNone) {
    tlusb_destroy(&r->handle);
    delete r;
    return opened;
  }
  *stream = aStream_Create(usb_get, usb_put, usb_write, usb_delete, r);
  // The wait callback is attached only to a stream that was created. If creation failed, the
  // opened device is closed and the handle and record are released before aErrMemory is returned.
  if (*stream != nullptr) aStream_SetWait(*stream, usb_wait);
  if (*stream == nullptr) {
    tlusb_close_tessaloom_device(r->handle);
    tlusb_destroy(&r->handle);
    delete r;
    return aErrMemory;
  }
  return aErrNone;
}
