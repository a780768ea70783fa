// The link engine over loopback TCP against raw sockets doing the same work in the same run:
// debug-echo round trips, packets a module streams unasked, what an idle open link costs, how
// long a link takes to start and stop, and how soon it sees a module close its end.
//
// The bound is a minimal echo peer (link_echo_peer) in a process of its own, answering from a
// blocking socket as a module does; the raw client and the engine talk to that same program.
//
// What limits the echo rate. A raw ping-pong costs two wake-ups per round trip: the peer's on
// the request, the caller's on the answer. Through the engine the caller writes its request
// itself when nothing is queued before it and the socket takes it at once, and then reads the
// socket itself while it waits (the receive thread stays off the socket while callers do), so
// the answer wakes the caller directly: two wake-ups as well. What is left is a poll before the
// receive, the packet put together a byte at a time and queued, the locks, and the table
// lookups of each call. The printed legs show where the difference lies. The ratio of rates
// swings with every stall another process causes on a busy 2-core machine; the median round
// trip is the steadier figure.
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
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchChild.h"
#include "bench/WholeIO.h"
#include "tessaloom/common/aLink.h"

namespace {

using bench::read_all;
using bench::write_all;

using Clock = std::chrono::steady_clock;
constexpr uint8_t kModule = 4;
constexpr uint8_t kDebugEcho = 23;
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

void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
// caller. The peer reports its two, the caller's side fills the other two.
struct EchoTimes {
  explicit EchoTimes(int trips) : sent(size_t(trips)), atModule(size_t(trips)), answered(size_t(trips)), back(size_t(trips)) {}
  std::vector<Clock::time_point> sent, atModule, answered, back;
  size_t reported = 0;  // echoes the peer timed
};

// Reads exactly length bytes, waiting at most 10 s for each part.
bool read_within(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = read(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The echo peer program, for the connections of one or more runs (see link_echo_peer.cpp).
struct EchoPeer {
  EchoPeer() : child(bench::start({LINK_ECHO_PEER_BINARY}, false)) {
    std::sscanf(bench::first_line(child).c_str(), "port %hu", &port);
  }
  ~EchoPeer() { bench::finish(child, 10); }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  // What to do with the next connection.
  void Next(const std::string& command) {
    const std::string line = command + "\n";
    write_all(child.in, reinterpret_cast<const uint8_t*>(line.data()), line.size(), false);
  }
  // One byte on its standard input: the next burst, or the close.
  void Go() {
    const uint8_t go = 'g';
    write_all(child.in, &go, 1, false);
  }
  std::string Line() { return bench::first_line(child); }
  // The times of an echo connection, once the host closed it.
  bool Times(EchoTimes* times) {
    size_t count = 0;
    if (std::sscanf(Line().c_str(), "times %zu", &count) != 1) return false;
    std::vector<int64_t> ns(2 * count);
    if (!read_within(child.out, reinterpret_cast<uint8_t*>(ns.data()), ns.size() * sizeof(int64_t))) return false;
    if (times == nullptr) return true;
    times->reported = std::min(count, times->atModule.size());
    for (size_t i = 0; i < times->reported; ++i) {
      times->atModule[i] = Clock::time_point(std::chrono::nanoseconds(ns[2 * i]));
      times->answered[i] = Clock::time_point(std::chrono::nanoseconds(ns[2 * i + 1]));
    }
    return true;
  }
  aLinkId Link() const { return aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port); }

  bench::Child child;
  uint16_t port = 0;
};

const uint8_t* echo_request() {
  static uint8_t request[30] = {kModule, 28, kDebugEcho};
  for (int i = 3; i < 30; ++i) request[i] = static_cast<uint8_t>(i);
  return request;
}

// Round trips per second, each a 30-byte debug echo written and its answer read back whole.
double raw_round_trips(EchoPeer& peer, EchoTimes* times) {
  peer.Next("echo");
  const int fd = connect_loopback(peer.port);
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
  peer.Times(times);
  return rate;
}

double engine_round_trips(EchoPeer& peer, EchoTimes* times) {
  peer.Next("echo");
  aLinkId id = peer.Link();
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
  peer.Times(times);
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
  for (size_t i = 0; i < t.reported; ++i) {
    out.push_back(us(t.sent[i], t.atModule[i]));
    turn.push_back(us(t.atModule[i], t.answered[i]));
    back.push_back(us(t.answered[i], t.back[i]));
    whole.push_back(us(t.sent[i], t.back[i]));
  }
  if (whole.empty()) return {};
  for (auto* v : {&out, &turn, &back, &whole}) std::sort(v->begin(), v->end());
  return {out[out.size() / 2], turn[turn.size() / 2], back[back.size() / 2], whole[whole.size() / 2]};
}

// Packets a module streams unasked, from the go that makes it write its first byte until the
// last packet is taken, burst by burst: raw reads of the bytes off the socket, or the same
// bytes through the engine until every packet has been taken from the receive FIFO. Both sides
// connect first, outside the clock; both wake a thread to read.
double raw_stream(EchoPeer& peer) {
  peer.Next("stream " + std::to_string(kBursts));
  const int fd = connect_loopback(peer.port);
  std::vector<uint8_t> bytes(static_cast<size_t>(kBurst) * 30);
  double seconds = 0;
  for (int b = 0; b < kBursts; ++b) {
    const auto start = Clock::now();
    peer.Go();
    read_all(fd, bytes.data(), bytes.size());
    seconds += seconds_since(start);
  }
  close(fd);
  peer.Line();
  return kBurst * kBursts / seconds;
}

int count_packet(const aPacket*, void* counter) {
  ++*static_cast<int*>(counter);
  return 1;
}

// The caller takes what the receive pipe queues: the first packet of each wake-up with a
// wait, the rest in one sweep. A burst that never arrives whole (a packet lost) ends the run.
double engine_stream(EchoPeer& peer, int* lost) {
  peer.Next("stream " + std::to_string(kBursts));
  aLinkId id = peer.Link();
  double seconds = 0;
  int taken = 0;
  for (int b = 0; b < kBursts && taken == b * kBurst; ++b) {
    const auto start = Clock::now();
    peer.Go();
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
  // A run cut short still lets the peer end its bursts.
  for (int b = taken / kBurst + 1; b < kBursts; ++b) peer.Go();
  aLink_Destroy(&id);
  peer.Line();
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

// After some round trips, so that the receive thread has had to take the socket back from the
// caller that read it.
double idle_tcp(EchoPeer& peer) {
  peer.Next("echo");
  aLinkId id = peer.Link();
  aPacket* request = aPacket_CreateWithData(kModule, 28, echo_request() + 2);
  for (int i = 0; i < 200 && id != 0; ++i) {
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitPacket(id, 1000);
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  const double cost = idle_cost(id);
  aLink_Destroy(&id);
  peer.Times(nullptr);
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
StartStop tcp_start_stop(EchoPeer& peer) {
  peer.Next("echo");
  StartStop t;
  const auto opening = Clock::now();
  aLinkId id = peer.Link();
  const bool synced = id != 0 && aLink_Sync(id) == aErrNone;
  if (synced) t.start = ms_since(opening);
  const auto closing = Clock::now();
  aLink_Destroy(&id);
  if (synced) t.stop = ms_since(closing);
  peer.Times(nullptr);
  return t;
}

// Microseconds from the peer's orderly close of a link in step to the link's knowing it
// (aLink_AwaitPeerClose returning); -1 when it did not within 2 s. Each with a peer of its own:
// the link connects again by itself, and that connection must not be taken for the next run's.
double close_seen_us() {
  EchoPeer peer;
  peer.Next("close");
  aLinkId id = peer.Link();
  double us = -1;
  if (id != 0 && aLink_Sync(id) == aErrNone) {
    const uint32_t seen = aLink_GetPeerCloses(id);
    peer.Go();
    const bool told = aLink_AwaitPeerClose(id, seen, 2000);
    const auto at = Clock::now();
    long long closedNs = 0;
    if (told && std::sscanf(peer.Line().c_str(), "closed %lld", &closedNs) == 1 && closedNs > 0)
      us = std::chrono::duration<double, std::micro>(at - Clock::time_point(std::chrono::nanoseconds(closedNs))).count();
  }
  aLink_Destroy(&id);
  return us;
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
  EchoPeer peer;
  if (peer.port == 0) {
    std::printf("link_bench: the echo peer did not start\n");
    return 1;
  }
  std::vector<double> raw, engine, rawStream, engineStream;
  std::vector<Legs> rawLegs, engineLegs;
  int lost = 0;
  for (int run = 0; run < 3; ++run) {
    EchoTimes rawTimes(kRoundTrips), engineTimes(kRoundTrips);
    raw.push_back(raw_round_trips(peer, &rawTimes));
    engine.push_back(engine_round_trips(peer, &engineTimes));
    rawLegs.push_back(legs_of(rawTimes));
    engineLegs.push_back(legs_of(engineTimes));
    rawStream.push_back(raw_stream(peer));
    int lostThisRun = 0;
    engineStream.push_back(engine_stream(peer, &lostThisRun));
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
  const double tcp = idle_tcp(peer), serial = idle_serial();
  std::printf("idle open link, CPU-seconds per second: TCP (after round trips) %.4f, serial %.4f (target <= 0.001)\n",
              tcp, serial);
  std::vector<double> tcpStart, tcpStop, serialStart, serialStop;
  for (int run = 0; run < 5; ++run) {
    const StartStop t = tcp_start_stop(peer), p = serial_start_stop();
    tcpStart.push_back(t.start);
    tcpStop.push_back(t.stop);
    serialStart.push_back(p.start);
    serialStop.push_back(p.stop);
  }
  std::printf("link start and stop, median ms: TCP (made and in step) %.1f and %.1f, serial %.1f and %.1f "
              "(target <= 50 each)\n",
              median(tcpStart), median(tcpStop), median(serialStart), median(serialStop));
  std::vector<double> closes;
  for (int run = 0; run < 5; ++run) closes.push_back(close_seen_us());
  std::printf("orderly close by the module, median us until the link knows (aLink_AwaitPeerClose): %.0f%s\n",
              median(closes), *std::min_element(closes.begin(), closes.end()) < 0 ? " (a close went unseen for 2 s)" : "");
  return 0;
}
