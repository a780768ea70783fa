#include "sim/PtyModule.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tessaloom/common/aCOBS.h"
#include "tessaloom/common/aCOBSStream.h"
#include "tessaloom/common/aPacket.h"

namespace modulesim {
namespace {

constexpr int kPollMs = 10;

}  // namespace

PtyModule::PtyModule(const ModuleIdentity& identity) : core_(identity) {
  thread_ = std::thread([this] { run(); });
}

PtyModule::~PtyModule() {
  stop_.store(true);
  thread_.join();
}

void PtyModule::InjectFrameBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  takeFramesLocked();
  wire_.insert(wire_.end(), bytes.begin(), bytes.end());
}

void PtyModule::CorruptNextFrameCrc() {
  std::lock_guard<std::mutex> lock(lock_);
  takeFramesLocked();
  corruptNext_ = true;
}

void PtyModule::run() {
  while (!stop_.load()) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      takeFramesLocked();
      pending = !wire_.empty();
    }
    pollfd p{pty_.Master(), short(POLLIN | (pending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    if ((p.revents & POLLIN) != 0) readHost();
    if ((p.revents & POLLOUT) != 0) writeHost();
    // Only a hang-up or an error woke us; waiting keeps that from becoming a spin.
    if ((p.revents & (POLLIN | POLLOUT)) == 0) usleep(kPollMs * 1000);
  }
}

void PtyModule::readHost() {
  uint8_t buffer[256];
  const ssize_t n = read(pty_.Master(), buffer, sizeof buffer);
  if (n <= 0) return;
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] != 0) {
      if (frame_.size() < aCOBS_MAX_ENCODED_FRAME)
        frame_.push_back(buffer[i]);
      else
        frameOverflow_ = true;
      continue;
    }
    if (frame_.empty() && !frameOverflow_) continue;  // delimiters between frames
    uint8_t decoded[aCOBS_MAX_ENCODED_FRAME];
    const size_t size = frameOverflow_ ? 0 : cobs_decode(frame_.data(), frame_.size(), decoded);
    frame_.clear();
    frameOverflow_ = false;
    const bool good = size >= 3 && decoded[1] <= aPACKET_MAX_DATA && size_t{decoded[1]} + 3 == size &&
                      decoded[size - 1] == crc8_create(decoded, size - 1);
    if (!good) {
      badFrames_.fetch_add(1);
      continue;
    }
    std::lock_guard<std::mutex> lock(lock_);
    core_.Receive(decoded, size - 1);
  }
}

void PtyModule::takeFramesLocked() {
  for (auto& frame : core_.TakeFrames()) frameLocked(std::move(frame));
  const auto now = std::chrono::steady_clock::now();
  for (auto& [ms, packet] : core_.TakeLateOutput()) late_.emplace_back(now + std::chrono::milliseconds(ms), std::move(packet));
  for (auto it = late_.begin(); it != late_.end();) {
    if (now < it->first) {
      ++it;
      continue;
    }
    frameLocked(std::move(it->second));
    it = late_.erase(it);
  }
}

void PtyModule::frameLocked(std::vector<uint8_t> frame) {
  uint8_t crc = crc8_create(frame.data(), frame.size());
  if (corruptNext_) {
    crc ^= 0xFF;
    corruptNext_ = false;
  }
  frame.push_back(crc);
  std::vector<uint8_t> encoded(frame.size() + frame.size() / 254 + 2);
  encoded.resize(cobs_encode(frame.data(), frame.size(), encoded.data()));
  encoded.push_back(0);
  wire_.insert(wire_.end(), encoded.begin(), encoded.end());
}

void PtyModule::writeHost() {
  std::lock_guard<std::mutex> lock(lock_);
  if (wire_.empty()) return;
  const ssize_t n = write(pty_.Master(), wire_.data(), wire_.size());
  if (n > 0) wire_.erase(wire_.begin(), wire_.begin() + n);
}

}  // namespace modulesim
