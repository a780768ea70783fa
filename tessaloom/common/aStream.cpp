/*
 * Wraps caller-supplied transport callbacks and their reference in a validated handle, and puts a
 * growable push-back ring in front of get. Reads take ring bytes first and call the transport's
 * get only when the ring is empty. A read that meets aErrNotReady puts what it gathered back into
 * the ring, so a later call sees the same bytes in order. Writes use the block write for more than
 * one byte and put for single bytes. Record and C-string helpers build on these read and write
 * paths, and the file streams bind the callbacks to aFile handles.
 */
#include "tessaloom/common/aStream.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "tessaloom/unix/aFile.h"

// Stamped into every live stream and cleared on destroy; valid() rejects any handle that does not
// carry it.
constexpr uint16_t aSTREAM_VALIDITY = 0x4321;
// The ring is allocated in steps of this many bytes, both on the first push-back and each time it
// grows.
constexpr size_t aSTREAM_RING_STEP = 512;

// Holds the callbacks, the reference passed back to each of them, and the ring. head is the next
// byte to hand out, tail is the next free slot, and count is the number of bytes between them.
struct aStream {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc del;
  aStreamWaitProc wait;
  aStreamTryWriteProc tryWrite;
  aStreamPeerClosesProc peerCloses;
  bool anyReader;
  void* reference;
  uint8_t* ring;
  // Read by a wait that may run beside the reader (see aStream.h), so atomic.
  std::atomic<uint32_t> count;
  size_t capacity;
  size_t head;
  size_t tail;
  uint16_t validity;
};

namespace {

bool valid(const aStream* s) { return s != nullptr && s->validity == aSTREAM_VALIDITY; }

// Pops the oldest pushed-back byte. Answers false when the ring holds none, including before it
// was ever allocated, since count starts at zero.
bool take_buffered(aStream* s, uint8_t* byte) {
  if (s->count == 0) return false;
  *byte = s->ring[s->head];
  s->head = (s->head + 1) % s->capacity;
  --s->count;
  return true;
}

// The transport is called only when the ring is empty, so an aErrNotReady from it always finds the
// ring empty. Pushing the gathered bytes back then restores their original order.
aErr get_one(aStream* s, uint8_t* byte) {
  if (take_buffered(s, byte)) return aErrNone;
  return s->get(byte, s->reference);
}

// Appends in order and stops at the first failure (allocation); the bytes after that point are
// lost.
aErr push_back_all(aStream* s, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const aErr err = aStreamBufferChar(s, bytes[i]);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// One-byte get that sees the ring first, as record reads do.
aErr read_one(aStream* s, uint8_t* byte) { return aStream_Read(s, byte, 1); }

}  // namespace

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                          void* reference) {
  auto* s = new (std::nothrow) aStream{};
  if (s == nullptr) return nullptr;
  s->get = get;
  s->put = put;
  s->write = write;
  s->del = del;
  s->reference = reference;
  s->validity = aSTREAM_VALIDITY;
  return s;
}

// The caller's handle is cleared before validation, so it is null afterwards even when the call
// fails with aErrParam.
aErr aStream_Destroy(aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  aStream* s = *stream;
  *stream = nullptr;
  if (!valid(s)) return aErrParam;
  // The delete callback's result is what this returns; the ring and the handle are freed whatever
  // it answers.
  const aErr result = s->del != nullptr ? s->del(s->reference) : aErrNone;
  delete[] s->ring;
  s->validity = 0;
  delete s;
  return result;
}

aErr aStream_SetWait(aStreamRef s, aStreamWaitProc wait) {
  if (!valid(s)) return aErrParam;
  s->wait = wait;
  return aErrNone;
}

bool aStream_CanWait(aStreamRef s) { return valid(s) && s->wait != nullptr; }

aErr aStream_Wait(aStreamRef s, int wake, int timeoutMs) {
  if (!valid(s)) return aErrParam;
  // Bytes already pushed back are readable now, so there is no need to sleep.
  if (s->count > 0) return aErrNone;
  return s->wait != nullptr ? s->wait(wake, timeoutMs, s->reference) : aErrMode;
}

aErr aStream_SetAnyReader(aStreamRef s, bool any) {
  if (!valid(s)) return aErrParam;
  s->anyReader = any;
  return aErrNone;
}

bool aStream_AnyReader(aStreamRef s) { return valid(s) && s->anyReader; }

aErr aStream_SetTryWrite(aStreamRef s, aStreamTryWriteProc tryWrite) {
  if (!valid(s)) return aErrParam;
  s->tryWrite = tryWrite;
  return aErrNone;
}

aErr aStream_TryWrite(aStreamRef s, const uint8_t* data, size_t length) {
  if (!valid(s) || data == nullptr) return aErrParam;
  return s->tryWrite != nullptr ? s->tryWrite(data, length, s->reference) : aErrMode;
}

aErr aStream_SetPeerCloses(aStreamRef s, aStreamPeerClosesProc peerCloses) {
  if (!valid(s)) return aErrParam;
  s->peerCloses = peerCloses;
  return aErrNone;
}

uint32_t aStream_PeerCloses(aStreamRef s) {
  return valid(s) && s->peerCloses != nullptr ? s->peerCloses(s->reference) : 0;
}

size_t aStream_RingCapacity(aStreamRef stream) { return valid(stream) ? stream->capacity : 0; }

aErr aStreamBufferChar(aStreamRef s, uint8_t byte) {
  if (!valid(s)) return aErrParam;
  // Allocated on the first push-back only, so a stream that never pushes back keeps capacity 0.
  if (s->ring == nullptr) {
    s->ring = new (std::nothrow) uint8_t[aSTREAM_RING_STEP];
    if (s->ring == nullptr) return aErrMemory;
    s->capacity = aSTREAM_RING_STEP;
    s->count = 0;
    s->head = 0;
    s->tail = 0;
  }
  // The ring keeps one slot free and grows once count reaches capacity − 1. E.g. at capacity 512
  // holding 511 bytes, a push allocates 1024 and copies the 511 bytes, unwrapped from head, into
  // slots 0–510. It then sets head 0 and tail 511 and stores the new byte at slot 511.
  if (s->count >= s->capacity - 1) {
    const size_t grown = s->capacity + aSTREAM_RING_STEP;
    auto* bigger = new (std::nothrow) uint8_t[grown];
    if (bigger == nullptr) return aErrMemory;
    for (size_t i = 0; i < s->count; ++i) bigger[i] = s->ring[(s->head + i) % s->capacity];
    delete[] s->ring;
    s->ring = bigger;
    s->head = 0;
    s->tail = s->count;
    s->capacity = grown;
  }
  s->ring[s->tail] = byte;
  s->tail = (s->tail + 1) % s->capacity;
  ++s->count;
  return aErrNone;
}

aErr aStream_Read(aStreamRef s, uint8_t* destination, size_t length) {
  if (!valid(s) || destination == nullptr) return aErrParam;
  if (s->get == nullptr) return aErrMode;
  // A single byte needs no temporary block; the link engine reads this way all the time.
  uint8_t one;
  std::unique_ptr<uint8_t[]> block;
  uint8_t* gathered = &one;
  if (length > 1) {
    block.reset(new (std::nothrow) uint8_t[length]);
    if (!block) return aErrResource;
    gathered = block.get();
  }
  size_t n = 0;
  aErr err = aErrNone;
  while (n < length) {
    err = get_one(s, &gathered[n]);
    if (err != aErrNone) break;
    ++n;
  }
  // On aErrEOF the bytes gathered before the end are still copied into destination, and aErrEOF is
  // returned.
  if (err == aErrNone || err == aErrEOF) {
    std::memcpy(destination, gathered, n);
    return err;
  }
  // destination is left untouched here; the gathered bytes go back to the ring, so the next read
  // starts with them.
  if (err == aErrNotReady) {
    const aErr pushed = push_back_all(s, gathered, n);
    return pushed != aErrNone ? pushed : aErrNotReady;
  }
  // Other failures discard the gathered bytes and leave destination untouched.
  return err;
}

aErr aStream_Write(aStreamRef s, const uint8_t* data, size_t length) {
  if (!valid(s) || data == nullptr) return aErrParam;
  if (s->write == nullptr && s->put == nullptr) return aErrMode;
  // A stream with write sends blocks of more than one byte through it. Single bytes go through put
  // when it exists. A stream with only write uses write for every length, 0 and 1 included.
  if (s->write != nullptr && length > 1) return s->write(data, length, s->reference);
  if (s->put == nullptr) return s->write(data, length, s->reference);
  // Stops at the first failing put; the bytes before it have already gone out.
  for (size_t i = 0; i < length; ++i) {
    const aErr err = s->put(&data[i], s->reference);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// Reads byte by byte until the whole terminator has been seen or maximum bytes are stored;
// terminator bytes are never stored. E.g. with terminator "\r\n" and input "ab\r\n", 'a' and 'b'
// are stored, '\r' and '\n' advance matched to 2, and the result is n 2 with aErrNone.
aErr aStream_ReadRecord(aStreamRef s, uint8_t* destination, size_t* length, size_t maximum, const uint8_t* terminator,
                        size_t terminatorLength) {
  if (!valid(s) || destination == nullptr || terminator == nullptr || terminatorLength == 0) return aErrParam;
  // At least one byte is allocated, so maximum 0 still yields a valid buffer; the loop then exits
  // at once with n 0.
  std::unique_ptr<uint8_t[]> stored(new (std::nothrow) uint8_t[maximum > 0 ? maximum : 1]);
  if (!stored) return aErrResource;
  size_t n = 0;
  size_t matched = 0;
  aErr result = aErrNone;
  for (;;) {
    if (n >= maximum) break;  // a record of maximum length comes back without a terminator
    uint8_t byte = 0;
    const aErr err = read_one(s, &byte);
    // End of input after some bytes yields those bytes as a record with aErrNone; only an empty
    // record reports aErrEOF.
    if (err == aErrEOF) {
      result = n > 0 ? aErrNone : aErrEOF;
      break;
    }
    if (err == aErrNotReady) {
      // read_one pushes back nothing of its own for a single byte, so only the stored record bytes
      // return to the ring. The next call then starts the record over.
      const aErr pushed = push_back_all(s, stored.get(), n);
      return pushed != aErrNone ? pushed : aErrNotReady;
    }
    if (err != aErrNone) return err;
    if (byte == terminator[matched]) {
      if (++matched == terminatorLength) break;
      continue;
    }
    stored[n++] = byte;
  }
  std::memcpy(destination, stored.get(), n);
  if (length != nullptr) *length = n;
  return result;
}

aErr aStream_WriteRecord(aStreamRef s, const uint8_t* data, size_t length, const uint8_t* terminator,
                         size_t terminatorLength) {
  if (!valid(s) || data == nullptr || terminator == nullptr || terminatorLength == 0) return aErrParam;
  const aErr err = aStream_Write(s, data, length);
  return err != aErrNone ? err : aStream_Write(s, terminator, terminatorLength);
}

// size includes room for the trailing zero. With size 8, at most 7 bytes are read and the zero
// goes at destination[n], index 7 at most. The string is terminated only when aErrNone is
// returned.
aErr aStream_ReadCString(aStreamRef s, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return aErrParam;
  const uint8_t zero = 0;
  size_t n = 0;
  const aErr err = aStream_ReadRecord(s, reinterpret_cast<uint8_t*>(destination), &n, size - 1, &zero, 1);
  if (err == aErrNone) destination[n] = '\0';
  return err;
}

aErr aStream_WriteCString(aStreamRef s, const char* text) {
  if (text == nullptr) return aErrParam;
  // The +1 sends the string's trailing zero, which is the terminator aStream_ReadCString stops at.
  return aStream_Write(s, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef s, char* destination, size_t size, const char* terminator) {
  if (destination == nullptr || size == 0 || terminator == nullptr) return aErrParam;
  size_t n = 0;
  const aErr err = aStream_ReadRecord(s, reinterpret_cast<uint8_t*>(destination), &n, size - 1,
                                      reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator));
  if (err == aErrNone) destination[n] = '\0';
  return err;
}

aErr aStream_WriteCStringRecord(aStreamRef s, const char* text, const char* terminator) {
  if (text == nullptr || terminator == nullptr) return aErrParam;
  // The terminator is sent together with its own trailing zero (strlen + 1).
  return aStream_WriteRecord(s, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                             reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator) + 1);
}

// Copies until the source reports aErrEOF, which counts as success. It calls the source's get
// directly, so bytes in the source's push-back ring are not forwarded. It needs the destination's
// put even when a block write exists. Any other get or put code, aErrNotReady included, ends the
// copy and is returned.
aErr aStream_Flush(aStreamRef source, aStreamRef destination) {
  if (!valid(source) || !valid(destination)) return aErrParam;
  if (source->get == nullptr || destination->put == nullptr) return aErrMode;
  for (;;) {
    uint8_t byte = 0;
    const aErr got = source->get(&byte, source->reference);
    if (got == aErrEOF) return aErrNone;
    if (got != aErrNone) return got;
    const aErr put = destination->put(&byte, destination->reference);
    if (put != aErrNone) return put;
  }
}

namespace {

aErr file_get(uint8_t* byte, void* reference) {
  if (reference == nullptr) return aErrIO;
  return aFile_Read(static_cast<aFileHandle>(reference), byte, 1, nullptr);
}

aErr file_write(const uint8_t* data, size_t length, void* reference) {
  if (reference == nullptr) return aErrIO;
  // Any aFile failure is reported as aErrIO.
  return aFile_Write(static_cast<aFileHandle>(reference), data, length, nullptr) == aErrNone ? aErrNone : aErrIO;
}

aErr file_put(const uint8_t* byte, void* reference) { return file_write(byte, 1, reference); }

// Closes the handle held as the stream's reference; its result becomes what aStream_Destroy
// answers.
aErr file_delete(void* reference) {
  auto handle = static_cast<aFileHandle>(reference);
  return aFile_Close(&handle);
}

aErr make_file_stream(const char* path, uint32_t mode, aStreamRef* stream) {
  // Null arguments and open failures both report aErrResource.
  if (path == nullptr || stream == nullptr) return aErrResource;
  aFileHandle file = aFile_Open(path, mode);
  if (file == nullptr) return aErrResource;
  // Read mode gives a get-only stream. Any other mode gives put and write with no get, so
  // aStream_Read on such a stream answers aErrMode.
  aStreamRef s = mode == aFileModeRead ? aStream_Create(file_get, nullptr, nullptr, file_delete, file)
                                       : aStream_Create(nullptr, file_put, file_write, file_delete, file);
  // Until the stream exists nothing owns the file, so it is closed here; after that, file_delete
  // closes it on destroy.
  if (s == nullptr) {
    aFile_Close(&file);
    return aErrResource;
  }
  *stream = s;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream) {
  return make_file_stream(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream) {
  return make_file_stream(path, aFileModeWrite, stream);
}
