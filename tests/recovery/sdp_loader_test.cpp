// The serial download client: its packet bytes and result codes against a scripted transport.
// Whole exchanges over a serial line are in sdp_serial_test.cpp.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "support/ByteRuns.h"
#include "support/SdpReplies.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 70-byte HID answer: report 3 with the security word (4 bytes, least significant first),
// then a 65-byte report 4 whose bytes 1 to 4 hold the status word, least significant first, and
// whose other bytes are zero. StatusWord accepts only this exact shape, so the 69- and 71-byte
// cases further down fail on length alone.
Bytes hidReply(uint32_t status, uint32_t security = 0x56787856) {
  Bytes r{3};
  for (int i = 0; i < 4; ++i) r.push_back(uint8_t(security >> (8 * i)));
  Bytes four(65, 0);
  four[0] = 4;
  for (int i = 0; i < 4; ++i) four[1 + i] = uint8_t(status >> (8 * i));
  r.insert(r.end(), four.begin(), four.end());
  return r;
}

// Records every packet; each read takes the next scripted reply (empty: nothing arrived).
// Replies are consumed only by reads with a time-out, so the client's stale-input and
// mid-transfer polls see nothing unless `early` says otherwise.
struct Scripted : SDPLoader_Interface {
  // Held through a shared_ptr so a test can still read what was written and queue replies after
  // the loader has taken ownership of the Scripted through its unique_ptr.
  struct Shared {
    std::vector<Bytes> written;
    std::deque<Bytes> replies;
    std::deque<Bytes> early;  // handed to polls without a time-out
    int reads = 0;
    // Applied only to packets led by byte 2. These are the data packets, so the status check and
    // the write command still report their true length.
    int64_t writeAdjust = 0;  // added to the length a write reports
    // When false, wireLength leaves out the leading report byte, as a transport that does not send
    // it would.
    bool countReportByte = true;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  // What init returns; false stands for a port that will not open.
  bool opens = true;

  bool init() override { return opens; }
  int64_t writeData(const Bytes& packet) override {
    s->written.push_back(packet);
    return wireLength(packet) + (packet[0] == 2 ? s->writeAdjust : 0);
  }
  int64_t readData(Bytes& reply, int timeoutMs) override {
    ++s->reads;
    // A read without a time-out draws from `early`, and any other read draws from `replies`. An
    // empty deque, or an empty entry, returns 0, which the client sees as silence.
    std::deque<Bytes>& from = timeoutMs == 0 ? s->early : s->replies;
    if (from.empty()) return 0;
    // Appends to whatever the caller already holds and returns the buffer's whole size, not just
    // the bytes added.
    reply.insert(reply.end(), from.front().begin(), from.front().end());
    from.pop_front();
    return int64_t(reply.size());
  }
  bool getDataFromBuffer(const Bytes& reply, uint32_t index, uint32_t& value) const override {
    // Parses with the HID rules, so every scripted reply must have the hidReply shape.
    return HID_SDPLoader::StatusWord(reply, index, value);
  }
  int64_t wireLength(const Bytes& packet) const override {
    return int64_t(packet.size()) - (s->countReportByte ? 0 : 1);
  }
};

using bytetest::Concat;
using bytetest::Pattern;

}  // namespace

// Each command is 17 bytes: report byte 1, the command type twice, a 4-byte big-endian address, a
// format byte, a 4-byte big-endian count, and zeros to the end. For example, 2500 is sent as 00 00
// 09 C4, and a jump leaves the format and count zero.
TEST(SdpPackets, CommandsCarryTheirFieldsBigEndianInSeventeenBytes) {
  const struct {
    const char* what;
    Bytes packet;
    Bytes expected;
  } cases[] = {
      {"error status", SDPLoader::CommandPacket(SDPLoader::CMD_ERROR_STATUS, 0, 0, 0),
       Concat({{1, 0x05, 0x05}, Bytes(14, 0)})},
      {"write 2500 bytes to 0x20000000", SDPLoader::CommandPacket(SDPLoader::CMD_WRITE_FILE, 0x20000000, 0x20, 2500),
       Concat({{1, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}, Bytes(5, 0)})},
      {"jump to 0x20000400", SDPLoader::CommandPacket(SDPLoader::CMD_JUMP_ADDRESS, 0x20000400, 0, 0),
       Concat({{1, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}, Bytes(10, 0)})},
      {"read 0x401F4410", SDPLoader::CommandPacket(SDPLoader::CMD_READ_REGISTER, 0x401F4410, 0x20, 4),
       Concat({{1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, Bytes(5, 0)})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected) << c.what;
}

TEST(SdpPackets, WriteLoaderSendsTheCommandThenDataInPacketsOfAtMost1024) {
  Scripted* t = new Scripted;
  auto s = t->s;
  // The first reply only has to be a whole answer to the status check; its status value is not
  // judged. The second is the final status after the data.
  s->replies = {hidReply(0xF0F0F0F0), hidReply(SDPLoader::STATUS_COMPLETE)};
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(std::unique_ptr<SDPLoader_Interface>(t)));
  const Bytes data = Pattern(2500);
  EXPECT_EQ(loader.writeLoader(data, 0x20000000), SDPLoader::SDP_OK);
  ASSERT_EQ(s->written.size(), 5u);  // status check, write command, three data packets
  EXPECT_EQ(s->written[0], SDPLoader::CommandPacket(SDPLoader::CMD_ERROR_STATUS, 0, 0, 0));
  EXPECT_EQ(s->written[1], SDPLoader::CommandPacket(SDPLoader::CMD_WRITE_FILE, 0x20000000, 0x20, 2500));
  Bytes carried;
  // 2500 bytes split as 1024 + 1024 + 452. Each packet also carries one leading report byte, hence
  // the size + 1 checked below.
  const size_t sizes[] = {1024, 1024, 452};
  for (int i = 0; i < 3; ++i) {
    const Bytes& p = s->written[2 + i];
    ASSERT_EQ(p.size(), sizes[i] + 1);
    EXPECT_EQ(p[0], SDPLoader::REPORT_DATA);
    carried.insert(carried.end(), p.begin() + 1, p.end());
  }
  EXPECT_EQ(carried, data);
}

TEST(SdpPackets, TheFinalStatusDecides) {
  // Kept as a whole reply so that the "one byte short" case can cut its last byte off.
  const Bytes complete = hidReply(0x88888888);
  const struct {
    const char* what;
    Bytes reply;
    int expected;
  } cases[] = {
      {"complete", hidReply(0x88888888), SDPLoader::SDP_OK},
      {"another status", hidReply(0x12345678), SDPLoader::SDP_NOT_COMPLETE},
      {"one byte short", Bytes(complete.begin(), complete.end() - 1), SDPLoader::SDP_NOT_COMPLETE},
      {"a byte too many", Concat({hidReply(0x88888888), {0}}), SDPLoader::SDP_NOT_COMPLETE},
      {"a stale answer in front", Concat({hidReply(0x88888888), hidReply(0x88888888)}), SDPLoader::SDP_NOT_COMPLETE},
      {"nothing", {}, SDPLoader::SDP_NOT_COMPLETE},
  };
  for (const auto& c : cases) {
    Scripted* t = new Scripted;
    // hidReply(0) passes the status check, so each case turns only on the reply read after the
    // data. Even an empty reply there gives SDP_NOT_COMPLETE, not SDP_NO_ANSWER.
    t->s->replies = {hidReply(0), c.reply};
    SDPLoader loader;
    loader.setLoader(std::unique_ptr<SDPLoader_Interface>(t));
    EXPECT_EQ(loader.writeLoader(Pattern(10), 0x20000000), c.expected) << c.what;
  }
}

TEST(SdpPackets, AChipThatNeverAnswersFailsAfterFiveStatusChecksAndGetsNoData) {
  Scripted* t = new Scripted;
  auto s = t->s;
  SDPLoader loader;
  loader.setLoader(std::unique_ptr<SDPLoader_Interface>(t));
  EXPECT_EQ(loader.writeLoader(Pattern(100), 0x20000000), SDPLoader::SDP_NO_ANSWER);
  ASSERT_EQ(s->written.size(), 5u);
  // Byte 1 is the command type after the report byte: all five writes are status checks, and
  // neither the write command nor any data goes out.
  for (const Bytes& p : s->written) EXPECT_EQ(p[1], SDPLoader::CMD_ERROR_STATUS);
}

TEST(SdpPackets, AnAnswerDuringTheDataStopsTheTransferThere) {
  Scripted* t = new Scripted;
  auto s = t->s;
  // Only the status check is answered; the transfer stops before any final status would be read.
  s->replies = {hidReply(0)};
  SDPLoader loader;
  loader.setLoader(std::unique_ptr<SDPLoader_Interface>(t));
  // The stale-input poll before the write command and the poll before the first packet see
  // nothing; the one before the second packet sees the chip's answer.
  s->early = {{}, {}, {}, hidReply(0x0BAD0BAD)};
  // Each poll without a time-out consumes one `early` entry, and the empty entries stand for
  // silence. Of the 1024 + 1024 + 952 bytes, only the first packet goes out.
  EXPECT_EQ(loader.writeLoader(Pattern(3000), 0x20000000), SDPLoader::SDP_ABORTED);
  ASSERT_EQ(s->written.size(), 3u);  // status check, write command, one data packet
}

TEST(SdpPackets, ADataWriteMustTakeTheWholePacketNoLessAndNoMore) {
  // A transport that does not count the report byte (or counts one too many) would, if the
  // client trusted it, leave a byte of every packet out of the chip's copy or overrun the data.
  for (const int64_t adjust : {int64_t{-1}, int64_t{1}}) {
    Scripted* t = new Scripted;
    auto s = t->s;
    // The misreport only hits the first data packet. The client stops there with SDP_WRITE_FAILED
    // after three writes, whether the count comes back one short or one over.
    s->writeAdjust = adjust;
    s->replies = {hidReply(0), hidReply(SDPLoader::STATUS_COMPLETE)};
    SDPLoader loader;
    loader.setLoader(std::unique_ptr<SDPLoader_Interface>(t));
    EXPECT_EQ(loader.writeLoader(Pattern(3000), 0x20000000), SDPLoader::SDP_WRITE_FAILED) << adjust;
    EXPECT_EQ(s->written.size(), 3u) << adjust;
  }
}

TEST(SdpPackets, TheFirstTransportStaysAndWithoutOneNothingRuns) {
  SDPLoader empty;
  // With no transport, init and writeLoader both return SDP_NO_TRANSPORT, and a null transport is
  // refused rather than stored.
  EXPECT_EQ(empty.init(), SDPLoader::SDP_NO_TRANSPORT);
  EXPECT_EQ(empty.writeLoader(Pattern(4), 0x20000000), SDPLoader::SDP_NO_TRANSPORT);
  EXPECT_FALSE(empty.setLoader(nullptr));

  Scripted* first = new Scripted;
  Scripted* second = new Scripted;
  second->opens = false;
  auto firstShared = first->s;
  SDPLoader loader;
  EXPECT_TRUE(loader.setLoader(std::unique_ptr<SDPLoader_Interface>(first)));
  // A second transport is refused once one is set. Because this one would fail init, the SDP_OK on
  // the next line shows the first is still in use.
  EXPECT_FALSE(loader.setLoader(std::unique_ptr<SDPLoader_Interface>(second)));
  EXPECT_EQ(loader.init(), SDPLoader::SDP_OK);  // the second would not open
  loader.startLoader(0x20000400);
  // startLoader sends exactly one packet, the jump command, and reads nothing back.
  ASSERT_EQ(firstShared->written.size(), 1u);
  EXPECT_EQ(firstShared->written[0], SDPLoader::CommandPacket(SDPLoader::CMD_JUMP_ADDRESS, 0x20000400, 0, 0));

  Scripted* closed = new Scripted;
  closed->opens = false;
  SDPLoader failing;
  failing.setLoader(std::unique_ptr<SDPLoader_Interface>(closed));
  // A transport whose init fails turns into SDP_INIT_FAILED, not SDP_NO_TRANSPORT.
  EXPECT_EQ(failing.init(), SDPLoader::SDP_INIT_FAILED);
}

// The register at 0x401F4410 gives the low 32 bits and the one at 0x401F4420 the high 32, so
// 0x11223344 and 0x55667788 join as 0x5566778811223344. No answer gives SDP_NO_ANSWER, and a
// 3-byte answer gives SDP_MALFORMED.
TEST(SdpPackets, GetFingerprintJoinsTheTwoRegistersAndRefusesMalformedAnswers) {
  Scripted* t = new Scripted;
  t->s->replies = {hidReply(0x11223344), hidReply(0x55667788)};
  SDPLoader loader;
  loader.setLoader(std::unique_ptr<SDPLoader_Interface>(t));
  uint64_t value = 0;
  EXPECT_EQ(loader.getFingerprint(value), SDPLoader::SDP_OK);
  EXPECT_EQ(value, 0x5566778811223344ull);
  EXPECT_EQ(t->s->written[0], SDPLoader::CommandPacket(SDPLoader::CMD_READ_REGISTER, 0x401F4410, 0x20, 4));
  EXPECT_EQ(t->s->written[1], SDPLoader::CommandPacket(SDPLoader::CMD_READ_REGISTER, 0x401F4420, 0x20, 4));

  Scripted* silent = new Scripted;
  SDPLoader deaf;
  deaf.setLoader(std::unique_ptr<SDPLoader_Interface>(silent));
  EXPECT_EQ(deaf.getFingerprint(value), SDPLoader::SDP_NO_ANSWER);

  Scripted* garbled = new Scripted;
  garbled->s->replies = {Bytes{3, 1, 2}};
  SDPLoader bad;
  bad.setLoader(std::unique_ptr<SDPLoader_Interface>(garbled));
  EXPECT_EQ(bad.getFingerprint(value), SDPLoader::SDP_MALFORMED);
}

TEST(SdpReplies, OnlyOneWholeAnswerGivesAStatusWord) {
  const Bytes hid = hidReply(0x88888888);
  Bytes wrongReport = hid;
  // Offset 5 is the report number of the second report: report 3 takes byte 0 and its four
  // security bytes take bytes 1 to 4.
  wrongReport[5] = 5;
  Bytes noSecurity = hid;
  noSecurity[0] = 4;
  const struct {
    const char* what;
    Bytes reply;
    uint32_t index;
    bool hidValid;
  } hidCases[] = {
      {"whole", hid, 0, true},         {"last index", hid, 15, true},       {"index 16", hid, 16, false},
      {"69 bytes", Bytes(hid.begin(), hid.end() - 1), 0, false},           {"71 bytes", Concat({hid, {0}}), 0, false},
      {"report 5 in place of 4", wrongReport, 0, false},                   {"no report 3", noSecurity, 0, false},
      {"empty", {}, 0, false},
  };
  for (const auto& c : hidCases) {
    uint32_t value = 0;
    EXPECT_EQ(HID_SDPLoader::StatusWord(c.reply, c.index, value), c.hidValid) << c.what;
    // Only word 0 holds the status; word 15 of a hidReply is zero, so its value is not checked.
    if (c.hidValid && c.index == 0) {
      EXPECT_EQ(value, 0x88888888u);
    }
  }
  // The word is OR-ed into `value`, so a caller must start from zero to get the status alone.
  uint32_t ored = 0x00000001;
  ASSERT_TRUE(HID_SDPLoader::StatusWord(hidReply(0x10000000), 0, ored));
  EXPECT_EQ(ored, 0x10000001u);  // OR-ed into the value

  // A serial answer is valid only at exactly 8 bytes. A second answer in front makes the buffer
  // too long, so it is refused rather than read from either end.
  const Bytes serial = SdpSerialReply(0x88888888);
  const struct {
    const char* what;
    Bytes reply;
    bool valid;
  } serialCases[] = {
      {"8 bytes", serial, true},
      {"7 bytes", Bytes(serial.begin(), serial.end() - 1), false},
      {"9 bytes", Concat({serial, {0}}), false},
      {"a stale answer in front", Concat({SdpSerialReply(0), serial}), false},
      {"empty", {}, false},
  };
  for (const auto& c : serialCases) {
    uint32_t value = 0;
    EXPECT_EQ(Serial_SDPLoader::StatusWord(c.reply, 0, value), c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(value, 0x88888888u);
    }
  }
  uint32_t value = 0;
  // Index 16 is refused for the serial form as well.
  EXPECT_FALSE(Serial_SDPLoader::StatusWord(serial, 16, value));
}
