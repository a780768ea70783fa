#pragma once
// One entity of a simulated module as UEI requests see it: a class, an index and a table of
// options with stored values. It answers gets, sets, calls, subindexed requests and bytes
// transfers in both directions, and remembers every set and call that completed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/UeiWire.h"

namespace modulesim {

struct UeiOption {
  uint8_t code = 0;
  UeiKind get = UeiKind::None;
  UeiKind set = UeiKind::None;
  uint8_t subindices = 0;  // 0: the option takes no subindex
  size_t capacity = 0;     // largest bytes value a set may store
  size_t unit = 1;         // a bytes value is a whole number of units
  bool setting = true;     // a reset to factory defaults restores it
  std::vector<uint32_t> values;  // one per subindex (at least one)
  std::vector<uint8_t> bytes;
};

// A set or call that completed; value is 0 for calls and bytes sets.
struct UeiChange {
  uint8_t option;
  uint8_t subindex;
  uint32_t value;
};

class UeiEntity {
 public:
  UeiEntity(uint8_t command, uint8_t index, std::vector<UeiOption> options);

  uint8_t Command() const { return command_; }
  uint8_t Index() const { return index_; }

  // The replies to one payload of this entity's class, none while a bytes set waits for its
  // next packet; nullopt when the payload is not a request (no payload byte 2, or neither or
  // both of the get and set flags).
  std::optional<std::vector<Payload>> Handle(const uint8_t* payload, size_t length);

  const UeiOption* Find(uint8_t option) const;
  uint32_t Value(uint8_t option, uint8_t subindex = 0) const;
  void SetValue(uint8_t option, uint32_t value, uint8_t subindex = 0);
  const std::vector<uint8_t>& Bytes(uint8_t option) const;
  void SetBytes(uint8_t option, std::vector<uint8_t> bytes);
  // Every option marked as a setting goes back to the value it was made with.
  void ResetToDefaults();

  // Completed sets and calls, oldest first.
  const std::vector<UeiChange>& History() const { return history_; }

 private:
  UeiOption* find(uint8_t option);
  std::vector<Payload> handleGet(UeiOption& option, const uint8_t* payload, size_t length);
  std::vector<Payload> handleSet(UeiOption& option, const uint8_t* payload, size_t length);
  std::vector<Payload> handleBytesSet(UeiOption& option, const uint8_t* payload, size_t length);
  Payload error(uint8_t optionByte, uint8_t code) const;

  uint8_t command_;
  uint8_t index_;
  std::vector<UeiOption> options_;
  std::vector<UeiOption> defaults_;
  std::vector<UeiChange> history_;

  // A bytes set arriving in several packets.
  struct Incoming {
    uint8_t option = 0;
    size_t next = 0;  // number of the packet expected next
    bool discarding = false;  // a failed transfer whose remaining packets are dropped
    std::vector<uint8_t> bytes;
  };
  std::optional<Incoming> incoming_;
};

}  // namespace modulesim
