/*
 * Encodes values and reply payloads big-endian, with UeiValueSize deciding how many bytes a value
 * of each kind takes both when a set is read and when a reply is written. None, Void and Bytes
 * carry no value bytes, so replies of those kinds stop after the index.
 */
#include "sim/UeiWire.h"

#include <algorithm>

#include "tessaloom/common/aUEI.h"

namespace modulesim {

size_t UeiValueSize(UeiKind kind) {
  switch (kind) {
    case UeiKind::Byte:
      return 1;
    case UeiKind::Short:
      return 2;
    case UeiKind::Int:
      return 4;
    default:
      return 0;
  }
}

uint32_t ReadBigEndian(const uint8_t* bytes, size_t size) {
  uint32_t value = 0;
  // For example, {0x01, 0x02} with size 2 gives 0x0102; size 0 gives 0.
  for (size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

void AppendBigEndian(Payload& payload, uint32_t value, size_t size) {
  // Only the low size bytes are written, so 0x12345 with size 1 gives 0x45.
  for (size_t i = size; i > 0; --i) payload.push_back(uint8_t(value >> (8 * (i - 1))));
}

Payload UeiValueReply(uint8_t command, uint8_t option, uint8_t index, UeiKind kind, uint32_t value) {
  Payload payload{command, option, index};
  AppendBigEndian(payload, value, UeiValueSize(kind));
  return payload;
}

Payload UeiSetReply(uint8_t command, uint8_t option, uint8_t index) {
  return {command, uint8_t(option | ueiREPLY_SET), index};
}

Payload UeiErrorReply(uint8_t command, uint8_t optionByte, uint8_t index, uint8_t code, bool truncated) {
  Payload payload{command, optionByte, uint8_t(index | ueiINDEX_ERROR)};
  // The code follows the marked index byte.
  if (!truncated) payload.push_back(code);
  return payload;
}

std::vector<Payload> UeiBytesPackets(uint8_t command, uint8_t optionByte, uint8_t indexByte,
                                     const std::vector<uint8_t>& bytes) {
  std::vector<Payload> packets;
  size_t at = 0;
  size_t counter = 0;
  // A do-while, so an empty value still yields one packet.
  do {
    // For example, 50 bytes at up to 24 a packet go out as 24, 24 and 2.
    const size_t chunk = std::min<size_t>(ueiBYTES_PER_PACKET, bytes.size() - at);
    Payload payload{command, optionByte, indexByte};
    payload.insert(payload.end(), bytes.begin() + long(at), bytes.begin() + long(at + chunk));
    at += chunk;
    const bool more = at < bytes.size();
    // The counter keeps growing and is masked here, so packet 128 is numbered 0 again.
    payload.push_back(uint8_t((counter & ueiBYTES_SEQUENCE_MASK) | (more ? ueiBYTES_CONTINUE : 0)));
    packets.push_back(std::move(payload));
    ++counter;
  } while (at < bytes.size());
  return packets;
}

}  // namespace modulesim
