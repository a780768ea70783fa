#pragma once
// Command-line pieces the stand-in programs share: numbers and versions as they write them,
// the upgrade options of a simulated module with its faults and its flash dump, and its
// link-level faults.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ModuleCore.h"
#include "sim/TcpModule.h"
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

// What a module's transport does to the link at a time after the host first connected.
struct TimedLinkFault {
  enum class Action { Reset, Close, Vanish, StopReading, ResumeReading };
  int atMs = 0;
  Action action = Action::Reset;
  int awayMs = 0;  // Vanish only
};

// Link-level faults: the handshake and build answers of the core, and the transport's (TCP
// only: segmenting and the timed faults).
struct LinkFaultSetup {
  size_t dropMagic = 0;
  int delayMagicMs = 0;
  bool wrongSecondAddress = false;
  bool shortBuildReply = false;
  TcpModule::Segmenting segmenting = TcpModule::Segmenting::Normal;
  std::vector<TimedLinkFault> timed;  // in the order given

  bool NeedsTcp() const { return segmenting != TcpModule::Segmenting::Normal || !timed.empty(); }
};

extern const char kLinkFaultUsage[];

// As the upgrade options: a flag (true when a is one), or an option with its value v (false
// when a is none); both throw std::invalid_argument for a bad value.
bool ParseLinkFaultFlag(const std::string& a, LinkFaultSetup* setup);
bool ParseLinkFaultArgument(const std::string& a, const std::string& v, LinkFaultSetup* setup);

void ApplyLinkFaults(const LinkFaultSetup& setup, ModuleCore& core);
// Writes the flash from its start through the last byte written, and each module's behind it to
// the same path followed by "." and its address; complains on stderr when it cannot.
void DumpFlash(const UpgradeSetup& setup, ModuleCore& core);

}  // namespace modulesim
