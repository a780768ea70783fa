// The libusb path of the USB transport, the shared libusb context and the dispatch between
// the two paths.
#include "tessaloom/unix/aUSB.h"

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aFile.h"

namespace {

// The write loop gives up after this many transfers that failed or moved no byte, counted over the
// whole call.
constexpr unsigned kMaxWriteFailures = 10;
// Error counts of 0 to 3 before the increment are forgiven, so four I/O errors in a row pass and
// the fifth fails the handle.
constexpr uint8_t kForgivenErrors = 3;
// A write chunk of exactly this size is cut by one byte; with outMaxPacket 512 and 1000 bytes, the
// chunks go 511 and then 489.
constexpr size_t kAvoidedTransferSize = 512;
// A device whose product id has this bit set is not taken as a module by is_tessaloom_device, even
// with the right vendor id.
constexpr uint16_t kProductIdTopBit = 0x8000;
// Bit 1 of bmAttributes is set for transfer types 2 (bulk) and 3 (interrupt), and clear for
// control and isochronous endpoints.
constexpr uint8_t kBulkOrInterrupt = 0x02;
// Bit 7 of an endpoint address marks an IN (device-to-host) endpoint.
constexpr uint8_t kDirectionIn = 0x80;
constexpr size_t kSerialTextLength = 8;  // "%08X"

// One libusb context serves the whole process; users counts its holders, and an exit asked for
// while users > 0 is deferred until the count reaches zero.
struct SharedContext {
  std::mutex lock;
  libusb_context* context = nullptr;
  int users = 0;             // handles with a device open through the context, and listings
  bool exitWanted = false;   // an exit asked for while handles were open
};

// A function-local static, built on first call, so every path shares one lock and one context.
SharedContext& shared() {
  static SharedContext s;
  return s;
}

// Callers hold the lock.
void end_context(SharedContext& s) {
  // Also clears exitWanted, so any end, including one from a refresh, settles an exit still
  // pending.
  if (s.context != nullptr) libusb_exit(s.context);
  s.context = nullptr;
  s.exitWanted = false;
}

// Counts a handle at most once, however often it is called, because holdsContext records the hold;
// release_context undoes it once.
libusb_context* hold_context(tlusb_handle* h) {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  // A failed init leaves the context null, so the next caller tries libusb_init again.
  if (s.context == nullptr && libusb_init(&s.context) != 0) s.context = nullptr;
  if (s.context != nullptr && !h->holdsContext) {
    ++s.users;
    h->holdsContext = true;
  }
  return s.context;
}

// Does nothing for a handle that holds no count; the last release ends the context only if an exit
// was asked for meanwhile.
void release_context(tlusb_handle* h) {
  if (!h->holdsContext) return;
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  h->holdsContext = false;
  if (--s.users == 0 && s.exitWanted) end_context(s);
}

// Maps a handle state other than OPEN to the error a read or write reports: CLOSED gives
// aErrConnection, CREATED or MATCHED gives aErrNotReady, and any other state gives aErrIO.
aErr state_error(uint32_t state) {
  switch (state) {
    case TLUSB_STATE_CLOSED: return aErrConnection;
    case TLUSB_STATE_CREATED:
    case TLUSB_STATE_MATCHED: return aErrNotReady;
    default: return aErrIO;
  }
}

// Whether the device's serial string names the wanted module: by the number both texts stand
// for when both are serial numbers as discovery reads them, else by the exact text.
bool serial_matches(libusb_device_handle* device, const char* wanted) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(libusb_get_device(device), &descriptor) != 0) return false;
  unsigned char text[TLUSB_SERIAL_TEXT_SIZE] = {};
  // Asks for at most 255 characters into a zeroed 256-byte buffer, so the text stays
  // NUL-terminated for strcmp.
  const int length = libusb_get_string_descriptor_ascii(device, descriptor.iSerialNumber, text, sizeof text - 1);
  if (length < 0) return false;
  const char* found = reinterpret_cast<const char*>(text);
  uint32_t foundSerial = 0, wantedSerial = 0;
  // For example, a device reporting "0000abcd" matches a wanted "0000ABCD" by number. A wanted
  // "ABCD" is not eight digits, so the texts are compared exactly and do not match.
  if (tlusb_serial_from_text(found, static_cast<size_t>(length), &foundSerial) &&
      tlusb_serial_from_text(wanted, std::strlen(wanted), &wantedSerial))
    return foundSerial == wantedSerial;
  return std::strcmp(found, wanted) == 0;
}

// Both busy and no-device answers from the claim are reported as aErrBusy; an access refusal
// becomes aErrPermission.
aErr claim_error(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE: return aErrBusy;
    case LIBUSB_ERROR_ACCESS: return aErrPermission;
    default: return aErrUnknown;
  }
}

// Finishes opening a matched device; on failure the device is closed again.
aErr claim(tlusb_handle* h, libusb_device_handle* device, const char* serialText) {
  // Keeps the serial text the handle was opened with, truncated to the buffer and always
  // terminated.
  std::snprintf(h->serialText, sizeof h->serialText, "%s", serialText);
  h->device = device;
  // The MATCHED state lasts while endpoints are looked up and the interface is claimed; a read or
  // write meanwhile gets aErrNotReady.
  h->state = TLUSB_STATE_MATCHED;
  aErr err = aErrNone;
  if (find_usb_endpoints(h) != 0) {
    err = aErrConfiguration;
  } else if (h->inMaxPacket == 0 || h->outMaxPacket == 0) {
    // A packet size of 0 would make every write a transfer of nothing, for ever.
    err = aErrConfiguration;
  } else if (const int rc = libusb_claim_interface(device, h->interfaceNumber); rc != 0) {
    err = claim_error(rc);
  }
  // On any failure the device is closed and the state becomes CLOSED, so the caller only has to
  // release its context hold.
  if (err != aErrNone) {
    h->state = TLUSB_STATE_CLOSED;
    libusb_close(device);
    h->device = nullptr;
    return err;
  }
  h->state = TLUSB_STATE_OPEN;
  // A fresh open starts with its full allowance of forgiven I/O errors.
  h->errorCount = 0;
  return aErrNone;
}

}  // namespace

// Creates the context if needed but counts no user, so a Tessaloom_libusb_exit can end it at once
// afterwards.
libusb_context* Tessaloom_libusb_context() {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.context == nullptr && libusb_init(&s.context) != 0) s.context = nullptr;
  return s.context;
}

libusb_context* Tessaloom_libusb_init() { return Tessaloom_libusb_context(); }

// With holders present, only marks the exit; the last release_context or Tessaloom_libusb_release
// then ends the context.
void Tessaloom_libusb_exit() {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.users > 0)
    s.exitWanted = true;
  else
    end_context(s);
}

// Unlike hold_context, every call adds a user, so each call must be paired with exactly one
// Tessaloom_libusb_release.
libusb_context* Tessaloom_libusb_hold() {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.context == nullptr && libusb_init(&s.context) != 0) s.context = nullptr;
  if (s.context != nullptr) ++s.users;
  return s.context;
}

void Tessaloom_libusb_release() {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  // The users > 0 test keeps an unpaired release from driving the count below zero.
  if (s.users > 0 && --s.users == 0 && s.exitWanted) end_context(s);
}

void Tessaloom_libusb_refresh() {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  // With no users this ends the context, or only clears exitWanted if none exists; with users it
  // does nothing.
  if (s.users == 0) end_context(s);
}

bool Tessaloom_libusb_is_live() {
  SharedContext& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.context != nullptr;
}

bool tlusb_serial_from_text(const char* text, size_t length, uint32_t* serial) {
  if (text == nullptr || length != kSerialTextLength) return false;
  // Digits only: a parser that skips a blank, takes a sign or a "0x" would list a module under
  // a number whose text it does not have.
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    // Eight digits of four bits fill exactly 32 bits, so nothing overflows; "0000abcd" yields
    // 0xABCD.
    value = value << 4 | digit;
  }
  // A null serial pointer lets a caller only test whether the text qualifies.
  if (serial != nullptr) *serial = value;
  return true;
}

bool is_tessaloom_device(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  if (device == nullptr || libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  return descriptor.idVendor == MODULE_VENDOR_ID && (descriptor.idProduct & kProductIdTopBit) == 0;
}

// Searches configuration 0 only and looks at every alternate setting of every interface with the
// module's class, subclass and protocol. The last matching IN and OUT endpoints found win, and
// interfaceNumber comes from the last matching setting.
int find_usb_endpoints(tlusb_handle* h) {
  libusb_device* device = libusb_get_device(h->device);
  libusb_device_descriptor descriptor{};
  if (const int rc = libusb_get_device_descriptor(device, &descriptor); rc != 0) return rc;
  libusb_config_descriptor* config = nullptr;
  if (const int rc = libusb_get_config_descriptor(device, 0, &config); rc != 0) return rc;
  bool haveIn = false, haveOut = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (alt.bInterfaceClass != MODULE_INTERFACE_CLASS || alt.bInterfaceSubClass != MODULE_INTERFACE_SUBCLASS ||
          alt.bInterfaceProtocol != MODULE_INTERFACE_PROTOCOL)
        continue;
      h->interfaceNumber = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
        if ((endpoint.bmAttributes & kBulkOrInterrupt) == 0) continue;
        const int size = libusb_get_max_packet_size(device, endpoint.bEndpointAddress);
        // A negative answer (a libusb error) is stored as packet size 0, which claim then rejects
        // as aErrConfiguration.
        const uint16_t packet = size > 0 ? static_cast<uint16_t>(size) : 0;
        if ((endpoint.bEndpointAddress & kDirectionIn) != 0) {
          h->inEndpoint = endpoint.bEndpointAddress;
          h->inMaxPacket = packet;
          haveIn = true;
        } else {
          h->outEndpoint = endpoint.bEndpointAddress;
          h->outMaxPacket = packet;
          haveOut = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  // The config descriptor is freed before this check, so either result leaves nothing allocated.
  return haveIn && haveOut ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// Any code other than aErrIO, aErrNone included, resets the count and passes through unchanged. An
// aErrIO adds one to the count atomically, since reader and writer may call at once, and the count
// stops at 255.
aErr engine::_handleErrorTolerance(tlusb_handle* h, aErr code, bool reading) {
  if (code != aErrIO) {
    h->errorCount = 0;
    return code;
  }
  uint8_t before = h->errorCount.load();
  // On a failed exchange, compare_exchange_weak reloads before with the current count, so the loop
  // retries with the latest value until it stores before + 1 or finds 255.
  while (before < 0xFF && !h->errorCount.compare_exchange_weak(before, static_cast<uint8_t>(before + 1))) {
  }
  if (before <= kForgivenErrors) return reading ? aErrNotReady : aErrNone;
  // FAILED is checked first by both read and write, which then answer aErrIO straight away.
  h->state = TLUSB_STATE_FAILED;
  return aErrIO;
}

// Returns null if allocation fails; on the library path the shared context is created early but
// not counted as held.
tlusb_handle* tlusb_create_usb(uint32_t path) {
  auto* h = new (std::nothrow) tlusb_handle;
  if (h == nullptr) return nullptr;
  h->path = path;
  if (path == TLUSB_PATH_LIBUSB) Tessaloom_libusb_context();
  return h;
}

bool tlusb_is_kernel_driver_installed(uint32_t serialNumber) {
  return aFile_Exists((MODULE_KERNEL_NODE_PREFIX + aDefs_SerialText(serialNumber)).c_str());
}

aErr tlusb_open_tessaloom_USBlib_device(tlusb_handle* h, const char* serialText) {
  if (h == nullptr || serialText == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_LIBUSB) return aErrMode;
  // Counts this handle as a user before the bus is listed; any failure below gives the count back.
  libusb_context* context = hold_context(h);
  // No USB on this machine is no module on it; the next open tries libusb again.
  if (context == nullptr) return aErrNotFound;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  aErr err = aErrNotFound;
  // The loop stops at the first device whose serial matches, whether claim succeeds or fails;
  // devices that cannot be opened are skipped and can only end in aErrNotFound.
  for (ssize_t i = 0; i < count && err == aErrNotFound; ++i) {
    if (!is_tessaloom_device(list[i])) continue;
    libusb_device_handle* device = nullptr;
    if (libusb_open(list[i], &device) != 0) continue;
    if (!serial_matches(device, serialText)) {
      libusb_close(device);
      continue;
    }
    err = claim(h, device, serialText);  // the search ends at the first match either way
  }
  // Freeing the list with unref set leaves the claimed device alive, since libusb_open holds its
  // own reference to it.
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (err != aErrNone) release_context(h);
  if (err == aErrNone) h->context = context;
  return err;
}

aErr tlusb_write_to_USBlib_device(tlusb_handle* h, const uint8_t* bytes, size_t length) {
  if (h == nullptr || (bytes == nullptr && length > 0)) return aErrParam;
  if (h->path != TLUSB_PATH_LIBUSB) return aErrMode;
  // The state is read once, so a concurrent change by the reader cannot split the checks below.
  const uint32_t state = h->state;
  if (state == TLUSB_STATE_FAILED) return aErrIO;  // final, whatever the other side reported since
  // Not-open states go through the error tally; CLOSED, CREATED and MATCHED give non-I/O codes,
  // which reset the count.
  if (state != TLUSB_STATE_OPEN) return engine::_handleErrorTolerance(h, state_error(state), false);
  aErr result = aErrNone;
  unsigned failures = 0;
  while (length > 0 && failures < kMaxWriteFailures) {
    size_t chunk = length < h->outMaxPacket ? length : h->outMaxPacket;
    if (chunk == kAvoidedTransferSize) chunk = kAvoidedTransferSize - 1;
    int moved = 0;
    // The const_cast only satisfies libusb's signature; an OUT transfer reads the buffer and does
    // not write it.
    const int rc = libusb_bulk_transfer(h->device, h->outEndpoint, const_cast<uint8_t*>(bytes),
                                        static_cast<int>(chunk), &moved, TLUSB_WRITE_TIMEOUT_MS);
    // What went out is gone even when the transfer then failed; sending it again would
    // repeat it on the wire.
    if (moved > 0) {
      bytes += moved;
      length -= static_cast<size_t>(moved);
    }
    // A partial move with an error still advanced the data above, but it counts as one of the ten
    // failures.
    if (rc != 0 || moved <= 0) {
      ++failures;
      // A stalled OUT endpoint has its halt cleared; if clearing fails, aErrIO is recorded.
      if (rc == LIBUSB_ERROR_PIPE && libusb_clear_halt(h->device, h->outEndpoint) != 0) result = aErrIO;
    }
  }
  // Bytes left over replace any recorded aErrIO with aErrWrite, which the tally treats as non-I/O
  // and so resets the count.
  if (length > 0) result = aErrWrite;
  result = engine::_handleErrorTolerance(h, result, false);
  // Checks the state again so a handle failed by this call or by the reader's call reports aErrIO.
  return h->state == TLUSB_STATE_FAILED ? aErrIO : result;
}

// Hands out one byte per call from the receive buffer. When the buffer is empty it refills it by a
// bulk transfer of up to TLUSB_READ_TIMEOUT_MS, or, once readerWaits is set, from the transfer the
// wait left pending.
aErr tlusb_get_from_USBlib_device(tlusb_handle* h, uint8_t* byte) {
  if (h == nullptr || byte == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_LIBUSB) return aErrMode;
  aErr result = aErrNone;
  if (h->state == TLUSB_STATE_FAILED) return aErrIO;
  if (h->available <= 0) {
    const uint32_t state = h->state;
    if (state != TLUSB_STATE_OPEN) return engine::_handleErrorTolerance(h, state_error(state), true);
    int got = 0;
    // A reader that waits has its transfer pending already: only its result is taken here.
    const int rc = h->readerWaits ? 0
                                  : libusb_bulk_transfer(h->device, h->inEndpoint, h->receive, sizeof h->receive,
                                                         &got, TLUSB_READ_TIMEOUT_MS);
    if (h->readerWaits) {
      // A pending transfer not yet done gives aErrNotReady without touching the error count.
      if (h->pendingState != 2) return aErrNotReady;
      result = tlusb_take_pending_read(h);
    } else if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
      // A timeout can still carry bytes; a timeout with none leaves available at 0, and the call
      // then reports aErrNotReady.
      h->available = got > 0 ? got : 0;
      h->readPosition = h->receive;
    } else if (rc == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(h->device, h->inEndpoint);
      // A cleared IN stall is reported as not ready and, being non-I/O, resets the error count.
      result = aErrNotReady;
    } else {
      result = aErrIO;
    }
  }
  bool delivered = false;
  if (result == aErrNone && h->available > 0) {
    *byte = *h->readPosition++;
    --h->available;
    delivered = true;
  }
  result = engine::_handleErrorTolerance(h, result, true);
  if (h->state == TLUSB_STATE_FAILED) return aErrIO;
  // A successful refill that brought no bytes is reported as aErrNotReady.
  return result == aErrNone && !delivered ? aErrNotReady : result;
}

// Answers aErrMode when no device is open, so a second close is rejected.
aErr tlusb_close_tessaloom_USBlib_device(tlusb_handle* h) {
  if (h == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_LIBUSB || h->device == nullptr) return aErrMode;
  // The pending read is cancelled before the interface is released and the device closed.
  tlusb_cancel_pending_read(h);
  libusb_release_interface(h->device, h->interfaceNumber);
  libusb_close(h->device);
  h->device = nullptr;
  h->state = TLUSB_STATE_CLOSED;
  h->interfaceNumber = h->inEndpoint = h->outEndpoint = 0;
  h->available = 0;
  h->context = nullptr;
  // If this was the last holder and an exit is waiting, the shared context ends here.
  release_context(h);
  return aErrNone;
}

// These four calls dispatch on the handle's path; every value other than TLUSB_PATH_LIBUSB goes to
// the kernel functions.
aErr tlusb_open_tessaloom_device(tlusb_handle* h, const char* serialText) {
  if (h == nullptr) return aErrParam;
  return h->path == TLUSB_PATH_LIBUSB ? tlusb_open_tessaloom_USBlib_device(h, serialText)
                                      : tlusb_open_tessaloom_kernel_device(h, serialText);
}

aErr tlusb_write_to_device(tlusb_handle* h, const uint8_t* bytes, size_t length) {
  if (h == nullptr) return aErrParam;
  return h->path == TLUSB_PATH_LIBUSB ? tlusb_write_to_USBlib_device(h, bytes, length)
                                      : tlusb_write_to_kernel_device(h, bytes, length);
}

aErr tlusb_get_from_device(tlusb_handle* h, uint8_t* byte) {
  if (h == nullptr) return aErrParam;
  return h->path == TLUSB_PATH_LIBUSB ? tlusb_get_from_USBlib_device(h, byte) : tlusb_get_from_kernel_device(h, byte);
}

aErr tlusb_close_tessaloom_device(tlusb_handle* h) {
  if (h == nullptr) return aErrParam;
  return h->path == TLUSB_PATH_LIBUSB ? tlusb_close_tessaloom_USBlib_device(h) : tlusb_close_tessaloom_kernel_device(h);
}

aErr tlusb_destroy(tlusb_handle** handle) {
  if (handle == nullptr || *handle == nullptr) return aErrParam;
  tlusb_handle* h = *handle;
  // Closes whichever path is still open; a library handle with no device and a kernel handle with
  // descriptor -1 are skipped.
  if (h->path == TLUSB_PATH_LIBUSB && h->device != nullptr) tlusb_close_tessaloom_USBlib_device(h);
  if (h->path == TLUSB_PATH_KERNEL && h->descriptor >= 0) tlusb_close_tessaloom_kernel_device(h);
  // After a close this does nothing, since holdsContext is already clear, so the shared count is
  // never given back twice.
  release_context(h);
  delete h;
  *handle = nullptr;
  return aErrNone;
}
