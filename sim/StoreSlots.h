#pragma once
// The store slots of a simulated module (command 4): numbered stores of numbered slots, each a
// byte store with a capacity, read and written through a handle that opening the slot gives.
// Requests and replies, sub-command in payload byte 1 (bit 7 set in an error reply):
//   1 capacity, 2 size:    4, sub, store, slot         -> 4, sub, store, slot, value (16 bits)
//   3 read, 4 write open:  4, sub, store, slot         -> 4, sub, store, slot, handle
//   6 read:                4, 6, handle                -> 4, 6, handle, up to 25 bytes
//   7 write:               4, 7, handle, 1-25 bytes    -> 4, 7, handle, byte sum (8 bits)
//   8 close:               4, 8, handle                -> 4, 8, handle, 0 (what was written
//                                                         replaces the slot's contents)
// Errors carry their code after the store and slot (1-4) or after the handle (6-8).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/UeiWire.h"

namespace modulesim {

constexpr uint8_t kStoreSlotCommand = 4;

class StoreSlots {
 public:
  static constexpr size_t kChunk = 25;
  static constexpr size_t kMaxOpen = 4;

  // Store 0 with slots 0-3 of 1024 bytes, store 1 with slot 0 of 8192 bytes, all empty.
  StoreSlots();

  // Adds the slot, or replaces it, closing nothing.
  void AddSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> contents = {});
  // Throws std::out_of_range for a slot the module does not have.
  const std::vector<uint8_t>& Contents(uint8_t store, uint8_t slot) const;
  size_t OpenHandles() const { return open_.size(); }

  // The reply to one payload of command 4; nullopt for a request of no known shape.
  std::optional<Payload> Handle(const uint8_t* payload, size_t length);

 private:
  struct Slot {
    uint16_t capacity = 0;
    std::vector<uint8_t> bytes;
  };
  // A slot opened for writing keeps its old contents until it is closed, and keeps them then
  // when a write failed.
  struct Open {
    std::pair<uint8_t, uint8_t> slot;
    bool writing = false;
    bool failed = false;
    size_t position = 0;
    std::vector<uint8_t> written;
  };

  Payload bySlot(const uint8_t* p);
  Payload byHandle(const uint8_t* p, size_t length);

  std::map<std::pair<uint8_t, uint8_t>, Slot> slots_;
  std::map<uint8_t, Open> open_;
  uint8_t nextHandle_ = 1;
};

}  // namespace modulesim
