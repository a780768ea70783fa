#include "sim/LpcIspPty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LpcIspPty::LpcIspPty(const Options& options) : core_(options) {
  thread_ = std::thread([this] { run(); });
  // A chip answers whatever else the host is doing; where the system lets us, so does this one,
  // ahead of ordinary work on a busy machine. Its loop always sleeps in poll, so it never hogs.
  sched_param realtime{};
  realtime.sched_priority = 1;
  pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &realtime);
}

LpcIspPty::~LpcIspPty() {
  stop_.store(true);
  thread_.join();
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
      if (ioctl(pty_.Master(), FIONREAD, &waiting) != 0) return false;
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
    pollfd p{pty_.Master(), events, 0};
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
  const ssize_t n = read(pty_.Master(), buffer, sizeof buffer);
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
    const ssize_t n = write(pty_.Master(), front.bytes.data(), wanted);
    if (n <= 0) return;
    front.bytes.erase(0, static_cast<size_t>(n));
    if (front.gapMs > 0) {
      nextByteMs_ = now_ms() + front.gapMs;
      return;
    }
  }
  if (core_.Chattering()) {
    const ssize_t n = write(pty_.Master(), kChatter, sizeof kChatter - 1);
    (void)n;
  }
}

}  // namespace lpcsim
