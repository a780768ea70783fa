// Arbitrary bytes as a discovery reply datagram, and as packets through the UEI reply decoders
// and the stream sample decoder.
#include <cstdint>
#include <cstring>

#include "tessaloom/api/Link.h"
#include "tessaloom/api/UEIFilters.h"
#include "tessaloom/common/aDiscovery.h"

using Marlovex::Tessaloom::Link;
using Marlovex::Tessaloom::UEIBytesReply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linkSpec specifier;
  aDiscovery_ParseModuleReply(data, size, 0x0100007F, &specifier);
  if (size < 2) return 0;

  // The first two bytes pick what the decoders look for; the rest is the packet's payload.
  aPacket* packet = aPacket_CreateWithData(4, static_cast<uint32_t>(size - 2 > 28 ? 28 : size - 2), data + 2);
  if (packet == nullptr) return 0;
  uei record{};
  record.module = 4;
  record.command = data[0];
  record.option = data[1];
  record.index = static_cast<uint8_t>(data[1] & ueiINDEX_MASK);
  Marlovex::Tessaloom::sUEIFilter(packet, &record);

  uint8_t buffer[40];
  UEIBytesReply reply;
  reply.module = 4;
  reply.command = data[0];
  reply.option = data[1];
  reply.index = static_cast<uint8_t>(data[1] & ueiINDEX_MASK);
  reply.buffer = buffer;
  reply.capacity = static_cast<uint32_t>(data[1] % sizeof buffer);
  reply.received = reply.capacity / 2;
  for (int i = 0; i < 3; ++i) {
    if (Marlovex::Tessaloom::sUEIBytesFilter(packet, &reply) == 0 || reply.error) break;
    reply.expected = static_cast<uint8_t>(reply.expected + 1);
  }

  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  Link::getStreamSample(packet, &timestamp, &value, &subindex);
  Link::isStreamSample(packet);
  aPacket_Destroy(&packet);
  return 0;
}
