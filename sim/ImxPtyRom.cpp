/*
 * Runs a serial-line boot ROM on a worker thread that shuttles bytes through a pseudo-terminal's
 * master. Bytes from the host are read, paced to the line's bit rate, recorded and handed to
 * SdpRom. The ROM's replies are appended to wire_ and written back. wire_, received_ and rom_ are
 * shared under lock_. The pacing state is touched only by the thread. The destructor sets stop_
 * and joins, and the poll timeout and sleeps bound how long that takes.
 */
#include "sim/ImxPtyRom.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace imxsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 5;
constexpr size_t kChatterBytes = 32;
constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

// Writes the security word low byte first, then the payload. A cut reply keeps at most two payload
// bytes, and nothing is padded.
void append_words(std::vector<uint8_t>& wire, const SdpReply& reply) {
  for (int i = 0; i < 4; ++i) wire.push_back(uint8_t(reply.security >> (8 * i)));
  size_t length = reply.payload.size();
  if (reply.cut && length > 2) length = 2;
  wire.insert(wire.end(), reply.payload.begin(), reply.payload.begin() + std::ptrdiff_t(length));
}

}  // namespace

ImxPtyRom::ImxPtyRom(const SdpRomOptions& options, const SerialLineOptions& line)
    : line_(line), lineAt_(Clock::now()), rom_(options) {
  thread_ = std::thread([this] { run(); });
}

ImxPtyRom::~ImxPtyRom() {
  stop_.store(true);
  thread_.join();
}

void ImxPtyRom::InjectBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  wire_.insert(wire_.end(), bytes.begin(), bytes.end());
}

size_t ImxPtyRom::PendingOutput() const {
  std::lock_guard<std::mutex> lock(lock_);
  return wire_.size();
}

std::vector<uint8_t> ImxPtyRom::Received() const {
  std::lock_guard<std::mutex> lock(lock_);
  return received_;
}

// Gives the number of bytes the line could have carried since lineAt_, capped by what
// stopReadingAfter still allows. At 9600 bit/s with 5 ms elapsed, that is 5,000,000 × 9600 / (10 ×
// 10^9) = 4 bytes, rounded down.
size_t ImxPtyRom::lineAllowance(size_t wanted) {
  if (taken_ >= line_.stopReadingAfter) return 0;
  wanted = std::min(wanted, line_.stopReadingAfter - taken_);
  if (line_.bitsPerSecond == 0) return wanted;
  // Bytes found on an idle line were written just now: the first of them is still on its way.
  if (lineIdle_) {
    lineIdle_ = false;
    lineAt_ = Clock::now();
  }
  const auto carried = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - lineAt_).count() *
                       int64_t{line_.bitsPerSecond} / (int64_t{kBitsPerByte} * 1000000000);
  // lineTook can move lineAt_ past now, and then nothing is allowed yet.
  return carried <= 0 ? 0 : std::min(wanted, size_t(carried));
}

// lineAt_ moves by the byte time of what was read, so any unused credit carries over. Four bytes
// at 9600 bit/s move it by about 4.17 ms, which leaves 0.83 ms of a 5 ms wait for the next byte.
void ImxPtyRom::lineTook(size_t taken) {
  taken_ += taken;
  if (line_.bitsPerSecond != 0)
    lineAt_ += std::chrono::nanoseconds(int64_t(taken) * kBitsPerByte * 1000000000 / line_.bitsPerSecond);
}

void ImxPtyRom::run() {
  while (!stop_.load()) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Tops up chatter by 32 bytes whenever fewer than 128 wait, so the queue stays bounded.
      if (rom_.Options().fault == SdpFault::Chatter && !rom_.Running() && wire_.size() < 4 * kChatterBytes)
        wire_.insert(wire_.end(), kChatterBytes, 0x5A);
      pending = !wire_.empty();
    }
    // Once the read budget is used up, POLLIN is not asked for, and the host's bytes stay unread
    // in the terminal.
    const bool reading = taken_ < line_.stopReadingAfter;
    pollfd p{pty_.Master(), short((reading ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, kPollMs);
    // Any poll round that brings no input marks the line idle. The next byte to arrive then
    // restarts the clock in lineAllowance.
    if (ready <= 0 || (p.revents & POLLIN) == 0) lineIdle_ = true;
    if (ready <= 0) continue;
    bool moved = false;
    std::lock_guard<std::mutex> lock(lock_);
    if ((p.revents & POLLIN) != 0) {
      uint8_t buffer[2048];
      const size_t allowed = lineAllowance(sizeof buffer);
      // The speed is taken before the read, so it belongs to the bytes being read.
      const uint32_t speed = pty_.HostSpeed();
      const ssize_t n = allowed == 0 ? 0 : read(pty_.Master(), buffer, allowed);
      if (n > 0) {
        moved = true;
        speedOfLastBytes_.store(speed);
        lineTook(size_t(n));
        received_.insert(received_.end(), buffer, buffer + n);
        rom_.Receive(buffer, size_t(n));
        for (const SdpReply& reply : rom_.TakeReplies()) append_words(wire_, reply);
      } else if (allowed > 0) {
        lineIdle_ = true;
      }
    }
    if ((p.revents & POLLOUT) != 0 && !wire_.empty()) {
      // Writes can be partial, and only what went out is removed.
      const ssize_t n = write(pty_.Master(), wire_.data(), wire_.size());
      if (n > 0) {
        moved = true;
        wire_.erase(wire_.begin(), wire_.begin() + n);
      }
    }
    // Bytes waiting for the line (or a hang-up) are not spun on.
    if (!moved) usleep(line_.bitsPerSecond != 0 ? 1000 : kPollMs * 1000);
  }
}

}  // namespace imxsim
