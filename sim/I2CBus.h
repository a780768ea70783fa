#pragma once
// The I2C entity (class 8) of a simulated module: raw command packets, not UEI. A write to an
// address where a device answers succeeds and leaves its data there; a read gives back what
// the last write left, padded with zeros; anywhere else the transfer fails as an unanswered
// address does.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/UeiWire.h"

namespace modulesim {

constexpr uint8_t kI2CClass = 8;

class I2CBus {
 public:
  // Largest transfer one packet carries.
  static constexpr uint8_t kMaxTransfer = 23;
  static constexpr uint8_t kMaxSpeed = 3;
  // Bus address byte of the pull-up switch.
  static constexpr uint8_t kPullupAddress = 1;

  // The reply to one class 8 payload; nullopt for a payload of no known shape. present tells
  // whether a device answers at an even bus address.
  std::optional<Payload> Handle(const uint8_t* payload, size_t length, const std::function<bool(uint8_t)>& present);

  bool Pullup() const { return pullup_; }
  uint8_t Speed() const { return speed_; }  // of the last transfer
  // Even bus addresses written to, in order, whether a device answered or not.
  const std::vector<uint8_t>& Writes() const { return writes_; }
  std::vector<uint8_t> Data(uint8_t busAddress) const;

 private:
  bool pullup_ = false;
  uint8_t speed_ = 0;
  std::vector<uint8_t> writes_;
  std::map<uint8_t, std::vector<uint8_t>> data_;
};

}  // namespace modulesim
