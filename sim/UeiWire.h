#pragma once
// Payloads of the replies a module gives to UEI requests. Values go out big-endian.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace modulesim {

using Payload = std::vector<uint8_t>;

// The value an option carries in one direction. None: the direction is not offered; Void: a
// set without a value is a call.
enum class UeiKind : uint8_t { None, Void, Byte, Short, Int, Bytes };

// Bytes of a single value of that kind; 0 for None, Void and Bytes.
size_t UeiValueSize(UeiKind kind);

// command, option, index, then the value in UeiValueSize(kind) bytes.
Payload UeiValueReply(uint8_t command, uint8_t option, uint8_t index, UeiKind kind, uint32_t value);
// command, option + 0xC0, index.
Payload UeiSetReply(uint8_t command, uint8_t option, uint8_t index);
// command, optionByte as sent back, index with bit 7 set, code; truncated leaves out the code.
Payload UeiErrorReply(uint8_t command, uint8_t optionByte, uint8_t index, uint8_t code, bool truncated = false);
// A bytes value cut into packets of up to 24 bytes, each closed by its sequence byte (bit 7:
// more follow; bits 0-6: the packet's number, counting from 0 and wrapping). An empty value is
// one packet holding only the sequence byte.
std::vector<Payload> UeiBytesPackets(uint8_t command, uint8_t optionByte, uint8_t indexByte,
                                     const std::vector<uint8_t>& bytes);

uint32_t ReadBigEndian(const uint8_t* bytes, size_t size);
void AppendBigEndian(Payload& payload, uint32_t value, size_t size);

}  // namespace modulesim
