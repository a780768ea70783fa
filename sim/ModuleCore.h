#pragma once
// The link-level behaviour of one module, apart from any transport: it takes the host's bytes
// in wire form (address, length, payload), answers what a module answers and records what it
// saw. No threads and no clocks: whoever owns it decides when heartbeats and unasked packets
// go out, and guards it when several threads touch it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace modulesim {

struct ModuleIdentity {
  uint32_t serial = 0x40F5849A;
  uint8_t model = 5;
  uint32_t build = 1300;
  uint8_t address = 4;  // even, non-zero
};

class ModuleCore {
 public:
  // Command byte of the packets Emit sends; no query uses it.
  static constexpr uint8_t kEmitCommand = 0x5D;

  explicit ModuleCore(const ModuleIdentity& identity = {});

  const ModuleIdentity& Identity() const { return identity_; }

  // Host-to-module bytes in wire form, split anywhere.
  void Receive(const uint8_t* bytes, size_t length);
  // Module-to-host bytes produced so far, in wire form.
  std::vector<uint8_t> TakeOutput();
  // The same, one entry per packet or per InjectRaw call, for transports that frame each.
  std::vector<std::vector<uint8_t>> TakeFrames();
  bool HasOutput() const { return !output_.empty(); }
  // The link went away: a half-received packet and unsent output are dropped.
  void ResetLink();

  // Unasked traffic.
  void SendHeartbeat(uint8_t state);  // [address, 2, 0, state]
  // count packets [address, 28, 0x5D, sequence (24 bits, big-endian), fixed pattern]; the
  // sequence starts at 0 and runs on across calls.
  void Emit(size_t count);
  void InjectRaw(const std::vector<uint8_t>& bytes);

  // Faults.
  void DropMagicAnswers(size_t count);  // the next count magic packets go unanswered
  void SetWrongSecondAddress(bool on);  // every second magic answer comes from address + 2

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

 private:
  void handle(const std::vector<uint8_t>& packet);
  void answerMagic();
  bool answerQuery(const uint8_t* payload, size_t length);
  void send(uint8_t address, std::vector<uint8_t> payload);

  ModuleIdentity identity_;
  std::vector<uint8_t> pending_;  // a packet still arriving
  std::deque<std::vector<uint8_t>> output_;

  size_t magicDrops_ = 0;
  bool wrongSecondAddress_ = false;
  size_t magicAnswers_ = 0;
  uint32_t emitSequence_ = 0;
  std::vector<uint8_t> outstandingHeartbeats_;

  std::vector<uint8_t> forceRoutes_;
  size_t magicPackets_ = 0;
  std::vector<uint8_t> heartbeatAnswers_;
  size_t wrongHeartbeatAnswers_ = 0;
  std::vector<std::vector<uint8_t>> received_;
  size_t framingErrors_ = 0;
};

}  // namespace modulesim
