// The ISP client's connection, synchronisation and commands.
#include "recovery/NXPSerialClass.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/Log.h"
#include "tessaloom/unix/aSerialStream.h"
#include "tessaloom/unix/aTime.h"

// Indexed by the boot loader's numeric return code, 0 to 19; the extra last entry is what
// GetErrorText answers for a code outside that range, so the array must keep exactly MAX_ERROR + 1
// entries.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Rows of start address, size and sector number: sectors 0 to 15 are 4 KB and 16 to 29 are 32 KB,
// ending at 0x80000; SectorFromAddress stops at the row whose start is 0xFFFFFFFF, so that row
// must stay last.
const NXPSerialClass::SectorRow NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Ascending order matters: Connect takes the first entry at or above the requested rate.
const uint32_t NXPSerialClass::RATES[RATE_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

NXPSerialClass::NXPSerialClass() : sleepMs(aTime_MSSleep) {}

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Connect(const char* port, uint32_t rate) {
  // Any earlier stream is destroyed first, so calling Connect again reopens rather than leaving
  // the old port open; a null port then leaves the object unconnected.
  Disconnect();
  if (port == nullptr) return aErrParam;
  // Picks the first table rate at or above the request: 100000 becomes index 6 (115200), 9600
  // stays index 2, and 500000 matches nothing and falls back to index 2.
  uint32_t index = 2;  // 9600 for a rate beyond the table
  for (uint32_t i = 0; i < RATE_COUNT; ++i) {
    if (RATES[i] >= rate) {
      index = i;
      break;
    }
  }
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%u(%u)\n", port, index, RATES[index]);
  // A longer name is cut to PORT_NAME_SIZE - 1 characters.
  std::snprintf(portName, sizeof portName, "%s", port);
  // A new connection starts unsynchronised and with no bytes counted, so PadOutput measures from
  // this point.
  answered = false;
  bytesSent = 0;
  const aErr err = aStream_CreateSerial(port, index, false, 0, 0, &stream);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    stream = nullptr;
    return err;
  }
  // baud is set only on success; Budget and WAIT_TIME_MS read it to size every wait.
  baud = RATES[index];
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  // With no stream, or on a second call, this only clears the pointer.
  if (stream != nullptr) aStream_Destroy(&stream);
  stream = nullptr;
  return aErrNone;
}

aErr NXPSerialClass::Sync() {
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOK[] = "OK\r\n";
  if (stream == nullptr) return aErrIO;
  // Bytes left from an earlier run are thrown away so they cannot be read as the answer to "?".
  DropStaleInput();
  // No echo of "?" is awaited here; an echoed "?" is handled below as a sign of command mode.
  aErr err = Send("?", 1, false);
  if (err != aErrNone) return err;

  char reply[32];
  size_t got = 0;
  // Response waits for exactly 14 bytes, the length of "Synchronized\r\n", skipping leading line
  // ends and zero bytes; only an exact byte match counts as the handshake.
  err = Response(reply, sizeof reply, &got, kSynchronized, 14);
  if (got == 14 && std::memcmp(reply, kSynchronized, 14) == 0) {
    answered = true;
    // A boot loader fresh from reset echoes what it receives.
    echo = true;
    // Each line of the handshake is answered "OK".
    const auto sendAnsweredOK = [&](const char* line, size_t length) {
      // Each line is sent with its echo checked, then the reply must be exactly "OK\r\n"; a
      // transport error is passed on only when nothing at all came back, otherwise a wrong reply
      // is aErrIO.
      aErr sent = Send(line, length, true);
      if (sent != aErrNone) return sent;
      sent = Response(reply, sizeof reply, &got, kOK, 4);
      if (got == 4 && std::memcmp(reply, kOK, 4) == 0) return aErrNone;
      // Response stops at 4 bytes here, so the terminator lands inside reply for the log.
      reply[got] = '\0';
      Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK");
      return sent != aErrNone && got == 0 ? sent : aErrIO;
    };
    err = sendAnsweredOK(kSynchronized, 14);
    if (err != aErrNone) return err;
    char crystal[16];
    // Crystal in kHz rounded to nearest: 14.7456 MHz gives 14745.6 + 0.5, truncated to 14746 and
    // sent as "14746\r\n", 7 bytes.
    const int khz = static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f);
    const int length = std::snprintf(crystal, sizeof crystal, "%d\r\n", khz);
    return sendAnsweredOK(crystal, static_cast<size_t>(length));
  }
  // got is at most 14 here, so the terminator stays inside reply and the text can be logged.
  reply[got] = '\0';
  // Nothing, or our own "?" echoed: a boot loader left in command mode by an earlier run keeps
  // the question mark as the start of a command line instead of answering it.
  if (got == 0 || (got == 1 && reply[0] == '?')) {
    // Silence is logged only when the read itself failed; either way the probe decides.
    if (got == 0 && err != aErrNone)
      Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
               "?", aError_GetErrorText(err));
    return ProbeSynchronised();
  }
  Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
  // Anything else, such as a partial or garbled greeting, is a plain I/O error.
  return aErrIO;
}

// Ends the line the "?" began, takes the boot loader's answer to it, and switches echo on: the
// answers must be exactly those of a synchronised boot loader with echo on or off.
aErr NXPSerialClass::ProbeSynchronised() {
  Log::log(DEBUG_NXPSerial, "Checking for a boot loader already in command mode\n");
  // Sent without echo checking, since whether echo is on is not known yet.
  aErr err = Send("\r\n", 2, false);
  if (err != aErrNone) return err;
  char line[32];
  size_t stored = 0;
  uint32_t code = 0;
  bool coded = false;
  // With echo on the "?" line comes back before the return code.
  for (int i = 0; i < 3 && !coded; ++i) {
    // Any parsable code is accepted here, whatever its value; a line that is not one just moves on
    // to the next read, at most three.
    err = GetLine(line, sizeof line, 100, &stored);
    // An empty read means silence, and no further line is worth waiting for.
    if (stored == 0) break;
    coded = ParseReturnCode(line, stored, &code);
  }
  if (!coded) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             "?", stored > 0 ? line : aError_GetErrorText(err));
    // A transport error is passed on only when the last read returned nothing; text that never
    // parsed is aErrIO.
    return stored == 0 && err != aErrNone ? err : aErrIO;
  }
  // answered is set as soon as a return code came back, even if switching echo on fails below.
  answered = true;
  static const char kEchoOn[] = "A 1\r\n";
  // Drops anything still arriving after the code so it cannot be taken for the answer to "A 1".
  DropStaleInput();
  err = Send(kEchoOn, sizeof kEchoOn - 1, false);
  if (err != aErrNone) return err;
  err = GetLine(line, sizeof line, 100, &stored);
  // If the first line is the exact echo of "A 1\r\n", echo was already on and the return code is
  // the next line; otherwise the first line must itself be the code.
  if (stored == sizeof kEchoOn - 1 && std::memcmp(line, kEchoOn, stored) == 0)
    err = GetLine(line, sizeof line, 100, &stored);
  // Only code 0 counts; any other code or a non-numeric line fails with aErrIO, or with the read's
  // error when nothing arrived.
  if (!ParseReturnCode(line, stored, &code) || code != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", line);
    return stored == 0 && err != aErrNone ? err : aErrIO;
  }
  // Echo is on from here whichever state the boot loader was in, so SendCommand checks echoes from
  // now on.
  echo = true;
  Log::log(DEBUG_NXPSerial, "Boot loader was already synchronised; echo is on\n");
  return aErrNone;
}

// A refusal comes back as aErrParam with nothing logged, since no errorFormat is given.
aErr NXPSerialClass::Unlock() { return Command("U 23130\r\n"); }

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
  // A reversed range is refused locally without sending anything.
  if (last < first) return aErrParam;
  char command[40];
  std::snprintf(command, sizeof command, "P %u %u\r\n", first, last);
  return Command(command, "Error response ==>[%s]\n");
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
  if (last < first) return aErrParam;
  char command[40];
  std::snprintf(command, sizeof command, "E %u %u\r\n", first, last);
  // The chip answers only once the sectors are erased, which takes far longer than a reply.
  const uint32_t sectors = std::min(last - first, LAST_SECTOR) + 1;
  // Example: Erase(16, 29) covers 14 sectors and waits up to 100 + 150 * 14 = 2200 empty polls;
  // the min caps the count at 30 so a huge range cannot overflow the int.
  return Command(command, "Error response ==>[%s]\n", 100 + ERASE_POLLS_PER_SECTOR * static_cast<int>(sectors));
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // Refused locally unless the flash address is on a 256-byte boundary and count is one of 256,
  // 512, 1024 or 4096; CopyLength rounds a size up to one of these.
  if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return Command(command, "Error response ==>[%s]\n");
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char command[40];
  std::snprintf(command, sizeof command, "G %u T\r\n", address);
  // SendCommand checks only the echo; no return code is read after G, so success means the command
  // was written and echoed.
  const aErr err = SendCommand(command);
  if (err != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error Sending command [G %u T] [%s]\n", address, aError_GetErrorText(err));
  return err;
}

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  // The A command itself is still checked against the old echo setting; the flag changes only
  // after a return code of 0.
  const aErr err = Command(on ? "A 1\r\n" : "A 0\r\n");
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char command[40];
  // Only the command is sent; neither baud nor the open stream's rate changes here.
  std::snprintf(command, sizeof command, "B %u 1\r\n", rate);
  return Command(command);
}

aErr NXPSerialClass::GetDeviceID() {
  aErr err = Command("N\r\n");
  if (err != aErrNone) return err;
  uint32_t words[4];
  // ReadNumberLines stops at the first line that is not a whole decimal number, naming its
  // position in the log.
  err = ReadNumberLines(words, 4);
  if (err != aErrNone) return err;
  std::memcpy(deviceId, words, sizeof deviceId);
  Log::log(DEBUG_NXPSerial, "Device responded with serial number: %08X %08X %08X %08X\n", deviceId[0], deviceId[1],
           deviceId[2], deviceId[3]);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t* partNumber) {
  if (partNumber == nullptr) return aErrParam;
  aErr err = Command("J\r\n");
  if (err != aErrNone) return err;
  uint32_t value = 0;
  // The part number arrives as one unsigned 32-bit decimal line, so the widened int64_t is never
  // negative.
  err = ReadNumberLines(&value, 1);
  if (err != aErrNone) return err;
  *partNumber = value;
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*partNumber));
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return aErrParam;
  aErr err = Command("K\r\n");
  if (err != aErrNone) return err;
  uint32_t values[2] = {0, 0};
  err = ReadNumberLines(values, 2);
  if (err != aErrNone) return err;
  // Two number lines, major then minor; each must fit a byte, else aErrIO and neither output is
  // written.
  if (values[0] > 255 || values[1] > 255) {
    Log::log(DEBUG_NXPSerial, "Error boot code version out of range [%u.%u]\n", values[0], values[1]);
    return aErrIO;
  }
  *major = static_cast<uint8_t>(values[0]);
  *minor = static_cast<uint8_t>(values[1]);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}

aErr NXPSerialClass::PadOutput(size_t boundary) {
  static const char kZeros[64] = {};
  // The boundary cannot exceed the 64 zero bytes on hand, since a pad of up to boundary - 1 bytes
  // goes out in one write.
  if (boundary == 0 || boundary > sizeof kZeros) return aErrParam;
  // Pad is how far bytesSent lies short of the next multiple: with boundary 64, 70 bytes sent
  // gives (64 - 6) % 64 = 58 zeros, and 128 sent gives 64 % 64 = 0, so nothing.
  const auto pad = static_cast<size_t>((boundary - bytesSent % boundary) % boundary);
  if (pad == 0) return aErrNone;
  Log::log(DEBUG_NXPSerial, "Padding %llu bytes sent with %zu zero bytes to a multiple of %zu\n",
           static_cast<unsigned long long>(bytesSent), pad, boundary);
  // Sent without echo checking; the zeros also count into bytesSent through WriteAll.
  return Send(kZeros, pad, false);
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  if (line == nullptr) return ERROR_TEXT[MAX_ERROR];
  // strtol with base 0 also reads hex and octal forms and stops at the line's CR, so "10\r\n"
  // gives 10, COMPARE_ERROR.
  const long code = std::strtol(line, nullptr, 0);
  // Negative or too large codes map to the final entry; code 20 itself also reads as Unknown
  // error.
  if (code < 0 || code > static_cast<long>(MAX_ERROR)) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

// Walks the table until the end row: 0x12345 lies 0x2345 into the row starting at 0x10000, below
// its size 0x8000, so sector 16; the subtraction form avoids overflowing start plus size.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const SectorRow* row = NXP_LPC17XX_sectors; row->start != 0xFFFFFFFF; ++row)
    if (address >= row->start && address - row->start < row->size) return row->sector;
  // Addresses at or past FLASH_END fall through to 30, one beyond the last sector.
  return LAST_SECTOR + 1;
}

// Rounds a byte count up to the smallest size CopyToFlash accepts: 300 becomes 512, 4096 stays
// 4096, and 0 becomes 256.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (const uint32_t size : {256u, 512u, 1024u, 4096u})
    if (count <= size) return size;
  // A count above 4096 comes back unchanged, which CopyToFlash then refuses as not one of its
  // sizes.
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", count);
  return count;
}
