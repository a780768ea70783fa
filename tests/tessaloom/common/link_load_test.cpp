// One TCP link shared by several callers: while the module sends heartbeats, against a loopback
// listener that records what it reads, so every byte the engine wrote can be checked; and against
// a simulated module that echoes, so each caller's answers can be followed back. Run under
// ThreadSanitizer too, where the interleavings are what it judges.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/TcpModule.h"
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

// Debug echoes of one caller: command 23, the caller's tag, a 16-bit sequence number.
constexpr uint8_t kDebugEcho = 23;
constexpr int kEchoRounds = 60;
constexpr int kEchoWindow = 8;  // put before the caller takes its echoes back

aPacket echo_request(int caller, int sequence) {
  aPacket p = make(caller, sequence);
  p.dataSize = 4;
  p.receivedBytes = 6;
  p.data[3] = p.data[2];
  p.data[2] = p.data[1];
  p.data[1] = p.data[0];
  p.data[0] = kDebugEcho;
  return p;
}

int echo_of(const aPacket* p, void* tag) {
  return p->dataSize == 4 && p->data[0] == kDebugEcho && p->data[1] == *static_cast<const uint8_t*>(tag);
}

// Puts a window of echo requests (single puts in even rounds, one batch in odd ones, so some
// go out from this thread and some through the send thread), then takes its own echoes back:
// the first one the FIFO holds for this caller must be the next in its order.
void echo_caller(aLinkId id, int index, int* inOrder) {
  uint8_t tag = uint8_t(0x40 + index);
  int put = 0, taken = 0;
  for (int round = 0; round < kEchoRounds; ++round) {
    aPacket window[kEchoWindow];
    const aPacket* order[kEchoWindow];
    for (int i = 0; i < kEchoWindow; ++i) {
      window[i] = echo_request(index, put++);
      order[i] = &window[i];
    }
    if (round % 2 == 0) {
      for (const aPacket* p : order) EXPECT_EQ(aLink_PutPacket(id, p), aErrNone);
    } else {
      EXPECT_EQ(aLink_PutPackets(id, order, kEchoWindow), aErrNone);
    }
    for (int i = 0; i < kEchoWindow; ++i) {
      aPacket* echo = aLink_AwaitFirst(id, echo_of, &tag, uint64_t(kEventuallyLimit.count()));
      if (echo == nullptr) {
        ADD_FAILURE() << "caller " << index << ": echo " << taken << " never came";
        return;
      }
      const int sequence = echo->data[2] << 8 | echo->data[3];
      aPacket_Destroy(&echo);
      if (sequence != taken) {
        ADD_FAILURE() << "caller " << index << ": echo " << sequence << " came when " << taken << " was due";
        return;
      }
      ++taken;
    }
  }
  *inOrder = taken;
}

// Several threads share one link to a module that answers: each one's requests reach the module
// whole and in its order, and its echoes come back to it in that order, while the others' go
// past on the same wire.
TEST(LinkSharedByCallers, EachCallersEchoesComeBackWholeAndInOrder) {
  modulesim::TcpModule module;
  aLinkId id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  int inOrder[kCallers] = {};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(echo_caller, id, i, &inOrder[i]);
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(inOrder[i], kEchoRounds * kEchoWindow) << "caller " << i;
  EXPECT_EQ(aLink_GetPacket(id), nullptr) << "no echo was left over";
  EXPECT_EQ(module.With([](modulesim::ModuleCore& c) { return c.HostErrors(); }), 0u);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

INSTANTIATE_TEST_SUITE_P(PooledAndNot, LinkUnderLoad, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Pooled" : "OneAtATime"; });

}  // namespace
