/*
 * Sends I2C reads, writes and pull-up switching as raw command packets that start with the
 * entity's class and index. Each then waits for a reply that begins with an echo of the request
 * and checks that reply's status byte. A set high bit there marks a failure, and the low seven
 * bits are returned as the aErr, with zero becoming aErrUnknown. The speed is held on the host
 * only and rides as the fifth byte of every read and write request.
 */
#include "tessaloom/api/I2CClass.h"

#include <algorithm>
#include <cstring>

namespace Marlovex {
namespace Tessaloom {

namespace {

constexpr uint8_t kStatusAt = 4;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kPullupAddress = 1;

}  // namespace

aErr I2CClass::transfer(const uint8_t* request, uint8_t length, uint8_t prefixLength, uint8_t* reply,
                        uint8_t* replyLength) {
  // request[0] goes out as the command byte, so one byte less of payload follows it.
  aErr err = sendPacket(request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (err != aErrNone) return err;
  *replyLength = prefixLength;
  // The reply must begin with the first prefixLength request bytes; on return replyLength holds
  // its payload length.
  err = receivePacket(request, replyLength, reply, aPACKET_MAX_DATA);
  if (err != aErrNone) return err;
  // The status byte sits at offset 4, so at least five bytes are needed before it can be read.
  if (*replyLength <= kStatusAt) return aErrPacket;
  const uint8_t status = reply[kStatusAt];
  if ((status & kStatusFailed) != 0) {
    const uint8_t code = status & 0x7F;
    return code == aErrNone ? aErrUnknown : static_cast<aErr>(code);
  }
  return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* bytes) {
  if (length > kMaxTransfer) return aErrSize;
  if (length > 0 && bytes == nullptr) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {kClass, getIndex(), address, length, speed};
  if (length > 0) std::memcpy(request + 5, bytes, length);
  // The reply echoes class, index and address, then a zero count.
  const uint8_t prefix[] = {kClass, getIndex(), address, 0};
  aErr err = sendPacket(request[0], static_cast<uint8_t>(4 + length), request + 1);
  if (err != aErrNone) return err;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = sizeof prefix;
  err = receivePacket(prefix, &n, reply, sizeof reply);
  if (err != aErrNone) return err;
  if (n <= kStatusAt) return aErrPacket;
  if ((reply[kStatusAt] & kStatusFailed) != 0) {
    const uint8_t code = reply[kStatusAt] & 0x7F;
    return code == aErrNone ? aErrUnknown : static_cast<aErr>(code);
  }
  return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > kMaxTransfer) return aErrSize;
  if (length > 0 && buffer == nullptr) return aErrParam;
  const uint8_t request[] = {kClass, getIndex(), static_cast<uint8_t>(address + 1), length, speed};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  const aErr err = transfer(request, sizeof request, 3, reply, &n);
  if (err != aErrNone) return err;
  // The module's count is a claim; what the packet holds and what was asked for bound the copy.
  const size_t held = n - 5u;
  const size_t copied = std::min<size_t>({reply[3], held, length});
  if (copied > 0) std::memcpy(buffer, reply + 5, copied);
  return aErrNone;
}

aErr I2CClass::setPullup(bool on) {
  const uint8_t request[] = {kClass, getIndex(), kPullupAddress, static_cast<uint8_t>(on ? 1 : 0)};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  return transfer(request, sizeof request, 3, reply, &n);
}

aErr I2CClass::setSpeed(uint8_t value) {
  if (value > kMaxSpeed) return aErrParam;
  speed = value;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* value) const {
  if (value == nullptr) return aErrParam;
  *value = speed;
  return aErrNone;
}

}  // namespace Tessaloom
}  // namespace Marlovex
