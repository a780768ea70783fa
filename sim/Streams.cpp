/*
 * Builds stream sample packets and keeps the stream keys that the host registered through a
 * class-93 entity. The entity records completed sets in its history. Update applies the entries it
 * has not yet seen, adding a key on enable and removing the keys a pattern matches on disable,
 * then stores the status byte that a get answers. Covers tests an option against the keys, where a
 * byte of 0xFF matches anything.
 */
#include "sim/Streams.h"

#include <algorithm>
#include <stdexcept>

#include "tessaloom/common/aUEI.h"

namespace modulesim {
namespace {

constexpr uint8_t kAny = 0xFF;

bool field_matches(uint32_t pattern, uint32_t key, int shift) {
  const uint8_t p = uint8_t(pattern >> shift);
  return p == kAny || p == uint8_t(key >> shift);
}

// All four bytes must match; the pattern 0x05FFFFFF matches every key of module 5.
bool key_matches(uint32_t pattern, uint32_t key) {
  for (const int shift : {24, 16, 8, 0})
    if (!field_matches(pattern, key, shift)) return false;
  return true;
}

// Enable can be read as a byte and set as an int; disable can only be set.
UeiEntity make_entity() {
  UeiOption enable;
  enable.code = StreamControl::kEnable;
  enable.get = UeiKind::Byte;
  enable.set = UeiKind::Int;
  UeiOption disable;
  disable.code = StreamControl::kDisable;
  disable.set = UeiKind::Int;
  return UeiEntity(kStreamClass, 0, {enable, disable});
}

}  // namespace

Payload StreamPayload(const StreamSample& s) {
  size_t size = 0;
  switch (s.type) {
    // Types 5 to 7 have the same value sizes as 1 to 3 but add a subindex byte.
    case 1: case 5: size = 1; break;
    case 2: case 6: size = 2; break;
    case 3: case 7: size = 4; break;
    default: throw std::invalid_argument("not a stream sample type");
  }
  Payload payload{s.command, uint8_t(s.option & ueiOPTION_MASK), uint8_t((s.index & ueiINDEX_MASK) | ueiINDEX_STREAM),
                  s.type};
  if (s.type >= 5) payload.push_back(s.subindex);
  // The 64-bit timestamp goes out as two big-endian words, the high one first.
  AppendBigEndian(payload, uint32_t(s.timestamp >> 32), 4);
  AppendBigEndian(payload, uint32_t(s.timestamp), 4);
  AppendBigEndian(payload, s.value, size);
  payload.push_back(0);
  return payload;
}

uint32_t StreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  return (uint32_t{module} << 24) | (uint32_t{command} << 16) | (uint32_t{option} << 8) | index;
}

StreamControl::StreamControl() : entity_(make_entity()) {}

void StreamControl::Update() {
  const auto& history = entity_.History();
  // seen_ indexes the history across calls, so each change is applied once however often Update
  // runs.
  for (; seen_ < history.size(); ++seen_) {
    const UeiChange& change = history[seen_];
    if (change.option == kEnable) {
      // Duplicates are not added; a registered key with 0xFF bytes acts as a wildcard in Covers.
      if (std::find(keys_.begin(), keys_.end(), change.value) == keys_.end()) keys_.push_back(change.value);
    } else if (change.option == kDisable) {
      // The disable value is used as a pattern, so 0xFFFFFFFF drops every key.
      std::erase_if(keys_, [&](uint32_t key) { return key_matches(change.value, key); });
    }
  }
  // The set stored the key where the get reads its status; the status is what a get answers.
  entity_.SetValue(kEnable, keys_.empty() ? 0 : 1);
}

bool StreamControl::Covers(uint8_t module, uint8_t command, uint8_t option, uint8_t index) const {
  const uint32_t key = StreamKey(module, command, option, index);
  return std::any_of(keys_.begin(), keys_.end(), [&](uint32_t k) { return key_matches(k, key); });
}

}  // namespace modulesim
