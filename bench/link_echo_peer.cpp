// The module's side of link_bench, in a process of its own as a module is: a blocking socket on
// 127.0.0.1 that answers magic packets, sends debug echoes back and swallows everything else.
// The raw client and the link engine talk to this same program in the same run.
//
// It prints "port N" and then takes one command a line on standard input, each for the next
// connection it accepts:
//   echo      serve until the host closes, then print "times K" and K pairs of 64-bit
//             steady-clock nanoseconds (each echo read whole, and written back), binary;
//   stream N  send N bursts of kBurst packets unasked, each once a byte arrives on standard
//             input, then serve as echo does (without times) and print "done";
//   close     serve (answering magic packets) until a byte arrives on standard input, then close
//             the connection in order and print "closed T" (T: steady-clock nanoseconds).
// It ends when standard input closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/WholeIO.h"

namespace {

using bench::read_all;
using bench::write_all;

constexpr uint8_t kModule = 4;
constexpr uint8_t kDebugEcho = 23;
constexpr uint8_t kMagicAddress = 0xAD;
constexpr int kBurst = 900;
constexpr size_t kMaxTimes = 100000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) { write_all(1, line.data(), line.size(), false); }

// One line of standard input, without its newline; false at its end.
bool read_line(std::string* line) {
  line->clear();
  char c = 0;
  while (read(0, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

// Reads one packet and answers it as a module would; false when the host closed.
bool serve_one(int fd, std::vector<int64_t>* times) {
  uint8_t packet[2 + 28];
  if (!read_all(fd, packet, 2) || packet[1] > 28 || !read_all(fd, packet + 2, packet[1])) return false;
  if (packet[0] == kMagicAddress) {
    const uint8_t answer[] = {kModule, 0};
    return write_all(fd, answer, sizeof answer, true);
  }
  if (packet[0] != kModule || packet[1] == 0 || packet[2] != kDebugEcho) return true;
  const int64_t read = times != nullptr ? now_ns() : 0;
  if (!write_all(fd, packet, 2u + packet[1], true)) return false;
  if (times != nullptr && times->size() < 2 * kMaxTimes) {
    times->push_back(read);
    times->push_back(now_ns());
  }
  return true;
}

void echo(int fd) {
  std::vector<int64_t> times;
  times.reserve(2 * kMaxTimes);
  while (serve_one(fd, &times)) {
  }
  say("times " + std::to_string(times.size() / 2) + "\n");
  write_all(1, times.data(), times.size() * sizeof(int64_t), false);
}

void stream(int fd, int bursts) {
  std::vector<uint8_t> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.insert(burst.end(), {kModule, 28, 0x5D});
    burst.insert(burst.end(), 27, static_cast<uint8_t>(i));
  }
  char go = 0;
  for (int b = 0; b < bursts && read(0, &go, 1) == 1; ++b) write_all(fd, burst.data(), burst.size(), true);
  while (serve_one(fd, nullptr)) {
  }
  say("done\n");
}

void close_on_request(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) {
      char c = 0;
      if (read(0, &c, 1) != 1) break;
      const int64_t at = now_ns();
      close(fd);
      say("closed " + std::to_string(at) + "\n");
      return;
    }
    if (p[0].revents != 0 && !serve_one(fd, nullptr)) break;
  }
  close(fd);
  say("closed 0\n");
}

}  // namespace

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("link_echo_peer: cannot listen");
    return 1;
  }
  say("port " + std::to_string(ntohs(address.sin_port)) + "\n");
  std::string command;
  while (read_line(&command)) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (command == "echo") {
      echo(fd);
    } else if (command.rfind("stream ", 0) == 0) {
      stream(fd, std::stoi(command.substr(7)));
    } else if (command == "close") {
      close_on_request(fd);
      continue;
    }
    close(fd);
  }
  close(listener);
  return 0;
}
