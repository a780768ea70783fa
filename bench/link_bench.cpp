// The link engine over loopback TCP against raw sockets doing the same work in the same run:
// debug-echo round trips, packets a module streams unasked, and what an idle open link costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tessaloom/common/aLink.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kModule = 4;
constexpr uint8_t kDebugEcho = 23;
constexpr int kRoundTrips = 20000;
constexpr int kStreamed = 20000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool read_all(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = read(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1 and its port.
int listen_loopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  no_delay(fd);
  return fd;
}

// The module's side, the same for the raw client and the engine: packet by packet, debug
// echoes are sent back, everything else is swallowed; with `stream` set it first sends that
// many packets unasked.
void module_peer(int listener, int stream) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  no_delay(fd);
  if (stream > 0) {
    std::vector<uint8_t> burst;
    for (int i = 0; i < stream; ++i) {
      burst.insert(burst.end(), {kModule, 28, 0x5D});
      burst.insert(burst.end(), 27, static_cast<uint8_t>(i));
    }
    write_all(fd, burst.data(), burst.size());
  }
  uint8_t packet[2 + 28];
  while (read_all(fd, packet, 2) && read_all(fd, packet + 2, packet[1])) {
    if (packet[0] == kModule && packet[1] > 0 && packet[2] == kDebugEcho && !write_all(fd, packet, 2u + packet[1]))
      break;
  }
  close(fd);
}

const uint8_t* echo_request() {
  static uint8_t request[30] = {kModule, 28, kDebugEcho};
  for (int i = 3; i < 30; ++i) request[i] = static_cast<uint8_t>(i);
  return request;
}

// A listener on loopback with the module's side on its own thread, for one run.
struct LoopbackModule {
  explicit LoopbackModule(int stream = 0) : listener(listen_loopback(&port)), peer(module_peer, listener, stream) {}
  ~LoopbackModule() {
    peer.join();
    close(listener);
  }
  aLinkId Link() const { return aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port); }
  uint16_t port = 0;
  int listener;
  std::thread peer;
};

double raw_round_trips() {
  LoopbackModule module;
  const int fd = connect_loopback(module.port);
  uint8_t reply[30];
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    write_all(fd, echo_request(), 30);
    read_all(fd, reply, 30);
  }
  const double rate = kRoundTrips / seconds_since(start);
  close(fd);
  return rate;
}

double engine_round_trips() {
  LoopbackModule module;
  aLinkId id = module.Link();
  aPacket* request = aPacket_CreateWithData(kModule, 28, echo_request() + 2);
  int answered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitPacket(id, 1000);
    if (reply != nullptr) ++answered;
    aPacket_Destroy(&reply);
  }
  const double rate = answered / seconds_since(start);
  aPacket_Destroy(&request);
  aLink_Destroy(&id);
  return rate;
}

double raw_stream() {
  LoopbackModule module(kStreamed);
  const int fd = connect_loopback(module.port);
  std::vector<uint8_t> bytes(static_cast<size_t>(kStreamed) * 30);
  const auto start = Clock::now();
  read_all(fd, bytes.data(), bytes.size());
  const double rate = kStreamed / seconds_since(start);
  close(fd);
  return rate;
}

int count_packet(const aPacket*, void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 1;
}

// What the receive pipe takes in: every packet is counted (and consumed) by a user filter on
// the pipe's own thread, so no slower consumer can make the FIFO overflow.
double engine_stream() {
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  std::atomic<int> received{0};
  aLinkId id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port);
  aLink_InstallUserPacketFilter(id, count_packet, &received);
  const auto start = Clock::now();
  std::thread peer(module_peer, listener, kStreamed);
  while (received < kStreamed && seconds_since(start) < 20) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double rate = received / seconds_since(start);
  aLink_Destroy(&id);
  peer.join();
  close(listener);
  return rate;
}

// CPU-seconds per second the process spends while one link sits open and nothing moves.
double idle_cost(aLinkId id) {
  if (id == 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return (cpu_seconds() - cpu) / seconds_since(start);
}

double idle_tcp() {
  LoopbackModule module;
  aLinkId id = module.Link();
  const double cost = idle_cost(id);
  aLink_Destroy(&id);
  return cost;
}

double idle_serial() {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return -1;
  aLinkId id = aLink_CreateSerial(0x40F5849A, name, 115200);
  const double cost = idle_cost(id);
  aLink_Destroy(&id);
  close(slave);
  close(master);
  return cost;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> raw, engine, rawStream, engineStream;
  for (int run = 0; run < 3; ++run) {
    raw.push_back(raw_round_trips());
    engine.push_back(engine_round_trips());
    rawStream.push_back(raw_stream());
    engineStream.push_back(engine_stream());
  }
  const double echoRatio = median(engine) / median(raw);
  std::printf("debug echo round trips/s: engine %.0f, raw ping-pong %.0f, ratio %.2f (target >= 0.5)\n",
              median(engine), median(raw), echoRatio);
  std::printf("streamed packets/s through the receive pipe: engine %.0f, raw reads %.0f, ratio %.3f\n",
              median(engineStream), median(rawStream), median(engineStream) / median(rawStream));
  const double tcp = idle_tcp(), serial = idle_serial();
  std::printf("idle open link, CPU-seconds per second: TCP %.4f, serial %.4f (target < 0.01)\n", tcp, serial);
  return 0;
}
