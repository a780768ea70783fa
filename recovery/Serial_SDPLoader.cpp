#include "recovery/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(left);
}

}  // namespace

struct Serial_SDPLoader::Port {
  int descriptor = -1;
  std::string path;
  termios settings{};
  // When the line will have carried everything written so far, at the earliest. A terminal
  // that reports no queued output (a pseudo-terminal, some adapters) is not taken at its word.
  Clock::time_point lineFreeAt{};
};

std::chrono::microseconds Serial_SDPLoader::LineTime(size_t bytes) {
  return std::chrono::microseconds(int64_t(bytes) * BITS_PER_BYTE * 1000000 / LINE_RATE);
}

Serial_SDPLoader::Serial_SDPLoader(const std::string& path) : port(std::make_unique<Port>()) { port->path = path; }

Serial_SDPLoader::~Serial_SDPLoader() {
  if (port->descriptor < 0) return;
  // The last command (a jump) may not have left yet: discarding it would leave the chip in its
  // ROM. It gets a bounded while to go out; output is discarded only from a line that is stuck,
  // so that closing cannot hang on it either.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CLOSE_DRAIN_MS);
  int queued = 0;
  while (ioctl(port->descriptor, TIOCOUTQ, &queued) == 0 && queued > 0 && millisecondsLeft(deadline) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tcflush(port->descriptor, queued > 0 ? TCIOFLUSH : TCIFLUSH);
  close(port->descriptor);
}

bool Serial_SDPLoader::init() {
  if (port->descriptor >= 0) return true;
  const int fd = open(port->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Log::log(DEBUG_iMXSerial, "Could not open %s\n", port->path.c_str());
    return false;
  }
  if (!isatty(fd)) {
    Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", port->path.c_str());
    close(fd);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0 || tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    Log::log(DEBUG_iMXSerial, "Could not set up %s\n", port->path.c_str());
    close(fd);
    return false;
  }
  port->settings = t;
  port->descriptor = fd;
  std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
  tcflush(fd, TCIOFLUSH);
  return true;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (port->descriptor < 0 || packet.empty()) return -1;
  const uint8_t* bytes = packet.data() + 1;
  const size_t length = packet.size() - 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(WRITE_DEADLINE_MS);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(port->descriptor, bytes + done, length - done);
    if (n > 0) {
      done += size_t(n);
      port->lineFreeAt = std::max(port->lineFreeAt, Clock::now()) + LineTime(size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log::log(DEBUG_iMXSerial, "Write failed: errno %d\n", errno);
      return done == 0 ? -1 : int64_t(done);
    }
    const int left = millisecondsLeft(deadline);
    if (left == 0) {
      Log::log(DEBUG_iMXSerial, "Write gave up after %d ms with %zu of %zu bytes\n", WRITE_DEADLINE_MS, done, length);
      break;
    }
    pollfd p{port->descriptor, POLLOUT, 0};
    poll(&p, 1, left);
  }
  return int64_t(done);
}

void Serial_SDPLoader::waitUntilSent() {
  // The chip answers only once the last byte has reached it: a window that opened while the
  // bytes were still going out would close before the answer came. The wait is bounded by the
  // time the line needs for what is still queued, so a stuck line is not waited on for ever.
  int queued = 0;
  if (ioctl(port->descriptor, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const Clock::time_point deadline = std::max(port->lineFreeAt, Clock::now() + LineTime(size_t(queued))) +
                                     std::chrono::milliseconds(SENT_SLACK_MS);
  if (Clock::now() < port->lineFreeAt) std::this_thread::sleep_until(port->lineFreeAt);
  while (Clock::now() < deadline) {
    if (ioctl(port->descriptor, TIOCOUTQ, &queued) != 0) queued = 0;
    if (queued <= 0 && Clock::now() >= port->lineFreeAt) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Log::log(DEBUG_iMXSerial, "Output still queued: %d bytes\n", queued);
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (port->descriptor < 0) return 0;
  if (timeoutMs > 0) waitUntilSent();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int64_t appended = 0;
  uint8_t buffer[256];
  while (size_t(appended) < READ_BUDGET) {
    pollfd p{port->descriptor, POLLIN, 0};
    const int ready = poll(&p, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) {
      // A hang-up or an error is not waited out.
      if (ready > 0 || millisecondsLeft(deadline) == 0) break;
      continue;
    }
    const size_t want = std::min(sizeof buffer, READ_BUDGET - size_t(appended));
    const ssize_t n = read(port->descriptor, buffer, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    reply.insert(reply.end(), buffer, buffer + n);
    appended += n;
  }
  return appended;
}

bool Serial_SDPLoader::StatusWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) {
  // One answer exactly: a reply of any other length is noise, a stale answer in front of this
  // one, or a cut one.
  if (reply.size() != REPLY_SIZE || index > 15 || index + REPLY_SIZE > reply.size()) return false;
  const size_t at = index + 4;
  value |= uint32_t(reply[at]) | uint32_t(reply[at + 1]) << 8 | uint32_t(reply[at + 2]) << 16 |
           uint32_t(reply[at + 3]) << 24;
  return true;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) const {
  return StatusWord(reply, index, value);
}

int64_t Serial_SDPLoader::wireLength(const std::vector<uint8_t>& packet) const {
  return packet.empty() ? 0 : int64_t(packet.size() - 1);
}
