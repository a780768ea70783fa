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

aErr tlusb_get_from_kernel_device(tlusb_handle* h, uint8_t* byte) {
  if (h == nullptr || byte == nullptr) return aErrParam;
  if (h->path != TLUSB_PATH_KERNEL || h->descriptor < 0) return aErrMode;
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
