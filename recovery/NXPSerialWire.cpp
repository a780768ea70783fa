// The ISP client's byte level: sending commands and raw text, reading echoes, reply lines and
// expected replies, and parsing what the boot loader answers.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/Log.h"
#include "recovery/NXPSerialClass.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes thrown away before a reply begins (line ends, zero bytes) or as stale input before a
// command: a port that chatters runs into these instead of holding the reader.
constexpr size_t kMaxDroppedBytes = 64;
constexpr size_t kMaxStaleBytes = 65536;
// How long a write may keep answering "not now" before it counts as failed.
constexpr int kWriteRetryMs = 1000;

// The budget of one read: empty polls of 1 ms each, with the rate's own time for the bytes
// added so that a slow line is not taken for a silent one, and a wall-clock deadline, well
// beyond what the polls take on a busy machine, so that even a stream whose reads take long
// cannot hold the reader.
class Budget {
 public:
  Budget(int polls, size_t bytes, uint32_t baud)
      : polls_(polls + static_cast<int>(WAIT_TIME_MS(static_cast<uint32_t>(bytes), baud))),
        deadline_(Clock::now() + std::chrono::milliseconds(10 * polls_ + 1000)) {}
  // One empty read; false once the budget is spent.
  bool Spend() { return --polls_ > 0 && !Expired(); }
  bool Expired() const { return Clock::now() >= deadline_; }

 private:
  int polls_;
  Clock::time_point deadline_;
};

std::string hex_of(const void* data, size_t length) {
  std::string out;
  const auto* bytes = static_cast<const uint8_t*>(data);
  char one[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(one, sizeof one, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += one;
  }
  return out;
}

// "\r" and "\n" as backslash sequences when asked, anything else unprintable as a space.
std::string printable_of(const void* data, size_t length, bool escapes) {
  std::string out;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    if (escapes && c == '\r')
      out += "\\r";
    else if (escapes && c == '\n')
      out += "\\n";
    else
      out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
  }
  return out;
}

bool ends_with_crlf(const char* text, size_t length) {
  return length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n';
}

}  // namespace

uint32_t WAIT_TIME_MS(uint32_t count, uint32_t rate) {
  if (rate == 0) return 1;
  return static_cast<uint32_t>((uint64_t{count} * 9000 + 18000) / rate) + 1;
}

bool NXPSerialClass::ParseDecimalLine(const char* line, size_t length, uint32_t* value) {
  if (line == nullptr || !ends_with_crlf(line, length) || length == 2 || length > 12) return false;
  uint64_t v = 0;
  for (size_t i = 0; i + 2 < length; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  if (v > UINT32_MAX) return false;
  if (value != nullptr) *value = static_cast<uint32_t>(v);
  return true;
}

bool NXPSerialClass::ParseReturnCode(const char* line, size_t length, uint32_t* code) {
  // Codes run from 0 to 19; three digits leave room for a boot loader that knows more.
  return length <= 5 && ParseDecimalLine(line, length, code);
}

aErr NXPSerialClass::ReadByte(uint8_t* byte) {
  if (stream == nullptr) return aErrIO;
  return aStream_Read(stream, byte, 1);
}

void NXPSerialClass::DropStaleInput() {
  size_t dropped = 0;
  uint8_t byte;
  while (dropped < kMaxStaleBytes && ReadByte(&byte) == aErrNone) ++dropped;
  if (dropped > 0) Log::log(DEBUG_NXPSerial_E, "Dropped %zu stale bytes before the command\n", dropped);
}

aErr NXPSerialClass::WriteAll(const char* text, size_t length) {
  if (stream == nullptr) return aErrIO;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteRetryMs + WAIT_TIME_MS(length, baud));
  for (;;) {
    const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    // Only "nothing taken, try again" is retried; the stream itself carries on after a short
    // write, and any other failure may have sent part of the text.
    if (err == aErrNone) bytesSent += length;
    if (err != aErrNotReady) return err;
    if (Clock::now() >= deadline) {
      Log::log(DEBUG_NXPSerial, "Error the port took none of %zu bytes in %d ms\n", length, kWriteRetryMs);
      return aErrTimeout;
    }
    Pause(1);
  }
}

aErr NXPSerialClass::Send(const char* text, size_t length, bool withEcho) {
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex_of(text, length).c_str(),
             printable_of(text, length, true).c_str());
  const aErr err = WriteAll(text, length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (!withEcho || length < 2) return aErrNone;
  return GetEcho(text, length - 1);
}

aErr NXPSerialClass::SendCommand(const char* command, int waitMs) {
  const size_t length = std::strlen(command);
  DropStaleInput();
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex_of(command, length).c_str(),
             printable_of(command, length, true).c_str());
  const aErr err = WriteAll(command, length);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    Pause(static_cast<uint64_t>(waitMs));
  }
  if (!echo || length < 2) return aErrNone;
  size_t matched = 0;
  const aErr echoed = GetEcho(command, length - 1, &matched);
  if (echoed != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%zu!=%zu]\n", matched, length);
  return echoed;
}

// The echo must come back byte for byte. The line feed that ends the previous echo may still
// be on its way and is let through before the first byte; anything else that differs means
// the line is not what we think it is.
aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t* matchedOut) {
  const bool logging = Log::IsActive(DEBUG_NXPSerial_E);
  std::string trace;
  if (logging) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %zu, ...)\n", hex_of(expected, count).c_str(), count);
    trace = "recv Echo:[";
  }
  Budget budget(100, count, baud);
  size_t matched = 0;
  int leadingFeeds = 0;
  aErr last = aErrNone;
  bool mismatch = false;
  char note[24];
  while (matched < count) {
    uint8_t byte = 0;
    last = ReadByte(&byte);
    if (last == aErrNone) {
      if (byte == static_cast<uint8_t>(expected[matched])) {
        std::snprintf(note, sizeof note, " %02X", byte);
        ++matched;
      } else if (matched == 0 && byte == '\n' && leadingFeeds < 2) {
        std::snprintf(note, sizeof note, " ,");
        ++leadingFeeds;
      } else {
        std::snprintf(note, sizeof note, " %02X!=%02X", byte, static_cast<uint8_t>(expected[matched]));
        mismatch = true;
      }
      if (logging) trace += note;
      if (mismatch) break;
      if (budget.Expired()) break;
      continue;
    }
    if (last != aErrNotReady || !budget.Spend()) break;
    if (logging) trace += ".";
    Pause(1);
  }
  if (logging) Log::log(DEBUG_NXPSerial_E, "%s]\n", trace.c_str());
  if (matchedOut != nullptr) *matchedOut = matched;
  if (matched == count) return aErrNone;
  // Silence answers as the stream did; a wrong or partial echo is an I/O error.
  if (!mismatch && matched == 0 && last != aErrNone) return last;
  return aErrIO;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, int budgetPolls, size_t* storedOut) {
  if (buffer == nullptr || size == 0) return aErrParam;
  Budget budget(budgetPolls, size - 1, baud);
  const bool logging = Log::IsActive(DEBUG_NXPSerial_E);
  std::string waits;
  size_t stored = 0;
  aErr last = aErrNone;
  while (stored + 1 < size && !ends_with_crlf(buffer, stored)) {
    uint8_t byte = 0;
    last = ReadByte(&byte);
    if (last == aErrNone && !(stored == 0 && byte == '\n')) {
      buffer[stored++] = static_cast<char>(byte);
      if (budget.Expired()) break;
      continue;
    }
    if (last != aErrNone && last != aErrNotReady) break;
    if (logging) waits += last == aErrNone ? "," : ".";
    if (!budget.Spend()) break;
    Pause(1);
  }
  buffer[stored] = '\0';
  if (logging && !waits.empty()) Log::log(DEBUG_NXPSerial_E, "%s\n", waits.c_str());
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %zu %s [%s]\n", hex_of(buffer, stored).c_str(),
             printable_of(buffer, stored, true).c_str(), stored,
             ends_with_crlf(buffer, stored) ? "term" : "non-term", aError_GetErrorText(last));
  if (storedOut != nullptr) *storedOut = stored;
  return last;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength) {
  if (buffer == nullptr || size == 0 || count == nullptr) return aErrParam;
  size_t wanted = expected != nullptr ? expectedLength : size - 1;
  if (wanted > size) wanted = size;
  const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(wanted), baud) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%zu bytes, %u, %u ms]\n", wanted, baud, waitMs);
  Pause(waitMs);

  Budget budget(100, wanted, baud);
  size_t stored = 0;
  size_t dropped = 0;
  aErr last = aErrNone;
  std::string waits;
  while (stored < wanted && !ends_with_crlf(buffer, stored)) {
    uint8_t byte = 0;
    last = ReadByte(&byte);
    if (last == aErrNotReady) {
      waits += ".";
      if (!budget.Spend()) break;
      Pause(1);
      continue;
    }
    if (last != aErrNone) break;
    if (stored == 0 && (byte == '\n' || byte == '\r')) {
      Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
    } else if (stored < 3 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
    } else {
      if (expected != nullptr && byte != static_cast<uint8_t>(expected[stored]))
        Log::log(DEBUG_NXPSerial,
                 "Error Test_Serial_Response() Expected byte %zu does not match [[%02X] %c != %c [%02X]]\n", stored,
                 byte, (byte >= 0x20 && byte < 0x7F) ? byte : ' ', expected[stored],
                 static_cast<uint8_t>(expected[stored]));
      buffer[stored++] = static_cast<char>(byte);
      if (budget.Expired()) break;
      continue;
    }
    if (++dropped >= kMaxDroppedBytes || budget.Expired()) break;
  }
  if (!waits.empty()) Log::log(DEBUG_NXPSerial_E, "%s\n", waits.c_str());
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", hex_of(buffer, stored).c_str(),
             printable_of(buffer, stored, true).c_str());
  *count = stored;
  return last;
}

aErr NXPSerialClass::ReturnCode(const char* command, const char* errorFormat, int replyPolls) {
  char line[32];
  size_t stored = 0;
  const aErr read = GetLine(line, sizeof line, replyPolls, &stored);
  uint32_t code = 0;
  if (!ParseReturnCode(line, stored, &code)) {
    if (stored == 0 && read != aErrNone) {
      Log::log(DEBUG_NXPSerial, "No response to [%s] ==> %s\n", printable_of(command, std::strlen(command), true).c_str(),
               aError_GetErrorText(read));
      return read;
    }
    Log::log(DEBUG_NXPSerial, "Error unexpected response to [%s] [%s]\n",
             printable_of(command, std::strlen(command), true).c_str(), printable_of(line, stored, true).c_str());
    return aErrIO;
  }
  if (code == 0) return aErrNone;
  if (errorFormat != nullptr) Log::log(DEBUG_NXPSerial, errorFormat, GetErrorText(line));
  return aErrParam;
}

aErr NXPSerialClass::Command(const char* command, const char* errorFormat, int replyPolls) {
  const aErr sent = SendCommand(command);
  if (sent != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n",
             printable_of(command, std::strlen(command), true).c_str(), aError_GetErrorText(sent));
    return sent;
  }
  return ReturnCode(command, errorFormat, replyPolls);
}

aErr NXPSerialClass::ReadNumberLines(uint32_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char line[32];
    size_t stored = 0;
    const aErr read = GetLine(line, sizeof line, 100, &stored);
    if (ParseDecimalLine(line, stored, &values[i])) continue;
    if (stored == 0 && read != aErrNone) {
      Log::log(DEBUG_NXPSerial, "Error missing number line %zu of %zu ==> %s\n", i + 1, count,
               aError_GetErrorText(read));
      return read;
    }
    Log::log(DEBUG_NXPSerial, "Error number line %zu of %zu is not a decimal number [%s]\n", i + 1, count,
             printable_of(line, stored, true).c_str());
    return aErrIO;
  }
  return aErrNone;
}
