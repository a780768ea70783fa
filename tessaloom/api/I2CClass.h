#pragma once
// The I2C entity (class 8): transfers on a module's I2C bus, through raw command packets. A
// router reaches the modules behind it this way.
#include <cstdint>

#include "tessaloom/api/EntityClass.h"

namespace Marlovex {
namespace Tessaloom {

class I2CClass : public EntityClass {
 public:
  static constexpr uint8_t kClass = 8;
  static constexpr uint8_t kMaxTransfer = 23;
  static constexpr uint8_t kMaxSpeed = 3;

  void init(Module* module, uint8_t index = 0) { EntityClass::init(module, kClass, index); }

  // Copies at most `length` bytes, and never more than the reply holds.
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  aErr write(uint8_t address, uint8_t length, const uint8_t* bytes);
  aErr setPullup(bool on);
  aErr setSpeed(uint8_t value);
  aErr getSpeed(uint8_t* value) const;

 private:
  aErr transfer(const uint8_t* request, uint8_t length, uint8_t prefixLength, uint8_t* reply, uint8_t* replyLength);

  uint8_t speed = 0;
};

}  // namespace Tessaloom
}  // namespace Marlovex
