/*
 * Holds one entity's option table and answers UEI payloads aimed at its class. Handle checks the
 * payload's flags and index and passes it to handleGet or handleSet; bytes sets arriving over
 * several packets are collected in incoming_ until the last one. Each set or call that completes
 * is appended to history_. The constructor pads values and copies the table into defaults_, which
 * ResetToDefaults restores position by position.
 */
#include "sim/UeiEntity.h"

#include <stdexcept>
#include <utility>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aUEI.h"

namespace modulesim {

UeiEntity::UeiEntity(uint8_t command, uint8_t index, std::vector<UeiOption> options)
    : command_(command), index_(index), options_(std::move(options)) {
  for (UeiOption& o : options_) {
    // For example, 4 subindices and one value give {v, 0, 0, 0}; a longer list is never shortened.
    const size_t slots = o.subindices == 0 ? 1 : o.subindices;
    if (o.values.size() < slots) o.values.resize(slots, 0);
  }
  // Taken after padding; ResetToDefaults matches options_ and defaults_ by position, so the table
  // must never gain or lose options.
  defaults_ = options_;
}

const UeiOption* UeiEntity::Find(uint8_t option) const {
  for (const UeiOption& o : options_)
    if (o.code == option) return &o;
  return nullptr;
}

UeiOption* UeiEntity::find(uint8_t option) { return const_cast<UeiOption*>(std::as_const(*this).Find(option)); }

uint32_t UeiEntity::Value(uint8_t option, uint8_t subindex) const {
  const UeiOption* o = Find(option);
  // Bounded by the values list, so an option without subindices only answers subindex 0.
  if (o == nullptr || subindex >= o->values.size()) throw std::out_of_range("no such option value");
  return o->values[subindex];
}

void UeiEntity::SetValue(uint8_t option, uint32_t value, uint8_t subindex) {
  UeiOption* o = find(option);
  if (o == nullptr || subindex >= o->values.size()) throw std::out_of_range("no such option value");
  o->values[subindex] = value;
}

const std::vector<uint8_t>& UeiEntity::Bytes(uint8_t option) const {
  const UeiOption* o = Find(option);
  if (o == nullptr) throw std::out_of_range("no such option");
  return o->bytes;
}

// Unlike a set from the host, this stores any length, ignoring capacity and unit.
void UeiEntity::SetBytes(uint8_t option, std::vector<uint8_t> bytes) {
  UeiOption* o = find(option);
  if (o == nullptr) throw std::out_of_range("no such option");
  o->bytes = std::move(bytes);
}

void UeiEntity::ResetToDefaults() {
  for (size_t i = 0; i < options_.size(); ++i)
    if (options_[i].setting) options_[i] = defaults_[i];
}

Payload UeiEntity::error(uint8_t optionByte, uint8_t code) const {
  return UeiErrorReply(command_, optionByte, index_, code);
}

std::optional<std::vector<Payload>> UeiEntity::Handle(const uint8_t* payload, size_t length) {
  // Command, option and index bytes are the least a request carries.
  if (length < 3 || payload[0] != command_) return std::nullopt;
  const bool get = (payload[1] & ueiOPTION_GET) != 0;
  const bool set = (payload[1] & ueiOPTION_SET) != 0;
  if (get == set) return std::nullopt;
  const uint8_t code = payload[1] & ueiOPTION_MASK;
  // Errors to a set echo the option with the set-reply bits, as UeiSetReply does.
  const uint8_t replyOption = get ? code : uint8_t(code | ueiREPLY_SET);
  const uint8_t index = payload[2] & ueiINDEX_MASK;
  // The error reply carries the index that was asked for, not this entity's.
  if (index != index_) return std::vector<Payload>{UeiErrorReply(command_, replyOption, index, aErrIndexRange)};
  UeiOption* option = find(code);
  if (option == nullptr) return std::vector<Payload>{error(replyOption, aErrInvalidOption)};
  return get ? handleGet(*option, payload, length) : handleSet(*option, payload, length);
}

std::vector<Payload> UeiEntity::handleGet(UeiOption& option, const uint8_t* payload, size_t length) {
  const uint8_t code = option.code;
  // A call's Void get is refused just like an option that offers no get.
  if (option.get == UeiKind::None || option.get == UeiKind::Void) return {error(code, aErrPermission)};
  // A get carries at most one extra byte, the subindex.
  if (length > 4) return {error(code, aErrSize)};
  uint8_t subindex = 0;
  if (length == 4) {
    subindex = payload[3];
    // A subindex sent to an option without subindices is an index range error, as is one at or
    // past the count.
    if (option.subindices == 0 || subindex >= option.subindices) return {error(code, aErrIndexRange)};
  }
  if (option.get == UeiKind::Bytes) return UeiBytesPackets(command_, code, index_, option.bytes);
  // A subindexed get is answered with the value alone, so its size still tells its type.
  return {UeiValueReply(command_, code, index_, option.get, option.values[subindex])};
}

std::vector<Payload> UeiEntity::handleSet(UeiOption& option, const uint8_t* payload, size_t length) {
  const uint8_t replyOption = uint8_t(option.code | ueiREPLY_SET);
  if (option.set == UeiKind::None) return {error(replyOption, aErrPermission)};
  if (option.set == UeiKind::Bytes) return handleBytesSet(option, payload, length);
  const size_t size = UeiValueSize(option.set);
  // Handle has already made sure length is at least 3.
  const size_t carried = length - 3;
  uint8_t subindex = 0;
  const uint8_t* value = payload + 3;
  // For example, a Byte option with 4 subindices takes 2 value bytes as subindex then value, or 1
  // byte as a value for subindex 0; without subindices only the exact size is accepted.
  if (carried == size + 1 && option.subindices != 0) {
    subindex = payload[3];
    ++value;
    if (subindex >= option.subindices) return {error(replyOption, aErrIndexRange)};
  } else if (carried != size) {
    return {error(replyOption, aErrSize)};
  }
  const uint32_t v = ReadBigEndian(value, size);
  // A call carries no bytes, so v is 0 and only the history records it.
  if (option.set != UeiKind::Void) option.values[subindex] = v;
  history_.push_back({option.code, subindex, v});
  return {UeiSetReply(command_, option.code, index_)};
}

std::vector<Payload> UeiEntity::handleBytesSet(UeiOption& option, const uint8_t* payload, size_t length) {
  const uint8_t replyOption = uint8_t(option.code | ueiREPLY_SET);
  // Header plus the closing sequence byte; such a packet holds no data bytes.
  if (length < 4) return {error(replyOption, aErrSize)};
  const uint8_t sequence = payload[length - 1];
  const bool more = (sequence & ueiBYTES_CONTINUE) != 0;
  const size_t number = sequence & ueiBYTES_SEQUENCE_MASK;
  // Packet 0 starts a transfer, so a host that retries is heard again, unless the counter of
  // the transfer under way has just wrapped to 0.
  const bool continues = incoming_ && incoming_->option == option.code &&
                         (number != 0 || (incoming_->next & ueiBYTES_SEQUENCE_MASK) == 0);
  if (!continues) {
    // A later packet with no matching transfer under way is refused and any transfer of another
    // option is abandoned.
    if (number != 0) {
      incoming_.reset();
      return {error(replyOption, aErrPacket)};
    }
    // Packet 0 for another option, or a retried packet 0, abandons whatever was under way.
    incoming_ = Incoming{option.code, 0, false, {}};
  }
  Incoming& in = *incoming_;
  // With packets still to come, one error is sent and the rest of the transfer is dropped
  // silently; on the last packet the transfer is forgotten at once.
  auto fail = [&](uint8_t code) -> std::vector<Payload> {
    if (more) {
      in.discarding = true;
    } else {
      incoming_.reset();
    }
    return {error(replyOption, code)};
  };
  if (in.discarding) {
    if (!more) incoming_.reset();
    return {};
  }
  // For example, after 128 packets next is 128, which masks to 0, so the following packet must be
  // numbered 0.
  if (number != (in.next & ueiBYTES_SEQUENCE_MASK)) return fail(aErrPacket);
  in.bytes.insert(in.bytes.end(), payload + 3, payload + length - 1);
  ++in.next;
  // Checked after appending, so the packet that crosses capacity is the one that fails.
  if (in.bytes.size() > option.capacity) return fail(aErrOverrun);
  // Packets before the last get no reply at all.
  if (more) return {};
  std::vector<uint8_t> bytes = std::move(in.bytes);
  incoming_.reset();
  // For example, unit 4 and 6 bytes fail; the stored bytes stay as they were.
  if (bytes.size() % option.unit != 0) return {error(replyOption, aErrSize)};
  option.bytes = std::move(bytes);
  history_.push_back({option.code, 0, 0});
  return {UeiSetReply(command_, option.code, index_)};
}

}  // namespace modulesim
