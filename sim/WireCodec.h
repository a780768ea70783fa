#pragma once
// The stand-ins' own framing and packet classification, written apart from the library's so
// that a fault in one shows up against the other: COBS, the Dallas/Maxim CRC-8 and the set
// of command bytes that carry no UEI message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace modulesim::wire {

// COBS: every zero byte of the input is replaced, so the result holds none; no delimiter.
std::vector<uint8_t> CobsEncode(const std::vector<uint8_t>& bytes);
// The bytes an encoding stands for; nothing when it is not a valid encoding (a zero byte, or a
// block that runs past the end).
std::optional<std::vector<uint8_t>> CobsDecode(const std::vector<uint8_t>& encoded);

// CRC-8/MAXIM: reflected polynomial 0x8C, initial value 0, no final XOR.
uint8_t Crc8(const uint8_t* bytes, size_t length);

// address, length, payload, CRC-8, COBS-encoded, then the zero delimiter.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& packet);
// The packet of one frame's bytes (without its delimiter): nothing when the encoding, the
// address (never 0), the length byte or the CRC is wrong.
std::optional<std::vector<uint8_t>> Unframe(const std::vector<uint8_t>& encoded);

// Commands whose packets are not UEI messages (heartbeats, store slots, I2C, debug, module
// queries, factory data, the upgrade sub-commands, the magic and force-route addresses).
bool IsUeiCommand(uint8_t command);

}  // namespace modulesim::wire
