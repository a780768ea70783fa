/*
 * Turns command-line text into the upgrade and link-fault settings of a simulated module and hands
 * them to a ModuleCore. ParseNumber, ParseVersion and SplitFields are the building blocks; each
 * Parse...Flag or Parse...Argument function tests one option name, fills a setup struct and
 * returns false for a name it does not know, so a caller can offer the same argument to the next
 * parser. Values are checked as they are parsed, so a bad one throws std::invalid_argument before
 * anything reaches the core. ApplyUpgradeSetup and ApplyLinkFaults copy a finished setup into the
 * core, and DumpFlash writes the flash at exit.
 */
#include "sim/SimArguments.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "tessaloom/common/aVersion.h"

namespace modulesim {
namespace {

// Reads SUB:ORDINAL:ACTION[:MS] by looking each name up in the tables; for example
// "data:3:late:200" gives kData, ordinal 3, FaultAction::Late and ms 200. Without a fourth field,
// ms stays as UpgradeFault initialises it.
UpgradeFault parse_fault(const std::string& text) {
  static const std::vector<std::pair<std::string, uint8_t>> kSubCommands = {
      {"init", upgrade::kInit},         {"data", upgrade::kData},
      {"load", upgrade::kLoad},         {"prepare", upgrade::kPrepare},
      {"sum", upgrade::kSum},           {"write", upgrade::kWrite}};
  static const std::vector<std::pair<std::string, FaultAction>> kActions = {
      {"drop", FaultAction::Drop},       {"late", FaultAction::Late},
      {"short", FaultAction::Short},     {"miscount", FaultAction::Miscount},
      {"badsum", FaultAction::BadSum},   {"status", FaultAction::Status},
      {"vanish", FaultAction::Vanish},   {"lose", FaultAction::Lose}};
  // SplitFields always returns at least one field, so empty text is one field and fails the count
  // check below.
  const auto f = SplitFields(text, ':');
  if (f.size() < 3 || f.size() > 4) throw std::invalid_argument("bad upgrade fault: " + text);
  UpgradeFault fault;
  const auto sub = std::find_if(kSubCommands.begin(), kSubCommands.end(), [&](const auto& e) { return e.first == f[0]; });
  const auto action = std::find_if(kActions.begin(), kActions.end(), [&](const auto& e) { return e.first == f[2]; });
  if (sub == kSubCommands.end() || action == kActions.end()) throw std::invalid_argument("bad upgrade fault: " + text);
  fault.subCommand = sub->second;
  // The ordinal and ms are parsed before the zero check, so a malformed ms is reported ahead of an
  // ordinal of 0.
  fault.ordinal = ParseNumber(f[1], 10, 100000000);
  fault.action = action->second;
  if (f.size() == 4) fault.ms = int(ParseNumber(f[3], 10, 600000));
  if (fault.ordinal == 0) throw std::invalid_argument("ordinals count from 1: " + text);
  return fault;
}

// Reads MS:ACTION[:AWAY_MS]; for example "2500:vanish" gives atMs 2500 and awayMs 1000, while
// "2500:close:10" throws because only vanish takes a third field.
TimedLinkFault parse_timed_fault(const std::string& text) {
  static const std::vector<std::pair<std::string, TimedLinkFault::Action>> kActions = {
      {"reset", TimedLinkFault::Action::Reset},
      {"close", TimedLinkFault::Action::Close},
      {"vanish", TimedLinkFault::Action::Vanish},
      {"stop-reading", TimedLinkFault::Action::StopReading},
      {"resume-reading", TimedLinkFault::Action::ResumeReading}};
  const auto f = SplitFields(text, ':');
  if (f.size() < 2 || f.size() > 3) throw std::invalid_argument("bad link fault: " + text);
  const auto action = std::find_if(kActions.begin(), kActions.end(), [&](const auto& e) { return e.first == f[1]; });
  if (action == kActions.end()) throw std::invalid_argument("bad link fault: " + text);
  TimedLinkFault fault;
  // The start time may lie up to one hour (3600000 ms) after the first connection.
  fault.atMs = int(ParseNumber(f[0], 10, 3600000));
  fault.action = action->second;
  const bool vanish = fault.action == TimedLinkFault::Action::Vanish;
  if (f.size() == 3 && !vanish) throw std::invalid_argument("only vanish takes a time away: " + text);
  // Only Vanish gets an away time; every other action keeps awayMs at 0.
  if (vanish) fault.awayMs = f.size() == 3 ? int(ParseNumber(f[2], 10, 600000)) : 1000;
  return fault;
}

}  // namespace

const char kLinkFaultUsage[] =
    "Link faults: [--drop-magic N] [--delay-magic MS] [--wrong-second-address] [--short-build-reply]\n"
    "    [--segments one-byte|coalesced] [--link-fault MS:ACTION[:AWAY_MS]]...\n"
    "--drop-magic leaves the first N magic packets unanswered; --delay-magic sends every magic\n"
    "answer MS late; --wrong-second-address answers every second magic packet from the address\n"
    "after its own; --short-build-reply drops the last byte of the build reply. TCP only:\n"
    "--segments sends one byte per write (with a short pause) or gathers output for 20 ms into\n"
    "one write; --link-fault acts MS after the first host connected: ACTION reset (close with a\n"
    "reset), close (orderly close), vanish (close and refuse connections for AWAY_MS, default\n"
    "1000, then listen again), stop-reading (take nothing more from the host), resume-reading.\n";

const char kUpgradeUsage[] =
    "Upgrade options: [--block-size N] [--load-base HEX] [--flash HEX,SIZE_HEX] [--no-uei-data]\n"
    "    [--reboot-build N] [--reboot-version MAJOR.MINOR.PATCH] [--loader-bytes N] [--image-bytes N]\n"
    "    [--boot-old-build] [--leave-on-load MS] [--leave-on-reboot MS]\n"
    "    [--load-reply now|never|after-return] [--loader-default-serial]\n"
    "    [--upgrade-fault SUB:ORDINAL:ACTION[:MS]]... [--flash-dump PATH]\n"
    "Upgrade (class 95): PREPARE answers the block size (default 256); loader segments go from\n"
    "the load base (default 10000000, 64 KiB), firmware into the flash range (default 0,100000).\n"
    "--no-uei-data withdraws the UEI data option. LOAD starts the loader only when every loader\n"
    "segment carried bytes (and, with --loader-bytes, N of them in all); otherwise it is not\n"
    "answered and the application runs on. A REBOOT from the loader after the whole image was\n"
    "written (no piece left unwritten and, with --image-bytes, N distinct bytes) boots the reboot\n"
    "build and version; any other REBOOT, and every one with --boot-old-build, runs the old\n"
    "build again. --leave-on-load and --leave-on-reboot drop the link once the loader or the\n"
    "firmware starts and stay away for MS milliseconds; --loader-default-serial brings the loader\n"
    "back as DEADDEAD; --load-reply after-return answers LOAD only after the host has connected\n"
    "again. --upgrade-fault spoils the ORDINAL-th (from 1) request of SUB (init, data, load,\n"
    "prepare, sum, write): ACTION drop (no reply), late (the reply MS later, default 1500),\n"
    "short (one byte missing), miscount (DATA taken as one byte less), badsum (SUM one too high),\n"
    "status (a non-zero status), vanish (no reply, the link drops for MS and the module comes\n"
    "back where it was), lose (the request never arrives). --flash-dump writes the simulated\n"
    "flash, from its start, to PATH at exit, and that of each module behind it to PATH.ADDRESS.\n"
    "The modules behind a router take the same options, but none of the faults.\n";

// The used count rejects trailing text such as "12x". std::stoul throws std::invalid_argument by
// itself when there are no digits and std::out_of_range beyond unsigned long. Base 0 lets the text
// pick its own base: decimal, 0x for hex or a leading 0 for octal.
unsigned long ParseNumber(const std::string& text, int base, unsigned long maximum) {
  size_t used = 0;
  const unsigned long v = std::stoul(text, &used, base);
  if (used != text.size() || v > maximum) throw std::invalid_argument("bad number: " + text);
  return v;
}

// Needs two dots: "1.2.3" packs 1, 2 and 3, each limited to 0 to 255. A third dot stays in the
// patch text and fails ParseNumber, and "1..3" gives an empty minor that std::stoul rejects.
uint32_t ParseVersion(const std::string& text) {
  const size_t first = text.find('.');
  const size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) throw std::invalid_argument("bad version: " + text);
  return aVersion_Pack(uint8_t(ParseNumber(text.substr(0, first), 10, 255)),
                       uint8_t(ParseNumber(text.substr(first + 1, second - first - 1), 10, 255)),
                       uint8_t(ParseNumber(text.substr(second + 1), 10, 255)));
}

// Starts with one empty field and opens a new one at each separator, so "a::b" gives "a", "" and
// "b", and a trailing separator gives an empty last field. Nothing is trimmed.
std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> out(1);
  for (const char c : text) {
    if (c == separator)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// These flags only ever set their options; no option here clears them again.
bool ParseUpgradeFlag(const std::string& a, UpgradeSetup* setup) {
  if (a == "--no-uei-data") setup->options.ueiData = false;
  else if (a == "--loader-default-serial") setup->options.loaderUsesDefaultSerial = true;
  else if (a == "--boot-old-build") setup->options.bootOldBuild = true;
  else return false;
  return true;
}

// One upgrade option with its value; false when a is none of them.
bool ParseUpgradeArgument(const std::string& a, const std::string& v, UpgradeSetup* setup) {
  UpgradeOptions* u = &setup->options;
  if (a == "--block-size") {
    // Decimal 0 to 65535; 0 passes the range check.
    u->blockSize = uint16_t(ParseNumber(v, 10, 0xFFFF));
  } else if (a == "--load-base") {
    // Hex, with or without a 0x prefix, since std::stoul accepts one in base 16.
    u->loadBase = uint32_t(ParseNumber(v, 16, 0xFFFFFFFF));
  } else if (a == "--flash") {
    const auto f = SplitFields(v, ',');
    if (f.size() != 2) throw std::invalid_argument("bad flash range: " + v);
    u->flashStart = uint32_t(ParseNumber(f[0], 16, 0xFFFFFFFF));
    u->flashSize = uint32_t(ParseNumber(f[1], 16, 0xFFFFFFFF));
  } else if (a == "--reboot-build") {
    // Base 0, so the build number may be given in decimal or as 0x hex.
    u->rebootBuild = uint32_t(ParseNumber(v, 0, 0xFFFFFFFF));
  } else if (a == "--reboot-version") {
    u->rebootVersion = ParseVersion(v);
  } else if (a == "--loader-bytes" || a == "--image-bytes") {
    (a == "--loader-bytes" ? u->loaderBytes : u->imageBytes) = ParseNumber(v, 10, 0xFFFFFFFF);
  } else if (a == "--leave-on-load" || a == "--leave-on-reboot") {
    (a == "--leave-on-load" ? u->leaveOnLoad : u->leaveOnReboot) = true;
    // Both leave options share one awayMs, so the last of them given sets the time for both.
    u->awayMs = int(ParseNumber(v, 10, 600000));
  } else if (a == "--load-reply") {
    if (v == "now") u->loadAnswer = LoadAnswer::Immediately;
    else if (v == "never") u->loadAnswer = LoadAnswer::Never;
    else if (v == "after-return") u->loadAnswer = LoadAnswer::AfterReturning;
    else throw std::invalid_argument("bad load reply: " + v);
  } else if (a == "--upgrade-fault") {
    // Faults pile up in the order given; repeating an option adds another fault rather than
    // replacing one.
    setup->faults.push_back(parse_fault(v));
  } else if (a == "--flash-dump") {
    setup->flashDump = v;
  } else {
    return false;
  }
  return true;
}

// Options reach the core and every child found at the even addresses 2 to 254, where Child gives
// null when there is no module. Faults are added to the core alone.
void ApplyUpgradeSetup(const UpgradeSetup& setup, ModuleCore& core) {
  core.Upgrade().SetOptions(setup.options);
  for (const auto& fault : setup.faults) core.Upgrade().AddFault(fault);
  // The modules behind a router are upgraded alike; the faults stay the router's own.
  for (unsigned address = 2; address < 255; address += 2)
    if (ModuleCore* child = core.Child(uint8_t(address))) child->Upgrade().SetOptions(setup.options);
}

namespace {

// Dumps FlashExtent bytes from flashStart. The file is closed even after a short fwrite, and a
// failed open, write or close each lead to the same single message.
void write_flash(const ModuleCore& core, const std::string& path) {
  const auto& u = core.Upgrade();
  const std::vector<uint8_t> flash = u.Flash(u.Options().flashStart, u.FlashExtent());
  FILE* out = std::fopen(path.c_str(), "wb");
  // An empty flash has no buffer to hand to fwrite: nothing is written but the empty file.
  bool written = out != nullptr && (flash.empty() || std::fwrite(flash.data(), 1, flash.size(), out) == flash.size());
  if (out != nullptr) written = std::fclose(out) == 0 && written;
  if (!written) std::fprintf(stderr, "cannot write the flash to %s\n", path.c_str());
}

}  // namespace

// An empty path turns dumping off. Child files add the address in decimal, so the module at 4 goes
// to PATH.4.
void DumpFlash(const UpgradeSetup& setup, ModuleCore& core) {
  if (setup.flashDump.empty()) return;
  write_flash(core, setup.flashDump);
  for (unsigned address = 2; address < 255; address += 2)
    if (const ModuleCore* child = core.Child(uint8_t(address)))
      write_flash(*child, setup.flashDump + "." + std::to_string(address));
}

// The flags only set their fields and never clear them.
bool ParseLinkFaultFlag(const std::string& a, LinkFaultSetup* setup) {
  if (a == "--wrong-second-address") setup->wrongSecondAddress = true;
  else if (a == "--short-build-reply") setup->shortBuildReply = true;
  else return false;
  return true;
}

bool ParseLinkFaultArgument(const std::string& a, const std::string& v, LinkFaultSetup* setup) {
  if (a == "--drop-magic") {
    // A count of magic packets, at most one million.
    setup->dropMagic = ParseNumber(v, 10, 1000000);
  } else if (a == "--delay-magic") {
    setup->delayMagicMs = int(ParseNumber(v, 10, 600000));
  } else if (a == "--segments") {
    if (v == "one-byte") setup->segmenting = TcpModule::Segmenting::OneByte;
    else if (v == "coalesced") setup->segmenting = TcpModule::Segmenting::Coalesced;
    else throw std::invalid_argument("bad segmenting: " + v);
  } else if (a == "--link-fault") {
    // Timed faults keep the order given, which is the order LinkFaultSetup documents.
    setup->timed.push_back(parse_timed_fault(v));
  } else {
    return false;
  }
  return true;
}

// Only the core's handshake and build faults are passed on here; segmenting and the timed faults
// are not applied by this function.
void ApplyLinkFaults(const LinkFaultSetup& setup, ModuleCore& core) {
  core.DropMagicAnswers(setup.dropMagic);
  core.DelayMagicAnswers(setup.delayMagicMs);
  core.SetWrongSecondAddress(setup.wrongSecondAddress);
  core.SetShortBuildReply(setup.shortBuildReply);
}

}  // namespace modulesim
