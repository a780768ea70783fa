/*
 * Simulates one module's packet protocol on a byte stream. Receive frames incoming bytes as
 * address, length, payload packets. handle routes each packet to the magic and force-route
 * handling, to a child module while routing is on, or to the query, upgrade and UEI answerers in
 * that order, and counts whatever is left unanswered. Answers go through send into output_ or,
 * when delayed, into lateOutput_ with their delay. Children are ModuleCore instances of their own
 * whose output is pulled into the router's only while routing is on. Link faults, option faults
 * and delays are configured by setters and consulted as packets arrive.
 */
#include "sim/ModuleCore.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sim/ModuleQueries.h"
#include "sim/SystemEntity.h"
#include "tessaloom/common/aError.h"
#include "sim/WireCodec.h"
#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"

namespace modulesim {
namespace {

constexpr uint8_t kHeartbeatCommand = 0x00;
// The host answers a heartbeat of state s with s + 2; for example, a heartbeat sent with state 1
// is matched by an answer of 3.
constexpr uint8_t kHeartbeatAnswerOffset = 2;
constexpr uint8_t kDebugCommand = 23;

// Groups the entity-group query reports.
constexpr uint8_t kSystemGroup = 1;
constexpr uint8_t kBusGroup = 2;

// The entity store offers three integer-valued options, codes 0, 1 and 2; applyChanges acts only
// on option 1.
UeiEntity make_entity_store() {
  std::vector<UeiOption> options;
  for (const uint8_t code : {0, 1, 2}) {
    UeiOption o;
    o.code = code;
    o.set = UeiKind::Int;
    options.push_back(o);
  }
  return UeiEntity(ModuleCore::kEntityStoreClass, 0, std::move(options));
}

// Commands some part of this module answers; a packet of one of them that no part took is
// malformed rather than unknown.
bool known_command(uint8_t command) {
  switch (command) {
    case kHeartbeatCommand: case kDebugCommand: case kModuleQueryCommand: case kStoreSlotCommand:
    case kFactoryDataCommand: case kI2CClass: case kUpgradeClass: case kSystemClass: case kStreamClass:
    case ModuleCore::kEntityStoreClass:
      return true;
    default:
      return false;
  }
}

}  // namespace

ModuleCore::ModuleCore(const ModuleIdentity& identity)
    : identity_(identity), system_(MakeSystemEntity(identity)), entityStore_(make_entity_store()) {}

// pending_ keeps a partial packet across calls. A packet is complete once it holds its length byte
// plus 2; for example, 04 02 AA BB completes at the fourth byte. A zero length completes at two
// bytes. While going down, every byte is discarded.
void ModuleCore::Receive(const uint8_t* bytes, size_t length) {
  if (goingDown_) return;
  for (size_t i = 0; i < length; ++i) {
    pending_.push_back(bytes[i]);
    // A length byte no packet can have means the packet did not start where we thought:
    // drop one byte and look again, so the next real packet is still found.
    while (pending_.size() >= 2 && pending_[1] > aPACKET_MAX_DATA) {
      pending_.erase(pending_.begin());
      ++framingErrors_;
    }
    if (pending_.size() >= 2 && pending_.size() == size_t{pending_[1]} + 2) {
      std::vector<uint8_t> packet;
      // The swap empties pending_ before handle runs, so bytes of the next packet start a fresh
      // buffer.
      packet.swap(pending_);
      handle(packet);
    }
  }
}

bool ModuleCore::HasOutput() const {
  if (!output_.empty()) return true;
  // Children's queued frames count only while routing is on, matching what collectChildOutput will
  // pull.
  return routing_ && std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->HasOutput(); });
}

// Frames are joined into one byte run; TakeFrames keeps the boundaries instead.
std::vector<uint8_t> ModuleCore::TakeOutput() {
  collectChildOutput();
  std::vector<uint8_t> bytes;
  for (const auto& frame : output_) bytes.insert(bytes.end(), frame.begin(), frame.end());
  output_.clear();
  return bytes;
}

// Each entry pairs a delay in milliseconds with a complete packet. Children's late output is
// gathered only while routing.
std::vector<std::pair<int, std::vector<uint8_t>>> ModuleCore::TakeLateOutput() {
  auto late = std::exchange(lateOutput_, {});
  if (routing_)
    for (auto& child : children_)
      for (auto& entry : child->TakeLateOutput()) late.push_back(std::move(entry));
  return late;
}

std::vector<std::vector<uint8_t>> ModuleCore::TakeFrames() {
  collectChildOutput();
  std::vector<std::vector<uint8_t>> frames(output_.begin(), output_.end());
  output_.clear();
  return frames;
}

// Ends the going-down state and drops every half-read and queued byte, here and in every child,
// whether or not routing is on.
void ModuleCore::ResetLink() {
  goingDown_ = false;
  pending_.clear();
  output_.clear();
  lateOutput_.clear();
  upgrade_.LinkDropped();
  for (auto& child : children_) child->ResetLink();
}

void ModuleCore::SendHeartbeat(uint8_t state) {
  // Recorded so an answer can be matched against it in handle; each match removes one entry, so
  // repeated states are matched one at a time.
  outstandingHeartbeats_.push_back(state);
  send(identity_.address, {kHeartbeatCommand, state});
}

// Each packet is full-size: the command, a 24-bit big-endian sequence number that wraps from
// 0xFFFFFF to 0, then filler bytes 0xA0 plus their index, truncated to a byte.
void ModuleCore::Emit(size_t count) {
  for (size_t n = 0; n < count; ++n) {
    std::vector<uint8_t> payload(aPACKET_MAX_DATA);
    payload[0] = kEmitCommand;
    payload[1] = uint8_t(emitSequence_ >> 16);
    payload[2] = uint8_t(emitSequence_ >> 8);
    payload[3] = uint8_t(emitSequence_);
    for (size_t i = 4; i < payload.size(); ++i) payload[i] = uint8_t(0xA0 + i);
    emitSequence_ = (emitSequence_ + 1) & 0xFFFFFF;
    send(identity_.address, std::move(payload));
  }
}

// Queued as a frame of its own, bypassing framing and the mangle hook; an empty vector is ignored.
void ModuleCore::InjectRaw(const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) output_.push_back(bytes);
}

void ModuleCore::SendStream(const StreamSample& sample) { send(identity_.address, StreamPayload(sample)); }

ModuleCore& ModuleCore::AddChild(ModuleIdentity child) {
  const uint8_t address = child.address;
  // Refuses zero, odd, the router's own address and an address another child already has.
  if (address == 0 || address % 2 != 0 || address == identity_.address || Child(address) != nullptr)
    throw std::invalid_argument("a child needs an even, non-zero address of its own");
  child.routerAddress = identity_.address;
  // Children are held by unique_ptr, so the returned reference stays valid when more children are
  // added.
  children_.push_back(std::make_unique<ModuleCore>(child));
  return *children_.back();
}

ModuleCore* ModuleCore::Child(uint8_t address) {
  for (auto& child : children_)
    if (child->Identity().address == address) return child.get();
  return nullptr;
}

// Taking the restart clears it, so each link restart is reported once.
std::optional<LinkRestart> ModuleCore::TakeLinkRestart() { return std::exchange(restart_, std::nullopt); }

// From here on Receive drops every byte until ResetLink.
void ModuleCore::GoDown() { goingDown_ = true; }

size_t ModuleCore::MalformedRequests() const {
  size_t n = malformedRequests_;
  for (const auto& child : children_) n += child->MalformedRequests();
  return n;
}

size_t ModuleCore::UnhandledPackets() const {
  size_t n = unhandledPackets_;
  for (const auto& child : children_) n += child->UnhandledPackets();
  return n;
}

size_t ModuleCore::HostErrors() const {
  // Unlike the two counters above, the host error total also takes in framing errors and unmatched
  // heartbeat answers, summed over all children.
  size_t n = malformedRequests_ + unhandledPackets_ + framingErrors_ + wrongHeartbeatAnswers_;
  for (const auto& child : children_) n += child->HostErrors();
  return n;
}

void ModuleCore::DropMagicAnswers(size_t count) { magicDrops_ = count; }

// A negative delay is stored as 0, which answers at once.
void ModuleCore::DelayMagicAnswers(int ms) { magicDelayMs_ = std::max(ms, 0); }

void ModuleCore::SetWrongSecondAddress(bool on) { wrongSecondAddress_ = on; }

void ModuleCore::SetShortBuildReply(bool on) { shortBuild_ = on; }

void ModuleCore::DelayBuildReply(int ms) { buildDelayMs_ = std::max(ms, 0); }

void ModuleCore::SetUptime(uint32_t seconds) {
  // Setting both the base and the shown value lets entity keep counting up from seconds; for
  // example, after SetUptime(100), a read 5 s later shows 105.
  uptimeAtBoot_ = uptimeShown_ = seconds;
  booted_ = std::chrono::steady_clock::now();
  system_.SetValue(systemoption::kUptime, seconds);
}

// Keys use the option with its get and set bits masked off, the same key answerUei looks up. A
// delay of 0 or less removes the entry.
void ModuleCore::DelayOptionReplies(uint8_t command, uint8_t option, int ms) {
  if (ms > 0)
    optionDelays_[{command, uint8_t(option & ueiOPTION_MASK)}] = ms;
  else
    optionDelays_.erase({command, uint8_t(option & ueiOPTION_MASK)});
}

void ModuleCore::FailOption(uint8_t command, uint8_t option, OptionFault fault) {
  optionFaults_[{command, uint8_t(option & ueiOPTION_MASK)}] = fault;
}

void ModuleCore::ClearOptionFaults() { optionFaults_.clear(); }

// The routing state is mirrored into the system entity's route option, so a host reading it sees
// the current state.
void ModuleCore::setRouting(bool on) {
  routing_ = on;
  system_.SetValue(systemoption::kRouteToMe, on ? 1 : 0);
}

// Child frames are appended after this core's own, child by child in the order the children were
// added.
void ModuleCore::collectChildOutput() {
  if (!routing_) return;
  for (auto& child : children_)
    for (auto& frame : child->TakeFrames()) output_.push_back(std::move(frame));
}

// The order of tests matters: magic and force-route are taken first whatever their address, and a
// packet for a child is forwarded before own-address handling. Among own packets a heartbeat
// answer comes first, then queries, upgrade commands and UEI. Every packet that falls through all
// of these is counted and kept in received_.
void ModuleCore::handle(const std::vector<uint8_t>& packet) {
  const uint8_t address = packet[0];
  const uint8_t* payload = packet.data() + 2;
  const size_t length = packet.size() - 2;
  // Only an empty magic packet is a handshake; a magic packet with a payload falls through and is
  // counted as malformed.
  if (address == aPACKET_MAGIC_ADDRESS && length == 0) {
    ++magicPackets_;
    answerMagic();
    return;
  }
  if (address == aPACKET_FORCEROUTE_ADDRESS && length == 1) {
    forceRoutes_.push_back(payload[0]);
    setRouting(payload[0] != 0);
    if (onForceRoute_) onForceRoute_(payload[0]);
    return;
  }
  if (routing_ && address != identity_.address) {
    if (ModuleCore* child = Child(address)) {
      // The child re-frames the whole packet itself; its answers are pulled up right away.
      child->Receive(packet.data(), packet.size());
      collectChildOutput();
      return;
    }
  }
  if (address == identity_.address) {
    if (length == 2 && payload[0] == kHeartbeatCommand) {
      const uint8_t answer = payload[1];
      heartbeatAnswers_.push_back(answer);
      // An answer below the offset cannot match any heartbeat, so it is counted as wrong without
      // searching.
      const auto waiting = answer >= kHeartbeatAnswerOffset
                               ? std::find(outstandingHeartbeats_.begin(), outstandingHeartbeats_.end(),
                                           uint8_t(answer - kHeartbeatAnswerOffset))
                               : outstandingHeartbeats_.end();
      if (waiting == outstandingHeartbeats_.end())
        ++wrongHeartbeatAnswers_;
      else
        outstandingHeartbeats_.erase(waiting);
      return;
    }
    if (answerQuery(payload, length)) return;
    if (answerUpgrade(payload, length)) return;
    if (answerUei(payload, length)) return;
  }
  const bool ours = address == identity_.address || address == aPACKET_MAGIC_ADDRESS || address == aPACKET_FORCEROUTE_ADDRESS;
  if (ours && (address != identity_.address || (length > 0 && known_command(payload[0]))))
    ++malformedRequests_;
  else
    ++unhandledPackets_;
  received_.push_back(packet);
}

// Dropped handshakes do not advance magicAnswers_, so with the wrong-address fault the second,
// fourth and later answered handshakes come from the address 2 above this module's.
void ModuleCore::answerMagic() {
  if (magicDrops_ > 0) {
    --magicDrops_;
    return;
  }
  const bool wrong = wrongSecondAddress_ && magicAnswers_ % 2 == 1;
  ++magicAnswers_;
  const uint8_t from = uint8_t(identity_.address + (wrong ? 2 : 0));
  if (magicDelayMs_ > 0)
    lateOutput_.emplace_back(magicDelayMs_, std::vector<uint8_t>{from, 0});
  else
    send(from, {});
  // A loader that answers LOAD only once the host is back with it does so right after the
  // host's first synchronisation.
  if (auto held = upgrade_.TakeHeldReply()) send(identity_.address, std::move(*held));
}

// Upgrade's Handle fills replies and the event. Late replies are framed here with this module's
// address and never go through the mangle hook. The event then decides identity changes and any
// link restart.
bool ModuleCore::answerUpgrade(const uint8_t* payload, size_t length) {
  std::vector<Payload> replies;
  UpgradeEntity::Event event = UpgradeEntity::Event::None;
  if (!upgrade_.Handle(payload, length, replies, event)) return false;
  for (auto& reply : replies) send(identity_.address, std::move(reply));
  for (auto& [ms, reply] : upgrade_.TakeLateReplies()) {
    std::vector<uint8_t> packet{identity_.address, uint8_t(reply.size())};
    packet.insert(packet.end(), reply.begin(), reply.end());
    lateOutput_.emplace_back(ms, std::move(packet));
  }
  const UpgradeOptions& options = upgrade_.Options();
  if (event == UpgradeEntity::Event::Vanished) restart_ = LinkRestart{event, upgrade_.VanishMs(), identity_.serial};
  if (event == UpgradeEntity::Event::Rebooted) {
    // The build and version change only when new firmware booted and the reboot value is non-zero.
    // They are written to the system entity either way.
    if (upgrade_.BootedNewFirmware() && options.rebootBuild != 0) identity_.build = options.rebootBuild;
    if (upgrade_.BootedNewFirmware() && options.rebootVersion != 0) identity_.version = options.rebootVersion;
    system_.SetValue(systemoption::kBuild, identity_.build);
    system_.SetValue(systemoption::kVersion, identity_.version);
    if (options.leaveOnReboot) {
      // A negative per-event away time falls back to the shared awayMs.
      restart_ = LinkRestart{event, options.rebootAwayMs >= 0 ? options.rebootAwayMs : options.awayMs,
                             identity_.serial, options.leaveWithReset};
    }
    booted_ = std::chrono::steady_clock::now();
    uptimeAtBoot_ = 0;
  }
  if (event == UpgradeEntity::Event::LoaderStarted && options.leaveOnLoad) {
    // With the default-serial option, the loader comes back under upgrade::kLoaderSerial instead
    // of the module's serial.
    restart_ = LinkRestart{event, options.loadAwayMs >= 0 ? options.loadAwayMs : options.awayMs,
                           options.loaderUsesDefaultSerial ? upgrade::kLoaderSerial : identity_.serial,
                           options.leaveWithReset};
    booted_ = std::chrono::steady_clock::now();
    uptimeAtBoot_ = 0;
  }
  return true;
}

bool ModuleCore::answerQuery(const uint8_t* payload, size_t length) {
  if (length >= 1 && payload[0] == kDebugCommand) {
    // Debug packets are echoed back unchanged, command byte included.
    send(identity_.address, std::vector<uint8_t>(payload, payload + length));
    return true;
  }
  if (length >= 1 && payload[0] == kModuleQueryCommand) {
    QueryAnswers answers;
    answers.build = identity_.build;
    answers.shortBuild = shortBuild_;
    // The I2C bus group has no UEI entity behind it, so its pointer is null.
    answers.entities = {{kSystemClass, 0, kSystemGroup, &system_},
                        {kI2CClass, 0, kBusGroup, nullptr},
                        {kEntityStoreClass, 0, kSystemGroup, &entityStore_},
                        {kStreamClass, 0, kSystemGroup, &streams_.Entity()},
                        {kUpgradeClass, 0, kSystemGroup, &upgrade_.Uei()}};
    auto reply = AnswerModuleQuery(payload, length, answers);
    if (!reply) return false;
    // Only the two-byte query whose second byte is 0xFF is held back by the build delay; every
    // other query is answered at once.
    if (buildDelayMs_ > 0 && length == 2 && payload[1] == 0xFF)
      sendLate(buildDelayMs_, std::move(*reply));
    else
      send(identity_.address, std::move(*reply));
    return true;
  }
  if (length >= 1 && (payload[0] == kStoreSlotCommand || payload[0] == kFactoryDataCommand)) {
    auto reply = payload[0] == kStoreSlotCommand ? slots_.Handle(payload, length) : factory_.Handle(payload, length);
    if (!reply) return false;
    send(identity_.address, std::move(*reply));
    return true;
  }
  if (length >= 1 && payload[0] == kI2CClass) {
    // A bus counts as present when a child module has that address.
    auto reply = i2c_.Handle(payload, length, [&](uint8_t bus) { return Child(bus) != nullptr; });
    if (!reply) return false;
    send(identity_.address, std::move(*reply));
    return true;
  }
  return false;
}

UeiEntity* ModuleCore::entity(uint8_t command) {
  if (command == kSystemClass) {
    // The uptime counts unless someone set another value in its place.
    if (system_.Value(systemoption::kUptime) == uptimeShown_) {
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - booted_);
      uptimeShown_ = uptimeAtBoot_ + uint32_t(since.count());
      system_.SetValue(systemoption::kUptime, uptimeShown_);
    }
    return &system_;
  }
  if (command == kEntityStoreClass) return &entityStore_;
  if (command == kStreamClass) return &streams_.Entity();
  if (command == kUpgradeClass) return &upgrade_.Uei();
  return nullptr;
}

bool ModuleCore::answerUei(const uint8_t* payload, size_t length) {
  // The library counts class 95 among the non-UEI commands for its raw sub-commands, but the
  // upgrade entity's data option is still set through UEI.
  if (length < 3 || (payload[0] != kUpgradeClass && !wire::IsUeiCommand(payload[0]))) return false;
  const uint8_t command = payload[0];
  const bool get = (payload[1] & ueiOPTION_GET) != 0;
  const bool set = (payload[1] & ueiOPTION_SET) != 0;
  // Exactly one of get and set must be flagged; a byte with both or neither is not UEI here and
  // falls through to counting.
  if (get == set) return false;
  const uint8_t option = payload[1] & ueiOPTION_MASK;
  const uint8_t replyOption = get ? option : uint8_t(option | ueiREPLY_SET);
  const uint8_t index = payload[2] & ueiINDEX_MASK;

  UeiEntity* target = entity(command);
  if (target == nullptr) {
    // A real module answers so too, but a host that asks for an entity we lack is wrong.
    ++unhandledPackets_;
    send(identity_.address, UeiErrorReply(command, replyOption, index, aErrInvalidEntity));
    return true;
  }
  // No reply from the entity falls back to handle's counting. applyChanges runs before any option
  // fault is looked up, so a set the host sees fail has still taken effect.
  auto replies = target->Handle(payload, length);
  if (!replies) return false;
  applyChanges();
  const auto fault = optionFaults_.find({command, option});
  // A fault replaces all replies with one error reply, and only when there was a reply to replace.
  if (fault != optionFaults_.end() && !replies->empty()) {
    *replies = {UeiErrorReply(command, replyOption, index, fault->second.code, fault->second.truncated)};
  }
  // A configured delay applies to every reply, the fault's error reply included.
  const auto delay = optionDelays_.find({command, option});
  for (auto& reply : *replies) {
    if (delay != optionDelays_.end())
      sendLate(delay->second, std::move(reply));
    else
      send(identity_.address, std::move(reply));
  }
  return true;
}

// The seen-indexes keep each history entry from acting more than once, however often this runs.
void ModuleCore::applyChanges() {
  const auto& changes = system_.History();
  for (; systemSeen_ < changes.size(); ++systemSeen_) {
    const UeiChange& change = changes[systemSeen_];
    if (change.option == systemoption::kRouteToMe) setRouting(change.value != 0);
    if (change.option == systemoption::kFactoryDefaults) system_.ResetToDefaults();
  }
  const auto& stores = entityStore_.History();
  for (; entityStoreSeen_ < stores.size(); ++entityStoreSeen_) {
    const UeiChange& change = stores[entityStoreSeen_];
    constexpr uint8_t kResetToDefaults = 1;
    // Option 1 of the entity store with the system class shifted left by 8 resets the system
    // entity to its defaults.
    if (change.option == kResetToDefaults && change.value == uint32_t{kSystemClass} << 8) system_.ResetToDefaults();
  }
  streams_.Update();
  upgrade_.AbsorbUeiData();
}

void ModuleCore::sendLate(int ms, std::vector<uint8_t> payload) {
  std::vector<uint8_t> packet{identity_.address, uint8_t(payload.size())};
  packet.insert(packet.end(), payload.begin(), payload.end());
  lateOutput_.emplace_back(ms, std::move(packet));
}

// Without a mangle hook, the packet is queued as framed. With one, the hook may turn it into any
// number of packets, and empty ones are dropped.
void ModuleCore::send(uint8_t address, std::vector<uint8_t> payload) {
  std::vector<uint8_t> packet{address, uint8_t(payload.size())};
  packet.insert(packet.end(), payload.begin(), payload.end());
  if (!mangle_) {
    output_.push_back(std::move(packet));
    return;
  }
  for (auto& made : mangle_(std::move(packet)))
    if (!made.empty()) output_.push_back(std::move(made));
}

}  // namespace modulesim
