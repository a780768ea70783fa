// The packet debug log of a link: a byte ring of whole records, and the logger thread that
// writes it out as text.
#include "tessaloom/common/aPacketLog.h"

#include <atomic>
#include <new>

#include "tessaloom/common/aLinkRecord.h"
#include "tessaloom/unix/aTime.h"

// Records sit back to back from readPosition to writePosition, and one byte always stays free, so
// equal positions mean an empty ring, never a full one.
struct aPacketLog {
  bool enabled = false;
  uint8_t* ring = nullptr;
  uint32_t size = 0;
  uint32_t readPosition = 0;
  uint32_t writePosition = 0;
};

// enabled is read by the logger thread on every loop and written by Enable and Disable, hence
// atomic.
struct aLogger {
  int32_t linkId = 0;
  aLoggerPass pass = nullptr;
  aFileHandle file = nullptr;
  aLinkWorker worker;
  std::atomic<bool> enabled{false};
  uint16_t validity = 0;
};

namespace {

constexpr uint16_t kLoggerValidity = 0xDEED;
constexpr uint32_t kRecordHeader = 2;
// A pass that found nothing waits this long before the next.
constexpr uint64_t kIdlePassMs = 5;

uint32_t used(const aPacketLog* log) {
  // Adding size before subtracting keeps the unsigned difference from wrapping: with size 10,
  // write 2 and read 7 give 5 used bytes.
  return (log->writePosition + log->size - log->readPosition) % log->size;
}

uint8_t byte_at(const aPacketLog* log, uint32_t offset) { return log->ring[(log->readPosition + offset) % log->size]; }

bool valid(const aLogger* logger) { return logger != nullptr && logger->validity == kLoggerValidity; }

// The logger whose thread this is, so a pass that disables its own logger is recognised
// without touching the thread handle, which its creator is still writing.
thread_local aLogger* t_ownLogger = nullptr;

// Marks the worker ready, then runs passes until enabled turns false; the flag is only seen
// between passes, so disabling takes effect once the current pass returns.
void* logger_thread(void* argument) {
  auto* logger = static_cast<aLogger*>(argument);
  t_ownLogger = logger;
  logger->worker.ready = true;
  while (logger->enabled)
    if (!logger->pass(logger->file, logger->linkId)) aTime_MSSleep(kIdlePassMs);
  return nullptr;
}

// Holds the link record's packet-log mutex for as long as it lives, so every early return unlocks
// it.
class LogHold {
 public:
  explicit LogHold(aLinkRecord* r) : r_(r) { aMutex_Lock(r_->packetLogMutex); }
  ~LogHold() { aMutex_Unlock(r_->packetLogMutex); }
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

 private:
  aLinkRecord* r_;
};

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
  // Size 3 is the least that can take a record: a zero-length record needs its two header bytes
  // plus the one byte kept free.
  if (size < kRecordHeader + 1 || size > aPACKETLOG_MAX_SIZE) return nullptr;
  auto* log = new (std::nothrow) aPacketLog;
  if (log == nullptr) return nullptr;
  log->ring = new (std::nothrow) uint8_t[size];
  if (log->ring == nullptr) {
    delete log;
    return nullptr;
  }
  log->size = size;
  return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  if (log == nullptr || (length > 0 && bytes == nullptr)) return aErrParam;
  // The length travels in one byte.
  if (length > aPACKETLOG_MAX_RECORD) return aErrParam;
  const uint32_t need = length + kRecordHeader;
  // A record needing the whole ring could never leave the free byte, and the dropping loop below
  // would never end.
  if (need >= log->size) return aErrOverrun;
  // Drops the oldest records, each skipped by its own length byte, until more than need bytes are
  // free.
  while (log->size - used(log) <= need) {
    const uint32_t oldest = byte_at(log, 1);
    log->readPosition = (log->readPosition + kRecordHeader + oldest) % log->size;
  }
  auto push = [log](uint8_t b) {
    log->ring[log->writePosition] = b;
    log->writePosition = (log->writePosition + 1) % log->size;
  };
  push(direction);
  push(static_cast<uint8_t>(length));
  for (uint32_t i = 0; i < length; ++i) push(bytes[i]);
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
  if (log == nullptr || direction == nullptr || length == nullptr) return aErrParam;
  if (used(log) == 0) return aErrNotFound;
  *direction = byte_at(log, 0);
  const uint32_t recorded = byte_at(log, 1);
  const uint32_t capacity = *length;
  *length = recorded;
  if (capacity < recorded) return aErrOverrun;
  // A zero-length record needs no buffer.
  if (recorded > 0 && buffer == nullptr) return aErrParam;
  for (uint32_t i = 0; i < recorded; ++i) buffer[i] = byte_at(log, kRecordHeader + i);
  log->readPosition = (log->readPosition + kRecordHeader + recorded) % log->size;
  return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
  if (log == nullptr || *log == nullptr) return aErrParam;
  delete[](*log)->ring;
  delete *log;
  *log = nullptr;
  return aErrNone;
}

void aPacketLog_SetEnabled(aPacketLog* log, bool enabled) {
  if (log != nullptr) log->enabled = enabled;
}

bool aPacketLog_IsEnabled(const aPacketLog* log) { return log != nullptr && log->enabled; }

void sLogPacket(aLinkRecord* r, uint8_t direction, const aPacket* packet) {
  // A link without a log mutex logs nothing.
  if (r->packetLogMutex == nullptr) return;
  uint8_t wire[aPACKET_MAX_WIRE];
  uint32_t length = 0;
  LogHold hold(r);
  // A disabled log keeps what it has and records nothing more.
  if (!aPacketLog_IsEnabled(r->packetLog)) return;
  // The packet goes in as its wire form; a packet that GetBytes refuses is left out.
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) == aErrNone)
    aPacketLog_Put(r->packetLog, direction, length, wire);
}

void sDestroyPacketLog(aLinkRecord* r) {
  if (r->packetLog == nullptr) return;
  // Without a mutex there is nothing to hold, so the log is destroyed directly.
  if (r->packetLogMutex == nullptr) {
    aPacketLog_Destroy(&r->packetLog);
    return;
  }
  LogHold hold(r);
  aPacketLog_Destroy(&r->packetLog);
}

aErr aLink_PacketDebug_SetLogSize(aLinkId id, int64_t size) {
  aLinkRecord* r = aLink_GetRecord(id);
  if (r == nullptr || size > int64_t{aPACKETLOG_MAX_SIZE}) return aErrParam;
  LogHold hold(r);
  // The size can change only before the log exists. A negative size stores 0, which Enable then
  // takes as the default size, and a size below 3 makes Enable fail with aErrResource.
  if (r->packetLog != nullptr) return aErrBusy;
  r->packetLogSize = size < 0 ? 0 : static_cast<uint32_t>(size);
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkId id) {
  aLinkRecord* r = aLink_GetRecord(id);
  if (r == nullptr) return aErrParam;
  if (r->packetLogMutex == nullptr) return aErrResource;
  LogHold hold(r);
  // The log is created at the first enable; enabling again keeps what it holds.
  if (r->packetLog == nullptr) {
    r->packetLog = aPacketLog_Create(r->packetLogSize != 0 ? r->packetLogSize : aPACKETLOG_DEFAULT_SIZE);
    if (r->packetLog == nullptr) return aErrResource;
  }
  aPacketLog_SetEnabled(r->packetLog, true);
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(aLinkId id) {
  aLinkRecord* r = aLink_GetRecord(id);
  if (r == nullptr) return aErrParam;
  LogHold hold(r);
  if (r->packetLog == nullptr) return aErrNotReady;
  // Disabling keeps the log, so Read still drains what it holds.
  aPacketLog_SetEnabled(r->packetLog, false);
  return aErrNone;
}

aErr aLink_PacketDebug_Read(aLinkId id, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
  aLinkRecord* r = aLink_GetRecord(id);
  if (r == nullptr) return aErrParam;
  LogHold hold(r);
  if (r->packetLog == nullptr) return aErrNotReady;
  return aPacketLog_Get(r->packetLog, direction, length, buffer);
}

aErr aLink_PacketDebug_Write(aLinkId id, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  aLinkRecord* r = aLink_GetRecord(id);
  if (r == nullptr) return aErrParam;
  LogHold hold(r);
  if (r->packetLog == nullptr) return aErrNotReady;
  return aPacketLog_Put(r->packetLog, direction, length, bytes);
}

bool aLink_PacketDebug_LogPass(aFileHandle file, int32_t linkId) {
  uint8_t direction = 0;
  // 255 bytes hold any record, so Read never answers aErrOverrun here.
  uint8_t bytes[aPACKETLOG_MAX_RECORD];
  uint32_t length = sizeof bytes;
  if (aLink_PacketDebug_Read(linkId, &direction, &length, bytes) != aErrNone) return false;
  // Any direction other than to-module is marked '<', text records included.
  aFile_Printf(file, "%d %s ", static_cast<int>(length), direction == aPACKETLOG_TO_MODULE ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) {
    if (direction == aPACKETLOG_TEXT)
      aFile_Printf(file, "%c", bytes[i]);
    else
      aFile_Printf(file, "0x%X ", bytes[i]);
  }
  aFile_Printf(file, "\r\n");
  return true;
}

aLogger* aLogger_Create(int32_t linkId, aLoggerPass pass, const char* path) {
  if (pass == nullptr || path == nullptr) return nullptr;
  auto* logger = new (std::nothrow) aLogger;
  if (logger == nullptr) return nullptr;
  logger->file = aFile_Open(path, aFileModeAppend);
  if (logger->file == nullptr) {
    delete logger;
    return nullptr;
  }
  aFile_SetUnbuffered(logger->file);
  logger->linkId = linkId;
  logger->pass = pass;
  logger->validity = kLoggerValidity;
  return logger;
}

aErr aLogger_Enable(aLogger* logger) {
  if (!valid(logger)) return aErrParam;
  if (logger->enabled) return aErrNone;
  // A logger that disabled itself from its own pass left its thread to end on its own.
  if (logger->worker.Exists() && logger->worker.Join() != aErrNone) return aErrUnknown;
  // Set before the thread starts, so its first loop check sees true.
  logger->enabled = true;
  if (logger->worker.Start(logger_thread, logger) != aErrNone) {
    logger->enabled = false;
    return aErrResource;
  }
  return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
  if (!valid(logger)) return aErrParam;
  // The logger's own pass cannot wait for itself to end.
  if (t_ownLogger == logger) {
    logger->enabled = false;
    return aErrNone;
  }
  if (!logger->enabled && !logger->worker.Exists()) return aErrNone;
  logger->enabled = false;
  // Join waits for the pass in progress to return.
  return logger->worker.Join();
}

aErr aLogger_Destroy(aLogger** logger) {
  // A null or already invalid logger counts as destroyed.
  if (logger == nullptr || !valid(*logger)) return aErrNone;
  // A logger disabled from its own pass still has its thread, so it is not destroyed there and
  // aErrUnknown comes back.
  if (aLogger_Disable(*logger) != aErrNone || (*logger)->worker.Exists()) return aErrUnknown;
  aFile_Close(&(*logger)->file);
  (*logger)->validity = 0;
  delete *logger;
  *logger = nullptr;
  return aErrNone;
}
