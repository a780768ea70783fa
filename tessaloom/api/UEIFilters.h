#pragma once
// Decoding of UEI replies as they wait in a link's receive queue. Each filter answers non-zero
// for the reply it was looking for and fills in what the reply carries; anything else stays
// queued for whoever waits for it.
#include <cstdint>

#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"

namespace Marlovex {
namespace Tessaloom {

// The value type of a reply whose size fits none of the single-value layouts.
constexpr ueiType kUEIUndecoded = static_cast<ueiType>(0xFF);

// Reference: the uei record naming module, command, option and index. A match stores the value
// and its type, or (error reply) the index byte and the error code in byteVal.
int sUEIFilter(const aPacket* packet, void* reference);

// One reply of a multi-packet bytes value.
struct UEIBytesReply {
  uint8_t module = 0;
  uint8_t command = 0;
  uint8_t option = 0;
  uint8_t index = 0;
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t received = 0;
  uint8_t expected = 0;  // sequence number of the packet wanted next
  bool more = false;     // the last packet taken said more follows
  bool error = false;    // an error reply, or the value does not fit the buffer
  uint8_t code = 0;
};

// Reference: a UEIBytesReply. Takes the expected packet of the value (appending its data) or an
// error reply; packets out of sequence stay queued.
int sUEIBytesFilter(const aPacket* packet, void* reference);

}  // namespace Tessaloom
}  // namespace Marlovex
