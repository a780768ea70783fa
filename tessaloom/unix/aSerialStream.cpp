#include "tessaloom/unix/aSerialStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "tessaloom/common/aCOBSStream.h"
#include "tessaloom/unix/aDescriptor.h"
#include "tessaloom/unix/aTime.h"

const uint32_t aSERIAL_BAUD_RATES[aSERIAL_BAUD_INDEX_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

namespace {

constexpr uint16_t kSerialValidity = 0xBEEF;
constexpr size_t kPathSize = 4096;
constexpr int kReadWaitMs = 20;
constexpr int kMaxWriteStalls = 10;
constexpr int kWriteStallMs = 60;
constexpr uint64_t kLineMarginMs = 200;
constexpr useconds_t kDrainPollUs = 1000;
constexpr speed_t kSpeeds[aSERIAL_BAUD_INDEX_COUNT] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};

struct SerialRecord {
  uint32_t baudIndex;
  char path[kPathSize];
  int descriptor;  // -1 when closed
  termios saved;
  termios working;
  uint16_t validity;
  bool parity;
  uint32_t dataBits;
  uint32_t stopBits;
  bool savedValid;  // the terminal's own settings were read and can be put back
  uint32_t writeDeadlineMs;  // 0: a write's deadline follows from its length
  // The packet link's reader: what one read took and has not handed out yet, and whether it
  // waits through serial_wait (its gets then answer at once).
  uint8_t input[256];
  size_t inputCount;
  size_t inputIndex;
  bool readerWaits;
};

bool valid(const SerialRecord* r) { return r != nullptr && r->validity == kSerialValidity; }

aErr open_port(SerialRecord* r) {
  const int fd = open(r->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r->descriptor = -1;
    return aDescriptor_Error(errno);
  }
  r->descriptor = fd;
  if (fcntl(fd, F_SETFL, 0) != 0) return aErrIO;
  if (tcgetattr(fd, &r->saved) != 0) return aErrIO;
  r->savedValid = true;
  r->working = r->saved;
  r->working.c_iflag = IGNBRK | (r->parity ? IGNPAR : 0);
  r->working.c_oflag = 0;
  r->working.c_cflag = CREAD | CLOCAL | (r->parity ? PARENB : 0) | (r->dataBits == 0 ? CS8 : CS7) |
                       (r->stopBits == 1 ? CSTOPB : 0);
  r->working.c_lflag = 0;
  cfsetispeed(&r->working, kSpeeds[r->baudIndex]);
  cfsetospeed(&r->working, kSpeeds[r->baudIndex]);
  r->working.c_cc[VMIN] = 0;
  r->working.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &r->working) != 0) return aErrIO;
  // Stale input goes; output still on its way out is an earlier user's, and cutting it short
  // could leave a device with part of a command.
  if (tcflush(fd, TCIFLUSH) != 0) return aErrIO;
  return aErrNone;
}

aErr serial_get(uint8_t* byte, void* reference) {
  auto* r = static_cast<SerialRecord*>(reference);
  if (!valid(r)) return aErrParam;
  const ssize_t n = read(r->descriptor, byte, 1);
  if (n == 1) return aErrNone;
  if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return aErrNotReady;
  return aErrIO;
}

// Without waiting: a read takes what the port holds, and hands it out a byte per get.
aErr serial_get_now(SerialRecord* r, uint8_t* byte) {
  if (r->inputIndex < r->inputCount) {
    *byte = r->input[r->inputIndex++];
    return aErrNone;
  }
  const ssize_t n = read(r->descriptor, r->input, sizeof r->input);
  if (n > 0) {
    r->inputCount = static_cast<size_t>(n);
    r->inputIndex = 1;
    *byte = r->input[0];
    return aErrNone;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return aErrNotReady;
  if (n < 0) return aErrIO;
  // Nothing, yet the wait said readable: a line that hung up.
  pollfd p{r->descriptor, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? aErrIO : aErrNotReady;
}

aErr serial_wait(int wake, int timeoutMs, void* reference) {
  auto* r = static_cast<SerialRecord*>(reference);
  if (!valid(r)) return aErrParam;
  r->readerWaits = true;
  if (r->inputIndex < r->inputCount) return aErrNone;
  return aDescriptor_WaitReadable(r->descriptor, wake, timeoutMs);
}

// The packet link's get: waits in the kernel for a bounded time, so the link's reader costs
// nothing while the line is quiet, and reports a port that hung up (an adapter pulled out)
// as a failure rather than as silence for ever.
aErr serial_get_waiting(uint8_t* byte, void* reference) {
  auto* r = static_cast<SerialRecord*>(reference);
  if (!valid(r)) return aErrParam;
  if (r->readerWaits || r->inputIndex < r->inputCount) return serial_get_now(r, byte);
  pollfd p{r->descriptor, POLLIN, 0};
  const int ready = poll(&p, 1, kReadWaitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
  if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return aErrIO;
  const ssize_t n = read(r->descriptor, byte, 1);
  if (n == 1) return aErrNone;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return aErrNotReady;
  // Readable yet nothing to read, or a read error: the line is gone.
  if ((p.revents & POLLHUP) != 0 || n < 0) return aErrIO;
  return aErrNotReady;
}

// How long bytes may take to be taken by the port and to leave it: twice their time on the
// line at the port's rate (10 bits a byte), plus a margin for a busy machine.
uint64_t line_deadline(const SerialRecord* r, size_t bytes) {
  const uint64_t rate = aSERIAL_BAUD_RATES[r->baudIndex];
  const uint64_t ms = uint64_t{bytes} * 10 * 1000 * 2 / rate + kLineMarginMs;
  return aTime_MonotonicMS() + ms;
}

// Waits, within a deadline, until what was written has left the port, watching its output
// queue: unlike tcdrain, a far end that stops taking data cannot hold it for ever. A port that
// cannot tell its queue has nothing to wait for. The deadline is the stream's own when it was
// made with one (the write's, which the wait is part of), else the queued bytes' time.
aErr drain_bounded(const SerialRecord* r, uint64_t writeDeadline) {
  int queued = 0;
  if (ioctl(r->descriptor, TIOCOUTQ, &queued) != 0 || queued <= 0) return aErrNone;
  const auto deadline = r->writeDeadlineMs != 0 ? writeDeadline : line_deadline(r, static_cast<size_t>(queued));
  for (;;) {
    usleep(kDrainPollUs);
    if (ioctl(r->descriptor, TIOCOUTQ, &queued) != 0 || queued <= 0) return aErrNone;
    if (aTime_MSLeft(deadline) == 0) return aErrTimeout;
  }
}

// The boot-loader clients' write. The port is non-blocking: a full port is waited on, and a
// short write carried on, within a deadline the bytes' own time sets (or the one the stream was
// made with); the bytes are then waited out of the port, so that the client times the reply
// from when the command has gone. Nothing taken by the deadline answers aErrNotReady (the
// caller may try again), part of it aErrTimeout.
aErr serial_write(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<SerialRecord*>(reference);
  if (!valid(r)) return aErrParam;
  const uint64_t deadline =
      r->writeDeadlineMs != 0 ? aTime_MonotonicMS() + r->writeDeadlineMs : line_deadline(r, length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(r->descriptor, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    const int64_t left = static_cast<int64_t>(aTime_MSLeft(deadline));
    if (left <= 0) return done == 0 ? aErrNotReady : aErrTimeout;
    pollfd p{r->descriptor, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kWriteStallMs)));
    // Woken by anything but room (a hang-up): the next write tells; wait a little meanwhile.
    if (ready > 0 && (p.revents & POLLOUT) == 0) usleep(kDrainPollUs);
  }
  return drain_bounded(r, deadline);
}

aErr serial_put(const uint8_t* byte, void* reference) { return serial_write(byte, 1, reference); }

// The packet link's write: a port whose other end stopped reading (a stuck adapter, a module
// that hangs) must not hold the link's send thread, and with it the link's stop, for ever. So
// the port is non-blocking, a full port is waited on for a bounded time, and there is no
// drain, which would wait for the far end without limit.
aErr serial_write_bounded(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<SerialRecord*>(reference);
  if (!valid(r)) return aErrParam;
  const aDescriptorWrite w = aDescriptor_WriteBounded(r->descriptor, data, length, kMaxWriteStalls, kWriteStallMs);
  if (w.error != 0) return aErrIO;
  return w.stalled ? aErrTimeout : aErrNone;
}

aErr serial_put_bounded(const uint8_t* byte, void* reference) { return serial_write_bounded(byte, 1, reference); }

aErr serial_delete(void* reference) {
  auto* r = static_cast<SerialRecord*>(reference);
  if (!valid(r)) return aErrParam;
  if (r->descriptor >= 0) {
    if (r->savedValid) tcsetattr(r->descriptor, TCSANOW, &r->saved);
    close(r->descriptor);
    r->descriptor = -1;
    std::memset(&r->saved, 0, sizeof r->saved);
    r->savedValid = false;
  }
  r->validity = 0;
  delete r;
  return aErrNone;
}

// Checks the arguments and makes the record; null with the code in *error otherwise.
SerialRecord* make_record(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                          aStreamRef* stream, aErr* error) {
  *error = aErrResource;
  if (path == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1) return nullptr;
  *stream = nullptr;
  // B0 would hang the line up, and a longer path would be cut to another device's name.
  if (baudIndex >= aSERIAL_BAUD_INDEX_COUNT) {
    *error = aErrParam;
    return nullptr;
  }
  if (strnlen(path, kPathSize) >= kPathSize) {
    *error = aErrFileNameLength;
    return nullptr;
  }
  auto* r = new (std::nothrow) SerialRecord{};
  if (r == nullptr) return nullptr;
  r->descriptor = -1;  // closed; 0 is a descriptor like any other
  r->baudIndex = baudIndex;
  std::strcpy(r->path, path);
  r->parity = parity;
  r->dataBits = dataBits;
  r->stopBits = stopBits;
  r->validity = kSerialValidity;
  *error = aErrNone;
  return r;
}

}  // namespace

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                          aStreamRef* stream) {
  return aStream_CreateSerialWithWriteDeadline(path, baudIndex, parity, dataBits, stopBits, 0, stream);
}

aErr aStream_CreateSerialWithWriteDeadline(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                           uint32_t stopBits, uint32_t writeDeadlineMs, aStreamRef* stream) {
  aErr err;
  SerialRecord* r = make_record(path, baudIndex, parity, dataBits, stopBits, stream, &err);
  if (r == nullptr) return err;
  r->writeDeadlineMs = writeDeadlineMs;
  aStreamRef s = aStream_Create(serial_get, serial_put, serial_write, serial_delete, r);
  if (s == nullptr) {
    serial_delete(r);
    return aErrResource;
  }
  err = open_port(r);
  // Non-blocking, so that a port that stops taking bytes cannot hold a write.
  if (err == aErrNone && fcntl(r->descriptor, F_SETFL, O_NONBLOCK) != 0) err = aErrIO;
  if (err != aErrNone) {
    aStream_Destroy(&s);
    return err;
  }
  *stream = s;
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStreamRef* stream) {
  aErr err;
  SerialRecord* r = make_record(path, baudIndex, parity, dataBits, stopBits, stream, &err);
  if (r == nullptr) return err;
  err = open_port(r);
  if (err == aErrNone && fcntl(r->descriptor, F_SETFL, O_NONBLOCK) != 0) err = aErrIO;
  if (err == aErrNone)
    err = aStream_CreateCobsEncodingWaiting(serial_get_waiting, serial_put_bounded, serial_write_bounded,
                                            serial_delete, serial_wait, r, stream);
  if (err != aErrNone) serial_delete(r);
  return err;
}
