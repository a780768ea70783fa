#pragma once
// Modules on USB: found by serial number among the devices with the maker's vendor id and
// opened through libusb (bulk transfers on the vendor interface) or, when the optional kernel
// driver made a device node for the module, through that node. A handle is used by a link's
// two threads at once: the receiving one reads while the sending one writes.
#include <atomic>
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aStream.h"
#include "tessaloom/unix/aUSBModule.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

enum tlusb_path : uint32_t {
  TLUSB_PATH_KERNEL = 0,
  TLUSB_PATH_LIBUSB = 1,
};

enum tlusb_state : uint32_t {
  TLUSB_STATE_CREATED = 1,
  TLUSB_STATE_CLOSED = 2,   // or opening failed
  TLUSB_STATE_MATCHED = 3,  // being opened
  TLUSB_STATE_OPEN = 4,     // interface claimed
  TLUSB_STATE_FAILED = 5,   // final: too many I/O errors in a row
};

constexpr uint32_t TLUSB_SERIAL_TEXT_SIZE = 256;
constexpr uint32_t TLUSB_RECEIVE_SIZE = 1024;
constexpr unsigned TLUSB_READ_TIMEOUT_MS = 1000;
constexpr unsigned TLUSB_WRITE_TIMEOUT_MS = 50;

struct tlusb_handle {
  uint32_t path = TLUSB_PATH_LIBUSB;
  char serialText[TLUSB_SERIAL_TEXT_SIZE] = {};
  int descriptor = -1;  // kernel path; -1 when closed
  libusb_device_handle* device = nullptr;
  std::atomic<uint32_t> state{TLUSB_STATE_CREATED};
  uint8_t interfaceNumber = 0;
  uint8_t outEndpoint = 0;
  uint8_t inEndpoint = 0;
  // Read side only.
  uint8_t receive[TLUSB_RECEIVE_SIZE] = {};
  int available = 0;
  const uint8_t* readPosition = nullptr;
  // Both sides count; it stops at its top instead of wrapping round to forgiveness.
  std::atomic<uint8_t> errorCount{0};
  uint16_t inMaxPacket = 0;
  uint16_t outMaxPacket = 0;
  bool holdsContext = false;  // counted among the users of the shared libusb context
  // The reader waits through tlusb_wait_for_device, so gets answer at once.
  bool readerWaits = false;
  // Library path, once its reader waits: the one IN transfer kept pending (aUSBPendingRead.cpp).
  libusb_context* context = nullptr;
  libusb_transfer* pending = nullptr;
  std::atomic<int> pendingState{0};  // 0 none, 1 submitted, 2 done (its result below)
  int pendingStatus = 0;
  int pendingLength = 0;
};

bool tlusb_is_kernel_driver_installed(uint32_t serialNumber);
tlusb_handle* tlusb_create_usb(uint32_t path);
aErr tlusb_open_tessaloom_device(tlusb_handle* handle, const char* serialText);
aErr tlusb_write_to_device(tlusb_handle* handle, const uint8_t* bytes, size_t length);
aErr tlusb_get_from_device(tlusb_handle* handle, uint8_t* byte);
aErr tlusb_close_tessaloom_device(tlusb_handle* handle);
aErr tlusb_destroy(tlusb_handle** handle);

aErr tlusb_open_tessaloom_USBlib_device(tlusb_handle* handle, const char* serialText);
aErr tlusb_write_to_USBlib_device(tlusb_handle* handle, const uint8_t* bytes, size_t length);
aErr tlusb_get_from_USBlib_device(tlusb_handle* handle, uint8_t* byte);
aErr tlusb_close_tessaloom_USBlib_device(tlusb_handle* handle);

aErr tlusb_open_tessaloom_kernel_device(tlusb_handle* handle, const char* serialText);
aErr tlusb_write_to_kernel_device(tlusb_handle* handle, const uint8_t* bytes, size_t length);
aErr tlusb_get_from_kernel_device(tlusb_handle* handle, uint8_t* byte);
// The wait for a link's reader (the stream's wait operation; see aStream.h), on either path.
aErr tlusb_wait_for_device(tlusb_handle* handle, int wake, int timeoutMs);
aErr tlusb_wait_for_kernel_device(tlusb_handle* handle, int wake, int timeoutMs);
// The library path keeps one IN transfer pending while its reader waits: the wait sleeps on the
// library's descriptors and the wake descriptor together, and a close cancels the transfer.
aErr tlusb_wait_for_USBlib_device(tlusb_handle* handle, int wake, int timeoutMs);
// Takes what the finished transfer brought into the receive buffer: aErrNone (bytes there or
// not), aErrNotReady for a stall cleared, aErrIO for a failure.
aErr tlusb_take_pending_read(tlusb_handle* handle);
// Cancels a pending transfer and waits, bounded, for the library to give it back.
void tlusb_cancel_pending_read(tlusb_handle* handle);
aErr tlusb_close_tessaloom_kernel_device(tlusb_handle* handle);

bool is_tessaloom_device(libusb_device* device);
// A module's serial number from its USB serial string: exactly eight hexadecimal digits, in
// either case. Discovery lists modules by this rule and opening finds them by it, so a module
// that reports "0000abcd" is both listed and opened as 0000ABCD.
bool tlusb_serial_from_text(const char* text, size_t length, uint32_t* serial);
// 0 when both endpoints were found, else a libusb error code.
int find_usb_endpoints(tlusb_handle* handle);
// What to report for a code, counting I/O errors: four in a row are forgiven (a write then
// reports aErrNone, a read aErrNotReady), the fifth fails the handle for good.
namespace engine {
aErr _handleErrorTolerance(tlusb_handle* handle, aErr code, bool reading);
}  // namespace engine

// The process's libusb context, made on first use; null when libusb cannot start (no USB on
// this machine), in which case the next use tries again.
libusb_context* Tessaloom_libusb_context();
libusb_context* Tessaloom_libusb_init();
// Ends the shared context so the next use starts afresh; while a module is open through it,
// the end waits until the last one closes.
void Tessaloom_libusb_exit();
// Whether the shared context exists now; asking does not make one. For diagnostics and tests.
bool Tessaloom_libusb_is_live();
// The context for a use that is not an open module (listing the bus): counted like an open
// handle until released, so no end can come in the middle of it. Null as for the context.
libusb_context* Tessaloom_libusb_hold();
void Tessaloom_libusb_release();
// Before a re-discovery: the context starts afresh for the next enumeration only when nothing
// uses it (no module open, no listing under way); otherwise it, and every link on it, is left
// alone, and the next enumeration lists the bus anew all the same.
void Tessaloom_libusb_refresh();

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream);
