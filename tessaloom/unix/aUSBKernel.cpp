// The kernel-driver path of the USB transport: the driver's device node, read and written
// like a file.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tessaloom/unix/aDescriptor.h"
#include "tessaloom/unix/aUSB.h"

namespace {

// A get waits at most this long for a byte: well inside the USB read time, and long enough
// that a reader calling again at once costs next to nothing while the node is quiet.
constexpr int kReadWaitMs = 20;
constexpr int kMaxWriteStalls = 10;
constexpr int kWriteStallMs = 60;

}  // namespace

aErr tlusb_open_tessaloom_kernel_device(tlusb_handle* h, const char* serialText) {
  if (h == nullptr || serialText == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_KERNEL) return aErrMode;
  std::snprintf(h->serialText, sizeof h->serialText, "%s", serialText);
  char node[TLUSB_SERIAL_TEXT_SIZE + 32];
  std::snprintf(node, sizeof node, MODULE_KERNEL_NODE_PREFIX "%s", h->serialText);
  // Non-blocking, so a node whose device stops taking data cannot hold the writer for ever.
  const int fd = open(node, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const aErr err = aDescriptor_Error(errno);
    return err == aErrBusy ? aErrBusy : aErrIO;
  }
  h->descriptor = fd;
  return aErrNone;
}

aErr tlusb_write_to_kernel_device(tlusb_handle* h, const uint8_t* bytes, size_t length) {
  if (h == nullptr || (bytes == nullptr && length > 0)) return aErrParam;
  if (h->path != TLUSB_PATH_KERNEL || h->descriptor < 0) return aErrMode;
  const aDescriptorWrite w = aDescriptor_WriteBounded(h->descriptor, bytes, length, kMaxWriteStalls, kWriteStallMs);
  return w.written == length ? aErrNone : aErrIO;
}

namespace {

// Without waiting: a read takes what the node holds, handed out a byte per get.
aErr get_now(tlusb_handle* h, uint8_t* byte) {
  if (h->available > 0) {
    *byte = *h->readPosition++;
    --h->available;
    return aErrNone;
  }
  const ssize_t n = read(h->descriptor, h->receive, sizeof h->receive);
  if (n > 0) {
    h->readPosition = h->receive + 1;
    h->available = static_cast<int>(n - 1);
    *byte = h->receive[0];
    return aErrNone;
  }
  if (n < 0) return errno == EFAULT || errno == EAGAIN || errno == EINTR ? aErrNotReady : aErrIO;
  pollfd p{h->descriptor, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? aErrIO : aErrNotReady;
}

}  // namespace

aErr tlusb_wait_for_kernel_device(tlusb_handle* h, int wake, int timeoutMs) {
  if (h == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_KERNEL || h->descriptor < 0) return aErrMode;
  h->readerWaits = true;
  if (h->available > 0) return aErrNone;
  return aDescriptor_WaitReadable(h->descriptor, wake, timeoutMs);
}

aErr tlusb_get_from_kernel_device(tlusb_handle* h, uint8_t* byte) {
  if (h == nullptr || byte == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_KERNEL || h->descriptor < 0) return aErrMode;
  if (h->readerWaits || h->available > 0) return get_now(h, byte);
  pollfd p{h->descriptor, POLLIN, 0};
  const int ready = poll(&p, 1, kReadWaitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
  if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return aErrIO;
  const ssize_t n = read(h->descriptor, byte, 1);
  if (n == 1) return aErrNone;
  if (n < 0) return errno == EFAULT || errno == EAGAIN || errno == EINTR ? aErrNotReady : aErrIO;
  // Readable with nothing to read: a node whose device went away.
  return (p.revents & POLLHUP) != 0 ? aErrIO : aErrNotReady;
}

aErr tlusb_close_tessaloom_kernel_device(tlusb_handle* h) {
  if (h == nullptr) return aErrParam;
  if (h->descriptor < 0) return aErrNone;
  if (close(h->descriptor) != 0) return aErrCancel;
  h->descriptor = -1;
  h->state = TLUSB_STATE_CLOSED;
  return aErrNone;
}
