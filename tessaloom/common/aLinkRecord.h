#pragma once
// Inside the link engine: the link record and the table entry, shared by the table, the pipes,
// the packet log and the engine's sharing entry points (aLinkShare.cpp). Nothing outside the
// engine includes this: the sharing server reaches a link through aLink.h, and attaches itself
// to the link it serves with a release hook (aLink_Attach), so the engine never calls it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aPacketLog.h"
#include "tessaloom/unix/aMutex.h"
#include "tessaloom/unix/aThread.h"

constexpr uint16_t aLINK_VALIDITY = 0xCEED;

// One thread of a link, started, announced and joined the same way for every kind: the body
// sets `ready` once it runs and loops while its owner's run flag stays set.
struct aLinkWorker {
  aThreadHandle thread = nullptr;
  std::atomic<bool> ready{false};

  // aErrResource when the thread cannot be made.
  aErr Start(aThreadEntry body, void* argument);
  bool Exists() const { return thread != nullptr; }
  // Joins the thread if there is one; aErrUnknown when the join fails.
  aErr Join();
};

struct aLinkRecord {
  uint16_t validity = 0;
  aLinkId id = 0;
  std::atomic<bool> running{false};
  std::atomic<uint32_t> status{LINK_NO_STREAM};
  aPacketFifoId inFifo = 0;
  aPacket* rxPacket = nullptr;
  aPacketFifoId outFifo = 0;
  aLinkWorker in;
  aLinkWorker out;
  aStreamRef stream = nullptr;
  // Held by whoever writes to the stream: the send thread, or a caller writing its own packets
  // when nothing is queued before them (so the wire keeps the order of the puts). A single put
  // only tries it and queues when it is taken. A stop takes it once the run flag is clear, so
  // no caller still writes when the stream goes.
  std::mutex sendLock;
  // Wakes the receive thread from its wait on the stream: a stop, or a handshake to begin.
  int wake = -1;
  std::atomic<uint32_t> hbState{0};
  // Magic packets that reached the stream since the last aLink_Sync began: each is answered.
  std::atomic<uint32_t> magicWritten{0};
  // Orderly closes of the module's end that the receive thread has seen; it never goes down.
  // aLink_AwaitPeerClose sleeps on closeSeen under closeLock (a leaf).
  std::atomic<uint32_t> peerCloses{0};
  std::mutex closeLock;
  std::condition_variable closeSeen;
  // Held by whoever reads the stream and keeps the fields below: the receive thread while it
  // works through what arrived (never while it sleeps), or a caller awaiting a reply that reads
  // the stream itself (sFetchForCaller) on a stream any thread may read.
  std::mutex readLock;
  // Set by a caller that reads: the receive thread then leaves the stream to callers and
  // sleeps on the wake descriptor alone, until no caller has fetched for a while.
  std::atomic<bool> callersRead{false};
  std::atomic<uint32_t> callerFetches{0};
  // Set while a user filter is installed: filters run on the receive thread alone, so callers
  // then leave the stream to it.
  std::atomic<bool> filtered{false};
  // Under readLock.
  uint32_t streamCloses = 0;  // the stream's own count when last asked
  uint32_t syncState = 0;
  uint8_t syncByte = 0;
  uint64_t lastByteMs = 0;       // when the last byte arrived (0: none yet)
  uint64_t lastSyncStartMs = 0;  // when six magic packets last went out (0: never)
  // Exists from aLink_Init until the link goes; guards packetLog.
  aMutexHandle packetLogMutex = nullptr;
  aPacketLog* packetLog = nullptr;
  uint32_t packetLogSize = 0;
  aMutexHandle userFilterMutex = nullptr;
  aLinkPacketFilter userFilter = nullptr;
  void* userFilterRef = nullptr;
  std::atomic<bool> pooled{false};
};

struct aLinkEntry {
  aLinkId id = 0;
  aLinkId servedLinkId = 0;
  // What runs on this link and must end before it (a link-sharing server), and how it ends:
  // the engine knows nothing more of it.
  void* attachment = nullptr;
  void (*release)(void* attachment) = nullptr;
  // What the link reaches and how: its type decides the transport (INVALID for a caller's own
  // stream).
  linkSpec specifier{};
  int16_t useCount = 0;
  // Set once creation succeeded; until then nobody else may share the link.
  bool ready = false;
  aLinkRecord* link = nullptr;
  aLinkEntry* next = nullptr;
};

// The table entry behind an id, or null; valid only while the link is not destroyed.
aLinkEntry* aLink_GetEntry(aLinkId id);


// The pipes (aLinkPipes.cpp).
void* sInPipeProcess(void* record);
void* sOutPipeProcess(void* record);
// Writes a caller's packets to the stream from its own thread when the link runs and nothing
// is queued before them, pooled when the link is; false when they must be queued instead. A
// failed write drops what is left, as the send thread's does.
bool sWriteDirectMany(aLinkRecord* record, const aPacket* const* packets, size_t count);
// A fetch for a waiting caller (aPacketFifoFetch, the record as reference): reads the stream
// from the caller's thread for up to a slice while the link runs in step and no one else
// reads, handling what arrives as the receive thread would; false when it cannot.
bool sFetchForCaller(void* record, uint64_t milliseconds);
// Writes one caller's packet from its own thread without waiting: only when the link runs,
// nothing is queued or being written before it, and the stream takes it at once (try-write);
// false when it must be queued instead.
bool sWriteDirectNow(aLinkRecord* record, const aPacket* packet);

// Appends to the link's packet log if it has one (aPacketLog.cpp).
void sLogPacket(aLinkRecord* link, uint8_t direction, const aPacket* packet);
// Frees the log; only once no pipe runs.
void sDestroyPacketLog(aLinkRecord* link);
