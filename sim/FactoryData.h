#pragma once
// The factory data of a simulated module (command 94): up to 16 byte records by index, read and
// written in pieces. Payload byte 1 of a request holds the index in bits 0-3, 0x10 for a write,
// 0x40 on the first request of a transfer; 0x20 alone closes it, with the transfer's total
// length (16 bits, big-endian) after it.
//   read:   94, index [+ 0x40]              -> 94, byte 1 as sent, up to 26 bytes; 26 bytes
//                                              (28 in all) mean the host may ask for more
//   write:  94, index + 0x10 [+ 0x40], data -> 94, byte 1 as sent
//   close:  94, 0x20, total                 -> 94, 0x20; a write is kept only when the total
//                                              is what arrived
// An error reply sets bit 7 of byte 1 and carries the code in byte 2.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/UeiWire.h"

namespace modulesim {

constexpr uint8_t kFactoryDataCommand = 94;

class FactoryData {
 public:
  static constexpr size_t kRecords = 16;
  static constexpr size_t kCapacity = 512;  // of one record
  static constexpr size_t kChunk = 26;

  // Both throw std::out_of_range for an index above 15 (and SetData for more than kCapacity).
  const std::vector<uint8_t>& Data(uint8_t index) const;
  void SetData(uint8_t index, std::vector<uint8_t> bytes);

  // The reply to one payload of command 94; nullopt for a request of no known shape.
  std::optional<Payload> Handle(const uint8_t* payload, size_t length);

 private:
  struct Transfer {
    uint8_t index = 0;
    bool writing = false;
    size_t position = 0;         // read
    std::vector<uint8_t> bytes;  // written so far
  };

  Payload close(const uint8_t* payload);

  std::array<std::vector<uint8_t>, kRecords> data_;
  std::optional<Transfer> transfer_;
};

}  // namespace modulesim
