#pragma once
// A way to reach an i.MX boot ROM in serial download mode. Packets handed to writeData begin
// with their HID report number; a transport that has no reports leaves that byte off the wire.
#include <cstddef>
#include <cstdint>
#include <vector>

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // The device is open and ready.
  virtual bool init() = 0;
  // Bytes written, negative on failure.
  virtual int64_t writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends what the device answers within the time-out; answers the number of bytes appended.
  // Every read is bounded in time and in bytes, however much the device sends.
  virtual int64_t readData(std::vector<uint8_t>& reply, int timeoutMs) = 0;
  // ORs the reply's status word at byte offset index (0 to 15) into value; false when the
  // reply is not one whole, well-formed answer.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) const = 0;
  // How many bytes writeData answers when the whole packet went out.
  virtual int64_t wireLength(const std::vector<uint8_t>& packet) const = 0;
};
