// Entities against a module on loopback: typed reads and writes, faulty replies, bytes values,
// streamed values with their callbacks, and the I2C entity.
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>

#include "ModuleFixture.h"
#include "tessaloom/api/EntityClass.h"
#include "tessaloom/api/I2CClass.h"
#include "support/Process.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aLinkRecord.h"

namespace objecttest {
namespace {

using Marlovex::Tessaloom::EntityClass;
using Marlovex::Tessaloom::I2CClass;
using Marlovex::Tessaloom::SystemClass;

// The simulated module answers this class with aErrInvalidEntity, so only injected replies can
// succeed for it.
constexpr uint8_t kClass = 10;

class Entities : public ConnectedModule {
 protected:
  void SetUp() override {
    ConnectedModule::SetUp();
    entity.init(module.get(), kClass, 0);
  }
  EntityClass entity;
};

Bytes streamInt(uint8_t option, uint8_t index, uint32_t value) {
  // The index has 0x40 set, as in every stream packet these tests inject. The value goes
  // big-endian into the last four bytes before the trailing 0, so 1234 becomes 00 00 04 D2.
  return {kClass, option, uint8_t(index | 0x40), 3, 0, 0, 0, 1, 0, 0, 0, 2,
          uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value), 0};
}

TEST_F(Entities, FaultyRepliesAreNeverASuccess) {
  struct Case {
    const char* what;
    uint8_t option;
    Bytes reply;
    aErr expected;
  };
  // Each case uses its own option so that a reply can only answer its own request. An error reply
  // carries 0x80 and then a code. A code of 0, or no code at all, becomes aErrUnknown. Any value
  // length other than 4 becomes aErrSize.
  const Case cases[] = {
      {"error reply with its code", 1, {kClass, 1, 0x80, aErrInvalidOption}, aErrInvalidOption},
      {"error reply with code 0", 2, {kClass, 2, 0x80, 0}, aErrUnknown},
      {"error reply cut short", 3, {kClass, 3, 0x80}, aErrUnknown},
      {"a byte for a 32-bit value", 4, {kClass, 4, 0x00, 9}, aErrSize},
      {"a 16-bit value for a 32-bit value", 5, {kClass, 5, 0x00, 1, 2}, aErrSize},
      {"five value bytes", 6, {kClass, 6, 0x00, 1, 2, 3, 4, 5}, aErrSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inject(c.reply);
    uint32_t value = 0xCAFEF00D;
    EXPECT_EQ(entity.getUEI32(c.option, &value), c.expected);
    // A failed read leaves the caller's value untouched.
    EXPECT_EQ(value, 0xCAFEF00Du);
  }
  inject({kClass, 7, 0x00, 0x12, 0x34});
  uint16_t shortValue = 0;
  EXPECT_EQ(entity.getUEI16(7, &shortValue), aErrNone);
  EXPECT_EQ(shortValue, 0x1234);
  uint8_t byteValue = 0;
  inject({kClass, 8, 0x80, aErrInvalidOption});
  EXPECT_EQ(entity.getUEI8(8, &byteValue), aErrInvalidOption);
  // The reply injected for option 8 was taken by the previous read, yet a null output pointer
  // still gives aErrParam.
  EXPECT_EQ(entity.getUEI8(8, nullptr), aErrParam);
}

TEST_F(Entities, GetsAndSetsSendTheirRequestFlags) {
  // Replies are queued ahead of each request, so each call finds its answer at once.
  inject({kClass, 9, 0x00, 1, 2, 3, 4});
  uint32_t value = 0;
  ASSERT_EQ(entity.getUEI32(9, 7, &value), aErrNone);
  EXPECT_EQ(value, 0x01020304u);
  inject({kClass, 0xC3, 0x00});
  EXPECT_EQ(entity.setUEI16(3, 0xBEEF), aErrNone);
  inject({kClass, 0xC4, 0x80, aErrRange});
  EXPECT_EQ(entity.callUEI(4), aErrRange);
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return packets.size() >= 3;
  }));
  // A get sends its option with 0x40 set (9 becomes 0x49), and index 0 goes out as 0x20, followed
  // here by subindex 7. Sets and calls send the option with 0x80 set, and the replies injected for
  // them carry 0xC0 (0xC3, 0xC4). The second byte is the payload length.
  EXPECT_EQ(packets[0], (Bytes{4, 4, kClass, 0x49, 0x20, 7}));
  EXPECT_EQ(packets[1], (Bytes{4, 5, kClass, 0x83, 0x20, 0xBE, 0xEF}));
  EXPECT_EQ(packets[2], (Bytes{4, 3, kClass, 0x84, 0x20}));
}

TEST_F(Entities, BytesValuesArriveInSequenceOrNotAtAll) {
  Bytes first{kClass, 11, 0x00};
  // 24 data bytes followed by the sequence byte 0x80: packet 0 with more to come. The next packet,
  // with sequence 0x01, is packet 1 and the last, for 26 bytes in all.
  for (int i = 0; i < 24; ++i) first.push_back(uint8_t('a' + i % 26));
  first.push_back(0x80);
  inject(first);
  inject({kClass, 11, 0x00, 'X', 'Y', 0x01});
  uint8_t buffer[64] = {};
  size_t received = 0;
  ASSERT_EQ(entity.getUEIBytes(11, buffer, sizeof buffer, &received), aErrNone);
  EXPECT_EQ(received, 26u);
  EXPECT_EQ(buffer[24], 'X');

  // Packet 2 where packet 1 is expected is passed over; what ends the read is the module's own
  // answer (it knows no class 10).
  Bytes stray = first;
  // The stray packet keeps sequence 0x80, so it is taken as packet 0 for option 12, and its 24
  // bytes count as received.
  stray[1] = 12;
  stray.back() = 0x80;
  inject(stray);
  inject({kClass, 12, 0x00, 'Z', 0x02});
  EXPECT_EQ(entity.getUEIBytes(12, buffer, sizeof buffer, &received), aErrInvalidEntity);
  EXPECT_EQ(received, 24u);

  // A value that does not fit stops after its first packet.
  Bytes big = first;
  big[1] = 13;
  inject(big);
  uint8_t small[10];
  EXPECT_EQ(entity.getUEIBytes(13, small, sizeof small, &received), aErrMemory);
  // Nothing of the oversized first packet is copied.
  EXPECT_EQ(received, 0u);
}

TEST_F(Entities, StreamedValuesAreReadWithoutAskingAndCallbacksRunOnTheWorker) {
  struct Seen {
    std::mutex lock;
    std::vector<uint8_t> options;
  } seen;
  const auto callback = [](const aPacket* packet, void* reference) -> uint8_t {
    auto* s = static_cast<Seen*>(reference);
    std::lock_guard<std::mutex> guard(s->lock);
    s->options.push_back(packet->data[1]);
    return 0;
  };
  // The reply to the request that registering sends is queued first.
  inject({93, 0xC1, 0x00});
  // Option 0xFF registers every option of the class: the callbacks below run for options 5, 6 and
  // 7.
  ASSERT_EQ(link().registerStreamCallback(4, kClass, 0xFF, 0, true, callback, &seen), aErrNone);
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return !packets.empty();
  }));
  // The request goes to class 93 with option 1 as a set (0x81). Its payload is 4, the class, 0xFF
  // and index 0.
  EXPECT_EQ(packets[0], (Bytes{4, 7, 93, 0x81, 0x20, 4, kClass, 0xFF, 0}));

  inject(streamInt(5, 0, 1234));
  inject(streamInt(6, 0, 99));
  inject(streamInt(6, 1, 77));                                    // another index: nobody asked
  Bytes other = streamInt(5, 0, 1);
  other[0] = 11;                                                  // another class: nobody asked
  inject(other);
  inject(streamInt(7, 0, 1));  // last of all: once its callback ran, so did any for the ones before
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(seen.lock);
    return !seen.options.empty() && seen.options.back() == 7;
  }));
  uint32_t value = 0;
  // Answered from the stored sample. The second read finds no newer sample, reports
  // aErrStreamStale and leaves the value as it was.
  EXPECT_EQ(entity.getUEI32(5, &value), aErrNone);
  EXPECT_EQ(value, 1234u);
  EXPECT_EQ(entity.getUEI32(5, &value), aErrStreamStale);
  EXPECT_EQ(value, 1234u);
  // No request went out for either read.
  EXPECT_TRUE(sent().empty());
  {
    std::lock_guard<std::mutex> guard(seen.lock);
    // Index 1 and class 11 produced no callbacks.
    EXPECT_EQ(seen.options, (std::vector<uint8_t>{5, 6, 7}));
  }
  // Stream packets never reach the receive queue, asked for or not.
  const uint8_t prefix[] = {11};
  uint8_t length = 1;
  uint8_t out[aPACKET_MAX_DATA];
  EXPECT_EQ(link().receivePacket(4, prefix, &length, out, sizeof out), aErrTimeout);

  inject({93, 0xC2, 0x00});
  // Unregistering sends a request on class 93 option 2, whose 0xC2 reply is queued just above.
  EXPECT_EQ(link().registerStreamCallback(4, kClass, 0xFF, 0, false, nullptr, nullptr), aErrNone);
  EXPECT_EQ(entity.getUEI32(5, &value), aErrInvalidEntity);  // asked the module again: it knows no class 10
}

TEST_F(Entities, ACallbackNeverRunsOnceItIsUnregistered) {
  struct Slow {
    std::atomic<int> calls{0};
  } slow;
  const auto callback = [](const aPacket*, void* reference) -> uint8_t {
    static_cast<Slow*>(reference)->calls++;
    // At 20 ms a call, the 30 samples take about 600 ms, so many are still queued when the
    // callback is unregistered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  };
  ASSERT_EQ(link().registerStreamCallback(4, kClass, 5, 0, true, callback, &slow), aErrNone);
  for (uint32_t i = 0; i < 30; ++i) inject(streamInt(5, 0, i));
  ASSERT_TRUE(Eventually([&] { return slow.calls.load() > 0; }));
  ASSERT_EQ(link().registerStreamCallback(4, kClass, 5, 0, false, nullptr, nullptr), aErrNone);
  const int after = slow.calls.load();
  // 200 ms would allow about ten more calls if queued samples still reached the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slow.calls.load(), after);
  // Fewer than 30 calls shows that queued samples were dropped rather than delivered.
  EXPECT_LT(after, 30);
}

TEST_F(Entities, DrainingDropsEveryStaleReplyEvenAfterAnErrorReply) {
  inject({kClass, 14, 0x80, aErrRange});
  inject({kClass, 14, 0x00, 1, 2, 3, 4});
  inject({kClass, 15, 0x00, 9});  // another option: stays
  // Packets are queued in order, so once the option 15 reply can be taken, both option 14 replies
  // are queued as well.
  ASSERT_TRUE(Eventually([&] {
    uei probe{};
    probe.module = 4;
    probe.command = kClass;
    probe.option = 15;
    probe.index = 0;
    return link().receiveUEI(4, kClass, 15, 0, &probe) == aErrNone;
  }));
  EXPECT_EQ(entity.drainUEI(14), aErrNone);
  uei record{};
  record.module = 4;
  record.command = kClass;
  record.option = 14;
  record.index = 0;
  // Both the error reply and the value reply for option 14 are gone.
  EXPECT_EQ(link().receiveUEI(4, kClass, 14, 0, &record), aErrTimeout);
}

TEST_F(Entities, TheAddressQueryLeavesOtherPacketsQueued) {
  inject({0x5F, 1, 2});
  const uint8_t prefix[] = {0x5F};
  uint8_t length = 1;
  uint8_t out[aPACKET_MAX_DATA];
  // The stray packet is queued before the question goes out.
  ASSERT_TRUE(Eventually([&] { return aPacketFifo_GetLength(aLink_GetRecord(link().getLinkId())->inFifo) > 0; }));
  uint8_t address = 0;
  ASSERT_EQ(link().getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 4);
  // The stray packet, length 3, is still queued after the address exchange.
  EXPECT_EQ(link().receivePacket(4, prefix, &length, out, sizeof out), aErrNone);
  EXPECT_EQ(length, 3);
}

TEST_F(Entities, TheSystemEntityAsksForItsSerialNumber) {
  SystemClass system;
  system.init(module.get());
  // The value is the serial in big-endian order, under class 3 and option 9.
  inject({3, 9, 0x00, 0x40, 0xF5, 0x84, 0x9A});
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x40F5849Au);
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return !packets.empty();
  }));
  // Sent as a get with no subindex, so the length is 3.
  EXPECT_EQ(packets[0], (Bytes{4, 3, 3, 0x49, 0x20}));
}

TEST_F(Entities, I2CTransfersAreBoundedByWhatWasAskedAndWhatArrived) {
  I2CClass bus;
  bus.init(module.get());
  const Bytes data(24, 0);
  // 24 data bytes are refused with aErrSize, and speed 4 is refused with aErrParam.
  EXPECT_EQ(bus.write(0x50, 24, data.data()), aErrSize);
  EXPECT_EQ(bus.setSpeed(4), aErrParam);
  ASSERT_EQ(bus.setSpeed(2), aErrNone);

  // Both replies wait before either read: the module's own answers come after them.
  inject({8, 0, 0x51, 20, 0, 0xA1, 0xA2, 0xA3});  // claims 20 bytes, holds 3
  inject({8, 0, 0x51, 20, 0, 0xB1, 0xB2, 0xB3});
  uint8_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  ASSERT_EQ(bus.read(0x50, 2, buffer), aErrNone);
  // Only the 2 bytes asked for are copied, even though the reply holds 3 and claims 20.
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xA1, 0xA2, 0xEE}));
  ASSERT_EQ(bus.read(0x50, 8, buffer), aErrNone);
  // Asking for 8 copies only the 3 bytes the reply holds, and the rest of the buffer is untouched.
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xB1, 0xB2, 0xB3, 0xEE}));

  // A status with 0x80 set carries its code, which the write returns.
  inject({8, 0, 0x52, 0, 0x80 | aErrNotFound});
  EXPECT_EQ(bus.write(0x52, 2, data.data()), aErrNotFound);
  inject({8, 0, 0x54, 0});
  // This reply, with only a zero after the address byte, is not taken as success.
  EXPECT_EQ(bus.write(0x54, 2, data.data()), aErrPacket);

  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return packets.size() >= 4;
  }));
  // A read goes out with the address's low bit set (0x50 becomes 0x51). A write sends the address
  // as given, followed by its data, here two zero bytes.
  EXPECT_EQ(packets[0], (Bytes{4, 5, 8, 0, 0x51, 2, 2}));
  EXPECT_EQ(packets[2], (Bytes{4, 7, 8, 0, 0x52, 2, 2, 0, 0}));
}

}  // namespace
}  // namespace objecttest

namespace objecttest {
namespace {

// The simulated module's own system entity and module queries, through the whole stack.
TEST_F(Entities, TheSystemEntityRoundTripsThroughTheModule) {
  SystemClass system;
  system.init(module.get());
  uint32_t serial = 0, version = 0, features = 0;
  uint8_t model = 0, address = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, identity.serial);
  ASSERT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, identity.model);
  ASSERT_EQ(system.getModule(&address), aErrNone);
  EXPECT_EQ(address, 4);
  ASSERT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, identity.version);
  ASSERT_EQ(system.getProtocolFeatures(&features), aErrNone);
  EXPECT_EQ(features, identity.protocolFeatures);

  const char name[] = "Rack 3, slot 12";
  // The name is sent without its terminating zero, and the length read back matches that.
  ASSERT_EQ(system.setName(name, sizeof name - 1), aErrNone);
  uint8_t buffer[32];
  size_t length = 0;
  ASSERT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), name);

  // 4000 bytes: 167 packets each way, the sequence counter wrapping, the long reply wait.
  std::vector<uint32_t> words(1000);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t(i * 0x01010101u);
  ASSERT_EQ(system.setInputPowerBehaviorConfig(words.data(), words.size()), aErrNone);
  // The buffer has room for more than the 1000 words, so count shows how many actually came back.
  std::vector<uint32_t> back(1024);
  size_t count = 0;
  ASSERT_EQ(system.getInputPowerBehaviorConfig(back.data(), back.size(), &count), aErrNone);
  ASSERT_EQ(count, words.size());
  back.resize(count);
  EXPECT_EQ(back, words);

  uint8_t value = 0;
  EXPECT_EQ(entity.getUEI8(1, &value), aErrInvalidEntity);  // no class 10 on this module
  // The module has class 3 but no option 63.
  EXPECT_EQ(system.getUEI8(63, &value), aErrInvalidOption);
  EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), aErrNone);
  uint8_t classes = 0;
  EXPECT_EQ(module->classQuantity(3, &classes), aErrNone);
  // The simulated module reports one class for entity 3.
  EXPECT_EQ(classes, 1);
}

TEST_F(Entities, ThePacketLogWritesWhatCrossesTheLink) {
  TempDir dir;
  const std::string log = dir / "packets.log";
  ASSERT_EQ(module->enablePacketLog(log.c_str()), aErrNone);
  const uint8_t echo[] = {0x31, 0x32};
  ASSERT_EQ(module->debug(echo, sizeof echo), aErrNone);
  // The log is polled until it shows both the start marker and the echoed bytes.
  EXPECT_TRUE(Eventually([&] {
    const std::string text = ReadFile(log);
    return text.find("START") != std::string::npos && text.find("0x17 0x31 0x32") != std::string::npos;
  })) << ReadFile(log);
  EXPECT_EQ(module->disablePacketLog(), aErrNone);
}

}  // namespace
}  // namespace objecttest
