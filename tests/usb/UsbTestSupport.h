#pragma once
// What the USB tests share: names from the stand-in and a module identity by serial number.
#include <cstdint>
#include <vector>

#include "sim/UsbModuleBed.h"

using modulesim::ModuleCore;
using modulesim::ModuleIdentity;
using modulesim::UsbDeviceOptions;
using modulesim::UsbModuleBed;
using Bytes = std::vector<uint8_t>;

inline ModuleIdentity identity(uint32_t serial, uint8_t address = 4) {
  ModuleIdentity id;
  id.serial = serial;
  id.address = address;
  return id;
}
