/*
 * Turns a byte transport into a packet stream. Written bytes build up a packet. Each complete
 * packet gets a CRC-8, is COBS-encoded and is sent with a zero delimiter in one transport write.
 * Reads gather transport bytes up to a zero, decode them, check the length byte and the CRC, and
 * then hand out the frame one byte per get, without the CRC. get uses only the receive fields and
 * write only the transmit fields. Every entry point first checks the validity mark, which delete
 * clears.
 */
#include "tessaloom/common/aCOBSStream.h"

#include <new>

#include "tessaloom/common/aCOBS.h"
#include "tessaloom/common/aPacket.h"

namespace {

constexpr uint16_t kCobsValidity = 0xC0B5;

struct CobsRecord {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc del;
  aStreamWaitProc wait;
  void* reference;
  uint16_t validity;
  // Receive side, touched only by the reading thread.
  uint8_t receive[aCOBS_MAX_ENCODED_FRAME];
  size_t receiveCount;
  bool overflow;  // more encoded bytes than any valid frame has
  // Non-zero while receive holds a checked frame, handed out from readIndex up to receiveCount.
  uint8_t frameReady;
  size_t readIndex;
  // Transmit side, touched only by the writing thread.
  aPacket* accumulator;
  uint8_t transmit[aCOBS_MAX_ENCODED_FRAME + 8];
  size_t transmitLength;
};

bool valid(const CobsRecord* r) { return r != nullptr && r->validity == kCobsValidity; }

void reset_receive(CobsRecord* r) {
  r->receiveCount = 0;
  r->overflow = false;
  r->frameReady = 0;
  r->readIndex = 0;
}

aErr cobs_get(uint8_t* byte, void* reference) {
  auto* r = static_cast<CobsRecord*>(reference);
  if (!valid(r)) return aErrParam;
  // While a frame is ready, get serves its bytes without reading the transport. After the last
  // byte the state is reset for the next frame.
  if (r->frameReady) {
    *byte = r->receive[r->readIndex++];
    if (r->readIndex >= r->receiveCount) reset_receive(r);
    return aErrNone;
  }
  uint8_t in = 0;
  if (r->get == nullptr) return aErrNotReady;
  const aErr got = r->get(&in, r->reference);
  // A transport that is gone says so; everything else is "nothing yet".
  if (got == aErrIO || got == aErrConnection) return got;
  if (got != aErrNone) return aErrNotReady;
  if (in != 0) {
    if (r->receiveCount < sizeof r->receive)
      r->receive[r->receiveCount++] = in;
    else
      r->overflow = true;
    return aErrNotReady;
  }
  // A zero with no bytes before it, such as two zeros in a row, ends no frame and is passed over.
  if (r->receiveCount == 0 && !r->overflow) return aErrNotReady;
  const bool overflowed = r->overflow;
  const size_t n = overflowed ? 0 : cobs_decode_inplace(r->receive, r->receiveCount);
  reset_receive(r);
  // The decoded frame must be address, length, data and CRC. For 4 data bytes, receive[1] is 4 and
  // n must be 7, with byte 6 the CRC of bytes 0 to 5. An overflowed frame is dropped without being
  // decoded.
  if (overflowed || n <= 2 || size_t{r->receive[1]} + 3 != n || r->receive[n - 1] != crc8_create(r->receive, n - 1))
    return aErrPacket;
  r->frameReady = 1;
  // n - 1 leaves out the CRC, so only the address, length and data are handed out.
  r->receiveCount = n - 1;
  r->readIndex = 0;
  // A frame that has just been checked still answers aErrNotReady; its first byte comes on the
  // next get.
  return aErrNotReady;
}

aErr cobs_write(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<CobsRecord*>(reference);
  if (!valid(r)) return aErrParam;
  aErr result = aErrNone;
  for (size_t i = 0; i < length; ++i) {
    if (aPacket_AddByte(r->accumulator, data[i]) != aErrNone) {
      // Start clean, so one bad byte cannot shift every frame after it.
      aPacket_Reset(r->accumulator);
      continue;
    }
    if (!aPacket_IsComplete(r->accumulator)) continue;
    uint32_t size = 0;
    aPacket_GetBytes(r->accumulator, r->transmit, aPACKET_MAX_WIRE, &size);
    aPacket_Reset(r->accumulator);
    // The CRC covers the packet's wire bytes and goes right after them, before the encoding.
    r->transmit[size] = crc8_create(r->transmit, size);
    const size_t encoded = cobs_encode_inplace(r->transmit, size + 1);
    r->transmit[encoded] = 0;
    r->transmitLength = encoded + 1;
    // With no write procedure, the frame is built and dropped. The loop goes on with the remaining
    // bytes, and the call ends with aErrMode.
    if (r->write == nullptr) {
      result = aErrMode;
      continue;
    }
    const aErr sent = r->write(r->transmit, r->transmitLength, r->reference);
    // A later successful write does not clear an earlier error, so the call reports the last
    // failure.
    if (sent != aErrNone) result = sent;
  }
  return result;
}

aErr cobs_put(const uint8_t* byte, void* reference) {
  auto* r = static_cast<CobsRecord*>(reference);
  if (!valid(r)) return aErrParam;
  return r->put != nullptr ? r->put(byte, r->reference) : aErrMode;
}

// A decoded frame is there at once; else the transport waits.
aErr cobs_wait(int wake, int timeoutMs, void* reference) {
  auto* r = static_cast<CobsRecord*>(reference);
  if (!valid(r)) return aErrParam;
  if (r->frameReady) return aErrNone;
  return r->wait != nullptr ? r->wait(wake, timeoutMs, r->reference) : aErrMode;
}

aErr cobs_delete(void* reference) {
  auto* r = static_cast<CobsRecord*>(reference);
  if (!valid(r)) return aErrParam;
  // The transport's own delete runs first, and its result is what is returned.
  const aErr result = r->del != nullptr ? r->del(r->reference) : aErrNone;
  aPacket_Destroy(&r->accumulator);
  r->validity = 0;
  delete r;
  return result;
}

}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* reference, aStreamRef* stream) {
  return aStream_CreateCobsEncodingWaiting(get, put, write, del, nullptr, reference, stream);
}

aErr aStream_CreateCobsEncodingWaiting(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                       aStreamDeleteProc del, aStreamWaitProc wait, void* reference,
                                       aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  auto* r = new (std::nothrow) CobsRecord{};
  if (r == nullptr) return aErrMemory;
  r->get = get;
  r->put = put;
  r->write = write;
  r->del = del;
  r->wait = wait;
  r->reference = reference;
  r->validity = kCobsValidity;
  r->accumulator = aPacket_Create();
  *stream = r->accumulator != nullptr ? aStream_Create(cobs_get, cobs_put, cobs_write, cobs_delete, r) : nullptr;
  // cobs_wait is installed only when the transport can wait.
  if (*stream != nullptr && wait != nullptr) aStream_SetWait(*stream, cobs_wait);
  // If the accumulator or the stream could not be made, the record is freed here and *stream stays
  // null.
  if (*stream == nullptr) {
    aPacket_Destroy(&r->accumulator);
    delete r;
    return aErrResource;
  }
  return aErrNone;
}
