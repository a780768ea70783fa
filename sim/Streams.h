#pragma once
// Streaming on a simulated module: the stream control entity (class 93) through which the host
// registers and drops stream keys, and the layout of the stream packets a module sends unasked.
#include <cstdint>
#include <vector>

#include "sim/UeiEntity.h"

namespace modulesim {

constexpr uint8_t kStreamClass = 93;

// One sample. type: 1 byte, 2 16-bit, 3 32-bit value; 5 to 7 the same with a subindex.
struct StreamSample {
  uint8_t command = 0;
  uint8_t option = 0;
  uint8_t index = 0;
  uint8_t type = 3;
  uint8_t subindex = 0;  // types 5 to 7 only
  uint64_t timestamp = 0;
  uint32_t value = 0;
};

// command, option, index + 0x40, type, [subindex], time stamp (high word, low word), value,
// sequence byte 0. Throws std::invalid_argument for a type other than 1-3 and 5-7.
Payload StreamPayload(const StreamSample& sample);

// A stream key as the host registers it: module, command, option, index, one byte each.
uint32_t StreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

class StreamControl {
 public:
  static constexpr uint8_t kEnable = 1;   // set: register a key; get: streaming status byte
  static constexpr uint8_t kDisable = 2;  // set: drop the keys a key matches (0xFF: any)

  StreamControl();

  UeiEntity& Entity() { return entity_; }
  // Called after the entity handled a request, to act on the sets it completed.
  void Update();

  const std::vector<uint32_t>& Keys() const { return keys_; }
  // Whether a registered key covers this option (a key field of 0xFF covers any value).
  bool Covers(uint8_t module, uint8_t command, uint8_t option, uint8_t index) const;

 private:
  UeiEntity entity_;
  size_t seen_ = 0;
  std::vector<uint32_t> keys_;
};

}  // namespace modulesim
