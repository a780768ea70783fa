// Multicast endpoints on loopback (224.0.0.7), and what link-sharing discovery takes for a
// server's answer. The endpoints run only inside a network namespace with only lo up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aMulticast.h"
#include "tessaloom/common/aServer.h"

namespace {

// aMulticast_Create takes the group in network byte order, as it takes the interface address
// (htonl(INADDR_LOOPBACK) below).
uint32_t group() { return htonl(aSERVER_LOCAL_GROUP); }

TEST(LoopbackMulticast, ASenderReachesTheReceiverThatHoldsThePortAlone) {
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  aMulticast* receiver = aMulticast_Create(0, group(), 9870, false);
  ASSERT_NE(receiver, nullptr);
  // The port is held without reuse: a second receiver cannot have it.
  aMulticast* second = aMulticast_Create(0, group(), 9870, false);
  EXPECT_EQ(second, nullptr);
  // The last argument sets the direction: true for a sender, here on the loopback interface, and
  // false for the receivers above.
  aMulticast* sender = aMulticast_Create(htonl(INADDR_LOOPBACK), group(), 9870, true);
  ASSERT_NE(sender, nullptr);
  // Each endpoint works one way only, so the wrong call gives -3, while a null endpoint gives -2.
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
  // Destroy nulls the pointer, so a second call sees null and gives the same -2 as Send and
  // Receive.
  EXPECT_EQ(aMulticast_Destroy(&receiver), -2);
  aMulticast_Destroy(&sender);
  // Once released, the port can be held again.
  receiver = aMulticast_Create(0, group(), 9870, false);
  EXPECT_NE(receiver, nullptr);
  aMulticast_Destroy(&receiver);
}

// A stranger holding the first discovery slot answers each request with what it is given.
struct FakeResponder {
  // Holds the request port as a receiver and the reply port as a sender, then answers on a thread
  // until the destructor sets stop.
  explicit FakeResponder(std::vector<std::vector<uint8_t>> given) : answers(std::move(given)) {
    requests = aMulticast_Create(0, group(), aSERVER_LOCAL_REQUEST_PORT, false);
    replies = aMulticast_Create(0, group(), aSERVER_LOCAL_REPLY_PORT, true);
    thread = std::thread([this] {
      while (!stop) {
        uint8_t request[16];
        // Only a 4-byte request is answered. A longer one reports its full length and a quiet
        // second gives -1, so both just loop back to check stop.
        if (aMulticast_Receive(requests, request, sizeof request) != 4) continue;
        // Every answer goes out for every request in the order given, so discovery sees the bad
        // answers before the good one.
        for (const auto& a : answers) aMulticast_Send(replies, a.data(), a.size());
      }
    });
  }
  ~FakeResponder() {
    // The endpoints are destroyed only after the join, so the thread never uses a freed one. The
    // join may wait out one receive timeout.
    stop = true;
    thread.join();
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
  }
  std::vector<std::vector<uint8_t>> answers;
  aMulticast* requests = nullptr;
  aMulticast* replies = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::vector<uint8_t> bytesOf(const linkSpec& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(&s);
  return {b, b + sizeof s};
}

TEST(LoopbackMulticast, DiscoveryTakesOnlyWholeSharingAnswersFromThisHost) {
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  // Value-initialised so every byte not set below is zero and memcmp against the found copy
  // compares like with like.
  linkSpec real{};
  real.type = AWEAVE_TCPIP;
  real.serialNumber = 0xF0F0F0F0;
  real.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  real.t.ip.ipPort = 41000;
  // Each variant differs from real in one way: another host's address, a non-sharing type, one
  // byte too many, or one byte too few.
  linkSpec elsewhere = real;
  elsewhere.t.ip.ipAddress = htonl(0x0A000001);
  linkSpec serial = real;
  serial.type = SERIAL;
  std::vector<uint8_t> longer = bytesOf(real);
  longer.push_back(0);
  std::vector<uint8_t> shorter = bytesOf(real);
  shorter.pop_back();
  std::vector<linkSpec> found;
  // Keeps a copy of each specifier handed to it and marks it accepted.
  auto collect = [](const linkSpec* s, bool* accepted, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*s);
    *accepted = true;
    return true;
  };
  {
    FakeResponder fake({shorter, longer, bytesOf(serial), bytesOf(elsewhere), bytesOf(real)});
    ASSERT_NE(fake.requests, nullptr);
    // Of the five answers only the last passes, so the count is 1 and it matches real byte for
    // byte.
    EXPECT_EQ(aDiscovery_Enumerate_aWeaveModules(collect, &found, 0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::memcmp(&found[0], &real, sizeof real), 0);
  }
  found.clear();
  {
    FakeResponder fake({shorter, longer, bytesOf(serial), bytesOf(elsewhere)});
    // With the good answer left out, the four that remain yield nothing, here with the loopback
    // address as the last argument.
    EXPECT_EQ(aDiscovery_Enumerate_aWeaveModules(collect, &found, htonl(INADDR_LOOPBACK)), 0);
    EXPECT_TRUE(found.empty());
  }
}

TEST(SharingDiscoveryAnswer, OnlyAWholeSharingSpecifierWithATerminatedNameIsTaken) {
  linkSpec good{};
  good.type = AWEAVE_USB;
  good.serialNumber = 0x12345678;
  good.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  good.t.ip.ipPort = 40000;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&good);
  linkSpec out{};
  // Exactly sizeof(linkSpec) bytes are accepted and copied whole. One byte less, one more, or a
  // null buffer is refused.
  EXPECT_TRUE(aDiscovery_AcceptSharingSpec(bytes, sizeof good, &out));
  EXPECT_EQ(std::memcmp(&out, &good, sizeof good), 0);
  EXPECT_FALSE(aDiscovery_AcceptSharingSpec(bytes, sizeof good - 1, &out));
  EXPECT_FALSE(aDiscovery_AcceptSharingSpec(nullptr, sizeof good, &out));
  uint8_t longer[sizeof good + 1] = {};
  std::memcpy(longer, &good, sizeof good);
  EXPECT_FALSE(aDiscovery_AcceptSharingSpec(longer, sizeof longer, &out));

  // A label for the failure message and a function that breaks one field of a copy of good.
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
  // Each case starts from a fresh copy of good, so the refusal comes from its one change alone.
  for (const Case& c : cases) {
    linkSpec bad = good;
    c.spoil(&bad);
    EXPECT_FALSE(aDiscovery_AcceptSharingSpec(reinterpret_cast<const uint8_t*>(&bad), sizeof bad, &out)) << c.what;
  }
}

}  // namespace
