// One TCP link shared by several callers while the module sends heartbeats: the module's end
// is a loopback listener that records what it reads, so every byte the engine wrote can be checked. Run under
// ThreadSanitizer too, where the interleavings are what it judges.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LoopbackServer.h"
#include "tessaloom/common/aLink.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 4;
constexpr int kCallers = 4;
constexpr int kPerCaller = 200;  // all callers' packets fit the send queue at once
constexpr int kBatch = 5;
constexpr int kHeartbeats = 100;

// The packets in what the module received, whole ones only.
std::vector<Bytes> packets_in(const std::string& received) {
  std::vector<Bytes> packets;
  for (size_t at = 0; at + 2 <= received.size() && at + 2 + uint8_t(received[at + 1]) <= received.size();
       at += 2 + uint8_t(received[at + 1]))
    packets.emplace_back(received.begin() + std::ptrdiff_t(at),
                         received.begin() + std::ptrdiff_t(at + 2 + uint8_t(received[at + 1])));
  return packets;
}

aPacket make(int caller, int sequence) {
  aPacket p{};
  p.validity = aPACKET_VALIDITY;
  p.address = kModule;
  p.dataSize = 3;
  p.receivedBytes = 5;
  p.data[0] = uint8_t(0x40 + caller);
  p.data[1] = uint8_t(sequence >> 8);
  p.data[2] = uint8_t(sequence);
  return p;
}

// Half of each caller's packets go one at a time, half in batches.
void caller(aLinkId id, int index) {
  for (int sequence = 0; sequence < kPerCaller;) {
    if ((sequence / kBatch) % 2 == 0) {
      const aPacket p = make(index, sequence++);
      EXPECT_EQ(aLink_PutPacket(id, &p), aErrNone);
      continue;
    }
    aPacket batch[kBatch];
    const aPacket* order[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      batch[i] = make(index, sequence++);
      order[i] = &batch[i];
    }
    EXPECT_EQ(aLink_PutPackets(id, order, kBatch), aErrNone);
  }
}

class LinkUnderLoad : public testing::TestWithParam<bool> {};

TEST_P(LinkUnderLoad, EachCallersPacketsArriveWholeAndInOrderAndEveryHeartbeatIsAnsweredOnce) {
  LoopbackServer module(LoopbackServer::Mode::Record);
  aLinkId id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.Port());
  ASSERT_NE(id, 0);
  ASSERT_TRUE(Eventually([&] { return module.Accepted() >= 1; }));
  ASSERT_EQ(aLink_EnablePooledPackets(id, GetParam()), aErrNone);

  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(caller, id, i);
  for (int i = 0; i < kHeartbeats; ++i) ASSERT_TRUE(module.Send({char(kModule), 2, 0, char(i % 2)}));
  for (auto& t : callers) t.join();

  const size_t expected = 1 + kCallers * kPerCaller + kHeartbeats;  // the route comes first
  ASSERT_TRUE(Eventually([&] { return packets_in(module.Received()).size() >= expected; }));
  const std::vector<Bytes> packets = packets_in(module.Received());
  EXPECT_EQ(packets.size(), expected);
  EXPECT_EQ(packets.front(), (Bytes{0xAF, 1, 1}));
  int next[kCallers] = {};
  int answers[2] = {};
  for (size_t i = 1; i < packets.size(); ++i) {
    const Bytes& p = packets[i];
    ASSERT_EQ(p[0], kModule) << "packet " << i;
    if (p[1] == 2 && p[2] == 0) {
      ASSERT_TRUE(p[3] == 2 || p[3] == 3) << "heartbeat answer " << int(p[3]);
      ++answers[p[3] - 2];
      continue;
    }
    ASSERT_EQ(p[1], 3) << "packet " << i;
    const int index = p[2] - 0x40;
    ASSERT_TRUE(index >= 0 && index < kCallers);
    EXPECT_EQ(p[3] << 8 | p[4], next[index]) << "caller " << index;
    next[index] = (p[3] << 8 | p[4]) + 1;
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(next[i], kPerCaller);
  EXPECT_EQ(answers[0], kHeartbeats / 2);
  EXPECT_EQ(answers[1], kHeartbeats / 2);
  // Heartbeats are the link's own business.
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

INSTANTIATE_TEST_SUITE_P(PooledAndNot, LinkUnderLoad, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Pooled" : "OneAtATime"; });

}  // namespace
