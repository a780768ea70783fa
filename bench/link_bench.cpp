// The link engine over loopback TCP against raw sockets doing the same work in the same run:
// debug-echo round trips, packets a module streams unasked, and what an idle open link costs.
//
// The bound is a minimal echo peer on a blocking socket (module_peer below, a thread of this
// process with no engine of its own) that both sides talk to in the same run.
//
// What limits the echo rate. A raw ping-pong costs two wake-ups per round trip (the peer's
// thread on the request, the caller's on the answer). Through the engine there are two more:
// the caller hands a single request to the send pipe through the send FIFO (a put never waits
// for the wire: callers such as the link-sharing server rely on that), and the receive pipe,
// woken in the kernel by the bytes, hands the answer back through the receive FIFO. The printed
// legs show where the difference lies. A run of packets (aLink_PutPackets, a long bytes value)
// is written from the caller's own thread when nothing is queued, without the first hand-off.
// The ratio of rates swings with every stall another process causes on a busy 2-core machine;
// the median round trip is the steadier figure.
//
// Streaming is bounded the same way: the receive pipe takes one byte per stream call and
// queues a copy of each packet, where the raw reader takes the socket's bytes in whole reads.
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tessaloom/common/aLink.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kModule = 4;
constexpr uint8_t kDebugEcho = 23;
constexpr uint8_t kMagicAddress = 0xAD;
constexpr int kRoundTrips = 20000;
// Streamed in bursts that the receive FIFO can hold whole (it drops everything it holds when
// a put would take it past 1000 packets): the measure is the receive pipe, not how soon a
// caller on a loaded machine comes to take the packets away.
constexpr int kBurst = 900;
constexpr int kBursts = 25;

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

// When each debug echo of a run crossed which point, for the breakdown of a round trip:
// sent by the caller, read whole by the module, written back by the module, back with the
// caller. The module's side fills its two, the caller's side the other two.
struct EchoTimes {
  explicit EchoTimes(int trips) : sent(size_t(trips)), atModule(size_t(trips)), answered(size_t(trips)), back(size_t(trips)) {}
  std::vector<Clock::time_point> sent, atModule, answered, back;
};

// A signal from one thread to another that counts: each Raise lets one Wait through.
struct Signal {
  void Raise() {
    std::lock_guard<std::mutex> hold(lock);
    ++raised;
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return raised > 0; });
    --raised;
  }
  std::mutex lock;
  std::condition_variable changed;
  int raised = 0;
};

// The module's side, the same for the raw client and the engine: packet by packet, debug
// echoes are sent back, everything else is swallowed. With `stream` set it first sends that
// many bursts of kBurst packets unasked, each in one write once `go` is raised.
void module_peer(int listener, int stream, Signal* accepted, Signal* go, EchoTimes* times) {
  const int fd = accept(listener, nullptr, nullptr);
  if (accepted != nullptr) accepted->Raise();
  if (fd < 0) return;
  no_delay(fd);
  if (stream > 0) {
    std::vector<uint8_t> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.insert(burst.end(), {kModule, 28, 0x5D});
      burst.insert(burst.end(), 27, static_cast<uint8_t>(i));
    }
    for (int b = 0; b < stream; ++b) {
      go->Wait();
      write_all(fd, burst.data(), burst.size());
    }
  }
  uint8_t packet[2 + 28];
  size_t echoes = 0;
  while (read_all(fd, packet, 2) && read_all(fd, packet + 2, packet[1])) {
    if (packet[0] == kMagicAddress) {
      const uint8_t answer[] = {kModule, 0};
      if (!write_all(fd, answer, sizeof answer)) break;
      continue;
    }
    if (packet[0] != kModule || packet[1] == 0 || packet[2] != kDebugEcho) continue;
    const bool timed = times != nullptr && echoes < times->atModule.size();
    if (timed) times->atModule[echoes] = Clock::now();
    if (!write_all(fd, packet, 2u + packet[1])) break;
    if (timed) times->answered[echoes] = Clock::now();
    ++echoes;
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
  explicit LoopbackModule(EchoTimes* times = nullptr, int stream = 0)
      : listener(listen_loopback(&port)), peer(module_peer, listener, stream, &accepted, &go, times) {}
  ~LoopbackModule() {
    for (int b = 0; b < kBursts; ++b) go.Raise();  // a run cut short still lets the module end
    peer.join();
    close(listener);
  }
  aLinkId Link() const { return aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port); }
  uint16_t port = 0;
  int listener;
  Signal accepted, go;
  std::thread peer;
};

// Round trips per second, each a 30-byte debug echo written and its answer read back whole.
double raw_round_trips(EchoTimes* times) {
  LoopbackModule module(times);
  const int fd = connect_loopback(module.port);
  uint8_t reply[30];
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    times->sent[size_t(i)] = Clock::now();
    write_all(fd, echo_request(), 30);
    read_all(fd, reply, 30);
    times->back[size_t(i)] = Clock::now();
  }
  const double rate = kRoundTrips / seconds_since(start);
  close(fd);
  return rate;
}

double engine_round_trips(EchoTimes* times) {
  LoopbackModule module(times);
  aLinkId id = module.Link();
  aPacket* request = aPacket_CreateWithData(kModule, 28, echo_request() + 2);
  int answered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    times->sent[size_t(i)] = Clock::now();
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitPacket(id, 1000);
    times->back[size_t(i)] = Clock::now();
    if (reply != nullptr) ++answered;
    aPacket_Destroy(&reply);
  }
  const double rate = answered / seconds_since(start);
  aPacket_Destroy(&request);
  aLink_Destroy(&id);
  return rate;
}

// Median microseconds of the three legs of a round trip: caller to module, the module's own
// turn-around, module back to caller.
struct Legs {
  double out = 0, turn = 0, back = 0;
  double whole = 0;  // median of whole round trips
};

Legs legs_of(const EchoTimes& t) {
  std::vector<double> out, turn, back, whole;
  const auto us = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
  };
  for (size_t i = 0; i < t.sent.size(); ++i) {
    out.push_back(us(t.sent[i], t.atModule[i]));
    turn.push_back(us(t.atModule[i], t.answered[i]));
    back.push_back(us(t.answered[i], t.back[i]));
    whole.push_back(us(t.sent[i], t.back[i]));
  }
  for (auto* v : {&out, &turn, &back, &whole}) std::sort(v->begin(), v->end());
  return {out[out.size() / 2], turn[turn.size() / 2], back[back.size() / 2], whole[whole.size() / 2]};
}

// Packets a module streams unasked, from the go that makes it write its first byte until the
// last packet is taken, burst by burst: raw reads of the bytes off the socket, or the same
// bytes through the engine until every packet has been taken from the receive FIFO. Both sides
// connect first, outside the clock; both wake a thread to read.
double raw_stream() {
  LoopbackModule module(nullptr, kBursts);
  const int fd = connect_loopback(module.port);
  module.accepted.Wait();
  std::vector<uint8_t> bytes(static_cast<size_t>(kBurst) * 30);
  double seconds = 0;
  for (int b = 0; b < kBursts; ++b) {
    const auto start = Clock::now();
    module.go.Raise();
    read_all(fd, bytes.data(), bytes.size());
    seconds += seconds_since(start);
  }
  close(fd);
  return kBurst * kBursts / seconds;
}

int count_packet(const aPacket*, void* counter) {
  ++*static_cast<int*>(counter);
  return 1;
}

// The caller takes what the receive pipe queues: the first packet of each wake-up with a
// wait, the rest in one sweep. A burst that never arrives whole (a packet lost) ends the run.
double engine_stream(int* lost) {
  LoopbackModule module(nullptr, kBursts);
  aLinkId id = module.Link();
  module.accepted.Wait();
  double seconds = 0;
  int taken = 0;
  for (int b = 0; b < kBursts && taken == b * kBurst; ++b) {
    const auto start = Clock::now();
    module.go.Raise();
    while (taken < (b + 1) * kBurst) {
      aPacket* first = aLink_AwaitPacket(id, 2000);
      if (first == nullptr) break;
      aPacket_Destroy(&first);
      ++taken;
      aLink_DrainPackets(id, count_packet, &taken);
    }
    seconds += seconds_since(start);
  }
  *lost = kBurst * kBursts - taken;
  aLink_Destroy(&id);
  return taken / seconds;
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

double ms_since(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

struct StartStop {
  double start = -1, stop = -1;
};

// A TCP link made and put in step with the module (the handshake's magic packets go out when it
// starts), then destroyed (the release, then the close).
StartStop tcp_start_stop() {
  LoopbackModule module;
  StartStop t;
  const auto opening = Clock::now();
  aLinkId id = module.Link();
  if (id == 0 || aLink_Sync(id) != aErrNone) return t;
  t.start = ms_since(opening);
  const auto closing = Clock::now();
  aLink_Destroy(&id);
  t.stop = ms_since(closing);
  return t;
}

// A serial link is not put in step when it is made: its start is the open and the threads.
StartStop serial_start_stop() {
  int master = -1, slave = -1;
  char name[128] = {};
  StartStop t;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return t;
  const auto opening = Clock::now();
  aLinkId id = aLink_CreateSerial(0x40F5849A, name, 115200);
  if (id != 0) {
    t.start = ms_since(opening);
    const auto closing = Clock::now();
    aLink_Destroy(&id);
    t.stop = ms_since(closing);
  }
  close(slave);
  close(master);
  return t;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> raw, engine, rawStream, engineStream;
  std::vector<Legs> rawLegs, engineLegs;
  int lost = 0;
  for (int run = 0; run < 3; ++run) {
    EchoTimes rawTimes(kRoundTrips), engineTimes(kRoundTrips);
    raw.push_back(raw_round_trips(&rawTimes));
    engine.push_back(engine_round_trips(&engineTimes));
    rawLegs.push_back(legs_of(rawTimes));
    engineLegs.push_back(legs_of(engineTimes));
    rawStream.push_back(raw_stream());
    int lostThisRun = 0;
    engineStream.push_back(engine_stream(&lostThisRun));
    lost += lostThisRun;
  }
  const double echoRatio = median(engine) / median(raw);
  std::printf("debug echo round trips/s: engine %.0f, raw ping-pong %.0f, ratio %.2f (target >= 0.7)\n",
              median(engine), median(raw), echoRatio);
  const auto leg = [](const std::vector<Legs>& runs, double Legs::*part) {
    std::vector<double> values;
    for (const Legs& l : runs) values.push_back(l.*part);
    return median(values);
  };
  // The rate suffers from every stall another process causes on a busy machine; the median
  // round trip does not, so it is given too.
  std::printf("  median round trip: engine %.1f us, raw %.1f us, ratio %.2f\n", leg(engineLegs, &Legs::whole),
              leg(rawLegs, &Legs::whole), leg(rawLegs, &Legs::whole) / leg(engineLegs, &Legs::whole));
  std::printf("  median us per leg, engine (raw): to the module %.1f (%.1f), module turn-around %.1f (%.1f), "
              "back to the caller %.1f (%.1f)\n",
              leg(engineLegs, &Legs::out), leg(rawLegs, &Legs::out), leg(engineLegs, &Legs::turn),
              leg(rawLegs, &Legs::turn), leg(engineLegs, &Legs::back), leg(rawLegs, &Legs::back));
  std::printf("streamed packets/s, first byte to the last packet taken: engine through the receive FIFO %.0f, "
              "raw socket reads %.0f, ratio %.3f%s\n",
              median(engineStream), median(rawStream), median(engineStream) / median(rawStream),
              lost > 0 ? " (packets lost: the run was cut short)" : "");
  const double tcp = idle_tcp(), serial = idle_serial();
  std::printf("idle open link, CPU-seconds per second: TCP %.4f, serial %.4f (target <= 0.001)\n", tcp, serial);
  std::vector<double> tcpStart, tcpStop, serialStart, serialStop;
  for (int run = 0; run < 5; ++run) {
    const StartStop t = tcp_start_stop(), p = serial_start_stop();
    tcpStart.push_back(t.start);
    tcpStop.push_back(t.stop);
    serialStart.push_back(p.start);
    serialStop.push_back(p.stop);
  }
  std::printf("link start and stop, median ms: TCP (made and in step) %.1f and %.1f, serial %.1f and %.1f "
              "(target <= 50 each)\n",
              median(tcpStart), median(tcpStop), median(serialStart), median(serialStop));
  return 0;
}
