// NXPSerialClass against scripted peers: the exact bytes of commands and data, and what it makes
// of replies that a boot loader would never send (chatter, silence, stale or garbled lines).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer that answers each write with a function of it; reads take the answers in order.
// With `chatter` set, every read delivers the next byte of that text, without end.
struct ScriptedPeer {
  std::function<std::string(const std::string& written)> answer = [](const std::string&) { return ""; };
  std::deque<char> pending;
  std::string written;
  std::vector<std::string> writes;
  std::string chatter;
  size_t chatterAt = 0;
  // Count of writes still to refuse: each refused write only decrements it, so it neither records
  // the bytes nor queues an answer.
  int notReady = 0;  // writes refused as "not now" before the peer takes one

  // Chatter wins over queued answers. The modulo makes it repeat forever, so a client can never
  // drain it.
  static aErr Get(uint8_t* byte, void* ref) {
    auto* p = static_cast<ScriptedPeer*>(ref);
    if (!p->chatter.empty()) {
      *byte = static_cast<uint8_t>(p->chatter[p->chatterAt++ % p->chatter.size()]);
      return aErrNone;
    }
    // With nothing queued, the read reports aErrNotReady. That is how a silent boot loader looks
    // to the client.
    if (p->pending.empty()) return aErrNotReady;
    *byte = static_cast<uint8_t>(p->pending.front());
    p->pending.pop_front();
    return aErrNone;
  }
  // An accepted chunk is recorded both whole and in sequence. Its answer is appended after any
  // bytes still queued, so stale input stays ahead of the new reply.
  static aErr Write(const uint8_t* data, size_t length, void* ref) {
    auto* p = static_cast<ScriptedPeer*>(ref);
    if (p->notReady > 0) {
      --p->notReady;
      return aErrNotReady;
    }
    const std::string chunk(reinterpret_cast<const char*>(data), length);
    p->written += chunk;
    p->writes.push_back(chunk);
    for (const char c : p->answer(chunk)) p->pending.push_back(c);
    return aErrNone;
  }
  // Single-byte puts count as separate one-byte entries in writes.
  static aErr Put(const uint8_t* byte, void* ref) { return Write(byte, 1, ref); }
  static aErr Delete(void*) { return aErrNone; }

  // The stream keeps this peer as its reference, so the peer must outlive every call made through
  // isp.
  void Attach(NXPSerialClass& isp, bool echo) {
    isp.stream = aStream_Create(Get, Put, Write, Delete, this);
    isp.baud = 115200;
    isp.echo = echo;
  }
};

// True only for one or more digits followed by exactly CRLF. For "123\r\n" the first non-digit is
// at 3, which is size minus 2. "\r\n" alone fails the size test. This is how sum lines are told
// apart from data lines.
bool all_digits(const std::string& line) {
  return line.size() > 2 && line.find_first_not_of("0123456789") == line.size() - 2 &&
         line.compare(line.size() - 2, 2, "\r\n") == 0;
}

// A boot loader taking "W" blocks: "0" for the command, OK for every sum (or the answers given,
// one per sum), with or without echo.
std::function<std::string(const std::string&)> write_peer(bool echo, std::vector<std::string> sums = {}) {
  // Held in a shared_ptr so that every copy of the returned std::function consumes the same queue
  // of scripted sum answers.
  auto answers = std::make_shared<std::deque<std::string>>(sums.begin(), sums.end());
  return [echo, answers](const std::string& chunk) {
    std::string reply = echo ? chunk : "";
    // A chunk starting with 'W' is taken as the write command and gets success code 0.
    if (chunk[0] == 'W') return reply + "0\r\n";
    // Data lines get nothing back but their echo.
    if (!all_digits(chunk)) return reply;
    // Once the scripted answers run out, every later sum is accepted with OK.
    if (answers->empty()) return reply + "OK\r\n";
    const std::string next = answers->front();
    answers->pop_front();
    return reply + next;
  };
}

// Byte i is (i*7+3) mod 256; for example, i=40 gives 283, stored as 27. The varying values expose
// any misplaced or dropped byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

}  // namespace

TEST(NXPSerialHelpers, WaitTimesCopyLengthsSectorsAndErrorNames) {
  EXPECT_EQ(WAIT_TIME_MS(14, 9600), 16u);
  // A baud of zero still yields a wait of 1 ms.
  EXPECT_EQ(WAIT_TIME_MS(100, 0), 1u);
  {
    LogCapture log(DEBUG_NXPSerial);
    // Lengths round up to a multiple of 256 (1 gives 256, 257 gives 512). Above 4096 the length
    // comes back unchanged but is logged.
    EXPECT_EQ(NXPSerialClass::CopyLength(1), 256u);
    EXPECT_EQ(NXPSerialClass::CopyLength(257), 512u);
    EXPECT_EQ(NXPSerialClass::CopyLength(4096), 4096u);
    EXPECT_FALSE(log.contains("too large"));
    EXPECT_EQ(NXPSerialClass::CopyLength(4097), 4097u);
    EXPECT_TRUE(log.contains("Copy length is too large. 4097 > 4096.\n")) << log.text();
  }
  // The pairs pin the layout: 4 KB sectors below 0x10000 (0x0FFF is 0, 0x1000 is 1), then 32 KB
  // sectors. For example, 0x7FFFF is 16 + 0x6FFFF/0x8000 = 29.
  const std::pair<uint32_t, uint32_t> sectors[] = {{0, 0},        {0xFFFF, 15},  {0x10000, 16}, {0x7FFFF, 29},
                                                   {0x80000, 30}, {0x0FFF, 0},   {0x1000, 1},   {0x17FFF, 16}};
  for (const auto& [address, sector] : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector) << address;
  EXPECT_STREQ(NXPSerialClass::GetErrorText("8"), "SECTOR_NOT_BLANK");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("25"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
  // A trailing CRLF is ignored; codes out of range or negative fall to the unknown text.
  EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
}

TEST(NXPSerialHelpers, ReplyLinesAreTakenOnlyWhole) {
  struct Case {
    const char* line;
    bool ok;
    uint32_t code;
  };
  // Only digits followed by CRLF count. A lone CR, a lone LF, a missing terminator, a sign, hex, a
  // leading space or four digits each make the line fail.
  const Case cases[] = {
      {"0\r\n", true, 0},    {"10\r\n", true, 10},  {"20\r\n", true, 20}, {"0\r", false, 0},  {"0", false, 0},
      {"\r\n", false, 0},    {"0x1\r\n", false, 0}, {" 0\r\n", false, 0}, {"1A\r\n", false, 0}, {"-1\r\n", false, 0},
      {"0\n", false, 0},     {"1000\r\n", false, 0},
  };
  for (const Case& c : cases) {
    // Preset to 99 so that a success case shows the parser really stored the code.
    uint32_t code = 99;
    EXPECT_EQ(NXPSerialClass::ParseReturnCode(c.line, std::strlen(c.line), &code), c.ok) << c.line;
    if (c.ok) { EXPECT_EQ(code, c.code) << c.line; }
  }
  uint32_t value = 0;
  // The full uint32_t range is accepted; 4294967296 overflows and is refused.
  EXPECT_TRUE(NXPSerialClass::ParseDecimalLine("4294967295\r\n", 12, &value));
  EXPECT_EQ(value, 4294967295u);
  EXPECT_FALSE(NXPSerialClass::ParseDecimalLine("4294967296\r\n", 12, &value));
  EXPECT_FALSE(NXPSerialClass::ParseDecimalLine("12abc\r\n", 7, &value));
}

TEST(NXPSerialHelpers, UuencodingRoundTripsAndNeverWritesPastTheBuffer) {
  char text[64];
  const uint8_t zeros[3] = {0, 0, 0};
  // '#' is the length character for 3 bytes, and zero sextets encode as backticks.
  ASSERT_EQ(NXPSerialClass::UUEncodeLine(zeros, 3, text), 5u);
  EXPECT_EQ(std::string(text, 5), "#````");
  for (size_t n = 1; n <= 45; ++n) {
    const std::vector<uint8_t> data = pattern(n);
    const size_t length = NXPSerialClass::UUEncodeLine(data.data(), n, text);
    // One length character plus four characters per started group of three: n=1 gives 5, n=45
    // gives 61.
    EXPECT_EQ(length, 1 + 4 * ((n + 2) / 3));
    uint8_t back[45] = {};
    ASSERT_EQ(NXPSerialClass::UUDecodeLine(text, length, back, sizeof back), static_cast<int>(n));
    EXPECT_EQ(std::vector<uint8_t>(back, back + n), data);
  }
  // A full line of 45 bytes offered 4 bytes of room: refused, and nothing beyond them touched.
  const std::vector<uint8_t> full = pattern(45);
  const size_t length = NXPSerialClass::UUEncodeLine(full.data(), 45, text);
  // The guard follows room directly, so any byte written past the four allowed shows up as a
  // changed 0xA5.
  struct {
    uint8_t room[4];
    uint8_t guard[60];
  } out{};
  std::memset(out.guard, 0xA5, sizeof out.guard);
  EXPECT_EQ(NXPSerialClass::UUDecodeLine(text, length, out.room, sizeof out.room), -1);
  for (const uint8_t g : out.guard) ASSERT_EQ(g, 0xA5);
  LogCapture log(DEBUG_NXPSerial);
  // 'M' claims 45 bytes for a 4-byte room, so the line is refused and logged.
  EXPECT_EQ(NXPSerialClass::UUDecodeLine("M!!!!", 5, out.room, sizeof out.room), -1);
  EXPECT_TRUE(log.contains("Error buffer overrun\n"));
  // 0x7F lies outside the encoding alphabet.
  EXPECT_EQ(NXPSerialClass::UUDecodeLine("#\x7F```", 5, out.room, sizeof out.room), -1);
}

TEST(NXPSerialScripted, ArgumentErrorsSendNothing) {
  ScriptedPeer peer;
  NXPSerialClass isp;
  peer.Attach(isp, false);
  const uint8_t data[8] = {};
  // Each call here is refused on its arguments alone: a start above the end, a flash address of
  // 0x1080 or a length of 300, write lengths of 0 and 6, and a read of 6.
  EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
  EXPECT_EQ(isp.Erase(5, 1), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 1024), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
  uint8_t buffer[8];
  EXPECT_EQ(isp.Read(0, 6, buffer), aErrParam);
  EXPECT_EQ(peer.written, "");

  peer.answer = [](const std::string&) { return "0\r\n"; };
  EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 1024), aErrNone);
  // Numbers go out in decimal: 4096 is 0x1000 and 268439552 is WRITE_ADDRESS, 0x10001000.
  EXPECT_EQ(peer.written, "C 4096 268439552 1024\r\n");
}

// The whole return code is read, with echo on or off: "10" and "20" are refusals.
TEST(NXPSerialScripted, TwoDigitReturnCodesAreRefusals) {
  for (const bool echo : {false, true}) {
    for (const char* code : {"10", "20", "15", "0"}) {
      SCOPED_TRACE(std::string(code) + (echo ? " with echo" : " without echo"));
      ScriptedPeer peer;
      // Captures echo and code by reference, which is sound only because each peer lives within
      // one iteration.
      peer.answer = [&](const std::string& chunk) { return (echo ? chunk : "") + code + "\r\n"; };
      NXPSerialClass isp;
      peer.Attach(isp, echo);
      // Only "0" succeeds, so the parser must read the whole code rather than its first digit.
      EXPECT_EQ(isp.Unlock(), std::string(code) == "0" ? aErrNone : aErrParam);
      EXPECT_EQ(peer.written, "U 23130\r\n");
    }
  }
}

// A reply that arrived late for an earlier command is dropped before the next one is sent.
TEST(NXPSerialScripted, StaleInputIsDroppedBeforeEachCommand) {
  ScriptedPeer peer;
  peer.answer = [](const std::string&) { return "15\r\n"; };
  NXPSerialClass isp;
  peer.Attach(isp, false);
  // A stale success is queued ahead of the real "15" reply. Unlock can only return aErrParam if it
  // discards that input before reading its answer.
  for (const char c : std::string("0\r\n")) peer.pending.push_back(c);
  EXPECT_EQ(isp.Unlock(), aErrParam);
}

// A wrong or short echo is an I/O error; a silent boot loader answers as the stream does.
TEST(NXPSerialScripted, ABadEchoIsAnIOError) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    aErr expected;
  };
  // Each case is checked once with echo on. The echo flag may change only when SetEcho returns
  // aErrNone.
  const std::vector<Case> cases = {
      {"a wrong byte", [](const std::string& c) { return "#" + c.substr(1) + "0\r\n"; }, aErrIO},
      {"half of it", [](const std::string& c) { return c.substr(0, c.size() / 2); }, aErrIO},
      {"none of it", [](const std::string&) { return ""; }, aErrNotReady},
      {"noise before it", [](const std::string& c) { return "x" + c + "0\r\n"; }, aErrIO},
      {"the whole of it", [](const std::string& c) { return c + "0\r\n"; }, aErrNone},
      {"all but the line feed", [](const std::string& c) { return c.substr(0, c.size() - 1) + "0\r\n"; }, aErrNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    peer.answer = c.answer;
    NXPSerialClass isp;
    peer.Attach(isp, true);
    EXPECT_EQ(isp.SetEcho(false), c.expected);
    EXPECT_EQ(isp.echo, c.expected != aErrNone);
  }
}

TEST(NXPSerialScripted, WriteSendsBlocksOfTwentyLinesEachClosedByItsSum) {
  const std::vector<uint8_t> data = pattern(1000);
  ScriptedPeer peer;
  peer.answer = write_peer(false);
  NXPSerialClass isp;
  peer.Attach(isp, false);
  ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
  // 1000 bytes need 23 lines: 20 lines (900 bytes), then a sum, then 45, 45 and 10 bytes and a
  // second sum. With the command that makes 26 writes, with the sums at indices 21 and 25.
  ASSERT_EQ(peer.writes.size(), 1u + 20 + 1 + 3 + 1);
  EXPECT_EQ(peer.writes[0], "W 268439552 1000\r\n");
  uint32_t first = 0, second = 0;
  for (size_t i = 0; i < 900; ++i) first += data[i];
  for (size_t i = 900; i < 1000; ++i) second += data[i];
  // Each sum is the plain byte total of its block, sent in decimal.
  EXPECT_EQ(peer.writes[21], std::to_string(first) + "\r\n");
  EXPECT_EQ(peer.writes[25], std::to_string(second) + "\r\n");
  std::vector<uint8_t> decoded;
  for (size_t i = 1; i < peer.writes.size(); ++i) {
    if (i == 21 || i == 25) continue;
    const std::string& line = peer.writes[i];
    uint8_t bytes[45];
    // Two is subtracted so the CRLF is not passed to the decoder.
    const int n = NXPSerialClass::UUDecodeLine(line.data(), line.size() - 2, bytes, sizeof bytes);
    ASSERT_GT(n, 0) << line;
    decoded.insert(decoded.end(), bytes, bytes + n);
  }
  EXPECT_EQ(decoded, data);
}

// With echo on every line and every sum comes back before the answer to it.
TEST(NXPSerialScripted, WriteWorksWithEchoOn) {
  const std::vector<uint8_t> data = pattern(2048);
  ScriptedPeer peer;
  peer.answer = write_peer(true);
  NXPSerialClass isp;
  peer.Attach(isp, true);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 2048, data.data()), aErrNone);
  // An empty queue shows the client consumed every echo and every answer.
  EXPECT_TRUE(peer.pending.empty());
}

TEST(NXPSerialScripted, AThirdResendEndsTheWrite) {
  const std::vector<uint8_t> data = pattern(92);
  for (const int resends : {2, 3}) {
    SCOPED_TRACE(resends);
    ScriptedPeer peer;
    peer.answer = write_peer(false, std::vector<std::string>(static_cast<size_t>(resends), "RESEND\r\n"));
    NXPSerialClass isp;
    peer.Attach(isp, false);
    // 92 bytes make three lines and one sum per attempt. Two resends give three attempts and
    // success. A third RESEND ends the write with aErrTimeout, and no fourth attempt is sent.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 92, data.data()), resends == 2 ? aErrNone : aErrTimeout);
    // Three lines (45, 45, 2 bytes) and a sum, sent once more for each resend that was granted.
    EXPECT_EQ(peer.writes.size(), 1u + 4u * 3);
  }
  ScriptedPeer peer;
  // A sum answered with ERROR is an I/O error, not a resend.
  peer.answer = write_peer(false, {"ERROR\r\n"});
  NXPSerialClass isp;
  peer.Attach(isp, false);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 92, data.data()), aErrIO);
}

TEST(NXPSerialScripted, DeviceIdNeedsASuccessCodeAndFourWholeDecimalLines) {
  struct Case {
    const char* reply;
    aErr expected;
  };
  // Four lines after the code make the ID. The first and last are 0x0A0B0C0D and 0x99AABBCC in
  // decimal. Three lines run the stream dry; a bad, overflowing, empty or CR-only line is an I/O
  // error; a nonzero code is a refusal.
  const Case cases[] = {
      {"0\r\n168496141\r\n287454020\r\n1432778632\r\n2578103244\r\n", aErrNone},
      {"0\r\n1\r\n2\r\n3\r\n", aErrNotReady},
      {"0\r\n1\r\n2\r\n3\r\n0x10\r\n", aErrIO},
      {"0\r\n1\r\n2A\r\n3\r\n4\r\n", aErrIO},
      {"0\r\n1\r\n2\r\n3\r\n4294967296\r\n", aErrIO},
      {"0\r\n1\r\n\r\n3\r\n4\r\n", aErrIO},
      {"0\r\n1\r2\r3\r4\r", aErrIO},
      {"1\r\n1\r\n2\r\n3\r\n4\r\n", aErrParam},
      {"Synchronized\r\n", aErrIO},
  };
  for (const bool echo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.reply) + (echo ? " with echo" : ""));
      ScriptedPeer peer;
      peer.answer = [&](const std::string& chunk) { return (echo ? chunk : "") + c.reply; };
      NXPSerialClass isp;
      peer.Attach(isp, echo);
      EXPECT_EQ(isp.GetDeviceID(), c.expected);
      if (c.expected == aErrNone) {
        EXPECT_EQ(isp.deviceId[0], 0x0A0B0C0Du);
        EXPECT_EQ(isp.deviceId[3], 0x99AABBCCu);
      } else {
        // On failure deviceId stays zero, so partial results are never kept.
        EXPECT_EQ(isp.deviceId[0], 0u);
      }
    }
  }
}

// A port that chatters or stays silent ends every call in bounded time, never as success.
TEST(NXPSerialScripted, ChatterAndSilenceFailInBoundedTime) {
  // Among the chatter are texts shaped like real replies. None of them may be taken for success.
  const std::vector<std::string> chatters = {"", "x", "\n", "\r\n", "?", "Synchronized\r\n", "OK\r\n", "A 1\r\n"};
  for (const std::string& chatter : chatters) {
    SCOPED_TRACE(chatter.empty() ? "silence" : chatter);
    ScriptedPeer peer;
    peer.chatter = chatter;
    NXPSerialClass isp;
    peer.Attach(isp, true);
    const auto started = Clock::now();
    EXPECT_NE(isp.Sync(), aErrNone);
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
    EXPECT_NE(isp.Unlock(), aErrNone);
    const uint8_t data[256] = {};
    EXPECT_NE(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, data), aErrNone);
    uint8_t buffer[256];
    EXPECT_NE(isp.Read(0, 256, buffer), aErrNone);
    // One bound covers all five calls, so each needs its own timeout.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
  }
}

// A data line that claims more bytes than the caller asked for is refused before it is decoded.
TEST(NXPSerialScripted, ReadKeepsToTheCallersBuffer) {
  const std::vector<uint8_t> full = pattern(45);
  char text[64];
  const size_t length = NXPSerialClass::UUEncodeLine(full.data(), 45, text);
  ScriptedPeer peer;
  peer.answer = [&](const std::string& chunk) {
    // The reply opens with success, then gives a full 45-byte line to a read of 4.
    return chunk[0] == 'R' ? "0\r\n" + std::string(text, length) + "\r\n" : std::string();
  };
  NXPSerialClass isp;
  peer.Attach(isp, false);
  struct {
    uint8_t room[4];
    uint8_t guard[60];
  } out{};
  std::memset(out.guard, 0x5A, sizeof out.guard);
  // The line must be refused before decoding, leaving every guard byte as 0x5A.
  EXPECT_EQ(isp.Read(0, 4, out.room), aErrIO);
  for (const uint8_t g : out.guard) ASSERT_EQ(g, 0x5A);
}

// A port that cannot be opened leaves no descriptor behind, and standard input is not taken
// for one.
TEST(NXPSerialScripted, AFailedConnectLeavesNothingOpen) {
  NXPSerialClass isp;
  // The failed open must leave no stream, Disconnect must still succeed, and descriptor 0 must
  // still be open afterwards.
  EXPECT_EQ(isp.Connect("/nonexistent/tty", 115200), aErrNotFound);
  EXPECT_EQ(isp.stream, nullptr);
  EXPECT_EQ(isp.Disconnect(), aErrNone);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  // Without a stream, commands fail as I/O errors.
  EXPECT_EQ(isp.Unlock(), aErrIO);
}

// A port that takes nothing for a while is written again until it does, within a deadline; one
// that never takes the command fails it in bounded time with nothing sent.
TEST(NXPSerialScripted, AWriteThePortIsNotReadyForIsRetriedWithinADeadline) {
  ScriptedPeer peer;
  peer.answer = [](const std::string&) { return "0\r\n"; };
  // Twenty refusals come first. The command must then go out once and whole, not in pieces or
  // twice.
  peer.notReady = 20;
  NXPSerialClass isp;
  peer.Attach(isp, false);
  EXPECT_EQ(isp.Unlock(), aErrNone);
  EXPECT_EQ(peer.written, "U 23130\r\n");

  ScriptedPeer stuck;
  // The port effectively never takes a write, so Unlock must give up with aErrTimeout inside the
  // deadline, having sent nothing.
  stuck.notReady = 1 << 30;
  NXPSerialClass blocked;
  stuck.Attach(blocked, false);
  const auto started = Clock::now();
  EXPECT_EQ(blocked.Unlock(), aErrTimeout);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(stuck.written, "");
}
