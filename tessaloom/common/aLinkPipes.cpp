// The two threads of a running link. The receive pipe reads the stream a byte at a time,
// keeps the link in step with the module, answers heartbeats and queues what callers get;
// the send pipe writes what callers queue. Callers also write their own packets under the
// send lock when nothing is queued: a run of them (aLink_PutPackets) with the stream's bounded
// write, a single one (aLink_PutPacket) only if the lock is free and the stream takes it
// without waiting (try-write), so a put still never waits for the wire.
//
// Reading moves too. On a stream any thread may read, a caller awaiting a reply on a link in
// step reads the stream itself under the read lock (sFetchForCaller), handling every byte as
// the receive pipe would; the first such caller signals the receive pipe, which then sleeps on
// the wake descriptor alone and looks every kCallerTickMs whether callers still read. So a
// reply wakes the caller that waits for it, and nobody else.
//
// An orderly close by the module (counted by the stream) makes the link report itself gone at
// once: status LINK_IO_ERROR until a handshake over the next connection succeeds.
//
// The receive pipe sleeps in the stream's wait until a byte comes, the link's wake descriptor
// is signalled (a stop, a handshake to begin, a caller taking the stream over), or, only while
// the link is syncing, the handshake's next restart is due. The send pipe sleeps on its queue
// until a packet comes or a stop interrupts the wait (the interrupt stays set until a wait
// takes it, so a stop between the run-flag check and the wait still counts). A stream that
// cannot wait (a caller's own) is read as before: its get waits a bounded time itself.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aLinkRecord.h"
#include "tessaloom/unix/aTime.h"
#include "tessaloom/unix/aWake.h"

namespace {

enum SyncState : uint32_t {
  kSyncStateSynced = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

constexpr int kMagicPackets = 6;
// Six magic packets go out at most this often, and only once the link has been quiet this
// long: a transport that answers "nothing now" between the bytes of one answer (COBS frames)
// must not restart a handshake that is under way, and a busy link must not be flooded.
constexpr uint64_t kResyncIntervalMs = 100;
constexpr uint64_t kReadErrorPauseMs = 100;
// The send pipe waits for a packet without a limit of its own (the queue caps it at a year).
constexpr uint64_t kSendWaitMs = UINT64_MAX;
constexpr uint32_t kPoolSize = 4096;
constexpr uint32_t kPoolGatherLimit = kPoolSize - aPACKET_MAX_WIRE;
constexpr uint8_t kHeartbeatCommand = 0;
// A caller reading the stream for its reply sleeps on it this long at most at a time, so a
// stop or a handshake that needs the stream back waits no longer than that.
constexpr uint64_t kFetchSliceMs = 20;
constexpr size_t kFetchBytes = 4096;
// While callers read the stream, the receive thread looks this often whether they still do.
constexpr uint64_t kCallerTickMs = 5;

// Read for every byte, so the cheap clock: its few milliseconds of grain do not matter
// against the resync interval.
uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void sStartSync(aLinkRecord* r, uint64_t now) {
  r->status = LINK_SYNCING;
  r->syncState = kSyncStateStart;
  aPacket_Reset(r->rxPacket);
  r->lastSyncStartMs = now;
  aPacket* magic = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, nullptr);
  aErr err = magic != nullptr ? aErrNone : aErrMemory;
  for (int i = 0; i < kMagicPackets && err == aErrNone; ++i) err = aPacketFifo_Put(r->outFifo, magic);
  aPacket_Destroy(&magic);
  if (err == aErrNone) r->syncState = kSyncStateByte1;
}

// Starts over: with six new magic packets once the last ones had their time, else by waiting
// afresh for the answers to those already sent.
void restart_sync(aLinkRecord* r, uint64_t now) {
  if (r->lastSyncStartMs == 0 || now - r->lastSyncStartMs >= kResyncIntervalMs) {
    sStartSync(r, now);
    return;
  }
  r->status = LINK_SYNCING;
  r->syncState = kSyncStateByte1;
  aPacket_Reset(r->rxPacket);
}

// The module answers each magic packet with an empty packet from its own address; two such
// answers in a row put the link in step.
void sSyncByte(aLinkRecord* r, uint8_t byte, uint64_t now) {
  switch (r->syncState) {
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        r->syncByte = byte;
        r->syncState = kSyncStateByte2;
      } else {
        restart_sync(r, now);
      }
      break;
    case kSyncStateByte2: r->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart; break;
    case kSyncStateByte3: r->syncState = byte == r->syncByte ? kSyncStateByte4 : kSyncStateStart; break;
    case kSyncStateByte4:
      if (byte == 0) {
        r->syncState = kSyncStateSynced;
        r->status = LINK_RUNNING;
      } else {
        r->syncState = kSyncStateStart;
      }
      break;
    default: restart_sync(r, now); break;
  }
}

// True when the packet was a heartbeat; it is answered here and never reaches a caller.
bool sHandleHBBackChannel(aLinkRecord* r) {
  const aPacket* p = r->rxPacket;
  if (p->dataSize != 2 || p->data[0] != kHeartbeatCommand || r->hbState >= 2) return false;
  const uint8_t state = p->data[1];
  if (state == 0) r->hbState = 2;
  if (state == 1) r->hbState = 3;
  const uint8_t answer[] = {kHeartbeatCommand, static_cast<uint8_t>(state + 2)};
  aPacket* reply = aPacket_CreateWithData(p->address, sizeof answer, answer);
  if (reply != nullptr && aPacketFifo_PutOwned(r->outFifo, reply) != aErrNone) aPacket_Destroy(&reply);
  r->hbState = 0;
  return true;
}

aErr sHandlePacket(aLinkRecord* r) {
  sLogPacket(r, aPACKETLOG_FROM_MODULE, r->rxPacket);
  bool consumed = false;
  aMutex_Lock(r->userFilterMutex);
  if (r->userFilter != nullptr) consumed = r->userFilter(r->rxPacket, r->userFilterRef) == 1;
  aMutex_Unlock(r->userFilterMutex);
  aErr result = aErrNone;
  if (!consumed && !sHandleHBBackChannel(r)) {
    // The record itself goes to the caller; the next packet is assembled in a new one.
    aPacket* next = aPacket_Create();
    if (next == nullptr) {
      result = aPacketFifo_Put(r->inFifo, r->rxPacket);
    } else if ((result = aPacketFifo_PutOwned(r->inFifo, r->rxPacket)) == aErrNone) {
      r->rxPacket = next;
    } else {
      aPacket_Destroy(&next);
    }
  }
  aPacket_Reset(r->rxPacket);
  return result;
}

// Every write goes through here, so the magic packets are counted where they leave.
uint32_t wire_form(aLinkRecord* r, const aPacket* packet, uint8_t* buffer) {
  if (packet->address == aPACKET_MAGIC_ADDRESS) ++r->magicWritten;
  uint32_t written = 0;
  aPacket_GetBytes(packet, buffer, aPACKET_MAX_WIRE, &written);
  return written;
}

// Writes the packet, with pooling together with what else is queued, in one stream write.
// A failed write is not retried: the packets are dropped.
aErr write_packets(aLinkRecord* r, aPacket* first, uint8_t* buffer) {
  uint32_t length = wire_form(r, first, buffer);
  if (r->pooled) {
    while (length <= kPoolGatherLimit) {
      aPacket* next = aPacketFifo_Get(r->outFifo);
      if (next == nullptr) break;
      length += wire_form(r, next, buffer + length);
      aPacket_Destroy(&next);
    }
  }
  const aErr err = aStream_Write(r->stream, buffer, length);
  sLogPacket(r, aPACKETLOG_TO_MODULE, first);
  return err;
}

// Sleeps in the stream until a byte, the wake descriptor, or the next handshake restart.
void wait_for_input(aLinkRecord* r, bool syncing, uint64_t lastActivity, uint64_t now) {
  int timeout = -1;
  if (syncing) {
    const uint64_t since = now - lastActivity;
    // The clock is coarse: a wait cut short by its grain only comes round once more.
    timeout = since >= kResyncIntervalMs ? 1 : static_cast<int>(kResyncIntervalMs - since) + 1;
  }
  const aErr err = aStream_Wait(r->stream, r->wake, timeout);
  if (err == aErrNotReady) aWake_Clear(r->wake);
}

// A module that closed its end in order is restarting or gone. The link says so before the
// stream tries to connect again (which may wait seconds for a module that is away), throws
// away the half packet of the old connection, and tells the waiters of aLink_AwaitPeerClose.
void note_peer_close(aLinkRecord* r) {
  const uint32_t closes = aStream_PeerCloses(r->stream);
  if (closes == r->streamCloses) return;
  r->streamCloses = closes;
  aPacket_Reset(r->rxPacket);
  if (r->running) r->status = LINK_IO_ERROR;
  {
    std::lock_guard<std::mutex> hold(r->closeLock);
    r->peerCloses.fetch_add(1);
  }
  r->closeSeen.notify_all();
}

// One byte from the module: into the handshake, or into the packet being put together.
void handle_byte(aLinkRecord* r, uint8_t byte, uint64_t now) {
  r->lastByteMs = now;
  if (r->status == LINK_SYNCING) {
    sSyncByte(r, byte, now);
    return;
  }
  if (aPacket_AddByte(r->rxPacket, byte) != aErrNone || (r->rxPacket->address & 1) != 0) {
    restart_sync(r, now);  // out of step: the partial packet is discarded
  } else if (aPacket_IsComplete(r->rxPacket) && sHandlePacket(r) != aErrNone) {
    r->status = LINK_ERROR;
  }
}

// Under readLock: handles the bytes the stream has now, at most `limit` of them; answers the
// code that ended the run (aErrNotReady when nothing more is there, aErrNone when the link
// stops meanwhile or the limit was reached).
aErr take_available(aLinkRecord* r, size_t limit = SIZE_MAX) {
  for (size_t taken = 0; r->running && taken < limit; ++taken) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(r->stream, &byte, 1);
    if (err != aErrNone) return err;
    handle_byte(r, byte, monotonic_ms());
  }
  return aErrNone;
}

// While callers read the stream themselves (sFetchForCaller), the receive thread sleeps on the
// wake descriptor alone and looks every kCallerTickMs whether one still does. It takes the
// stream back when a whole tick passed without a caller's fetch, or at once when the link
// needs it (a stop, a handshake, a failure a caller met, a user filter to run); the caller
// reading then finishes its slice first.
void wait_off_stream(aLinkRecord* r) {
  const uint32_t fetches = r->callerFetches.load();
  const bool woken = aWake_Wait(r->wake, static_cast<int>(kCallerTickMs)) == aErrNone;
  if (woken) aWake_Clear(r->wake);
  const bool needed = !r->running || r->status != LINK_RUNNING || !r->callersRead || r->filtered;
  // A signal that asks for nothing (a caller's taking over, say) is no idle tick.
  if (!needed && (woken || r->callerFetches.load() != fetches)) return;
  std::lock_guard<std::mutex> hold(r->readLock);
  r->callersRead = false;
}

// A failed read: the link says so, and the reader pauses unless stopped or asked to sync.
void pause_after_error(aLinkRecord* r) {
  r->status = LINK_IO_ERROR;
  if (r->wake < 0) {
    aTime_MSSleep(kReadErrorPauseMs);
  } else if (aWake_Wait(r->wake, static_cast<int>(kReadErrorPauseMs)) == aErrNone) {
    aWake_Clear(r->wake);
  }
}

}  // namespace

void* sInPipeProcess(void* record) {
  auto* r = static_cast<aLinkRecord*>(record);
  const bool waits = r->wake >= 0 && aStream_CanWait(r->stream);
  {
    std::lock_guard<std::mutex> hold(r->readLock);
    r->hbState = 0;
    r->syncByte = 1;
    r->syncState = kSyncStateSynced;
    r->lastByteMs = 0;
    r->lastSyncStartMs = 0;
    r->streamCloses = aStream_PeerCloses(r->stream);
    r->callersRead = false;
    // Tells the stream at once that this reader waits, so that not even the first get waits in
    // the transport (a USB read's whole time-out, before the first magic packet could go).
    if (waits) aStream_Wait(r->stream, -1, 0);
  }
  r->in.ready = true;
  r->status = LINK_RUNNING;
  while (r->running) {
    if (r->callersRead) {
      wait_off_stream(r);
      continue;
    }
    aErr err;
    bool syncing = false;
    uint64_t lastActivity = 0, now = 0;
    {
      std::lock_guard<std::mutex> hold(r->readLock);
      err = take_available(r);
      now = monotonic_ms();
      if (err == aErrNotReady) {
        note_peer_close(r);
        const uint32_t status = r->status;
        lastActivity = std::max(r->lastByteMs, r->lastSyncStartMs);
        syncing = status == LINK_SYNCING || status == LINK_IO_ERROR;
        if (syncing && (lastActivity == 0 || now - lastActivity >= kResyncIntervalMs)) {
          sStartSync(r, now);
          lastActivity = now;
        }
      }
    }
    if (err == aErrNotReady) {
      // A caller that took the stream over meanwhile has signalled the wake descriptor: the
      // wait ends at once and the loop leaves the stream to it.
      if (waits && r->running) wait_for_input(r, syncing, lastActivity, now);
    } else if (err != aErrNone) {
      pause_after_error(r);
    }
  }
  return nullptr;
}

bool sFetchForCaller(void* record, uint64_t milliseconds) {
  auto* r = static_cast<aLinkRecord*>(record);
  if (!r->running || r->status != LINK_RUNNING || r->wake < 0) return false;
  std::unique_lock<std::mutex> hold(r->readLock, std::try_to_lock);
  if (!hold.owns_lock() || !r->running || r->status != LINK_RUNNING || r->filtered) return false;
  if (!aStream_AnyReader(r->stream) || !aStream_CanWait(r->stream)) return false;
  r->callerFetches.fetch_add(1);
  // The receive thread leaves the stream to callers from its next wait on (see wait_off_stream).
  if (!r->callersRead.exchange(true)) aWake_Signal(r->wake);
  // Sleeps on the stream itself, as the receive thread would, for one slice at most (a poll
  // that finds bytes there returns at once), then handles what came.
  const int slice = static_cast<int>(std::min<uint64_t>(milliseconds, kFetchSliceMs));
  aErr err = aStream_Wait(r->stream, -1, slice);
  // A module that streams without pause must not keep a caller whose reply is in from its
  // return: the FIFO is looked at between runs.
  if (err == aErrNone) err = take_available(r, kFetchBytes);
  if (err == aErrNotReady) note_peer_close(r);
  // A failed read says so as the receive thread's does, and no caller reads on after it.
  if (err != aErrNone && err != aErrNotReady && r->running) r->status = LINK_IO_ERROR;
  if (r->status != LINK_RUNNING) {
    // A close, a failure or a handshake to begin: the receive thread's business, at once.
    r->callersRead = false;
    aWake_Signal(r->wake);
  }
  return true;
}

bool sWriteDirectMany(aLinkRecord* r, const aPacket* const* packets, size_t count) {
  if (!r->running || !r->out.ready) return false;
  for (size_t i = 0; i < count; ++i)
    if (!aPacket_IsValid(packets[i])) return false;
  std::lock_guard<std::mutex> hold(r->sendLock);
  if (!r->running || aPacketFifo_GetLength(r->outFifo) != 0) return false;
  const uint32_t limit = r->pooled ? kPoolGatherLimit : 0;
  uint8_t buffer[kPoolSize];
  size_t i = 0;
  aErr err = aErrNone;
  while (i < count && err == aErrNone) {
    uint32_t length = 0;
    do {
      length += wire_form(r, packets[i], buffer + length);
      sLogPacket(r, aPACKETLOG_TO_MODULE, packets[i]);
      ++i;
    } while (i < count && length <= limit);
    // A failed write drops the rest, as the send thread drops what it gathered.
    err = aStream_Write(r->stream, buffer, length);
  }
  return true;
}

bool sWriteDirectNow(aLinkRecord* r, const aPacket* packet) {
  if (!r->running || !r->out.ready || !aPacket_IsValid(packet) || packet->dataSize > aPACKET_MAX_DATA) return false;
  // Never waits for the lock: its holder may be inside a write that waits for room.
  std::unique_lock<std::mutex> hold(r->sendLock, std::try_to_lock);
  if (!hold.owns_lock() || !r->running || aPacketFifo_GetLength(r->outFifo) != 0) return false;
  uint8_t buffer[aPACKET_MAX_WIRE];
  uint32_t length = 0;
  aPacket_GetBytes(packet, buffer, sizeof buffer, &length);
  // Nothing went (or the stream cannot try): the send thread writes it, waiting and
  // reconnecting as it may.
  const aErr err = aStream_TryWrite(r->stream, buffer, length);
  if (err == aErrNotReady || err == aErrMode) return false;
  // Another failure dropped it, as a failed write of the send thread does.
  if (packet->address == aPACKET_MAGIC_ADDRESS) ++r->magicWritten;
  sLogPacket(r, aPACKETLOG_TO_MODULE, packet);
  return true;
}

void* sOutPipeProcess(void* record) {
  auto* r = static_cast<aLinkRecord*>(record);
  uint8_t buffer[kPoolSize];
  r->out.ready = true;
  while (r->running) {
    if (!aPacketFifo_AwaitAny(r->outFifo, kSendWaitMs)) continue;
    // Taken under the lock: a caller that finds the queue empty then knows nothing of it is
    // still on its way to the wire.
    std::lock_guard<std::mutex> hold(r->sendLock);
    aPacket* packet = aPacketFifo_Get(r->outFifo);
    if (packet == nullptr) continue;
    write_packets(r, packet, buffer);
    aPacket_Destroy(&packet);
  }
  // What is still queued (the route release among it) goes out, unless the peer is gone: a
  // dead peer must not hold the stop for the length of every write's retries.
  std::lock_guard<std::mutex> hold(r->sendLock);
  while (aPacket* packet = aPacketFifo_Get(r->outFifo)) {
    const uint32_t length = wire_form(r, packet, buffer);
    const aErr err = aStream_Write(r->stream, buffer, length);
    sLogPacket(r, aPACKETLOG_TO_MODULE, packet);
    aPacket_Destroy(&packet);
    if (err != aErrNone) break;
  }
  return nullptr;
}
