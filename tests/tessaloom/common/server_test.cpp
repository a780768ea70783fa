// The sharing server against a simulated module, seen frame by frame from raw clients: whose
// replies reach whom, what never reaches the module, streaming, held-back setUEIBytes runs,
// discovery on this host, a client written to the wire format alone, and a port given up at once.
// Each test runs in a network namespace with only loopback up.
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "SharingBed.h"
#include "tessaloom/api/Module.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aLinkRecord.h"
#include "tessaloom/common/aMulticast.h"

namespace sharingtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSystem = 3;
constexpr uint8_t kPowerConfig = 31;  // a bytes option of the system entity
constexpr uint8_t kDebug = 23;

Bytes debugRequest(uint8_t address, const Bytes& data) {
  Bytes payload{kDebug};
  payload.insert(payload.end(), data.begin(), data.end());
  return Packet(address, payload);
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// The packets of a setUEIBytes transfer: header, up to 24 value bytes, sequence byte.
std::vector<Bytes> bytesSet(uint8_t address, uint8_t option, const Bytes& value) {
  std::vector<Bytes> packets;
  for (size_t at = 0, n = 0; at < value.size(); at += 24, ++n) {
    const size_t chunk = std::min<size_t>(24, value.size() - at);
    Bytes payload{kSystem, uint8_t(option | 0x80), 0x20};
    payload.insert(payload.end(), value.begin() + long(at), value.begin() + long(at + chunk));
    payload.push_back(uint8_t(n | (at + chunk < value.size() ? 0x80 : 0)));
    packets.push_back(Packet(address, payload));
  }
  return packets;
}

// What the device link sent the module since the last call, in wire form.
std::vector<Bytes> sentToModule(aLinkId device) {
  std::vector<Bytes> packets;
  uint8_t direction = 0, buffer[256];
  uint32_t length = sizeof buffer;
  while (aLink_PacketDebug_Read(device, &direction, &length, buffer) == aErrNone) {
    if (direction == aPACKETLOG_TO_MODULE) packets.emplace_back(buffer, buffer + length);
    length = sizeof buffer;
  }
  return packets;
}

TEST(SharingServer, CreateAndSettersRefuseWhatTheyCannotServe) {
  REQUIRE_NAMESPACE();
  EXPECT_EQ(aServer_Create(12345, 0, true), nullptr);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  aServer* none = nullptr;
  EXPECT_EQ(aServer_Destroy(&none), aErrParam);
  uint16_t port = 0;
  uint32_t interface = 0;
  EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
  EXPECT_EQ(aServer_GetInterface(nullptr, &interface), aErrParam);
  EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
  EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);

  SharedModule shared;
  ASSERT_NE(shared.port, 0);
  EXPECT_EQ(aServer_GetPort(shared.server, nullptr), aErrParam);
  ASSERT_EQ(aServer_GetInterface(shared.server, &interface), aErrNone);
  EXPECT_EQ(interface, Loopback());
  // A client link is no device link: there is nothing to serve.
  aLinkId client = aLink_CreateClient(Loopback(), shared.port, 0);
  ASSERT_NE(client, 0);
  EXPECT_EQ(aServer_Create(client, 0, true), nullptr);
  aLink_Destroy(&client);
  // Serving beyond this host on an address this host does not have is refused.
  aServer* stranger = aServer_Create(shared.device, htonl(0x0A0B0C0D), false);
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(aServer_Start(stranger), aErrResource);
  EXPECT_EQ(aServer_Destroy(&stranger), aErrNone);
  EXPECT_EQ(stranger, nullptr);
}

TEST(SharingServer, AMultiPacketReplyGoesWholeAndOnlyToTheClientThatAsked) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  const Bytes value = pattern(72, 1);
  shared.sim.With([&](modulesim::ModuleCore& core) { core.System().SetBytes(kPowerConfig, value); });
  RawClient asker(shared.port), other(shared.port);
  asker.Send(Packet(4, {kSystem, kPowerConfig | 0x40, 0x20}));
  std::vector<Bytes> got;
  while (auto frame = asker.Receive(1500)) got.push_back(*frame);
  ASSERT_EQ(got.size(), 3u);
  Bytes joined;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 30u);
    EXPECT_EQ(got[i][0], 4);
    EXPECT_EQ(got[i][2], kSystem);
    EXPECT_EQ(got[i][29], uint8_t(i | (i < 2 ? 0x80 : 0)));  // sequence and continue flag
    joined.insert(joined.end(), got[i].begin() + 5, got[i].begin() + 29);
  }
  EXPECT_EQ(joined, value);
  EXPECT_FALSE(other.Receive(300).has_value());
}

TEST(SharingServer, EachOfTwoBusyClientsGetsExactlyItsOwnReplies) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  constexpr int kRequests = 300;
  std::atomic<int> wrong{0}, missing{0};
  auto run = [&](uint8_t tag) {
    RawClient client(shared.port);
    for (int i = 0; i < kRequests; ++i) {
      // A reply of one data byte is three bytes long, like a server command once was.
      const Bytes data = i % 5 == 0 ? Bytes{} : Bytes{tag, uint8_t(i), uint8_t(i >> 8)};
      const Bytes request = debugRequest(4, data);
      const Bytes reply = client.Ask(request);
      if (reply.empty())
        ++missing;
      else if (reply != request)
        ++wrong;
    }
  };
  std::thread a(run, 0xA1), b(run, 0xB2);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

TEST(SharingServer, BadFramesAndForceRoutesNeverReachTheModuleNorQueueAReply) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  const size_t routesBefore = shared.sim.With([](modulesim::ModuleCore& c) { return c.ForceRoutes().size(); });
  RawClient client(shared.port);
  Bytes tooLong = Packet(4, pattern(28, 3));
  tooLong.push_back(0);  // 31 bytes
  const std::vector<Bytes> bad{{}, {4}, tooLong, {4, 29}, {4, 5, 1, 2}, Packet(0xAF, {1})};
  for (const Bytes& frame : bad) client.Send(frame);
  // Each of those would have owed a reply, or given the module its own: none comes, and the
  // next request gets its own reply, not one queued for a bad frame.
  EXPECT_FALSE(client.Receive(500).has_value());
  const Bytes request = debugRequest(4, {9, 8, 7});
  EXPECT_EQ(client.Ask(request), request);
  EXPECT_EQ(shared.sim.With([](modulesim::ModuleCore& c) { return c.ForceRoutes().size(); }), routesBefore);
  EXPECT_TRUE(shared.Received().empty());
  // A length byte below the frame's size takes the packet it announces.
  Bytes padded = debugRequest(4, {1});
  padded.push_back(0xEE);
  EXPECT_EQ(client.Ask(padded), debugRequest(4, {1}));
}

TEST(SharingServer, StreamBatchesGoOnlyToClientsThatEnabledStreaming) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  RawClient streaming(shared.port), quiet(shared.port);
  // Stream control: set of option 1 with the key (module, command, option, index).
  const Bytes enable = Packet(4, {93, 0x81, 0x20, 4, 10, 5, 0});
  const Bytes enabled = streaming.Ask(enable);
  ASSERT_GE(enabled.size(), 4u);
  EXPECT_EQ(enabled[2], 93);
  modulesim::StreamSample sample;
  sample.command = 10;
  sample.option = 5;
  sample.value = 77;
  shared.sim.With([&](modulesim::ModuleCore& core) {
    core.SendStream(sample);
    core.SendStream(sample);
    core.SendHeartbeat(0);  // a heartbeat sends the batch on
  });
  const auto batch = streaming.Receive();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size() % 2, 0u);
  EXPECT_EQ((*batch)[0], 4);
  EXPECT_EQ(batch->size(), 2u * (2u + (*batch)[1]));
  EXPECT_FALSE(quiet.Receive(500).has_value());
  // Stream packets never go to a client as a reply either.
  const Bytes request = debugRequest(4, {5});
  EXPECT_EQ(quiet.Ask(request), request);
}

TEST(SharingServer, ASetUEIBytesRunReachesTheModuleOnlyWholeAndInARow) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  ASSERT_EQ(aLink_PacketDebug_Enable(shared.device), aErrNone);
  RawClient writer(shared.port), other(shared.port);
  const Bytes value = pattern(96, 5);
  const std::vector<Bytes> run = bytesSet(4, kPowerConfig, value);
  ASSERT_EQ(run.size(), 4u);
  for (size_t i = 0; i < 3; ++i) writer.Send(run[i]);
  // Meanwhile another client's request goes through; the held-back packets do not.
  const Bytes request = debugRequest(4, {3});
  EXPECT_EQ(other.Ask(request), request);
  EXPECT_EQ(sentToModule(shared.device), std::vector<Bytes>{request});
  writer.Send(run[3]);
  const auto reply = writer.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(sentToModule(shared.device), run);
  EXPECT_EQ(*reply, Packet(4, {kSystem, kPowerConfig | 0xC0, 0}));
  EXPECT_EQ(shared.sim.With([](modulesim::ModuleCore& c) { return c.System().Bytes(kPowerConfig); }), value);
}

TEST(SharingServer, APacketThatOwesNoReplyLeavesNoClientWaitingForAnother) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  RawClient stray(shared.port), next(shared.port);
  // A middle packet of a setUEIBytes run with no run open: the module owes nothing for it.
  stray.Send(bytesSet(4, kPowerConfig, pattern(72, 9))[1]);
  const Bytes request = debugRequest(4, {4, 4});
  EXPECT_EQ(next.Ask(request), request);
  const Bytes mine = debugRequest(4, {6});
  EXPECT_EQ(stray.Ask(mine), mine);
}

// The module answers the first request only after the server gave up on it: the late reply
// sits unclaimed in the link's queue when the next request goes out.
struct LateReply {
  static constexpr uint8_t kUptime = 22;
  static constexpr uint32_t kStale = 0x0BADBEEF, kFresh = 0x00C0FFEE;
  static Bytes Request() { return Packet(4, {kSystem, uint8_t(0x40 | kUptime), 0x20}); }
  static uint32_t Value(const Bytes& reply) {
    return reply.size() < 4 ? 0 : uint32_t(reply[reply.size() - 4]) << 24 | uint32_t(reply[reply.size() - 3]) << 16 |
                                      uint32_t(reply[reply.size() - 2]) << 8 | reply[reply.size() - 1];
  }
  explicit LateReply(SharedModule& module) : shared(module) {
    shared.sim.With([](modulesim::ModuleCore& c) {
      c.System().SetValue(kUptime, kStale);
      c.DelayOptionReplies(kSystem, kUptime, int(aSERVER_REPLY_WAIT_MS) + 700);
    });
  }
  // Once the late reply is in the link's queue, the module answers at once with a new value.
  bool Arrived() {
    if (!Eventually([&] { return aPacketFifo_GetLength(aLink_GetRecord(shared.device)->inFifo) == 1; })) return false;
    shared.sim.With([](modulesim::ModuleCore& c) {
      c.DelayOptionReplies(kSystem, kUptime, 0);
      c.System().SetValue(kUptime, kFresh);
    });
    return true;
  }
  SharedModule& shared;
};

TEST(SharingServer, AReplyLaterThanTheWaitIsNeverGivenToTheNextClient) {
  REQUIRE_NAMESPACE();
  SharedModule shared;
  RawClient slow(shared.port), next(shared.port);
  LateReply late(shared);
  slow.Send(LateReply::Request());
  ASSERT_TRUE(late.Arrived());
  const Bytes request = debugRequest(4, {1, 2});
  EXPECT_EQ(next.Ask(request), request);
  EXPECT_FALSE(next.Receive(300).has_value());
  EXPECT_FALSE(slow.Receive(300).has_value());
}

TEST(SharingServer, ALateReplyOfTheSameKindIsDrainedBeforeTheNextRequestOfThatKind) {
  // The next client asks exactly what the slow one asked: the stale answer in the queue looks
  // like its reply, and only draining it first gets the client the module's answer of now.
  REQUIRE_NAMESPACE();
  SharedModule shared;
  RawClient slow(shared.port), next(shared.port);
  LateReply late(shared);
  slow.Send(LateReply::Request());
  ASSERT_TRUE(late.Arrived());
  EXPECT_EQ(LateReply::Value(next.Ask(LateReply::Request())), LateReply::kFresh);
  EXPECT_FALSE(next.Receive(300).has_value());
  EXPECT_FALSE(slow.Receive(300).has_value());
}

TEST(SharingServer, DiscoveryOnThisHostAnswersOnceTheModelIsKnownAndEachServerHasASlot) {
  REQUIRE_NAMESPACE();
  modulesim::ModuleIdentity first = SharedModule::Identity();
  modulesim::TcpModule sim(first);
  aLinkId device = aLink_CreateTCPIP(first.serial, Loopback(), sim.Port());
  aServer* server = aServer_Create(device, 0, true);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  uint16_t port = 0;
  aServer_GetPort(server, &port);
  // The server holds slot 0; with its model unknown it does not answer there.
  aMulticast* reply = aMulticast_Create(0, htonl(aSERVER_LOCAL_GROUP), aSERVER_LOCAL_REPLY_PORT, false);
  aMulticast* request = aMulticast_Create(0, htonl(aSERVER_LOCAL_GROUP), aSERVER_LOCAL_REQUEST_PORT, true);
  ASSERT_NE(reply, nullptr);
  ASSERT_NE(request, nullptr);
  const uint8_t ask[] = {0xBA, 0xDC, 0xCD, 0xAB};
  ASSERT_EQ(aMulticast_Send(request, ask, sizeof ask), 4);
  uint8_t buffer[256];
  EXPECT_EQ(aMulticast_Receive(reply, buffer, sizeof buffer), -1);
  aServer_SetModuleAddress(server, 4);
  aServer_SetModel(server, 9);
  // A request with a byte too many is no request.
  const uint8_t longer[] = {0xBA, 0xDC, 0xCD, 0xAB, 0};
  aMulticast_Send(request, longer, sizeof longer);
  EXPECT_EQ(aMulticast_Receive(reply, buffer, sizeof buffer), -1);
  ASSERT_EQ(aMulticast_Send(request, ask, sizeof ask), 4);
  ASSERT_EQ(aMulticast_Receive(reply, buffer, sizeof buffer), 128);
  linkSpec answer{};
  std::memcpy(&answer, buffer, sizeof answer);
  EXPECT_EQ(answer.type, AWEAVE_TCPIP);
  EXPECT_EQ(answer.serialNumber, first.serial);
  EXPECT_EQ(answer.module, 4u);
  EXPECT_EQ(answer.model, 9u);
  EXPECT_EQ(answer.t.ip.ipAddress, Loopback());
  EXPECT_EQ(answer.t.ip.ipPort, port);
  aMulticast_Destroy(&reply);
  aMulticast_Destroy(&request);

  // A second server takes the next slot; discovery reports each once.
  SharedModule second;
  aMulticast* probe = aMulticast_Create(0, htonl(aSERVER_LOCAL_GROUP), aSERVER_LOCAL_REQUEST_PORT + 1, false);
  EXPECT_EQ(probe, nullptr);
  aMulticast_Destroy(&probe);
  std::vector<linkSpec> found;
  auto collect = [](const linkSpec* s, bool* accepted, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*s);
    *accepted = true;
    return true;
  };
  EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, collect, &found, Loopback()), 2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].t.ip.ipPort, port);
  EXPECT_EQ(found[1].serialNumber, second.identity.serial);
  EXPECT_EQ(found[1].t.ip.ipPort, second.port);
  aServer_Destroy(&server);
  aLink_Destroy(&device);
}

TEST(SharingServer, ADestroyedServersPortRefusesConnectionsAtOnce) {
  // The next server may be given the same port: no listener of this one may answer for it.
  REQUIRE_NAMESPACE();
  modulesim::TcpModule sim(SharedModule::Identity());
  aLinkId device = aLink_CreateTCPIP(SharedModule::Identity().serial, Loopback(), sim.Port());
  ASSERT_NE(device, 0);
  for (int round = 0; round < 50; ++round) {
    aServer* server = aServer_Create(device, 0, true);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    RawClient connected(port);
    ASSERT_TRUE(TcpConnects(Loopback(), port));
    ASSERT_EQ(aServer_Destroy(&server), aErrNone);
    ASSERT_FALSE(TcpConnects(Loopback(), port)) << "round " << round;
  }
  aLink_Destroy(&device);
}

// A client that knows the wire formats and nothing of ours: plain sockets for the multicast
// request on loopback, a raw DEALER for the frames.
std::optional<linkSpec> discoverAsWritten(uint32_t serial) {
  for (int n = 0; n < aSERVER_LOCAL_SLOTS; ++n) {
    auto bound = [](uint16_t port) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return fd;
      const int err = errno;
      close(fd);
      return -err;
    };
    // A slot is held when its request port cannot be had.
    const int probe = bound(uint16_t(aSERVER_LOCAL_REQUEST_PORT + n));
    if (probe >= 0) close(probe);
    if (probe != -EADDRINUSE) continue;
    const int replies = bound(uint16_t(aSERVER_LOCAL_REPLY_PORT + n));
    const int requests = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (replies < 0) return std::nullopt;
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(aSERVER_LOCAL_GROUP);
    membership.imr_interface.s_addr = Loopback();
    setsockopt(replies, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    setsockopt(requests, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof membership.imr_interface);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(aSERVER_LOCAL_REQUEST_PORT + n));
    to.sin_addr.s_addr = htonl(aSERVER_LOCAL_GROUP);
    const uint8_t ask[] = {0xBA, 0xDC, 0xCD, 0xAB};
    sendto(requests, ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    linkSpec answer{};
    pollfd wait{replies, POLLIN, 0};
    const bool got = poll(&wait, 1, 1000) == 1 && recv(replies, &answer, sizeof answer, 0) == ssize_t(sizeof answer);
    close(replies);
    close(requests);
    if (got && answer.serialNumber == serial) return answer;
  }
  return std::nullopt;
}

TEST(SharingServer, AClientWrittenToTheWireFormatsFindsAndUsesAModulesDefaultServer) {
  REQUIRE_NAMESPACE();
  modulesim::ModuleIdentity who = SharedModule::Identity();
  who.serial = 0x51A4ED77;
  who.build = 4242;
  modulesim::TcpModule sim(who);
  Marlovex::Tessaloom::Module owner(2, true, 0);
  Marlovex::Tessaloom::aWeaveConfig config;
  config.allowFallback = false;
  ASSERT_EQ(owner.setConfig(config), aErrNone);
  linkSpec direct{};
  direct.type = TCPIP;
  direct.serialNumber = who.serial;
  direct.t.ip.ipAddress = Loopback();
  direct.t.ip.ipPort = sim.Port();
  ASSERT_EQ(owner.connectFromSpec(direct), aErrNone);
  ASSERT_EQ(owner.getConfig(&config), aErrNone);

  const std::optional<linkSpec> found = discoverAsWritten(who.serial);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->type, AWEAVE_TCPIP);
  EXPECT_EQ(found->t.ip.ipAddress, Loopback());
  EXPECT_EQ(found->t.ip.ipPort, config.serverPort);
  RawClient client(uint16_t(found->t.ip.ipPort));
  EXPECT_EQ(client.Ask({0xAD, 0}), (Bytes{4, 0}));
  const Bytes build = client.Ask({4, 2, 73, 0xFF});
  ASSERT_EQ(build.size(), 8u);
  EXPECT_EQ(Bytes(build.begin(), build.begin() + 4), (Bytes{4, 6, 73, 0xFF}));
  EXPECT_EQ(uint32_t(build[4]) << 24 | uint32_t(build[5]) << 16 | uint32_t(build[6]) << 8 | build[7], who.build);
}

TEST(SharingServer, FlushForgetsWhatWaitsAndDestroyWhileBusyEndsPromptly) {
  REQUIRE_NAMESPACE();
  auto shared = std::make_unique<SharedModule>();
  RawClient client(shared->port);
  // Requests nobody answers keep the server waiting on the module. All of them have arrived
  // before the flush (one at the module, or more passed to it by now, the rest queued): one still
  // on its way would be queued after it.
  for (int i = 0; i < 20; ++i) client.Send(Packet(6, {77, 0x41, 0x20}));
  ASSERT_TRUE(Eventually([&] {
    aServerStats stats{};
    aServer_GetStats(shared->server, &stats);
    return stats.queuedRuns > 0 && stats.queuedRuns + stats.exchanges == 20;
  }));
  ASSERT_EQ(aServer_FlushFIFO(shared->server), aErrNone);
  EXPECT_TRUE(Eventually([&] {
    aServerStats stats{};
    aServer_GetStats(shared->server, &stats);
    return stats.queuedRuns == 0;
  }));
  for (int i = 0; i < 20; ++i) client.Send(Packet(6, {77, 0x41, 0x20}));
  const auto start = Clock::now();
  ASSERT_EQ(aServer_Destroy(&shared->server), aErrNone);
  // Not held for the module's reply wait, let alone one per queued packet.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(aSERVER_REPLY_WAIT_MS));
  EXPECT_EQ(aLink_GetStatus(shared->device), LINK_RUNNING);
}

}  // namespace
}  // namespace sharingtest
