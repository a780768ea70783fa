/*
 * Drives a ModuleCore through raw wire packets and compares whole reply payloads with expected
 * bytes. It covers system-entity gets, sets and calls, error replies, multi-packet bytes values in
 * both directions, injected option faults, module queries, stream key registration and stream
 * packet layout. Exchange wraps a payload in the address-and-length header, feeds it to Receive
 * and unwraps the frames TakeFrames yields, so cases compare payloads only. Most cases build a
 * fresh core from Identity so nothing carries over; the set test reuses one core to see values
 * persist and then revert on a factory reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/ModuleCore.h"
#include "sim/SystemEntity.h"
#include "support/ByteRuns.h"

using modulesim::ModuleCore;
using modulesim::ModuleIdentity;
using Bytes = std::vector<uint8_t>;
namespace so = modulesim::systemoption;

namespace {

// Address given to the module; each frame the module sends in these tests is expected to carry it.
constexpr uint8_t kAddress = 0x16;

// Field values show up verbatim in the get replies below, so byte order is visible: serial
// 0x8899AABB comes back as 88 99 AA BB and build 0x01020304 as 01 02 03 04.
ModuleIdentity Identity() {
  ModuleIdentity id;
  id.serial = 0x8899AABB;
  id.model = 0x11;
  id.build = 0x01020304;
  id.address = kAddress;
  // The version get replies with these four packed bytes in order: 0x2F, 2, 15, 7.
  id.version = aVersion_Pack(2, 15, 7);  // 0x2F020F07
  id.name = "Bench A";
  id.protocolFeatures = 0x80000011;
  return id;
}

// The payloads of the packets the module sent, checking they all came from its address.
std::vector<Bytes> Exchange(ModuleCore& core, const Bytes& payload) {
  // A host packet is the address, one length byte counting only the payload, then the payload
  // itself.
  Bytes wire{kAddress, uint8_t(payload.size())};
  wire.insert(wire.end(), payload.begin(), payload.end());
  core.Receive(wire.data(), wire.size());
  std::vector<Bytes> payloads;
  for (const Bytes& frame : core.TakeFrames()) {
    EXPECT_EQ(frame.at(0), kAddress);
    // The length byte counts what follows the two header bytes, so a frame of n bytes must say n -
    // 2.
    EXPECT_EQ(size_t{frame.at(1)}, frame.size() - 2);
    payloads.emplace_back(frame.begin() + 2, frame.end());
  }
  return payloads;
}

// Exchange narrowed to exactly one reply; on any other count the expectation fails and the first
// reply, or an empty vector, is returned so later comparisons still run.
Bytes One(ModuleCore& core, const Bytes& payload) {
  const auto replies = Exchange(core, payload);
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? Bytes{} : replies[0];
}

// Host side of a bytes set, written out here rather than taken from the module's own helper.
std::vector<Bytes> HostBytesSet(uint8_t command, uint8_t option, const Bytes& value) {
  std::vector<Bytes> packets;
  size_t at = 0;
  uint8_t counter = 0;
  // A do-while so that an empty value still yields one packet carrying only the header and the
  // counter byte.
  do {
    // Each packet carries at most 24 value bytes; the last takes whatever remains.
    const size_t chunk = std::min<size_t>(24, value.size() - at);
    // The option gets the set bit 0x80 and the index byte is 0x20, as in the single-packet sets
    // below.
    Bytes p{command, uint8_t(option | 0x80), 0x20};
    p.insert(p.end(), value.begin() + long(at), value.begin() + long(at + chunk));
    at += chunk;
    // The low seven bits number the packet and wrap after 127; bit 0x80 means more packets follow.
    // A 72-byte value gives counters 0x80, 0x81 and 0x02.
    p.push_back(uint8_t((counter & 0x7F) | (at < value.size() ? 0x80 : 0)));
    packets.push_back(p);
    ++counter;
  } while (at < value.size());
  return packets;
}

using bytetest::Pattern;

}  // namespace

// A get is {class 3, 0x40 | option, 0x20}; the reply drops the 0x40 bit, puts a status byte of 0
// in place of the index byte, then the value. The LED get carries an extra subindex byte. The name
// is a bytes option, so its reply ends with the packet counter 0x00.
TEST(ModuleEntities, AnswersGetsOfTheSystemEntityWithTheValueItsTypeCalls) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"module address", {3, 0x41, 0x20}, {3, 1, 0, kAddress}},
      {"router of a module attached directly", {3, 0x42, 0x20}, {3, 2, 0, kAddress}},
      {"version", {3, 0x47, 0x20}, {3, 7, 0, 0x2F, 2, 15, 7}},
      {"model", {3, 0x48, 0x20}, {3, 8, 0, 0x11}},
      {"serial", {3, 0x49, 0x20}, {3, 9, 0, 0x88, 0x99, 0xAA, 0xBB}},
      {"build", {3, 0x6B, 0x20}, {3, 43, 0, 1, 2, 3, 4}},
      {"protocol features", {3, 0x6D, 0x20}, {3, 45, 0, 0x80, 0, 0, 0x11}},
      {"route-to-me, off", {3, 0x54, 0x20}, {3, 20, 0, 0}},
      {"LED 2 by subindex", {3, 0x44, 0x20, 2}, {3, 4, 0, 0}},
      {"negative temperature", {3, 0x5C, 0x20}, {3, 28, 0, 0xFF, 0xB3, 0xB4, 0xC0}},
      {"name", {3, 0x60, 0x20}, {3, 32, 0, 'B', 'e', 'n', 'c', 'h', ' ', 'A', 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleCore core(Identity());
    EXPECT_EQ(Exchange(core, c.request), std::vector<Bytes>{c.reply});
    // An answered get leaves Received empty; only unanswered packets are kept there, as the query
    // test shows.
    EXPECT_TRUE(core.Received().empty());
  }
}

// One core throughout: each set is answered with 0x40 added to the reply option (0x83 gives 0xC3,
// 0x8A gives 0xCA), and the get that follows shows the value kept.
TEST(ModuleEntities, AnswersSetsAndCallsAndKeepsWhatWasSet) {
  ModuleCore core(Identity());
  EXPECT_EQ(One(core, {3, 0x83, 0x20, 40}), (Bytes{3, 0xC3, 0}));                 // heartbeat interval
  EXPECT_EQ(One(core, {3, 0x43, 0x20}), (Bytes{3, 3, 0, 40}));
  EXPECT_EQ(One(core, {3, 0xA2, 0x20, 0x00, 0x06, 0x1A, 0x80}), (Bytes{3, 0xE2, 0}));   // power limit max
  EXPECT_EQ(One(core, {3, 0x62, 0x20}), (Bytes{3, 34, 0, 0x00, 0x06, 0x1A, 0x80}));
  EXPECT_EQ(One(core, {3, 0x84, 0x20, 3, 0x7F}), (Bytes{3, 0xC4, 0}));            // LED 3 by subindex
  EXPECT_EQ(One(core, {3, 0x44, 0x20, 3}), (Bytes{3, 4, 0, 0x7F}));
  EXPECT_EQ(One(core, {3, 0x44, 0x20, 0}), (Bytes{3, 4, 0, 0}));
  EXPECT_EQ(One(core, {3, 0x8A, 0x20}), (Bytes{3, 0xCA, 0}));                     // save
  // Three sets and the save make the four entries while the four gets add none, so History records
  // sets and calls only, the save last.
  ASSERT_EQ(core.System().History().size(), 4u);
  EXPECT_EQ(core.System().History().back().option, so::kSave);

  // A reset to factory defaults takes back what was set.
  EXPECT_EQ(One(core, {3, 0xA5, 0x20}), (Bytes{3, 0xE5, 0}));
  // The heartbeat interval is back at 25 and LED 3 back at 0 after the reset.
  EXPECT_EQ(One(core, {3, 0x43, 0x20}), (Bytes{3, 3, 0, 25}));
  EXPECT_EQ(One(core, {3, 0x44, 0x20, 3}), (Bytes{3, 4, 0, 0}));
}

// Error replies keep the class and reply option, set 0x80 on the status byte along with the index
// (index byte 0x21 gives 0x81, 0x22 gives 0x82), then one error code: 29 unknown option, 28
// unknown class, 26 bad index or subindex, 12 wrong direction, 14 wrong value size.
TEST(ModuleEntities, AnswersWhatItCannotDoWithErrorReplies) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"unknown option, get", {3, 0x7F, 0x20}, {3, 0x3F, 0x80, 29}},
      {"unknown option, set", {3, 0x85, 0x20, 1}, {3, 0xC5, 0x80, 29}},
      {"unknown entity class", {10, 0x41, 0x20}, {10, 1, 0x80, 28}},
      {"unknown entity class, set", {77, 0x81, 0x22, 0, 0}, {77, 0xC1, 0x82, 28}},
      {"another index of the system entity", {3, 0x48, 0x21}, {3, 8, 0x81, 26}},
      {"set of a value that is only read", {3, 0x88, 0x20, 7}, {3, 0xC8, 0x80, 12}},
      {"get of a call", {3, 0x4A, 0x20}, {3, 10, 0x80, 12}},
      {"set with a value of the wrong size", {3, 0x83, 0x20, 0, 40}, {3, 0xC3, 0x80, 14}},
      {"call with a value", {3, 0x8A, 0x20, 1}, {3, 0xCA, 0x80, 14}},
      {"subindex of an option without any", {3, 0x48, 0x20, 0}, {3, 8, 0x80, 26}},
      {"subindex beyond the LEDs", {3, 0x84, 0x20, 4, 1}, {3, 0xC4, 0x80, 26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleCore core(Identity());
    EXPECT_EQ(Exchange(core, c.request), std::vector<Bytes>{c.reply});
  }
}

// 130 * 24 - 4 = 3116 bytes: 129 packets of 24 and a last of 20, each framed as {3, 31, 0}, data,
// counter, so 28 bytes each and 24 for the last.
TEST(ModuleEntities, SendsALongBytesValueInNumberedPacketsWhoseCounterWraps) {
  ModuleCore core(Identity());
  const Bytes value = Pattern(130 * 24 - 4);  // 130 packets, the last one 20 bytes
  core.System().SetBytes(so::kInputPowerBehaviorConfig, value);
  const auto replies = Exchange(core, {3, 0x5F, 0x20});
  ASSERT_EQ(replies.size(), 130u);
  Bytes joined;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = replies[i];
    ASSERT_EQ(p.size(), i + 1 < replies.size() ? 28u : 24u);
    EXPECT_EQ((Bytes{p.begin(), p.begin() + 3}), (Bytes{3, 31, 0}));
    const uint8_t more = i + 1 < replies.size() ? 0x80 : 0;
    // The counter is the packet number mod 128, with 0x80 on all packets but the last.
    EXPECT_EQ(p.back(), uint8_t(more | (i % 128)));
    joined.insert(joined.end(), p.begin() + 3, p.end() - 1);
  }
  // Packet 127 has counter 127 plus the more bit, 0xFF; packet 128 wraps to 0 plus the more bit,
  // 0x80.
  EXPECT_EQ(replies[127].back(), 0xFF);
  EXPECT_EQ(replies[128].back(), 0x80);
  EXPECT_EQ(joined, value);
}

// An empty value still needs one packet holding only the counter; exactly 24 bytes fill one packet
// whose counter 0x00 ends it, with no empty packet after.
TEST(ModuleEntities, SendsAnEmptyOrExactlyFullBytesValueAsItsPacketsRequire) {
  ModuleCore core(Identity());
  core.System().SetBytes(so::kName, {});
  EXPECT_EQ(Exchange(core, {3, 0x60, 0x20}), (std::vector<Bytes>{{3, 32, 0, 0x00}}));
  core.System().SetBytes(so::kName, Pattern(24));
  const auto replies = Exchange(core, {3, 0x60, 0x20});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 28u);
  EXPECT_EQ(replies[0].back(), 0x00);
}

// 129 * 24 + 4 = 3100 bytes make 129 full packets and one of 4. Each packet but the last goes
// unanswered; only the last draws the set reply 0xDF (0xC0 | 31) and the stored value then
// matches.
TEST(ModuleEntities, AssemblesALongBytesSetAndAnswersOnlyItsLastPacket) {
  ModuleCore core(Identity());
  const Bytes value = Pattern(129 * 24 + 4);  // 130 packets
  const auto packets = HostBytesSet(3, 31, value);
  ASSERT_EQ(packets.size(), 130u);
  for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_TRUE(Exchange(core, packets[i]).empty()) << i;
  EXPECT_EQ(Exchange(core, packets.back()), (std::vector<Bytes>{{3, 0xDF, 0}}));
  EXPECT_EQ(core.System().Bytes(so::kInputPowerBehaviorConfig), value);

  // Read back through the module's own replies.
  Bytes joined;
  for (const Bytes& p : Exchange(core, {3, 0x5F, 0x20})) joined.insert(joined.end(), p.begin() + 3, p.end() - 1);
  EXPECT_EQ(joined, value);
}

TEST(ModuleEntities, RefusesBytesSetsThatAreOutOfOrderTooLongOrNotWholeUnits) {
  // The value a fresh module starts with, so each refused transfer can be shown to leave it
  // untouched.
  const Bytes old = ModuleCore(Identity()).System().Bytes(so::kInputPowerBehaviorConfig);
  {
    SCOPED_TRACE("a packet missing");
    ModuleCore core(Identity());
    const auto packets = HostBytesSet(3, 31, Pattern(72));
    EXPECT_TRUE(Exchange(core, packets[0]).empty());
    // Packet 2 right after packet 0 skips packet 1: error 24, and nothing is stored.
    EXPECT_EQ(Exchange(core, packets[2]), (std::vector<Bytes>{{3, 0xDF, 0x80, 24}}));
    EXPECT_EQ(core.System().Bytes(so::kInputPowerBehaviorConfig), old);
  }
  {
    SCOPED_TRACE("a name too long: one error, the rest of the transfer dropped");
    ModuleCore core(Identity());
    // 60 bytes make packets of 24, 24 and 12; error 15 comes on the second packet, after 48 bytes,
    // and the third packet is then ignored without any reply.
    const auto packets = HostBytesSet(3, 32, Bytes(60, 'n'));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(Exchange(core, packets[0]), std::vector<Bytes>{});
    EXPECT_EQ(Exchange(core, packets[1]), (std::vector<Bytes>{{3, 0xE0, 0x80, 15}}));
    EXPECT_EQ(Exchange(core, packets[2]), std::vector<Bytes>{});
    EXPECT_EQ(core.System().Bytes(so::kName), (Bytes{'B', 'e', 'n', 'c', 'h', ' ', 'A'}));
  }
  {
    SCOPED_TRACE("words that are not whole");
    ModuleCore core(Identity());
    // A single packet of six bytes is refused with the size error 14.
    EXPECT_EQ(Exchange(core, HostBytesSet(3, 31, Pattern(6))[0]), (std::vector<Bytes>{{3, 0xDF, 0x80, 14}}));
    EXPECT_EQ(core.System().Bytes(so::kInputPowerBehaviorConfig), old);
  }
  {
    SCOPED_TRACE("a packet 0 starts over");
    ModuleCore core(Identity());
    // Only packet 0 of a two-packet transfer is sent; a new packet 0 starts over and, being also
    // the last, completes the set with 'ok' alone.
    const auto packets = HostBytesSet(3, 32, Bytes(30, 'z'));
    Exchange(core, packets[0]);
    const auto again = HostBytesSet(3, 32, Bytes{'o', 'k'});
    EXPECT_EQ(Exchange(core, again[0]), (std::vector<Bytes>{{3, 0xE0, 0}}));
    EXPECT_EQ(core.System().Bytes(so::kName), (Bytes{'o', 'k'}));
  }
}

// FailOption makes option 8 of class 3 answer with the given error code; a true second field drops
// the code byte, leaving a three-byte reply. Option 9 answers normally meanwhile and
// ClearOptionFaults restores option 8.
TEST(ModuleEntities, AnswersAFailingOptionWithTheChosenErrorReply) {
  struct Case {
    const char* what;
    modulesim::OptionFault fault;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"get", {21, false}, {3, 0x48, 0x20}, {3, 8, 0x80, 21}},
      {"set", {9, false}, {3, 0x88, 0x20, 1}, {3, 0xC8, 0x80, 9}},
      {"code 0", {0, false}, {3, 0x48, 0x20}, {3, 8, 0x80, 0}},
      {"too short", {29, true}, {3, 0x48, 0x20}, {3, 8, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleCore core(Identity());
    core.FailOption(3, 8, c.fault);
    EXPECT_EQ(Exchange(core, c.request), std::vector<Bytes>{c.reply});
    EXPECT_EQ(Exchange(core, {3, 0x49, 0x20}), (std::vector<Bytes>{{3, 9, 0, 0x88, 0x99, 0xAA, 0xBB}}));
    core.ClearOptionFaults();
    EXPECT_EQ(Exchange(core, {3, 0x48, 0x20}), (std::vector<Bytes>{{3, 8, 0, 0x11}}));
  }
  ModuleCore core(Identity());
  // With the bytes option 32 failing, a get answers with the error alone, and a set transfer stays
  // silent until its last packet, which draws the error.
  core.FailOption(3, 32, {30, false});
  EXPECT_EQ(Exchange(core, {3, 0x60, 0x20}), (std::vector<Bytes>{{3, 32, 0x80, 30}}));  // no data packets
  const auto packets = HostBytesSet(3, 32, Bytes(30, 'q'));
  EXPECT_TRUE(Exchange(core, packets[0]).empty());
  EXPECT_EQ(Exchange(core, packets[1]), (std::vector<Bytes>{{3, 0xE0, 0x80, 30}}));
}

// Command 73 queries: 0xFF gives the build; 1 asks whether class, option and index allow get
// (0x40) or set (0x80), answering 0, 12, 28 or 29; 4 counts entities of a class, 5 of a class and
// subclass, 6 gives the group. Too short or unknown queries get no reply and land in Received.
TEST(ModuleEntities, AnswersModuleQueries) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;  // empty: recorded, not answered
  };
  const Case cases[] = {
      {"build", {73, 0xFF}, {73, 0xFF, 1, 2, 3, 4}},
      {"option offered for get", {73, 1, 3, 9, 0, 0x40}, {73, 1, 3, 9, 0, 0}},
      {"read-only option for set", {73, 1, 3, 9, 0, 0x80}, {73, 1, 3, 9, 0, 12}},
      {"settable option for set", {73, 1, 3, 2, 0, 0x80}, {73, 1, 3, 2, 0, 0}},
      {"unknown option", {73, 1, 3, 44, 0, 0x40}, {73, 1, 3, 44, 0, 29}},
      {"unknown class", {73, 1, 10, 1, 0, 0x40}, {73, 1, 10, 1, 0, 28}},
      {"raw I2C entity", {73, 1, 8, 1, 0, 0}, {73, 1, 8, 1, 0, 28}},
      {"system entities", {73, 4, 3}, {73, 4, 3, 1}},
      {"entities of an absent class", {73, 4, 50}, {73, 4, 50, 0}},
      {"entities of subclass 0", {73, 5, 8, 0}, {73, 5, 8, 0, 1}},
      {"entities of subclass 1", {73, 5, 8, 1}, {73, 5, 8, 1, 0}},
      {"group of the I2C entity", {73, 6, 8, 0}, {73, 6, 8, 0, 2}},
      {"group of an absent class", {73, 6, 50, 0}, {73, 6, 50, 0, 0}},
      {"class quantity without its class", {73, 4}, {}},
      {"unknown query", {73, 9, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleCore core(Identity());
    const auto replies = Exchange(core, c.request);
    if (c.reply.empty()) {
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(core.Received().size(), 1u);
    } else {
      EXPECT_EQ(replies, std::vector<Bytes>{c.reply});
    }
  }
}

// SetShortBuildReply drops the last build byte until it is switched off again.
TEST(ModuleEntities, GivesAShortBuildReplyWhenTold) {
  ModuleCore core(Identity());
  core.SetShortBuildReply(true);
  EXPECT_EQ(Exchange(core, {73, 0xFF}), (std::vector<Bytes>{{73, 0xFF, 1, 2, 3}}));
  core.SetShortBuildReply(false);
  EXPECT_EQ(Exchange(core, {73, 0xFF}), (std::vector<Bytes>{{73, 0xFF, 1, 2, 3, 4}}));
}

// A set of command 93 option 1 registers a key from {address, command, option, index}, packed
// big-endian into one word (16 0A 02 00 becomes 0x160A0200); its get answers 1 while any key is
// held. A set of option 2 removes keys, 0xFF matching any value of that field.
TEST(ModuleEntities, RegistersStreamKeysAndReportsWhetherItStreams) {
  ModuleCore core(Identity());
  EXPECT_EQ(One(core, {93, 0x41, 0x20}), (Bytes{93, 1, 0, 0}));
  EXPECT_EQ(One(core, {93, 0x81, 0x20, kAddress, 10, 2, 0}), (Bytes{93, 0xC1, 0}));
  EXPECT_EQ(One(core, {93, 0x81, 0x20, kAddress, 10, 0xFF, 1}), (Bytes{93, 0xC1, 0}));
  EXPECT_EQ(core.Streams().Keys(), (std::vector<uint32_t>{0x160A0200, 0x160AFF01}));
  // Key 0x160AFF01 covers every option of command 10 at index 1, but not index 0.
  EXPECT_TRUE(core.Streams().Covers(kAddress, 10, 7, 1));
  EXPECT_FALSE(core.Streams().Covers(kAddress, 10, 7, 0));
  EXPECT_EQ(One(core, {93, 0x41, 0x20}), (Bytes{93, 1, 0, 1}));

  // A wildcard option drops every option of index 0, and only of index 0.
  EXPECT_EQ(One(core, {93, 0x82, 0x20, kAddress, 10, 0xFF, 0}), (Bytes{93, 0xC2, 0}));
  EXPECT_EQ(core.Streams().Keys(), (std::vector<uint32_t>{0x160AFF01}));
  // All three fields 0xFF remove the remaining key, leaving none.
  EXPECT_EQ(One(core, {93, 0x82, 0x20, kAddress, 0xFF, 0xFF, 0xFF}), (Bytes{93, 0xC2, 0}));
  EXPECT_TRUE(core.Streams().Keys().empty());
  EXPECT_EQ(One(core, {93, 0x41, 0x20}), (Bytes{93, 1, 0, 0}));

  // A two-byte value is refused with error 14; option 2 cannot be read, so its get gets error 12.
  EXPECT_EQ(One(core, {93, 0x81, 0x20, 1, 2}), (Bytes{93, 0xC1, 0x80, 14}));
  EXPECT_EQ(One(core, {93, 0x42, 0x20}), (Bytes{93, 2, 0x80, 12}));
}

// Payload: command, option, 0x40 | index, type, then for types 5 to 7 the subindex, an 8-byte
// big-endian timestamp, the value in 1, 2 or 4 big-endian bytes for types 1 and 5, 2 and 6, 3 and
// 7, and a trailing 0.
TEST(ModuleEntities, LaysOutStreamPacketsByTheirSampleType) {
  struct Case {
    uint8_t type;
    uint32_t value;
    Bytes payload;
  };
  const Case cases[] = {
      {1, 0xAB, {10, 2, 0x41, 1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAB, 0}},
      {2, 0xABCD, {10, 2, 0x41, 2, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAB, 0xCD, 0}},
      {3, 0xA1B2C3D4, {10, 2, 0x41, 3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xA1, 0xB2, 0xC3, 0xD4, 0}},
      {5, 0xAB, {10, 2, 0x41, 5, 9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAB, 0}},
      {6, 0xABCD, {10, 2, 0x41, 6, 9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAB, 0xCD, 0}},
      {7, 0xA1B2C3D4,
       {10, 2, 0x41, 7, 9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xA1, 0xB2, 0xC3, 0xD4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    ModuleCore core(Identity());
    modulesim::StreamSample sample;
    sample.command = 10;
    sample.option = 2;
    sample.index = 1;
    sample.type = c.type;
    sample.subindex = 9;
    sample.timestamp = 0x0102030405060708ull;
    sample.value = c.value;
    core.SendStream(sample);
    // SendStream queues a whole frame for TakeOutput, with the same address-and-length header as
    // replies.
    Bytes expected{kAddress, uint8_t(c.payload.size())};
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(core.TakeOutput(), expected);
  }
  modulesim::StreamSample multi;
  multi.type = 4;
  // Type 4 has no layout SendStream accepts; it throws std::invalid_argument.
  EXPECT_THROW(ModuleCore().SendStream(multi), std::invalid_argument);
}
