// The managed link table and each link's lifecycle.
//
// Lock order, outermost first:
//   1. the table mutex "aLink_Managed": guards the list, the next id and every use count;
//      lookups let go of it before they return, and nothing else is taken while it is held;
//   2. a link's read lock: held by whoever reads the stream and keeps the receive state (the
//      receive thread while it works, never while it sleeps; or a caller reading its reply);
//   3. a link's user-filter mutex: held while the filter runs, which may then put packets (5);
//   4. a link's send lock: held by whoever writes to the stream (the send thread, a caller in
//      aLink_PutPackets or aLink_PutPacket, a sync counting its magic packets, a stop waiting
//      for a caller's write); the FIFOs (5) and the packet log (6) are taken inside it. A
//      single put only tries it;
//   5. the packet FIFOs' own locks (leaves; a waiter's fetch runs outside them);
//   6. a link's packet-log mutex and its close lock (leaves).
// Threads: the receive thread reads the stream and sleeps in its wait (see aStream.h); it also
// learns from the stream of an orderly close by the module and reports the link gone
// (LINK_IO_ERROR, one more close counted). On a stream any thread may read (a socket), a caller
// awaiting a reply while the link runs in step reads the stream itself (sFetchForCaller): the
// answer wakes the caller, not the receive thread first, which meanwhile sleeps on the wake-up
// descriptor alone and takes the stream back once callers stop (see aLinkPipes.cpp). A link
// with a user filter is read by the receive thread alone. Writes come from the send thread or,
// under the send lock, from callers: a run of packets with the stream's bounded write; a single
// packet only when the lock is free, nothing is queued and the stream takes it at once
// (try-write). A round trip then costs what a blocking socket's does: the peer's wake-up and
// the caller's. A stop or a sync reaches the receive thread through the wake-up descriptor, and
// the send thread through its queue. A link must not be destroyed while other threads still
// use its id; one owner drives its start, stop, reset and destroy.
#include "tessaloom/common/aLinkRecord.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "tessaloom/common/aRetry.h"
#include "tessaloom/common/aTransport.h"
#include "tessaloom/unix/aTime.h"
#include "tessaloom/unix/aWake.h"

namespace {

// The threads are up and the handshake answered within these (2 s each).
constexpr int kStartPolls = 2000;
constexpr uint64_t kPollMs = 1;
constexpr uint64_t kSyncSettleMs = 100;
constexpr int kReopenTries = 20;
constexpr uint64_t kReopenPauseMs = 100;

struct Table {
  aMutexHandle mutex = aMutex_Create("aLink_Managed");
  aLinkEntry* head = nullptr;
  aLinkId nextId = 1;
};

Table& table() {
  static Table t;
  return t;
}

class TableHold {
 public:
  TableHold() { aMutex_Lock(table().mutex); }
  ~TableHold() { aMutex_Unlock(table().mutex); }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
};

// The callers below hold the table mutex.
aLinkEntry* find_locked(aLinkId id) {
  for (aLinkEntry* e = table().head; e != nullptr; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

aLinkId sCreate(const linkSpec& specifier) {
  auto* entry = new (std::nothrow) aLinkEntry;
  auto* record = new (std::nothrow) aLinkRecord;
  if (entry == nullptr || record == nullptr) {
    delete entry;
    delete record;
    return 0;
  }
  entry->specifier = specifier;
  entry->link = record;
  TableHold hold;
  entry->id = table().nextId++;
  entry->next = table().head;
  table().head = entry;
  return entry->id;
}

aLinkEntry* sLookupEntryByID(aLinkId id) {
  TableHold hold;
  return find_locked(id);
}

// The link its transport takes for the same as the specifier's; only links whose creation is
// complete count. Callers hold the table mutex.
aLinkEntry* find_same_locked(const aTransport& transport, const linkSpec& specifier) {
  for (aLinkEntry* e = table().head; e != nullptr; e = e->next)
    if (e->ready && e->specifier.type == transport.type && transport.sameLink(e->specifier, specifier)) return e;
  return nullptr;
}

// An existing link of this kind, with one more user; 0 when there is none. The lookup and
// the new user are one step, so a last destroy cannot free the entry in between. A module
// whose link a sharing server serves is reached through the server instead: *refused is then
// set.
template <typename Lookup>
aLinkId share_existing(Lookup lookup, bool* refused) {
  TableHold hold;
  aLinkEntry* entry = lookup();
  *refused = entry != nullptr && entry->attachment != nullptr;
  if (entry == nullptr || *refused) return 0;
  entry->useCount = static_cast<int16_t>(entry->useCount + 1);
  return entry->id;
}

aLinkRecord* sGetLink(aLinkId id) {
  aLinkEntry* entry = sLookupEntryByID(id);
  if (entry == nullptr || entry->link == nullptr || entry->link->validity != aLINK_VALIDITY) return nullptr;
  return entry->link;
}

int match_all(const aPacket*, void*) { return 1; }

// A module's answer to a magic packet: an empty packet from its own (even) address.
int magic_answer(const aPacket* p, void*) { return p->dataSize == 0 && p->address != 0 && (p->address & 1) == 0; }

void drain(aPacketFifoId fifo) { aPacketFifo_DrainPackets(fifo, match_all, nullptr); }

// Sets the record up over the stream. A reset keeps what the user chose for the link (its
// filter, pooling and packet log) and the mutexes it already has.
void init_record(aLinkRecord* r, aLinkId id, aStreamRef stream, bool keepSettings) {
  r->id = id;
  r->running = false;
  r->status = stream != nullptr ? LINK_STOPPED : LINK_NO_STREAM;
  r->stream = stream;
  r->inFifo = aPacketFifo_Create();
  r->outFifo = aPacketFifo_Create();
  r->in.ready = false;
  r->out.ready = false;
  r->hbState = 0;
  if (r->rxPacket == nullptr)
    r->rxPacket = aPacket_Create();
  else
    aPacket_Reset(r->rxPacket);
  if (r->userFilterMutex == nullptr) {
    char name[aMUTEX_MAX_NAME];
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(r));
    r->userFilterMutex = aMutex_Create(name);
  }
  if (r->wake < 0) r->wake = aWake_Create();
  if (r->packetLogMutex == nullptr) {
    char name[aMUTEX_MAX_NAME];
    std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(r));
    r->packetLogMutex = aMutex_Create(name);
  }
  if (!keepSettings) {
    sDestroyPacketLog(r);
    r->packetLogSize = 0;
    r->userFilter = nullptr;
    r->userFilterRef = nullptr;
    r->filtered = false;
    r->pooled = false;
  }
  r->validity = aLINK_VALIDITY;
}

// A new stream of the entry's transport; aErrParam for links that cannot be opened again.
aErr open_stream(const aLinkEntry* entry, aStreamRef* stream) {
  const aTransport* transport = aTransport_Find(entry->specifier.type);
  if (transport == nullptr || !transport->reopenable) return aErrParam;
  return transport->open(entry->specifier, stream);
}

bool reopenable(const aLinkEntry* entry) {
  const aTransport* transport = aTransport_Find(entry->specifier.type);
  return transport != nullptr && transport->reopenable;
}

// Finishes a creation: record, first user, start (and with `sync` the handshake). On failure
// the half-made link goes again.
aLinkId finish_create(aLinkId id, aErr err, aStreamRef stream, bool sync = false) {
  if (err == aErrNone && aLink_Init(id, stream) != id) {
    aStream_Destroy(&stream);
    err = aErrConnection;
  }
  if (err == aErrNone) {
    TableHold hold;
    aLinkEntry* entry = find_locked(id);
    if (entry != nullptr) entry->useCount = static_cast<int16_t>(entry->useCount + 1);
    err = entry != nullptr ? aErrNone : aErrConnection;
  }
  if (err == aErrNone) err = aLink_Start(id);
  if (err == aErrNone && sync) err = aLink_Sync(id);
  if (err == aErrNone) {
    TableHold hold;
    if (aLinkEntry* entry = find_locked(id)) entry->ready = true;
  }
  if (err != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

// A link over the transport to the module the specifier names: the one there is already (one
// more user), or a new one.
aLinkId create_for(const linkSpec& specifier) {
  const aTransport* transport = aTransport_Find(specifier.type);
  if (transport == nullptr) return 0;
  bool refused = false;
  if (const aLinkId shared = share_existing([&] { return find_same_locked(*transport, specifier); }, &refused))
    return shared;
  if (refused) return 0;
  // A stream that cannot be opened (no such module, a rate the port has not) makes no id.
  aStreamRef stream = nullptr;
  if (transport->open(specifier, &stream) != aErrNone) return 0;
  const aLinkId id = sCreate(specifier);
  if (id == 0) {
    aStream_Destroy(&stream);
    return 0;
  }
  return finish_create(id, aErrNone, stream, transport->syncsWhenCreated);
}

void free_record(aLinkRecord* r) {
  aPacketFifo_Destroy(&r->inFifo);
  aPacketFifo_Destroy(&r->outFifo);
  aPacket_Destroy(&r->rxPacket);
  sDestroyPacketLog(r);
  aMutex_Destroy(&r->packetLogMutex);
  aMutex_Destroy(&r->userFilterMutex);
  aWake_Destroy(&r->wake);
  if (r->stream != nullptr) aStream_Destroy(&r->stream);
  r->validity = 0;
  delete r;
}

}  // namespace

aErr aLinkWorker::Start(aThreadEntry body, void* argument) {
  ready = false;
  thread = aThread_Create(body, argument);
  return thread != nullptr ? aErrNone : aErrResource;
}

aErr aLinkWorker::Join() {
  if (thread == nullptr) return aErrNone;
  const int failed = aThread_Destroy(&thread);
  thread = nullptr;
  ready = false;
  return failed != 0 ? aErrUnknown : aErrNone;
}

aLinkRecord* aLink_GetRecord(aLinkId id) { return sGetLink(id); }

aLinkEntry* aLink_GetEntry(aLinkId id) { return sLookupEntryByID(id); }

aErr aLink_Attach(aLinkId id, void* attachment, void (*release)(void* attachment)) {
  TableHold hold;
  aLinkEntry* entry = find_locked(id);
  if (entry == nullptr) return aErrParam;
  entry->attachment = attachment;
  entry->release = attachment != nullptr ? release : nullptr;
  return aErrNone;
}

bool aLink_IsServable(aLinkId deviceId) {
  TableHold hold;
  const aLinkEntry* entry = find_locked(deviceId);
  return entry != nullptr && entry->attachment == nullptr && entry->useCount == 1;
}

aErr aLink_GetSpecifier(aLinkId id, linkSpec* specifier) {
  TableHold hold;
  const aLinkEntry* entry = find_locked(id);
  if (entry == nullptr || specifier == nullptr) return aErrParam;
  *specifier = entry->specifier;
  return aErrNone;
}

aErr aLink_SetServedLink(aLinkId clientId, aLinkId deviceId) {
  TableHold hold;
  aLinkEntry* entry = find_locked(clientId);
  if (entry == nullptr) return aErrParam;
  entry->servedLinkId = deviceId;
  return aErrNone;
}

aLinkId aLink_Init(aLinkId id, aStreamRef stream) {
  aLinkEntry* entry = sLookupEntryByID(id);
  if (entry == nullptr || entry->link == nullptr) return 0;
  init_record(entry->link, id, stream, false);
  return id;
}

aLinkId aLink_CreateUSB(uint32_t serialNumber) {
  linkSpec specifier{};
  specifier.type = USB;
  specifier.serialNumber = serialNumber;
  return create_for(specifier);
}

aLinkId aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port) {
  linkSpec specifier{};
  specifier.type = TCPIP;
  specifier.serialNumber = serialNumber;
  specifier.t.ip.ipAddress = ipAddress;
  specifier.t.ip.ipPort = port;
  return create_for(specifier);
}

aLinkId aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  if (portName == nullptr || std::strlen(portName) >= aLINKSPEC_PORTNAME_SIZE) return 0;
  linkSpec specifier{};
  specifier.type = SERIAL;
  specifier.serialNumber = serialNumber;
  specifier.t.serial.baudRate = baudRate;
  std::memcpy(specifier.t.serial.portName, portName, std::strlen(portName));
  return create_for(specifier);
}

aLinkId aLink_CreateFromSpec(const linkSpec* specifier) {
  return specifier != nullptr ? create_for(*specifier) : 0;
}

aLinkId aLink_Create(aStreamRef stream) {
  if (stream == nullptr) return 0;
  linkSpec specifier{};
  specifier.type = INVALID;
  specifier.serialNumber = 0xFFFFFFFF;
  const aLinkId id = sCreate(specifier);
  if (id == 0) return 0;
  return finish_create(id, aErrNone, stream);
}

aLinkId aLink_CreateClient(uint32_t ipAddress, uint16_t port, aLinkId ref) {
  if (ref != 0) {
    TableHold hold;
    aLinkEntry* entry = find_locked(ref);
    if (entry == nullptr) return 0;
    entry->useCount = static_cast<int16_t>(entry->useCount + 1);
    return ref;
  }
  linkSpec specifier{};
  specifier.type = AWEAVE;
  specifier.t.ip.ipAddress = ipAddress;
  specifier.t.ip.ipPort = port;
  return create_for(specifier);
}

aErr aLink_Start(aLinkId id) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrParam;
  if (r->running) return aErrNone;
  // Threads over no stream and no FIFOs would only spin.
  if (r->stream == nullptr || r->inFifo == 0 || r->outFifo == 0) return aErrParam;
  r->running = true;
  r->status = LINK_STARTING;
  r->hbState = 0;
  aErr err = r->in.Start(sInPipeProcess, r);
  if (err == aErrNone) err = r->out.Start(sOutPipeProcess, r);
  if (err != aErrNone) {
    r->running = false;
    r->in.Join();
    r->out.Join();
    r->status = LINK_STOPPED;
    return aErrResource;
  }
  bool started = false;
  for (int i = 0; i < kStartPolls && !started; ++i) {
    started = r->in.ready && r->out.ready && r->status == LINK_RUNNING;
    if (!started) aTime_MSSleep(kPollMs);
  }
  if (!started) return aErrIndexRange;
  return aLink_ForceRoute(id, 1);
}

aErr aLink_Stop(aLinkRecord* r) {
  if (r == nullptr || r->validity != aLINK_VALIDITY) return aErrParam;
  const uint32_t status = r->status;
  if (status == LINK_STOPPED || status == LINK_STOPPING) return aErrNone;
  r->status = LINK_STOPPING;
  if (r->out.Exists()) {
    // Released routes reach the module through the send thread's drain.
    const uint8_t none = 0;
    aPacket* release = aPacket_CreateWithData(aPACKET_FORCEROUTE_ADDRESS, 1, &none);
    if (release != nullptr) aPacketFifo_Put(r->outFifo, release);
    aPacket_Destroy(&release);
  }
  r->running = false;
  // Both threads sleep until something happens: this is it.
  aWake_Signal(r->wake);
  aPacketFifo_Interrupt(r->outFifo);
  // A caller writing its own packets finishes before the stream can go; later ones queue.
  { std::lock_guard<std::mutex> barrier(r->sendLock); }
  const aErr inJoined = r->in.Join();
  const aErr outJoined = r->out.Join();
  // A caller reading the stream for its reply finishes its slice before the stream can go;
  // later ones find the link stopped.
  { std::lock_guard<std::mutex> barrier(r->readLock); }
  // What the receive thread queued after the send thread's drain (magic packets, a heartbeat
  // answer) belongs to this run of the link, not to the next start.
  drain(r->outFifo);
  aPacket_Reset(r->rxPacket);
  r->hbState = 0;
  r->status = LINK_STOPPED;
  return inJoined != aErrNone ? inJoined : outJoined;
}

aErr aLink_Sync(aLinkId id) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrParam;
  r->magicWritten = 0;
  r->status = LINK_SYNCING;
  aWake_Signal(r->wake);
  bool synced = false;
  for (int i = 0; i < kStartPolls && !synced; ++i) {
    synced = r->status == LINK_RUNNING;
    if (!synced) aTime_MSSleep(kPollMs);
  }
  // Nothing from before the handshake may be taken for an answer after it: the magic packets
  // not sent yet go, and the answers to those sent, beyond the two the handshake took, are
  // waited for (at most the settle time, for a module that answers fewer) and dropped.
  uint32_t written = 0;
  {
    // Under the send lock: a magic packet being written now is counted or never goes.
    std::lock_guard<std::mutex> hold(r->sendLock);
    drain(r->outFifo);
    written = r->magicWritten;
  }
  uint32_t late = written > 2 ? written - 2 : 0;
  const uint64_t deadline = aTime_MonotonicMS() + kSyncSettleMs;
  while (synced && late > 0) {
    const uint64_t left = aTime_MSLeft(deadline);
    if (left == 0) break;
    aPacket* answer = aPacketFifo_AwaitFirst(r->inFifo, magic_answer, nullptr, left);
    if (answer == nullptr) break;
    aPacket_Destroy(&answer);
    --late;
  }
  if (!synced || late > 0) aTime_MSSleep(aTime_MSLeft(deadline));
  drain(r->inFifo);
  return synced ? aErrNone : aErrNotReady;
}

aErr aLink_Destroy(aLinkId* id) {
  if (id == nullptr) return aErrParam;
  const aLinkId target = *id;
  *id = 0;
  aLinkEntry* entry = nullptr;
  {
    TableHold hold;
    entry = find_locked(target);
    if (entry == nullptr) return aErrParam;
    entry->useCount = static_cast<int16_t>(entry->useCount - 1);
    if (entry->useCount > 0) return aErrNone;
    for (aLinkEntry** at = &table().head; *at != nullptr; at = &(*at)->next)
      if (*at == entry) {
        *at = entry->next;
        break;
      }
  }
  aLinkRecord* r = entry->link;
  aLinkId served = entry->servedLinkId;
  void* attachment = entry->attachment;
  void (*release)(void*) = entry->release;
  delete entry;
  if (r == nullptr) return aErrUnknown;
  if (r->userFilterMutex != nullptr) {
    aMutex_Lock(r->userFilterMutex);
    r->userFilter = nullptr;
    r->userFilterRef = nullptr;
    aMutex_Unlock(r->userFilterMutex);
  }
  aLink_Stop(r);
  if (release != nullptr) release(attachment);
  if (served != 0) aLink_Destroy(&served);
  free_record(r);
  return aErrNone;
}

void aLink_DestroySharedLinks() {
  for (;;) {
    aLinkId id = 0;
    {
      TableHold hold;
      for (aLinkEntry* e = table().head; e != nullptr && id == 0; e = e->next)
        if (isAWEAVE(e->specifier.type) || e->attachment != nullptr) {
          e->useCount = 1;
          id = e->id;
        }
    }
    if (id == 0) return;
    aLink_Destroy(&id);
  }
}

aErr aLink_Reset(aLinkId id) {
  aLinkEntry* entry = sLookupEntryByID(id);
  if (entry == nullptr || entry->link == nullptr) return aErrParam;
  // A link over a caller's stream or a serial port cannot be opened again: it stays as it is.
  if (!reopenable(entry)) return aErrParam;
  aLinkRecord* r = entry->link;
  aLink_Stop(r);
  aPacketFifo_Destroy(&r->inFifo);
  aPacketFifo_Destroy(&r->outFifo);
  if (r->stream != nullptr) aStream_Destroy(&r->stream);
  aStreamRef stream = nullptr;
  aRetryPolicy policy;
  policy.tries = kReopenTries;
  policy.waitMs = kReopenPauseMs;
  aRetrySteps steps;
  steps.attempt = [&](int) { return open_stream(entry, &stream); };
  const aErr err = aRetry_Run(policy, steps);
  if (err != aErrNone) {
    r->status = LINK_NO_STREAM;
    return err;
  }
  init_record(r, id, stream, true);
  return aLink_Start(id);
}

size_t aLink_GetSendQueueLength(aLinkId id) {
  const aLinkRecord* r = sGetLink(id);
  return r != nullptr ? aPacketFifo_GetLength(r->outFifo) : 0;
}

size_t aLink_GetReceiveQueueLength(aLinkId id) {
  const aLinkRecord* r = sGetLink(id);
  return r != nullptr ? aPacketFifo_GetLength(r->inFifo) : 0;
}

linkStatus aLink_GetStatus(aLinkId id) {
  aLinkRecord* r = sGetLink(id);
  return r != nullptr ? static_cast<linkStatus>(r->status.load()) : LINK_NO_STREAM;
}

