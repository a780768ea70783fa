#pragma once
// Client for the serial in-system-programming boot loader of LPC17xx parts: ASCII commands
// ending in CR LF, decimal return codes, uuencoded data lines with block checksums.
//
// Nothing a port sends can hold a call for ever: every read has a budget of empty polls, a
// byte budget and a wall-clock deadline, and a reply is taken only when it is exactly what
// the boot loader sends. Stale input is dropped before each command so that one command's
// reply can never pass for the next one's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaloom/common/aStream.h"

class NXPSerialClass {
 public:
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;
  static constexpr uint32_t MAX_ERROR = 20;
  static constexpr size_t PORT_NAME_SIZE = 2048;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  struct SectorRow {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
  };
  // Ends with the row {0xFFFFFFFF, 0, 30}.
  static const SectorRow NXP_LPC17XX_sectors[];
  static constexpr uint32_t FLASH_END = 0x80000;
  static constexpr uint32_t LAST_SECTOR = 29;
  // A sector takes about 100 ms to erase; the reply to "E" waits this long for each.
  static constexpr int ERASE_POLLS_PER_SECTOR = 150;

  // The rates Connect offers; a rate's position is the serial stream's baud index.
  static constexpr size_t RATE_COUNT = 8;
  static const uint32_t RATES[RATE_COUNT];

  NXPSerialClass();
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  aErr Connect(const char* port, uint32_t rate);
  aErr Disconnect();
  // The autobaud handshake; a boot loader that is already synchronised (an earlier run left it
  // in command mode) is recognised and its echo switched on.
  aErr Sync();
  aErr Unlock();
  aErr Prepare(uint32_t first, uint32_t last);
  aErr Erase(uint32_t first, uint32_t last);
  aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
  aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  aErr ExecuteFrom(uint32_t address);
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t rate);
  // Fills deviceId only from a return code of 0 and four whole decimal lines.
  aErr GetDeviceID();
  aErr GetPartNumber(int64_t* partNumber);
  aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
  // Zero bytes after what was sent since Connect, up to a multiple of boundary (at most 64):
  // another boot ROM on the port that takes fixed-size commands then takes its next one whole.
  aErr PadOutput(size_t boundary);

  static const char* GetErrorText(const char* line);
  static uint32_t SectorFromAddress(uint32_t address);
  static uint32_t CopyLength(uint32_t count);

  // Reply parsing, shared with the fuzz target. A line here is what GetLine stored.
  // The return code of a reply line: true when the line is one whole decimal number ended by
  // CR LF, which lands in *code.
  static bool ParseReturnCode(const char* line, size_t length, uint32_t* code);
  // A whole unsigned decimal number that fits in 32 bits, ended by CR LF.
  static bool ParseDecimalLine(const char* line, size_t length, uint32_t* value);
  // One uuencoded line (without its CR LF) into at most room bytes: the number of bytes it
  // carries, or -1 when the line is malformed or carries more than room.
  static int UUDecodeLine(const char* line, size_t length, uint8_t* out, size_t room);
  // Encodes 1 to 45 bytes into text (at most 61 characters); answers the text's length.
  static size_t UUEncodeLine(const uint8_t* data, size_t count, char* text);

  aStreamRef stream = nullptr;
  bool echo = true;
  uint32_t baud = 0;
  char portName[PORT_NAME_SIZE] = {};
  uint32_t deviceId[4] = {0, 0, 0, 0};
  // Set by Sync once a boot loader answered as only an ISP boot loader does: "Synchronized" to
  // the question mark, or a return code from one already in command mode. Cleared by Connect.
  bool answered = false;
  // Bytes written to the port since Connect.
  uint64_t bytesSent = 0;
  // How the client waits between polls of the port; the fuzz target runs without waiting.
  aErr (*sleepMs)(uint64_t milliseconds);

 private:
  aErr SendCommand(const char* command, int waitMs = 0);
  aErr Send(const char* text, size_t length, bool withEcho);
  aErr WriteAll(const char* text, size_t length);
  aErr GetEcho(const char* expected, size_t count, size_t* matched = nullptr);
  aErr GetLine(char* buffer, size_t size, int budget, size_t* stored = nullptr);
  aErr Response(char* buffer, size_t size, size_t* count, const char* expected = nullptr, size_t expectedLength = 0);
  aErr ReadByte(uint8_t* byte);
  void DropStaleInput();
  // Sends a command and checks its return code; logs errorFormat (with the code's name) when
  // the boot loader refuses it.
  // replyPolls is the silence budget for the return code: 100 polls of 1 ms, more for commands
  // that keep the chip busy before it answers.
  aErr Command(const char* command, const char* errorFormat = nullptr, int replyPolls = 100);
  aErr ReturnCode(const char* command, const char* errorFormat, int replyPolls = 100);
  aErr ReadNumberLines(uint32_t* values, size_t count);
  aErr ProbeSynchronised();
  void Pause(uint64_t milliseconds) const { sleepMs(milliseconds); }
};

// Milliseconds that count characters plus two take at the rate (9 bits each), plus one.
uint32_t WAIT_TIME_MS(uint32_t count, uint32_t rate);
