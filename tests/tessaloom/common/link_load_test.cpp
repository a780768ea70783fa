// One TCP link shared by several callers while the module sends heartbeats: the module's end
// is a plain socket the test reads, so every byte the engine wrote can be checked. Run under
// ThreadSanitizer too, where the interleavings are what it judges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "tessaloom/common/aLink.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 4;
constexpr int kCallers = 4;
constexpr int kPerCaller = 200;  // all callers' packets fit the send queue at once
constexpr int kBatch = 5;
constexpr int kHeartbeats = 100;

struct ModuleEnd {
  ModuleEnd() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~ModuleEnd() {
    stop = true;
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
    close(listener);
  }
  // Accepts the link's connection and reads everything it writes, until the test ends.
  void Accept() {
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    reader = std::thread([this] {
      uint8_t buffer[4096];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(lock);
        received.insert(received.end(), buffer, buffer + n);
      }
    });
  }
  void Send(const Bytes& bytes) const { ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // The packets received so far, whole ones only.
  std::vector<Bytes> Packets() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Bytes> packets;
    for (size_t at = 0; at + 2 <= received.size() && at + 2 + received[at + 1] <= received.size();
         at += 2 + received[at + 1])
      packets.emplace_back(received.begin() + std::ptrdiff_t(at), received.begin() + std::ptrdiff_t(at + 2 + received[at + 1]));
    return packets;
  }

  int listener = -1;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::mutex lock;
  Bytes received;
};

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
  ModuleEnd module;
  aLinkId id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.port);
  ASSERT_NE(id, 0);
  module.Accept();
  ASSERT_EQ(aLink_EnablePooledPackets(id, GetParam()), aErrNone);

  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(caller, id, i);
  for (int i = 0; i < kHeartbeats; ++i) module.Send({kModule, 2, 0, uint8_t(i % 2)});
  for (auto& t : callers) t.join();

  const size_t expected = 1 + kCallers * kPerCaller + kHeartbeats;  // the route comes first
  ASSERT_TRUE(Eventually([&] { return module.Packets().size() >= expected; }));
  const std::vector<Bytes> packets = module.Packets();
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
