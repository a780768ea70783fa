#pragma once
// Command-line pieces the stand-in programs share: numbers and versions as they write them,
// and the upgrade options of a simulated module with its faults and its flash dump.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ModuleCore.h"
#include "sim/UpgradeEntity.h"

namespace modulesim {

// Each throws std::invalid_argument for text that is not wholly the value.
unsigned long ParseNumber(const std::string& text, int base, unsigned long maximum);
uint32_t ParseVersion(const std::string& text);  // MAJOR.MINOR.PATCH, packed
std::vector<std::string> SplitFields(const std::string& text, char separator);

struct UpgradeSetup {
  UpgradeOptions options;
  std::vector<UpgradeFault> faults;
  std::string flashDump;  // where the simulated flash goes at exit; empty: nowhere
};

extern const char kUpgradeUsage[];

// An upgrade option without a value (true when a is one), or with its value v (false when a is
// none of them); both throw std::invalid_argument for a bad value.
bool ParseUpgradeFlag(const std::string& a, UpgradeSetup* setup);
bool ParseUpgradeArgument(const std::string& a, const std::string& v, UpgradeSetup* setup);

void ApplyUpgradeSetup(const UpgradeSetup& setup, ModuleCore& core);
// Writes the flash from its start through the last byte written; complains on stderr when it
// cannot.
void DumpFlash(const UpgradeSetup& setup, const ModuleCore& core);

}  // namespace modulesim
