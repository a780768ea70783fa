/*
 * Turns command-line text into module identities, upgrade setups and link-fault setups, and pushes
 * those setups into a ModuleCore. The Parse helpers read one field each, and ParseModuleIdentity
 * chains them over a comma-separated list. AddUpgradeOptions and AddLinkFaultOptions register
 * callbacks on a simcli::CommandLine; the callbacks fill an UpgradeSetup or LinkFaultSetup as each
 * option is read. After parsing, ApplyUpgradeSetup and ApplyLinkFaults copy the setups into a
 * core, and DumpFlash writes the simulated flash out at exit.
 */
#include "sim/ModuleArguments.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "tessaloom/common/aVersion.h"

namespace modulesim {

using simcli::ParseNumber;
using simcli::SplitFields;

namespace {

// Reads SUB:ORDINAL:ACTION[:MS]; for example "data:3:late:200" spoils the third DATA request with
// a reply 200 ms late. Two or five fields, or an unknown sub-command or action, throw. Without a
// fourth field, ms keeps the value UpgradeFault starts with.
UpgradeFault parse_fault(const std::string& text) {
  // Linear lookup tables; names are matched exactly and case-sensitively.
  static const std::vector<std::pair<std::string, uint8_t>> kSubCommands = {
      {"init", upgrade::kInit},         {"data", upgrade::kData},
      {"load", upgrade::kLoad},         {"prepare", upgrade::kPrepare},
      {"sum", upgrade::kSum},           {"write", upgrade::kWrite}};
  static const std::vector<std::pair<std::string, FaultAction>> kActions = {
      {"drop", FaultAction::Drop},       {"late", FaultAction::Late},
      {"short", FaultAction::Short},     {"miscount", FaultAction::Miscount},
      {"badsum", FaultAction::BadSum},   {"status", FaultAction::Status},
      {"vanish", FaultAction::Vanish},   {"lose", FaultAction::Lose}};
  const auto f = SplitFields(text, ':');
  if (f.size() < 3 || f.size() > 4) throw std::invalid_argument("bad upgrade fault: " + text);
  UpgradeFault fault;
  const auto sub = std::find_if(kSubCommands.begin(), kSubCommands.end(), [&](const auto& e) { return e.first == f[0]; });
  const auto action = std::find_if(kActions.begin(), kActions.end(), [&](const auto& e) { return e.first == f[2]; });
  if (sub == kSubCommands.end() || action == kActions.end()) throw std::invalid_argument("bad upgrade fault: " + text);
  fault.subCommand = sub->second;
  // ParseNumber takes the radix second and the largest accepted value third, as every call in this
  // file uses it.
  fault.ordinal = ParseNumber(f[1], 10, 100000000);
  fault.action = action->second;
  if (f.size() == 4) fault.ms = int(ParseNumber(f[3], 10, 600000));
  // Checked after parsing, so "0" passes ParseNumber and is refused here, keeping ordinals
  // counting from 1.
  if (fault.ordinal == 0) throw std::invalid_argument("ordinals count from 1: " + text);
  return fault;
}

// Reads MS:ACTION[:AWAY_MS]. "1500:vanish" gives awayMs 1000, "1500:vanish:200" gives 200, and
// "1500:reset:200" throws. Any action other than vanish leaves awayMs at 0.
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
  // The start time is capped at one hour (3600000 ms); the away time is capped at ten minutes.
  fault.atMs = int(ParseNumber(f[0], 10, 3600000));
  fault.action = action->second;
  const bool vanish = fault.action == TimedLinkFault::Action::Vanish;
  if (f.size() == 3 && !vanish) throw std::invalid_argument("only vanish takes a time away: " + text);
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
    "    [--boot-old-build] [--leave-on-load MS] [--leave-on-reboot MS] [--leave-with-reset]\n"
    "    [--load-reply now|never|after-return] [--loader-default-serial] [--app-takes-firmware]\n"
    "    [--upgrade-fault SUB:ORDINAL:ACTION[:MS]]... [--flash-dump PATH]\n"
    "Upgrade (class 95): PREPARE answers the block size (default 256); loader segments go from\n"
    "the load base (default 10000000, 64 KiB), firmware into the flash range (default 0,100000).\n"
    "--no-uei-data withdraws the UEI data option. LOAD starts the loader only when every loader\n"
    "segment carried bytes (and, with --loader-bytes, N of them in all); otherwise it is not\n"
    "answered and the application runs on. A REBOOT from the loader after the whole image was\n"
    "written (no piece left unwritten and, with --image-bytes, N distinct bytes) boots the reboot\n"
    "build and version; any other REBOOT, and every one with --boot-old-build, runs the old\n"
    "build again. --leave-on-load and --leave-on-reboot drop the link once the loader or the\n"
    "firmware starts and stay away for MS milliseconds (each its own when both are given); over\n"
    "TCP the connection then ends in order, or with a reset with --leave-with-reset.\n"
    "--app-takes-firmware has the application answer firmware PREPARE, DATA, SUM and WRITE as a\n"
    "loader would, keeping nothing. --loader-default-serial brings the loader\n"
    "back as DEADDEAD; --load-reply after-return answers LOAD only after the host has connected\n"
    "again. --upgrade-fault spoils the ORDINAL-th (from 1) request of SUB (init, data, load,\n"
    "prepare, sum, write): ACTION drop (no reply), late (the reply MS later, default 1500),\n"
    "short (one byte missing), miscount (DATA taken as one byte less), badsum (SUM one too high),\n"
    "status (a non-zero status), vanish (no reply, the link drops for MS and the module comes\n"
    "back where it was), lose (the request never arrives). --flash-dump writes the simulated\n"
    "flash, from its start, to PATH at exit, and that of each module behind it to PATH.ADDRESS.\n";

// Hexadecimal, any 32-bit value, so "DEADDEAD" is read as 0xDEADDEAD.
uint32_t ParseSerial(const std::string& text) { return uint32_t(ParseNumber(text, 16, 0xFFFFFFFF)); }

uint8_t ParseAddress(const std::string& text) {
  // The cap of 254 makes the narrowing to uint8_t lossless; the check below then refuses 0 and odd
  // values, so "3" throws and "254" passes.
  const auto address = uint8_t(ParseNumber(text, 0, 254));
  if (address == 0 || address % 2 != 0) throw std::invalid_argument("a module address is even and not 0: " + text);
  return address;
}

uint8_t ParseModel(const std::string& text) { return uint8_t(ParseNumber(text, 0, 255)); }

uint32_t ParseBuild(const std::string& text) { return uint32_t(ParseNumber(text, 0, 0xFFFFFFFF)); }

uint32_t ParseVersion(const std::string& text) {
  const auto f = SplitFields(text, '.');
  if (f.size() != 3) throw std::invalid_argument("bad version: " + text);
  return aVersion_Pack(uint8_t(ParseNumber(f[0], 10, 255)), uint8_t(ParseNumber(f[1], 10, 255)),
                       uint8_t(ParseNumber(f[2], 10, 255)));
}

// The length is counted in bytes, not characters, so a multibyte name can be refused below the
// capacity in characters.
std::string ParseName(const std::string& text) {
  if (text.size() > ModuleIdentity::kNameCapacity)
    throw std::invalid_argument("a name has at most " + std::to_string(ModuleIdentity::kNameCapacity) + " bytes: " + text);
  return text;
}

// Fields not given keep the values of unnamed, which is copied first; only the optional sixth
// field, the name, can be left out.
ModuleIdentity ParseModuleIdentity(const std::string& text, const ModuleIdentity& unnamed) {
  const auto f = SplitFields(text, ',');
  if (f.size() < 5 || f.size() > 6)
    throw std::invalid_argument("a module is SERIAL,ADDRESS,MODEL,BUILD,VERSION[,NAME], not " + text);
  ModuleIdentity id = unnamed;
  id.serial = ParseSerial(f[0]);
  id.address = ParseAddress(f[1]);
  id.model = ParseModel(f[2]);
  id.build = ParseBuild(f[3]);
  id.version = ParseVersion(f[4]);
  if (f.size() == 6) id.name = ParseName(f[5]);
  return id;
}

// The options lambda calls target anew on every use, so each option lands in whichever setup
// target returns at the moment it is read. A program can switch target between modules' arguments
// this way.
void AddUpgradeOptions(simcli::CommandLine& line, std::function<UpgradeSetup&()> target) {
  const auto options = [target] { return &target().options; };
  line.Flag("no-uei-data", [=] { options()->ueiData = false; })
      .Flag("loader-default-serial", [=] { options()->loaderUsesDefaultSerial = true; })
      .Flag("boot-old-build", [=] { options()->bootOldBuild = true; })
      .Flag("leave-with-reset", [=] { options()->leaveWithReset = true; })
      .Flag("app-takes-firmware", [=] { options()->applicationTakesFirmware = true; })
      .Value("block-size", [=](const std::string& v) { options()->blockSize = uint16_t(ParseNumber(v, 10, 0xFFFF)); })
      .Value("load-base", [=](const std::string& v) { options()->loadBase = uint32_t(ParseNumber(v, 16, 0xFFFFFFFF)); })
      .Value("flash",
             [=](const std::string& v) {
               // The flash range is START,SIZE, both hexadecimal; any other field count throws
               // before either value is changed.
               const auto f = SplitFields(v, ',');
               if (f.size() != 2) throw std::invalid_argument("bad flash range: " + v);
               options()->flashStart = uint32_t(ParseNumber(f[0], 16, 0xFFFFFFFF));
               options()->flashSize = uint32_t(ParseNumber(f[1], 16, 0xFFFFFFFF));
             })
      .Value("reboot-build", [=](const std::string& v) { options()->rebootBuild = ParseBuild(v); })
      .Value("reboot-version", [=](const std::string& v) { options()->rebootVersion = ParseVersion(v); })
      .Value("loader-bytes", [=](const std::string& v) { options()->loaderBytes = ParseNumber(v, 10, 0xFFFFFFFF); })
      .Value("image-bytes", [=](const std::string& v) { options()->imageBytes = ParseNumber(v, 10, 0xFFFFFFFF); })
      .Value("leave-on-load",
             [=](const std::string& v) {
               // awayMs keeps the last of --leave-on-load and --leave-on-reboot that was read.
               // Each option also records its own value (loadAwayMs, rebootAwayMs), so both times
               // survive when both options are given.
               options()->leaveOnLoad = true;
               options()->awayMs = int(ParseNumber(v, 10, 600000));
               options()->loadAwayMs = options()->awayMs;
             })
      .Value("leave-on-reboot",
             [=](const std::string& v) {
               options()->leaveOnReboot = true;
               options()->awayMs = int(ParseNumber(v, 10, 600000));
               options()->rebootAwayMs = options()->awayMs;
             })
      .Value("load-reply",
             [=](const std::string& v) {
               // Only the three spellings in the usage text are taken; anything else throws.
               if (v == "now") options()->loadAnswer = LoadAnswer::Immediately;
               else if (v == "never") options()->loadAnswer = LoadAnswer::Never;
               else if (v == "after-return") options()->loadAnswer = LoadAnswer::AfterReturning;
               else throw std::invalid_argument("bad load reply: " + v);
             })
      .Value("upgrade-fault", [=](const std::string& v) { target().faults.push_back(parse_fault(v)); })
      .Value("flash-dump", [=](const std::string& v) { target().flashDump = v; });
}

// Options go to this core and to every child at the even addresses 2 to 254, but faults are added
// only to this core.
void ApplyUpgradeSetup(const UpgradeSetup& setup, ModuleCore& core) {
  core.Upgrade().SetOptions(setup.options);
  for (const auto& fault : setup.faults) core.Upgrade().AddFault(fault);
  // The modules behind a router are upgraded alike; the faults stay the router's own.
  for (unsigned address = 2; address < 255; address += 2)
    if (ModuleCore* child = core.Child(uint8_t(address))) child->Upgrade().SetOptions(setup.options);
}

namespace {

// Writes FlashExtent bytes starting at the configured flash start. A failed open, a short write or
// a failed close all end in the same complaint on stderr. Nothing is thrown.
void write_flash(const ModuleCore& core, const std::string& path) {
  const auto& u = core.Upgrade();
  const std::vector<uint8_t> flash = u.Flash(u.Options().flashStart, u.FlashExtent());
  FILE* out = std::fopen(path.c_str(), "wb");
  // An empty flash has no buffer to hand to fwrite: nothing is written but the empty file.
  bool written = out != nullptr && (flash.empty() || std::fwrite(flash.data(), 1, flash.size(), out) == flash.size());
  // The close result is folded in because buffered bytes may only fail to reach the file at close.
  if (out != nullptr) written = std::fclose(out) == 0 && written;
  if (!written) std::fprintf(stderr, "cannot write the flash to %s\n", path.c_str());
}

}  // namespace

// An empty flashDump path turns dumping off. Each child's flash goes beside the router's, for
// example "flash.bin.4" for the child at address 4.
void DumpFlash(const UpgradeSetup& setup, ModuleCore& core) {
  if (setup.flashDump.empty()) return;
  write_flash(core, setup.flashDump);
  for (unsigned address = 2; address < 255; address += 2)
    if (const ModuleCore* child = core.Child(uint8_t(address)))
      write_flash(*child, setup.flashDump + "." + std::to_string(address));
}

// setup is captured as a raw pointer, so it must outlive every parse made through line.
void AddLinkFaultOptions(simcli::CommandLine& line, LinkFaultSetup* setup) {
  line.Flag("wrong-second-address", [=] { setup->wrongSecondAddress = true; })
      .Flag("short-build-reply", [=] { setup->shortBuildReply = true; })
      .Value("drop-magic", [=](const std::string& v) { setup->dropMagic = ParseNumber(v, 10, 1000000); })
      .Value("delay-magic", [=](const std::string& v) { setup->delayMagicMs = int(ParseNumber(v, 10, 600000)); })
      .Value("segments",
             [=](const std::string& v) {
               if (v == "one-byte") setup->segmenting = TcpModule::Segmenting::OneByte;
               else if (v == "coalesced") setup->segmenting = TcpModule::Segmenting::Coalesced;
               else throw std::invalid_argument("bad segmenting: " + v);
             })
      .Value("link-fault", [=](const std::string& v) { setup->timed.push_back(parse_timed_fault(v)); });
}

// Only the core's handshake and build-reply faults are set here; segmenting and the timed faults
// are left in setup for the caller.
void ApplyLinkFaults(const LinkFaultSetup& setup, ModuleCore& core) {
  core.DropMagicAnswers(setup.dropMagic);
  core.DelayMagicAnswers(setup.delayMagicMs);
  core.SetWrongSecondAddress(setup.wrongSecondAddress);
  core.SetShortBuildReply(setup.shortBuildReply);
}

}  // namespace modulesim
