/*
 * Builds and checks wire frames. Frame appends a CRC-8 of the packet, COBS-encodes the result and
 * ends it with a zero. Unframe undoes the encoding, checks the address, the length byte and the
 * CRC, and hands back the packet without its CRC. IsUeiCommand stands apart from the framing and
 * only looks the byte up in a fixed list.
 */
#include "sim/WireCodec.h"

#include <algorithm>

namespace modulesim::wire {
namespace {

// A length byte above this fails Unframe, so a decoded body holds at most 31 bytes.
constexpr size_t kMaxPayload = 28;
constexpr uint8_t kLongestRun = 0xFF;

}  // namespace

std::vector<uint8_t> CobsEncode(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> run;
  // Writes the run's length plus one, then the run itself: {11, 00, 22} gives 02 11 at the zero
  // and 02 22 at the last close.
  auto close = [&] {
    out.push_back(uint8_t(run.size() + 1));
    out.insert(out.end(), run.begin(), run.end());
    run.clear();
  };
  for (const uint8_t b : bytes) {
    if (b == 0) {
      close();
      continue;
    }
    run.push_back(b);
    if (run.size() + 1 == kLongestRun) close();
  }
  // The last block is always written, even an empty one after a full run.
  close();
  return out;
}

std::optional<std::vector<uint8_t>> CobsDecode(const std::vector<uint8_t>& encoded) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < encoded.size()) {
    const uint8_t code = encoded[at++];
    if (code == 0 || at + code - 1 > encoded.size()) return std::nullopt;
    for (size_t n = 1; n < code; ++n) {
      if (encoded[at] == 0) return std::nullopt;
      out.push_back(encoded[at++]);
    }
    // A block implies a zero after it unless its code is 0xFF or it ends the input.
    if (code != kLongestRun && at < encoded.size()) out.push_back(0);
  }
  return out;
}

uint8_t Crc8(const uint8_t* bytes, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
  }
  return crc;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> body = packet;
  body.push_back(Crc8(packet.data(), packet.size()));
  std::vector<uint8_t> frame = CobsEncode(body);
  frame.push_back(0);
  return frame;
}

std::optional<std::vector<uint8_t>> Unframe(const std::vector<uint8_t>& encoded) {
  auto body = CobsDecode(encoded);
  if (!body || body->size() < 3) return std::nullopt;
  const size_t length = (*body)[1];
  if ((*body)[0] == 0 || length > kMaxPayload || length + 3 != body->size()) return std::nullopt;
  if (Crc8(body->data(), body->size() - 1) != body->back()) return std::nullopt;
  body->pop_back();
  return body;
}

bool IsUeiCommand(uint8_t command) {
  static constexpr uint8_t kNotUei[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  return std::find(std::begin(kNotUei), std::end(kNotUei), command) == std::end(kNotUei);
}

}  // namespace modulesim::wire
