#pragma once
// The serial download protocol over a serial port at 115200 bit/s, 8N1, raw: the same
// commands and data without report numbers, and the words of a reply one after the other. The
// port is the device-link library's plain serial stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // One call reads no more than this, however much the port sends.
  static constexpr size_t READ_BUDGET = 4096;
  // A write that the port keeps refusing gives up after this long.
  static constexpr int WRITE_DEADLINE_MS = 2000;
  // Closing waits at most this long for what was written to leave.
  static constexpr int CLOSE_DRAIN_MS = 500;
  // After the line is set up the ROM is given this long to settle.
  static constexpr int SETTLE_MS = 1000;
  // The security-mode word and one status word.
  static constexpr size_t REPLY_SIZE = 8;
  // The line: 115200 bit/s, 10 bits a byte (start, 8 data, stop).
  static constexpr uint32_t LINE_RATE = 115200;
  static constexpr uint32_t BITS_PER_BYTE = 10;

  // How long the line takes to carry this many bytes.
  static std::chrono::microseconds LineTime(size_t bytes);

  explicit Serial_SDPLoader(const std::string& path);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  int64_t writeData(const std::vector<uint8_t>& packet) override;
  int64_t readData(std::vector<uint8_t>& reply, int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) const override;
  int64_t wireLength(const std::vector<uint8_t>& packet) const override;

  // The same as getDataFromBuffer, for callers without a port.
  static bool StatusWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value);

 private:
  // Waits, for a bounded time, until the bytes written have left the line.
  void waitUntilSent();

  struct Port;
  std::unique_ptr<Port> port;
};
