// Multicast endpoints on loopback (224.0.0.7), and what link-sharing discovery takes for a
// server's answer. The endpoints run only inside a network namespace with only lo up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aMulticast.h"
#include "tessaloom/common/aServer.h"

namespace {

uint32_t group() { return htonl(aSERVER_LOCAL_GROUP); }

TEST(LoopbackMulticast, ASenderReachesTheReceiverThatHoldsThePortAlone) {
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  aMulticast* receiver = aMulticast_Create(0, group(), 9870, false);
  ASSERT_NE(receiver, nullptr);
  // The port is held without reuse: a second receiver cannot have it.
  aMulticast* second = aMulticast_Create(0, group(), 9870, false);
  EXPECT_EQ(second, nullptr);
  aMulticast* sender = aMulticast_Create(htonl(INADDR_LOOPBACK), group(), 9870, true);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(aMulticast_Send(receiver, "x", 1), -3);
  uint8_t buffer[8];
  EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
  EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);

  ASSERT_EQ(aMulticast_Send(sender, "ping", 4), 4);
  ASSERT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
  // A datagram longer than the buffer reports its whole length, so it is not mistaken for
  // one that fits.
  ASSERT_EQ(aMulticast_Send(sender, "0123456789", 10), 10);
  EXPECT_EQ(aMulticast_Receive(receiver, buffer, 4), 10);
  // Nothing more: the wait ends after a second.
  EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);
  EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
  EXPECT_EQ(receiver, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&receiver), -2);
  aMulticast_Destroy(&sender);
  // Once released, the port can be held again.
  receiver = aMulticast_Create(0, group(), 9870, false);
  EXPECT_NE(receiver, nullptr);
  aMulticast_Destroy(&receiver);
}

TEST(SharingDiscoveryAnswer, OnlyAWholeSharingSpecifierWithATerminatedNameIsTaken) {
  linkSpec good{};
  good.type = AWEAVE_USB;
  good.serialNumber = 0x12345678;
  good.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  good.t.ip.ipPort = 40000;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&good);
  linkSpec out{};
  EXPECT_TRUE(aDiscovery_AcceptSharingSpec(bytes, sizeof good, &out));
  EXPECT_EQ(std::memcmp(&out, &good, sizeof good), 0);
  EXPECT_FALSE(aDiscovery_AcceptSharingSpec(bytes, sizeof good - 1, &out));
  EXPECT_FALSE(aDiscovery_AcceptSharingSpec(nullptr, sizeof good, &out));
  uint8_t longer[sizeof good + 1] = {};
  std::memcpy(longer, &good, sizeof good);
  EXPECT_FALSE(aDiscovery_AcceptSharingSpec(longer, sizeof longer, &out));

  struct Case {
    const char* what;
    void (*spoil)(linkSpec*);
  };
  const Case cases[] = {
      {"a serial port to open", [](linkSpec* s) { s->type = SERIAL; }},
      {"a USB module", [](linkSpec* s) { s->type = USB; }},
      {"a TCP module", [](linkSpec* s) { s->type = TCPIP; }},
      {"no type", [](linkSpec* s) { s->type = INVALID; }},
      {"an unknown type", [](linkSpec* s) { s->type = 8; }},
      {"an unterminated name", [](linkSpec* s) { std::memset(s->t.serial.portName, 'A', sizeof s->t.serial.portName); }},
      {"no address", [](linkSpec* s) { s->t.ip.ipAddress = 0; }},
      {"no port", [](linkSpec* s) { s->t.ip.ipPort = 0; }},
      {"a port beyond 16 bits", [](linkSpec* s) { s->t.ip.ipPort = 0x10000 + 80; }},
  };
  for (const Case& c : cases) {
    linkSpec bad = good;
    c.spoil(&bad);
    EXPECT_FALSE(aDiscovery_AcceptSharingSpec(reinterpret_cast<const uint8_t*>(&bad), sizeof bad, &out)) << c.what;
  }
}

}  // namespace
