#pragma once
// The packet log's byte ring and the logger thread that writes a link's log out as text.
// A record is a direction byte, a length byte and that many bytes, so no record is longer
// than 255 bytes.
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/unix/aFile.h"

constexpr uint32_t aPACKETLOG_MAX_RECORD = 255;

struct aPacketLog;

aPacketLog* aPacketLog_Create(uint32_t size);
// aErrOverrun when the record can never fit the ring, aErrParam when it is over 255 bytes.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
// aErrNotFound when empty; aErrOverrun (record kept) when *length is below the record's length.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer);
aErr aPacketLog_Destroy(aPacketLog** log);
void aPacketLog_SetEnabled(aPacketLog* log, bool enabled);
bool aPacketLog_IsEnabled(const aPacketLog* log);

// One pass of a logger: write what the pass finds to the file. Answers true when it wrote
// something; a pass that found nothing makes the logger sleep before the next.
typedef bool (*aLoggerPass)(aFileHandle file, int32_t linkId);

struct aLogger;

// Opens the file for appending; null when it cannot be opened.
aLogger* aLogger_Create(int32_t linkId, aLoggerPass pass, const char* path);
aErr aLogger_Enable(aLogger* logger);
aErr aLogger_Disable(aLogger* logger);
aErr aLogger_Destroy(aLogger** logger);

// The pass the object layer uses: takes one record of the link's packet log and writes it as
// "<length> > 0x4 0x1 0x30 \r\n" ('<' for received packets; text records as characters).
bool aLink_PacketDebug_LogPass(aFileHandle file, int32_t linkId);
