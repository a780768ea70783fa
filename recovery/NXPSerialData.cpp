// The ISP client's data transfers: uuencoded lines in blocks of 20, each block closed by the
// plain sum of its bytes, which the other side accepts with "OK" or asks again with "RESEND".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ui/Log.h"
#include "recovery/NXPSerialClass.h"
#include "tessaloom/unix/aTime.h"

namespace {

// The longest uuencoded line: a length character and 15 groups of four.
constexpr size_t kMaxLineText = 1 + 4 * (NXPSerialClass::MAX_BYTES_PER_LINE / 3);

// Zero maps to a backquote instead of a space, so an encoded line never holds a space; 1 to 63 map
// to 0x21 to 0x5F.
char uu_char(uint32_t value) { return value == 0 ? '`' : static_cast<char>(value + 32); }

// An empty transfer reads as complete rather than dividing by zero.
double percent(uint32_t done, uint32_t total) { return total == 0 ? 100.0 : 100.0 * done / total; }

// Exact match only: the stored length must equal the text's, so a reply with extra bytes does not
// count.
bool line_is(const char* line, size_t length, const char* text) {
  return length == std::strlen(text) && std::memcmp(line, text, length) == 0;
}

}  // namespace

// Worked example: bytes 01 02 03 pack to 0x010203 and split into 6-bit values 0, 16, 8, 3, giving
// "#`0(#" with the length character '#' for 3.
size_t NXPSerialClass::UUEncodeLine(const uint8_t* data, size_t count, char* text) {
  // Clamping keeps the text within 61 characters; the caller's buffer must hold that many.
  if (count > MAX_BYTES_PER_LINE) count = MAX_BYTES_PER_LINE;
  size_t out = 0;
  text[out++] = uu_char(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i += 3) {
    const uint32_t b0 = data[i];
    // A short final group is padded with zeros; the length character tells the decoder how many
    // bytes are real.
    const uint32_t b1 = i + 1 < count ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < count ? data[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    for (int shift = 18; shift >= 0; shift -= 6) text[out++] = uu_char((group >> shift) & 0x3F);
  }
  return out;
}

// Decodes only a line whose length is exactly one plus four characters per started group of three:
// for count 3 that is 5 characters, for 45 it is 61.
int NXPSerialClass::UUDecodeLine(const char* line, size_t length, uint8_t* out, size_t room) {
  if (line == nullptr || length == 0) return -1;
  // Both space and backquote decode to 0, as 0x60 - 0x20 masked to six bits is 0; characters
  // outside 0x20 to 0x60 make the line malformed.
  auto value = [](char c, uint32_t* v) {
    const auto u = static_cast<uint8_t>(c);
    if (u < 0x20 || u > 0x60) return false;
    *v = (u - 0x20u) & 0x3Fu;
    return true;
  };
  uint32_t count = 0;
  // A zero count is refused too, so a successful decode always carries at least one byte.
  if (!value(line[0], &count) || count == 0 || count > MAX_BYTES_PER_LINE) return -1;
  const size_t groups = (count + 2) / 3;
  if (length - 1 < 4 * groups) {
    Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    return -1;
  }
  // The line may not carry more than the caller has room for, whatever its length says.
  if (length - 1 != 4 * groups || count > room || out == nullptr) return -1;
  size_t written = 0;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint32_t v = 0;
      if (!value(line[1 + 4 * g + k], &v)) return -1;
      group = (group << 6) | v;
    }
    // Each group yields up to three bytes, most significant first; bytes past count in the last
    // group are dropped.
    for (int shift = 16; shift >= 0 && written < count; shift -= 8) out[written++] = static_cast<uint8_t>(group >> shift);
  }
  return static_cast<int>(count);
}

// Sends W, checks its return code, then streams blocks of up to 20 lines of 45 bytes, each block
// followed by its decimal byte sum; 1000 bytes go as a 900-byte block, then lines of 45, 45 and
// 10.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
  // count must be a nonzero multiple of 4; nothing is sent otherwise.
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char command[48];
  std::snprintf(command, sizeof command, "W %u %u\r\n", address, count);
  aErr err = SendCommand(command);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [W %u %u] [%s]\n", address, count,
             aError_GetErrorText(err));
    return err;
  }
  err = ReturnCode(command, "Write() Error response ==>[%s]\n");
  if (err != aErrNone) return err;

  uint32_t blockStart = 0;
  // The retry budget covers the whole transfer and is not renewed after a block is accepted, so
  // the third RESEND anywhere ends it.
  uint32_t retries = MAX_READ_RETRY;
  while (blockStart < count) {
    // Each pass restarts from blockStart, so after RESEND the same lines go out again.
    uint32_t position = blockStart;
    uint32_t sum = 0;
    for (uint32_t lines = 0; position < count && lines < LINES_PER_CHECKSUM; ++lines) {
      const uint32_t n = std::min(MAX_BYTES_PER_LINE, count - position);
      char text[kMaxLineText + 2];
      size_t length = UUEncodeLine(data + position, n, text);
      text[length++] = '\r';
      text[length++] = '\n';
      // With echo on, Send compares all but the final line feed of each line.
      err = Send(text, length, echo);
      if (err != aErrNone) return err;
      // The sum is of raw bytes and wraps modulo 2^32 in uint32_t.
      for (uint32_t i = 0; i < n; ++i) sum += data[position + i];
      position += n;
    }
    char checksum[16];
    const int length = std::snprintf(checksum, sizeof checksum, "%u\r\n", sum);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", sum, sum);
    err = Send(checksum, static_cast<size_t>(length), echo);
    if (err != aErrNone) return err;

    char reply[32];
    size_t stored = 0;
    const uint64_t started = aTime_GetMSTicks();
    // The checksum reply gets 2000 empty polls, twenty times the usual budget.
    const aErr read = GetLine(reply, sizeof reply, 2000, &stored);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n", static_cast<int>(aTime_GetMSTicks() - started));
    if (line_is(reply, stored, "OK\r\n")) {
      // Only OK moves blockStart on; RESEND re-enters the loop at the same block.
      blockStart = position;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", blockStart, count,
               percent(blockStart, count));
    } else if (line_is(reply, stored, "RESEND\r\n")) {
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
      // Silence passes on the read's own error; any other text is aErrIO.
      return stored == 0 && read != aErrNone ? read : aErrIO;
    }
  }
  return aErrNone;
}

// Mirrors Write: after R and its return code, lines arrive in blocks of up to 20, each followed by
// a decimal sum, and this side answers OK or RESEND.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count % 4 != 0 || buffer == nullptr) return aErrParam;
  char command[48];
  std::snprintf(command, sizeof command, "R %u %u\r\n", address, count);
  aErr err = SendCommand(command);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [R %u %u] [%s]\n", address, count, aError_GetErrorText(err));
    return err;
  }
  err = ReturnCode(command, "Error response ==>[%s]\n");
  if (err != aErrNone) return err;

  uint32_t position = 0;
  uint32_t retries = MAX_READ_RETRY;
  while (position < count) {
    const uint32_t blockStart = position;
    uint32_t sum = 0;
    char line[kMaxLineText + 8];
    size_t stored = 0;
    for (uint32_t lines = 0; position < count && lines < LINES_PER_CHECKSUM; ++lines) {
      const aErr read = GetLine(line, sizeof line, 100, &stored);
      // A data line must end in CR LF with at least one character before it; otherwise the
      // transfer stops.
      if (stored < 3 || line[stored - 2] != '\r' || line[stored - 1] != '\n') {
        Log::log(DEBUG_NXPSerial, "Read() incomplete data line [%s]\n", line);
        return stored == 0 && read != aErrNone ? read : aErrIO;
      }
      // The room given is what is left of count, so a line cannot write past buffer's end; a
      // resent block overwrites the same bytes.
      const int n = UUDecodeLine(line, stored - 2, buffer + position, count - position);
      if (n <= 0) {
        Log::log(DEBUG_NXPSerial, "Read() malformed data line [%s]\n", line);
        return aErrIO;
      }
      for (int i = 0; i < n; ++i) sum += buffer[position + static_cast<uint32_t>(i)];
      position += static_cast<uint32_t>(n);
    }
    const aErr read = GetLine(line, sizeof line, 100, &stored);
    uint32_t expected = 0;
    // A malformed sum line ends the transfer; only a well-formed but wrong sum earns a RESEND.
    if (!ParseDecimalLine(line, stored, &expected)) {
      Log::log(DEBUG_NXPSerial, "Read() bad checksum line [%s]\n", line);
      return stored == 0 && read != aErrNone ? read : aErrIO;
    }
    if (expected == sum) {
      err = Send("OK\r\n", 4, false);
      // OK is sent without Send's echo check and matched here: while data remains only three bytes
      // are awaited, since GetLine skips the leading line feed of the next read; after the last
      // block all four are taken.
      if (err == aErrNone && echo) err = GetEcho("OK\r\n", position < count ? 3 : 4);
      if (err != aErrNone) return err;
      Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", position, count,
               percent(position, count));
      continue;
    }
    // As in Write, the retry count is shared across all blocks.
    if (--retries == 0) {
      Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
      return aErrTimeout;
    }
    // RESEND's echo is checked, then position rewinds so the block is read again from its start.
    err = Send("RESEND\r\n", 8, echo);
    if (err != aErrNone) return err;
    position = blockStart;
  }
  return aErrNone;
}
