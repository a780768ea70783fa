/*
 * Matches UEI replies by module address, command, option and index. It then either decodes a
 * single value by the reply's size or appends one packet of a multi-packet bytes value. Returning
 * 0 leaves a packet queued, and returning 1 claims it, error replies included.
 */
#include "tessaloom/api/UEIFilters.h"

#include <cstring>

#include "tessaloom/common/aError.h"

namespace Marlovex {
namespace Tessaloom {

namespace {

constexpr uint8_t kHeader = 3;

bool sameEntity(const aPacket* packet, uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  // Needs all three header bytes. The index is compared after masking, so an error reply for the
  // same entity still matches.
  return packet->address == module && packet->dataSize > 2 && packet->data[0] == command &&
         packet->data[1] == option && (packet->data[2] & ueiINDEX_MASK) == index;
}

}  // namespace

int sUEIFilter(const aPacket* packet, void* reference) {
  auto* record = static_cast<uei*>(reference);
  if (!sameEntity(packet, record->module, record->command, record->option, record->index)) return 0;
  const uint8_t* v = packet->data + kHeader;
  if ((packet->data[2] & ueiINDEX_ERROR) != 0) {
    // Kept whole, error flag included, so the caller can tell an error reply from a value.
    record->index = packet->data[2];
    // A reply cut short carries no code; 0 then reads as "no success" to the caller.
    record->value.byteVal = packet->dataSize > kHeader ? v[0] : 0;
    return 1;
  }
  // Size 3 is the bare header, and sizes 4, 5 and 7 add one, two or four value bytes; any other
  // size, such as 6, is left undecoded.
  switch (packet->dataSize) {
    case 3:
      record->valueType = UEI_VOID;
      break;
    case 4:
      record->valueType = UEI_BYTE;
      record->value.byteVal = v[0];
      break;
    case 5:
      record->valueType = UEI_SHORT;
      record->value.shortVal = aUEI_RetrieveShort(v);
      break;
    case 7:
      record->valueType = UEI_INT;
      record->value.intVal = aUEI_RetrieveInt(v);
      break;
    default:
      record->valueType = kUEIUndecoded;
      break;
  }
  return 1;
}

int sUEIBytesFilter(const aPacket* packet, void* reference) {
  auto* reply = static_cast<UEIBytesReply*>(reference);
  if (!sameEntity(packet, reply->module, reply->command, reply->option, reply->index)) return 0;
  if ((packet->data[2] & ueiINDEX_ERROR) != 0) {
    reply->error = true;
    reply->code = packet->dataSize > kHeader ? packet->data[kHeader] : 0;
    return 1;
  }
  // Header and sequence byte at least; the data are what lies between them.
  if (packet->dataSize < kHeader + 1) return 0;
  const uint8_t last = packet->data[packet->dataSize - 1];
  if ((last & ueiBYTES_SEQUENCE_MASK) != (reply->expected & ueiBYTES_SEQUENCE_MASK)) return 0;
  // E.g. a dataSize of 10 gives 6 data bytes between the 3-byte header and the sequence byte.
  const uint32_t length = packet->dataSize - kHeader - 1u;
  // received never exceeds capacity, because data are only appended when they fit, so this
  // subtraction cannot wrap. A value too big for the buffer is claimed as an error rather than
  // left queued.
  if (length > reply->capacity - reply->received) {
    reply->error = true;
    reply->code = aErrMemory;
    return 1;
  }
  if (length > 0) std::memcpy(reply->buffer + reply->received, packet->data + kHeader, length);
  reply->received += length;
  reply->more = (last & ueiBYTES_CONTINUE) != 0;
  return 1;
}

}  // namespace Tessaloom
}  // namespace Marlovex
