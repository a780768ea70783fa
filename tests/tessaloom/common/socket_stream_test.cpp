#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LoopbackServer.h"
#include "support/Process.h"
#include "tessaloom/common/aStream.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Reads n bytes, polling for at most the given time.
std::string read_bytes(aStreamRef s, size_t n, int ms = 5000) {
  std::string out(n, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const aErr err = aStream_Read(s, reinterpret_cast<uint8_t*>(out.data()), n);
    if (err == aErrNone) return out;
    if (err != aErrNotReady) return "error " + std::to_string(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "timed out";
}

aErr write_text(aStreamRef s, const std::string& text) {
  return aStream_Write(s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

TEST(SocketStream, NothingListeningLeavesNoStream) {
  aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
  EXPECT_EQ(aStream_CreateSocket(kLoopback, UnusedLoopbackPort(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSocket(kLoopback, 1, nullptr), aErrParam);
}

// A peer that never answers the connect (its accept queue is full, so the kernel drops the
// attempt and would retry for two minutes) is given up after a few seconds. The connect runs
// on a thread of its own so that a connect that hangs fails the test instead of holding it.
TEST(SocketStream, AConnectNobodyAnswersIsGivenUpWithinSeconds) {
  UnansweredListener silent;
  struct Outcome {
    std::atomic<bool> done{false};
    aErr err = aErrNone;
    aStreamRef stream = nullptr;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto start = std::chrono::steady_clock::now();
  std::thread([outcome, port = silent.Port()] {
    outcome->err = aStream_CreateSocket(kLoopback, port, &outcome->stream);
    outcome->done = true;
  }).detach();
  ASSERT_TRUE(Eventually([&] { return outcome->done.load(); }, std::chrono::seconds(20)))
      << "still connecting after 20 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outcome->err, aErrResource);
  EXPECT_EQ(outcome->stream, nullptr);
}

TEST(SocketStream, WritesAndReadsThroughAnEchoPeer) {
  LoopbackServer server(LoopbackServer::Mode::Echo);
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, server.Port(), &s), aErrNone);
  uint8_t byte;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);  // nothing sent yet
  EXPECT_EQ(write_text(s, "hello, module"), aErrNone);
  EXPECT_EQ(write_text(s, "!"), aErrNone);
  EXPECT_EQ(read_bytes(s, 14), "hello, module!");
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A module closes its end when it restarts: the stream reads "nothing now" and connects
// again by itself, so a module that comes back is found.
TEST(SocketStream, PeerThatClosedIsConnectedAgain) {
  LoopbackServer server(LoopbackServer::Mode::CloseAtOnce);
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, server.Port(), &s), aErrNone);
  ASSERT_TRUE(Eventually([&] { return server.Accepted() == 1; }));
  uint8_t byte;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  for (int i = 0; i < 40; ++i) {
    const aErr err = aStream_Read(s, &byte, 1);
    EXPECT_TRUE(err == aErrNotReady || err == aErrConnection) << err;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(server.Accepted(), 2);
  aStream_Destroy(&s);
}

TEST(SocketStream, ResetPeerIsReconnectedAndGetsWholeBlocks) {
  LoopbackServer server(LoopbackServer::Mode::Record);
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, server.Port(), &s), aErrNone);
  EXPECT_EQ(write_text(s, "first|"), aErrNone);
  ASSERT_TRUE(Eventually([&] { return server.Received() == "first|"; }));
  server.ResetConnections();
  // The first send after a reset may still be accepted by the kernel; keep writing until the
  // stream notices and reconnects.
  ASSERT_TRUE(Eventually([&] {
    write_text(s, "block|");
    return server.Accepted() == 2;
  }));
  EXPECT_EQ(write_text(s, "after|"), aErrNone);
  ASSERT_TRUE(Eventually([&] { return server.Received().ends_with("after|"); }));
  // Whatever reached the new connection is made of whole blocks.
  const std::string got = server.Received();
  for (size_t at = 0; at < got.size(); at += 6) EXPECT_EQ(got[at + 5], '|') << got;
  aStream_Destroy(&s);
}

TEST(SocketStream, StalledPeerTimesOutAndTheStreamReconnects) {
  LoopbackServer server(LoopbackServer::Mode::Stall, 4096);
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, server.Port(), &s), aErrNone);
  const std::vector<uint8_t> big(32u << 20, 0x55);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrTimeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(9 * 60));  // nine sleeps between ten attempts
  // Part of the block went out, so the next use starts on a fresh connection.
  EXPECT_EQ(write_text(s, "next"), aErrNone);
  EXPECT_TRUE(Eventually([&] { return server.Accepted() == 2; }));
  aStream_Destroy(&s);
}

// The link engine reads on one thread while it writes on another; resets may hit either.
TEST(SocketStream, ReaderAndWriterThreadsSurviveResets) {
  LoopbackServer server(LoopbackServer::Mode::Echo);
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, server.Port(), &s), aErrNone);
  std::atomic<bool> stop{false};
  std::atomic<size_t> read_count{0};
  std::thread reader([&] {
    uint8_t byte;
    while (!stop) {
      if (aStream_Read(s, &byte, 1) == aErrNone) ++read_count;
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread writer([&] {
    while (!stop) {
      write_text(s, "ping");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(Eventually([&] { return read_count > 100; }));
  server.ResetConnections();
  const size_t before = read_count;
  EXPECT_TRUE(Eventually([&] { return read_count > before + 100; }));
  stop = true;
  reader.join();
  writer.join();
  EXPECT_GE(server.Accepted(), 2);
  aStream_Destroy(&s);
}

// The pipes' way: a reader that never pauses, a writer, and a peer that resets again and
// again. Standard input and output are sockets here, so a byte sent to or a read waiting on
// a descriptor that was closed and handed out again would show.
TEST(SocketStream, ResetsNeverLeakOntoAnotherDescriptor) {
  const int status = RunInChild([] {
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) return 10;
    dup2(in[0], 0);
    dup2(out[0], 1);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    LoopbackServer server(LoopbackServer::Mode::Echo);
    aStreamRef s = nullptr;
    if (aStream_CreateSocket(kLoopback, server.Port(), &s) != aErrNone) return 11;
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
      uint8_t byte;
      while (!stop)
        if (aStream_Read(s, &byte, 1) == aErrNone) ++reads;
    });
    std::thread writer([&] {
      while (!stop) write_text(s, "ping");
    });
    for (int i = 0; i < 150; ++i) {
      const size_t before = reads;
      server.ResetConnections();
      if (!Eventually([&] { return reads > before; })) break;
    }
    stop = true;
    // A reader stuck for good in a read of a foreign descriptor would never come back.
    std::atomic<bool> joined{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !joined; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!joined) _exit(12);
    });
    reader.join();
    writer.join();
    joined = true;
    watchdog.join();
    aStream_Destroy(&s);
    char leaked;
    if (read(out[1], &leaked, 1) > 0 || read(in[1], &leaked, 1) > 0) return 13;  // sent to a standard descriptor
    if (server.Accepted() < 50) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
