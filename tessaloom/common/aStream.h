#pragma once
// The byte stream: up to four transport operations and their reference, plus a push-back
// ring that lets a read which cannot be completed be undone. Every transport produces one.
//
// What every transport's operations promise (the link engine, the boot-loader clients and the
// sharing server are written against this, not against any one transport):
//
// get (one byte) — called by one reading thread only, possibly while another thread is inside
//   write or put on the same stream. A stream marked with aStream_SetAnyReader may instead be
//   read (get and wait) by any one thread at a time, each handing over through a lock of the
//   caller's: a link then lets a caller awaiting a reply read it itself.
//     aErrNone      one byte was delivered.
//     aErrNotReady  nothing now; call again. A transport read by a link's receive thread
//                   (socket, packetized serial, COBS, USB, sharing client) first waits in the
//                   kernel for a bounded time (tens of milliseconds, at most a second) so
//                   that a reader calling again at once costs next to nothing; the plain serial
//                   stream of the boot-loader clients answers at once.
//     aErrEOF       the source is exhausted (files). A socket never answers it: a peer that
//                   closed its end reads as aErrNotReady while the stream connects again (at
//                   most every 100 ms), since a module closes when it restarts. The close is
//                   told apart through the peer-closes query below.
//     aErrIO, aErrConnection and other codes
//                   the transport failed or is gone (a reset peer that could not be reached
//                   again, a serial port that hung up); the reader should back off before it
//                   tries again. The bytes of a partial multi-byte read are dropped.
// put (one byte), write (a block) — called by one writer at a time (a link's send lock
//   serialises its send thread and the callers that write their own packets), possibly while
//   the reading thread is inside get. They may block, but only for a bounded time (a socket
//   retries a full send buffer ten times, 60 ms apart, and connects within a few seconds).
//     aErrNone      every byte was handed to the transport.
//     aErrTimeout   the transport would not take the bytes in time; none or part of them went
//                   out (a socket then reconnects on next use so the peer never sees half a
//                   block followed by the next one).
//     aErrNotReady  (plain serial stream only) the port took none of the bytes in time; the
//                   caller may write them again.
//     other codes   the write failed; the caller drops what it was writing.
// wait (optional) — called by the reader only (the one reading thread, or on a stream marked
//   with aStream_SetAnyReader whichever thread reads now), when it has nothing left to read. It
//   sleeps in the kernel until a get may deliver a byte (aErrNone), until the wake descriptor
//   given is readable or timeoutMs passed (aErrNotReady; -1 has no limit), or answers the
//   transport's failure. It does not clear the wake descriptor. On a stream marked with
//   aStream_SetAnyReader it may run while another thread reads (a reader about to sleep and a
//   caller that has just taken the reading over): it must then only read the read side's
//   state, as a hint, and at worst come back early. Once its reader has waited
//   this way, the stream's get answers at once instead of waiting itself: the reader's wait
//   is the only one, so a stop or a timer of the reader's is never held up by the transport.
// try-write (optional) — as write, from the same one writer at a time, but it never waits for
//   room or for a connection: a caller's thread writes through it on its own.
//     aErrNone      every byte was handed to the transport.
//     aErrNotReady  none of the bytes went (no room now, no connection, or one that failed): the
//                   caller writes them later through write, which reconnects and retries.
//     other codes   the transport took some bytes and then failed on the rest; the caller drops
//                   what it was writing, as after a failed write.
//   When the transport takes only part of the bytes at once, it finishes them itself within
//   write's bounds: half a packet followed by another would put the peer out of step.
// peer closes (optional) — any thread: how many times the peer ended the connection, closing
//   it in order or resetting it (for a socket, a receive that answered end-of-stream or a
//   reset, or a write that met a reset), since the stream was made. It only grows. A get that
//   meets the end answers aErrNotReady, and the next get connects again; a link's receive
//   thread asks after each get that answered aErrNotReady and reports the module gone (see
//   aLink_GetPeerCloses).
// delete — called once, by the owner, after both threads are done with the stream; it
//   releases the transport and its reference. Its result is what aStream_Destroy answers.
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aError.h"

typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);
typedef aErr (*aStreamWaitProc)(int wake, int timeoutMs, void* reference);
typedef aErr (*aStreamTryWriteProc)(const uint8_t* data, size_t length, void* reference);
typedef uint32_t (*aStreamPeerClosesProc)(void* reference);

struct aStream;
typedef aStream* aStreamRef;

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                          void* reference);
aErr aStream_Destroy(aStreamRef* stream);
// Gives the stream its wait operation; streams made without one cannot wait.
aErr aStream_SetWait(aStreamRef stream, aStreamWaitProc wait);
bool aStream_CanWait(aStreamRef stream);
// As the wait operation, but aErrNone at once when pushed-back bytes are there; aErrMode when
// the stream cannot wait.
aErr aStream_Wait(aStreamRef stream, int wake, int timeoutMs);

// Marks a stream whose get and wait may move between threads (one at a time); false for others.
aErr aStream_SetAnyReader(aStreamRef stream, bool any);
bool aStream_AnyReader(aStreamRef stream);
// Gives the stream its try-write; aStream_TryWrite answers aErrMode for a stream without one.
aErr aStream_SetTryWrite(aStreamRef stream, aStreamTryWriteProc tryWrite);
aErr aStream_TryWrite(aStreamRef stream, const uint8_t* data, size_t length);
// Gives the stream its peer-closes query; aStream_PeerCloses answers 0 for a stream without one.
aErr aStream_SetPeerCloses(aStreamRef stream, aStreamPeerClosesProc peerCloses);
uint32_t aStream_PeerCloses(aStreamRef stream);

// All or nothing: on aErrNotReady the bytes gathered so far go back into the ring.
aErr aStream_Read(aStreamRef stream, uint8_t* destination, size_t length);
aErr aStream_Write(aStreamRef stream, const uint8_t* data, size_t length);
aErr aStreamBufferChar(aStreamRef stream, uint8_t byte);

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* destination, size_t* length, size_t maximum,
                        const uint8_t* terminator, size_t terminatorLength);
aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, size_t length, const uint8_t* terminator,
                         size_t terminatorLength);
aErr aStream_ReadCString(aStreamRef stream, char* destination, size_t size);
aErr aStream_WriteCString(aStreamRef stream, const char* text);
aErr aStream_ReadCStringRecord(aStreamRef stream, char* destination, size_t size, const char* terminator);
aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminator);
aErr aStream_Flush(aStreamRef source, aStreamRef destination);

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream);
aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream);
// address is in network byte order, port in host order.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream);

// Ring capacity in bytes (0 before the first push-back); for tests and diagnostics.
size_t aStream_RingCapacity(aStreamRef stream);
