#include "recovery/Serial_SDPLoader.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ui/Log.h"
#include "tessaloom/unix/aSerialStream.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a read that found nothing waits before it looks again.
constexpr auto kReadPoll = std::chrono::milliseconds(1);

uint32_t line_rate_index() {
  for (uint32_t i = 0; i < aSERIAL_BAUD_INDEX_COUNT; ++i)
    if (aSERIAL_BAUD_RATES[i] == Serial_SDPLoader::LINE_RATE) return i;
  return aSERIAL_BAUD_INDEX_COUNT;  // refused by the stream
}

}  // namespace

struct Serial_SDPLoader::Port {
  aStreamRef stream = nullptr;
  std::string path;
  // When the line will have carried everything written so far, at the earliest. A terminal
  // that reports no queued output (a pseudo-terminal, some adapters) lets the stream's write
  // return before its bytes are on their way, so it is not taken at its word.
  Clock::time_point lineFreeAt{};
};

std::chrono::microseconds Serial_SDPLoader::LineTime(size_t bytes) {
  return std::chrono::microseconds(int64_t(bytes) * BITS_PER_BYTE * 1000000 / LINE_RATE);
}

Serial_SDPLoader::Serial_SDPLoader(const std::string& path) : port(std::make_unique<Port>()) { port->path = path; }

Serial_SDPLoader::~Serial_SDPLoader() {
  if (port->stream == nullptr) return;
  // The last command (a jump) may not have left yet: closing the port under it would leave the
  // chip in its ROM. It gets a bounded while to go out.
  const Clock::time_point latest = Clock::now() + std::chrono::milliseconds(CLOSE_DRAIN_MS);
  std::this_thread::sleep_until(std::min(port->lineFreeAt, latest));
  aStream_Destroy(&port->stream);
}

bool Serial_SDPLoader::init() {
  if (port->stream != nullptr) return true;
  // A port that does not take a command within the deadline is given up on, not waited for.
  const aErr err = aStream_CreateSerialWithWriteDeadline(port->path.c_str(), line_rate_index(), false, 0, 0,
                                                         WRITE_DEADLINE_MS, &port->stream);
  if (err != aErrNone) {
    Log::log(DEBUG_iMXSerial, "Could not open %s as a serial port: %s\n", port->path.c_str(), aError_GetErrorText(err));
    port->stream = nullptr;
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
  // What came in while the line settled answers nothing of ours.
  uint8_t byte = 0;
  size_t dropped = 0;
  while (dropped < READ_BUDGET && aStream_Read(port->stream, &byte, 1) == aErrNone) ++dropped;
  return true;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (port->stream == nullptr || packet.empty()) return -1;
  const size_t length = packet.size() - 1;
  const Clock::time_point started = Clock::now();
  const aErr err = aStream_Write(port->stream, packet.data() + 1, length);
  if (err != aErrNone) {
    // Nothing taken by the deadline is nothing written; part of it cannot be counted.
    Log::log(DEBUG_iMXSerial, "Write of %zu bytes gave up: %s\n", length, aError_GetErrorText(err));
    return err == aErrNotReady ? 0 : -1;
  }
  port->lineFreeAt = std::max(port->lineFreeAt, started) + LineTime(length);
  return int64_t(length);
}

void Serial_SDPLoader::waitUntilSent() {
  // The chip answers only once the last byte has reached it: a window that opened while the
  // bytes were still going out would close before the answer came. The stream's write waited
  // until the port's own queue was empty, for a bounded time; what a port that reports no
  // queue still carries is waited out by the bytes' time on the line.
  std::this_thread::sleep_until(port->lineFreeAt);
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (port->stream == nullptr) return 0;
  if (timeoutMs > 0) waitUntilSent();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int64_t appended = 0;
  while (size_t(appended) < READ_BUDGET) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(port->stream, &byte, 1);
    if (err == aErrNone) {
      reply.push_back(byte);
      ++appended;
      continue;
    }
    // A port that failed is not waited out.
    if (err != aErrNotReady || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReadPoll);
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
