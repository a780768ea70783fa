#pragma once
// A test's own end of a TCP connection to a stand-in on 127.0.0.1: connect, write, and read with
// a bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

// A connected socket to 127.0.0.1:port, or -1 with errno set.
inline int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// True when every byte went out.
inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// How a read ended short: the peer closed (error 0) or the read failed (its errno).
struct ReadEnd {
  bool ended = false;
  int error = 0;
};

// Up to n bytes, fewer if the peer closes, fails or stays silent for waitMs.
inline std::vector<uint8_t> ReadUpTo(int fd, size_t n, int waitMs, ReadEnd* end = nullptr) {
  std::vector<uint8_t> bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (bytes.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    uint8_t buffer[256];
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - bytes.size()));
    if (got <= 0) {
      if (end != nullptr) *end = ReadEnd{true, got < 0 ? errno : 0};
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}
