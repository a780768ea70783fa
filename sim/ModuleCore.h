#pragma once
// The link-level behaviour of one module, apart from any transport: it takes the host's bytes
// in wire form (address, length, payload), answers what a module answers and records what it
// saw. No threads and no clocks: whoever owns it decides when heartbeats and unasked packets
// go out, and guards it when several threads touch it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sim/FactoryData.h"
#include "sim/I2CBus.h"
#include "sim/ModuleIdentity.h"
#include "sim/StoreSlots.h"
#include "sim/Streams.h"
#include "sim/UeiEntity.h"
#include "sim/UpgradeEntity.h"

namespace modulesim {

// A fault on one entity option: its requests are answered with an error reply.
struct OptionFault {
  uint8_t code = 0;        // 0 makes an error reply that claims success
  bool truncated = false;  // the reply stops after the index byte
};

// The link has to drop now and come back after awayMs, the module then answering to serial:
// the loader or the new firmware is starting.
struct LinkRestart {
  UpgradeEntity::Event reason;
  int awayMs;
  uint32_t serial;
  bool reset = false;  // over TCP the connection ends with a reset rather than in order
};

class ModuleCore {
 public:
  // Command byte of the packets Emit sends; no query uses it.
  static constexpr uint8_t kEmitCommand = 0x5D;

  // Entity class of the store commands (save, reset to defaults, load an entity).
  static constexpr uint8_t kEntityStoreClass = 92;

  explicit ModuleCore(const ModuleIdentity& identity = {});
  ModuleCore(const ModuleCore&) = delete;
  ModuleCore& operator=(const ModuleCore&) = delete;

  const ModuleIdentity& Identity() const { return identity_; }

  // Host-to-module bytes in wire form, split anywhere.
  void Receive(const uint8_t* bytes, size_t length);
  // Module-to-host bytes produced so far, in wire form.
  std::vector<uint8_t> TakeOutput();
  // The same, one entry per packet or per InjectRaw call, for transports that frame each.
  std::vector<std::vector<uint8_t>> TakeFrames();
  bool HasOutput() const;
  // Packets in wire form that are due only after their delay in milliseconds (late replies);
  // taking them clears them. A transport that drops the link drops them too.
  std::vector<std::pair<int, std::vector<uint8_t>>> TakeLateOutput();
  // The link went away: a half-received packet and unsent output are dropped.
  void ResetLink();

  // Unasked traffic.
  void SendHeartbeat(uint8_t state);  // [address, 2, 0, state]
  // count packets [address, 28, 0x5D, sequence (24 bits, big-endian), fixed pattern]; the
  // sequence starts at 0 and runs on across calls.
  void Emit(size_t count);
  void InjectRaw(const std::vector<uint8_t>& bytes);
  // One stream packet from this module (see StreamPayload), whether or not the host asked.
  void SendStream(const StreamSample& sample);

  // Entities, for looking at what the host changed and for changing values under it.
  UeiEntity& System() { return system_; }
  const UeiEntity& System() const { return system_; }
  const UeiEntity& EntityStore() const { return entityStore_; }
  const StreamControl& Streams() const { return streams_; }
  const I2CBus& I2C() const { return i2c_; }
  UpgradeEntity& Upgrade() { return upgrade_; }
  const UpgradeEntity& Upgrade() const { return upgrade_; }
  StoreSlots& Slots() { return slots_; }
  FactoryData& Factory() { return factory_; }

  // Set when the upgrade entity started the loader or rebooted with the matching leave knob of
  // its options on; the transport polls it after handing in host bytes, lets the output
  // already made go out, drops the link and brings it back. Taking it clears it.
  // The transport carries out a restart it took: from now on the module is on its way down, as
  // hardware that resets is. What it answered before still reaches the host, but it takes
  // nothing more until its transport has let the link go (ResetLink).
  void GoDown();
  std::optional<LinkRestart> TakeLinkRestart();

  // A router: modules on its I2C bus, at their module address, reached through its link while
  // routing is on. The child reports this module as its router. Throws std::invalid_argument
  // for an address that is odd, zero, this module's own or taken.
  ModuleCore& AddChild(ModuleIdentity child);
  ModuleCore* Child(uint8_t address);
  size_t ChildCount() const { return children_.size(); }
  // On through route-to-me (system option 20) or a force-route packet with a non-zero value.
  bool Routing() const { return routing_; }

  // Faults.
  void DropMagicAnswers(size_t count);  // the next count magic packets go unanswered
  // Every magic answer from now on is late output, due ms after its magic packet; 0 answers at
  // once again.
  void DelayMagicAnswers(int ms);
  void SetWrongSecondAddress(bool on);  // every second magic answer comes from address + 2
  void SetShortBuildReply(bool on);     // the build reply loses its last byte (5 bytes)
  // The build reply, or every reply to requests of that option of that entity class, is late
  // output due ms after its request; 0 answers at once again.
  // The uptime the system entity reports from now on, in seconds (3600 unless set).
  void SetUptime(uint32_t seconds);
  void DelayBuildReply(int ms);
  void DelayOptionReplies(uint8_t command, uint8_t option, int ms);
  // Every request of that option of that entity class is answered with the fault's error.
  void FailOption(uint8_t command, uint8_t option, OptionFault fault);
  void ClearOptionFaults();

  // Called, inside the request's handling, for every route packet the host sends (a bed that
  // must act the moment the host lets go uses it; nothing else happens there).
  void OnForceRoute(std::function<void(uint8_t)> hook) { onForceRoute_ = std::move(hook); }
  // Every packet this module sends from now on (not its children's, not late output) goes out
  // as what the hook makes of it, in wire form: a module whose answers are arbitrary. An empty
  // hook sends them as they are.
  using Mangler = std::function<std::vector<std::vector<uint8_t>>(std::vector<uint8_t> packet)>;
  void MangleOutput(Mangler hook) { mangle_ = std::move(hook); }

  // What the host sent.
  std::vector<uint8_t> ForceRoutes() const { return forceRoutes_; }
  size_t MagicPackets() const { return magicPackets_; }
  std::vector<uint8_t> HeartbeatAnswers() const { return heartbeatAnswers_; }
  // Answers that matched no heartbeat still waiting for one.
  size_t WrongHeartbeatAnswers() const { return wrongHeartbeatAnswers_; }
  // Every packet not counted above, in wire form.
  std::vector<std::vector<uint8_t>> Received() const { return received_; }
  // Bytes skipped because they could not start a packet (a length above 28 followed them).
  size_t FramingErrors() const { return framingErrors_; }
  // What the host got wrong, this module's and its children's together. Malformed: a packet
  // for the magic or force-route address, or of a command this module knows, that is not a
  // valid request. Unhandled: a packet for an address or command nothing here answers, and a
  // UEI request for an entity this module lacks (answered with an error all the same).
  size_t MalformedRequests() const;
  size_t UnhandledPackets() const;
  // Those two, framing errors and wrong heartbeat answers, of this module and its children: 0
  // after a host that did everything right.
  size_t HostErrors() const;

 private:
  void handle(const std::vector<uint8_t>& packet);
  void answerMagic();
  bool answerQuery(const uint8_t* payload, size_t length);
  bool answerUei(const uint8_t* payload, size_t length);
  bool answerUpgrade(const uint8_t* payload, size_t length);
  UeiEntity* entity(uint8_t command);
  void applyChanges();
  void setRouting(bool on);
  void collectChildOutput();
  void send(uint8_t address, std::vector<uint8_t> payload);
  void sendLate(int ms, std::vector<uint8_t> payload);

  ModuleIdentity identity_;
  UeiEntity system_;
  UeiEntity entityStore_;
  StreamControl streams_;
  I2CBus i2c_;
  UpgradeEntity upgrade_;
  std::optional<LinkRestart> restart_;
  bool goingDown_ = false;  // a restart was taken and its transport has not let the link go yet
  // The uptime the system entity reports counts seconds from this value at this moment; a
  // restart into the loader or the new firmware starts it again from 0.
  uint32_t uptimeAtBoot_ = 3600;
  uint32_t uptimeShown_ = 3600;  // what the system entity was last given
  std::chrono::steady_clock::time_point booted_ = std::chrono::steady_clock::now();
  size_t systemSeen_ = 0;
  size_t entityStoreSeen_ = 0;
  std::vector<std::unique_ptr<ModuleCore>> children_;
  bool routing_ = false;
  bool shortBuild_ = false;
  int buildDelayMs_ = 0;
  std::map<std::pair<uint8_t, uint8_t>, int> optionDelays_;
  StoreSlots slots_;
  FactoryData factory_;
  std::map<std::pair<uint8_t, uint8_t>, OptionFault> optionFaults_;
  std::vector<uint8_t> pending_;  // a packet still arriving
  std::deque<std::vector<uint8_t>> output_;
  std::vector<std::pair<int, std::vector<uint8_t>>> lateOutput_;

  size_t magicDrops_ = 0;
  int magicDelayMs_ = 0;
  bool wrongSecondAddress_ = false;
  size_t magicAnswers_ = 0;
  uint32_t emitSequence_ = 0;
  std::vector<uint8_t> outstandingHeartbeats_;

  std::vector<uint8_t> forceRoutes_;
  std::function<void(uint8_t)> onForceRoute_;
  Mangler mangle_;
  size_t magicPackets_ = 0;
  std::vector<uint8_t> heartbeatAnswers_;
  size_t wrongHeartbeatAnswers_ = 0;
  std::vector<std::vector<uint8_t>> received_;
  size_t framingErrors_ = 0;
  size_t malformedRequests_ = 0;
  size_t unhandledPackets_ = 0;
};

}  // namespace modulesim
