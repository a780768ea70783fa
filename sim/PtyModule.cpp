/*
 * Carries ModuleCore traffic over the pseudo-terminal from one thread started in the constructor.
 * run polls the master; readHost cuts incoming bytes at each zero, unframes them and hands the
 * packets to the core. takeFramesLocked frames the core's output and any due late output into
 * wire_, and writeHost drains wire_. Everything that touches the core or wire_ runs under lock_,
 * which the public calls also take.
 */
#include "sim/PtyModule.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstdlib>
#include <stdexcept>

#include "sim/WireCodec.h"

namespace modulesim {
namespace {

constexpr int kPollMs = 10;
// Address, length, 28 payload bytes and the CRC, plus COBS's one code byte.
constexpr size_t kMaxEncodedFrame = 32;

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
      // Draining on every pass frames output made through With, and late output falling due, even
      // while the host is silent; POLLOUT is requested only while bytes wait, because otherwise
      // poll would return at once on a writable terminal.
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
      // An encoded frame longer than 32 bytes is marked as overflowed and its remaining bytes are
      // skipped until the next zero, where it counts as one bad frame.
      if (frame_.size() < kMaxEncodedFrame)
        frame_.push_back(buffer[i]);
      else
        frameOverflow_ = true;
      continue;
    }
    if (frame_.empty() && !frameOverflow_) continue;  // delimiters between frames
    const auto packet = frameOverflow_ ? std::nullopt : wire::Unframe(frame_);
    frame_.clear();
    frameOverflow_ = false;
    if (!packet) {
      badFrames_.fetch_add(1);
      continue;
    }
    std::lock_guard<std::mutex> lock(lock_);
    core_.Receive(packet->data(), packet->size());
  }
}

void PtyModule::takeFramesLocked() {
  for (auto& frame : core_.TakeFrames()) frameLocked(std::move(frame));
  const auto now = std::chrono::steady_clock::now();
  // Delays count from this drain, not from when the core produced the packet, so a late reply can
  // slip by the time until the next drain.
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
  uint8_t crc = wire::Crc8(frame.data(), frame.size());
  if (corruptNext_) {
    // Flipping every bit always yields a wrong CRC; for example, 0x3A goes out as 0xC5.
    crc ^= 0xFF;
    corruptNext_ = false;
  }
  frame.push_back(crc);
  std::vector<uint8_t> encoded = wire::CobsEncode(frame);
  encoded.push_back(0);
  wire_.insert(wire_.end(), encoded.begin(), encoded.end());
}

void PtyModule::writeHost() {
  std::lock_guard<std::mutex> lock(lock_);
  if (wire_.empty()) return;
  const ssize_t n = write(pty_.Master(), wire_.data(), wire_.size());
  // A partial write keeps the unwritten tail for the next POLLOUT; a failed write keeps
  // everything.
  if (n > 0) wire_.erase(wire_.begin(), wire_.begin() + n);
}

}  // namespace modulesim
