#pragma once
// The system entity (class 3, index 0) of a simulated module: every option the host's system
// class knows, with values taken from the module's identity or made up to look plausible.
#include <cstdint>

#include "sim/ModuleIdentity.h"
#include "sim/UeiEntity.h"

namespace modulesim {

namespace systemoption {
constexpr uint8_t kModule = 1;
constexpr uint8_t kRouter = 2;
constexpr uint8_t kHeartbeatInterval = 3;
constexpr uint8_t kLed = 4;  // one value per LED, by subindex
constexpr uint8_t kBootSlot = 6;
constexpr uint8_t kVersion = 7;
constexpr uint8_t kModel = 8;
constexpr uint8_t kSerial = 9;
constexpr uint8_t kSave = 10;
constexpr uint8_t kReset = 11;
constexpr uint8_t kInputVoltage = 12;
constexpr uint8_t kHardwareOffset = 13;
constexpr uint8_t kBaseAddress = 14;
constexpr uint8_t kSoftwareOffset = 15;
constexpr uint8_t kRouterAddressSetting = 16;
constexpr uint8_t kRouteToMe = 20;
constexpr uint8_t kInputCurrent = 21;
constexpr uint8_t kUptime = 22;
constexpr uint8_t kMaximumTemperature = 23;
constexpr uint8_t kLogEvents = 24;
constexpr uint8_t kUnregulatedVoltage = 25;
constexpr uint8_t kUnregulatedCurrent = 26;
constexpr uint8_t kTemperature = 27;
constexpr uint8_t kMinimumTemperature = 28;
constexpr uint8_t kInputPowerSource = 29;
constexpr uint8_t kInputPowerBehavior = 30;
constexpr uint8_t kInputPowerBehaviorConfig = 31;  // bytes, 32-bit words
constexpr uint8_t kName = 32;
constexpr uint8_t kPowerLimit = 33;
constexpr uint8_t kPowerLimitMax = 34;
constexpr uint8_t kPowerLimitState = 35;
constexpr uint8_t kFactoryDefaults = 37;
constexpr uint8_t kLinkInterface = 38;
constexpr uint8_t kIdentifiers = 39;  // four words of the chip's identity, by subindex
constexpr uint8_t kHardwareVersion = 40;
constexpr uint8_t kErrors = 41;
constexpr uint8_t kLedMaxBrightness = 42;
constexpr uint8_t kBuild = 43;
constexpr uint8_t kProtocolFeatures = 45;
}  // namespace systemoption

constexpr uint8_t kSystemClass = 3;
constexpr uint8_t kLedCount = 4;
constexpr uint8_t kIdentifierCount = 4;
// Large enough for bytes transfers of well over 127 packets.
constexpr size_t kPowerBehaviorConfigCapacity = 4096;

UeiEntity MakeSystemEntity(const ModuleIdentity& identity);

}  // namespace modulesim
