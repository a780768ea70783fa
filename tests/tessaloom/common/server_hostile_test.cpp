// The sharing server among peers that do not behave: while one well-behaved client keeps
// asking, others send frames of every wrong size, lie in their length bytes, forge identities,
// flood, reconnect in a loop, never read, or speak no ZeroMQ at all. The well-behaved client
// loses no reply, gets nobody else's, and what the server holds stays within its bounds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "SharingBed.h"
#include "tessaloom/common/aServerRequests.h"

namespace sharingtest {
namespace {

constexpr uint8_t kDebug = 23;

aServerStats stats(aServer* server) {
  aServerStats s{};
  aServer_GetStats(server, &s);
  return s;
}

// Asks and checks echo requests until told to stop.
struct WellBehaved {
  explicit WellBehaved(uint16_t port) : thread([this, port] { run(port); }) {}
  ~WellBehaved() { Stop(); }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  void run(uint16_t port) {
    RawClient client(port, Loopback(), "well-behaved");
    for (uint32_t i = 0; !stop; ++i) {
      const Bytes request = Packet(4, {kDebug, 0x5A, uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)});
      const Bytes reply = client.Ask(request);
      if (reply.empty())
        ++missing;
      else if (reply != request)
        ++wrong;
      else
        ++answered;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, missing{0}, wrong{0};
  std::thread thread;
};

void sendRaw(uint16_t port, const Bytes& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = Loopback();
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const ssize_t sent = write(fd, bytes.data(), bytes.size());
    (void)sent;
  }
  close(fd);
}

TEST(SharingServerHostile, TheWellBehavedClientIsServedThroughout) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  ASSERT_NE(shared.port, 0);
  WellBehaved good(shared.port);
  ASSERT_TRUE(Eventually([&] { return good.answered.load() > 10; }));

  {  // frames of the wrong size, length bytes that lie, and a megabyte
    RawClient liar(shared.port);
    Bytes big(1 << 20, 0x55);
    big[0] = 4;
    big[1] = 28;
    Bytes thirtyOne = Packet(4, Bytes(28, 1));
    thirtyOne.push_back(2);
    for (const Bytes& frame : {Bytes{}, Bytes{4}, thirtyOne, Bytes{4, 27, kDebug}, Bytes{4, 200, 1, 2}, big})
      liar.Send(frame);
    EXPECT_FALSE(liar.Receive(300).has_value());
  }
  {  // an identity that is taken, and identity frames of one's own
    RawClient impostor(shared.port, Loopback(), "well-behaved");
    impostor.Send(Packet(4, {kDebug, 1}));
    RawClient forger(shared.port);
    zstr_sendx(forger.Socket(), "well-behaved", nullptr);  // not a packet frame at all
    zmsg_t* forged = zmsg_new();
    zmsg_addstr(forged, "well-behaved");
    const Bytes packet = Packet(4, {kDebug, 0xEE});
    zmsg_addmem(forged, packet.data(), packet.size());
    zmsg_send(&forged, forger.Socket());
    EXPECT_FALSE(forger.Receive(300).has_value());
  }
  {  // a flood from a client that never reads its replies
    RawClient flood(shared.port);
    zsock_set_sndhwm(flood.Socket(), 0);
    for (int i = 0; i < 5000; ++i) flood.Send(Packet(4, {kDebug, uint8_t(i), uint8_t(i >> 8)}));
    EXPECT_TRUE(Eventually([&] { return stats(shared.server).dropped > 0; }));
    const aServerStats during = stats(shared.server);
    EXPECT_LE(during.queuedRuns, aserver::kMaxRuns);
  }
  // A client that reconnects in a loop, each time asking for streams and a reply it never
  // waits for.
  for (int i = 0; i < 200; ++i) {
    RawClient passer(shared.port);
    passer.Send(Packet(4, {93, 0x81, 0x20, 4, 10, 5, 0}));
    passer.Send(Packet(4, {kDebug, 3}));
  }
  // Bytes that are no ZeroMQ at all, and a greeting cut short.
  sendRaw(shared.port, Bytes(4096, 0xA5));
  sendRaw(shared.port, {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3});
  {  // a slow reader that asked for streams while the module streams a lot
    RawClient slow(shared.port);
    EXPECT_FALSE(slow.Ask(Packet(4, {93, 0x81, 0x20, 4, 10, 5, 0})).empty());
    modulesim::StreamSample sample;
    sample.command = 10;
    sample.option = 5;
    for (int round = 0; round < 200; ++round)
      shared.sim.With([&](modulesim::ModuleCore& core) {
        for (int i = 0; i < 100; ++i) core.SendStream(sample);
        core.SendHeartbeat(uint8_t(round & 1));
      });
    ASSERT_TRUE(Eventually([&] { return good.answered.load() > 200; }));
  }
  const int before = good.answered.load();
  ASSERT_TRUE(Eventually([&] { return good.answered.load() > before + 50; }));
  good.Stop();
  EXPECT_EQ(good.missing.load(), 0);
  EXPECT_EQ(good.wrong.load(), 0);

  // The clients that are gone leave the server's lists as soon as it finds them gone (at the
  // next stream batch it would have sent them).
  EXPECT_TRUE(Eventually([&] {
    shared.sim.With([](modulesim::ModuleCore& core) {
      modulesim::StreamSample sample;
      sample.command = 10;
      core.SendStream(sample);
      core.SendHeartbeat(0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const aServerStats after = stats(shared.server);
    return after.streamingClients == 0 && after.queuedRuns == 0;
  }));
  const aServerStats after = stats(shared.server);
  EXPECT_LE(after.pools, aserver::kMaxPools);
  EXPECT_EQ(after.queuedClients, 0u);
}

// One peer opens many connections and fills the server's shared queue with requests the module
// is slow to answer; another client's requests are still taken and answered in turn.
TEST(SharingServerHostile, OnePeerHoldingManyConnectionsCannotLockOutAnother) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  ASSERT_NE(shared.port, 0);
  constexpr uint8_t kSystem = 3, kUptime = 22;
  constexpr int kSlowMs = 25;
  shared.sim.With([](modulesim::ModuleCore& c) { c.DelayOptionReplies(kSystem, kUptime, kSlowMs); });
  constexpr size_t kConnections = 20;
  std::vector<std::unique_ptr<RawClient>> hog;
  for (size_t i = 0; i < kConnections; ++i) {
    hog.push_back(std::make_unique<RawClient>(shared.port));
    for (size_t n = 0; n < aserver::kMaxRunsPerClient + 16; ++n)
      hog.back()->Send(Packet(4, {kSystem, 0x40 | kUptime, 0x20}));
  }
  ASSERT_TRUE(Eventually([&] { return stats(shared.server).queuedRuns == aserver::kMaxRuns; }));
  // Each request waits for at most one exchange per connection ahead of it.
  RawClient other(shared.port);
  const int waitMs = int(kConnections + 2) * kSlowMs * 4 + 1000;
  for (uint8_t i = 0; i < 5; ++i) {
    const Bytes request = Packet(4, {kDebug, 0x0B, i});
    EXPECT_EQ(other.Ask(request, waitMs), request) << "request " << int(i);
  }
  const aServerStats during = stats(shared.server);
  EXPECT_LE(during.queuedRuns, aserver::kMaxRuns);
  EXPECT_GT(during.refused, 0u);
  EXPECT_GE(during.dropped, during.refused);
  // The peer's own connections are served too, in their turns.
  size_t answered = 0;
  for (auto& client : hog) answered += client->Receive(waitMs).has_value();
  EXPECT_EQ(answered, kConnections);
}

TEST(SharingServerHostile, HeldBackRunsAreBoundedAndAgeOut) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  // Many clients each open a setUEIBytes run and never finish it.
  std::vector<std::unique_ptr<RawClient>> openers;
  for (size_t i = 0; i < aserver::kMaxPools + 20; ++i) {
    openers.push_back(std::make_unique<RawClient>(shared.port));
    Bytes payload{3, 31 | 0x80, 0x20};
    payload.resize(27, uint8_t(i));
    payload.push_back(0x80);
    openers.back()->Send(Packet(4, payload));
  }
  RawClient client(shared.port);
  const Bytes request = Packet(4, {kDebug, 1});
  EXPECT_EQ(client.Ask(request), request);
  EXPECT_TRUE(Eventually([&] { return stats(shared.server).dropped == 20; }));
  EXPECT_EQ(stats(shared.server).pools, aserver::kMaxPools);
  // Every UEI packet from anyone ages them; enough of them and the abandoned runs are gone.
  const Bytes get = Packet(4, {3, 8 | 0x40, 0x20});
  client.Send(get);
  for (uint32_t i = 0; i < aserver::kPoolTimeToLive + 5; ++i) client.Send(get);
  EXPECT_TRUE(Eventually([&] { return stats(shared.server).pools == 0; }));
}

}  // namespace
}  // namespace sharingtest
