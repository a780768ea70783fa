/*
 * Gives each system property a named method that passes a fixed option number to the EntityClass
 * helper of matching width. getUEI8 and setUEI8 handle bytes, getUEI32 and setUEI32 handle 32-bit
 * values, and callUEI handles actions without a value. Where a property can be both read and
 * written, both methods use the same option number, such as 2 for the router or 42 for the LED
 * brightness. Nothing can be sent before init has bound the object to a module.
 */
#pragma once
// The system entity (class 3): the module's own identity, addresses, power and housekeeping.
#include <cstddef>
#include <cstdint>

#include "tessaloom/api/EntityClass.h"

namespace Marlovex {
namespace Tessaloom {

class SystemClass : public EntityClass {
 public:
  static constexpr uint8_t kClass = 3;

  // The class is fixed to 3; only the index is free, and it is 0 unless given.
  void init(Module* module, uint8_t index = 0) { EntityClass::init(module, kClass, index); }

  aErr getModule(uint8_t* value) { return getUEI8(1, value); }
  aErr getRouter(uint8_t* value) { return getUEI8(2, value); }
  aErr getHBInterval(uint8_t* value) { return getUEI8(3, value); }
  aErr getLED(uint8_t* value) { return getUEI8(4, value); }
  aErr getBootSlot(uint8_t* value) { return getUEI8(6, value); }
  aErr getModel(uint8_t* value) { return getUEI8(8, value); }
  aErr getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
  aErr getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
  aErr getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
  aErr getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
  aErr getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
  aErr getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
  aErr getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
  aErr getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
  aErr setRouter(uint8_t value) { return setUEI8(2, value); }
  aErr setHBInterval(uint8_t value) { return setUEI8(3, value); }
  aErr setLED(uint8_t value) { return setUEI8(4, value); }
  aErr setBootSlot(uint8_t value) { return setUEI8(6, value); }
  aErr setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
  // Write-only: no getter uses option 20.
  aErr routeToMe(uint8_t value) { return setUEI8(20, value); }
  aErr setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }
  aErr setLinkInterface(uint8_t value) { return setUEI8(38, value); }
  aErr setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
  aErr getVersion(uint32_t* value) { return getUEI32(7, value); }
  aErr getSerialNumber(uint32_t* value) { return getUEI32(9, value); }
  aErr getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
  aErr getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
  aErr getUptime(uint32_t* value) { return getUEI32(22, value); }
  aErr getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
  aErr getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
  aErr getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
  aErr getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
  aErr getErrors(uint32_t* value) { return getUEI32(41, value); }
  // Read as system option 43, not through the command-73 query that Module::getBuild sends.
  aErr getBuild(uint32_t* value) { return getUEI32(43, value); }
  aErr getProtocolFeatures(uint32_t* value) { return getUEI32(45, value); }
  // These read unsigned 32-bit values and hand them on as signed.
  aErr getMaximumTemperature(int32_t* value);
  aErr getUnregulatedVoltage(int32_t* value);
  aErr getUnregulatedCurrent(int32_t* value);
  aErr getTemperature(int32_t* value);
  aErr getMinimumTemperature(int32_t* value);
  aErr setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
  // Each action sends only its option, with no value.
  aErr save() { return callUEI(10); }
  aErr reset() { return callUEI(11); }
  aErr logEvents() { return callUEI(24); }
  aErr resetDeviceToFactoryDefaults() { return callUEI(37); }
  // Words of the input power behaviour; the get reports how many words it read.
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  // capacity and *count are counted in words, not bytes.
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
  // The name need not be terminated: exactly length bytes are sent, and length 0 with a null name
  // is accepted.
  aErr setName(const char* name, size_t length);
  // The name's bytes (not terminated) and their number.
  aErr getName(uint8_t* buffer, size_t capacity, size_t* length);

 private:
  // Shared by the five signed readings.
  aErr getSigned(uint8_t option, int32_t* value);
};

}  // namespace Tessaloom
}  // namespace Marlovex
