// The library path's read for a link that waits: one IN transfer stays pending (with the read
// time-out every read has) and the reader sleeps on the library's descriptors together with its
// wake descriptor, so neither a start nor a stop waits for a read to time out. A close cancels
// the transfer.
//
// On real hardware the usbfs descriptor turns writable only when a transfer completed, so the
// wait sleeps until bytes come. Under a bus emulator whose usbfs descriptor is always writable
// the wait instead comes round at once and asks the library for events each time, as the
// library's own blocking transfers do there.
#include <libusb.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "tessaloom/unix/aTime.h"
#include "tessaloom/unix/aUSB.h"

namespace {

constexpr int kMaxDescriptors = 32;
constexpr int kCancelRounds = 20;
constexpr int kCancelRoundMs = 100;

enum PendingState : int { kNone = 0, kSubmitted = 1, kDone = 2 };

void LIBUSB_CALL transfer_done(libusb_transfer* transfer) {
  auto* h = static_cast<tlusb_handle*>(transfer->user_data);
  h->pendingStatus = transfer->status;
  h->pendingLength = transfer->actual_length;
  h->pendingState = kDone;
}

// Submits the IN transfer; a refusal is kept as its result, for the get to report.
void submit(tlusb_handle* h) {
  if (h->pending == nullptr) h->pending = libusb_alloc_transfer(0);
  if (h->pending == nullptr) {
    h->pendingStatus = LIBUSB_TRANSFER_ERROR;
    h->pendingLength = 0;
    h->pendingState = kDone;
    return;
  }
  libusb_fill_bulk_transfer(h->pending, h->device, h->inEndpoint, h->receive, sizeof h->receive, transfer_done, h,
                            TLUSB_READ_TIMEOUT_MS);
  h->pendingState = kSubmitted;
  const int rc = libusb_submit_transfer(h->pending);
  if (rc != 0) {
    h->pendingStatus = rc == LIBUSB_ERROR_PIPE ? LIBUSB_TRANSFER_STALL : LIBUSB_TRANSFER_ERROR;
    h->pendingLength = 0;
    h->pendingState = kDone;
  }
}

// Lets the library deliver what completed, without waiting.
void handle_ready_events(libusb_context* context) {
  timeval none{0, 0};
  libusb_handle_events_timeout_completed(context, &none, nullptr);
}

}  // namespace

aErr tlusb_wait_for_device(tlusb_handle* h, int wake, int timeoutMs) {
  if (h == nullptr) return aErrParam;
  return h->path == TLUSB_PATH_LIBUSB ? tlusb_wait_for_USBlib_device(h, wake, timeoutMs)
                                      : tlusb_wait_for_kernel_device(h, wake, timeoutMs);
}

aErr tlusb_wait_for_USBlib_device(tlusb_handle* h, int wake, int timeoutMs) {
  if (h == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_LIBUSB) return aErrMode;
  h->readerWaits = true;
  // Whatever the get has to say (bytes, a closed or failed device) it says at once.
  if (h->available > 0 || h->state != TLUSB_STATE_OPEN || h->device == nullptr || h->context == nullptr)
    return aErrNone;
  if (h->pendingState == kNone) submit(h);
  const uint64_t deadline = timeoutMs < 0 ? 0 : aTime_MonotonicMS() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    if (h->pendingState == kDone) return aErrNone;
    int left = -1;
    if (timeoutMs >= 0) {
      left = static_cast<int>(aTime_MSLeft(deadline));
      if (left == 0) return aErrNotReady;
    }
    pollfd p[kMaxDescriptors + 1];
    nfds_t count = 0;
    if (const libusb_pollfd** fds = libusb_get_pollfds(h->context)) {
      for (const libusb_pollfd** f = fds; *f != nullptr && count < kMaxDescriptors; ++f)
        p[count++] = pollfd{(*f)->fd, (*f)->events, 0};
      libusb_free_pollfds(fds);
    }
    const nfds_t wakeAt = count;
    if (wake >= 0) p[count++] = pollfd{wake, POLLIN, 0};
    const int ready = poll(p, count, left);
    if (ready < 0 && errno != EINTR) return aErrIO;
    if (wake >= 0 && (p[wakeAt].revents & POLLIN) != 0) return aErrNotReady;
    if (ready > 0) handle_ready_events(h->context);
  }
}

aErr tlusb_take_pending_read(tlusb_handle* h) {
  if (h == nullptr) return aErrParam;
  if (h->pendingState != kDone) return aErrNone;
  const int status = h->pendingStatus;
  const int length = h->pendingLength;
  h->pendingState = kNone;
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
      h->available = length > 0 ? length : 0;
      h->readPosition = h->receive;
      return aErrNone;
    case LIBUSB_TRANSFER_STALL:
      libusb_clear_halt(h->device, h->inEndpoint);
      return aErrNotReady;
    case LIBUSB_TRANSFER_CANCELLED: return aErrNotReady;
    default: return aErrIO;
  }
}

void tlusb_cancel_pending_read(tlusb_handle* h) {
  if (h == nullptr || h->pending == nullptr) return;
  if (h->pendingState == kSubmitted) {
    // Refused when it is completing already: either way its callback is still to come.
    libusb_cancel_transfer(h->pending);
    for (int round = 0; round < kCancelRounds && h->pendingState == kSubmitted; ++round) {
      timeval step{0, kCancelRoundMs * 1000};
      libusb_handle_events_timeout_completed(h->context, &step, nullptr);
    }
  }
  // A transfer the library never gave back is left to it rather than freed under its feet.
  if (h->pendingState != kSubmitted) libusb_free_transfer(h->pending);
  h->pending = nullptr;
  h->pendingState = kNone;
}
