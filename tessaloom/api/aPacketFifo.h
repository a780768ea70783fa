#pragma once
// Thread-safe queues of packets, reached by numeric id through a process-wide registry,
// so a FIFO can be destroyed while other threads still wait on it: they wake and come back
// empty-handed. Id 0 never names a FIFO.
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aPacket.h"

typedef uint64_t aPacketFifoId;
// Non-zero for a match. Called with the FIFO locked; it must not use the same FIFO.
typedef int (*aPacketFifoFilter)(const aPacket* packet, void* reference);

constexpr size_t aPACKETFIFO_CAPACITY = 1000;

aPacketFifoId aPacketFifo_Create();
aErr aPacketFifo_Destroy(aPacketFifoId* id);
size_t aPacketFifo_GetLength(aPacketFifoId id);
// Queues a copy of the packet.
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet);
// Queues the packet record itself, which a take later hands out as it is: on success it belongs
// to the FIFO, on failure it stays the caller's.
aErr aPacketFifo_PutOwned(aPacketFifoId id, aPacket* packet);
// The returned packets belong to the caller (aPacket_Destroy).
aPacket* aPacketFifo_Get(aPacketFifoId id);
// A waiter that can bring packets in itself (a link's caller reading the stream for its reply):
// called in place of sleeping, outside the FIFO's lock, with the milliseconds left; it may wait
// up to that long. It answers false when it cannot fetch now, and the waiter then sleeps as
// usual until a packet comes or the time is up.
typedef bool (*aPacketFifoFetch)(void* reference, uint64_t milliseconds);
aPacket* aPacketFifo_Await(aPacketFifoId id, uint64_t milliseconds, aPacketFifoFetch fetch = nullptr,
                           void* fetchReference = nullptr);
// Ends the Await in progress on an empty FIFO, or else the next one, with null: a waiter that
// must also notice something other than a packet (a stop) is woken this way.
void aPacketFifo_Interrupt(aPacketFifoId id);
// Waits until fewer than `limit` packets are queued, or the time is up; the number queued then.
size_t aPacketFifo_AwaitBelow(aPacketFifoId id, size_t limit, uint64_t milliseconds);
// As aPacketFifo_Await, but leaves the packet where it is: true when one is there.
bool aPacketFifo_AwaitAny(aPacketFifoId id, uint64_t milliseconds);
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference);
aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference, uint64_t milliseconds,
                                aPacketFifoFetch fetch = nullptr, void* fetchReference = nullptr);
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilter filter, void* reference);
