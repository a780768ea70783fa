#pragma once
// Whole reads and writes on a descriptor, for the benchmarks and the peers they run: a short
// read or write goes on until all of it is through, and an end or a failure answers false.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace bench {

inline bool read_all(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = read(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A socket is written with send(), without SIGPIPE.
inline bool write_all(int fd, const void* bytes, size_t length, bool socket = true) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t n = socket ? send(fd, data, length, MSG_NOSIGNAL) : write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace bench
