/*
 * Builds the system entity of a simulated module as a table of UEI options. Small helpers fix
 * which directions each option offers: a reading answers gets only, a setting also takes sets of
 * the same kind, a call takes a set with no value, and a bytes option moves byte strings both
 * ways. Values come from the given identity or are fixed numbers. UeiEntity pads each option's
 * values to its subindex count and keeps this table as the defaults a factory reset restores.
 */
#include "sim/SystemEntity.h"

#include <vector>

namespace modulesim {
namespace {

using K = UeiKind;

// The option's set stays None, so handleSet refuses a set with a permission error; the one value
// sits in slot 0.
UeiOption reading(uint8_t code, UeiKind kind, uint32_t value) {
  UeiOption o;
  o.code = code;
  o.get = kind;
  o.values = {value};
  return o;
}

// Same kind in both directions, so a set must carry exactly UeiValueSize(kind) bytes, plus one
// when the option has subindices.
UeiOption setting(uint8_t code, UeiKind kind, uint32_t value) {
  UeiOption o = reading(code, kind, value);
  o.set = kind;
  return o;
}

// get stays None, so a get is refused; the Void set reads no value bytes, stores nothing and only
// lands in the entity's history.
UeiOption call(uint8_t code) {
  UeiOption o;
  o.code = code;
  o.set = K::Void;
  return o;
}

// A host set longer than capacity fails with an overrun, and one whose length is not a multiple of
// unit fails with a size error. values stays empty here; the entity constructor pads it to one
// slot.
UeiOption bytes(uint8_t code, std::vector<uint8_t> value, size_t capacity, size_t unit) {
  UeiOption o;
  o.code = code;
  o.get = K::Bytes;
  o.set = K::Bytes;
  o.capacity = capacity;
  o.unit = unit;
  o.bytes = std::move(value);
  return o;
}

// Keeps the two's complement bits of a signed reading, so -2000 is stored as 0xFFFFF830 and goes
// out in four bytes.
uint32_t u(int32_t v) { return uint32_t(v); }

}  // namespace

UeiEntity MakeSystemEntity(const ModuleIdentity& id) {
  using namespace systemoption;
  // Only the subindex count is set here; the entity constructor pads values to kLedCount zeros.
  UeiOption led = setting(kLed, K::Byte, 0);
  led.subindices = kLedCount;
  // Made up from the serial number unless someone sets the chip's own.
  UeiOption identifiers = reading(kIdentifiers, K::Int, id.serial ^ 0x5EED0000u);
  identifiers.subindices = kIdentifierCount;
  // Replaces the single value reading() stored with one word per subindex, in subindex order.
  identifiers.values = {id.serial ^ 0x5EED0000u, id.serial ^ 0x5EED0001u, id.serial ^ 0x5EED0002u,
                        id.serial ^ 0x5EED0003u};
  UeiOption routeToMe = setting(kRouteToMe, K::Byte, 0);
  routeToMe.setting = false;  // a state of the link, not a stored setting
  // Two words: behaviour flags and a current limit in mA.
  const std::vector<uint8_t> config{0, 0, 0, 1, 0, 0, 0x07, 0xD0};
  // Find scans this list in order and takes the first match, so each code must appear once; the
  // order itself does not change lookups.
  std::vector<UeiOption> options{
      reading(kModule, K::Byte, id.address),
      setting(kRouter, K::Byte, id.EffectiveRouter()),
      setting(kHeartbeatInterval, K::Byte, 25),
      led,
      setting(kBootSlot, K::Byte, 0),
      reading(kVersion, K::Int, id.version),
      reading(kModel, K::Byte, id.model),
      reading(kSerial, K::Int, id.serial),
      call(kSave),
      call(kReset),
      reading(kInputVoltage, K::Int, 5020000),  // µV
      reading(kHardwareOffset, K::Byte, 0),
      reading(kBaseAddress, K::Byte, id.address),
      setting(kSoftwareOffset, K::Byte, 0),
      reading(kRouterAddressSetting, K::Byte, id.EffectiveRouter()),
      routeToMe,
      reading(kInputCurrent, K::Int, 184000),  // µA
      reading(kUptime, K::Int, 3600),          // s
      reading(kMaximumTemperature, K::Int, u(46500000)),  // µ°C, signed
      call(kLogEvents),
      reading(kUnregulatedVoltage, K::Int, u(5110000)),
      reading(kUnregulatedCurrent, K::Int, u(-2000)),
      reading(kTemperature, K::Int, u(38250000)),
      reading(kMinimumTemperature, K::Int, u(-5000000)),
      reading(kInputPowerSource, K::Byte, 1),
      setting(kInputPowerBehavior, K::Byte, 0),
      bytes(kInputPowerBehaviorConfig, config, kPowerBehaviorConfigCapacity, 4),
      bytes(kName, std::vector<uint8_t>(id.name.begin(), id.name.end()), ModuleIdentity::kNameCapacity, 1),
      reading(kPowerLimit, K::Int, 2500000),  // µW
      setting(kPowerLimitMax, K::Int, 5000000),
      reading(kPowerLimitState, K::Int, 0),
      call(kFactoryDefaults),
      setting(kLinkInterface, K::Byte, 0),
      identifiers,
      reading(kHardwareVersion, K::Int, id.hardwareVersion),
      reading(kErrors, K::Int, 0),
      setting(kLedMaxBrightness, K::Byte, 255),
      reading(kBuild, K::Int, id.build),
      reading(kProtocolFeatures, K::Int, id.protocolFeatures),
  };
  // Index 0. Everything listed above becomes the entity's defaults, including the identity-derived
  // values.
  return UeiEntity(kSystemClass, 0, std::move(options));
}

}  // namespace modulesim
