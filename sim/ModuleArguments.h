#pragma once
// The command line of a simulated module: who it is (its identity in one field order wherever
// a program takes one), its upgrade options with their faults and its flash dump, and its
// link-level faults; and how the options are put into a module.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/CommandLine.h"
#include "sim/ModuleCore.h"
#include "sim/ModuleIdentity.h"
#include "sim/TcpModule.h"
#include "sim/UpgradeEntity.h"

namespace modulesim {

// Each throws std::invalid_argument for text that is not wholly the value.
uint32_t ParseSerial(const std::string& text);   // hexadecimal
uint8_t ParseAddress(const std::string& text);   // even, 2 to 254
uint8_t ParseModel(const std::string& text);     // up to 255
uint32_t ParseBuild(const std::string& text);
uint32_t ParseVersion(const std::string& text);  // MAJOR.MINOR.PATCH, packed
std::string ParseName(const std::string& text);  // at most ModuleIdentity::kNameCapacity bytes

// A module's identity as every program takes it: SERIAL,ADDRESS,MODEL,BUILD,VERSION[,NAME],
// each field as its parser above reads it. Without a NAME the name stays the one unnamed has.
ModuleIdentity ParseModuleIdentity(const std::string& text, const ModuleIdentity& unnamed = {});

struct UpgradeSetup {
  UpgradeOptions options;
  std::vector<UpgradeFault> faults;
  std::string flashDump;  // where the simulated flash goes at exit; empty: nowhere
};

extern const char kUpgradeUsage[];

// The upgrade options. Each acts on the setup target answers when the option is read, so a
// program with several modules can give each its own; target may throw std::invalid_argument.
void AddUpgradeOptions(simcli::CommandLine& line, std::function<UpgradeSetup&()> target);

void ApplyUpgradeSetup(const UpgradeSetup& setup, ModuleCore& core);
// Writes the flash from its start through the last byte written, and each module's behind it to
// the same path followed by "." and its address; complains on stderr when it cannot.
void DumpFlash(const UpgradeSetup& setup, ModuleCore& core);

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

void AddLinkFaultOptions(simcli::CommandLine& line, LinkFaultSetup* setup);

void ApplyLinkFaults(const LinkFaultSetup& setup, ModuleCore& core);

}  // namespace modulesim
