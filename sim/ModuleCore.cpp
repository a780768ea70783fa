#include "sim/ModuleCore.h"

#include <algorithm>

#include "tessaloom/common/aPacket.h"

namespace modulesim {
namespace {

constexpr uint8_t kHeartbeatCommand = 0x00;
constexpr uint8_t kHeartbeatAnswerOffset = 2;
constexpr uint8_t kDebugCommand = 23;
constexpr uint8_t kModuleQueryCommand = 0x49;
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint8_t kSystemClass = 3;
constexpr uint8_t kModelGet = 0x48;      // get of option 8
constexpr uint8_t kModelRequest = 0x20;  // request flag, index 0
constexpr uint8_t kModelOption = 0x08;

std::vector<uint8_t> big_endian32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace

ModuleCore::ModuleCore(const ModuleIdentity& identity) : identity_(identity) {}

void ModuleCore::Receive(const uint8_t* bytes, size_t length) {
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
      packet.swap(pending_);
      handle(packet);
    }
  }
}

std::vector<uint8_t> ModuleCore::TakeOutput() {
  std::vector<uint8_t> bytes;
  for (const auto& frame : output_) bytes.insert(bytes.end(), frame.begin(), frame.end());
  output_.clear();
  return bytes;
}

std::vector<std::vector<uint8_t>> ModuleCore::TakeFrames() {
  std::vector<std::vector<uint8_t>> frames(output_.begin(), output_.end());
  output_.clear();
  return frames;
}

void ModuleCore::ResetLink() {
  pending_.clear();
  output_.clear();
}

void ModuleCore::SendHeartbeat(uint8_t state) {
  outstandingHeartbeats_.push_back(state);
  send(identity_.address, {kHeartbeatCommand, state});
}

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

void ModuleCore::InjectRaw(const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) output_.push_back(bytes);
}

void ModuleCore::DropMagicAnswers(size_t count) { magicDrops_ = count; }

void ModuleCore::SetWrongSecondAddress(bool on) { wrongSecondAddress_ = on; }

void ModuleCore::handle(const std::vector<uint8_t>& packet) {
  const uint8_t address = packet[0];
  const uint8_t* payload = packet.data() + 2;
  const size_t length = packet.size() - 2;
  if (address == aPACKET_MAGIC_ADDRESS && length == 0) {
    ++magicPackets_;
    answerMagic();
    return;
  }
  if (address == aPACKET_FORCEROUTE_ADDRESS && length == 1) {
    forceRoutes_.push_back(payload[0]);
    return;
  }
  if (address == identity_.address) {
    if (length == 2 && payload[0] == kHeartbeatCommand) {
      const uint8_t answer = payload[1];
      heartbeatAnswers_.push_back(answer);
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
  }
  received_.push_back(packet);
}

void ModuleCore::answerMagic() {
  if (magicDrops_ > 0) {
    --magicDrops_;
    return;
  }
  const bool wrong = wrongSecondAddress_ && magicAnswers_ % 2 == 1;
  ++magicAnswers_;
  send(uint8_t(identity_.address + (wrong ? 2 : 0)), {});
}

bool ModuleCore::answerQuery(const uint8_t* payload, size_t length) {
  if (length >= 1 && payload[0] == kDebugCommand) {
    send(identity_.address, std::vector<uint8_t>(payload, payload + length));
    return true;
  }
  if (length == 2 && payload[0] == kModuleQueryCommand && payload[1] == kBuildQuery) {
    std::vector<uint8_t> reply{kModuleQueryCommand, kBuildQuery};
    const auto build = big_endian32(identity_.build);
    reply.insert(reply.end(), build.begin(), build.end());
    send(identity_.address, std::move(reply));
    return true;
  }
  if (length == 3 && payload[0] == kSystemClass && payload[1] == kModelGet && payload[2] == kModelRequest) {
    send(identity_.address, {kSystemClass, kModelOption, 0x00, identity_.model});
    return true;
  }
  return false;
}

void ModuleCore::send(uint8_t address, std::vector<uint8_t> payload) {
  std::vector<uint8_t> packet{address, uint8_t(payload.size())};
  packet.insert(packet.end(), payload.begin(), payload.end());
  output_.push_back(std::move(packet));
}

}  // namespace modulesim
