#include "sim/LpcIspPty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace lpcsim {
namespace {

constexpr int kIdlePollMs = 10;
constexpr int kChatterPollMs = 2;
const char kChatter[] = "~ line noise 7#Z ~\r\nQ!";

struct SpeedName {
  speed_t code;
  uint32_t baud;
};
constexpr SpeedName kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000},
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void fail(const char* what) { throw std::runtime_error(std::string("pseudo-terminal: ") + what); }

}  // namespace

LpcIspPty::LpcIspPty(const Options& options) : core_(options) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  termios raw{};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0 ||
      tcgetattr(master_, &raw) != 0) {
    close(master_);
    fail("setting up the master");
  }
  // Raw before any host opens it: no byte is echoed, translated or held for a line end.
  cfmakeraw(&raw);
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0 || tcsetattr(master_, TCSANOW, &raw) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0) {
    if (slave_ >= 0) close(slave_);
    close(master_);
    fail("opening the slave");
  }
  thread_ = std::thread([this] { run(); });
}

LpcIspPty::~LpcIspPty() {
  stop_.store(true);
  thread_.join();
  close(slave_);
  close(master_);
}

uint32_t LpcIspPty::HostSpeed() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  const speed_t speed = cfgetispeed(&t);
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
}

bool LpcIspPty::WaitSent(int ms) const {
  const int64_t deadline = now_ms() + ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (queue_.empty()) return true;
    }
    if (now_ms() >= deadline) return false;
    usleep(2000);
  }
}

bool LpcIspPty::WaitHeard(int ms) const {
  const int64_t deadline = now_ms() + ms;
  int quiet = 0;
  for (;;) {
    {
      // Under the lock no read is between the line and the core.
      std::lock_guard<std::mutex> lock(lock_);
      int waiting = 0;
      if (ioctl(master_, FIONREAD, &waiting) != 0) return false;
      quiet = waiting == 0 ? quiet + 1 : 0;
    }
    // Twice, a little apart: bytes the host wrote last may still be on their way to the master.
    if (quiet >= 2) return true;
    if (now_ms() >= deadline) return false;
    usleep(quiet > 0 ? 20000 : 2000);
  }
}

void LpcIspPty::run() {
  while (!stop_.load()) {
    int timeout = kIdlePollMs;
    short events = POLLIN;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!queue_.empty()) {
        if (queue_.front().gapMs == 0)
          events |= POLLOUT;
        else
          timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout, nextByteMs_ - now_ms())));
      } else if (core_.Chattering()) {
        events |= POLLOUT;
        timeout = kChatterPollMs;
      }
    }
    pollfd p{master_, events, 0};
    const int ready = poll(&p, 1, timeout);
    if (ready > 0 && (p.revents & POLLIN) != 0) readHost();
    writeHost();
    // Only a hang-up or an error woke us; waiting keeps that from becoming a spin.
    if (ready > 0 && (p.revents & (POLLIN | POLLOUT)) == 0) usleep(kIdlePollMs * 1000);
    if (events == (POLLIN | POLLOUT) && ready > 0 && (p.revents & POLLOUT) != 0) {
      std::lock_guard<std::mutex> lock(lock_);
      if (queue_.empty() && core_.Chattering()) usleep(kChatterPollMs * 1000);
    }
  }
}

void LpcIspPty::readHost() {
  uint8_t buffer[4096];
  const uint32_t speed = HostSpeed();
  std::lock_guard<std::mutex> lock(lock_);
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return;
  core_.Receive(buffer, static_cast<size_t>(n), speed);
  for (Output& o : core_.TakeOutput()) {
    if (queue_.empty() && o.gapMs > 0) nextByteMs_ = now_ms() + o.gapMs;
    queue_.push_back(std::move(o));
  }
}

void LpcIspPty::writeHost() {
  std::lock_guard<std::mutex> lock(lock_);
  while (!queue_.empty()) {
    Output& front = queue_.front();
    if (front.bytes.empty()) {
      queue_.pop_front();
      if (!queue_.empty() && queue_.front().gapMs > 0) nextByteMs_ = now_ms() + queue_.front().gapMs;
      continue;
    }
    size_t wanted = front.bytes.size();
    if (front.gapMs > 0) {
      if (now_ms() < nextByteMs_) return;
      wanted = 1;
    }
    const ssize_t n = write(master_, front.bytes.data(), wanted);
    if (n <= 0) return;
    front.bytes.erase(0, static_cast<size_t>(n));
    if (front.gapMs > 0) {
      nextByteMs_ = now_ms() + front.gapMs;
      return;
    }
  }
  if (core_.Chattering()) {
    const ssize_t n = write(master_, kChatter, sizeof kChatter - 1);
    (void)n;
  }
}

}  // namespace lpcsim
