#include "sim/KernelNodeModule.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace modulesim {
namespace {

constexpr int kPollMs = 10;
// How long a host's read waits for a byte before it returns 0, in tenths of a second.
constexpr cc_t kReadWaitDeciseconds = 2;

}  // namespace

KernelNodeModule::KernelNodeModule(int master, const std::string& slavePath, const ModuleIdentity& identity)
    : master_(master), core_(identity) {
  slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("kernel node: cannot open " + slavePath);
  // Settings made through the master belong to the slave the host opens.
  termios raw{};
  if (tcgetattr(master_, &raw) != 0) {
    close(slave_);
    throw std::runtime_error("kernel node: cannot read the terminal settings");
  }
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = kReadWaitDeciseconds;
  if (tcsetattr(master_, TCSANOW, &raw) != 0) {
    close(slave_);
    throw std::runtime_error("kernel node: cannot make the terminal raw");
  }
  thread_ = std::thread([this] { run(); });
}

KernelNodeModule::~KernelNodeModule() {
  stop_.store(true);
  thread_.join();
  close(slave_);
}

void KernelNodeModule::run() {
  std::vector<uint8_t> unsent;
  while (!stop_.load()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      const auto output = core_.TakeOutput();
      unsent.insert(unsent.end(), output.begin(), output.end());
    }
    pollfd p{master_, short(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    if ((p.revents & POLLIN) != 0) {
      uint8_t buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(lock_);
        core_.Receive(buffer, size_t(n));
      }
    }
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = write(master_, unsent.data(), unsent.size());
      if (n > 0) unsent.erase(unsent.begin(), unsent.begin() + n);
    }
    // Only a hang-up or an error woke us; waiting keeps that from becoming a spin.
    if ((p.revents & (POLLIN | POLLOUT)) == 0) usleep(kPollMs * 1000);
  }
}

}  // namespace modulesim
