// The client stream against a stand-in server of the test's own (a ROUTER on loopback): one
// frame per write, frames handed out a byte at a time, nothing invented when no server is
// there, a server that sends too much cut off, and a link over it that resets.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "tessaloom/common/aClientStream.h"
#include "tessaloom/common/aLink.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A ROUTER on a port of its own that remembers who wrote last.
struct FakeServer {
  FakeServer() {
    socket = zsock_new(ZMQ_ROUTER);
    zsock_set_linger(socket, 0);
    port = uint16_t(zsock_bind(socket, "tcp://127.0.0.1:*"));
  }
  ~FakeServer() { zsock_destroy(&socket); }
  // The next frame a client sent, and who sent it.
  std::optional<Bytes> Receive(int waitMs = 3000) {
    zsock_set_rcvtimeo(socket, waitMs);
    zmsg_t* m = zmsg_recv(socket);
    if (m == nullptr) return std::nullopt;
    zframe_t* id = zmsg_pop(m);
    client.assign(reinterpret_cast<char*>(zframe_data(id)), zframe_size(id));
    zframe_destroy(&id);
    frames = zmsg_size(m);
    zframe_t* f = zmsg_first(m);
    Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
    zmsg_destroy(&m);
    return b;
  }
  void Send(const Bytes& payload) {
    zmsg_t* m = zmsg_new();
    zmsg_addmem(m, client.data(), client.size());
    zmsg_addmem(m, payload.data(), payload.size());
    zmsg_send(&m, socket);
  }
  zsock_t* socket = nullptr;
  uint16_t port = 0;
  std::string client;
  size_t frames = 0;
};

// Reads bytes until the stream has nothing more for a get.
Bytes drain(aStreamRef stream, size_t most) {
  Bytes got;
  uint8_t byte = 0;
  while (got.size() < most && aStream_Read(stream, &byte, 1) == aErrNone) got.push_back(byte);
  return got;
}

TEST(ClientStream, WithNoServerCreationWorksGetsWaitAndWritesAreTaken) {
  EXPECT_EQ(aStream_CreateClient(loopback(), 9, nullptr), aErrParam);
  // A port nobody listens on: the connection is made, and made again, in the background.
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateClient(loopback(), 9, &stream), aErrNone);
  ASSERT_NE(stream, nullptr);
  const uint8_t packet[] = {4, 1, 23};
  EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
  uint8_t byte = 0;
  const auto start = Clock::now();
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  // A single byte goes through put, which the client stream does not have.
  EXPECT_EQ(aStream_Write(stream, packet, 1), aErrUnimplemented);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_EQ(stream, nullptr);
}

TEST(ClientStream, EachWriteIsOneFrameAndEachFrameIsHandedOutByteByByte) {
  FakeServer server;
  ASSERT_NE(server.port, 0);
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateClient(loopback(), server.port, &stream), aErrNone);
  const Bytes first{4, 2, 23, 9}, second{6, 0};
  ASSERT_EQ(aStream_Write(stream, first.data(), first.size()), aErrNone);
  ASSERT_EQ(aStream_Write(stream, second.data(), second.size()), aErrNone);
  EXPECT_EQ(server.Receive(), first);
  EXPECT_EQ(server.frames, 1u);
  EXPECT_EQ(server.Receive(), second);

  // A frame of 12 bytes gives 12 bytes; an empty frame gives none; the next frame follows.
  const Bytes twelve{4, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  server.Send(twelve);
  server.Send({});
  server.Send({4, 0});
  EXPECT_EQ(drain(stream, 12), twelve);
  EXPECT_EQ(drain(stream, 100), (Bytes{4, 0}));
  // A frame larger than any server sends is refused and the server cut off: nothing of it is
  // handed out, and writes still return at once.
  server.Send(Bytes(aCLIENT_MAX_FRAME + 1, 7));
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  const Bytes again{8, 1, 5};
  EXPECT_EQ(aStream_Write(stream, again.data(), again.size()), aErrNone);
  ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ClientStream, AClientLinkTalksThroughItAndResetsToANewStream) {
  FakeServer server;
  aLinkId id = aLink_CreateClient(loopback(), server.port, 0);
  ASSERT_NE(id, 0);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  // The route request of the link's start arrives as a frame of its own.
  EXPECT_EQ(server.Receive(), (Bytes{0xAF, 1, 1}));
  aPacket* request = aPacket_CreateWithData(4, 1, std::vector<uint8_t>{23}.data());
  ASSERT_EQ(aLink_PutPacket(id, request), aErrNone);
  EXPECT_EQ(server.Receive(), (Bytes{4, 1, 23}));
  server.Send({4, 1, 23});
  aPacket* reply = aLink_AwaitPacket(id, 3000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->address, 4);
  aPacket_Destroy(&reply);
  // Sharing the link by its id is one more use of it.
  EXPECT_EQ(aLink_CreateClient(0, 0, id), id);
  EXPECT_EQ(aLink_CreateClient(0, 0, 9999), 0);
  aLinkId second = id;
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);

  ASSERT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  ASSERT_EQ(aLink_PutPacket(id, request), aErrNone);
  // The stop's route release, the new stream's route request, then the packet.
  std::vector<Bytes> seen;
  while (auto frame = server.Receive(1500)) seen.push_back(*frame);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Bytes{4, 1, 23}));
  aPacket_Destroy(&request);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

}  // namespace
