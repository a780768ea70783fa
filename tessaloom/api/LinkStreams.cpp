// Link: values a module streams on its own. The receive thread takes stream packets out of the
// packet flow, keeps the latest value per key and queues callbacks for the link's worker.
//
// Lock order: the engine holds the link's user-filter mutex while it runs the stream filter,
// which takes streamLock; so nothing here installs or removes the filter while holding streamLock.
#include <cstring>
#include <optional>

#include "tessaloom/api/LinkImpl.h"
#include "tessaloom/api/UEIFilters.h"
#include "tessaloom/unix/aTime.h"

namespace Marlovex {
namespace Tessaloom {

namespace {

// Command of the stream-control entity; streamControl sends it and waits for a reply with it.
constexpr uint8_t kStreamControl = 93;
// isLinkStreaming reads the kStreamEnable option back with a get.
constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;
// Subindex types put one subindex byte here, which moves the timestamp to byte 5.
constexpr size_t kTimestampAt = 4;  // after command, option, index and sample type

// A wanted STREAM_WILDCARD matches any value, but a stored wildcard only matches a wanted
// wildcard.
bool matches(uint8_t have, uint8_t want) { return want == STREAM_WILDCARD || have == want; }

// Size of the sample value per packet type; STREAM_PACKET_BYTES and unknown types give 0.
size_t sampleSize(STREAM_PACKET type) {
  switch (type) {
    case STREAM_PACKET_BYTE: case STREAM_PACKET_BYTE_SUBINDEX: return 1;
    case STREAM_PACKET_SHORT: case STREAM_PACKET_SHORT_SUBINDEX: return 2;
    case STREAM_PACKET_INT: case STREAM_PACKET_INT_SUBINDEX: return 4;
    default: return 0;
  }
}

int linkStreamFilter(const aPacket* packet, void* reference);

// Set (or get, with `get`) one option of the stream-control entity and read its reply.
aErr streamControl(Link& link, uint8_t module, uint8_t option, uint32_t value, bool get, uint8_t* byte) {
  // The request goes to ueiINDEX_REQUEST: a set sends value as UEI_INT, and a get sends no value.
  uei record{};
  record.module = module;
  record.command = kStreamControl;
  record.index = ueiINDEX_REQUEST;
  if (get) {
    record.option = static_cast<uint8_t>(option | ueiOPTION_GET);
    record.valueType = UEI_VOID;
  } else {
    record.option = static_cast<uint8_t>(option | ueiOPTION_SET);
    record.valueType = UEI_INT;
    record.value.intVal = value;
  }
  aErr err = link.sendUEI(record);
  if (err != aErrNone) return err;
  // record is reused for the reply, with option set to what the reply should carry: the bare
  // option for a get, or the option with ueiREPLY_SET for a set.
  record.option = get ? option : static_cast<uint8_t>(option | ueiREPLY_SET);
  record.index = 0;
  record.valueType = kUEIUndecoded;
  err = link.receiveUEI(module, kStreamControl, record.option, 0, &record);
  if (err != aErrNone) return err;
  // An error reply sets ueiINDEX_ERROR in its index and carries the code as its byte value.
  if ((record.index & ueiINDEX_ERROR) != 0) return errorReplyCode(record.value.byteVal);
  if (get) {
    // A get must come back as a single byte.
    if (record.valueType != UEI_BYTE) return aErrSize;
    *byte = record.value.byteVal;
  }
  return aErrNone;
}

}  // namespace

// Packs five bytes into the low 40 bits, with subindex at bits 32 to 39 above module, command,
// option and index. Example: module 6, command 2, option 1, index 0, subindex 0 gives 0x06020100.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
  return (uint64_t{subindex} << 32) | (uint64_t{module} << 24) | (uint64_t{command} << 16) |
         (uint64_t{option} << 8) | index;
}

// Reverses createStreamKey; a value outside the enum gives 0.
uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
  switch (element) {
    case STREAM_KEY_MODULE: return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_COMMAND: return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8_t>(key >> 32);
  }
  return 0;
}

bool Link::isStreamPacket(const aPacket* packet) { return aPacket_IsValid(packet) && aUEI_isStreamPacket(packet); }

// The type is payload byte 3, after command, option and index; values outside BYTE to INT_SUBINDEX
// are refused and leave type as NONE.
aErr Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
  if (type == nullptr) return aErrParam;
  *type = STREAM_PACKET_NONE;
  if (!isStreamPacket(packet)) return aErrPacket;
  const uint8_t t = packet->data[3];
  if (t < STREAM_PACKET_BYTE || t > STREAM_PACKET_INT_SUBINDEX) return aErrPacket;
  *type = static_cast<STREAM_PACKET>(t);
  return aErrNone;
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET type = STREAM_PACKET_NONE;
  if (getStreamPacketType(packet, &type) != aErrNone) return false;
  // A BYTES packet counts as a sample only when its last byte is non-zero; every other valid type
  // counts.
  return type != STREAM_PACKET_BYTES || packet->data[packet->dataSize - 1] != 0;
}

// Subindex types are taken to be the enum range from BYTE_SUBINDEX to INT_SUBINDEX.
bool Link::isSubindexType(STREAM_PACKET type) { return type >= STREAM_PACKET_BYTE_SUBINDEX && type <= STREAM_PACKET_INT_SUBINDEX; }

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  STREAM_PACKET type = STREAM_PACKET_NONE;
  if (getStreamPacketType(packet, &type) != aErrNone) return aErrPacket;
  if (type == STREAM_PACKET_BYTES) return aErrSize;
  // The layout is 4 header bytes, an optional subindex byte, an 8-byte timestamp, the value and a
  // trailing 0. Example: SHORT_SUBINDEX has its timestamp at 5 and value at 13 to 14, and needs
  // dataSize 16.
  const size_t at = kTimestampAt + (isSubindexType(type) ? 1 : 0);
  const size_t size = sampleSize(type);
  if (packet->dataSize != at + 8 + size + 1 || packet->data[packet->dataSize - 1] != 0) return aErrPacket;
  const uint8_t* v = packet->data + at + 8;
  const uint32_t sample = size == 1 ? v[0] : size == 2 ? aUEI_RetrieveShort(v) : aUEI_RetrieveInt(v);
  // The timestamp is two 32-bit halves, high half first.
  if (timestamp != nullptr)
    *timestamp = (uint64_t{aUEI_RetrieveInt(packet->data + at)} << 32) | aUEI_RetrieveInt(packet->data + at + 4);
  if (value != nullptr) *value = sample;
  if (subindex != nullptr) *subindex = isSubindexType(type) ? packet->data[kTimestampAt] : 0;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high != nullptr) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low != nullptr) *low = static_cast<uint32_t>(timestamp);
}

namespace {

// Runs under the engine's user-filter mutex and returns 1 for every stream sample, so each one is
// taken out of the flow even when no entry asks for it. Other packets return 0 and pass on.
int linkStreamFilter(const aPacket* packet, void* reference) {
  auto* m = static_cast<Link::impl*>(reference);
  if (!Link::isStreamSample(packet)) return 0;
  STREAM_PACKET type = STREAM_PACKET_NONE;
  Link::getStreamPacketType(packet, &type);
  const uint8_t subindex = Link::isSubindexType(type) ? packet->data[kTimestampAt] : 0;
  // Option and index are masked with the UEI masks so flag bits in them do not change the key.
  const uint8_t fields[5] = {packet->address, packet->data[0], static_cast<uint8_t>(packet->data[1] & ueiOPTION_MASK),
                             static_cast<uint8_t>(packet->data[2] & ueiINDEX_MASK), subindex};
  uint32_t value = 0;
  // A sample that fails to decode still queues callbacks but leaves the stored value and freshness
  // unchanged.
  const bool decoded = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;
  const uint64_t exact = Link::createStreamKey(fields[0], fields[1], fields[2], fields[3], fields[4]);
  std::lock_guard<std::mutex> lock(m->streamLock);
  const auto found = m->streams.find(exact);
  if (found != m->streams.end()) {
    // queueAsyncCallback returns at once for entries without a callback, such as those made by
    // enableStream.
    m->queueAsyncCallback(found->second, packet);
    if (decoded) {
      found->second.value = value;
      found->second.fresh = true;
    }
  }
  // Wildcards in any non-empty combination of index, option, command and subindex.
  bool generic = false;
  // Mask bits wildcard index (1), option (2), command (4) and subindex (8); the module is never
  // wildcarded. Example: mask 8 finds an entry registered for this exact command, option and
  // index, since registration wildcards the subindex.
  for (unsigned mask = 1; mask < 16; ++mask) {
    const uint64_t key = Link::createStreamKey(fields[0], (mask & 4) ? STREAM_WILDCARD : fields[1],
                                               (mask & 2) ? STREAM_WILDCARD : fields[2],
                                               (mask & 1) ? STREAM_WILDCARD : fields[3],
                                               (mask & 8) ? STREAM_WILDCARD : fields[4]);
    const auto g = m->streams.find(key);
    if (g == m->streams.end()) continue;
    generic = true;
    m->queueAsyncCallback(g->second, packet);
  }
  // The first sample matched only by a wildcard entry creates an exact entry without a callback,
  // so getStreamValue can find it and later samples update it.
  if (found == m->streams.end() && generic) {
    StreamEntry entry;
    entry.key = exact;
    entry.value = value;
    entry.fresh = decoded;
    m->streams.emplace(exact, entry);
  }
  return 1;
}

}  // namespace

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
  if (entry.callback == nullptr) return;
  // The item owns a copy of the packet, which the worker destroys after the call or this function
  // destroys when the queue is full. The recorded generation lets retireCallbacks void the item.
  asyncPacket item{entry.callback, entry.callbackRef, aPacket_Copy(packet), generation.load()};
  if (item.packet == nullptr) return;
  // A full queue drops the sample: the receive thread must never wait for a slow callback.
  if (!asyncQueue.push(item)) {
    aPacket_Destroy(&item.packet);
    return;
  }
  wakeWorker();
}

// Worker loop: drains the queue and calls each item whose generation is still current, holding
// callbackLock during the call. When it found nothing, it sleeps on asyncPosted until that changes
// from seen.
void Link::impl::asyncWork() {
  while (!asyncStop.load()) {
    // Read before the queue is looked at: a post after it, or a stop, ends the sleep below.
    const uint32_t seen = asyncPosted.load();
    asyncPacket item;
    bool any = false;
    while (!asyncStop.load() && asyncQueue.pop(&item)) {
      any = true;
      {
        std::lock_guard<std::mutex> running(callbackLock);
        // Items queued before retireCallbacks raised generation are dropped uncalled, so a
        // replaced or removed callback is not entered once registerStreamCallback has passed that
        // point.
        if (item.generation == generation.load()) item.callback(item.packet, item.callbackRef);
      }
      aPacket_Destroy(&item.packet);
    }
    if (!any && !asyncStop.load()) asyncPosted.wait(seen);
  }
}

// Raising generation voids every queued item, those of entries still registered included, so their
// samples are dropped rather than delivered.
void Link::impl::retireCallbacks() {
  ++generation;
  // Wait out a callback that is running now, unless it is the one asking.
  if (!onWorker()) std::lock_guard<std::mutex> wait(callbackLock);
}

// on installs linkStreamFilter with this impl as its reference and makes sure the worker runs. off
// removes the filter, clears all entries, stops and joins the worker, and frees queued packets.
aErr Link::impl::installStreamFilter(bool on) {
  if (on) {
    if (linkId == 0) return aErrConnection;
    const aErr err = aLink_InstallUserPacketFilter(linkId, linkStreamFilter, this);
    if (err != aErrNone) return err;
    filterInstalled = true;
    // A worker that is joinable but stopped was told to stop from inside one of its own callbacks.
    if (asyncThread.joinable() && asyncStop.load()) {
      // Stopped from inside one of its callbacks: end it properly, or let it go on.
      if (onWorker()) {
        // Clearing the stop flag lets the running worker carry on instead of exiting after the
        // callback.
        asyncStop = false;
        return aErrNone;
      }
      asyncThread.join();
    }
    if (!asyncThread.joinable()) {
      asyncStop = false;
      try {
        // If the thread cannot be started, the filter is removed so no packets are queued with
        // nothing to drain them.
        asyncThread = std::thread([this] { asyncWork(); });
      } catch (...) {
        aLink_RemoveUserPacketFilter(linkId, linkStreamFilter, this);
        filterInstalled = false;
        return aErrResource;
      }
    }
    return aErrNone;
  }
  // Only our own filter: another Link on the same physical link may have installed its own.
  if (linkId != 0 && filterInstalled) aLink_RemoveUserPacketFilter(linkId, linkStreamFilter, this);
  filterInstalled = false;
  {
    std::lock_guard<std::mutex> lock(streamLock);
    // Cleared under streamLock after the filter is removed, keeping the lock order in the file
    // header.
    streams.clear();
  }
  if (asyncThread.joinable()) {
    // Set before the wake so a sleeping worker sees the stop when it checks.
    asyncStop = true;
    wakeWorker();
    // A callback turned streaming off: the worker ends after it and is joined later.
    if (onWorker()) return aErrNone;
    asyncThread.join();
    // Reset so a later install starts a new worker.
    asyncStop = false;
  }
  // Whatever the worker left behind is freed; the filter is gone, so nothing adds to it now.
  asyncPacket item;
  while (asyncQueue.pop(&item)) aPacket_Destroy(&item.packet);
  return aErrNone;
}

// Callers that already hold streamLock pass lock false, since std::mutex cannot be taken twice by
// one thread. Example: a stored key with wildcard subindex is listed only when subindex is
// STREAM_WILDCARD.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
  std::unique_lock<std::mutex> guard(m_impl->streamLock, std::defer_lock);
  if (lock) guard.lock();
  std::vector<uint64_t> keys;
  for (const auto& [key, entry] : m_impl->streams) {
    if (matches(getStreamKeyElement(key, STREAM_KEY_MODULE), module) &&
        matches(getStreamKeyElement(key, STREAM_KEY_COMMAND), command) &&
        matches(getStreamKeyElement(key, STREAM_KEY_OPTION), option) &&
        matches(getStreamKeyElement(key, STREAM_KEY_INDEX), index) &&
        matches(getStreamKeyElement(key, STREAM_KEY_SUBINDEX), subindex))
      keys.push_back(key);
  }
  return keys;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  aStreamCallback callback, void* reference) {
  // Odd module addresses and the wildcard address are refused.
  if (module % 2 != 0 || module == STREAM_WILDCARD) return aErrParam;
  // Registration keys wildcard the subindex, so they catch samples of every subindex.
  const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
  try {
    std::optional<StreamEntry> previous;
    bool empty = false;
    {
      std::lock_guard<std::mutex> lock(m_impl->streamLock);
      if (enable) {
        const auto found = m_impl->streams.find(key);
        // A copy of any earlier entry is kept so that a failed enable can restore it.
        if (found != m_impl->streams.end()) previous = found->second;
        // For an existing key, this keeps its value and freshness and replaces only the callback
        // and reference.
        StreamEntry& entry = m_impl->streams[key];
        entry.key = key;
        entry.callback = callback;
        entry.callbackRef = reference;
      } else {
        // Removes every key the fields match, exact entries made by the filter included. Example:
        // index STREAM_WILDCARD removes every index of that command and option.
        for (const uint64_t k : filterActiveStreamKeys(module, command, option, index, STREAM_WILDCARD, false))
          m_impl->streams.erase(k);
      }
      empty = m_impl->streams.empty();
    }
    // Done outside streamLock and before the filter changes, so the old callback is never entered
    // after this returns.
    m_impl->retireCallbacks();
    aErr err = m_impl->installStreamFilter(!empty);
    if (err == aErrNone) {
      // Packed like a stream key without its subindex byte.
      const uint32_t value = (uint32_t{module} << 24) | (uint32_t{command} << 16) | (uint32_t{option} << 8) | index;
      uint8_t unused = 0;
      err = streamControl(*this, module, enable ? kStreamEnable : kStreamDisable, value, false, &unused);
    }
    // Only a failed enable is undone; a failed disable leaves its entries removed.
    if (err != aErrNone && enable) {
      bool nowEmpty = false;
      {
        std::lock_guard<std::mutex> lock(m_impl->streamLock);
        if (previous) m_impl->streams[key] = *previous;
        else m_impl->streams.erase(key);
        nowEmpty = m_impl->streams.empty();
      }
      // Turning the filter off here also stops the worker and frees its queue.
      if (nowEmpty) m_impl->installStreamFilter(false);
    }
    return err;
  } catch (...) {
    return aErrResource;
  }
}

// Without a callback, matching samples are still kept for getStreamValue.
aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
  if (value == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(m_impl->streamLock);
  // The key is exact, so a real subindex must be given; registration keys with a wildcard subindex
  // hold no sample value.
  const auto found = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (found == m_impl->streams.end()) return aErrNotFound;
  *value = found->second.value;
  if (!found->second.fresh) return aErrStreamStale;
  // Reading clears fresh, so a second read before a new sample returns the same value with
  // aErrStreamStale.
  found->second.fresh = false;
  return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
  *count = 0;
  std::lock_guard<std::mutex> lock(m_impl->streamLock);
  for (const uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
    bool wildcard = false;
    for (const STREAM_KEY e : {STREAM_KEY_MODULE, STREAM_KEY_COMMAND, STREAM_KEY_OPTION, STREAM_KEY_INDEX,
                               STREAM_KEY_SUBINDEX})
      wildcard = wildcard || getStreamKeyElement(key, e) == STREAM_WILDCARD;
    // Only fully exact keys are reported; registration entries holding a wildcard are skipped.
    if (wildcard) continue;
    // When entries are full, this returns aErrSize with count equal to capacity and the remaining
    // keys unreported.
    if (*count == capacity) return aErrSize;
    // The key came from the map under the same lock, so operator[] finds it and adds nothing.
    entries[*count] = {key, m_impl->streams[key].value};
    ++*count;
  }
  return aErrNone;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming) {
  if (streaming == nullptr) return aErrParam;
  // Reads the kStreamEnable option and stores the reply byte in streaming.
  return streamControl(*this, module, kStreamEnable, 0, true, streaming);
}

}  // namespace Tessaloom
}  // namespace Marlovex
